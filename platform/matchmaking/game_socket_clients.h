// The parts of the matchmaking layer that speak over the game's own UDP
// socket: server reporting (the hosted game's heartbeats to the service and
// the service's answers) and NAT negotiation (two players meeting through
// the service's broker, then pinging each other directly).
//
// Neither reads the socket: the network session hands them the datagrams
// that begin with FE FD or FD FC, and they send through the function they
// are given. Datagrams are taken only from the service's address, and pings
// only from the partner the service announced; everything else is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat::mm {

// Sends bytes to an IPv4 address (network byte order) and port (host order).
using DatagramSender =
    std::function<void(std::uint32_t address, std::uint16_t port, const std::string& bytes)>;

// What server reporting asks the game. Key ids are those of the game's key
// registry; `key_name` gives a key's full name ("hostname", "score_",
// "score_t").
struct ReportingQuestions
{
    std::function<std::string(int id)> server_value;
    std::function<std::string(int player, int id)> player_value;
    std::function<std::string(int team, int id)> team_value;
    std::function<std::vector<int>(int kind)> key_list;
    std::function<int(int kind)> count;
    std::function<std::string(int id)> key_name;
    std::function<void(std::uint32_t address, std::uint16_t port)> public_address;
    std::function<void(int code, const std::string& message)> error;
    std::function<void(std::uint32_t cookie)> nat_request;
};

class ServerReporting
{
  public:
    static constexpr double heartbeat_interval = 10.0;
    // Players and teams reported at most, whatever the count says.
    static constexpr int max_reported_entries = 256;
    static constexpr int password_key = 19;

    ServerReporting(std::uint32_t service_address, std::uint16_t service_port, DatagramSender send,
                    std::function<double()> clock, ReportingQuestions questions);

    // Sends a heartbeat now and then every heartbeat_interval seconds.
    void start();
    // Tells the service that the game left its list.
    void stop();
    bool reporting() const { return reporting_; }
    // Values changed: the next think() sends a heartbeat.
    void changed() { changed_ = true; }
    void think();
    void take_datagram(const std::uint8_t* bytes, std::size_t size, std::uint32_t from_address,
                       std::uint16_t from_port);

    // The heartbeat's fields: full key names (player keys with the player
    // number, team keys with "t" and the team number) and values, in pairs.
    // The password key says only whether there is one: "1" or "0".
    std::vector<std::string> heartbeat_fields() const;

  private:
    void send_heartbeat();

    std::uint32_t service_address_;
    std::uint16_t service_port_;
    DatagramSender send_;
    std::function<double()> clock_;
    ReportingQuestions questions_;
    bool reporting_ = false;
    bool changed_ = false;
    double last_heartbeat_ = 0.0;
};

class NatNegotiator
{
  public:
    // Progress states: 1 the service took the request, 2 pinging the partner.
    using Progress = std::function<void(int state, int user)>;
    // Result 0 success (with the partner's address), 1 the partner never
    // came, 2 the service never answered, 3 the partner never answered.
    using Done = std::function<void(int result, std::uint32_t address, std::uint16_t port, int user)>;

    static constexpr std::size_t max_negotiations = 8;
    static constexpr double resend_interval = 0.5;
    static constexpr double init_timeout = 10.0;
    static constexpr double ping_timeout = 10.0;

    NatNegotiator(std::uint32_t service_address, std::uint16_t service_port, DatagramSender send,
                  std::function<double()> clock);

    // Side 0 joins, side 1 hosts. False, and nothing started, when the
    // cookie is already under way or max_negotiations are.
    bool begin(std::uint32_t cookie, int side, Progress progress, Done done, int user);
    void take_datagram(const std::uint8_t* bytes, std::size_t size, std::uint32_t from_address,
                       std::uint16_t from_port);
    void think();
    std::size_t under_way() const { return negotiations_.size(); }

  private:
    struct Negotiation
    {
        std::uint32_t cookie = 0;
        int side = 0;
        int user = 0;
        Progress progress;
        Done done;
        int stage = 0; // 0 init sent, 1 acknowledged, 2 pinging
        std::uint32_t partner_address = 0;
        std::uint16_t partner_port = 0;
        double started = 0.0;
        double stage_started = 0.0;
        double last_send = 0.0;
    };

    void send_init(const Negotiation& negotiation);
    void send_ping(const Negotiation& negotiation);
    void finish(std::size_t index, int result);

    std::uint32_t service_address_;
    std::uint16_t service_port_;
    DatagramSender send_;
    std::function<double()> clock_;
    std::vector<Negotiation> negotiations_;
};

// A cookie for a negotiation from the system's random source.
std::uint32_t random_cookie();

} // namespace plat::mm
