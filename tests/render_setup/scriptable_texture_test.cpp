// Script textures and render targets: what create_texture makes of its
// arguments, the script identity of the three wrapper classes, the device
// calls of `clear` and `set_dimension`, and the hand-over to the owner when
// the last script reference goes.
#include "render_setup/scriptable_texture.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/material.h"
#include "render/render_settings.h"
#include "scene/texture.h"
#include "script/script_errors.h"
#include "support/script_error_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using test_support::error_text;
using tvx::ScriptableRenderTarget;
using tvx::ScriptableTexture;
using tvx::ScriptableTextureBase;
using tvx::script::idstring;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

// Keeps, in order, the device calls that the wrappers make.
class CallLogDevice : public tvx::EmptyRenderDevice
{
  public:
    // The colour is kept as well as logged, because clear_colour() has to give back the one in
    // force before a wrapper's clear for that clear to restore it.
    void set_clear_colour(std::uint32_t argb) override
    {
        log.push_back("colour " + hex(argb));
        colour = argb;
    }
    std::uint32_t clear_colour() override { return colour; }
    void set_render_target(std::uint32_t index, tvx::Texture* target) override
    {
        log.push_back("target " + std::to_string(index) + " " + name_of(target));
    }
    void clear(std::uint32_t flags) override { log.push_back("clear " + std::to_string(flags)); }
    // Size and format are read at the moment of the call, so the log shows whether a wrapper had
    // already stored its new size when it handed the texture over. The texture must have an
    // image_info, as the pointer is used unchecked.
    void allocate_texture(tvx::Texture* texture) override
    {
        const tvx::ImageInfo* info = texture->image_info();
        log.push_back("upload " + name_of(texture) + " " + std::to_string(info->width) + "x" +
                      std::to_string(info->height) + " format " + std::to_string(info->format));
    }
    void forget_texture(tvx::Texture* texture) override { log.push_back("forget " + name_of(texture)); }
    std::uint32_t max_texture_side() override { return longest; }

    static std::string hex(std::uint32_t value)
    {
        char text[16];
        // Eight digits and the terminating zero take 9 of the 16 characters; smaller values are
        // padded, so 0x7F becomes "0000007F".
        std::snprintf(text, sizeof text, "%08X", value);
        return text;
    }
    // Looks the texture up by address in names. Null gives "none" and an unlisted texture "other",
    // so a test that expects a certain name has to fill names before the call it logs.
    std::string name_of(const tvx::Texture* texture) const
    {
        if (texture == nullptr)
            return "none";
        for (const auto& [known, name] : names)
            if (known == texture)
                return name;
        return "other";
    }

    std::vector<std::string> log;
    std::uint32_t colour = 0;
    // The longest texture side the device tells; 0 tells none.
    std::uint32_t longest = 0;
    // Borrowed addresses, compared but not dereferenced here, so an entry does not keep its
    // texture alive.
    std::vector<std::pair<const tvx::Texture*, std::string>> names;
};

// A texture database that knows one plain and one cube texture.
class FakeTextureDatabase : public tvx::TextureDatabaseLookup
{
  public:
    // The question is recorded before it is answered, so misses are in the list too. A request for
    // "sky" of kind 1 with upload reads "sky 1 upload". What is returned points to members of this
    // object, so the caller must not delete it.
    tvx::Texture* find_texture(idstring name, int kind, bool upload) override
    {
        asked.push_back(name.str() + " " + std::to_string(kind) + (upload ? " upload" : ""));
        if (name.str() == "known" && kind == 0)
            return &plain;
        if (name.str() == "known" && kind == 1)
            return &cube;
        return nullptr;
    }
    bool enforce_texture_sets() const override { return false; }

    std::vector<std::string> asked;
    tvx::SimpleTexture plain;
    tvx::CubicTexture cube;
};

