// The script members of the application: the member table in its fixed
// order and the members that do more than read or write one field.
#include "application/application.h"

#include "application/context.h"
#include "sound/sound_device.h"
#include "d3d9/d3d_render_device.h"
#include "render_setup/scriptable_texture.h"
#include "application/system_info.h"
#include "application/win32_window.h"
#include "platform/d3d9/d3d9.h"
#include "render_setup/image_manager.h"
#include "scene/targa_image.h"
#include "utility/archive.h"
#include "platform/system/process.h"
#include "platform/system/speaker_volume.h"
#include "platform/window/clipboard.h"
#include "script/class_number.h"
#include "script/class_string.h"
#include "script/script_errors.h"
#include "script/script_rotation.h"
#include "script/script_rte.h"
#include "script/script_tc_list.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "script/stats_block_stub.h"
#include "utility/error_with_c_stack.h"
#include "utility/script_libraries/script_xml_node.h"
#include "utility/string_utils.h"
#include "utility/script_libraries/timer_manager.h"
#include "utility/virtual_file_system.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// A component times 255, truncated, low eight bits.
std::uint32_t wrapped_byte(float component)
{
    float scaled = component * 255.0f;
    if (!(std::fabs(scaled) < 2147483648.0f))
        return 0;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled)) & 0xFFu;
}

// A component clamped to [0, 1] (NaN gives 0) times 255, truncated.
std::uint32_t clamped_byte(float component)
{
    if (!(component > 0.0f))
        return 0;
    if (component > 1.0f)
        component = 1.0f;
    return static_cast<std::uint32_t>(component * 255.0f);
}

std::uint32_t wrapped_colour(float r, float g, float b)
{
    return 0xFF000000u | (wrapped_byte(r) << 16) | (wrapped_byte(g) << 8) | wrapped_byte(b);
}

std::uint32_t clamped_colour(float r, float g, float b)
{
    return 0xFF000000u | (clamped_byte(r) << 16) | (clamped_byte(g) << 8) | clamped_byte(b);
}

std::int32_t truncate(float value)
{
    if (!(std::fabs(value) < 2147483648.0f))
        return 0;
    return static_cast<std::int32_t>(value);
}

[[noreturn]] void too_few_arguments(const char* signature)
{
    throw tvx::script::TSError(std::string("To few arguments to: ") + signature);
}

// The index of the named value in the block, or -1.
std::int32_t find_value(tvx::StatsBlock* block, const char* name)
{
    if (!block)
        return -1;
    idstring key(name);
    for (std::int32_t i = 0; i < block->value_count(); ++i)
        if (block->value_name(i) == key)
            return i;
    return -1;
}

} // namespace

