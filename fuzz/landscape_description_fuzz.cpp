// Landscape descriptions: any text is read as a `landscape` element of a
// world file, over a data folder holding a few maps ("hills", 33 x 33
// pixels; "flat", 9 x 5; "line", 4 x 1; "pit", a 5 x 5 crater stamp; and
// "tint", a 33 x 33 colour map). A description that reads builds the
// landscape, its physics shape and its draws; every effect it defines is
// played on and off the map, the levels of detail are chosen from a few
// cameras, rays are cast and the maps are read again. A description that
// does not read gives an error naming the file and line: never a crash, a
// hang or unbounded memory. Its scatter layers are placed too.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "fuzz/support/temp_data_folder.h"
#include "fuzz/support/xml_fuzz_document.h"
#include "landscape/landscape.h"
#include "landscape/landscape_scatter.h"
#include "physics/landscape_shape.h"
#include "render/device/render_device.h"
#include "render/general_image_parser.h"
#include "render/render_settings.h"
#include "scene/camera.h"

namespace {

std::string landscape_fuzz_targa(int w, int h, std::uint32_t (*pixel)(int, int))
{
    std::string bytes = {
        0,  0,   2, 0, 0, 0, 0, 0, 0, 0, 0, 0, char(w & 0xff), char(w >> 8), char(h & 0xff), char(h >> 8),
        32, 0x28};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint32_t word = pixel(x, y);
            bytes.append(reinterpret_cast<const char*>(&word), 4);
        }
    return bytes;
}

struct LandscapeFuzzSetting
{
    LandscapeFuzzSetting()
    {
        tvx::register_standard_image_parsers();
        FuzzDataFolder& folder = FuzzDataFolder::instance();
        folder.write("hills.tga", landscape_fuzz_targa(33, 33, [](int x, int y) {
                         return 0xff000000u | std::uint32_t((x * 7 + y * 5) % 256) * 0x10101u;
                     }));
        folder.write("flat.tga", landscape_fuzz_targa(9, 5, [](int, int) { return 0xff404040u; }));
        folder.write("line.tga", landscape_fuzz_targa(4, 1, [](int, int) { return 0xff404040u; }));
        folder.write("pit.tga", landscape_fuzz_targa(5, 5, [](int x, int y) {
                         return 0x80000000u | std::uint32_t(x * 60 + y) * 0x10101u;
                     }));
        folder.write("tint.tga", landscape_fuzz_targa(33, 33, [](int x, int) { return 0x40000000u | x; }));
        settings.camera = &camera;
    }

    tvx::RenderSettings settings;
    tvx::Camera camera;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static LandscapeFuzzSetting setting;
    tvx::XMLDocument document;
    if (!parse_fuzz_document(document, data, size))
        return 0;
    tvx::LandscapeParameters parameters;
    try {
        parameters.load_xml(document, "fuzz.xml");
    } catch (const tvx::LandscapeError&) {
        return 0;
    }
    tvx::Landscape landscape(parameters, tvx::Matrix4::identity());
    unsigned draw = 0;
    tvx::scatter_landscape(
        landscape, [](const tvx::ScatterPlacement&) {}, [&draw] { return int((draw += 7919u) & 0x7fffu); });
    std::unique_ptr<tvx::LandscapeShape> shape(tvx::create_landscape_shape(&landscape));
    tvx::EmptyRenderDevice device;
    const tvx::Vector2 extent = landscape.size();
    const tvx::Vector3 points[] = {{0, 0, 0},
                                   {extent.x * 0.5f, extent.y * 0.5f, 0},
                                   {-extent.x * 0.5f - 1, 0, 0},
                                   {extent.x * 3, -extent.y * 3, 0},
                                   {1e30f, -1e30f, 0}};
    for (const auto& [name, effect] : landscape.manager().effects)
        for (const tvx::Vector3& p : points)
            for (float depth : {0.0f, 40.0f, -1e9f})
                landscape.play_landscape_effect(name, p, depth);
    for (const tvx::Vector3& p : points) {
        tvx::Matrix4 view = tvx::Matrix4::identity();
        view(0, 2) = 1;
        view(2, 2) = 0;
        view(3, 2) = -p.x;
        setting.camera.view = view;
        landscape.render(device);
        const tvx::Vector2 pixel = landscape.world_to_pixel(p);
        landscape.pixel_to_world(pixel.x, pixel.y);
        landscape.normal_at(pixel.x, pixel.y);
        if (shape) {
            plat::physics::HeightFieldHit hit;
            shape->cast_ray({pixel.x, 1e4f, pixel.y}, {pixel.x, -1e4f, pixel.y}, hit);
        }
    }
    for (const auto& patch : landscape.patches())
        patch->fit_bounds();
    landscape.manager().reload_dynamic_maps();
    landscape.manager().reload_static_maps();
    return 0;
}
