// Body templates: the physical behaviour every rigid body and phantom takes
// from a named template (collision groups, ray response and ray types,
// material, damping, friction, restitution, velocity limits, contact and
// water effects and script tags, behaviour flags), and their database with
// the physics materials, the registry of ray types and the world-wide
// physics defaults.
//
// The database is a singleton that the application creates once and fills
// from the body-template file. Faulty template XML is skipped without a
// message: unknown elements, parameters and values are ignored, an unknown
// material gives "default", an unknown base template is ignored. Group
// numbers outside 0 to 31 are ignored, and the ray-type registry stops at
// 32 names (a ray type's index is its bit); later names get no bit.
#pragma once

#include "physics/slot_mask.h"
#include "script/strings/id_string.h"
#include "utility/singleton.h"

#include <cstdint>
#include <map>
#include <memory>
#include <functional>
#include <string>
#include <vector>

namespace tvx {

class BodyTemplateDatabase;
class XMLNode;

// Behaviour flags of a template.
namespace body_flags {
constexpr std::uint32_t keyframed = 0x1;
constexpr std::uint32_t fixed = 0x2;
constexpr std::uint32_t collides_with_mover = 0x4;
constexpr std::uint32_t pushed_by_mover = 0x8;
constexpr std::uint32_t minor_body = 0x10;
constexpr std::uint32_t no_collision = 0x20;
constexpr std::uint32_t ignore_static = 0x40;
constexpr std::uint32_t collision_force_from_mover = 0x80;
constexpr std::uint32_t give_standing_velocity = 0x100;
constexpr std::uint32_t get_standing_weight = 0x200;
constexpr std::uint32_t editable = 0x400;
constexpr std::uint32_t collides_as_ray = 0x800;
constexpr std::uint32_t synchronized = 0x1000;
constexpr std::uint32_t collides_with_wheels = 0x2000;
constexpr std::uint32_t novodex_disabled = 0x4000;
constexpr std::uint32_t novodex_exclusive = 0x8000;
constexpr std::uint32_t welded = 0x10000;
constexpr std::uint32_t initial = 0x308C;
} // namespace body_flags

struct PhysicsMaterial
{
    std::string name;
    float density = 0.0f;
};

class BodyTemplate
{
  public:
    // The initial values; the damping, friction and restitution come from
    // the database (the registered one for the constructor without, which
    // must exist).
    BodyTemplate();
    explicit BodyTemplate(const BodyTemplateDatabase& database);

    // Applies one element's keys (the `template` element itself, then each
    // of its children); base templates and materials come from the database.
    void parse(const XMLNode& element, BodyTemplateDatabase& database);
    // When the element has the key: sets the bit if its text is "true" and
    // clears it otherwise, and answers true; false (nothing changed) when
    // the key is absent.
    bool read_flag(const XMLNode& element, const char* key, std::uint32_t bit);

    bool has(std::uint32_t flag) const { return (flags & flag) != 0; }

    script::idstring name;
    std::uint32_t collision_group_mask = 0xFFFFFFFFu;
    std::uint32_t collides_with_mask = 0xFFFFFFFFu;
    bool collides_with_given = false;
    bool start_active = true;
    std::uint32_t ray_response = 0; // 0 block, 1 pass, 2 ignore
    std::uint32_t ray_type_mask = 3;
    std::int32_t material_index = 0;
    float angular_damping;
    float linear_damping;
    float friction;
    float restitution;
    std::int32_t collision_effect_id = -1;
    script::idstring collision_effect;
    float collision_effect_filter = 0.0f;
    script::idstring collision_script_tag;
    float collision_script_filter = 0.0f;
    float collision_script_quiet_time = 0.0f;
    float collision_effect_quiet_time = 0.0f;
    SlotMask collision_script_slot_mask = SlotMask::all();
    SlotMask collision_effect_slot_mask = SlotMask::all();
    std::int32_t enter_water_effect_id = -1;
    script::idstring enter_water_effect;
    float enter_water_effect_filter = 0.0f;
    script::idstring enter_water_script_tag;
    float enter_water_script_filter = 0.0f;
    std::int32_t exit_water_effect_id = -1;
    script::idstring exit_water_effect;
    float exit_water_effect_filter = 0.0f;
    script::idstring exit_water_script_tag;
    float exit_water_script_filter = 0.0f;
    script::idstring activate_tag;
    script::idstring deactivate_tag;
    script::idstring on_collision;
    float filter_velocity = 0.0f;
    std::uint32_t flags = body_flags::initial;
    script::idstring tag;
    float max_velocity = -1.0f;
    float max_angular_velocity = 45.0f; // radians per second
    bool sweep = false;
    float sweep_velocity = 1000.0f;
    bool walk_angle_given = false;
    float walk_cosine = 0.5f;
};

class BodyTemplateDatabase : public Singleton<BodyTemplateDatabase>
{
  public:
    // The mask of the ray type "body", which every database registers first.
    static constexpr std::uint32_t body_ray_type_mask = 1u;

    // Registers the singleton (a second one stops the program) with the
    // defaults, the materials "none" and "default" and the ray types "body"
    // and "phantom".
    BodyTemplateDatabase();

    // Reads the body-template file (a virtual path); a file that cannot be
    // read or parsed leaves the database as it was.
    void load(const std::string& path);
    // Applies the children of a template file's root element in order.
    void read(const XMLNode& root);

    // Null for an unknown name.
    BodyTemplate* find_template(script::idstring name) const;
    // The first material of that exact name; "default" for an unknown one.
    std::int32_t material_index(const std::string& name) const;
    // The density of a material; 0 for an index that names none.
    float material_density(std::int32_t index) const;
    void add_material(const std::string& name, float density);
    // The index of a ray type, registering an unknown name; -1 when the
    // registry is full (32 names).
    std::int32_t ray_type_index(script::idstring name);
    // The mask of blank-separated ray-type names; "all" is every bit.
    std::uint32_t ray_type_mask(const std::string& text);
    // Names with a leading '-' go to the exclude mask, others (a leading '+'
    // dropped) to the include mask; "all" includes everything.
    void ray_type_masks(const std::string& text, std::uint32_t& include, std::uint32_t& exclude);
    // The same reading of a list, with the mask of one type's name (0 for a
    // name of no type) given by `mask_of`.
    static void ray_type_masks(const std::string& text,
                               const std::function<std::uint32_t(const std::string&)>& mask_of,
                               std::uint32_t& include, std::uint32_t& exclude);
    // Builds a template from a `template` element and stores it under its
    // name, replacing one of the same name.
    void create_template(const XMLNode& element);

    // The context's editor flag: editable templates become keyframed in the
    // editor and fixed in the game.
    void set_editor_mode(bool editor) { editor_mode_ = editor; }
    bool editor_mode() const { return editor_mode_; }

    float collision_tolerance = 30.0f;
    float collision_radius = 1.0f;
    float linear_damping = 0.1f;
    float angular_damping = 0.1f;
    float friction = 0.5f;
    float restitution = 0.4f;
    std::vector<PhysicsMaterial> materials;
    std::map<script::idstring, std::unique_ptr<BodyTemplate>> templates;
    std::vector<script::idstring> ray_types;

  private:
    bool editor_mode_ = false;
};

} // namespace tvx
