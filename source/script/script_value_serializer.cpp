/*
 * Writes script values as a kind id followed by a payload, and reads them back, using a table of
 * kinds that the constructor fills and register_kind extends. write finds the kind from the value,
 * read finds it from the id, and both then call the function stored with it. Container functions
 * call write or read again for each element, so nesting is plain recursion. A value that cannot be
 * written becomes a bare id 0, which reads back as void, and the false answer travels up through
 * the containers around it.
 */
#include "script/script_value_serializer.h"

#include <stdexcept>

#include "script/class_number.h"
#include "script/class_string.h"
#include "script/script_map.h"
#include "script/script_rotation.h"
#include "script/script_value_codecs.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "utility/archive_string_table.h"
#include "utility/data_store.h"

using tvx::Archive;
using tvx::script::ScriptClass;
using tvx::script::ScriptValue;

namespace tvx::script {

// The serializer's own helpers: container writers mark the object they are
// writing, so a container that holds itself ends there.
struct SerializerAccess
{
    // Refuses an object that is already being written or a nesting at the limit, and then changes
    // nothing, so leave may follow only a true answer.
    static bool enter(ScriptValueSerializer& s, const void* object)
    {
        if (s.writing_.count(object) != 0 || s.write_depth_ >= ScriptValueSerializer::max_depth)
            return false;
        s.writing_.insert(object);
        ++s.write_depth_;
        return true;
    }
    static void leave(ScriptValueSerializer& s, const void* object)
    {
        // writing_ holds just the containers on the current path. A map that sits twice in one
        // vector is therefore written twice in full and is not taken for a cycle.
        s.writing_.erase(object);
        --s.write_depth_;
    }
    static const void* container_of(const ScriptValue& value, std::uint32_t id)
    {
        return value.type()->cast_to_class_id(value.payload(), id);
    }
};

namespace {

// While a container writes its elements.
class Entered
{
  public:
    Entered(ScriptValueSerializer& s, const void* object)
        : s_(s), object_(object), ok_(SerializerAccess::enter(s, object))
    {}
    // Runs also when a writer throws, so no mark outlives its write. A refused entry must not
    // leave: that would erase the mark of the outer write of the same object.
    ~Entered()
    {
        if (ok_)
            SerializerAccess::leave(s_, object_);
    }
    bool ok() const { return ok_; }

