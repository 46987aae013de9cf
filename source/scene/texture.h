#pragma once
// The persistent root of every texture. The render device keeps its own
// record of a texture in `device_object`; scene objects only hold pointers.

#include "scene/persistent_object.h"

#include <cstdint>

namespace tvx {

namespace type_ids {
inline constexpr std::uint32_t texture = 0x4b3b2ecc;
inline constexpr std::uint32_t atlas_sub_texture = 0xf84a5c73;
} // namespace type_ids

class Texture : public WithTypeId<type_ids::texture, PersistentObject>
{
  public:
    void* device_object = nullptr;
    std::uint32_t reserved = 0;
};

// A part of an atlas texture; materials treat sub-textures of one atlas as
// the same texture.
class AtlasSubTexture : public WithTypeId<type_ids::atlas_sub_texture, Texture>
{
  public:
    Texture* parent = nullptr;
    float offset[2] = {0.0f, 0.0f};
    float scale[2] = {1.0f, 1.0f};
    bool tiled_u = false;
    bool tiled_v = false;
    std::uint32_t rotation = 0;
};

} // namespace tvx
