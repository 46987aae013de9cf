// The model drawer: copies of a unit type's model object per record, through
// the recording render device, from a template unit spawned in a World.
#include "mass_units/mass_unit_drawers.h"
#include "network/network.h"
#include "network/support/memory_datagram_net.h"
#include "network/units/network_units.h"
#include "render/recording_render_device.h"
#include "render/render_method.h"
#include "render/render_settings.h"
#include "scene/camera.h"
#include "support/mass_unit_scene_models.h"
#include "utility/deferred_release_list.h"
#include "utility/xml_document.h"
#include "world/units/unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using tvx::MassUnitRecord;
using tvx::ModelDrawer;
using tvx::RecordingRenderDevice;
using tvx::Vector3;
using tvx::script::idstring;

// Fixture for driving one ModelDrawer against a World that holds the type "plant". A test first
// makes the world, then gets a drawer from drawer_for, adds records to it and reads the result
// through draw_frame or directly from fill_vertices.
class ModelDrawerTest : public mass_unit_test::MassUnitSceneModelFixture
{
  protected:
    // The type "plant" whose model holds the quad "leaf" (corners (0,0,0)
    // to (1,1,0), two triangles).
    void make_plant_world(const std::string& mass = "<mass/>")
    {
        // This overload hides the base method of the same name, so the call has to be qualified;
        // it wraps the one mass description into the list of types the base takes.
        MassUnitSceneModelFixture::make_plant_world({{"plant", mass}});
    }
    // Call make_plant_world first, since the drawer is handed the World pointer as it stands now.
    // The reporter is set after load_xml, so only what the drawer reports later reaches `reports`.
    // The lambda captures the fixture, so the drawer must not outlive it.
    std::unique_ptr<ModelDrawer> drawer_for(const std::string& element)
    {
        tvx::XMLDocument document;
        // EXPECT rather than ASSERT: a fatal gtest assertion returns without a value, which does
        // not compile in a function that returns a drawer.
        EXPECT_TRUE(document.parse_memory(element)) << element;
        auto drawer = std::make_unique<ModelDrawer>(world.get(), idstring("plant"));
        drawer->load_xml(document);
        drawer->reporter = [this](const std::string& text) { reports.push_back(text); };
        return drawer;
    }
    // The draws of every layer of one frame with the drawer.
    std::vector<RecordingRenderDevice::RecordedDraw> draw_frame(ModelDrawer& drawer)
    {
        // The draws are collected once the scene has ended, layer by layer, and returned as
        // copies. The draw list is neither filled nor cleared here, so a second call draws the
        // same records again.
        device.begin_scene();
        drawer.render(device);
        device.end_scene();
        std::vector<RecordingRenderDevice::RecordedDraw> out;
        for (std::uint32_t layer = 0; layer < tvx::render_layer::count; ++layer)
            for (const auto& draw : device.last_frame_draws(layer))
                out.push_back(draw);
        return out;
    }
    // Reads three floats from the very start of a vertex, so it holds only for layouts whose first
    // channel is a three-float position. The copy goes through memcpy because a byte buffer gives
    // no promise of float alignment.
    static Vector3 position_at(const std::vector<std::uint8_t>& bytes, std::uint32_t stride,
                               std::uint32_t vertex)
    {
        Vector3 p;
        std::memcpy(&p.x, bytes.data() + std::size_t(vertex) * stride, 12);
        return p;
    }

    // Filled by the reporter that drawer_for installs; a test that expects a clean run checks that
    // it stays empty.
    std::vector<std::string> reports;
};

// Compares component by component, as turned corners carry rounding from the quaternion; `what`
// names the copy in the failure text.
void expect_near_vector(const Vector3& a, const Vector3& b, const char* what)
{
    EXPECT_NEAR(a.x, b.x, 1e-4f) << what;
    EXPECT_NEAR(a.y, b.y, 1e-4f) << what;
    EXPECT_NEAR(a.z, b.z, 1e-4f) << what;
}

