// Unit views over a fake world: spawning (also when no unit comes), the
// detached and attached ways, enabling and disabling with the widget,
// placement, sort depth, material colours, set_unit and the script members.
#include "gui/unit_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gui/support/widget_scripts.h"
#include "gui/support/widget_test_tree.h"
#include "script/member_factory.h"
#include "script/script_vector3.h"
#include "utility/xml_document.h"
#include "render/model.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"

namespace {

using tvx::script::idstring;

// A unit's body: one root node over a child, and the flags the view sets.
class FakeUnitModel : public tvx::UnitModel
{
  public:
    // The child hangs under the root with no offset of its own, so a test can see whether placing
    // the root also reaches the nodes below it.
    FakeUnitModel() { child.link(&root); }
    void set_enabled(bool on) override
    {
        // The call is counted even if the flag does not change, so a test can catch a view that
        // disables its unit again every frame.
        enabled = on;
        ++enable_calls;
    }
    void set_visible(bool on) override { visible = on; }
    // The method is const but has to hand out a node that the view links and moves, hence the
    // cast. The models made here are not const objects, so writing through the pointer is allowed.
    tvx::Object3D* root_object() const override { return const_cast<tvx::Object3D*>(&root); }

    tvx::Object3D root;
    tvx::Object3D child;
    bool enabled = true;
    bool visible = true;
    int enable_calls = 0;
};

// A unit that counts its own frame passes.
class CountingUnit : public tvx::Unit
{
  public:
    explicit CountingUnit(std::int32_t id) : Unit(id) {}
    // Only counts. A view that runs its own detached unit brings this to 1 in one shown frame; for
    // an attached unit it must stay 0.
    void update() override { ++updates; }
    void post_update() override { ++post_updates; }
    int updates = 0;
    int post_updates = 0;
};

// The world as the view sees it: units it owns until the view detaches or
// deletes them.
class FakeWorld : public gui::UnitViewHost
{
  public:
    // The type is recorded before the request can be refused, so spawned_types counts requests and
    // not units. An empty type and "unknown" answer null, and no id is used up for them.
    tvx::Unit* spawn_unit(idstring type) override
    {
        spawned_types.push_back(type.str());
        if (type.empty() || type == idstring("unknown"))
            return nullptr;
        auto unit = std::make_unique<CountingUnit>(next_id++);
        unit->type = type;
        auto model = std::make_unique<FakeUnitModel>();
        unit->set_model_instance(std::move(model));
        // The raw pointer is taken before the unit moves into the list, because the unique_ptr is
        // null after the move.
        CountingUnit* made = unit.get();
        units.push_back(std::move(unit));
        return made;
    }
    // The call is counted in any case. With keep_deleted_units set the unit stays in the list, so
    // a test can go on to inspect what the view left behind on it.
    void delete_unit(tvx::Unit& unit) override
    {
        ++deleted;
        if (!keep_deleted_units)
            std::erase_if(units, [&](const auto& held) { return held.get() == &unit; });
    }
    // The unit must be one the world holds, since the search result is used directly. Ownership is
    // moved out first, so the erase removes just an empty slot and the unit lives on with the
    // caller.
    std::unique_ptr<tvx::Unit> detach_unit(tvx::Unit& unit) override
    {
        const auto found = std::find_if(units.begin(), units.end(), [&](const auto& u) { return u.get() == &unit; });
        std::unique_ptr<tvx::Unit> owned = std::move(*found);
        units.erase(found);
        ++detached;
        return owned;
    }
    // Has a counter apart from deleted, which lets the tests tell a unit owned and freed by the
    // view from one deleted through the world.
    void destroy_detached_unit(std::unique_ptr<tvx::Unit> unit) override
    {
        ++destroyed_detached;
        unit.reset();
    }
    void keep_active(tvx::Unit&) override { ++kept_active; }
    // Answers the flag that set_enabled last stored, so the view sees the effect of its own calls.
    // The cast holds because spawn_unit gives each unit a FakeUnitModel.
    bool instance_enabled(tvx::Unit& unit) override
    {
        return static_cast<FakeUnitModel*>(unit.model_instance())->enabled;
    }
    // Both corners are written even when the answer is false, so the view has to go by the
    // returned flag and not by the values.
    bool model_bounds(tvx::Unit&, tvx::Vector3& minimum, tvx::Vector3& maximum) override
    {
        minimum = bounds_min;
        maximum = bounds_max;
        return has_bounds;
    }
    void set_material_variable(tvx::Unit&, idstring material, idstring variable,
                               const tvx::script::ScriptValue& value) override
    {
        // Plays a unit without that material: the value is dropped before it is logged. Other
        // values are logged as material.variable=value, for example "body.fade=1000".
        if (material == idstring("missing"))
            return;
        sent.push_back(material.str() + "." + variable.str() + "=" + value.to_string());
    }
    void draw_detached(tvx::Unit& unit, float sort_depth, tvx::RenderDevice&) override
    {
        draws.push_back({&unit, sort_depth});
    }
    bool has_camera(const tvx::RenderDevice&) override { return camera; }
    // Every unit of this world answers the same model. Tests therefore set up its atoms before the
    // view spawns a unit, and a second unit would be patched on the same atoms as the first.
    std::vector<tvx::Model*> models(tvx::Unit&) override { return {&model}; }