// Installs the fake device and database around each test. Both are held elsewhere by pointer, so
// TearDown has to take them out again while these members still exist.
class ScriptableTextures : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        holder.set_device(&device);
        device.set_render_settings(&settings);
        tvx::set_texture_database(&database);
    }
    void TearDown() override
    {
        // The database is installed for the whole program, not per fixture; left in place, the
        // pointer would outlive the member it points to and reach later tests.
        tvx::set_texture_database(nullptr);
        holder.set_device(nullptr);
    }

    // Finds the member by name through a script value, so that invoking it goes the way a script
    // call does, argument checks and number conversion included, and not straight to the C++
    // method.
    static ScriptValue member_of(tvx::script::LibraryHelper& object, const char* name)
    {
        return ScriptValue(&object).member(idstring(name));
    }

    tvx::RenderDeviceHolder holder;
    CallLogDevice device;
    tvx::RenderSettings settings;
    FakeTextureDatabase database;
};

// Arguments that name nothing makeable give a null wrapper and no error. The kind is compared
// case-sensitively, and both kinds need all three arguments. A texture whose file does not exist
// still gets a wrapper with a texture in it.
TEST_F(ScriptableTextures, CreateMakesWhatItsArgumentsName)
{
    struct Case
    {
        const char* what;
        ScriptValueVector args;
        std::uint32_t type_id; // 0: nothing made
    };
    const Case cases[] = {
        {"no argument", {}, 0},
        {"render target",
         {ScriptValue("render_target"), ScriptValue(256.9f), ScriptValue(128.2f)},
         ScriptableRenderTarget::script_class_id},
        {"texture",
         {ScriptValue("texture"), ScriptValue("missing_file"), ScriptValue(0.0f)},
         ScriptableTexture::script_class_id},
        {"case matters", {ScriptValue("Render_Target"), ScriptValue(4.0f), ScriptValue(4.0f)}, 0},
        {"another kind", {ScriptValue("picture"), ScriptValue(4.0f), ScriptValue(4.0f)}, 0},
        {"render target without height", {ScriptValue("render_target"), ScriptValue(4.0f)}, 0},
        {"texture without kind", {ScriptValue("texture"), ScriptValue("name")}, 0},
        {"kind alone", {ScriptValue("texture")}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ScriptableTextureBase> made = ScriptableTexture::create(c.args);
        if (c.type_id == 0) {
            EXPECT_EQ(made, nullptr);
            continue;
        }
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->type_id(), c.type_id);
        ASSERT_NE(made->texture(), nullptr);
    }
    // Fractions are cut toward zero; the device picks the format; nothing
    // is handed to the device yet.
    device.log.clear();
    // 256.9 x 128.2 becomes 256 x 128. The log was emptied just before, since making the texture
    // in the loop may have written to it, so an empty log now speaks for this render target alone.
    auto made =
        ScriptableTexture::create({ScriptValue("render_target"), ScriptValue(256.9f), ScriptValue(128.2f)});
    const tvx::ImageInfo* info = made->texture()->image_info();
    EXPECT_EQ(*info, (tvx::ImageInfo{27, 256, 128}));
    EXPECT_TRUE(device.log.empty());
}

// The device tells no longest side here, so 8192 is the bound and 8193 the first size beyond it.
// NaN and 1e20 have no 32-bit integer value, so they must end in the same error and not in some
// arbitrary converted size.
TEST_F(ScriptableTextures, RenderTargetSizesOutOfRangeAreRefused)
{
    for (const std::pair<float, float>& size : std::vector<std::pair<float, float>>{
             {0.0f, 4.0f}, {4.0f, -1.0f}, {8193.0f, 4.0f}, {std::nanf(""), 4.0f}, {4.0f, 1e20f}}) {
        SCOPED_TRACE(std::to_string(size.first) + " x " + std::to_string(size.second));
        const std::string text = error_text([&] {
            ScriptableTexture::create(
                {ScriptValue("render_target"), ScriptValue(size.first), ScriptValue(size.second)});
        });
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the text begins with the prefix. The numbers after it are left open, as NaN and 1e20
        // have no plain integer form to expect.
        EXPECT_EQ(text.rfind("[ScriptableRenderTarget] Size out of range: ", 0), 0u) << text;
    }
    // 8192 x 1 shows that both ends of the range are allowed. The refused resize must throw before
    // it touches the stored size, which is why the old one is still there afterwards.
    ScriptableRenderTarget target(8192, 1);
    EXPECT_THROW(target.set_dimension(0, 8), tvx::script::TSError);
    EXPECT_EQ(*target.texture()->image_info(), (tvx::ImageInfo{27, 8192, 1}));
}

