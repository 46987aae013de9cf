#pragma once
// Object-database streams (".tarvex" models, animations, light sets, shader
// libraries): a little-endian u32 object count N, then N records
// {u32 type id, u32 reference id, u32 payload size P, P payload bytes}.
//
// ObjectDatabase::load_content makes each record's object through the
// process-wide ObjectFactoryRegistry, lets it read its payload from a window
// of exactly P bytes (so an object never reads its neighbour's bytes),
// registers it under its reference id in a ReferenceMap (which patches the
// references that earlier records asked for), checks that no reference is
// left unresolved and then calls after_load on every object in stream order.
// References to later records and to the record itself are therefore filled
// before any after_load runs.
//
// Counts and sizes read from a stream are checked against the bytes that are
// left before anything is allocated for them; every failure is an exception
// whose message starts with the engine's fixed text and names the stream.
//
// ObjectDatabaseWriter writes the same container: it gives every object a
// unique non-zero reference id, then writes the count and each record's
// header around the object's own save.

#include "scene/persistent_object.h"
#include "utility/error_with_c_stack.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tvx {

class Archive;

// Thrown by the save-side lookup of an object that has no reference id.
class UnkownReferenceError : public ErrorWithCStack
{
  public:
    using ErrorWithCStack::ErrorWithCStack;
};

// Thrown by the checks a class runs on what it read (indices past the
// vertices they index, vertices without channels). A check run from
// after_load names the object; load_content adds the stream's name.
class InvalidContentError : public ErrorWithCStack
{
  public:
    using ErrorWithCStack::ErrorWithCStack;
};

// One pending assignment of a loaded object to a reference slot.
class ReferencePatcher
{
  public:
    virtual ~ReferencePatcher() = default;
    // Stores the object (or null when it is not of the slot's class) in the
    // slot; answers whether the slot is now non-null.
    virtual bool patch(PersistentObject* object) = 0;
};

// A patcher for a slot of type T* (T may be const). An object of another
// class leaves the slot null, so users treat a null slot as "absent".
template <class T> class reference_patcher : public ReferencePatcher
{
  public:
    explicit reference_patcher(T** slot) : slot_(slot) {}
    bool patch(PersistentObject* object) override
    {
        *slot_ = dynamic_cast<T*>(object);
        return *slot_ != nullptr;
    }

  private:
    T** slot_;
};

class ReferenceMap
{
  public:
    // The stream name is used in error messages only.
    explicit ReferenceMap(std::string stream_name = std::string());
    ~ReferenceMap();
    ReferenceMap(const ReferenceMap&) = delete;
    ReferenceMap& operator=(const ReferenceMap&) = delete;

    const std::string& stream_name() const { return stream_name_; }

    // Load side.

    // Gives the id its object and runs (then frees) the patchers waiting for
    // it, in the order queued. Registering the same object again does
    // nothing; another object under a known id throws ErrorWithCStack
    // "ReferenceMap::register_ref() a reference is already registered with a
    // different object".
    void register_ref(std::uint32_t id, PersistentObject* object);
    // Takes the patcher; runs it at once when the id has its object, else
    // queues it until register_ref.
    void request_ref(std::uint32_t id, std::unique_ptr<ReferencePatcher> patcher);
    // The request every load uses for one reference slot: id 0 sets the slot
    // to null and asks nothing; otherwise the slot is filled now or when the
    // id is registered.
    template <class T> void request(std::uint32_t id, T*& slot)
    {
        if (id == 0) {
            slot = nullptr;
            return;
        }
        request_ref(id, std::make_unique<reference_patcher<T>>(&slot));
    }
    // The number of patchers still waiting; discards them all.
    std::uint32_t unresolved_count();
    // Throws ErrorWithCStack "ReferenceMap::check_unresolved() The reference
    // map contains unresolved references" when a patcher is still waiting
    // (the message goes on with the ids and the stream).
    void check_unresolved();

    // Save side.

    // Gives the object the id for this save.
    void assign(const PersistentObject* object, std::uint32_t id);
    // 0 for null; the id assigned to the object; an object without one
    // throws UnkownReferenceError "Unkown reference target!".
    std::uint32_t lookup(const PersistentObject* object) const;

  private:
    struct Entry
    {
        PersistentObject* object = nullptr;
        std::vector<std::unique_ptr<ReferencePatcher>> waiting;
    };

    std::string stream_name_;
    std::map<std::uint32_t, Entry> loaded_;
    std::unordered_map<const PersistentObject*, std::uint32_t> saved_;
};

// The process-wide registry of factories by type id. It is made by the
// render system (tests make their own) and must exist while streams are read.
class ObjectFactoryRegistry
{
  public:
    // A new default object of one class (empty name, empty state) seen as
    // its persistent part, or null.
    using Factory = PersistentObject* (*)();