    std::vector<std::unique_ptr<tvx::Unit>> units;
    std::vector<std::string> spawned_types;
    std::int32_t next_id = 1;
    int deleted = 0;
    int detached = 0;
    int destroyed_detached = 0;
    int kept_active = 0;
    bool keep_deleted_units = false;
    bool has_bounds = true;
    // The default bounds are 2 wide in x and 1 high in y, which gives the aspect of 2 that the
    // script test expects.
    tvx::Vector3 bounds_min{-1.0f, 0.0f, -1.0f};
    tvx::Vector3 bounds_max{1.0f, 1.0f, 1.0f};
    std::vector<std::string> sent;
    struct Draw
    {
        tvx::Unit* unit;
        float depth;
    };
    std::vector<Draw> draws;
    bool camera = true;
    tvx::Model model;
};

// An atom's own source: its transform facet answers a marked matrix.
class MarkedSource : public tvx::ShaderParameterSource, public tvx::TransformSP, public tvx::RasterizerSP
{
  public:
    // Puts 42 into the x translation, a value an identity matrix does not have there, so a test
    // can tell that this matrix came through a wrapping source.
    MarkedSource() { own(3, 0) = 42.0f; }
    tvx::TransformSP* transform() override { return this; }
    tvx::RasterizerSP* rasterizer() override { return this; }
    const tvx::Matrix4& world_matrix() const override { return own; }
    const tvx::Matrix4& view_matrix() const override { return tvx::Matrix4::identity(); }
    const tvx::Matrix4& projection_matrix() const override { return tvx::Matrix4::identity(); }
    tvx::Matrix4 own = tvx::Matrix4::identity();
};

// The length of a row's first three elements is the scale along that axis, whatever the rotation.
// Tests compare lengths so that they need not know how the widget is turned.
float unit_view_row_length(const tvx::Matrix4& m, int row)
{
    return std::sqrt(m(row, 0) * m(row, 0) + m(row, 1) * m(row, 1) + m(row, 2) * m(row, 2));
}

class UnitViewTest : public testing::Test
{
  protected:
    // Defines and creates the widget but runs no frame and does not show it. The host is set
    // before anything else, because the view spawns its unit through it.
    gui::Unit* view(const std::string& name, const std::string& element)
    {
        tree.define<gui::UnitDefinition>(name, element);
        gui::Unit* made = tree.get<gui::Unit>(name);
        if (made != nullptr)
            made->set_host(&world);
        return made;
    }
    // The view, shown and run for one frame.
    gui::Unit* shown(const std::string& name, const std::string& element)
    {
        gui::Unit* made = view(name, element);
        if (made != nullptr) {
            made->show();
            tree.frame();
        }
        return made;
    }
    FakeUnitModel& model_of(tvx::Unit& unit) { return *static_cast<FakeUnitModel*>(unit.model_instance()); }

