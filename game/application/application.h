#pragma once
// The application singleton: builds every manager of the game in a fixed order
// (init), runs the main loop (run) with one frame step per turn (update),
// starts and restarts the main script, and takes everything down in its own
// order when deleted.

#include "application/main_script.h"
#include "application/renderer_settings.h"
#include "application/stand_ins.h"
#include "cameras/application_view_port.h"
#include "game_module/game_module.h"
#include "input/input.h"
#include "network/network.h"
#include "render/device/render_device.h"
#include "render/render_system.h"
#include "render_setup/layer_manager.h"
#include "save/save_game.h"
#include "scene/camera.h"
#include "scene/video_texture.h"
#include "script/library.h"
#include "script/script_vector.h"
#include "script/static_member_set.h"
#include "script/strings/id_string.h"
#include "utility/math/gquat.h"
#include "utility/math/vector3.h"
#include "utility/singleton.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class GuiDefinitionDatabase;

namespace tvx {
class Gamespy;
class InputRecorder;
class AnimationDefinitionDatabase;
class CameraDatabase;
class CameraShakeDatabase;
class Localizer;
class DecalDatabase;
class FileIndex;
class GlobalMaterialManager;
class ConsoleCommandRegistry;
class NovodexInterface;
class SphereCaster;
class VirtualFileSystem;
class AtomBatcherRegistry;
class ApplicationRayCastLines;
class WorldOcclusionRay;
class WorldCameraSphereCaster;
class BodyTemplateDatabase;
class TextureDB;
class ScriptableTextureBase;
class StatsBlock;
class StatsBlockTemplateManager;
class XMLDocument;
class ScriptXMLNode;
class UnitDatabase;
class UnitScriptHost;
class NetworkUnits;
} // namespace tvx

namespace tvx::wd3d {
class D3DRenderDevice;
}

namespace openal {
class DeviceInfo;
}

namespace tvx::script {
class ScriptRTE;
class ScriptTCList;
} // namespace tvx::script

namespace tvx {
class AsyncFileReader;
class DebugOptions;
class Win32Window;
class TimerManager;
class SoundDevice;
class ProxySoundDevice;
} // namespace tvx

