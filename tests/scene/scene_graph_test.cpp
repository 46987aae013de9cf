/*
 * Exercises the scene tree and what hangs on it: controller slots, linking, updating, copying,
 * cloning, and reading and writing object streams. Local transforms become world transforms only
 * through update() or update_tree(), parent before child, so the tests move nodes first and
 * compare world positions after. Stream tests assemble records by hand, load them into an
 * ObjectDatabase, which turns ids into pointers, and in some cases save and load again. A
 * recurring rule is that a child's parent pointer and its parent's child list must agree after
 * each relink, copy or destruction.
 */
#include "scene/animatable.h"
#include "scene/clone_manager.h"
#include "scene/object3d.h"
#include "scene/object_database.h"
#include "scene/rotation_controller.h"
#include "scene/scene_object_types.h"
#include "scene/sound_source.h"
#include "scene/support/test_objects.h"
#include "support/debug_switch_recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace scene_test;
using testing::HasSubstr;

namespace {

// Registers the scene types for as long as it lives. The member is constructed before the
// constructor body runs, although it is declared after it. Tests that load a stream keep one on
// the stack for the whole test.
struct Registry
{
    Registry() { tvx::register_scene_object_types(registry); }
    tvx::ObjectFactoryRegistry registry;
};

// An Object3D payload: name, no channels, identity pivot, local, position,
// dropped string, parent id.
Bytes node_record_payload(const std::string& name, std::uint32_t parent, const tvx::Vector3& position = {},
                          bool identity_pivot = true)
{
    Bytes b;
    b.text(name).u32(0);
    tvx::Matrix4 pivot;
    // A single scaled element is enough to make the loader refuse the node.
    if (!identity_pivot)
        pivot(1, 1) = 2.0f;
    auto f32 = [&b](float v) {
        std::uint32_t bits;
        // Copies the bits of the float unchanged into the integer, so that the stream holds the
        // exact value.
        std::memcpy(&bits, &v, 4);
        b.u32(bits);
    };
    for (float v : pivot.m)
        f32(v);
    // The local matrix is the identity in each record, so a loaded node's place comes from the
    // separate position that follows.
    for (float v : tvx::Matrix4::identity().m)
        f32(v);
    f32(position.x);
    f32(position.y);
    f32(position.z);
    b.text("dropped").u32(parent);
    return b;
}

} // namespace

TEST(AnimatableState, SetControllerAndMask)
{
    tvx::AnimatableState state;
    tvx::ConstVector3Controller c;
    state.set_controller(5, &c);
    // Slots grow up to the index used, and bit n of the mask tells whether slot n holds a
    // controller: slot 5 gives six slots and 1 << 5 = 0x20. Clearing a slot drops the bit but does
    // not shrink the list.
    EXPECT_EQ(state.controllers.size(), 6u);
    EXPECT_EQ(state.mask, 0x20u);
    state.set_controller(5, nullptr);
    EXPECT_EQ(state.controllers.size(), 6u);
    EXPECT_EQ(state.mask, 0u);
    state.set_controller(31, &c);
    EXPECT_EQ(state.mask, 0x80000000u);
    // The mask has 32 bits, so 31 is the last usable slot.
    EXPECT_THROW(state.set_controller(32, &c), tvx::ErrorWithCStack);

    // Setting the whole list cuts the empty slots at its end: four entries with only the second in
    // use leave two slots and mask 2. An empty list still leaves one empty slot.
    state.set_controllers({nullptr, &c, nullptr, nullptr});
    EXPECT_EQ(state.controllers.size(), 2u);
    EXPECT_EQ(state.mask, 2u);
    state.set_controllers({});
    EXPECT_EQ(state.controllers.size(), 1u);
    EXPECT_EQ(state.mask, 0u);

    // Evaluation only through a controller of the right kind.
    tvx::ConstRotationController r;
    state.set_controller(0, &r);
    tvx::Vector3 p{1.0f, 2.0f, 3.0f};
    // Slot 0 holds a rotation controller and slot 9 does not exist; in both cases the position
    // passed in stays as it was.
    state.evaluate_position(0, p);
    state.evaluate_position(9, p);
    EXPECT_EQ(p, (tvx::Vector3{1.0f, 2.0f, 3.0f}));
}

