#pragma once

// The compiled script file (".txe"): a 16-byte header ("TXE\0", code size S,
// position-block offset P, reserved), the code block, and optionally a
// position block (a zero word, the source file name, one signed 32-bit line
// per code byte). Integers are little-endian.
//
// Compiled files come from disk and may be damaged or crafted, so reading
// never reads past the file nor allocates ahead of its bytes, and verifies the
// code block's structure before anything runs it.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tvx {
class Archive;
}

namespace tvx::script {

// A damaged compiled file or code block; the message says what was wrong.
class TxeFormatError : public std::runtime_error
{
  public:
    explicit TxeFormatError(const std::string& message) : std::runtime_error(message) {}
};

struct TxeContents
{
    std::vector<std::uint8_t> code;
    // True when the file has a position block whose first word is 0; only
    // then are source_name and lines filled.
    bool has_positions = false;
    std::string source_name;
    std::vector<std::int32_t> lines;
};

constexpr std::size_t txe_header_size = 16;

// True when the bytes start with the "TXE\0" magic (and are long enough to).
bool txe_has_magic(const std::uint8_t* data, std::size_t size);

// Reads a compiled file from the archive's position: the header, the code
// block, and the position block when the header names one (at any offset of
// the file); bytes the header does not cover are never read. Answers false
// after the header, leaving out untouched, when the magic is wrong (the
// caller then compiles the source). A file shorter than its header and sizes
// say fails with the archive's own std::range_error (naming the archive);
// memory is taken only for bytes that are there. A code block that does not
// hold together throws TxeFormatError.
bool read_txe(Archive& archive, TxeContents& out);

// read_txe over bytes in memory, through an archive named "<memory>".
bool parse_txe(const std::uint8_t* data, std::size_t size, TxeContents& out);

// The bytes of a compiled file. With source_name and lines (one entry per code
// byte) a position block is written, else the file ends after the code.
std::vector<std::uint8_t> build_txe(const std::uint8_t* code, std::uint32_t code_size,
                                    const std::string* source_name, const std::vector<std::int32_t>* lines);

// Checks that a code block can be run without leaving its bytes: the
// declaration records, every opcode and operand, name fields, and that entry
// offsets and branch targets land on instructions of the code section. Throws
// TxeFormatError naming the offset and the fault. With starts, a block that
// passes gets one entry per byte: whether an instruction of the code section
// starts there.
void verify_code_block(const std::uint8_t* code, std::size_t size, std::vector<char>* starts = nullptr);

} // namespace tvx::script
