/*
 * Holds a table of unowned pointers, all null at the start, through which drawing targets are
 * offered and looked up by index.
 */
#include "scene/debug_lines.h"

namespace tvx {

namespace {

DebugLines* shared_debug_lines[debug_line_target_count] = {};

} // namespace

DebugLines* debug_lines(std::uint32_t index)
{
    return index < debug_line_target_count ? shared_debug_lines[index] : nullptr;
}

void set_debug_lines(std::uint32_t index, DebugLines* lines)
{
    if (index < debug_line_target_count)
        shared_debug_lines[index] = lines;
}

} // namespace tvx
