// The script members of the application: the member table in its fixed
// order and the members that do more than read or write one field.
#include "application/application.h"
#include "application/application_shared.h"
#include "gui/movie.h"
#include "gui/trigger.h"
#include "platform/system/speaker_volume.h"
#include "render_setup/texture_db.h"
#include "scene/debug_options.h"
#include "scene/targa_image.h"

#include "application/context.h"
#include "application/system_info.h"
#include "application/win32_window.h"
#include "cameras/camera_database.h"
#include "d3d9/d3d_render_device.h"
#include "platform/d3d9/d3d9.h"
#include "platform/system/process.h"
#include "platform/window/clipboard.h"
#include "render/material_manager.h"
#include "render/render_system.h"
#include "render_setup/image_manager.h"
#include "render_setup/scriptable_texture.h"
#include "scene_models/lod_renderable.h"
#include "script/class_number.h"
#include "script/class_string.h"
#include "script/libraries/script_xml_node.h"
#include "script/libraries/timer_manager.h"
#include "script/script_errors.h"
#include "script/script_rotation.h"
#include "script/script_rte.h"
#include "script/script_tc_list.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "sound/sound_device.h"
#include "utility/archive.h"
#include "utility/error_with_c_stack.h"
#include "utility/string_utils.h"
#include "utility/virtual_file_system.h"
#include "world/stats_blocks/stats_block.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tvx {

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;
using namespace tvx::application_shared;

// The anisotropy a device that does not know its own is taken to offer.
constexpr std::uint32_t assumed_max_anisotropy = 16;
// Video memory (megabytes) from which the texture quality is "high" and
// "medium".
constexpr std::int32_t high_texture_memory = 512;
constexpr std::int32_t medium_texture_memory = 256;
// The GPU power ratings of the system information: 0 strongest.
constexpr int gpu_power_high = 0;
constexpr int gpu_power_medium = 1;
constexpr int gpu_power_low = 2;
// Anisotropy for the two stronger ratings (at most the device's).
constexpr std::uint32_t high_anisotropy = 8;
constexpr std::uint32_t medium_anisotropy = 4;

constexpr const char* default_date_format = "%Y-%m-%d %H:%M";
// The size counts the terminating null, so at most 199 characters of formatted text fit.
constexpr std::size_t date_buffer_size = 200;
// The longest host name handed to scripts.
constexpr std::size_t max_host_name_length = 259;

// The index of the named value in the block, or -1.
std::int32_t find_value(tvx::StatsBlock* block, const char* name)
{
    // A null block counts as one that lacks the name, so callers need only one test, for a
    // negative index. apply_render_settings relies on this before it uses the block.
    if (!block)
        return -1;
    idstring key(name);
    // The names are compared in index order, so the first match wins if a name occurs twice.
    for (std::int32_t i = 0; i < block->value_count(); ++i)
        if (block->value_name(i) == key)
            return i;
    return -1;
}

} // namespace

// ------------------------------------------------------------ statistics blocks

tvx::StatsBlock* Application::make_statsblock(idstring name, idstring template_name)
{
    // An unknown template returns before named_blocks_ is touched, so a block already held under
    // this name stays.
    const tvx::StatsBlock* source = find_statsblock_template(template_name);
    if (source == nullptr)
        return nullptr;
    // A copy shares the template's layout and clones its values.
    auto block = std::make_unique<tvx::StatsBlock>(*source);
    block->register_script_library();
    // The raw pointer is taken before the move, because block is empty afterwards.
    tvx::StatsBlock* made = block.get();
    // A name already in use has its entry replaced, not merged: the values of the earlier block
    // are gone and the new one starts from the template's.
    named_blocks_[name] = std::move(block);
    return made;
}

void Application::remove_statsblock(idstring name)
{
    // Erasing a name that is not in the table does nothing.
    named_blocks_.erase(name);
}

void Application::clear_statsblocks()
{
    named_blocks_.clear();
}

tvx::StatsBlock* Application::get_statsblock(idstring name)
{
    // The lookup uses find because operator[] would insert an empty entry for each unknown name
    // asked for.
    auto found = named_blocks_.find(name);
    return found == named_blocks_.end() ? nullptr : found->second.get();
}

// ------------------------------------------------------------ render set-up

// The render system's database reads the document (once: loading it again
// only moves it to the end of the order) and rebuilds its templates.
void Application::load_render_templates(const std::string& file)
{
    if (tvx::RenderSystem* system = tvx::RenderSystem::instance_or_null())
        system->database().load_document(file, false);
}

// The render system's own document is permanent and stays.
void Application::unload_render_templates(const std::string& file)
{
    if (tvx::RenderSystem* system = tvx::RenderSystem::instance_or_null())
        system->database().unload_document(file);
}

void Application::load_shader_config(const std::string& file)
{
    // Without a device the request is dropped, not kept for a later one.
    if (!render_device_)
        return;
    std::string name = file;
    std::size_t dot = name.find_last_of('.');
    std::size_t separator = name.find_last_of("\\/");
    // Only a dot after the last separator starts an extension. "shaders/base.fx" becomes
    // "shaders/base", but "shaders/v1.2/base" stays whole, since its last dot (index 10) lies
    // before its last separator (index 12).
    if (dot != std::string::npos && (separator == std::string::npos || dot > separator))
        name.erase(dot);
    // The device refuses a name it cannot load (an empty one) before
    // anything is queued.
    if (direct3d_render_device_)
        direct3d_render_device_->queue_shader_library(name);
    // The name is recorded without its extension, and also when the device is not a Direct3D one.
    render_setup_.queued_shader_libraries.push_back(name);
}

