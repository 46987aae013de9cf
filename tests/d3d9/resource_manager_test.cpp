// The resource manager's registry on the recording layer: one record per
// object, creation order, and every resource back after a reset or on a
// new device.

#include "d3d9/resource_manager.h"

#include "d3d9/d3d_errors.h"
#include "d3d9/support/test_producers.h"
#include "platform/d3d9/recording_layer.h"
#include "platform/d3d9/recording_resources.h"
#include "render/geometry_accessor.h"
#include "scene/texture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tvx;
using namespace tvx::wd3d;
using d3d9_test::TestGeometry;
using d3d9_test::TestIndices;
namespace pd = plat::d3d9;

// Stands in for a decoded image: it reports a fixed format, a chosen width and a height of 4, and
// delivers no pixels. The two counters show whether the manager itself ran the parse and finish
// steps.
class FixedImage : public ImageProducer
{
  public:
    FixedImage(std::uint32_t format, std::uint32_t width) : info_{format, width, 4} {}
    void image_info(ImageInfo& out) override { out = info_; }
    void read_level(void*, std::uint32_t*, const ImageInfo&) override {}
    void parse() override { ++parsed; }
    void finish() override { ++finished; }
    int parsed = 0;
    int finished = 0;

  private:
    ImageInfo info_;
};

// Carries the render target type id, which is what sets it apart from the ordinary textures when
// the manager orders its records. It has no producer, so its size comes from the info it returns
// here.
class TestRenderTarget : public WithTypeId<render_target_type_id, Texture>
{
  public:
    const ImageInfo* image_info() override { return &info; }
    ImageInfo info{pixel_formats::a8r8g8b8, 64, 64};
};

class ResourceManagerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        manager.attach(&resources, pd::typical_caps().decl_types);
        // The three hooks append to the same vector, so a test can compare the order of textures,
        // libraries and clears against one another. Buffers pass through no hook and have to be
        // checked through the records and the produced counters.
        manager.create_texture = [this](Texture& texture) { created.push_back(texture.name.str()); };
        manager.load_shader_library = [this](const std::string& name) { created.push_back("library " + name); };
        manager.clear_render_targets = [this](bool all) { created.push_back(all ? "clear all" : "clear"); };
    }

    // Declaration order matters: the resources are built from the journal, and the manager,
    // declared after both, is destroyed before them.
    std::shared_ptr<pd::RecordingJournal> journal = pd::make_recording_journal();
    pd::RecordingResources resources{journal};
    D3DResourceManager manager;
    std::vector<std::string> created;
};

TEST_F(ResourceManagerTest, RegistrationsKeepOneRecordPerObject)
{
    SimpleTexture texture;
    texture.name = tvx::script::idstring("rock");
    // With immediate off, a registration adds a record and creates nothing. With it on,
    // registering the same texture again still runs the creation hook but reuses the existing
    // record.
    manager.immediate = false;
    manager.allocate_texture(texture);
    manager.allocate_texture(texture);
    EXPECT_EQ(manager.records().size(), 1u);
    EXPECT_TRUE(created.empty());
    manager.immediate = true;
    manager.allocate_texture(texture);
    EXPECT_EQ(manager.records().size(), 1u);
    EXPECT_EQ(created, std::vector<std::string>{"rock"});

    // An atlas rectangle stands for its atlas.
    AtlasSubTexture part;
    part.parent = &texture;
    manager.allocate_texture(part);
    EXPECT_EQ(manager.records().size(), 1u);
    // Releasing the part drops the record of its parent, just as registering the part found that
    // record instead of adding a second one.
    manager.release_texture(&part);
    EXPECT_TRUE(manager.records().empty());
    // Releasing what was never registered changes nothing.
    manager.allocate_shader_library("water");
    manager.release_texture(&texture);
    // The one record left is the library "water"; the texture's own record went with the release
    // of the atlas part.
    EXPECT_EQ(manager.records().size(), 1u);

    // Dynamic producers are never registered.
    TestGeometry dynamic({{3, vertex_channel::position}}, 3, producer_usage::dynamic_data);
    manager.allocate_geometry(dynamic);
    EXPECT_EQ(manager.records().size(), 1u);
}

