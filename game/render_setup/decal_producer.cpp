#include "render_setup/decal_producer.h"

#include "render/device/render_device.h"
#include "render/model.h"
#include "scene/object3d.h"
#include "scene/vertex_layout.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tvx {

namespace {

constexpr float decal_degrees_to_radians = 0.0174532925f;

bool decal_read_degrees_as_sine(const XMLNode& element, const char* key, float& out)
{
    float degrees = 0.0f;
    if (!element.read_float_parameter(degrees, key))
        return false;
    out = std::sin(degrees * decal_degrees_to_radians);
    return true;
}

struct DecalClipVertex
{
    Vector3 point;
    float s;
    float t;
};

// Keeps the part of the polygon where the coordinate (s when use_s, else t)
// times sign is at most limit times sign.
std::vector<DecalClipVertex> decal_clip_polygon(const std::vector<DecalClipVertex>& in, bool use_s,
                                                float limit, float sign)
{
    std::vector<DecalClipVertex> out;
    const std::size_t n = in.size();
    for (std::size_t i = 0; i < n; ++i) {
        const DecalClipVertex& a = in[i];
        const DecalClipVertex& b = in[(i + 1) % n];
        const float da = sign * ((use_s ? a.s : a.t) - limit);
        const float db = sign * ((use_s ? b.s : b.t) - limit);
        if (da <= 0.0f)
            out.push_back(a);
        if ((da < 0.0f && db > 0.0f) || (da > 0.0f && db < 0.0f)) {
            const float f = da / (da - db);
            out.push_back({a.point + (b.point - a.point) * f, a.s + (b.s - a.s) * f, a.t + (b.t - a.t) * f});
        }
    }
    return out;
}

bool decal_point_in_triangle_2d(float px, float py, const DecalClipVertex (&v)[3])
{
    auto edge = [&](const DecalClipVertex& a, const DecalClipVertex& b) {
        return (b.s - a.s) * (py - a.t) - (b.t - a.t) * (px - a.s);
    };
    const float e0 = edge(v[0], v[1]);
    const float e1 = edge(v[1], v[2]);
    const float e2 = edge(v[2], v[0]);
    const bool has_negative = e0 < 0 || e1 < 0 || e2 < 0;
    const bool has_positive = e0 > 0 || e1 > 0 || e2 > 0;
    return !(has_negative && has_positive);
}

// Distance of p from the closest point of the triangle abc.
float decal_distance_to_triangle(const Vector3& p, const Vector3& a, const Vector3& b, const Vector3& c)
{
    const Vector3 ab = b - a, ac = c - a, ap = p - a;
    const float d1 = ab.dot(ap), d2 = ac.dot(ap);
    if (d1 <= 0 && d2 <= 0)
        return (p - a).length();
    const Vector3 bp = p - b;
    const float d3 = ab.dot(bp), d4 = ac.dot(bp);
    if (d3 >= 0 && d4 <= d3)
        return (p - b).length();
    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0)
        return (p - (a + ab * (d1 / (d1 - d3)))).length();
    const Vector3 cp = p - c;
    const float d5 = ab.dot(cp), d6 = ac.dot(cp);
    if (d6 >= 0 && d5 <= d6)
        return (p - c).length();
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0)
        return (p - (a + ac * (d2 / (d2 - d6)))).length();
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0)
        return (p - (b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6))))).length();
    const float denominator = va + vb + vc;
    if (std::fabs(denominator) < 1e-20f)
        return (p - a).length();
    const float v = vb / denominator, w = vc / denominator;
    return (p - (a + ab * v + ac * w)).length();
}

} // namespace

