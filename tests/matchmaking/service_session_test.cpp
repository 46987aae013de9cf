/*
 * Runs chat, presence and availability clients against a matchmaking service that a rig hosts for
 * the test, and checks how often and with what result each handler is called. Clients advance only
 * through think, process or poll, so tests hand that step to the rig's run_until together with the
 * condition to wait for. Control lines such as "hold on" steer the service from the side, and
 * their answers are compared as plain text. Where a handler must run exactly once, a settle after
 * the awaited answer gives a second call the chance to show itself before the count is checked.
 */
#include "platform/matchmaking/availability.h"
#include "platform/matchmaking/http_client.h"
#include "platform/matchmaking/service_clients.h"
#include "platform/matchmaking/service_protocol.h"
#include "support/matchmaking_service_rig.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using pelm_test::MatchmakingServiceRig;
using plat::mm::ChatClient;
using plat::mm::PresenceClient;

// Last answer of a connect handler plus the number of calls. The count is needed because ok starts
// as false, so ok alone cannot tell a failed connect from one that is still waiting.
struct ConnectOutcome
{
    int calls = 0;
    bool ok = false;
    // Stays -1 until a handler has run; a successful login reports 0, so the two cannot be mixed
    // up.
    int failure = -1;
};

// The returned handler holds a reference, so the outcome must stay alive for as long as the client
// may still call it.
ChatClient::ConnectHandler record_connect(ConnectOutcome& outcome)
{
    return [&outcome](bool ok, int failure) {
        // A second call overwrites the first answer, which is why the tests check this count as
        // well as the values.
        ++outcome.calls;
        outcome.ok = ok;
        outcome.failure = failure;
    };
}

// GoogleTest builds a new fixture object for each test, so each one starts with a rig of its own
// and the counts it reads contain only its own clients.
class ServiceSessionTest : public ::testing::Test
{
  protected:
    // Lets the rig step the client until done holds. A failed ASSERT returns only from this
    // helper, so the calling test goes on, already marked as failed. Since done can be evaluated
    // many times, it must be harmless to repeat, as a query on the control channel is.
    void run_chat(ChatClient& chat, const std::function<bool()>& done)
    {
        ASSERT_TRUE(rig.run_until([&] { chat.think(); }, done)) << "the service did not answer in time";
    }

    MatchmakingServiceRig rig;
};

TEST_F(ServiceSessionTest, ConnectWithAFreeNickSucceedsOnce)
{
    ChatClient chat(rig.endpoint());
    ConnectOutcome outcome;
    chat.connect("Arwen", nullptr, record_connect(outcome));
    // The connect call must return before its handler runs, so callers may finish their own setup
    // after it.
    EXPECT_EQ(outcome.calls, 0) << "handlers run only inside think";
    run_chat(chat, [&] { return outcome.calls > 0; });
    // Without these extra steps the count would be 1 simply because the wait stopped at the first
    // call.
    rig.settle([&] { chat.think(); });
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.ok);
    EXPECT_TRUE(chat.connected());
    EXPECT_EQ(chat.nick(), "Arwen");
    // Checks the service's own view too, not only what the client believes.
    EXPECT_EQ(rig.control("clients"), "ok 1");
}

