// Atom drawing: method choice and fade, default methods through the
// fixed-function emulation and the built-in pixel shaders, streams side by
// side, state caching, and the vertex-format helpers. Pixel checks on the
// OpenGL layer, call sequences on the recording one.

#include "d3d9/atom_drawing.h"
#include "d3d9/d3d_errors.h"
#include "d3d9/d3d_render_device.h"
#include "d3d9/display_adapters.h"
#include "d3d9/support/device_modes.h"
#include "d3d9/support/test_producers.h"
#include "platform/d3d9/recording_layer.h"
#include "render/render_method.h"
#include "render/render_settings.h"
#include "scene/light.h"
#include "utility/math/matrix4.h"
#include "scene/producers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace d3d = plat::d3d9;
using namespace tvx;
using namespace tvx::wd3d;

// Screen-covering triangles with a position and (optionally) a colour and
// a normal along +z.
class Triangles : public d3d9_test::ColouredVertices
{
  public:
    Triangles(ChannelList layout, std::vector<float> positions, std::uint32_t colour, std::uint32_t usage = 0)
        : ColouredVertices(std::move(positions), colour, usage, std::move(layout))
    {}
};

// Counter-clockwise on screen: the default rasterizer culls clockwise faces.
using d3d9_test::full_screen;
using d3d9_test::position_colour;

struct Template
{
    DefaultRenderMethod method;
    RenderTemplate render_template;
    explicit Template(std::int32_t shader, std::vector<std::uint32_t> providers = {})
    {
        method.shader_id = shader;
        method.providers = std::move(providers);
        render_template.techniques = {{{&method, false, 0.0f, 0.0f}}};
    }
};

// The device layer and what the drawing needs around it.
struct Fixture
{
    explicit Fixture(bool gl)
    {
        if (gl) {
            direct3d = d3d::create_gl_direct3d();
        } else {
            journal = d3d::make_recording_journal();
            direct3d = d3d::create_recording_direct3d(journal);
        }
        if (!direct3d)
            return;
        d3d::PresentParameters parameters;
        parameters.back_buffer_width = 16;
        parameters.back_buffer_height = 8;
        if (direct3d->create_device(0, d3d::device_type_hal, nullptr, d3d::create_hardware_vertex_processing,
                                    parameters, &layer) != d3d::ok)
            return;
        layer->set_render_state(d3d::render_state::color_write_enable, 15);
        layer->get_device_caps(&context.caps);
        context.layer = layer.get();
        context.cache = &cache;
        context.restore_default_states();
        layer->set_render_state(d3d::render_state::color_write_enable, 15);
        drawer = std::make_unique<AtomDrawer>(&context);
    }
    std::uint32_t pixel(int x, int y)
    {
        std::vector<std::uint8_t> pixels(16 * 8 * 4);
        layer->read_back_buffer(pixels.data(), 16 * 4);
        std::uint32_t value;
        std::memcpy(&value, &pixels[(std::size_t(y) * 16 + std::size_t(x)) * 4], 4);
        return value;
    }

    std::shared_ptr<d3d::RecordingJournal> journal;
    std::unique_ptr<d3d::Direct3D> direct3d;
    std::unique_ptr<d3d::GraphicsDevice> layer;
    DeviceStateCache cache;
    ShaderContext context;
    std::unique_ptr<AtomDrawer> drawer;
};

RenderAtom atom_of(const Template& t, std::vector<GeometryProducer*> geometry, ShaderParameterSource* source)
{
    RenderAtom atom;
    atom.render_template = &t.render_template;
    atom.geometry = std::move(geometry);
    atom.primitive_kind = 3;
    atom.primitive_count = 1;
    atom.parameters = source;
    return atom;
}

