/*
 * Answers names for scripts, from libraries grouped by name or searched in order, and from the
 * member tables of native objects. A native object's value carries only a handle; operations on it
 * look the object up in the shared table, where a null record means it was destroyed. While an
 * object has a handle, the table holds one reference of its own besides those of the values, so a
 * count of 1 means that no value is left; ensure_handle, release_handle and
 * release_object_value_fully all depend on this.
 */
#include "script/library.h"

#include "script/member_factory.h"

#include <atomic>

namespace tvx::script {

std::uint64_t next_member_set_serial()
{
    // Tables may be made off the main thread (static member sets).
    static std::atomic<std::uint64_t> next{1};
    // Relaxed order is enough, since a serial only has to be unique; counting from 1 leaves 0 to
    // mean that no table is known.
    return next.fetch_add(1, std::memory_order_relaxed);
}

void Library::instance_counts(InstanceCounts&) {}

// ---------------------------------------------------------------- combined

CombinedLibrary::CombinedLibrary() : instance_(this) {}

CombinedLibrary::~CombinedLibrary()
{
    libraries_.clear();
}

void CombinedLibrary::add_library(const std::string& name, Library* library)
{
    libraries_[name] = library;
}

bool CombinedLibrary::has(idstring name)
{
    const std::string text = name.str();
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos) {
        return libraries_.count(text) != 0;
    }
    auto it = libraries_.find(text.substr(0, dot));
    if (it == libraries_.end() || it->second == nullptr) {
        return false;
    }
    // Only the first dot splits: "one.two.three" asks library "one" for "two.three", which it may
    // split again.
    return it->second->has(idstring(text.substr(dot + 1)));
}

ScriptValue CombinedLibrary::get(idstring name)
{
    const std::string text = name.str();
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos) {
        auto it = libraries_.find(text);
        if (it == libraries_.end() || it->second == nullptr) {
            return ScriptValue();
        }
        return it->second->script_value();
    }
    auto it = libraries_.find(text.substr(0, dot));
    if (it == libraries_.end() || it->second == nullptr) {
        return ScriptValue();
    }
    return it->second->get(idstring(text.substr(dot + 1)));
}

ScriptValue CombinedLibrary::script_value()
{
    // The value refers to instance_, a part of this library, so the library must outlive it.
    return ScriptValue::adopt(&instance_, 0);
}

bool CombinedLibrary::member_of_instance(idstring name, ScriptValue& out)
{
    // The whole name is the key here; unlike in get, a dot does not split it.
    auto it = libraries_.find(name.str());
    if (it == libraries_.end() || it->second == nullptr) {
        return false;
    }
    out = it->second->script_value();
    return true;
}

// ---------------------------------------------------------------- union

UnionLibrary::UnionLibrary() : instance_(this) {}

UnionLibrary::UnionLibrary(std::vector<Library*> libraries)
    : libraries_(std::move(libraries)), instance_(this)
{}

bool UnionLibrary::has(idstring name)
{
    for (Library* library : libraries_) {
        if (library != nullptr && library->has(name)) {
            return true;
        }
    }
    return false;
}

ScriptValue UnionLibrary::get(idstring name)
{
    for (Library* library : libraries_) {
        // The first library that holds the name ends the search, even if the value it gives is
        // void, and so hides the later ones.
        if (library != nullptr && library->has(name)) {
            return library->get(name);
        }
    }
    return ScriptValue();
}

ScriptValue UnionLibrary::script_value()
{
    return ScriptValue::adopt(&instance_, 0);
}

