/*
 * Scatters billboards over a model's triangles and moves them along a direction on each draw.
 * parse reads the settings and ends in scatter, which fills two parallel lists: the billboards,
 * and the sway records holding each one's resting place, phases and weights. render culls by the
 * model's bounding sphere, picks a time, lets sway rewrite the billboard positions from the
 * records and hands over to the billboard group. Since the records index into tops, scatter has to
 * run again after tops is changed.
 */
#include "world/scene/tops_surface.h"

#include "render/general_image_parser.h"
#include "render/geometry_accessor.h"
#include "render/model.h"
#include "platform/system/crt_random.h"
#include "render/render_facets.h"
#include "scene/animation_time.h"
#include "scene/camera.h"
#include "scene/texture.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace tvx {

namespace {

std::string tops_text(const XMLNode& node, const char* key)
{
    const XMLTextView text = node.parameter(key);
    return std::string(text.data(), text.size());
}

// Outputs the text does not reach keep their values, so callers preset defaults: "0.5" read with
// "%f %f" sets the first number only and still answers true. A missing parameter or no match
// answers false.
template <class... T> bool tops_scan(const XMLNode& node, const char* key, const char* format, T*... out)
{
    if (!node.has_parameter(key))
        return false;
    return std::sscanf(tops_text(node, key).c_str(), format, out...) >= 1;
}

} // namespace

// sway reads speed_scale on each call, so a script's change shows at the next draw without a new
// scatter.
void TopsSurface::register_members(script::MemberTable& table)
{
    script::add_member(
        table, "speed_scale", [](TopsSurface& surface) -> const float& { return surface.speed_scale; },
        [](TopsSurface& surface, float value) { surface.speed_scale = value; });
}

TopsSurface::TopsSurface(Model& model) : BillboardGroup(axial_z_locked), model(model)
{
    texture = nullptr;
    link(&model);
}

TopsSurface::~TopsSurface()
{
    // The inherited texture pointer is cleared before its target goes, and the texture goes before
    // the image parser it was built on.
    texture = nullptr;
    texture_.reset();
    image_parser_.reset();
}

void TopsSurface::parse(const XMLNode& element)
{
    std::int32_t count = 0;
    // Negative counts become 0 and large ones the group's limit. "%i" also takes prefixed numbers,
    // so "0x10" reads as 16.
    if (tops_scan(element, "num_tops", "%i", &count))
        num_tops = std::clamp<std::int32_t>(count, 0, std::int32_t(max_billboards));
    if (element.has_parameter("speed")) {
        // The numbers read replace the first frequencies; then all three
        // become reciprocals, those the text left untouched among them.
        float speed[3] = {frequencies[0], frequencies[1], frequencies[2]};
        std::sscanf(tops_text(element, "speed").c_str(), "%f %f %f", &speed[0], &speed[1], &speed[2]);
        // With the default frequencies, "2 4" gives 0.5, 0.25 and 1/3. A zero or non-finite number
        // gives frequency 0, which holds that wave at its starting phase instead of dividing by
        // zero.
        for (int k = 0; k < 3; ++k)
            frequencies[k] = speed[k] != 0.0f && std::isfinite(speed[k]) ? 1.0f / speed[k] : 0.0f;
    }
    tops_scan(element, "seed", "%i", &seed);
    if (element.has_parameter("render_template"))
        set_render_template(element.idstring_parameter("render_template", script::idstring()));
    for (const XMLNode* child : element.children_of(XMLNode::elements)) {
        const std::string& kind = child->name_text();
        if (kind == "tops") {
            for (const XMLNode* top : child->children_of(XMLNode::elements)) {
                if (top->name_text() != "top")
                    continue;
                TopDefinition d;
                tops_scan(*top, "ul", "%f %f", &d.ul[0], &d.ul[1]);
                tops_scan(*top, "lr", "%f %f", &d.lr[0], &d.lr[1]);
                tops_scan(*top, "size", "%f", &d.size);
                tops_scan(*top, "direction", "%f %f %f", &d.direction.x, &d.direction.y, &d.direction.z);
                tops_scan(*top, "amplitude", "%f", &d.amplitude);
                d.direction = d.direction.normalized(0.0001f);
                if (!std::isfinite(d.size) || !std::isfinite(d.amplitude) || !std::isfinite(d.direction.x))
                    continue;
                tops.push_back(d);
            }
        } else if (kind == "texture" && child->has_parameter("file")) {
            // Same order as in the destructor: assigning the new parser deletes the old one, so
            // the old texture must be gone by then.
            texture = nullptr;
            texture_.reset();
            image_parser_ = std::make_unique<GeneralImageParser>(tops_text(*child, "file"));
            texture_ = std::make_unique<SimpleTexture>(image_parser_.get());
            texture = texture_.get();
        }
    }
    // Comes last because it uses the count, the seed and the top kinds read above.
    scatter();
}

