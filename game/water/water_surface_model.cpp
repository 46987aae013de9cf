/*
 * Samples map images at the texture coordinates of a water mesh, turns the samples into extra
 * vertex channels, and ties that data to a model. A TextureSampleGP reads positions, texture
 * coordinates and indices from the first atom's first geometry producer and keeps the channels it
 * makes as separate arrays, which produce interleaves on request. A SurfaceModel makes one such
 * producer, works out from two corner vertices how x and y map to texture coordinates, and appends
 * the producer to the model's atoms until its destructor takes it out. Its inverse transform is a
 * copy that follows the model only when refreshed.
 */
#include "water/water_surface.h"

#include "render/geometry_accessor.h"
#include "render/model.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace tvx {

// Point sampling with both coordinates wrapped: for u = -0.25 and a width of 8, the floor is -1,
// the fraction 0.75 and the texel 6. The result is packed as 0xAARRGGBB. A missing image, another
// format, a coordinate that is not finite or too few pixel bytes give 0.
std::uint32_t sample_water_image(const ImageManager::Image* image, float u, float v)
{
    if (image == nullptr || image->width == 0 || image->height == 0)
        return 0;
    std::uint32_t size = 0;
    switch (image->format) {
    case pixel_formats::l8:
    case pixel_formats::a8:
    case pixel_formats::p8:
        size = 1;
        break;
    case pixel_formats::r8g8b8:
        size = 3;
        break;
    case pixel_formats::a8r8g8b8:
        size = 4;
        break;
    default:
        return 0;
    }
    // Infinity minus its floor is not a number, and converting such a value to an integer is
    // undefined, so both cases stop before the wrap.
    if (!std::isfinite(u) || !std::isfinite(v))
        return 0;
    const float width = float(image->width);
    const float height = float(image->height);
    // A coordinate just below a whole number can round up to the full side.
    const auto x =
        std::min<std::uint32_t>(std::uint32_t(std::floor((u - std::floor(u)) * width)), image->width - 1);
    const auto y =
        std::min<std::uint32_t>(std::uint32_t(std::floor((v - std::floor(v)) * height)), image->height - 1);
    // Rows follow each other without padding. With a width of 4 and 3 bytes per texel, x = 1 and y
    // = 2 give (2 * 4 + 1) * 3 = 27, so at least 30 bytes must be there.
    const std::size_t at = (std::size_t(y) * image->width + x) * size;
    if (at + size > image->pixels.size())
        return 0;
    const std::uint8_t* p = image->pixels.data() + at;
    switch (size) {
    case 1:
        // The product repeats the byte in all four places, 0x80 becoming 0x80808080, so
        // height_field_normals reads the same value whichever component it picks.
        return std::uint32_t(p[0]) * 0x01010101u;
    case 3:
        return 0xff000000u | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    default:
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
               std::uint32_t(p[3]) << 24;
    }
}

// ---------------------------------------------------------------------------
// TextureSampleGP

TextureSampleGP::TextureSampleGP(Model& model)
{
    // Without usable geometry the vertex count must stay 0 and the accessor null; the methods that
    // can run in that state test for it or loop over no vertices.
    if (model.atoms.empty() || model.atoms.front().geometry.empty() ||
        model.atoms.front().geometry[0] == nullptr)
        return;
    const RenderAtom& atom = model.atoms.front();
    accessor_ = new GeometryAccessor(atom.geometry[0], atom.index_producer);
    const ChannelRecord positions = accessor_->channels().find_channel(vertex_channel::position);
    // position copies three floats, so positions of another type count as no vertices at all.
    vertex_count_ = positions.present && positions.type == 3 ? positions.count : 0;
}

TextureSampleGP::~TextureSampleGP()
{
    if (accessor_ != nullptr)
        accessor_->release();
}

void TextureSampleGP::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    channels = channels_;
    vertex_count = vertex_count_;
}

// Writes vertex by vertex, with the channels in the order that description reports. One colour and
// the two flow channels take 4 + 12 + 12 = 28 bytes a vertex. A range that runs past the mesh is
// cut short and the rest of the destination stays untouched.
void TextureSampleGP::produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
{
    for (std::uint32_t vertex = first; vertex < first + count && vertex < vertex_count_; ++vertex)
        for (std::size_t c = 0; c < channels_.size(); ++c) {
            const std::uint32_t size = element_size(channels_[c].type);
            std::memcpy(destination, arrays_[c].data() + std::size_t(vertex) * size, size);
            destination += size;
        }
}

void TextureSampleGP::clear_channels()
{
    // The two lists run in parallel: index c names the same channel in both, so they must grow and
    // empty together.
    arrays_.clear();
    channels_.clear();
    ++version;
}

// Besides the type, this checks that the set covers the whole mesh, so texcoord can read any
// vertex below vertex_count_ from a set that passes.
bool TextureSampleGP::has_texcoords(std::uint32_t set) const
{
    if (accessor_ == nullptr || set > 6)
        return false;
    const ChannelRecord record = accessor_->channels().find_channel(vertex_channel::texcoord0 + set);
    return record.present && record.type == 2 && record.count >= vertex_count_;
}

