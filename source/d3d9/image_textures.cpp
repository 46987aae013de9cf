/*
 * Builds the device textures of simple and cubic engine textures from the pixels of their image
 * producers. The setting lookups give the quality skip and the pool choice, the shape functions
 * turn source size and device caps into extents and a level count, and the two make functions
 * create the texture and fill it level by level. A producer has to be parsed before its size,
 * format or pixels are asked for and finished afterwards, which ProducerInUse ties to scope.
 * Failed device calls and missing capabilities leave as exceptions, and the unique_ptr then frees
 * the half-filled texture.
 */
#include "d3d9/image_textures.h"

#include "d3d9/d3d_errors.h"
#include "render/image/image_producer.h"
#include "scene/texture.h"

#include <algorithm>

namespace tvx::wd3d {

namespace pd = plat::d3d9;

namespace {

constexpr std::uint32_t texture_caps_cube_map_pow2 = 0x20000;
constexpr std::uint32_t unlimited_levels = 2147483647;

// Rounds up, so 300 gives 512 while 256 stays 256; 0 gives 1. The second test stops at 2^31,
// because one more shift would make power 0 and the loop would never end for larger values.
std::uint32_t next_power_of_two(std::uint32_t value)
{
    std::uint32_t power = 1;
    while (power < value && power < (1u << 31))
        power <<= 1;
    return power;
}

// Rounds up to a multiple of 4, so 5 gives 8. Values above 0xFFFFFFFC, the largest multiple of 4
// in 32 bits, are cut to it first because adding 3 could wrap them round to 0.
std::uint32_t whole_blocks(std::uint32_t value)
{
    return value > 0xFFFFFFFCu ? 0xFFFFFFFCu : (value + 3) / 4 * 4;
}

// The levels a source holds, 0 for a single image that `read_level` scales
// to any size (such a source may give every level). The image parsers
// answer 1 for their single image; any other producer that answers 1
// gives one level.
std::uint32_t stored_level_count(ImageProducer& producer)
{
    const std::uint32_t count = producer.level_count();
    return count == 1 && producer.is_a(tvx::type_ids::image_parser) ? 0 : count;
}

// Begins the producer on construction and ends it on destruction, so that
// an exception also lets go of the source.
class ProducerInUse
{
  public:
    explicit ProducerInUse(ImageProducer* producer) { use(producer); }
    ~ProducerInUse()
    {
        if (producer_)
            producer_->finish();
    }
    ProducerInUse(const ProducerInUse&) = delete;
    ProducerInUse& operator=(const ProducerInUse&) = delete;

    // Switches to another producer, finishing the current one first so that one at most is in use.
    // The pointer is replaced before parse, so if a later switch throws there, the destructor
    // finishes the new producer and not the old one twice.
    void use(ImageProducer* producer)
    {
        if (producer_)
            producer_->finish();
        producer_ = producer;
        producer_->parse();
    }
    ImageProducer& operator*() const { return *producer_; }
    ImageProducer* operator->() const { return producer_; }

