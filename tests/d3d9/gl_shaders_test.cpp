// Pixel tests of the OpenGL layer's shader pipeline: the fixed-function
// emulation (transforms, lights, texture stages, fog, alpha test) and
// shaders translated from byte code with their constants, read back from
// the back buffer. Colour channels are compared with a tolerance of 2 of 255
// (interpolation and rounding differ from Direct3D's by at most that).

#include "d3d9/support/shader_assembly.h"
#include "platform/d3d9/gl_shaders.h"
#include "platform/d3d9/layer.h"
#include "platform/d3d9/layer_resources.h"
#include "platform/d3d9/shader_translation.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <iostream>
#include <vector>

namespace {

namespace d3d = plat::d3d9;
using test_shaders::assemble;
using test_shaders::Symbol;

// Both the device and pixel() take their size from here. The sample positions in the tests are
// chosen for 16 by 8, so a change here means working them out again.
constexpr int width = 16, height = 8;

// The field order is the one Direct3D prescribes for the flags in lit_fvf: position, normal,
// diffuse colour. At 12 + 12 + 4 = 28 bytes there is no padding, and sizeof serves as the stride.
struct LitVertex
{
    float x, y, z;
    float nx, ny, nz;
    std::uint32_t colour;
};
constexpr std::uint32_t lit_fvf = d3d::fvf::xyz | d3d::fvf::normal | d3d::fvf::diffuse;

// Render states are 32-bit integers, so a float setting such as the fog range travels as its bit
// pattern: 1.0f becomes 0x3F800000, not 1. Copying with memcpy avoids breaking the aliasing rules.
std::uint32_t bits(float value)
{
    std::uint32_t out;
    std::memcpy(&out, &value, 4);
    return out;
}

// Direct3D multiplies row vectors from the left, (x, y, z, 1) * M, so the offsets sit in the
// fourth row. In the fourth column they would change w instead of moving the vertex.
d3d::Matrix translation(float x, float y, float z)
{
    d3d::Matrix m = d3d::Matrix::identity();
    m.m[3][0] = x;
    m.m[3][1] = y;
    m.m[3][2] = z;
    return m;
}

// Makes a fresh device for each test, with no culling, full colour writes and a black target. The
// parameterised suites below derive from it, so each of their cases starts from the same state.
class GlShadersTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        direct3d = d3d::create_gl_direct3d();
        ASSERT_NE(direct3d, nullptr) << "no OpenGL 3.3 context";
        d3d::PresentParameters parameters;
        parameters.back_buffer_width = width;
        parameters.back_buffer_height = height;
        ASSERT_EQ(direct3d->create_device(0, d3d::device_type_hal, nullptr,
                                          d3d::create_hardware_vertex_processing, parameters, &device),
                  d3d::ok);
        device->set_render_state(d3d::render_state::color_write_enable, 15);
        device->set_render_state(d3d::render_state::cull_mode, 1);
        // Tests compare untouched pixels with clear_colour. A test that draws more than once
        // clears again itself when the earlier picture would get in the way.
        ASSERT_EQ(device->clear(0, nullptr, d3d::clear_target, clear_colour, 1.0f, 0), d3d::ok);
    }
    void TearDown() override
    {
        // After a failure this prints why the pipeline last refused a program, since a wrong pixel
        // alone does not tell a shader that failed to build from one that computed badly.
        if (HasFailure())
            std::cerr << "last program refused: " << d3d::GlShaderPipeline::last_refusal() << "\n";
        device.reset();
        direct3d.reset();
    }

    std::uint32_t pixel(int x, int y)
    {
        std::vector<std::uint8_t> pixels(width * height * 4);
        EXPECT_EQ(device->read_back_buffer(pixels.data(), width * 4), d3d::ok);
        std::uint32_t value = 0;
        std::memcpy(&value, &pixels[(std::size_t(y) * width + std::size_t(x)) * 4], 4);
        return value;
    }

    // A triangle over the whole target at depth z, every vertex with the
    // normal and colour given.
    void draw_full(std::uint32_t colour, float z = 0.5f, float nx = 0, float ny = 0, float nz = -1)
    {
        // One oversized triangle whose long edge x + y = 2 touches the corner (1, 1), so it covers
        // the target without a seam. The default normal points along -z, towards the viewer.
        LitVertex v[3] = {
            {-1, 3, z, nx, ny, nz, colour}, {3, -1, z, nx, ny, nz, colour}, {-1, -1, z, nx, ny, nz, colour}};
        // Sets the vertex format on each call, replacing whatever format or declaration the test
        // had set before. A test that needs another layout has to set it after this helper.
        ASSERT_EQ(device->set_fvf(lit_fvf), d3d::ok);
        ASSERT_EQ(device->draw_user_primitive(d3d::PrimitiveType::triangle_list, 1, v, sizeof(LitVertex)),
                  d3d::ok);
    }

    std::uint32_t make_shader(d3d::ShaderKind kind, const std::vector<std::uint8_t>& code)
    {
        std::uint32_t handle = 0;
        // ASSERT macros need a function returning void, so a refusal is recorded with EXPECT and
        // the test goes on with the handle as it stands, which starts as 0.
        EXPECT_EQ(device->create_shader(kind, code.data(), code.size(), &handle), d3d::ok);
        return handle;
    }

    static constexpr std::uint32_t clear_colour = 0xFF000000;
    std::unique_ptr<d3d::Direct3D> direct3d;
    std::unique_ptr<d3d::GraphicsDevice> device;
};

