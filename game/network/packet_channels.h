// The packet channels of a peer connection.
//
// A sender queues packets, hands the connection as many as fit the room left
// in a datagram, and remembers which datagram carried which packets so that
// an acknowledgement, or its absence after 2 seconds, is reported back to the
// packets. The reliable and ordered senders group what they send under a
// 16-bit group id with a header packet and resend each group until it is
// acknowledged. A receiver executes arriving packets: at once (unreliable),
// once per group id (reliable, through a window of the last 800 ids) or in
// group order (ordered).
#pragma once

#include "network/packet.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace tvx {

class PeerConnection;

// The session's rates that shape what is sent; the defaults are a client's.
struct NetworkRateSettings
{
    // Reliable bytes allowed in a datagram sent for unreliable traffic.
    std::int32_t reliable_bytes = 1000000;
    // A server's bytes per send round for its clients.
    std::int32_t bytes_per_round = 30000;
    // Ticks before an unacknowledged group is sent again.
    std::uint32_t resend_delay = 2;
    // Kilobits per second the send budget fills with.
    std::int32_t bandwidth = 1000000;
    // The client a server's round last served.
    std::int32_t round_robin_position = 0;
    // How far networked units move or turn before their state is sent.
    float unit_position_threshold = 0.0f;
    float unit_velocity_threshold = 0.0f;
    float unit_angular_velocity_threshold = 0.0f;
    std::int32_t unit_bytes_per_round = 1000000;
    // Datagrams per tick that may be built for resends alone.
    std::int32_t resend_credit = 10000;
};

using TransmissionList = std::vector<Held<TransmissionPacket>>;

struct AcknowledgementRecord
{
    std::uint32_t sequence_number = 0;
    TransmissionList packets;
    float time = 0.0f;
};

struct PacketGroup
{
    std::uint16_t id = 0;
    TransmissionList packets;
    std::uint32_t size = 0; // encoded sizes plus one type byte each
    float first_sent = 0.0f;
    std::uint32_t resend_tick = 0;
};

class PacketSender
{
  public:
    // Records are given up after this long without acknowledgement.
    static constexpr float acknowledgement_age = 2.0f;
    static constexpr std::size_t record_limit = 15000;

    explicit PacketSender(PeerConnection& owner) : owner_(owner) {}
    virtual ~PacketSender() = default;
    PacketSender(const PacketSender&) = delete;
    PacketSender& operator=(const PacketSender&) = delete;

    virtual void add(TransmissionPacket* packet);
    // Appends the packets to write into this datagram, in order.
    virtual void take(TransmissionList& result, std::uint16_t sequence_number, std::int32_t room,
                      std::int32_t total) = 0;
    virtual void acknowledged(std::uint32_t sequence_number);
    virtual void tick() {}
    virtual bool timed_out() const { return false; }
    virtual bool has_pending() const { return !queue_.empty(); }
    void expire_acknowledgements();
    static void mark_sent(const TransmissionList& list, std::uint16_t sequence_number);

    const std::deque<Held<TransmissionPacket>>& queue() const { return queue_; }
    const std::deque<AcknowledgementRecord>& records() const { return records_; }

  protected:
    // Moves the queued packets that fit into result; returns the room left.
    std::int32_t take_fitting(TransmissionList& result, std::int32_t room, bool stop_at_first_misfit);
    void record_for_acknowledgement(std::uint16_t sequence_number, const TransmissionList& list);

    PeerConnection& owner_;
    std::deque<Held<TransmissionPacket>> queue_;
    std::deque<AcknowledgementRecord> records_;
};

class UnreliablePacketSender final : public PacketSender
{
  public:
    using PacketSender::PacketSender;
    void take(TransmissionList& result, std::uint16_t sequence_number, std::int32_t room,
              std::int32_t total) override;
};

class ReliablePacketSender final : public PacketSender
{
  public:
    // Bytes of a group header (its type byte and u16 id).
    static constexpr std::int32_t header_bytes = 3;
    // A group unacknowledged this long times its connection out.
    static constexpr float group_time_out = 3000.0f;

    ReliablePacketSender(PeerConnection& owner, bool ordered);

    void take(TransmissionList& result, std::uint16_t sequence_number, std::int32_t room,
              std::int32_t total) override;
    void tick() override;
    bool timed_out() const override;
    bool has_pending() const override;

