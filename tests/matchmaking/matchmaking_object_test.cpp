/*
 * Drives a Gamespy object against a matchmaking service that runs on its own thread, and checks
 * what a script callback object hears. A test builds the object from a Setup, marks it configured
 * and calls update, which both settles its state and delivers queued events. The script recorder
 * appends each event to a text log, ended by a semicolon, so one string comparison checks names,
 * arguments and order. Tests of time swap in their own clock and sleep functions, so long waits
 * pass without real delay.
 */
#include "matchmaking/matchmaking.h"
#include "script/compiler/compile_helpers.h"
#include "script/library.h"
#include "script/script_vm.h"
#include "support/matchmaking_service_rig.h"
#include "support/temp_tree.h"
#include "utility/static_run_container.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

using tvx::Gamespy;
using tvx::script::idstring;
using tvx::script::ScriptValue;

// Script callback objects that write each event they get into `log`; the
// nick-error method answers with a new nick, as a login screen would.
const char* const matchmaking_recorder_source =
    "class Recorder {\n"
    "  object log, gs, retry;\n"
    "  init(g, r) { log := ''; gs := g; retry := r; return this; }\n"
    "  connect_succeeded() { log := log + 'connect_succeeded;'; }\n"
    "  connect_failed(r) { log := log + 'connect_failed ' + r + ';'; }\n"
    "  nick_error(n, r, s) { log := log + 'nick_error ' + n + ',' + r + ',' + s + ';'; gs.connect(retry); }\n"
    "  disconnected(r) { log := log + 'disconnected ' + r + ';'; }\n"
    "  new_user_succeeded() { log := log + 'new_user_succeeded;'; }\n"
    "  new_user_failed(r) { log := log + 'new_user_failed ' + r + ';'; }\n"
    "  change_nick_succeeded(n) { log := log + 'change_nick_succeeded ' + n + ';'; }\n"
    "  change_nick_failed(n) { log := log + 'change_nick_failed ' + n + ';'; }\n"
    "  suggest_unique_nick(a, b, c, d, e) { log := log + 'suggest ' + a + ' ' + e + ';'; }\n"
    "  send_password_reminder_succeeded() { log := log + 'reminder_sent;'; }\n"
    "  send_password_reminder_failed(r) { log := log + 'reminder_failed ' + r + ';'; }\n"
    "  explode() { log := log + 'explode;'; gs.no_such_member(); }\n"
    "}\n"
    "make(g, r) { return Recorder().init(g, r); }\n";

// After construction just the script side is ready: service, gamespy and recorder stay empty until
// a test fills them, in that order, since the object needs the service's endpoint and the recorder
// needs the object.
class MatchmakingObjectTest : public ::testing::Test
{
  protected:
    MatchmakingObjectTest()
    {
        code = tvx::script::test::compile(matchmaking_recorder_source, "matchmaking_recorder.tsf");
        // ASSERT macros return from the enclosing function and so cannot be used in a constructor;
        // a failed compile is recorded with its errors and construction carries on.
        EXPECT_TRUE(code.ok) << code.errors;
        vm = std::make_unique<tvx::script::ScriptVM>(&globals);
        // Running the source defines Recorder and make, which make_recorder later calls by name.
        vm->run(code.code.data(), code.code.size());
    }

    // A running object on the service (started the way the application
    // starts it: the network set-up marks it configured).
    void start_on_service()
    {
        // The service comes first because its endpoint and pages address are known only once it
        // exists, and the set-up below copies them into the configuration.
        service = std::make_unique<pelm_test::MatchmakingServiceThread>(folder.host("service.pem"));
        Gamespy::Setup setup;
        setup.config.endpoint = service->endpoint();
        setup.config.pages_address = service->pages_address();
        gamespy = std::make_unique<Gamespy>(setup);
        gamespy->network_hooks().matchmaking_configured();
        gamespy->update(true);
        // A failure here leaves this helper alone, before a recorder is set; the calling test
        // still continues.
        ASSERT_EQ(gamespy->state(), Gamespy::running);
        recorder = make_recorder("Samwise");
        gamespy->set_callback_object(recorder);
    }

