/*
 * Reads, checks and builds the bytes of compiled scripts. Reading takes the header, then the code,
 * then the optional line table, and hands the result over only after the code block has passed the
 * verifier. The verifier makes one pass over the declarations and then the instructions, noting
 * where instructions start and which offsets operands name, and compares the two at the end.
 * Building lays out the same format, so the offsets and the zero word it writes must stay in step
 * with what the reader expects.
 */
#include "script/script_rte_txe.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "utility/archive.h"
#include "utility/data_store.h"

namespace tvx::script {

namespace {

// Put together byte by byte, so neither the host's byte order nor the alignment of p matters. The
// caller must have made sure that four bytes are there.
std::uint32_t read_u32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 24));
}

// The offset counts from the start of the code block, not of the file, where the same byte lies 16
// further on because of the header.
[[noreturn]] void fail(std::size_t offset, const std::string& what)
{
    throw TxeFormatError("code block damaged at offset " + std::to_string(offset) + ": " + what);
}

// Verifies the block by walking it once and keeping what the operands refer to.
class Verifier
{
  public:
    // Keeps the pointer without copying, so the block must outlive the verifier.
    Verifier(const std::uint8_t* code, std::size_t size) : code_(code), size_(size), starts_(size, 0) {}

    void run()
    {
        if (size_ == 0)
            fail(0, "empty block");
        declarations();
        code_start_ = pos_;
        instructions();
        // Targets wait until the walk is over because a forward jump names an offset whose
        // instruction has not been reached yet.
        for (const auto& [target, at] : targets_) {
            // The size test must come before the lookup in starts_. A target inside an operand
            // fails too: if opcode 6 stands at 20, its number fills 21 to 24, so 22 is refused
            // while 25 passes if an instruction starts there.
            if (target < code_start_ || target >= size_ || !starts_[target])
                fail(at, "jump or entry offset " + std::to_string(target) +
                             " is not an instruction of the code section");
        }
    }

    // Whether an instruction of the code section starts at each offset.
    const std::vector<char>& instruction_starts() const { return starts_; }

  private:
    std::uint8_t byte(const char* what)
    {
        if (pos_ >= size_)
            fail(pos_, std::string("block ends inside ") + what);
        return code_[pos_++];
    }

    void need(std::size_t n, const char* what)
    {
        // Every advance of pos_ is checked beforehand, so pos_ never passes size_ and the
        // subtraction cannot wrap.
        if (size_ - pos_ < n)
            fail(pos_, std::string("block ends inside ") + what);
    }

