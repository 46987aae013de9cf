/*
 * Checks that a single field list drives reading, writing and printing of a class. Each sample
 * struct has a static fields() that passes its members to a visitor in stored order, and
 * write_fields, read_fields and print_fields supply the visitor. References travel as ids: a
 * ReferenceMap assigns them before writing, and on reading the slots wait until the id is
 * registered. The layout tests at the end do the same for real scene classes, comparing their
 * payloads with bytes spelled out by hand.
 */
#include "scene/persistent_fields.h"

#include "scene/animatable.h"
#include "scene/bones.h"
#include "scene/camera.h"
#include "scene/controller.h"
#include "scene/derived_producers.h"
#include "scene/geometry.h"
#include "scene/light.h"
#include "scene/object3d.h"
#include "scene/rotation_controller.h"
#include "scene/sound_source.h"
#include "scene/support/field_layout_check.h"
#include "scene/support/test_objects.h"
#include "utility/error_with_c_stack.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

namespace {

using scene_test::Bytes;
using scene_test::TestNode;

// One field of every kind the reader and writer know.
struct PersistentFieldsEveryKind
{
    // The zero and null defaults differ from what the test stores, apart from null_ref, so a field
    // the reader skipped shows up as a mismatch.
    bool flag = false;
    std::uint8_t small = 0;
    std::uint16_t half = 0;
    std::uint32_t word = 0;
    std::int32_t signed_word = 0;
    float real = 0.0f;
    std::string text;
    tvx::Vector2 v2;
    tvx::Vector3 v3;
    tvx::GQuat q;
    tvx::Matrix4 m;
    TestNode* ref = nullptr;
    TestNode* null_ref = nullptr;
    // Arrays of fixed size are stored without a count, unlike the vector below, whose length has
    // to be in the stream.
    float pair[2] = {0.0f, 0.0f};
    std::array<TestNode*, 2> ref_pair{};
    std::vector<TestNode*> list;

    // Self is a template parameter, so the same list can serve a const object and one being
    // filled. The order of the visits is the stored layout: swapping two lines changes the format.
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.flag);
        visit(self.small);
        visit(self.half);
        visit(self.word);
        visit(self.signed_word);
        visit(self.real);
        visit(self.text);
        visit(self.v2);
        visit(self.v3);
        visit(self.q);
        visit(self.m);
        visit(self.ref);
        visit(self.null_ref);
        visit(self.pair);
        visit(self.ref_pair);
        // A counted list carries a label, which the error quotes when the count cannot be right.
        visit(self.list, "[EveryKind] list count");
    }
};

// Spelled out by hand and not taken from the writer, so that a mistake shared by reader and writer
// cannot cancel itself out.
Bytes persistent_fields_every_kind_bytes()
{
    Bytes b;
    // Fields follow each other without padding: this line makes 1 + 1 + 2 + 4 + 4 + 4 + 3 = 19
    // bytes, so the floats after it start at an odd offset. 0xfffffffe is -2 as a signed word.
    b.u8(1).u8(0xab).u16(0x1234).u32(0xdeadbeef).u32(0xfffffffe).f32(2.5f).text("hi");
    b.f32(1.0f).f32(2.0f);
    b.f32(3.0f).f32(4.0f).f32(5.0f);
    // A quaternion is stored as x, y, z and then w.
    b.f32(0.1f).f32(0.2f).f32(0.3f).f32(0.9f);
    for (int i = 0; i < 16; ++i)
        b.f32(float(i));
    // The id of ref, then 0 for the null reference.
    b.u32(7).u32(0);
    b.f32(-1.0f).f32(-2.0f);
    // The pair of references has no count in front, while the list on the next line has one: 2,
    // then two ids.
    b.u32(0).u32(7);
    b.u32(2).u32(7).u32(7);
    return b;
}

struct PersistentFieldsFlag
{
    bool on = false;
    template <class Self, class Visit> static void fields(Self& self, Visit& visit) { visit(self.on); }
};

struct PersistentFieldsListed
{
    std::vector<TestNode*> nodes;
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.nodes, "[Listed] node count");
    }
};

struct PersistentFieldsPrinted
{
    float real = 2.5f;
    std::uint32_t word = 7;
    tvx::Vector2 v2{1.0f, 2.0f};
    tvx::Vector3 v3{1.0f, 2.0f, 3.0f};
    tvx::GQuat q;
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.real);
        visit(self.word);
        visit(self.v2);
        visit(self.v3);
        visit(self.q);
    }
};

