// The script members of the application, called from a main script on a data
// directory written by the test: run control, statistics blocks, render
// set-up, debug drawing, view ports, display, system services and the
// data-file digest.
#include "application/application.h"
#include "application/context.h"
#include "application/support/test_application.h"
#include "sound/sound_device.h"
#include "application/system_info.h"
#include "application/world_occlusion_ray.h"
#include "utility/bundle_file_system.h"
#include "utility/bundle_format.h"
#include "utility/disk_file_system.h"
#include "d3d9/d3d_render_device.h"
#include "platform/system/process.h"
#include "scene/debug_options.h"
#include "script/script_errors.h"
#include "script/script_rte.h"
#include "script/script_value.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "world/stats_blocks/stats_block.h"
#include "world/stats_blocks/stats_block_templates.h"
#include "render/line_object.h"
#include "scene/camera.h"

#include <gtest/gtest.h>

#include "render/recording_render_device.h"
#include "render/render_system.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// The main script of the test application. The tests call its functions by name, and many of them
// join several results into one string, so that a single comparison covers them. Comparisons with
// void inside such a string show up as "true" when the member gave nothing back.
const char* const members_script =
    "import Application, Containers, Math, Global;\n"
    "object kept_viewport;\n"
    "init() { }\n"
    "context() { return Application.context(); }\n"
    "info() {\n"
    "  return Application.running() + ' ' + Application.debug_build().string + ' ' +\n"
    "    Application.editor().string + ' ' + Application.mode().string + ' ' +\n"
    "    Application.stall_log_size().string + '[' + Application.stall_log_message(3) + ']' +\n"
    "    Application.stall_log_age(7).string + ' ' + Application.fps().string;\n"
    "}\n"
    "no_effect() {\n"
    "  Application.debug('a', 1, true); Application.error('x');\n"
    "  Application.push_debug_scope('s'); Application.pop_debug_scope(); Application.pop_debug_scope();\n"
    "  Application.lock_framerate(3); Application.lock_framerate(7); Application.reset_profiler();\n"
    "  Application.profile_step('p'); Application.profile_end_step(); Application.break();\n"
    "  Application.stats('a', 'b'); Application.stack_dump();\n"
    "  Application.set_back_buffer_clear(true); Application.render(); Application.render_info(init);\n"
    "  return 'ok';\n"
    "}\n"
    "console(line) { Application.console_command(line); return 'ran'; }\n"
    "pause_ai() { object v; Application.pause_ai := true; v := Application.pause_ai; return v.string; }\n"
    "pause_now() { Application.set_pause(true); return Application.paused().string; }\n"
    "paused() { return Application.paused().string; }\n"
    "exec_twice() { Application.exec('a'); Application.exec('b', 'c'); }\n"
    "exec_once() { Application.exec('a'); }\n"
    "blocks() {\n"
    "  object first, second;\n"
    "  first := Application.make_statsblock('unit', 'soldier');\n"
    "  second := Application.make_statsblock('unit', 'soldier');\n"
    "  return (Application.get_statsblock('unit') = second).string + ' ' +\n"
    "    (Application.make_statsblock('unit', 'nothing') = void).string + ' ' +\n"
    "    (Application.get_statsblock('unit') = second).string + ' ' +\n"
    "    (Application.get_statsblock('other') = void).string;\n"
    "}\n"
    "template_blocks() {\n"
    "  object trooper := Application.make_statsblock('t', 'trooper');\n"
    "  object health := trooper.health, shown := Global.show_sound, zoom := Global.widescreen_zoom;\n"
    "  return health.string + ' ' + shown.string + ' ' + zoom.string + ' ' +\n"
    "    (Application.make_statsblock('u', 'not_read') = void).string;\n"
    "}\n"
    "remove_block() { Application.remove_statsblock('unit'); Application.remove_statsblock('none');\n"
    "  return (Application.get_statsblock('unit') = void).string; }\n"
    "post() {\n"
    "  object instance := Application.set_post_processor_effect('bloom', 'glow');\n"
    "  return (Application.get_post_processor_effect('bloom') = instance).string + ' ' +\n"
    "    Application.get_post_processor_effect_name('bloom').string + ' ' +\n"
    "    (Application.get_post_processor_effect('missing') = void).string + ' ' +\n"
    "    (Application.set_post_processor_effect('missing', 'x') = void).string;\n"
    "}\n"
    "post_reload() { Application.reload_post_processor('bloom'); "
    "Application.reload_post_processor('missing'); }\n"
    "templates() {\n"
    "  Application.load_render_templates('data/a.xml'); Application.load_render_templates('data/b.xml');\n"
    "  Application.load_render_templates('data/a.xml'); Application.unload_render_templates('never.xml');\n"
    "  Application.load_shader_config('shaders/water.xml'); Application.unload_shader_config('x.xml');\n"
    "  Application.add_to_dynamic_texture_scope('scope.xml'); Application.load_global_material_manager();\n"
    "}\n"
    "templates_reload_a() { Application.load_render_templates('data/b.xml'); Application.load_render_templates('data/a.xml'); "
    "}\n"
    "templates_unload_a() { Application.unload_render_templates('data/a.xml'); }\n"
    "templates_unload_own() { Application.unload_render_templates('render_methods.h'); }\n"
    "draw() {\n"
    "  Application.draw_line(Math.Vector3(0, 0, 0), Math.Vector3(1, 0, 0), 2, 0.5, -1);\n"
    "  Application.draw_sphere(Math.Vector3(0, 0, 0), 1, 2, 0, 0);\n"
    "  Application.draw_circle(Math.Vector3(0, 0, 0), 1, 0, 1, 0);\n"
    "  Application.draw_cylinder(Math.Vector3(0, 0, 0), Math.Vector3(0, 0, 5), 1, 0, 0, 1);\n"
    "  Application.draw_cone(Math.Vector3(0, 0, 0), Math.Vector3(0, 0, 5), 1, 0, 0, 1);\n"
    "  Application.draw_rotation(Math.Vector3(1, 2, 3), Math.RotationYPR(0, 0, 0));\n"
    "  Application.draw('not drawable', 1, 1, 1);\n"
    "  Application.draw_line_unpaused(Math.Vector3(0, 0, 0), Math.Vector3(1, 0, 0), 0, 0, 1);\n"
    "  Application.draw_sphere_unpaused(Math.Vector3(0, 0, 0), 1, 0, 0, 1);\n"
    "}\n"
    "viewports() {\n"
    "  kept_viewport := Application.create_world_viewport(0, 0, 320, 240);\n"
    "  Application.create_scene_viewport(0, 0, 10, 10);\n"
    "  Application.create_stelvane_viewport(0, 0, 10, 10);\n"
    "  return (Application.create_texture(1, 2) = void).string;\n"
    "}\n"
    "drop_viewport() { kept_viewport := void; }\n"
    "set_mode(w, h, full, rate) { Application.set_mode(w, h, full, rate); return "
    "Application.screen_resolution(); }\n"
    "set_mode_two() { Application.set_mode(800); }\n"
    "gamma(brightness) {\n"
    "  object r := Containers.Vector(), g := Containers.Vector(), b := Containers.Vector();\n"
    "  Application.set_brightness(brightness);\n"
    "  Application.get_gamma_ramp(r, g, b);\n"
    "  return r.size().string + ' ' + r.get(0).string + ' ' + g.get(255).string + ' ' + b.get(128).string;\n"
    "}\n"
    "set_ramp() {\n"
    "  object r := Containers.Vector(), g := Containers.Vector(), b := Containers.Vector();\n"
    "  r.resize(256); g.resize(256);\n"
    "  r.set(10, 0.5); g.set(255, 2);\n"
    "  Application.set_gamma_ramp(r, g, b);\n"
    "}\n"
    "bad_ramp() { Application.set_gamma_ramp(1, 2, 3); }\n"
    "clear_color() { Application.set_clear_color(Math.Vector3(1, 0.5, 2)); }\n"
    "volume(v) { Application.set_system_volume(v); return Application.get_system_volume(); }\n"
    "clipboard(t) { Application.set_clipboard(t); return Application.get_clipboard(); }\n"
    "date(f) { return Application.date(f); }\n"
    "host() { return Application.host_name(); }\n"
    "run(command, wait) { return Application.system(command, wait); }\n"
    "throw_it() { Application.throw_exception('thrown by script'); }\n"
    "sample(seed) { return Application.sample(seed, 'data/main.tsf', true); }\n"
    "time() { return Application.time(); }\n"
    "camera() { return Application.last_camera_position(); }\n"
    "settings() { Application.autodetect_render_settings(); return Application.render_settings_dirty(); }\n"
    "apply() { Application.apply_render_settings(); return Application.render_settings_dirty(); }\n"
    "sound() { Application.disable_sound(); Application.enable_sound(); Application.restart_sound(); }\n"
    "sound_again(how) {\n"
    "  if (how = 'restart') { Application.restart_sound(); }\n"
    "  if (how = 'enable') { Application.disable_sound(); Application.enable_sound(); }\n"
    "}\n"
    "clean(x) { Application.clean(x); }\n"
    "load_shaders(name) { Application.load_shader_config(name); return 'ran on'; }\n"
    "unload_shaders(name) { Application.unload_shader_config(name); return 'ran on'; }\n";

