#pragma once
// The three roots of every engine class that is loaded, saved, cloned or
// type-tested.
//
// RTTI gives each class a fixed 32-bit type id and an ancestry test by id
// (`is_a` is true for the class's own id and every id on its chain of bases;
// classes with a second interface add that interface's ids). Clonable adds
// the four hooks of the clone protocol, whose defaults leave an object
// uncopied and shared by every clone. PersistentObject adds a name and the
// three operations through which an object reads itself from an
// object-database record, writes itself back, and finishes once its whole
// stream has been read.
//
// Every Clonable carries a creation serial, unique within the run and
// increasing in the order of construction (copies take a new one). The clone
// manager and other code that needs a stable order of objects sort by it, so
// that results never depend on where the heap put an object.

#include "script/strings/id_string.h"

#include <cstdint>

namespace tvx {

class Archive;
class ReferenceMap;
class DependentSet;
class CloneMapping;

namespace type_ids {
inline constexpr std::uint32_t clonable = 0x63be3013;
inline constexpr std::uint32_t persistent_object = 0x2eb43c77;
inline constexpr std::uint32_t animatable = 0x74f7363f;
inline constexpr std::uint32_t object3d = 0x0ffcd100;
inline constexpr std::uint32_t renderable = 0x22e21827;
inline constexpr std::uint32_t event_publisher = 0x01392443;
} // namespace type_ids

class RTTI
{
  public:
    virtual ~RTTI() = default;
    // True for the class's own id and the ids of its bases.
    virtual bool is_a(std::uint32_t type_id) const = 0;
    // The class's own id (or that of its nearest base with one).
    virtual std::uint32_t type_id() const = 0;
};

// The type test of a class with a type id of its own, on top of its base's:
// is_a answers Id and every id Base answers, type_id answers Id. A class
// states its id once:
//   class Texture : public WithTypeId<type_ids::texture, PersistentObject> { ... };
template <std::uint32_t Id, class Base> class WithTypeId : public Base
{
  public:
    using Base::Base;
    // Keeps Base's other type tests (a script class's is_a) visible.
    using Base::is_a;

    bool is_a(std::uint32_t id) const override { return id == Id || Base::is_a(id); }
    std::uint32_t type_id() const override { return Id; }
};

class Clonable : public RTTI
{
  public:
    Clonable() : creation_serial_(next_creation_serial()) {}
    Clonable(const Clonable&) : creation_serial_(next_creation_serial()) {}
    // Assignment copies state, never identity: the serial stays.
    Clonable& operator=(const Clonable&) { return *this; }

    bool is_a(std::uint32_t id) const override { return id == type_ids::clonable; }
    std::uint32_t type_id() const override { return type_ids::clonable; }

    // Adds to the set every object that must be cloned together with this
    // one. Default: nothing.
    virtual void collect_clone_dependencies(DependentSet& set);
    // A new object of this exact class holding a copy of this object's
    // state, or null: the object is then shared by the clones of the objects
    // that refer to it. Default: null.
    virtual Clonable* clone() const { return nullptr; }
    // Called on a copy: replaces every reference taken over from the source
    // object by the clone of the referenced object. Default: nothing.
    virtual void patch_clone_references(const CloneMapping& mapping);
    // Called on every copy after all copies of one clone call were patched.
    virtual void finish_clone() {}

    // Unique within the run; later objects have larger serials.
    std::uint64_t creation_serial() const { return creation_serial_; }

  private:
    static std::uint64_t next_creation_serial();

    std::uint64_t creation_serial_;
};

class PersistentObject : public Clonable
{
  public:
    explicit PersistentObject(script::idstring name = {}) : name(name) {}

    bool is_a(std::uint32_t id) const override
    {
        return id == type_ids::persistent_object || Clonable::is_a(id);
    }
    std::uint32_t type_id() const override { return type_ids::persistent_object; }

    // Reads the payload from the archive, positioned at its start; references
    // to other objects are requested from the map. This base reads the name:
    // a zero-terminated string of any length (the empty text gives 0).
    virtual void load(Archive& archive, ReferenceMap& references);
    // Writes what load reads; references are written as the ids the map
    // gives. This base writes the name's text and one zero byte.
    virtual void save(Archive& archive, ReferenceMap& references) const;
    // Called once on every object of a stream after all its references were
    // resolved. Default: nothing.
    virtual void after_load() {}

    script::idstring name;
};

} // namespace tvx
