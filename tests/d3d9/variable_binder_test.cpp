// The variable binder over constant tables of assembled shaders, the engine
// variables it writes, the shader cache, and a custom render method drawn
// end to end through a shader library on the OpenGL layer.

#include "d3d9/atom_drawing.h"
#include "d3d9/custom_shaders.h"
#include "d3d9/d3d_errors.h"
#include "d3d9/support/recording_context.h"
#include "d3d9/support/shader_assembly.h"
#include "d3d9/support/test_producers.h"
#include "d3d9/variable_binder.h"
#include "platform/d3d9/recording_layer.h"
#include "render/render_method.h"
#include "render/render_settings.h"
#include "scene/custom_shader_parameter_source.h"
#include "scene/light.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"
#include "scene/object_database.h"
#include "scene/producers.h"
#include "scene/support/test_objects.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace d3d = plat::d3d9;
using namespace tvx;
using namespace tvx::wd3d;
using script::idstring;
using test_shaders::assemble;
using test_shaders::Symbol;

// A drawable with a transform facet and custom variables.
class Drawable : public ShaderParameterSource, public TransformSP, public CustomSP
{
  public:
    // The drawable is its own transform and custom facet, so the binder reads every value straight
    // from the members a test has set.
    TransformSP* transform() override { return this; }
    CustomSP* custom() override { return this; }
    const Matrix4& world_matrix() const override { return world; }
    const Matrix4& view_matrix() const override { return view; }
    const Matrix4& projection_matrix() const override { return projection; }
    // The result is a reference, so the fallback for other names has to be static; returning a
    // local would leave the caller with a dangling reference.
    const Vector3& vector3_value(idstring name) const override
    {
        static const Vector3 zero{};
        return name == idstring("tint") ? tint : zero;
    }
    const std::vector<float>& float_array(idstring name) const override
    {
        static const std::vector<float> none;
        return name == idstring("weights") ? weights : none;
    }
    std::uint32_t variable_kind(idstring) const override { return kind_float; }

    // Tests rely on these acting as identities until set: with only a translation of (1, 2, 3) in
    // world, the inverse still has 1 0 0 0 as its first row.
    Matrix4 world, view, projection;
    Vector3 tint{};
    std::vector<float> weights;
};

// Gives the tests a binder made from shader text and a view of what apply() wrote. The binder
// writes through the inherited context, and vs() reads the same recorded registers back.
struct Recording : d3d9_test::RecordingContext
{
    // Each call assembles the source with the given symbols, reads the constant table back out of
    // the code and constructs a binder from it. An exception from the binder's constructor passes
    // to the caller, which the failure tests depend on.
    D3DVariableBinder binder(const std::string& source, const std::vector<Symbol>& symbols,
                             const std::map<idstring, Texture*>& named = {}, Texture* copy = nullptr)
    {
        const std::vector<std::uint8_t> code = assemble(source, symbols);
        d3d::ConstantTable table;
        // rfind with position 0 can match only at the start, so this tests for a "ps" prefix and
        // takes anything else as a vertex shader. EXPECT_TRUE is used because the ASSERT macros
        // need a function that returns void.
        EXPECT_TRUE(table.read(source.rfind("ps", 0) == 0 ? d3d::ShaderKind::pixel : d3d::ShaderKind::vertex,
                               code.data(), code.size()));
        return D3DVariableBinder(&context, table, named, copy);
    }
    // A register is four floats, so vs(5) points at float 20. The pointer goes into the live
    // records, so a later apply() changes what it shows.
    const float* vs(std::uint32_t reg) { return &recorded().shader_records.vertex_floats[reg * 4]; }
};

// The code uses no constant register at all. The binder works from the table alone, so a test can
// declare any constants at any registers against this one source.
const char* const vs_source = "vs_2_0\ndcl_position v0\nmov oPos, v0\n";