TEST(PersistentFields, EveryFieldKindWritesAndReadsItsLayout)
{
    TestNode target;
    PersistentFieldsEveryKind sample;
    sample.flag = true;
    sample.small = 0xab;
    sample.half = 0x1234;
    sample.word = 0xdeadbeef;
    sample.signed_word = -2;
    sample.real = 2.5f;
    sample.text = "hi";
    sample.v2 = {1.0f, 2.0f};
    sample.v3 = {3.0f, 4.0f, 5.0f};
    sample.q.x = 0.1f;
    sample.q.y = 0.2f;
    sample.q.z = 0.3f;
    sample.q.w = 0.9f;
    for (int i = 0; i < 16; ++i)
        sample.m.m[i] = float(i);
    sample.ref = &target;
    sample.pair[0] = -1.0f;
    sample.pair[1] = -2.0f;
    sample.ref_pair = {nullptr, &target};
    sample.list = {&target, &target};

    tvx::ReferenceMap saving;
    // The id has to be the 7 used in the expected bytes, and it must be assigned before writing,
    // since looking up an object without an id throws.
    saving.assign(&target, 7);
    tvx::Archive out = scene_test::write_archive();
    tvx::write_fields(sample, out, saving);
    const Bytes expected = persistent_fields_every_kind_bytes();
    ASSERT_EQ(scene_test::bytes_of(out), expected.data);

    PersistentFieldsEveryKind loaded;
    loaded.null_ref = &target; // a stored 0 clears the slot
    // Reads the hand-written bytes and not the writer's output, so the reader is tested on its
    // own.
    tvx::Archive in = scene_test::read_archive(expected.data);
    tvx::ReferenceMap loading;
    // The waiting requests refer to slots inside loaded, so it must not be moved or copied
    // elsewhere before the id is registered.
    tvx::read_fields(loaded, in, loading);
    EXPECT_TRUE(in.at_end());
    EXPECT_EQ(loaded.ref, nullptr); // filled once the id is registered
    // One registration fills every slot waiting for id 7: ref, the second of ref_pair and both
    // entries of list. Stored zeros asked for nothing, so no request is left over.
    loading.register_ref(7, &target);
    EXPECT_EQ(loading.unresolved_count(), 0u);
    EXPECT_TRUE(loaded.flag);
    EXPECT_EQ(loaded.small, 0xab);
    EXPECT_EQ(loaded.half, 0x1234);
    EXPECT_EQ(loaded.word, 0xdeadbeefu);
    EXPECT_EQ(loaded.signed_word, -2);
    EXPECT_EQ(loaded.real, 2.5f);
    EXPECT_EQ(loaded.text, "hi");
    EXPECT_EQ(loaded.v2, sample.v2);
    EXPECT_EQ(loaded.v3, sample.v3);
    // Exact comparison is right here, because a float is stored by its bits and comes back
    // unrounded.
    EXPECT_EQ(loaded.q.w, 0.9f);
    EXPECT_TRUE(loaded.m == sample.m);
    EXPECT_EQ(loaded.ref, &target);
    EXPECT_EQ(loaded.null_ref, nullptr);
    EXPECT_EQ(loaded.pair[1], -2.0f);
    EXPECT_EQ(loaded.ref_pair[0], nullptr);
    EXPECT_EQ(loaded.ref_pair[1], &target);
    EXPECT_EQ(loaded.list, sample.list);
}

TEST(PersistentFields, AnyNonZeroByteReadsAsTrue)
{
    PersistentFieldsFlag flag;
    tvx::ReferenceMap references;
    // The writer stores true as 1, but a file may hold another value; 7 must not be refused or
    // read as false.
    tvx::Archive in = scene_test::read_archive({7});
    tvx::read_fields(flag, in, references);
    EXPECT_TRUE(flag.on);
}

