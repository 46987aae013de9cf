/*
 * Runs a matchmaking service inside one process: chat sessions and reminder pages over TLS, a
 * control channel of text lines, and a UDP socket for probes, server reports and NAT traffic. Each
 * step() waits for the sockets, accepts connections, answers datagrams and serves the sessions in
 * turn. Arrived bytes go through take() to the handler of their channel, which queues its replies
 * in the session's output for a later write. Detached sessions take the same path through
 * feed_detached(), with no socket. A session that ends is marked dead and freed later by sweep(),
 * because rooms and held requests keep plain pointers to it.
 */
#include "platform/matchmaking/service/loopback_service.h"

#include "platform/matchmaking/nick_rules.h"
#include "platform/matchmaking/service/master_list.h"
#include "platform/matchmaking/service_message.h"
#include "platform/matchmaking/service_protocol.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sqlite3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace plat::mm {

namespace {

std::string hex(const unsigned char* bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The size counts bytes, and each byte becomes two digits: 16 gives a nonce or salt of 32
// characters.
std::string random_hex(std::size_t bytes)
{
    std::vector<unsigned char> buffer(bytes);
    RAND_bytes(buffer.data(), static_cast<int>(bytes));
    return hex(buffer.data(), bytes);
}

// Splits at runs of whitespace, so doubled blanks vanish and an empty line gives an empty list.
// Free text comes apart here, and the commands that take it join the words again.
std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> list;
    std::string word;
    while (in >> word)
        list.push_back(word);
    return list;
}

// The words of the line from `first` on, joined by single blanks.
std::string rest_of(const std::string& line, std::size_t first)
{
    const std::vector<std::string> list = words(line);
    std::string rest;
    for (std::size_t i = first; i < list.size(); ++i)
        rest += (i > first ? " " : "") + list[i];
    return rest;
}

// Stored hashes with more rounds than this are not believed (a damaged
// row must not hold the service for hours).
constexpr std::int64_t max_hash_iterations = 10000000;

// Whether a dotted IPv4 address lies in 127.0.0.0/8.
bool is_loopback(const std::string& address)
{
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

// Opens a non-blocking IPv4 socket on the address and port; a stream socket also starts to listen.
// Port 0 lets the system choose, and bound_port() then tells the number. Each failure throws, and
// the later ones close the descriptor first because nobody else knows it yet.
int listen_on(const std::string& address, int port, int type)
{
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("cannot open a socket");
    const int one = 1;
    // Lets a restarted service take its port again while connections of the previous run still
    // linger in the system.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
        ::close(fd);
        throw std::runtime_error("bad service address \"" + address + "\"");
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 1024) != 0)) {
        // Kept before close(), which may overwrite errno and so spoil the message.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                                 std::strerror(error));
    }
    return fd;
}

int bound_port(int fd)
{
    sockaddr_in where{};
    socklen_t size = sizeof where;
    getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
    return ntohs(where.sin_port);
}

// Query values of "a=1&b=2", undecoded.
std::map<std::string, std::string> query_values(const std::string& query)
{
    std::map<std::string, std::string> values;
    std::size_t at = 0;
    // In "a=1&b=2" the first pair ends at 3 and the second at 7, which sets at to 8, past the size
    // of 7, and ends the loop. An empty query gives one empty pair, which has no '=' and is passed
    // over. A name that comes twice keeps its last value.
    while (at <= query.size()) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(at, end - at);
        const std::size_t equals = pair.find('=');
        if (equals != std::string::npos)
            values[pair.substr(0, equals)] = pair.substr(equals + 1);
        at = end + 1;
    }
    return values;
}

using Channel = LoopbackService::Channel;

// One connection of any channel. It goes from handshaken, through answering, to closing, when
// input is no longer read but the output still goes out, and then to dead, when it waits for
// sweep(). Some fields serve one channel only: the decoder, nick and rooms belong to chat, input
// to the web and control channels.
struct Session
{
    Channel channel = Channel::chat;
    int fd = -1;
    SSL* ssl = nullptr;
    bool handshaken = false;
    bool closing = false; // close once the output is written
    bool dead = false;
    bool detached = false; // no socket: fed by feed_detached()
    std::string input;     // web and control
    bool trusted = false;  // control: the secret key was given
    std::string output;    // plain bytes still to write
    MessageDecoder decoder;
    std::string nonce;
    // Set once the client has proved that it holds the game's secret, or from the start for a
    // session opened as titled. Until then take_chat() accepts nothing but a title message.
    bool titled = false;
    // The request id of a connect that waits for another nick, 0 when none does. A retry must
    // carry the same id.
    std::uint32_t connect_request = 0;
    bool connected = false;
    std::string nick;
    std::uint32_t peer_address = 0; // network byte order
    // Indexed by room type (0 title, 1 group, 2 staging), so a player can be in one room of each
    // type at a time. The pointers are not owned.
    struct ChatRoom* rooms[3] = {nullptr, nullptr, nullptr};
    // Stays -1 until the control command "ping" sets it.
    int ping = -1;
    // The running listing: its request, filter and keys, and what it last
    // sent of each game.
    std::uint32_t listing = 0;
    std::string listing_filter;
    std::vector<std::string> listing_keys;
    std::map<std::string, std::vector<std::string>> listed;
};

// A chat room: the title room, a group room or a player's staging room.
struct ChatRoom
{
    int type = 0;
    int id = 0;
    std::string name;
    std::string password;
    int max_players = 0;                           // 0: no limit
    int game_port = 0;                             // staging: the host's game socket
    std::vector<std::pair<Session*, int>> members; // with their flag words
};

} // namespace

// Holds the whole state and does the work; LoopbackService forwards to it. Nothing here is locked,
// so step(), control() and the calls for detached sessions must not run at the same time on
// different threads.
struct LoopbackService::Impl
{
    ServiceOptions options;
    Certificate certificate;
    SslContext context;
    sqlite3* database = nullptr;
    int chat_listener = -1;
    int web_listener = -1;
    int control_listener = -1;
    int probe_socket = -1;
    int port = 0;
    int web_port = 0;
    int control_port = 0;
    std::vector<std::unique_ptr<Session>> sessions;
    // Points into sessions, so sweep() has to remove an entry before it frees the session.
    std::map<int, Session*> detached_sessions;
    int next_detached = 1;

    // Test settings.
    int availability = 1; // 0: silent
    // Scripted nick errors, used up one per attempt: an error code first, then the suggestions.
    std::deque<std::vector<std::string>> nick_errors;
    // Scripted by the control channel and used up by the next connect that gets as far as
    // finish_connect(), or by the next login.
    std::optional<int> connect_failure;
    std::optional<int> new_user_code;
    bool hold = false;
    // Requests put aside while hold is on, in the order they came; turning hold off answers them.
    std::vector<std::pair<Session*, ServiceMessage>> held;
    std::vector<std::string> mails;
    struct ReminderKey
    {
        std::string key;
        double expires = 0.0;
    };
    std::map<std::string, ReminderKey> reminder_keys; // by cv
    MasterList master;
    std::vector<std::string> profile_infos; // "TYPE VALUE"
    std::vector<std::string> usages;        // "PRODUCT VERSION"
    ChatRoom title_room{0, 0, "title", {}, 0, 0, {}};
    // Sessions keep pointers to the rooms in these two maps. That works because std::map leaves an
    // entry where it is when others are added or erased.
    std::map<int, ChatRoom> group_rooms;
    // Keyed by the service's own running number. Players do not join by this number but by the
    // handle of the hosted game, which room_to_join() matches to a room through the game port.
    std::map<int, ChatRoom> staging_rooms;
    int next_staging = 1;
    std::optional<int> join_result;
    bool games_changed = false; // running listings have news to hear

    // Listings ------------------------------------------------------------

    // Sends the session's listing what changed since it last heard.
    void update_listing(Session& session)
    {
        std::map<std::string, std::vector<std::string>> now_listed;
        for (std::vector<std::string>& game : master.list(session.listing_filter, session.listing_keys)) {
            // The first field is the game's handle and serves as its identity. The row is compared
            // as a whole, so a single changed value sends the full row again.
            const std::string handle = game.at(0);
            const auto before = session.listed.find(handle);
            if (before == session.listed.end() || before->second != game)
                send(session, msg_game, session.listing, game);
            // send() took its own copy of the row, so it can be moved into the map now.
            now_listed.emplace(handle, std::move(game));
        }
        // If games 1 and 2 were listed before and 2 and 3 are now, the loop above sent 3, and 2
        // only if its row changed; this loop reports 1 as gone.
        for (const auto& [handle, game] : session.listed) {
            if (now_listed.count(handle) == 0)
                send(session, msg_game_gone, session.listing, {handle});
        }
        session.listed = std::move(now_listed);
    }

    // Closes the running listing by answering its request, then forgets the rows sent, so that the
    // next listing starts with complete rows. Id 0 means that no listing runs, and then nothing is
    // sent.
    void end_listing(Session& session)
    {
        if (session.listing != 0)
            send(session, msg_result, session.listing, {"0"});
        session.listing = 0;
        session.listed.clear();
    }

    // Rooms ---------------------------------------------------------------

    void push_roster(ChatRoom& room)
    {
        // The room's type and name, then nick, flag word and ping of each member in the order they
        // joined. A group room "Lobby" with one new player gives "1", "Lobby", "player1", "0",
        // "-1". Members get the full list each time, not the difference.
        std::vector<std::string> fields{std::to_string(room.type), room.name};
        for (const auto& [member, flags] : room.members) {
            fields.push_back(member->nick);
            fields.push_back(std::to_string(flags));
            fields.push_back(std::to_string(member->ping));
        }
        for (const auto& member : room.members)
            send(*member.first, msg_roster, 0, fields);
    }

