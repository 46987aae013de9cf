/*
 * Queues packets by delivery class, packs them into numbered datagrams and takes arriving
 * datagrams apart again. Except for a loopback address, where the packet is handled at once, send
 * only queues; build_datagram later drains the control, unreliable, reliable and ordered senders
 * in that order. Reliable and ordered packets wait until the ordered channel is open, which
 * request_ordered_channel asks for and ordered_channel_opened records. On the way in,
 * receive_datagram gives acknowledgements to the senders and the ping tracker, and other packets
 * to the receiver of their class. The history that send keeps lets restart_ordered_channel queue
 * recent packets anew.
 */
#include "network/peer_connection.h"

#include "platform/system/crt_random.h"

#include <cmath>
#include <limits>

namespace tvx {
namespace {

// Sequence numbers whose bytes start the matchmaking service's datagrams
// (FE FD and FD FC), which share the socket.
constexpr std::uint16_t reserved_sequence_a = 0xFDFE;
constexpr std::uint16_t reserved_sequence_b = 0xFCFD;

bool wants_any_acknowledgement(const TransmissionList& list)
{
    for (const Held<TransmissionPacket>& packet : list)
        if (packet->packet->wants_acknowledgement())
            return true;
    return false;
}

} // namespace

Packet* PeerHost::make_packet(std::uint32_t type_id)
{
    return Packet::create(type_id);
}

void PeerHost::packet_received(PeerConnection& sender, TransmissionPacket& record)
{
    record.packet->execute(sender, record);
}

void PeerHost::packet_acknowledged(PeerConnection& connection, TransmissionPacket& record)
{
    record.packet->acknowledged(connection, record);
}

void PingTracker::datagram_sent(std::uint32_t sequence_number, float now)
{
    // Entries stay in the list after their acknowledgement, so it fills up and a random one then
    // makes way for the new one. The size is at least pending_limit here, which keeps the index in
    // range.
    if (pending_.size() >= pending_limit)
        pending_.erase(pending_.begin() + plat::crt_rand() % static_cast<int>(pending_limit));
    last_ping_time_ = now;
    pending_.emplace_back(sequence_number, now);
}

void PingTracker::acknowledged(std::uint32_t sequence_number, float now)
{
    for (const auto& [sent, time] : pending_) {
        if (sent != sequence_number)
            continue;
        if (samples_.size() >= sample_limit)
            samples_.erase(samples_.begin());
        // Adding 0.5 before truncating rounds to the nearest millisecond: 0.0426 seconds become
        // 43.1 and then a sample of 43. A negative span is stored as 0 instead of wrapping to a
        // huge unsigned number.
        const double milliseconds = std::trunc(double(now - time) * 1000.0 + 0.5);
        samples_.push_back(milliseconds > 0.0 ? static_cast<std::uint32_t>(milliseconds) : 0u);
    }
}

std::uint32_t PingTracker::average() const
{
    if (samples_.empty())
        return 0;
    std::uint32_t sum = 0;
    for (std::uint32_t sample : samples_)
        sum += sample;
    // Integer division drops the fraction, so samples of 10 and 11 average to 10. The early return
    // above keeps the divisor from being zero.
    return sum / static_cast<std::uint32_t>(samples_.size());
}

PeerConnection::PeerConnection(PeerHost& host, const PeerAddress& address)
    : host_(host), address_(address), unreliable_sender_(*this), control_sender_(*this),
      reliable_sender_(std::make_unique<ReliablePacketSender>(*this, false)),
      ordered_sender_(std::make_unique<ReliablePacketSender>(*this, true)),
      reliable_receiver_(std::make_unique<ReliablePacketReceiver>()),
      ordered_receiver_(std::make_unique<OrderedPacketReceiver>()), last_activity_(host.now())
{}

PeerConnection::~PeerConnection() = default;

void PeerConnection::drop_old_history()
{
    const float oldest = now() - history_seconds;
    // Entries are appended in time order, so the walk can stop at the first one that is young
    // enough.
    while (!history_.empty() && history_.front().first < oldest)
        history_.pop_front();
}

bool PeerConnection::send(Packet* packet)
{
    last_activity_ = now();
    drop_old_history();
    // A loopback packet bypasses the queues, the size check and the history. Its handling runs
    // before send returns, so the caller must be ready for the effects of that within this call.
    if (is_loopback_address(address_)) {
        Held<TransmissionPacket> record(new TransmissionPacket(packet));
        host_.packet_received(host_.loopback_sender(), *record);
        return true;
    }
    const std::uint32_t delivery = packet->delivery_class();
    if (is_broadcast_address(address_) && delivery != Packet::unreliable)
        return false;
    if (delivery > Packet::ordered)
        return false;
    std::int32_t size = 0;
    try {
        size = packet->byte_size();
    } catch (const std::length_error&) {
        return false;
    }
    if (size > largest_payload)
        return false;
    auto* transmission = new TransmissionPacket(packet);
    if (delivery == Packet::unreliable) {
        unreliable_sender_.add(transmission);
        return true;
    }
    (delivery == Packet::reliable ? *reliable_sender_ : *ordered_sender_).add(transmission);
    // The history holds its own reference beside the sender's, so the packet outlives its
    // acknowledgement and can be queued again for as long as history_seconds allows.
    history_.emplace_back(now(), Held<Packet>(packet));
    return true;
}

void PeerConnection::send_all(const std::vector<Packet*>& packets)
{
    for (Packet* packet : packets)
        send(packet);
}

void PeerConnection::write_packets(ByteCursor& cursor, const TransmissionList& list, std::size_t from)
{
    for (std::size_t i = from; i < list.size(); ++i) {
        cursor.put_u8(static_cast<std::uint8_t>(list[i]->packet->type_id()));
        list[i]->packet->write_encoded(cursor);
    }
}

int PeerConnection::build_datagram(std::int32_t maximum_reliable_bytes)
{
    // The ping is sent before any sender is drained, so one that is queued can still travel in
    // this datagram. The time compared is that of the last datagram that wanted an
    // acknowledgement.
    if (now() - ping_.last_ping_time() > 1.0f)
        send(new PingPacket());
    do {
        // Stepping repeats while it lands on a reserved number: after 0xFDFD comes 0xFDFF, and
        // after 0xFCFC comes 0xFCFE.
        ++sequence_number_;
    } while (sequence_number_ == reserved_sequence_a || sequence_number_ == reserved_sequence_b);

    // One buffer serves every connection, so two builds must not overlap, and the bytes are good
    // only until the next build.
    static std::uint8_t buffer[datagram_size];
    ByteCursor cursor(buffer, sizeof buffer);
    cursor.put_u16(sequence_number_);
    const auto total = static_cast<std::int32_t>(cursor.room());

    // While the channel is closed, each datagram to a single remote peer repeats the request. It
    // goes straight to the control sender, which is drained first.
    if (!ordered_channel_open_ && !is_broadcast_address(address_) && !is_loopback_address(address_))
        control_sender_.add(new TransmissionPacket(new WantsToSendOrderedPacket()));

    TransmissionList carried;
    int queued_packets = 0;
    // Each sender appends to the shared list, and only the part it added is written, so the room
    // measured for the next sender is already reduced. Types 1, 2, 15 and 22 are not counted: a
    // datagram with nothing else returns 0, which lets the sending loops see that no queued packet
    // got out.
    const auto take_from = [&](PacketSender& sender, std::int32_t room) {
        const std::size_t from = carried.size();
        sender.take(carried, sequence_number_, room, total);
        write_packets(cursor, carried, from);
        for (std::size_t i = from; i < carried.size(); ++i) {
            const std::uint32_t type = carried[i]->packet->type_id();
            if (type != 1 && type != 2 && type != 15 && type != 22)
                ++queued_packets;
        }
    };
    take_from(control_sender_, static_cast<std::int32_t>(cursor.room()));
    take_from(unreliable_sender_, static_cast<std::int32_t>(cursor.room()));
    if (ordered_channel_open_) {
        // The reliable and ordered senders share one allowance, and the reliable one goes first.
        // With 500 bytes allowed and 120 written by it, the ordered sender is offered 380. Control
        // and unreliable packets do not count against the allowance.
        std::int32_t room = std::min(static_cast<std::int32_t>(cursor.room()), maximum_reliable_bytes);
        const std::size_t before = cursor.used();
        take_from(*reliable_sender_, room);
        room -= static_cast<std::int32_t>(cursor.used() - before);
        take_from(*ordered_sender_, room);
    }
    PacketSender::mark_sent(carried, sequence_number_);
    // The receiving side answers only datagrams with a packet that wants acknowledgement, so
    // timing the others would fill the tracker with entries that get no reply.
    if (wants_any_acknowledgement(carried))
        ping_.datagram_sent(sequence_number_, now());
    host_.send_datagram(address_, buffer, static_cast<std::uint32_t>(cursor.used()));
    return queued_packets;
}

void PeerConnection::request_ordered_channel()
{
    // The senders are ticked before the early return, so their tick runs on each call even when
    // the channel is open or nothing is pending.
    control_sender_.tick();
    unreliable_sender_.tick();
    reliable_sender_->tick();
    ordered_sender_->tick();
    if (!(reliable_sender_->has_pending() || ordered_sender_->has_pending()) || ordered_channel_open_)
        return;
    const float e = now() - last_request_;
    const int n = request_count_;
    // The wait between requests grows with their count: over 0.1 seconds for the first 100, then
    // over 1, 2, 4 and 8 for each further hundred, and over 16 from the 500th on. With 150 sent,
    // 0.5 seconds is too early and 1.1 is due.
    const bool due = (e > 0.1f && n < 100) || (e > 1.0f && n < 200) || (e > 2.0f && n < 300) ||
                     (e > 4.0f && n < 400) || (e > 8.0f && n < 500) || e > 16.0f;
    if (!due)
        return;
    send(new WantsToSendOrderedPacket());
    ++request_count_;
    last_request_ = now();
}

void PeerConnection::send_unreliable_datagrams()
{
    // A datagram that carried none of the queued packets ends the loop: what
    // is left could never be sent.
    while (unreliable_sender_.has_pending())
        if (build_datagram(host_.rate_settings().reliable_bytes) == 0)
            break;
}

bool PeerConnection::send_reliable_datagram(std::int32_t byte_budget)
{
    // False means no datagram was built, either because nothing is pending or because the channel
    // is closed.
    if (!(reliable_sender_->has_pending() || ordered_sender_->has_pending()) || !ordered_channel_open_)
        return false;
    build_datagram(byte_budget);
    return true;
}

void PeerConnection::update()
{
    request_ordered_channel();
    send_unreliable_datagrams();
    while ((reliable_sender_->has_pending() || ordered_sender_->has_pending()) && ordered_channel_open_) {
        const std::int32_t credit_before =
            reliable_sender_->resend_credit() + ordered_sender_->resend_credit();
        const int carried = build_datagram(std::numeric_limits<std::int32_t>::max());
        const std::int32_t credit_after =
            reliable_sender_->resend_credit() + ordered_sender_->resend_credit();
        // A datagram made up of resends may count no queued packets yet still use resend credit,
        // so the loop goes on while either shows progress. Without this test, packets that cannot
        // be taken would keep it running forever.
        if (carried == 0 && credit_after == credit_before)
            break;
    }
}

void PeerConnection::receive_datagram(const std::uint8_t* bytes, std::uint32_t size)
{
    last_activity_ = now();
    if (size < 2)
        throw UnpackError("datagram of " + std::to_string(size) + " bytes from " + address_string() +
                          " is shorter than its sequence number");
    ByteCursor cursor(bytes, size);
    const std::uint16_t sequence = cursor.take_u16();
    bool acknowledge = false;
    bool cannot_receive = false;
    while (cursor.room() >= 1) {
        const std::uint8_t type = cursor.take_u8();
        Packet* packet = host_.make_packet(type);
        // Without a packet object the length of this type is unknown, so the bytes after it cannot
        // be split. Returning also skips the delivery and the acknowledgement below.
        if (packet == nullptr)
            return;
        try {
            packet->read_counted(cursor);
            Held<TransmissionPacket> record(new TransmissionPacket(packet));
            record->state = transmission_received;
            record->sequence_number = sequence;
            switch (type) {
            case 0: {
                const std::uint16_t acknowledged = static_cast<AcknowledgePacket*>(packet)->value;
                // One datagram can carry packets from all four senders, so its number is reported
                // to each of them.
                control_sender_.acknowledged(acknowledged);
                unreliable_sender_.acknowledged(acknowledged);
                reliable_sender_->acknowledged(acknowledged);
                ordered_sender_->acknowledged(acknowledged);
                ping_.acknowledged(acknowledged, now());
                break;
            }
            case 1:
                // The flag holds for the reliable packets that follow until the next such header,
                // so packets must be handled in datagram order.
                reliable_receiver_->duplicate =
                    reliable_receiver_->window.check_and_set(static_cast<ReliableIdPacket*>(packet)->value);
                break;
            case 2:
                ordered_receiver_->begin_group(static_cast<OrderedSeqnoPacket*>(packet)->value);
                break;
            default:
                switch (packet->delivery_class()) {
                case Packet::unreliable:
                    unreliable_receiver_.receive(*record, *this);
                    break;
                case Packet::reliable:
                    // Refused packets only set a flag, so the peer gets a single notice per
                    // datagram, however many were refused.
                    if (ordered_channel_accepted_)
                        reliable_receiver_->receive(*record, *this);
                    else
                        cannot_receive = true;
                    break;
                case Packet::ordered:
                    if (ordered_channel_accepted_)
                        ordered_receiver_->receive(*record, *this);
                    else
                        cannot_receive = true;
                    break;
                default:
                    break;
                }
                if (packet->wants_acknowledgement())
                    acknowledge = true;
            }
        } catch (const PacketError&) {
            // The packet named what this session does not have; the reader
            // stopped where it did, and the packets after it are read on.
        }
    }
    // A datagram that carried an ordered group the receiver did not keep
    // goes unacknowledged, so that its sender sends it again. The other
    // groups of the datagram come again too and are known by their ids; its
    // unreliable packets hear of no acknowledgement, as if it were lost.
    const bool withhold_acknowledgement = ordered_receiver_->take_unkept();
    // Delivery waits until the whole datagram has been read, and the call above has already
    // cleared the unkept mark for the next one.
    ordered_receiver_->deliver(*this);
    if (acknowledge && !withhold_acknowledgement)
        send(new AcknowledgePacket(sequence));
    if (cannot_receive)
        send(new CannotReceiveOrderedPacket());
}

void PeerConnection::expire_acknowledgements()
{
    control_sender_.expire_acknowledgements();
    unreliable_sender_.expire_acknowledgements();
    reliable_sender_->expire_acknowledgements();
    ordered_sender_->expire_acknowledgements();
}

void PeerConnection::accept_ordered_channel()
{
    // The peer repeats its request until it learns that the channel is open. Resetting for each
    // repeat would throw away the expected group id, the buffered groups and the duplicate window
    // again and again.
    if (now() - last_receiver_reset_ < 10.0f)
        return;
    ordered_receiver_ = std::make_unique<OrderedPacketReceiver>();
    reliable_receiver_ = std::make_unique<ReliablePacketReceiver>();
    ordered_channel_accepted_ = true;
    last_receiver_reset_ = now();
}

void PeerConnection::ordered_channel_opened()
{
    ordered_channel_open_ = true;
    // A later reopening starts again at the fastest request pace.
    request_count_ = 0;
}

void PeerConnection::restart_ordered_channel()
{
    if (now() - last_sender_restart_ < 10.0f)
        return;
    ordered_sender_ = std::make_unique<ReliablePacketSender>(*this, true);
    // The history is moved out first because send appends to history_ and trims it, which would
    // invalidate this loop. The moved list also keeps the packets alive while they are queued
    // again.
    std::deque<std::pair<float, Held<Packet>>> old = std::move(history_);
    history_.clear();
    const float oldest = now() - history_seconds;
    for (auto& [time, packet] : old)
        if (time > oldest)
            send(packet.get());
    // With the channel closed, the packets just queued stay in their senders until
    // ordered_channel_opened is called again.
    ordered_channel_open_ = false;
    request_count_ = 0;
    last_sender_restart_ = now();
}

bool PeerConnection::timed_out() const
{
    // The unreliable sender is not asked, since it keeps the base class answer of false.
    return reliable_sender_->timed_out() || ordered_sender_->timed_out();
}

} // namespace tvx
