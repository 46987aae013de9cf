/*
 * Builds the application's frame and takes it down again, and holds the setters that put single
 * managers in place. The constructor starts the physics kit, fetches the process-wide managers,
 * makes the definition databases and lends the GUI functions that capture this, then attaches the
 * modules. The destructor withdraws what was lent, then lets the units go before their types and
 * before the scripts. A setter links its new manager to those already there, so the order of calls
 * counts, while the lent functions look a manager up at each call and so follow later
 * replacements.
 */
#include "application/application.h"
#include "application/application_shared.h"
#include "application/win32_window.h"
#include "application/world_camera_caster.h"
#include "application/world_occlusion_ray.h"
#include "world/units/unit_database.h"

#include "animation/animation_definitions.h"
#include "matchmaking/matchmaking.h"
#include "modules/standard_game_modules.h"
#include "render_setup/texture_db.h"

#include "application/context.h"
#include "application/gui_text_services.h"
#include "application/localizer.h"
#include "application/ray_cast_debug_lines.h"
#include "application/script_utility.h"
#include "application/system_info.h"
#include "application/video_player.h"
#include "cameras/camera_database.h"
#include "cameras/camera_shake.h"
#include "d3d9/d3d_render_device.h"
#include "gui/gui.h"
#include "gui/gui_definitions.h"
#include "gui/video.h"
#include "gui/workspace.h"
#include "input/input_recorder.h"
#include "mass_units/mass_unit_system.h"
#include "network/units/network_units.h"
#include "physics/body_template.h"
#include "physics/kit_setup.h"
#include "physics/mopp_cache.h"
#include "physics/novodex_interface.h"
#include "physics/physic_debug.h"
#include "physics/ray_cast.h"
#include "physics/slot_mask.h"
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
#include "script/script_list.h"
#include "script/script_map.h"
#include "script/script_rte.h"
#include "script/script_tc_list.h"
#include "script/script_vector.h"
#include "sound/openal_device.h"
#include "sound/sound_device.h"
#include "utility/async_file_reader.h"
#include "utility/deferred_release_list.h"
#include "utility/problem_list.h"
#include "utility/static_run_container.h"
#include "utility/string_utils.h"
#include "utility/texture_file_index.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"
#include "world/stats_blocks/stats_block.h"
#include "world/stats_blocks/stats_block_templates.h"
#include "world/systems/standard_world_systems.h"
#include "world/units/unit_manager.h"
#include "world/units/unit_recording.h"
#include "world/units/unit_script_host.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tvx {

namespace {

using namespace tvx::application_shared;

} // namespace

// Words are compared whole and with their case, and their bits are or-ed, so order and repetition
// do not matter: "surface|stencil" gives 1 | 4 = 5, and a text without a known word gives 0.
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

Application::Application() : Application(standard_game_modules()) {}

