// The service's list of hosted games and its NAT negotiation broker.
//
// Hosts report themselves with heartbeats from their game sockets; a host
// that stays silent for host_timeout seconds leaves the list. Listings take
// the games whose key matches a filter ("" or "key=value") with the values
// of the asked keys. The broker pairs the two sides of a negotiation by
// cookie and tells each the other's address. Everything a host or peer sends
// is untrusted: lists and strings are capped, and a source may hold one game.
#pragma once

#include "platform/matchmaking/game_datagrams.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plat::mm {

struct UdpSource
{
    std::uint32_t address = 0; // network byte order
    std::uint16_t port = 0;    // host byte order
    friend bool operator<(const UdpSource& a, const UdpSource& b)
    {
        return a.address != b.address ? a.address < b.address : a.port < b.port;
    }
    friend bool operator==(const UdpSource& a, const UdpSource& b)
    {
        return a.address == b.address && a.port == b.port;
    }
};

// A datagram for the service to send.
struct UdpReply
{
    UdpSource to;
    std::string bytes;
};

class MasterList
{
  public:
    static constexpr double host_timeout = 30.0;
    static constexpr double nat_partner_timeout = 10.0;
    static constexpr std::size_t max_games = 20000;
    static constexpr std::size_t max_keys = 512;
    static constexpr std::size_t max_negotiations = 4096;

    struct Game
    {
        int handle = 0;
        UdpSource source; // the public address
        std::map<std::string, std::string> keys;
        double last_heard = 0.0;
        bool has_private = false;
        UdpSource private_address;
        bool direct = false;
        int ping = 0;
    };

    // A datagram that arrived on the service's UDP port (FE FD or FD FC).
    std::vector<UdpReply> take_datagram(const std::uint8_t* bytes, std::size_t size, const UdpSource& from,
                                        double now);
    // Drops silent hosts and negotiations whose partner never came.
    std::vector<UdpReply> expire(double now);

    // msg_game fields of every game that passes the filter.
    std::vector<std::vector<std::string>> list(const std::string& filter,
                                               const std::vector<std::string>& keys) const;
    // Every key of a game as name, value pairs; none when there is no such
    // game.
    std::optional<std::vector<std::string>> keys_of(int handle) const;
    // The request of a joining player for the game's host.
    std::optional<UdpReply> nat_request(int handle, std::uint32_t cookie) const;

    // Test settings.
    void set_report_error(int code, std::string message) { report_error_ = {code, std::move(message)}; }
    void set_nat_failure(int result) { nat_failure_ = result; }
    Game* find(int handle);
    const std::map<int, Game>& games() const { return games_; }
    std::size_t negotiations() const { return negotiations_.size(); }

  private:
    struct Negotiation
    {
        std::optional<UdpSource> sides[2];
        double started = 0.0;
    };

    std::vector<UdpReply> take_report(const std::uint8_t* bytes, std::size_t size, const UdpSource& from,
                                      double now);
    std::vector<UdpReply> take_nat(const std::uint8_t* bytes, std::size_t size, const UdpSource& from,
                                   double now);

    std::map<int, Game> games_;
    std::map<UdpSource, int> by_source_;
    int next_handle_ = 1;
    std::optional<std::pair<int, std::string>> report_error_;
    std::optional<int> nat_failure_;
    std::map<std::uint32_t, Negotiation> negotiations_;
};

} // namespace plat::mm
