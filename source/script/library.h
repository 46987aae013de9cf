// Libraries: everything that answers names for scripts. The application
// publishes its script globals through a CombinedLibrary, the run-time
// environment chains libraries in UnionLibrary objects, and every
// script-visible native class derives from LibraryHelper, a library over its
// class's static member table.
//
// A native object's script value does not point at the object: its payload
// is a handle in the process-wide native object table, whose record is
// cleared when the object is destroyed. Values that outlive their object stay
// harmless and answer as a destroyed object ("<destroyed c++class>").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "script/strings/idstring_index.h"
#include "script/script_value.h"
#include "script/slot_table.h"

namespace tvx::script {

class MemberFactory;

// A serial no table of members has had before (never 0), from one count for
// native member tables and scripted classes alike.
std::uint64_t next_member_set_serial();

// The member table of a native kind of object. Each table, and each copy or
// assignment of one, takes a new serial, so that what the script machine
// remembers of one table is never taken for another made later at the same
// address.
class MemberTable : public IdstringIndexOf<MemberFactory*>
{
  public:
    explicit MemberTable(std::size_t count = 0) : IdstringIndexOf(count) {}
    MemberTable(const MemberTable& other) : IdstringIndexOf(other) {}
    MemberTable& operator=(const MemberTable& other)
    {
        IdstringIndexOf::operator=(other);
        serial_ = next_member_set_serial();
        return *this;
    }
    std::uint64_t serial() const { return serial_; }

  private:
    std::uint64_t serial_ = next_member_set_serial();
};
using InstanceCounts = std::vector<std::pair<int, std::string>>;

class Library
{
  public:
    virtual ~Library() = default;
    // Whether the library holds the name.
    virtual bool has(idstring name) = 0;
    // The library itself as a script value.
    virtual ScriptValue script_value() = 0;
    // The named member; the void value when the library does not have it.
    virtual ScriptValue get(idstring name) = 0;
    // Appends (live instances, class name) per scripted class it defines.
    virtual void instance_counts(InstanceCounts& counts);
};

// A library's value: a type object that points back to its library.
template <class Owner> class LibraryInstanceClass : public ScriptClass
{
  public:
    explicit LibraryInstanceClass(Owner* owner) : owner_(owner) {}
    std::string to_string(std::uint32_t payload) override { return type_name(payload); }
    float to_number(std::uint32_t) override { return -1.0f; }
    bool to_boolean(std::uint32_t) override { return true; }
    std::string type_name(std::uint32_t) override { return Owner::instance_type_name(); }
    ScriptValue member(std::uint32_t payload, idstring name, bool required) override
    {
        ScriptValue found;
        if (owner_->member_of_instance(name, found)) {
            return found;
        }
        return ScriptClass::member(payload, name, required);
    }

  private:
    Owner* owner_;
};

// Named libraries; a dotted name is split at its first ".". Owns none of them.
class CombinedLibrary : public Library
{
  public:
    using LibraryInstance = LibraryInstanceClass<CombinedLibrary>;

    CombinedLibrary();
    ~CombinedLibrary() override;

    // The entry for the name becomes the library, replacing any earlier one.
    void add_library(const std::string& name, Library* library);

    bool has(idstring name) override;
    ScriptValue script_value() override;
    ScriptValue get(idstring name) override;

    static std::string instance_type_name() { return "<combined_library>"; }
    bool member_of_instance(idstring name, ScriptValue& out);

    const std::map<std::string, Library*>& libraries() const { return libraries_; }

  private:
    std::map<std::string, Library*> libraries_;
    LibraryInstance instance_;
};

// Libraries asked in order; owns none of them.
class UnionLibrary : public Library
{
  public:
    using LibraryInstance = LibraryInstanceClass<UnionLibrary>;

    UnionLibrary();
    explicit UnionLibrary(std::vector<Library*> libraries);

    void add_library(Library* library) { libraries_.push_back(library); }
    std::vector<Library*>& libraries() { return libraries_; }

    bool has(idstring name) override;
    ScriptValue script_value() override;
    ScriptValue get(idstring name) override;

    static std::string instance_type_name() { return "<union_library>"; }
    bool member_of_instance(idstring name, ScriptValue& out);

