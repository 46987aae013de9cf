/*
 * Makes a font without texture or glyphs that keeps a caller's counter equal to the number of such
 * fonts alive.
 */
#include "gui/support/counted_font.h"

#include "render/font_maker_font.h"

namespace gui_test {

namespace {

class CountedFont : public tvx::Font
{
  public:
    explicit CountedFont(int& alive) : alive_(alive) { ++alive_; }
    ~CountedFont() override { --alive_; }
    // A copy would lower the counter on destruction without having raised it.
    CountedFont(const CountedFont&) = delete;
    CountedFont& operator=(const CountedFont&) = delete;

    tvx::Texture* texture() override { return nullptr; }
    void glyph(tvx::Glyph&, std::uint32_t) override {}
    float scale() override { return 1.0f; }

  private:
    // Must outlive the font, whose destructor writes to it.
    int& alive_;
};

} // namespace

tvx::Font* make_counted_font(int& alive)
{
    return new CountedFont(alive);
}

} // namespace gui_test
