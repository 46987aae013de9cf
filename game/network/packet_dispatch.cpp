/*
 * Keeps a table of 256 entries indexed by packet type id, each with a maker and two handlers, one
 * for arrival and one for acknowledgement. Registrations for ids past the table are ignored, and
 * lookups there give null or an empty function, so callers must test what they get before using
 * it.
 */
#include "network/packet_dispatch.h"

#include <utility>

namespace tvx {

void PacketDispatch::set_maker(std::uint32_t type_id, Maker maker)
{
    if (type_id < entries_.size())
        entries_[type_id].maker = std::move(maker);
}

void PacketDispatch::on_received(std::uint32_t type_id, Handler handler, const void* owner)
{
    if (type_id >= entries_.size())
        return;
    entries_[type_id].received = std::move(handler);
    // An empty handler leaves no owner behind, so forget finds nothing to clear for a registration
    // that was removed.
    entries_[type_id].received_owner = entries_[type_id].received ? owner : nullptr;
}

void PacketDispatch::on_acknowledged(std::uint32_t type_id, Handler handler, const void* owner)
{
    if (type_id >= entries_.size())
        return;
    entries_[type_id].acknowledged = std::move(handler);
    entries_[type_id].acknowledged_owner = entries_[type_id].acknowledged ? owner : nullptr;
}

void PacketDispatch::forget(const void* owner)
{
    // Handlers registered without an owner are stored with a null one, so a null argument would
    // match and clear all of them.
    if (owner == nullptr)
        return;
    for (Entry& entry : entries_) {
        if (entry.received_owner == owner) {
            entry.received = nullptr;
            entry.received_owner = nullptr;
        }
        if (entry.acknowledged_owner == owner) {
            entry.acknowledged = nullptr;
            entry.acknowledged_owner = nullptr;
        }
    }
}

Packet* PacketDispatch::make(std::uint32_t type_id) const
{
    if (type_id >= entries_.size() || !entries_[type_id].maker)
        return nullptr;
    return entries_[type_id].maker();
}

// Handed out as copies: a handler may take its own entry back while it runs.
PacketDispatch::Handler PacketDispatch::received(std::uint32_t type_id) const
{
    return type_id < entries_.size() ? entries_[type_id].received : Handler{};
}

PacketDispatch::Handler PacketDispatch::acknowledged(std::uint32_t type_id) const
{
    return type_id < entries_.size() ? entries_[type_id].acknowledged : Handler{};
}

} // namespace tvx
