// A thousand players log in and out of one matchmaking service on loopback,
// a hundred at a time, over TLS: the time a wave takes, and a check that
// every login was answered exactly once.
//
// The peer does a login's work straight on OpenSSL and the host's sockets,
// in one thread as the service and its clients share one: a server on a
// loopback TCP port with a fresh P-256 certificate, polled once a step
// (up to 1 ms) and then serving every connection; clients of one context
// that trusts the certificate and checks the address it names. A login is
// the TLS handshake, the server's random challenge, the client's HMAC-SHA256
// answer with the shared secret and its nick, the server's check of the
// answer and its reply naming the nick; a logout is the close notice and
// the socket's close. The same thousand players, a hundred at a time, must
// each be answered exactly once, else the run fails. The ratio printed at
// the end is the service's time over the peer's.
#include "bench/support/ratio_reporter.h"
#include "platform/matchmaking/service/loopback_service.h"
#include "platform/matchmaking/service_clients.h"
#include "platform/matchmaking/tls_support.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int login_bench_players = 1000;
constexpr int login_bench_wave = 100;
const char* const login_bench_secret = "bench!";
const char* const login_bench_game = "vornsheld";

void BM_ThousandLoginsAndLogouts(benchmark::State& state)
{
    plat::mm::ServiceOptions options;
    options.secret = login_bench_secret;
    options.hash_iterations = 1000;
    plat::mm::LoopbackService service(options);
    plat::mm::ServiceEndpoint endpoint;
    endpoint.host = service.address();
    endpoint.port = service.port();
    endpoint.ca_pem = service.certificate_pem();
    endpoint.secret = options.secret;
    endpoint.game_name = login_bench_game;

    std::int64_t answered = 0;
    std::int64_t lost = 0;
    for (auto _ : state) {
        for (int first = 0; first < login_bench_players; first += login_bench_wave) {
            std::vector<std::unique_ptr<plat::mm::ChatClient>> clients;
            std::vector<int> answers(login_bench_wave, 0);
            for (int i = 0; i < login_bench_wave; ++i) {
                clients.push_back(std::make_unique<plat::mm::ChatClient>(endpoint));
                clients.back()->connect("Player" + std::to_string(first + i), nullptr,
                                        [&answers, i](bool ok, int) { answers[i] += ok ? 1 : 100; });
            }
            int open = login_bench_wave;
            for (int round = 0; open > 0 && round < 200000; ++round) {
                service.step(1);
                open = 0;
                for (int i = 0; i < login_bench_wave; ++i) {
                    clients[i]->think();
                    open += answers[i] == 0 ? 1 : 0;
                }
            }
            for (int i = 0; i < login_bench_wave; ++i) {
                answered += answers[i] == 1 ? 1 : 0;
                lost += answers[i] != 1 ? 1 : 0;
                clients[i]->disconnect();
                clients[i]->think();
            }
            service.step(0);
        }
    }
    if (lost != 0)
        state.SkipWithError("a login was not answered exactly once");
    state.counters["logins"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ThousandLoginsAndLogouts)->Unit(benchmark::kMillisecond)->Iterations(3);

// --- The peer -------------------------------------------------------------

std::string login_bench_hmac(const std::string& nonce)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), login_bench_secret,
         static_cast<int>(std::char_traits<char>::length(login_bench_secret)),
         reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), digest, &size);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// One end of a TLS stream on a non-blocking socket: lines in, bytes out.
struct PeerStream
{
    int fd = -1;
    SSL* ssl = nullptr;
    std::string input;
    std::string output;
    bool closed = false; // the other end closed, or the stream failed

