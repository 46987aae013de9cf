/*
 * Drives a motion sweep on a hand-stepped clock and checks the strip it builds. The fixture moves
 * the node and updates the tree, which is when samples are added or dropped; the tests then read
 * the samples, the vertices from the producer, or the draws a recording device saw. Fixture
 * members are shared by the helpers, so a test sets the sweep's fields before it steps. Expected
 * vertices come in pairs, two to a sample.
 */
#include "render/motion_sweep.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "scene/camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using tvx::MotionSweep;
using tvx::Vector3;
using tvx::script::idstring;

namespace {

// One vertex unpacked from the stream: 12 bytes of position, 4 of colour and two 4-byte floats, 24
// in all.
struct SweepVertexRead
{
    Vector3 position;
    std::uint32_t colour;
    float u, v;
};

// Asks the producer for its channels and vertex count first, because the count sizes the buffer
// that produce then fills. The channel list is checked here too, since the fixed offsets below
// hold for that layout alone.
std::vector<SweepVertexRead> sweep_vertices(MotionSweep& sweep)
{
    tvx::ChannelList channels;
    std::uint32_t count = 0;
    sweep.producer().description(channels, count);
    EXPECT_EQ(channels, (tvx::ChannelList{{3, 1}, {5, 5}, {2, 7}}));
    std::vector<std::uint8_t> bytes(std::size_t(count) * 24);
    sweep.producer().produce(bytes.data(), 0, count);
    std::vector<SweepVertexRead> out(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Copying bytes avoids reading floats through a byte pointer; the offsets 0, 12, 16 and 20
        // follow the packed 24-byte stride.
        std::memcpy(&out[i].position, bytes.data() + i * 24, 12);
        std::memcpy(&out[i].colour, bytes.data() + i * 24 + 12, 4);
        std::memcpy(&out[i].u, bytes.data() + i * 24 + 16, 4);
        std::memcpy(&out[i].v, bytes.data() + i * 24 + 20, 4);
    }
    return out;
}

// A sweep on a clock the test steps, with edges (0, 0, 0) and (0, 1, 0),
// moving one unit along x per step.
class MotionSweepTest : public ::testing::Test
{
  protected:
    MotionSweepTest()
    {
        device.set_render_settings(&settings);
        // The lambda captures the fixture, so each call reads the current time. It is installed in
        // the constructor body, after time has been initialised.
        sweep.clock = [this] { return time; };
        sweep.edge_a = {0, 0, 0};
        sweep.edge_b = {0, 1, 0};
        settings.camera = &camera;
        camera.set_local_position({0, 0, 10});
        camera.update_tree();
    }

    // Advances the clock before the tree update, so that the update sees the new time and position
    // together. A dx of 0 lets time pass without movement.
    void step(float dt, float dx = 1.0f)
    {
        time += dt;
        sweep.set_local_position(sweep.local_position() + Vector3{dx, 0, 0});
        sweep.update_tree();
    }

    // Renders one complete frame and counts its draws in the transparent layer; the scene is ended
    // before the recorded frame is read.
    std::size_t frame_draws()
    {
        device.begin_scene();
        sweep.render(device);
        device.end_scene();
        return device.last_frame_draws(tvx::render_layer::transparent).size();
    }

    // Declared first, so it is built before the sweep and destroyed after it.
    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::RenderSettings settings;
    tvx::Camera camera;
    MotionSweep sweep;
    float time = 0.0f;
};

} // namespace

TEST_F(MotionSweepTest, IdleSweepDrawsNothing)
{
    for (int i = 0; i < 3; ++i)
        step(0.1f);
    EXPECT_TRUE(sweep.samples().empty());
    EXPECT_EQ(frame_draws(), 0u);
    EXPECT_EQ(sweep.atom.name, idstring("MotionSweep"));
    EXPECT_EQ(sweep.atom.render_template, system.find_template(idstring("Gouraud")));
}

TEST_F(MotionSweepTest, OneUpdateOfEmissionGivesTwoTransparentSamples)
{
    sweep.emitting = true;
    step(0.1f);
    // The update after emission stops still adds one closing sample, which is why a single
    // emitting step yields two. Both are ends of the strip and have weight 0, so every vertex
    // alpha is 0 although the strip is drawn.
    sweep.emitting = false;
    step(0.1f);
    ASSERT_EQ(sweep.samples().size(), 2u);
    EXPECT_EQ(sweep.samples()[0].weight, 0.0f);
    EXPECT_EQ(sweep.samples()[1].weight, 0.0f);
    EXPECT_EQ(sweep.atom.primitive_count, 2u);
    EXPECT_EQ(frame_draws(), 1u);
    for (const SweepVertexRead& v : sweep_vertices(sweep))
        EXPECT_EQ(v.colour >> 24, 0u);
    // No further samples once emission has stopped.
    step(0.1f);
    EXPECT_EQ(sweep.samples().size(), 2u);
}

