#pragma once
// Minimal stand-ins for subsystems that are not built yet: the least that the
// application's start-up, frame step and main-script start call on them. Each
// keeps the name and the operations the application uses; the real subsystem
// replaces it. Nothing here draws, plays, simulates or loads.

#include "application/render_device.h"
#include "application/renderer_settings.h"
#include "script/id_string.h"
#include "script/library.h"

#include <cstdint>
#include <string>
#include <vector>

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

// One scene (menus, backgrounds; the World is one too). Loads nothing.
class SceneManager : public StandInScriptObject
{
  public:
    explicit SceneManager(const std::string& texture_folder, const char* type_name = "<SceneManager>")
        : StandInScriptObject(type_name), texture_folder(texture_folder)
    {}
    virtual ~SceneManager() = default;
    virtual bool is_world() const { return false; }
    virtual void startup() {}
    virtual void reset() {}
    virtual void update(float /*step*/) { ++update_count; }

    std::string texture_folder;
    std::uint32_t update_count = 0; // counted by update, for the frame step's checks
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

// Input: the typed text and the current edit key that the frame step writes.
class Input : public StandInScriptObject
{
  public:
    Input() : StandInScriptObject("<Input>") {}
    bool any_input() const { return false; }
    void run_triggers() {}
    void shutdown() {}
    void unacquire_all() { ++unacquire_count; }
    void update() {}

    std::string text;
    tvx::script::idstring edit_key;
    int unacquire_count = 0;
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

class VideoTextureRegistry : public StandInScriptObject
{
  public:
    VideoTextureRegistry() : StandInScriptObject("<VideoTextureRegistry>") {}
    void load_definitions(const std::string& /*file*/) {}
    void update() {}
    void pause_all() {}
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

namespace tvx {

// A debug line object; segments added while it is disabled are dropped.
class LineObject3D
{
  public:
    void clear() { segments = 0; }
    void set_enabled(bool on) { enabled = on; }
    void add_line()
    {
        if (enabled)
            ++segments;
    }

    bool enabled = true;
    int segments = 0;
};

} // namespace tvx

// The global render-settings record: the fields the shell writes.
struct RenderSettings
{
    const void* camera = nullptr;
    float zoom_scale = 1.0f;
    float aspect_factor = 1.0f;
};

// Stands in for the Direct3D device until the render layer exists: every
// operation is the empty device's, except that a mode with a size can be set
// and frames are "presented".
class StandInRenderDevice : public tvx::EmptyRenderDevice
{
  public:
    bool set_mode(const tvx::RenderDeviceParameters& parameters) override
    {
        auto resolution = parameters.resolution();
        return resolution.first >= 1.0f && resolution.second >= 1.0f;
    }
    void set_clear_colour(std::uint32_t argb) override { clear_colour_ = argb; }
    std::uint32_t clear_colour() override { return clear_colour_; }
    bool present() override
    {
        ++presented;
        return true;
    }
    std::uint32_t presented = 0;

  private:
    std::uint32_t clear_colour_ = 0x00000060;
};
