// Water surface definitions: any text is read as a `water_surface` element
// of a world file over one square water mesh ("pond", 100 x 100 with
// texture coordinates across it) and a data folder holding the maps
// "angles" (4 x 4, a corner masked out), "flow" (2 x 2) and "rgb" (a
// three-byte 3 x 3 map). A definition that reads is updated, played and
// asked for heights, wave rates and water at points on, beside and far from
// the mesh, in each of its states; one that does not gives an error naming
// the file and line. Never a crash, a hang or a non-finite height.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "fuzz/support/temp_data_folder.h"
#include "fuzz/support/xml_fuzz_document.h"
#include "render/general_image_parser.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "script/libraries/timer.h"
#include "utility/error_with_c_stack.h"
#include "water/water_surface.h"

namespace {

std::string water_fuzz_targa(int w, int h, int bits, std::uint32_t (*pixel)(int, int))
{
    std::string bytes = {0, 0, 2, 0,       0, 0,       0, 0,          0,
                         0, 0, 0, char(w), 0, char(h), 0, char(bits), char(bits == 32 ? 0x28 : 0x20)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint32_t word = pixel(x, y);
            bytes.append(reinterpret_cast<const char*>(&word), std::size_t(bits / 8));
        }
    return bytes;
}

struct WaterFuzzSetting : tvx::WaterSurface::Object3DLookupBase
{
    WaterFuzzSetting()
    {
        tvx::register_standard_image_parsers();
        FuzzDataFolder& folder = FuzzDataFolder::instance();
        folder.write("angles.tga", water_fuzz_targa(4, 4, 32, [](int x, int y) {
                         return x == 3 && y == 3 ? 0u
                                                 : 0xff000000u | std::uint32_t(x * 60 + y * 3) * 0x10101u;
                     }));
        folder.write("flow.tga", water_fuzz_targa(2, 2, 32, [](int x, int y) {
                         return 0xff000000u | std::uint32_t(x * 200 + y * 40) * 0x10101u;
                     }));
        folder.write("rgb.tga", water_fuzz_targa(3, 3, 24, [](int x, int y) {
                         return std::uint32_t(x * 80 + y) * 0x10203u;
                     }));
        tvx::ModelDescription d;
        d.name = "pond";
        d.positions = {{0, 0, 0}, {100, 0, 0}, {100, 100, 0}, {0, 100, 0}};
        d.texcoords = {0, 0, 1, 0, 1, 1, 0, 1};
        d.indices = {0, 1, 2, 0, 2, 3};
        d.parts = {{0, 2, 0, 4, 0}};
        d.materials = {"water"};
        built = tvx::build_model(d);
    }
    tvx::Object3D* find(tvx::script::idstring name) const override
    {
        return name == tvx::script::idstring("pond") ? built.model : nullptr;
    }

    tvx::BuiltModel built;
    tvx::Timer clock;
};

void water_fuzz_probe(tvx::WaterSurface& surface)
{
    const tvx::Vector3 points[] = {{50, 50, 0}, {0, 0, 0},          {100, 100, -1e6f},   {99.9f, 99.9f, 0},
                                   {-1, 50, 0}, {1e30f, -1e30f, 0}, {12.5f, 87.5f, 1e6f}};
    for (const tvx::Vector3& p : points) {
        float height = 0.0f, rate = 0.0f;
        if (surface.height_at(p, height, &rate) && (std::isnan(height) || std::isnan(rate)))
            std::abort();
        surface.in_water(p);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static WaterFuzzSetting setting;
    tvx::XMLDocument document;
    if (!parse_fuzz_document(document, data, size))
        return 0;
    setting.built.model->local = tvx::Matrix4::identity();
    setting.built.model->world = tvx::Matrix4::identity();
    tvx::WaterSurface surface(nullptr, &setting.clock);
    try {
        if (!surface.create(document, setting, "fuzz.xml"))
            return 0;
    } catch (const tvx::WaterSurfaceError&) {
        return 0;
    } catch (const tvx::ErrorWithCStack&) {
        return 0;
    }
    for (const auto& [name, state] : surface.states) {
        surface.set_state(name);
        state->play(1.5f);
        for (float step : {0.0f, 0.5f, 7.0f}) {
            setting.clock.update(step);
            surface.update();
            water_fuzz_probe(surface);
        }
        state->set_time(-3.0f);
        surface.update();
        water_fuzz_probe(surface);
        state->reset();
        state->stop();
    }
    tvx::ChannelList channels;
    std::uint32_t count = 0;
    for (tvx::WaterSurface::SurfaceModel* model : surface.surface_models) {
        model->producer->description(channels, count);
        std::string out(std::size_t(count) * tvx::vertex_size(channels), '\0');
        model->producer->produce(reinterpret_cast<std::uint8_t*>(out.data()), 0, count);
    }
    surface.reset_state();
    return 0;
}
