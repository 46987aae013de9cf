// The engine variables a custom shader's constants may name: transforms and
// their cheap (rigid) inverses, camera values, the drawn object's lights and
// the scene's global light, the ambient colour, render-target and view-port
// sizes, bones, and the scale and offset of atlas textures by slot.
//
// The object's light is light `argument` of the first list of its light
// facet; the table gives the light variables argument 0, so every one of
// them (light_pos1 as well as light_pos) reads light 0. A missing light, camera or global light
// writes the values for "none" (zeros, identity); an object without ambient
// cube reads six white sides.

#include "d3d9/variable_binder.h"

#include "render/render_settings.h"
#include "scene/camera.h"
#include "scene/light.h"
#include "utility/math/matrix4.h"
#include "scene/texture.h"

#include <algorithm>
#include <cstring>

namespace tvx::wd3d {

namespace {

namespace d3d = plat::d3d9;
using Binding = VariableBinding;
using Binder = D3DVariableBinder;

d3d::Matrix layer(const Matrix4& m)
{
    return layer_matrix(m);
}

// Upper 3 x 3 of a multiplied left to right, translation row of a taken
// through b plus b's, fourth column (0, 0, 0, 1).
d3d::Matrix affine_product(const d3d::Matrix& a, const d3d::Matrix& b)
{
    d3d::Matrix r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j) {
            float v = 0;
            for (int k = 0; k < 3; ++k)
                v += a.m[i][k] * b.m[k][j];
            // Row 3 has an implied 1 in its fourth column, which brings in b's translation; the
            // other rows have 0 there. Without rotation, translations (1, 2, 3) and (10, 0, 0)
            // give (11, 2, 3). The fourth columns of both inputs are never read, so a projection
            // matrix must go through full_product.
            r.m[i][j] = v + (i == 3 ? b.m[3][j] : 0.0f);
        }
    r.m[3][3] = 1.0f;
    return r;
}

// Multiplies all four columns, as a projection needs. The result has to start at zero because the
// innermost loop adds to it.
d3d::Matrix full_product(const d3d::Matrix& a, const d3d::Matrix& b)
{
    d3d::Matrix r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                r.m[i][j] += a.m[i][k] * b.m[k][j];
    return r;
}

// Transposed rotation, translation −t·Rᵀ; the fourth column is `column`'s.
d3d::Matrix rigid_inverse(const d3d::Matrix& m, const d3d::Matrix& column)
{
    // This equals the true inverse only while the upper 3 x 3 is a pure rotation. With a scale of
    // 2 the transpose still holds 2, where the inverse would need 0.5.
    d3d::Matrix r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r.m[i][j] = m.m[j][i];
    // Each component is the negated dot product of the translation with row j of the rotation. For
    // rows (0, 1, 0), (-1, 0, 0), (0, 0, 1) and translation (5, 0, 0) this gives (0, 5, 0).
    for (int j = 0; j < 3; ++j)
        r.m[3][j] = -(m.m[3][0] * m.m[j][0] + m.m[3][1] * m.m[j][1] + m.m[3][2] * m.m[j][2]);
    for (int i = 0; i < 4; ++i)
        r.m[i][3] = column.m[i][3];
    return r;
}

// Forces the fourth column to (0, 0, 0, 1) instead of copying it from the input.
d3d::Matrix rigid_inverse(const d3d::Matrix& m)
{
    d3d::Matrix r = rigid_inverse(m, m);
    r.m[0][3] = r.m[1][3] = r.m[2][3] = 0.0f;
    r.m[3][3] = 1.0f;
    return r;
}

// Without a source or transform facet the identity stands in, so the setters below can multiply
// without testing for null. The same holds for view and projection.
const Matrix4& world(const Binder& b)
{
    TransformSP* t = b.source() ? b.source()->transform() : nullptr;
    return t ? t->world_matrix() : Matrix4::identity();
}
const Matrix4& view(const Binder& b)
{
    TransformSP* t = b.source() ? b.source()->transform() : nullptr;
    return t ? t->view_matrix() : Matrix4::identity();
}
const Matrix4& projection(const Binder& b)
{
    TransformSP* t = b.source() ? b.source()->transform() : nullptr;
    return t ? t->projection_matrix() : Matrix4::identity();
}
// The scene's camera from the render settings, or null. It is separate from view() and
// projection(), which read the drawn object's transform facet.
Camera* camera(const Binder& b)
{
    const RenderSettings* settings = b.context().settings;
    return settings ? settings->camera : nullptr;
}

void matrix(const Binder& b, const Binding& k, const d3d::Matrix& m)
{
    b.table().set_matrix(*b.context().layer, k.handle, m);
}
// The count n is in floats, not in registers or vectors.
void floats(const Binder& b, const Binding& k, const float* v, std::uint32_t n)
{
    b.table().set_float_array(*b.context().layer, k.handle, v, n);
}

// Object space to clip space: world times view times projection, in that order because positions
// are row vectors. The world matrix is part of it although the name mentions only the other two.
void view_proj_matrix(const Binder& b, const Binding& k)
{
    // One scratch matrix per shader kind, as the shaders of a kind share it.
    static d3d::Matrix scratch[2];
    d3d::Matrix& m = scratch[b.table().kind() == d3d::ShaderKind::pixel ? 1 : 0];
    m = full_product(full_product(layer(world(b)), layer(view(b))), layer(projection(b)));
    matrix(b, k, m);
}
// The camera's position in object space. The eye is the origin of view space, so the inverse of
// world times view carries it to its translation row. With the object moved to x = 10 and the eye
// at x = 4, the product translates by 6 and the result is -6.
void camera_pos(const Binder& b, const Binding& k)
{
    const d3d::Matrix inverse = rigid_inverse(affine_product(layer(world(b)), layer(view(b))));
    floats(b, k, inverse.m[3], 3);
}
void world_view_matrix(const Binder& b, const Binding& k)
{
    matrix(b, k, affine_product(layer(world(b)), layer(view(b))));
}
void inv_world_view_matrix(const Binder& b, const Binding& k)
{
    matrix(b, k, rigid_inverse(affine_product(layer(world(b)), layer(view(b)))));
}
void world_matrix(const Binder& b, const Binding& k)
{
    matrix(b, k, layer(world(b)));
}
// Passing the matrix twice keeps its own fourth column in the inverse, whereas
// inv_world_view_matrix gets a fixed one.
void inv_world_matrix(const Binder& b, const Binding& k)
{
    const d3d::Matrix w = layer(world(b));
    matrix(b, k, rigid_inverse(w, w));
}
void view_matrix(const Binder& b, const Binding& k)
{
    matrix(b, k, layer(view(b)));
}
void inv_view_matrix(const Binder& b, const Binding& k)
{
    const d3d::Matrix v = layer(view(b));
    matrix(b, k, rigid_inverse(v, v));
}
void proj_matrix(const Binder& b, const Binding& k)
{
    matrix(b, k, layer(projection(b)));
}
// Also the fallback of the light setters, so that a constant does not keep the values of an object
// drawn earlier.
void zero3(const Binder& b, const Binding& k)
{
    const float zero[3] = {0, 0, 0};
    floats(b, k, zero, 3);
}
// Null without a source or a light facet, and the facet may have no such light either, so each
// caller tests the result.
const Light* object_light(const Binder& b, const Binding& k)
{
    const LightSP* facet = b.source() ? b.source()->light() : nullptr;
    return facet ? facet->selected_light(k.argument, false) : nullptr;
}
const Light* global_light(const Binder& b)
{
    const RenderSettings* settings = b.context().settings;
    return settings ? static_cast<const Light*>(settings->global_light) : nullptr;
}
void light_pos(const Binder& b, const Binding& k)
{
    const Light* light = object_light(b, k);
    if (!light)
        return zero3(b, k);
    // The light's world position taken into object space: (p - t)·Rᵀ.
    const Matrix4& w = world(b);
    float d[3], v[3];
    for (int i = 0; i < 3; ++i)
        d[i] = light->world(3, i) - w(3, i);
    // Row j of the world matrix is the object's axis j in world space, so the dot product is the
    // coordinate along that axis. For an unrotated object at (4, 0, 0) and a light at (10, 0, 0)
    // the result is (6, 0, 0). As with rigid_inverse, this presumes a world matrix without scale.
    for (int j = 0; j < 3; ++j)
        v[j] = d[0] * w(j, 0) + d[1] * w(j, 1) + d[2] * w(j, 2);
    floats(b, k, v, 3);
}
void light_att(const Binder& b, const Binding& k)
{
    const Light* light = object_light(b, k);
    if (!light)
        return zero3(b, k);
    // Range and reciprocal range, so a shader can scale distances without dividing: a range of 50
    // gives (0, 50, 0.02). A range of zero gives a reciprocal of 0 instead of a division by zero.
    const float v[3] = {0.0f, light->far_range, light->far_range != 0.0f ? 1.0f / light->far_range : 0.0f};
    floats(b, k, v, 3);
}
void light_col(const Binder& b, const Binding& k)
{
    const Light* light = object_light(b, k);
    if (!light)
        return zero3(b, k);
    const Color4& c = light->final_color;
    const float v[4] = {c.r, c.g, c.b, c.a};
    floats(b, k, v, 4);
}
// Takes world space into the light's own space. Without a light it writes the identity, not zeros,
// which leaves positions unchanged.
void light_mat(const Binder& b, const Binding& k)
{
    const Light* light = object_light(b, k);
    if (!light)
        return matrix(b, k, d3d::Matrix::identity());
    const d3d::Matrix m = layer(light->world);
    matrix(b, k, rigid_inverse(m, m));
}
// Enough for the largest array a vertex shader's 256 registers hold.
constexpr std::uint32_t max_matrix_array = 64;
// Copies the matrices into one contiguous block, which set_matrix_array needs, as the list holds
// pointers. A null entry becomes the identity so that later entries keep their index.
void matrix_array(const Binder& b, const Binding& k, const Matrix4* const* list, std::uint32_t count)
{
    static d3d::Matrix scratch[max_matrix_array];
    // The smallest of three limits wins, which keeps both the scratch array and the constant
    // within bounds: 80 matrices for a constant of 50 elements give 50. A constant that reports 0
    // elements counts as one.
    count = std::min({count, k.elements ? k.elements : 1u, max_matrix_array});
    for (std::uint32_t i = 0; i < count; ++i)
        scratch[i] = list[i] ? layer(*list[i]) : d3d::Matrix::identity();
    if (count)
        b.table().set_matrix_array(*b.context().layer, k.handle, scratch, count);
}
// Without a blending facet, or with an empty palette, nothing is written and the constant keeps
// its earlier value.
void bones(const Binder& b, const Binding& k)
{
    const MatrixBlendingSP* facet = b.source() ? b.source()->matrix_blending() : nullptr;
    if (!facet)
        return;
    const std::vector<Matrix4*>& palette = facet->bone_matrices();
    matrix_array(b, k, palette.data(),
                 std::uint32_t(std::min<std::size_t>(palette.size(), max_matrix_array)));
}
// Unpacks a colour laid out as 0xAARRGGBB into red, green, blue, alpha, scaling 0..255 to 0..1.
// For example 0xFF804000 gives about (0.502, 0.251, 0, 1). Without settings all four are 0, alpha
// included.
void ambient_color(const Binder& b, const Binding& k)
{
    const RenderSettings* settings = b.context().settings;
    const std::uint32_t c = settings ? settings->ambient : 0;
    const float scale = 0.003921569f;
    const float v[4] = {float((c >> 16) & 255) * scale, float((c >> 8) & 255) * scale, float(c & 255) * scale,
                        float(c >> 24) * scale};
    floats(b, k, v, 4);
}
// Half a texel in texture coordinates, the shift Direct3D 9 needs to line up texel centres with
// pixel centres. An 800 x 600 target gives (0.000625, 0.000833). Both sizes are divisors and must
// not be zero.
void render_target_texel_offset(const Binder& b, const Binding& k)
{
    const float v[3] = {0.5f / b.context().target_width, 0.5f / b.context().target_height, 0.0f};
    floats(b, k, v, 3);
}
// The view port array holds the offset in elements 0 and 1, and the size, which vp_size reads, in
// elements 2 and 3.
void vp_offset(const Binder& b, const Binding& k)
{
    const float v[3] = {b.context().view_port[0], b.context().view_port[1], 0.0f};
    floats(b, k, v, 3);
}
void vp_size(const Binder& b, const Binding& k)
{
    const float v[3] = {b.context().view_port[2], b.context().view_port[3], 0.0f};
    floats(b, k, v, 3);
}
// Six sides of four floats each. A cube supplied by the facet must therefore hold at least 24
// floats, since only a null pointer is tested for.
void ambient_cube(const Binder& b, const Binding& k)
{
    const LightSP* facet = b.source() ? b.source()->light() : nullptr;
    const float* cube = facet ? facet->ambient_cube_sides() : nullptr;
    if (cube)
        return floats(b, k, cube, 24);
    float sides[24];
    for (float& v : sides)
        v = 1.0f;
    floats(b, k, sides, 24);
}
void diffuse_color(const Binder& b, const Binding& k)
{
    static const float white[4] = {1, 1, 1, 1};
    const LightSP* facet = b.source() ? b.source()->light() : nullptr;
    const float* colour = facet ? facet->diffuse_color() : nullptr;
    floats(b, k, colour ? colour : white, 4);
}
// Writes nothing when there is no global light or it has no shadow matrices. The local list exists
// because matrix_array takes pointers; it is read before the call returns, so it may live on the
// stack.
void global_shadow_projection(const Binder& b, const Binding& k)
{
    const Light* light = global_light(b);
    if (!light || light->shadow_matrices.empty())
        return;
    const Matrix4* list[max_matrix_array];
    const std::uint32_t count =
        std::uint32_t(std::min<std::size_t>(light->shadow_matrices.size(), max_matrix_array));
    for (std::uint32_t i = 0; i < count; ++i)
        list[i] = &light->shadow_matrices[i];
    matrix_array(b, k, list, count);
}
// A row of the global light's world matrix (3: its position, 2: its
// direction), or zeros without a global light.
void global_light_row(const Binder& b, const Binding& k, int row)
{
    const Light* light = global_light(b);
    if (!light)
        return zero3(b, k);
    const float v[3] = {light->world(row, 0), light->world(row, 1), light->world(row, 2)};
    floats(b, k, v, 3);
}
void global_light_pos(const Binder& b, const Binding& k)
{
    global_light_row(b, k, 3);
}
void global_light_dir(const Binder& b, const Binding& k)
{
    global_light_row(b, k, 2);
}
// Three components without alpha, unlike light_col, which writes four.
void global_light_col(const Binder& b, const Binding& k)
{
    const Light* light = global_light(b);
    if (!light)
        return zero3(b, k);
    const float v[3] = {light->final_color.r, light->final_color.g, light->final_color.b};
    floats(b, k, v, 3);
}
// The level of detail is the source's weight; 1 stands in when nothing is bound as source.
void shader_lod(const Binder& b, const Binding& k)
{
    b.table().set_float(*b.context().layer, k.handle, b.source() ? b.source()->weight : 1.0f);
}
// Unlike view_matrix, this reads the scene camera and is the same for every object drawn with
// these settings.
void camera_view_matrix(const Binder& b, const Binding& k)
{
    const Camera* c = camera(b);
    matrix(b, k, c ? layer(c->view) : d3d::Matrix::identity());
}
void camera_inv_view_matrix(const Binder& b, const Binding& k)
{
    const Camera* c = camera(b);
    matrix(b, k, c ? rigid_inverse(layer(c->view), layer(c->view)) : d3d::Matrix::identity());
}
void camera_proj_matrix(const Binder& b, const Binding& k)
{
    const Camera* c = camera(b);
    matrix(b, k, c ? layer(c->projection) : d3d::Matrix::identity());
}
// The reciprocals of the projection's x and y scales, which turn a clip-space position and a depth
// back into a view-space position. Scales of 1.5 and 2 give (0.667, 0.5), so under a perspective
// projection the right edge at depth 10 lies at x = 6.67. Neither scale may be zero.
void camera_unprojection(const Binder& b, const Binding& k)
{
    const Camera* c = camera(b);
    const float v[3] = {c ? 1.0f / c->projection(0, 0) : 0.0f, c ? 1.0f / c->projection(1, 1) : 0.0f, 0.0f};
    floats(b, k, v, 3);
}
void camera_world_matrix(const Binder& b, const Binding& k)
{
    const Camera* c = camera(b);
    matrix(b, k, c ? layer(c->world) : d3d::Matrix::identity());
}
void camera_near_range(const Binder& b, const Binding& k)
{
    const Camera* c = camera(b);
    b.table().set_float(*b.context().layer, k.handle, c ? c->near_range : 0.0f);
}
void camera_far_range(const Binder& b, const Binding& k)
{
    const Camera* c = camera(b);
    b.table().set_float(*b.context().layer, k.handle, c ? c->far_range : 0.0f);
}
// Here the argument is the texture slot. The default (1, 1, 0, 0) leaves coordinates as they are,
// so a shader can apply uv * scale + offset whether or not the slot holds an atlas piece. A piece
// with scale 0.25 and offset 0.5 maps u = 1 to 0.75.
void slot_scale_offset(const Binder& b, const Binding& k)
{
    static float scratch[4];
    scratch[0] = scratch[1] = 1.0f;
    scratch[2] = scratch[3] = 0.0f;
    Texture* texture = b.source() ? b.source()->texture(k.argument) : nullptr;
    // The type test has to come before the static_cast, which checks nothing itself.
    if (texture && texture->is_a(tvx::type_ids::atlas_sub_texture)) {
        const auto* sub = static_cast<const AtlasSubTexture*>(texture);
        scratch[0] = sub->scale[0];
        scratch[1] = sub->scale[1];
        scratch[2] = sub->offset[0];
        scratch[3] = sub->offset[1];
    }
    floats(b, k, scratch, 4);
}

} // namespace

