#pragma once
// The renderer settings: the list of display adapters and the default renderer
// configuration file that is written when the settings cannot be read (and by
// the option -c). The parameters the render device is set up with live with
// the device (d3d9/d3d_render_device_parameters.h).

#include "application/display_adapters.h"
#include "d3d9/d3d_render_device_parameters.h"

#include <string>
#include <utility>
#include <vector>

namespace tvx {
class Context;
}

// The adapters for the configuration: modes below 800 x 600 removed, unless
// that leaves no mode on any adapter, in which case every mode is kept.
std::vector<tvx::wd3d::AdapterInfo> get_display_adapters();

// The text of the default renderer configuration for these adapters.
// windowed_flag_false: the "windowed" value written is "false" when set.
std::string default_renderer_config_text(const std::vector<tvx::wd3d::AdapterInfo>& adapters,
                                         bool default_to_fullscreen);

// The index of the mode closest to 800 x 600 at 60 Hz (single precision, the
// earlier mode wins a tie); -1 for an adapter without modes.
int closest_default_mode(const tvx::wd3d::AdapterInfo& adapter);

// Writes the default configuration to the file (empty: "renderer_settings.xml").
// Through the context's virtual file system when a context is given,
// otherwise to the operating-system path (relative to the working directory
// unless absolute), asking for full screen unless the context says otherwise.
// Returns false when no adapter has a display mode (only the failure comment is
// written then). Throws when the adapters cannot be enumerated or the file
// cannot be written.
bool write_default_renderer_config(const std::string& file_name, const tvx::Context* context);
