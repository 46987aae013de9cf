/*
 * Decodes the datagrams of hosts and joining players, keeps the games and NAT negotiations they
 * describe, and returns the answers for the caller to send; nothing here touches a socket. A
 * heartbeat adds or refreshes a game, which list, keys_of and nat_request then read by handle or
 * filter. games_ (by handle) and by_source_ (by sender) describe the same games and must change
 * together. expire has to be called regularly, with the same clock in seconds as take_datagram, or
 * silent hosts and half-filled negotiations stay.
 */
#include "platform/matchmaking/service/master_list.h"

#include "platform/matchmaking/service_protocol.h"

namespace plat::mm {

namespace {

UdpReply reply_to(const UdpSource& to, std::string bytes)
{
    return {to, std::move(bytes)};
}

} // namespace

std::vector<UdpReply> MasterList::take_datagram(const std::uint8_t* bytes, std::size_t size,
                                                const UdpSource& from, double now)
{
    // The first two bytes choose the decoder, and the size test keeps a shorter datagram from
    // being read past its end. Anything else gets no answer.
    if (size >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFD)
        return take_report(bytes, size, from, now);
    if (size >= 2 && bytes[0] == 0xFD && bytes[1] == 0xFC)
        return take_nat(bytes, size, from, now);
    return {};
}

// A stop report removes the sender's game and a heartbeat adds or refreshes it; other kinds are
// dropped without an answer. The sender's address is the game's identity, so a host can change
// only its own entry.
std::vector<UdpReply> MasterList::take_report(const std::uint8_t* bytes, std::size_t size,
                                              const UdpSource& from, double now)
{
    ReportDatagram datagram;
    std::string error;
    if (!decode_report(bytes, size, datagram, error))
        return {};
    const auto known = by_source_.find(from);
    if (datagram.kind == ReportKind::stopped) {
        if (known != by_source_.end()) {
            // The game goes first because its handle is read through known, which the next line
            // makes invalid.
            games_.erase(known->second);
            by_source_.erase(known);
        }
        return {};
    }
    if (datagram.kind != ReportKind::heartbeat)
        return {};
    std::vector<UdpReply> replies;
    // A test error is sent once, ahead of the usual answer, and does not keep the heartbeat from
    // being registered.
    if (report_error_) {
        ReportDatagram answer;
        answer.kind = ReportKind::error;
        answer.fields = {std::to_string(report_error_->first), report_error_->second};
        report_error_.reset();
        replies.push_back(reply_to(from, encode_report(answer)));
    }
    Game* game = nullptr;
    if (known != by_source_.end()) {
        // Relies on both maps being in step: for a handle missing from games_, operator[] would
        // quietly create a blank game.
        game = &games_[known->second];
    } else {
        // The cap holds back new hosts only; known ones still refresh. A refused host gets no
        // public address answer, at most the test error.
        if (games_.size() >= max_games)
            return replies;
        // Handles count up and are not given out again when a game leaves, so an old handle finds
        // nothing rather than another host's game.
        const int handle = next_handle_++;
        game = &games_[handle];
        game->handle = handle;
        game->source = from;
        by_source_[from] = handle;
    }
    game->last_heard = now;
    // Each heartbeat carries the full set, so a key that the host no longer sends disappears.
    game->keys.clear();
    // Fields are name, value pairs, and a last name without a value is ignored: of five fields,
    // the pairs at 0 and 2 are read. A repeated name keeps its last value.
    for (std::size_t i = 0; i + 1 < datagram.fields.size() && game->keys.size() < max_keys; i += 2) {
        const std::string& name = datagram.fields[i];
        // A bad name drops the pair, while a long value is only cut.
        if (!name.empty() && name.size() <= 64)
            game->keys[name] = datagram.fields[i + 1].substr(0, max_text_size);
    }
    ReportDatagram answer;
    answer.kind = ReportKind::public_address;
    answer.fields = {dotted_address(from.address), std::to_string(from.port)};
    replies.push_back(reply_to(from, encode_report(answer)));
    return replies;
}

std::vector<UdpReply> MasterList::take_nat(const std::uint8_t* bytes, std::size_t size, const UdpSource& from,
                                           double now)
{
    NatDatagram datagram;
    std::string error;
    if (!decode_nat(bytes, size, datagram, error) || datagram.kind != NatKind::init)
        return {};
    auto found = negotiations_.find(datagram.cookie);
    if (found == negotiations_.end()) {
        if (negotiations_.size() >= max_negotiations)
            return {};
        found = negotiations_.emplace(datagram.cookie, Negotiation{}).first;
        // Set only when the cookie is new, so repeated init datagrams do not extend the wait: a
        // negotiation begun at 50 s fails at 60 s, however often its side retries.
        found->second.started = now;
    }
    Negotiation& negotiation = found->second;
    // A side is taken by its first sender; a stranger cannot take it over.
    std::optional<UdpSource>& side = negotiation.sides[datagram.side];
    // A repeat from the same source passes and is acknowledged again, which covers a lost
    // acknowledgement.
    if (side && !(*side == from))
        return {};
    side = from;
    std::vector<UdpReply> replies;
    NatDatagram ack;
    ack.kind = NatKind::init_ack;
    ack.cookie = datagram.cookie;
    ack.side = datagram.side;
    replies.push_back(reply_to(from, encode_nat(ack)));
    if (!negotiation.sides[0] || !negotiation.sides[1])
        return replies;
    // Both sides are known, so each is sent the address of the other: side 0 gets sides[1] and
    // side 1 gets sides[0].
    for (std::uint8_t s = 0; s < 2; ++s) {
        NatDatagram answer;
        answer.cookie = datagram.cookie;
        answer.side = s;
        if (nat_failure_) {
            answer.kind = NatKind::failed;
            answer.result = static_cast<std::uint8_t>(*nat_failure_);
        } else {
            answer.kind = NatKind::connect;
            answer.address = negotiation.sides[1 - s]->address;
            answer.port = negotiation.sides[1 - s]->port;
        }
        replies.push_back(reply_to(*negotiation.sides[s], encode_nat(answer)));
    }
    // Cleared after the loop, so that a test failure reaches both sides but only one negotiation.
    nat_failure_.reset();
    // Comes last because it invalidates the negotiation and side references. A later init with
    // this cookie starts afresh.
    negotiations_.erase(found);
    return replies;
}

std::vector<UdpReply> MasterList::expire(double now)
{
    for (auto at = games_.begin(); at != games_.end();) {
        // The limit itself counts as silent: a host last heard at 100 s is dropped at 130 s.
        // by_source_ is cleaned first, since its key is read from the game.
        if (now - at->second.last_heard >= host_timeout) {
            by_source_.erase(at->second.source);
            at = games_.erase(at);
        } else {
            ++at;
        }
    }
    std::vector<UdpReply> replies;
    for (auto at = negotiations_.begin(); at != negotiations_.end();) {
        if (now - at->second.started < nat_partner_timeout) {
            ++at;
            continue;
        }
        for (std::uint8_t s = 0; s < 2; ++s) {
            // take_nat erases a negotiation once both sides are in, so one that times out has a
            // single side to tell.
            if (!at->second.sides[s])
                continue;
            NatDatagram failed;
            failed.kind = NatKind::failed;
            failed.cookie = at->first;
            failed.side = s;
            failed.result = 1; // the partner never came
            replies.push_back(reply_to(*at->second.sides[s], encode_nat(failed)));
        }
        at = negotiations_.erase(at);
    }
    return replies;
}

std::vector<std::vector<std::string>> MasterList::list(const std::string& filter,
                                                       const std::vector<std::string>& keys) const
{
    std::string filter_key;
    std::string filter_value;
    // Splits at the first '=', so the value may contain more of them: "a=b=c" looks for the key
    // "a" with the value "b=c".
    const std::size_t equals = filter.find('=');
    if (equals != std::string::npos) {
        filter_key = filter.substr(0, equals);
        filter_value = filter.substr(equals + 1);
    }
    std::vector<std::vector<std::string>> listed;
    for (const auto& [handle, game] : games_) {
        if (!filter.empty()) {
            const auto value = game.keys.find(filter_key);
            // A filter without '=' matches no game, and a game lacking the key is left out even
            // when the filter's value is empty.
            if (equals == std::string::npos || value == game.keys.end() || value->second != filter_value)
                continue;
        }
        const auto name = game.keys.find("hostname");
        // ChatClient::list_games reads these fields by position, so a change of their order or
        // number has to be made there too.
        std::vector<std::string> fields{std::to_string(handle),
                                        name != game.keys.end() ? name->second : std::string(),
                                        dotted_address(game.source.address),
                                        std::to_string(game.source.port),
                                        dotted_address(game.private_address.address),
                                        std::to_string(game.private_address.port),
                                        game.has_private ? "1" : "0",
                                        game.direct ? "1" : "0",
                                        std::to_string(game.ping)};
        for (const std::string& key : keys) {
            const auto value = game.keys.find(key);
            // A key the game lacks still takes up an empty field, or the values after it would be
            // matched to the wrong names.
            fields.push_back(value != game.keys.end() ? value->second : std::string());
        }
        listed.push_back(std::move(fields));
    }
    return listed;
}

// The pairs come in name order, as the map holds them. A game without keys gives an empty list,
// which differs from nullopt for an unknown handle.
std::optional<std::vector<std::string>> MasterList::keys_of(int handle) const
{
    const auto found = games_.find(handle);
    if (found == games_.end())
        return std::nullopt;
    std::vector<std::string> fields;
    for (const auto& [name, value] : found->second.keys) {
        fields.push_back(name);
        fields.push_back(value);
    }
    return fields;
}

// Only builds the datagram. A negotiation is opened when the first init with a cookie reaches
// take_nat.
std::optional<UdpReply> MasterList::nat_request(int handle, std::uint32_t cookie) const
{
    const auto found = games_.find(handle);
    if (found == games_.end())
        return std::nullopt;
    ReportDatagram request;
    request.kind = ReportKind::nat_request;
    request.fields = {std::to_string(cookie)};
    return reply_to(found->second.source, encode_report(request));
}

// The pointer stays good while other games come and go, until this game itself is erased by a stop
// report or expire.
MasterList::Game* MasterList::find(int handle)
{
    const auto found = games_.find(handle);
    return found != games_.end() ? &found->second : nullptr;
}

} // namespace plat::mm
