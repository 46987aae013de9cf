// The GUI definition database: which paths are files or folders, which
// files add movies, the order that decides between two movies of one name,
// and the texture and font stores with their clear.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/gui.h"
#include "gui/gui_definitions.h"
#include "gui/handle.h"
#include "gui/movie.h"
#include "gui/movie_definition.h"
#include "gui/namespace.h"
#include "gui/object.h"
#include "gui/workspace.h"
#include "render/device/render_device.h"
#include "render/font_maker_font.h"
#include "script/compiler/compile_helpers.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "script/library.h"
#include "script/script_errors.h"
#include "script/script_vector.h"
#include "script/script_vm.h"
#include "support/script_error_text.h"
#include "support/temp_folder_vfs_test.h"
#include "utility/xml_document.h"

using tvx::script::idstring;

namespace {

// A movie element whose reel has `frames` frames: tells two definitions of
// one name apart.
std::string gui_test_movie(const std::string& name, int frames)
{
    std::string text = "<movie name=\"" + name + "\">";
    for (int i = 0; i < frames; ++i)
        text += "<frame/>";
    return text + "</movie>";
}

std::string gui_test_file(const std::string& movies)
{
    return "<gui>" + movies + "</gui>";
}

class GuiDefinitionsTest : public test_support::TempFolderVfsTest
{
  protected:
    GuiDefinitionDatabase database;
};

TEST_F(GuiDefinitionsTest, PathEndingDecidesBetweenFileAndFolder)
{
    if (IsSkipped())
        return;
    tree.write("one.xml", gui_test_file(gui_test_movie("gdt_file", 1)));
    tree.write("Upper.XML", gui_test_file(gui_test_movie("gdt_upper", 1)));
    tree.write("menus/.xml", gui_test_file(gui_test_movie("gdt_bare", 1)));
    tree.write("menus/a.xml", gui_test_file(gui_test_movie("gdt_folder_a", 1)));
    tree.write("menus/sub/b.xml", gui_test_file(gui_test_movie("gdt_sub", 1)));

    struct Case
    {
        const char* path;
        std::vector<const char*> found;
    };
    const Case cases[] = {
        // A file: only its own movies.
        {"one.xml", {"gdt_file"}},
        // The ending in capitals is a folder (which does not exist).
        {"Upper.XML", {}},
        // ".xml" alone is a folder as well.
        {".xml", {}},
        // A folder: its own "*.xml" files, not those of sub-folders, and a
        // file named ".xml" matches the pattern.
        {"menus", {"gdt_bare", "gdt_folder_a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        GuiDefinitionDatabase fresh;
        fresh.load_folder(vfs.get(), c.path);
        EXPECT_EQ(fresh.movie_count(), c.found.size());
        for (const char* name : c.found)
            EXPECT_NE(fresh.find_movie(idstring(name)), nullptr) << name;
        EXPECT_EQ(fresh.find_movie(idstring("gdt_sub")), nullptr);
    }
}

TEST_F(GuiDefinitionsTest, LaterFileInNameOrderWinsForOneMovieName)
{
    if (IsSkipped())
        return;
    // Written in the reverse of name order, so that a listing in creation
    // order would give the other answer.
    tree.write("set/b.xml", gui_test_file(gui_test_movie("gdt_twice", 2)));
    tree.write("set/a.xml", gui_test_file(gui_test_movie("gdt_twice", 5)));
    database.load_folder(vfs.get(), "set");
    ASSERT_NE(database.find_movie(idstring("gdt_twice")), nullptr);
    EXPECT_EQ(database.find_movie(idstring("gdt_twice"))->reel().frame_count(), 2);
    EXPECT_EQ(database.movie_count(), 1u);
}

// Two definitions that each name both (through connections, or through the
// first frame of a sprite) would double the objects made at every level of
// nesting; the movie that starts them fails with an error instead, as soon
// as the first line of them nests too deep. Definitions that each place
// thirty others, three levels deep, fail on the number of objects.
TEST_F(GuiDefinitionsTest, DefinitionsThatCreateEachOtherWithoutEndFailTheirMovie)
{
    if (IsSkipped())
        return;
    struct Case
    {
        const char* movie;
        std::string definitions;
        std::string bound;
    };
    const std::string too_deep =
        "nested objects more than " + std::to_string(gui::Namespace::max_tree_depth) + " deep";
    std::string wide = "<sprite name='a'><frame>";
    for (int j = 0; j < 30; ++j)
        wide += "<place object='l1_" + std::to_string(j) + "'/>";
    wide += "</frame></sprite>";
    for (int level = 1; level <= 3; ++level) {
        for (int i = 0; i < 30; ++i) {
            wide += "<sprite name='l" + std::to_string(level) + "_" + std::to_string(i) + "'><frame>";
            for (int j = 0; level < 3 && j < 30; ++j)
                wide += "<place object='l" + std::to_string(level + 1) + "_" + std::to_string(j) + "'/>";
            wide += "</frame></sprite>";
        }
    }
    const Case cases[] = {
        {"gdt_connect_loop",
         "<rect name='a'><connect signal='s' to='a' slot='show'/>"
         "<connect signal='s' to='b' slot='show'/></rect>"
         "<rect name='b'><connect signal='s' to='a' slot='show'/>"
         "<connect signal='s' to='b' slot='show'/></rect>",
         too_deep},
        {"gdt_sprite_loop",
         "<sprite name='a'><frame><place object='a'/><place object='b'/></frame></sprite>"
         "<sprite name='b'><frame><place object='a'/><place object='b'/></frame></sprite>",
         too_deep},
        {"gdt_wide", wide,
         "made more than " + std::to_string(gui::Namespace::max_objects_per_creation) + " objects"},
    };
    std::string movies;
    for (const Case& c : cases)
        movies += std::string("<movie name='") + c.movie + "'>" + c.definitions +
                  "<frame><place object='a'/></frame></movie>";
    tree.write("menus/loops.xml", gui_test_file(movies));
    GuiDefinitionDatabase::instance().load_folder(vfs.get(), "menus");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.movie);
        tvx::Timer timer;
        tvx::EmptyRenderDevice device;
        auto root =
            std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
        gui::Workspace* workspace = root->create_screen_workspace(0.0f, 0.0f, 1.0f, 1.0f);
        workspace->set_timer(&timer);
        gui::Movie* movie = workspace->play(idstring(c.movie));
        ASSERT_NE(movie, nullptr);
        try {
            timer.update(0.1f);
            root->update();
            root->render(device);
            FAIL() << "the movie started";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind(std::string("GUI movie '") + c.movie + "' of ", 0), 0u) << message;
            EXPECT_NE(message.find("loops.xml: making object 'a' from definition 'a' " + c.bound),
                      std::string::npos)
                << message;
        }
        const std::unique_ptr<tvx::script::ScriptVector> made(movie->object_namespace().children(nullptr));
        EXPECT_LE(made->size(), std::size_t(gui::Namespace::max_objects_per_creation));
        // The rest of the movie still works: a lookup that makes nothing new
        // answers at once.
        EXPECT_NE(movie->object_namespace().get_object("a", nullptr), nullptr);
        root.reset();
        gui::Graveyard::instance().empty();
    }
}

