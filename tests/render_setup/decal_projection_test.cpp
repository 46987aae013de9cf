// Projecting decals: hits on hand-made model objects through unit and
// world decal surfaces, the random choice of variations, placement rules,
// unit spawning, alpha records, the active-type list over timer steps,
// mesh switches and ray tests, and the landscape surface.
#include "decal_test_support.h"

#include "platform/system/crt_random.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "render/recording_render_device.h"
#include "render/render_method.h"
#include "script/member_factory.h"
#include "support/landscape_interface_fake.h"

#include <cmath>
#include <cstring>
#include <map>

namespace {

using namespace decal_test;
using tvx::DecalBestHit;
using tvx::DecalMesh;
using tvx::DecalSurface;
using tvx::DecalType;
using tvx::Object3D;

// Feeds one big square (facing +z at height 0) to every projection.
struct DecalFloorTriangles : DecalType::TriangleProducer
{
    // Hands over the square whatever box is asked for, with identity as the transform, so the
    // shape's own coordinates are also the world's. Any limit on where a decal lands comes from
    // the shape's query and the clipping after it, not from this producer.
    void produce(const Vector3& minimum, const Vector3& maximum,
                 tvx::Collector<tvx::decal_producer::Triangle>& collector) override
    {
        boxes.push_back({minimum, maximum});
        shape->query(minimum, maximum, tvx::Matrix4::identity(), collector);
    }
    // Reaches 50 units each way from the origin, far enough for the hit positions used on it here.
    // A test that needs an edge or an empty floor puts a smaller square in its place before
    // projecting.
    std::shared_ptr<tvx::DecalSurfaceShape> shape = square_shape(50.0f);
    std::vector<std::pair<Vector3, Vector3>> boxes;
};

// Carries a landscape surface whose class and script members are looked up but on which nothing is
// projected, so a grid of 2 by 2 points is enough.
struct DecalScriptLandscape : tvx_test::LandscapeInterfaceFake
{
    tvx::Vector2 heightmap_resolution() const override { return {2, 2}; }
    tvx::Vector2 world_to_pixel(const Vector3& world) const override { return {world.x, world.y}; }
};

// The three axes are perpendicular and are passed to a projection in the order down, side, up.
// Down runs against the +z normal of the test squares, so a hit at a positive z lies in front of
// them.
const Vector3 hit_down{0, 0, -1};
const Vector3 hit_up{0, 0, 1};
const Vector3 hit_side{1, 0, 0};

class DecalProjection : public DecalFixture
{
  protected:
    // Objects wall_a (at the origin), wall_b (far away) and floor, each a
    // square of half size 2 facing +z; names interned in that order.
    void make_objects()
    {
        // The order of this list is part of the fixture: a wildcard that matches both walls is
        // expected to give wall_a before wall_b.
        for (const char* name : {"wall_a", "wall_b", "floor"}) {
            auto object = std::make_unique<Object3D>(idstring(name));
            object->world = tvx::Matrix4::identity();
            objects[object->name] = object.get();
            shapes[object->name] = square_shape(2.0f);
            owned.push_back(std::move(object));
        }
        // The square then covers x from 98 to 102, out of reach of every decal placed near the
        // origin. The other two objects stay on top of each other there, so one hit can reach
        // both.
        objects[idstring("wall_b")]->world.set_translation({100, 0, 0});
    }
    // Looks the type up afresh on each call. Resetting the database frees the types, so a pointer
    // kept from before a reset dangles, while calling this again after a new definition finds the
    // new type.
    DecalType* type(const char* name) { return database().find_type(idstring(name)); }

