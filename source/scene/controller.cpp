/*
 * Evaluates keyframe tracks and combines per-axis controllers into vectors. A controller's value
 * call asks its KeyTrack for the two keys around a time, with the fraction and span between them,
 * and then steps, interpolates linearly or evaluates a cubic from them. A track without keys
 * leaves the output as the caller set it. Lookups depend on keys sorted by time, and each one
 * updates a cached key pair in the track, so even reading a value changes the track's state.
 */
#include "scene/controller.h"

#include "scene/object_database.h"
#include "utility/archive.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <ostream>

namespace tvx {

namespace {

// Flushes after each line, so printed lines reach the stream's target at once.
void controller_line_end(std::ostream& out)
{
    out << '\n';
    out.flush();
}

float lerp(float a, float b, float f)
{
    // This form gives a at f = 0 and b at f = 1 without rounding error for finite values.
    return (1.0f - f) * a + b * f;
}
Vector2 lerp(const Vector2& a, const Vector2& b, float f)
{
    return {lerp(a.x, b.x, f), lerp(a.y, b.y, f)};
}
Vector3 lerp(const Vector3& a, const Vector3& b, float f)
{
    return {lerp(a.x, b.x, f), lerp(a.y, b.y, f), lerp(a.z, b.z, f)};
}

float bezier(float p0, float p1, float p2, float p3, float f)
{
    const float g = 1.0f - f;
    // The cubic Bernstein form, grouped to save multiplications. f = 0 gives p0, f = 1 gives p3,
    // and f = 0.5 gives (p0 + 3 p1 + 3 p2 + p3) / 8.
    return f * f * (3.0f * g * p2 + f * p3) + g * g * (3.0f * f * p1 + g * p0);
}

} // namespace

// KeyTrack

template <class K> bool KeyTrack<K>::find(float t, const K*& a, const K*& b, float* fraction, float* span)
{
    // Both tests count: the flag is loaded from the archive separately from the keys. On false the
    // out parameters are untouched; on true a and b point into keys and hold until the keys
    // change.
    if (empty || keys.empty())
        return false;
    const std::int32_t count = std::int32_t(keys.size());
    float prev = 0.0f;
    float next = 0.0f;
    // Tries the pair of the last lookup first, since successive times tend to fall between the
    // same keys. The indices are checked against the count because the keys may have changed.
    if (cached_from >= 0 && cached_to >= 0 && cached_from < count && cached_to < count &&
        keys[cached_from].time <= t && t <= keys[cached_to].time) {
        a = &keys[cached_from];
        b = &keys[cached_to];
        prev = a->time;
        next = b->time;
    } else {
        const K& first = keys.front();
        // Wraps only times outside the range. With start 0, end 10 and the first key at 0, t = 23
        // becomes 3, and t = -3 leaves a remainder of -3, which is raised to 7.
        if (cycle && (t < start_time || t > end_time)) {
            const float len = end_time - start_time;
            // A range this short cannot be wrapped, as the remainder by a zero length is not a
            // number; the first key's time is used instead.
            if (double(len) <= 1e-5) {
                t = first.time;
            } else {
                float r = std::fmod(t - first.time, len);
                if (r < 0.0f)
                    r = r + end_time - start_time;
                t = r + first.time;
            }
        }
        // Finds the first key at or after t, which is why the keys must stay sorted by time.
        const auto pos =
            std::lower_bound(keys.begin(), keys.end(), t, [](const K& k, float v) { return k.time < v; });
        if (pos == keys.end()) {
            cached_from = count - 1;
            a = &keys.back();
            // Past the last key a track that does not cycle holds that key: both pointers meet on
            // it, and fraction and span are 0.
            if (!cycle) {
                cached_to = cached_from;
                b = a;
                if (fraction)
                    *fraction = 0.0f;
                if (span)
                    *span = 0.0f;
                return true;
            }
            // In a cycle the stretch from the last key to the end time blends back to the first
            // key. With range 0 to 10 and keys at 0, 4 and 8, t = 9 lies between the key at 8 and
            // the key at 0, with span 2 and fraction 0.5.
            cached_to = 0;
            b = &first;
            prev = keys.back().time;
            next = first.time <= start_time ? (start_time - first.time) + end_time : end_time + 0.0f;
        } else if (pos == keys.begin() || t <= first.time) {
            // pos at the first key also catches a time that is not a number.
            cached_from = cached_to = 0;
            // Times up to the first key hold its value.
            a = b = &first;
            if (fraction)
                *fraction = 0.0f;
            if (span)
                *span = 0.0f;
            return true;
        } else {
            // The first key is handled above, so the index here is at least 1 and cached_from
            // cannot go negative.
            cached_to = std::int32_t(pos - keys.begin());
            cached_from = cached_to - 1;
            a = &keys[cached_from];
            b = &keys[cached_to];
            prev = a->time;
            next = b->time;
        }
    }
    const float s = next - prev;
    if (span)
        *span = s;
    // Keys at nearly the same time would divide by almost zero, so the fraction falls back to 0
    // and the earlier key wins.
    if (fraction)
        *fraction = s > 0.000001f ? (t - prev) / s : 0.0f;
    return true;
}

// Inserts the key in time order or replaces the one at exactly this time. The key is stored as
// given, so its own time must equal the time argument, or the sorting that find relies on breaks.
template <class K> void KeyTrack<K>::add_key(float time, const K& key)
{
    const auto pos =
        std::lower_bound(keys.begin(), keys.end(), time, [](const K& k, float v) { return k.time < v; });
    if (pos != keys.end() && pos->time == time)
        *pos = key;
    else
        keys.insert(pos, key);
    // An insertion shifts the keys behind it, so cached indices could name the wrong pair.
    clear_cache();
    // The first key sets both ends of the range. Later keys only widen it, so a longer range set
    // beforehand is kept.
    if (empty) {
        start_time = end_time = time;
        empty = false;
    }
    if (start_time > time)
        start_time = time;
    if (end_time < time)
        end_time = time;
}

template <class K> void KeyTrack<K>::load(Archive& archive)
{
    // Bit 1 of the flags means cycling and bit 0 an empty track; save writes the same layout.
    const std::uint32_t flags = archive.read_u32();
    cycle = (flags & 2) != 0;
    empty = (flags & 1) != 0;
    start_time = archive.read_f32();
    end_time = archive.read_f32();
    const std::uint32_t n = archive.read_u32();
    // The count comes from the archive, so it is checked before the vector is sized from it.
    check_payload_count(archive, n, sizeof(K), "[KeyTrack] key count");
    keys.clear();
    keys.resize(n);
    if (n != 0)
        archive.checked_read(keys.data(), std::uint32_t(n * sizeof(K)));
    clear_cache();
}

template <class K> void KeyTrack<K>::save(Archive& archive) const
{
    archive.write_u32((cycle ? 2u : 0u) | (empty ? 1u : 0u));
    archive.write_f32(start_time);
    archive.write_f32(end_time);
    archive.write_u32(std::uint32_t(keys.size()));
    if (!keys.empty())
        archive.checked_write(keys.data(), std::uint32_t(keys.size() * sizeof(K)));
}

// The member templates are defined in this source file, so a new key type needs its own line here
// before other files can link against it.
template class KeyTrack<FloatKey>;
template class KeyTrack<Vector2Key>;
template class KeyTrack<Vector3Key>;
template class KeyTrack<BezierFloatKey>;
template class KeyTrack<BezierVector3Key>;
template class KeyTrack<QuatKey>;
template class KeyTrack<QuatBezKey>;
template class KeyTrack<PackedQuatKey>;

// Linear and step tracks

namespace {
// Declared without a body: a track type instantiated below without its own name here fails to
// link.
template <std::uint32_t Id> const char* track_class_name();
template <> const char* track_class_name<type_ids::linear_float_controller>()
{
    return "LinearFloatController";
}
template <> const char* track_class_name<type_ids::step_float_controller>()
{
    return "StepFloatController";
}
template <> const char* track_class_name<type_ids::linear_vector2_controller>()
{
    return "LinearVector2Controller";
}
template <> const char* track_class_name<type_ids::step_vector2_controller>()
{
    return "StepVector2Controller";
}
template <> const char* track_class_name<type_ids::linear_vector3_controller>()
{
    return "LinearVector3Controller";
}
template <> const char* track_class_name<type_ids::step_vector3_controller>()
{
    return "StepVector3Controller";
}
} // namespace

template <class Kind, class K, std::uint32_t Id, bool Step>
void SimpleTrackController<Kind, K, Id, Step>::value(float& time, typename Kind::value_type& out)
{
    const K* a = nullptr;
    const K* b = nullptr;
    float f = 0.0f;
    // The wrapping in find works on its own copy of the time, so the caller's time is not changed.
    if (!this->track.find(time, a, b, &f, nullptr))
        return;
    // An ordinary if on a constant, so both branches are compiled and even a stepping value type
    // needs a lerp overload.
    if (Step)
        out = a->value;
    else
        out = lerp(a->value, b->value, f);
}

template <class Kind, class K, std::uint32_t Id, bool Step>
void SimpleTrackController<Kind, K, Id, Step>::print(std::ostream& out)
{
    out << track_class_name<Id>();
    controller_line_end(out);
    for (const K& key : this->track.keys) {
        out << "t: " << key.time << " cp: ";
        FieldPrinter value_printer(out);
        value_printer(key.value);
        controller_line_end(out);
    }
}

template class SimpleTrackController<FloatController, FloatKey, type_ids::linear_float_controller, false>;
template class SimpleTrackController<FloatController, FloatKey, type_ids::step_float_controller, true>;
template class SimpleTrackController<Vector2Controller, Vector2Key, type_ids::linear_vector2_controller,
                                     false>;
template class SimpleTrackController<Vector2Controller, Vector2Key, type_ids::step_vector2_controller, true>;
template class SimpleTrackController<Vector3Controller, Vector3Key, type_ids::step_vector3_controller, true>;
template class SimpleTrackController<Vector3Controller, Vector3Key, type_ids::linear_vector3_controller,
                                     false>;

void LinearVector3Controller::blend_loop_ends(int n)
{
    auto& keys = track.keys;
    const int count = int(keys.size());
    if (n <= 0 || count < 2)
        return;
    // Computed before the loop, whose first round overwrites both end values.
    const Vector3 mid = (keys.front().value + keys.back().value) * 0.5f;
    // Pulls up to n keys at each end towards the midpoint, so that first and last key become equal
    // and a loop closes without a jump. With n = 4 the weights are 1, 0.75, 0.5 and 0.25. Stopping
    // at half the count keeps the two sides from touching the same key.
    for (int i = 0; i < n && i < count / 2; ++i) {
        const float w = 1.0f - float(i) / float(n);
        keys[i].value = (1.0f - w) * keys[i].value + w * mid;
        keys[count - 1 - i].value = (1.0f - w) * keys[count - 1 - i].value + w * mid;
    }
}

// Bezier tracks

void BezierFloatController::value(float& time, float& out)
{
    const BezierFloatKey* a = nullptr;
    const BezierFloatKey* b = nullptr;
    float f = 0.0f;
    float span = 0.0f;
    if (!track.find(time, a, b, &f, &span))
        return;
    // Tangents are slopes per unit of time, and a third of the span turns them into control
    // points. With span 3, value 1 and outgoing tangent 2, the second control point is about 3. On
    // a held end key the span is 0, so the result is that key's value.
    const float d = span * 0.33333334f;
    out = bezier(a->value, a->value + d * a->out_tangent, b->value - d * b->in_tangent, b->value, f);
}

void BezierFloatController::print(std::ostream& out)
{
    out << "BezierFloatController";
}

void BezierVector3Controller::value(float& time, Vector3& out)
{
    const BezierVector3Key* a = nullptr;
    const BezierVector3Key* b = nullptr;
    float f = 0.0f;
    float span = 0.0f;
    if (!track.find(time, a, b, &f, &span))
        return;
    // One lookup serves all three components, so they share the fraction and the span and differ
    // only in values and tangents.
    const float d = span * 0.33333334f;
    out.x = bezier(a->value.x, a->value.x + d * a->out_tangent.x, b->value.x - d * b->in_tangent.x,
                   b->value.x, f);
    out.y = bezier(a->value.y, a->value.y + d * a->out_tangent.y, b->value.y - d * b->in_tangent.y,
                   b->value.y, f);
    out.z = bezier(a->value.z, a->value.z + d * a->out_tangent.z, b->value.z - d * b->in_tangent.z,
                   b->value.z, f);
}

void BezierVector3Controller::print(std::ostream& out)
{
    out << "BezierVector3Controller";
}

// XYZ

float children_start_time(Controller* const* children, int count)
{
    // Missing children are skipped, and the large starting value never escapes because a set
    // without children answers 0.
    float result = FLT_MAX;
    bool any = false;
    for (int i = 0; i < count; ++i) {
        if (children[i]) {
            any = true;
            result = std::min(result, children[i]->start_time());
        }
    }
    return any ? result : 0.0f;
}

float children_end_time(Controller* const* children, int count, float floor)
{
    // The result is never below floor as long as a child exists: ends 2 and 5 with floor 6 give 6.
    // Without children floor is ignored and the answer is 0.
    float result = floor;
    bool any = false;
    for (int i = 0; i < count; ++i) {
        if (children[i]) {
            any = true;
            result = std::max(result, children[i]->end_time());
        }
    }
    return any ? result : 0.0f;
}

void XYZVector3Controller::value(float& time, Vector3& out)
{
    // An axis without a controller keeps the component the caller passed in, so out should hold a
    // sensible value beforehand.
    if (x)
        x->value(time, out.x);
    if (y)
        y->value(time, out.y);
    if (z)
        z->value(time, out.z);
}

float XYZVector3Controller::end_time()
{
    Controller* children[3] = {x, y, z};
    // The lowest finite float as floor means the children alone decide the end time, even a
    // negative one.
    return children_end_time(children, 3, -FLT_MAX);
}

void register_controller_types(ObjectFactoryRegistry& registry)
{
    // Ties type ids to the factories that create the objects. The step and Vector2 tracks are not
    // among them, so this call alone does not make those creatable by id.
    registry.register_type(type_ids::const_float_controller, persistent_factory<ConstFloatController>);
    registry.register_type(type_ids::linear_float_controller, persistent_factory<LinearFloatController>);
    registry.register_type(type_ids::bezier_float_controller, persistent_factory<BezierFloatController>);
    registry.register_type(type_ids::const_vector3_controller, persistent_factory<ConstVector3Controller>);
    registry.register_type(type_ids::linear_vector3_controller, persistent_factory<LinearVector3Controller>);
    registry.register_type(type_ids::bezier_vector3_controller, persistent_factory<BezierVector3Controller>);
    registry.register_type(type_ids::xyz_vector3_controller, persistent_factory<XYZVector3Controller>);
}

} // namespace tvx
