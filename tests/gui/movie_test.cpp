// Movies on a screen workspace under an injected timer: frame 0 at start,
// frames stepped by the workspace's ticks, the child list, pointer lists,
// callbacks, the script members, and the frame actions run in a movie.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/button.h"
#include "gui/button_group.h"
#include "gui/frame_actions.h"
#include "gui/gui.h"
#include "gui/gui_definitions.h"
#include "gui/movie.h"
#include "gui/movie_definition.h"
#include "gui/object.h"
#include "gui/object_definition.h"
#include "gui/sprite.h"
#include "gui/timeline.h"
#include "gui/workspace.h"
#include "render/workspace_object.h"
#include "script/compiler/compile_helpers.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "script/library.h"
#include "script/script_vm.h"
#include "script/static_member_set.h"
#include "support/script_error_text.h"
#include "utility/xml_document.h"

using tvx::script::idstring;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

namespace {

// A widget that notes the sizes it is given: which frames ran shows in the
// log of the object a frame sizes.
class MovieTestWidget : public gui::Object
{
  public:
    MovieTestWidget(idstring type, gui::NamespaceElement* parent, idstring name, std::uint32_t type_id)
        : gui::Object(type, parent, &plane_object, name), type_id_(type_id)
    {}
    std::uint32_t type_id() const override { return type_id_; }
    // Keeps the x part alone, which is enough to tell the frames of a test reel apart, and still
    // lets the base apply the size.
    void set_size(const tvx::Vector2& size) override
    {
        sizes.push_back(size.x);
        gui::Object::set_size(size);
    }
    void update() override
    {
        ++updates;
        gui::Object::update();
    }

    tvx::EmptyWorkspaceObject plane_object;
    std::vector<float> sizes;
    int updates = 0;

  private:
    std::uint32_t type_id_;
};

// Builds MovieTestWidget objects with a chosen type id and pointer visibility. create() applies
// the definition and then empties the size log, so that the first entry comes from a frame action.
// The one widget class can thus stand for a plain object or a layout.
class MovieTestDefinition : public gui::ObjectDefinition
{
  public:
    explicit MovieTestDefinition(std::uint32_t type_id = gui::Object::script_class_id,
                                 std::uint32_t pointer_visibility = 0)
        : type_id_(type_id)
    {
        mouse_visibility = pointer_visibility;
    }
    gui::Object* create(idstring type, gui::NamespaceElement* parent, idstring name) override
    {
        auto* widget = new MovieTestWidget(type, parent, name, type_id_);
        widget->apply_definition(*this);
        // Only the sizes that frames give count.
        widget->sizes.clear();
        return widget;
    }

  private:
    std::uint32_t type_id_;
};

// Given to the definition named layout; the movie puts an object with this id at the front of its
// child list.
constexpr std::uint32_t movie_test_layout_id = 0xC6130FEC;

// Fixture that plays movies on an empty render device under its own timer. define() stores a
// movie, play() also makes a workspace and runs the frame that starts it, and frame() moves the
// timer on and then updates and draws the root. The script side is built when script_callback() is
// first called.
class MovieTest : public ::testing::Test
{
  protected:
    // The Gui goes first, while the timer its workspaces point to and the script machine behind a
    // movie's callback object still exist.
    ~MovieTest() override { root.reset(); }

    // A new script object with the members `picked` (five arguments) and
    // `choose` (two, answering "chosen"), which count their calls in `calls`
    // and keep their arguments in p1 ... p5.
    ScriptValue script_callback()
    {
        // Compiled and run once for each fixture; later calls go straight to make(), which builds
        // a new Picker each time, with its count at 0.
        if (callback_vm == nullptr) {
            callback_code = tvx::script::test::compile(
                "class Picker {\n"
                "  object calls, p1, p2, p3, p4, p5;\n"
                "  init() { calls := 0; return this; }\n"
                "  picked(a, b, c, d, e) { calls := calls + 1; p1 := a; p2 := b; p3 := c; p4 := d; p5 := e; }\n"
                "  choose(a, b) { calls := calls + 1; p1 := a; p2 := b; return 'chosen'; }\n"
                "}\n"
                "make() { return Picker().init(); }\n",
                "movie_callback.tsf");
            EXPECT_TRUE(callback_code.ok) << callback_code.errors;
            callback_vm = std::make_unique<tvx::script::ScriptVM>(&callback_globals);
            // The machine runs from the code: it lives as long as the machine.
            callback_vm->run(callback_code.code.data(), callback_code.code.size());
        }
        return callback_vm->call_function(idstring("make"), {});
    }
    static float calls(const ScriptValue& callback) { return callback.member(idstring("calls")).to_number(); }
    static ScriptValue argument(const ScriptValue& callback, const char* name)
    {
        return callback.member(idstring(name));
    }