// Starts a complete application on its own data directory for each test, so a test may change
// files, settings and blocks without disturbing the next. text() is the usual way in: it calls a
// script function and gives its result as a string.
class ApplicationMembers : public ::testing::Test, protected TestApplication
{
  protected:
    // The order matters: the files must be on disk before init_application() reads them, and the
    // context's name has to be taken before the main script starts, because starting it changes
    // the name.
    void SetUp() override
    {
        make_data_directory("members");
        write_standard_files(members_script, 640, 480, "<global_materials file=\"materials.xml\"/>");
        write("local/saves/a.sav", std::string(2000, 'a'));
        write("local/saves/b.sav", "short");
        write("local/x/movies/skip.bin", "skipped");
        // Statistics-block templates: the folder the context names, a
        // sub-folder, and a file whose name does not mark it as templates.
        write("data/sb_templates/sb_game.xml",
              "<templates><block name=\"global\"><var name=\"show_sound\" type=\"Boolean\" default=\"TRUE\"/>"
              "<var name=\"widescreen_zoom\" type=\"number\" default=\"0.25\"/></block></templates>");
        write("data/sb_templates/units/sb_units.xml",
              "<templates><block name=\"trooper\"><var name=\"health\" type=\"number\" default=\"75\"/>"
              "</block></templates>");
        write("data/sb_templates/not_read.xml",
              "<templates><block name=\"not_read\"><var name=\"x\" type=\"number\"/></block></templates>");
        write("data/bloom.xml", "<post_processor><effect name=\"glow\"><combiner diffuse_texture=\"back_buffer_copy\"/>"
                                "</effect></post_processor>");
        // Two render-system documents that both define the template "pick".
        const auto document = [](const char* method) {
            // The two documents differ only in the method's name, so the method found under "pick"
            // tells which document is in force.
            return std::string("<tarvex_render_system><render_templates><template name=\"pick\"><technique "
                               "name=\"default\"><method name=\"") +
                   method + "\"/></technique></template></render_templates></tarvex_render_system>";
        };
        write("data/a.xml", document("Gouraud"));
        write("data/b.xml", document("GouraudDiffuse"));
        ASSERT_TRUE(init_application());
        // Asks the application object directly, through its script member, since the main script's
        // own functions are not running yet.
        context_before_start = ScriptValue(app.get()).member(idstring("context")).invoke({}).to_string();
        start_main_script();
    }
    std::string text(const char* function, std::vector<ScriptValue> args = {})
    {
        return call(function, std::move(args)).to_string();
    }