TEST(PersistentFields, CountedListLongerThanThePayloadIsRefusedByName)
{
    PersistentFieldsListed listed;
    // Three ids announced, two present.
    Bytes b;
    // Three ids need 12 bytes and just 8 follow the count.
    b.u32(3).u32(1).u32(2);
    tvx::Archive in = scene_test::read_archive(b.data);
    tvx::ReferenceMap references;
    try {
        tvx::read_fields(listed, in, references);
        FAIL() << "a count past the payload was read";
    } catch (const tvx::ErrorWithCStack& error) {
        EXPECT_NE(std::string(error.what()).find("[Listed] node count"), std::string::npos) << error.what();
    }
    // The count is checked before the list grows, so a false one costs no memory and leaves the
    // list as it was.
    EXPECT_TRUE(listed.nodes.empty());
}

TEST(PersistentFields, PrinterTexts)
{
    PersistentFieldsPrinted printed;
    std::ostringstream out;
    tvx::print_fields(printed, out);
    // Fields are separated by one space, with none at either end, and whole floats print without a
    // decimal point. A default quaternion is the identity, with w at 1.
    EXPECT_EQ(out.str(), "2.5 7 (1 ,2) (1 ,2 ,3) ( {0, 0, 0}, 1)");

    std::ostringstream rotation;
    tvx::ConstRotationController(tvx::GQuat{}).print(rotation);
    // The class name comes first and the field follows in the same form as above.
    EXPECT_EQ(rotation.str(), "ConstRotationController ( {0, 0, 0}, 1)");
}

// The stored layout of every scene class whose payload is a field list:
// the bytes after the base payload, spelled out field by field.
TEST(PersistentFieldLayouts, Controllers)
{
    scene_test::FieldLayoutCheck check;
    tvx::ConstFloatController fx(1.0f);
    tvx::ConstFloatController fz(2.0f);
    tvx::Object3D node;
    tvx::Object3D up;
    // Each target gets a different id, so two references stored in the wrong order change the
    // expected bytes.
    check.target(&fx, 3);
    check.target(&fz, 5);
    check.target(&node, 7);
    check.target(&up, 8);

    tvx::ConstFloatController constant_float(2.5f);
    // With a name set, the base payload is more than a lone closing byte, which shows that the
    // comparison starts after it.
    constant_float.name = tvx::script::idstring("k");
    check.expect_after<tvx::PersistentObject>(constant_float, Bytes().f32(2.5f));
    check.expect_after<tvx::PersistentObject>(tvx::ConstVector2Controller({1.0f, 2.0f}),
                                              Bytes().f32(1.0f).f32(2.0f));
    check.expect_after<tvx::PersistentObject>(tvx::ConstVector3Controller({1.0f, 2.0f, 3.0f}),
                                              Bytes().f32(1.0f).f32(2.0f).f32(3.0f));
    tvx::GQuat q;
    // Four different values, one of them negative, so that a swapped component or a lost sign is
    // noticed.
    q.x = 0.5f;
    q.y = -0.5f;
    q.z = 0.25f;
    q.w = 0.75f;
    check.expect_after<tvx::PersistentObject>(tvx::ConstRotationController(q),
                                              Bytes().f32(0.5f).f32(-0.5f).f32(0.25f).f32(0.75f));

    // The y controller is left null and still takes up its word as 0, giving 3, 0, 5; leaving it
    // out would shift z into its place.
    tvx::XYZVector3Controller xyz;
    xyz.x = &fx;
    xyz.z = &fz;
    check.expect_after<tvx::PersistentObject>(xyz, Bytes().u32(3).u32(0).u32(5));
    tvx::EulerRotationController euler;
    euler.y = &fx;
    euler.z = &fz;
    check.expect_after<tvx::PersistentObject>(euler, Bytes().u32(0).u32(3).u32(5));
    tvx::LookAtRotationController look_at;
    look_at.roll = &fx;
    look_at.target = &node;
    look_at.owner = &up;
    check.expect_after<tvx::PersistentObject>(look_at, Bytes().u32(3).u32(7).u32(8));
    tvx::LookAtConstrRotationController constrained;
    // The flags come first as a plain word, then the target as 7. The 0 before the final 8 is a
    // field left at its default.
    constrained.flags = 0x11;
    constrained.target = &node;
    constrained.up_object = &up;
    check.expect_after<tvx::PersistentObject>(constrained, Bytes().u32(0x11).u32(7).u32(0).u32(8));
}

