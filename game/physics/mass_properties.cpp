/*
 * Computes volume, mass, centre of mass and inertia tensor for primitives, triangles, hulls,
 * closed meshes and whole shape trees. The compute functions that answer an int give 0 on success,
 * or 1 with the output left as it was, and their inertia is taken about the centre of mass.
 * Capsules and shape trees are built from parts that combine_mass_properties joins; hulls and
 * thick triangles become meshes for compute_mesh_mass_properties. For a tree, each part is weighed
 * at density 1 and merged in the root's frame, and the sum is scaled to the wanted mass at the
 * end.
 */
#include "physics/mass_properties.h"

#include "platform/physics/convex_hull.h"

#include <cmath>
#include <cstring>

namespace tvx {

using plat::physics::Shape;
using plat::physics::Transform;

namespace {

Vec3 mass_add(const Vec3& a, const Vec3& b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec3 mass_sub(const Vec3& a, const Vec3& b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec3 mass_mul(const Vec3& a, float s)
{
    return {a.x * s, a.y * s, a.z * s};
}
float mass_dot(const Vec3& a, const Vec3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec3 mass_cross(const Vec3& a, const Vec3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float mass_component(const Vec3& v, int axis)
{
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

// R I R^T
void mass_rotate_tensor(const float r[9], float inertia[9])
{
    // The first product needs its own storage, because the tensor is both input and output and
    // would be overwritten while still being read.
    float ri[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            ri[3 * i + j] =
                r[3 * i] * inertia[j] + r[3 * i + 1] * inertia[3 + j] + r[3 * i + 2] * inertia[6 + j];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            inertia[3 * i + j] =
                ri[3 * i] * r[3 * j] + ri[3 * i + 1] * r[3 * j + 1] + ri[3 * i + 2] * r[3 * j + 2];
}

// Adds sign * mass * (|r|^2 * identity - r r^T). For r = (2, 0, 0), mass 3 and sign 1 the diagonal
// grows by 0, 12 and 12. Moving toward the centre of mass subtracts the term and moving away adds
// it, so r must always be measured from the centre of mass.
void mass_parallel_axis(const Vec3& r, float mass, float inertia[9], float sign)
{
    const float rr = mass_dot(r, r);
    const float v[3] = {r.x, r.y, r.z};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            inertia[3 * i + j] += sign * mass * ((i == j ? rr : 0.0f) - v[i] * v[j]);
}

} // namespace

void shift_inertia_to_com(const Vec3& r, float mass, float inertia[9])
{
    mass_parallel_axis(r, mass, inertia, -1.0f);
}

void shift_inertia_from_com(const Vec3& r, float mass, float inertia[9])
{
    mass_parallel_axis(r, mass, inertia, 1.0f);
}

void point_mass_inertia(const Vec3& position, float mass, float inertia[9])
{
    mass_parallel_axis(position, mass, inertia, 1.0f);
}

// Volume and centre of mass stay as they are, since changing the density moves neither.
void scale_mass_properties(float factor, MassProperties& properties)
{
    properties.mass *= factor;
    for (float& f : properties.inertia)
        f *= factor;
}

int compute_sphere_mass_properties(float radius, float mass, MassProperties& out)
{
    // The negated comparisons also turn away NaN.
    if (!(mass > 0.0f) || !(radius > 0.0f))
        return 1;
    out = MassProperties{};
    out.volume = 4.1887903f * radius * radius * radius;
    out.mass = mass;
    // A solid sphere has 2/5 m r^2 on each axis: radius 0.5 and mass 10 give 1.0. The factor in
    // the volume above is 4/3 pi.
    const float k = 0.4f * mass * radius * radius;
    out.inertia[0] = out.inertia[4] = out.inertia[8] = k;
    return 0;
}

int compute_box_mass_properties(const Vec3& h, float mass, MassProperties& out)
{
    if (!(mass > 0.0f))
        return 1;
    out = MassProperties{};
    out.volume = 8.0f * h.x * h.y * h.z;
    out.mass = mass;
    // h holds half sizes, hence a divisor of 3 where full sizes would take 12. For h = (1, 2, 3)
    // and mass 3 the diagonal is 13, 10 and 5, and the volume is 48.
    out.inertia[0] = (h.y * h.y + h.z * h.z) * mass / 3.0f;
    out.inertia[4] = (h.x * h.x + h.z * h.z) * mass / 3.0f;
    out.inertia[8] = (h.x * h.x + h.y * h.y) * mass / 3.0f;
    return 0;
}

int compute_capsule_mass_properties(const Vec3& a, const Vec3& b, float radius, float mass,
                                    MassProperties& out)
{
    if (!(mass > 0.0f) || !(radius > 0.0f))
        return 1;
    const Vec3 axis = mass_sub(b, a);
    const float length = std::sqrt(mass_dot(axis, axis));
    Transform frame;
    // With both ends at the same point the frame stays unturned and the cylinder gets no volume,
    // so the two caps alone make up a sphere.
    if (length > 0.0f) {
        const Vec3 dir = mass_mul(axis, 1.0f / length);
        // An axis this close to z, up or down, needs no turn because the capsule is the same end
        // for end. Skipping it also avoids dividing by a turn axis whose length goes to zero.
        if (std::fabs(dir.z) < 0.99999f) {
            // The rotation that turns +z onto the axis.
            Vec3 turn{-dir.y, dir.x, 0.0f};
            const float turn_length = std::sqrt(mass_dot(turn, turn));
            turn = mass_mul(turn, 1.0f / turn_length);
            const float angle = dir.z >= 1.0f ? 0.0f : dir.z <= -1.0f ? 3.1415927f : std::acos(dir.z);
            const float s = std::sin(angle * 0.5f);
            // A quaternion for the turn, expanded below into a row-major matrix whose third column
            // is the capsule's direction. For an axis along +x the turn is 90 degrees about +y,
            // and r[2] comes out as 1.
            const float qx = turn.x * s, qy = turn.y * s, qz = turn.z * s, qw = std::cos(angle * 0.5f);
            float* r = frame.rotation;
            r[0] = 1 - 2 * (qy * qy + qz * qz);
            r[1] = 2 * (qx * qy - qz * qw);
            r[2] = 2 * (qx * qz + qy * qw);
            r[3] = 2 * (qx * qy + qz * qw);
            r[4] = 1 - 2 * (qx * qx + qz * qz);
            r[5] = 2 * (qy * qz - qx * qw);
            r[6] = 2 * (qx * qz - qy * qw);
            r[7] = 2 * (qy * qz + qx * qw);
            r[8] = 1 - 2 * (qx * qx + qy * qy);
        }
    }
    frame.translation = mass_mul(mass_add(a, b), 0.5f);
    const float r2 = radius * radius;
    const float sphere_volume = 4.1887903f * r2 * radius;
    const float cylinder_volume = length * 3.1415927f * r2;
    const float total = sphere_volume + cylinder_volume;
    // Mass is shared out by volume, so the density is even: at radius 1 and length 4/3 the
    // cylinder and the two caps together get half each. The radius check keeps the total above
    // zero.
    const float sphere_mass = mass * sphere_volume / total;
    const float cylinder_mass = mass * cylinder_volume / total;

    std::vector<MassElement> parts(3);
    MassProperties& cylinder = parts[0].properties;
    parts[0].transform = frame;
    cylinder.volume = cylinder_volume;
    cylinder.mass = cylinder_mass;
    // The cylinder lies along its local z: m (L^2 / 12 + r^2 / 4) about the two axes across it and
    // m r^2 / 2 along it.
    const float across = length * length / 12.0f + r2 / 4.0f;
    cylinder.inertia[0] = cylinder_mass * across;
    cylinder.inertia[4] = cylinder_mass * across;
    cylinder.inertia[8] = cylinder_mass * (r2 / 2.0f);
    for (int cap = 0; cap < 2; ++cap) {
        const float side = cap == 0 ? 1.0f : -1.0f;
        MassElement& e = parts[1 + cap];
        e.transform = frame;
        e.transform.translation =
            mass_add(frame.translation, frame.rotate({0.0f, 0.0f, side * length * 0.5f}));
        MassProperties& p = e.properties;
        p.volume = sphere_volume * 0.5f;
        p.mass = sphere_mass * 0.5f;
        // The centre of mass of a solid half sphere lies 3/8 of the radius from its flat face,
        // here measured from the cap's own origin at the end of the cylinder.
        p.centre_of_mass = {0.0f, 0.0f, side * 0.375f * radius};
        // About the sphere's centre a half sphere has 2/5 of its own mass times r^2, which is 0.2
        // times the mass of the full sphere. That is not about the cap's centre of mass, so the
        // shift below has to follow; combine_mass_properties expects it there.
        const float k = 0.2f * sphere_mass * r2;
        p.inertia[0] = p.inertia[4] = p.inertia[8] = k;
        shift_inertia_to_com(p.centre_of_mass, p.mass, p.inertia);
    }
    return combine_mass_properties(parts, out);
}

int compute_triangle_mass_properties(const Vec3& a, const Vec3& b, const Vec3& c, float mass, float thickness,
                                     MassProperties& out)
{
    if (!(mass > 0.0f) || thickness < 0.0f)
        return 1;
    const Vec3 n = mass_cross(mass_sub(c, b), mass_sub(a, b));
    // The cross product of two edges is twice the triangle's area long, which is why the volume at
    // the end takes half: sides of 3 and 4 at a right angle with thickness 0.1 give 12 * 0.1 * 0.5
    // = 0.6.
    const float twice_area = std::sqrt(mass_dot(n, n));
    MassProperties result;
    result.mass = mass;
    // Too thin for a prism, so the triangle is treated as a flat sheet. s becomes the integral of
    // x x^T over the sheet, taken about the origin.
    if (thickness < 1e-5f) {
        const Vec3 centre = mass_mul(mass_add(mass_add(a, b), c), 1.0f / 3.0f);
        float s[9];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                s[3 * i + j] = mass / 12.0f *
                               (mass_component(a, i) * mass_component(a, j) +
                                mass_component(b, i) * mass_component(b, j) +
                                mass_component(c, i) * mass_component(c, j) +
                                9.0f * mass_component(centre, i) * mass_component(centre, j));
        float* I = result.inertia;
        // Turns second moments into inertia: each diagonal entry is the sum of the other two
        // moments, and the off-diagonal ones change sign. The result is still about the origin
        // until the shift to the centroid.
        I[0] = s[4] + s[8];
        I[4] = s[0] + s[8];
        I[8] = s[0] + s[4];
        I[1] = I[3] = -s[1];
        I[2] = I[6] = -s[2];
        I[5] = I[7] = -s[5];
        shift_inertia_to_com(centre, mass, I);
        result.centre_of_mass = centre;
    } else if (twice_area < 1e-5f) {
        // A sliver has no usable normal, and the branch below would divide by twice_area. Only the
        // centroid is set, and the inertia stays zero.
        result.centre_of_mass = mass_mul(mass_add(mass_add(a, b), c), 1.0f / 3.0f);
    } else {
        // h is half the thickness long, so the prism reaches equally far to both sides of the
        // triangle.
        const Vec3 h = mass_mul(n, thickness * 0.5f / twice_area);
        TriangleGeometry prism;
        prism.vertices = {mass_add(a, h), mass_sub(a, h), mass_add(b, h),
                          mass_sub(b, h), mass_add(c, h), mass_sub(c, h)};
        // Even indices lie on the normal's side and odd ones opposite. Each face winds so that its
        // normal points out of the prism, which makes the integrated volume positive; keep that
        // order when editing the table.
        prism.triangles = {{0, 2, 4}, {1, 5, 3}, {0, 3, 2}, {0, 1, 3},
                           {1, 0, 4}, {1, 4, 5}, {2, 5, 4}, {2, 3, 5}};
        MassProperties solid;
        if (compute_mesh_mass_properties(prism, mass, solid) == 0) {
            result.centre_of_mass = solid.centre_of_mass;
            std::memcpy(result.inertia, solid.inertia, sizeof result.inertia);
        }
    }
    result.volume = twice_area * thickness * 0.5f;
    out = result;
    return 0;
}

int compute_hull_mass_properties(const float* points, int stride, int count, float mass, MassProperties& out)
{
    // The stride is in bytes and must hold the three floats, 12 bytes, copied for each point; a
    // larger stride skips padding. A null pointer is accepted only with a count of 0.
    if (!(mass > 0.0f) || count < 0 || (count > 0 && (!points || stride < 12)))
        return 1;
    std::vector<Vec3> copied(static_cast<std::size_t>(count));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(points);
    for (int i = 0; i < count; ++i)
        std::memcpy(&copied[static_cast<std::size_t>(i)].x, bytes + static_cast<std::size_t>(i) * stride, 12);
    plat::physics::ConvexHull hull;
    if (!plat::physics::compute_convex_hull(copied, hull))
        return 1;
    TriangleGeometry geometry;
    geometry.vertices = hull.vertices;
    geometry.triangles = hull.triangles;
    MassProperties solid;
    if (compute_mesh_mass_properties(geometry, mass, solid) != 0)
        return 1;
    solid.mass = mass;
    out = solid;
    return 0;
}

// Turns volume integrals into sums over faces, each face into integrals over its projection on a
// coordinate plane, and those into sums along the edges. The triangles must form a closed surface
// with consistent winding for the sums to mean a volume.
int compute_mesh_mass_properties(const TriangleGeometry& geometry, float mass, MassProperties& out)
{
    if (!(mass > 0.0f))
        return 1;
    const auto vertex_count = static_cast<int>(geometry.vertices.size());
    // Indices are all checked before the first one is used, so the loops below can read vertices
    // without testing.
    for (const auto& t : geometry.triangles)
        for (int k : t)
            if (k < 0 || k >= vertex_count)
                return 1;
    // Integrate about the centre of the vertices' box, for precision.
    Vec3 shift;
    if (vertex_count > 0) {
        Vec3 lo = geometry.vertices[0], hi = lo;
        for (const Vec3& v : geometry.vertices) {
            lo = {std::fmin(lo.x, v.x), std::fmin(lo.y, v.y), std::fmin(lo.z, v.z)};
            hi = {std::fmax(hi.x, v.x), std::fmax(hi.y, v.y), std::fmax(hi.z, v.z)};
        }
        shift = mass_mul(mass_add(lo, hi), -0.5f);
    }
    float T0 = 0.0f, T1[3] = {}, T2[3] = {}, TP[3] = {};
    for (const auto& t : geometry.triangles) {
        Vec3 q[3];
        for (int k = 0; k < 3; ++k)
            q[k] = mass_add(geometry.vertices[static_cast<std::size_t>(t[k])], shift);
        Vec3 normal = mass_cross(mass_sub(q[1], q[0]), mass_sub(q[2], q[0]));
        const float length = std::sqrt(mass_dot(normal, normal));
        // A triangle without area adds nothing to the sums, and scaling its normal to length 1
        // would divide by zero.
        if (length == 0.0f)
            continue;
        normal = mass_mul(normal, 1.0f / length);
        // Puts the face on the plane normal . x + w = 0, which later gives the coordinate along C
        // from those along A and B.
        const float w = -mass_dot(normal, q[0]);
        const float n[3] = {normal.x, normal.y, normal.z};
        const float nx = std::fabs(n[0]), ny = std::fabs(n[1]), nz = std::fabs(n[2]);
        // C is the axis where the normal is largest, so its component is at least about 0.577 and
        // the division by n[C] stays well behaved. A and B follow C in cyclic order, which keeps
        // the projection's orientation: normal (0, 0, -1) gives C = 2, A = 0, B = 1.
        const int C = (nx > ny && nx > nz) ? 0 : (ny <= nz ? 2 : 1);
        const int A = (C + 1) % 3, B = (A + 1) % 3;

        // Projection integrals over the face's projection on the A-B plane.
        float P1 = 0, Pa = 0, Pb = 0, Paa = 0, Pab = 0, Pbb = 0, Paaa = 0, Paab = 0, Pabb = 0, Pbbb = 0;
        // Walks the edges in order, with the modulo closing the loop from the last corner to the
        // first. For the projected corners (0, 0), (1, 0), (0, 1) only the second edge adds to P1,
        // giving 1, and halving it gives the area 0.5.
        for (int e = 0; e < 3; ++e) {
            const float a0 = mass_component(q[e], A), b0 = mass_component(q[e], B);
            const float a1 = mass_component(q[(e + 1) % 3], A), b1 = mass_component(q[(e + 1) % 3], B);
            const float da = a1 - a0, db = b1 - b0;
            const float a0_2 = a0 * a0, a0_3 = a0_2 * a0, a0_4 = a0_3 * a0;
            const float b0_2 = b0 * b0, b0_3 = b0_2 * b0, b0_4 = b0_3 * b0;
            const float a1_2 = a1 * a1, a1_3 = a1_2 * a1;
            const float b1_2 = b1 * b1, b1_3 = b1_2 * b1;
            const float C1 = a1 + a0;
            const float Ca = a1 * C1 + a0_2, Caa = a1 * Ca + a0_3, Caaa = a1 * Caa + a0_4;
            const float Cb = b1 * (b1 + b0) + b0_2, Cbb = b1 * Cb + b0_3, Cbbb = b1 * Cbb + b0_4;
            const float Cab = 3 * a1_2 + 2 * a1 * a0 + a0_2, Kab = a1_2 + 2 * a1 * a0 + 3 * a0_2;
            const float Caab = a0 * Cab + 4 * a1_3, Kaab = a1 * Kab + 4 * a0_3;
            const float Cabb = 4 * b1_3 + 3 * b1_2 * b0 + 2 * b1 * b0_2 + b0_3;
            const float Kabb = b1_3 + 2 * b1_2 * b0 + 3 * b1 * b0_2 + 4 * b0_3;
            P1 += db * C1;
            Pa += db * Ca;
            Paa += db * Caa;
            Paaa += db * Caaa;
            Pb += da * Cb;
            Pbb += da * Cbb;
            Pbbb += da * Cbbb;
            Pab += db * (b1 * Cab + b0 * Kab);
            Paab += db * (b1 * Caab + b0 * Kaab);
            Pabb += da * (a1 * Cabb + a0 * Kabb);
        }
        P1 /= 2.0f;
        Pa /= 6.0f;
        Paa /= 12.0f;
        Paaa /= 20.0f;
        // The sums taken over da run around the outline in the opposite sense to those over db,
        // hence the negative divisors.
        Pb /= -6.0f;
        Pbb /= -12.0f;
        Pbbb /= -20.0f;
        Pab /= 24.0f;
        Paab /= 60.0f;
        Pabb /= -60.0f;

        // Face integrals.
        const float k1 = 1.0f / n[C], k2 = k1 * k1, k3 = k2 * k1, k4 = k3 * k1;
        // A face seen from behind projects clockwise and gives negative integrals; k1 is then
        // negative too, so the products come out with the right sign.
        const float nA = n[A], nB = n[B];
        const float Fa = k1 * Pa, Fb = k1 * Pb;
        // The integrals containing c replace it by -(nA * a + nB * b + w) / n[C], expanded in
        // powers; each power of c brings one more factor of k1.
        const float Fc = -k2 * (nA * Pa + nB * Pb + w * P1);
        const float Faa = k1 * Paa, Fbb = k1 * Pbb;
        const float Fcc =
            k3 * (nA * nA * Paa + 2 * nA * nB * Pab + nB * nB * Pbb + w * (2 * (nA * Pa + nB * Pb) + w * P1));
        const float Faaa = k1 * Paaa, Fbbb = k1 * Pbbb;
        const float Fccc =
            -k4 * (nA * nA * nA * Paaa + 3 * nA * nA * nB * Paab + 3 * nA * nB * nB * Pabb +
                   nB * nB * nB * Pbbb + 3 * w * (nA * nA * Paa + 2 * nA * nB * Pab + nB * nB * Pbb) +
                   w * w * (3 * (nA * Pa + nB * Pb) + w * P1));
        const float Faab = k1 * Paab;
        const float Fbbc = -k2 * (nA * Pabb + nB * Pbbb + w * Pbb);
        const float Fcca = k3 * (nA * nA * Paaa + 2 * nA * nB * Paab + nB * nB * Pabb +
                                 w * (2 * (nA * Paa + nB * Pab) + w * Pa));

        // The volume is the surface integral of x * normal.x, so this picks whichever of the three
        // integrals stands for x on this face.
        T0 += n[0] * (A == 0 ? Fa : (B == 0 ? Fb : Fc));
        T1[A] += n[A] * Faa;
        T1[B] += n[B] * Fbb;
        T1[C] += n[C] * Fcc;
        T2[A] += n[A] * Faaa;
        T2[B] += n[B] * Fbbb;
        T2[C] += n[C] * Fccc;
        // Indexing by A, B and C puts the xy product in TP[0], yz in TP[1] and zx in TP[2],
        // whichever way the face was projected.
        TP[A] += n[A] * Faab;
        TP[B] += n[B] * Fbbc;
        TP[C] += n[C] * Fcca;
    }
    // Completes the divergence theorem: the fields x^2 / 2, x^3 / 3 and x^2 y / 2 have x, x^2 and
    // x y as their divergence.
    for (int k = 0; k < 3; ++k) {
        T1[k] *= 0.5f;
        T2[k] *= 1.0f / 3.0f;
        TP[k] *= 0.5f;
    }
    // A mesh that encloses nothing would divide by zero below.
    if (!(std::fabs(T0) >= 1e-12f) || !std::isfinite(T0))
        return 1;
    // With inward winding T0 and the moments are all negative, and the division cancels the sign
    // in the centre and the inertia; the reported volume keeps it.
    const float density = mass / T0;
    const Vec3 r{T1[0] / T0, T1[1] / T0, T1[2] / T0};
    MassProperties result;
    result.volume = T0;
    result.mass = mass;
    float* J = result.inertia;
    J[0] = density * (T2[1] + T2[2]);
    J[4] = density * (T2[2] + T2[0]);
    J[8] = density * (T2[0] + T2[1]);
    J[1] = J[3] = -density * TP[0];
    J[5] = J[7] = -density * TP[1];
    J[2] = J[6] = -density * TP[2];
    // J is about the shifted origin, so r has to be the centre in shifted coordinates. Only
    // afterwards is the shift taken back out: vertices from 10 to 12 on an axis are integrated
    // about 11, and a centre of 0 there becomes 11.
    shift_inertia_to_com(r, mass, J);
    result.centre_of_mass = mass_sub(r, shift);
    out = result;
    return 0;
}

// The first pass finds the common centre of mass, which the second needs to move each inertia.
// Masses 1 and 3 at x = 0 and x = 4 have their centre at 3, and the distances -3 and 1 add 9 + 3 =
// 12 about y and z.
int combine_mass_properties(const std::vector<MassElement>& elements, MassProperties& out)
{
    if (elements.empty())
        return 1;
    Vec3 weighted;
    float total_mass = 0.0f, total_volume = 0.0f;
    for (const MassElement& e : elements) {
        const Vec3 p = e.transform.apply(e.properties.centre_of_mass);
        weighted = mass_add(weighted, mass_mul(p, e.properties.mass));
        total_mass += e.properties.mass;
        total_volume += e.properties.volume;
    }
    if (!(total_mass > 0.0f))
        return 1;
    MassProperties result;
    result.centre_of_mass = mass_mul(weighted, 1.0f / total_mass);
    result.mass = total_mass;
    result.volume = total_volume;
    for (const MassElement& e : elements) {
        float I[9];
        std::memcpy(I, e.properties.inertia, sizeof I);
        // The tensor is turned into the common axes before the shift, because d is expressed in
        // those axes.
        mass_rotate_tensor(e.transform.rotation, I);
        const Vec3 d = mass_sub(e.transform.apply(e.properties.centre_of_mass), result.centre_of_mass);
        shift_inertia_from_com(d, e.properties.mass, I);
        for (int k = 0; k < 9; ++k)
            result.inertia[k] += I[k];
    }
    // Written last, so a caller's output stays untouched when the masses do not add up to more
    // than zero.
    out = result;
    return 0;
}

namespace {

// Merges a unit-density primitive into the accumulated properties.
void mass_walk_merge(MassProperties& accumulated, MassProperties p, const Transform& t)
{
    // Also catches a primitive whose computation was refused, since its properties then still have
    // no volume.
    if (p.volume == 0.0f)
        return;
    // The primitive arrives with mass 1, so scaling by its volume makes its mass equal its volume,
    // which is density 1.
    scale_mass_properties(p.volume, p);
    std::vector<MassElement> pair(2);
    // The accumulated part is already in the root's frame, so its transform is left at the
    // default.
    pair[0].properties = accumulated;
    pair[1].properties = p;
    pair[1].transform = t;
    combine_mass_properties(pair, accumulated);
}

void mass_walk(const Shape& shape, const Transform& t, MassProperties& accumulated)
{
    // Every level counts: shapes are built by the engine, whose own shape
    // construction and release walk the same levels.
    MassProperties p;
    switch (shape.kind()) {
    case plat::physics::SHAPE_SPHERE:
        compute_sphere_mass_properties(shape.radius(), 1.0f, p);
        mass_walk_merge(accumulated, p, t);
        break;
    case plat::physics::SHAPE_TRIANGLE:
        // The radius serves as the thickness, so a triangle with radius 0 has no volume and is
        // left out by the merge.
        compute_triangle_mass_properties(shape.vertices()[0], shape.vertices()[1], shape.vertices()[2], 1.0f,
                                         shape.radius(), p);
        mass_walk_merge(accumulated, p, t);
        break;
    case plat::physics::SHAPE_BOX:
        compute_box_mass_properties(shape.half_extents(), 1.0f, p);
        mass_walk_merge(accumulated, p, t);
        break;
    case plat::physics::SHAPE_CAPSULE:
        compute_capsule_mass_properties(shape.vertex_a(), shape.vertex_b(), shape.radius(), 1.0f, p);
        mass_walk_merge(accumulated, p, t);
        break;
    case plat::physics::SHAPE_CONVEX_VERTICES:
        if (!shape.vertices().empty())
            compute_hull_mass_properties(&shape.vertices()[0].x, sizeof(Vec3),
                                         static_cast<int>(shape.vertices().size()), 1.0f, p);
        mass_walk_merge(accumulated, p, t);
        break;
    case plat::physics::SHAPE_LIST:
    case plat::physics::SHAPE_TRANSFORM:
    case plat::physics::SHAPE_WELDER:
        // t takes this shape's coordinates to the root's. Composing it with the child's own
        // transform keeps that true at each depth, so primitives merge directly into one total.
        for (std::size_t i = 0; i < shape.child_count(); ++i)
            mass_walk(*shape.child(i), t.compose(shape.child_transform(i)), accumulated);
        break;
    case plat::physics::SHAPE_MOPP:
        // Every triangle of the mesh, a prism as thick as the mesh's radius.
        if (const plat::physics::TriangleMeshView* mesh = shape.mesh()) {
            // The mesh scale applies to the corners but not to the thickness.
            const float scale = shape.mesh_scale();
            for (int tri = 0; tri < mesh->triangle_count; ++tri) {
                Vec3 corner[3];
                for (int k = 0; k < 3; ++k)
                    corner[k] = mass_mul(mesh->vertex(mesh->indices[3 * tri + k]), scale);
                // Fresh for each triangle, so one that is refused cannot merge the values of the
                // triangle before it.
                MassProperties tp;
                compute_triangle_mass_properties(corner[0], corner[1], corner[2], 1.0f, shape.radius(), tp);
                mass_walk_merge(accumulated, tp, t);
            }
        }
        break;
    default:
        break; // planes, height fields and empty shapes weigh nothing
    }
}

} // namespace

void compute_shape_mass_properties(const Shape& shape, float total_mass, MassProperties& out)
{
    MassProperties accumulated;
    mass_walk(shape, Transform::identity(), accumulated);
    // A tree without volume has no density to scale, and the caller's values are left as they
    // were.
    if (accumulated.volume == 0.0f)
        return;
    // At density 1 the accumulated mass equals the volume. Parts with volumes 2 and 3 and a total
    // mass of 50 give a factor of 10, so they weigh 20 and 30.
    scale_mass_properties(total_mass / accumulated.volume, accumulated);
    out = accumulated;
}

} // namespace tvx
