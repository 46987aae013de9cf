/*
 * Routes requests about buffers, textures, lights, atoms and render methods to whichever device is
 * current. Each forwarding function looks the device up afresh through the global holder, so a
 * change made with set_device counts from the next call. A request that finds no device is
 * dropped, not stored for a later one.
 */
#include "render/device/render_device_holder.h"

#include "render/device/render_device.h"
#include "utility/error_with_c_stack.h"

namespace tvx {

// Constant initialisation makes this null before any static constructor runs, so even calls that
// early see no holder.
RenderDeviceHolder* render_device_holder = nullptr;

RenderDeviceHolder::RenderDeviceHolder()
{
    // Throwing before the assignment leaves the first holder registered; the destructor does not
    // run for an object whose constructor threw.
    if (render_device_holder != nullptr)
        throw ErrorWithCStack("RenderDeviceHolder: a second render-device holder was made while one exists");
    render_device_holder = this;
}

RenderDeviceHolder::~RenderDeviceHolder()
{
    if (render_device_holder == this)
        render_device_holder = nullptr;
}

RenderDeviceHolder* RenderDeviceHolder::instance()
{
    return render_device_holder;
}

RenderDevice* current_render_device()
{
    // No holder and a holder without a device both come out as null, so callers need a single
    // test.
    return render_device_holder ? render_device_holder->device() : nullptr;
}

void render_device_upload_indices(IndexProducer* producer)
{
    if (RenderDevice* device = current_render_device())
        device->allocate_indices(producer);
}

void render_device_upload_geometry(GeometryProducer* producer)
{
    if (RenderDevice* device = current_render_device())
        device->allocate_geometry(producer);
}

void render_device_upload_texture(Texture* texture)
{
    if (RenderDevice* device = current_render_device())
        device->allocate_texture(texture);
}

void render_device_forget_atom(const RenderAtomBase* atom)
{
    if (RenderDevice* device = current_render_device())
        device->forget_atom(atom);
}

void render_device_release_indices(IndexProducer* producer)
{
    if (RenderDevice* device = current_render_device())
        device->release_indices(producer);
}

void render_device_release_geometry(GeometryProducer* producer)
{
    if (RenderDevice* device = current_render_device())
        device->release_geometry(producer);
}

void render_device_release_texture(Texture* texture)
{
    if (RenderDevice* device = current_render_device())
        device->forget_texture(texture);
}

void render_device_release_light(Light* light)
{
    if (RenderDevice* device = current_render_device())
        device->release_light(light);
}

void render_device_methods_changed()
{
    // No method list is passed along; the device is only told to number them again.
    if (RenderDevice* device = current_render_device())
        device->number_custom_render_methods();
}

} // namespace tvx