TEST(PersistentFieldLayouts, NodesAndScenery)
{
    scene_test::FieldLayoutCheck check;
    tvx::Object3D node;
    tvx::Light lamp;
    tvx::Geometry geometry;
    tvx::Topology topology;
    tvx::SkinBones bones;
    check.target(&node, 7);
    check.target(&lamp, 9);
    check.target(&geometry, 10);
    check.target(&topology, 11);
    check.target(&bones, 12);

    tvx::Camera camera;
    // The base given below is Object3D, so the name and the other node data are skipped and just
    // the camera's five floats are compared.
    camera.name = tvx::script::idstring("eye");
    camera.fov = 1.5f;
    camera.target_dist = 10.0f;
    camera.near_range = 0.5f;
    camera.far_range = 900.0f;
    camera.aspect = 1.25f;
    check.expect_after<tvx::Object3D>(camera, Bytes().f32(1.5f).f32(10.0f).f32(0.5f).f32(900.0f).f32(1.25f));

    tvx::Light light;
    // The switch is stored as one byte but the type as a full word, so the light's own part has 1
    // + 4 + 16 + 16 + 4 = 41 bytes, with nothing to align the fields after the first.
    light.enabled = false;
    light.type = tvx::Light::spot;
    light.color = {0.1f, 0.2f, 0.3f, 0.4f};
    light.stored_value = 2.0f;
    light.far_range = 50.0f;
    light.spot_angle_start = 0.25f;
    light.spot_angle_end = 0.5f;
    light.flags = 6;
    check.expect_after<tvx::Object3D>(light, Bytes()
                                                 .u8(0)
                                                 .u32(tvx::Light::spot)
                                                 .f32(0.1f)
                                                 .f32(0.2f)
                                                 .f32(0.3f)
                                                 .f32(0.4f)
                                                 .f32(2.0f)
                                                 .f32(50.0f)
                                                 .f32(0.25f)
                                                 .f32(0.5f)
                                                 .u32(6));

    tvx::LightSet set;
    // A null light keeps its place in the list: the count is 2 and its id is 0, so the positions
    // of the others survive.
    set.lights = {&lamp, nullptr};
    check.expect_after<tvx::PersistentObject>(set, Bytes().u32(2).u32(9).u32(0));

    tvx::BoneBlendingGP blending;
    blending.geometry = &geometry;
    blending.topology = &topology;
    blending.bones = &bones;
    check.expect_after<tvx::PersistentObject>(blending, Bytes().u32(10).u32(11).u32(12));
    tvx::BoneBlendingTSGP tangent_blending;
    // The geometry belongs to the base payload, which ends before the compared part. What the
    // derived class adds is a single byte, so its id 10 does not appear in the expected bytes.
    tangent_blending.geometry = &geometry;
    tangent_blending.texcoord_set = 3;
    check.expect_after<tvx::BoneBlendingGP>(tangent_blending, Bytes().u8(3));

    // Producers that store no name.
    tvx::NormalManagingGP normals;
    normals.geometry = &geometry;
    normals.topology = &topology;
    // There is no base payload to skip here, so the whole output is compared and must begin with
    // the first reference.
    check.expect(normals, Bytes().u32(10).u32(11));
    tvx::TextureSpaceGP tangents;
    // The geometry is left unset and is stored as 0 ahead of the topology's 11.
    tangents.topology = &topology;
    tangents.texcoord_set = 2;
    check.expect(tangents, Bytes().u32(0).u32(11).u8(2));
    tvx::TopologyIP indices;
    indices.topology = &topology;
    check.expect(indices, Bytes().u32(11));

    tvx::AuthorTag tag;
    tag.first_text = "first";
    // An empty text is still stored, as its closing byte alone. The tag thus takes 6 + 1 + 4 = 11
    // bytes, and the value stays findable.
    tag.second_text = "";
    tag.value = 0x01020304;
    check.expect_after<tvx::PersistentObject>(tag, Bytes().text("first").text("").u32(0x01020304));

    tvx::AnimationData animation;
    animation.header[0] = 5;
    animation.header[1] = 6;
    // The two header words have a fixed number and are stored without a count, whereas the objects
    // are preceded by theirs: 5, 6, then 2, then the ids 7 and 0.
    animation.objects = {&node, nullptr};
    check.expect_after<tvx::PersistentObject>(animation, Bytes().u32(5).u32(6).u32(2).u32(7).u32(0));
}

} // namespace