    std::string context_before_start;
};

// Pins the exact number of members, so adding or removing one means changing the 93 here. find()
// gives a negative index for a name the table lacks. pause_ai has to be a property and not a
// function, as the script assigns to it.
TEST_F(ApplicationMembers, TableHoldsEveryMemberInOrder)
{
    tvx::script::MemberTable* table = app->member_set();
    const char* const first[] = {"debug", "push_debug_scope", "pop_debug_scope", "error", "reset_profiler"};
    for (const char* name : first)
        EXPECT_GE(table->find(idstring(name)), 0) << name;
    EXPECT_EQ(table->size(), 93u);
    EXPECT_EQ(table->value_at(table->find(idstring("pause_ai")))->signature(), "<object property>");
}

TEST_F(ApplicationMembers, RunControlAndContextInformation)
{
    // The name is "init_game" between initialisation and the start of the main script, and "main"
    // from then on.
    EXPECT_EQ(context_before_start, "init_game");
    EXPECT_EQ(text("context"), "main");
    // Read from the left: the running script, debug build, editor, mode, then the stall log's
    // size, the message at index 3 in brackets, the age at index 7, and the frame rate. With an
    // empty log the message is empty and the age 0, although both indices lie outside it.
    EXPECT_EQ(text("info"), "main false false normal 0[]0 0");
    // The script pops one debug scope more than it pushes and uses several other members in a row.
    // "ok" comes back only if none of them stops the script.
    EXPECT_EQ(text("no_effect"), "ok");
    // A console command needs the registry the entry point makes and hands
    // to the application, and then does nothing; a registry that was not
    // handed in is not the application's.
    EXPECT_THROW(call("console", {ScriptValue("quit")}), std::exception);
    {
        // Merely existing does not connect the registry, hence the second throw. The application
        // is given just its address, so it is taken back with null before the block ends and the
        // registry is destroyed.
        tvx::ConsoleCommandRegistry registry;
        EXPECT_THROW(call("console", {ScriptValue("quit")}), std::exception);
        app->set_console_commands(&registry);
        EXPECT_EQ(text("console", {ScriptValue("quit")}), "ran");
        app->set_console_commands(nullptr);
    }
    EXPECT_THROW(call("console", {ScriptValue("quit")}), std::exception);
    // The script assigns true and reads the property back in the same call; the value read is
    // expected to be false.
    EXPECT_EQ(text("pause_ai"), "false");
    // The pause takes effect in the next frame step.
    EXPECT_EQ(text("pause_now"), "false");
    app->apply_pause();
    EXPECT_EQ(text("paused"), "true");
    // The last exec before the frame wins; the context defaults to the script.
    call("exec_twice");
    EXPECT_EQ(app->frame_state().queued_script, "b");
    EXPECT_EQ(app->frame_state().queued_context, "c");
    call("exec_once");
    EXPECT_EQ(app->frame_state().queued_context, "a");
    EXPECT_EQ(text("time"), "0");
    // Compares two calls with each other, so it shows that the member answers and stays steady,
    // not where the camera is.
    EXPECT_EQ(text("camera"), call("camera").to_string());
    // Written as try and catch, where EXPECT_THROW would do for the bare throw, because the text
    // given by the script has to be found in the error.
    try {
        call("throw_it");
        FAIL() << "no error";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("thrown by script"), std::string::npos) << error.what();
    }
}

// The template is built in code here and not read from a file, so the test does not depend on the
// template folder.
TEST_F(ApplicationMembers, NamedStatisticsBlocks)
{
    auto templ = std::make_unique<tvx::StatsBlock>();
    std::int32_t health = templ->add_value(idstring("health"), tvx::StatsBlock::type_number);
    templ->set_value(health, ScriptValue(100.0f));
    // The template's ownership passes to the application, so its values have to be filled in
    // before this line.
    app->add_statsblock_template(idstring("soldier"), std::move(templ));
    // In order: a second block under "unit" replaces the first; an unknown template gives void;
    // that failed attempt leaves the existing block in place; an unknown block name gives void.
    EXPECT_EQ(text("blocks"), "true true true true");
    tvx::StatsBlock* block = app->get_statsblock(idstring("unit"));
    ASSERT_NE(block, nullptr);
    // The block starts from the value the template was given, 100.
    EXPECT_EQ(block->get_value(0).to_number(), 100.0f);
    EXPECT_EQ(app->named_blocks().size(), 1u);
    // The script also removes a block "none" that does not exist, which must pass without an
    // error.
    EXPECT_EQ(text("remove_block"), "true");
    app->make_statsblock(idstring("a"), idstring("soldier"));
    app->clear_statsblocks();
    EXPECT_TRUE(app->named_blocks().empty());
}