    // A name field as the compiler writes it: a non-empty text, a zero byte,
    // padding to 5 bytes. The run-time rewritten form (a leading 0) is not
    // accepted from a file: its idstring would be trusted blindly.
    void name_field(bool allow_empty)
    {
        std::size_t start = pos_;
        if (pos_ >= size_)
            fail(pos_, "block ends inside a name");
        if (code_[pos_] == 0 && !allow_empty)
            fail(pos_, "empty or pre-resolved name");
        const void* end = std::memchr(code_ + pos_, 0, size_ - pos_);
        if (!end)
            fail(start, "unterminated name");
        std::size_t len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - (code_ + pos_));
        // The length includes the zero byte and is at least 5: "ab" takes 5 bytes, "hello" takes
        // 6, and an empty name, where allowed, takes 5.
        std::size_t field = len + 1 < 5 ? 5 : len + 1;
        need(field, "a name");
        pos_ += field;
    }

    void entry_operand()
    {
        need(4, "an entry offset");
        // The operand's own offset is kept beside the target, so a later failure can point at the
        // operand that named it.
        targets_.emplace_back(read_u32(code_ + pos_), pos_);
        pos_ += 4;
    }

    // Records 1 to 4 each add one global, and 0 ends the section. Members inside a class record
    // are checked but not counted, so two plain records and a class with three members make three
    // globals.
    void declarations()
    {
        for (;;) {
            std::size_t at = pos_;
            std::uint8_t op = byte("the declarations");
            switch (op) {
            case 0:
                return;
            case 1:
            case 2:
                name_field(false);
                ++globals_;
                break;
            case 3:
                entry_operand();
                name_field(false);
                ++globals_;
                break;
            case 4:
                name_field(false);
                ++globals_;
                for (;;) {
                    std::size_t mat = pos_;
                    std::uint8_t mop = byte("a class record");
                    // Only 5 closes a class; a 0 here is refused as a bad member record instead of
                    // ending the declarations.
                    if (mop == 5)
                        break;
                    if (mop == 2)
                        name_field(false);
                    else if (mop == 3) {
                        entry_operand();
                        name_field(false);
                    } else
                        fail(mat, "bad class member record " + std::to_string(mop));
                }
                break;
            default:
                fail(at, "bad declaration record " + std::to_string(op));
            }
        }
    }

    // The next opcode is expected right after the previous operand, so each operand length here
    // must match the instruction exactly. One wrong length would make the walk take operand bytes
    // for opcodes.
    void instructions()
    {
        // The value size_ means that no instruction was seen, so a block holding declarations
        // alone passes the final test.
        std::size_t last = size_;
        while (pos_ < size_) {
            std::size_t at = pos_;
            last = at;
            starts_[at] = 1;
            std::uint8_t op = code_[pos_++];
            switch (op) {
            case 0:
            case 8:
            case 9:
            case 10:
            case 11:
            case 18:
            case 19:
            case 20:
            case 21:
            case 22:
            case 23:
            case 24:
            case 25:
            case 26:
            case 27:
            case 33:
            case 34:
            case 35:
            case 36:
            case 37:
            case 38:
            case 40:
            case 46:
            case 47:
                break;
            case 6:
                need(4, "a number");
                pos_ += 4;
                break;
            case 7:
                // Unlike opcode 44, this one accepts an empty text, which still fills the
                // five-byte field.
                name_field(true);
                break;
            case 44:
                name_field(false);
                break;
            case 12:
            case 13: {
                need(2, "a global index");
                std::uint32_t index = static_cast<std::uint32_t>(code_[pos_]) |
                                      (static_cast<std::uint32_t>(code_[pos_ + 1]) << 8);
                // All declarations have been read by now, so the count is final: with three
                // globals, index 2 passes and 3 fails.
                if (index >= globals_)
                    fail(at, "global index " + std::to_string(index) + " out of range");
                pos_ += 2;
                break;
            }
            case 14:
            case 15:
            case 16:
            case 17:
            case 39:
            case 45:
                need(1, "an operand");
                pos_ += 1;
                break;
            case 41:
            case 42:
            case 43:
                entry_operand();
                break;
            default:
                fail(at, "bad opcode " + std::to_string(op));
            }
        }
        // Every function ends in a return, so running code can never fall
        // off the end of the block.
        if (last != size_ && code_[last] != 0)
            fail(last, "code does not end with a return");
    }

    const std::uint8_t* code_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t code_start_ = 0;
    std::uint32_t globals_ = 0;
    // Whether an instruction starts at each offset.
    std::vector<char> starts_;
    // Each pair holds the offset named, then the position of the operand that names it.
    std::vector<std::pair<std::size_t, std::size_t>> targets_;
};

} // namespace

bool txe_has_magic(const std::uint8_t* data, std::size_t size)
{
    return size >= 4 && data[0] == 'T' && data[1] == 'X' && data[2] == 'E' && data[3] == 0;
}

namespace {

// Bytes are read in steps of this size, so that what a header claims is
// never allocated ahead of the bytes the file really holds.
constexpr std::uint32_t read_step = 1u << 20;

// Reads count bytes into out through checked_read: a file cut short fails
// with the archive's own read error.
void read_block(Archive& archive, std::vector<std::uint8_t>& out, std::uint64_t count)
{
    out.clear();
    read_appending(archive, out, count, read_step);
}

} // namespace

