/*
 * Construction registers the object with the deferred-release list, which owns the initial
 * reference.
 */
#include "utility/reference_counted.h"

#include "utility/deferred_release_list.h"

namespace tvx {

ReferenceCounted::ReferenceCounted()
{
    DeferredReleaseList::add(this);
}

ReferenceCounted::~ReferenceCounted() = default;

} // namespace tvx
