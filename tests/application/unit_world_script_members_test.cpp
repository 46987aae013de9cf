// The script members of units and of the World, called from the main script
// of a started application: every member at least once, grouped by area,
// with the call errors scripts see (too few arguments, values of the wrong
// kind, calls on a deleted unit).
#include "application/application.h"
#include "application/support/test_application.h"
#include "render/material.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "render/render_system.h"
#include "scene/object_database.h"
#include "scene/texture.h"
#include "script/member_factory.h"
#include "script/script_errors.h"
#include "script/static_member_set.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// One script snippet: the body of a function of the unit u and a second unit
// w, and what it answers (its text; "nil" for nil; "error: " and the start of
// the script error it raises).
struct MemberCase
{
    // The script text goes unchanged between "(u, w) { " and " }" in member_cases_script, so it
    // must be whole statements with balanced braces. Script strings use single quotes, which saves
    // escaping inside the C++ literal. A body may ignore w or both units, but the two are spawned
    // for it all the same.
    const char* body;
    // The prefix "error: " chooses how the text is compared. With it, the rest need only occur
    // somewhere in the raised error; without it, the answer must match exactly, down to digits,
    // signs and spaces. An empty string therefore means that the member answered an empty text,
    // which is not the same as "nil".
    const char* expected;
};

// Grouping serves the reader and the failure messages. It has no part in how the script functions
// are named, so a case can move to another group as long as both loops over the list still see the
// same order.
struct MemberGroup
{
    // Printed before the body when a case fails, since the script function's name, such as case57,
    // would tell a reader little.
    const char* area;
    // The position of a case, counted through all the groups before it, becomes the number of its
    // script function. Inserting a case in the middle shifts the numbers after it, which does no
    // harm because script and calls are both numbered from this list.
    std::vector<MemberCase> cases;
};

