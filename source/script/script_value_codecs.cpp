/*
 * Converts the plain value kinds to and from little-endian bytes. The codec_ functions handle a
 * payload alone; the *_value wrappers give them the signature the serializer registers, while
 * read_builtin_value and write_builtin_value add the kind id and need no serializer. Bytes are put
 * together by shifts in a local buffer, so the format does not depend on the machine's byte order,
 * and each payload crosses the archive in a single call. Reads run under a guard that puts the
 * position back on failure.
 */
#include "script/script_value_codecs.h"

#include "utility/math/gquat.h"
#include "utility/math/vector3.h"
#include "script/class_number.h"
#include "script/script_rotation.h"
#include "script/script_vector3.h"
#include "utility/archive.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tvx {

namespace {

using script::ScriptValue;
using script::ScriptValueSerializer;

// Puts the archive's position back when a read leaves by an exception (a
// growable archive moves past the bytes its store did deliver).
class CodecReadPositionGuard
{
  public:
    // Must be made before the first read, as the position at this moment is the one restored.
    explicit CodecReadPositionGuard(Archive& archive) : archive_(archive), start_(archive.position()) {}
    ~CodecReadPositionGuard()
    {
        if (!done_ && archive_.position() != start_)
            archive_.set_position(start_, 0);
    }
    CodecReadPositionGuard(const CodecReadPositionGuard&) = delete;
    CodecReadPositionGuard& operator=(const CodecReadPositionGuard&) = delete;
    // To be called after the last step that can throw; until then, leaving the scope rewinds the
    // archive.
    void done() { done_ = true; }

