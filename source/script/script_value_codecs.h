#pragma once
// Archive codecs of the built-in script value kinds: void, boolean, number,
// Vector3 and quaternion. A serialized value is its 32-bit kind id followed
// by the kind's payload, all little-endian, floats as IEEE single precision:
//
//   void        0xCAB8111F  no payload
//   boolean     0xC26F15E8  1 byte, 0 false, anything else true
//   number      0xB2EE912B  4 bytes, the float's own bits
//   Vector3     0x02B4DAB5  12 bytes, x, y, z
//   quaternion  0x80A63668  16 bytes, x, y, z, w
//
// The writers and readers have the shapes of the serializer's kind records:
// the serializer has already written or read the kind id, the codec handles
// the payload at the archive's position. Readers read their whole payload
// in one go: an archive with too few bytes left throws std::range_error,
// no value is made and the position is left where the payload starts.

#include "script/script_value.h"
#include "script/script_value_serializer.h"

#include <cstdint>

namespace tvx {

class Archive;

// Writers: write the payload and answer true; a fixed archive without room
// throws std::range_error before writing anything.
bool write_boolean_value(script::ScriptValueSerializer& serializer, Archive& archive,
                         const script::ScriptValue& value);
bool write_number_value(script::ScriptValueSerializer& serializer, Archive& archive,
                        const script::ScriptValue& value);
bool write_vector3_value(script::ScriptValueSerializer& serializer, Archive& archive,
                         const script::ScriptValue& value);
bool write_quaternion_value(script::ScriptValueSerializer& serializer, Archive& archive,
                            const script::ScriptValue& value);

// Readers: the value built from the payload.
script::ScriptValue read_void_value(script::ScriptValueSerializer& serializer, Archive& archive);
script::ScriptValue read_boolean_value(script::ScriptValueSerializer& serializer, Archive& archive);
script::ScriptValue read_number_value(script::ScriptValueSerializer& serializer, Archive& archive);
script::ScriptValue read_vector3_value(script::ScriptValueSerializer& serializer, Archive& archive);
script::ScriptValue read_quaternion_value(script::ScriptValueSerializer& serializer, Archive& archive);

// One whole value of a built-in kind: the kind id, then the payload. A kind
// id of none of the five kinds, or too few bytes for the id or the payload,
// throws std::range_error naming the archive; no value is made and the
// position is left where the value starts.
script::ScriptValue read_builtin_value(Archive& archive);
// Writes the kind id and payload of a void, boolean, number, Vector3 or
// quaternion value and answers true; a value of any other kind writes
// nothing and answers false.
bool write_builtin_value(Archive& archive, const script::ScriptValue& value);

} // namespace tvx