// Runs before any context, device or World exists, so what is handed out here must either be
// process-wide or be looked up later through this.
Application::Application(ModuleList modules) : modules_(std::move(modules))
{
    // The physics kit's services, before anything of the kit is made.
    tvx::init_havok();
    tvx::init_havok_error_handling();
    // A run starts from fresh timers, whatever an earlier application of
    // the process left in them.
    timers_ = tvx::TimerManager::instance();
    // Recorded apart from timers_, so a later set_timers does not change which manager is
    // restarted at the very end.
    timer_restart_.timers = timers_;
    timers_->restart();
    // Nor does it see the debug lines an earlier application drew.
    for (std::size_t list = 0; list < debug_line_list_count; ++list) {
        tvx::LineObject3D& lines = line_object(static_cast<DebugLineList>(list));
        lines.clear();
        // The script's lines are hidden during a pause, so a run that ended paused may have left
        // the list switched off.
        lines.enabled = true;
    }
    // The sound settings and the input recorder outlive every application of
    // the process.
    sound_info_ = openal::DeviceInfo::instance();
    // Needs timers_ set: the recorder here and the camera database below are both given its game
    // timer.
    input_recorder_ = InputRecorder::instance(timers_->game());
    // Paths are looked up in the files of the run's context of the moment.
    file_reader_ = std::make_unique<tvx::AsyncFileReader>([this] { return file_system(); });
    gui_definitions_ = &GuiDefinitionDatabase::instance();
    animations_ = std::make_unique<tvx::AnimationDefinitionDatabase>();
    camera_definitions_ = std::make_unique<tvx::CameraDatabase>(timers_->game());
    camera_shakes_ = std::make_unique<tvx::CameraShakeDatabase>();
    localizer_ = std::make_unique<tvx::Localizer>();
    decals_ = &tvx::DecalDatabase::instance();
    texture_index_ = &tvx::FileIndex::instance();
    global_materials_ = &tvx::GlobalMaterialManager::instance();
    levels_document_ = std::make_unique<tvx::XMLDocument>();
    display_modes_ = std::make_unique<tvx::script::ScriptVector>(false);
    // The platform settings block: "language" and "parental_control_setting",
    // write-protected for scripts.
    platform_settings_ = std::make_unique<tvx::StatsBlock>();
    // The indices returned by add_value are kept for the set_value calls below, which address
    // values by index.
    std::int32_t language =
        platform_settings_->add_value(tvx::script::idstring("language"), tvx::StatsBlock::type_string);
    std::int32_t parental = platform_settings_->add_value(tvx::script::idstring("parental_control_setting"),
                                                          tvx::StatsBlock::type_number);
    platform_settings_->register_script_library();
    // Both values are filled in before the write protection goes on.
    platform_settings_->set_value(language, tvx::script::ScriptValue("English"));
    platform_settings_->set_value(parental, tvx::script::ScriptValue(0.0f));
    // Scripts read the platform settings; their setters change nothing.
    platform_settings_->set_write_protected(true);
    // Every scene made from now on gets the real gui root, on the
    // application's movie definitions and timers; its workspaces measure the
    // window and play through the application's sound device.
    tvx::set_scene_gui_factory([this](tvx::SceneManager* scene) -> std::unique_ptr<tvx::SceneGui> {
        // gui_definitions_ and timers_ are read when a scene is made, so timers set after
        // construction reach the scenes made from then on.
        return std::make_unique<gui::Gui>(scene, gui::GuiServices{gui_definitions_, timers_});
    });
    // Answers the size of the moment: 640 by 480, the defaults of FrameState, until the frame
    // state takes another one.
    gui::workspace_services().screen_size = [this] {
        return std::pair<std::int32_t, std::int32_t>(frame_.screen_width, frame_.screen_height);
    };
    gui::workspace_services().sound_device = [this] { return sound_device_.get(); };
    gui::workspace_services().input = [this] { return input_.get(); };
    // Comes last because module_context copies timers_, decals_ and texture_index_, all set above.
    attach_modules();
}

Application::TimerRestart::~TimerRestart()
{
    // The pointer is still null when the constructor failed before recording the manager; there is
    // nothing to restart then.
    if (timers != nullptr)
        timers->restart();
}

// Nothing of the constructor's block is carried over: it is deleted here, and the new block must
// bring its own values, script registration and write protection.
void Application::set_platform_settings(std::unique_ptr<tvx::StatsBlock> block)
{
    platform_settings_ = std::move(block);
}