// The start-up reads the context's template folder: the global block starts
// from its template and scripts make blocks of any template read, also from
// a sub-folder.
TEST_F(ApplicationMembers, StatisticsBlockTemplatesAreReadAtStartUp)
{
    const tvx::StatsBlockTemplateManager* templates = app->statsblock_templates();
    ASSERT_NE(templates, nullptr);
    // Besides the blocks being found, reading the folder must not have noted a problem, so a
    // mistake in the XML written by SetUp shows here first.
    EXPECT_TRUE(templates->problems().empty());
    for (const char* name : {"global", "trooper"})
        EXPECT_TRUE(templates->has_template(idstring(name))) << name;
    EXPECT_FALSE(templates->has_template(idstring("not_read")));
    // 75 comes from the file in the sub-folder; true and 0.25 are the global block's defaults, the
    // first written as "TRUE" in the file. The last true means that no block could be made from
    // not_read, whose file name does not mark it as templates.
    EXPECT_EQ(text("template_blocks"), "75 true 0.25 true");
    ASSERT_NE(app->global_block(), nullptr);
    ASSERT_NE(app->global_block()->bool_address_by_name(idstring("show_sound")), nullptr);
    // The made block is a copy: changing it leaves the template alone.
    tvx::StatsBlock* trooper = app->get_statsblock(idstring("t"));
    ASSERT_NE(trooper, nullptr);
    trooper->set_value(0, ScriptValue(10.0f));
    EXPECT_EQ(templates->find_template(idstring("trooper")).get_value(0).to_number(), 75.0f);
}

TEST_F(ApplicationMembers, RenderSetUpAndUnknownPostProcessors)
{
    // A post-processor whose effect file (written by SetUp) defines "glow".
    ASSERT_NE(app->layer_manager(), nullptr);
    // The script sets the effect by name, so the post-processor must exist and know its effect
    // file before "post" is called.
    tvx::PostProcessor& bloom = app->layer_manager()->add_post_processor(idstring("bloom"));
    bloom.set_file("data/bloom.xml");

    // The instance returned by setting the effect is the one found afterwards, its effect is
    // "glow", and for the unknown post-processor both getting and setting give void.
    EXPECT_EQ(text("post"), "true glow true true");
    // The generator has been built at least for the effect just set, so the test compares with
    // this count. The reload of "missing" in the same script call must not add to it.
    const int builds = bloom.generator_builds();
    call("post_reload");
    EXPECT_EQ(bloom.generator_builds(), builds + 1);
    // The reset restarted the recorded effect in the new generator.
    EXPECT_EQ(bloom.effect(), idstring("glow"));
    EXPECT_NE(bloom.instance(), nullptr);
    // Both documents (written by SetUp) define "pick"; the one loaded last
    // wins.
    tvx::RenderMethodDatabase& database = tvx::RenderSystem::instance().database();
    // The application has loaded documents of its own by now, so the checks below count from this
    // number.
    const std::size_t documents = database.document_count();
    // The method the template "pick" draws with, or null.
    const auto picked = [&database]() -> const tvx::RenderMethod* {
        // Follows the first method of the first technique and gives null when the template or
        // either list is empty, so a missing "pick" fails a comparison instead of crashing.
        const tvx::RenderTemplate* found = database.find_template_in("pick");
        if (!found || found->techniques.empty() || found->techniques[0].empty())
            return nullptr;
        return found->techniques[0][0].method;
    };
    const auto method = [&database](const char* name) { return database.method(idstring(name)); };
    call("templates");
    // The script loads a.xml, b.xml and a.xml again. The repeat moves the document and does not
    // add one, so the count grows by 2 and not 3, and a.xml ends up last. Unloading never.xml,
    // which was not loaded, changes nothing.
    EXPECT_EQ(database.document_count(), documents + 2);
    ASSERT_NE(method("Gouraud"), nullptr);
    EXPECT_EQ(picked(), method("Gouraud"));
    // Loading a.xml again moves it behind b.xml again.
    call("templates_reload_a");
    EXPECT_EQ(picked(), method("Gouraud"));
    call("templates_unload_a");
    // With a.xml gone, the definition in b.xml comes back into force, so the earlier one was
    // hidden and not overwritten.
    EXPECT_EQ(picked(), method("GouraudDiffuse"));
    EXPECT_EQ(database.document_count(), documents + 1);
    // The script asks to unload the render system's own document, and the request must have no
    // effect.
    call("templates_unload_own");
    EXPECT_TRUE(database.has_document(idstring("render_methods.h")));
    // The library is noted without its extension: "shaders/water.xml" becomes "shaders/water".
    // Unloading the unknown x.xml does not touch the list.
    EXPECT_EQ(app->render_setup().queued_shader_libraries, std::vector<std::string>{"shaders/water"});
    EXPECT_EQ(app->render_setup().dynamic_scope_files, std::vector<std::string>{"scope.xml"});
    EXPECT_EQ(app->render_setup().global_material_files.size(),
              app->context()->global_materials_file.empty() ? 0u : 1u);
}