TEST(AtomDrawingGl, DefaultMethodsDrawThroughTheBuiltinShaders)
{
    Fixture f(true);
    ASSERT_TRUE(f.drawer) << "no OpenGL 3.3 context";
    Triangles triangles(position_colour, full_screen, 0xFF3060C0);
    ShaderParameterSource source;
    Template gouraud(1), white(0), none(10);
    f.layer->clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
    EXPECT_TRUE(f.drawer->draw(atom_of(gouraud, {&triangles}, &source), nullptr));
    EXPECT_EQ(f.pixel(5, 5), 0xFF3060C0u);
    EXPECT_TRUE(f.drawer->draw(atom_of(white, {&triangles}, &source), nullptr));
    EXPECT_EQ(f.pixel(5, 5), 0xFFFFFFFFu);
    // Number 10 has no shader: nothing is drawn.
    f.layer->clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
    EXPECT_FALSE(f.drawer->draw(atom_of(none, {&triangles}, &source), nullptr));
    EXPECT_EQ(f.pixel(5, 5), 0xFF000000u);
    // A static producer is produced once however often it is drawn.
    EXPECT_EQ(triangles.produced, 1);
}

TEST(AtomDrawingGl, StreamsOfSeveralProducersAreReadAtTheSameVertex)
{
    Fixture f(true);
    ASSERT_TRUE(f.drawer) << "no OpenGL 3.3 context";
    // Stream 0 holds positions, stream 1 (a dynamic producer) colours; the
    // draw starts at vertex 3 of both.
    std::vector<float> positions(18, 0.0f);
    std::copy(full_screen.begin(), full_screen.end(), positions.begin() + 9);
    Triangles where({{3, vertex_channel::position}}, positions, 0);
    Triangles colour({{5, vertex_channel::colour0}}, positions, 0xFF10A020, 1);
    ShaderParameterSource source;
    Template gouraud(1);
    RenderAtom atom = atom_of(gouraud, {&where, &colour}, &source);
    atom.first_vertex = 3;
    f.layer->clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
    EXPECT_TRUE(f.drawer->draw(atom, nullptr));
    EXPECT_EQ(f.pixel(2, 6), 0xFF10A020u);
    // Asking past the producers' vertices draws nothing.
    atom.first_vertex = 4;
    EXPECT_FALSE(f.drawer->draw(atom, nullptr));
}

TEST(AtomDrawingGl, TheRenderDeviceDrawsSubmittedAtomsAtOnceOrAtTheSceneEnd)
{
    // The producers outlive the device, which keeps buffers for them: this
    // device is no holder's, so a producer's end would not reach it.
    Triangles triangles(position_colour, full_screen, 0xFF806040);
    ShaderParameterSource source;
    Template gouraud(1);
    const RenderAtom atom = atom_of(gouraud, {&triangles}, &source);
    D3DRenderDevice device;
    const D3DRenderDeviceParameters parameters = d3d9_test::windowed_mode(16, 8);
    ASSERT_FALSE(parameters.adapter_name.empty());
    ASSERT_TRUE(device.set_mode(parameters));
    d3d::GraphicsDevice& layer = *device.graphics_device();
    const auto pixel = [&layer](int x, int y) { return d3d9_test::back_buffer_pixel(layer, 16, 8, x, y); };
    device.begin_scene();
    layer.clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
    device.submit_atom_indexed(atom); // no index producer: nothing drawn
    device.submit_atom(atom);
    EXPECT_EQ(pixel(4, 4), 0xFF000000u);
    device.end_scene();
    EXPECT_EQ(pixel(4, 4), 0xFF806040u);
    ASSERT_NE(device.atom_drawer(), nullptr);
    EXPECT_EQ(device.atom_drawer()->draws, 1u);
    // Immediate mode draws at submission; a forgotten atom is not drawn.
    layer.clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
    device.set_immediate_mode(true);
    device.submit_atom(atom);
    EXPECT_EQ(pixel(4, 4), 0xFF806040u);
    device.set_immediate_mode(false);
    device.submit_atom(atom);
    device.forget_atom(&atom);
    device.end_scene();
    EXPECT_EQ(device.atom_drawer()->draws, 2u);
}

