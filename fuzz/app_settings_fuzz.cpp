// The application's own settings files, each read as the application reads
// it: the scene configuration (scenes.xml) into the scene table, the
// renderer settings into the render-device parameters, the level list, the
// GPU database through the system information's rating, the video texture
// pool, and the sound device settings. The data folder is mounted by the
// context as at start-up, and the application object is the real one.
//
// Input: the first byte chooses the file (its low bits, modulo the number of
// files); with its high bit set the rest is the file itself (seeds from the
// demo, the new-game template and the tests), otherwise it drives the
// grammar (fuzz/support/xml_grammar.h) over the file's own names. Every file
// must be read, or refused with the exception the application reports
// ("[Application::setup_scenes] Failed loading scene config file!", a pool
// texture size out of range), never crash, hang or allocate without bound.
#include "application/application.h"
#include "application/context.h"
#include "application/system_info.h"
#include "fuzz/support/render_device.h"
#include "fuzz/support/temp_data_folder.h"
#include "fuzz/support/xml_grammar.h"
#include "platform/sound/openal.h"
#include "scene/video_texture.h"
#include "sound/openal_device_info.h"
#include "utility/texture_file_index.h"
#include "utility/xml_document.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::script::idstring;

// One of the frames a video texture of the pool may be asked for.
class FuzzVideoFrames : public tvx::VideoFrameSource
{
  public:
    FuzzVideoFrames(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    bool is_open() const override { return true; }
    void pause() override {}
    void resume() override {}
    bool advance() override { return true; }
    bool copy_frame(std::uint8_t* destination, std::int32_t pitch, std::uint32_t) override
    {
        for (std::uint32_t row = 0; row < height_; ++row)
            destination[std::size_t(row) * std::size_t(pitch) + width_ * 4 - 1] = 0xff;
        return true;
    }

  private:
    std::uint32_t width_;
    std::uint32_t height_;
};

struct SettingsFile
{
    const char* path;
    fuzz::XmlVocabulary words;
    void (*read)(tvx::Application& app, const char* path, std::uint8_t selector);
};

void read_scene_config(tvx::Application& app, const char* path, std::uint8_t)
{
    try {
        app.setup_scenes(path);
        for (auto& [name, entry] : app.scenes())
            if (entry.scene != nullptr)
                entry.scene->startup();
    } catch (const std::exception&) {
    }
    // The next input starts from a table with the World only.
    for (auto it = app.scenes().begin(); it != app.scenes().end();)
        it = it->first == idstring("World") ? std::next(it) : app.scenes().erase(it);
}

void read_renderer_settings(tvx::Application& app, const char* path, std::uint8_t)
{
    tvx::wd3d::D3DRenderDeviceParameters parameters;
    if (!app.load_renderer_settings(path, parameters))
        return;
    // What the start takes from them: the window's size and the frame time.
    const auto resolution = parameters.resolution();
    (void)resolution;
    (void)parameters.windowed();
    (void)parameters.refresh_rate();
}

void read_levels(tvx::Application& app, const char*, std::uint8_t)
{
    app.reload_levels_xml();
    tvx::XMLDocument& levels = app.levels_document();
    std::size_t count = 0;
    for (const tvx::XMLNode* level : levels.root().children_of(tvx::XMLNode::elements)) {
        std::string name;
        level->read_string_parameter(name, "name");
        ++count;
    }
    (void)count;
}

void read_gpu_database(tvx::Application&, const char* path, std::uint8_t selector)
{
    tvx::SystemProbe probe;
    probe.vendor_id = (selector & 8) != 0 ? 0x1002 : 0x10DE;
    probe.device_id = (selector & 16) != 0 ? 0x0191 : 0x9400;
    probe.display_memory_text = "256.0 MB";
    tvx::SystemInfo info(0, 1024, probe);
    info.nvidia_database = path;
    info.ati_database = path;
    info.gpu_power();
    tvx::GpuDatabase database;
    database.load(path);
    std::string chip;
    for (const auto& table : database.tables)
        for (const auto& [device, entries] : table)
            for (const auto& [gpu, name] : entries)
                database.find(device, gpu, chip);
}

void read_video_texture_pool(tvx::Application& app, const char* path, std::uint8_t)
{
    tvx::VideoTextureRegistry registry;
    try {
        registry.load_definitions(app.file_system(), path);
    } catch (const std::exception&) {
        return;
    }
    FuzzVideoFrames small(100, 50), wide(600, 100), large(2000, 2000);
    std::vector<tvx::VideoTexture*> taken;
    for (FuzzVideoFrames* frames : {&small, &wide, &large, &small})
        if (tvx::VideoTexture* texture = registry.texture_for_video(frames))
            taken.push_back(texture);
    registry.update();
    registry.pause_all();
    registry.update();
    for (tvx::VideoTexture* texture : taken)
        registry.release_texture(texture);
}

void read_sound_settings(tvx::Application&, const char* path, std::uint8_t)
{
    openal::DeviceInfo& info = *openal::DeviceInfo::instance();
    // The next input starts from the record a start without settings has.
    info.profiles.clear();
    info.quality_levels.clear();
    info.set_settings(idstring(), false, idstring());
    info.load_settings(path);
    (void)info.device_parameters();
    for (const openal::RendererInfo& renderer : info.renderers)
        for (const openal::QualityLevel& quality : info.quality_levels)
            info.supports_quality(renderer.name, quality.name);
}

const std::vector<SettingsFile>& settings_files()
{
    static const std::vector<SettingsFile> files = {
        {"data/settings/scenes.xml",
         {"scenes",
          {"scene", "world", "viewport", "post_processor", "xi:include"},
          {"name", "type", "pre_clear_flags", "post_clear_flags", "active", "href"},
          {"World", "menu", "stage", "scene", "underlay", "puppet", "default", "stelvane", "default|stelvane",
           "surface|depth|stencil", "depth", "surface||bogus", "bloom", "true", "false"}},
         read_scene_config},
        {"data/settings/renderer_settings.xml",
         {"renderer_config",
          {"d3d_device", "render_settings", "xi:include"},
          {"adapter", "resolution", "windowed", "refresh_rate", "href"},
          {"", "Display 1", "640 480", "1024 768", "0 0", "-1 -1", "1e9 1e9", "900", "true", "false", "60",
           "0", "-60"}},
         read_renderer_settings},
        {"data/levels/fuzz/level.xml",
         {"level",
          {"spawn", "level", "unit", "xi:include"},
          {"name", "title", "x", "y", "z", "href"},
          {"harbour", "mountain", "@harbour_title", "fuzz", "0"}},
         read_levels},
        {"data/shaders/nvidia_db.xml",
         {"gpu_database",
          {"highend", "recommended", "minimal", "gpu", "xi:include"},
          {"device_id", "gpu_id", "chip_name", "href"},
          {"0191", "0x0191", "9400", "191", "ffffffff", "100000000", "G80", "RV770", "-1", "zz"}},
         read_gpu_database},
        {"data/settings/video_texture_pool.xml",
         {"video_texture_pool",
          {"texture", "pool", "xi:include"},
          {"size_x", "size_y", "href"},
          {"256", "512", "1024", "8192", "8193", "0", "-1", "64"}},
         read_video_texture_pool},
        {"data/settings/sound.xml",
         {"sound",
          {"devices", "device", "quality_settings", "quality", "settings", "soundcard_hacks", "card",
           "xi:include"},
          {"name", "min_voices", "max_voices", "require_eax", "autodetect", "eax", "renderer", "quality",
           "match_name", "id", "driver", "driver_version", "disable_custom_device",
           "disable_custom_device_eax", "clamp_custom_voices", "disable_hardware_device",
           "disable_hardware_device_eax", "clamp_hardware_voices", "href"},
          {"Generic Software", "Generic Hardware", "custom", "nil", "high", "low", "true", "false", "32",
           "-5", "100000"}},
         read_sound_settings},
    };
    return files;
}

struct SettingsWorld
{
    SettingsWorld()
    {
        // No sound card is needed: OpenAL's null driver and loopback devices.
        setenv("ALSOFT_DRIVERS", "null", 0);
        plat::sound::set_loopback_mode(true);
        fuzz::fuzz_render_device();
        const std::filesystem::path& folder = fuzz::temp_data_folder("app_settings");
        // The context is read from the disk before the file systems exist.
        std::ofstream(folder / "context.xml", std::ios::binary)
            << "<context><compile xml=\"false\" scripts=\"false\"/></context>";
        tvx::data_root = folder.string() + "/";
        tvx::Context* context = tvx::Context::load("\\context.xml", tvx::FileIndex::instance());
        app = std::make_unique<tvx::Application>();
        app->set_context(std::unique_ptr<tvx::Context>(context));
        fuzz::write_virtual("data/levels/harbour/level.xml",
                            "<level name=\"harbour\" title=\"@harbour_title\"><spawn x=\"0\"/></level>");
    }

    std::unique_ptr<tvx::Application> app;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > fuzz::max_xml_input)
        return 0;
    static SettingsWorld* const world = new SettingsWorld();
    const SettingsFile& file = settings_files()[(data[0] & 0x7) % settings_files().size()];
    fuzz::write_virtual(file.path, fuzz::xml_text(data + 1, size - 1, (data[0] & 0x80) != 0, file.words));
    // An error the reader lets out ends the start (or the script call that
    // asked for the file) with the application's report.
    try {
        file.read(*world->app, file.path, data[0]);
    } catch (const std::exception&) {
    }
    return 0;
}
