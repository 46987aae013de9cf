/*
 * Checks which render template a material picks, how it is stored in an object stream, how its
 * shader time runs, and what clones, a render device and scripts see of it. Most tests build a
 * material on the fixture's timer, change its slots or state and read the result back. Loading
 * goes from bytes through an archive into an object database, which resolves references by id.
 * Shader time advances when a test updates the timer, and draws are read back once the scene has
 * ended.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "render/material.h"
#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "scene/camera.h"
#include "scene/clone_manager.h"
#include "scene/render_atom.h"
#include "scene/support/test_objects.h"
#include "scene/texture.h"
#include "script/member_factory.h"
#include "script/script_vector3.h"
#include "script/libraries/timer.h"

using scene_test::Bytes;
using scene_test::read_archive;
using tvx::Material;
using tvx::script::idstring;

namespace {

using scene_test::PlainTexture;

// A render system with the recording device, a texture factory for the
// streams, and a timer the materials follow.
class MaterialTest : public ::testing::Test
{
  protected:
    // The registry maps the type id of a texture record to a factory, so loaded streams yield
    // PlainTexture objects.
    MaterialTest()
    {
        system.device_holder().set_device(&device);
        system.registry().register_type(tvx::type_ids::texture, &tvx::persistent_factory<PlainTexture>);
    }
    // Detaches the device while both objects still exist, as members are destroyed after this
    // body.
    ~MaterialTest() override { system.device_holder().set_device(nullptr); }

    const tvx::RenderTemplate* find(const char* name) { return system.find_template(idstring(name)); }

    // Members are destroyed in reverse order, so the system goes before the device it was given.
    // The timer outlives the materials, which are locals of the test bodies.
    tvx::RecordingRenderDevice device;
    tvx::RenderSystem system;
    tvx::Timer timer;
};

// Builds the body of one material record: the name, twelve zero words, the number of filled slots,
// then a slot and object id pair for each. The test for bad payloads repeats this layout by hand,
// so a format change has to be made in both.
Bytes material_payload(const std::string& name,
                       const std::vector<std::pair<std::uint32_t, std::uint32_t>>& slots)
{
    Bytes b;
    b.text(name).u32(0).u32(0);
    for (int i = 0; i < 8; ++i)
        b.u32(0);
    b.u32(0).u32(0).u32(std::uint32_t(slots.size()));
    for (const auto& [slot, id] : slots)
        b.u32(slot).u32(id);
    return b;
}

} // namespace

TEST_F(MaterialTest, TemplateIsChosenFromTheFilledSlots)
{
    PlainTexture t;
    struct Case
    {
        std::vector<Material::Slot> slots;
        const char* expected;
    };
    // Some slots count only in company: a bump map alone stays with Gouraud, but with a diffuse or
    // reflection texture it picks a bump template. Distortion with self illumination has its own
    // template, while distortion with diffuse gives Gouraud and not Diffuse.
    const Case cases[] = {
        {{}, "Gouraud"},
        {{Material::diffuse_texture}, "Diffuse"},
        {{Material::diffuse_texture, Material::self_illumination_texture}, "DiffuseSelfIllumination"},
        {{Material::diffuse_texture, Material::reflection_texture}, "DiffuseEnvironmentalReflection"},
        {{Material::reflection_texture}, "Reflection"},
        {{Material::bump_normal_texture, Material::reflection_texture}, "EnvironmentalReflectionBump"},
        {{Material::bump_normal_texture, Material::diffuse_texture}, "DiffuseBump"},
        {{Material::bump_normal_texture}, "Gouraud"},
        {{Material::distorsion_texture, Material::self_illumination_texture},
         "EMBMDistortedSelfIllumination"},
        {{Material::distorsion_texture, Material::diffuse_texture}, "Gouraud"},
        {{Material::specular_texture}, "Gouraud"},
    };
    for (const Case& c : cases) {
        Material material(&timer);
        for (Material::Slot slot : c.slots)
            material.textures[slot] = &t;
        EXPECT_EQ(material.select_render_template(), find(c.expected)) << c.expected;
    }

    // No slot is filled, so Sprite can come only from the name. An unknown name gives Gouraud.
    Material named(&timer);
    named.render_template = idstring("Sprite");
    EXPECT_EQ(named.select_render_template(), find("Sprite"));
    named.render_template = idstring("NoSuchTemplate");
    EXPECT_EQ(named.select_render_template(), find("Gouraud"));
}

TEST_F(MaterialTest, LoadsAndSavesTextureSlotsThroughTheObjectDatabase)
{
    // The texture comes after the material that refers to it.
    Bytes stream;
    // The leading number is the record count; each record has a type, an id and a body. Slots 0
    // and 6 both refer to id 2, which does not exist yet when the material is read, so references
    // must be settled later.
    stream.u32(3)
        .record(tvx::type_ids::material, 1, material_payload("rock", {{0, 2}, {6, 2}}))
        .record(tvx::type_ids::texture, 2, Bytes().text("rock.tga"))
        .record(tvx::type_ids::material_group, 3, Bytes().u32(3).u32(1).u32(0).u32(2));
    tvx::ObjectDatabase db;
    tvx::Archive in = read_archive(stream.data);
    db.load_content(in);
    ASSERT_EQ(db.objects.size(), 3u);
    auto* material = dynamic_cast<Material*>(db.objects[0]);
    auto* texture = dynamic_cast<tvx::Texture*>(db.objects[1]);
    auto* group = dynamic_cast<tvx::MaterialGroup*>(db.objects[2]);
    ASSERT_TRUE(material && texture && group);
    EXPECT_EQ(material->name, idstring("rock"));
    EXPECT_EQ(material->textures[Material::diffuse_texture], texture);
    EXPECT_EQ(material->textures[Material::reflection_texture], texture);
    EXPECT_EQ(material->select_render_template(), find("DiffuseEnvironmentalReflection"));
    // A reference to a texture that is no material leaves the entry null.
    EXPECT_EQ(group->materials, (std::vector<Material*>{material, nullptr, nullptr}));

    // Saving writes the same payload back.
    tvx::Archive out = scene_test::write_archive();
    tvx::ObjectDatabaseWriter::save_content(out, std::vector<tvx::PersistentObject*>{material, texture});
    // A second database creates new objects, so the slots are compared with its own texture at
    // index 1.
    tvx::ObjectDatabase again;
    tvx::Archive back = read_archive(scene_test::bytes_of(out));
    again.load_content(back);
    auto* reloaded = dynamic_cast<Material*>(again.objects.at(0));
    ASSERT_NE(reloaded, nullptr);
    EXPECT_EQ(reloaded->textures[Material::diffuse_texture], again.objects.at(1));
    EXPECT_EQ(reloaded->textures[Material::reflection_texture], again.objects.at(1));
    EXPECT_EQ(reloaded->textures[Material::self_illumination_texture], nullptr);
}

TEST_F(MaterialTest, BadPayloadsAreRejectedWithClearErrors)
{
    struct Case
    {
        Bytes payload;
        const char* message;
    };
    // Claims 0x10000000 pairs, over 268 million, with none behind it, so the count itself has to
    // be refused.
    Bytes huge_count;
    huge_count.text("m").u32(0).u32(0);
    for (int i = 0; i < 8; ++i)
        huge_count.u32(0);
    huge_count.u32(0).u32(0).u32(0x10000000);
    // Read as a signed index, 0xffffffff would be -1 and pass a check of the upper bound alone.
    const Case cases[] = {
        {material_payload("m", {{14, 2}}), "[Material] invalid texture slot 14"},
        {material_payload("m", {{0xffffffff, 2}}), "[Material] invalid texture slot"},
        {huge_count, "Material texture slots"},
    };
    for (const Case& c : cases) {
        // The texture record gives id 2 a real target, so the error cannot come from a dangling
        // reference.
        Bytes stream;
        stream.u32(2)
            .record(tvx::type_ids::texture, 2, Bytes().text("t"))
            .record(tvx::type_ids::material, 1, c.payload);
        tvx::ObjectDatabase db;
        tvx::Archive in = read_archive(stream.data);
        // Caught by hand because the message matters. ADD_FAILURE records a missing error without
        // throwing, so the handler below does not see it.
        try {
            db.load_content(in);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST_F(MaterialTest, EqualityComparesTemplatesAndFilledSlots)
{
    PlainTexture a, b, atlas;
    tvx::AtlasSubTexture part_1, part_2;
    part_1.parent = &atlas;
    part_2.parent = &atlas;
    Material left(&timer), right(&timer);
    left.textures[0] = &a;
    right.textures[0] = &a;
    EXPECT_TRUE(left.equals(right));
    right.textures[3] = &b; // filled on one side only
    // Slots are compared where both sides fill them, so b in slot 3 changes nothing while the
    // template stays the same.
    EXPECT_TRUE(left.equals(right));
    right.textures[0] = &b;
    EXPECT_FALSE(left.equals(right));
    left.textures[0] = &part_1;
    right.textures[0] = &part_2;
    // Two different parts of one atlas count as equal, since their parent texture is the same.
    EXPECT_TRUE(left.equals(right));
    right.textures[2] = &b; // selects another template
    EXPECT_FALSE(left.equals(right));
}

TEST_F(MaterialTest, ShaderTimeRunsWithTheTimerAndCanBeControlled)
{
    Material material(&timer);
    const idstring time("time");
    // update takes an elapsed step, not an absolute time, so the steps add up. A new material is
    // already playing at rate 1, which gives 2.
    timer.update(2.0f);
    EXPECT_TRUE(material.is_playing());
    EXPECT_FLOAT_EQ(material.float_value(time), 2.0f);
    // stop returns the time to 0 and holds it there, whereas pause further down keeps the time
    // reached.
    material.stop();
    timer.update(1.0f);
    EXPECT_FLOAT_EQ(material.float_value(time), 0.0f);
    // The argument is the rate: one second at rate 2 gives 0 + 2 * 1 = 2.
    material.play(2.0f);
    timer.update(1.0f);
    EXPECT_FLOAT_EQ(material.float_value(time), 2.0f);
    material.pause();
    timer.update(1.0f);
    EXPECT_FLOAT_EQ(material.float_value(time), 2.0f);
    material.set_time(10.0f);
    // A negative rate runs backwards from the time just set and does not halt at 0: 10 - 12 = -2.
    material.play(-1.0f);
    timer.update(12.0f);
    EXPECT_FLOAT_EQ(material.float_value(time), -2.0f);
    EXPECT_EQ(material.variable_kind(time), tvx::CustomSP::kind_float);
    EXPECT_EQ(material.variable_kind(idstring("gloss")), tvx::CustomSP::kind_absent);
}

TEST_F(MaterialTest, UniqueClonesKeepTheirOwnShaderTime)
{
    Material material(&timer);
    material.unique = true;
    PlainTexture texture;
    material.textures[0] = &texture;
    // Moves the time before cloning, so the copy is seen to take over 5 and not start at 0.
    timer.update(5.0f);

    tvx::CloneManager cloner;
    const std::uint32_t batch = cloner.clone({&material});
    ASSERT_NE(cloner.batch(batch), nullptr);
    auto* copy = dynamic_cast<Material*>(cloner.batch(batch)->at(0).object);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy, &material);
    EXPECT_EQ(copy->textures[0], &texture) << "textures are shared";
    // Separates the two: with a shared clock the copy would drop to 0 as well.
    material.stop();
    EXPECT_FLOAT_EQ(material.float_value(idstring("time")), 0.0f);
    EXPECT_FLOAT_EQ(copy->float_value(idstring("time")), 5.0f) << "the clone follows its own time";

    // Materials that are not unique are shared by clones.
    Material shared(&timer);
    const std::uint32_t shared_batch = cloner.clone({&shared});
    EXPECT_EQ(cloner.batch(shared_batch)->at(0).object, &shared);
    EXPECT_FALSE(cloner.batch(shared_batch)->at(0).owned);
}

TEST_F(MaterialTest, DrawsThroughTheDeviceWithItsTemplateAndFacets)
{
    PlainTexture texture;
    Material material(&timer);
    material.textures[Material::diffuse_texture] = &texture;
    material.clip_planes = {0.0f, 1.0f, 0.0f, -2.0f};
    material.diffuse_color[0] = 0.5f;
    Material::Shader shader(&material);

    tvx::RenderAtom atom;
    atom.render_template = material.select_render_template();
    atom.parameters = &shader;
    atom.primitive_kind = 3;
    atom.primitive_count = 1;
    // Atoms are submitted between begin_scene and end_scene, and the draws are read after the
    // frame is closed.
    device.begin_scene();
    device.submit_atom(atom);
    device.end_scene();
    const auto& draws = device.last_frame_draws(0);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].render_template, find("Diffuse"));
    EXPECT_EQ(draws[0].method, system.database().method(idstring("GouraudDiffuse")));
    tvx::ShaderParameterSource* parameters = draws[0].parameters;
    ASSERT_EQ(parameters, &shader);
    EXPECT_EQ(parameters->texture(Material::diffuse_texture), &texture);
    // A slot number out of range gives null; loading refuses the same number with an error.
    EXPECT_EQ(parameters->texture(14), nullptr);
    EXPECT_EQ(parameters->custom(), &material);
    ASSERT_NE(parameters->rasterizer(), nullptr);
    EXPECT_EQ(parameters->rasterizer()->clip_planes(), material.clip_planes);
    EXPECT_EQ(parameters->rasterizer()->destination_blend(), 0u);
    EXPECT_EQ(parameters->linear_fog(), nullptr);
    EXPECT_EQ(shader.diffuse_color()[0], 0.5f);

    // The transform facet: no object matrix; the view and projection of the
    // current camera of the global render settings.
    tvx::RenderSettings settings;
    // The settings are handed over before they have a camera, so the transform facet has to look
    // it up when asked.
    device.set_render_settings(&settings);
    tvx::Camera camera;
    camera.set_local_position({3.0f, 4.0f, 5.0f});
    camera.far_range = 500.0f;
    // Works out view and projection from the position and range set before it.
    camera.update();
    settings.camera = &camera;
    ASSERT_NE(parameters->transform(), nullptr);
    EXPECT_EQ(parameters->transform()->world_matrix(), tvx::Matrix4::identity());
    EXPECT_EQ(parameters->transform()->view_matrix(), camera.view);
    EXPECT_EQ(parameters->transform()->projection_matrix(), camera.projection);
    // Guards the comparisons above, which would also hold if both sides were still identity.
    EXPECT_NE(camera.projection, tvx::Matrix4::identity());
    EXPECT_NE(camera.view, tvx::Matrix4::identity());
    // settings is local while the device belongs to the fixture, so the pointer is withdrawn
    // before it dangles.
    device.set_render_settings(nullptr);
}

TEST(MaterialScript, AMaterialIsAScriptSourceOfItsOwnType)
{
    Material material;
    const tvx::script::ScriptValue value(static_cast<tvx::script::LibraryHelper*>(&material));
    EXPECT_EQ(value.type_name(), "<Material>");
    // The value was made from another base class, whose address may differ, so the cast must give
    // the same pointer as the C++ conversion.
    EXPECT_EQ(tvx::script::value_cast<tvx::CustomShaderParameterSource*>(value),
              static_cast<tvx::CustomShaderParameterSource*>(&material));
    value.member(idstring("stop")).invoke({});
    EXPECT_FALSE(value.member(idstring("is_playing")).invoke({}).to_boolean());
    EXPECT_EQ(value.member(idstring("get_variable"))
                  .invoke({tvx::script::ScriptValue(idstring("time"))})
                  .to_number(),
              0.0f);
}

TEST(MaterialScript, TemplateNameAndDiffuseColourMembers)
{
    Material material;
    material.name = idstring("stone");
    const tvx::script::ScriptValue value(static_cast<tvx::script::LibraryHelper*>(&material));
    auto call = [&](const char* member, tvx::script::ScriptValueVector args = {}) {
        return value.member(idstring(member)).invoke(args);
    };
    EXPECT_EQ(call("name").to_idstring(), idstring("stone"));
    EXPECT_EQ(call("render_template").to_idstring(), idstring());
    call("set_render_template", {tvx::script::ScriptValue(idstring("Diffuse"))});
    EXPECT_EQ(material.render_template, idstring("Diffuse"));
    EXPECT_EQ(call("render_template").to_idstring(), idstring("Diffuse"));

    // Every whole channel value reads back as itself or, from the float
    // scale, one less; never more.
    for (int v = 0; v <= 255; ++v) {
        // f goes to red and alpha and 255 - f to green, so v = 100 checks 100 and 155 in one pass.
        // Red and alpha get the same number and must therefore read back equal.
        const float f = static_cast<float>(v);
        call("set_diffuse_color",
             {tvx::script::ScriptValue(tvx::Vector3{f, 255.0f - f, 0.0f}), tvx::script::ScriptValue(f)});
        const tvx::Vector3 rgb = tvx::script::value_cast<tvx::Vector3>(call("diffuse_color"));
        const float alpha = call("diffuse_color_alpha").to_number();
        EXPECT_TRUE(rgb.x == f || rgb.x == f - 1.0f) << v;
        EXPECT_TRUE(rgb.y == 255.0f - f || rgb.y == 254.0f - f) << v;
        EXPECT_EQ(rgb.z, 0.0f);
        EXPECT_EQ(alpha, rgb.x) << v;
    }
    call("set_diffuse_color",
         {tvx::script::ScriptValue(tvx::Vector3{255.0f, 0.0f, 0.0f}), tvx::script::ScriptValue(255.0f)});
    EXPECT_NEAR(material.diffuse_color[0], 1.0f, 1e-6f);
    EXPECT_NEAR(material.diffuse_color[3], 1.0f, 1e-6f);
    // Values far out of range read back without overflow.
    call("set_diffuse_color",
         {tvx::script::ScriptValue(tvx::Vector3{1e30f, -1e30f, 0.0f}), tvx::script::ScriptValue(1e30f)});
    // 1e30 fits no built-in integer type, so cutting to a whole number through one would not give
    // this result.
    EXPECT_GT(call("diffuse_color_alpha").to_number(), 1e20f);
    // Wrong argument counts are script errors.
    EXPECT_ANY_THROW(call("set_diffuse_color", {tvx::script::ScriptValue(1.0f)}));
    // Both calls are one argument short: the colour setter takes a vector and an alpha, the
    // template setter a name.
    EXPECT_ANY_THROW(call("set_render_template"));
}
