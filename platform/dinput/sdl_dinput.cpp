// The SDL2 back end of the device input layer. Foreground devices work only
// while our window has the keyboard focus; the mouse switches SDL's relative
// mode on while it is acquired, so that motion is unbounded and the cursor
// hidden. Wheel notches are collected by an event watch between reads.

#include "platform/dinput/dinput.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>

namespace plat::dinput {

namespace {

// State that the interface and the devices it creates hold together through a shared_ptr. The
// interface's constructor fills in the first three fields, wheel_watch adds to the wheel count,
// and the mouse device takes the count and clears it.
struct Context
{
    SDL_Window* window = nullptr;
    bool headless = false;
    bool joysticks = false;
    int wheel_notches = 0;

    bool focused() const
    {
        // A headless run has no window that could gain focus, so foreground devices would never
        // acquire without this shortcut.
        if (headless)
            return true;
        // SDL reports a focused window only when it belongs to this process. Without a window of
        // our own to compare with, any such window counts as focus.
        SDL_Window* focus = SDL_GetKeyboardFocus();
        return focus != nullptr && (window == nullptr || focus == window);
    }
};

// Called by SDL for each event as it is queued, whether or not the program reads that event later.
// It only adds up notches, so several wheel events between two mouse reads come out as one sum.
int wheel_watch(void* data, SDL_Event* event)
{
    if (event->type == SDL_MOUSEWHEEL) {
        auto* context = static_cast<Context*>(data);
        int y = event->wheel.y;
        // With a flipped (natural scrolling) direction SDL delivers the opposite sign, so it is
        // turned back: y = -1 flipped counts as +1.
        if (event->wheel.direction == SDL_MOUSEWHEEL_FLIPPED)
            y = -y;
        context->wheel_notches += y;
    }
    return 1;
}

// Writes the value low byte first whatever the host's byte order, so 32768 becomes 00 80 00 00 and
// -1 becomes FF FF FF FF. Going through the unsigned type keeps the shifts well defined for
// negative values.
void put_i32(unsigned char* at, std::int32_t value)
{
    std::uint32_t u = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(u >> (8 * i));
}

// Common part of the three device kinds: the flags, the acquired mark and the shared context.
// Events are pumped elsewhere, so poll has nothing to fetch and answers ok.
class SdlDevice : public Device
{
  public:
    explicit SdlDevice(std::shared_ptr<Context> context) : context_(std::move(context)) {}
    void set_cooperative_level(unsigned flags) override { flags_ = flags; }
    std::int32_t poll() override { return ok; }

  protected:
    bool is_foreground() const { return (flags_ & plat::dinput::foreground) != 0; }
    // The common read checks: acquired, and still focused when foreground.
    std::int32_t check_read()
    {
        if (!acquired_)
            return not_acquired;
        // Losing focus also releases the device. The first read after the loss answers input_lost,
        // later ones answer not_acquired, and the caller has to acquire again. The call is
        // virtual, so the mouse also leaves relative mode and the keyboard drops its grab.
        if (is_foreground() && !context_->focused()) {
            unacquire();
            return input_lost;
        }
        return ok;
    }

    std::shared_ptr<Context> context_;
    unsigned flags_ = 0;
    bool acquired_ = false;
};

class SdlKeyboard : public SdlDevice
{
  public:
    using SdlDevice::SdlDevice;