TEST(AtomDrawing, MethodIsChosenByDistanceAndSetsTheFade)
{
    Fixture f(false);
    ASSERT_TRUE(f.drawer);
    Triangles triangles(position_colour, full_screen, 0xFF000000);
    ShaderParameterSource source;
    DefaultRenderMethod near_method, far_method;
    near_method.shader_id = 0;
    far_method.shader_id = 1;
    RenderTemplate t;
    t.techniques = {{{&near_method, true, 0.0f, 50.0f}, {&far_method, true, 50.0f, 200.0f}}};
    RenderAtom atom;
    atom.render_template = &t;
    atom.geometry = {&triangles};
    atom.primitive_kind = 3;
    atom.primitive_count = 1;
    atom.parameters = &source;
    atom.sort_depth = 100.0f;
    EXPECT_TRUE(f.drawer->draw(atom, nullptr));
    EXPECT_NEAR(source.weight, 2.0f / 3.0f, 1e-6f);
    // Gouraud disables stage 0; White would select the texture factor.
    EXPECT_EQ(f.cache.stage_states.applied(d3d::stage_state::color_op), d3d::texture_op::disable);
    atom.sort_depth = 250.0f;
    source.weight = 0.25f;
    EXPECT_FALSE(f.drawer->draw(atom, nullptr));
    EXPECT_EQ(source.weight, 1.0f);
    // A range that ends where it starts has no fade to run through: the
    // atom it takes is drawn in full, not with a fade that is no number.
    RenderTemplate empty_range;
    empty_range.techniques = {{{&far_method, true, 50.0f, 50.0f}}};
    atom.render_template = &empty_range;
    atom.sort_depth = 50.0f;
    EXPECT_TRUE(f.drawer->draw(atom, nullptr));
    EXPECT_EQ(source.weight, 1.0f);
    atom.render_template = &t;
    // No template or no primitives: nothing.
    atom.sort_depth = 10.0f;
    atom.primitive_count = 0;
    EXPECT_FALSE(f.drawer->draw(atom, nullptr));
}

TEST(AtomDrawing, RepeatedDrawsSendNoStatesTwice)
{
    Fixture f(false);
    ASSERT_TRUE(f.drawer);
    Triangles triangles(position_colour, full_screen, 0xFF000000);
    ShaderParameterSource source;
    Template diffuse(2);
    const RenderAtom atom = atom_of(diffuse, {&triangles}, &source);
    ASSERT_TRUE(f.drawer->draw(atom, nullptr));
    const std::size_t first = f.journal->calls.size();
    const std::uint64_t sent = f.context.sent;
    ASSERT_TRUE(f.drawer->draw(atom, nullptr));
    EXPECT_EQ(f.context.sent, sent);
    std::vector<std::string> second(f.journal->calls.begin() + std::ptrdiff_t(first), f.journal->calls.end());
    for (const std::string& call : second)
        EXPECT_TRUE(call.rfind("SetRenderState", 0) != 0 && call.rfind("SetTextureStageState", 0) != 0 &&
                    call.rfind("SetVertexDeclaration", 0) != 0)
            << call;
    EXPECT_EQ(f.journal->count("DrawPrimitiveUP"), 2u);
    // One declaration for the layout, found again by the second draw.
    EXPECT_EQ(f.drawer->declarations().size(), 1u);
    // Without the cache every state is sent again.
    f.context.direct_states = true;
    const std::uint64_t before = f.context.sent;
    ASSERT_TRUE(f.drawer->draw(atom, nullptr));
    EXPECT_GT(f.context.sent, before);
}

TEST(AtomDrawing, FixedFunctionProvidersSetTransformsAndLighting)
{
    Fixture f(false);
    ASSERT_TRUE(f.drawer);
    f.context.caps.max_active_lights = 1;
    D3DFixedFunctionShader plain(&f.context, {});
    EXPECT_EQ(plain.transform_count(), 0u);
    plain.apply(nullptr);
    f.context.flush();
    EXPECT_EQ(f.cache.render_states.applied(d3d::render_state::lighting), 0u);
    EXPECT_EQ(f.journal->count("SetTransform("), 3u);
    // Two light providers on a device with one active light count one.
    D3DFixedFunctionShader lit(&f.context, {0, 1, 1, 2, 7});
    EXPECT_EQ(lit.transform_count(), 1u);
    EXPECT_EQ(lit.light_count(), 1u);
    EXPECT_EQ(lit.emissive_count(), 1u);
    lit.apply(nullptr);
    f.context.flush();
    EXPECT_EQ(f.cache.render_states.applied(d3d::render_state::lighting), 1u);
    // The emissive term comes from vertex colour 1.
    EXPECT_EQ(f.cache.render_states.applied(d3d::render_state::emissive_material_source), 1u);
    // A cube-reflection provider generates camera-space reflection vectors.
    D3DFixedFunctionShader reflective(&f.context, {3});
    reflective.apply(nullptr);
    f.context.flush();
    EXPECT_EQ(f.cache.stage_states.applied(d3d::stage_state_count + d3d::stage_state::texcoord_index),
              d3d::texcoord_camera_space_reflection);
}

