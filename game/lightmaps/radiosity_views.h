#pragma once
// Where the radiosity renderers look from a patch: look-at frames, the up
// vectors of the hemisphere and hemicube cameras, the five hemicube faces
// (direction, up, viewport in the 2n x 2n target, the clip-space transform
// that keeps the half of a side face on the patch's side, and the culling
// plane that becomes the patch's tangent plane), and which models a patch
// may see.

#include "lightmaps/radiosity_generator.h"
#include "scene/camera.h"
#include "utility/math/gquat.h"
#include "utility/math/matrix4.h"

#include <array>

namespace tvx::lightmaps {

// The frame of a camera at eye looking at target: rows right = d x u,
// up = u and back = -d, with d the unit direction to the target and u the
// unit part of `up` perpendicular to d (each zero when shorter than 0.0001).
Matrix4 look_at_frame(const Vector3& eye, const Vector3& target, const Vector3& up);
// The rotation of that frame.
GQuat look_at_rotation(const Vector3& eye, const Vector3& target, const Vector3& up);

// The hemisphere camera's up vector: (0, 0, 1), or (1, 0, 0) for normals
// within 0.99 of the Z axis, where (0, 0, 1) would leave no frame.
Vector3 hemisphere_up(const Vector3& normal);
// The hemicube's up hint: (0, 0, 1) for normals near the X axis (each of
// |n.x| - 1, |n.y| and |n.z| within 0.1), else (1, 0, 0).
Vector3 hemicube_up_hint(const Vector3& normal);

struct HemicubeFace
{
    Vector3 direction;
    Vector3 up;
    // x, y, width, height as fractions of the target, top-left origin.
    float viewport[4];
    Vector3 clip_scale;
    Vector3 clip_offset;
    // The main camera's frustum plane that becomes the tangent plane
    // (-1 for the front face), and its new inward normal: `plane_sign`
    // times the camera's world X (plane_axis 0) or Y (1) axis.
    int plane;
    int plane_axis;
    float plane_sign;
};
// Front, right, left, top and bottom, in drawing order.
std::array<HemicubeFace, 5> hemicube_faces(const Vector3& normal);

// Whether a renderer draws a model with this bounding volume and world
// matrix for a camera with these six view-volume planes and view matrix
// (view space looks down +Z): its bounding sphere must not lie wholly
// outside a plane; a sphere that straddles a plane is tested again with
// the transformed corners of the bounding box, at least one of which must
// lie inside each plane; and a model whose radius is less than a fifth of
// the depth of its centre is too small to be drawn.
bool model_in_view(const Plane (&planes)[Camera::plane_count], const Matrix4& view,
                   const BoundingVolume& volume, const Matrix4& world);

// Whether a patch of `baked` may see the model of that name: its own model
// always; a restricted model only when named in its inclusions; not a model
// in its exclusions.
bool may_see_model(script::idstring name, const std::vector<script::idstring>& restricted_names,
                   const RadiosityGenerator::BakedModel& baked);

} // namespace tvx::lightmaps
