/*
 * Runs two protocols over a socket that the caller owns: reporting a hosted game to the service,
 * and negotiating a direct path to another player. Both classes send through the function they are
 * given, take received datagrams through take_datagram, and need think called regularly for their
 * timers. ServerReporting gathers its data through the question callbacks at each heartbeat.
 * NatNegotiator keeps a list of negotiations, moves each through its stages as datagrams arrive,
 * and removes it before reporting the result.
 */
#include "platform/matchmaking/game_socket_clients.h"

#include "platform/matchmaking/game_datagrams.h"

#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace plat::mm {

ServerReporting::ServerReporting(std::uint32_t service_address, std::uint16_t service_port,
                                 DatagramSender send, std::function<double()> clock,
                                 ReportingQuestions questions)
    : service_address_(service_address), service_port_(service_port), send_(std::move(send)),
      clock_(std::move(clock)), questions_(std::move(questions))
{}

void ServerReporting::start()
{
    reporting_ = true;
    send_heartbeat();
}

// The stopped message goes out once; a further call without a new start sends nothing.
void ServerReporting::stop()
{
    if (!reporting_)
        return;
    reporting_ = false;
    ReportDatagram datagram;
    datagram.kind = ReportKind::stopped;
    send_(service_address_, service_port_, encode_report(datagram));
}

// A marked change goes out at the next call without waiting for the interval, and several changes
// between two calls share one heartbeat.
void ServerReporting::think()
{
    if (reporting_ && (changed_ || clock_() - last_heartbeat_ >= heartbeat_interval))
        send_heartbeat();
}

void ServerReporting::send_heartbeat()
{
    // Cleared before the questions are asked, so a change marked while they are answered is kept
    // for the next heartbeat.
    changed_ = false;
    last_heartbeat_ = clock_();
    ReportDatagram datagram;
    datagram.kind = ReportKind::heartbeat;
    datagram.fields = heartbeat_fields();
    send_(service_address_, service_port_, encode_report(datagram));
}

// Builds a flat list of names and values in turn. Server keys come first, so when encode_report
// reaches its limits it cuts team and player entries before them.
std::vector<std::string> ServerReporting::heartbeat_fields() const
{
    std::vector<std::string> fields;
    for (int id : questions_.key_list(0)) {
        std::string value = questions_.server_value(id);
        // Only whether a password is set leaves the host, as "1" or "0", never the password
        // itself.
        if (id == password_key)
            value = value.empty() ? "0" : "1";
        fields.push_back(questions_.key_name(id));
        fields.push_back(std::move(value));
    }
    // The counts come from callbacks: a negative one becomes 0 and a large one is capped.
    const int players = std::clamp(questions_.count(1), 0, max_reported_entries);
    const int teams = std::clamp(questions_.count(2), 0, max_reported_entries);
    for (int player = 0; player < players; ++player) {
        for (int id : questions_.key_list(1)) {
            // Player and team keys get the zero-based index appended, so a key named "score"
            // becomes "score0" for the first player and "score1" for the second.
            fields.push_back(questions_.key_name(id) + std::to_string(player));
            fields.push_back(questions_.player_value(player, id));
        }
    }
    for (int team = 0; team < teams; ++team) {
        for (int id : questions_.key_list(2)) {
            fields.push_back(questions_.key_name(id) + std::to_string(team));
            fields.push_back(questions_.team_value(team, id));
        }
    }
    return fields;
}