TEST_F(ResourceManagerTest, AllocateAllCreatesInPriorityOrder)
{
    manager.immediate = false;
    TestIndices indices({0, 1, 2});
    TestGeometry geometry({{3, vertex_channel::position}}, 3);
    // With a height of 4, the widths 32 and 256 give size keys of 128 and 1024, far enough apart
    // to decide the order of the two textures.
    FixedImage narrow_image(pixel_formats::a8r8g8b8, 32), wide_image(pixel_formats::a8r8g8b8, 256),
        no_image(pixel_formats::a8r8g8b8, 1);
    SimpleTexture narrow, wide, unknown;
    narrow.name = tvx::script::idstring("narrow");
    narrow.producer = &narrow_image;
    wide.name = tvx::script::idstring("wide");
    wide.producer = &wide_image;
    unknown.name = tvx::script::idstring("unknown");
    TestRenderTarget target;
    target.name = tvx::script::idstring("target");
    // The registration order is deliberately unlike the expected one: indices go in first and must
    // end up last, and the narrow texture goes in before the wide one. An order kept from
    // registration would fail below.
    manager.allocate_indices(indices);
    manager.allocate_texture(narrow);
    manager.allocate_geometry(geometry);
    manager.allocate_texture(unknown);
    manager.allocate_shader_library("shaders");
    manager.allocate_texture(wide);
    manager.allocate_texture(target);
    EXPECT_EQ(indices.produced, 0);
    manager.allocate_all();
    // Render targets come first, then shader libraries, then textures from large to small, with
    // the one whose size is unknown behind them. The full clear runs once the textures exist.
    EXPECT_EQ(created,
              (std::vector<std::string>{"target", "library shaders", "wide", "narrow", "unknown", "clear all"}));
    const auto& records = manager.records();
    ASSERT_EQ(records.size(), 7u);
    // The records themselves end up in creation order: target, library, wide, narrow, unknown,
    // geometry, indices. Index 2 is therefore the wide texture, with a key of 256 * 4 = 1024.
    EXPECT_EQ(records[5]->kind, D3DResourceRecord::geometry);
    EXPECT_EQ(records[6]->kind, D3DResourceRecord::indices);
    EXPECT_EQ(records[2]->size_key, 256u * 4);
    // The creation hook in this fixture never touches the producer, so these counts come from the
    // manager's own calls, one of each per pass.
    EXPECT_EQ(narrow_image.parsed, 1);
    EXPECT_EQ(narrow_image.finished, 1);
    EXPECT_EQ(indices.produced, 1);
    EXPECT_EQ(geometry.produced, 1);
    EXPECT_EQ(manager.producer_buffers().geometry_count(), 1u);

    // Only render-target clears on an empty registry.
    D3DResourceManager empty;
    // This manager has no device attached and no other hooks set, so the pass must get by without
    // them when there are no records.
    std::vector<std::string> log;
    empty.clear_render_targets = [&log](bool all) { log.push_back(all ? "clear all" : "clear"); };
    empty.allocate_all();
    EXPECT_EQ(log, std::vector<std::string>{"clear all"});
}

TEST_F(ResourceManagerTest, MissingCapabilitiesLeaveTheRecordForTheNextPass)
{
    SimpleTexture texture;
    texture.name = tvx::script::idstring("shadow");
    int attempts = 0;
    // Immediate mode keeps its default here, so the hook runs once at registration and once in the
    // full pass, which makes two attempts. The capability exception is swallowed both times and
    // the record stays, ready for another try.
    manager.create_texture = [&attempts](Texture&) {
        ++attempts;
        throw CapabilityViolationException("no such format");
    };
    manager.allocate_texture(texture);
    manager.allocate_all();
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(manager.records().size(), 1u);
    // Other failures pass on.
    manager.create_texture = [](Texture&) { throw std::runtime_error("broken"); };
    EXPECT_THROW(manager.allocate_all(), std::runtime_error);
}

