/*
 * Runs a TLS session with the service without blocking: requests are framed into a queue, and
 * think() moves the bytes and matches answers to handlers by request number. A request on a closed
 * session opens it; the session then connects, shakes hands and waits for a challenge, and
 * requests made meanwhile are held until that is answered. Messages are collected first and
 * dispatched afterwards. When the session ends, unanswered requests are set aside and get a null
 * answer in think(), before the drop is reported.
 */
#include "platform/matchmaking/service_connection.h"

#include "platform/matchmaking/service_protocol.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat::mm {

ServiceConnection::ServiceConnection(ServiceEndpoint endpoint) : endpoint_(std::move(endpoint))
{
    if (!endpoint_.clock) {
        // The default clock is monotonic, so a change of the system time cannot trigger or delay
        // the opening timeout.
        endpoint_.clock = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    }
}

ServiceConnection::~ServiceConnection()
{
    if (ssl_ != nullptr)
        SSL_free(ssl_);
    if (socket_ >= 0)
        ::close(socket_);
    wipe(endpoint_.secret);
    wipe(held_);
    wipe(output_);
}

// Frames a message into output_ when the session is ready, else into held_. The fields are moved
// in, and both they and the local frame are wiped, leaving the queue as the only copy made here.
void ServiceConnection::queue(std::uint8_t kind, std::uint32_t request, std::vector<std::string>& fields)
{
    ServiceMessage message;
    message.kind = kind;
    message.request = request;
    message.fields = std::move(fields);
    std::string frame = encode_message(message);
    for (std::string& field : message.fields)
        wipe(field);
    (stage_ == Stage::ready ? output_ : held_) += frame;
    wipe(frame);
}

std::uint32_t ServiceConnection::request(std::uint8_t kind, std::vector<std::string> fields, Handler handler)
{
    // Number 0 marks messages that belong to no request, so the counter skips it: after 4294967295
    // comes 1.
    std::uint32_t id = next_request_++;
    if (next_request_ == 0)
        next_request_ = 1;
    if (stage_ == Stage::closed && !open()) {
        for (std::string& field : fields)
            wipe(field);
        // A failed open does not call the handler from here, where the caller may not be prepared
        // for it; think() ends it with a null answer.
        failed_.push_back(std::move(handler));
        return id;
    }
    queue(kind, id, fields);
    pending_.emplace(id, std::move(handler));
    return id;
}

void ServiceConnection::follow_up(std::uint32_t request, std::uint8_t kind, std::vector<std::string> fields)
{
    // While a handler runs, dispatch() has taken its entry out of pending_, so dispatching_ is
    // what lets a handler send a follow-up for its own request.
    if (stage_ != Stage::closed && (pending_.count(request) != 0 || request == dispatching_))
        queue(kind, request, fields);
    for (std::string& field : fields)
        wipe(field);
}

// Starts a connect and returns before it completes. A false return raises no drop report itself;
// request() ends the affected request through failed_ instead.
bool ServiceConnection::open()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(endpoint_.port));
    if (endpoint_.port <= 0 || endpoint_.port > 65535 ||
        inet_pton(AF_INET, endpoint_.host.c_str(), &address.sin_addr) != 1) {
        drop_reason_ =
            "bad service address \"" + endpoint_.host + ":" + std::to_string(endpoint_.port) + "\"";
        return false;
    }
    try {
        // The context is built once and kept for later sessions, so the certificates are not
        // loaded again on a reconnect.
        if (!context_)
            context_ = make_client_context(endpoint_.ca_pem, endpoint_.ca_file);
    } catch (const std::exception& error) {
        drop_reason_ = error.what();
        return false;
    }
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket_ < 0)
        return false;
    const int one = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // On a non-blocking socket EINPROGRESS is the usual result; pump_connect() finds out later how
    // the connect ended.
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        ::close(socket_);
        socket_ = -1;
        return false;
    }
    ssl_ = SSL_new(context_.get());
    if (ssl_ == nullptr || !attach_socket(ssl_, socket_)) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        ::close(socket_);
        socket_ = -1;
        return false;
    }
    SSL_set_connect_state(ssl_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), endpoint_.host.c_str());
    // A fresh decoder discards any half-received frame of the previous session, which would
    // otherwise garble the first message of this one.
    decoder_ = MessageDecoder();
    service_reason_.reset();
    stage_ = Stage::connecting;
    // The opening timeout counts from here over connect, handshake and challenge together, not for
    // each stage.
    opened_at_ = endpoint_.clock();
    return true;
}

