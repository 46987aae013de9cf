// The typed values of remote procedure calls and statistics-block packets:
// one `param` or `var` element of the network configuration (a name, a type
// and, for numeric types, the range and resolution that fix the bit width)
// and how a script value of that type is written into a bit stream, read
// back and skipped.
//
// The types that name things of the running game travel as a unit
// reference (a unit's network id, or its editor id for a unit that is not
// networked; never an address) and index fields: unit, body, object3d,
// animation_state, effect and physic_effect. What those indices mean in the
// running game is asked of an RPCGameObjects; without one every such value
// travels as "none" and arrives as a null object or the empty name. A
// statsblock value carries the variables of the statistics-block layout
// registered under the parameter's name.
//
// While one message's values are written or read they share one current
// unit, which "unit" values set and "object3d" and "animation_state" values
// are relative to. It is held as the unit's script value.
#pragma once

#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "serialization/bit_packer.h"

#include <cstdint>

namespace tvx {

class XMLNode;
class StatsBlockTemplateManager;
class RPCDefinitions;
class RPCGameObjects;
class RPCParamDefinition;

// The unit reference field: a kind bit, then a network unit id (kind 0, 12
// bits from -1) or an editor id (kind 1, 16 bits from -1).
struct RPCUnitReference
{
    bool by_editor_id = false;
    std::int32_t id = -1;

    void write(BitWriter& writer) const;
    static RPCUnitReference read(BitReader& reader);
    bool operator==(const RPCUnitReference&) const = default;
};

// The index fields of the game-object types (each written as index + 1).
struct RPCIndexFields
{
    static const IntQuantizer body;            // -1 .. 126, 7 bits
    static const IntQuantizer object;          // -1 .. 1022, 10 bits
    static const IntQuantizer animation_state; // -1 .. 253, 8 bits
    static const IntQuantizer effect;          // -1 .. 2046, 11 bits
    static const IntQuantizer physic_effect;   // -1 .. 2046, 11 bits
};

// What one message's (or one statistics block's) values share.
struct RPCValueScope
{
    RPCGameObjects* objects = nullptr;
    // The statistics-block layouts of statsblock values.
    const RPCDefinitions* definitions = nullptr;
    // The templates a received statsblock value is made from (null: it is
    // made empty, holding only what the layout reads into it).
    const StatsBlockTemplateManager* templates = nullptr;
    // The current unit: void while there is none.
    script::ScriptValue current_unit;
};

// The running game's side of the game-object types. Each write gets a value
// already checked to be an object (or a text for the named types) and
// writes the fields the type has; each read reads them back. Unknown things
// are written as -1 and read as a null object or the empty name; indices
// read from the wire are checked before use.
class RPCGameObjects
{
  public:
    virtual ~RPCGameObjects() = default;
    virtual void write(const RPCParamDefinition& definition, BitWriter& writer,
                       const script::ScriptValue& value, RPCValueScope& scope) = 0;
    virtual script::ScriptValue read(const RPCParamDefinition& definition, BitReader& reader,
                                     RPCValueScope& scope) = 0;
};

class RPCParamDefinition
{
  public:
    enum Type : std::uint32_t
    {
        unknown = 0,
        boolean = 1,
        integer = 2,
        real = 3,
        vector3 = 4,
        rotation = 5,
        string = 6,
        longstring = 7,
        unit = 8,
        body = 9,
        object3d = 10,
        animation_state = 11,
        effect = 12,
        physic_effect = 13,
        statsblock = 14,
        unit_vector = 15,
    };

    // Reads name, type and the type's attributes (absent ones keep their
    // defaults). A unit_vector whose bits leave no bit per component is
    // refused with std::runtime_error naming the parameter.
    static RPCParamDefinition parse(const XMLNode& element);

    // Writes the value; a value of the wrong kind raises the script error
    // "Unexpected type in variant call.".
    void write_value(BitWriter& writer, const script::ScriptValue& value, RPCValueScope& scope) const;
    void write_value(BitWriter& writer, const script::ScriptValue& value) const;
    // Reads a value (UnpackError past the end; string lengths are cut to
    // the bytes left; ints are kept within [min, max]).
    script::ScriptValue read_value(BitReader& reader, RPCValueScope& scope) const;
    script::ScriptValue read_value(BitReader& reader) const;
    // Reads exactly what read_value reads and builds nothing.
    void skip_value(BitReader& reader, const RPCDefinitions* definitions = nullptr) const;

    script::idstring name;
    Type type = unknown;
    bool quantized = false;
    IntQuantizer int_quantizer;
    FloatQuantizer float_quantizer;
    FloatQuantizer vector_quantizer;
    FloatQuantizer unit_vector_quantizer;
    RotationQuantizer rotation_quantizer;
};

} // namespace tvx
