// The typed values of remote procedure calls and statistics-block packets:
// one `param` or `var` element of the network configuration (a name, a type
// and, for numeric types, the range and resolution that fix the bit width)
// and how a script value of that type is written into a bit stream, read
// back and skipped.
//
// The value types that stand alone are encoded here: bool, int, float,
// vector3, rotation, string, longstring and unit_vector. The types that name
// things of the running game (unit, body, object3d, animation_state,
// effect, physic_effect, statsblock) travel as unit references and index
// fields that the session layer encodes; for them write_value, read_value
// and skip_value raise std::logic_error here.
#pragma once

#include "network/bit_packer.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"

#include <cstdint>

namespace tvx {

class XMLNode;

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
    void write_value(BitWriter& writer, const script::ScriptValue& value) const;
    // Reads a value (UnpackError past the end; string lengths are cut to
    // the bytes left).
    script::ScriptValue read_value(BitReader& reader) const;
    // Reads exactly what read_value reads and builds nothing.
    void skip_value(BitReader& reader) const;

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
