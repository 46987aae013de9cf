/*
 * Checks how colour and rotation texts are read, how script values set shader variables, and how
 * XML definitions reach the materials, atoms and vertices of a model. The material tests share one
 * path: a text is parsed into a document, its root goes to parse_file, and the results are looked
 * up by idstring or handed to a built model with add_models. Definitions are read in file order,
 * and a second file adds to or redefines what the manager already holds.
 */
#include "render/material_manager.h"

#include "render/material_variables.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "render/render_system.h"
#include "scene/clone_manager.h"
#include "scene/geometry.h"
#include "scene/light.h"
#include "scene/texture.h"
#include "script/script_errors.h"
#include "script/script_rotation.h"
#include "script/script_value.h"
#include "script/script_vector3.h"
#include "support/script_error_text.h"
#include "utility/error_with_c_stack.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using tvx::script::idstring;
using tvx::script::ScriptValue;

namespace {

// One text with the channels it must give. The fields run red, green, blue, alpha, while a text
// with four channels puts alpha first: "8f80" is alpha 8, red f, green 8, blue 0.
struct ColorCase
{
    const char* text;
    bool names;
    float r, g, b, a;
};

// Without a colour the ASSERT leaves only this helper, so the empty optional is not read and the
// calling test goes on.
void expect_color(const std::optional<tvx::Color4>& c, float r, float g, float b, float a)
{
    ASSERT_TRUE(c.has_value());
    EXPECT_NEAR(c->r, r, 1e-5f);
    EXPECT_NEAR(c->g, g, 1e-5f);
    EXPECT_NEAR(c->b, b, 1e-5f);
    EXPECT_NEAR(c->a, a, 1e-5f);
}

tvx::XMLDocument& parsed(tvx::XMLDocument& document, const std::string& text)
{
    EXPECT_TRUE(document.parse_memory(text));
    return document;
}

} // namespace

TEST(ColorTexts, EveryFormReadsAsItsChannels)
{
    // A single hex digit is doubled, so 8 means 0x88 and 136 / 255 = 0.5333. Numbers are read as
    // fractions or as 0 to 255: "255 128 0" gives green 128 / 255 = 0.50196, while "0.5 1.0 0" is
    // taken as it stands. Three channels leave alpha at 1.
    const ColorCase cases[] = {
        {"f80", false, 1.0f, 0.5333334f, 0.0f, 1.0f},
        {"8f80", false, 1.0f, 0.5333334f, 0.0f, 0.5333334f},
        {"ff8000", false, 1.0f, 0.5019608f, 0.0f, 1.0f},
        {"80ff8000", false, 1.0f, 0.5019608f, 0.0f, 0.5019608f},
        {"0.5 1 0 0.25", false, 1.0f, 0.0f, 0.25f, 0.5f},
        {"0.5 1.0 0", false, 0.5f, 1.0f, 0.0f, 1.0f},
        {"255 128 0", false, 1.0f, 0.5019608f, 0.0f, 1.0f},
        {"128 255 128 0", false, 1.0f, 0.5019608f, 0.0f, 0.5019608f},
        {"purple", true, 1.0f, 0.0f, 1.0f, 1.0f},
        {"black", true, 0.0f, 0.0f, 0.0f, 1.0f},
    };
    for (const ColorCase& c : cases) {
        SCOPED_TRACE(c.text);
        expect_color(tvx::parse_color_value(c.text, c.names), c.r, c.g, c.b, c.a);
    }
    // Names only where allowed; a text that is no number has no colour.
    EXPECT_FALSE(tvx::parse_color_value("purple", false).has_value());
    EXPECT_FALSE(tvx::parse_color_value("zz", true).has_value());

    // Packing clamps (NaN to 0) and truncates.
    EXPECT_EQ(tvx::pack_argb({0.5f, 2.0f, -1.0f, std::nanf("")}), 0x007fff00u);
    // Bytes run alpha, red, green, blue from the top, so 0x40 gives green 64 / 255. Packing uses
    // the same order: red 0.5 * 255 = 127.5 is cut to 0x7f and green 2.0 is held at 0xff.
    expect_color(tvx::color_from_argb(0x80ff4000u), 1.0f, 64.0f / 255.0f, 0.0f, 128.0f / 255.0f);

    tvx::XMLDocument document;
    parsed(document, "<a fog=\"ff8000\" named=\"red\" turn=\"0 0 1 90\"/>");
    std::uint32_t argb = 7;
    EXPECT_TRUE(tvx::read_color_parameter(document.root(), "fog", argb, false));
    EXPECT_EQ(argb, 0xffff8000u);
    // A marker that both failed reads below must leave alone: "red" is refused because names are
    // not allowed, and the missing attribute fails although they are.
    argb = 7;
    EXPECT_FALSE(tvx::read_color_parameter(document.root(), "named", argb, false));
    EXPECT_FALSE(tvx::read_color_parameter(document.root(), "missing", argb, true));
    EXPECT_EQ(argb, 7u);
    tvx::GQuat turn;
    ASSERT_TRUE(tvx::read_rotation_parameter(document.root(), "turn", turn));
    tvx::Matrix4 m;
    turn.to_matrix(m);
    // A quarter turn about z takes x to y (or -y, by the row convention).
    EXPECT_NEAR(std::fabs(m(0, 1)), 1.0f, 1e-5f);
    EXPECT_NEAR(m(0, 0), 0.0f, 1e-5f);
}

