/*
 * Checks how state machines are read from XML and how their instances play, postpone, redirect,
 * exit, blend and fire keys. A test writes its states as XML text for the fixture's start, after
 * which machine holds the definition and instance the running state of it. The test then drives
 * instance with play and run_frames and reads the outcome through current, record and mixer.
 * Postponed plays and exits are carried out one update after they fall due, so the number and
 * length of the updates are part of what is tested: merging two steps into one can change a
 * result. States are looked up again after each start.
 */
#include "animation/state_machine.h"
#include "animation/support/state_machine_fixture.h"
#include "platform/system/crt_random.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace animation_test;
using tvx::animation::State;
using tvx::animation::StateMachine;

namespace {

// ------------------------------------------------------------ definitions

TEST_F(StateMachineTest, TimeBasesScaleTimes)
{
    // The attributes go on the state machine element, while the states stay the same in each case,
    // so a difference in the stored times comes from the time base alone.
    struct Case
    {
        const char* attributes;
        float blend;
        float ready;
        bool relative;
    };
    // Frames are a thirtieth of a second: 15 frames become 0.5 and 6 become 0.2. Seconds are
    // stored as written. Without a time base the numbers are also stored as written, but the
    // machine is marked relative, so they are read later as fractions of a state's length.
    const Case cases[] = {
        {"timebase='frames'", 0.5f, 0.2f, false},
        {"timebase='seconds'", 15.0f, 6.0f, false},
        {"", 15.0f, 6.0f, true},
    };
    for (const Case& c : cases) {
        start("<state name='a' type='empty'><from name='b' blend='15'/><to name='b' ready='6'/></state>"
              "<state name='b' type='empty'/>",
              c.attributes);
        const State* a = machine->find_state(idstring("a"));
        ASSERT_NE(a, nullptr);
        EXPECT_FLOAT_EQ(a->transitions.from.at(idstring("b")), c.blend) << c.attributes;
        EXPECT_FLOAT_EQ(a->transitions.to.at(idstring("b")).ready, c.ready) << c.attributes;
        EXPECT_EQ(machine->relative_times, c.relative) << c.attributes;
    }
}

// Reads one body that packs several definition rules together: constants, parameters, repeated
// exits, repeated redirects and sequence times in frames.
TEST_F(StateMachineTest, DefinitionDetails)
{
    // The order of the elements matters here. The constant 'early' stands before state 'a' and
    // 'late' after it, and the two exits to 'b' and the two transitions to 'c' are repeated on
    // purpose.
    start("<constant name='early' value='4'/>"
          "<state name='a' type='empty'>"
          "  <param name='p_early' value='early'/><param name='p_late' value='late'/>"
          "  <exit name='b' weight='3'/><exit name='c'/><exit name='b' weight='0'/>"
          "  <to name='c' redirect=''/><to name='c' redirect='b'/>"
          "</state>"
          "<constant name='late' value='9'/>"
          "<state name='b' type='empty'/><state name='c' type='empty'/>"
          "<state name='s' type='sequence'><sequence><piece at='10' anim='walk' to='1' "
          "time='5'/></sequence></state>",
          "timebase='frames'");
    // Without segment elements there is one segment, "default".
    ASSERT_EQ(machine->segment_names.size(), 1u);
    EXPECT_EQ(machine->segment_names[0].str(), "default");
    const State* a = machine->find_state(idstring("a"));
    ASSERT_EQ(a->params.size(), 2u);
    // 'early' was known when the state was read and gives 4. 'late' is defined only further down
    // the text, so its parameter is 0 and not 9: constants resolve in reading order.
    EXPECT_FLOAT_EQ(a->params[0].second, 4.0f);
    EXPECT_FLOAT_EQ(a->params[1].second, 0.0f);
    // Weighted exits keep their weights; a weight of 0 adds nothing.
    ASSERT_EQ(a->exits.size(), 2u);
    EXPECT_EQ(a->exits[0].name.str(), "b");
    EXPECT_EQ(a->exits[0].weight, 3u);
    EXPECT_EQ(a->exits[1].name.str(), "c");
    EXPECT_EQ(a->exits[1].weight, 1u);
    // 3 for 'b' plus 1 for 'c', which names no weight and so counts once; the second 'b' with
    // weight 0 adds neither an entry nor weight.
    EXPECT_EQ(a->exit_weight_total, 4u);
    // Two transitions toward the same state share one entry in the map, and their redirects are
    // collected in text order; the second does not replace the first.
    const auto& redirects = a->transitions.to.at(idstring("c")).redirects;
    ASSERT_EQ(redirects.size(), 2u);
    EXPECT_EQ(redirects[0], tvx::animation::empty_redirect());
    // The cast is unchecked. It holds because 's' is declared with type='sequence'; changing that
    // type in the text above would make the reads below invalid.
    const auto* s = static_cast<const tvx::animation::SequenceState*>(machine->find_state(idstring("s")));
    ASSERT_EQ(s->pieces.size(), 1u);
    // The factor is one thirtieth as a float. The piece starts at frame 10 and lasts 5, so the
    // state's length is the end of the piece, 15 frames or 0.5 s, and not just the 5 frames it
    // plays.
    EXPECT_FLOAT_EQ(s->pieces[0].at, 10.0f * 0.033333335f);
    EXPECT_FLOAT_EQ(s->pieces[0].time, 5.0f * 0.033333335f);
    EXPECT_FLOAT_EQ(s->length, 15.0f * 0.033333335f);
}

// States are numbered in the order their names first appear (the numbers
// other machines loading the same file agree on); a redefined state keeps
// its number, and a state of an unknown type gets none.
TEST_F(StateMachineTest, StatesAreNumberedByFirstDefinition)
{
    // 'zeta' takes 0, 'odd' is passed over for its type, 'alpha' takes 1, the second 'zeta' keeps
    // 0 and 'mid' takes 2.
    start("<state name='zeta' type='empty'/><state name='odd' type='nosuchtype'/>"
          "<state name='alpha' type='emptyloop'/><state name='zeta' type='emptyloop'/>"
          "<state name='mid' type='empty'/>");
    const char* const order[] = {"zeta", "alpha", "mid"};
    for (std::int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(machine->state_index(idstring(order[i])), i) << order[i];
        EXPECT_EQ(machine->state_name(i).str(), order[i]);
    }
    // The later definition replaces the content though not the number: the first 'zeta' was an
    // empty state, the second is a looping one.
    EXPECT_TRUE(machine->find_state(idstring("zeta"))->loop);
    EXPECT_EQ(machine->state_index(idstring("odd")), -1);
    EXPECT_EQ(machine->state_index(idstring("nowhere")), -1);
    // Valid numbers are 0 to 2 here. One below, one just past the end and one far outside must
    // each give an empty name instead of reading beyond the list.
    for (std::int32_t index : {-1, 3, 253})
        EXPECT_TRUE(machine->state_name(index).empty()) << index;
}

TEST_F(StateMachineTest, RangeCurve)
{
    // The curve is 1 between the bounds 1 and 2 and falls off linearly outside them over the
    // distance given last. State 'a' fades over 1, while 'step' has a distance of 0 and so drops
    // straight to 0, which must not divide by that 0.
    start("<global name='x' value='0'/><state name='a' type='empty' speed='range(x, 1, 2, 1)'/>"
          "<state name='step' type='empty' speed='range(x, 1, 2, 0)'/>");
    struct Case
    {
        float x;
        float faded;
        float step;
    };
    // With a fade of 1, x = 0.5 lies 0.5 below the lower bound and gives 0.5, and x = 2.25 lies
    // 0.25 above the upper bound and gives 0.75. At 5 the distance exceeds the fade and the result
    // stops at 0 instead of going negative.
    const Case cases[] = {{0.5f, 0.5f, 0.0f}, {1.5f, 1.0f, 1.0f}, {2.25f, 0.75f, 0.0f}, {5.0f, 0.0f, 0.0f}};
    for (const Case& c : cases) {
        instance->set_global_value("x", c.x);
        // The global is set on the instance, but the speed is evaluated on the definition's state,
        // which is handed no instance. An update of no length runs between the two without moving
        // time on.
        instance->update(0.0f);
        EXPECT_FLOAT_EQ(machine->find_state(idstring("a"))->evaluate_speed(), c.faded) << c.x;
        EXPECT_FLOAT_EQ(machine->find_state(idstring("step"))->evaluate_speed(), c.step) << c.x;
    }
}

// Names and times the content cannot mean are noted, naming the file, the
// state machine and the state, and the state machine is kept and runs: an
// exit naming no state leaves its state without exit, a segment name that is
// no segment is skipped, a bad time counts as 0.
TEST_F(StateMachineTest, StrayNamesAndTimesAreNotedAndTheMachineIsKept)
{
    // A null expected text means that no particular problem is asked for, and a null played_then
    // that the final state is not checked.
    struct Case
    {
        const char* body;
        const char* expected;
        const char* played_then; // the state after a play of "a" and 2 s
    };
    // The row of two zero-length states that exit to each other has no expected state: what
    // matters is that the updates return at all. The value 1e999 is too large for a float and
    // counts as a bad time just as a negative one does.
    const Case cases[] = {
        {"<state name='a' type='empty'><exit name='nowhere'/></state>",
         "state 'a': exit 'nowhere' is no state", "a"},
        {"<state name='a' type='empty'><exit name='b'/></state><state name='b' type='emptyloop'/>"
         "<state name='unused' type='empty'><exit name='ghost'/></state>",
         "state 'unused': exit 'ghost' is no state", "b"},
        {"<state name='a' type='empty'/><default state='ghost'/>", "default state 'ghost' is no state", "a"},
        {"<segment name='body'/><state name='a' type='empty' segment='legs body'/>",
         "state 'a': segment 'legs' is no segment", "a"},
        {"<state name='a' type='empty'><from name='b' blend='-1'/></state>", "state 'a': bad blend from 'b'",
         "a"},
        {"<state name='a' type='empty'><to name='b' time='1e999'/></state>", "state 'a': bad time toward 'b'",
         "a"},
        {"<state name='a' type='empty'><default blend='-2'/></state>", "state 'a': bad default blend", "a"},
        {"<state name='a' type='empty' length='0'><exit name='b'/></state>"
         "<state name='b' type='empty' length='0'><exit name='a'/></state>",
         nullptr, nullptr},
        {"<state name='a' type='empty'/><state name='s' type='sequence'><sequence><p at='0' to='1' "
         "time='1'/></sequence></state>",
         "state 's': a sequence piece needs", "a"},
        {"<state name='a' type='empty'/><state name='s' type='sequence'><sequence><p at='-1' anim='walk' "
         "to='1' time='1'/></sequence></state>",
         "state 's': sequence piece 1 has a bad time", "a"},
        {"<segment name='body'/><segment name='arms' parent='body'/><state name='a' type='empty'/>",
         "segment 'arms' has a parent: the segment is named 'body'", "a"},
    };
    // The rows are read into one database, so each machine gets a name of its own and the lookup
    // below cannot find the machine of an earlier row.
    int number = 0;
    for (const Case& c : cases) {
        const std::string machine_name = "odd" + std::to_string(++number);
        const auto problems = read_machines("<state_machines><state_machine name='" + machine_name + "'>" +
                                                c.body + "</state_machine></state_machines>",
                                            "odd_file.xml");
        StateMachine* read = database.find_state_machine(idstring(machine_name));
        ASSERT_NE(read, nullptr) << c.body;
        // Starting at true for a null text also protects the loop: the || stops there, so find is
        // never called with a null pointer.
        bool found = c.expected == nullptr;
        // One single problem must hold all three parts, and the file name must be at its very
        // start, hence the comparison with 0.
        for (const std::string& p : problems)
            found = found || (p.find("odd_file.xml") == 0 &&
                              p.find("state_machine '" + machine_name + "'") != std::string::npos &&
                              p.find(c.expected) != std::string::npos);
        EXPECT_TRUE(found) << c.body << "\n" << (problems.empty() ? "(no problem)" : problems.front());
        // The unit is made before the instance that runs on it. The instance ends with each pass
        // of the loop, so the unit is replaced only when no instance of this loop is using it.
        unit = std::make_unique<FakeUnit>(set);
        tvx::animation::StateMachineInstance running(*read, *unit);
        EXPECT_EQ(running.play(idstring("a")), "a") << c.body;
        // 20 updates of 0.1 s make 2 s, long enough for an empty state of the default length 1 to
        // end and take its exit, as the row that expects 'b' needs.
        for (int i = 0; i < 20; ++i)
            running.update(0.1f);
        if (c.played_then != nullptr) {
            const auto* now = running.current_state(0);
            EXPECT_EQ(now != nullptr ? now->name.str() : std::string(), c.played_then) << c.body;
        }
        const State* a = read->find_state(idstring("a"));
        ASSERT_NE(a, nullptr);
        // Holds for the whole table: a rejected blend is stored as 0, and the rows that give no
        // blend have 0 anyway. A new row with a valid blend would fail here.
        EXPECT_FLOAT_EQ(a->transitions.default_blend, 0.0f) << c.body;
        for (const auto& [source, blend] : a->transitions.from)
            EXPECT_FLOAT_EQ(blend, 0.0f) << c.body;
    }
}

// A formula that does not compile stops the reading: the expression compiler
// names the line and the name it did not know.
TEST_F(StateMachineTest, FormulaThatDoesNotCompileNamesItsLine)
{
    tvx::XMLDocument document;
    ASSERT_TRUE(document.parse_memory("<state_machines><state_machine name='f'>\n"
                                      "<state name='a' type='empty'/>\n"
                                      "<state name='b' type='empty' speed='nosuch + 1'/>\n"
                                      "</state_machine></state_machines>"));
    try {
        database.read_state_machines(document.root(), "formula_file.xml");
        // Reached only when the read returns without throwing; FAIL then leaves the test.
        FAIL() << "no error";
    } catch (const std::exception& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("(3): Unknown identifier nosuch"), std::string::npos) << text;
    }
}