// Everything is gathered in a local result and moved to out at the very end, so a read error or a
// damaged block also leaves out as it was.
bool read_txe(Archive& archive, TxeContents& out)
{
    // Offsets in the header count from the start of the file.
    const std::int64_t start = archive.position();
    std::uint8_t header[txe_header_size];
    archive.checked_read(header, txe_header_size);
    if (!txe_has_magic(header, txe_header_size))
        return false;
    const std::uint32_t code_size = read_u32(header + 4);
    const std::uint32_t position_offset = read_u32(header + 8);

    TxeContents result;
    read_block(archive, result.code, code_size);
    if (position_offset != 0) {
        // The sum is made in 64 bits and is relative to where the header began: with a start of
        // 100 and an offset of 32, the block is read at 132.
        archive.set_position(start + position_offset, 0);
        // Any other first word is no error; the file then loads without positions.
        if (archive.read_u32() == 0) {
            archive.read_string(result.source_name);
            // The reservation is capped, and the table grows past it only as entries are really
            // read.
            result.lines.reserve(std::min<std::size_t>(code_size, read_step));
            std::vector<std::uint8_t> entries;
            std::uint64_t left = code_size;
            while (left != 0) {
                // A step covers at most 262144 entries, which is 1 MiB. A code size of 300000
                // takes two steps, of 262144 and 37856 entries.
                const std::uint64_t count = std::min<std::uint64_t>(left, read_step / 4);
                read_block(archive, entries, 4 * count);
                for (std::size_t i = 0; i < count; ++i)
                    result.lines.push_back(static_cast<std::int32_t>(read_u32(entries.data() + 4 * i)));
                left -= count;
            }
            result.has_positions = true;
        }
    }
    // Runs even when there are no positions, and a code size of 0 is refused here as an empty
    // block.
    verify_code_block(result.code.data(), result.code.size());
    out = std::move(result);
    return true;
}

bool parse_txe(const std::uint8_t* data, std::size_t size, TxeContents& out)
{
    // The window of a memory store ends at 4 GiB, past all a header can name.
    const auto held = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
    Archive archive("<memory>", new ConstMemoryDataStore(data, held), 0, static_cast<std::int64_t>(held),
                    false);
    return read_txe(archive, out);
}

std::vector<std::uint8_t> build_txe(const std::uint8_t* code, std::uint32_t code_size,
                                    const std::string* source_name, const std::vector<std::int32_t>* lines)
{
    std::vector<std::uint8_t> out;
    bool positions = source_name && lines;
    // This is the 16-byte header plus the code, rounded up to a multiple of four: 10 code bytes
    // end at 26 and give 28, while 8 end at 24 and give 24.
    std::uint32_t position_offset = positions ? ((code_size + 19u) & ~3u) : 0u;
    out.reserve(txe_header_size + code_size);
    out.push_back('T');
    out.push_back('X');
    out.push_back('E');
    out.push_back(0);
    put_u32(out, code_size);
    put_u32(out, position_offset);
    put_u32(out, 0);
    out.insert(out.end(), code, code + code_size);
    if (positions) {
        // Fills the gap of up to three bytes between the code and the position block with zeros.
        out.resize(position_offset, 0);
        // The reader takes the position block only when this word is 0.
        put_u32(out, 0);
        out.insert(out.end(), source_name->begin(), source_name->end());
        out.push_back(0);
        // The table must have exactly one entry per code byte, since the reader takes its length
        // from the code size. Missing lines become -1 and surplus ones are dropped: 5 code bytes
        // with 3 lines give two entries of -1.
        for (std::uint32_t i = 0; i < code_size; ++i)
            put_u32(out, static_cast<std::uint32_t>(i < lines->size() ? (*lines)[i] : -1));
    }
    return out;
}

void verify_code_block(const std::uint8_t* code, std::size_t size, std::vector<char>* starts)
{
    Verifier verifier(code, size);
    // A failure throws from here, so starts is changed only for a block that passes.
    verifier.run();
    if (starts != nullptr) {
        *starts = verifier.instruction_starts();
    }
}

} // namespace tvx::script