    // Declared before the tree so that it is destroyed after it: views that go down with the tree
    // can still hand their units back to this host.
    FakeWorld world;
    widget_tree::WidgetTree tree;
};

// ------------------------------------------------------------ definitions

TEST(UnitDefinitions, ReadTheirKeysAndConnections)
{
    tvx::XMLDocument document;
    ASSERT_TRUE(document.parse_memory("<unit unit='tank' detach='false'>"
                                      "<connect_material material='body' color='tint' alpha='fade' "
                                      "start_color='FF0000' start_alpha='128'/>"
                                      "<connect_material material='glass'/>"
                                      "<other/>"
                                      "</unit>"));
    gui::UnitDefinition definition;
    definition.parse(document.root());
    EXPECT_EQ(definition.unit_type, idstring("tank"));
    EXPECT_FALSE(definition.detach);
    // Three child elements but two connections: the unknown element is skipped without an error.
    ASSERT_EQ(definition.connections.size(), 2u);
    const auto& body = definition.connections[0];
    EXPECT_EQ(body.material, idstring("body"));
    EXPECT_EQ(body.color_variable, idstring("tint"));
    EXPECT_EQ(body.alpha_variable, idstring("fade"));
    // Colour bytes become fractions of 255: FF0000 gives 1, 0, 0, and an alpha of 128 gives 128 /
    // 255, about 0.502.
    EXPECT_FLOAT_EQ(body.wanted[0], 1.0f);
    EXPECT_FLOAT_EQ(body.wanted[1], 0.0f);
    EXPECT_NEAR(body.wanted[3], 0.502f, 1e-3f);
    const auto& glass = definition.connections[1];
    // A connection without start values keeps 1000 in its wanted colour, far outside the range of
    // a parsed colour. The applied colour starts from a separate set of values.
    EXPECT_EQ(glass.wanted[0], 1000.0f);
    EXPECT_EQ(glass.wanted[3], 1000.0f);
    EXPECT_EQ(glass.applied[2], 100.0f) << "the applied sentinel's third component is 100";

    tvx::XMLDocument bare;
    ASSERT_TRUE(bare.parse_memory("<unit detach='yes'/>"));
    gui::UnitDefinition defaults;
    defaults.parse(bare.root());
    EXPECT_TRUE(defaults.unit_type.empty());
    EXPECT_FALSE(defaults.detach) << "any text but \"true\" reads false";
}

// ----------------------------------------------------------- spawning

TEST_F(UnitViewTest, DetachedUnitIsSpawnedByTheFirstShownUpdateAndOwnedByTheView)
{
    // The view is created hidden, so the direct update below must leave the world alone. The steps
    // then go from hidden update to hidden frame, shown frame and destruction, with one unit
    // throughout.
    gui::Unit* unit_view = view("u", "<unit unit='tank'/>");
    ASSERT_NE(unit_view, nullptr);
    EXPECT_EQ(unit_view->type_name(), "<Unit>");
    EXPECT_TRUE(unit_view->is_a(0xB7EE85ECu));
    EXPECT_TRUE(unit_view->is_a(0xC953D8EBu));
    unit_view->update();
    EXPECT_TRUE(world.spawned_types.empty()) << "a hidden view's update spawns nothing";
    // Drawing with a camera spawns a unit, which stays disabled while the
    // view is hidden.
    tree.frame();
    ASSERT_EQ(world.spawned_types.size(), 1u);
    tvx::Unit* unit = unit_view->unit();
    ASSERT_NE(unit, nullptr);
    EXPECT_FALSE(model_of(*unit).enabled);
    EXPECT_FALSE(unit->enabled());
    EXPECT_EQ(static_cast<CountingUnit*>(unit)->updates, 0);
    // Whatever the hidden frame logged is dropped, so the single draw expected below belongs to
    // the shown frame.
    world.draws.clear();

    unit_view->show();
    tree.frame();
    // Showing the view uses the unit that the hidden frame already spawned; a second request would
    // mean that the first unit was lost.
    ASSERT_EQ(world.spawned_types.size(), 1u);
    ASSERT_EQ(unit_view->unit(), unit);
    EXPECT_EQ(world.detached, 1);
    EXPECT_TRUE(world.units.empty()) << "the world no longer holds a detached unit";
    EXPECT_EQ(world.kept_active, 1);
    // The model's root hangs under the view's holder node, which is how the widget's placement
    // reaches the unit.
    EXPECT_EQ(model_of(*unit).root.parent, &unit_view->holder());
    EXPECT_TRUE(model_of(*unit).enabled) << "enabled by the same update";
    EXPECT_EQ(static_cast<CountingUnit*>(unit)->updates, 1);
    EXPECT_EQ(static_cast<CountingUnit*>(unit)->post_updates, 1);
    ASSERT_EQ(world.draws.size(), 1u);
    EXPECT_EQ(world.draws[0].unit, unit);
    EXPECT_EQ(world.draws[0].depth, unit_view->empty_object().sort_depth());

    // The checks come after another frame, so the test does not depend on whether destroy() frees
    // the widget at once.
    tree.space.destroy("u", nullptr);
    tree.frame();
    EXPECT_EQ(world.destroyed_detached, 1) << "the view frees the unit it owns";
    EXPECT_EQ(world.deleted, 0);
}

TEST_F(UnitViewTest, NoUnitFromTheWorldIsAnsweredSafelyAndTriedOncePerUpdate)
{
    gui::Unit* unit_view = shown("u", "<unit unit='unknown' detach='false'/>");
    ASSERT_NE(unit_view, nullptr);
    EXPECT_EQ(world.spawned_types.size(), 1u) << "update and render of one frame ask once";
    // The refusal is not remembered for good: the next frame asks once more, which takes the count
    // from 1 to 2.
    tree.frame();
    EXPECT_EQ(world.spawned_types.size(), 2u);
    EXPECT_EQ(unit_view->unit(), nullptr);
    EXPECT_TRUE(world.draws.empty());
    // Asking for the aspect or the script unit does not reach the world again within the same
    // frame; the count is still 2 at the check after hide().
    EXPECT_EQ(unit_view->script_aspect(), 0.0f);
    EXPECT_TRUE(unit_view->script_unit().is_void());
    unit_view->hide();
    unit_view->update();
    EXPECT_EQ(world.spawned_types.size(), 2u) << "a hidden view's update asks nothing";
    // The camera must go before this frame, because drawing with a camera asks for a unit even
    // while the view is hidden.
    world.camera = false;
    tree.frame();
    EXPECT_EQ(world.spawned_types.size(), 2u) << "nor does drawing without a camera";
}

// With detach='false' the world keeps ownership, updates and drawing, while the view places the
// unit and switches it on and off. The unit is given back through delete_unit.
TEST_F(UnitViewTest, AttachedUnitStaysTheWorldsAndIsDeletedThroughIt)
{
    gui::Unit* unit_view = shown("u", "<unit unit='tank' detach='false'/>");
    ASSERT_NE(unit_view, nullptr);
    tvx::Unit* unit = unit_view->unit();
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(world.units.size(), 1u);
    EXPECT_EQ(world.detached, 0);
    EXPECT_TRUE(unit->enabled());
    EXPECT_TRUE(unit->visible());
    EXPECT_EQ(static_cast<CountingUnit*>(unit)->updates, 0) << "the world updates an attached unit";
    EXPECT_TRUE(world.draws.empty()) << "the world draws an attached unit";

    // The world deletes the unit: the next shown update spawns a new one.
    world.units.clear();
    // The unit was freed without a word to the view, which must answer null here and not a stale
    // pointer.
    EXPECT_EQ(unit_view->unit(), nullptr);
    tree.frame();
    EXPECT_EQ(world.spawned_types.size(), 2u);
    ASSERT_NE(unit_view->unit(), nullptr);

    tree.space.destroy("u", nullptr);
    tree.frame();
    // The count is 1 because clearing the list above did not go through delete_unit; this is the
    // replacement unit being given back.
    EXPECT_EQ(world.deleted, 1);
    EXPECT_TRUE(world.units.empty());
}

TEST_F(UnitViewTest, UnitSurvivingItsDeletionIsLeftUnlinked)
{
    // As on a network client, where deleting a unit deletes nothing.
    world.keep_deleted_units = true;
    gui::Unit* unit_view = shown("u", "<unit unit='tank' detach='false'/>");
    ASSERT_NE(unit_view, nullptr);
    tvx::Unit* unit = unit_view->unit();
    ASSERT_NE(unit, nullptr);
    tree.space.destroy("u", nullptr);
    tree.frame();
    EXPECT_EQ(world.deleted, 1);
    // The unit is still in the world's list, so the pointer taken before the view was destroyed
    // can be read in the next check.
    ASSERT_EQ(world.units.size(), 1u);
    EXPECT_EQ(model_of(*unit).root.parent, nullptr) << "not left under the freed holder";
}

TEST_F(UnitViewTest, NewTypeOnANetworkClientLeavesTheOldUnitOutsideTheHolder)
{
    world.keep_deleted_units = true;
    gui::Unit* unit_view = shown("u", "<unit unit='tank' detach='false'/>");
    ASSERT_NE(unit_view, nullptr);
    tvx::Unit* old = unit_view->unit();
    ASSERT_NE(old, nullptr);
    // Only drops the tank; the jeep is spawned by the frame that follows.
    unit_view->set_unit(idstring("jeep"));
    tree.frame();
    tvx::Unit* jeep = unit_view->unit();
    ASSERT_NE(jeep, nullptr);
    EXPECT_NE(jeep, old);
    // The old unit lives on in the world. If its root were still linked, the holder would have two
    // children and would go on moving a unit that is no longer the view's.
    EXPECT_EQ(model_of(*old).root.parent, nullptr);
    ASSERT_EQ(unit_view->holder().children.size(), 1u);
    EXPECT_EQ(unit_view->holder().children[0], &model_of(*jeep).root);
}

// Setting the type it already has must keep the unit, which avoids a needless respawn. A new type
// deletes the old unit within the call, so unit() is null until the next frame spawns the jeep.
TEST_F(UnitViewTest, SetUnitDropsTheUnitOnlyForANewType)
{
    gui::Unit* unit_view = shown("u", "<unit unit='tank' detach='false'/>");
    ASSERT_NE(unit_view, nullptr);
    unit_view->set_unit(idstring("tank"));
    EXPECT_EQ(world.deleted, 0);
    EXPECT_NE(unit_view->unit(), nullptr);

    unit_view->set_unit(idstring("jeep"));
    EXPECT_EQ(world.deleted, 1);
    EXPECT_EQ(unit_view->unit(), nullptr);
    tree.frame();
    EXPECT_EQ(world.spawned_types.back(), "jeep");
}

// ------------------------------------------------------ patched sources

TEST_F(UnitViewTest, ScreenPlanesPatchTheAtomsAndTheSourcesComeBack)
{
    MarkedSource first, second;
    // The atoms are filled in before shown(), because that call runs the frame in which the unit
    // is spawned and its sources are patched.
    world.model.atoms.resize(2);
    world.model.atoms[0].parameters = &first;
    world.model.atoms[1].parameters = &second;
    world.model.full_atoms.resize(1); // an atom without a source is left alone
    gui::Unit* unit_view = shown("u", "<unit unit='tank' detach='false'/>");
    ASSERT_NE(unit_view, nullptr);
    ASSERT_EQ(unit_view->patched_source_count(), 2u);
    // The cast answers null if the atom still holds its own source, so the assertion below also
    // proves that the pointer was swapped.
    auto* patched = dynamic_cast<gui::Unit::PatchedShaderParameterSource*>(world.model.atoms[0].parameters);
    ASSERT_NE(patched, nullptr);
    EXPECT_EQ(patched->wrapped(), &first);
    // The wrapper passes the rasterizer and the world matrix through from the original and
    // replaces the view matrix with that of the widget, so the model keeps its place but is seen
    // as the widget is.
    EXPECT_EQ(patched->rasterizer(), static_cast<tvx::RasterizerSP*>(&first));
    EXPECT_EQ(patched->transform()->world_matrix()(3, 0), 42.0f) << "the object's own matrix";
    EXPECT_EQ(&patched->transform()->view_matrix(), &unit_view->empty_object().parameters().view_matrix());
    EXPECT_EQ(world.model.full_atoms[0].parameters, nullptr);

    // A unit the world keeps after the view dropped it draws through its own
    // sources again.
    world.keep_deleted_units = true;
    // No frame runs after this call. The jeep would share the same fake model and patch it again,
    // which would hide whether the old sources had been restored.
    unit_view->set_unit(idstring("jeep"));
    EXPECT_EQ(world.model.atoms[0].parameters, &first);
    EXPECT_EQ(world.model.atoms[1].parameters, &second);
    EXPECT_EQ(unit_view->patched_source_count(), 0u);
}

TEST_F(UnitViewTest, PlanesInTheSceneDoNotPatch)
{
    MarkedSource first;
    world.model.atoms.resize(1);
    world.model.atoms[0].parameters = &first;
    // Has to be set before the first frame, in which the view decides about patching. The unit is
    // still spawned, only its sources stay untouched.
    tree.plane.screen = false;
    gui::Unit* unit_view = shown("u", "<unit unit='tank'/>");
    ASSERT_NE(unit_view, nullptr);
    ASSERT_NE(unit_view->unit(), nullptr);
    EXPECT_EQ(unit_view->patched_source_count(), 0u);
    EXPECT_EQ(world.model.atoms[0].parameters, &first);
}

// --------------------------------------------------- showing and hiding

TEST_F(UnitViewTest, HidingDisablesOnceAndShowingEnablesAndPlacesInTheSameFrame)
{
    struct Case
    {
        const char* element;
        bool detached;
    };
    for (const Case c : {Case{"<unit unit='tank'/>", true}, Case{"<unit unit='tank' detach='false'/>", false}}) {
        // Both views live in the same tree, since the first is not destroyed between rounds, so
        // each needs its own name.
        const std::string name = c.detached ? "d" : "a";
        gui::Unit* unit_view = shown(name, c.element);
        ASSERT_NE(unit_view, nullptr);
        tvx::Unit* unit = unit_view->unit();
        ASSERT_NE(unit, nullptr);
        FakeUnitModel& model = model_of(*unit);
        // Spawning and showing already made some calls, so the test compares with this count and
        // not with zero.
        const int calls = model.enable_calls;

        unit_view->hide();
        tree.frame();
        // The second hidden frame is the point here: the view must not disable a unit that is
        // already off, so the count rises by 1 and not by 2.
        tree.frame();
        EXPECT_EQ(model.enable_calls, calls + 1) << name << ": disabled exactly once";
        EXPECT_FALSE(model.enabled) << name;
        EXPECT_FALSE(model.visible) << name;
        if (!c.detached) {
            EXPECT_FALSE(unit->enabled());
            EXPECT_FALSE(unit->visible());
        }

        // Moved while hidden, then shown for a single frame. The unit must be enabled and stand at
        // the new place in that frame, or it would be seen at its old position first.
        unit_view->set_position({0.5f, 0.25f, 0.0f});
        unit_view->show();
        tree.frame();
        EXPECT_TRUE(model.enabled) << name;
        EXPECT_TRUE(model.visible) << name;
        EXPECT_NEAR(model.root.world(3, 0), unit_view->empty_object().world(3, 0), 1e-6f) << name;
        EXPECT_NEAR(model.root.world(3, 1), unit_view->empty_object().world(3, 1), 1e-6f) << name;
        // The child has no offset, so equal positions mean that the new transform was passed on
        // below the root.
        EXPECT_NEAR(model.child.world(3, 0), model.root.world(3, 0), 1e-6f) << name;
    }
}

TEST_F(UnitViewTest, ScreenPlaneScalesTheBoundsToTheWidgetsSize)
{
    struct Case
    {
        const char* name;
        tvx::Vector3 minimum, maximum;
        float sx, sy;
    };
    // The scale is the widget size over the bounds' extent. For "fills" that is 200 / 2 = 100 and
    // 100 / 1 = 100. For the second row x has no extent and keeps 1, while y gives 100 / 2 = 50.
    const Case cases[] = {
        {"fills", {-1, 0, 0}, {1, 1, 1}, 100.0f, 100.0f},
        {"flat_x_keeps_one", {0, 0, 0}, {0, 2, 1}, 1.0f, 50.0f},
    };
    for (const Case& c : cases) {
        world.bounds_min = c.minimum;
        world.bounds_max = c.maximum;
        gui::Unit* unit_view = shown(c.name, "<unit unit='tank' size='200 100'/>");
        ASSERT_NE(unit_view, nullptr);
        tvx::Unit* unit = unit_view->unit();
        ASSERT_NE(unit, nullptr);
        const tvx::Matrix4& widget = unit_view->empty_object().world;
        const tvx::Matrix4& placed = model_of(*unit).root.world;
        // Depth has no widget size to fill, so it takes the mean of the other two scales: (1 + 50)
        // / 2 = 25.5 in the flat row.
        const float scales[3] = {c.sx, c.sy, (c.sx + c.sy) * 0.5f};
        // Each row is compared with the widget's own row times the scale, so a scale that the
        // widget's matrix already carries does not upset the result.
        for (int row = 0; row < 3; ++row)
            EXPECT_NEAR(unit_view_row_length(placed, row), unit_view_row_length(widget, row) * scales[row],
                        1e-3f)
                << c.name << " row " << row;
    }
}

TEST_F(UnitViewTest, AspectOfTheBounds)
{
    gui::Unit* unit_view = view("u", "<unit unit='tank'/>");
    ASSERT_NE(unit_view, nullptr);
    // 4 wide and 2 high gives 2. The bounds change between calls on the same unit, so the answer
    // must be worked out anew each time and not kept from the first.
    world.bounds_min = {-2, -1, 0};
    world.bounds_max = {2, 1, 0};
    EXPECT_FLOAT_EQ(unit_view->script_aspect(), 2.0f) << "spawns the unit first";
    EXPECT_EQ(world.spawned_types.size(), 1u);
    // The height is now -1 - (-1) = 0; the answer is 0 where a plain division would give infinity.
    world.bounds_max = {2, -1, 0};
    EXPECT_EQ(unit_view->script_aspect(), 0.0f) << "flat bounds";
    world.has_bounds = false;
    EXPECT_EQ(unit_view->script_aspect(), 0.0f);
}

TEST_F(UnitViewTest, NothingIsDrawnOrColouredWithoutACamera)
{
    world.camera = false;
    gui::Unit* unit_view = shown("u", "<unit unit='tank'><connect_material material='m' color='c'/></unit>");
    ASSERT_NE(unit_view, nullptr);
    EXPECT_TRUE(world.draws.empty());
    EXPECT_TRUE(world.sent.empty());
    // The colours stay marked as unsent, so they are not lost and can go out once there is a
    // camera to draw with.
    EXPECT_TRUE(unit_view->colors_dirty());
}

// ---------------------------------------------------------- material colours

TEST_F(UnitViewTest, ConnectionsSendChangedColoursAtRender)
{
    gui::Unit* unit_view = shown("u", "<unit unit='tank'>"
                                     "<connect_material material='body' color='tint' alpha='fade'/>"
                                     "<connect_material material='glass' alpha='glass_alpha' start_alpha='128'/>"
                                     "<connect_material material='missing' color='c'/>"
                                     "<connect_material material='quiet'/>"
                                     "</unit>");
    ASSERT_NE(unit_view, nullptr);
    // Two values for body and one for glass. The world drops the one for "missing", and "quiet"
    // names no variable, so there is nothing to send for it.
    ASSERT_EQ(world.sent.size(), 3u);
    // Only the start is compared, so the test does not depend on how a vector value is written as
    // text.
    EXPECT_EQ(world.sent[0].substr(0, 10), "body.tint=");
    // No start alpha was given, so the placeholder 1000 is sent as it stands.
    EXPECT_EQ(world.sent[1], "body.fade=1000");
    EXPECT_EQ(world.sent[2].substr(0, 18), "glass.glass_alpha=");
    EXPECT_FALSE(unit_view->colors_dirty());
    world.sent.clear();
    tree.frame();
    EXPECT_TRUE(world.sent.empty()) << "nothing changed";

    // With no target the widget's colour tints the first connection.
    unit_view->script_set_color(255, 0, 255, 0);
    EXPECT_FLOAT_EQ(unit_view->script_material_green(idstring()), 255.0f);
    EXPECT_FLOAT_EQ(unit_view->script_green(), 255.0f);
    tree.frame();
    // Both values belong to body; glass did not change and is not sent again. The alpha of 255
    // goes out as 255 / 255 = 1.
    ASSERT_EQ(world.sent.size(), 2u);
    EXPECT_EQ(world.sent[1], "body.fade=1");
}

TEST_F(UnitViewTest, SetMaterialColourTintsOnlyThatMaterial)
{
    gui::Unit* unit_view = view("u", "<unit unit='tank' color='FFFFFF'>"
                                     "<connect_material material='body' color='tint'/>"
                                     "<connect_material material='glass' color='tint'/>"
                                     "<connect_material material='glass' alpha='fade'/>"
                                     "</unit>");
    ASSERT_NE(unit_view, nullptr);
    // The name matches two connections, one for colour and one for alpha, and both must take the
    // new values. An alpha and red of 255 are stored as 1, a green of 0 as 0.
    unit_view->script_set_material_color(idstring("glass"), 255, 255, 0, 0);
    EXPECT_TRUE(unit_view->color_target().empty()) << "the target is cleared again";
    EXPECT_FLOAT_EQ(unit_view->script_red(), 255.0f) << "the widget's own colour is unchanged";
    EXPECT_FLOAT_EQ(unit_view->script_green(), 255.0f);
    // The wanted colours are kept in the connections of the view's definition, so the test can
    // read them there without rendering a frame.
    const auto& connections = unit_view->definition().connections;
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_FLOAT_EQ(connections[i].wanted[0], 1.0f) << i;
        EXPECT_FLOAT_EQ(connections[i].wanted[1], 0.0f) << i;
        EXPECT_FLOAT_EQ(connections[i].wanted[3], 1.0f) << i;
    }
    // The body connection was not named and keeps the placeholder it was parsed with.
    EXPECT_EQ(connections[0].wanted[0], 1000.0f);