// ------------------------------------------------------------ transitions

TEST_F(StateMachineTest, PlayRules)
{
    // Each transition out of 'idle' shows one rule: a blocked target, one refused until a ready
    // time, one accepted but held until a time, one redirected to another state and one with an
    // empty redirect, which refuses the play.
    const char* body = "<segment name='body'/>"
                       "<state name='idle' type='emptyloop' group='calm'>"
                       "  <block name='locked'/><to name='late' ready='0.5'/><to name='waited' time='0.5'/>"
                       "  <to name='bounce' redirect='idle2'/><to name='gone' redirect=''/>"
                       "</state>"
                       "<state name='idle2' type='emptyloop'/><state name='locked' type='empty'/>"
                       "<state name='late' type='empty'/><state name='waited' type='empty'/>"
                       "<state name='bounce' type='empty'/><state name='gone' type='empty'/>"
                       "<default state='idle'/>";
    // The result is the name play returns, and current_after is the state that is really current
    // afterwards. They are kept apart because an accepted play need not have started yet.
    struct Case
    {
        const char* request;
        float played_before;
        const char* result;
        const char* current_after;
    };
    // 'late' is refused at 0.2 s and accepted at 0.6 s, since its ready time is 0.5. 'waited' at
    // 0.2 s returns its own name while 'idle' goes on. 'bounce' returns the state it was
    // redirected to, not the one requested.
    const Case cases[] = {
        {"locked", 0.0f, "", "idle"},       {"late", 0.2f, "", "idle"},
        {"late", 0.6f, "late", "late"},     {"waited", 0.2f, "waited", "idle"},
        {"bounce", 0.0f, "idle2", "idle2"}, {"gone", 0.0f, "", "idle"},
        {"nosuch", 0.0f, "", "idle"},       {"idle", 0.0f, "idle", "idle"},
    };
    for (const Case& c : cases) {
        // Starting afresh for each row clears the time played and any play still postponed from
        // the row before.
        start(body, "timebase='seconds'");
        ASSERT_EQ(current(), "idle");
        if (c.played_before > 0.0f)
            run_frames(1, c.played_before);
        EXPECT_EQ(instance->play(idstring(c.request)), c.result) << c.request;
        EXPECT_EQ(current(), c.current_after) << c.request;
    }
}

