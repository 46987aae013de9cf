#include "lightmaps/radiosity_views.h"

#include "render/model.h"
#include "render/model_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using tvx::Vector3;
using tvx::lightmaps::RadiosityGenerator;
using tvx::script::idstring;

namespace {

std::string views_test_text(const Vector3& v)
{
    return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
}

void expect_views_near(const Vector3& a, const Vector3& b)
{
    EXPECT_NEAR(a.x, b.x, 1e-4f) << views_test_text(a) << " vs " << views_test_text(b);
    EXPECT_NEAR(a.y, b.y, 1e-4f) << views_test_text(a) << " vs " << views_test_text(b);
    EXPECT_NEAR(a.z, b.z, 1e-4f) << views_test_text(a) << " vs " << views_test_text(b);
}

const std::vector<Vector3>& views_test_normals()
{
    static const std::vector<Vector3> normals = {
        {0, 0, 1},
        {0, 0, -1},
        {1, 0, 0},
        {-1, 0, 0},
        {0, 1, 0},
        Vector3{0.1f, 0.0f, 0.995f}.normalized(),
        Vector3{0.99f, 0.05f, 0.0f}.normalized(),
        Vector3{0.3f, -0.4f, 0.5f}.normalized(),
    };
    return normals;
}

} // namespace

// The hemisphere camera looks along every patch normal with a proper
// frame, floor and ceiling patches included.
TEST(RadiosityViews, HemisphereCameraLooksAlongEveryNormal)
{
    for (const Vector3& n : views_test_normals()) {
        SCOPED_TRACE(views_test_text(n));
        const Vector3 up = tvx::lightmaps::hemisphere_up(n);
        const tvx::Matrix4 frame = tvx::lightmaps::look_at_frame({}, n, up);
        EXPECT_NEAR(frame.row(0).length(), 1.0f, 1e-4f);
        EXPECT_NEAR(frame.row(1).length(), 1.0f, 1e-4f);
        const tvx::Matrix4 m = tvx::lightmaps::look_at_rotation({}, n, up).to_matrix();
        expect_views_near(m.row(0), frame.row(0));
        expect_views_near(m.row(2), -n);
        EXPECT_NEAR(m.row(0).length(), 1.0f, 1e-4f);
        EXPECT_NEAR(m.row(1).length(), 1.0f, 1e-4f);
        EXPECT_NEAR(m.row(0).dot(m.row(1)), 0.0f, 1e-4f);
        expect_views_near(m.row(0).cross(m.row(1)), m.row(2));
    }
}

// Up hints: (0, 0, 1) only near the X axis.
TEST(RadiosityViews, HemicubeUpHint)
{
    const Vector3 z{0, 0, 1}, x{1, 0, 0};
    for (const auto& [n, hint] : std::vector<std::pair<Vector3, Vector3>>{{{1, 0, 0}, z},
                                                                          {{-1, 0, 0}, z},
                                                                          {{0.95f, 0.09f, 0.09f}, z},
                                                                          {{0.95f, 0.11f, 0.0f}, x},
                                                                          {{0, 0, 1}, x},
                                                                          {{0, -1, 0}, x}}) {
        SCOPED_TRACE(views_test_text(n));
        expect_views_near(tvx::lightmaps::hemicube_up_hint(n), hint);
    }
}