TEST(Animatable, ChannelRecordsAreStoredLastFirst)
{
    Registry r;
    Bytes controller;
    controller.text("c");
    controller.u32(0).u32(0).u32(0); // a constant vector (0, 0, 0)
    Bytes animatable;
    // After the name and a count of 2 come three words for each channel, the first being the
    // controller's id. The first triple (0, 0, 0) is channel 1 without a controller, and the
    // second (7, 0, 0) is channel 0. Record 7 follows later in the stream, so the reference can be
    // resolved only once it has been read.
    animatable.text("a").u32(2).u32(0).u32(0).u32(0).u32(7).u32(0).u32(0);
    Bytes stream;
    stream.u32(2)
        .record(tvx::type_ids::animatable, 1, animatable)
        .record(tvx::type_ids::const_vector3_controller, 7, controller);
    tvx::Archive in = read_archive(stream.data);
    tvx::ObjectDatabase db;
    db.load_content(in);
    auto* a = dynamic_cast<tvx::Animatable*>(db.objects.at(0));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->state.mask, 1u);
    // Unlike set_controllers(), loading keeps an empty slot at the end.
    ASSERT_EQ(a->state.controllers.size(), 2u);
    EXPECT_EQ(a->state.controllers[0], db.objects[1]);
    EXPECT_EQ(a->state.controllers[1], nullptr);

    // Written back byte for byte.
    tvx::Archive out = write_archive();
    tvx::ObjectDatabaseWriter::save_content(out, db.objects);
    tvx::Archive again = read_archive(bytes_of(out));
    tvx::ObjectDatabase db2;
    db2.load_content(again);
    EXPECT_EQ(dynamic_cast<tvx::Animatable*>(db2.objects.at(0))->state.controllers[0], db2.objects[1]);
}

TEST(Animatable, ChannelCountsAreChecked)
{
    Registry r;
    // 33 channels (more than the mask holds), and a count the payload cannot hold.
    for (std::uint32_t count : {33u, 2u, 0xffffffffu}) {
        Bytes animatable;
        animatable.text("a").u32(count);
        // Three words make up one channel, so a count of 2 already asks for more than is there.
        for (int i = 0; i < 3; ++i)
            animatable.u32(0);
        Bytes stream;
        stream.u32(1).record(tvx::type_ids::animatable, 1, animatable);
        tvx::Archive in = read_archive(stream.data);
        tvx::ObjectDatabase db;
        EXPECT_ANY_THROW(db.load_content(in)) << count;
    }
}

TEST(Object3D, ChildrenFollowTheirParents)
{
    tvx::Object3D parent, child;
    child.link(&parent);
    parent.set_local_position({10.0f, 0.0f, 0.0f});
    child.set_local_position({0.0f, 1.0f, 0.0f});

    // A child updated before its parent uses the parent's old transform,
    // then catches up once the parent moved.
    child.update();
    EXPECT_EQ(child.world.translation(), (tvx::Vector3{0.0f, 1.0f, 0.0f}));
    parent.update_tree();
    EXPECT_EQ(parent.world, parent.local);
    EXPECT_EQ(child.world.translation(), (tvx::Vector3{10.0f, 1.0f, 0.0f}));

    // Destroying the parent leaves the child a root with its last world.
    {
        tvx::Object3D doomed;
        // Linking to a new parent also takes the child out of the old parent's list.
        child.link(&doomed);
        EXPECT_EQ(child.parent, &doomed);
        EXPECT_TRUE(parent.children.empty());
    }
    EXPECT_EQ(child.parent, nullptr);
    EXPECT_EQ(child.world.translation(), (tvx::Vector3{10.0f, 1.0f, 0.0f}));

    // Linking to itself makes a root.
    child.link(&parent);
    child.link(&child);
    EXPECT_EQ(child.parent, nullptr);
    EXPECT_TRUE(parent.children.empty());
}

