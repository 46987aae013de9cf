// What the engine heap's own files share: the page size, the 32-bit words
// that link free blocks and slots, and the pieces of the statistics texts.
// Not for use outside the heap.
#pragma once

#include "utility/heap.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>

// The list and bitmap steps are small and sit on every allocation and release.
#define PELM_HEAP_INLINE __attribute__((always_inline)) inline

namespace tvx {
namespace {

constexpr std::uintptr_t kPageSize = 4096;

std::uint32_t load32(const void* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store32(void* p, std::uint32_t v)
{
    std::memcpy(p, &v, sizeof v);
}

std::int32_t clamp32(std::int64_t v)
{
    if (v > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// End of line in the statistics texts: a line feed and a flush.
std::ostream& endl(std::ostream& out)
{
    out << '\n';
    out.flush();
    return out;
}

std::string bytes(std::int64_t amount)
{
    return format_byte_size(clamp32(amount), 1, 1000000000);
}

} // namespace
} // namespace tvx
