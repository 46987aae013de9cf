// How the body finder's results are gathered and delivered: the collector
// chain of the body queries (the slot, ignore and shape rules of each body,
// sorting by distance) and the phantom query at a point.
//
// Contract:
// - A finder of kind none finds nothing and does not touch the collector;
//   every other run finishes its collector once after the last item.
// - Bodies count only while they are in the physics world and belong to a
//   unit whose slot is in the finder's mask and which is not the ignored
//   unit. The physics world is the ray-cast service's (no world: nothing).
// - Sorted runs order by squared distance from the finder's position P
//   (bodies: the body origin); equal distances keep their run order.
#pragma once

#include "physics/body_finder.h"
#include "utility/math/vector3.h"
#include "script/script_value.h"
#include "script/script_vector.h"
#include "utility/collector.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tvx {

class Phantom;

// The position a sorted query measures a body by.
Vector3 sort_position(Body* body);

// Passes everything on at finish, nearest the reference point first. The
// item's position comes from the sort_position overload of its type.
template <class T> class SortCollector : public Filter<T, T>
{
  public:
    SortCollector(const Vector3& reference, Collector<T>* next) : Filter<T, T>(next), reference_(reference) {}
    void take(const T& item) override
    {
        const Vector3 d = sort_position(item) - reference_;
        items_.push_back({item, d.x * d.x + d.y * d.y + d.z * d.z});
    }
    void finish() override
    {
        std::stable_sort(items_.begin(), items_.end(), [](const Entry& a, const Entry& b) {
            return a.distance_squared < b.distance_squared;
        });
        for (const Entry& e : items_)
            this->pass_on(e.item);
        items_.clear();
        this->finish_next();
    }

  private:
    struct Entry
    {
        T item;
        float distance_squared;
    };
    Vector3 reference_;
    std::vector<Entry> items_;
};

// The slot rule and the ignore rule of the finder for a unit.
bool body_finder_accepts_unit(const BodyFinder& finder, const Unit* unit);

// Bodies in the world, of an accepted unit, inside (or, with the intersect
// option, overlapping) the finder's shape.
class BodyFinderBodyCollector : public Filter<Body*, Body*>
{
  public:
    BodyFinderBodyCollector(BodyFinder& finder, Collector<Body*>* next) : Filter(next), finder_(finder) {}
    void take(Body* const& body) override;

  private:
    BodyFinder& finder_;
};

// Phantoms of every unit but one (null: of every unit).
class IgnorePhantomUnitCollector : public Filter<Phantom*, Phantom*>
{
  public:
    IgnorePhantomUnitCollector(Unit* ignored, Collector<Phantom*>* next) : Filter(next), ignored_(ignored) {}
    void take(Phantom* const& phantom) override;

  private:
    Unit* ignored_;
};

// The broad-phase run through the body collector.
void find_bodies(BodyFinder& finder, Collector<Body*>& out);
// The same, nearest P first.
void find_bodies_sorted(BodyFinder& finder, Collector<Body*>& out);
// Every phantom of the physics world (none without one) whose box holds
// the point (engine units), in the physics world's order; then the
// collector is finished. A point that is not finite holds none.
void find_phantoms(const plat::physics::DynamicsWorld* world, const Vector3& position,
                   Collector<Phantom*>& out);

} // namespace tvx
