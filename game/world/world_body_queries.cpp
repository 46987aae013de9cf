/*
 * Runs spatial queries over units, bodies and phantoms and hands the hits to collectors or to new
 * script vectors. A script query parses its arguments into a BodyFinder, which then carries the
 * shape, options, slot mask and caster through the whole run. Units or bodies are pushed through a
 * chain of collectors, each filtering or converting what it takes before passing it on, with a
 * sorter near the end for the sorted forms. The finder must be filled before a query starts, and a
 * chain must be finished after its last item.
 */
#include "world/world_body_queries.h"

#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "physics/slot_mask.h"
#include "platform/physics/dynamics_world.h"
#include "scene/object3d.h"
#include "script/class_number.h"
#include "script/script_errors.h"
#include "script/script_vector3.h"
#include "script/script_vector_collector.h"
#include "world/units/unit.h"
#include "world/units/unit_manager.h"
#include "world/world.h"

#include <algorithm>
#include <cmath>

namespace tvx {

using script::ScriptValue;
using script::ScriptValueVector;

// The unit's base position: the translation of its root object's local
// matrix when no animator or mover carries the placement (so a body of the
// unit that moved the root since the unit's update counts where it is now),
// else the position stored in the unit.
Vector3 sort_position(Unit* unit)
{
    return unit->local_matrix().translation();
}

void body_finder_set_unit(BodyFinder& finder, const Unit& unit)
{
    // The bounding volume of the unit's scene-model description, placed by
    // the world matrix of the instance's root object.
    finder.kind = BodyFinder::bounding_volume;
    const UnitModel* model = unit.model_instance();
    const Object3D* root = model != nullptr ? model->root_object() : nullptr;
    // Without a model the volume is a default-constructed one, and the matrix below falls back to
    // the unit's own.
    finder.volume = model != nullptr ? model->bounding_volume() : BoundingVolume{};
    finder.world_matrix = root != nullptr ? root->world : unit.world_matrix();
    // The matrix is copied first because invert() works in place. The pair must change together,
    // or tests made in the volume's local space would use a stale placement.
    finder.inverse_world_matrix = finder.world_matrix;
    finder.inverse_world_matrix.invert();
}

float unit_bounding_sphere_radius(const Unit& unit)
{
    const UnitModel* model = unit.model_instance();
    // A unit without a model gets radius 0, so a containment test adds nothing to its position.
    return model != nullptr ? model->records().bounding_sphere_radius : 0.0f;
}

// Scans the world's whole rigid body list on each call, so calling it for every unit costs units
// times bodies. Rigid bodies without a Body are skipped, and so are disabled bodies, whatever the
// finder's disabled option says.
std::vector<Body*> unit_bodies_in_world(const Unit& unit, const plat::physics::DynamicsWorld* world)
{
    std::vector<Body*> out;
    if (world != nullptr)
        for (plat::physics::RigidBody* rigid : world->rigid_bodies())
            if (Body* body = body_of(*rigid); body != nullptr && body->unit() == &unit && body->enabled())
                out.push_back(body);
    return out;
}

void BodyFinderUnitCollector::take(Unit* const& unit)
{
    if (unit == nullptr || !body_finder_accepts_unit(finder_, unit))
        return;
    if (quick_) {
        // Quick mode never looks at bodies, so the finder's intersect option has no effect here.
        if (finder_.contains(unit->world_matrix().translation(), unit_bounding_sphere_radius(*unit)))
            pass_on(unit);
        return;
    }
    const plat::physics::DynamicsWorld* world = finder_.physics_world();
    for (Body* body : unit_bodies_in_world(*unit, world)) {
        // With the intersect option the body itself is tested against the shape; otherwise only
        // its position counts, as a bare point of radius 0.
        const bool inside =
            finder_.intersect ? finder_.intersects(*body, world) : finder_.contains(body->position(), 0.0f);
        if (inside) {
            pass_on(unit);
            // Stopping at the first hit keeps a unit with several bodies inside from being passed
            // on several times.
            return;
        }
    }
}

// Tests the unit but not the shape: bodies outside the finder's region are passed on too.
void ExtractBodiesCollector::take(Unit* const& unit)
{
    if (unit == nullptr || !body_finder_accepts_unit(finder_, unit))
        return;
    for (Body* body : unit_bodies_in_world(*unit, finder_.physics_world()))
        pass_on(body);
}

void UnitsFromBodiesCollector::take(Body* const& body)
{
    if (body == nullptr || !body->enabled() || body->unit() == nullptr)
        return;
    Unit* unit = body->unit();
    if (!body_finder_accepts_unit(finder_, unit))
        return;
    // The list of passed units lives as long as the collector, so each query needs a fresh one.
    if (std::find(passed_.begin(), passed_.end(), unit) != passed_.end())
        return;
    // The landscape body is never tested against the shape.
    if (body->landscape_shape() == nullptr &&
        !finder_.contains(body->position(), unit_bounding_sphere_radius(*unit)))
        return;
    // Recorded only after the shape test succeeds, so a body that misses does not bar its unit. If
    // a unit's first body is outside and its second inside, the unit passes at the second.
    passed_.push_back(unit);
    pass_on(unit);
}

namespace {

// The units of the finder's slots, every unit with the disabled option,
// else the enabled ones, to the collector, which is then finished.
void world_query_walk_units(const BodyFinder& finder, Collector<Unit*>& out)
{
    if (finder.caster != nullptr) {
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. High 1 and low 2 give 0x100000002.
        const std::uint64_t mask = (std::uint64_t(finder.slot_mask.high) << 32) | finder.slot_mask.low;
        for (Unit* unit : finder.caster->units(mask, finder.disabled))
            out.take(unit);
    }
    // Runs even when there is no caster, because a sorter further on can settle its order only
    // once it knows no more units will come.
    out.finish();
}

} // namespace

void find_units(BodyFinder& finder, Collector<Unit*>& out)
{
    // With no shape set, the query returns before touching the collector, which then receives
    // neither items nor a finish.
    if (finder.kind == BodyFinder::none)
        return;
    BodyFinderUnitCollector filter(finder, true, &out);
    world_query_walk_units(finder, filter);
}

void find_units_sorted(BodyFinder& finder, Collector<Unit*>& out)
{
    if (finder.kind == BodyFinder::none)
        return;
    SortCollector<Unit*> sorter(finder.position, &out);
    // The sorter is not finished here: find_units ends its own chain, in which the sorter is the
    // next link.
    find_units(finder, sorter);
}

void find_units_from_bodies(BodyFinder& finder, Collector<Unit*>& out)
{
    if (finder.kind == BodyFinder::none)
        return;
    if (finder.units_by_bodies) {
        UnitsFromBodiesCollector filter(finder, &out);
        // The finder delivers bodies to a plain callback that cannot signal the end, so the filter
        // is finished by hand afterwards.
        finder.run(finder.physics_world(), [&filter](Body* body) { filter.take(body); });
        filter.finish();
        return;
    }
    // Here the walk goes over units, each tested through its bodies, and the walk itself finishes
    // the filter.
    BodyFinderUnitCollector filter(finder, false, &out);
    world_query_walk_units(finder, filter);
}

void find_units_from_bodies_sorted(BodyFinder& finder, Collector<Unit*>& out)
{
    if (finder.kind == BodyFinder::none)
        return;
    SortCollector<Unit*> sorter(finder.position, &out);
    find_units_from_bodies(finder, sorter);
}

namespace {

// The argument list as the grammar reads it, naming the member in errors.
class WorldQueryArguments
{
  public:
    // Keeps a reference to the arguments, so they must outlive this reader.
    WorldQueryArguments(const ScriptValueVector& args, const char* member) : args_(args), member_(member) {}
    bool at_end() const { return next_ >= args_.size(); }
    std::size_t next_index() const { return next_; }
    const ScriptValue& take(const char* what)
    {
        // No return is needed after the failure, as fail() always throws.
        if (at_end())
            fail(std::string("missing ") + what);
        return args_[next_++];
    }
    float number(const char* what)
    {
        const ScriptValue& v = take(what);
        if (!script::ClassNumber::is(v))
            fail(std::string(what) + " must be a number, not " + v.type_name());
        return v.to_number();
    }
    // Runs a reader that knows nothing of the member and rethrows its script error with the
    // member's name in front. Other exception types pass through unchanged.
    template <class F> decltype(auto) checked(F read)
    {
        try {
            return read();
        } catch (const script::TSError& e) {
            fail(e.what());
        }
    }
    [[noreturn]] void fail(const std::string& text) const
    {
        throw script::TSError(std::string(member_) + ": " + text);
    }
    // A value of the wrong type raises the script's own conversion error,
    // as every other member taking a Vector3 does.
    Vector3 vector3(const char* what) { return script::value_cast<Vector3>(take(what)); }

