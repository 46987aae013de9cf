/*
 * Checks the bytecode produced for small script sources, and the Generator's own write and patch
 * calls. Source-level tests hand a string to compile, which scans, parses and generates in one go,
 * then compare result.code as hex text, either as a whole block or by searching it for a short run
 * of instructions. Others look at the position table, which runs parallel to the code with one
 * entry per byte, or at the error text of a failed compile. The tests of operand limits and
 * patching drive a Generator directly, without any source.
 */
#include "script/compiler/generator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/compiler/compile_helpers.h"
#include "script/script_rte_txe.h"
#include "support/case_names.h"

namespace tvx::script {
namespace {

using test::bytes;
using test::compile;

// Writes two upper-case digits per byte, high half first, with a space between bytes and none at
// the ends, so {0x0C, 0xFF} gives "0C FF". The fixed spacing means a search for a run in the same
// form matches only on byte boundaries, though it may still match operand bytes. An empty block
// gives an empty string.
std::string hex(const std::vector<std::uint8_t>& code)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : code) {
        if (!out.empty())
            out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// One source and the complete block expected for it, declaration section and code section
// together.
struct BlockCase
{
    // Also passed to NumberAndText as a member pointer, which builds the name of each generated
    // case from it.
    const char* source;
    std::vector<std::uint8_t> code;
};

class WholeBlocks : public ::testing::TestWithParam<BlockCase>
{
};

// Compares the hex texts rather than the vectors, so a mismatch prints in the same notation as the
// opcodes in the table.
TEST_P(WholeBlocks, AreWrittenByteForByte)
{
    const BlockCase& c = GetParam();
    test::Compiled result = compile(c.source);
    // Stops here on a compile error, since comparing a partly written block would only bury the
    // message.
    ASSERT_TRUE(result.ok) << result.errors;
    EXPECT_EQ(hex(result.code), hex(c.code)) << c.source;
    // Each code byte needs its own position entry, operand and name bytes included.
    EXPECT_EQ(result.positions.size(), result.code.size());
    // Every block the compiler writes passes the loader's verification.
    EXPECT_NO_THROW(verify_code_block(result.code.data(), result.code.size())) << c.source;
}

// Offsets in the blocks are little-endian and count from the start of the whole block. In the
// object and function case the records take 6 + 10 + 1 = 17 bytes, so f's record holds 0x11, and
// the jump operand 0x1F = 31 is the index of the last byte. Changing the length of a record or
// name therefore shifts each later function offset and jump target, and those bytes must be
// recomputed with it.
INSTANTIATE_TEST_SUITE_P(
    Table, WholeBlocks,
    ::testing::Values(
        // Only comments: the end of the declaration section alone.
        BlockCase{"// nothing\n/* at all */", bytes({0x00})},
        // Object and function records, parameters, a return jumping to the final 0.
        BlockCase{
            "object g;\nf(a) { return a; }",
            bytes({0x02, 0x67, 0,    0,    0,    0,    0x03, 0x11, 0, 0, 0, 0x66, 0,    0,    0,   0, 0x00,
                   0x27, 0x01, 0x27, 0x01, 0x10, 0x00, 0x29, 0x1F, 0, 0, 0, 0x27, 0x01, 0x0A, 0x00})},
        // The full dotted name of an import, never padded beyond its text.
        BlockCase{"import a.b.c;", bytes({0x01, 0x61, 0x2E, 0x62, 0x2E, 0x63, 0x00, 0x00})},
        BlockCase{"import ab;", bytes({0x01, 0x61, 0x62, 0x00, 0x00, 0x00, 0x00})},
        // return; pushes void and jumps to the final 0.
        BlockCase{"f() { return; }", bytes({0x03, 0x0B, 0,    0,    0,    0x66, 0, 0, 0,    0,   0x00,
                                            0x27, 0x00, 0x0A, 0x29, 0x14, 0,    0, 0, 0x0A, 0x00})},
        // A member assignment target ends without deref.
        BlockCase{"f(a) { a.b := 1; }",
                  bytes({0x03, 0x0B, 0,    0,    0,    0x66, 0,    0,    0,    0,    0x00,
                         0x27, 0x01, 0x27, 0x01, 0x10, 0x00, 0x2C, 0x62, 0,    0,    0,
                         0,    0x06, 0x00, 0x00, 0x80, 0x3F, 0x28, 0x27, 0x01, 0x0A, 0x00})},
        // A call statement: argument chains end with deref, then param; the
        // statement's result is popped.
        BlockCase{"f(a) { g(a.b); }\ng() { }",
                  bytes({0x03, 0x15, 0, 0, 0, 0x66, 0, 0, 0, 0, 0x03, 0x2D, 0, 0, 0, 0x67, 0, 0, 0, 0, 0x00,
                         // f
                         0x27, 0x01, 0x27, 0x01, 0x0C, 0x01, 0x00, 0x10, 0x00, 0x2C, 0x62, 0, 0, 0, 0, 0x2F,
                         0x2E, 0x2D, 0x01, 0x15, 0x27, 0x01, 0x0A, 0x00,
                         // g
                         0x27, 0x00, 0x0A, 0x00})},
        // String constants are text fields of at least five bytes.
        BlockCase{"f(x) { x := \"ab\"; x := \"abcdefgh\"; x := ''; }",
                  bytes({0x03, 0x0B, 0,    0,    0,    0x66, 0,    0,    0,    0,    0x00, 0x27, 0x01,
                         0x27, 0x01, 0x11, 0x00, 0x07, 0x61, 0x62, 0,    0,    0,    0x28, 0x11, 0x00,
                         0x07, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x00, 0x28, 0x11, 0x00,
                         0x07, 0,    0,    0,    0,    0,    0x28, 0x27, 0x01, 0x0A, 0x00})},
        // A class after a global function: members in order, then 5.
        BlockCase{"f() { }\nclass C { object x; m() { } }",
                  bytes({0x03, 0x22, 0,    0,    0,    0x66, 0,    0,    0,    0,    0x04, 0x43, 0,    0, 0,
                         0,    0x02, 0x78, 0,    0,    0,    0,    0x03, 0x26, 0,    0,    0,    0x6D, 0, 0,
                         0,    0,    0x05, 0x00, 0x27, 0x00, 0x0A, 0x00, 0x27, 0x00, 0x0A, 0x00})}),
    test_support::NumberAndText<&BlockCase::source>());

// An entry holds the source line at an opcode byte and -1 at the bytes that follow it. Declaration
// records carry 0 instead of a line, and the two resizes at the start of f have -1 even on their
// opcodes. The jump shows the usual pattern: 2 for its opcode, then four times -1 for its
// four-byte target.
TEST(Generator, PositionTableMarksRecordsInstructionsAndOperands)
{
    test::Compiled result = compile("object g;\nf(a) { return a; }");
    ASSERT_TRUE(result.ok) << result.errors;
    std::vector<std::int32_t> expected = {0,  -1, -1, -1, -1, -1,                 // g
                                          0,  -1, -1, -1, -1, -1, -1, -1, -1, -1, // f
                                          0,                                      // end
                                          -1, -1, -1, -1,                         // two resizes
                                          2,  -1,                                 // push a
                                          2,  -1, -1, -1, -1,                     // jump
                                          2,  -1, 2,  2};
    EXPECT_EQ(result.positions, expected);
}

// Members and globals are numbered separately, each from 0, so x and f both have index 0 and only
// the opcode tells them apart. A global operand takes two bytes and a class operand one, which is
// why the first run has two zero bytes after 0C but a single one after 0F.
TEST(Generator, ClassAndGlobalIndicesFollowDeclarationOrder)
{
    // Within m, x is class member 0 and m member 1; globally f is 0 and C 1.
    test::Compiled result = compile("f() { }\nclass C { object x; m() { x := f; m(); } }");
    ASSERT_TRUE(result.ok) << result.errors;
    std::string code = hex(result.code);
    EXPECT_NE(code.find("0F 00 0C 00 00 28"), std::string::npos) << code; // &class[0] := global[0]
    EXPECT_NE(code.find("0E 01 2D 00 15"), std::string::npos) << code;    // class[1] called, popped
}

// Here o is global 0 and f global 1. The assignment gives 0D with index 0, followed by the number
// constant, while the bare statement f gives 0C with index 1 and a pop.
TEST(Generator, ReferencesPickValueOrReferenceByKind)
{
    // Objects are assigned through references; functions and classes are
    // pushed as values even in a target position.
    test::Compiled result = compile("object o;\nf() { o := 1; f; }\nclass K { }");
    ASSERT_TRUE(result.ok) << result.errors;
    std::string code = hex(result.code);
    EXPECT_NE(code.find("0D 00 00 06"), std::string::npos) << code;
    EXPECT_NE(code.find("0C 01 00 15"), std::string::npos) << code;
}

// Tries each write call at the largest value its operand can hold and at one more. The largest
// must be written, and the next must throw GeneratorError and leave the code as it was.
TEST(Generator, OperandWidthsAreChecked)
{
    struct Limit
    {
        // The lambdas capture nothing, so they convert to this plain function pointer and one
        // table can drive write calls with different signatures.
        void (*write)(Generator&, std::uint32_t);
        // The last accepted value: 255 for one-byte operands and 65535 for the two-byte global
        // index.
        std::uint32_t largest;
        const char* message;
    };
    const Limit limits[] = {
        {[](Generator& g, std::uint32_t v) { g.write_push_global(v, false, 1); }, 65535,
         "More than 65536 local variables not supported"},
        {[](Generator& g, std::uint32_t v) { g.write_push_global(v, true, 1); }, 65535,
         "More than 65536 local variables not supported"},
        {[](Generator& g, std::uint32_t v) { g.write_push_class(v, false, 1); }, 255,
         "More than 256 class members not supported"},
        {[](Generator& g, std::uint32_t v) { g.write_push_class(v, true, 1); }, 255,
         "More than 256 class members not supported"},
        {[](Generator& g, std::uint32_t v) { g.write_push_local(v, false, 1); }, 255,
         "More than 256 local variables not supported"},
        {[](Generator& g, std::uint32_t v) { g.write_push_local(v, true, 1); }, 255,
         "More than 256 local variables not supported"},
        {[](Generator& g, std::uint32_t v) { g.write_resize_local(v, 1); }, 255,
         "More than 256 local variables not supported"},
        {[](Generator& g, std::uint32_t v) { g.write_call(v, 1); }, 255,
         "More than 256 parameters not supported"},
    };
    for (const Limit& limit : limits) {
        Generator generator;
        EXPECT_NO_THROW(limit.write(generator, limit.largest));
        // Taken after the accepted write, so the comparison below sees only what the refused one
        // adds.
        std::size_t size = generator.code_size();
        try {
            limit.write(generator, limit.largest + 1);
            // Reached only when the write did not throw. Without it a missing range check would
            // pass unnoticed.
            ADD_FAILURE() << "no error for " << limit.message;
        } catch (const GeneratorError& error) {
            EXPECT_STREQ(error.what(), limit.message);
        }
        EXPECT_EQ(generator.code_size(), size) << "nothing written on failure";
    }
    Generator generator;
    generator.write_push_global(255, false, 3);
    generator.write_call(255, 4);
    EXPECT_EQ(hex(generator.code), "0C FF 00 2D FF");
    EXPECT_EQ(generator.positions, (std::vector<std::int32_t>{3, -1, -1, 4, -1}));
}

// The offset given to patch_operand is that of the opcode, here 0, and the four operand bytes
// after it are replaced while the opcode stays.
TEST(Generator, PatchOperandWritesLittleEndianAfterTheOpcode)
{
    Generator generator;
    // The target is a filler with all bits set, so a byte the patch missed would show up as FF.
    generator.write_branch(Generator::OP_BRIFN, 0xFFFFFFFFu, 1);
    generator.patch_operand(0, 0x01020304u);
    EXPECT_EQ(hex(generator.code), "2B 04 03 02 01");
    // With recording off, the one-byte add still goes into the code but the table keeps its five
    // entries, so the two no longer have equal lengths.
    generator.record_positions = false;
    generator.write_simple(Generator::OP_ADD, 9);
    EXPECT_EQ(generator.positions.size(), 5u);
}

// A member name of 254 characters compiles and one of 255 does not. The message has the source
// name but no line number.
TEST(Generator, NamesTooLongForTheMachineAreRefused)
{
    std::string name(254, 'n');
    test::Compiled ok = compile("f(a) { a." + name + "; }");
    EXPECT_TRUE(ok.ok) << ok.errors;
    test::Compiled failed = compile("f(a) { a." + name + "n; }", "long.tsf");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.errors, "long.tsf: Names longer than 254 characters not supported");
}

// The declared locals are never used, so no push can fail first and only the frame size is tested.
// A frame of 255 fits the resize operand as FF, while 256 does not, although its highest index,
// 255, would still fit a local push.
TEST(Generator, TooManyLocalsFailAtTheFrameResize)
{
    // Declares the names from up to but not including to in one statement, so objects(0, 3) gives
    // "object a0, a1, a2;".
    auto objects = [](int from, int to) {
        std::string out = "object ";
        for (int i = from; i < to; ++i)
            out += (i > from ? ", a" : "a") + std::to_string(i);
        return out + ";\n";
    };
    std::string fits = "f() {\n" + objects(0, 85) + objects(85, 170) + objects(170, 255) + "}";
    test::Compiled ok = compile(fits);
    ASSERT_TRUE(ok.ok) << ok.errors;
    EXPECT_NE(hex(ok.code).find("27 FF"), std::string::npos);

    std::string too_many = "f() {\n" + objects(0, 86) + objects(86, 172) + objects(172, 256) + "}";
    test::Compiled failed = compile(too_many, "x.tsf");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.errors, "x.tsf: More than 256 local variables not supported");
}

