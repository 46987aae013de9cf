// Lays out arbitrary bytes as a workspace text: the first two bytes choose
// the options (single or multi-line, wrapping by words or characters,
// password, justification, a row limit, the wrap width), the rest is the
// text. Every input must lay out and write exactly six finite vertices a
// glyph, never hang or read outside the text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "render/workspace_text.h"

namespace {

class FuzzFont : public tvx::Font
{
  public:
    tvx::Texture* texture() override { return nullptr; }
    void glyph(tvx::Glyph& out, std::uint32_t code) override
    {
        const float width = float(code % 7);
        out = {0, 0, 1, 1, width, width};
    }
    float scale() override { return 2.0f; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    FuzzFont font;
    tvx::WorkspaceText text;
    text.font = &font;
    const std::uint8_t flags = data[0];
    text.multi_line = (flags & 1) == 0;
    text.wrap = (flags & 2) != 0;
    text.word_wrap = (flags & 4) != 0;
    text.password = (flags & 8) != 0;
    text.justified = (flags & 16) != 0;
    text.log_rows = (flags >> 5) & 3;
    text.wrap_width = float(data[1] % 32);
    text.align = {0.5f, 0.5f};
    text.set_text(std::string(reinterpret_cast<const char*>(data + 2), size - 2));
    text.invalidate();
    std::vector<tvx::WorkspaceTexturedVertex> vertices;
    text.fill_glyphs(vertices);
    if (vertices.size() != std::size_t(6) * text.glyph_count)
        std::abort();
    for (const auto& v : vertices)
        if (!std::isfinite(v.x) || !std::isfinite(v.y))
            std::abort();
    return 0;
}
