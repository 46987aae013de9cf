#pragma once
// The splash screen shown while the application initialises: a borderless,
// topmost window titled "PELM" with a built-in picture, centred on the screen,
// painted once. A missing picture or window leaves it absent, silently.

#include <memory>

namespace plat {
class SplashWindow;
}

namespace tvx {

class SplashScreen
{
  public:
    explicit SplashScreen(int bitmap_resource);
    ~SplashScreen();
    SplashScreen(const SplashScreen&) = delete;
    SplashScreen& operator=(const SplashScreen&) = delete;

    bool shown() const;

  private:
    std::unique_ptr<plat::SplashWindow> window_;
};

} // namespace tvx
