// The world view port's sound listener: `listener_active` hands the
// listener object to the view port's sound device and takes it back, and a
// registered listener follows the view port's camera.
#include "cameras/application_view_port.h"
#include "scene/camera.h"
#include "sound/sound_device.h"

#include <gtest/gtest.h>

#include <memory>

using namespace tvx;

namespace {

// The silent device that also counts the listener calls it gets.
class ListenerCountingSoundDevice : public NilSoundDevice
{
  public:
    void set_listener(Object3D* object) override
    {
        // The call is counted first and then passed on, so listener() still answers from the base
        // class's own bookkeeping.
        ++set_calls;
        NilSoundDevice::set_listener(object);
    }
    void remove_listener(Object3D* object) override
    {
        ++remove_calls;
        NilSoundDevice::remove_listener(object);
    }
    int set_calls = 0;
    int remove_calls = 0;
};

TEST(WorldViewPortListener, WritesOfTheFlagRegisterAndForgetTheListener)
{
    ListenerCountingSoundDevice sound;
    WorldViewPort port(nullptr, 0.0f, 0.0f, 1.0f, 1.0f);
    // The port gets its device through this callable. The device is declared before the port and
    // so outlives it, which matters because the last step leaves the flag on and an active port
    // calls remove_listener when it is destroyed.
    port.sound_device = [&sound]() -> SoundDevice* { return &sound; };
    struct Step
    {
        bool write;
        // Both counts are running totals since the start, not calls per step: the third step
        // writes true again and still expects 1 and 0.
        int set_calls;
        int remove_calls;
        bool registered;
    };
    // Writing the value the flag already has leaves the device alone.
    const Step steps[] = {{false, 0, 0, false}, {true, 1, 0, true},   {true, 1, 0, true},
                          {false, 1, 1, false}, {false, 1, 1, false}, {true, 2, 1, true}};
    int index = 0;
    for (const Step& step : steps) {
        port.set_listener_active(step.write);
        EXPECT_EQ(port.listener_active(), step.write) << "step " << index;
        EXPECT_EQ(sound.set_calls, step.set_calls) << "step " << index;
        EXPECT_EQ(sound.remove_calls, step.remove_calls) << "step " << index;
        EXPECT_EQ(sound.listener(), step.registered ? &port.listener_object : nullptr) << "step " << index;
        ++index;
    }
}

TEST(WorldViewPortListener, AnotherListenerIsNotForgottenByAPortThatIsNotIt)
{
    ListenerCountingSoundDevice sound;
    Object3D other;
    sound.set_listener(&other);
    WorldViewPort port(nullptr, 0.0f, 0.0f, 1.0f, 1.0f);
    port.sound_device = [&sound]() -> SoundDevice* { return &sound; };
    port.set_listener_active(true);
    port.set_listener_active(false);
    // Switching the port on and off again must leave the other object's registration in effect.
    EXPECT_EQ(sound.listener(), &other);
}

TEST(WorldViewPortListener, DestroyingAnActivePortTakesTheListenerBack)
{
    ListenerCountingSoundDevice sound;
    // Held by pointer so that reset() picks the moment of destruction while the device is still
    // there to be inspected.
    auto active = std::make_unique<WorldViewPort>(nullptr, 0.0f, 0.0f, 1.0f, 1.0f);
    active->sound_device = [&sound]() -> SoundDevice* { return &sound; };
    active->set_listener_active(true);
    ASSERT_EQ(sound.listener(), &active->listener_object);
    active.reset();
    EXPECT_EQ(sound.listener(), nullptr);
    EXPECT_EQ(sound.remove_calls, 1);

    // An inactive port has nothing to take back.
    auto inactive = std::make_unique<WorldViewPort>(nullptr, 0.0f, 0.0f, 1.0f, 1.0f);
    inactive.reset();
    EXPECT_EQ(sound.remove_calls, 1);
}

TEST(WorldViewPortListener, WithoutASoundDeviceTheFlagIsOnlyStored)
{
    // This port keeps its default sound_device, so the case needs a process without a sound
    // device; the assertion ends the test here if there is one.
    ASSERT_EQ(SoundDevice::instance(), nullptr);
    WorldViewPort port(nullptr, 0.0f, 0.0f, 1.0f, 1.0f);
    port.set_listener_active(true);
    EXPECT_TRUE(port.listener_active());
    port.set_listener_active(false);
    EXPECT_FALSE(port.listener_active());
}

TEST(WorldViewPortListener, TheRegisteredListenerFollowsTheCamera)
{
    ListenerCountingSoundDevice sound;
    WorldViewPort port(nullptr, 0.0f, 0.0f, 1.0f, 1.0f);
    port.sound_device = [&sound]() -> SoundDevice* { return &sound; };
    port.set_listener_active(true);
    Camera eye;
    // The listener follows only a script's camera; without one, update() leaves it where it was.
    // From here camera() returns eye, so the position below is written to eye.
    port.set_script_camera(&eye);
    port.camera().set_local_position({10.0f, 20.0f, 30.0f});
    // The listener's world matrix is brought up to date here, so it has to run before the
    // translation is read.
    port.update();
    // Fatal on failure, because the next line dereferences the pointer.
    ASSERT_NE(sound.listener(), nullptr);
    const Vector3 at = sound.listener()->world.translation();
    EXPECT_FLOAT_EQ(at.x, 10.0f);
    EXPECT_FLOAT_EQ(at.y, 20.0f);
    EXPECT_FLOAT_EQ(at.z, 30.0f);
}

} // namespace
