/*
 * Keeps distant records sorted by distance and refreshes a share of them on each walk. The viewer
 * functions measure distance and visibility; DistanceBands stores the records; walk_bands ties
 * them together, resuming each band at its saved cursor, recomputing distances and moving records
 * between bands or out to came_near. Band limits are plain distances while records carry squared
 * ones, so holds() squares the limits.
 */
#include "mass_units/mass_unit_bands.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>

namespace tvx {

MassUnitViewer::MassUnitViewer(const Matrix4& m, const MassUnitPlane (&p)[6]) : matrix(m)
{
    std::copy(std::begin(p), std::end(p), std::begin(planes));
}

MassUnitViewer MassUnitViewer::at(const Vector3& position)
{
    MassUnitViewer viewer;
    viewer.set_position(position);
    // Planes far behind the position, facing it: nothing lies outside.
    const Vector3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int i = 0; i < 6; ++i)
        viewer.planes[i] = {position - normals[i] * 1e18f, normals[i]};
    return viewer;
}

float nearest_distance_sq(const MassUnitViewers& viewers, const Vector3& p)
{
    float best = 1e20f;
    for (const MassUnitViewer& viewer : viewers)
        best = std::min(best, (p - viewer.position()).length_squared());
    return best;
}

Vector3 nearest_viewer_position(const MassUnitViewers& viewers, const Vector3& p)
{
    Vector3 best_position;
    float best = 0.0f;
    bool any = false;
    for (const MassUnitViewer& viewer : viewers) {
        const float d = (p - viewer.position()).length_squared();
        if (!any || d < best) {
            best = d;
            best_position = viewer.position();
            any = true;
        }
    }
    return best_position;
}

bool mass_unit_visible(const MassUnitViewers& viewers, const Vector3& p, float radius)
{
    for (const MassUnitViewer& viewer : viewers) {
        bool inside = true;
        for (const MassUnitPlane& plane : viewer.planes) {
            // A point may lie up to radius behind a plane: with radius 5, one 4 behind passes and
            // one 6 behind fails. All six planes must pass for the same viewer.
            if ((p - plane.point).dot(plane.normal) < -radius) {
                inside = false;
                break;
            }
        }
        if (inside)
            return true;
    }
    return false;
}

float approx_sqrt(float x)
{
    std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    // Halving the bits' distance from those of 1.0 halves the exponent. For x = 4, 0x40800000
    // becomes 0x40000000, which is exactly 2; for x = 2 the result is 1.5, so this is an estimate
    // for x of 1 or more.
    bits = ((bits - 0x3F800000u) >> 1) + 0x3F800000u;
    return std::bit_cast<float>(bits);
}

float reach_sq(float dist_sq, float reach)
{
    // Both arguments are squared distances: 16 and 4 give 4 - 2 = 2, and the result is 4.
    const float d = approx_sqrt(dist_sq) - approx_sqrt(reach);
    return d >= 0.0f ? d * d : 0.0f;
}

DistanceBands::DistanceBands()
{
    // One band takes every finite distance: a negative min switches off the lower test, and
    // FLT_MAX squared overflows to infinity.
    bands_.push_back(DistanceBand{-FLT_MAX, FLT_MAX, {}, 0, 0});
}

void DistanceBands::set_limits(const std::vector<float>& limits)
{
    // The records are copied out first because clearing the bands destroys them. Limits 100 and
    // 200 make three bands, split at those distances.
    std::vector<MassUnitRecord> gathered;
    collect(gathered);
    bands_.clear();
    float low = -FLT_MAX;
    for (float limit : limits) {
        bands_.push_back(DistanceBand{low, limit, {}, 0, 0});
        low = limit;
    }
    bands_.push_back(DistanceBand{low, FLT_MAX, {}, 0, 0});
    const bool was_empty = empty_;
    for (const MassUnitRecord& record : gathered)
        insert(record);
    if (gathered.empty())
        empty_ = was_empty;
}

void DistanceBands::insert(const MassUnitRecord& record)
{
    // The flag drops even when no band takes the record, and removing the last record does not
    // raise it again, so it is no substitute for record_count().
    empty_ = false;
    for (DistanceBand& band : bands_) {
        if (band.holds(record.distance_sq)) {
            band.records.push_back(record);
            ++band.arrivals;
            return;
        }
    }
}