TEST_F(ModelDrawerTest, RecordsAreCopiesOfTheObjectTurnedAndMovedInOneAtom)
{
    make_plant_world();
    auto drawer = drawer_for("<model object='leaf' max_distance='500'/>");
    EXPECT_EQ(drawer->object_name, idstring("leaf"));
    EXPECT_EQ(drawer->max_distance, 500.0f);
    // The radius is 100 until the first render has prepared the object; after the frame below it
    // must have dropped under that.
    EXPECT_EQ(drawer->bounding_radius(), 100.0f);
    const std::size_t units_before = world->unit_manager().all_units().size();

    // The second record is turned 90 degrees about z.
    const float h = std::sqrt(0.5f);
    // The quaternion is given as x, y, z, w. A turn of 90 degrees about z has the sine and cosine
    // of 45 degrees in z and w, and both are sqrt(0.5).
    MassUnitRecord a, b;
    a.position = {10, 0, 0};
    b.position = {0, 20, 0};
    b.rotation = tvx::GQuat{0, 0, h, h};
    // The draw list keeps pointers to the records, so they must stay alive and in place until the
    // frame is drawn.
    drawer->add_to_draw_list(&a);
    drawer->add_to_draw_list(&b);
    const auto draws = draw_frame(*drawer);
    ASSERT_EQ(draws.size(), 1u) << (reports.empty() ? std::string() : reports[0]) << " dropped "
                                << device.drops().no_template_or_primitives << " no method "
                                << device.drops().no_method;
    EXPECT_TRUE(drawer->prepared());
    EXPECT_LT(drawer->bounding_radius(), 100.0f);
    // The template unit is not one of the World's units.
    EXPECT_EQ(world->unit_manager().all_units().size(), units_before);
    const auto& draw = draws[0];
    EXPECT_EQ(draw.name, idstring("MassUnit_ModelDrawer"));
    // Two triangles per leaf times two records give 4 primitives, and four corners times two give
    // 8 vertices, all in a single draw.
    EXPECT_EQ(draw.primitive_count, 4u);
    EXPECT_EQ(draw.vertex_count, 8u);
    // The second copy repeats the leaf's indices 0 1 2 0 2 3 raised by 4, the number of vertices
    // in the first copy.
    EXPECT_EQ(draw.dynamic_indices, (std::vector<std::uint16_t>{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}));
    ASSERT_EQ(draw.geometry.size(), 1u);
    const auto* buffer = device.geometry_buffer(draw.geometry[0]);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(buffer->vertex_count, 8u);
    const std::uint32_t stride = tvx::vertex_size(buffer->channels);
    const Vector3 corners[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    for (std::uint32_t k = 0; k < 4; ++k) {
        expect_near_vector(position_at(buffer->bytes, stride, k), corners[k] + a.position, "first copy");
        // A quarter turn about z takes (x, y, z) to (-y, x, z). Corner (1, 0, 0) becomes (0, 1, 0)
        // and, moved by b's position, ends at (0, 21, 0).
        const Vector3 turned{-corners[k].y, corners[k].x, corners[k].z};
        expect_near_vector(position_at(buffer->bytes, stride, 4 + k), turned + b.position, "turned copy");
    }

    // The next frame writes the vertices again for the records it has.
    b.position = {0, 30, 0};
    // Rendering leaves the list as it is. Without this call the frame would hold a, b and b again,
    // which makes 12 vertices instead of 4.
    drawer->clear_draw_list();
    drawer->add_to_draw_list(&b);
    const auto again = draw_frame(*drawer);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].vertex_count, 4u);
    expect_near_vector(position_at(device.geometry_buffer(again[0].geometry[0])->bytes, stride, 0),
                       Vector3{0, 30, 0}, "moved record");
    EXPECT_TRUE(reports.empty());
}