// Each channel of two colours within `tolerance`.
::testing::AssertionResult near_colour(std::uint32_t actual, std::uint32_t expected, int tolerance = 2)
{
    // Steps through blue, green, red and alpha, the lowest byte first. Comparing the numbers as a
    // whole would not do: 0xFF800000 and 0xFF7FFFFF differ by one but are far apart in green and
    // blue.
    for (int shift = 0; shift < 32; shift += 8) {
        const int a = int((actual >> shift) & 0xFF), e = int((expected >> shift) & 0xFF);
        if (std::abs(a - e) > tolerance)
            return ::testing::AssertionFailure() << std::hex << "0x" << actual << " is not 0x" << expected;
    }
    return ::testing::AssertionSuccess();
}

TEST_F(GlShadersTest, UnlitVerticesKeepTheirColourAndFollowTheTransforms)
{
    // With lighting on, the colour would come from lights and material and not straight from the
    // vertices.
    device->set_render_state(d3d::render_state::lighting, 0);
    // A quad over the left half, moved right by the world matrix.
    LitVertex quad[4] = {{-1, 1, 0.5f, 0, 0, -1, 0xFF204080},
                         {0, 1, 0.5f, 0, 0, -1, 0xFF204080},
                         {-1, -1, 0.5f, 0, 0, -1, 0xFF204080},
                         {0, -1, 0.5f, 0, 0, -1, 0xFF204080}};
    // Moves x from -1 .. 0 to 0 .. 1, which is columns 8 to 15. Column 3 must stay clear and
    // column 12 take the colour.
    ASSERT_EQ(device->set_transform(d3d::transform_kind::world, translation(1, 0, 0)), d3d::ok);
    ASSERT_EQ(device->set_fvf(lit_fvf), d3d::ok);
    ASSERT_EQ(device->draw_user_primitive(d3d::PrimitiveType::triangle_strip, 2, quad, sizeof(LitVertex)),
              d3d::ok);
    EXPECT_EQ(pixel(3, 4), clear_colour);
    EXPECT_EQ(pixel(12, 4), 0xFF204080u);
    // The view matrix moves it back; the projection scales it to half height.
    ASSERT_EQ(device->clear(0, nullptr, d3d::clear_target, clear_colour, 1.0f, 0), d3d::ok);
    // The world matrix is still set, so +1 and -1 cancel and the quad returns to the left half.
    // This fails if setting one transform disturbs another.
    ASSERT_EQ(device->set_transform(d3d::transform_kind::view, translation(-1, 0, 0)), d3d::ok);
    d3d::Matrix half = d3d::Matrix::identity();
    // Scales y to -0.5 .. 0.5, which is rows 2 to 5 of the 8. Row 4 is therefore covered and row 0
    // is not.
    half.m[1][1] = 0.5f;
    ASSERT_EQ(device->set_transform(d3d::transform_kind::projection, half), d3d::ok);
    ASSERT_EQ(device->draw_user_primitive(d3d::PrimitiveType::triangle_strip, 2, quad, sizeof(LitVertex)),
              d3d::ok);
    EXPECT_EQ(pixel(3, 4), 0xFF204080u);
    EXPECT_EQ(pixel(3, 0), clear_colour);
    EXPECT_EQ(pixel(12, 4), clear_colour);
    // Indexed draws read the same vertices through 16-bit indices.
    ASSERT_EQ(device->clear(0, nullptr, d3d::clear_target, clear_colour, 1.0f, 0), d3d::ok);
    // Two triangles that share the edge between vertices 1 and 2, the same area as the strip. The
    // matrices are unchanged, so column 3 is covered again.
    const std::uint16_t indices[6] = {0, 1, 2, 2, 1, 3};
    ASSERT_EQ(device->draw_user_indexed_primitive(d3d::PrimitiveType::triangle_list, 4, 2, indices, quad,
                                                  sizeof(LitVertex)),
              d3d::ok);
    EXPECT_EQ(pixel(3, 4), 0xFF204080u);
    // An index past the vertices is refused, and nothing is drawn.
    const std::uint16_t bad[3] = {0, 1, 4};
    // Four vertices allow the indices 0 to 3. The index 4 would read beyond the caller's array, so
    // the call has to check the indices against the vertex count.
    EXPECT_EQ(device->draw_user_indexed_primitive(d3d::PrimitiveType::triangle_list, 4, 1, bad, quad,
                                                  sizeof(LitVertex)),
              d3d::error_invalid_call);
}

// One row of the lighting table. The ambient value is the scene's ambient render state as a
// D3DCOLOR, separate from the lights.
struct LightCase
{
    const char* name;
    std::vector<d3d::Light> lights;
    std::uint32_t ambient;
    std::uint32_t expected;
};

// The light travels along +z and draw_full's normals point along -z, so the cosine is 1 and the
// diffuse colour arrives in full: 0.5 gives 0x80.
d3d::Light directional(float r, float g, float b)
{
    d3d::Light light;
    light.type = d3d::light_kind::directional;
    light.diffuse = {r, g, b, 1};
    light.direction[2] = 1; // into the screen: lights faces turned to the viewer
    return light;
}

// Brightness is divided by the attenuation, here the constant term, so 2 gives half the light
// whatever the distance. The light is 2 units in front of the triangle's plane, so a range of 1
// reaches none of it.
d3d::Light point(float attenuation0, float range)
{
    d3d::Light light;
    light.type = d3d::light_kind::point;
    light.diffuse = {1, 1, 1, 1};
    light.position[2] = -1.5f; // in front of the triangle at z = 0.5
    light.attenuation0 = attenuation0;
    light.range = range;
    return light;
}

