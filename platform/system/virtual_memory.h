// Address-space reservation and page commitment.
//
// reserve_virtual_memory claims a range of address space without memory
// behind it (no access allowed); commit_virtual_memory makes a stretch of a
// reserved range readable and writable (its pages read as zero until written).
// Memory is never given back. Both are thread-safe system calls.
#pragma once

#include <cstddef>

namespace plat {

// Size of a system page in bytes (4096 on the supported systems).
std::size_t virtual_memory_page_size() noexcept;

// Reserves size bytes of address space, page-aligned. Returns null on failure
// (size 0 included).
void* reserve_virtual_memory(std::size_t size) noexcept;

// Makes [address, address + size) usable. The stretch must lie inside a
// reserved range and start on a page boundary. Returns address, or null when
// the system refuses.
void* commit_virtual_memory(void* address, std::size_t size) noexcept;

} // namespace plat