// A script's lookups by name (get_object, clone and destroy, of the movie
// and of an object) that bring to life definitions creating each other
// without end: each fails with a script error naming the movie, the object
// and the bound, instead of an error from outside the script language. The
// objects made stay; the movie goes on playing, the placed object is as it
// was, and destroying what the failed call left (found now without making
// anything) works.
TEST_F(GuiDefinitionsTest, ScriptLookupsThatSpendTheCreationBudgetFailWithAScriptError)
{
    if (IsSkipped())
        return;
    const std::string loop =
        "<connect signal='s' to='a' slot='show'/><connect signal='s' to='b' slot='show'/>";
    tree.write("menus/script_loop.xml",
               gui_test_file("<movie name='gdt_script_loop'><rect name='a'>" + loop +
                             "</rect><rect name='b'>" + loop +
                             "</rect><rect name='box'/><frame><place object='box'/></frame></movie>"));
    GuiDefinitionDatabase::instance().load_folder(vfs.get(), "menus");
    tvx::script::test::Compiled compiled =
        tvx::script::test::compile("movie_get(m) { return m.get_object('a'); }\n"
                                   "movie_clone(m) { return m.clone('a', 'copy'); }\n"
                                   "movie_destroy(m) { m.destroy('a'); }\n"
                                   "object_get(m) { return m.get_object('box').get_object('a'); }\n"
                                   "object_clone(m) { return m.get_object('box').clone('a', 'copy'); }\n"
                                   "object_destroy(m) { m.get_object('box').destroy('a'); }\n"
                                   "destroy_path(m, p) { m.destroy(p); }\n",
                                   "script_loop.tsf");
    ASSERT_TRUE(compiled.ok) << compiled.errors;
    tvx::script::CombinedLibrary globals;
    tvx::script::ScriptVM vm(&globals);
    vm.run(compiled.code.data(), compiled.code.size());

    struct Case
    {
        const char* function;
        bool under_box;   // the call starts at "box" (else at the movie)
        const char* left; // the object the failed call made there and left
    };
    const Case cases[] = {
        {"movie_get", false, "a"}, {"movie_clone", false, "copy"}, {"movie_destroy", false, "a"},
        {"object_get", true, "a"}, {"object_clone", true, "copy"}, {"object_destroy", true, "a"},
    };
    const std::string bound = "' from definition 'a' nested objects more than " +
                              std::to_string(gui::Namespace::max_tree_depth) + " deep";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        tvx::Timer timer;
        tvx::EmptyRenderDevice device;
        auto root =
            std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
        gui::Workspace* workspace = root->create_screen_workspace(0.0f, 0.0f, 1.0f, 1.0f);
        workspace->set_timer(&timer);
        gui::Movie* movie = workspace->play(idstring("gdt_script_loop"));
        ASSERT_NE(movie, nullptr);
        timer.update(0.1f);
        root->update();
        root->render(device);
        gui::NamespaceElement* box = movie->find_child("box");
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(box->object()->is_visible());
        const tvx::script::ScriptValue m(static_cast<tvx::script::LibraryHelper*>(movie));

        const std::string error = test_support::error_text<tvx::script::VMError>(
            [&] { vm.call_function(idstring(c.function), {m}); });
        test_support::unwind_script_stacks();
        EXPECT_EQ(error.rfind("GUI movie 'gdt_script_loop' of ", 0), 0u) << error;
        EXPECT_NE(error.find(std::string("script_loop.xml: making object '") + c.left + bound),
                  std::string::npos)
            << error;

        EXPECT_EQ(movie->find_child("box"), box);
        EXPECT_TRUE(box->object()->is_visible());
        timer.update(0.1f);
        root->update();
        root->render(device);
        gui::NamespaceElement* start = c.under_box ? box : static_cast<gui::NamespaceElement*>(movie);
        ASSERT_NE(start->find_child(c.left), nullptr);
        const std::unique_ptr<tvx::script::ScriptVector> made(movie->object_namespace().children(nullptr));
        EXPECT_LE(made->size(), std::size_t(gui::Namespace::max_objects_per_creation));
        const std::string path = std::string(c.under_box ? "box/" : "") + c.left;
        vm.call_function(idstring("destroy_path"), {m, tvx::script::ScriptValue(path)});
        EXPECT_EQ(start->find_child(c.left), nullptr);
        EXPECT_EQ(movie->find_child("box"), box);
        root.reset();
        gui::Graveyard::instance().empty();
    }
}

