// Mass units far from every viewer are plain records kept in bands of
// distance to the viewers, so that a frame only looks at a budgeted part of
// the far records.
//
// MassUnitRecord: the dormant form of one mass unit.
// MassUnitViewer: one point of view of the frame (a camera, an external
//   viewer unit, a jump target): a matrix whose fourth row is the position,
//   and six planes with inward normals.
// DistanceBands: bands [min, max) of distance; a record belongs to a band
//   when min < 0 or distance_sq >= min², and distance_sq < max². Records
//   inside a band are unordered: removal swaps with the last record.
#pragma once

#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "utility/math/gquat.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace tvx {

struct MassUnitRecord
{
    static constexpr std::uint8_t no_view = 255;

    MassUnitRecord() = default;
    MassUnitRecord(const Vector3& p, const GQuat& q, float d_sq = 0.0f)
        : position(p), rotation(q), distance_sq(d_sq)
    {}

    Vector3 position;
    GQuat rotation;
    float distance_sq = 0.0f;
    // Slot of the record's script data in its type's table; 0 = none.
    std::uint32_t data_index = 0;
    std::uint8_t view_index = no_view;
    // The real unit of the record, for the containers that keep one.
    script::ScriptValue unit;
    // Set by the pooled container only.
    script::idstring type_name;
};

struct MassUnitPlane
{
    Vector3 point;
    Vector3 normal;
};

struct MassUnitViewer
{
    MassUnitViewer() = default;
    MassUnitViewer(const Matrix4& m, const MassUnitPlane (&p)[6]);
    // A viewer at a point with an identity orientation and planes that let
    // everything through (external viewers and tests).
    static MassUnitViewer at(const Vector3& position);

    Vector3 position() const { return matrix.translation(); }
    void set_position(const Vector3& p) { matrix.set_translation(p); }

    Matrix4 matrix = Matrix4::identity();
    MassUnitPlane planes[6];
};

using MassUnitViewers = std::vector<MassUnitViewer>;

// The smallest squared distance from p to a viewer; 1e20 without viewers.
float nearest_distance_sq(const MassUnitViewers& viewers, const Vector3& p);
// The position of the viewer nearest to p (the first of equal ones); zero
// without viewers.
Vector3 nearest_viewer_position(const MassUnitViewers& viewers, const Vector3& p);
// True when for one viewer the point lies inside all six planes, each with
// the tolerance radius; false without viewers.
bool mass_unit_visible(const MassUnitViewers& viewers, const Vector3& p, float radius);
// The bit-level square root estimate of the pooled containers.
float approx_sqrt(float x);
// (approx_sqrt(dist_sq) - approx_sqrt(reach_sq))² when positive, else 0:
// 0 means the point lies within the reach.
float reach_sq(float dist_sq, float reach_sq);

struct DistanceBand
{
    float min = 0.0f;
    float max = 0.0f;
    std::vector<MassUnitRecord> records;
    std::int32_t cursor = 0;
    std::int32_t arrivals = 0;

    bool holds(float d_sq) const { return (min < 0.0f || d_sq >= min * min) && d_sq < max * max; }
};

class DistanceBands
{
  public:
    DistanceBands();

    // Bands [-FLT_MAX, l0], [l0, l1], ..., [ln, FLT_MAX] from an ascending
    // list; the records are sorted into them again.
    void set_limits(const std::vector<float>& limits);
    // Appends to the first band that holds the record; a distance that fits
    // no band (not finite) is not stored.
    void insert(const MassUnitRecord& record);
    void clear();
    void remove_at(std::size_t band, std::size_t index);
    void collect(std::vector<MassUnitRecord>& out) const;
    std::size_t record_count() const;

    bool empty_flag() const { return empty_; }
    std::vector<DistanceBand>& bands() { return bands_; }
    const std::vector<DistanceBand>& bands() const { return bands_; }

  private:
    std::vector<DistanceBand> bands_;
    bool empty_ = true;
};

// The budgeted walk of the pooled containers. Each record's squared
// distance becomes reach_sq(its distance to the viewers, reach_of(record));
// records within reach go to came_near and leave their band; records of a
// gone unit (alive false) are dropped; the others move to their new band
// when they left theirs. `last` is the remembered viewer position.
struct BandWalk
{
    std::function<float(const MassUnitRecord&)> reach_of;
    // Null: every record is alive.
    std::function<bool(const MassUnitRecord&)> alive;
};
void walk_bands(DistanceBands& bands, const MassUnitViewers& viewers, Vector3& last, bool changed,
                const BandWalk& walk, std::vector<MassUnitRecord>& came_near);

} // namespace tvx
