/*
 * Drives a recording render device through the free upload functions and its own submit calls,
 * then reads back its buffers, events, draw lists and drop counters. Two small producers write
 * values computed from the element number and the version, so the contents of a buffer tell which
 * element and which version they came from. Drawing tests run begin_scene, submit and end_scene in
 * that order and read the last frame's draws afterwards. The tests without the fixture build their
 * own holder or check atoms, methods and vertex layouts with no device at all.
 */
#include "render/recording_render_device.h"

#include "render/device/render_device_holder.h"
#include "render/geometry_accessor.h"
#include "render/render_method.h"
#include "scene/producers.h"
#include "scene/render_atom.h"
#include "utility/error_with_c_stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using Device = tvx::RecordingRenderDevice;
using Kind = Device::EventKind;

// Positions (x = vertex number + 100 * version) and a colour per vertex.
class TestGeometry : public tvx::GeometryProducer
{
  public:
    TestGeometry(std::uint32_t usage, std::uint32_t vertex_count) : usage_(usage), vertex_count_(vertex_count)
    {}
    std::uint32_t usage() const override { return usage_; }
    void description(tvx::ChannelList& channels, std::uint32_t& vertex_count) const override
    {
        // These two channels take 12 and 4 bytes, so a vertex is 16 bytes with the colour at
        // offset 12. produce() writes that layout by hand and must change together with this list.
        channels = {{3, tvx::vertex_channel::position}, {5, tvx::vertex_channel::colour0}};
        vertex_count = vertex_count_;
    }
    // The destination starts at the first requested vertex, so writing begins at byte 0 whatever
    // the value of first. The number of the vertex goes into the values instead: first 10 and
    // count 8 fill 128 bytes with vertices 10 to 17.
    void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override
    {
        ++produced;
        last_first = first;
        last_count = count;
        for (std::uint32_t i = 0; i < count; ++i) {
            const float position[3] = {float(first + i + 100 * version), 0.0f, 0.0f};
            // The vertex number sits in the low bits under a full top byte, so vertex 17 gives
            // 0xff000011. The version is left out, unlike in the position.
            const std::uint32_t colour = 0xff000000u | (first + i);
            std::memcpy(destination + 16 * i, position, 12);
            std::memcpy(destination + 16 * i + 12, &colour, 4);
        }
    }
    void release_source() override { ++released_source; }

    int produced = 0;
    int released_source = 0;
    std::uint32_t last_first = 0;
    std::uint32_t last_count = 0;

  private:
    std::uint32_t usage_;
    std::uint32_t vertex_count_;
};

// Index producer whose values are the index number plus the version, so a version raised by one
// shifts every value by one and a stale buffer shows at once.
class TestIndices : public tvx::IndexProducer
{
  public:
    TestIndices(std::uint32_t usage, std::uint32_t count) : usage_(usage), count_(count) {}
    std::uint32_t usage() const override { return usage_; }
    void description(std::uint32_t& kind, std::uint32_t& count) const override
    {
        kind = 3;
        count = count_;
    }
    void produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count) override
    {
        ++produced;
        for (std::uint32_t i = 0; i < count; ++i)
            destination[i] = std::uint16_t(first + i + version);
    }
    void release_source() override { ++released_source; }

    int produced = 0;
    int released_source = 0;

  private:
    std::uint32_t usage_;
    std::uint32_t count_;
};

// One technique with a near method (up to 50) and a far one (up to 200).
struct Methods
{
    tvx::DefaultRenderMethod near_method;
    tvx::CustomRenderMethod far_method;
    tvx::RenderTemplate ranged;
    tvx::RenderTemplate plain;

    // The entries point at the method members of this same object. A copy would keep pointing at
    // the methods of its source, so the struct is meant to stay where it was built.
    Methods()
    {
        // The braces nest from the list of techniques to one technique to its entries. Each entry
        // gives the method, the flag for a distance range, and the range's two ends.
        ranged.techniques = {{{&near_method, true, 0.0f, 50.0f}, {&far_method, true, 50.0f, 200.0f}}};
        // Tests that draw with this template leave sort_depth unset, since its one entry carries
        // no distance range.
        plain.techniques = {{{&near_method, false, 0.0f, 0.0f}}};
    }
};

