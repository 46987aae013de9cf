// The water action: buoyancy, water drag and angular damping for bodies,
// and the water level and flow for units that move with a mover. The water
// is a named water surface (of the source unit, else of the World), or the
// action's own plane when it names none or the name finds none.
//
// Units: positions, levels and box sizes in engine units; forces in
// newtons; the flow of a sample in metres per second.
#include "physics_effects/physic_effect_water.h"

#include "physics/physic.h"
#include "physics/physic_debug.h"
#include "physics_effects/physic_effect_body_measures.h"
#include "physics_effects/physic_effect_definitions.h"
#include "platform/physics/dynamics_world.h"
#include "scene/debug_lines.h"
#include "scene/debug_switches.h"
#include "utility/xml_node.h"
#include "water/water_surface.h"
#include "water/water_surface_system.h"
#include "water/water_unit_state.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/world.h"

#include <algorithm>
#include <cmath>

namespace tvx::physics_effects {

// --- Geometry ---------------------------------------------------------------------

namespace {

struct WaterPlane
{
    Vector3 point;
    Vector3 normal;
    bool below(const Vector3& x) const { return (x - point).dot(normal) < 0.0f; }
    // Where the edge from a to b crosses the plane; its middle for an edge
    // parallel to the plane.
    Vector3 crossing(const Vector3& a, const Vector3& b) const
    {
        const Vector3 edge = b - a;
        const float along = edge.dot(normal);
        if (along == 0.0f)
            return (a + b) * 0.5f;
        const float t = (normal.dot(point) - normal.dot(a)) / along;
        return a + edge * t;
    }
};

void water_draw_tetrahedron(DebugLines* lines, std::uint32_t colour, const Vector3& a, const Vector3& b,
                            const Vector3& c, const Vector3& d)
{
    if (lines == nullptr)
        return;
    lines->add_line(a, b, colour);
    lines->add_line(a, c, colour);
    lines->add_line(a, d, colour);
    lines->add_line(b, c, colour);
    lines->add_line(b, d, colour);
    lines->add_line(c, d, colour);
}

VolumeMoment water_tetrahedron(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d,
                               DebugLines* lines = nullptr, std::uint32_t colour = 0)
{
    water_draw_tetrahedron(lines, colour, a, b, c, d);
    VolumeMoment m;
    m.volume = std::fabs((b - a).dot((c - a).cross(d - a))) / 6.0f;
    m.centroid = (a + b + c + d) * 0.25f;
    return m;
}

// The tetrahedron cut off at vertex i by the plane: i and the crossings of
// its edges to the three other vertices.
VolumeMoment water_corner_tetrahedron(const Vector3 (&p)[4], int i, const WaterPlane& plane,
                                      DebugLines* lines, std::uint32_t colour)
{
    Vector3 x[3];
    int n = 0;
    for (int j = 0; j < 4; ++j)
        if (j != i)
            x[n++] = plane.crossing(p[i], p[j]);
    return water_tetrahedron(p[i], x[0], x[1], x[2], lines, colour);
}

VolumeMoment water_clip_tetrahedron(const Vector3 (&p)[4], const WaterPlane& plane, DebugLines* lines)
{
    constexpr std::uint32_t grey = water_emerged_colour;
    constexpr std::uint32_t yellow = water_submerged_colour;
    int below[4];
    int above[4];
    int nb = 0;
    int na = 0;
    for (int i = 0; i < 4; ++i) {
        if (plane.below(p[i]))
            below[nb++] = i;
        else
            above[na++] = i;
    }
    switch (nb) {
    case 0:
        water_draw_tetrahedron(lines, grey, p[0], p[1], p[2], p[3]);
        return {};
    case 4:
        return water_tetrahedron(p[0], p[1], p[2], p[3], lines, yellow);
    case 1:
        water_draw_tetrahedron(lines, grey, p[0], p[1], p[2], p[3]);
        return water_corner_tetrahedron(p, below[0], plane, lines, yellow);
    case 3:
        return subtract_moments(water_tetrahedron(p[0], p[1], p[2], p[3], lines, yellow),
                                water_corner_tetrahedron(p, above[0], plane, lines, grey));
    default: {
        const Vector3& i1 = p[below[0]];
        const Vector3& i2 = p[below[1]];
        const Vector3& j1 = p[above[0]];
        const Vector3& j2 = p[above[1]];
        const Vector3 x11 = plane.crossing(i1, j1);
        const Vector3 x12 = plane.crossing(i1, j2);
        const Vector3 x21 = plane.crossing(i2, j1);
        const Vector3 x22 = plane.crossing(i2, j2);
        water_draw_tetrahedron(lines, grey, p[0], p[1], p[2], p[3]);
        VolumeMoment sum = water_tetrahedron(x11, i1, x12, x21, lines, yellow);
        sum = add_moments(sum, water_tetrahedron(i1, x12, x21, i2, lines, yellow));
        return add_moments(sum, water_tetrahedron(x12, x21, i2, x22, lines, yellow));
    }
    }
}

// The five tetrahedra of the box, by corner numbers; the last is the
// central one.
constexpr int water_box_tetrahedra[5][4] = {
    {6, 5, 4, 0}, {5, 3, 1, 0}, {7, 6, 5, 3}, {6, 3, 2, 0}, {6, 5, 3, 0}};

} // namespace

Vector3 box_corner(const OrientedBox& box, int k)
{
    const float s0 = (k & 4) != 0 ? 1.0f : -1.0f;
    const float s1 = (k & 2) != 0 ? 1.0f : -1.0f;
    const float s2 = (k & 1) != 0 ? 1.0f : -1.0f;
    return box.centre + box.axes[0] * (s0 * box.extents[0]) + box.axes[1] * (s1 * box.extents[1]) +
           box.axes[2] * (s2 * box.extents[2]);
}

VolumeMoment add_moments(const VolumeMoment& a, const VolumeMoment& b)
{
    const float v = a.volume + b.volume;
    if (!(v > 0.0f))
        return {};
    return {v, (a.centroid * a.volume + b.centroid * b.volume) / v};
}

VolumeMoment subtract_moments(const VolumeMoment& a, const VolumeMoment& b)
{
    // Rounding can leave a difference at or below 0: nothing is left then.
    const float v = a.volume - b.volume;
    if (!(v > 0.0f))
        return {};
    return {v, (a.centroid * a.volume - b.centroid * b.volume) / v};
}

VolumeMoment submerged_box_part(const OrientedBox& box, const Vector3& point, const Vector3& normal,
                                bool shortcuts, DebugLines* lines)
{
    const WaterPlane plane{point, normal};
    Vector3 corners[8];
    int below_count = 0;
    int last_below = -1;
    int last_above = -1;
    for (int k = 0; k < 8; ++k) {
        corners[k] = box_corner(box, k);
        if (plane.below(corners[k])) {
            ++below_count;
            last_below = k;
        } else {
            last_above = k;
        }
    }
    if (below_count == 0)
        return {};
    const auto corner_part = [&](int k) {
        return water_tetrahedron(corners[k], plane.crossing(corners[k], corners[k ^ 4]),
                                 plane.crossing(corners[k], corners[k ^ 2]),
                                 plane.crossing(corners[k], corners[k ^ 1]));
    };
    if (shortcuts) {
        const VolumeMoment whole{8.0f * box.extents[0] * box.extents[1] * box.extents[2], box.centre};
        if (below_count == 8)
            return whole;
        if (below_count == 1)
            return corner_part(last_below);
        if (below_count == 7)
            return subtract_moments(whole, corner_part(last_above));
    }
    VolumeMoment sum;
    for (const auto& t : water_box_tetrahedra) {
        const Vector3 p[4] = {corners[t[0]], corners[t[1]], corners[t[2]], corners[t[3]]};
        sum = add_moments(sum, water_clip_tetrahedron(p, plane, shortcuts ? nullptr : lines));
    }
    return sum;
}

// --- The action -----------------------------------------------------------------------

namespace {

// Where the water draws while the settings switch "show_water" is on; null
// while it is off.
DebugLines* water_debug_lines()
{
    static DebugSwitch show_water("show_water", DebugSwitch::Source::settings);
    return show_water.on() ? physics_debug_lines() : nullptr;
}

Vector3 water_normalised(const Vector3& v)
{
    const float length = v.length();
    return length < 0.0001f ? Vector3{} : v * (1.0f / length);
}

struct WaterSample
{
    float level = 0.0f;
    Vector3 flow;
    Vector3 normal;
    WaterSurface* surface = nullptr;
};

class WaterAction : public Action
{
  public:
    bool load(const XMLNode& element, PhysicEffectManager& manager) override
    {
        Action::load(element, manager);
        manager.compile(element, "level", "200", level);
        manager.compile(element, "density", "1000", density);
        manager.compile(element, "gravity", "vector(0,0,-9.82)", gravity);
        manager.compile(element, "velocity", "0", velocity);
        manager.compile(element, "velocity_damp", "1", velocity_damp);
        manager.compile(element, "rotation_damp", "1", rotation_damp);
        manager.compile(element, "normal", "Z", normal);
        surface = script::idstring(element.parameter(XMLKey("surface")).str());
        return true;
    }
    std::unique_ptr<ActionInstance> create_instance() const override;

