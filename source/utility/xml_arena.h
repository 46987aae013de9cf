// Memory for the nodes of one parsed XML document.
//
// tvx::XMLArena hands out memory in order from large blocks and gives it back
// all at once, when the document is emptied or destroyed; a parse makes its
// nodes and their parameter and child arrays there instead of one heap block
// each. tvx::XMLArray is the array those nodes keep their parameters and
// children in: its storage is either a block of the arena (taken once, at the
// exact size) or a heap block that grows like a vector's. Whatever changes an
// arena array's size past its room moves it to the heap.
//
// tvx::XMLText is the text of a parameter: characters kept NUL-terminated in
// the arena or in a heap block of its own, with the read-only surface of a
// std::string. tvx::XMLTextView is that surface over characters held
// elsewhere.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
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

    [[gnu::always_inline]] void* allocate(std::size_t size, std::size_t alignment)
    {
        const std::uintptr_t at = (cursor_ + alignment - 1) & ~static_cast<std::uintptr_t>(alignment - 1);
        if (cursor_ == 0 || at + size > end_ || at + size < at)
            return allocate_in_new_block(size, alignment);
        cursor_ = at + size;
        return reinterpret_cast<void*>(at);
    }

    // Room for size bytes (alignment 1) with at least room bytes (no fewer
    // than size) free from their start: the caller may write all room bytes,
    // those past size staying free for later allocations to take.
    [[gnu::always_inline]] char* allocate_with_room(std::size_t size, std::size_t room)
    {
        if (end_ - cursor_ < room) {
            char* at = static_cast<char*>(allocate_in_new_block(room, 1));
            cursor_ = reinterpret_cast<std::uintptr_t>(at) + size;
            return at;
        }
        char* at = reinterpret_cast<char*>(cursor_);
        cursor_ += size;
        return at;
    }

    // The first run's next free bytes, at least bytes of them (in a new
    // block when the current one has fewer): the caller may write them all
    // before it keeps the part it needs with allocate(size, 1), which
    // answers the same address. The room starts at a multiple of
    // word_size.
    char* room(std::size_t bytes)
    {
        const std::uintptr_t at = (cursor_ + word_size - 1) & ~std::uintptr_t{word_size - 1};
        if (cursor_ == 0 || at > end_ || end_ - at < bytes)
            cursor_ = new_block(bytes, next_block_size_, end_);
        else
            cursor_ = at;
        return reinterpret_cast<char*>(cursor_);
    }

    // allocate(size, word_size) for a caller that keeps the first run's
    // cursor at a multiple of word_size: size is one, and so was every size
    // taken since room() or since the block began (a new block starts at
    // one).
    static constexpr std::size_t word_size = 8;
    [[gnu::always_inline]] void* allocate_words(std::size_t size)
    {
        if (end_ - cursor_ < size) [[unlikely]]
            return allocate_in_new_block(size, word_size);
        void* at = reinterpret_cast<void*>(cursor_);
        cursor_ += size;
        return at;
    }

    // The same from a second run of blocks kept for characters, so that
    // texts taken while an array grows at the end of the first run (see
    // extend) do not stand in its way.
    [[gnu::always_inline]] char* allocate_chars_with_room(std::size_t size, std::size_t room)
    {
        if (chars_end_ - chars_cursor_ < room) [[unlikely]]
            return allocate_chars_in_new_block(size, room);
        char* at = reinterpret_cast<char*>(chars_cursor_);
        chars_cursor_ += size;
        return at;
    }
    char* allocate_chars(std::size_t size) { return allocate_chars_with_room(size, size); }

    // The characters run's next free bytes, at least room of them (in a new
    // block when the current one has fewer): the caller may write them all,
    // then keeps the first used of them with keep_chars(used), used at most
    // room, before it takes anything else from the run.
    [[gnu::always_inline]] char* chars_room(std::size_t room)
    {
        if (chars_end_ - chars_cursor_ < room) [[unlikely]]
            return allocate_chars_in_new_block(0, room);
        return reinterpret_cast<char*>(chars_cursor_);
    }
    [[gnu::always_inline]] void keep_chars(std::size_t used) { chars_cursor_ += used; }

    // Grows the last allocation of the first run, which ends at end, by
    // bytes in place; false, with nothing done, when it is not the last one
    // or its block has no room left.
    [[gnu::always_inline]] bool extend(const void* end, std::size_t bytes)
    {
        if (reinterpret_cast<std::uintptr_t>(end) != cursor_ || end_ - cursor_ < bytes)
            return false;
        cursor_ += bytes;
        return true;
    }

    // Bytes free in the first run's block from at, the end of its last
    // allocation (none when at is not that end): what extend(at, bytes)
    // would take.
    [[gnu::always_inline]] std::size_t room_after(const void* at) const
    {
        return reinterpret_cast<std::uintptr_t>(at) == cursor_ ? end_ - cursor_ : 0;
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
        chars_cursor_ = chars_end_ = 0;
        next_block_size_ = first_block_size;
        next_chars_block_size_ = first_block_size;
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

    // A new block of at least wanted bytes (and of the run's next size),
    // on the list of blocks; its first byte and its end.
    std::uintptr_t new_block(std::size_t wanted, std::size_t& next_size, std::uintptr_t& end)
    {
        std::size_t room = next_size;
        if (wanted > room)
            room = wanted;
        if (room > static_cast<std::size_t>(-1) - sizeof(Block))
            throw std::bad_alloc();
        auto* block = static_cast<Block*>(::operator new(sizeof(Block) + room));
        block->previous = blocks_;
        block->size = room;
        blocks_ = block;
        reserved_ += room;
        if (next_size < max_block_size)
            next_size *= 2;
        const auto start = reinterpret_cast<std::uintptr_t>(block + 1);
        end = start + room;
        return start;
    }

    [[gnu::noinline]] void* allocate_in_new_block(std::size_t size, std::size_t alignment)
    {
        if (size > static_cast<std::size_t>(-1) - alignment)
            throw std::bad_alloc();
        cursor_ = new_block(size + alignment, next_block_size_, end_);
        return allocate(size, alignment);
    }

    [[gnu::noinline]] char* allocate_chars_in_new_block(std::size_t size, std::size_t room)
    {
        chars_cursor_ = new_block(room, next_chars_block_size_, chars_end_);
        char* at = reinterpret_cast<char*>(chars_cursor_);
        chars_cursor_ += size;
        return at;
    }

    std::uintptr_t cursor_ = 0;
    std::uintptr_t end_ = 0;
    std::uintptr_t chars_cursor_ = 0;
    std::uintptr_t chars_end_ = 0;
    Block* blocks_ = nullptr;
    std::size_t next_block_size_ = first_block_size;
    std::size_t next_chars_block_size_ = first_block_size;
    std::size_t reserved_ = 0;
};