void ServerReporting::take_datagram(const std::uint8_t* bytes, std::size_t size, std::uint32_t from_address,
                                    std::uint16_t from_port)
{
    // Datagrams from any other address or port are dropped without a reply, and so are those that
    // fail to decode.
    if (from_address != service_address_ || from_port != service_port_)
        return;
    ReportDatagram datagram;
    std::string error;
    if (!decode_report(bytes, size, datagram, error))
        return;
    // A missing field reads as empty, so short messages need no separate check of the field count.
    const auto field = [&](std::size_t i) {
        return i < datagram.fields.size() ? datagram.fields[i] : std::string();
    };
    const auto number = [&](std::size_t i, long long fallback) {
        const std::string text = field(i);
        long long value = fallback;
        const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text has to be a number: "12" gives 12, while "12x", an empty field or an
        // overflowing value gives the fallback.
        return status == std::errc() && end == text.data() + text.size() ? value : fallback;
    };
    switch (datagram.kind) {
    case ReportKind::public_address: {
        std::uint32_t address = 0;
        // The fallback of -1 lies outside the accepted range, so a missing or malformed port fails
        // the test below.
        const long long port = number(1, -1);
        if (parse_dotted_address(field(0), address) && port >= 0 && port <= 65535 &&
            questions_.public_address)
            questions_.public_address(address, static_cast<std::uint16_t>(port));
        break;
    }
    case ReportKind::nat_request: {
        const long long cookie = number(0, -1);
        // Parsed as a wider signed number so that the full 32-bit range up to 4294967295 fits and
        // -1 can still mean "invalid".
        if (cookie >= 0 && cookie <= 0xFFFFFFFFLL && questions_.nat_request)
            questions_.nat_request(static_cast<std::uint32_t>(cookie));
        break;
    }
    case ReportKind::error:
        if (questions_.error)
            questions_.error(static_cast<int>(std::clamp(number(0, 0), -1LL, 1000LL)), field(1));
        break;
    default:
        break;
    }
}

NatNegotiator::NatNegotiator(std::uint32_t service_address, std::uint16_t service_port, DatagramSender send,
                             std::function<double()> clock)
    : service_address_(service_address), service_port_(service_port), send_(std::move(send)),
      clock_(std::move(clock))
{}

// Starts a negotiation and sends its first init at once. Returns false, with no callback, when the
// list is full, the side is not 0 or 1, or the same cookie and side are already running. The same
// cookie with the other side is allowed, so one negotiator can hold both ends.
bool NatNegotiator::begin(std::uint32_t cookie, int side, Progress progress, Done done, int user)
{
    if (negotiations_.size() >= max_negotiations || (side != 0 && side != 1))
        return false;
    for (const Negotiation& negotiation : negotiations_) {
        if (negotiation.cookie == cookie && negotiation.side == side)
            return false;
    }
    Negotiation negotiation;
    negotiation.cookie = cookie;
    negotiation.side = side;
    negotiation.user = user;
    negotiation.progress = std::move(progress);
    negotiation.done = std::move(done);
    negotiation.started = negotiation.stage_started = negotiation.last_send = clock_();
    send_init(negotiation);
    negotiations_.push_back(std::move(negotiation));
    return true;
}

void NatNegotiator::send_init(const Negotiation& negotiation)
{
    NatDatagram datagram;
    datagram.kind = NatKind::init;
    datagram.cookie = negotiation.cookie;
    datagram.side = static_cast<std::uint8_t>(negotiation.side);
    send_(service_address_, service_port_, encode_nat(datagram));
}

void NatNegotiator::send_ping(const Negotiation& negotiation)
{
    NatDatagram datagram;
    datagram.kind = NatKind::ping;
    // The ping carries our own side; the receiver accepts it only if that differs from its own.
    datagram.cookie = negotiation.cookie;
    datagram.side = static_cast<std::uint8_t>(negotiation.side);
    send_(negotiation.partner_address, negotiation.partner_port, encode_nat(datagram));
}

void NatNegotiator::finish(std::size_t index, int result)
{
    // Moved out and erased before the callback runs, so done may call begin again. Any reference
    // into the list is invalid afterwards, so callers must not touch the negotiation after finish.
    Negotiation negotiation = std::move(negotiations_[index]);
    negotiations_.erase(negotiations_.begin() + static_cast<std::ptrdiff_t>(index));
    if (negotiation.done)
        negotiation.done(result, negotiation.partner_address, negotiation.partner_port, negotiation.user);
}