// A shader-library name that names nothing (empty, or only an extension)
// stops the script with the registry's error, and nothing is queued that
// the next creation pass would trip over.
TEST_F(ApplicationMembers, ShaderLibraryNamesThatNameNothingRaise)
{
    tvx::wd3d::D3DRenderDevice* device = app->direct3d_render_device();
    ASSERT_NE(device, nullptr);
    // Both lists are copied before the script runs, so the checks after the loop compare against
    // what was queued before the failing calls.
    const std::vector<std::string> queued = device->queued_shader_libraries();
    const std::vector<std::string> recorded = app->render_setup().queued_shader_libraries;
    // Loading drops the extension; unloading takes the name as it stands.
    const std::pair<const char*, const char*> calls[] = {
        {"load_shaders", ""}, {"load_shaders", ".xml"}, {"unload_shaders", ""}};
    for (const auto& [function, name] : calls) {
        SCOPED_TRACE(std::string(function) + "('" + name + "')");
        const std::string got = outcome(function, {ScriptValue(name)});
        // rfind with position 0 finds the text only at the very start, so this asks whether the
        // outcome begins with "error: ".
        EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
        EXPECT_NE(got.find("invalid string position"), std::string::npos) << got;
    }
    EXPECT_EQ(device->queued_shader_libraries(), queued);
    EXPECT_EQ(app->render_setup().queued_shader_libraries, recorded);
    // The creation pass works through the queue, so a bad name that had slipped in despite the
    // error would show here.
    EXPECT_NO_THROW(device->create_queued_resources());
    // A name that names a (missing) library still runs on.
    EXPECT_EQ(outcome("load_shaders", {ScriptValue("shaders/none.xml")}), "ran on");
    EXPECT_EQ(outcome("unload_shaders", {ScriptValue("shaders/none.xml")}), "ran on");
}

TEST_F(ApplicationMembers, CamerasDrawTheirViewVolumeIntoTheFirstGlobalLineObject)
{
    tvx::LineObject3D* lines = tvx::global_line_object(0);
    ASSERT_NE(lines, nullptr);
    // The line object is shared by the whole program, so it is emptied before counting, and again
    // at the end so that these lines do not reach a later test.
    lines->clear();
    tvx::Camera camera;
    camera.debug_draw_frustum(1.0f, 0.0f, 0.0f);
    // Two vertices make a line, so the 24 expected are 12 lines: four for the near rectangle, four
    // for the far one and four joining them.
    const std::size_t frustum = lines->vertices().size();
    // Near and far rectangles and the four edges between them.
    EXPECT_EQ(frustum, 24u);
    // The count grows by 8 vertices, which is 4 lines: the outline of one rectangle.
    camera.debug_draw_custom_clip_plane(10.0f, 0.0f, 1.0f, 0.0f);
    EXPECT_EQ(lines->vertices().size(), frustum + 8u);
    lines->clear();
}

TEST_F(ApplicationMembers, DebugDrawingColours)
{
    // One script call draws all the shapes, and the checks below find each by its place in the
    // list. A change to the order or number of draws in the script shifts those places.
    call("draw");
    const auto& main_lines = Application::line_object(Application::DebugLineList(0)).vertices();
    ASSERT_FALSE(main_lines.empty());
    // draw_line clamps: r 2 -> 255, g 0.5 -> 127, b -1 -> 0.
    EXPECT_EQ(main_lines[0].colour, 0xFFFF7F00u);
    // draw_sphere wraps: 2 * 255 = 510 -> 254.
    EXPECT_EQ(main_lines[2].colour, 0xFFFE0000u);
    // Circle of 32; sphere of three great circles of 20 and six of 17; a
    // cylinder of 4 rings of 20 and 10 lines; a cone of 20 and 10; three
    // rotation axes.
    std::size_t expected = 1 + (3 * 20 + 6 * 17) + 32 + (4 * 20 + 10) + (20 + 10) + 3;
    // The sum is 1 + 162 + 32 + 90 + 30 + 3 = 318 lines, so 636 vertices. The script's attempt to
    // draw a plain string must add none.
    EXPECT_EQ(main_lines.size(), 2 * expected);
    // The three axes were drawn last, so the first of them, the red one, starts at vertex 2 * 315
    // = 630.
    EXPECT_EQ(main_lines[2 * (expected - 3)].colour, 0xFFFF0000u);
    // The unpaused line and sphere go to a list of their own: 1 + 162 lines, 326 vertices. They
    // are not part of the 636 above.
    EXPECT_EQ(Application::line_object(Application::DebugLineList(4)).vertices().size(), 2 * (1u + 162u));

    // The lines reach the render device as one line-list draw.
    // The application's render system, with a recording device in its
    // device's place for the frame.
    tvx::RenderSystem& system = tvx::RenderSystem::instance();
    tvx::RecordingRenderDevice device;
    // The application's device is kept and put back before the first ASSERT below. A failing
    // ASSERT leaves the test at once, and the render system would otherwise go on pointing at the
    // local recording device.
    tvx::RenderDevice* application_device = system.device_holder().device();
    system.device_holder().set_device(&device);
    device.begin_scene();
    Application::line_object(Application::DebugLineList(0)).render(device);
    device.end_scene();
    system.device_holder().set_device(application_device);
    const auto& draws = device.last_frame_draws(tvx::LineObject3D::line_layer);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].primitive_kind, 1u);
    EXPECT_EQ(draws[0].primitive_count, expected);
    EXPECT_EQ(draws[0].render_template, system.find_template(idstring("LineObject")));
    ASSERT_EQ(draws[0].dynamic_vertices.size(), 1u);
    // A vertex takes 16 bytes, so the one draw carries 636 * 16 = 10176 bytes.
    EXPECT_EQ(draws[0].dynamic_vertices[0].size(), 2 * expected * 16);
}