// Read-only access to NUL-terminated characters that live elsewhere.
class XMLTextView
{
public:
    // The longest text: sizes are kept in 31 bits.
    static constexpr std::uint32_t max_size = 0x7FFFFFFF;

    XMLTextView() = default;
    // data[size] must be a NUL.
    XMLTextView(const char* data, std::size_t size)
        : data_(data), size_(static_cast<std::uint32_t>(size) & max_size)
    {}
    XMLTextView(const std::string& text)
        : data_(text.c_str()), size_(static_cast<std::uint32_t>(text.size()) & max_size)
    {}

    std::size_t size() const { return size_ & max_size; }
    std::size_t length() const { return size(); }
    bool empty() const { return size() == 0; }
    const char* data() const { return data_; }
    const char* c_str() const { return data_; }
    const char* begin() const { return data_; }
    const char* end() const { return data_ + size(); }
    char operator[](std::size_t i) const { return data_[i]; }
    char front() const { return data_[0]; }
    char back() const { return data_[size() - 1]; }
    std::string_view view() const { return std::string_view(data_, size()); }
    std::string str() const { return std::string(data_, size()); }
    explicit operator std::string_view() const { return view(); }
    operator std::string() const { return str(); }
    std::size_t find(std::string_view text, std::size_t from = 0) const { return view().find(text, from); }
    std::size_t find(char c, std::size_t from = 0) const { return view().find(c, from); }
    std::string substr(std::size_t from, std::size_t count = std::string::npos) const
    {
        return std::string(view().substr(from, count));
    }
    int compare(std::string_view other) const { return view().compare(other); }

