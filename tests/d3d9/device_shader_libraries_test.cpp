// The render device's shader libraries: a library queued by name loads with
// the deferred resources, numbers the custom render methods of the
// render-method database, and an atom of such a method is queued on, and
// drawn in, every render pass its shader has passes for, whatever the
// atom's layer. Pixels read back from the OpenGL layer.

#include "d3d9/d3d_render_device.h"
#include "d3d9/display_adapters.h"
#include "d3d9/support/device_modes.h"
#include "d3d9/support/shader_assembly.h"
#include "d3d9/support/test_producers.h"
#include "render/render_system.h"
#include "scene/object_database.h"
#include "scene/producers.h"
#include "support/temp_folder_vfs_test.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

namespace d3d = plat::d3d9;
using namespace tvx;
using namespace tvx::wd3d;
using script::idstring;
using test_shaders::assemble;

using Triangle = d3d9_test::FullScreenTriangle;

// A library "Glow" shader whose passes add a constant colour: one pass
// under "solids", one under "glowing".
std::vector<std::uint8_t> glow_library()
{
    // Each code's constant table names one engine variable it does not read.
    const std::vector<test_shaders::Symbol> table = {{"shader_lod", 2, 4, 1, 0, 3, 1, 1, 1}};
    const std::vector<std::uint8_t> vertex = assemble("vs_2_0\ndcl_position v0\nmov oPos, v0\n", table);
    D3DShaderPass solid, glow;
    for (D3DShaderPass* pass : {&solid, &glow}) {
        pass->vertex_code = vertex;
        // No culling, no depth test, adding blend (one, one).
        pass->render_states = {{22, 0, 1, {}}, {7, 0, 0, {}}, {27, 0, 1, {}}, {19, 0, 2, {}}, {20, 0, 2, {}}};
    }
    solid.pixel_code = assemble("ps_2_0\ndef c0, 0.25, 0, 0, 1\nmov oC0, c0\n", table);
    glow.pixel_code = assemble("ps_2_0\ndef c0, 0, 0.5, 0, 1\nmov oC0, c0\n", table);
    D3DShader shader;
    shader.techniques = {{idstring("solids"), {&solid}}, {idstring("glowing"), {&glow}}};
    D3DShaderLibrary library;
    library.shaders[idstring("Glow")] = &shader;
    ObjectFactoryRegistry factories;
    Archive out("written", new MemoryDataStore(), 0, 0, true);
    ObjectDatabaseWriter::save_content(out, std::vector<PersistentObject*>{&library, &shader, &solid, &glow});
    auto* store = static_cast<MemoryDataStore*>(out.store());
    return std::vector<std::uint8_t>(store->data(), store->data() + out.size());
}

// A library of three shaders, each drawing one engine variable of the
// view as its colour: "Offset" the view port's corner, "Size" its size,
// "Texel" the render target's half-texel offset.
std::vector<std::uint8_t> view_library()
{
    const std::vector<std::uint8_t> vertex =
        assemble("vs_2_0\ndcl_position v0\nmov oPos, v0\n", {{"shader_lod", 2, 4, 1, 0, 3, 1, 1, 1}});
    const char* variables[3] = {"vp_offset", "vp_size", "render_target_texel_offset"};
    const char* names[3] = {"Offset", "Size", "Texel"};
    D3DShaderPass passes[3];
    D3DShader shaders[3];
    D3DShaderLibrary library;
    for (int i = 0; i < 3; ++i) {
        passes[i].vertex_code = vertex;
        passes[i].pixel_code = assemble("ps_2_0\nmov oC0, c0\n", {{variables[i], 2, 0, 1, 1, 3, 1, 3, 1}});
        // No culling, no depth test.
        passes[i].render_states = {{22, 0, 1, {}}, {7, 0, 0, {}}};
        shaders[i].techniques = {{idstring("solids"), {&passes[i]}}};
        library.shaders[idstring(names[i])] = &shaders[i];
    }
    ObjectFactoryRegistry factories;
    Archive out("written", new MemoryDataStore(), 0, 0, true);
    ObjectDatabaseWriter::save_content(out, std::vector<PersistentObject*>{&library, &shaders[0], &shaders[1],
                                                                           &shaders[2], &passes[0],
                                                                           &passes[1], &passes[2]});
    auto* store = static_cast<MemoryDataStore*>(out.store());
    return std::vector<std::uint8_t>(store->data(), store->data() + out.size());
}