// One connect call passes through two refusals: the nick handler is called for each, answers with
// retry_nick, and the connect handler hears nothing until a nick is accepted.
TEST_F(ServiceSessionTest, RefusedNicksAreRetriedWithinTheSameConnect)
{
    // Takes the nick first and stays connected for the whole test, so the second client finds it
    // in use.
    ChatClient first(rig.endpoint());
    ConnectOutcome first_outcome;
    first.connect("Bilbo", nullptr, record_connect(first_outcome));
    run_chat(first, [&] { return first_outcome.calls > 0; });

    // The nick is in use, then the service refuses the retry on its own
    // account, then accepts the third.
    ChatClient chat(rig.endpoint());
    // Copies of the handler's arguments, which arrive as references and need not outlive the call.
    struct Refusal
    {
        int kind;
        std::string nick;
        std::vector<std::string> suggestions;
    };
    std::vector<Refusal> refusals;
    ConnectOutcome outcome;
    chat.connect(
        "Bilbo",
        [&](int kind, const std::string& nick, const std::vector<std::string>& suggestions) {
            refusals.push_back({kind, nick, suggestions});
            // Set before the retry goes out, so the service refuses the next nick with kind 6
            // although nobody uses it. The order covers one refusal: the third nick gets through
            // without it being taken back.
            if (refusals.size() == 1) {
                EXPECT_EQ(rig.control("nick_error 6 Shorter"), "ok");
            }
            // The list already contains the current refusal, so size 1 means the first nick was
            // refused and "Frodo" is tried; size 2 leads to "Samwise".
            chat.retry_nick(refusals.size() == 1 ? "Frodo" : "Samwise");
        },
        record_connect(outcome));
    // The first client is stepped along with the second, since it is the one holding the contested
    // nick.
    run_chat(chat, [&] {
        first.think();
        return outcome.calls > 0;
    });
    // Must be an ASSERT: the lines below index both entries.
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals[0].kind, 1);
    EXPECT_EQ(refusals[0].nick, "Bilbo");
    // For a nick in use the suggestions are the nick itself with a number appended.
    EXPECT_EQ(refusals[0].suggestions, (std::vector<std::string>{"Bilbo1", "Bilbo2"}));
    // Kind and suggestion are the ones given in the control line, handed through to the client
    // unchanged.
    EXPECT_EQ(refusals[1].kind, 6);
    EXPECT_EQ(refusals[1].nick, "Frodo");
    EXPECT_EQ(refusals[1].suggestions, std::vector<std::string>{"Shorter"});
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.ok);
    // The client reports the nick that was finally accepted, not the one passed to connect.
    EXPECT_EQ(chat.nick(), "Samwise");
}

TEST_F(ServiceSessionTest, LoginChecksThePassword)
{
    ASSERT_EQ(rig.control("account eowyn@example.org Sh13ldmaiden Eowyn Eowyn"), "ok");
    struct Case
    {
        const char* password;
        bool ok;
        int failure;
    };
    // A correct login reports failure 0; the refused ones share connect_login_failed, so the
    // caller learns that the login failed but not how.
    for (const Case& c : {Case{"Sh13ldmaiden", true, 0}, Case{"wrong", false, plat::mm::connect_login_failed},
                          Case{"", false, plat::mm::connect_login_failed}}) {
        SCOPED_TRACE(c.password);
        // A new client and outcome for each case keep an earlier login from colouring the next
        // result.
        ChatClient chat(rig.endpoint());
        ConnectOutcome outcome;
        chat.connect_login(19, "", "Eowyn", "Eowyn", c.password, nullptr, record_connect(outcome));
        run_chat(chat, [&] { return outcome.calls > 0; });
        EXPECT_EQ(outcome.ok, c.ok);
        EXPECT_EQ(outcome.failure, c.failure);
        EXPECT_EQ(chat.connected(), c.ok);
    }
}

// Ends a pending connect in two ways, once with a reason sent along and once by cutting the
// connection. Both must look the same to the connect handler: one call, with connect_disconnected.
TEST_F(ServiceSessionTest, AServiceThatDropsTheClientMidRequestEndsTheRequestOnce)
{
    for (const char* drop : {"drop all maintenance", "cut all"}) {
        SCOPED_TRACE(drop);
        // Has to come before the connect, or the service could answer before the test gets to drop
        // the client.
        ASSERT_EQ(rig.control("hold on"), "ok");
        ChatClient chat(rig.endpoint());
        int disconnects = 0;
        chat.on_disconnected = [&](const std::string&) { ++disconnects; };
        ConnectOutcome outcome;
        chat.connect("Gimli", nullptr, record_connect(outcome));
        // Waits until the request has reached the service and is parked there; dropping earlier
        // would test a connect that was never received.
        run_chat(chat, [&] { return rig.control("held") == "ok 1"; });
        ASSERT_EQ(rig.control(drop), "ok 1");
        // Released only after the drop. The other way round, the parked request could be answered
        // and the client would connect.
        ASSERT_EQ(rig.control("hold off"), "ok");
        run_chat(chat, [&] { return outcome.calls > 0; });
        rig.settle([&] { chat.think(); });
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.failure, plat::mm::connect_disconnected);
        EXPECT_EQ(disconnects, 0) << "the client was never connected";
        EXPECT_FALSE(chat.connected());
    }
}

