/*
 * Stores, reloads and clones the test objects and leaves counters and a log that tests compare.
 * Each load and save handles the base payload first and then the same words in the same order, so
 * the two must change together. When cloning, children are offered as dependents, pointers are
 * then exchanged through the mapping, and the finish hook notes how far patching had got.
 */
#include "scene/support/test_objects.h"

namespace scene_test {

void TestNode::load(tvx::Archive& archive, tvx::ReferenceMap& references)
{
    PersistentObject::load(archive, references);
    references.request(archive.read_u32(), other);
    value = archive.read_u32();
}

void TestNode::save(tvx::Archive& archive, tvx::ReferenceMap& references) const
{
    PersistentObject::save(archive, references);
    archive.write_u32(references.lookup(other));
    archive.write_u32(value);
}

void TestNode::after_load()
{
    other_seen_in_after_load = other != nullptr;
    log.push_back(name.str());
}

void TestNode::collect_clone_dependencies(tvx::DependentSet& set)
{
    for (tvx::Clonable* child : children)
        set.add(child);
}

void TestNode::patch_clone_references(const tvx::CloneMapping& mapping)
{
    mapping.patch(other);
    // Taken by reference so that the looked-up pointer replaces the entry copied from the source
    // node.
    for (tvx::Clonable*& child : children)
        child = mapping.lookup(child);
    ++patched;
    ++patched_total;
}

void TestNode::finish_clone()
{
    ++finished;
    patched_at_finish = patched_total;
}

void TestLeaf::load(tvx::Archive& archive, tvx::ReferenceMap& references)
{
    PersistentObject::load(archive, references);
    value = archive.read_u32();
}

void TestLeaf::save(tvx::Archive& archive, tvx::ReferenceMap& references) const
{
    PersistentObject::save(archive, references);
    archive.write_u32(value);
}

TestRegistry::TestRegistry()
{
    registry.register_type(node_type, &tvx::persistent_factory<TestNode>);
    registry.register_type(leaf_type, &tvx::persistent_factory<TestLeaf>);
    // The log is static and would otherwise carry names over from an earlier test.
    TestNode::log.clear();
}

} // namespace scene_test