// Checks that a vector constant takes one register, that a float array takes one register per
// element, and that the shorter of the value count and the register count decides how much is
// written.
TEST(VariableBinder, CustomVariablesAreWrittenByTheirClassAndCount)
{
    Recording r;
    // ref_tint: a four-component vector of one element; ref_weights: 8
    // floats, one register each; ref_struct: a struct, left unbound.
    D3DVariableBinder binder = r.binder(vs_source, {{"ref_tint", 2, 0, 1, 1, 3, 1, 4, 1},
                                                    {"ref_weights", 2, 1, 8, 0, 3, 1, 1, 8},
                                                    {"ref_struct", 2, 9, 1, 5, 0, 1, 1, 1}});
    EXPECT_EQ(binder.bindings().size(), 2u);
    Drawable drawable;
    drawable.tint = {0.25f, 0.5f, 0.75f};
    drawable.weights = {1, 2, 3, 4, 5};
    binder.apply(&drawable);
    // The tint has three components; the fourth float of its register is written as 0.
    EXPECT_EQ(std::vector<float>(r.vs(0), r.vs(0) + 4), (std::vector<float>{0.25f, 0.5f, 0.75f, 0.0f}));
    // The array starts at register 1, so element i lands in register i + 1 and the fifth value, 5,
    // is in register 5.
    EXPECT_EQ(r.vs(5)[0], 5.0f);
    EXPECT_EQ(r.vs(6)[0], 0.0f); // five values: registers 1 to 5
    // Twelve values now meet the constant's eight registers: registers 1 to 8 become 7, and the
    // last four values are dropped.
    drawable.weights.assign(12, 7.0f);
    binder.apply(&drawable);
    EXPECT_EQ(r.vs(8)[0], 7.0f);
    EXPECT_EQ(r.vs(9)[0], 0.0f); // never past the constant's 8 registers
}

// A name is looked up by its stem, the part before any trailing digits, and the error message
// reports that stem too.
TEST(VariableBinder, UnknownNamesFailWithoutTheirTrailingDigits)
{
    Recording r;
    for (const char* name : {"foo", "foo3"}) {
        try {
            r.binder(vs_source, {{name, 2, 0, 1, 1, 3, 1, 4, 1}});
            // Reached only if the constructor accepted the name; FAIL records the failure and
            // returns from the test.
            FAIL() << name;
        } catch (const ErrorWithCStack& e) {
            EXPECT_NE(std::string(e.what()).find(
                          "[D3DVariableBinder] Error compiling variable binder. Unknown variable: foo"),
                      std::string::npos)
                << e.what();
            // The search above would also succeed on a message ending in "foo3", since "foo" is
            // its beginning. This second search is what proves the digits were removed.
            EXPECT_EQ(std::string(e.what()).find("foo3"), std::string::npos);
        }
    }
    // Trailing digits select nothing: light_pos0 binds light_pos, a sampler
    // diffuse_texture2 binds slot 0.
    D3DVariableBinder binder = r.binder("ps_2_0\ndcl_2d s0\ndcl t0\ntexld r0, t0, s0\nmov oC0, r0\n",
                                        {{"diffuse_texture2", 3, 0, 1, 4, 12, 1, 1, 1}});
    EXPECT_EQ(binder.bindings().size(), 1u);
    EXPECT_EQ(binder.bindings()[0].argument, 0u);
    std::int64_t number = 0;
    EXPECT_EQ(split_trailing_number("light_pos12", &number), "light_pos");
    EXPECT_EQ(number, 12);
    // The number still holds 12 from the call before, so reading -1 shows that it is written even
    // when the name has no digits. A name ending in 0 stays distinct from one with no number.
    EXPECT_EQ(split_trailing_number("camera_pos", &number), "camera_pos");
    EXPECT_EQ(number, -1);
}

