#include "platform/system/speaker_volume.h"

#include <gtest/gtest.h>

namespace {

// Without a sound card (as on build machines) both calls report that there
// is no mixer; with one, the level written reads back and the card's own
// level is put back.
TEST(SpeakerVolume, RoundTripsWhereAMixerExists)
{
    const std::optional<std::uint32_t> before = plat::read_speaker_volume();
    if (!before) {
        EXPECT_FALSE(plat::write_speaker_volume(65535));
        return;
    }
    for (std::uint32_t level : {0u, 65535u}) {
        ASSERT_TRUE(plat::write_speaker_volume(level));
        EXPECT_EQ(plat::read_speaker_volume(), level);
    }
    plat::write_speaker_volume(*before);
}

} // namespace