class RecordingDeviceTest : public testing::Test
{
  protected:
    // Members are built in this order and destroyed in reverse. The holder must exist before the
    // device, which enters itself there, and must outlive it. Producers and atoms local to a test
    // die before both, so their release calls still find a live device.
    tvx::RenderDeviceHolder holder;
    Device device;
    Methods methods;
};

} // namespace

TEST(RenderDeviceHolder, OperationsWithoutDeviceDoNothing)
{
    // No holder at all, then a holder without device.
    for (int round = 0; round < 2; ++round) {
        // In the first round this stays null, so the calls below run with no holder. It is
        // declared before the producers so that in the second round they are destroyed while the
        // holder still exists.
        std::unique_ptr<tvx::RenderDeviceHolder> holder;
        if (round == 1)
            holder = std::make_unique<tvx::RenderDeviceHolder>();
        auto geometry = std::make_unique<TestGeometry>(0, 3);
        auto indices = std::make_unique<TestIndices>(0, 3);
        tvx::render_device_upload_geometry(geometry.get());
        tvx::render_device_upload_indices(indices.get());
        tvx::render_device_upload_texture(nullptr);
        tvx::render_device_release_light(nullptr);
        tvx::render_device_methods_changed();
        EXPECT_EQ(geometry->produced, 0);
        EXPECT_EQ(geometry->device_object, nullptr);
        {
            // The inner block ends the atom's life before that of the geometry it lists.
            tvx::RenderAtom atom;
            atom.geometry = {geometry.get()};
        } // destroying an atom only frees its list
    }
}

TEST(RenderDeviceHolder, OneHolderAtATime)
{
    tvx::RenderDeviceHolder holder;
    EXPECT_EQ(tvx::RenderDeviceHolder::instance(), &holder);
    // The failed second construction must leave the first holder in place. The device built below
    // shows this by becoming the current one.
    EXPECT_THROW(tvx::RenderDeviceHolder(), tvx::ErrorWithCStack);
    {
        // The device enters itself in the holder when built and leaves it when destroyed, with no
        // call from the test.
        Device device;
        EXPECT_EQ(tvx::current_render_device(), &device);
    }
    EXPECT_EQ(tvx::current_render_device(), nullptr);
}

TEST(RenderAtom, LeadingFieldAssignmentKeepsTheIndexRange)
{
    TestGeometry geometry(0, 3);
    TestIndices indices(0, 3);
    tvx::RenderAtom source;
    source.layer = 2;
    source.sort_depth = 5.0f;
    source.geometry = {&geometry};
    source.primitive_count = 7;
    tvx::RenderAtom target;
    target.index_producer = &indices;
    target.first_index = 9;
    target.vertex_count = 11;
    // The cast picks the assignment of the base type, so just the leading fields are copied.
    // Assigning to target directly would also overwrite the index producer, the first index and
    // the vertex count.
    static_cast<tvx::RenderAtomBase&>(target) = source;
    EXPECT_EQ(target.layer, 2u);
    EXPECT_EQ(target.primitive_count, 7u);
    EXPECT_EQ(target.geometry, source.geometry);
    EXPECT_EQ(target.index_producer, &indices);
    EXPECT_EQ(target.first_index, 9u);
    EXPECT_EQ(target.vertex_count, 11u);
    // Copying into the base type keeps the leading fields and leaves the index range behind.
    tvx::RenderAtomBase leading(source);
    EXPECT_EQ(leading.sort_depth, 5.0f);
}