    std::int32_t acquire() override
    {
        if (is_foreground() && !context_->focused())
            return failed;
        acquired_ = true;
        // The grab asks the system to pass its own key combinations to our window. unacquire tests
        // the same flag, so the flags must stay unchanged while the device is acquired or the grab
        // is not undone.
        if ((flags_ & no_windows_key) != 0 && context_->window != nullptr)
            SDL_SetWindowKeyboardGrab(context_->window, SDL_TRUE);
        return ok;
    }
    std::int32_t unacquire() override
    {
        if (acquired_ && (flags_ & no_windows_key) != 0 && context_->window != nullptr)
            SDL_SetWindowKeyboardGrab(context_->window, SDL_FALSE);
        acquired_ = false;
        return ok;
    }
    std::int32_t get_state(void* buffer, std::size_t size) override
    {
        // The size is checked first because the memset and the table loop write to the buffer
        // without further checks; any other size fails and leaves the buffer untouched.
        if (size != keyboard_state_size)
            return failed;
        if (std::int32_t result = check_read(); result != ok)
            return result;
        auto* out = static_cast<unsigned char*>(buffer);
        std::memset(out, 0, size);
        int count = 0;
        // This array belongs to SDL and shows the keys as of the last pumped events, so a read
        // without pumping repeats the old image.
        const Uint8* keys = SDL_GetKeyboardState(&count);
        for (const KeyCode& code : key_codes()) {
            // Scancode 0 is SDL's "unknown", so table entries without an SDL key stay up. The
            // upper bound keeps the lookup inside SDL's array. A pressed key sets the high bit
            // (0x80) at the table's own scan code, not at SDL's.
            if (code.sdl_scancode > 0 && code.sdl_scancode < count && keys[code.sdl_scancode] != 0)
                out[code.scan_code] = 0x80;
        }
        return ok;
    }
    // Looks the offset up as a scan code of the key table. A null name asks only whether the key
    // exists.
    bool object_at(int offset, std::string* name) override
    {
        for (const KeyCode& code : key_codes()) {
            if (code.scan_code == offset) {
                if (name != nullptr)
                    *name = SDL_GetScancodeName(static_cast<SDL_Scancode>(code.sdl_scancode));
                return true;
            }
        }
        return false;
    }
    std::string instance_name() override { return "Keyboard"; }
};

class SdlMouse : public SdlDevice
{
  public:
    using SdlDevice::SdlDevice;
    // Without this, destroying an acquired exclusive mouse would leave the cursor hidden and
    // captured.
    ~SdlMouse() override { unacquire(); }

    std::int32_t acquire() override
    {
        if (is_foreground() && !context_->focused())
            return failed;
        // Relative mode is switched on only on the change to acquired, and only for an exclusive
        // mouse; a headless run never touches it. A repeated acquire skips this step but still
        // clears the motion and wheel counts below.
        if (!acquired_ && (flags_ & exclusive) != 0 && !context_->headless)
            SDL_SetRelativeMouseMode(SDL_TRUE);
        acquired_ = true;
        // SDL returns the motion since the last call and resets it, so this discards what gathered
        // before; otherwise the first read would jump.
        SDL_GetRelativeMouseState(nullptr, nullptr); // motion counts from now
        context_->wheel_notches = 0;
        return ok;
    }
    std::int32_t unacquire() override
    {
        if (acquired_ && (flags_ & exclusive) != 0 && !context_->headless)
            SDL_SetRelativeMouseMode(SDL_FALSE);
        acquired_ = false;
        return ok;
    }
    // Image layout: x, y and wheel as 32-bit values at offsets 0, 4 and 8, then one byte per
    // button at 12 to 16. Reading consumes motion and wheel, so two reads in a row without new
    // events give zero movement the second time, while held buttons stay set.
    std::int32_t get_state(void* buffer, std::size_t size) override
    {
        if (size != mouse_state_size)
            return failed;
        if (std::int32_t result = check_read(); result != ok)
            return result;
        auto* out = static_cast<unsigned char*>(buffer);
        std::memset(out, 0, size);
        int x = 0, y = 0;
        Uint32 buttons = SDL_GetRelativeMouseState(&x, &y);
        put_i32(out, x);
        put_i32(out + 4, y);
        // Each notch counts as 120: two notches towards the user (-2) read as -240.
        put_i32(out + 8, context_->wheel_notches * 120);
        context_->wheel_notches = 0;
        // The image orders the buttons left, right, middle, whereas SDL numbers the middle one
        // before the right, so the masks are listed by hand. This order has to match button_names
        // in object_at.
        const Uint32 masks[5] = {SDL_BUTTON_LMASK, SDL_BUTTON_RMASK, SDL_BUTTON_MMASK, SDL_BUTTON_X1MASK,
                                 SDL_BUTTON_X2MASK};
        for (int i = 0; i < 5; ++i)
            out[12 + i] = (buttons & masks[i]) != 0 ? 0x80 : 0;
        return ok;
    }
    bool object_at(int offset, std::string* name) override
    {
        static const char* const names[] = {"X Axis", "Y Axis", "Wheel"};
        static const char* const button_names[] = {"Left Button", "Right Button", "Middle Button", "Button 4",
                                                   "Button 5"};
        if (offset == 0 || offset == 4 || offset == 8) {
            if (name != nullptr)
                *name = names[offset / 4];
            return true;
        }
        if (offset >= 12 && offset <= 16) {
            if (name != nullptr)
                *name = button_names[offset - 12];
            return true;
        }
        return false;
    }
    std::string instance_name() override { return "Mouse"; }
};

// A controller that owns its SDL handle. Unlike keyboard and mouse it ignores the cooperative
// flags and the focus, and depends only on the controller still being attached.
class SdlJoystick : public SdlDevice
{
  public:
    SdlJoystick(std::shared_ptr<Context> context, SDL_Joystick* joystick)
        : SdlDevice(std::move(context)), joystick_(joystick)
    {
        // The limits keep every write inside its block of the image: 8 axes of 4 bytes fill 0 to
        // 31, 4 hats fill 32 to 47, and 128 buttons fill 48 to 175. The lower bound turns SDL's
        // negative error results into 0.
        axes_ = std::clamp(SDL_JoystickNumAxes(joystick_), 0, 8);
        hats_ = std::clamp(SDL_JoystickNumHats(joystick_), 0, 4);
        buttons_ = std::clamp(SDL_JoystickNumButtons(joystick_), 0, 128);
        const char* name = SDL_JoystickName(joystick_);
        name_ = name != nullptr ? name : "";
    }
    ~SdlJoystick() override { SDL_JoystickClose(joystick_); }

