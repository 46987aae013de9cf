/*
 * Drives cameras and lights through their script members and checks the C++ fields, so names, unit
 * conversions and change counting are tested together. The helpers build on each other: a node is
 * wrapped as a script value, a member is looked up by name, and the result is then read, assigned
 * or invoked. Writing a property only stores its setting; derived data such as the projection or
 * the final colour follows at update(), which is why tests call update() before checking it. The
 * debug drawing hooks are shared by all cameras, so the last test puts them back.
 */
#include "scene/camera.h"
#include "scene/light.h"
#include "script/script_value.h"
#include "script/script_vector3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using tvx::script::idstring;
using tvx::script::ScriptValue;

namespace {

// The cast to LibraryHelper makes ScriptValue wrap the node through its script base. What comes
// back is the bound member, not its value: read(), write() and call() each decide what to do with
// it.
ScriptValue handle(tvx::Object3D& node, const char* member)
{
    return ScriptValue(static_cast<tvx::script::LibraryHelper*>(&node)).member(idstring(member));
}

// make_value() turns the bound property into a plain value. Without it the caller would hold the
// property handle itself.
ScriptValue read(tvx::Object3D& node, const char* member)
{
    return handle(node, member).make_value();
}

// Assignment goes through the property's type with the handle's payload as the target, so the
// handle can stay const while the node changes. Plain C++ assignment would only replace the local
// handle.
void write(tvx::Object3D& node, const char* member, const ScriptValue& value)
{
    const ScriptValue property = handle(node, member);
    property.type()->assign(property.payload(), value);
}

// The arguments are taken by value, so a braced list, or the empty default for members without
// parameters, becomes a named vector that invoke() can be given.
ScriptValue call(tvx::Object3D& node, const char* member, tvx::script::ScriptValueVector args = {})
{
    return handle(node, member).invoke(args);
}

tvx::Vector3 vec(const ScriptValue& v)
{
    return tvx::script::value_cast<tvx::Vector3>(v);
}

void expect_near(const tvx::Vector3& a, const tvx::Vector3& b, float eps = 1e-4f)
{
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}

} // namespace

// Each row writes one script property, checks the field it lands in, then reads it back in script
// units. Only fov changes units: 90 degrees is stored as 1.5707963 radians and reads back as 90.
// Both spellings, width_multiplyer and width_multiplier, reach the same field, so scripts using
// either keep working.
TEST(CameraScript, NumberPropertiesReachTheirFields)
{
    struct Case
    {
        const char* member;
        float written;
        float tvx::Camera::*field;
        float stored;
    } cases[] = {{"fov", 90.0f, &tvx::Camera::fov, 1.5707963f},
                 {"target_dist", 250.0f, &tvx::Camera::target_dist, 250.0f},
                 {"far_range", 2000.0f, &tvx::Camera::far_range, 2000.0f},
                 {"near_range", 2.5f, &tvx::Camera::near_range, 2.5f},
                 {"width_multiplyer", 1.5f, &tvx::Camera::width_multiplier, 1.5f},
                 {"width_multiplier", 2.0f, &tvx::Camera::width_multiplier, 2.0f}};
    for (const Case& c : cases) {
        tvx::Camera camera;
        // Copied before the write so that the check below can tell a stored setting from a
        // recomputed projection.
        const tvx::Matrix4 before = camera.projection;
        write(camera, c.member, ScriptValue(c.written));
        EXPECT_NEAR(camera.*(c.field), c.stored, 1e-5f) << c.member;
        EXPECT_NEAR(read(camera, c.member).to_number(), c.written, 1e-3f) << c.member;
        // Nothing is derived until the next update.
        EXPECT_EQ(camera.projection, before) << c.member;
    }
    tvx::Camera camera;
    // A new camera reports its field of view in degrees too, although the field holds about 0.785
    // radians.
    EXPECT_NEAR(read(camera, "fov").to_number(), 45.0f, 1e-4f);
    EXPECT_EQ(handle(camera, "fov").type_name(), "<Camera>.<number property>");
    // The node members stay reachable.
    camera.name = idstring("eye");
    EXPECT_EQ(call(camera, "name").to_string(), "eye");
}

