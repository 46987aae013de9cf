#include "d3d9/d3d_render_device.h"

#include "platform/window/window_surface.h"

#include <cstring>
#include <string>

namespace tvx::wd3d {

std::uint32_t engine_format_of(plat::d3d9::Format format)
{
    switch (format) {
    case plat::d3d9::Format::a8r8g8b8:
        return 11;
    case plat::d3d9::Format::x8r8g8b8:
        return 10;
    case plat::d3d9::Format::r5g6b5:
        return 3;
    case plat::d3d9::Format::d24s8:
        return 19;
    case plat::d3d9::Format::unknown:
        break;
    }
    return 27;
}

void D3DResourceAllocator::create(Creation creation)
{
    if (!creation)
        return;
    if (immediate_creation_)
        creation();
    else
        queue_.push_back(std::move(creation));
}

void D3DResourceAllocator::create_queued_resources()
{
    // A creation may queue more; those run in this pass as well.
    for (std::size_t i = 0; i < queue_.size(); ++i) {
        Creation creation = std::move(queue_[i]);
        creation();
    }
    queue_.clear();
}

D3DRenderDevice::D3DRenderDevice()
{
    // The identity ramp, as a display starts with.
    for (int i = 0; i < 256; ++i) {
        const auto value = static_cast<std::uint16_t>(i * 257);
        gamma_ramp_.red[i] = gamma_ramp_.green[i] = gamma_ramp_.blue[i] = value;
    }
}

D3DRenderDevice::~D3DRenderDevice()
{
    release_device();
}

namespace {

// A side of the resolution truncated toward zero; 0 when unusable.
std::uint32_t side_of(float value)
{
    if (!(value >= 1.0f) || value >= float(D3DRenderDevice::max_back_buffer_side) + 1.0f)
        return 0;
    return static_cast<std::uint32_t>(value);
}

} // namespace

bool D3DRenderDevice::set_mode(const RenderDeviceParameters& parameters)
{
    const auto* direct3d = dynamic_cast<const D3DRenderDeviceParameters*>(&parameters);
    if (!direct3d)
        return false;
    const std::pair<float, float> resolution = direct3d->resolution();
    plat::d3d9::PresentationParameters presentation;
    presentation.back_buffer_width = side_of(resolution.first);
    presentation.back_buffer_height = side_of(resolution.second);
    presentation.back_buffer_format = plat::d3d9::Format::x8r8g8b8;
    presentation.windowed = direct3d->windowed();
    presentation.refresh_rate =
        direct3d->refresh_rate() > 0 ? static_cast<std::uint32_t>(direct3d->refresh_rate()) : 0;
    if (presentation.back_buffer_width == 0 || presentation.back_buffer_height == 0)
        return false;
    void* native_window = direct3d->native_window;
    if (!device_) {
        plat::d3d9::Result result = plat::d3d9::ok;
        device_ = plat::d3d9::Device::create(presentation, &result);
        if (!device_)
            return false;
    } else {
        plat::LockGuard guard(device_->lock());
        if (plat::d3d9::failed(device_->reset(presentation)))
            return false;
    }
    device_->set_presenter(plat::window_presenter(native_window));
    return true;
}

void D3DRenderDevice::release_device()
{
    if (!device_)
        return;
    device_->release();
    device_ = nullptr;
}

void D3DRenderDevice::set_viewport(float x, float y, float width, float height)
{
    viewport_[0] = x;
    viewport_[1] = y;
    viewport_[2] = width;
    viewport_[3] = height;
}

void D3DRenderDevice::set_gamma_ramp(const GammaRamp* ramp)
{
    if (ramp)
        gamma_ramp_ = *ramp;
}

void D3DRenderDevice::get_gamma_ramp(GammaRamp* ramp)
{
    if (ramp)
        *ramp = gamma_ramp_;
}

BackBufferDescription D3DRenderDevice::back_buffer_description() const
{
    BackBufferDescription description;
    if (!device_)
        return description;
    const plat::d3d9::PresentationParameters& parameters = device_->parameters();
    description.format = engine_format_of(parameters.back_buffer_format);
    description.width = parameters.back_buffer_width;
    description.height = parameters.back_buffer_height;
    return description;
}

bool D3DRenderDevice::read_back_buffer(BackBufferImage& image)
{
    namespace d3d = plat::d3d9;
    if (!device_)
        return false;
    plat::LockGuard guard(device_->lock());
    d3d::Reference<d3d::Surface> target;
    d3d::SurfaceDescription description;
    if (d3d::failed(device_->get_back_buffer(0, 0, target.out())) ||
        d3d::failed(target->get_description(&description)))
        return false;
    const std::uint32_t format = engine_format_of(description.format);
    if (format != engine_format_x8r8g8b8 && format != engine_format_a8r8g8b8)
        return false;
    d3d::Reference<d3d::Texture> copy;
    d3d::Reference<d3d::Surface> copy_surface;
    if (d3d::failed(device_->create_texture(description.width, description.height, 1, 0, description.format,
                                            d3d::Pool::system_memory, copy.out())) ||
        d3d::failed(copy->get_surface_level(0, copy_surface.out())) ||
        d3d::failed(device_->get_render_target_data(target.get(), copy_surface.get())))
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
    for (std::uint32_t y = 0; y < description.height; ++y)
        std::memcpy(image.pixels.data() + y * row_bytes,
                    static_cast<const std::uint8_t*>(locked.bits) + std::size_t(y) * locked.pitch, row_bytes);
    copy_surface->unlock_rect();
    return true;
}

void D3DRenderDevice::queue_shader_library(const std::string& name)
{
    shader_libraries_.push_back(name);
}

void D3DRenderDevice::begin_scene()
{
    scene_open_ = true;
}

void D3DRenderDevice::clear(std::uint32_t flags)
{
    if (device_ && (flags & 1))
        device_->clear(0, nullptr, 1, clear_colour_, 1.0f, 0);
}

void D3DRenderDevice::end_scene()
{
    scene_open_ = false;
}

bool D3DRenderDevice::present()
{
    last_world_view_ports_ = world_view_ports_;
    world_view_ports_ = 0;
    if (!device_)
        return false;
    if (plat::d3d9::failed(device_->present())) {
        ++failed_presents_;
        return false;
    }
    ++frames_;
    return true;
}

} // namespace tvx::wd3d
