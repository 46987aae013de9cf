#pragma once
// The per-object lighting record that the culling manager attaches to a
// renderable object (through its `render_word`): up to three ambient-cube
// lights, two short light lists, and the ambient cube blended from the
// ambient-cube lights for the object's position.

#include <cstdint>

namespace tvx {

class Light;
class Object3D;
class RenderableObject3D;

struct LightSelection
{
    struct AmbientSource
    {
        Light* light = nullptr;
        float value = -3.4028235e38f;
    };

    AmbientSource ambient_sources[3];
    Light* lights[8] = {};
    Light* second_lights[2] = {};
    std::uint32_t light_count = 0;
    std::uint32_t second_light_count = 0;
    float squared_radius = 0.0f;
    RenderableObject3D* owner = nullptr;
    // Six faces of red, green, blue and alpha.
    float cube[6][4] = {};
    std::uint32_t stamp = 0;

    // Blends the cube from the ambient-cube sources by inverse squared
    // distance to `object`, when the object moved since the last blend
    // (its world version differs from the stamp) and there is a source.
    // A source at the object's very position takes the whole weight.
    // Answers the cube.
    const float (&blend_ambient_cube(const Object3D& object))[6][4];
    // Entry `index` of the first (or second) light list; null past the list.
    Light* selected_light(std::uint32_t index, bool second) const
    {
        if (second)
            return index < second_light_count && index < 2 ? second_lights[index] : nullptr;
        return index < light_count && index < 8 ? lights[index] : nullptr;
    }
};

} // namespace tvx