class GlLightingTest : public GlShadersTest, public ::testing::WithParamInterface<LightCase>
{
};

TEST_P(GlLightingTest, LightsAddUpOnTheMaterial)
{
    const LightCase& c = GetParam();
    device->set_render_state(d3d::render_state::lighting, 1);
    // Source 0 takes the diffuse colour from the material instead of the vertex. The green that
    // draw_full passes must not show up in the result.
    device->set_render_state(d3d::render_state::diffuse_material_source, 0);
    device->set_render_state(d3d::render_state::ambient, c.ambient);
    d3d::Material material;
    // White diffuse and ambient reflect everything, so the expected colour is simply the sum of
    // the lights and the scene's ambient light.
    material.diffuse = {1, 1, 1, 1};
    material.ambient = {1, 1, 1, 1};
    ASSERT_EQ(device->set_material(material), d3d::ok);
    for (std::uint32_t i = 0; i < c.lights.size(); ++i) {
        // Setting a light does not switch it on. Each one is enabled separately under the same
        // index.
        ASSERT_EQ(device->set_light(i, c.lights[i]), d3d::ok);
        ASSERT_EQ(device->light_enable(i, true), d3d::ok);
    }
    if (c.lights.size() == 1 && c.lights[0].type == d3d::light_kind::point) {
        // Normals towards the light, so that every vertex gets all of it.
        LitVertex v[3] = {{-1, 3, 0.5f, 0, 0, 0, 0}, {3, -1, 0.5f, 0, 0, 0, 0}, {-1, -1, 0.5f, 0, 0, 0, 0}};
        for (LitVertex& vertex : v) {
            // The vector from the vertex to the light at (0, 0, -1.5); dz is -1.5 - 0.5 = -2. For
            // the vertex (-1, 3) it is (1, -3, -2), of length about 3.74, and dividing by that
            // gives a unit normal with a cosine of 1.
            const float dx = -vertex.x, dy = -vertex.y, dz = -2.0f;
            const float length = std::sqrt(dx * dx + dy * dy + dz * dz);
            vertex.nx = dx / length, vertex.ny = dy / length, vertex.nz = dz / length;
        }
        ASSERT_EQ(device->set_fvf(lit_fvf), d3d::ok);
        ASSERT_EQ(device->draw_user_primitive(d3d::PrimitiveType::triangle_list, 1, v, sizeof(LitVertex)),
                  d3d::ok);
    } else {
        draw_full(0xFF00FF00);
    }
    // Two pixels far apart must agree, because light that varied across the triangle could still
    // match at a single point.
    EXPECT_TRUE(near_colour(pixel(2, 2), c.expected));
    EXPECT_TRUE(near_colour(pixel(8, 6), c.expected));
}

// Expected channels are 255 times the summed light. Eight lights of 0.1 and 0.05 give 0.8 and 0.4,
// so 204 and 102, or 0xCC and 0x66; had any light been dropped, red would be at most 179. The
// range of 100 is far beyond the farthest vertex. The names become part of the test names, which
// GoogleTest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lights, GlLightingTest,
    ::testing::Values(
        LightCase{"no_light_black", {}, 0, 0xFF000000}, LightCase{"ambient_only", {}, 0xFF403020, 0xFF403020},
        LightCase{"one_directional", {directional(0.5f, 0.25f, 1.0f)}, 0, 0xFF8040FF},
        LightCase{"directional_plus_ambient", {directional(0.5f, 0, 0)}, 0xFF000020, 0xFF800020},
        LightCase{"eight_directional_add_up", std::vector<d3d::Light>(8, directional(0.1f, 0.05f, 0)), 0,
                  0xFFCC6600},
        LightCase{"point_in_range", {point(1, 100)}, 0, 0xFFFFFFFF},
        LightCase{"point_attenuated_by_half", {point(2, 100)}, 0, 0xFF808080},
        LightCase{"point_out_of_range", {point(1, 1)}, 0, 0xFF000000}),
    [](const ::testing::TestParamInfo<LightCase>& info) { return std::string(info.param.name); });

TEST_F(GlShadersTest, LightingOffUsesVertexColourAndWhiteWithoutIt)
{
    device->set_render_state(d3d::render_state::lighting, 0);
    draw_full(0xFF123456);
    EXPECT_EQ(pixel(4, 4), 0xFF123456u);
    struct Plain
    {
        float x, y, z;
    } v[3] = {{-1, 3, 0.5f}, {3, -1, 0.5f}, {-1, -1, 0.5f}};
    // Replaces the format draw_full had set by one with positions alone. The missing diffuse
    // colour must then read as opaque white, and not as the colour of the draw before.
    ASSERT_EQ(device->set_fvf(d3d::fvf::xyz), d3d::ok);
    ASSERT_EQ(device->draw_user_primitive(d3d::PrimitiveType::triangle_list, 1, v, sizeof(Plain)), d3d::ok);
    EXPECT_EQ(pixel(4, 4), 0xFFFFFFFFu);
}

// A list of texture stage settings and the colour they should give. States not listed keep the
// values of a fresh device.
struct StageCase
{
    const char* name;
    std::vector<std::array<std::uint32_t, 3>> states; // stage, state, value
    std::uint32_t expected;
};

class GlTextureStageTest : public GlShadersTest, public ::testing::WithParamInterface<StageCase>
{
};

