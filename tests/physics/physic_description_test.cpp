/*
 * Checks how XML text and a list of scene objects become body and phantom descriptions with
 * shapes, masses and indices. The fixture registers named objects and can attach a collision mesh
 * to one, which the parser reaches through a lookup callback. Each parse appends to the same
 * description set, so tests that read descriptions[0] for several inputs clear the set in between.
 * Scene sizes are in engine units and shape sizes in physics units, 100 to 1, so the usual object
 * of half size 50 is a cube of one physics unit a side.
 */
#include "physics/physic_description.h"

#include "physics/novodex_interface.h"
#include "platform/system/crt_random.h"
#include "scene/object3d.h"
#include "utility/deferred_release_list.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::CollisionMeshDB;
using tvx::Object3D;
using tvx::PhysicDescription;
using tvx::PhysicDescriptionSet;
using tvx::script::idstring;

// A scene object that answers as a model (or a shadow caster) with a box
// of its own.
class DescriptionTestModel : public Object3D
{
  public:
    DescriptionTestModel(const char* name, float half, std::uint32_t kind = 0x62212d88)
        : Object3D(idstring(name)), kind_(kind)
    {
        volume_.min = {-half, -half, -half};
        volume_.max = {half, half, half};
        // The sphere reaches the corners of the cube: a half size of 50 gives a radius of about
        // 86.6.
        volume_.radius = half * std::sqrt(3.0f);
        volume_.flags = tvx::BoundingVolume::box_valid | tvx::BoundingVolume::sphere_valid;
    }
    bool is_a(std::uint32_t id) const override { return id == kind_ || Object3D::is_a(id); }
    const tvx::BoundingVolume& bounding_volume() const override { return volume_; }

  private:
    std::uint32_t kind_;
    tvx::BoundingVolume volume_;
};

// A closed cube of half size h as a collision mesh.
CollisionMeshDB::MeshGeometry* description_cube_mesh(float h, bool poisoned = false)
{
    // Static, so that the positions the source points at outlive the call. Each call refills the
    // same storage, so the positions of an earlier call do not last.
    static std::vector<tvx::Vector3> positions;
    positions.clear();
    // Bits 0, 1 and 2 of the index pick the sign of x, y and z: corner 3 is (h, h, -h). The index
    // table below depends on this numbering.
    for (int i = 0; i < 8; ++i)
        positions.push_back({i & 1 ? h : -h, i & 2 ? h : -h, i & 4 ? h : -h});
    // Corner 3 belongs to five of the twelve triangles, so one NaN makes those five invalid and
    // leaves the others intact.
    if (poisoned)
        positions[3].x = NAN;
    // Two triangles a face, wound so that their normals point outward by the right-hand rule. Keep
    // that order when editing, as a signed volume depends on it.
    static const std::vector<std::uint16_t> indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                                       2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    tvx::CollisionMeshSource source;
    source.name = "cube";
    source.indices = indices.data();
    source.index_count = static_cast<std::uint32_t>(indices.size());
    source.positions = reinterpret_cast<const std::uint8_t*>(positions.data());
    // Three packed floats a vertex, which has to match the size of Vector3.
    source.stride = 12;
    source.vertex_count = 8;
    return CollisionMeshDB::MeshGeometry::weld(source);
}