// The same symbol is bound from three sets of sources: the copy alone, the copy together with a
// named texture, and neither.
TEST(VariableBinder, NamedTexturesWinOverTheBackBufferCopy)
{
    Recording r;
    const std::string ps = "ps_2_0\ndcl_2d s1\ndcl t0\ntexld r0, t0, s1\nmov oC0, r0\n";
    const std::vector<Symbol> symbols = {{"back_buffer_copy", 3, 1, 1, 4, 12, 1, 1, 1}};
    scene_test::PlainTexture copy_texture;
    scene_test::PlainTexture named_texture;
    Texture* copy = &copy_texture;
    Texture* named = &named_texture;
    D3DVariableBinder plain = r.binder(ps, symbols, {}, copy);
    EXPECT_EQ(plain.bindings()[0].texture, copy);
    D3DVariableBinder overridden = r.binder(ps, symbols, {{idstring("back_buffer_copy"), named}}, copy);
    EXPECT_EQ(overridden.bindings()[0].texture, named);
    // Binding a texture needs nothing from a drawable, so a null source is enough here. The
    // texture arrives at stage 1, the register the symbol was declared with.
    overridden.apply(nullptr);
    EXPECT_EQ(r.cache.stage_texture(1), named);
    // With neither a named texture nor a copy there is nothing to bind the name to, and
    // construction fails instead of leaving the sampler empty.
    EXPECT_THROW(r.binder(ps, symbols), ErrorWithCStack);
}

// Uses a world matrix that is only a translation, so each expected value can be worked out by
// hand.
TEST(EngineVariables, TransformsAndInversesAreWrittenAsTheyAreDefined)
{
    Recording r;
    // Pins the size of the engine variable table; adding or removing a variable means changing
    // this sum.
    EXPECT_EQ(engine_variables().size(), 32u + 14u);
    // Matrices of the rows class, so registers hold the rows as computed.
    D3DVariableBinder binder = r.binder(vs_source, {{"inv_world_matrix", 2, 0, 4, 2, 3, 4, 4, 1},
                                                    {"camera_pos", 2, 4, 1, 1, 3, 1, 3, 1},
                                                    {"light_pos0", 2, 5, 1, 1, 3, 1, 3, 1},
                                                    {"render_target_texel_offset", 2, 6, 1, 1, 3, 1, 3, 1},
                                                    {"diffuse_texture_so", 2, 7, 1, 1, 3, 1, 4, 1},
                                                    {"shader_lod", 2, 8, 1, 0, 3, 1, 1, 1}});
    Drawable drawable;
    drawable.world.set_translation({1, 2, 3});
    // This inherited weight is what shader_lod reads; it comes back in register 8.
    drawable.weight = 0.5f;
    r.context.target_width = 1024;
    r.context.target_height = 768;
    binder.apply(&drawable);
    // The translation is the fourth row of the matrix, so in the rows class it sits in the fourth
    // register. Inverting a move by (1, 2, 3) gives a move by (-1, -2, -3).
    EXPECT_EQ(std::vector<float>(r.vs(3), r.vs(3) + 4), (std::vector<float>{-1, -2, -3, 1}));
    EXPECT_EQ(std::vector<float>(r.vs(0), r.vs(0) + 4), (std::vector<float>{1, 0, 0, 0}));
    // The view is an identity, which puts the camera at the world origin; seen from an object
    // moved to (1, 2, 3) that is (-1, -2, -3).
    EXPECT_EQ(std::vector<float>(r.vs(4), r.vs(4) + 3), (std::vector<float>{-1, -2, -3}));
    EXPECT_EQ(std::vector<float>(r.vs(5), r.vs(5) + 3), (std::vector<float>{0, 0, 0})); // no light
    // Half a texel of the target in each direction: 0.5 / 1024 = 0.00048828125 here and 0.5 / 768
    // = 0.00065104166 below.
    EXPECT_FLOAT_EQ(r.vs(6)[0], 0.00048828125f);
    EXPECT_FLOAT_EQ(r.vs(6)[1], 0.00065104166f);
    EXPECT_EQ(std::vector<float>(r.vs(7), r.vs(7) + 4), (std::vector<float>{1, 1, 0, 0}));
    EXPECT_EQ(r.vs(8)[0], 0.5f);
}