TEST_F(StateMachineTest, PostponedPlayStartsAfterItsTime)
{
    start("<state name='idle' type='emptyloop'><to name='next' time='0.5'/></state>"
          "<state name='next' type='emptyloop'/><default state='idle'/>",
          "timebase='seconds'");
    run_frames(2, 0.1f);
    EXPECT_EQ(instance->play(idstring("next")), "next");
    EXPECT_EQ(current(), "idle");
    // 0.2 s played: due once the time passes 0.5, carried out at the update
    // after that.
    const char* expected[] = {"idle", "idle", "idle", "idle", "next"};
    for (const char* e : expected) {
        run_frames(1, 0.1f);
        EXPECT_EQ(current(), std::string(e)) << record().time;
    }
}

TEST_F(StateMachineTest, RelativeReadyUsesTheFractionOfTheLength)
{
    // No time base is given, so the ready time of 0.5 means half of the length 4, which is 2 s.
    // The play is refused at 1.9 s (0.475 of the length) and accepted at 2.1 s (0.525).
    start("<state name='idle' type='emptyloop' length='4'><to name='next' ready='0.5'/></state>"
          "<state name='next' type='empty'/><default state='idle'/>");
    run_frames(1, 1.9f);
    EXPECT_EQ(instance->play(idstring("next")), "");
    run_frames(1, 0.2f);
    EXPECT_EQ(instance->play(idstring("next")), "next");
}