TEST_P(GlTextureStageTest, CombinersWorkOnDiffuseFactorAndCurrent)
{
    device->set_render_state(d3d::render_state::lighting, 0);
    // The factor is alpha 0x80, red 0x33, green 0x66, blue 0x99. Four different values show up
    // swapped channels.
    device->set_render_state(d3d::render_state::texture_factor, 0x80336699);
    for (const auto& s : GetParam().states)
        ASSERT_EQ(device->set_texture_stage_state(s[0], s[1], s[2]), d3d::ok);
    // Blending off lets the combiner's alpha reach the target unchanged, as the case expecting
    // 0x80 in alpha needs.
    device->set_render_state(d3d::render_state::alpha_blend_enable, 0);
    // Mid grey with full alpha is the diffuse input for all cases. The vertices have no texture
    // coordinates and no texture is bound.
    draw_full(0xFF808080);
    EXPECT_TRUE(near_colour(pixel(5, 3), GetParam().expected));
}

namespace ss = d3d::stage_state;
namespace op = d3d::texture_op;
namespace arg = d3d::texture_arg;

// Modulate gives 0x80 * 0x33 / 255 = 128 * 51 / 255, about 26 or 0x1A. Add gives 0x80 + 0x33 =
// 0xB3 in red, while blue, 0x80 + 0x99 = 281, stops at 0xFF. In the blend case, green is 153 *
// 0.502 + 128 * 0.498, about 140 or 0x8C. The disabled stage 1 also cuts off stage 2, so the
// diffuse grey comes through although stage 2 selects the factor.
INSTANTIATE_TEST_SUITE_P(Stages, GlTextureStageTest,
                         ::testing::Values(StageCase{"select_factor",
                                                     {{0, ss::color_op, op::select_arg1},
                                                      {0, ss::color_arg1, arg::tfactor},
                                                      {0, ss::alpha_op, op::select_arg1},
                                                      {0, ss::alpha_arg1, arg::tfactor}},
                                                     0x80336699},
                                           StageCase{"modulate_diffuse_by_factor",
                                                     {{0, ss::color_op, op::modulate},
                                                      {0, ss::color_arg1, arg::diffuse},
                                                      {0, ss::color_arg2, arg::tfactor},
                                                      {0, ss::alpha_op, op::select_arg1},
                                                      {0, ss::alpha_arg1, arg::diffuse}},
                                                     0xFF1A334C},
                                           StageCase{"second_stage_adds_factor",
                                                     {{0, ss::color_op, op::select_arg1},
                                                      {0, ss::color_arg1, arg::diffuse},
                                                      {0, ss::alpha_op, op::select_arg1},
                                                      {0, ss::alpha_arg1, arg::diffuse},
                                                      {1, ss::color_op, op::add},
                                                      {1, ss::color_arg1, arg::current},
                                                      {1, ss::color_arg2, arg::tfactor}},
                                                     0xFFB3E6FF},
                                           StageCase{"disabled_stage_ends_the_chain",
                                                     {{0, ss::color_op, op::select_arg1},
                                                      {0, ss::color_arg1, arg::diffuse},
                                                      {0, ss::alpha_op, op::select_arg1},
                                                      {0, ss::alpha_arg1, arg::diffuse},
                                                      {1, ss::color_op, op::disable},
                                                      {2, ss::color_op, op::select_arg1},
                                                      {2, ss::color_arg1, arg::tfactor}},
                                                     0xFF808080},
                                           StageCase{"complement_and_blend_by_factor_alpha",
                                                     {{0, ss::color_op, op::blend_factor_alpha},
                                                      {0, ss::color_arg1, arg::tfactor | arg::complement},
                                                      {0, ss::color_arg2, arg::diffuse},
                                                      {0, ss::alpha_op, op::select_arg1},
                                                      {0, ss::alpha_arg1, arg::diffuse}},
                                                     // 0.502 × (1 − factor) + 0.498 × 0.502
                                                     0xFFA48C74},
                                           StageCase{"untextured_stage_reads_white",
                                                     {{0, ss::color_op, op::select_arg1},
                                                      {0, ss::color_arg1, arg::texture},
                                                      {0, ss::alpha_op, op::select_arg1},
                                                      {0, ss::alpha_arg1, arg::texture}},
                                                     0xFFFFFFFF}),
                         [](const ::testing::TestParamInfo<StageCase>& info) {
                             return std::string(info.param.name);
                         });

// Direct3D can compute fog per vertex or per pixel (table). Mode 3 is linear and 0 is none, so
// each case uses one of the two ways with the other switched off.
struct FogCase
{
    const char* name;
    std::uint32_t table_mode, vertex_mode;
};

class GlFogTest : public GlShadersTest, public ::testing::WithParamInterface<FogCase>
{
};

TEST_P(GlFogTest, LinearFogHalfWayMixesHalfTheFogColour)
{
    device->set_render_state(d3d::render_state::lighting, 0);
    device->set_render_state(d3d::render_state::fog_enable, 1);
    device->set_render_state(d3d::render_state::fog_color, 0x000000FF);
    device->set_render_state(d3d::render_state::fog_table_mode, GetParam().table_mode);
    device->set_render_state(d3d::render_state::fog_vertex_mode, GetParam().vertex_mode);
    device->set_render_state(d3d::render_state::fog_start, bits(0.0f));
    // Linear fog keeps (end - z) / (end - start) of the colour: (1.8 - 0.9) / 1.8 = 0.5 at the
    // depth drawn below. Red 255 and fog blue 255 each halve to 0x80. Both limits are floats
    // passed as bits.
    device->set_render_state(d3d::render_state::fog_end, bits(1.8f));
    // The transforms are still identity, so 0.9 is the view-space distance as well as the depth,
    // and vertex and table fog have to agree. The fog colour's alpha of 0 must not reach the
    // pixel, whose alpha stays 0xFF.
    draw_full(0xFFFF0000, 0.9f);
    EXPECT_TRUE(near_colour(pixel(6, 4), 0xFF800080));
    // Fog off: the colour is the vertex's.
    device->set_render_state(d3d::render_state::fog_enable, 0);
    // Runs after a fogged draw on the same device, so it also shows that switching fog off takes
    // effect on the next draw.
    draw_full(0xFFFF0000, 0.9f);
    EXPECT_EQ(pixel(6, 4), 0xFFFF0000u);
}

