// The device buffers of producers on the recording layer: the exact bytes
// every layout uploads, compressed or not, how buffers grow and shrink, and
// the per-frame buffers of dynamic producers.

#include "d3d9/geometry_buffers.h"

#include "d3d9/d3d_errors.h"
#include "d3d9/support/test_producers.h"
#include "platform/d3d9/recording_layer.h"
#include "platform/d3d9/recording_resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace {

using namespace tvx;
using namespace tvx::wd3d;
using d3d9_test::TestGeometry;
using d3d9_test::TestIndices;
namespace pd = plat::d3d9;

// Gives each test its own recording device resources, compressor set and scratch memory, tied
// together in one context. Tests fill buffers through the context and then check the stored bytes
// directly, or the calls noted in the journal.
class GeometryBuffersTest : public ::testing::Test
{
  protected:
    // Declared before the resources because they are constructed with it; the test keeps its own
    // share to read the recorded calls.
    std::shared_ptr<pd::RecordingJournal> journal = pd::make_recording_journal();
    pd::RecordingResources resources{journal};
    CompressorSet compressors = make_compressor_set(decl_caps_float16_4 | decl_caps_float16_2);
    std::vector<std::uint8_t> scratch;
    // Holds pointers to the members above, so those must outlive every fill made through it.
    BufferContext context{&resources, &compressors, &scratch};

    static const std::vector<std::uint8_t>& bytes(const std::unique_ptr<pd::Buffer>& buffer)
    {
        return *pd::recorded_bytes(buffer.get());
    }
};

// The compressed form of interleaved vertices, channel by channel.
std::vector<std::uint8_t> expected_compressed(const CompressorSet& set, const ChannelList& channels,
                                              const std::vector<std::uint8_t>& source)
{
    // An independent packing to compare uploads with: the source is walked by its uncompressed
    // element sizes while the output is only appended to, so the packed stride comes out by
    // itself. A "lit" vertex of 12 + 12 + 8 = 32 bytes becomes 12 + 4 + 4 = 20 when its normal and
    // texture coordinates are packed.
    const std::uint32_t from_stride = vertex_size(channels);
    const std::uint32_t count = std::uint32_t(source.size() / from_stride);
    std::vector<std::uint8_t> out;
    for (std::uint32_t v = 0; v < count; ++v) {
        std::uint32_t offset = 0;
        for (const ChannelDescription& channel : channels) {
            const std::uint8_t* element = source.data() + std::size_t(v) * from_stride + offset;
            const std::uint32_t type = declaration_type(set, channel, false);
            float f[3] = {};
            std::uint32_t word = 0;
            // The declared type alone does not decide: only a channel of three floats is packed as
            // a direction, and any other channel declared as d3dcolor falls through to the plain
            // copy.
            if (type == decl_type::d3dcolor && channel.type == 3) {
                std::memcpy(f, element, 12);
                word = pack_direction(f[0], f[1], f[2]);
                out.insert(out.end(), reinterpret_cast<std::uint8_t*>(&word), reinterpret_cast<std::uint8_t*>(&word) + 4);
            } else if (type == decl_type::float16_2) {
                std::memcpy(f, element, 8);
                // The first coordinate goes into the low 16 bits, so on a little-endian machine it
                // also comes first in memory.
                word = std::uint32_t(float_to_half(f[1])) << 16 | float_to_half(f[0]);
                out.insert(out.end(), reinterpret_cast<std::uint8_t*>(&word), reinterpret_cast<std::uint8_t*>(&word) + 4);
            } else {
                out.insert(out.end(), element, element + element_size(channel.type));
            }
            // Moves on by the source size of the channel, even when fewer bytes were written for
            // it.
            offset += element_size(channel.type);
        }
    }
    return out;
}

struct Layout
{
    const char* name;
    ChannelList channels;
};

