#pragma once
// The application singleton: builds every manager of the game in a fixed order
// (init), runs the main loop (run) with one frame step per turn (update),
// starts and restarts the main script, and takes everything down in its own
// order when deleted.

#include "application/main_script.h"
#include "render/device/render_device.h"
#include "application/renderer_settings.h"
#include "application/stand_ins.h"
#include "scene/video_texture.h"
#include "cameras/application_view_port.h"
#include "input/input.h"
#include "scene/camera.h"
#include "script/strings/id_string.h"
#include "script/library.h"
#include "script/static_member_set.h"
#include "scene/math/gquat.h"
#include "scene/math/vector3.h"
#include "utility/singleton.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Context;
namespace tvx {
class StatsBlock;
class XMLDocument;
class ScriptXMLNode;
} // namespace tvx
class SystemInfo;
class VideoPlayer;
namespace tvx::script {
class ScriptRTE;
class ScriptTCList;
} // namespace tvx::script

namespace tvx {
class Win32Window;
class TimerManager;
class SoundDevice;
class ProxySoundDevice;
} // namespace tvx

// One entry of the scene table: the scene and how it is drawn.
struct SceneRenderConfig
{
    // View-port class id -> (post-processor name, active) pairs.
    std::map<std::uint32_t, std::vector<std::pair<tvx::script::idstring, bool>>> post_processors;
    bool device_flag = false;
    std::uint32_t pre_clear_flags = 0;
    std::uint32_t post_clear_flags = 0;
    SceneManager* scene = nullptr; // null for a scene of an unknown type
};

// View-port class ids of the scene configuration.
constexpr std::uint32_t world_viewport_class_id = WorldViewPort::script_class_id;
constexpr std::uint32_t scene_viewport_class_id = SceneViewPort::script_class_id;
constexpr std::uint32_t stelvane_viewport_class_id = StelvaneViewPort::script_class_id;

// "surface" 1, "depth" 2, "stencil" 4, "|"-separated; other words add nothing.
std::uint32_t parse_clear_flags(const std::string& text);
// "default" bit 1, "stelvane" bit 2, "|"-separated.
std::uint32_t parse_viewport_flags(const std::string& text);
// Bit 1: WorldViewPort, SceneViewPort; bit 2: StelvaneViewPort.
std::vector<std::uint32_t> viewport_flags_to_words(std::uint32_t flags);

