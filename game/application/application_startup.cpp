// The application's start-up: init builds every manager in a fixed order,
// hands the game modules their steps (World systems, scene-model parts,
// script globals) and registers the script globals in their order.
#include "animation/animation_definitions.h"
#include "application/application.h"
#include "application/application_shared.h"
#include "application/context.h"
#include "application/entry_point.h"
#include "application/gui_text_services.h"
#include "application/loaded_main_script.h"
#include "application/localizer.h"
#include "application/ray_cast_debug_lines.h"
#include "application/render_caps_block.h"
#include "application/script_utility.h"
#include "application/system_info.h"
#include "application/video_player.h"
#include "application/win32_window.h"
#include "application/world_camera_caster.h"
#include "application/world_occlusion_ray.h"
#include "cameras/camera_database.h"
#include "cameras/camera_shake.h"
#include "d3d9/d3d_render_device.h"
#include "d3d9/texture_resolution.h"
#include "gui/gui.h"
#include "gui/gui_definitions.h"
#include "gui/video.h"
#include "gui/workspace.h"
#include "input/input_recorder.h"
#include "mass_units/mass_unit_system.h"
#include "matchmaking/matchmaking.h"
#include "network/units/network_units.h"
#include "physics/body_template.h"
#include "physics/kit_setup.h"
#include "physics/mopp_cache.h"
#include "physics/novodex_interface.h"
#include "physics/ray_cast.h"
#include "physics/slot_mask.h"
#include "platform/window/dialogs.h"
#include "render/atom_batcher.h"
#include "render/line_object.h"
#include "render/material_manager.h"
#include "render/render_settings.h"
#include "render_setup/decal_database.h"
#include "render_setup/scriptable_texture.h"
#include "render_setup/silhouette_texturizer.h"
#include "render_setup/texture_db.h"
#include "scene/debug_switches.h"
#include "scene_models/scene_model_loader.h"
#include "script/containers_library.h"
#include "script/libraries/script_file_system.h"
#include "script/libraries/script_xml_node.h"
#include "script/libraries/timer_manager.h"
#include "script/math_library.h"
#include "script/script_list.h"
#include "script/script_map.h"
#include "script/script_rte.h"
#include "script/script_tc_list.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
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
#include <initializer_list>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tvx {

