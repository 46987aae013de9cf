#pragma once
// Small helpers that fill or write records of other subsystems. Each sets
// only the fields it names and leaves every other field as it was.
//
// The record helpers are templates over the record so that they serve the
// collision, effect and physics records without this library depending on
// them; a record provides the fields used below:
//   slot mask:  low, high (32-bit words)
//   deflector:  shape_kind (32-bit), position and axis (Vector3), value (float)
//   ray cast:   from, to (Vector3), mode (32-bit: 0 straight, 1 ballistic)
#include "script/strings/id_string.h"

#include <cstdint>

namespace tvx {

// The shape kind of a disk deflector.
inline constexpr std::uint32_t deflector_disk_kind = 3;

// Both words to 0: the mask of no slot.
template <class Mask> void clear_word_pair(Mask& mask)
{
    mask.low = 0;
    mask.high = 0;
}

// Makes the deflector a disk at position with the given axis and radius.
template <class Deflector, class Vector>
void init_disk_shape(Deflector& deflector, const Vector& position, const Vector& axis, float radius)
{
    deflector.shape_kind = deflector_disk_kind;
    deflector.position = position;
    deflector.axis = axis;
    deflector.value = radius;
}

// Sets the straight segment and turns a ballistic query back into a
// straight cast.
template <class Query, class Vector> void set_straight_ray(Query& query, const Vector& from, const Vector& to)
{
    query.from = from;
    query.to = to;
    query.mode = 0;
}

// Interns the text in the process-wide table, stores the idstring and
// answers its index; the empty text (or null) is index 0.
inline std::uint32_t idstring_from_cstring(script::idstring& out, const char* text)
{
    out = text != nullptr ? script::idstring(text) : script::idstring();
    return out.index();
}

} // namespace tvx
