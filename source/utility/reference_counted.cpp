#include "utility/reference_counted.h"

#include "application/deferred_release_list.h"

namespace tvx {

ReferenceCounted::ReferenceCounted()
{
    DeferredReleaseList::add(this);
}

ReferenceCounted::~ReferenceCounted() = default;

} // namespace tvx