// The two statements in f sit on either side of the limit: c65534 has index 65535 and c65535 has
// 65536. Both names resolve, since the classes are declared after f but generation starts only
// once the parse is complete.
TEST(Generator, GlobalIndicesAboveSixteenBitsFail)
{
    // f is global 0, classes c0.. follow; c65534 is global 65535.
    std::string source = "f() { c65534; c65535; }\n";
    source.reserve(800000);
    for (int i = 0; i < 65536; ++i)
        source += "class c" + std::to_string(i) + "{}\n";
    StringScanner scanner(source, "big.tsf");
    // Parsing and generating are separate steps here, so the assertion shows that the source
    // itself parses and that the failure comes from generate.
    Parser parser(scanner);
    ASSERT_TRUE(parser.parse()) << parser.errors();
    Generator generator;
    EXPECT_FALSE(parser.generate(generator));
    EXPECT_EQ(parser.errors(), "big.tsf: More than 65536 local variables not supported");
    // The block ends with the push of global 65535 and its pop. The failed push after them left no
    // bytes, not even its opcode.
    std::string tail = hex(std::vector<std::uint8_t>(generator.code.end() - 4, generator.code.end()));
    EXPECT_EQ(tail, "0C FF FF 15");
}

// An undeclared name passes the parser and fails during generation, where the error can give the
// line of the use, here 2.
TEST(Generator, UnknownNamesAreReportedWithTheirLine)
{
    test::Compiled result = compile("f() {\n  x := 1;\n}", "lib\\a.tsf");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.errors, "lib\\a.tsf(2): Id not found \"x\"");
}

} // namespace
} // namespace tvx::script
