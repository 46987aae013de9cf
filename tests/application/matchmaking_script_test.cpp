// The matchmaking object in a started application: the configuration in
// the environment names the service (here on a thread of the test), the
// network set-up marks the object configured, the frame step drives it and
// delivers its events to the script's callback object.
#include "application/application.h"
#include "application/support/test_application.h"
#include "platform/matchmaking/service_clients.h"
#include "support/matchmaking_service_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using tvx::script::ScriptValue;

// Runs a script inside a started application and compares the text log it builds with the exact
// event sequence expected. The script's Listener appends one entry ending in ';' per event it
// records, and the script's plain functions let a test make the Gamespy calls. The fixture's
// start() prepares files and environment and launches the application; tests then use call() and
// run frames until the log holds enough entries. Entries are counted from the script's start, so
// awaited numbers are running totals. Handlers that test `watching` stay silent until watch() is
// called, so other tests must not count those events.
const char* const matchmaking_script =
    "import Application, Gamespy;\n"
    "object events, watching;\n"
    "class Listener {\n"
    "  connect_succeeded() { events := events + 'connect_succeeded;'; }\n"
    "  connect_failed(r) { events := events + 'connect_failed ' + r + ';'; }\n"
    "  nick_error(n, r, s) { events := events + 'nick_error ' + n + ' ' + r + ' ' + s + ';';\n"
    "    Gamespy.connect(Gamespy.fix_nick(s)); }\n"
    "  disconnected(r) { events := events + 'disconnected ' + r + ';'; }\n"
    "  new_user_succeeded() { events := events + 'new_user_succeeded;'; }\n"
    "  new_user_failed(r) { events := events + 'new_user_failed ' + r + ';'; }\n"
    "  join_room_succeeded() { events := events + 'join_room_succeeded;'; }\n"
    "  utm_message(n, c, p) { events := events + 'utm_message ' + n + ' ' + c + ' ' + p + ';'; }\n"
    "  room_key_changed(n, k, v) { events := events + 'room_key_changed ' + n + '/' + k + '/' + v + ';'; }\n"
    "  room_mode_changed() { events := events + 'room_mode_changed;'; }\n"
    "  player_changed_nick(o, n) { events := events + 'player_changed_nick ' + o + ' ' + n + ';'; }\n"
    "  gp_error(e) { if (watching) { events := events + 'gp_error ' + e + ';'; } }\n"
    "  group_list_refreshed() { if (watching) { events := events + 'group_list_refreshed '\n"
    "    + Gamespy.num_groups().string + ' ' + Gamespy.group_id(0).string + ' ' + Gamespy.group_name(0) + "
    "';'; } }\n"
    "  player_list_refreshed() { if (watching) { events := events + 'player_list_refreshed;'; } }\n"
    "  player_message(n, m) { if (watching) { events := events + 'player_message ' + n + ' ' + m + ';'; } }\n"
    "}\n"
    "class Muted {\n"
    "  object connect_failed;\n"
    "  init(v) { connect_failed := v; return this; }\n"
    "}\n"
    "init() { events := ''; watching := false; Gamespy.set_callback_object(Listener()); }\n"
    "watch() { watching := true; }\n"
    "update(t, s) { }\n"
    "render() { }\n"
    "log() { return events; }\n"
    "available() { return Gamespy.available(); }\n"
    "login(n) { Gamespy.connect(n); }\n"
    "account() { Gamespy.new_user('frodo@example.org', 'Baggins', 'Ring1'); }\n"
    "login_user(p) { Gamespy.connect_user('', 'Baggins', p); }\n"
    "leave() { Gamespy.disconnect(); }\n"
    "join() { Gamespy.join_title_room(); }\n"
    "state() { return Gamespy.is_connected().string + ' ' + Gamespy.nick(); }\n"
    "room() { return Gamespy.main_room(); }\n"
    "players() { Gamespy.refresh_player_list(); return Gamespy.num_players(); }\n"
    "whisper(n, m) { Gamespy.message_player(n, m); }\n"
    "suggest(n) { Gamespy.suggest_unique_nick(n); }\n"
    "play() { Gamespy.start_playing(); return Gamespy.is_playing(); }\n"
    "host() { Gamespy.start_game(); return Gamespy.is_playing(); }\n"
    "set_callback(c) { if (c = 'listener') { Gamespy.set_callback_object(Listener()); }\n"
    "  else if (c = 'void') { Gamespy.set_callback_object(void); }\n"
    "  else if (c = 'false') { Gamespy.set_callback_object(false); }\n"
    "  else if (c = 'muted false') { Gamespy.set_callback_object(Muted().init(false)); }\n"
    "  else if (c = 'muted zero') { Gamespy.set_callback_object(Muted().init(0)); }\n"
    "  else if (c = 'muted void') { Gamespy.set_callback_object(Muted().init(void)); }\n"
    "  else { Gamespy.set_callback_object(0); } }\n";