// A slot bound to a trigger whose name is a definition that creates others
// without end: the script's emit and trigger_slot that reach it fail with a
// script error naming the movie, the object and the bound, as the lookups
// do. The emitting object stays as it was, its plain slots still work, and
// the movie plays on. A trigger's own member `trigger`, whose actions place
// such a definition, fails the same way.
TEST_F(GuiDefinitionsTest, ScriptSignalsThatSpendTheCreationBudgetFailWithAScriptError)
{
    if (IsSkipped())
        return;
    const std::string loop =
        "<connect signal='s' to='a' slot='show'/><connect signal='s' to='b' slot='show'/>";
    tree.write("menus/signal_loop.xml",
               gui_test_file("<movie name='gdt_signal_loop'><rect name='a'>" + loop +
                             "</rect><rect name='b'>" + loop +
                             "</rect><rect name='box'/><trigger name='tr'><place object='a'/></trigger>"
                             "<frame><place object='box'/><place object='tr'/></frame></movie>"));
    GuiDefinitionDatabase::instance().load_folder(vfs.get(), "menus");
    tvx::script::test::Compiled compiled = tvx::script::test::compile(
        "bind(m) { object b := m.get_object('box'); b.set_slot('go', 'a'); b.connect('e', b, 'go');"
        " b.connect('h', b, 'hide'); }\n"
        "by_emit(m) { m.get_object('box').emit('e'); }\n"
        "by_slot(m) { object b := m.get_object('box'); return b.trigger_slot('go', b); }\n"
        "by_trigger(m) { m.get_object('tr').trigger(); }\n"
        "hide_box(m) { m.get_object('box').emit('h'); }\n",
        "signal_loop.tsf");
    ASSERT_TRUE(compiled.ok) << compiled.errors;
    tvx::script::CombinedLibrary globals;
    tvx::script::ScriptVM vm(&globals);
    vm.run(compiled.code.data(), compiled.code.size());

    const std::string bound = "signal_loop.xml: making object 'a' from definition 'a' nested objects more than " +
                              std::to_string(gui::Namespace::max_tree_depth) + " deep";
    for (const char* function : {"by_emit", "by_slot", "by_trigger"}) {
        SCOPED_TRACE(function);
        tvx::Timer timer;
        tvx::EmptyRenderDevice device;
        auto root =
            std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
        gui::Workspace* workspace = root->create_screen_workspace(0.0f, 0.0f, 1.0f, 1.0f);
        workspace->set_timer(&timer);
        gui::Movie* movie = workspace->play(idstring("gdt_signal_loop"));
        ASSERT_NE(movie, nullptr);
        timer.update(0.1f);
        root->update();
        root->render(device);
        gui::NamespaceElement* box = movie->find_child("box");
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(box->object()->is_visible());
        const tvx::script::ScriptValue m(static_cast<tvx::script::LibraryHelper*>(movie));
        vm.call_function(idstring("bind"), {m});

        const std::string error =
            test_support::error_text<tvx::script::VMError>([&] { vm.call_function(idstring(function), {m}); });
        test_support::unwind_script_stacks();
        EXPECT_EQ(error.rfind("GUI movie 'gdt_signal_loop' of ", 0), 0u) << error;
        EXPECT_NE(error.find(bound), std::string::npos) << error;

        EXPECT_EQ(movie->find_child("box"), box);
        EXPECT_TRUE(box->object()->is_visible());
        timer.update(0.1f);
        root->update();
        root->render(device);
        const std::unique_ptr<tvx::script::ScriptVector> made(movie->object_namespace().children(nullptr));
        EXPECT_LE(made->size(), std::size_t(gui::Namespace::max_objects_per_creation));
        vm.call_function(idstring("hide_box"), {m});
        EXPECT_FALSE(box->object()->is_visible());
        root.reset();
        gui::Graveyard::instance().empty();
    }
}

