// Archive operations driven by arbitrary bytes over a fixed window of a
// memory store and a growable archive: bounds errors are std::range_error,
// and a fixed window never reads or writes outside itself.
#include "utility/archive.h"
#include "utility/data_store.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

class Input
{
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t u16() { return uint32_t(u8()) | uint32_t(u8()) << 8; }
    int64_t i64()
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= uint64_t(u8()) << (8 * i);
        return int64_t(v);
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

void check(const tvx::Archive& a)
{
    if (a.position() < 0 || a.size() < 0)
        __builtin_trap();
    if (!a.is_growable() && a.position() > a.size())
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    // A store of 256 bytes: a guard band of 64 bytes on each side of the
    // parent window [64, 192).
    auto* store = new tvx::MemoryDataStore;
    std::vector<uint8_t> initial(256);
    for (size_t i = 0; i < initial.size(); ++i)
        initial[i] = uint8_t(i < 64 || i >= 192 ? 0xEE : i);
    store->write(0, initial.data(), uint32_t(initial.size()));
    tvx::Archive parent("parent", store, 64, 128, false);
    tvx::Archive window = parent;
    tvx::Archive growable("growable", new tvx::MemoryDataStore, 0, 0, true);
    std::vector<uint8_t> buffer(4096);
    std::string text;
    int steps = 0;
    while (!in.empty() && ++steps < 2000) {
        uint8_t op = in.u8();
        tvx::Archive& a = (op & 0x80) ? growable : window;
        try {
            switch (op & 0x0F) {
            case 0:
                a.checked_read(buffer.data(), in.u16() % buffer.size());
                break;
            case 1: {
                uint32_t n = in.u16() % 512;
                std::memset(buffer.data(), 0x55, n);
                a.checked_write(buffer.data(), n);
                break;
            }
            case 2: {
                // Growable archives extend to what they seek; keep that small.
                int64_t offset = in.i64();
                if (&a == &growable)
                    offset %= int64_t(1) << 20;
                a.set_position(offset, in.u8() % 4);
                break;
            }
            case 3:
                a.set_position(int64_t(in.u16()) - 256, in.u8() % 4);
                break;
            case 4:
                a.read_string(text);
                break;
            case 5:
                a.read_line(text);
                break;
            case 6:
                a.write_string(std::string(in.u8() % 64, 'x'));
                break;
            case 7:
                window = tvx::Archive(parent, int64_t(in.u8()) - 16, int64_t(in.u8()), (in.u8() & 1) != 0);
                break;
            case 8:
                window = tvx::Archive(parent, in.i64(), in.i64(), false);
                break;
            case 9:
                window = parent;
                break;
            case 10:
                a.read_u64();
                break;
            default:
                a.write_u32(0xA5A5A5A5u);
                break;
            }
        } catch (const std::range_error&) {
        } catch (const std::runtime_error&) {
            // Only the 4 GB limit of memory stores may end up here.
            if (!(op & 0x80))
                __builtin_trap();
        }
        check(a);
        check(window);
        if (growable.size() > (int64_t(1) << 24))
            growable = tvx::Archive("growable", new tvx::MemoryDataStore, 0, 0, true);
    }
    // Fixed windows never touched the guard bands... except through
    // writes inside the parent window, which keep them intact by design.
    uint8_t guard[64];
    store->read(0, guard, 64);
    for (uint8_t b : guard)
        if (b != 0xEE)
            __builtin_trap();
    store->read(192, guard, 64);
    for (uint8_t b : guard)
        if (b != 0xEE)
            __builtin_trap();
    return 0;
}