TEST_F(RecordingDeviceTest, StaticProducersAreProducedOnceAndReleasedWithTheirOwner)
{
    auto geometry = std::make_unique<TestGeometry>(tvx::producer_usage::static_data, 4);
    auto indices = std::make_unique<TestIndices>(tvx::producer_usage::static_data, 6);
    tvx::render_device_upload_geometry(geometry.get());
    tvx::render_device_upload_indices(indices.get());
    tvx::render_device_upload_geometry(geometry.get()); // already made: nothing
    EXPECT_EQ(geometry->produced, 1);
    // The contents of a static producer are made once, so its source is let go right after that.
    EXPECT_EQ(geometry->released_source, 1);
    EXPECT_EQ(indices->produced, 1);
    const Device::GeometryBuffer* buffer = device.geometry_buffer(geometry.get());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(geometry->device_object, buffer);
    EXPECT_EQ(buffer->bytes.size(), 4u * 16u);
    float x = 0;
    // Vertex 3 starts at byte 48, and its x is 3 + 100 * 0 = 3.
    std::memcpy(&x, buffer->bytes.data() + 3 * 16, 4);
    EXPECT_EQ(x, 3.0f);
    ASSERT_NE(device.index_buffer(indices.get()), nullptr);
    EXPECT_EQ(device.index_buffer(indices.get())->indices, (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5}));

    // Drawing a static producer with a changed version does not produce it again.
    tvx::RenderAtom atom;
    atom.render_template = &methods.plain;
    atom.primitive_kind = 3;
    atom.primitive_count = 2;
    atom.geometry = {geometry.get()};
    atom.index_producer = indices.get();
    atom.vertex_count = 4;
    // For versioned data this step would cause a new production at the next draw. For static data
    // the count must stay at 1.
    ++geometry->version;
    device.begin_scene();
    device.submit_atom_indexed(atom);
    device.end_scene();
    EXPECT_EQ(geometry->produced, 1);

    // The address is kept as a number because the object is gone by the time it is compared with
    // the one in the event.
    const auto gone = reinterpret_cast<std::uintptr_t>(geometry.get());
    // The order of the two resets fixes the order of the events: the geometry's release comes
    // second to last, the indices' release last.
    geometry.reset();
    indices.reset();
    const auto& events = device.events();
    EXPECT_EQ(events.back().kind, Kind::release_indices);
    EXPECT_EQ(events[events.size() - 2].kind, Kind::release_geometry);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(events[events.size() - 2].object), gone);
}

TEST_F(RecordingDeviceTest, DeferredCreationWaitsForTheQueue)
{
    TestGeometry geometry(tvx::producer_usage::static_data, 2);
    TestGeometry dynamic(tvx::producer_usage::dynamic_data, 2);
    // From here on an upload puts the producer in a queue, and produce() runs in
    // create_queued_resources().
    device.set_immediate_creation(false);
    tvx::render_device_upload_geometry(&geometry);
    // A producer that is already waiting is not queued twice, so the count below is 1 for two
    // calls.
    tvx::render_device_upload_geometry(&geometry);
    tvx::render_device_upload_geometry(&dynamic); // dynamic: nothing is prepared
    EXPECT_EQ(device.queued_resource_count(), 1u);
    EXPECT_EQ(geometry.produced, 0);
    device.create_queued_resources();
    EXPECT_EQ(geometry.produced, 1);
    EXPECT_EQ(dynamic.produced, 0);
    EXPECT_EQ(device.geometry_buffer(&dynamic), nullptr);
}

TEST_F(RecordingDeviceTest, VersionedProducersFollowTheirVersion)
{
    TestGeometry geometry(tvx::producer_usage::versioned_data, 3);
    TestIndices indices(tvx::producer_usage::versioned_data, 3);
    tvx::RenderAtom atom;
    atom.render_template = &methods.plain;
    atom.primitive_kind = 3;
    atom.primitive_count = 1;
    atom.geometry = {&geometry};
    atom.index_producer = &indices;
    atom.vertex_count = 3;

    // Frames 0 and 1 draw the same version and share one production. The change before frame 2
    // forces the second, so three draws give a count of 2.
    for (int frame = 0; frame < 3; ++frame) {
        if (frame == 2) {
            ++geometry.version;
            ++indices.version;
        }
        device.begin_scene();
        device.submit_atom_indexed(atom);
        device.end_scene();
    }
    EXPECT_EQ(geometry.produced, 2); // made at the first draw, again after the change
    EXPECT_EQ(indices.produced, 2);
    float x = 0;
    // Vertex 0 at version 1 has x = 0 + 100 * 1 = 100, which shows that the buffer was refilled
    // and not just counted. The first index likewise becomes 0 + 1 = 1.
    std::memcpy(&x, device.geometry_buffer(&geometry)->bytes.data(), 4);
    EXPECT_EQ(x, 100.0f);
    EXPECT_EQ(device.index_buffer(&indices)->indices[0], 1u);
}

