// Object-database streams: any byte string is read through the object
// database with node classes that hold references, counted reference lists
// and names. A stream that loads must write back and load again to the same
// shape; everything else must fail with an exception, never crash or take
// memory the stream does not pay for.
#include "fuzz/support/database_input.h"
#include "fuzz/support/input_archive.h"
#include "scene/object_database.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

namespace {

constexpr std::uint32_t node_type = 0x0ffcd100;
constexpr std::uint32_t list_type = 0x33552583;

class Node : public tvx::PersistentObject
{
  public:
    bool is_a(std::uint32_t id) const override { return id == node_type || PersistentObject::is_a(id); }
    std::uint32_t type_id() const override { return node_type; }
    void load(tvx::Archive& archive, tvx::ReferenceMap& references) override
    {
        PersistentObject::load(archive, references);
        references.request(archive.read_u32(), parent);
        value = archive.read_f32();
    }
    void save(tvx::Archive& archive, tvx::ReferenceMap& references) const override
    {
        PersistentObject::save(archive, references);
        archive.write_u32(references.lookup(parent));
        archive.write_f32(value);
    }
    void after_load() override
    {
        // Walk up a bounded number of steps: parents may form cycles.
        const Node* at = parent;
        for (int i = 0; at != nullptr && i < 64; ++i)
            at = at->parent;
    }

    Node* parent = nullptr;
    float value = 0.0f;
};

// A list of references to nodes (a light set's shape).
class List : public tvx::PersistentObject
{
  public:
    bool is_a(std::uint32_t id) const override { return id == list_type || PersistentObject::is_a(id); }
    std::uint32_t type_id() const override { return list_type; }
    void load(tvx::Archive& archive, tvx::ReferenceMap& references) override
    {
        PersistentObject::load(archive, references);
        const std::uint32_t count = archive.read_u32();
        tvx::check_payload_count(archive, count, 4, "List");
        members.assign(count, nullptr);
        for (Node*& member : members)
            references.request(archive.read_u32(), member);
    }
    void save(tvx::Archive& archive, tvx::ReferenceMap& references) const override
    {
        PersistentObject::save(archive, references);
        archive.write_u32(static_cast<std::uint32_t>(members.size()));
        for (const Node* member : members)
            archive.write_u32(references.lookup(member));
    }

    std::vector<Node*> members;
};

tvx::ObjectFactoryRegistry& node_registry()
{
    static tvx::ObjectFactoryRegistry* made = [] {
        auto* r = new tvx::ObjectFactoryRegistry();
        r->register_type(node_type, [] { return static_cast<tvx::PersistentObject*>(new Node()); });
        r->register_type(list_type, [] { return static_cast<tvx::PersistentObject*>(new List()); });
        return r;
    }();
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    node_registry();
    tvx::ObjectDatabase db;
    if (!load_fuzz_database(db, data, size))
        return 0;

    // Objects that were references of the wrong class are null, so every
    // object that loaded can be written back.
    tvx::Archive out("rewritten.tarvex", new tvx::MemoryDataStore(), 0, 0, true);
    try {
        tvx::ObjectDatabaseWriter::save_content(out, db.objects);
    } catch (const tvx::UnkownReferenceError&) {
        std::abort(); // every reference of a loaded stream lies inside it
    }
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    std::vector<std::uint8_t> bytes(store->data(), store->data() + out.size());
    tvx::ObjectDatabase again;
    tvx::Archive reread = fuzz_input_archive(bytes.data(), bytes.size(), "fuzz.tarvex");
    again.load_content(reread);
    if (again.objects.size() != db.objects.size())
        std::abort();
    return 0;
}
