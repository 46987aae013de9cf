#pragma once
// Instance structures: what a batch of batched model instances hands to its
// shader besides the shared geometry. A structure is a named list of typed
// variables, each making every instance of a batch contribute values (its
// world matrix, ambient cube, diffuse colour, bone matrices or a named
// custom variable) to a named array, plus named textures taken from the
// batch's first instance. The structures are read from the
// instance-structure file; every batch holds a copy that it refills before
// each draw and that the render method reads as the custom-variable facet.
//
// A structure without a usable `instances_per_batch` (missing, not a
// number, or below 1) is refused when read. Instances whose parameter
// source lacks a facet a variable reads contribute defaults (zero values,
// identity matrices), so every array keeps one entry per instance.

#include "scene/animation_time.h"
#include "scene/custom_shader_parameter_source.h"

#include <cstdint>
#include <vector>

namespace tvx {

class XMLNode;
struct RenderAtom;

namespace atombatcher {

class InstanceParameters : public CustomSP
{
  public:
    enum Kind : std::int32_t
    {
        world_tm = 0,
        ambient_cube = 1,
        diffuse_color = 2,
        bones = 3,
        scalar = 4,
        vector3 = 5,
        matrix4 = 6,
    };

    struct Variable
    {
        script::idstring name;
        std::int32_t kind = 0;
        std::int32_t value = 0;
    };
    template <class T> struct Array
    {
        script::idstring name;
        std::vector<T> values;
    };
    struct TextureEntry
    {
        script::idstring name;
        Texture* texture = nullptr;
    };

    // Empty lists; the time is a copy of the default record of the "game"
    // timer.
    InstanceParameters();
    InstanceParameters(const InstanceParameters&) = default;
    InstanceParameters& operator=(const InstanceParameters&) = default;

    // Reads one `instance_struct` element; false (the structure is then
    // not to be used) when it has no `instances_per_batch` of at least 1.
    bool read(const XMLNode& element);
    // Refills the arrays and textures from the atoms' parameter sources, in
    // atom order.
    void collect(const std::vector<RenderAtom*>& atoms);

    const std::vector<Vector3>& vector3_array(script::idstring name) const override;
    const std::vector<Matrix4>& matrix4_array(script::idstring name) const override;
    const std::vector<float>& float_array(script::idstring name) const override;
    // "time" answers the time record's time; other names 0.
    float float_value(script::idstring name) const override;
    Texture* texture_value(script::idstring name) const override;
    std::uint32_t variable_kind(script::idstring) const override { return kind_absent; }

    std::vector<Variable> variables;
    std::int32_t instances_per_batch = 0;
    std::vector<Array<Vector3>> vector3_arrays;
    std::vector<Array<Matrix4>> matrix4_arrays;
    std::vector<Array<float>> float_arrays;
    std::vector<TextureEntry> textures;
    AnimationTime time;

  private:
    template <class T> std::vector<T>& array(std::vector<Array<T>>& list, script::idstring name);
};

} // namespace atombatcher
} // namespace tvx
