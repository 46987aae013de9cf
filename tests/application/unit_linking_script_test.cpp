// Units linked from scripts in the running game: the object forms of `link`
// hang a unit's objects below an object of another unit, the coinciding form
// puts one of its objects on that object, and `unlink` sets every object
// free where it stands.
#include "application/application.h"
#include "application/support/test_application.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "scene/object_database.h"
#include "scene_models/scene_model_instance.h"
#include "script/script_value.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// One model of a model file: a cube of the name, placed at the offset from
// its parent model (-1: a top-level model).
struct LinkingTestPiece
{
    std::string name;
    // Relative to the parent: a grip at z = 30 below a root at z = 0 stands 30 above that root
    // wherever the root goes.
    tvx::Vector3 offset;
    // An index into the same list. The parent has to come before its children, because the pieces
    // are built in order and the parent's model is looked up among those already built.
    int parent = -1;
};

// Builds the models in order, links each to its parent, and returns the bytes of an object
// database holding all of them, ready to be written out as a model file.
std::string linking_test_models_file(const std::vector<LinkingTestPiece>& pieces)
{
    std::vector<tvx::BuiltModel> built;
    built.reserve(pieces.size());
    for (const LinkingTestPiece& piece : pieces) {
        tvx::ModelDescription d;
        d.name = piece.name;
        // Bits 0, 1 and 2 of the corner's number choose the sign of x, y and z, so corner 5 is (1,
        // -1, 1). The cube is 2 units a side about its own origin.
        for (int i = 0; i < 8; ++i)
            d.positions.push_back({i & 1 ? 1.0f : -1.0f, i & 2 ? 1.0f : -1.0f, i & 4 ? 1.0f : -1.0f});
        // Two triangles a face, in the order -z, +z, -y, +y, -x, +x, each wound counter-clockwise
        // as seen from outside the cube. The numbers depend on the corner order of the loop above.
        d.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                     2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
        d.parts = {{0, 12, 0, 8, 0}};
        d.materials = {"paint"};
        built.push_back(tvx::build_model(d));
        // The offset and the parent link have to be in place before the world transform is
        // updated. The parent's own transform is already current, since it was built in an earlier
        // round.
        built.back().model->local.set_translation(piece.offset);
        if (piece.parent >= 0)
            built.back().model->link(built[std::size_t(piece.parent)].model);
        built.back().model->update_world_transform();
    }
    // One model may bring several objects, so the lists are joined into one before saving.
    std::vector<tvx::PersistentObject*> objects;
    for (const tvx::BuiltModel& model : built)
        for (tvx::PersistentObject* object : model.object_list())
            objects.push_back(object);
    tvx::Archive out("database", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, objects);
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    // The length is passed along because the binary data may contain zero bytes, at which a string
    // made from the pointer alone would end.
    return std::string(reinterpret_cast<const char*>(store->data()), out.size());
}

// One step of a case: the body of a function of the post p and the rider r,
// and what it answers ("nil" for nil). The World runs a frame after each.
struct LinkingStep
{
    // A whole function body, so it has to hold its own return statement when an answer is wanted.
    const char* body;
    const char* expected;
};

struct LinkingCase
{
    const char* what;
    // The steps of a case run in order on the same two units, so each one sees what the steps
    // before it left behind.
    std::vector<LinkingStep> steps;
};

