#include "network/rpc_param_definition.h"

#include "platform/system/float_to_int.h"
#include "script/class_number.h"
#include "script/class_string.h"
#include "script/script_errors.h"
#include "script/script_rotation.h"
#include "script/script_vector3.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tvx {

namespace {

using script::ScriptValue;

[[noreturn]] void rpc_variant_error()
{
    throw script::TSError("Unexpected type in variant call.");
}

float rpc_number(const ScriptValue& value)
{
    if (!script::ClassNumber::is(value))
        rpc_variant_error();
    return value.to_number();
}

Vector3 rpc_vector(const ScriptValue& value)
{
    if (value.is_void())
        return {};
    if (!script::ClassVector3::is(value))
        rpc_variant_error();
    return script::ClassVector3::cast(value);
}

std::string rpc_text(const ScriptValue& value)
{
    if (!script::ClassString::is(value))
        rpc_variant_error();
    return value.to_string();
}

// (max - min) / step below this travels quantised; a finer range as raw
// floats.
constexpr double rpc_max_steps = 2000000000.0;

bool rpc_quantizable(float min, float max, float step)
{
    return (static_cast<double>(max) - min) / step < rpc_max_steps;
}

void rpc_write_text(BitWriter& writer, const std::string& text, std::size_t limit, bool wide)
{
    const std::size_t length = std::min(text.size(), limit);
    if (wide)
        writer.write_u16_aligned(static_cast<std::uint16_t>(length));
    else
        writer.write_u8_aligned(static_cast<std::uint8_t>(length));
    writer.write_raw(text.data(), static_cast<std::int32_t>(length));
}

std::string rpc_read_text(BitReader& reader, bool wide)
{
    std::int32_t length = wide ? reader.read_u16_aligned() : reader.read_u8_aligned();
    reader.align();
    length = std::min(length, reader.bytes_left());
    std::string text(static_cast<std::size_t>(length), '\0');
    reader.read_raw(text.data(), length);
    return text;
}

[[noreturn]] void rpc_not_here(const RPCParamDefinition& definition)
{
    throw std::logic_error("RPC parameter " + definition.name.str() +
                           ": values naming game objects are encoded by the session");
}

} // namespace

RPCParamDefinition RPCParamDefinition::parse(const XMLNode& element)
{
    static const char* const names[] = {"",        "bool",          "int",        "float",
                                        "vector3", "rotation",      "string",     "longstring",
                                        "unit",    "body",          "object3d",   "animation_state",
                                        "effect",  "physic_effect", "statsblock", "unit_vector"};
    RPCParamDefinition definition;
    element.read_idstring_parameter(definition.name, XMLKey("name"));
    script::idstring type;
    element.read_idstring_parameter(type, XMLKey("type"));
    for (std::uint32_t code = 1; code < std::size(names); ++code)
        if (type == script::idstring(names[code]))
            definition.type = static_cast<Type>(code);

    switch (definition.type) {
    case boolean:
        definition.quantized = true;
        break;
    case integer: {
        std::int32_t min = -1000000, max = 1000000;
        element.read_int_parameter(min, XMLKey("min"));
        element.read_int_parameter(max, XMLKey("max"));
        definition.int_quantizer = IntQuantizer(min, max);
        definition.quantized = true;
        break;
    }
    case real:
    case vector3: {
        float min = -100000.0f, max = 100000.0f, step = 0.01f;
        element.read_float_parameter(min, XMLKey("min"));
        element.read_float_parameter(max, XMLKey("max"));
        element.read_float_parameter(step, XMLKey("step"));
        if ((definition.type == vector3 || step != 0.0f) && rpc_quantizable(min, max, step)) {
            (definition.type == real ? definition.float_quantizer : definition.vector_quantizer) =
                FloatQuantizer(min, max, step);
            definition.quantized = true;
        }
        break;
    }
    case rotation: {
        std::int32_t bits = 26;
        element.read_int_parameter(bits, XMLKey("bits"));
        try {
            definition.rotation_quantizer = RotationQuantizer(bits);
        } catch (const std::invalid_argument& error) {
            throw std::runtime_error("RPC parameter " + definition.name.str() + ": " + error.what());
        }
        definition.quantized = true;
        break;
    }
    case unit_vector: {
        float step = 0.0f;
        std::int32_t bits = 13;
        element.read_float_parameter(step, XMLKey("step"));
        element.read_int_parameter(bits, XMLKey("bits"));
        try {
            definition.unit_vector_quantizer = step == 0.0f
                                                   ? FloatQuantizer::from_bits(-1.0f, 1.0f, (bits - 1) / 2)
                                                   : FloatQuantizer(-1.0f, 1.0f, step);
        } catch (const std::invalid_argument& error) {
            throw std::runtime_error("RPC parameter " + definition.name.str() + ": " + error.what());
        }
        break;
    }
    default:
        break;
    }
    return definition;
}