  private:
    Archive& archive_;
    std::int64_t start_;
    bool done_ = false;
};

// Least significant byte first: 2B 91 EE B2 gives 0xB2EE912B. Each byte is widened to unsigned
// before its shift, because as a plain int a high byte shifted by 24 would run into the sign bit.
std::uint32_t codec_word_at(const std::uint8_t* bytes)
{
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

float codec_float_at(const std::uint8_t* bytes)
{
    const std::uint32_t bits = codec_word_at(bytes);
    float value;
    // Copies the bit pattern; a cast would convert the integer's value, and reading through a
    // float pointer would break the aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The inverse of codec_float_at: 1.0f has the bits 0x3F800000 and is stored as 00 00 80 3F.
void codec_put_float(std::uint8_t* bytes, float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// Reads the whole payload of `count` bytes at once.
void codec_read_payload(Archive& archive, std::uint8_t* bytes, std::uint32_t count)
{
    CodecReadPositionGuard guard(archive);
    archive.checked_read(bytes, count);
    guard.done();
}

bool codec_write_boolean(Archive& archive, const ScriptValue& value)
{
    // Through the value's own type object, never its payload word.
    const std::uint8_t byte = value.to_boolean() ? 1 : 0;
    archive.checked_write(&byte, 1);
    return true;
}

bool codec_write_number(Archive& archive, const ScriptValue& value)
{
    std::uint8_t bytes[4];
    codec_put_float(bytes, value.to_number());
    archive.checked_write(bytes, sizeof bytes);
    return true;
}

bool codec_write_vector3(Archive& archive, const ScriptValue& value)
{
    const Vector3 v = script::ClassVector3::cast(value);
    // The vector is gathered first and written in one call, so an archive without room refuses it
    // whole rather than after x or y.
    std::uint8_t bytes[12];
    codec_put_float(bytes, v.x);
    codec_put_float(bytes + 4, v.y);
    codec_put_float(bytes + 8, v.z);
    archive.checked_write(bytes, sizeof bytes);
    return true;
}

bool codec_write_quaternion(Archive& archive, const ScriptValue& value)
{
    const GQuat q = script::ClassQuaternion::cast(value);
    std::uint8_t bytes[16];
    codec_put_float(bytes, q.x);
    codec_put_float(bytes + 4, q.y);
    codec_put_float(bytes + 8, q.z);
    codec_put_float(bytes + 12, q.w);
    archive.checked_write(bytes, sizeof bytes);
    return true;
}

ScriptValue codec_read_boolean(Archive& archive)
{
    std::uint8_t byte = 0;
    codec_read_payload(archive, &byte, 1);
    // Any nonzero byte counts as true, so a stored 2 reads as true and is written again as 1.
    return script::ClassBoolean::make_value(byte != 0);
}

ScriptValue codec_read_number(Archive& archive)
{
    // The bits as they are: NaN payloads and negative zero come back.
    std::uint8_t bytes[4] = {};
    codec_read_payload(archive, bytes, sizeof bytes);
    return script::ClassNumber::make_value(codec_float_at(bytes));
}

ScriptValue codec_read_vector3(Archive& archive)
{
    std::uint8_t bytes[12] = {};
    codec_read_payload(archive, bytes, sizeof bytes);
    return script::ClassVector3::make_value(
        Vector3{codec_float_at(bytes), codec_float_at(bytes + 4), codec_float_at(bytes + 8)});
}

ScriptValue codec_read_quaternion(Archive& archive)
{
    std::uint8_t bytes[16] = {};
    codec_read_payload(archive, bytes, sizeof bytes);
    // Filled by member name, so the stream's order x, y, z, w does not rest on how GQuat lays out
    // its members.
    GQuat q;
    q.x = codec_float_at(bytes);
    q.y = codec_float_at(bytes + 4);
    q.z = codec_float_at(bytes + 8);
    q.w = codec_float_at(bytes + 12);
    return script::ClassQuaternion::make_value(q);
}

} // namespace

// This wrapper and those that follow leave the serializer unnamed: these payloads hold no nested
// values, so nothing has to go back through it.
bool write_boolean_value(ScriptValueSerializer&, Archive& archive, const ScriptValue& value)
{
    return codec_write_boolean(archive, value);
}

bool write_number_value(ScriptValueSerializer&, Archive& archive, const ScriptValue& value)
{
    return codec_write_number(archive, value);
}

bool write_vector3_value(ScriptValueSerializer&, Archive& archive, const ScriptValue& value)
{
    return codec_write_vector3(archive, value);
}

bool write_quaternion_value(ScriptValueSerializer&, Archive& archive, const ScriptValue& value)
{
    return codec_write_quaternion(archive, value);
}

// Consumes nothing: after a void id the archive already stands at the next value.
ScriptValue read_void_value(ScriptValueSerializer&, Archive&)
{
    return ScriptValue();
}

ScriptValue read_boolean_value(ScriptValueSerializer&, Archive& archive)
{
    return codec_read_boolean(archive);
}

ScriptValue read_number_value(ScriptValueSerializer&, Archive& archive)
{
    return codec_read_number(archive);
}

ScriptValue read_vector3_value(ScriptValueSerializer&, Archive& archive)
{
    return codec_read_vector3(archive);
}

ScriptValue read_quaternion_value(ScriptValueSerializer&, Archive& archive)
{
    return codec_read_quaternion(archive);
}

ScriptValue read_builtin_value(Archive& archive)
{
    // This guard starts before the id and the payload reader has one of its own. For a Vector3 at
    // position 100 with too few bytes, the inner guard goes back to 104, then this one to 100.
    CodecReadPositionGuard guard(archive);
    std::uint8_t id_bytes[4] = {};
    archive.checked_read(id_bytes, sizeof id_bytes);
    const std::uint32_t id = codec_word_at(id_bytes);
    ScriptValue value;
    switch (id) {
    case ScriptValueSerializer::void_id:
        value = ScriptValue();
        break;
    case ScriptValueSerializer::boolean_id:
        value = codec_read_boolean(archive);
        break;
    case ScriptValueSerializer::number_id:
        value = codec_read_number(archive);
        break;
    case ScriptValueSerializer::vector3_id:
        value = codec_read_vector3(archive);
        break;
    case ScriptValueSerializer::rotation_id:
        value = codec_read_quaternion(archive);
        break;
    default: {
        // "0x", eight digits and the terminator take 11 of the 16 bytes.
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(id));
        throw std::range_error("Script value archive '" + archive.name() + "': unknown value kind id " +
                               text);
    }
    }
    // Reached only with a complete value; the throw for an unknown id skips it, so the id is
    // unread again.
    guard.done();
    return value;
}

bool write_builtin_value(Archive& archive, const ScriptValue& value)
{
    // The kind is settled before the first write, which is why a refused value leaves the archive
    // untouched. writer stays null for void alone.
    std::uint32_t id = 0;
    bool (*writer)(Archive&, const ScriptValue&) = nullptr;
    if (value.type() == script::ScriptClass::void_type()) {
        id = ScriptValueSerializer::void_id;
    } else if (value.type() == script::ClassBoolean::instance()) {
        id = ScriptValueSerializer::boolean_id;
        writer = codec_write_boolean;
    } else if (value.type() == script::ClassNumber::instance()) {
        id = ScriptValueSerializer::number_id;
        writer = codec_write_number;
    } else if (script::ClassVector3::is(value)) {
        id = ScriptValueSerializer::vector3_id;
        writer = codec_write_vector3;
    } else if (script::ClassQuaternion::is(value)) {
        id = ScriptValueSerializer::rotation_id;
        writer = codec_write_quaternion;
    } else {
        return false;
    }
    std::uint8_t id_bytes[4];
    for (int i = 0; i < 4; ++i)
        id_bytes[i] = static_cast<std::uint8_t>(id >> (8 * i));
    archive.checked_write(id_bytes, sizeof id_bytes);
    // The id must already be out, since the writer adds only the payload; void is complete without
    // one.
    return writer == nullptr || writer(archive, value);
}

} // namespace tvx