TEST_F(RecordingDeviceTest, DrawsAreRecordedPerLayerWithTheirMethod)
{
    struct Case
    {
        float depth;
        const tvx::RenderMethod* expected; // null: not queued
    };
    // Both upper ends belong to their range: 50 still takes the near method although the far one
    // starts there, and 200 still takes the far one. At 250 no entry fits and the atom is dropped.
    const Case cases[] = {{10.0f, &methods.near_method},
                          {50.0f, &methods.near_method},
                          {100.0f, &methods.far_method},
                          {200.0f, &methods.far_method},
                          {250.0f, nullptr}};
    TestGeometry geometry(tvx::producer_usage::static_data, 3);
    // Atoms are held by pointer so that their addresses stay the same while the list grows. The
    // device refers to submitted atoms by address, and the checks below compare those addresses.
    std::vector<std::unique_ptr<tvx::RenderAtom>> atoms;
    device.begin_scene();
    for (const Case& c : cases) {
        auto atom = std::make_unique<tvx::RenderAtom>();
        atom->render_template = &methods.ranged;
        atom->layer = tvx::render_layer::transparent;
        atom->sort_depth = c.depth;
        atom->primitive_kind = 3;
        atom->primitive_count = 1;
        atom->geometry = {&geometry};
        device.submit_atom_indexed(*atom);
        atoms.push_back(std::move(atom));
    }
    // Atoms without template or primitives, and in another technique.
    tvx::RenderAtom no_template;
    no_template.primitive_count = 1;
    device.submit_atom_indexed(no_template);
    tvx::RenderAtom no_primitives;
    // The primitive count keeps its default of zero, which is enough for the atom to be turned
    // away.
    no_primitives.render_template = &methods.plain;
    device.submit_atom_indexed(no_primitives);
    // The template has just technique 0, so the lookup finds no method here, although the same
    // atom was accepted a moment ago.
    device.set_technique(1);
    device.submit_atom_indexed(*atoms[0]);
    device.set_technique(0);
    device.end_scene();

    const auto& draws = device.last_frame_draws(tvx::render_layer::transparent);
    ASSERT_EQ(draws.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(draws[i].atom, atoms[i].get());
        EXPECT_EQ(draws[i].method, cases[i].expected) << "depth " << cases[i].depth;
        EXPECT_TRUE(draws[i].indexed);
    }
    EXPECT_TRUE(device.last_frame_draws(tvx::render_layer::solids).empty());
    // One atom had no template and the other no primitives; both share this counter.
    EXPECT_EQ(device.drops().no_template_or_primitives, 2u);
    // The two are the atom at depth 250 and the one submitted under technique 1.
    EXPECT_EQ(device.drops().no_method, 2u);

    // An atom destroyed after its frame leaves no dangling address behind.
    atoms[1].reset();
    // The draw record keeps its place in the list and loses just the address of its atom, so the
    // other positions do not shift.
    EXPECT_EQ(device.last_frame_draws(tvx::render_layer::transparent)[1].atom, nullptr);
}