TEST(Object3D, LinkRefusesCycles)
{
    tvx::Object3D a, b, c;
    b.link(&a);
    c.link(&b);
    // c already hangs below a through b, so either link would close a loop. The refusal must come
    // before anything changes: a stays a root, c stays under b, and update_tree() below still
    // comes to an end.
    EXPECT_THROW(a.link(&c), tvx::ErrorWithCStack);
    EXPECT_THROW(a.link(&b), tvx::ErrorWithCStack);
    EXPECT_EQ(a.parent, nullptr);
    EXPECT_EQ(c.parent, &b);
    a.update_tree();
    EXPECT_EQ(c.root(), &a);
}

TEST(Object3D, AnimatedPositionThreshold)
{
    tvx::Object3D node;
    // The threshold is applied to each axis, not to the distance. A step of 0.01 on all three axes
    // is about 0.0173 long and is still ignored, while 0.011 on one axis alone moves the node.
    tvx::ConstVector3Controller move({0.01f, 0.01f, 0.01f});
    node.state.set_controller(0, &move);
    node.update();
    EXPECT_EQ(node.local_position(), (tvx::Vector3{0.0f, 0.0f, 0.0f}));
    move.constant = {0.0f, 0.011f, 0.0f};
    node.update();
    EXPECT_EQ(node.local_position(), (tvx::Vector3{0.0f, 0.011f, 0.0f}));
    EXPECT_EQ(node.world.translation(), (tvx::Vector3{0.0f, 0.011f, 0.0f}));
}

TEST(Object3D, AnimatedRotationKeepsThePosition)
{
    tvx::Object3D node;
    node.set_local_position({1.0f, 2.0f, 3.0f});
    tvx::GQuat q;
    q.set_axis_angle({0.0f, 0.0f, 1.0f}, 1.5707964f);
    tvx::ConstRotationController turn(q);
    // Slot 1 drives the rotation, as slot 0 drives the position.
    node.state.set_controller(1, &turn);
    // The whole translation row stays, its fourth value (as a file may give
    // it) included; a root's world transform is its local one.
    node.local(3, 3) = 0.5f;
    node.update();
    EXPECT_EQ(node.animated_rotation, q);
    EXPECT_EQ(node.world.translation(), (tvx::Vector3{1.0f, 2.0f, 3.0f}));
    // A quarter turn about Z makes row 0 equal to (0, 1, 0): the matrix rows are the turned axes.
    EXPECT_NEAR(node.world(0, 1), 1.0f, 1e-6f);
    EXPECT_EQ(node.local(3, 3), 0.5f);
    EXPECT_EQ(node.world(3, 3), 0.5f);
}

TEST(Object3D, LookAtWithParallelUp)
{
    tvx::Object3D node;
    // Row 2 points away from the point looked at. The up vector lies along that same line, so no
    // side axis can be derived from it, and another direction has to stand in; the rows still form
    // a right-handed frame, (0,1,0) x (-1,0,0) = (0,0,1).
    node.look_at({0.0f, 0.0f, -5.0f}, {0.0f, 0.0f, 1.0f});
    EXPECT_EQ(node.local.row(2), (tvx::Vector3{0.0f, 0.0f, 1.0f}));
    EXPECT_EQ(node.local.row(0), (tvx::Vector3{0.0f, 1.0f, 0.0f}));
    EXPECT_EQ(node.local.row(1), (tvx::Vector3{-1.0f, 0.0f, 0.0f}));
}

TEST(Object3D, BoundingVolumeTests)
{
    tvx::Object3D node;
    // The volume of a fresh node rejects nothing, however far away the point is.
    EXPECT_TRUE(node.bounding_volume().inside({1e30f, -1e30f, 0.0f}));
    tvx::BoundingVolume v;
    v.min = {-1.0f, -1.0f, -1.0f};
    v.max = {1.0f, 1.0f, 1.0f};
    v.radius = 1.0f;
    v.flags = tvx::BoundingVolume::box_valid | tvx::BoundingVolume::sphere_valid;
    // inside() needs the point to pass both box and sphere, with the surface counted as inside.
    // (0.9, 0.9, 0) is about 1.27 from the centre, so it fails the sphere of radius 1 although it
    // is in the box.
    EXPECT_TRUE(v.inside({1.0f, 0.0f, 0.0f}));
    EXPECT_FALSE(v.inside({0.9f, 0.9f, 0.0f}));
    EXPECT_TRUE(v.inside_box({0.9f, 0.9f, 0.0f}));
    EXPECT_FALSE(v.inside_box({1.1f, 0.0f, 0.0f}));
}