// The longest side is the device's: a device that makes 32768-pixel
// textures takes a 20000-pixel target, one of 4096 refuses 4097, and 8192
// bounds where the device tells none (or there is no device).
TEST_F(ScriptableTextures, RenderTargetSidesAreBoundByTheDevicesLongestSide)
{
    struct Case
    {
        // What the device answers for its longest side; 0 means that it does not tell.
        std::uint32_t told;
        bool with_device;
        std::int32_t width, height;
        const char* error; // "(no error)": made
    };
    const Case cases[] = {
        {32768, true, 20000, 1, "(no error)"},
        {32768, true, 32768, 32768, "(no error)"},
        {32768, true, 1, 32769, "[ScriptableRenderTarget] Size out of range: 1 x 32769 (each side 1 to 32768)"},
        {4096, true, 4096, 4096, "(no error)"},
        {4096, true, 4097, 16, "[ScriptableRenderTarget] Size out of range: 4097 x 16 (each side 1 to 4096)"},
        {0, true, 8192, 8192, "(no error)"},
        {0, true, 16384, 1, "[ScriptableRenderTarget] Size out of range: 16384 x 1 (each side 1 to 8192)"},
        {0, false, 8193, 1, "[ScriptableRenderTarget] Size out of range: 8193 x 1 (each side 1 to 8192)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.told) + (c.with_device ? "" : " no device") + ": " +
                     std::to_string(c.width) + " x " + std::to_string(c.height));
        device.longest = c.told;
        // The bound has to be looked up at each call, since the device and its answer change
        // between cases while the fixture stays the same.
        holder.set_device(c.with_device ? &device : nullptr);
        // The target is made inside the lambda so that an error from the constructor is caught as
        // text. The size check in it runs only when construction succeeded; otherwise the text
        // alone decides the case.
        std::string text = error_text([&] {
            ScriptableRenderTarget made(c.width, c.height);
            EXPECT_EQ(*made.texture()->image_info(),
                      (tvx::ImageInfo{27, std::uint32_t(c.width), std::uint32_t(c.height)}));
        });
        EXPECT_EQ(text, c.error);
        // set_dimension is bound alike, and a refused size changes nothing.
        ScriptableRenderTarget resized(2, 2);
        // The same text is expected as from the constructor, so a change to the bound or to the
        // wording has to reach both ways of giving a size.
        text = error_text([&] { resized.set_dimension(c.width, c.height); });
        EXPECT_EQ(text, c.error);
        // A refused size leaves the 2 x 2 the target was made with; an accepted one replaces it.
        const tvx::ImageInfo expected =
            std::string(c.error) != "(no error)" ? tvx::ImageInfo{27, 2, 2} : tvx::ImageInfo{27, std::uint32_t(c.width), std::uint32_t(c.height)};
        EXPECT_EQ(*resized.texture()->image_info(), expected);
    }
    // The last case ran without a device, so the fixture's own is put back.
    holder.set_device(&device);
}

