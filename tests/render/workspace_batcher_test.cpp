// The GUI's atom batcher: which atoms share a batch, the vertices a batch
// writes, and what it keeps from frame to frame.

#include "render/workspace_batcher.h"
#include "render/workspace_bitmap.h"
#include "support/workspace_fixture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using tvx::Vector2;
using tvx::WorkspaceBitmap;
using tvx::WorkspaceTexturedVertex;
using workspace_test::vertices_of;

// Runs bitmaps through the batcher onto a recording device. Member order matters: bitmaps comes
// after screen and batcher, so the bitmaps are destroyed before the workspace they are linked to.
class WorkspaceBatcherTest : public ::testing::Test
{
  protected:
    WorkspaceBatcherTest()
    {
        device.set_render_settings(&settings);
        screen.set_screen_rect(0, 0, 1, 1);
        // Atoms the batcher does not collect are passed to this target at the moment they are
        // submitted, so it has to be set before the first submit.
        batcher.target = &device;
    }
    // Adds a 0.1 by 0.1 bitmap under screen. z becomes its sort depth; leaving it at 0 puts all
    // bitmaps at one depth, where the texture alone decides the batches.
    WorkspaceBitmap& add_bitmap(Vector2 position, tvx::Texture* texture, float z = 0.0f)
    {
        // Each bitmap has its own heap allocation, so the returned reference stays valid when the
        // vector grows.
        bitmaps.push_back(std::make_unique<WorkspaceBitmap>(Vector2{0.1f, 0.1f}));
        WorkspaceBitmap& b = *bitmaps.back();
        b.link(&screen);
        b.set_local_position({position.x, position.y, z});
        b.set_texture(texture);
        // The template depends on whether there is a texture, so it is chosen again after
        // set_texture.
        b.update_render_template();
        return b;
    }
    // One frame: every bitmap renders into the batcher, which draws on the
    // recording device.
    const std::vector<tvx::RecordingRenderDevice::RecordedDraw>& frame()
    {
        // Gives the bitmaps their workspace and world matrices, which the vertices collected below
        // are built from.
        screen.update_tree();
        device.begin_scene();
        for (auto& b : bitmaps)
            b->render(batcher);
        // The batches reach the device only here, so this call has to come after the last bitmap
        // and before end_scene.
        batcher.render(device);
        device.end_scene();
        return device.last_frame_draws(tvx::render_layer::transparent);
    }

    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::RenderSettings settings;
    tvx::Workspace screen;
    tvx::AtomBatcher batcher;
    std::vector<std::unique_ptr<WorkspaceBitmap>> bitmaps;
    tvx::SimpleTexture first_texture, second_texture;
};

} // namespace

TEST_F(WorkspaceBatcherTest, BatchesPerTexture)
{
    const struct
    {
        const char* name;
        std::vector<int> textures; // 0 none, 1 first, 2 second, per bitmap
        std::size_t batches;
    } cases[] = {
        {"one texture", {1, 1, 1, 1}, 1},
        {"two textures", {1, 2, 1, 2}, 2},
        {"textured and plain", {0, 1, 0}, 2},
        {"plain only", {0, 0}, 1},
    };
    for (const auto& c : cases) {
        // Only the bitmaps are replaced between cases. The batcher carries over, so batches left
        // from the previous case would show up in the count.
        bitmaps.clear();
        for (std::size_t i = 0; i < c.textures.size(); ++i) {
            // No texture counts as a kind of its own: {0, 1, 0} gives one plain and one textured
            // batch, although the plain bitmaps are not neighbours.
            tvx::Texture* t = c.textures[i] == 1   ? &first_texture
                              : c.textures[i] == 2 ? &second_texture
                                                   : nullptr;
            add_bitmap({0.1f * float(i), 0}, t);
        }
        const auto& draws = frame();
        ASSERT_EQ(draws.size(), c.batches) << c.name;
        std::uint32_t primitives = 0;
        for (const auto& d : draws) {
            EXPECT_EQ(d.name, tvx::script::idstring("AtomBatcher")) << c.name;
            primitives += d.primitive_count;
        }
        // Two triangles per bitmap, however they are split: four bitmaps make 8 in one batch, or 4
        // + 4 in two.
        EXPECT_EQ(primitives, 2 * c.textures.size()) << c.name;
    }
}