namespace tvx {

class Context;
class SystemInfo;
struct SystemProbe;
class VideoPlayer;

// One entry of the scene table: the scene and how it is drawn.
struct SceneRenderConfig
{
    // View-port class id -> (post-processor name, active) pairs.
    std::map<std::uint32_t, std::vector<std::pair<tvx::script::idstring, bool>>> post_processors;
    bool device_flag = false;
    std::uint32_t pre_clear_flags = 0;
    std::uint32_t post_clear_flags = 0;
    SceneManager* scene = nullptr; // null for a scene of an unknown type
    // The scene when the entry owns it (every scene but the World).
    std::unique_ptr<SceneManager> owned_scene;
};

// View-port class ids of the scene configuration.
constexpr std::uint32_t world_viewport_class_id = WorldViewPort::script_class_id;
constexpr std::uint32_t scene_viewport_class_id = SceneViewPort::script_class_id;
constexpr std::uint32_t stelvane_viewport_class_id = StelvaneViewPort::script_class_id;

// "surface" 1, "depth" 2, "stencil" 4, "|"-separated; other words add nothing.
std::uint32_t parse_clear_flags(const std::string& text);
// The view-port flag words and the class ids they select: parse_viewport_flags
// and viewport_types_of_flags (cameras/application_view_port.h).

class Application : public tvx::Singleton<Application>,
                    public tvx::script::LibraryHelper,
                    public tvx::script::StaticMemberSet<Application>
{
  public:
    // An application with the game's standard modules.
    Application();
    // An application with these modules, installed in the list's order.
    explicit Application(ModuleList modules);
    // Lets go of the timed callbacks' script values while the scripts still
    // exist; the members then go in the order of their declaration.
    ~Application() override;

    static Application* instance() { return tvx::Singleton<Application>::instance(); }
    static bool exists() { return tvx::Singleton<Application>::exists(); }

    // Script library: the global "Application".
    std::string type_name() override { return "<Application>"; }
    tvx::script::MemberTable* member_set() override { return member_table(); }
    static void register_members(tvx::script::MemberTable& table);

    // Script members the main loop needs.
    void quit() { frame_.quit_requested = true; }
    bool is_paused() const { return frame_.paused; }
    // Set once the main loop has ended; never cleared.
    bool shutting_down() const { return shutting_down_; }
    tvx::UnitDatabase* unit_database() const { return unit_database_.get(); }
    // The network session (null before init).
    Network* network() const { return network_.get(); }
    // Asks for the pause (true) or its end; the next frame step applies it.
    void set_pause(bool pause) { frame_.requested_pause = pause; }
    // Queues a main-script start for the next frame step (the argument
    // defaults to the script name).
    void exec(const std::string& script, const std::string& context);
    std::string running() const { return frame_.main_script_name; }
    // The three timed-callback lists (null until init builds them).
    tvx::script::ScriptTCList* tc_running() { return tc_running_.get(); }
    tvx::script::ScriptTCList* tc_paused() { return tc_paused_.get(); }
    tvx::script::ScriptTCList* tc_both() { return tc_both_.get(); }
    // Restarts the wall and main timers and the timed-callback lists' clocks.
    void reset_timers();

    // Further script members (application_members.cpp).
    using Args = tvx::script::ScriptValueVector;
    tvx::StatsBlock* make_statsblock(tvx::script::idstring name, tvx::script::idstring template_name);
    void remove_statsblock(tvx::script::idstring name);
    void clear_statsblocks();
    tvx::StatsBlock* get_statsblock(tvx::script::idstring name);
    void load_render_templates(const std::string& file);
    void unload_render_templates(const std::string& file);
    void load_shader_config(const std::string& file);
    void unload_shader_config(const std::string& name);
    tvx::script::ScriptValue set_post_processor_effect(tvx::script::idstring processor,
                                                       tvx::script::idstring effect);
    tvx::script::ScriptValue get_post_processor_effect(tvx::script::idstring processor);
    tvx::script::idstring get_post_processor_effect_name(tvx::script::idstring processor);
    void reload_post_processor(tvx::script::idstring processor);
    void draw_line(const tvx::Vector3& from, const tvx::Vector3& to, float r, float g, float b);
    void draw_circle(const tvx::Vector3& centre, float radius, float r, float g, float b,
                     const tvx::Vector3& normal);
    void draw_rotation(const tvx::Vector3& position, const tvx::GQuat& rotation);
    void draw_sphere(const tvx::Vector3& centre, float radius, float r, float g, float b);
    void draw_cylinder(const tvx::Vector3& from, const tvx::Vector3& to, float radius, float r, float g,
                       float b);
    void draw_cone(const tvx::Vector3& from, const tvx::Vector3& to, float radius, float r, float g, float b);
    void draw_line_unpaused(const tvx::Vector3& from, const tvx::Vector3& to, float r, float g, float b);
    void draw_sphere_unpaused(const tvx::Vector3& centre, float radius, float r, float g, float b);
    // The outline of a unit (its model's box), a scene object (its bounding
    // box) or a physics object (its collision shape) in the main debug
    // lines; any other value draws nothing.
    void draw(tvx::script::ScriptValue object, float r, float g, float b);
    ApplicationViewPort* create_world_viewport(float x, float y, float width, float height);
    ApplicationViewPort* create_stelvane_viewport(float x, float y, float width, float height);
    ApplicationViewPort* create_scene_viewport(float x, float y, float width, float height);
    // Script `create_texture`: a new script texture or render target
    // (ScriptableTexture::create), kept in the list of created wrappers;
    // the void value when none was made.
    tvx::script::ScriptValue create_texture(const Args& args);
    // Deletes a wrapper of the list and takes it out (the last entry takes
    // its place); any other wrapper is ignored.
    void destroy_texture(tvx::ScriptableTextureBase* wrapper);
    std::size_t texture_wrapper_count() const { return texture_wrappers_.size(); }
    // Draws the scene of the name through the view port (after the view
    // port's once-per-frame update), into the target when one is given (a
    // null target: the back buffer); the render settings and the device's
    // view port are restored after. Unknown scenes, and scenes of a type
    // that made no object, draw nothing.
    void render_scene(tvx::script::idstring scene_name, ApplicationViewPort& viewport,
                      std::optional<tvx::Texture*> target = std::nullopt);
    void add_to_dynamic_texture_scope(const std::string& file);
    void unload_dynamic_texture_scope();
    void load_global_material_manager();
    void set_clear_color(const tvx::Vector3& colour);
    tvx::Vector3 screen_resolution();
    void apply_render_settings();
    bool render_settings_dirty() { return render_settings_rewritten_; }
    void autodetect_render_settings();
    void set_mode(const Args& args);
    void set_brightness(float brightness);
    void set_gamma_ramp(const Args& args);
    void get_gamma_ramp(const Args& args);
    void screenshot(const Args& args);
    void disable_sound();
    void enable_sound();
    void restart_sound();
    float get_system_volume();
    void set_system_volume(float volume);
    tvx::Vector3 last_camera_position() { return camera_snapshot_.position; }
    void render_info(tvx::script::ScriptValue callback) { render_info_callback_ = callback; }
    // The draw calls, triangles and texture switches of the last presented
    // frame, and the frames per second of wall time (taken once a second; 0
    // before the first second has gone by).
    int batch_count() { return frame_statistics_[0]; }
    int triangle_count() { return frame_statistics_[1]; }
    int texture_switches() { return frame_statistics_[2]; }
    int fps() { return frame_statistics_[3]; }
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
    // One turn of the main loop: the next frame number, then its step.
    bool run_frame()
    {
        ++frame_.frame_counter;
        return update();
    }
    // Replaces the running main script (script name below script_base,
    // without extension; argument: the level or context name).
    void start_main_script(const std::string& script_name, const std::string& argument);
    void apply_pause();
    // Reads the scene configuration into the scene table.
    void setup_scenes(const std::string& file_name);
    void load_camera_definitions();
    // Reads the GUI definitions of the context's `gui` path (a file or a
    // folder; nothing when it is empty). A failing movie element stops the
    // start with its message.
    void load_gui_definitions();
    // Reads the renderer settings file into the parameters; false when it
    // cannot be read as XML.
    bool load_renderer_settings(const std::string& file_name,
                                tvx::wd3d::D3DRenderDeviceParameters& parameters);

    const std::string& script_stack_text() const { return script_stack_text_; }

    // Set-up before init (the entry point) or in place of it (tests that
    // drive the frame step with managers of their own).
    void set_window(tvx::Win32Window* window) { window_ = window; }
    void set_context_file_name(const std::string& name) { context_file_name_ = name; }
    // The debug options the run's managers register their console commands
    // with (none by default; not owned).
    void set_debug_options(tvx::DebugOptions* options) { debug_options_ = options; }
    // The registry the script member console_command runs its lines through
    // (none by default; not owned).
    void set_console_commands(tvx::ConsoleCommandRegistry* registry) { console_commands_ = registry; }
    tvx::ConsoleCommandRegistry* console_commands() const { return console_commands_; }
    // The timers the loop uses (the process-wide manager by default; not
    // owned).
    void set_timers(tvx::TimerManager* timers) { timers_ = timers; }
    // How main scripts are loaded (the script run-time by default).
    void set_script_loader(MainScriptLoader loader) { script_loader_ = std::move(loader); }
    // Told the name of every step of the frame as it runs.
    void set_frame_trace(std::function<void(std::string_view)> trace) { frame_trace_ = std::move(trace); }
    // Called by run() before every frame: a hand-driven clock moved on by a
    // fixed step there makes a run independent of the machine's speed.
    void set_frame_clock(std::function<void()> advance) { frame_clock_ = std::move(advance); }
    void set_context(std::unique_ptr<Context> context);
    // A device that is not the Direct3D one leaves the Direct3D device's own
    // operations (shader libraries, the video player's device) without one.
    void set_render_device(std::unique_ptr<tvx::RenderDevice> device);
    void set_render_device(std::unique_ptr<tvx::wd3d::D3DRenderDevice> device);
    void set_world(std::unique_ptr<World> world);
    void set_input(std::unique_ptr<Input> input);
    void set_search(std::unique_ptr<ScriptSearch> search);
    // Makes the three empty timed-callback lists.
    void create_timed_callback_lists();
    // Puts a scene into the scene table under the name (replacing, and
    // deleting, a scene of that name); null stands for a scene of an unknown
    // type. The World is never owned by its entry.
    SceneRenderConfig& add_scene(tvx::script::idstring name, std::unique_ptr<SceneManager> scene);
    void set_view_mode(std::int32_t mode) { frame_.view_mode = mode; }
    std::int32_t view_mode() const { return frame_.view_mode; }
    // Puts another platform settings block in place before init (the
    // platform's own values, e.g. the view it asks for).
    void set_platform_settings(std::unique_ptr<tvx::StatsBlock> block);
    // Lets go of the main script without starting another (frame steps then
    // call no script).
    void unload_main_script() { main_script_.reset(); }
    void set_render_settings_dirty(bool dirty) { render_settings_rewritten_ = dirty; }
    // Set by the GUI when a movie's script action starts.
    void set_current_movie(tvx::script::LibraryHelper* movie) { current_movie_ = movie; }
    // A template make_statsblock copies besides those of the template
    // manager (the manager's template of the same name comes first).
    void add_statsblock_template(tvx::script::idstring name, std::unique_ptr<tvx::StatsBlock> block);
    // The statistics-block templates read at start-up (null before init).
    tvx::StatsBlockTemplateManager* statsblock_templates() const
    {
        return statsblock_template_manager_.get();
    }
    // The template of the name: the manager's, else one added above; null
    // for an unknown name.
    const tvx::StatsBlock* find_statsblock_template(tvx::script::idstring name) const;
    // The script global "Global" (null before the globals are registered).
    tvx::StatsBlock* global_block() const { return global_block_; }

    // State of the loop and the frame step.
    struct FrameState
    {
        bool quit_requested = false;
        bool paused = false;
        bool requested_pause = false;
        bool rendering = false;
        std::uint32_t frame_counter = 0;
        float idle_time = 0.0f;
        // The main-script start queued by exec for the next frame step.
        std::string queued_script;
        std::string queued_context;
        // 0 full screen, 1 letterboxed; not 0 applies the widescreen zoom.
        std::int32_t view_mode = 0;
        std::string main_script_name;
        std::string main_script_path;
        float frame_time = 1.0f / 60.0f;
        std::int32_t screen_width = 640;
        std::int32_t screen_height = 480;
    };
    const FrameState& frame_state() const { return frame_; }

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
    const CameraSnapshot& camera_snapshot() const { return camera_snapshot_; }

    // The debug line lists. The script's lines are drawn while the game
    // runs and kept, hidden, while it is paused; the frame's and the
    // unpaused lists are emptied every frame.
    enum DebugLineList : std::size_t
    {
        script_lines = 0,
        game_lines = 1,
        kept_lines = 2,
        frame_lines = 3,
        unpaused_lines = 4,
        debug_line_list_count = 5
    };
    // They are the render system's five process-wide line objects, which
    // the World draws; made on first use when no render system has run.
    static tvx::LineObject3D& line_object(DebugLineList list);

    // The managers (null until init, or the set-up above, makes them).
    Context* context() const { return context_.get(); }
    // The run's virtual file system (the context's); null without a context.
    tvx::VirtualFileSystem* file_system() const;
    // The run's engine services as they stand (the file system from the
    // context once it is loaded).
    tvx::EngineServices services();
    tvx::RenderDevice* render_device() const { return render_device_.get(); }
    // The render device when it is the Direct3D one the application made or
    // was given as such; null otherwise.
    tvx::wd3d::D3DRenderDevice* direct3d_render_device() const { return direct3d_render_device_; }
    // The render system made with the render device (null before init, or
    // when one existed already).
    tvx::RenderSystem* render_system() const { return render_system_.get(); }
    tvx::SoundDevice* sound_device() const { return sound_device_.get(); }
    tvx::ProxySoundDevice* sound_library() const { return sound_library_.get(); }
    // The ray that occludes sounds by the World's bodies.
    tvx::WorldOcclusionRay* occlusion_ray() const { return occlusion_ray_.get(); }
    tvx::wd3d::D3DRenderDeviceParameters* renderer_parameters() const { return renderer_parameters_.get(); }
    World* world() const { return world_.get(); }
    // The atom-batcher registry made at start-up, or null before it.
    tvx::AtomBatcherRegistry* atom_batcher_registry() const { return atom_batchers_.get(); }
    Input* input() const { return input_.get(); }
    // The localised texts of scripts ("Localizer") and of the GUI.
    tvx::Localizer& localizer() const { return *localizer_; }
    ScriptSearch* search() const { return search_.get(); }
    VideoPlayer* video_player() const { return video_player_.get(); }
    SystemInfo* system_info() const { return system_info_.get(); }
    MainScript* main_script() const { return main_script_.get(); }
    tvx::script::ScriptRTE* script_rte() const { return script_rte_.get(); }
    tvx::script::CombinedLibrary* global_library() const { return global_library_.get(); }
    const ModuleList& modules() const { return modules_; }
    tvx::TimerManager* timers() const { return timers_; }
    tvx::StatsBlock* render_settings_block() const { return render_settings_block_; }
    tvx::StatsBlock* render_caps_block() const { return render_caps_block_; }
    tvx::XMLDocument& levels_document() const { return *levels_document_; }
    std::map<tvx::script::idstring, SceneRenderConfig>& scenes() { return scenes_; }
    // The view ports scripts made and still hold, oldest first.
    std::vector<ApplicationViewPort*> viewports() const;
    const std::map<tvx::script::idstring, std::unique_ptr<tvx::StatsBlock>>& named_blocks() const
    {
        return named_blocks_;
    }
    RenderSetup& render_setup() { return render_setup_; }
    // The render layers and their post-processors; null before the start
    // made them.
    tvx::LayerManager* layer_manager() const { return layer_manager_.get(); }
    // The texture database (made with the context; built once the render
    // device exists); null before.
    tvx::TextureDB* texture_db() const { return texture_db_.get(); }
    // The global render settings record.
    tvx::RenderSettings& render_settings() { return render_settings_; }
    // Copies the render settings block's numbers, strings and booleans into
    // the settings record that the global render settings record holds,
    // which the render device, the render methods and the texture
    // generators read. Called after the block changed (the start, each
    // frame, the members that write it).
    void refresh_render_settings_record();
    // What init's system check probes instead of the machine (for tests);
    // the machine when not given.
    void set_system_probe(std::function<SystemProbe()> probe) { system_probe_ = std::move(probe); }
    // The display modes of the adapter in use, as (width, height, refresh
    // rate) vectors; the render settings block's "modes" is a copy.
    tvx::script::ScriptVector* display_modes() const { return display_modes_.get(); }
    // Whether the video player may play on a thread of its own (set by init).
    bool background_threads_allowed() const { return allow_background_threads_; }

  private:
    // The steps of init, in their order.
    void load_context();
    void create_texture_database();
    void load_statsblock_templates();
    std::unique_ptr<tvx::StatsBlock> block_from_statsblock_template(tvx::script::idstring name) const;
    void create_render_settings_block();
    // The render-capability block from the "render_caps" template, kept
    // among the script globals' objects (so that it outlives the device
    // that reads it); answers it.
    tvx::StatsBlock* make_render_caps_block();
    bool check_system();
    void load_renderer_parameters();
    void fit_window_to_mode();
    void create_render_device();
    void set_render_mode();
    void build_texture_database();
    void create_layers();
    void take_display_mode(const tvx::wd3d::D3DRenderDeviceParameters& parameters);
    void publish_video_settings();
    void apply_start_settings();
    void create_video_textures();
    void create_script_runtime();
    void create_unit_database();
    void create_world();
    // The ray-cast service of whichever World the application holds when
    // asked (none without a World).
    std::function<tvx::SphereCaster*()> world_sphere_caster();
    void reset_loop_state();
    void create_video_player();
    void create_atom_batcher_registry();
    void create_input();
    void create_sound();
    void create_network();
    void start_scenes();

    // The steps of a frame, in their order.
    void read_files();
    bool pump_window_messages();
    // True when a stop request from outside ends the run before the queue
    // is done.
    bool start_queued_scripts();
    // Whether an interrupt or termination request from outside asks the run
    // to end (with a window, the request closes it).
    bool stop_requested_from_outside();
    void process_pending_load();
    struct FrameSteps
    {
        float wall = 0.0f;
        float main = 0.0f;
        float game = 0.0f;
    };
    FrameSteps advance_timers();
    void hand_view_to_world();
    void read_input(float wall_step);
    void reset_debug_lines();
    void step_game(const FrameSteps& steps);
    // Draws and presents the frame, then takes what it drew into the frame
    // statistics and counts it for the frame rate (by the wall step).
    void render_frame(float wall_step);
    void finish_frame();

    void register_script_globals();
    // The modules' services as they stand (the settings from the context).
    ModuleContext module_context();
    // Lets every module attach itself afresh (its hooks of an earlier start
    // go).
    void attach_modules();
    ApplicationViewPort* adopt_viewport(std::unique_ptr<ApplicationViewPort> viewport);
    tvx::script::LibraryHelper* own_global(std::unique_ptr<tvx::script::LibraryHelper> object);
    template <typename T> T* own_global(std::unique_ptr<T> object)
    {
        T* made = object.get();
        own_global(std::unique_ptr<tvx::script::LibraryHelper>(std::move(object)));
        return made;
    }
    void trace(std::string_view step)
    {
        if (frame_trace_)
            frame_trace_(step);
    }
    void update_scenes(float step);
    void reset_scenes();
    void clear_timed_callbacks();
    // A new sound device for the chosen renderer: the OpenAL device, or the
    // silent one when the renderer is "nil" or OpenAL cannot start.
    std::unique_ptr<tvx::SoundDevice> create_sound_device(const std::string& settings_file);
    // Puts the sound device `make` creates in place of the current one.
    void replace_sound_device(const std::function<std::unique_ptr<tvx::SoundDevice>()>& make);
    void record_script_stack();
    // Switches the render device to the parameters and takes their mode, or
    // throws "Failed settings new video mode.".
    void switch_video_mode(const tvx::wd3d::D3DRenderDeviceParameters& parameters);
    tvx::wd3d::D3DRenderDeviceParameters& renderer_parameters_or_new();

    // Restarts the process-wide timer manager once everything else of the
    // application has gone (it is the first member, so it goes last): the
    // next application of the process starts from fresh timers, as the
    // first did.
    struct TimerRestart
    {
        TimerRestart() = default;
        TimerRestart(const TimerRestart&) = delete;
        TimerRestart& operator=(const TimerRestart&) = delete;
        ~TimerRestart();
        tvx::TimerManager* timers = nullptr;
    } timer_restart_;

    // The game modules, the hooks they installed and the settings they
    // were last handed.
    ModuleList modules_;
    ModuleHooks module_hooks_;
    ModuleSettings module_settings_;

    // Set-up, not owned.
    tvx::Win32Window* window_ = nullptr;
    std::string context_file_name_ = "\\context.xml";
    tvx::TimerManager* timers_ = nullptr;
    // The sound settings of the process (the script global "SoundSettings").
    openal::DeviceInfo* sound_info_ = nullptr;
    // The process's input recorder (the script global "InputRecorder"), which
    // the input plays back and records through.
    InputRecorder* input_recorder_ = nullptr;
    tvx::DebugOptions* debug_options_ = nullptr;
    tvx::ConsoleCommandRegistry* console_commands_ = nullptr;
    // The background reads of the run's files (the sound device's waves),
    // handed over once a frame. Declared early: it outlives everything that
    // holds a read request.
    std::unique_ptr<tvx::AsyncFileReader> file_reader_;
    // The movie definitions, textures and fonts of every scene's GUI.
    GuiDefinitionDatabase* gui_definitions_ = nullptr;
    // The animation and decal definitions the application loads.
    std::unique_ptr<tvx::AnimationDefinitionDatabase> animations_;
    tvx::DecalDatabase* decals_ = nullptr;
    // The index of the textures the run's files reach, which every texture
    // loader searches by name; the context rebuilds it.
    tvx::FileIndex* texture_index_ = nullptr;
    // The process-wide materials, which take the place of the same-named
    // materials of the models loaded after them; cleared at each restart.
    tvx::GlobalMaterialManager* global_materials_ = nullptr;
    // The camera and camera-shake definitions every view port's director
    // makes its cameras and shakes from.
    std::unique_ptr<tvx::CameraDatabase> camera_definitions_;
    std::unique_ptr<tvx::CameraShakeDatabase> camera_shakes_;
    // The localised texts of scripts ("Localizer") and of the GUI.
    std::unique_ptr<tvx::Localizer> localizer_;
    MainScriptLoader script_loader_;
    std::function<void(std::string_view)> frame_trace_;
    std::function<void()> frame_clock_;

    FrameState frame_;
    bool render_settings_rewritten_ = false;
    bool allow_background_threads_ = false;
    // The volume kept in the process when no mixer answers.
    float system_volume_ = 1.0f;
    std::string script_stack_text_;
    tvx::script::LibraryHelper* current_movie_ = nullptr;

    // What the application owns, declared in the order that gives the
    // teardown its order: members go in reverse order of declaration, so
    // the video player (its playback thread uses the render device) goes
    // first; the scripts go before the timed-callback lists and the scenes
    // they may still reach; the render device goes after the scenes and the
    // World, and the debug lines and the render settings after it; the
    // script globals' objects go after every manager.
    tvx::RenderSettings render_settings_;
    // What the global record's settings point at: the values of the render
    // settings block, as of the last refresh.
    tvx::RequirementRecord render_settings_record_;
    std::unique_ptr<tvx::script::ScriptVector> display_modes_;
    std::function<SystemProbe()> system_probe_;
    std::vector<std::unique_ptr<tvx::script::LibraryHelper>> owned_globals_;
    // The platform settings block (script global "PlatformSettings").
    std::unique_ptr<tvx::StatsBlock> platform_settings_;
    // The level list (rebuilt in place, so nodes handed out stay valid).
    std::unique_ptr<tvx::XMLDocument> levels_document_;
    RenderSetup render_setup_;
    CameraSnapshot camera_snapshot_;
    std::unique_ptr<Save> save_;
    // The script-visible proxy of the sound device (kept for the whole run).
    // Declared before the sound devices, so that it outlives them.
    std::unique_ptr<tvx::WorldOcclusionRay> occlusion_ray_;
    std::unique_ptr<tvx::WorldCameraSphereCaster> camera_caster_;
    std::unique_ptr<tvx::ApplicationRayCastLines> ray_cast_lines_;
    std::unique_ptr<tvx::ProxySoundDevice> sound_library_;
    std::unique_ptr<Network> network_;
    // The session's networked units (made once the World and Save exist).
    std::unique_ptr<tvx::NetworkUnits> network_units_;
    std::unique_ptr<tvx::NovodexInterface> novodex_;
    std::unique_ptr<Gamespy> gamespy_; // matchmaking/matchmaking.h
    std::unique_ptr<tvx::SoundDevice> sound_device_;
    std::unique_ptr<tvx::wd3d::D3DRenderDeviceParameters> renderer_parameters_;
    std::unique_ptr<Context> context_;
    tvx::script::ScriptValue render_info_callback_;
    // The templates of the context's template folder, then the named
    // statistics blocks and the templates added besides the folder's.
    std::unique_ptr<tvx::StatsBlockTemplateManager> statsblock_template_manager_;
    std::map<tvx::script::idstring, std::unique_ptr<tvx::StatsBlock>> statsblock_templates_;
    std::map<tvx::script::idstring, std::unique_ptr<tvx::StatsBlock>> named_blocks_;
    // View ports made by scripts (removed with their last reference).
    std::vector<std::unique_ptr<ApplicationViewPort>> viewports_;
    // The view ports whose once-per-frame update ran in the frame numbered
    // prepared_frame_.
    std::vector<ApplicationViewPort*> prepared_viewports_;
    std::uint32_t prepared_frame_ = 0;
    std::unique_ptr<SystemInfo> system_info_;
    // Made before the render device and deleted after it.
    std::unique_ptr<tvx::RenderSystem> render_system_;
    std::unique_ptr<tvx::RenderDevice> render_device_;
    // render_device_ itself when it is the Direct3D device (not owned).
    tvx::wd3d::D3DRenderDevice* direct3d_render_device_ = nullptr;
    // Goes after the scenes and the World whose batched instances use its
    // batchers, and before the render device whose geometry accessors the
    // batchers hold.
    std::unique_ptr<tvx::AtomBatcherRegistry> atom_batchers_;
    // Its targets and post-processors go before the render device.
    std::unique_ptr<tvx::LayerManager> layer_manager_;
    // Pooled video textures release their device textures before the
    // render device goes.
    std::unique_ptr<VideoTextureRegistry> video_textures_;
    // Script textures and render targets made by create_texture (removed
    // with their last script reference); they go before the render device.
    std::vector<std::unique_ptr<tvx::ScriptableTextureBase>> texture_wrappers_;
    // Its textures go after the scenes and the World whose materials use
    // them, and before the render device that holds their device textures.
    std::unique_ptr<tvx::TextureDB> texture_db_;
    std::unique_ptr<ScriptSearch> search_;
    std::unique_ptr<Input> input_;
    // The unit types of the run (script global "UnitDatabase"); declared
    // before the World, whose units use its types, so that it goes after.
    std::unique_ptr<tvx::UnitDatabase> unit_database_;
    // What the units' scripts learn of the application; installed while
    // the application lives.
    std::unique_ptr<tvx::UnitScriptHost> unit_script_host_;
    std::unique_ptr<World> world_;
    // The body templates, physics materials and ray types of the run.
    std::unique_ptr<tvx::BodyTemplateDatabase> body_templates_;
    // The scene table; its entries own every scene but the World.
    std::map<tvx::script::idstring, SceneRenderConfig> scenes_;
    // Timed callbacks stepped by the game step while running (tc_running),
    // by the main step while paused (tc_paused) and always (tc_both).
    std::unique_ptr<tvx::script::ScriptTCList> tc_running_;
    std::unique_ptr<tvx::script::ScriptTCList> tc_paused_;
    std::unique_ptr<tvx::script::ScriptTCList> tc_both_;
    // The script globals and the one script run-time environment.
    std::unique_ptr<tvx::script::CombinedLibrary> global_library_;
    std::unique_ptr<tvx::script::ScriptRTE> script_rte_;
    std::unique_ptr<MainScript> main_script_;
    // The full-screen video player (script global "VideoPlayer").
    std::unique_ptr<VideoPlayer> video_player_;

    // Not owned: blocks among owned_globals_.
    tvx::StatsBlock* global_block_ = nullptr;
    bool shutting_down_ = false;
    // The global block's "show_sound" (null when it has none), looked up in
    // the first frame step.
    const bool* show_sound_switch_ = nullptr;
    bool show_sound_switch_looked_up_ = false;
    // The index of the global block's "widescreen_zoom" (-1: it has none),
    // looked up in the first zoomed frame.
    static constexpr std::int32_t widescreen_zoom_not_looked_up = -2;
    std::int32_t widescreen_zoom_index_ = widescreen_zoom_not_looked_up;
    tvx::StatsBlock* render_settings_block_ = nullptr;
    // The render-capability block (script global "RenderCaps"), which the
    // Direct3D device probes into and tests requirements against.
    tvx::StatsBlock* render_caps_block_ = nullptr;
    // Batches, triangles and texture switches of the last presented frame
    // (the render device's counts), and the frame rate.
    std::int32_t frame_statistics_[4] = {0, 0, 0, 0};
    // The frame rate: the frames of the wall time gone by since it was last
    // taken, taken again once that time reaches a second.
    float frame_rate_time_ = 0.0f;
    std::int32_t frame_rate_frames_ = 0;
};

} // namespace tvx
