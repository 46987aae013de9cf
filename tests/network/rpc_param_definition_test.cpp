/*
 * Checks how RPC parameter declarations written in XML become definitions, and how those
 * definitions write, read and skip values in a bit-packed packet. One helper turns a snippet of
 * XML into a definition; the other sends a value through a buffer and hands back what arrived. The
 * tests go from the parsed fields, through values that survive, are clamped or are replaced on the
 * way, to wrong kinds and short packets that throw. The last one loads a set of layouts that refer
 * to each other by name and checks how deep skipping follows them.
 */
#include "network/rpc_param_definition.h"

#include "network/rpc.h"

#include "script/script_errors.h"
#include "script/script_rotation.h"
#include "script/script_vector3.h"
#include "serialization/unpack_error.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using tvx::BitReader;
using tvx::BitWriter;
using tvx::RPCParamDefinition;
using tvx::script::ScriptValue;

// Parses one XML element into a definition. The document is local and gone on return, so callers
// use the definition without it. The parse check is an EXPECT because gtest's ASSERT macros can't
// be used in a function that returns a value.
RPCParamDefinition rpc_test_parse(const std::string& xml)
{
    tvx::XMLDocument doc;
    tvx::Archive archive("rpc.xml",
                         new tvx::ConstMemoryDataStore(xml.data(), static_cast<std::uint32_t>(xml.size())), 0,
                         static_cast<std::int64_t>(xml.size()), false);
    EXPECT_TRUE(doc.parse(archive)) << xml;
    return RPCParamDefinition::parse(doc.root());
}

// Writes the value, checks that skipping and reading take the same bits,
// and answers what was read and the bytes used.
ScriptValue rpc_test_round_trip(const RPCParamDefinition& d, const ScriptValue& value,
                                std::int32_t* used = nullptr)
{
    // Must hold the largest value sent here: a longstring cut to 65535 characters plus its length.
    std::vector<std::uint8_t> buffer(70000);
    BitWriter writer(buffer.data(), static_cast<std::int32_t>(buffer.size()));
    d.write_value(writer, value);
    // Both readers are given just the bytes written, not the whole buffer, so a read that wants
    // more than was written runs into the end instead of taking zeros from the unused part.
    BitReader skipper(buffer.data(), writer.bytes_used());
    d.skip_value(skipper);
    BitReader reader(buffer.data(), writer.bytes_used());
    ScriptValue back = d.read_value(reader);
    EXPECT_EQ(reader.bytes_used(), writer.bytes_used());
    EXPECT_EQ(skipper.bytes_used(), reader.bytes_used());
    // Byte counts alone could hide a difference of a few bits inside the last byte, so the bit
    // positions are compared too.
    EXPECT_EQ(skipper.bit_offset(), reader.bit_offset());
    if (used != nullptr)
        *used = writer.bytes_used();
    return back;
}

TEST(RPCParamDefinitionTest, DeclarationsGiveTypesAndQuantizers)
{
    // One declaration and what parsing it must give. An unrecognised type name parses without
    // throwing and yields the unknown type.
    struct Case
    {
        const char* xml;
        RPCParamDefinition::Type type;
        // Not a test for a packed encoding in general: unit_vector has this false and still uses a
        // 6-bit quantizer.
        bool quantized;
        // Width reported by the type's quantizer, or 0 where none is in use. For example, -10 to
        // 10 in steps of 1 has 21 grid points, which need 5 bits; 0 to 127 has 128 values and
        // needs 7.
        std::int32_t bits;
    };
    const Case cases[] = {
        {"<param name='a' type='bool'/>", RPCParamDefinition::boolean, true, 1},
        {"<param name='a' type='int'/>", RPCParamDefinition::integer, true, 21},
        {"<param name='a' type='int' min='0' max='127'/>", RPCParamDefinition::integer, true, 7},
        {"<param name='a' type='float'/>", RPCParamDefinition::real, true, 25},
        {"<param name='a' type='float' step='0'/>", RPCParamDefinition::real, false, 0},
        {"<param name='a' type='float' step='0.00001'/>", RPCParamDefinition::real, false, 0},
        {"<param name='a' type='vector3' step='0'/>", RPCParamDefinition::vector3, false, 0},
        {"<param name='a' type='vector3' min='-10' max='10' step='1'/>", RPCParamDefinition::vector3, true,
         5},
        {"<param name='a' type='rotation' bits='14'/>", RPCParamDefinition::rotation, true, 14},
        {"<param name='a' type='unit_vector'/>", RPCParamDefinition::unit_vector, false, 6},
        {"<param name='a' type='longstring'/>", RPCParamDefinition::longstring, false, 0},
        {"<param name='a' type='effect'/>", RPCParamDefinition::effect, false, 0},
        {"<param name='a' type='quaternion'/>", RPCParamDefinition::unknown, false, 0},
    };
    for (const Case& c : cases) {
        const RPCParamDefinition d = rpc_test_parse(c.xml);
        EXPECT_EQ(d.type, c.type) << c.xml;
        EXPECT_EQ(d.quantized, c.quantized) << c.xml;
        std::int32_t bits = 0;
        // The width sits in a different quantizer for each type, so the type picks which one to
        // ask. Float and vector3 can be declared unquantized, and then count as 0 here.
        switch (d.type) {
        case RPCParamDefinition::boolean:
            bits = 1;
            break;
        case RPCParamDefinition::integer:
            bits = d.int_quantizer.bits();
            break;
        case RPCParamDefinition::real:
            bits = d.quantized ? d.float_quantizer.bits() : 0;
            break;
        case RPCParamDefinition::vector3:
            bits = d.quantized ? d.vector_quantizer.bits() : 0;
            break;
        case RPCParamDefinition::rotation:
            bits = d.rotation_quantizer.bits();
            break;
        case RPCParamDefinition::unit_vector:
            bits = d.unit_vector_quantizer.bits();
            break;
        default:
            break;
        }
        EXPECT_EQ(bits, c.bits) << c.xml;
    }
    // Too small a width for a unit vector is refused while parsing, before any value is written.
    EXPECT_THROW(rpc_test_parse("<param name='v' type='unit_vector' bits='2'/>"), std::runtime_error);
}

