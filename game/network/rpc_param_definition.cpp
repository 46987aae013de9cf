/*
 * Turns one configuration element into a typed parameter definition and moves script values of
 * that type through a bit stream. The parser picks the type and builds its quantizer; writing,
 * reading and skipping then switch on that type. The stream carries no type tags, so those three
 * must agree on the order and width of the fields. Game-object values go to the scope's object
 * handler when there is one and otherwise travel as -1 fields, while statsblock values go through
 * a layout found by the parameter's name. A wrong script value raises a script error on writing; a
 * bad stream raises UnpackError on reading.
 */
#include "network/rpc_param_definition.h"

#include "network/rpc.h"
#include "platform/system/float_to_int.h"
#include "script/class_number.h"
#include "script/class_string.h"
#include "script/script_errors.h"
#include "script/script_rotation.h"
#include "script/script_vector3.h"
#include "serialization/unpack_error.h"
#include "utility/xml_node.h"
#include "world/stats_blocks/stats_block.h"
#include "world/stats_blocks/stats_block_templates.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tvx {

namespace {

using script::ScriptValue;

// The noreturn attribute is what lets the callers test for a wrong kind and then carry on as if
// the value were right.
[[noreturn]] void rpc_variant_error()
{
    throw script::TSError("Unexpected type in variant call.");
}

// Serves both integers and floats. A void value is refused here, unlike in rpc_vector.
float rpc_number(const ScriptValue& value)
{
    if (!script::ClassNumber::is(value))
        rpc_variant_error();
    return value.to_number();
}

Vector3 rpc_vector(const ScriptValue& value)
{
    // A script may leave a vector out: void becomes a default Vector3 instead of an error, for
    // vector3 and unit_vector alike.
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
    // The subtraction is done in double so that large limits lose no precision. The default range
    // gives 200000 / 0.01, about 20 million steps, and is quantised; a step of 0.00001 over it
    // gives about 20 billion and travels raw. The bound also keeps the step count below the
    // largest 32-bit signed integer, 2147483647.
    return (static_cast<double>(max) - min) / step < rpc_max_steps;
}

void rpc_write_text(BitWriter& writer, const std::string& text, std::size_t limit, bool wide)
{
    // The limit has to match the prefix, 255 for the one-byte length and 65535 for the two-byte
    // one, or the casts below would drop high bits of the length. Longer text is cut without an
    // error: 300 bytes sent as a string arrive as the first 255. The cut counts bytes, so it can
    // fall inside a multi-byte character.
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
    // The length comes from the stream, so it is bounded before the text is allocated: a prefix of
    // 200 with 50 bytes left gives a 50-byte text.
    length = std::min(length, reader.bytes_left());
    std::string text(static_cast<std::size_t>(length), '\0');
    reader.read_raw(text.data(), length);
    return text;
}

// Each of these three ranges holds a power of two of values (2, 4096 and 65536), so no bit pattern
// decodes to a value outside its range.
const IntQuantizer rpc_reference_kind(0, 1);
const IntQuantizer rpc_unit_id(-1, 4094);
const IntQuantizer rpc_editor_id(-1, 65534);

// The values game objects are given as: objects (or void) for units,
// bodies and scene objects, texts (or void) for the named kinds.
void rpc_check_object_kind(const RPCParamDefinition& definition, const ScriptValue& value)
{
    if (value.is_void())
        return;
    switch (definition.type) {
    case RPCParamDefinition::animation_state:
    case RPCParamDefinition::effect:
    case RPCParamDefinition::physic_effect:
        if (!script::ClassString::is(value))
            rpc_variant_error();
        break;
    default:
        // Objects are recognised by exclusion: whatever is not a number, text, boolean, vector or
        // rotation passes. Telling a unit from a body is left to the RPCGameObjects that receives
        // the value.
        if (script::ClassNumber::is(value) || script::ClassString::is(value) ||
            script::ClassBoolean::is(value) || script::ClassVector3::is(value) ||
            script::ClassQuaternion::is(value))
            rpc_variant_error();
        break;
    }
}

// What a game-object value is when nothing of the running game can be
// named: no unit, index -1.
void rpc_write_none(const RPCParamDefinition& definition, BitWriter& writer)
{
    // Each case must fill the same fields that skip_value consumes for the type, or the values
    // after it would be read from the wrong bit. A default reference takes 1 + 12 bits, so an
    // empty unit costs 13 bits and an empty body 13 + 7 = 20.
    switch (definition.type) {
    case RPCParamDefinition::unit:
        RPCUnitReference{}.write(writer);
        break;
    case RPCParamDefinition::body:
        RPCUnitReference{}.write(writer);
        RPCIndexFields::body.write(writer, -1);
        break;
    case RPCParamDefinition::object3d:
        RPCIndexFields::object.write(writer, -1);
        break;
    case RPCParamDefinition::animation_state:
        RPCIndexFields::animation_state.write(writer, -1);
        break;
    case RPCParamDefinition::effect:
        RPCIndexFields::effect.write(writer, -1);
        break;
    case RPCParamDefinition::physic_effect:
        RPCIndexFields::physic_effect.write(writer, -1);
        break;
    default:
        break;
    }
}

const RPCStatsblockDefinition& rpc_layout(const RPCParamDefinition& definition,
                                          const RPCDefinitions* definitions, bool reading)
{
    // A missing set of definitions and an unregistered name end in the same error. The direction
    // only picks the exception: UnpackError for a stream being read, a script error for a script's
    // call.
    const RPCStatsblockDefinition* layout =
        definitions != nullptr ? definitions->statsblock(definition.name) : nullptr;
    if (layout == nullptr) {
        const std::string text = "[RPC] No statsblock layout named " + definition.name.str() + ".";
        if (reading)
            throw UnpackError(text);
        throw script::TSError(text);
    }
    return *layout;
}

} // namespace