    bool ordered() const { return ordered_; }
    std::uint16_t next_group_id() const { return next_group_id_; }
    std::uint32_t current_tick() const { return tick_; }
    std::int32_t resend_credit() const { return resend_credit_; }
    const std::deque<PacketGroup>& groups() const { return groups_; }

  private:
    Packet* make_header(std::uint16_t id) const;
    void take_resends(TransmissionList& result, std::int32_t room);

    bool ordered_;
    std::uint16_t next_group_id_ = 0;
    std::uint32_t tick_ = 0;
    std::int32_t resend_credit_;
    std::deque<PacketGroup> groups_;
};

class PacketReceiver
{
  public:
    virtual ~PacketReceiver() = default;
    virtual void receive(TransmissionPacket& packet, PeerConnection& connection);
};

using UnreliablePacketReceiver = PacketReceiver;

// Which of the last 800 group ids were seen: a ring of 25 words of 32 bits.
class DuplicateWindow
{
  public:
    static constexpr int words = 25;
    // True when the id was seen before; marks it seen. Ids 800 or more ahead
    // of the base slide the window forward 32 ids at a time.
    bool check_and_set(std::uint16_t id);
    std::uint16_t base() const { return base_; }

  private:
    std::array<std::uint32_t, words> bits_{};
    int ring_start_ = 0;
    std::uint16_t base_ = 0;
};

class ReliablePacketReceiver final : public PacketReceiver
{
  public:
    void receive(TransmissionPacket& packet, PeerConnection& connection) override;
    // Set from the window by each reliable group header; it applies to the
    // packets of that group.
    bool duplicate = false;
    DuplicateWindow window;
};

class OrderedPacketReceiver final : public PacketReceiver
{
  public:
    enum Mode : std::uint32_t
    {
        buffer = 0,
        drop = 1,
        deliver_now = 2,
    };
    // Groups this far or further ahead of the expected id are stale or
    // duplicates and dropped.
    static constexpr std::uint16_t horizon = 1000;
    // Memory held for groups that arrived early, as held_cost and
    // group_cost count it; an early group that would take more is not kept.
    static constexpr std::size_t buffer_limit = 1 << 20;

  private:
    struct BufferedGroup
    {
        std::uint32_t id = 0;
        TransmissionList packets;
        std::size_t cost = 0; // group_cost and the held_cost of its packets
    };

  public:
    // What one held group costs besides its packets.
    static constexpr std::size_t group_cost = sizeof(BufferedGroup);
    // What one held packet costs besides the bytes of its payload: its
    // transmission record, its reference in the group and the packet object.
    static constexpr std::size_t packet_overhead =
        sizeof(TransmissionPacket) + sizeof(Held<TransmissionPacket>) + sizeof(Packet);
    // packet_overhead and the bytes of the packet's payload.
    static std::size_t held_cost(TransmissionPacket& packet);

    // Sets the mode for the packets that follow in the datagram. An early
    // group that is not kept (the buffer is full, or it lies `horizon` or
    // more ahead, by less than half the id space) makes take_unkept()
    // answer true.
    void begin_group(std::uint16_t group_id);
    // An early group whose packets outgrow the buffer is let go whole, and
    // take_unkept() then answers true.
    void receive(TransmissionPacket& packet, PeerConnection& connection) override;
    void deliver(PeerConnection& connection);
    // True once when an early group of the datagram was not kept: the
    // datagram that carried it must not be acknowledged, so that its sender
    // sends the group again.
    bool take_unkept() { return std::exchange(unkept_, false); }

    std::uint16_t expected() const { return expected_; }
    Mode mode() const { return mode_; }
    std::size_t buffered_groups() const { return buffered_.size(); }
    std::size_t buffered_bytes() const { return buffered_bytes_; }
    std::size_t buffered_packets() const
    {
        std::size_t count = 0;
        for (const BufferedGroup& group : buffered_)
            count += group.packets.size();
        return count;
    }

  private:
    void release(BufferedGroup& group);

    std::uint16_t expected_ = 0;
    Mode mode_ = drop;
    std::deque<BufferedGroup> buffered_;
    std::size_t buffered_bytes_ = 0;
    bool unkept_ = false;
};

} // namespace tvx