// Two loops walk this list: member_cases_script turns each case into a script function, and
// EveryMemberAnswersAsItsAreaSays calls these functions and compares the answers. They are tied
// together by position alone, so both must go through groups and cases in the order given here.
const std::vector<MemberGroup>& member_groups()
{
    // Expected values lean on the fixture's files and on exactly two units, u and w, at the start
    // of a case. Slot 3, "furniture crate" and the child "hinge" come from u_crate.xml;
    // slot_size(3) is 2 because both units are crates. The one quad gives 4 vertices, 2 triangles
    // and 6 indices. Changes to a unit end with the case, but the World is the same object
    // throughout, which is why the World.gravity case puts -982 back before it returns the value
    // it read.
    static const std::vector<MemberGroup> groups = {
        {"call rules",
         {
             {"return u.push(1);", "error: To few arguments to: <Unit>.<member(number, Vector3)>"},
             {"return u.can_activate_mover();",
              "error: To few arguments to: <Unit>.<member(object, number):object>"},
             {"return u.activate_mover();", "error: To few arguments to: <Unit>.<member(object, Vector3)>"},
             {"return u.set_position(3);", "error: Value is not of type <vector3>, it is of type"},
             {"return u.set_rotation(Math.Vector3(0, 0, 0));",
              "error: Value is not of type <rotation>, it is of type"},
             {"return u.set_timer(3);", "error: Value is not of type <Timer> it is of type "},
             {"u.set_editor_id(2.9); return u.editor_id();", "2"},
             {"u.set_editor_id(-2.9); return u.editor_id();", "-2"},
             {"return u.stop_all(1, 2, 3);", "nil"},
         }},
        {"sound and animation",
         {
             {"return u.play('door_open');", "0"},
             {"return u.play_at('door_open', 'root', 'loud');", "0"},
             {"return u.is_playing('door_open');", "false"},
             {"return u.is_playing_id(12345);", "false"},
             {"return u.set_control('door_open', 'volume', 1);", "nil"},
             {"return u.set_control_for_new('door_open', 'volume', 1);", "nil"},
             {"return u.set_control_id(12345, 'volume', 1);", "nil"},
             {"return u.set_control_ramp('door_open', 'volume', 0, 1, 2);", "nil"},
             {"return u.set_control_ramp_id(12345, 'volume', 0, 1, 2);", "nil"},
             {"return u.set_control_ramp_id(12345, 'volume', 0, 1);",
              "error: To few arguments to: <Unit>.<member(number, object, number, number, number)>"},
             {"return u.set_ambient('door_open', true);", "nil"},
             {"return u.stop('door_open');", "nil"},
             {"return u.stop_id(12345);", "nil"},
             {"return u.stop_all();", "nil"},
             {"return u.release_animation();", "nil"},
             {"return u.set_animations_enabled(false);", "nil"},
             {"return u.set_animatable_enabled('doors', true);", "nil"},
             {"u.anim_play(2); u.anim_play(); return u.anim_play('run');", "nil"},
             {"return u.anim_play_to('open', 1.5);", "nil"},
             {"return u.anim_set_time('open', 1);", "nil"},
             {"return u.anim_time('open');", "0"},
             {"return u.anim_stop();", "nil"},
             {"return u.anim_is_playing();", "false"},
             {"return u.anim_is_playing_to('open');", "false"},
             {"return u.anim_playing_to('open');", "0"},
             {"return u.anim_playing_speed('open');", "0"},
             {"return u.anim_length('open');", "0"},
             {"return u.anim_groups().size();", "1"}, // the default group
             {"return u.play_state('walk');", ""},
             {"return u.play_redirect('walk');", ""},
             {"return u.anim_state_machine();", "nil"},
             {"return u.set_animation_lod(3, 500, 500, 10000);", "nil"},
             {"return u.set_animation_lod(3);",
              "error: To few arguments to: <Unit>.<member(number, number, number, number)>"},
         }},
        {"placement, movement, forces and movers",
         {
             {"return u.can_activate_mover('walk');", "nil"},
             {"return u.can_activate_mover('walk', 5);", "nil"},
             {"return u.activate_mover('walk');", "nil"},
             {"return u.activate_mover('walk', Math.Vector3(1, 0, 0));", "nil"},
             {"return u.kill_mover();", "0"},
             {"return u.mover();", "nil"},
             {"return u.mover_by_name('walk');", "nil"},
             {"u.radius := 4; return u.radius;", "4"},
             {"u.set_driving('vehicle'); return u.set_driving('script');", "nil"},
             // Placement reaches the world matrix at the unit's next update (below).
             {"return u.set_position(Math.Vector3(10, 0, 0));", "nil"},
             {"return u.move(Math.Vector3(1, 2, 3));", "nil"},
             {"return u.warp_to(Math.RotationYPR(0, 0, 0), Math.Vector3(5, 0, 0));", "nil"},
             {"return u.warp_to_floor(Math.RotationYPR(0, 0, 0), Math.Vector3(6, 0, 0));", "nil"},
             {"return u.rotate_with(Math.RotationYPR(0, 0, 0));", "nil"},
             {"return u.set_rotation(Math.RotationYPR(90, 0, 0));", "nil"},
             {"return u.position();", "[x:0.0000 y:0.0000 z:0.0000]"},
             {"return u.rotation();", "[yaw: 0, pitch: -0, roll: 0]"},
             {"return u.airborn();", "1"},
             {"return u.push(1, Math.Vector3(0, 0, 1));", "nil"},
             {"return u.push_sphere(1, 2, Math.Vector3(0, 0, 0), 3);", "nil"},
             {"return u.push_at(1, Math.Vector3(0, 0, 1), Math.Vector3(0, 0, 0));", "nil"},
             {"return u.push_rnd(1, 2);", "nil"},
             {"return u.push_cone(1, Math.Vector3(0, 0, 1), 30);", "nil"},
             {"u.set_velocity(Math.Vector3(1, 0, 0)); u.add_velocity(Math.Vector3(1, 0, 0)); return "
              "u.velocity();",
              "[x:0.0000 y:0.0000 z:0.0000]"},
             {"u.gravity := Math.Vector3(0, 0, -1); return u.gravity;", "[x:0.0000 y:0.0000 z:0.0000]"},
             {"u.separate := false; return u.separate;", "false"},
             {"u.separate_distance := 12; return u.separate_distance;", "12"},
         }},
        {"bodies, phantoms, constraints and collision reports",
         {
             {"return u.set_sweeper_active('feet', true);", "nil"},
             {"u.add_collision_from(); return u.add_collision_from('bumper', 1, 0.5, 0, 3);", "nil"},
             {"return u.remove_collision_from('bumper');", "nil"},
             {"return u.reset_collision_from('bumper');", "nil"},
             {"return u.set_body_collision_callback(0);", "nil"},
             {"return u.set_water_collision_callback(0);", "nil"},
             {"return u.set_body_activation_callback(0);", "nil"},
             {"return u.clear_body_activation_callbacks();", "nil"},
             {"return u.add_body_activation_callback(1);", "nil"},
             {"return u.remove_body_activation_callback(1);", "nil"},
             {"return u.num_bodies();", "0"},
             {"return u.body('hull');", "nil"},
             {"return u.body_by_index(0);", "nil"},
             {"return u.get_body_index('hull');", "-2"},
             {"return u.num_phantoms();", "0"},
             {"return u.phantom('sensor');", "nil"},
             {"return u.phantom_by_index(-1);", "nil"},
             {"return u.get_phantom_index('sensor');", "-2"},
             {"return u.switch_body_on('hull');", "nil"},
             {"return u.switch_body_on_with_no_velocity('hull');", "nil"},
             {"return u.switch_body_off('hull');", "nil"},
             {"return u.enable_constraint('hinge');", "nil"},
             {"return u.disable_constraint('hinge');", "nil"},
             {"return u.configure_constraint('hinge', 'limit', 3);", "nil"},
             {"return u.configure_constraint('hinge', 'limit');",
              "error: To few arguments to: <Unit>.<member(object, object, Variant)>"},
             {"return u.remove_constraint('hinge');", "nil"},
             {"return u.has_constraint('hinge');", "false"},
             {"return u.is_constraint_enabled('hinge');", "false"},
             {"return u.make_limited_hinge('hinge', 1);",
              "error: [ConstraintManager] Need 8 arguments to make a limited hinge."},
         }},
        {"queries, linking, water, timers and rumble",
         {
             {"return u.rumble(0, 1, 2);", "nil"},
             {"u.set_rumble_enabled(false); return u.rumble_enabled();", "false"},
             {"return u.find_bodies_in_sphere(Math.Vector3(0, 0, 0), 100).size();", "0"},
             {"return u.link();", "false"},
             {"return u.link(3);", "error: Value is not of type <Unit> it is of type "},
             {"u.link(w); return w.link(u);", "false"},
             {"u.link2(w); return u.unlink();", "nil"},
             {"return u.link('no_such_object', w);", "false"},
             {"return u.raycast('ray', Math.Vector3(0, 0, 0), Math.Vector3(100, 0, 0));", "nil"},
             {"return u.ballistic_raycast();", "nil"},
             // The test's units have no bodies: exact queries find none, quick
             // ones find the units by their positions.
             {"return u.find_units().size();", "error: find_units: missing shape keyword"},
             {"return u.find_units('all').size();", "0"},
             {"return u.find_bodies('all').size();", "0"},
             {"return u.find_units_quick('all').size();", "1"},
             {"return u.water_depth();", "0"},
             {"return u.water_velocity();", "[x:0.0000 y:0.0000 z:0.0000]"},
             {"return u.in_water_surface();", "nil"},
             // A unit starts on the game and game_animation timers.
             {"object t := u.timer() = TimerManager.game(); object a := u.animation_timer() = "
              "TimerManager.game_animation(); return t.string + ' ' + a.string;",
              "true true"},
             // A linked unit runs on its parent's timer, and on the game timer
             // again once unlinked.
             {"u.set_timer(TimerManager.pausable()); u.link(w); object linked := w.timer() = "
              "TimerManager.pausable(); w.unlink(); object game := w.timer() = TimerManager.game(); "
              "return linked.string + ' ' + game.string;",
              "true true"},
             {"u.set_timer(TimerManager.pausable()); return u.timer() = TimerManager.pausable();", "true"},
             {"object none; u.set_timer(none); return u.timer();", "nil"},
             {"u.set_animation_timer(TimerManager.wall()); return u.animation_timer() = TimerManager.wall();",
              "true"},
             {"return u.vehicle();", "nil"},
         }},
        {"identity, state, statsblocks and network",
         {
             {"return u.slot;", "3"},
             {"u.slot := 5; return u.in_slot(5).string + ' ' + u.in_slot(3).string + ' ' + "
              "u.in_slot().string;",
              "true false true"},
             {"u.slot := 70;", "error: [Unit::set_slot] Slot out of range"},
             {"u.set_editor_id(7); return u.editor_id();", "7"},
             // Made outside a session: not networked.
             {"return u.id();", "-1"},
             {"u.deactivate(); object a := u.active(); u.activate(); return a.string + ' ' + "
              "u.active().string;",
              "false true"},
             {"return u.type() + ' ' + u.name();", "furniture crate"},
             {"return u.script_data().child(0).name();", "hinge"},
             {"return u.find_statsblock('health');", "-1"},
             {"return u.statsblock(-1);", "nil"},
             {"u.enabled := false; object e := u.enabled; u.enabled := true; return e;", "false"},
             {"u.mass_unit_data := 'crowd'; return u.mass_unit_data;", "crowd"},
             {"return u.debug_callback();", "nil"},
             {"return u.network_sync();", "none"},
         }},
        {"models, objects, visibility and reports",
         {
             {"return u.author();", ""},
             {"return u.last_export_source();", ""},
             {"return u.geometry_memory_use();", "164"},
             {"return u.nr_models();", "1"},
             {"return u.is_model_instance(0);", "false"},
             {"return u.is_visible(7);", "false"},
             {"return u.is_visible(0);", "true"},
             {"return u.model_name(0);", "box"},
             {"return u.model_name(-1);", ""},
             {"return u.vertex_count(0);", "4"},
             {"return u.triangle_count(0);", "2"},
             {"return u.triangle_count(1);", "0"},
             {"return u.atom_count(0);", "1"},
             {"return u.index_list(0).size();", "6"},
             {"return u.index_list(0).get(5);", "3"},
             {"return u.index_list(-1).size();", "0"},
             {"return u.tarvex_filename();", "data\\models\\box.tarvex"},
             {"return u.material_filename();", "data\\models\\box_materials.xml"},
             {"return u.used_texture_names().size();", "0"},
             {"return u.used_texture_categories().size();", "0"},
             {"return u.used_texture_checker().size();", "0"},
             {"return u.used_texture_memory_sizes().size();", "0"},
             {"return u.used_texture_atlases().size();", "0"},
             {"return u.unit_test();", "nil"},
             {"return u.get_object('root');", "nil"},
             {"return u.get_objects('r*').size();", "0"},
             {"return u.get_objects_by_type('model').size();", "1"},
             {"return u.get_objects_by_type('material').size();", "1"},
             {"return u.get_objects_by_type('material').get(0).name();", "paint"},
             {"return u.get_objects_by_type('effect_surface').size();", "0"},
             {"return u.get_objects_by_type('sound').size();", "0"},
             {"return u.get_object('box').name();", "box"},
             {"return u.effect_surface('dust');", "nil"},
             {"return u.water_surface('pond');", "nil"},
             {"return u.material('paint').name();", "paint"},
             {"return u.material('varnish');", "nil"},
             {"u.visible := false; object v := u.visible; u.visible := true; object now := u.visible;"
              " return v.string + ' ' + now.string;",
              "false true"},
             {"return u.set_object_visibility('lid', false);", "nil"},
             {"return u.visibility('lids');", "false"},
             {"return u.set_visibility('lids', true);", "nil"},
             {"return u.activate_graphic_group('lids');", "nil"},
             {"return u.bounding_sphere_radius();", "1.4142135"},
             {"return u.decal_surface();", "nil"},
             {"return u.update_render_templates();", "nil"},
             {"return u.occluded().string + ' ' + u.occlusion_time().string;", "false 0"},
             {"u.disable_rendering_permanent(); return u.visible;", "false"},
         }},
        {"World",
         {
             {"return World.project_decal('scorch', Math.Vector3(0, 0, 0), Math.Vector3(0, 0, -1));", ""},
             {"return World.project_decal('scorch', Math.Vector3(0, 0, 0));",
              "error: project_decal needs a name, a position and a normal"},
             {"return World.project_decal();", "error: project_decal needs a name, a position and a normal"},
             {"return World.pick_decal_effect('scorch', Math.Vector3(0, 0, 0), Math.Vector3(0, 0, -1));", ""},
             {"return World.script_data().name();", "script_data_root"},
             {"World.gravity := Math.Vector3(0, 0, -500); object g := World.gravity;"
              " World.gravity := Math.Vector3(0, 0, -982); return g;",
              "[x:0.0000 y:0.0000 z:-500.0000]"},
             {"return World.release_constraint('rope');", "nil"},
             {"return World.disable_constraint('rope');", "nil"},
             {"return World.configure_constraint('rope', 'limit', 2);", "nil"},
             {"return World.enable_constraint('rope');", "nil"},
             {"return World.has_constraint('rope');", "false"},
             {"return World.is_constraint_enabled('rope');", "false"},
             {"return World.effect_surface('dust');", "nil"},
             {"return World.water_surface('pond');", "nil"},
             {"return World.play_effect_simple('smoke', Math.Vector3(0, 0, 0));", "-1"},
             {"return World.play_effect('smoke', Math.Vector3(0, 0, 0));", "-1"},
             {"return World.play_effect_viewport(0, 'smoke');", "0"},
             {"return World.play_effect_exclude_viewport(0, 'smoke', Math.Vector3(0, 0, 0));", "-1"},
             {"return World.stop_effect(3);", "nil"},
             {"return World.play_physic_effect('quake');", "-1"},
             {"return World.stop_physic_effect('quake');", "nil"},
             {"return World.is_playing_physic_effect(4);", "false"},
             {"return World.set_physic_effect_parameter('quake', 0, 1);", "nil"},
             {"return World.preload_unit('crate');", "nil"},
             {"return World.load_textures('crate');", "nil"},
             {"return World.unload_textures('crate');", "nil"},
             {"return World.spawn_unit('crate', Math.Vector3(0, 0, 0), Math.RotationYPR(0, 0, 0)).name();",
              "crate"},
             {"return World.spawn_unit('nothing', Math.Vector3(0, 0, 0), Math.RotationYPR(0, 0, 0), 0);",
              "nil"},
             {"return World.spawn_unit('crate', Math.Vector3(0, 0, 0));",
              "error: To few arguments to: <World>.<member(object, Vector3, Rotation, object):Unit>"},
             {"return World.delete_unit(3);", "error: Value is not of type <Unit> it is of type "},
             {"object none; return World.delete_unit(none);", "nil"},
             {"return World.unit_manager().slot_size(3);", "2"},
             {"return World.find_units_in_sphere(Math.Vector3(0, 0, 0), 100).size();", "2"},
             {"return World.find_units_with_body_in_sphere(Math.Vector3(0, 0, 0), 100).size();", "0"},
             {"return World.find_bodies_in_sphere(Math.Vector3(0, 0, 0), 100).size();", "0"},
             {"return World.find_units().size();", "error: find_units: missing shape keyword"},
             {"return World.find_units('all').size();", "0"},
             {"return World.find_units_quick('all').size();", "2"},
             {"return World.find_bodies('all').size();", "0"},
             {"return World.find_phantoms().size();", "error: Unexpected type in variant call."},
             {"return World.find_phantoms(Math.Vector3(0, 0, 0)).size();", "0"},
             {"return World.body('nothing');", "nil"},
             {"return World.raycast('ray', Math.Vector3(0, 0, 0), Math.Vector3(100, 0, 0));", "nil"},
             {"return World.ballistic_raycast();", "nil"},
             {"return World.enable_body_group('doors', false);", "nil"},
             {"return World.make_slot_mask(2, 40);", "[2 40]"},
             {"return World.set_in_view_options(100, 50);", "nil"},
             {"return World.set_in_view_options(100);",
              "error: To few arguments to: <World>.<member(number, number, number)>"},
             {"return World.in_view(Math.Vector3(0, 0, 0)).string + ' ' + World.occluded(Math.Vector3(0, 0, "
              "0), 1).string;",
              "true false"},
             {"return World.havok_delta_time();", "0"},
             {"return World.get_object('nothing');", "nil"},
             {"World.delete_all_units(); return World.unit_manager().get_all_units().size();", "0"},
         }},
    };
    // The list is handed out by reference and stays alive until the process ends, so callers may
    // keep references to its groups and cases while they loop.
    return groups;
}