void Application::unload_shader_config(const std::string& name)
{
    if (!render_device_)
        return;
    // The name is compared as given. Unlike load_shader_config, nothing cuts an extension here, so
    // the caller passes the bare name, "shaders/base" and not "shaders/base.fx".
    auto& libraries = render_setup_.shader_libraries;
    // remove and erase together take out every entry with this name, so a library listed twice is
    // gone after one call.
    libraries.erase(std::remove(libraries.begin(), libraries.end(), name), libraries.end());
    if (direct3d_render_device_)
        direct3d_render_device_->unload_shader_library(name);
}

// Unknown post-processor names: the getters give void, the others do nothing.
ScriptValue Application::set_post_processor_effect(idstring processor, idstring effect)
{
    // Without a layer manager each processor counts as unknown, here and in the other
    // post-processor members.
    PostProcessor* found = layer_manager_ ? layer_manager_->find_post_processor(processor) : nullptr;
    if (!found)
        return {};
    // set_effect can give no instance. The script then gets void instead of a value wrapped round
    // a null pointer.
    tg::TextureEffectInstanceInterface* instance = found->set_effect(effect);
    return instance ? ScriptValue(instance) : ScriptValue();
}

ScriptValue Application::get_post_processor_effect(idstring processor)
{
    PostProcessor* found = layer_manager_ ? layer_manager_->find_post_processor(processor) : nullptr;
    // A known processor that has no instance at the moment gives void too, the same answer as for
    // an unknown one.
    if (!found || !found->instance())
        return {};
    return ScriptValue(found->instance());
}

idstring Application::get_post_processor_effect_name(idstring processor)
{
    PostProcessor* found = layer_manager_ ? layer_manager_->find_post_processor(processor) : nullptr;
    // The return type is idstring, so an unknown processor gives a default-constructed name here.
    return found ? found->effect() : idstring();
}

void Application::reload_post_processor(idstring processor)
{
    if (PostProcessor* found = layer_manager_ ? layer_manager_->find_post_processor(processor) : nullptr)
        found->reset();
}

void Application::add_to_dynamic_texture_scope(const std::string& file)
{
    // The file is recorded even when there is no texture database, and a file added twice is
    // listed twice.
    render_setup_.dynamic_scope_files.push_back(file);
    if (texture_db_)
        texture_db_->load_scope(file, false);
}

void Application::unload_dynamic_texture_scope()
{
    render_setup_.dynamic_scope_files.clear();
    if (texture_db_)
        texture_db_->unload_dynamic();
}

// The process-wide materials take the place of the same-named materials of
// the models loaded afterwards.
void Application::load_global_material_manager()
{
    if (!context_ || context_->global_materials_file.empty())
        return;
    render_setup_.global_material_files.push_back(context_->global_materials_file);
    global_materials_->load(context_->global_materials_file);
}

