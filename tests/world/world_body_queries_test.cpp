// Body and unit queries through the World: the shapes, slot masks, options
// and the ignored unit of the script grammar, the run modes and their
// collectors, and argument errors.
#include "physics/body_template.h"
#include "physics/physic.h"
#include "platform/physics/physics_shape.h"
#include "script/class_number.h"
#include "script/class_string.h"
#include "script/script_errors.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "support/temp_folder_vfs_test.h"
#include "support/world_test_rig.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_model.h"
#include "world/units/unit_mover.h"
#include "scene/object3d.h"
#include "world/world.h"
#include "world/world_body_queries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace {

using tvx::Matrix4;
using tvx::Vector3;
using tvx::script::idstring;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;
namespace pp = plat::physics;

ScriptValue text(const char* t)
{
    return tvx::script::ClassString::make_value(std::string(t));
}
ScriptValue vec(float x, float y, float z)
{
    return tvx::script::ClassVector3::make_value(Vector3{x, y, z});
}
ScriptValue num(float n)
{
    return ScriptValue(n);
}

// A unit's model of a root object only.
class QueryRootModel : public tvx::UnitModel
{
  public:
    QueryRootModel() : root(idstring("root")) {}
    tvx::Object3D* root_object() const override { return const_cast<tvx::Object3D*>(&root); }
    tvx::Object3D root;
};

// A mover that goes wherever it is asked to.
class QueryFollowMover : public tvx::Mover
{
  public:
    QueryFollowMover(tvx::Unit* unit, const Vector3& at) : Mover(tvx::CapsuleMoverData(), unit, at) {}
    bool find_free_position(float, Vector3* out) override
    {
        if (out != nullptr)
            *out = position;
        return true;
    }
    bool is_on_floor() const override { return true; }
    void update(float, const Vector3& displacement, const tvx::GQuat& q) override
    {
        position += displacement;
        rotation = q;
    }
};

class WorldBodyQueries : public test_support::TempFolderVfsTest, protected world_test::WorldTestRig
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        write("models/box.xml", "<model/>");
        write("units/u_q.xml",
              "<units><unit name='crate' slot='2' radius='50'><model file='models\\box.xml'/></unit>"
              "<unit name='barrel' slot='3' radius='50'><model file='models\\box.xml'/></unit>"
              "</units>");
        database.create("units");
        world_test::WorldSetup setup;
        setup.texture_folder = "";
        setup.units = &database;
        setup.physics_world = true;
        make_world(setup);
        // a: slot 2 at the origin with two bodies (one 300 out along x);
        // b: slot 3 at x 200 with one body; c: slot 3, disabled, at x 100;
        // a body without a unit at x 50.
        a = spawn("crate", {0, 0, 0}, "a");
        b = spawn("barrel", {200, 0, 0}, "b");
        c = spawn("barrel", {100, 0, 0}, "c");
        add_body("a0", a, {0, 0, 0});
        add_body("a1", a, {300, 0, 0});
        add_body("b0", b, {200, 0, 0});
        add_body("c0", c, {100, 0, 0});
        add_body("loose", nullptr, {50, 0, 0});
        c->set_enabled(false);
    }
    void TearDown() override
    {
        for (auto& body : bodies)
            if (body->enabled())
                world->remove_body(body.get());
        bodies.clear();
        release_world();
        TempFolderVfsTest::TearDown();
    }
    void write(const std::string& path, const std::string& content)
    {
        std::filesystem::create_directories((root / path).parent_path());
        std::ofstream(root / path, std::ios::binary) << content;
    }
    tvx::Unit* spawn(const char* type, const Vector3& at, const char* name)
    {
        tvx::Unit* unit = world->spawn_unit(idstring(type), at, {}, {});
        EXPECT_NE(unit, nullptr);
        unit->apply_position(at);
        unit->name = idstring(name);
        return unit;
    }
    void add_body(const char* name, tvx::Unit* unit, const Vector3& at)
    {
        tvx::BodyTemplate t;
        t.name = idstring(name);
        t.flags |= tvx::body_flags::fixed;
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        pp::Shape* shape = pp::make_box({0.1f, 0.1f, 0.1f}, 0.0f);
        auto body = std::make_unique<tvx::Body>(shape, 1.0f, pp::Vec3{}, inertia, t, nullptr);
        shape->release();
        body->rigid_body()->set_motion_type(pp::MOTION_FIXED);
        body->rigid_body()->set_position_and_rotation(tvx::to_physics_vector(at), {});
        body->set_unit(unit);
        world->add_body(body.get());
        bodies.push_back(std::move(body));
    }
    // The names of what a script query found, in order, blank-separated.
    static std::string body_names(tvx::script::ScriptVector* found)
    {
        std::unique_ptr<tvx::script::ScriptVector> owned(found);
        std::string out;
        for (const ScriptValue& v : found->elements)
            out += (out.empty() ? "" : " ") + tvx::script::value_cast<tvx::Body*>(v)->name.str();
        return out;
    }
    static std::string unit_names(tvx::script::ScriptVector* found)
    {
        std::unique_ptr<tvx::script::ScriptVector> owned(found);
        std::string out;
        for (const ScriptValue& v : found->elements)
            out += (out.empty() ? "" : " ") + tvx::script::value_cast<tvx::Unit*>(v)->name.str();
        return out;
    }
    ScriptValue unit_value(tvx::Unit* u) { return ScriptValue(static_cast<tvx::script::LibraryHelper*>(u)); }

    tvx::UnitDatabase database;
    std::vector<std::unique_ptr<tvx::Body>> bodies;
    tvx::Unit* a = nullptr;
    tvx::Unit* b = nullptr;
    tvx::Unit* c = nullptr;
};