// A drawable with a light list, placed by its world matrix unless
// `placed` is false (then it has no transform facet).
class LitSource : public ShaderParameterSource, public TransformSP, public LightSP
{
  public:
    TransformSP* transform() override { return placed ? this : nullptr; }
    LightSP* light() override { return this; }
    const Matrix4& world_matrix() const override { return world; }
    const Matrix4& view_matrix() const override { return view; }
    const Matrix4& projection_matrix() const override { return Matrix4::identity(); }
    const std::vector<Light*>& lights() const override { return list; }
    std::uint32_t ambient_colour() const override { return ambient; }

    bool placed = true;
    std::uint32_t ambient = 0;
    Matrix4 world;
    Matrix4 view;
    std::vector<Light*> list;
};

Light directional_light(const Color4& colour, bool towards_the_surface = true, bool on = true)
{
    Light light;
    light.type = Light::directional;
    light.final_color = colour;
    light.enabled = on;
    // The light shines along minus its z axis.
    if (!towards_the_surface)
        light.world.set_row(2, {0, 0, -1});
    return light;
}

struct LitCase
{
    const char* name;
    std::vector<Light> lights;
    std::uint32_t light_providers;
    std::uint32_t ambient;
    std::uint32_t expected;
    // With a transform facet the drawable takes no lights of its list.
    bool placed = false;
};

class LitAtomGl : public ::testing::TestWithParam<LitCase>
{
};

// Lights of the drawable's list light a surface whose normal faces them,
// up to the method's light-provider count; the light facet's ambient colour
// adds (the frame's is not the one used).
TEST_P(LitAtomGl, LightsOfTheListLightTheSurface)
{
    const LitCase& c = GetParam();
    Fixture f(true);
    ASSERT_TRUE(f.drawer) << "no OpenGL 3.3 context";
    RenderSettings settings;
    f.context.settings = &settings;
    settings.ambient = 0x00FF00FF;
    const ChannelList layout = {{3, vertex_channel::position}, {3, vertex_channel::normal}};
    Triangles triangles(layout, full_screen, 0);
    std::vector<std::uint32_t> providers = {0};
    providers.insert(providers.end(), c.light_providers, 1u);
    Template gouraud(1, providers);
    std::vector<Light> lights = c.lights;
    LitSource source;
    source.placed = c.placed;
    source.ambient = c.ambient;
    for (Light& light : lights)
        source.list.push_back(&light);
    const RenderAtom atom = atom_of(gouraud, {&triangles}, &source);
    f.layer->clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
    ASSERT_TRUE(f.drawer->draw(atom, nullptr));
    const std::uint32_t pixel = f.pixel(8, 4);
    for (int shift : {24, 16, 8, 0})
        EXPECT_NEAR(int((pixel >> shift) & 255), int((c.expected >> shift) & 255), 2)
            << std::hex << pixel << " against " << c.expected;
}

INSTANTIATE_TEST_SUITE_P(
    Lights, LitAtomGl,
    ::testing::Values(
        LitCase{"facing", {directional_light({0.5f, 0.25f, 0.0f, 1.0f})}, 1, 0, 0xFF804000},
        LitCase{"from_behind", {directional_light({0.5f, 0.25f, 0.0f, 1.0f}, false)}, 1, 0, 0xFF000000},
        LitCase{
            "switched_off", {directional_light({0.5f, 0.25f, 0.0f, 1.0f}, true, false)}, 1, 0, 0xFF000000},
        LitCase{"two_add_up",
                {directional_light({0.25f, 0.0f, 0.0f, 1.0f}), directional_light({0.0f, 0.5f, 0.0f, 1.0f})},
                2,
                0,
                0xFF408000},
        LitCase{"one_provider_one_light",
                {directional_light({0.25f, 0.0f, 0.0f, 1.0f}), directional_light({0.0f, 0.5f, 0.0f, 1.0f})},
                1,
                0,
                0xFF400000},
        LitCase{"no_provider_only_ambient",
                {directional_light({0.5f, 0.5f, 0.5f, 1.0f})},
                0,
                0x00303030,
                0xFF303030},
        LitCase{
            "light_and_ambient", {directional_light({0.5f, 0.0f, 0.0f, 1.0f})}, 1, 0x00000040, 0xFF800040},
        LitCase{"placed_ranked",
                {directional_light({0.5f, 0.0f, 0.0f, 1.0f})},
                1,
                0x00000040,
                0xFF800040,
                true}),
    [](const ::testing::TestParamInfo<LitCase>& info) { return std::string(info.param.name); });

