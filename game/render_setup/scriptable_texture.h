#pragma once
// The script wrapper of a texture or render target (made by the application's
// create_texture). The render pass asks it for the render target it stands
// for. Wrappers that hold real targets derive from it.

#include "scene/texture_wrapper.h"

#include <cstdint>
#include <string>

namespace tvx {

class ScriptableTextureBase : public tvx::TextureWrapper
{
  public:
    // The texture (or render target) this wrapper stands for; null when it
    // has none.
    tvx::Texture* texture() override { return target; }
    tvx::Texture* render_target() { return texture(); }

    tvx::Texture* target = nullptr;
};

} // namespace tvx
