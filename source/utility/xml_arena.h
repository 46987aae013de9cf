// Memory for the nodes of one parsed XML document.
//
// tvx::XMLArena hands out memory in order from large blocks and gives it back
// all at once, when the document is emptied or destroyed; a parse makes its
// nodes and their parameter and child arrays there instead of one heap block
// each. tvx::XMLArray is the array those nodes keep their parameters and
// children in: its storage is either a block of the arena (taken once, at the
// exact size) or a heap block that grows like a vector's. Whatever changes an
// arena array's size past its room moves it to the heap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tvx
{

class XMLArena
{
public:
    XMLArena() = default;
    XMLArena(const XMLArena&) = delete;
    XMLArena& operator=(const XMLArena&) = delete;
    ~XMLArena() { release(); }

    void* allocate(std::size_t size, std::size_t alignment)
    {
        const std::uintptr_t at = (cursor_ + alignment - 1) & ~static_cast<std::uintptr_t>(alignment - 1);
        if (cursor_ == 0 || at + size > end_ || at + size < at)
            return allocate_in_new_block(size, alignment);
        cursor_ = at + size;
        return reinterpret_cast<void*>(at);
    }

    // Gives back every block. Nothing made in the arena may be used after.
    void release()
    {
        while (blocks_ != nullptr) {
            Block* previous = blocks_->previous;
            ::operator delete(blocks_);
            blocks_ = previous;
        }
        cursor_ = end_ = 0;
        next_block_size_ = first_block_size;
        reserved_ = 0;
    }

    // Bytes of the blocks held.
    std::size_t bytes_reserved() const { return reserved_; }

private:
    struct alignas(16) Block
    {
        Block* previous;
        std::size_t size;
    };
    static constexpr std::size_t first_block_size = 16u << 10;
    static constexpr std::size_t max_block_size = 1u << 20;

    void* allocate_in_new_block(std::size_t size, std::size_t alignment)
    {
        std::size_t room = next_block_size_;
        if (size > room - alignment)
            room = size + alignment;
        if (room > static_cast<std::size_t>(-1) - sizeof(Block))
            throw std::bad_alloc();
        auto* block = static_cast<Block*>(::operator new(sizeof(Block) + room));
        block->previous = blocks_;
        block->size = room;
        blocks_ = block;
        reserved_ += room;
        if (next_block_size_ < max_block_size)
            next_block_size_ *= 2;
        cursor_ = reinterpret_cast<std::uintptr_t>(block + 1);
        end_ = cursor_ + room;
        return allocate(size, alignment);
    }

    std::uintptr_t cursor_ = 0;
    std::uintptr_t end_ = 0;
    Block* blocks_ = nullptr;
    std::size_t next_block_size_ = first_block_size;
    std::size_t reserved_ = 0;
};

// A vector-like array whose storage may be a block of an arena (see above).
template <class T>
class XMLArray
{
public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    XMLArray() = default;
    XMLArray(const XMLArray& other)
    {
        reserve(other.size_);
        for (const T& v : other)
            push_back(v);
    }
    XMLArray& operator=(const XMLArray& other)
    {
        if (this != &other) {
            XMLArray copy(other);
            swap(copy);
        }
        return *this;
    }
    ~XMLArray() { release(); }

    void swap(XMLArray& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        const std::uint32_t capacity = capacity_, in_arena = in_arena_;
        capacity_ = other.capacity_;
        in_arena_ = other.in_arena_;
        other.capacity_ = capacity;
        other.in_arena_ = in_arena;
    }

    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T& back() { return data_[size_ - 1]; }
    const T& back() const { return data_[size_ - 1]; }

    // Destroys the elements; the storage stays.
    void clear()
    {
        std::destroy_n(data_, size_);
        size_ = 0;
    }
    // Destroys the elements and gives back heap storage.
    void release()
    {
        clear();
        if (!in_arena_ && data_ != nullptr)
            ::operator delete(data_);
        data_ = nullptr;
        capacity_ = 0;
        in_arena_ = false;
    }
    // Room for count elements: from the arena when one is given and the
    // array holds no storage yet, else on the heap.
    void reserve(std::size_t count, XMLArena* arena = nullptr)
    {
        if (count <= capacity_)
            return;
        if (arena != nullptr && data_ == nullptr) {
            check_count(count);
            data_ = static_cast<T*>(arena->allocate(count * sizeof(T), alignof(T)));
            capacity_ = static_cast<std::uint32_t>(count);
            in_arena_ = true;
            return;
        }
        move_to(count);
    }
    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }
    template <class... Args>
    T& emplace_back(Args&&... args)
    {
        if (size_ == capacity_) {
            if (size_ >= max_count)
                throw std::bad_alloc();
            move_to(size_ < 4 ? 4 : std::min<std::size_t>(std::size_t{size_} * 2, max_count));
        }
        T* slot = ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
        ++size_;
        return *slot;
    }
    // Gives back heap room beyond the elements.
    void shrink_to_fit()
    {
        if (in_arena_ || size_ == capacity_)
            return;
        if (size_ == 0)
            release();
        else
            move_to(size_);
    }

private:
    static_assert(std::is_nothrow_move_constructible_v<T>);

    // Sizes are kept in 31 bits so that an array takes two words.
    static constexpr std::size_t max_count =
        std::min<std::size_t>((std::size_t{1} << 31) - 1, std::numeric_limits<std::size_t>::max() / sizeof(T));

    static void check_count(std::size_t count)
    {
        if (count > max_count)
            throw std::bad_alloc();
    }

    // New heap storage of capacity count (at least the size).
    void move_to(std::size_t count)
    {
        check_count(count);
        T* fresh = static_cast<T*>(::operator new(count * sizeof(T)));
        for (std::size_t i = 0; i < size_; ++i) {
            ::new (static_cast<void*>(fresh + i)) T(std::move(data_[i]));
            data_[i].~T();
        }
        if (!in_arena_)
            ::operator delete(data_);
        data_ = fresh;
        capacity_ = static_cast<std::uint32_t>(count);
        in_arena_ = false;
    }

    T* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ : 31 = 0;
    std::uint32_t in_arena_ : 1 = 0;
};

} // namespace tvx