void Application::register_members(tvx::script::MemberTable& table)
{
    using tvx::script::add_member;
    add_member(table, "debug", &Application::script_debug);
    add_member(table, "push_debug_scope", &Application::push_debug_scope);
    add_member(table, "pop_debug_scope", &Application::pop_debug_scope);
    add_member(table, "error", &Application::script_error);
    add_member(table, "reset_profiler", &Application::reset_profiler);
    add_member(table, "exec", &Application::script_exec, {ScriptValue("")});
    add_member(table, "running", &Application::running);
    add_member(table, "context", &Application::script_context);
    add_member(table, "debug_build", &Application::script_debug_build);
    add_member(table, "reset_timers", &Application::script_reset_timers);
    add_member(table, "make_statsblock", &Application::make_statsblock);
    add_member(table, "remove_statsblock", &Application::remove_statsblock);
    add_member(table, "clear_statsblocks", &Application::clear_statsblocks);
    add_member(table, "get_statsblock", &Application::get_statsblock);
    add_member(table, "tc_running", &Application::script_tc_running);
    add_member(table, "tc_paused", &Application::script_tc_paused);
    add_member(table, "tc_both", &Application::script_tc_both);
    add_member(table, "load_render_templates", &Application::load_render_templates);
    add_member(table, "unload_render_templates", &Application::unload_render_templates);
    add_member(table, "load_shader_config", &Application::load_shader_config);
    add_member(table, "unload_shader_config", &Application::unload_shader_config);
    add_member(table, "set_post_processor_effect", &Application::set_post_processor_effect);
    add_member(table, "get_post_processor_effect", &Application::get_post_processor_effect);
    add_member(table, "get_post_processor_effect_name", &Application::get_post_processor_effect_name);
    add_member(table, "reload_post_processor", &Application::reload_post_processor);
    add_member(table, "draw_line", &Application::draw_line);
    add_member(table, "draw_circle", &Application::draw_circle,
               {tvx::script::ClassVector3::make_value(tvx::Vector3{0.0f, 0.0f, 1.0f})});
    add_member(table, "draw_rotation", &Application::draw_rotation);
    add_member(table, "draw_sphere", &Application::draw_sphere);
    add_member(table, "draw_cylinder", &Application::draw_cylinder);
    add_member(table, "draw_cone", &Application::draw_cone);
    add_member(table, "draw", &Application::draw);
    add_member(table, "draw_line_unpaused", &Application::draw_line_unpaused);
    add_member(table, "draw_sphere_unpaused", &Application::draw_sphere_unpaused);
    add_member(table, "pause_ai", &Application::pause_ai, &Application::set_pause_ai);
    add_member(table, "levels_xml", &Application::levels_xml);
    add_member(table, "reload_levels_xml", &Application::reload_levels_xml);
    add_member(table, "set_pause", &Application::script_set_pause);
    add_member(table, "paused", &Application::is_paused);
    add_member(table, "create_world_viewport", &Application::create_world_viewport);
    add_member(table, "create_stelvane_viewport", &Application::create_stelvane_viewport);
    add_member(table, "create_scene_viewport", &Application::create_scene_viewport);
    add_member(table, "create_texture", &Application::create_texture);
    add_member(table, "profile_step", &Application::profile_step);
    add_member(table, "profile_end_step", &Application::profile_end_step);
    add_member(table, "time", &Application::script_time);
    add_member(table, "editor", &Application::script_editor);
    add_member(table, "mode", &Application::script_mode);
    add_member(table, "lock_framerate", &Application::lock_framerate);
    add_member(table, "render", &Application::script_render);
    add_member(table, "break", &Application::script_break, {ScriptValue(0.0f)});
    add_member(table, "stack_dump", &Application::script_stack_dump);
    add_member(table, "quit", &Application::script_quit);
    add_member(table, "throw_exception", &Application::throw_exception);
    add_member(table, "add_to_dynamic_texture_scope", &Application::add_to_dynamic_texture_scope);
    add_member(table, "unload_dynamic_texture_scope", &Application::unload_dynamic_texture_scope);
    add_member(table, "load_global_material_manager", &Application::load_global_material_manager);
    add_member(table, "date", &Application::date, {ScriptValue("")});
    add_member(table, "running_movie", &Application::running_movie);
    add_member(table, "set_back_buffer_clear", &Application::set_back_buffer_clear);
    add_member(table, "set_clear_color", &Application::set_clear_color);
    add_member(table, "screen_resolution", &Application::screen_resolution);
    add_member(table, "apply_render_settings", &Application::apply_render_settings);
    add_member(table, "render_settings_dirty", &Application::render_settings_dirty);
    add_member(table, "autodetect_render_settings", &Application::autodetect_render_settings);
    add_member(table, "host_name", &Application::host_name);
    add_member(table, "system", &Application::system);
    add_member(table, "set_mode", &Application::set_mode);
    add_member(table, "set_brightness", &Application::set_brightness);
    add_member(table, "set_gamma_ramp", &Application::set_gamma_ramp);
    add_member(table, "get_gamma_ramp", &Application::get_gamma_ramp);
    add_member(table, "screenshot", &Application::screenshot);
    add_member(table, "console_command", &Application::console_command);
    add_member(table, "version", &Application::version);
    add_member(table, "stats", &Application::stats);
    add_member(table, "get_clipboard", &Application::get_clipboard);
    add_member(table, "set_clipboard", &Application::set_clipboard);
    add_member(table, "disable_sound", &Application::disable_sound);
    add_member(table, "enable_sound", &Application::enable_sound);
    add_member(table, "restart_sound", &Application::restart_sound);
    add_member(table, "get_system_volume", &Application::get_system_volume);
    add_member(table, "set_system_volume", &Application::set_system_volume);
    add_member(table, "last_camera_position", &Application::last_camera_position);
    add_member(table, "render_info", &Application::render_info);
    add_member(table, "batch_count", &Application::batch_count);
    add_member(table, "triangle_count", &Application::triangle_count);
    add_member(table, "texture_switches", &Application::texture_switches);
    add_member(table, "fps", &Application::fps);
    add_member(table, "stall_log_size", &Application::stall_log_size);
    add_member(table, "stall_log_message", &Application::stall_log_message);
    add_member(table, "stall_log_age", &Application::stall_log_age);
    add_member(table, "clean", &Application::clean);
    add_member(table, "sample", &Application::sample);
}

// ------------------------------------------------------------ diagnostics

void Application::script_debug(const Args& args)
{
    for (const ScriptValue& value : args)
        (void)value.to_string();
}

void Application::script_error(const Args& args)
{
    for (const ScriptValue& value : args)
        (void)value.to_string();
    if (tvx::script::ScriptRTE* rte = tvx::script::ScriptRTE::instance())
        (void)rte->current_position();
}

void Application::push_debug_scope(const std::string&) {}

void Application::throw_exception(const std::string& message)
{
    throw tvx::script::TSError(message);
}

void Application::clean(ScriptValue value)
{
    if (value.type())
        value.type()->clean(value.payload());
}

// ------------------------------------------------------------ context

std::string Application::script_context()
{
    return context ? context->current_context : std::string();
}

