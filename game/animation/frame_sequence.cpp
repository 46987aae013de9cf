/*
 * Converts frame elements into texture matrices and packed colours once, at load, so that stepping
 * a cursor just copies one entry. Loading builds a queue of keys, each read against the last one
 * in it, then turns the queue into frames in order. Cursors point at the shared definition, which
 * must outlive them, and keep their own index, matrix and colour.
 */
#include "animation/frame_sequence.h"

#include "platform/system/float_to_int.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>

namespace tvx {

namespace {

float frame_clamp_unit(float v)
{
    // NaN fails the comparison and becomes 0.
    return v > 0.0f ? std::min(v, 1.0f) : 0.0f;
}

std::uint32_t frame_pack_byte(float unit_value)
{
    return static_cast<std::uint32_t>(plat::float_to_int32(unit_value * 255.0f)) & 0xffu;
}

FrameSequenceDefinition::Key frame_mix(const FrameSequenceDefinition::Key& a,
                                       const FrameSequenceDefinition::Key& b, float t)
{
    const float s = 1.0f - t;
    FrameSequenceDefinition::Key k;
    k.offset = {a.offset.x * s + b.offset.x * t, a.offset.y * s + b.offset.y * t};
    k.size = {a.size.x * s + b.size.x * t, a.size.y * s + b.size.y * t};
    k.rotation = a.rotation * s + b.rotation * t;
    k.color = a.color * s + b.color * t;
    k.alpha = a.alpha * s + b.alpha * t;
    return k;
}

} // namespace

void FrameSequenceDefinition::load(const XMLNode& element, const Vector3& color, float alpha)
{
    element.read_bool_parameter(repeat, "repeat");
    std::deque<Key> keys;
    Key initial;
    initial.color = color;
    initial.alpha = alpha;
    // The seed carries the decal type's colour and alpha for the first element to inherit. It is
    // dropped once an element has added a key, so frames never ends up empty.
    keys.push_back(initial);
    for (const XMLNode* child : element.children_of(XMLNode::elements))
        read_key(*child, keys);
    if (keys.size() > 1)
        keys.pop_front();
    frames.clear();
    frames.reserve(keys.size());
    for (const Key& key : keys) {
        Frame frame;
        make_frame(key, frame);
        frames.push_back(frame);
    }
}

void FrameSequenceDefinition::read_key(const XMLNode& element, std::deque<Key>& keys)
{
    const Key prev = keys.back();
    Key cur = prev;
    element.read_parsed_parameter(cur.offset, "offset");
    float degrees = 0.0f;
    if (element.read_float_parameter(degrees, "rotation"))
        cur.rotation = degrees * 0.017453292f;
    element.read_parsed_parameter(cur.size, "size");
    element.read_vector3_parameter(cur.color, "color");
    element.read_float_parameter(cur.alpha, "alpha");
    std::int32_t skip = 0;
    element.read_int_parameter(skip, "skip");
    // A negative skip adds no key, so the next element does not inherit the values read here
    // either.
    if (skip < 0)
        return;
    if (skip == 0) {
        keys.push_back(cur);
        return;
    }
    // Limiting before adding one keeps count from overflowing. A skip of 3 gives count 4: mixes at
    // 0.25, 0.5 and 0.75, then cur itself.
    skip = std::min(skip, max_skip);
    const std::int32_t count = skip + 1;
    for (std::int32_t k = 1; k <= count; ++k)
        keys.push_back(k == count ? cur : frame_mix(prev, cur, float(k) / float(count)));
}

void FrameSequenceDefinition::make_frame(const Key& key, Frame& frame)
{
    const Vector3 c{frame_clamp_unit(key.color.x), frame_clamp_unit(key.color.y),
                    frame_clamp_unit(key.color.z)};
    const float a = frame_clamp_unit(key.alpha);
    frame.color = frame_pack_byte(a) << 24 | frame_pack_byte(c.x) << 16 | frame_pack_byte(c.y) << 8 |
                  frame_pack_byte(c.z);

    Matrix4 t;
    t.set_translation({-0.5f, -0.5f, 0.0f});
    Matrix4 r;
    const float cr = std::cos(key.rotation), sr = std::sin(key.rotation);
    r(0, 0) = cr;
    r(0, 1) = sr;
    r(1, 0) = -sr;
    r(1, 1) = cr;
    Matrix4 s;
    s(0, 0) = key.size.x;
    s(1, 1) = key.size.y;
    // The texture centre is moved to the origin, rotated and sized there, then moved to offset.
    // For the default key row 3 becomes -0.5 + 0.5 = 0.
    frame.matrix = t * r * s;
    frame.matrix(3, 0) += key.offset.x;
    frame.matrix(3, 1) += key.offset.y;
    frame.matrix(0, 3) = 0.0f;
    frame.matrix(1, 3) = 0.0f;
    frame.matrix(2, 3) = 0.0f;
    frame.matrix(3, 3) = 1.0f;
}

void FrameSequence::advance()
{
    if (restart) {
        index = 0;
        restart = false;
    } else if (index < INT32_MAX) {
        ++index;
    }
    const std::int32_t count = std::int32_t(definition_->frames.size());
    if (count == 0)
        return;
    // With 3 frames the steps show 0, 1, 2, 2, as index 3 is held to the last frame below. Index 4
    // wraps to 0 when repeating; otherwise the last matrix and colour stay.
    if (index > count) {
        if (!definition_->repeat)
            return;
        index = 0;
    }
    const auto& frame = definition_->frames[std::size_t(std::min(index, count - 1))];
    matrix = frame.matrix;
    color = frame.color;
}

} // namespace tvx