// The five faces tile the 2n x 2n target (front 128 to 383 at resolution
// 256, the right strip x 384 to 511), each side face keeps the half of its
// view on the patch's side, and its replaced culling plane faces along
// the patch normal.
TEST(RadiosityViews, HemicubeFacesKeepThePatchSide)
{
    const auto pixels = [](const tvx::lightmaps::HemicubeFace& f) {
        return std::vector<int>{int(f.viewport[0] * 512), int(f.viewport[1] * 512),
                                int((f.viewport[0] + f.viewport[2]) * 512) - 1,
                                int((f.viewport[1] + f.viewport[3]) * 512) - 1};
    };
    const auto faces0 = tvx::lightmaps::hemicube_faces({0, 0, 1});
    EXPECT_EQ(pixels(faces0[0]), (std::vector<int>{128, 128, 383, 383}));
    EXPECT_EQ(pixels(faces0[1]), (std::vector<int>{384, 128, 511, 383}));
    EXPECT_EQ(pixels(faces0[2]), (std::vector<int>{0, 128, 127, 383}));
    EXPECT_EQ(pixels(faces0[3]), (std::vector<int>{128, 0, 383, 127}));
    EXPECT_EQ(pixels(faces0[4]), (std::vector<int>{128, 384, 383, 511}));

    for (const Vector3& n : views_test_normals()) {
        SCOPED_TRACE(views_test_text(n));
        const auto faces = tvx::lightmaps::hemicube_faces(n);
        expect_views_near(faces[0].direction, n);
        EXPECT_EQ(faces[0].plane, -1);
        for (int i = 1; i < 5; ++i) {
            SCOPED_TRACE(i);
            const auto& f = faces[std::size_t(i)];
            EXPECT_NEAR(f.direction.dot(n), 0.0f, 1e-4f);
            const tvx::Matrix4 camera = tvx::lightmaps::look_at_frame({}, f.direction, f.up);
            // The clip transform x' = x scale + offset keeps the half whose
            // centre is at -offset / scale along the camera's X or Y axis.
            const int axis = f.clip_scale.x == 2.0f ? 0 : 1;
            const float centre =
                axis == 0 ? -f.clip_offset.x / f.clip_scale.x : -f.clip_offset.y / f.clip_scale.y;
            expect_views_near(camera.row(axis) * (centre > 0 ? 1.0f : -1.0f), n);
            EXPECT_EQ(f.plane_axis, axis);
            expect_views_near(camera.row(f.plane_axis) * f.plane_sign, n);
        }
    }
}

// A patch sees its own model even when restricted, restricted models only
// when included, and nothing it excludes.
TEST(RadiosityViews, MaySeeModel)
{
    tvx::ModelDescription d;
    d.name = "wall";
    d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    d.indices = {0, 1, 2};
    d.materials = {"stone"};
    d.parts = {{0, 1, 0, 3, 0}};
    tvx::BuiltModel wall = tvx::build_model(d);
    wall.model->name = idstring("wall");
    RadiosityGenerator::BakedModel baked;
    baked.model = tvx::lightmaps::ModelReference(wall.model);
    baked.inclusions = {idstring("lamp")};
    baked.exclusions = {idstring("crate"), idstring("lamp")};
    const std::vector<idstring> restricted = {idstring("wall"), idstring("lamp"), idstring("door")};
    for (const auto& [name, seen] : std::vector<std::pair<const char*, bool>>{
             {"wall", true}, {"door", false}, {"lamp", false}, {"crate", false}, {"floor", true}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tvx::lightmaps::may_see_model(idstring(name), restricted, baked), seen);
    }
    baked.exclusions.clear();
    EXPECT_TRUE(tvx::lightmaps::may_see_model(idstring("lamp"), restricted, baked));
}

// Culling against a view volume x, y in [-10, 10], z in [1, 100] (view
// space = world space): spheres wholly outside a plane go, straddling ones
// go when no box corner is inside a plane, and models smaller than a fifth
// of their depth go.
TEST(RadiosityViews, ModelsOutsideTheViewOrTooSmallAreNotDrawn)
{
    const tvx::Plane planes[tvx::Camera::plane_count] = {
        {{0, 0, 1}, {0, 0, 1}},   {{10, 0, 0}, {-1, 0, 0}}, {{-10, 0, 0}, {1, 0, 0}},
        {{0, -10, 0}, {0, 1, 0}}, {{0, 10, 0}, {0, -1, 0}}, {{0, 0, 100}, {0, 0, -1}},
    };
    struct Case
    {
        const char* what;
        Vector3 centre;
        float radius;
        float half_box;
        bool drawn;
    };
    const Case cases[] = {
        {"inside", {0, 0, 15}, 4.0f, 2.0f, true},
        {"too small for its depth", {0, 0, 15}, 2.0f, 1.0f, false},
        {"sphere outside", {15, 0, 10}, 4.0f, 2.0f, false},
        {"straddling, box outside", {12, 0, 10}, 4.0f, 0.1f, false},
        {"straddling, box inside", {11, 0, 10}, 4.0f, 3.0f, true},
        {"behind the near plane", {0, 0, -5}, 4.0f, 2.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tvx::BoundingVolume volume;
        volume.radius = c.radius;
        volume.min = {-c.half_box, -c.half_box, -c.half_box};
        volume.max = {c.half_box, c.half_box, c.half_box};
        tvx::Matrix4 world;
        world.set_translation(c.centre);
        EXPECT_EQ(tvx::lightmaps::model_in_view(planes, tvx::Matrix4::identity(), volume, world), c.drawn);
    }
}