// For an established client the drop goes to on_disconnected with the service's reason, and the
// client forgets its nick.
TEST_F(ServiceSessionTest, AConnectedClientHearsWhyTheServiceDroppedIt)
{
    ChatClient chat(rig.endpoint());
    std::vector<std::string> reasons;
    chat.on_disconnected = [&](const std::string& reason) { reasons.push_back(reason); };
    ConnectOutcome outcome;
    chat.connect("Legolas", nullptr, record_connect(outcome));
    run_chat(chat, [&] { return outcome.calls > 0; });
    ASSERT_TRUE(chat.connected());
    // The word after "drop" selects the client by nick; the rest of the line, spaces included, is
    // the reason.
    ASSERT_EQ(rig.control("drop Legolas server going down"), "ok 1");
    run_chat(chat, [&] { return !reasons.empty(); });
    rig.settle([&] { chat.think(); });
    // Comparing the whole list also proves that the handler ran only once.
    EXPECT_EQ(reasons, std::vector<std::string>{"server going down"});
    EXPECT_FALSE(chat.connected());
    EXPECT_EQ(chat.nick(), "");
}

// disconnect does not call the connect handler itself. It leaves the failure for the next think,
// which keeps handlers out of the caller's own call stack.
TEST_F(ServiceSessionTest, DisconnectingDuringAConnectFailsItAtTheNextThink)
{
    ASSERT_EQ(rig.control("hold on"), "ok");
    ChatClient chat(rig.endpoint());
    ConnectOutcome outcome;
    chat.connect("Boromir", nullptr, record_connect(outcome));
    // Makes sure the connect is really under way at the service when it is abandoned.
    run_chat(chat, [&] { return rig.control("held") == "ok 1"; });
    chat.disconnect();
    EXPECT_EQ(outcome.calls, 0);
    // Called directly instead of through run_chat, because a single think has to be enough.
    chat.think();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.failure, plat::mm::connect_disconnected);
    // The failed connect must not be reported again in later steps.
    rig.settle([&] { chat.think(); });
    EXPECT_EQ(outcome.calls, 1);
}

// Three endpoints that differ from the working one in a single respect each. All end with
// connect_disconnected, so this code does not tell a caller which of the causes it was.
TEST_F(ServiceSessionTest, AWrongSecretOrAnUntrustedServiceGetsNoSession)
{
    plat::mm::ServiceEndpoint wrong_secret = rig.endpoint();
    wrong_secret.secret = "guess!";
    plat::mm::ServiceEndpoint untrusted = rig.endpoint();
    // The certificate is made anew, so it does not vouch for the one the service presents, and the
    // client has to refuse the connection.
    untrusted.ca_pem = plat::mm::make_self_signed_certificate("127.0.0.3").certificate_pem;
    plat::mm::ServiceEndpoint no_port = rig.endpoint();
    no_port.port = 0;
    for (const auto& endpoint : {wrong_secret, untrusted, no_port}) {
        ChatClient chat(endpoint);
        ConnectOutcome outcome;
        chat.connect("Faramir", nullptr, record_connect(outcome));
        run_chat(chat, [&] { return outcome.calls > 0; });
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.failure, plat::mm::connect_disconnected);
    }
    // None of the attempts may leave a client behind on the service's side.
    EXPECT_EQ(rig.control("clients"), "ok 0");
}

// A peer that takes the connection and never answers the handshake: the
// connect still ends, once, when the session's clock passes its limit.
TEST_F(ServiceSessionTest, AServiceThatNeverAnswersTheHandshakeTimesOut)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one and getsockname below reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &address.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes TCP connects into the backlog although accept is never called, so the
    // client gets past connecting and waits for a handshake.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);

    // Time moves only when the test changes this variable. The clock captures it by reference, so
    // it is declared before the client that reads it.
    double now = 0.0;
    plat::mm::ServiceEndpoint mute = rig.endpoint();
    mute.port = ntohs(address.sin_port);
    mute.clock = [&] { return now; };
    ChatClient chat(mute);
    ConnectOutcome outcome;
    chat.connect("Eomer", nullptr, record_connect(outcome));
    // Real time passes here while the session's clock stands at 0, so no limit can be reached.
    rig.settle([&] { chat.think(); });
    EXPECT_EQ(outcome.calls, 0);
    // Exactly at the limit the connect is still open: the session must be past it, not just at it.
    now += mute.open_timeout_seconds;
    chat.think();
    EXPECT_EQ(outcome.calls, 0) << "not past the limit yet";
    now += 0.5;
    // The first think reports the timeout and the second shows that it is not reported again.
    chat.think();
    chat.think();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.failure, plat::mm::connect_disconnected);
    ::close(listener);
}