TEST(AtomDrawing, CubeReflectionTurnsCameraSpaceVectorsBackWithTheDrawablesView)
{
    Fixture f(false);
    ASSERT_TRUE(f.drawer);
    D3DFixedFunctionShader reflective(&f.context, {3});
    // The texture matrix turns them back into world space with the
    // drawable's view, whether or not the method has a transform provider.
    LitSource viewed;
    viewed.view.set_euler(0.3f, 0.5f, 0.7f);
    viewed.view.set_translation({1, 2, 3});
    reflective.apply(&viewed);
    f.context.flush();
    const d3d::Matrix& t = static_cast<d3d::RecordingDevice&>(*f.layer).shader_records.texture1;
    const Matrix4& v = viewed.view;
    const float expected[4][4] = {{v(0, 0), v(1, 0), v(2, 0), v(0, 3)},
                                  {v(0, 1), v(1, 1), v(2, 1), v(1, 3)},
                                  {v(0, 2), v(1, 2), v(2, 2), v(2, 3)},
                                  {0, 0, 0, v(3, 3)}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(t.m[i][j], expected[i][j]) << i << " " << j;
    EXPECT_NE(t.m[0][1], 0.0f);
}

TEST(AtomDrawing, PlacedDrawablesGetTheLightsThatReachThemMostUnplacedOnesTheFirstOfTheirList)
{
    Fixture f(false);
    ASSERT_TRUE(f.drawer);
    f.context.caps.max_active_lights = 8;
    const auto omni = [](Vector3 at, float range, bool on = true) {
        Light light;
        light.type = Light::omni;
        light.far_range = range;
        light.enabled = on;
        light.world.set_translation(at);
        return light;
    };
    Light far_one = omni({50, 0, 0}, 100), near_one = omni({10, 0, 0}, 100),
          out_of_range = omni({500, 0, 0}, 10), off = omni({1, 0, 0}, 100, false),
          sun = directional_light({1, 1, 1, 1});
    Light spot = omni({2, 0, 0}, 100);
    spot.type = Light::spot; // the pipeline has no light for it
    LitSource source;
    source.list = {&far_one, &near_one, &out_of_range, &off, &spot, nullptr, &sun};
    struct Case
    {
        const char* name;
        bool placed;
        std::vector<std::uint32_t> providers;
        std::vector<const Light*> chosen;
    };
    const Case cases[] = {
        // Placed: the lights that reach the position most, directional first.
        {"placed", true, {0, 1, 1, 1}, {&sun, &near_one, &far_one}},
        {"placed_two", true, {1, 1}, {&sun, &near_one}},
        // Without a transform facet: entries 0 to n - 1 of the list, a
        // switched-off, missing or unusable entry lighting nothing.
        {"unplaced_two", false, {1, 1}, {&far_one, &near_one}},
        {"unplaced_four", false, {1, 1, 1, 1}, {&far_one, &near_one, &out_of_range}},
        {"unplaced_all", false, {1, 1, 1, 1, 1, 1, 1, 1}, {&far_one, &near_one, &out_of_range, &spot, &sun}},
        {"no_light_provider", false, {0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        source.placed = c.placed;
        source.world = Matrix4();
        D3DFixedFunctionShader shader(&f.context, c.providers);
        shader.apply(&source);
        EXPECT_EQ(shader.chosen_lights(), c.chosen);
    }
    // Each chosen light has a device light, switched on at the flush.
    source.placed = true;
    D3DFixedFunctionShader shader(&f.context, {0, 1, 1, 1});
    const std::size_t before = f.journal->count("LightEnable(");
    shader.apply(&source);
    f.cache.flush_lights(*f.layer);
    EXPECT_EQ(f.journal->count("LightEnable("), before + 3);
    // Moved next to the far light, the same frame ranks again.
    source.world.set_translation({45, 0, 0});
    shader.apply(&source);
    EXPECT_EQ(shader.chosen_lights(), (std::vector<const Light*>{&sun, &far_one, &near_one}));
    // A light going away gives its device slot back.
    const std::uint32_t slot = f.drawer->lights().light_slot(near_one);
    f.drawer->lights().release_light(&near_one);
    Light newcomer = omni({0, 0, 0}, 100);
    EXPECT_EQ(f.drawer->lights().light_slot(newcomer), slot);
}

TEST(AtomDrawing, ReflectionShadersNeedCubeTextures)
{
    Fixture f(false);
    ASSERT_TRUE(f.drawer);
    f.context.caps.texture_caps &= ~d3d::texture_caps_cube_map;
    for (std::uint32_t number = 0; number < 16; ++number) {
        if (number == 6 || number == 7) {
            EXPECT_THROW(make_builtin_pixel_shader(number, &f.context), CapabilityViolationException);
        } else if (number == 10 || number > 12) {
            EXPECT_EQ(make_builtin_pixel_shader(number, &f.context), nullptr);
        } else {
            auto shader = make_builtin_pixel_shader(number, &f.context);
            ASSERT_NE(shader, nullptr) << number;
            EXPECT_EQ(shader->version(), 256u);
            EXPECT_EQ(shader->shader_handle(), 0u);
        }
    }
}

struct FvfCase
{
    const char* name;
    ChannelList layout;
    ChannelList ordered;
    bool changed;
    std::uint32_t code;
};

class VertexFormatTest : public ::testing::TestWithParam<FvfCase>
{
};

TEST_P(VertexFormatTest, LayoutsGetTheirFlexibleFormatCode)
{
    ChannelList layout = GetParam().layout;
    bool changed = false;
    order_channels(layout, &changed);
    EXPECT_EQ(layout, GetParam().ordered);
    EXPECT_EQ(changed, GetParam().changed);
    EXPECT_EQ(fvf_code(layout), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, VertexFormatTest,
    ::testing::Values(
        FvfCase{"normal_then_position", {{3, 2}, {3, 1}}, {{3, 1}, {3, 2}}, true, 0x012},
        FvfCase{"second_position_dropped", {{3, 1}, {3, 3}, {5, 5}}, {{3, 1}, {5, 5}}, true, 0x042},
        FvfCase{"two_texture_sets_both_counted",
                {{3, 1}, {2, 7}, {3, 8}},
                {{3, 1}, {2, 7}, {3, 8}},
                false,
                0x002 | 0x200 | (1u << 18)},
        FvfCase{"one_float_set", {{3, 1}, {1, 7}}, {{3, 1}, {1, 7}}, false, 0x002 | 0x100 | 0x30000},
        FvfCase{"three_float_set", {{3, 1}, {3, 7}}, {{3, 1}, {3, 7}}, false, 0x002 | 0x100 | 0x10000}),
    [](const ::testing::TestParamInfo<FvfCase>& info) { return std::string(info.param.name); });

TEST(VertexDeclarations, ExtraChannelsReachVertexProgramsAsTheUpperTextureCoordinateSets)
{
    struct Case
    {
        std::uint32_t channel;
        bool drawn;
        std::uint8_t usage, index;
    };
    const Case cases[] = {
        {vertex_channel::tangent, true, d3d::decl_usage::tangent, 0},
        {22, true, d3d::decl_usage::texcoord, 8},
        // The landscape's height pixel.
        {25, true, d3d::decl_usage::texcoord, 11},
        {29, true, d3d::decl_usage::texcoord, 15},
        {30, false, 0, 0},
        {0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        std::uint8_t usage = 0, index = 0;
        ASSERT_EQ(channel_usage(c.channel, &usage, &index), c.drawn);
        if (c.drawn) {
            EXPECT_EQ(usage, c.usage);
            EXPECT_EQ(index, c.index);
        }
    }
}

TEST(VertexDeclarations, EqualLayoutsShareOneDeclarationAndUnusableChannelsKeepTheirBytes)
{
    Fixture f(false);
    ASSERT_TRUE(f.layer);
    const ChannelList a = {{3, vertex_channel::position}, {4, 30}, {5, vertex_channel::colour0}};
    const auto elements = combined_elements({&a});
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[1].offset, 28u); // the channel-30 element takes its 16 bytes
    EXPECT_EQ(elements[1].usage, d3d::decl_usage::color);
    const ChannelList b = a;
    const auto again = combined_elements({&b});
    VertexDeclarationCache cache;
    const std::uint32_t first = cache.declaration(*f.layer, elements);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(cache.declaration(*f.layer, again), first);
    EXPECT_EQ(cache.use_count(elements), 2u);
    cache.release_all(f.layer.get());
    EXPECT_EQ(cache.size(), 0u);
}

// Triangles whose channels the test changes (with the version).
class Reshaped : public Triangles
{
  public:
    using Triangles::Triangles;
    void description(ChannelList& channels, std::uint32_t& vertex_count) const override
    {
        Triangles::description(channels, vertex_count);
        channels = shape;
    }
    ChannelList shape = position_colour;
};

// A draw keeps its declaration with its first stream's vertices: the same
// streams drawn again look nothing up, while other streams, new channels or
// a released cache lead to a lookup (and the right declaration) again.
TEST(VertexDeclarations, ADrawKeepsItsDeclarationWithItsFirstStream)
{
    Fixture f(false);
    ASSERT_TRUE(f.drawer);
    ShaderParameterSource source;
    Template diffuse(2);
    Reshaped a(position_colour, full_screen, 0xFF000000, producer_usage::versioned_data);
    Triangles b(position_colour, full_screen, 0xFF000000);
    Triangles normals({{3, vertex_channel::normal}}, full_screen, 0);
    VertexDeclarationCache& cache = f.drawer->declarations();
    const auto single = combined_elements({&position_colour});
    // The declaration the draw bound (the last one sent).
    const auto draw = [&](std::vector<GeometryProducer*> geometry) {
        EXPECT_TRUE(f.drawer->draw(atom_of(diffuse, std::move(geometry), &source), nullptr));
        std::string bound;
        for (const std::string& call : f.journal->calls)
            if (call.rfind("SetVertexDeclaration(", 0) == 0)
                bound = call;
        return bound;
    };
    const std::string first = draw({&a});
    EXPECT_EQ(draw({&a}), first);
    EXPECT_EQ(cache.use_count(single), 1u);
    // Equal channels share the declaration; b finds it once.
    EXPECT_EQ(draw({&b}), first);
    EXPECT_EQ(draw({&b}), first);
    EXPECT_EQ(cache.use_count(single), 2u);
    // New vertices of the same channels keep it.
    ++a.version;
    EXPECT_EQ(draw({&a}), first);
    EXPECT_EQ(cache.use_count(single), 2u);
    // A second stream needs another; a alone then finds its own again.
    const std::string both = draw({&a, &normals});
    EXPECT_NE(both, first);
    EXPECT_EQ(draw({&a}), first);
    EXPECT_EQ(cache.use_count(single), 3u);
    // New channels need another declaration.
    a.shape = {{3, vertex_channel::position}, {5, vertex_channel::colour0}, {2, vertex_channel::texcoord0}};
    ++a.version;
    const std::string reshaped = draw({&a});
    EXPECT_NE(reshaped, first);
    EXPECT_EQ(cache.use_count(combined_elements({&a.shape})), 1u);
    EXPECT_EQ(cache.size(), 3u);
    // Released declarations are made again, not reused.
    f.drawer->release_all();
    EXPECT_EQ(cache.size(), 0u);
    const std::size_t made = f.journal->count("CreateVertexDeclaration()");
    draw({&a});
    EXPECT_EQ(f.journal->count("CreateVertexDeclaration()"), made + 1);
    EXPECT_EQ(cache.use_count(combined_elements({&a.shape})), 1u);
    draw({&a});
    EXPECT_EQ(cache.use_count(combined_elements({&a.shape})), 1u);
}

} // namespace
