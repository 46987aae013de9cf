#pragma once
// Geometry and index producers: the persistent objects through which every
// vertex and index reaches the render device.
//
// A producer describes its output (channel list and vertex count, or
// primitive kind and index count) and writes it into a buffer when the
// device asks. Its usage tells the device when to ask: 0 static (once, when
// the device buffer is made; release_source follows, after which the
// producer may drop its CPU data), 1 dynamic (for every draw, into per-draw
// storage), 2 versioned (again whenever `version` differs from the version
// of the last produce). Producers never hold the device: they reach it
// through the render-device holder, and tell it when they are destroyed.

#include "scene/persistent_object.h"
#include "scene/vertex_layout.h"

#include <cstdint>

namespace tvx {

class Geometry;
class Topology;

namespace type_ids {
inline constexpr std::uint32_t geometry_producer = 0x5b504537;
inline constexpr std::uint32_t index_producer = 0x7c0d26dd;
} // namespace type_ids

namespace producer_usage {
inline constexpr std::uint32_t static_data = 0;
inline constexpr std::uint32_t dynamic_data = 1;
inline constexpr std::uint32_t versioned_data = 2;
} // namespace producer_usage

// The device's record of an object (its buffer or texture), set and owned by
// the render device; null until the device made one.
struct DeviceResource
{
    void* device_object = nullptr;
};

// Incremented by its owner after every change of its output.
struct VersionedObject
{
    std::uint32_t version = 0;
};

// A number taken from one counter per class at construction.
template <class T> struct InstanceIdObject
{
    InstanceIdObject() : instance_id(next()) {}
    InstanceIdObject(const InstanceIdObject&) = default;
    InstanceIdObject& operator=(const InstanceIdObject&) = default;

    std::uint32_t instance_id;

  private:
    static std::uint32_t next()
    {
        static std::uint32_t counter = 0;
        return counter++;
    }
};

class GeometryProducer : public WithTypeId<type_ids::geometry_producer, PersistentObject>,
                         public DeviceResource,
                         public VersionedObject,
                         public InstanceIdObject<GeometryProducer>
{
  public:
    GeometryProducer() = default;
    // A copy for a clone takes over name, device object, version and
    // instance id unchanged.
    GeometryProducer(const GeometryProducer&) = default;
    // Tells the render device (through its holder) to drop the buffers.
    ~GeometryProducer() override;

    virtual std::uint32_t usage() const { return producer_usage::static_data; }
    // The output channels and vertex count.
    virtual void description(ChannelList& channels, std::uint32_t& vertex_count) const = 0;
    // Writes count vertices from first on, interleaved as description says.
    // Every caller passes 0 and the full count.
    virtual void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) = 0;
    // Called by the device after it copied the output.
    virtual void release_source() {}
    virtual Geometry* source_geometry() { return nullptr; }
    virtual const Geometry* source_geometry() const { return nullptr; }
    // Throws ErrorWithCStack "[GeometryProducer] Cant set geometry to this
    // type of GeometryProducer." unless the class overrides it.
    virtual void set_geometry(Geometry* geometry);
    virtual Topology* source_topology() { return nullptr; }
    virtual const Topology* source_topology() const { return nullptr; }
    // Throws ErrorWithCStack "[GeometryProducer] Cant set topology to this
    // type of GeometryProducer." unless the class overrides it.
    virtual void set_topology(Topology* topology);
};

class IndexProducer : public WithTypeId<type_ids::index_producer, PersistentObject>,
                      public DeviceResource,
                      public VersionedObject
{
  public:
    IndexProducer() = default;
    IndexProducer(const IndexProducer&) = default;
    // Tells the render device (through its holder) to drop the buffer.
    ~IndexProducer() override;

    virtual std::uint32_t usage() const { return producer_usage::static_data; }
    // The primitive kind and the index count.
    virtual void description(std::uint32_t& primitive_kind, std::uint32_t& index_count) const = 0;
    // Writes count 16-bit indices from first on.
    virtual void produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count) = 0;
    virtual void release_source() {}
    virtual Topology* source_topology() { return nullptr; }
    virtual const Topology* source_topology() const { return nullptr; }
};

} // namespace tvx