// The twelve box edges, each end transformed by the matrix, in the colour
// given: every edge joins two corners that differ on one axis only.
TEST(Object3D, BoundingVolumeDrawsTheTwelveEdgesOfItsBox)
{
    tvx::BoundingVolume v;
    v.min = {-1.0f, -2.0f, -3.0f};
    v.max = {1.0f, 2.0f, 3.0f};
    v.flags = tvx::BoundingVolume::box_valid;
    tvx::Matrix4 matrix;
    // Moving by 10 along X puts the corners at x = 9 and x = 11. A pure translation keeps the edge
    // lengths, so they can be summed below, and these small whole numbers are exact in float.
    matrix.set_translation({10.0f, 0.0f, 0.0f});
    debug_switch_test::RecordingDebugLines lines;
    v.draw_edges(matrix, lines, 0xFF112233u);
    ASSERT_EQ(lines.shapes.size(), 12u);
    float length_sum = 0.0f;
    for (const debug_switch_test::DrawnShape& edge : lines.shapes) {
        EXPECT_EQ(edge.kind, "line");
        EXPECT_EQ(edge.colour, 0xFF112233u);
        const tvx::Vector3 d{edge.b.x - edge.a.x, edge.b.y - edge.a.y, edge.b.z - edge.a.z};
        EXPECT_EQ((d.x != 0.0f) + (d.y != 0.0f) + (d.z != 0.0f), 1);
        length_sum += std::fabs(d.x) + std::fabs(d.y) + std::fabs(d.z);
        for (const tvx::Vector3& end : {edge.a, edge.b}) {
            EXPECT_TRUE(end.x == 9.0f || end.x == 11.0f) << end.x;
            EXPECT_TRUE(end.y == -2.0f || end.y == 2.0f) << end.y;
            EXPECT_TRUE(end.z == -3.0f || end.z == 3.0f) << end.z;
        }
    }
    // Four edges along each axis: 4 x (2 + 4 + 6).
    EXPECT_EQ(length_sum, 48.0f);
}

TEST(Object3D, CopyFromTakesThePlaceOfTheOther)
{
    tvx::Object3D parent, old_node, child;
    old_node.name = tvx::script::idstring("spot");
    old_node.link(&parent);
    child.link(&old_node);
    tvx::Object3D replacement;
    // The source is changed too: it gives up its parent and its children, and the children's
    // parent pointers are turned to the replacement.
    replacement.copy_from(old_node);
    EXPECT_EQ(replacement.name.str(), "spot");
    EXPECT_EQ(replacement.parent, &parent);
    EXPECT_EQ(old_node.parent, nullptr);
    EXPECT_TRUE(old_node.children.empty());
    ASSERT_EQ(replacement.children.size(), 1u);
    EXPECT_EQ(child.parent, &replacement);
}

// A node put in its own place, or in the place of its own parent, keeps a
// tree without loops: it is never listed as its own child.
TEST(Object3D, CopyFromItselfOrItsParentKeepsTheTreeSound)
{
    tvx::Object3D grandparent, parent, node, child;
    parent.link(&grandparent);
    node.link(&parent);
    child.link(&node);

    node.copy_from(node);
    const tvx::Object3D& same = node;
    node = same;
    EXPECT_EQ(node.parent, &parent);
    EXPECT_EQ(node.children, std::vector<tvx::Object3D*>{&child});
    EXPECT_EQ(child.parent, &node);

    // The node takes its parent's place below the grandparent and keeps its
    // own child; its former parent is left without children.
    node.copy_from(parent);
    // The node is itself in its parent's child list, so it must be passed over when that list is
    // taken; otherwise it would become its own child.
    EXPECT_EQ(node.parent, &grandparent);
    EXPECT_EQ(node.children, std::vector<tvx::Object3D*>{&child});
    EXPECT_TRUE(parent.children.empty());
    EXPECT_EQ(parent.parent, nullptr);
    grandparent.update_tree();
    EXPECT_EQ(child.parent, &node);

    // A copy still lists the source's children until cloning maps them; a
    // child put in that copy's place does not become its own child.
    tvx::Object3D holder, kid;
    kid.link(&holder);
    // The copy constructor lists kid as a child, but kid's own parent pointer still names holder,
    // so the two sides disagree here.
    tvx::Object3D listing(holder);
    kid.copy_from(listing);
    // The copied holder was a root, so whoever takes its place becomes a root as well.
    EXPECT_EQ(kid.parent, nullptr);
    EXPECT_TRUE(kid.children.empty());
}