  private:
    ScriptValueSerializer& s_;
    const void* object_;
    bool ok_;
};

// Limits before narrowing: 70000 becomes 65535, where the cast alone would give 4464.
std::uint16_t cut_count(std::size_t n)
{
    return static_cast<std::uint16_t>(
        n > ScriptValueSerializer::max_elements ? ScriptValueSerializer::max_elements : n);
}

// A container of more than 65535 elements writes only the first 65535 (the
// count is 16 bits) and answers false, so that what is written reads back as
// written.
bool write_script_vector(ScriptValueSerializer& s, Archive& a, const ScriptValue& v)
{
    auto* vector = static_cast<tvx::script::ScriptVector*>(
        v.type()->cast_to_class_id(v.payload(), tvx::script::ScriptVector::script_class_id));
    if (!vector)
        return false;
    // The elements are copied first: writing an element may run script code
    // of a registered kind that changes the vector.
    const std::vector<ScriptValue> elements = vector->elements;
    const std::uint16_t n = cut_count(elements.size());
    a.write_u16(n);
    bool ok = elements.size() <= ScriptValueSerializer::max_elements;
    for (std::uint16_t i = 0; i < n; ++i)
        ok = s.write(a, elements[i]) && ok;
    return ok;
}

ScriptValue read_script_vector(ScriptValueSerializer& s, Archive& a)
{
    auto* vector = new tvx::script::ScriptVector(true);
    // Held by a value from the start: an error half-way deletes the vector.
    ScriptValue value(vector);
    const std::uint16_t n = a.read_u16();
    vector->elements.resize(n);
    for (std::uint16_t i = 0; i < n; ++i)
        vector->elements[i] = s.read(a);
    return value;
}

bool write_script_map(ScriptValueSerializer& s, Archive& a, const ScriptValue& v)
{
    auto* map = static_cast<tvx::script::ScriptMap*>(
        v.type()->cast_to_class_id(v.payload(), tvx::script::ScriptMap::script_class_id));
    if (!map)
        return false;
    // Copied for the same reason as a vector's elements; the copies also hold references, so keys
    // and elements outlive a change of the map.
    const std::vector<std::pair<ScriptValue, ScriptValue>> entries(map->entries.begin(), map->entries.end());
    const std::uint16_t n = cut_count(entries.size());
    a.write_u16(n);
    bool ok = entries.size() <= ScriptValueSerializer::max_elements;
    for (std::uint16_t i = 0; i < n; ++i) {
        ok = s.write(a, entries[i].first) && ok;
        ok = s.write(a, entries[i].second) && ok;
    }
    return ok;
}

ScriptValue read_script_map(ScriptValueSerializer& s, Archive& a)
{
    auto* map = new tvx::script::ScriptMap(true);
    // Owns the map from here on, so a throw from a nested read frees it.
    ScriptValue value(map);
    const std::uint16_t n = a.read_u16();
    for (std::uint16_t i = 0; i < n; ++i) {
        // Two statements fix the order, key before element; within one assignment the element
        // could be read first.
        ScriptValue key = s.read(a);
        ScriptValue element = s.read(a);
        // A key that occurs twice keeps the later element.
        map->entries[key] = element;
    }
    return value;
}

} // namespace

ScriptValueSerializer::ScriptValueSerializer()
{
    // The payloads of the built-in kinds are those of the archive codecs;
    // the void kind writes nothing.
    register_kind(
        void_id, ScriptClass::void_type(),
        [](ScriptValueSerializer&, Archive&, const ScriptValue&) { return true; }, tvx::read_void_value);
    register_kind(boolean_id, tvx::script::ClassBoolean::instance(), tvx::write_boolean_value,
                  tvx::read_boolean_value);
    register_kind(number_id, tvx::script::ClassNumber::instance(), tvx::write_number_value,
                  tvx::read_number_value);
    // Text goes through write_text and read_text, so a string table, if set, applies to strings
    // inside containers too.
    register_kind(
        string_id, tvx::script::ClassString::instance(),
        [](ScriptValueSerializer& s, Archive& a, const ScriptValue& v) {
            s.write_text(a, v.to_string());
            return true;
        },
        [](ScriptValueSerializer& s, Archive& a) { return ScriptValue(s.read_text(a)); });
    register_kind(vector3_id, tvx::script::ClassVector3::instance(), tvx::write_vector3_value,
                  tvx::read_vector3_value);
    register_kind(rotation_id, tvx::script::ClassQuaternion::instance(), tvx::write_quaternion_value,
                  tvx::read_quaternion_value);
    // The null type has two effects: match can find these kinds only by casting to their id as a
    // class id, and write takes it as the sign to guard against cycles.
    register_kind(script_vector_id, nullptr, write_script_vector, read_script_vector);
    register_kind(script_map_id, nullptr, write_script_map, read_script_map);
}

void ScriptValueSerializer::register_kind(std::uint32_t id, ScriptClass* type, Writer writer, Reader reader)
{
    // Searches take the first hit, so a kind added later under an id already present does not
    // replace the earlier one.
    kinds_.push_back(Kind{id, type, std::move(writer), std::move(reader)});
}

const ScriptValueSerializer::Kind* ScriptValueSerializer::match(const ScriptValue& value) const
{
    for (const Kind& kind : kinds_) {
        // The exact type object is tried first, then a cast to the kind's id, which lets an object
        // be found by its class.
        if (kind.type == value.type())
            return &kind;
        if (value.type()->cast_to_class_id(value.payload(), kind.id) != nullptr)
            return &kind;
    }
    return nullptr;
}

// Gives a copy, which stays valid when kinds are registered later; no match gives a default Kind.
ScriptValueSerializer::Kind ScriptValueSerializer::find_kind(const ScriptValue& value) const
{
    const Kind* kind = match(value);
    return kind ? *kind : Kind();
}

ScriptValueSerializer::Kind ScriptValueSerializer::find_kind_by_id(std::uint32_t id) const
{
    for (const Kind& kind : kinds_) {
        if (kind.id == id)
            return kind;
    }
    return Kind();
}

bool ScriptValueSerializer::write(Archive& archive, const ScriptValue& value)
{
    const Kind* kind = match(value);
    if (!kind) {
        // The placeholder id keeps the stream in step: a container that announced three elements
        // still delivers three.
        archive.write_u32(0);
        return false;
    }
    // A container already being written (it holds itself), or nesting past
    // the limit, is written as a value without a kind.
    const void* object = nullptr;
    if (kind->type == nullptr)
        object = value.type()->cast_to_class_id(value.payload(), kind->id);
    if (object) {
        // Must live until the writer has returned, since the elements are written inside that
        // call.
        Entered entered(*this, object);
        if (!entered.ok()) {
            archive.write_u32(0);
            return false;
        }
        archive.write_u32(kind->id);
        // The kind is copied: a writer may register kinds.
        Writer writer = kind->writer;
        return writer(*this, archive, value);
    }
    archive.write_u32(kind->id);
    Writer writer = kind->writer;
    return writer(*this, archive, value);
}

ScriptValue ScriptValueSerializer::read(Archive& archive)
{
    const std::uint32_t id = archive.read_u32();
    const Kind* kind = nullptr;
    for (const Kind& k : kinds_) {
        if (k.id == id) {
            kind = &k;
            break;
        }
    }
    // Both cases give void with only the id consumed; 0 is what write leaves for a value it could
    // not store.
    if (!kind || id == 0)
        return ScriptValue();
    if (read_depth_ >= max_depth)
        throw std::range_error("Script value stream nested too deeply");
    // Copied like the writer, because a reader that registers kinds may move the record kind
    // points to.
    Reader reader = kind->reader;
    ++read_depth_;
    try {
        ScriptValue value = reader(*this, archive);
        --read_depth_;
        return value;
    } catch (...) {
        // The depth is taken back on failure as well, so the serializer can go on to another
        // archive with its full nesting allowance.
        --read_depth_;
        throw;
    }
}

bool ScriptValueSerializer::is_serializable(const ScriptValue& value)
{
    if (!match(value))
        return false;
    // A matching kind is not enough: a vector matches even if it holds itself or an element
    // without a kind. Only a full trial write, here into a NullDataStore, finds that out.
    Archive null_archive("null", new tvx::NullDataStore(), 0, 0, true);
    return write(null_archive, value);
}

void ScriptValueSerializer::write_text(Archive& archive, const std::string& text)
{
    // With a table the archive holds just an index, so reading needs a table with the same entries
    // in the same order.
    if (string_table_)
        string_table_->write_index(archive, string_table_->add(text));
    else
        archive.write_string(text);
}

std::string ScriptValueSerializer::read_text(Archive& archive)
{
    if (!string_table_) {
        std::string text;
        archive.read_string(text);
        return text;
    }
    const std::uint32_t index = string_table_->read_index(archive);
    // Valid indexes run from 0 to size() - 1; an empty table therefore rejects every index.
    if (index >= string_table_->size())
        throw std::range_error("Script value stream: string index " + std::to_string(index) +
                               " outside the table");
    return string_table_->entry(index);
}

} // namespace tvx::script