class DeviceShaderLibraries : public test_support::TempFolderVfsTest
{
};

TEST_F(DeviceShaderLibraries, ShadersReadTheViewPortAndTargetTheDeviceDrawsTo)
{
    if (IsSkipped())
        return;
    {
        const std::vector<std::uint8_t> file = view_library();
        std::ofstream(root / "view_lib.tarvex", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    RenderSystem system;
    std::string templates;
    for (const char* name : {"Offset", "Size", "Texel"})
        templates += std::string("<template name=\"") + name +
                     "\"><technique name=\"default\"><method name=\"" + name + "\"/></technique></template>";
    system.database().load_text("<tarvex_render_system><render_templates>" + templates +
                                    "</render_templates></tarvex_render_system>",
                                "view.xml", false);
    RenderSettings settings;
    D3DRenderDevice device;
    device.set_render_settings(&settings);
    device.set_object_types(&system.registry());
    ASSERT_TRUE(device.set_mode(d3d9_test::windowed_mode(16, 8)));
    device.queue_shader_library("view_lib");
    device.create_queued_resources();
    std::vector<RenderPass> passes(1);
    passes[0].layer = 1;
    passes[0].name = idstring("solids");
    device.set_render_passes(passes);
    // The right half of the target, rows 2 to 5.
    device.set_viewport(0.5f, 0.25f, 0.5f, 0.5f);

    struct Case
    {
        const char* name;
        int red, green;
    };
    // (0.5, 0.25), (0.5, 0.5) and (0.5 / 16, 0.5 / 8), as bytes.
    const Case cases[] = {{"Offset", 128, 64}, {"Size", 128, 128}, {"Texel", 8, 16}};
    d3d::GraphicsDevice& layer = *device.graphics_device();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Triangle triangle;
        ShaderParameterSource source;
        RenderAtom atom;
        atom.layer = 1;
        atom.render_template = system.find_template(idstring(c.name));
        ASSERT_NE(atom.render_template, nullptr);
        atom.geometry = {&triangle};
        atom.primitive_kind = 3;
        atom.primitive_count = 1;
        atom.parameters = &source;
        device.begin_scene();
        layer.clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
        device.submit_atom(atom);
        device.end_scene();
        std::vector<std::uint8_t> pixels(16 * 8 * 4);
        layer.read_back_buffer(pixels.data(), 16 * 4);
        std::uint32_t pixel;
        std::memcpy(&pixel, &pixels[(4 * 16 + 12) * 4], 4);
        EXPECT_NEAR(int((pixel >> 16) & 255), c.red, 2);
        EXPECT_NEAR(int((pixel >> 8) & 255), c.green, 2);
        EXPECT_NEAR(int(pixel & 255), 0, 2);
    }
}

TEST_F(DeviceShaderLibraries, CustomMethodsDrawInEveryPassTheirShaderHas)
{
    if (IsSkipped())
        return;
    {
        const std::vector<std::uint8_t> file = glow_library();
        std::ofstream(root / "glow_lib.tarvex", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    RenderSystem system;
    system.database().load_text("<tarvex_render_system><render_templates><template name=\"Glow\"><technique "
                                "name=\"default\"><method name=\"Glow\"/></technique></template>"
                                "</render_templates></tarvex_render_system>",
                                "glow.xml", false);
    RenderSettings settings;
    D3DRenderDevice device;
    device.set_render_settings(&settings);
    device.set_object_types(&system.registry());
    const D3DRenderDeviceParameters parameters = d3d9_test::windowed_mode(16, 8);
    ASSERT_FALSE(parameters.adapter_name.empty());
    ASSERT_TRUE(device.set_mode(parameters));

    const auto* method = static_cast<const CustomRenderMethod*>(system.database().method(idstring("Glow")));
    ASSERT_NE(method, nullptr);
    ASSERT_TRUE(method->is_a(tvx::type_ids::custom_render_method));
    EXPECT_EQ(method->shader_number, 0xFFFFFFFFu);
    device.queue_shader_library("glow_lib");
    device.create_queued_resources();
    ASSERT_NE(device.shader_library_registry(), nullptr);
    EXPECT_EQ(device.shader_library_registry()->library_count(), 1u);
    EXPECT_EQ(method->shader_number, 0u);
    // A rebuilt database is numbered again by the device.
    system.database().load_text("<tarvex_render_system/>", "other.xml", false);
    method = static_cast<const CustomRenderMethod*>(system.database().method(idstring("Glow")));
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->shader_number, 0u);

    // Three passes; the shader has passes under two of them, and no pass
    // takes the atom's layer.
    std::vector<RenderPass> passes(3);
    passes[0].layer = 1;
    passes[0].name = idstring("solids");
    passes[1].layer = 2;
    passes[1].name = idstring("transparent");
    passes[2].layer = 3;
    passes[2].name = idstring("glowing");
    device.set_render_passes(passes);

    Triangle triangle;
    ShaderParameterSource source;
    RenderAtom atom;
    atom.layer = 9;
    atom.render_template = system.find_template(idstring("Glow"));
    ASSERT_NE(atom.render_template, nullptr);
    atom.geometry = {&triangle};
    atom.primitive_kind = 3;
    atom.primitive_count = 1;
    atom.parameters = &source;

    d3d::GraphicsDevice& layer = *device.graphics_device();
    device.begin_scene();
    layer.clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
    device.submit_atom(atom);
    device.end_scene();
    EXPECT_EQ(device.atom_drawer()->draws, 2u);
    std::vector<std::uint8_t> pixels(16 * 8 * 4);
    layer.read_back_buffer(pixels.data(), 16 * 4);
    std::uint32_t pixel;
    std::memcpy(&pixel, &pixels[(4 * 16 + 8) * 4], 4);
    // Red of the "solids" pass plus green of the "glowing" one.
    EXPECT_NEAR(int((pixel >> 16) & 255), 64, 2);
    EXPECT_NEAR(int((pixel >> 8) & 255), 128, 2);
    EXPECT_NEAR(int(pixel & 255), 0, 2);

    // In immediate mode both passes draw at submission.
    device.set_immediate_mode(true);
    device.submit_atom(atom);
    EXPECT_EQ(device.atom_drawer()->draws, 4u);

    // A user clip plane of the drawable cuts the shader's draws: x >= 0 of
    // the clip space stays, the left half is left black; with occlusion
    // disabled nothing is cut.
    struct ClippedSource : ShaderParameterSource, SimpleRasterizerSP
    {
        RasterizerSP* rasterizer() override { return this; }
    } clipped;
    clipped.planes = {1, 0, 0, 0};
    atom.parameters = &clipped;
    const auto colour_at = [&](int x) {
        layer.read_back_buffer(pixels.data(), 16 * 4);
        std::uint32_t value;
        std::memcpy(&value, &pixels[(4 * 16 + std::size_t(x)) * 4], 4);
        return value;
    };
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled);
        device.set_occlusion_disabled(disabled);
        layer.clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
        device.submit_atom(atom);
        EXPECT_NEAR(int((colour_at(12) >> 16) & 255), 64, 2);
        EXPECT_NEAR(int((colour_at(2) >> 16) & 255), disabled ? 64 : 0, 2);
    }
    device.set_occlusion_disabled(false);
    atom.parameters = &source;
    const std::uint32_t draws = device.atom_drawer()->draws;

    // Unloaded, the library's method has no shader and draws nothing; an
    // unknown name changes nothing, an empty one raises the registry's
    // error and is not queued.
    const std::vector<std::string> queued = device.queued_shader_libraries();
    EXPECT_THROW(device.unload_shader_library(""), std::out_of_range);
    device.unload_shader_library("no_such_lib");
    EXPECT_THROW(device.queue_shader_library(""), std::out_of_range);
    EXPECT_EQ(device.queued_shader_libraries(), queued);
    EXPECT_EQ(device.shader_library_registry()->library_count(), 1u);
    device.unload_shader_library("glow_lib");
    EXPECT_EQ(device.shader_library_registry()->library_count(), 0u);
    EXPECT_EQ(method->shader_number, 0xFFFFFFFFu);
    device.submit_atom(atom);
    EXPECT_EQ(device.atom_drawer()->draws, draws);
    device.set_immediate_mode(false);
    // Its registration stays: the next creation pass loads it again.
    device.create_queued_resources();
    EXPECT_EQ(device.shader_library_registry()->library_count(), 1u);
    EXPECT_EQ(method->shader_number, 0u);
}

} // namespace
