// The texture generator: effect files read into definitions, instances
// made, run and destroyed, the render-settings condition; and, on the
// OpenGL device, a two-layer frame whose post-processor blends the first
// layer's target over the back buffer, and an effect that draws into a
// target of its own which its image reader reads back.
#include "render_setup/image_manager.h"
#include "render_setup/layer_manager.h"
#include "render_setup/texture_generator.h"

#include "d3d9/d3d_render_device.h"
#include "d3d9/support/gl_pixel_rig.h"
#include "d3d9/support/test_producers.h"
#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/material.h"
#include "render/model.h"
#include "render/render_method.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "scene/texture.h"
#include "support/temp_folder_vfs_test.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using tg::RenderSettingTerm;
using tg::TextureEffectInstanceInterface;
using tg::TextureGenerator;
using tvx::script::idstring;

// Records what the generator asks of a device.
class GeneratorTestDevice : public tvx::EmptyRenderDevice
{
  public:
    GeneratorTestDevice() { back.target_description = {10, 64, 32}; }
    void set_render_target(std::uint32_t index, tvx::Texture* target) override
    {
        bound.push_back(index == 0 ? target : nullptr);
    }
    void submit_atom_indexed(const tvx::RenderAtom& atom) override { indexed.push_back(&atom); }
    void submit_atom(const tvx::RenderAtomBase& atom) override
    {
        submitted.push_back(&atom);
        immediate_when_submitted.push_back(immediate);
    }
    void clear(std::uint32_t flags) override { clears.push_back(flags); }
    void set_immediate_mode(bool on) override { immediate = on; }
    bool immediate_mode() override { return immediate; }
    const float* viewport() override { return view; }
    void set_viewport(float x, float y, float w, float h) override
    {
        view[0] = x;
        view[1] = y;
        view[2] = w;
        view[3] = h;
    }
    tvx::BackBufferTexture* back_buffer_texture() override { return &back; }
    std::uint32_t max_texture_side() override { return longest; }

    tvx::BackBufferTexture back;
    // 0: the device does not tell.
    std::uint32_t longest = 0;
    std::vector<tvx::Texture*> bound;
    std::vector<const tvx::RenderAtomBase*> submitted;
    std::vector<const tvx::RenderAtom*> indexed;
    std::vector<bool> immediate_when_submitted;
    std::vector<std::uint32_t> clears;
    bool immediate = false;
    float view[4] = {0.0f, 0.0f, 1.0f, 1.0f};
};

class GeneratorFile : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        system.device_holder().set_device(&device);
        tree.write("layers.xml", "<tarvex_layers><render_target name=\"shared\" width=\"16\" height=\"16\"/>"
                                 "<layer name=\"l\" sort=\"shader\"/></tarvex_layers>");
        layers = std::make_unique<tvx::LayerManager>(&device);
        layers->load("layers.xml");
    }
    void TearDown() override
    {
        generator.reset();
        layers.reset();
        system.device_holder().set_device(nullptr);
        TempFolderVfsTest::TearDown();
    }
    TextureGenerator& load(const std::string& body, bool under_layers = true)
    {
        tree.write("effects.xml", "<post_processor>" + body + "</post_processor>");
        tvx::XMLDocument document;
        EXPECT_TRUE(document.load("effects.xml"));
        generator = under_layers ? TextureGenerator::create([this] { return layers.get(); })
                                 : TextureGenerator::create({});
        generator->load(document.root(), "effects.xml");
        return *generator;
    }
    tg::EffectInstance& instance_of(TextureEffectInstanceInterface* interface)
    {
        for (const auto& instance : generator->instances())
            if (instance->script_interface() == interface)
                return *instance;
        throw std::logic_error("no such instance");
    }

    tvx::RenderSystem system;
    tvx::RenderSettings settings;
    GeneratorTestDevice device;
    std::unique_ptr<tvx::LayerManager> layers;
    std::unique_ptr<TextureGenerator> generator;
};

// An effect sees the render targets of the layers its generator was handed,
// and the device's buffers only through them; a generator handed none sees
// only the effect's own targets, whatever layer manager exists.
TEST_F(GeneratorFile, EffectsSeeTheLayersTheirGeneratorWasHanded)
{
    const struct
    {
        bool under_layers;
        bool sees_shared;
    } cases[] = {{true, true}, {false, false}};
    for (const auto& c : cases) {
        load("<effect name=\"e\"><render_target name=\"own\" width=\"2\" height=\"2\"/><combiner/></effect>",
             c.under_layers);
        TextureEffectInstanceInterface* e = generator->create_effect_instance(idstring("e"), {});
        ASSERT_NE(e, nullptr);
        tg::EffectInstance& made = instance_of(e);
        EXPECT_EQ(made.layers(), c.under_layers ? layers.get() : nullptr);
        EXPECT_EQ(made.render_target(idstring("shared")),
                  c.sees_shared ? layers->find_render_target(idstring("shared")) : nullptr)
            << c.under_layers;
        EXPECT_EQ(made.render_target(idstring("back_buffer")) != nullptr, c.sees_shared) << c.under_layers;
        EXPECT_NE(made.render_target(idstring("own")), nullptr);
    }
}