bool Application::script_debug_build()
{
    return context && context->debug_build;
}

bool Application::script_editor()
{
    return context && context->editor;
}

idstring Application::script_mode()
{
    return context ? context->mode : idstring("normal");
}

std::string Application::version()
{
    return Context::version();
}

float Application::script_time()
{
    return timers->game().time();
}

ScriptValue Application::running_movie()
{
    return current_movie ? ScriptValue(current_movie) : ScriptValue();
}

// ------------------------------------------------------------ statistics blocks

tvx::StatsBlock* Application::make_statsblock(idstring name, idstring template_name)
{
    auto found = statsblock_templates.find(template_name);
    if (found == statsblock_templates.end())
        return nullptr;
    const tvx::StatsBlock& source = *found->second;
    auto block = std::make_unique<tvx::StatsBlock>();
    for (std::int32_t i = 0; i < source.value_count(); ++i) {
        std::int32_t index = block->add_value(source.value_name(i), source.value_type(i));
        block->set_value(index, source.get_value(i));
    }
    block->register_script_library();
    tvx::StatsBlock* made = block.get();
    named_blocks[name] = std::move(block);
    return made;
}

void Application::remove_statsblock(idstring name)
{
    named_blocks.erase(name);
}

void Application::clear_statsblocks()
{
    named_blocks.clear();
}

tvx::StatsBlock* Application::get_statsblock(idstring name)
{
    auto found = named_blocks.find(name);
    return found == named_blocks.end() ? nullptr : found->second.get();
}

// ------------------------------------------------------------ render set-up

void Application::load_render_templates(const std::string& file)
{
    auto& documents = render_setup.template_documents;
    auto found = std::find(documents.begin(), documents.end(), file);
    if (found != documents.end()) {
        // Already loaded: it moves to the end of the document order.
        documents.erase(found);
    } else {
        ++render_setup.template_reads[file];
    }
    documents.push_back(file);
    ++render_setup.template_rebuilds;
}

void Application::unload_render_templates(const std::string& file)
{
    auto& documents = render_setup.template_documents;
    auto found = std::find(documents.begin(), documents.end(), file);
    // The render system's own document (the first) stays.
    if (found == documents.end() || found == documents.begin())
        return;
    documents.erase(found);
    ++render_setup.template_rebuilds;
}

void Application::load_shader_config(const std::string& file)
{
    if (!render_device)
        return;
    std::string name = file;
    std::size_t dot = name.find_last_of('.');
    std::size_t separator = name.find_last_of("\\/");
    if (dot != std::string::npos && (separator == std::string::npos || dot > separator))
        name.erase(dot);
    render_setup.queued_shader_libraries.push_back(name);
}

void Application::unload_shader_config(const std::string& name)
{
    if (!render_device)
        return;
    auto& libraries = render_setup.shader_libraries;
    libraries.erase(std::remove(libraries.begin(), libraries.end(), name), libraries.end());
}

// Unknown post-processor names: the getters give void, the others do nothing.
ScriptValue Application::set_post_processor_effect(idstring processor, idstring effect)
{
    auto found = render_setup.post_processors.find(processor);
    if (found == render_setup.post_processors.end())
        return {};
    return ScriptValue(render_setup.start_effect(found->second, effect));
}

ScriptValue Application::get_post_processor_effect(idstring processor)
{
    auto found = render_setup.post_processors.find(processor);
    if (found == render_setup.post_processors.end() || !found->second.instance)
        return {};
    return ScriptValue(found->second.instance);
}

idstring Application::get_post_processor_effect_name(idstring processor)
{
    auto found = render_setup.post_processors.find(processor);
    return found == render_setup.post_processors.end() ? idstring() : found->second.effect;
}

void Application::reload_post_processor(idstring processor)
{
    auto found = render_setup.post_processors.find(processor);
    if (found == render_setup.post_processors.end())
        return;
    ++found->second.generator_builds;
    render_setup.start_effect(found->second, found->second.effect);
}

void Application::add_to_dynamic_texture_scope(const std::string& file)
{
    render_setup.dynamic_scope_files.push_back(file);
}

void Application::unload_dynamic_texture_scope()
{
    render_setup.dynamic_scope_files.clear();
}

void Application::load_global_material_manager()
{
    if (context && !context->global_materials_file.empty())
        render_setup.global_material_files.push_back(context->global_materials_file);
}

