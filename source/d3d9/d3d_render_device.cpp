/*
 * Drives a Direct3D 9 device: it sets the display mode, keeps targets, viewport and states in step
 * with a state cache, and sorts, draws and presents submitted atoms. Outside immediate mode an
 * atom waits in the queue of a render pass until end_scene draws and empties the queues; present
 * then shows the frame. A memory device hands its frames to callbacks, which pass them to the
 * layer's device. set_mode must succeed before anything can be drawn. Bindings and resources are
 * released before a reset; after a successful one, states are restored before resources are
 * attached and made again.
 */
#include "d3d9/d3d_render_device.h"

#include "d3d9/d3d_errors.h"
#include "d3d9/device_textures.h"
#include "d3d9/display_adapters.h"
#include "render/device/render_device_holder.h"
#include "render/image/pixel_format.h"
#include "render/render_method.h"
#include "render/render_system.h"
#include "render/renderable.h"
#include "scene/object3d.h"
#include "scene/render_atom.h"
#include "scene/texture.h"
#include "utility/math/matrix4.h"
#include "utility/problem_list.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

namespace tvx::wd3d {

namespace d3d = plat::d3d9;

// A format without a case leaves the switch the same way as unknown does and comes back as none,
// so callers can test for one value.
std::uint32_t engine_format_of(d3d::Format format)
{
    switch (format) {
    case d3d::Format::a8r8g8b8:
        return pixel_formats::a8r8g8b8;
    case d3d::Format::x8r8g8b8:
        return pixel_formats::x8r8g8b8;
    case d3d::Format::r5g6b5:
        return pixel_formats::r5g6b5;
    case d3d::Format::d24s8:
        return pixel_formats::d24s8;
    case d3d::Format::unknown:
        break;
    }
    return pixel_formats::none;
}

namespace {

// A side of the resolution truncated toward zero; 0 when unusable.
std::uint32_t side_of(float value)
{
    // The first test is written negated so that NaN fails it as well. The upper bound is one above
    // the limit because the fraction is cut off afterwards: 1024.7 becomes 1024, and a value just
    // under limit + 1 still becomes the limit.
    if (!(value >= 1.0f) || value >= float(D3DRenderDevice::max_back_buffer_side) + 1.0f)
        return 0;
    return static_cast<std::uint32_t>(value);
}

} // namespace

// Holds the keys that probe_capabilities answers, with the kind each must have and a modest value
// until then. A key absent from a record is not added by the probe, so a new capability needs its
// entry here as well as its check there.
RequirementRecord D3DRenderDevice::default_render_caps_template()
{
    RequirementRecord keys;
    for (const char* name : {"nv_chip", "nv_shadow_buffer", "nv_depth_bound", "nv_shadow_buffer_null_render_target",
                             "ati_depth_texture_24", "ati_depth_texture_16", "mrt_support",
                             "textures_4096x4096_support"})
        keys.booleans[name] = false;
    keys.numbers["max_anisotropy"] = 1.0;
    keys.numbers["ps_version"] = 0.0;
    return keys;
}

// The object registers its own address with the holder and in callbacks, so it must stay where it
// was made. Registration comes after the Direct3D check: when that throws, the holder has not been
// given a pointer to a device that never came to be. No display device exists yet; set_mode makes
// it.
D3DRenderDevice::D3DRenderDevice()
    : thread_(std::this_thread::get_id()), render_caps_(std::make_unique<RequirementRecord>())
{
    // The identity ramp, as a display starts with.
    for (int i = 0; i < 256; ++i) {
        // Multiplying by 257 spreads 0..255 over the full 16 bits: 0 stays 0, 128 becomes 32896
        // and 255 becomes 65535.
        const auto value = static_cast<std::uint16_t>(i * 257);
        gamma_ramp_.red[i] = gamma_ramp_.green[i] = gamma_ramp_.blue[i] = value;
    }
    build_render_passes();
    direct3d_ = d3d::create_direct3d();
    if (!direct3d_)
        throw RenderAPIException("Could not initialize Direct3D.");
    // The device the render system's objects reach; a device made without
    // a render system (tests of the device alone) serves only its owner.
    if (RenderDeviceHolder* holder = RenderDeviceHolder::instance())
        holder->set_device(this);
    resource_manager_.load_shader_library = [this](const std::string& name) { load_shader_library(name); };
    install_texture_resolution();
}

// The state cache binds, the resource manager creates and clears textures
// through the texture resolver. A texture the hardware cannot hold fails
// whoever binds it or draws into it; only the creation of registered
// textures passes over it (the resource manager).
void D3DRenderDevice::install_texture_resolution()
{
    state_cache_.resolver = [this](Texture& texture) -> DeviceTexture* { return texture_resolver_.resolve(texture); };
    // A texture made (or registered again) is brought up to date at once.
    resource_manager_.create_texture = [this](Texture& texture) {
        // The resolver may give no device texture; then there is nothing to update and the
        // creation is passed over quietly.
        if (D3DTvxTexture* made = texture_resolver_.resolve(texture))
            made->update(texture);
    };
    resource_manager_.clear_render_targets = [this](bool all) { texture_resolver_.clear_render_targets(all); };
    // The settings are asked at each call, so a changed texture group setting counts from the next
    // question on.
    resource_manager_.texture_managed = [this](Texture& texture) {
        return texture_group_managed(render_settings(), texture.group);
    };
}

// Returns a question that can be asked for many formats. It holds a pointer to this object and
// reads the adapter when it is called, not when it is made, so it must not outlive the device
// object.
FormatCheck D3DRenderDevice::format_check(std::uint32_t usage, d3d::ResourceType type) const
{
    return [this, usage, type](d3d::Format format) {
        return direct3d_->check_device_format(adapter_, d3d::device_type_hal, d3d::Format::x8r8g8b8, usage, type,
                                              format);
    };
}

// Must run before a texture is destroyed, because the cache, the resource manager and the resolver
// know it by address. Null is ignored.
void D3DRenderDevice::forget_texture(Texture* texture)
{
    if (!texture)
        return;
    // The wrapper and its stages are noted before the calls below let go of the texture;
    // afterwards the cache could no longer be asked where it was bound. Without a wrapper the loop
    // ends at once and no stage is collected.
    auto* wrapper = static_cast<D3DTvxTexture*>(texture->device_object);
    std::vector<std::uint32_t> stages;
    for (std::uint32_t stage = 0; wrapper && stage < d3d::stage_count; ++stage)
        if (state_cache_.stage_device_texture(stage) == wrapper)
            stages.push_back(stage);
    state_cache_.forget_texture(texture);
    resource_manager_.release_texture(texture);
    // The layer must not keep sampling a texture that is gone.
    if (texture_resolver_.release_texture(texture) && device_)
        for (std::uint32_t stage : stages)
            device_->set_texture(stage, nullptr);
}

// The holder and the settings keep plain pointers into this object. Each is cleared only when it
// still points here, so a device that has taken over in the meantime keeps its registration. The
// memory device is released last, by its reference, since others may hold one too.
D3DRenderDevice::~D3DRenderDevice()
{
    if (RenderDeviceHolder* holder = RenderDeviceHolder::instance(); holder && holder->device() == this)
        holder->set_device(nullptr);
    if (RenderSettings* settings = render_settings(); settings && settings->caps == render_caps_.get())
        settings->caps = nullptr;
    release_device();
    if (memory_device_)
        memory_device_->release();
}

// The order matters: whatever was made from the device goes first and the device itself last. The
// shader libraries go before the atom drawer, because releasing them still detaches them from it.
// The list of passes is left alone.
void D3DRenderDevice::release_device()
{
    // The memory device stays: the video player may hold it.
    resource_manager_.release_device_objects();
    resource_manager_.attach(nullptr, 0);
    state_cache_.reset_bindings();
    texture_resolver_.release_textures();
    release_shader_libraries();
    atom_drawer_.reset();
    device_.reset();
}

// Needs an existing device, since the cache is given it by reference. Clearing target 0 also
// brings the target size and the viewport back to those of the back buffer.
void D3DRenderDevice::release_for_reset()
{
    // Targets and stage textures are let go before the device changes, so
    // that nothing stays bound to an object the reset invalidates.
    for (std::uint32_t index = 0; index < 4; ++index)
        set_render_target(index, nullptr);
    set_depth_buffer(nullptr);
    for (std::uint32_t stage = 0; stage < d3d::stage_count; ++stage)
        state_cache_.set_stage_texture(*device_, stage, nullptr);
}

// Comes before each reset, in set_mode and in present. Direct3D 9 refuses a reset while resources
// of the default pool are alive, so bindings are dropped first and then the buffers and textures
// behind them.
void D3DRenderDevice::release_before_reset()
{
    release_for_reset();
    resource_manager_.release_for_reset();
    texture_resolver_.release_textures();
    // Lights get their slots afresh on the reset device.
    if (atom_drawer_)
        atom_drawer_->lights().release_for_reset();
}

// Queued atoms are plain pointers that would otherwise wait for a scene on a device that is gone,
// so the queues are emptied. The passes stay, and a later set_mode can build a new device on them.
void D3DRenderDevice::release_all()
{
    if (device_) {
        release_for_reset();
        for (PassRecord& record : passes_)
            record.queue->clear();
    }
    release_device();
}

// Gives 0 both without a device and for a texture the resolver has no record of, so a sum over
// many textures needs no special case.
std::uint32_t D3DRenderDevice::texture_memory_size(Texture& texture)
{
    if (!device_)
        return 0;
    const D3DTvxTexture* record = texture_resolver_.resolve(texture);
    return record != nullptr ? record->memory_size() : 0;
}

namespace {

// How many bytes of 256 x 256 textures with full mip chains the layer lets
// one make (each filled from a system-memory copy): 0 when it let more than
// limit be had; 0x7FFFFFFF when no colour format suits or the copy cannot
// be made.
std::uint64_t measure_texture_memory(d3d::ResourceDevice& resources, const FormatCheck& check,
                                     std::uint64_t limit)
{
    static const d3d::Format candidates[] = {d3d::Format::a8r8g8b8, d3d::format_r8g8b8, d3d::format_a1r5g5b5,
                                             d3d::Format::r5g6b5};
    // The candidates are tried in the order written and the first the adapter accepts is taken.
    const d3d::Format* found = std::find_if(std::begin(candidates), std::end(candidates),
                                            [&](d3d::Format format) { return check(format) == d3d::ok; });
    if (found == std::end(candidates))
        return 0x7FFFFFFF;
    std::pair<d3d::Format, std::uint32_t> chosen;
    try {
        // A failed choice of format is treated like a missing one: the measurement reports its
        // "could not measure" value instead of letting the exception stop the mode switch.
        chosen = choose_format(check, engine_format_for(*found, true));
    } catch (const std::exception&) {
        return 0x7FFFFFFF;
    }
    constexpr std::uint32_t side = 256;
    // Adds up the levels from 256 down to 1. They hold 87381 pixels together, so a format of 4
    // bytes a pixel counts 349524 bytes for each texture.
    std::uint64_t chain_bytes = 0;
    for (std::uint32_t edge = side; edge > 0; edge /= 2)
        chain_bytes += std::uint64_t(pixel_format_bytes(chosen.second)) * edge * edge;
    std::unique_ptr<d3d::LayerTexture> source;
    if (d3d::failed(
            resources.create_texture(side, side, 0, 0, chosen.first, d3d::Pool::system_memory, &source)) ||
        !source)
        return 0x7FFFFFFF;
    // The textures are kept until the function returns. Were each one freed in the loop, the same
    // memory would be handed out again and the count would measure nothing.
    std::vector<std::unique_ptr<d3d::LayerTexture>> made;
    std::uint64_t total = 0;
    for (;;) {
        std::unique_ptr<d3d::LayerTexture> texture;
        // A texture counts only after it was filled from the source. A driver may put off the real
        // allocation until then, so creation alone proves little.
        if (d3d::failed(resources.create_texture(side, side, 0, 0, chosen.first, d3d::Pool::default_pool,
                                                 &texture)) ||
            !texture || d3d::failed(resources.update_texture(*source, *texture)))
            break;
        made.push_back(std::move(texture));
        total += chain_bytes;
        // Reaching the limit ends the loop, which might otherwise run on for as long as the driver
        // finds memory elsewhere.
        if (total >= limit)
            return 0;
    }
    return total;
}

} // namespace

// Returns how many bytes fewer could really be had than the device reports, or 0 when there is
// nothing to correct. It fills video memory on purpose and is therefore run when a device is
// created, before resources are attached to it.
std::uint32_t D3DRenderDevice::measure_video_memory()
{
    if (!device_)
        return 0;
    // Managed textures are pushed out first, so that they neither lower the reported amount nor
    // take room from the test surfaces.
    device_->evict_managed_resources();
    const std::uint32_t available = device_->available_texture_memory();
    if (device_->creation_device_type() == d3d::device_type_ref)
        return 0;
    constexpr std::uint32_t side = 256;
    // One tenth above the reported amount: with 100 MiB reported the loops stop at 110 MiB. The
    // sum is made in 64 bits because it can pass the range of the 32-bit amount.
    const std::uint64_t limit = std::uint64_t(available) + available / 10;
    // Textures of the first colour format the adapter takes.
    std::uint64_t textures = 0x7FFFFFFF;
    if (d3d::ResourceDevice* resources = device_->resources())
        textures = measure_texture_memory(*resources, format_check(0, d3d::ResourceType::texture), limit);
    // Surfaces of one kind are made until one is refused or more than the
    // reported amount (and a tenth) was had; the latter counts as none (0).
    const auto measure_surfaces = [&](d3d::Format format, bool depth, std::uint64_t pixel_bytes) {
        std::vector<std::unique_ptr<d3d::TargetSurface>> made;
        std::uint64_t total = 0;
        for (;;) {
            std::unique_ptr<d3d::TargetSurface> surface;
            if (d3d::failed(device_->create_target_surface(side, side, format, depth, &surface)) || !surface)
                break;
            made.push_back(std::move(surface));
            total += std::uint64_t(side) * side * pixel_bytes;
            if (total >= limit)
                return std::uint64_t(0);
        }
        return total;
    };
    // Depth surfaces, where the adapter takes lockable 16-bit ones: the
    // depth buffers of render passes come out of the same memory.
    std::uint64_t depths = 0;
    if (format_check(d3d::usage_depth_stencil, d3d::ResourceType::surface)(d3d::format_d16_lockable) ==
        d3d::ok)
        depths = measure_surfaces(d3d::format_d16_lockable, true, 2);
    // Render targets of the back buffer's format, each filled from a plain
    // surface in system memory and locked (read back) before it counts.
    const std::uint64_t total = measure_render_targets(limit);
    device_->evict_managed_resources();
    // A measurement that reached the limit counts as none.
    const std::uint64_t targets = total == 0 ? 0x7FFFFFFF : total;
    // The smallest of the three results decides, since the scarcest kind sets the limit. With 512
    // MiB reported, 480 MiB of textures, no depth result and 500 MiB of targets, 480 MiB are taken
    // and 32 MiB returned.
    std::uint64_t measured =
        std::min({textures == 0 ? 0x7FFFFFFF : textures, depths == 0 ? 0x7FFFFFFF : depths, targets});
    // Keeps the measured amount within the reported one, so the unsigned subtraction below cannot
    // wrap; a measurement at or above the report gives an adjustment of 0.
    if (measured == 0 || measured >= available)
        measured = available;
    return available - std::uint32_t(measured);
}

// Returns the bytes of targets that could be made, 0 when the limit was reached, and 0x7FFFFFFF
// when the test could not be set up. The caller needs an existing device.
std::uint64_t D3DRenderDevice::measure_render_targets(std::uint64_t limit)
{
    constexpr std::uint32_t side = 256;
    const d3d::Format format = present_parameters_.back_buffer_format;
    const std::uint32_t texel = d3d::target_pixel_bytes(format);
    d3d::ResourceDevice* resources = device_->resources();
    if (texel == 0 || !resources)
        return 0x7FFFFFFF;
    // The plain surface: one level of system memory, its pixels taken once.
    std::unique_ptr<d3d::LayerTexture> plain;
    d3d::LockedRect locked;
    if (d3d::failed(resources->create_texture(side, side, 1, 0, format, d3d::Pool::system_memory, &plain)) ||
        !plain || d3d::failed(plain->lock_rect(0, 0, &locked, d3d::lock_read_only)))
        return 0x7FFFFFFF;
    const std::size_t row = std::size_t(side) * texel;
    std::vector<std::uint8_t> pixels;
    // Rows are copied one by one because the pitch may be wider than the pixels. At 4 bytes a
    // pixel a row is 1024 bytes, and the copy is packed without gaps. A null pointer or a short
    // pitch leaves the copy empty.
    if (locked.bits && locked.pitch >= std::int32_t(row)) {
        pixels.resize(row * side);
        for (std::uint32_t y = 0; y < side; ++y)
            std::memcpy(pixels.data() + y * row,
                        static_cast<const std::uint8_t*>(locked.bits) +
                            std::size_t(y) * std::size_t(locked.pitch),
                        row);
    }
    // The texture is unlocked before the result is judged, so that the early return below does not
    // leave it locked.
    plain->unlock_rect(0, 0);
    if (pixels.empty())
        return 0x7FFFFFFF;
    std::vector<std::uint8_t> read(pixels.size());
    std::vector<std::unique_ptr<d3d::TargetSurface>> made;
    std::uint64_t total = 0;
    for (;;) {
        std::unique_ptr<d3d::TargetSurface> surface;
        // The surface is written and read back so that it must truly exist. The first step to fail
        // ends the count, and the unfinished surface is not added.
        if (d3d::failed(device_->create_target_surface(side, side, format, false, &surface)) || !surface ||
            d3d::failed(device_->update_target_surface(*surface, pixels.data(), std::int32_t(row))) ||
            d3d::failed(device_->read_target_surface(*surface, read.data(), std::int32_t(row))))
            break;
        made.push_back(std::move(surface));
        total += std::uint64_t(side) * side * texel;
        if (total >= limit)
            return 0;
    }
    return total;
}

// Identity for world, view and projection leaves coordinates as they are, so this stands in where
// an object brings no transform of its own.
const Matrix4& D3DRenderDevice::DefaultTransformSP::world_matrix() const
{
    return Matrix4::identity();
}

const Matrix4& D3DRenderDevice::DefaultTransformSP::view_matrix() const
{
    return Matrix4::identity();
}

const Matrix4& D3DRenderDevice::DefaultTransformSP::projection_matrix() const
{
    return Matrix4::identity();
}

// One shared constant object, made at the first call and alive until the program ends, so callers
// may keep the reference. The default light below works the same way.
const D3DRenderDevice::DefaultTransformSP& D3DRenderDevice::default_transform()
{
    static const DefaultTransformSP transform;
    return transform;
}

const D3DRenderDevice::DefaultLightSP& D3DRenderDevice::default_light()
{
    static const DefaultLightSP light;
    return light;
}

// Creates the memory device at the first call and resets the same object afterwards, so whoever
// holds a pointer to it sees the new mode without fetching it again. The callbacks are set once,
// at creation. False means that creation or reset failed.
bool D3DRenderDevice::set_memory_mode(std::uint32_t width, std::uint32_t height, bool windowed,
                                      std::uint32_t refresh)
{
    d3d::PresentationParameters presentation;
    presentation.back_buffer_width = width;
    presentation.back_buffer_height = height;
    presentation.back_buffer_format = d3d::Format::x8r8g8b8;
    presentation.windowed = windowed;
    presentation.refresh_rate = refresh;
    if (!memory_device_) {
        memory_device_ = d3d::Device::create(presentation);
        if (!memory_device_)
            return false;
        // Frames the video player presents reach the real back buffer; the
        // engine's own frames are already there.
        memory_device_->set_presenter([this](const std::uint8_t* pixels, std::int32_t pitch, d3d::Format,
                                             std::uint32_t frame_width, std::uint32_t frame_height) {
            if (!on_device_thread()) {
                // Another thread (a video player's) cannot reach the layer's
                // device: its frame waits for the device's next present.
                std::lock_guard<std::mutex> guard(video_frame_lock_);
                // Four bytes a pixel, so a frame 640 wide needs rows of 2560 bytes. A frame with
                // no pixels, a negative pitch or shorter rows is dropped, yet true is returned so
                // that the player carries on.
                const std::size_t row = std::size_t(frame_width) * 4;
                if (!pixels || pitch < 0 || std::size_t(pitch) < row)
                    return true;
                // Stored without padding, with its size beside it under the same lock. There is
                // room for one frame only: a newer one replaces a frame that has not been shown
                // yet.
                video_frame_.resize(row * frame_height);
                for (std::uint32_t y = 0; y < frame_height; ++y)
                    std::memcpy(video_frame_.data() + y * row, pixels + std::size_t(y) * std::size_t(pitch), row);
                video_frame_width_ = frame_width;
                video_frame_height_ = frame_height;
                return true;
            }
            if (!device_)
                return true;
            // During the engine's own present the back buffer already holds the picture, and
            // copying the memory frame over it would destroy it. Only a frame presented from
            // outside is written first.
            if (!presenting_frame_ &&
                d3d::failed(device_->write_back_buffer(pixels, pitch, frame_width, frame_height)))
                return true;
            // The result is kept for present(), which cannot see it otherwise. The return value
            // tells a lost device only; other failures pass as shown.
            last_present_result_ = device_->present();
            return last_present_result_ != d3d::error_device_lost;
        });
        // Writes and reads of the memory back buffer are passed on to the layer's device, but only
        // on the thread that owns it. From another thread a write is dropped and a read is
        // refused.
        memory_device_->set_back_buffer_sink(
            [this](const std::uint8_t* pixels, std::int32_t pitch, std::uint32_t frame_width,
                   std::uint32_t frame_height) {
                if (device_ && on_device_thread())
                    device_->write_back_buffer(pixels, pitch, frame_width, frame_height);
            });
        memory_device_->set_back_buffer_source(
            [this](std::uint8_t* pixels, std::int32_t pitch, std::uint32_t, std::uint32_t frame_height) {
                if (!device_ || !on_device_thread() || d3d::failed(device_->read_back_buffer(pixels, pitch)))
                    return false;
                // The memory back buffer has no alpha: its fourth byte stays 0.
                for (std::uint32_t y = 0; y < frame_height; ++y)
                    for (std::int32_t x = 3; x < pitch; x += 4)
                        pixels[std::size_t(y) * std::size_t(pitch) + std::size_t(x)] = 0;
                return true;
            });
        return true;
    }
    // Another thread may be using the memory device, so it is locked for the length of the reset.
    plat::LockGuard guard(memory_device_->lock());
    return !d3d::failed(memory_device_->reset(presentation));
}

// Returns false for a mode that is refused, and throws when the reset of an existing device to a
// windowed mode fails. With a device present the switch is a reset that keeps the device object;
// without one a new device is created. Either way the mode is recorded only once the device has
// accepted it.
bool D3DRenderDevice::set_mode(const RenderDeviceParameters& parameters)
{
    const auto* direct3d = dynamic_cast<const D3DRenderDeviceParameters*>(&parameters);
    if (!direct3d)
        return false;
    const std::pair<float, float> resolution = direct3d->resolution();
    // Either side coming back as 0 refuses the mode, which covers NaN, sizes below one pixel and
    // sizes above the limit.
    const std::uint32_t width = side_of(resolution.first);
    const std::uint32_t height = side_of(resolution.second);
    if (width == 0 || height == 0)
        return false;
    // Everything that can refuse the mode is asked before anything is let
    // go, so that a refused mode leaves a working device behind.
    // The adapter is the one the configuration names, by its description
    // or its display device name; a name no adapter has (an empty one too)
    // refuses the mode, and the application writes its default
    // configuration.
    const std::int32_t ordinal = find_adapter(*direct3d_, direct3d->adapter_name, nullptr);
    if (ordinal < 0)
        return false;
    const bool windowed = direct3d->windowed();
    // A rate of zero or below becomes 0; converted directly to unsigned, a negative one would turn
    // into a huge number.
    const std::uint32_t refresh = direct3d->refresh_rate() > 0 ? std::uint32_t(direct3d->refresh_rate()) : 0;
    if (!set_memory_mode(width, height, windowed, refresh))
        return false;

    // Noted now because device_ is filled in below, and the end of the method still has to know
    // whether this was a reset.
    const bool had_device = device_ != nullptr;
    if (had_device)
        release_before_reset();
    window_ = direct3d->native_window;
    d3d::DeviceCaps caps;
    direct3d_->get_device_caps(std::uint32_t(ordinal), d3d::device_type_hal, &caps);
    d3d::PresentParameters presentation;
    presentation.back_buffer_width = width;
    presentation.back_buffer_height = height;
    presentation.back_buffer_format = d3d::Format::a8r8g8b8;
    presentation.back_buffer_count = 1;
    presentation.swap_effect = windowed ? 3 : 2;
    presentation.device_window = window_;
    presentation.windowed = windowed;
    // The device brings its own depth buffer. It is the one in use again whenever set_depth_buffer
    // is given null.
    presentation.enable_auto_depth_stencil = true;
    presentation.auto_depth_stencil_format = d3d::Format::d24s8;
    // Direct3D 9 demands a refresh rate of 0 in windowed mode, so the requested one is used for
    // full screen only.
    presentation.full_screen_refresh_rate = windowed ? 0 : refresh;
    presentation.presentation_interval = 0x80000000u;

    if (had_device) {
        const d3d::Result result = device_->reset(presentation);
        if (d3d::failed(result)) {
            // The device keeps its old parameters; its states go back to
            // the defaults so that the cache matches it.
            restore_device_state();
            // The two kinds of mode fail differently: windowed throws with the result code, full
            // screen returns false to the caller.
            if (windowed)
                throw D3DCallFailedException("[D3DRenderDevice::set_mode_fullscreen] Failed to Reset() device.",
                                             result);
            return false;
        }
    } else {
        std::unique_ptr<d3d::GraphicsDevice> created;
        if (d3d::failed(direct3d_->create_device(std::uint32_t(ordinal), d3d::device_type_hal, window_,
                                                 d3d::create_hardware_vertex_processing, presentation, &created)) ||
            !created)
            return false;
        // Owned from here on, because the measurement below works through device_. The adjustment
        // and the amount of texture memory are taken at creation only and stay unchanged through
        // later resets.
        device_ = std::move(created);
        video_memory_adjust_ = video_memory_adjustment_ ? measure_video_memory() : 0;
        creation_texture_memory_ = device_->available_texture_memory();
        if (device_->texture_memory_is_estimate())
            report_problem("Render device: the driver does not tell its video memory; the " +
                           std::to_string(creation_texture_memory_ >> 20) +
                           " MiB of texture memory are an estimate");
    }
    // From here the device has accepted the mode. present() resets a lost device with the stored
    // parameters, and restore_device_state takes the target size from the back buffer size, so
    // both must be stored before it is called.
    caps_ = caps;
    adapter_ = std::uint32_t(ordinal);
    present_parameters_ = presentation;
    back_buffer_width_ = target_width_ = float(width);
    back_buffer_height_ = target_height_ = float(height);
    texture_resolver_.set_back_buffer_description({engine_format_of(presentation.back_buffer_format), width, height});
    resource_manager_.back_buffer_format = engine_format_of(presentation.back_buffer_format);
    restore_device_state();
    // Comes after restore_device_state, which reads the capabilities anew from the device; the
    // declaration types handed over here are those.
    resource_manager_.attach(device_->resources(), caps_.decl_types);
    // A reset device gets every registered resource back. A new device
    // makes the ones registered before it existed only in immediate mode:
    // outside it (a main script loading its world) they wait for the
    // creation pass at the end of loading.
    if (had_device || resource_manager_.immediate)
        resource_manager_.allocate_all();
    return true;
}

// Brings the device and the cache to the same known defaults after creation or a reset, when
// earlier states no longer hold. Each default goes to both: if the cache held a value the device
// does not have, a later set of that value could be taken for redundant and skipped.
void D3DRenderDevice::restore_device_state()
{
    if (!device_)
        return;
    device_->get_device_caps(&caps_);
    device_ready_ = true;
    for (const auto& [state, value] : default_render_states()) {
        state_cache_.render_states.store_applied(state, value);
        device_->set_render_state(state, value);
    }
    // Changes still waiting belong to the time before the reset; a later flush would put them over
    // the defaults just written.
    state_cache_.render_states.clear_pending();
    // Stages beyond what the hardware reports are not touched, and the cache has room for no more
    // than stage_count.
    const std::uint32_t stages = std::min<std::uint32_t>(caps_.max_texture_blend_stages, d3d::stage_count);
    for (std::uint32_t stage = 0; stage < stages; ++stage) {
        for (const auto& [type, value] : default_stage_states()) {
            // The cache keeps the states of all stages in one row, so the position is stage times
            // states per stage, plus the state number.
            state_cache_.stage_states.store_applied(stage * d3d::stage_state_count + type, value);
            device_->set_texture_stage_state(stage, type, value);
        }
        // This state takes the stage's own number, 0 for stage 0, 1 for stage 1 and so on, and so
        // cannot come from the table shared by all stages.
        state_cache_.stage_states.store_applied(stage * d3d::stage_state_count + 11, stage);
        device_->set_texture_stage_state(stage, 11, stage);
    }
    state_cache_.stage_states.clear_pending();
    for (std::uint32_t stage = 0; stage < stages; ++stage)
        for (const auto& [type, value] : default_sampler_states()) {
            state_cache_.sampler_states.store_applied(stage * d3d::sampler_state_count + type, value);
            device_->set_sampler_state(stage, type, value);
        }
    state_cache_.sampler_states.clear_pending();
    state_cache_.reset_clip_planes();
    // The filter depends on what the hardware can do. It is set through the cache over the
    // defaults and therefore needs the flush below to reach the device.
    const TextureFilter filter = choose_texture_filter(3, caps_.texture_filter_caps);
    for (std::uint32_t stage = 0; stage < stages; ++stage) {
        state_cache_.set_sampler_state(stage, 5, filter.mag);
        state_cache_.set_sampler_state(stage, 6, filter.min);
        state_cache_.set_sampler_state(stage, 7, filter.mip);
    }
    state_cache_.flush_sampler_states(*device_);
    state_cache_.reset_bindings();
    // Must precede apply_viewport, which multiplies its fractions by these sizes. After a reset
    // the device draws into its back buffer again.
    target_width_ = back_buffer_width_;
    target_height_ = back_buffer_height_;
    max_anisotropy_ = caps_.max_anisotropy;
    probe_capabilities();
    apply_anisotropy();
    apply_viewport();
    // The copy of the back buffer is registered like any render target:
    // made now in immediate mode, else by the next creation pass.
    allocate_texture(&texture_resolver_.back_buffer_copy());
}

// Fills the capability record from the adapter and the device's capabilities, then points the
// render settings at it. It runs after each restore of the device and whenever the record is
// exchanged.
void D3DRenderDevice::probe_capabilities()
{
    d3d::AdapterIdentifier identifier;
    direct3d_->adapter_identifier(adapter_, &identifier);
    const auto accepts = [this](std::uint32_t usage, d3d::ResourceType type, d3d::Format format) {
        return !d3d::failed(direct3d_->check_device_format(adapter_, d3d::device_type_hal, d3d::Format::x8r8g8b8,
                                                           usage, type, format));
    };
    // A key is answered only when the record holds it with the kind
    // written (the format checks of the others are not made).
    RequirementValues& caps = *render_caps_;
    // The value comes as a function so that it is worked out only for a key the record holds as a
    // boolean; otherwise the driver is not asked.
    const auto set_boolean = [&caps](const char* key, const std::function<bool()>& value) {
        if (caps.boolean(key))
            caps.set_boolean(key, value());
    };
    const auto set_number = [&caps](const char* key, double value) { caps.set_number(key, value); };
    set_boolean("nv_chip", [&] { return identifier.vendor_id == 0x10DE || identifier.vendor_id == 0x12D2; });
    set_boolean("nv_shadow_buffer",
                [&] { return accepts(d3d::usage_depth_stencil, d3d::ResourceType::texture, d3d::Format::d24s8); });
    // A four-character code is passed as if it were a format. A driver that offers the feature
    // behind it accepts the code in the ordinary format check, so no surface has to be made to
    // find out.
    set_boolean("nv_depth_bound",
                [&] { return accepts(0, d3d::ResourceType::surface, d3d::four_cc('N', 'V', 'D', 'B')); });
    set_boolean("nv_shadow_buffer_null_render_target", [&] {
        return accepts(d3d::usage_render_target, d3d::ResourceType::surface, d3d::four_cc('N', 'U', 'L', 'L'));
    });
    set_boolean("ati_depth_texture_24", [&] {
        return accepts(d3d::usage_depth_stencil, d3d::ResourceType::texture, d3d::four_cc('D', 'F', '2', '4'));
    });
    set_boolean("ati_depth_texture_16", [&] {
        return accepts(d3d::usage_depth_stencil, d3d::ResourceType::texture, d3d::four_cc('D', 'F', '1', '6'));
    });
    set_number("max_anisotropy", double(float(caps_.max_anisotropy)));
    // More than 3 means that at least four targets can be drawn into at once, the same number
    // set_render_target accepts.
    set_boolean("mrt_support", [&] { return caps_.num_simultaneous_rts > 3; });
    // The major version is in the second byte of the version word: 0xFFFF0300 gives 3.
    set_number("ps_version", double((caps_.pixel_shader_version >> 8) & 0xFF));
    set_boolean("textures_4096x4096_support",
                [&] { return caps_.max_texture_width >= 4096 && caps_.max_texture_height >= 4096; });
    // The settings get a plain pointer and own nothing, so the destructor and set_render_caps have
    // to keep it from dangling.
    if (RenderSettings* settings = render_settings())
        settings->caps = render_caps_.get();
}

// Takes ownership of the record whose keys are to be answered; null stands for an empty one. With
// a device the answers are filled in at once, otherwise when a device is restored.
void D3DRenderDevice::set_render_caps(std::unique_ptr<RequirementValues> caps)
{
    if (!caps)
        caps = std::make_unique<RequirementRecord>();
    RenderSettings* settings = render_settings();
    // The settings are turned to the new record before the old one is destroyed by the assignment
    // below. A pointer to some other record is left alone.
    if (settings && settings->caps == render_caps_.get())
        settings->caps = caps.get();
    render_caps_ = std::move(caps);
    if (device_)
        probe_capabilities();
}

// Needs an existing device. It writes the configured level to the cache and the device together,
// so neither has to wait for a flush.
void D3DRenderDevice::apply_anisotropy()
{
    std::uint32_t level = 1;
    if (RenderSettings* settings = render_settings(); settings && settings->settings) {
        auto found = settings->settings->numbers.find("max_anisotropy");
        // The range is checked before the cast, since converting a double that does not fit is
        // undefined. Missing values, values below 1 and NaN keep level 1; 8.9 becomes 8.
        if (found != settings->settings->numbers.end() && found->second >= 1.0 && found->second < 4294967296.0)
            level = static_cast<std::uint32_t>(found->second);
    }
    const std::uint32_t stages = std::min<std::uint32_t>(caps_.max_texture_blend_stages, d3d::stage_count);
    for (std::uint32_t stage = 0; stage < stages; ++stage) {
        state_cache_.sampler_states.store_applied(stage * d3d::sampler_state_count + 10, level);
        device_->set_sampler_state(stage, 10, level);
    }
}

// The four values are fractions of the current target, not pixels: 0, 0, 0.5, 1 is its left half.
// They are kept, so a change of target needs only apply_viewport.
void D3DRenderDevice::set_viewport(float x, float y, float width, float height)
{
    viewport_[0] = x;
    viewport_[1] = y;
    viewport_[2] = width;
    viewport_[3] = height;
    apply_viewport();
}

void D3DRenderDevice::apply_viewport()
{
    // Each product is rounded to a float, then to the nearest integer (ties
    // to even).
    const auto pixels = [](float fraction, float size) {
        const float product = fraction * size;
        // Half of 1023 is 511.5 and becomes 512, half of 1021 is 510.5 and becomes 510. Negative
        // products and NaN fail the comparison and give 0, so the unsigned cast does not see them.
        return std::nearbyint(product) > 0.0f ? std::uint32_t(std::nearbyint(product)) : 0u;
    };
    d3d::Viewport viewport;
    viewport.x = pixels(viewport_[0], target_width_);
    viewport.y = pixels(viewport_[1], target_height_);
    viewport.width = pixels(viewport_[2], target_width_);
    viewport.height = pixels(viewport_[3], target_height_);
    viewport.min_z = 0.0f;
    viewport.max_z = 1.0f;
    // Without a device the matrix below is still worked out, so it fits the stored fractions at
    // all times.
    if (device_)
        device_->set_viewport(viewport);
    const float hw = float(viewport.width / 2);
    const float hh = float(viewport.height / 2);
    // viewport_ holds the four fractions first and then this 4 x 4 matrix. It maps -1..1 to pixels
    // with y pointing down: for 800 x 600 at the origin the halves are 400 and 300, and the point
    // (1, 1) lands on (800, 0).
    float* m = viewport_ + 4;
    const float matrix[16] = {hw, 0, 0, 0, 0, -hh, 0, 0, 0, 0, 1, 0, float(viewport.x) + hw, float(viewport.y) + hh,
                              0, 1};
    std::memcpy(m, matrix, sizeof matrix);
}

// The ramp is kept even without a device, and get_gamma_ramp returns this copy instead of asking
// the driver. Null changes nothing.
void D3DRenderDevice::set_gamma_ramp(const GammaRamp* ramp)
{
    if (!ramp)
        return;
    gamma_ramp_ = *ramp;
    if (device_) {
        d3d::DeviceGammaRamp device_ramp;
        std::memcpy(device_ramp.red, ramp->red, sizeof device_ramp.red);
        std::memcpy(device_ramp.green, ramp->green, sizeof device_ramp.green);
        std::memcpy(device_ramp.blue, ramp->blue, sizeof device_ramp.blue);
        device_->set_gamma_ramp(device_ramp);
    }
}

void D3DRenderDevice::get_gamma_ramp(GammaRamp* ramp)
{
    if (ramp)
        *ramp = gamma_ramp_;
}

// The cache is not given the device here, so the change waits there until the render states are
// flushed.
void D3DRenderDevice::set_wireframe(bool on)
{
    state_cache_.wireframe = on;
    state_cache_.set_render_state(8, on ? 2 : 3);
}

// Hands the waiting changes of all four groups to the device. Without one they stay in the cache.
void D3DRenderDevice::flush_states()
{
    if (!device_)
        return;
    state_cache_.flush_render_states(*device_);
    state_cache_.flush_texture_stage_states(*device_);
    state_cache_.flush_sampler_states(*device_);
    state_cache_.flush_clip_planes(*device_);
}

// Describes the memory device's back buffer, whose format has no alpha, while the layer's own has.
// It takes both devices; otherwise the description stays as constructed.
BackBufferDescription D3DRenderDevice::back_buffer_description() const
{
    BackBufferDescription description;
    if (!memory_device_ || !device_)
        return description;
    const d3d::PresentationParameters& parameters = memory_device_->parameters();
    description.format = engine_format_of(parameters.back_buffer_format);
    description.width = parameters.back_buffer_width;
    description.height = parameters.back_buffer_height;
    return description;
}

// Copies the memory device's back buffer into the image, without gaps between rows. False leaves
// the image as it was, because it is filled only after the last step that can fail.
bool D3DRenderDevice::read_back_buffer(BackBufferImage& image)
{
    namespace d3d = plat::d3d9;
    if (!memory_device_)
        return false;
    // Held to the end, so that no other thread resets or draws on the memory device between
    // fetching the buffer and copying it.
    plat::LockGuard guard(memory_device_->lock());
    d3d::Reference<d3d::Surface> target;
    d3d::SurfaceDescription description;
    if (d3d::failed(memory_device_->get_back_buffer(0, 0, target.out())) ||
        d3d::failed(target->get_description(&description)))
        return false;
    // Only the two formats of 4 bytes a pixel are accepted; the row size and the alpha loop below
    // rely on that.
    const std::uint32_t format = engine_format_of(description.format);
    if (format != pixel_formats::x8r8g8b8 && format != pixel_formats::a8r8g8b8)
        return false;
    d3d::Reference<d3d::Texture> copy;
    d3d::Reference<d3d::Surface> copy_surface;
    // A render target cannot be locked directly as a rule. Direct3D 9 copies it into a
    // system-memory surface, which must have the same size and format.
    if (d3d::failed(memory_device_->create_texture(description.width, description.height, 1, 0, description.format,
                                            d3d::Pool::system_memory, copy.out())) ||
        d3d::failed(copy->get_surface_level(0, copy_surface.out())) ||
        d3d::failed(memory_device_->get_render_target_data(target.get(), copy_surface.get())))
        return false;
    d3d::LockedRect locked;
    if (d3d::failed(copy_surface->lock_rect(&locked, nullptr, d3d::lock_read_only)))
        return false;
    constexpr std::size_t bytes_per_pixel = 4;
    const std::size_t row_bytes = std::size_t(description.width) * bytes_per_pixel;
    image.format = format;
    image.width = description.width;
    image.height = description.height;
    image.pixels.resize(row_bytes * description.height);
    // Source rows start a pitch apart and may carry padding; rows in the image follow each other
    // directly. At 800 pixels a row is 3200 bytes.
    for (std::uint32_t y = 0; y < description.height; ++y)
        std::memcpy(image.pixels.data() + y * row_bytes,
                    static_cast<const std::uint8_t*>(locked.bits) + std::size_t(y) * locked.pitch, row_bytes);
    copy_surface->unlock_rect();
    // A back buffer without alpha is opaque: its unused fourth byte reads
    // as full alpha, so that an image made of it is not transparent.
    if (format == pixel_formats::x8r8g8b8)
        for (std::size_t alpha = 3; alpha < image.pixels.size(); alpha += bytes_per_pixel)
            image.pixels[alpha] = 0xFF;
    return true;
}

void D3DRenderDevice::queue_shader_library(const std::string& name)
{
    // A name the registry can make no key of (an empty one) is refused
    // before it is registered: its registration would fail every creation
    // pass from then on.
    ShaderLibraryRegistry::key(name);
    shader_libraries_.push_back(name);
    resource_manager_.allocate_shader_library(name);
}

void D3DRenderDevice::begin_scene()
{
    scene_open_ = true;
    if (device_)
        device_->begin_scene();
}

// Only the lowest three bits of flags count: 8 clears nothing, and 9 acts like 1. Depth is cleared
// to 1, the far end of the range apply_viewport sets, and the stencil to 0.
void D3DRenderDevice::clear(std::uint32_t flags)
{
    if (!device_ || (flags & 7) == 0)
        return;
    device_->clear(0, nullptr, flags & 7, clear_colour_, 1.0f, 0);
}

// Clears a part of the viewport. The four edges run from -1 to 1 across it, with -1 at its left
// and top, and are cut off at its borders.
void D3DRenderDevice::clear_rect(const float r[4], std::uint32_t flags)
{
    if (!device_ || !r || (flags & 7) == 0)
        return;
    const float x = viewport_[0], y = viewport_[1], w = viewport_[2], h = viewport_[3];
    const auto edge = [](float value, float start, float size, float target) {
        // With a viewport starting at 0.5 and 0.5 wide on a target of 800 pixels, the value 0
        // gives 0.75 and so pixel 600; -1 gives pixel 400.
        float at = (value + 1.0f) * 0.5f * size + start;
        at = std::min(std::max(at, start), start + size); // NaN ends at the start
        // NaN passes through the clamp above, since its comparisons are false and std::max and
        // std::min then return their first argument. Only NaN differs from itself, which is what
        // this test uses.
        if (!(at == at))
            at = start;
        const float pixels = at * target;
        // The range is checked before the cast because converting a float that does not fit into
        // the integer is undefined.
        return std::int32_t(pixels >= 0.0f && pixels < 2147483647.0f ? pixels : 0.0f);
    };
    const d3d::Rect rect{edge(r[0], x, w, target_width_), edge(r[1], y, h, target_height_),
                         edge(r[2], x, w, target_width_), edge(r[3], y, h, target_height_)};
    device_->clear(1, &rect, flags & 7, clear_colour_, 1.0f, 0);
}

// Null means the back buffer for index 0 and no target for the others. Target 0 alone decides the
// size the viewport is worked out from. A texture without a usable colour surface is refused, and
// the previous target stays in place.
void D3DRenderDevice::set_render_target(std::uint32_t index, Texture* target)
{
    // The back buffer's texture stands for the device's own colour target.
    if (target && target->type_id() == tvx::type_ids::back_buffer_texture)
        target = nullptr;
    // An index outside 0 to 3 and a target that is already set are both ignored, which spares the
    // device the repeated calls end_scene makes.
    if (index >= 4 || state_cache_.colour_target(index) == target)
        return;
    if (!target) {
        if (device_)
            device_->set_render_target(index, nullptr);
        state_cache_.set_colour_target(index, nullptr);
        if (index == 0) {
            target_width_ = back_buffer_width_;
            target_height_ = back_buffer_height_;
            apply_viewport();
        }
        return;
    }
    // A texture cannot be drawn into while it is read from.
    if (const int stage = state_cache_.stage_of(target); stage >= 0 && device_)
        state_cache_.set_stage_texture(*device_, std::uint32_t(stage), nullptr);
    DeviceTexture* wrapper = state_cache_.resolver ? state_cache_.resolver(*target) : nullptr;
    const d3d::TargetSurface* surface = wrapper ? wrapper->surface() : nullptr;
    if (!surface || surface->is_depth_stencil())
        return;
    if (index == 0) {
        // The image's own size is preferred where it is not zero, and the surface's size fills in
        // for a missing one, each side by itself.
        const ImageInfo* info = target->image_info();
        target_width_ = float(info && info->width ? info->width : surface->width());
        target_height_ = float(info && info->height ? info->height : surface->height());
    }
    if (device_)
        device_->set_render_target(index, surface);
    state_cache_.set_colour_target(index, target);
    // Records that the texture now has drawn content, on the device texture and, for a simple
    // render target, on the scene's texture too.
    wrapper->drawn = true;
    if (target->is_a(tvx::type_ids::simple_render_target))
        static_cast<SimpleRenderTarget*>(target)->drawn = true;
    // Direct3D 9 sets the viewport to the whole surface when target 0 changes, so the stored
    // fractions have to be applied again, now with the new size.
    apply_viewport();
}

// Null goes back to the device's own depth buffer. A texture without a depth-stencil surface is
// refused before anything changes, so the device and the cache go on naming the same buffer.
void D3DRenderDevice::set_depth_buffer(Texture* depth)
{
    // The depth-stencil texture stands for the device's own depth buffer.
    if (depth && depth->type_id() == tvx::type_ids::depth_stencil_texture)
        depth = nullptr;
    if (state_cache_.depth_buffer == depth)
        return;
    const d3d::TargetSurface* surface = nullptr;
    if (depth) {
        DeviceTexture* wrapper = state_cache_.resolver ? state_cache_.resolver(*depth) : nullptr;
        surface = wrapper ? wrapper->surface() : nullptr;
        if (!surface || !surface->is_depth_stencil())
            return;
    }
    if (device_)
        device_->set_depth_stencil_surface(surface);
    state_cache_.depth_buffer = depth;
}

// The caller must provide width x height x bytes per pixel: a target of 256 x 128 at 4 bytes needs
// 131072. Rows are written without gaps. Without a device, on a mismatch or on a failed read the
// result is false.
bool D3DRenderDevice::read_target_pixels(std::uint8_t* destination, Texture* target)
{
    if (!destination || !target || !device_)
        return false;
    DeviceTexture* wrapper = state_cache_.resolver ? state_cache_.resolver(*target) : nullptr;
    const d3d::TargetSurface* surface = wrapper ? wrapper->bound_surface() : nullptr;
    if (!surface || surface->is_depth_stencil())
        return false;
    const ImageInfo* info = target->image_info();
    // The image's size and format decide how much the caller holds: they
    // must match the surface's (an image without a format holds 4 bytes a
    // pixel).
    if (!info || info->width != surface->width() || info->height != surface->height())
        return false;
    const std::uint32_t texel_bytes = d3d::target_pixel_bytes(surface->format());
    const std::uint32_t image_texel_bytes =
        info->format == pixel_formats::none ? 4u : pixel_format_bytes(info->format);
    if (texel_bytes == 0 || texel_bytes != image_texel_bytes)
        return false;
    const std::int32_t pitch = std::int32_t(surface->width() * texel_bytes);
    return !d3d::failed(device_->read_target_surface(*surface, destination, pitch));
}

// The order of this table is the order of drawing; the layer number only tells which pass takes an
// atom. Overlay, layer 4, is therefore drawn before additive, layer 3.
void D3DRenderDevice::build_render_passes()
{
    static const struct
    {
        std::uint32_t layer;
        const char* name;
        std::uint32_t sort_mode;
    } built_in[] = {{0, "background", pass_sort::independent},
                    {1, "ambient", pass_sort::shader_front_back},
                    {2, "transparent", pass_sort::back_front},
                    {4, "overlay", pass_sort::back_front},
                    {3, "additive", pass_sort::independent}};
    std::vector<RenderPass> passes;
    for (const auto& entry : built_in) {
        RenderPass pass;
        pass.layer = entry.layer;
        pass.name = script::idstring(entry.name);
        pass.sort_mode = entry.sort_mode;
        passes.push_back(std::move(pass));
    }
    set_render_passes(passes);
}

void D3DRenderDevice::render_passes(std::vector<RenderPass>& out)
{
    out.clear();
    for (const PassRecord& record : passes_)
        out.push_back(record.pass);
}

// Each pass gets a new, empty queue, so atoms waiting in the old list are dropped with it unless
// end_scene still holds that list. The new list is complete before it replaces the old one. The
// drawer's pass ids must follow at once, as they go by position.
void D3DRenderDevice::set_render_passes(const std::vector<RenderPass>& passes)
{
    std::vector<PassRecord> records;
    records.reserve(passes.size());
    for (const RenderPass& pass : passes)
        records.push_back({pass, std::make_shared<AtomQueue>()});
    passes_ = std::move(records);
    sync_pass_ids();
}

// Stores the atom's address, not a copy: the atom must live until end_scene has drawn it or
// forget_atom has removed it. False means that the pass does not exist.
bool D3DRenderDevice::queue_atom(const RenderAtomBase& atom, bool indexed, std::uint32_t pass)
{
    if (pass >= passes_.size())
        return false;
    // Passes that sort by diffuse texture key the atom by the device texture
    // of its texture 0 (an atlas piece's is its atlas's); 0 without one.
    const std::uint32_t sort_mode = passes_[pass].pass.sort_mode;
    // The key is worked out only for the three orders that compare it. It lies in the atom itself,
    // so an atom queued in several passes shares one.
    if (sort_mode == pass_sort::shader_diffuse_texture || sort_mode == pass_sort::diffuse_texture_shader ||
        sort_mode == pass_sort::shader_diffuse_texture_front_back) {
        const Texture* texture = atom.parameters ? atom.parameters->texture(0) : nullptr;
        if (texture && texture->is_a(tvx::type_ids::atlas_sub_texture))
            texture = static_cast<const AtlasSubTexture*>(texture)->parent;
        const auto* wrapper = texture ? static_cast<const D3DTvxTexture*>(texture->device_object) : nullptr;
        // Written by the device into the submitted (non-constant) atom.
        const_cast<RenderAtomBase&>(atom).texture_key = wrapper ? wrapper->serial : 0;
    }
    passes_[pass].queue->push_back({&atom, indexed});
    return true;
}

// An installed hook replaces drawing altogether. Pass -1 marks an immediate draw that came from no
// render pass. The cast to RenderAtom relies on indexed being true only for atoms that came
// through submit_atom_indexed.
void D3DRenderDevice::draw_now(const RenderAtomBase& atom, bool indexed, std::int32_t pass)
{
    if (atom_draw_hook_) {
        atom_draw_hook_(atom, indexed, pass);
        return;
    }
    // A custom method draws its shader's passes of the render pass; a
    // default one draws once, whichever pass queued it.
    if (AtomDrawer* drawer = atom_drawer())
        drawer->draw(atom, indexed ? static_cast<const RenderAtom*>(&atom) : nullptr, pass);
}

namespace {

// Whether the drawable's user clip planes cut the atom away: its bounding
// sphere, centred at the world matrix's translation carried into view space
// (depth negated), lies wholly beyond one of the planes.
bool outside_clip_planes(const RenderAtomBase& atom)
{
    ShaderParameterSource* source = atom.parameters;
    RasterizerSP* rasterizer = source ? source->rasterizer() : nullptr;
    BoundingVolumeSP* bounds = source ? source->bounding_volume() : nullptr;
    if (!rasterizer || !bounds)
        return false;
    const std::vector<float>& planes = rasterizer->clip_planes();
    const BoundingVolume* volume = bounds->bounding_volume();
    // A plane takes four numbers, so fewer than four mean no plane. Without planes or bounds the
    // atom is kept, as nothing shows it to be outside.
    if (planes.size() < 4 || !volume)
        return false;
    const TransformSP* transform = source->transform();
    const Matrix4& world = transform ? transform->world_matrix() : Matrix4::identity();
    const Matrix4& view = transform ? transform->view_matrix() : Matrix4::identity();
    const Vector3 seen = view.transform_point({world(3, 0), world(3, 1), world(3, 2)});
    const float x = seen.x, y = seen.y, z = -seen.z;
    // Each plane is a normal and a distance. For (1, 0, 0, 5) and radius 2, a centre at x = 8 lies
    // 3 beyond and is cut, one at x = 6 lies 1 beyond and stays. Comparing with the radius needs
    // normals of unit length. Numbers left over after the last full four are ignored.
    for (std::size_t i = 0; i + 4 <= planes.size(); i += 4)
        if (planes[i] * x + planes[i + 1] * y + planes[i + 2] * z - planes[i + 3] > volume->radius)
            return true;
    return false;
}

} // namespace

// Setting occlusion_disabled_ turns this test off for every atom, in immediate mode too.
bool D3DRenderDevice::culled_at_submission(const RenderAtomBase& atom) const
{
    return !occlusion_disabled_ && outside_clip_planes(atom);
}

// An atom is first tested against the clip planes, then drawn at once in immediate mode, or else
// queued. A default atom goes to the first pass with its layer only; if no pass has that layer, it
// is not drawn.
void D3DRenderDevice::submit_atom_indexed(const RenderAtom& atom)
{
    if (culled_at_submission(atom))
        return;
    if (immediate_mode_) {
        draw_now(atom, true, -1);
        return;
    }
    // A custom method's atom goes to every render pass its shader draws in.
    if (AtomDrawer* drawer = atom_drawer(); drawer && drawer->custom_passes(atom, &custom_passes_)) {
        for (std::uint32_t pass : custom_passes_)
            queue_atom(atom, true, pass);
        return;
    }
    for (std::uint32_t pass = 0; pass < passes_.size(); ++pass)
        if (passes_[pass].pass.layer == atom.layer) {
            queue_atom(atom, true, pass);
            return;
        }
}

// The same path as for indexed atoms, but the queue entry is marked as not indexed and the drawer
// gets no RenderAtom for it.
void D3DRenderDevice::submit_atom(const RenderAtomBase& atom)
{
    if (culled_at_submission(atom))
        return;
    if (immediate_mode_) {
        draw_now(atom, false, -1);
        return;
    }
    if (AtomDrawer* drawer = atom_drawer(); drawer && drawer->custom_passes(atom, &custom_passes_)) {
        for (std::uint32_t pass : custom_passes_)
            queue_atom(atom, false, pass);
        return;
    }
    for (std::uint32_t pass = 0; pass < passes_.size(); ++pass)
        if (passes_[pass].pass.layer == atom.layer) {
            queue_atom(atom, false, pass);
            return;
        }
}

// Has to be called before an atom with a queue entry is destroyed. It must not be called from
// inside a draw, as end_scene is then walking the queue and erasing would invalidate its
// iterators.
void D3DRenderDevice::forget_atom(const RenderAtomBase* atom)
{
    for (PassRecord& record : passes_) {
        AtomQueue& queue = *record.queue;
        queue.erase(std::remove_if(queue.begin(), queue.end(),
                                   [atom](const QueuedAtom& entry) { return entry.atom == atom; }),
                    queue.end());
    }
}

namespace {

// Distances compare as floats. A NaN distance is never less and counts as
// the farthest, which keeps the order a strict weak one.
bool nearer(const RenderAtomBase* a, const RenderAtomBase* b)
{
    // As NaN counts as the farthest, such atoms end up last in a front-to-back pass and first in a
    // back-to-front one.
    if (std::isnan(a->sort_depth))
        return false;
    return std::isnan(b->sort_depth) || a->sort_depth < b->sort_depth;
}

// Templates are ordered by address: the same in every sort of a run, and
// whole on 64-bit machines.
std::uintptr_t template_key(const RenderAtomBase* atom)
{
    return reinterpret_cast<std::uintptr_t>(atom->render_template);
}

// An atom without a template counts as 0 and so mixes with templates of that value; template_key
// then separates them by address.
std::int32_t template_sort_value(const RenderAtomBase* atom)
{
    return atom->render_template ? atom->render_template->sort_value : 0;
}

} // namespace

// Puts a pass's atoms into drawing order. The modes that group by template or texture bring equal
// ones together, so fewer changes are needed between draws.
void D3DRenderDevice::sort_queue(AtomQueue& queue, std::uint32_t mode) const
{
    using Entry = const QueuedAtom&;
    // Equal keys keep their submission order.
    switch (mode) {
    case pass_sort::front_back:
        std::stable_sort(queue.begin(), queue.end(), [](Entry a, Entry b) { return nearer(a.atom, b.atom); });
        break;
    case pass_sort::back_front:
        // The arguments are swapped instead of negating the result: "not nearer" would be true for
        // equal depths both ways, which is no valid order for the sort.
        std::stable_sort(queue.begin(), queue.end(), [](Entry a, Entry b) { return nearer(b.atom, a.atom); });
        break;
    case pass_sort::shader_front_back:
        // Depth decides only among atoms of the same template. A far atom can thus come before a
        // near one when its template's address is lower.
        std::stable_sort(queue.begin(), queue.end(), [](Entry a, Entry b) {
            if (template_key(a.atom) != template_key(b.atom))
                return template_key(a.atom) < template_key(b.atom);
            return nearer(a.atom, b.atom);
        });
        break;
    case pass_sort::shader:
        std::stable_sort(queue.begin(), queue.end(), [](Entry a, Entry b) {
            if (template_sort_value(a.atom) != template_sort_value(b.atom))
                return template_sort_value(a.atom) < template_sort_value(b.atom);
            return template_key(a.atom) < template_key(b.atom);
        });
        break;
    case pass_sort::shader_diffuse_texture:
        std::stable_sort(queue.begin(), queue.end(), [](Entry a, Entry b) {
            if (template_key(a.atom) != template_key(b.atom))
                return template_key(a.atom) < template_key(b.atom);
            return a.atom->texture_key < b.atom->texture_key;
        });
        break;
    case pass_sort::diffuse_texture_shader:
        std::stable_sort(queue.begin(), queue.end(), [](Entry a, Entry b) {
            if (a.atom->texture_key != b.atom->texture_key)
                return a.atom->texture_key < b.atom->texture_key;
            return template_key(a.atom) < template_key(b.atom);
        });
        break;
    case pass_sort::shader_diffuse_texture_front_back:
        std::stable_sort(queue.begin(), queue.end(), [](Entry a, Entry b) {
            if (template_key(a.atom) != template_key(b.atom))
                return template_key(a.atom) < template_key(b.atom);
            if (a.atom->texture_key != b.atom->texture_key)
                return a.atom->texture_key < b.atom->texture_key;
            return nearer(a.atom, b.atom);
        });
        break;
    // Any other mode, pass_sort::independent among them, leaves the queue in the order of
    // submission.
    default:
        break;
    }
}

// Draws the passes one after the other. For each it sets the targets, clears, sorts, draws and
// empties the queue, and then lets the pass's renderables draw. In immediate mode the atoms were
// drawn on submission, so only the scene is closed.
void D3DRenderDevice::end_scene()
{
    scene_open_ = false;
    if (immediate_mode_) {
        if (device_)
            device_->end_scene();
        return;
    }
    RenderSettings* settings = render_settings();
    // The settings may redirect the whole frame into a texture; null leaves it in the back buffer.
    // Passes without targets of their own draw here.
    Texture* settings_target = settings ? settings->render_target : nullptr;
    set_render_target(0, settings_target);
    // The pass list may change while renderables draw: walk a copy of the
    // records (their queues are shared, not copied).
    const std::vector<PassRecord> records = passes_;
    for (std::size_t p = 0; p < records.size(); ++p) {
        const RenderPass& pass = records[p].pass;
        AtomQueue& queue = *records[p].queue;
        // A pass with nothing queued is still entered when it has something to clear. Its
        // renderables below run in either case.
        if (!queue.empty() || pass.clear_flags != 0) {
            for (std::uint32_t j = 0; j < pass.targets.size() && j < 4; ++j)
                set_render_target(j, pass.targets[j]);
            if (pass.clear_flags != 0)
                clear(pass.clear_flags);
            sort_queue(queue, pass.sort_mode);
            // The queue is walked directly, so a draw must not queue atoms into the pass being
            // drawn.
            for (const QueuedAtom& entry : queue)
                draw_now(*entry.atom, entry.indexed, std::int32_t(p));
            // Entries last for one scene only. What the renderables submit below to a later pass
            // is drawn in this scene, while atoms for this pass wait for the next one and must
            // live that long.
            queue.clear();
            // A pass with its own targets must not leave them to the next: target 0 returns to the
            // frame's target and the others are switched off, as far as the hardware has them and
            // four at most.
            if (!pass.targets.empty()) {
                set_render_target(0, settings_target);
                const std::uint32_t targets = std::min<std::uint32_t>(caps_.num_simultaneous_rts, 4);
                for (std::uint32_t j = 1; j < targets; ++j)
                    set_render_target(j, nullptr);
            }
        }
        // The copied records share their queues with passes_, so atoms submitted here reach the
        // passes still to come, as long as the pass list has not been replaced.
        if (!pass_renderables_disabled_)
            for (Renderable* renderable : pass.renderables)
                if (renderable)
                    renderable->render(*this);
    }
    if (device_)
        device_->end_scene();
}

// Runs on the device's thread and needs a device, which present() checks beforehand.
void D3DRenderDevice::show_video_frame()
{
    std::vector<std::uint8_t> frame;
    std::uint32_t width = 0, height = 0;
    {
        std::lock_guard<std::mutex> guard(video_frame_lock_);
        if (video_frame_.empty())
            return;
        // Swapping leaves the shared buffer empty, so a frame is shown once, and the lock is held
        // only for the exchange. The player's thread does not wait for the slower write to the
        // back buffer.
        frame.swap(video_frame_);
        width = video_frame_width_;
        height = video_frame_height_;
    }
    // A frame of another size (from before a mode switch) is dropped.
    device_->write_back_buffer(frame.data(), std::int32_t(width * 4), width, height);
}

// Returns whether the frame counts as shown. When the device is lost it returns false, also in the
// call that brings the device back, as that frame never reached the screen.
bool D3DRenderDevice::present()
{
    ++frames_;
    last_world_view_ports_ = world_view_ports_;
    world_view_ports_ = 0;
    // The frame's counts: the state cache's counters since the last present.
    // A counter below its value then was restarted by a device release or
    // reset in between, and counts this frame's alone.
    const auto since_present = [](std::uint32_t now, std::uint32_t then) {
        // With 100 at the last present and 130 now the frame counts 30. With 12 now the counter
        // has started again, and 12 is the count.
        return now >= then ? now - then : now;
    };
    const FrameStatistics counted{state_cache_.draws, state_cache_.triangles, state_cache_.texture_switches};
    last_frame_statistics_.batches = since_present(counted.batches, counted_at_present_.batches);
    last_frame_statistics_.triangles = since_present(counted.triangles, counted_at_present_.triangles);
    last_frame_statistics_.texture_switches =
        since_present(counted.texture_switches, counted_at_present_.texture_switches);
    counted_at_present_ = counted;
    if (!device_ || !memory_device_)
        return false;
    // Goes into the back buffer before the present below, so the waiting video frame appears with
    // this frame and covers what was drawn.
    show_video_frame();
    // The presenter may not run, and a result left from an earlier frame would then be read below.
    // The flag tells it that the back buffer already holds the picture.
    last_present_result_ = d3d::ok;
    presenting_frame_ = true;
    d3d::Result result = memory_device_->present();
    presenting_frame_ = false;
    // Two results are joined: a failure of the memory device counts first, otherwise the one the
    // presenter got from the layer's device.
    if (!d3d::failed(result))
        result = last_present_result_;
    // Any failure but a lost device counts as a presented frame.
    if (result != d3d::error_device_lost) {
        texture_resolver_.clear_render_targets(false);
        return true;
    }
    ++failed_presents_;
    // Lost: wait until the device may be reset, then rebuild it.
    if (device_->test_cooperative_level() != d3d::error_device_not_reset)
        return false;
    // The same order as in set_mode. If the reset fails, the method leaves with everything
    // released and a later present can try again.
    release_before_reset();
    if (d3d::failed(device_->reset(present_parameters_)))
        return false;
    restore_device_state();
    resource_manager_.attach(device_->resources(), caps_.decl_types);
    resource_manager_.allocate_all();
    return false;
}

void D3DRenderDevice::allocate_indices(IndexProducer* producer)
{
    if (producer)
        resource_manager_.allocate_indices(*producer);
}

void D3DRenderDevice::allocate_geometry(GeometryProducer* producer)
{
    if (producer)
        resource_manager_.allocate_geometry(*producer);
}

} // namespace tvx::wd3d

