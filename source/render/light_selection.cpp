/*
 * Blends the ambient cubes of up to three lights into one and caches the result until the object's
 * world version changes. The stamp follows the object alone, so a changed light or slot does not
 * bring about a new blend by itself.
 */
#include "render/light_selection.h"

#include "scene/light.h"

namespace tvx {

const float (&LightSelection::blend_ambient_cube(const Object3D& object))[6][4]
{
    if (stamp == object.world_version)
        return cube;
    const Light* sources[3];
    float weights[3];
    std::uint32_t count = 0;
    float first_distance = 0.0f;
    const Vector3 at = object.world.translation();
    for (const AmbientSource& slot : ambient_sources) {
        if (slot.light == nullptr)
            continue;
        const float d = (slot.light->world.translation() - at).length_squared();
        if (count == 0) {
            first_distance = d;
            weights[count] = 1.0f;
        } else if (first_distance == 0.0f) {
            // The first source sits on the object: it alone counts.
            weights[count] = 0.0f;
        } else if (d == 0.0f) {
            // A further source on the object takes the whole weight.
            for (std::uint32_t i = 0; i < count; ++i)
                weights[i] = 0.0f;
            weights[count] = 1.0f;
            first_distance = 0.0f;
        } else {
            // Weights are relative to the first source, which has 1: squared distances 4 and 16
            // give 1 and 0.25, and after division by the total of 1.25 the shares are 0.8 and 0.2.
            weights[count] = first_distance / d;
        }
        sources[count++] = slot.light;
    }
    // The stamp is left alone here, so the next call looks at the slots again.
    if (count == 0)
        return cube;
    float total = 0.0f;
    for (std::uint32_t i = 0; i < count; ++i)
        total += weights[i];
    for (auto& face : cube)
        for (float& c : face)
            c = 0.0f;
    for (std::uint32_t i = 0; i < count; ++i) {
        const float w = weights[i] / total;
        for (int f = 0; f < 6; ++f) {
            const Color4& side = sources[i]->ambient_cube_colors[f];
            cube[f][0] += w * side.r;
            cube[f][1] += w * side.g;
            cube[f][2] += w * side.b;
            cube[f][3] += w * side.a;
        }
    }
    stamp = object.world_version;
    return cube;
}

} // namespace tvx
