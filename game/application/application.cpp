#include "application/application.h"
#include "effects/cloth/cloth_scene_model_part.h"
#include "effects/effect_surface_scene_part.h"
#include "effects/effect_surface_system.h"
#include "effects/effect_system.h"
#include "effects/merge_patch_scene_part.h"
#include "effects/particles/deflection.h"
#include "effects/particles/effect_light_pool.h"

#include "animation/animation_definitions.h"
#include "matchmaking/matchmaking.h"
#include "render_setup/texture_db.h"

#include "application/context.h"
#include "application/entry_point.h"
#include "application/gui_text_services.h"
#include "application/loaded_main_script.h"
#include "application/localizer.h"
#include "application/ray_cast_debug_lines.h"
#include "application/script_utility.h"
#include "application/system_info.h"
#include "application/video_player.h"
#include "application/win32_window.h"
#include "application/world_camera_caster.h"
#include "application/world_occlusion_ray.h"
#include "cameras/camera_database.h"
#include "cameras/camera_shake.h"
#include "d3d9/d3d_render_device.h"
#include "gui/gui.h"
#include "gui/gui_definitions.h"
#include "gui/video.h"
#include "gui/workspace.h"
#include "input/input_recorder.h"
#include "landscape/landscape_scene_part.h"
#include "landscape/landscape_system.h"
#include "lightmaps/lightmap_manager.h"
#include "lightmaps/model_locker.h"
#include "lightmaps/radiosity_generator.h"
#include "mass_units/mass_unit_system.h"
#include "navigation/script_opt.h"
#include "network/units/network_units.h"
#include "physics/body_template.h"
#include "physics/kit_setup.h"
#include "physics/mopp_cache.h"
#include "physics/novodex_interface.h"
#include "physics/physic_debug.h"
#include "physics/ray_cast.h"
#include "physics/slot_mask.h"
#include "physics_effects/physic_effect_system.h"
#include "render/atom_batcher.h"
#include "render/line_object.h"
#include "render/material_manager.h"
#include "render/render_settings.h"
#include "render_setup/decal_database.h"
#include "render_setup/scriptable_texture.h"
#include "render_setup/silhouette_texturizer.h"
#include "scene/debug_switches.h"
#include "scene_models/scene_model_loader.h"
#include "script/containers_library.h"
#include "script/libraries/script_file_system.h"
#include "script/libraries/script_xml_node.h"
#include "script/libraries/timer_manager.h"
#include "script/math_library.h"
#include "script/script_errors.h"
#include "script/script_list.h"
#include "script/script_map.h"
#include "script/script_rte.h"
#include "script/script_tc_list.h"
#include "script/script_vector.h"
#include "sound/openal_device.h"
#include "sound/sound_device.h"
#include "utility/async_file_reader.h"
#include "utility/deferred_release_list.h"
#include "utility/error_with_c_stack.h"
#include "utility/problem_list.h"
#include "utility/static_run_container.h"
#include "utility/string_utils.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"
#include "vehicles/vehicle_scene_part.h"
#include "water/water_surface_system.h"
#include "world/stats_blocks/stats_block.h"
#include "world/stats_blocks/stats_block_templates.h"
#include "world/systems/standard_world_systems.h"
#include "world/units/unit_database.h"
#include "world/units/unit_manager.h"
#include "world/units/unit_recording.h"
#include "world/units/unit_script_host.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tvx {

namespace {

// Timers the frame step advances "main" with at most this step (seconds).
constexpr float max_main_step = 0.2f;

// The start script and the script folder when no context names them.
constexpr const char* default_start_script = "main";
constexpr const char* default_script_base = "data\\";
constexpr const char* main_script_extension = ".tsf";
// The script run-time's library folder.
constexpr const char* script_library_folder = "\\data\\lib";
constexpr const char* video_texture_pool_file = "data/settings/video_texture_pool.xml";
constexpr const char* default_texture_base = "data\\textures\\";
constexpr const char* default_level_base = "\\data\\levels\\";

// Clear flags: the colour surface, the depth buffer, the stencil buffer.
constexpr std::uint32_t clear_surface = 1;
constexpr std::uint32_t clear_depth = 2;
constexpr std::uint32_t clear_stencil = 4;
constexpr std::uint32_t clear_all = clear_surface | clear_depth | clear_stencil;
// The clear colour the device starts with (black).
constexpr std::uint32_t start_clear_colour = 0;

// View-port flags of the scene configuration.
constexpr std::uint32_t viewport_flag_default = 1;
constexpr std::uint32_t viewport_flag_stelvane = 2;

// View modes: full screen, or letterboxed into the middle three quarters of
// the height; any mode but full screen scales the view for a wide screen.
constexpr std::int32_t view_mode_full_screen = 0;
constexpr std::int32_t view_mode_letterbox = 1;
constexpr float letterbox_top = 0.125f;
constexpr float letterbox_height = 0.75f;
// The widescreen zoom (0 to 1) widens the view by up to a third.
constexpr float widescreen_zoom_factor = 0.33333334f;

// A video still playing when a main script starts fades out over this long
// (sound and picture).
constexpr float video_fade_out_seconds = 1.0f;

// The value truncated toward zero; 0 when it does not fit.
std::int32_t truncate_to_int(float value)
{
    if (!(std::fabs(value) < 2147483648.0f))
        return 0;
    return static_cast<std::int32_t>(value);
}

const tvx::script::idstring& name_update()
{
    static const tvx::script::idstring id("update");
    return id;
}
const tvx::script::idstring& name_paused_update()
{
    static const tvx::script::idstring id("paused_update");
    return id;
}
const tvx::script::idstring& name_render()
{
    static const tvx::script::idstring id("render");
    return id;
}
const tvx::script::idstring& name_init()
{
    static const tvx::script::idstring id("init");
    return id;
}

} // namespace

std::uint32_t parse_clear_flags(const std::string& text)
{
    std::vector<std::string> words;
    split_string(words, text, "|", false);
    std::uint32_t mask = 0;
    for (const std::string& word : words) {
        if (word == "surface")
            mask |= clear_surface;
        else if (word == "depth")
            mask |= clear_depth;
        else if (word == "stencil")
            mask |= clear_stencil;
    }
    return mask;
}

std::vector<std::uint32_t> viewport_flags_to_words(std::uint32_t flags)
{
    std::vector<std::uint32_t> classes;
    if (flags & viewport_flag_default) {
        classes.push_back(world_viewport_class_id);
        classes.push_back(scene_viewport_class_id);
    }
    if (flags & viewport_flag_stelvane)
        classes.push_back(stelvane_viewport_class_id);
    return classes;
}

