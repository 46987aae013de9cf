#include "utility/deferred_release_list.h"

#include "utility/reference_counted.h"

#include <unordered_set>

namespace tvx {

DeferredReleaseList& DeferredReleaseList::instance()
{
    // Never destroyed: objects may still be made and released during exit.
    static DeferredReleaseList* list = new DeferredReleaseList();
    return *list;
}

void DeferredReleaseList::add(tvx::ReferenceCounted* object)
{
    instance().objects_.push_back(object);
}

void DeferredReleaseList::release_all()
{
    DeferredReleaseList& list = instance();
    if (list.objects_.empty())
        return;
    // Take the contents first: destructors may add new objects to the list,
    // and those wait for the next call.
    std::vector<tvx::ReferenceCounted*> batch;
    batch.swap(list.objects_);
    // An object listed more often than it has references is deleted by one of
    // its entries; its later entries must not touch it again.
    std::unordered_set<const tvx::ReferenceCounted*> deleted;
    for (tvx::ReferenceCounted* object : batch) {
        if (!deleted.empty() && deleted.count(object) != 0)
            continue;
        if (object->remove_reference() <= 0)
            deleted.insert(object);
    }
    if (list.objects_.empty()) {
        // Keep the storage for the next frame.
        batch.clear();
        list.objects_.swap(batch);
    }
}

std::size_t DeferredReleaseList::size()
{
    return instance().objects_.size();
}

} // namespace tvx
