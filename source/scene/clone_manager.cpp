/*
 * Copies a connected set of objects so that the copies refer to each other instead of to their
 * sources. A clone call gathers the closure, makes all copies, patches their references through
 * the mapping, files them as a batch and finally lets each copy finish itself. Temporary owners
 * hold the copies until the batch takes over, and release later deletes what the batch owns.
 */
#include "scene/clone_manager.h"

#include <memory>

namespace tvx {

void DependentSet::add(Clonable* object)
{
    // The object is inserted before its dependencies are asked for, so objects that refer to each
    // other in a cycle end the recursion here.
    if (object == nullptr || !objects_.insert(object).second)
        return;
    object->collect_clone_dependencies(*this);
}

bool DependentSet::contains(const Clonable* object) const
{
    return object != nullptr && objects_.count(const_cast<Clonable*>(object)) != 0;
}

Clonable* CloneMapping::lookup(const Clonable* source) const
{
    if (source == nullptr)
        return nullptr;
    auto found = entries_.find(source);
    // The serial order alone could match another object of equal serial;
    // serials are unique, but the address check keeps the lookup exact.
    if (found == entries_.end() || found->first != source)
        throw ErrorWithCStack("[Tarvex:CloneMapping] Reference patching failed.");
    return found->second.clone;
}

CloneManager::~CloneManager()
{
    clear();
}

std::uint32_t CloneManager::clone(const std::vector<Clonable*>& roots)
{
    DependentSet set;
    for (Clonable* root : roots)
        set.add(root);

    // Every copy of this call is owned here until the batch is complete.
    std::vector<std::unique_ptr<Clonable>> copies;
    // The capacity covers a copy for each source, so the push_back below never reallocates.
    copies.reserve(set.size());
    CloneMapping mapping;
    for (Clonable* source : set.objects()) {
        std::unique_ptr<Clonable> copy(source->clone());
        if (copy) {
            // A class that inherits clone from its base would yield a copy of the base class,
            // which fails this test.
            if (!copy->is_a(source->type_id()))
                throw ErrorWithCStack("[Tarvex:CloneManager]Trying to clone a object which does not have "
                                      "cloning mechanism implemented");
            // The pointer is recorded before the move below empties copy.
            mapping.entries()[source] = {copy.get(), false};
            copies.push_back(std::move(copy));
        } else {
            mapping.entries()[source] = {source, false};
        }
    }

    // The id is taken before patching, so a failed call uses up its id.
    const std::uint32_t id = next_id_++;
    std::vector<BatchEntry> batch;
    batch.reserve(mapping.entries().size());
    auto append = [&](const Clonable* source, CloneMapping::Entry& entry) {
        // Skips an object already listed, such as a root given twice or a root met again in the
        // second pass.
        if (entry.done)
            return;
        if (entry.clone == source) {
            batch.push_back({entry.clone, false});
        } else {
            entry.clone->patch_clone_references(mapping);
            batch.push_back({entry.clone, true});
        }
        entry.done = true;
    };
    // Patching starts only after all copies exist, so references may point forwards, backwards or
    // in cycles. Roots go first to lead the batch.
    for (Clonable* root : roots) {
        if (root == nullptr)
            continue;
        auto found = mapping.entries().find(root);
        if (found != mapping.entries().end())
            append(found->first, found->second);
    }
    for (auto& [source, entry] : mapping.entries())
        append(source, entry);

    // From here on the batch owns the copies.
    for (std::unique_ptr<Clonable>& copy : copies)
        copy.release();
    std::vector<BatchEntry>& kept = batches_[id];
    kept.swap(batch);

    // A separate pass, so each copy sees its neighbours already patched when it finishes.
    for (auto& [source, entry] : mapping.entries())
        if (entry.clone != source)
            entry.clone->finish_clone();
    return id;
}

void CloneManager::release(std::uint32_t batch_id)
{
    auto found = batches_.find(batch_id);
    if (found == batches_.end())
        return;
    // The batch is taken out of the map before the deletes, so a destructor that asks for this id
    // finds it already gone.
    std::vector<BatchEntry> entries;
    entries.swap(found->second);
    batches_.erase(found);
    for (const BatchEntry& entry : entries)
        if (entry.owned)
            delete entry.object;
}

void CloneManager::clear()
{
    // Takes the first batch afresh each round, because release erases it and invalidates its
    // iterator.
    while (!batches_.empty())
        release(batches_.begin()->first);
}

void CloneManager::batch_objects_of_type(std::vector<Clonable*>& out, std::uint32_t batch_id,
                                         std::uint32_t type_id) const
{
    const std::vector<BatchEntry>* entries = batch(batch_id);
    if (entries == nullptr)
        return;
    for (const BatchEntry& entry : *entries)
        if (entry.object->is_a(type_id))
            out.push_back(entry.object);
}

const std::vector<CloneManager::BatchEntry>* CloneManager::batch(std::uint32_t batch_id) const
{
    // The pointer stays valid while other batches come and go, since map nodes do not move;
    // releasing this batch ends it.
    auto found = batches_.find(batch_id);
    return found == batches_.end() ? nullptr : &found->second;
}

} // namespace tvx
