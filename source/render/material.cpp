/*
 * Keeps a material's texture slots, picks the render template that draws it, and moves both
 * through archives and cloning. Every constructor enters the material in one shared set and the
 * destructor takes it out, so forget_texture can empty slots by walking that set. Cloning runs in
 * three steps that share the unique flag: dependencies are collected, the copy is made, then its
 * pointers are patched. Material::Shader stores a pointer to its material and reads through it at
 * call time, so a changed slot or colour is seen without touching the Shader.
 */
#include "render/material.h"

#include "render/render_facets.h"
#include "render/render_system.h"
#include "scene/clone_manager.h"
#include "utility/math/matrix4.h"
#include "scene/object_database.h"
#include "scene/persistent_fields.h"
#include "scene/texture.h"
#include "scene/texture_wrapper.h"
#include "script/member_factory.h"
#include "script/script_vector3.h"
#include "utility/archive.h"
#include "utility/error_with_c_stack.h"

#include <cmath>
#include <set>
#include <string>

namespace tvx {

using script::idstring;

namespace {

// The position of a name is its slot number, so the order must match Material::Slot:
// "bump_normal_texture" stands at index 4, the value of that enumerator.
const char* const slot_names[Material::slot_count] = {
    "diffuse_texture",     "diffuse_texture_2",    "self_illumination_texture", "opacity_texture",
    "bump_normal_texture", "distorsion_texture",   "reflection_texture",        "ambient_texture",
    "specular_texture",    "glossiness_texture",   "specular_level_texture",    "filter_color_texture",
    "refraction_texture",  "displacement_texture",
};

// The atlas a texture is part of, or null.
const Texture* atlas_of(const Texture* texture)
{
    // The type test has to come before the cast, because parent exists only in an atlas
    // sub-texture. Null and plain textures both give null.
    if (texture != nullptr && texture->is_a(type_ids::atlas_sub_texture))
        return static_cast<const AtlasSubTexture*>(texture)->parent;
    return nullptr;
}

} // namespace

std::int32_t Material::slot_of(idstring slot_name)
{
    for (std::uint32_t slot = 0; slot < slot_count; ++slot)
        if (slot_name == idstring(slot_names[slot]))
            return static_cast<std::int32_t>(slot);
    return -1;
}

namespace {

// Every live material, so that a texture going away (a script wrapper's, or
// one of a texture scope being unloaded) can be taken out of the materials
// that hold it, however the texture got there (loaded with the material,
// set by code or by a script). Never freed: a material may outlive the end
// of main.
std::set<Material*>& materials_that_may_hold_textures()
{
    static auto* const materials = new std::set<Material*>();
    return *materials;
}

} // namespace

// Compares addresses and does not look inside the texture. A null argument could match nothing but
// slots that are already empty, so the walk is skipped.
void Material::forget_texture(const Texture* texture)
{
    if (texture == nullptr)
        return;
    for (Material* material : materials_that_may_hold_textures())
        for (Texture*& slot : material->textures)
            if (slot == texture)
                slot = nullptr;
}

Material::Material(Timer* timer) : ScriptBound(timer)
{
    materials_that_may_hold_textures().insert(this);
}

Material::Material(const Material& other) : ScriptBound(other)
{
    // A copy does not run the constructor above, so it has to register itself; otherwise
    // forget_texture would miss its slots.
    materials_that_may_hold_textures().insert(this);
    copy_material_fields(other);
}

Material& Material::operator=(const Material& other)
{
    if (&other == this)
        return *this;
    // Assigning with true leaves this material with clones of the other's variables, which it does
    // not own. The caller must find them an owner, as adopt_copied_variables does in the material
    // manager.
    assign(other, true);
    copy_material_fields(other);
    return *this;
}

Material::~Material()
{
    materials_that_may_hold_textures().erase(this);
}

// Copies texture pointers, not textures, so both materials then refer to the same ones. The base's
// fields are left to the callers, which pair this with assign or a base constructor. A new field
// of Material has to be added here to survive copying, assignment and cloning.
void Material::copy_material_fields(const Material& other)
{
    textures = other.textures;
    render_template = other.render_template;
    unique = other.unique;
    for (int i = 0; i < 4; ++i)
        diffuse_color[i] = other.diffuse_color[i];
    clip_planes = other.clip_planes;
}

const RenderTemplate* Material::select_render_template() const
{
    RenderSystem* system = RenderSystem::instance_or_null();
    if (system == nullptr)
        return nullptr;
    // A name the render system does not know is no error: the choice falls through to the filled
    // slots.
    if (!render_template.empty())
        if (const RenderTemplate* chosen = system->find_template(render_template))
            return chosen;

    auto filled = [&](Slot slot) { return textures[slot] != nullptr; };
    const char* name = nullptr;
    // The first filled slot in the order bump, distorsion, diffuse, reflection decides the branch,
    // and the later ones are not tried. Bump with reflection and diffuse gives
    // "EnvironmentalReflectionBump"; bump with self-illumination alone leaves the name null and
    // ends at "Gouraud".
    if (filled(bump_normal_texture))
        name = filled(reflection_texture) ? "EnvironmentalReflectionBump"
               : filled(diffuse_texture)  ? "DiffuseBump"
                                          : nullptr;
    else if (filled(distorsion_texture))
        name = filled(self_illumination_texture) ? "EMBMDistortedSelfIllumination" : nullptr;
    else if (filled(diffuse_texture))
        name = filled(self_illumination_texture) ? "DiffuseSelfIllumination"
               : filled(reflection_texture)      ? "DiffuseEnvironmentalReflection"
                                                 : "Diffuse";
    else if (filled(reflection_texture))
        name = "Reflection";

    if (name != nullptr)
        if (const RenderTemplate* chosen = RenderSystem::template_named(name))
            return chosen;
    return RenderSystem::template_named("Gouraud");
}

// Because an empty slot matches anything, this is not transitive. With one template for all, a
// material holding texture T1 equals an empty one, and the empty one equals a material holding T2,
// yet T1 and T2 differ. Colour, clip planes and variables are not compared.
bool Material::equals(const Material& other) const
{
    if (select_render_template() != other.select_render_template())
        return false;
    for (std::uint32_t slot = 0; slot < slot_count; ++slot) {
        const Texture* a = textures[slot];
        const Texture* b = other.textures[slot];
        if (a == nullptr || b == nullptr || a == b)
            continue;
        const Texture* atlas_a = atlas_of(a);
        // Without the null test two different plain textures would count as equal, since both have
        // a null atlas.
        if (atlas_a == nullptr || atlas_a != atlas_of(b))
            return false;
    }
    return true;
}

void Material::set_texture(idstring slot_name, Texture* texture)
{
    // The sign is tested before the cast, as -1 would turn into a huge unsigned index.
    const std::int32_t slot = slot_of(slot_name);
    if (slot >= 0)
        textures[static_cast<std::uint32_t>(slot)] = texture;
}

void Material::script_set_texture(idstring slot_name, TextureWrapper* wrapper)
{
    // The slot keeps the texture and not the wrapper, so whoever deletes that texture must call
    // forget_texture first.
    Texture* texture = wrapper != nullptr ? wrapper->texture() : nullptr;
    set_texture(slot_name, texture);
}

void Material::load(Archive& archive, ReferenceMap& references)
{
    PersistentObject::load(archive, references);
    // Six reserved fields: two words, two colours, two words.
    archive.read_u32();
    archive.read_u32();
    for (int i = 0; i < 8; ++i)
        archive.read_f32();
    archive.read_u32();
    archive.read_u32();
    const std::uint32_t count = archive.read_u32();
    // The 8 is the size of one entry: a slot word and an id word.
    check_payload_count(archive, count, 8, "Material texture slots");
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t slot = archive.read_u32();
        const std::uint32_t id = archive.read_u32();
        // Checked before the slot is used as an index into the fourteen textures.
        if (slot >= slot_count)
            throw ErrorWithCStack("[Material] invalid texture slot " + std::to_string(slot) +
                                  " in material \"" + name.str() + "\" of " + archive.name());
        references.request(id, textures[slot]);
    }
}