  private:
    const ScriptValueVector& args_;
    const char* member_;
    std::size_t next_ = 0;
};

} // namespace

void body_finder_from_script(BodyFinder& finder, const ScriptValueVector& args, const char* member)
{
    WorldQueryArguments in(args, member);
    // The first argument is examined by type without being consumed, so when it is not a Unit it
    // is still there to be read as the keyword.
    if (!in.at_end() && args[0].type()->cast_to_class_id(args[0].payload(), Unit::script_class_id) != nullptr)
        finder.ignored_unit = script::value_cast<Unit*>(in.take("unit"));
    std::string keyword = in.take("shape keyword").to_string();
    // Options may come in either order and may repeat. Each pass consumes a value, so a list that
    // ends after an option fails with a missing shape keyword.
    while (keyword == "intersect" || keyword == "disabled") {
        (keyword == "intersect" ? finder.intersect : finder.disabled) = true;
        keyword = in.take("shape keyword").to_string();
    }
    if (keyword == "sphere") {
        // Read in its own statement because C++ leaves the evaluation order of call arguments
        // open, and two reads inside one call could take the values swapped.
        const Vector3 p = in.vector3("sphere position");
        // The radius is taken as given: the shapes compare squared
        // distances with its square.
        finder.set_sphere(p, in.number("sphere radius"));
    } else if (keyword == "cone" || keyword == "cylinder" || keyword == "capsule") {
        const Vector3 a = in.vector3("first point");
        const Vector3 b = in.vector3("second point");
        const float r = in.number("radius");
        if (keyword == "cone")
            finder.set_cone(a, b, r);
        else if (keyword == "cylinder")
            finder.set_cylinder(a, b, r);
        else
            finder.set_capsule(a, b, r);
    } else if (keyword == "aabb") {
        const Vector3 lo = in.vector3("minimum corner");
        const Vector3 hi = in.vector3("maximum corner");
        finder.set_box(lo, hi);
    } else if (keyword == "object") {
        if (Object3D* object = script::value_cast<Object3D*>(in.take("object")))
            finder.set_object(*object);
    } else if (keyword == "unit") {
        if (Unit* unit = script::value_cast<Unit*>(in.take("unit")))
            body_finder_set_unit(finder, *unit);
    } else if (keyword == "all") {
        finder.set_all();
    }
    // Whatever the shape left over is the slot list. For "sphere", a position, a radius and two
    // slots, rest is 3 of 5 values, so two are parsed; with none left the finder keeps the mask it
    // had.
    const std::size_t rest = in.next_index();
    if (rest < args.size())
        finder.slot_mask =
            in.checked([&] { return SlotMask::from_arguments(args.data() + rest, args.size() - rest); });
}

script::ScriptVector* script_find_bodies(SphereCaster* caster, const ScriptValueVector& args,
                                         const char* member)
{
    BodyFinder finder;
    finder.caster = caster;
    // Parsing comes before the vector is allocated, so a script error here leaves no result object
    // behind.
    body_finder_from_script(finder, args, member);
    auto* out = new script::ScriptVector(true);
    ScriptVectorCollector<Body*> to_script(*out);
    find_bodies_sorted(finder, to_script);
    return out;
}

script::ScriptVector* script_find_units(SphereCaster* caster, const ScriptValueVector& args,
                                        const char* member)
{
    BodyFinder finder;
    finder.caster = caster;
    body_finder_from_script(finder, args, member);
    auto* out = new script::ScriptVector(true);
    ScriptVectorCollector<Unit*> to_script(*out);
    find_units_from_bodies_sorted(finder, to_script);
    return out;
}

script::ScriptVector* script_find_units_quick(SphereCaster* caster, const ScriptValueVector& args,
                                              const char* member)
{
    BodyFinder finder;
    finder.caster = caster;
    body_finder_from_script(finder, args, member);
    auto* out = new script::ScriptVector(true);
    ScriptVectorCollector<Unit*> to_script(*out);
    // Uses the quick walk, so hits depend on unit positions and radii rather than on bodies.
    find_units_sorted(finder, to_script);
    return out;
}

script::ScriptVector* script_find_phantoms(SphereCaster* caster, const ScriptValueVector& args)
{
    // This query takes no shape keyword or slots, and its type error does not name the member.
    if (args.empty() || !script::ClassVector3::is(args[0]))
        throw script::TSError("Unexpected type in variant call.");
    const Vector3 position = script::value_cast<Vector3>(args[0]);
    Unit* ignored = nullptr;
    // A void second argument counts as left out, and no unit is ignored.
    if (args.size() > 1 && !args[1].is_void())
        ignored = &script::value_cast<Unit&>(args[1]);
    auto* out = new script::ScriptVector(true);
    ScriptVectorCollector<Phantom*> to_script(*out);
    IgnorePhantomUnitCollector filter(ignored, &to_script);
    find_phantoms(caster != nullptr ? caster->world() : nullptr, position, filter);
    return out;
}

} // namespace tvx
