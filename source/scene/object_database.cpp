/*
 * Loads and saves streams of typed object records and restores the pointers between the objects. A
 * stream holds a count, then for each record a type id, a reference id, a payload size and the
 * payload. Loading makes each object through the one live factory registry, which must exist
 * beforehand, and lets it read its payload; a ReferenceMap holds back pointers to objects not yet
 * read. Only when no reference is left open does the after_load pass begin, so that step can rely
 * on patched pointers. Saving numbers all objects first and then writes the same layout.
 */
#include "scene/object_database.h"

#include "utility/archive.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <unordered_set>

namespace tvx {

namespace {

ObjectFactoryRegistry* g_registry = nullptr;

std::string hex(std::uint32_t value)
{
    // The text takes 11 bytes with its terminator: 31 becomes 0x0000001f.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::string in_stream(const std::string& name)
{
    return " in stream '" + name + "'";
}

std::int64_t bytes_left(const Archive& stream)
{
    // A position beyond the end counts as nothing left. Callers convert the result to unsigned,
    // where a negative value would turn into a huge one.
    const std::int64_t left = stream.size() - stream.position();
    return left > 0 ? left : 0;
}

// A header field needs its bytes in the stream even when the stream could
// grow: a growable archive would otherwise answer bytes that are not there.
void require_bytes(const Archive& stream, std::int64_t count)
{
    if (bytes_left(stream) < count)
        Archive::throw_read_past_end(stream.name());
}

// Set for the length of an after_load pass and null outside one. Each thread has its own, so loads
// on different threads do not see each other's stream name.
thread_local const std::string* after_load_stream = nullptr;

// Names the stream for the length of its after_load pass; a stream read from
// inside that pass names itself until it is done.
class AfterLoadStream
{
  public:
    // Only the address is kept, so the string must outlive this object.
    explicit AfterLoadStream(const std::string& name) : earlier_(after_load_stream) { after_load_stream = &name; }
    ~AfterLoadStream() { after_load_stream = earlier_; }
    AfterLoadStream(const AfterLoadStream&) = delete;
    AfterLoadStream& operator=(const AfterLoadStream&) = delete;

  private:
    const std::string* earlier_;
};

} // namespace

// ReferenceMap

ReferenceMap::ReferenceMap(std::string stream_name) : stream_name_(std::move(stream_name)) {}

ReferenceMap::~ReferenceMap() = default;

void ReferenceMap::register_ref(std::uint32_t id, PersistentObject* object)
{
    // Registering the same object again under its id changes nothing; a different object under a
    // used id throws.
    Entry& entry = loaded_[id];
    if (entry.object == object)
        return;
    if (entry.object != nullptr)
        throw ErrorWithCStack(
            "ReferenceMap::register_ref() a reference is already registered with a different object"
            " (reference id " +
            std::to_string(id) + in_stream(stream_name_) + ")");
    // The object is stored before the patchers run, so a request for this id made by one of them
    // is answered at once.
    entry.object = object;
    // Each patcher is freed right after it ran.
    std::vector<std::unique_ptr<ReferencePatcher>> waiting;
    // The waiting list is emptied into a local one, so the loop does not depend on the map entry
    // if a patcher calls back into this map.
    waiting.swap(entry.waiting);
    for (std::unique_ptr<ReferencePatcher>& patcher : waiting) {
        patcher->patch(object);
        patcher.reset();
    }
}

void ReferenceMap::request_ref(std::uint32_t id, std::unique_ptr<ReferencePatcher> patcher)
{
    if (!patcher)
        return;
    // References may point forwards or backwards. If record 1 asks for id 3, its patcher waits
    // until record 3 is registered; if record 3 asks for id 1, it is patched here immediately.
    Entry& entry = loaded_[id];
    if (entry.object != nullptr)
        patcher->patch(entry.object);
    else
        entry.waiting.push_back(std::move(patcher));
}

// Counts waiting patchers, not ids, so two requests for one id add 2. It also drops them, so a
// second call answers 0.
std::uint32_t ReferenceMap::unresolved_count()
{
    std::uint32_t count = 0;
    for (auto& [id, entry] : loaded_) {
        count += static_cast<std::uint32_t>(entry.waiting.size());
        entry.waiting.clear();
    }
    return count;
}

void ReferenceMap::check_unresolved()
{
    // The ids must be gathered before unresolved_count is called, since that empties the lists
    // they are found by.
    std::string ids;
    int listed = 0;
    for (const auto& [id, entry] : loaded_) {
        if (entry.waiting.empty())
            continue;
        // The message names at most eight ids: with ten open, it shows eight and a single ", ...".
        if (listed < 8)
            ids += (listed ? ", " : "") + std::to_string(id);
        else if (listed == 8)
            ids += ", ...";
        ++listed;
    }
    if (unresolved_count() != 0)
        throw ErrorWithCStack(
            "ReferenceMap::check_unresolved() The reference map contains unresolved references (ids " + ids +
            in_stream(stream_name_) + ")");
}

void ReferenceMap::assign(const PersistentObject* object, std::uint32_t id)
{
    if (object != nullptr)
        saved_[object] = id;
}

std::uint32_t ReferenceMap::lookup(const PersistentObject* object) const
{
    // Null is saved as 0, which is why the writer numbers its records from 1. An object that was
    // never assigned an id throws, so whatever a saved object looks up must be in the saved list
    // too.
    if (object == nullptr)
        return 0;
    auto found = saved_.find(object);
    if (found == saved_.end())
        throw UnkownReferenceError("Unkown reference target!");
    return found->second;
}

// ObjectFactoryRegistry

ObjectFactoryRegistry::ObjectFactoryRegistry()
{
    // A constructor that throws here leaves the first registry in place, as the destructor does
    // not run for the failed one.
    if (g_registry != nullptr)
        throw ErrorWithCStack("ObjectFactoryRegistry: a second registry was made while one exists");
    g_registry = this;
}

ObjectFactoryRegistry::~ObjectFactoryRegistry()
{
    factories_.clear();
    if (g_registry == this)
        g_registry = nullptr;
}

ObjectFactoryRegistry* ObjectFactoryRegistry::instance()
{
    return g_registry;
}

void ObjectFactoryRegistry::register_type(std::uint32_t type_id, Factory factory)
{
    // emplace keeps an existing entry, so the first factory for a type id wins until it is
    // unregistered. Null is never stored.
    if (factory != nullptr)
        factories_.emplace(type_id, factory);
}

void ObjectFactoryRegistry::unregister_type(std::uint32_t type_id)
{
    factories_.erase(type_id);
}

ObjectFactoryRegistry::Factory ObjectFactoryRegistry::factory(std::uint32_t type_id) const
{
    auto found = factories_.find(type_id);
    return found == factories_.end() ? nullptr : found->second;
}

PersistentObject* ObjectFactoryRegistry::create(std::uint32_t type_id) const
{
    // Answers null for an unregistered type id; load_content turns that into an error.
    Factory make = factory(type_id);
    return make ? make() : nullptr;
}

ScopedFactoryOverride::ScopedFactoryOverride(ObjectFactoryRegistry& registry, std::uint32_t type_id,
                                             ObjectFactoryRegistry::Factory factory)
    : registry_(registry), type_id_(type_id), earlier_(registry.factory(type_id))
{
    // The old entry has to go first, because register_type would not replace it.
    registry_.unregister_type(type_id_);
    registry_.register_type(type_id_, factory);
}

ScopedFactoryOverride::~ScopedFactoryOverride()
{
    // If the type had no factory before, earlier_ is null and the type ends up unregistered again.
    // Overlapping overrides of one type must end in reverse order to restore the right factory.
    registry_.unregister_type(type_id_);
    registry_.register_type(type_id_, earlier_);
}

// ObjectDatabase

ObjectDatabase::~ObjectDatabase()
{
    delete_objects();
}

void ObjectDatabase::delete_objects()
{
    // The list is emptied before the first delete, so code run by the destructors does not find
    // objects in it that are already gone.
    std::vector<PersistentObject*> listed;
    listed.swap(objects);
    for (PersistentObject* object : listed)
        delete object;
}

void ObjectDatabase::load_content(Archive& stream)
{
    const ObjectFactoryRegistry* registry = ObjectFactoryRegistry::instance();
    if (registry == nullptr)
        throw ErrorWithCStack("ObjectDatabase::load_content() no object factory registry exists" +
                              in_stream(stream.name()));

    ReferenceMap references(stream.name());
    require_bytes(stream, 4);
    const std::uint32_t count = stream.read_u32();
    // A count the list cannot hold keeps its standard error, but says which
    // count of which stream it was.
    if (count > max_object_count)
        throw std::length_error("vector<T> too long: object count " + std::to_string(count) +
                                " needs more than the " + std::to_string(bytes_left(stream)) +
                                " bytes left" + in_stream(stream.name()));
    // Every record needs at least its header, so room is made only for the
    // records the bytes left can hold: a large count in a short stream does
    // not allocate for it. Records past the end fail as they are read, and
    // the complete ones before them stay.
    const std::uint64_t records_that_fit = std::uint64_t(bytes_left(stream)) / record_header_size;
    objects.reserve(objects.size() + std::size_t(std::min<std::uint64_t>(count, records_that_fit)));

    for (std::uint32_t i = 0; i < count; ++i) {
        require_bytes(stream, record_header_size);
        const std::uint32_t type_id = stream.read_u32();
        const std::uint32_t reference_id = stream.read_u32();
        // The object belongs to this pointer until it is appended below, so an error in between
        // deletes it.
        std::unique_ptr<PersistentObject> object(registry->create(type_id));
        const std::uint32_t payload_size = stream.read_u32();
        if (!object)
            throw ErrorWithCStack("ObjectDatabase::load_content() unknown object type (type id " +
                                  hex(type_id) + ", record " + std::to_string(i) + in_stream(stream.name()) +
                                  ")");
        const std::int64_t payload_start = stream.position();
        if (std::int64_t(payload_size) > bytes_left(stream))
            throw std::range_error("Attempt to grow archive " + stream.name() + " beyond limits");
        {
            // The object reads through an archive made for its own payload, not through the whole
            // stream.
            Archive window(stream, payload_start, payload_size, false);
            object->load(window, references);
        }
        // Registering comes after load, so an object that refers to its own id is patched here.
        references.register_ref(reference_id, object.get());
        // Room was reserved above for every record whose header fits, so
        // appending cannot fail.
        objects.push_back(object.release());
        // The next record is found from the stored size, not from how far load read. A payload of
        // 20 bytes at 40 puts it at 60, even if load used only 12.
        stream.set_position(payload_start + payload_size, 0);
    }

    references.check_unresolved();
    // The name is copied to a local that is declared before the guard and so outlives it.
    const std::string stream_name = stream.name();
    const AfterLoadStream naming(stream_name);
    try {
        // The index is checked against the current size each time, so the loop stays valid if an
        // after_load appends to the list.
        for (std::size_t i = 0; i < objects.size(); ++i)
            objects[i]->after_load();
    } catch (const InvalidContentError& e) {
        // Content checks that need the whole stream run in after_load, which
        // does not know the stream: its name is added here.
        throw InvalidContentError(std::string(e.what()) + in_stream(stream.name()));
    }
}

const std::string& ObjectDatabase::stream_in_after_load()
{
    // Outside a pass the answer is an empty static string. Inside one it refers to a local of
    // load_content, so a caller that needs the name later must copy it.
    static const std::string none;
    return after_load_stream != nullptr ? *after_load_stream : none;
}

void check_payload_count(const Archive& payload, std::uint64_t count, std::uint64_t element_size,
                         const char* what)
{
    // Meant to run before room is made for count elements. With 10 bytes left and elements of 4, a
    // count of 2 passes and 3 throws. An element size of 0 lets any count through.
    const std::uint64_t left = std::uint64_t(bytes_left(payload));
    // count * element_size > left, without overflow.
    if (element_size != 0 && count > left / element_size)
        throw ErrorWithCStack(std::string(what) + ": a count of " + std::to_string(count) +
                              " needs more than the " + std::to_string(left) + " bytes left" +
                              in_stream(payload.name()));
}

// ObjectDatabaseWriter

void ObjectDatabaseWriter::save_content(Archive& stream, const std::vector<PersistentObject*>& objects)
{
    // A vector of plain pointers does not convert to one of const pointers, so the pointers are
    // copied.
    save_content(stream, std::vector<const PersistentObject*>(objects.begin(), objects.end()));
}

void ObjectDatabaseWriter::save_content(Archive& stream, const std::vector<const PersistentObject*>& objects)
{
    // Nulls and repeats are dropped and the first occurrence keeps its place: A, null, B, A is
    // saved as A with id 1 and B with id 2.
    std::vector<const PersistentObject*> records;
    std::unordered_set<const PersistentObject*> seen;
    records.reserve(objects.size());
    for (const PersistentObject* object : objects)
        if (object != nullptr && seen.insert(object).second)
            records.push_back(object);
    if (records.size() > ObjectDatabase::max_object_count)
        throw std::length_error("vector<T> too long");

    // All ids are assigned before the first save, so an object can refer to one written after it.
    ReferenceMap references(stream.name());
    for (std::size_t i = 0; i < records.size(); ++i)
        references.assign(records[i], static_cast<std::uint32_t>(i + 1));

    stream.write_u32(static_cast<std::uint32_t>(records.size()));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const PersistentObject* object = records[i];
        stream.write_u32(object->type_id());
        stream.write_u32(static_cast<std::uint32_t>(i + 1));
        // The payload size is known only after save, so a zero holds its place and is overwritten
        // later. With the field at 20 and the payload from 24 to 64, the code returns to 20,
        // writes 40 and moves on to 64.
        const std::int64_t size_at = stream.position();
        stream.write_u32(0);
        const std::int64_t payload_start = stream.position();
        object->save(stream, references);
        const std::int64_t payload_end = stream.position();
        const std::int64_t payload_size = payload_end - payload_start;
        if (payload_size < 0 || payload_size > std::int64_t(UINT32_MAX))
            throw ErrorWithCStack("ObjectDatabaseWriter::save_content() a payload does not fit a record" +
                                  in_stream(stream.name()));
        stream.set_position(size_at, 0);
        stream.write_u32(static_cast<std::uint32_t>(payload_size));
        stream.set_position(payload_end, 0);
    }
}

} // namespace tvx