// Writes the layout that load reads, with fixed values in the reserved fields. The template name,
// unique flag, diffuse colour and clip planes are not written, so load does not bring them back.
void Material::save(Archive& archive, ReferenceMap& references) const
{
    PersistentObject::save(archive, references);
    archive.write_u32(0);
    archive.write_u32(0);
    for (int colour = 0; colour < 2; ++colour) {
        archive.write_f32(0.0f);
        archive.write_f32(0.0f);
        archive.write_f32(0.0f);
        archive.write_f32(1.0f);
    }
    archive.write_u32(0);
    archive.write_u32(0);
    // The count stands before the entries, so the slots are walked twice with the same test. With
    // slots 0 and 4 filled, 2 is written, followed by two pairs of slot and id.
    std::uint32_t filled = 0;
    for (const Texture* texture : textures)
        filled += texture != nullptr ? 1 : 0;
    archive.write_u32(filled);
    for (std::uint32_t slot = 0; slot < slot_count; ++slot)
        if (textures[slot] != nullptr) {
            archive.write_u32(slot);
            archive.write_u32(references.lookup(textures[slot]));
        }
}

// A shared material adds nothing, so it does not draw its textures and variables into the set
// being cloned.
void Material::collect_clone_dependencies(DependentSet& set)
{
    if (!unique)
        return;
    collect_variables(set);
    for (Texture* texture : textures)
        if (texture != nullptr)
            set.add(texture);
}