TEST_F(ServiceSessionTest, ChangeNickAnswersTheOldAndTheNewNick)
{
    ChatClient chat(rig.endpoint());
    ConnectOutcome outcome;
    chat.connect("Merry", nullptr, record_connect(outcome));
    run_chat(chat, [&] { return outcome.calls > 0; });
    std::vector<std::string> results;
    // Puts one answer into one string, so a single comparison covers the result, both nicks and
    // their order.
    auto record = [&](bool ok, const std::string& old_nick, const std::string& new_nick) {
        results.push_back(std::string(ok ? "ok " : "failed ") + old_nick + " " + new_nick);
    };
    // Not connected: refused without a word to the service.
    ChatClient idle(rig.endpoint());
    idle.change_nick("Nobody", record);
    // Even a refusal decided locally waits for the next think, as with connect.
    EXPECT_TRUE(results.empty());
    idle.think();
    // Both nicks are empty for a client that never connected, which leaves "failed" followed by
    // two spaces.
    ASSERT_EQ(results, std::vector<std::string>{"failed  "});
    results.clear();
    // Gives a wrongly opened session time to show up in the count that follows.
    rig.settle([&] { idle.think(); });
    EXPECT_EQ(rig.control("sessions"), "ok 1") << "only Merry's";
    chat.change_nick("Meriadoc", record);
    run_chat(chat, [&] { return results.size() == 1; });
    // The service refuses this nick. The answer then names the current nick twice, because the new
    // nick is whatever holds after the request.
    chat.change_nick("9bad", record);
    run_chat(chat, [&] { return results.size() == 2; });
    EXPECT_EQ(results, (std::vector<std::string>{"ok Merry Meriadoc", "failed Meriadoc Meriadoc"}));
}

// Uses the same rig, but PresenceClient is stepped with process instead of think.
class PresenceSessionTest : public ServiceSessionTest
{
  protected:
    void run_presence(PresenceClient& presence, const std::function<bool()>& done)
    {
        ASSERT_TRUE(rig.run_until([&] { presence.process(); }, done)) << "the service did not answer in time";
    }
};

// Puts six requests on one client before any step is made. The expected list also fixes the order:
// answers come back in the order of the requests.
TEST_F(PresenceSessionTest, AccountRequestsAnswerFromTheAccountStore)
{
    // The words after the password are a nick and an optional unique nick. The second line adds a
    // nick without one to the same address, so user_nicks has both forms to return.
    ASSERT_EQ(rig.control("account pippin@example.org Sec0nd Pippin Pippin"), "ok");
    ASSERT_EQ(rig.control("account pippin@example.org Sec0nd Peregrin"), "ok");
    PresenceClient presence(rig.endpoint());
    std::vector<std::string> answers;
    // The return value only says that the request was taken on; whether the address is known
    // arrives later through the handler.
    ASSERT_EQ(presence.is_valid_email("pippin@example.org",
                                      [&](int result, bool valid) {
                                          answers.push_back("email " + std::to_string(result) + " " +
                                                            (valid ? "known" : "unknown"));
                                      }),
              PresenceClient::result_ok);
    presence.is_valid_email("nobody@example.org", [&](int result, bool valid) {
        answers.push_back("email " + std::to_string(result) + " " + (valid ? "known" : "unknown"));
    });
    // Shared by the right and the wrong password. A wrong one is no error here: the result is 0
    // and the list is empty, giving just "nicks 0".
    auto nicks = [&](int result, const PresenceClient::NickList& list) {
        std::string text = "nicks " + std::to_string(result);
        for (const auto& [nick, unique] : list)
            text += " " + nick + "/" + unique.value_or("(none)");
        answers.push_back(text);
    };
    presence.user_nicks("pippin@example.org", "Sec0nd", nicks);
    presence.user_nicks("pippin@example.org", "wrong", nicks);
    presence.profile_search("Pippin", [&](int result, const std::vector<std::string>& tokens) {
        std::string text = "search " + std::to_string(result);
        for (const std::string& token : tokens) {
            // Search results are opaque tokens, so the test counts them and checks only that no
            // address leaks into them.
            EXPECT_EQ(token.find('@'), std::string::npos) << "a match never carries an address";
            text += " match";
        }
        answers.push_back(text);
    });
    presence.suggest_unique_nicks("Pippin", [&](int result, const std::vector<std::string>& list) {
        // The size check keeps front() from being called on an empty list.
        answers.push_back("suggest " + std::to_string(result) + " " + std::to_string(list.size()) + " " +
                          (list.empty() ? "" : list.front()));
    });
    run_presence(presence, [&] { return answers.size() == 6; });
    EXPECT_EQ(answers, (std::vector<std::string>{"email 0 known", "email 0 unknown",
                                                 "nicks 0 Pippin/Pippin Peregrin/(none)", "nicks 0",
                                                 "search 0 match", "suggest 0 5 Pippin1"}));
}