// An effect's targets are as long as the device makes them: a fixed target
// up to its longest texture side is made however thin, a longer one is left
// out with a line saying the bound, and a dependent one stops there.
TEST_F(GeneratorFile, TargetSidesAreBoundByTheDevicesLongestTextureSide)
{
    device.longest = 16384;
    load("<effect name=\"e\"><render_target name=\"strip\" width=\"10000\" height=\"10\"/>"
         "<render_target name=\"edge\" width=\"1\" height=\"16384\"/>"
         "<render_target name=\"over\" width=\"16385\" height=\"1\"/>"
         "<render_target name=\"wide\" src=\"back_buffer\" w_scale=\"250\" h_scale=\"1\"/>"
         "<render_target name=\"endless\" src=\"back_buffer\" w_scale=\"1e30\" h_scale=\"1000\"/>"
         "<combiner/></effect>");
    TextureEffectInstanceInterface* e = generator->create_effect_instance(idstring("e"), {});
    ASSERT_NE(e, nullptr);
    tg::EffectInstance& made = instance_of(e);
    const auto described = [&](const char* name) {
        tvx::Texture* target = made.render_target(idstring(name));
        return target ? *target->image_info() : tvx::ImageInfo{};
    };
    EXPECT_EQ(described("strip"), (tvx::ImageInfo{27, 10000, 10}));
    EXPECT_EQ(described("edge"), (tvx::ImageInfo{27, 1, 16384}));
    EXPECT_EQ(made.render_target(idstring("over")), nullptr);
    EXPECT_EQ(described("wide"), (tvx::ImageInfo{10, 16000, 32}));
    EXPECT_EQ(described("endless"), (tvx::ImageInfo{10, 16384, 16384}));
    EXPECT_EQ(
        generator->problems(),
        (std::vector<std::string>{"effects.xml: effect \"e\": render_target \"over\": size 16385 x 1 out "
                                  "of range (1 to 16384 a side); left out"}));
    // A device that does not tell (none made yet) makes sides up to 8192.
    device.longest = 0;
    EXPECT_EQ(described("wide"), (tvx::ImageInfo{10, 8192, 32}));
}

TEST_F(GeneratorFile, DefinitionsTargetsAndBadElements)
{
    load("<filters><filter name=\"blur\"><render_template name=\"Gouraud\"/>"
         "<sample x_offset=\"1\" y_offset=\"0\" weight=\"0.5\"/><sample x_offset=\"1\"/></filter>"
         "<filter><sample x_offset=\"1\" y_offset=\"0\" weight=\"0.5\"/></filter></filters>"
         "<effect name=\"a\"><render_target name=\"shared\" width=\"4\" height=\"4\"/>"
         "<render_target name=\"half\" src=\"back_buffer\" w_scale=\"0.5\" h_scale=\"0.5\"/>"
         "<render_target name=\"early\" src=\"late\" w_scale=\"1\" h_scale=\"1\"/>"
         "<render_target name=\"late\" width=\"2\" height=\"2\" format=\"a8r8g8b8\"/>"
         "<render_target name=\"zero\" width=\"0\" height=\"2\"/>"
         "<render_target name=\"large\" src=\"back_buffer\" w_scale=\"40\" h_scale=\"17.5\"/>"
         "<render_target name=\"vast\" src=\"large\" w_scale=\"1000\" h_scale=\"0.5\"/>"
         "<render_target name=\"none\" src=\"back_buffer\" w_scale=\"0\" h_scale=\"1\"/>"
         "<combiner dst=\"half\"/><texture_filter src=\"half\"/><unknown_kind/>"
         "<clipper scriptable=\"edge\"/><clipper scriptable=\"edge\" clear=\"false\"/></effect>"
         "<effect name=\"b\"><combiner/></effect>"
         "<effect name=\"a\"><combiner/><combiner/><combiner/></effect><effect/>");
    TextureEffectInstanceInterface* a = generator->create_effect_instance(idstring("a"), {});
    TextureEffectInstanceInterface* b = generator->create_effect_instance(idstring("b"), {});
    ASSERT_TRUE(a && b);
    tg::EffectInstance& first = instance_of(a);
    // The first definition of a name is used: a combiner and two clippers.
    EXPECT_EQ(first.modifiers.size(), 3u);
    // The effect's own "shared" hides the layers file's in this effect only.
    EXPECT_NE(first.render_target(idstring("shared")), layers->find_render_target(idstring("shared")));
    EXPECT_EQ(instance_of(b).render_target(idstring("shared")),
              layers->find_render_target(idstring("shared")));
    EXPECT_EQ(*first.render_target(idstring("half"))->image_info(), (tvx::ImageInfo{10, 32, 16}));
    // Any scale above 0 makes a target; its sides stop at the largest a
    // target may have.
    ASSERT_NE(first.render_target(idstring("large")), nullptr);
    ASSERT_NE(first.render_target(idstring("vast")), nullptr);
    EXPECT_EQ(*first.render_target(idstring("large"))->image_info(), (tvx::ImageInfo{10, 2560, 560}));
    EXPECT_EQ(*first.render_target(idstring("vast"))->image_info(), (tvx::ImageInfo{10, 8192, 280}));
    EXPECT_EQ(first.render_target(idstring("none")), nullptr);
    EXPECT_EQ(first.render_target(idstring("early")), nullptr);
    EXPECT_EQ(first.render_target(idstring("zero")), nullptr);
    EXPECT_EQ(first.render_target(idstring("late"))->image_info()->format, 27u);
    // The kernel kept its good sample and its template.
    ASSERT_NE(generator->kernel("blur"), nullptr);
    EXPECT_EQ(generator->kernel("blur")->samples.size(), 1u);
    EXPECT_EQ(generator->kernel("blur")->render_template, idstring("Gouraud"));
    // The first modifier of a scriptable name is the one scripts reach.
    ASSERT_NE(a->modifier(idstring("edge")), nullptr);
    EXPECT_EQ(a->modifier(idstring("edge"))->modifier, first.modifiers[1].get());
    EXPECT_EQ(a->modifier(idstring("nothing")), nullptr);
    EXPECT_TRUE(a->script_modifier(idstring("nothing")).is_void());
    // Without a set-up source, or with one that scripts cannot see, setup_sp
    // is nil.
    EXPECT_TRUE(a->script_setup_sp().is_void());
    tvx::CustomSPCombiner hidden;
    tg::EffectSetup with_source;
    with_source.setup_sp = &hidden;
    TextureEffectInstanceInterface* c = generator->create_effect_instance(idstring("b"), with_source);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->script_setup_sp().is_void());
    generator->destroy_effect_instance(c);
    EXPECT_EQ(generator->create_effect_instance(idstring("c"), {}), nullptr);
    EXPECT_EQ(generator->instance_count(), 2u);
    // Each left-out element names the file, the effect and the element.
    const std::vector<std::string>& problems = generator->problems();
    const auto mentions = [&problems](const std::string& text) {
        for (const std::string& line : problems)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(mentions("effects.xml: effect \"a\": render_target \"early\""));
    EXPECT_TRUE(mentions("effects.xml: effect \"a\": render_target \"zero\""));
    EXPECT_TRUE(mentions("effects.xml: effect \"a\": render_target \"none\": scales must lie above 0"));
    EXPECT_FALSE(mentions("render_target \"large\""));
    EXPECT_TRUE(mentions("effects.xml: effect \"a\": texture_filter"));
    EXPECT_TRUE(mentions("effect \"a\" is defined twice"));
    EXPECT_TRUE(mentions("filter without \"name\""));
    EXPECT_TRUE(mentions("effect without \"name\""));
}

