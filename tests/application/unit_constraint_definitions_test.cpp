// Constraints of a unit's scene model in the running game: a body name that
// names no body joins the other body to the static world, an element of an
// unknown constraint type is read and builds nothing, and limits given the
// wrong way round are taken as written. Every such unit spawns; standard
// error names the file, the line and what was wrong.
#include "application/application.h"
#include "application/support/test_application.h"
#include "physics/constraints.h"
#include "physics/physic.h"
#include "utility/problem_list.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// Three unit types share one cube model and differ only in the constraints text that gate() puts
// into their model files. The test spawns each through the script, asks the script which
// constraints the unit has, and compares the messages gathered by the problem reporter with the
// expected one. It then spawns the mistyped unit once more and searches the constraint manager for
// the pair of bodies its hinge joined.
const char* const constraint_units_script =
    "import Math, World;\n"
    "init() { }\n"
    "spawn(name, x) { return World.spawn_unit(name, Math.Vector3(x, 0, 0), Math.RotationYPR(0, 0, 0)); }\n"

    "has(u, name) { return u.has_constraint(name); }\n";

class UnitConstraintDefinitions : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("unit_constraint_definitions");
        write_standard_files(constraint_units_script);
        write("data/models/gate.tarvex", cube_model_file("gate"));
        write("data/units/u_gates.xml", "<units>"
                                         "<unit name='mistyped'><model file='data\\models\\mistyped.xml'/></unit>"
                                         "<unit name='unknown'><model file='data\\models\\unknown.xml'/></unit>"
                                         "<unit name='reversed'><model file='data\\models\\reversed.xml'/></unit>"
                                         "</units>");
        gate("mistyped", "<hinge name='swing' body_a='leaf' body_b='post'/>");
        gate("unknown", "<wobble name='shake' body_a='leaf' body_b='frame'/>\n"
                        "<hinge name='swing' body_a='leaf' body_b='frame'/>");
        // The hinge runs from 30 down to -30 and the slide from 5 down to -5, while the ragdoll
        // gives minimums only.
        gate("reversed", "<limited_hinge name='swing' body_a='leaf' body_b='frame' min_angle='30' max_angle='-30'/>"
                         "<prismatic name='slide' body_a='leaf' body_b='frame' min_limit='5' max_limit='-5'/>"
                         "<ragdoll name='limp' body_a='leaf' body_b='frame' twist_min='40' plane_min='50'/>");
        // Set before the application starts, so messages from the start and from the spawns both
        // land in the list. The reporter captures this fixture, so TearDown must put the old one
        // back before the fixture is gone.
        previous = tvx::set_problem_reporter([this](const std::string& p) { problems.push_back(p); });
        ASSERT_TRUE(init_application());
        start_main_script();
        world = app->world();
        ASSERT_NE(world, nullptr);
        world->create_physics_world();
    }
    void TearDown() override { tvx::set_problem_reporter(previous); }
    // A gate: a fixed frame and a swinging leaf, joined as the constraints
    // (on the model file's line 2) say.
    void gate(const std::string& name, const std::string& constraints)
    {
        // The constraints stand ahead of the bodies they name, so each name refers to an element
        // further down the file. The bodies are always 'frame' and 'leaf'; any other name matches
        // nothing.
        write("data/objects/data/models/" + name + ".xml",
              "<dynamic_object><tarvex file='data/models/gate.tarvex' orientation_object=''/><object name='gate'/>\n"
              "<constraints>" +
                  constraints +
                  "</constraints>"
                  "<body name='frame' fixed='true'><part name='gate' collision_type='box'/></body>"
                  "<body name='leaf'><part name='gate' collision_type='box'/></body>"
                  "</dynamic_object>");
    }
    // Joins every message that contains the text, one to a line; an empty result means that none
    // did.
    std::string problems_with(const std::string& text) const
    {
        std::string out;
        for (const std::string& p : problems)
            if (p.find(text) != std::string::npos)
                out += p + "\n";
        return out;
    }

    tvx::World* world = nullptr;
    std::vector<std::string> problems;
    tvx::ProblemReporter previous;
};

TEST_F(UnitConstraintDefinitions, ConstraintsTheSystemCannotJoinAsWrittenStillLetTheUnitSpawn)
{
    // Names in made must be found on the unit through the script, and names in not_made must not
    // be.
    const struct
    {
        const char* type;
        std::vector<const char*> made;
        std::vector<const char*> not_made;
        const char* problem; // "" when nothing is wrong
    } cases[] = {
        {"mistyped", {"swing"}, {}, "mistyped.xml: line 2: constraint 'swing' (hinge): no body named 'post'"},
        {"unknown", {"swing"}, {"shake"}, "unknown.xml: line 2: constraint 'shake' (wobble): unknown constraint type"},
        {"reversed", {"swing", "slide", "limp"}, {}, ""},
    };
    for (const auto& c : cases) {
        // Each case is judged by the messages of its own spawn, without those of the start or of
        // earlier cases.
        problems.clear();
        tvx::Unit* unit = spawn_by_script(c.type, 0.0f);
        ASSERT_NE(unit, nullptr) << c.type;
        const ScriptValue u(static_cast<tvx::script::LibraryHelper*>(unit));
        for (const char* name : c.made)
            EXPECT_TRUE(call("has", {u, ScriptValue(idstring(name))}).to_boolean()) << c.type << " " << name;
        for (const char* name : c.not_made)
            EXPECT_FALSE(call("has", {u, ScriptValue(idstring(name))}).to_boolean()) << c.type << " " << name;
        // With no problem expected, only messages that mention a constraint fail the case; others
        // are let through.
        if (*c.problem != '\0')
            EXPECT_FALSE(problems_with(c.problem).empty()) << c.type << ": " << ::testing::PrintToString(problems);
        else
            EXPECT_TRUE(problems_with("constraint").empty()) << c.type << ": " << ::testing::PrintToString(problems);
    }
    // The mistyped name joins the leaf to the static world: its constraint's
    // second body is the World's world body.
    tvx::Unit* mistyped = spawn_by_script("mistyped", 500.0f);
    // This is a second mistyped unit, placed 500 along x from the ones spawned at 0. The search
    // below compares with this unit's own leaf, so the first unit's hinge cannot satisfy it.
    ASSERT_NE(mistyped, nullptr);
    tvx::ConstraintManager* manager = tvx::ConstraintManager::instance();
    ASSERT_NE(manager, nullptr);
    ASSERT_NE(mistyped->model_instance(), nullptr);
    tvx::Body* leaf = mistyped->model_instance()->body(idstring("leaf"));
    ASSERT_NE(leaf, nullptr);
    ASSERT_NE(world->anchor_body(), nullptr);
    bool joined_to_world = false;
    // Both pointers start as null for each slot, so a slot that fills in nothing cannot match: the
    // leaf and the anchor body were checked to be non-null above. The order counts too, with the
    // leaf as first body and the world's as second, as in body_a and body_b.
    for (std::int32_t slot = 0; slot < 64; ++slot) {
        tvx::Body* a = nullptr;
        tvx::Body* b = nullptr;
        manager->constrained_bodies(slot, a, b);
        if (a == leaf && b == world->anchor_body())
            joined_to_world = true;
    }
    EXPECT_TRUE(joined_to_world);
}

} // namespace
