// The save-game body: the saved units of the world, the game's global
// script data and a string table, little-endian throughout.
//
//   body    u32 version (1), u32 table_offset (absolute position of the
//           string table), u32 unit_count, the unit records, the global
//           keyed block, the string table (u32 count, zero-terminated texts)
//   unit    u32 id, u16 type (string index), a bit block (raw position and
//           rotation, enabled, mass_spawned, unit id, editor id, constraint
//           flags, bodies, data-empty flag), the unit's keyed block unless
//           the block said it is empty
//   trailer (files only) keyed block "info" with texts in full, u32 offset
//           of that block, u32 magic 0xF2846B26
//
// Reading trusts nothing. A read or seek past the end of the archive raises
// the archive's error (std::range_error naming the archive) and a unit's bit
// block cut short raises tvx::UnpackError, both as they are. What the reader
// checks itself (a table offset or unit count past the end, a string index
// outside the table, a position or rotation that is not finite) is refused
// with a SaveGameError naming the archive (the file) and where; keyed blocks,
// the string table and the serializer refuse counts past the end, indices
// outside the table and nesting past the cap with their own errors. The
// SaveData read so far is then incomplete; callers read a whole body before
// applying it.
#pragma once

#include "save/keyed_script_data.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "serialization/bit_packer.h"
#include "utility/math/gquat.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tvx {

class Archive;
class ArchiveStringTable;
class Unit;
namespace script {
class ScriptValueSerializer;
}

class SaveGameError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

struct SavedBody
{
    Vector3 position;
    GQuat rotation;
    Vector3 linear_velocity;
    Vector3 angular_velocity;
    bool enabled = false;
    bool active = false;
    std::int32_t motion_type = 0; // 0 none, 1 dynamic, 2 keyframed, 3 fixed
};

struct SavedUnit
{
    std::uint32_t id = 0;
    // The unit's script value (not stored): it tests false once the unit
    // is gone, so a handler that deletes another saved unit leaves nothing
    // dangling.
    script::ScriptValue unit;
    script::idstring type;
    Vector3 position;
    GQuat rotation;
    bool enabled = true;
    bool mass_spawned = false;
    std::int32_t unit_id = -1;
    std::int32_t editor_id = -1;
    std::vector<SavedBody> bodies;
    std::vector<bool> constraints;
    KeyedScriptData data;
};

struct SaveData
{
    std::vector<std::unique_ptr<SavedUnit>> units;
    KeyedScriptData data;
};

namespace save_game {

constexpr std::uint32_t version = 1;
constexpr std::uint32_t trailer_magic = 0xF2846B26;
// The bit block of one unit is assembled in (and read back from) a buffer
// of this many bytes.
constexpr std::int32_t scratch_size = 8000;
// At most this many constraint flags and bodies are written per unit.
constexpr std::int32_t max_listed = 127;

// The quantizers of the unit records.
const IntQuantizer& unit_id_quantizer();
const IntQuantizer& editor_id_quantizer();
const IntQuantizer& count_quantizer();
const IntQuantizer& motion_type_quantizer();
const FloatQuantizer& position_quantizer();
const RotationQuantizer& rotation_quantizer();
const FloatQuantizer& linear_velocity_quantizer();
const FloatQuantizer& angular_velocity_quantizer();

// One body from the archive's position; the serializer carries the string
// table while the body is written or read and none afterwards.
void write_units_and_data(const SaveData& save, Archive& archive, script::ScriptValueSerializer& serializer);
// Into an empty SaveData. A version other than 1 leaves it empty (and reads
// nothing more). Throws as the file comment says.
void read_units_and_data(SaveData& save, Archive& archive, script::ScriptValueSerializer& serializer);

void write_unit(const SavedUnit& unit, Archive& archive, ArchiveStringTable& table,
                script::ScriptValueSerializer& serializer);
void read_unit(SavedUnit& unit, Archive& archive, ArchiveStringTable& table,
               script::ScriptValueSerializer& serializer);

// The trailer after a body: the info value under "info", texts in full.
void write_trailer(Archive& archive, const script::ScriptValue& info,
                   script::ScriptValueSerializer& serializer);
// The "info" value of an archive's trailer; void when the last 8 bytes do
// not end in the magic. An archive shorter than 8 bytes raises the archive's
// seek error, an info block cut short its read error; an info offset outside
// the archive is a SaveGameError.
script::ScriptValue read_trailer(Archive& archive, script::ScriptValueSerializer& serializer);

} // namespace save_game

} // namespace tvx
