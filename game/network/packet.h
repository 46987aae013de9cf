// Packets: everything two peers of a session tell each other.
//
// A packet is a reference-counted object of one of the session's packet
// types. On the wire it is its u8 type id followed by a payload that only the
// type's write and read know how to lay out. Its delivery class (0
// unreliable, 1 reliable, 2 ordered) picks the channel that carries it.
// A packet is encoded once, into its byte cache, and those bytes are reused
// for sizing and for every send and resend; later changes to its fields do
// not change what is sent.
//
// Packet::create makes an empty packet of a type id for reading; types
// register their maker with Packet::register_type (the transport's own types
// are registered from the start). A session reads the types whose layout
// depends on it with makers of its own (see PacketDispatch).
#pragma once

#include "network/byte_cursor.h"
#include "utility/deferred_release_list.h"
#include "utility/reference_counted.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tvx {

class PeerConnection;
class Packet;

// A reference held by a queue, record or table. Giving it up hands the
// reference to the deferred-release list, so the object lives at least until
// the end of the frame step.
template <class T> class Held
{
  public:
    Held() = default;
    explicit Held(T* object) : object_(object)
    {
        if (object_ != nullptr)
            object_->add_reference();
    }
    Held(const Held& other) : Held(other.object_) {}
    Held(Held&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Held& operator=(Held other) noexcept
    {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Held() { reset(); }

    void reset()
    {
        if (object_ != nullptr)
            DeferredReleaseList::add(std::exchange(object_, nullptr));
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    T* object_ = nullptr;
};

// The states of one trip of a packet through a channel.
enum TransmissionState : std::uint32_t
{
    transmission_new = 0,
    transmission_queued = 1,
    transmission_sent = 2,
    transmission_acknowledged = 3,
    transmission_lost = 4,
    transmission_received = 5,
};

// One packet's trip through a channel; its last three fields are the
// transmission record packets are told about.
class TransmissionPacket : public ReferenceCounted
{
  public:
    explicit TransmissionPacket(Packet* packet);

    Held<Packet> packet;
    std::uint16_t sequence_number = 0; // the datagram that last carried it, or that it arrived in
    std::uint32_t state = transmission_new;
    std::uint32_t send_count = 0;
};

class Packet : public ReferenceCounted
{
  public:
    enum DeliveryClass : std::uint32_t
    {
        unreliable = 0,
        reliable = 1,
        ordered = 2,
    };

    // Encodings of this many bytes or more never fit a datagram.
    static constexpr std::size_t scratch_size = 3000;

    virtual std::uint32_t type_id() const = 0;
    virtual void write(ByteCursor& cursor) const = 0;
    virtual void read(ByteCursor& cursor) = 0;
    virtual std::uint32_t delivery_class() const { return unreliable; }
    virtual bool wants_acknowledgement() const { return delivery_class() != unreliable; }
    // Asked before a queued packet goes into a datagram; false drops it unsent.
    virtual bool still_to_send() const { return true; }
    virtual void execute(PeerConnection& sender, TransmissionPacket& record);
    virtual void acknowledged(PeerConnection& connection, TransmissionPacket& record);
    virtual void lost(PeerConnection& connection, TransmissionPacket& record);
    virtual void debug_name(std::ostream& out) const;

    void encode();
    std::int32_t byte_size();
    // The cached bytes (byte_size() of them); encodes first when needed.
    const std::uint8_t* encoded_bytes();
    void write_encoded(ByteCursor& cursor);
    // Reads the payload and records how many bytes it took.
    std::int32_t read_counted(ByteCursor& cursor);
    bool same_encoding(Packet& other);

    // A new empty packet of the type, or null for an id no type has.
    static Packet* create(std::uint32_t type_id);
    using Maker = Packet* (*)();
    // Gives a type id its maker (null removes it); ids above 255 are ignored.
    static void register_type(std::uint32_t type_id, Maker maker);

  private:
    std::vector<std::uint8_t> encoded_;
    std::int32_t encoded_size_ = -1;
    bool empty_ = false;
};

// A packet of one field: a u16 (two bytes, low first) or a text (a length
// byte, the length modulo 256, then the bytes).
template <std::uint32_t Id, class Field, std::uint32_t Class> class SimplePacket : public Packet
{
  public:
    SimplePacket() = default;
    explicit SimplePacket(Field value_) : value(std::move(value_)) {}

    std::uint32_t type_id() const override { return Id; }
    std::uint32_t delivery_class() const override { return Class; }
    void write(ByteCursor& cursor) const override
    {
        if constexpr (std::is_same_v<Field, std::string>) {
            // A longer text could not be read back: it cannot be sent.
            if (value.size() > 255)
                throw std::length_error("a packet's text is longer than 255 bytes");
            cursor.put_u8(static_cast<std::uint8_t>(value.size()));
            cursor.put(value.data(), value.size());
        } else {
            cursor.put_u16(value);
        }
    }
    void read(ByteCursor& cursor) override
    {
        if constexpr (std::is_same_v<Field, std::string>) {
            const std::size_t length = cursor.take_u8();
            cursor.need(length);
            value.assign(reinterpret_cast<const char*>(cursor.current), length);
            cursor.current += length;
        } else {
            value = cursor.take_u16();
        }
    }

    Field value{};
};

// A packet with no payload: one byte on the wire.
template <std::uint32_t Id, std::uint32_t Class, bool Acknowledge> class EmptyPacket : public Packet
{
  public:
    std::uint32_t type_id() const override { return Id; }
    std::uint32_t delivery_class() const override { return Class; }
    bool wants_acknowledgement() const override { return Acknowledge; }
    void write(ByteCursor&) const override {}
    void read(ByteCursor&) override {}
};

// The transport's own packets.
class AcknowledgePacket : public SimplePacket<0, std::uint16_t, Packet::unreliable>
{
  public:
    using SimplePacket::SimplePacket;
    void debug_name(std::ostream& out) const override { out << "[AcknowledgePacket " << value << "]"; }
};

class ReliableIdPacket : public SimplePacket<1, std::uint16_t, Packet::unreliable>
{
  public:
    using SimplePacket::SimplePacket;
    void debug_name(std::ostream& out) const override { out << "[ReliableIdPacket " << value << "]"; }
};

class OrderedSeqnoPacket : public SimplePacket<2, std::uint16_t, Packet::unreliable>
{
  public:
    using SimplePacket::SimplePacket;
    void debug_name(std::ostream& out) const override { out << "[OrderedSeqnoPacket " << value << "]"; }
};

class DebugStringPacket : public SimplePacket<3, std::string, Packet::ordered>
{
  public:
    using SimplePacket::SimplePacket;
    void debug_name(std::ostream& out) const override { out << "[DebugStringPacket " << value << "]"; }
};

class PingPacket : public EmptyPacket<15, Packet::unreliable, true>
{
  public:
    void debug_name(std::ostream& out) const override { out << "[PingPacket]"; }
};

class WantsToSendOrderedPacket : public EmptyPacket<22, Packet::unreliable, true>
{
  public:
    void execute(PeerConnection& sender, TransmissionPacket& record) override;
    void acknowledged(PeerConnection& connection, TransmissionPacket& record) override;
    void debug_name(std::ostream& out) const override { out << "[WantsToSendOrderedPacket]"; }
};

class CannotReceiveOrderedPacket : public EmptyPacket<23, Packet::reliable, true>
{
  public:
    void execute(PeerConnection& sender, TransmissionPacket& record) override;
    void debug_name(std::ostream& out) const override { out << "[CannotReceiveOrderedPacket]"; }
};

// Keep-alives between a server and its clients.
class IAmServerPacket : public EmptyPacket<16, Packet::unreliable, false>
{
  public:
    void execute(PeerConnection& sender, TransmissionPacket& record) override;
    void debug_name(std::ostream& out) const override { out << "[IAmServerPacket]"; }
};

class IAmClientPacket : public EmptyPacket<17, Packet::unreliable, false>
{
  public:
    void execute(PeerConnection& sender, TransmissionPacket& record) override;
    void debug_name(std::ostream& out) const override { out << "[IAmClientPacket]"; }
};

// The debug name as text.
std::string debug_name_of(const Packet& packet);

} // namespace tvx
