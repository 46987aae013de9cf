#pragma once
// Cloning of loaded object sets: a model file is read once and instantiated
// for every unit that uses it.
//
// CloneManager::clone collects the closure of its roots (DependentSet), asks
// each object for a copy, rewires the copies' references to each other
// (CloneMapping) and keeps the result as a numbered batch: the roots' clones
// first, in root order, then the other objects of the closure. Objects that
// answer no copy are shared and listed as not owned. Objects are visited in
// the order of their creation serials, so a batch's order never depends on
// heap addresses. A failing clone call leaves nothing behind: its copies are
// deleted and no batch is kept.

#include "scene/persistent_object.h"
#include "utility/error_with_c_stack.h"

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace tvx {

// Orders objects by creation serial.
struct CreationOrder
{
    bool operator()(const Clonable* a, const Clonable* b) const
    {
        return a->creation_serial() < b->creation_serial();
    }
};

// The objects of one clone call.
class DependentSet
{
  public:
    // Inserts the object and then, depth first, what its
    // collect_clone_dependencies adds; null and objects already in the set
    // are ignored.
    void add(Clonable* object);
    bool contains(const Clonable* object) const;
    const std::set<Clonable*, CreationOrder>& objects() const { return objects_; }
    std::size_t size() const { return objects_.size(); }

  private:
    std::set<Clonable*, CreationOrder> objects_;
};

class CloneMapping
{
  public:
    struct Entry
    {
        Clonable* clone = nullptr;
        bool done = false;
    };

    // The clone of a source object (itself when shared); null for null. An
    // object outside the mapping throws ErrorWithCStack
    // "[Tarvex:CloneMapping] Reference patching failed.".
    Clonable* lookup(const Clonable* source) const;
    // The lookup converted to the slot's class: the clone of an object of
    // class T is of class T.
    template <class T> T* clone_of(T* source) const
    {
        return source ? dynamic_cast<T*>(lookup(source)) : nullptr;
    }
    // Replaces a reference slot by the clone of its target.
    template <class T> void patch(T*& slot) const { slot = clone_of(slot); }

    std::map<const Clonable*, Entry, CreationOrder>& entries() { return entries_; }
    const std::map<const Clonable*, Entry, CreationOrder>& entries() const { return entries_; }

  private:
    std::map<const Clonable*, Entry, CreationOrder> entries_;
};

class CloneManager
{
  public:
    struct BatchEntry
    {
        Clonable* object = nullptr;
        // True when the object is a copy made (and owned) by this manager.
        bool owned = false;
    };

    CloneManager() = default;
    // Deletes every owned object.
    ~CloneManager();
    CloneManager(const CloneManager&) = delete;
    CloneManager& operator=(const CloneManager&) = delete;

    // Clones the roots and their closure; answers the new batch id (0, 1,
    // ... never reused). A copy of the wrong class throws ErrorWithCStack
    // "[Tarvex:CloneManager]Trying to clone a object which does not have
    // cloning mechanism implemented"; a reference outside the closure throws
    // the CloneMapping error. On any failure every copy of the call is
    // deleted and no batch is kept.
    std::uint32_t clone(const std::vector<Clonable*>& roots);

    // Deletes the owned objects of the batch and forgets it; an unknown id
    // does nothing.
    void release(std::uint32_t batch_id);
    // Releases every batch.
    void clear();

    // Appends the objects of the batch whose is_a holds for the type id, in
    // batch order; an unknown batch appends nothing.
    void batch_objects_of_type(std::vector<Clonable*>& out, std::uint32_t batch_id,
                               std::uint32_t type_id) const;
    // The batch's entries, or null for an unknown id.
    const std::vector<BatchEntry>* batch(std::uint32_t batch_id) const;
    std::size_t batch_count() const { return batches_.size(); }
    std::uint32_t next_id() const { return next_id_; }

  private:
    std::map<std::uint32_t, std::vector<BatchEntry>> batches_;
    std::uint32_t next_id_ = 0;
};

} // namespace tvx