// Rebuilds both lists from nothing; the same seed, settings and mesh give the same field again.
// Only the first geometry of the model's first atom is covered. The early return also keeps the
// modulo by tops.size() below from dividing by zero.
void TopsSurface::scatter()
{
    // The scatter draws from the main thread's generator, seeded here: later
    // users of that generator continue from the tops' sequence.
    plat::crt_srand(std::uint32_t(seed));
    billboards.clear();
    sway_records.clear();
    if (num_tops <= 0 || tops.empty() || model.atoms.empty() || model.atoms.front().geometry.empty())
        return;
    const RenderAtom& atom = model.atoms.front();
    GeometryAccessor* accessor = new GeometryAccessor(atom.geometry[0], atom.index_producer);
    const ChannelRecord positions = accessor->channels().find_channel(1);
    const ChannelRecord colours = accessor->channels().find_channel(5);
    const GeometryAccessor::IndexData indices = accessor->index_data();
    // A missing position channel, or one of another type, counts as no vertices, so the loop is
    // skipped and the accessor is still released.
    const std::uint32_t vertices = positions.present && positions.type == 3 ? positions.count : 0;
    const std::uint32_t triangles = indices.indices != nullptr ? indices.count / 3 : 0;
    if (vertices > 0 && triangles > 0) {
        auto position = [&](std::uint32_t v) {
            Vector3 p;
            std::memcpy(&p, positions.element(v), 12);
            // Resting places are stored in world space, taken from the model's matrix at the time
            // of the scatter.
            return model.world.transform_point(p);
        };
        auto colour = [&](std::uint32_t v) {
            // Without a colour for this vertex the billboard is tinted white.
            if (!colours.present || colours.count <= v)
                return Vector3{1.0f, 1.0f, 1.0f};
            std::uint32_t c = 0;
            std::memcpy(&c, colours.element(v), 4);
            return Vector3{float((c >> 16) & 255u), float((c >> 8) & 255u), float(c & 255u)} *
                   (1.0f / 255.0f);
        };
        for (std::int32_t i = 0; i < num_tops; ++i) {
            const std::uint32_t top = std::uint32_t(plat::crt_rand()) % std::uint32_t(tops.size());
            const std::uint32_t triangle = std::uint32_t(plat::crt_rand()) % triangles;
            // Maps a draw of 0 to 32767 onto 0 to 1.
            const float a = float(plat::crt_rand()) * 3.0518509e-05f;
            const float b = float(plat::crt_rand()) * 3.0518509e-05f;
            std::uint32_t v[3];
            // Only noted here: all ten draws of a billboard are made before a bad triangle is
            // skipped, so the later billboards keep their random numbers.
            bool valid = true;
            for (int k = 0; k < 3; ++k) {
                v[k] = indices.indices[3 * triangle + std::uint32_t(k)];
                valid = valid && v[k] < vertices;
            }
            SwayRecord record;
            record.top = top;
            for (int k = 0; k < 3; ++k) {
                // A phase between 0 and 2 pi. Its sine and cosine are stored so that sway needs no
                // trigonometry per billboard.
                const float r = float(plat::crt_rand()) * 0.00019175345f;
                record.sin_r[k] = std::sin(r);
                record.cos_r[k] = std::cos(r);
            }
            float sum = 0.0f;
            for (float& w : record.weight)
                sum += w = float(plat::crt_rand()) * 3.0518509e-05f;
            // The weights add up to 1, which keeps the sway within the amplitude; three zero draws
            // share it equally.
            for (float& w : record.weight)
                w = sum > 0.0f ? w / sum : 1.0f / 3.0f;
            // A triangle naming a vertex past the mesh places nothing.
            if (!valid)
                continue;
            const Vector3 p0 = position(v[0]), p1 = position(v[1]), p2 = position(v[2]);
            // b picks a point on the edge p1 to p2 and a goes from p0 towards it: a = 0 gives p0,
            // while a = b = 0.5 gives half of p0 and a quarter each of p1 and p2.
            record.base = p0 + ((p1 + (p2 - p1) * b) - p0) * a;
            const Vector3 c0 = colour(v[0]), c1 = colour(v[1]), c2 = colour(v[2]);
            const Vector3 c = c0 + ((c1 + (c2 - c1) * b) - c0) * a;
            // Clamped, then cut off rather than rounded: 0.5 becomes 127.
            auto byte = [](float x) { return std::uint32_t(std::clamp(x, 0.0f, 1.0f) * 255.0f); };
            Billboard billboard;
            const TopDefinition& d = tops[top];
            billboard.position = record.base;
            billboard.texture_start[0] = d.ul[0];
            billboard.texture_start[1] = d.ul[1];
            billboard.texture_end[0] = d.lr[0];
            billboard.texture_end[1] = d.lr[1];
            billboard.width = billboard.height = d.size;
            billboard.colour = 0xff000000u | byte(c.x) << 16 | byte(c.y) << 8 | byte(c.z);
            // Both lists grow together, so index i means the same billboard in each, even after
            // skipped triangles.
            billboards.push_back(billboard);
            sway_records.push_back(record);
        }
    }
    accessor->release();
}

