#pragma once
// A recording layer with a 16 x 8 back buffer, and a state cache and a
// shader context bound to it, for tests of what the device's drawing code
// sends to the layer.

#include "d3d9/device_state_cache.h"
#include "d3d9/shader_context.h"
#include "platform/d3d9/recording_layer.h"

#include <memory>

namespace d3d9_test {

struct RecordingContext
{
    RecordingContext()
    {
        journal = plat::d3d9::make_recording_journal();
        direct3d = plat::d3d9::create_recording_direct3d(journal);
        plat::d3d9::PresentParameters parameters;
        parameters.back_buffer_width = 16;
        parameters.back_buffer_height = 8;
        direct3d->create_device(0, plat::d3d9::device_type_hal, nullptr, 0, parameters, &layer);
        context.layer = layer.get();
        context.cache = &cache;
        layer->get_device_caps(&context.caps);
    }
    plat::d3d9::RecordingDevice& recorded() { return static_cast<plat::d3d9::RecordingDevice&>(*layer); }

    std::shared_ptr<plat::d3d9::RecordingJournal> journal;
    std::unique_ptr<plat::d3d9::Direct3D> direct3d;
    std::unique_ptr<plat::d3d9::GraphicsDevice> layer;
    tvx::wd3d::DeviceStateCache cache;
    tvx::wd3d::ShaderContext context;
};

} // namespace d3d9_test