TEST(CameraScript, ProjectionAndScreenMembers)
{
    tvx::Camera camera;
    // Scripts pass left, right, bottom, top, but the array holds left, bottom, right, top. So -4,
    // 4, -3, 3 is stored as -4, -3, 4, 3; four different values make a swapped pair show up.
    call(camera, "set_orthographic_screen",
         {ScriptValue(-4.0f), ScriptValue(4.0f), ScriptValue(-3.0f), ScriptValue(3.0f)});
    EXPECT_EQ(camera.ortho_screen[0], -4.0f);
    EXPECT_EQ(camera.ortho_screen[1], -3.0f);
    EXPECT_EQ(camera.ortho_screen[2], 4.0f);
    EXPECT_EQ(camera.ortho_screen[3], 3.0f);
    call(camera, "set_projection_type", {ScriptValue(idstring("orthographic"))});
    EXPECT_EQ(camera.projection_type, tvx::Camera::orthographic);
    // An unknown name keeps the current type. It is tried while the camera is orthographic, so a
    // silent fall back to perspective would be noticed.
    call(camera, "set_projection_type", {ScriptValue(idstring("fisheye"))});
    EXPECT_EQ(camera.projection_type, tvx::Camera::orthographic);
    call(camera, "set_projection_type", {ScriptValue(idstring("perspective"))});
    EXPECT_EQ(camera.projection_type, tvx::Camera::perspective);

    // The mapping works from the world transform and projection that update() derives, so the move
    // has to be followed by an update before any point is mapped.
    camera.set_local_position({10.0f, 0.0f, 0.0f});
    camera.update();
    // A point straight ahead (down -Z) lands in the middle of the screen.
    const tvx::Vector3 ahead{10.0f, 0.0f, -100.0f};
    const tvx::Vector3 screen = vec(call(camera, "world_to_screen", {ScriptValue(ahead)}));
    EXPECT_NEAR(screen.x, 0.0f, 1e-5f);
    EXPECT_NEAR(screen.y, 0.0f, 1e-5f);
    // The z of a screen position is the distance in front of the camera in world units, here 100,
    // not a normalised depth. That is what lets screen_to_world undo the mapping.
    EXPECT_NEAR(screen.z, 100.0f, 1e-3f);
    const tvx::Vector3 off{30.0f, 15.0f, -200.0f};
    const tvx::Vector3 back =
        vec(call(camera, "screen_to_world", {call(camera, "world_to_screen", {ScriptValue(off)})}));
    // The tolerance is wider than the default because the point goes through both mappings at a
    // depth of 200, where rounding errors grow.
    expect_near(back, off, 1e-2f);
}

// Angles are written in degrees and stored in radians, 30 becoming 0.5235988. Writing far_range
// raises change_count by one, while the spot angles leave it alone, so code that watches the
// counter does not see an angle change made this way.
TEST(LightScript, PropertiesCountChangesAsTheyShould)
{
    struct Case
    {
        const char* member;
        float written;
        float tvx::Light::*field;
        float stored;
        bool counts_as_change;
    } cases[] = {{"far_range", 300.0f, &tvx::Light::far_range, 300.0f, true},
                 {"spot_angle_start", 30.0f, &tvx::Light::spot_angle_start, 0.5235988f, false},
                 {"spot_angle_end", 45.0f, &tvx::Light::spot_angle_end, 0.7853982f, false}};
    for (const Case& c : cases) {
        tvx::Light light;
        // Updating first settles the new light, so the count taken next is a baseline that only
        // the property write can move.
        light.update();
        const std::uint32_t changes = light.change_count;
        write(light, c.member, ScriptValue(c.written));
        EXPECT_NEAR(light.*(c.field), c.stored, 1e-6f) << c.member;
        EXPECT_NEAR(read(light, c.member).to_number(), c.written, 1e-3f) << c.member;
        EXPECT_EQ(light.change_count, changes + (c.counts_as_change ? 1u : 0u)) << c.member;
    }

    tvx::Light light;
    light.update();
    EXPECT_NEAR(read(light, "spot_angle_start").to_number(), 60.0f, 1e-3f);
    // The field is first set directly and then through the script, so the square must come from
    // the later value: 20 * 20 = 400 after the update.
    light.far_range = 10.0f;
    write(light, "far_range", ScriptValue(20.0f));
    light.update();
    EXPECT_EQ(light.far_range_sq, 400.0f);
}

