/*
 * Carries datagrams between sessions by appending them to a queue kept for each bound address, so
 * that no socket is opened. The endpoints share one MemoryDatagramNet by reference: bind creates a
 * queue, send_to copies the bytes into the target's queue together with the sender's address, and
 * receive takes the oldest entry. The net must outlive its endpoints, and without locks they
 * belong on one thread.
 */
#pragma once

// A loss-free network in memory for session tests: each endpoint bound to an
// address receives, in order, what the others send to that address; what is
// sent to an address nobody bound is dropped.

#include "network/network.h"
#include "platform/net/datagram_endpoint.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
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
        // Creates the inbox if it is missing. Binding again keeps what is already queued.
        net_.inboxes[{local.octets, local.port}];
        return true;
    }
    plat::DatagramResult send_to(const plat::Ipv4Endpoint& to, const void* bytes, std::size_t size) override
    {
        plat::DatagramResult result;
        // Reports success even when nobody is bound there, as UDP does.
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
        // The datagram has already left the queue, so one that is too large is lost and the buffer
        // stays untouched.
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

// A session on the memory network, bound to address, that reads its time
// from clock.
inline std::unique_ptr<tvx::Network> make_memory_session(MemoryDatagramNet& net, const tvx::PeerAddress& address,
                                                         std::function<float()> clock)
{
    auto session = std::make_unique<tvx::Network>(std::move(clock),
                                                  [&net] { return std::make_unique<MemoryDatagramEndpoint>(net); });
    // The address has to be set before the bind, which files the inbox under it.
    session->socket().set_bind_address({address.bytes[4], address.bytes[5], address.bytes[6], address.bytes[7]});
    session->socket().bind(address.port());
    return session;
}