Application::Application()
{
    // The physics kit's services, before anything of the kit is made.
    tvx::init_havok();
    tvx::init_havok_error_handling();
    // A run starts from fresh timers, whatever an earlier application of
    // the process left in them.
    timers_ = tvx::TimerManager::instance();
    timers_->restart();
    gui_definitions_ = &GuiDefinitionDatabase::instance();
    animations_ = std::make_unique<tvx::AnimationDefinitionDatabase>();
    camera_definitions_ = std::make_unique<tvx::CameraDatabase>();
    camera_shakes_ = std::make_unique<tvx::CameraShakeDatabase>();
    localizer_ = std::make_unique<tvx::Localizer>();
    decals_ = &tvx::DecalDatabase::instance();
    levels_document_ = std::make_unique<tvx::XMLDocument>();
    // The platform settings block: "language" and "parental_control_setting",
    // write-protected for scripts.
    platform_settings_ = std::make_unique<tvx::StatsBlock>();
    std::int32_t language =
        platform_settings_->add_value(tvx::script::idstring("language"), tvx::StatsBlock::type_string);
    std::int32_t parental = platform_settings_->add_value(tvx::script::idstring("parental_control_setting"),
                                                          tvx::StatsBlock::type_number);
    platform_settings_->register_script_library();
    platform_settings_->set_value(language, tvx::script::ScriptValue("English"));
    platform_settings_->set_value(parental, tvx::script::ScriptValue(0.0f));
    // Every scene made from now on gets the real gui root, on the
    // application's movie definitions and timers; its workspaces measure the
    // window and play through the application's sound device.
    tvx::set_scene_gui_factory([this](tvx::SceneManager* scene) -> std::unique_ptr<tvx::SceneGui> {
        return std::make_unique<gui::Gui>(scene, gui::GuiServices{gui_definitions_, timers_});
    });
    // Scenes merge their locked models into lightmapped ones.
    tvx::lightmaps::install_model_locker();
    gui::workspace_services().screen_size = [this] {
        return std::pair<std::int32_t, std::int32_t>(frame_.screen_width, frame_.screen_height);
    };
    gui::workspace_services().sound_device = [this] { return sound_device_.get(); };
    gui::workspace_services().input = [this] { return input_.get(); };
}

namespace {

// The units' view of the application: its pause, editor mode, shutdown and
// script environment.
class ApplicationUnitScriptHost : public tvx::UnitScriptHost
{
  public:
    explicit ApplicationUnitScriptHost(const Application& application) : application_(application) {}
    bool paused() const override { return application_.is_paused(); }
    bool editor_mode() const override { return application_.context() && application_.context()->editor; }
    bool shutting_down() const override { return application_.shutting_down(); }
    tvx::script::ScriptRTE* script_rte() const override { return application_.script_rte(); }

  private:
    const Application& application_;
};

// Slot arguments of the unit manager's script members read as the physics
// layer reads them, slot-mask values included.
std::uint64_t application_unit_slot_arguments(const tvx::script::ScriptValue* arguments, std::size_t count)
{
    const tvx::SlotMask mask = tvx::SlotMask::from_arguments(arguments, count);
    return static_cast<std::uint64_t>(mask.high) << 32 | mask.low;
}

} // namespace

Application::TimerRestart::~TimerRestart()
{
    tvx::TimerManager::instance()->restart();
}

Application::~Application()
{
    // The gui roots go empty first: their workspaces hold sounds of the
    // sound device and scene objects of the scenes.
    for (auto& entry : scenes_)
        if (entry.second.scene != nullptr)
            entry.second.scene->gui->clear();
    if (world_)
        world_->gui->clear();
    tvx::set_scene_gui_factory(nullptr);
    tvx::set_model_locker_factory(nullptr);
    gui::workspace_services() = {};
    gui::video_services().language = nullptr;
    uninstall_gui_text_services();
    if (world_ && ray_cast_lines_ && world_->sphere_caster()->lines() == ray_cast_lines_.get())
        world_->sphere_caster()->set_lines(nullptr);
    if (tvx::physics_debug_lines() == &line_objects_[0])
        tvx::set_physics_debug_lines(nullptr);
    tvx::set_settings_switch_lookup({});
    if (camera_caster_ && &tvx::camera_sphere_caster() == camera_caster_.get())
        tvx::set_camera_sphere_caster(nullptr);
    clear_timed_callbacks();
    // The units go while their types and the application's script state
    // are still there; the types then go before the script environment.
    shutting_down_ = true;
    network_units_.reset();
    if (world_) {
        world_->delete_all_units();
        world_->set_unit_database(nullptr);
    }
    unit_database_.reset();
    if (world_)
        world_->set_effect_scenes(nullptr);
    novodex_.reset();
    if (unit_script_host_)
        tvx::UnitScriptHost::install(nullptr);
    tvx::UnitManager::set_slot_argument_reader(nullptr);
    InputRecorder::set_unit_maker(nullptr);
    tvx::shutdown_havok();
}

// ------------------------------------------------------------ set-up

void Application::set_context(std::unique_ptr<Context> context)
{
    context_ = std::move(context);
    if (video_player_)
        video_player_->file_system = file_system();
}

void Application::set_render_device(std::unique_ptr<tvx::RenderDevice> device)
{
    direct3d_render_device_ = nullptr;
    render_device_ = std::move(device);
    if (layer_manager_)
        layer_manager_->set_device(render_device_.get());
}

void Application::set_render_device(std::unique_ptr<tvx::wd3d::D3DRenderDevice> device)
{
    direct3d_render_device_ = device.get();
    render_device_ = std::move(device);
    if (layer_manager_)
        layer_manager_->set_device(render_device_.get());
}

void Application::set_world(std::unique_ptr<World> world)
{
    world_ = std::move(world);
    if (world_)
        world_->set_atom_batchers(atom_batchers_.get());
    if (world_ && ray_cast_lines_)
        world_->sphere_caster()->set_lines(ray_cast_lines_.get());
}

void Application::set_input(std::unique_ptr<Input> input)
{
    input_ = std::move(input);
}

void Application::set_search(std::unique_ptr<ScriptSearch> search)
{
    search_ = std::move(search);
}

void Application::create_timed_callback_lists()
{
    // Owned by the application, never by scripts.
    tc_running_ = std::make_unique<tvx::script::ScriptTCList>(false);
    tc_paused_ = std::make_unique<tvx::script::ScriptTCList>(false);
    tc_both_ = std::make_unique<tvx::script::ScriptTCList>(false);
}

SceneRenderConfig& Application::add_scene(tvx::script::idstring name, std::unique_ptr<SceneManager> scene)
{
    SceneRenderConfig& entry = scenes_[name];
    entry = SceneRenderConfig();
    entry.scene = scene.get();
    entry.owned_scene = std::move(scene);
    if (entry.scene != nullptr)
        entry.scene->set_atom_batchers(atom_batchers_.get());
    return entry;
}

// A copy of the template of the name (sharing its layout) with its script
// members registered; without such a template, a new empty block whose
// layout stays open, so that code can still add values to it.
std::unique_ptr<tvx::StatsBlock> Application::block_from_statsblock_template(tvx::script::idstring name) const
{
    const tvx::StatsBlock* source = find_statsblock_template(name);
    if (source == nullptr)
        return std::make_unique<tvx::StatsBlock>();
    auto block = std::make_unique<tvx::StatsBlock>(*source);
    block->register_script_library();
    return block;
}

void Application::add_statsblock_template(tvx::script::idstring name, std::unique_ptr<tvx::StatsBlock> block)
{
    statsblock_templates_[name] = std::move(block);
}

std::vector<ApplicationViewPort*> Application::viewports() const
{
    std::vector<ApplicationViewPort*> list;
    for (const auto& viewport : viewports_)
        list.push_back(viewport.get());
    return list;
}

void Application::clear_timed_callbacks()
{
    for (tvx::script::ScriptTCList* list : {tc_running_.get(), tc_paused_.get(), tc_both_.get()})
        if (list)
            list->clear();
}

// ------------------------------------------------------------ the main loop

void Application::apply_pause()
{
    if (frame_.requested_pause != frame_.paused) {
        timers_->pausable().set_paused(frame_.requested_pause);
        timers_->game_animation().set_paused(frame_.requested_pause);
    }
    frame_.paused = frame_.requested_pause;
}

