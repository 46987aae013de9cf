/*
 * Runs the matchmaking service for the scripts: it polls until the service answers, starts a chat
 * client and a presence client, and turns their callbacks into queued events. Control comes from
 * update(), which decides the state, pumps both clients and the game socket and then delivers the
 * queue, and from keep_alive(), which does the same without delivery. Script calls mostly check
 * state_ first, because chat_ and presence_ exist only after start_service(). Network hooks must
 * report the configuration before the service can start. Passwords are wiped along the way, and
 * the new-user steps pass one shared chain from callback to callback.
 */
#include "matchmaking/matchmaking.h"

#include "matchmaking/password_reminder.h"
#include "platform/matchmaking/nick_rules.h"
#include "platform/matchmaking/service_protocol.h"
#include "script/script_vector.h"
#include "script/static_member_set.h"
#include "utility/static_run_container.h"

#include <chrono>
#include <thread>

namespace tvx {

// The container takes a plain function with no object, so the callback finds its instance here;
// null means there is nothing to keep alive.
Gamespy* Gamespy::current_ = nullptr;

namespace {

// A steady clock has an arbitrary zero but is not moved by wall-clock changes, so only differences
// between two readings mean anything.
double monotonic_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Fills just the hooks the caller left empty, so a test can replace the clock alone and keep the
// other defaults.
Gamespy::Setup completed(Gamespy::Setup setup)
{
    if (!setup.clock)
        setup.clock = monotonic_seconds;
    if (!setup.sleep)
        setup.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    if (!setup.blocking_round)
        setup.blocking_round = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    if (!setup.http) {
        // The factory outlives this function and the moved setup, so it captures its own copy of
        // the path rather than a reference.
        const std::string ca_file = setup.config.endpoint.ca_file;
        setup.http = [ca_file] {
            plat::mm::CurlHttpOptions options;
            options.ca_file = ca_file;
            return plat::mm::make_curl_http_client(options);
        };
    }
    // Overrides whatever name the caller put in the endpoint, so it agrees with the name given to
    // the availability check.
    setup.config.endpoint.game_name = Gamespy::game_name;
    return setup;
}

// Leaves the clock, the waits and the HTTP factory empty; completed() supplies them when the
// constructor runs.
Gamespy::Setup setup_from_environment()
{
    Gamespy::Setup setup;
    setup.config = plat::mm::service_config_from_environment();
    return setup;
}

// Kinds count from 1, hence the shift: 1 gives "peer_in_use" and 6 gives "peer_nick_too_long",
// while 0 or 7 gives an empty reason.
const char* nick_error_reason(int kind)
{
    static const char* const reasons[] = {"peer_in_use",
                                          "peer_invalid",
                                          "peer_unique_nick_expired",
                                          "peer_no_uniquenick",
                                          "peer_invalid_uniquenick",
                                          "peer_nick_too_long"};
    return kind >= 1 && kind <= 6 ? reasons[kind - 1] : "";
}

// Unlike the nick errors, these kinds count from 0: 0 is "peer_disconnected", 2 is
// "peer_login_failed", and -1 or 3 gives an empty reason.
const char* connect_failure_reason(int kind)
{
    static const char* const reasons[] = {"peer_disconnected", "peer_nick_error", "peer_login_failed"};
    return kind >= 0 && kind <= 2 ? reasons[kind] : "";
}

// Packs the words into one event argument, since an event carries plain texts: "Rook1" and "Rook2"
// become "Rook1 Rook2", and an empty list gives "".
std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

} // namespace

// The new-user chain's own copy of what it was asked, wiped when the chain
// ends whichever way it ends.
struct Gamespy::NewUserChain
{
    std::string email;
    std::string nick;
    std::string password;
    ~NewUserChain()
    {
        plat::mm::wipe(email);
        plat::mm::wipe(password);
    }
};

// The keys are read here and then passed on, so hooks installed earlier still see the same
// element. next_ is never null, as a null successor is replaced by the do-nothing hooks.
void MatchmakingNetworkHooks::load_matchmaking_keys(const XMLNode& element)
{
    owner_.load_key_definitions(element);
    next_->load_matchmaking_keys(element);
}

// Only raises the flag; decide() reads it at a later update, which is when the clients are really
// made.
void MatchmakingNetworkHooks::matchmaking_configured()
{
    owner_.set_configured();
    next_->matchmaking_configured();
}

// Query and negotiation datagrams end here and are not passed to the next hooks, unlike the
// configuration calls above.
void MatchmakingNetworkHooks::matchmaking_query(const Datagram& datagram)
{
    owner_.take_query_datagram(datagram);
}

void MatchmakingNetworkHooks::matchmaking_negotiation(const Datagram& datagram)
{
    owner_.take_negotiation_datagram(datagram);
}

Gamespy::Gamespy() : Gamespy(setup_from_environment()) {}

// The availability check is built from setup_, so setup_ must stay declared before availability_
// in the class: members are built in declaration order, not in the order of this list.
Gamespy::Gamespy(Setup setup)
    : setup_(completed(std::move(setup))),
      availability_(setup_.config.endpoint.host, setup_.config.endpoint.port, setup_.clock)
{
    register_standard_keys();
    availability_.start(game_name);
    // Counts construction as an update, so keep_alive() does nothing during the first second.
    last_update_ = setup_.clock();
    // The newest object takes over the keep-alive callback from an older one.
    current_ = this;
    StaticRunContainer::add(&Gamespy::keep_alive_callback);
}

Gamespy::~Gamespy()
{
    StaticRunContainer::remove(&Gamespy::keep_alive_callback);
    // A newer object may have replaced this one, and its pointer must survive this destructor.
    if (current_ == this)
        current_ = nullptr;
    if (chat_)
        chat_->shutdown();
    if (presence_)
        presence_->destroy();
}

void Gamespy::keep_alive_callback()
{
    if (current_ != nullptr)
        current_->keep_alive();
}

// An update made here can be the very first one, in which case it also does the long availability
// wait. The test is strict: with the last update at 10.0, a call at 11.0 does nothing and one at
// 11.5 updates.
void Gamespy::keep_alive()
{
    if (setup_.clock() - last_update_ > 1.0)
        update(false);
}

// Leaves the undecided state only on a definite answer. The first call may block while it polls;
// later calls poll once and return, so a slow service costs later frames no waiting.
void Gamespy::decide()
{
    const double started = setup_.clock();
    const bool first = first_update_;
    // Cleared before the loop, so the long wait is spent once even if the service turns out to be
    // there but the configuration is not.
    first_update_ = false;
    for (;;) {
        const int answer = availability_.poll();
        if (answer == plat::mm::availability_available) {
            // Without the network configuration the service waits: ask
            // again at the next update.
            if (configured_)
                start_service();
            return;
        }
        // A temporary outage is treated like a lasting one: update() calls decide() only while
        // undecided, so no further poll follows.
        if (answer == plat::mm::availability_unavailable ||
            answer == plat::mm::availability_temporarily_unavailable) {
            state_ = unavailable;
            return;
        }
        // With no answer yet the state stays undecided. On the first call the loop goes round
        // about every 10 ms until 4.5 seconds have passed, roughly 450 polls at most.
        if (!first || setup_.clock() - started >= first_wait_seconds)
            return;
        setup_.sleep(10);
    }
}

// The handlers are attached before the state becomes running, so no client is pumped by update()
// without them. They capture this, which works because this object owns both clients.
void Gamespy::start_service()
{
    state_ = starting;
    chat_ = std::make_unique<plat::mm::ChatClient>(setup_.config.endpoint);
    chat_->on_disconnected = [this](const std::string& reason) {
        // Forgets the room before queueing the event, so a script that hears of the disconnection
        // no longer finds itself in a room.
        room_ = no_room;
        post_event("disconnected", {reason});
    };
    chat_->on_room_event = [this](int type, const std::string& event,
                                  const std::vector<std::string>& arguments) {
        on_room_event(type, event, arguments);
    };
    chat_->on_roster = [this](int) { post_event("player_list_refreshed"); };
    presence_ = std::make_unique<plat::mm::PresenceClient>(setup_.config.endpoint);
    presence_->on_error = [this](const std::string& error) { post_event("gp_error", {error}); };
    // Must come before the group refresh below, since members ask the service nothing outside the
    // running state.
    state_ = running;
    // Scripts find the group rooms listed without asking first.
    refresh_group_list();
}

// One step of the service. A first call can go from undecided to running and pump the new clients
// in the same pass; with deliver_events false the events simply stay queued.
void Gamespy::update(bool deliver_events)
{
    if (state_ == undecided)
        decide();
    // Read after decide(), so the time spent waiting for availability does not count as time since
    // the last update.
    last_update_ = setup_.clock();
    if (state_ == unavailable) {
        // The service never comes: what members posted would wait for ever.
        events_.clear();
        return;
    }
    // Still undecided, so there are no clients to pump. Queued events are kept, as the service may
    // yet start.
    if (state_ != running)
        return;
    // Pumping comes before delivery, so events posted by handlers during these calls can reach the
    // scripts in this same update.
    presence_->process();
    chat_->think();
    think_game_socket();
    // Scripts hear of events only once the service runs; until then they
    // wait in the queue.
    if (deliver_events)
        deliver();
}

// Accepts events in every state and calls no script itself, so it can be used from inside client
// callbacks.
void Gamespy::post_event(const char* name, std::vector<std::string> arguments)
{
    events_.push_back({script::idstring(name), std::move(arguments)});
}

// Hands the queued events to the callback object in order. An event with no callback object, or
// with no method of its name, is dropped rather than kept.
void Gamespy::deliver()
{
    std::deque<MatchmakingEvent> delivering;
    // Swapping fixes the batch: a callback that posts an event each time it runs cannot keep this
    // loop going for ever.
    delivering.swap(events_);
    // Events posted by the callbacks wait in events_ for the next delivery.
    while (!delivering.empty()) {
        // Moved out whole, so its name and arguments stay valid whatever the callback does to the
        // queue.
        MatchmakingEvent event = std::move(delivering.front());
        delivering.pop_front();
        // nil, false and 0 stand for "no callback object" as void does.
        if (!callback_.to_boolean())
            continue;
        const script::ScriptValue method = callback_.member(event.name, false);
        if (!method.to_boolean())
            continue;
        script::ScriptValueVector arguments;
        for (const std::string& argument : event.arguments)
            arguments.emplace_back(argument);
        // The event whose callback threw is already popped and is not retried. If b and c remain
        // and the callbacks posted d, pushing c and then b to the front leaves b, c, d.
        try {
            method.invoke(arguments);
        } catch (...) {
            // The rest is delivered next time, in order and before anything
            // the callbacks posted.
            for (auto at = delivering.rbegin(); at != delivering.rend(); ++at)
                events_.push_front(std::move(*at));
            throw;
        }
    }
}

bool Gamespy::is_valid_nick(const std::string& nick)
{
    return plat::mm::valid_nick(nick);
}

bool Gamespy::is_valid_email(const std::string& email)
{
    return plat::mm::valid_email(email);
}

std::string Gamespy::fix_nick(const std::string& nick)
{
    return plat::mm::repair_nick(nick);
}

// A bad nick is reported in any state, while a good one outside the running state is ignored
// without an event.
void Gamespy::connect(const std::string& nick)
{
    if (!is_valid_nick(nick)) {
        post_event("connect_failed", {"nick_invalid"});
        return;
    }
    if (state_ != running)
        return;
    // An attempt is still open, typically after a "nick_error" event. The new nick is offered to
    // that attempt instead of starting a second one: connect("Rook"), refusal, connect("Rook2") is
    // one connection.
    if (connecting_) {
        chat_->retry_nick(nick);
        return;
    }
    connect_with(false, nick, {});
}

// The password is this function's own copy, so each early return has to wipe it. The email plays
// no part in the login.
void Gamespy::connect_user(const std::string& /*email*/, const std::string& nick, std::string password)
{
    if (!is_valid_nick(nick)) {
        plat::mm::wipe(password);
        post_event("connect_failed", {"nick_invalid"});
        return;
    }
    if (!plat::mm::valid_password(password)) {
        plat::mm::wipe(password);
        post_event("connect_failed", {"password_invalid"});
        return;
    }
    if (state_ != running) {
        plat::mm::wipe(password);
        return;
    }
    connect_with(true, nick, std::move(password));
}

// Common end of both connection forms. The attempt stays open through any number of nick refusals
// and is closed by the done handler.
void Gamespy::connect_with(bool login, const std::string& nick, std::string password)
{
    // Leaves connecting_ set on purpose, so the script's next connect() goes to retry_nick. The
    // event carries the refused nick, the reason and the suggestions as one text.
    auto nick_error = [this](int kind, const std::string& refused,
                             const std::vector<std::string>& suggestions) {
        post_event("nick_error", {refused, nick_error_reason(kind), joined(suggestions)});
    };
    auto done = [this](bool ok, int failure) {
        connecting_ = false;
        if (ok)
            post_event("connect_succeeded");
        else
            post_event("connect_failed", {connect_failure_reason(failure)});
    };
    // Set before the client is asked: if the done handler ran within the call, setting it
    // afterwards would leave the attempt marked open for good.
    connecting_ = true;
    if (login)
        chat_->connect_login(login_namespace, "", nick, nick, std::move(password), nick_error, done);
    else
        chat_->connect(nick, nick_error, done);
    // A moved-from string has unspecified content and may still hold characters, so it is wiped
    // even after the move.
    plat::mm::wipe(password);
}

void Gamespy::disconnect()
{
    if (state_ != running)
        return;
    chat_->disconnect();
    // Leaving chat leaves every room with it.
    room_ = no_room;
}

// The state is tested first because chat_ is null until the service has started.
bool Gamespy::is_connected() const
{
    return state_ == running && chat_->connected();
}

std::string Gamespy::nick() const
{
    return state_ == running ? chat_->nick() : std::string();
}

void Gamespy::change_nick(const std::string& nick)
{
    if (state_ != running)
        return;
    // Success reports the new nick; failure reports the nick the chat client has at that moment,
    // so scripts can put their display back.
    chat_->change_nick(nick, [this](bool ok, const std::string& /*old_nick*/, const std::string& new_nick) {
        if (ok)
            post_event("change_nick_succeeded", {new_nick});
        else
            post_event("change_nick_failed", {chat_->nick()});
    });
}

// The result code is ignored: a failure with no nicks still posts the event, just without
// arguments. The list is cut to its first 64 entries, so 70 suggestions give 64 and 3 give 3.
void Gamespy::suggest_unique_nick(const std::string& nick)
{
    if (state_ != running)
        return;
    presence_->suggest_unique_nicks(nick, [this](int, const std::vector<std::string>& nicks) {
        std::vector<std::string> arguments(nicks.begin(),
                                           nicks.begin() + std::min(nicks.size(), max_suggestions));
        post_event("suggest_unique_nick", std::move(arguments));
    });
}

// Starts a chain of requests, each sent from the previous one's callback. A known email goes to
// new_user_nicks(), an unknown one straight to new_user_search(), and a free nick ends in
// new_user_create(). The callbacks share ownership of the chain, so it lives until the last of
// them is gone.
void Gamespy::new_user(const std::string& email, const std::string& nick, std::string password)
{
    auto chain = std::make_shared<NewUserChain>();
    chain->email = email;
    chain->nick = nick;
    chain->password = std::move(password);
    plat::mm::wipe(password);
    // Input is checked before the state, so a fault is reported even when the service is not
    // running. Just the first fault is posted, in the order email, nick, password.
    if (!is_valid_email(chain->email)) {
        post_event("new_user_failed", {"email_invalid"});
        return;
    }
    if (!is_valid_nick(chain->nick)) {
        post_event("new_user_failed", {"nick_invalid"});
        return;
    }
    if (!plat::mm::valid_password(chain->password)) {
        post_event("new_user_failed", {"password_invalid"});
        return;
    }
    if (state_ != running)
        return;
    const int sent = presence_->is_valid_email(chain->email, [this, chain](int result, bool known) {
        if (result != 0)
            post_event("new_user_failed", {"gpIsValidEmail: unknown gamespy error"});
        else if (known)
            new_user_nicks(chain);
        else
            new_user_search(chain);
    });
    // The request could not be sent, so the failure is reported from here.
    if (sent == plat::mm::PresenceClient::result_network)
        post_event("new_user_failed", {"network_error"});
}

// Checks whether the existing account already has the wanted nick, in which case there is nothing
// to create.
void Gamespy::new_user_nicks(const std::shared_ptr<NewUserChain>& chain)
{
    presence_->user_nicks(chain->email, chain->password,
                          [this, chain](int result, const plat::mm::PresenceClient::NickList& nicks) {
                              if (result != 0) {
                                  post_event("new_user_failed", {"gpGetUserNicks: unknown gamespy error"});
                                  return;
                              }
                              // The email is known at this point, so an empty list is taken to
                              // mean that the password did not match.
                              if (nicks.empty()) {
                                  post_event("new_user_failed", {"wrong_password"});
                                  return;
                              }
                              // For the wanted nick "Rook": an entry with unique nick "Rook"
                              // succeeds at once, and one with "Rook7" fails as not unique. An
                              // entry without a unique nick, or no entry for "Rook" at all, goes
                              // on to the search.
                              for (const auto& [nick, unique] : nicks) {
                                  if (nick != chain->nick)
                                      continue;
                                  if (unique && *unique == chain->nick) {
                                      post_event("new_user_succeeded");
                                      return;
                                  }
                                  if (unique) {
                                      post_event("new_user_failed", {"nick_not_unique"});
                                      return;
                                  }
                                  break;
                              }
                              new_user_search(chain);
                          });
}

// Any match at all means that somebody holds the nick; creation is tried only after an empty
// answer.
void Gamespy::new_user_search(const std::shared_ptr<NewUserChain>& chain)
{
    presence_->profile_search(
        chain->nick, [this, chain](int result, const std::vector<std::string>& matches) {
            if (result != 0)
                post_event("new_user_failed", {"gpProfileSearch: unknown gamespy error"});
            else if (!matches.empty())
                post_event("new_user_failed", {"nick_not_unique"});
            else
                new_user_create(chain);
        });
}

// The nick is sent twice, so the new account has the same text for both, which is the pairing
// new_user_nicks() accepts as success.
void Gamespy::new_user_create(const std::shared_ptr<NewUserChain>& chain)
{
    presence_->new_user(chain->nick, chain->nick, chain->email, chain->password, [this, chain](int code) {
        switch (code) {
        case 0:
            post_event("new_user_succeeded");
            break;
        case 513:
            post_event("new_user_failed", {"bad_nick"});
            break;
        case 514:
            post_event("new_user_failed", {"bad_password"});
            break;
        case 515:
            post_event("new_user_failed", {"uniquenick_invalid"});
            break;
        case 516:
            post_event("new_user_failed", {"uniquenick_inuse"});
            break;
        // Keeps the number in the text, so code 520 reaches the scripts as "unknown error 520".
        default:
            post_event("new_user_failed", {"unknown error " + std::to_string(code)});
            break;
        }
    });
}

// Blocks the caller until the reminder has been tried. A given email is used directly; an empty
// one is replaced by the token found for the nick.
void Gamespy::send_password_reminder(const std::string& template_name, const std::string& email,
                                     const std::string& nick)
{
    if (state_ != running)
        return;
    // Declared before the reminder, which works through it, so it is destroyed after it.
    std::unique_ptr<plat::mm::HttpClient> http = setup_.http();
    PasswordReminder reminder(*http, setup_.config.pages_address);
    // Evaluation stops at the first failing step, so reminder.error() is read right after that
    // step.
    if (!reminder.init(false, "", 1, 1) || !reminder.request_encoding()) {
        post_event("send_password_reminder_failed", {"unknown_reason", reminder.error()});
        return;
    }
    std::string address = email;
    if (address.empty()) {
        // The service answers an account token, never the address behind a
        // nick; the reminder page takes the token in the address's place.
        // The lookup owns what its answer writes: when the wait below gives
        // up first, the answer still arrives later, after this call ended.
        struct Lookup
        {
            bool finished = false;
            std::string token;
        };
        const auto lookup = std::make_shared<Lookup>();
        presence_->profile_search(nick, [lookup](int result, const std::vector<std::string>& matches) {
            lookup->finished = true;
            // Exactly one match is accepted. With none or several the token stays empty, and the
            // call ends in "nick_not_found" instead of picking an account.
            if (result == 0 && matches.size() == 1)
                lookup->token = matches.front();
        });
        const double deadline = setup_.clock() + blocking_timeout_seconds;
        // The presence connection is pumped by hand because no update() runs during this wait.
        // Other presence handlers may run here too, but what they post stays queued for the next
        // delivery.
        while (!lookup->finished && setup_.clock() < deadline) {
            setup_.blocking_round();
            presence_->process();
        }
        // A timeout, a failed search and an ambiguous nick all end up as an empty address and
        // share one event.
        address = lookup->finished ? lookup->token : std::string();
        if (address.empty()) {
            post_event("send_password_reminder_failed", {"nick_not_found"});
            return;
        }
    }
    if (reminder.send(template_name, address))
        post_event("send_password_reminder_succeeded");
    else
        post_event("send_password_reminder_failed", {"send_error", reminder.error()});
}

// Binds the names scripts use to the C++ members. The strings are the scripts' interface, so a C++
// member can be renamed freely but its string cannot. Most entries only forward their arguments.
void Gamespy::register_members(script::MemberTable& table)
{
    using script::add_member;
    add_member(table, "available", [](Gamespy& g) { return g.available(); });
    add_member(table, "connect", [](Gamespy& g, std::string nick) { g.connect(nick); });
    add_member(table, "disconnect", [](Gamespy& g) { g.disconnect(); });
    add_member(table, "is_connected", [](Gamespy& g) { return g.is_connected(); });
    add_member(table, "fix_nick", [](Gamespy&, std::string nick) { return fix_nick(nick); });
    add_member(table, "change_nick", [](Gamespy& g, std::string nick) { g.change_nick(nick); });
    add_member(table, "nick", [](Gamespy& g) { return g.nick(); });
    // The password is moved onwards, as new_user() takes its own copy by value and wipes it.
    add_member(table, "new_user", [](Gamespy& g, std::string email, std::string nick, std::string password) {
        g.new_user(email, nick, std::move(password));
    });
    add_member(table, "connect_user",
               [](Gamespy& g, std::string email, std::string nick, std::string password) {
                   g.connect_user(email, nick, std::move(password));
               });
    add_member(table, "suggest_unique_nick",
               [](Gamespy& g, std::string nick) { g.suggest_unique_nick(nick); });
    // deliver() looks at the callback object afresh for each event, so an object set from inside a
    // callback receives the rest of the same batch.
    add_member(table, "set_callback_object",
               [](Gamespy& g, script::ScriptValue object) { g.set_callback_object(object); });
    add_member(table, "send_password_reminder",
               [](Gamespy& g, std::string template_name, std::string email, std::string nick) {
                   g.send_password_reminder(template_name, email, nick);
               });

    add_member(table, "set_server_key",
               [](Gamespy& g, std::string key, std::string value) { g.set_server_key(key, value); });
    add_member(table, "set_player_key", [](Gamespy& g, int index, std::string key, std::string value) {
        g.set_player_key(index, key, value);
    });
    add_member(table, "set_team_key", [](Gamespy& g, int index, std::string key, std::string value) {
        g.set_team_key(index, key, value);
    });
    add_member(table, "set_num_game_players", [](Gamespy& g, int count) { g.set_num_game_players(count); });
    add_member(table, "set_num_game_teams", [](Gamespy& g, int count) { g.set_num_game_teams(count); });
    add_member(table, "start_reporting", [](Gamespy& g) { g.start_reporting(); });
    add_member(table, "start_game", [](Gamespy& g) { g.start_game(); });
    add_member(table, "start_playing", [](Gamespy& g) { g.start_playing(); });
    add_member(table, "stop_game", [](Gamespy& g) { g.stop_game(); });
    add_member(table, "is_playing", [](Gamespy& g) { return g.is_playing(); });
    add_member(table, "public_address", [](Gamespy& g) { return g.public_address(); });
    add_member(table, "set_country_code", [](Gamespy& g, std::string code) { g.set_country_code(code); });
    add_member(table, "track_usage", [](Gamespy& g) { g.track_usage(); });

    add_member(table, "start_listing_games",
               [](Gamespy& g, std::string filter) { g.start_listing_games(filter); });
    add_member(table, "stop_listing_games", [](Gamespy& g) { g.stop_listing_games(); });
    add_member(table, "listing_games_progress", [](Gamespy& g) { return g.listing_games_progress(); });
    // Scripts get a newly built list, so later changes to the games do not alter it. The ids
    // become doubles, which hold every 32-bit integer exactly.
    add_member(table, "game_list", [](Gamespy& g) {
        auto* list = new script::ScriptVector(true);
        for (std::int32_t id : g.game_ids())
            list->push_back(script::ScriptValue(static_cast<double>(id)));
        return script::ScriptValue(list);
    });
    add_member(table, "game_exists", [](Gamespy& g, int id) { return g.game_exists(id); });
    // Bound to listed_game_name() because game_name is already the constant with this game's own
    // name.
    add_member(table, "game_name", [](Gamespy& g, int id) { return g.listed_game_name(id); });
    add_member(table, "game_name_to_id",
               [](Gamespy& g, std::string name) { return g.game_name_to_id(name); });
    add_member(table, "game_address", [](Gamespy& g, int id) { return g.game_address(id); });
    add_member(table, "game_update_keys", [](Gamespy& g, int id) { g.game_update_keys(id); });
    add_member(table, "game_key", [](Gamespy& g, int id, std::string key) { return g.game_key(id, key); });
    add_member(table, "game_player_key", [](Gamespy& g, int id, int player, std::string key) {
        return g.game_player_key(id, player, key);
    });
    add_member(table, "game_team_key",
               [](Gamespy& g, int id, int team, std::string key) { return g.game_team_key(id, team, key); });
    add_member(table, "game_ping", [](Gamespy& g, int id) { return g.game_ping(id); });

    add_member(table, "main_room", [](Gamespy& g) { return g.main_room(); });
    add_member(table, "room_name", [](Gamespy& g) { return g.room_name(); });
    add_member(table, "join_title_room", [](Gamespy& g) { g.join_title_room(); });
    // The three leave members share leave_room() and differ in the room kind they pass, so each
    // names the room it means to leave.
    add_member(table, "leave_title_room", [](Gamespy& g, std::string reason) { g.leave_title_room(reason); });
    add_member(table, "join_group_room", [](Gamespy& g, int id) { g.join_group_room(id); });
    add_member(table, "leave_group_room", [](Gamespy& g, std::string reason) { g.leave_group_room(reason); });
    add_member(table, "create_staging_room",
               [](Gamespy& g, std::string name, int max_players, std::string password) {
                   g.create_staging_room(name, max_players, password);
               });
    // The game is passed on as an untyped script value; join_staging_room() has to interpret it.
    add_member(table, "join_staging_room", [](Gamespy& g, script::ScriptValue game, std::string password) {
        g.join_staging_room(game, password);
    });
    add_member(table, "leave_staging_room",
               [](Gamespy& g, std::string reason) { g.leave_staging_room(reason); });
    add_member(table, "set_room_name", [](Gamespy& g, std::string name) { g.set_room_name(name); });
    add_member(table, "message_room", [](Gamespy& g, std::string message) { g.message_room(message); });
    add_member(table, "message_player",
               [](Gamespy& g, std::string nick, std::string message) { g.message_player(nick, message); });
    // start_service() already makes this request once, so scripts need it only to renew the list.
    add_member(table, "refresh_group_list", [](Gamespy& g) { g.refresh_group_list(); });
    add_member(table, "num_groups", [](Gamespy& g) { return g.num_groups(); });
    // Takes a position in the list, whereas join_group_room takes a group id; this member turns
    // the one into the other.
    add_member(table, "group_id", [](Gamespy& g, int index) { return g.group_id(index); });
    add_member(table, "group_name", [](Gamespy& g, int index) { return g.group_name(index); });
    add_member(table, "refresh_player_list", [](Gamespy& g) { g.refresh_player_list(); });
    add_member(table, "num_players", [](Gamespy& g) { return g.num_players(); });
    // Goes by position, with num_players as the count, while the player members below go by nick.
    add_member(table, "player", [](Gamespy& g, int index) { return g.player(index); });
    add_member(table, "kick_player",
               [](Gamespy& g, std::string nick, std::string reason) { g.kick_player(nick, reason); });
    add_member(table, "is_player_host", [](Gamespy& g, std::string nick) { return g.is_player_host(nick); });
    add_member(table, "player_flag",
               [](Gamespy& g, std::string nick, script::idstring flag) { return g.player_flag(nick, flag); });
    add_member(table, "player_ping", [](Gamespy& g, std::string nick) { return g.player_ping(nick); });
    add_member(table, "set_ready", [](Gamespy& g, bool ready) { g.set_ready(ready); });
    add_member(table, "are_all_ready", [](Gamespy& g) { return g.are_all_ready(); });
}

} // namespace tvx
