// What the matchmaking service sends the game's chat and presence clients,
// handed to their sessions as if TLS had read it (no socket). Each client
// has asked what a game asks at once: the chat client to connect as "Ann"
// (retrying as "Ann2" after a nick error and changing its nick to "Bea"
// once connected), to list games, a game's keys, to join group 7, to make a
// staging room and the group list (requests 1 to 6); the presence client
// whether an e-mail is known, an account's nicks, a profile search, a new
// user and unique nick suggestions (requests 1 to 5). The input is a list
// of records (fuzz_mm::Records): selector bit 0 chooses the client, bit 7
// lets it think afterwards. Whatever arrives, every request ends exactly
// once, once the clients are closed at the latest, and what the clients
// keep and pass on stays within its sizes.
#include "fuzz/support/fuzz_records.h"
#include "platform/matchmaking/service_clients.h"
#include "platform/matchmaking/service_protocol.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

void service_replies_check_nick(const std::string& nick)
{
    if (nick.size() > plat::mm::max_nick_size)
        std::abort();
}

void service_replies_check_texts(const std::vector<std::string>& texts, std::size_t limit)
{
    if (texts.size() > plat::mm::max_list_size)
        std::abort();
    for (const std::string& text : texts) {
        if (text.size() > limit)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    plat::mm::ServiceEndpoint endpoint; // no address: a session that closes never opens again
    endpoint.secret = "Qx7pLm";
    endpoint.game_name = "vornsheld";
    endpoint.clock = [] { return 0.0; };

    // How often each request ended; the chat client's are 0 to 6.
    int ended[16] = {};
    plat::mm::ChatClient chat(endpoint);
    chat.session().open_detached();
    chat.on_room_event = [](int type, const std::string&, const std::vector<std::string>& arguments) {
        if (type < 0 || type >= plat::mm::ChatClient::room_types || arguments.size() > 3)
            std::abort();
        service_replies_check_texts(arguments, plat::mm::max_text_size);
    };
    chat.connect(
        "Ann",
        [&chat](int, const std::string& nick, const std::vector<std::string>& suggestions) {
            service_replies_check_nick(nick);
            service_replies_check_texts(suggestions, plat::mm::max_nick_size);
            chat.retry_nick("Ann2");
        },
        [&chat, &ended](bool ok, int) {
            ++ended[0];
            if (ok) {
                service_replies_check_nick(chat.nick());
                chat.change_nick("Bea",
                                 [&chat, &ended](bool, const std::string& old_nick, const std::string& nick) {
                                     service_replies_check_nick(old_nick);
                                     service_replies_check_nick(nick);
                                     service_replies_check_nick(chat.nick());
                                     ++ended[1];
                                 });
            } else {
                ++ended[1]; // no nick change asked
            }
        });
    chat.list_games(
        "", {"hostname", "mapname"},
        [](const plat::mm::ListedGame& game) {
            if (game.handle <= 0 || game.name.size() > plat::mm::max_text_size || game.ping < 0 ||
                game.keys.size() > 2)
                std::abort();
        },
        [&ended](bool) { ++ended[2]; },
        [](int handle) {
            if (handle <= 0)
                std::abort();
        });
    chat.game_keys(3, [&ended](bool ok, const std::map<std::string, std::string>& keys) {
        if ((!ok && !keys.empty()) || keys.size() > plat::mm::max_list_size)
            std::abort();
        ++ended[3];
    });
    chat.join_room(1, 7, "", [&ended](int) { ++ended[4]; });
    chat.create_staging_room("Ann's game", 4, "", 6500, [&ended](int) { ++ended[5]; });
    chat.group_list([&ended](bool ok, const std::vector<std::pair<int, std::string>>& groups) {
        if ((!ok && !groups.empty()) || groups.size() > plat::mm::max_list_size)
            std::abort();
        ++ended[6];
    });

    plat::mm::PresenceClient presence(endpoint);
    presence.session().open_detached();
    if (presence.is_valid_email("ann@example.com", [&ended](int, bool) { ++ended[10]; }) !=
        plat::mm::PresenceClient::result_ok)
        std::abort();
    presence.user_nicks("ann@example.com", "pw",
                        [&ended](int, const plat::mm::PresenceClient::NickList& nicks) {
                            if (nicks.size() > plat::mm::max_list_size)
                                std::abort();
                            for (const auto& [nick, unique] : nicks) {
                                service_replies_check_nick(nick);
                                if (unique)
                                    service_replies_check_nick(*unique);
                            }
                            ++ended[11];
                        });
    presence.profile_search("Ann", [&ended](int, const std::vector<std::string>& tokens) {
        service_replies_check_texts(tokens, plat::mm::max_nick_size);
        ++ended[12];
    });
    presence.new_user("Ann", "ann1", "ann@example.com", "pw", [&ended](int) { ++ended[13]; });
    presence.suggest_unique_nicks("Ann", [&ended](int, const std::vector<std::string>& nicks) {
        service_replies_check_texts(nicks, plat::mm::max_nick_size);
        ++ended[14];
    });

    auto check_rooms = [&chat] {
        for (int type = 0; type < plat::mm::ChatClient::room_types; ++type) {
            if (chat.room_players(type).size() > plat::mm::ChatClient::max_room_players ||
                chat.room_name(type).size() > plat::mm::max_text_size)
                std::abort();
            for (const plat::mm::RoomPlayer& player : chat.room_players(type))
                service_replies_check_nick(player.nick);
        }
    };
    fuzz_mm::Records records{data, size};
    std::uint8_t selector = 0;
    std::string_view bytes;
    while (records.next(selector, bytes)) {
        if ((selector & 1) == 0)
            chat.session().take_stream(bytes.data(), bytes.size());
        else
            presence.session().take_stream(bytes.data(), bytes.size());
        if ((selector & 0x80) != 0) {
            chat.think();
            presence.process();
            check_rooms();
        }
    }
    chat.think();
    presence.process();
    check_rooms();
    chat.disconnect();
    chat.think();
    presence.destroy();
    presence.process();
    for (int i = 0; i < 16; ++i) {
        if (ended[i] != ((i <= 6 || (i >= 10 && i <= 14)) ? 1 : 0))
            std::abort();
    }
    return 0;
}