// One vertex with position, normal, tangent, binormal and a texture
// coordinate, copied for a record turned 90 degrees about z at (5, 0, 0).
TEST(ModelDrawerFillTest, TheTurnedChannelsFollowTheRenderMethod)
{
    // The technique index picks which entry of a template's `techniques` is looked at; each
    // template here has exactly one, so 0 is the only index that finds a method.
    tvx::RenderSettings settings;
    settings.technique = 0;
    tvx::CustomRenderMethod custom_method;
    tvx::DefaultRenderMethod default_method;
    tvx::RenderTemplate custom_template, default_template;
    custom_template.techniques = {{tvx::RenderMethodEntry{&custom_method}}};
    default_template.techniques = {{tvx::RenderMethodEntry{&default_method}}};

    // Each pair is an element type and a channel. In floats, the first layout puts the position at
    // 0, the normal at 3, the tangent pair at 6 and 9 and the texture coordinate at 12; the second
    // ends after 8 floats.
    const tvx::ChannelList with_tangents = {{3, 1}, {3, 2}, {3, 21}, {3, 20}, {2, 7}};
    const tvx::ChannelList normals_only = {{3, 1}, {3, 2}, {2, 7}};
    struct Case
    {
        const char* what;
        const tvx::RenderTemplate* render_template;
        const tvx::ChannelList* channels;
        bool normal_turned, tangents_turned;
    };
    // The normal turns in all four cases. The tangent pair turns only when the template's method
    // is the custom one, and the last case shows that this method also copes with a layout that
    // has no such pair.
    const Case cases[] = {
        {"no template", nullptr, &with_tangents, true, false},
        {"default method", &default_template, &with_tangents, true, false},
        {"custom method", &custom_template, &with_tangents, true, true},
        {"custom method without tangents", &custom_template, &normals_only, true, false},
    };
    const float h = std::sqrt(0.5f);
    for (const Case& c : cases) {
        // No World is needed, because nothing is rendered: the test sets the channels, the vertex
        // bytes and the vertices per record by hand and calls the fill directly.
        ModelDrawer drawer(nullptr, idstring("plant"));
        drawer.drawn_with = &settings;
        drawer.channels = *c.channels;
        drawer.vertices_per_record = 1;
        std::vector<float> vertex;
        // Each three-float channel starts as (1, 0, 0), so a turn shows as the 1 moving from x to
        // y. Both floats of the texture coordinate are 0.5, a value no turned channel holds.
        for (const auto& channel : *c.channels)
            for (std::uint32_t k = 0; k < tvx::element_size(channel.type) / 4; ++k)
                vertex.push_back(channel.channel == 7 ? 0.5f : (k == 0 ? 1.0f : 0.0f));
        drawer.vertices.resize(vertex.size() * 4);
        std::memcpy(drawer.vertices.data(), vertex.data(), drawer.vertices.size());
        drawer.atom().render_template = c.render_template;
        MassUnitRecord record;
        record.position = {5, 0, 0};
        record.rotation = tvx::GQuat{0, 0, h, h};
        drawer.add_to_draw_list(&record);
        std::vector<float> out(vertex.size());
        // The arguments after the target are the first record, the number of records, the first
        // vertex within those records' copies and the number of vertices.
        drawer.fill_vertices(reinterpret_cast<std::uint8_t*>(out.data()), 0, 1, 0, 1);
        // (1, 0, 0) turned is (0, 1, 0); positions also move.
        EXPECT_NEAR(out[0], 5.0f, 1e-5f) << c.what;
        EXPECT_NEAR(out[1], 1.0f, 1e-5f) << c.what;
        // A normal is a direction and must not pick up the record's position: turned, its x is 0,
        // whereas adding the position would make it 5.
        EXPECT_NEAR(out[3], c.normal_turned ? 0.0f : 1.0f, 1e-5f) << c.what;
        // The layout is recognised by its address. The check is needed because the shorter layout
        // has only 8 floats, so out[10] would lie past its end.
        if (c.channels == &with_tangents) {
            EXPECT_NEAR(out[6], c.tangents_turned ? 0.0f : 1.0f, 1e-5f) << c.what;
            EXPECT_NEAR(out[10], c.tangents_turned ? 1.0f : 0.0f, 1e-5f) << c.what;
        }
        // The texture coordinate is copied as it is.
        EXPECT_EQ(out[out.size() - 1], 0.5f) << c.what;
    }
}

// The copies a drawer's fill is meant to write, worked out vertex by vertex
// and channel by channel from the record's rotation rows: three-float
// positions turned and moved, three-float normals turned (tangents and
// binormals too when `tangents_turned`), every other element as it is.
std::vector<std::uint8_t> expected_copies(const ModelDrawer& drawer, std::size_t first_record,
                                          std::uint32_t records, bool tangents_turned)
{
    // `size` is the bytes of one vertex and `v` the vertices of one copy; vertex k of the r-th
    // record therefore starts at (r * v + k) * size in the result.
    const std::uint32_t size = tvx::vertex_size(drawer.channels);
    const std::uint32_t v = drawer.vertices_per_record;
    std::vector<std::uint8_t> out(std::size_t(size) * v * records);
    for (std::uint32_t r = 0; r < records; ++r) {
        // first_record shifts only the reading from the draw list. The result always starts with
        // that record's copy at byte 0, so callers index it relative to first_record.
        const MassUnitRecord& record = *drawer.draw_list[first_record + r];
        const tvx::Matrix4 m = record.rotation.to_matrix();
        for (std::uint32_t k = 0; k < v; ++k) {
            std::uint32_t offset = 0;
            for (const auto& channel : drawer.channels) {
                const std::uint32_t bytes = tvx::element_size(channel.type);
                const std::uint8_t* in = drawer.vertices.data() + std::size_t(k) * size + offset;
                std::uint8_t* to = out.data() + (std::size_t(r) * v + k) * size + offset;
                const bool turned = channel.channel == tvx::vertex_channel::position ||
                                    channel.channel == tvx::vertex_channel::normal ||
                                    (tangents_turned && (channel.channel == tvx::vertex_channel::tangent ||
                                                         channel.channel == tvx::vertex_channel::binormal));
                // Only 12-byte elements, three floats, are turned. A position stored in any other
                // size falls to the plain copy below and is not moved either.
                if (bytes == 12 && turned) {
                    Vector3 p;
                    std::memcpy(&p.x, in, 12);
                    // The rows of the matrix are the images of the axes, so the point is the sum
                    // of rows weighted by its components. Callers compare the result byte for
                    // byte, so regrouping this sum could change the last bit of a float and fail
                    // them.
                    Vector3 q = m.row(0) * p.x + m.row(1) * p.y + m.row(2) * p.z;
                    if (channel.channel == tvx::vertex_channel::position)
                        q = q + record.position;
                    std::memcpy(to, &q.x, 12);
                } else {
                    std::memcpy(to, in, bytes);
                }
                offset += bytes;
            }
        }
    }
    return out;
}

