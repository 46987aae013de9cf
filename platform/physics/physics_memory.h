// Bullet's allocations go through the engine's operator new, like every
// other allocation of the physics kit. Each block handed out is preceded by
// a 32-bit word holding its distance from the start of the operator new
// block, so any free finds the block again without other bookkeeping.
#pragma once

#include <cstddef>

namespace plat::physics {

// Routes Bullet's allocator to physics_allocate / physics_free; called
// before the first Bullet object is made (every shape factory calls it).
// Safe to call again: the hooks are set once per process.
void install_memory_hooks();

// alignment is a power of two of at least 4. Never null (operator new
// throws std::bad_alloc on exhaustion).
void* physics_allocate(std::size_t size, std::size_t alignment);
// Null does nothing.
void physics_free(void* address);

} // namespace plat::physics
