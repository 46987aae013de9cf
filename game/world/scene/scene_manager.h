#pragma once
// SceneManager: one loaded scene (menus, backgrounds, underlays; the World
// is one too). It holds the objects of the object-database files its scene
// file names, the scene's lights (two light sets: ambient cubes and the
// rest), its cameras, fog and global ambient colour, its named animation
// groups, its own materials, gui, culling manager and model locker, and four
// debug line objects.
//
// Scene file: an XML file whose root holds `load_scene` elements; each names
// an object-database file (`file`, through the virtual file system) and
// optionally a materials file (`materials`), and holds the elements applied
// to the loaded objects in order (object, ghost, light,
// default_shadow_light, global_ambient, animation_group, topssurface,
// fog_enable, fog_start, fog_end, fog_color). A scene file or database that
// does not exist loads nothing, without a message; elements that name
// objects the scene does not hold are ignored. Errors of the XML and
// database readers pass through.
//
// `load_scene` always clears first, so a scene holds exactly the databases
// of its last scene file plus what scripts made since. Scripts reach a
// scene through the global the application registered it under.
// Main thread only.

#include "render/material_manager.h"
#include "render/renderable.h"
#include "scene/animation_time.h"
#include "scene/light.h"
#include "scene/object_database.h"
#include "script/library.h"
#include "script/static_member_set.h"
#include "script/strings/id_string.h"
#include "world/scene/animation_group.h"
#include "world/scene/culling_manager.h"
#include "world/scene/scene_services.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class Animatable;
class AtomBatcherRegistry;
class Camera;
class Material;
class Model;
class Object3D;
class PersistentObject;
class RenderDevice;
class RenderSettings;
class Texture;
class ViewPort;
class XMLDocument;
class XMLNode;

namespace type_ids {
inline constexpr std::uint32_t scene_manager = 0x944a990d;
} // namespace type_ids

// Orders the range so that every object comes after the objects it refers
// to (collect_references) and before those that must follow it
// (collect_secondary_references). A cycle is broken at the waiting object
// made first.
void sort_by_dependencies(Animatable** first, Animatable** last);

