/*
 * Allocates aligned blocks from operator new and makes Bullet use them. physics_allocate stores
 * the way back to the raw block just before the address it returns, so physics_free may only be
 * given addresses from it.
 */
#include "platform/physics/physics_memory.h"

#include <LinearMath/btAlignedAllocator.h>

#include <cassert>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

namespace plat::physics {

void* physics_allocate(std::size_t size, std::size_t alignment)
{
    if (alignment < 4)
        alignment = 4;
    auto* raw = static_cast<std::uint8_t*>(::operator new(size + alignment));
    const auto address = reinterpret_cast<std::uintptr_t>(raw);
    // The block + alignment, rounded down: at least 4 bytes past the start
    // (operator new blocks are at least 4-aligned), room for the word.
    const std::uintptr_t result = (address + alignment) & ~static_cast<std::uintptr_t>(alignment - 1);
    // With alignment 16, a raw block at 1000 gives 1016 rounded down to 1008, so the distance is 8
    // and the word sits at 1004.
    const auto distance = static_cast<std::uint32_t>(result - address);
    assert(distance >= 4);
    std::memcpy(reinterpret_cast<void*>(result - 4), &distance, 4);
    return reinterpret_cast<void*>(result);
}

void physics_free(void* address)
{
    if (!address)
        return;
    std::uint32_t distance = 0;
    auto* p = static_cast<std::uint8_t*>(address);
    std::memcpy(&distance, p - 4, 4);
    ::operator delete(p - distance);
}

namespace {

void* physics_memory_bullet_aligned(size_t size, int alignment)
{
    return physics_allocate(size, static_cast<std::size_t>(alignment));
}

void* physics_memory_bullet_plain(size_t size)
{
    // Bullet's plain hook passes no alignment, so 16 bytes is used.
    return physics_allocate(size, 16);
}

} // namespace

void install_memory_hooks()
{
    static std::once_flag once;
    // Both hooks free through physics_free, because either kind of block carries the distance
    // word.
    std::call_once(once, [] {
        btAlignedAllocSetCustomAligned(physics_memory_bullet_aligned, physics_free);
        btAlignedAllocSetCustom(physics_memory_bullet_plain, physics_free);
    });
}

} // namespace plat::physics