TEST_F(GeneratorFile, InstancesRunInOrderAndAreDestroyedByMovingTheLast)
{
    load("<effect name=\"e\"><render_target name=\"t\" width=\"4\" height=\"4\"/>"
         "<combiner dst=\"t\" render_template=\"Gouraud\"/></effect>");
    TextureEffectInstanceInterface* first = generator->create_effect_instance(idstring("e"), {});
    TextureEffectInstanceInterface* second = generator->create_effect_instance(idstring("e"), {});
    TextureEffectInstanceInterface* third = generator->create_effect_instance(idstring("e"), {});
    generator->destroy_effect_instance(first);
    ASSERT_EQ(generator->instance_count(), 2u);
    EXPECT_EQ(generator->instances()[0]->script_interface(), third);
    EXPECT_EQ(generator->instances()[1]->script_interface(), second);

    device.set_viewport(0.25f, 0.0f, 0.5f, 1.0f);
    generator->render(device, {second, first, third});
    // Two atoms, drawn at once; the first instance is gone and skipped.
    EXPECT_EQ(device.submitted.size(), 2u);
    EXPECT_EQ(device.immediate_when_submitted, (std::vector<bool>{true, true}));
    EXPECT_FALSE(device.immediate);
    // The current target is bound again and the viewport restored.
    ASSERT_FALSE(device.bound.empty());
    EXPECT_EQ(device.bound.back(), nullptr);
    EXPECT_EQ(device.view[0], 0.25f);
    EXPECT_EQ(device.view[2], 0.5f);

    // An invisible instance draws nothing but still restores the target.
    device.submitted.clear();
    device.bound.clear();
    second->visibility = false;
    generator->render(device, {second});
    EXPECT_TRUE(device.submitted.empty());
    EXPECT_EQ(device.bound, (std::vector<tvx::Texture*>{nullptr}));
}

TEST_F(GeneratorFile, ModifiersChooseTheirTargetAndSkipUntilTheWatchedTargetWasDrawn)
{
    load("<effect name=\"e\"><render_target name=\"t\" width=\"4\" height=\"4\"/>"
         "<render_target name=\"watched\" width=\"4\" height=\"4\"/>"
         "<clipper dst=\"t\"/><clipper dst=\"nowhere\"/>"
         "<clipper dst=\"t\" skip_not_dirty=\"watched\"/><clipper dst=\"t\" "
         "skip_not_dirty=\"no_target\"/></effect>");
    tvx::SimpleRenderTarget destination(11, 4, 4);
    TextureEffectInstanceInterface* plain = generator->create_effect_instance(idstring("e"), {});
    tg::EffectInstance& instance = instance_of(plain);
    tvx::Texture* t = instance.render_target(idstring("t"));
    generator->render(device, {plain});
    // dst "t"; a dst the effect does not know binds the settings' target
    // (null); the watched target was never drawn; "no_target" never runs.
    EXPECT_EQ(device.bound, (std::vector<tvx::Texture*>{t, nullptr, nullptr}));

    static_cast<tvx::SimpleRenderTarget*>(instance.render_target(idstring("watched")))->drawn = true;
    plain->setup.default_destination = &destination;
    device.bound.clear();
    generator->render(device, {plain});
    EXPECT_EQ(device.bound, (std::vector<tvx::Texture*>{t, &destination, t, nullptr}));
    EXPECT_EQ(device.clears, (std::vector<std::uint32_t>(5, 1u)));
}

// The square's vertices as the device would read them: position, then four
// texture-coordinate pairs.
std::vector<float> square_vertices(tg::SquareGeometry& square, GeneratorTestDevice& device)
{
    device.submitted.clear();
    square.render(device);
    std::vector<float> vertices(3 * 11);
    if (device.submitted.size() == 1)
        device.submitted[0]->geometry[0]->produce(reinterpret_cast<std::uint8_t*>(vertices.data()), 0, 3);
    return vertices;
}

