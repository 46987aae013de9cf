#include "scene/texture.h"

#include "render/device/render_device_holder.h"
#include "scene/object_database.h"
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

std::uint32_t reference_id(const ReferenceMap& references, const ImageProducer* producer)
{
    return references.lookup(dynamic_cast<const PersistentObject*>(producer));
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
    references.request(archive.read_u32(), producer);
}

void SimpleTexture::save(Archive& archive, ReferenceMap& references) const
{
    write_two_words(archive);
    archive.write_u32(reference_id(references, producer));
}

const ImageInfo* SimpleTexture::image_info()
{
    return filled_by(producer, info);
}

// ---------------------------------------------------------------- cubic

void CubicTexture::load(Archive& archive, ReferenceMap& references)
{
    skip_two_words(archive);
    for (ImageProducer*& face : faces)
        references.request(archive.read_u32(), face);
}

void CubicTexture::save(Archive& archive, ReferenceMap& references) const
{
    write_two_words(archive);
    for (const ImageProducer* face : faces)
        archive.write_u32(reference_id(references, face));
}

const ImageInfo* CubicTexture::image_info()
{
    return filled_by(faces[0], info);
}

// ---------------------------------------------------------------- volumetric

void VolumetricTexture::load(Archive& archive, ReferenceMap& references)
{
    skip_two_words(archive);
    const std::uint32_t count = archive.read_u32();
    check_payload_count(archive, count, 4, "VolumetricTexture slices");
    slices.assign(count, nullptr);
    for (ImageProducer*& slice : slices)
        references.request(archive.read_u32(), slice);
}

void VolumetricTexture::save(Archive& archive, ReferenceMap& references) const
{
    write_two_words(archive);
    archive.write_u32(static_cast<std::uint32_t>(slices.size()));
    for (const ImageProducer* slice : slices)
        archive.write_u32(reference_id(references, slice));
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
    offset[0] = archive.read_f32();
    offset[1] = archive.read_f32();
    scale[0] = archive.read_f32();
    scale[1] = archive.read_f32();
    references.request(archive.read_u32(), parent);
}

void AtlasSubTexture::save(Archive& archive, ReferenceMap& references) const
{
    write_two_words(archive);
    archive.write_f32(offset[0]);
    archive.write_f32(offset[1]);
    archive.write_f32(scale[0]);
    archive.write_f32(scale[1]);
    archive.write_u32(references.lookup(parent));
}

const ImageInfo* AtlasSubTexture::image_info()
{
    // A parent that is itself this texture would never answer.
    if (parent == nullptr || parent == this)
        return &unknown_;
    return parent->image_info();
}

// ---------------------------------------------------------------- updatable

UpdatableTexture::UpdatableTexture(std::uint32_t format, std::uint32_t width, std::uint32_t height)
    : info{format, width, height}, pixels(image_bytes(info))
{}

} // namespace tvx