TEST_F(RecordingDeviceTest, DynamicProducersFillPerDrawStorage)
{
    // The large vertex count makes room for the oversized block below. Just the range that a draw
    // needs is asked of the producer, not all 100000 vertices.
    TestGeometry lines(tvx::producer_usage::dynamic_data, 100000);
    tvx::RenderAtomBase block;
    block.render_template = &methods.plain;
    block.layer = tvx::render_layer::overlay;
    block.primitive_kind = 1; // line list: 2 vertices per line
    block.first_vertex = 10;
    block.primitive_count = 4;
    block.geometry = {&lines};

    tvx::RenderAtomBase too_big = block;
    // Vertices 10 to 80009 still lie within the producer's 100000, so the drop comes from the
    // limit on dynamic vertices per draw and not from the producer running out.
    too_big.primitive_count = 40000; // 80000 vertices

    device.begin_scene();
    device.submit_atom(block);
    device.submit_atom(too_big);
    // An atom destroyed before its frame ends is dropped from the queue.
    {
        tvx::RenderAtomBase short_lived = block;
        device.submit_atom(short_lived);
        // The two are block and short_lived. The oversized atom was refused when it was submitted
        // and never entered the queue.
        EXPECT_EQ(device.current_frame().at(tvx::render_layer::overlay).size(), 2u);
    }
    device.end_scene();

    // Four lines of two vertices from vertex 10 on ask for 8 vertices, 10 to 17.
    EXPECT_EQ(lines.last_first, 10u);
    EXPECT_EQ(lines.last_count, 8u);
    const auto& draws = device.last_frame_draws(tvx::render_layer::overlay);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_FALSE(draws[0].indexed);
    ASSERT_EQ(draws[0].dynamic_vertices.size(), 1u);
    ASSERT_EQ(draws[0].dynamic_vertices[0].size(), 8u * 16u);
    std::uint32_t colour = 0;
    // The last of the 8 vertices starts at byte 112 and its colour at byte 124. It is vertex 10 +
    // 7 = 17, counted from the producer's start and not from the draw's.
    std::memcpy(&colour, draws[0].dynamic_vertices[0].data() + 7 * 16 + 12, 4);
    EXPECT_EQ(colour, 0xff000000u + 17u);
    EXPECT_EQ(device.drops().too_many_dynamic_vertices, 1u);
    // Dynamic contents live in the draw record, so no lasting buffer is made for the producer.
    EXPECT_EQ(device.geometry_buffer(&lines), nullptr);
}

TEST_F(RecordingDeviceTest, ClipTestIsSkippedWhileOcclusionIsDisabled)
{
    TestGeometry geometry(tvx::producer_usage::static_data, 3);
    tvx::RenderAtom atom;
    atom.render_template = &methods.plain;
    atom.primitive_kind = 3;
    atom.primitive_count = 1;
    atom.geometry = {&geometry};
    // A result of true means clipped. The test clips everything, so the one draw that gets through
    // must have skipped it.
    device.clip_test = [](const tvx::RenderAtomBase&) { return true; };
    device.begin_scene();
    device.submit_atom_indexed(atom);
    device.set_occlusion_disabled(true);
    device.submit_atom_indexed(atom);
    device.end_scene();
    EXPECT_EQ(device.drops().clipped, 1u);
    EXPECT_EQ(device.last_frame_draws(0).size(), 1u);
}

TEST_F(RecordingDeviceTest, GeometryAccessorsAreSharedPerPair)
{
    auto geometry = std::make_unique<TestGeometry>(tvx::producer_usage::static_data, 5);
    TestIndices indices(tvx::producer_usage::static_data, 6);
    tvx::GeometryAccessor* accessor = device.shared_geometry_accessor(geometry.get(), &indices);
    ASSERT_NE(accessor, nullptr);
    EXPECT_EQ(device.shared_geometry_accessor(geometry.get(), &indices), accessor);
    // A null index producer is a valid half of a pair and gets an accessor of its own, which makes
    // the count below 2.
    EXPECT_NE(device.shared_geometry_accessor(geometry.get(), nullptr), accessor);
    EXPECT_EQ(accessor->vertex_count(), 5u);
    EXPECT_EQ(accessor->index_data().count, 6u);
    EXPECT_EQ(accessor->index_data().indices[5], 5u);
    const tvx::ChannelRecord colour = accessor->channels().find_channel(tvx::vertex_channel::colour0);
    ASSERT_TRUE(colour.present);
    EXPECT_EQ(colour.offset, 12u);
    EXPECT_EQ(colour.stride, 16u);
    std::uint32_t value = 0;
    // Element 4 is the last of the 5 vertices. The accessor adds the offset and four strides, 12 +
    // 4 * 16 = 76 bytes into the data.
    std::memcpy(&value, colour.element(4), 4);
    EXPECT_EQ(value, 0xff000004u);
    EXPECT_TRUE(accessor->has_channel(tvx::vertex_channel::position));
    EXPECT_FALSE(accessor->has_channel(tvx::vertex_channel::normal));
    EXPECT_FALSE(accessor->channels().find_channel(tvx::vertex_channel::normal).present);
    EXPECT_EQ(device.accessor_count(), 2u);
    // Both accessors go although the index producer is still alive: losing one half of a pair is
    // enough.
    geometry.reset(); // the producer's accessors go with it
    EXPECT_EQ(device.accessor_count(), 0u);
}