// Both ends must use the same ranges, since they fix the field widths. All but animation_state
// fill their bits exactly, for example 126 + 1 + 1 = 128 values in 7 bits. The animation_state
// range has 255 values in 8 bits, which leaves one pattern beyond its maximum.
const IntQuantizer RPCIndexFields::body(-1, 126);
const IntQuantizer RPCIndexFields::object(-1, 1022);
const IntQuantizer RPCIndexFields::animation_state(-1, 253);
const IntQuantizer RPCIndexFields::effect(-1, 2046);
const IntQuantizer RPCIndexFields::physic_effect(-1, 2046);

void RPCUnitReference::write(BitWriter& writer) const
{
    // The kind goes first because the reader needs it to choose between the 12-bit and the 16-bit
    // id field.
    rpc_reference_kind.write(writer, by_editor_id ? 1 : 0);
    (by_editor_id ? rpc_editor_id : rpc_unit_id).write(writer, id);
}

RPCUnitReference RPCUnitReference::read(BitReader& reader)
{
    RPCUnitReference reference;
    reference.by_editor_id = rpc_reference_kind.read(reader) != 0;
    reference.id = (reference.by_editor_id ? rpc_editor_id : rpc_unit_id).read(reader);
    return reference;
}

RPCParamDefinition RPCParamDefinition::parse(const XMLNode& element)
{
    // The position of a name is its Type code, so this table and the enum must be changed
    // together.
    static const char* const names[] = {"",        "bool",          "int",        "float",
                                        "vector3", "rotation",      "string",     "longstring",
                                        "unit",    "body",          "object3d",   "animation_state",
                                        "effect",  "physic_effect", "statsblock", "unit_vector"};
    RPCParamDefinition definition;
    element.read_idstring_parameter(definition.name, XMLKey("name"));
    script::idstring type;
    element.read_idstring_parameter(type, XMLKey("type"));
    // Starting at 1 leaves the type at unknown when nothing matches. Such a parameter is not
    // refused: it writes no bits, reads none and yields void.
    for (std::uint32_t code = 1; code < std::size(names); ++code)
        if (type == script::idstring(names[code]))
            definition.type = static_cast<Type>(code);

    // Each case sets the defaults before reading the attributes. The quantized flag is consulted
    // later only for real and vector3, the two types that also have a raw form.
    switch (definition.type) {
    case boolean:
        definition.quantized = true;
        break;
    case integer: {
        // The default range has 2000001 values and so needs 21 bits.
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
        // A step of 0 asks for raw floats. For a real it is caught by the first test; for a
        // vector3 the division in rpc_quantizable gives infinity, which fails the limit. In both
        // cases quantized stays false and the quantizer is left at its default.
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
        // The quantizer's own exception knows nothing of the configuration, so it is rethrown with
        // the parameter's name.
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
            // Without a step, the bits attribute is the budget for the whole value: one bit goes
            // to the sign of z and the rest is halved between x and y. The default 13 gives (13 -
            // 1) / 2 = 6 bits each, 6 + 6 + 1 in all. An even budget wastes a bit, as 14 also
            // gives 6. A step that is given overrides the bits.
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
    // An empty scope has no objects and no definitions: game-object values go out as none, and a
    // statsblock value raises the missing-layout error. Callers with several values in a message
    // need the other overload, so that the values share one current unit.
    RPCValueScope scope;
    write_value(writer, value, scope);
}

ScriptValue RPCParamDefinition::read_value(BitReader& reader) const
{
    RPCValueScope scope;
    return read_value(reader, scope);
}

void RPCParamDefinition::write_value(BitWriter& writer, const ScriptValue& value, RPCValueScope& scope) const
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
        // Only x, y and the sign of z travel, so the vector is brought to length 1 first and its
        // original length is lost. For (3, 0, -4) the length is 5: 0.6, 0 and false are written,
        // and the reader rebuilds z as -sqrt(1 - 0.36) = -0.8, apart from quantisation error.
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
        // A void rotation is sent as a default-constructed GQuat.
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
    case statsblock: {
        const RPCStatsblockDefinition& layout = rpc_layout(*this, scope.definitions, false);
        StatsBlock* block = value.is_void() ? nullptr : script::value_cast<StatsBlock*>(value);
        if (block != nullptr)
            layout.write_values(writer, *block, scope);
        break;
    }
    case unit:
    case body:
    case object3d:
    case animation_state:
    case effect:
    case physic_effect:
        // The kind is checked before the scope is looked at, so a wrong value raises the same
        // error whether or not a game is running.
        rpc_check_object_kind(*this, value);
        if (value.is_void() || scope.objects == nullptr) {
            // Sending no unit also clears the current one. Otherwise later object3d and
            // animation_state values of the message would still be taken relative to an earlier
            // unit.
            if (type == unit)
                scope.current_unit = ScriptValue();
            rpc_write_none(*this, writer);
        } else {
            scope.objects->write(*this, writer, value, scope);
        }
        break;
    case unknown:
        break;
    }
}