// The order of the requests matters, since each later one is judged against what the first has
// stored: a unique nick already taken gives 516, a known address with another password 514, a nick
// starting with "@" 513.
TEST_F(PresenceSessionTest, NewUsersAreStoredAndUniqueNicksStayUnique)
{
    PresenceClient presence(rig.endpoint());
    std::vector<int> codes;
    auto record = [&](int code) { codes.push_back(code); };
    presence.new_user("Treebeard", "Treebeard", "ent@example.org", "Fangorn1", record);
    presence.new_user("Treebeard", "Treebeard", "other@example.org", "Fangorn1", record);
    presence.new_user("Quickbeam", "Quickbeam", "ent@example.org", "wrong", record);
    presence.new_user("@bad", "@bad", "x@example.org", "pw", record);
    // All four answers must be in before the code is forced below, or it could land on one of
    // these requests.
    run_presence(presence, [&] { return codes.size() == 4; });
    // The next new_user is answered with this code as it stands, although the request itself is a
    // valid one.
    ASSERT_EQ(rig.control("new_user_code 600"), "ok");
    presence.new_user("Beechbone", "Beechbone", "b@example.org", "pw", record);
    run_presence(presence, [&] { return codes.size() == 5; });
    EXPECT_EQ(codes, (std::vector<int>{0, 516, 514, 513, 600}));
    // Just the first request stored an account; the refused ones and the forced 600 left nothing
    // behind.
    EXPECT_EQ(rig.control("accounts"), "ok 1");
}

TEST_F(PresenceSessionTest, EveryRequestEndsOnceWhenTheServiceDropsTheSession)
{
    ASSERT_EQ(rig.control("hold on"), "ok");
    PresenceClient presence(rig.endpoint());
    int ended = 0;
    int failed = 0;
    presence.is_valid_email("a@b.c", [&](int result, bool) {
        ++ended;
        // The comparison adds 1 for a failure and 0 otherwise, so ended and failed agree only if
        // each request ended with an error.
        failed += result != 0;
    });
    presence.new_user("Radagast", "Radagast", "r@example.org", "Brown1", [&](int code) {
        ++ended;
        failed += code != 0;
    });
    presence.profile_search("Radagast", [&](int result, const std::vector<std::string>&) {
        ++ended;
        failed += result != 0;
    });
    // All three requests must be parked before the cut, so that none is answered normally.
    run_presence(presence, [&] { return rig.control("held") == "ok 3"; });
    // The answer is 1 although three requests are held: it counts sessions, and the client sends
    // all its requests over one.
    ASSERT_EQ(rig.control("cut all"), "ok 1");
    run_presence(presence, [&] { return ended == 3; });
    rig.settle([&] { presence.process(); });
    EXPECT_EQ(ended, 3);
    EXPECT_EQ(failed, 3);
    // The parked new_user was never carried out, so no account may exist.
    EXPECT_EQ(rig.control("accounts"), "ok 0");
}