    // Sends news to the members of one room, with the room type and the event name in front of the
    // arguments. The request id is 0 because the news answers no request. `except` leaves out the
    // player that caused the event, who learns of it in another way.
    void room_event(ChatRoom& room, const std::string& event, std::vector<std::string> arguments,
                    Session* except = nullptr)
    {
        std::vector<std::string> fields{std::to_string(room.type), event};
        fields.insert(fields.end(), arguments.begin(), arguments.end());
        for (const auto& member : room.members) {
            if (member.first != except)
                send(*member.first, msg_room_event, 0, fields);
        }
    }

    // Sends room news about `player` once to every session that shares a
    // room with it (the player too when `self`), naming the first room they
    // share.
    void tell_sharing(Session& player, const std::string& event, const std::vector<std::string>& arguments,
                      bool self, const Session* also_not = nullptr)
    {
        // The rooms are walked in type order and `told` remembers who has heard. Someone who
        // shares both the title room and a group room with the player gets one message, and it
        // names type 0.
        std::vector<Session*> told;
        for (ChatRoom* room : player.rooms) {
            if (room == nullptr)
                continue;
            std::vector<std::string> fields{std::to_string(room->type), event};
            fields.insert(fields.end(), arguments.begin(), arguments.end());
            for (const auto& member : room->members) {
                Session* other = member.first;
                if ((other == &player && !self) || other == also_not ||
                    std::find(told.begin(), told.end(), other) != told.end())
                    continue;
                told.push_back(other);
                send(*other, msg_room_event, 0, fields);
            }
        }
    }

    // The pointer reaches into the room's member list, so it holds only until somebody enters or
    // leaves the room. Null when the session is not a member.
    int* flags_in(ChatRoom& room, const Session& session)
    {
        for (auto& member : room.members) {
            if (member.first == &session)
                return &member.second;
        }
        return nullptr;
    }

    // Sets or clears the player's playing mark in every room it is in; the
    // rooms hear of each change.
    void set_playing(Session& session, bool playing)
    {
        for (ChatRoom* room : session.rooms) {
            int* flags = room != nullptr ? flags_in(*room, session) : nullptr;
            // A mark that already has the wanted value is passed over, so a repeated start or stop
            // causes no news.
            if (flags == nullptr || ((*flags & flag_playing) != 0) == playing)
                continue;
            *flags = playing ? (*flags | flag_playing) : (*flags & ~flag_playing);
            room_event(*room, "player_flags_changed", {session.nick});
            push_roster(*room);
        }
    }

    // Enters without any check; join() and the creation of a staging room make theirs beforehand.
    // The member is added before the roster goes out, so the newcomer sees itself in the list,
    // while "player_joined" goes to the others alone.
    void enter(Session& session, ChatRoom& room, int flags)
    {
        room.members.emplace_back(&session, flags);
        session.rooms[room.type] = &room;
        room_event(room, "player_joined", {session.nick}, &session);
        push_roster(room);
    }

    // Takes the session out of its room of that type; the others hear why.
    void leave_room(Session& session, int type, const std::string& reason, bool tell)
    {
        ChatRoom* room = session.rooms[type];
        if (room == nullptr)
            return;
        // Both links, from the session to the room and back, are cut before the news goes out. So
        // the player who leaves does not hear of it, and the new roster no longer shows it.
        session.rooms[type] = nullptr;
        std::erase_if(room->members, [&](const auto& member) { return member.first == &session; });
        if (tell) {
            room_event(*room, "player_left", {session.nick, reason});
            push_roster(*room);
        }
        // The last member to leave ends a staging room; the title room and the group rooms stay
        // when empty. `room` lies inside the erased entry and must not be used after this.
        if (room->type == 2 && room->members.empty())
            staging_rooms.erase(room->id);
    }

    // The title room ignores the id, and a group room is found by it. For a staging room the id is
    // the handle of a listed game: if that game reports from port 6500, the room whose host named
    // game port 6500 is meant, whatever number the room itself has.
    ChatRoom* room_to_join(int type, int id)
    {
        if (type == 0)
            return &title_room;
        if (type == 1) {
            const auto found = group_rooms.find(id);
            return found != group_rooms.end() ? &found->second : nullptr;
        }
        const MasterList::Game* game = master.find(id);
        if (type != 2 || game == nullptr)
            return nullptr;
        for (auto& [staging_id, room] : staging_rooms) {
            if (room.game_port == game->source.port)
                return &room;
        }
        return nullptr;
    }

    // Nicks are compared byte for byte, so case matters. A session that was dropped is no longer
    // connected and is not found, even while its last output is still being written.
    Session* connected_session(const std::string& nick)
    {
        for (auto& other : sessions) {
            if (other->connected && !other->dead && other->nick == nick)
                return other.get();
        }
        return nullptr;
    }

    // Answers 0 when the player is in, 7 when it is not connected, 5 when it already has a room of
    // that type, 9 when there is no such room, 4 for a wrong password and 1 for a full room. The
    // order of the checks decides which code a request with several problems gets.
    int join(Session& session, int type, int id, const std::string& password)
    {
        if (!session.connected)
            return 7;
        // A scripted result is used up by one join and no room is entered, whatever the code.
        if (join_result) {
            const int result = *join_result;
            join_result.reset();
            return result;
        }
        if (type < 0 || type > 2)
            return 9;
        if (session.rooms[type] != nullptr)
            return 5;
        ChatRoom* room = room_to_join(type, id);
        if (room == nullptr)
            return 9;
        // A room without a password takes players whatever password they send.
        if (!room->password.empty() && password != room->password)
            return 4;
        if (room->max_players > 0 && static_cast<int>(room->members.size()) >= room->max_players)
            return 1;
        enter(session, *room, type == 2 ? flag_staging : 0);
        return 0;
    }