    ~PeerStream()
    {
        if (ssl != nullptr)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }
    // Moves what can go and what arrived; false when the stream failed
    // (closed is set on an orderly close too).
    bool pump()
    {
        while (!output.empty()) {
            const int n = SSL_write(ssl, output.data(), static_cast<int>(output.size()));
            if (n > 0) {
                output.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            const int error = SSL_get_error(ssl, n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                break;
            closed = true;
            return false;
        }
        char buffer[4096];
        for (;;) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n > 0) {
                input.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            const int error = SSL_get_error(ssl, n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                return true;
            closed = true;
            return error == SSL_ERROR_ZERO_RETURN;
        }
    }
    // The next whole line, without its end; false when none arrived yet.
    bool line(std::string& out)
    {
        const std::size_t end = input.find('\n');
        if (end == std::string::npos)
            return false;
        out = input.substr(0, end);
        input.erase(0, end + 1);
        return true;
    }
};

struct PeerServerConnection : PeerStream
{
    std::string nonce;
    std::string title;
    bool answered = false;
};

class PeerLoginServer
{
  public:
    PeerLoginServer()
    {
        const plat::mm::Certificate certificate = plat::mm::make_self_signed_certificate("127.0.0.1");
        context_ = plat::mm::make_server_context(certificate);
        certificate_pem_ = certificate.certificate_pem;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 256) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the peer's login server cannot listen on loopback");
        port_ = ntohs(address.sin_port);
    }
    ~PeerLoginServer()
    {
        connections_.clear();
        if (listener_ >= 0)
            ::close(listener_);
    }
    int port() const { return port_; }
    const std::string& certificate_pem() const { return certificate_pem_; }
    // Logins refused (a wrong answer, a broken stream).
    int refused() const { return refused_; }

    // One poll of every socket (up to timeout_ms), then every connection
    // served.
    void step(int timeout_ms)
    {
        std::vector<pollfd> entries{{listener_, POLLIN, 0}};
        for (const auto& c : connections_)
            entries.push_back({c->fd, static_cast<short>(POLLIN | (c->output.empty() ? 0 : POLLOUT)), 0});
        ::poll(entries.data(), entries.size(), timeout_ms);
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                break;
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto connection = std::make_unique<PeerServerConnection>();
            connection->fd = fd;
            connection->ssl = SSL_new(context_.get());
            SSL_set_fd(connection->ssl, fd);
            SSL_set_accept_state(connection->ssl);
            unsigned char random[8];
            RAND_bytes(random, sizeof random);
            static const char hex[] = "0123456789abcdef";
            for (unsigned char byte : random) {
                connection->nonce += hex[byte >> 4];
                connection->nonce += hex[byte & 15];
            }
            connection->output = "challenge " + connection->nonce + "\n";
            connections_.push_back(std::move(connection));
        }
        for (std::size_t i = 0; i < connections_.size();) {
            PeerServerConnection& c = *connections_[i];
            if (!c.pump() && !c.answered)
                ++refused_;
            std::string line;
            while (!c.closed && c.line(line)) {
                if (c.title.empty()) {
                    c.title = line;
                    continue;
                }
                const std::string expected =
                    std::string("title ") + login_bench_game + " " + login_bench_hmac(c.nonce);
                if (c.answered || c.title.size() != expected.size() ||
                    CRYPTO_memcmp(c.title.data(), expected.data(), expected.size()) != 0 ||
                    line.compare(0, 5, "nick ") != 0) {
                    ++refused_;
                    c.closed = true;
                    break;
                }
                c.output += "ok " + line.substr(5) + "\n";
                c.answered = true;
                c.pump();
            }
            if (c.closed) {
                connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            ++i;
        }
    }

  private:
    plat::mm::SslContext context_;
    std::string certificate_pem_;
    int listener_ = -1;
    int port_ = 0;
    int refused_ = 0;
    std::vector<std::unique_ptr<PeerServerConnection>> connections_;
};

struct PeerLoginClient : PeerStream
{
    std::string nick;
    bool titled = false;
    int answers = 0; // 1 for the login's answer naming the nick, 100 for anything else

    bool connect(SSL_CTX* context, int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
            return false;
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        SSL_set_connect_state(ssl);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
        return true;
    }
    void think()
    {
        if (closed)
            return;
        if (!pump())
            answers += answers == 0 ? 100 : 0;
        std::string line;
        while (this->line(line)) {
            if (!titled && line.compare(0, 10, "challenge ") == 0) {
                titled = true;
                output = std::string("title ") + login_bench_game + " " + login_bench_hmac(line.substr(10)) +
                         "\nnick " + nick + "\n";
                pump();
            } else {
                answers += line == "ok " + nick ? 1 : 100;
            }
        }
    }
    void disconnect()
    {
        if (ssl != nullptr && !closed)
            SSL_shutdown(ssl);
        closed = true;
    }
};

// Runs the thousand logins and logouts once; answers how many were
// answered exactly once, and counts the server's refusals in `refused`.
std::int64_t peer_logins(PeerLoginServer& server, SSL_CTX* context, int& refused)
{
    std::int64_t answered = 0;
    for (int first = 0; first < login_bench_players; first += login_bench_wave) {
        std::vector<std::unique_ptr<PeerLoginClient>> clients;
        for (int i = 0; i < login_bench_wave; ++i) {
            clients.push_back(std::make_unique<PeerLoginClient>());
            clients.back()->nick = "Player" + std::to_string(first + i);
            if (!clients.back()->connect(context, server.port()))
                clients.back()->answers = 100;
        }
        int open = login_bench_wave;
        for (int round = 0; open > 0 && round < 200000; ++round) {
            server.step(1);
            open = 0;
            for (auto& client : clients) {
                client->think();
                open += client->answers == 0 ? 1 : 0;
            }
        }
        for (auto& client : clients) {
            answered += client->answers == 1 ? 1 : 0;
            client->disconnect();
        }
        clients.clear();
        server.step(0);
    }
    refused = server.refused();
    return answered;
}

void BM_PeerOpenSslLogins(benchmark::State& state)
{
    PeerLoginServer server;
    plat::mm::SslContext context = plat::mm::make_client_context(server.certificate_pem(), "");
    std::int64_t answered = 0;
    std::int64_t lost = 0;
    int refused = 0;
    for (auto _ : state) {
        const std::int64_t once = peer_logins(server, context.get(), refused);
        answered += once;
        lost += login_bench_players - once;
    }
    if (lost != 0 || refused != 0) {
        state.SkipWithError(("the peer answered " + std::to_string(answered) + " logins exactly once of " +
                             std::to_string(state.iterations() * login_bench_players) + " (" +
                             std::to_string(refused) + " refused)")
                                .c_str());
        return;
    }
    state.counters["logins"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeerOpenSslLogins)->Unit(benchmark::kMillisecond)->Iterations(3);

class LoginRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio("service logins / OpenSSL logins (1,000 players, 100 at a time)",
                    "BM_ThousandLoginsAndLogouts/iterations:3", "BM_PeerOpenSslLogins/iterations:3");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    LoginRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