// Draws one scene through one view port, then puts back the device's view port and the render
// settings, so that a script can make several passes in a frame without one affecting the next.
// The view port's per-frame update runs even if the scene turns out to be unknown.
void Application::render_scene(idstring scene_name, ApplicationViewPort& viewport,
                               std::optional<tvx::Texture*> target)
{
    // The whole screen is the fallback, used when the device reports no view port.
    float remembered_viewport[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    const float* current_viewport = render_device_ ? render_device_->viewport() : nullptr;
    // The four numbers are copied instead of keeping the pointer, so the restore at the end works
    // from the state on entry.
    if (current_viewport)
        std::copy(current_viewport, current_viewport + 4, remembered_viewport);
    const tvx::RenderSettings saved_settings = render_settings_;
    // An optional that holds a null pointer still counts as set and replaces the current target
    // with null. Only an empty optional keeps the target that was there.
    if (target)
        render_settings_.render_target = *target;

    // The once-per-frame update of each view port, however often it is used.
    if (prepared_frame_ != frame_.frame_counter) {
        // The test above asks whether the counter differs, not whether it is larger, because
        // start_main_script sets the counter back to 0.
        prepared_viewports_.clear();
        prepared_frame_ = frame_.frame_counter;
    }
    if (std::find(prepared_viewports_.begin(), prepared_viewports_.end(), &viewport) ==
        prepared_viewports_.end()) {
        prepared_viewports_.push_back(&viewport);
        viewport.update();
        // Counted together with the update, so a view port that draws three passes in one frame
        // counts once.
        if (viewport.is_a(WorldViewPort::script_class_id) && render_device_)
            render_device_->count_world_view_port();
    }

    // Unknown scenes, and scenes of a type that made no object, draw nothing.
    auto found = scenes_.find(scene_name);
    if (found != scenes_.end() && found->second.scene && render_device_) {
        SceneRenderConfig& config = found->second;
        render_device_->set_inverted_culling(config.device_flag);
        if (config.pre_clear_flags != 0)
            render_device_->clear(config.pre_clear_flags);
        // The switches depend on the type of the view port as well as on the scene. The same list
        // is walked again after drawing to turn its processors off.
        const auto& switches = config.post_processors[viewport.type_id()];
        for (const auto& [name, active] : switches) {
            if (PostProcessor* processor =
                    layer_manager_ ? layer_manager_->find_post_processor(name) : nullptr)
                processor->set_active(active);
        }
        // A view port is used for one scene after another. Without this clearing, the scenes of
        // earlier passes would be drawn again along with this one.
        viewport.clear_renderables();
        viewport.add_renderable(config.scene);
        viewport.render(*render_device_);
        if (config.post_clear_flags != 0)
            render_device_->clear(config.post_clear_flags);
        // Whatever their state before, the listed processors end the pass off.
        for (const auto& entry : switches) {
            if (PostProcessor* processor =
                    layer_manager_ ? layer_manager_->find_post_processor(entry.first) : nullptr)
                processor->set_active(false);
        }
        // Only World passes through a view port that is not a Stelvane one update the snapshot,
        // and the last such pass in a frame wins. The next frame reads it: hand_view_to_world
        // gives it to the culling system and step_game passes its position to the search.
        static const idstring world_name("World");
        if (scene_name == world_name && !viewport.is_a(StelvaneViewPort::script_class_id)) {
            tvx::Camera& camera = viewport.camera();
            camera_snapshot_.position = camera.local_position();
            camera_snapshot_.rotation.set_from_matrix(camera.local);
            std::copy(std::begin(camera.view_volume), std::end(camera.view_volume),
                      std::begin(camera_snapshot_.planes));
            // The field of view relative to 60 degrees, in single precision.
            // Both tangents come from the same run-time function (a folded
            // constant may differ in the last bit), so 60 degrees gives 1.
            volatile float half_sixty_degrees = 0.5235988f;
            // A field of view of 90 degrees gives tan(45) / tan(30) = 1 / 0.577 = 1.73, and one of
            // 30 degrees gives 0.268 / 0.577 = 0.46. The fov is in radians. hand_view_to_world
            // passes the result on as the distance scale.
            camera_snapshot_.zoom = std::tan(camera.fov * 0.5f) / std::tan(float(half_sixty_degrees));
            // Level-of-detail choices of the next draws measure with it.
            LodRenderable::lod_factor = camera_snapshot_.zoom;
            // The occlusion volumes the World's drawing built for this camera.
            camera_snapshot_.occluders = OccluderSet();
            // Without a World the snapshot keeps the empty set assigned just above, so the volumes
            // of an earlier camera do not linger.
            if (world_) {
                for (const auto& volume : world_->occluder_set().volumes) {
                    std::vector<float> planes;
                    // Each plane takes four floats, the normal's x, y and z and then d, so a
                    // volume of 6 planes becomes 24 floats. Code that reads the list has to step
                    // by four.
                    planes.reserve(volume.size() * 4);
                    for (const OccluderPlane& plane : volume)
                        planes.insert(planes.end(),
                                      {plane.normal.x, plane.normal.y, plane.normal.z, plane.d});
                    camera_snapshot_.occluders.occluders.push_back(std::move(planes));
                }
            }
        }
        // Puts back the rectangle found on entry. In letterbox mode that is the one render_frame
        // set (0, 0.125, 1, 0.75), which has to hold for the next scene of the same frame as well.
        render_device_->set_viewport(remembered_viewport[0], remembered_viewport[1], remembered_viewport[2],
                                     remembered_viewport[3]);
    }
    // Undoes the render target and any other change to the settings during the pass, also when
    // nothing was drawn.
    render_settings_ = saved_settings;
}

// ------------------------------------------------------------ view ports and textures

// Hands the view port to the application's list; its last script reference
// takes it out of the list again and deletes it.
ApplicationViewPort* Application::adopt_viewport(std::unique_ptr<ApplicationViewPort> viewport)
{
    // Cameras and shakes come from the application's definitions and run on
    // its "game" timer.
    viewport->director().set_definitions(camera_definitions_.get(), camera_shakes_.get());
    viewport->director().set_default_timer(&timers_->game());
    // The rectangle blocks measure in the screen of the moment (view mode 1
    // is letterboxed).
    viewport->screen = [this] {
        // The fields are read at each call, not once at creation, so a view port made before a
        // change of resolution or view mode measures in the new screen.
        tvx::ViewPortScreen screen;
        screen.letterbox = frame_.view_mode == 1;
        screen.width = frame_.screen_width;
        screen.height = frame_.screen_height;
        return screen;
    };
    viewport->on_released = [this](ApplicationViewPort* released) {
        auto found = std::find_if(viewports_.begin(), viewports_.end(),
                                  [released](const auto& owned) { return owned.get() == released; });
        if (found != viewports_.end()) {
            // The hooks run while the view port still exists, because they are given its serial.
            // Without a World they are not called.
            if (world_)
                for (const auto& hook : module_hooks_.view_port_released)
                    hook(*world_, released->serial());
            // prepared_viewports_ holds bare addresses. If this one stayed, a new view port made
            // at the same address within the same frame would pass for already prepared and miss
            // its update.
            prepared_viewports_.erase(
                std::remove(prepared_viewports_.begin(), prepared_viewports_.end(), released),
                prepared_viewports_.end());
            // This comes last because it destroys the view port: nothing after it may use
            // released.
            viewports_.erase(found);
        }
    };
    viewports_.push_back(std::move(viewport));
    // The parameter is empty after the move, so the pointer comes from the list, which owns the
    // view port from here on.
    return viewports_.back().get();
}

ApplicationViewPort* Application::create_world_viewport(float x, float y, float width, float height)
{
    // The World is bound once, at creation, whereas the sound device is looked up at each use.
    auto viewport = std::make_unique<WorldViewPort>(world_.get(), x, y, width, height);
    // The listener goes to the application's sound device of the moment.
    viewport->sound_device = [this] { return sound_device_.get(); };
    return adopt_viewport(std::move(viewport));
}

ApplicationViewPort* Application::create_stelvane_viewport(float x, float y, float width, float height)
{
    return adopt_viewport(std::make_unique<StelvaneViewPort>(world_.get(), x, y, width, height));
}

ApplicationViewPort* Application::create_scene_viewport(float x, float y, float width, float height)
{
    return adopt_viewport(std::make_unique<SceneViewPort>(x, y, width, height));
}

ScriptValue Application::create_texture(const Args& args)
{
    std::unique_ptr<ScriptableTextureBase> made = ScriptableTexture::create(args);
    // Arguments from which no texture can be made give void, and nothing enters the list.
    if (!made)
        return {};
    made->on_released = [this](ScriptableTextureBase* released) { destroy_texture(released); };
    texture_wrappers_.push_back(std::move(made));
    // made is empty after the move, so the script value comes from the entry in the list.
    return texture_wrappers_.back()->script_value();
}

void Application::destroy_texture(ScriptableTextureBase* wrapper)
{
    // A wrapper that is not in the list is ignored, so releasing the same one twice deletes it
    // once.
    auto found = std::find_if(texture_wrappers_.begin(), texture_wrappers_.end(),
                              [wrapper](const auto& held) { return held.get() == wrapper; });
    if (found == texture_wrappers_.end())
        return;
    // The wrapper leaves the list before it is deleted, so that nothing it
    // does on the way out finds it there.
    std::unique_ptr<ScriptableTextureBase> doomed = std::move(*found);
    *found = std::move(texture_wrappers_.back());
    // The last entry has moved into the gap, so nothing is shifted and the order of the list is
    // not kept. If the doomed wrapper was itself the last, the move above only put an already
    // empty pointer onto itself, and this drops it.
    texture_wrappers_.pop_back();
    doomed.reset();
}

// ------------------------------------------------------------ display and quality

void Application::set_clear_color(const tvx::Vector3& colour)
{
    // The alpha bits are masked off the packed word, so the device receives the colour channels
    // alone.
    std::uint32_t word = clamped_colour(colour.x, colour.y, colour.z) & ~opaque_alpha;
    if (render_device_)
        render_device_->set_clear_colour(word);
}

tvx::Vector3 Application::screen_resolution()
{
    // The size travels in x and y and z is always 0: a screen of 1920 by 1080 gives (1920, 1080,
    // 0).
    return {float(static_cast<std::uint32_t>(frame_.screen_width)),
            float(static_cast<std::uint32_t>(frame_.screen_height)), 0.0f};
}

tvx::wd3d::D3DRenderDeviceParameters& Application::renderer_parameters_or_new()
{
    // Made on first need and then kept, so a setting that a later call leaves out still has the
    // value of the call before.
    if (!renderer_parameters_)
        renderer_parameters_ = std::make_unique<tvx::wd3d::D3DRenderDeviceParameters>();
    return *renderer_parameters_;
}

void Application::switch_video_mode(const tvx::wd3d::D3DRenderDeviceParameters& parameters)
{
    if (window_) {
        window_->focus();
        window_->show(true);
    }
    // The device takes the block's settings (its anisotropy) as it resets.
    refresh_render_settings_record();
    // A missing device counts as a failure too. The throw comes before take_display_mode, so a
    // mode that could not be set is not taken over as the current one.
    if (!render_device_ || !render_device_->set_mode(parameters))
        throw tvx::ErrorWithCStack("Failed settings new video mode.");
    take_display_mode(parameters);
}

void Application::set_mode(const Args& args)
{
    // Only width and height are required. set_mode(1280, 720) keeps the stored window state and
    // refresh rate.
    if (args.size() < 2)
        too_few_arguments("<member(width, height, fullscreen, refresh_rate)>");
    tvx::wd3d::D3DRenderDeviceParameters& parameters = renderer_parameters_or_new();
    parameters.resolution_ = {float(truncate_to_int(args[0].to_number())),
                              float(truncate_to_int(args[1].to_number()))};
    // The script says "fullscreen" while the parameters store the opposite, so the value is
    // negated.
    if (args.size() >= 3)
        parameters.windowed_ = !args[2].to_boolean();
    // This tests the window state just updated, so the order of the two steps matters. In a window
    // the fourth argument is ignored and the stored refresh rate stays.
    if (args.size() >= 4 && !parameters.windowed_)
        parameters.refresh_rate_ = truncate_to_int(args[3].to_number());
    switch_video_mode(parameters);
}

// Fills the quality entries of the render settings block from the system information: the texture
// quality from the video memory, the rest from the GPU power rating. It only writes the block and
// does not switch the video mode, which is the work of apply_render_settings.
void Application::autodetect_render_settings()
{
    tvx::StatsBlock* block = render_settings_block_;
    if (!block || !system_info_)
        return;
    std::int32_t texture = find_value(block, "texture_quality");
    if (texture >= 0) {
        // The limits are inclusive: 512 gives "high", 384 and 256 give "medium", and 255 gives
        // "low".
        std::int32_t memory = system_info_->video_memory;
        block->set_value(texture, ScriptValue(memory >= high_texture_memory     ? "high"
                                              : memory >= medium_texture_memory ? "medium"
                                                                                : "low"));
    }
    // Each of these may be -1. The writes at the end test them one by one, so a block may lack
    // some of the entries and still get the others.
    std::int32_t effect = find_value(block, "effect_quality");
    std::int32_t anisotropy = find_value(block, "max_anisotropy");
    std::int32_t post = find_value(block, "post_effect_quality");
    std::int32_t shadow = find_value(block, "shadow_quality");
    int rating = system_info_->gpu_power();
    // An answer of 0 is treated like a missing device: the limit is unknown and
    // assumed_max_anisotropy takes its place. Without that, the std::min below would give 0.
    std::uint32_t device_max = render_device_ ? render_device_->max_anisotropy() : 0;
    if (device_max == 0)
        device_max = assumed_max_anisotropy;
    const char* effect_text = nullptr;
    const char* post_text = nullptr;
    const char* shadow_text = nullptr;
    std::uint32_t anisotropy_value = 0;
    switch (rating) {
    case gpu_power_high:
        effect_text = "high", post_text = "high", shadow_text = "high";
        // A device that offers 4 gives min(4, 8) = 4, and one with an unknown limit gives min(16,
        // 8) = 8.
        anisotropy_value = std::min<std::uint32_t>(device_max, high_anisotropy);
        break;
    case gpu_power_medium:
        // The medium rating lowers only the effects and the anisotropy. Post effects and shadows
        // stay at "high".
        effect_text = "medium", post_text = "high", shadow_text = "high";
        anisotropy_value = std::min<std::uint32_t>(device_max, medium_anisotropy);
        break;
    case gpu_power_low:
        // Shadows are switched off at this rating, with the word "disabled" where the other
        // entries say "low".
        effect_text = "low", post_text = "low", shadow_text = "disabled";
        anisotropy_value = 1;
        break;
    default:
        // Any other rating leaves these four entries as they were. The texture quality has been
        // written by now, since it does not depend on the rating.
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

// Switches the video mode to what the render settings block holds and then applies its brightness.
// A block without "resolution" or "fullscreen" changes neither.
void Application::apply_render_settings()
{
    // Cleared before the early return, so the mark goes even when the block lacks the entries
    // needed for a switch.
    render_settings_rewritten_ = false;
    std::int32_t resolution = find_value(render_settings_block_, "resolution");
    std::int32_t fullscreen = find_value(render_settings_block_, "fullscreen");
    // find_value gives -1 for a null block, so this test also guards the uses of
    // render_settings_block_ below.
    if (resolution < 0 || fullscreen < 0)
        return;
    // "resolution" holds width, height and refresh rate.
    tvx::Vector3 mode = tvx::script::ClassVector3::cast(render_settings_block_->get_value(resolution));
    bool full = render_settings_block_->get_value(fullscreen).to_boolean();
    tvx::wd3d::D3DRenderDeviceParameters& parameters = renderer_parameters_or_new();
    // A "resolution" of (1920, 1080, 60) gives a mode of 1920 by 1080 at a refresh rate of 60.
    // Unlike set_mode, this stores the rate for a window too.
    parameters.resolution_ = {mode.x, mode.y};
    parameters.windowed_ = !full;
    parameters.refresh_rate_ = truncate_to_int(mode.z);
    switch_video_mode(parameters);
    // The brightness follows the switch. A failed switch throws, and the brightness is then left
    // alone.
    std::int32_t brightness = find_value(render_settings_block_, "brightness");
    if (brightness >= 0)
        set_brightness(render_settings_block_->get_value(brightness).to_number());
}

// ------------------------------------------------------------ data digest

namespace {

// The multiplier and increment of a linear congruential generator. The state is an unsigned 32-bit
// number, so the arithmetic wraps at 2^32 by itself: state 0 is followed by 1013904223. Other
// values here would change the digests that sample returns.
constexpr std::uint32_t lcg_multiplier = 1664525u;
constexpr std::uint32_t lcg_increment = 1013904223u;
// Bytes digested from each sampled file at most.
constexpr std::int64_t sample_bytes = 512;
// Files sampled at random from the walk.
constexpr int random_samples = 5;
// The depth ("local/<root>/<folder>") at which media folders are skipped.
constexpr std::ptrdiff_t media_folder_depth = 2;

// Adds up to sample_bytes bytes of one file to the digest, from a position chosen by the state.
// Each way out steps the state once more, so the position in one file depends on the files handled
// before it, and the order of the calls is part of the result.
void sample_file(tvx::VirtualFileSystem& vfs, tvx::MD5& digest, std::uint32_t& state, const std::string& path)
{
    // A file that cannot be opened (an open that throws as well as one that
    // finds nothing) only moves the state on.
    tvx::Archive archive;
    try {
        archive = vfs.open(path, "rb");
    } catch (const std::exception&) {
        state = state * lcg_multiplier + lcg_increment;
        return;
    }
    std::int64_t size = archive.size();
    if (size > 0) {
        std::int64_t n = std::min<std::int64_t>(size, sample_bytes);
        std::uint64_t usize = static_cast<std::uint64_t>(size);
        // Scales the state, seen as a fraction of 2^32, to the file size. With a size of 1000000
        // and a state of 2^31, (500000 * 2^30) >> 30 gives 500000, the middle of the file. The
        // second term adds the share of the size's upper 32 bits, which is 0 for files below 4
        // GiB.
        std::uint64_t offset = ((std::uint64_t(std::uint32_t(usize) / 2) * std::uint64_t(state / 2)) >> 30) +
                               (usize >> 32) * std::uint64_t(state);
        // Keeps the whole sample inside the file. With 600 bytes the last possible start is 600 -
        // 512 = 88, and a file of 512 bytes or fewer is read from 0.
        offset = std::min<std::uint64_t>(offset, static_cast<std::uint64_t>(size - n));
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
        try {
            archive.set_position(static_cast<std::int64_t>(offset), SEEK_SET);
            archive.checked_read(bytes.data(), static_cast<std::uint32_t>(n));
        } catch (const std::exception&) {
            // The digest is updated only after a complete read, so a failed one adds no bytes and
            // just steps the state.
            state = state * lcg_multiplier + lcg_increment;
            return;
        }
        digest.md5_update_bytes(bytes.data(), static_cast<std::uint32_t>(n));
        // The mixing below reads bytes 0 to 7. A sample of eight bytes or fewer skips it and still
        // enters the digest.
        if (n > 8) {
            std::uint32_t first = 0, second = 0;
            // Builds two numbers with the lowest byte first, whatever the byte order of the
            // machine: the bytes 01 02 03 04 give 0x04030201.
            for (int i = 3; i >= 0; --i) {
                first = (first << 8) | bytes[i];
                second = (second << 8) | bytes[4 + i];
            }
            // The content read feeds the state, so a changed file also moves the positions and the
            // random choices that come after it.
            state += first + second;
        }
    }
    state = state * lcg_multiplier + lcg_increment;
}

} // namespace

// ------------------------------------------------------------ members bound as free functions

namespace application_members {

namespace {

using Args = Application::Args;

// Diagnostics: the texts are made (as the calls would show them) and dropped.
void debug(Application&, const Args& args)
{
    for (const ScriptValue& value : args)
        (void)value.to_string();
}

void error(Application& application, const Args& args)
{
    for (const ScriptValue& value : args)
        (void)value.to_string();
    if (tvx::script::ScriptRTE* rte = application.script_rte())
        (void)rte->current_position();
}

// Asks the run-time environment for the script call stack; nothing is done
// with the text.
void stack_dump(Application& application)
{
    if (tvx::script::ScriptRTE* rte = application.script_rte())
        (void)rte->current_stack_trace();
}

void clean(Application&, ScriptValue value)
{
    // A value without a type has nothing to clean and is passed over.
    if (value.type())
        value.type()->clean(value.payload());
}

ScriptValue running_movie(Application&)
{
    // The movie of the GUI trigger that ran last; nil once that movie is gone.
    gui::Movie* const movie = gui::running_movie();
    return movie != nullptr ? ScriptValue(movie) : ScriptValue();
}

// Every argument is converted before anything changes, so a wrong type
// draws nothing; fewer than two arguments draw nothing either.
void render(Application& app, const Args& args)
{
    if (args.size() < 2)
        return;
    const idstring scene_name = args[0].to_idstring();
    ApplicationViewPort& viewport = tvx::script::value_cast<ApplicationViewPort&>(args[1]);
    std::optional<tvx::Texture*> target;
    // Only a call with exactly three arguments names a target. Otherwise the optional stays empty
    // and render_scene keeps the current one.
    if (args.size() == 3) {
        TextureWrapper* texture = tvx::script::value_cast<TextureWrapper*>(args[2]);
        // A null wrapper still sets the optional, to a null target, which is not the same as
        // leaving the argument out.
        target = texture ? texture->texture() : nullptr;
    }
    app.render_scene(scene_name, viewport, target);
}

std::string date(Application&, const std::string& format)
{
    std::string used = format.empty() ? std::string(default_date_format) : format;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's structure, where localtime would return a shared static one.
    localtime_r(&now, &local);
    char buffer[date_buffer_size];
    std::size_t length = std::strftime(buffer, sizeof buffer, used.c_str(), &local);
    // When the text does not fit, strftime returns 0 and the content of the buffer is unspecified.
    // Building the string from the length gives an empty one in that case.
    return std::string(buffer, length);
}

std::string host_name(Application&)
{
    const char* name = std::getenv("COMPUTERNAME");
    // An unset variable and an empty one both lead to "unknown".
    if (name && *name)
        return std::string(name).substr(0, max_host_name_length);
    return "unknown";
}

int system(Application& app, const std::string& command_line, bool wait)
{
    const Context* context = app.context();
    return plat::run_process(command_line, context != nullptr ? context->data_root : std::string(), wait);
}

std::string get_clipboard(Application&)
{
    return plat::get_clipboard_text();
}

void set_clipboard(Application&, const std::string& text)
{
    plat::set_clipboard_text(text);
}

// Returns an MD5 over a fixed text, the seed, samples of two bundles and of the named files, the
// sorted paths found under "local", and samples of random_samples files picked from those. Equal
// seeds, arguments and files give equal digests, so changing the order of any step changes the
// result.
std::string sample(Application& app, const Args& args)
{
    if (args.empty())
        too_few_arguments("<member(seed, ...):string>");
    float seed_number = args[0].to_number();
    std::uint32_t seed = 0;
    // The seed is the bit pattern of the float, not its value as an integer: 1.0 gives 0x3F800000.
    // Seeds that differ only in the fraction therefore stay different.
    std::memcpy(&seed, &seed_number, sizeof seed);
    std::vector<std::string> files;
    bool include_script = false;
    // Strings name files to sample, in the order given. A boolean decides about the main script,
    // and the last one counts. Arguments of other types are ignored.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (tvx::script::ClassString::is(args[i]))
            files.push_back(args[i].to_string());
        else if (tvx::script::ClassBoolean::is(args[i]))
            include_script = args[i].to_boolean();
    }
    // The main script comes after the files named in the arguments, wherever the boolean stood
    // among them.
    if (include_script)
        files.push_back(app.frame_state().main_script_path);

    tvx::MD5 digest;
    digest.md5_update_string("pelm");
    // The shifts put the lowest byte first on every machine, so 0x3F800000 enters the digest as 00
    // 00 80 3F.
    const std::uint8_t seed_bytes[4] = {std::uint8_t(seed), std::uint8_t(seed >> 8), std::uint8_t(seed >> 16),
                                        std::uint8_t(seed >> 24)};
    digest.md5_update_bytes(seed_bytes, 4);
    // Starts at the seed and goes by reference through each sample_file call below, which chains
    // the samples together.
    std::uint32_t state = seed;
    tvx::VirtualFileSystem* file_system = app.file_system();
    if (file_system != nullptr) {
        // The two bundles come first, whatever the arguments. One that cannot be opened adds no
        // bytes but still steps the state.
        sample_file(*file_system, digest, state, "bundles/quick.bundle");
        sample_file(*file_system, digest, state, "bundles/patch.bundle");
        for (const std::string& file : files)
            sample_file(*file_system, digest, state, file);
    }

    std::vector<std::string> collected;
    if (file_system != nullptr) {
        tvx::VirtualFileSystem& vfs = *file_system;
        // Folders are walked with an explicit stack instead of recursion. The order of the visits
        // does not matter, because the paths are sorted before they are used.
        std::vector<std::string> stack{"local"};
        // The walk ends: the file systems present finite trees (links are
        // not followed twice, bundle indexes and aliases are bounded).
        while (!stack.empty()) {
            std::string path = stack.back();
            stack.pop_back();
            if (!vfs.is_dir(path)) {
                // A path that is neither a folder nor an existing file is dropped here.
                if (vfs.exists(path))
                    collected.push_back(path);
                continue;
            }
            // The depth is the number of slashes. "local/core/movies" has two and is skipped,
            // while "local/core/maps/movies" has three and is walked. Plain files never get this
            // far, so only folders are left out.
            if (std::count(path.begin(), path.end(), '/') == media_folder_depth) {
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
    // The order in which a file system lists its entries may vary. Sorting keeps it out of the
    // digest and out of the random picks below.
    std::sort(collected.begin(), collected.end());
    // Every collected path is digested, though only a few files have their content read, so an
    // added, removed or renamed file shows even if it is not sampled.
    for (const std::string& path : collected)
        digest.md5_update_string(path);
    // An empty list would make the modulo below divide by zero. The list is also empty without a
    // file system, so this test covers the dereference as well.
    if (!collected.empty()) {
        // sample_file changes the state each time, which moves the pick on. The same file can
        // still come up more than once.
        for (int i = 0; i < random_samples; ++i)
            sample_file(*file_system, digest, state, collected[state % collected.size()]);
    }
    return digest.md5_hex_digest();
}

} // namespace

} // namespace application_members

// Binds each script name to a member function, a free function from application_members or a small
// lambda. A list in braces at the end holds default values for arguments the script leaves out.
void Application::register_members(tvx::script::MemberTable& table)
{
    namespace am = application_members;
    using tvx::script::add_member;
    add_member(table, "debug", am::debug);
    // Members with an empty body keep their names callable, so scripts that use them run on
    // without effect.
    add_member(table, "push_debug_scope", [](Application&, const std::string&) {});
    add_member(table, "pop_debug_scope", [](Application&) {});
    add_member(table, "error", am::error);
    add_member(table, "reset_profiler", [](Application&) {});
    // With the default empty argument, exec uses the script's own name as the context. The script
    // starts in the next frame's start_queued_scripts, not inside this call.
    add_member(table, "exec", &Application::exec, {ScriptValue("")});
    add_member(table, "running", &Application::running);
    add_member(table, "context", [](Application& app) {
        return app.context() != nullptr ? app.context()->current_context : std::string();
    });
    add_member(table, "debug_build",
               [](Application& app) { return app.context() != nullptr && app.context()->debug_build; });
    add_member(table, "reset_timers", &Application::reset_timers);
    add_member(table, "make_statsblock", &Application::make_statsblock);
    add_member(table, "remove_statsblock", &Application::remove_statsblock);
    add_member(table, "clear_statsblocks", &Application::clear_statsblocks);
    add_member(table, "get_statsblock", &Application::get_statsblock);
    add_member(table, "tc_running", &Application::tc_running);
    add_member(table, "tc_paused", &Application::tc_paused);
    add_member(table, "tc_both", &Application::tc_both);
    add_member(table, "load_render_templates", &Application::load_render_templates);
    add_member(table, "unload_render_templates", &Application::unload_render_templates);
    add_member(table, "load_shader_config", &Application::load_shader_config);
    add_member(table, "unload_shader_config", &Application::unload_shader_config);
    add_member(table, "set_post_processor_effect", &Application::set_post_processor_effect);
    add_member(table, "get_post_processor_effect", &Application::get_post_processor_effect);
    add_member(table, "get_post_processor_effect_name", &Application::get_post_processor_effect_name);
    add_member(table, "reload_post_processor", &Application::reload_post_processor);
    add_member(table, "draw_line", &Application::draw_line);
    // The last argument defaults to the vector (0, 0, 1).
    add_member(table, "draw_circle", &Application::draw_circle,
               {tvx::script::ClassVector3::make_value(tvx::Vector3{0.0f, 0.0f, 1.0f})});
    add_member(table, "draw_rotation", &Application::draw_rotation);
    add_member(table, "draw_sphere", &Application::draw_sphere);
    add_member(table, "draw_cylinder", &Application::draw_cylinder);
    add_member(table, "draw_cone", &Application::draw_cone);
    add_member(table, "draw", &Application::draw);
    add_member(table, "draw_line_unpaused", &Application::draw_line_unpaused);
    add_member(table, "draw_sphere_unpaused", &Application::draw_sphere_unpaused);
    // A property made of a getter and a setter: it reads as false, and what a script assigns is
    // dropped.
    add_member(
        table, "pause_ai", [](const Application&) { return false; }, [](Application&, bool) {});
    add_member(table, "levels_xml", &Application::levels_xml);
    add_member(table, "reload_levels_xml", &Application::reload_levels_xml);
    add_member(table, "set_pause", &Application::set_pause);
    add_member(table, "paused", &Application::is_paused);
    add_member(table, "create_world_viewport", &Application::create_world_viewport);
    add_member(table, "create_stelvane_viewport", &Application::create_stelvane_viewport);
    add_member(table, "create_scene_viewport", &Application::create_scene_viewport);
    add_member(table, "create_texture", &Application::create_texture);
    add_member(table, "profile_step", [](Application&, const std::string&) {});
    add_member(table, "profile_end_step", [](Application&) {});
    // This is game time, which stands still while the game is paused.
    add_member(table, "time", [](Application& app) { return app.timers()->game().time(); });
    add_member(table, "editor",
               [](Application& app) { return app.context() != nullptr && app.context()->editor; });
    // Without a context the mode is "normal".
    add_member(table, "mode", [](Application& app) {
        return app.context() != nullptr ? app.context()->mode : idstring("normal");
    });
    add_member(table, "lock_framerate", [](Application&, int) {});
    add_member(table, "render", am::render);
    add_member(table, "break", [](Application&, int) {}, {ScriptValue(0.0f)});
    add_member(table, "stack_dump", am::stack_dump);
    add_member(table, "quit", &Application::quit);
    add_member(table, "throw_exception",
               [](Application&, const std::string& message) { throw tvx::script::TSError(message); });
    add_member(table, "add_to_dynamic_texture_scope", &Application::add_to_dynamic_texture_scope);
    add_member(table, "unload_dynamic_texture_scope", &Application::unload_dynamic_texture_scope);
    add_member(table, "load_global_material_manager", &Application::load_global_material_manager);
    add_member(table, "date", am::date, {ScriptValue("")});
    add_member(table, "running_movie", am::running_movie);
    add_member(table, "set_back_buffer_clear", [](Application&, bool) {});
    add_member(table, "set_clear_color", &Application::set_clear_color);
    add_member(table, "screen_resolution", &Application::screen_resolution);
    add_member(table, "apply_render_settings", &Application::apply_render_settings);
    add_member(table, "render_settings_dirty", &Application::render_settings_dirty);
    add_member(table, "autodetect_render_settings", &Application::autodetect_render_settings);
    add_member(table, "host_name", am::host_name);
    add_member(table, "system", am::system);
    add_member(table, "set_mode", &Application::set_mode);
    add_member(table, "set_brightness", &Application::set_brightness);
    add_member(table, "set_gamma_ramp", &Application::set_gamma_ramp);
    add_member(table, "get_gamma_ramp", &Application::get_gamma_ramp);
    add_member(table, "screenshot", &Application::screenshot);
    add_member(table, "console_command", [](Application& app, const std::string& line) {
        // The entry point makes the registry before the application and
        // hands it in; a run without it is a programming error.
        ConsoleCommandRegistry* registry = app.console_commands();
        if (registry == nullptr)
            throw tvx::ErrorWithCStack("Application.console_command: no console-command registry exists");
        registry->run_command(line);
    });
    add_member(table, "version", [](Application&) { return Context::version(); });
    add_member(table, "stats", [](Application&, const std::string&, const std::string&) {});
    add_member(table, "get_clipboard", am::get_clipboard);
    add_member(table, "set_clipboard", am::set_clipboard);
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
    // No stalls are logged.
    add_member(table, "stall_log_size", [](Application&) { return 0; });
    // These two match a log of size 0: any index gives an empty message and an age of 0.
    add_member(table, "stall_log_message", [](Application&, int) { return std::string(); });
    add_member(table, "stall_log_age", [](Application&, int) { return 0.0f; });
    add_member(table, "clean", am::clean);
    add_member(table, "sample", am::sample);
}

} // namespace tvx