// Other tests pick entries 1 ("lit") and 2 ("bumped") by index and rely on their channels, so new
// layouts belong at the end.
const Layout layouts[] = {
    {"position", {{3, vertex_channel::position}}},
    {"lit", {{3, vertex_channel::position}, {3, vertex_channel::normal}, {2, vertex_channel::texcoord0}}},
    {"bumped",
     {{3, vertex_channel::position},
      {3, vertex_channel::normal},
      {3, vertex_channel::binormal},
      {3, vertex_channel::tangent},
      {2, vertex_channel::texcoord0},
      {2, vertex_channel::texcoord0 + 1}}},
    {"skinned",
     {{3, vertex_channel::position},
      {5, vertex_channel::blend_indices},
      {4, vertex_channel::blend_weights},
      {3, vertex_channel::normal},
      {2, vertex_channel::texcoord0 + 7}}},
    {"coloured", {{4, vertex_channel::position}, {5, vertex_channel::colour0}, {5, vertex_channel::colour1}}},
    {"shorts", {{8, vertex_channel::position}, {6, vertex_channel::texcoord0}, {7, vertex_channel::texcoord0 + 1},
                {1, vertex_channel::point_size}}},
    // Three floats in a texture-coordinate channel stay floats.
    {"volume coordinates", {{3, vertex_channel::position}, {3, vertex_channel::texcoord0}}},
};

TEST_F(GeometryBuffersTest, EveryLayoutUploadsItsExactBytes)
{
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // Selector 1 asks for plain data, 0 allows compression.
        for (std::uint32_t selector : {0u, 1u}) {
            TestGeometry producer(layout.channels, 37);
            // Vertex bytes as floats of modest size so that packing is meaningful.
            for (std::size_t i = 0; i + 4 <= producer.bytes.size(); i += 4) {
                // The byte offset modulo 97 runs from 0 to 96, so values stay within -1 and 1, a
                // range that suits directions. At offset 4 the value is (4 - 48) / 48, about
                // -0.917.
                float value = float(int(i % 97) - 48) / 48.0f;
                std::memcpy(producer.bytes.data() + i, &value, 4);
            }
            GeometryBufferRecord record;
            record.fill(context, producer, selector != 0);
            // Layouts with nothing to pack keep one plain buffer for both.
            bool packs = false;
            for (const ChannelDescription& channel : layout.channels)
                packs = packs || compressors.compressor->can_compress(channel, nullptr);
            // Plain data is expected either on request or when no channel of the layout can be
            // packed.
            const auto slot = selector || !packs ? GeometryBufferRecord::uncompressed_slot
                                                 : GeometryBufferRecord::compressed_slot;
            EXPECT_EQ(record.slot_for(compressors, producer, selector != 0), slot);
            const VertexBufferSlot& filled = record.slots[slot];
            ASSERT_TRUE(filled.buffer);
            // For a layout with nothing to pack the helper copies each element unchanged, so the
            // same comparison also holds for the plain slot.
            const std::vector<std::uint8_t> expected =
                selector ? producer.bytes : expected_compressed(compressors, layout.channels, producer.bytes);
            // The buffer may be larger than its contents, so only the leading bytes are compared.
            ASSERT_GE(bytes(filled.buffer).size(), expected.size());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes(filled.buffer).begin()));
            // Ties the stride to the packed vertex size: a buffer with the right bytes but the
            // uncompressed stride would fail here.
            EXPECT_EQ(filled.stride * 37, expected.size());
            // One fill must give the producer's data back exactly once.
            EXPECT_EQ(producer.released, 1);
            // The other slot is untouched: compressed and plain data never share one.
            EXPECT_FALSE(record.slots[slot == GeometryBufferRecord::uncompressed_slot ? 0 : 1].buffer);
        }
    }
}