TEST_F(ResourceManagerTest, EveryResourceComesBackOnANewDevice)
{
    manager.immediate = false;
    // The producers are held by pointer so that their addresses stay fixed while the vectors grow;
    // the manager refers to the objects themselves.
    std::vector<std::unique_ptr<TestGeometry>> geometry;
    std::vector<std::unique_ptr<TestIndices>> indices;
    for (std::uint32_t i = 0; i < 20; ++i) {
        // Vertex counts run from 10 to 29 and index counts from 3 to 22, and each index list is
        // filled with its own number. A buffer matched to the wrong producer would show up in the
        // checks at the end.
        geometry.push_back(std::make_unique<TestGeometry>(
            ChannelList{{3, vertex_channel::position}, {3, vertex_channel::normal}, {2, vertex_channel::texcoord0}},
            10 + i, i % 2 ? producer_usage::versioned_data : producer_usage::static_data));
        indices.push_back(std::make_unique<TestIndices>(std::vector<std::uint16_t>(3 + i, std::uint16_t(i))));
        manager.allocate_geometry(*geometry.back());
        manager.allocate_indices(*indices.back());
    }
    manager.allocate_all();
    const std::uint32_t bytes = manager.vertex_buffer_bytes();
    EXPECT_GT(bytes, 0u);

    // A reset keeps the managed buffers; the per-frame ones go and come back.
    TestGeometry dynamic({{3, vertex_channel::position}}, 4, producer_usage::dynamic_data);
    std::uint32_t stride = 0;
    manager.dynamic_vertices().append_vertices(resources, 1, dynamic, stride, 4);
    manager.release_for_reset();
    EXPECT_FALSE(manager.dynamic_vertices().buffer);
    manager.attach(&resources, pd::typical_caps().decl_types);
    manager.allocate_all();
    // An unchanged total shows that the second pass found the existing vertex buffers and did not
    // add new ones beside them.
    EXPECT_EQ(manager.vertex_buffer_bytes(), bytes);
    // Zero is the result for an append at the front of a newly made buffer, so nothing from before
    // the reset is counted.
    EXPECT_EQ(manager.dynamic_vertices().append_vertices(resources, 1, dynamic, stride, 4), 0u);

    // A new device: every object is made again on it with the same bytes.
    manager.release_device_objects();
    EXPECT_EQ(manager.producer_buffers().geometry_count(), 0u);
    // The producer's link to its device record must be cleared too, or it would point at a record
    // that is gone. The registrations survive, which is why the next pass needs no new allocate
    // calls.
    EXPECT_EQ(geometry[0]->device_object, nullptr);
    auto journal2 = pd::make_recording_journal();
    pd::RecordingResources second(journal2);
    manager.attach(&second, pd::typical_caps().decl_types);
    manager.allocate_all();
    // Twenty vertex buffers and twenty index buffers, counted from zero because the second device
    // has its own counter.
    EXPECT_EQ(second.buffers_created, 40u);
    EXPECT_EQ(manager.vertex_buffer_bytes(), bytes);
    for (std::size_t i = 0; i < geometry.size(); ++i) {
        GeometryBufferRecord& record = manager.producer_buffers().geometry_accessor(*geometry[i], false, 0);
        // The lookup must return the very record the producer links to, not a second one built on
        // demand.
        EXPECT_EQ(&record, geometry[i]->device_object);
        const VertexBufferSlot& slot = record.slots[GeometryBufferRecord::compressed_slot];
        ASSERT_TRUE(slot.buffer);
        EXPECT_EQ(slot.vertex_count, 10 + i);
        DeviceIndexBuffer& buffer = manager.producer_buffers().index_buffer(*indices[i]);
        const std::vector<std::uint8_t>& stored = *pd::recorded_bytes(buffer.buffer.get());
        EXPECT_EQ(std::memcmp(stored.data(), indices[i]->indices.data(), stored.size()), 0);
    }
}

