/*
 * Collects textured triangles and presents them as a Model with a single render atom. take stores
 * each triangle and grows the bounds and the area; build_model then makes the model once, and the
 * two nested producers write vertices and indices from the stored triangles on request. All
 * triangles must be taken before build_model, whose counts and bounds are not refreshed later. The
 * atom points into the builder, so the builder has to outlive any use of the model.
 */
#include "render_setup/decals/decal_model_builder.h"

#include "render/model.h"
#include "utility/math/gquat.h"
#include "scene/vertex_layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tvx {

// The atom keeps the addresses of members of this object, so the builder must not be moved or
// copied once constructed.
ModelBuilder::ModelBuilder(const RenderTemplate* render_template, std::uint32_t colour, Texture* const* textures)
    : shader_parameters_(nullptr, textures, 10), colour_(colour)
{
    atom_.parameters = &shader_parameters_;
    atom_.leading_word = 2;
    atom_.trailing_word = 3;
    atom_.render_template = render_template;
    atom_.primitive_kind = 3;
    atom_.geometry.assign(1, &geometry_);
    atom_.index_producer = &indices_;
}

ModelBuilder::~ModelBuilder()
{
    // The model's atom names the producers: it goes first.
    model_.reset();
}

void ModelBuilder::take(const TexturedTriangle& triangle)
{
    // Triangles beyond the cap are dropped silently and leave the bounds and the area unchanged.
    if (triangles_.size() >= max_triangles)
        return;
    triangles_.push_back(triangle);
    for (const Vector3& p : triangle.points) {
        // A box inverted on any axis means no point has been seen yet; the first point then
        // becomes both corners.
        if (minimum_.x > maximum_.x || minimum_.y > maximum_.y || minimum_.z > maximum_.z) {
            minimum_ = maximum_ = p;
            continue;
        }
        minimum_ = {std::min(minimum_.x, p.x), std::min(minimum_.y, p.y), std::min(minimum_.z, p.z)};
        maximum_ = {std::max(maximum_.x, p.x), std::max(maximum_.y, p.y), std::max(maximum_.z, p.z)};
    }
    const Vector3 e1 = triangle.points[1] - triangle.points[0];
    const Vector3 e2 = triangle.points[2] - triangle.points[0];
    // Half the length of the cross product is the area: edges (2,0,0) and (0,3,0) give a squared
    // length of 36 and an area of 3. A degenerate triangle adds no area but stays in the list.
    const float squared = e1.cross(e2).length_squared();
    // The table root takes positive normal numbers only.
    if (squared >= 1e-30f && std::isfinite(squared))
        area_ += 0.5f * fast_sqrt(squared);
}

Model& ModelBuilder::build_model()
{
    if (model_ != nullptr)
        return *model_;
    const std::uint32_t count = triangle_count();
    atom_.primitive_count = count;
    atom_.first_index = 0;
    // Vertices are not shared between triangles, so there are three for each. The counts must be
    // set before the atom is pushed, as the model receives a copy.
    atom_.vertex_count = 3 * count;
    model_ = std::make_unique<Model>();
    shader_parameters_.set_world(&model_->world);
    model_->atoms.push_back(atom_);
    model_->volume.min = minimum_;
    model_->volume.max = maximum_;
    model_->volume.radius = std::max(minimum_.length(), maximum_.length());
    model_->volume.flags = BoundingVolume::box_valid | BoundingVolume::sphere_valid;
    // Whoever follows the model's bounds hears of the new ones.
    model_->publish(2);
    return *model_;
}

// The order of the channels must match the offsets written by produce: position at 0, colour at
// 12, texture coordinates at 16 and normal at 28, 40 bytes in all.
void ModelBuilder::ModelBuilderGP::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    channels.push_back({3, vertex_channel::position});
    channels.push_back({5, vertex_channel::colour0});
    channels.push_back({3, vertex_channel::texcoord0});
    channels.push_back({3, vertex_channel::normal});
    vertex_count = 3 * owner_.triangle_count();
}

void ModelBuilder::ModelBuilderGP::produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
{
    // Writes the vertices [first, first + count) of the described ones.
    const std::uint64_t total = 3ull * owner_.triangle_count();
    const std::uint64_t end = std::min<std::uint64_t>(total, std::uint64_t(first) + count);
    for (std::uint64_t vertex = first; vertex < end; ++vertex) {
        // Vertex 7 is corner 1 of triangle 2.
        const TexturedTriangle& t = owner_.triangles_[vertex / 3];
        const int k = static_cast<int>(vertex % 3);
        // The normal comes from the triangle's own edges, so its three vertices share it and the
        // surface is shaded flat.
        const Vector3 n = (t.points[1] - t.points[0]).cross(t.points[2] - t.points[0]).normalized();
        std::uint8_t* out = destination + vertex_bytes * (vertex - first);
        const float position[3] = {t.points[k].x, t.points[k].y, t.points[k].z};
        const float uvw[3] = {t.u[k], t.v[k], t.w[k]};
        const float normal[3] = {n.x, n.y, n.z};
        std::memcpy(out, position, 12);
        std::memcpy(out + 12, &owner_.colour_, 4);
        std::memcpy(out + 16, uvw, 12);
        std::memcpy(out + 28, normal, 12);
    }
}

void ModelBuilder::ModelBuilderIP::description(std::uint32_t& primitive_kind, std::uint32_t& index_count) const
{
    // Must agree with the primitive kind set on the atom in the constructor.
    primitive_kind = 3;
    index_count = 3 * owner_.triangle_count();
}

// The indices simply count up, since each corner has its own vertex. They are 16 bits wide and
// would wrap after 65535, so the triangle cap must not exceed 21845.
void ModelBuilder::ModelBuilderIP::produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count)
{
    const std::uint64_t total = 3ull * owner_.triangle_count();
    const std::uint64_t end = std::min<std::uint64_t>(total, std::uint64_t(first) + count);
    for (std::uint64_t index = first; index < end; ++index)
        destination[index - first] = static_cast<std::uint16_t>(index);
}

} // namespace tvx