    // Builds a script Recorder tied to the current gamespy object, which must exist already. The
    // retry nick is used just when a nick_error arrives: the callback then connects again under
    // it.
    ScriptValue make_recorder(const char* retry_nick)
    {
        // Scripts hold the object through its LibraryHelper base, hence the cast before wrapping
        // the pointer.
        const ScriptValue self(static_cast<tvx::script::LibraryHelper*>(gamespy.get()));
        return vm->call_function(idstring("make"), {self, ScriptValue(std::string(retry_nick))});
    }

    // Reads the script object's own field at each call, so it shows the events delivered so far to
    // whichever recorder is current.
    std::string log() const { return recorder.member(idstring("log")).to_string(); }

    // Frame steps until the log holds `events` entries; the service answers
    // on its own thread, so this is bounded polling of sockets.
    ::testing::AssertionResult update_until_events(std::size_t events)
    {
        // This deadline is real time, independent of any clock a test puts into its Setup, so a
        // stopped test clock cannot make the loop endless.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Each log entry ends in one semicolon, so counting them counts events: "nick_error
        // Bilbo,peer_in_use,Bilbo1 Bilbo2;connect_succeeded;" gives 2. An argument holding a
        // semicolon would upset the count.
        auto count = [&] {
            const std::string text = log();
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), ';'));
        };
        // The target is the total since the recorder was made, not the number of new events, so
        // successive calls in a test pass 1, 2, 3 and so on.
        while (count() < events) {
            if (std::chrono::steady_clock::now() > deadline)
                return ::testing::AssertionFailure() << "only \"" << log() << "\" arrived";
            // Events reach the recorder inside update, on this thread, so the log needs no lock.
            gamespy->update(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A few more steps: nothing else may arrive.
        for (int i = 0; i < 20; ++i) {
            gamespy->update(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // An extra event does not fail here. It lengthens the log, and the caller's comparison of
        // the whole text then catches it.
        return ::testing::AssertionSuccess();
    }

    // Members are destroyed in reverse order, so the order here matters: the recorder value goes
    // before the object and the VM, the object before the service it talks to, and the VM before
    // the globals whose address it was given.
    test_support::TempTree folder;
    tvx::script::test::Compiled code;
    tvx::script::CombinedLibrary globals;
    std::unique_ptr<tvx::script::ScriptVM> vm;
    std::unique_ptr<pelm_test::MatchmakingServiceThread> service;
    std::unique_ptr<Gamespy> gamespy;
    ScriptValue recorder;
};

TEST_F(MatchmakingObjectTest, WithoutAServiceItIsNotAvailableAtOnceAndAsksNothing)
{
    Gamespy::Setup setup;
    int sleeps = 0;
    // Counting calls instead of sleeping shows that with no endpoint set the first update decides
    // without a single wait.
    setup.sleep = [&](int) { ++sleeps; };
    gamespy = std::make_unique<Gamespy>(setup);
    gamespy->set_configured();
    gamespy->update(true);
    EXPECT_EQ(gamespy->state(), Gamespy::unavailable);
    EXPECT_EQ(sleeps, 0);
    recorder = make_recorder("Samwise");
    gamespy->set_callback_object(recorder);
    // These four requests carry well-formed arguments and are made while the object is
    // unavailable. None may queue an answer: the queue size of 1 checked further down belongs to
    // the refused nick alone.
    gamespy->connect("Pippin");
    gamespy->new_user("p@example.org", "Pippin", "pw");
    gamespy->change_nick("Peregrin");
    gamespy->send_password_reminder("forgot", "p@example.org", "");
    EXPECT_FALSE(gamespy->available());
    EXPECT_FALSE(gamespy->is_connected());
    EXPECT_EQ(gamespy->nick(), "");
    // Refused arguments post their answer at once, but scripts hear of
    // events only while the service runs: the service never comes, so the
    // answer is dropped rather than kept for ever.
    gamespy->connect("9lives");
    EXPECT_EQ(gamespy->queued_events().size(), 1u);
    gamespy->update(true);
    EXPECT_EQ(log(), "");
    EXPECT_TRUE(gamespy->queued_events().empty());
}

// Until the service runs, events wait in the queue; the first update that
// finds it running hands them over.
TEST_F(MatchmakingObjectTest, EventsWaitUntilTheServiceRuns)
{
    service = std::make_unique<pelm_test::MatchmakingServiceThread>(folder.host("service.pem"));
    Gamespy::Setup setup;
    setup.config.endpoint = service->endpoint();
    gamespy = std::make_unique<Gamespy>(setup);
    recorder = make_recorder("Samwise");
    gamespy->set_callback_object(recorder);
    // The nick is refused on its arguments, so an event is queued although the object has not yet
    // reached the service.
    gamespy->connect("9lives");
    gamespy->update(true);
    EXPECT_EQ(gamespy->state(), Gamespy::undecided);
    EXPECT_EQ(log(), "");
    EXPECT_EQ(gamespy->queued_events().size(), 1u);
    gamespy->network_hooks().matchmaking_configured();
    // One update does both steps: it moves the object to running and then delivers the event that
    // was waiting.
    gamespy->update(true);
    ASSERT_EQ(gamespy->state(), Gamespy::running);
    EXPECT_EQ(log(), "connect_failed nick_invalid;");
}

TEST_F(MatchmakingObjectTest, AnAvailableServiceWaitsForTheNetworkConfiguration)
{
    service = std::make_unique<pelm_test::MatchmakingServiceThread>(folder.host("service.pem"));
    Gamespy::Setup setup;
    setup.config.endpoint = service->endpoint();
    gamespy = std::make_unique<Gamespy>(setup);
    gamespy->update(true);
    EXPECT_EQ(gamespy->state(), Gamespy::undecided) << "the first update returns without the configuration";
    // Repeating the update changes nothing; it is the configuration that is awaited, not a number
    // of updates.
    gamespy->update(true);
    EXPECT_EQ(gamespy->state(), Gamespy::undecided);
    // The hook sets the flag that configured() reports, and the update after it takes the object
    // to running.
    gamespy->network_hooks().matchmaking_configured();
    EXPECT_TRUE(gamespy->configured());
    gamespy->update(true);
    EXPECT_EQ(gamespy->state(), Gamespy::running);
    EXPECT_TRUE(gamespy->available());
}

// The first update waits for a silent service in 10 ms steps: after two
// probes, silence counts as available. Unconfigured, the wait ends there
// and the object asks again at the next update.
TEST_F(MatchmakingObjectTest, TheFirstUpdateWaitsOutASilentServiceOnItsClock)
{
    service = std::make_unique<pelm_test::MatchmakingServiceThread>(folder.host("service.pem"));
    ASSERT_EQ(service->control("availability silent"), "ok");
    for (bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "configured" : "not configured");
        int now_ms = 50000;
        int sleeps = 0;
        Gamespy::Setup setup;
        setup.config.endpoint = service->endpoint();
        // The clock is in seconds and moves only when the sleep function is called: 400 sleeps of
        // 10 ms take it from 50.0 to 54.0 without real waiting.
        setup.clock = [&] { return now_ms / 1000.0; };
        setup.sleep = [&](int ms) {
            ++sleeps;
            now_ms += ms;
        };
        gamespy = std::make_unique<Gamespy>(setup);
        if (configured)
            gamespy->set_configured();
        gamespy->update(true);
        // The count is the same in both passes, so being configured affects the state reached but
        // not the length of the wait.
        EXPECT_EQ(sleeps, 400) << "two waits of two seconds in 10 ms steps";
        EXPECT_EQ(gamespy->state(), configured ? Gamespy::running : Gamespy::undecided);
        gamespy->update(true);
        EXPECT_EQ(sleeps, 400) << "later updates never wait";
        // The clock and sleep functions refer to locals of this loop pass, so the object that
        // holds them must go before the pass ends.
        gamespy.reset();
    }
}

TEST_F(MatchmakingObjectTest, KeepAliveStepsTheServiceAfterASecondWithoutDelivering)
{
    double now = 10.0;
    service = std::make_unique<pelm_test::MatchmakingServiceThread>(folder.host("service.pem"));
    Gamespy::Setup setup;
    setup.config.endpoint = service->endpoint();
    setup.clock = [&] { return now; };
    gamespy = std::make_unique<Gamespy>(setup);
    gamespy->network_hooks().matchmaking_configured();
    recorder = make_recorder("Samwise");
    gamespy->set_callback_object(recorder);
    // Posting straight into the queue gives keep-alive something it could wrongly deliver.
    gamespy->post_event("connect_succeeded");
    // The values 10.0, 11.0 and 11.5 are exact in binary, so the comparison with one second has no
    // rounding error to blur it.
    now += 1.0;
    gamespy->keep_alive();
    EXPECT_EQ(gamespy->state(), Gamespy::undecided) << "one second is not more than a second";
    now += 0.5;
    // The object is reached through the shared run container, not by a call on it. At 11.5 the
    // time since the start is 1.5 seconds; had the call at 11.0 restarted the count, just 0.5
    // would have passed and no update would run.
    tvx::StaticRunContainer::run();
    EXPECT_EQ(gamespy->state(), Gamespy::running) << "the long load's keep-alive ran an update";
    EXPECT_EQ(log(), "") << "keep-alive never delivers";
    gamespy->update(true);
    EXPECT_EQ(log(), "connect_succeeded;");
}

TEST_F(MatchmakingObjectTest, AServiceThatSaysItIsDownMakesItUnavailable)
{
    service = std::make_unique<pelm_test::MatchmakingServiceThread>(folder.host("service.pem"));
    ASSERT_EQ(service->control("availability 3"), "ok");
    Gamespy::Setup setup;
    setup.config.endpoint = service->endpoint();
    gamespy = std::make_unique<Gamespy>(setup);
    // With the configuration already in place, the service's answer alone decides the state.
    // Silence would end in running, but an answer that the service is down ends in unavailable.
    gamespy->set_configured();
    gamespy->update(true);
    EXPECT_EQ(gamespy->state(), Gamespy::unavailable);
}

TEST_F(MatchmakingObjectTest, ConnectRetriedFromTheNickErrorCallbackSucceeds)
{
    start_on_service();
    // The refusal must be set up before the connect, or the first attempt could succeed under
    // Bilbo.
    ASSERT_EQ(service->control("nick_error 1 Bilbo1 Bilbo2"), "ok");
    gamespy->connect("Bilbo");
    // The second event comes from a connect made inside the first one's callback, so this also
    // checks that a request may be started while update is delivering.
    ASSERT_TRUE(update_until_events(2));
    EXPECT_EQ(log(), "nick_error Bilbo,peer_in_use,Bilbo1 Bilbo2;connect_succeeded;");
    EXPECT_TRUE(gamespy->is_connected());
    EXPECT_EQ(gamespy->nick(), "Samwise");
    // A single client remains on the service: the refused attempt leaves no second one behind.
    EXPECT_EQ(service->control("clients"), "ok 1");
}

TEST_F(MatchmakingObjectTest, ConnectUserChecksArgumentsThenThePassword)
{
    start_on_service();
    ASSERT_EQ(service->control("account galadriel@example.org N3nya Galadriel Galadriel"), "ok");
    gamespy->connect_user("", "Galadriel", "");
    // A password can be too long as well as empty: 31 characters give the same password_invalid,
    // which is the answer of the argument check, while a wrong password gives peer_login_failed.
    gamespy->connect_user("", "Galadriel", std::string(31, 'p'));
    gamespy->connect_user("", "#elves", "N3nya");
    // The three refused calls above start no connect, so this one can follow at once without
    // waiting for their events.
    gamespy->connect_user("ignored", "Galadriel", "wrong");
    ASSERT_TRUE(update_until_events(4));
    // Sent after the failed login has been reported, so this connect does not meet one still in
    // progress.
    gamespy->connect_user("ignored", "Galadriel", "N3nya");
    ASSERT_TRUE(update_until_events(5));
    EXPECT_EQ(log(),
              "connect_failed password_invalid;connect_failed password_invalid;connect_failed nick_invalid;"
              "connect_failed peer_login_failed;connect_succeeded;");
    EXPECT_EQ(gamespy->nick(), "Galadriel");
}

TEST_F(MatchmakingObjectTest, AServiceDroppingTheClientMidConnectEndsTheConnectOnce)
{
    start_on_service();
    // Holding the answers keeps the connect from finishing before the drop below.
    ASSERT_EQ(service->control("hold on"), "ok");
    gamespy->connect("Gimli");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Updates go on until the service reports one held answer, which shows that the request has
    // arrived and the connect is truly half done.
    while (service->control("held") != "ok 1" && std::chrono::steady_clock::now() < deadline)
        gamespy->update(true);
    ASSERT_EQ(service->control("drop all maintenance"), "ok 1");
    // The hold has to be lifted here, or the second connect below would never be answered.
    ASSERT_EQ(service->control("hold off"), "ok");
    ASSERT_TRUE(update_until_events(1));
    EXPECT_EQ(log(), "connect_failed peer_disconnected;");
    // The connect is over: the next one starts afresh.
    gamespy->connect("Gimli");
    ASSERT_TRUE(update_until_events(2));
    EXPECT_EQ(log(), "connect_failed peer_disconnected;connect_succeeded;");
    // Once connected, a drop is reported as disconnected with the service's own reason text.
    // During the connect the text "maintenance" was not passed on, and the failure was
    // peer_disconnected.
    ASSERT_EQ(service->control("drop Gimli closing time"), "ok 1");
    ASSERT_TRUE(update_until_events(3));
    EXPECT_EQ(log(), "connect_failed peer_disconnected;connect_succeeded;disconnected closing time;");
    EXPECT_FALSE(gamespy->is_connected());
}

TEST_F(MatchmakingObjectTest, NewUserWalksTheAccountChain)
{
    start_on_service();
    // One new_user call and the single event it must produce, written without the closing
    // semicolon.
    struct Step
    {
        const char* email;
        const char* nick;
        const char* password;
        const char* control; // set before the step, or null
        const char* event;
    };
    // The order matters, since the service keeps its accounts between steps. The first three rows
    // fail on their arguments, the fourth creates Elrond's account, and the next three depend on
    // it: same password, wrong password, then another address asking for the taken nick. The last
    // two set the result code: 516 has a name of its own, while 777 has none and appears as a
    // number in the text.
    const Step steps[] = {
        {"no-at-sign", "Elrond", "pw", nullptr, "new_user_failed email_invalid"},
        {"elrond@example.org", "El", "pw", nullptr, "new_user_failed nick_invalid"},
        {"elrond@example.org", "Elrond", "", nullptr, "new_user_failed password_invalid"},
        {"elrond@example.org", "Elrond", "Imladris", nullptr, "new_user_succeeded"},
        // The account has the profile already.
        {"elrond@example.org", "Elrond", "Imladris", nullptr, "new_user_succeeded"},
        {"elrond@example.org", "Elrond", "wrong", nullptr, "new_user_failed wrong_password"},
        {"other@example.org", "Elrond", "pw", nullptr, "new_user_failed nick_not_unique"},
        {"arwen@example.org", "Arwen", "pw", "new_user_code 516", "new_user_failed uniquenick_inuse"},
        {"arwen@example.org", "Arwen", "pw", "new_user_code 777", "new_user_failed unknown error 777"},
    };
    std::string expected;
    std::size_t count = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.event);
        if (step.control != nullptr) {
            ASSERT_EQ(service->control(step.control), "ok");
        }
        gamespy->new_user(step.email, step.nick, step.password);
        ASSERT_TRUE(update_until_events(++count));
        expected += std::string(step.event) + ";";
        // The log is compared in full after every step, and a mismatch stops the test because
        // later steps build on earlier ones.
        ASSERT_EQ(log(), expected);
    }
    EXPECT_EQ(service->control("accounts"), "ok 1");
}

