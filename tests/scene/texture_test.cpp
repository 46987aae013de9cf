// Textures: their class tests, payloads, image information and release of
// the device texture; the script texture wrapper that materials take.
#include "render/device/render_device_holder.h"
#include "render/material.h"
#include "render/recording_render_device.h"
#include "render/support/image_files.h"
#include "scene/object_database.h"
#include "scene/texture.h"
#include "scene/texture_wrapper.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using image_test::Bytes;
using tvx::ImageInfo;

// A producer that answers a fixed image.
class FixedProducer : public tvx::PersistentObject, public tvx::ImageProducer
{
  public:
    bool is_a(std::uint32_t id) const override
    {
        // Asks both bases, so the object passes for an image producer as well as a persistent
        // object. Its own id, 0x7e570001, is not tested for here.
        return ImageProducer::is_a(id) || PersistentObject::is_a(id);
    }
    std::uint32_t type_id() const override { return 0x7e570001; }
    void image_info(ImageInfo& out) override { out = {11, 16, 8}; }
    void read_level(void*, std::uint32_t*, const ImageInfo&) override {}
};

tvx::Archive read_archive(const std::vector<std::uint8_t>& bytes)
{
    auto* store = new tvx::MemoryDataStore();
    // The bytes go in through a growable archive, and the archive returned is made from that one
    // with its size fixed at the byte count, so the end of the stream is the end of the bytes.
    tvx::Archive writer("stream", store, 0, 0, true);
    writer.checked_write(bytes.data(), std::uint32_t(bytes.size()));
    return tvx::Archive(writer, 0, std::int64_t(bytes.size()), false);
}

Bytes record(std::uint32_t type, std::uint32_t id, const Bytes& payload)
{
    // Three words stand before each payload: type, id and payload length. That is 12 bytes, which
    // the byte offsets in the save test count on.
    return Bytes().u32(type).u32(id).u32(std::uint32_t(payload.data.size())).raw(payload.data);
}

class TextureTest : public ::testing::Test
{
  protected:
    TextureTest()
    {
        // Loading a stream needs a factory for each type id found in it. The atlas and updatable
        // textures are left out because the tests here only construct them directly.
        registry.register_type(tvx::type_ids::simple_texture, &tvx::persistent_factory<tvx::SimpleTexture>);
        registry.register_type(tvx::type_ids::cubic_texture, &tvx::persistent_factory<tvx::CubicTexture>);
        registry.register_type(tvx::type_ids::volumetric_texture,
                               &tvx::persistent_factory<tvx::VolumetricTexture>);
        registry.register_type(0x7e570001, &tvx::persistent_factory<FixedProducer>);
    }

    tvx::ObjectFactoryRegistry registry;
};

TEST_F(TextureTest, EveryClassIsATextureAndNoneOfItsSiblings)
{
    tvx::SimpleTexture simple;
    tvx::CubicTexture cubic;
    tvx::VolumetricTexture volumetric;
    tvx::AtlasSubTexture atlas;
    tvx::UpdatableTexture updatable;
    const std::pair<tvx::Texture*, std::uint32_t> textures[] = {
        {&simple, tvx::type_ids::simple_texture},         {&cubic, tvx::type_ids::cubic_texture},
        {&volumetric, tvx::type_ids::volumetric_texture}, {&atlas, tvx::type_ids::atlas_sub_texture},
        {&updatable, tvx::type_ids::updatable_texture},
    };
    for (const auto& [texture, id] : textures) {
        EXPECT_EQ(texture->type_id(), id);
        for (std::uint32_t base :
             {tvx::type_ids::texture, tvx::type_ids::persistent_object, tvx::type_ids::clonable})
            EXPECT_TRUE(texture->is_a(base)) << std::hex << id;
        // Compares all pairs of the five classes, a texture with itself included, so an id may be
        // accepted only by the class it belongs to.
        for (const auto& [other, other_id] : textures)
            EXPECT_EQ(texture->is_a(other_id), other_id == id) << std::hex << id << " " << other_id;
        // Without a producer, face, slice or parent the image is unknown.
        EXPECT_EQ(*texture->image_info(), ImageInfo()) << std::hex << id;
    }
    // An updatable texture is triple buffered until its owner says not, and
    // keeps what its producer last said of its image.
    EXPECT_TRUE(updatable.triple_buffered);
    FixedProducer producer;
    updatable.producer = &producer;
    ImageInfo expected;
    producer.image_info(expected);
    EXPECT_EQ(*updatable.image_info(), expected);
    // With the producer gone, the next call can only answer what the earlier one stored: 11, 16,
    // 8.
    updatable.producer = nullptr;
    EXPECT_EQ(*updatable.image_info(), expected);
}

