/*
 * Calls node members by name, as a script would, and compares the results with the C++ objects
 * behind them. Positions set on a node reach its world position only through an update, so the
 * tests check values on both sides of that step.
 */
#include "scene/light.h"
#include "scene/object3d.h"
#include "script/script_rotation.h"
#include "script/script_value.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"

#include <gtest/gtest.h>

using tvx::script::idstring;
using tvx::script::ScriptValue;

namespace {

// The cast to the LibraryHelper base lets the script value wrap the node itself, so calls act on
// the caller's object.
ScriptValue node_call(tvx::Object3D& node, const char* member, tvx::script::ScriptValueVector args = {})
{
    return ScriptValue(static_cast<tvx::script::LibraryHelper*>(&node)).member(idstring(member)).invoke(args);
}

} // namespace

TEST(NodeScript, TreeMembers)
{
    tvx::Object3D root, leaf;
    root.name = idstring("root");
    leaf.link(&root);
    leaf.set_local_position({1.0f, 2.0f, 3.0f});
    EXPECT_EQ(node_call(root, "name").to_string(), "root");
    EXPECT_TRUE(node_call(root, "parent").is_void());
    EXPECT_EQ(tvx::script::value_cast<tvx::Object3D*>(node_call(leaf, "root")), &root);
    EXPECT_EQ(tvx::script::value_cast<tvx::Object3D*>(node_call(root, "root")), &root);
    // The value stays in a local while the raw vector pointer taken from it is in use.
    const ScriptValue children_value = node_call(root, "children");
    auto* children = tvx::script::value_cast<tvx::script::ScriptVector*>(children_value);
    ASSERT_NE(children, nullptr);
    EXPECT_EQ(children->size(), 1u);
    const ScriptValue leaf_children = node_call(leaf, "children");
    EXPECT_EQ(tvx::script::value_cast<tvx::script::ScriptVector*>(leaf_children)->size(), 0u);

    // local_pos moves world_pos only after the next update.
    EXPECT_EQ(leaf.script_local_pos(), (tvx::Vector3{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(tvx::script::value_cast<tvx::Vector3>(node_call(leaf, "world_pos")), (tvx::Vector3{}));
    root.update_tree();
    EXPECT_EQ(tvx::script::value_cast<tvx::Vector3>(node_call(leaf, "world_pos")),
              (tvx::Vector3{1.0f, 2.0f, 3.0f}));
    // This node has no volume of its own, and even a point a million units away counts as inside.
    EXPECT_TRUE(node_call(leaf, "inside_bv", {ScriptValue(tvx::Vector3{1e6f, 0.0f, 0.0f})}).to_boolean());
    node_call(leaf, "unlink");
    EXPECT_EQ(leaf.parent, nullptr);
}

TEST(NodeScript, VisibilityAndQuad)
{
    tvx::Light light;
    // A light still reports false after being set to true.
    light.set_placeholder_visibility(true);
    EXPECT_FALSE(light.placeholder_visibility());
    // The type name comes from the object's real class, although it is passed as a base pointer.
    EXPECT_EQ(tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(&light)).type_name(),
              "<Light>");

    tvx::RenderableObject3D drawable;
    EXPECT_TRUE(drawable.is_visible());

    // A node without a volume of its own: the four corners coincide with
    // its world position.
    tvx::Object3D node;
    node.set_local_position({4.0f, 5.0f, 6.0f});
    node.update();
    const ScriptValue quad_value =
        node_call(node, "bounding_quad_on_plane", {ScriptValue(tvx::Vector3{0.0f, 0.0f, 1.0f})});
    auto* quad = tvx::script::value_cast<tvx::script::ScriptVector*>(quad_value);
    ASSERT_EQ(quad->size(), 4u);
    // The plane's normal is the z axis, so x and y may carry rounding error while z must stay
    // exactly 6.
    for (int i = 0; i < 4; ++i) {
        const tvx::Vector3 p = tvx::script::value_cast<tvx::Vector3>(quad->get_at(i));
        EXPECT_NEAR(p.x, 4.0f, 1e-5f);
        EXPECT_NEAR(p.y, 5.0f, 1e-5f);
        EXPECT_EQ(p.z, 6.0f);
    }
}