TEST_F(RecordingDeviceTest, MethodChangesReachTheHook)
{
    int numbered = 0;
    device.on_methods_changed = [&] { ++numbered; };
    tvx::render_device_methods_changed();
    tvx::render_device_methods_changed();
    // Each call runs the hook once and also raises the device's own counter, so both end at 2.
    EXPECT_EQ(numbered, 2);
    EXPECT_EQ(device.methods_changed_count(), 2u);
}

TEST(RenderMethods, TypeTestsAndSelection)
{
    tvx::DefaultRenderMethod builtin;
    tvx::CustomRenderMethod custom;
    EXPECT_TRUE(builtin.is_a(0x37b3539f));
    EXPECT_TRUE(builtin.is_a(0x6438560f));
    // This is the type id of the custom method, checked below. The two classes share an id that
    // both answer to, but neither counts as the other.
    EXPECT_FALSE(builtin.is_a(0x078b520a));
    EXPECT_TRUE(custom.is_a(0x37b3539f));
    EXPECT_EQ(custom.type_id(), 0x078b520au);
    tvx::RenderTemplate empty;
    // An empty template has no technique 0. Selection gives null for it instead of reading past
    // the list.
    EXPECT_EQ(tvx::select_render_method(empty, 0, 0.0f), nullptr);
}

TEST(VertexLayout, InterleavedAndPlanarRecords)
{
    // The two channels take 12 and 8 bytes, hence the vertex size of 20 and the second offset of
    // 12.
    const tvx::ChannelList channels = {{3, 1}, {2, 7}};
    EXPECT_EQ(tvx::vertex_size(channels), 20u);
    tvx::VertexChannelList interleaved = tvx::VertexLayout::from_channel_types(channels, nullptr, 10);
    ASSERT_EQ(interleaved.records.size(), 2u);
    EXPECT_EQ(interleaved.records[0].offset, 0u);
    EXPECT_EQ(interleaved.records[1].offset, 12u);
    EXPECT_EQ(interleaved.records[1].stride, 20u);
    EXPECT_EQ(interleaved.records[1].count, 10u);

    // Ten vertices of 20 bytes fill this exactly. In planar form the first channel takes bytes 0
    // to 119 and the second starts at 120, with its own 8 bytes as the stride.
    std::uint8_t data[200] = {};
    tvx::VertexChannelList planar = tvx::VertexLayout::from_planar(channels, data, 10);
    EXPECT_EQ(planar.records[1].base, data + 120);
    EXPECT_EQ(planar.records[1].stride, 8u);
    // The first vertex is applied when a channel is looked up: the base moves on by 2 * 8 = 16
    // bytes and the count drops from 10 to 8. The stored records stay as they were.
    planar.first_vertex = 2;
    tvx::ChannelRecord uv = planar.find_channel(7);
    EXPECT_EQ(uv.base, data + 120 + 16);
    EXPECT_EQ(uv.count, 8u);
    EXPECT_EQ(tvx::element_size(9), 0u);
    EXPECT_EQ(tvx::primitive_element_count(4, 5), 7u);
    // The product, 12884901885, does not fit in 32 bits. Counted in 32 bits it would wrap to
    // 0xfffffffd, so the function must work in a wider type.
    EXPECT_EQ(tvx::primitive_element_count(3, 0xffffffffu), 3ull * 0xffffffffu);
}