// The vertex must be below vertex_count_, which also implies that the accessor exists; neither is
// checked here.
Vector3 TextureSampleGP::position(std::uint32_t vertex) const
{
    const ChannelRecord record = accessor_->channels().find_channel(vertex_channel::position);
    Vector3 p;
    std::memcpy(&p, record.element(vertex), sizeof(float) * 3);
    return p;
}

// A set that is missing or too short gives (0, 0) for each vertex, so the whole mesh then samples
// the image's first texel.
Vector2 TextureSampleGP::texcoord(std::uint32_t set, std::uint32_t vertex) const
{
    if (!has_texcoords(set))
        return {};
    const ChannelRecord record = accessor_->channels().find_channel(vertex_channel::texcoord0 + set);
    float uv[2];
    std::memcpy(uv, record.element(vertex), sizeof uv);
    return {uv[0], uv[1]};
}

void TextureSampleGP::add_colour_channel(std::uint32_t channel, std::uint32_t set,
                                         const ImageManager::Image* image)
{
    std::vector<std::uint8_t> colours(std::size_t(vertex_count_) * 4);
    for (std::uint32_t vertex = 0; vertex < vertex_count_; ++vertex) {
        const Vector2 uv = texcoord(set, vertex);
        const std::uint32_t colour = sample_water_image(image, uv.x, uv.y);
        std::memcpy(colours.data() + std::size_t(vertex) * 4, &colour, 4);
    }
    arrays_.push_back(std::move(colours));
    channels_.push_back({5, channel});
    ++version;
}

// Lifts the vertices along z by scale times one colour component of the map, then averages the
// normals of the triangles around each vertex. Vertices that no triangle uses keep a zero vector,
// which add_flow_channels turns into no direction.
std::vector<Vector3> TextureSampleGP::height_field_normals(float scale, std::uint32_t set,
                                                           const ImageManager::Image* image,
                                                           int component) const
{
    std::vector<Vector3> sums(vertex_count_);
    std::vector<std::uint32_t> uses(vertex_count_, 0);
    if (accessor_ != nullptr) {
        const GeometryAccessor::IndexData indices = accessor_->index_data();
        // Component 0 selects red (shift 16), 1 green (shift 8) and 2 blue (shift 0); no other
        // value is valid.
        const int shift = 16 - 8 * component;
        auto lifted = [&](std::uint32_t vertex) {
            const Vector2 uv = texcoord(set, vertex);
            // The factor is about 1/255, so a byte of 255 lifts by the full scale and 51 by a
            // fifth of it.
            const float value = float((sample_water_image(image, uv.x, uv.y) >> shift) & 255u) * 0.003921569f;
            Vector3 p = position(vertex);
            p.z += scale * value;
            return p;
        };
        // One or two indices left over at the end are ignored: a count of 7 gives the triangles at
        // 0 and 3.
        for (std::uint32_t t = 0; indices.indices != nullptr && t + 2 < indices.count; t += 3) {
            const std::uint16_t a = indices.indices[t], b = indices.indices[t + 1],
                                c = indices.indices[t + 2];
            // A triangle naming a vertex past the mesh is skipped.
            if (a >= vertex_count_ || b >= vertex_count_ || c >= vertex_count_)
                continue;
            const Vector3 p0 = lifted(a), p1 = lifted(b), p2 = lifted(c);
            // The cross product is left at its own length, twice the triangle's area, so larger
            // triangles weigh more in the mean.
            const Vector3 n = (p1 - p0).cross(p2 - p0);
            for (std::uint16_t v : {a, b, c}) {
                sums[v] = sums[v] + n;
                ++uses[v];
            }
        }
    }
    for (std::uint32_t v = 0; v < vertex_count_; ++v) {
        if (uses[v] == 0)
            continue;
        const Vector3 mean = sums[v] * (1.0f / float(uses[v]));
        const float length = mean.length();
        sums[v] = length >= 0.0001f ? mean * (1.0f / length) : Vector3{};
    }
    return sums;
}