TEST_F(WorldBodyQueries, ScriptArgumentsChooseShapesSlotsAndOptions)
{
    using Query = std::function<tvx::script::ScriptVector*(const ScriptValueVector&, const char*)>;
    struct Case
    {
        const char* name;
        Query query;
        bool bodies;
        std::function<ScriptValueVector()> args;
        const char* expected;
    };
    const Query find_bodies = [this](const ScriptValueVector& v, const char* m) {
        return tvx::script_find_bodies(world->sphere_caster(), v, m);
    };
    const Query find_units = [this](const ScriptValueVector& v, const char* m) {
        return tvx::script_find_units(world->sphere_caster(), v, m);
    };
    const Query quick = [this](const ScriptValueVector& v, const char* m) {
        return tvx::script_find_units_quick(world->sphere_caster(), v, m);
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {"sphere, every slot; the body without a unit never counts", find_bodies, true,
         [] {
             return ScriptValueVector{text("sphere"), vec(0, 0, 0), num(250)};
         },
         "a0 c0 b0"},
        {"sphere, slot 3 only", find_bodies, true,
         [] {
             return ScriptValueVector{text("sphere"), vec(0, 0, 0), num(250), num(3)};
         },
         "c0 b0"},
        {"the unit given first is left out", find_bodies, true,
         [this] {
             return ScriptValueVector{unit_value(a), text("sphere"), vec(0, 0, 0), num(250)};
         },
         "c0 b0"},
        {"box, sorted from the origin", find_bodies, true,
         [] {
             return ScriptValueVector{text("aabb"), vec(150, -10, -10), vec(350, 10, 10)};
         },
         "b0 a1"},
        // Every body here is fixed: fixed bodies are in no simulation island.
        {"all", find_bodies, true, [] { return ScriptValueVector{text("all")}; }, ""},
        {"a position just outside", find_bodies, true,
         [] {
             return ScriptValueVector{text("sphere"), vec(0, 0, 0), num(195)};
         },
         "a0 c0"},
        {"intersect: the box reaches in", find_bodies, true,
         [] {
             return ScriptValueVector{text("intersect"), text("sphere"), vec(0, 0, 0), num(195)};
         },
         "a0 c0 b0"},
        {"Intersect is a shape keyword", find_bodies, true,
         [] {
             return ScriptValueVector{text("Intersect"), text("sphere"), vec(0, 0, 0), num(195)};
         },
         ""},
        {"a negative radius finds what its magnitude finds", find_bodies, true,
         [] {
             return ScriptValueVector{text("sphere"), vec(0, 0, 0), num(-250)};
         },
         "a0 c0 b0"},
        {"a negative cylinder radius", find_bodies, true,
         [] {
             return ScriptValueVector{text("cylinder"), vec(-10, 0, 0), vec(310, 0, 0), num(-20)};
         },
         "a0 c0 b0 a1"},
        {"quick, a negative radius", quick, false,
         [] {
             return ScriptValueVector{text("sphere"), vec(0, 0, 0), num(-150)};
         },
         "a"},
        {"radius not finite", find_bodies, true,
         [nan] {
             return ScriptValueVector{text("sphere"), vec(0, 0, 0), num(nan)};
         },
         ""},
        {"cylinder along x", find_bodies, true,
         [] {
             return ScriptValueVector{text("cylinder"), vec(-10, 0, 0), vec(310, 0, 0), num(20)};
         },
         "a0 c0 b0 a1"},
        // The physics world is never asked for a box that is not finite.
        {"capsule radius not finite", find_bodies, true,
         [] {
             return ScriptValueVector{text("capsule"), vec(-10, 0, 0), vec(310, 0, 0), num(INFINITY)};
         },
         ""},
        // The region of a unit is its model's bounding volume; these units'
        // models have no objects, so no volume: the region holds nothing
        // (the type's radius plays no part).
        {"a unit's region", find_bodies, true,
         [this] {
             return ScriptValueVector{text("unit"), unit_value(b)};
         },
         ""},
        {"a nil unit finds nothing", find_bodies, true,
         [] {
             return ScriptValueVector{text("unit"), ScriptValue()};
         },
         ""},
        {"a nil object finds nothing", find_bodies, true,
         [] {
             return ScriptValueVector{text("object"), ScriptValue()};
         },
         ""},
        {"units once, from any of their bodies", find_units, false,
         [] {
             return ScriptValueVector{text("sphere"), vec(300, 0, 0), num(10)};
         },
         "a"},
        {"units from bodies skip disabled units", find_units, false,
         [] {
             return ScriptValueVector{text("sphere"), vec(0, 0, 0), num(350)};
         },
         "a b"},
        {"disabled includes them", find_units, false,
         [] {
             return ScriptValueVector{text("disabled"), text("sphere"), vec(0, 0, 0), num(350)};
         },
         "a c b"},
        {"quick tests the unit's position only", quick, false,
         [] {
             return ScriptValueVector{text("sphere"), vec(300, 0, 0), num(10)};
         },
         ""},
        {"quick, enabled units", quick, false,
         [] {
             return ScriptValueVector{text("sphere"), vec(0, 0, 0), num(150)};
         },
         "a"},
        {"quick, options in any order", quick, false,
         [] {
             return ScriptValueVector{text("disabled"), text("intersect"), text("sphere"), vec(0, 0, 0),
                                      num(150)};
         },
         "a c"},
        {"quick, slot 2 and the ignored unit", quick, false,
         [this] {
             return ScriptValueVector{unit_value(a), text("sphere"), vec(0, 0, 0), num(350), num(2)};
         },
         ""},
    };
    for (const Case& k : cases) {
        tvx::script::ScriptVector* found = k.query(k.args(), "query");
        EXPECT_EQ(k.bodies ? body_names(found) : unit_names(found), k.expected) << k.name;
    }
}