TEST_F(MatchmakingObjectTest, NickChangesAndSuggestionsArriveAsEvents)
{
    start_on_service();
    ASSERT_EQ(service->control("account t@example.org pw Tom Tom1"), "ok");
    gamespy->connect("Bombadil");
    ASSERT_TRUE(update_until_events(1));
    gamespy->change_nick("Iarwain");
    ASSERT_TRUE(update_until_events(2));
    // The failure event carries the nick still in use, Iarwain, and not the refused one.
    gamespy->change_nick("@bad");
    ASSERT_TRUE(update_until_events(3));
    // With Tom and Tom1 in the account line, suggestions begin at Tom2. The recorder writes down
    // the first and fifth of its five arguments, so "Tom2 Tom6" stands for the whole run.
    gamespy->suggest_unique_nick("Tom");
    ASSERT_TRUE(update_until_events(4));
    EXPECT_EQ(
        log(),
        "connect_succeeded;change_nick_succeeded Iarwain;change_nick_failed Iarwain;suggest Tom2 Tom6;");
}

TEST_F(MatchmakingObjectTest, PasswordRemindersGoThroughTheServicePages)
{
    start_on_service();
    ASSERT_EQ(service->control("account frodo@example.org Ring1 Frodo Frodo"), "ok");
    gamespy->send_password_reminder("forgot", "frodo@example.org", "");
    EXPECT_TRUE(update_until_events(1));
    // By nick: the service resolves the account itself.
    gamespy->send_password_reminder("forgot", "", "Frodo");
    EXPECT_TRUE(update_until_events(2));
    gamespy->send_password_reminder("forgot", "", "Nobody");
    EXPECT_TRUE(update_until_events(3));
    EXPECT_EQ(log(), "reminder_sent;reminder_sent;reminder_failed nick_not_found;");
    // Each mail in the answer ends in a semicolon, so two are expected: one by address and one by
    // nick. The reminder for Nobody sends none.
    const std::string mails = service->control("mails");
    EXPECT_EQ(std::count(mails.begin(), mails.end(), ';'), 2) << mails;
    EXPECT_EQ(mails.find("frodo@example.org"), std::string::npos) << "the address travels encrypted";
}