// Builds the whole main script as one text: first the fixed helper functions that single tests
// call by name, then one function for each case. SetUp writes it to disk before the application
// starts, so the list of cases has to be complete by then.
std::string member_cases_script()
{
    // The global held carries a deleted unit from one call to the next: deleted_call stores it
    // there before it raises its error, and deleted_property and deleted_assign read it, so
    // deleted_call has to run first. In deleted_call, m is the method itself without a call, while
    // p calls it once while the unit still lives. The function index_report starts six entries
    // before the end, so a list of 6 would be shown whole.
    std::string text = "import Math, World, TimerManager;\n"
                       "object held;\n"
                       "init() { }\n"
                       "spawn() { return World.spawn_unit('crate', Math.Vector3(0, 0, 0), "
                       "Math.RotationYPR(0, 0, 0), 0); }\n"
                       "deleted_call() {\n"
                       "  object u := spawn(); object m := u.position; object p := u.position();\n"
                       "  World.delete_unit(u); held := u; return m();\n"
                       "}\n"
                       "deleted_property() { return held.radius; }\n"
                       "deleted_assign() { held.radius := 3; }\n"
                       "place(u) { u.set_position(Math.Vector3(10, 0, 0)); u.move(Math.Vector3(1, 2, 3)); }\n"
                       "where(u) { return u.position(); }\n"
                       "sync(u) { return u.network_sync(); }\n"
                       "turned(u) { return u.rotation(); }\n"
                       "triangles(u) { return u.triangle_count(0); }\n"
                       // The length and the last two triangles of the index list.
                       "index_report(u) { object l := u.index_list(0); object r := l.size().string;\n"
                       "  object i := l.size() - 6; while (i < l.size()) { r := r + ' ' + l.get(i).string; i := i + 1; }\n"
                       "  return r; }\n";
    // One counter runs through all the groups and does not start again at a new one. The nine
    // cases of "call rules" become case0 to case8, so the first sound case, u.play('door_open'),
    // is case9.
    int index = 0;
    // Each case becomes one line of the script, for example "case0(u, w) { return u.push(1); }".
    // The number is taken before it is raised, so numbering starts at 0, as it does in the test
    // that makes the calls.
    for (const MemberGroup& group : member_groups())
        for (const MemberCase& c : group.cases)
            text += "case" + std::to_string(index++) + "(u, w) { " + c.body + " }\n";
    // The fixed helpers come first in the text and the numbered functions after them. None of the
    // helpers has a name of the form case plus a number, so the two sets cannot collide.
    return text;
}

