/*
 * Checks the cube-face images of NormalizeImageGenerator, first as decoded directions on all six
 * faces, then as exact bytes at two corners of face 0.
 */
#include "d3d9/builtin_textures.h"

#include "render/image/pixel_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using tvx::ImageInfo;
using tvx::NormalizeImageGenerator;

// The direction a texel holds, each byte mapped back onto -1..1.
void decode(std::uint32_t pixel, double out[3])
{
    // Red holds x, green y and blue z; byte 0 gives -1 and 255 gives 1.
    for (int i = 0; i < 3; ++i)
        out[i] = ((pixel >> (16 - 8 * i)) & 255u) / 255.0 * 2.0 - 1.0;
}

TEST(BuiltinTexturesTest, CubeFacesHoldUnitDirections)
{
    // Per face: the axis it looks along and that axis' sign.
    const int axis[6] = {0, 0, 1, 1, 2, 2};
    // Face 2 looks down -Y and face 3 up +Y, the reverse of the other pairs' order.
    const double sign[6] = {1, -1, -1, 1, 1, -1};
    for (std::uint32_t face = 0; face < 6; ++face) {
        NormalizeImageGenerator generator;
        generator.set(16, 16, face);
        ImageInfo info;
        generator.image_info(info);
        EXPECT_EQ(info, (ImageInfo{tvx::pixel_formats::x8r8g8b8, 16, 16}));
        std::vector<std::uint32_t> pixels(16 * 16);
        generator.read_level(pixels.data(), nullptr, info);
        for (std::uint32_t pixel : pixels) {
            EXPECT_EQ(pixel >> 24, 0u);
            double n[3];
            decode(pixel, n);
            // Cutting to a byte loses up to 2/255 per component, about 0.014 in length, hence
            // 0.02.
            EXPECT_NEAR(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1.0, 0.02) << face;
            // The axis component is smallest at a face's corners, about 0.577.
            EXPECT_GT(n[axis[face]] * sign[face], 0.5) << face;
        }
    }
}

TEST(BuiltinTexturesTest, CornerTexelsOfTheFirstFace)
{
    NormalizeImageGenerator generator;
    generator.set(256, 256, 0);
    std::vector<std::uint32_t> pixels(256 * 256);
    generator.read_level(pixels.data(), nullptr, ImageInfo{tvx::pixel_formats::a8r8g8b8, 256, 256});
    auto expected = [](double x, double y, double z) {
        const double length = std::sqrt(x * x + y * y + z * z);
        // The cast truncates: 128 / 221.7 gives 201.1, stored as 201.
        auto byte = [length](double c) { return std::uint32_t((c / length * 0.5 + 0.5) * 255.0) & 255u; };
        return byte(x) << 16 | byte(y) << 8 | byte(z);
    };
    // Between these corners z runs from 128.5 to -126.5, not symmetrically like y.
    EXPECT_EQ(pixels[0], expected(128, -127.5, 128.5));
    EXPECT_EQ(pixels[255 * 256 + 255], expected(128, 127.5, -126.5));
    // Other formats go through the engine's conversion.
    std::vector<std::uint8_t> small(4 * 4 * 2);
    generator.read_level(small.data(), nullptr, ImageInfo{tvx::pixel_formats::r5g6b5, 4, 4});
    // The buffer starts zeroed, so a set bit shows the first texel was written.
    EXPECT_NE(small[0] | small[1], 0);
}

} // namespace
