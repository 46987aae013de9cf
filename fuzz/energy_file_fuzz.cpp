// The energy file reader on arbitrary bytes, into an image of a fixed size,
// plain and super-sampled. A file cut short is an exception; anything else
// is a fault the sanitizers report. What was read writes back as the bytes
// it was read from.
#include "lightmaps/energy_file.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <cstring>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (const bool super_sample : {false, true}) {
        tvx::ImageManager::Image image;
        image.format = tvx::lightmaps::energy_pixel_format;
        image.width = 3;
        image.height = 2;
        image.pixels.assign(3 * 2 * 16, 0);
        tvx::Archive file("7_fuzz_energy.raw", new tvx::ConstMemoryDataStore(data, uint32_t(size)), 0,
                          int64_t(size), false);
        try {
            tvx::lightmaps::read_energy_file(file, image, super_sample);
        } catch (const std::exception&) {
            continue;
        }
        if (super_sample)
            continue;
        tvx::Archive out("again", new tvx::MemoryDataStore(), 0, 0, true);
        tvx::lightmaps::write_energy_file(out, image);
        const auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
        if (store->size() != image.pixels.size() || std::memcmp(store->data(), data, store->size()) != 0)
            __builtin_trap();
    }
    return 0;
}