    // Owns the objects that the map below refers to by bare pointer. Surfaces and decals point at
    // them too, so they have to stay alive for the whole test.
    std::vector<std::unique_ptr<Object3D>> owned;
    std::map<idstring, Object3D*> objects;
    std::map<idstring, std::shared_ptr<tvx::DecalSurfaceShape>> shapes;
    // Maps the names of a model's materials to decal materials. No test fills it; the test that
    // splits a model by material brings maps of its own.
    std::map<idstring, idstring> own_materials;
};

TEST_F(DecalProjection, HitOnAUnitPlacesDecalsAndAnswersTheRedirect)
{
    make_objects();
    define(R"(<decals>
      <decal_type name="hole" size="1 1 1" size_max="1 3 1" projection="linear"/>
      <material name="stone"><effect name="bullet" decal_type="hole"><r redirect="chips"/></effect></material>
    </decals>)");
    DecalMesh meshes("unit");
    // The wildcard takes both walls. The second element has no star and so needs an object called
    // exactly "wall", which does not exist, and the third is skipped because of its element name.
    // That leaves two entries.
    meshes.load(parse(R"(<decal_surfaces><ds_mesh object="wall*" material="stone"/><mesh object="wall"/>
                         <other object="floor"/></decal_surfaces>)"),
                objects, own_materials, shapes);
    ASSERT_EQ(meshes.entries.size(), 2u);
    EXPECT_EQ(meshes.entries[0].object_name, idstring("wall_a"));
    EXPECT_EQ(meshes.entries[1].object_name, idstring("wall_b"));
    auto surface = std::make_unique<DecalSurface>(meshes, objects);
    // The unit holds a bare pointer to the surface, so nothing may be projected through this unit
    // once the surface is destroyed at the end of the test.
    tvx::DecalUnit unit{{surface.get()}};
    world.units = {&unit};

    // Queues the random numbers the projection will draw. Fixing them makes the chosen size, and
    // with it the area measured below, exact.
    draws = {0, 0, 0, 0};
    const idstring redirect = database().project(idstring("bullet"), {0, 0, 0.25f}, hit_down, hit_side,
                                                 hit_up, 0x0000ffff00000001ull);
    EXPECT_EQ(redirect, idstring("chips"));
    ASSERT_EQ(world.radii.size(), 1u);
    // The query radius is half the extent of the name, and an effect name
    // is no decal type.
    EXPECT_FLOAT_EQ(world.radii[0], 0.0f);
    // The mask has bits set both at bit 0 and above bit 31, so a cut to 32 bits on the way to the
    // world query would show here.
    EXPECT_EQ(world.last_slots, 0x0000ffff00000001ull);
    DecalType* hole = type("hole");
    // wall_b lies far from the hit: its projection got no triangle and was
    // dropped.
    ASSERT_EQ(hole->producer->decals().size(), 1u);
    const auto& decal = hole->producer->decals()[0];
    EXPECT_EQ(decal.object, objects[idstring("wall_a")]);
    // The square is two triangles that meet along a diagonal through its centre. A decal centred
    // there overlaps both, so clipping leaves at least one piece of each.
    ASSERT_GE(decal.triangles.size(), 2u);
    float area = 0;
    for (const tvx::TexturedTriangle& t : decal.triangles)
        for (int k = 0; k < 3; ++k) {
            EXPECT_GE(t.u[k], -1e-5f);
            EXPECT_LE(t.u[k], 1 + 1e-5f);
            EXPECT_GE(t.v[k], -1e-5f);
            EXPECT_LE(t.v[k], 1 + 1e-5f);
            EXPECT_NEAR(t.points[k].z, 3.0f, 1e-5f); // lifted by the default zbias
        }
    // Adds up half the cross product of two edges for each piece. The sum does not depend on how
    // many pieces the clipping made, which is why it is compared instead of a triangle count.
    for (const tvx::TexturedTriangle& t : decal.triangles)
        area += 0.5f * (t.points[1] - t.points[0]).cross(t.points[2] - t.points[0]).length();
    EXPECT_NEAR(area, 1.0f, 1e-4f); // the size draw 0 gives the minimum size
    EXPECT_EQ(database().active_list(), std::vector<DecalType*>{hole});
    EXPECT_EQ(surface->applied_types(), std::vector<DecalType*>{hole});

    // A type named directly: half its largest size component.
    draws = {0, 0, 0, 0};
    database().project(idstring("hole"), {0, 0, 0.25f}, hit_down, hit_side, hit_up, 1);
    // The largest size is 1 by 3 by 1, so the radius is 3 / 2 = 1.5. It is the second entry
    // because the world records one radius for each projection.
    EXPECT_FLOAT_EQ(world.radii.at(1), 1.5f);
    EXPECT_EQ(hole->producer->decals().size(), 1u); // stone selects by effect name only

    // A name no type or material knows: nothing placed, nothing answered.
    world.radii.clear();
    EXPECT_EQ(database().project(idstring("laser"), {0, 0, 0}, hit_down, hit_side, hit_up, ~0ull),
              idstring());
    EXPECT_FLOAT_EQ(world.radii.at(0), 0.0f);
    EXPECT_EQ(hole->producer->decals().size(), 1u);

    // The surface takes its decals with it.
    surface.reset();
    EXPECT_TRUE(hole->producer->decals().empty());
}

TEST_F(DecalProjection, UnitWithoutDecalSurfacesIsLeftAlone)
{
    define(R"(<decals><decal_type name="hole"/></decals>)");
    tvx::DecalUnit bare;
    // One entry is a unit without surfaces and the other is null. The projection has to pass over
    // both, and since nothing is placed, no type becomes active.
    world.units = {&bare, nullptr};
    EXPECT_EQ(database().project(idstring("hole"), {0, 0, 0}, hit_down, hit_side, hit_up, ~0ull), idstring());
    EXPECT_TRUE(database().active_list().empty());
}

TEST_F(DecalProjection, VariationsArePickedEvenly)
{
    // The limits lie far above the 3000 decals placed, so none is dropped while counting. The
    // variations differ in their release time alone, which lets a placed decal reveal the
    // variation it came from.
    define(R"(<decals><decal_type name="three" limit="100000" memory_limit="2000000000">
      <variation release="1"/><variation release="2"/><variation release="3"/></decal_type></decals>)");
    plat::crt_srand(1);
    // Replaces the queued draws with the C runtime generator, seeded just before, so the sequence
    // and the counts are the same on every run.
    database().random = [] { return plat::crt_rand(); };
    DecalFloorTriangles floor;
    int counts[3] = {0, 0, 0};
    for (int i = 0; i < 3000; ++i) {
        // The remainder keeps x between 0 and 39, inside the square, so every projection reaches
        // the floor and adds a decal to read back.
        type("three")->project(nullptr, {float(i % 40), 0, 0}, hit_down, hit_side, hit_up, floor);
        const auto& placed = type("three")->producer->decals().back();
        const float release = placed.release_end - placed.release_start;
        // Rounds the release length to a whole number and turns it into an index. A length of 2
        // gives int(2.5) - 1 = 1, the second counter; without the half, a result just under 2
        // would land in the first.
        ++counts[int(release + 0.5f) - 1];
    }
    for (int c : counts) {
        // An even choice gives about 1000 for each variation, and a tenth either way is accepted.
        EXPECT_GT(c, 900);
        EXPECT_LT(c, 1100);
    }
}

TEST_F(DecalProjection, SizeIsDrawnAlongTheDiagonal)
{
    define(R"(<decals><decal_type name="grow" size_min="1 1 1" size_max="3 3 3"/></decals>)");
    DecalFloorTriangles floor;
    for (int r : {0, 16384, 32767}) {
        // The second number is the one that sets the size. The first is used up before it, so
        // leaving it out would shift the value under test.
        draws = {0, r};
        type("grow")->project(nullptr, {0, 0, 0}, hit_down, hit_side, hit_up, floor);
        // The variation keeps the size of its latest projection, so it has to be read before the
        // next one overwrites it.
        const Vector3 size = type("grow")->variations[0].projector.size;
        EXPECT_FLOAT_EQ(size.x, size.y);
        EXPECT_FLOAT_EQ(size.y, size.z);
        // The factor is 1 / 32767, which maps the largest draw to 1. A draw of 0 gives size 1,
        // 16384 gives about 2.00003 and 32767 gives 3. One draw serves all three components, hence
        // their equality above.
        EXPECT_NEAR(size.x, 1.0f + 2.0f * r * 3.051851e-05f, 1e-5f);
    }
}

TEST_F(DecalProjection, PlacementRules)
{
    define(R"(<decals>
      <decal_type name="spaced" min_distance="0.5"/>
      <decal_type name="fit" must_fit="true"/>
      <decal_type name="loose"/>
    </decals>)");
    DecalFloorTriangles floor;
    // The answer is the distance from the hit to the surface found: the floor is at height 0 and
    // the hit at 0.2.
    EXPECT_FLOAT_EQ(type("spaced")->project(nullptr, {0, 0, 0.2f}, hit_down, hit_side, hit_up, floor), 0.2f);
    // Too close: discarded, but the distance found is still answered.
    EXPECT_FLOAT_EQ(type("spaced")->project(nullptr, {0.3f, 0, 0.1f}, hit_down, hit_side, hit_up, floor),
                    0.1f);
    EXPECT_EQ(type("spaced")->producer->decals().size(), 1u);
    // The new hit is more than 0.5 from the first decal but only about 0.3 from the discarded one.
    // That it is placed shows that a discarded decal does not count towards the spacing.
    type("spaced")->project(nullptr, {0.6f, 0, 0}, hit_down, hit_side, hit_up, floor);
    EXPECT_EQ(type("spaced")->producer->decals().size(), 2u);

    // Over the edge of a small square: one corner of the decal misses.
    DecalFloorTriangles small;
    small.shape = square_shape(1.0f);
    type("fit")->project(nullptr, {1, 1, 0}, hit_down, hit_side, hit_up, small);
    EXPECT_TRUE(type("fit")->producer->decals().empty());
    // Corners on the square's diagonal lie on an edge of both triangles
    // and count as uncovered: the decal must not be centred there.
    type("fit")->project(nullptr, {0, 0, 0}, hit_down, hit_side, hit_up, small);
    EXPECT_TRUE(type("fit")->producer->decals().empty());
    // With the default size of 1 the corners are (-0.4, -0.3), (0.6, -0.3), (0.6, 0.7) and (-0.4,
    // 0.7). They lie inside the square and off both of its diagonals, so each is covered by one
    // triangle.
    type("fit")->project(nullptr, {0.1f, 0.2f, 0}, hit_down, hit_side, hit_up, small);
    EXPECT_EQ(type("fit")->producer->decals().size(), 1u);
    // Without must_fit the same overhanging hit is accepted, and the decal keeps the part that
    // lies on the square.
    type("loose")->project(nullptr, {1, 1, 0}, hit_down, hit_side, hit_up, small);
    ASSERT_EQ(type("loose")->producer->decals().size(), 1u);
    EXPECT_FALSE(type("loose")->producer->decals()[0].triangles.empty());
}

TEST_F(DecalProjection, CommittedDecalsSpawnUnitsAndAddAlphaRecords)
{
    define(R"(<decals><decal_type name="scorch" unit="crater" alpha_level="true" sustain="2" release="1"/>
      </decals>)");
    DecalType* scorch = type("scorch");
    DecalFloorTriangles floor;
    draws = {0, 0, 0};
    scorch->project(nullptr, {0, 0, 0}, hit_down, hit_side, hit_up, floor);
    ASSERT_EQ(world.spawns.size(), 1u);
    EXPECT_EQ(world.spawns[0].type, idstring("crater"));
    // A quaternion and its negative describe the same rotation, so the sign of w is ignored.
    EXPECT_NEAR(std::fabs(world.spawns[0].rotation.w), 1.0f, 1e-5f); // up axis (0, 0, 1), angle 0
    const std::uint32_t triangles = scorch->producer->triangle_count();
    ASSERT_GT(triangles, 0u);
    ASSERT_EQ(scorch->alpha_levels->records().size(), 1u);
    // The total counts vertices, three for each triangle. It must stay in step with the producer,
    // because both are drawn together.
    EXPECT_EQ(scorch->alpha_levels->total(), 3 * triangles);

    // No triangle reached: the unit is still spawned, an empty record added.
    DecalFloorTriangles nothing;
    nothing.shape = square_shape(0.0f);
    // The hit is far from a square that has shrunk to a point, so the decal gets no triangles. The
    // total below therefore stays as it was, although the number of records grows.
    scorch->project(nullptr, {500, 0, 0}, hit_down, hit_side, hit_up, nothing);
    EXPECT_EQ(world.spawns.size(), 2u);
    EXPECT_EQ(scorch->alpha_levels->records().size(), 2u);
    EXPECT_EQ(scorch->alpha_levels->total(), 3 * triangles);

    // A quarter turn about the up axis: the unit's x axis becomes (0, 1, 0).
    draws = {0, 0, 8192};
    scorch->project(nullptr, {9, 0, 0}, hit_down, hit_side, hit_up, floor);
    const tvx::GQuat q = world.spawns.back().rotation;
    // A quaternion holds the sine and cosine of half the angle. Half of 90 degrees is 45, so z and
    // w are both about 0.7071. The tolerance allows for the draw not being an exact quarter.
    EXPECT_NEAR(std::fabs(q.z), std::sqrt(0.5f), 1e-3f);
    EXPECT_NEAR(std::fabs(q.w), std::sqrt(0.5f), 1e-3f);
}

TEST_F(DecalProjection, ActiveTypesFollowTheirDecalsOverTime)
{
    define(R"(<decals><decal_type name="early" sustain="1" release="1" alpha_level="true"/>
      <decal_type name="late" sustain="5" release="1"/></decals>)");
    DecalType* early = type("early");
    DecalType* late = type("late");
    DecalFloorTriangles floor;
    // The later definition is projected first on purpose: the active list is expected in the order
    // of definition, not in the order in which the decals arrived.
    late->project(nullptr, {0, 0, 0}, hit_down, hit_side, hit_up, floor);
    early->project(nullptr, {0, 0, 0}, hit_down, hit_side, hit_up, floor);
    EXPECT_EQ(database().active_list(), (std::vector<DecalType*>{early, late}));

    // With one second of sustain and one of release, 1.5 seconds is half a second into the
    // release. The other decal, sustained for 5 seconds, is still untouched.
    step(1.5f);
    database().update();
    // Halfway through the release: 128 of 256.
    EXPECT_EQ(early->producer->decals()[0].fade, 128u << 16);
    // The time is now 2.5 seconds, past the end of the early decal at 2. The late one would last
    // until 6, so it stays.
    step(1.0f);
    database().update();
    EXPECT_TRUE(early->producer->decals().empty());
    EXPECT_EQ(early->alpha_levels->total(), 0u);
    // The update that removed the last decal still counted it as held.
    EXPECT_EQ(database().active_list().size(), 2u);
    // No time has passed, but this update finds the type empty from the start and takes it off the
    // list.
    database().update();
    EXPECT_EQ(database().active_list(), std::vector<DecalType*>{late});

    // Clearing removes the decals and leaves the list to the next update. One update is then
    // enough, because the decals are already gone when it looks at the type.
    database().clear_decals();
    EXPECT_EQ(database().active_list().size(), 1u);
    database().update();
    EXPECT_TRUE(database().active_list().empty());
}

TEST_F(DecalProjection, DecalsAreDrawnThroughTheRenderDevice)
{
    make_objects();
    define(R"(<decals>
      <decal_type name="first" alpha_level="true" color="00ff00" alpha="0.5" uv_rect="0.5 0 0.5 1"
                  render_template="decal_first"/>
      <decal_type name="second" render_template="decal_second"/>
    </decals>)");
    tvx::DefaultRenderMethod method;
    tvx::RenderTemplate drawn;
    drawn.techniques = {{{&method, false, 0.0f, 0.0f}}};
    // Both producers point at the same local template, so nothing may be drawn with them after
    // this test returns. The draws are still told apart by the names given as render_template.
    type("first")->producer->template_for_drawing = &drawn;
    type("second")->producer->template_for_drawing = &drawn;
    DecalMesh meshes("model");
    // The database defines no decal material called "none", so the name passed to the projection
    // can select a decal type directly. A defined material would select by its effects instead.
    meshes.load(parse(R"(<s><ds_mesh object="wall_a" material="none"/></s>)"), objects, own_materials,
                shapes);
    DecalSurface surface(meshes, objects);
    DecalBestHit best;
    // The later definition hit first: drawing still follows definition order.
    surface.project(database(), idstring("second"), {0, 0, 0}, hit_down, hit_side, hit_up, best);
    surface.project(database(), idstring("first"), {0, 0, 0}, hit_down, hit_side, hit_up, best);

    tvx::RecordingRenderDevice device;
    device.begin_scene();
    database().render(device);
    device.end_scene();
    // Hides the fixture's queue of random numbers, which has the same name. From here to the end
    // of the test the word means recorded draw calls.
    const auto& draws = device.last_frame_draws(tvx::render_layer::transparent);
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].name, idstring("decal_first"));
    EXPECT_EQ(draws[1].name, idstring("decal_second"));
    const std::uint32_t triangles = type("first")->producer->triangle_count();
    EXPECT_EQ(draws[0].primitive_count, triangles);
    ASSERT_EQ(draws[0].dynamic_vertices.size(), 2u); // the decal's vertices and its alpha levels
    // A vertex takes 24 bytes: 12 for the position, 4 for the colour and 8 for the texture
    // coordinates. The alpha levels are a second stream of four floats, 16 bytes for each vertex.
    ASSERT_EQ(draws[0].dynamic_vertices[0].size(), 3u * triangles * 24u);
    ASSERT_EQ(draws[0].dynamic_vertices[1].size(), 3u * triangles * 16u);
    const std::uint8_t* vertex = draws[0].dynamic_vertices[0].data();
    for (std::uint32_t v = 0; v < 3 * triangles; ++v, vertex += 24) {
        float position[3], uv[2];
        std::uint32_t colour = 0;
        // The stream is plain bytes, so the fields are copied out rather than read through a cast
        // pointer, which would break the aliasing rules.
        std::memcpy(position, vertex, 12);
        std::memcpy(&colour, vertex + 12, 4);
        std::memcpy(uv, vertex + 16, 8);
        EXPECT_NEAR(position[2], 3.0f, 1e-5f); // the default zbias
        // The decal has the default size of 1 and is centred at 0, so its vertices stay within
        // half a unit.
        EXPECT_LE(std::fabs(position[0]), 0.5f + 1e-5f);
        // The colour is packed with alpha in the top byte, then red, green and blue. An alpha of
        // 0.5 gives 127.5, cut to 127 or 0x7f.
        EXPECT_EQ(colour, 0x7f00ff00u);
        EXPECT_GE(uv[0], 0.5f - 1e-5f); // u offset 0.5, scale 0.5
        EXPECT_LE(uv[0], 1.0f + 1e-5f);
    }
    float level[4];
    std::memcpy(level, draws[0].dynamic_vertices[1].data(), 16);
    EXPECT_FLOAT_EQ(level[3], 1.0f);
    // This type has no alpha_level, so its draw carries the vertex stream alone.
    EXPECT_EQ(draws[1].dynamic_vertices.size(), 1u);

    // Without decals nothing is drawn.
    database().clear_decals();
    // The device reports the draws of its latest frame, so a new scene has to be run before the
    // list can be seen to be empty.
    device.begin_scene();
    database().render(device);
    device.end_scene();
    EXPECT_TRUE(device.last_frame_draws(tvx::render_layer::transparent).empty());
}