void Application::script_render(const Args& args)
{
    if (args.size() < 2)
        return;
    // Every argument is converted before anything changes, so a wrong type
    // draws nothing.
    const idstring scene_name = args[0].to_idstring();
    ApplicationViewPort& viewport = tvx::script::value_cast<ApplicationViewPort&>(args[1]);
    ScriptableTextureBase* texture =
        args.size() == 3 ? tvx::script::value_cast<ScriptableTextureBase*>(args[2]) : nullptr;

    float remembered_viewport[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    const float* current_viewport = render_device ? render_device->viewport() : nullptr;
    if (current_viewport)
        std::copy(current_viewport, current_viewport + 4, remembered_viewport);
    const tvx::RenderSettings saved_settings = render_settings;
    if (args.size() == 3)
        render_settings.render_target = texture ? texture->render_target() : nullptr;

    // The once-per-frame update of each view port, however often it is used.
    if (prepared_frame != frame_counter) {
        prepared_viewports.clear();
        prepared_frame = frame_counter;
    }
    if (std::find(prepared_viewports.begin(), prepared_viewports.end(), &viewport) == prepared_viewports.end()) {
        prepared_viewports.push_back(&viewport);
        viewport.update();
        if (viewport.is_a(WorldViewPort::script_class_id)) {
            if (auto* d3d = dynamic_cast<tvx::wd3d::D3DRenderDevice*>(render_device))
                d3d->count_world_view_port();
        }
    }

    // Unknown scenes, and scenes of a type that made no object, draw nothing.
    auto found = scenes.find(scene_name);
    if (found != scenes.end() && found->second.scene && render_device) {
        SceneRenderConfig& config = found->second;
        render_device->set_inverted_culling(config.device_flag);
        if (config.pre_clear_flags != 0)
            render_device->clear(config.pre_clear_flags);
        const auto& switches = config.post_processors[viewport.type_id()];
        for (const auto& [name, active] : switches) {
            if (PostProcessor* processor = render_setup.find_post_processor(name))
                processor->set_active(active);
        }
        viewport.clear_renderables();
        viewport.add_renderable(config.scene);
        viewport.render(*render_device);
        if (config.post_clear_flags != 0)
            render_device->clear(config.post_clear_flags);
        // Whatever their state before, the listed processors end the pass off.
        for (const auto& entry : switches) {
            if (PostProcessor* processor = render_setup.find_post_processor(entry.first))
                processor->set_active(false);
        }
        static const idstring world_name("World");
        if (scene_name == world_name && !viewport.is_a(StelvaneViewPort::script_class_id)) {
            tvx::Camera& camera = viewport.camera();
            camera_snapshot.position = camera.local_position();
            camera_snapshot.rotation.set_from_matrix(camera.local);
            std::copy(std::begin(camera.view_volume), std::end(camera.view_volume),
                      std::begin(camera_snapshot.planes));
            // The field of view relative to 60 degrees, in single precision.
            // Both tangents come from the same run-time function (a folded
            // constant may differ in the last bit), so 60 degrees gives 1.
            volatile float half_sixty_degrees = 0.5235988f;
            camera_snapshot.zoom = std::tan(camera.fov * 0.5f) / std::tan(float(half_sixty_degrees));
            camera_snapshot.occluders = world ? world->occluder_set : OccluderSet();
        }
        render_device->set_viewport(remembered_viewport[0], remembered_viewport[1], remembered_viewport[2],
                                    remembered_viewport[3]);
    }
    render_settings = saved_settings;
}

// ------------------------------------------------------------ debug drawing

void Application::draw_line(const tvx::Vector3& from, const tvx::Vector3& to, float r, float g, float b)
{
    line_objects[0].add_line(from, to, clamped_colour(r, g, b));
}

void Application::draw_line_unpaused(const tvx::Vector3& from, const tvx::Vector3& to, float r, float g,
                                     float b)
{
    line_objects[4].add_line(from, to, clamped_colour(r, g, b));
}

void Application::draw_circle(const tvx::Vector3& centre, float radius, float r, float g, float b,
                              const tvx::Vector3& normal)
{
    line_objects[0].add_circle(centre, radius, 32, wrapped_colour(r, g, b), normal);
}

void Application::draw_rotation(const tvx::Vector3& position, const tvx::GQuat& rotation)
{
    tvx::Matrix4 matrix = rotation.to_matrix();
    const std::uint32_t colours[3] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};
    for (int axis = 0; axis < 3; ++axis) {
        tvx::Vector3 direction = matrix.row(axis);
        tvx::Vector3 end{position.x + direction.x * 100.0f, position.y + direction.y * 100.0f,
                         position.z + direction.z * 100.0f};
        line_objects[0].add_line(position, end, colours[axis]);
    }
}

void Application::draw_sphere(const tvx::Vector3& centre, float radius, float r, float g, float b)
{
    line_objects[0].add_sphere(centre, radius, wrapped_colour(r, g, b), 20, 2);
}

void Application::draw_sphere_unpaused(const tvx::Vector3& centre, float radius, float r, float g, float b)
{
    line_objects[4].add_sphere(centre, radius, wrapped_colour(r, g, b), 20, 2);
}

void Application::draw_cylinder(const tvx::Vector3& from, const tvx::Vector3& to, float radius, float r,
                                float g, float b)
{
    line_objects[0].add_cylinder(from, to, radius, wrapped_colour(r, g, b), 20, 4, 10);
}