TEST_F(ApplicationMembers, ViewPortsLeaveTheListWithTheirLastReference)
{
    // The "true" only says that create_texture gave void; the view ports themselves are checked
    // through the application's list.
    EXPECT_EQ(text("viewports"), "true");
    // The two not kept are gone already; the kept one goes when dropped.
    ASSERT_EQ(app->viewports().size(), 1u);
    EXPECT_EQ(app->viewports()[0]->kind, ApplicationViewPort::world_view_port);
    EXPECT_EQ(app->viewports()[0]->width, 320.0f);
    call("drop_viewport");
    EXPECT_TRUE(app->viewports().empty());
}

TEST_F(ApplicationMembers, VideoModeBrightnessGammaAndClearColour)
{
    // Sizes are cut to whole pixels, so 1024.9 by 768.2 is the same mode as 1024 by 768. C++ does
    // not fix which of the two arguments runs first, but both calls leave the same size and a
    // window, so the checks below hold either way.
    EXPECT_EQ(
        text("set_mode", {ScriptValue(1024.9f), ScriptValue(768.2f), ScriptValue(false), ScriptValue(85.0f)}),
        call("set_mode", {ScriptValue(1024.0f), ScriptValue(768.0f), ScriptValue(false), ScriptValue(1.0f)})
            .to_string());
    EXPECT_EQ(app->frame_state().screen_width, 1024);
    EXPECT_EQ(app->frame_state().screen_height, 768);
    EXPECT_TRUE(app->renderer_parameters()->windowed());
    EXPECT_EQ(app->renderer_parameters()->refresh_rate(), 60); // ignored in windowed mode
    // In full screen the refresh rate counts, unlike in the windowed calls above.
    call("set_mode", {ScriptValue(800.0f), ScriptValue(600.0f), ScriptValue(true), ScriptValue(75.0f)});
    EXPECT_FALSE(app->renderer_parameters()->windowed());
    EXPECT_EQ(app->renderer_parameters()->refresh_rate(), 75);
    // The script passes only the width, and the missing arguments must raise an error.
    EXPECT_THROW(call("set_mode_two"), std::exception);
    // A back buffer wider than the device's limit is refused.
    try {
        call("set_mode", {ScriptValue(20000.0f), ScriptValue(480.0f), ScriptValue(false), ScriptValue(60.0f)});
        FAIL() << "no error";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("Failed settings new video mode."), std::string::npos);
    }
    // The refused mode must leave the size of the last good one in place.
    EXPECT_EQ(app->frame_state().screen_width, 800);

    // The script returns the ramp's size, then red at 0, green at 255 and blue at 128. At
    // brightness 1, entry 128 is 128 * 257 = 32896 of 65535, about 0.502.
    EXPECT_EQ(text("gamma", {ScriptValue(1.0f)}),
              "256 0 1 " + ScriptValue(float(32896) * 1.5259022e-05f).to_string());
    // Twice 32896 is 65792, which exceeds 65535 and is held at full, so entry 128 now reads 1.
    EXPECT_EQ(text("gamma", {ScriptValue(2.0f)}), "256 0 1 1");
    EXPECT_EQ(text("gamma", {ScriptValue(0.0f)}), "256 0 0 0");
    call("set_ramp");
    tvx::GammaRamp ramp{};
    app->render_device()->get_gamma_ramp(&ramp);
    // 0.5 of 65535 is 32767.5, cut to 32767. The 2 set for green is held at 65535, and the blue
    // vector, which the script leaves empty, counts as zeros.
    EXPECT_EQ(ramp.red[10], 32767);
    EXPECT_EQ(ramp.green[255], 65535);
    EXPECT_EQ(ramp.blue[200], 0);
    try {
        // Passes plain numbers where vectors are needed; the error has to name the expected type.
        call("bad_ramp");
        FAIL() << "no error";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("<ScriptVector>"), std::string::npos) << error.what();
    }
    call("clear_color");
    // The colour (1, 0.5, 2) gives the bytes FF, 7F and FF: the half is cut down to 127 and the 2
    // is held at 255. The top byte is 0.
    EXPECT_EQ(app->render_device()->clear_colour(), 0x00FF7FFFu);
}