    Expression level, density, gravity, velocity, velocity_damp, rotation_damp, normal;
    script::idstring surface;
};

class WaterActionInstance : public ActionInstance
{
  public:
    explicit WaterActionInstance(const WaterAction& a) : a_(a) {}

    void apply_to_body(PhysicEffectManager& m, Body& body, const EffectSource& source) override;
    void apply_to_unit(PhysicEffectManager& m, Unit& unit, const EffectSource& source) override;

  private:
    WaterSurface* find_surface(PhysicEffectManager& m, const EffectSource& source) const;
    bool sample_water(PhysicEffectManager& m, const EffectSource& source, const Vector3& p, float size,
                      WaterSample& out) const;
    void leave_water(Body& body) const { body.set_in_water(0.0f, nullptr, nullptr, script::idstring()); }

    const WaterAction& a_;
};

WaterSurface* WaterActionInstance::find_surface(PhysicEffectManager& m, const EffectSource& source) const
{
    if (a_.surface.empty())
        return nullptr;
    // Played from a unit, the surface is one of its scene-model instance.
    if (const Unit* unit = source.unit_ptr())
        return water_surface_of(*unit, a_.surface);
    if (m.world() == nullptr)
        return nullptr;
    WaterSurfaceSystem* system = water_surface_system_of(*m.world());
    return system != nullptr ? system->surface(a_.surface) : nullptr;
}

bool WaterActionInstance::sample_water(PhysicEffectManager& m, const EffectSource& source, const Vector3& p,
                                       float size, WaterSample& out) const
{
    out.surface = find_surface(m, source);
    WaterSurface* surface = out.surface;
    if (surface == nullptr) {
        out.level = m.evaluate(a_.level).z;
        out.flow = m.evaluate(a_.velocity) * 0.01f;
        out.normal = m.evaluate(a_.normal);
        return true;
    }
    const WaterSurface::State* state = surface->current_state;
    if (!surface->physics_enabled || state == nullptr ||
        state->physics_mode == WaterSurface::State::PhysicsMode::disabled)
        return false;
    float h0 = 0.0f;
    float w0 = 0.0f;
    if (!surface->height_at(p, h0, &w0))
        return false;
    out.level = h0;
    const Vector3 s{p.x, p.y, h0};
    Vector3 flow;
    if (!surface->flow_at(s, flow))
        flow = m.evaluate(a_.velocity);
    if (state->physics_mode == WaterSurface::State::PhysicsMode::calm) {
        out.normal = {0.0f, 0.0f, 1.0f};
        out.flow = (out.normal * w0 + flow) * 0.01f;
        return true;
    }
    // The plane through three more samples around the point; a sample
    // without water takes the first height, and the wave rate the sample
    // before it left.
    const float r = std::max(size, 50.0f);
    Vector3 around[3] = {
        {p.x, p.y + r, h0}, {p.x + 0.866f * r, p.y - 0.5f * r, h0}, {p.x - 0.866f * r, p.y - 0.5f * r, h0}};
    float rate = w0;
    float rate_sum = w0;
    for (Vector3& q : around) {
        float h = h0;
        surface->height_at(q, h, &rate);
        q.z = h;
        rate_sum += rate;
    }
    out.normal = water_normalised((around[1] - around[2]).cross(around[0] - around[2]));
    out.flow = (out.normal * (0.25f * rate_sum) + flow) * 0.01f;
    return true;
}

void WaterActionInstance::apply_to_body(PhysicEffectManager& m, Body& body, const EffectSource& source)
{
    plat::physics::RigidBody* rb = body.rigid_body();
    if (rb == nullptr)
        return;
    // The body's shape box where the body is, in engine units.
    OrientedBox box;
    {
        const tvx::OrientedBox shape_box = bounding_box(body);
        box.centre = shape_box.centre;
        for (int i = 0; i < 3; ++i) {
            box.axes[i] = shape_box.axes[i];
            box.extents[i] = shape_box.half_extents[i];
        }
    }
    const Vector3 position = body.position();
    const float r0 = std::max({box.extents[0], box.extents[1], box.extents[2]});

    WaterSample sample;
    if (!sample_water(m, source, position, r0, sample)) {
        leave_water(body);
        return;
    }
    const float rho = m.evaluate_float(a_.density);
    const Vector3 g = m.evaluate(a_.gravity);
    const float kv = m.evaluate_float(a_.velocity_damp);
    const float kr = m.evaluate_float(a_.rotation_damp);

    // While the settings switch "show_water" is on, the box is always cut
    // into its tetrahedra, and they are drawn.
    DebugLines* lines = water_debug_lines();

    const Vector3 n = water_normalised(sample.normal);
    const VolumeMoment part =
        submerged_box_part(box, {box.centre.x, box.centre.y, sample.level}, n, lines == nullptr, lines);
    if (!(part.volume > 0.0f)) {
        leave_water(body);
        return;
    }
    const float inverse_mass = rb->inverse_mass();
    const float mass = inverse_mass == 0.0f ? 0.0f : 1.0f / inverse_mass;
    const float box_volume = 8.0f * box.extents[0] * box.extents[1] * box.extents[2] * 1e-6f;
    const float shape_m3 = shape_volume(*rb->shape()) * 1e-6f;
    // A flat box or a shape without volume (a plane, a mesh) has no
    // buoyancy to speak of: the body counts as out of the water.
    if (!(box_volume > 0.0f) || !(shape_m3 > 0.0f) || !std::isfinite(box_volume) ||
        !std::isfinite(shape_m3)) {
        leave_water(body);
        return;
    }
    const float volume = (shape_m3 / box_volume) * part.volume * 1e-6f;
    const float fraction = volume / shape_m3;
    const float area =
        4.0f * (box.extents[0] * (box.extents[1] + box.extents[2]) + box.extents[1] * box.extents[2]) *
        0.0001f;
    const Vector3 v = body.velocity() * 0.01f;
    const plat::physics::Vec3 kit_w = rb->angular_velocity();
    const Vector3 omega{kit_w.x, kit_w.y, kit_w.z};
    const Vector3 com = body.center_of_mass();
    const Vector3 lever = part.centroid - com;

    body.set_in_water(fraction, &part.centroid, &sample.normal, a_.surface);

    const float dt = m.step_length();
    // Forces are for dynamic bodies of a mass only: the step below divides
    // by it.
    if (!(mass > 0.0f) || !(dt > 0.0f))
        return;
    const Vector3 fb = g * (-volume * rho);
    const Vector3 fg = g * mass;
    const Vector3 u = v - sample.flow;
    const Vector3 w = u + (fg + fb) * (dt / mass);
    Vector3 force = fb;
    if (w.length_squared() > 0.0f) {
        // The drag grows with the speed it leaves: its size is iterated a
        // few times, its direction stays that of the predicted velocity.
        float s = w.length();
        for (int i = 0; i < 5; ++i) {
            const float k = (s + 1.0f) * area * kv * 50.0f;
            force = fb - w * (k / (1.0f + k * dt / mass));
            const float s2 = (u + (force + fg) * (dt / mass)).length();
            if (std::fabs(s - s2) < 0.1f || (s > 0.0f && s2 / s > 0.9f && s2 / s < 1.1f))
                break;
            s = s2;
        }
    }
    // A long lever would spin the body faster than a degree per step
    // squared: the point of action moves toward the centre of mass.
    Vector3 at = part.centroid;
    const Vector3 torque = (lever * 0.01f).cross(force);
    const plat::physics::Vec3 kit_alpha = rb->world_inverse_inertia_times({torque.x, torque.y, torque.z});
    const float alpha = Vector3{kit_alpha.x, kit_alpha.y, kit_alpha.z}.length();
    const float alpha_max = 0.017453292f / (dt * dt);
    if (alpha > alpha_max)
        at = com + lever * (alpha_max / alpha);
    if (shape_m3 * rho > mass)
        body.keep_active_for(1.0f);
    if (finite_vector(force) && finite_vector(at))
        body.apply_velocity_change_at(force, at);
    push_angular(body, omega * (-5.0f * kr));
    if (lines != nullptr) {
        const Vector3 shown = force * (10.0f / mass);
        lines->add_line(part.centroid, part.centroid + shown, water_force_colour);
        lines->add_line(at, at + shown, water_force_point_colour);
    }
}

void WaterActionInstance::apply_to_unit(PhysicEffectManager& m, Unit& unit, const EffectSource& source)
{
    if (unit.mover() == nullptr) {
        UnitModel* model = unit.model_instance();
        if (model == nullptr)
            return;
        for (Body* body : model->body_list())
            if (body != nullptr) {
                const EffectSource copy = source;
                apply_to_body(m, *body, copy);
            }
        return;
    }
    WaterSample sample;
    if (sample_water(m, source, base_position(unit), 100.0f, sample)) {
        const script::ScriptValue surface =
            sample.surface != nullptr
                ? script::ScriptValue(static_cast<script::LibraryHelper*>(sample.surface))
                : script::ScriptValue();
        set_water_contact(unit, sample.level, sample.flow, surface);
        // The unit as a sphere standing on its base while it is below the
        // water level and the settings switch "show_water" is on.
        const Vector3 base = base_position(unit);
        if (base.z < sample.level)
            if (DebugLines* lines = water_debug_lines()) {
                const UnitModel* model = unit.model_instance();
                const float r = model != nullptr ? model->records().bounding_sphere_radius : 0.0f;
                lines->add_sphere(base + Vector3{0.0f, 0.0f, r}, r, water_mover_colour, 20, 2);
            }
    } else {
        set_water_contact(unit, -3.4028235e38f, {}, script::ScriptValue());
    }
}

std::unique_ptr<ActionInstance> WaterAction::create_instance() const
{
    return std::make_unique<WaterActionInstance>(*this);
}

} // namespace

std::unique_ptr<Action> make_physic_water_action()
{
    return std::make_unique<WaterAction>();
}

} // namespace tvx::physics_effects
