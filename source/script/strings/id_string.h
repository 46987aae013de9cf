// Interned strings: every name the engine handles at run time (XML names,
// script member and global names, event names, settings keys) is an
// idstring, a 32-bit index into one process-wide table of texts.
//
// Equal texts have equal indices, the empty text is index 0, and an index is
// never removed or reused, so idstrings compare, hash and sort as integers.
// The table is created on first use (static initialisers intern constants
// before main runs) and lives until the process ends. It takes no lock: all
// interning happens on the main thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "script/strings/utf8.h"

namespace tvx::script {

class IdStringTable
{
  public:
    static constexpr std::int32_t initial_capacity = 170000;
    static constexpr std::int32_t capacity_step = 10000;
    static constexpr std::int32_t initial_bucket_count = 1000;

    // The process-wide table; the first call creates it (and interns "" as 0).
    static IdStringTable& instance();

    // The index of the text; a text not yet stored is appended. Never fails.
    std::uint32_t intern(const std::string& text);
    std::uint32_t intern(std::string_view text);
    std::uint32_t intern(const char* text) { return intern(std::string_view(text)); }

    // The index of the text, or -1 when it has not been interned.
    std::int32_t find(std::string_view text) const;

    // The text of an index below count(). References stay valid for the whole
    // run (texts are never moved).
    const std::string& text(std::uint32_t index) const { return texts_[index]; }

    std::int32_t count() const { return count_; }
    std::int32_t capacity() const { return capacity_; }
    std::int32_t bucket_count() const { return static_cast<std::int32_t>(buckets_.size()); }
    std::int32_t used_buckets() const { return used_; }

    // The hash of a text up to its first zero byte, before the bucket modulo.
    static std::uint32_t hash(std::string_view text);

    // A table of its own (tests); the engine uses instance() only.
    IdStringTable();
    IdStringTable(const IdStringTable&) = delete;
    IdStringTable& operator=(const IdStringTable&) = delete;

  private:
    std::uint32_t home_bucket(std::string_view text) const;
    void insert(std::uint32_t index);
    void rebuild(std::int32_t new_count);

    std::int32_t count_ = 0;
    std::int32_t capacity_ = 0;
    std::deque<std::string> texts_;
    std::int32_t used_ = 0;
    std::vector<std::int32_t> buckets_;
};

// One interned string. Default construction gives the empty text (index 0).
class idstring
{
  public:
    constexpr idstring() = default;
    explicit idstring(const std::string& text) : index_(IdStringTable::instance().intern(text)) {}
    explicit idstring(std::string_view text) : index_(IdStringTable::instance().intern(text)) {}
    explicit idstring(const char* text) : index_(IdStringTable::instance().intern(text)) {}

    // The idstring with a known index (no check that the index exists).
    static constexpr idstring from_index(std::uint32_t index)
    {
        idstring id;
        id.index_ = index;
        return id;
    }

    constexpr std::uint32_t index() const { return index_; }
    constexpr bool empty() const { return index_ == 0; }

    // The stored text; a plain slot lookup, the index must exist.
    const std::string& str() const { return IdStringTable::instance().text(index_); }
    const char* c_str() const { return str().c_str(); }

    friend constexpr bool operator==(idstring a, idstring b) { return a.index_ == b.index_; }
    friend constexpr auto operator<=>(idstring a, idstring b) { return a.index_ <=> b.index_; }

  private:
    std::uint32_t index_ = 0;
};

} // namespace tvx::script

template <> struct std::hash<tvx::script::idstring>
{
    std::size_t operator()(tvx::script::idstring id) const noexcept { return id.index(); }
};
