/*
 * Asks a service over UDP whether it is available, without blocking the caller. start checks the
 * address, opens a non-blocking socket and sends the first probe; the caller then calls poll
 * repeatedly until it returns something other than availability_waiting. poll reads what has
 * arrived, resends once, and settles on an answer that stays cached until the next start.
 */
#include "platform/matchmaking/availability.h"

#include "platform/matchmaking/service_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat::mm {

// The prefix followed by '2' gives 2; a last character of '0' or '4', or a further byte, leaves
// the check waiting.
int read_availability_answer(std::string_view datagram)
{
    if (datagram.size() != answer_prefix.size() + 1 ||
        datagram.substr(0, answer_prefix.size()) != answer_prefix)
        return availability_waiting;
    const char digit = datagram.back();
    return digit >= '1' && digit <= '3' ? digit - '0' : availability_waiting;
}

AvailabilityCheck::AvailabilityCheck(std::string host, int port, Clock clock)
    : host_(std::move(host)), port_(port), clock_(std::move(clock))
{}

AvailabilityCheck::~AvailabilityCheck()
{
    if (socket_ >= 0)
        ::close(socket_);
}

void AvailabilityCheck::start(const std::string& game_name)
{
    answer_ = availability_waiting;
    probes_sent_ = 0;
    in_addr address{};
    // inet_pton takes only numeric addresses, so no name lookup can block here.
    if (host_.empty() || port_ <= 0 || port_ > 65535 || inet_pton(AF_INET, host_.c_str(), &address) != 1) {
        answer_ = availability_unavailable;
        return;
    }
    if (socket_ < 0)
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        answer_ = availability_unavailable;
        return;
    }
    probe_ = std::string(probe_prefix) + game_name;
    send_probe();
}

// The result of sendto is ignored: a failed send counts like a lost probe, and the resend timer
// covers both.
void AvailabilityCheck::send_probe()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
    ::sendto(socket_, probe_.data(), probe_.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
             sizeof address);
    ++probes_sent_;
    sent_at_ = clock_();
}

int AvailabilityCheck::poll()
{
    if (answer_ != availability_waiting)
        return answer_;
    char buffer[64];
    for (;;) {
        sockaddr_in sender{};
        socklen_t sender_size = sizeof sender;
        const ssize_t got =
            ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &sender_size);
        if (got < 0)
            break;
        // Only the service's own answer counts.
        char sender_host[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &sender.sin_addr, sender_host, sizeof sender_host);
        if (sender_host != host_ || ntohs(sender.sin_port) != port_)
            continue;
        const int answer = read_availability_answer(std::string_view(buffer, static_cast<std::size_t>(got)));
        if (answer != availability_waiting) {
            answer_ = answer;
            ::close(socket_);
            socket_ = -1;
            return answer_;
        }
    }
    // With the first probe at 0 s, the second goes out at the first poll from 2 s on, and silence
    // is accepted 2 s after that one.
    if (clock_() - sent_at_ >= resend_seconds) {
        if (probes_sent_ < 2) {
            send_probe();
        } else {
            // Silence counts as available.
            answer_ = availability_available;
        }
    }
    return answer_;
}

} // namespace plat::mm