TEST_F(DecalProjection, BuiltModelTakesDecalsAndDrawsThem)
{
    // A floor of two triangles, 8 units wide, as a model file would hold it.
    tvx::ModelDescription floor;
    floor.name = "decal_floor_model";
    floor.positions = {{-4, -4, 0}, {4, -4, 0}, {4, 4, 0}, {-4, 4, 0}};
    floor.indices = {0, 1, 2, 0, 2, 3};
    floor.parts = {{0, 2, 0, 4, 0, 1}};
    floor.materials = {"stone"};
    tvx::BuiltModel built = tvx::build_model(floor);
    built.model->world = tvx::Matrix4::identity();
    // Moves the model so that its own coordinates differ from the world's; it now covers x from 6
    // to 14. At the origin a mix-up of the two frames would go unnoticed.
    built.model->world.set_translation({10, 0, 0});
    Object3D plain(idstring("decal_plain_node"));
    const std::map<idstring, Object3D*> scene{{built.model->name, built.model}, {plain.name, &plain}};

    define(R"(<decals><decal_type name="mark" render_template="decal_marks"/></decals>)");
    tvx::DefaultRenderMethod method;
    tvx::RenderTemplate drawn;
    drawn.techniques = {{{&method, false, 0.0f, 0.0f}}};
    type("mark")->producer->template_for_drawing = &drawn;
    DecalMesh meshes("model");
    // The wildcard matches both nodes by name. The map of shapes is empty, so the triangles have
    // to come from the model itself.
    meshes.load(parse(R"(<s><ds_mesh object="decal_*"/></s>)"), scene, own_materials, {});
    ASSERT_EQ(meshes.entries.size(), 1u); // the plain node is no model
    EXPECT_EQ(meshes.entries[0].shape->triangles().size(), 2u);
    DecalSurface surface(meshes, scene);
    DecalBestHit best;
    surface.project(database(), idstring("mark"), {10, 0, 0.5f}, hit_down, hit_side, hit_up, best);
    EXPECT_FLOAT_EQ(best.distance, 0.5f);
    // A hit beside the placed model finds nothing.
    DecalBestHit missed;
    // The hit is 6 units short of the model's edge, far more than the decal's half size. The
    // answer keeps its starting value of FLT_MAX, which stands for no hit.
    surface.project(database(), idstring("mark"), {0, 0, 0.5f}, hit_down, hit_side, hit_up, missed);
    EXPECT_EQ(missed.distance, FLT_MAX);
    ASSERT_EQ(type("mark")->producer->decals().size(), 1u);
    // Stored in the model's own frame; drawn where the model stands.
    for (const tvx::TexturedTriangle& t : type("mark")->producer->decals()[0].triangles)
        for (const Vector3& p : t.points)
            EXPECT_NEAR(p.x, 0.0f, 0.5f + 1e-5f);

    tvx::RecordingRenderDevice device;
    device.begin_scene();
    database().render(device);
    device.end_scene();
    const auto& draws = device.last_frame_draws(tvx::render_layer::transparent);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].name, idstring("decal_marks"));
    EXPECT_EQ(draws[0].primitive_count, type("mark")->producer->triangle_count());
}

