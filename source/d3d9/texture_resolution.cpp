/*
 * Gives scene textures their device textures, shares one device texture among textures with the
 * same source, and takes them back when released. resolve tries the texture's own link, then the
 * sharing key, and only then makes a new wrapper; link records the result and counts its users.
 * Release runs the other way and deletes a wrapper when its last link goes. The link in the
 * texture, the entry in `device_textures_` and the wrapper's use count must change together. The
 * resolver also clears render targets and reports memory.
 */
#include "d3d9/texture_resolution.h"

#include "d3d9/d3d_render_device.h"
#include "d3d9/image_textures.h"
#include "d3d9/video_textures.h"
#include "render/general_image_parser.h"
#include "render/render_settings.h"
#include "scene/video_texture.h"

#include <algorithm>
#include <optional>
#include <set>

namespace tvx::wd3d {

namespace pd = plat::d3d9;

namespace {

// The file an image producer reads (empty: none, or not known). A parser
// that has not opened its file yet names it by its image name, which finds
// the same file.
std::string image_file(const ImageProducer* producer)
{
    // The type is tested first because the static cast below relies on it.
    if (!producer || producer->type_id() != tvx::type_ids::general_image_parser)
        return {};
    const auto* general = dynamic_cast<const GeneralImageParser*>(producer);
    // The angle brackets keep an image name from being mistaken for a file path, as Windows file
    // names cannot contain them.
    if (general && !general->format_parser())
        return general->image_name.empty() ? std::string() : "<image " + general->image_name + ">";
    // A parser that cannot name its file gives an empty text, which merely means its texture is
    // not shared.
    try {
        return static_cast<const ImageParser*>(producer)->file_name();
    } catch (const std::exception&) {
        return {};
    }
}

// No value means that the setting is absent, which the caller can tell from one that is present
// but empty.
std::optional<std::string> render_setting(const RenderSettings* settings, const std::string& name)
{
    if (!settings || !settings->settings)
        return std::nullopt;
    auto found = settings->settings->strings.find(name);
    if (found == settings->settings->strings.end())
        return std::nullopt;
    return found->second;
}

std::optional<bool> resolution_boolean_setting(const RenderSettings* settings, const std::string& name)
{
    if (!settings || !settings->settings)
        return std::nullopt;
    auto found = settings->settings->booleans.find(name);
    if (found == settings->settings->booleans.end())
        return std::nullopt;
    return found->second;
}

} // namespace

// A texture without a group is not managed, whatever the settings say.
bool texture_group_managed(const RenderSettings* settings, const script::idstring& group)
{
    if (group.empty())
        return false;
    return texture_managed(
        [settings](const std::string& name) { return resolution_boolean_setting(settings, name); },
        group.str());
}

// An empty key means the texture gets a device texture of its own. Types without a case here,
// render targets and atlas pieces among them, always end that way.
std::string sharing_key(Texture& texture)
{
    switch (texture.type_id()) {
    case tvx::type_ids::simple_texture:
        // Textures of one file share a device texture whatever their groups:
        // it is made with the quality and pool of the first one resolved.
        return image_file(static_cast<SimpleTexture&>(texture).producer);
    case tvx::type_ids::cubic_texture: {
        std::string key;
        for (const ImageProducer* face : static_cast<CubicTexture&>(texture).faces) {
            if (!face)
                continue;
            const std::string file = image_file(face);
            // One face with an unknown file makes the whole cube unshared, since a key built from
            // the other faces could match a different cube.
            if (file.empty())
                return {};
            key += file;
        }
        return key;
    }
    case tvx::type_ids::video_texture: {
        // Textures showing one video file share a device texture, and so do
        // all those without an open video; the device texture shows the
        // frame of the one bound last.
        const auto& video = static_cast<VideoTexture&>(texture);
        if (!video.video || !video.video->is_open())
            return "<no video assigned>";
        return video.video->video_file();
    }
    default:
        return {};
    }
}

D3DTextureResolver::D3DTextureResolver(D3DRenderDevice& device) : device_(device)
{
    for (std::uint32_t face = 0; face < 6; ++face) {
        // The cube points at face producers inside this resolver, so the pointers hold only while
        // the resolver stays where it is.
        normalize_faces_[face].set(256, 256, face);
        normalization_cube_.faces[face] = &normalize_faces_[face];
    }
    checker_.producer = &checker_producer_;
}

D3DTextureResolver::~D3DTextureResolver()
{
    release_textures();
}

// The depth description takes its size from the back buffer but has a fixed format; the copy
// follows the back buffer in full.
void D3DTextureResolver::set_back_buffer_description(const ImageInfo& description)
{
    back_buffer_.target_description = description;
    depth_stencil_.target_description = {pixel_formats::d24s8, description.width, description.height};
    back_buffer_copy_.target_description = description;
}

// Answers null when nothing can be made, and then records nothing, so the next call tries again.
D3DTvxTexture* D3DTextureResolver::resolve(Texture& texture)
{
    if (texture.device_object)
        return static_cast<D3DTvxTexture*>(texture.device_object);
    const std::string key = sharing_key(texture);
    if (!key.empty()) {
        auto found = shared_.find(key);
        if (found != shared_.end()) {
            // The empty key is deliberate: the wrapper is already entered under its key, and only
            // its user count has to grow.
            link(texture, found->second, {});
            return found->second;
        }
    }
    // Remembered so that the growth of the list shows whether make added a render target.
    const std::size_t targets = render_targets_.size();
    D3DTvxTexture* wrapper = make(texture);
    if (!wrapper)
        return nullptr;
    // An atlas piece links to its atlas's device texture: nothing was made.
    if (texture.type_id() != tvx::type_ids::atlas_sub_texture) {
        // Running totals of what was made: wrappers, their bytes and the render targets among
        // them. Shared hits do not count, and release_texture does not lower them;
        // release_textures sets them back to zero.
        ++statistics_[0];
        statistics_[1] += wrapper->memory_size();
        statistics_[2] += std::uint32_t(render_targets_.size() - targets);
    }
    link(texture, wrapper, key);
    return wrapper;
}

// Must run once per texture, as each call adds a user that a release later takes away. A wrapper
// has at most one key, given when it is made.
void D3DTextureResolver::link(Texture& texture, D3DTvxTexture* wrapper, const std::string& key)
{
    ++wrapper->use_count;
    if (!key.empty())
        shared_.emplace(key, wrapper);
    device_textures_[&texture] = wrapper;
    texture.device_object = wrapper;
}

// Returns a new wrapper with no links yet, which the caller must pass to link. The exception is an
// atlas piece, which gets the wrapper of its atlas, already linked to the atlas itself.
D3DTvxTexture* D3DTextureResolver::make(Texture& texture)
{
    TextureContext context;
    context.resources = device_.graphics_device() ? device_.graphics_device()->resources() : nullptr;
    context.caps = device_.caps();
    context.check = device_.format_check(0, pd::ResourceType::texture);
    context.default_pool = default_pool_textures;
    pd::GraphicsDevice* layer = device_.graphics_device();
    if (!layer || !context.resources)
        return nullptr;

    switch (texture.type_id()) {
    case tvx::type_ids::simple_texture: {
        auto& simple = static_cast<SimpleTexture&>(texture);
        if (!simple.producer)
            return nullptr;
        // The texture group sets the quality and the pool.
        const std::string group = simple.group.empty() ? std::string() : simple.group.str();
        const RenderSettings* settings = device_.render_settings();
        const std::uint32_t skip =
            texture_quality([settings](const std::string& name) { return render_setting(settings, name); }, group);
        const bool managed = texture_managed(
            [settings](const std::string& name) { return resolution_boolean_setting(settings, name); }, group);
        return new D3DSimpleTexture(make_simple_texture(context, *simple.producer, skip, managed));
    }
    case tvx::type_ids::cubic_texture:
        return new D3DCubicTexture(make_cube_texture(context, static_cast<CubicTexture&>(texture)));
    case tvx::type_ids::volumetric_texture:
        return new D3DVolumetricTexture();
    case tvx::type_ids::video_texture:
        return new D3DVideoTexture(*context.resources, static_cast<VideoTexture&>(texture));
    case tvx::type_ids::updatable_texture: {
        auto& updatable = static_cast<UpdatableTexture&>(texture);
        return new D3DUpdatableTexture(*context.resources, context.check, updatable, updatable.triple_buffered);
    }
    case tvx::type_ids::back_buffer_copy_texture: {
        const pd::PresentParameters& parameters = device_.present_parameters();
        auto* copy = new D3DBackBufferCopyTexture(
            *layer, device_.format_check(pd::usage_render_target, pd::ResourceType::texture),
            parameters.back_buffer_width, parameters.back_buffer_height);
        // Only the newest copy is remembered, for clear_render_targets; destroy forgets it when
        // that wrapper goes.
        current_copy_ = copy;
        return copy;
    }
    case tvx::type_ids::back_buffer_texture:
        return new D3DBackBufferWrapper(static_cast<SimpleRenderTarget&>(texture));
    case tvx::type_ids::depth_stencil_texture:
        return new D3DDepthBufferWrapper(static_cast<SimpleRenderTarget&>(texture));
    case tvx::type_ids::multi_buffered_render_target:
        return new D3DMultiBufferedRenderTarget(device_, static_cast<MultiBufferedRenderTarget&>(texture));
    case tvx::type_ids::simple_render_target:
    case tvx::type_ids::dependent_render_target: {
        auto& target = static_cast<SimpleRenderTarget&>(texture);
        auto* wrapper = new D3DSimpleRenderTarget(device_, target);
        // The list does not own the wrapper. It has to lose this pair before the wrapper is
        // deleted, or clearing would follow a dead pointer.
        render_targets_.emplace_back(&target, wrapper);
        return wrapper;
    }
    case tvx::type_ids::atlas_sub_texture: {
        // The atlas is the first parent that is no piece itself; a chain of
        // pieces that never reaches one (a loop read from a file) has none.
        Texture* atlas = static_cast<AtlasSubTexture&>(texture).parent;
        // Follows at most 16 links beyond the first parent. If the texture reached after the
        // sixteenth is still a piece, the next step gives null and the loop ends, so a loop of
        // pieces cannot hang it.
        for (int hops = 0; atlas && atlas->type_id() == tvx::type_ids::atlas_sub_texture; ++hops)
            atlas = hops < 16 ? static_cast<AtlasSubTexture*>(atlas)->parent : nullptr;
        // The atlas gets its own link here, and resolve then links the piece as a second user. The
        // call goes one level deep, as the atlas is not a piece.
        return atlas ? resolve(*atlas) : nullptr;
    }
    default:
        return nullptr;
    }
}

// The copy pointer is compared before the delete, so it never outlives the wrapper it names.
void D3DTextureResolver::destroy(D3DTvxTexture* wrapper)
{
    if (wrapper == current_copy_)
        current_copy_ = nullptr;
    delete wrapper;
}

// True only when the device texture itself was destroyed. False covers a null or unknown texture
// and also a successful unlinking that leaves other users.
bool D3DTextureResolver::release_texture(Texture* texture)
{
    if (!texture)
        return false;
    auto found = device_textures_.find(texture);
    if (found == device_textures_.end())
        return false;
    D3DTvxTexture* wrapper = found->second;
    device_textures_.erase(found);
    texture->device_object = nullptr;
    // With three users the first two releases take the count to 2 and then 1; the third finds 1
    // and goes on to destroy the wrapper.
    if (wrapper->use_count > 1) {
        --wrapper->use_count;
        return false;
    }
    // The key has to go with the wrapper, or a later resolve would hand out a deleted one.
    // Stopping at the first match is enough, as there is one key per wrapper.
    for (auto shared = shared_.begin(); shared != shared_.end(); ++shared)
        if (shared->second == wrapper) {
            shared_.erase(shared);
            break;
        }
    for (std::size_t i = 0; i < render_targets_.size(); ++i)
        if (render_targets_[i].second == wrapper) {
            // The last pair fills the gap, so the order of the list is not kept.
            render_targets_[i] = render_targets_.back();
            render_targets_.pop_back();
            break;
        }
    destroy(wrapper);
    return true;
}

// Writes through each linked texture, so those textures must still exist when this runs.
void D3DTextureResolver::release_textures()
{
    // Destroyed only once every link is gone: a wrapper is shared by
    // several entries.
    std::vector<D3DTvxTexture*> going;
    for (auto& [texture, wrapper] : device_textures_) {
        texture->device_object = nullptr;
        // A wrapper linked by three textures reaches 0 at the third entry and is therefore listed
        // once, not three times.
        if (--wrapper->use_count == 0)
            going.push_back(wrapper);
    }
    device_textures_.clear();
    shared_.clear();
    render_targets_.clear();
    for (D3DTvxTexture* wrapper : going)
        destroy(wrapper);
    // Nothing refers to the copy any more, whether it went or not.
    current_copy_ = nullptr;
    statistics_ = {};
}

// Clears colour targets to 0, depth to 1.0 and stencil to 0. Unless `all` is set, targets that
// disable clearing are skipped and keep their drawn marks.
void D3DTextureResolver::clear_render_targets(bool all)
{
    pd::GraphicsDevice* layer = device_.graphics_device();
    if (!layer)
        return;
    // The device's colour target 0 and depth buffer are those its state
    // cache holds; their surfaces are bound again at the end.
    pd::Viewport viewport;
    // Direct3D 9 resets the viewport whenever colour target 0 is set, so the caller's viewport is
    // kept and put back last.
    const bool had_viewport = !pd::failed(layer->get_viewport(&viewport));
    const DeviceStateCache& cache = device_.state_cache();
    const auto surface_of = [](Texture* texture) -> const pd::TargetSurface* {
        auto* wrapper = texture ? static_cast<D3DTvxTexture*>(texture->device_object) : nullptr;
        return wrapper ? wrapper->bound_surface() : nullptr;
    };
    // Unbound before the loop because Direct3D 9 does not accept drawing or clearing with a depth
    // buffer smaller than the colour target, and the targets here differ in size.
    layer->set_depth_stencil_surface(nullptr);
    for (auto& [target, wrapper] : render_targets_) {
        if (!all && wrapper->disable_clear)
            continue;
        // The marks are reset even when the wrapper has no surface to clear.
        target->drawn = false;
        wrapper->drawn = false;
        const pd::TargetSurface* surface = wrapper->surface();
        if (!surface)
            continue;
        if (wrapper->is_depth) {
            if (!pd::failed(layer->set_depth_stencil_surface(surface)))
                layer->clear(0, nullptr, pd::clear_z_buffer | pd::clear_stencil, 0, 1.0f, 0);
            // Unbound again so that the next colour target is not cleared against this depth
            // buffer.
            layer->set_depth_stencil_surface(nullptr);
        } else if (!pd::failed(layer->set_render_target(0, surface))) {
            layer->clear(0, nullptr, pd::clear_target, 0, 1.0f, 0);
        }
    }
    // Only a copy that was made is cleared: before the first one there is
    // nothing to clear.
    if (current_copy_)
        current_copy_->clear(device_.clear_colour());
    // Colour first, then depth, then the viewport: setting the colour target after the viewport
    // would undo it.
    layer->set_render_target(0, surface_of(cache.colour_target(0)));
    layer->set_depth_stencil_surface(surface_of(cache.depth_buffer));
    if (had_viewport)
        layer->set_viewport(viewport);
}

// Lists only device textures with a sharing key, largest first; equal sizes keep the order in
// which `shared_` gave them.
std::vector<std::pair<std::string, std::uint32_t>> D3DTextureResolver::report_textures() const
{
    std::vector<std::pair<std::string, std::uint32_t>> report;
    for (const auto& [key, wrapper] : shared_)
        report.emplace_back(key, wrapper->memory_size());
    std::stable_sort(report.begin(), report.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return report;
}

// Counts each device texture once however many textures use it: two textures sharing one of 4 MB
// add 4 MB, not 8.
std::uint32_t D3DTextureResolver::texture_memory() const
{
    std::uint64_t total = 0;
    std::set<const D3DTvxTexture*> counted;
    for (const auto& [texture, wrapper] : device_textures_)
        if (counted.insert(wrapper).second)
            total += wrapper->memory_size();
    // The sum is kept in 64 bits and capped, so 5 GB reports as 0xFFFFFFFF rather than wrapping
    // round to 1 GB.
    return std::uint32_t(std::min<std::uint64_t>(total, 0xFFFFFFFFu));
}

} // namespace tvx::wd3d