Clonable* Material::clone() const
{
    if (!unique)
        return nullptr;
    // The copy still points at the source's textures until patch_clone_references runs on it. The
    // unique flag is copied too, which is what lets the copy pass the test there.
    auto* copy = new Material(timer());
    copy->assign(*this, false);
    copy->copy_material_fields(*this);
    return copy;
}

void Material::patch_clone_references(const CloneMapping& mapping)
{
    if (!unique)
        return;
    patch_variables(mapping);
    for (Texture*& texture : textures)
        if (texture != nullptr)
            mapping.patch(texture);
    // The copy's shader time is its own, not the source material's.
    readd_time_variable();
}

ExponentialFogSP* Material::Shader::exponential_fog()
{
    return fog_switched_on() ? this : nullptr;
}

std::uint32_t Material::Shader::ambient_colour() const
{
    const RenderSettings* settings = RenderSettings::global();
    return settings != nullptr ? settings->ambient : 0;
}

Texture* Material::Shader::texture(std::uint32_t slot)
{
    return material != nullptr && slot < slot_count ? material->textures[slot] : nullptr;
}

const std::vector<float>& Material::Shader::clip_planes() const
{
    return material != nullptr ? material->clip_planes : RasterizerSP::clip_planes();
}

const Matrix4& Material::Shader::world_matrix() const
{
    // A Shader has no scene node to take a transform from, so it answers with the identity.
    return Matrix4::identity();
}
// The view and projection of the current camera of the global render
// settings (the identity without one).
const Matrix4& Material::Shader::view_matrix() const
{
    return current_view_matrix();
}
const Matrix4& Material::Shader::projection_matrix() const
{
    return current_projection_matrix();
}

const float* Material::Shader::diffuse_color() const
{
    // Static, so that the returned pointer stays valid after the call.
    static const float none[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    return material != nullptr ? material->diffuse_color : none;
}

void MaterialGroup::load(Archive& archive, ReferenceMap& references)
{
    // Loading and saving both go through MaterialGroup::fields, so a field added there is read and
    // written in the same order.
    read_fields(*this, archive, references);
}

void MaterialGroup::save(Archive& archive, ReferenceMap& references) const
{
    write_fields(*this, archive, references);
}

} // namespace tvx

namespace tvx {

namespace {

// The single-precision float nearest 1/255.
constexpr float one_255th = 0.003921569f;

// Cuts toward zero and does not round: a stored 0.5 becomes 127.5 and then 127.
float whole_255ths(float value)
{
    // Truncated as a float: a script may store values far outside 0 to 255.
    return std::trunc(value * 255.0f);
}

} // namespace

// Nothing is clamped: a red of 300 is stored as about 1.176.
void Material::script_set_diffuse_color(const Vector3& rgb, float alpha)
{
    diffuse_color[0] = rgb.x * one_255th;
    diffuse_color[1] = rgb.y * one_255th;
    diffuse_color[2] = rgb.z * one_255th;
    diffuse_color[3] = alpha * one_255th;
}

Vector3 Material::script_diffuse_color() const
{
    return {whole_255ths(diffuse_color[0]), whole_255ths(diffuse_color[1]), whole_255ths(diffuse_color[2])};
}

float Material::script_diffuse_color_alpha() const
{
    return whole_255ths(diffuse_color[3]);
}

void Material::register_members(script::MemberTable& table)
{
    CustomShaderParameterSource::register_members(table);
    // Bound to the wrapper form, because scripts hand over a TextureWrapper and not a bare
    // texture.
    script::add_member(table, "set_texture", &Material::script_set_texture);
    script::add_member(table, "render_template", &Material::script_render_template);
    script::add_member(table, "set_render_template", &Material::script_set_render_template);
    script::add_member(table, "name", &Material::script_name);
    script::add_member(table, "set_diffuse_color", &Material::script_set_diffuse_color);
    script::add_member(table, "diffuse_color", &Material::script_diffuse_color);
    script::add_member(table, "diffuse_color_alpha", &Material::script_diffuse_color_alpha);
}

} // namespace tvx