// A mesh declared without a material is split by the decal materials of
// the model's materials: one mesh per decal material, in the order of the
// decal materials' names, over the parts drawn with the materials of it.
TEST_F(DecalProjection, MeshesWithoutAMaterialFollowTheDecalMaterialsOfTheModel)
{
    // The decal materials' names are interned rock first.
    const idstring rock("dm_split_rock"), glass("dm_split_glass"), given("dm_split_given");
    // Three parts side by side along x: stone (two triangles), stone2 and
    // glass (one each).
    tvx::ModelDescription wall;
    wall.name = "dm_split_wall";
    wall.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0}, {3, 0, 0}, {3, 1, 0}};
    // The first two triangles fill x from 0 to 1, the third lies between 1 and 2 and the last
    // between 2 and 3. The rays further down rely on this layout.
    wall.indices = {0, 1, 2, 0, 2, 3, 1, 4, 5, 4, 6, 7};
    // A part begins with its first index and its triangle count, and the fifth number picks its
    // material. The first part uses 2 * 3 = 6 indices, so the second starts at 6 and the third at
    // 9.
    wall.parts = {{0, 2, 0, 8, 0, 1}, {6, 1, 0, 8, 1, 1}, {9, 1, 0, 8, 2, 1}};
    wall.materials = {"dm_split_stone", "dm_split_stone2", "dm_split_glass_pane"};
    tvx::BuiltModel built = tvx::build_model(wall);
    built.model->world = tvx::Matrix4::identity();
    const std::map<idstring, Object3D*> scene{{built.model->name, built.model}};
    // Two materials share one decal material, so their parts must merge into a single mesh of 2 +
    // 1 = 3 triangles.
    const std::map<idstring, idstring> all{{idstring("dm_split_stone"), rock},
                                           {idstring("dm_split_stone2"), rock},
                                           {idstring("dm_split_glass_pane"), glass}};
    const std::map<idstring, idstring> glass_only{{idstring("dm_split_glass_pane"), glass}};
    const std::map<idstring, idstring> none;

    struct Expected
    {
        idstring decal_material;
        std::size_t triangles;
    };
    const struct
    {
        const char* what;
        const char* element;
        const std::map<idstring, idstring>& materials;
        std::vector<Expected> entries;
    } cases[] = {
        {"every material known", R"(<s><ds_mesh object="dm_split_wall"/></s>)", all, {{rock, 3}, {glass, 1}}},
        {"unknown materials have the empty decal material",
         R"(<s><mesh object="dm_split_*"/></s>)",
         glass_only,
         {{idstring(), 3}, {glass, 1}}},
        {"no material known", R"(<s><ds_mesh object="dm_split_wall"/></s>)", none, {{idstring(), 4}}},
        {"a material given covers the whole model",
         R"(<s><ds_mesh object="dm_split_wall" material="dm_split_given"/></s>)",
         all,
         {{given, 4}}},
    };
    for (const auto& c : cases) {
        DecalMesh meshes("model");
        meshes.load(parse(c.element), scene, c.materials, {});
        // Stops the test when the counts differ, since the loop below indexes both lists by the
        // same number.
        ASSERT_EQ(meshes.entries.size(), c.entries.size()) << c.what;
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(meshes.entries[i].object_name, built.model->name) << c.what;
            EXPECT_EQ(meshes.entries[i].decal_material, c.entries[i].decal_material) << c.what << " " << i;
            EXPECT_EQ(meshes.entries[i].shape->triangles().size(), c.entries[i].triangles)
                << c.what << " " << i;
        }
    }

    // A ray through the glass part reports glass, one through the stone
    // part rock.
    DecalMesh meshes("model");
    meshes.load(parse(R"(<s><ds_mesh object="dm_split_wall"/></s>)"), scene, all, {});
    DecalSurface surface(meshes, scene);
    DecalBestHit best;
    // The point (2.75, 0.25) lies in the last triangle. The ray runs from height 1 to -1 and meets
    // the wall halfway, so the distance of 0.5 is a fraction of the ray; as a length it would be
    // 1.
    surface.ray_test(idstring("shot"), {2.75f, 0.25f, 1}, {2.75f, 0.25f, -1}, best);
    EXPECT_FLOAT_EQ(best.distance, 0.5f);
    EXPECT_EQ(best.material, glass);
    // The second ray also hits at 0.5, and a hit replaces an earlier one only if it is nearer.
    // Without this reset the answer would stay glass.
    best = {};
    surface.ray_test(idstring("shot"), {0.5f, 0.25f, 1}, {0.5f, 0.25f, -1}, best);
    EXPECT_EQ(best.material, rock);
}

