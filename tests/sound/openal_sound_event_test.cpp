// The OpenAL device's queue of timed events: the order events fire in, the
// events that firing queues, and the echoes it shortens or drops.
#include "sound/openal_sound_event.h"

#include "sound/openal_device.h"
#include "sound/support/loopback_signal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using openal::SoundEventQueue;

// Writes its name when fired; optionally queues a follow-up one second
// after the time it fires at.
class NamedSoundEvent : public openal::SoundEvent
{
  public:
    // Events keep a reference to the caller's vector, so it must outlive any firing. With the
    // defaults, an event matches handle 0 and a null sound, so tests that target one event pass
    // non-default values.
    NamedSoundEvent(std::vector<std::string>& fired, std::string name, std::int32_t echoed = 0,
                    const openal::SoundObject* sound = nullptr)
        : fired_(fired), name_(std::move(name)), echoed_(echoed), sound_(sound)
    {}
    void fire(openal::Device&) override
    {
        fired_.push_back(name_);
        // Runs inside the queue's run(), after the name is recorded, so a follow-up may schedule
        // new events while the queue is still firing.
        if (follow_up)
            follow_up(*this);
    }
    bool plays_sound(const openal::SoundObject* sound) const override { return sound == sound_; }
    bool belongs_to(std::int32_t handle) const override { return handle == echoed_; }

    std::function<void(NamedSoundEvent&)> follow_up;

  private:
    std::vector<std::string>& fired_;
    std::string name_;
    std::int32_t echoed_;
    const openal::SoundObject* sound_;
};

class SoundEventQueueTest : public ::testing::Test
{
  protected:
    void SetUp() override { device = sound_test::make_loopback_device(); }
    // Destroys the device ahead of the queue, which as a later member would otherwise go first.
    // Events left unfired therefore outlive the device.
    void TearDown() override { device.reset(); }

    // Ownership passes to the queue; the returned pointer is only for setting or reading fields
    // while the event is still queued.
    NamedSoundEvent* queue_named(float time, float now, const std::string& name, std::int32_t echoed = 0,
                                 const openal::SoundObject* sound = nullptr)
    {
        auto event = std::make_unique<NamedSoundEvent>(fired, name, echoed, sound);
        NamedSoundEvent* kept = event.get();
        queue.schedule(time, now, std::move(event));
        return kept;
    }

    std::unique_ptr<openal::Device> device;
    SoundEventQueue queue;
    std::vector<std::string> fired;
};

TEST_F(SoundEventQueueTest, EventsFireByTimeAndEqualTimesInTheOrderQueued)
{
    queue_named(2.0f, 0.0f, "late");
    queue_named(1.0f, 0.0f, "first at one");
    queue_named(1.0f, 0.0f, "second at one");
    queue_named(0.5f, 0.0f, "early");
    // Only events due before the time fire: one at exactly 1.0 waits.
    queue.run(1.0f, *device);
    EXPECT_EQ(fired, (std::vector<std::string>{"early"}));
    queue.run(1.5f, *device);
    EXPECT_EQ(fired, (std::vector<std::string>{"early", "first at one", "second at one"}));
    // Only "late", due at 2.0, is left.
    EXPECT_EQ(queue.size(), 1u);
}

TEST_F(SoundEventQueueTest, AnEventQueuedWhileFiringWaitsForItsOwnTime)
{
    NamedSoundEvent* echo = queue_named(1.0f, 0.0f, "echo");
    // The follow-up is due at 2.5, one second after the run time of 1.5 and not after the echo's
    // own time of 1.0. The run to 1.5 must leave it queued, and the run to 3.0 fires it.
    echo->follow_up = [&](NamedSoundEvent&) { queue_named(1.5f + 1.0f, 1.5f, "stop"); };
    queue.run(1.5f, *device);
    EXPECT_EQ(fired, (std::vector<std::string>{"echo"}));
    ASSERT_EQ(queue.size(), 1u);
    queue.run(3.0f, *device);
    EXPECT_EQ(fired, (std::vector<std::string>{"echo", "stop"}));
    EXPECT_EQ(queue.size(), 0u);
}

TEST_F(SoundEventQueueTest, EchoesOfAHandleAreShortenedAndEventsOfASoundDropped)
{
    // A made-up address that is compared but never dereferenced. It is non-null so that it differs
    // from the null sound the two echoes carry.
    const auto* door = reinterpret_cast<const openal::SoundObject*>(std::uintptr_t(0x1000));
    NamedSoundEvent* echo = queue_named(4.0f, 1.0f, "echo of 7", 7);
    NamedSoundEvent* other = queue_named(4.0f, 1.0f, "echo of 8", 8);
    queue_named(5.0f, 1.0f, "door", 0, door);
    // Queued at 1, shortened at 3 to 0.5 s more: it stops 2.5 s after queueing.
    queue.shorten_echoes(7, 3.0f, 0.5f);
    EXPECT_FLOAT_EQ(echo->stop_after, 2.5f);
    EXPECT_EQ(other->stop_after, 0.0f);
    queue.remove_sound_events(door);
    queue.run(10.0f, *device);
    // Shortening sets stop_after but neither removes the echo nor changes its turn: both echoes,
    // due at 4.0, still fire in the order queued. Only the door event is gone.
    EXPECT_EQ(fired, (std::vector<std::string>{"echo of 7", "echo of 8"}));
}

} // namespace
