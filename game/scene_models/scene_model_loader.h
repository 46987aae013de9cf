#pragma once
// SceneModelLoader: the unit factory's loader of scene models. It keeps two
// caches that live until `clear`: parsed descriptions by description file
// name, and loaded model files (".tarvex" object databases) by the pair
// (model file path, materials path). A model file is read once; its objects
// are the shared originals every instance is cloned from, and the clones of
// live instances are kept in the loader's clone manager.
//
// Paths: description names are relative to the objects folder; model-file
// paths are normalised (backslashes, lower case) and must stay inside the
// virtual file system: a path with a ".." part or a drive letter is refused
// like a file that is not there.
//
// Failures: a description that cannot be had (missing file, wrong root,
// `tarvex` missing or not first among the elements that need it, missing
// model file) makes `parse` answer null and `why()` name the file and the
// reason; a second `tarvex` element and a point detector naming no body
// throw with the engine's messages. Nothing is cached after a failure.

#include "scene/clone_manager.h"
#include "utility/math/gquat.h"
#include "utility/math/vector3.h"
#include "scene_models/scene_model_description.h"
#include "scene_models/scene_model_parts.h"
#include "world/units/unit_model.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tvx {

class Animatable;
class AnimationDefinitionDatabase;
class BodyTemplateDatabase;
class GlobalMaterialManager;
class HwUploadableResource;
class LightSet;
class Model;
class NovodexInterface;
class Object3D;
class PersistentObject;
class SceneModelInstance;
class ScriptSearch;
class SoundDevice;

namespace culling_manager {
class CullingManager;
}

// Where the loader finds its files and the services an instance uses;
// null services are skipped: no ambient sounds without a sound device,
// no animator without animation definitions, no physics descriptions
// without body templates.
struct SceneModelLoaderSettings
{
    std::string objects_folder = "\\data\\objects\\";
    std::string textures_folder = "\\data\\textures\\";
    culling_manager::CullingManager* culling = nullptr;
    LightSet* scene_lights = nullptr;
    // The sound device of the moment, asked at each spawn: the
    // application may change its device at run time.
    std::function<SoundDevice*()> sounds = nullptr;
    AnimationDefinitionDatabase* animations = nullptr;
    BodyTemplateDatabase* body_templates = nullptr;
    // The effect scenes that cook the mirrored meshes of the physics
    // descriptions as they are read (null: none).
    NovodexInterface* effect_scenes = nullptr;
    // The editor keeps every model's data; outside it the hidden
    // collision models ("col_*", "coll_*", "phantom") let theirs go.
    bool editor = false;
    // Models keep one atom per material (the "keep_materials" mode)
    // instead of merging the atoms of equivalent materials.
    bool keep_materials = false;
    // Run between the files a preload reads, so that periodic duties
    // keep going.
    std::function<void()> between_loads = nullptr;
    // The registry whose named search maps the descriptions' search
    // maps are, asked at each spawn; none (or null) leaves the objects
    // out of every map.
    std::function<ScriptSearch*()> search = nullptr;
    // Builders of instance parts by the element name of a deferred
    // element (see scene_model_parts.h).
    std::map<std::string, SceneModelPartFactory> parts = {};
    // The time motion sweeps sample in, in seconds: the run's "game" time
    // (null: their time stands at 0).
    std::function<float()> sweep_clock = nullptr;
};

class SceneModelLoader : public UnitModelLoader
{
  public:
    // One loaded model file: the shared originals.
    struct TvxDatabase
    {
        TvxDatabase() = default;
        ~TvxDatabase();
        TvxDatabase(const TvxDatabase&) = delete;
        TvxDatabase& operator=(const TvxDatabase&) = delete;

        // The named scene object, or null.
        Object3D* find(idstring name) const;

        std::vector<PersistentObject*> objects;
        std::map<idstring, Object3D*> names;
        std::vector<std::string> texture_folders;
        // The file's own materials (from its materials file); deleted after
        // the objects that use them.
        std::unique_ptr<GlobalMaterialManager> materials;
        // Vertex and index data kept in memory after upload for effect
        // surfaces, each once.
        std::set<const HwUploadableResource*> kept_sources;
        // Whether the drawing data of the hidden collision models was let go
        // (once per file: a second release would take another user's share).
        bool collision_data_released = false;
        // Models that an atom-batched copy replaced in objects and names.
        std::vector<std::unique_ptr<Model>> replaced_models;
        idstring author_name;
        std::string author_text;
        std::uint32_t data_size = 0;
    };

    using Settings = SceneModelLoaderSettings;

    SceneModelLoader();
    explicit SceneModelLoader(Settings settings);
    ~SceneModelLoader() override;
    SceneModelLoader(const SceneModelLoader&) = delete;
    SceneModelLoader& operator=(const SceneModelLoader&) = delete;

    const Settings& settings() const { return settings_; }
    void set_settings(Settings settings) { settings_ = std::move(settings); }

    // Reads the description file into a new cached description; null (with
    // why() set) when it cannot be had.
    SceneModelDescription* parse(const std::string& file_name, bool acquire_textures,
                                 std::uint32_t owner_tag);
    // The cached description, or null.
    SceneModelDescription* find_description(const std::string& file_name) const;
    // The description's model file, read on first use; null when it cannot
    // be opened.
    TvxDatabase* load_model_file(SceneModelDescription& description, bool acquire_textures,
                                 std::uint32_t owner_tag);
    static std::string model_file_key(const SceneModelDescription& description);
    std::size_t model_file_count() const { return model_files_.size(); }
    std::size_t description_count() const { return descriptions_.size(); }
    // The description's script data, parsing it when needed; null when it
    // cannot be parsed.
    const XMLNode* model_script_data(const std::string& file_name) override;

