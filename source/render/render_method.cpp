/*
 * Answers two read-only questions about a template record: which entry of a technique draws at a
 * given distance, and whether the technique's first entry is a custom method.
 */
#include "render/render_method.h"
#include "render/render_settings.h"

namespace tvx {

const RenderMethodEntry* select_render_method(const RenderTemplate& render_template, std::uint32_t technique,
                                              float distance)
{
    if (technique >= render_template.techniques.size())
        return nullptr;
    // Stored order decides and lod_from is not consulted: with limits of 10 and 50, a distance of
    // 30 passes over the first entry and takes the second.
    for (const RenderMethodEntry& entry : render_template.techniques[technique])
        if (!entry.has_lod_distance || entry.lod_to >= distance)
            return &entry;
    return nullptr;
}

bool uses_custom_render_method(const RenderTemplate* render_template, const RenderSettings* settings)
{
    if (render_template == nullptr || settings == nullptr || settings->technique < 0)
        return false;
    const auto technique = static_cast<std::size_t>(settings->technique);
    if (technique >= render_template->techniques.size() || render_template->techniques[technique].empty())
        return false;
    const RenderMethod* method = render_template->techniques[technique].front().method;
    return method != nullptr && method->is_a(type_ids::custom_render_method);
}

} // namespace tvx