TEST_F(DecalProjection, LimitsDropTheOldestAndTheirAlphaRecords)
{
    define(R"(<decals><decal_type name="few" limit="2" sustain="10" alpha_level="true"/></decals>)");
    DecalType* few = type("few");
    DecalFloorTriangles floor;
    // Places decals at x = 0, 10 and 20, one more than the limit. After the update the one at 0 is
    // gone and 10 is first. No time passes, so age plays no part in it.
    for (int i = 0; i < 3; ++i)
        few->project(nullptr, {float(10 * i), 0, 0}, hit_down, hit_side, hit_up, floor);
    database().update();
    ASSERT_EQ(few->producer->decals().size(), 2u);
    EXPECT_EQ(few->producer->decals()[0].position.x, 10.0f);
    EXPECT_EQ(few->alpha_levels->records().size(), 2u);
    EXPECT_EQ(few->alpha_levels->total(), 3 * few->producer->triangle_count());
}

TEST_F(DecalProjection, MeshSwitchesAndMaterialOverrides)
{
    make_objects();
    define(R"(<decals><decal_type name="hole"/><decal_type name="dent"/>
      <material name="stone"><effect name="hit" decal_type="hole"/></material>
      <material name="metal"><effect name="hit" decal_type="dent"/></material></decals>)");
    DecalMesh meshes("unit");
    meshes.load(
        parse(
            R"(<s><ds_mesh object="wall_a" material="stone"/><ds_mesh object="floor" material="stone"/></s>)"),
        objects, own_materials, shapes);
    DecalSurface surface(meshes, objects);
    DecalBestHit best;
    // Both squares lie at the origin, so this one hit places a decal on each mesh.
    surface.project(database(), idstring("hit"), {0, 0, 0.5f}, hit_down, hit_side, hit_up, best);
    EXPECT_FLOAT_EQ(best.distance, 0.5f);
    EXPECT_EQ(best.material, idstring("stone"));
    EXPECT_EQ(type("hole")->producer->decals().size(), 2u);

    // Switching a mesh off removes the decals it already has and leaves those of the other mesh.
    surface.set_mesh_enabled(idstring("wall_a"), false);
    ASSERT_EQ(type("hole")->producer->decals().size(), 1u);
    EXPECT_EQ(type("hole")->producer->decals()[0].object, objects[idstring("floor")]);
    // Switching it on again does not bring the removed decals back; it lets the mesh take new
    // ones, which the projection below needs.
    surface.set_mesh_enabled(idstring("wall_a"), true);
    EXPECT_EQ(type("hole")->producer->decals().size(), 1u);
    // Names that match no mesh are accepted and change nothing.
    surface.set_mesh_enabled(idstring("nowhere"), false);
    surface.set_mesh_material(idstring("nowhere"), idstring("metal"));

    // The override makes the same effect select "dent" on the floor, while wall_a goes on using
    // the material it was loaded with.
    surface.set_mesh_material(idstring("floor"), idstring("metal"));
    best = {};
    surface.project(database(), idstring("hit"), {0, 0, 0.25f}, hit_down, hit_side, hit_up, best);
    EXPECT_EQ(type("dent")->producer->decals().size(), 1u);
    EXPECT_EQ(best.material, idstring("stone")); // wall_a came first at the same distance
    // An empty name takes the override away. The states follow the order of the loaded entries, so
    // index 1 is the floor.
    surface.set_mesh_material(idstring("floor"), idstring());
    EXPECT_EQ(surface.states()[1].material_override, idstring());
}