class Application : public tvx::Singleton<Application>,
                    public tvx::script::LibraryHelper,
                    public tvx::script::StaticMemberSet<Application>
{
  public:
    Application();
    virtual ~Application();

    static Application* instance() { return tvx::Singleton<Application>::instance(); }
    static bool exists() { return tvx::Singleton<Application>::exists(); }

    // Script library: the global "Application".
    std::string type_name() override { return "<Application>"; }
    tvx::script::MemberTable* member_set() override { return member_table(); }
    static void register_members(tvx::script::MemberTable& table);

    // Script members the main loop needs.
    void quit() { quit_requested = true; }
    bool is_paused() const { return paused; }
    void set_pause(bool pause) { requested_pause = pause; }
    // Queues a main-script start for the next frame step (the argument
    // defaults to the script name).
    void exec(const std::string& script, const std::string& context);
    void script_quit();
    void script_set_pause(bool pause);
    void script_exec(const std::string& script, const std::string& context);
    std::string running() const { return main_script_name; }
    // The three timed-callback lists (null until init builds them).
    tvx::script::ScriptTCList* script_tc_running() { return tc_running; }
    tvx::script::ScriptTCList* script_tc_paused() { return tc_paused; }
    tvx::script::ScriptTCList* script_tc_both() { return tc_both; }
    // Restarts the wall and main timers and the timed-callback lists' clocks.
    void script_reset_timers();
    // Ask the run-time environment for the script call stack and position;
    // nothing is done with the texts.
    void script_stack_dump();
    void script_error(const tvx::script::ScriptValueVector& args);

    // Further script members (application_members.cpp).
    using Args = tvx::script::ScriptValueVector;
    void script_debug(const Args& args);
    void push_debug_scope(const std::string& name);
    void pop_debug_scope() {}
    void reset_profiler() {}
    std::string script_context();
    bool script_debug_build();
    tvx::StatsBlock* make_statsblock(tvx::script::idstring name, tvx::script::idstring template_name);
    void remove_statsblock(tvx::script::idstring name);
    void clear_statsblocks();
    tvx::StatsBlock* get_statsblock(tvx::script::idstring name);
    void load_render_templates(const std::string& file);
    void unload_render_templates(const std::string& file);
    void load_shader_config(const std::string& file);
    void unload_shader_config(const std::string& name);
    tvx::script::ScriptValue set_post_processor_effect(tvx::script::idstring processor, tvx::script::idstring effect);
    tvx::script::ScriptValue get_post_processor_effect(tvx::script::idstring processor);
    tvx::script::idstring get_post_processor_effect_name(tvx::script::idstring processor);
    void reload_post_processor(tvx::script::idstring processor);
    void draw_line(const tvx::Vector3& from, const tvx::Vector3& to, float r, float g, float b);
    void draw_circle(const tvx::Vector3& centre, float radius, float r, float g, float b, const tvx::Vector3& normal);
    void draw_rotation(const tvx::Vector3& position, const tvx::GQuat& rotation);
    void draw_sphere(const tvx::Vector3& centre, float radius, float r, float g, float b);
    void draw_cylinder(const tvx::Vector3& from, const tvx::Vector3& to, float radius, float r, float g, float b);
    void draw_cone(const tvx::Vector3& from, const tvx::Vector3& to, float radius, float r, float g, float b);
    void draw(tvx::script::ScriptValue object, float r, float g, float b);
    void draw_line_unpaused(const tvx::Vector3& from, const tvx::Vector3& to, float r, float g, float b);
    void draw_sphere_unpaused(const tvx::Vector3& centre, float radius, float r, float g, float b);
    bool pause_ai() const { return false; }
    void set_pause_ai(bool) {}
    ApplicationViewPort* create_world_viewport(float x, float y, float width, float height);
    ApplicationViewPort* create_stelvane_viewport(float x, float y, float width, float height);
    ApplicationViewPort* create_scene_viewport(float x, float y, float width, float height);
    tvx::script::ScriptValue create_texture(const Args& args);
    void profile_step(const std::string&) {}
    void profile_end_step() {}
    float script_time();
    bool script_editor();
    tvx::script::idstring script_mode();
    void lock_framerate(int) {}
    void script_render(const Args& args);
    void script_break(int) {}
    void throw_exception(const std::string& message);
    void add_to_dynamic_texture_scope(const std::string& file);
    void unload_dynamic_texture_scope();
    void load_global_material_manager();
    std::string date(const std::string& format);
    tvx::script::ScriptValue running_movie();
    void set_back_buffer_clear(bool) {}
    void set_clear_color(const tvx::Vector3& colour);
    tvx::Vector3 screen_resolution();
    void apply_render_settings();
    bool render_settings_dirty() { return render_settings_rewritten; }
    void autodetect_render_settings();
    std::string host_name();
    int system(const std::string& command_line, bool wait);
    void set_mode(const Args& args);
    void set_brightness(float brightness);
    void set_gamma_ramp(const Args& args);
    void get_gamma_ramp(const Args& args);
    void screenshot(const Args& args);
    void console_command(const std::string&) {}
    std::string version();
    void stats(const std::string&, const std::string&) {}
    std::string get_clipboard();
    void set_clipboard(const std::string& text);
    void disable_sound();
    void enable_sound();
    void restart_sound();
    float get_system_volume();
    void set_system_volume(float volume);
    tvx::Vector3 last_camera_position() { return camera_snapshot.position; }
    void render_info(tvx::script::ScriptValue callback) { render_info_callback = callback; }
    int batch_count() { return frame_statistics[0]; }
    int triangle_count() { return frame_statistics[1]; }
    int texture_switches() { return frame_statistics[2]; }
    int fps() { return frame_statistics[3]; }
    int stall_log_size() { return 0; }
    std::string stall_log_message(int) { return std::string(); }
    float stall_log_age(int) { return 0.0f; }
    void clean(tvx::script::ScriptValue value);
    std::string sample(const Args& args);
    // The level list: a root "levels" holding a copy of the root of every
    // "level.xml" in the levels folder and its subfolders.
    tvx::ScriptXMLNode* levels_xml();
    void reload_levels_xml();

    // Builds every manager in order. False when the start is to be abandoned
    // without an error; every other failure is an exception.
    bool init();
    // The main loop: returns on quit; errors leave it with the script stack
    // recorded (script_stack_text).
    void run();
    // One frame step; true when the program is to quit.
    bool update();
    // Replaces the running main script (script name below script_base,
    // without extension; argument: the level or context name).
    void start_main_script(const std::string& script_name, const std::string& argument);
    void apply_pause();
    // Reads the scene configuration into the scene table.
    void setup_scenes(const std::string& file_name);
    // Reads the renderer settings file into the parameters; false when it
    // cannot be read as XML.
    bool load_renderer_settings(const std::string& file_name,
                                tvx::wd3d::D3DRenderDeviceParameters& parameters);

    const std::string& script_stack_text() const { return script_stack_text_; }

    // Set by the entry point before init.
    tvx::Win32Window* window = nullptr;
    std::string context_file_name = "\\context.xml";

    // State of the loop and the frame step.
    bool quit_requested = false;
    bool paused = false;
    bool requested_pause = false;
    bool rendering = false;
    std::uint32_t frame_counter = 0;
    float idle_time = 0.0f;
    std::string queued_script;
    std::string queued_context;
    std::int32_t view_mode = 0;
    float widescreen_zoom = 0.5f; // the global block's "widescreen_zoom" until the block exists
    std::vector<std::pair<void (*)(void*), void*>> per_frame_callbacks;
    std::string main_script_name;
    std::string main_script_path;
    bool render_settings_rewritten = false;
    float frame_time = 1.0f / 60.0f;
    std::int32_t screen_width = 640;
    std::int32_t screen_height = 480;

    // Owned managers (null until init builds them).
    Context* context = nullptr;
    tvx::RenderDevice* render_device = nullptr;
    // The sound device in use (owned) and the script-visible proxy (kept for
    // the whole run).
    tvx::SoundDevice* sound_device = nullptr;
    tvx::ProxySoundDevice* sound_library = nullptr;
    std::unique_ptr<tvx::wd3d::D3DRenderDeviceParameters> renderer_parameters;
    // The global render settings record.
    tvx::RenderSettings render_settings;
    tvx::LineObject3D line_objects[5];
    World* world = nullptr;
    Input* input = nullptr;
    ScriptSearch* search = nullptr;
    tvx::VideoTextureRegistry* video_textures = nullptr;
    // The full-screen video player (script global "VideoPlayer"; owned,
    // deleted first at shutdown) and whether it may play on a thread of its
    // own (set by init).
    VideoPlayer* video_player = nullptr;
    bool allow_background_threads = false;
    Save* save = nullptr;
    Network* network = nullptr;
    Gamespy* gamespy = nullptr;
    // Timed callbacks stepped by the game step while running (tc_running),
    // by the main step while paused (tc_paused) and always (tc_both). Owned.
    tvx::script::ScriptTCList* tc_running = nullptr;
    tvx::script::ScriptTCList* tc_paused = nullptr;
    tvx::script::ScriptTCList* tc_both = nullptr;
    std::map<tvx::script::idstring, SceneRenderConfig> scenes;
    std::unique_ptr<MainScript> main_script;
    // The script globals (null until init registers them).
    std::unique_ptr<tvx::script::CombinedLibrary> global_library;
    // The one script run-time environment (null until init creates it).
    std::unique_ptr<tvx::script::ScriptRTE> script_rte;
    // Libraries registered as script globals that the application owns.
    std::vector<std::unique_ptr<tvx::script::LibraryHelper>> owned_globals;

    // How main scripts are loaded (the script run-time by default).
    MainScriptLoader script_loader;
    // The timers the loop uses (the process-wide manager by default).
    tvx::TimerManager* timers = nullptr;
    // Told the name of every step of the frame as it runs (tests).
    std::function<void(std::string_view)> frame_trace;

    // The platform settings block (script global "PlatformSettings").
    std::unique_ptr<tvx::StatsBlock> platform_settings;
    tvx::StatsBlock* global_block = nullptr;
    tvx::StatsBlock* render_settings_block = nullptr;

    // The level list (rebuilt in place, so nodes handed out stay valid).
    std::unique_ptr<tvx::XMLDocument> levels_document;
    // System information (owned; created by init).
    SystemInfo* system_info = nullptr;
    // Named statistics blocks (owned) and the templates they are made from
    // (the template manager's blocks until the world layer provides them).
    std::map<tvx::script::idstring, std::unique_ptr<tvx::StatsBlock>> named_blocks;
    std::map<tvx::script::idstring, std::unique_ptr<tvx::StatsBlock>> statsblock_templates;
    // View ports made by scripts (owned; removed with their last reference).
    std::vector<ApplicationViewPort*> viewports;
    RenderSetup render_setup;
    // The World camera snapshot, taken by the render pass when the World is
    // drawn through a World or scene view port; its occluder list is handed
    // back to the World at the next frame step.
    struct CameraSnapshot
    {
        tvx::Vector3 position{0.0f, 0.0f, 0.0f};
        tvx::GQuat rotation{};
        tvx::Plane planes[tvx::Camera::plane_count] = {};
        float zoom = 1.0f;
        OccluderSet occluders;
    };
    CameraSnapshot camera_snapshot;
    // The view ports whose once-per-frame update ran in the frame numbered
    // prepared_frame.
    std::vector<ApplicationViewPort*> prepared_viewports;
    std::uint32_t prepared_frame = 0;
    tvx::script::ScriptValue render_info_callback;
    std::int32_t frame_statistics[4] = {0, 0, 0, 0};
    // Set by the GUI when a movie's script action starts.
    tvx::script::LibraryHelper* current_movie = nullptr;
    // The volume kept in the process when no mixer answers.
    float system_volume = 1.0f;

  private:
    void register_script_globals();
    tvx::script::LibraryHelper* own_global(tvx::script::LibraryHelper* object);
    void trace(std::string_view step)
    {
        if (frame_trace)
            frame_trace(step);
    }
    void update_scenes(float step);
    // A new sound device for the chosen renderer: the OpenAL device, or the
    // silent one when the renderer is "nil" or OpenAL cannot start.
    tvx::SoundDevice* create_sound_device(const std::string& settings_file);
    // Deletes the sound device and puts the one `make` creates in its place.
    void replace_sound_device(const std::function<tvx::SoundDevice*()>& make);
    void record_script_stack();
    void render_frame();

    std::string script_stack_text_;
};