// Gives each test a started application with its own world, in which the units "crate" and
// "husk_crate" can be spawned and the script above is the main script. GoogleTest makes a new
// fixture object for each test, so units, editor ids and the script's held do not have to be
// cleaned up for the next test. The base is inherited as protected: the test bodies, being derived
// classes, can still use app and outcome.
class UnitWorldScriptMembers : public ::testing::Test, protected TestApplication
{
  protected:
    // The order matters: data directory, then the files, then the application that reads them,
    // then the main script, and last the world pointer. SetUp runs after the object is fully
    // constructed, so the virtual call to box_model_file reaches a derived fixture's version; from
    // a constructor it would not.
    void SetUp() override
    {
        // The directory has to exist before the write calls below, whose paths all start with
        // data/. The derived fixture inherits this SetUp and so uses the same directory name, with
        // a different box.tarvex in it.
        make_data_directory("unit_world_script_members");
        // Puts the generated script among the application's standard files, from which
        // start_main_script later takes it.
        write_standard_files(member_cases_script());
        // Several cases read these attributes back: slot 3, type "furniture" and name "crate", and
        // the hinge element as child 0 of the script data. Changing one of them means changing the
        // expected answers in the World and identity groups too. There is no network element,
        // which is why network_sync answers "none" for a crate.
        write(
            "data/units/u_crate.xml",
            "<unit name='crate' type='furniture' slot='3' radius='2.5'><model file='data\\models\\box.xml'/>"
            "<script_data><hinge side='left'/></script_data></unit>");
        // Shares the crate's model and differs in its network element. Units are spawned by the
        // name attribute, here "husk_crate", and not by the file name u_husk. It keeps slot 3, but
        // the member cases do not spawn it, so their slot counts stay at 2.
        write("data/units/u_husk.xml", "<unit name='husk_crate' type='furniture' slot='3'>"
                                       "<model file='data\\models\\box.xml'/><network sync='husk'/></unit>");
        // The crate's scene model: a description over a model file of one quad.
        write("data/objects/data/models/box.xml",
              "<dynamic_object><tarvex file='data/models/box.tarvex' orientation_object=''"
              " materials='data/models/box_materials.xml'/><object name='box'/></dynamic_object>");
        // Goes through the virtual function so that a derived fixture can swap the geometry and
        // keep all other files. The model inside must be called "box", the name given to the
        // object in the description above and the one the cases look up.
        write("data/models/box.tarvex", box_model_file());
        // The single material "paint" has no textures here, so all five texture reports start out
        // empty in the member cases. The texture test fills the material's texture slots by hand
        // instead of adding image files.
        write("data/models/box_materials.xml", "<materials><material name=\"paint\"/></materials>");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against an
        // application that did not start.
        ASSERT_TRUE(init_application());
        // The numbered functions and helpers can be called through outcome once the main script
        // runs, so this has to come before any test body.
        start_main_script();
        world = app->world();
        // Checked once here, so the tests use world without a null check of their own.
        ASSERT_NE(world, nullptr);
    }

    // The bytes of the crate's model file.
    virtual std::string box_model_file() const { return one_quad_model_file("box"); }

    // Makes a crate with default values for the other three arguments. The world owns the unit:
    // tests take it away with delete_unit or delete_all_units and must not delete the pointer
    // themselves.
    tvx::Unit* spawn()
    {
        tvx::Unit* unit = world->spawn_unit(idstring("crate"), {}, {}, {});
        EXPECT_NE(unit, nullptr);
        // The check above is an EXPECT because the fatal ASSERT macros return without a value and
        // so do not fit a function that returns a pointer. A failed spawn therefore comes back as
        // null, and callers that go on to use the unit assert it again.
        return unit;
    }