// Resetting the database frees every decal type, with the decals on it.
// A surface that received decals of those types neither removes decals
// through them afterwards (switching a mesh off, or going) nor lists them,
// and takes decals of the types defined after the reset as usual.
TEST_F(DecalProjection, SurfacesOutliveAResetOfTheirTypes)
{
    make_objects();
    const char* const definitions = R"(<decals><decal_type name="hole"/>
      <material name="stone"><effect name="hit" decal_type="hole"/></material></decals>)";
    define(definitions);
    DecalMesh meshes("unit");
    meshes.load(
        parse(
            R"(<s><ds_mesh object="wall_a" material="stone"/><ds_mesh object="floor" material="stone"/></s>)"),
        objects, own_materials, shapes);
    auto surface = std::make_unique<DecalSurface>(meshes, objects);
    DecalBestHit best;
    surface->project(database(), idstring("hit"), {0, 0, 0.5f}, hit_down, hit_side, hit_up, best);
    ASSERT_EQ(type("hole")->producer->decals().size(), 2u);
    ASSERT_EQ(surface->applied_types().size(), 1u);

    // The types that the surface remembered are freed here, so pointers to them must not be used
    // from this line on.
    database().reset();
    EXPECT_TRUE(surface->applied_types().empty());
    // Switching off is the step that would remove decals through the freed types. Switching on
    // again lets wall_a take a decal in the next projection, where two are expected.
    surface->set_mesh_enabled(idstring("wall_a"), false);
    surface->set_mesh_enabled(idstring("wall_a"), true);

    define(definitions);
    best = {};
    surface->project(database(), idstring("hit"), {0, 0, 0.5f}, hit_down, hit_side, hit_up, best);
    // The new type has the old name but is a different object, so the surface has to list the one
    // that the database finds now.
    EXPECT_EQ(surface->applied_types(), std::vector<DecalType*>{type("hole")});
    ASSERT_EQ(type("hole")->producer->decals().size(), 2u);
    surface->set_mesh_enabled(idstring("wall_a"), false);
    EXPECT_EQ(type("hole")->producer->decals().size(), 1u);

    // The reset has to come before the surface goes: this order makes the surface's destructor run
    // when its types no longer exist.
    database().reset();
    surface.reset();
}