  private:
    std::vector<Library*> libraries_;
    LibraryInstance instance_;
};

// The script state of a native object: its handle and its tag. The class-id
// cast of a bound object answers a pointer to this part.
class ScriptInterface
{
  public:
    std::int32_t handle = -1;
    ScriptValue tag;
};

class LibraryHelper : public Library, public ScriptInterface
{
  public:
    // The type object of native object values; payload: the handle.
    class CppClass : public ScriptClass
    {
      public:
        CppClass() { holds_object_handle_ = true; }
        void retain(std::uint32_t payload) final;
        void release(std::uint32_t payload) final;
        float to_number(std::uint32_t payload) override;
        std::string to_string(std::uint32_t payload) override;
        bool to_boolean(std::uint32_t payload) override;
        ScriptValue call(std::uint32_t payload, const ScriptValueVector& args) override;
        ScriptValue get_tag(std::uint32_t payload) override;
        void set_tag(std::uint32_t payload, ScriptValue value) override;
        ScriptValue member(std::uint32_t payload, idstring name, bool required) override;
        bool less(std::uint32_t payload, ScriptValue other) override;
        std::string type_name(std::uint32_t payload) override;
        ScriptInterface* cast_to_class_id(std::uint32_t payload, std::uint32_t class_id) override;
    };

    LibraryHelper() = default;
    // A copy is a new object with an identity of its own.
    LibraryHelper(const LibraryHelper& other);
    // Gives up this object's handle (values of it see a destroyed object);
    // the source's handle is not copied.
    LibraryHelper& operator=(const LibraryHelper& other);
    ~LibraryHelper() override;

    bool has(idstring name) override;
    ScriptValue script_value() override;
    ScriptValue get(idstring name) override;

    virtual bool is_a(std::uint32_t class_id);
    virtual ScriptInterface* cast(std::uint32_t class_id);
    virtual void on_first_reference();
    // The last script value went while the object lives; may delete the object.
    virtual void on_last_reference();
    virtual std::string type_name() = 0;
    virtual bool compare(LibraryHelper* other);
    virtual ScriptValue call(const ScriptValueVector& args);
    virtual MemberTable* member_set() = 0;

    // The type object of every native object value.
    static CppClass* cpp_class();
    // The process-wide table from handle to object (null once destroyed).
    [[gnu::always_inline]] static SlotTable<LibraryHelper*>& object_table()
    {
        static SlotTable<LibraryHelper*>* const table = new SlotTable<LibraryHelper*>();
        return *table;
    }
    // What retain and release of a native object value do.
    static void retain_object_value(std::uint32_t payload) { object_table().retain(payload); }
    static void release_object_value(std::uint32_t payload)
    {
        // Most releases leave references besides the table's own: those
        // only count down here.
        SlotTable<LibraryHelper*>& table = object_table();
        const LibraryHelper* const object = table[payload];
        if (object != nullptr && static_cast<std::uint32_t>(object->handle) == payload &&
            table.count(payload) > 2) {
            table.set_count(payload, table.count(payload) - 1);
            return;
        }
        release_object_value_fully(payload);
    }
    // release_object_value for every case.
    static void release_object_value_fully(std::uint32_t payload);
    // A new handle slot (count 0).
    static std::uint32_t allocate_object_id();
    // The object under a handle, null when it was destroyed.
    static LibraryHelper* object_of(std::uint32_t handle) { return object_table()[handle]; }

    // Gives the object a handle when it has none (the table's own reference,
    // on_first_reference) and answers it.
    std::uint32_t ensure_handle();

    // The serial of what member_set() answered when the script machine last
    // looked up a member of this object (0 before that), so that its cached
    // member sites can tell the object's table without the virtual call: a
    // site's cache holds only while the serials agree, and a serial names
    // one table, which lives while an object that answers it does. A copy
    // starts without one; an object whose member set changes (an assignment
    // that takes another's) forgets it.
    std::uint64_t known_member_serial = 0;
    void forget_member_set() { known_member_serial = 0; }
};

// Drops the target's handle: its values then see a destroyed object.
void release_handle(LibraryHelper& target);

} // namespace tvx::script