// Holds the scene objects, their meshes and the description set for one test. Names have to be
// added before meshes are given to them or XML refers to them.
class PhysicDescriptions : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        db = std::make_unique<tvx::BodyTemplateDatabase>();
        // The density is per cubic physics unit, so a solid cube of half size 50 weighs 600.
        db->add_material("wood", 600.0f);
        for (const char* name : {"door_mesh", "a1", "a2", "b", "c", "lamp"})
            add(new DescriptionTestModel(name, 50.0f));
        add(new DescriptionTestModel("shadow", 50.0f, 0x21421908));
        // A plain object that is neither model nor shadow caster; the point mass test uses it as a
        // part without a shape.
        add(new Object3D(idstring("marker")));
        by_name["marker"]->local.set_translation({0, 0, 200});
        // add updated the world transform before the translation was set, so it has to be updated
        // again. The 200 engine units are 2 physics units.
        by_name["marker"]->update_world_transform();
        // The callback captures the fixture, so it must not stay installed after the test. An
        // object without a mesh yields null.
        PhysicDescription::set_mesh_lookup([this](Object3D* o) {
            auto found = meshes.find(o);
            return found == meshes.end() ? nullptr : found->second;
        });
    }
    void TearDown() override
    {
        // The order matters: the lookup goes first because it points into this fixture, then the
        // descriptions, then the mesh references, and last the releases that were put off. The
        // scene objects and the database are members and are still alive through all of it.
        PhysicDescription::set_mesh_lookup(nullptr);
        set.clear();
        for (auto& m : meshes)
            m.second->remove_reference();
        tvx::DeferredReleaseList::release_all();
    }
    void add(Object3D* o)
    {
        // The fixture owns the object from here on; the other two containers hold plain pointers.
        // A repeated name would replace the earlier entry in by_name.
        owned.emplace_back(o);
        objects.push_back(o);
        by_name[o->name.str()] = o;
        o->update_world_transform();
    }
    void give_mesh(const char* name, CollisionMeshDB::MeshGeometry* mesh)
    {
        // Takes the reference that TearDown gives back. Give each object one mesh per test, since
        // a second would overwrite the pointer to be released. The name must be known already, or
        // the map lookup would insert a null object as the key.
        mesh->add_reference();
        meshes[by_name[name]] = mesh;
    }
    // The tests see the number of descriptions held before the call as the result: 0, then 1, then
    // 2, the last even though that parse added nothing.
    std::int32_t parse(const std::string& xml)
    {
        tvx::XMLDocument document;
        EXPECT_TRUE(document.parse_memory(xml));
        return set.parse(document, objects);
    }

    std::unique_ptr<tvx::BodyTemplateDatabase> db;
    std::vector<std::unique_ptr<Object3D>> owned;
    std::vector<Object3D*> objects;
    std::map<std::string, Object3D*> by_name;
    std::map<Object3D*, CollisionMeshDB::MeshGeometry*> meshes;
    PhysicDescriptionSet set;
};

TEST_F(PhysicDescriptions, BodiesPhantomsAndIndices)
{
    give_mesh("door_mesh", description_cube_mesh(50.0f));
    EXPECT_EQ(parse(R"(<body name="door"><part name="door_mesh" collision_type="convex"/></body>)"), 0);
    EXPECT_EQ(parse(R"(<phantom name="zone"><part name="b" collision_type="box"/></phantom>)"), 1);
    ASSERT_EQ(set.descriptions.size(), 2u);
    const PhysicDescription& door = *set.descriptions[0];
    EXPECT_EQ(door.body_template.name, idstring("door"));
    ASSERT_EQ(door.shape_parts.size(), 1u);
    EXPECT_EQ(door.shape_parts[0]->kind(), plat::physics::SHAPE_CONVEX_VERTICES);
    EXPECT_EQ(set.body_index(idstring("door")), 0);
    EXPECT_EQ(set.description_index(idstring("door")), 0);
    // Bodies and phantoms are numbered apart: zone is the second description but the first
    // phantom.
    EXPECT_EQ(set.phantom_index(idstring("zone")), 0);
    EXPECT_EQ(door.body_template.ray_type_mask & 2u, 0u) << "bodies lose the phantom ray type";
    EXPECT_EQ(set.descriptions[1]->body_template.ray_type_mask & 1u, 0u) << "phantoms lose the body ray type";
    // The reserved world name gives -1 and an unknown name gives -2, so a caller can tell the two
    // apart.
    EXPECT_EQ(set.body_index(idstring("@world")), -1);
    EXPECT_EQ(set.body_index(idstring("nothing")), -2);

    // A body naming a missing object adds nothing.
    EXPECT_EQ(parse(R"(<body name="ghost"><part name="b"/><part name="missing"/></body>)"), 2);
    EXPECT_EQ(set.descriptions.size(), 2u);
}

// The pattern a* matches a1 and a2, and each becomes a body named after its object with the
// friction set on the group. A pattern that matches nothing does not spoil the rest of the group.
TEST_F(PhysicDescriptions, GroupsMakeOneBodyPerMatchingObject)
{
    EXPECT_EQ(
        parse(
            R"(<bodies friction="0.2"><x name="a*" collision_type="sphere"/><x name="none_such"/></bodies>)"),
        0);
    ASSERT_EQ(set.descriptions.size(), 2u);
    EXPECT_EQ(set.body_index(idstring("a1")), 0);
    EXPECT_EQ(set.body_index(idstring("a2")), 1);
    EXPECT_FLOAT_EQ(set.descriptions[1]->body_template.friction, 0.2f);
    // Shadow casters are never parts.
    parse(R"(<collidable_group><x name="shadow" collision_type="box"/></collidable_group>)");
    EXPECT_EQ(set.descriptions.size(), 2u);
}

