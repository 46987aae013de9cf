#pragma once
// Textures: persistent objects that are also render-device resources. A
// texture describes an image (pixel format, width, height) and knows where
// its pixels come from; the render device makes and keeps the device
// texture for it in `device_object`, reading the pixels through the
// texture's image producers.
//
// Simple, cubic and volumetric textures are stored in object-database files
// with the image producers they refer to (their payloads carry no name);
// atlas sub-textures are made by the texture database; video and updatable
// textures are made by the program. Producers, faces, slices and parents
// are not owned. Destroying a texture releases its device texture through
// the render-device holder.

#include "render/image/image_producer.h"
#include "scene/persistent_object.h"
#include "scene/producers.h"

#include <array>
#include <cstdint>
#include <vector>

namespace tvx {

namespace type_ids {
inline constexpr std::uint32_t texture = 0x4b3b2ecc;
inline constexpr std::uint32_t simple_texture = 0x072b4d37;
inline constexpr std::uint32_t cubic_texture = 0x2c5d6201;
inline constexpr std::uint32_t volumetric_texture = 0x1d0b1808;
inline constexpr std::uint32_t atlas_sub_texture = 0xf84a5c73;
inline constexpr std::uint32_t video_texture = 0xf94e5821;
inline constexpr std::uint32_t updatable_texture = 0x35426fd3;
} // namespace type_ids

class Texture : public WithTypeId<type_ids::texture, PersistentObject>, public DeviceResource
{
  public:
    Texture() = default;
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    // Releases the device texture (when a render-device holder exists).
    ~Texture() override;

    // The texture's image information. A texture whose image is not known
    // (no producer, no slices, no parent) answers (27, 0, 0).
    virtual const ImageInfo* image_info() = 0;

    std::uint32_t reserved = 0;
    // The texture group (the category of the texture set entry it came
    // from), by which the render device picks the group's quality and
    // managed settings; empty when none. Not stored in files.
    script::idstring group;
};

class SimpleTexture : public WithTypeId<type_ids::simple_texture, Texture>
{
  public:
    SimpleTexture() = default;
    // A texture over the producer (not owned); its information stays
    // (27, 0, 0) until image_info asks the producer.
    explicit SimpleTexture(ImageProducer* image_producer) : producer(image_producer) {}
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // After the two reserved words.
    template <class Self, class Visit> static void fields(Self& self, Visit& visit) { visit(self.producer); }
    // Filled by the producer (all three words), or (27, 0, 0) without one.
    const ImageInfo* image_info() override;

    ImageProducer* producer = nullptr;
    ImageInfo info;
};

class CubicTexture : public WithTypeId<type_ids::cubic_texture, Texture>
{
  public:
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // After the two reserved words.
    template <class Self, class Visit> static void fields(Self& self, Visit& visit) { visit(self.faces); }
    // Face 0's information, or (27, 0, 0) without face 0.
    const ImageInfo* image_info() override;

    // +X, -X, +Y, -Y, +Z, -Z.
    std::array<ImageProducer*, 6> faces{};
    ImageInfo info;
};

class VolumetricTexture : public WithTypeId<type_ids::volumetric_texture, Texture>
{
  public:
    // The slice count is checked against the payload before the list grows.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // After the two reserved words.
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.slices, "VolumetricTexture slices");
    }
    // Slice 0's information, or (27, 0, 0) without slices.
    const ImageInfo* image_info() override;

    std::vector<ImageProducer*> slices;
    ImageInfo info;
};

// A rectangle of an atlas texture: texture coordinates map into the parent
// by offset and scale. Materials treat sub-textures of one atlas as the same
// texture.
class AtlasSubTexture : public WithTypeId<type_ids::atlas_sub_texture, Texture>
{
  public:
    AtlasSubTexture() = default;
    AtlasSubTexture(Texture* parent, const float offset[2], const float scale[2], bool tiled_u, bool tiled_v,
                    std::uint32_t rotation);
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // After the two reserved words.
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.offset);
        visit(self.scale);
        visit(self.parent);
    }
    // The parent's information, or (27, 0, 0) without a parent.
    const ImageInfo* image_info() override;

    Texture* parent = nullptr;
    float offset[2] = {0.0f, 0.0f};
    float scale[2] = {1.0f, 1.0f};
    bool tiled_u = false;
    bool tiled_v = false;
    std::uint32_t rotation = 0;

  private:
    ImageInfo unknown_;
};

// A texture over an image producer that its owner sets and may replace at
// any time (the lightmap baker's textures). It holds no pixels: the owner
// raises `version` whenever the producer changes or its image is rewritten,
// and the render device then reads the producer again before the next use.
// A triple-buffered texture is written into three device textures in turn.
class UpdatableTexture : public WithTypeId<type_ids::updatable_texture, Texture>, public VersionedObject
{
  public:
    // Triple buffered until the owner clears the flag.
    explicit UpdatableTexture(ImageProducer* image_producer = nullptr) : producer(image_producer) {}
    // Asks the producer for its image information and keeps it; without a
    // producer the kept information, (27, 0, 0) at first.
    const ImageInfo* image_info() override;

    ImageProducer* producer = nullptr;
    ImageInfo info;
    bool triple_buffered = true;
};

} // namespace tvx