    struct Case
    {
        const char* material;
        float red, green, alpha;
    };
    // The getters multiply the stored value by 255, which turns an unset 1000 into 255000. A name
    // that matches no connection answers 255 for each component.
    const Case cases[] = {
        {"glass", 255.0f, 0.0f, 255.0f},
        {"", 255000.0f, 255000.0f, 255000.0f}, // the first connection's 1000s
        {"none", 255.0f, 255.0f, 255.0f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(unit_view->script_material_red(idstring(c.material)), c.red) << c.material;
        EXPECT_FLOAT_EQ(unit_view->script_material_green(idstring(c.material)), c.green) << c.material;
        EXPECT_FLOAT_EQ(unit_view->script_material_alpha(idstring(c.material)), c.alpha) << c.material;
    }
}

TEST_F(UnitViewTest, WithoutConnectionsOnlyTheWidgetsColourChanges)
{
    gui::Unit* unit_view = view("u", "<unit unit='tank'/>");
    ASSERT_NE(unit_view, nullptr);
    // There is no connection to tint, so the call changes only the widget's own colour, and the
    // material getters answer their default of 255 for any name.
    unit_view->script_set_color(128, 10, 20, 30);
    EXPECT_NEAR(unit_view->script_red(), 10.0f, 1e-3f);
    for (float answer : {unit_view->script_material_alpha(idstring()), unit_view->script_material_red(idstring()),
                         unit_view->script_material_green(idstring("x")),
                         unit_view->script_material_blue(idstring("x"))})
        EXPECT_EQ(answer, 255.0f);
}

// ------------------------------------------------------------ script members

class UnitScriptTest : public widget_tree::WidgetScriptTest
{
  protected:
    // As in UnitViewTest, declared before the tree so that it outlives the views that use it as
    // their host.
    FakeWorld world;
    widget_tree::WidgetTree tree;
};

TEST_F(UnitScriptTest, MembersThroughTheScriptMachine)
{
    if (IsSkipped())
        return;
    tree.define<gui::UnitDefinition>("u", "<unit unit='tank'><connect_material material='body' color='tint'/></unit>");
    gui::Unit* unit_view = tree.get<gui::Unit>("u");
    ASSERT_NE(unit_view, nullptr);
    unit_view->set_host(&world);
    const tvx::script::ScriptValue value = unit_view->script_value();
    struct Case
    {
        const char* body;
        const char* answer;
    };
    // The rows run in order on one view and build on each other: the colour set in the second row
    // is what the material_red and material_alpha rows read, and set_unit comes last because it
    // drops the tank.
    const Case cases[] = {
        {"return o.unit().type();", "tank"},
        {"o.set_material_color('body', 255, 0, 255, 0); return o.material_green('body');", "255"},
        {"return o.material_red('body');", "0"},
        {"return o.material_blue('none');", "255"},
        {"return o.material_alpha('body');", "255"},
        {"return o.aspect();", "2"},
        {"o.set_unit('jeep'); return o.unit().type();", "jeep"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.body, value).to_string(), c.answer) << c.body;
    // No frame is run in this test, so the calls to o.unit() themselves spawn the units: one tank
    // shared by the rows before set_unit, then one jeep.
    EXPECT_EQ(world.spawned_types, (std::vector<std::string>{"tank", "jeep"}));
    // The message is matched letter for letter, spelling included, but may stand anywhere in the
    // error text. Both calls must fail on the missing arguments.
    EXPECT_NE(error_of("o.set_unit();", value).find("To few arguments to: "), std::string::npos);
    EXPECT_NE(error_of("o.set_material_color('body', 1);", value).find("To few arguments to: "), std::string::npos);
}

} // namespace