TEST_F(StateMachineTest, RedirectsEndAndLoopsAreBounded)
{
    // play_redirect of a name no current state redirects plays nothing, even
    // when a state of that name exists.
    start("<state name='idle' type='emptyloop'><to name='hop' redirect='jump'/></state>"
          "<state name='jump' type='empty'/><state name='hop' type='empty'/><default state='idle'/>");
    EXPECT_EQ(instance->play_redirect(idstring("jump")), "");
    // 'hop' is a state as well, but the current state redirects that name, so the target of the
    // redirect is played and returned.
    EXPECT_EQ(instance->play_redirect(idstring("hop")), "jump");
    EXPECT_EQ(current(), "jump");

    // Requests for b and c redirect to each other without ever entering a
    // state: the chain of queued plays is cut at its bound and nothing plays.
    start("<state name='a' type='emptyloop'><to name='b' redirect='c'/><to name='c' redirect='b'/></state>"
          "<state name='b' type='empty'/><state name='c' type='empty'/><default state='a'/>");
    // The returned name says only that the request was taken up. That no state was entered shows
    // in the checks that follow.
    EXPECT_NE(instance->play(idstring("b")), "");
    EXPECT_EQ(current(), "a");
    // Both must be clear once the chain is cut; a play flag or queued request left behind would
    // hold up later plays.
    EXPECT_FALSE(instance->playing);
    EXPECT_EQ(instance->queued_play, nullptr);
    // A redirect request that leads back to itself.
    start("<state name='a' type='emptyloop'><to name='x' redirect='y'/><to name='y' redirect='x'/></state>"
          "<default state='a'/>");
    EXPECT_EQ(instance->play_redirect(idstring("x")), "");
}