TEST_F(GeometryBuffersTest, CompressedAndPlainFillsKeepSeparateBuffers)
{
    TestGeometry producer(layouts[1].channels, 5);
    GeometryBufferRecord record;
    record.fill(context, producer, false);
    // Whether a fill is needed is decided per slot: the compressed fill satisfies compressed use,
    // while plain use still has to be filled.
    EXPECT_FALSE(record.needs_fill(compressors, producer, false));
    EXPECT_TRUE(record.needs_fill(compressors, producer, true));
    record.fill(context, producer, true);
    // Both slots are checked only after the second fill, which shows that it left the first
    // buffer's contents alone.
    EXPECT_EQ(bytes(record.slots[GeometryBufferRecord::uncompressed_slot].buffer), producer.bytes);
    EXPECT_EQ(bytes(record.slots[GeometryBufferRecord::compressed_slot].buffer),
              expected_compressed(compressors, producer.channels, producer.bytes));
    // Dynamic producers and devices without a compressor never compress.
    TestGeometry dynamic(layouts[1].channels, 5, producer_usage::dynamic_data);
    EXPECT_EQ(record.slot_for(compressors, dynamic, false), GeometryBufferRecord::uncompressed_slot);
    CompressorSet none;
    EXPECT_EQ(record.slot_for(none, producer, false), GeometryBufferRecord::uncompressed_slot);
}

TEST_F(GeometryBuffersTest, ReorderedFillCopiesChannelsIntoTheGivenOrder)
{
    TestGeometry producer(layouts[2].channels, 9);
    GeometryBufferRecord record;
    // The flag sends the fill to the reordered slot, even though compression is allowed by the
    // last argument of the fill below.
    record.reordered = true;
    // Texture coordinates first, then position; a colour the producer
    // lacks keeps its place in the vertex.
    record.reordered_layout = {{2, vertex_channel::texcoord0 + 1},
                               {3, vertex_channel::position},
                               {5, vertex_channel::colour0},
                               {3, vertex_channel::normal}};
    record.fill(context, producer, false);
    const VertexBufferSlot& slot = record.slots[GeometryBufferRecord::reordered_slot];
    // Two floats, three floats, a 4-byte colour and three floats: 36 bytes. The normal keeps its
    // full 12 bytes, so nothing is packed in this slot.
    ASSERT_EQ(slot.stride, 8u + 12u + 4u + 12u);
    const std::vector<std::uint8_t>& out = bytes(slot.buffer);
    const std::uint32_t from_stride = vertex_size(producer.channels);
    for (std::uint32_t v = 0; v < 9; ++v) {
        const std::uint8_t* from = producer.bytes.data() + v * from_stride;
        const std::uint8_t* to = out.data() + v * slot.stride;
        // The second texture set follows four channels of 12 bytes and one of 8 in the source,
        // which puts it at byte 56. In the output, bytes 20 to 23 belong to the colour the
        // producer lacks and are not compared.
        EXPECT_EQ(std::memcmp(to, from + 56, 8), 0);      // second texture set
        EXPECT_EQ(std::memcmp(to + 8, from, 12), 0);      // position
        EXPECT_EQ(std::memcmp(to + 24, from + 12, 12), 0); // normal
    }
}

TEST_F(GeometryBuffersTest, BuffersAlwaysHoldEveryVertex)
{
    // Far more vertices than the doubling limit: the buffer still holds all.
    TestGeometry big({{3, vertex_channel::position}}, 70000);
    GeometryBufferRecord record;
    record.fill(context, big, true);
    const VertexBufferSlot& slot = record.slots[GeometryBufferRecord::uncompressed_slot];
    // Capacity is counted in bytes, here exactly 840000 with no spare room.
    EXPECT_EQ(slot.capacity, 70000u * 12);
    EXPECT_EQ(bytes(slot.buffer), big.bytes);

    // A producer without vertices makes no buffer and locks nothing.
    TestGeometry empty({{3, vertex_channel::position}}, 0);
    GeometryBufferRecord none;
    // The journal's length is taken before the fills; an unchanged length afterwards means that no
    // buffer call was recorded.
    const std::size_t calls = journal->calls.size();
    none.fill(context, empty, true);
    EXPECT_FALSE(none.slots[GeometryBufferRecord::uncompressed_slot].buffer);
    // A slot can count as filled and still have no buffer, so code that draws from it has to check
    // the buffer separately.
    EXPECT_TRUE(none.slots[GeometryBufferRecord::uncompressed_slot].filled);
    EXPECT_EQ(journal->calls.size(), calls);

    // Nor does one whose vertices have no channels (a vertex size of 0).
    struct Hollow : GeometryProducer
    {
        std::uint32_t usage() const override { return 0; }
        void description(ChannelList& out, std::uint32_t& vertex_count) const override
        {
            // Six vertices without channels separate the two empty cases: the count is not 0, but
            // 6 * 0 bytes are still nothing to upload.
            out.clear();
            vertex_count = 6;
        }
        void produce(std::uint8_t*, std::uint32_t, std::uint32_t) override {}
    } hollow;
    for (bool uncompressed : {true, false}) {
        GeometryBufferRecord record_of_hollow;
        record_of_hollow.fill(context, hollow, uncompressed);
        // The empty fill still has to be remembered, or the producer would be asked again each
        // time.
        EXPECT_FALSE(record_of_hollow.needs_fill(compressors, hollow, uncompressed));
        for (const VertexBufferSlot& slot : record_of_hollow.slots)
            EXPECT_FALSE(slot.buffer);
    }
    EXPECT_EQ(journal->calls.size(), calls);
}

