/*
 * Supplies vertices and indices with known contents through the scene's producer interfaces. In
 * each class description() states the layout or kind and the count, and produce() writes elements
 * into memory the caller provides, so the two must agree on the element size. The data members are
 * mostly public, so a test can change the contents between two reads and compare the counters
 * before and after.
 */
#pragma once
// Geometry and index producers whose data the test sets, counting how often
// the device reads them.

#include "scene/producers.h"

#include <cstring>
#include <utility>
#include <vector>

namespace d3d9_test {

class TestGeometry : public tvx::GeometryProducer
{
  public:
    TestGeometry(tvx::ChannelList layout, std::uint32_t vertex_count, std::uint32_t usage_class = 0)
        : channels(std::move(layout)), usage_class(usage_class)
    {
        // Needs `channels` for the vertex size; the initialiser list has already set it by now.
        set_vertices(vertex_count, 0);
    }

    // `count` vertices whose bytes count up from `seed`.
    void set_vertices(std::uint32_t count, std::uint8_t seed)
    {
        bytes.resize(std::size_t(count) * tvx::vertex_size(channels));
        // The sum wraps at 256: with seed 0 the bytes run 0, 7, 14, and byte 37 is 259 - 256 = 3.
        // Another seed changes every byte, so old contents cannot pass for new ones.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = std::uint8_t(seed + i * 7);
    }

    std::uint32_t usage() const override { return usage_class; }
    void description(tvx::ChannelList& out, std::uint32_t& vertex_count) const override
    {
        out = channels;
        const std::uint32_t size = tvx::vertex_size(channels);
        // The count follows from the bytes held, and a layout of size 0 reports no vertices
        // instead of dividing by zero.
        vertex_count = size ? std::uint32_t(bytes.size() / size) : 0;
    }
    void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override
    {
        ++produced;
        const std::uint32_t size = tvx::vertex_size(channels);
        // The range is not checked, so first + count must stay within the count description()
        // gives.
        std::memcpy(destination, bytes.data() + std::size_t(first) * size, std::size_t(count) * size);
    }
    // Only counts the call. The bytes stay, so the geometry can still be produced afterwards.
    void release_source() override { ++released; }

    // Changing the layout without calling set_vertices() reinterprets the same bytes: 48 bytes are
    // three vertices of 16 bytes, but four of 12.
    tvx::ChannelList channels;
    std::vector<std::uint8_t> bytes;
    std::uint32_t usage_class;
    int produced = 0;
    int released = 0;
};

class TestIndices : public tvx::IndexProducer
{
  public:
    explicit TestIndices(std::vector<std::uint16_t> values, std::uint32_t usage_class = 0)
        : indices(std::move(values)), usage_class(usage_class)
    {}

    std::uint32_t usage() const override { return usage_class; }
    void description(std::uint32_t& kind, std::uint32_t& count) const override
    {
        kind = 3;
        // Counts single indices, not triangles.
        count = std::uint32_t(indices.size());
    }
    void produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count) override
    {
        ++produced;
        // `first` and `count` are in indices of two bytes: first 3, count 3 copies bytes 6 to 11.
        // The range is not checked.
        std::memcpy(destination, indices.data() + first, std::size_t(count) * 2);
    }

    std::vector<std::uint16_t> indices;
    std::uint32_t usage_class;
    int produced = 0;
};

// A position-only triangle that covers the whole view port (clip space
// (-1, 3), (-1, -1), (3, -1) at depth 0.5).
class FullScreenTriangle : public tvx::GeometryProducer
{
  public:
    void description(tvx::ChannelList& channels, std::uint32_t& vertex_count) const override
    {
        channels = {{3, tvx::vertex_channel::position}};
        vertex_count = 3;
    }
    // Ignores the requested range and writes all three vertices, so the destination must have room
    // for 36 bytes.
    void produce(std::uint8_t* destination, std::uint32_t, std::uint32_t) override
    {
        // The long edge from (-1, 3) to (3, -1) runs through (1, 1), the view port's far corner,
        // so one triangle covers the whole square.
        const float v[9] = {-1, 3, 0.5f, -1, -1, 0.5f, 3, -1, 0.5f};
        std::memcpy(destination, v, sizeof v);
    }
};

// A position and a colour for every vertex of a layout.
// One triangle that covers the whole screen (clip-space positions).
inline const std::vector<float> full_screen = {-1, 3, 0.5f, -1, -1, 0.5f, 3, -1, 0.5f};

inline const tvx::ChannelList position_colour = {{3, tvx::vertex_channel::position},
                                                 {5, tvx::vertex_channel::colour0}};

// Vertices at positions (x, y, z) with one colour, of any usage and layout:
// a normal along +z and texture coordinates (0.5, -2) where the layout has
// them, zeros in every other channel.
class ColouredVertices : public tvx::GeometryProducer
{
  public:
    ColouredVertices(std::vector<float> positions, std::uint32_t colour,
                     std::uint32_t usage = tvx::producer_usage::static_data,
                     tvx::ChannelList layout = position_colour)
        : positions(std::move(positions)), colour(colour), usage_(usage), layout_(std::move(layout))
    {}
    std::uint32_t usage() const override { return usage_; }
    void description(tvx::ChannelList& channels, std::uint32_t& vertex_count) const override
    {
        channels = layout_;
        // Nine floats make three vertices. A count_override other than 0 is reported instead, even
        // if there are not that many positions.
        vertex_count = count_override ? count_override : std::uint32_t(positions.size() / 3);
    }
    void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override
    {
        ++produced;
        const std::uint32_t size = tvx::vertex_size(layout_);
        // Clears the whole range first, so channels not filled below, and vertices beyond the
        // positions held, come out as zeros.
        std::memset(destination, 0, std::size_t(size) * count);
        // Stops at the last complete position: with nine floats vertex 2 passes (8 < 9) and vertex
        // 3 does not (11).
        for (std::uint32_t i = first; i < first + count && i * 3 + 2 < positions.size(); ++i) {
            std::uint8_t* vertex = destination + std::size_t(i - first) * size;
            // Walks the channels in layout order. The copy sizes are fixed, so a position or
            // normal must be three floats, a colour four bytes and a texture coordinate two
            // floats.
            for (const tvx::ChannelDescription& c : layout_) {
                if (c.channel == tvx::vertex_channel::position)
                    std::memcpy(vertex, &positions[i * 3], 12);
                else if (c.channel == tvx::vertex_channel::colour0)
                    std::memcpy(vertex, &colour, 4);
                else if (c.channel == tvx::vertex_channel::normal) {
                    const float up[3] = {0.0f, 0.0f, 1.0f};
                    std::memcpy(vertex, up, 12);
                } else if (c.channel == tvx::vertex_channel::texcoord0) {
                    const float uv[2] = {0.5f, -2.0f};
                    std::memcpy(vertex, uv, 8);
                }
                // Advances past channels that were left at zero too, so that the next one is
                // written at its right offset.
                vertex += tvx::element_size(c.type);
            }
        }
    }
    std::vector<float> positions;
    std::uint32_t colour;
    std::uint32_t count_override = 0;
    int produced = 0;

  private:
    std::uint32_t usage_;
    tvx::ChannelList layout_;
};

} // namespace d3d9_test