TEST(SquareGeometry, TextureSlotsChannelsAndViewport)
{
    GeneratorTestDevice device;
    tvx::SimpleRenderTarget a(11, 8, 4), b(11, 16, 16), unsized(27, 0, 0);
    tg::SquareGeometry square;
    square.set_texture(0, 0, &a);
    square.set_texture(0, 1, &a);
    EXPECT_EQ(square.slots().at(0).channels, (std::vector<std::uint32_t>{0, 1}));
    square.set_texture(0, 2, &b);
    EXPECT_EQ(square.slots().at(0).channels, (std::vector<std::uint32_t>{2}))
        << "another texture drops the channels";
    EXPECT_EQ(square.texture(0), &b);
    EXPECT_EQ(square.texture(3), nullptr);

    // Texture coordinates map the viewport onto the texture, with half a
    // texel of offset; vertex 2 is the top-left corner.
    square.set_texture(1, 0, &a);
    std::vector<float> v = square_vertices(square, device);
    EXPECT_EQ(v[2 * 11 + 0], -1.0f);
    EXPECT_EQ(v[2 * 11 + 1], 1.0f);
    EXPECT_FLOAT_EQ(v[2 * 11 + 3], 0.5f / 8);
    EXPECT_FLOAT_EQ(v[2 * 11 + 4], 0.5f / 4);
    EXPECT_FLOAT_EQ(v[0 * 11 + 4], 2.0f + 0.5f / 4);

    // Only a changed viewport makes the vertices again.
    const std::uint32_t version = square.version();
    square_vertices(square, device);
    EXPECT_EQ(square.version(), version);
    device.set_viewport(0.5f, 0.0f, 0.5f, 1.0f);
    v = square_vertices(square, device);
    EXPECT_GT(square.version(), version);
    EXPECT_FLOAT_EQ(v[2 * 11 + 3], 0.5f + 0.5f / 8);

    // A texture of no size gets no offset (and no division by zero).
    square.set_texture(1, 0, &unsized);
    v = square_vertices(square, device);
    EXPECT_EQ(v[2 * 11 + 3], 0.5f);
    EXPECT_EQ(v[2 * 11 + 4], 0.0f);
}

TEST(SquareGeometry, ABakedKernelOffsetsOneChannelPerSample)
{
    GeneratorTestDevice device;
    tvx::SimpleRenderTarget source(11, 10, 10);
    tg::FilterKernel kernel;
    kernel.samples = {{1.0f, 0.0f, 0.5f}, {0.0f, -2.0f, 0.5f}};
    tg::SquareGeometry square;
    for (std::uint32_t channel = 0; channel < 4; ++channel)
        square.set_texture(0, channel, &source);
    square.bake_kernel = &kernel;
    const std::vector<float> v = square_vertices(square, device);
    const float u = 0.05f, w = 0.05f;
    struct Expected
    {
        float u, v;
    };
    const Expected expected[4] = {{u + 0.1f, w}, {u, w - 0.2f}, {u, w}, {u, w}};
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        EXPECT_FLOAT_EQ(v[2 * 11 + 3 + 2 * c], expected[c].u);
        EXPECT_FLOAT_EQ(v[2 * 11 + 4 + 2 * c], expected[c].v);
    }
}

TEST_F(GeneratorFile, FilterTapsResolutionsAndDepth)
{
    load("<filters><filter name=\"pair\"><render_template name=\"Gouraud\"/>"
         "<sample x_offset=\"1\" y_offset=\"2\" weight=\"0.25\"/>"
         "<sample x_offset=\"-1\" y_offset=\"0\" weight=\"0.75\"/></filter></filters>"
         "<effect name=\"e\"><render_target name=\"src\" width=\"8\" height=\"4\"/>"
         "<render_target name=\"dst\" width=\"0\" height=\"4\"/>"
         "<texture_filter src=\"src\" filter=\"pair\" scriptable=\"f\"/>"
         "<combiner depth=\"0\"/></effect>");
    TextureEffectInstanceInterface* e = generator->create_effect_instance(idstring("e"), {});
    tg::EffectInstance& instance = instance_of(e);
    auto* filter = dynamic_cast<tg::TextureFilterModifier*>(instance.modifiers[0].get());
    ASSERT_NE(filter, nullptr);
    // Without a template of its own the filter takes the kernel's.
    EXPECT_EQ(filter->template_name(), idstring("Gouraud"));
    tvx::CustomSP& sp = *filter->custom_sp();
    EXPECT_EQ(sp.vector3_value(idstring("tap1")).x, -1.0f);
    EXPECT_EQ(sp.vector3_value(idstring("tap1")).z, 0.75f);
    EXPECT_EQ(sp.vector3_value(idstring("tap3")).z, 0.0f) << "a tap beyond the kernel is zero";
    EXPECT_FLOAT_EQ(sp.vector3_value(idstring("inv_source_resolution")).y, 0.25f);
    EXPECT_EQ(sp.vector3_value(idstring("inv_dest_resolution")).x, 0.0f);
    EXPECT_EQ(sp.texture_value(idstring("src_texture")), instance.render_target(idstring("src")));
    EXPECT_EQ(sp.variable_kind(idstring("weight0")), std::uint32_t(tvx::CustomSP::kind_float));
    EXPECT_EQ(sp.variable_kind(idstring("other")), std::uint32_t(tvx::CustomSP::kind_absent));

    // Depth 0 has a clip-space depth of 0, not an infinity.
    auto* combiner = dynamic_cast<tg::CombinerModifier*>(instance.modifiers[1].get());
    ASSERT_NE(combiner, nullptr);
    EXPECT_EQ(combiner->geometry.custom_variables.float_value(idstring("depth_clip_space")), 0.0f);
    EXPECT_EQ(combiner->geometry.custom_variables.word_value(idstring("depth_clip_space_state")), 0u);
}