TEST_F(GeometryBuffersTest, BuffersDoubleAndShrinkAfterManySmallFills)
{
    TestGeometry producer({{3, vertex_channel::position}}, 100, producer_usage::versioned_data);
    GeometryBufferRecord record;
    record.fill(context, producer, true);
    // A reference into the record, so it shows the slot's current state after each later fill.
    VertexBufferSlot& slot = record.slots[GeometryBufferRecord::uncompressed_slot];
    EXPECT_EQ(slot.capacity, 1200u);
    producer.set_vertices(101, 3);
    record.fill(context, producer, true);
    // 101 vertices need 1212 bytes, just over the 1200 available, so the capacity doubles instead
    // of growing to the exact size.
    EXPECT_EQ(slot.capacity, 2400u);
    EXPECT_TRUE(std::equal(producer.bytes.begin(), producer.bytes.end(), bytes(slot.buffer).begin()));

    producer.set_vertices(10, 5);
    // Runs one fill fewer than the shrink threshold, so the large buffer must survive the whole
    // loop. The version has to change each time, as an unchanged one would not ask for a fill.
    for (std::uint32_t fill = 1; fill < shrink_after_small_fills; ++fill) {
        ++producer.version;
        ASSERT_TRUE(record.needs_fill(compressors, producer, true));
        record.fill(context, producer, true);
        ASSERT_EQ(slot.capacity, 2400u) << fill;
    }
    // This is the small fill that reaches the threshold. The buffer drops straight to the 10 * 12
    // = 120 bytes needed, not to half its size.
    ++producer.version;
    record.fill(context, producer, true);
    EXPECT_EQ(slot.capacity, 120u);
    EXPECT_EQ(bytes(slot.buffer), producer.bytes);
    // An unchanged version asks for nothing.
    EXPECT_FALSE(record.needs_fill(compressors, producer, true));
}

TEST_F(GeometryBuffersTest, RefusedCreationsThrowTheDeviceMessage)
{
    TestGeometry producer({{3, vertex_channel::position}}, 4);
    GeometryBufferRecord record;
    // Queues a single failing result: the next buffer creation takes it, and the one after that
    // succeeds again.
    resources.create_buffer_results.push_back(pd::error_out_of_video_memory);
    try {
        record.fill(context, producer, true);
        FAIL() << "no exception";
    } catch (const D3DCallFailedException& error) {
        // Only the start of the message is fixed here; the error code is checked on its own below.
        EXPECT_THAT(error.what(),
                    ::testing::StartsWith("Could not load geometry because IDirect3D9::CreateVertexBuffer failed.\n"));
        EXPECT_EQ(error.code(), pd::error_out_of_video_memory);
    }
    // The record is left consistent: the next fill works.
    record.fill(context, producer, true);
    EXPECT_EQ(bytes(record.slots[GeometryBufferRecord::uncompressed_slot].buffer), producer.bytes);

    TestIndices indices({1, 2, 3});
    resources.create_buffer_results.push_back(pd::error_out_of_memory);
    // The constructor uploads at once, so a refused creation leaves no index buffer object behind.
    EXPECT_THROW(DeviceIndexBuffer(resources, indices), D3DCallFailedException);
}