class MatchmakingScript : public ::testing::Test, protected TestApplication
{
  protected:
    // The variables belong to the whole process, so they are removed here; otherwise a later test
    // that starts without a service would still find this one's address.
    void TearDown() override
    {
        for (const char* name : {"PELM_MM_SERVICE", "PELM_MM_CA_FILE", "PELM_MM_SECRET", "PELM_MM_PAGES"})
            unsetenv(name);
    }

    // The order matters: the data directory comes first because the service's certificate path
    // lies under `root`, and the environment and files must be in place before init_application().
    // With with_service false the variables are left as they are, so a caller that needs none
    // clears PELM_MM_SERVICE itself.
    void start(bool with_service, plat::mm::ServiceOptions options = pelm_test::matchmaking_rig_options(),
               bool with_network_settings = true)
    {
        make_data_directory("matchmaking_script");
        if (with_service) {
            service = std::make_unique<pelm_test::MatchmakingServiceThread>((root / "service.pem").string(),
                                                                            options);
            const plat::mm::ServiceEndpoint endpoint = service->endpoint();
            setenv("PELM_MM_SERVICE", (endpoint.host + ":" + std::to_string(endpoint.port)).c_str(), 1);
            setenv("PELM_MM_CA_FILE", endpoint.ca_file.c_str(), 1);
            setenv("PELM_MM_SECRET", endpoint.secret.c_str(), 1);
            setenv("PELM_MM_PAGES", service->pages_address().c_str(), 1);
        }
        // Only the reference to the settings is left out when with_network_settings is false;
        // network.xml itself is still written below.
        write_standard_files(matchmaking_script, 640, 480,
                             with_network_settings ? "<network settings=\"data/settings/network.xml\"/>"
                                                   : "");
        write("data/settings/network.xml", "<network><gamespy/></network>");
        ASSERT_TRUE(init_application());
        start_main_script();
        app->run_frame();
    }

    std::string log() { return call("log").to_string(); }

    // Frames until the script's log holds `count` events (bounded polling of
    // the service's sockets).
    ::testing::AssertionResult frames_until_events(std::size_t count)
    {
        // The time limit covers the whole wait, not a single event, so a missing event ends in a
        // failure that shows the log instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto events = [&] {
            const std::string text = log();
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), ';'));
        };
        // The count is a minimum: with enough entries already logged no frame runs, and one frame
        // may add several. Comparing the complete log afterwards is what catches surplus or
        // misordered events.
        while (events() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return ::testing::AssertionFailure() << "only \"" << log() << "\" arrived";
            app->run_frame();
        }
        return ::testing::AssertionSuccess();
    }

    // Null after start(false), so control() and endpoint() can be used only in tests that started
    // with a service. As a member of the derived class it is destroyed before the TestApplication
    // base.
    std::unique_ptr<pelm_test::MatchmakingServiceThread> service;
};

