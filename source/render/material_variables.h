#pragma once
// The shader variables that materials files give materials ("scalar",
// "vector3", "rotation" and "listener" variables), and the colour and
// rotation texts that materials and scene files use.
//
// Colour texts: a colour name (where names are allowed), one hexadecimal
// number ("f80", "8f80", "ff8000", "80ff8000": 4 or 8 bits a channel, alpha
// in front), or numbers separated by blanks: with a '.' they are 0..1
// values, without one 0..255 values; four numbers are alpha, red, green,
// blue, fewer are red, green, blue.

#include "scene/custom_shader_parameter_source.h"
#include "scene/light.h"
#include "utility/math/gquat.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tvx {

class XMLNode;
struct XMLKey;

// The colour of a text (see above); nothing for a hexadecimal text that is
// not a number or for a name where names are not allowed.
std::optional<Color4> parse_color_value(std::string_view text, bool names_allowed);

// Each channel clamped to [0, 1] (NaN gives 0), times 255, truncated, packed
// as alpha << 24 | red << 16 | green << 8 | blue.
std::uint32_t pack_argb(const Color4& color);
// The channels of a packed ARGB word, each byte / 255.
Color4 color_from_argb(std::uint32_t argb);

// The attribute's colour text (numbers only, or names too) packed as ARGB.
// False, `out` unchanged, when the attribute is absent or its text is no
// colour.
bool read_color_parameter(const XMLNode& node, const XMLKey& key, std::uint32_t& out, bool names_allowed);

// "x y z degrees": the rotation about the axis (missing numbers 0), not
// normalised. False, `out` unchanged, when the attribute is absent.
bool read_rotation_parameter(const XMLNode& node, const XMLKey& key, GQuat& out);

// A variable holding its value. Scripts set it through the material's
// set_variable: a number, a vector3 or a rotation (stored as its matrix).
template <class Value, class Result> class DynamicShaderVariable : public CustomShaderVariable<Result>
{
  public:
    DynamicShaderVariable() = default;
    explicit DynamicShaderVariable(const Value& initial) : stored(initial) {}
    Result value() const override { return stored; }
    // A value of the wrong type throws the script conversion error and
    // leaves the variable unchanged.
    void set_value(const script::ScriptValue& value) override;
    Clonable* clone() const override { return new DynamicShaderVariable(*this); }

    Value stored{};
};

// The final colour of a light, read through a light accessor. Without a
// light the variable reads the zero vector.
class ListenerShaderVariable : public CustomShaderVariable<const Vector3&>
{
  public:
    using Accessor = const Vector3& (*)(const Light&);

    explicit ListenerShaderVariable(Accessor accessor) : accessor(accessor) {}
    const Vector3& value() const override;
    // Nil clears the light; a value that is not a light throws the script
    // error "Value is not of type <Light> it is of type ..." and changes
    // nothing.
    void set_value(const script::ScriptValue& value) override;
    Clonable* clone() const override { return new ListenerShaderVariable(*this); }
    void collect_clone_dependencies(DependentSet& set) override;
    // A light outside the mapping throws the clone-mapping error.
    void patch_clone_references(const CloneMapping& mapping) override;

    Light* light = nullptr;
    Accessor accessor;
};

// A script value as a light: nil gives null; another value throws the
// script error "Value is not of type <Light> it is of type " and its type.
Light* light_of_value(const script::ScriptValue& value);

// The accessor "light::color": the light's final colour, copied into one
// process-wide vector.
const Vector3& light_color_listener(const Light& light);

template <> void DynamicShaderVariable<float, float>::set_value(const script::ScriptValue& value);
template <> void DynamicShaderVariable<Vector3, const Vector3&>::set_value(const script::ScriptValue& value);
template <> void DynamicShaderVariable<Matrix4, const Matrix4&>::set_value(const script::ScriptValue& value);

} // namespace tvx
