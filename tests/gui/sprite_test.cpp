/*
 * Checks sprites, gui objects that step through a reel of frames and run the actions of each frame
 * they reach. The fixture fills a reel with actions that append their frame number to a log, so
 * the log shows which frames ran and in what order. A sprite is made from its definition on the
 * first lookup and then moved by advance, which has an effect only while the sprite is visible;
 * the tests therefore show it first. Further tests drive playback through slots and script calls,
 * destroy the sprite in the middle of a step, and read a reel from XML.
 */
#include "gui/sprite.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/layout.h"
#include "gui/namespace.h"
#include "gui/polyline.h"
#include "gui/support/widget_scripts.h"
#include "gui/support/widget_test_tree.h"

namespace {

using tvx::script::idstring;

// Records the number of the frame it belongs to each time it runs.
class RecordFrameAction : public gui::FrameAction
{
  public:
    // The log is borrowed and must outlive every reel that holds this action or a clone of it.
    RecordFrameAction(std::vector<int>* log, int frame) : log_(log), frame_(frame) {}
    void run(const gui::ActionContext&) override { log_->push_back(frame_); }
    // The copy keeps the same log pointer, so a clone records into the same list as its original.
    std::unique_ptr<gui::FrameAction> clone() const override { return std::make_unique<RecordFrameAction>(*this); }

  private:
    std::vector<int>* log_;
    int frame_;
};

// Destroys the object that runs the frame.
class DestroyScopeAction : public gui::FrameAction
{
  public:
    void run(const gui::ActionContext& context) override
    {
        // The sprite goes to the graveyard instead of being deleted on the spot, because this
        // action is called from within the sprite's own advance.
        gui::destroy_element(context.scope, context.scope->object_namespace()->graveyard());
    }
    std::unique_ptr<gui::FrameAction> clone() const override { return std::make_unique<DestroyScopeAction>(); }
};

// A sprite definition "s" of `frames` recording frames, labelled "f<n>".
class SpriteTest : public ::testing::Test
{
  protected:
    // Returns the definition so that a test can add more frames before the first lookup makes the
    // sprite from it.
    gui::SpriteDefinition& define(const std::string& name, int frames)
    {
        auto& definition = tree.define<gui::SpriteDefinition>(name, "<sprite size='2 3'/>");
        for (int i = 0; i < frames; ++i) {
            auto frame = std::make_unique<gui::Frame>();
            frame->actions.push_back(std::make_unique<RecordFrameAction>(&log, i));
            definition.reel.frames.push_back(std::move(frame));
            // Labels map to frame indices counted from zero, so f0 is the first frame.
            definition.reel.labels[idstring("f" + std::to_string(i))] = i;
        }
        return definition;
    }

    // The lookup creates the sprite, which runs frame 0, so the log already holds 0 when this
    // returns. The result may be null, and callers assert on it.
    gui::Sprite* make(int frames)
    {
        define("s", frames);
        gui::Sprite* sprite = tree.get<gui::Sprite>("s");
        if (sprite != nullptr) {
            sprite->show();
        }
        return sprite;
    }