// Two rigs run one after the other on the same options, and thus on the same database file.
TEST(MatchmakingServiceStoreTest, ARestartedServiceKeepsItsAccounts)
{
    test_support::TempTree folder;
    plat::mm::ServiceOptions options = pelm_test::matchmaking_rig_options();
    options.database = folder.host("accounts.sqlite");
    {
        MatchmakingServiceRig rig(options);
        PresenceClient presence(rig.endpoint());
        // Starts below the valid codes, so the wait can tell "no answer yet" from the success code
        // 0.
        int code = -1;
        presence.new_user("Elrond", "Elrond", "elrond@example.org", "Rivendell3", [&](int c) { code = c; });
        ASSERT_TRUE(rig.run_until([&] { presence.process(); }, [&] { return code >= 0; }));
        ASSERT_EQ(code, 0);
    }
    // The inner scope has ended by now, so the first service is gone before this one opens the
    // file.
    MatchmakingServiceRig restarted(options);
    EXPECT_EQ(restarted.control("accounts"), "ok 1");
    ChatClient chat(restarted.endpoint());
    ConnectOutcome outcome;
    // Logging in shows that the password survived the restart along with the account's name.
    chat.connect_login(19, "", "Elrond", "Elrond", "Rivendell3", nullptr, record_connect(outcome));
    ASSERT_TRUE(restarted.run_until([&] { chat.think(); }, [&] { return outcome.calls > 0; }));
    EXPECT_TRUE(outcome.ok);
}

// Sends lines to the rig's control port over TCP and reads until as many
// answer lines have come back.
std::string control_over_tcp(MatchmakingServiceRig& rig, const std::string& lines)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(rig.service.control_port()));
    inet_pton(AF_INET, "127.0.0.3", &address.sin_addr);
    // EXPECT is used throughout because an ASSERT needs a function returning void; on failure the
    // caller gets whatever arrived.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // MSG_NOSIGNAL turns a closed connection into a failed send instead of a signal that would end
    // the test program.
    EXPECT_EQ(::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
    // Counts line ends, so each command in lines must finish with one, and one answer line is
    // expected for each.
    const auto wanted = std::count(lines.begin(), lines.end(), '\n');
    std::string replies;
    EXPECT_TRUE(rig.run_until([] {},
                              [&] {
                                  char buffer[256];
                                  // Must not block, or the time limit of run_until could not take
                                  // effect. With nothing to read, recv returns -1 and the next
                                  // round tries again.
                                  const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                                  if (got > 0)
                                      replies.append(buffer, static_cast<std::size_t>(got));
                                  // Equality also catches surplus lines: if more answers than
                                  // wanted arrive in one read, the wait runs out.
                                  return std::count(replies.begin(), replies.end(), '\n') == wanted;
                              }));
    ::close(fd);
    return replies;
}

TEST(MatchmakingServiceControlTest, TheControlChannelAnswersLinesOverTcp)
{
    MatchmakingServiceRig rig;
    // The secret comes first on the connection, then the commands. Answers keep the order of the
    // lines, and an unknown command is quoted back in its error.
    EXPECT_EQ(control_over_tcp(rig, "secret Qx7pLm\naccount a@b.c pw Aragorn\naccounts\nfly away\n"),
              "ok\nok\nok 1\nerror bad command \"fly away\"\n");
}

// Every visit of the reminder's first page makes a key; the service keeps
// only so many, each only for a while, however many visits come.
TEST(MatchmakingServiceReminderPages, KeysAreCappedAndExpire)
{
    test_support::TempTree folder;
    // Atomic so that the service may read the time from another thread while the test sets it, and
    // shared so that the clock function keeps it alive.
    auto now = std::make_shared<std::atomic<double>>(500.0);
    plat::mm::ServiceOptions options = pelm_test::matchmaking_rig_options();
    options.reminder_key_limit = 8;
    options.reminder_key_seconds = 60.0;
    options.clock = [now] { return now->load(); };
    // Constructed before the HTTP client, which then uses the same file as its list of trusted
    // certificates.
    pelm_test::MatchmakingServiceThread service(folder.host("service.pem"), options);
    plat::mm::CurlHttpOptions http_options;
    http_options.ca_file = folder.host("service.pem");
    const auto http = plat::mm::make_curl_http_client(http_options);
    const std::string page = service.pages_address() + "/password/Enc.aspx?cry=1&cod=1";
    // Twenty visits against a limit of eight: a full table must not turn a visitor away.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(http->get(page).result, plat::mm::http_ok) << i;
    EXPECT_EQ(service.control("reminder_keys"), "ok 8");
    // The first keys are now 59 s old, just under their 60 s, so the new one finds a full table
    // and the count stays at 8.
    now->store(559.0);
    ASSERT_EQ(http->get(page).result, plat::mm::http_ok);
    EXPECT_EQ(service.control("reminder_keys"), "ok 8");
    // Keys from 500 are 61 s old and expire; the one from 559 is 2 s old. No visit is needed for
    // the count to drop.
    now->store(561.0);
    EXPECT_EQ(service.control("reminder_keys"), "ok 1") << "only the key made at 559 s is still young";
    ASSERT_EQ(http->get(page).result, plat::mm::http_ok);
    EXPECT_EQ(service.control("reminder_keys"), "ok 2");
}

