// The OpenAL device places its listener from the listener object's world
// matrix: measured on a loopback device, a source on the object's right is
// heard on the right after the object turns.
#include "sound/openal_device.h"

#include "platform/sound/openal.h"
#include "scene/object3d.h"
#include "script/libraries/timer_manager.h"
#include "sound/support/loopback_signal.h"

#include <AL/al.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

using tvx::script::idstring;

// Rotation about Z by a quarter turn, counter-clockwise seen from +Z (+1) or
// clockwise (-1); rows are the images of the X, Y and Z axes.
tvx::Matrix4 quarter_turn(float direction)
{
    tvx::Matrix4 m;
    m.set_row(0, {0.0f, direction, 0.0f});
    m.set_row(1, {-direction, 0.0f, 0.0f});
    m.set_row(2, {0.0f, 0.0f, 1.0f});
    return m;
}

class ListenerOnLoopback : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(tvx::SoundDevice::instance(), nullptr);
        device = sound_test::make_loopback_device();
        // Only the direction is measured: no fall-off with distance.
        alDistanceModel(AL_NONE);
        buffer = sound_test::make_tone_buffer();
        // Every source belongs to the voice pool: the test plays on the first.
        ASSERT_GT(device->voice_count(), 0u);
        source = device->voice(0);
        alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer));
        alSourcei(source, AL_LOOPING, AL_TRUE);
        ASSERT_EQ(alGetError(), AL_NO_ERROR);
        // The listener hangs below a moved parent, so its world matrix is
        // the product of both.
        parent.set_local_position({100.0f, 0.0f, 0.0f});
        listener.link(&parent);
        device->set_listener(&listener);
    }
    void TearDown() override
    {
        alSourcei(source, AL_BUFFER, 0);
        alDeleteBuffers(1, &buffer);
        device.reset();
    }

    // Updates the device, then plays the tone from `position` (engine units)
    // and measures a settled stretch.
    sound_test::Loudness play(const tvx::Vector3& position)
    {
        parent.update_tree();
        tvx::TimerManager::instance()->wall().update(0.01f);
        device->update();
        // Positions reach OpenAL in metres (engine units x 0.01), as the
        // device's voices place them.
        alSource3f(source, AL_POSITION, position.x * 0.01f, position.y * 0.01f, position.z * 0.01f);
        alSourcePlay(source);
        auto* al_device = device->al_device();
        plat::sound::render(al_device, 4096);
        sound_test::Loudness result = sound_test::loudness(plat::sound::render(al_device, 44100 / 10));
        alSourceStop(source);
        return result;
    }

    std::unique_ptr<openal::Device> device;
    tvx::Object3D parent;
    tvx::Object3D listener;
    ALuint buffer = 0;
    ALuint source = 0;
};

TEST_F(ListenerOnLoopback, SourceOnTheRightOfTheTurnedListenerComesOutOnTheRight)
{
    // 10 units along +Y from the listener: straight ahead before it turns.
    const tvx::Vector3 ahead{100.0f, 10.0f, 0.0f};
    sound_test::Loudness centre = play(ahead);
    ASSERT_GT(centre.left, 0.05);
    EXPECT_NEAR(centre.right / centre.left, 1.0, 0.1);
    EXPECT_EQ(device->listener_position(), (tvx::Vector3{100.0f, 0.0f, 0.0f}));

    struct Case
    {
        float turn;
        bool on_the_right;
    };
    for (const Case& c : {Case{1.0f, true}, Case{-1.0f, false}}) {
        SCOPED_TRACE(c.turn);
        listener.local = quarter_turn(c.turn);
        listener.dirty = true;
        sound_test::Loudness turned = play(ahead);
        const double near_side = c.on_the_right ? turned.right : turned.left;
        const double far_side = c.on_the_right ? turned.left : turned.right;
        EXPECT_GT(near_side, 0.05);
        EXPECT_GT(near_side, 4.0 * far_side);
    }
    // Without a listener object the listener is back at the origin looking
    // along +Y: a source at +X is on its right.
    device->clear_listener();
    sound_test::Loudness origin = play({10.0f, 0.0f, 0.0f});
    EXPECT_GT(origin.right, 4.0 * origin.left);
    EXPECT_EQ(device->listener_position(), (tvx::Vector3{}));
}

TEST_F(ListenerOnLoopback, ToListenerSpaceUndoesTheListenersWorldMatrix)
{
    tvx::Matrix4 source_transform;
    source_transform.set_translation({100.0f, 10.0f, 0.0f});
    listener.local = quarter_turn(1.0f);
    listener.dirty = true;
    parent.update_tree();
    device->update();
    // Ahead of the origin, the turned listener has the source on its right;
    // the source's own axes turn the other way.
    const tvx::Matrix4 relative = device->to_listener_space(source_transform);
    const tvx::Vector3 local = relative.translation();
    EXPECT_NEAR(local.x, 10.0f, 1e-4f);
    EXPECT_NEAR(local.y, 0.0f, 1e-4f);
    EXPECT_NEAR(local.z, 0.0f, 1e-4f);
    EXPECT_NEAR(relative(0, 1), -1.0f, 1e-5f);
    // Without a listener the input comes back unchanged.
    device->clear_listener();
    EXPECT_EQ(device->to_listener_space(source_transform), source_transform);
}

} // namespace