    // Declared before the tree so that it is destroyed after it; the actions in the tree's
    // definitions point here.
    std::vector<int> log;
    widget_tree::WidgetTree tree;
};

TEST_F(SpriteTest, StartsAtFrameZeroAndStepsWhileVisible)
{
    gui::Sprite* sprite = make(6);
    ASSERT_NE(sprite, nullptr);
    EXPECT_EQ(sprite->type_name(), "<Sprite>");
    EXPECT_TRUE(sprite->is_a(0xA7121194));
    EXPECT_FLOAT_EQ(sprite->size().x, 2);
    EXPECT_EQ(log, (std::vector<int>{0})) << "frame 0 runs in the constructor";
    EXPECT_EQ(sprite->script_frame(), 0);

    sprite->advance(2);
    EXPECT_EQ(log, (std::vector<int>{0, 1, 2}));
    sprite->advance(0);
    EXPECT_EQ(sprite->script_frame(), 2);

    // Hidden: the timeline stands still and resumes where it stood.
    sprite->hide();
    // Steps taken while hidden are lost, not saved up: after show, one step leads from 2 to 3 and
    // not to 6.
    sprite->advance(3);
    EXPECT_EQ(sprite->script_frame(), 2);
    sprite->show();
    sprite->advance(1);
    EXPECT_EQ(sprite->script_frame(), 3);
    EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(SpriteTest, EmptyReelPlaysWithoutActions)
{
    gui::Sprite* sprite = make(0);
    ASSERT_NE(sprite, nullptr);
    EXPECT_EQ(sprite->script_frame(), 0);
    EXPECT_TRUE(sprite->player().playing());
    sprite->advance(4);
    // Without frames there is no reel length to hold the counter back, so it simply counts the
    // four steps.
    EXPECT_EQ(sprite->script_frame(), 4);
    EXPECT_TRUE(log.empty());
}

TEST_F(SpriteTest, SlotsPlayPauseAndRewind)
{
    gui::Sprite* sprite = make(6);
    ASSERT_NE(sprite, nullptr);
    sprite->advance(3);
    sprite->script_play(true);
    EXPECT_TRUE(sprite->player().backwards());
    // The sprite's own slots answer true, whereas a name it does not know, such as stop below,
    // answers false.
    EXPECT_TRUE(sprite->trigger_slot(idstring("play"), nullptr));
    EXPECT_FALSE(sprite->player().backwards()) << "the slot plays forwards";
    EXPECT_TRUE(sprite->trigger_slot(idstring("pause"), nullptr));
    EXPECT_FALSE(sprite->player().playing());
    EXPECT_TRUE(sprite->trigger_slot(idstring("rewind"), nullptr));
    sprite->advance(1);
    // The sprite was paused on frame 3, and the step after rewind ends on 0, not on 1.
    EXPECT_EQ(sprite->script_frame(), 0);
    EXPECT_FALSE(sprite->trigger_slot(idstring("stop"), nullptr));
    // The built-in "hide" of every object.
    sprite->trigger_slot(idstring("hide"), nullptr);
    EXPECT_FALSE(sprite->is_visible());
}

TEST_F(SpriteTest, LayoutsGoFirstAmongTheChildren)
{
    tree.define<gui::PolylineDefinition>("box", "<polyline/>");
    tree.define<gui::LayoutDefinition>("lay", "<layout><r object='box' at='1 0'/></layout>");
    gui::Sprite* sprite = make(1);
    ASSERT_NE(sprite, nullptr);
    // The box is cloned before the layout on purpose: finding the layout at index 0 then proves
    // that it was moved ahead, not merely added first.
    gui::Object* box = tree.space.clone(idstring("box"), "s/box", nullptr);
    gui::Object* layout = tree.space.clone(idstring("lay"), "s/lay", nullptr);
    ASSERT_NE(box, nullptr);
    ASSERT_NE(layout, nullptr);
    ASSERT_EQ(sprite->children().size(), 2u);
    EXPECT_EQ(sprite->children()[0], layout);
    // Children hang below the content object of the sprite's container, the same object that
    // carries the size and alignment.
    EXPECT_EQ(box->workspace_object()->parent, &sprite->container().content_object());
}

TEST_F(SpriteTest, FrameThatDestroysTheSpriteEndsTheStep)
{
    auto& definition = define("s", 1);
    auto frame = std::make_unique<gui::Frame>();
    frame->actions.push_back(std::make_unique<DestroyScopeAction>());
    frame->actions.push_back(std::make_unique<RecordFrameAction>(&log, 99));
    definition.reel.frames.push_back(std::move(frame));
    gui::Sprite* sprite = tree.get<gui::Sprite>("s");
    ASSERT_NE(sprite, nullptr);
    sprite->show();
    const gui::WeakRef<gui::Object> weak(sprite);
    // Frame 1 destroys the sprite on the first of the three steps, so the remaining ones must not
    // touch it. From here on the test uses only the weak reference.
    sprite->advance(3);
    // The reference is already empty here, before the graveyard is emptied.
    EXPECT_FALSE(weak);
    EXPECT_EQ(tree.root->find_child("s"), nullptr);
    gui::Graveyard::instance().empty();
}

TEST(SpriteDefinition, ReadsOnlyFrameChildrenIntoItsReel)
{
    widget_tree::WidgetTree tree;
    auto& definition = tree.define<gui::SpriteDefinition>("s", "<sprite size='3 4' align='0.5 0.5'>"
                                                               "<frame><emit signal='go'/></frame>"
                                                               "<texture path='a.png'/>"
                                                               "<frame name='end' skip='2'><pause/></frame>"
                                                               "<button name='b'/>"
                                                               "</sprite>");
    // The first frame is index 0, skip='2' leaves indices 1 and 2 without a frame element, and the
    // frame named end lands on 3, which makes 4. The texture and button elements add nothing.
    EXPECT_EQ(definition.reel.frame_count(), 4);
    EXPECT_EQ(definition.reel.label_frame(idstring("end")), 3);
    EXPECT_EQ(definition.reel.frame(0)->actions.size(), 1u);
    EXPECT_EQ(definition.reel.frame(3)->actions.size(), 1u);
    gui::Sprite* sprite = tree.get<gui::Sprite>("s");
    ASSERT_NE(sprite, nullptr);
    // Size and alignment are the content object's.
    EXPECT_FLOAT_EQ(sprite->size().x, 3);
    EXPECT_FLOAT_EQ(sprite->align().y, 0.5f);
    // The content is shifted by minus the alignment times the size: -0.5 * 3 = -1.5.
    EXPECT_FLOAT_EQ(sprite->container().content_object().local_position().x, -1.5f);
}

class SpriteScriptTest : public widget_tree::WidgetScriptTest
{
  protected:
    std::vector<int> log;
    widget_tree::WidgetTree tree;
};

// One row of the table: the body is run with the sprite as o, then the sprite is advanced. When
// steps is 0, the value returned by the body must equal the frame as well.
struct SpriteScriptCase
{
    const char* name;
    const char* body;
    // Steps after the script, then the frame expected.
    int steps;
    int frame;
};

// A reel of eight frames, started and paused on frame 3 before each body.
const SpriteScriptCase sprite_script_cases[] = {
    {"frame", "return o.frame();", 0, 3},
    {"goto_truncates", "o.goto_frame(2.9);", 1, 2},
    {"goto_truncates_toward_zero", "o.goto_frame(-0.5);", 1, 0},
    {"goto_label", "o.goto_frame('f6');", 1, 6},
    {"goto_unknown_label", "o.goto_frame('nowhere');", 1, 3},
    {"play_forwards", "o.play();", 2, 5},
    {"play_backwards", "o.play(true);", 2, 1},
    {"play_to_frame", "o.play_to_frame(5.5);", 4, 5},
    {"play_to_label", "o.play_to_frame('f4');", 4, 4},
    {"play_back_to_frame", "o.play_back_to_frame(1);", 4, 1},
    {"play_back_to_label", "o.play_back_to_frame('f2');", 4, 2},
    {"rewind", "o.rewind();", 1, 0},
    {"pause", "o.play(); o.pause();", 2, 3},
};

TEST_F(SpriteScriptTest, MembersThroughTheScriptMachine)
{
    if (IsSkipped()) {
        return;
    }
    auto& definition = tree.define<gui::SpriteDefinition>("s", "<sprite/>");
    for (int i = 0; i < 8; ++i) {
        auto frame = std::make_unique<gui::Frame>();
        frame->actions.push_back(std::make_unique<RecordFrameAction>(&log, i));
        definition.reel.frames.push_back(std::move(frame));
        definition.reel.labels[idstring("f" + std::to_string(i))] = i;
    }
    gui::Sprite* sprite = tree.get<gui::Sprite>("s");
    ASSERT_NE(sprite, nullptr);
    sprite->show();
    const tvx::script::ScriptValue value = sprite->script_value();
    for (const SpriteScriptCase& c : sprite_script_cases) {
        // Brings the sprite back to frame 3 and pauses it, whatever direction or target frame the
        // previous body left behind.
        sprite->player().goto_frame(3);
        sprite->player().pause();
        sprite->advance(1);
        // Fatal, because each expected frame is counted from 3: play_back_to_frame(1) goes 3, 2, 1
        // and then stands still for the two spare steps, while play_to_frame(5.5) stops on 5.
        ASSERT_EQ(sprite->script_frame(), 3) << c.name;
        const tvx::script::ScriptValue answer = run(c.body, value);
        if (c.steps == 0) {
            EXPECT_EQ(answer.to_number(), static_cast<float>(c.frame)) << c.name;
        }
        sprite->advance(c.steps);
        EXPECT_EQ(sprite->script_frame(), c.frame) << c.name;
    }
    for (const char* body : {"o.goto_frame();", "o.play_to_frame();", "o.play_back_to_frame();"}) {
        // The spelling of the text is that of the script error itself and has to match it exactly.
        EXPECT_NE(error_of(body, value).find("To few arguments to: "), std::string::npos) << body;
    }
}

} // namespace