// The ids and type names are written out as literals, so that a change to a class constant fails
// here and does not pass by being compared with itself.
TEST_F(ScriptableTextures, TheThreeClassesAnswerTheirScriptIdentity)
{
    struct Case
    {
        ScriptableTextureBase* wrapper;
        const char* type_name;
        std::uint32_t own_id;
    };
    ScriptableTextureBase base;
    ScriptableRenderTarget target(8, 8);
    ScriptableTexture texture;
    const std::uint32_t wrapper_id = 0x12B02212;
    const Case cases[] = {{&base, "<TextureWrapper>", wrapper_id},
                          {&target, "<ScriptableRenderTarget>", 0x6A5E217E},
                          {&texture, "<ScriptableTexture>", 0x4A63072D}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type_name);
        EXPECT_EQ(c.wrapper->type_name(), c.type_name);
        EXPECT_EQ(c.wrapper->type_id(), c.own_id);
        EXPECT_TRUE(c.wrapper->is_a(c.own_id));
        EXPECT_TRUE(c.wrapper->is_a(wrapper_id));
        // An id that none of the three classes answers to: is_a must say no and cast must give
        // null, not the unconverted object.
        EXPECT_FALSE(c.wrapper->is_a(0x40092649));
        // The expected pointer is converted to the interface first, because the address of a base
        // part can differ from that of the whole object when a class has several bases.
        EXPECT_EQ(c.wrapper->cast(c.own_id), static_cast<tvx::script::ScriptInterface*>(c.wrapper));
        EXPECT_EQ(c.wrapper->cast(wrapper_id), static_cast<tvx::script::ScriptInterface*>(c.wrapper));
        EXPECT_EQ(c.wrapper->cast(0x40092649), nullptr);
    }
    EXPECT_EQ(base.texture(), nullptr);
    EXPECT_EQ(texture.texture(), nullptr) << "nothing loaded yet";
    // The texture is a member of the wrapper, so it has the wrapper's lifetime and nobody else may
    // delete it.
    EXPECT_EQ(target.texture(), &target.target);
    // A render target is a texture wrapper to members that take one.
    EXPECT_EQ(tvx::script::value_cast<tvx::TextureWrapper*>(ScriptValue(&target)),
              static_cast<tvx::TextureWrapper*>(&target));

    tvx::script::MemberTable* members = target.member_set();
    // The size is asserted first because the entries are then read by index; their order is part
    // of what is checked. The keys are idstring indices, not texts.
    ASSERT_EQ(members->size(), 2u);
    EXPECT_EQ(members->entries[0].key, idstring("set_dimension").index());
    EXPECT_EQ(members->entries[1].key, idstring("clear").index());
    EXPECT_EQ(texture.member_set()->size(), 0u);
    EXPECT_EQ(base.member_set()->size(), 0u);
}

TEST_F(ScriptableTextures, ClearPacksTheClampedColourAndPutsTheDeviceBack)
{
    ScriptableRenderTarget target(16, 16);
    tvx::SimpleRenderTarget scene_target;
    device.names = {{&target.target, "script"}, {&scene_target, "scene"}};
    struct Case
    {
        const char* what;
        float r, g, b, a;
        const char* colour;
        tvx::Texture* current;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"clamped and truncated", 2.0f, -1.0f, 0.5f, 1.0f, "FFFF007F", nullptr},
        {"NaN is 0", nan, 1.0f, nan, 0.25f, "3F00FF00", &scene_target},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The render settings tell which target is bound at the moment; clear has to bind that one
        // again, also when it is null.
        settings.render_target = c.current;
        device.colour = 0x11223344;
        device.log.clear();
        target.clear(c.r, c.g, c.b, c.a);
        // The order matters: colour and target must be set before the clear, or it would fill the
        // wrong surface or use the old colour. Afterwards the colour 11223344 and the previous
        // target come back, so that drawing in progress goes on unchanged.
        const std::vector<std::string> expected = {"colour " + std::string(c.colour), "target 0 script",
                                                   "clear 1", "colour 11223344",
                                                   "target 0 " + device.name_of(c.current)};
        EXPECT_EQ(device.log, expected);
        EXPECT_EQ(device.colour, 0x11223344u);
    }
    // The last case left the address of a local target in the fixture's settings, which outlive
    // it.
    settings.render_target = nullptr;
}

// The old surface is forgotten before the new one is uploaded, and the upload already sees 64 x
// 32. Reversed, the device would be told to drop the surface it had just made.
TEST_F(ScriptableTextures, SetDimensionRemakesTheDeviceSurfaceAtTheNewSize)
{
    ScriptableRenderTarget target(16, 16);
    device.names = {{&target.target, "script"}};
    target.set_dimension(64, 32);
    EXPECT_EQ(device.log, (std::vector<std::string>{"forget script", "upload script 64x32 format 27"}));
    EXPECT_EQ(*target.texture()->image_info(), (tvx::ImageInfo{27, 64, 32}));
}