namespace {

using namespace tvx::application_shared;

// The script run-time's library folder.
constexpr const char* script_library_folder = "\\data\\lib";
constexpr const char* video_texture_pool_file = "data/settings/video_texture_pool.xml";
constexpr const char* default_texture_base = "data\\textures\\";
// The clear colour the device starts with (black).
constexpr std::uint32_t start_clear_colour = 0;

// The script globals in their order of registration; the scenes of the
// scene table follow "World", and globals of other names come last.
const std::vector<std::string_view>& script_global_order()
{
    static const std::vector<std::string_view> order = {"Application",
                                                        "Math",
                                                        "C_Containers",
                                                        "Containers",
                                                        "ScriptOpt",
                                                        "Save",
                                                        "World",
                                                        "Input",
                                                        "InputRecorder",
                                                        "Search",
                                                        "File",
                                                        "Global",
                                                        "Localizer",
                                                        "Sound",
                                                        "SoundSettings",
                                                        "UnitDatabase",
                                                        "MassUnitManager",
                                                        "TimerManager",
                                                        "PlatformSettings",
                                                        "Network",
                                                        "Gamespy",
                                                        "VideoPlayer",
                                                        "SilhouetteTexturizer",
                                                        "Deflection",
                                                        "Utility",
                                                        "Novodex",
                                                        "RadiosityGenerator",
                                                        "LightmapManager",
                                                        "RenderSettings",
                                                        "RenderCaps",
                                                        "SystemInfo"};
    return order;
}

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

bool Application::init()
{
    load_context();
    // The modules attach again to the run this start makes.
    attach_modules();
    create_texture_database();
    load_statsblock_templates();
    create_render_settings_block();
    if (!check_system())
        return false;
    load_renderer_parameters();
    fit_window_to_mode();
    create_render_device();
    set_render_mode();
    apply_start_settings();
    build_texture_database();
    create_layers();
    create_video_textures();
    create_script_runtime();
    create_unit_database();
    // Before the World: its effects ask whether the effect scenes use
    // hardware (fluids play only then).
    tvx::NovodexInterface::set_hardware_claimed(context_->physx_hardware);
    novodex_ = std::make_unique<tvx::NovodexInterface>(context_->physx_mode, debug_options_);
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
    // The view the platform asks for: widescreen before letterbox before the
    // full view (a value the platform block lacks reads as false).
    if (platform_settings_->get_bool_by_name(tvx::script::idstring("video_widescreen")))
        frame_.view_mode = view_mode_widescreen;
    else if (platform_settings_->get_bool_by_name(tvx::script::idstring("video_letterbox")))
        frame_.view_mode = view_mode_letterbox;
    else
        frame_.view_mode = view_mode_full_screen;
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
    // A video on a workspace placed in the world keeps the sound device with
    // its texture: the proxy, which follows every change of device.
    gui::video_services().sound_device = [this]() -> tvx::SoundDevice* { return sound_library_.get(); };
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
    gui_definitions_->font_cache().set_file_system(file_system());
    gui_definitions_->load_folder(file_system(), context_->gui_folder);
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
    context_.reset(Context::load(context_file_name_, *texture_index_));
}

// Every "sb_*.xml" file of the context's template folder and its
// sub-folders; the blocks made later (the global and render settings blocks,
// make_statsblock) copy these templates. A second initialisation reads the
// folder again.
void Application::load_statsblock_templates()
{
    statsblock_template_manager_.reset();
    statsblock_template_manager_ =
        std::make_unique<tvx::StatsBlockTemplateManager>(file_system(), context_->statsblock_template_folder);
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
    settings.files = file_system();
    texture_db_ = std::make_unique<tvx::TextureDB>(std::move(settings));
}

// Reads the cache or scans the context's texture folder, loads the static
// scope, and makes the texture loaders ask the database first. A set name
// declared twice fails the start; a damaged cache is named on standard
// error and built again from the set files.
void Application::build_texture_database()
{
    texture_db_->build(context_->texture_base);
    if (!texture_db_->refused_cache_reason.empty())
        tvx::report_problem("Texture database cache " + texture_db_->textures_root() + "/" +
                            tvx::TextureDB::cache_file_name + ": " + texture_db_->refused_cache_reason +
                            "; the set files are read instead");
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

// The render settings block (script global "RenderSettings") from the
// template "render_settings"; the renderer settings file presets its values,
// and the global render settings record hands them on to the renderer.
void Application::create_render_settings_block()
{
    render_settings_block_ =
        own_global(block_from_statsblock_template(tvx::script::idstring("render_settings")));
}

tvx::StatsBlock* Application::make_render_caps_block()
{
    render_caps_block_ = own_global(block_from_statsblock_template(tvx::script::idstring("render_caps")));
    render_caps_block_->register_script_library();
    return render_caps_block_;
}

void Application::refresh_render_settings_record()
{
    render_settings_.settings = &render_settings_record_;
    if (render_settings_block_ != nullptr)
        tvx::update_requirement_record(*render_settings_block_, render_settings_record_);
}

// System information and the DirectX level check (the render layer provides
// what Direct3D 9.0c offered, so this passes on the machine). Below 9.0c the
// start is abandoned after a message box, without an error.
bool Application::check_system()
{
    system_info_.reset();
    system_info_ =
        std::make_unique<SystemInfo>(context_->forced_video_memory, context_->physical_memory_mb,
                                     system_probe_ ? system_probe_() : SystemProbe::from_machine());
    if (system_info_->valid_dx_version())
        return true;
    plat::show_message_box("Varnholt", "Requires DirectX 9.0c or later to run.");
    return false;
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
    tvx::RenderSystem* render_system = tvx::RenderSystem::instance_or_null();
    if (!render_system) {
        render_system_ = std::make_unique<tvx::RenderSystem>();
        render_system = render_system_.get();
    }
    // Cameras draw their view volume and clip plane into the render system's
    // first debug line object.
    install_camera_debug_drawing();
    auto device = std::make_unique<tvx::wd3d::D3DRenderDevice>();
    // The device's capability record is the block made from the content's
    // "render_caps" template, the one scripts name "RenderCaps": the probe
    // writes into it and requirements read from it.
    device->set_render_caps(std::make_unique<tvx::StatsBlockRequirements>(*make_render_caps_block()));
    // The shader libraries' records are read with the render system's types.
    device->set_object_types(&render_system->registry());
    device->set_video_memory_adjustment(context_->calc_video_mem_adjust);
    device->set_scene_open(false);
    device->set_immediate_creation(false);
    set_render_device(std::move(device));
    // The global render settings record holds the render settings block.
    refresh_render_settings_record();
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
    publish_video_settings();
    take_display_mode(*renderer_parameters_);
}

// The mode set, in the render settings block: "resolution" (width, height,
// refresh rate), "fullscreen", and the name, driver and display modes of the
// adapter in use ("adapter", "driver", "modes").
void Application::publish_video_settings()
{
    tvx::StatsBlock* block = render_settings_block_;
    if (block == nullptr)
        return;
    const tvx::wd3d::D3DRenderDeviceParameters& parameters = *renderer_parameters_;
    const auto value_of = [block](const char* name, std::initializer_list<std::int32_t> kinds) {
        const std::int32_t index = block->find_value(tvx::script::idstring(name));
        if (index < 0)
            return index;
        for (std::int32_t kind : kinds)
            if (block->value_type(index) == kind)
                return index;
        // A value of another kind cannot hold what is published; it is left.
        return std::int32_t(-1);
    };
    const auto resolution = parameters.resolution();
    if (std::int32_t index = value_of("resolution", {tvx::StatsBlock::type_object}); index >= 0)
        block->set_value(index, tvx::script::ClassVector3::make_value(tvx::Vector3{
                                    resolution.first, resolution.second, float(parameters.refresh_rate())}));
    if (std::int32_t index = value_of("fullscreen", {tvx::StatsBlock::type_boolean}); index >= 0)
        block->set_bool(index, !parameters.windowed());
    display_modes_->clear();
    for (const tvx::wd3d::AdapterInfo& adapter : get_display_adapters()) {
        if (adapter.description != parameters.adapter_name)
            continue;
        if (std::int32_t index = value_of("adapter", {tvx::StatsBlock::type_string}); index >= 0)
            block->set_string(index, adapter.description);
        if (std::int32_t index = value_of("driver", {tvx::StatsBlock::type_string}); index >= 0)
            block->set_string(index, adapter.driver);
        for (const tvx::wd3d::DisplayModeInfo& mode : adapter.modes)
            display_modes_->push_back(tvx::script::ClassVector3::make_value(
                tvx::Vector3{mode.width, mode.height, float(mode.refresh_rate)}));
    }
    if (std::int32_t index = value_of("modes", {tvx::StatsBlock::type_vector, tvx::StatsBlock::type_object});
        index >= 0)
        block->set_value(
            index, tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(display_modes_.get())));
    refresh_render_settings_record();
}

// Outside the editor image textures go to the default pool; the block's
// "brightness" is applied at once.
void Application::apply_start_settings()
{
    tvx::wd3d::default_pool_textures = !context_->editor;
    if (render_settings_block_ != nullptr) {
        const std::int32_t brightness =
            render_settings_block_->find_value(tvx::script::idstring("brightness"));
        if (brightness >= 0)
            set_brightness(render_settings_block_->get_value(brightness).to_number());
    }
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
    video_textures_->load_definitions(file_system(), video_texture_pool_file);
}

// The script run-time environment: compiled scripts are written (with their
// line positions) only when the context asks for it.
void Application::create_script_runtime()
{
    main_script_.reset();
    script_rte_.reset();
    script_rte_ = std::make_unique<tvx::script::ScriptRTE>(*context_->file_system, script_library_folder,
                                                           context_->compile_scripts
                                                               ? tvx::script::ScriptRTE::mode_write_positions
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
    unit_database_->set_statsblock_templates(statsblock_template_manager_.get());
    // The animation definitions and state machines come before the unit
    // types that name them.
    if (context_) {
        tvx::AnimationDefinitionDatabase& animations = *animations_;
        // Animation files ask the file reader for their bytes as they are
        // named, and pack their rotation keys as the context and the machine
        // say.
        tvx::AnimationFileCache& files = animations.animation_files();
        files.reader = file_reader_.get();
        files.compress = context_->compress_animations;
        if (context_->physical_memory_mb > 0)
            files.physical_memory_mib = static_cast<std::uint32_t>(context_->physical_memory_mb);
        // A context without the paths names the root folder: its "*.xml"
        // files are read, and those of another root add nothing.
        animations.load_anim_defs(context_->animation_definition_folder, file_system());
        animations.load_state_machines(context_->state_machine_folder, file_system());
    }
}

void Application::create_world()
{
    // The World's systems: the engine's own (decals on the application's
    // decal definitions), then the modules', in the list's order.
    tvx::WorldSystemRegistry systems;
    tvx::install_standard_world_systems(systems, *decals_);
    const ModuleContext before_world = module_context();
    for (const GameModule* module : modules_)
        module->install_world_systems(systems, before_world);
    world_ = std::make_unique<World>(context_->texture_base + "world\\", systems,
                                     tvx::WorldSetup{services(), render_device_.get(), animations_.get(),
                                                     [this] { return sound_device_.get(); }});
    world_->set_unit_database(unit_database_.get());
    const ModuleContext modules = module_context();
    for (const GameModule* module : modules_)
        module->world_created(*world_, modules);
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
    scene_models.sweep_clock = [timers = timers_] { return static_cast<float>(timers->game().exact_time()); };
    scene_models.between_loads = [] {
        if (tvx::Singleton<tvx::StaticRunContainer>::exists())
            tvx::StaticRunContainer::run();
    };
    for (const GameModule* module : modules_)
        module->install_scene_parts(scene_models, *world_, modules);
    world_->unit_manager().factory().set_loader(std::make_unique<tvx::SceneModelLoader>(scene_models));
    tvx::MoppCache::set_write_allowed(context_->compile_mopps);
    // Target cameras collide with the World's bodies of the ray types their
    // controllers name.
    camera_caster_ = std::make_unique<tvx::WorldCameraSphereCaster>(*body_templates_, world_sphere_caster());
    tvx::set_camera_sphere_caster(camera_caster_.get());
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
}

// The atom-batcher registry with the instance structures of the run
// configuration's file. The file is optional: without it no model is drawn
// batched, and the run says so on standard error.
void Application::create_atom_batcher_registry()
{
    if (render_device_)
        render_device_->set_atom_batchers(nullptr);
    atom_batchers_.reset();
    const std::string file = context_ ? context_->instance_struct_config_file
                                      : std::string("\\data\\settings\\instance_structs.xml");
    if (!tvx::Singleton<tvx::VirtualFileSystem>::exists() || !tvx::VirtualFileSystem::file_exists(file)) {
        std::fprintf(stderr, "Instance structure file %s not found: models are drawn without batching.\n",
                     file.c_str());
        std::fflush(stderr);
        atom_batchers_ = std::make_unique<tvx::AtomBatcherRegistry>();
    } else {
        atom_batchers_ = std::make_unique<tvx::AtomBatcherRegistry>(file, debug_options_);
    }
    // The device, the World and every scene batch with the new registry.
    if (render_device_)
        render_device_->set_atom_batchers(atom_batchers_.get());
    if (world_)
        world_->set_atom_batchers(atom_batchers_.get());
    for (auto& entry : scenes_)
        if (entry.second.scene != nullptr)
            entry.second.scene->set_atom_batchers(atom_batchers_.get());
}

void Application::create_input()
{
    input_ = std::make_unique<Input>(plat::dinput::create_interface(window_ ? window_->handle() : nullptr),
                                     context_ ? context_->disable_windows_key : false, input_recorder_);
    search_ = std::make_unique<ScriptSearch>(
        tvx::NavGraphServices{body_templates_.get(), timers_, world_sphere_caster()});
}

void Application::create_network()
{
    // The session runs on the timer manager's real time as of the frame's
    // update: it steps once a frame and stays put while the frame's network
    // work (its sends, resends, pings and time-outs) runs.
    network_ = std::make_unique<Network>([this] { return static_cast<float>(timers_->real_time()); });
    // Received statsblock values copy the run's templates of the moment.
    network_->set_statsblock_templates([this] { return statsblock_template_manager_.get(); });
    network_->set_download_files([this]() -> tvx::FileSystem* { return file_system(); });
    network_->set_debug_output([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    // A failing remote-call receiver is reported with the script stack; unit
    // tests (-u) stop on it.
    network_->set_script_stack(
        [this] { return script_rte_ ? script_rte_->current_stack_trace() : std::string(); },
        unit_testing_mode);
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

void Application::register_script_globals()
{
    ScriptGlobals globals(
        [this](std::unique_ptr<tvx::script::LibraryHelper> object) { own_global(std::move(object)); });
    globals.add("Application", this);
    globals.add("Math", own_global(std::make_unique<tvx::script::MathLibrary>()));
    tvx::script::LibraryHelper* containers = own_global(std::make_unique<tvx::script::ContainersLibrary>());
    globals.add("C_Containers", containers);
    globals.add("Containers", containers);
    Save::Services save_services;
    save_services.world = [this] { return world_.get(); };
    save_services.mass_units = [this] { return world_ ? tvx::mass_unit_manager_of(*world_) : nullptr; };
    save_services.call_global = [this](tvx::script::idstring name, const tvx::script::ScriptValue& data) {
        if (main_script_)
            main_script_->call_with_value(name, data);
    };
    save_services.report = [](const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); };
    save_services.file_system = [this] { return file_system(); };
    save_ = std::make_unique<Save>(save_services);
    globals.add("Save", save_.get());
    globals.add("World", world_.get());
    globals.add("Input", input_.get());
    globals.add("InputRecorder", input_recorder_);
    globals.add("Search", search_.get());
    globals.add("File", own_global(std::make_unique<tvx::ScriptFileSystem>(file_system())));
    global_block_ = own_global(block_from_statsblock_template(tvx::script::idstring("global")));
    show_sound_switch_ = nullptr;
    show_sound_switch_looked_up_ = false;
    // The debug switches of the physics, vehicles and effects ("show_water"
    // and the like) are booleans of this block.
    tvx::set_settings_switch_lookup([block = global_block_](const std::string& name) -> const bool* {
        return block->bool_address_by_name(tvx::script::idstring(name));
    });
    globals.add("Global", global_block_);
    globals.add("Localizer", localizer_.get());
    globals.add("Sound", sound_library_.get());
    globals.add("SoundSettings", sound_info_);
    globals.add("UnitDatabase", unit_database_.get());
    globals.add("TimerManager", timers_);
    globals.add("PlatformSettings", platform_settings_.get());
    globals.add("Network", network_.get());
    globals.add("Gamespy", gamespy_.get());
    globals.add("VideoPlayer", video_player_.get());
    globals.add("SilhouetteTexturizer", own_global(std::make_unique<tvx::SilhouetteTexturizer>()));
    globals.add("Utility", own_global(std::make_unique<ScriptUtility>()));
    globals.add("Novodex", novodex_.get());
    globals.add("RenderSettings", render_settings_block_);
    // The Direct3D device's capability record (a block of its own when
    // there is no such device).
    globals.add("RenderCaps", render_caps_block_ != nullptr ? render_caps_block_ : make_render_caps_block());
    globals.add("SystemInfo", system_info_.get());
    const ModuleContext modules = module_context();
    for (const GameModule* module : modules_)
        module->install_script_globals(globals, modules);

    tvx::script::CombinedLibrary& g = *global_library_;
    for (const ScriptGlobals::Entry& entry : globals.in_order(script_global_order())) {
        g.add_library(entry.name, entry.library);
        if (entry.name != "World")
            continue;
        for (auto& scene : scenes_) {
            // A scene of an unknown type has no object and gets no name.
            if (scene.second.scene && !scene.second.scene->is_world())
                g.add_library(scene.first.str(), scene.second.scene);
        }
    }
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
                 viewport_types_of_flags(parse_viewport_flags(viewport->parameter("name")))) {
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

namespace {

// The `variable` presets (name and value) of a renderer settings file's
// "render_settings" element, into the values of the block that have those
// names: numbers, strings and booleans ("true" or not).
void preset_render_settings(const tvx::XMLNode& settings, tvx::StatsBlock& block)
{
    for (tvx::XMLNode* variable : settings.children_of(tvx::XMLNode::elements)) {
        if (variable->name_text() != "variable" || !variable->has_parameter("name") ||
            !variable->has_parameter("value"))
            continue;
        const std::int32_t index = block.find_value(tvx::script::idstring(variable->parameter("name")));
        if (index < 0)
            continue;
        switch (block.value_type(index)) {
        case tvx::StatsBlock::type_number: {
            float number = 0.0f;
            variable->read_float_parameter(number, "value");
            block.set_number(index, number);
            break;
        }
        case tvx::StatsBlock::type_string:
            block.set_string(index, variable->parameter("value"));
            break;
        case tvx::StatsBlock::type_boolean:
            block.set_bool(index, variable->parameter("value") == "true");
            break;
        default:
            break;
        }
    }
}

} // namespace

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
        if (child->name_text() == "render_settings" && render_settings_block_ != nullptr)
            preset_render_settings(*child, *render_settings_block_);
    }
    return true;
}

} // namespace tvx
