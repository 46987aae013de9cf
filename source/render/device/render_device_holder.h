#pragma once
// The render-device holder: scene objects never hold the render device.
// Textures, producers, lights and render atoms reach the current device only
// through the process-wide holder and the operations below, each of which
// does nothing while no holder or no device is set. So scenes can be loaded,
// changed and destroyed before a device exists, with the null render device
// (which never registers) and across a change of device.
//
// The render system owns the holder; a device stores itself in it when made
// and clears it when destroyed. Main thread only.

namespace tvx {

class RenderDevice;
class IndexProducer;
class GeometryProducer;
class Texture;
class Light;
struct RenderAtomBase;

class RenderDeviceHolder
{
  public:
    // Becomes the process-wide holder, with no device; a second holder while
    // one exists throws ErrorWithCStack.
    RenderDeviceHolder();
    // Clears the process-wide holder when it is this one.
    ~RenderDeviceHolder();
    RenderDeviceHolder(const RenderDeviceHolder&) = delete;
    RenderDeviceHolder& operator=(const RenderDeviceHolder&) = delete;

    // The process-wide holder, or null.
    static RenderDeviceHolder* instance();

    RenderDevice* device() const { return device_; }
    void set_device(RenderDevice* device) { device_ = device; }

  private:
    RenderDevice* device_ = nullptr;
};

// The process-wide holder: set while a holder exists, else null.
extern RenderDeviceHolder* render_device_holder;

// The device of the process-wide holder, or null.
RenderDevice* current_render_device();

// Create (or queue for creation) the device buffers and textures.
void render_device_upload_indices(IndexProducer* producer);
void render_device_upload_geometry(GeometryProducer* producer);
void render_device_upload_texture(Texture* texture);
// The device forgets a render atom that is being destroyed.
void render_device_forget_atom(const RenderAtomBase* atom);
// Release the device objects of destroyed or unloaded objects.
void render_device_release_indices(IndexProducer* producer);
void render_device_release_geometry(GeometryProducer* producer);
void render_device_release_texture(Texture* texture);
void render_device_release_light(Light* light);
// The render-method set has changed: the device numbers the custom methods.
void render_device_methods_changed();

} // namespace tvx