void DecalAppearance::load(DecalAppearance& appearance, const DecalProjector& projector,
                           const XMLNode& element)
{
    appearance.area = projector.size.x * projector.size.y;
    std::uint32_t colour = 0;
    if (element.read_hex_parameter(colour, "color"))
        appearance.colour = (appearance.colour & 0xff000000u) | (colour & 0x00ffffffu);
    float alpha = 1.0f;
    element.read_float_parameter(alpha, "alpha");
    // Out-of-range and unreadable alphas would not fit the colour's top byte.
    alpha = alpha >= 0.0f ? std::min(alpha, 1.0f) : 0.0f;
    appearance.colour =
        (appearance.colour & 0x00ffffffu) | (static_cast<std::uint32_t>(alpha * 255.0f) << 24);
    element.read_float_parameter(appearance.sustain, "sustain");
    element.read_float_parameter(appearance.release, "release");
    if (element.read_idstring_parameter(appearance.effect, "effect"))
        appearance.has_effect = true;
    std::string uv;
    if (element.read_string_parameter(uv, "uv_rect")) {
        float u = 0, v = 0, su = 1, sv = 1;
        if (std::sscanf(uv.c_str(), "%f %f %f %f", &u, &v, &su, &sv) == 4) {
            appearance.uv_offset = {u, v, 0};
            appearance.uv_scale = {su, sv, 1};
        } else {
            appearance.uv_offset = {0, 0, 0};
            appearance.uv_scale = {1, 1, 1};
        }
    }
    std::vector<UvFrame> frames;
    for (const XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name_text() != "uv_animation")
            continue;
        UvFrame frame;
        std::string rect;
        if (child->read_string_parameter(rect, "uv_rect"))
            std::sscanf(rect.c_str(), "%f %f %f %f", &frame.u, &frame.v, &frame.su, &frame.sv);
        child->read_float_parameter(frame.time, "time");
        frames.push_back(frame);
    }
    if (!frames.empty())
        appearance.frame_sequence = std::make_shared<const std::vector<UvFrame>>(std::move(frames));
}

void DecalProjector::load(DecalProjector& projector, const XMLNode& element)
{
    std::string projection;
    if (element.read_string_parameter(projection, "projection")) {
        if (projection == "linear")
            projector.projection = 0;
        else if (projection == "scaled")
            projector.projection = 1;
        else if (projection == "planar")
            projector.projection = 2;
    }
    element.read_bool_parameter(projector.backface_culling, "backface_culling");
    decal_read_degrees_as_sine(element, "min_angle", projector.min_angle);
    decal_read_degrees_as_sine(element, "max_angle", projector.max_angle);
    std::string only_on;
    if (element.read_string_parameter(only_on, "only_on")) {
        if (only_on == "ceiling") {
            projector.normal_max_z = -0.5f;
        } else if (only_on == "floor") {
            projector.normal_min_z = 0.5f;
        } else if (only_on == "walls") {
            projector.normal_min_z = -0.5f;
            projector.normal_max_z = 0.5f;
        }
    }
    element.read_float_parameter(projector.normal_min_z, "normal_min_z");
    element.read_float_parameter(projector.normal_max_z, "normal_max_z");
    Vector3 size;
    if (element.read_vector3_parameter(size = projector.size_min, "size")) {
        projector.size_min = size;
        projector.size_max = size;
    }
    element.read_vector3_parameter(projector.size_min, "size_min");
    element.read_vector3_parameter(projector.size_max, "size_max");
    projector.size = (projector.size_min + projector.size_max) * 0.5f;
    element.read_vector3_parameter(projector.pivot, "pivot");
    float zbias = 0.0f;
    if (element.read_float_parameter(zbias, "zbias"))
        projector.zbias += zbias;
    element.read_bool_parameter(projector.must_fit, "must_fit");
}

void DecalProjector::set_up(const Object3D* decorated, const Vector3& at, const Vector3& towards,
                            const Vector3& side, int random)
{
    object = decorated;
    position = at;
    direction = towards;
    up = -side;
    right = up.cross(direction);
    fit_mask = 0;
    nearest_distance = FLT_MAX;
    const float r = static_cast<float>(random) * 3.051851e-05f;
    size = size_min * (1.0f - r) + size_max * r;
    local_direction = -direction;
    if (decorated != nullptr) {
        Matrix4 inverse = decorated->world;
        inverse.set_translation({0, 0, 0});
        inverse.invert();
        local_direction = inverse.transform_direction(-direction);
    }
}

void DecalProjector::decal_box(Vector3& minimum, Vector3& maximum) const
{
    // The decal's square spans size.x along right and size.y along up
    // around the pivot; its depth is size.z along the direction.
    const Vector3 corner_base =
        position - right * (size.x * pivot.x) - up * (size.y * pivot.y) - direction * (size.z * pivot.z);
    minimum = {FLT_MAX, FLT_MAX, FLT_MAX};
    maximum = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (int k = 0; k < 8; ++k) {
        const Vector3 p = corner_base + right * (k & 1 ? size.x : 0.0f) + up * (k & 2 ? size.y : 0.0f) +
                          direction * (k & 4 ? size.z : 0.0f);
        minimum = {std::min(minimum.x, p.x), std::min(minimum.y, p.y), std::min(minimum.z, p.z)};
        maximum = {std::max(maximum.x, p.x), std::max(maximum.y, p.y), std::max(maximum.z, p.z)};
    }
}

