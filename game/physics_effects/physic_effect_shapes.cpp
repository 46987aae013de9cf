// Physics-effect shapes: where a world target looks for what it acts on.
#include "physics/body_finder.h"
#include "physics/body_queries.h"
#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "physics_effects/physic_effect_definitions.h"
#include "scene/object3d.h"
#include "utility/xml_node.h"
#include "water/water_surface.h"
#include "water/water_surface_system.h"
#include "world/units/unit.h"
#include "world/world.h"
#include "world/world_body_queries.h"

#include <cmath>

namespace tvx::physics_effects {

namespace {

template <class T> class PhysicEffectVectorCollector : public Collector<T>
{
  public:
    explicit PhysicEffectVectorCollector(std::vector<T>& out) : out_(out) {}
    void take(const T& item) override { out_.push_back(item); }

  private:
    std::vector<T>& out_;
};

// The inside tests use the squares of radii, so a negative radius reaches as
// far as the positive one; a size that is not finite finds nothing.
bool physic_effect_size_ok(float v)
{
    return std::isfinite(v);
}

Unit* physic_effect_excluded(const EffectSource& source)
{
    return source.unit_ptr();
}

class SphereShape : public Shape
{
  public:
    bool load(const XMLNode& element, PhysicEffectManager& manager) override
    {
        Shape::load(element, manager);
        manager.compile(element, "radius", "100", radius);
        return true;
    }
    void setup_query(BodyFinder& query, PhysicEffectManager& manager, const EffectSource& source) override
    {
        const float r = manager.evaluate_float(radius);
        if (!physic_effect_size_ok(r))
            return;
        query.set_sphere(source.transform().translation(), std::fabs(r));
        query.ignored_unit = physic_effect_excluded(source);
    }
    Expression radius;
};

class AxisShape : public Shape
{
  public:
    explicit AxisShape(bool cone) : cone_(cone) {}
    bool load(const XMLNode& element, PhysicEffectManager& manager) override
    {
        Shape::load(element, manager);
        manager.compile(element, "dir", "vector(0,0,1)", dir);
        manager.compile(element, "length", "100", length);
        manager.compile(element, "radius", "100", radius);
        return true;
    }
    void setup_query(BodyFinder& query, PhysicEffectManager& manager, const EffectSource& source) override
    {
        const float r = manager.evaluate_float(radius);
        const Vector3 d = manager.evaluate(dir);
        const float l = manager.evaluate_float(length);
        if (!physic_effect_size_ok(r) || !physic_effect_size_ok(l) || !finite_vector(d))
            return;
        const Vector3 p = source.transform().translation();
        // A negative length turns the shape round to the other side of P; a
        // zero length or direction leaves no room between the end planes.
        if (cone_) {
            const float dl = d.length();
            const Vector3 u = dl >= 0.0001f ? d * (1.0f / dl) : Vector3{};
            query.set_cone(p, p + u * l, std::fabs(r));
        } else {
            query.set_cylinder(p, p + d * l, std::fabs(r));
        }
        query.ignored_unit = physic_effect_excluded(source);
    }
    Expression dir;
    Expression length;
    Expression radius;

  private:
    bool cone_;
};

class BoundingVolumeShape : public Shape
{
  public:
    void setup_query(BodyFinder& query, PhysicEffectManager&, const EffectSource& source) override
    {
        if (Object3D* object = source.object_ptr()) {
            query.set_object(*object);
            query.ignored_unit = physic_effect_excluded(source);
        }
    }
};

// The box of a water surface, reaching 100 units above its highest water,
// while the surface's physics is on and its state's physics mode is not
// disabled. Played from a unit the surface is one of the unit's scene-model
// instance, and a disabled unit's water finds nothing.
class WaterSurfaceShape : public Shape
{
  public:
    bool load(const XMLNode& element, PhysicEffectManager& manager) override
    {
        Shape::load(element, manager);
        surface = script::idstring(element.parameter(XMLKey("surface")).str());
        return true;
    }
    void setup_query(BodyFinder& query, PhysicEffectManager& manager, const EffectSource& source) override
    {
        WaterSurface* water = nullptr;
        if (const Unit* unit = source.unit_ptr()) {
            if (!unit->enabled())
                return;
            water = water_surface_of(*unit, surface);
        } else if (manager.world() != nullptr) {
            WaterSurfaceSystem* system = water_surface_system_of(*manager.world());
            water = system != nullptr ? system->surface(surface) : nullptr;
        }
        if (water == nullptr || !water->physics_active())
            return;
        if (!(water->bounds_min.x <= water->bounds_max.x && water->bounds_min.y <= water->bounds_max.y &&
              water->bounds_min.z <= water->bounds_max.z))
            return;
        Vector3 top = water->bounds_max;
        top.z += 100.0f;
        query.set_box(water->bounds_min, top);
    }
    script::idstring surface;
};

} // namespace

bool Shape::load(const XMLNode& element, PhysicEffectManager&)
{
    name = script::idstring(element.parameter(XMLKey("name")).str());
    slots = parse_slot_mask(element.parameter(XMLKey("slots")).str(), SlotMask::all());
    return true;
}

void Shape::collect_bodies(PhysicEffectManager& manager, const EffectSource& source, std::vector<Body*>& out)
{
    BodyFinder query;
    setup_query(query, manager, source);
    if (query.kind == BodyFinder::none)
        return;
    query.slot_mask = slots;
    query.caster = manager.world() != nullptr ? manager.world()->sphere_caster() : nullptr;
    // Unlike the script's body search, the level's own bodies (those of no
    // unit) are found too, while the shape keeps to no particular slots: a
    // blast moves the level's loose crates as well as the units' bodies.
    const bool every_slot = slots == SlotMask::all();
    query.run(query.physics_world(), [&](Body* body) {
        if (body == nullptr || !body->enabled())
            return;
        if (body->unit() != nullptr ? !body_finder_accepts_unit(query, body->unit()) : !every_slot)
            return;
        if (query.contains(body->position(), 0.0f))
            out.push_back(body);
    });
}

void Shape::collect_units(PhysicEffectManager& manager, const EffectSource& source, std::vector<Unit*>& out)
{
    BodyFinder query;
    setup_query(query, manager, source);
    if (query.kind == BodyFinder::none)
        return;
    query.slot_mask = slots;
    query.caster = manager.world() != nullptr ? manager.world()->sphere_caster() : nullptr;
    PhysicEffectVectorCollector<Unit*> collector(out);
    find_units(query, collector);
}

std::unique_ptr<Shape> make_physic_shape(const std::string& element_name)
{
    if (element_name == "sphere")
        return std::make_unique<SphereShape>();
    if (element_name == "cone")
        return std::make_unique<AxisShape>(true);
    if (element_name == "cylinder")
        return std::make_unique<AxisShape>(false);
    if (element_name == "bounding_volume")
        return std::make_unique<BoundingVolumeShape>();
    if (element_name == "water_shape")
        return std::make_unique<WaterSurfaceShape>();
    return nullptr;
}

} // namespace tvx::physics_effects