    // Becomes the process-wide registry; a second registry while one exists
    // throws ErrorWithCStack.
    ObjectFactoryRegistry();
    ~ObjectFactoryRegistry();
    ObjectFactoryRegistry(const ObjectFactoryRegistry&) = delete;
    ObjectFactoryRegistry& operator=(const ObjectFactoryRegistry&) = delete;

    // The process-wide registry, or null while there is none.
    static ObjectFactoryRegistry* instance();

    // Adds the factory when the id has none; an existing factory is kept.
    void register_type(std::uint32_t type_id, Factory factory);
    // Removes the id's factory, if any.
    void unregister_type(std::uint32_t type_id);
    // The id's factory, or null.
    Factory factory(std::uint32_t type_id) const;
    // A new object of the id's class; null for an unknown id or when the
    // factory gives null.
    PersistentObject* create(std::uint32_t type_id) const;
    // The number of ids that have a factory.
    std::size_t size() const { return factories_.size(); }

  private:
    std::map<std::uint32_t, Factory> factories_;
};

// The factory of a class: a new default object, seen as its persistent part
// (which need not be the object's first base).
template <class T> PersistentObject* persistent_factory()
{
    return static_cast<PersistentObject*>(new T());
}

// Registers a factory for the length of one scope, putting back the id's
// earlier factory (or none) at its end: the animation loader builds packed
// rotation controllers this way.
class ScopedFactoryOverride
{
  public:
    ScopedFactoryOverride(ObjectFactoryRegistry& registry, std::uint32_t type_id,
                          ObjectFactoryRegistry::Factory factory);
    ~ScopedFactoryOverride();
    ScopedFactoryOverride(const ScopedFactoryOverride&) = delete;
    ScopedFactoryOverride& operator=(const ScopedFactoryOverride&) = delete;

  private:
    ObjectFactoryRegistry& registry_;
    std::uint32_t type_id_;
    ObjectFactoryRegistry::Factory earlier_;
};

class ObjectDatabase
{
  public:
    // Largest object count a stream may state, whatever its size.
    static constexpr std::uint32_t max_object_count = 0x3fffffff;
    // Bytes of one record header.
    static constexpr std::uint32_t record_header_size = 12;

    ObjectDatabase() = default;
    // Deletes the objects still listed.
    ~ObjectDatabase();
    ObjectDatabase(const ObjectDatabase&) = delete;
    ObjectDatabase& operator=(const ObjectDatabase&) = delete;

    // Reads one stream from the archive's position and appends its objects.
    // On failure the objects of complete records stay listed (they get no
    // after_load); the object of the failing record is deleted. Errors:
    // - ErrorWithCStack "ObjectDatabase::load_content() unknown object type"
    //   for a type id without factory;
    // - std::length_error "vector<T> too long: object count N ..." (naming
    //   the stream) for a count of 0x40000000 or more; a smaller count that
    //   states more records than the stream holds reads the records that are
    //   there and fails with the read-past-end error below;
    // - std::range_error "Attempt to grow archive <name> beyond limits" for a
    //   payload that runs past the end of the stream, and the archive's
    //   read-past-end error for a header cut short or an object that reads
    //   past its payload;
    // - the ReferenceMap errors for a duplicate or unresolved reference id;
    // - InvalidContentError from a class's content checks, naming the object
    //   and the stream.
    void load_content(Archive& stream);

    // The name of the stream whose objects' after_load runs on this thread,
    // or an empty text outside that pass: a check that leaves out part of
    // what it read names the stream in the problem it reports.
    static const std::string& stream_in_after_load();

    // Deletes every listed object and empties the list.
    void delete_objects();

    // In the order read; owned (take an object out of the list to keep it).
    std::vector<PersistentObject*> objects;
};

// For class loads: checks, in 64 bits, that count elements of element_size
// bytes fit in what is left of the payload window, before anything is
// allocated for them; else throws ErrorWithCStack naming `what`, the count
// and the stream.
void check_payload_count(const Archive& payload, std::uint64_t count, std::uint64_t element_size,
                         const char* what);

class ObjectDatabaseWriter
{
  public:
    // Writes the objects as one stream at the archive's position: reference
    // ids 1, 2, ... in list order (an object listed twice is written once),
    // every record's payload size the bytes its save wrote. A reference to
    // an object that is not in the list throws UnkownReferenceError. Null
    // entries are skipped.
    static void save_content(Archive& stream, const std::vector<const PersistentObject*>& objects);
    static void save_content(Archive& stream, const std::vector<PersistentObject*>& objects);
};

} // namespace tvx