void Application::update_scenes(float)
{
    // The World is updated on its own; entries without a scene (an unknown
    // scene type in the configuration) are skipped. Scenes update paused or
    // not; paused, their debug lines keep what they show.
    SceneManager::application_paused = frame_.paused;
    for (auto& entry : scenes_) {
        SceneManager* scene = entry.second.scene;
        if (scene && !scene->is_world())
            scene->update();
    }
}

void Application::reset_scenes()
{
    for (auto& entry : scenes_) {
        if (entry.second.scene)
            entry.second.scene->reset();
    }
}

std::unique_ptr<tvx::SoundDevice> Application::create_sound_device(const std::string& settings_file)
{
    openal::DeviceInfo& sound_info = *openal::DeviceInfo::instance();
    if (!sound_info.is_nil_renderer()) {
        try {
            return std::make_unique<openal::Device>(settings_file, *timers_, sound_info.device_parameters());
        } catch (const openal::InitError&) {
            // No sound hardware that OpenAL can start: the game runs silent.
        }
    }
    return std::make_unique<tvx::NilSoundDevice>();
}

void Application::run()
{
    tvx::RenderSettings saved = render_settings_;
    render_settings_.camera = nullptr;
    try {
        const std::string start_script =
            context_ ? context_->start_script : std::string(default_start_script);
        start_main_script(start_script, start_script);
        timers_->main().reset();
        timers_->wall().reset();
        while (!run_frame()) {
        }
        render_settings_ = saved;
    } catch (const tvx::script::VMError& error) {
        record_script_stack();
        if (script_rte_)
            throw tvx::script::ScriptRTE::Error(script_rte_->error_position(error));
        throw tvx::script::ScriptRTE::Error("??"
                                            "?(-1): " +
                                            std::string(error.what()));
    } catch (...) {
        record_script_stack();
        throw;
    }
}

void Application::record_script_stack()
{
    // The call positions an error left stay on the virtual machine's stack
    // until the next call from native code, which has not happened yet.
    if (script_rte_)
        script_stack_text_ = script_rte_->current_stack_trace();
    else
        script_stack_text_ = main_script_ ? main_script_->stack_trace() : std::string();
}

bool Application::update()
{
    read_files();
    if (pump_window_messages())
        return true;
    trace("apply_pause");
    apply_pause();
    start_queued_scripts();
    process_pending_load();
    const FrameSteps steps = advance_timers();
    hand_view_to_world();
    read_input(steps.wall);
    reset_debug_lines();
    step_game(steps);
    render_frame(steps.wall);
    finish_frame();
    return false;
}

void Application::read_files()
{
    trace("file_reader");
    AsyncFileReader::instance()->update();
}

bool Application::pump_window_messages()
{
    if (window_) {
        trace("pump_messages");
        window_->pump_messages();
    }
    return frame_.quit_requested || (window_ && window_->closed);
}

void Application::start_queued_scripts()
{
    // A script started here may queue another one in its init.
    while (!frame_.queued_script.empty()) {
        std::string name = frame_.queued_script;
        frame_.queued_script.clear();
        trace("start_queued_script");
        start_main_script(name, frame_.queued_context);
    }
}

void Application::process_pending_load()
{
    trace("save_load");
    if (save_)
        save_->process_pending_load();
}

Application::FrameSteps Application::advance_timers()
{
    trace("timers");
    timers_->update();
    FrameSteps steps;
    steps.wall = timers_->wall().delta_time();
    // The main step is the wall step clamped to max_main_step; a step that
    // does not compare (not a number) counts as max_main_step.
    steps.main = steps.wall < max_main_step ? steps.wall : max_main_step;
    timers_->main().update(steps.main);
    steps.game = timers_->game().delta_time();
    return steps;
}

void Application::hand_view_to_world()
{
    trace("occluders");
    // The World's view tests take the camera and the occlusion volumes of
    // the last render of the World (the default view and no occluders
    // before the first).
    tvx::CullingSystem* culling = world_ ? world_->system<tvx::CullingSystem>() : nullptr;
    if (!culling)
        return;
    culling->set_occluders(camera_snapshot_.occluders);
    tvx::WorldView view;
    view.camera_position = camera_snapshot_.position;
    for (int i = 0; i < tvx::Camera::plane_count; ++i) {
        view.plane_points[i] = camera_snapshot_.planes[i].point;
        view.plane_normals[i] = camera_snapshot_.planes[i].normal;
    }
    view.distance_scale = camera_snapshot_.zoom;
    culling->set_view(view);
}

void Application::read_input(float wall_step)
{
    trace("input");
    if (!input_) {
        frame_.idle_time += wall_step;
        return;
    }
    if (window_) {
        input_->text = window_->take_typed_text();
        input_->edit_key = window_->take_key();
        if (window_->activation_changed) {
            window_->activation_changed = false;
            input_->unacquire_all();
        }
    }
    input_->update();
    if (input_->any_input())
        frame_.idle_time = 0.0f;
    else
        frame_.idle_time += wall_step;
}

namespace {

// One frame's turn of a set of five debug line objects (null entries are
// skipped): the unpaused one is emptied; running, the script's, the game's
// and the frame's are emptied and take lines; paused, the script's and the
// game's keep their lines and take no new ones. The kept set is left alone.
void reset_debug_line_set(tvx::LineObject3D* const (&lines)[Application::debug_line_list_count], bool paused)
{
    const auto empty = [&lines](Application::DebugLineList list) {
        if (tvx::LineObject3D* object = lines[list]) {
            object->clear();
            object->enabled = true;
        }
    };
    const auto hold = [&lines](Application::DebugLineList list) {
        if (tvx::LineObject3D* object = lines[list])
            object->enabled = false;
    };
    if (lines[Application::unpaused_lines])
        lines[Application::unpaused_lines]->clear();
    if (!paused) {
        empty(Application::script_lines);
        empty(Application::game_lines);
    } else {
        hold(Application::script_lines);
        hold(Application::game_lines);
    }
    empty(Application::frame_lines);
}

} // namespace

void Application::reset_debug_lines()
{
    tvx::LineObject3D* const own[debug_line_list_count] = {&line_objects_[0], &line_objects_[1], &line_objects_[2],
                                                            &line_objects_[3], &line_objects_[4]};
    reset_debug_line_set(own, frame_.paused);
    // The render system's shared line objects, which sound, units, cameras
    // and occluders draw into, follow the same rule; without it their lines
    // would pile up from frame to frame.
    tvx::LineObject3D* const shared[debug_line_list_count] = {
        tvx::global_line_object(0), tvx::global_line_object(1), tvx::global_line_object(2),
        tvx::global_line_object(3), tvx::global_line_object(4)};
    reset_debug_line_set(shared, frame_.paused);
}

