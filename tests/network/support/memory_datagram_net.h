#pragma once

// A loss-free network in memory for session tests: each endpoint bound to an
// address receives, in order, what the others send to that address; what is
// sent to an address nobody bound is dropped.

#include "platform/net/datagram_endpoint.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct MemoryDatagramNet
{
    std::map<std::pair<std::array<std::uint8_t, 4>, std::uint16_t>,
             std::deque<std::pair<plat::Ipv4Endpoint, std::vector<std::uint8_t>>>>
        inboxes;
};

class MemoryDatagramEndpoint final : public plat::DatagramEndpoint
{
  public:
    explicit MemoryDatagramEndpoint(MemoryDatagramNet& net) : net_(net) {}
    bool bind(const plat::Ipv4Endpoint& local, std::string&) override
    {
        local_ = local;
        net_.inboxes[{local.octets, local.port}];
        return true;
    }
    plat::DatagramResult send_to(const plat::Ipv4Endpoint& to, const void* bytes, std::size_t size) override
    {
        plat::DatagramResult result;
        result.status = plat::DatagramStatus::done;
        result.size = size;
        const auto inbox = net_.inboxes.find({to.octets, to.port});
        if (inbox != net_.inboxes.end()) {
            const auto* data = static_cast<const std::uint8_t*>(bytes);
            inbox->second.emplace_back(local_, std::vector<std::uint8_t>(data, data + size));
        }
        return result;
    }
    plat::DatagramResult receive(void* buffer, std::size_t capacity) override
    {
        plat::DatagramResult result;
        auto& inbox = net_.inboxes[{local_.octets, local_.port}];
        if (inbox.empty()) {
            result.status = plat::DatagramStatus::would_block;
            return result;
        }
        auto [from, bytes] = std::move(inbox.front());
        inbox.pop_front();
        result.has_sender = true;
        result.sender = from;
        if (bytes.size() > capacity) {
            result.status = plat::DatagramStatus::truncated;
            return result;
        }
        std::memcpy(buffer, bytes.data(), bytes.size());
        result.status = plat::DatagramStatus::done;
        result.size = bytes.size();
        return result;
    }

  private:
    MemoryDatagramNet& net_;
    plat::Ipv4Endpoint local_;
};