// The post stands at the origin with its hand 100 up; the rider stands 200
// along x with its grip 30 above its root and a pennant 10 beside it.
const std::vector<LinkingCase>& linking_cases()
{
    // In the first case the grip goes to the hand at z = 100, so the root, 30 lower, comes to z =
    // 70. A length of 70 as well shows that the old x of 200 is gone. In the first unlinking case
    // the whole unit is linked, so moving the post to y = 50 carries the pennant, 10 beside the
    // root, to y = 60, and both stay there when freed.
    static const std::vector<LinkingCase> cases = {
        {"the grip of the rider is put on the hand; the root hangs below the hand 30 lower",
         {{"return p.link('hand', r, 'grip');", "true"},
          {"return gap(r.get_object('grip'), p.get_object('hand')).string + ' ' + "
           "(r.get_object('rider').parent() = p.get_object('hand')).string + ' ' + "
           "Math.round(r.position().z).string + ' ' + Math.round(r.position().len).string;",
           "0 true 70 70"},
          // The pennant is no part of the link: it stays where it was.
          {"return Math.round(r.get_object('pennant').world_pos().x).string + ' ' + "
           "free(r.get_object('pennant'));",
           "200 true"}}},
        {"link2 is link; the root put on the hand takes the hand's place",
         {{"return p.link2('hand', r, 'rider');", "true"},
          {"return gap(r.get_object('rider'), p.get_object('hand')).string + ' ' + "
           "Math.round(r.position().z).string;",
           "0 100"}}},
        {"a top-level object other than the root goes below the hand alone",
         {{"return p.link('hand', r, 'pennant');", "true"},
          {"return gap(r.get_object('pennant'), p.get_object('hand')).string + ' ' + "
           "Math.round(r.get_object('rider').world_pos().x).string + ' ' + "
           "free(r.get_object('rider'));",
           "0 200 true"}}},
        {"the keep flag and further arguments",
         {{"return p.link('hand', r, 'grip', true, 7);", "true"},
          {"return gap(r.get_object('grip'), p.get_object('hand'));", "0"},
          {"return p.link('hand', r, 'grip', false);", "true"},
          {"return gap(r.get_object('grip'), p.get_object('hand'));", "0"}}},
        {"a missing object or unit links nothing",
         {{"object none; return p.link('hand', r, 'no_such_object').string + ' ' + p.link('no_such_object', r, "
           "'grip').string + ' ' + p.link('hand', none, 'grip').string;",
           "false false false"},
          {"return free(r.get_object('rider')) + ' ' + "
           "Math.round(r.get_object('grip').world_pos().x).string;",
           "true 200"}}},
        {"a unit cannot put its objects on its own objects",
         {{"return r.link('grip', r, 'pennant').string + ' ' + r.link('grip', r).string;", "false false"},
          {"return free(r.get_object('rider')) + ' ' + free(r.get_object('pennant'));", "true true"}}},
        {"unlinking sets every top-level object free where it stands",
         {{"return p.link('hand', r);", "true"},
          {"p.set_position(Math.Vector3(0, 50, 0));", "nil"},
          {"r.unlink();", "nil"},
          {"return free(r.get_object('rider')) + ' ' + "
           "free(r.get_object('pennant')) + ' ' + "
           "Math.round(r.get_object('pennant').world_pos().y).string + ' ' + "
           "Math.round(r.get_object('rider').world_pos().y).string + ' ' + Math.round(r.position().y).string;",
           "true true 60 50 50"}}},
        {"unlinking a coinciding link sets the hung root free where it stands",
         {{"return p.link('hand', r, 'grip');", "true"},
          {"r.unlink();", "nil"},
          {"return free(r.get_object('rider')) + ' ' + "
           "Math.round(r.position().z).string + ' ' + Math.round(r.get_object('grip').world_pos().z).string;",
           "true 70 100"}}},
    };
    return cases;
}

// Puts each step into a script function of its own, numbered straight through all cases: the first
// case has three steps, step0 to step2, so the second begins at step3. The test counts the same
// way, so both have to walk the list in the same order.
std::string linking_script()
{
    // The helper gap is a rounded distance, so 0 means the objects coincide to within about half a
    // unit. The helper free answers with a string rather than a truth value, so that steps can
    // join it to other text. The last two functions serve the animation test.
    std::string text = "import Math, World;\n"
                       "init() { }\n"
                       "spawn(name, x) { return World.spawn_unit(name, Math.Vector3(x, 0, 0), "
                       "Math.RotationYPR(0, 0, 0)); }\n"
                       "gap(a, b) { return Math.round((a.world_pos() - b.world_pos()).len); }\n"
                       "free(o) { if (o.parent()) { return 'false'; } return 'true'; }\n"
                       "object_link(p, r) { return p.link('hand', r); }\n"
                       "coinciding_link(p, r) { return p.link('hand', r, 'grip'); }\n";
    int index = 0;
    for (const LinkingCase& c : linking_cases())
        for (const LinkingStep& step : c.steps)
            text += "step" + std::to_string(index++) + "(p, r) { " + step.body + " }\n";
    return text;
}