// A combiner binds every input to its slot, input k (in slot order) on
// texture-coordinate channel k; the square carries coordinates for the
// first four channels, so later inputs are bound without coordinates of
// their own and add no vertex data.
TEST_F(GeneratorFile, ACombinerBindsEveryInput)
{
    load("<effect name=\"e\"><render_target name=\"t1\" width=\"1\" height=\"2\"/>"
         "<render_target name=\"t2\" width=\"2\" height=\"2\"/>"
         "<render_target name=\"t3\" width=\"4\" height=\"2\"/>"
         "<render_target name=\"t4\" width=\"8\" height=\"2\"/>"
         "<render_target name=\"t5\" width=\"16\" height=\"2\"/>"
         "<render_target name=\"t6\" width=\"32\" height=\"2\"/>"
         "<combiner displacement_texture=\"t6\" specular_texture=\"t5\" bump_normal_texture=\"t4\" "
         "opacity_texture=\"t3\" diffuse_texture_2=\"t2\" diffuse_texture=\"t1\" "
         "refraction_texture=\"nothing\"/></effect>");
    tvx::SimpleRenderTarget override_source(11, 64, 2);
    tg::EffectSetup setup;
    setup.source_override = &override_source;
    TextureEffectInstanceInterface* e = generator->create_effect_instance(idstring("e"), setup);
    ASSERT_NE(e, nullptr);
    tg::EffectInstance& instance = instance_of(e);
    auto* combiner = dynamic_cast<tg::CombinerModifier*>(instance.modifiers[0].get());
    ASSERT_NE(combiner, nullptr);
    struct Input
    {
        std::uint32_t slot;
        tvx::Texture* texture;
    };
    const Input inputs[] = {{0, instance.render_target(idstring("t1"))},  {1, instance.render_target(idstring("t2"))},
                            {3, instance.render_target(idstring("t3"))},  {4, instance.render_target(idstring("t4"))},
                            {8, instance.render_target(idstring("t5"))},  {12, &override_source},
                            {13, instance.render_target(idstring("t6"))}};
    const auto& slots = combiner->geometry.slots();
    EXPECT_EQ(slots.size(), std::size(inputs));
    for (std::uint32_t k = 0; k < std::size(inputs); ++k) {
        SCOPED_TRACE(k);
        ASSERT_NE(inputs[k].texture, nullptr);
        EXPECT_EQ(combiner->geometry.texture(inputs[k].slot), inputs[k].texture);
        ASSERT_EQ(slots.count(inputs[k].slot), 1u);
        EXPECT_EQ(slots.at(inputs[k].slot).channels, std::vector<std::uint32_t>{k});
    }
    // The four channels keep the half-texel offsets of the first four
    // inputs' textures (widths 1, 2, 4 and 8).
    std::vector<float> v = square_vertices(combiner->geometry, device);
    for (std::uint32_t c = 0; c < 4; ++c)
        EXPECT_FLOAT_EQ(v[2 * 11 + 3 + 2 * c], 0.5f / float(1u << c)) << c;
}

// The filter's shaders read the whole kernel as the list variable
// "samples", through the combiner of the square they draw with; a filter
// whose kernel is unknown answers the empty list.
TEST_F(GeneratorFile, FilterShadersReadTheKernelsSampleList)
{
    load("<filters><filter name=\"three\"><sample x_offset=\"1\" y_offset=\"2\" weight=\"0.25\"/>"
         "<sample x_offset=\"-1\" y_offset=\"0\" weight=\"0.5\"/>"
         "<sample x_offset=\"0\" y_offset=\"-3\" weight=\"0.25\"/></filter></filters>"
         "<effect name=\"e\"><render_target name=\"src\" width=\"8\" height=\"4\"/>"
         "<texture_filter src=\"src\" filter=\"three\"/><texture_filter src=\"src\" filter=\"missing\"/>"
         "</effect>");
    TextureEffectInstanceInterface* e = generator->create_effect_instance(idstring("e"), {});
    tg::EffectInstance& instance = instance_of(e);
    const idstring samples("samples");
    const struct
    {
        std::size_t modifier;
        std::vector<tvx::Vector3> expected;
    } cases[] = {
        {0, {{1.0f, 2.0f, 0.25f}, {-1.0f, 0.0f, 0.5f}, {0.0f, -3.0f, 0.25f}}},
        {1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modifier);
        auto* filter = dynamic_cast<tg::TextureFilterModifier*>(instance.modifiers[c.modifier].get());
        ASSERT_NE(filter, nullptr);
        tvx::CustomSP& sp = *filter->custom_sp();
        EXPECT_EQ(sp.variable_kind(samples), std::uint32_t(tvx::CustomSP::kind_vector3_array));
        EXPECT_EQ(sp.vector3_array(samples), c.expected);
        tvx::CustomSPCombiner& seen = filter->geometry.custom_variables;
        EXPECT_EQ(seen.variable_kind(samples), std::uint32_t(tvx::CustomSP::kind_vector3_array));
        EXPECT_EQ(seen.vector3_array(samples), c.expected);
        // Other list names answer the shared empty list.
        EXPECT_TRUE(sp.vector3_array(idstring("taps")).empty());
    }
}

