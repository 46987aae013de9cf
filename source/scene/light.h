#pragma once
// Lights and light sets. A Light is a scene-graph node with a type (omni,
// spot, directional, clipped omni, ambient cube), a colour and intensity, a
// far range, spot angles, flags, an on/off switch, six ambient-cube colours,
// an optional projected texture and shadow matrices. Its derived values
// (final colour, squared range and reciprocal, brightness) are recomputed by
// `update` only when the change counter moved. A LightSet is a persistent
// list of lights (not owned; entries may be null).

#include "scene/object3d.h"

#include <string>
#include <string_view>
#include <vector>

namespace tvx {

class Texture;

namespace type_ids {
inline constexpr std::uint32_t light = 0xffa13b80;
inline constexpr std::uint32_t light_set = 0x33552583;
} // namespace type_ids

struct Color4
{
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 0.0f;
    friend bool operator==(const Color4&, const Color4&) = default;
};

class Light : public WithTypeId<type_ids::light, script::ScriptBound<Light, Object3D>>
{
  public:
    static constexpr std::uint32_t script_class_id = type_ids::light;
    static constexpr const char* script_type_name = "Light";
    enum Type : std::uint32_t
    {
        omni = 1,
        spot = 2,
        directional = 3,
        clipped_omni = 4,
        ambient_cube = 5
    };
    static constexpr std::uint32_t shadow_caster_flag = 2;
    static constexpr std::uint32_t default_flags = 4;
    static constexpr std::uint32_t specular_flag = 8;
    static constexpr std::uint32_t soft_shadow_caster_flag = 64;

    static constexpr std::uint32_t color_channel = 2;
    static constexpr std::uint32_t intensity_channel = 3;
    static constexpr std::uint32_t far_range_channel = 4;
    static constexpr std::uint32_t spot_angle_start_channel = 5;
    static constexpr std::uint32_t spot_angle_end_channel = 6;

    Light() = default;
    Light(const Light& other);
    // Releases the light's device state through the render-device holder.
    ~Light() override;
    // Takes the other light's node state and light fields; the node's own
    // place in its tree and its children stay.
    void copy_from(const Light& other);

    // The node members, then colour, range, spot angles, switch, properties
    // and the ambient cube.
    static void register_members(script::MemberTable& table);
    Clonable* clone() const override { return new Light(*this); }
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // The switch is one byte; the colour four floats r, g, b, a.
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.enabled);
        visit(self.type);
        visit(self.color.r);
        visit(self.color.g);
        visit(self.color.b);
        visit(self.color.a);
        visit(self.stored_value);
        visit(self.far_range);
        visit(self.spot_angle_start);
        visit(self.spot_angle_end);
        visit(self.flags);
    }
    // The node's after_load, then flags become the default 4.
    void after_load() override;
    void update() override;

    // Splits at "|": a type word sets the type, "specular",
    // "shadow_caster"/"shadowcaster" and "soft_shadow_caster" add flags;
    // other words are ignored. Flags are never cleared.
    void parse_light_type(std::string_view text);
    // The type word and the named flags joined by "|"; "" when there is
    // none of them.
    std::string properties() const;

    // Side i (0 to 5) becomes (r, g, b, 1). A side outside 0 to 5 throws
    // ErrorWithCStack.
    void set_ambient_cube_side(int side, const Vector3& color);
    Vector3 ambient_cube_side(int side) const;

    // The script setters: each counts as a change.
    void set_color(const Vector3& rgb);
    void set_far_range(float range);
    void set_enabled(bool on);

    void recompute_derived();

    // Script accessors; the spot angles are read and written in degrees.
    Vector3 script_color() const { return {color.r, color.g, color.b}; }
    Vector3 script_final_color() const { return {final_color.r, final_color.g, final_color.b}; }
    float script_far_range() const { return far_range; }
    float script_spot_angle_start() const;
    void script_set_spot_angle_start(float degrees);
    float script_spot_angle_end() const;
    void script_set_spot_angle_end(float degrees);
    bool script_enabled() const { return enabled; }
    void script_set_properties(const std::string& text) { parse_light_type(text); }

    std::uint32_t type = omni;
    float intensity = 1.0f;
    Color4 color{1.0f, 1.0f, 1.0f, 1.0f};
    Color4 final_color{0.0f, 0.0f, 0.0f, 1.0f};
    // Stored and copied with the light; read by the light's users.
    float stored_value = 0.0f;
    float far_range = 5000.0f;
    float spot_angle_start = 1.0471976f;
    float spot_angle_end = 1.2217305f;
    float far_range_sq = 0.0f;
    float inv_far_range_sq = 0.0f;
    float brightness = 0.0f;
    std::uint32_t flags = default_flags;
    bool enabled = true;
    std::uint32_t extra_word = 1;
    std::uint32_t change_count = 1;
    std::uint32_t derived_count = 0;
    bool color_locked = false;
    Texture* projection_texture = nullptr;
    Color4 ambient_cube_colors[6] = {};
    std::vector<Matrix4> shadow_matrices;

  private:
    void copy_light_fields(const Light& other);
    void compute_derived_values();
};

class LightSet : public WithTypeId<type_ids::light_set, PersistentObject>
{
  public:
    // Name, count N (checked against the payload), N light reference ids.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.lights, "[LightSet] light count");
    }

    std::uint32_t version = 0;
    std::vector<Light*> lights;
};

} // namespace tvx