TEST_F(ApplicationMembers, QualityAutodetection)
{
    tvx::StatsBlock* block = app->render_settings_block();
    // The checks below read the block by position, so the order counts: texture 0, effect 1, post
    // effect 2, shadow 3 and, added after the loop, anisotropy 4.
    for (const char* name : {"texture_quality", "effect_quality", "post_effect_quality", "shadow_quality"})
        block->add_value(idstring(name), tvx::StatsBlock::type_string);
    block->add_value(idstring("max_anisotropy"), tvx::StatsBlock::type_number);
    struct Case
    {
        std::int32_t memory;
        std::int32_t rating;
        const char* texture;
        const char* effect;
        float anisotropy;
        const char* shadow;
    };
    // Memory alone decides the texture quality, with borders at 512 and 256, so 511 and 255 fall
    // to the next step down. The rating decides the effects, anisotropy and shadows. The last row
    // pairs little memory with rating 0 to show that the two do not mix.
    const Case cases[] = {{512, 0, "high", "high", 8.0f, "high"},
                          {511, 1, "medium", "medium", 4.0f, "high"},
                          {256, 2, "medium", "low", 1.0f, "disabled"},
                          {255, 0, "low", "high", 8.0f, "high"}};
    for (const Case& c : cases) {
        app->system_info()->video_memory = c.memory;
        app->system_info()->gpu_power_value = c.rating;
        call("settings");
        EXPECT_EQ(block->get_value(0).to_string(), c.texture) << c.memory;
        EXPECT_EQ(block->get_value(1).to_string(), c.effect);
        EXPECT_EQ(block->get_value(3).to_string(), c.shadow);
        EXPECT_EQ(block->get_value(4).to_number(), c.anisotropy);
    }
    // Rating 1 asked for 4 in the table above; with the device allowing only 2, the smaller number
    // must win.
    static_cast<tvx::wd3d::D3DRenderDevice*>(app->render_device())->set_max_anisotropy(2);
    app->system_info()->gpu_power_value = 1;
    call("settings");
    EXPECT_EQ(block->get_value(4).to_number(), 2.0f);
    // Applying: without "resolution" and "fullscreen" only the flag clears.
    app->set_render_settings_dirty(true);
    EXPECT_EQ(text("apply"), "false");
    std::int32_t resolution = block->add_value(idstring("resolution"), tvx::StatsBlock::type_object);
    std::int32_t fullscreen = block->add_value(idstring("fullscreen"), tvx::StatsBlock::type_boolean);
    std::int32_t brightness = block->add_value(idstring("brightness"), tvx::StatsBlock::type_number);
    // The third component is the refresh rate and is cut to a whole number, so 50.7 gives 50.
    block->set_value(resolution, tvx::script::ClassVector3::make_value(tvx::Vector3{1280.0f, 720.0f, 50.7f}));
    block->set_value(fullscreen, ScriptValue(true));
    block->set_value(brightness, ScriptValue(2.0f));
    call("apply");
    EXPECT_EQ(app->frame_state().screen_width, 1280);
    EXPECT_EQ(app->frame_state().screen_height, 720);
    EXPECT_FALSE(app->renderer_parameters()->windowed());
    EXPECT_EQ(app->renderer_parameters()->refresh_rate(), 50);
    tvx::GammaRamp applied{};
    app->render_device()->get_gamma_ramp(&applied);
    // Brightness 2 from the block has reached the device: entry 128 is doubled past the limit and
    // held at 65535, as in the gamma test.
    EXPECT_EQ(applied.red[128], 65535);
    // A resolution given as text instead of a vector must stop the script with an error.
    block->set_value(resolution, ScriptValue("1280 720"));
    EXPECT_THROW(call("apply"), std::exception);
}

TEST_F(ApplicationMembers, SystemServices)
{
    // On a machine with a sound card this is the card's own volume: it is
    // put back afterwards.
    const float speaker_volume = app->get_system_volume();
    EXPECT_EQ(text("volume", {ScriptValue(1.0f)}), "1");
    EXPECT_EQ(text("volume", {ScriptValue(0.0f)}), "0");
    app->set_system_volume(speaker_volume);
    // The text holds letters outside ASCII, so a clipboard that kept only plain characters would
    // fail.
    EXPECT_EQ(text("clipboard", {ScriptValue("grüße")}), "grüße");
    std::string hour = text("date", {ScriptValue("%H")});
    // The hour changes from run to run, so only its two digits are counted. An empty format falls
    // back to a default that gives 16 characters.
    EXPECT_EQ(hour.size(), 2u);
    EXPECT_EQ(text("date", {ScriptValue("")}).size(), 16u);
    const char* saved = std::getenv("COMPUTERNAME");
    // The text is copied because changing the environment may invalidate the pointer from getenv.
    // Afterwards saved only tells whether the variable was set, and so whether to restore or
    // remove it.
    std::string saved_text = saved ? saved : "";
    unsetenv("COMPUTERNAME");
    EXPECT_EQ(text("host"), "unknown");
    setenv("COMPUTERNAME", "builder", 1);
    EXPECT_EQ(text("host"), "builder");
    if (saved)
        setenv("COMPUTERNAME", saved_text.c_str(), 1);
    else
        unsetenv("COMPUTERNAME");

    // When the script waits, it gets the program's exit code, 0 and then 3. Without waiting it
    // gets 1 for a program that was started, and a program that cannot be found gives -1.
    EXPECT_EQ(text("run", {ScriptValue("true"), ScriptValue(true)}), "0");
    EXPECT_EQ(text("run", {ScriptValue("sh -c \"exit 3\""), ScriptValue(true)}), "3");
    EXPECT_EQ(text("run", {ScriptValue("true"), ScriptValue(false)}), "1");
    EXPECT_EQ(text("run", {ScriptValue("no_such_program_pelm"), ScriptValue(true)}), "-1");
    // The working directory is the data root.
    EXPECT_EQ(text("run", {ScriptValue("test -f context.xml"), ScriptValue(true)}), "0");
    // No shell: its operators are plain arguments.
    EXPECT_EQ(text("run", {ScriptValue("true; exit 5"), ScriptValue(true)}), "-1");
    call("sound");
    EXPECT_NE(app->sound_device(), nullptr);
    // Switching the sound off, on and over again replaces the device, and the library that scripts
    // talk to has to point at the present one.
    EXPECT_EQ(app->sound_library()->target, app->sound_device());
}