TEST(MaterialVariables, ScriptValuesSetThemAndWrongTypesChangeNothing)
{
    tvx::DynamicShaderVariable<tvx::Vector3, const tvx::Vector3&> vector;
    vector.set_value(ScriptValue(tvx::Vector3{1, 2, 3}));
    EXPECT_EQ(vector.value(), (tvx::Vector3{1, 2, 3}));
    // rfind from position 0 returns 0 just when the message starts with this text, so the actual
    // type named after it is left open.
    EXPECT_EQ(test_support::error_text([&] {
                  vector.set_value(ScriptValue(4.0f));
              }).rfind("Value is not of type <vector3>, it is of type", 0),
              0u);
    EXPECT_EQ(vector.value(), (tvx::Vector3{1, 2, 3}));

    tvx::Light light;
    light.final_color = {0.25f, 0.5f, 0.75f, 1.0f};
    // Holds a function and a light pointer; the value is the function's result for that light, or
    // zero while the pointer is null.
    tvx::ListenerShaderVariable listener(&tvx::light_color_listener);
    EXPECT_EQ(listener.value(), (tvx::Vector3{0, 0, 0})); // no light yet
    listener.set_value(ScriptValue(static_cast<tvx::script::LibraryHelper*>(&light)));
    EXPECT_EQ(listener.value(), (tvx::Vector3{0.25f, 0.5f, 0.75f}));
    EXPECT_EQ(test_support::error_text([&] {
                  listener.set_value(ScriptValue("lamp"));
              }).rfind("Value is not of type <Light> it is of type ", 0),
              0u);
    EXPECT_EQ(listener.light, &light);
    // An empty script value is accepted and detaches the light, unlike the string, which throws
    // and leaves the pointer as it was.
    listener.set_value(ScriptValue());
    EXPECT_EQ(listener.light, nullptr);

    // Clones follow the light's clone; a light outside the mapping fails.
    listener.light = &light;
    tvx::DependentSet set;
    set.add(&listener);
    EXPECT_TRUE(set.contains(&light));
    // clone() hands over ownership, hence the unique_ptr. The empty mapping has no counterpart for
    // the light, so patching throws instead of quietly keeping the old pointer.
    std::unique_ptr<tvx::Clonable> copy(listener.clone());
    EXPECT_EQ(test_support::error_text<tvx::ErrorWithCStack>(
                  [&] { copy->patch_clone_references(tvx::CloneMapping()); }),
              "[Tarvex:CloneMapping] Reference patching failed.");
}