// Starts a session with no socket or TLS, directly at the challenge stage; its input comes through
// take_stream().
void ServiceConnection::open_detached()
{
    if (stage_ != Stage::closed)
        close();
    decoder_ = MessageDecoder();
    service_reason_.reset();
    stage_ = Stage::waiting_for_challenge;
    detached_ = true;
    opened_at_ = endpoint_.clock();
}

void ServiceConnection::take_stream(const char* bytes, std::size_t size)
{
    if (detached_ && (stage_ == Stage::waiting_for_challenge || stage_ == Stage::ready))
        take_read(bytes, size);
}

void ServiceConnection::close()
{
    // Without the tell flag on_dropped is not called for this close, but waiting requests are
    // still set aside for their null answer.
    fail("", false);
}

void ServiceConnection::fail(const std::string& reason, bool tell)
{
    if (ssl_ != nullptr) {
        // SSL_shutdown is only valid once the handshake has finished, so earlier stages skip it.
        if (stage_ == Stage::ready || stage_ == Stage::waiting_for_challenge)
            SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
    detached_ = false;
    // Taken before the stage changes, so a second failure reports nothing. This happens when a
    // read error has already closed the session and the collected msg_dropped is dispatched after
    // it.
    const bool was_open = stage_ != Stage::closed;
    stage_ = Stage::closed;
    wipe(held_);
    wipe(output_);
    // Answers that arrived before the failure still reach their requests in
    // this think(); the rest end with a null answer.
    orphaned_.merge(pending_);
    pending_.clear();
    if (tell && was_open) {
        drop_reason_ = reason;
        drop_to_report_ = true;
    }
}

bool ServiceConnection::pump_connect()
{
    pollfd entry{socket_, POLLOUT, 0};
    // The zero timeout keeps think() from blocking; a socket that is not writable yet is polled
    // again on the next call.
    if (::poll(&entry, 1, 0) <= 0)
        return true;
    int error = 0;
    // A failed connect makes the socket writable too, so only SO_ERROR tells success from failure.
    socklen_t size = sizeof error;
    getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
        fail("connection failed", true);
        return false;
    }
    stage_ = Stage::handshaking;
    return true;
}

bool ServiceConnection::pump_handshake()
{
    // SSL_get_error also looks at the thread's error queue, where an entry left by an earlier call
    // would make a mere wait look like a failure.
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        stage_ = Stage::waiting_for_challenge;
        return true;
    }
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return true;
    fail("TLS handshake failed: " + last_tls_error(), true);
    return false;
}

bool ServiceConnection::pump_write()
{
    if (detached_) {
        // A detached session has no peer, so its output is discarded instead of piling up.
        wipe(output_);
        return true;
    }
    while (!output_.empty()) {
        ERR_clear_error();
        const int written = SSL_write(ssl_, output_.data(), static_cast<int>(output_.size()));
        if (written <= 0) {
            const int error = SSL_get_error(ssl_, written);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                return true;
            fail("connection lost", true);
            return false;
        }
        // Sent bytes may be passwords: clear them before dropping them.
        OPENSSL_cleanse(output_.data(), static_cast<std::size_t>(written));
        output_.erase(0, static_cast<std::size_t>(written));
    }
    return true;
}

bool ServiceConnection::pump_read()
{
    if (detached_)
        return true; // bytes come through take_stream()
    char buffer[16 * 1024];
    // Reads on until TLS has nothing more to give, as one think() may find several records
    // waiting.
    for (;;) {
        ERR_clear_error();
        const int got = SSL_read(ssl_, buffer, sizeof buffer);
        if (got <= 0) {
            const int error = SSL_get_error(ssl_, got);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                break;
            // A service that says why it ends the session is believed over
            // what the socket shows.
            if (service_reason_)
                fail(*service_reason_, true);
            else
                fail(error == SSL_ERROR_ZERO_RETURN ? "" : "connection lost", true);
            return false;
        }
        if (!take_read(buffer, static_cast<std::size_t>(got)))
            return false;
    }
    return true;
}

