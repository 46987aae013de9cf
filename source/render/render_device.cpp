#include "render/device/render_device.h"

namespace tvx {

NamedTextureMap& EmptyRenderDevice::named_textures()
{
    // Made on first use, destroyed at process exit.
    static NamedTextureMap empty;
    return empty;
}

} // namespace tvx
