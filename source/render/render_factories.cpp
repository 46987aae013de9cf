#include "render/render_system.h"

namespace tvx {

// The factories of the loadable classes the render system registers, in
// the order of the type table; the render device registers its own.
void register_render_factories(ObjectFactoryRegistry& registry)
{
    (void)registry;
}

} // namespace tvx