TEST_F(GeometryBuffersTest, IndexBuffersUploadOnlyChangedVersions)
{
    TestIndices producer({0, 1, 2, 2, 1, 3}, producer_usage::versioned_data);
    // Construction already produces the indices once, which is why the counter still reads 1 after
    // a refresh with the same version.
    DeviceIndexBuffer buffer(resources, producer);
    EXPECT_EQ(buffer.index_count, 6u);
    EXPECT_EQ(buffer.buffer->desc().format, pd::format_index16);
    const std::vector<std::uint8_t>& stored = bytes(buffer.buffer);
    // Indices take 2 bytes each, so six of them fill 12 bytes.
    EXPECT_EQ(std::memcmp(stored.data(), producer.indices.data(), 12), 0);
    buffer.refresh(resources, producer);
    EXPECT_EQ(producer.produced, 1);
    producer.indices = {7, 8, 9};
    ++producer.version;
    buffer.refresh(resources, producer);
    EXPECT_EQ(producer.produced, 2);
    EXPECT_EQ(buffer.index_count, 3u);
    // The buffer is asked for its bytes again because the refresh may have replaced it.
    EXPECT_EQ(std::memcmp(bytes(buffer.buffer).data(), producer.indices.data(), 6), 0);
    // No indices: the buffer stays as it was.
    producer.indices.clear();
    ++producer.version;
    // The version did change, so it is the empty list and not the version check that keeps the old
    // three indices.
    buffer.refresh(resources, producer);
    EXPECT_EQ(buffer.index_count, 3u);
}

TEST_F(GeometryBuffersTest, DynamicVerticesAppendWithinAFrame)
{
    DynamicVertexBuffer dynamic;
    TestGeometry first({{5, vertex_channel::colour0}}, 25, producer_usage::dynamic_data);
    TestGeometry second({{3, vertex_channel::position}}, 10, producer_usage::dynamic_data);
    std::uint32_t stride = 0;
    // A first frame leaves a buffer large enough for the next one.
    TestGeometry large({{3, vertex_channel::position}}, 100, producer_usage::dynamic_data);
    // The 1200 bytes of this frame are enough for everything that follows, so no growth disturbs
    // the offsets and locks checked below.
    dynamic.append_vertices(resources, 0, large, stride, 100);
    // Drops the calls of the setup frame, so that the lock count covers only the frames under
    // test.
    journal->calls.clear();
    EXPECT_EQ(dynamic.append_vertices(resources, 1, first, stride, 25), 0u);
    EXPECT_EQ(stride, 4u);
    // 100 bytes written: ten vertices of 12 bytes start at byte 108.
    EXPECT_EQ(dynamic.append_vertices(resources, 1, second, stride, 10), 9u);
    EXPECT_EQ(stride, 12u);
    // The 120 new bytes are added to the aligned start: 108 + 120 = 228.
    EXPECT_EQ(dynamic.write_offset, 228u);
    const std::vector<std::uint8_t>& stored = bytes(dynamic.buffer);
    EXPECT_TRUE(std::equal(first.bytes.begin(), first.bytes.end(), stored.begin()));
    EXPECT_TRUE(std::equal(second.bytes.begin(), second.bytes.end(), stored.begin() + 108));
    // The frame's first lock discards, later ones promise not to overwrite.
    auto locks = journal->calls_starting("lock(");
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_THAT(locks[0], ::testing::EndsWith(std::to_string(pd::lock_discard) + ")"));
    // The lock covers just the new range, offset 108 and size 120. The promise not to overwrite
    // holds because the first vertices end at byte 100.
    EXPECT_EQ(locks[1], "lock(0, 108, 120, " + std::to_string(pd::lock_no_overwrite) + ")");
    // A new frame starts at 0 again, discarding.
    EXPECT_EQ(dynamic.append_vertices(resources, 2, second, stride, 10), 0u);
    EXPECT_EQ(journal->calls_starting("lock(").back(), "lock(0, 0, 120, " + std::to_string(pd::lock_discard) + ")");
}