    // Borrowed from the application, set at the end of SetUp and not released here.
    tvx::World* world = nullptr;
};

// The texture reports list each texture of the unit's materials once, in
// the same order in all five.
TEST_F(UnitWorldScriptMembers, TextureReportsListTheTexturesOfTheUnitsMaterials)
{
    // The unit must stay alive for the whole test, since the reports are read from its materials
    // and the material pointer below belongs to its model.
    tvx::Unit* u = spawn();
    ASSERT_NE(u, nullptr);
    // The slots are filled on the unit's own material, the object the reports walk through, so
    // changes are seen at the next call without another spawn.
    tvx::Material* paint = u->material(idstring("paint"));
    ASSERT_NE(paint, nullptr);
    // An ordinary texture with a name and a group. The group is what the category report shows,
    // "walls" in this case. It lives on the stack, like the two textures below, so the material
    // may point to it only while this test body runs.
    tvx::SimpleTexture bricks;
    bricks.name = idstring("bricks");
    bricks.group = idstring("walls");
    // The atlas page itself is put in no texture slot. Its name should show up as the atlas of the
    // sub-texture cut from it, and not as an entry of its own.
    tvx::SimpleTexture sheet;
    sheet.name = idstring("sheet");
    const float offset[2] = {0.0f, 0.0f};
    // Half of the sheet in each direction, starting at its origin, so the sub-texture covers a
    // quarter of the page.
    const float scale[2] = {0.5f, 0.5f};
    tvx::AtlasSubTexture corner(&sheet, offset, scale, false, false, 0);
    // This one gets a name but no group, so its category is an empty text. That makes the two
    // entries differ in every report that depends on the kind of texture: bricks has a category
    // and no atlas, corner has an atlas and no category.
    corner.name = idstring("corner");
    // Three slots are filled with two textures: bricks is both the diffuse and the normal texture.
    // A report that listed slots instead of textures would give three entries, so this pair is
    // what tests that each texture is listed once.
    paint->textures[tvx::Material::diffuse_texture] = &bricks;
    paint->textures[tvx::Material::bump_normal_texture] = &bricks;
    paint->textures[tvx::Material::specular_texture] = &corner;
    // Calls one report member by name, straight through the unit's script value and without the
    // main script, and joins the resulting list into one text. Each entry is followed by a
    // semicolon, so empty entries still count: "walls;;" is the two entries "walls" and "".
    const auto report = [u](const char* name) {
        const ScriptValue list = ScriptValue(u).member(idstring(name)).invoke({});
        std::string text;
        // The result is a script list, so its length and its entries are read through its own
        // members size and get, with indices from 0 to size - 1. An empty list skips the loop and
        // gives an empty text.
        for (std::int32_t i = 0; i < list.member(idstring("size")).invoke({}).to_number(); ++i)
            text += list.member(idstring("get")).invoke({ScriptValue(float(i))}).to_string() + ";";
        return text;
    };
    // Two entries from three slots. The other reports must keep this order, so that entry 0 is
    // bricks and entry 1 is corner in each of them and a script can read the five lists side by
    // side.
    EXPECT_EQ(report("used_texture_names"), "bricks;corner;");
    EXPECT_EQ(report("used_texture_categories"), "walls;;");
    EXPECT_EQ(report("used_texture_checker"), "false;false;");
    // The page name stands at entry 1, beside corner. The entry of bricks is kept as an empty
    // text; if it were left out, the lists would no longer line up.
    EXPECT_EQ(report("used_texture_atlases"), ";sheet;");
    // No render device holds records of these textures.
    EXPECT_EQ(report("used_texture_memory_sizes"), "0;0;");
    // The textures are locals of this test, while the material lives on with the unit. Emptying
    // the slots before the body ends keeps it from pointing to destroyed objects when the world is
    // torn down later.
    paint->textures = {};
    // The same material with empty slots gives an empty list, which shows that the report is built
    // anew at each call and not kept from the one before.
    EXPECT_EQ(report("used_texture_names"), "");
}

// Runs every case of the list in one started application: spawn two crates, call the case's
// function with them, compare the text, delete all units. The comparisons do not stop the loop, so
// one run shows all the cases that differ.
TEST_F(UnitWorldScriptMembers, EveryMemberAnswersAsItsAreaSays)
{
    // Must step exactly as the counter in member_cases_script does, once for each case and across
    // groups, or a case would be compared with the answer of another one's function.
    int index = 0;
    for (const MemberGroup& group : member_groups())
        for (const MemberCase& c : group.cases) {
            // New units for each case, so a slot, timer or link set by one case cannot reach the
            // next. The World cases that count units rely on there being two, for example
            // find_units_quick('all') with the answer 2.
            tvx::Unit* u = spawn();
            tvx::Unit* w = spawn();
            // Fatal, because calling the function with a null unit would only give misleading
            // answers for this case and the ones after it.
            ASSERT_TRUE(u != nullptr && w != nullptr);
            const std::string function = "case" + std::to_string(index++);
            // The result is always a text here, also when the script raises an error, so a failing
            // call does not end the loop.
            const std::string got = outcome(function.c_str(), {ScriptValue(u), ScriptValue(w)});
            // Made a std::string for the prefix test and the cut below. Searching backwards from
            // position 0 can match only at the start. The prefix "error: " has 7 characters, so
            // substr(7) leaves the message itself, "Slot out of range" with its bracketed tag for
            // instance, which may then stand anywhere in the error.
            const std::string expected = c.expected;
            // Script errors name the script line first.
            if (expected.rfind("error: ", 0) == 0)
                EXPECT_TRUE(got.rfind("error: ", 0) == 0 && got.find(expected.substr(7)) != std::string::npos)
                    << group.area << ": " << c.body << " gave " << got;
            else
                EXPECT_EQ(got, expected) << group.area << ": " << c.body;
            // Clears away u, w and whatever the body spawned itself, such as the extra crate of
            // the World.spawn_unit case. The last case has already deleted all units in the
            // script, so this must also work on an empty world.
            world->delete_all_units();
        }
}