// Computes each position from the resting place, not from the last position, so no error builds up
// and t may jump or run backwards.
void TopsSurface::sway(float t)
{
    float cos_phase[3], sin_phase[3];
    for (int k = 0; k < 3; ++k) {
        const float phase = t * frequencies[std::size_t(k)] * speed_scale * 6.2831855f;
        cos_phase[k] = std::cos(phase);
        sin_phase[k] = std::sin(phase);
    }
    for (std::size_t i = 0; i < billboards.size() && i < sway_records.size(); ++i) {
        const SwayRecord& r = sway_records[i];
        float s = 0.0f;
        // This is sin(phase + r) by the addition theorem, with the phase's sine and cosine shared
        // by the whole field.
        for (int k = 0; k < 3; ++k)
            s += r.weight[k] * (cos_phase[k] * r.sin_r[k] + sin_phase[k] * r.cos_r[k]);
        const TopDefinition& d = tops[r.top];
        billboards[i].position = r.base + d.direction * (s * d.amplitude);
    }
}

void TopsSurface::render(RenderDevice& device)
{
    if (!visible)
        return;
    if (const Camera* camera = current_camera()) {
        const Vector3 centre = model.world.translation();
        const float radius = model.volume.radius;
        // The normals point into the view volume. With radius 5, a centre 6 behind a plane is
        // culled and one 4 behind is drawn. Without a current camera nothing is culled.
        for (const Plane& plane : camera->view_volume)
            if ((centre - plane.point).dot(plane.normal) < -radius)
                return;
    }
    // Stays 0 when there is neither a clock nor a game timer.
    float t = 0.0f;
    if (clock)
        t = clock();
    else if (const AnimationTime* game = default_timer_refs().game)
        t = game->timer_now();
    sway(t);
    BillboardGroup::render(device);
}

} // namespace tvx