TEST_F(WorkspaceBatcherTest, BatchVerticesCarryEachWorldMatrix)
{
    add_bitmap({0.25f, 0.5f}, &first_texture);
    add_bitmap({0.5f, 0.25f}, &first_texture);
    const auto& draws = frame();
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].primitive_count, 4u);
    // The batch vertices are already multiplied by each bitmap's world matrix, so the batch itself
    // draws with identity; another matrix here would transform them twice.
    EXPECT_EQ(draws[0].parameters->transform()->world_matrix(), tvx::Matrix4::identity());
    EXPECT_EQ(draws[0].parameters->texture(0), &first_texture);
    const auto* buffer = device.geometry_buffer(draws[0].geometry[0]);
    ASSERT_NE(buffer, nullptr);
    const auto v = vertices_of<WorkspaceTexturedVertex>(buffer->bytes);
    // Six vertices per bitmap in the order they were added, so the second bitmap starts at v[6].
    ASSERT_EQ(v.size(), 12u);
    // Plane (0.25, 0.5) is clip (-0.5, 0); (0.5, 0.25) is (0, 0.5). Each
    // bitmap's corner 3 lies 0.1 plane units right and down: 0.2 and -0.2
    // in clip space.
    EXPECT_FLOAT_EQ(v[0].x, -0.5f);
    EXPECT_FLOAT_EQ(v[0].y, 0.0f);
    EXPECT_FLOAT_EQ(v[5].x, -0.3f);
    EXPECT_FLOAT_EQ(v[5].y, -0.2f);
    EXPECT_FLOAT_EQ(v[6].x, 0.0f);
    EXPECT_FLOAT_EQ(v[6].y, 0.5f);
    EXPECT_EQ(v[5].u, 1.0f);
    EXPECT_EQ(v[5].colour, 0xFFFFFFFFu);
}

// Depth outranks texture. Sorting by texture first would join the bitmaps at depths 1 and 3 into
// one batch and draw the one at depth 2 out of order. They are added nearest first, so submission
// order cannot pass for the sorted one.
TEST_F(WorkspaceBatcherTest, OrderIsFurtherFirstThenTexture)
{
    add_bitmap({0, 0}, &first_texture, 1.0f);
    add_bitmap({0, 0}, &second_texture, 2.0f);
    add_bitmap({0, 0}, &first_texture, 3.0f);
    const auto& draws = frame();
    ASSERT_EQ(draws.size(), 3u);
    // Further (larger z) first: no two neighbours share a texture.
    EXPECT_EQ(draws[0].sort_depth, 3.0f);
    EXPECT_EQ(draws[1].sort_depth, 2.0f);
    EXPECT_EQ(draws[2].sort_depth, 1.0f);
}