// Pins names, order, count and signatures of the member tables. Filled tables are compared entry
// by entry first, and lookups by name come after that, because a lookup may reorder the table it
// is made on.
TEST_F(UnitWorldScriptMembers, TheBuiltInTablesHoldEveryMemberOnceInOrder)
{
    // The names in the order in which Unit::register_builtin_methods enters them, which is neither
    // alphabetical nor the order of the cases above. A new built-in member has to be added at its
    // matching place here, and the counts of 159 and the index 158 below change with it.
    const std::vector<std::string> unit_names = {"play",
                                                 "play_at",
                                                 "is_playing",
                                                 "is_playing_id",
                                                 "set_control",
                                                 "set_control_for_new",
                                                 "set_control_id",
                                                 "set_control_ramp",
                                                 "set_control_ramp_id",
                                                 "set_ambient",
                                                 "stop",
                                                 "stop_id",
                                                 "stop_all",
                                                 "release_animation",
                                                 "set_animations_enabled",
                                                 "set_animatable_enabled",
                                                 "set_sweeper_active",
                                                 "add_collision_from",
                                                 "remove_collision_from",
                                                 "reset_collision_from",
                                                 "set_body_collision_callback",
                                                 "set_water_collision_callback",
                                                 "set_body_activation_callback",
                                                 "clear_body_activation_callbacks",
                                                 "add_body_activation_callback",
                                                 "remove_body_activation_callback",
                                                 "can_activate_mover",
                                                 "activate_mover",
                                                 "kill_mover",
                                                 "mover",
                                                 "mover_by_name",
                                                 "slot",
                                                 "in_slot",
                                                 "rumble",
                                                 "set_rumble_enabled",
                                                 "rumble_enabled",
                                                 "editor_id",
                                                 "set_editor_id",
                                                 "id",
                                                 "deactivate",
                                                 "activate",
                                                 "active",
                                                 "type",
                                                 "name",
                                                 "script_data",
                                                 "find_statsblock",
                                                 "statsblock",
                                                 "author",
                                                 "last_export_source",
                                                 "geometry_memory_use",
                                                 "nr_models",
                                                 "is_model_instance",
                                                 "is_visible",
                                                 "model_name",
                                                 "vertex_count",
                                                 "triangle_count",
                                                 "atom_count",
                                                 "index_list",
                                                 "tarvex_filename",
                                                 "material_filename",
                                                 "used_texture_names",
                                                 "used_texture_categories",
                                                 "used_texture_checker",
                                                 "used_texture_memory_sizes",
                                                 "used_texture_atlases",
                                                 "unit_test",
                                                 "radius",
                                                 "set_driving",
                                                 "move",
                                                 "warp_to",
                                                 "warp_to_floor",
                                                 "rotate_with",
                                                 "set_rotation",
                                                 "set_position",
                                                 "position",
                                                 "rotation",
                                                 "airborn",
                                                 "push",
                                                 "push_sphere",
                                                 "push_at",
                                                 "push_rnd",
                                                 "push_cone",
                                                 "num_bodies",
                                                 "body",
                                                 "body_by_index",
                                                 "get_body_index",
                                                 "num_phantoms",
                                                 "phantom",
                                                 "phantom_by_index",
                                                 "get_phantom_index",
                                                 "find_bodies_in_sphere",
                                                 "set_velocity",
                                                 "add_velocity",
                                                 "velocity",
                                                 "gravity",
                                                 "switch_body_on",
                                                 "switch_body_on_with_no_velocity",
                                                 "switch_body_off",
                                                 "enable_constraint",
                                                 "disable_constraint",
                                                 "configure_constraint",
                                                 "remove_constraint",
                                                 "has_constraint",
                                                 "is_constraint_enabled",
                                                 "make_limited_hinge",
                                                 "link",
                                                 "link2",
                                                 "unlink",
                                                 "get_object",
                                                 "get_objects",
                                                 "get_objects_by_type",
                                                 "effect_surface",
                                                 "water_surface",
                                                 "material",
                                                 "disable_rendering_permanent",
                                                 "separate",
                                                 "separate_distance",
                                                 "anim_play",
                                                 "anim_play_to",
                                                 "anim_set_time",
                                                 "anim_time",
                                                 "anim_stop",
                                                 "anim_is_playing",
                                                 "anim_is_playing_to",
                                                 "anim_playing_to",
                                                 "anim_playing_speed",
                                                 "anim_length",
                                                 "anim_groups",
                                                 "enabled",
                                                 "visible",
                                                 "set_object_visibility",
                                                 "visibility",
                                                 "set_visibility",
                                                 "activate_graphic_group",
                                                 "play_state",
                                                 "play_redirect",
                                                 "anim_state_machine",
                                                 "raycast",
                                                 "ballistic_raycast",
                                                 "find_units",
                                                 "find_bodies",
                                                 "find_units_quick",
                                                 "water_depth",
                                                 "water_velocity",
                                                 "in_water_surface",
                                                 "timer",
                                                 "set_timer",
                                                 "animation_timer",
                                                 "set_animation_timer",
                                                 "vehicle",
                                                 "bounding_sphere_radius",
                                                 "mass_unit_data",
                                                 "debug_callback",
                                                 "decal_surface",
                                                 "update_render_templates",
                                                 "network_sync",
                                                 "set_animation_lod",
                                                 "occluded",
                                                 "occlusion_time"};
    // Checks the list in this test before the table is compared with it, so a name dropped here by
    // mistake is reported as such and not as a fault of the table.
    ASSERT_EQ(unit_names.size(), 159u);
    // A table sorts its entries on its first lookup: the order is that of a
    // table just filled (tables and adapters live as long as the process).
    auto* fresh_units = new tvx::script::MemberTable(0);
    // Enters only the built-in members; no unit type takes part, so the table should hold exactly
    // the names above.
    tvx::Unit::register_builtin_methods(fresh_units);
    const tvx::script::MemberTable& units = *fresh_units;
    // Fatal, because the loop below reads one entry for each name and would run past the end of a
    // shorter table.
    ASSERT_EQ(units.entries.size(), 159u);
    // Entries are keyed by the index of the name's idstring, so each name is converted the same
    // way before comparing. The message counts from 1: a mismatch at i = 0 is reported as "play,
    // member 1".
    for (std::size_t i = 0; i < unit_names.size(); ++i)
        EXPECT_EQ(units.entries[i].key, idstring(unit_names[i]).index())
            << unit_names[i] << ", member " << i + 1;

    // The type's own members follow the built-in ones.
    tvx::Unit* unit = spawn();
    ASSERT_NE(unit, nullptr);
    // The table that a real unit of this type uses, as against the one filled by hand above.
    const tvx::script::MemberTable* typed = unit->member_set();
    // At least 159 and not exactly, since a type may add members of its own. The assertion also
    // covers the access to entry 158 in the next check.
    ASSERT_GE(typed->entries.size(), 159u);
    // With 159 built-in members, index 158 is the last of them. If a type's own members were put
    // in front, another name would stand here.
    EXPECT_EQ(typed->entries[158].key, idstring("occlusion_time").index());

    // Signature texts.
    const auto signature = [](const tvx::script::MemberTable& table, const char* name) {
        // A lookup may sort the table, so find is not a const call and the cast is needed. From
        // the first call on, the entries of this table may be in another order, so checks on
        // positions have to stay above it.
        const std::int32_t at = const_cast<tvx::script::MemberTable&>(table).find(idstring(name));
        // A negative position means that the name is not in the table. Answering "missing" turns
        // this into an ordinary failed comparison instead of a read at a negative index.
        return at < 0 ? std::string("missing")
                      : const_cast<tvx::script::MemberTable&>(table).value_at(at)->signature();
    };
    // One example for each form of signature. A method shows its argument types and, after a
    // colon, its result; without a result the colon is left out, as in "<member(object)>". Three
    // dots stand for a free argument list, and a property shows just its type, as in "<number
    // property>". These texts also appear in the errors about too few arguments that the cases
    // expect.
    const struct
    {
        const char* name;
        const char* text;
    } unit_signatures[] = {
        {"push", "<member(number, Vector3)>"},
        {"can_activate_mover", "<member(object, number):object>"},
        {"stop_all", "<member()>"},
        {"find_units", "<member(...):ScriptVector>"},
        {"slot", "<number property>"},
        {"stop", "<member(object)>"},
        {"raycast", "<member(...):StatsBlock>"},
        {"mover", "<member():Mover>"},
        {"script_data", "<member():XMLNode>"},
        {"anim_state_machine", "<member():animation::StateMachineInstance>"},
        {"set_timer", "<member(Timer)>"},
        {"rotation", "<member():Rotation>"},
    };
    // The name goes into the failure message because several members share a signature text, and
    // the text alone would not say which one differs.
    for (const auto& s : unit_signatures)
        EXPECT_EQ(signature(units, s.name), s.text) << s.name;

    // The live world's table will do for signatures: they are looked up by name, so it does not
    // matter whether earlier lookups have changed its order. The order is checked further down on
    // newly filled tables.
    const tvx::script::MemberTable& world_table = *world->member_set();
    // The same forms for the World, with Unit as a result type in spawn_unit and as an argument
    // type in delete_unit.
    const struct
    {
        const char* name;
        const char* text;
    } world_signatures[] = {
        {"spawn_unit", "<member(object, Vector3, Rotation, object):Unit>"},
        {"set_in_view_options", "<member(number, number, number)>"},
        {"script_data", "<member():XMLNode>"},
        {"gravity", "<Vector3 property>"},
        {"play_effect_simple", "<member(object, Vector3):number>"},
        {"find_units", "<member(...):ScriptVector>"},
        {"raycast", "<member(...):StatsBlock>"},
        {"occluded", "<member(Vector3, number):object>"},
        {"delete_unit", "<member(Unit)>"},
    };
    for (const auto& s : world_signatures)
        EXPECT_EQ(signature(world_table, s.name), s.text) << s.name;
    // The scene manager's members come first, then the World's 44.
    auto* fresh_world = new tvx::script::MemberTable(0);
    // Fills in the scene manager's members as well as the World's own, so the two parts can be
    // told apart only by comparing with a table that holds the first part alone.
    tvx::World::register_members(*fresh_world);
    auto* fresh_scene = new tvx::script::MemberTable(0);
    tvx::SceneManager::register_members(*fresh_scene);
    // The scene manager's count is measured and not written down, so a member added there does not
    // break this test, while one added to the World does. The check is fatal because the next line
    // reads the entry just after the scene manager's part.
    ASSERT_EQ(fresh_world->entries.size(), fresh_scene->entries.size() + 44);
    // With n members of the scene manager at indices 0 to n - 1, the World's first one stands at
    // index n.
    EXPECT_EQ(fresh_world->entries[fresh_scene->entries.size()].key, idstring("project_decal").index());
    // First and last name together with the count of 44 fix where the World's part begins and
    // ends; the names between them are not compared.
    EXPECT_EQ(fresh_world->entries.back().key, idstring("havok_delta_time").index());
}