    // Seconds on a clock that runs evenly but starts at no particular date, so the values serve
    // for differences alone. A clock given in the options takes its place, and then the expiry of
    // games and reminder keys follows that one.
    double now() const
    {
        if (options.clock)
            return options.clock();
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    void send_udp(const std::vector<UdpReply>& replies)
    {
        for (const UdpReply& reply : replies) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            // The address is kept in network byte order and goes in as it is; the port is kept in
            // host order and has to be converted.
            to.sin_addr.s_addr = reply.to.address;
            to.sin_port = htons(reply.to.port);
            ::sendto(probe_socket, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }

    ~Impl()
    {
        // Closing a session still queues news for the others in its rooms, so this happens while
        // all of the sessions exist.
        for (auto& session : sessions)
            close_session(*session);
        for (int fd : {chat_listener, web_listener, control_listener, probe_socket}) {
            if (fd >= 0)
                ::close(fd);
        }
        if (database != nullptr)
            sqlite3_close(database);
    }

    // SQLite ------------------------------------------------------------

    void exec(const char* sql)
    {
        char* error = nullptr;
        if (sqlite3_exec(database, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            // SQLite allocated the text, so it is copied here and then given back with
            // sqlite3_free() before the throw.
            const std::string text = error != nullptr ? error : "unknown error";
            sqlite3_free(error);
            throw std::runtime_error("account database: " + text);
        }
    }

    // Owns one prepared statement and finalizes it at the end of the scope. Texts from clients go
    // in through the "?" places, so SQLite reads them as data and not as SQL. Places count from 1,
    // result columns from 0.
    struct Statement
    {
        sqlite3_stmt* statement = nullptr;
        Statement(sqlite3* database, const char* sql)
        {
            // When the preparation fails, SQLite leaves the statement null, so the throw loses
            // nothing although the destructor will not run.
            if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) != SQLITE_OK)
                throw std::runtime_error(std::string("account database: ") + sqlite3_errmsg(database));
        }
        ~Statement() { sqlite3_finalize(statement); }
        Statement& bind(int index, const std::string& text)
        {
            // SQLITE_TRANSIENT makes SQLite copy the text during the call, which lets callers bind
            // temporary strings such as the result of password_hash().
            sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            return *this;
        }
        Statement& bind(int index, std::int64_t value)
        {
            sqlite3_bind_int64(statement, index, value);
            return *this;
        }
        // Moves to the next row. False means the end or an error alike, and the column readers may
        // be used only after it answered true.
        bool row() { return sqlite3_step(statement) == SQLITE_ROW; }
        std::string text(int column)
        {
            const unsigned char* value = sqlite3_column_text(statement, column);
            // A NULL column reads as an empty string here; is_null() tells the two apart.
            return value != nullptr ? reinterpret_cast<const char*>(value) : "";
        }
        bool is_null(int column) { return sqlite3_column_type(statement, column) == SQLITE_NULL; }
        std::int64_t integer(int column) { return sqlite3_column_int64(statement, column); }
    };

    void open_database()
    {
        // SQLite hands out a handle even when opening fails, and ~Impl() closes it.
        if (sqlite3_open(options.database.c_str(), &database) != SQLITE_OK)
            throw std::runtime_error("cannot open the account database \"" + options.database + "\"");
        // A UNIQUE column in SQLite accepts any number of NULLs, so profiles without a unique nick
        // do not clash with each other. The tables are made only when missing, so an existing
        // account file is kept.
        exec("CREATE TABLE IF NOT EXISTS accounts (id INTEGER PRIMARY KEY, email TEXT UNIQUE NOT NULL,"
             " salt TEXT NOT NULL, hash TEXT NOT NULL, iterations INTEGER NOT NULL);"
             "CREATE TABLE IF NOT EXISTS profiles (account INTEGER NOT NULL, nick TEXT NOT NULL,"
             " unique_nick TEXT UNIQUE);");
    }

    // PBKDF2 with HMAC-SHA-256; the 32 bytes come back as 64 hex digits. The salt goes in as its
    // hex text and not as the bytes behind it, so the stored text has to be fed in unchanged to
    // get the same hash again.
    std::string password_hash(const std::string& password, const std::string& salt, int iterations)
    {
        unsigned char digest[32];
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), sizeof digest, digest);
        std::string text = hex(digest, sizeof digest);
        OPENSSL_cleanse(digest, sizeof digest);
        return text;
    }

    // The account's id, or 0.
    std::int64_t account_of(const std::string& email)
    {
        Statement find(database, "SELECT id FROM accounts WHERE email = ?");
        find.bind(1, email);
        return find.row() ? find.integer(0) : 0;
    }

    bool password_matches(std::int64_t account, const std::string& password)
    {
        Statement find(database, "SELECT salt, hash, iterations FROM accounts WHERE id = ?");
        find.bind(1, account);
        if (!find.row())
            return false;
        const std::string expected = find.text(1);
        const std::int64_t iterations = find.integer(2);
        // Checked before the count is narrowed to int and before any hashing starts.
        if (iterations < 1 || iterations > max_hash_iterations)
            return false;
        const std::string salt = find.text(0);
        const std::string actual = password_hash(password, salt, static_cast<int>(iterations));
        // CRYPTO_memcmp() takes the same time wherever the texts differ, but it needs equal
        // lengths, so the sizes are compared first.
        const bool good = expected.size() == actual.size() &&
                          CRYPTO_memcmp(expected.data(), actual.data(), actual.size()) == 0;
        // A row hashed with fewer rounds than the service now asks for gets
        // the stronger hash while the password is at hand.
        if (good && iterations < options.hash_iterations) {
            // Salt, hash and round count are replaced in one statement, since all three are needed
            // to check the password next time. If the update fails, the old row still stands and
            // the password still counts as right.
            const std::string fresh_salt = random_hex(16);
            Statement update(database, "UPDATE accounts SET salt = ?, hash = ?, iterations = ? WHERE id = ?");
            update.bind(1, fresh_salt).bind(2, password_hash(password, fresh_salt, options.hash_iterations));
            update.bind(3, std::int64_t(options.hash_iterations)).bind(4, account);
            sqlite3_step(update.statement);
        }
        return good;
    }

    // Returns the existing account when the address is known, without a look at the password. The
    // handler of msg_new_user therefore checks the password before it calls this.
    std::int64_t add_account(const std::string& email, const std::string& password)
    {
        if (const std::int64_t existing = account_of(email))
            return existing;
        const std::string salt = random_hex(16);
        Statement insert(database,
                         "INSERT INTO accounts (email, salt, hash, iterations) VALUES (?, ?, ?, ?)");
        insert.bind(1, email).bind(2, salt).bind(3, password_hash(password, salt, options.hash_iterations));
        insert.bind(4, std::int64_t(options.hash_iterations));
        if (sqlite3_step(insert.statement) != SQLITE_DONE)
            throw std::runtime_error(std::string("account database: ") + sqlite3_errmsg(database));
        return sqlite3_last_insert_rowid(database);
    }

    // A parameter that is not bound stays NULL, which is how a profile without a unique nick is
    // stored. False when the row cannot be added, for example because the unique nick is taken.
    bool add_profile(std::int64_t account, const std::string& nick, const std::optional<std::string>& unique)
    {
        Statement insert(database, "INSERT INTO profiles (account, nick, unique_nick) VALUES (?, ?, ?)");
        insert.bind(1, account).bind(2, nick);
        if (unique)
            insert.bind(3, *unique);
        return sqlite3_step(insert.statement) == SQLITE_DONE;
    }

    bool unique_nick_taken(const std::string& unique)
    {
        Statement find(database, "SELECT 1 FROM profiles WHERE unique_nick = ?");
        find.bind(1, unique);
        return find.row();
    }

    // Set-up ------------------------------------------------------------

    void start()
    {
        // The upper bound is the one password_matches() applies to stored rows; hashes made with
        // more rounds would be refused at the next login.
        if (options.hash_iterations < 1 || options.hash_iterations > max_hash_iterations)
            throw std::runtime_error("hash iterations must lie in 1 to " +
                                     std::to_string(max_hash_iterations));
        for (const auto& [id, name] : options.groups) {
            if (id == 0 || name.empty())
                throw std::runtime_error("a group room needs an id other than 0 and a name");
            ChatRoom& room = group_rooms[id];
            room.type = 1;
            room.id = id;
            room.name = name;
        }
        open_database();
        // Without sockets the service works through detached sessions, take_probe() and control()
        // alone, and the port numbers stay 0.
        if (!options.listen)
            return;
        certificate =
            options.certificate ? *options.certificate : make_self_signed_certificate(options.address);
        context = make_server_context(certificate);
        chat_listener = listen_on(options.address, options.port, SOCK_STREAM);
        port = bound_port(chat_listener);
        // The UDP socket takes the number that the chat listener got, so a client needs to know
        // one port for both. With port 0 in the options that number exists only after the listener
        // is bound, which fixes this order.
        probe_socket = listen_on(options.address, port, SOCK_DGRAM);
        web_listener = listen_on(options.address, 0, SOCK_STREAM);
        web_port = bound_port(web_listener);
        if (options.control_channel) {
            // Whoever reaches the channel can make accounts and read the
            // reminder mails, so it stays on this machine and asks for the
            // game's key.
            if (options.secret.empty())
                throw std::runtime_error("the control channel needs the game's secret key");
            control_listener =
                listen_on(is_loopback(options.address) ? options.address : "127.0.0.1", 0, SOCK_STREAM);
            control_port = bound_port(control_listener);
        }
    }

    // Sessions ----------------------------------------------------------

    void close_session(Session& session)
    {
        // Takes the session out of its rooms first, because they hold plain pointers to it and it
        // may be freed at the next sweep(). The others there hear "disconnected" as the reason.
        for (int type = 0; type < 3; ++type)
            leave_room(session, type, "disconnected", session.rooms[type] != nullptr);
        if (session.ssl != nullptr) {
            // Sends TLS's closing notice without waiting for the peer's. OpenSSL does not allow
            // this call in the middle of a handshake.
            if (session.handshaken)
                SSL_shutdown(session.ssl);
            SSL_free(session.ssl);
            session.ssl = nullptr;
        }
        if (session.fd >= 0)
            ::close(session.fd);
        session.fd = -1;
        // Marked but not freed, since callers may be walking the session list or still hold a
        // reference. A second call on the same session finds nothing left to close.
        session.dead = true;
        session.connected = false;
        // Replies that were not written are lost here. drop() therefore sets closing instead of
        // calling this, so that its reason still gets out.
        OPENSSL_cleanse(session.output.data(), session.output.size());
        session.output.clear();
    }

    void accept_from(int listener, Channel channel)
    {
        // The listener does not block, so this takes the connections that are waiting and ends
        // when accept4() has no more to give.
        for (;;) {
            sockaddr_in peer{};
            socklen_t peer_size = sizeof peer;
            const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            const int one = 1;
            // Sends small messages at once instead of letting TCP hold them back to fill a packet.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Session& session = add_session(channel, peer.sin_addr.s_addr);
            session.fd = fd;
            if (channel != Channel::control) {
                session.ssl = SSL_new(context.get());
                if (session.ssl == nullptr || !attach_socket(session.ssl, fd)) {
                    // SSL_free() accepts null, so both failures share this path. The session was
                    // added just above, so it is the last in the list and in no room, and can be
                    // removed on the spot without sweep().
                    SSL_free(session.ssl);
                    session.ssl = nullptr;
                    session.fd = -1;
                    ::close(fd);
                    sessions.pop_back();
                    continue;
                }
                // Only picks the server's side of the handshake; serve() carries it out over the
                // following steps.
                SSL_set_accept_state(session.ssl);
            } else {
                // The control channel has no TLS, so there is no handshake to wait for.
                session.handshaken = true;
            }
        }
    }

    Session& add_session(Channel channel, std::uint32_t peer_address, bool titled = false)
    {
        auto session = std::make_unique<Session>();
        session->channel = channel;
        session->peer_address = peer_address;
        session->titled = titled;
        // A chat client is challenged before anything else: it gets a fresh random nonce and must
        // answer with a title message made from it. A session opened as titled skips both.
        if (channel == Channel::chat && !titled) {
            session->nonce = random_hex(16);
            send(*session, msg_challenge, 0, {session->nonce});
        }
        sessions.push_back(std::move(session));
        // The list holds pointers, so this reference stays valid when further sessions are added.
        return *sessions.back();
    }

    // What arrived on the session's stream.
    void take(Session& session, const std::string& arrived)
    {
        switch (session.channel) {
        case Channel::chat:
            take_chat(session, arrived);
            break;
        case Channel::web:
            take_web(session, arrived);
            break;
        case Channel::control:
            take_control(session, arrived);
            break;
        }
    }

    // Only queues the encoded message; write() or feed_detached() carries it off later. That is
    // why a handler can address other sessions in the middle of its own answer. The request id
    // repeats the client's, or is 0 for news that nobody asked for.
    void send(Session& session, std::uint8_t kind, std::uint32_t request, std::vector<std::string> fields)
    {
        ServiceMessage message;
        message.kind = kind;
        message.request = request;
        message.fields = std::move(fields);
        session.output += encode_message(message);
    }

    // Ends a session politely. The reason is queued, closing stops further input, and the session
    // closes once its output is gone. The nick is free again at once, because nick_in_use() counts
    // connected sessions only.
    void drop(Session& session, const std::string& reason)
    {
        send(session, msg_dropped, 0, {reason});
        session.closing = true;
        session.connected = false;
    }

    // Reads what is there; false when the session ended.
    bool read(Session& session, std::string& into)
    {
        char buffer[16 * 1024];
        for (;;) {
            int got = 0;
            if (session.ssl != nullptr) {
                // SSL_get_error() also looks at the thread's error queue, so an entry left by an
                // earlier call could be taken for a failure of this one.
                ERR_clear_error();
                got = SSL_read(session.ssl, buffer, sizeof buffer);
                if (got <= 0) {
                    const int error = SSL_get_error(session.ssl, got);
                    // Wanting more input or room to write only means that nothing else can be read
                    // for now; the session goes on. Any other error, or the peer's closing notice,
                    // ends it.
                    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
                }
            } else {
                const ssize_t plain = ::recv(session.fd, buffer, sizeof buffer, 0);
                if (plain < 0)
                    return errno == EAGAIN || errno == EWOULDBLOCK;
                if (plain == 0)
                    return false;
                got = static_cast<int>(plain);
            }
            into.append(buffer, static_cast<std::size_t>(got));
            // Bounds what a session can pile up in one turn: past 1 MiB it is treated as ended.
            if (into.size() > 1024 * 1024)
                return false;
        }
    }

    bool write(Session& session)
    {
        // Writes until the output is empty or the socket takes no more. In the second case it
        // answers true and the rest stays for the next step(); false means that the connection is
        // broken.
        while (!session.output.empty()) {
            int written = 0;
            if (session.ssl != nullptr) {
                ERR_clear_error();
                written =
                    SSL_write(session.ssl, session.output.data(), static_cast<int>(session.output.size()));
                if (written <= 0) {
                    const int error = SSL_get_error(session.ssl, written);
                    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
                }
            } else {
                const ssize_t plain =
                    ::send(session.fd, session.output.data(), session.output.size(), MSG_NOSIGNAL);
                if (plain < 0)
                    return errno == EAGAIN || errno == EWOULDBLOCK;
                written = static_cast<int>(plain);
            }
            // The bytes are wiped before they are erased, since replies can hold account data and
            // erase() alone would not clear the memory.
            OPENSSL_cleanse(session.output.data(), static_cast<std::size_t>(written));
            session.output.erase(0, static_cast<std::size_t>(written));
        }
        return true;
    }

    // One turn of a session with a socket: carry on with the handshake, read and answer, then
    // write. An unfinished handshake ends the turn and continues at the next step().
    void serve(Session& session)
    {
        if (!session.handshaken) {
            ERR_clear_error();
            const int result = SSL_accept(session.ssl);
            if (result != 1) {
                const int error = SSL_get_error(session.ssl, result);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                    close_session(session);
                return;
            }
            session.handshaken = true;
        }
        if (!session.closing) {
            std::string arrived;
            const bool open = read(session, arrived);
            if (!arrived.empty()) {
                take(session, arrived);
                OPENSSL_cleanse(arrived.data(), arrived.size());
            }
            // What arrived before the end was handled above, so a last message still takes effect,
            // but its answer is discarded with the rest of the output.
            if (!open) {
                close_session(session);
                return;
            }
        }
        // A broken connection closes at once, a closing session when its last byte is out.
        if (!write(session) || (session.closing && session.output.empty()))
            close_session(session);
    }

    // Chat --------------------------------------------------------------

    void take_chat(Session& session, const std::string& bytes)
    {
        // The decoder keeps an unfinished message until the next call, so messages may arrive in
        // pieces or several at once.
        session.decoder.feed(bytes.data(), bytes.size());
        ServiceMessage message;
        DecodeStatus status;
        // A message can set closing through drop(), and then the ones behind it are left unread.
        // The status is looked at after the loop only if the session is not closing, since
        // otherwise it may not have been set.
        while (!session.closing && (status = session.decoder.next(message)) == DecodeStatus::message) {
            if (!session.titled) {
                if (message.kind != msg_title || message.fields.size() != 2 ||
                    message.fields[0] != options.game_name) {
                    drop(session, "bad_title");
                    break;
                }
                // The expected answer depends on the secret and on this session's own nonce, so an
                // answer recorded from a session with another nonce does not fit. As with
                // passwords, the lengths are compared before the comparison in constant time.
                const std::string expected = challenge_response(options.secret, session.nonce);
                if (message.fields[1].size() != expected.size() ||
                    CRYPTO_memcmp(message.fields[1].data(), expected.data(), expected.size()) != 0) {
                    drop(session, "bad_title");
                    break;
                }
                session.titled = true;
                continue;
            }
            // Comes after the title check, so titles are handled even while hold is on.
            if (hold)
                held.emplace_back(&session, std::move(message));
            else
                answer_safely(session, message);
            // Fields can carry passwords and are wiped after the answer. A message that was put
            // aside took its fields along, so this loop finds none.
            for (std::string& field : message.fields)
                wipe(field);
        }
        if (!session.closing && status == DecodeStatus::bad)
            drop(session, "bad_message");
    }

    // The asking session does not count, so a player may ask for the nick it already has.
    bool nick_in_use(const std::string& nick, const Session& asking)
    {
        for (const auto& other : sessions) {
            if (other.get() != &asking && other->connected && !other->dead && other->nick == nick)
                return true;
        }
        return false;
    }

    void try_nick(Session& session, std::uint32_t request, const std::string& nick)
    {
        // A scripted error goes before the real checks. It was stored with at least its code, so
        // there is a place after the first field for the nick: "1 other" becomes "1", "abc",
        // "other" when "abc" was asked for.
        if (!nick_errors.empty()) {
            std::vector<std::string> fields = nick_errors.front();
            nick_errors.pop_front();
            fields.insert(fields.begin() + 1, nick);
            session.connect_request = request;
            send(session, msg_nick_error, request, std::move(fields));
            return;
        }
        if (!valid_nick(nick)) {
            // Keeping the id lets the client try again with msg_retry_nick under the same request,
            // whose final answer is still to come.
            session.connect_request = request;
            // Code 2 says that the nick breaks the rules, and the repaired form is offered as a
            // suggestion.
            send(session, msg_nick_error, request, {"2", nick, repair_nick(nick)});
            return;
        }
        if (nick_in_use(nick, session)) {
            session.connect_request = request;
            // Code 1 says that another player has the nick. For "abc" the suggestions are "abc1"
            // and "abc2", which go through the same checks when the client sends one back.
            send(session, msg_nick_error, request, {"1", nick, nick + "1", nick + "2"});
            return;
        }
        finish_connect(session, request, nick);
    }

    // The last step of a connect and of a login alike. On success the client learns its nick and
    // the address from which the service sees it.
    void finish_connect(Session& session, std::uint32_t request, const std::string& nick)
    {
        // Cleared whatever the outcome, so a late retry under the old id no longer matches.
        session.connect_request = 0;
        if (connect_failure) {
            send(session, msg_connect_result, request, {std::to_string(*connect_failure)});
            connect_failure.reset();
            return;
        }
        session.connected = true;
        session.nick = nick;
        send(session, msg_connect_result, request, {"0", nick, dotted_address(session.peer_address)});
    }

    // A missing field reads as empty, so the handlers can ask for any index without counting the
    // fields first.
    std::string field(const ServiceMessage& message, std::size_t index)
    {
        return index < message.fields.size() ? message.fields[index] : std::string();
    }

    void answer_safely(Session& session, const ServiceMessage& message)
    {
        // An exception, for example from the database, costs this one session its connection and
        // leaves the others running.
        try {
            answer(session, message);
        } catch (const std::exception&) {
            drop(session, "service_error");
        }
    }

    // Carries out one request of a titled session. The answer repeats the request's id, while news
    // for rooms and other players goes out under id 0. A kind without a case here drops the
    // session.
    void answer(Session& session, const ServiceMessage& message)
    {
        const std::uint32_t id = message.request;
        switch (message.kind) {
        case msg_connect:
            try_nick(session, id, field(message, 0));
            break;
        case msg_retry_nick:
            // Id 0 is refused on its own, because connect_request is 0 when no nick is awaited and
            // the two would match.
            if (id != 0 && id == session.connect_request)
                try_nick(session, id, field(message, 0));
            break;
        case msg_login: {
            const std::string unique = field(message, 3);
            std::string password = field(message, 4);
            Statement find(database, "SELECT account FROM profiles WHERE unique_nick = ?");
            find.bind(1, unique);
            // The unique nick leads to the account, whose password is then checked. An unknown
            // nick and a wrong password both end in code 2, so the answer does not tell which it
            // was.
            const bool good = find.row() && password_matches(find.integer(0), password);
            wipe(password);
            // A scripted failure replaces the outcome of a login, good or bad, and is used up
            // here. finish_connect() below therefore finds none left.
            if (!good || connect_failure) {
                const int kind = connect_failure.value_or(2);
                connect_failure.reset();
                send(session, msg_connect_result, id, {std::to_string(kind)});
            } else if (nick_in_use(unique, session)) {
                send(session, msg_connect_result, id, {"1"});
            } else {
                finish_connect(session, id, unique);
            }
            break;
        }
        case msg_change_nick: {
            const std::string nick = field(message, 0);
            if (session.connected && valid_nick(nick) && !nick_in_use(nick, session)) {
                const std::string old_nick = session.nick;
                // Set before the rosters go out, which read the nick from the session.
                session.nick = nick;
                send(session, msg_result, id, {"0", nick});
                // The others in each of the player's rooms hear of it, and
                // every member list there shows the new nick.
                for (ChatRoom* room : session.rooms) {
                    // Asking for the nick one already has succeeds without any news.
                    if (room != nullptr && nick != old_nick) {
                        room_event(*room, "player_changed_nick", {old_nick, nick}, &session);
                        push_roster(*room);
                    }
                }
            } else {
                send(session, msg_result, id, {"1"});
            }
            break;
        }
        case msg_valid_email:
            // The first field says that the request itself worked, the second whether an account
            // has the address.
            send(session, msg_result, id, {"0", account_of(field(message, 0)) != 0 ? "1" : "0"});
            break;
        case msg_user_nicks: {
            std::string password = field(message, 1);
            // An unknown address or a wrong password gives the same bare "0" as an account without
            // profiles.
            std::vector<std::string> fields{"0"};
            const std::int64_t account = account_of(field(message, 0));
            if (account != 0 && password_matches(account, password)) {
                Statement find(database, "SELECT nick, unique_nick FROM profiles WHERE account = ?");
                find.bind(1, account);
                while (find.row()) {
                    fields.push_back(find.text(0));
                    // The "=" sets a real value apart from a missing one: NULL is sent as "-", and
                    // a unique nick that is itself "-" as "=-".
                    fields.push_back(find.is_null(1) ? "-" : "=" + find.text(1));
                }
            }
            wipe(password);
            send(session, msg_result, id, std::move(fields));
            break;
        }
        case msg_profile_search: {
            std::vector<std::string> fields{"0"};
            Statement find(database, "SELECT account FROM profiles WHERE nick = ? OR unique_nick = ?");
            find.bind(1, field(message, 0)).bind(2, field(message, 0));
            // One entry for each profile found, so an account with two matching profiles appears
            // twice.
            while (find.row())
                fields.push_back("account-" + std::to_string(find.integer(0)));
            send(session, msg_result, id, std::move(fields));
            break;
        }
        case msg_new_user: {
            const std::string nick = field(message, 0);
            const std::string unique = field(message, 1);
            const std::string email = field(message, 2);
            std::string password = field(message, 3);
            // The first check that fails gives the code: 513 for a bad nick, 515 for a bad unique
            // nick, 516 when that one is taken, 514 when the address has an account with another
            // password. A known address with the right password gets a further profile on the same
            // account.
            int code = 0;
            if (new_user_code) {
                code = *new_user_code;
                new_user_code.reset();
            } else if (!valid_nick(nick)) {
                code = 513;
            } else if (!valid_nick(unique)) {
                code = 515;
            } else if (unique_nick_taken(unique)) {
                code = 516;
            } else if (const std::int64_t existing = account_of(email);
                       existing != 0 && !password_matches(existing, password)) {
                code = 514;
            } else {
                add_profile(add_account(email, password), nick, unique);
            }
            wipe(password);
            send(session, msg_result, id, {std::to_string(code)});
            break;
        }
        case msg_profile_info:
            // Kept for the control command "profile_infos". Past 10000 entries the request is
            // still answered but no longer recorded, which bounds the memory.
            if (profile_infos.size() < 10000)
                profile_infos.push_back(field(message, 0) + " " + field(message, 1));
            send(session, msg_result, id, {"0"});
            break;
        case msg_track_usage:
            if (usages.size() < 10000)
                usages.push_back(field(message, 0) + " " + field(message, 1));
            send(session, msg_result, id, {"0"});
            break;
        case msg_join_room: {
            // from_chars() leaves its target alone when the text is no number. Starting at -1,
            // which join() refuses, keeps a damaged type from being read as 0, the title room.
            int type = -1;
            int room_id = 0;
            const std::string type_text = field(message, 0);
            const std::string id_text = field(message, 1);
            std::from_chars(type_text.data(), type_text.data() + type_text.size(), type);
            std::from_chars(id_text.data(), id_text.data() + id_text.size(), room_id);
            send(session, msg_result, id, {std::to_string(join(session, type, room_id, field(message, 2)))});
            break;
        }
        case msg_create_staging: {
            int max_players = 0;
            int port = 0;
            const std::string max_text = field(message, 1);
            const std::string port_text = field(message, 3);
            std::from_chars(max_text.data(), max_text.data() + max_text.size(), max_players);
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
            int result = 0;
            // Uses the codes of join(): 7 not connected, 5 already in a staging room, 9 for a
            // request that cannot be met. The port has to fit 16 bits, as it is later narrowed to
            // that and compared with the ports of listed games.
            if (!session.connected)
                result = 7;
            else if (session.rooms[2] != nullptr)
                result = 5;
            else if (port <= 0 || port > 65535 || staging_rooms.size() >= 10000)
                result = 9;
            if (result == 0) {
                const int room_id = next_staging++;
                ChatRoom& room = staging_rooms[room_id];
                room.type = 2;
                room.id = room_id;
                room.name = field(message, 0).substr(0, 64);
                room.password = field(message, 2);
                // A negative limit becomes 0, which stands for no limit.
                room.max_players = std::max(0, max_players);
                room.game_port = port;
                enter(session, room, flag_staging | flag_host);
            }
            send(session, msg_result, id, {std::to_string(result)});
            break;
        }
        case msg_leave_room: {
            int type = -1;
            const std::string type_text = field(message, 0);
            std::from_chars(type_text.data(), type_text.data() + type_text.size(), type);
            // The type is an index into the session's rooms, so it is checked before use. Leaving
            // a room one is not in does nothing and is answered with "0" all the same.
            if (type >= 0 && type < 3)
                leave_room(session, type, field(message, 1), true);
            send(session, msg_result, id, {"0"});
            break;
        }
        case msg_room_message: {
            int type = -1;
            const std::string type_text = field(message, 0);
            std::from_chars(type_text.data(), type_text.data() + type_text.size(), type);
            // Nobody is left out, so the sender gets its own message back with the others.
            if (type >= 0 && type < 3 && session.rooms[type] != nullptr)
                room_event(*session.rooms[type], "message", {session.nick, field(message, 1)});
            send(session, msg_result, id, {"0"});
            break;
        }
        case msg_player_message: {
            Session* to = connected_session(field(message, 0));
            // Such a message belongs to no room; the type field is there because room events carry
            // one, and it is set to "0".
            if (to != nullptr && session.connected)
                send(*to, msg_room_event, 0, {"0", "player_message", session.nick, field(message, 1)});
            send(session, msg_result, id, {to != nullptr ? "0" : "1"});
            break;
        }
        case msg_set_ready: {
            ChatRoom* room = session.rooms[2];
            int* flags = room != nullptr ? flags_in(*room, session) : nullptr;
            const bool ready = field(message, 0) == "1";
            // Any text but "1" means not ready. The room hears of a real change only.
            if (flags != nullptr && ((*flags & flag_ready) != 0) != ready) {
                *flags = ready ? (*flags | flag_ready) : (*flags & ~flag_ready);
                room_event(*room, "ready_changed", {session.nick, ready ? "true" : "false"});
                push_roster(*room);
            }
            send(session, msg_result, id, {"0"});
            break;
        }
        case msg_set_room_name: {
            ChatRoom* room = session.rooms[2];
            int* flags = room != nullptr ? flags_in(*room, session) : nullptr;
            // Only the host can rename the room. From anyone else the request changes nothing and
            // is still answered with "0". The name is cut to 64 bytes, as at its creation.
            if (flags != nullptr && (*flags & flag_host) != 0) {
                room->name = field(message, 0).substr(0, 64);
                push_roster(*room);
                room_event(*room, "room_name_changed", {room->name});
            }
            send(session, msg_result, id, {"0"});
            break;
        }
        case msg_kick: {
            int type = -1;
            const std::string type_text = field(message, 0);
            std::from_chars(type_text.data(), type_text.data() + type_text.size(), type);
            ChatRoom* room = type >= 0 && type < 3 ? session.rooms[type] : nullptr;
            int* flags = room != nullptr ? flags_in(*room, session) : nullptr;
            Session* target = connected_session(field(message, 1));
            const bool allowed = flags != nullptr && (*flags & (flag_host | flag_op)) != 0;
            // The target has to be in the very same room, not just in one of the same type. Nobody
            // can kick themselves.
            if (allowed && target != nullptr && target != &session && target->rooms[type] == room) {
                // The target is told before it is taken out, because leave_room() informs only
                // those who remain.
                send(*target, msg_room_event, 0,
                     {std::to_string(type), "kicked", session.nick, field(message, 2)});
                leave_room(*target, type, field(message, 2), true);
            }
            // Says whether the sender may kick at all, not whether somebody was removed.
            send(session, msg_result, id, {allowed ? "0" : "1"});
            break;
        }
        case msg_start_game: {
            // Only the room's host starts its game, and the address comes
            // from what the service knows of the host, never from the message.
            ChatRoom* room = session.rooms[2];
            int* flags = room != nullptr ? flags_in(*room, session) : nullptr;
            const bool allowed = flags != nullptr && (*flags & flag_host) != 0;
            if (allowed) {
                // Begins with the address of the host's own connection and the port it named for
                // the room. A listed game on that port replaces this with the source its reports
                // came from.
                UdpSource game{session.peer_address, static_cast<std::uint16_t>(room->game_port)};
                for (const auto& [handle, hosted] : master.games()) {
                    if (hosted.source.port == game.port)
                        game = hosted.source;
                }
                room_event(
                    *room, "game_started",
                    {dotted_address(game.address) + ":" + std::to_string(game.port), field(message, 0)});
                // Marks the host alone; the other players get their mark when they send
                // msg_start_playing.
                set_playing(session, true);
            }
            send(session, msg_result, id, {allowed ? "0" : "1"});
            break;
        }
        case msg_start_playing:
        case msg_stop_game:
            set_playing(session, message.kind == msg_start_playing);
            send(session, msg_result, id, {"0"});
            break;
        case msg_group_list: {
            std::vector<std::string> fields{"0"};
            // The map is walked in order, so the rooms come as pairs of id and name with rising
            // ids.
            for (const auto& [group_id, room] : group_rooms) {
                fields.push_back(std::to_string(group_id));
                fields.push_back(room.name);
            }
            send(session, msg_result, id, std::move(fields));
            break;
        }
        case msg_list_games: {
            // The old listing gets its final answer under its own id before the new id takes its
            // place, so a session has one listing at a time.
            end_listing(session);
            session.listing = id;
            session.listing_filter = field(message, 0);
            // The fields after the filter are the keys to list. A message with no fields at all
            // gives an empty list, because begin() + 1 would then lie past the end.
            session.listing_keys.assign(message.fields.size() > 1 ? message.fields.begin() + 1
                                                                  : message.fields.end(),
                                        message.fields.end());
            update_listing(session);
            // Queued behind the rows that update_listing() just sent, so the client has the
            // complete current list when it reads this.
            send(session, msg_listing_pass, id, {"0", dotted_address(session.peer_address)});
            break;
        }
        case msg_stop_listing:
            end_listing(session);
            send(session, msg_result, id, {"0"});
            break;
        case msg_game_keys: {
            int handle = 0;
            const std::string text = field(message, 0);
            std::from_chars(text.data(), text.data() + text.size(), handle);
            std::optional<std::vector<std::string>> keys = master.keys_of(handle);
            // An unknown handle is answered with "1" alone, a known one with "0" and the game's
            // keys after it.
            std::vector<std::string> fields{keys ? "0" : "1"};
            if (keys)
                fields.insert(fields.end(), keys->begin(), keys->end());
            send(session, msg_result, id, std::move(fields));
            break;
        }
        case msg_nat_cookie: {
            int handle = 0;
            std::uint32_t cookie = 0;
            const std::string handle_text = field(message, 0);
            const std::string cookie_text = field(message, 1);
            std::from_chars(handle_text.data(), handle_text.data() + handle_text.size(), handle);
            // The cookie's parse result is checked because a failed parse leaves 0, which would
            // otherwise be passed on as a cookie. The request goes out by UDP, while the client
            // gets "0" or "1" on its chat session.
            const auto parsed =
                std::from_chars(cookie_text.data(), cookie_text.data() + cookie_text.size(), cookie);
            const std::optional<UdpReply> request =
                parsed.ec == std::errc() ? master.nat_request(handle, cookie) : std::nullopt;
            if (request)
                send_udp({*request});
            send(session, msg_result, id, {request ? "0" : "1"});
            break;
        }
        case msg_suggest_unique: {
            std::vector<std::string> fields{"0"};
            // 17 bytes and a number of at most two digits make 19, within the 20 that valid_nick()
            // allows.
            const std::string nick = repair_nick(field(message, 0)).substr(0, 17);
            // Up to five suggestions, since fields already holds the "0". The bound of 100 ends
            // the search when many candidates are taken.
            for (int i = 1; fields.size() < 6 && i < 100; ++i) {
                const std::string candidate = nick + std::to_string(i);
                if (!unique_nick_taken(candidate))
                    fields.push_back(candidate);
            }
            send(session, msg_result, id, std::move(fields));
            break;
        }
        default:
            drop(session, "bad_request");
            break;
        }
    }

    // Reminder pages -----------------------------------------------------

    void take_web(Session& session, const std::string& bytes)
    {
        // The request may come in pieces, so it is gathered until the blank line that ends an HTTP
        // header. Without one, more than 8192 bytes are refused.
        session.input += bytes;
        const std::size_t end = session.input.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (session.input.size() > 8192)
                reply_web(session, "431 Request Header Fields Too Large", "");
            return;
        }
        // Only the request line is read and the other header lines are ignored. "GET /page
        // HTTP/1.1" gives the three words expected below.
        const std::vector<std::string> request = words(session.input.substr(0, session.input.find("\r\n")));
        if (request.size() != 3 || request[0] != "GET") {
            reply_web(session, "400 Bad Request", "");
            return;
        }
        const std::string& target = request[1];
        const std::size_t question = target.find('?');
        // Without a '?' the position is npos, and substr() then gives the whole target.
        const std::string path = target.substr(0, question);
        const auto values = query_values(question == std::string::npos ? "" : target.substr(question + 1));
        auto value = [&](const char* name) {
            auto found = values.find(name);
            return found != values.end() ? found->second : std::string();
        };
        if (path == "/password/Enc.aspx") {
            // The first text, 8 digits long, names the key in the map; the second, 16 digits long,
            // is the key itself.
            const std::string cv = random_hex(4);
            const std::string key = random_hex(8);
            keep_reminder_key(cv, key);
            // The page is "OK CV CRY COD KEY". The two middle values are repeated from the query,
            // with "1" for one that is missing or empty. They hold no blanks, because words() has
            // split the request line at them, so the page keeps its five parts.
            reply_web(session, "200 OK",
                      "OK " + cv + " " + (value("cry").empty() ? "1" : value("cry")) + " " +
                          (value("cod").empty() ? "1" : value("cod")) + " " + key);
        } else if (path == "/password/Send.aspx") {
            // The same answer whether or not an account has the address.
            if (mails.size() < 1000)
                mails.push_back(value("template") + " " + value("email"));
            reply_web(session, "200 OK", "sent");
        } else {
            reply_web(session, "404 Not Found", "");
        }
    }

    void reply_web(Session& session, const std::string& status, const std::string& body)
    {
        session.output += "HTTP/1.1 " + status +
                          "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
        // One request per connection, as the header announces: nothing more is read, and the
        // session closes when the page is out.
        session.closing = true;
    }

    void drop_old_reminder_keys()
    {
        const double at = now();
        for (auto it = reminder_keys.begin(); it != reminder_keys.end();) {
            if (it->second.expires <= at)
                it = reminder_keys.erase(it);
            else
                ++it;
        }
    }

    // Drops the keys that are past their time, then the oldest ones while
    // the map is full: every page visit makes a key, and nobody has to come
    // back for it.
    void keep_reminder_key(const std::string& cv, const std::string& key)
    {
        drop_old_reminder_keys();
        // With a limit of 100 and 100 keys held, the key that expires first goes, and the new one
        // brings the count back to 100. With a limit of 0 the loop empties the map, and the check
        // below keeps the new key out.
        while (!reminder_keys.empty() && reminder_keys.size() >= options.reminder_key_limit) {
            const auto oldest = std::min_element(
                reminder_keys.begin(), reminder_keys.end(),
                [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
            reminder_keys.erase(oldest);
        }
        if (options.reminder_key_limit > 0)
            reminder_keys[cv] = {key, now() + options.reminder_key_seconds};
    }

    // Test control --------------------------------------------------------

    void take_control(Session& session, const std::string& bytes)
    {
        session.input += bytes;
        std::size_t end;
        // Runs the complete lines, each ended by a line feed with or without a carriage return
        // before it; an unfinished line waits for the rest.
        while (!session.closing && (end = session.input.find('\n')) != std::string::npos) {
            std::string line = session.input.substr(0, end);
            session.input.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // The first line has to be "secret KEY", and no command runs before it was right. An
            // empty key is refused, and the line is wiped because it holds the key.
            if (!session.trusted) {
                const std::string given = line.rfind("secret ", 0) == 0 ? line.substr(7) : std::string();
                session.trusted = given.size() == options.secret.size() && !given.empty() &&
                                  CRYPTO_memcmp(given.data(), options.secret.data(), given.size()) == 0;
                wipe(line);
                session.output +=
                    session.trusted ? "ok\n" : "error the control channel needs \"secret KEY\"\n";
                if (!session.trusted) {
                    // Lines that came along with a wrong key are thrown away and not run.
                    session.input.clear();
                    session.closing = true;
                }
                continue;
            }
            // One line an answer: texts that clients or hosts sent (profile
            // values, host names, keys) may hold line breaks, which would
            // otherwise pass for further answers.
            std::string answer = control(line);
            std::replace_if(
                answer.begin(), answer.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
            session.output += answer + "\n";
        }
        // What is left here has no line end yet; past 4096 bytes it is no longer waited for.
        if (session.input.size() > 4096)
            close_session(session);
    }

    std::vector<Session*> sessions_named(const std::string& who)
    {
        std::vector<Session*> list;
        for (auto& session : sessions) {
            // "all" means each open chat session, also those that have no nick yet, while a nick
            // finds connected ones alone. Sessions already on their way out are left aside.
            if (session->channel == Channel::chat && !session->dead && !session->closing &&
                (who == "all" || (session->connected && session->nick == who)))
                list.push_back(session.get());
        }
        return list;
    }

    std::string control(const std::string& line)
    {
        // Several commands change games.
        games_changed = true;
        const std::vector<std::string> w = words(line);
        if (w.empty())
            return "error empty command";
        const std::string& command = w[0];
        // The whole word must be the number: "12x" is refused, because stoi() stops after two
        // characters and the word has three. A missing word or a number out of range gives false
        // as well.
        auto number = [&](std::size_t index, int& value) {
            if (index >= w.size())
                return false;
            try {
                std::size_t used = 0;
                value = std::stoi(w[index], &used);
                return used == w[index].size();
            } catch (const std::exception&) {
                return false;
            }
        };
        int value = 0;
        // Each branch checks the shape of its command and returns its answer. A known command with
        // unfit arguments falls through the branches to the common error at the end.
        if (command == "availability" && w.size() == 2) {
            if (w[1] == "silent") {
                availability = 0;
                return "ok";
            }
            if (number(1, value) && value >= 1 && value <= 3) {
                availability = value;
                return "ok";
            }
        } else if (command == "account" && (w.size() == 4 || w.size() == 5)) {
            // An address that already has an account keeps its password and just gets the further
            // profile.
            const std::int64_t account = add_account(w[1], w[2]);
            if (!add_profile(account, w[3], w.size() == 5 ? std::optional<std::string>(w[4]) : std::nullopt))
                return "error unique nick in use";
            return "ok";
        } else if (command == "nick_error" && number(1, value)) {
            std::vector<std::string> fields(w.begin() + 1, w.end());
            nick_errors.push_back(std::move(fields));
            return "ok";
        } else if (command == "connect_failure" && w.size() == 2 && number(1, value)) {
            connect_failure = value;
            return "ok";
        } else if (command == "new_user_code" && w.size() == 2 && number(1, value)) {
            new_user_code = value;
            return "ok";
        } else if (command == "hold" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
            hold = w[1] == "on";
            if (!hold) {
                // The list is moved out first, so held is already empty while the requests are
                // answered and the loop walks a list that nothing else changes.
                auto waiting = std::move(held);
                held.clear();
                for (auto& [session, message] : waiting) {
                    // A session may have ended while its request waited. The request is then not
                    // answered, but its fields are wiped like the others.
                    if (!session->dead && !session->closing)
                        answer_safely(*session, message);
                    for (std::string& field : message.fields)
                        wipe(field);
                }
            }
            return "ok";
        } else if (command == "drop" && w.size() >= 2) {
            std::string reason;
            for (std::size_t i = 2; i < w.size(); ++i)
                reason += (i > 2 ? " " : "") + w[i];
            const auto list = sessions_named(w[1]);
            for (Session* session : list)
                drop(*session, reason);
            return "ok " + std::to_string(list.size());
        } else if (command == "cut" && w.size() == 2 && w[1] == "all") {
            const auto list = sessions_named("all");
            // Unlike "drop", this gives no reason and discards the unsent output, as a lost
            // connection would. The held requests come from chat sessions and go with them.
            for (Session* session : list)
                close_session(*session);
            held.clear();
            return "ok " + std::to_string(list.size());
        } else if (command == "clients" && w.size() == 1) {
            int count = 0;
            // Counts players that have a nick, whereas "sessions" below also counts chat
            // connections that have not got that far.
            for (auto& session : sessions)
                count += session->connected && !session->dead ? 1 : 0;
            return "ok " + std::to_string(count);
        } else if (command == "sessions" && w.size() == 1) {
            return "ok " + std::to_string(sessions_named("all").size());
        } else if (command == "reminder_keys" && w.size() == 1) {
            // Old keys are otherwise removed only when a new one is made, so they are dropped here
            // before the count.
            drop_old_reminder_keys();
            return "ok " + std::to_string(reminder_keys.size());
        } else if (command == "hash_iterations" && w.size() == 2) {
            Statement find(database, "SELECT iterations FROM accounts WHERE email = ?");
            find.bind(1, w[1]);
            if (!find.row())
                return "error no account \"" + w[1] + "\"";
            return "ok " + std::to_string(find.integer(0));
        } else if (command == "held" && w.size() == 1) {
            return "ok " + std::to_string(held.size());
        } else if (command == "accounts" && w.size() == 1) {
            Statement count(database, "SELECT COUNT(*) FROM accounts");
            return "ok " + std::to_string(count.row() ? count.integer(0) : 0);
        } else if (command == "mails" && w.size() == 1) {
            std::string text = "ok";
            for (const std::string& mail : mails)
                text += " " + mail + ";";
            return text;
        } else if (command == "games" && w.size() == 1) {
            std::string text = "ok";
            for (const auto& [handle, game] : master.games()) {
                const auto name = game.keys.find("hostname");
                // Each game is written as "HANDLE HOSTNAME ADDRESS:PORT;", with "-" for a host
                // name that was not reported. The semicolon marks the end, since a host name may
                // contain blanks.
                text += " " + std::to_string(handle) + " " + (name != game.keys.end() ? name->second : "-") +
                        " " + dotted_address(game.source.address) + ":" + std::to_string(game.source.port) +
                        ";";
            }
            return text;
        } else if (command == "game_key" && w.size() == 3 && number(1, value) &&
                   master.find(value) != nullptr) {
            const auto& keys = master.find(value)->keys;
            const auto found = keys.find(w[2]);
            return found != keys.end() ? "ok " + found->second : "error no key \"" + w[2] + "\"";
        } else if (command == "game_nat" && w.size() == 4 && number(1, value) &&
                   master.find(value) != nullptr && (w[3] == "direct" || w[3] == "indirect")) {
            // "game_nat HANDLE ADDRESS:PORT direct" sets the game's private address, and "none" in
            // place of the address removes it.
            MasterList::Game& game = *master.find(value);
            game.direct = w[3] == "direct";
            if (w[2] == "none") {
                game.has_private = false;
                game.private_address = {};
                return "ok";
            }
            const std::size_t colon = w[2].find(':');
            std::uint32_t address = 0;
            int port = 0;
            if (colon != std::string::npos && parse_dotted_address(w[2].substr(0, colon), address)) {
                const std::string port_text = w[2].substr(colon + 1);
                const auto parsed =
                    std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
                // The port text has to be used up completely: "4000x" is refused although
                // from_chars() reads 4000 from it.
                if (parsed.ec == std::errc() && parsed.ptr == port_text.data() + port_text.size() &&
                    port > 0 && port <= 65535) {
                    game.has_private = true;
                    game.private_address = {address, static_cast<std::uint16_t>(port)};
                    return "ok";
                }
            }
        } else if (command == "game_ping" && w.size() == 3 && number(1, value) &&
                   master.find(value) != nullptr) {
            int ping = 0;
            if (number(2, ping) && ping >= 0) {
                master.find(value)->ping = ping;
                return "ok";
            }
        } else if (command == "report_error" && w.size() >= 2 && number(1, value)) {
            std::string message;
            for (std::size_t i = 2; i < w.size(); ++i)
                message += (i > 2 ? " " : "") + w[i];
            master.set_report_error(value, message);
            return "ok";
        } else if ((command == "profile_infos" || command == "usages") && w.size() == 1) {
            std::string text = "ok";
            for (const std::string& entry : command == "usages" ? usages : profile_infos)
                text += " " + entry + ";";
            return text;
        } else if (command == "group" && w.size() >= 3 && number(1, value) && value != 0) {
            // Makes the room when the id is new. An existing one keeps its members and only
            // changes its name.
            ChatRoom& room = group_rooms[value];
            room.type = 1;
            room.id = value;
            room.name.clear();
            for (std::size_t i = 2; i < w.size(); ++i)
                room.name += (i > 2 ? " " : "") + w[i];
            return "ok";
        } else if (command == "join_result" && w.size() == 2 && number(1, value)) {
            join_result = value;
            return "ok";
        } else if (command == "ping" && w.size() == 3 && number(2, value)) {
            Session* player = connected_session(w[1]);
            if (player == nullptr)
                return "error no player \"" + w[1] + "\"";
            player->ping = value;
            // The rosters go to all members, the player too, while the "ping" event after them
            // goes to the others alone.
            for (ChatRoom* room : player->rooms) {
                if (room != nullptr)
                    push_roster(*room);
            }
            tell_sharing(*player, "ping", {player->nick, std::to_string(value)}, false);
            return "ok";
        } else if (command == "cross_ping" && w.size() == 4 && number(3, value)) {
            // A ping measured between two players reaches the others in
            // their rooms.
            Session* player = connected_session(w[1]);
            Session* other = connected_session(w[2]);
            if (player == nullptr || other == nullptr)
                return "error no players \"" + w[1] + "\" and \"" + w[2] + "\"";
            tell_sharing(*player, "cross_ping", {player->nick, other->nick, std::to_string(value)}, false,
                         other);
            return "ok";
        } else if ((command == "utm" || command == "room_key" || command == "room_mode") && w.size() >= 3 &&
                   number(2, value) && value >= 0 && value < 3) {
            // News of the player's room of that type: a command message
            // (COMMAND [PARAMETERS...]), a key of the room or of the player in
            // it ([KEY [VALUE...]], missing parts left out), or a new mode.
            Session* player = connected_session(w[1]);
            ChatRoom* room = player != nullptr ? player->rooms[value] : nullptr;
            if (room == nullptr)
                return "error \"" + w[1] + "\" is in no room of type " + w[2];
            if (command == "room_mode") {
                room_event(*room, "room_mode_changed", {});
                return "ok";
            }
            if (command == "utm" && w.size() < 4)
                return "error utm needs a command";
            // "utm NICK 1 CMD a b" gives the arguments NICK, "CMD" and "a b": the words from the
            // fifth on travel as one text.
            std::vector<std::string> arguments{player->nick};
            if (w.size() > 3)
                arguments.push_back(w[3]);
            if (w.size() > 4)
                arguments.push_back(rest_of(line, 4));
            room_event(*room, command == "utm" ? "utm_message" : "room_key_changed", arguments);
            return "ok";
        } else if (command == "player_utm" && w.size() >= 4) {
            // FROM TO COMMAND [PARAMETERS...]: a command message to one player.
            Session* from = connected_session(w[1]);
            Session* to = connected_session(w[2]);
            if (from == nullptr || to == nullptr)
                return "error no players \"" + w[1] + "\" and \"" + w[2] + "\"";
            send(*to, msg_room_event, 0, {"0", "player_utm_message", from->nick, w[3], rest_of(line, 4)});
            return "ok";
        } else if (command == "global_key" && w.size() >= 3) {
            // NICK KEY [VALUE...]: everyone sharing a room with the player,
            // and the player, hear of it.
            Session* player = connected_session(w[1]);
            if (player == nullptr)
                return "error no player \"" + w[1] + "\"";
            tell_sharing(*player, "global_key_changed", {player->nick, w[2], rest_of(line, 3)}, true);
            return "ok";
        } else if (command == "add_games" && w.size() == 2 && number(1, value) && value >= 0 &&
                   value <= 100000) {
            // Hosts that reported once from addresses 10.x.y.z (for load tests).
            const double at = now();
            for (int i = 0; i < value; ++i) {
                ReportDatagram heartbeat;
                heartbeat.fields = {"hostname",   "Game " + std::to_string(i),
                                    "mapname",    i % 2 ? "north" : "south",
                                    "numplayers", std::to_string(i % 16)};
                const std::string bytes = encode_report(heartbeat);
                const std::uint32_t address = htonl(0x0A000000u | static_cast<std::uint32_t>(i + 1));
                master.take_datagram(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                     {address, 4000}, at);
            }
            return "ok " + std::to_string(master.games().size());
        } else if (command == "nat_failure" && w.size() == 2 && number(1, value) &&
                   (value == 1 || value == 2)) {
            master.set_nat_failure(value);
            return "ok";
        }
        // The line is cut to 80 characters, so a long one is not sent back in full.
        return "error bad command \"" + line.substr(0, 80) + "\"";
    }

    // Probe ---------------------------------------------------------------

    void take_probes()
    {
        // One byte more than the largest report: recvfrom() cuts a longer datagram to the buffer,
        // and its size then still shows that it was too long.
        std::vector<char> buffer(max_report_size + 1);
        for (;;) {
            sockaddr_in sender{};
            socklen_t size = sizeof sender;
            const ssize_t got = ::recvfrom(probe_socket, buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&sender), &size);
            if (got < 0)
                return;
            send_udp(take_probe(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                static_cast<std::size_t>(got),
                                {sender.sin_addr.s_addr, ntohs(sender.sin_port)}));
        }
    }

    // Used for datagrams of the UDP socket and for those given to LoopbackService::take_probe().
    // The replies are returned and not sent, so the caller decides what becomes of them.
    std::vector<UdpReply> take_probe(const std::uint8_t* bytes, std::size_t size, const UdpSource& sender)
    {
        if (size >= 2 && ((bytes[0] == 0xFE && bytes[1] == 0xFD) || (bytes[0] == 0xFD && bytes[1] == 0xFC))) {
            // Set for any such datagram, whether or not it changes a game. update_listing()
            // compares the rows, so one without effect sends nothing to the clients.
            games_changed = true;
            return master.take_datagram(bytes, size, sender, now());
        }
        const std::string_view text(reinterpret_cast<const char*>(bytes), size);
        // substr() gives a shorter text when the datagram is shorter than the prefix, so the
        // comparison simply fails. A silent service gives no answer at all.
        if (availability == 0 || text.substr(0, probe_prefix.size()) != probe_prefix)
            return {};
        // The answer ends in one digit: availability 2 adds '2'. The control command keeps the
        // value within 1 to 3.
        return {{sender, std::string(answer_prefix) + char('0' + availability)}};
    }

    // Detached sessions ---------------------------------------------------

    std::string feed_detached(Session& session, std::string_view bytes)
    {
        // Does the work of serve() for a session without a socket: the bytes come as an argument,
        // and the output is returned instead of written. Feeding no bytes just fetches what other
        // sessions or listings have queued meanwhile.
        if (!session.closing && !bytes.empty()) {
            std::string arrived(bytes);
            take(session, arrived);
            OPENSSL_cleanse(arrived.data(), arrived.size());
        }
        // Taken before close_session(), which would wipe it, so the caller still gets a closing
        // session's last words.
        std::string written = std::move(session.output);
        session.output.clear();
        if (session.closing && !session.dead)
            close_session(session);
        update_listings();
        // May free the session, so nothing after this may use the reference. Listing news queued
        // by the line above for a session that goes on comes with its next feed.
        sweep();
        return written;
    }

    void step(int timeout_ms)
    {
        // One turn of the service: wait up to timeout_ms, then accept, answer datagrams, drop
        // games past their time, serve the sessions, send listing news and free what ended. The
        // caller has to repeat it for as long as the service should run.
        std::vector<pollfd> entries;
        for (int fd : {chat_listener, web_listener, control_listener, probe_socket}) {
            if (fd >= 0)
                entries.push_back({fd, POLLIN, 0});
        }
        for (auto& session : sessions) {
            if (session->detached)
                continue;
            short events = POLLIN;
            // A socket is nearly always ready for writing, so asking for it with nothing to send
            // would keep poll() from waiting.
            if (!session->output.empty() || !session->handshaken)
                events |= POLLOUT;
            entries.push_back({session->fd, events, 0});
        }
        ::poll(entries.data(), entries.size(), timeout_ms);
        // poll() does the waiting and its findings are not read. The sockets do not block, so
        // trying one that has nothing to offer just returns.
        accept_from(chat_listener, Channel::chat);
        accept_from(web_listener, Channel::web);
        if (control_listener >= 0)
            accept_from(control_listener, Channel::control);
        take_probes();
        // expire() returns only the datagrams to send, so a changed count is what shows that games
        // were removed.
        const std::size_t hosted = master.games().size();
        send_udp(master.expire(now()));
        if (master.games().size() != hosted)
            games_changed = true;
        // close_session() marks sessions without removing them, so the list keeps its length
        // during the loop.
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            if (!sessions[i]->dead && !sessions[i]->detached)
                serve(*sessions[i]);
        }
        // News queued here for sessions with a socket goes out in the next step(), where the
        // waiting output makes poll() watch for room to write.
        update_listings();
        sweep();
    }

    // Running listings hear what changed among the games.
    void update_listings()
    {
        if (games_changed) {
            games_changed = false;
            for (auto& session : sessions) {
                if (session->listing != 0 && !session->dead && !session->closing)
                    update_listing(*session);
            }
        }
    }

    // Forgets the sessions that ended, and the requests they left held.
    void sweep()
    {
        // The dead mark is read through the session pointer, so the held list and the detached ids
        // are cleaned before the sessions are freed. Null marks the entries that the erase below
        // removes.
        for (auto& [session, message] : held) {
            if (session->dead) {
                session = nullptr;
                for (std::string& field : message.fields)
                    wipe(field);
            }
        }
        std::erase_if(held, [](const auto& entry) { return entry.first == nullptr; });
        std::erase_if(detached_sessions, [](const auto& entry) { return entry.second->dead; });
        // Comes last. No room points to these sessions any more, because close_session() took them
        // out.
        std::erase_if(sessions, [](const auto& session) { return session->dead; });
    }
};