TEST_F(GeometryBuffersTest, DynamicVertexLimits)
{
    DynamicVertexBuffer dynamic;
    TestGeometry big({{1, vertex_channel::point_size}}, 65536, producer_usage::dynamic_data);
    std::uint32_t stride = 0;
    try {
        dynamic.append_vertices(resources, 1, big, stride, 65536);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Dynamic atom cannot contain more than 0xffff vertices.");
    }
    // The limit applies to the requested count, not to the producer's size: the same 65536
    // vertices are accepted once only 65535 are asked for.
    EXPECT_EQ(dynamic.append_vertices(resources, 1, big, stride, 65535), 0u);
    const std::vector<std::uint8_t>& stored = bytes(dynamic.buffer);
    // The comparison runs over the stored bytes, so it relies on the buffer being no longer than
    // the producer's 65536 * 4 bytes.
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), big.bytes.begin()));

    // Base vertex plus count past 65534 starts a new buffer at 0.
    DynamicVertexBuffer fresh;
    TestGeometry part({{1, vertex_channel::point_size}}, 40000, producer_usage::dynamic_data);
    EXPECT_EQ(fresh.append_vertices(resources, 1, part, stride, 40000), 0u);
    const std::uint32_t created = resources.buffers_created;
    // 40000 + 30000 = 70000 passes the limit, so these vertices cannot follow the earlier ones
    // although the frame is the same.
    EXPECT_EQ(fresh.append_vertices(resources, 1, part, stride, 30000), 0u);
    EXPECT_EQ(resources.buffers_created, created + 1);
    // Asking for more vertices than the producer has writes only its own.
    TestGeometry few({{1, vertex_channel::point_size}}, 3, producer_usage::dynamic_data);
    // The request for 1000 vertices still fits after the 30000 already written. Only the three
    // that exist move the offset, to 30003 * 4 bytes.
    EXPECT_EQ(fresh.append_vertices(resources, 1, few, stride, 1000), 30000u);
    EXPECT_EQ(fresh.write_offset, 30003u * 4);
    // A producer without vertices answers 0 and writes nothing.
    TestGeometry empty({{1, vertex_channel::point_size}}, 0, producer_usage::dynamic_data);
    // The 0 is no position here, since the write offset stays behind the earlier vertices.
    EXPECT_EQ(fresh.append_vertices(resources, 1, empty, stride, 10), 0u);
    EXPECT_EQ(fresh.write_offset, 30003u * 4);
}

TEST_F(GeometryBuffersTest, DynamicIndicesAppendAndGrow)
{
    DynamicIndexBuffer dynamic;
    TestIndices a({1, 2, 3}, producer_usage::dynamic_data);
    TestIndices b({4, 5, 6, 7}, producer_usage::dynamic_data);
    EXPECT_EQ(dynamic.append_indices(resources, 1, a), 0u);
    // Growing keeps the answer right: the new buffer starts at 0.
    EXPECT_EQ(dynamic.append_indices(resources, 1, b), 0u);
    EXPECT_EQ(dynamic.capacity, 14u);
    EXPECT_EQ(dynamic.append_indices(resources, 2, a), 0u);
    // Within the frame the second append follows the first, and the answer is an index position:
    // 3, which is byte 6 in the buffer.
    EXPECT_EQ(dynamic.append_indices(resources, 2, a), 3u);
    EXPECT_EQ(dynamic.capacity, 14u);
    const std::vector<std::uint8_t>& stored = bytes(dynamic.buffer);
    EXPECT_EQ(std::memcmp(stored.data() + 6, a.indices.data(), 6), 0);
    resources.create_buffer_results.push_back(pd::error_out_of_video_memory);
    // A hundred indices exceed the capacity of 14, which forces a new buffer and so runs into the
    // queued failure.
    TestIndices large(std::vector<std::uint16_t>(100, 9), producer_usage::dynamic_data);
    EXPECT_THROW(dynamic.append_indices(resources, 2, large), D3DCallFailedException);
    // After the failure the next append makes a buffer again.
    EXPECT_EQ(dynamic.append_indices(resources, 2, large), 0u);
}

} // namespace
