#pragma once
// Pictures built into the executable: the splash screen (resource 109) and the
// program icon (resource 106). They are drawn by code at first use, so the
// executable carries no image files.

#include <cstdint>
#include <vector>

namespace tvx {

struct ResourceBitmap
{
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgra; // width x height pixels: blue, green, red, alpha
};

constexpr int splash_bitmap_resource = 109;
constexpr int icon_resource = 106;

// The bitmap of a resource id; null for an unknown id.
const ResourceBitmap* load_bitmap_resource(int id);

} // namespace tvx