// Texts that clients sent come back in control answers; a line break in
// one must not pass for a further answer.
TEST(MatchmakingServiceControlTest, ClientTextsStayOnTheirAnswersLine)
{
    MatchmakingServiceRig rig;
    PresenceClient presence(rig.endpoint());
    presence.set_profile_info(1801, "de\nok forged\r\nok");
    // An answer of bare "ok" means that no profile text has arrived yet.
    ASSERT_TRUE(
        rig.run_until([&] { presence.process(); }, [&] { return rig.control("profile_infos") != "ok"; }));
    // Each line break character becomes one space, so "\r\n" leaves two. The accounts command
    // after it shows that answers and commands are still in step.
    EXPECT_EQ(control_over_tcp(rig, "secret Qx7pLm\nprofile_infos\naccounts\n"),
              "ok\nok 1801 de ok forged  ok;\nok 0\n");
}

// Hands the checks a clock that moves only when a test changes now, so waits of seconds cost no
// real time.
class AvailabilityTest : public ::testing::Test
{
  protected:
    double now = 100.0;
    plat::mm::AvailabilityCheck::Clock clock = [this] { return now; };
};

TEST_F(AvailabilityTest, NoServiceIsNotAvailableAtOnce)
{
    for (const char* host : {"", "not-an-address"}) {
        plat::mm::AvailabilityCheck check(host, 5000, clock);
        check.start("vornsheld");
        // The first poll already has the result, and the clock has not moved, so no waiting period
        // is involved.
        EXPECT_EQ(check.poll(), plat::mm::availability_unavailable) << host;
    }
}

TEST_F(AvailabilityTest, TheServiceAnswersTheProbe)
{
    MatchmakingServiceRig rig;
    for (int answer : {1, 2, 3}) {
        ASSERT_EQ(rig.control("availability " + std::to_string(answer)), "ok");
        // A check keeps its first answer, so each value needs a check of its own.
        plat::mm::AvailabilityCheck check(rig.service.address(), rig.service.port(), clock);
        check.start("vornsheld");
        // 0 is what poll returns while waiting, so the loop ends at the first real answer.
        int result = 0;
        ASSERT_TRUE(rig.run_until([&] { result = check.poll(); }, [&] { return result != 0; }));
        EXPECT_EQ(result, answer);
        EXPECT_EQ(check.poll(), answer) << "the answer is kept";
    }
}