bool UnionLibrary::member_of_instance(idstring name, ScriptValue& out)
{
    for (Library* library : libraries_) {
        if (library != nullptr && library->has(name)) {
            out = library->get(name);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- native objects

LibraryHelper::CppClass* LibraryHelper::cpp_class()
{
    static CppClass* const type = new CppClass();
    return type;
}

std::uint32_t LibraryHelper::allocate_object_id()
{
    return object_table().allocate();
}

std::uint32_t LibraryHelper::ensure_handle()
{
    if (handle == -1) {
        SlotTable<LibraryHelper*>& table = object_table();
        const std::uint32_t slot = allocate_object_id();
        table.retain(slot);
        table[slot] = this;
        handle = static_cast<std::int32_t>(slot);
        // The handle is set by now, so an override that asks for script_value does not allocate a
        // second one.
        on_first_reference();
    }
    return static_cast<std::uint32_t>(handle);
}

// Default-built bases give the copy handle -1 and a tag of its own. With a shared handle, the end
// of one object would clear the record of the other.
LibraryHelper::LibraryHelper(const LibraryHelper&) : Library(), ScriptInterface() {}

void release_handle(LibraryHelper& target)
{
    if (target.handle != -1) {
        SlotTable<LibraryHelper*>& table = LibraryHelper::object_table();
        const auto slot = static_cast<std::uint32_t>(target.handle);
        // Values still out keep the slot counted, say from 3 down to 2, and find null in it from
        // now on. on_last_reference is not called on this path.
        table[slot] = nullptr;
        table.release(slot);
        target.handle = -1;
    }
}

LibraryHelper& LibraryHelper::operator=(const LibraryHelper& other)
{
    // The tag stays as it was in either case; assigning an object to itself keeps its handle too.
    if (this != &other) {
        release_handle(*this);
        forget_member_set();
    }
    return *this;
}

LibraryHelper::~LibraryHelper()
{
    release_handle(*this);
}

bool LibraryHelper::has(idstring name)
{
    MemberTable* table = member_set();
    if (table == nullptr) {
        return false;
    }
    const std::int32_t at = table->find(name);
    return at >= 0 && table->value_at(at) != nullptr;
}

ScriptValue LibraryHelper::get(idstring name)
{
    MemberTable* table = member_set();
    if (table == nullptr) {
        return ScriptValue();
    }
    const std::int32_t at = table->find(name);
    if (at < 0 || table->value_at(at) == nullptr) {
        return ScriptValue();
    }
    return table->value_at(at)->create_member_value(this);
}

ScriptValue LibraryHelper::script_value()
{
    const std::uint32_t h = ensure_handle();
    return ScriptValue::retained(cpp_class(), h);
}

bool LibraryHelper::is_a(std::uint32_t)
{
    return false;
}

ScriptInterface* LibraryHelper::cast(std::uint32_t)
{
    return nullptr;
}

void LibraryHelper::on_first_reference() {}

void LibraryHelper::on_last_reference() {}

bool LibraryHelper::compare(LibraryHelper* other)
{
    return reinterpret_cast<std::uintptr_t>(this) < reinterpret_cast<std::uintptr_t>(other);
}

ScriptValue LibraryHelper::call(const ScriptValueVector&)
{
    throw TSError("Can't call this thing " + type_name());
}

// ---------------------------------------------------------------- CppClass

namespace {
const char* const destroyed_name = "<destroyed c++class>";
}

void LibraryHelper::CppClass::retain(std::uint32_t payload)
{
    retain_object_value(payload);
}

void LibraryHelper::CppClass::release(std::uint32_t payload)
{
    release_object_value(payload);
}

void LibraryHelper::release_object_value_fully(std::uint32_t payload)
{
    SlotTable<LibraryHelper*>& table = object_table();
    LibraryHelper* object = table[payload];
    if (object == nullptr) {
        // The table's own reference already went in release_handle, so only this value's is left
        // to drop.
        table.release(payload);
        return;
    }
    const auto slot = static_cast<std::uint32_t>(object->handle);
    if (table.release(slot)) {
        return;
    }
    if (table.count(slot) == 1) {
        // Only the table's own reference is left.
        table.set_count(slot, 0);
        table.free_slot(slot);
        // With one value left, the count went from 2 to 1 above and the slot was given back. The
        // handle must be -1 before on_last_reference, which may delete the object: the destructor
        // then leaves the freed slot alone. An object that lives on gets a new handle, and another
        // on_first_reference, when next asked for its value.
        object->handle = -1;
        object->on_last_reference();
    }
}

float LibraryHelper::CppClass::to_number(std::uint32_t payload)
{
    return object_of(payload) != nullptr ? -1.0f : 0.0f;
}

std::string LibraryHelper::CppClass::to_string(std::uint32_t payload)
{
    // A destroyed object gives an empty string here, whereas type_name gives destroyed_name.
    LibraryHelper* object = object_of(payload);
    return object != nullptr ? object->type_name() : std::string();
}

bool LibraryHelper::CppClass::to_boolean(std::uint32_t payload)
{
    return object_of(payload) != nullptr;
}

ScriptValue LibraryHelper::CppClass::call(std::uint32_t payload, const ScriptValueVector& args)
{
    LibraryHelper* object = object_of(payload);
    if (object == nullptr) {
        throw TSError(std::string("Can't call this thing ") + destroyed_name);
    }
    return object->call(args);
}

ScriptValue LibraryHelper::CppClass::get_tag(std::uint32_t payload)
{
    LibraryHelper* object = object_of(payload);
    if (object == nullptr) {
        return ScriptValue();
    }
    return object->tag;
}

void LibraryHelper::CppClass::set_tag(std::uint32_t payload, ScriptValue value)
{
    // Reading the tag of a destroyed object gives void, but writing one throws, as there is no
    // object to keep it.
    LibraryHelper* object = object_of(payload);
    if (object == nullptr) {
        throw TSError("Object already destroyed");
    }
    object->tag = std::move(value);
}

ScriptValue LibraryHelper::CppClass::member(std::uint32_t payload, idstring name, bool required)
{
    LibraryHelper* object = object_of(payload);
    if (object != nullptr) {
        MemberTable* table = object->member_set();
        if (table != nullptr) {
            const std::int32_t at = table->find(name);
            if (at >= 0 && table->value_at(at) != nullptr) {
                return table->value_at(at)->create_member_value(object);
            }
        }
    }
    // Reached for a destroyed object as well as for an unknown name; what required means is left
    // to the base class.
    return ScriptClass::member(payload, name, required);
}

bool LibraryHelper::CppClass::less(std::uint32_t payload, ScriptValue other)
{
    if (other.type() != this) {
        return ScriptClass::less(payload, std::move(other));
    }
    if (other.payload() == payload) {
        return false;
    }
    LibraryHelper* a = object_of(payload);
    LibraryHelper* b = object_of(other.payload());
    if (a != nullptr && b != nullptr) {
        return a->compare(b);
    }
    // At least one object is gone and counts as address 0: destroyed objects sort before live
    // ones, and neither of two destroyed ones is less.
    return reinterpret_cast<std::uintptr_t>(a) < reinterpret_cast<std::uintptr_t>(b);
}

std::string LibraryHelper::CppClass::type_name(std::uint32_t payload)
{
    LibraryHelper* object = object_of(payload);
    return object != nullptr ? object->type_name() : std::string(destroyed_name);
}

ScriptInterface* LibraryHelper::CppClass::cast_to_class_id(std::uint32_t payload, std::uint32_t class_id)
{
    // The null for a destroyed object is how XMLNodeIterator::next learns that its node has gone.
    LibraryHelper* object = object_of(payload);
    return object != nullptr ? object->cast(class_id) : nullptr;
}

} // namespace tvx::script