// Fills of whole lists and of slices that start and end inside a record's
// copy, over several vertex layouts (the turned channels anywhere in the
// vertex, packed colours, a position given as type 8, the tangent pair under
// a custom method), write exactly the bytes worked out vertex by vertex; the
// bytes past the slice stay as they were.
TEST(ModelDrawerFillTest, EveryFillWritesTheCopiesTurnedAndMovedExactly)
{
    tvx::RenderSettings settings;
    settings.technique = 0;
    tvx::CustomRenderMethod custom_method;
    tvx::RenderTemplate custom_template;
    custom_template.techniques = {{tvx::RenderMethodEntry{&custom_method}}};
    struct Layout
    {
        const char* what;
        tvx::ChannelList channels;
        const tvx::RenderTemplate* render_template;
        bool tangents_turned;
    };
    // The last two layouts have identical channels and differ only in the template, so the tangent
    // pair must come out turned in one and untouched in the other. The second puts the normal
    // behind other channels, which catches a fill that assumes fixed offsets.
    const Layout layouts[] = {
        {"position, normal, texture coordinate", {{3, 1}, {3, 2}, {2, 7}}, nullptr, false},
        {"texture coordinate and colour first", {{2, 7}, {5, 5}, {3, 2}, {8, 1}}, nullptr, false},
        {"positions only", {{3, 1}, {1, 19}, {2, 8}}, nullptr, false},
        {"tangent pair, custom method", {{3, 1}, {3, 2}, {3, 21}, {3, 20}, {2, 7}}, &custom_template, true},
        {"tangent pair, no template", {{3, 1}, {3, 2}, {3, 21}, {3, 20}, {2, 7}}, nullptr, false},
    };
    constexpr std::uint32_t vertices_per_record = 5;
    constexpr std::uint32_t record_count = 7;
    MassUnitRecord records[record_count];
    for (std::uint32_t i = 0; i < record_count; ++i) {
        // Each record gets its own place and turn, so a copy made from the wrong record shows.
        // Record 0 is at (-20, 0, 3.25) with no turn and record 6 at (61, 27, -2.75). The axis has
        // a y of 1 before scaling, so its length is never zero.
        records[i].position = {float(i) * 13.5f - 20.0f, float(i * i) * 0.75f, 3.25f - float(i)};
        tvx::GQuat q;
        q.set_axis_angle(Vector3{0.3f * float(i), 1.0f, 0.5f - 0.2f * float(i)}.normalized(),
                         0.61f * float(i));
        records[i].rotation = q;
    }
    struct Fill
    {
        std::size_t first_record;
        std::uint32_t records, first, count;
    };
    // Five vertices times seven records make 35 in the whole fill. The second entry takes vertices
    // 3 to 11: the last two of record 0, all five of record 1 and the first two of record 2. The
    // fourth takes just the last vertex of the last record, and the fifth asks for more than there
    // is.
    const Fill fills[] = {{0, 7, 0, 35}, {0, 7, 3, 9}, {2, 4, 7, 13}, {6, 1, 4, 1}, {1, 3, 1, 100}};
    for (const Layout& layout : layouts) {
        ModelDrawer drawer(nullptr, idstring("plant"));
        drawer.drawn_with = &settings;
        drawer.channels = layout.channels;
        drawer.vertices_per_record = vertices_per_record;
        drawer.vertices.resize(std::size_t(tvx::vertex_size(layout.channels)) * vertices_per_record);
        // Writes a different float into every four bytes, whatever the channel means, so that
        // swapped or shifted elements cannot compare equal. The buffer's size has to be a multiple
        // of 4, or the last copy would run over its end.
        for (std::size_t b = 0; b < drawer.vertices.size(); b += 4) {
            const float value = 0.37f * float(b) - 9.0f;
            std::memcpy(drawer.vertices.data() + b, &value, 4);
        }
        drawer.atom().render_template = layout.render_template;
        for (MassUnitRecord& record : records)
            drawer.add_to_draw_list(&record);
        const std::uint32_t size = tvx::vertex_size(layout.channels);
        for (const Fill& fill : fills) {
            const std::vector<std::uint8_t> expected =
                expected_copies(drawer, fill.first_record, fill.records, layout.tangents_turned);
            // The fill stops at the end of the chosen records. For {1, 3, 1, 100} there are 15
            // vertices, 14 of them from the first asked for, so 14 are written. `first` must not
            // exceed the total, as the unsigned difference would wrap.
            const std::uint32_t written =
                std::min(fill.count, fill.records * vertices_per_record - fill.first);
            // Two vertices of room beyond the slice hold a marker byte, so a fill that writes too
            // far changes the marker instead of foreign memory.
            std::vector<std::uint8_t> out(std::size_t(written + 2) * size, 0xee);
            drawer.fill_vertices(out.data(), fill.first_record, fill.records, fill.first, fill.count);
            EXPECT_EQ(std::memcmp(out.data(), expected.data() + std::size_t(fill.first) * size,
                                  std::size_t(written) * size),
                      0)
                << layout.what << ", records from " << fill.first_record << ", vertices from " << fill.first;
            EXPECT_TRUE(std::all_of(out.begin() + std::ptrdiff_t(written) * size, out.end(),
                                    [](std::uint8_t b) { return b == 0xee; }))
                << layout.what << ", records from " << fill.first_record << ", vertices from " << fill.first;
        }
    }
}

