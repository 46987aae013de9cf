/*
 * Reads the endpoint's settings from environment variables and checks that the service address is
 * a numeric IPv4 address with a port.
 */
#include "platform/matchmaking/service_config.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>

namespace plat::mm {

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

} // namespace

bool parse_host_port(const std::string& text, std::string& host, int& port)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    const std::string candidate = text.substr(0, colon);
    in_addr address{};
    // inet_pton takes only dotted numbers and looks nothing up, so "localhost:80" is refused here.
    if (inet_pton(AF_INET, candidate.c_str(), &address) != 1)
        return false;
    int value = 0;
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, value);
    if (first == last || error != std::errc() || end != last || value <= 0 || value > 65535)
        return false;
    // The outputs are written only once both parts have passed, so a refused text leaves the
    // caller's values as they were.
    host = candidate;
    port = value;
    return true;
}

ServiceConfig service_config_from_environment(std::string* error)
{
    ServiceConfig config;
    const std::string service = environment("PELM_MM_SERVICE");
    if (!service.empty() && !parse_host_port(service, config.endpoint.host, config.endpoint.port)) {
        config.endpoint.host.clear();
        config.endpoint.port = 0;
        if (error != nullptr)
            *error = "PELM_MM_SERVICE \"" + service + "\" is not an IPv4 address and port";
    }
    config.endpoint.ca_file = environment("PELM_MM_CA_FILE");
    config.endpoint.secret = environment("PELM_MM_SECRET");
    config.pages_address = environment("PELM_MM_PAGES");
    return config;
}

} // namespace plat::mm