void DistanceBands::clear()
{
    for (DistanceBand& band : bands_) {
        // Swapping with a temporary releases the memory, which a plain clear() of the vector would
        // keep. The band limits stay.
        std::vector<MassUnitRecord>().swap(band.records);
        band.cursor = 0;
        band.arrivals = 0;
    }
    empty_ = true;
}

void DistanceBands::remove_at(std::size_t band, std::size_t index)
{
    std::vector<MassUnitRecord>& records = bands_[band].records;
    // The last record lands in the freed slot, so a caller walking the band must look at the same
    // index again. The index must be in range.
    if (index + 1 != records.size())
        records[index] = std::move(records.back());
    records.pop_back();
}

void DistanceBands::collect(std::vector<MassUnitRecord>& out) const
{
    for (const DistanceBand& band : bands_)
        out.insert(out.end(), band.records.begin(), band.records.end());
}

std::size_t DistanceBands::record_count() const
{
    std::size_t n = 0;
    for (const DistanceBand& band : bands_)
        n += band.records.size();
    return n;
}

void walk_bands(DistanceBands& store, const MassUnitViewers& viewers, Vector3& last, bool changed,
                const BandWalk& walk, std::vector<MassUnitRecord>& came_near)
{
    if (viewers.empty())
        return;
    const Vector3 p = viewers.front().position();
    const float m = (p - last).length();
    last = p;
    const bool one = viewers.size() == 1;
    std::vector<DistanceBand>& bands = store.bands();
    // The share of a band visited grows with the first viewer's movement m. With limits 100 and
    // 200 and m = 5, band 1 gets 5 / 50 = 0.1 and band 2 gets 5 / 100 = 0.05; band 0 is walked in
    // full.
    for (std::size_t i = 0; i < bands.size(); ++i) {
        float f = 1.0f;
        if (i == 1)
            f = m / (bands[1].min * 0.5f);
        else if (i >= 2)
            f = m / (bands[i - 1].max - bands[i - 1].min);
        DistanceBand& band = bands[i];
        const std::int64_t n = static_cast<std::int64_t>(band.records.size());
        // The extra 10 keeps the walk advancing when the viewer stands still. 300 records at 0.1
        // with no arrivals give a budget of 40.
        const double wanted = static_cast<double>(n) * f + band.arrivals + 10.0;
        band.arrivals = 0;
        // A band edge at zero can make the share infinite or NaN; the whole band is then walked
        // instead of converting such a value to an integer.
        std::int64_t budget =
            std::isfinite(wanted) && wanted < 9.0e18 ? static_cast<std::int64_t>(wanted) : n;
        if (n < budget || changed || m > 2000.0f || budget < 0)
            budget = n;
        std::size_t cursor = band.cursor >= n ? 0 : static_cast<std::size_t>(band.cursor);
        for (std::int64_t visited = 0; visited < budget && !band.records.empty(); ++visited) {
            // Checked at each step, since removals shrink the band as well as the cursor moving
            // past its end.
            if (cursor >= band.records.size())
                cursor = 0;
            MassUnitRecord& record = band.records[cursor];
            if (walk.alive && !walk.alive(record)) {
                store.remove_at(i, cursor);
                continue;
            }
            const float d_sq =
                one ? (record.position - p).length_squared() : nearest_distance_sq(viewers, record.position);
            record.distance_sq = reach_sq(d_sq, walk.reach_of(record));
            if (record.distance_sq == 0.0f) {
                came_near.push_back(record);
                store.remove_at(i, cursor);
            } else if (!band.holds(record.distance_sq)) {
                // A copy is needed because `record` refers into the vector, and remove_at
                // overwrites or pops that slot before insert reads it.
                const MassUnitRecord moved = record;
                store.remove_at(i, cursor);
                store.insert(moved);
            } else {
                ++cursor;
            }
        }
        // This may equal the band's size; the next walk then starts again at 0.
        band.cursor = static_cast<std::int32_t>(cursor);
    }
}

} // namespace tvx