// The answer is true only if the template exists, the technique index lies within its list and
// that technique has a method, which is the custom one. Indices -1 and 1 fall on either side of a
// list of one.
TEST(ModelDrawerFillTest, TheCustomMethodTestNeedsATechniqueWithMethods)
{
    tvx::RenderSettings settings;
    tvx::CustomRenderMethod custom_method;
    tvx::RenderTemplate one_technique, no_methods;
    one_technique.techniques = {{tvx::RenderMethodEntry{&custom_method}}};
    no_methods.techniques = {{}};
    struct Case
    {
        const tvx::RenderTemplate* render_template;
        std::int32_t technique;
        bool answer;
    } const cases[] = {
        {nullptr, 0, false},        {&one_technique, 0, true}, {&one_technique, -1, false},
        {&one_technique, 1, false}, {&no_methods, 0, false},
    };
    for (const Case& c : cases) {
        settings.technique = c.technique;
        EXPECT_EQ(tvx::uses_custom_render_method(c.render_template, &settings), c.answer) << "technique " << c.technique;
    }
}

TEST_F(ModelDrawerTest, PartialVertexRangesAreTheMatchingSliceOfTheWholeFill)
{
    make_plant_world();
    auto drawer = drawer_for("<model object='leaf'/>");
    MassUnitRecord records[3];
    for (int i = 0; i < 3; ++i) {
        records[i].position = {float(i) * 5, 1, 2};
        drawer->add_to_draw_list(&records[i]);
    }
    // The frame is drawn for its side effect: it prepares the drawer, and only then do `channels`
    // and the vertex bytes describe the leaf.
    ASSERT_EQ(draw_frame(*drawer).size(), 1u);
    const std::uint32_t stride = tvx::vertex_size(drawer->channels);
    std::vector<std::uint8_t> whole(12 * stride), part(12 * stride, 0xee);
    drawer->fill_vertices(whole.data(), 0, 3, 0, 12);
    // Vertices 5 and 6 only; the bytes after them stay as they were.
    drawer->fill_vertices(part.data(), 0, 3, 5, 2);
    EXPECT_EQ(std::memcmp(part.data(), whole.data() + 5 * stride, 2 * stride), 0);
    EXPECT_EQ(part[2 * stride], 0xee);
    // A range past the copies writes nothing.
    drawer->fill_vertices(part.data(), 0, 3, 12, 4);
    // Vertex 12 is the first one past the end. Had the fill written the four vertices asked for,
    // they would have covered this byte at the start of the third.
    EXPECT_EQ(part[2 * stride], 0xee);
}