void Application::draw_cone(const tvx::Vector3& from, const tvx::Vector3& to, float radius, float r, float g,
                            float b)
{
    line_objects[0].add_cone(from, to, radius, wrapped_colour(r, g, b), 20, 10);
}

void Application::draw(ScriptValue object, float, float, float)
{
    // Units, scene objects and physics objects do not exist yet: every value
    // is one that draws nothing.
    (void)object.to_string();
}

// ------------------------------------------------------------ view ports and textures

namespace {

// Hands the view port to the application's list; its last script reference
// takes it out of the list again and deletes it.
ApplicationViewPort* adopt_viewport(Application& app, ApplicationViewPort* viewport)
{
    viewport->on_released = [&app](ApplicationViewPort* released) {
        auto& list = app.viewports;
        auto found = std::find(list.begin(), list.end(), released);
        if (found != list.end()) {
            list.erase(found);
            auto& prepared = app.prepared_viewports;
            prepared.erase(std::remove(prepared.begin(), prepared.end(), released), prepared.end());
            delete released;
        }
    };
    app.viewports.push_back(viewport);
    return viewport;
}

} // namespace

ApplicationViewPort* Application::create_world_viewport(float x, float y, float width, float height)
{
    return adopt_viewport(*this, new WorldViewPort(world, x, y, width, height));
}

ApplicationViewPort* Application::create_stelvane_viewport(float x, float y, float width, float height)
{
    return adopt_viewport(*this, new StelvaneViewPort(world, x, y, width, height));
}

ApplicationViewPort* Application::create_scene_viewport(float x, float y, float width, float height)
{
    return adopt_viewport(*this, new SceneViewPort(x, y, width, height));
}

ScriptValue Application::create_texture(const Args&)
{
    // The scriptable-texture factory builds no wrapper yet.
    return {};
}

// ------------------------------------------------------------ display and quality

void Application::set_clear_color(const tvx::Vector3& colour)
{
    std::uint32_t word =
        (clamped_byte(colour.x) << 16) | (clamped_byte(colour.y) << 8) | clamped_byte(colour.z);
    if (render_device)
        render_device->set_clear_colour(word);
}

tvx::Vector3 Application::screen_resolution()
{
    return {float(static_cast<std::uint32_t>(screen_width)), float(static_cast<std::uint32_t>(screen_height)),
            0.0f};
}

void Application::set_mode(const Args& args)
{
    if (args.size() < 2)
        too_few_arguments("<member(width, height, fullscreen, refresh_rate)>");
    if (!renderer_parameters)
        renderer_parameters = std::make_unique<tvx::wd3d::D3DRenderDeviceParameters>();
    tvx::wd3d::D3DRenderDeviceParameters& parameters = *renderer_parameters;
    parameters.resolution_ = {float(truncate(args[0].to_number())), float(truncate(args[1].to_number()))};
    if (args.size() >= 3)
        parameters.windowed_ = !args[2].to_boolean();
    if (args.size() >= 4 && !parameters.windowed_)
        parameters.refresh_rate_ = truncate(args[3].to_number());
    if (window) {
        window->focus();
        window->show(true);
    }
    if (!render_device || !render_device->set_mode(parameters))
        throw tvx::ErrorWithCStack("Failed settings new video mode.");
    if (parameters.refresh_rate() > 0)
        frame_time = 1.0f / float(parameters.refresh_rate());
    screen_width = truncate(parameters.resolution().first);
    screen_height = truncate(parameters.resolution().second);
}

void Application::set_brightness(float brightness)
{
    tvx::GammaRamp ramp{};
    for (int i = 0; i < 256; ++i) {
        float v = float(i) * 0.003921569f * brightness;
        if (!(v > 0.0f))
            v = 0.0f;
        if (v > 1.0f)
            v = 1.0f;
        auto entry = static_cast<std::uint16_t>(v * 65535.0f);
        ramp.red[i] = ramp.green[i] = ramp.blue[i] = entry;
    }
    if (render_device)
        render_device->set_gamma_ramp(&ramp);
}

// The three script vectors (red, green, blue) of the gamma-ramp members.
static void gamma_tables(const tvx::script::ScriptValueVector& args, tvx::script::ScriptVector* tables[3])
{
    if (args.size() < 3)
        too_few_arguments("<member(red, green, blue)>");
    for (int t = 0; t < 3; ++t)
        tables[t] = &tvx::script::value_cast<tvx::script::ScriptVector&>(args[t]);
}

void Application::set_gamma_ramp(const Args& args)
{
    tvx::script::ScriptVector* tables[3];
    gamma_tables(args, tables);
    tvx::GammaRamp ramp{};
    std::uint16_t* out[3] = {ramp.red, ramp.green, ramp.blue};
    for (int t = 0; t < 3; ++t) {
        for (int i = 0; i < 256; ++i) {
            // Missing elements count as 0; values outside [0, 1] are clamped.
            float v = std::size_t(i) < tables[t]->elements.size() ? tables[t]->elements[i].to_number() : 0.0f;
            float scaled = v * 65535.0f;
            if (!(scaled > 0.0f))
                scaled = 0.0f;
            if (scaled > 65535.0f)
                scaled = 65535.0f;
            out[t][i] = static_cast<std::uint16_t>(scaled);
        }
    }
    if (render_device)
        render_device->set_gamma_ramp(&ramp);
}