// A button whose state actions place definitions that create each other
// without end: the script's set_enabled and set_down that change its state
// fail with a script error naming the movie, the button and the bound. The
// button keeps working: a later change back runs as usual.
TEST_F(GuiDefinitionsTest, ScriptButtonChangesThatSpendTheCreationBudgetFailWithAScriptError)
{
    if (IsSkipped())
        return;
    const std::string loop =
        "<connect signal='s' to='a' slot='show'/><connect signal='s' to='b' slot='show'/>";
    tree.write("menus/button_loop.xml",
               gui_test_file("<movie name='gdt_button_loop'><rect name='a'>" + loop + "</rect><rect name='b'>" +
                             loop +
                             "</rect><button name='p' mode='toggle'><disabled><place object='a'/></disabled>"
                             "<down><place object='a'/></down></button>"
                             "<frame><place object='p'/></frame></movie>"));
    GuiDefinitionDatabase::instance().load_folder(vfs.get(), "menus");
    tvx::script::test::Compiled compiled =
        tvx::script::test::compile("by_enabled(m) { m.get_object('p').set_enabled(false); }\n"
                                   "by_down(m) { m.get_object('p').set_down(true); }\n"
                                   "restore(m) { object p := m.get_object('p'); p.set_enabled(true);"
                                   " p.set_down(false); }\n",
                                   "button_loop.tsf");
    ASSERT_TRUE(compiled.ok) << compiled.errors;
    tvx::script::CombinedLibrary globals;
    tvx::script::ScriptVM vm(&globals);
    vm.run(compiled.code.data(), compiled.code.size());

    const std::string bound = "changing the state of button 'p' nested objects more than " +
                              std::to_string(gui::Namespace::max_tree_depth) + " deep";
    for (const char* function : {"by_enabled", "by_down"}) {
        SCOPED_TRACE(function);
        tvx::Timer timer;
        tvx::EmptyRenderDevice device;
        auto root =
            std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
        gui::Workspace* workspace = root->create_screen_workspace(0.0f, 0.0f, 1.0f, 1.0f);
        workspace->set_timer(&timer);
        gui::Movie* movie = workspace->play(idstring("gdt_button_loop"));
        ASSERT_NE(movie, nullptr);
        timer.update(0.1f);
        root->update();
        root->render(device);
        gui::NamespaceElement* button = movie->find_child("p");
        ASSERT_NE(button, nullptr);
        const tvx::script::ScriptValue m(static_cast<tvx::script::LibraryHelper*>(movie));

        const std::string error =
            test_support::error_text<tvx::script::VMError>([&] { vm.call_function(idstring(function), {m}); });
        test_support::unwind_script_stacks();
        EXPECT_EQ(error.rfind("GUI movie 'gdt_button_loop' of ", 0), 0u) << error;
        EXPECT_NE(error.find(bound), std::string::npos) << error;

        EXPECT_EQ(movie->find_child("p"), button);
        vm.call_function(idstring("restore"), {m});
        timer.update(0.1f);
        root->update();
        root->render(device);
        const std::unique_ptr<tvx::script::ScriptVector> made(movie->object_namespace().children(nullptr));
        EXPECT_LE(made->size(), std::size_t(gui::Namespace::max_objects_per_creation));
        EXPECT_EQ(movie->find_child("p"), button);
        root.reset();
        gui::Graveyard::instance().empty();
    }
}