// update_render_templates has every model of the unit pick its render
// templates again, as the spawn did: a model left stale (templates changed
// since) is brought up to date.
// A crate whose one atom holds more indices than a few million: the index
// list copies every one of them.
class UnitWorldScriptMembersManyIndices : public UnitWorldScriptMembers
{
  protected:
    // Three indices for each triangle make 1,400,001 * 3 = 4,200,003 in one atom. That is still
    // below 2^24 = 16,777,216, up to which a float holds each whole number exactly, so the count
    // can be compared digit for digit.
    static constexpr std::uint32_t triangles = 1'400'001;
    // SetUp writes this in place of the single quad, under the same model name "box", so the unit,
    // its description and its material need no change.
    std::string box_model_file() const override { return quad_fan_model_file("box", triangles); }
};

TEST_F(UnitWorldScriptMembersManyIndices, IndexListCopiesEveryIndexOfTheAtom)
{
    // Spawned from the same crate description as in the other tests; just the model file behind it
    // is larger.
    tvx::Unit* u = spawn();
    ASSERT_NE(u, nullptr);
    // The triangle count is checked by itself first. If the model had been loaded with fewer
    // triangles, this would fail too, and a short index list would not be taken for a fault in the
    // copying. The index report then reads the entries from 4,199,997 to 4,200,002, so a list cut
    // off early shows both in its length and in its last entries.
    EXPECT_EQ(outcome("triangles", {ScriptValue(u)}), std::to_string(triangles));
    // The last triangle is (0, 1, 2); the one before it (0, 2, 3).
    EXPECT_EQ(outcome("index_report", {ScriptValue(u)}), "4200003 0 2 3 0 1 2");
}

// Makes the model stale by hand, calls the script member and checks that both marks of staleness
// are gone. The two fields are set directly, so the test does not need a real change to the render
// templates.
TEST_F(UnitWorldScriptMembers, UpdateRenderTemplatesPicksTheModelsTemplatesAgain)
{
    tvx::Unit* unit = spawn();
    ASSERT_NE(unit, nullptr);
    ASSERT_NE(unit->model_instance(), nullptr);
    // The lookup gives a general scene object, and the cast gives null if "box" is anything but a
    // model, which the next check catches.
    auto* box = dynamic_cast<tvx::Model*>(unit->model_instance()->find_object(idstring("box")));
    ASSERT_NE(box, nullptr);
    // The test reads and overwrites atom 0, so there must be at least one; the quad model has
    // exactly one.
    ASSERT_FALSE(box->atoms.empty());
    // The template chosen when the unit was spawned. The template database does not change during
    // this test, so picking again has to lead to the same one.
    const tvx::RenderTemplate* picked = box->atoms[0].render_template;
    const std::uint32_t revision = box->template_revision;
    // A null template shows whether the member really assigns one: a call that updated just the
    // revision would leave the null behind and fail the last check.
    box->atoms[0].render_template = nullptr;
    // A value that differs from the one stored at spawn, so the model no longer counts as up to
    // date. Without this step, a call that skips current models could pass over it and leave the
    // null template in place.
    box->template_revision = revision + 1000;
    // Called through the script value as a script would do it, and the member must answer nil.
    EXPECT_TRUE(ScriptValue(unit).member(idstring("update_render_templates")).invoke({}).is_void());
    tvx::RenderSystem* system = tvx::RenderSystem::instance_or_null();
    ASSERT_NE(system, nullptr);
    // Compared with the database's own revision and not with the saved one, since being up to date
    // means agreeing with the database at this moment.
    EXPECT_EQ(box->template_revision, system->database().revision());
    // The same pointer as after the spawn, not just any template that is not null.
    EXPECT_EQ(box->atoms[0].render_template, picked);
}

