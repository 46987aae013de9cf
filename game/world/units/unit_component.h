#pragma once
// Unit components: what a game library keeps per unit (the water a unit
// stands in, the ground its navigation graphs may walk on) lives in a
// component of the library's own, held by the unit under a key that the
// library takes once per process. A unit holds none of a kind until the
// library first gives it one; its components go with the unit, after its
// extensions and before its scene-model instance.
//
// Libraries also bind the Unit's script members that reach their
// components (install_unit_members): the members join the Unit's member
// table after a built-in member, so the table reads in one fixed order
// whichever libraries the game installs.
#include "world/library_members.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class UnitComponent
{
  public:
    UnitComponent() = default;
    virtual ~UnitComponent() = default;
    UnitComponent(const UnitComponent&) = delete;
    UnitComponent& operator=(const UnitComponent&) = delete;
};

// The place of a kind of component in every unit.
class UnitComponentKey
{
  public:
    // The key of the kind of that name: the same key for every call with
    // the name in the process. An empty name is a programming error
    // (std::logic_error).
    static UnitComponentKey of(const std::string& kind);
    std::uint32_t index() const { return index_; }

  private:
    explicit UnitComponentKey(std::uint32_t index) : index_(index) {}
    std::uint32_t index_;
};

// A unit's components by key.
class UnitComponents
{
  public:
    UnitComponent* find(UnitComponentKey key) const
    {
        return key.index() < held_.size() ? held_[key.index()].get() : nullptr;
    }
    template <class T> T* find_as(UnitComponentKey key) const { return static_cast<T*>(find(key)); }
    // The component of the key, made (default-constructed) when the unit
    // has none yet.
    template <class T> T& ensure(UnitComponentKey key)
    {
        if (UnitComponent* held = find(key))
            return *static_cast<T*>(held);
        auto made = std::make_unique<T>();
        T& kept = *made;
        set(key, std::move(made));
        return kept;
    }
    // Replaces the component of the key (null removes it; the old one goes
    // first).
    void set(UnitComponentKey key, std::unique_ptr<UnitComponent> component);
    // Every component goes, the last key's first.
    void clear();
    std::size_t count() const;

  private:
    std::vector<std::unique_ptr<UnitComponent>> held_;
};

// Adds a library's members to the Unit's script member table (and to every
// table of the Unit's built-in members filled later), right after the
// built-in member after (at the end when empty or absent). Once per
// process and kind: a kind installed again (a second application of the
// process) changes nothing. Tables of the built-in members filled later
// get the members that were installed after a built-in member, at that
// member. A member name the Unit's table holds already is a programming
// error (std::logic_error naming both).
void install_unit_members(const std::string& kind, LibraryMembers members, const std::string& after = {});

// Adds the members of every kind installed so far at a place among the
// built-in members, in the order of installing, to a table of the Unit's
// built-in members (those installed at the end join the Unit's own table
// only).
void add_installed_unit_members(script::MemberTable& table);

} // namespace tvx