TEST_F(ScriptableTextures, ScriptMembersCheckTheirArgumentsAndTruncate)
{
    ScriptableRenderTarget target(16, 16);
    device.names = {{&target.target, "script"}};
    // Script numbers are floats: 20.9 and 10.1 are cut to 20 and 10, not rounded.
    member_of(target, "set_dimension").invoke({ScriptValue(20.9f), ScriptValue(10.1f)});
    EXPECT_EQ(*target.texture()->image_info(), (tvx::ImageInfo{27, 20, 10}));
    // The whole message is compared, so the type name and the list of expected argument types in
    // it are fixed as well. Two arguments are given where clear takes four.
    EXPECT_EQ(error_text([&] {
                  member_of(target, "clear").invoke({ScriptValue(1.0f), ScriptValue(1.0f)});
              }),
              "To few arguments to: <ScriptableRenderTarget>.<member(number, number, number, number)>");
    EXPECT_EQ(error_text([&] { member_of(target, "set_dimension").invoke({ScriptValue(1.0f)}); }),
              "To few arguments to: <ScriptableRenderTarget>.<member(number, number)>");
}

// The third argument picks the kind of texture and with it the database's kind number. Exactly
// "cubemap" asks for 1; a number, another text or "CUBEMAP" falls back to the plain kind 0.
// "volumemap" goes to the loader without asking the database.
TEST_F(ScriptableTextures, TexturesAskTheDatabaseByKind)
{
    struct Case
    {
        const char* name;
        // A script value and not a string, since scripts may pass a number here too.
        ScriptValue kind;
        const char* asked; // empty: the database is not asked
        std::uint32_t made_type;
        bool from_database;
    };
    const Case cases[] = {
        {"known", ScriptValue("cubemap"), "known 1 upload", tvx::type_ids::cubic_texture, true},
        {"known", ScriptValue(0.0f), "known 0 upload", tvx::type_ids::simple_texture, true},
        {"known", ScriptValue("CUBEMAP"), "known 0 upload", tvx::type_ids::simple_texture, true},
        {"stone", ScriptValue("anything"), "stone 0 upload", tvx::type_ids::simple_texture, false},
        {"sky", ScriptValue("cubemap"), "sky 1 upload", tvx::type_ids::cubic_texture, false},
        {"a;b;c", ScriptValue("volumemap"), "", tvx::type_ids::volumetric_texture, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.kind.to_string());
        database.asked.clear();
        device.log.clear();
        auto made = ScriptableTexture::create({ScriptValue("texture"), ScriptValue(c.name), c.kind});
        ASSERT_NE(made, nullptr);
        // An empty text stands for no question at all, so the expected list is then empty and not
        // a list holding one empty string.
        EXPECT_EQ(database.asked,
                  c.asked[0] ? std::vector<std::string>{c.asked} : std::vector<std::string>{});
        tvx::Texture* texture = made->texture();
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(texture->type_id(), c.made_type);
        // The static cast holds because create was given "texture", the kind that makes a
        // ScriptableTexture; the loader is a member of that class and not of the base.
        auto* loaded = static_cast<ScriptableTexture*>(made.get());
        if (c.from_database) {
            // The database's texture: not the wrapper's, not uploaded here.
            EXPECT_TRUE(loaded->loader.objects().empty());
            EXPECT_TRUE(device.log.empty());
        } else {
            // The name is kept as given, even the whole "a;b;c" of the volume case.
            EXPECT_EQ(texture->name.str(), c.name);
            // The loaded texture is the last object the wrapper's loader holds, so it belongs to
            // the wrapper, unlike one found in the database.
            EXPECT_EQ(loaded->loader.objects().back().get(), static_cast<tvx::PersistentObject*>(texture));
            ASSERT_EQ(device.log.size(), 1u);
            // Only the start is compared: the texture is not in names, and its size and format are
            // not this test's concern.
            EXPECT_EQ(device.log[0].rfind("upload", 0), 0u);
        }
    }
    // With no database installed every name is loaded as a file.
    tvx::set_texture_database(nullptr);
    // "known" is a name the database would have answered with its plain texture, so getting a
    // different one proves that it was not used.
    auto plain = ScriptableTexture::create({ScriptValue("texture"), ScriptValue("known"), ScriptValue(0.0f)});
    ASSERT_NE(plain, nullptr);
    EXPECT_NE(plain->texture(), &database.plain);
}

