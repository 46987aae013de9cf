/*
 * Draws the splash picture and the program icon in code and hands them out by resource id. Both
 * are built on the first request, whatever its id, and kept in function statics, so callers get a
 * pointer they must not free. The drawing goes through put, which clips to the bitmap, sets the
 * byte order and makes the pixel opaque.
 */
#include "application/resources.h"

#include <cmath>

namespace tvx {
namespace {

void put(ResourceBitmap& bitmap, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    if (x < 0 || y < 0 || x >= bitmap.width || y >= bitmap.height)
        return;
    // Rows follow each other without padding: in the 320-wide splash, pixel (2, 1) starts at byte
    // (320 + 2) * 4 = 1288.
    std::uint8_t* p = &bitmap.bgra[(size_t(y) * bitmap.width + x) * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 255;
}

// 5 x 7 glyphs of the letters the splash writes, one row per byte (bit 4 left).
const std::uint8_t glyph_p[7] = {0x1e, 0x11, 0x11, 0x1e, 0x10, 0x10, 0x10};
const std::uint8_t glyph_e[7] = {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f};
const std::uint8_t glyph_l[7] = {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1f};
const std::uint8_t glyph_m[7] = {0x11, 0x1b, 0x15, 0x15, 0x11, 0x11, 0x11};

ResourceBitmap make_splash()
{
    // A dusk gradient with a low sun and the program's name in block letters.
    ResourceBitmap bitmap;
    bitmap.width = 320;
    bitmap.height = 200;
    bitmap.bgra.assign(size_t(bitmap.width) * bitmap.height * 4, 0);
    for (int y = 0; y < bitmap.height; ++y) {
        for (int x = 0; x < bitmap.width; ++x) {
            // t runs from 0 in the first row to 1 in the last, so red goes from 40 to 220 and
            // every channel stays within a byte.
            float t = float(y) / float(bitmap.height - 1);
            auto r = std::uint8_t(40 + 180 * t);
            auto g = std::uint8_t(30 + 70 * t);
            auto b = std::uint8_t(90 - 60 * t);
            float dx = float(x - 240), dy = float(y - 150);
            if (dx * dx + dy * dy < 30.0f * 30.0f) {
                r = 250;
                g = 200;
                b = 90;
            }
            // Tested after the sun, so from row 161 on the ground covers the disc, which would
            // otherwise reach row 179.
            if (y > 160) {
                r = 20;
                g = 24;
                b = 30;
            }
            put(bitmap, x, y, r, g, b);
        }
    }
    const std::uint8_t* word[4] = {glyph_p, glyph_e, glyph_l, glyph_m};
    const int scale = 6, left = 36, top = 50;
    for (int letter = 0; letter < 4; ++letter) {
        for (int row = 0; row < 7; ++row) {
            for (int col = 0; col < 5; ++col) {
                // The mask moves from bit 4 to bit 0 as col grows: 0x1e fills the first four
                // columns and leaves the fifth blank.
                if (!(word[letter][row] & (0x10 >> col)))
                    continue;
                // Each set bit becomes a 6 x 6 square. Letters start 36 pixels apart, one blank
                // column included, so the fourth begins at x = 36 + 108 = 144.
                for (int sy = 0; sy < scale; ++sy)
                    for (int sx = 0; sx < scale; ++sx)
                        put(bitmap, left + letter * 6 * scale + col * scale + sx, top + row * scale + sy, 245,
                            240, 225);
            }
        }
    }
    return bitmap;
}

ResourceBitmap make_icon()
{
    // A 32 x 32 disc with a "p"-like notch, on a transparent ground.
    ResourceBitmap bitmap;
    bitmap.width = 32;
    bitmap.height = 32;
    bitmap.bgra.assign(size_t(32) * 32 * 4, 0);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            float dx = x - 15.5f, dy = y - 15.5f;
            float d = std::sqrt(dx * dx + dy * dy);
            // Pixels outside the disc keep the zero alpha from the assign above.
            if (d < 15.0f)
                put(bitmap, x, y, d < 7.0f ? 245 : 200, d < 7.0f ? 240 : 110, d < 7.0f ? 225 : 40);
        }
    }
    return bitmap;
}

} // namespace

const ResourceBitmap* load_bitmap_resource(int id)
{
    static const ResourceBitmap splash = make_splash();
    static const ResourceBitmap icon = make_icon();
    if (id == splash_bitmap_resource)
        return &splash;
    if (id == icon_resource)
        return &icon;
    return nullptr;
}

} // namespace tvx
