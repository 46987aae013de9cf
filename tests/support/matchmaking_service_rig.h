// A matchmaking service on 127.0.0.3 (ephemeral ports, accounts in memory),
// stepped by the test between the client's own steps. Waiting is bounded
// polling of sockets with a deadline; nothing depends on how fast it goes.
#pragma once

#include "platform/matchmaking/service/loopback_service.h"
#include "platform/matchmaking/service_connection.h"

#include <chrono>
#include <functional>
#include <string>

namespace pelm_test {

inline plat::mm::ServiceOptions matchmaking_rig_options()
{
    plat::mm::ServiceOptions options;
    options.secret = "Qx7pLm";
    options.hash_iterations = 1000; // quick hashes: tests log in often
    return options;
}

class MatchmakingServiceRig
{
  public:
    explicit MatchmakingServiceRig(plat::mm::ServiceOptions options = matchmaking_rig_options())
        : service(options), secret_(options.secret)
    {}

    plat::mm::ServiceEndpoint endpoint() const
    {
        plat::mm::ServiceEndpoint endpoint;
        endpoint.host = service.address();
        endpoint.port = service.port();
        endpoint.ca_pem = service.certificate_pem();
        endpoint.secret = secret_;
        endpoint.game_name = "vornsheld";
        return endpoint;
    }

    std::string control(const std::string& line) { return service.control(line); }

    // Steps the service and `client_step` until `done` holds; false when the
    // generous deadline passed first.
    bool run_until(const std::function<void()>& client_step, const std::function<bool()>& done,
                   std::chrono::seconds limit = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            service.step(1);
            client_step();
        }
        return true;
    }

    // A few rounds for traffic already under way to settle.
    void settle(const std::function<void()>& client_step, int rounds = 20)
    {
        for (int i = 0; i < rounds; ++i) {
            service.step(1);
            client_step();
        }
    }

    plat::mm::LoopbackService service;

  private:
    std::string secret_;
};

} // namespace pelm_test