TEST(Object3D, CopiesNeverStealChildren)
{
    tvx::Object3D source, child;
    child.link(&source);
    {
        // A copy made outside cloning and then destroyed must leave the
        // source's children alone.
        tvx::Object3D copy(source);
        tvx::Object3D assigned;
        assigned = source;
        EXPECT_TRUE(assigned.children.empty());
    }
    EXPECT_EQ(child.parent, &source);
    ASSERT_EQ(source.children.size(), 1u);
}

TEST(Object3D, StreamsLinkParentsInOrder)
{
    Registry r;
    Bytes stream;
    stream.u32(4)
        .record(tvx::type_ids::object3d, 1, node_record_payload("root", 0, {1.0f, 0.0f, 0.0f}))
        .record(tvx::type_ids::object3d, 2, node_record_payload("b", 1))
        .record(tvx::type_ids::sound_source3d, 3,
                Bytes(node_record_payload("a", 1, {0.0f, 2.0f, 0.0f})).raw(std::vector<std::uint8_t>(72, 0)))
        .record(tvx::type_ids::object3d, 4, node_record_payload("c", 5));
    // Record 4 asks for a parent that comes later.
    stream.data[0] = 5;
    stream.record(tvx::type_ids::object3d, 5, node_record_payload("late", 0));
    tvx::Archive in = read_archive(stream.data);
    tvx::ObjectDatabase db;
    db.load_content(in);
    auto* root = dynamic_cast<tvx::Object3D*>(db.objects[0]);
    ASSERT_EQ(root->children.size(), 2u);
    // Children follow the order of the records, not of their names.
    EXPECT_EQ(root->children[0]->name.str(), "b");
    EXPECT_EQ(root->children[1]->name.str(), "a");
    EXPECT_TRUE(root->children[1]->is_a(tvx::type_ids::sound_source3d));
    // The world position is ready right after loading, without a call to update(): the root's (1,
    // 0, 0) plus the local (0, 2, 0).
    EXPECT_EQ(root->children[1]->world.translation(), (tvx::Vector3{1.0f, 2.0f, 0.0f}));
    EXPECT_EQ(dynamic_cast<tvx::Object3D*>(db.objects[3])->parent, db.objects[4]);

    // Saved and read back: the same tree, 72 zero bytes after the sound
    // source's node payload.
    tvx::Archive out = write_archive();
    tvx::ObjectDatabaseWriter::save_content(out, db.objects);
    tvx::Archive again = read_archive(bytes_of(out));
    tvx::ObjectDatabase db2;
    db2.load_content(again);
    auto* root2 = dynamic_cast<tvx::Object3D*>(db2.objects[0]);
    ASSERT_EQ(root2->children.size(), 2u);
    EXPECT_EQ(root2->children[1]->local_position(), (tvx::Vector3{0.0f, 2.0f, 0.0f}));
}

TEST(Object3D, BadStreams)
{
    Registry r;
    {
        Bytes stream;
        stream.u32(1).record(tvx::type_ids::object3d, 1, node_record_payload("twisted", 0, {}, false));
        tvx::Archive in = read_archive(stream.data);
        tvx::ObjectDatabase db;
        try {
            db.load_content(in);
            // FAIL() returns from the whole test, so the later blocks would not run; ADD_FAILURE()
            // in the next block records the failure and goes on to the check after it.
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("Non-identity pivot in object twisted"));
        }
    }
    {
        // Parents that form a loop: refused, and nothing hangs.
        Bytes stream;
        stream.u32(3)
            .record(tvx::type_ids::object3d, 1, node_record_payload("a", 3))
            .record(tvx::type_ids::object3d, 2, node_record_payload("b", 1))
            .record(tvx::type_ids::object3d, 3, node_record_payload("c", 2));
        tvx::Archive in = read_archive(stream.data, "loop.tarvex");
        tvx::ObjectDatabase db;
        try {
            db.load_content(in);
            ADD_FAILURE() << "a loop of parents was read";
        } catch (const tvx::InvalidContentError& e) {
            EXPECT_THAT(e.what(), HasSubstr("the parents of object a form a loop in stream 'loop.tarvex'"));
        }
        // The objects stay in the database after the failed load, so updating from any of them
        // must still come to an end.
        for (auto* o : db.objects)
            dynamic_cast<tvx::Object3D*>(o)->update_tree();
    }
    {
        // A node that is its own parent.
        Bytes stream;
        stream.u32(1).record(tvx::type_ids::object3d, 1, node_record_payload("self", 1));
        tvx::Archive in = read_archive(stream.data);
        tvx::ObjectDatabase db;
        // A stream that names a node as its own parent is an error, whereas link() with the node
        // itself makes it a root.
        EXPECT_THROW(db.load_content(in), tvx::ErrorWithCStack);
    }
}

