/*
 * Goes through SDL's clipboard while the video subsystem runs, and through one process-wide string
 * otherwise or when SDL refuses a set.
 */
#include "platform/window/clipboard.h"

#include <SDL.h>

namespace plat {

namespace {
std::string& process_clipboard()
{
    static std::string text;
    return text;
}
} // namespace

std::string get_clipboard_text()
{
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0)
        return process_clipboard();
    // SDL allocates this string, so it is copied and then released with SDL_free.
    char* text = SDL_GetClipboardText();
    std::string out = text ? text : "";
    SDL_free(text);
    return out;
}

void set_clipboard_text(const std::string& text)
{
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0 || SDL_SetClipboardText(text.c_str()) != 0)
        process_clipboard() = text;
}

} // namespace plat
