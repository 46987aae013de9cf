#include "scene/texture.h"

#include "render/device/render_device_holder.h"
#include "scene/object_database.h"
#include "scene/persistent_fields.h"
#include "utility/archive.h"

namespace tvx {

namespace {

const ImageInfo* filled_by(ImageProducer* producer, ImageInfo& info)
{
    if (producer != nullptr)
        producer->image_info(info);
    else
        info = ImageInfo();
    return &info;
}

void skip_two_words(Archive& archive)
{
    archive.read_u32();
    archive.read_u32();
}

void write_two_words(Archive& archive)
{
    archive.write_u32(0);
    archive.write_u32(0);
}

} // namespace

Texture::~Texture()
{
    if (render_device_holder != nullptr)
        render_device_release_texture(this);
}

// ---------------------------------------------------------------- simple

void SimpleTexture::load(Archive& archive, ReferenceMap& references)
{
    skip_two_words(archive);
    read_fields(*this, archive, references);
}

void SimpleTexture::save(Archive& archive, ReferenceMap& references) const
{
    write_two_words(archive);
    write_fields(*this, archive, references);
}

const ImageInfo* SimpleTexture::image_info()
{
    return filled_by(producer, info);
}

// ---------------------------------------------------------------- cubic

void CubicTexture::load(Archive& archive, ReferenceMap& references)
{
    skip_two_words(archive);
    read_fields(*this, archive, references);
}

void CubicTexture::save(Archive& archive, ReferenceMap& references) const
{
    write_two_words(archive);
    write_fields(*this, archive, references);
}

const ImageInfo* CubicTexture::image_info()
{
    return filled_by(faces[0], info);
}

// ---------------------------------------------------------------- volumetric

void VolumetricTexture::load(Archive& archive, ReferenceMap& references)
{
    skip_two_words(archive);
    read_fields(*this, archive, references);
}

void VolumetricTexture::save(Archive& archive, ReferenceMap& references) const
{
    write_two_words(archive);
    write_fields(*this, archive, references);
}

const ImageInfo* VolumetricTexture::image_info()
{
    return filled_by(slices.empty() ? nullptr : slices.front(), info);
}

// ---------------------------------------------------------------- atlas

AtlasSubTexture::AtlasSubTexture(Texture* parent, const float offset_uv[2], const float scale_uv[2],
                                 bool tiled_u, bool tiled_v, std::uint32_t rotation)
    : parent(parent), tiled_u(tiled_u), tiled_v(tiled_v), rotation(rotation)
{
    offset[0] = offset_uv[0];
    offset[1] = offset_uv[1];
    scale[0] = scale_uv[0];
    scale[1] = scale_uv[1];
}

void AtlasSubTexture::load(Archive& archive, ReferenceMap& references)
{
    skip_two_words(archive);
    read_fields(*this, archive, references);
}

void AtlasSubTexture::save(Archive& archive, ReferenceMap& references) const
{
    write_two_words(archive);
    write_fields(*this, archive, references);
}

const ImageInfo* AtlasSubTexture::image_info()
{
    // A parent that is itself this texture would never answer.
    if (parent == nullptr || parent == this)
        return &unknown_;
    return parent->image_info();
}

// ---------------------------------------------------------------- updatable

const ImageInfo* UpdatableTexture::image_info()
{
    if (producer != nullptr)
        producer->image_info(info);
    return &info;
}

} // namespace tvx
