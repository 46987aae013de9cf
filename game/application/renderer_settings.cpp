/*
 * Builds the default renderer configuration from the display adapters found and writes it to a
 * file. write_default_renderer_config runs the whole path: it gets the filtered adapters, turns
 * them into text, and writes that through the context's virtual file system or, without one, with
 * the C library. The text lists the adapters and their modes in an XML comment, followed by one
 * d3d_device entry, or by a failure comment when no adapter has a mode.
 */
#include "application/renderer_settings.h"

#include "application/context.h"
#include "utility/archive.h"
#include "utility/virtual_file_system.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

std::vector<tvx::wd3d::AdapterInfo> get_display_adapters()
{
    std::vector<tvx::wd3d::AdapterInfo> adapters;
    tvx::wd3d::enumerate_adapters(adapters);
    tvx::wd3d::remove_display_modes(adapters, {800.0f, 600.0f});
    // The filter may have emptied every mode list, so the adapters are enumerated again and left
    // unfiltered.
    if (tvx::wd3d::adapters_have_no_modes(adapters))
        tvx::wd3d::enumerate_adapters(adapters);
    return adapters;
}

int closest_default_mode(const tvx::wd3d::AdapterInfo& adapter)
{
    int best = -1;
    float best_distance = 0.0f;
    for (size_t i = 0; i < adapter.modes.size(); ++i) {
        const tvx::wd3d::DisplayModeInfo& mode = adapter.modes[i];
        float dw = mode.width - 800.0f;
        float dh = mode.height - 600.0f;
        float dr = float(mode.refresh_rate) - 60.0f;
        // Pixels and hertz weigh the same. 1024 x 768 at 60 Hz lies sqrt(224 * 224 + 168 * 168) =
        // 280 away, while 800 x 600 at 75 Hz lies only 15 away and is preferred.
        float distance = std::sqrt(dw * dw + dh * dh + dr * dr);
        if (best < 0 || distance < best_distance) {
            best = int(i);
            best_distance = distance;
        }
    }
    return best;
}

namespace {

// Values outside the 32-bit range, and NaN, which fails both comparisons, give the text of the
// smallest 32-bit integer. 1279.9 gives "1279".
std::string whole(float value)
{
    // Truncated toward zero, as the configuration's integers are written.
    if (!(value > -2147483648.0f && value < 2147483648.0f))
        return "-2147483648";
    return std::to_string(static_cast<long long>(value));
}

} // namespace

std::string default_renderer_config_text(const std::vector<tvx::wd3d::AdapterInfo>& adapters,
                                         bool default_to_fullscreen)
{
    std::string text = "<!--\n\n\tHardware supported configurations:\n\n";
    for (const tvx::wd3d::AdapterInfo& adapter : adapters) {
        text += "\tAdapter: " + adapter.description + "\n";
        text += "\t\t(Driver: " + adapter.driver + ")\n\n";
        text += "\t\tModes (width x height x refresh):\n";
        for (const tvx::wd3d::DisplayModeInfo& mode : adapter.modes)
            text += "\t\t\t" + whole(mode.width) + "x" + whole(mode.height) + "x" +
                    std::to_string(mode.refresh_rate) + "\n";
        text += "\n";
    }
    text += "-->\n";

    // The entry takes the first adapter that has a mode (the first adapter may
    // have none while another has some).
    const tvx::wd3d::AdapterInfo* chosen = nullptr;
    for (const tvx::wd3d::AdapterInfo& adapter : adapters) {
        if (!adapter.modes.empty()) {
            chosen = &adapter;
            break;
        }
    }
    if (!chosen) {
        text += "<!-- FAILED WRITING DEFAULT CONFIGURATION, NO AVAILABLE DISPLAY MODES ON ANY ADAPTERS -->\n";
        return text;
    }
    // The chosen adapter has at least one mode, so the index cannot be -1 here.
    const tvx::wd3d::DisplayModeInfo& mode = chosen->modes[size_t(closest_default_mode(*chosen))];
    text += "<renderer_config>\n";
    text += "\t<d3d_device\n";
    text += "\t\tadapter = \"" + chosen->description + "\"\n";
    text += "\t\tresolution = \"" + whole(mode.width) + " " + whole(mode.height) + "\"\n";
    text += std::string("\t\twindowed = \"") + (default_to_fullscreen ? "false" : "true") + "\"\n";
    text += "\t\trefresh_rate = \"" + std::to_string(mode.refresh_rate) + "\"\n";
    text += "\t/>\n";
    text += "</renderer_config>\n";
    return text;
}

bool write_default_renderer_config(const std::string& file_name, const tvx::Context* context)
{
    std::string name = file_name.empty() ? "renderer_settings.xml" : file_name;
    tvx::VirtualFileSystem* vfs = context != nullptr ? context->file_system.get() : nullptr;
    bool used_bundles = vfs ? vfs->use_bundles() : false;
    if (vfs)
        vfs->set_use_bundles(false);
    // Puts the bundle setting back on every way out, including an exception from the enumeration
    // or from the write.
    struct Restore
    {
        tvx::VirtualFileSystem* vfs;
        bool used_bundles;
        ~Restore()
        {
            if (vfs)
                vfs->set_use_bundles(used_bundles);
        }
    } restore{vfs, used_bundles};

    std::vector<tvx::wd3d::AdapterInfo> adapters = get_display_adapters();
    // Without a context (the option -c) the configuration asks for full screen.
    bool fullscreen = context != nullptr ? context->default_to_fullscreen : true;
    std::string text = default_renderer_config_text(adapters, fullscreen);
    if (vfs) {
        tvx::Archive archive = vfs->open(name, "w");
        archive.checked_write(text.data(), static_cast<std::uint32_t>(text.size()));
    } else {
        // Binary mode keeps the line ends as they are in the text, without translation on Windows.
        std::FILE* file = std::fopen(name.c_str(), "wb");
        if (!file)
            throw std::runtime_error("Cannot write " + name);
        bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        // fclose stands first in the expression so that the file is closed even after a short
        // write. Its own result counts too, because buffered data may fail to reach the disk only
        // then.
        written = std::fclose(file) == 0 && written;
        if (!written)
            throw std::runtime_error("Cannot write " + name);
    }
    return !tvx::wd3d::adapters_have_no_modes(adapters);
}