// The counterpart of the placement cases above, which see the origin because no update runs
// between the call and the reading. Here an update stands between the two script calls.
TEST_F(UnitWorldScriptMembers, PlacementReachesTheUnitAtItsNextUpdate)
{
    tvx::Unit* unit = spawn();
    ASSERT_NE(unit, nullptr);
    const ScriptValue u(unit);
    // Sets the position to (10, 0, 0) and then moves by (1, 2, 3), which adds up to (11, 2, 3).
    // Both calls fall before the update, so the result also shows that the move builds on the
    // position just set and not on the old one at the origin. The answer itself is of no interest
    // and is dropped.
    outcome("place", {u});
    // One step of a tenth of a second carries the placement over to the values that position and
    // rotation read.
    world->update(0.1f);
    EXPECT_EQ(outcome("where", {u}), "[x:11.0000 y:2.0000 z:3.0000]");
    // Moving must leave the rotation alone. The text "-0" for the pitch is how the unturned
    // rotation prints, and the comparison is exact.
    EXPECT_EQ(outcome("turned", {u}), "[yaw: 0, pitch: -0, roll: 0]");
}

// Follows the sync attribute from the unit file through the type's data to the text a script sees,
// and checks the default for a type without a network element.
TEST_F(UnitWorldScriptMembers, NetworkSyncNamesTheTypesMode)
{
    tvx::Unit* husk = world->spawn_unit(idstring("husk_crate"), {}, {}, {});
    ASSERT_NE(husk, nullptr);
    // The mode is read from the data that belongs to the unit's type, so a null pointer here has
    // to end the test.
    ASSERT_NE(husk->unit_data, nullptr);
    // Checked on the C++ side first, so a failure tells whether the file was read wrongly or the
    // mode was turned into the wrong text.
    EXPECT_EQ(husk->unit_data->sync, tvx::unit_database::SyncMode::husk) << husk->name.str();
    EXPECT_EQ(outcome("sync", {ScriptValue(husk)}), "husk");
    // The crate's file has no network element, and the script then gets the word "none" and not
    // nil.
    EXPECT_EQ(outcome("sync", {ScriptValue(spawn())}), "none");
}

// The script calls come first and depend on their order: deleted_call leaves the gone unit in the
// script's held, and the next two calls read and assign a property on it. After that the
// property's adapter is used directly, since a script is stopped before it gets that far.
TEST_F(UnitWorldScriptMembers, MembersOfADeletedUnit)
{
    // A method value outlives its unit: calling it is a script error.
    EXPECT_NE(outcome("deleted_call").find("Object already destroyed"), std::string::npos);
    // The gone unit's value has no members at all any more.
    EXPECT_NE(outcome("deleted_property").find("destroyed"), std::string::npos);
    // Assigning must fail in the same way as reading and must not be dropped without an error.
    EXPECT_NE(outcome("deleted_assign").find("destroyed"), std::string::npos);

    // A property adapter given the gone unit's handle reads nil and refuses
    // an assignment.
    tvx::Unit* unit = spawn();
    ASSERT_NE(unit, nullptr);
    // Made while the unit is still alive. The value keeps its handle after the deletion, which is
    // the state this part of the test needs.
    const ScriptValue kept(unit);
    world->delete_unit(*unit);
    // The adapter is fetched from the table of the Unit class, because asking the dead unit's
    // value for its member would already raise the error checked above.
    tvx::script::MemberTable& table = *tvx::script::StaticMemberSet<tvx::Unit>::member_table();
    // Properties and methods lie in the same table under a common base, so the cast also checks
    // that "radius" is stored as an adapter that can make and assign values.
    auto* radius = dynamic_cast<tvx::script::TMFactoryBase*>(table.value_at(table.find(idstring("radius"))));
    ASSERT_NE(radius, nullptr);
    // Reading through the adapter gives nil without raising an error, while assigning, below,
    // raises one. Code that uses adapters directly has to expect this difference.
    EXPECT_TRUE(radius->make_value(kept.payload()).is_void());
    EXPECT_THROW(radius->assign(kept.payload(), ScriptValue(3.0f)), tvx::script::TSError);
}

// Follows the map from editor id to unit through its changes: two units with the same id, a unit
// that changes its id, an id given up, and a deleted unit.
TEST_F(UnitWorldScriptMembers, EditorIdsFindTheUnitSetLast)
{
    tvx::Unit* first = spawn();
    tvx::Unit* second = spawn();
    // Sets the id as a script does, through the member, because that call is what keeps the map in
    // step with the unit.
    const auto set_editor_id = [](tvx::Unit* unit, int id) {
        unit->script_value().member(idstring("set_editor_id")).invoke({ScriptValue(id)});
    };
    set_editor_id(first, 9);
    // Both units now carry the id 9, and the map has room for one: the later call takes the entry
    // over and raises no error.
    set_editor_id(second, 9);
    EXPECT_EQ(tvx::Unit::find_by_editor_id(9), second);
    // The first unit's change leaves the entry of the second alone.
    set_editor_id(first, 10);
    // When the first unit left the id 9, the map's entry for 9 already belonged to the second. An
    // entry may thus be removed only if it still points to the unit that is changing; removing it
    // by id alone would give null here.
    EXPECT_EQ(tvx::Unit::find_by_editor_id(9), second);
    EXPECT_EQ(tvx::Unit::find_by_editor_id(10), first);
    // The entry for 9 goes away with the second unit's change. The first unit, which once had this
    // id, does not get it back, so the lookup finds nothing.
    set_editor_id(second, -1);
    EXPECT_EQ(tvx::Unit::find_by_editor_id(9), nullptr);
    // A deleted unit leaves the map.
    world->delete_unit(*first);
    // The map is searched through a static function and does not depend on a living unit, so an
    // entry left behind would hand out a pointer to a deleted one.
    EXPECT_EQ(tvx::Unit::find_by_editor_id(10), nullptr);
}

} // namespace
