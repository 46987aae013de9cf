// Reading frame actions and frames: each element with its attributes, the
// element names that make nothing, and the `frame` element's skip and
// labels.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/frame_actions.h"
#include "gui/movie_definition.h"
#include "gui/set_action.h"
#include "utility/xml_document.h"

using tvx::script::idstring;

namespace {

// The root element of an XML text.
std::unique_ptr<tvx::XMLDocument> frame_test_xml(const std::string& text)
{
    // The document object itself stands for the root element: the tests pass it straight to the
    // readers. The caller holds the returned pointer for as long as it walks the nodes.
    auto document = std::make_unique<tvx::XMLDocument>();
    document->parse_memory(text);
    return document;
}

// The one action that an element makes, or null.
std::unique_ptr<gui::FrameAction> frame_test_action(const std::string& text)
{
    // The document and the frame both end with this function, so a check looks at an action whose
    // XML is already gone.
    auto document = frame_test_xml(text);
    gui::Frame frame;
    gui::parse_frame_action(frame, *document);
    // An EXPECT, because gtest's fatal ASSERT macros cannot be used in a function that returns a
    // value. With two actions the failure is recorded and the first one is still returned.
    EXPECT_LE(frame.actions.size(), 1u) << text;
    if (frame.actions.empty())
        return nullptr;
    // Ownership moves to the caller; the frame keeps only an emptied pointer, which is destroyed
    // with it.
    return std::move(frame.actions.front());
}

// Gives the action as class A, or throws when it is of another class. A reference has no null to
// return, and gtest reports the exception as a failure of the running test. A class derived from A
// would pass too, so tests that need the exact class compare typeid.
template <class A> const A& frame_test_as(const gui::FrameAction& action)
{
    // The pointer form of the cast gives null on a mismatch, where the reference form would throw
    // std::bad_cast without the message below.
    const A* const typed = dynamic_cast<const A*>(&action);
    if (typed == nullptr)
        throw std::logic_error("the element made an action of another class");
    return *typed;
}

// One row of the table: an element and the check of what it makes. The check runs twice, on the
// action read and on its clone, so it must hold for both and may compare values but not addresses.
struct ActionCase
{
    const char* xml;
    std::function<void(const gui::FrameAction&)> check;
};

// Shortens the expected names in the table. The comparisons rely on two idstrings made from equal
// text being equal.
const idstring n(const char* text)
{
    return idstring(text);
}

TEST(FrameActionReading, EachElementMakesItsActionWithItsAttributes)
{
    const std::vector<ActionCase> cases = {
        {"<remove object='a' children_of='b/c'/>",
         [](const gui::FrameAction& a) {
             const auto& r = frame_test_as<gui::RemoveAction>(a);
             EXPECT_EQ(r.object, n("a"));
             // A path stays one name with its slash; reading does not split it into parts.
             EXPECT_EQ(r.children_of, n("b/c"));
         }},
        {"<set_size size='3'/>",
         [](const gui::FrameAction& a) {
             const auto& s = frame_test_as<gui::SetSizeAction>(a);
             // One number fills both axes: '3' gives 3 by 3.
             EXPECT_EQ(s.size.x, 3.0f);
             EXPECT_EQ(s.size.y, 3.0f);
         }},
        {"<set_size size='2 0.5'/>",
         [](const gui::FrameAction& a) {
             const auto& s = frame_test_as<gui::SetSizeAction>(a);
             EXPECT_EQ(s.size.x, 2.0f);
             EXPECT_EQ(s.size.y, 0.5f);
         }},
        {"<set_size/>",
         [](const gui::FrameAction& a) {
             const auto& s = frame_test_as<gui::SetSizeAction>(a);
             // A missing size reads as 0 by 0, not as 1 by 1, and a missing object as the empty
             // name.
             EXPECT_EQ(s.size.x, 0.0f);
             EXPECT_EQ(s.size.y, 0.0f);
             EXPECT_TRUE(s.object.empty());
         }},
        {"<select_button object='b1'/>",
         [](const gui::FrameAction& a) { EXPECT_EQ(frame_test_as<gui::SelectButtonAction>(a).object, n("b1")); }},
        {"<scroll_table rows='2' cols='-1'/>",
         [](const gui::FrameAction& a) {
             const auto& s = frame_test_as<gui::ScrollTableAction>(a);
             EXPECT_EQ(s.rows, 2);
             // Negative counts are kept with their sign.
             EXPECT_EQ(s.cols, -1);
         }},
        {"<connect object='a' to='b' signal='pressed' slot='show'/>",
         [](const gui::FrameAction& a) {
             const auto& c = frame_test_as<gui::ConnectAction>(a);
             EXPECT_EQ(c.to, n("b"));
             EXPECT_EQ(c.signal, n("pressed"));
             EXPECT_EQ(c.slot, n("show"));
         }},
        {"<disconnect signal='pressed'/>",
         [](const gui::FrameAction& a) {
             const auto& d = frame_test_as<gui::DisconnectAction>(a);
             // Attributes that are left out read as empty names, and the action is made all the
             // same.
             EXPECT_TRUE(d.to.empty());
             EXPECT_TRUE(d.slot.empty());
         }},
        {"<set_slot slot='go' trigger='t1'/>",
         [](const gui::FrameAction& a) {
             const auto& s = frame_test_as<gui::SetSlotAction>(a);
             EXPECT_EQ(s.slot, n("go"));
             EXPECT_EQ(s.trigger, n("t1"));
         }},
        {"<trigger_slot slot='go'/>",
         [](const gui::FrameAction& a) { EXPECT_EQ(frame_test_as<gui::TriggerSlotAction>(a).slot, n("go")); }},
        {"<emit signal='done'/>",
         [](const gui::FrameAction& a) { EXPECT_EQ(frame_test_as<gui::EmitAction>(a).signal, n("done")); }},
        {"<play to='7'/>",
         [](const gui::FrameAction& a) {
             const auto& p = frame_test_as<gui::PlayAction>(a);
             // The text '7' is an integer, so it fills to_frame and leaves the label empty. The
             // separate flag records that `to` was present, which a frame number alone could not
             // show for frame 0.
             EXPECT_TRUE(p.to_given);
             EXPECT_EQ(p.to_frame, 7);
             EXPECT_TRUE(p.to_label.empty());
         }},
        {"<play to='intro'/>",
         [](const gui::FrameAction& a) {
             const auto& p = frame_test_as<gui::PlayAction>(a);
             EXPECT_TRUE(p.to_given);
             // No integer at the start, so the whole text is taken as a label.
             EXPECT_EQ(p.to_label, n("intro"));
         }},
        // An integer followed by letters is the integer's frame.
        {"<play to='3abc' backwards='true'/>",
         [](const gui::FrameAction& a) {
             const auto& p = frame_test_as<gui::PlayAction>(a);
             EXPECT_EQ(p.to_frame, 3);
             EXPECT_TRUE(p.to_label.empty());
             EXPECT_TRUE(p.backwards);
         }},
        {"<play delta='-2' backwards='yes'/>",
         [](const gui::FrameAction& a) {
             const auto& p = frame_test_as<gui::PlayAction>(a);
             // `to` and `delta` each have their own flag, so a play by -2 frames is told apart
             // from a play to a frame.
             EXPECT_FALSE(p.to_given);
             EXPECT_TRUE(p.delta_given);
             EXPECT_EQ(p.delta, -2);
             // Only the text "true" is true.
             EXPECT_FALSE(p.backwards);
         }},
        {"<pause object='s'/>",
         [](const gui::FrameAction& a) { EXPECT_EQ(frame_test_as<gui::PauseAction>(a).object, n("s")); }},
        {"<rewind/>", [](const gui::FrameAction& a) { frame_test_as<gui::RewindAction>(a); }},
        {"<goto_frame number='4' name='loop'/>",
         [](const gui::FrameAction& a) {
             const auto& g = frame_test_as<gui::GotoFrameAction>(a);
             // Number and name are both kept; reading does not choose between them.
             EXPECT_EQ(g.number, 4);
             EXPECT_EQ(g.name, n("loop"));
         }},
        // Neither given: frame 0.
        {"<goto_frame/>",
         [](const gui::FrameAction& a) {
             const auto& g = frame_test_as<gui::GotoFrameAction>(a);
             EXPECT_EQ(g.number, 0);
             EXPECT_TRUE(g.name.empty());
         }},
        {"<play_to_frame number='9'/>",
         [](const gui::FrameAction& a) { EXPECT_EQ(frame_test_as<gui::PlayToFrameAction>(a).number, 9); }},
        // Without an id the sound is filed under its cue.
        {"<sound cue='click'/>",
         [](const gui::FrameAction& a) {
             const auto& s = frame_test_as<gui::SoundAction>(a);
             EXPECT_EQ(s.id, n("click"));
             EXPECT_TRUE(s.bank.empty());
             // Without the attribute, world is true; the next case turns it off with 'false'.
             EXPECT_TRUE(s.world);
         }},
        {"<sound cue='c' bank='menu' id='k' world='false'/>",
         [](const gui::FrameAction& a) {
             const auto& s = frame_test_as<gui::SoundAction>(a);
             EXPECT_EQ(s.cue, n("c"));
             EXPECT_EQ(s.bank, n("menu"));
             EXPECT_EQ(s.id, n("k"));
             EXPECT_FALSE(s.world);
         }},
        {"<stop_sound cue='c'/>",
         [](const gui::FrameAction& a) { EXPECT_EQ(frame_test_as<gui::StopSoundAction>(a).id, n("c")); }},
        {"<stop_sound id='k' cue='c'/>",
         [](const gui::FrameAction& a) { EXPECT_EQ(frame_test_as<gui::StopSoundAction>(a).id, n("k")); }},
        {"<clone object='row' name='list/row1'/>",
         [](const gui::FrameAction& a) {
             const auto& c = frame_test_as<gui::CloneAction>(a);
             EXPECT_EQ(c.object, n("row"));
             EXPECT_EQ(c.name, n("list/row1"));
         }},
        // `callback` wins over `function`; numbering stops at the first gap.
        {"<callback function='f' callback='g' parameter1='a' parameter2='b' parameter4='d' object1='x/y'/>",
         [](const gui::FrameAction& a) {
             const auto& c = frame_test_as<gui::CallbackAction>(a);
             EXPECT_EQ(c.function, n("g"));
             // parameter3 is missing, so 'd' of parameter4 is not read: three are given and two
             // are kept. The objects are numbered separately from the parameters.
             EXPECT_EQ(c.parameters, (std::vector<idstring>{n("a"), n("b")}));
             EXPECT_EQ(c.objects, (std::vector<idstring>{n("x/y")}));
         }},
        {"<callback parameter2='b'/>",
         [](const gui::FrameAction& a) {
             const auto& c = frame_test_as<gui::CallbackAction>(a);
             EXPECT_TRUE(c.function.empty());
             // The gap is already at parameter1, so the list is empty although parameter2 is
             // given.
             EXPECT_TRUE(c.parameters.empty());
         }},
        {"<play_movie name='options' function='pick' parameter1='p'/>",
         [](const gui::FrameAction& a) {
             const auto& p = frame_test_as<gui::PlayMovieAction>(a);
             EXPECT_EQ(p.name, n("options"));
             EXPECT_EQ(p.function, n("pick"));
             EXPECT_EQ(p.parameters.size(), 1u);
         }},
    };
    for (const ActionCase& c : cases) {
        // Adds the element's text to each failure inside the loop, including those from the check
        // functions.
        SCOPED_TRACE(c.xml);
        const std::unique_ptr<gui::FrameAction> action = frame_test_action(c.xml);
        // Fatal, because the action is dereferenced next; the remaining rows are then not run.
        ASSERT_NE(action, nullptr);
        c.check(*action);
        // A clone is an equal action of the same class.
        const std::unique_ptr<gui::FrameAction> copy = action->clone();
        const gui::FrameAction& original = *action;
        const gui::FrameAction& copied = *copy;
        // On a reference to a polymorphic class, typeid gives the class of the object itself. This
        // catches a clone that comes back as a base or a derived class.
        EXPECT_EQ(typeid(copied), typeid(original));
        c.check(copied);
    }
}

TEST(FrameActionReading, OtherElementNamesMakeNothing)
{
    // The tween elements and `frame` make no action through parse_frame_action; Reel::read_frame
    // is what handles them in the tests below. The last entry shows that names are matched with
    // their case: 'remove' makes an action, 'Remove' does not.
    for (const char* xml : {"<tween_start object='a'/>", "<tween_middle/>", "<tween_end/>", "<frame/>",
                            "<bogus object='a'/>", "<Remove object='a'/>"}) {
        SCOPED_TRACE(xml);
        EXPECT_EQ(frame_test_action(xml), nullptr);
    }
}

TEST(FrameActionReading, SetElementsMakeTheSetActions)
{
    // Pointers, because a std::type_info cannot be copied; the objects they point to last as long
    // as the program. `set_button` and `set_action` are two names for one class.
    const std::vector<std::pair<const char*, const std::type_info*>> cases = {
        {"<place object='a'/>", &typeid(gui::PlaceAction)},
        {"<set_text object='a'/>", &typeid(gui::SetTextAction)},
        {"<set_bitmap object='a'/>", &typeid(gui::SetBitmapAction)},
        {"<set_video object='a'/>", &typeid(gui::SetVideoAction)},
        {"<set_button object='a'/>", &typeid(gui::SetButtonAction)},
        {"<set_action object='a'/>", &typeid(gui::SetButtonAction)},
        {"<set_line object='a'/>", &typeid(gui::SetLineAction)},
        {"<set_unit object='a'/>", &typeid(gui::SetUnitAction)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::unique_ptr<gui::FrameAction> action = frame_test_action(c.first);
        ASSERT_NE(action, nullptr);
        const gui::FrameAction& made = *action;
        // Compares the type_info objects, not their addresses, and asks for the exact class.
        EXPECT_EQ(typeid(made), *c.second);
    }
}

TEST(FrameActionReading, ParseFrameActionsKeepsDocumentOrderAndCloneCopiesAll)
{
    // Five child nodes, of which the text and the unknown element are passed over, leave three
    // actions. The parent is no `frame` here: the children are read whatever element holds them.
    auto document = frame_test_xml("<up>text<pause/><bogus/><rewind/><emit signal='s'/></up>");
    gui::Frame frame;
    gui::parse_frame_actions(frame, *document);
    // Fatal, because the lines below index the actions.
    ASSERT_EQ(frame.actions.size(), 3u);
    EXPECT_NE(dynamic_cast<gui::PauseAction*>(frame.actions[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<gui::RewindAction*>(frame.actions[1].get()), nullptr);
    EXPECT_NE(dynamic_cast<gui::EmitAction*>(frame.actions[2].get()), nullptr);

    gui::Frame copy;
    // An action already in the target shows that cloning appends: 1 held and 3 cloned make 4, with
    // the `emit` copy last at index 3.
    copy.actions.push_back(std::make_unique<gui::PauseAction>());
    gui::clone_frame_actions(copy, frame);
    ASSERT_EQ(copy.actions.size(), 4u);
    EXPECT_NE(dynamic_cast<gui::EmitAction*>(copy.actions[3].get()), nullptr);
    // The copy is an object of its own, so each frame owns its actions separately.
    EXPECT_NE(copy.actions[3].get(), frame.actions[2].get());
}

TEST(FrameReading, SkipAndLabelsNumberTheFrames)
{
    // Frames are numbered from 0, and `actions` has one entry for each expected frame.
    struct Case
    {
        const char* frames;
        std::int32_t frame_count;
        std::vector<std::pair<const char*, std::int32_t>> labels;
        // Actions per frame, in frame order.
        std::vector<std::size_t> actions;
    };
    // A skip puts empty frames before its own: skip 2 gives frames 0 and 1 empty and the named
    // frame at 2, three in all. A label given twice keeps the later frame, and a negative skip
    // counts as 0. In the tween case frames 0 and 1 hold only the place action, while frame 2
    // holds `pause`, the place action and `rewind`, which is read after the tween has ended.
    const std::vector<Case> cases = {
        {"<frame skip='2' name='start'><pause/></frame>", 3, {{"start", 2}}, {0, 0, 1}},
        {"<frame name='a'/><frame name='a'/>", 2, {{"a", 1}}, {0, 0}},
        {"<frame skip='-5'/><frame skip='0'/>", 2, {}, {0, 0}},
        // A tween gives every frame from its start to its end one place
        // action, after the actions the frames hold when it ends.
        {"<frame><tween_start object='a' at='0 0'/></frame><frame skip='1'><pause/><tween_end object='a' at='1 1'/>"
         "<rewind/></frame>",
         3,
         {},
         {1, 1, 3}},
        {"<frame>text<rewind/><pause/></frame><frame skip='1'/>", 3, {}, {2, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        auto document = frame_test_xml(std::string("<movie>") + c.frames + "</movie>");
        // A new reel for each case, so that numbering starts at 0 and no label carries over.
        gui::Reel reel;
        // Only elements are read, one after the other in document order, since each frame's number
        // depends on those before it.
        for (tvx::XMLNode* frame : document->children_of(tvx::XMLNode::elements))
            reel.read_frame(*frame);
        // Fatal, because the action counts below index the frames by number.
        ASSERT_EQ(reel.frame_count(), c.frame_count);
        EXPECT_EQ(reel.labels.size(), c.labels.size());
        for (const auto& label : c.labels)
            EXPECT_EQ(reel.label_frame(idstring(label.first)), label.second) << label.first;
        for (std::size_t i = 0; i < c.actions.size(); ++i)
            EXPECT_EQ(reel.frames[i]->actions.size(), c.actions[i]) << "frame " << i;
        // Of these cases only the tween one meets this condition. Its frame 1 comes from the skip
        // and has no element of its own, so its one action can only come from the tween.
        if (c.frame_count == 3 && c.actions[0] == 1 && c.actions[1] == 1) {
            EXPECT_NE(dynamic_cast<gui::PlaceAction*>(reel.frames[1]->actions[0].get()), nullptr);
        }
    }
}

TEST(FrameReading, SkipBeyondTheLimitIsRefusedWithItsPlace)
{
    auto document = frame_test_xml("<frame skip='100001'/>");
    gui::Reel reel;
    try {
        reel.read_frame(*document);
        // Reached only if nothing was thrown; FAIL records the failure and returns from the test.
        FAIL() << "the skip was read";
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        // The message must name both the refused value and its line, which is 1 as the text has a
        // single line.
        EXPECT_NE(text.find("skip 100001"), std::string::npos) << text;
        EXPECT_NE(text.find("line 1"), std::string::npos) << text;
    }
    // The skip is refused before any frame is added, so the reel is still empty.
    EXPECT_EQ(reel.frame_count(), 0);

    // The limit itself is still allowed. The same reel is used again after the refusal: 100000
    // skipped frames and the frame itself make 100001.
    auto largest = frame_test_xml("<frame skip='100000'/>");
    reel.read_frame(*largest);
    EXPECT_EQ(reel.frame_count(), 100001);
}

} // namespace
