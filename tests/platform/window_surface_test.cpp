/*
 * Checks that the presenter made for an SDL window puts a back buffer's pixels on the window's
 * surface. The tests build x8r8g8b8 buffers from a colour function, hand them to the presenter
 * with their row pitch, and read single pixels back through the surface's own format. A presenter
 * made without a window has to report success all the same.
 */
#include "platform/window/window_surface.h"

#include "platform/window/window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

namespace d3d = plat::d3d9;

// The window surface's colour at (x, y) as 0xRRGGBB.
std::uint32_t shown_colour(SDL_Window* window, int x, int y)
{
    SDL_Surface* surface = SDL_GetWindowSurface(window);
    // Without a surface the top byte is set, so the result equals no 0xRRGGBB colour a test
    // expects.
    if (!surface)
        return 0xFFFFFFFF;
    SDL_LockSurface(surface);
    std::uint32_t value = 0;
    std::memcpy(&value,
                static_cast<std::uint8_t*>(surface->pixels) + y * surface->pitch +
                    x * surface->format->BytesPerPixel,
                surface->format->BytesPerPixel);
    SDL_UnlockSurface(surface);
    std::uint8_t r = 0, g = 0, b = 0;
    SDL_GetRGB(value, surface->format, &r, &g, &b);
    return (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | b;
}

// A back buffer of x8r8g8b8 pixels: blue, green, red, unused.
std::vector<std::uint8_t> back_buffer(int width, int height, std::uint32_t (*colour)(int, int))
{
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint32_t value = colour(x, y);
            std::memcpy(pixels.data() + (std::size_t(y) * width + x) * 4, &value, 4);
        }
    return pixels;
}

std::uint32_t pattern(int x, int y)
{
    // One pixel differs, off the diagonal, so that swapped axes would show.
    return x == 1 && y == 2 ? 0x00FF8040u : 0x00102030u;
}

TEST(WindowSurfaceTest, WithoutAWindowNothingIsShownAndPresentingSucceeds)
{
    const std::vector<std::uint8_t> pixels = back_buffer(2, 2, pattern);
    EXPECT_TRUE(plat::window_presenter(nullptr)(pixels.data(), 8, d3d::Format::x8r8g8b8, 2, 2));
}

TEST(WindowSurfaceTest, CopiesTheBackBufferIntoTheWindow)
{
    plat::Window window("surface", 0, 0, 8, 4);
    auto* native = static_cast<SDL_Window*>(window.native());
    d3d::Presenter presenter = plat::window_presenter(native);
    const std::vector<std::uint8_t> pixels = back_buffer(8, 4, pattern);
    ASSERT_TRUE(presenter(pixels.data(), 32, d3d::Format::x8r8g8b8, 8, 4));
    EXPECT_EQ(shown_colour(native, 1, 2), 0xFF8040u);
    EXPECT_EQ(shown_colour(native, 7, 3), 0x102030u);

    // A back buffer of another size is scaled to the window.
    const std::vector<std::uint8_t> half =
        back_buffer(4, 2, [](int x, int) { return x < 2 ? 0x000000FFu : 0x00FF0000u; });
    // Doubling 4 x 2 to 8 x 4 sends source columns 0 and 1 to columns 0 to 3, so (0, 0) is blue
    // and (7, 3), from (3, 1), is red.
    ASSERT_TRUE(presenter(half.data(), 16, d3d::Format::x8r8g8b8, 4, 2));
    EXPECT_EQ(shown_colour(native, 0, 0), 0x0000FFu);
    EXPECT_EQ(shown_colour(native, 7, 3), 0xFF0000u);
}

} // namespace