// Scripts hear of events only while the service runs: a game whose service
// is not available, or that has no network settings (so the service is never
// started), hears nothing of refused nicks and accounts.
class MatchmakingNotRunning : public MatchmakingScript
{
  protected:
    void expect_no_events()
    {
        // Availability is checked before and after the calls, which shows that trying to log in or
        // create an account does not bring the service up.
        EXPECT_FALSE(call("available").to_boolean());
        call("login", {ScriptValue(std::string("ab"))});
        call("account");
        // A few frames give any queued event the chance to be delivered, so the empty log is not
        // just a matter of looking too early.
        for (int frame = 0; frame < 3; ++frame)
            app->run_frame();
        EXPECT_EQ(log(), "");
        EXPECT_FALSE(call("available").to_boolean());
    }
};

TEST_F(MatchmakingNotRunning, WithoutAServiceScriptsHearNoEvents)
{
    // start(false) sets nothing but also clears nothing, so a value inherited from the shell
    // running the tests has to go first.
    unsetenv("PELM_MM_SERVICE");
    start(false);
    expect_no_events();
}

TEST_F(MatchmakingNotRunning, WithoutNetworkSettingsScriptsHearNoEvents)
{
    // The service runs and the environment names it, so the absent settings element is the only
    // thing that can keep the object unavailable.
    start(true, pelm_test::matchmaking_rig_options(), false);
    expect_no_events();
}

// Playing is the service's state: without a running service nobody plays,
// whatever the script started.
TEST_F(MatchmakingNotRunning, WithoutAServiceNobodyIsPlaying)
{
    unsetenv("PELM_MM_SERVICE");
    start(false);
    // "play" is repeated after "host" to show that having called start_game() does not change the
    // answer either.
    for (const char* function : {"play", "host", "play"})
        EXPECT_FALSE(call(function).to_boolean()) << function;
}

TEST_F(MatchmakingScript, ScriptsLogInThroughTheService)
{
    start(true);
    ASSERT_TRUE(call("available").to_boolean());
    // The refusal is set up before the login it applies to. The script's nick_error handler then
    // reconnects by itself with the suggested nick, which is why a single login call yields two
    // events.
    ASSERT_EQ(service->control("nick_error 1 Frodo_of_the_Shire"), "ok");
    call("login", {ScriptValue(std::string("Frodo"))});
    ASSERT_TRUE(frames_until_events(2));
    EXPECT_EQ(log(), "nick_error Frodo peer_in_use Frodo_of_the_Shire;connect_succeeded;");
    EXPECT_EQ(call("state").to_string(), "true Frodo_of_the_Shire");
    // Leaving on request logs nothing: the third entry awaited below is new_user_succeeded, and
    // the full log has no "disconnected" before it.
    call("leave");
    call("account");
    ASSERT_TRUE(frames_until_events(3));
    // account() registered Baggins with the password "Ring1", so this login must fail and the next
    // one succeed.
    call("login_user", {ScriptValue(std::string("wrong"))});
    ASSERT_TRUE(frames_until_events(4));
    call("login_user", {ScriptValue(std::string("Ring1"))});
    ASSERT_TRUE(frames_until_events(5));
    EXPECT_EQ(call("state").to_string(), "true Baggins");
    // The words after the nick come back as the reason given to the script's disconnected handler.
    ASSERT_EQ(service->control("drop Baggins server restarting"), "ok 1");
    ASSERT_TRUE(frames_until_events(6));
    EXPECT_EQ(log(), "nick_error Frodo peer_in_use Frodo_of_the_Shire;connect_succeeded;new_user_succeeded;"
                     "connect_failed peer_login_failed;connect_succeeded;disconnected server restarting;");
    // After the drop the nick is empty, so only the separating space follows "false".
    EXPECT_EQ(call("state").to_string(), "false ");
}

TEST_F(MatchmakingScript, RoomNewsReachesTheScriptWithEveryArgument)
{
    start(true);
    call("login", {ScriptValue(std::string("Samwise"))});
    ASSERT_TRUE(frames_until_events(1));
    call("join");
    ASSERT_TRUE(frames_until_events(2));
    // The script receives nick, command and parameters; the parameters stay one string, spaces
    // included, and the 0 is not passed on.
    ASSERT_EQ(service->control("utm Samwise 0 GARDEN plant 3 rows"), "ok");
    // No key or value is given, so the handler gets two empty strings and logs "Samwise//". The
    // event still has to arrive with all three arguments.
    ASSERT_EQ(service->control("room_key Samwise 0"), "ok");
    ASSERT_EQ(service->control("room_mode Samwise 0"), "ok");
    ASSERT_TRUE(frames_until_events(5));
    EXPECT_EQ(log(), "connect_succeeded;join_room_succeeded;utm_message Samwise GARDEN plant 3 rows;"
                     "room_key_changed Samwise//;room_mode_changed;");
}

