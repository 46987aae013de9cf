/*
 * Reads as many bytes as the archive's size reports and returns them as text.
 */
#include "utility/support/archive_text.h"

#include <cstddef>
#include <cstdint>

namespace test_support {

std::string read_all(tvx::Archive archive)
{
    std::string out(size_t(archive.size()), 0);
    archive.checked_read(out.data(), uint32_t(out.size()));
    return out;
}

} // namespace test_support