// A table whose cells are definitions that create each other without end:
// each script member that makes cells fails with a script error naming the
// movie, the cell and the bound. The table stays and answers its members.
// (The made objects stay, as after a failed lookup.)
TEST_F(GuiDefinitionsTest, ScriptTableCellsThatSpendTheCreationBudgetFailWithAScriptError)
{
    if (IsSkipped())
        return;
    const std::string loop =
        "<connect signal='s' to='a' slot='show'/><connect signal='s' to='b' slot='show'/>";
    tree.write("menus/table_loop.xml",
               gui_test_file("<movie name='gdt_table_loop'><rect name='a'>" + loop + "</rect><rect name='b'>" +
                             loop + "</rect><rect name='c'/><table name='t' rows='0'><column object='a'/></table>"
                             "<frame><place object='t'/></frame></movie>"));
    GuiDefinitionDatabase::instance().load_folder(vfs.get(), "menus");
    tvx::script::test::Compiled compiled = tvx::script::test::compile(
        "by_add_row(m) { m.get_object('t').add_row(); }\n"
        "by_add_row_second(m) { object t := m.get_object('t'); t.delete_column(0); t.add_column('c', 0.1);"
        " t.add_column('a', 0.1); t.add_row(); }\n"
        "by_insert_row(m) { m.get_object('t').insert_row(0); }\n"
        "by_add_column(m) { object t := m.get_object('t'); t.delete_column(0); t.add_row();"
        " t.add_column('a', 0.1); }\n"
        "by_insert_column(m) { object t := m.get_object('t'); t.delete_column(0); t.add_row();"
        " t.insert_column(0, 'a', 0.1); }\n"
        "by_set(m) { object t := m.get_object('t'); t.delete_column(0); t.add_column('c', 0.1); t.add_row();"
        " t.set(0, 0, 'a'); }\n"
        "count_rows(m) { return m.get_object('t').rows(); }\n",
        "table_loop.tsf");
    ASSERT_TRUE(compiled.ok) << compiled.errors;
    tvx::script::CombinedLibrary globals;
    tvx::script::ScriptVM vm(&globals);
    vm.run(compiled.code.data(), compiled.code.size());

    const std::string bound =
        "' from definition 'a' nested objects more than " + std::to_string(gui::Namespace::max_tree_depth) + " deep";
    struct Case
    {
        const char* function;
        float rows; // the rows counted afterwards (add_row counts its row after its cells)
        bool row_left; // false: nothing of the failed row is left under the table
    };
    const Case cases[] = {
        {"by_add_row", 0.0f, false},      {"by_add_row_second", 0.0f, false}, {"by_insert_row", 1.0f, true},
        {"by_add_column", 1.0f, true},    {"by_insert_column", 1.0f, true},   {"by_set", 1.0f, true},
    };
    for (const Case& c : cases) {
        const char* function = c.function;
        SCOPED_TRACE(function);
        tvx::Timer timer;
        tvx::EmptyRenderDevice device;
        auto root =
            std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
        gui::Workspace* workspace = root->create_screen_workspace(0.0f, 0.0f, 1.0f, 1.0f);
        workspace->set_timer(&timer);
        gui::Movie* movie = workspace->play(idstring("gdt_table_loop"));
        ASSERT_NE(movie, nullptr);
        timer.update(0.1f);
        root->update();
        root->render(device);
        gui::NamespaceElement* table = movie->find_child("t");
        ASSERT_NE(table, nullptr);
        const tvx::script::ScriptValue m(static_cast<tvx::script::LibraryHelper*>(movie));

        const std::string error =
            test_support::error_text<tvx::script::VMError>([&] { vm.call_function(idstring(function), {m}); });
        test_support::unwind_script_stacks();
        EXPECT_EQ(error.rfind("GUI movie 'gdt_table_loop' of ", 0), 0u) << error;
        EXPECT_NE(error.find("table_loop.xml: making object '"), std::string::npos) << error;
        EXPECT_NE(error.find(bound), std::string::npos) << error;

        EXPECT_EQ(movie->find_child("t"), table);
        timer.update(0.1f);
        root->update();
        root->render(device);
        EXPECT_EQ(movie->find_child("t"), table);
        EXPECT_EQ(vm.call_function(idstring("count_rows"), {m}).to_number(), c.rows);
        // An added row that failed leaves no cell behind, neither the ones
        // made before the failing one nor the object that one had made.
        if (!c.row_left) {
            EXPECT_EQ(table->find_child("0,0"), nullptr);
            EXPECT_EQ(table->find_child("0,1"), nullptr);
        }
        root.reset();
        gui::Graveyard::instance().empty();
    }
}