TEST_F(DecalProjection, ScriptsSeeTheSurfaceClasses)
{
    make_objects();
    DecalMesh meshes("unit");
    DecalSurface surface(meshes, objects);
    DecalScriptLandscape landscape;
    tvx::LandscapeDecalSurface ground(landscape);
    EXPECT_EQ(surface.type_name(), "<DecalSurface>");
    // The unit surface answers to both class ids, its own and that of the base it shares with the
    // landscape surface. The landscape surface answers to the second alone, and casting it to the
    // first gives null.
    EXPECT_TRUE(surface.is_a(0xc4f4b6f7u));
    EXPECT_TRUE(surface.is_a(0x350bce96u));
    EXPECT_EQ(ground.type_name(), "<DecalSurfaceBase>");
    EXPECT_TRUE(ground.is_a(0x350bce96u));
    EXPECT_FALSE(ground.is_a(0xc4f4b6f7u));
    EXPECT_EQ(ground.cast(0xc4f4b6f7u), nullptr);
    tvx::script::MemberTable* members = surface.member_set();
    for (const char* name : {"set_mesh_material", "set_mesh_enabled"}) {
        const std::int32_t at = members->find(idstring(name));
        // A name that is not in the table gives a negative index, so this has to stop the test
        // before the index is used.
        ASSERT_GE(at, 0) << name;
        EXPECT_EQ(members->entries[std::size_t(at)].value->signature(), "<member(object, object)>");
    }
    EXPECT_LT(ground.member_set()->find(idstring("set_mesh_enabled")), 0);
}

TEST_F(DecalProjection, MeshWhoseObjectIsGoneIsSkipped)
{
    make_objects();
    define(R"(<decals><decal_type name="hole"/></decals>)");
    DecalMesh meshes("unit");
    meshes.load(parse(R"(<s><ds_mesh object="wall_a" material="none"/></s>)"), objects, own_materials,
                shapes);
    DecalSurface surface(meshes, {}); // the name resolves to nothing
    DecalBestHit best;
    surface.project(database(), idstring("hole"), {0, 0, 0}, hit_down, hit_side, hit_up, best);
    surface.ray_test(idstring("hole"), {0, 0, 1}, {0, 0, -1}, best);
    EXPECT_EQ(best.distance, FLT_MAX);
    EXPECT_TRUE(type("hole")->producer->decals().empty());
}

TEST_F(DecalProjection, PickingFindsTheNearestMesh)
{
    make_objects();
    // The two meshes now lie at heights -0.2 and 0.4, so which one is nearest depends on the
    // direction of the ray.
    objects[idstring("wall_a")]->world.set_translation({0, 0, -0.2f});
    objects[idstring("floor")]->world.set_translation({0, 0, 0.4f});
    define(R"(<decals>
      <material name="far"><effect name="shot" redirect="far_effect"/></material>
      <material name="near"><effect name="shot"><a decal_type="x"/><b redirect="near_effect" only_on="floor"/>
        <c redirect="other"/></effect></material></decals>)");
    DecalMesh meshes("unit");
    meshes.load(
        parse(R"(<s><ds_mesh object="wall_a" material="far"/><ds_mesh object="floor" material="near"/></s>)"),
        objects, own_materials, shapes);
    DecalSurface surface(meshes, objects);
    DecalBestHit best;
    surface.ray_test(idstring("shot"), {0, 0, 1}, {0, 0, -1}, best);
    // The ray is 2 long and meets the floor mesh after 1 - 0.4 = 0.6, which is 0.3 of the way. The
    // other mesh would be at 1.2 / 2 = 0.6.
    EXPECT_NEAR(best.distance, 0.3f, 1e-5f);
    EXPECT_EQ(best.material, idstring("near"));

    tvx::DecalUnit unit{{&surface}};
    // Down: the normal opposite the direction points up, so "floor" applies.
    EXPECT_EQ(database().pick_decal_effect(idstring("shot"), &unit, {0, 0, 1}, {0, 0, -1}, ~0ull),
              idstring("near_effect"));
    world.ray_unit = &unit;
    // Without a unit, the database asks the world which unit the ray hits, and the fixture answers
    // with the one set just before.
    EXPECT_EQ(database().pick_decal_effect(idstring("shot"), nullptr, {0, 0, 1}, {0, 0, -1}, ~0ull),
              idstring("near_effect"));
    // Upwards: the nearest mesh from below is wall_a.
    EXPECT_EQ(database().pick_decal_effect(idstring("shot"), &unit, {0, 0, -1}, {0, 0, 1}, ~0ull),
              idstring("far_effect"));
    // Upwards into the floor mesh only: "floor" no longer applies.
    EXPECT_EQ(database().pick_decal_effect(idstring("shot"), &unit, {0, 0, 0.2f}, {0, 0, 1}, ~0ull),
              idstring("other"));
    world.ray_unit = nullptr;
    EXPECT_EQ(database().pick_decal_effect(idstring("shot"), nullptr, {0, 0, 1}, {0, 0, -1}, ~0ull),
              idstring());
}

TEST_F(DecalProjection, WorldSurfaceIsDecoratedWithoutUnits)
{
    make_objects();
    define(R"(<decals><decal_type name="hole"/></decals>)");
    database().load_world_surfaces(parse(R"(<s><ds_mesh object="floor"/></s>)"), objects, own_materials,
                                   shapes, "world");
    ASSERT_NE(database().world_surface(), nullptr);
    // No unit was given to the world, so the decal can come from the world surface alone.
    database().project(idstring("hole"), {0, 0, 0}, hit_down, hit_side, hit_up, ~0ull);
    EXPECT_EQ(type("hole")->producer->decals().size(), 1u);
    // This takes away the world surface and its decals but keeps the decal types, which is why the
    // type can still be looked up below. A reset would free the types as well.
    database().clear();
    EXPECT_EQ(database().world_surface(), nullptr);
    EXPECT_TRUE(type("hole")->producer->decals().empty());
}