    // Stores a movie read from its XML under its name, with test widget
    // definitions "box", "panel" (with "panel/inner" and "panel/inner/deep"
    // reachable) and "layout".
    gui::MovieDefinition& define(const std::string& xml)
    {
        tvx::XMLDocument document;
        document.parse_memory(xml);
        // The database is reached through one shared instance and not owned by the fixture, so the
        // movie is looked up again by the name in its own element.
        GuiDefinitionDatabase::instance().add_movie(document);
        gui::MovieDefinition* definition =
            GuiDefinitionDatabase::instance().find_movie(document.idstring_parameter("name", idstring()));
        EXPECT_NE(definition, nullptr);
        // Added after the reading: actions name their objects, and the definitions are looked up
        // when a frame runs. A widget of the XML with one of these names would be replaced by the
        // test definition.
        for (const char* name : {"box", "panel", "inner", "deep", "other"})
            definition->add_definition(idstring(name), std::make_unique<MovieTestDefinition>());
        definition->add_definition(idstring("layout"), std::make_unique<MovieTestDefinition>(movie_test_layout_id));
        // hover is shown while there is a current button and idle while there is none, so the two
        // give the visibility tests opposite answers.
        definition->add_definition(idstring("hover"), std::make_unique<MovieTestDefinition>(
                                                          gui::Object::script_class_id, gui::Object::mouse_visibility_over));
        definition->add_definition(idstring("idle"), std::make_unique<MovieTestDefinition>(
                                                         gui::Object::script_class_id, gui::Object::mouse_visibility_up));
        return *definition;
    }

    // A screen workspace playing a movie, started by one frame.
    gui::Movie* play(const std::string& xml, float step = 1.0f / 30.0f)
    {
        define(xml);
        workspace = root->create_screen_workspace(0.0f, 0.0f, 1.0f, 1.0f);
        // Set before the first frame, so that the workspace counts its ticks from the fixture's
        // timer from the start.
        workspace->set_timer(&timer);
        tvx::XMLDocument document;
        document.parse_memory(xml);
        gui::Movie* movie = workspace->play(document.idstring_parameter("name", idstring()));
        EXPECT_NE(movie, nullptr);
        // play() of the workspace leaves the movie pending; this frame starts it and runs frame 0.
        // With the default step of 1/30 s the reel goes no further, with 0.1 s it already enters
        // frames 1 and 2.
        frame(step);
        return movie;
    }

    void frame(float step = 1.0f / 30.0f)
    {
        // The order matters: the workspace counts its ticks from the timer, the update starts
        // pending movies and runs queued callbacks, and the drawing then steps the reel. What a
        // frame queues while drawing therefore runs in the next call.
        timer.update(step);
        root->update();
        root->render(device);
    }

    // Finds an object by path and answers null for an unknown path or another class. The lookup
    // can also make the object from its definition: the test of the current button gets idle this
    // way although no frame names it.
    MovieTestWidget* widget(gui::Movie& movie, const char* path)
    {
        return dynamic_cast<MovieTestWidget*>(movie.object_namespace().get_object(path, nullptr));
    }