// Each script class answers its own type id, and the three modifier
// kinds with members of their own also pass as plain modifier objects;
// script values cast to exactly those.
TEST_F(GeneratorFile, ScriptObjectsAnswerTheirTypeIds)
{
    load("<effect name=\"e\"><render_target name=\"t\" width=\"4\" height=\"4\"/>"
         "<combiner scriptable=\"plain\"/><clipper scriptable=\"clip\"/><model scriptable=\"model\"/>"
         "<image_reader scriptable=\"reader\" src=\"t\"/></effect>");
    TextureEffectInstanceInterface* e = generator->create_effect_instance(idstring("e"), {});
    ASSERT_NE(e, nullptr);
    constexpr std::uint32_t instance_id = 0x2F9B78DF, modifier_id = 0x25656B3F, clipper_id = 0x765834F0,
                            model_id = 0x54B778EC, reader_id = 0x6448309B;
    const std::uint32_t ids[] = {instance_id, modifier_id, clipper_id, model_id, reader_id};
    const struct
    {
        tvx::script::LibraryHelper* object;
        std::vector<std::uint32_t> accepted;
    } cases[] = {
        {e, {instance_id}},
        {e->modifier(idstring("plain")), {modifier_id}},
        {e->modifier(idstring("clip")), {clipper_id, modifier_id}},
        {e->modifier(idstring("model")), {model_id, modifier_id}},
        {e->modifier(idstring("reader")), {reader_id, modifier_id}},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.object, nullptr);
        SCOPED_TRACE(c.object->type_name());
        const tvx::script::ScriptValue value(c.object);
        for (std::uint32_t id : ids) {
            const bool accepted = std::find(c.accepted.begin(), c.accepted.end(), id) != c.accepted.end();
            EXPECT_EQ(c.object->is_a(id), accepted) << std::hex << id;
            EXPECT_EQ(value.type()->cast_to_class_id(value.payload(), id) != nullptr, accepted)
                << std::hex << id;
        }
    }
}

TEST_F(GeneratorFile, TheModelModifierDrawsAScriptGivenModelsAtoms)
{
    load(
        "<effect name=\"e\"><render_target name=\"t\" width=\"4\" height=\"4\"/>"
        "<model scriptable=\"m\" diffuse_texture=\"t\" opacity_texture=\"none\" render_template=\"Gouraud\"/>"
        "</effect>");
    TextureEffectInstanceInterface* e = generator->create_effect_instance(idstring("e"), {});
    auto* m = dynamic_cast<tg::ModelScriptInterface*>(e->modifier(idstring("m")));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type_name(), "<ModelScriptInterface>");
    tg::ModelGeometry& geometry = *m->geometry;
    EXPECT_EQ(geometry.texture(0), instance_of(e).render_target(idstring("t")));
    EXPECT_EQ(geometry.texture(3), nullptr) << "an input naming no target and no override";

    auto* model = new tvx::Model();
    model->atoms.resize(2);
    // A value that is no model, and no value at all, leave no atoms.
    m->script_set_model({tvx::script::ScriptValue(1.0f)});
    EXPECT_TRUE(geometry.atoms().empty());
    m->script_set_model({});
    EXPECT_TRUE(geometry.atoms().empty());
    m->script_set_model({tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(model))});
    ASSERT_EQ(geometry.atoms().size(), 2u);
    EXPECT_EQ(geometry.atoms()[0].parameters, &geometry.parameters);
    EXPECT_EQ(geometry.atoms()[1].render_template,
              tvx::RenderSystem::instance().find_template(idstring("Gouraud")));
    generator->render(device, {e});
    EXPECT_EQ(device.indexed.size(), 2u);

    // A destroyed model is noticed at the next draw.
    delete model;
    device.indexed.clear();
    generator->render(device, {e});
    EXPECT_TRUE(device.indexed.empty());
    EXPECT_TRUE(geometry.atoms().empty());
}

// A unique material is copied for every modifier that names it.
TEST_F(GeneratorFile, EveryModifierDrawsWithACopyOfItsMaterial)
{
    load("<materials><material name=\"tint\" render_template=\"Gouraud\" unique=\"true\">"
         "<variable name=\"shine\" type=\"scalar\" value=\"2.5\"/></material></materials>"
         "<effect name=\"e\"><combiner scriptable=\"first\" material=\"tint\"/>"
         "<clipper material=\"tint\"/><combiner scriptable=\"plain\" material=\"none\"/></effect>");
    TextureEffectInstanceInterface* e = generator->create_effect_instance(idstring("e"), {});
    tg::EffectInstance& instance = instance_of(e);
    tvx::Material* first = instance.modifiers[0]->material;
    tvx::Material* second = instance.modifiers[1]->material;
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_NE(first, generator->materials().find_material(idstring("tint")));
    EXPECT_EQ(instance.modifiers[2]->material, nullptr);
    EXPECT_EQ(generator->material_copy_count(), 2u);
    // The copy's variables reach the modifier's shaders, after its own set.
    auto* combiner = dynamic_cast<tg::CombinerModifier*>(instance.modifiers[0].get());
    ASSERT_NE(combiner, nullptr);
    EXPECT_EQ(combiner->geometry.custom_variables.float_value(idstring("shine")), 2.5f);
    EXPECT_FALSE(e->modifier(idstring("first"))->script_material().is_void());
    EXPECT_TRUE(e->modifier(idstring("plain"))->script_material().is_void());
    // The copies go with their instance.
    generator->destroy_effect_instance(e);
    EXPECT_EQ(generator->material_copy_count(), 0u);
}

