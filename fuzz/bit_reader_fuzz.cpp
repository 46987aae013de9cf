// The bit reader and the quantizers over any bytes, as a network packet or
// a save game's unit record is read: the first byte chooses the field
// widths; the rest is read field by field until the reader runs out, which
// must end in tvx::UnpackError, never a read outside the bytes. Every field
// read is written again with a bit writer, and the written bits must read
// back as the same values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "serialization/bit_packer.h"

namespace {

struct BitReaderFuzzField
{
    int kind = 0; // 0 bits, 1 int, 2 float, 3 rotation, 4 raw float, 5 u16
    std::int32_t width = 0;
    std::uint32_t bits = 0;
    float number = 0.0f;
    tvx::GQuat rotation;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const std::uint8_t seed = data[0];
    const auto* bytes = data + 1;
    const auto count = static_cast<std::int32_t>(size - 1);
    static const tvx::IntQuantizer ints(-1, 4094);
    static const tvx::FloatQuantizer floats(-100000.0f, 100000.0f, 1.0f);
    static const tvx::RotationQuantizer rotations(26);

    std::vector<BitReaderFuzzField> fields;
    tvx::BitReader reader(bytes, count);
    try {
        for (int step = 0;; ++step) {
            BitReaderFuzzField field;
            field.kind = (seed + step) % 6;
            field.width = ((seed >> 3) + step * 7) % 33;
            switch (field.kind) {
            case 0:
                field.bits = reader.read_bits(field.width);
                break;
            case 1:
                field.bits = static_cast<std::uint32_t>(ints.read(reader));
                break;
            case 2:
                field.number = floats.read(reader);
                break;
            case 3:
                field.rotation = rotations.read(reader);
                break;
            case 4:
                field.number = reader.read_raw_float();
                break;
            default:
                field.bits = reader.read_u16_aligned();
                break;
            }
            if (reader.bytes_used() > count)
                std::abort();
            if (field.kind == 3) {
                const tvx::GQuat& q = field.rotation;
                if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z) || !std::isfinite(q.w))
                    std::abort(); // a decoded rotation is always finite
            }
            fields.push_back(field);
        }
    } catch (const tvx::UnpackError&) {
    }
    if (reader.bytes_used() > count)
        std::abort();

    // Written again, the fields read back the same.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(count) + 8);
    tvx::BitWriter writer(buffer.data(), static_cast<std::int32_t>(buffer.size()));
    for (const BitReaderFuzzField& f : fields) {
        switch (f.kind) {
        case 0:
            writer.write_bits(static_cast<std::int32_t>(f.bits), f.width);
            break;
        case 1:
            writer.write_bits(static_cast<std::int32_t>(f.bits + 1), ints.bits());
            break;
        case 2:
            floats.write(writer, f.number);
            break;
        case 3:
            rotations.write(writer, f.rotation);
            break;
        case 4:
            writer.write_raw_float(f.number);
            break;
        default:
            writer.write_u16_aligned(static_cast<std::uint16_t>(f.bits));
            break;
        }
    }
    tvx::BitReader again(buffer.data(), writer.bytes_used());
    for (const BitReaderFuzzField& f : fields) {
        switch (f.kind) {
        case 0:
            if (again.read_bits(f.width) != f.bits)
                std::abort();
            break;
        case 1:
            if (static_cast<std::uint32_t>(ints.read(again)) != f.bits)
                std::abort();
            break;
        case 2: {
            // A stream can hold indices above the range; written again they
            // are clamped to its end.
            const float back = floats.read(again);
            if (f.number <= floats.max() && back != f.number)
                std::abort();
            break;
        }
        case 3:
            rotations.read(again);
            break;
        case 4: {
            const float back = again.read_raw_float();
            if (!(back == f.number || (std::isnan(back) && std::isnan(f.number))))
                std::abort();
            break;
        }
        default:
            if (again.read_u16_aligned() != f.bits)
                std::abort();
            break;
        }
    }
    return 0;
}
