/*
 * Computes rotations from Euler angles, quaternion keys or the positions of scene objects, each as
 * a quaternion or a matrix. The keyed controllers ask their track for the two keys around a time
 * and the fraction between them, then slerp; the packed one decodes its keys on the way. The
 * look-at controllers build a basis from the line between owner and target and share the step that
 * brings it into the space of the owner's parent. A controller that lacks its keys, children or
 * objects leaves the output untouched, so the caller's earlier value stands.
 */
#include "scene/rotation_controller.h"

#include "scene/clone_manager.h"
#include "scene/object3d.h"
#include "scene/object_database.h"
#include "utility/archive.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <ostream>

namespace tvx {

namespace {

void line_end(std::ostream& out)
{
    out << '\n';
    out.flush();
}

void print_quat(std::ostream& out, const GQuat& q)
{
    FieldPrinter printer(out);
    printer(q);
}

float component(const GQuat& q, int i)
{
    switch (i) {
    case 0:
        return q.x;
    case 1:
        return q.y;
    case 2:
        return q.z;
    default:
        return q.w;
    }
}

// Maps -0.75..0.75 onto 0..1023 in steps of 1.5/1024, rounding down. The range suffices because
// the three smaller components of a unit quaternion cannot exceed 0.7072 in size. For example 0
// gives 512, which decodes to 0 again, and 0.5 gives 853, which decodes to about 0.4995.
std::uint32_t quantise(float c)
{
    const float scaled = (c + 0.75f) * 0.6666667f * 1024.0f;
    // The negated test also sends NaN to 0; casting NaN to an integer would be undefined.
    if (!(scaled > 0.0f))
        return 0;
    // Keeps the result within 10 bits, since 1024 would carry into the next field of the packed
    // word.
    if (scaled >= 1023.0f)
        return 1023;
    return std::uint32_t(scaled);
}

GQuat slerp_of(const GQuat& a, const GQuat& b, float t)
{
    GQuat r;
    r.slerp_spin(a, b, t, 0);
    return r;
}

GQuat slerp_plain(const GQuat& a, const GQuat& b, float t)
{
    GQuat r;
    r.slerp(a, b, t);
    return r;
}

// The common frame of the look-at controllers: answers false when target or
// owner is missing; else fills d (owner minus target, normalised) and the
// owner's parent matrix.
bool look_at_direction(const Object3D* target, const Object3D* owner, Vector3& d)
{
    if (!target || !owner)
        return false;
    // The owner's position comes from its local matrix and the parent's world matrix, so the
    // owner's own world matrix need not be current; those of the parent and the target must be.
    const Vector3 o = owner->parent ? owner->parent->world.transform_point(owner->local.translation())
                                    : owner->local.translation();
    const Vector3 t = target->world.translation();
    d = normalised(o - t);
    return true;
}

void finish_look_at(const Object3D* owner, Matrix4& r, Matrix4& out)
{
    // One row of zero length spoils the basis, so the whole matrix is replaced by a default one,
    // not just that row. This has to happen before the change of space below.
    for (int i = 0; i < 3; ++i)
        if (r.row(i).length_squared() == 0.0f) {
            r = Matrix4();
            break;
        }
    if (owner->parent) {
        // The basis is in world space. Multiplying by the inverse of the parent's world matrix
        // makes it relative to the parent, so that applying the parent afterwards gives the basis
        // back.
        Matrix4 inverse = owner->parent->world;
        inverse.invert();
        out = r * inverse;
        // Sets the four elements to the exact values of an affine matrix, whatever rounding the
        // inverse and the product left in them.
        out(0, 3) = 0.0f;
        out(1, 3) = 0.0f;
        out(2, 3) = 0.0f;
        out(3, 3) = 1.0f;
    } else {
        out = r;
    }
}

} // namespace

// Drops the component of largest magnitude, which the decoder recovers from the unit length, and
// packs the others in x, y, z, w order from bit 2 upwards. For (0, 0, 0, 1) it drops w, index 3,
// and stores 512 three times, giving 0x80200803.
std::uint32_t encode_packed_quat(const GQuat& input)
{
    GQuat q = input;
    const float length_squared = q.dot(q);
    // Zero, NaN and infinite lengths cannot be normalised, so a default quaternion is packed in
    // their place. The negated comparison is what catches NaN.
    if (!(length_squared > 0.0f) || !std::isfinite(length_squared)) {
        q = GQuat{};
    } else if (std::fabs(length_squared - 1.0f) > 1e-4f) {
        // Unit inputs are packed as they are; others are brought to unit
        // length so that every stored component fits its 10 bits.
        const float inv = 1.0f / std::sqrt(length_squared);
        q = {q.x * inv, q.y * inv, q.z * inv, q.w * inv};
    }
    int largest = 0;
    for (int i = 1; i < 4; ++i)
        if (component(q, i) * component(q, i) > component(q, largest) * component(q, largest))
            largest = i;
    // q and -q are the same rotation, so all signs are flipped when the dropped component is
    // negative, and the decoder can take the positive root. (0.6, 0, 0, -0.8) is stored as -0.6,
    // 0, 0 and decodes to about (-0.6, 0, 0, 0.8).
    const float sign = component(q, largest) < 0.0f ? -1.0f : 1.0f;
    std::uint32_t stored[3];
    int n = 0;
    for (int i = 0; i < 4; ++i)
        if (i != largest)
            stored[n++] = quantise(sign * component(q, i));
    return (((stored[2] << 10 | stored[1]) << 10 | stored[0]) << 2) | std::uint32_t(largest);
}

// Undoes quantise for the three stored fields and puts the recovered component back at the index
// held in the two lowest bits.
GQuat decode_packed_quat(std::uint32_t word)
{
    const int i = int(word & 3);
    const float a = float((word >> 2) & 1023) * 0.00146484375f - 0.75f;
    const float b = float((word >> 12) & 1023) * 0.00146484375f - 0.75f;
    const float c = float(word >> 22) * 0.00146484375f - 0.75f;
    float d = 1.0f - a * a - b * b - c * c;
    // Rounding can push the sum of squares past 1, and the root of a negative number would be NaN.
    // With all three fields 0, d is 1 - 3 * 0.5625 = -0.6875 and becomes 0.
    d = std::clamp(d, 0.0f, 1.0f);
    const float r = std::sqrt(d);
    switch (i) {
    case 0:
        return {r, a, b, c};
    case 1:
        return {a, r, b, c};
    case 2:
        return {a, b, r, c};
    default:
        return {a, b, c, r};
    }
}

// Euler

void EulerRotationController::matrix(float& time, Matrix4& out)
{
    if (!x || !y || !z)
        return;
    float a = 0.0f, b = 0.0f, c = 0.0f;
    x->value(time, a);
    y->value(time, b);
    z->value(time, c);
    out.set_euler(a, b, c);
}

void EulerRotationController::value(float& time, GQuat& out)
{
    // Tested here as well as in matrix, because matrix would leave m at its default and that would
    // then overwrite out.
    if (!x || !y || !z)
        return;
    Matrix4 m;
    matrix(time, m);
    out.set_from_rotation_matrix(m);
}

float EulerRotationController::end_time()
{
    Controller* children[3] = {x, y, z};
    return children_end_time(children, 3, 1.17549435e-38f);
}

// Linear quaternion keys

void QuatLinearRotationController::value(float& time, GQuat& out)
{
    const QuatKey* a = nullptr;
    const QuatKey* b = nullptr;
    float f = 0.0f;
    if (!track.find(time, a, b, &f, nullptr))
        return;
    out.slerp_spin(a->value, b->value, f, 0);
}

// Repeats the lookup rather than calling value, which has no way to tell that it wrote nothing.
void QuatLinearRotationController::matrix(float& time, Matrix4& out)
{
    const QuatKey* a = nullptr;
    const QuatKey* b = nullptr;
    float f = 0.0f;
    if (!track.find(time, a, b, &f, nullptr))
        return;
    slerp_of(a->value, b->value, f).to_matrix(out);
}

void QuatLinearRotationController::print(std::ostream& out)
{
    out << "QuatLinearRotationController";
    line_end(out);
    for (const QuatKey& key : track.keys) {
        out << "t: " << key.time << " cp: ";
        print_quat(out, key.value);
        line_end(out);
    }
}

// Draws the first and last keys towards a common middle rotation so that the loop closes without a
// jump. With n = 4 the weights are 1, 0.75, 0.5 and 0.25 going inwards from each end.
void QuatLinearRotationController::blend_loop_ends(int n)
{
    auto& keys = track.keys;
    const int count = int(keys.size());
    if (n <= 0 || count < 2)
        return;
    // Must be computed before the loop, whose first pass overwrites both end keys.
    const GQuat mid = slerp_plain(keys.front().value, keys.back().value, 0.5f);
    // Stopping at count / 2 keeps the two sides from touching the same key: with 5 keys, only keys
    // 0, 1, 3 and 4 can change.
    for (int i = 0; i < n && i < count / 2; ++i) {
        const float w = 1.0f - float(i) / float(n);
        keys[i].value = slerp_plain(keys[i].value, mid, w);
        keys[count - 1 - i].value = slerp_plain(keys[count - 1 - i].value, mid, w);
    }
}

// Packed linear quaternion keys

void QuatLinearRotationControllerPacked::value(float& time, GQuat& out)
{
    const PackedQuatKey* a = nullptr;
    const PackedQuatKey* b = nullptr;
    float f = 0.0f;
    if (!track.find(time, a, b, &f, nullptr))
        return;
    out.slerp_spin(decode_packed_quat(a->packed), decode_packed_quat(b->packed), f, 0);
}

void QuatLinearRotationControllerPacked::matrix(float& time, Matrix4& out)
{
    GQuat q;
    // value cannot report a missing result, so the track is tested first; otherwise an empty one
    // would replace out with a default quaternion.
    const bool has = !track.empty && !track.keys.empty();
    if (!has)
        return;
    value(time, q);
    q.to_matrix(out);
}

void QuatLinearRotationControllerPacked::print(std::ostream& out)
{
    out << "QuatLinearRotationControllerPacked";
    line_end(out);
    for (const PackedQuatKey& key : track.keys) {
        out << "t: " << key.time << " cp: ";
        print_quat(out, decode_packed_quat(key.packed));
        line_end(out);
    }
}

// Blends like the unpacked class, but each changed key is decoded and quantised again. On a track
// thinned by load, n counts the kept keys.
void QuatLinearRotationControllerPacked::blend_loop_ends(int n)
{
    auto& keys = track.keys;
    const int count = int(keys.size());
    if (n <= 0 || count < 2)
        return;
    const GQuat mid =
        slerp_plain(decode_packed_quat(keys.front().packed), decode_packed_quat(keys.back().packed), 0.5f);
    for (int i = 0; i < n && i < count / 2; ++i) {
        const float w = 1.0f - float(i) / float(n);
        keys[i].packed = encode_packed_quat(slerp_plain(decode_packed_quat(keys[i].packed), mid, w));
        keys[count - 1 - i].packed =
            encode_packed_quat(slerp_plain(decode_packed_quat(keys[count - 1 - i].packed), mid, w));
    }
}

// Reads the full-size track, then keeps the first key, the last key and those that a slerp between
// kept neighbours misses. With keys at times 0, 1, 2, 3 and a steady turn that changes at 2, key 1
// fits halfway between 0 and 2 and is dropped, key 2 fails against 0 and 3, and 0, 2, 3 remain.
void QuatLinearRotationControllerPacked::load(Archive& archive, ReferenceMap& references)
{
    PersistentObject::load(archive, references);
    KeyTrack<QuatKey> source;
    source.load(archive);
    track.cycle = source.cycle;
    track.empty = source.empty;
    track.start_time = source.start_time;
    track.end_time = source.end_time;
    track.keys.clear();
    track.clear_cache();

    const auto& keys = source.keys;
    const std::size_t count = keys.size();
    std::vector<std::size_t> kept;
    std::vector<std::size_t> pending;
    std::size_t anchor = 0;
    for (std::size_t k = 0; k < count; ++k) {
        bool keep = k == 0 || k + 1 == count;
        if (!keep) {
            pending.push_back(k);
            const QuatKey& next = keys[k + 1];
            const QuatKey& from = keys[anchor];
            const float span = next.time - from.time;
            // Each key passed over since the anchor is tested again, because the longer span to
            // the next key changes the curve through all of them.
            for (std::size_t p : pending) {
                // Keys at equal times give no span to divide by, so the anchor's own value is
                // compared.
                const float t = span != 0.0f ? (keys[p].time - from.time) / span : 0.0f;
                const GQuat q = slerp_plain(from.value, next.value, t);
                const GQuat& v = keys[p].value;
                // The tolerance is just above one packed step of about 0.00146. The negated form
                // keeps the key when a component is NaN.
                if (!(std::fabs(q.x - v.x) <= 0.0015f && std::fabs(q.y - v.y) <= 0.0015f &&
                      std::fabs(q.z - v.z) <= 0.0015f && std::fabs(q.w - v.w) <= 0.0015f)) {
                    keep = true;
                    break;
                }
            }
        }
        // The pending keys before k passed the test with k as the end of the span, so they can be
        // dropped once k is the new anchor.
        if (keep) {
            kept.push_back(k);
            anchor = k;
            pending.clear();
        }
    }
    track.keys.reserve(kept.size());
    for (std::size_t k : kept)
        track.keys.push_back({keys[k].time, encode_packed_quat(keys[k].value)});
}

// Writes the kept keys with decoded values, in the order load reads them: object part first, then
// the track. Keys that load dropped are not restored.
void QuatLinearRotationControllerPacked::save(Archive& archive, ReferenceMap& references) const
{
    PersistentObject::save(archive, references);
    KeyTrack<QuatKey> full;
    full.cycle = track.cycle;
    full.empty = track.empty;
    full.start_time = track.start_time;
    full.end_time = track.end_time;
    full.keys.reserve(track.keys.size());
    for (const PackedQuatKey& key : track.keys)
        full.keys.push_back({key.time, decode_packed_quat(key.packed)});
    full.save(archive);
}

// Bezier quaternion keys

void QuatBezRotationController::value(float& time, GQuat& out)
{
    const QuatBezKey* a = nullptr;
    const QuatBezKey* b = nullptr;
    float f = 0.0f;
    if (!track.find(time, a, b, &f, nullptr))
        return;
    // De Casteljau's scheme for a cubic curve, with slerps in place of linear steps. The tangents
    // are rotations serving as the two inner control points; f = 0 gives a's value and f = 1 gives
    // b's.
    const GQuat s1 = slerp_of(a->value, a->out_tangent, f);
    const GQuat s2 = slerp_of(a->out_tangent, b->in_tangent, f);
    const GQuat s3 = slerp_of(b->in_tangent, b->value, f);
    const GQuat s4 = slerp_of(s1, s2, f);
    const GQuat s5 = slerp_of(s2, s3, f);
    out = slerp_of(s4, s5, f);
}

void QuatBezRotationController::matrix(float& time, Matrix4& out)
{
    if (track.empty || track.keys.empty())
        return;
    GQuat q;
    value(time, q);
    q.to_matrix(out);
}

void QuatBezRotationController::print(std::ostream& out)
{
    out << "QuatBezRotationController";
    line_end(out);
}

// Look-at

void LookAtRotationController::matrix(float& time, Matrix4& out)
{
    Vector3 d;
    if (!look_at_direction(target, owner, d))
        return;
    float r = 0.0f;
    if (roll)
        roll->value(time, r);
    Matrix4 m;
    // With up (0, 0, 1) and d (1, 0, 0), s is (0, 1, 0) and u is (0, 0, 1).
    const Vector3 s = normalised(up.cross(d));
    const Vector3 u = d.cross(s);
    // Turns s and u about d by the roll angle in radians: 0 leaves the rows s and u, a quarter
    // turn makes them u and -s.
    m.set_row(0, s * std::cos(r) + u * std::sin(r));
    m.set_row(1, u * std::cos(r) - s * std::sin(r));
    m.set_row(2, d);
    finish_look_at(owner, m, out);
}

void LookAtRotationController::value(float& time, GQuat& out)
{
    if (!target || !owner)
        return;
    Matrix4 m;
    matrix(time, m);
    out.set_from_rotation_matrix(m);
}

void LookAtRotationController::print(std::ostream& out)
{
    out << "LookAtRotationController";
}

void LookAtRotationController::load(Archive& archive, ReferenceMap& references)
{
    read_name_and_fields(*this, archive, references);
}

void LookAtRotationController::save(Archive& archive, ReferenceMap& references) const
{
    write_name_and_fields(*this, archive, references);
}

// Lists the same pointers that patch_clone_references rewrites; a new pointer field belongs in
// both, as the copy made by clone starts with the original's pointers.
void LookAtRotationController::collect_clone_dependencies(DependentSet& set)
{
    set.add(roll);
    set.add(target);
    set.add(owner);
}

void LookAtRotationController::patch_clone_references(const CloneMapping& mapping)
{
    mapping.patch(roll);
    mapping.patch(target);
    mapping.patch(owner);
}

void LookAtConstrRotationController::matrix(float&, Matrix4& out)
{
    Vector3 d;
    if (!look_at_direction(target, owner, d))
        return;
    Vector3 u;
    // Bits 0-1 of flags choose the up row, bits 2-3 the axis that looks, bit 4 its direction, bits
    // 5-6 the axis aligned with up, and bit 7 reverses that one. 0x2A means up row 2, z looking
    // towards the target and y aligned with up.
    const std::uint32_t up_axis = flags & 3;
    if (up_axis != 3) {
        if (up_object) {
            u = up_object->world.row(int(up_axis));
        } else {
            Matrix4 axes;
            u = axes.row(int(up_axis));
        }
    }
    // d runs from target to owner, so -d faces the target.
    const Vector3 l = (flags & 0x10) ? d : -d;
    const bool negate = (flags & 0x80) != 0;
    const std::uint32_t look = (flags >> 2) & 3;
    const std::uint32_t aligned = (flags >> 5) & 3;
    // n(a, b): N(a x b) with bit 7 clear, N(b x a) with it set.
    auto n = [negate](const Vector3& a, const Vector3& b) {
        return normalised(negate ? b.cross(a) : a.cross(b));
    };
    Matrix4 m;
    Vector3 x, y, z;
    // In each case the first cross product gives the axis square to both look and up, and the
    // second gives the aligned axis, the part of up at right angles to look. The operand orders
    // keep the basis right-handed, also when bit 7 swaps the first product. An aligned value not
    // tested for, including the look axis itself, takes the else branch.
    switch (look) {
    case 0:
        x = l;
        if (aligned == 2) {
            y = n(u, x);
            z = x.cross(y);
        } else {
            z = n(x, u);
            y = z.cross(x);
        }
        break;
    case 1:
        y = l;
        if (aligned == 0) {
            z = n(u, y);
            x = y.cross(z);
        } else {
            x = n(y, u);
            z = x.cross(y);
        }
        break;
    case 2:
        z = l;
        if (aligned == 0) {
            y = n(z, u);
            x = y.cross(z);
        } else {
            x = n(u, z);
            y = z.cross(x);
        }
        break;
    default:
        // Look value 3 names no axis, so the rows of the default matrix are kept.
        x = m.row(0);
        y = m.row(1);
        z = m.row(2);
        break;
    }
    m.set_row(0, x);
    m.set_row(1, y);
    m.set_row(2, z);
    finish_look_at(owner, m, out);
}

void LookAtConstrRotationController::value(float& time, GQuat& out)
{
    // Without this test, a missing target or owner would put the default matrix's rotation into
    // out.
    if (!target || !owner)
        return;
    Matrix4 m;
    matrix(time, m);
    out.set_from_rotation_matrix(m);
}

void LookAtConstrRotationController::collect_references(std::vector<Object3D*>& out)
{
    out.push_back(target);
    if (up_object)
        out.push_back(up_object);
}

void LookAtConstrRotationController::print(std::ostream& out)
{
    out << "LookAtConstrRotationController";
}

void LookAtConstrRotationController::load(Archive& archive, ReferenceMap& references)
{
    read_name_and_fields(*this, archive, references);
}

void LookAtConstrRotationController::save(Archive& archive, ReferenceMap& references) const
{
    write_name_and_fields(*this, archive, references);
}

void LookAtConstrRotationController::collect_clone_dependencies(DependentSet& set)
{
    set.add(target);
    set.add(owner);
    set.add(up_object);
}

// Covers the three object pointers gathered by collect_clone_dependencies; flags needs no
// patching, as it is a plain value.
void LookAtConstrRotationController::patch_clone_references(const CloneMapping& mapping)
{
    mapping.patch(target);
    mapping.patch(owner);
    mapping.patch(up_object);
}

void register_rotation_controller_types(ObjectFactoryRegistry& registry)
{
    registry.register_type(type_ids::const_rotation_controller, persistent_factory<ConstRotationController>);
    registry.register_type(type_ids::euler_rotation_controller, persistent_factory<EulerRotationController>);
    registry.register_type(type_ids::quat_linear_rotation_controller,
                           persistent_factory<QuatLinearRotationController>);
    registry.register_type(type_ids::quat_bez_rotation_controller,
                           persistent_factory<QuatBezRotationController>);
    registry.register_type(type_ids::look_at_rotation_controller,
                           persistent_factory<LookAtRotationController>);
    registry.register_type(type_ids::look_at_constr_rotation_controller,
                           persistent_factory<LookAtConstrRotationController>);
}

} // namespace tvx
