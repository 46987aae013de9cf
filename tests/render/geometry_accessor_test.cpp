#include "render/geometry_accessor.h"
#include "scene/derived_producers.h"
#include "scene/geometry.h"

#include <gtest/gtest.h>

#include <cstring>

// The device tells a static producer to release its source once the buffer
// is made, and a geometry that drops its CPU copy frees its vertices then.
// An accessor made before that must keep reading the right data, whether the
// geometry keeps its copy (read in place) or drops it (copied).
TEST(GeometryAccessor, KeepsItsDataWhenTheGeometryDropsItsCpuCopy)
{
    for (const std::uint8_t drop : {std::uint8_t(1), std::uint8_t(0)}) {
        SCOPED_TRACE(int(drop));
        tvx::Geometry geometry;
        geometry.reformat(3, {{3, tvx::vertex_channel::position}});
        geometry.drop_cpu_copy = drop;
        for (int i = 0; i < 9; ++i) {
            const float value = float(i + 1);
            std::memcpy(geometry.data.data() + 4 * i, &value, 4);
        }
        tvx::Topology topology(3, 3);
        topology.indices = {0, 1, 2};
        topology.drop_cpu_copy = drop;

        tvx::NormalManagingGP producer;
        producer.geometry = &geometry;
        producer.topology = &topology;
        producer.after_load();
        tvx::TopologyIP indices;
        indices.topology = &topology;
        indices.after_load();

        tvx::GeometryAccessor* accessor = new tvx::GeometryAccessor(&producer, &indices);
        producer.release_source();
        indices.release_source();
        EXPECT_EQ(geometry.data.empty(), drop == 1);
        EXPECT_EQ(topology.indices.empty(), drop == 1);

        ASSERT_EQ(accessor->vertex_count(), 3u);
        const tvx::ChannelRecord position = accessor->channels().find_channel(tvx::vertex_channel::position);
        ASSERT_TRUE(position.present);
        float last[3] = {};
        std::memcpy(last, position.element(2), sizeof last);
        EXPECT_EQ(last[0], 7.0f);
        EXPECT_EQ(last[2], 9.0f);
        const tvx::GeometryAccessor::IndexData index_data = accessor->index_data();
        ASSERT_EQ(index_data.count, 3u);
        EXPECT_EQ(index_data.indices[2], 2u);
        accessor->release();

        // Made after the drop, an accessor sees no data rather than stale
        // indices.
        if (drop == 1) {
            tvx::GeometryAccessor* late = new tvx::GeometryAccessor(&producer, &indices);
            EXPECT_EQ(late->index_data().count, 0u);
            late->release();
        }
    }
}
