/*
 * Checks the camera's own geometry and lifetime in C++: the projection numbers, the mappings
 * between world and screen, the orthographic rectangle, copying, saving and animated settings.
 * Settings are plain fields, and update() turns them, together with the local transform, into the
 * world matrix, projection and view volume that the queries use. A changed setting therefore has
 * no effect on those queries until the next update. The camera looks down its own negative Z axis.
 */
#include "scene/camera.h"
#include "scene/clone_manager.h"
#include "scene/object_database.h"
#include "scene/scene_object_types.h"
#include "scene/support/test_objects.h"

#include <gtest/gtest.h>

using namespace scene_test;

namespace {

void expect_vector_near(const tvx::Vector3& a, const tvx::Vector3& b, float tolerance = 1e-3f)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

} // namespace

TEST(Camera, DefaultProjection)
{
    tvx::Camera camera;
    camera.update();
    EXPECT_NEAR(camera.projection.m[0], 2.4142134f, 1e-5f);
    EXPECT_NEAR(camera.projection.m[5], 3.2189515f, 1e-5f);
    EXPECT_NEAR(camera.projection.m[10], 1.0101010f, 1e-6f);
    EXPECT_NEAR(camera.projection.m[14], -10.101009f, 1e-5f);
    EXPECT_EQ(camera.projection.m[11], 1.0f);
}

TEST(Camera, ScreenMappings)
{
    tvx::Camera camera;
    camera.set_local_position({5.0f, 6.0f, 7.0f});
    tvx::GQuat turn;
    turn.set_axis_angle({0.0f, 1.0f, 0.0f}, 0.7f);
    // This call writes rotation and translation together, so the current position is passed back
    // in to keep the (5, 6, 7) set above.
    camera.local.set_rotation_translation(turn, camera.local_position());
    camera.update();
    // Row 2 of the world matrix is the camera's Z axis, and the view runs against it, hence the
    // minus sign.
    const tvx::Vector3 forward = -camera.world.row(2);
    expect_vector_near(camera.world_to_screen(camera.world_position() + forward * 100.0f), {0.0f, 0.0f, 100.0f});
    // The camera's own position has zero depth, where a perspective divide has no answer. The
    // mapping returns the zero vector instead of infinities.
    EXPECT_EQ(camera.world_to_screen(camera.world_position()), (tvx::Vector3{0.0f, 0.0f, 0.0f}));
    expect_vector_near(camera.screen_to_world({0.0f, 0.0f, 50.0f}), camera.world_position() + forward * 50.0f);
    // Round trip of an off-axis point in front of the camera.
    const tvx::Vector3 p = camera.screen_to_world({0.3f, -0.4f, 200.0f});
    expect_vector_near(camera.world_to_screen(p), {0.3f, -0.4f, 200.0f});

    // With a size of zero the query comes down to a point. The camera's own position is outside,
    // because the near plane lies 10 units ahead, while a point 100 units ahead falls between near
    // and far.
    EXPECT_FALSE(tvx::Camera::frustum_intersects_sphere(camera.view_volume, camera.world_position(),
                                                        camera.world_position(), 0.0f));
    EXPECT_TRUE(tvx::Camera::frustum_intersects_sphere(camera.view_volume,
                                                       camera.world_position() + forward * 100.0f,
                                                       camera.world_position() + forward * 100.0f, 0.0f));
}

