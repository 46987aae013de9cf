#include "render/render_method.h"

namespace tvx {

const RenderMethodEntry* select_render_method(const RenderTemplate& render_template, std::uint32_t technique,
                                              float distance)
{
    if (technique >= render_template.techniques.size())
        return nullptr;
    for (const RenderMethodEntry& entry : render_template.techniques[technique])
        if (!entry.has_lod_distance || entry.lod_to >= distance)
            return &entry;
    return nullptr;
}

} // namespace tvx
