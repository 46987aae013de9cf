#include "application/application.h"

#include "application/context.h"
#include "utility/deferred_release_list.h"
#include "application/loaded_main_script.h"
#include "application/localizer.h"
#include "application/script_utility.h"
#include "application/system_info.h"
#include "application/video_player.h"
#include "sound/sound_device.h"
#include "sound/openal_device.h"
#include "application/win32_window.h"
#include "input/input_recorder.h"
#include "d3d9/d3d_render_device.h"
#include "script/containers_library.h"
#include "script/math_library.h"
#include "script/script_errors.h"
#include "script/script_list.h"
#include "script/script_map.h"
#include "script/script_rte.h"
#include "script/script_tc_list.h"
#include "script/script_vector.h"
#include "script/stats_block_stub.h"
#include "utility/async_file_reader.h"
#include "utility/error_with_c_stack.h"
#include "utility/script_libraries/script_file_system.h"
#include "utility/script_libraries/script_xml_node.h"
#include "utility/string_utils.h"
#include "utility/script_libraries/timer_manager.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"

#include <cmath>

namespace {

// Timers the frame step advances "main" with at most this step (seconds).
constexpr float max_main_step = 0.2f;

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
            mask |= 1;
        else if (word == "depth")
            mask |= 2;
        else if (word == "stencil")
            mask |= 4;
    }
    return mask;
}

std::uint32_t parse_viewport_flags(const std::string& text)
{
    std::vector<std::string> words;
    split_string(words, text, "|", false);
    std::uint32_t mask = 0;
    for (const std::string& word : words) {
        if (word == "default")
            mask |= 1;
        else if (word == "stelvane")
            mask |= 2;
    }
    return mask;
}

std::vector<std::uint32_t> viewport_flags_to_words(std::uint32_t flags)
{
    std::vector<std::uint32_t> classes;
    if (flags & 1) {
        classes.push_back(world_viewport_class_id);
        classes.push_back(scene_viewport_class_id);
    }
    if (flags & 2)
        classes.push_back(stelvane_viewport_class_id);
    return classes;
}

Application::Application()
{
    timers = tvx::TimerManager::instance();
    levels_document = std::make_unique<tvx::XMLDocument>();
    // The platform settings block: "language" and "parental_control_setting",
    // write-protected for scripts.
    platform_settings = std::make_unique<tvx::StatsBlock>();
    std::int32_t language =
        platform_settings->add_value(tvx::script::idstring("language"), tvx::StatsBlock::type_string);
    std::int32_t parental = platform_settings->add_value(tvx::script::idstring("parental_control_setting"),
                                                         tvx::StatsBlock::type_number);
    platform_settings->register_script_library();
    platform_settings->set_value(language, tvx::script::ScriptValue("English"));
    platform_settings->set_value(parental, tvx::script::ScriptValue(0.0f));
}

Application::~Application()
{
    // Teardown in the fixed order; what was never built is skipped. The
    // timed callbacks hold script values: they go while the main script
    // still exists, the lists themselves once no script can reach them.
    // The video player goes first: its playback thread uses the render
    // device.
    delete video_player;
    video_player = nullptr;
    for (tvx::script::ScriptTCList* list : {tc_running, tc_paused, tc_both})
        if (list)
            list->clear();
    main_script.reset();
    script_rte.reset();
    global_library.reset();
    delete tc_running;
    delete tc_paused;
    delete tc_both;
    tc_running = tc_paused = tc_both = nullptr;
    for (auto& entry : scenes) {
        if (entry.second.scene && !entry.second.scene->is_world())
            delete entry.second.scene;
    }
    delete world;
    world = nullptr;
    delete input;
    input = nullptr;
    delete search;
    search = nullptr;
    delete render_device;
    render_device = nullptr;
    delete system_info;
    system_info = nullptr;
    // View ports that scripts still held.
    for (ApplicationViewPort* viewport : viewports)
        delete viewport;
    viewports.clear();
    named_blocks.clear();
    render_info_callback = tvx::script::ScriptValue();
    delete context;
    context = nullptr;
    renderer_parameters.reset();
    delete sound_device;
    sound_device = nullptr;
    delete gamespy;
    delete network;
    gamespy = nullptr;
    network = nullptr;
    scenes.clear();
    // The video texture registry and the save system live until the process
    // ends.
}

