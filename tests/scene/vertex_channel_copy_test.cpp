// Vertex channel copying: strided element copies (repeated or clipped), the
// copy of the channels two layouts share, and the tinting copy of vertex
// colours.
#include "scene/vertex_channel_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using tvx::ChannelList;
using tvx::StridedArray;
using tvx::VertexChannelList;
namespace channel = tvx::vertex_channel;

// Words as a view of `count` elements of `words_per_element` words, `stride`
// words apart.
template <class T>
StridedArray<T> words_view(std::vector<std::uint32_t>& words, std::uint32_t count, std::uint32_t stride_words)
{
    // The stride arrives in words and is stored in bytes. The view only points into the vector, so
    // the vector must stay alive and keep its size while the view is used.
    return {reinterpret_cast<std::uint8_t*>(words.data()), stride_words * 4, count, 0};
}

TEST(StridedCopies, RepeatFillsAndAPlainCopyNeverPassesEitherView)
{
    struct Case
    {
        const char* what;
        // Both counts are in elements, whatever the element size, so one row serves the 4-, 8- and
        // 16-byte copies alike.
        std::uint32_t source_count, destination_count;
        bool repeat;
        std::vector<std::uint32_t> expected; // destination elements, then one guard
    };
    const std::uint32_t guard = 0xEEEEEEEE;
    // With repetition, destination element i takes source element i modulo the source count: 4
    // into 10 ends with elements 8 and 9 taking 0 and 1. Without it the copy stops at the smaller
    // count, so 4 into 6 leaves two elements of the view untouched, and the third guard lies
    // behind the view.
    const Case cases[] = {
        {"repeated into a longer view", 4, 10, true, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, guard}},
        {"plain into a longer view", 4, 6, false, {0, 1, 2, 3, guard, guard, guard}},
        {"plain into a shorter view is cut", 4, 2, false, {0, 1, guard}},
        {"repeated into a shorter view", 4, 3, true, {0, 1, 2, guard}},
        {"equal counts", 3, 3, true, {0, 1, 2, guard}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 4-byte elements two words apart, 8- and 16-byte elements packed.
        std::vector<std::uint32_t> source4(c.source_count * 2), destination4(c.expected.size() * 2, guard);
        // The destinations are sized by the expected list, which is one element longer than the
        // view. A copy that runs one element too far therefore lands in memory the test owns and
        // overwrites a guard it can see.
        std::vector<std::uint32_t> source8(c.source_count * 2), destination8(c.expected.size() * 2, guard);
        std::vector<std::uint32_t> source16(c.source_count * 4), destination16(c.expected.size() * 4, guard);
        // Element i holds the number i in each word of the 8- and 16-byte forms, so a copied value
        // tells which source element it came from.
        for (std::uint32_t i = 0; i < c.source_count; ++i) {
            source4[i * 2] = i;
            source8[i * 2] = source8[i * 2 + 1] = i;
            for (int w = 0; w < 4; ++w)
                source16[i * 4 + w] = i;
        }
        StridedArray<std::uint32_t>::assign(words_view<std::uint32_t>(destination4, c.destination_count, 2),
                                            words_view<std::uint32_t>(source4, c.source_count, 2), c.repeat);
        tvx::copy_strided_elements8(
            words_view<tvx::StridedArray8::Element>(destination8, c.destination_count, 2),
            words_view<tvx::StridedArray8::Element>(source8, c.source_count, 2), c.repeat);
        tvx::copy_strided_elements(
            words_view<tvx::StridedArray16::Element>(destination16, c.destination_count, 4),
            words_view<tvx::StridedArray16::Element>(source16, c.source_count, 4), c.repeat);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            // The wider elements are checked at their last word, which stays at the guard value if
            // only the front of an element is copied.
            EXPECT_EQ(destination4[i * 2], c.expected[i]) << "4 bytes, element " << i;
            EXPECT_EQ(destination8[i * 2 + 1], c.expected[i]) << "8 bytes, element " << i;
            EXPECT_EQ(destination16[i * 4 + 3], c.expected[i]) << "16 bytes, element " << i;
        }
    }
}

// Interleaved vertices of a channel list, every word of vertex v's element
// of channel c set to 1000 * c + v (colours to `colours[v]` when given).
struct Vertices
{
    // The word count is worked out from the member `channels`, because `list` has already been
    // moved from by then. This relies on `channels` being declared before `words`.
    Vertices(ChannelList list, std::uint32_t count, std::uint32_t fill)
        : channels(std::move(list)), words(tvx::vertex_size(channels) / 4 * count, fill)
    {
        layout = tvx::VertexLayout::from_channel_types(channels,
                                                       reinterpret_cast<std::uint8_t*>(words.data()), count);
    }
    // The value tells both channel and vertex: vertex 2 of channel c holds 1000 * c + 2, so data
    // taken from a wrong channel or vertex shows up as a wrong number.
    void number()
    {
        for (const tvx::ChannelRecord& record : layout.records)
            for (std::uint32_t v = 0; v < record.count; ++v)
                for (std::uint32_t w = 0; w < tvx::element_size(record.type) / 4; ++w)
                    set(record, v, w, 1000 * record.channel + v);
    }
    void set(const tvx::ChannelRecord& record, std::uint32_t vertex, std::uint32_t word, std::uint32_t value)
    {
        // The record gives out a const pointer, but the memory is this object's own `words`, so
        // writing through it is allowed.
        std::memcpy(const_cast<std::uint8_t*>(record.element(vertex)) + word * 4, &value, 4);
    }
    std::uint32_t get(std::uint32_t id, std::uint32_t vertex, std::uint32_t word = 0) const
    {
        // The channel must be present in the layout; nothing here checks that it was found.
        const tvx::ChannelRecord record = layout.find_channel(id);
        std::uint32_t value;
        std::memcpy(&value, record.element(vertex) + word * 4, 4);
        return value;
    }
    std::vector<std::uint32_t> colours(std::uint32_t count) const
    {
        std::vector<std::uint32_t> out;
        for (std::uint32_t v = 0; v < count; ++v)
            out.push_back(get(channel::colour0, v));
        return out;
    }

