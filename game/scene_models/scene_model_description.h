#pragma once
// The parsed scene-model description of one ".xml" file of the objects
// folder (root element `dynamic_object`): the one model file it names and how
// that file's objects become a unit's scene model. A description is read once
// per file by SceneModelLoader::parse and shared by every instance built from
// it; the first instance fills its object index and bounds.
//
// Bodies and phantoms are read into `physics` (with the body-template
// database; without one none are read). Water surfaces are read once into
// `water_surfaces`, over no meshes: every instance copies them over its own
// clones of the meshes (the loader's water step). The elements that other
// subsystems build (effect surfaces, water surfaces, landscapes, vehicles,
// cloth, merge patches, decal meshes, constraints and point detectors) are
// kept as copies in `deferred`; the instance builds for them the
// index-keeping null entries of effect surfaces and the parts of the
// factories registered in the loader's settings (scene_model_parts.h).

#include "physics/constraints.h"
#include "physics/physic_description.h"
#include "physics_effects/point_sweep_detector.h"
#include "utility/math/vector3.h"
#include "script/strings/id_string.h"
#include "utility/xml_node.h"
#include "water/water_surface.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class DecalMesh;
class GeneralImageParser;
class SimpleTexture;
using script::idstring;

struct GraphicObjectSettings
{
    static constexpr std::int32_t no_limit = 2147483647;

    bool shadow_caster = false;
    bool hidden = false;
    float max_distance = -1.0f;
    std::int32_t min_update_lod = 0;
    std::int32_t max_update_lod = no_limit;
    std::int32_t min_draw_lod = 0;
    std::int32_t max_draw_lod = no_limit;
    idstring instance_struct;
    idstring instance_group;
};

struct LodObjectDescription
{
    std::vector<idstring> objects;
    idstring orientation_object;
};

struct GraphicGroupDescription
{
    idstring name;
    std::vector<idstring> objects;
    bool start_active = true;
    idstring culling_object;
};

struct SweeperDescription
{
    SweeperDescription();
    ~SweeperDescription();
    SweeperDescription(SweeperDescription&&) noexcept;
    SweeperDescription& operator=(SweeperDescription&&) noexcept;

    Vector3 from_local;
    Vector3 to_local;
    float life = 0.0f;
    float width_factor = 0.0f;
    std::uint32_t color = 0;
    // The `texture` attribute's image, read from the model file's texture
    // folders, and the texture over it (handed to the render device when
    // read); both null without the attribute. Every sweep of the
    // description draws with it.
    std::string texture_name;
    std::unique_ptr<SimpleTexture> texture;
    std::unique_ptr<GeneralImageParser> texture_source;
    bool follow = false;
    idstring object;
    idstring group_name;
    idstring render_template;
};

struct EffectSurfaceDescription
{
    idstring name;
    idstring object;
};

struct AnimationGroupDescription
{
    idstring name;
    bool playing = true;
    float start_time = 0.0f;
    bool random = false;
};

struct SearchMapDescription
{
    idstring name;
    std::vector<idstring> objects;
};

struct AmbientSoundDescription
{
    idstring source;
    idstring cue;
    idstring bank;
};

struct SceneModelBounds
{
    Vector3 min;
    Vector3 max;
    float radius = 0.0f;
    std::uint32_t kind = 0;
};

class SceneModelDescription
{
  public:
    explicit SceneModelDescription(std::string file_name);
    ~SceneModelDescription();
    SceneModelDescription(const SceneModelDescription&) = delete;
    SceneModelDescription& operator=(const SceneModelDescription&) = delete;

    // The index of an object name, or -1.
    std::int32_t object_index_of(idstring name) const;
    // The settings of the name, or null.
    const GraphicObjectSettings* settings_of(idstring name) const;

    std::uint32_t use_count = 0;
    std::string name;
    std::string model_file;
    std::string materials;
    idstring author_name;
    std::string author_text;
    std::uint32_t data_size = 0;
    std::uint32_t viewports = 1;
    bool bounds_known = false;
    SceneModelBounds bounds;
    idstring orientation_object;
    std::map<idstring, std::int32_t> object_index;
    idstring animation_set;
    std::map<idstring, GraphicObjectSettings> object_settings;
    std::map<idstring, LodObjectDescription> lod_objects;
    std::vector<GraphicGroupDescription> graphic_groups;
    std::vector<SweeperDescription> sweepers;
    std::vector<EffectSurfaceDescription> effect_surfaces;
    std::map<idstring, std::uint32_t> effect_surface_index;
    std::vector<idstring> occluders;
    // Point-detector name to its position among the detectors.
    std::map<idstring, std::uint32_t> collision_listener_index;
    std::uint32_t collision_listener_count = 0;
    // The point detectors by listener index: the definition and the body it
    // sweeps (no points: refused, the listener reports nothing).
    struct PointDetectorDescription
    {
        PointSweepDefinition definition;
        idstring body;
        bool valid = false;
    };
    std::vector<PointDetectorDescription> point_detectors;
    std::map<idstring, idstring> animation_group_objects;
    std::vector<AnimationGroupDescription> animation_groups;
    std::vector<SearchMapDescription> search_maps;
    std::vector<AmbientSoundDescription> ambient_sounds;
    // Bodies and phantoms, in document order.
    PhysicDescriptionSet physics;
    // The `constraints` element, read against the model file's objects (a
    // later element replaces an earlier one); every instance builds them
    // between its own bodies. Empty without one.
    std::vector<std::unique_ptr<ConstraintsInit>> constraints;
    // The meshes of the `decal_surfaces` element (a later element replaces
    // an earlier one); null without one.
    std::unique_ptr<DecalMesh> decal_mesh;
    // The water surfaces with the `name` of their elements, in document
    // order, as read from the elements (states and model entries; no
    // meshes); every instance gets a copy of each.
    struct WaterSurfaceEntry
    {
        idstring name;
        std::unique_ptr<WaterSurface> surface;
    };
    std::vector<WaterSurfaceEntry> water_surfaces;
    // A name to the position of its surface; the first surface of a name
    // keeps it.
    std::map<idstring, std::uint32_t> water_surface_index;
    // Elements kept for subsystems that build them (see the file comment),
    // in document order.
    std::vector<std::unique_ptr<XMLNode>> deferred;
    // What a part factory read once from one of `deferred`'s elements, for
    // every instance of the description to build from (a landscape's
    // parameters, whose maps the instances share); keyed by the element,
    // held for as long as the description.
    std::map<const XMLNode*, std::shared_ptr<void>> part_data;
    // Named `dynamic_object`; copies of the elements the reader does not
    // know, read-only once parsing ends.
    XMLNode script_data;
    bool unreferenced_texture_release = false;
};

} // namespace tvx