TEST(DecalNamePattern, PrefixAndExactNames)
{
    std::map<idstring, int> map{
        {idstring("pattern_wall_a"), 1}, {idstring("pattern_wall_b"), 2}, {idstring("pattern_floor"), 3}};
    // A star at the end makes the text before it a prefix, and a star alone matches every name.
    // Without one the whole name must match, so "pattern_wall" finds nothing although two names
    // begin with it.
    const struct
    {
        const char* pattern;
        std::vector<int> expected;
    } cases[] = {
        {"pattern_wall*", {1, 2}}, {"pattern_wall", {}}, {"pattern_floor", {3}}, {"*", {1, 2, 3}}, {"", {}}};
    for (const auto& c : cases) {
        std::vector<int> out;
        tvx::collect_by_name_pattern(map, c.pattern, out);
        EXPECT_EQ(out, c.expected) << c.pattern;
    }
}

// A terrain whose grid coordinates are the world x and y.
struct DecalFlatLandscape : tvx_test::LandscapeInterfaceFake
{
    // There is one grid point for each world unit, so cell numbers can be read straight off the
    // coordinates of a box.
    tvx::Vector2 heightmap_resolution() const override { return {100, 100}; }
    tvx::Vector2 world_to_pixel(const Vector3& world) const override { return {world.x, world.y}; }
};

struct DecalTriangleCounter : tvx::Collector<tvx::decal_producer::Triangle>
{
    void take(const tvx::decal_producer::Triangle& t) override { triangles.push_back(t); }
    std::vector<tvx::decal_producer::Triangle> triangles;
};

TEST(LandscapeDecals, GridCellsUnderTheBox)
{
    DecalFlatLandscape landscape;
    // In the first case x from 3.2 to 5.7 touches cells 3, 4 and 5, and y from 10.0 to 10.4
    // touches row 10. Three cells of two triangles make 6, and the first corner is at x = 3.
    const struct
    {
        const char* what;
        Vector3 minimum, maximum;
        // A box that starts at -2.5 is cut to cell 0, one cell of two triangles. A box past the
        // last grid point, or one made of NaN, must give none rather than turn into a cell number.
        std::size_t triangles;
        float first_u;
    } cases[] = {
        {"inside", {3.2f, 10.0f, 0}, {5.7f, 10.4f, 1}, 6, 3},
        {"clamped below", {-2.5f, 0, 0}, {0.5f, 0.5f, 0}, 2, 0},
        {"beyond the last point", {150, 150, 0}, {160, 160, 0}, 0, 0},
        {"not a number", {NAN, NAN, 0}, {NAN, NAN, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        DecalTriangleCounter out;
        tvx::LandscapeDecalSurfaceTriangleProducer producer(landscape);
        producer.produce(c.minimum, c.maximum, out);
        ASSERT_EQ(out.triangles.size(), c.triangles) << c.what;
        // The cases without triangles have no first corner to compare, so their expected value is
        // not looked at.
        if (!out.triangles.empty()) {
            EXPECT_FLOAT_EQ(out.triangles[0].points[0].x, c.first_u) << c.what;
        }
    }
}

// A terrain without grid points (not yet loaded) is asked for none.
TEST(LandscapeDecals, ATerrainWithoutGridPointsIsAskedForNone)
{
    struct Empty : tvx_test::LandscapeInterfaceFake
    {
        tvx::Vector2 heightmap_resolution() const override { return size; }
        tvx::Vector2 world_to_pixel(const Vector3& world) const override { return {world.x, world.y}; }
        tvx::Vector3 pixel_to_world(float x, float y) const override
        {
            // Counts how often a grid point is read. The method is const, so the counter has to be
            // mutable.
            ++asked;
            return {x, y, 0.0f};
        }
        tvx::Vector2 size;
        mutable int asked = 0;
    };
    // Covers a terrain with no points at all, one with no points along one side, and one whose
    // width is not a number.
    for (const tvx::Vector2 size : {tvx::Vector2{0, 0}, tvx::Vector2{100, 0}, tvx::Vector2{NAN, 100}}) {
        Empty landscape;
        landscape.size = size;
        DecalTriangleCounter out;
        tvx::LandscapeDecalSurfaceTriangleProducer producer(landscape);
        // On a terrain with points this box would cover the first cell, so it is the resolution
        // alone that has to stop the producer.
        producer.produce({0, 0, 0}, {1, 1, 1}, out);
        EXPECT_EQ(landscape.asked, 0) << size.x << " x " << size.y;
        EXPECT_TRUE(out.triangles.empty());
    }
}

TEST_F(DecalProjection, LandscapeSurface)
{
    define(R"(<decals><decal_type name="crater"/>
      <material name="landscape"><effect name="blast" decal_type="crater" redirect="dust"/></material></decals>)");
    DecalFlatLandscape landscape;
    tvx::LandscapeDecalSurface surface(landscape);
    tvx::DecalUnit unit{{&surface}};
    world.units = {&unit};
    // The landscape surface uses the decal material named "landscape", so the effect is looked up
    // there. It places the crater and answers with the redirect in the same call.
    EXPECT_EQ(database().project(idstring("blast"), {10.5f, 10.5f, 0.5f}, hit_down, hit_side, hit_up, ~0ull),
              idstring("dust"));
    ASSERT_EQ(type("crater")->producer->decals().size(), 1u);
    // A landscape decal belongs to no object.
    EXPECT_EQ(type("crater")->producer->decals()[0].object, nullptr);

    DecalBestHit best{0.4f, idstring("rock")};
    // Even for a ray without length the surface answers distance 0, which beats the earlier 0.4
    // and replaces its material.
    surface.ray_test(idstring("blast"), {}, {}, best);
    EXPECT_EQ(best.distance, 0.0f);
    EXPECT_EQ(best.material, idstring("landscape"));
    // An earlier hit at distance 0 is not beaten by another 0, so the first material stays.
    best = {0.0f, idstring("rock")};
    surface.ray_test(idstring("blast"), {}, {}, best);
    EXPECT_EQ(best.material, idstring("rock"));
}

} // namespace