TEST(GlobalMaterialManager, MaterialsFileDefinesAndRedefinesMaterials)
{
    tvx::GlobalMaterialManager manager(0, true);
    tvx::XMLDocument document;
    // Order matters in this text: "early" names a source that comes after it, "late" one that
    // comes before it. Unusable entries, such as the variable without a name, do not make
    // parse_file fail for the whole file.
    parsed(
        document,
        "<materials>\n"
        "  <material name=\"stone\" render_template=\"Gouraud\" unique=\"true\" diffuse_color=\"0.5 0.5 0.5\""
        " decal_material=\"dust\">\n"
        "    <variable name=\"shine\" type=\"scalar\" value=\"2.5\"/>\n"
        "    <variable name=\"tint\" type=\"vector3\" value=\"1 2\"/>\n"
        "    <variable name=\"spin\" type=\"rotation\" value=\"0 0 1 90\"/>\n"
        "    <variable name=\"glow\" type=\"listener\" value=\"light::color\"/>\n"
        "    <variable name=\"odd\" type=\"listener\" value=\"light::range\"/>\n"
        "    <variable type=\"scalar\" value=\"1\"/>\n"
        "    <clip_plane value=\"0 0 1\"/>\n"
        "    <diffuse_texture file=\"rock\"/>\n"
        "    <reflection_texture file=\"sky\" type=\"cubemap\"/>\n"
        "  </material>\n"
        "  <material name=\"early\" src=\"late\"/>\n"
        "  <material name=\"late\" src=\"stone\" unique=\"no\"/>\n"
        "  <material name=\"broken\"><opacity_texture type=\"volumemap\"/></material>\n"
        "  <material name=\"misty\"><opacity_texture file=\"cloud;fog\" type=\"volumemap\"/></material>\n"
        "  <material render_template=\"nameless\"/>\n"
        "</materials>\n");
    ASSERT_TRUE(manager.parse_file(document.root()));

    tvx::Material* stone = manager.find_material(idstring("stone"));
    ASSERT_NE(stone, nullptr);
    EXPECT_EQ(stone->render_template, idstring("Gouraud"));
    EXPECT_TRUE(stone->unique);
    // 0.5 * 255 = 127.5 is cut to the byte 127 and scaled back, which gives about 0.498.
    EXPECT_FLOAT_EQ(stone->diffuse_color[0], 127.0f * 0.003921569f); // quantised
    EXPECT_FLOAT_EQ(stone->diffuse_color[3], 1.0f);
    EXPECT_EQ(manager.find(idstring("stone"))->decal_material, idstring("dust"));
    EXPECT_FLOAT_EQ(stone->float_value(idstring("shine")), 2.5f);
    // Missing components become 0: two numbers give z = 0, and the clip plane gets its fourth
    // number the same way.
    EXPECT_EQ(stone->vector3_value(idstring("tint")), (tvx::Vector3{1, 2, 0}));
    EXPECT_NEAR(std::fabs(stone->matrix4_value(idstring("spin"))(0, 1)), 1.0f, 1e-5f);
    // Six variable elements leave four entries: the light::range listener and the nameless
    // variable add none. Copying stone into late does not raise the count either.
    EXPECT_EQ(manager.variables.size(), 4u);
    EXPECT_EQ(stone->clip_planes, (std::vector<float>{0, 0, 1, 0}));
    ASSERT_NE(stone->textures[tvx::Material::diffuse_texture], nullptr);
    EXPECT_TRUE(stone->textures[tvx::Material::reflection_texture]->is_a(tvx::type_ids::cubic_texture));

    // A source defined later fails; a copy takes the settings.
    EXPECT_EQ(manager.find(idstring("early")), nullptr);
    // Attributes on the element override what src copied: the template comes from stone, but
    // unique is turned off.
    tvx::Material* late = manager.find_material(idstring("late"));
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->render_template, idstring("Gouraud"));
    EXPECT_FALSE(late->unique);
    EXPECT_EQ(late->name, idstring("late"));
    // A texture that cannot be made fails the material, which stays.
    ASSERT_NE(manager.find(idstring("broken")), nullptr);
    EXPECT_EQ(manager.find_material(idstring("broken"))->textures[tvx::Material::opacity_texture], nullptr);
    // A volume map is made of its ';'-separated slices.
    tvx::Material* misty = manager.find_material(idstring("misty"));
    ASSERT_NE(misty, nullptr);
    auto* volume = dynamic_cast<tvx::VolumetricTexture*>(misty->textures[tvx::Material::opacity_texture]);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->slices.size(), 2u);

    // Defined again: the same object takes the new settings.
    tvx::XMLDocument again;
    parsed(again, "<materials><material name=\"stone\" render_template=\"Phong\"/></materials>");
    // The manager is not cleared in between, so whoever holds a pointer to stone sees the new
    // template without being relinked.
    manager.parse_file(again.root());
    EXPECT_EQ(manager.find_material(idstring("stone")), stone);
    EXPECT_EQ(stone->render_template, idstring("Phong"));

    tvx::XMLDocument wrong_root;
    parsed(wrong_root, "<material name=\"x\"/>");
    EXPECT_FALSE(manager.parse_file(wrong_root.root()));

    manager.clear();
    EXPECT_TRUE(manager.materials.empty());
    EXPECT_TRUE(manager.variables.empty());
    EXPECT_TRUE(manager.texture_loader.objects().empty());
}