// The packed colour holds alpha in its top byte, then red, green and blue, while the register
// holds red first and alpha last. 0xFF gives 255 / 255 = 1, and 0x80 gives 128 / 255 = 0.50196.
TEST(EngineVariables, AmbientColourChannelsAreScaledToOne)
{
    Recording r;
    RenderSettings settings;
    r.context.settings = &settings;
    settings.ambient = 0x80FF0000;
    D3DVariableBinder binder = r.binder(vs_source, {{"ambient_color", 2, 0, 1, 1, 3, 1, 4, 1}});
    // The colour comes from the settings on the context, so no drawable is needed.
    binder.apply(nullptr);
    EXPECT_FLOAT_EQ(r.vs(0)[0], 1.0f);
    EXPECT_FLOAT_EQ(r.vs(0)[1], 0.0f);
    EXPECT_NEAR(r.vs(0)[3], 0.50196f, 1e-5f);
}

// A drawable with lights, an ambient cube, a diffuse colour and bones.
class LitDrawable : public Drawable, public LightSP, public MatrixBlendingSP
{
  public:
    LightSP* light() override { return this; }
    MatrixBlendingSP* matrix_blending() override { return this; }
    // Returns null for an index past the list and whenever second is set, so an empty list is how
    // a test says there is no light.
    Light* selected_light(std::uint32_t index, bool second) const override
    {
        return !second && index < selected.size() ? selected[index] : nullptr;
    }
    const float* ambient_cube_sides() const override { return cube; }
    const float* diffuse_color() const override { return diffuse; }
    const std::vector<Matrix4*>& bone_matrices() const override { return bones; }