    friend bool operator==(const XMLTextView& a, const XMLTextView& b) { return a.view() == b.view(); }
    friend bool operator==(const XMLTextView& a, const char* b) { return a.view() == std::string_view(b); }
    friend bool operator==(const XMLTextView& a, const std::string& b) { return a.view() == std::string_view(b); }
    friend bool operator==(const XMLTextView& a, std::string_view b) { return a.view() == b; }
    friend auto operator<=>(const XMLTextView& a, const XMLTextView& b) { return a.view() <=> b.view(); }
    friend auto operator<=>(const XMLTextView& a, std::string_view b) { return a.view() <=> b; }
    friend std::string operator+(const std::string& a, const XMLTextView& b) { return std::string(a).append(b.view()); }
    friend std::string operator+(std::string&& a, const XMLTextView& b) { return std::move(a.append(b.view())); }
    friend std::string operator+(const char* a, const XMLTextView& b) { return std::string(a).append(b.view()); }
    friend std::string operator+(const XMLTextView& a, const std::string& b) { return a.str() + b; }
    friend std::string operator+(const XMLTextView& a, const char* b) { return a.str() + b; }
    friend std::ostream& operator<<(std::ostream& out, const XMLTextView& text);

protected:
    static constexpr const char* none = "";

    // Set in size_ (by XMLText) when data_ is a heap block of its own. The
    // size and the flag share one word, which leaves the last four bytes of
    // a view free for whatever holds it (see XMLNode::Parameter).
    static constexpr std::uint32_t owned = std::uint32_t{1} << 31;

    const char* data_ = none;
    // The size, and the owned bit.
    std::uint32_t size_ = 0;
};

// A parameter text. One made with assign_in() lives in the arena; a copy, or
// one set with assign() or =, owns a heap block (or is empty and holds none).
class XMLText : public XMLTextView
{
public:
    XMLText() = default;
    XMLText(const XMLText& other) : XMLTextView() { assign(other.view()); }
    XMLText(XMLText&& other) noexcept : XMLTextView(other) { other.reset(); }
    explicit XMLText(std::string_view text) { assign(text); }
    explicit XMLText(const XMLTextView& text) { assign(text.view()); }
    XMLText& operator=(const XMLText& other)
    {
        if (this != &other)
            assign(other.view());
        return *this;
    }
    XMLText& operator=(XMLText&& other) noexcept
    {
        if (this != &other) {
            free();
            static_cast<XMLTextView&>(*this) = other;
            other.reset();
        }
        return *this;
    }
    XMLText& operator=(std::string_view text)
    {
        assign(text);
        return *this;
    }
    XMLText& operator=(const std::string& text)
    {
        assign(text);
        return *this;
    }
    XMLText& operator=(const char* text)
    {
        assign(text);
        return *this;
    }
    ~XMLText() { free(); }

    // Shares the characters of chars, a view of characters in an arena
    // (which owns none), as assign_arena_chars does.
    struct SharedArenaChars
    {
    };
    XMLText(const XMLTextView& chars, SharedArenaChars) : XMLTextView(chars) {}

