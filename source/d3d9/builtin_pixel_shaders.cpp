// The built-in pixel shaders as tables: the states each sets and the
// material texture slot each stage shows.

#include "d3d9/builtin_pixel_shaders.h"

#include "d3d9/d3d_errors.h"
#include "render/render_settings.h"

#include <cstring>
#include <vector>

namespace tvx::wd3d {

namespace {

namespace d3d = plat::d3d9;
namespace ss = d3d::stage_state;
namespace op = d3d::texture_op;
namespace arg = d3d::texture_arg;

// Direct3D 9's own numbers for sampler states, address modes and the linear filter. apply_states
// passes them on unchanged, so they must keep these values.
constexpr std::uint32_t sampler_address_u = 1, sampler_address_v = 2, sampler_mag_filter = 5,
                        sampler_min_filter = 6, address_wrap = 1, address_clamp = 3, filter_linear = 2;
// Every bit set. The per-pixel entries use this where the others list individual bits, and the
// value is only stored and reported through operations().
constexpr std::uint32_t all_operations = 0xFFFFFFFF;

// One set_stage_state call. The order inside a list is the order in which apply_states issues the
// calls.
struct StageState
{
    std::uint32_t stage, type, value;
};
// Chooses between wrapping and clamping for u and v together. Filtering is not configurable here,
// because apply_states sets linear for every listed sampler.
struct SamplerSetting
{
    std::uint32_t sampler;
    bool clamp;
};
// Per stage 0 to 3: the material slot shown, -1 none (unbound), -2 left
// untouched, -3 self-illumination falling back to diffuse.
constexpr int none = -1, untouched = -2, self_illumination_or_diffuse = -3;

// One row of the shader table, with the shader number as its index. The rows are filled by
// position, so reordering or inserting a field means changing every entry. A null class_name marks
// a number without a shader.
struct Setup
{
    const char* class_name;
    // Handed to the base class and reported by its accessors. Changing them does not change which
    // states are set or which textures are bound.
    std::uint32_t version, operations, stages, textures;
    // Checked once, in make_builtin_pixel_shader, before the shader object exists.
    bool needs_cube_maps;
    std::vector<StageState> states;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> render_states;
    std::vector<SamplerSetting> samplers;
    // Indexed by stage, holding a material slot or one of the negative markers. For example {0, 2,
    // none, none} shows slot 0 on stage 0 and slot 2 on stage 1, and unbinds stages 2 and 3.
    int slots[4];
    // Makes bind_textures write stage 0's bump matrix on each call.
    bool bump_matrix;
};

// Multiplies the texture by the vertex colour, since "current" at stage 0 means the diffuse
// colour: texture 0.5 and vertex 0.8 give 0.4. Disabling stage 1 ends the cascade, so operations
// left on later stages by another shader have no effect.
std::vector<StageState> diffuse_modulate()
{
    return {{0, ss::color_op, op::modulate},   {0, ss::color_arg1, arg::texture},
            {0, ss::color_arg2, arg::current}, {0, ss::alpha_op, op::modulate},
            {0, ss::alpha_arg1, arg::texture}, {0, ss::alpha_arg2, arg::current},
            {1, ss::color_op, op::disable},    {1, ss::alpha_op, op::disable}};
}

// Appends b after a, keeping both orders. The left operand is taken by value, so the caller's list
// is not modified.
std::vector<StageState> operator+(std::vector<StageState> a, const std::vector<StageState>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The table is built on the first call and is constant afterwards. Shader objects keep references
// into it, so it must stay a static whose elements never move.
const std::vector<Setup>& setups()
{
    static const std::vector<Setup> table = [] {
        std::vector<Setup> t(builtin_pixel_shader_count);
        // Colour and alpha both come from the texture factor, so neither a texture nor the vertex
        // colour reaches the result. This is the only entry that also sets a render state.
        t[0] = {"D3DWhitePS",
                256,
                0,
                1,
                0,
                false,
                {{0, ss::color_op, op::select_arg2},
                 {0, ss::color_arg2, arg::tfactor},
                 {0, ss::alpha_op, op::select_arg2},
                 {0, ss::alpha_arg2, arg::tfactor},
                 {1, ss::color_op, op::disable},
                 {1, ss::alpha_op, op::disable}},
                {{60, 0xFFFFFFFF}},
                {},
                {none, none, none, none},
                false};
        // With stage 0 disabled no texture operation runs, and the interpolated vertex colour
        // passes through unchanged.
        t[1] = {"D3DGouraudPS",
                256,
                0,
                0,
                0,
                false,
                {{0, ss::color_op, op::disable}, {0, ss::alpha_op, op::disable}},
                {},
                {},
                {none, none, none, none},
                false};
        t[2] = {"D3DGouraudDiffusePS", 256,  0x8, 1, 1, false, diffuse_modulate(), {}, {{0, false}},
                {0, none, none, none}, false};
        // Same stages as the entry before it, but clamped: u = 1.25 takes the edge texel, where
        // wrapping would sample at 0.25.
        t[3] = {"D3DGouraudDiffuseClampPS", 256,  0x8, 1, 1, false, diffuse_modulate(), {}, {{0, true}},
                {0, none, none, none},      false};
        // Selects the texture alone, so vertex lighting does not darken it. If the material has no
        // texture in slot 2, the slot marker makes bind_textures show slot 0.
        t[4] = {"D3DSelfillumPS",
                256,
                0x4,
                1,
                1,
                false,
                {{0, ss::color_op, op::select_arg1},
                 {0, ss::color_arg1, arg::texture},
                 {0, ss::alpha_op, op::select_arg1},
                 {0, ss::alpha_arg1, arg::texture},
                 {1, ss::color_op, op::disable},
                 {1, ss::alpha_op, op::disable}},
                {},
                {{0, false}},
                {self_illumination_or_diffuse, none, none, none},
                false};
        // Stage 0 lights the diffuse texture and stage 1 adds the glow on top: 0.5 * 0.8 + 0.3 =
        // 0.7, saturating at 1. Stage 1 passes alpha through, so the glow texture's alpha does not
        // affect blending.
        t[5] = {"D3DGouraudDiffuseSelfillumPS",
                256,
                0x48,
                2,
                2,
                false,
                std::vector<StageState>{{0, ss::color_op, op::modulate},
                                        {0, ss::color_arg1, arg::texture},
                                        {0, ss::color_arg2, arg::current},
                                        {0, ss::alpha_op, op::modulate},
                                        {0, ss::alpha_arg1, arg::texture},
                                        {0, ss::alpha_arg2, arg::current}} +
                    std::vector<StageState>{{1, ss::color_op, op::add},
                                            {1, ss::color_arg1, arg::texture},
                                            {1, ss::color_arg2, arg::current},
                                            {1, ss::alpha_op, op::select_arg1},
                                            {1, ss::alpha_arg1, arg::current},
                                            {2, ss::color_op, op::disable},
                                            {2, ss::alpha_op, op::disable}},
                {},
                {{0, false}, {1, false}},
                {0, 2, none, none},
                false};
        // Colour comes from the reflection texture, while alpha selects "current", which at stage
        // 0 is the vertex alpha.
        t[6] = {"D3DReflectionPS",
                256,
                0x6,
                2,
                1,
                true,
                {{0, ss::color_op, op::select_arg1},
                 {0, ss::color_arg1, arg::texture},
                 {0, ss::alpha_op, op::select_arg1},
                 {0, ss::alpha_arg1, arg::current},
                 {1, ss::color_op, op::disable},
                 {1, ss::alpha_op, op::disable}},
                {},
                {{0, false}},
                {6, none, none, none},
                false};
        // Stage 1 computes current colour + current alpha * reflection. Stage 0 therefore has to
        // pass the diffuse texture's alpha on unmodified, as it is the reflection strength: colour
        // 0.4, alpha 0.25 and reflection 0.8 give 0.4 + 0.2 = 0.6.
        t[7] = {"D3DGouraudDiffuseReflectionPS",
                256,
                0x2000C,
                2,
                2,
                true,
                {{0, ss::color_op, op::modulate},
                 {0, ss::color_arg1, arg::texture},
                 {0, ss::color_arg2, arg::current},
                 {0, ss::alpha_op, op::select_arg1},
                 {0, ss::alpha_arg1, arg::texture},
                 {1, ss::color_op, op::modulate_alpha_add_color},
                 {1, ss::color_arg1, arg::current},
                 {1, ss::color_arg2, arg::texture},
                 {1, ss::alpha_op, op::disable},
                 {2, ss::color_op, op::disable}},
                {},
                {{0, false}, {1, false}},
                {0, 6, none, none},
                false};
        // Stage 1 mixes slot 1 over slot 0 by the vertex alpha, and stage 2 multiplies the mix by
        // the vertex colour. With alpha 0.25, slot 1 at 0.8 and slot 0 at 0.4, the mix is 0.2 +
        // 0.3 = 0.5. Stage 2 reads no texture, so its slot is none.
        t[8] = {"D3DGouraudTextureBlendPS",
                256,
                0x80C,
                3,
                2,
                false,
                {{0, ss::color_arg1, arg::texture},
                 {0, ss::color_op, op::select_arg1},
                 {0, ss::alpha_arg1, arg::texture},
                 {0, ss::alpha_op, op::select_arg1},
                 {1, ss::color_arg1, arg::texture},
                 {1, ss::color_op, op::blend_diffuse_alpha},
                 {1, ss::color_arg2, arg::current},
                 {1, ss::alpha_op, op::disable},
                 {2, ss::color_arg1, arg::diffuse},
                 {2, ss::color_op, op::modulate},
                 {2, ss::color_arg2, arg::current},
                 {2, ss::alpha_op, op::disable},
                 {3, ss::color_op, op::disable}},
                {},
                {{0, false}, {1, false}},
                {0, 1, none, none},
                false};
        // The per-pixel shaders: the diffuse texture on the vertex colour.
        t[9] = {"D3DPerpixelDiffuse1PS",
                256,
                all_operations,
                3,
                2,
                false,
                diffuse_modulate(),
                {},
                {{0, false}, {1, false}},
                {0, 4, none, none},
                false};
        // Nothing is assigned to index 10, so its class_name stays null from the vector's value
        // initialisation. Here stages 1 and 2 are marked untouched, and bind_textures leaves their
        // current textures in place.
        t[11] = {"D3DPerpixelCubicReflectionPS",
                 256,
                 all_operations,
                 5,
                 2,
                 false,
                 diffuse_modulate(),
                 {},
                 {{0, false}, {3, false}},
                 {4, untouched, untouched, 6},
                 false};
        // Stage 0 offsets stage 1's coordinates by the distortion map; stage 1
        // shows the self-illumination texture.
        t[12] = {"D3DSelfillumEMBMDistortedPS",
                 256,
                 all_operations,
                 1,
                 2,
                 false,
                 {{0, ss::color_op, op::bump_env_map},
                  {0, ss::color_arg1, arg::texture},
                  {0, ss::color_arg2, arg::current},
                  {0, ss::alpha_op, op::select_arg1},
                  {0, ss::alpha_arg1, arg::current},
                  {1, ss::color_op, op::select_arg1},
                  {1, ss::color_arg1, arg::texture},
                  {1, ss::alpha_op, op::select_arg1},
                  {1, ss::alpha_arg1, arg::texture},
                  {2, ss::color_op, op::disable},
                  {2, ss::alpha_op, op::disable}},
                 {},
                 {{0, false}, {1, false}},
                 {5, 2, none, none},
                 true};
        return t;
    }();
    return table;
}

// Plays back one table row: apply_states issues the fixed part, and bind_textures the part that
// depends on the drawable.
class D3DBuiltinPixelShader : public D3DPixelShader
{
  public:
    D3DBuiltinPixelShader(ShaderContext* context, const Setup& setup)
        : D3DPixelShader(context, setup.version, setup.operations, setup.stages, setup.textures),
          setup_(setup)
    {}

    void apply_states() override
    {
        for (const auto& [state, value] : setup_.render_states)
            context_->set_render_state(state, value);
        for (const StageState& s : setup_.states)
            context_->set_stage_state(s.stage, s.type, s.value);
        // Only listed samplers are written. The other samplers keep their previous addressing and
        // filters.
        for (const SamplerSetting& s : setup_.samplers) {
            const std::uint32_t address = s.clamp ? address_clamp : address_wrap;
            context_->set_sampler_state(s.sampler, sampler_address_u, address);
            context_->set_sampler_state(s.sampler, sampler_address_v, address);
            context_->set_sampler_state(s.sampler, sampler_mag_filter, filter_linear);
            context_->set_sampler_state(s.sampler, sampler_min_filter, filter_linear);
        }
    }

    void bind_textures(ShaderParameterSource* source) override
    {
        // All four stages are visited even if the shader samples fewer. Going from a two-texture
        // shader to a one-texture shader thus clears stage 1 instead of leaving the old texture
        // bound.
        for (std::uint32_t stage = 0; stage < 4; ++stage) {
            const int slot = setup_.slots[stage];
            if (slot == untouched)
                continue;
            // Stays null for none and for a null source, so the call below unbinds the stage.
            Texture* texture = nullptr;
            if (source && slot >= 0) {
                texture = source->texture(std::uint32_t(slot));
            } else if (source && slot == self_illumination_or_diffuse) {
                // Self-illumination is slot 2 and diffuse is slot 0, which is asked for only when
                // slot 2 yields null.
                texture = source->texture(2);
                if (!texture)
                    texture = source->texture(0);
            }
            context_->cache->set_stage_texture(*context_->layer, stage, texture);
        }
        if (setup_.bump_matrix) {
            // Drawables carry no distortion matrix: the zero matrix turns the
            // offset off rather than reading what another draw left.
            const float zero = 0.0f;
            std::uint32_t bits;
            // Stage states are 32-bit integers, and the matrix entries expect a float's bit
            // pattern. A cast would convert the value instead: 1.0f would become 1 rather than
            // 0x3F800000.
            std::memcpy(&bits, &zero, 4);
            for (std::uint32_t type :
                 {ss::bump_env_mat00, ss::bump_env_mat01, ss::bump_env_mat10, ss::bump_env_mat11})
                context_->set_stage_state(0, type, bits);
        }
    }

  private:
    // A reference into the static table, not a copy. Passing a temporary Setup to the constructor
    // would leave it dangling.
    const Setup& setup_;
};

} // namespace

// The range test has to come first, because indexing the vector is unchecked. The result is never
// null.
const char* builtin_pixel_shader_class(std::uint32_t number)
{
    if (number >= builtin_pixel_shader_count || !setups()[number].class_name)
        return "";
    return setups()[number].class_name;
}

// Distinguishes two outcomes: null for a number without a shader, an exception for a shader the
// device cannot run. The caller owns the result, which keeps the context pointer, so the context
// must outlive it.
std::unique_ptr<D3DPixelShader> make_builtin_pixel_shader(std::uint32_t number, ShaderContext* context)
{
    if (number >= builtin_pixel_shader_count || !setups()[number].class_name)
        return nullptr;
    const Setup& setup = setups()[number];
    if (setup.needs_cube_maps && !(context->caps.texture_caps & plat::d3d9::texture_caps_cube_map))
        throw CapabilityViolationException("Direct3D - Unknown capability violation exception.");
    return std::make_unique<D3DBuiltinPixelShader>(context, setup);
}

} // namespace tvx::wd3d