void DecalProjector::take(const decal_producer::Triangle& triangle)
{
    const Vector3& a = triangle.points[0];
    const Vector3& b = triangle.points[1];
    const Vector3& c = triangle.points[2];
    const Vector3 normal = (b - a).cross(c - a);
    if (backface_culling && normal.dot(direction) > 0.0f)
        return;
    if (size.x <= 0.0f || size.y <= 0.0f || !std::isfinite(size.x) || !std::isfinite(size.y))
        return;
    DecalClipVertex v[3];
    for (int i = 0; i < 3; ++i) {
        const Vector3 d = triangle.points[i] - position;
        v[i] = {triangle.points[i], d.dot(right) / size.x + pivot.x, d.dot(up) / size.y + pivot.y};
    }
    if (must_fit && fit_mask != 15) {
        static const float corners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
        for (int k = 0; k < 4; ++k)
            if (decal_point_in_triangle_2d(corners[k][0], corners[k][1], v))
                fit_mask |= 1u << k;
    }
    std::vector<DecalClipVertex> polygon(v, v + 3);
    polygon = decal_clip_polygon(polygon, true, 0.0f, -1.0f);
    polygon = decal_clip_polygon(polygon, true, 1.0f, 1.0f);
    polygon = decal_clip_polygon(polygon, false, 0.0f, -1.0f);
    polygon = decal_clip_polygon(polygon, false, 1.0f, 1.0f);
    if (polygon.size() < 3)
        return;
    nearest_distance = std::min(nearest_distance, decal_distance_to_triangle(position, a, b, c));
    if (target == nullptr)
        return;
    for (std::size_t i = 1; i + 1 < polygon.size(); ++i) {
        TexturedTriangle out;
        const DecalClipVertex* corners[3] = {&polygon[0], &polygon[i], &polygon[i + 1]};
        for (int k = 0; k < 3; ++k) {
            out.points[k] = corners[k]->point;
            out.u[k] = corners[k]->s;
            out.v[k] = corners[k]->t;
        }
        target->take(out);
    }
}

void DecalVariation::load(const XMLNode& element)
{
    DecalProjector::load(projector, element);
    DecalAppearance::load(appearance, projector, element);
    const XMLNode* parent = element.parent();
    auto read_float = [&](const char* key, float& out) {
        if (!element.read_float_parameter(out, key) && parent != nullptr)
            parent->read_float_parameter(out, key);
    };
    const bool own_alpha_level = element.has_parameter("alpha_level");
    if (own_alpha_level)
        element.read_bool_parameter(alpha_level, "alpha_level");
    else if (parent != nullptr)
        parent->read_bool_parameter(alpha_level, "alpha_level");
    if (own_alpha_level)
        alpha_fade_in = appearance.sustain;
    read_float("alpha_start", alpha_start);
    read_float("alpha_fadein", alpha_fade_in);
    read_float("alpha_threshold", alpha_threshold);
}

DecalProducer::DecalProducer(std::int32_t soft, std::int32_t hard, std::int32_t memory, float distance)
    : soft_limit(soft), limit(hard), memory_limit(memory), min_distance(distance)
{}

void DecalProducer::set_texture(std::uint32_t slot, std::string file, Texture* texture)
{
    if (slot >= textures.size())
        return;
    textures[slot] = std::move(file);
    slot_textures[slot] = texture;
}

void DecalProducer::set_render_template(const std::string& name)
{
    render_template = script::idstring(name);
}

bool DecalProducer::placement_allowed(const Vector3& at) const
{
    const float limit_squared = min_distance * min_distance;
    for (const Decal& decal : decals_)
        if ((decal.position - at).length_squared() < limit_squared)
            return false;
    return true;
}

void DecalProducer::begin(const Object3D* object, const DecalVariation& variation, const Vector3& at)
{
    pending_ = std::make_unique<Decal>();
    pending_->object = object;
    pending_->position = at;
    pending_->placed = timer.time();
    pending_->release = std::max(0.0f, variation.appearance.release);
    pending_->effect_surface = variation.appearance.has_effect;
    pending_->colour = variation.appearance.colour;
    pending_->uv_offset = variation.appearance.uv_offset;
    pending_->uv_scale = variation.appearance.uv_scale;
    pending_sustain_ = std::max(0.0f, variation.appearance.sustain);
}

void DecalProducer::take(const TexturedTriangle& triangle)
{
    if (pending_ != nullptr)
        pending_->triangles.push_back(triangle);
}