TEST(GlobalMaterialManager, ModelsTakeTheMaterialsOfTheirNamesOwnManagerFirst)
{
    // A square of two triangles sharing four vertices. Each part lists first index, triangle
    // count, first vertex, vertex count and material index, so the second one starts at index 3
    // and uses glass.
    tvx::ModelDescription d;
    d.name = "wall";
    d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    d.indices = {0, 1, 2, 0, 2, 3};
    d.parts = {{0, 1, 0, 4, 0}, {3, 1, 0, 4, 1}};
    d.materials = {"brick", "glass"};
    tvx::BuiltModel built = tvx::build_model(d);
    tvx::Material* own_glass = built.model->atom_materials[1];

    // This instance is shared by the whole process, so its definitions would reach later tests
    // without the clear at the end.
    tvx::GlobalMaterialManager& global = tvx::GlobalMaterialManager::instance();
    tvx::XMLDocument global_file;
    parsed(global_file, "<materials><material name=\"brick\" render_template=\"global\"/>"
                        "<material name=\"moss\"/></materials>");
    global.parse_file(global_file.root());
    tvx::GlobalMaterialManager scene(0, true);
    tvx::XMLDocument scene_file;
    parsed(scene_file, "<materials><material name=\"brick\" render_template=\"scene\">"
                       "<diffuse_texture file=\"bricks\"/></material></materials>");
    scene.parse_file(scene_file.root());

    scene.add_models(built.object_list(), false);
    // The scene's definition wins; a name in neither manager keeps its own.
    EXPECT_EQ(built.model->atom_materials[0]->render_template, idstring("scene"));
    EXPECT_EQ(built.model->atom_materials[1], own_glass);
    // The atom's parameters hold a material pointer of their own, which has to be swapped together
    // with atom_materials.
    EXPECT_EQ(built.model->parameters[0]->material, built.model->atom_materials[0]);
    EXPECT_TRUE(scene.find(idstring("brick"))->used);
    EXPECT_FALSE(global.find(idstring("moss"))->used);
    global.clear();
}