// A draw list longer than one atom holds: every atom's geometry, as the
// device takes it from the drawer, holds its records' copies exactly.
TEST_F(ModelDrawerTest, ADrawListOfSeveralAtomsDrawsEveryRecordsCopy)
{
    make_plant_world();
    auto drawer = drawer_for("<model object='leaf'/>");
    // 25000 records of four corners need 100000 vertices, while a 16-bit index reaches 65536, so
    // one draw cannot hold them. The vector gets its full size at once because the draw list keeps
    // pointers into it, which growth would leave dangling.
    std::vector<MassUnitRecord> records(25000);
    for (std::size_t i = 0; i < records.size(); ++i) {
        // A grid of 200 columns, 3 apart. Record 201, for example, stands at (3, 3, 5), so
        // neighbouring copies differ and an atom that starts at the wrong record is caught.
        records[i].position = {float(i % 200) * 3.0f, float(i / 200) * 3.0f, float(i % 7)};
        tvx::GQuat q;
        q.set_axis_angle({0.0f, 0.0f, 1.0f}, 0.37f * float(i));
        records[i].rotation = q;
        drawer->add_to_draw_list(&records[i]);
    }
    const auto draws = draw_frame(*drawer);
    ASSERT_GE(draws.size(), 2u);
    const std::uint32_t size = tvx::vertex_size(drawer->channels);
    const std::uint32_t v = drawer->vertices_per_record;
    const std::vector<std::uint8_t> expected =
        expected_copies(*drawer, 0, std::uint32_t(records.size()), false);
    // Runs on across the atoms: each one must continue where the last stopped, in the order of the
    // draw list.
    std::size_t vertex = 0;
    for (const auto& draw : draws) {
        ASSERT_EQ(draw.geometry.size(), 1u);
        const auto* buffer = device.geometry_buffer(draw.geometry[0]);
        ASSERT_NE(buffer, nullptr);
        // An atom never splits a record's copy, so its vertex count is a multiple of `v`. The next
        // check is fatal because the comparison after it would otherwise read past the expected
        // bytes.
        ASSERT_EQ(buffer->vertex_count % v, 0u);
        ASSERT_LE(vertex + buffer->vertex_count, records.size() * v);
        EXPECT_EQ(std::memcmp(buffer->bytes.data(), expected.data() + vertex * size,
                              std::size_t(buffer->vertex_count) * size),
                  0)
            << "atom from vertex " << vertex;
        vertex += buffer->vertex_count;
    }
    // Equality here shows that no record was left out after the last atom.
    EXPECT_EQ(vertex, records.size() * v);
}

TEST_F(ModelDrawerTest, AMissingObjectDrawsNothingReportsOnceAndIsTriedAgainAfterATextureLoad)
{
    make_plant_world();
    auto drawer = drawer_for("<model object='stem'/>");
    MassUnitRecord record;
    drawer->add_to_draw_list(&record);
    const std::size_t units_before = world->unit_manager().all_units().size();
    EXPECT_TRUE(draw_frame(*drawer).empty());
    // The second frame meets the same failure and must stay silent, or a missing object would be
    // reported in every frame.
    EXPECT_TRUE(draw_frame(*drawer).empty());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("'stem'"), std::string::npos) << reports[0];
    EXPECT_EQ(world->unit_manager().all_units().size(), units_before);
    EXPECT_FALSE(drawer->prepared());
    // Loading textures makes the drawer forget the failed attempt. The object is still missing, so
    // the next frame tries, fails and reports once more, giving two reports.
    drawer->load_textures(&device);
    EXPECT_TRUE(draw_frame(*drawer).empty());
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(ModelDrawerTest, AnUnknownUnitTypeDrawsNothing)
{
    make_plant_world();
    tvx::XMLDocument document;
    ASSERT_TRUE(document.parse_memory("<model object='leaf'/>"));
    // Built by hand because drawer_for always names the type "plant"; here the type itself is
    // unknown to the World.
    ModelDrawer drawer(world.get(), idstring("no_such_unit"));
    drawer.load_xml(document);
    std::vector<std::string> seen;
    drawer.reporter = [&](const std::string& text) { seen.push_back(text); };
    MassUnitRecord record;
    drawer.add_to_draw_list(&record);
    EXPECT_TRUE(draw_frame(drawer).empty());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("no_such_unit"), std::string::npos) << seen[0];
}