// start() throws when an option, the database or a socket fails. impl_ is complete by then, so its
// destructor closes whatever was already open.
LoopbackService::LoopbackService(ServiceOptions options) : impl_(std::make_unique<Impl>())
{
    impl_->options = std::move(options);
    impl_->start();
}

// Defined here because deleting Impl needs its full definition, which only this source has.
LoopbackService::~LoopbackService() = default;

const std::string& LoopbackService::address() const
{
    return impl_->options.address;
}

// The number really bound, which matters when the options asked for port 0; it stays 0 when the
// service does not listen.
int LoopbackService::port() const
{
    return impl_->port;
}

int LoopbackService::web_port() const
{
    return impl_->web_port;
}

int LoopbackService::control_port() const
{
    return impl_->control_port;
}

const std::string& LoopbackService::certificate_pem() const
{
    return impl_->certificate.certificate_pem;
}

void LoopbackService::step(int timeout_ms)
{
    impl_->step(timeout_ms);
}

// For the owner of the object: runs a command without the key that the control channel asks for.
// An exception, such as a database error, comes back as an "error" answer.
std::string LoopbackService::control(const std::string& line)
{
    try {
        return impl_->control(line);
    } catch (const std::exception& error) {
        return std::string("error ") + error.what();
    }
}

// The ids count up from 1 and are not used again, so an id of an ended session finds nothing. An
// untitled chat session already has its challenge queued, which comes out with the first feed.
int LoopbackService::open_detached(Channel channel, std::uint32_t peer_address, bool titled)
{
    Session& session = impl_->add_session(channel, peer_address, titled);
    session.detached = true;
    session.handshaken = true;
    const int id = impl_->next_detached++;
    impl_->detached_sessions.emplace(id, &session);
    return id;
}