void Application::get_gamma_ramp(const Args& args)
{
    tvx::script::ScriptVector* tables[3];
    gamma_tables(args, tables);
    tvx::GammaRamp ramp{};
    if (render_device)
        render_device->get_gamma_ramp(&ramp);
    const std::uint16_t* in[3] = {ramp.red, ramp.green, ramp.blue};
    for (int t = 0; t < 3; ++t) {
        tables[t]->resize(256);
        for (int i = 0; i < 256; ++i)
            tables[t]->elements[i] = tvx::script::ClassNumber::make_value(float(in[t][i]) * 1.5259022e-05f);
    }
}

void Application::autodetect_render_settings()
{
    tvx::StatsBlock* block = render_settings_block;
    if (!block || !system_info)
        return;
    std::int32_t texture = find_value(block, "texture_quality");
    if (texture >= 0) {
        std::int32_t memory = system_info->video_memory;
        block->set_value(texture, ScriptValue(memory >= 512 ? "high" : memory >= 256 ? "medium" : "low"));
    }
    std::int32_t effect = find_value(block, "effect_quality");
    std::int32_t anisotropy = find_value(block, "max_anisotropy");
    std::int32_t post = find_value(block, "post_effect_quality");
    std::int32_t shadow = find_value(block, "shadow_quality");
    int rating = system_info->gpu_power();
    std::uint32_t device_max = 16;
    if (auto* device = dynamic_cast<tvx::wd3d::D3DRenderDevice*>(render_device))
        device_max = device->max_anisotropy();
    const char* effect_text = nullptr;
    const char* post_text = nullptr;
    const char* shadow_text = nullptr;
    std::uint32_t anisotropy_value = 0;
    switch (rating) {
    case 0:
        effect_text = "high", post_text = "high", shadow_text = "high";
        anisotropy_value = std::min<std::uint32_t>(device_max, 8);
        break;
    case 1:
        effect_text = "medium", post_text = "high", shadow_text = "high";
        anisotropy_value = std::min<std::uint32_t>(device_max, 4);
        break;
    case 2:
        effect_text = "low", post_text = "low", shadow_text = "disabled";
        anisotropy_value = 1;
        break;
    default:
        return;
    }
    if (effect >= 0)
        block->set_value(effect, ScriptValue(effect_text));
    if (anisotropy >= 0)
        block->set_value(anisotropy, ScriptValue(float(anisotropy_value)));
    if (post >= 0)
        block->set_value(post, ScriptValue(post_text));
    if (shadow >= 0)
        block->set_value(shadow, ScriptValue(shadow_text));
}

void Application::apply_render_settings()
{
    render_settings_rewritten = false;
    std::int32_t resolution = find_value(render_settings_block, "resolution");
    std::int32_t fullscreen = find_value(render_settings_block, "fullscreen");
    if (resolution < 0 || fullscreen < 0)
        return;
    // "resolution" holds width, height and refresh rate.
    tvx::Vector3 mode = tvx::script::ClassVector3::cast(render_settings_block->get_value(resolution));
    bool full = render_settings_block->get_value(fullscreen).to_boolean();
    if (!renderer_parameters)
        renderer_parameters = std::make_unique<tvx::wd3d::D3DRenderDeviceParameters>();
    tvx::wd3d::D3DRenderDeviceParameters& parameters = *renderer_parameters;
    parameters.resolution_ = {mode.x, mode.y};
    parameters.windowed_ = !full;
    parameters.refresh_rate_ = truncate(mode.z);
    if (window) {
        window->focus();
        window->show(true);
    }
    if (!render_device || !render_device->set_mode(parameters))
        throw tvx::ErrorWithCStack("Failed settings new video mode.");
    if (parameters.refresh_rate() > 0)
        frame_time = 1.0f / float(parameters.refresh_rate());
    screen_width = truncate(parameters.resolution().first);
    screen_height = truncate(parameters.resolution().second);
    std::int32_t brightness = find_value(render_settings_block, "brightness");
    if (brightness >= 0)
        set_brightness(render_settings_block->get_value(brightness).to_number());
}