void Application::step_game(const FrameSteps& steps)
{
    // A paused frame runs the same sequence on main time: the game time
    // stands still, the script's paused_update and the paused callbacks run
    // instead of update and the running ones, the World gets a zero step,
    // videos are held, and deflectors and sound positions are not moved.
    const bool paused = frame_.paused;
    const float step = paused ? steps.main : steps.game;
    trace("search");
    if (search_)
        search_->update(camera_snapshot_.position);
    if (paused) {
        trace("pause_videos");
        if (video_textures_)
            video_textures_->pause_all();
    }
    trace("input_triggers");
    if (input_)
        input_->run_triggers();
    if (!paused) {
        trace("deflectors");
        DeflectionManager::update_global(steps.game);
    }
    trace(paused ? "script_paused_update" : "script_update");
    if (main_script_) {
        if (paused)
            main_script_->call(name_paused_update(), timers_->main().time(), steps.main);
        else
            main_script_->call(name_update(), timers_->game().time(), steps.game);
    }
    trace("timed_callbacks");
    if (tvx::script::ScriptTCList* callbacks = paused ? tc_paused_.get() : tc_running_.get())
        callbacks->update(step);
    if (tc_both_)
        tc_both_->update(steps.main);
    trace("world");
    if (world_)
        world_->update(paused ? 0.0f : steps.game);
    trace("scenes");
    update_scenes(step);
    if (!paused) {
        trace("video_textures");
        if (video_textures_)
            video_textures_->update();
        trace("show_sound");
        if (sound_device_) {
            // The switch is the global block's boolean "show_sound", looked
            // up once; a block without it leaves the display off. The
            // device may have been made again since the last frame.
            if (!show_sound_switch_looked_up_ && global_block_) {
                show_sound_switch_ = global_block_->bool_address_by_name(tvx::script::idstring("show_sound"));
                show_sound_switch_looked_up_ = true;
            }
            sound_device_->set_show_sound_switch(show_sound_switch_);
            sound_device_->show_sound();
        }
    }
}

