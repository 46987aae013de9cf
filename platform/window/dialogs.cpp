#include "platform/window/dialogs.h"

#include "platform/window/video.h"

#include <SDL.h>

#include <cstdio>

namespace plat {
namespace {

void write_to_stderr(const std::string& caption, const std::string& text)
{
    std::fprintf(stderr, "%s\n%s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
}

} // namespace

void show_message_box(const std::string& caption, const std::string& text, void* owner)
{
    write_to_stderr(caption, text);
    if (!dialogs_enabled())
        return;
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, caption.c_str(), text.c_str(),
                             static_cast<SDL_Window*>(owner));
}

void show_text_box(const std::string& title, const std::string& text, void* owner)
{
    write_to_stderr(title, text);
    if (!dialogs_enabled())
        return;
    SDL_MessageBoxButtonData ok = {
        SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "OK"};
    SDL_MessageBoxData data = {};
    data.flags = SDL_MESSAGEBOX_ERROR;
    data.window = static_cast<SDL_Window*>(owner);
    data.title = title.c_str();
    data.message = text.c_str();
    data.numbuttons = 1;
    data.buttons = &ok;
    int pressed = 0;
    SDL_ShowMessageBox(&data, &pressed);
}

} // namespace plat