namespace tvx::wd3d {

// Makes the drawer on first use and again when the device has changed; null without a device.
// Callers should come through here for each draw, because the shared shader context is refreshed
// on the way.
AtomDrawer* D3DRenderDevice::atom_drawer()
{
    if (!device_)
        return nullptr;
    if (!atom_drawer_ || shader_context_.layer != device_.get()) {
        // The old drawer goes first, since it holds a plain pointer to the buffer source that is
        // replaced below. The context gets its device and cache before the new drawer is given its
        // address.
        atom_drawer_.reset();
        shader_context_.layer = device_.get();
        shader_context_.cache = &state_cache_;
        buffer_source_ = std::make_unique<DeviceBufferSource>(resource_manager_, &frames_);
        atom_drawer_ = std::make_unique<AtomDrawer>(&shader_context_, buffer_source_.get());
        sync_pass_ids();
        atom_drawer_->set_shader_libraries(shader_library_registry_.get());
    }
    // These values can change between draws without the drawer being told, so they are copied at
    // every call. The drawer and the shader objects share this one context by pointer.
    shader_context_.caps = caps_;
    shader_context_.settings = render_settings();
    shader_context_.frame = view_frames_;
    shader_context_.ready = device_ready_;
    // The target's size and the view port the next draws go to, for the
    // shaders that read them.
    shader_context_.target_width = target_width_;
    shader_context_.target_height = target_height_;
    std::copy_n(viewport_, 4, shader_context_.view_port);
    return atom_drawer_.get();
}

} // namespace tvx::wd3d