// A UDP socket on a loopback address of its own, standing in for the
// service's probe port or for a stranger.
struct AvailabilityTestSocket
{
    explicit AvailabilityTestSocket(const char* host)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        inet_pton(AF_INET, host, &where.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
        // bind was given port 0; this reads back the port the system chose.
        socklen_t size = sizeof where;
        getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
        port = ntohs(where.sin_port);
        // Limits a blocking receive to five seconds, so a probe that never comes fails the test
        // instead of hanging it.
        timeval wait{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~AvailabilityTestSocket() { ::close(fd); }
    void send_to(const sockaddr_in& to, std::string_view text) const
    {
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    int fd = -1;
    int port = 0;
};

// Anyone can send to the check's port: only the service's own address and
// port can answer it, so a forged "not available" does not shut the game
// out of matchmaking.
TEST_F(AvailabilityTest, OnlyTheServicesOwnAnswerCounts)
{
    const AvailabilityTestSocket service("127.0.0.3");
    const AvailabilityTestSocket stranger("127.0.0.4");
    // Same address as the service but another port, to show that matching the address alone is not
    // enough.
    const AvailabilityTestSocket same_host("127.0.0.3");
    plat::mm::AvailabilityCheck check("127.0.0.3", service.port, clock);
    check.start("vornsheld");
    char probe[256];
    // Filled with the check's own address, which is the target for the genuine and the forged
    // answers alike.
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t got =
        ::recvfrom(service.fd, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(probe, static_cast<std::size_t>(got)), std::string(plat::mm::probe_prefix) + "vornsheld");

    const std::string down = std::string(plat::mm::answer_prefix) + "3";
    stranger.send_to(from, down);
    same_host.send_to(from, down);
    EXPECT_EQ(check.poll(), plat::mm::availability_waiting);
    // The forged answers were sent before this one, so a check that accepted them would end on 3
    // in the loop below, not on 1.
    service.send_to(from, std::string(plat::mm::answer_prefix) + "1");
    int answer = 0;
    // Gives the answer about a second to arrive; after that, answer is still 0 and the comparison
    // fails.
    for (int i = 0; i < 1000 && answer == 0; ++i) {
        answer = check.poll();
        if (answer == 0)
            ::usleep(1000);
    }
    EXPECT_EQ(answer, plat::mm::availability_available);
}

// The clock runs from 100 to 102, where the probe is repeated, and then to 104, where the second
// wait is over. At 103.9 the check must still be waiting.
TEST_F(AvailabilityTest, SilenceCountsAsAvailableAfterTwoWaits)
{
    MatchmakingServiceRig rig;
    ASSERT_EQ(rig.control("availability silent"), "ok");
    plat::mm::AvailabilityCheck check(rig.service.address(), rig.service.port(), clock);
    check.start("vornsheld");
    // Silence is measured on the test's clock, so real time passing here changes nothing.
    rig.settle([&] { EXPECT_EQ(check.poll(), 0); });
    now += 2.0;
    EXPECT_EQ(check.poll(), 0) << "the probe is sent again";
    rig.settle([&] { EXPECT_EQ(check.poll(), 0); });
    now += 1.9;
    EXPECT_EQ(check.poll(), 0);
    // Completes the second two seconds; reaching the end of the wait is enough.
    now += 0.1;
    EXPECT_EQ(check.poll(), plat::mm::availability_available);
}

} // namespace

namespace {

// Many players log in and out of one service, a wave at a time; every login
// is answered exactly once and the service ends with nobody connected.
TEST(MatchmakingServiceLoadTest, EveryLoginOfManyClientsIsAnswered)
{
    MatchmakingServiceRig rig;
    constexpr int players = 200; // bench/matchmaking_login_bench.cpp runs a thousand
    // Number of clients connected at the same time; 200 players make two waves.
    constexpr int wave = 100;
    int answered_ok = 0;
    int answered_twice = 0;
    for (int first = 0; first < players; first += wave) {
        // Clients are held by pointer, so they stay in place while the vector grows.
        std::vector<std::unique_ptr<ChatClient>> clients;
        std::vector<int> answers(wave, 0);
        for (int i = 0; i < wave; ++i) {
            clients.push_back(std::make_unique<ChatClient>(rig.endpoint()));
            // The index is captured by value, since the loop variable has changed by the time the
            // handler runs.
            clients.back()->connect("Player" + std::to_string(first + i), nullptr, [&, i](bool ok, int) {
                // Tested before the increment, so the first answer adds nothing and each further
                // one adds 1.
                answered_twice += answers[i] > 0;
                ++answers[i];
                answered_ok += ok;
            });
        }
        auto step_all = [&] {
            for (auto& client : clients)
                client->think();
        };
        ASSERT_TRUE(rig.run_until(
            step_all,
            [&] { return std::all_of(answers.begin(), answers.end(), [](int a) { return a > 0; }); }))
            << "wave from " << first;
        for (auto& client : clients)
            client->disconnect();
        // One more step after disconnect, before the clients are destroyed at the end of the wave.
        step_all();
    }
    // Sessions end on the service's side in its own time, so the count is awaited rather than read
    // once.
    ASSERT_TRUE(rig.run_until([] {}, [&] { return rig.control("sessions") == "ok 0"; }));
    EXPECT_EQ(answered_ok, players);
    EXPECT_EQ(answered_twice, 0);
    EXPECT_EQ(rig.control("clients"), "ok 0");
}

} // namespace