TEST_F(TextureTest, ASimpleTextureKnowsItsImageOnlyOnceItAsks)
{
    FixedProducer producer;
    tvx::SimpleTexture texture(&producer);
    EXPECT_EQ(texture.producer, &producer);
    EXPECT_TRUE(texture.name.empty());
    EXPECT_TRUE(texture.group.empty());
    EXPECT_EQ(texture.device_object, nullptr);
    // The order of these checks matters: the stored info is still 27, 0, 0 here, and the
    // image_info() call below is what replaces it with the producer's answer.
    EXPECT_EQ(texture.info, (ImageInfo{27, 0, 0}));
    EXPECT_EQ(*texture.image_info(), (ImageInfo{11, 16, 8}));
    EXPECT_EQ(texture.info, (ImageInfo{11, 16, 8}));
}

TEST_F(TextureTest, PayloadsLoadAndSaveTheirProducerReferences)
{
    Bytes stream;
    // The object count comes first, then the records with ids 1 to 5. The producer's payload is a
    // single zero byte, an empty name. The textures start with two words, then come the
    // references: one for the simple texture, six faces for a cube, and a count followed by that
    // many slices for the volume. Reference 0 means no object, so the cube with id 3 has only face
    // 1 and the volume has slices 0 and 2.
    stream.u32(5)
        .raw(record(0x7e570001, 1, Bytes().u8(0)).data)
        .raw(record(tvx::type_ids::simple_texture, 2, Bytes().u32(7).u32(7).u32(1)).data)
        .raw(record(tvx::type_ids::cubic_texture, 3,
                    Bytes().u32(0).u32(0).u32(0).u32(1).u32(0).u32(0).u32(0).u32(0))
                 .data)
        .raw(record(tvx::type_ids::volumetric_texture, 4, Bytes().u32(0).u32(0).u32(3).u32(1).u32(0).u32(1))
                 .data)
        .raw(record(tvx::type_ids::cubic_texture, 5,
                    Bytes().u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0))
                 .data);
    tvx::ObjectDatabase db;
    tvx::Archive in = read_archive(stream.data);
    db.load_content(in);
    ASSERT_EQ(db.objects.size(), 5u);
    // A cast across to the producer base, which is the pointer type the textures hold; the
    // comparisons below need that same type.
    auto* producer = dynamic_cast<tvx::ImageProducer*>(db.objects[0]);
    auto* simple = dynamic_cast<tvx::SimpleTexture*>(db.objects[1]);
    auto* cubic = dynamic_cast<tvx::CubicTexture*>(db.objects[2]);
    auto* volumetric = dynamic_cast<tvx::VolumetricTexture*>(db.objects[3]);
    auto* empty_cube = dynamic_cast<tvx::CubicTexture*>(db.objects[4]);
    ASSERT_TRUE(producer && simple && cubic && volumetric && empty_cube);
    EXPECT_EQ(simple->producer, producer);
    // The two leading words were 7 in the stream, yet the loaded name is empty: they are read past
    // and not kept.
    EXPECT_EQ(simple->name, tvx::script::idstring());
    EXPECT_EQ(*simple->image_info(), (ImageInfo{11, 16, 8}));
    EXPECT_EQ(cubic->faces[1], producer);
    EXPECT_EQ(cubic->faces[0], nullptr);
    EXPECT_EQ(*cubic->image_info(), ImageInfo()) << "face 0 is missing";
    EXPECT_EQ(volumetric->slices, (std::vector<tvx::ImageProducer*>{producer, nullptr, producer}));
    // Slice 1 is missing but slice 0 is there, and that is enough for the volume to know its
    // image, unlike the cube without its face 0.
    EXPECT_EQ(*volumetric->image_info(), (ImageInfo{11, 16, 8}));
    for (tvx::ImageProducer* face : empty_cube->faces)
        EXPECT_EQ(face, nullptr);

    // Saved again, the stream is the same bytes but for the dropped words.
    auto* store = new tvx::MemoryDataStore();
    tvx::Archive out("saved", store, 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, db.objects);
    std::vector<std::uint8_t> saved(store->data(), store->data() + store->size());
    std::vector<std::uint8_t> expected = stream.data;
    // The offset skips the 4-byte count, the producer's record of 12 + 1 bytes and the 12 bytes
    // before the simple texture's payload, which gives byte 29. The second word follows at byte
    // 33. Clearing one byte of each is enough, since 7 occupies only the lowest byte of a
    // little-endian word.
    expected[4 + 13 + 12] = 0; // the simple texture's first word was 7
    expected[4 + 13 + 12 + 4] = 0;
    EXPECT_EQ(saved, expected);
}