class UnitLinkingInGame : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("unit_linking");
        write_standard_files(linking_script());
        write("data/units/u_post.xml", "<unit name='post'><model file='data\\models\\post.xml'/></unit>");
        write("data/objects/data/models/post.xml",
              "<dynamic_object><tarvex file='data/models/post.tarvex' orientation_object=''/>"
              "<object name='post'/><object name='hand'/></dynamic_object>");
        // The hand's parent is piece 0, the post, so it moves with the post.
        write("data/models/post.tarvex", linking_test_models_file({{"post", {}, -1}, {"hand", {0, 0, 100}, 0}}));
        write("data/units/u_rider.xml", "<unit name='rider'><model file='data\\models\\rider.xml'/></unit>");
        write("data/objects/data/models/rider.xml",
              "<dynamic_object><tarvex file='data/models/rider.tarvex' orientation_object=''/>"
              "<object name='rider'/><object name='grip'/><object name='pennant'/></dynamic_object>");
        // The pennant has no parent, which gives the rider a second top-level object besides its
        // root. The cases need it to tell links that move the whole unit from links that move one
        // object.
        write("data/models/rider.tarvex",
              linking_test_models_file({{"rider", {}, -1}, {"grip", {0, 0, 30}, 0}, {"pennant", {0, 10, 0}, -1}}));
        ASSERT_TRUE(init_application());
        start_main_script();
        world = app->world();
        ASSERT_NE(world, nullptr);
    }

    tvx::Unit* spawn(const char* type, float x)
    {
        return spawn_by_script(type, x);
    }

    tvx::World* world = nullptr;
};

TEST_F(UnitLinkingInGame, ObjectFormsPlaceTheUnitAndUnlinkingSetsItFree)
{
    // Never reset between cases, because the step functions are numbered through all of them.
    int index = 0;
    for (const LinkingCase& c : linking_cases()) {
        // Each case gets a fresh pair, so no link or moved position carries over from the case
        // before.
        tvx::Unit* post = spawn("post", 0.0f);
        tvx::Unit* rider = spawn("rider", 200.0f);
        ASSERT_TRUE(post != nullptr && rider != nullptr);
        world->update(1.0f / 60.0f);
        for (const LinkingStep& step : c.steps) {
            // A step that fails does not end the test, so the count stays in line with the script
            // and the remaining steps still run.
            EXPECT_EQ(outcome("step" + std::to_string(index++), {ScriptValue(post), ScriptValue(rider)}),
                      step.expected)
                << c.what << ": " << step.body;
            // Lets a step's change pass through an update before the next step reads it, as when
            // the post is moved in one step and the rider unlinked in the next.
            world->update(1.0f / 60.0f);
        }
        world->delete_all_units();
    }
}

// An object link hands the physics of the linked unit, and of the units
// linked below it, their animation at their next update.
TEST_F(UnitLinkingInGame, ObjectFormsReleaseTheAnimationsOfTheLinkedUnits)
{
    // Labels for failure messages, in the order of the loop: form 0 calls object_link and form 1
    // calls coinciding_link.
    const char* const forms[] = {"two arguments", "coinciding"};
    for (int form = 0; form < 2; ++form) {
        tvx::Unit* post = spawn("post", 0.0f);
        tvx::Unit* rider = spawn("rider", 200.0f);
        tvx::Unit* passenger = spawn("rider", 300.0f);
        ASSERT_TRUE(post != nullptr && rider != nullptr && passenger != nullptr);
        world->update(1.0f / 60.0f);
        // The passenger is hung below the rider first, to show that the release reaches units
        // further down. This link names no object, and the checks below establish that it leaves
        // no release pending.
        ASSERT_TRUE(rider->link(passenger));
        // A unit whose model instance is missing or of another type counts as not pending.
        const auto pending = [](tvx::Unit* unit) {
            auto* instance = dynamic_cast<tvx::SceneModelInstance*>(unit->model_instance());
            return instance != nullptr && instance->release_animation_pending();
        };
        ASSERT_FALSE(pending(rider));
        ASSERT_FALSE(pending(passenger));
        ASSERT_FALSE(pending(post));
        // No update may come between this call and the checks after it, since the pending release
        // is carried out at the next one.
        const std::string linked = outcome(form == 0 ? "object_link" : "coinciding_link",
                                           {ScriptValue(post), ScriptValue(rider)});
        ASSERT_EQ(linked, "true") << forms[form];
        EXPECT_TRUE(pending(rider)) << forms[form];
        EXPECT_TRUE(pending(passenger)) << forms[form];
        // The post is only linked to, so its own animation is left alone.
        EXPECT_FALSE(pending(post)) << forms[form];
        world->delete_all_units();
    }
}

} // namespace