TEST_F(PhysicDescriptions, CollisionTypesAndMassRules)
{
    struct Case
    {
        const char* name;
        const char* keys;
        int kind;     // shape kind of the part, -1 for none
        // -1 skips the check. The cube has volume 1 and surface 6, so wood weighs 600 by volume,
        // overriding the given 5, while a shell of 0.5 gives 6 * 0.5 = 3. With shell -1 neither
        // applies: the given 7 is kept, and without a given mass the result is 0.
        float mass;   // the description's mass
        // In the padding case the bounding radius 86.6 becomes 0.866, and 0.05 of padding plus
        // 0.01 of collision radius bring it to about 0.926.
        float radius; // part radius for spheres, -1 to skip
    };
    // A box of 100 engine units: 1 cubic physics unit.
    const Case cases[] = {
        {"box_in_sphere", R"(collision_type="box_in_sphere")", plat::physics::SHAPE_SPHERE, -1, -1},
        {"type wins", R"(collision_type="sphere" type="box")", plat::physics::SHAPE_BOX, -1, -1},
        {"unknown type", R"(collision_type="blob")", -1, 1.0f, -1},
        {"wood by volume", R"(collision_type="box" material="wood" mass="5")", plat::physics::SHAPE_BOX,
         600.0f, -1},
        {"wood shell", R"(collision_type="box" material="wood" shell="0.5")", plat::physics::SHAPE_BOX, 3.0f,
         -1},
        {"given mass kept", R"(collision_type="box" shell="-1" mass="7")", plat::physics::SHAPE_BOX, 7.0f,
         -1},
        {"material, no shell", R"(collision_type="box" material="wood" shell="-1")", plat::physics::SHAPE_BOX,
         0.0f, -1},
        {"padding", R"(collision_type="sphere" padding="5")", plat::physics::SHAPE_SPHERE, -1,
         50.0f * std::sqrt(3.0f) * 0.01f + 0.06f},
    };
    for (const Case& c : cases) {
        set.clear();
        parse(std::string("<body name=\"b\"><p name=\"b\" ") + c.keys + "/></body>");
        ASSERT_EQ(set.descriptions.size(), 1u) << c.name;
        const PhysicDescription& d = *set.descriptions[0];
        // An unknown collision type still leaves a description, with mass 1 but without a part.
        if (c.kind < 0) {
            EXPECT_TRUE(d.shape_parts.empty()) << c.name;
        } else {
            ASSERT_EQ(d.shape_parts.size(), 1u) << c.name;
            EXPECT_EQ(d.shape_parts[0]->kind(), c.kind) << c.name;
        }
        if (c.mass >= 0) {
            // The small constant keeps the tolerance above zero when the expected mass is 0.
            EXPECT_NEAR(d.mass_properties.mass, c.mass, c.mass * 1e-4f + 1e-6f) << c.name;
        }
        if (c.radius >= 0) {
            EXPECT_NEAR(d.shape_parts[0]->radius(), c.radius, 1e-5f) << c.name;
        }
    }
}

