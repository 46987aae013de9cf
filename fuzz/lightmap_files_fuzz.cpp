// The lightmap folder's readers on arbitrary bytes: the positions file
// reader, and the check of a saved lightmap image against its model's size.
// Damage is an exception; anything else is a fault the sanitizers report.
#include "fuzz/support/image_fuzz.h"
#include "lightmaps/lightmap_manager.h"

#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        const std::string text(reinterpret_cast<const char*>(data), size);
        const auto positions = tvx::lightmaps::read_lightmap_positions(text, "lightmap_positions.xml");
        // What was read writes back as the same file.
        if (tvx::lightmaps::read_lightmap_positions(tvx::lightmaps::lightmap_positions_text(positions),
                                                    "again")
                .size() != positions.size())
            __builtin_trap();
    } catch (const std::exception&) {
    }
    fuzz::MemoryFileSystem files("3_rock.tga", data, size);
    try {
        tvx::lightmaps::check_lightmap_image(files, "3_rock.tga");
    } catch (const std::exception&) {
    }
    return 0;
}