// An animation whose file cannot be read stops the play that enters its
// state, or the update that starts it in a sequence, with the load error;
// the machine is not left in the middle of a play: later plays are carried
// out, not queued behind one that never ends.
TEST_F(StateMachineTest, AnErrorWhilePlayingOrUpdatingLeavesTheMachinePlayable)
{
    // Neither file is provided to the file cache, so loading fails. Each case has an animation of
    // its own, so the second does not meet a file the first has already tried.
    read_defs("<anim_def><animation_set name='broken' animatable_set='rig'>"
              "<anim name='lost' file='lost.anim'/><anim name='gone' file='gone.anim'/>"
              "</animation_set></anim_def>");
    // Replaces the fixture's animation set before start is called, so that the names 'lost' and
    // 'gone' are looked up in the set just read.
    set = database.find_animation_set(idstring("broken"));
    ASSERT_NE(set, nullptr);
    const char* body = "<state name='idle' type='emptyloop'/><state name='bad' type='once'><anim name='lost'/></state>"
                       "<state name='seq' type='sequence'><sequence><a at='0' anim='gone' to='1' time='0.5'/>"
                       "</sequence></state><state name='next' type='emptyloop'/><default state='idle'/>";
    struct Case
    {
        const char* name;
        const char* played; // the state played first
        bool fails_in_update;
    };
    // A state of type 'once' needs its animation as soon as it is entered, so play itself throws.
    // The sequence starts its piece, due at time 0, only in the first update, so there play
    // succeeds and run_frames throws.
    const Case cases[] = {{"entering a state", "bad", false}, {"updating a sequence", "seq", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(body);
        // Stays empty if nothing is thrown, and the search for the load error below then fails, so
        // a missing exception is caught too.
        std::string error;
        try {
            instance->play(idstring(c.played));
            if (c.fails_in_update)
                run_frames(1, 0.1f);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find("Animation load error"), std::string::npos) << error;
        EXPECT_FALSE(instance->playing);
        EXPECT_EQ(instance->queued_play, nullptr);
        EXPECT_EQ(instance->play(idstring("next")), "next");
        // The returned name alone would not prove that the play was carried out, since a play that
        // is only waiting returns its name too. The extra update then shows that the failed state
        // does not come back.
        EXPECT_EQ(current(), "next");
        run_frames(1, 0.1f);
        EXPECT_EQ(current(), "next");
    }
}

TEST_F(StateMachineTest, EndsExitsAndSegments)
{
    // An empty state of length 1 at speed 2 ends after half a second.
    start("<state name='short' type='empty' speed='2'/><default state='short'/>", "timebase='seconds'");
    // At speed 2, 0.4 s cover 0.8 of the length; two more updates reach 0.6 s, which covers 1.2
    // and ends the state.
    run_frames(4, 0.1f);
    EXPECT_FALSE(record().ended);
    run_frames(2, 0.1f);
    EXPECT_TRUE(record().ended);

    // Length 2 with an exit blended over 0.5 s: exit due once the phase
    // passes 0.75 (1.5 s), then the exit plays at the next update.
    start("<segment name='main'/><segment name='other'/>"
          "<state name='go' type='empty' length='2'><exit name='after'/><to name='after' "
          "blend_out='0.5'/></state>"
          "<state name='after' type='emptyloop' segment='other'/><default state='go'/>",
          "timebase='seconds'");
    // Seven updates reach 1.4 s, a phase of 0.7 and still below 0.75; the eighth reaches 1.6 s and
    // a phase of 0.8.
    run_frames(7, 0.2f);
    EXPECT_FALSE(record().exit_due);
    run_frames(1, 0.2f);
    EXPECT_TRUE(record().exit_due);
    // Carrying out the exit needs another update but no more time, so a step of 0 is enough.
    // 'after' lives in the second segment, hence the index 1.
    run_frames(1, 0.0f);
    EXPECT_EQ(current(1), "after");

    // An upper-body state over a full-body one: when it ends it leaves and
    // the full-body state shows again.
    start("<segment name='body'/><segment name='upper'/>"
          "<state name='full' type='emptyloop' segments='body upper'/>"
          "<state name='wave' type='empty' segment='upper' length='0.5'/><default state='full'/>",
          "timebase='seconds'");
    EXPECT_EQ(instance->play(idstring("wave")), "wave");
    EXPECT_EQ(current(1), "wave");
    // 0.6 s is already past the length of 0.5, yet 'wave' is still current: the update that
    // reaches the end only marks it, and the next one removes it.
    run_frames(3, 0.2f);
    EXPECT_EQ(current(1), "wave");
    run_frames(1, 0.2f);
    // The full-body state is not entered again in the upper segment: that segment is simply empty,
    // and 'full' is found only under the first one.
    EXPECT_EQ(current(1), "");
    EXPECT_EQ(current(0), "full");
    EXPECT_EQ(instance->segment_state(idstring("upper")), "");
    EXPECT_EQ(instance->segment_state(idstring("nosuch")), "");
}

TEST_F(StateMachineTest, ZeroLengthStatesEndAtOnceWithoutNaN)
{
    start("<state name='z' type='empty' length='0'><keys><key name='k' at='0.5'/></keys></state>"
          "<default state='z'/>",
          "timebase='seconds'");
    // A phase computed as time over length would divide by 0 here. The key at 0.5 lies beyond the
    // end of the state, so key handling meets the zero length as well.
    run_frames(1, 0.1f);
    EXPECT_TRUE(record().ended);
    EXPECT_TRUE(std::isfinite(record().phase));

    // With relative times such a state counts as fully played: its ready
    // times never hold a play back for good.
    start("<state name='z' type='emptyloop' length='0'><to name='b' ready='0.5'/></state>"
          "<state name='b' type='empty'/><default state='z'/>");
    // No update has run yet, so the fraction played would be 0 / 0; the play must be accepted even
    // then.
    EXPECT_EQ(instance->play(idstring("b")), "b");
}

TEST_F(StateMachineTest, ExitsAreDrawnByWeight)
{
    start("<state name='pick' type='empty'><exit name='often' weight='3'/><exit name='rare'/>"
          "<exit name='never' weight='0'/></state>"
          "<state name='often' type='empty'/><state name='rare' type='empty'/><state name='never' "
          "type='empty'/>");
    std::map<std::string, int> drawn;
    // Calls init_instance on the definition directly, so that each pass draws one exit into the
    // record without playing anything. A weight of 3 out of 4 gives about 300 of 400 draws, and
    // the bounds of 250 and 350 leave ample room for chance.
    for (int i = 0; i < 400; ++i) {
        machine->find_state(idstring("pick"))->init_instance(record());
        ++drawn[record().exit->name.str()];
    }
    // Uses count, as reading drawn["never"] would insert the entry.
    EXPECT_EQ(drawn.count("never"), 0u);
    EXPECT_GT(drawn["often"], 250);
    EXPECT_LT(drawn["often"], 350);
}

// An exit is drawn as if each were listed its weight times: entry
// rand() modulo the total weight, whatever the weights (a weight of 5000 is
// not cut short, and one near 2^31 needs no room for its copies). A state
// with a single entry draws no number.
TEST_F(StateMachineTest, ExitsAreDrawnAsIfListedWeightTimes)
{
    start(
        "<state name='pick' type='empty'><exit name='rare'/><exit name='often' weight='5000'/>"
        "<exit name='last' weight='2'/></state>"
        "<state name='huge' type='empty'><exit name='rare'/><exit name='often' weight='2147483647'/></state>"
        "<state name='one' type='empty'><exit name='rare'/><exit name='never' weight='-4'/></state>"
        "<state name='often' type='empty'/><state name='rare' type='empty'/><state name='last' "
        "type='empty'/><state name='never' type='empty'/>");
    State* pick = machine->find_state(idstring("pick"));
    // 1 + 5000 + 2. Entry 0 is 'rare', entries 1 to 5000 are 'often', and 5001 and 5002 are
    // 'last'.
    EXPECT_EQ(pick->exit_weight_total, 5003u);
    std::map<std::string, int> drawn;
    for (std::uint32_t seed = 0; seed < 20000; ++seed) {
        // Seeding twice with the same value foretells the draw: the number read here is the one
        // init_instance gets after the second seeding, provided it draws nothing else first.
        plat::crt_srand(seed);
        const int number = plat::crt_rand();
        plat::crt_srand(seed);
        pick->init_instance(record());
        const int entry = number % 5003;
        const char* expected = entry == 0 ? "rare" : entry <= 5000 ? "often" : "last";
        ASSERT_EQ(record().exit->name.str(), expected) << "seed " << seed;
        ++drawn[expected];
    }
    // 'rare' holds one entry in 5003, so about 4 are expected from 20000 seeds. These two checks
    // make sure that both ends of the list were really reached.
    EXPECT_GT(drawn["rare"], 0);
    EXPECT_GT(drawn["last"], 0);

    State* huge = machine->find_state(idstring("huge"));
    // 1 + 2147483647 is 2^31, one more than a signed 32-bit integer can hold, so the total has to
    // be kept unsigned.
    EXPECT_EQ(huge->exit_weight_total, 2147483648u);
    plat::crt_srand(7);
    const int number = plat::crt_rand();
    plat::crt_srand(7);
    huge->init_instance(record());
    // The drawn number is an int and thus always below this total, so the modulo leaves it
    // unchanged and only 0 selects 'rare'.
    EXPECT_EQ(record().exit->name.str(), number == 0 ? "rare" : "often");

    plat::crt_srand(11);
    // The negative weight adds no entry, which leaves 'rare' alone in the list. The generator's
    // state is still the seed afterwards, so states with one exit do not shift the random sequence
    // for others.
    machine->find_state(idstring("one"))->init_instance(record());
    EXPECT_EQ(record().exit->name.str(), "rare");
    EXPECT_EQ(plat::crt_random_state(), 11u);
}

TEST_F(StateMachineTest, SingleStatePlaysItsAnimation)
{
    start("<state name='walk' type='loop'><anim name='walk'/><from name='idle' blend='0.5'/></state>"
          "<state name='idle' type='loop'><anim name='still'/></state><default state='walk'/>",
          "timebase='seconds'");
    // The first play blends in over 0 whatever the from entries say.
    const auto& layer = mixer().layers().at(0);
    // One instance at full weight straight away: nothing was playing before, so there is nothing
    // to blend from.
    ASSERT_EQ(layer.instances.size(), 1u);
    EXPECT_FLOAT_EQ(layer.instances[0]->fade.value, 1.0f);
    // The length comes from the animation 'walk', as the state gives none itself.
    EXPECT_FLOAT_EQ(record().length, 2.0f);
    // Loop wraps keep the phase in [0, 1).
    run_frames(13, 0.2f);
    // 13 updates of 0.2 s make 2.6 s, which is 1.3 times the length of 2. The phase wraps to 0.3,
    // while the record's time keeps counting and stays at 2.6.
    EXPECT_NEAR(record().phase, 0.3f, 1e-4f);
    EXPECT_NEAR(record().time, 2.6f, 1e-4f);
    // set_speed fixes the rate until the state is entered again.
    instance->set_speed("walk", 3.0f);
    // The update passes the fixed rate on to the animation instance in the mixer, which is checked
    // two lines below.
    run_frames(1, 0.1f);
    EXPECT_FLOAT_EQ(instance->get_speed("walk"), 3.0f);
    EXPECT_FLOAT_EQ(layer.instances[0]->speed, 3.0f);
    instance->play(idstring("walk"));
    EXPECT_FLOAT_EQ(instance->get_speed("walk"), 1.0f);
}

TEST_F(StateMachineTest, ResetDropsStatesAndTheNextPlayUsesTheDefaultBlend)
{
    start(
        "<state name='a' type='loop'><anim name='walk'/><default blend='0.25'/></state><default state='a'/>",
        "timebase='seconds'");
    ASSERT_EQ(mixer().layers().at(0).instances.size(), 1u);
    // The very first play ignores the default blend of 0.25 and starts at full weight.
    EXPECT_FLOAT_EQ(mixer().layers().at(0).instances[0]->fade.value, 1.0f);
    // Takes the animations out of the mixer layer too, not just the current state.
    instance->reset();
    EXPECT_EQ(current(), "");
    EXPECT_TRUE(mixer().layers().at(0).instances.empty());
    EXPECT_EQ(instance->play(idstring("a")), "a");
    EXPECT_EQ(current(), "a");
    ASSERT_EQ(mixer().layers().at(0).instances.size(), 1u);
    // After a reset the play no longer counts as the first one, so the state's default blend
    // applies although no state is there to blend from.
    EXPECT_FLOAT_EQ(mixer().layers().at(0).instances[0]->fade.duration, 0.25f);
}

TEST_F(StateMachineTest, ParametersAndGlobals)
{
    start("<global name='g' value='2'/>"
          "<state name='a' type='emptyloop' speed='p * g'><param name='p' value='1'/></state>"
          "<state name='b' type='emptyloop'><param name='q' value='5'/></state><default state='a'/>");
    using V = tvx::script::ScriptValue;
    EXPECT_FLOAT_EQ(instance->get_global("g"), 2.0f);
    // The state comes first, followed by pairs of name and value. A name the state does not have
    // is skipped without disturbing the others.
    instance->set_parameter({V("a"), V("p"), V(3.0f), V("nosuch"), V(1.0f)});
    EXPECT_FLOAT_EQ(instance->get_parameter("a", "p"), 3.0f);
    // 'b' is not current, so the value is not kept, and reading it gives 0 rather than the 5 of
    // its definition.
    instance->set_parameter({V("b"), V("q"), V(9.0f)});
    EXPECT_FLOAT_EQ(instance->get_parameter("b", "q"), 0.0f);
    // With the weight ahead of the pairs, the value moves that far toward the target: 3 + (5 - 3)
    // * 0.5 = 4.
    instance->set_parameter_soft({V("a"), V(0.5f), V("p"), V(5.0f)});
    EXPECT_FLOAT_EQ(instance->get_parameter("a", "p"), 4.0f);
    // The weight may also come last, after name and value: 4 + (0 - 4) * 0.25 = 3.
    instance->set_parameter_soft({V("a"), V("p"), V(0.0f), V(0.25f)});
    EXPECT_FLOAT_EQ(instance->get_parameter("a", "p"), 3.0f);
    // The speed formula p * g is worked out in the update, giving 3 * 2 = 6.
    run_frames(1, 0.1f);
    EXPECT_FLOAT_EQ(instance->get_speed("a"), 6.0f);
    // Globals take the same two forms without a state name: 2 + (4 - 2) * 0.5 = 3 here, and a
    // weight of 1 below reaches the target 5 exactly.
    instance->set_global_soft({V(0.5f), V("g"), V(4.0f)});
    EXPECT_FLOAT_EQ(instance->get_global("g"), 3.0f);
    instance->set_global_soft({V("g"), V(5.0f), V(1.0f)});
    EXPECT_FLOAT_EQ(instance->get_global("g"), 5.0f);
    instance->set_global({V("nosuch"), V(1.0f), V("g"), V(1.0f)});
    EXPECT_FLOAT_EQ(instance->get_global("g"), 1.0f);
    EXPECT_FLOAT_EQ(instance->get_global("nosuch"), 0.0f);
    // Empty argument lists must be accepted and do nothing.
    instance->set_global_soft({});
    instance->set_parameter_soft({});
}

TEST_F(StateMachineTest, DisabledInstancesNeitherPlayNorUpdate)
{
    start("<state name='a' type='emptyloop'/><state name='b' type='emptyloop'/><default state='a'/>");
    // Disabling freezes the instance and does not reset it: plays are refused and time stands at
    // 0, but 'a' remains the current state.
    instance->set_enabled(false);
    EXPECT_EQ(instance->play(idstring("b")), "");
    run_frames(1, 0.5f);
    EXPECT_FLOAT_EQ(record().time, 0.0f);
    EXPECT_TRUE(instance->is_playing("a"));
}

} // namespace

