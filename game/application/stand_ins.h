#pragma once
// Minimal stand-ins for subsystems that are not built yet: the least that the
// application's start-up, frame step and main-script start call on them. Each
// keeps the name and the operations the application uses; the real subsystem
// replaces it. Nothing here draws, plays, simulates or loads.

#include "application/renderer_settings.h"
#include "render/device/render_device.h"
#include "render/line_object.h"
#include "render/render_settings.h"
#include "scene/math/vector3.h"

namespace tvx {
class Object3D;
}
#include "scene/object_database.h"
#include "script/library.h"
#include "script/static_member_set.h"
#include "script/strings/id_string.h"
#include "world/scene_manager.h"
#include "world/underlay.h"
#include "world/unit_manager.h"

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

// The World's occluder data: occluder polygons of 16-byte entries.
struct OccluderSet
{
    std::vector<std::vector<float>> occluders;
};

// The level object: a scene whose update takes the game step. Until the
// World is built it is a plain scene under the name "<World>". It owns the
// unit manager and is where units are spawned and deleted.
class World : public SceneManager, public UnitDeleter
{
  public:
    explicit World(const std::string& texture_folder)
        : SceneManager(texture_folder), unit_manager_(nullptr, this)
    {
        s_instance = this;
    }
    std::string type_name() override { return "<World>"; }
    ~World() override;
    static World* instance() { return s_instance; }
    bool is_world() const override { return true; }
    using SceneManager::update;
    // The game step: the units before the step, the scene, then the units
    // after it.
    void update(float step)
    {
        unit_manager_.pre_update();
        SceneManager::update();
        unit_manager_.update();
        last_step = step;
    }

    // Units. Without a network session every unit is made and deleted here.
    Unit* spawn_unit(script::idstring type, const Vector3& position, const GQuat& rotation,
                     const script::ScriptValue& script_data);
    // Does nothing while every unit is being deleted.
    void delete_unit(Unit& unit) override;
    void destroy_unit(Unit& unit) { unit_manager_.delete_unit(unit); }
    void delete_all_units();
    void update_unit_manager() { unit_manager_.update(); }
    void preload_unit(script::idstring type, bool with_textures)
    {
        unit_manager_.factory().preload_unit(type, with_textures);
    }
    void load_textures(script::idstring type) { unit_manager_.factory().load_textures(type); }
    void unload_textures(script::idstring type) { unit_manager_.factory().unload_textures(type); }
    UnitManager& unit_manager() { return unit_manager_; }
    // The application's unit database; units are made from its types.
    void set_unit_database(UnitDatabase* database) { unit_manager_.factory().set_database(database); }
    // Depth of delete_all_units calls under way (all worlds together).
    static int bulk_deletion_depth() { return s_bulk_deletion_depth; }

    // The level goes: every atom batcher is deleted (the registry, when
    // there is one, is reset), then the scene is cleared.
    void clear() override;
    // Every unit and atom batcher's batches go, then the scene unloads.
    void unload() override;

    OccluderSet occluder_set;
    float last_step = -1.0f;

  private:
    UnitManager unit_manager_;
    static inline World* s_instance = nullptr;
    static inline int s_bulk_deletion_depth = 0;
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

// What the application's render set-up members were asked: the device's
// shader libraries, the texture database's dynamic scope and the global
// materials.
struct RenderSetup
{
    std::vector<std::string> queued_shader_libraries;
    std::vector<std::string> shader_libraries;
    std::vector<std::string> dynamic_scope_files;
    std::vector<std::string> global_material_files;
};

} // namespace tvx