// A button whose "up" actions select a button of its own kind under it, and
// a sprite whose reel keeps placing its own kind under it: each object
// makes the next while it is being made. The whole of it is bounded; the
// movie fails with an error naming the object and the bound, and later
// frames stay within it.
TEST_F(GuiDefinitionsTest, ObjectsThatMakeTheirOwnKindUnderThemFailTheirMovie)
{
    if (IsSkipped())
        return;
    struct Case
    {
        const char* movie;
        const char* definitions;
        const char* bound;
        int most_objects;
    };
    const std::string nested_states = "nested button state changes more than " +
                                      std::to_string(gui::Namespace::max_state_change_nesting) + " deep";
    const std::string nested_objects =
        "nested objects more than " + std::to_string(gui::Namespace::max_tree_depth) + " deep";
    const Case cases[] = {
        {"gdt_self_select", "<button name='a'><up><select_button object='a'/></up></button>",
         nested_states.c_str(), gui::Namespace::max_state_change_nesting + 1},
        {"gdt_self_place",
         "<sprite name='a'><frame><place object='a'/></frame><frame><goto_frame "
         "number='0'/></frame></sprite>",
         nested_objects.c_str(), gui::Namespace::max_tree_depth},
    };
    std::string movies;
    for (const Case& c : cases)
        movies += std::string("<movie name='") + c.movie + "'>" + c.definitions +
                  "<frame><place object='a'/></frame></movie>";
    tree.write("menus/own_kind.xml", gui_test_file(movies));
    GuiDefinitionDatabase::instance().load_folder(vfs.get(), "menus");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.movie);
        tvx::Timer timer;
        tvx::EmptyRenderDevice device;
        auto root =
            std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
        gui::Workspace* workspace = root->create_screen_workspace(0.0f, 0.0f, 1.0f, 1.0f);
        workspace->set_timer(&timer);
        gui::Movie* movie = workspace->play(idstring(c.movie));
        ASSERT_NE(movie, nullptr);
        std::vector<std::string> errors;
        for (int frame = 0; frame < 8; ++frame) {
            try {
                timer.update(1.0f / 30.0f);
                root->update();
                root->render(device);
            } catch (const std::runtime_error& error) {
                errors.push_back(error.what());
            }
        }
        ASSERT_FALSE(errors.empty()) << "the movie played";
        const std::string& message = errors.front();
        EXPECT_EQ(message.rfind(std::string("GUI movie '") + c.movie + "' of ", 0), 0u) << message;
        EXPECT_NE(message.find("own_kind.xml: making object 'a' from definition 'a' " + std::string(c.bound)),
                  std::string::npos)
            << message;
        const std::unique_ptr<tvx::script::ScriptVector> made(movie->object_namespace().children(nullptr));
        EXPECT_LE(made->size(), std::size_t(c.most_objects));
        root.reset();
        gui::Graveyard::instance().empty();
    }
}