    // `layout` points into the buffer of `words`, so `words` must not be resized after
    // construction, and a copied Vertices would still point at the buffer of the first.
    ChannelList channels;
    std::vector<std::uint32_t> words;
    VertexChannelList layout;
};

TEST(MeshBuilder, CopiesTheChannelsBothLayoutsHave)
{
    Vertices source({{3, channel::position}, {5, channel::colour0}, {2, channel::texcoord0}}, 4, 0);
    source.number();
    // The shared channels stand in another order and at other offsets than in the source, so they
    // have to be matched by channel id. The fill value 7 marks whatever the copy leaves alone.
    Vertices destination({{2, channel::texcoord0}, {3, channel::normal}, {3, channel::position}}, 4, 7);
    tvx::MeshBuilder builder;
    builder.append_geometry(destination.layout, source.layout, 4);
    for (std::uint32_t v = 0; v < 4; ++v) {
        EXPECT_EQ(destination.get(channel::position, v, 2), 1000 * channel::position + v);
        EXPECT_EQ(destination.get(channel::texcoord0, v, 1), 1000 * channel::texcoord0 + v);
        EXPECT_EQ(destination.get(channel::normal, v, 0), 7u) << "only the destination has normals";
    }

    // With repetition a shorter source fills the destination.
    Vertices longer({{3, channel::position}}, 10, 7);
    builder.repeat = true;
    builder.append_geometry(longer.layout, source.layout, 4);
    std::vector<std::uint32_t> order;
    // Taking off the channel's base of 1000 * position leaves the number of the source vertex that
    // each destination vertex came from.
    for (std::uint32_t v = 0; v < 10; ++v)
        order.push_back(longer.get(channel::position, v) - 1000 * channel::position);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1}));
}

TEST(TintedVertexCopy, TintsTheColoursOfTheIndexedVertices)
{
    // Ranges count positions in this list, not vertices. Vertex 2 is listed twice, and 9 lies past
    // the four vertices that are copied.
    const std::uint16_t indices[] = {1, 2, 2, 3, 9, 0};
    struct Case
    {
        const char* what;
        bool source_colours;
        std::uint32_t source_colour;
        std::vector<tvx::TintRange> ranges;
        std::vector<std::uint32_t> expected;
    };
    // A range is a first position, a count and a colour. {1, 4} covers positions 1 to 4, which
    // name vertices 2, 2, 3 and 9, so only 2 and 3 change. Channels multiply as fractions of 255:
    // 128 * 128 / 255 is about 64, or 0x40. Where two ranges meet on vertex 2, the result is the
    // second colour alone; multiplying onto the first result would have given 0xFF000000. {4, 40}
    // reaches vertices 9 and 0 before the list ends, and only 0 is tinted.
    const Case cases[] = {
        {"no source colours: 0 outside, the range colour inside",
         false,
         0,
         {{0, 2, 0x80402010}},
         {0, 0x80402010, 0x80402010, 0}},
        {"white source colours give the range colour",
         true,
         0xFFFFFFFF,
         {{1, 4, 0x12345678}},
         {0xFFFFFFFF, 0xFFFFFFFF, 0x12345678, 0x12345678}},
        {"a white range keeps the source colour",
         true,
         0x9ABCDEF0,
         {{0, 6, 0xFFFFFFFF}},
         {0x9ABCDEF0, 0x9ABCDEF0, 0x9ABCDEF0, 0x9ABCDEF0}},
        {"halves multiply to a quarter",
         true,
         0x80808080,
         {{0, 1, 0x80808080}},
         {0x80808080, 0x40404040, 0x80808080, 0x80808080}},
        {"the last range wins, each from the source colour",
         true,
         0xFFFFFFFF,
         {{0, 2, 0xFF0000FF}, {1, 2, 0xFF00FF00}},
         {0xFFFFFFFF, 0xFF0000FF, 0xFF00FF00, 0xFFFFFFFF}},
        {"positions past the indices and vertices past the copy are skipped",
         false,
         0,
         {{4, 40, 0xFF00FF00}},
         {0xFF00FF00, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChannelList source_channels = {{3, channel::position}};
        if (c.source_colours)
            source_channels.push_back({5, channel::colour0});
        // The fill gives each colour its value but also lands in the positions, so the loop below
        // writes a recognisable 100 + v into the first word of each position.
        Vertices source(source_channels, 4, c.source_colour);
        for (std::uint32_t v = 0; v < 4; ++v)
            source.set(source.layout.find_channel(channel::position), v, 0, 100 + v);
        // The colours come first here and last in the source, and the fill differs from all
        // expected values, so a vertex that was never written shows.
        Vertices destination({{5, channel::colour0}, {3, channel::position}}, 4, 0xEEEEEEEE);
        tvx::TintedVertexCopy tint;
        tint.indices = indices;
        tint.index_count = 6;
        tint.ranges = c.ranges;
        tint.copy(destination.layout, source.layout, 4);
        EXPECT_EQ(destination.colours(4), c.expected);
        EXPECT_EQ(destination.get(channel::position, 3), 103u) << "the other channels are copied";
    }
}

} // namespace
