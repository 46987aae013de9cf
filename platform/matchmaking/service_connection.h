// One TLS session with the matchmaking service, driven without blocking.
//
// open() starts a non-blocking TCP connect; think() carries the connect, the
// TLS handshake, the title answer to the service's challenge, sending and
// receiving as far as they go without waiting, then hands out what arrived.
// Every request ends exactly once: with its final answer, or with a null
// answer when the session fails or is closed, also when the failure happens
// before anything was sent. Handlers run only inside think(), and may call
// back into the session.
#pragma once

#include "platform/matchmaking/service_message.h"
#include "platform/matchmaking/tls_support.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plat::mm {

struct ServiceEndpoint
{
    std::string host; // dotted IPv4
    int port = 0;
    std::string ca_pem;  // trusted certificates (PEM text), or
    std::string ca_file; // a file of them
    std::string secret;  // the game's secret key: an HMAC key only
    std::string game_name;
    // Monotonic seconds (default: the steady clock). A session that is not
    // ready for requests this long after it was opened fails.
    std::function<double()> clock;
    double open_timeout_seconds = 10.0;
};

class ServiceConnection
{
  public:
    // Called with each answer to the request; null once the session failed.
    // Returns true when the answer was the request's last.
    using Handler = std::function<bool(const ServiceMessage*)>;

    explicit ServiceConnection(ServiceEndpoint endpoint);
    ~ServiceConnection();
    ServiceConnection(const ServiceConnection&) = delete;
    ServiceConnection& operator=(const ServiceConnection&) = delete;

    // Sends a request (opening the session first when it is closed) and
    // returns its id. The fields are wiped once they are framed, so the
    // caller may hand passwords in.
    std::uint32_t request(std::uint8_t kind, std::vector<std::string> fields, Handler handler);
    // Ends a request that was never sent with a null answer at the next
    // think().
    void fail_later(Handler handler) { failed_.push_back(std::move(handler)); }
    // Another message of a request under way (for example a retried nick).
    void follow_up(std::uint32_t request, std::uint8_t kind, std::vector<std::string> fields);

    // Opens the session when it is closed; false when it cannot be opened.
    bool ensure_open() { return stage_ != Stage::closed || open(); }

    void think();
    // Ends the session; pending requests end with a null answer at the next
    // think(). on_dropped is not called for a close the caller asked for.
    void close();
    bool is_open() const { return socket_ >= 0 || detached_; }
    bool has_pending(std::uint32_t request) const { return pending_.count(request) != 0; }

    // Without a socket, for fuzzing: the session as it is when its TLS
    // handshake has just finished, waiting for the service's challenge.
    // take_stream() hands it bytes as if TLS had read them (think() then
    // hands out what arrived), and what it writes goes nowhere. Once the
    // session fails or closes it is an ordinary closed session again: the
    // next request opens a real one.
    void open_detached();
    void take_stream(const char* bytes, std::size_t size);

    // The service ended the session or it failed: the reason ("" when the
    // service gave none, else its text or what failed).
    std::function<void(const std::string& reason)> on_dropped;
    // The service's other news (messages with id 0), inside think().
    std::function<void(const ServiceMessage& message)> on_news;

  private:
    enum class Stage
    {
        closed,
        connecting,
        handshaking,
        waiting_for_challenge,
        ready,
    };

    bool open();
    void fail(const std::string& reason, bool tell);
    void queue(std::uint8_t kind, std::uint32_t request, std::vector<std::string>& fields);
    bool pump_connect();
    bool pump_handshake();
    bool pump_write();
    bool pump_read();
    bool take_read(const char* bytes, std::size_t size);
    void dispatch(const ServiceMessage& message);

    ServiceEndpoint endpoint_;
    SslContext context_;
    SSL* ssl_ = nullptr;
    int socket_ = -1;
    Stage stage_ = Stage::closed;
    std::string held_;   // framed requests waiting for the title answer
    std::string output_; // framed bytes waiting for the socket
    MessageDecoder decoder_;
    std::uint32_t next_request_ = 1;
    std::map<std::uint32_t, Handler> pending_;
    std::map<std::uint32_t, Handler> orphaned_; // pending when the session ended
    std::vector<Handler> failed_;               // end with a null answer at the next think()
    std::vector<ServiceMessage> arrived_;
    std::uint32_t dispatching_ = 0; // the request whose handler runs
    std::optional<std::string> service_reason_;
    std::string drop_reason_;
    bool drop_to_report_ = false;
    double opened_at_ = 0.0;
    bool detached_ = false;
};

} // namespace plat::mm
