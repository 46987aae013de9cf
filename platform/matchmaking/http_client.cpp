/*
 * Fetches pages over HTTP or HTTPS and turns each outcome into one result code. A URL first passes
 * url_allowed(), which takes it apart with libcurl's own URL parser; then a fresh libcurl handle
 * runs the transfer with the certificate checks on, and append_body() gathers the body in a
 * BodySink up to a size limit. The size limit is judged first, then libcurl's error, then the HTTP
 * status, and the caller gets the body for a 2xx status alone. The clients share one counter,
 * under a mutex, that decides when libcurl's global state is set up and cleaned up.
 */
#include "platform/matchmaking/http_client.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <cctype>

#include <mutex>

namespace plat::mm {

namespace {

// libcurl's global set-up is counted: the first client starts it and the
// last one cleans it up.
std::mutex curl_users_mutex;
int curl_users = 0;

struct BodySink
{
    std::string body;
    std::size_t limit = 0;
    bool too_big = false;
};

// libcurl's write callback. A return value other than the number of bytes offered makes libcurl
// abort the transfer, so the 0 ends the download at the first chunk that would pass the limit.
// With a limit of 65536 and 65000 bytes held, a chunk of 536 still fits and one of 537 does not.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    if (sink->body.size() + bytes > sink->limit) {
        sink->too_big = true;
        return 0;
    }
    sink->body.append(data, bytes);
    return bytes;
}

// libcurl does not follow redirects unless told to, so a 302 arrives here as it is and becomes
// http_bad_response, as does a 418; a 503 becomes http_server_error.
int result_of_status(long status)
{
    if (status >= 200 && status < 300)
        return http_ok;
    switch (status) {
    case 400:
        return http_rejected;
    case 401:
        return http_unauthorized;
    case 403:
        return http_forbidden;
    case 404:
        return http_not_found;
    default:
        return status >= 500 ? http_server_error : http_bad_response;
    }
}

int result_of_curl(CURLcode code)
{
    switch (code) {
    case CURLE_OUT_OF_MEMORY:
        return http_out_of_memory;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return http_bad_url;
    case CURLE_COULDNT_RESOLVE_HOST:
        return http_host_lookup_failed;
    case CURLE_COULDNT_CONNECT:
    // The timeout covers the whole transfer, so a page that stalls after the connection was made
    // is reported as a failed connect too.
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
        return http_connect_failed;
    case CURLE_PARTIAL_FILE:
        return http_incomplete;
    case CURLE_RECV_ERROR:
        return http_read_failed;
    default:
        return http_other;
    }
}

// The URL's scheme and host in lower case; false when it does not parse.
bool scheme_and_host(const std::string& url, std::string& scheme, std::string& host)
{
    CURLU* parsed = curl_url();
    if (parsed == nullptr)
        return false;
    bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* part = nullptr;
    if (ok && curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
        scheme = part;
        curl_free(part);
        part = nullptr;
    } else {
        ok = false;
    }
    if (ok && curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        host = part;
        curl_free(part);
    } else {
        ok = false;
    }
    curl_url_cleanup(parsed);
    for (std::string* text : {&scheme, &host}) {
        for (char& c : *text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return ok;
}

bool is_loopback_host(const std::string& host)
{
    if (host == "localhost" || host == "[::1]")
        return true;
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

} // namespace

bool url_allowed(const std::string& url)
{
    std::string scheme;
    std::string host;
    if (!scheme_and_host(url, scheme, host))
        return false;
    return scheme == "https" || (scheme == "http" && is_loopback_host(host));
}

namespace {

class CurlHttpClient final : public HttpClient
{
  public:
    explicit CurlHttpClient(CurlHttpOptions options) : options_(std::move(options))
    {
        std::lock_guard lock(curl_users_mutex);
        // The set-up runs under the lock, so a second client made at the same moment waits until
        // libcurl is ready.
        if (curl_users++ == 0)
            curl_global_init(CURL_GLOBAL_DEFAULT);
    }

    ~CurlHttpClient() override
    {
        std::lock_guard lock(curl_users_mutex);
        if (--curl_users == 0)
            curl_global_cleanup();
    }

    HttpReply get(const std::string& url) override
    {
        HttpReply reply;
        if (!url_allowed(url)) {
            reply.result = http_bad_url;
            return reply;
        }
        CURL* curl = curl_easy_init();
        if (!curl) {
            reply.result = http_out_of_memory;
            return reply;
        }
        BodySink sink;
        sink.limit = options_.max_body;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps libcurl from using signals for its timeouts, which would disturb a program with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, options_.timeout_seconds);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 asks that the certificate also names the host of the URL.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options_.ca_file.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        const CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        // An aborted write leaves an error in code as well, which result_of_curl() would turn into
        // http_other, so the sink's flag is asked first.
        if (sink.too_big)
            reply.result = http_too_big;
        else if (code != CURLE_OK)
            reply.result = result_of_curl(code);
        else
            reply.result = result_of_status(status);
        if (reply.result == http_ok)
            reply.body = std::move(sink.body);
        return reply;
    }

  private:
    CurlHttpOptions options_;
};

} // namespace

std::unique_ptr<HttpClient> make_curl_http_client(CurlHttpOptions options)
{
    return std::make_unique<CurlHttpClient>(std::move(options));
}

} // namespace plat::mm
