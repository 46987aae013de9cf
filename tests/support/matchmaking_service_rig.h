// A matchmaking service on 127.0.0.3 (ephemeral ports, accounts in memory),
// stepped by the test between the client's own steps. Waiting is bounded
// polling of sockets with a deadline; nothing depends on how fast it goes.
#pragma once

#include "platform/matchmaking/service/loopback_service.h"
#include "platform/matchmaking/service_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace pelm_test {

inline plat::mm::ServiceOptions matchmaking_rig_options()
{
    plat::mm::ServiceOptions options;
    options.secret = "Qx7pLm";
    options.hash_iterations = 1000; // quick hashes: tests log in often
    options.control_channel = true;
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace pelm_test {

// The service on a thread of its own, for clients that block (the reminder's
// HTTPS pages) or run in another process. Its certificate is written to
// `certificate_file` for clients that take a CA file. Tests talk to it only
// through its sockets, the control channel included.
class MatchmakingServiceThread
{
  public:
    MatchmakingServiceThread(const std::string& certificate_file,
                             plat::mm::ServiceOptions options = matchmaking_rig_options())
        : service_(options), secret_(options.secret), certificate_file_(certificate_file)
    {
        std::ofstream(certificate_file, std::ios::binary) << service_.certificate_pem();
        thread_ = std::thread([this] {
            while (!stop_)
                service_.step(5);
        });
        control_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{20, 0};
        setsockopt(control_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(service_.control_port()));
        inet_pton(AF_INET, service_.address().c_str(), &address.sin_addr);
        if (::connect(control_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "cannot reach the service's control channel";
        else if (control("secret " + secret_) != "ok")
            ADD_FAILURE() << "the service's control channel refused the secret key";
    }
    ~MatchmakingServiceThread()
    {
        ::close(control_);
        stop_ = true;
        thread_.join();
    }

    // One command over the control channel and its answer line.
    std::string control(const std::string& line)
    {
        const std::string sent = line + "\n";
        if (::send(control_, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size()))
            return "error not sent";
        std::string answer;
        char c = 0;
        while (::recv(control_, &c, 1, 0) == 1 && c != '\n')
            answer += c;
        return answer;
    }

    plat::mm::ServiceEndpoint endpoint() const
    {
        plat::mm::ServiceEndpoint endpoint;
        endpoint.host = service_.address();
        endpoint.port = service_.port();
        endpoint.ca_file = certificate_file_;
        endpoint.secret = secret_;
        endpoint.game_name = "vornsheld";
        return endpoint;
    }
    std::string pages_address() const
    {
        return "https://" + service_.address() + ":" + std::to_string(service_.web_port());
    }
    int control_port() const { return service_.control_port(); }

  private:
    plat::mm::LoopbackService service_;
    std::string secret_;
    std::string certificate_file_;
    int control_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace pelm_test