std::string LoopbackService::feed_detached(int session, std::string_view bytes)
{
    const auto found = impl_->detached_sessions.find(session);
    // An unknown or ended session gives the same empty text as one with nothing to say;
    // detached_open() tells them apart.
    if (found == impl_->detached_sessions.end() || found->second->dead)
        return {};
    return impl_->feed_detached(*found->second, bytes);
}

bool LoopbackService::detached_open(int session) const
{
    const auto found = impl_->detached_sessions.find(session);
    return found != impl_->detached_sessions.end() && !found->second->dead;
}

void LoopbackService::close_detached(int session)
{
    const auto found = impl_->detached_sessions.find(session);
    if (found == impl_->detached_sessions.end())
        return;
    // Others in its rooms hear that it disconnected, and sweep() then frees the session and
    // forgets the id, so `found` must not be used afterwards.
    impl_->close_session(*found->second);
    impl_->update_listings();
    impl_->sweep();
}

std::vector<UdpReply> LoopbackService::take_probe(const std::uint8_t* bytes, std::size_t size,
                                                  const UdpSource& sender)
{
    // A report taken this way only notes that games changed; running listings hear of it at the
    // next step() or the next call that feeds or closes a detached session.
    return impl_->take_probe(bytes, size, sender);
}

} // namespace plat::mm
