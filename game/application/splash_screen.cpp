/*
 * Opens a splash window when the bitmap resource loads with a usable size, and otherwise leaves
 * the object empty.
 */
#include "application/splash_screen.h"

#include "application/resources.h"
#include "platform/window/window.h"

namespace tvx {

SplashScreen::SplashScreen(int bitmap_resource)
{
    const tvx::ResourceBitmap* bitmap = tvx::load_bitmap_resource(bitmap_resource);
    if (!bitmap || bitmap->width <= 0 || bitmap->height <= 0)
        return;
    window_ =
        std::make_unique<plat::SplashWindow>("PELM", bitmap->bgra.data(), bitmap->width, bitmap->height);
}

// Defined here because unique_ptr needs the complete SplashWindow type to delete it.
SplashScreen::~SplashScreen() = default;

bool SplashScreen::shown() const
{
    return window_ && window_->shown();
}

} // namespace tvx