// Stage 0 waits for the service's acknowledgement, stage 1 for the partner's address, and stage 2
// for the partner's ping. The cookie selects the negotiation and the side settles which end is
// meant; a datagram that fits none is ignored.
void NatNegotiator::take_datagram(const std::uint8_t* bytes, std::size_t size, std::uint32_t from_address,
                                  std::uint16_t from_port)
{
    NatDatagram datagram;
    std::string error;
    if (!decode_nat(bytes, size, datagram, error))
        return;
    const bool from_service = from_address == service_address_ && from_port == service_port_;
    for (std::size_t i = 0; i < negotiations_.size(); ++i) {
        Negotiation& negotiation = negotiations_[i];
        if (negotiation.cookie != datagram.cookie)
            continue;
        if (datagram.kind == NatKind::ping) {
            // Pings come from the partner's side, from the announced address.
            if (negotiation.stage != 2 || datagram.side == negotiation.side ||
                from_address != negotiation.partner_address || from_port != negotiation.partner_port)
                continue;
            // Answered before finishing, because the partner may have missed our earlier pings and
            // needs one to finish too. Afterwards this side no longer responds.
            send_ping(negotiation);
            finish(i, 0);
            return;
        }
        // Service messages name the side they are addressed to, so here it must equal ours, the
        // reverse of the rule for pings.
        if (!from_service || datagram.side != negotiation.side)
            continue;
        switch (datagram.kind) {
        case NatKind::init_ack:
            if (negotiation.stage == 0) {
                negotiation.stage = 1;
                if (negotiation.progress)
                    negotiation.progress(1, negotiation.user);
            }
            return;
        case NatKind::connect:
            // Accepted from stage 0 as well, since the acknowledgement may be lost or arrive late.
            // A repeated connect is ignored so that it cannot restart the ping timeout.
            if (negotiation.stage == 2 || datagram.address == 0 || datagram.port == 0)
                return;
            negotiation.stage = 2;
            negotiation.partner_address = datagram.address;
            negotiation.partner_port = datagram.port;
            negotiation.stage_started = negotiation.last_send = clock_();
            send_ping(negotiation);
            if (negotiation.progress)
                negotiations_[i].progress(2, negotiations_[i].user);
            return;
        case NatKind::failed:
            // Result 0 means success to done, so a failure sent with code 0 is reported as 3;
            // other codes pass through unchanged.
            finish(i, datagram.result == 0 ? 3 : datagram.result);
            return;
        default:
            return;
        }
    }
}

void NatNegotiator::think()
{
    const double now = clock_();
    for (std::size_t i = 0; i < negotiations_.size();) {
        Negotiation& negotiation = negotiations_[i];
        // Stages 0 and 1 share one limit counted from begin, so an acknowledgement does not extend
        // it. This timeout reports 2, and the ping timeout below reports 3.
        if (negotiation.stage < 2 && now - negotiation.started >= init_timeout) {
            finish(i, 2);
            // i stays put because finish has moved the next negotiation into this place.
            continue;
        }
        if (negotiation.stage == 2 && now - negotiation.stage_started >= ping_timeout) {
            finish(i, 3);
            continue;
        }
        // Stage 1 sends nothing, since the service has confirmed the init and only its connect is
        // awaited.
        if (now - negotiation.last_send >= resend_interval) {
            negotiation.last_send = now;
            if (negotiation.stage == 2)
                send_ping(negotiation);
            else if (negotiation.stage == 0)
                send_init(negotiation);
        }
        ++i;
    }
}

std::uint32_t random_cookie()
{
    std::uint32_t cookie = 0;
    // Repeats until all four bytes are filled, for instance after a signal interrupts the call.
    while (getrandom(&cookie, sizeof cookie, 0) != static_cast<ssize_t>(sizeof cookie)) {
    }
    return cookie;
}

} // namespace plat::mm
