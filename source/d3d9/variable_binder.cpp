/*
 * Turns a shader's constant table into a flat list of setter calls, so that the constants' names
 * are matched once rather than at each draw. The constructor walks the table, picks a setter
 * function and its argument for each constant by name, class and type, and keeps them in
 * `bindings_`; `apply` then runs that list. Setters get what they need through the binder: the
 * layer and texture cache from its context, the constant table, and the drawn object's parameter
 * source, which is set only while `apply` runs. Plain constants are written through the table,
 * while textures go to the cache by sampler register.
 */
#include "d3d9/variable_binder.h"

#include "render/render_settings.h"
#include "scene/custom_shader_parameter_source.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"
#include "utility/error_with_c_stack.h"

#include <algorithm>

namespace tvx::wd3d {

const char* const texture_slot_names[14] = {
    "diffuse_texture",     "diffuse_texture_2",   "self_illumination_texture", "opacity_texture",
    "bump_normal_texture", "distorsion_texture",  "reflection_texture",        "ambient_texture",
    "specular_texture",    "glossiness_texture",  "specular_level_texture",    "filter_color_texture",
    "refraction_texture",  "displacement_texture"};

namespace {

namespace d3d = plat::d3d9;
using Binding = VariableBinding;
using Binder = D3DVariableBinder;

// Null without a parameter source and when the source hands back no custom object, so each custom
// setter below has its own fallback.
CustomSP* custom(const Binder& b)
{
    return b.source() ? b.source()->custom() : nullptr;
}
// `argument` holds the index of the idstring made in the constructor; turning it back into the
// name here spares the binding a string of its own.
script::idstring name_of(const Binding& k)
{
    return script::idstring::from_index(k.argument);
}

// Without a custom object the constant is written as 0 rather than skipped, so it does not keep
// the value of the object drawn before. The single vector and matrix setters do likewise, with a
// default vector and the identity matrix.
void custom_float(const Binder& b, const Binding& k)
{
    CustomSP* c = custom(b);
    b.table().set_float(*b.context().layer, k.handle, c ? c->float_value(name_of(k)) : 0.0f);
}
void custom_vector(const Binder& b, const Binding& k)
{
    CustomSP* c = custom(b);
    const Vector3 v = c ? c->vector3_value(name_of(k)) : Vector3{};
    const float f[3] = {v.x, v.y, v.z};
    b.table().set_float_array(*b.context().layer, k.handle, f, 3);
}
void custom_matrix(const Binder& b, const Binding& k)
{
    CustomSP* c = custom(b);
    b.table().set_matrix(*b.context().layer, k.handle,
                         layer_matrix(c ? c->matrix4_value(name_of(k)) : Matrix4::identity()));
}
// Unlike a single value, an array is not written at all without a custom object. The count is the
// smaller of the stored values and the constant's elements: for an 8-element constant, 10 values
// pass a count of 8 and 3 values a count of 3, so neither the vector nor the register range is
// overrun.
void custom_float_array(const Binder& b, const Binding& k)
{
    CustomSP* c = custom(b);
    if (!c)
        return;
    const std::vector<float>& values = c->float_array(name_of(k));
    b.table().set_float_array(*b.context().layer, k.handle, values.data(),
                              std::min<std::uint32_t>(std::uint32_t(values.size()), k.elements));
}
void custom_vector_array(const Binder& b, const Binding& k)
{
    CustomSP* c = custom(b);
    if (!c)
        return;
    const std::vector<Vector3>& values = c->vector3_array(name_of(k));
    const std::uint32_t n = std::min<std::uint32_t>(std::uint32_t(values.size()), k.elements);
    // The table call counts floats, not vectors, so the vectors are flattened to x, y, z in turn:
    // 4 vectors are passed as a count of 12.
    std::vector<float> f;
    f.reserve(std::size_t(n) * 3);
    for (std::uint32_t i = 0; i < n; ++i)
        f.insert(f.end(), {values[i].x, values[i].y, values[i].z});
    b.table().set_float_array(*b.context().layer, k.handle, f.data(), std::uint32_t(f.size()));
}
void custom_matrix_array(const Binder& b, const Binding& k)
{
    CustomSP* c = custom(b);
    if (!c)
        return;
    const std::vector<Matrix4>& values = c->matrix4_array(name_of(k));
    const std::uint32_t n = std::min<std::uint32_t>(std::uint32_t(values.size()), k.elements);
    // Each matrix goes through the same conversion as a single one; here the count passed is in
    // matrices.
    std::vector<d3d::Matrix> m;
    m.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i)
        m.push_back(layer_matrix(values[i]));
    b.table().set_matrix_array(*b.context().layer, k.handle, m.data(), n);
}
// A texture is not written through the constant table: the sampler's register number serves as the
// stage. Null is passed on too, so a missing custom or slot texture replaces whatever the stage
// had.
void bind_stage(const Binder& b, std::uint32_t stage, Texture* texture)
{
    b.context().cache->set_stage_texture(*b.context().layer, stage, texture);
}
void custom_texture(const Binder& b, const Binding& k)
{
    CustomSP* c = custom(b);
    bind_stage(b, k.register_index, c ? c->texture_value(name_of(k)) : nullptr);
}
void slot_texture(const Binder& b, const Binding& k)
{
    bind_stage(b, k.register_index, b.source() ? b.source()->texture(k.argument) : nullptr);
}
void named_texture(const Binder& b, const Binding& k)
{
    bind_stage(b, k.register_index, k.texture);
}

bool is_sampler_type(std::uint32_t type)
{
    return type >= 10 && type <= 14;
}

} // namespace