TEST_F(ModelDrawerTest, ReleasingTakesTheTemplateBackAndTheNextRenderPreparesAgain)
{
    make_plant_world();
    auto drawer = drawer_for("<model object='leaf'/>");
    // Nothing to release before the first render.
    drawer->unload_textures(&device);
    EXPECT_FALSE(drawer->prepared());
    MassUnitRecord record;
    drawer->add_to_draw_list(&record);
    ASSERT_EQ(draw_frame(*drawer).size(), 1u);
    drawer->unload_textures(&device);
    EXPECT_FALSE(drawer->prepared());
    EXPECT_TRUE(drawer->indices.empty());
    // The draw list survives the release, so the same record is drawn again without being added a
    // second time.
    ASSERT_EQ(draw_frame(*drawer).size(), 1u);
    EXPECT_TRUE(drawer->prepared());
}

// A server and a client session over one World, the type "plant" spawned
// for the clients: the drawer's template unit is spawned through the World
// and so through the server's table.
class ModelDrawerServerTest : public ModelDrawerTest
{
  protected:
    void install_more_systems(tvx::WorldSystemRegistry& registry) override
    {
        tvx::install_network_units_system(registry);
    }
    // The sessions and the World must exist before the tables, which are built over references to
    // both.
    void SetUp() override
    {
        ModelDrawerTest::SetUp();
        make_plant_world("<mass/><network sync='spawn'/>");
        host = make_session(server_address);
        guest = make_session(client_address);
        // The table attached last is the one the World spawns through.
        client_units = std::make_unique<tvx::NetworkUnits>(*guest, *world, nullptr);
        server_units = std::make_unique<tvx::NetworkUnits>(*host, *world, nullptr);
        host->set_server();
        guest->set_client(server_address);
        host->add_client(client_address);
    }
    // The tables refer to the sessions and the World, so they go before either. The deferred
    // releases are run last, when everything that could still queue one is gone.
    void TearDown() override
    {
        server_units.reset();
        client_units.reset();
        ModelDrawerTest::TearDown();
        guest.reset();
        host.reset();
        tvx::DeferredReleaseList::release_all();
    }
    // Both sessions read the fixture's `time` through the captured pointer, so they share one
    // clock that moves only in network_frames.
    std::unique_ptr<tvx::Network> make_session(const tvx::PeerAddress& address)
    {
        return make_memory_session(net, address, [this] { return time; });
    }
    // Each round advances the clock by a thirtieth of a second, updates the host before the guest
    // and then frees what was queued for release.
    void network_frames(int count)
    {
        for (int i = 0; i < count; ++i) {
            time += 1.0f / 30.0f;
            host->update();
            guest->update();
            tvx::DeferredReleaseList::release_all();
        }
    }

    float time = 0.0f;
    // Declared before the sessions that use it, as `time` is, so that it is destroyed after them.
    MemoryDatagramNet net;
    const tvx::PeerAddress server_address = tvx::PeerAddress::ipv4(127, 0, 0, 2, 4100);
    const tvx::PeerAddress client_address = tvx::PeerAddress::ipv4(127, 0, 0, 3, 4101);
    std::unique_ptr<tvx::Network> host;
    std::unique_ptr<tvx::Network> guest;
    std::unique_ptr<tvx::NetworkUnits> server_units;
    std::unique_ptr<tvx::NetworkUnits> client_units;
};

// Releasing the drawer deletes its template through the World: the server's
// table lets go of it and the client's copy goes too; the next render spawns
// a new template the same way.
TEST_F(ModelDrawerServerTest, ReleasingTheTemplateUnspawnsItFromTheServerAndItsClients)
{
    auto drawer = drawer_for("<model object='leaf'/>");
    MassUnitRecord record;
    drawer->add_to_draw_list(&record);
    ASSERT_EQ(draw_frame(*drawer).size(), 1u) << (reports.empty() ? std::string() : reports[0]);
    ASSERT_EQ(server_units->units().size(), 1u);
    // The table holds just the template, so its first key is the template's id; the client's table
    // is searched by the same id below.
    const std::uint16_t id = server_units->units().begin()->first;
    network_frames(3);
    ASSERT_NE(client_units->unit(id), nullptr);
    // Both tables share one World, so the client's entry has to be a unit of its own and not the
    // server's template again.
    EXPECT_NE(client_units->unit(id), server_units->unit(id));

    drawer->unload_textures(&device);
    EXPECT_FALSE(drawer->prepared());
    // The server's table is empty at once, before any network round; the client's copy goes only
    // after the rounds that follow.
    EXPECT_TRUE(server_units->units().empty());
    network_frames(3);
    EXPECT_EQ(client_units->unit(id), nullptr);

    ASSERT_EQ(draw_frame(*drawer).size(), 1u);
    EXPECT_EQ(server_units->units().size(), 1u);
    EXPECT_EQ(units_of("plant").size(), std::size_t(0)) << "the template is none of the World's units";
}