TEST(RPCParamDefinitionTest, ValuesTravelAsTheirTypesSay)
{
    const RPCParamDefinition ints = rpc_test_parse("<param name='n' type='int' min='-10' max='10'/>");
    // Fractions are cut towards zero, so -3.9 gives -3 and not -4. Values outside the range land
    // on the nearer limit, and NaN lands on the minimum.
    for (const auto& [sent, arrived] :
         {std::pair{3.9f, 3.0f}, {-3.9f, -3.0f}, {99.0f, 10.0f}, {-99.0f, -10.0f}, {NAN, -10.0f}})
        EXPECT_EQ(rpc_test_round_trip(ints, ScriptValue(sent)).to_number(), arrived) << sent;

    std::int32_t used = 0;
    const RPCParamDefinition raw = rpc_test_parse("<param name='f' type='float' step='0'/>");
    // Step 0 sends the float whole in 4 bytes, so exact equality is right here, unlike in the
    // quantized cases below.
    EXPECT_EQ(rpc_test_round_trip(raw, ScriptValue(0.123456f), &used).to_number(), 0.123456f);
    EXPECT_EQ(used, 4);

    const RPCParamDefinition vectors = rpc_test_parse("<param name='v' type='vector3'/>");
    // A void value is accepted for a vector and arrives as zero. The tolerance is half the 0.01
    // step, the most that rounding to the grid can add.
    const tvx::Vector3 zero = tvx::script::ClassVector3::cast(rpc_test_round_trip(vectors, ScriptValue()));
    // On the default grid (step 0.01 as a 32-bit float) zero is the point
    // nearest to it.
    EXPECT_NEAR(zero.x, 0.0f, 0.005f);
    EXPECT_NEAR(zero.z, 0.0f, 0.005f);

    const RPCParamDefinition rotations = rpc_test_parse("<param name='r' type='rotation'/>");
    // Void for a rotation arrives as the identity, whose w is 1.
    const tvx::GQuat identity =
        tvx::script::ClassQuaternion::cast(rpc_test_round_trip(rotations, ScriptValue()));
    EXPECT_NEAR(identity.w, 1.0f, 1e-4f);

    const RPCParamDefinition units = rpc_test_parse("<param name='u' type='unit_vector'/>");
    const tvx::Vector3 tiny = tvx::script::ClassVector3::cast(
        rpc_test_round_trip(units, ScriptValue(tvx::Vector3{0.00001f, 0.0f, 0.0f})));
    // A vector too short to give a direction arrives pointing down the z axis.
    EXPECT_LT(tiny.z, -0.99f);
    const tvx::Vector3 flat = tvx::script::ClassVector3::cast(
        rpc_test_round_trip(units, ScriptValue(tvx::Vector3{3.0f, 4.0f, 0.0f})));
    // The input has length 5, so x arrives as 3/5 = 0.6, within the coarse 6-bit precision. A z of
    // exactly zero must not come back positive.
    EXPECT_LE(flat.z, 0.0f);
    EXPECT_NEAR(flat.x, 0.6f, 0.02f);
    const tvx::Vector3 up = tvx::script::ClassVector3::cast(
        rpc_test_round_trip(units, ScriptValue(tvx::Vector3{0.0f, 0.0f, 2.0f})));
    EXPECT_GT(up.z, 0.99f);

    const RPCParamDefinition strings = rpc_test_parse("<param name='s' type='string'/>");
    // A string is cut to 255 characters and a longstring to 65535; the excess is dropped without
    // an error.
    EXPECT_EQ(rpc_test_round_trip(strings, ScriptValue(std::string(300, 'a'))).to_string(),
              std::string(255, 'a'));
    const RPCParamDefinition longs = rpc_test_parse("<param name='s' type='longstring'/>");
    EXPECT_EQ(rpc_test_round_trip(longs, ScriptValue(std::string(70000, 'b'))).to_string().size(), 65535u);

    const RPCParamDefinition unknown = rpc_test_parse("<param name='x' type='nothing'/>");
    // An unknown type writes no bits and reads back as void, so it doesn't shift the values around
    // it.
    EXPECT_TRUE(rpc_test_round_trip(unknown, ScriptValue(5.0f), &used).is_void());
    EXPECT_EQ(used, 0);

    const RPCParamDefinition flags = rpc_test_parse("<param name='b' type='bool'/>");
    EXPECT_TRUE(rpc_test_round_trip(flags, ScriptValue(true)).to_boolean());
}