// Members are destroyed after this body, in reverse order of declaration. The body handles what
// that order would get wrong: pointers and functions held by process-wide services, and objects
// that would otherwise outlive something they use.
Application::~Application()
{
    // The gui roots go empty first: their workspaces hold sounds of the
    // sound device and scene objects of the scenes.
    for (auto& entry : scenes_)
        if (entry.second.scene != nullptr)
            entry.second.scene->gui->clear();
    // An entry of the scene table never owns the World, and a World without an entry is reached
    // only here.
    if (world_)
        world_->gui->clear();
    // The factory captures this, so it must be gone before the object is.
    tvx::set_scene_gui_factory(nullptr);
    // Last installed, first shut down: with hooks A then B, B runs before A, so a module can still
    // use those attached before it. The World, the units and the devices still exist at this
    // point.
    for (auto hook = module_hooks_.shutdown.rbegin(); hook != module_hooks_.shutdown.rend(); ++hook)
        (*hook)();
    module_hooks_.shutdown.clear();
    // Assigning an empty record drops the screen size, sound device and input functions together,
    // all of which capture this.
    gui::workspace_services() = {};
    gui::video_services().language = nullptr;
    gui::video_services().sound_device = nullptr;
    uninstall_gui_text_services();
    // The fonts made from now on do not read the files of this run.
    gui_definitions_->font_cache().set_file_system(nullptr);
    // Takes away the application's own lines and leaves any others that were set in their place.
    // The process-wide debug lines and camera caster below are compared first for the same reason.
    if (world_ && ray_cast_lines_ && world_->sphere_caster()->lines() == ray_cast_lines_.get())
        world_->sphere_caster()->set_lines(nullptr);
    if (tvx::physics_debug_lines() == &line_object(script_lines))
        tvx::set_physics_debug_lines(nullptr);
    tvx::set_settings_switch_lookup({});
    if (camera_caster_ && &tvx::camera_sphere_caster() == camera_caster_.get())
        tvx::set_camera_sphere_caster(nullptr);
    // The script run-time is declared after the three lists and so is destroyed before them;
    // callbacks left in the lists would hold script values beyond its end.
    clear_timed_callbacks();
    // The units go while their types and the application's script state
    // are still there; the types then go before the script environment.
    shutting_down_ = true;
    // Reset by hand, since by declaration order the networked units would outlive the World and
    // its units.
    network_units_.reset();
    if (world_) {
        world_->delete_all_units();
        // The World itself lives on until the members go, so it must not keep a pointer to the
        // database deleted next.
        world_->set_unit_database(nullptr);
    }
    unit_database_.reset();
    if (world_)
        world_->set_effect_scenes(nullptr);
    // As a member it would still exist when the physics kit is shut down below, so it goes here.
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
    // file_system() and the file reader see the new context at once, but module_settings_ keeps
    // the old values until module_context runs again.
    context_ = std::move(context);
}

void Application::set_render_device(std::unique_ptr<tvx::RenderDevice> device)
{
    // The device may be of another kind, so the Direct3D pointer is dropped first; the overload
    // below sets it again.
    direct3d_render_device_ = nullptr;
    render_device_ = std::move(device);
    if (render_device_) {
        // The device gets the address of the member, not a copy, which is why render_settings_ is
        // declared before the device and outlives it.
        render_device_->set_render_settings(&render_settings_);
        render_device_->set_atom_batchers(atom_batchers_.get());
    }
    // Also runs for a null device, so that the layers do not keep the deleted one.
    if (layer_manager_)
        layer_manager_->set_device(render_device_.get());
}

void Application::set_render_device(std::unique_ptr<tvx::wd3d::D3DRenderDevice> device)
{
    tvx::wd3d::D3DRenderDevice* direct3d = device.get();
    // The conversion to the base pointer picks the general overload; passing the argument on
    // unchanged would call this function again.
    set_render_device(std::unique_ptr<tvx::RenderDevice>(std::move(device)));
    // Must follow the call above, which clears this pointer.
    direct3d_render_device_ = direct3d;
}

