// A cache of fonts used where the font's type is only declared, as most GUI
// files see it: the fonts it purges or holds at its end are still destroyed
// whole. This file is compiled on its own (tests/CMakeLists.txt), so nothing
// batched with it shows it the font's class.

#include <gtest/gtest.h>

#include "gui/gui_definitions.h"
#include "gui/support/counted_font.h"

using tvx::script::idstring;

namespace {

class FontCacheTestCache : public Cache<tvx::Font>
{
  public:
    FontCacheTestCache(std::uint32_t keep_limit, int& alive) : Cache<tvx::Font>(keep_limit), alive_(alive) {}

  protected:
    tvx::Font* create(idstring) override { return gui_test::make_counted_font(alive_); }

  private:
    int& alive_;
};

} // namespace

TEST(GuiFontCache, PurgedAndRemainingFontsAreDestroyedWhereTheFontIsOnlyDeclared)
{
    int alive = 0;
    {
        FontCacheTestCache cache(0, alive);
        const idstring kept("fct_font_kept");
        const idstring dropped("fct_font_dropped");
        cache.get(kept);
        cache.get(dropped);
        ASSERT_EQ(alive, 2);
        // Idle above the keep limit: purged at once.
        cache.release(dropped);
        EXPECT_FALSE(cache.holds(dropped));
        EXPECT_EQ(alive, 1);
    }
    // The font still in use goes with the cache.
    EXPECT_EQ(alive, 0);
}
