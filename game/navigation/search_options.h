#pragma once

// What the path searches of search graphs and navigation graphs share: the
// order of node positions in their position indexes, and the reading of the
// places a script asks a path search to avoid.

#include "script/class_number.h"
#include "script/class_string.h"
#include "script/script_class.h"
#include "script/script_errors.h"
#include "script/script_value.h"
#include "script/script_vector3.h"
#include "utility/math/vector3.h"

#include <cstddef>

namespace tvx {

// Positions ordered by x, then y, then z.
struct PositionLess
{
    bool operator()(const Vector3& a, const Vector3& b) const
    {
        if (a.x != b.x)
            return a.x < b.x;
        if (a.y != b.y)
            return a.y < b.y;
        return a.z < b.z;
    }
};

// The avoid options of a path search, from args[first] on: "sphere",
// centre, radius calls on_sphere(centre, radius); a position calls
// on_point(position); any other value is passed over. A "sphere" without a
// position and a number after it is a script error.
template <class OnSphere, class OnPoint>
void for_each_avoid_option(const script::ScriptValueVector& args, std::size_t first, OnSphere on_sphere,
                           OnPoint on_point)
{
    for (std::size_t i = first; i < args.size(); ++i) {
        const script::ScriptValue& option = args[i];
        if (script::ClassString::is(option)) {
            if (option.to_string() != "sphere")
                continue;
            if (i + 2 >= args.size() || !script::ClassVector3::is(args[i + 1]) ||
                !script::ClassNumber::is(args[i + 2]))
                throw script::TSError("Unexpected type in variant call.");
            on_sphere(script::ClassVector3::cast(args[i + 1]), args[i + 2].to_number());
            i += 2;
        } else if (script::ClassVector3::is(option)) {
            on_point(script::ClassVector3::cast(option));
        }
    }
}

} // namespace tvx
