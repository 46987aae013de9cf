/*
 * Checks the silent sound device and the proxy that stands in front of a real one. A
 * NilSoundDevice becomes the global instance when constructed and withdraws when destroyed, so the
 * tests depend on scopes and resets to control which device is registered. A proxy only passes
 * calls to its target and leaves the registration alone.
 */
#include "sound/sound_device.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Pass n of 1 or more: 0 would give null, which means no listener.
tvx::Object3D* listener_handle(int n)
{
    // Listener objects are only compared, never used.
    return reinterpret_cast<tvx::Object3D*>(static_cast<std::uintptr_t>(0x1000 * n));
}

TEST(NilSoundDevice, RegistersAndKeepsTheFirstListener)
{
    EXPECT_EQ(tvx::SoundDevice::instance(), nullptr);
    {
        tvx::NilSoundDevice device;
        EXPECT_EQ(tvx::SoundDevice::instance(), &device);
        device.set_listener(listener_handle(1));
        // Ignored, because a listener is already set; removing one that isn't current is ignored
        // too.
        device.set_listener(listener_handle(2));
        EXPECT_EQ(device.listener(), listener_handle(1));
        device.remove_listener(listener_handle(2));
        EXPECT_EQ(device.listener(), listener_handle(1));
        device.remove_listener(listener_handle(1));
        EXPECT_EQ(device.listener(), nullptr);
        device.set_listener(listener_handle(2));
        device.clear_listener();
        EXPECT_EQ(device.listener(), nullptr);

        // The caller owns what make() returns. Declared after the device, the sound is destroyed
        // before it.
        std::unique_ptr<tvx::Sound> sound(device.make(tvx::script::idstring("nothing")));
        ASSERT_NE(sound, nullptr);
        EXPECT_EQ(sound->play({}), 0);
        EXPECT_FALSE(sound->is_playing(-1));
        EXPECT_EQ(sound->class_id(), 0x9D07E0E0u);
        std::unique_ptr<tvx::Sound> banked(
            device.make_bank(tvx::script::idstring(), tvx::script::idstring()));
        EXPECT_NE(banked, nullptr);

        tvx::Matrix4 input;
        input.m[3] = 5.0f;
        // The input is ignored: the result holds the identity's value, not 5.
        EXPECT_EQ(device.to_listener_space(input).m[3], tvx::Matrix4::identity().m[3]);
        EXPECT_EQ(device.environment_name(-1), tvx::script::idstring());
        std::vector<tvx::Sound*> playing = {sound.get()};
        device.collect_playing(playing);
        // The list keeps its one entry, neither cleared nor added to.
        EXPECT_EQ(playing.size(), 1u);
        EXPECT_EQ(device.type_name(), "<SoundDevice>");
        EXPECT_TRUE(device.is_a(0x62F88862));
    }
    EXPECT_EQ(tvx::SoundDevice::instance(), nullptr);
}

TEST(ProxySoundDevice, ForwardsToTheCurrentDeviceAndNeverRegisters)
{
    auto first = std::make_unique<tvx::NilSoundDevice>();
    tvx::ProxySoundDevice proxy(first.get());
    EXPECT_EQ(tvx::SoundDevice::instance(), first.get());
    proxy.set_listener(listener_handle(3));
    EXPECT_EQ(first->listener(), listener_handle(3));
    // Replacing the device: the listener is handed over by the owner.
    tvx::Object3D* listener = proxy.listener();
    // From here until target is reassigned the proxy points at a destroyed device, so the listener
    // had to be read beforehand.
    first.reset();
    auto second = std::make_unique<tvx::NilSoundDevice>();
    second->clear_listener();
    second->set_listener(listener);
    proxy.target = second.get();
    EXPECT_EQ(proxy.listener(), listener_handle(3));
    EXPECT_EQ(tvx::SoundDevice::instance(), second.get());
}

} // namespace
