/*
 * Hands out address space in two steps: mmap claims a range without access, then mprotect opens
 * stretches of it for reading and writing.
 */
#include "platform/system/virtual_memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace plat {

std::size_t virtual_memory_page_size() noexcept
{
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

void* reserve_virtual_memory(std::size_t size) noexcept
{
    if (size == 0)
        return nullptr;
    // MAP_NORESERVE sets no swap aside, so a range far larger than what gets used can be claimed.
    void* base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

void* commit_virtual_memory(void* address, std::size_t size) noexcept
{
    if (address == nullptr)
        return nullptr;
    if (mprotect(address, size, PROT_READ | PROT_WRITE) != 0)
        return nullptr;
    return address;
}

} // namespace plat
