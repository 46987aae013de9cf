#pragma once
// Builders of small geometries, topologies and payloads for the geometry,
// producer and skinning tests.

#include "scene/geometry.h"
#include "utility/math/vector3.h"
#include "scene/object_database.h"
#include "scene/support/test_objects.h"
#include "utility/archive.h"

#include <cstring>
#include <initializer_list>
#include <vector>

namespace scene_test {

// Little-endian payload builder with the field kinds geometry files use.
struct Payload
{
    std::vector<std::uint8_t> data;
    Payload& u8(std::uint8_t v)
    {
        data.push_back(v);
        return *this;
    }
    Payload& u16(std::uint16_t v)
    {
        data.push_back(std::uint8_t(v));
        data.push_back(std::uint8_t(v >> 8));
        return *this;
    }
    Payload& u32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            data.push_back(std::uint8_t(v >> (8 * i)));
        return *this;
    }
    Payload& f32(float f)
    {
        std::uint32_t v;
        std::memcpy(&v, &f, 4);
        return u32(v);
    }
    Payload& text(const std::string& s)
    {
        data.insert(data.end(), s.begin(), s.end());
        data.push_back(0);
        return *this;
    }
};

// Loads one object from a payload, resolving nothing.
template <class T> void load_payload(T& object, const std::vector<std::uint8_t>& bytes)
{
    tvx::Archive archive = read_archive(bytes, "payload");
    tvx::ReferenceMap references("payload");
    object.load(archive, references);
}

// The bytes an object's save writes, with the given objects known to the map
// under ids 1, 2, ...
template <class T>
std::vector<std::uint8_t> save_payload(const T& object,
                                       std::initializer_list<const tvx::PersistentObject*> known = {})
{
    tvx::Archive archive = write_archive();
    tvx::ReferenceMap references("written");
    std::uint32_t id = 1;
    for (const tvx::PersistentObject* o : known)
        references.assign(o, id++);
    object.save(archive, references);
    return bytes_of(archive);
}

// A geometry with the channels and count; every element is filled from the
// floats given per channel (vertex after vertex), bytes for type 5.
inline void set_channel(tvx::Geometry& g, std::size_t channel, const std::vector<float>& values)
{
    std::memcpy(
        g.block(channel), values.data(),
        std::min<std::size_t>(values.size() * 4,
                              std::size_t(tvx::element_size(g.channels[channel].type)) * g.vertex_count));
}
inline void set_channel_bytes(tvx::Geometry& g, std::size_t channel, const std::vector<std::uint8_t>& values)
{
    std::memcpy(g.block(channel), values.data(), values.size());
}

inline tvx::Vector3 vector_at(const std::uint8_t* base, std::uint32_t stride, std::uint32_t offset,
                              std::uint32_t v)
{
    tvx::Vector3 out;
    std::memcpy(&out, base + std::size_t(v) * stride + offset, 12);
    return out;
}

} // namespace scene_test