// Missing arguments name the member; a value of the wrong type raises the
// script's conversion error as it stands, whichever query reads it.
TEST_F(WorldBodyQueries, ArgumentErrors)
{
    struct Case
    {
        const char* name;
        ScriptValueVector args;
        const char* message;
    };
    const Case cases[] = {
        {"no arguments", {}, "find_bodies: missing shape keyword"},
        {"no radius", {text("sphere"), vec(0, 0, 0)}, "find_bodies: missing sphere radius"},
        {"a number for a position",
         {text("sphere"), num(1), num(2)},
         "Value is not of type <vector3>, it is of type<number>"},
        {"a number for a corner",
         {text("aabb"), vec(0, 0, 0), num(2)},
         "Value is not of type <vector3>, it is of type<number>"},
        {"a text for a radius",
         {text("sphere"), vec(0, 0, 0), text("big")},
         "find_bodies: sphere radius must be"},
        {"a number for an object",
         {text("object"), num(3)},
         "Value is not of type <Object3D> it is of type <number>"},
        {"a number for a unit", {text("unit"), num(3)}, "Value is not of type <Unit> it is of type <number>"},
        {"only the option", {text("intersect")}, "find_bodies: missing shape keyword"},
    };
    using Query = std::function<tvx::script::ScriptVector*(const ScriptValueVector&, const char*)>;
    tvx::SphereCaster* caster = world->sphere_caster();
    const auto through_world = [caster](auto* find) {
        return Query(
            [caster, find](const ScriptValueVector& v, const char* m) { return find(caster, v, m); });
    };
    const std::pair<const char*, Query> queries[] = {
        {"find_bodies", through_world(tvx::script_find_bodies)},
        {"find_units", through_world(tvx::script_find_units)},
        {"find_units_quick", through_world(tvx::script_find_units_quick)}};
    for (const auto& [member, query] : queries)
        for (const Case& k : cases) {
            std::string expected = k.message;
            if (expected.rfind("find_bodies: ", 0) == 0)
                expected = member + expected.substr(std::string("find_bodies").size());
            try {
                delete query(k.args, member);
                ADD_FAILURE() << member << ", " << k.name << ": no error";
            } catch (const tvx::script::TSError& e) {
                EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u)
                    << member << ", " << k.name << ": " << e.what();
            }
        }
    EXPECT_THROW(delete tvx::script_find_phantoms(world->sphere_caster(), {num(1)}), tvx::script::TSError);
    std::unique_ptr<tvx::script::ScriptVector> none(
        tvx::script_find_phantoms(world->sphere_caster(), {vec(0, 0, 0), unit_value(a)}));
    EXPECT_TRUE(none->elements.empty());
}

