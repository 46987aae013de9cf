#pragma once
// Sweep and prune between two sets of axis-aligned boxes: the boxes of the
// objects of a view pass and the boxes around lights. Both sets are ordered
// on the minimum x of their boxes by a byte radix sort, swept along x, and
// every candidate is then tested on y and z. Comparisons are inclusive on x
// and strict on y and z (boxes that only touch on y or z are not paired).
// Each overlapping pair is reported once, also when the two minimum x values
// are equal.
//
// A box record is any type with `Vector3 max` and `Vector3 min` members.
//
// The radix sort's histograms are process-wide: one sort at a time, main
// thread only.

#include "utility/math/vector3.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tvx {

// Orders float keys by their bit patterns in four byte passes. The rank
// arrays are kept between sorts and reallocated only when the count changes.
class RadixSorter
{
  public:
    // Indices into keys in ascending numeric order, negatives first; equal
    // non-negative keys keep their input order, equal negative keys come out
    // in reverse input order; NaN keys are placed by their bit pattern. The
    // answer stays valid until the next sort.
    const std::uint32_t* sort(const float* keys, std::uint32_t n);

    const std::uint32_t* ranks() const { return ranks_.data(); }
    std::uint32_t count() const { return count_; }

  private:
    std::vector<std::uint32_t> ranks_;
    std::vector<std::uint32_t> second_ranks_;
    std::uint32_t count_ = 0;
};

// One pair of an object box (index into set A) and a light box (index into
// set B).
struct BoxPair
{
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    friend bool operator==(const BoxPair&, const BoxPair&) = default;
};

namespace box_pruning_detail {

// The y and z test of a candidate pair (strict on both axes).
template <class A, class B> inline bool boxes_overlap_on_y_and_z(const A& a, const B& b)
{
    return b.max.y > a.min.y && b.min.y < a.max.y && b.max.z > a.min.z && b.min.z < a.max.z;
}

// The two sweeps over sorted sides. The first sweep reports, for every a,
// the b boxes whose minimum x lies in [a.min.x, a.max.x]; the second the a
// boxes whose minimum x lies in (b.min.x, b.max.x]. A pair with equal
// minimum x values is thus found by the first sweep only.
template <class A, class B>
void sweep_sorted_boxes(std::span<const A> set_a, const float* keys_a, const std::uint32_t* order_a,
                        std::span<const B> set_b, const float* keys_b, const std::uint32_t* order_b,
                        std::vector<BoxPair>& out)
{
    const std::size_t na = set_a.size();
    const std::size_t nb = set_b.size();
    std::size_t rb = 0;
    for (std::size_t i = 0; i < na; ++i) {
        const std::uint32_t a = order_a[i];
        const A& box_a = set_a[a];
        while (rb < nb && keys_b[order_b[rb]] < keys_a[a])
            ++rb;
        for (std::size_t j = rb; j < nb && keys_b[order_b[j]] <= box_a.max.x; ++j) {
            const std::uint32_t b = order_b[j];
            if (boxes_overlap_on_y_and_z(box_a, set_b[b]))
                out.push_back({a, b});
        }
    }
    std::size_t ra = 0;
    for (std::size_t j = 0; j < nb; ++j) {
        const std::uint32_t b = order_b[j];
        const B& box_b = set_b[b];
        while (ra < na && keys_a[order_a[ra]] <= keys_b[b])
            ++ra;
        for (std::size_t i = ra; i < na && keys_a[order_a[i]] <= box_b.max.x; ++i) {
            const std::uint32_t a = order_a[i];
            if (boxes_overlap_on_y_and_z(set_a[a], box_b))
                out.push_back({a, b});
        }
    }
}

} // namespace box_pruning_detail

// Pairs two unsorted sets; false (and nothing appended) when either is
// empty. The sorters keep their rank arrays for the next call.
template <class A, class B>
bool bipartite_box_pruning(RadixSorter& sorter_a, RadixSorter& sorter_b, std::span<const A> set_a,
                           std::span<const B> set_b, std::vector<BoxPair>& out)
{
    if (set_a.empty() || set_b.empty())
        return false;
    std::vector<float> keys_a(set_a.size());
    std::vector<float> keys_b(set_b.size());
    for (std::size_t i = 0; i < set_a.size(); ++i)
        keys_a[i] = set_a[i].min.x;
    for (std::size_t i = 0; i < set_b.size(); ++i)
        keys_b[i] = set_b[i].min.x;
    const std::uint32_t* order_a = sorter_a.sort(keys_a.data(), static_cast<std::uint32_t>(keys_a.size()));
    const std::uint32_t* order_b = sorter_b.sort(keys_b.data(), static_cast<std::uint32_t>(keys_b.size()));
    box_pruning_detail::sweep_sorted_boxes(set_a, keys_a.data(), order_a, set_b, keys_b.data(), order_b, out);
    return true;
}

// Two sides whose sort orders are kept between calls: side A the object
// boxes, side B the light boxes. The boxes are not owned and must stay in
// place until the side is set again.
template <class A, class B> class SortedBoxSet
{
  public:
    void set_objects(std::span<const A> boxes) { objects_.set(boxes); }
    void set_lights(std::span<const B> boxes) { lights_.set(boxes); }

    // Appends every overlapping (object, light) pair; false when either side
    // is empty.
    bool prune(std::vector<BoxPair>& out) const
    {
        if (objects_.boxes.empty() || lights_.boxes.empty())
            return false;
        box_pruning_detail::sweep_sorted_boxes(objects_.boxes, objects_.keys.data(), objects_.order,
                                               lights_.boxes, lights_.keys.data(), lights_.order, out);
        return true;
    }

  private:
    template <class T> struct Side
    {
        std::span<const T> boxes;
        std::vector<float> keys;
        const std::uint32_t* order = nullptr;
        RadixSorter sorter;

        void set(std::span<const T> given)
        {
            boxes = given;
            if (keys.size() < given.size())
                keys.resize(given.size());
            for (std::size_t i = 0; i < given.size(); ++i)
                keys[i] = given[i].min.x;
            order = sorter.sort(keys.data(), static_cast<std::uint32_t>(given.size()));
        }
    };

    Side<A> objects_;
    Side<B> lights_;
};

template <class A, class B> bool sorted_box_pruning(const SortedBoxSet<A, B>& set, std::vector<BoxPair>& out)
{
    return set.prune(out);
}

} // namespace tvx