    std::int32_t acquire() override
    {
        if (!SDL_JoystickGetAttached(joystick_))
            return input_lost;
        acquired_ = true;
        return ok;
    }
    std::int32_t unacquire() override
    {
        acquired_ = false;
        return ok;
    }
    std::int32_t get_state(void* buffer, std::size_t size) override
    {
        if (size != joystick_state_size)
            return failed;
        if (!acquired_)
            return not_acquired;
        // An unplugged controller answers input_lost once and then not_acquired, the same sequence
        // as check_read gives for lost focus.
        if (!SDL_JoystickGetAttached(joystick_)) {
            acquired_ = false;
            return input_lost;
        }
        auto* out = static_cast<unsigned char*>(buffer);
        std::memset(out, 0, size);
        // SDL's range of -32768 to 32767 is shifted to 0 to 65535, so a centred axis reads 32768.
        // Axes the controller lacks stay 0 from the memset.
        for (int i = 0; i < axes_; ++i)
            put_i32(out + 4 * i, static_cast<std::int32_t>(SDL_JoystickGetAxis(joystick_, i)) + 32768);
        // All four hats start as centred (-1), because the 0 left by the memset would mean "up"
        // for hats that the controller does not have.
        for (int k = 0; k < 4; ++k)
            put_i32(out + 32 + 4 * k, -1);
        for (int k = 0; k < hats_; ++k)
            put_i32(out + 32 + 4 * k, static_cast<std::int32_t>(hat_angle(SDL_JoystickGetHat(joystick_, k))));
        for (int i = 0; i < buttons_; ++i)
            out[48 + i] = SDL_JoystickGetButton(joystick_, i) != 0 ? 0x80 : 0;
        return ok;
    }
    // Offsets follow the layout of get_state, and only objects that the controller really has are
    // found. With 2 axes, offset 4 is "Y Axis" while offset 8 answers false, as does an offset
    // inside a value, such as 5.
    bool object_at(int offset, std::string* name) override
    {
        static const char* const axis_names[] = {"X Axis",     "Y Axis",     "Z Axis", "X Rotation",
                                                 "Y Rotation", "Z Rotation", "Slider", "Slider"};
        std::string found;
        if (offset >= 0 && offset < 32 && offset % 4 == 0 && offset / 4 < axes_)
            found = axis_names[offset / 4];
        else if (offset >= 32 && offset < 48 && offset % 4 == 0 && (offset - 32) / 4 < hats_)
            found = "POV " + std::to_string((offset - 32) / 4);
        else if (offset >= 48 && offset < 48 + buttons_)
            found = "Button " + std::to_string(offset - 48);
        else
            return false;
        if (name != nullptr)
            *name = found;
        return true;
    }
    std::string instance_name() override { return name_; }