// Taking over a model bakes the diffuse colour of every material with a
// colour into the vertices of its atom, whichever method draws it, and the
// vertex data always gains a colour channel (0 where it had none).
TEST(GlobalMaterialManager, DiffuseColoursAreBakedIntoEveryColouredAtomsVertices)
{
    tvx::RenderSystem system;
    system.database().load_text(
        "<tarvex_render_system><render_templates>"
        "<template name=\"lit\"><technique name=\"default\"><method name=\"Gouraud\"/></technique></template>"
        "<template name=\"unlit\"><technique name=\"default\"><method name=\"GouraudDiffuseNoLight\"/>"
        "</technique></template></render_templates></tarvex_render_system>",
        "bake.xml", false);
    struct Case
    {
        const char* what;
        const char* materials;
        std::vector<std::uint32_t> colours; // the model's own vertex colours (empty: none)
        // Packed colours expected after baking: first on vertices 0 to 2, second on vertices 3 to
        // 5.
        std::uint32_t first, second;
    };
    // Four numbers are alpha, red, green, blue.
    const Case cases[] = {
        {"two unlit colours",
         "<materials><material name=\"paint\" render_template=\"unlit\" diffuse_color=\"1.0 1.0 0.0 0.0\"/>"
         "<material name=\"grey\" render_template=\"unlit\" diffuse_color=\"1.0 0.5 0.5 0.5\"/></materials>",
         {},
         0xFFFF0000u,
         0xFF7F7F7Fu},
        {"lit colours are baked as well",
         "<materials><material name=\"paint\" render_template=\"lit\" diffuse_color=\"1.0 1.0 1.0 1.0\"/>"
         "<material name=\"grey\" render_template=\"lit\" diffuse_color=\"1.0 0.5 0.5 0.5\"/></materials>",
         {},
         0xFFFFFFFFu,
         0xFF7F7F7Fu},
        {"a lit and an unlit part",
         "<materials><material name=\"paint\" render_template=\"lit\" diffuse_color=\"1.0 1.0 1.0 1.0\"/>"
         "<material name=\"grey\" render_template=\"unlit\" diffuse_color=\"0.5 0.0 0.0 1.0\"/></materials>",
         {},
         0xFFFFFFFFu,
         0x7F0000FFu},
        {"no colours: the channel is added, filled with 0",
         "<materials><material name=\"paint\" render_template=\"unlit\"/>"
         "<material name=\"grey\" render_template=\"lit\"/></materials>",
         {},
         0u,
         0u},
        {"own colours are multiplied; an atom without a colour keeps its own",
         "<materials><material name=\"paint\" render_template=\"lit\" diffuse_color=\"1.0 1.0 0.0 0.0\"/>"
         "<material name=\"grey\" render_template=\"lit\"/></materials>",
         {0xFF808080u, 0xFF808080u, 0xFF808080u, 0xFF00FF00u, 0xFF00FF00u, 0xFF00FF00u},
         0xFF800000u,
         0xFF00FF00u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tvx::ModelDescription d;
        d.name = "baked";
        d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {5, 0, 0}, {6, 0, 0}, {6, 1, 0}};
        d.indices = {0, 1, 2, 3, 4, 5};
        d.colours = c.colours;
        // The two triangles share no vertex, so the colour baked for one atom cannot overwrite
        // that of the other.
        d.parts = {{0, 1, 0, 3, 0}, {3, 1, 3, 3, 1}};
        d.materials = {"paint", "grey"};
        tvx::BuiltModel built = tvx::build_model(d);
        tvx::GlobalMaterialManager manager(0, true);
        tvx::XMLDocument file;
        parsed(file, c.materials);
        manager.parse_file(file.root());
        manager.add_models(built.object_list(), false);

        const tvx::Geometry& geometry = *built.geometry;
        ASSERT_EQ(geometry.vertex_count, 6u);
        // The channel count serves as the "not found" mark; the ASSERT below then stops the test
        // before block() is asked for a channel that does not exist.
        std::size_t colour_channel = geometry.channels.size();
        for (std::size_t i = 0; i < geometry.channels.size(); ++i)
            if (geometry.channels[i].channel == 5)
                colour_channel = i;
        ASSERT_LT(colour_channel, geometry.channels.size());
        std::uint32_t colours[6];
        // Copies 6 * 4 = 24 bytes, relying on a block that holds one channel packed without gaps.
        std::memcpy(colours, geometry.block(colour_channel), sizeof colours);
        for (int v = 0; v < 6; ++v)
            EXPECT_EQ(colours[v], v < 3 ? c.first : c.second) << v;
        // The positions came through the rebuild unchanged.
        tvx::Vector3 p;
        // A position is three 4-byte floats, so vertex 4 begins at byte 4 * 12 = 48.
        std::memcpy(&p, geometry.block(0) + 4 * 12, 12);
        EXPECT_EQ(p, (tvx::Vector3{6, 0, 0}));
    }
}