void Application::render_frame(float wall_step)
{
    trace("render");
    if (render_device_) {
        render_device_->set_viewport(0, 0, 1, 1);
        render_device_->set_render_target(0, nullptr);
        render_device_->set_depth_buffer(nullptr);
        render_device_->clear(clear_all);
        if (frame_.view_mode == view_mode_letterbox)
            render_device_->set_viewport(0.0f, letterbox_top, 1.0f, letterbox_height);
    }
    if (frame_.view_mode != view_mode_full_screen) {
        float scale = frame_.widescreen_zoom * widescreen_zoom_factor + 1.0f;
        render_settings_.horizontal_view_scale = scale;
        render_settings_.vertical_view_scale = 4.0f / (scale * 3.0f);
    } else {
        render_settings_.horizontal_view_scale = 1.0f;
        render_settings_.vertical_view_scale = 1.0f;
    }
    frame_.rendering = true;
    trace("script_render");
    if (main_script_)
        main_script_->call(name_render());
    frame_.rendering = false;
    trace("present");
    if (render_device_) {
        render_device_->present();
        const tvx::FrameStatistics drawn = render_device_->last_frame_statistics();
        const auto as_count = [](std::uint32_t n) {
            return n > std::uint32_t(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(n);
        };
        frame_statistics_[0] = as_count(drawn.batches);
        frame_statistics_[1] = as_count(drawn.triangles);
        frame_statistics_[2] = as_count(drawn.texture_switches);
    }
    // A step that is no time (or not a number) adds none.
    if (wall_step > 0.0f)
        frame_rate_time_ += wall_step;
    ++frame_rate_frames_;
    if (frame_rate_time_ >= 1.0f) {
        frame_statistics_[3] =
            static_cast<std::int32_t>(std::lround(float(frame_rate_frames_) / frame_rate_time_));
        frame_rate_time_ = 0.0f;
        frame_rate_frames_ = 0;
    }
}

void Application::finish_frame()
{
    trace("sound");
    if (sound_device_)
        sound_device_->update();
    if (novodex_)
        novodex_->update(timers_->game().delta_time());
    trace("matchmaking");
    if (gamespy_)
        gamespy_->update(true);
    trace("network");
    if (network_)
        network_->update();
    trace("deferred_releases");
    DeferredReleaseList::instance().release_script_value_list();
}

void Application::start_main_script(const std::string& script_name, const std::string& argument)
{
    // Device resources made during the restart are only queued, and made
    // together at its end.
    if (render_device_)
        render_device_->set_immediate_creation(false);
    // Lightmap entries belong to the script that made them.
    if (lightmap_manager_)
        lightmap_manager_->hard_reset();
    reset_scenes();
    // The scenes' GUI roots are empty now: the GUI textures and fonts go
    // (the movie definitions stay for the whole run).
    gui_definitions_->clear();
    // The dynamic textures go with the scenes that used them, and the
    // process-wide materials (which may name them) are cleared.
    if (texture_db_)
        texture_db_->unload_dynamic();
    tvx::GlobalMaterialManager::instance().clear();
    DeflectionManager::clear_global();
    if (world_)
        world_->delete_all_units();
    if (sound_device_)
        sound_device_->clear();
    // Unpause.
    frame_.requested_pause = false;
    if (frame_.paused) {
        timers_->pausable().play();
        timers_->game_animation().play();
    }
    frame_.paused = false;
    frame_.frame_counter = 0;
    timers_->main().reset();
    timers_->wall().reset();
    if (input_)
        input_->shutdown();
    if (search_)
        search_->clear();
    frame_.idle_time = 0.0f;
    clear_timed_callbacks();
    tvx::script::ScriptVector::clear_flagged();
    tvx::script::ScriptList::clear_flagged();
    tvx::script::ScriptMap::clear_flagged();
    frame_.main_script_name = script_name;
    if (context_)
        context_->set_current_context(argument, true);

    std::string base = context_ ? context_->script_base : std::string(default_script_base);
    frame_.main_script_path = base + script_name + main_script_extension;

    std::unique_ptr<MainScript> next;
    if (script_loader_)
        next = script_loader_(base + script_name);
    // The new script is taken before the previous one is let go.
    main_script_ = std::move(next);
    if (main_script_)
        main_script_->call(name_init());
    if (world_)
        world_->update_unit_manager();
    if (sound_device_)
        sound_device_->flush_wavebanks();
    // A video still running fades to black and is closed.
    if (video_player_) {
        video_player_->begin_fade_out(video_fade_out_seconds, video_fade_out_seconds, 0, 0, 0);
        video_player_->stop_playing(true);
    }
    if (render_device_) {
        render_device_->create_queued_resources();
        render_device_->set_immediate_creation(true);
    }
}

tvx::ScriptXMLNode* Application::levels_xml()
{
    return tvx::ScriptXMLNode::wrap(levels_document_.get());
}

void Application::reload_levels_xml()
{
    tvx::XMLNode& root = levels_document_->root();
    root.clear();
    root.set_node_type(tvx::XMLNode::element);
    root.set_name(tvx::script::idstring("levels"));
    const std::string folder = context_ ? context_->level_base : std::string(default_level_base);
    auto append_root_of = [&root](const std::string& path) {
        tvx::XMLDocument level;
        if (level.load(path))
            root.add_child(level.root());
    };
    tvx::VirtualFileSystem* files = file_system();
    if (files == nullptr)
        return;
    tvx::VirtualFileSystem& vfs = *files;
    if (vfs.exists(folder + "level.xml"))
        append_root_of(folder + "level.xml");
    std::vector<std::string> names;
    vfs.list(names, folder, "*.*", true);
    for (const std::string& name : names) {
        const std::string path = folder + name;
        if (vfs.is_dir(path) && vfs.exists(path + "/level.xml"))
            append_root_of(path + "/level.xml");
    }
}

void Application::reset_timers()
{
    timers_->wall().reset();
    timers_->main().reset();
    frame_.idle_time = 0.0f;
    for (tvx::script::ScriptTCList* list : {tc_running_.get(), tc_paused_.get(), tc_both_.get()})
        if (list)
            list->reset();
}

void Application::exec(const std::string& script, const std::string& argument)
{
    frame_.queued_script = script;
    frame_.queued_context = argument.empty() ? script : argument;
}

bool Application::init()
{
    load_context();
    create_texture_database();
    load_statsblock_templates();
    if (!check_system())
        return false;
    load_renderer_parameters();
    fit_window_to_mode();
    create_render_device();
    set_render_mode();
    build_texture_database();
    create_layers();
    create_video_textures();
    create_script_runtime();
    create_unit_database();
    // Before the World: its effects ask whether the effect scenes use
    // hardware (fluids play only then).
    tvx::NovodexInterface::set_hardware_claimed(context_->physx_hardware);
    novodex_ = std::make_unique<tvx::NovodexInterface>(context_->physx_mode);
    create_world();
    reset_loop_state();
    global_library_ = std::make_unique<tvx::script::CombinedLibrary>();
    create_timed_callback_lists();
    create_video_player();
    create_atom_batcher_registry();
    create_input();
    setup_scenes(context_->scene_config_file);
    load_camera_definitions();
    create_sound();
    create_network();
    reload_levels_xml();
    // Script globals, in their order. Subsystems that do not exist yet are
    // present as objects of their type name without members.
    register_script_globals();
    if (world_ && network_) {
        // The table takes the session's hooks and hands on what it does not
        // answer itself to the matchmaking object's.
        network_units_ = std::make_unique<tvx::NetworkUnits>(*network_, *world_, save_.get());
        if (gamespy_)
            network_units_->set_next_hooks(&gamespy_->network_hooks());
    }
    script_rte_->set_global_library(global_library_.get());
    // The extension factory program may use the script globals, so the
    // types are read once those are in place.
    unit_database_->create(context_->unit_base, context_->unit_ext_factory_file);
    render_device_->set_clear_colour(start_clear_colour);
    start_scenes();
    // GUI videos choose their sound tracks by the run's language: the one
    // the context file sets, else its default language.
    gui::video_services().language = [context = context_.get()] {
        return context->language.empty() ? tvx::script::idstring(context->default_language)
                                         : context->language;
    };
    // Last: every movie exists from the start on.
    load_gui_definitions();
    return true;
}

void Application::load_gui_definitions()
{
    install_gui_text_services([this] { return input_.get(); }, *localizer_);
    if (!context_ || context_->gui_folder.empty())
        return;
    gui_definitions_->font_cache().set_fonts_folder(context_->font_base);
    gui_definitions_->load_folder(context_->gui_folder);
}

// The camera-shake and camera definition files the context names (none when
// an entry is empty). Bad definitions stop the start with their message.
void Application::load_camera_definitions()
{
    if (!context_->camera_shake_file.empty())
        camera_shakes_->load(context_->camera_shake_file);
    if (!context_->camera_file.empty())
        camera_definitions_->load(context_->camera_file);
    // The decal definitions come after the camera shakes, when named.
    if (!context_->decal_file.empty())
        decals_->load(context_->decal_file);
}

// The run configuration and the virtual file system.
void Application::load_context()
{
    context_.reset(Context::load(context_file_name_));
}

// Every "sb_*.xml" file of the context's template folder and its
// sub-folders; the blocks made later (the global and render settings blocks,
// make_statsblock) copy these templates. A second initialisation reads the
// folder again.
void Application::load_statsblock_templates()
{
    statsblock_template_manager_.reset();
    statsblock_template_manager_ =
        std::make_unique<tvx::StatsBlockTemplateManager>(context_->statsblock_template_folder);
}

const tvx::StatsBlock* Application::find_statsblock_template(tvx::script::idstring name) const
{
    if (statsblock_template_manager_ && statsblock_template_manager_->has_template(name))
        return &statsblock_template_manager_->find_template(name);
    auto added = statsblock_templates_.find(name);
    return added == statsblock_templates_.end() ? nullptr : added->second.get();
}

// The texture database, with the context's settings; it is built once the
// render device exists.
void Application::create_texture_database()
{
    tvx::set_texture_database(nullptr);
    texture_db_.reset();
    tvx::TextureDBSettings settings;
    settings.enforce_texture_sets = context_->enforce_texture_sets;
    settings.override_allow_autoload = context_->override_allow_autoload;
    settings.compile_texture_db = context_->compile_texture_db;
    settings.static_scope_file = context_->static_texture_scope_file;
    texture_db_ = std::make_unique<tvx::TextureDB>(std::move(settings));
}

// Reads the cache or scans the context's texture folder, loads the static
// scope, and makes the texture loaders ask the database first. A set name
// declared twice fails the start.
void Application::build_texture_database()
{
    texture_db_->build(context_->texture_base);
    tvx::set_texture_database(texture_db_.get());
}

// The render layers of the context's layers file, after the texture
// database (post-processor effects may name its textures).
void Application::create_layers()
{
    layer_manager_.reset();
    layer_manager_ = std::make_unique<tvx::LayerManager>(render_device_.get());
    layer_manager_->load(context_->layer_config_file);
}

// System information and the DirectX level check (the render layer provides
// what Direct3D 9.0c offered, so this passes here).
bool Application::check_system()
{
    system_info_.reset();
    system_info_ = std::make_unique<SystemInfo>(context_->forced_video_memory, context_->physical_memory_mb);
    return system_info_->valid_dx_version();
}

// Renderer parameters from the renderer settings, written afresh when they
// cannot be read.
void Application::load_renderer_parameters()
{
    renderer_parameters_ = std::make_unique<tvx::wd3d::D3DRenderDeviceParameters>();
    render_settings_rewritten_ = false;
    const std::string& settings_file = context_->renderer_config_file;
    if (!load_renderer_settings(settings_file, *renderer_parameters_)) {
        render_settings_rewritten_ = true;
        write_default_renderer_config(settings_file, context_.get());
        if (!load_renderer_settings(settings_file, *renderer_parameters_))
            throw tvx::ErrorWithCStack("Failed loading: " + settings_file + "\n");
    }
}

// A windowed mode takes the display's refresh rate; the window takes the
// mode's size.
void Application::fit_window_to_mode()
{
    if (!window_)
        return;
    if (renderer_parameters_->windowed())
        renderer_parameters_->refresh_rate_ = window_->refresh_rate();
    auto resolution = renderer_parameters_->resolution();
    window_->set_client_size(static_cast<int>(resolution.first), static_cast<int>(resolution.second));
    window_->center();
    renderer_parameters_->native_window = window_->handle();
}

// Of render/camera_debug_lines.h, whose colour helper would meet the
// members' own in a unity batch.
void install_camera_debug_drawing();

// The render system, then the render device, which the system's objects
// reach through it. Device resources made during the rest of the start are
// only queued until the first main-script start creates them. No scene is
// open yet.
void Application::create_render_device()
{
    if (!tvx::RenderSystem::instance_or_null())
        render_system_ = std::make_unique<tvx::RenderSystem>();
    // Cameras draw their view volume and clip plane into the render system's
    // first debug line object.
    install_camera_debug_drawing();
    auto device = std::make_unique<tvx::wd3d::D3DRenderDevice>();
    device->set_video_memory_adjustment(context_->calc_video_mem_adjust);
    device->set_scene_open(false);
    device->set_immediate_creation(false);
    set_render_device(std::move(device));
}

// Switches to the parameters; on failure writes the defaults and tries once
// more. Then shows the window and takes the mode's frame time and size.
void Application::set_render_mode()
{
    if (window_)
        window_->focus();
    if (!render_device_->set_mode(*renderer_parameters_)) {
        const std::string& settings_file = context_->renderer_config_file;
        render_settings_rewritten_ = true;
        write_default_renderer_config(settings_file, context_.get());
        if (!load_renderer_settings(settings_file, *renderer_parameters_))
            throw tvx::ErrorWithCStack("Failed loading: " + settings_file + "\n");
        if (!render_device_->set_mode(*renderer_parameters_))
            throw tvx::ErrorWithCStack("Failed setting up render device.");
    }
    if (window_)
        window_->show(true);
    take_display_mode(*renderer_parameters_);
}

// The frame time and screen size of a mode now set.
void Application::take_display_mode(const tvx::wd3d::D3DRenderDeviceParameters& parameters)
{
    if (parameters.refresh_rate() > 0)
        frame_.frame_time = 1.0f / float(parameters.refresh_rate());
    frame_.screen_width = truncate_to_int(parameters.resolution().first);
    frame_.screen_height = truncate_to_int(parameters.resolution().second);
}

void Application::create_video_textures()
{
    video_textures_ = std::make_unique<VideoTextureRegistry>();
    video_textures_->load_definitions(video_texture_pool_file);
}

// The script run-time environment: compiled scripts are written (with their
// line positions) only when the context asks for it.
void Application::create_script_runtime()
{
    main_script_.reset();
    script_rte_.reset();
    script_rte_ = std::make_unique<tvx::script::ScriptRTE>(
        script_library_folder, context_->compile_scripts ? tvx::script::ScriptRTE::mode_write_positions
                                                         : tvx::script::ScriptRTE::mode_no_write);
    // Below 700 MB of physical memory the run-time keeps to little memory.
    script_rte_->set_low_memory(context_->physical_memory_mb < 700);
    if (!script_loader_) {
        script_loader_ = [this](const std::string& path) {
            return LoadedMainScript::load(script_rte_.get(), path);
        };
    }
    frame_.view_mode = view_mode_full_screen;
}

// The unit database, empty until the script globals exist (init reads the
// types then), and the units' view of the application.
void Application::create_unit_database()
{
    if (!unit_script_host_)
        unit_script_host_ = std::make_unique<ApplicationUnitScriptHost>(*this);
    tvx::UnitScriptHost::install(unit_script_host_.get());
    tvx::UnitManager::set_slot_argument_reader(&application_unit_slot_arguments);
    InputRecorder::set_unit_maker(&tvx::recorded_unit_of);
    if (world_)
        world_->delete_all_units();
    unit_database_ = std::make_unique<tvx::UnitDatabase>();
    // The animation definitions and state machines come before the unit
    // types that name them.
    if (context_) {
        tvx::AnimationDefinitionDatabase& animations = *animations_;
        if (!context_->animation_definition_folder.empty())
            animations.load_anim_defs(context_->animation_definition_folder, file_system());
        if (!context_->state_machine_folder.empty())
            animations.load_state_machines(context_->state_machine_folder, file_system());
    }
}

void Application::create_world()
{
    // The World's systems: the engine's own, decals on the application's
    // decal definitions, and the effects of the context's effects folder.
    tvx::WorldSystemRegistry systems;
    tvx::install_standard_world_systems(systems, *decals_);
    tvx::install_mass_unit_system(systems);
    tvx::install_landscape_system(systems, decals_);
    tvx::install_water_surface_system(systems);
    // The pool is made at its first use, with the size configured here.
    tvx::EffectLightPool::configure(context_->effect_light_pool_size);
    tvx::EffectSystemSettings effects;
    effects.effects_folder = context_->effects_base;
    effects.texture_folder = context_->texture_base;
    effects.light_pool = &tvx::EffectLightPool::instance();
    tvx::install_effect_system(systems, effects);
    tvx::install_effect_surface_system(systems);
    tvx::PhysicEffectSettings physic_effects;
    physic_effects.effects_folder = context_->effects_base;
    tvx::install_physic_effect_system(systems, physic_effects);
    tvx::install_network_units_system(systems);
    world_ = std::make_unique<World>(context_->texture_base + "world\\", systems,
                                     tvx::WorldSetup{*timers_, render_device_.get(), animations_.get(),
                                                     [this] { return sound_device_.get(); }});
    world_->set_unit_database(unit_database_.get());
    // Effect selectors test string variables of the application's
    // statistics blocks ("global" is the script global "Global") and of the
    // settings record of the global render settings ("render_settings").
    if (auto* effects = world_->system<tvx::EffectSystem>()) {
        effects->manager().statsblock_text = [this](tvx::script::idstring block,
                                                    tvx::script::idstring variable) -> const std::string* {
            if (block == tvx::script::idstring("render_settings")) {
                const tvx::RenderSettings* render = tvx::RenderSettings::global();
                if (render == nullptr || render->settings == nullptr)
                    return nullptr;
                const auto at = render->settings->strings.find(variable.str());
                return at != render->settings->strings.end() ? &at->second : nullptr;
            }
            tvx::StatsBlock* found =
                block == tvx::script::idstring("global") ? global_block() : get_statsblock(block);
            return found != nullptr ? found->string_address_by_name(variable) : nullptr;
        };
    }
    // World targets of physics effects cull by where the World was last
    // drawn from.
    if (auto* physic_effects = tvx::physic_effect_manager_of(*world_))
        physic_effects->camera_position = [this] { return camera_snapshot_.position; };
    world_->set_physics_rate(context_->physics_rate);
    // The body-template database follows the world and lives for the run.
    if (!body_templates_) {
        body_templates_ = std::make_unique<tvx::BodyTemplateDatabase>();
        body_templates_->set_editor_mode(context_->editor);
        if (!context_->physics_settings_file.empty())
            body_templates_->load(context_->physics_settings_file);
    }
    world_->set_body_templates(body_templates_.get());
    world_->set_effect_scenes(novodex_.get());
    world_->set_atom_batchers(atom_batchers_.get());
    // Units get their bodies from scene-model descriptions in the objects
    // folder; the instances register with this world's culling manager and
    // light list, play their ambient sounds on the sound device of the
    // moment (the proxy, made later and following every change of device)
    // and read their physics with the run's body templates.
    tvx::SceneModelLoader::Settings scene_models;
    scene_models.objects_folder = context_->object_base;
    scene_models.textures_folder = context_->texture_base;
    scene_models.sounds = [this]() -> tvx::SoundDevice* { return sound_library_.get(); };
    scene_models.animations = animations_.get();
    scene_models.body_templates = body_templates_.get();
    scene_models.effect_scenes = novodex_.get();
    scene_models.search = [this] { return search_.get(); };
    scene_models.editor = context_->editor;
    scene_models.keep_materials = context_->mode == tvx::script::idstring("keep_materials");
    scene_models.between_loads = [] {
        if (tvx::Singleton<tvx::StaticRunContainer>::exists())
            tvx::StaticRunContainer::run();
    };
    tvx::install_vehicle_scene_part(scene_models);
    // Cloth moves by the animation clock of the frame being drawn.
    scene_models.parts["cloth"] =
        tvx::cloth_scene_model_part_factory([this] { return timers_->game_animation().delta_time(); });
    tvx::install_merge_patch_scene_part(scene_models, *world_);
    tvx::install_effect_surface_scene_part(scene_models, *world_);
    tvx::install_landscape_scene_part(scene_models, *world_);
    world_->unit_manager().factory().set_loader(std::make_unique<tvx::SceneModelLoader>(scene_models));
    tvx::MoppCache::set_write_allowed(context_->compile_mopps);
    // Target cameras collide with the World's bodies of the ray types their
    // controllers name.
    camera_caster_ = std::make_unique<tvx::WorldCameraSphereCaster>(*body_templates_, world_sphere_caster());
    tvx::set_camera_sphere_caster(camera_caster_.get());
}

tvx::VirtualFileSystem* Application::file_system() const
{
    return context_ ? context_->file_system.get() : nullptr;
}

std::function<tvx::SphereCaster*()> Application::world_sphere_caster()
{
    return [this]() -> tvx::SphereCaster* { return world_ ? world_->sphere_caster() : nullptr; };
}

void Application::reset_loop_state()
{
    frame_.paused = frame_.requested_pause = false;
    frame_.idle_time = 0.0f;
    frame_.quit_requested = false;
}

// The video player draws on the render device's Direct3D device; it may play
// on a thread of its own.
void Application::create_video_player()
{
    allow_background_threads_ = true;
    video_player_ = std::make_unique<VideoPlayer>();
    video_player_->device_source = [this]() -> plat::d3d9::Device* {
        return direct3d_render_device_ ? direct3d_render_device_->direct3d_device() : nullptr;
    };
    video_player_->background_threads_allowed = [this] { return allow_background_threads_; };
    video_player_->file_system = file_system();
}

// The atom-batcher registry with the instance structures of the run
// configuration's file. The file is optional: without it no model is drawn
// batched, and the run says so on standard error.
void Application::create_atom_batcher_registry()
{
    atom_batchers_.reset();
    const std::string file = context_ ? context_->instance_struct_config_file
                                      : std::string("\\data\\settings\\instance_structs.xml");
    if (!tvx::Singleton<tvx::VirtualFileSystem>::exists() || !tvx::VirtualFileSystem::file_exists(file)) {
        std::fprintf(stderr, "Instance structure file %s not found: models are drawn without batching.\n",
                     file.c_str());
        std::fflush(stderr);
        atom_batchers_ = std::make_unique<tvx::AtomBatcherRegistry>();
    } else {
        atom_batchers_ = std::make_unique<tvx::AtomBatcherRegistry>(file);
    }
    // The World and every scene batch with the new registry.
    if (world_)
        world_->set_atom_batchers(atom_batchers_.get());
    for (auto& entry : scenes_)
        if (entry.second.scene != nullptr)
            entry.second.scene->set_atom_batchers(atom_batchers_.get());
}

void Application::create_input()
{
    input_ = std::make_unique<Input>(plat::dinput::create_interface(window_ ? window_->handle() : nullptr),
                                     context_ ? context_->disable_windows_key : false);
    search_ = std::make_unique<ScriptSearch>();
}

// Sound: the renderer the sound settings choose; the silent device when that
// is "nil" or OpenAL cannot start. The proxy is what scripts hold.
void Application::create_sound()
{
    openal::DeviceInfo::instance()->load_settings(context_->sound_settings_file);
    sound_device_ = create_sound_device(context_->sound_settings_file);
    // Sounds are occluded by the World's bodies of the ray type "sound".
    occlusion_ray_ = std::make_unique<tvx::WorldOcclusionRay>(*body_templates_, world_sphere_caster());
    sound_device_->set_occlusion_ray(occlusion_ray_.get());
    // Ray casts and physics objects draw into the debug line objects.
    ray_cast_lines_ = std::make_unique<tvx::ApplicationRayCastLines>([this] { return global_block_; },
                                                                     &line_objects_[0], &line_objects_[2]);
    if (world_)
        world_->sphere_caster()->set_lines(ray_cast_lines_.get());
    tvx::set_physics_debug_lines(&line_objects_[0]);
    sound_library_ = std::make_unique<tvx::ProxySoundDevice>(sound_device_.get());
}

void Application::create_network()
{
    // The session runs on the timer manager's real time, which steps once a
    // frame.
    network_ = std::make_unique<Network>([this] { return timers_->now(); });
    network_->set_debug_output([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    // A failing remote-call receiver is reported with the script stack; unit
    // tests (-u) stop on it.
    network_->set_script_stack(
        [this] { return script_rte_ ? script_rte_->current_stack_trace() : std::string(); }, unit_testing_mode);
    // Two copies on one machine cannot both use 127.0.0.1, which stands for
    // this machine itself: PELM_NETWORK_BIND gives each its own loopback
    // address (for example 127.0.0.2 and 127.0.0.3).
    if (const char* bind = std::getenv("PELM_NETWORK_BIND")) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        char rest = 0;
        if (std::sscanf(bind, "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) == 4 && a < 256 && b < 256 && c < 256 &&
            d < 256)
            network_->socket().set_bind_address(
                {std::uint8_t(a), std::uint8_t(b), std::uint8_t(c), std::uint8_t(d)});
        else
            std::fprintf(stderr, "PELM_NETWORK_BIND: \"%s\" is not an IPv4 address; ignored\n", bind);
    }
    gamespy_ = std::make_unique<Gamespy>();
    network_->set_hooks(&gamespy_->network_hooks());
    gamespy_->set_network(network_.get());
    gamespy_->set_version_text(Context::version());
    network_->load_config(context_->network_settings_file);
    network_->set_simulation(context_->simulated_latency_min, context_->simulated_latency_max,
                             context_->simulated_packet_loss, context_->simulate_out_of_order);
}

// The scenes' start-up hooks.
void Application::start_scenes()
{
    for (auto& entry : scenes_)
        if (entry.second.scene)
            entry.second.scene->startup();
}

tvx::script::LibraryHelper* Application::own_global(std::unique_ptr<tvx::script::LibraryHelper> object)
{
    owned_globals_.push_back(std::move(object));
    return owned_globals_.back().get();
}

void Application::register_script_globals()
{
    tvx::script::CombinedLibrary& g = *global_library_;
    g.add_library("Application", this);
    g.add_library("Math", own_global(std::make_unique<tvx::script::MathLibrary>()));
    tvx::script::LibraryHelper* containers = own_global(std::make_unique<tvx::script::ContainersLibrary>());
    g.add_library("C_Containers", containers);
    g.add_library("Containers", containers);
    g.add_library("ScriptOpt", own_global(std::make_unique<tvx::ScriptOpt>()));
    Save::Services save_services;
    save_services.world = [this] { return world_.get(); };
    save_services.mass_units = [this] { return world_ ? tvx::mass_unit_manager_of(*world_) : nullptr; };
    save_services.call_global = [this](tvx::script::idstring name, const tvx::script::ScriptValue& data) {
        if (main_script_)
            main_script_->call_with_value(name, data);
    };
    save_services.report = [](const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); };
    save_ = std::make_unique<Save>(save_services);
    g.add_library("Save", save_.get());
    g.add_library("World", world_.get());
    for (auto& entry : scenes_) {
        // A scene of an unknown type has no object and gets no name.
        if (entry.second.scene && !entry.second.scene->is_world())
            g.add_library(entry.first.str(), entry.second.scene);
    }
    g.add_library("Input", input_.get());
    g.add_library("InputRecorder", InputRecorder::instance());
    g.add_library("Search", search_.get());
    g.add_library("File", own_global(std::make_unique<tvx::ScriptFileSystem>()));
    global_block_ = own_global(block_from_statsblock_template(tvx::script::idstring("global")));
    show_sound_switch_ = nullptr;
    show_sound_switch_looked_up_ = false;
    // The debug switches of the physics, vehicles and effects ("show_water"
    // and the like) are booleans of this block.
    tvx::set_settings_switch_lookup([block = global_block_](const std::string& name) -> const bool* {
        return block->bool_address_by_name(tvx::script::idstring(name));
    });
    g.add_library("Global", global_block_);
    g.add_library("Localizer", localizer_.get());
    g.add_library("Sound", sound_library_.get());
    g.add_library("SoundSettings", openal::DeviceInfo::instance());
    g.add_library("UnitDatabase", unit_database_.get());
    g.add_library("MassUnitManager", tvx::mass_unit_manager_of(*world_));
    g.add_library("TimerManager", timers_);
    g.add_library("PlatformSettings", platform_settings_.get());
    g.add_library("Network", network_.get());
    g.add_library("Gamespy", gamespy_.get());
    g.add_library("VideoPlayer", video_player_.get());
    g.add_library("SilhouetteTexturizer", own_global(std::make_unique<tvx::SilhouetteTexturizer>()));
    g.add_library("Deflection", DeflectionManager::instance());
    g.add_library("Utility", own_global(std::make_unique<ScriptUtility>()));
    g.add_library("Novodex", novodex_.get());
    auto* radiosity = static_cast<tvx::lightmaps::RadiosityGenerator*>(own_global(
        std::make_unique<tvx::lightmaps::RadiosityGenerator>(nullptr, context_ ? context_->mode.str() : "")));
    g.add_library("RadiosityGenerator", radiosity);
    lightmap_manager_ = static_cast<tvx::lightmaps::LightmapManager*>(
        own_global(std::make_unique<tvx::lightmaps::LightmapManager>(radiosity)));
    g.add_library("LightmapManager", lightmap_manager_);
    render_settings_block_ =
        own_global(block_from_statsblock_template(tvx::script::idstring("render_settings")));
    g.add_library("RenderSettings", render_settings_block_);
    g.add_library("RenderCaps", own_global(std::make_unique<tvx::StatsBlock>()));
    g.add_library("SystemInfo", system_info_.get());
}

void Application::setup_scenes(const std::string& file_name)
{
    SceneManager::context_texture_folder =
        context_ ? context_->texture_base : std::string(default_texture_base);
    SceneRenderConfig& world_entry = scenes_[tvx::script::idstring("World")];
    world_entry = SceneRenderConfig();
    world_entry.scene = world_.get();

    tvx::XMLDocument document;
    std::string parse_error;
    try {
        document.load(file_name);
    } catch (const std::exception& error) {
        // Unreadable text is treated as a missing file below, also when the
        // parse stopped after the root element had been read.
        parse_error = error.what();
    }
    if (!parse_error.empty() || document.name_text() != "scenes") {
        // The failure's own text does not say which file it was; standard
        // error does.
        std::string problem = file_name + ": ";
        if (!parse_error.empty())
            problem += "cannot be read as XML (" + parse_error + ")";
        else if (!tvx::Singleton<tvx::VirtualFileSystem>::exists() ||
                 !tvx::VirtualFileSystem::file_exists(file_name))
            problem += "no such scene configuration file";
        else
            problem += "the scene configuration's root element is not scenes";
        if (context_ && !context_->data_root.empty())
            problem += " (data folder " + context_->data_root + ")";
        tvx::report_problem(problem);
        throw tvx::ErrorWithCStack("[Application::setup_scenes] Failed loading scene config file!");
    }

    auto read_settings = [](const tvx::XMLNode& node, SceneRenderConfig& config) {
        std::string text;
        if (node.read_string_parameter(text, "pre_clear_flags"))
            config.pre_clear_flags = parse_clear_flags(text);
        if (node.read_string_parameter(text, "post_clear_flags"))
            config.post_clear_flags = parse_clear_flags(text);
        for (tvx::XMLNode* viewport : node.children_of(tvx::XMLNode::elements)) {
            if (viewport->name_text() != "viewport" || !viewport->has_parameter("name"))
                continue;
            for (std::uint32_t class_id :
                 viewport_flags_to_words(parse_viewport_flags(viewport->parameter("name")))) {
                for (tvx::XMLNode* pp : viewport->children_of(tvx::XMLNode::elements)) {
                    if (pp->name_text() != "post_processor" || !pp->has_parameter("name") ||
                        !pp->has_parameter("active"))
                        continue;
                    config.post_processors[class_id].emplace_back(
                        tvx::script::idstring(pp->parameter("name")), pp->parameter("active") == "true");
                }
            }
        }
    };

    for (tvx::XMLNode* child : document.children_of(tvx::XMLNode::elements)) {
        const std::string& name = child->name_text();
        if (name == "scene" && child->has_parameter("name") && child->has_parameter("type")) {
            const std::string& scene_name = child->parameter("name");
            const std::string& type = child->parameter("type");
            std::string folder =
                (context_ ? context_->texture_base : std::string(default_texture_base)) + scene_name + "\\";
            std::unique_ptr<SceneManager> scene;
            if (type == "scene")
                scene = std::make_unique<SceneManager>(folder);
            else if (type == "underlay")
                scene = std::make_unique<Underlay>(folder);
            // A scene of the same name declared earlier is replaced, and
            // deleted with its entry (the World is never replaced).
            read_settings(*child, add_scene(tvx::script::idstring(scene_name), std::move(scene)));
        } else if (name == "world") {
            read_settings(*child, world_entry);
        }
    }
}

bool Application::load_renderer_settings(const std::string& file_name,
                                         tvx::wd3d::D3DRenderDeviceParameters& parameters)
{
    // The file is taken from the disk, and no parse cache is written for it.
    tvx::VirtualFileSystem* vfs = file_system();
    bool used_bundles = vfs ? vfs->use_bundles() : false;
    bool wrote_cache = tvx::XMLDocument::write_cache_enabled;
    if (vfs)
        vfs->set_use_bundles(false);
    tvx::XMLDocument::write_cache_enabled = false;
    struct Restore
    {
        tvx::VirtualFileSystem* vfs;
        bool used_bundles;
        bool wrote_cache;
        ~Restore()
        {
            if (vfs)
                vfs->set_use_bundles(used_bundles);
            tvx::XMLDocument::write_cache_enabled = wrote_cache;
        }
    } restore{vfs, used_bundles, wrote_cache};

    tvx::XMLDocument document;
    try {
        if (!document.load(file_name))
            return false;
    } catch (const std::exception&) {
        // Text that is not XML reads as a file that cannot be loaded.
        return false;
    }
    for (tvx::XMLNode* child : document.children_of(tvx::XMLNode::elements)) {
        if (child->name_text() == "d3d_device") {
            parameters.adapter_name = child->parameter_or_default("adapter", "");
            bool windowed = false;
            if (child->read_bool_parameter(windowed, "windowed"))
                parameters.windowed_ = windowed;
            else
                parameters.windowed_ = false;
            parameters.resolution_ = {0.0f, 0.0f};
            tvx::Vector2 resolution;
            if (child->read_parsed_parameter(resolution, "resolution"))
                parameters.resolution_ = {resolution.x, resolution.y};
            std::int32_t refresh = parameters.refresh_rate_;
            if (child->read_int_parameter(refresh, "refresh_rate"))
                parameters.refresh_rate_ = refresh;
        }
        // "render_settings" presets values of the render settings block,
        // which does not exist yet.
    }
    return true;
}

} // namespace tvx