void Application::apply_pause()
{
    if (requested_pause != paused) {
        timers->pausable().set_paused(requested_pause);
        timers->game_animation().set_paused(requested_pause);
    }
    paused = requested_pause;
}

void Application::update_scenes(float step)
{
    // The World is updated on its own; entries without a scene (an unknown
    // scene type in the configuration) are skipped.
    for (auto& entry : scenes) {
        SceneManager* scene = entry.second.scene;
        if (scene && !scene->is_world())
            scene->update(step);
    }
}

tvx::SoundDevice* Application::create_sound_device(const std::string& settings_file)
{
    tvx::SoundDevice* device = nullptr;
    if (!openal::DeviceInfo::instance()->is_nil_renderer()) {
        try {
            device = new openal::Device(settings_file);
        } catch (const openal::InitError&) {
            // No sound hardware that OpenAL can start: the game runs silent.
        }
    }
    if (!device)
        device = new tvx::NilSoundDevice();
    return device;
}

void Application::run()
{
    tvx::RenderSettings saved = render_settings;
    render_settings.camera = nullptr;
    try {
        start_main_script(context ? context->start_script : std::string("main"),
                          context ? context->start_script : std::string("main"));
        timers->main().reset();
        timers->wall().reset();
        for (;;) {
            ++frame_counter;
            if (update()) {
                render_settings = saved;
                return;
            }
            for (auto& callback : per_frame_callbacks)
                callback.first(callback.second);
        }
    } catch (const tvx::script::VMError& error) {
        record_script_stack();
        if (script_rte)
            throw tvx::script::ScriptRTE::Error(script_rte->error_position(error));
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
    if (script_rte)
        script_stack_text_ = script_rte->current_stack_trace();
    else
        script_stack_text_ = main_script ? main_script->stack_trace() : std::string();
}

bool Application::update()
{
    trace("file_reader");
    tvx::AsyncFileReader::instance()->update();
    if (window) {
        trace("pump_messages");
        window->pump_messages();
    }
    if (quit_requested || (window && window->closed))
        return true;

    trace("apply_pause");
    apply_pause();

    while (!queued_script.empty()) {
        std::string name = queued_script;
        queued_script.clear();
        trace("start_queued_script");
        start_main_script(name, queued_context);
    }

    trace("save_load");
    if (save)
        save->process_pending_load();

    trace("timers");
    timers->update();
    float wall_step = timers->wall().delta_time();
    // The main step is the wall step clamped to 0.2 s; a step that does not
    // compare (not a number) counts as 0.2 s.
    float main_step = wall_step < max_main_step ? wall_step : max_main_step;
    timers->main().update(main_step);
    float game_step = timers->game().delta_time();

    trace("occluders");
    // The World's occluder data takes a copy of the list the last render of
    // the World took (empty before the first).
    if (world)
        world->occluder_set = camera_snapshot.occluders;

    trace("input");
    if (input) {
        if (window) {
            input->text = window->take_typed_text();
            input->edit_key = window->take_key();
            if (window->activation_changed) {
                window->activation_changed = false;
                input->unacquire_all();
            }
        }
        input->update();
        if (input->any_input())
            idle_time = 0.0f;
        else
            idle_time += wall_step;
    } else {
        idle_time += wall_step;
    }

    line_objects[4].clear();

    if (!paused) {
        for (int i : {0, 1, 3}) {
            line_objects[i].clear();
            line_objects[i].enabled = true;
        }
        trace("search");
        if (search)
            search->update();
        trace("input_triggers");
        if (input)
            input->run_triggers();
        trace("deflectors");
        DeflectionManager::update_global(game_step);
        trace("script_update");
        if (main_script)
            main_script->call(name_update(), timers->game().time(), game_step);
        trace("timed_callbacks");
        if (tc_running)
            tc_running->update(game_step);
        if (tc_both)
            tc_both->update(main_step);
        trace("world");
        if (world)
            world->update(game_step);
        trace("scenes");
        update_scenes(game_step);
        trace("video_textures");
        if (video_textures)
            video_textures->update();
        trace("show_sound");
        if (sound_device)
            sound_device->show_sound();
    } else {
        line_objects[0].enabled = false;
        line_objects[1].enabled = false;
        line_objects[3].clear();
        line_objects[3].enabled = true;
        trace("search");
        if (search)
            search->update();
        trace("pause_videos");
        if (video_textures)
            video_textures->pause_all();
        trace("input_triggers");
        if (input)
            input->run_triggers();
        trace("script_paused_update");
        if (main_script)
            main_script->call(name_paused_update(), timers->main().time(), main_step);
        trace("timed_callbacks");
        if (tc_paused)
            tc_paused->update(main_step);
        if (tc_both)
            tc_both->update(main_step);
        trace("world");
        if (world)
            world->update(0.0f);
        trace("scenes");
        update_scenes(main_step);
    }

    render_frame();

    trace("sound");
    if (sound_device)
        sound_device->update();
    trace("matchmaking");
    if (gamespy)
        gamespy->update(true);
    trace("network");
    if (network)
        network->update();
    trace("deferred_releases");
    tvx::DeferredReleaseList::instance().release_script_value_list();
    return false;
}

void Application::render_frame()
{
    trace("render");
    if (render_device) {
        render_device->set_viewport(0, 0, 1, 1);
        render_device->set_render_target(0, nullptr);
        render_device->set_depth_buffer(nullptr);
        render_device->clear(7);
        if (view_mode == 1)
            render_device->set_viewport(0.0f, 0.125f, 1.0f, 0.75f);
    }
    if (view_mode != 0) {
        float scale = widescreen_zoom * 0.33333334f + 1.0f;
        render_settings.horizontal_view_scale = scale;
        render_settings.vertical_view_scale = 4.0f / (scale * 3.0f);
    } else {
        render_settings.horizontal_view_scale = 1.0f;
        render_settings.vertical_view_scale = 1.0f;
    }
    rendering = true;
    trace("script_render");
    if (main_script)
        main_script->call(name_render());
    rendering = false;
    trace("present");
    if (render_device)
        render_device->present();
}

void Application::start_main_script(const std::string& script_name, const std::string& argument)
{
    // Device resources made during the restart are only queued, and made
    // together at its end.
    auto* direct3d = dynamic_cast<tvx::wd3d::D3DRenderDevice*>(render_device);
    if (direct3d)
        direct3d->resource_allocator().set_immediate_creation(false);
    for (auto& entry : scenes) {
        if (entry.second.scene)
            entry.second.scene->reset();
    }
    DeflectionManager::clear_global();
    if (world)
        world->delete_all_units();
    if (sound_device)
        sound_device->clear();
    // Unpause.
    requested_pause = false;
    if (paused) {
        timers->pausable().play();
        timers->game_animation().play();
    }
    paused = false;
    frame_counter = 0;
    timers->main().reset();
    timers->wall().reset();
    if (input)
        input->shutdown();
    if (search)
        search->clear();
    idle_time = 0.0f;
    for (tvx::script::ScriptTCList* list : {tc_running, tc_paused, tc_both})
        if (list)
            list->clear();
    tvx::script::ScriptVector::clear_flagged();
    tvx::script::ScriptList::clear_flagged();
    tvx::script::ScriptMap::clear_flagged();
    main_script_name = script_name;
    if (context)
        context->set_current_context(argument, true);

    std::string base = context ? context->script_base : std::string("data\\");
    main_script_path = base + script_name + ".tsf";

    std::unique_ptr<MainScript> next;
    if (script_loader)
        next = script_loader(base + script_name);
    // The new script is taken before the previous one is let go.
    main_script = std::move(next);
    if (main_script)
        main_script->call(name_init());
    if (world)
        world->update_unit_manager();
    if (sound_device)
        sound_device->flush_wavebanks();
    // A video still running fades to black over a second and is closed.
    if (video_player) {
        video_player->begin_fade_out(1.0f, 1.0f, 0, 0, 0);
        video_player->stop_playing(true);
    }
    if (direct3d) {
        direct3d->resource_allocator().create_queued_resources();
        direct3d->resource_allocator().set_immediate_creation(true);
    }
}

tvx::ScriptXMLNode* Application::levels_xml()
{
    return tvx::ScriptXMLNode::wrap(levels_document.get());
}

void Application::reload_levels_xml()
{
    tvx::XMLNode& root = levels_document->root();
    root.clear();
    root.set_node_type(tvx::XMLNode::element);
    root.set_name(tvx::script::idstring("levels"));
    const std::string folder = context ? context->level_base : std::string("\\data\\levels\\");
    auto append_root_of = [&root](const std::string& path) {
        tvx::XMLDocument level;
        if (level.load(path))
            root.add_child(level.root());
    };
    if (tvx::Singleton<tvx::VirtualFileSystem>::exists() && tvx::VirtualFileSystem::file_exists(folder + "level.xml"))
        append_root_of(folder + "level.xml");
    if (!tvx::Singleton<tvx::VirtualFileSystem>::exists())
        return;
    tvx::VirtualFileSystem& vfs = *tvx::VirtualFileSystem::instance();
    std::vector<std::string> names;
    vfs.list(names, folder, "*.*", true);
    for (const std::string& name : names) {
        const std::string path = folder + name;
        if (vfs.is_dir(path) && vfs.exists(path + "/level.xml"))
            append_root_of(path + "/level.xml");
    }
}

void Application::script_quit()
{
    quit();
}

void Application::script_reset_timers()
{
    timers->wall().reset();
    timers->main().reset();
    idle_time = 0.0f;
    for (tvx::script::ScriptTCList* list : {tc_running, tc_paused, tc_both})
        if (list)
            list->reset();
}

void Application::script_stack_dump()
{
    if (tvx::script::ScriptRTE* rte = tvx::script::ScriptRTE::instance())
        (void)rte->current_stack_trace();
}

void Application::script_set_pause(bool pause)
{
    set_pause(pause);
}

void Application::script_exec(const std::string& script, const std::string& argument)
{
    exec(script, argument);
}

void Application::exec(const std::string& script, const std::string& argument)
{
    queued_script = script;
    queued_context = argument.empty() ? script : argument;
}

bool Application::init()
{
    // 1. The run configuration and the virtual file system.
    context = Context::load(context_file_name);

    // 5. System information and the DirectX level check (the render layer
    // provides what Direct3D 9.0c offered, so this passes here).
    delete system_info;
    system_info = nullptr;
    system_info = new SystemInfo(context->forced_video_memory, context->physical_memory_mb);
    if (!system_info->valid_dx_version())
        return false;

    // 6. Renderer parameters from the renderer settings, written afresh when
    // they cannot be read.
    renderer_parameters = std::make_unique<tvx::wd3d::D3DRenderDeviceParameters>();
    render_settings_rewritten = false;
    const std::string& settings_file = context->renderer_config_file;
    if (!load_renderer_settings(settings_file, *renderer_parameters)) {
        render_settings_rewritten = true;
        write_default_renderer_config(settings_file);
        if (!load_renderer_settings(settings_file, *renderer_parameters))
            throw tvx::ErrorWithCStack("Failed loading: " + settings_file + "\n");
    }
    // 7, 8. The window takes the display's refresh rate and the resolution.
    if (window) {
        if (renderer_parameters->windowed())
            renderer_parameters->refresh_rate_ = window->refresh_rate();
        auto resolution = renderer_parameters->resolution();
        window->set_client_size(static_cast<int>(resolution.first), static_cast<int>(resolution.second));
        window->center();
        renderer_parameters->native_window = window->handle();
    }
    // 9, 10. Render system and render device. Device resources made during
    // the rest of the start are only queued until the first main-script
    // start creates them.
    auto* direct3d = new tvx::wd3d::D3DRenderDevice();
    render_device = direct3d;
    direct3d->resource_allocator().set_immediate_creation(false);
    direct3d->set_video_memory_adjustment(context->calc_video_mem_adjust);
    // 12 to 14. No scene is open; switch to the parameters; on failure write
    // the defaults and try once more.
    direct3d->set_scene_open(false);
    if (window)
        window->focus();
    if (!render_device->set_mode(*renderer_parameters)) {
        render_settings_rewritten = true;
        write_default_renderer_config(settings_file);
        if (!load_renderer_settings(settings_file, *renderer_parameters))
            throw tvx::ErrorWithCStack("Failed loading: " + settings_file + "\n");
        if (!render_device->set_mode(*renderer_parameters))
            throw tvx::ErrorWithCStack("Failed setting up render device.");
    }
    // 15. Show the window.
    if (window)
        window->show(true);
    // 17. Frame time and screen size.
    if (renderer_parameters->refresh_rate() > 0)
        frame_time = 1.0f / float(renderer_parameters->refresh_rate());
    screen_width = static_cast<std::int32_t>(renderer_parameters->resolution().first);
    screen_height = static_cast<std::int32_t>(renderer_parameters->resolution().second);

    // 21. Video textures.
    video_textures = new VideoTextureRegistry();
    video_textures->load_definitions("data/settings/video_texture_pool.xml");
    // 25, 26. The script run-time environment: compiled scripts are written
    // (with their line positions) only when the context asks for it.
    main_script.reset();
    script_rte.reset();
    script_rte = std::make_unique<tvx::script::ScriptRTE>(
        "\\data\\lib", context->compile_scripts ? tvx::script::ScriptRTE::mode_write_positions
                                                : tvx::script::ScriptRTE::mode_no_write);
    if (!script_loader) {
        script_loader = [this](const std::string& path) {
            return LoadedMainScript::load(script_rte.get(), path);
        };
    }
    view_mode = 0;
    // 27. The World.
    world = new World(context->texture_base + "world\\");
    // 28.
    paused = requested_pause = false;
    idle_time = 0.0f;
    // 31. The script globals' library.
    global_library = std::make_unique<tvx::script::CombinedLibrary>();
    // 34, 35.
    quit_requested = false;
    // Owned by the application, never by scripts.
    tc_running = new tvx::script::ScriptTCList(false);
    tc_paused = new tvx::script::ScriptTCList(false);
    tc_both = new tvx::script::ScriptTCList(false);
    // 37. The video player, drawing on the Direct3D device; it may play on
    // a thread of its own.
    allow_background_threads = true;
    video_player = new VideoPlayer();
    video_player->device_source = [this]() -> plat::d3d9::Device* {
        auto* device = dynamic_cast<tvx::wd3d::D3DRenderDevice*>(render_device);
        return device ? device->direct3d_device() : nullptr;
    };
    video_player->background_threads_allowed = [this] { return allow_background_threads; };
    // 41, 42.
    input = new Input(plat::dinput::create_interface(window ? window->handle() : nullptr),
                      context ? context->disable_windows_key : false);
    search = new ScriptSearch();
    // 45. Scenes.
    setup_scenes(context->scene_config_file);
    // 46, 47. Sound: the renderer the sound settings choose; the silent
    // device when that is "nil" or OpenAL cannot start. The proxy is what
    // scripts hold.
    openal::DeviceInfo::instance()->load_settings(context->sound_settings_file);
    sound_device = create_sound_device(context->sound_settings_file);
    sound_library = new tvx::ProxySoundDevice(sound_device);
    // 51. Network and matchmaking.
    network = new Network();
    gamespy = new Gamespy();
    network->load_config(context->network_settings_file);
    network->set_simulation(context->simulated_latency_min, context->simulated_latency_max,
                            context->simulated_packet_loss, context->simulate_out_of_order);
    // The level list.
    reload_levels_xml();
    // 53. Script globals, in their order. Subsystems that do not exist yet
    // are present as objects of their type name without members.
    register_script_globals();
    script_rte->set_global_library(global_library.get());
    // 58. Clear colour.
    render_device->set_clear_colour(0);
    // 59. Scene start-up hooks.
    for (auto& entry : scenes)
        if (entry.second.scene)
            entry.second.scene->startup();
    return true;
}

tvx::script::LibraryHelper* Application::own_global(tvx::script::LibraryHelper* object)
{
    owned_globals.emplace_back(object);
    return object;
}

void Application::register_script_globals()
{
    tvx::script::CombinedLibrary& g = *global_library;
    auto stand_in = [this](const char* type_name) { return own_global(new StandInScriptObject(type_name)); };

    g.add_library("Application", this);
    g.add_library("Math", own_global(new tvx::script::MathLibrary()));
    tvx::script::LibraryHelper* containers = own_global(new tvx::script::ContainersLibrary());
    g.add_library("C_Containers", containers);
    g.add_library("Containers", containers);
    g.add_library("ScriptOpt", stand_in("<ScriptOpt>"));
    save = new Save();
    g.add_library("Save", save);
    g.add_library("World", world);
    for (auto& entry : scenes) {
        // A scene of an unknown type has no object and gets no name.
        if (entry.second.scene && !entry.second.scene->is_world())
            g.add_library(entry.first.str(), entry.second.scene);
    }
    g.add_library("Input", input);
    g.add_library("InputRecorder", InputRecorder::instance());
    g.add_library("Search", search);
    g.add_library("File", own_global(new tvx::ScriptFileSystem()));
    global_block = new tvx::StatsBlock();
    own_global(global_block);
    g.add_library("Global", global_block);
    g.add_library("Localizer", Localizer::instance());
    g.add_library("Sound", sound_library);
    g.add_library("SoundSettings", openal::DeviceInfo::instance());
    g.add_library("UnitDatabase", stand_in("<UnitDatabase>"));
    g.add_library("MassUnitManager", stand_in("<MassUnitManager>"));
    g.add_library("TimerManager", tvx::TimerManager::instance());
    g.add_library("PlatformSettings", platform_settings.get());
    g.add_library("Network", network);
    g.add_library("Gamespy", gamespy);
    g.add_library("VideoPlayer", video_player);
    g.add_library("SilhouetteTexturizer", stand_in("<SilhouetteTexturizer>"));
    g.add_library("Deflection", DeflectionManager::instance());
    g.add_library("Utility", own_global(new ScriptUtility()));
    g.add_library("RadiosityGenerator", stand_in("<RadiosityGenerator>"));
    g.add_library("LightmapManager", stand_in("<LightmapManager>"));
    render_settings_block = new tvx::StatsBlock();
    own_global(render_settings_block);
    g.add_library("RenderSettings", render_settings_block);
    g.add_library("RenderCaps", own_global(new tvx::StatsBlock()));
    g.add_library("SystemInfo", system_info);
}

void Application::setup_scenes(const std::string& file_name)
{
    SceneRenderConfig& world_entry = scenes[tvx::script::idstring("World")];
    world_entry = SceneRenderConfig();
    world_entry.scene = world;

    tvx::XMLDocument document;
    try {
        document.load(file_name);
    } catch (const std::exception&) {
        // Unreadable text is treated as a missing file below.
    }
    if (document.name_text() != "scenes")
        throw tvx::ErrorWithCStack("[Application::setup_scenes] Failed loading scene config file!");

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
                (context ? context->texture_base : std::string("data\\textures\\")) + scene_name + "\\";
            SceneManager* scene = nullptr;
            if (type == "scene")
                scene = new SceneManager(folder);
            else if (type == "underlay")
                scene = new Underlay(folder);
            SceneRenderConfig& entry = scenes[tvx::script::idstring(scene_name)];
            // A scene of the same name declared earlier is replaced; its object
            // is deleted rather than left behind (the World is never replaced).
            if (entry.scene && !entry.scene->is_world())
                delete entry.scene;
            entry = SceneRenderConfig();
            entry.scene = scene;
            read_settings(*child, entry);
        } else if (name == "world") {
            read_settings(*child, world_entry);
        }
    }
}

bool Application::load_renderer_settings(const std::string& file_name,
                                         tvx::wd3d::D3DRenderDeviceParameters& parameters)
{
    // The file is taken from the disk, and no parse cache is written for it.
    tvx::VirtualFileSystem* vfs = tvx::Singleton<tvx::VirtualFileSystem>::exists()
                                      ? tvx::Singleton<tvx::VirtualFileSystem>::instance()
                                      : nullptr;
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