void RPCParamDefinition::write_value(BitWriter& writer, const ScriptValue& value) const
{
    switch (type) {
    case boolean:
        if (!script::ClassBoolean::is(value))
            rpc_variant_error();
        writer.write_bool(value.to_boolean());
        break;
    case integer:
        int_quantizer.write(writer, plat::float_to_int32(rpc_number(value)));
        break;
    case real:
        if (quantized)
            float_quantizer.write(writer, rpc_number(value));
        else
            writer.write_raw_float(rpc_number(value));
        break;
    case vector3: {
        const Vector3 v = rpc_vector(value);
        if (quantized)
            vector_quantizer.write_vector3(writer, v);
        else
            writer.write_vector3_raw(v);
        break;
    }
    case unit_vector: {
        Vector3 v = rpc_vector(value);
        const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        if (length < 0.0001f)
            v = Vector3{};
        else
            v = Vector3{v.x / length, v.y / length, v.z / length};
        unit_vector_quantizer.write(writer, v.x);
        unit_vector_quantizer.write(writer, v.y);
        writer.write_bool(v.z > 0.0f);
        break;
    }
    case rotation: {
        GQuat q;
        if (!value.is_void()) {
            if (!script::ClassQuaternion::is(value))
                rpc_variant_error();
            q = script::ClassQuaternion::cast(value);
        }
        rotation_quantizer.write(writer, q);
        break;
    }
    case string:
        rpc_write_text(writer, rpc_text(value), 255, false);
        break;
    case longstring:
        rpc_write_text(writer, rpc_text(value), 65535, true);
        break;
    case unknown:
        break;
    default:
        rpc_not_here(*this);
    }
}

ScriptValue RPCParamDefinition::read_value(BitReader& reader) const
{
    switch (type) {
    case boolean:
        return ScriptValue(reader.read_bool());
    case integer:
        return ScriptValue(static_cast<float>(int_quantizer.read(reader)));
    case real:
        return ScriptValue(quantized ? float_quantizer.read(reader) : reader.read_raw_float());
    case vector3:
        return ScriptValue(quantized ? vector_quantizer.read_vector3(reader) : reader.read_vector3_raw());
    case unit_vector: {
        Vector3 v;
        v.x = unit_vector_quantizer.read(reader);
        v.y = unit_vector_quantizer.read(reader);
        const bool positive = reader.read_bool();
        double z2 = 1.0 - static_cast<double>(v.x) * v.x - static_cast<double>(v.y) * v.y;
        z2 = std::clamp(z2, 0.0, 1.0);
        v.z = static_cast<float>(std::sqrt(z2));
        if (!positive)
            v.z = -v.z;
        return ScriptValue(v);
    }
    case rotation:
        return ScriptValue(rotation_quantizer.read(reader));
    case string:
        return ScriptValue(rpc_read_text(reader, false));
    case longstring:
        return ScriptValue(rpc_read_text(reader, true));
    case unknown:
        return {};
    default:
        rpc_not_here(*this);
    }
}

void RPCParamDefinition::skip_value(BitReader& reader) const
{
    switch (type) {
    case boolean:
        reader.read_bits(1);
        break;
    case integer:
        reader.read_bits(int_quantizer.bits());
        break;
    case real:
        if (quantized)
            reader.read_bits(float_quantizer.bits());
        else
            reader.read_raw_float();
        break;
    case vector3:
        if (quantized)
            for (int i = 0; i < 3; ++i)
                reader.read_bits(vector_quantizer.bits());
        else
            reader.read_vector3_raw();
        break;
    case unit_vector:
        reader.read_bits(unit_vector_quantizer.bits());
        reader.read_bits(unit_vector_quantizer.bits());
        reader.read_bits(1);
        break;
    case rotation:
        rotation_quantizer.read(reader);
        break;
    case string:
    case longstring:
        rpc_read_text(reader, type == longstring);
        break;
    case unknown:
        break;
    default:
        rpc_not_here(*this);
    }
}

} // namespace tvx