    // A heap copy of text (none when it is empty).
    void assign(std::string_view text)
    {
        if (text.empty()) {
            clear();
            return;
        }
        char* fresh = new char[checked_size(text) + 1];
        std::memcpy(fresh, text.data(), text.size());
        fresh[text.size()] = '\0';
        free();
        data_ = fresh;
        size_ = static_cast<std::uint32_t>(text.size()) | owned;
    }
    // A copy of text in arena.
    void assign_in(std::string_view text, XMLArena& arena)
    {
        if (text.empty()) {
            clear();
            return;
        }
        char* fresh = arena.allocate_chars(checked_size(text) + 1);
        std::memcpy(fresh, text.data(), text.size());
        fresh[text.size()] = '\0';
        free();
        data_ = fresh;
        size_ = static_cast<std::uint32_t>(text.size());
    }
    // Refers to characters already in an arena (chars[size] a NUL), which
    // other texts may share: a text never writes into its characters.
    void assign_arena_chars(XMLTextView chars)
    {
        free();
        data_ = chars.empty() ? none : chars.data();
        size_ = static_cast<std::uint32_t>(chars.size());
    }
    void clear()
    {
        free();
        reset();
    }

private:
    static std::size_t checked_size(std::string_view text)
    {
        if (text.size() >= max_size)
            throw std::bad_alloc();
        return text.size();
    }
    void free()
    {
        if ((size_ & owned) != 0)
            delete[] data_;
    }
    void reset()
    {
        data_ = none;
        size_ = 0;
    }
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
    // The storage is a heap block (not the arena's, and not none).
    bool heap_storage() const { return data_ != nullptr && !in_arena_; }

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
    // For a reader that reserved room for every element it appends.
    [[gnu::always_inline]] void push_back_within(const T& value)
    {
        ::new (static_cast<void*>(data_ + size_)) T(value);
        ++size_;
    }
    template <class... Args> [[gnu::always_inline]] T& emplace_back(Args&&... args)
    {
        if (size_ == capacity_) [[unlikely]]
            grow();
        T* slot = ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
        ++size_;
        return *slot;
    }
    // Appends an element to storage that grows in place at the end of the
    // arena's first run (XMLArena::extend), one element at a time: begun
    // there when the array holds no storage, moved to new arena room of just
    // the size needed when its block has no room left (heap storage grows
    // as emplace_back grows it). While an array grows this way nothing else
    // may be taken from the first run, or every element after costs a move.
    template <class... Args> [[gnu::always_inline]] T& emplace_back_in(XMLArena& arena, Args&&... args)
    {
        if (size_ == capacity_) {
            if (in_arena_ && arena.extend(data_ + capacity_, sizeof(T))) [[likely]] {
                ++capacity_;
            } else if (data_ == nullptr) {
                // The first element: room for one, taken where the next
                // ones can follow it.
                data_ = static_cast<T*>(arena.allocate(sizeof(T), alignof(T)));
                capacity_ = 1;
                in_arena_ = true;
            } else {
                grow_in(arena);
            }
        }
        T* slot = ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
        ++size_;
        return *slot;
    }

    // For a reader that constructs elements in order in room reserved
    // before: the storage, and then the count of elements made there (at
    // most the capacity). Elements made but not counted are never
    // destroyed.
    T* storage() { return data_; }
    // Makes storage, room for count elements that the caller took from an
    // arena (count checked with check_count), the storage of an array that
    // holds none yet.
    void adopt_arena_storage(T* storage, std::size_t count)
    {
        data_ = storage;
        capacity_ = static_cast<std::uint32_t>(count);
        in_arena_ = true;
    }

    // Throws std::bad_alloc for a count of elements beyond what an array
    // can hold.
    static void check_count(std::size_t count)
    {
        if (count > max_count)
            throw std::bad_alloc();
    }
    void set_constructed(std::size_t count) { size_ = static_cast<std::uint32_t>(count); }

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

    // Room for one more element: twice the size (at least 4) on the heap.
    [[gnu::noinline]] void grow()
    {
        if (size_ >= max_count)
            throw std::bad_alloc();
        move_to(size_ < 4 ? 4 : std::min<std::size_t>(std::size_t{size_} * 2, max_count));
    }

    // Room for one more element for emplace_back_in.
    [[gnu::noinline]] void grow_in(XMLArena& arena)
    {
        if (data_ != nullptr && !in_arena_) {
            grow();
            return;
        }
        if (size_ >= max_count)
            throw std::bad_alloc();
        const std::size_t count = std::size_t{size_} + 1;
        T* fresh = static_cast<T*>(arena.allocate(count * sizeof(T), alignof(T)));
        for (std::size_t i = 0; i < size_; ++i) {
            ::new (static_cast<void*>(fresh + i)) T(std::move(data_[i]));
            data_[i].~T();
        }
        data_ = fresh;
        capacity_ = static_cast<std::uint32_t>(count);
        in_arena_ = true;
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