TEST(LightScript, ColourSwitchAndProperties)
{
    tvx::Light light;
    light.color.a = 0.25f;
    const std::uint32_t changes = light.change_count;
    // Each channel is clamped to 0 to 1, so 2, -1, 0.5 becomes 1, 0, 0.5. A script colour has no
    // alpha, so the 0.25 set above must survive. The write also locks the colour and counts as one
    // change.
    write(light, "color", ScriptValue(tvx::Vector3{2.0f, -1.0f, 0.5f}));
    EXPECT_EQ(light.color, (tvx::Color4{1.0f, 0.0f, 0.5f, 0.25f}));
    EXPECT_TRUE(light.color_locked);
    EXPECT_EQ(light.change_count, changes + 1);
    EXPECT_EQ(vec(read(light, "color")), (tvx::Vector3{1.0f, 0.0f, 0.5f}));

    // Intensity is applied at update and the result is not clamped again: (1, 0, 0.5) * 2 gives
    // (2, 0, 1).
    light.intensity = 2.0f;
    light.update();
    expect_near(vec(call(light, "final_color")), {2.0f, 0.0f, 1.0f});
    EXPECT_TRUE(read(light, "enable").to_boolean());
    write(light, "enable", ScriptValue(false));
    EXPECT_FALSE(light.enabled);
    // Switching the light off only clears the flag; the zero alpha and brightness appear with this
    // update.
    light.update();
    EXPECT_EQ(light.final_color.a, 0.0f);
    EXPECT_EQ(light.brightness, 0.0f);

    EXPECT_EQ(read(light, "properties").to_string(), "omni");
    // The property is a list of names joined by bars. It sets the light type and the flags
    // together, skips names it does not know, and reads back only what was accepted.
    write(light, "properties", ScriptValue(std::string("spot|specular|unknown")));
    EXPECT_EQ(light.type, tvx::Light::spot);
    EXPECT_EQ(read(light, "properties").to_string(), "spot|specular");

    // Side 5 is the last valid index. The vector fills the three colour channels and alpha becomes
    // 1.
    call(light, "set_ambient_cube_side", {ScriptValue(5), ScriptValue(tvx::Vector3{0.1f, 0.2f, 0.3f})});
    EXPECT_EQ(light.ambient_cube_colors[5], (tvx::Color4{0.1f, 0.2f, 0.3f, 1.0f}));
    EXPECT_EQ(vec(call(light, "ambient_cube_side", {ScriptValue(5)})), (tvx::Vector3{0.1f, 0.2f, 0.3f}));
    // Sides outside 0 to 5 are refused, never read or written out of bounds.
    for (int side : {-1, 6, 1000}) {
        EXPECT_ANY_THROW(call(light, "ambient_cube_side", {ScriptValue(side)})) << side;
        EXPECT_ANY_THROW(
            call(light, "set_ambient_cube_side", {ScriptValue(side), ScriptValue(tvx::Vector3{})}))
            << side;
    }
}

namespace {

// The hooks below are lambdas without captures, so they report through these variables of static
// storage.
float drawn[5];
int draws = 0;

} // namespace

TEST(CameraScript, DebugDrawMembersGoThroughTheInstalledDrawing)
{
    tvx::Camera camera;
    tvx::Camera::DebugDrawing& drawing = tvx::Camera::debug_drawing();
    const tvx::Camera::DebugDrawing saved = drawing;
    // With nothing installed the members draw nothing and do not fail.
    drawing = {};
    call(camera, "debug_draw_frustum", {ScriptValue(1.0f), ScriptValue(0.0f), ScriptValue(0.0f)});
    call(camera, "debug_draw_custom_clip_plane",
         {ScriptValue(5.0f), ScriptValue(1.0f), ScriptValue(0.0f), ScriptValue(0.0f)});

    drawing.frustum = [](const tvx::Camera&, float r, float g, float b) {
        ++draws;
        drawn[0] = r;
        drawn[1] = g;
        drawn[2] = b;
    };
    // The plane distance comes before the colour, so here drawn[0] is the distance and the colour
    // starts at drawn[1].
    drawing.custom_clip_plane = [](const tvx::Camera&, float d, float r, float g, float b) {
        ++draws;
        drawn[0] = d;
        drawn[1] = r;
        drawn[2] = g;
        drawn[3] = b;
    };
    draws = 0;
    call(camera, "debug_draw_frustum", {ScriptValue(0.25f), ScriptValue(0.5f), ScriptValue(0.75f)});
    EXPECT_EQ(draws, 1);
    EXPECT_EQ(drawn[0], 0.25f);
    EXPECT_EQ(drawn[2], 0.75f);
    call(camera, "debug_draw_custom_clip_plane",
         {ScriptValue(9.0f), ScriptValue(0.1f), ScriptValue(0.2f), ScriptValue(0.3f)});
    // The counter was not reset after the frustum call, so 2 means that each member called its
    // hook exactly once.
    EXPECT_EQ(draws, 2);
    EXPECT_EQ(drawn[0], 9.0f);
    EXPECT_EQ(drawn[3], 0.3f);
    // debug_drawing() returns a reference to state shared by all cameras. Leaving the lambdas
    // installed would affect later tests in the same process.
    drawing = saved;
}