// Two script values refer to the wrapper, yet the owner must hear of it once, when the second of
// them goes. The callback receives the bare pointer and here just records it; the unique_ptr still
// owns the wrapper, so a callback that deleted it would delete it twice.
TEST_F(ScriptableTextures, TheLastScriptReferenceHandsTheWrapperToItsOwner)
{
    std::vector<ScriptableTextureBase*> released;
    auto target = std::make_unique<ScriptableRenderTarget>(4, 4);
    {
        ScriptValue value = target->script_value();
        ScriptValue copy = value;
        // Set while references already exist: the callback is looked up when the last one goes,
        // not when the first is made.
        target->on_released = [&](ScriptableTextureBase* wrapper) { released.push_back(wrapper); };
    }
    EXPECT_EQ(released, std::vector<ScriptableTextureBase*>{target.get()});

    // Without an owner nothing happens, and the wrapper can be referenced
    // again.
    ScriptableTexture texture;
    {
        ScriptValue value = texture.script_value();
    }
    // The count fell to zero once already, and a new reference must still give a usable value.
    ScriptValue again = texture.script_value();
    EXPECT_TRUE(again.to_boolean());
}

// Materials keep the textures that scripts give them; a wrapper that goes
// takes its own texture out of them, so that none is drawn after it was
// deleted.
TEST_F(ScriptableTextures, MaterialsLetGoOfTheTexturesOfDeletedWrappers)
{
    const idstring diffuse("diffuse_texture"), opacity("opacity_texture");
    tvx::Material material;
    auto target = std::make_unique<ScriptableRenderTarget>(8, 8);
    material.script_set_texture(diffuse, target.get());
    material.script_set_texture(opacity, target.get());
    // The copy is made after the textures were given, so it holds addresses the script never set
    // on it directly. The wrapper has to be taken out of it as well.
    tvx::Material copy(material);
    // Without this check the null expected later would also pass for a copy that never took the
    // texture over.
    ASSERT_EQ(copy.textures[tvx::Material::diffuse_texture], &target->target);

    auto from_database =
        ScriptableTexture::create({ScriptValue("texture"), ScriptValue("known"), ScriptValue(0.0f)});
    auto from_file =
        ScriptableTexture::create({ScriptValue("texture"), ScriptValue("stone"), ScriptValue(0.0f)});
    tvx::Material other;
    other.script_set_texture(diffuse, from_database.get());
    other.script_set_texture(opacity, from_file.get());

    // The wrappers go while all three materials are still alive, since a material left with the
    // old address is what this test looks for.
    target.reset();
    from_database.reset();
    from_file.reset();
    // Both slots held the same texture, so clearing has to go through every slot and not stop at
    // the first match.
    for (const tvx::Material* m : {&material, &copy}) {
        EXPECT_EQ(m->textures[tvx::Material::diffuse_texture], nullptr);
        EXPECT_EQ(m->textures[tvx::Material::opacity_texture], nullptr);
    }
    // The database's texture is not the wrapper's: it stays.
    EXPECT_EQ(other.textures[tvx::Material::diffuse_texture], &database.plain);
    // The file's texture was owned by the wrapper's loader and went with it, so its slot is
    // emptied although the other slot of the same material keeps its texture.
    EXPECT_EQ(other.textures[tvx::Material::opacity_texture], nullptr);
}

} // namespace
