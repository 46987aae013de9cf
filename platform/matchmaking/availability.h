// Whether the matchmaking service is there: one UDP probe, sent again after
// two seconds; after two more seconds of silence the service counts as
// available. Without a configured service the answer is "not available" at
// once, so runs without one never wait.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plat::mm {

enum Availability : int
{
    availability_waiting = 0,
    availability_available = 1,
    availability_unavailable = 2,
    availability_temporarily_unavailable = 3,
};

// The availability a datagram from the service's probe port answers (1 to
// 3), or availability_waiting when it is no answer: exactly answer_prefix
// and one digit.
int read_availability_answer(std::string_view datagram);

class AvailabilityCheck
{
  public:
    // Seconds on a monotonic clock.
    using Clock = std::function<double()>;
    static constexpr double resend_seconds = 2.0;

    // host: dotted IPv4 of the service's probe port; an empty host, or one
    // that is not an address, means no service.
    AvailabilityCheck(std::string host, int port, Clock clock);
    ~AvailabilityCheck();
    AvailabilityCheck(const AvailabilityCheck&) = delete;
    AvailabilityCheck& operator=(const AvailabilityCheck&) = delete;

    void start(const std::string& game_name);
    // 0 while waiting, then the cached answer.
    int poll();

  private:
    void send_probe();

    std::string host_;
    int port_ = 0;
    Clock clock_;
    int socket_ = -1;
    std::string probe_;
    int answer_ = availability_waiting;
    int probes_sent_ = 0;
    double sent_at_ = 0.0;
};

} // namespace plat::mm