TEST_F(MatchmakingScript, AnotherPlayerChangingNickInTheRoomReachesTheScript)
{
    start(true);
    call("login", {ScriptValue(std::string("Samwise"))});
    ASSERT_TRUE(frames_until_events(1));
    call("join");
    ASSERT_TRUE(frames_until_events(2));

    // A second player, on its own connection to the service, joins the same
    // room and changes nick there.
    plat::mm::ChatClient other(service->endpoint());
    bool joined = false;
    bool changed = false;
    other.connect(
        "Rosie", [](int, const std::string&, const std::vector<std::string>&) {},
        [&](bool ok, int) {
            // The room can be joined only once the connection stands, so the join is issued from
            // the connect callback. A refused connection leaves `joined` false and the loop below
            // runs into its deadline.
            if (ok)
                other.join_room(0, 0, "", [&](int result) { joined = result == 0; });
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The second client advances only when think() is called. The deadline is shared with the nick
    // change loop, so both steps together have 20 seconds.
    while (!joined && std::chrono::steady_clock::now() < deadline) {
        other.think();
        app->run_frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(joined);
    other.change_nick("Rose", [&](bool ok, const std::string&, const std::string&) { changed = ok; });
    while (!changed && std::chrono::steady_clock::now() < deadline) {
        other.think();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(changed);
    // Rosie's arrival adds no entry because watch() was not called; the nick change is therefore
    // the third event.
    ASSERT_TRUE(frames_until_events(3));
    EXPECT_EQ(log(), "connect_succeeded;join_room_succeeded;player_changed_nick Rosie Rose;");
    other.disconnect();
}

// A second player on its own connection to the service, in the title room.
class OtherPlayer
{
  public:
    // Only starts the connection; the join follows when run_until() steps the client. The
    // callbacks capture `this`, so the object must stay at its address while they can still run.
    OtherPlayer(const plat::mm::ServiceEndpoint& endpoint, const char* nick) : chat(endpoint)
    {
        chat.connect(
            nick, [](int, const std::string&, const std::vector<std::string>&) {},
            [this](bool ok, int) {
                if (ok)
                    chat.join_room(0, 0, "", [this](int result) { joined = result == 0; });
            });
    }
    // Steps this player and the application until `done` holds.
    bool run_until(tvx::Application& app, const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The condition is tested before any step, so one that already holds returns true without
        // running a frame.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            chat.think();
            app.run_frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    plat::mm::ChatClient chat;
    // Set only by a join result of 0; a failed join leaves it false.
    bool joined = false;
};

TEST_F(MatchmakingScript, GroupRoomsAreListedAtStartAndRosterChangesArriveAsEvents)
{
    plat::mm::ServiceOptions options = pelm_test::matchmaking_rig_options();
    options.groups = {{7, "Tavern"}};
    start(true, options);
    // The group list the object asks for at start arrives a few frames later.
    call("watch");
    // No script asked for the group list.
    ASSERT_TRUE(frames_until_events(1));
    EXPECT_EQ(log(), "group_list_refreshed 1 7 Tavern;");
    call("login", {ScriptValue(std::string("Samwise"))});
    call("join");
    ASSERT_TRUE(frames_until_events(4));
    EXPECT_EQ(log(),
              "group_list_refreshed 1 7 Tavern;connect_succeeded;player_list_refreshed;join_room_succeeded;");
    // players() requests a refresh and returns the count known at that moment, so the number comes
    // back at once while the refresh event follows in a later frame.
    EXPECT_EQ(call("players").to_number(), 1);
    ASSERT_TRUE(frames_until_events(5)); // the refresh players() asked for
    // Remembering the length lets the check below look only at what Rosie's arrival added.
    const std::size_t before = log().size();

    // Another player entering the room renews the roster the service pushes;
    // no script asks for it.
    OtherPlayer rosie(service->endpoint(), "Rosie");
    ASSERT_TRUE(rosie.run_until(*app, [&] { return rosie.joined && log().size() > before; }));
    EXPECT_EQ(log().substr(before), "player_list_refreshed;");
    EXPECT_EQ(call("players").to_number(), 2);

    // A private message reaches the other player only.
    bool heard = false;
    rosie.chat.on_room_event = [&](int, const std::string& event, const std::vector<std::string>& arguments) {
        // Once true it stays true, so a later room event cannot undo the match.
        heard =
            heard || (event == "player_message" && arguments == std::vector<std::string>{"Samwise", "psst"});
    };
    call("whisper", {ScriptValue(std::string("Rosie")), ScriptValue(std::string("psst"))});
    ASSERT_TRUE(rosie.run_until(*app, [&] { return heard; }));
    // The script is watching, so a copy sent back to Samwise would have been logged.
    EXPECT_EQ(log().find("player_message"), std::string::npos);
    rosie.chat.disconnect();
}

TEST_F(MatchmakingScript, AfterDisconnectingTheScriptIsInNoRoom)
{
    start(true);
    call("login", {ScriptValue(std::string("Samwise"))});
    call("join");
    ASSERT_TRUE(frames_until_events(2));
    EXPECT_EQ(call("room").to_string(), "title");
    call("leave");
    // No frame runs in between: the room is given up within the disconnect call itself.
    EXPECT_EQ(call("room").to_string(), "none");
    // Nothing is sent for a room the player is no longer in.
    call("whisper", {ScriptValue(std::string("Rosie")), ScriptValue(std::string("psst"))});
    app->run_frame();
    EXPECT_EQ(call("room").to_string(), "none");
}

TEST_F(MatchmakingScript, ThePresenceConnectionsErrorsArriveAsGpError)
{
    start(true);
    // The group list the object asks for at start arrives a few frames later.
    call("watch");
    call("suggest", {ScriptValue(std::string("Merry"))});
    ASSERT_TRUE(frames_until_events(1)); // the group list of the start
    // The listener has no handler for the suggested nick, so there is no entry to wait for; a
    // fixed number of frames lets the request proceed instead.
    for (int i = 0; i < 50; ++i)
        app->run_frame();
    ASSERT_EQ(service->control("drop all service going down"), "ok 2");
    ASSERT_TRUE(frames_until_events(2));
    // With no groups the count is 0, group_id(0) gives -1 and group_name(0) is empty, hence the
    // space before the first ';'.
    EXPECT_EQ(log(), "group_list_refreshed 0 -1 ;gp_error service going down;");
}

// A callback object that is void, false or 0 takes no events; neither does
// a member of the callback object that is void, false or 0.
TEST_F(MatchmakingScript, FalseCallbackObjectsAndMembersTakeNoEvents)
{
    start(true);
    // The group list the object asks for at start arrives a few frames later.
    call("watch");
    // The group list of the start must reach the listener before it is replaced, or its entry
    // would be missing from the final log.
    ASSERT_TRUE(frames_until_events(1));
    // "zero" matches none of the script's named cases and falls to the last branch, which sets 0.
    // The "muted" kinds use a real object whose connect_failed member holds the false value.
    for (const char* kind : {"void", "false", "zero", "muted false", "muted zero", "muted void"}) {
        call("set_callback", {ScriptValue(std::string(kind))});
        call("login", {ScriptValue(std::string("ab"))}); // refused at once: an event
        EXPECT_NO_THROW(app->run_frame()) << kind;
    }
    call("set_callback", {ScriptValue(std::string("listener"))});
    // Had the refused logins' events been kept while nobody listened, this frame would hand them
    // to the new listener and the log would grow.
    app->run_frame();
    EXPECT_EQ(log(), "group_list_refreshed 0 -1 ;") << "the events went nowhere and did not pile up";
}

} // namespace