// An object with an empty bounding volume and parts without a radius (the
// padding takes the templates' collision radius away) still gives its
// part: a sphere, box or capsule of no extent.
TEST_F(PhysicDescriptions, PartsOfNoExtentAreBuilt)
{
    add(new DescriptionTestModel("speck", 0.0f));
    struct Case
    {
        const char* type;
        int kind;
    };
    const Case cases[] = {{"sphere", plat::physics::SHAPE_SPHERE},
                          {"box", plat::physics::SHAPE_BOX},
                          {"capsule", plat::physics::SHAPE_CAPSULE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        set.clear();
        // A padding of -1 engine unit is -0.01 physics units, which cancels the collision radius
        // of 0.01 and leaves exactly 0.
        ASSERT_NO_THROW(parse(std::string("<body name=\"speck\"><p name=\"speck\" collision_type=\"") + c.type +
                              "\" padding=\"-1\" mass=\"2\"/></body>"));
        ASSERT_EQ(set.descriptions.size(), 1u);
        const PhysicDescription& d = *set.descriptions[0];
        ASSERT_EQ(d.shape_parts.size(), 1u);
        EXPECT_EQ(d.shape_parts[0]->kind(), c.kind);
        EXPECT_EQ(d.shape_parts[0]->radius(), 0.0f);
        // The volume is zero here, so a division by it while working out the mass would show up as
        // NaN.
        EXPECT_FALSE(std::isnan(d.mass_properties.mass));
    }
}

TEST_F(PhysicDescriptions, PointMassesAndTheReferenceFrame)
{
    parse(R"(<body name="b"><p name="b" collision_type="box" shell="-1" mass="1"/>
             <p name="marker" mass="0.0005"/></body>)");
    ASSERT_EQ(set.descriptions.size(), 1u);
    EXPECT_FLOAT_EQ(set.descriptions[0]->mass_properties.mass, 1.0f)
        << "a point mass below 0.001 adds nothing";
    set.clear();
    parse(R"(<body name="b"><p name="b" collision_type="box" shell="-1" mass="2"/>
             <p name="marker" mass="2"/></body>)");
    const PhysicDescription& d = *set.descriptions[0];
    EXPECT_FLOAT_EQ(d.mass_properties.mass, 4.0f);
    // Two equal masses at heights 0 and 2 balance at (2 * 0 + 2 * 2) / 4 = 1.
    EXPECT_NEAR(d.mass_properties.centre_of_mass.z, 1.0f, 1e-5f) << "halfway to the marker 2 units up";
    // Parsing changes the scene itself: the marker had no parent before. Its world position has to
    // survive the move, so the local transform must be made relative to the new parent.
    EXPECT_EQ(by_name["marker"]->parent, by_name["b"]) << "a stray root joins the default object";
    EXPECT_NEAR(by_name["marker"]->world.translation().z, 200.0f, 1e-3f);
}

TEST_F(PhysicDescriptions, ManyPartsFoldIntoOneListShape)
{
    parse(R"(<body name="b"><p name="b" collision_type="box"/><p name="c" collision_type="sphere"/>
             <p name="lamp" collision_type="capsule"/></body>)");
    PhysicDescription& d = *set.descriptions[0];
    ASSERT_EQ(d.shape_parts.size(), 3u);
    plat::physics::Shape* first = d.shape();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->kind(), plat::physics::SHAPE_LIST);
    EXPECT_EQ(first->child_count(), 3u);
    // Later calls return the same pointer, so a caller can ask repeatedly without getting a new
    // list each time.
    EXPECT_EQ(d.shape(), first);
    EXPECT_EQ(d.shape(), first);
}

TEST_F(PhysicDescriptions, ConvexHullsAreTheSameEveryTimeAndTheGeneratorContinues)
{
    give_mesh("door_mesh", description_cube_mesh(50.0f));
    plat::crt_srand(1234);
    // This is the value the parser will draw first when it starts from seed 1234.
    const int first_draw = [] {
        plat::crt_srand(1234);
        const int v = plat::crt_rand();
        return v;
    }();
    plat::crt_srand(1234);
    parse(R"(<body name="d1"><p name="door_mesh" collision_type="convex"/></body>)");
    // The generator was reseeded with the value drawn before the jitter.
    plat::crt_srand(static_cast<std::uint32_t>(first_draw));
    // The first value after reseeding with first_draw is what a caller should see next once the
    // parse is over.
    const int expected_next = plat::crt_rand();
    plat::crt_srand(1234);
    parse(R"(<body name="d2"><p name="door_mesh" collision_type="convex"/></body>)");
    EXPECT_EQ(plat::crt_rand(), expected_next);
    ASSERT_EQ(set.descriptions.size(), 2u);
    const auto& a = set.descriptions[0]->shape_parts[0]->vertices();
    const auto& b = set.descriptions[1]->shape_parts[0]->vertices();
    ASSERT_EQ(a.size(), b.size());
    // Compares bytes and not values, so a difference in the last bit of a coordinate fails.
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof a[i]), 0);
    // Shell 0 and the default material weigh the hull by its volume.
    EXPECT_NEAR(set.descriptions[0]->mass_properties.volume, 1.0f, 1e-3f);
}

