// The transport state a session keeps for one remote address.
//
// Game code hands a connection packets of three delivery classes; it queues
// them in its channels, packs them into datagrams of at most 1472 bytes (a
// u16 sequence number, little-endian, then packets back to back: a type byte
// and the payload) and hands those to the session's socket. Received
// datagrams are parsed, acknowledged when a packet wants it, and their
// packets executed by the receiver of their class.
//
// Reliable and ordered packets flow only once the other side has accepted
// the ordered channel (the WantsToSendOrdered handshake); the last 10
// seconds of them are kept so that they can be replayed when the other side
// restarted. Round-trip times come from acknowledged datagrams.
#pragma once

#include "network/packet_channels.h"
#include "platform/net/udp_socket.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tvx {

class PeerConnection;

// A packet that names something the receiving session does not have; the
// connection goes on with the packets after it.
class PacketError : public std::runtime_error
{
  public:
    explicit PacketError(const std::string& what) : std::runtime_error(what) {}
};

// What a connection needs of its session.
class PeerHost
{
  public:
    virtual ~PeerHost() = default;
    // The session's clock in seconds, constant within a frame.
    virtual float now() const = 0;
    virtual void send_datagram(const PeerAddress& address, const std::uint8_t* bytes, std::uint32_t size) = 0;
    // The connection for 127.0.0.1 port 0, made when missing: the sender of
    // packets a session sends to itself.
    virtual PeerConnection& loopback_sender() = 0;
    virtual const NetworkRateSettings& rate_settings() const = 0;
    // Keep-alives heard from a peer.
    virtual void on_i_am_server(const PeerAddress&) {}
    virtual void on_i_am_client(const PeerAddress&) {}
    // Every packet a connection reads, executes or hears acknowledged goes
    // through its host, which may hand it to whoever handles its type; by
    // default a packet is made by Packet::create and acts by itself.
    // make_packet: null for a type id no packet has.
    virtual Packet* make_packet(std::uint32_t type_id);
    // sender: the connection it came from, or the loopback sender for a
    // packet this peer sent itself.
    virtual void packet_received(PeerConnection& sender, TransmissionPacket& record);
    virtual void packet_acknowledged(PeerConnection& connection, TransmissionPacket& record);
};

class PingTracker
{
  public:
    static constexpr std::size_t pending_limit = 10;
    static constexpr std::size_t sample_limit = 5;

    void datagram_sent(std::uint32_t sequence_number, float now);
    void acknowledged(std::uint32_t sequence_number, float now);
    std::uint32_t average() const;
    float last_ping_time() const { return last_ping_time_; }
    const std::vector<std::uint32_t>& samples() const { return samples_; }

  private:
    std::vector<std::pair<std::uint32_t, float>> pending_;
    std::vector<std::uint32_t> samples_;
    float last_ping_time_ = 0.0f;
};

class PeerConnection
{
  public:
    static constexpr std::size_t datagram_size = 1472;
    // The largest payload a packet may have: with its type byte it must fit
    // a datagram beside a group header and a one-byte handshake or ping
    // packet, or its channel would never be empty.
    static constexpr std::int32_t largest_payload = 1470 - 3 - 1 - 1;
    static constexpr float history_seconds = 10.0f;

    PeerConnection(PeerHost& host, const PeerAddress& address);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Queues the packet by its class. Returns false, queueing nothing, for a
    // packet too large for any datagram or whose encoding fails.
    bool send(Packet* packet);
    void send_all(const std::vector<Packet*>& packets);
    void update();
    void send_unreliable_datagrams();
    bool send_reliable_datagram(std::int32_t byte_budget);
    void request_ordered_channel();
    // Assembles and sends one datagram; returns how many queued packets it
    // carried (group headers and the handshake's and pings' packets aside).
    int build_datagram(std::int32_t maximum_reliable_bytes);
    // Throws tvx::UnpackError for a datagram under 2 bytes or a payload that
    // runs past its end (packets before it stay executed).
    void receive_datagram(const std::uint8_t* bytes, std::uint32_t size);
    void expire_acknowledgements();
    void accept_ordered_channel();
    void ordered_channel_opened();
    void restart_ordered_channel();

    std::uint32_t average_ping() const { return ping_.average(); }
    float idle_time() const { return host_.now() - last_activity_; }
    bool timed_out() const;
    std::string address_string() const { return UDPSocket::address_to_string(address_); }

    float now() const { return host_.now(); }
    const NetworkRateSettings& rate_settings() const { return host_.rate_settings(); }
    PeerHost& host() const { return host_; }
    const PeerAddress& address() const { return address_; }
    std::uint16_t sequence_number() const { return sequence_number_; }
    bool ordered_channel_open() const { return ordered_channel_open_; }
    bool ordered_channel_accepted() const { return ordered_channel_accepted_; }
    int request_count() const { return request_count_; }
    const PingTracker& ping_tracker() const { return ping_; }
    std::size_t history_size() const { return history_.size(); }
    PacketSender& unreliable_sender() { return unreliable_sender_; }
    PacketSender& control_sender() { return control_sender_; }
    ReliablePacketSender& reliable_sender() { return *reliable_sender_; }
    ReliablePacketSender& ordered_sender() { return *ordered_sender_; }
    OrderedPacketReceiver& ordered_receiver() { return *ordered_receiver_; }

    // Kept for the session's keep-alive rules.
    std::int32_t time_out = 3000;
    float time_out_set_at = 0.0f;

  private:
    void drop_old_history();
    void write_packets(ByteCursor& cursor, const TransmissionList& list, std::size_t from);

    PeerHost& host_;
    PeerAddress address_;
    UnreliablePacketSender unreliable_sender_;
    UnreliablePacketSender control_sender_;
    std::unique_ptr<ReliablePacketSender> reliable_sender_;
    std::unique_ptr<ReliablePacketSender> ordered_sender_;
    UnreliablePacketReceiver unreliable_receiver_;
    std::unique_ptr<ReliablePacketReceiver> reliable_receiver_;
    std::unique_ptr<OrderedPacketReceiver> ordered_receiver_;
    std::uint16_t sequence_number_ = 0;
    PingTracker ping_;
    float last_activity_ = 0.0f;
    bool ordered_channel_open_ = false;
    bool ordered_channel_accepted_ = false;
    float last_receiver_reset_ = -1000.0f;
    float last_sender_restart_ = -1000.0f;
    float last_request_ = -1000.0f;
    int request_count_ = 0;
    std::deque<std::pair<float, Held<Packet>>> history_;
};

} // namespace tvx