std::string split_trailing_number(const std::string& name, std::int64_t* number)
{
    std::size_t end = name.size();
    // Only the final run of digits is cut: "a1b23" gives "a1b" and 23, and a name of digits alone
    // gives an empty string.
    while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9')
        --end;
    if (number) {
        *number = -1;
        if (end < name.size()) {
            std::int64_t value = 0;
            // Stopping once the value reaches 2^40 keeps the multiplication within 64 bits; a
            // longer run of digits yields only the value of its leading part.
            for (std::size_t i = end; i < name.size() && value < (std::int64_t(1) << 40); ++i)
                value = value * 10 + (name[i] - '0');
            *number = value;
        }
    }
    return name.substr(0, end);
}

D3DVariableBinder::D3DVariableBinder(ShaderContext* context, plat::d3d9::ConstantTable table,
                                     const std::map<script::idstring, Texture*>& named_textures,
                                     Texture* back_buffer_copy)
    : context_(context), table_(std::move(table))
{
    const std::map<std::string, EngineVariableEntry>& engine = engine_variables();
    for (std::uint32_t i = 0; i < table_.constant_count(); ++i) {
        const std::uintptr_t handle = table_.constant(i);
        const d3d::ConstantDescription& d = *table_.description(handle);
        VariableBinding binding;
        binding.handle = handle;
        binding.register_index = d.register_index;
        binding.elements = d.elements;
        // Tested before any digits are stripped, so custom names keep theirs: "ref_tint2" reads
        // the custom variable "tint2".
        if (d.name.compare(0, 4, "ref_") == 0) {
            binding.argument = script::idstring(d.name.substr(4)).index();
            const bool single = d.elements == 1;
            switch (d.constant_class) {
            case 0:
                binding.setter = single ? custom_float : custom_float_array;
                break;
            case 1:
                binding.setter = single ? custom_vector : custom_vector_array;
                break;
            case 2:
            case 3:
                binding.setter = single ? custom_matrix : custom_matrix_array;
                break;
            case 4:
                if (is_sampler_type(d.type))
                    binding.setter = custom_texture;
                break;
            default:
                break;
            }
            // No custom variable fits the other classes: left unbound.
            if (binding.setter)
                bindings_.push_back(binding);
            continue;
        }
        std::int64_t number = -1;
        const std::string name = split_trailing_number(d.name, &number);
        // The order of the tests sets the priority: an engine variable wins over a texture of the
        // same name, a material slot over a named texture, and a named texture over the
        // back-buffer copy.
        if (auto found = engine.find(name); found != engine.end()) {
            binding.setter = found->second.setter;
            // The table's argument, whatever the trailing number: light
            // variables all read the drawn object's light 0.
            binding.argument = found->second.argument;
        } else if (is_sampler_type(d.type)) {
            for (std::uint32_t slot = 0; slot < 14; ++slot)
                if (name == texture_slot_names[slot]) {
                    binding.setter = slot_texture;
                    binding.argument = slot;
                }
            if (!binding.setter) {
                auto named = named_textures.find(script::idstring(name));
                // An entry holding a null texture counts as absent. The raw pointer is kept in the
                // binding, so the texture must outlive the binder's use.
                if (named != named_textures.end() && named->second) {
                    binding.setter = named_texture;
                    binding.texture = named->second;
                } else if (name == "back_buffer_copy" && back_buffer_copy) {
                    binding.setter = named_texture;
                    binding.texture = back_buffer_copy;
                }
            }
        }
        // Throwing from the constructor means that no partly bound binder ever exists. A
        // non-sampler constant has only the engine variables to match before it ends here.
        if (!binding.setter)
            throw ErrorWithCStack("[D3DVariableBinder] Error compiling variable binder. Unknown variable: " +
                                  name);
        bindings_.push_back(binding);
    }
}

void D3DVariableBinder::apply(ShaderParameterSource* source)
{
    if (bindings_.empty())
        return;
    // The setters read the source back through `source()`, so it must be set before the loop;
    // clearing it afterwards keeps no pointer to the drawn object between draws.
    source_ = source;
    for (const VariableBinding& binding : bindings_)
        binding.setter(*this, binding);
    source_ = nullptr;
}

} // namespace tvx::wd3d