std::uint32_t DecalProducer::commit()
{
    last_serial_ = 0;
    if (pending_ == nullptr)
        return 0;
    std::unique_ptr<Decal> decal = std::move(pending_);
    if (decal->triangles.empty() && !decal->effect_surface)
        return 0;
    decal->serial = next_serial_++;
    decal->release_start = decal->placed + pending_sustain_;
    const std::uint32_t count =
        decal->effect_surface ? 0u : static_cast<std::uint32_t>(decal->triangles.size());
    if (decal->effect_surface)
        decal->triangles.clear();
    last_serial_ = decal->serial;
    decals_.push_back(std::move(*decal));
    return count;
}

void DecalProducer::discard()
{
    pending_.reset();
}

void DecalProducer::remove_at(std::size_t index)
{
    const std::uint64_t serial = decals_[index].serial;
    decals_.erase(decals_.begin() + static_cast<std::ptrdiff_t>(index));
    if (on_remove)
        on_remove(serial);
}

void DecalProducer::clear()
{
    while (!decals_.empty())
        remove_at(decals_.size() - 1);
}

void DecalProducer::remove_decals_of(const Object3D* object)
{
    for (std::size_t i = decals_.size(); i-- > 0;)
        if (decals_[i].object == object)
            remove_at(i);
}

std::uint32_t DecalProducer::triangle_count() const
{
    std::uint32_t total = 0;
    for (const Decal& decal : decals_)
        total += static_cast<std::uint32_t>(decal.triangles.size());
    return total;
}

void DecalProducer::update()
{
    holds_decals_ = false;
    const float now = timer.time();
    const std::size_t hard = static_cast<std::size_t>(std::max(0, limit));
    while (decals_.size() > hard)
        remove_at(0);
    const std::size_t soft = static_cast<std::size_t>(std::max(0, soft_limit));
    if (decals_.size() > soft) {
        const std::size_t beyond = decals_.size() - soft;
        for (std::size_t i = 0; i < beyond; ++i)
            if (now < decals_[i].release_start)
                decals_[i].release_start = now;
    }
    for (std::size_t i = 0; i < decals_.size();) {
        holds_decals_ = true;
        Decal& decal = decals_[i];
        const float end = decal.release_start + decal.release;
        if (now >= end) {
            remove_at(i);
            continue;
        }
        if (now > decal.release_start && decal.release > 0.0f) {
            const float left = (end - now) / decal.release;
            decal.fade = std::floor(left * 256.0f) / 256.0f;
        }
        ++i;
    }
    const std::uint64_t memory_bound = static_cast<std::uint64_t>(std::max(0, memory_limit));
    while (!decals_.empty() && std::uint64_t(triangle_count()) * memory_per_triangle > memory_bound)
        remove_at(0);
}

void DecalProducer::render(RenderDevice& device)
{
    ++render_count_;
    const std::uint32_t triangles = std::min(triangle_count(), max_drawn_triangles);
    if (template_for_drawing == nullptr || triangles == 0)
        return;
    atom_.layer = render_layer::transparent;
    atom_.render_template = template_for_drawing;
    atom_.primitive_kind = 3; // triangle list
    atom_.first_vertex = 0;
    atom_.primitive_count = triangles;
    atom_.name = render_template;
    atom_.geometry.assign(1, &vertices_);
    atom_.geometry.insert(atom_.geometry.end(), extra_geometry_.begin(), extra_geometry_.end());
    ++vertices_.version;
    device.submit_atom(atom_);
}

void DecalProducer::Vertices::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    channels.push_back({3, vertex_channel::position});
    channels.push_back({5, vertex_channel::colour0});
    channels.push_back({2, vertex_channel::texcoord0});
    vertex_count = 3 * std::min(owner_.triangle_count(), max_drawn_triangles);
}

void DecalProducer::Vertices::produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
{
    constexpr std::size_t stride = 12 + 4 + 8;
    const std::uint64_t end = std::uint64_t(first) + count;
    std::uint64_t vertex = 0;
    for (const Decal& decal : owner_.decals_) {
        const std::uint32_t alpha = static_cast<std::uint32_t>((decal.colour >> 24) * decal.fade);
        const std::uint32_t colour = (decal.colour & 0x00ffffffu) | (std::min(alpha, 255u) << 24);
        for (const TexturedTriangle& triangle : decal.triangles)
            for (int k = 0; k < 3; ++k, ++vertex) {
                if (vertex < first)
                    continue;
                if (vertex >= end)
                    return;
                std::uint8_t* out = destination + stride * (vertex - first);
                const float values[3] = {triangle.points[k].x, triangle.points[k].y, triangle.points[k].z};
                const float uv[2] = {decal.uv_offset.x + triangle.u[k] * decal.uv_scale.x,
                                     decal.uv_offset.y + triangle.v[k] * decal.uv_scale.y};
                std::memcpy(out, values, 12);
                std::memcpy(out + 12, &colour, 4);
                std::memcpy(out + 16, uv, 8);
            }
    }
}

