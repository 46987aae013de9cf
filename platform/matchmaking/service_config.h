// Where the engine finds the matchmaking service. Read from the environment:
//   PELM_MM_SERVICE  host:port of the service (TLS sessions and the UDP
//                    probe share the port number)
//   PELM_MM_CA_FILE  the certificates the client trusts for the service
//   PELM_MM_SECRET   the game's secret key (an HMAC key, never sent)
//   PELM_MM_PAGES    scheme, host and port of the password-reminder pages
// With PELM_MM_SERVICE unset there is no service.
#pragma once

#include "platform/matchmaking/service_connection.h"

#include <optional>
#include <string>

namespace plat::mm {

struct ServiceConfig
{
    ServiceEndpoint endpoint; // host empty: no service
    std::string pages_address;
};

// Unset, or an address that is not host:port, gives no service; `error`
// (when given) receives what was wrong.
ServiceConfig service_config_from_environment(std::string* error = nullptr);

// Splits "a.b.c.d:port"; false when the text is not of that form.
bool parse_host_port(const std::string& text, std::string& host, int& port);

} // namespace plat::mm