TEST_F(TextureTest, ASliceCountBeyondThePayloadIsRefused)
{
    Bytes stream;
    // The count claims 0x3FFFFFFF slices, which at 4 bytes each would take 0xFFFFFFFC bytes, while
    // a single word follows it. The load must throw on the count, with a message that names the
    // slices.
    stream.u32(1).raw(
        record(tvx::type_ids::volumetric_texture, 1, Bytes().u32(0).u32(0).u32(0x3FFFFFFF).u32(0)).data);
    tvx::ObjectDatabase db;
    tvx::Archive in = read_archive(stream.data);
    try {
        db.load_content(in);
        ADD_FAILURE() << "loaded";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("VolumetricTexture slices"), std::string::npos)
            << error.what();
    }
}

TEST_F(TextureTest, DestroyingATextureReleasesItsDeviceTexture)
{
    tvx::RenderDeviceHolder holder;
    tvx::RecordingRenderDevice device;
    // The device has to be set before the upload, and it must still be set when the texture is
    // destroyed, because the release is expected to reach it.
    holder.set_device(&device);
    auto texture = std::make_unique<tvx::SimpleTexture>();
    tvx::render_device_upload_texture(texture.get());
    EXPECT_TRUE(device.has_texture(texture.get()));
    // Kept only as a key to ask the device about; the texture behind it is gone after the reset
    // and must not be read.
    const tvx::Texture* address = texture.get();
    texture.reset();
    EXPECT_FALSE(device.has_texture(address));
    ASSERT_FALSE(device.events().empty());
    EXPECT_EQ(device.events().back().kind, tvx::RecordingRenderDevice::EventKind::release_texture);
    // The device is destroyed before the holder, being declared after it, so the holder lets go of
    // it first.
    holder.set_device(nullptr);
}

TEST_F(TextureTest, AtlasSubTexturesAnswerTheirParentsImage)
{
    tvx::SimpleTexture parent;
    FixedProducer producer;
    parent.producer = &producer;
    const float offset[2] = {0.25f, 0.5f}, scale[2] = {0.5f, 0.25f};
    // The part covers half the width and a quarter of the height, yet the image it answers is the
    // parent's full 16 by 8 and not 8 by 2.
    tvx::AtlasSubTexture part(&parent, offset, scale, true, false, 3);
    EXPECT_EQ(*part.image_info(), (ImageInfo{11, 16, 8}));
    EXPECT_EQ(part.offset[1], 0.5f);
    EXPECT_EQ(part.rotation, 3u);
}

// A material's script member takes the texture behind a script texture
// wrapper; an unknown slot name changes nothing.
TEST(MaterialTextureMember, SetTextureTakesTheWrappersTexture)
{
    class Wrapper : public tvx::TextureWrapper
    {
      public:
        tvx::Texture* texture() override { return &held; }
        tvx::SimpleTexture held;
    } wrapper;
    tvx::Material material;
    // The casts pass each object as the script base class, so that the value is built as a script
    // object from the pointer.
    const tvx::script::ScriptValue value(static_cast<tvx::script::LibraryHelper*>(&material));
    const tvx::script::ScriptValue texture(static_cast<tvx::script::LibraryHelper*>(&wrapper));
    EXPECT_EQ(texture.type_name(), "<TextureWrapper>");
    // Goes the way a script would: the member is looked up by name and invoked with the slot name
    // and the value.
    auto set = [&](const char* slot, const tvx::script::ScriptValue& t) {
        value.member(tvx::script::idstring("set_texture"))
            .invoke({tvx::script::ScriptValue(tvx::script::idstring(slot)), t});
    };
    set("diffuse_texture", texture);
    EXPECT_EQ(material.textures[tvx::Material::diffuse_texture], &wrapper.held);
    set("no_such_slot", texture);
    set("diffuse_texture", tvx::script::ScriptValue());
    // An empty value clears the slot, whereas a value of another type, tried next, must throw.
    EXPECT_EQ(material.textures[tvx::Material::diffuse_texture], nullptr);
    try {
        set("diffuse_texture", tvx::script::ScriptValue(1.0f));
        ADD_FAILURE() << "a number was taken";
    } catch (const std::exception& error) {
        // The message names both the wrapper type that was wanted and the type that was given.
        EXPECT_EQ(std::string(error.what()), "Value is not of type <TextureWrapper> it is of type <number>");
    }
}

} // namespace