std::shared_ptr<DecalSurfaceShape> DecalSurfaceShape::from_model(Model& model)
{
    // Larger buffers are not read: no model part holds that much.
    constexpr std::uint64_t max_bytes = 64ull << 20;
    std::vector<decal_producer::Triangle> triangles;
    for (const RenderAtom& atom : model.atoms) {
        if (atom.primitive_kind != 3 || atom.geometry.empty() || atom.geometry[0] == nullptr ||
            atom.index_producer == nullptr)
            continue;
        GeometryProducer& geometry = *atom.geometry[0];
        ChannelList channels;
        std::uint32_t vertex_count = 0;
        geometry.description(channels, vertex_count);
        std::uint32_t position_offset = 0;
        bool has_position = false;
        for (const ChannelDescription& channel : channels) {
            if (channel.channel == vertex_channel::position && channel.type == 3) {
                has_position = true;
                break;
            }
            position_offset += element_size(channel.type);
        }
        const std::uint64_t stride = vertex_size(channels);
        if (!has_position || stride == 0 || stride * vertex_count > max_bytes)
            continue;
        std::vector<std::uint8_t> vertices(stride * vertex_count);
        geometry.produce(vertices.data(), 0, vertex_count);
        std::uint32_t index_kind = 0;
        std::uint32_t index_count = 0;
        atom.index_producer->description(index_kind, index_count);
        if (std::uint64_t(index_count) * 2 > max_bytes)
            continue;
        std::vector<std::uint16_t> indices(index_count);
        atom.index_producer->produce(indices.data(), 0, index_count);
        for (std::uint64_t t = 0; t < atom.primitive_count; ++t) {
            const std::uint64_t first = atom.first_index + 3 * t;
            if (first + 3 > index_count)
                break;
            decal_producer::Triangle triangle;
            bool inside = true;
            for (int k = 0; k < 3 && inside; ++k) {
                const std::uint32_t vertex = indices[first + k];
                inside = vertex < vertex_count;
                if (inside)
                    std::memcpy(&triangle.points[k], vertices.data() + stride * vertex + position_offset, 12);
            }
            if (inside)
                triangles.push_back(triangle);
        }
    }
    return std::make_shared<DecalSurfaceShape>(std::move(triangles));
}

void DecalSurfaceShape::query(const Vector3& minimum, const Vector3& maximum, const Matrix4& world,
                              Collector<decal_producer::Triangle>& collector) const
{
    for (const decal_producer::Triangle& local : triangles_) {
        decal_producer::Triangle placed;
        Vector3 lo{FLT_MAX, FLT_MAX, FLT_MAX}, hi{-FLT_MAX, -FLT_MAX, -FLT_MAX};
        for (int k = 0; k < 3; ++k) {
            placed.points[k] = world.transform_point(local.points[k]);
            const Vector3& p = placed.points[k];
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        }
        if (hi.x < minimum.x || hi.y < minimum.y || hi.z < minimum.z || lo.x > maximum.x ||
            lo.y > maximum.y || lo.z > maximum.z)
            continue;
        collector.take(placed);
    }
}

float DecalSurfaceShape::ray_test(const Vector3& from, const Vector3& to, const Matrix4& world) const
{
    const Vector3 d = to - from;
    float best = FLT_MAX;
    for (const decal_producer::Triangle& local : triangles_) {
        const Vector3 a = world.transform_point(local.points[0]);
        const Vector3 e1 = world.transform_point(local.points[1]) - a;
        const Vector3 e2 = world.transform_point(local.points[2]) - a;
        const Vector3 p = d.cross(e2);
        const float det = e1.dot(p);
        if (std::fabs(det) < 1e-12f)
            continue;
        const float inverse = 1.0f / det;
        const Vector3 s = from - a;
        const float u = s.dot(p) * inverse;
        if (u < 0.0f || u > 1.0f)
            continue;
        const Vector3 q = s.cross(e1);
        const float v = d.dot(q) * inverse;
        if (v < 0.0f || u + v > 1.0f)
            continue;
        const float t = e2.dot(q) * inverse;
        if (t >= 0.0f && t < best)
            best = t;
    }
    return best;
}

} // namespace tvx