TEST_F(ResourceManagerTest, ProducerBuffersFollowVersionsAndReleases)
{
    // The buffers are driven directly here, without registering the producers, so production
    // counts depend on these lookups alone.
    ProducerBuffers& buffers = manager.producer_buffers();
    TestGeometry fixed({{3, vertex_channel::position}}, 8);
    TestGeometry versioned({{3, vertex_channel::position}}, 8, producer_usage::versioned_data);
    TestGeometry dynamic({{3, vertex_channel::position}}, 8, producer_usage::dynamic_data);
    buffers.geometry_accessor(fixed, true, 0);
    buffers.geometry_accessor(fixed, true, 0);
    EXPECT_EQ(fixed.produced, 1);
    buffers.geometry_accessor(versioned, true, 0);
    buffers.geometry_accessor(versioned, true, 0);
    EXPECT_EQ(versioned.produced, 1);
    // Raising the version is what makes the next lookup produce the data again; the repeated
    // lookup before it did not.
    ++versioned.version;
    buffers.geometry_accessor(versioned, true, 0);
    EXPECT_EQ(versioned.produced, 2);
    // Eight vertices of three 4-byte floats take 96 bytes. Versioned data counts as dynamic, and
    // producing it a second time leaves the total at 96 instead of 192.
    EXPECT_EQ(buffers.static_bytes(), 96u);
    EXPECT_EQ(buffers.dynamic_bytes(), 96u);
    buffers.geometry_accessor(dynamic, true, 1);
    buffers.release_geometry(&dynamic);
    EXPECT_EQ(buffers.static_bytes(), 96u);
    EXPECT_EQ(buffers.dynamic_bytes(), 96u);
    buffers.release_geometry(&versioned);
    EXPECT_EQ(buffers.dynamic_bytes(), 0u);
    EXPECT_EQ(versioned.device_object, nullptr);
    // A producer that never had buffers is only passed over.
    TestGeometry never({{3, vertex_channel::position}}, 8);
    manager.release_geometry(&never);
    // The fixed geometry is the one still held, as the versioned and dynamic ones were released
    // above.
    EXPECT_EQ(buffers.geometry_count(), 1u);
}

TEST_F(ResourceManagerTest, SharedAccessorsDieWithTheirProducers)
{
    ProducerBuffers& buffers = manager.producer_buffers();
    auto geometry = std::make_unique<TestGeometry>(ChannelList{{3, vertex_channel::position}}, 3);
    TestIndices indices({0, 1, 2});
    GeometryAccessor* accessor = buffers.shared_geometry_accessor(geometry.get(), &indices);
    ASSERT_NE(accessor, nullptr);
    EXPECT_EQ(buffers.shared_geometry_accessor(geometry.get(), &indices), accessor);
    // Accessors are shared per pair of geometry and indices, and null indices form a pair of their
    // own, hence two accessors for one geometry.
    EXPECT_NE(buffers.shared_geometry_accessor(geometry.get(), nullptr), accessor);
    EXPECT_EQ(buffers.shared_accessor_count(), 2u);
    // A caller's own reference keeps its accessor alive past the release.
    accessor->add_reference();
    manager.release_geometry(geometry.get());
    EXPECT_EQ(buffers.shared_accessor_count(), 0u);
    // The release dropped the reference held by the buffers, leaving the caller's. The pointer
    // must not be used after the release call that follows.
    EXPECT_EQ(accessor->reference_count(), 1);
    accessor->release();
    // A new producer gets a new accessor, never a stale one.
    geometry = std::make_unique<TestGeometry>(ChannelList{{3, vertex_channel::position}}, 5);
    GeometryAccessor* fresh = buffers.shared_geometry_accessor(geometry.get(), &indices);
    // The vertex count of 5 tells the new accessor from the old one, which had 3.
    EXPECT_EQ(fresh->vertex_count(), 5u);
    // Releasing either half of a pair is enough to drop its accessor; this time it is the index
    // side.
    manager.release_indices(&indices);
    EXPECT_EQ(buffers.shared_accessor_count(), 0u);
}

} // namespace