TEST_F(GuiDefinitionsTest, FilesThatAreNotGuiDefinitionsAddNothing)
{
    if (IsSkipped())
        return;
    const std::map<std::string, std::string> files = {
        {"bad/other_root.xml", "<menu>" + gui_test_movie("gdt_other", 1) + "</menu>"},
        {"bad/empty.xml", ""},
        {"bad/syntax.xml", "<gui><movie name=\"gdt_syntax\"><frame></gui>"},
    };
    for (const auto& file : files)
        tree.write(file.first, file.second);
    tvx::XMLDocument::throw_errors = true;
    database.load_folder(vfs.get(), "bad");
    database.load_file("bad/missing.xml");
    EXPECT_EQ(database.movie_count(), 0u);
    // The reader's error switch is put back.
    EXPECT_TRUE(tvx::XMLDocument::throw_errors);
}

TEST_F(GuiDefinitionsTest, OnlyMovieElementsOfTheRootAreStored)
{
    if (IsSkipped())
        return;
    tree.write("mixed.xml", "<gui>text before<button name=\"gdt_button\"/>" + gui_test_movie("gdt_mixed", 1) +
                                " text after</gui>");
    database.load_folder(vfs.get(), "mixed.xml");
    EXPECT_EQ(database.movie_count(), 1u);
    EXPECT_NE(database.find_movie(idstring("gdt_mixed")), nullptr);
    EXPECT_EQ(database.find_movie(idstring("gdt_button")), nullptr);
    // Movie names are looked up exactly.
    EXPECT_EQ(database.find_movie(idstring("GDT_MIXED")), nullptr);
}

TEST_F(GuiDefinitionsTest, AFailingMovieElementPassesItsErrorOutAndKeepsEarlierMovies)
{
    if (IsSkipped())
        return;
    tree.write("fail.xml", gui_test_file(gui_test_movie("gdt_before", 1) +
                                         "<movie name=\"gdt_huge\"><frame skip=\"2000000000\"/></movie>" +
                                         gui_test_movie("gdt_after", 1)));
    try {
        database.load_folder(vfs.get(), "fail.xml");
        FAIL() << "a skip of two thousand million frames was read";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("skip 2000000000"), std::string::npos) << error.what();
    }
    EXPECT_NE(database.find_movie(idstring("gdt_before")), nullptr);
    EXPECT_EQ(database.find_movie(idstring("gdt_after")), nullptr);
    EXPECT_EQ(gui::MovieDefinition::being_read(), nullptr);
}

