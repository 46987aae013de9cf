/*
 * Computes the light values that rendering reads from authored settings, animation channels and
 * script setters. Setters and animated channels only store new inputs and raise change_count;
 * update compares it with derived_count and then rebuilds the final colour, the squared range, its
 * reciprocal and the brightness. Derived values are therefore stale between a setter and the next
 * update. Copying carries inputs, results and both counters together. Light sets are read and
 * written through their field list.
 */
#include "scene/light.h"

#include "render/device/render_device_holder.h"
#include "scene/object_database.h"
#include "scene/persistent_fields.h"
#include "utility/archive.h"

#include <algorithm>

namespace tvx {

namespace {

// Word i belongs to type i + 1, so the order must follow Light::Type; parsing and printing both
// index by it.
const char* const type_words[] = {"omni", "spot", "directional", "clipped_omni", "ambient_cube"};

void check_side(int side)
{
    if (side < 0 || side > 5)
        throw ErrorWithCStack("[Light] ambient cube side " + std::to_string(side) + " is outside 0 to 5");
}

} // namespace

Light::Light(const Light& other) : WithTypeId(other)
{
    copy_light_fields(other);
}

Light::~Light()
{
    render_device_release_light(this);
}

// A member left out here is silently missing from copies and clones. The projected texture is
// shared, since just its pointer is copied.
void Light::copy_light_fields(const Light& other)
{
    type = other.type;
    intensity = other.intensity;
    color = other.color;
    final_color = other.final_color;
    stored_value = other.stored_value;
    far_range = other.far_range;
    spot_angle_start = other.spot_angle_start;
    spot_angle_end = other.spot_angle_end;
    far_range_sq = other.far_range_sq;
    inv_far_range_sq = other.inv_far_range_sq;
    brightness = other.brightness;
    extra_word = other.extra_word;
    change_count = other.change_count;
    derived_count = other.derived_count;
    flags = other.flags;
    enabled = other.enabled;
    projection_texture = other.projection_texture;
    color_locked = other.color_locked;
    shadow_matrices = other.shadow_matrices;
    std::copy(std::begin(other.ambient_cube_colors), std::end(other.ambient_cube_colors),
              std::begin(ambient_cube_colors));
}

void Light::copy_from(const Light& other)
{
    if (&other == this)
        return;
    assign_keeping_parent(other);
    copy_light_fields(other);
}

void Light::load(Archive& archive, ReferenceMap& references)
{
    Object3D::load(archive, references);
    read_fields(*this, archive, references);
    // final_color is not stored, so the brightness computed here uses its earlier value. A new
    // light gets the right one at its first update, as change_count starts at 1 and derived_count
    // at 0.
    compute_derived_values();
}

void Light::save(Archive& archive, ReferenceMap& references) const
{
    Object3D::save(archive, references);
    write_fields(*this, archive, references);
}

void Light::after_load()
{
    Object3D::after_load();
    // This replaces the flags that load read, so flags added by parse_light_type last only if
    // added after this call.
    flags = default_flags;
}

void Light::update()
{
    Object3D::update();
    // A colour set by script locks out the colour channel. An animated channel counts as a change
    // even when its value stays equal.
    if (state.animated(color_channel) && !color_locked) {
        Vector3 rgb{1.0f, 1.0f, 1.0f};
        state.evaluate_position(color_channel, rgb);
        color.r = rgb.x;
        color.g = rgb.y;
        color.b = rgb.z;
        ++change_count;
    }
    if (state.animated(intensity_channel)) {
        intensity = 1.0f;
        state.evaluate_float(intensity_channel, intensity);
        ++change_count;
    }
    if (state.animated(far_range_channel)) {
        state.evaluate_float(far_range_channel, far_range);
        ++change_count;
    }
    if (state.animated(spot_angle_start_channel)) {
        state.evaluate_float(spot_angle_start_channel, spot_angle_start);
        ++change_count;
    }
    if (state.animated(spot_angle_end_channel)) {
        state.evaluate_float(spot_angle_end_channel, spot_angle_end);
        ++change_count;
    }
    if (change_count != derived_count)
        recompute_derived();
}

// final_color must be set before the brightness is summed from it. Colour (1, 0.5, 0.25) at
// intensity 2 gives (2, 1, 0.5) and brightness 3.5, or 0 when switched off, because alpha is then
// 0.
void Light::recompute_derived()
{
    final_color.r = color.r * intensity;
    final_color.g = color.g * intensity;
    final_color.b = color.b * intensity;
    final_color.a = enabled ? 1.0f : 0.0f;
    compute_derived_values();
    derived_count = change_count;
}

void Light::compute_derived_values()
{
    far_range_sq = far_range * far_range;
    // A zero range gets reciprocal 0 instead of a division by zero; range 100 gives 10000 and
    // 0.0001.
    inv_far_range_sq = far_range_sq != 0.0f ? 1.0f / far_range_sq : 0.0f;
    brightness = (final_color.r + final_color.g + final_color.b) * final_color.a;
}

// With several type words the last one wins. "spot|specular" on default flags sets type 2 and
// flags 4 | 8 = 12.
void Light::parse_light_type(std::string_view text)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = text.find('|', start);
        const std::string_view word = text.substr(start, bar == std::string_view::npos ? bar : bar - start);
        for (std::uint32_t i = 0; i < 5; ++i)
            if (word == type_words[i])
                type = i + 1;
        if (word == "specular")
            flags |= specular_flag;
        else if (word == "shadowcaster" || word == "shadow_caster")
            flags |= shadow_caster_flag;
        else if (word == "soft_shadow_caster")
            flags |= soft_shadow_caster_flag;
        if (bar == std::string_view::npos)
            break;
        start = bar + 1;
    }
}

std::string Light::properties() const
{
    std::string text;
    auto add = [&text](const char* word) {
        if (!text.empty())
            text += '|';
        text += word;
    };
    // A type outside 1 to 5 adds no word, and the default flag 4 has none either.
    if (type >= 1 && type <= 5)
        add(type_words[type - 1]);
    if (flags & specular_flag)
        add("specular");
    if (flags & shadow_caster_flag)
        add("shadow_caster");
    if (flags & soft_shadow_caster_flag)
        add("soft_shadow_caster");
    return text;
}

void Light::set_ambient_cube_side(int side, const Vector3& c)
{
    check_side(side);
    ambient_cube_colors[side] = {c.x, c.y, c.z, 1.0f};
}

Vector3 Light::ambient_cube_side(int side) const
{
    check_side(side);
    const Color4& c = ambient_cube_colors[side];
    return {c.r, c.g, c.b};
}

// Values above 1 are cut, so a brighter light needs intensity. The lock stays set, and alpha is
// untouched.
void Light::set_color(const Vector3& rgb)
{
    color.r = std::clamp(rgb.x, 0.0f, 1.0f);
    color.g = std::clamp(rgb.y, 0.0f, 1.0f);
    color.b = std::clamp(rgb.z, 0.0f, 1.0f);
    color_locked = true;
    ++change_count;
}

void Light::set_far_range(float range)
{
    far_range = range;
    ++change_count;
}

void Light::set_enabled(bool on)
{
    enabled = on;
    ++change_count;
}

// LightSet

void LightSet::load(Archive& archive, ReferenceMap& references)
{
    read_name_and_fields(*this, archive, references);
}

void LightSet::save(Archive& archive, ReferenceMap& references) const
{
    write_name_and_fields(*this, archive, references);
}

} // namespace tvx