namespace {

// Returns the names of the queued triggers in firing order and empties the queue, so that each
// call reports only what fired since the one before.
std::vector<std::string> queued_names(tvx::animation::StateMachineInstance& instance)
{
    std::vector<std::string> names;
    for (const auto& record : instance.trigger_queue.records)
        names.push_back(record.name.str());
    instance.trigger_queue.records.clear();
    return names;
}

TEST_F(StateMachineTest, StateKeysFireAtTheirMoments)
{
    // The words enter, loop and exit tie a key to an event, while the numbers are times in the
    // state, in seconds under the time base used below.
    const char* keys =
        "<keys><key name='in' at='enter'/><key name='mid' at='0.5'/><key name='late' at='1.9'/>"
        "<key name='again' at='loop'/><key name='out' at='exit'/></keys>";
    struct Case
    {
        const char* type;
        bool exit_keys_disabled;
        std::vector<std::string> after_first_second;
        std::vector<std::string> after_leaving;
    };
    // The first four updates reach 1.04 s and pass the key at 0.5. An empty state is left before
    // 1.9 s, so 'late' fires because of the leaving, and with exit keys disabled both it and 'out'
    // are dropped. The looping state passes 1.9 s by itself and then wraps.
    const Case cases[] = {
        // Length 2, keys at 0.5 s and 1.9 s; the exit's blend-in of 0.5 s
        // makes it due at 1.5 s, so leaving fires the keys still ahead. A
        // looping state wraps instead and leaves only when played away.
        {"empty", false, {"in", "mid"}, {"late", "out"}},
        {"empty", true, {"in", "mid"}, {}},
        {"emptyloop", false, {"in", "mid"}, {"late", "again", "out"}},
    };
    for (const Case& c : cases) {
        start(std::string("<state name='s' type='") + c.type + "' length='2'>" + keys +
                  "<exit name='next'/></state>"
                  "<state name='next' type='emptyloop'><from name='s' blend='0.5'/></state><default "
                  "state='s'/>",
              "timebase='seconds'");
        // Set after start because it belongs to the new instance. The 'in' key has fired on entry
        // by then, so it is expected in every row.
        instance->disable_exit_keys(c.exit_keys_disabled);
        run_frames(4, 0.26f);
        EXPECT_EQ(queued_names(*instance), c.after_first_second) << c.type;
        if (std::string(c.type) == "emptyloop") {
            // Eight updates in all reach 2.08 s, just past the length of 2, so the state has
            // wrapped once before it is played away.
            run_frames(4, 0.26f);
            instance->play(idstring("next"));
        } else {
            // These end at 1.30, 1.56 and 1.82 s: the second passes 1.5 and makes the exit due,
            // and the third carries it out.
            run_frames(3, 0.26f);
        }
        EXPECT_EQ(queued_names(*instance), c.after_leaving) << c.type << " " << current();
        EXPECT_EQ(current(), "next") << c.type;
    }
}

} // namespace
