#pragma once
// Workspaces: scene-graph nodes whose local x-y plane carries the 2D
// coordinates of workspace objects. The plane's unit square runs from (0, 0)
// to (1, 1), x to the right and y downwards; its centre is (0.5, 0.5, 0).
//
// A world workspace stands in the 3D world and is drawn with the current
// camera; with `billboard` set it is turned about the world z axis towards
// the camera. A screen workspace (`screen`) maps its square straight to a
// rectangle of the screen: its local matrix then takes plane points to clip
// space and its objects are drawn with identity view and a projection that
// flattens every z to 0.

#include "scene/object3d.h"

namespace tvx {

class Camera;

class Workspace : public WithTypeId<type_ids::workspace, Object3D>
{
  public:
    // A world workspace whose local matrix is `transform`.
    explicit Workspace(const Matrix4& transform = Matrix4::identity());
    Clonable* clone() const override { return new Workspace(*this); }

    // Screen mode over the rectangle (x, y, w, h), fractions of the screen
    // with (0, 0) its top left corner: plane point (u, v) lands in clip space
    // at (2x - 1 + 2w u, 1 - 2y - 2h v). `billboard` is kept.
    void set_screen_rect(float x, float y, float w, float h);
    // World mode with the matrix as the local matrix.
    void set_transform_override(const Matrix4& transform);
    // World mode on the object's box: the plane measures the box's x and y
    // extents, its origin at (ex (v.x - 0.5), ey (v.y - 0.5), v.z) of the
    // object's frame, and the workspace becomes the object's child. A null
    // object changes nothing; an object below this workspace is refused by
    // link (ErrorWithCStack) and leaves the workspace as it was.
    void set_transform_from(Object3D* object, const Vector3& v);

    // The matrix that turns the plane about the world z axis through its
    // centre towards the current camera (identity while there is none).
    const Matrix4& billboard_world_matrix() const;
    // The same, times the current camera's view matrix.
    const Matrix4& billboard_view_matrix() const;

    bool screen = false;
    bool billboard = false;
};

} // namespace tvx
