#include "render/geometry_accessor.h"
#include "scene/derived_producers.h"
#include "scene/geometry.h"
#include "scene/object_database.h"
#include "scene/support/test_objects.h"
#include "render/render_system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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

// Vertices read in place hold only the geometry's own channels; a producer
// that adds normals gives them once the accessor is asked for them, with
// the geometry's channels still there. A channel the producer never gives
// stays missing.
TEST(GeometryAccessor, AskingForAChannelTheProducerAddsProducesItsVertices)
{
    tvx::Geometry geometry;
    geometry.reformat(3, {{3, tvx::vertex_channel::position}});
    const float positions[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::memcpy(geometry.data.data(), positions, sizeof positions);
    geometry.drop_cpu_copy = 0;
    tvx::Topology topology(3, 3);
    topology.primitive_kind = 3;
    topology.indices = {0, 1, 2};
    tvx::NormalManagingGP producer;
    producer.geometry = &geometry;
    producer.topology = &topology;

    tvx::GeometryAccessor* accessor = new tvx::GeometryAccessor(&producer, nullptr);
    EXPECT_FALSE(accessor->channels().find_channel(tvx::vertex_channel::normal).present) << "read in place";
    EXPECT_TRUE(accessor->has_channel(tvx::vertex_channel::normal));
    ASSERT_EQ(accessor->vertex_count(), 3u);
    EXPECT_EQ(accessor->channel_types().size(), 2u);
    const tvx::ChannelRecord normal = accessor->channels().find_channel(tvx::vertex_channel::normal);
    ASSERT_TRUE(normal.present);
    float n[3] = {};
    std::memcpy(n, normal.element(2), sizeof n);
    EXPECT_EQ(n[0], 0.0f);
    EXPECT_EQ(n[1], 0.0f);
    EXPECT_EQ(n[2], 1.0f);
    const tvx::ChannelRecord position = accessor->channels().find_channel(tvx::vertex_channel::position);
    ASSERT_TRUE(position.present);
    float p[3] = {};
    std::memcpy(p, position.element(1), sizeof p);
    EXPECT_EQ(p[0], 1.0f);
    EXPECT_TRUE(accessor->has_channel(tvx::vertex_channel::position));
    EXPECT_FALSE(accessor->has_channel(tvx::vertex_channel::colour0));
    EXPECT_TRUE(accessor->has_channel(tvx::vertex_channel::normal)) << "after a channel it lacks";
    accessor->release();
}

// A geometry read from a file may claim vertices without holding any (it
// loads with vertex size 0); a producer that adds channels to it would then
// ask for its claimed count of produced vertices, far more memory than the
// file could ever hold. The accessor refuses such data before it allocates,
// naming the producer.
TEST(GeometryAccessor, DataAFileCannotHoldIsRefusedBeforeItIsAllocated)
{
    tvx::ObjectFactoryRegistry registry;
    tvx::register_render_factories(registry);
    tvx::Geometry hollow;
    hollow.vertex_count = 0x01000000; // 36 bytes each once binormal, tangent and normal are added
    tvx::TextureSpaceGP producer;
    producer.geometry = &hollow;
    tvx::Archive out = scene_test::write_archive("claimed.tarvex");
    tvx::ObjectDatabaseWriter::save_content(out, std::vector<tvx::PersistentObject*>{&hollow, &producer});
    tvx::ObjectDatabase database;
    tvx::Archive in = scene_test::read_archive(scene_test::bytes_of(out), "claimed.tarvex");
    database.load_content(in);
    ASSERT_EQ(database.objects.size(), 2u);
    auto* loaded = dynamic_cast<tvx::TextureSpaceGP*>(database.objects[1]);
    ASSERT_NE(loaded, nullptr);
    try {
        tvx::GeometryAccessor* accessor = new tvx::GeometryAccessor(loaded, nullptr);
        accessor->release();
        ADD_FAILURE() << "604 MB of vertices were made for a file of a few bytes";
    } catch (const tvx::ErrorWithCStack& error) {
        // The stored producer has no name to give.
        EXPECT_EQ(std::string(error.what()), "GeometryAccessor: the data of producer '' (603979776 bytes) is too large");
    }
}