// Units are sorted by where their root object is now: a unit whose own body
// moved its root since the unit's last update (the physics step writes the
// root's matrix, the unit's stored position follows only in its next
// update) sorts by the root's place, through find_units and
// find_units_quick alike. Units that did not move keep their places, and a
// unit whose mover carries its placement sorts by the place stored in it.
TEST_F(WorldBodyQueries, UnitsSortByTheirRootsPlaceNow)
{
    // a's model: a root object at the origin, as a scene model has.
    auto model = std::make_unique<QueryRootModel>();
    tvx::Object3D* root = &model->root;
    a->set_model_instance(std::move(model));
    a->apply_position({0, 0, 0});
    ASSERT_EQ(a->model_instance()->root_object(), root);
    ASSERT_FLOAT_EQ(root->local.translation().x, 0.0f);
    const auto units_near_origin = [this](auto* find) {
        return unit_names(find(world->sphere_caster(), {text("sphere"), vec(0, 0, 0), num(350)}, "query"));
    };
    EXPECT_EQ(units_near_origin(tvx::script_find_units), "a b");
    EXPECT_EQ(units_near_origin(tvx::script_find_units_quick), "a b");
    // The root moves to x 280, within the sphere and further out than b;
    // the unit's stored position stays at the origin.
    Matrix4 moved = root->local;
    moved.set_translation({280, 0, 0});
    root->local = moved;
    root->world = moved;
    ASSERT_FLOAT_EQ(a->position().x, 0.0f);
    EXPECT_EQ(units_near_origin(tvx::script_find_units), "b a");
    EXPECT_EQ(units_near_origin(tvx::script_find_units_quick), "b a");
    // With a mover the unit's place is the one stored in it: the origin.
    a->add_mover(std::make_unique<QueryFollowMover>(a, Vector3{0, 0, 0}), 0.0f);
    ASSERT_TRUE(a->placement_driven());
    EXPECT_EQ(units_near_origin(tvx::script_find_units), "a b");
    EXPECT_EQ(units_near_origin(tvx::script_find_units_quick), "a b");
}

// Counts items and ends, and keeps the items.
template <class T> struct WorldQueryTally : tvx::Collector<T>
{
    void take(const T& item) override { items.push_back(item); }
    void finish() override { ++finishes; }
    std::vector<T> items;
    int finishes = 0;
};

TEST_F(WorldBodyQueries, RunModesAndCollectors)
{
    {
        // A finder of kind none leaves the collector untouched.
        tvx::BodyFinder finder;
        WorldQueryTally<tvx::Body*> bodies_found;
        WorldQueryTally<tvx::Unit*> units_found;
        tvx::find_bodies_sorted(finder, bodies_found);
        tvx::find_units_from_bodies_sorted(finder, units_found);
        tvx::find_units_sorted(finder, units_found);
        EXPECT_EQ(bodies_found.finishes + units_found.finishes, 0);
    }
    {
        // Units from the broad phase: each unit once, after its first body
        // in the shape.
        tvx::BodyFinder finder;
        finder.caster = world->sphere_caster();
        finder.set_sphere({150, 0, 0}, 200);
        finder.units_by_bodies = true;
        WorldQueryTally<tvx::Unit*> found;
        tvx::find_units_from_bodies(finder, found);
        EXPECT_EQ(found.finishes, 1);
        EXPECT_EQ(std::set<tvx::Unit*>(found.items.begin(), found.items.end()),
                  (std::set<tvx::Unit*>{a, b, c}));
        EXPECT_EQ(found.items.size(), 3u);
    }
    {
        // Equal distances keep their order; the sort finishes once.
        WorldQueryTally<tvx::Body*> out;
        tvx::SortCollector<tvx::Body*> sorter({100, 0, 0}, &out);
        tvx::Body* b0 = bodies[2].get();
        tvx::Body* c0 = bodies[3].get();
        tvx::Body* a0 = bodies[0].get();
        for (tvx::Body* body : {b0, c0, a0})
            sorter.take(body);
        sorter.finish();
        EXPECT_EQ(out.items, (std::vector<tvx::Body*>{c0, b0, a0}));
        EXPECT_EQ(out.finishes, 1);
    }
    {
        // Phantom filter: the ignored unit's phantoms stay out.
        WorldQueryTally<tvx::Phantom*> out;
        tvx::IgnorePhantomUnitCollector filter(a, &out);
        filter.take(nullptr);
        filter.finish();
        EXPECT_TRUE(out.items.empty());
        EXPECT_EQ(out.finishes, 1);
    }
}

} // namespace
