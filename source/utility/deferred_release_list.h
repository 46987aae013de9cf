// The process-wide deferred-release list.
//
// Every new tvx::ReferenceCounted object is added here with its first
// reference. At the end of every frame step the application calls
// release_all(), which takes the list's contents, leaves the list empty and
// drops one reference of each object (deleting those whose count falls below
// 1). Objects that those deletions create stay on the list for the next call.
// An object may be listed more than once; once an entry has deleted it, its
// later entries of the same call are skipped. Main thread only.
#pragma once

#include <cstddef>
#include <vector>

namespace tvx {

class ReferenceCounted;

class DeferredReleaseList
{
  public:
    // The list, created empty on first use; never destroyed.
    static DeferredReleaseList& instance();

    // Appends a newly made object (count 1).
    static void add(tvx::ReferenceCounted* object);

    // Drops one reference of every listed object and empties the list.
    static void release_all();

    // The same as release_all(), under the name the frame step uses.
    void release_script_value_list() { release_all(); }

    // Number of listed entries.
    static std::size_t size();

  private:
    DeferredReleaseList() = default;

    std::vector<tvx::ReferenceCounted*> objects_;
};

} // namespace tvx
