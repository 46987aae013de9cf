// Post-processors by name: the active flag and the publication of its
// changes.
#include "render_setup/layer_manager.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tvx::LayerManager;
using tvx::PostProcessor;
using tvx::script::idstring;

TEST(LayerManager, ActiveFlagChangesArePublishedOnce)
{
    LayerManager layers;
    EXPECT_EQ(layers.find_post_processor(idstring("bloom")), nullptr);
    PostProcessor& bloom = layers.add_post_processor(idstring("bloom"));
    EXPECT_EQ(layers.find_post_processor(idstring("bloom")), &bloom);
    std::vector<bool> heard_first, heard_second;
    bloom.subscribe([&](PostProcessor& p) { heard_first.push_back(p.active()); });
    bloom.subscribe([&](PostProcessor& p) { heard_second.push_back(p.active()); });
    EXPECT_FALSE(bloom.active());
    EXPECT_TRUE(bloom.set_active(true));
    EXPECT_FALSE(bloom.set_active(true)); // no change, nothing published
    EXPECT_TRUE(bloom.set_active(false));
    EXPECT_EQ(heard_first, (std::vector<bool>{true, false}));
    EXPECT_EQ(heard_second, heard_first);
    EXPECT_EQ(bloom.changes_published, 2u);
}

} // namespace