    // The machine points to this library and runs from the compiled code, so both are declared
    // before it and destroyed after it.
    tvx::script::CombinedLibrary callback_globals;
    tvx::script::test::Compiled callback_code;
    std::unique_ptr<tvx::script::ScriptVM> callback_vm;
    tvx::Timer timer;
    tvx::EmptyRenderDevice device;
    std::unique_ptr<gui::Gui> root =
        std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
    // Belongs to the current root and is no longer valid once root is reset or replaced.
    gui::Workspace* workspace = nullptr;
};

// Frames 0 to 4 each size box by their own number, so the size log reads as the list of entered
// frames. Frame 3 pauses the movie, and a 4 in the log would mean that the pause was missed. The
// label two stands for frame 2.
const char* const movie_test_counting_reel = "<movie name='mt_count'>"
                                             "<frame><set_size object='box' size='0'/></frame>"
                                             "<frame><set_size object='box' size='1'/></frame>"
                                             "<frame name='two'><set_size object='box' size='2'/></frame>"
                                             "<frame><set_size object='box' size='3'/><pause/></frame>"
                                             "<frame><set_size object='box' size='4'/></frame>"
                                             "</movie>";

// Plays the counting reel at two speeds. With 0.1 s the first drawing steps twice, giving 1 and 2;
// the second has three steps, but frame 3 pauses the movie and the other two are dropped, so the
// frame stays 3. The steps of frame() are written out for the start, to look at the movie while it
// is pending and again between update and drawing.
TEST_F(MovieTest, FrameZeroRunsAtStartAndFramesFollowTheTicks)
{
    struct Case
    {
        float step;
        // The frames entered by the drawing of the starting frame and of
        // each later frame.
        std::vector<std::vector<float>> entered;
        std::vector<std::int32_t> frame;
    };
    // With 1/30 s steps the workspace counts 0, 1, 1, 1 ... frames; with
    // 0.1 s steps 2, 3, 3 ...; frame 3 pauses the movie.
    const std::vector<Case> cases = {
        {1.0f / 30.0f, {{}, {1}, {2}, {3}, {}}, {0, 1, 2, 3, 3}},
        {0.1f, {{1, 2}, {3}, {}}, {2, 3, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        root = std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
        define(movie_test_counting_reel);
        workspace = root->create_screen_workspace(0.0f, 0.0f, 1.0f, 1.0f);
        workspace->set_timer(&timer);
        gui::Movie* movie = workspace->play(idstring("mt_count"));
        ASSERT_NE(movie, nullptr);
        // Pending: nothing of the definition exists yet.
        EXPECT_TRUE(movie->children().empty());
        EXPECT_EQ(movie->object_namespace().root()->children().size(), 0u);

        timer.update(c.step);
        root->update();
        // Started by the update: frame 0 ran at once.
        MovieTestWidget* box = widget(*movie, "box");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->sizes, std::vector<float>{0});
        EXPECT_EQ(movie->script_frame(), 0);
        root->render(device);
        // Frame 0 has already logged one size, so the slices start after it.
        std::size_t seen = 1;
        for (std::size_t i = 0; i < c.entered.size(); ++i) {
            if (i > 0)
                frame(c.step);
            // The sizes added since the last look. Nothing but the reel sizes box, so an empty
            // slice means that no frame was entered.
            const std::vector<float> entered(box->sizes.begin() + static_cast<std::ptrdiff_t>(seen),
                                             box->sizes.end());
            EXPECT_EQ(entered, c.entered[i]) << "frame " << i;
            seen = box->sizes.size();
            EXPECT_EQ(movie->script_frame(), c.frame[i]) << "frame " << i;
        }
        root.reset();
    }
}

// The frame names box, other and layout in this order, and the list comes out as layout, box,
// other: the layout moves to the front and the rest keep their order.
TEST_F(MovieTest, ChildListPutsLayoutsFirstAndKeepsOneEntryPerObject)
{
    gui::Movie* movie = play("<movie name='mt_children'><frame>"
                             "<set_size object='box' size='1'/><set_size object='other' size='1'/>"
                             "<set_size object='layout' size='1'/></frame></movie>");
    ASSERT_EQ(movie->children().size(), 3u);
    EXPECT_EQ(movie->children()[0], widget(*movie, "layout"));
    EXPECT_EQ(movie->children()[1], widget(*movie, "box"));
    EXPECT_EQ(movie->children()[2], widget(*movie, "other"));
    // box is in the list already; adding it again makes no second entry.
    movie->add_object(widget(*movie, "box"));
    EXPECT_EQ(movie->children().size(), 3u);
    // Children are updated on every update, also when no frame is entered.
    const int updates = widget(*movie, "box")->updates;
    frame();
    EXPECT_EQ(widget(*movie, "box")->updates, updates + 1);

    // Two ways out of the list: remove_object() takes the entry out, and destroying an object
    // through the namespace takes its entry along. The frame at the end runs with just the layout
    // left.
    movie->remove_object(widget(*movie, "other"));
    EXPECT_EQ(movie->children().size(), 2u);
    movie->object_namespace().destroy("box", nullptr);
    EXPECT_EQ(movie->children().size(), 1u);
    frame();
}

// The lists and the object context refer to objects without keeping them alive. Each add is made
// twice to show that a list holds an object once, and then both objects are destroyed without
// being removed first.
TEST_F(MovieTest, PointerListsHoldObjectsWeakly)
{
    gui::Movie* movie = play("<movie name='mt_pointer'><frame>"
                             "<set_size object='box' size='1'/><set_size object='other' size='1'/></frame></movie>");
    MovieTestWidget* box = widget(*movie, "box");
    MovieTestWidget* other = widget(*movie, "other");
    movie->add_tracking_object(box);
    movie->add_tracking_object(box);
    movie->add_visibility_object(other);
    movie->add_visibility_object(other);
    EXPECT_EQ(movie->tracking_objects().size(), 1u);
    EXPECT_EQ(movie->visibility_objects().size(), 1u);

    // No current button: an object shown "up" is shown.
    other->hide();
    movie->pointer_moved(tvx::Vector3{0.25f, 0.5f, 0.0f});
    EXPECT_TRUE(other->is_visible());

    // box is now both in the tracking list and the current context, so its destruction has to
    // clear two places.
    movie->push_object_context(box);
    EXPECT_EQ(movie->object_context(), box);
    movie->object_namespace().destroy("box", nullptr);
    movie->object_namespace().destroy("other", nullptr);
    EXPECT_TRUE(movie->tracking_objects().empty());
    EXPECT_TRUE(movie->visibility_objects().empty());
    EXPECT_EQ(movie->object_context(), nullptr);
    EXPECT_FALSE(movie->script_object_context().to_boolean());
    movie->pointer_moved(tvx::Vector3{0.5f, 0.5f, 0.0f});
    movie->pop_object_context();
    // One push and two pops: the second finds nothing and is accepted.
    movie->pop_object_context();
    frame();
}

// The first select_button makes b current; the next names hover, which is no button, and b stays
// current. The visibility objects are checked on a pointer move and not when the selection
// changes, so a test must move the pointer before it looks at them.
TEST_F(MovieTest, TheCurrentButtonDecidesWhichVisibilityObjectsShow)
{
    gui::Movie* movie = play("<movie name='mt_buttons'><button name='b'/><frame>"
                             "<trigger_slot object='b' slot='show'/><select_button object='b'/>"
                             "<select_button object='hover'/></frame></movie>");
    gui::Object* button = movie->object_namespace().get_object("b", nullptr);
    ASSERT_NE(button, nullptr);
    ASSERT_NE(movie->button_group(), nullptr);
    EXPECT_EQ(static_cast<gui::Object*>(movie->button_group()->current()), button);
    EXPECT_TRUE(movie->script_active_button().equals(button->script_value()));

    gui::Object* hover = movie->object_namespace().get_object("hover", nullptr);
    gui::Object* idle = movie->object_namespace().get_object("idle", nullptr);
    ASSERT_NE(idle, nullptr);
    movie->add_visibility_object(hover);
    movie->add_visibility_object(idle);
    // The same point is used for both moves, so the current button is what differs between them.
    movie->pointer_moved(tvx::Vector3{2.0f, 2.0f, 0.0f});
    EXPECT_TRUE(hover->is_visible());
    EXPECT_FALSE(idle->is_visible());
    // A change of the current button alone changes nothing; the next
    // pointer move does.
    movie->button_group()->select(nullptr);
    EXPECT_TRUE(hover->is_visible());
    movie->pointer_moved(tvx::Vector3{2.0f, 2.0f, 0.0f});
    EXPECT_FALSE(hover->is_visible());
    EXPECT_TRUE(idle->is_visible());
    EXPECT_FALSE(movie->script_active_button().to_boolean());
    frame();
}

// In frame 0 place sets the mode over for both objects, also for idle, whose definition says up,
// and both enter the visibility list. In frame 1 the mode none takes other out of the list again,
// and idle stays.
TEST_F(MovieTest, PlaceActionsSetTheMouseVisibilityModeAndTheList)
{
    gui::Movie* movie = play("<movie name='mt_visibility'>"
                             "<frame><place object='other' mouse_visibility='over'/>"
                             "<place object='idle' mouse_visibility='over'/></frame>"
                             "<frame><place object='other' mouse_visibility='none'/></frame></movie>");
    gui::Object* other = movie->object_namespace().get_object("other", nullptr);
    gui::Object* idle = movie->object_namespace().get_object("idle", nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(other->mouse_visibility(), gui::Object::mouse_visibility_over);
    EXPECT_EQ(idle->mouse_visibility(), gui::Object::mouse_visibility_over) << "defined as up";
    EXPECT_EQ(movie->visibility_objects().size(), 2u);
    // No current button: objects shown only over a button are hidden.
    movie->pointer_moved(tvx::Vector3{0.5f, 0.5f, 0.0f});
    EXPECT_FALSE(other->is_visible());
    EXPECT_FALSE(idle->is_visible());

    frame();
    EXPECT_EQ(other->mouse_visibility(), gui::Object::mouse_visibility_none);
    ASSERT_EQ(movie->visibility_objects().size(), 1u);
    EXPECT_EQ(movie->visibility_objects()[0], idle);
    movie->pointer_moved(tvx::Vector3{0.5f, 0.5f, 0.0f});
    EXPECT_TRUE(other->is_visible()) << "the place action showed it and the movie no longer hides it";
    frame();
}

// Goes through a movie without a callback object, an object that lacks the member, and one that
// has it. The first two give void, and the count of 1 at the end shows that the missing member
// started nothing.
TEST_F(MovieTest, InvokeCallbackCallsOnlyAMemberOfATrueObject)
{
    gui::Movie* movie = play("<movie name='mt_invoke'/>");
    EXPECT_FALSE(movie->script_callback_object().to_boolean());
    EXPECT_TRUE(movie->invoke_callback(idstring("choose"), {}).is_void());
    const ScriptValue callback = script_callback();
    movie->script_set_callback_object(callback);
    EXPECT_TRUE(movie->invoke_callback(idstring("missing"), {}).is_void());
    EXPECT_EQ(movie->invoke_callback(idstring("choose"), {ScriptValue(1), ScriptValue(2)}).to_string(), "chosen");
    EXPECT_EQ(calls(callback), 1.0f);
    EXPECT_EQ(argument(callback, "p2").to_number(), 2.0f);
    // Lets go of the script object before the fixture takes down the machine that made it.
    movie->script_set_callback_object(ScriptValue());
}

// The script members, driven through the script machine.
TEST_F(MovieTest, ScriptMembersDriveThePlayer)
{
    gui::Movie* movie = play(movie_test_counting_reel);
    // Each script function wraps one member, so the calls pass through the machine and its
    // argument handling as they would from a script.
    tvx::script::test::Compiled compiled = tvx::script::test::compile(
        "go(m, f) { m.goto_frame(f); return m.frame(); }\n"
        "go_none(m) { m.goto_frame(); }\n"
        "to(m, f) { m.play_to_frame(f); }\n"
        "back(m, f) { m.play_back_to_frame(f); }\n"
        "s_pause(m) { m.pause(); }\n"
        "s_play(m) { m.play(); }\n"
        "s_frame(m) { return m.frame(); }\n"
        "s_workspace(m) { return m.workspace(); }\n"
        "s_get(m, p) { return m.get_object(p); }\n"
        "s_clone(m, d, p) { return m.clone(d, p); }\n"
        "s_destroy(m, p) { m.destroy(p); }\n"
        "s_callback(m) { return m.callback_object(); }\n"
        "s_set_callback(m, c) { m.set_callback_object(c); }\n"
        "s_context(m) { return m.object_context(); }\n"
        "s_button(m) { return m.active_button(); }\n",
        "movie_test.tsf");
    ASSERT_TRUE(compiled.ok) << compiled.errors;
    tvx::script::CombinedLibrary globals;
    tvx::script::ScriptVM vm(&globals);
    vm.run(compiled.code.data(), compiled.code.size());
    const ScriptValue m(static_cast<tvx::script::LibraryHelper*>(movie));
    const auto run = [&](const char* name, ScriptValueVector arguments) {
        return vm.call_function(idstring(name), arguments);
    };
    EXPECT_EQ(m.type_name(), "<Movie>");
    gui::ReelPlayer& player = *movie->player();

    // Numbers truncate toward zero; other values name labels.
    run("s_pause", {m});
    run("go", {m, ScriptValue(2.9f)});
    EXPECT_TRUE(player.goto_pending());
    EXPECT_EQ(player.goto_target(), 2);
    run("go", {m, ScriptValue(-0.5f)});
    EXPECT_EQ(player.goto_target(), 0);
    // Moves the target to 1, so that the 2 read next can come from the label alone.
    run("go", {m, ScriptValue(1.0f)});
    run("go", {m, ScriptValue(std::string("two"))});
    EXPECT_EQ(player.goto_target(), 2);
    // Carries out the pending jump; the last request has replaced the earlier ones.
    frame();
    EXPECT_EQ(run("s_frame", {m}).to_number(), 2.0f);
    EXPECT_FALSE(player.playing());

    run("to", {m, ScriptValue(4.0f)});
    EXPECT_TRUE(player.play_to_target());
    EXPECT_FALSE(player.backwards());
    // The direction comes from the member that is called: play_back_to_frame sets backwards even
    // though its target two is the frame the reel stands on.
    run("back", {m, ScriptValue(std::string("two"))});
    EXPECT_TRUE(player.backwards());
    EXPECT_EQ(player.target_frame(), 2);
    // A label the reel does not know changes nothing.
    run("back", {m, ScriptValue(std::string("nowhere"))});
    EXPECT_EQ(player.target_frame(), 2);

    const std::string few = test_support::error_text<tvx::script::TSBaseError>([&] { run("go_none", {m}); });
    EXPECT_NE(few.find("To few arguments to: goto_frame"), std::string::npos) << few;
    // The error left the script call part way, so the stacks are unwound before the machine is
    // used again.
    test_support::unwind_script_stacks();

    EXPECT_EQ(run("s_workspace", {m}).type_name(), "<Workspace>");
    EXPECT_EQ(run("s_get", {m, ScriptValue(std::string("box"))}).to_boolean(), true);
    EXPECT_FALSE(run("s_get", {m, ScriptValue(std::string("nothing"))}).to_boolean());
    EXPECT_TRUE(run("s_clone", {m, ScriptValue(idstring("box")), ScriptValue(std::string("copy"))}).to_boolean());
    EXPECT_NE(widget(*movie, "copy"), nullptr);
    run("s_destroy", {m, ScriptValue(std::string("copy"))});
    // No definition is called copy, so looking the path up does not make a new object.
    EXPECT_EQ(widget(*movie, "copy"), nullptr);
    EXPECT_FALSE(run("s_callback", {m}).to_boolean());
    const ScriptValue callback = script_callback();
    run("s_set_callback", {m, callback});
    EXPECT_TRUE(run("s_callback", {m}).equals(callback));
    run("s_set_callback", {m, ScriptValue()});
    EXPECT_FALSE(run("s_context", {m}).to_boolean());
    EXPECT_FALSE(run("s_button", {m}).to_boolean());
    frame();
}

// One frame 0 of actions run in a movie, and what it leaves.
struct MovieActionCase
{
    const char* name;
    // Put between the opening and closing frame tags. A text may close the frame and open others:
    // the one with the label here gives three frames, with here as frame 2.
    const char* frame;
    // Called after the starting frame, when frame 0 has run and a jump it asked for is still
    // pending.
    std::function<void(gui::Movie&, MovieTest&)> check;
};

class MovieActionTest : public MovieTest
{
  public:
    using MovieTest::widget;
    using MovieTest::workspace;
};

TEST_F(MovieActionTest, FrameActionsInAMovie)
{
    // Each case is a movie of its own. An ASSERT in a check returns from that lambda, so the
    // remaining cases still run.
    const std::vector<MovieActionCase> cases = {
        {"remove hides and keeps the object", "<set_size object='box' size='1'/><remove object='box'/>",
         [](gui::Movie& movie, MovieTest&) {
             auto* box = dynamic_cast<MovieTestWidget*>(movie.object_namespace().get_object("box", nullptr));
             ASSERT_NE(box, nullptr);
             EXPECT_FALSE(box->is_visible());
         }},
        {"children_of reaches every depth but not the named object",
         "<clone object='inner' name='panel/inner'/><clone object='deep' name='panel/inner/deep'/>"
         "<set_size children_of='panel' size='5'/>",
         [](gui::Movie& movie, MovieTest&) {
             auto get = [&](const char* path) {
                 return dynamic_cast<MovieTestWidget*>(movie.object_namespace().get_object(path, nullptr));
             };
             ASSERT_NE(get("panel/inner/deep"), nullptr);
             // Not sized itself: children_of starts below the object it names.
             EXPECT_EQ(get("panel")->sizes, std::vector<float>{});
             EXPECT_EQ(get("panel/inner")->sizes, std::vector<float>{5});
             EXPECT_EQ(get("panel/inner/deep")->sizes, std::vector<float>{5});
         }},
        {"children_of naming nothing or the movie does nothing",
         "<set_size children_of='nothing' size='5'/><set_size children_of='.' size='5'/>",
         [](gui::Movie& movie, MovieTest&) { EXPECT_TRUE(movie.children().empty()); }},
        {"clone of a path that names an object changes nothing",
         "<set_size object='box' size='1'/><clone object='other' name='box'/>",
         [](gui::Movie& movie, MovieTest&) {
             auto* box = dynamic_cast<MovieTestWidget*>(movie.object_namespace().get_object("box", nullptr));
             ASSERT_NE(box, nullptr);
             // Still the first object: a clone would have the type other and an empty size log.
             EXPECT_EQ(box->type(), idstring("box"));
             EXPECT_EQ(box->sizes, std::vector<float>{1});
         }},
        {"connect appends, disconnect with an unknown `to` matches every target",
         "<connect object='box' to='other' signal='s' slot='show'/>"
         "<connect object='box' to='other' signal='s' slot='show'/>"
         "<connect object='box' to='nothing' signal='t' slot='show'/>"
         "<connect object='box' to='panel' signal='u' slot='hide'/>"
         "<disconnect object='box' to='nothing' signal='s'/>",
         [](gui::Movie& movie, MovieTest&) {
             gui::Object* box = movie.object_namespace().get_object("box", nullptr);
             ASSERT_NE(box, nullptr);
             // The two equal connections to other are both made, the one to nothing is not, and
             // the one to panel is the third. The disconnect takes out both s connections although
             // its target names nothing, which leaves u.
             ASSERT_EQ(box->connections().size(), 1u);
             EXPECT_EQ(box->connections()[0].signal, idstring("u"));
         }},
        {"emit runs a connected built-in slot",
         "<connect object='box' to='other' signal='s' slot='show'/><emit object='box' signal='s'/>",
         [](gui::Movie& movie, MovieTest&) {
             EXPECT_TRUE(movie.object_namespace().get_object("other", nullptr)->is_visible());
         }},
        {"trigger_slot runs the built-in slot", "<trigger_slot object='box' slot='show'/>",
         [](gui::Movie& movie, MovieTest&) {
             EXPECT_TRUE(movie.object_namespace().get_object("box", nullptr)->is_visible());
         }},
        {"goto_frame with number and name goes to the label",
         "<goto_frame number='1' name='here'/></frame><frame/><frame name='here'>",
         [](gui::Movie& movie, MovieTest&) {
             EXPECT_TRUE(movie.player()->goto_pending());
             // The label wins over the number: here is frame 2, and number='1' is not used.
             EXPECT_EQ(movie.player()->goto_target(), 2);
         }},
        {"goto_frame without number or name goes to frame 0", "<goto_frame/>",
         [](gui::Movie& movie, MovieTest&) {
             EXPECT_TRUE(movie.player()->goto_pending());
             EXPECT_EQ(movie.player()->goto_target(), 0);
         }},
        {"play with a word plays back to the label", "<play to='end' backwards='true'/></frame><frame name='end'>",
         [](gui::Movie& movie, MovieTest&) {
             // The word given in to is looked up as a label; end is frame 1, and the direction is
             // kept as asked although that frame lies ahead.
             EXPECT_TRUE(movie.player()->play_to_target());
             EXPECT_TRUE(movie.player()->backwards());
             EXPECT_EQ(movie.player()->target_frame(), 1);
         }},
        {"play with delta plays that many frames", "<pause/><play delta='3'/>",
         [](gui::Movie& movie, MovieTest&) {
             EXPECT_TRUE(movie.player()->play_to_target());
             // Counted from frame 0: 0 + 3 = 3. The target stands although this reel has one
             // frame.
             EXPECT_EQ(movie.player()->target_frame(), 3);
         }},
        {"play without to or delta plays backwards", "<pause/><play backwards='true'/>",
         [](gui::Movie& movie, MovieTest&) {
             EXPECT_TRUE(movie.player()->playing());
             EXPECT_TRUE(movie.player()->backwards());
             EXPECT_FALSE(movie.player()->play_to_target());
         }},
        {"a player action on a widget without a player does nothing",
         "<set_size object='box' size='1'/><pause object='box'/><pause object='nothing'/>",
         [](gui::Movie& movie, MovieTest&) { EXPECT_TRUE(movie.player()->playing()); }},
        {"play_to_frame by number", "<play_to_frame number='6'/>",
         [](gui::Movie& movie, MovieTest&) {
             EXPECT_TRUE(movie.player()->play_to_target());
             EXPECT_EQ(movie.player()->target_frame(), 6);
         }},
        {"rewind jumps to frame 0 and keeps playing", "<rewind/>",
         [](gui::Movie& movie, MovieTest&) {
             EXPECT_TRUE(movie.player()->goto_pending());
             EXPECT_EQ(movie.player()->goto_target(), 0);
             EXPECT_TRUE(movie.player()->playing());
         }},
    };
    for (const MovieActionCase& c : cases) {
        SCOPED_TRACE(c.name);
        root = std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
        // Static, so the number keeps growing and each case stores its movie under a name of its
        // own: mt_action_0, mt_action_1 and so on.
        static int counter = 0;
        const std::string name = "mt_action_" + std::to_string(counter++);
        gui::Movie* movie = play("<movie name='" + name + "'><frame>" + c.frame + "</frame></movie>");
        ASSERT_NE(movie, nullptr);
        c.check(*movie, *this);
        // One more frame carries out what the actions left pending, which must end without a
        // failure.
        frame();
        root.reset();
    }
}

// The object attribute decides whose player an action drives. goto_frame names spr and so sets the
// sprite's jump to its label end, frame 2; play_to_frame names no object and sets the movie's
// target to 9, while the sprite's player gets no target.
TEST_F(MovieActionTest, PlayerActionsFindTheSpritePlayerOrTheMovieOne)
{
    gui::Movie* movie = play("<movie name='mt_sprite'>"
                             "<sprite name='spr'><frame/><frame/><frame name='end'><pause/></frame></sprite>"
                             "<frame><goto_frame object='spr' name='end'/><play_to_frame number='9'/></frame>"
                             "</movie>");
    auto* sprite = dynamic_cast<gui::Sprite*>(movie->object_namespace().get_object("spr", nullptr));
    ASSERT_NE(sprite, nullptr);
    EXPECT_TRUE(sprite->player().goto_pending());
    EXPECT_EQ(sprite->player().goto_target(), 2);
    // Without `object` the movie's own player.
    EXPECT_FALSE(sprite->player().play_to_target());
    EXPECT_TRUE(movie->player()->play_to_target());
    EXPECT_EQ(movie->player()->target_frame(), 9);
    frame();
}

// picked gets five arguments: parameter1 and parameter2, the objects named by object1 and object2,
// and the movie. Here that is a, b, the box widget, void because object2 names nothing, and the
// movie itself; parameter4 has no place among them. The callback naming a missing member is not
// queued, so the queue holds one entry.
TEST_F(MovieActionTest, CallbacksAreQueuedWithParametersObjectsAndTheMovie)
{
    gui::Movie* movie = play("<movie name='mt_callback'><frame/><frame>"
                             "<set_size object='box' size='1'/>"
                             "<callback function='picked' parameter1='a' parameter2='b' parameter4='d'"
                             " object1='box' object2='nothing'/>"
                             "<callback function='missing'/>"
                             "</frame></movie>");
    // Set in time: play() has run frame 0, and the callbacks are in frame 1.
    const ScriptValue callback = script_callback();
    movie->script_set_callback_object(callback);
    // Frame 1 queues the call (the movie is stepped in the drawing, after
    // the root ran the queues); the next update runs it.
    frame();
    EXPECT_EQ(calls(callback), 0.0f);
    EXPECT_EQ(workspace->callbacks().size(), 1u);
    frame();
    ASSERT_EQ(calls(callback), 1.0f);
    EXPECT_EQ(argument(callback, "p1").to_string(), "a");
    EXPECT_EQ(argument(callback, "p2").to_string(), "b");
    EXPECT_TRUE(argument(callback, "p3").equals(widget(*movie, "box")->script_value()));
    EXPECT_TRUE(argument(callback, "p4").is_void());
    EXPECT_TRUE(argument(callback, "p5").equals(movie->script_value()));
    movie->script_set_callback_object(ScriptValue());
}

// Unlike a callback action, play_movie calls its function at once, while the frame runs, because
// the result becomes the callback object of the movie it makes pending. The switch to mt_next
// follows in the next frame.
TEST_F(MovieActionTest, PlayMovieHandsTheCallbackResultToTheNewMovie)
{
    // Stored beforehand, since the action finds the next movie by its name.
    define("<movie name='mt_next'/>");
    gui::Movie* movie = play("<movie name='mt_first'><frame/><frame>"
                             "<play_movie name='mt_next' function='choose' parameter1='x'/>"
                             "</frame></movie>");
    const ScriptValue callback = script_callback();
    movie->script_set_callback_object(callback);
    frame();
    ASSERT_EQ(calls(callback), 1.0f);
    EXPECT_EQ(argument(callback, "p1").to_string(), "x");
    ASSERT_NE(workspace->pending_movie(), nullptr);
    EXPECT_EQ(workspace->pending_movie()->callback_object().to_string(), "chosen");
    frame();
    EXPECT_EQ(&workspace->movie()->definition(), GuiDefinitionDatabase::instance().find_movie(idstring("mt_next")));
}

} // namespace