TEST(RPCParamDefinitionTest, WrongKindsAndShortPacketsAreRefused)
{
    std::uint8_t buffer[16] = {};
    BitWriter writer(buffer, sizeof buffer);
    // Kinds are not converted: text for an int, a number for a string and a number for a bool all
    // throw a script error.
    EXPECT_THROW(rpc_test_parse("<param name='n' type='int'/>").write_value(writer, ScriptValue("x")),
                 tvx::script::TSError);
    EXPECT_THROW(rpc_test_parse("<param name='s' type='string'/>").write_value(writer, ScriptValue(1.0f)),
                 tvx::script::TSError);
    EXPECT_THROW(rpc_test_parse("<param name='b' type='bool'/>").write_value(writer, ScriptValue(1.0f)),
                 tvx::script::TSError);

    // A string's length is cut to the bytes that are there.
    const std::uint8_t cut[] = {200, 'h', 'i'};
    // The first byte claims 200 characters but only two follow.
    BitReader reader(cut, 3);
    EXPECT_EQ(rpc_test_parse("<param name='s' type='string'/>").read_value(reader).to_string(), "hi");
    const std::uint8_t one[] = {1};
    // One byte is too short even for the longstring's length, and this throws, where the plain
    // string above is merely shortened. A raw float likewise needs its 4 bytes.
    BitReader short_long(one, 1);
    EXPECT_THROW(rpc_test_parse("<param name='s' type='longstring'/>").read_value(short_long),
                 tvx::UnpackError);
    BitReader short_float(one, 1);
    EXPECT_THROW(rpc_test_parse("<param name='f' type='float' step='0'/>").read_value(short_float),
                 tvx::UnpackError);
}

// Layouts hold statsblock values of other layouts. A chain of eight is read
// through; a deeper one, or one that comes back to itself, is refused as a
// bad packet instead of being followed for ever.
TEST(RPCParamDefinitionTest, NestedLayoutsAreFollowedToADepthOfEight)
{
    std::string xml = "<rpc>";
    // Builds l1 to l9, each holding only the next; l10 ends the chain with an int. A statsblock
    // var names the layout it holds by its own name.
    for (int level = 1; level <= 9; ++level)
        xml += "<statsblock name='l" + std::to_string(level) + "'><var name='l" + std::to_string(level + 1) +
               "' type='statsblock'/></statsblock>";
    xml += "<statsblock name='l10'><var name='n' type='int'/></statsblock>"
           "<statsblock name='self'><var name='self' type='statsblock'/></statsblock>"
           "<statsblock name='ping'><var name='pong' type='statsblock'/></statsblock>"
           "<statsblock name='pong'><var name='ping' type='statsblock'/></statsblock></rpc>";
    tvx::XMLDocument doc;
    tvx::Archive archive("rpc.xml",
                         new tvx::ConstMemoryDataStore(xml.data(), static_cast<std::uint32_t>(xml.size())), 0,
                         static_cast<std::int64_t>(xml.size()), false);
    ASSERT_TRUE(doc.parse(archive));
    tvx::RPCDefinitions definitions;
    // Loading accepts the loops and the overlong chain with an empty result, so the depth limit
    // shows only when a value is followed.
    EXPECT_TRUE(definitions.load(doc.root()).empty());

    std::uint8_t buffer[16] = {};
    BitWriter writer(buffer, sizeof buffer);
    // The packet is a single int. Nested layouts add no bytes of their own, so skipping l3 through
    // all its levels must end exactly where this int does.
    rpc_test_parse("<param name='n' type='int'/>").write_value(writer, ScriptValue(1234.0f));

    struct Case
    {
        const char* layout;
        bool refused;
    };
    const Case cases[] = {
        {"l3", false}, // l3 .. l10: eight layouts
        {"l2", true},  // nine
        {"self", true},
        {"ping", true},
    };
    for (const Case& c : cases) {
        const RPCParamDefinition value = rpc_test_parse(std::string("<param name='") + c.layout + "' type='statsblock'/>");
        BitReader reader(buffer, writer.bytes_used());
        if (c.refused) {
            EXPECT_THROW(value.skip_value(reader, &definitions), tvx::UnpackError) << c.layout;
        } else {
            value.skip_value(reader, &definitions);
            EXPECT_EQ(reader.bytes_used(), writer.bytes_used()) << c.layout;
        }
    }
    // A refusal leaves nothing behind: the next packet is read from the top.
    BitReader reader(buffer, writer.bytes_used());
    // l3 uses the full depth of eight, so a level still counted from the refusals above would make
    // this call throw.
    rpc_test_parse("<param name='l3' type='statsblock'/>").skip_value(reader, &definitions);
    EXPECT_EQ(reader.bytes_used(), writer.bytes_used());
}

} // namespace