TEST_F(MotionSweepTest, SamplesAgeOutAndTheLastTakesTheStripWithIt)
{
    sweep.lifetime = 1.0f;
    sweep.emitting = true;
    for (int i = 0; i < 15; ++i)
        step(0.1f);
    // Samples older than a second are gone.
    for (const MotionSweep::Sample& s : sweep.samples())
        EXPECT_GE(s.time + sweep.lifetime, time);
    // At steps of 0.1 a window of 1.0 holds 11 samples when both ends count.
    EXPECT_LE(sweep.samples().size(), 11u);
    sweep.emitting = false;
    step(0.1f);
    const std::size_t after_stop = sweep.samples().size();
    // Aging one by one: the count never grows and the strip lasts until
    // every sample has expired.
    std::size_t previous = after_stop;
    // The limit of 100 keeps a strip that fails to expire from hanging the test. About ten steps
    // are expected; the bound of 9 leaves room for rounding in the summed time.
    int steps = 0;
    while (!sweep.samples().empty() && steps < 100) {
        step(0.1f);
        EXPECT_LE(sweep.samples().size(), previous);
        previous = sweep.samples().size();
        ++steps;
    }
    EXPECT_TRUE(sweep.samples().empty());
    EXPECT_EQ(sweep.atom.primitive_count, 0u);
    EXPECT_EQ(frame_draws(), 0u);
    EXPECT_GE(steps, 9);
}

TEST_F(MotionSweepTest, VertexColoursAndTextureCoordinates)
{
    sweep.colour = 0x80123456;
    sweep.lifetime = 1.0f;
    sweep.texture_scale = 2.0f;
    sweep.emitting = true;
    step(0.0f);
    step(0.5f);
    step(0.5f);
    // Samples at 0.0 (weight 0), 0.5 and 1.0 (weight 1).
    ASSERT_EQ(sweep.samples().size(), 3u);
    std::vector<SweepVertexRead> v = sweep_vertices(sweep);
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0].colour, 0x00123456u);
    // Half way through its life: alpha 128 x 0.5 = 64, lower bits kept.
    EXPECT_EQ(v[2].colour, 0x40123456u);
    EXPECT_EQ(v[4].colour, 0x80123456u);
    EXPECT_EQ(v[0].v, 0.0f);
    EXPECT_EQ(v[1].v, 1.0f);
    EXPECT_EQ(v[1].position, (Vector3{1, 1, 0}));
    // One unit of travel times the scale of 2 gives 2 per sample; reversing the texture counts
    // from the newest sample instead.
    EXPECT_FLOAT_EQ(v[2].u, 2.0f);
    EXPECT_FLOAT_EQ(v[4].u, 4.0f);
    sweep.reverse_texture = true;
    v = sweep_vertices(sweep);
    EXPECT_FLOAT_EQ(v[4].u, 0.0f);
    EXPECT_FLOAT_EQ(v[0].u, 4.0f);
    // A lifetime of 0 or a clock that went back fades to nothing or to the
    // full alpha, never beyond.
    sweep.lifetime = 0.0f;
    for (const SweepVertexRead& x : sweep_vertices(sweep))
        EXPECT_EQ(x.colour >> 24, 0u);
    sweep.lifetime = 1.0f;
    // Moving now without an update puts the samples in the future, with negative ages that would
    // push an unclamped fade past full alpha.
    sweep.now = -50.0f;
    for (const SweepVertexRead& x : sweep_vertices(sweep))
        EXPECT_LE(x.colour >> 24, 0x80u);
    // A fill asked for vertices past the strip leaves them alone.
    std::vector<std::uint8_t> bytes(4 * 24, 0xEE);
    // The strip has 6 vertices, so a request for 4 starting at vertex 4 can fill two slots. Byte
    // 48, the first of the third slot, must keep its marker.
    sweep.producer().produce(bytes.data(), 4, 4);
    EXPECT_EQ(bytes[2 * 24], 0xEE);
}

TEST_F(MotionSweepTest, SamplesAreCapped)
{
    sweep.lifetime = 1e9f;
    sweep.emitting = true;
    for (std::size_t i = 0; i < MotionSweep::max_samples + 10; ++i)
        step(0.001f, 0.0f);
    EXPECT_EQ(sweep.samples().size(), MotionSweep::max_samples);
    // Neighbouring samples are joined by two triangles, so n samples give 2 x (n - 1), the same
    // rule that gives 2 for two samples.
    EXPECT_EQ(sweep.atom.primitive_count, 2 * MotionSweep::max_samples - 2);
    EXPECT_EQ(frame_draws(), 1u);
}

TEST_F(MotionSweepTest, FogFacetFollowsTheSettings)
{
    EXPECT_EQ(sweep.parameters().exponential_fog(), nullptr);
    settings.fog_enabled = true;
    settings.fog_colour = 0xff102030;
    // Asked for again after the settings change, because the earlier call returned null while fog
    // was off.
    tvx::ExponentialFogSP* fog = sweep.parameters().exponential_fog();
    ASSERT_NE(fog, nullptr);
    EXPECT_EQ(fog->fog_colour(), 0xff102030u);
    EXPECT_EQ(sweep.parameters().linear_fog(), nullptr);
    tvx::RasterizerSP* r = sweep.parameters().rasterizer();
    EXPECT_EQ(r->source_blend(), 4u);
    EXPECT_EQ(r->destination_blend(), 1u);
}