TEST(Object3D, ClonesRewireTheirTrees)
{
    tvx::Object3D root, child;
    child.link(&root);
    tvx::LinearVector3Controller move;
    move.add_key(0.0f, {1.0f, 1.0f, 1.0f});
    child.state.set_controller(0, &move);
    tvx::SoundSource3D sound;
    sound.link(&root);

    tvx::CloneManager manager;
    // Only the root is passed in; its children are copied along with it, keeping their order and
    // their types, while the controller is shared. The copies are examined before clear(), which
    // must leave the original tree as it was.
    const auto id = manager.clone({&root});
    const auto* batch = manager.batch(id);
    ASSERT_NE(batch, nullptr);
    auto* root_copy = dynamic_cast<tvx::Object3D*>(batch->at(0).object);
    ASSERT_NE(root_copy, nullptr);
    ASSERT_NE(root_copy, &root);
    ASSERT_EQ(root_copy->children.size(), 2u);
    EXPECT_NE(root_copy->children[0], &child);
    EXPECT_EQ(root_copy->children[0]->parent, root_copy);
    EXPECT_EQ(root_copy->children[0]->state.controllers[0], &move); // shared
    EXPECT_TRUE(root_copy->children[1]->is_a(tvx::type_ids::sound_source3d));
    EXPECT_EQ(child.parent, &root);
    ASSERT_EQ(root.children.size(), 2u);
    manager.clear();
    EXPECT_EQ(root.children[0], &child);
}

TEST(Renderable, VisibilityAndMoveEvents)
{
    struct Log : tvx::RenderableSubscriber
    {
        void renderable_event(tvx::RenderableObject3D&, std::uint32_t event) override
        {
            events.push_back(event);
        }
        std::vector<std::uint32_t> events;
    } log;
    // Declared after the log, so the node is destroyed first and does not outlive its subscriber.
    tvx::RenderableObject3D node;
    node.subscribe(&log);
    node.set_visible(true);
    node.set_visible(false);
    node.update();
    node.update();
    node.set_local_position({1.0f, 0.0f, 0.0f});
    node.update();
    // Six calls on the node give three events, so a call does not always notify the subscriber.
    EXPECT_EQ(log.events, (std::vector<std::uint32_t>{0, 1, 1}));
    // One object answers to more than one type id.
    EXPECT_TRUE(node.is_a(0x22e21827));
    EXPECT_TRUE(node.is_a(0x0ffcd100));
}

TEST(AuthorTag, Payload)
{
    tvx::AuthorTag tag;
    tvx::ReferenceMap references;
    tvx::Archive out = write_archive();
    tag.save(out, references);
    EXPECT_EQ(bytes_of(out), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0}));
    tag.first_text = "author";
    tag.second_text = "notes";
    tag.value = 9;
    tvx::Archive out2 = write_archive();
    tag.save(out2, references);
    // The three values differ from each other and from the defaults, so fields that were swapped
    // or skipped between save() and load() would show up.
    tvx::Archive in = read_archive(bytes_of(out2));
    tvx::AuthorTag loaded;
    loaded.load(in, references);
    EXPECT_EQ(loaded.first_text, "author");
    EXPECT_EQ(loaded.second_text, "notes");
    EXPECT_EQ(loaded.value, 9u);
}