void Application::set_world(std::unique_ptr<World> world)
{
    world_ = std::move(world);
    if (world_)
        world_->set_atom_batchers(atom_batchers_.get());
    // The lines may be made before or after the World; here they are linked if they already exist,
    // and the destructor undoes the link.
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

// The reference returned stays good while the entry is in the table, since a std::map does not
// move its elements when others are added or removed.
SceneRenderConfig& Application::add_scene(tvx::script::idstring name, std::unique_ptr<SceneManager> scene)
{
    SceneRenderConfig& entry = scenes_[name];
    // Deletes an earlier scene of this name and resets its post-processors and clear flags, so the
    // new scene inherits none of them.
    entry = SceneRenderConfig();
    // Taken before the move below, which leaves the parameter empty.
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
    // Replacing a template deletes the old one, so pointers got from find_statsblock_template for
    // this name end here. A null block makes the name look unknown, unless the manager has it.
    statsblock_templates_[name] = std::move(block);
}

std::vector<ApplicationViewPort*> Application::viewports() const
{
    // The list is a copy, so a caller's loop is not upset when view ports are added or removed,
    // but each pointer lasts only as long as its view port.
    std::vector<ApplicationViewPort*> list;
    for (const auto& viewport : viewports_)
        list.push_back(viewport.get());
    return list;
}

void Application::clear_timed_callbacks()
{
    // Lists not made yet are null and skipped; existing ones are emptied but stay usable.
    for (tvx::script::ScriptTCList* list : {tc_running_.get(), tc_paused_.get(), tc_both_.get()})
        if (list)
            list->clear();
}

const tvx::StatsBlock* Application::find_statsblock_template(tvx::script::idstring name) const
{
    // The manager is asked first, so a template added under the same name is hidden by it.
    if (statsblock_template_manager_ && statsblock_template_manager_->has_template(name))
        return &statsblock_template_manager_->find_template(name);
    auto added = statsblock_templates_.find(name);
    return added == statsblock_templates_.end() ? nullptr : added->second.get();
}

tvx::VirtualFileSystem* Application::file_system() const
{
    return context_ ? context_->file_system.get() : nullptr;
}

tvx::EngineServices Application::services()
{
    // A snapshot: services taken before the context is set keep a null file system, so ask again
    // after the set-up changes.
    tvx::EngineServices made;
    made.file_system = file_system();
    made.timers = timers_;
    made.render_settings = &render_settings_;
    made.debug_options = debug_options_;
    return made;
}

std::function<tvx::SphereCaster*()> Application::world_sphere_caster()
{
    // Looks the World up at each call, so it follows set_world, and answers null while there is
    // none. It must not be called once the application is gone.
    return [this]() -> tvx::SphereCaster* { return world_ ? world_->sphere_caster() : nullptr; };
}

tvx::script::LibraryHelper* Application::own_global(std::unique_ptr<tvx::script::LibraryHelper> object)
{
    owned_globals_.push_back(std::move(object));
    // The pointer stays good as the vector grows, because growth moves the owning pointers and not
    // the objects.
    return owned_globals_.back().get();
}

ModuleContext Application::module_context()
{
    // Starts from defaults, so that without a context no settings of an earlier one remain.
    module_settings_ = ModuleSettings();
    if (context_) {
        module_settings_.texture_folder = context_->texture_base;
        module_settings_.effects_folder = context_->effects_base;
        module_settings_.effect_light_pool_size = context_->effect_light_pool_size;
        module_settings_.run_mode = context_->mode.str();
    }
    ModuleContext context(module_settings_, module_hooks_);
    context.services = services();
    // The device, like the World below, is the one of this moment and is null during construction;
    // sounds and layers are functions and find managers made later.
    context.render_device = render_device_.get();
    context.sounds = [this] { return sound_device_.get(); };
    context.decals = decals_;
    context.texture_index = texture_index_;
    context.layers = [this] { return layer_manager_.get(); };
    context.world = world_.get();
    // "global" is the script global "Global"; "render_settings" the
    // settings record of the global render settings.
    context.statsblock_text = [this](tvx::script::idstring block,
                                     tvx::script::idstring variable) -> const std::string* {
        // This name reads the settings record and not a statistics block, so it sees values as of
        // the last refresh. Null means no record or no such string.
        if (block == tvx::script::idstring("render_settings")) {
            const tvx::RequirementRecord* render = render_settings_.settings;
            if (render == nullptr)
                return nullptr;
            const auto at = render->strings.find(variable.str());
            // Points into the record's map, so it must not be kept beyond a change of that entry.
            return at != render->strings.end() ? &at->second : nullptr;
        }
        tvx::StatsBlock* found =
            block == tvx::script::idstring("global") ? global_block() : get_statsblock(block);
        // Before the script globals are registered "global" has no block, and the answer is null.
        return found != nullptr ? found->string_address_by_name(variable) : nullptr;
    };
    context.camera_position = [this] { return camera_snapshot_.position; };
    return context;
}

void Application::attach_modules()
{
    // Hooks of an earlier attach are dropped without being run; keeping them would leave each
    // module's hooks in the list twice.
    module_hooks_ = ModuleHooks();
    const ModuleContext context = module_context();
    // The list's order decides the order of the hooks, which the destructor walks backwards.
    for (const GameModule* module : modules_)
        module->attach(context);
}

} // namespace tvx