INSTANTIATE_TEST_SUITE_P(Fog, GlFogTest, ::testing::Values(FogCase{"vertex", 0, 3}, FogCase{"table", 3, 0}),
                         [](const ::testing::TestParamInfo<FogCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(GlShadersTest, AlphaTestDiscardsPixelsThatFailTheReference)
{
    device->set_render_state(d3d::render_state::lighting, 0);
    // Takes the alpha under test from the vertex colour, so that the value given to draw_full is
    // the one compared.
    device->set_texture_stage_state(0, d3d::stage_state::alpha_arg1, d3d::texture_arg::diffuse);
    device->set_render_state(d3d::render_state::alpha_test_enable, 1);
    device->set_render_state(d3d::render_state::alpha_func, 5); // greater
    device->set_render_state(d3d::render_state::alpha_ref, 0x80);
    // 0x40 is not greater than 0x80, so the pixels are dropped and the target keeps its clear
    // colour.
    draw_full(0x40FFFFFF);
    EXPECT_EQ(pixel(4, 4), clear_colour);
    // With the reference at 0x20 the same draw passes. Blending is off, so alpha 0x40 is written
    // as it is and the white is not mixed with the black behind it.
    device->set_render_state(d3d::render_state::alpha_ref, 0x20);
    draw_full(0x40FFFFFF);
    EXPECT_EQ(pixel(4, 4), 0x40FFFFFFu);
}

// The vertex shader transforms by c0..c3 (a matrix of the columns class, as
// compiled from mul(position, matrix)) and scales the colour by c4.
const char* const vs20 = "vs_2_0\ndcl_position v0\ndcl_color v1\nm4x4 oPos, v0, c0\nmul oD0, v1, c4\n";
// Multiplies the interpolated vertex colour by c1. Using c1 instead of c0 also checks that a
// constant lands in the register its table entry names.
const char* const ps20 = "ps_2_0\ndcl v0\nmul r0, v0, c1\nmov oC0, r0\n";

TEST_F(GlShadersTest, TranslatedModel2ShadersDrawWithTheirConstants)
{
    // Describes the constants for the table stored in the byte code. The entries must agree with
    // the registers in vs20: world_view_proj takes four from c0 and tint one at c4. The pixel
    // shader's scale sits at c1 in the same way.
    const std::vector<Symbol> vs_symbols = {{"world_view_proj", 2, 0, 4, 3, 3, 4, 4, 1},
                                            {"tint", 2, 4, 1, 1, 3, 1, 4, 1}};
    const std::vector<Symbol> ps_symbols = {{"scale", 2, 1, 1, 1, 3, 1, 4, 1}};
    const std::vector<std::uint8_t> vs_code = assemble(vs20, vs_symbols);
    const std::vector<std::uint8_t> ps_code = assemble(ps20, ps_symbols);
    const std::uint32_t vs = make_shader(d3d::ShaderKind::vertex, vs_code);
    const std::uint32_t ps = make_shader(d3d::ShaderKind::pixel, ps_code);
    ASSERT_EQ(device->set_shader(d3d::ShaderKind::vertex, vs), d3d::ok);
    ASSERT_EQ(device->set_shader(d3d::ShaderKind::pixel, ps), d3d::ok);

    // The tables are read back from the byte code itself, so the test covers looking up constants
    // as well as drawing with them.
    d3d::ConstantTable vs_table, ps_table;
    ASSERT_TRUE(vs_table.read(d3d::ShaderKind::vertex, vs_code.data(), vs_code.size()));
    ASSERT_TRUE(ps_table.read(d3d::ShaderKind::pixel, ps_code.data(), ps_code.size()));
    ASSERT_EQ(vs_table.constant_count(), 2u);
    // m4x4 takes the dot product of the position with each of c0 to c3, so those registers must
    // hold the matrix's columns. For this translation c0 becomes (1, 0, 0, 1), which gives x + 1.
    // Uploaded row by row, c0 would be (1, 0, 0, 0) and the quad would stay on the left.
    ASSERT_EQ(vs_table.set_matrix(*device, vs_table.constant(0), translation(1, 0, 0)), d3d::ok);
    const float tint[4] = {1.0f, 0.5f, 0.0f, 1.0f};
    ASSERT_EQ(vs_table.set_float_array(*device, vs_table.constant(1), tint, 4), d3d::ok);
    const float scale[4] = {0.5f, 1.0f, 1.0f, 1.0f};
    // White times the tint (1, 0.5, 0) times this scale (0.5, 1, 1) is (0.5, 0.5, 0), which is
    // 0xFF808000. Red is halved by the pixel shader and green by the vertex shader, so a constant
    // missing from either one shows.
    ASSERT_EQ(ps_table.set_float_array(*device, ps_table.constant(0), scale, 4), d3d::ok);

    // A quad on the left half, moved right by the matrix constant.
    LitVertex quad[4] = {{-1, 1, 0.5f, 0, 0, -1, 0xFFFFFFFF},
                         {0, 1, 0.5f, 0, 0, -1, 0xFFFFFFFF},
                         {-1, -1, 0.5f, 0, 0, -1, 0xFFFFFFFF},
                         {0, -1, 0.5f, 0, 0, -1, 0xFFFFFFFF}};
    ASSERT_EQ(device->set_fvf(lit_fvf), d3d::ok);
    ASSERT_EQ(device->draw_user_primitive(d3d::PrimitiveType::triangle_strip, 2, quad, sizeof(LitVertex)),
              d3d::ok);
    EXPECT_EQ(pixel(3, 4), clear_colour);
    EXPECT_TRUE(near_colour(pixel(12, 4), 0xFF808000));

    // A user clip plane (in clip space) cuts away x < 0.5 of the moved quad.
    const float plane[4] = {1, 0, 0, -0.5f};
    ASSERT_EQ(device->clear(0, nullptr, d3d::clear_target, clear_colour, 1.0f, 0), d3d::ok);
    // The plane keeps points where x - 0.5 * w is not negative. With w = 1 the cut is at x = 0.5,
    // column 12 of 16, so pixel 9 of the moved quad disappears and pixel 14 remains.
    ASSERT_EQ(device->set_clip_plane(0, plane), d3d::ok);
    // The state is a bit mask with one bit for each plane; 1 enables plane 0 alone.
    device->set_render_state(d3d::render_state::clip_plane_enable, 1);
    ASSERT_EQ(device->draw_user_primitive(d3d::PrimitiveType::triangle_strip, 2, quad, sizeof(LitVertex)),
              d3d::ok);
    EXPECT_EQ(pixel(9, 4), clear_colour);
    EXPECT_TRUE(near_colour(pixel(14, 4), 0xFF808000));

    // Back to the fixed-function pipeline with null shaders.
    device->set_render_state(d3d::render_state::clip_plane_enable, 0);
    // Handle 0 means no shader. Both stages are put back, since a remaining pixel shader would
    // still scale the colour.
    ASSERT_EQ(device->set_shader(d3d::ShaderKind::vertex, 0), d3d::ok);
    ASSERT_EQ(device->set_shader(d3d::ShaderKind::pixel, 0), d3d::ok);
    device->set_render_state(d3d::render_state::lighting, 0);
    // Blue over the whole target at columns 3 and 9 shows that neither the shader's translation
    // nor the clip plane affects the fixed-function draw.
    draw_full(0xFF0000FF);
    EXPECT_EQ(pixel(3, 4), 0xFF0000FFu);
    EXPECT_EQ(pixel(9, 4), 0xFF0000FFu);
    device->release_object(vs);
    device->release_object(ps);
}

TEST_F(GlShadersTest, TranslatedShadersReadOpaqueWhiteForAMissingVertexColour)
{
    // The shaders pass the vertex colour through; the stream has positions
    // only, so the colour input reads Direct3D's default, opaque white.
    const std::vector<std::uint8_t> vs_code =
        assemble("vs_2_0\ndcl_position v0\ndcl_color v1\nmov oPos, v0\nmov oD0, v1\n");
    const std::vector<std::uint8_t> ps_code = assemble("ps_2_0\ndcl v0\nmov oC0, v0\n");
    const std::uint32_t vs = make_shader(d3d::ShaderKind::vertex, vs_code);
    const std::uint32_t ps = make_shader(d3d::ShaderKind::pixel, ps_code);
    ASSERT_EQ(device->set_shader(d3d::ShaderKind::vertex, vs), d3d::ok);
    ASSERT_EQ(device->set_shader(d3d::ShaderKind::pixel, ps), d3d::ok);
    // Neither black nor white, so the white expected below cannot be the background, nor can a
    // colour input that reads zero pass for it.
    ASSERT_EQ(device->clear(0, nullptr, d3d::clear_target, 0xFF204060, 1.0f, 0), d3d::ok);
    struct Plain
    {
        float x, y, z;
    } v[3] = {{-1, 3, 0.5f}, {3, -1, 0.5f}, {-1, -1, 0.5f}};
    // Positions alone, although the vertex shader declares a colour input at v1. The draw has to
    // succeed with the missing input filled in.
    ASSERT_EQ(device->set_fvf(d3d::fvf::xyz), d3d::ok);
    ASSERT_EQ(device->draw_user_primitive(d3d::PrimitiveType::triangle_list, 1, v, sizeof(Plain)), d3d::ok);
    EXPECT_EQ(pixel(4, 4), 0xFFFFFFFFu);

    // The same shaders on a stream with a colour take the stream's colour.
    draw_full(0xFF123456);
    // The shaders stay set while the vertex format changes, so the default must not stick once the
    // stream supplies a colour.
    EXPECT_TRUE(near_colour(pixel(4, 4), 0xFF123456));
    device->release_object(vs);
    device->release_object(ps);
}

TEST_F(GlShadersTest, TranslatedModel3ShadersPassTexcoordsAndUseIntegerAndBooleanRegisters)
{
    const std::vector<std::uint8_t> vs_code =
        assemble("vs_3_0\ndcl_position v0\ndcl_texcoord v1\ndcl_position o0\ndcl_texcoord o1\n"
                 "mov o0, v0\nmov o1, v1\n");
    // Starts with c0 and multiplies by the texture coordinate only if b0 is true, so the two
    // states of b0 give different colours. The code is not const because its input usage is
    // changed next.
    std::vector<std::uint8_t> ps_code =
        assemble("ps_3_0\ndcl_texcoord v0\nmov r0, c0\nif b0\nmul r0, v0, c0\nendif\nmov oC0, r0\n");
    // Model 3 stages are linked by usage and not by register number, so the pixel shader's v0 must
    // carry texcoord to meet the vertex shader's o1. This has to happen before the shader is
    // created from the code.
    test_shaders::set_input_usage(ps_code, 0, d3d::decl_usage::texcoord);
    const std::uint32_t vs = make_shader(d3d::ShaderKind::vertex, vs_code);
    const std::uint32_t ps = make_shader(d3d::ShaderKind::pixel, ps_code);
    ASSERT_EQ(device->set_shader(d3d::ShaderKind::vertex, vs), d3d::ok);
    ASSERT_EQ(device->set_shader(d3d::ShaderKind::pixel, ps), d3d::ok);
    // Offset 12 follows the three position floats, and the four texture coordinate floats bring
    // the stride to 28 bytes, the size of the Vertex struct below.
    const d3d::VertexElement elements[] = {{0, 0, d3d::decl_type::float3, 0, d3d::decl_usage::position, 0},
                                           {0, 12, d3d::decl_type::float4, 0, d3d::decl_usage::texcoord, 0},
                                           d3d::declaration_end};
    std::uint32_t declaration = 0;
    ASSERT_EQ(device->create_vertex_declaration(elements, &declaration), d3d::ok);
    ASSERT_EQ(device->set_vertex_declaration(declaration), d3d::ok);
    const float c0[4] = {1.0f, 1.0f, 0.5f, 1.0f};
    ASSERT_EQ(device->set_shader_constant_f(d3d::ShaderKind::pixel, 0, c0, 1), d3d::ok);
    struct Vertex
    {
        float x, y, z, u, v, w, q;
    } v[3] = {{-1, 3, 0.5f, 0.25f, 0.5f, 1, 1},
              {3, -1, 0.5f, 0.25f, 0.5f, 1, 1},
              {-1, -1, 0.5f, 0.25f, 0.5f, 1, 1}};
    const std::int32_t on = 1, off = 0;
    // Boolean constants go in as 32-bit integers, counted from register b0.
    ASSERT_EQ(device->set_shader_constant_b(d3d::ShaderKind::pixel, 0, &on, 1), d3d::ok);
    ASSERT_EQ(device->draw_user_primitive(d3d::PrimitiveType::triangle_list, 1, v, sizeof(Vertex)), d3d::ok);
    // Pixel (r, g, b, a) = (0.25, 0.5, 0.5, 1): D3DCOLOR 0xFF408080.
    EXPECT_TRUE(near_colour(pixel(7, 3), 0xFF408080));
    ASSERT_EQ(device->set_shader_constant_b(d3d::ShaderKind::pixel, 0, &off, 1), d3d::ok);
    ASSERT_EQ(device->draw_user_primitive(d3d::PrimitiveType::triangle_list, 1, v, sizeof(Vertex)), d3d::ok);
    // With b0 false the multiplication is skipped and c0 = (1, 1, 0.5, 1) comes out directly,
    // which is 0xFFFFFF80.
    EXPECT_TRUE(near_colour(pixel(7, 3), 0xFFFFFF80));
    device->release_object(declaration);
    // Once released, the handle must no longer name a declaration, even though it was the current
    // one until then.
    EXPECT_EQ(device->set_vertex_declaration(declaration), d3d::error_invalid_call);
}

TEST_F(GlShadersTest, ByteCodeThatCannotBeReadIsRefused)
{
    std::vector<std::uint8_t> valid = assemble(ps20);
    // Covers an empty stream, one shorter than a 32-bit token, a wrong version token, a valid
    // shader cut in half and a stream of 0xFF. The cut is rounded down to a multiple of 4, as in
    // 60 / 2 = 30 giving 28, so what is missing there is the rest of the shader and not part of a
    // token.
    std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {1, 2, 3},
        {0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0},
        std::vector<std::uint8_t>(valid.begin(),
                                  valid.begin() + std::ptrdiff_t(valid.size() / 2 & ~std::size_t(3))),
        std::vector<std::uint8_t>(64, 0xFF),
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
        // 77 is a marker: a refused creation must leave the caller's handle untouched.
        std::uint32_t handle = 77;
        EXPECT_EQ(device->create_shader(d3d::ShaderKind::pixel, bad[i].data(), bad[i].size(), &handle),
                  d3d::error_invalid_call)
            << "case " << i;
        EXPECT_EQ(handle, 77u);
    }
    // Pixel code is no vertex shader.
    std::uint32_t handle = 0;
    // The code is well formed, so the refusal has to come from comparing the version token's kind
    // with the kind asked for.
    EXPECT_EQ(device->create_shader(d3d::ShaderKind::vertex, valid.data(), valid.size(), &handle),
              d3d::error_invalid_call);
    EXPECT_EQ(device->set_shader(d3d::ShaderKind::vertex, 12345), d3d::error_invalid_call);
}

// A vertex in clip space with one texture coordinate set.
struct GlSamplerVertex
{
    // Three position floats and one pair of texture coordinates, 20 bytes, in the order the vertex
    // format set below expects.
    float x, y, z, u, v;
};

// The sampler states reach the drawing. A texture of a black and a white
// texel is stretched across the 16 pixels of the target, its u running
// from 0 to `u_end`: point magnification shows hard halves, linear a ramp
// between them; clamped addressing keeps the edge texel past u = 1, where
// wrapping repeats the image.
TEST_F(GlShadersTest, SamplerStatesChooseFilteringAndAddressing)
{
    std::unique_ptr<d3d::LayerTexture> texture;
    ASSERT_EQ(
        device->resources()->create_texture(2, 1, 1, 0, d3d::Format::a8r8g8b8, d3d::Pool::managed, &texture),
        d3d::ok);
    d3d::LockedRect rect;
    ASSERT_EQ(texture->lock_rect(0, 0, &rect, 0), d3d::ok);
    const std::uint32_t texels[2] = {0xFF000000, 0xFFFFFFFF};
    // The texture is one row of two texels, so the 8 bytes can be copied at once without looking
    // at the pitch.
    std::memcpy(rect.bits, texels, sizeof texels);
    ASSERT_EQ(texture->unlock_rect(0, 0), d3d::ok);
    ASSERT_EQ(device->set_texture(0, texture.get()), d3d::ok);
    device->set_render_state(d3d::render_state::lighting, 0);
    // The stage passes the texture's colour and alpha straight through, so the missing vertex
    // colour plays no part in the result.
    for (const auto& s : std::vector<std::array<std::uint32_t, 3>>{
             {0, d3d::stage_state::color_op, d3d::texture_op::select_arg1},
             {0, d3d::stage_state::color_arg1, d3d::texture_arg::texture},
             {0, d3d::stage_state::alpha_op, d3d::texture_op::select_arg1},
             {0, d3d::stage_state::alpha_arg1, d3d::texture_arg::texture}})
        ASSERT_EQ(device->set_texture_stage_state(s[0], s[1], s[2]), d3d::ok);

    namespace sampler = d3d::sampler_state;
    const std::uint32_t point = d3d::texture_filter::point, linear = d3d::texture_filter::linear;
    const std::uint32_t wrap = d3d::texture_address::wrap, clamp = d3d::texture_address::clamp;
    // Red of pixel (x, 4) for each case: -1 for "neither black nor white".
    const struct
    {
        const char* name;
        std::uint32_t filter;
        std::uint32_t address;
        float u_end;
        // Pairs of x and expected red. With u_end 1 each texel spans 8 pixels, and linear
        // filtering ramps between the texel centres at about columns 4 and 12. With u_end 2 the
        // image is 8 pixels wide: wrapping starts again with black at column 8, while clamping
        // stays white from there on. Column 9 tells the two apart.
        std::vector<std::pair<int, int>> reds;
    } cases[] = {
        {"point", point, clamp, 1.0f, {{1, 0x00}, {6, 0x00}, {10, 0xFF}, {14, 0xFF}}},
        {"linear", linear, clamp, 1.0f, {{1, 0x00}, {8, -1}, {14, 0xFF}}},
        {"point, wrapped twice", point, wrap, 2.0f, {{1, 0x00}, {6, 0xFF}, {9, 0x00}, {14, 0xFF}}},
        {"point, clamped", point, clamp, 2.0f, {{1, 0x00}, {6, 0xFF}, {9, 0xFF}, {14, 0xFF}}},
    };
    for (const auto& c : cases) {
        // Stretching two texels over 16 pixels is magnification. The minification filter gets the
        // same value, so the result does not depend on which of the two the driver picks.
        for (const std::uint32_t state : {sampler::mag_filter, sampler::min_filter})
            ASSERT_EQ(device->set_sampler_state(0, state, c.filter), d3d::ok);
        // The texture has a single level, so there is nothing to filter between levels.
        ASSERT_EQ(device->set_sampler_state(0, sampler::mip_filter, d3d::texture_filter::none), d3d::ok);
        for (const std::uint32_t state : {sampler::address_u, sampler::address_v})
            ASSERT_EQ(device->set_sampler_state(0, state, c.address), d3d::ok);
        // The grey background is neither 0x00 nor 0xFF, so a draw that produced nothing fails the
        // exact comparisons.
        ASSERT_EQ(device->clear(0, nullptr, d3d::clear_target, 0xFF808080, 1.0f, 0), d3d::ok);
        const GlSamplerVertex quad[4] = {{-1, 1, 0.5f, 0, 0.5f},
                                         {1, 1, 0.5f, c.u_end, 0.5f},
                                         {-1, -1, 0.5f, 0, 0.5f},
                                         {1, -1, 0.5f, c.u_end, 0.5f}};
        // The number of texture coordinate sets is stored in its own bit field of the format; 1
        // shifted into place declares one set after the position.
        ASSERT_EQ(device->set_fvf(d3d::fvf::xyz | (1u << d3d::fvf::tex_count_shift)), d3d::ok);
        ASSERT_EQ(
            device->draw_user_primitive(d3d::PrimitiveType::triangle_strip, 2, quad, sizeof(GlSamplerVertex)),
            d3d::ok);
        for (const auto& [x, red] : c.reds) {
            const int got = int((pixel(x, 4) >> 16) & 0xFF);
            // A negative entry marks a point on the linear ramp. Its exact value depends on the
            // filter's precision, so anything from 0x31 to 0xCF is accepted.
            if (red < 0)
                EXPECT_TRUE(got > 0x30 && got < 0xD0) << c.name << ", pixel " << x << ": " << got;
            else
                EXPECT_EQ(got, red) << c.name << ", pixel " << x;
        }
        // Point sampling never blends: every pixel is black or white.
        if (c.filter == point)
            for (int x = 0; x < width; ++x) {
                // Goes over the full row, including the columns next to the texel borders that the
                // chosen samples leave out and where blending would show first.
                const int got = int((pixel(x, 4) >> 16) & 0xFF);
                EXPECT_TRUE(got == 0 || got == 0xFF) << c.name << ", pixel " << x << ": " << got;
            }
    }
}

} // namespace
