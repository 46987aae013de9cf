// The main loop and the frame step, in their fixed order, and the start of
// a main script (which resets the game state first).
#include "application/application.h"
#include "application/application_shared.h"
#include "application/context.h"
#include "application/video_player.h"
#include "application/win32_window.h"
#include "gui/gui_definitions.h"
#include "matchmaking/matchmaking.h"
#include "physics/novodex_interface.h"
#include "platform/system/stop_signals.h"
#include "render/line_object.h"
#include "render/material_manager.h"
#include "render/render_settings.h"
#include "render_setup/texture_db.h"
#include "script/libraries/timer_manager.h"
#include "script/script_errors.h"
#include "script/script_list.h"
#include "script/script_map.h"
#include "script/script_rte.h"
#include "script/script_tc_list.h"
#include "script/script_vector.h"
#include "sound/sound_device.h"
#include "utility/async_file_reader.h"
#include "utility/deferred_release_list.h"
#include "utility/virtual_file_system.h"
#include "world/stats_blocks/stats_block.h"
#include "world/systems/culling/culling_system.h"

#include <cmath>
#include <cstdint>

namespace tvx {

namespace {

using namespace tvx::application_shared;

// Timers the frame step advances "main" with at most this step (seconds).
constexpr float max_main_step = 0.2f;

// The start script and the script folder when no context names them.
constexpr const char* default_start_script = "main";
constexpr const char* default_script_base = "data\\";
constexpr const char* main_script_extension = ".tsf";
constexpr const char* compiled_script_extension = ".txe";

// The widescreen zoom when the global block has no "widescreen_zoom".
constexpr float default_widescreen_zoom = 0.5f;

// The letterbox view port: the middle three quarters of the height.
constexpr float letterbox_top = 0.125f;
constexpr float letterbox_height = 0.75f;
// The widescreen zoom (0 to 1) widens the view by up to a third.
constexpr float widescreen_zoom_factor = 0.33333334f;

// A video still playing when a main script starts fades out over this long
// (sound and picture).
constexpr float video_fade_out_seconds = 1.0f;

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

// The file of a main script (its path without extension), relative to the
// data directory: the compiled script when it exists and is not older than
// the source (or there is no source), else the source. Only a real data
// directory prefix is cut from the file's location; a file no mount holds
// keeps its name.
std::string main_script_file(tvx::VirtualFileSystem& files, const std::string& script,
                             const std::string& data_root)
{
    const std::string source_name = script + main_script_extension;
    const std::string compiled_name = script + compiled_script_extension;
    const tvx::VirtualFileSystem::FoundFile source = files.find(source_name);
    const tvx::VirtualFileSystem::FoundFile compiled = files.find(compiled_name);
    const bool use_compiled = compiled.found() && (!source.found() || compiled.time() >= source.time());
    std::uint64_t offset = 0;
    std::uint32_t size = 0xFFFFFFFFu;
    std::string location = files.container_path(use_compiled ? compiled_name : source_name, &offset, &size);
    if (location.compare(0, data_root.size(), data_root) == 0)
        location.erase(0, data_root.size());
    return location;
}

} // namespace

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
        for (;;) {
            if (frame_clock_)
                frame_clock_();
            if (run_frame())
                break;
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
    if (start_queued_scripts())
        return true;
    process_pending_load();
    const FrameSteps steps = advance_timers();
    hand_view_to_world();
    read_input(steps.wall);
    reset_debug_lines();
    step_game(steps);
    // What the scripts set in the render settings block reaches the
    // renderer.
    refresh_render_settings_record();
    render_frame(steps.wall);
    finish_frame();
    return false;
}

void Application::read_files()
{
    trace("file_reader");
    file_reader_->update();
}

bool Application::pump_window_messages()
{
    if (window_) {
        trace("pump_messages");
        window_->pump_messages();
    }
    return frame_.quit_requested || (window_ && window_->closed) ||
           (!window_ && stop_requested_from_outside());
}

bool Application::stop_requested_from_outside()
{
    if (window_)
        return window_->follow_stop_request();
    return plat::stop_requested();
}

bool Application::start_queued_scripts()
{
    // A script started here may queue another one in its init, and a script
    // that queues itself starts again and again without the window's
    // messages being pumped. A stop request from outside then ends the run
    // between two starts, as closing the window does at the next frame.
    while (!frame_.queued_script.empty()) {
        std::string name = frame_.queued_script;
        frame_.queued_script.clear();
        trace("start_queued_script");
        start_main_script(name, frame_.queued_context);
        if (!frame_.queued_script.empty() && stop_requested_from_outside())
            return true;
    }
    return false;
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
        for (const ModuleHooks::FrameStep& module_step : module_hooks_.running_steps) {
            trace(module_step.name);
            module_step.run(steps.game);
        }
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
        trace("physx");
        if (novodex_)
            novodex_->update(steps.game);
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
        // The global block's "widescreen_zoom" as it stands now (its index
        // is looked up once).
        float zoom = default_widescreen_zoom;
        if (global_block_) {
            if (widescreen_zoom_index_ == widescreen_zoom_not_looked_up)
                widescreen_zoom_index_ = global_block_->find_value(tvx::script::idstring("widescreen_zoom"));
            if (widescreen_zoom_index_ >= 0)
                zoom = global_block_->get_number(widescreen_zoom_index_);
        }
        float scale = zoom * widescreen_zoom_factor + 1.0f;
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
    // The process-wide materials (which may name dynamic textures) go first.
    global_materials_->clear();
    for (const auto& hook : module_hooks_.restart_begin)
        hook();
    reset_scenes();
    // The scenes' GUI roots are empty now: the GUI textures and fonts go
    // (the movie definitions stay for the whole run).
    gui_definitions_->clear();
    for (const auto& hook : module_hooks_.restart_cleared)
        hook();
    if (world_)
        world_->delete_all_units();
    // The dynamic textures go once nothing that used them is left.
    if (texture_db_)
        texture_db_->unload_dynamic();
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
    frame_.main_script_name = script_name;
    if (context_)
        context_->set_current_context(argument, true);
    tvx::script::ScriptVector::clear_flagged();
    tvx::script::ScriptList::clear_flagged();
    tvx::script::ScriptMap::clear_flagged();

    std::string base = context_ ? context_->script_base : std::string(default_script_base);
    if (context_ && context_->file_system)
        frame_.main_script_path =
            main_script_file(*context_->file_system, base + script_name, context_->data_root);
    else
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
        // The resources are made with the render settings the start script
        // left in the block.
        refresh_render_settings_record();
        render_device_->create_queued_resources();
        render_device_->set_immediate_creation(true);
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

} // namespace tvx