void Application::screenshot(const Args& args)
{
    if (args.size() != 1 && args.size() != 5)
        throw tvx::script::TSError("screenshot takes a file name, optionally followed by x1, y1, x2, y2");
    auto* device = dynamic_cast<tvx::wd3d::D3DRenderDevice*>(render_device);
    plat::d3d9::Device* direct3d = device ? device->direct3d_device() : nullptr;
    if (!direct3d)
        return;
    namespace d3d = plat::d3d9;
    ImageManager images;
    ImageManager::Image* image = nullptr;
    {
        // The video player's thread may present meanwhile: the back buffer
        // is read in one step under the device's lock.
        plat::LockGuard guard(direct3d->lock());
        d3d::Reference<d3d::Surface> target;
        d3d::SurfaceDescription description;
        if (d3d::failed(direct3d->get_back_buffer(0, 0, target.out())) ||
            d3d::failed(target->get_description(&description)))
            return;
        // Only the formats a Targa file can hold are read back, so that no
        // empty file is left for any other.
        const std::uint32_t format = tvx::wd3d::engine_format_of(description.format);
        if (format != 10 && format != 11)
            return;
        d3d::Reference<d3d::Texture> copy;
        d3d::Reference<d3d::Surface> copy_surface;
        if (d3d::failed(direct3d->create_texture(description.width, description.height, 1, 0, description.format,
                                                 d3d::Pool::system_memory, copy.out())) ||
            d3d::failed(copy->get_surface_level(0, copy_surface.out())) ||
            d3d::failed(direct3d->get_render_target_data(target.get(), copy_surface.get())))
            return;
        d3d::LockedRect locked;
        if (d3d::failed(copy_surface->lock_rect(&locked, nullptr, d3d::lock_read_only)))
            return;
        image = images.create_image({format, description.width, description.height});
        const std::size_t row_bytes = std::size_t(description.width) * 4;
        for (std::uint32_t y = 0; y < description.height; ++y)
            std::memcpy(image->pixels.data() + y * row_bytes,
                        static_cast<const std::uint8_t*>(locked.bits) + std::size_t(y) * locked.pitch, row_bytes);
        copy_surface->unlock_rect();
    }
    if (args.size() == 5) {
        // The rectangle's corners in either order, kept inside the image.
        auto corner = [](float value, std::uint32_t limit) {
            return std::clamp<std::int64_t>(truncate(value), 0, limit);
        };
        std::int64_t x1 = corner(args[1].to_number(), image->width);
        std::int64_t y1 = corner(args[2].to_number(), image->height);
        std::int64_t x2 = corner(args[3].to_number(), image->width);
        std::int64_t y2 = corner(args[4].to_number(), image->height);
        if (x2 < x1)
            std::swap(x1, x2);
        if (y2 < y1)
            std::swap(y1, y2);
        ImageManager::Image* part = images.create_image(
            {image->format, static_cast<std::uint32_t>(x2 - x1), static_cast<std::uint32_t>(y2 - y1)});
        const std::size_t row_bytes = std::size_t(part->width) * 4;
        for (std::uint32_t row = 0; row < part->height && row_bytes > 0; ++row)
            std::memcpy(part->pixels.data() + row * row_bytes,
                        image->pixels.data() + ((y1 + row) * image->width + x1) * 4, row_bytes);
        image = part;
    }
    tvx::Archive file = tvx::VirtualFileSystem::open_file(args[0].to_string(), "w");
    if (!file.has_store())
        return;
    tvx::write_targa_image(file, image->info(), image->pixels.data());
}

// ------------------------------------------------------------ system services

std::string Application::date(const std::string& format)
{
    std::string used = format.empty() ? std::string("%Y-%m-%d %H:%M") : format;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[200];
    std::size_t length = std::strftime(buffer, sizeof buffer, used.c_str(), &local);
    return std::string(buffer, length);
}

std::string Application::host_name()
{
    const char* name = std::getenv("COMPUTERNAME");
    if (name && *name)
        return std::string(name).substr(0, 259);
    return "unknown";
}

int Application::system(const std::string& command_line, bool wait)
{
    return plat::run_process(command_line, context ? context->data_root : std::string(), wait);
}

std::string Application::get_clipboard()
{
    return plat::get_clipboard_text();
}

void Application::set_clipboard(const std::string& text)
{
    plat::set_clipboard_text(text);
}

float Application::get_system_volume()
{
    // The sound card's speaker volume; without a card's mixer the level
    // kept here stands in for it.
    if (std::optional<std::uint32_t> level = plat::read_speaker_volume())
        return float(*level) / 65535.0f;
    return system_volume;
}

void Application::set_system_volume(float volume)
{
    // The volume is stored as the mixer's 16-bit level.
    float scaled = volume * 65535.0f;
    if (!(scaled > 0.0f))
        scaled = 0.0f;
    if (scaled > 65535.0f)
        scaled = 65535.0f;
    const std::uint32_t level = static_cast<std::uint32_t>(scaled);
    plat::write_speaker_volume(level);
    system_volume = float(level) / 65535.0f;
}

void Application::disable_sound()
{
    replace_sound_device([] { return new tvx::NilSoundDevice(); });
}

void Application::enable_sound()
{
    replace_sound_device(
        [this] { return create_sound_device(context ? context->sound_settings_file : std::string()); });
}