  private:
    ImageProducer* producer_ = nullptr;
};

// Lets the producer write one level straight into the locked texture. read_level gets no level
// number: the wanted format and extent alone describe the level.
void fill_level(pd::LayerTexture& texture, std::uint32_t face, std::uint32_t level, ImageProducer& producer,
                std::uint32_t engine_format, std::uint32_t width, std::uint32_t height)
{
    pd::LockedRect locked;
    if (pd::Result result = texture.lock_rect(face, level, &locked, 0); pd::failed(result))
        throw D3DCallFailedException("Could not load texture because IDirect3D9::LockRect call failed.", result);
    try {
        producer.read_level(locked.bits, nullptr, ImageInfo{engine_format, width, height});
    } catch (...) {
        // The level must not stay locked when the producer throws, so it is unlocked before the
        // exception goes on.
        texture.unlock_rect(face, level);
        throw;
    }
    texture.unlock_rect(face, level);
}

std::unique_ptr<pd::LayerTexture> create(const TextureContext& context, const TextureShape& shape,
                                         pd::Format format, pd::Pool pool, bool cube)
{
    std::unique_ptr<pd::LayerTexture> texture;
    const pd::Result result =
        cube ? context.resources->create_cube_texture(shape.width, shape.levels, 0, format, pool, &texture)
             : context.resources->create_texture(shape.width, shape.height, shape.levels, 0, format, pool, &texture);
    // A call that reports success but hands back no texture counts as a failure too; it carries
    // error_invalid_call, since there is no failing result to pass on.
    if (pd::failed(result) || !texture)
        throw D3DCallFailedException(cube ? "Could not load texture because IDirect3D9::CreateCubeTexture call failed."
                                          : "Could not load texture because IDirect3D9::CreateTexture call failed.",
                                     pd::failed(result) ? result : pd::error_invalid_call);
    return texture;
}

} // namespace

std::uint32_t texture_quality(const SettingLookup& settings, const std::string& group)
{
    std::optional<std::string> value;
    if (settings && !group.empty())
        value = settings("texture_quality_" + group);
    // Reached with a value only when the group has its own setting, which then wins over the
    // default.
    if (settings && !value)
        value = settings("texture_quality_default");
    if (!value)
        return 0;
    if (*value == "high" || *value == "HIGH")
        return 0;
    if (*value == "medium" || *value == "MEDIUM")
        return 1;
    return 2;
}

bool texture_managed(const BooleanSettingLookup& settings, const std::string& group)
{
    if (!settings || group.empty())
        return false;
    return settings("texture_managed_" + group).value_or(false);
}

// The order of the steps matters: each one works on the extents the one before it left, and the
// device maximum comes last, so that no rounding can push a side over it.
TextureShape simple_texture_shape(const pd::DeviceCaps& caps, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t stored_levels, std::uint32_t skip, pd::Format format)
{
    TextureShape shape;
    std::uint32_t available = unlimited_levels;
    if (stored_levels != 0) {
        if (skip >= stored_levels) {
            // A skip past the end falls back to the smallest stored level: with 3 stored levels
            // and a skip of 5, skip becomes 2 and one level is available.
            skip = stored_levels - 1;
            available = 1;
        } else {
            available = stored_levels - skip;
        }
    }
    shape.skip = skip;
    // Shifting a 32-bit value by 32 or more is undefined, so such a skip yields 0, which the lines
    // below raise to 1.
    width = skip < 32 ? width >> skip : 0;
    height = skip < 32 ? height >> skip : 0;
    width = std::max(width, 1u);
    height = std::max(height, 1u);
    // The shorter side grows and the longer one stays: 1024 x 16 with a limit of 8 has a ratio of
    // 64 and becomes 1024 x 128. A limit of 0 means no limit and also keeps the division below
    // from dividing by zero.
    if (const std::uint32_t limit = caps.max_texture_aspect_ratio) {
        if (width / height > limit)
            height = std::max(width / limit, 1u);
        else if (height / width > limit)
            width = std::max(height / limit, 1u);
    }
    if (caps.texture_caps & pd::texture_caps_pow2) {
        width = next_power_of_two(width);
        height = next_power_of_two(height);
    }
    if (pd::texture_layout(format).blocks) {
        width = whole_blocks(width);
        height = whole_blocks(height);
    }
    if (caps.texture_caps & pd::texture_caps_square_only)
        width = height = std::max(width, height);
    if (caps.max_texture_width)
        width = std::min(width, caps.max_texture_width);
    if (caps.max_texture_height)
        height = std::min(height, caps.max_texture_height);
    shape.width = width;
    shape.height = height;
    std::uint32_t levels = 0;
    // Counts halvings of the shorter side while it is at least 4: 256 x 64 gives 64, 32, 16, 8 and
    // 4, so 5 levels, or fewer when the source stores fewer. A shorter side of 2 counts none and
    // is raised to a single level below.
    if (caps.texture_caps & pd::texture_caps_mip_map)
        for (std::uint32_t side = std::min(width, height); side >= 4 && levels < available; side >>= 1)
            ++levels;
    shape.levels = std::max(levels, 1u);
    return shape;
}

TextureShape cube_texture_shape(const pd::DeviceCaps& caps, std::uint32_t width, std::uint32_t height,
                                std::uint32_t stored_levels, pd::Format format)
{
    // Cube faces are square, so the longer side sets the edge; the 1 keeps an empty image from
    // giving an edge of 0.
    std::uint32_t edge = std::max({width, height, 1u});
    if (caps.texture_caps & texture_caps_cube_map_pow2)
        edge = next_power_of_two(edge);
    if (pd::texture_layout(format).blocks)
        edge = whole_blocks(edge);
    if (caps.max_texture_width)
        edge = std::min(edge, caps.max_texture_width);
    if (caps.max_texture_height)
        edge = std::min(edge, caps.max_texture_height);
    TextureShape shape;
    shape.width = shape.height = edge;
    const std::uint32_t available = stored_levels ? stored_levels : unlimited_levels;
    std::uint32_t levels = 0;
    // Goes down to 1 x 1, unlike simple textures: an edge of 8 gives 8, 4, 2 and 1, so 4 levels.
    // The shift ends at 0, which stops the loop.
    if (caps.texture_caps & pd::texture_caps_mip_cube_map)
        for (std::uint32_t side = edge; side >= 1 && levels < available; side >>= 1)
            ++levels;
    shape.levels = std::max(levels, 1u);
    return shape;
}

std::unique_ptr<pd::LayerTexture> make_simple_texture(const TextureContext& context, ImageProducer& producer,
                                                      std::uint32_t skip, bool managed)
{
    ProducerInUse in_use(&producer);
    ImageInfo info;
    producer.image_info(info);
    // The pair belongs together: the texture is created in the device format, and the producer is
    // asked to write its pixels in the matching engine format.
    const auto [format, engine_format] = choose_format(context.check, info.format);
    const TextureShape shape =
        simple_texture_shape(context.caps, info.width, info.height, stored_level_count(producer), skip, format);
    // A default-pool texture without dynamic usage cannot be locked, so its levels are filled in a
    // system-memory texture first. A managed texture can be locked and is returned as soon as it
    // is filled.
    const bool staging = context.default_pool && !managed;
    std::unique_ptr<pd::LayerTexture> texture =
        create(context, shape, format, staging ? pd::Pool::system_memory : pd::Pool::managed, false);
    for (std::uint32_t level = 0; level < shape.levels; ++level)
        fill_level(*texture, 0, level, producer, engine_format, pd::level_extent(shape.width, level),
                   pd::level_extent(shape.height, level));
    if (!staging)
        return texture;
    // UpdateTexture copies from system memory to the default pool and needs matching formats, so
    // both textures share one shape and format. The system-memory copy is freed on return.
    std::unique_ptr<pd::LayerTexture> card = create(context, shape, format, pd::Pool::default_pool, false);
    if (pd::Result result = context.resources->update_texture(*texture, *card); pd::failed(result))
        throw D3DCallFailedException("Could not load texture because IDirect3D9::UpdateTexture call failed.",
                                     result);
    return card;
}

std::unique_ptr<pd::LayerTexture> make_cube_texture(const TextureContext& context, CubicTexture& texture)
{
    if (!(context.caps.texture_caps & pd::texture_caps_cube_map))
        throw CapabilityViolationException("Direct3D - Unknown capability violation exception.");
    if (!texture.faces[0])
        throw CapabilityViolationException("Cube texture '" + texture.name.str() + "' has no image for its first face.");
    ProducerInUse in_use(texture.faces[0]);
    // The first face is selected before image_info, because its size and format shape the whole
    // cube.
    in_use->select_face(0);
    ImageInfo info;
    in_use->image_info(info);
    const auto [format, engine_format] = choose_format(context.check, info.format);
    const TextureShape shape =
        cube_texture_shape(context.caps, info.width, info.height, stored_level_count(*in_use), format);
    // Cube textures go into the managed pool whatever default_pool says, so they are locked and
    // filled without a staging copy.
    std::unique_ptr<pd::LayerTexture> cube = create(context, shape, format, pd::Pool::managed, true);
    for (std::uint32_t face = 0; face < 6; ++face) {
        // A face with its own producer switches to it; otherwise the producer in use is asked for
        // that face. With faces[0] alone set, one producer thus delivers faces 0 to 5 in turn.
        if (face > 0 && texture.faces[face])
            in_use.use(texture.faces[face]);
        else
            in_use->select_face(face);
        // Each face is read at the extents and in the format taken from the first one, whatever
        // size its own producer has.
        for (std::uint32_t level = 0; level < shape.levels; ++level) {
            const std::uint32_t size = pd::level_extent(shape.width, level);
            fill_level(*cube, face, level, *in_use, engine_format, size, size);
        }
    }
    return cube;
}

} // namespace tvx::wd3d
