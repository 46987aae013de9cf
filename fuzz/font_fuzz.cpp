// The glyph-file reader of bitmap fonts on arbitrary files: a damaged file
// is an exception; a font that loads answers every glyph lookup.
#include "fuzz/support/image_fuzz.h"
#include "render/font_maker_font.h"
#include "utility/virtual_file_system.h"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::MemoryFileSystem files("font.abc", data, size);
    tvx::VirtualFileSystem vfs;
    vfs.mount("", &files, false);
    try {
        tvx::FontMakerFont font(&vfs, "font");
        tvx::Glyph glyph;
        for (std::uint32_t code : {0u, 1u, 32u, 65u, 255u, 65535u, 65536u})
            font.glyph(glyph, code);
    } catch (const std::exception&) {
    }
    vfs.clear_mounts();
    return 0;
}