// The nick lookup of a reminder waits on the object's clock; here the clock
// moves only while the service holds its answers, so the wait gives up
// without ten real seconds passing.
TEST_F(MatchmakingObjectTest, ALookupAnswerAfterTheReminderGaveUpChangesNothing)
{
    service = std::make_unique<pelm_test::MatchmakingServiceThread>(folder.host("service.pem"));
    double now = 1000.0;
    bool holding = false;
    int rounds = 0;
    Gamespy::Setup setup;
    setup.config.endpoint = service->endpoint();
    setup.config.pages_address = service->pages_address();
    setup.clock = [&] { return now; };
    setup.blocking_round = [&] {
        ++rounds;
        // The condition groups as (holding or rounds above 20000), then chooses the step. While
        // answers flow the clock stands still, so a slow lookup cannot time out; past 20000 rounds
        // it moves anyway, so a lookup that is never answered still ends.
        now += holding || rounds > 20000 ? 1.0 : 0.0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    gamespy = std::make_unique<Gamespy>(setup);
    gamespy->network_hooks().matchmaking_configured();
    gamespy->update(true);
    ASSERT_EQ(gamespy->state(), Gamespy::running);
    recorder = make_recorder("Samwise");
    gamespy->set_callback_object(recorder);
    ASSERT_EQ(service->control("account frodo@example.org Ring1 Frodo Frodo"), "ok");

    ASSERT_EQ(service->control("hold on"), "ok");
    holding = true;
    gamespy->send_password_reminder("forgot", "", "Frodo");
    // Each round adds one second while holding, so a wait of ten seconds ends after about ten
    // rounds; the bound of 11 leaves room for one more at the edge.
    EXPECT_LE(rounds, 11) << "the wait ends on the object's clock";
    holding = false;
    // Starting the count afresh gives the second lookup its full 20000 rounds before the clock
    // begins to move.
    rounds = 0;
    // The answer for Frodo comes now, while the next reminder waits for
    // its own lookup: it must neither end that wait nor stand in for it.
    ASSERT_EQ(service->control("hold off"), "ok");
    gamespy->send_password_reminder("forgot", "", "Nobody");
    EXPECT_TRUE(update_until_events(2));
    EXPECT_EQ(log(), "reminder_failed nick_not_found;reminder_failed nick_not_found;");
    // No mail is the real proof: had Frodo's late answer been taken for Nobody's, the second
    // reminder would have found an account and sent one.
    EXPECT_EQ(service->control("mails"), "ok");
}

TEST_F(MatchmakingObjectTest, DeliveryTakesEachEventOutBeforeItsCallback)
{
    start_on_service();
    gamespy->post_event("connect_succeeded");
    // The explode callback logs its name and then calls a member that does not exist, so it throws
    // after its entry is written.
    gamespy->post_event("explode");
    gamespy->post_event("disconnected", {"later"});
    // The exception passes out through update and stops delivery there, leaving the third event in
    // the queue.
    EXPECT_ANY_THROW(gamespy->update(true));
    EXPECT_EQ(log(), "connect_succeeded;explode;");
    ASSERT_EQ(gamespy->queued_events().size(), 1u);
    // Delivery resumes with the event after the failed one. Had explode stayed queued during its
    // callback, it would run and throw again at each update.
    gamespy->update(true);
    EXPECT_EQ(log(), "connect_succeeded;explode;disconnected later;");
    EXPECT_TRUE(gamespy->queued_events().empty());
    // Without a callback object events are dropped.
    gamespy->set_callback_object(ScriptValue());
    gamespy->post_event("connect_succeeded");
    gamespy->update(true);
    EXPECT_TRUE(gamespy->queued_events().empty());
}

TEST_F(MatchmakingObjectTest, ScriptMembersReachTheObject)
{
    start_on_service();
    tvx::script::test::Compiled members = tvx::script::test::compile(
        "fix(g, n) { return g.fix_nick(n); }\n"
        "state(g) { return g.available().string + ',' + g.is_connected().string + ',' + g.nick(); }\n"
        "bad(g, cb) { g.set_callback_object(cb); g.connect('ab'); g.new_user('x', 'Nick', 'pw'); }\n",
        "matchmaking_members.tsf");
    ASSERT_TRUE(members.ok) << members.errors;
    // A second VM over the same globals shows that the object's members work from any script, not
    // just the recorder's.
    tvx::script::ScriptVM member_vm(&globals);
    member_vm.run(members.code.data(), members.code.size());
    const ScriptValue g(static_cast<tvx::script::LibraryHelper*>(gamespy.get()));
    EXPECT_EQ(g.type_name(), "<Gamespy>");
    // The nick as the script sees it is @a b\c. The space and the backslash each become an
    // underscore, and one more is put in front of the leading @, giving _@a_b_c.
    EXPECT_EQ(member_vm.call_function(idstring("fix"), {g, ScriptValue(std::string("@a b\\c"))}).to_string(),
              "_@a_b_c");
    // Nothing has connected yet, so the nick is empty and the text ends at the second comma.
    EXPECT_EQ(member_vm.call_function(idstring("state"), {g}).to_string(), "true,false,");
    recorder = make_recorder("Samwise");
    // The script installs this new recorder itself, replacing the one from start_on_service. Both
    // of its requests fail on their arguments, so their events are already queued and a single
    // update delivers them in the order of the calls.
    member_vm.call_function(idstring("bad"), {g, recorder});
    gamespy->update(true);
    EXPECT_EQ(log(), "connect_failed nick_invalid;new_user_failed email_invalid;");
}

} // namespace
