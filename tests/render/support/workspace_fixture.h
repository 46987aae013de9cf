#pragma once
// Shared pieces of the workspace tests: a font of fixed metrics, a screen
// workspace and readers of the vertices a producer wrote.

#include "render/font_maker_font.h"
#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "render/workspace.h"
#include "render/workspace_object.h"
#include "scene/texture.h"

#include <cstring>
#include <vector>

namespace workspace_test {

// Every glyph is 2 units wide and advances 2 (a space included); lines are
// 3 units high. The texture rectangle of code c is (c, 0) to (c + 1, 1), so
// that a test can tell glyphs apart by their u.
class FixedFont : public tvx::Font
{
  public:
    tvx::Texture* texture() override { return &texture_; }
    void glyph(tvx::Glyph& out, std::uint32_t code) override
    {
        out.left = float(code);
        out.top = 0.0f;
        out.right = float(code) + 1.0f;
        out.bottom = 1.0f;
        out.first_spacing = 2.0f;
        out.second_spacing = 2.0f;
    }
    float scale() override { return 3.0f; }

    tvx::SimpleTexture texture_;
};

template <class Vertex> std::vector<Vertex> vertices_of(const std::vector<std::uint8_t>& bytes)
{
    std::vector<Vertex> out(bytes.size() / sizeof(Vertex));
    if (!out.empty())
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Vertex));
    return out;
}

} // namespace workspace_test
