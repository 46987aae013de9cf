/*
 * Turns colour and rotation texts from XML attributes into packed ARGB words and quaternions, and
 * gives the shader variables their script setters. A colour text becomes floats in
 * parse_color_value and a word in pack_argb. The setters convert the script value before they
 * store it, so a conversion that throws leaves the old value in place.
 */
#include "render/material_variables.h"

#include "scene/clone_manager.h"
#include "script/member_factory.h"
#include "script/script_errors.h"
#include "script/script_rotation.h"
#include "script/script_vector3.h"
#include "utility/xml_node.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace tvx {

namespace {

// Spreads one hexadecimal digit, 0 to 15, over 0..1.
constexpr float one_fifteenth = 0.06666667f;
constexpr float per_colour_byte = 0.003921569f;

struct NamedColor
{
    const char* name;
    Color4 color;
};

constexpr NamedColor named_colors[] = {
    {"black", {0, 0, 0, 1}},  {"red", {1, 0, 0, 1}},    {"green", {0, 1, 0, 1}}, {"blue", {0, 0, 1, 1}},
    {"yellow", {1, 1, 0, 1}}, {"purple", {1, 0, 1, 1}}, {"cyan", {0, 1, 1, 1}},  {"white", {1, 1, 1, 1}},
};

bool has_blank(std::string_view text)
{
    return text.find_first_of(" \t") != std::string_view::npos;
}

// Numbers separated by blanks; `missing` fills those the text lacks.
Color4 parse_numbers(const std::string& text, float missing, float scale)
{
    float v[4] = {missing, missing, missing, missing};
    // Entries sscanf does not reach keep `missing`, so "255 128" leaves blue at 255, which scales
    // to 1.
    const int read = std::sscanf(text.c_str(), "%f %f %f %f", &v[0], &v[1], &v[2], &v[3]);
    if (read == 4)
        return {v[1] * scale, v[2] * scale, v[3] * scale, v[0] * scale};
    return {v[0] * scale, v[1] * scale, v[2] * scale, 1.0f};
}

std::uint32_t channel_byte(float value)
{
    if (!(value > 0.0f)) // NaN too
        return 0;
    if (value > 1.0f)
        value = 1.0f;
    // Truncates: 0.5 becomes 127.5 and is stored as 127.
    return static_cast<std::uint32_t>(value * 255.0f);
}

} // namespace

std::optional<Color4> parse_color_value(std::string_view text, bool names_allowed)
{
    if (names_allowed)
        for (const NamedColor& named : named_colors)
            if (text == named.name)
                return named.color;
    const std::string copy(text);
    if (!has_blank(text)) {
        unsigned int v = 0;
        // Fails for a text without a leading hexadecimal digit, the empty text included.
        if (std::sscanf(copy.c_str(), "%x", &v) != 1)
            return std::nullopt;
        const std::size_t length = text.size();
        if (length <= 5) {
            // One digit a channel: "f80" is red 15/15, green 8/15, blue 0. A fourth digit in front
            // is alpha, so "8f80" has alpha 8/15.
            Color4 c{float((v >> 8) & 15) * one_fifteenth, float((v >> 4) & 15) * one_fifteenth,
                     float(v & 15) * one_fifteenth, 1.0f};
            if (length >= 4)
                c.a = float((v >> 12) & 15) * one_fifteenth;
            return c;
        }
        // Two digits a channel; six digits are opaque, while "80ff8000" has alpha 128/255.
        Color4 c{float((v >> 16) & 255) * per_colour_byte, float((v >> 8) & 255) * per_colour_byte,
                 float(v & 255) * per_colour_byte, 1.0f};
        if (length >= 8)
            c.a = float(v >> 24) * per_colour_byte;
        return c;
    }
    // The point picks the range for the whole text: "1.0 0 0" is full red, but "1 0 0" is red
    // 1/255.
    if (text.find('.') != std::string_view::npos)
        return parse_numbers(copy, 1.0f, 1.0f);
    return parse_numbers(copy, 255.0f, per_colour_byte);
}

std::uint32_t pack_argb(const Color4& color)
{
    return channel_byte(color.a) << 24 | channel_byte(color.r) << 16 | channel_byte(color.g) << 8 |
           channel_byte(color.b);
}

Color4 color_from_argb(std::uint32_t argb)
{
    return {float((argb >> 16) & 255) * per_colour_byte, float((argb >> 8) & 255) * per_colour_byte,
            float(argb & 255) * per_colour_byte, float(argb >> 24) * per_colour_byte};
}

bool read_color_parameter(const XMLNode& node, const XMLKey& key, std::uint32_t& out, bool names_allowed)
{
    if (!node.has_parameter(key))
        return false;
    const std::optional<Color4> color = parse_color_value(node.parameter(key).view(), names_allowed);
    if (!color)
        return false;
    out = pack_argb(*color);
    return true;
}

bool read_rotation_parameter(const XMLNode& node, const XMLKey& key, GQuat& out)
{
    if (!node.has_parameter(key))
        return false;
    float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // The read count is not needed because missing numbers stay 0. The fourth number goes from
    // degrees to radians: 90 becomes about 1.5708.
    std::sscanf(node.parameter(key).c_str(), "%f %f %f %f", &v[0], &v[1], &v[2], &v[3]);
    out.set_axis_angle(Vector3{v[0], v[1], v[2]}, v[3] * 0.017453292f);
    return true;
}

template <> void DynamicShaderVariable<float, float>::set_value(const script::ScriptValue& value)
{
    stored = value.to_number();
}

template <> void DynamicShaderVariable<Vector3, const Vector3&>::set_value(const script::ScriptValue& value)
{
    stored = script::value_cast<Vector3>(value);
}

template <> void DynamicShaderVariable<Matrix4, const Matrix4&>::set_value(const script::ScriptValue& value)
{
    const GQuat rotation = script::value_cast<GQuat>(value);
    rotation.to_matrix(stored);
}

Light* light_of_value(const script::ScriptValue& value)
{
    if (value.is_void())
        return nullptr;
    // Looks for the Light part of the value's type; null means the type has none, and the error
    // then names that type.
    script::ScriptInterface* part = value.type()->cast_to_class_id(value.payload(), Light::script_class_id);
    if (part == nullptr)
        throw script::TSError(std::string("Value is not of type <Light> it is of type ") + value.type_name());
    return static_cast<Light*>(part);
}

const Vector3& ListenerShaderVariable::value() const
{
    // Static because the function returns a reference, which has to outlive the call.
    static const Vector3 zero{0.0f, 0.0f, 0.0f};
    if (light == nullptr || accessor == nullptr)
        return zero;
    return accessor(*light);
}

void ListenerShaderVariable::set_value(const script::ScriptValue& value)
{
    light = light_of_value(value);
}

void ListenerShaderVariable::collect_clone_dependencies(DependentSet& set)
{
    // patch_clone_references needs a mapping for this light, so it is listed as a dependency here.
    set.add(light);
}

void ListenerShaderVariable::patch_clone_references(const CloneMapping& mapping)
{
    mapping.patch(light);
}

const Vector3& light_color_listener(const Light& light)
{
    // Each call overwrites this one vector. A caller that needs the colours of two lights has to
    // copy the first before asking for the second.
    static Vector3 color;
    color = Vector3{light.final_color.r, light.final_color.g, light.final_color.b};
    return color;
}

} // namespace tvx