  private:
    // Hundredths of a degree clockwise from up, so right is 9000. The centre and any other
    // combination give 0xFFFFFFFF, which is stored as -1.
    static std::uint32_t hat_angle(Uint8 hat)
    {
        switch (hat) {
        case SDL_HAT_UP:
            return 0;
        case SDL_HAT_RIGHTUP:
            return 4500;
        case SDL_HAT_RIGHT:
            return 9000;
        case SDL_HAT_RIGHTDOWN:
            return 13500;
        case SDL_HAT_DOWN:
            return 18000;
        case SDL_HAT_LEFTDOWN:
            return 22500;
        case SDL_HAT_LEFT:
            return 27000;
        case SDL_HAT_LEFTUP:
            return 31500;
        default:
            return 0xFFFFFFFFu;
        }
    }

    SDL_Joystick* joystick_;
    int axes_ = 0;
    int hats_ = 0;
    int buttons_ = 0;
    std::string name_;
};

class SdlInterface : public Interface
{
  public:
    // The event watch gets a bare pointer to the context, so the destructor has to remove the
    // watch before this object gives up its share.
    explicit SdlInterface(void* window) : context_(std::make_shared<Context>())
    {
        context_->window = static_cast<SDL_Window*>(window);
        const char* driver = SDL_GetCurrentVideoDriver();
        const char* wanted = SDL_getenv("SDL_VIDEODRIVER");
        auto headless_name = [](const char* n) {
            return n != nullptr && (std::strcmp(n, "offscreen") == 0 || std::strcmp(n, "dummy") == 0);
        };
        // The running video driver decides. The environment variable is consulted only when video
        // is not initialised and SDL has no driver name to give.
        context_->headless = headless_name(driver) || (driver == nullptr && headless_name(wanted));
        // A failure here is not fatal: the interface then lists no controllers, opens none, and
        // does not quit a subsystem it never started.
        context_->joysticks = SDL_InitSubSystem(SDL_INIT_JOYSTICK) == 0;
        SDL_AddEventWatch(wheel_watch, context_.get());
    }
    ~SdlInterface() override
    {
        SDL_DelEventWatch(wheel_watch, context_.get());
        if (context_->joysticks)
            SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    }

    std::vector<DeviceInstance> game_controllers() override
    {
        std::vector<DeviceInstance> found;
        if (!context_->joysticks)
            return found;
        int count = SDL_NumJoysticks();
        for (int i = 0; i < count; ++i) {
            const char* name = SDL_JoystickNameForIndex(i);
            // The stored index is SDL's current device index, which create_game_controller hands
            // to SDL_JoystickOpen. It can shift when controllers come or go, so use a list while
            // it is fresh.
            found.push_back({i, name != nullptr ? name : ""});
        }
        return found;
    }
    std::unique_ptr<Device> create_keyboard() override { return std::make_unique<SdlKeyboard>(context_); }
    std::unique_ptr<Device> create_mouse() override { return std::make_unique<SdlMouse>(context_); }
    std::unique_ptr<Device> create_game_controller(const DeviceInstance& instance) override
    {
        if (!context_->joysticks)
            return nullptr;
        SDL_Joystick* joystick = SDL_JoystickOpen(instance.index);
        if (joystick == nullptr)
            return nullptr;
        // From here the device owns the handle and closes it in its destructor.
        return std::make_unique<SdlJoystick>(context_, joystick);
    }

  private:
    // Shared with the devices, which may outlive the interface.
    std::shared_ptr<Context> context_;
};

} // namespace

std::unique_ptr<Interface> create_sdl_interface(void* sdl_window)
{
    return std::make_unique<SdlInterface>(sdl_window);
}

} // namespace plat::dinput