// A template the World deleted with every unit is spawned again at the next
// render, and the drawer draws on.
TEST_F(ModelDrawerTest, ATemplateTheWorldDeletedIsSpawnedAgain)
{
    make_plant_world();
    auto drawer = drawer_for("<model object='leaf'/>");
    MassUnitRecord record;
    drawer->add_to_draw_list(&record);
    ASSERT_EQ(draw_frame(*drawer).size(), 1u);
    // This deletes the template while the drawer still counts on it, so the next render has to
    // notice the loss instead of using the old unit.
    world->delete_all_units();
    ASSERT_EQ(draw_frame(*drawer).size(), 1u);
    EXPECT_TRUE(drawer->prepared());
    // gtest evaluates the streamed text only when the check fails, and then there is at least one
    // report to index.
    EXPECT_TRUE(reports.empty()) << reports[0];
}

TEST_F(ModelDrawerTest, ATypesModelDrawerDrawsItsFarRecords)
{
    make_plant_world("<mass><spawn in='100' out='200' method='spawn'/>"
                     "<drawers><model object='leaf' max_distance='3000'/></drawers></mass>");
    tvx::RenderSettings settings;
    device.set_render_settings(&settings);
    tvx::Camera camera;
    camera.set_local_position({0, 0, 1000});
    camera.update_tree();
    settings.camera = &camera;
    // With the viewer at the origin, the unit at 0 is within the `in` distance and goes live,
    // while those at 600 and 700 lie beyond `out` and stay records for the drawer.
    for (float x : {0.0f, 600.0f, 700.0f})
        manager->spawn_unit(idstring("plant"), {x, 0, 0}, {}, {});
    device.begin_scene();
    manager->render(device, &camera);
    device.end_scene();
    step_at({0, 0, 0});
    device.begin_scene();
    manager->render(device, &camera);
    device.end_scene();
    std::size_t drawn = 0;
    for (std::uint32_t layer = 0; layer < tvx::render_layer::count; ++layer)
        for (const auto& draw : device.last_frame_draws(layer))
            if (draw.name == idstring("MassUnit_ModelDrawer")) {
                // The name keeps other draws out of the count. One draw of 8 vertices means both
                // far records share an atom and the near one is not drawn as a copy.
                ++drawn;
                EXPECT_EQ(draw.vertex_count, 8u);
            }
    EXPECT_EQ(drawn, 1u);
    EXPECT_TRUE(manager->problems().empty());
}

// The World's texture release of a unit type (the unit factory's) reaches
// the type's model drawer, which gives its template back; the load after it
// lets the next frame prepare again.
TEST_F(ModelDrawerTest, TheWorldsTextureReleaseOfTheTypeReleasesItsModelDrawer)
{
    make_plant_world("<mass><spawn in='100' out='200' method='spawn'/>"
                     "<drawers><model object='leaf' max_distance='3000'/></drawers></mass>");
    tvx::Camera camera;
    camera.set_local_position({0, 0, 1000});
    camera.update_tree();
    // At 600 the unit stays a record, which gives the type's drawer something to draw and so makes
    // it prepare.
    manager->spawn_unit(idstring("plant"), {600, 0, 0}, {}, {});
    world->preload_unit(idstring("plant"), true);
    step_at({0, 0, 0});
    device.begin_scene();
    manager->render(device, &camera);
    device.end_scene();
    tvx::MassUnitType* type = manager->type(idstring("plant"));
    ASSERT_NE(type, nullptr);
    ASSERT_EQ(type->drawers.size(), 1u);
    // The type owns its drawers through a base pointer, so the cast gives null if this one is of
    // another kind. The pointer is only borrowed, and the later checks rely on the release and the
    // load keeping the same drawer object.
    auto* drawer = dynamic_cast<ModelDrawer*>(type->drawers[0].drawer.get());
    ASSERT_NE(drawer, nullptr);
    ASSERT_TRUE(drawer->prepared());
    // The release goes through the World and not to the drawer itself, since the path from one to
    // the other is what is tested.
    world->unload_textures(idstring("plant"));
    EXPECT_FALSE(drawer->prepared());
    EXPECT_TRUE(drawer->indices.empty());
    world->load_textures(idstring("plant"));
    device.begin_scene();
    manager->render(device, &camera);
    device.end_scene();
    EXPECT_TRUE(drawer->prepared());
}

} // namespace
