// Blocking HTTP(S) GETs for the matchmaking client's web pages.
//
// A GET answers a result code and the reply body: 0 when the server sent a
// page, otherwise the failure kinds below. The libcurl client verifies the
// server's certificate (against the configured CA file when one is given)
// and gives up after its timeout, so a silent server cannot hang the caller.
#pragma once

#include <memory>
#include <string>

namespace plat::mm {

enum HttpResult : int
{
    http_ok = 0,
    http_out_of_memory = 1,
    http_buffer_overflow = 2,
    http_bad_url = 3,
    http_host_lookup_failed = 4,
    http_socket_failed = 5,
    http_connect_failed = 6,
    http_bad_response = 7,
    http_rejected = 8,
    http_unauthorized = 9,
    http_forbidden = 10,
    http_not_found = 11,
    http_server_error = 12,
    http_read_failed = 14,
    http_incomplete = 15,
    http_too_big = 16,
    http_other = 17,
};

struct HttpReply
{
    int result = http_other;
    std::string body;
};

class HttpClient
{
  public:
    virtual ~HttpClient() = default;
    virtual HttpReply get(const std::string& url) = 0;
};

// Replies longer than max_body bytes fail as http_too_big.
struct CurlHttpOptions
{
    std::string ca_file; // empty: the system's certificate store
    long timeout_seconds = 10;
    std::size_t max_body = 64 * 1024;
};

// Plain "http" travels unprotected, so the client takes it only for a
// loopback host (127.0.0.0/8, "localhost", "[::1]"); any other address
// needs "https". False also for URLs that do not parse or name another
// scheme. The libcurl client answers http_bad_url for what this refuses.
bool url_allowed(const std::string& url);

std::unique_ptr<HttpClient> make_curl_http_client(CurlHttpOptions options);

} // namespace plat::mm