TEST(GuiDefinitionDatabaseTextures, OneTexturePerNormalisedPathUntilCleared)
{
    GuiDefinitionDatabase database;
    const idstring written("Data/Menus/Back.PNG");
    const idstring normalised("data\\menus\\back.png");
    EXPECT_FALSE(database.has_texture(idstring("data/never.png")));
    EXPECT_FALSE(database.has_texture(idstring("data/never.png")));

    tvx::SimpleTexture* const first = database.get_texture(written);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(database.get_texture(normalised), first);
    EXPECT_EQ(database.get_texture(written), first);
    EXPECT_EQ(database.texture_count(), 1u);
    EXPECT_TRUE(database.has_texture(written));
    EXPECT_TRUE(database.has_texture(normalised));

    const std::uint32_t generation = database.generation();
    database.clear();
    EXPECT_EQ(database.generation(), generation + 1);
    EXPECT_EQ(database.texture_count(), 0u);
    EXPECT_FALSE(database.has_texture(written));
    EXPECT_NE(database.get_texture(written), nullptr);
    EXPECT_EQ(database.texture_count(), 1u);
}

// A font that counts how many of its kind are alive.
class GuiTestFont : public tvx::Font
{
  public:
    explicit GuiTestFont(std::map<std::string, int>& alive, std::string name)
        : alive_(alive), name_(std::move(name))
    {
        ++alive_[name_];
    }
    ~GuiTestFont() override { --alive_[name_]; }
    tvx::Texture* texture() override { return nullptr; }
    void glyph(tvx::Glyph&, std::uint32_t) override {}
    float scale() override { return 1.0f; }

  private:
    std::map<std::string, int>& alive_;
    std::string name_;
};

TEST(GuiDefinitionDatabaseFonts, ClearKeepsOnlyTheFontOfTheLargestKeyIdle)
{
    std::map<std::string, int> alive;
    std::vector<std::string> made;
    const auto maker = [&](idstring name) -> tvx::Font* {
        made.push_back(name.str());
        return new GuiTestFont(alive, name.str());
    };
    // Interned in this order: the first is the smaller key.
    const idstring first("gdt_font_first_interned");
    const idstring second("GDT_Font_Second_Interned");
    const idstring second_key("gdt_font_second_interned");
    (void)second_key;
    {
        GuiDefinitionDatabase database;
        database.font_cache().set_maker(maker);
        // Another database's fonts come from its own cache.
        GuiDefinitionDatabase other;
        EXPECT_NE(&other.font_cache(), &database.font_cache());
        tvx::Font* const a = database.get_font(first);
        tvx::Font* const b = database.get_font(second);
        EXPECT_NE(a, b);
        EXPECT_EQ(database.get_font(first), a);
        EXPECT_TRUE(database.has_font(idstring("gdt_font_second_interned")));
        EXPECT_EQ(made.size(), 2u);

        database.clear();
        EXPECT_EQ(database.font_count(), 0u);
        EXPECT_EQ(alive["gdt_font_first_interned"], 0);
        EXPECT_EQ(alive["gdt_font_second_interned"], 1);

        // Taken back from the cache without being made again.
        EXPECT_EQ(database.get_font(second), b);
        EXPECT_EQ(made.size(), 2u);
        database.clear();
    }
    // The idle font went with its database's cache.
    EXPECT_EQ(alive["gdt_font_second_interned"], 0);
}

// A cache over ints that records what it makes.
class GuiTestIntCache : public Cache<int>
{
  public:
    explicit GuiTestIntCache(std::uint32_t limit) : Cache<int>(limit) {}
    int made = 0;

  protected:
    int* create(idstring) override
    {
        ++made;
        return new int(made);
    }
};

TEST(GuiDefinitionDatabaseCache, ReleaseCountsAndPurgeOrder)
{
    GuiTestIntCache cache(1);
    const idstring a("gdt_cache_a");
    const idstring b("gdt_cache_b");
    const idstring c("gdt_cache_c");
    cache.get(a);
    cache.get(a);
    cache.get(b);
    EXPECT_EQ(cache.references(a), 2u);
    // Objects in use stay even above the limit.
    EXPECT_EQ(cache.size(), 2u);
    cache.release(a);
    EXPECT_TRUE(cache.holds(a));
    cache.release(a);
    // a went idle and the cache was above its limit: a is purged.
    EXPECT_FALSE(cache.holds(a));
    // Releasing a key that is not cached, or once too often, changes nothing.
    cache.release(c);
    cache.release(a);
    cache.release(b);
    cache.release(b);
    EXPECT_TRUE(cache.holds(b));
    EXPECT_EQ(cache.references(b), 0u);
    EXPECT_EQ(cache.made, 2);
}

} // namespace