class SceneManager : public script::LibraryHelper,
                     public script::StaticMemberSet<SceneManager>,
                     public Renderable
{
  public:
    static constexpr std::uint32_t script_class_id = type_ids::scene_manager;
    static constexpr const char* script_class_name = "SceneManager";

    // `texture_folder`: the scene's own texture folder.
    explicit SceneManager(const std::string& texture_folder);
    ~SceneManager() override;
    SceneManager(const SceneManager&) = delete;
    SceneManager& operator=(const SceneManager&) = delete;

    // Script part.
    std::string type_name() override { return "<SceneManager>"; }
    script::MemberTable* member_set() override { return member_table(); }
    bool is_a(std::uint32_t class_id) override { return class_id == type_ids::scene_manager; }
    script::ScriptInterface* cast(std::uint32_t class_id) override;
    static void register_members(script::MemberTable& table);
    // Renderable part: the same type id.
    bool is_a(std::uint32_t class_id) const override { return class_id == type_ids::scene_manager; }
    std::uint32_t type_id() const override { return type_ids::scene_manager; }

    // Hands the scene's renderable part to the view port.
    virtual void add_to_view_port(ViewPort& view_port);
    // Clears the scene, then loads the scene file.
    virtual void load_scene(const std::string& file);
    // Once per frame: the update list, the gui and the culling groups.
    virtual void update();
    // Empties the gui.
    virtual void reset();
    virtual void reset_objects() {}
    // Loads one object-database file into the scene; a missing file loads
    // nothing and is named on standard error.
    virtual void load_object_database(const std::string& file);
    // Applies one child element of a `load_scene` element.
    virtual void load_xml(const XMLNode& element);
    // Reads one `load_scene` element.
    virtual void load_scene_element(const XMLNode& element);
    // unload, then clear_contents.
    virtual void clear();
    // Releases what scripts made: cameras and lights, model locks, the gui's
    // contents, the culling group.
    virtual void unload();
    // The application's start-up hook; the World uses it.
    virtual void startup() {}
    virtual bool is_world() const { return false; }

    // The atom batchers whose batches the scene's batched models join and
    // that are drawn with the scene; null (the default): models are drawn
    // one by one and there is nothing to batch.
    void set_atom_batchers(AtomBatcherRegistry* registry) { atom_batchers_ = registry; }
    AtomBatcherRegistry* atom_batchers() const { return atom_batchers_; }

    // Deletes every loaded object and everything made for them, and returns
    // fog, ambient and materials to their defaults.
    void clear_contents();
    // Keeps the shadow casters the scene file asked for, deletes the others.
    void resolve_shadow_casters();

    // The scene object of the name, or null.
    Object3D* get_object(script::idstring name) const;
    void add_light_set(LightSet& set);
    void remove_light(Light& light);
    // A scene-owned texture of the image name (cube: six faces "_xp" ...
    // "_zn"), handed to the device.
    Texture* create_texture(const std::string& name, bool cube);
    // Parses the light's type text and makes its projection texture.
    void apply_light_type(Light& light, const std::string& type_text, const std::string& texture_name);
    Camera* create_camera();
    // args: optional type text, optional projection texture name.
    Light* create_light(const script::ScriptValueVector& args);
    // Only cameras and lights that the scene made are deleted; others and
    // null are ignored.
    void delete_camera(Camera* camera);
    void delete_light(Light* light);
    // Updates the object once and takes it off the update list; null does
    // nothing.
    void freeze(Object3D* object);
    Material* material(script::idstring name);

    // Animation groups; a name that is not a group changes nothing and
    // answers 0 or false.
    void play(script::idstring group, float speed);
    void play_to(script::idstring group, float target, float unused);
    void stop(script::idstring group);
    void set_time(script::idstring group, float time);
    float time(script::idstring group) const;
    float length(script::idstring group) const;
    bool has_animation(script::idstring group) const;
    bool is_playing(script::idstring group) const;

    // Ambient cubes: script arguments (lights vector, file) and (file,
    // optional offset).
    void save_ambient_cubes(const script::ScriptValueVector& args);
    void load_ambient_cubes(const script::ScriptValueVector& args);

    // The global ambient colour as red, green, blue (0..1).
    Vector3 ambient() const;
    void set_ambient(const Vector3& rgb);
    void set_global_shadow_caster(Light* light) { global_shadow_caster = light; }
    void lock_models(script::idstring lock, script::ScriptValue models, bool flag, float lower, float upper);
    void unlock_models(script::idstring lock) { model_locker->remove_lock(lock); }
    void set_lock_enable(script::idstring lock, bool enable) { model_locker->set_enabled(lock, enable); }

    // Draws the scene (Renderable).
    void render(RenderDevice& device) override;
    // The pass value of the culled objects' drawing, and whether the gui
    // and the debug lines are drawn over them (the World chooses by view
    // port).
    // `settings` is the record drawn with (may be null).
    virtual std::uint32_t culling_pass(const RenderSettings* /*settings*/) const { return 0x22; }
    virtual bool draws_overlays(const RenderSettings* /*settings*/) const { return true; }
    // What a subclass draws after the gui when overlays are drawn.
    virtual void render_overlays(RenderDevice& /*device*/) {}
    // What a subclass draws after the overlays (the debug lines), also when
    // none are drawn.
    virtual void render_after_overlays(RenderDevice& /*device*/) {}
    // What a subclass puts into the global render settings for its drawing
    // (restored after it), once the scene's own values are in; `camera` is
    // the camera drawn with (may be null).
    virtual void prepare_render_settings(RenderSettings& /*settings*/, Camera* /*camera*/) {}

    // Application paused: debug lines in places 1 and 2 keep their lines.
    static bool application_paused;
    // The context's texture folder, searched first for the scenes' images.
    static std::string context_texture_folder;

    std::unique_ptr<GlobalMaterialManager> materials;
    std::unique_ptr<ModelLocker> model_locker;
    std::map<script::idstring, Object3D*> objects;
    std::vector<std::unique_ptr<PersistentObject>> owned_objects;
    std::vector<Animatable*> updated_objects;
    std::vector<Object3D*> created_objects;
    LightSet lights;
    LightSet ambient_cube_lights;
    Light* global_shadow_caster = nullptr;
    std::vector<LightSet*> light_sets;
    std::map<script::idstring, std::int32_t> shadow_methods;
    std::unique_ptr<culling_manager::CullingManager> culling_manager;
    // The scene's own group (no owner, world view ports, enabled); it goes
    // before the manager.
    std::unique_ptr<culling_manager::Group> culling_group;
    Camera* camera = nullptr;
    std::vector<std::unique_ptr<ObjectDatabase>> object_databases;
    AnimationGroupMap animation_groups;
    std::unique_ptr<SceneGui> gui;
    const std::vector<std::string>* texture_folders = nullptr;
    std::vector<std::unique_ptr<std::vector<std::string>>> texture_folder_lists;
    std::string texture_folder;
    std::string database_folder;
    std::unique_ptr<LineObject3D> debug_lines[4];
    bool fog_enabled = false;
    float fog_start = 100.0f;
    float fog_end = 2000.0f;
    std::uint32_t fog_color = 0x00404040;
    std::uint32_t global_ambient = 0;
    // The renderable part's visible flag: a hidden scene draws nothing.
    bool visible = true;
    // Frames updated (read by the application's checks).
    std::uint32_t update_count = 0;

  protected:
    // The steps of update, for a scene that does its own work between them:
    // the scene's debug lines in the render system's places until the
    // answer goes; the lines in those places emptied (or kept while the
    // application is paused); the update list; the culling groups with the
    // scene's lights. The gui's update goes between the last two.
    [[nodiscard]] DebugLineSwap begin_frame_lines();
    void take_frame_lines();
    void update_objects();
    void update_culling_groups();

    // Called when a camera or light the scene made is about to be deleted,
    // so that nothing keeps pointing at it.
    virtual void forget_object(Object3D* object);

    // The document of the scene or world file being read (null between
    // loads), through which problems find their elements' lines even when
    // the document came from its parse cache.
    const XMLDocument* loading_document_ = nullptr;
    // "<file> (line N)" of an element of the file being read.
    std::string element_place(const std::string& file, const XMLNode& element) const;

  private:
    AtomBatcherRegistry* atom_batchers_ = nullptr;
    // The scene's own folder list, searched while no database is loaded.
    std::vector<std::string> own_folder_list_;
    // The database loaded by the element being read, or null.
    ObjectDatabase* element_database_ = nullptr;
    // The scene file being read (empty between loads), named in the
    // problems its elements meet.
    std::string scene_file_loading_;
    // " (named by <scene file>)" while a scene file is read, else empty.
    std::string loaded_from() const;

    void apply_object_element(const XMLNode& element);
    void make_batched_instance(Model& model, script::idstring structure, script::idstring group);
    void add_to_animation_group(script::idstring group, Object3D& object);
    void remove_created(Object3D* object);
    void point_parsers_at_folders(ObjectDatabase& database);
};

} // namespace tvx
