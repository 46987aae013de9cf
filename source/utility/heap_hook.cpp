// The global operator new and delete of the program: every form goes to the
// engine heap. Built only with PELM_HEAP_HOOK (the sanitizer and valgrind
// builds leave the C++ runtime's own operators in place).
#if defined(PELM_HEAP_HOOK)

#include "utility/heap.h"

#include <cstddef>
#include <new>

void* operator new(std::size_t size)
{
    return tvx::heap_allocate(size);
}

void* operator new[](std::size_t size)
{
    return tvx::heap_allocate(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return tvx::heap_allocate(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return tvx::heap_allocate(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new(std::size_t size, std::align_val_t alignment)
{
    return tvx::heap_allocate_aligned(size, static_cast<std::size_t>(alignment));
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return tvx::heap_allocate_aligned(size, static_cast<std::size_t>(alignment));
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    try {
        return tvx::heap_allocate_aligned(size, static_cast<std::size_t>(alignment));
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    try {
        return tvx::heap_allocate_aligned(size, static_cast<std::size_t>(alignment));
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept
{
    tvx::heap_free(p);
}

void operator delete[](void* p) noexcept
{
    tvx::heap_free(p);
}

// The size is the one the block was allocated with (for arrays, the whole
// request the compiler made); the heap checks it before it relies on it.
void operator delete(void* p, std::size_t size) noexcept
{
    tvx::heap_free_sized(p, size);
}

void operator delete[](void* p, std::size_t size) noexcept
{
    tvx::heap_free_sized(p, size);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    tvx::heap_free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    tvx::heap_free(p);
}

void operator delete(void* p, std::align_val_t) noexcept
{
    tvx::heap_free(p);
}

void operator delete[](void* p, std::align_val_t) noexcept
{
    tvx::heap_free(p);
}

void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    tvx::heap_free(p);
}

void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    tvx::heap_free(p);
}

void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    tvx::heap_free(p);
}

void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    tvx::heap_free(p);
}

#endif