TEST_F(PhysicDescriptions, MeshPartsWithInvalidTrianglesAreEmpty)
{
    give_mesh("b", description_cube_mesh(50.0f, true));
    // The given mass of 3 with shell -1 would be kept for a box, but a part whose mesh is rejected
    // has no volume to carry it. The part stays in the list as an empty shape.
    parse(R"(<body name="b"><p name="b" collision_type="mesh_mopp" mass="3" shell="-1"/></body>)");
    ASSERT_EQ(set.descriptions.size(), 1u);
    ASSERT_EQ(set.descriptions[0]->shape_parts.size(), 1u);
    EXPECT_EQ(set.descriptions[0]->shape_parts[0]->kind(), plat::physics::SHAPE_EMPTY);
    EXPECT_EQ(set.descriptions[0]->mass_properties.mass, 0.0f) << "no volume, no mass";
}

TEST_F(PhysicDescriptions, MeshPartsCarryTheirTreeAndWelding)
{
    give_mesh("b", description_cube_mesh(50.0f));
    parse(R"(<body name="b" welded="true"><p name="b" collision_type="mesh_mopp"/></body>)");
    ASSERT_EQ(set.descriptions.size(), 1u);
    plat::physics::Shape* part = set.descriptions[0]->shape_parts[0];
    // The welded attribute on the body wraps the mesh in a welder, so the mesh itself is child 0.
    ASSERT_EQ(part->kind(), plat::physics::SHAPE_WELDER);
    const plat::physics::Shape* mesh = part->child(0);
    EXPECT_EQ(mesh->kind(), plat::physics::SHAPE_MOPP);
    // The query box reaches 1 unit each way and the cube only 0.5, so all 12 triangles are
    // counted.
    EXPECT_EQ(mesh->count_triangles_in_box({-1, -1, -1}, {1, 1, 1}), 12);
    EXPECT_NEAR(mesh->radius(), 0.01f, 1e-7f);
}

} // namespace

namespace {

// Searches depth first, because the mesh can be the part itself or sit below a wrapper such as the
// welder. A null shape or a tree without a mesh gives null, and the first match in child order
// wins.
const plat::physics::Shape* description_find_mesh(const plat::physics::Shape* shape)
{
    if (!shape || shape->kind() == plat::physics::SHAPE_MOPP)
        return shape;
    for (std::size_t i = 0; i < shape->child_count(); ++i)
        if (const plat::physics::Shape* found = description_find_mesh(shape->child(i)))
            return found;
    return nullptr;
}

// A mesh is cooked when three things hold together: the mode is 1 or 2, hardware is claimed and
// the element is a body. The cases below break one condition at a time.
TEST_F(PhysicDescriptions, MirroredMeshPartsAreCookedForHardwareWhileTheyLoad)
{
    struct Case
    {
        const char* name;
        int mode;
        bool hardware;
        const char* element;
        bool cooked;
    } cases[] = {
        {"hardware in use", 1, true, "body", true},
        {"hardware or nothing", 2, true, "body", true},
        {"software only", 3, true, "body", false},
        {"no hardware", 1, false, "body", false},
        {"a phantom is never mirrored", 1, true, "phantom", false},
    };
    give_mesh("b", description_cube_mesh(50.0f));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The claim is static and outlasts the interface, so it is set anew for each case and
        // withdrawn at the end, or it would carry over into later tests.
        plat::effects::Sdk::set_hardware_claimed(c.hardware);
        tvx::NovodexInterface novodex(c.mode);
        set.clear();
        // The interface lives for one pass of the loop, so this pointer is replaced in each pass
        // and reset to null after the last.
        set.effect_scenes = &novodex;
        parse(std::string("<") + c.element + R"( name="b"><p name="b" collision_type="mesh_mopp"/></)" +
              c.element + ">");
        ASSERT_EQ(set.descriptions.size(), 1u);
        EXPECT_EQ(novodex.triangle_mesh_entries(), c.cooked ? 1u : 0u);
        const plat::physics::Shape* mesh = description_find_mesh(set.descriptions[0]->shape_parts[0]);
        ASSERT_NE(mesh, nullptr);
        if (c.cooked) {
            // The hardware mesh is in the cache: asking again cooks nothing.
            const int cooked = novodex.cook_count();
            EXPECT_NE(novodex.get_triangle_mesh(mesh, true), nullptr);
            EXPECT_EQ(novodex.cook_count(), cooked);
            EXPECT_EQ(cooked, 1);
        }
        // Drops the descriptions while the interface they were parsed with still exists.
        set.clear();
    }
    set.effect_scenes = nullptr;
    plat::effects::Sdk::set_hardware_claimed(false);
}

} // namespace
