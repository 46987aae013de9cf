/*
 * Feeds platform events by hand to the main window and checks the state its owner polls: typed
 * text gathers into one string, keys queue up, and closing, activation and size show in public
 * members.
 */
#include "application/win32_window.h"
#include "platform/window/window.h"

#include <gtest/gtest.h>

namespace {

plat::WindowEvent text(const char* t)
{
    plat::WindowEvent e;
    e.kind = plat::WindowEvent::Kind::text;
    e.text = t;
    return e;
}

plat::WindowEvent key(plat::WindowEvent::Key k)
{
    plat::WindowEvent e;
    e.kind = plat::WindowEvent::Kind::key;
    e.key = k;
    return e;
}

TEST(MainWindow, TypedTextAndKeysAreHandedOverOneKeyPerTake)
{
    tvx::Win32Window window("PELM", 640, 480);
    EXPECT_EQ(window.width, 640);
    EXPECT_EQ(window.height, 480);
    window.handle_event(text("a"));
    window.handle_event(text("\xc3\xa9"));
    window.handle_event(key(plat::WindowEvent::Key::backspace));
    window.handle_event(key(plat::WindowEvent::Key::left));
    window.handle_event(key(plat::WindowEvent::Key::enter));
    // The two text events are joined in order, the second as its two UTF-8 bytes, and the take
    // empties the buffer.
    EXPECT_EQ(window.take_typed_text(), "a\xc3\xa9");
    EXPECT_EQ(window.take_typed_text(), "");
    // Backspace is named "delete"; keys leave in the order they came, and an empty name means none
    // is left.
    EXPECT_EQ(window.take_key().str(), "delete");
    EXPECT_EQ(window.take_key().str(), "left");
    EXPECT_EQ(window.take_key().str(), "enter");
    EXPECT_TRUE(window.take_key().empty());
}

TEST(MainWindow, CloseSetsTheFlagAndActivationIsReported)
{
    tvx::Win32Window window("PELM", 320, 200);
    window.show(true);
    plat::WindowEvent close;
    close.kind = plat::WindowEvent::Kind::close;
    window.handle_event(close);
    EXPECT_TRUE(window.closed);
    plat::WindowEvent activation;
    activation.kind = plat::WindowEvent::Kind::activation;
    window.handle_event(activation);
    EXPECT_TRUE(window.activation_changed);
    window.set_client_size(800, 600);
    EXPECT_EQ(window.width, 800);
    // Pumping messages must not clear a close already noted.
    window.pump_messages();
    EXPECT_TRUE(window.closed);
}

} // namespace
