/*
 * Runs the HTTP client against a throwaway server on loopback and checks the result code, the body
 * it hands back and the request it sent. Each table case starts a page whose constructor binds and
 * listens before its thread starts, so the address from url() can be connected to at once. The
 * thread stores the request in a member that the test reads after get() returns. The other tests
 * need no server: they check which URLs are refused outright and how a refused connection is
 * reported.
 */
#include "platform/matchmaking/http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

namespace {

// One plain HTTP page on 127.0.0.3 that answers a single GET with a fixed
// response and records the request line. Socket waits are bounded, so a
// client that never comes cannot hang the test.
class OneShotPage
{
  public:
    // Port 0 lets the system choose a free port, and getsockname() reads the choice back for
    // url(). The thread starts last because serve() uses the listener. If bind or listen fails, no
    // thread exists and the port stays 0.
    explicit OneShotPage(std::string response) : response_(std::move(response))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(0x7F000003);
        address.sin_port = 0;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0)
            return;
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    // Joins before closing, since serve() may still be waiting on the listener. With no client at
    // all, the join takes up to the five seconds of the first poll.
    ~OneShotPage()
    {
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.3:" + std::to_string(port_) + path;
    }
    // Complete once a reply has arrived, because serve() sends only after its read loop has ended.
    const std::string& request() const { return request_; }

  private:
    void serve()
    {
        pollfd wait{listener_, POLLIN, 0};
        if (::poll(&wait, 1, 5000) != 1)
            return;
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0)
            return;
        char bytes[1024];
        // The header may come in several pieces, so reading goes on until the blank line that ends
        // it. A timeout or a closed connection leaves the loop early, and the response is still
        // sent.
        while (request_.find("\r\n\r\n") == std::string::npos) {
            pollfd readable{client, POLLIN, 0};
            if (::poll(&readable, 1, 5000) != 1)
                break;
            const ssize_t got = ::recv(client, bytes, sizeof bytes, 0);
            if (got <= 0)
                break;
            request_.append(bytes, static_cast<std::size_t>(got));
        }
        ::send(client, response_.data(), response_.size(), MSG_NOSIGNAL);
        ::close(client);
    }

    std::string response_;
    std::string request_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Content-Length is taken from the body, so "gone" announces 4 bytes.
std::string http_response(const std::string& status, const std::string& body)
{
    return "HTTP/1.0 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(MatchmakingHttpClient, GetsPagesAndMapsFailures)
{
    struct Case
    {
        std::string response;
        int result;
        std::string body;
    };
    // A failure must come with an empty body, even where the page sent one, as with "gone". The
    // last case sends 200 bytes against a limit of 100 and must yield nothing, not the first 100.
    const Case cases[] = {
        {http_response("200 OK", "OK cv 1 1 key"), plat::mm::http_ok, "OK cv 1 1 key"},
        {http_response("404 Not Found", "gone"), plat::mm::http_not_found, ""},
        {http_response("403 Forbidden", ""), plat::mm::http_forbidden, ""},
        {http_response("500 Oops", ""), plat::mm::http_server_error, ""},
        {http_response("200 OK", std::string(200, 'x')), plat::mm::http_too_big, ""},
    };
    for (const Case& c : cases) {
        // A fresh page for each case, since serve() accepts one connection and then ends.
        OneShotPage page(c.response);
        plat::mm::CurlHttpOptions options;
        options.timeout_seconds = 5;
        options.max_body = 100;
        auto http = plat::mm::make_curl_http_client(options);
        const plat::mm::HttpReply reply = http->get(page.url("/password/Enc.aspx?cry=1&cod=1"));
        EXPECT_EQ(reply.result, c.result) << c.response;
        EXPECT_EQ(reply.body, c.body);
        // rfind() with position 0 tests for a prefix: the path and query must be sent unchanged,
        // while the headers after them are left open.
        EXPECT_EQ(page.request().rfind("GET /password/Enc.aspx?cry=1&cod=1 HTTP/1.1\r\n", 0), 0u)
            << page.request();
    }
}

TEST(MatchmakingHttpClient, RefusesOtherSchemesAndReportsRefusedConnections)
{
    auto http = plat::mm::make_curl_http_client({});
    EXPECT_EQ(http->get("file:///etc/passwd").result, plat::mm::http_bad_url);
    // A port nothing listens on: take one from a socket and close it.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The probe is bound but does not listen, so after the close a connection to its port is
    // refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000003);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(probe);
    EXPECT_EQ(http->get("http://127.0.0.3:" + std::to_string(ntohs(address.sin_port)) + "/").result,
              plat::mm::http_connect_failed);
}

TEST(MatchmakingHttpClient, TakesPlainHttpOnlyForLoopbackHosts)
{
    const std::pair<const char*, bool> cases[] = {
        {"https://192.0.2.7/password/Enc.aspx", true},
        {"https://pages.example.org:8443/", true},
        {"http://127.0.0.3:8080/password/Enc.aspx", true},
        {"HTTP://127.255.0.1/", true},
        {"http://localhost/", true},
        {"http://[::1]:80/", true},
        {"http://192.0.2.7/password/Send.aspx", false},
        {"http://128.0.0.1/", false},
        {"http://pages.example.org/", false},
        {"http://127.0.0.1.example.org/", false},
        {"ftp://127.0.0.1/", false},
        {"not a url", false},
    };
    for (const auto& [url, allowed] : cases)
        EXPECT_EQ(plat::mm::url_allowed(url), allowed) << url;
    // The client refuses before it looks the host up or connects.
    auto http = plat::mm::make_curl_http_client({});
    // A bad-URL result, not a connection failure, shows that the rule is applied inside get() as
    // well as in url_allowed().
    EXPECT_EQ(http->get("http://pages.example.invalid/password/Enc.aspx").result, plat::mm::http_bad_url);
}

} // namespace