// Decodes bytes into arrived_ and runs no handler, so take_stream() may be called outside think().
// A partial frame stays in the decoder for the next call.
bool ServiceConnection::take_read(const char* bytes, std::size_t size)
{
    decoder_.feed(bytes, size);
    ServiceMessage message;
    DecodeStatus status;
    while ((status = decoder_.next(message)) == DecodeStatus::message) {
        // The reason is noted while decoding because the read error that follows may come in the
        // same pump_read(), before this message is dispatched.
        if (message.kind == msg_dropped && message.request == 0) {
            std::string reason = message.fields.empty() ? std::string() : message.fields[0];
            reason.resize(std::min(reason.size(), max_text_size));
            service_reason_ = std::move(reason);
        }
        arrived_.push_back(std::move(message));
    }
    if (status == DecodeStatus::bad) {
        // Messages decoded ahead of the bad one stay in arrived_ and are still dispatched.
        fail("bad message from the service: " + decoder_.error(), true);
        return false;
    }
    return true;
}

void ServiceConnection::dispatch(const ServiceMessage& message)
{
    if (message.request == 0) {
        if (message.kind == msg_challenge && stage_ == Stage::waiting_for_challenge &&
            !message.fields.empty()) {
            std::vector<std::string> fields{endpoint_.game_name,
                                            challenge_response(endpoint_.secret, message.fields[0])};
            // The stage must change before queue() is called: the title message then goes to
            // output_ and the held requests follow it. In the old stage it would land in held_,
            // behind them.
            stage_ = Stage::ready;
            queue(msg_title, 0, fields);
            output_ += held_;
            wipe(held_);
        } else if (message.kind == msg_dropped) {
            std::string reason = message.fields.empty() ? std::string() : message.fields[0];
            reason.resize(std::min(reason.size(), max_text_size));
            fail(reason, true);
        } else if (message.kind != msg_challenge && on_news) {
            on_news(message);
        }
        return;
    }
    auto found = pending_.find(message.request);
    Handler handler;
    if (found != pending_.end()) {
        // The handler may send or close: take it out while it runs.
        handler = std::move(found->second);
        pending_.erase(found);
    } else {
        // The session may have failed after this answer was read; its handler then waits in
        // orphaned_. An answer whose number is in neither map is ignored.
        auto orphan = orphaned_.find(message.request);
        if (orphan == orphaned_.end())
            return;
        handler = std::move(orphan->second);
        orphaned_.erase(orphan);
    }
    dispatching_ = message.request;
    // A handler returns true when it is finished and false when it expects more answers. In the
    // second case it goes back under the same number, or gets null at once if the session is
    // closed by now.
    const bool done = handler(&message);
    dispatching_ = 0;
    if (!done && stage_ != Stage::closed)
        pending_.emplace(message.request, std::move(handler));
    else if (!done)
        handler(nullptr);
}

void ServiceConnection::think()
{
    // These are separate tests, not an else chain, so one call can pass through several stages
    // when the socket allows it.
    if (stage_ == Stage::connecting)
        pump_connect();
    if (stage_ == Stage::handshaking)
        pump_handshake();
    if (stage_ == Stage::waiting_for_challenge || stage_ == Stage::ready) {
        if (pump_read() && stage_ == Stage::ready)
            pump_write();
    }
    // A service that takes the connection and then says nothing must not
    // leave requests waiting for ever.
    if (stage_ != Stage::closed && stage_ != Stage::ready &&
        endpoint_.clock() - opened_at_ > endpoint_.open_timeout_seconds)
        fail("connection timed out", true);
    std::vector<ServiceMessage> arrived;
    // Swapping keeps the loop valid if a handler feeds more bytes through take_stream(); those
    // messages wait for the next think().
    arrived.swap(arrived_);
    for (const ServiceMessage& message : arrived) {
        dispatch(message);
        // Handlers may have queued requests, and the challenge queues the title message; both can
        // leave in this same call.
        if (stage_ == Stage::ready)
            pump_write();
    }
    // Whatever is still set aside got no answer. The handlers are moved out before they run,
    // because one that calls close() would change orphaned_ during the loop.
    for (auto& [id, handler] : orphaned_)
        failed_.push_back(std::move(handler));
    orphaned_.clear();
    // A null answer may prompt a new request whose open fails at once and adds to failed_, so
    // batches are swapped out until none is left.
    while (!failed_.empty()) {
        std::vector<Handler> failed;
        failed.swap(failed_);
        for (Handler& handler : failed)
            handler(nullptr);
    }
    if (drop_to_report_) {
        // Cleared before the callback, so that the same drop is not reported again by the next
        // think().
        drop_to_report_ = false;
        if (on_dropped)
            on_dropped(drop_reason_);
    }
}

} // namespace plat::mm
