#pragma once
// Minimal stand-ins for subsystems that are not built yet: the least that the
// application's start-up, frame step and main-script start call on them. Each
// keeps the name and the operations the application uses; the real subsystem
// replaces it. Nothing here draws, plays, simulates or loads.

#include "render/device/render_device.h"
#include "render_setup/layer_manager.h"
#include "application/renderer_settings.h"
#include "render/render_settings.h"
#include "render/line_object.h"
#include "scene/math/vector3.h"

namespace tvx {
class Object3D;
}
#include "script/strings/id_string.h"
#include "script/library.h"
#include "script/static_member_set.h"
#include "scene/object_database.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

// A script-visible object with its class's type name and no members yet.
class StandInScriptObject : public tvx::script::LibraryHelper
{
  public:
    explicit StandInScriptObject(std::string type_name) : type_name_(std::move(type_name)) {}
    std::string type_name() override { return type_name_; }
    tvx::script::MemberTable* member_set() override;

  private:
    std::string type_name_;
};

// One scene (menus, backgrounds; the World is one too). It loads the object
// databases of a scene file (`load`) and answers its objects by name
// (`get_object`); nothing is drawn yet.
class SceneManager : public StandInScriptObject, public tvx::script::StaticMemberSet<SceneManager>
{
  public:
    explicit SceneManager(const std::string& texture_folder, const char* type_name = "<SceneManager>")
        : StandInScriptObject(type_name), texture_folder(texture_folder)
    {}
    virtual ~SceneManager();
    virtual bool is_world() const { return false; }
    virtual void startup() {}
    virtual void reset() {}
    virtual void update(float /*step*/) { ++update_count; }

    tvx::script::MemberTable* member_set() override
    {
        return tvx::script::StaticMemberSet<SceneManager>::member_table();
    }
    static void register_members(tvx::script::MemberTable& table);

    // Empties the scene, then loads the object database named by the `file`
    // of every `load_scene` element of the XML file and sets up its models.
    // A scene file or database that does not exist loads nothing.
    void load_scene(const std::string& file);
    // Deletes every loaded object.
    void clear();
    // The loaded scene-graph object of that name (the first database's when
    // several hold it), or null.
    tvx::Object3D* get_object(tvx::script::idstring name) const;
    tvx::script::ScriptValue script_get_object(tvx::script::idstring name) const;

    std::string texture_folder;
    std::uint32_t update_count = 0; // counted by update, for the frame step's checks
    std::vector<std::unique_ptr<tvx::ObjectDatabase>> object_databases;
    std::map<tvx::script::idstring, tvx::PersistentObject*> objects;

  private:
    void load_object_database(const std::string& file);
};

class Underlay : public SceneManager
{
  public:
    explicit Underlay(const std::string& texture_folder) : SceneManager(texture_folder, "<Underlay>") {}
};

// The World's occluder data: occluder polygons of 16-byte entries.
struct OccluderSet
{
    std::vector<std::vector<float>> occluders;
};

class World : public SceneManager
{
  public:
    explicit World(const std::string& texture_folder) : SceneManager(texture_folder, "<World>")
    {
        s_instance = this;
    }
    ~World() override
    {
        if (s_instance == this)
            s_instance = nullptr;
    }
    static World* instance() { return s_instance; }
    bool is_world() const override { return true; }
    void update(float step) override
    {
        ++update_count;
        last_step = step;
    }
    void delete_all_units() {}
    void update_unit_manager() {}

    OccluderSet occluder_set;
    float last_step = -1.0f;

  private:
    static inline World* s_instance = nullptr;
};

class ScriptSearch : public StandInScriptObject
{
  public:
    ScriptSearch() : StandInScriptObject("<ScriptSearch>") {}
    void update() {}
    void clear() {}
};

class DeflectionManager : public StandInScriptObject
{
  public:
    DeflectionManager() : StandInScriptObject("<DeflectionManager>") {}
    static DeflectionManager* instance();
    static void update_global(float /*step*/) {}
    static void clear_global() {}
};

class Save : public StandInScriptObject
{
  public:
    Save() : StandInScriptObject("<Save>") {}
    void process_pending_load() {}
};

class Network : public StandInScriptObject
{
  public:
    Network() : StandInScriptObject("<Network>") {}
    void load_config(const std::string& /*file*/) {}
    void set_simulation(float, float, float, bool) {}
    void update() {}
};

class Gamespy : public StandInScriptObject
{
  public:
    Gamespy() : StandInScriptObject("<Gamespy>") {}
    void update(bool /*dispatch*/) {}
};

// The render set-up services the application's members drive: the render
// method database's documents, the device's shader libraries, the layer
// manager's post processors, the texture database's dynamic scope and the
// global materials. Records what it is asked; nothing is rendered.
// The layer manager's post processors are inherited; the effect instances
// they hold are owned here.
struct RenderSetup : LayerManager
{
    ~RenderSetup();
    RenderSetup() = default;
    RenderSetup(const RenderSetup&) = delete;
    RenderSetup& operator=(const RenderSetup&) = delete;

    // The render system's own document first; loads are counted per name.
    std::vector<std::string> template_documents{"render_system"};
    std::map<std::string, int> template_reads;
    int template_rebuilds = 0;
    std::vector<std::string> queued_shader_libraries;
    std::vector<std::string> shader_libraries;
    std::vector<std::string> dynamic_scope_files;
    std::vector<std::string> global_material_files;

    // Replaces the post processor's effect instance; the new instance.
    tvx::script::LibraryHelper* start_effect(PostProcessor& processor, tvx::script::idstring effect);
};

} // namespace tvx