// The table is built on the first call and not changed afterwards, so references to its entries
// stay valid. The second member of an entry is the argument; of the setters here, only those using
// object_light and slot_scale_offset read it.
const std::map<std::string, EngineVariableEntry>& engine_variables()
{
    static const std::map<std::string, EngineVariableEntry> table = [] {
        std::map<std::string, EngineVariableEntry> t = {
            {"view_proj_matrix", {view_proj_matrix, 0}},
            {"camera_pos", {camera_pos, 0}},
            {"world_view_matrix", {world_view_matrix, 0}},
            {"inv_world_view_matrix", {inv_world_view_matrix, 0}},
            {"world_matrix", {world_matrix, 0}},
            {"inv_world_matrix", {inv_world_matrix, 0}},
            {"view_matrix", {view_matrix, 0}},
            {"inv_view_matrix", {inv_view_matrix, 0}},
            {"proj_matrix", {proj_matrix, 0}},
            {"light_pos", {light_pos, 0}},
            {"light_att", {light_att, 0}},
            {"light_col", {light_col, 0}},
            {"light_mat", {light_mat, 0}},
            {"bones", {bones, 0}},
            {"ambient_color", {ambient_color, 0}},
            {"render_target_texel_offset", {render_target_texel_offset, 0}},
            {"vp_offset", {vp_offset, 0}},
            {"vp_size", {vp_size, 0}},
            {"ambient_cube", {ambient_cube, 0}},
            {"diffuse_color", {diffuse_color, 0}},
            {"global_shadow_projection", {global_shadow_projection, 0}},
            {"global_light_pos", {global_light_pos, 0}},
            {"global_light_dir", {global_light_dir, 0}},
            {"global_light_col", {global_light_col, 0}},
            {"shader_lod", {shader_lod, 0}},
            {"camera_view_matrix", {camera_view_matrix, 0}},
            {"camera_inv_view_matrix", {camera_inv_view_matrix, 0}},
            {"camera_proj_matrix", {camera_proj_matrix, 0}},
            {"camera_unprojection", {camera_unprojection, 0}},
            {"camera_world_matrix", {camera_world_matrix, 0}},
            {"camera_near_range", {camera_near_range, 0}},
            {"camera_far_range", {camera_far_range, 0}},
        };
        // Adds one variable per texture slot, named after the slot with "_so" appended and
        // carrying the slot number as argument. The name array must have at least 14 entries.
        for (std::uint32_t slot = 0; slot < 14; ++slot)
            t[std::string(texture_slot_names[slot]) + "_so"] = {slot_scale_offset, slot};
        return t;
    }();
    return table;
}

} // namespace tvx::wd3d
