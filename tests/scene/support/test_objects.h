#pragma once
// Small persistent classes for the object-database and cloning tests, and
// helpers that build byte streams and archives in memory.

#include "render/support/image_files.h"
#include "scene/clone_manager.h"
#include "scene/object_database.h"
#include "scene/texture.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace scene_test {

// A texture with no image of its own that keeps the base payload (its
// name), for tests that only need textures to tell apart.
class PlainTexture : public tvx::Texture
{
  public:
    const tvx::ImageInfo* image_info() override { return &info; }
    tvx::ImageInfo info;
};

inline constexpr std::uint32_t node_type = 0x5e5e0001;
inline constexpr std::uint32_t leaf_type = 0x5e5e0002;
inline constexpr std::uint32_t uncopyable_type = 0x5e5e0003;

// A node: name, one reference to another node, a value, and children (for
// cloning; not stored).
class TestNode : public tvx::PersistentObject
{
  public:
    TestNode() { ++alive; }
    TestNode(const TestNode& other)
        : tvx::PersistentObject(other), other(other.other), value(other.value), children(other.children)
    {
        ++alive;
    }
    ~TestNode() override { --alive; }

    bool is_a(std::uint32_t id) const override { return id == node_type || PersistentObject::is_a(id); }
    std::uint32_t type_id() const override { return node_type; }

    void load(tvx::Archive& archive, tvx::ReferenceMap& references) override;
    void save(tvx::Archive& archive, tvx::ReferenceMap& references) const override;
    void after_load() override;

    void collect_clone_dependencies(tvx::DependentSet& set) override;
    tvx::Clonable* clone() const override { return new TestNode(*this); }
    void patch_clone_references(const tvx::CloneMapping& mapping) override;
    void finish_clone() override;

    TestNode* other = nullptr;
    std::uint32_t value = 0;
    std::vector<tvx::Clonable*> children;
    // Whether `other` was already filled when after_load ran.
    bool other_seen_in_after_load = false;
    int patched = 0;
    int finished = 0;
    // Patched copies of the call when finish_clone ran.
    int patched_at_finish = 0;

    static inline int alive = 0;
    static inline std::vector<std::string> log;
    static inline int patched_total = 0;
};

// Shared by clones (the default clone hooks); payload: name and a value.
class TestLeaf : public tvx::PersistentObject
{
  public:
    bool is_a(std::uint32_t id) const override { return id == leaf_type || PersistentObject::is_a(id); }
    std::uint32_t type_id() const override { return leaf_type; }
    void load(tvx::Archive& archive, tvx::ReferenceMap& references) override;
    void save(tvx::Archive& archive, tvx::ReferenceMap& references) const override;

    std::uint32_t value = 0;
};

// A node class that does not override clone: its copy is a plain TestNode.
class UncopyableNode : public TestNode
{
  public:
    bool is_a(std::uint32_t id) const override { return id == uncopyable_type || TestNode::is_a(id); }
    std::uint32_t type_id() const override { return uncopyable_type; }
};

// Registers the test classes for the length of a test.
struct TestRegistry
{
    TestRegistry();
    tvx::ObjectFactoryRegistry registry;
};

// Little-endian byte stream builder.
using image_test::Bytes;

// A node payload: name, reference id, value.
inline Bytes node_payload(const std::string& name, std::uint32_t ref, std::uint32_t value)
{
    Bytes b;
    b.text(name).u32(ref).u32(value);
    return b;
}

// A fixed-size archive over a copy of the bytes.
inline tvx::Archive read_archive(const std::vector<std::uint8_t>& bytes, const std::string& name = "stream")
{
    auto* store = new tvx::MemoryDataStore();
    if (!bytes.empty())
        store->write(0, bytes.data(), std::uint32_t(bytes.size()));
    return tvx::Archive(name, store, 0, std::int64_t(bytes.size()), false);
}

// A growable archive to write into, and its bytes.
inline tvx::Archive write_archive(const std::string& name = "written")
{
    return tvx::Archive(name, new tvx::MemoryDataStore(), 0, 0, true);
}
inline std::vector<std::uint8_t> bytes_of(const tvx::Archive& archive)
{
    auto* store = static_cast<tvx::MemoryDataStore*>(archive.store());
    return std::vector<std::uint8_t>(store->data(), store->data() + archive.size());
}

} // namespace scene_test
