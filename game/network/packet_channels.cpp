/*
 * Moves packets between queues and datagrams for the unreliable, reliable and ordered channels. A
 * sender queues with add, fills a datagram with take and is told by mark_sent which one carried
 * the packets; acknowledgement records tie them to its sequence number. The reliable sender also
 * keeps each group of packets under an id and repeats it until tick finds it acknowledged. On the
 * receiving side duplicates are filtered out or early groups are held back. For an ordered group,
 * begin_group comes first, then receive for each packet, then deliver, since begin_group moves the
 * expected id on before the packets have run.
 */
#include "network/packet_channels.h"

#include "network/peer_connection.h"

#include <algorithm>

namespace tvx {

void PacketSender::add(TransmissionPacket* packet)
{
    packet->state = transmission_queued;
    queue_.emplace_back(packet);
}

// Each packet costs its payload plus one byte for the type id. With room 100 and payloads of 60,
// 50 and 30, the first leaves 39 and the second does not fit. If misfits may be passed over, the
// third is taken and 8 is returned; if not, the search ends with 39. The ordered channel must stop
// there, or a later packet would overtake.
std::int32_t PacketSender::take_fitting(TransmissionList& result, std::int32_t room,
                                        bool stop_at_first_misfit)
{
    for (auto it = queue_.begin(); it != queue_.end();) {
        TransmissionPacket& packet = **it;
        // A packet no longer wanted leaves the queue without its lost() being called.
        if (!packet.packet->still_to_send()) {
            it = queue_.erase(it);
            continue;
        }
        const std::int32_t size = packet.packet->byte_size();
        if (size + 1 > room) {
            if (stop_at_first_misfit)
                break;
            ++it;
            continue;
        }
        result.push_back(std::move(*it));
        it = queue_.erase(it);
        room -= size + 1;
    }
    return room;
}

void PacketSender::record_for_acknowledgement(std::uint16_t sequence_number, const TransmissionList& list)
{
    AcknowledgementRecord record;
    // Group headers want no acknowledgement, so they are left out. If nothing else is in the list,
    // no record is made.
    for (const Held<TransmissionPacket>& packet : list)
        if (packet->packet->wants_acknowledgement())
            record.packets.push_back(packet);
    if (record.packets.empty())
        return;
    record.sequence_number = sequence_number;
    record.time = owner_.now();
    records_.push_back(std::move(record));
}

void PacketSender::acknowledged(std::uint32_t sequence_number)
{
    // A packet's acknowledged() may queue packets, but never on a record
    // list; still, walk by index and take each matching record out first.
    for (std::size_t i = 0; i < records_.size();) {
        if (records_[i].sequence_number != sequence_number) {
            ++i;
            continue;
        }
        AcknowledgementRecord record = std::move(records_[i]);
        // The next record slides into this place, so the index stays as it is.
        records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
        for (Held<TransmissionPacket>& packet : record.packets) {
            // A resent packet can stand in the records of several datagrams. The state check makes
            // sure it is reported as acknowledged once.
            if (packet->state == transmission_acknowledged)
                continue;
            packet->state = transmission_acknowledged;
            owner_.host().packet_acknowledged(owner_, *packet);
        }
    }
}

// Records are added in order of time, so the oldest is in front and the loop can stop at the first
// one that is young enough, provided the count is within the limit.
void PacketSender::expire_acknowledgements()
{
    const float now = owner_.now();
    while (!records_.empty()) {
        if (records_.size() <= record_limit && now - records_.front().time <= acknowledgement_age)
            return;
        AcknowledgementRecord record = std::move(records_.front());
        records_.pop_front();
        for (Held<TransmissionPacket>& packet : record.packets) {
            // Only unreliable packets are given up here. The others are still held in their groups
            // and will be sent again.
            if (packet->packet->delivery_class() != Packet::unreliable)
                continue;
            packet->state = transmission_lost;
            packet->packet->lost(owner_, *packet);
        }
    }
}

void PacketSender::mark_sent(const TransmissionList& list, std::uint16_t sequence_number)
{
    for (const Held<TransmissionPacket>& packet : list) {
        // A packet already acknowledged may go out once more with its group. It must keep that
        // state, because tick recognises a finished group by it.
        if (packet->state != transmission_acknowledged)
            packet->state = transmission_sent;
        ++packet->send_count;
        packet->sequence_number = sequence_number;
    }
}

void UnreliablePacketSender::take(TransmissionList& result, std::uint16_t sequence_number, std::int32_t room,
                                  std::int32_t)
{
    // A list of its own keeps packets that other channels put in the result out of this channel's
    // acknowledgement record.
    TransmissionList taken;
    take_fitting(taken, room, false);
    record_for_acknowledgement(sequence_number, taken);
    for (Held<TransmissionPacket>& packet : taken)
        result.push_back(std::move(packet));
}

ReliablePacketSender::ReliablePacketSender(PeerConnection& owner, bool ordered)
    : PacketSender(owner), ordered_(ordered), resend_credit_(owner.rate_settings().resend_credit)
{}

Packet* ReliablePacketSender::make_header(std::uint16_t id) const
{
    if (ordered_)
        return new OrderedSeqnoPacket(id);
    return new ReliableIdPacket(id);
}

void ReliablePacketSender::take(TransmissionList& result, std::uint16_t sequence_number, std::int32_t room,
                                std::int32_t total)
{
    TransmissionList output;
    TransmissionList taken;
    // Room for the group's header is set aside first. The ordered channel stops at the first
    // packet that does not fit.
    take_fitting(taken, room - header_bytes, ordered_);
    if (!taken.empty()) {
        PacketGroup group;
        group.id = next_group_id_;
        group.first_sent = owner_.now();
        group.resend_tick = tick_ + owner_.rate_settings().resend_delay;
        // Payloads of 10 and 20 bytes give a group size of 32. The header is not counted and has
        // to be added wherever the size is compared with the room.
        for (const Held<TransmissionPacket>& packet : taken)
            group.size += static_cast<std::uint32_t>(packet->packet->byte_size()) + 1;
        // The group keeps its own references for resending, so this copy must come before the
        // packets are moved to the output.
        group.packets = taken;
        groups_.push_back(std::move(group));
        output.emplace_back(new TransmissionPacket(make_header(next_group_id_)));
        ++next_group_id_;
        for (Held<TransmissionPacket>& packet : taken)
            output.push_back(std::move(packet));
    } else if (room == total) {
        // Nothing new was taken and the room is still the full total, so this datagram could carry
        // only resends; that costs one credit.
        --resend_credit_;
    }
    std::int32_t left = room;
    for (const Held<TransmissionPacket>& packet : output)
        left -= packet->packet->byte_size() + 1;
    take_resends(output, left);
    record_for_acknowledgement(sequence_number, output);
    for (Held<TransmissionPacket>& packet : output)
        result.push_back(std::move(packet));
}

// Fills what room is left with whole groups that are due. The search ends at the first group not
// yet due, even if one behind it is.
void ReliablePacketSender::take_resends(TransmissionList& result, std::int32_t room)
{
    std::int32_t used = 0;
    // Each group is looked at once per datagram: a resent group moves to the
    // back and is not resent twice in one datagram.
    std::size_t to_visit = groups_.size();
    std::size_t index = 0;
    while (to_visit-- > 0 && index < groups_.size()) {
        PacketGroup& group = groups_[index];
        if (group.resend_tick > tick_)
            return;
        // The sum is signed and 64 bits wide because the size is unsigned and the room left can be
        // below zero.
        if (static_cast<std::int64_t>(group.size) > std::int64_t(room) - used - header_bytes) {
            ++index;
            continue;
        }
        Held<TransmissionPacket> header(new TransmissionPacket(make_header(group.id)));
        used += header->packet->byte_size() + 1 + static_cast<std::int32_t>(group.size);
        result.push_back(std::move(header));
        for (const Held<TransmissionPacket>& packet : group.packets)
            result.push_back(packet);
        // The wait grows with the datagrams still unacknowledged: 20 records add 10 ticks to the
        // usual delay.
        group.resend_tick =
            tick_ + static_cast<std::uint32_t>(records_.size() / 2) + owner_.rate_settings().resend_delay;
        // The group is moved out before the erase, which ends the reference to it. The next group
        // slides into this index, so it is not advanced.
        PacketGroup moved = std::move(group);
        groups_.erase(groups_.begin() + static_cast<std::ptrdiff_t>(index));
        groups_.push_back(std::move(moved));
    }
}

void ReliablePacketSender::tick()
{
    ++tick_;
    resend_credit_ = owner_.rate_settings().resend_credit;
    // A group always travels whole in one datagram, so the state of its first packet stands for
    // all of them.
    groups_.erase(std::remove_if(groups_.begin(), groups_.end(),
                                 [](const PacketGroup& group) {
                                     return !group.packets.empty() &&
                                            group.packets.front()->state == transmission_acknowledged;
                                 }),
                  groups_.end());
}

bool ReliablePacketSender::timed_out() const
{
    // A resend does not change first_sent, so the age runs from the first time the group went out.
    // Only the group now in front is looked at.
    return !groups_.empty() && owner_.now() - groups_.front().first_sent > group_time_out;
}

bool ReliablePacketSender::has_pending() const
{
    if (!queue_.empty())
        return true;
    // Resends count as pending only while credit lasts; tick refills it.
    return !groups_.empty() && tick_ >= groups_.front().resend_tick && resend_credit_ >= 1;
}

void PacketReceiver::receive(TransmissionPacket& packet, PeerConnection& connection)
{
    connection.host().packet_received(connection, packet);
}

bool DuplicateWindow::check_and_set(std::uint16_t id)
{
    // Ids wrap at 65536: with base 65504, id 5 lies 5 + 65536 - 65504 = 37 ahead, which is bit 5
    // of the second word from ring_start_.
    auto distance = [this, id] { return id >= base_ ? id - base_ : id + 65536 - base_; };
    int d = distance();
    while (d >= words * 32) {
        // The oldest word is cleared and becomes the newest, and the base moves on by its 32 ids.
        // Without the clearing, old marks would make new ids look seen.
        bits_[static_cast<std::size_t>(ring_start_)] = 0;
        ring_start_ = (ring_start_ + 1) % words;
        base_ = static_cast<std::uint16_t>(base_ + 32);
        d = distance();
    }
    const std::size_t word = static_cast<std::size_t>((ring_start_ + d / 32) % words);
    const std::uint32_t bit = 1u << (d % 32);
    const bool seen = (bits_[word] & bit) != 0;
    bits_[word] |= bit;
    return seen;
}

void ReliablePacketReceiver::receive(TransmissionPacket& packet, PeerConnection& connection)
{
    // The flag is not worked out here; it must be set for a group before its packets are passed
    // in.
    if (!duplicate)
        connection.host().packet_received(connection, packet);
}

void OrderedPacketReceiver::begin_group(std::uint16_t group_id)
{
    if (group_id == expected_) {
        mode_ = deliver_now;
        expected_ = static_cast<std::uint16_t>(expected_ + 1);
        return;
    }
    const std::uint16_t ahead = static_cast<std::uint16_t>(group_id - expected_);
    if (ahead >= horizon) {
        // A group that lies behind (a resend of one delivered before) is
        // done with. One too far ahead is not kept either, but it has not
        // run yet: its sender hears nothing of it and sends it again until
        // the expected id comes near enough. Ids wrap at 65536; a group less
        // than half the id space ahead counts as ahead.
        mode_ = drop;
        // With 10 expected, group 8 is 65534 ahead: it was delivered before, so it does not set
        // the flag. A group less than 32768 ahead does.
        unkept_ = unkept_ || ahead < 0x8000;
        return;
    }
    // A resend of a group already held is dropped: the held copy stands.
    const bool held = std::any_of(buffered_.begin(), buffered_.end(),
                                  [group_id](const BufferedGroup& group) { return group.id == group_id; });
    if (held) {
        mode_ = drop;
        return;
    }
    // More early groups than the buffer takes: this one is not kept, and
    // its sender must hear nothing of it, so that it comes again.
    if (buffered_bytes_ + group_cost > buffer_limit) {
        mode_ = drop;
        unkept_ = true;
        return;
    }
    mode_ = buffer;
    // The new group goes to the back, and receive adds the packets that follow to whichever group
    // is there. Its fixed cost is charged even if no packet comes.
    buffered_.push_back(BufferedGroup{group_id, {}, group_cost});
    buffered_bytes_ += group_cost;
}

std::size_t OrderedPacketReceiver::held_cost(TransmissionPacket& packet)
{
    return packet_overhead + static_cast<std::size_t>(std::max(packet.packet->byte_size(), 0));
}

void OrderedPacketReceiver::release(BufferedGroup& group)
{
    // The minimum keeps the unsigned total from wrapping below zero, and clearing the cost makes a
    // second release take nothing.
    buffered_bytes_ -= std::min(buffered_bytes_, group.cost);
    group.cost = 0;
}

void OrderedPacketReceiver::receive(TransmissionPacket& packet, PeerConnection& connection)
{
    if (mode_ == deliver_now) {
        connection.host().packet_received(connection, packet);
    } else if (mode_ == buffer && !buffered_.empty()) {
        const std::size_t cost = held_cost(packet);
        if (buffered_bytes_ + cost > buffer_limit) {
            // The group is held whole or not at all: it comes again.
            release(buffered_.back());
            buffered_.pop_back();
            // The rest of this group's packets are dropped too, and must not be added to the group
            // that is now at the back.
            mode_ = drop;
            unkept_ = true;
            return;
        }
        buffered_bytes_ += cost;
        buffered_.back().cost += cost;
        buffered_.back().packets.emplace_back(&packet);
    }
}

void OrderedPacketReceiver::deliver(PeerConnection& connection)
{
    bool delivered = true;
    // Groups are held in order of arrival, so one pass may not be enough. With 5 expected and 7,
    // 6, 5 held, the first pass delivers 5, the second 6 and the third 7; a fourth finds nothing
    // and ends the loop.
    while (delivered) {
        delivered = false;
        for (std::size_t i = 0; i < buffered_.size();) {
            const std::uint16_t ahead = static_cast<std::uint16_t>(buffered_[i].id - expected_);
            if (ahead == 0) {
                // The group leaves the buffer and the expected id moves on before its packets run,
                // so their effects meet a buffer that no longer lists it.
                BufferedGroup group = std::move(buffered_[i]);
                buffered_.erase(buffered_.begin() + static_cast<std::ptrdiff_t>(i));
                expected_ = static_cast<std::uint16_t>(expected_ + 1);
                release(group);
                for (Held<TransmissionPacket>& packet : group.packets)
                    connection.host().packet_received(connection, *packet);
                delivered = true;
            } else if (ahead > horizon) {
                // A group that has fallen behind wraps to a large distance and is thrown away
                // here, which frees its share of the buffer.
                release(buffered_[i]);
                buffered_.erase(buffered_.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
}

} // namespace tvx