TEST_F(WorkspaceBatcherTest, UnchangedFramesCopyAndMovingRefillsOnlyTheMovedObject)
{
    add_bitmap({0, 0}, &first_texture);
    WorkspaceBitmap& moved = add_bitmap({0.5f, 0}, &first_texture);
    frame();
    // refills goes up once per object whose vertices are written anew, not once per batch: two
    // bitmaps in one batch count 2.
    EXPECT_EQ(batcher.refills, 2u);
    // The pointer is kept across frames, so the test also relies on the pool using the same batch
    // again for the same content.
    const tvx::GeometryProducer* batch_producer = &batcher.batch_pool[0]->producer;
    const std::uint32_t version = batch_producer->version;
    frame();
    EXPECT_EQ(batcher.refills, 2u);
    EXPECT_EQ(batch_producer->version, version);

    moved.set_local_position({0.5f, 0.5f, 0});
    const auto& draws = frame();
    // Only the moved bitmap is refilled, 2 + 1 = 3, but the batch's version changes because its
    // shared buffer now holds different vertices.
    EXPECT_EQ(batcher.refills, 3u);
    EXPECT_NE(batch_producer->version, version);
    ASSERT_EQ(draws.size(), 1u);
    const auto v = vertices_of<WorkspaceTexturedVertex>(device.geometry_buffer(batch_producer)->bytes);
    ASSERT_EQ(v.size(), 12u);
    // The second bitmap's top edge went from plane y 0 to 0.5, which is clip 1 - 2 * 0.5 = 0.
    EXPECT_FLOAT_EQ(v[6].y, 0.0f);

    // A bitmap that takes another texture leaves the unchanged batch.
    bitmaps[1]->set_texture(&second_texture);
    bitmaps[1]->update_render_template();
    // Both bitmaps lie at depth 0 but no longer share a texture, so one batch becomes two.
    EXPECT_EQ(frame().size(), 2u);
}

TEST_F(WorkspaceBatcherTest, NothingCollectedDrawsNothingAndOtherAtomsPassThrough)
{
    add_bitmap({0, 0}, &first_texture);
    EXPECT_EQ(frame().size(), 1u);
    bitmaps.clear();
    // With no atoms collected, the batch of the frame before must not be drawn again.
    EXPECT_TRUE(frame().empty());

    // An indexed atom and a strip go to the target at once.
    WorkspaceBitmap& b = add_bitmap({0, 0}, &first_texture);
    // The copies keep b's geometry and parameters and change only what should rule out batching. b
    // has not rendered since it was added, so each copy sets its own primitive count.
    tvx::RenderAtom strip = b.atom;
    strip.primitive_kind = 5;
    strip.primitive_count = 2;
    tvx::RenderAtom indexed = b.atom;
    indexed.primitive_count = 2;
    screen.update_tree();
    device.begin_scene();
    batcher.submit_atom(strip);
    batcher.submit_atom_indexed(indexed);
    batcher.render(device);
    device.end_scene();
    const auto& draws = device.last_frame_draws(tvx::render_layer::transparent);
    ASSERT_EQ(draws.size(), 2u);
    // The atom arrives under its own name rather than as "AtomBatcher", and the total of two shows
    // that batcher.render() added nothing.
    EXPECT_EQ(draws[0].name, tvx::script::idstring("WorkspaceBitmap"));
    EXPECT_TRUE(draws[1].indexed);

    // A triangle list whose producer makes its vertices anew for every draw
    // is not batched either.
    struct TransientCopy : tvx::GeometryProducer
    {
        explicit TransientCopy(tvx::GeometryProducer* of) : of(of) {}
        // The one real difference from the bitmap's own producer; layout and vertices are
        // forwarded unchanged, so the usage alone keeps this atom out of a batch.
        std::uint32_t usage() const override { return tvx::producer_usage::dynamic_data; }
        void description(tvx::ChannelList& channels, std::uint32_t& count) const override
        {
            of->description(channels, count);
        }
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override
        {
            of->produce(destination, first, count);
        }
        tvx::GeometryProducer* of;
    } transient(&b.producer);
    tvx::RenderAtom made_anew = b.atom;
    made_anew.geometry = {&transient};
    made_anew.primitive_count = 2;
    made_anew.name = tvx::script::idstring("MadeAnew");
    device.begin_scene();
    // b is submitted first but drawn second: its atom waits for batcher.render(), while made_anew
    // goes straight to the target.
    b.render(batcher);
    batcher.submit_atom(made_anew);
    batcher.render(device);
    device.end_scene();
    const auto& mixed = device.last_frame_draws(tvx::render_layer::transparent);
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed[0].name, tvx::script::idstring("MadeAnew"));
    EXPECT_EQ(mixed[1].name, tvx::script::idstring("AtomBatcher"));
    EXPECT_EQ(batcher.uncached_copies, 0u);
}