TEST_F(ApplicationMembers, EveryNewSoundDeviceOccludesThroughTheWorldRay)
{
    // The occlusion slots a script gives the sound device ("Sound", the
    // proxy) reach the World's ray whichever device plays: the first one,
    // one enabled again, one restarted.
    const struct
    {
        // Chooses the branch of the script's sound_again; the empty text takes neither, so that
        // row uses the device from the start-up.
        const char* how;
        int slot;
    } cases[] = {{"", 3}, {"enable", 4}, {"restart", 5}, {"restart", 6}};
    // The rows run on one application, and each uses another slot. The mask has to equal that slot
    // alone, so one left from the device before cannot pass.
    ASSERT_NE(app->occlusion_ray(), nullptr);
    for (const auto& c : cases) {
        call("sound_again", {ScriptValue(c.how)});
        // The call goes through the sound library, the object scripts hold, and not to the device
        // itself, since the passing on is what is being tested.
        ScriptValue(app->sound_library())
            .member(idstring("set_occlusion_slot_mask"))
            .invoke({ScriptValue(float(c.slot))});
        tvx::SlotMask expected;
        expected.add_slot(c.slot);
        EXPECT_EQ(app->occlusion_ray()->slot_mask(), expected) << c.how << " " << c.slot;
    }
}

// The same seed over the same files must repeat the digest, and another seed must change it. The
// file is then rewritten with the same name and length, so only its content can account for the
// last difference.
TEST_F(ApplicationMembers, SampleDigestDependsOnSeedAndFiles)
{
    std::string first = text("sample", {ScriptValue(1.0f)});
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(text("sample", {ScriptValue(1.0f)}), first);
    EXPECT_NE(text("sample", {ScriptValue(2.0f)}), first);
    write("local/saves/a.sav", std::string(2000, 'b'));
    EXPECT_NE(text("sample", {ScriptValue(1.0f)}), first);
}

// The digest takes in every file below "local", however many there are: a
// level bundle lists 100001 files in local/many beside the disk's, and
// taking out the one the walk reaches last changes the digest.
TEST_F(ApplicationMembers, SampleDigestWalksEveryFileBelowLocal)
{
    // Writes a bundle for the level, opens it and returns the digest with seed 1. With with_first
    // the files run from f000000 to f100000, which makes 100001; without it f000000 is left out.
    // Six digits keep the names in number order when sorted as text.
    auto digest_with = [this](const char* level, bool with_first) {
        tvx::BundleWriter bundle;
        char name[32];
        for (int i = with_first ? 0 : 1; i <= 100000; ++i) {
            std::snprintf(name, sizeof name, "local/many/f%06d", i);
            bundle.add_file(name, "x");
        }
        // Named after its level, not one of the two bundles the digest samples.
        write(std::string("bundles/") + level + ".bundle", bundle.build(2));
        // The bundle was written after the application had started, so the disk file system has to
        // look again before the level can be opened.
        app->context()->disk_file_system->rescan();
        EXPECT_TRUE(app->context()->level_bundle->open_level(level));
        return text("sample", {ScriptValue(1.0f)});
    };
    const std::string all = digest_with("first", true);
    const std::string fewer = digest_with("second", false);
    EXPECT_EQ(all.size(), 32u);
    EXPECT_NE(all, fewer);
    // The same files give the same digest.
    EXPECT_EQ(digest_with("third", false), fewer);
}

// A file that the walk finds but that cannot be opened (a level bundle's
// entry without data, which the disk does not have either) is passed over:
// the digest comes out all the same.
TEST_F(ApplicationMembers, SampleDigestPassesOverFilesThatCannotBeOpened)
{
    // Taken before the bundle is opened, to show at the end that the unreadable files still leave
    // their mark through their paths.
    const std::string before = text("sample", {ScriptValue(1.0f)});
    tvx::BundleWriter bundle;
    // Enough of them that the five random samples take some.
    for (int i = 0; i < 20; ++i)
        bundle.add_file("local/listed/no_data_" + std::to_string(i) + ".bin", "");
    write("bundles/listed.bundle", bundle.build(2));
    app->context()->disk_file_system->rescan();
    ASSERT_TRUE(app->context()->level_bundle->open_level("listed"));
    std::string after;
    // The result is assigned inside the macro, so the variable has to be declared outside it to be
    // checked afterwards.
    EXPECT_NO_THROW(after = text("sample", {ScriptValue(1.0f)}));
    EXPECT_EQ(after.size(), 32u);
    // The files' paths are in the digest.
    EXPECT_NE(after, before);
}

// Two backslashes before a quote give one backslash, and the quote then opens a quoted part, so
// a\\"b c" is the single argument a\b c. One backslash before a quote makes the quote an ordinary
// character, and a backslash before anything else stands for itself. Several blanks separate just
// once, and an empty line gives no arguments.
TEST(CommandLine, SplitsWithWindowsRules)
{
    struct Case
    {
        const char* line;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a b  c", {"a", "b", "c"}}, {"\"a b\" c", {"a b", "c"}}, {"a\\\\\"b c\"", {"a\\b c"}},
        {"a\\\"b", {"a\"b"}},        {"a\\b", {"a\\b"}},          {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plat::split_command_line(c.line), c.expected) << c.line;
}

} // namespace
