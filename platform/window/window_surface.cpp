/*
 * Turns an SDL window into a presenter callback that wraps each shown frame in a temporary
 * surface, copies it onto the window's surface and then updates the window.
 */
#include "platform/window/window_surface.h"

#include <SDL.h>

namespace plat {

d3d9::Presenter window_presenter(void* sdl_window)
{
    return [sdl_window](const std::uint8_t* pixels, std::int32_t pitch, d3d9::Format format,
                        std::uint32_t width, std::uint32_t height) {
        auto* window = static_cast<SDL_Window*>(sdl_window);
        if (!window || !pixels)
            return true;
        if (format != d3d9::Format::x8r8g8b8 && format != d3d9::Format::a8r8g8b8)
            return true;
        // Fetched again for each frame, because SDL invalidates a window's surface when the window
        // is resized.
        SDL_Surface* target = SDL_GetWindowSurface(window);
        if (!target)
            return false;
        // The back buffer's bytes are B, G, R, X: SDL's ARGB8888 on a
        // little-endian machine. Alpha is not blended into the window.
        SDL_Surface* source =
            SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(pixels), static_cast<int>(width),
                                               static_cast<int>(height), 32, pitch, SDL_PIXELFORMAT_ARGB8888);
        if (!source)
            return false;
        // SDL gives surfaces with an alpha channel the blending mode by default, so without this
        // the frame's alpha byte would affect the copy.
        SDL_SetSurfaceBlendMode(source, SDL_BLENDMODE_NONE);
        const bool same_size = source->w == target->w && source->h == target->h;
        const int copied = same_size ? SDL_BlitSurface(source, nullptr, target, nullptr)
                                     : SDL_BlitScaled(source, nullptr, target, nullptr);
        // Frees just the wrapper; the pixels still belong to the caller.
        SDL_FreeSurface(source);
        return copied == 0 && SDL_UpdateWindowSurface(window) == 0;
    };
}

} // namespace plat