TEST(Camera, ProjectionTypeAndOrthographicRectangle)
{
    tvx::Camera camera;
    // Type names are case sensitive: the capital letter makes this an unknown name, and the camera
    // stays perspective.
    camera.set_projection_type(tvx::script::idstring("Orthographic"));
    EXPECT_EQ(camera.projection_type, tvx::Camera::perspective);
    // An orthographic update before any rectangle was set reads a defined
    // one.
    camera.set_projection_type(tvx::script::idstring("orthographic"));
    camera.update();
    EXPECT_EQ(camera.projection.m[0], 1.0f);
    // The order is left, right, bottom, top. The view volume takes the rectangle over at the next
    // update, after which planes 3 and 4 pass through the top and bottom edges.
    camera.set_orthographic_screen(-100.0f, 100.0f, -50.0f, 50.0f);
    camera.update();
    EXPECT_EQ(camera.view_volume[3].point.y, 50.0f);
    EXPECT_EQ(camera.view_volume[4].point.y, -50.0f);
    // Both points lie 20 ahead, past the near distance. 99 and 49 fit within the half sizes of 100
    // and 50, while 101 is beyond the right edge.
    EXPECT_TRUE(camera.contains({99.0f, 49.0f, -20.0f}));
    EXPECT_FALSE(camera.contains({101.0f, 0.0f, -20.0f}));

    // Copies carry the rectangle; loaded cameras are perspective.
    tvx::Camera copy(camera);
    EXPECT_EQ(copy.ortho_screen[2], 100.0f);
    tvx::ObjectFactoryRegistry registry;
    tvx::register_scene_object_types(registry);
    tvx::Archive out = write_archive();
    // The camera is orthographic when it is saved, so getting perspective back shows that the
    // projection type is not carried through the stream, whereas fov is.
    tvx::ObjectDatabaseWriter::save_content(out, std::vector<tvx::PersistentObject*>{&camera});
    tvx::Archive in = read_archive(bytes_of(out));
    tvx::ObjectDatabase db;
    db.load_content(in);
    auto* loaded = dynamic_cast<tvx::Camera*>(db.objects.at(0));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->projection_type, tvx::Camera::perspective);
    EXPECT_EQ(loaded->fov, camera.fov);
}

// Contrasts two ways of copying. copy_from() takes over settings such as fov but no links, so the
// copy has neither parent nor children. CloneManager copies the whole subtree and links the copies
// to each other.
TEST(Camera, CopyFromKeepsTheTrees)
{
    tvx::Object3D scene_root, child;
    tvx::Camera scene_camera;
    scene_camera.link(&scene_root);
    child.link(&scene_camera);
    scene_camera.fov = 1.0f;
    {
        // The inner scope destroys this camera before the links are checked, so a copy that had
        // wrongly taken over the child or parent would disturb the scene tree on its way out.
        tvx::Camera render_camera;
        render_camera.copy_from(scene_camera);
        EXPECT_EQ(render_camera.fov, 1.0f);
        EXPECT_TRUE(render_camera.children.empty());
        EXPECT_EQ(render_camera.parent, nullptr);
    }
    EXPECT_EQ(child.parent, &scene_camera);
    EXPECT_EQ(scene_camera.parent, &scene_root);

    tvx::CloneManager manager;
    const auto id = manager.clone({&scene_root});
    auto* root_copy = dynamic_cast<tvx::Object3D*>(manager.batch(id)->at(0).object);
    ASSERT_EQ(root_copy->children.size(), 1u);
    auto* camera_copy = dynamic_cast<tvx::Camera*>(root_copy->children[0]);
    ASSERT_NE(camera_copy, nullptr);
    EXPECT_EQ(camera_copy->fov, 1.0f);
    ASSERT_EQ(camera_copy->children.size(), 1u);
    EXPECT_NE(camera_copy->children[0], &child);
}

TEST(Camera, AnimatedSettings)
{
    tvx::Camera camera;
    // Controllers replace the fields during update(), and fov is given in radians here. near_range
    // has no controller and so keeps its default of 10.
    tvx::ConstFloatController fov(0.5f), far(77.0f);
    camera.state.set_controller(tvx::Camera::fov_channel, &fov);
    camera.state.set_controller(tvx::Camera::far_range_channel, &far);
    camera.update();
    EXPECT_EQ(camera.fov, 0.5f);
    EXPECT_EQ(camera.far_range, 77.0f);
    EXPECT_EQ(camera.near_range, 10.0f);
}