    // Builds a unit's instance; null (why() set) when the description or its
    // model file cannot be had. A failure midway leaves nothing behind.
    std::unique_ptr<SceneModelInstance> load_instance(const std::string& file_name, const Vector3& position,
                                                      const GQuat& rotation, idstring unit_type);
    void release(std::unique_ptr<SceneModelInstance> instance);

    // The unit factory's side.
    std::unique_ptr<UnitModel> load(const std::string& model_file, const Vector3& position,
                                    const GQuat& rotation, const std::string& type_name,
                                    const std::string& texture_set) override;
    void preload(const std::string& model_file, const std::string& texture_set, bool with_textures,
                 const std::string& type_name) override;
    void release_instance(std::unique_ptr<UnitModel> instance) override;
    // Make the textures of a cached description's model file resident, or
    // release them; nothing for a file not in the caches.
    void acquire_textures(const std::string& file_name);
    void release_textures(const std::string& file_name);
    void acquire_file(const std::string& file_name) override { acquire_textures(file_name); }
    void release_file(const std::string& file_name) override { release_textures(file_name); }
    // Drops the clones and every cached description and model file; those
    // that instances still alive use stay until the next clear after their
    // release.
    void clear() override;

    CloneManager& clones() { return clones_; }
    std::size_t live_instance_count() const { return live_.size(); }

    // Element readers; they act on the current model file.
    void parse_graphic_object(const XMLNode& element);
    void parse_lod_object(const XMLNode& element);
    void parse_graphic_group(const XMLNode& element);
    void parse_graphic_child(const XMLNode& element);
    void parse_graphic_children(const XMLNode& element);
    void parse_light(const XMLNode& element, bool acquire_textures);

  private:
    friend class SceneModelInstance;

    struct ModelFileKey
    {
        std::string model;
        std::string materials;
        friend bool operator<(const ModelFileKey& a, const ModelFileKey& b)
        {
            return std::tie(a.model, a.materials) < std::tie(b.model, b.materials);
        }
    };

    // The steps of load_instance, in order: the clones of the model file's
    // objects, sorted by class; their index, the level-of-detail sets and
    // their placement; motion sweeps, bodies and phantoms, the animator,
    // constraints and animation groups; the description's bounds (once),
    // occluders, ambient sounds and culling groups.
    struct ClonedObjects
    {
        std::vector<Object3D*> nodes;
        std::vector<Animatable*> animatables;
    };
    ClonedObjects clone_objects(SceneModelInstance& instance, const TvxDatabase& file);
    void index_objects(SceneModelInstance& instance, const std::vector<Object3D*>& nodes);
    void build_lod_sets(SceneModelInstance& instance);
    void place_objects(SceneModelInstance& instance, const std::vector<Animatable*>& animatables,
                       const Vector3& position, const GQuat& rotation);
    void build_sweepers(SceneModelInstance& instance);
    void build_bodies(SceneModelInstance& instance);
    void build_animator(SceneModelInstance& instance, const Vector3& position, const GQuat& rotation);
    void collect_root_objects(SceneModelInstance& instance);
    void build_constraints(SceneModelInstance& instance);
    // The copies of the description's water surfaces over the instance's
    // meshes, once they are placed.
    void build_water_surfaces(SceneModelInstance& instance);
    void build_parts(SceneModelInstance& instance);
    void build_animation_groups(SceneModelInstance& instance);
    void measure_bounds(SceneModelInstance& instance);
    void start_random_animation_groups(SceneModelInstance& instance);
    void collect_occluders(SceneModelInstance& instance);
    void collect_search_entries(SceneModelInstance& instance);
    void build_decal_surfaces(SceneModelInstance& instance);
    void build_ambient_sounds(SceneModelInstance& instance);
    void build_culling_groups(SceneModelInstance& instance);

    void parse_tarvex(const XMLNode& element, bool acquire_textures, std::uint32_t owner_tag);
    void parse_sweepers(const XMLNode& element);
    void parse_animation_group(const XMLNode& element);
    void parse_effect_surface(const XMLNode& element);
    void parse_water_surface(const XMLNode& element);
    void apply_object_settings();
    // Models with an atom-batcher structure become batched instances in the
    // model file, once.
    void batch_instanced_models();
    void release_collision_model_data();
    std::unique_ptr<TvxDatabase> read_model_file(const SceneModelDescription& description,
                                                 bool acquire_textures, std::uint32_t owner_tag);
    TvxDatabase* cached_model_file(const SceneModelDescription& description) const;

    Settings settings_;
    std::map<std::string, std::unique_ptr<SceneModelDescription>> descriptions_;
    CloneManager clones_;
    std::map<ModelFileKey, std::unique_ptr<TvxDatabase>> model_files_;

    // Instances not yet released: `clear` keeps what they use.
    std::set<const SceneModelInstance*> live_;
    // The description and model file of the parse under way.
    SceneModelDescription* parsing_ = nullptr;
    TvxDatabase* current_ = nullptr;
};

} // namespace tvx