ScriptValue RPCParamDefinition::read_value(BitReader& reader, RPCValueScope& scope) const
{
    switch (type) {
    case boolean:
        return ScriptValue(reader.read_bool());
    // The result is a float, which is exact for integers only up to 16777216 in magnitude. The
    // default range fits; a much wider one can come back rounded.
    case integer:
        // A stream can hold more than max: values stay within the range.
        return ScriptValue(static_cast<float>(
            std::clamp(int_quantizer.read(reader), int_quantizer.min(), int_quantizer.max())));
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
        // Quantised components can lie outside the unit circle: x = y = 0.75 gives 1 - 1.125 =
        // -0.125, whose square root would be NaN. The clamp turns that into z = 0, so the result
        // may be slightly longer than 1.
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
    case statsblock: {
        // The layout is looked up before the block is allocated, so a missing one throws with
        // nothing to release.
        const RPCStatsblockDefinition& layout = rpc_layout(*this, scope.definitions, true);
        StatsBlock* block = nullptr;
        if (scope.templates != nullptr)
            block = new StatsBlock(scope.templates->find_template(name));
        else
            block = new StatsBlock();
        block->script_owned = true;
        // The block is wrapped before its variables are read, so it is already held by a script
        // value if read_values throws on a short stream.
        const ScriptValue result(static_cast<script::LibraryHelper*>(block));
        layout.read_values(reader, block, scope);
        return result;
    }
    case unit:
    case body:
    case object3d:
    case animation_state:
    case effect:
    case physic_effect: {
        if (scope.objects != nullptr)
            return scope.objects->read(*this, reader, scope);
        // Nothing of the running game to name: read the fields, give none.
        skip_value(reader, scope.definitions);
        // Mirrors write_value: a unit that cannot be named leaves no current unit for the values
        // after it.
        if (type == unit)
            scope.current_unit = ScriptValue();
        if (type == animation_state || type == effect || type == physic_effect)
            return ScriptValue(std::string());
        return {};
    }
    case unknown:
        return {};
    }
    // Reached only if type holds a number outside the enum.
    return {};
}

void RPCParamDefinition::skip_value(BitReader& reader, const RPCDefinitions* definitions) const
{
    // Each case must advance the reader exactly as far as read_value does, so a change to a type's
    // format belongs in write_value, read_value and here. read_value itself depends on this when
    // it has no game objects to ask.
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
        // The length is part of the stream, so the text has to be read, with its alignment, to
        // find its end. The result is dropped.
        rpc_read_text(reader, type == longstring);
        break;
    case unit:
        // A reference is 13 or 17 bits long depending on its kind bit, so it is decoded and not
        // skipped by a fixed width.
        RPCUnitReference::read(reader);
        break;
    case body:
        RPCUnitReference::read(reader);
        reader.read_bits(RPCIndexFields::body.bits());
        break;
    case object3d:
        reader.read_bits(RPCIndexFields::object.bits());
        break;
    case animation_state:
        reader.read_bits(RPCIndexFields::animation_state.bits());
        break;
    case effect:
        reader.read_bits(RPCIndexFields::effect.bits());
        break;
    case physic_effect:
        reader.read_bits(RPCIndexFields::physic_effect.bits());
        break;
    case statsblock:
        rpc_layout(*this, definitions, true).skip_values(reader, definitions);
        break;
    case unknown:
        break;
    }
}

} // namespace tvx
