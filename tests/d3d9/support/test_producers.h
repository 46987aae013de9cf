#pragma once
// Geometry and index producers whose data the test sets, counting how often
// the device reads them.

#include "scene/producers.h"

#include <cstring>
#include <vector>

namespace d3d9_test {

class TestGeometry : public tvx::GeometryProducer
{
  public:
    TestGeometry(tvx::ChannelList layout, std::uint32_t vertex_count, std::uint32_t usage_class = 0)
        : channels(std::move(layout)), usage_class(usage_class)
    {
        set_vertices(vertex_count, 0);
    }

    // `count` vertices whose bytes count up from `seed`.
    void set_vertices(std::uint32_t count, std::uint8_t seed)
    {
        bytes.resize(std::size_t(count) * tvx::vertex_size(channels));
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = std::uint8_t(seed + i * 7);
    }

    std::uint32_t usage() const override { return usage_class; }
    void description(tvx::ChannelList& out, std::uint32_t& vertex_count) const override
    {
        out = channels;
        const std::uint32_t size = tvx::vertex_size(channels);
        vertex_count = size ? std::uint32_t(bytes.size() / size) : 0;
    }
    void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override
    {
        ++produced;
        const std::uint32_t size = tvx::vertex_size(channels);
        std::memcpy(destination, bytes.data() + std::size_t(first) * size, std::size_t(count) * size);
    }
    void release_source() override { ++released; }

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
        count = std::uint32_t(indices.size());
    }
    void produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count) override
    {
        ++produced;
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
    void produce(std::uint8_t* destination, std::uint32_t, std::uint32_t) override
    {
        const float v[9] = {-1, 3, 0.5f, -1, -1, 0.5f, 3, -1, 0.5f};
        std::memcpy(destination, v, sizeof v);
    }
};

} // namespace d3d9_test