    std::vector<Light*> selected;
    // Six sides of four floats each; side s starts at element 4 * s.
    float cube[24] = {};
    float diffuse[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    // Pointers to matrices the test owns, which have to outlive each apply().
    std::vector<Matrix4*> bones;
};

// Two lights with different positions, ranges and colours are selected, so a variable numbered 1
// or 2 that read the second light would give a visibly different result.
TEST(EngineVariables, LightVariablesReadLightZeroWhateverTheirNumber)
{
    Recording r;
    // Three-float vectors at c0..c5, light_mat1 (rows class) at c8..c11.
    D3DVariableBinder binder = r.binder(vs_source, {{"light_pos0", 2, 0, 1, 1, 3, 1, 3, 1},
                                                    {"light_pos1", 2, 1, 1, 1, 3, 1, 3, 1},
                                                    {"light_pos2", 2, 2, 1, 1, 3, 1, 3, 1},
                                                    {"light_att1", 2, 3, 1, 1, 3, 1, 3, 1},
                                                    {"light_col0", 2, 4, 1, 1, 3, 1, 4, 1},
                                                    {"light_col2", 2, 5, 1, 1, 3, 1, 4, 1},
                                                    {"light_mat1", 2, 8, 4, 2, 3, 4, 4, 1}});
    Light first, second;
    first.world.set_translation({5, 2, 3});
    first.final_color = {0.5f, 0.25f, 0.125f, 1.0f};
    first.far_range = 5000.0f;
    // Were this light read, the range checks below would see 20 and 1 / 20 = 0.05 in place of 5000
    // and 0.0002.
    second.far_range = 20.0f;
    second.final_color = {1, 1, 1, 1};
    second.world.set_translation({10, 0, 0});
    LitDrawable drawable;
    drawable.selected = {&first, &second};
    // A quarter turn about y, then moved: light positions land in object
    // space as the true inverse of the world matrix puts them.
    drawable.world.set_euler(0.0f, 1.5707964f, 0.0f);
    drawable.world.set_translation({1, 2, 3});
    // A copy is inverted, because invert() works in place and the drawable must keep its own world
    // matrix.
    Matrix4 inverse = drawable.world;
    inverse.invert();
    // Fills the registers with a marker none of the checks expects, so a register that is not
    // written cannot pass by chance.
    for (float& v : r.recorded().shader_records.vertex_floats)
        v = 9.0f;
    binder.apply(&drawable);
    // Taking (1, 2, 3) from (5, 2, 3) leaves (4, 0, 0), which the quarter turn carries onto the z
    // axis. The comparison below needs a tolerance because the angle and its sine and cosine are
    // rounded.
    const Vector3 first_local = inverse.transform_point({5, 2, 3});
    const float expected[3] = {first_local.x, first_local.y, first_local.z};
    for (std::uint32_t reg = 0; reg < 3; ++reg)
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(r.vs(reg)[i], expected[i], 1e-4f) << reg << " " << i;
    // The attenuation vector holds the far range in its second component and the reciprocal in its
    // third: 1 / 5000 = 0.0002.
    EXPECT_FLOAT_EQ(r.vs(3)[1], 5000.0f);
    EXPECT_FLOAT_EQ(r.vs(3)[2], 0.0002f);
    for (std::uint32_t reg : {4u, 5u})
        EXPECT_EQ(std::vector<float>(r.vs(reg), r.vs(reg) + 4), (std::vector<float>{0.5f, 0.25f, 0.125f, 1.0f}));
    // World to light space of light 0: its translation taken back.
    EXPECT_EQ(std::vector<float>(r.vs(11), r.vs(11) + 4), (std::vector<float>{-5, -2, -3, 1}));
    // The light has been moved but not turned, so the first row of its inverse is still the unit x
    // axis.
    EXPECT_EQ(std::vector<float>(r.vs(8), r.vs(8) + 4), (std::vector<float>{1, 0, 0, 0}));
    // Without lights every one of them reads the fallbacks.
    drawable.selected.clear();
    binder.apply(&drawable);
    // These registers hold results of the first apply(), so the zeros show that a missing light is
    // written as zero and not skipped.
    for (std::uint32_t reg : {0u, 1u, 2u, 3u, 5u})
        EXPECT_EQ(std::vector<float>(r.vs(reg), r.vs(reg) + 3), (std::vector<float>{0, 0, 0})) << reg;
}

// The first half supplies every source and checks where the values land. The second half takes the
// sources away and checks each fallback, which differs from variable to variable.
TEST(EngineVariables, BonesCubeDiffuseAndGlobalLightComeFromTheirSources)
{
    Recording r;
    // bones: two matrices (rows class) at c0..c7; ambient_cube six vectors
    // at c10..c15; diffuse_color c16; global light c17..c19.
    D3DVariableBinder binder = r.binder(vs_source, {{"bones", 2, 0, 8, 2, 3, 4, 4, 2},
                                                    {"ambient_cube", 2, 10, 6, 1, 3, 1, 4, 6},
                                                    {"diffuse_color", 2, 16, 1, 1, 3, 1, 4, 1},
                                                    {"global_light_pos", 2, 17, 1, 1, 3, 1, 3, 1},
                                                    {"global_light_dir", 2, 18, 1, 1, 3, 1, 3, 1},
                                                    {"global_light_col", 2, 19, 1, 1, 3, 1, 3, 1}});
    Matrix4 bone[3];
    for (int i = 0; i < 3; ++i)
        bone[i].set_translation({float(i + 1), 0, 0});
    LitDrawable drawable;
    drawable.bones = {&bone[0], &bone[1], &bone[2]};
    // Each float equals its index, so a register shows which side it came from: the last side,
    // elements 20 to 23, belongs in register 15.
    for (int i = 0; i < 24; ++i)
        drawable.cube[i] = float(i);
    RenderSettings settings;
    r.context.settings = &settings;
    Light sun;
    sun.world.set_translation({7, 8, 9});
    // The third row supplies the global light's direction, while its position comes from the
    // translation set above.
    sun.world.set_row(2, {0, -1, 0});
    sun.final_color = {0.5f, 0.5f, 0.25f, 1.0f};
    settings.global_light = &sun;
    // Register 8 has to keep this 9 for the check that the third bone is not written.
    for (float& v : r.recorded().shader_records.vertex_floats)
        v = 9.0f;
    binder.apply(&drawable);
    // Two of the three bones fit the constant; the register after stays.
    EXPECT_EQ(r.vs(3)[0], 1.0f);
    // The second bone fills registers 4 to 7 with its translation in the last one, hence x = 2 in
    // register 7.
    EXPECT_EQ(r.vs(7)[0], 2.0f);
    EXPECT_EQ(r.vs(8)[0], 9.0f);
    EXPECT_EQ(std::vector<float>(r.vs(15), r.vs(15) + 4), (std::vector<float>{20, 21, 22, 23}));
    EXPECT_EQ(std::vector<float>(r.vs(16), r.vs(16) + 4), (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
    EXPECT_EQ(std::vector<float>(r.vs(17), r.vs(17) + 3), (std::vector<float>{7, 8, 9}));
    EXPECT_EQ(std::vector<float>(r.vs(18), r.vs(18) + 3), (std::vector<float>{0, -1, 0}));
    EXPECT_EQ(std::vector<float>(r.vs(19), r.vs(19) + 3), (std::vector<float>{0.5f, 0.5f, 0.25f}));
    // Without light facet, bones or global light: white sides and colour,
    // zeros, and the bones left as they were.
    settings.global_light = nullptr;
    // Marks the registers again, so values left from the lit drawable cannot be taken for
    // fallbacks.
    for (float& v : r.recorded().shader_records.vertex_floats)
        v = 9.0f;
    // This class does not override light() or matrix_blending(), so the binder gets whatever the
    // base class answers for those facets.
    Drawable plain;
    binder.apply(&plain);
    // Bones are the exception among the fallbacks: with no palette nothing is written and the
    // marker stays.
    EXPECT_EQ(r.vs(0)[0], 9.0f);
    EXPECT_EQ(std::vector<float>(r.vs(12), r.vs(12) + 4), (std::vector<float>{1, 1, 1, 1}));
    EXPECT_EQ(std::vector<float>(r.vs(16), r.vs(16) + 4), (std::vector<float>{1, 1, 1, 1}));
    EXPECT_EQ(std::vector<float>(r.vs(18), r.vs(18) + 3), (std::vector<float>{0, 0, 0}));
}

// A constant that declares more matrices than a vertex shader's registers
// hold: the palette fills the registers there are, and no more is read or
// written.
TEST(EngineVariables, ABonePaletteLargerThanTheRegistersFillsThemAll)
{
    Recording r;
    // Seventy matrices of four registers ask for 280 registers, more than the 256 float constants
    // of a vertex shader, which hold 64 matrices.
    D3DVariableBinder binder = r.binder(vs_source, {{"bones", 2, 0, 4 * 70, 2, 3, 4, 4, 70}});
    // Sized in full before the loop, because the drawable keeps pointers to the elements and
    // growing the vector would leave them dangling.
    std::vector<Matrix4> bone(70);
    LitDrawable drawable;
    for (int i = 0; i < 70; ++i) {
        bone[std::size_t(i)].set_translation({float(i + 1), 0, 0});
        drawable.bones.push_back(&bone[std::size_t(i)]);
    }
    binder.apply(&drawable);
    // Rows class: the translation is the fourth register's x of each bone.
    EXPECT_EQ(r.vs(3)[0], 1.0f);
    // Bone 63 is the last that fits: its translation is in register 4 * 63 + 3 = 255, and its x is
    // 63 + 1 = 64.
    EXPECT_EQ(r.vs(4 * 63 + 3)[0], 64.0f);
}

// Covers sharing and use counts of cached shaders first, then the exceptions for code that cannot
// become a shader.
TEST(ShaderCache, SameCodeSameShaderAndTheCacheKeepsOneUse)
{
    Recording r;
    ShaderCache cache(&r.context);
    const std::vector<std::uint8_t> code = assemble(vs_source);
    const std::uint32_t a = cache.create(d3d::ShaderKind::vertex, code);
    const std::uint32_t b = cache.create(d3d::ShaderKind::vertex, code);
    EXPECT_EQ(a, b);
    cache.release(d3d::ShaderKind::vertex, a);
    cache.release(d3d::ShaderKind::vertex, b);
    // Two creates and two releases cancel out, so the remaining use is the cache's own. It keeps
    // the shader available after the last user has let go.
    EXPECT_EQ(cache.use_count(d3d::ShaderKind::vertex, code), 1u);
    // The bytes are a valid vertex shader, so what is refused here is the mismatch between the
    // code and the requested kind.
    EXPECT_THROW(cache.create(d3d::ShaderKind::pixel, code), CapabilityViolationException);
    try {
        cache.create(d3d::ShaderKind::vertex, {1, 2, 3, 4, 5, 6, 7, 8});
    } catch (const CapabilityViolationException& e) {
        EXPECT_STREQ(e.what(), "[D3DResourceManager] Failed creating vertex shader.");
    }
    // Code without a constant table makes no custom shader.
    CustomShaderSupport support{&r.context, &cache, {}, nullptr};
    try {
        // The false argument leaves the constant table out of otherwise ordinary code, so the
        // exception concerns the table and not the shader.
        D3DCustomPixelShader shader(support, assemble("ps_2_0\nmov oC0, c0\n", {}, false));
        FAIL();
    } catch (const CapabilityViolationException& e) {
        // The whole text is compared, including the space at its end.
        EXPECT_STREQ(e.what(),
                     "[D3DCustomPixelShader] Failed gettings shader constant table for pixel shader. ");
    }
}

using Triangle = d3d9_test::FullScreenTriangle;

// Follows a custom shader the whole way: it is assembled, saved into a library archive, loaded
// through the registry, picked by number and technique name, and drawn into a 16 by 8 back buffer
// whose pixels are then read.
TEST(CustomMethodGl, ALibraryShaderDrawsWithEngineAndCustomVariables)
{
    auto direct3d = d3d::create_gl_direct3d();
    // An assertion and not an expectation, since the rest of the test works through this pointer.
    ASSERT_NE(direct3d, nullptr) << "no OpenGL 3.3 context";
    std::unique_ptr<d3d::GraphicsDevice> layer;
    d3d::PresentParameters parameters;
    parameters.back_buffer_width = 16;
    parameters.back_buffer_height = 8;
    ASSERT_EQ(direct3d->create_device(0, d3d::device_type_hal, nullptr, 0, parameters, &layer), d3d::ok);
    DeviceStateCache state_cache;
    ShaderContext context;
    context.layer = layer.get();
    context.cache = &state_cache;
    layer->get_device_caps(&context.caps);
    context.restore_default_states();
    // Set after the defaults are restored, so that restoring cannot undo it. The value 15 enables
    // all four colour channels.
    layer->set_render_state(d3d::render_state::color_write_enable, 15);
    layer->set_render_state(d3d::render_state::z_enable, 0);
    ShaderCache shader_cache(&context);
    // The maker is handed pointers to the context and the cache, so both are declared before it
    // and outlive it. No named textures and no back buffer copy are supplied.
    CustomShaderMaker maker({&context, &shader_cache, {}, nullptr});

    // A library file with one shader, technique "solids", one pass: the
    // vertex shader moves by view_proj_matrix (columns class), the pixel
    // shader outputs ref_tint.
    std::vector<std::uint8_t> file;
    {
        // The pass, shader and library exist only in this block. Just the saved bytes leave it, so
        // the later draw depends on what the registry rebuilds from them.
        D3DShaderPass pass;
        // m4x4 takes four dot products with registers 0 to 3, so each register has to hold a
        // column. The bound matrix includes the drawable's world matrix as well, which is how the
        // translation set further down moves the triangle.
        pass.vertex_code = assemble("vs_2_0\ndcl_position v0\nm4x4 oPos, v0, c0\n",
                                    {{"view_proj_matrix", 2, 0, 4, 3, 3, 4, 4, 1}});
        pass.pixel_code = assemble("ps_2_0\nmov oC0, c0\n", {{"ref_tint", 2, 0, 1, 1, 3, 1, 4, 1}});
        pass.render_states = {{22, 0, 1, {}}}; // no culling
        D3DShader shader;
        shader.techniques = {{idstring("solids"), {&pass}}};
        D3DShaderLibrary library;
        library.shaders[idstring("tinted")] = &shader;
        ObjectFactoryRegistry factories;
        Archive out("written", new MemoryDataStore(), 0, 0, true);
        ObjectDatabaseWriter::save_content(out, std::vector<PersistentObject*>{&library, &shader, &pass});
        auto* store = static_cast<MemoryDataStore*>(out.store());
        // Copies the bytes out while the archive and its store still exist; the size comes from
        // the archive.
        file.assign(store->data(), store->data() + out.size());
    }
    ObjectFactoryRegistry factories;
    // Opens the same bytes whatever path is asked for, in a new store per call. The vector is
    // captured by reference, so it has to outlive any load.
    ShaderLibraryRegistry registry(&maker, &factories, [&file](const std::string& path) {
        auto* store = new MemoryDataStore();
        store->write(0, file.data(), std::uint32_t(file.size()));
        return Archive(path, store, 0, std::int64_t(file.size()), false);
    });
    registry.load("tinted_lib");
    // Stops the test here if the shader was not registered, because the at() call below would
    // otherwise throw.
    ASSERT_EQ(registry.shader_numbers().count(idstring("tinted")), 1u);

    Triangle triangle;
    Drawable drawable;
    drawable.tint = {1.0f, 0.5f, 0.25f};
    drawable.world.set_translation({1, 0, 0}); // half a screen to the right
    CustomRenderMethod method;
    // The method refers to its shader by the number the registry assigned, so this can be filled
    // in only after load().
    method.shader_number = registry.shader_numbers().at(idstring("tinted"));
    RenderTemplate t;
    t.techniques = {{{&method, false, 0.0f, 0.0f}}};
    RenderAtom atom;
    atom.render_template = &t;
    atom.geometry = {&triangle};
    atom.primitive_kind = 3;
    atom.primitive_count = 1;
    // The drawable reaches the binder through the atom; it supplies both ref_tint and the world
    // matrix.
    atom.parameters = &drawable;

    AtomDrawer drawer(&context);
    // This has to match the technique name saved in the library, as the last check shows with a
    // name that does not.
    drawer.pass_ids = {idstring("solids")};
    // Without the libraries nothing is drawn.
    EXPECT_FALSE(drawer.draw(atom, nullptr));
    drawer.set_shader_libraries(&registry);
    // Clears to opaque black, so a pixel the triangle misses reads exactly 0xFF000000.
    layer->clear(0, nullptr, d3d::clear_target, 0xFF000000, 1.0f, 0);
    EXPECT_TRUE(drawer.draw(atom, nullptr));
    // Reads the whole back buffer on each call and picks one pixel out of rows of 16 * 4 bytes:
    // (12, 4) starts at byte (4 * 16 + 12) * 4 = 304. memcpy turns the four bytes into an integer
    // without an aliasing cast.
    const auto pixel = [&layer](int x, int y) {
        std::vector<std::uint8_t> pixels(16 * 8 * 4);
        layer->read_back_buffer(pixels.data(), 16 * 4);
        std::uint32_t value;
        std::memcpy(&value, &pixels[(std::size_t(y) * 16 + std::size_t(x)) * 4], 4);
        return value;
    };
    // A shift of 1 in clip space is 8 of the 16 columns, so the triangle now starts at column 8:
    // column 3 keeps the clear colour and column 12 is covered.
    EXPECT_EQ(pixel(3, 4), 0xFF000000u);
    const std::uint32_t right = pixel(12, 4);
    // The tint (1, 0.5, 0.25) scales to 255, 127.5 and 63.75; the tolerance of 2 allows for
    // rounding either way.
    EXPECT_NEAR(int((right >> 16) & 0xFF), 255, 2);
    EXPECT_NEAR(int((right >> 8) & 0xFF), 128, 2);
    EXPECT_NEAR(int(right & 0xFF), 64, 2);
    // A render pass id the shader has no technique for draws nothing.
    drawer.pass_ids = {idstring("transparent")};
    // The atom, the libraries and the shader are the same as in the successful draw, so only the
    // pass id can account for the false result.
    EXPECT_FALSE(drawer.draw(atom, nullptr));
}

} // namespace