// An r8g8b8 image is read as three height maps, one per colour, and yields three directions per
// vertex; other images fill only the first slot. The x parts go to channel and the y parts to
// channel + 1, so direction k is x[k] of the one with y[k] of the other.
void TextureSampleGP::add_flow_channels(std::uint32_t channel, float scale, std::uint32_t set,
                                        const ImageManager::Image* image)
{
    const bool three = image != nullptr && image->format == pixel_formats::r8g8b8;
    std::vector<Vector3> normals[3];
    for (int k = 0; k < (three ? 3 : 1); ++k)
        normals[k] = height_field_normals(scale, set, image, k);
    auto direction = [](const Vector3& n) {
        if (n.z == 0.0f)
            return Vector2{};
        // Dividing by z makes the result independent of the triangle's winding: (-0.6, 0, 0.8) and
        // (0.6, 0, -0.8) both give (-1, 0), which points down a slope that rises along x.
        const Vector2 d{n.x / n.z, n.y / n.z};
        const float length = std::sqrt(d.x * d.x + d.y * d.y);
        return length != 0.0f && std::isfinite(length) ? Vector2{d.x / length, d.y / length} : Vector2{};
    };
    std::vector<std::uint8_t> xs(std::size_t(vertex_count_) * 12), ys(std::size_t(vertex_count_) * 12);
    for (std::uint32_t v = 0; v < vertex_count_; ++v) {
        float x[3] = {0.0f, 0.0f, 0.0f}, y[3] = {0.0f, 0.0f, 0.0f};
        for (int k = 0; k < (three ? 3 : 1); ++k) {
            const Vector2 d = direction(normals[k][v]);
            x[k] = d.x;
            y[k] = d.y;
        }
        std::memcpy(xs.data() + std::size_t(v) * 12, x, 12);
        std::memcpy(ys.data() + std::size_t(v) * 12, y, 12);
    }
    arrays_.push_back(std::move(xs));
    channels_.push_back({3, channel});
    arrays_.push_back(std::move(ys));
    channels_.push_back({3, channel + 1});
    ++version;
}

// ---------------------------------------------------------------------------
// SurfaceModel

WaterSurface::SurfaceModel::SurfaceModel(Model& model, std::string material)
    : model(model), material(std::move(material)), producer(std::make_unique<TextureSampleGP>(model))
{
    const BoundingVolume& box = model.bounding_volume();
    const std::uint32_t count = producer->vertex_count();
    if (count > 0) {
        // The reference vertices: nearest the box's lower and upper corners
        // (ties go to the later vertex).
        std::uint32_t a = 0, b = 0;
        float best_a = FLT_MAX, best_b = FLT_MAX;
        for (std::uint32_t v = 0; v < count; ++v) {
            const Vector3 p = producer->position(v);
            const Vector3 da = p - box.min, db = p - box.max;
            const float sa = da.dot(da), sb = db.dot(db);
            if (sa <= best_a) {
                best_a = sa;
                a = v;
            }
            if (sb <= best_b) {
                best_b = sb;
                b = v;
            }
        }
        const Vector3 pa = producer->position(a), pb = producer->position(b);
        reference_xy = {pa.x, pa.y};
        for (std::uint32_t set = 0; set < 7; ++set) {
            if (!producer->has_texcoords(set))
                continue;
            const Vector2 ua = producer->texcoord(set, a), ub = producer->texcoord(set, b);
            uv_origin[set] = ua;
            // Reference vertices that share an x or a y map nothing along it.
            const float dx = pb.x - pa.x, dy = pb.y - pa.y;
            // With reference_xy and uv_origin from the same vertex, a texture coordinate is
            // uv_origin + (xy - reference_xy) * uv_scale. If u runs from 0 at x = 2 to 1 at x =
            // 10, the scale is 0.125 and x = 6 gives 0.5.
            uv_scale[set] = {dx != 0.0f ? (ub.x - ua.x) / dx : 0.0f, dy != 0.0f ? (ub.y - ua.y) / dy : 0.0f};
        }
    }
    // The atoms get a bare pointer while producer keeps the ownership.
    for (RenderAtom& atom : model.atoms)
        atom.geometry.push_back(producer.get());
    for (RenderAtom& atom : model.full_atoms)
        atom.geometry.push_back(producer.get());
    refresh_inverse_transform();
}

// This body runs before the members are destroyed, so the atoms lose the pointer while the
// producer still exists. The model must outlive this object.
WaterSurface::SurfaceModel::~SurfaceModel()
{
    for (auto* list : {&model.atoms, &model.full_atoms})
        for (RenderAtom& atom : *list)
            std::erase(atom.geometry, static_cast<GeometryProducer*>(producer.get()));
}

// Transposes the three rows instead of doing a general inversion, which is right only for a
// rotation and a translation without scale. A model moved to (10, 0, 0) unrotated gets an inverse
// translation of (-10, 0, 0).
void WaterSurface::SurfaceModel::refresh_inverse_transform()
{
    const Matrix4& world = model.world;
    const Vector3 t = world.translation();
    const Vector3 r0 = world.row(0), r1 = world.row(1), r2 = world.row(2);
    inverse_world = Matrix4::identity();
    inverse_world.set_row(0, {r0.x, r1.x, r2.x});
    inverse_world.set_row(1, {r0.y, r1.y, r2.y});
    inverse_world.set_row(2, {r0.z, r1.z, r2.z});
    inverse_world.set_translation({-t.dot(r0), -t.dot(r1), -t.dot(r2)});
}

// Height is not tested, and the box's edges count as inside. local is written even when the result
// is false, so a caller can go on to compare its z.
bool WaterSurface::SurfaceModel::holds(const Vector3& point, Vector3& local) const
{
    local = inverse_world.transform_point(point);
    const BoundingVolume& box = model.bounding_volume();
    return box.min.x <= local.x && local.x <= box.max.x && box.min.y <= local.y && local.y <= box.max.y;
}

} // namespace tvx
