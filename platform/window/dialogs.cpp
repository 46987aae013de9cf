#include "platform/window/dialogs.h"

#include "platform/window/video.h"

#include <SDL.h>

#include <cstdio>

namespace plat {

std::string show_sdl_dialog(const DialogRequest& request)
{
    SDL_MessageBoxButtonData ok = {
        SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "OK"};
    SDL_MessageBoxData data = {};
    data.flags = request.error ? SDL_MESSAGEBOX_ERROR : SDL_MESSAGEBOX_INFORMATION;
    data.window = static_cast<SDL_Window*>(request.owner_sdl_window);
    data.title = request.caption.c_str();
    data.message = request.text.c_str();
    data.numbuttons = 1;
    data.buttons = &ok;
    int pressed = 0;
    if (SDL_ShowMessageBox(&data, &pressed) == 0)
        return {};
    const char* why = SDL_GetError();
    return why != nullptr && why[0] != '\0' ? std::string(why) : std::string("unknown reason");
}

void hide_sdl_window(void* window)
{
    SDL_HideWindow(static_cast<SDL_Window*>(window));
    // The window server hears of it now, not at the next frame that never comes.
    SDL_PumpEvents();
}

void show_dialog(const DialogRequest& request, bool enabled, const DialogShower& shower,
                 const std::function<void(void*)>& hide_owner)
{
    std::fprintf(stderr, "%s\n%s\n", request.caption.c_str(), request.text.c_str());
    std::fflush(stderr);
    if (!enabled)
        return;
    // The error box ends the game: its window, which stops drawing here, goes
    // at once instead of standing black while the system tries to show the box
    // (which can take seconds and still fail).
    if (request.error && request.owner_sdl_window != nullptr && hide_owner)
        hide_owner(request.owner_sdl_window);
    std::string why = shower(request);
    if (!why.empty() && request.owner_sdl_window != nullptr) {
        // SDL refuses a box whose owner window it cannot use; one without an
        // owner may still be shown.
        DialogRequest unowned = request;
        unowned.owner_sdl_window = nullptr;
        why = shower(unowned);
    }
    if (!why.empty()) {
        std::fprintf(stderr, "The dialog \"%s\" could not be shown (%s); its text is above.\n",
                     request.caption.c_str(), why.c_str());
        std::fflush(stderr);
    }
}

void show_message_box(const std::string& caption, const std::string& text, void* owner)
{
    show_dialog({caption, text, owner, false}, dialogs_enabled(), show_sdl_dialog, hide_sdl_window);
}

void show_text_box(const std::string& title, const std::string& text, void* owner)
{
    show_dialog({title, text, owner, true}, dialogs_enabled(), show_sdl_dialog, hide_sdl_window);
}

} // namespace plat