void Application::replace_sound_device(const std::function<tvx::SoundDevice*()>& make)
{
    // The listener survives the change of device, and the script-visible
    // proxy follows it.
    tvx::Object3D* listener = sound_device ? sound_device->listener() : nullptr;
    delete sound_device;
    sound_device = nullptr;
    sound_device = make();
    sound_device->clear_listener();
    sound_device->set_listener(listener);
    if (sound_library)
        sound_library->target = sound_device;
}

void Application::restart_sound()
{
    std::vector<tvx::Sound*> playing;
    if (sound_device)
        sound_device->collect_playing(playing);
    disable_sound();
    enable_sound();
    if (sound_device)
        for (tvx::Sound* sound : playing)
            sound->start(nullptr);
}

// ------------------------------------------------------------ data digest

namespace {

constexpr std::uint32_t lcg_multiplier = 1664525u;
constexpr std::uint32_t lcg_increment = 1013904223u;

void sample_file(tvx::MD5& digest, std::uint32_t& state, const std::string& path)
{
    tvx::Archive archive = tvx::VirtualFileSystem::open_file(path, "rb");
    std::int64_t size = archive.size();
    if (size > 0) {
        std::int64_t n = std::min<std::int64_t>(size, 512);
        std::uint64_t usize = static_cast<std::uint64_t>(size);
        std::uint64_t offset = ((std::uint64_t(std::uint32_t(usize) / 2) * std::uint64_t(state / 2)) >> 30) +
                               (usize >> 32) * std::uint64_t(state);
        offset = std::min<std::uint64_t>(offset, static_cast<std::uint64_t>(size - n));
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
        try {
            archive.set_position(static_cast<std::int64_t>(offset), SEEK_SET);
            archive.checked_read(bytes.data(), static_cast<std::uint32_t>(n));
        } catch (const std::exception&) {
            state = state * lcg_multiplier + lcg_increment;
            return;
        }
        digest.md5_update_bytes(bytes.data(), static_cast<std::uint32_t>(n));
        if (n > 8) {
            std::uint32_t first = 0, second = 0;
            for (int i = 3; i >= 0; --i) {
                first = (first << 8) | bytes[i];
                second = (second << 8) | bytes[4 + i];
            }
            state += first + second;
        }
    }
    state = state * lcg_multiplier + lcg_increment;
}

} // namespace

std::string Application::sample(const Args& args)
{
    if (args.empty())
        too_few_arguments("<member(seed, ...):string>");
    float seed_number = args[0].to_number();
    std::uint32_t seed = 0;
    std::memcpy(&seed, &seed_number, sizeof seed);
    std::vector<std::string> files;
    bool include_script = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].type() == tvx::script::ClassString::instance())
            files.push_back(args[i].to_string());
        else if (args[i].type() == tvx::script::ClassBoolean::instance())
            include_script = args[i].to_boolean();
    }
    if (include_script)
        files.push_back(main_script_path);

    tvx::MD5 digest;
    digest.md5_update_string("pelm");
    const std::uint8_t seed_bytes[4] = {std::uint8_t(seed), std::uint8_t(seed >> 8), std::uint8_t(seed >> 16),
                                        std::uint8_t(seed >> 24)};
    digest.md5_update_bytes(seed_bytes, 4);
    std::uint32_t state = seed;
    const bool have_files = tvx::Singleton<tvx::VirtualFileSystem>::exists();
    if (have_files) {
        sample_file(digest, state, "bundles/quick.bundle");
        sample_file(digest, state, "bundles/patch.bundle");
        for (const std::string& file : files)
            sample_file(digest, state, file);
    }

    std::vector<std::string> collected;
    if (have_files) {
        tvx::VirtualFileSystem& vfs = *tvx::VirtualFileSystem::instance();
        std::vector<std::string> stack{"local"};
        // Bounded so that a cyclic mount cannot keep the walk going.
        std::size_t visits = 0;
        while (!stack.empty() && visits++ < 100000) {
            std::string path = stack.back();
            stack.pop_back();
            if (!vfs.is_dir(path)) {
                if (vfs.exists(path))
                    collected.push_back(path);
                continue;
            }
            if (std::count(path.begin(), path.end(), '/') == 2) {
                std::string last = path.substr(path.find_last_of('/') + 1);
                if (last == "movies" || last == "strings" || last == "sound" || last == "fonts")
                    continue;
            }
            std::vector<std::string> names;
            vfs.list(names, path, "*.*", false);
            std::vector<std::string> directories;
            vfs.list(directories, path, "*.*", true);
            for (const std::string& name : names)
                stack.push_back(path + "/" + name);
            for (const std::string& name : directories)
                stack.push_back(path + "/" + name);
        }
    }
    std::sort(collected.begin(), collected.end());
    for (const std::string& path : collected)
        digest.md5_update_string(path);
    if (!collected.empty()) {
        for (int i = 0; i < 5; ++i)
            sample_file(digest, state, collected[state % collected.size()]);
    }
    return digest.md5_hex_digest();
}