// Shader libraries and lights.
namespace tvx::wd3d {

// Position in the drawer's list must equal position in passes_, because the pass numbers the
// drawer returns are used as queue indices. Without a drawer nothing is done; atom_drawer() calls
// this when it makes one.
void D3DRenderDevice::sync_pass_ids()
{
    if (!atom_drawer_)
        return;
    atom_drawer_->pass_ids.clear();
    for (const PassRecord& record : passes_)
        atom_drawer_->pass_ids.push_back(record.pass.name);
}

// Builds the shader objects on first demand, each holding a pointer to the one before: cache,
// maker, registry. Null without a device, since shaders are made on one.
ShaderLibraryRegistry* D3DRenderDevice::shader_library_registry()
{
    AtomDrawer* drawer = atom_drawer();
    if (!drawer)
        return nullptr;
    if (!shader_library_registry_) {
        shader_cache_ = std::make_unique<ShaderCache>(&shader_context_);
        shader_maker_ = std::make_unique<CustomShaderMaker>(
            CustomShaderSupport{&shader_context_, shader_cache_.get(), {}, nullptr});
        shader_library_registry_ = std::make_unique<ShaderLibraryRegistry>(
            shader_maker_.get(), object_types_, ShaderLibraryRegistry::Opener{},
            [](const std::map<script::idstring, std::uint32_t>& numbers) {
                if (RenderSystem* system = RenderSystem::instance_or_null())
                    system->database().number_methods(numbers);
            });
        drawer->set_shader_libraries(shader_library_registry_.get());
    }
    return shader_library_registry_.get();
}

// Does nothing without a device.
void D3DRenderDevice::load_shader_library(const std::string& name)
{
    ShaderLibraryRegistry* registry = shader_library_registry();
    if (!registry)
        return;
    // Texture names in the shaders are looked up while they are made.
    shader_maker_->support().named_textures = named_textures_;
    registry->load(name);
    // The drawer may still take a shader of the earlier library for the one in use; forgetting
    // makes the next draw apply its shader anew. It exists here, because a registry is returned
    // only when there is a drawer.
    atom_drawer_->forget_applied_shaders();
}

// Removes the name from the list however often it was queued, and the library from the registry if
// there is one. The key is made first, so a name that cannot have one is refused before anything
// changes.
void D3DRenderDevice::unload_shader_library(const std::string& name)
{
    ShaderLibraryRegistry::key(name);
    // The library's registration stays: the next creation pass (a reset, the
    // next main script) loads it again.
    shader_libraries_.erase(std::remove(shader_libraries_.begin(), shader_libraries_.end(), name),
                            shader_libraries_.end());
    if (shader_library_registry_) {
        shader_library_registry_->remove(name);
        if (atom_drawer_)
            atom_drawer_->forget_applied_shaders();
    }
}

// Detaches the drawer first, so that it keeps no pointer to the registry. The three objects then
// go in the reverse order of their making, as each uses the one before it.
void D3DRenderDevice::release_shader_libraries()
{
    if (atom_drawer_) {
        atom_drawer_->set_shader_libraries(nullptr);
        atom_drawer_->forget_applied_shaders();
    }
    shader_library_registry_.reset();
    shader_maker_.reset();
    shader_cache_.reset();
}

void D3DRenderDevice::number_custom_render_methods()
{
    RenderSystem* system = RenderSystem::instance_or_null();
    if (!system)
        return;
    // Stands for "no libraries loaded", so the database is numbered through the same call with or
    // without a registry. It is static so that the reference stays valid.
    static const std::map<script::idstring, std::uint32_t> none;
    system->database().number_methods(shader_library_registry_ ? shader_library_registry_->shader_numbers()
                                                               : none);
}

// Light slots belong to the atom drawer, so without one no slot is held and there is nothing to
// give back.
void D3DRenderDevice::release_light(Light* light)
{
    if (atom_drawer_ && light)
        atom_drawer_->lights().release_light(light);
}

} // namespace tvx::wd3d