TEST(RenderSettingsText, TermsAndConditions)
{
    const std::vector<RenderSettingTerm> terms =
        tg::parse_render_settings("quality=2|bloom||mode=high|a=b=c|x=-1|y=.5|f=false");
    ASSERT_EQ(terms.size(), 7u);
    struct Expected
    {
        const char* key;
        std::uint8_t kind;
    };
    const Expected expected[] = {
        {"quality", RenderSettingTerm::number}, {"bloom", RenderSettingTerm::boolean},
        {"mode", RenderSettingTerm::text},      {"a", RenderSettingTerm::boolean},
        {"x", RenderSettingTerm::text},         {"y", RenderSettingTerm::text},
        {"f", RenderSettingTerm::boolean}};
    for (std::size_t i = 0; i < terms.size(); ++i) {
        SCOPED_TRACE(expected[i].key);
        EXPECT_EQ(terms[i].key, idstring(expected[i].key));
        EXPECT_EQ(terms[i].kind, expected[i].kind);
    }
    EXPECT_EQ(terms[0].number_value, 2.0f);
    EXPECT_FALSE(terms[6].flag);

    tvx::RenderSettings settings;
    tvx::RequirementRecord record;
    settings.settings = &record;
    const auto quality_bloom = tg::parse_render_settings("quality=2|bloom");
    EXPECT_FALSE(tg::render_settings_hold(quality_bloom, &settings));
    record.numbers["quality"] = 2.0;
    EXPECT_FALSE(tg::render_settings_hold(quality_bloom, &settings));
    record.booleans["bloom"] = true;
    EXPECT_TRUE(tg::render_settings_hold(quality_bloom, &settings));
    record.strings["mode"] = "high";
    EXPECT_TRUE(tg::render_settings_hold(tg::parse_render_settings("mode=high"), &settings));
    EXPECT_FALSE(tg::render_settings_hold(tg::parse_render_settings("mode=low"), &settings));
    EXPECT_TRUE(tg::render_settings_hold({}, &settings));
}

// ------------------------------------------------------- OpenGL frames

std::uint32_t tg_channel(std::uint32_t argb, int shift)
{
    return (argb >> shift) & 0xFF;
}

class GeneratorPixels : public test_support::TempFolderVfsTest, protected d3d9_test::GlPixelRig
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        if (!open_device())
            GTEST_SKIP() << "no OpenGL 3.3 context";
        method.shader_id = 1;
        gouraud.techniques = {{{&method, false, 0.0f, 0.0f}}};
    }
    // The layer "l" sorted by shader, in the layer manager the effects draw
    // through.
    void load_one_layer()
    {
        tree.write("layers.xml", "<tarvex_layers><layer name=\"l\" sort=\"shader\"/></tarvex_layers>");
        layers = std::make_unique<tvx::LayerManager>(&device);
        layers->load("layers.xml");
    }
    void TearDown() override
    {
        layers.reset();
        TempFolderVfsTest::TearDown();
    }
    tvx::DefaultRenderMethod method;
    tvx::RenderTemplate gouraud;
    std::unique_ptr<tvx::LayerManager> layers;
};

// The first layer draws a half-transparent red into its own target; the
// second layer's post-processor blends that target over the blue back
// buffer.
TEST_F(GeneratorPixels, APostProcessorBlendsTheFirstLayersTargetOverTheBackBuffer)
{
    tree.write("effects.xml",
               "<post_processor><effect name=\"show\">"
               "<combiner diffuse_texture=\"scene\" dst=\"back_buffer\" render_template=\"ShadowDecal\"/>"
               "</effect></post_processor>");
    tree.write("layers.xml",
               "<tarvex_layers><render_target name=\"scene\" width=\"32\" height=\"32\" format=\"A8R8G8B8\"/>"
               "<layer name=\"scene\" sort=\"independent\" std_layer=\"solids\" render_target=\"scene\" "
               "clear_flags=\"surface|depth\"/>"
               "<layer name=\"present\" sort=\"independent\" std_layer=\"overlay\"/>"
               "<post_processor name=\"filter\" file=\"effects.xml\" target=\"back_buffer\" "
               "default_effect=\"show\"/>"
               "</tarvex_layers>");
    layers = std::make_unique<tvx::LayerManager>(&device);
    layers->load("layers.xml");
    ASSERT_TRUE(layers->problems().empty()) << layers->problems()[0];
    tvx::PostProcessor* filter = layers->find_post_processor(idstring("filter"));
    ASSERT_TRUE(filter && filter->instance());

    d3d9_test::ColouredVertices triangle(d3d9_test::full_screen, 0x80FF0000);
    tvx::ShaderParameterSource plain;
    tvx::RenderAtom atom;
    atom.render_template = &gouraud;
    atom.geometry = {&triangle};
    atom.primitive_kind = 3;
    atom.primitive_count = 1;
    atom.parameters = &plain;
    atom.layer = tvx::render_layer::solids;
    const auto frame = [&] {
        device.set_clear_colour(0x00000000);
        device.begin_scene();
        device.graphics_device()->clear(0, nullptr, plat::d3d9::clear_target | plat::d3d9::clear_z_buffer,
                                        0xFF0000FF, 1.0f, 0);
        device.submit_atom(atom);
        device.end_scene();
    };
    frame();
    const std::uint32_t blended = pixel(16, 16);
    EXPECT_NEAR(double(tg_channel(blended, 16)), 128.0, 3.0) << std::hex << blended;
    EXPECT_NEAR(double(tg_channel(blended, 8)), 0.0, 3.0) << std::hex << blended;
    EXPECT_NEAR(double(tg_channel(blended, 0)), 127.0, 3.0) << std::hex << blended;
    EXPECT_EQ(pixel(1, 30), blended);

    // The first layer's target holds the half-transparent red.
    std::vector<std::uint8_t> scene(32 * 32 * 4);
    ASSERT_TRUE(device.read_target_pixels(scene.data(), layers->find_render_target(idstring("scene"))));
    EXPECT_EQ(scene[0] | scene[1] << 8 | scene[2] << 16 | std::uint32_t(scene[3]) << 24, 0x80FF0000u);

    // Switched off, the back buffer keeps its clear colour.
    filter->set_active(false);
    frame();
    EXPECT_EQ(pixel(16, 16) & 0xFFFFFF, 0x0000FFu);
}

// A clipper fills its own target below a polyline at mid-height (with a
// template of its own: the built-in ones light their atoms, and the clipper
// has no lights); the
// image reader of the same effect reads the target back, top row first.
TEST_F(GeneratorPixels, AnEffectDrawsIntoItsOwnTargetAndReadsItBack)
{
    load_one_layer();
    tree.write("effects.xml",
               "<post_processor><effect name=\"bake\">"
               "<render_target name=\"small\" width=\"8\" height=\"8\" format=\"A8R8G8B8\"/>"
               "<clipper scriptable=\"edge\" dst=\"small\" render_template=\"Flat\"/>"
               "<image_reader scriptable=\"reader\" src=\"small\"/></effect></post_processor>");
    system.database().load_text(
        "<tarvex_render_system><render_methods><method name=\"Flat\">shader Gouraud "
        "transform</method></render_methods><render_templates><template name=\"Flat\">"
        "<technique name=\"default\"><method name=\"Flat\"/></technique></template>"
        "</render_templates></tarvex_render_system>",
        "flat.xml", false);
    tvx::XMLDocument document;
    ASSERT_TRUE(document.load("effects.xml"));
    std::unique_ptr<TextureGenerator> generator = TextureGenerator::create([this] { return layers.get(); });
    generator->load(document.root(), "effects.xml");
    TextureEffectInstanceInterface* bake = generator->create_effect_instance(idstring("bake"), {});
    ASSERT_NE(bake, nullptr);
    auto* edge = dynamic_cast<tg::ClipperScriptInterface*>(bake->modifier(idstring("edge")));
    auto* reader = dynamic_cast<tg::ImageReaderScriptInterface*>(bake->modifier(idstring("reader")));
    ASSERT_TRUE(edge && reader);
    edge->script_add_point({-1.0f, 0.0f, 0.0f});
    edge->script_add_point({1.0f, 0.0f, 0.0f});
    EXPECT_EQ(edge->geometry->primitive_count(), 2u);

    device.set_clear_colour(0xFF204060);
    device.begin_scene();
    generator->render(device, {bake});
    device.end_scene();
    EXPECT_EQ(reader->script_width(), 8);
    EXPECT_EQ(reader->script_height(), 8);
    const tvx::Vector3 top = reader->script_get_pixel(3, 1);
    const tvx::Vector3 bottom = reader->script_get_pixel(3, 6);
    EXPECT_NEAR(top.x, 0x20 / 255.0f, 0.01f);
    EXPECT_NEAR(top.y, 0x40 / 255.0f, 0.01f);
    EXPECT_NEAR(top.z, 0x60 / 255.0f, 0.01f);
    EXPECT_NEAR(bottom.x, 1.0f, 0.01f);
    EXPECT_NEAR(bottom.z, 1.0f, 0.01f);
    // Outside the image: the zero vector.
    const tvx::Vector3 outside = reader->script_get_pixel(8, 0);
    EXPECT_EQ(outside.x + outside.y + outside.z, 0.0f);
    const tvx::Vector3 negative = reader->script_get_pixel(-1, 2);
    EXPECT_EQ(negative.x + negative.y + negative.z, 0.0f);
}

// A filter drawing an image held in main memory into a target half its size
// samples the image as it would a render target's: each texel of the small
// target shows the image's colour where it lies (a gradient, 16 per texel
// in red along x and in green along y), not the image's texels in the order
// they are stored.
TEST_F(GeneratorPixels, AFilterShrinksAnImageInMemoryLikeARenderTarget)
{
    load_one_layer();
    tree.write("effects.xml",
               "<post_processor><filters><filter name=\"one\"><render_template name=\"ShadowDecal\"/>"
               "<sample x_offset=\"0\" y_offset=\"0\" weight=\"1\"/></filter></filters>"
               "<effect name=\"shrink\">"
               "<render_target name=\"small\" width=\"4\" height=\"4\" format=\"A8R8G8B8\"/>"
               "<texture_filter src=\"given\" filter=\"one\" dst=\"small\"/>"
               "<image_reader scriptable=\"reader\" src=\"small\"/></effect></post_processor>");
    tvx::XMLDocument document;
    ASSERT_TRUE(document.load("effects.xml"));
    std::unique_ptr<TextureGenerator> generator = TextureGenerator::create([this] { return layers.get(); });
    generator->load(document.root(), "effects.xml");
    ASSERT_TRUE(generator->problems().empty()) << generator->problems()[0];

    tvx::ImageManager images;
    tvx::ImageManager::Image* image = images.create_image({tvx::pixel_formats::a8r8g8b8, 8, 8});
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) {
            std::uint8_t* bgra = image->pixels.data() + 4 * (8 * y + x);
            bgra[0] = 0;
            bgra[1] = std::uint8_t(16 * y + 8);
            bgra[2] = std::uint8_t(16 * x + 8);
            bgra[3] = 255;
        }
    tvx::ImageManager::ImageProducer producer(image);
    tvx::SimpleTexture texture(&producer);
    tg::EffectSetup setup;
    setup.source_override = &texture;
    TextureEffectInstanceInterface* shrink = generator->create_effect_instance(idstring("shrink"), setup);
    ASSERT_NE(shrink, nullptr);
    auto* reader = dynamic_cast<tg::ImageReaderScriptInterface*>(shrink->modifier(idstring("reader")));
    ASSERT_NE(reader, nullptr);

    device.begin_scene();
    generator->render(device, {shrink});
    device.end_scene();
    ASSERT_EQ(reader->script_width(), 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
            // The middle of the 2 x 2 texels under the small texel; half a
            // texel either way is the sampling rules' business.
            const tvx::Vector3 shown = reader->script_get_pixel(x, y);
            EXPECT_NEAR(shown.x * 255.0f, 32.0f * float(x) + 16.0f, 12.0f);
            EXPECT_NEAR(shown.y * 255.0f, 32.0f * float(y) + 16.0f, 12.0f);
        }
    device.forget_texture(&texture);
}

} // namespace
