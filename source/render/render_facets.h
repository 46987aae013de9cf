#pragma once
// Small shader-parameter facets shared by the pipeline's drawables:
// the camera transform, the screen-aligned billboard transform, the fog of
// the global render settings, and the view depth by which atoms sort.

#include "render/render_settings.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"

namespace tvx {

class Camera;
struct RenderTemplate;

// Identity world matrix, the current camera's view and projection matrices
// (identities while there is no camera).
class TransformSP3D : public TransformSP
{
  public:
    const Matrix4& world_matrix() const override;
    const Matrix4& view_matrix() const override;
    const Matrix4& projection_matrix() const override;
};

// Positions in screen units: x from -s to +s across the screen (s the
// widescreen factor of the render settings), y from -1 at the top to +1 at
// the bottom, every vertex at depth 0.
class ScreenAlignedBillboardTransform : public TransformSP
{
  public:
    const Matrix4& world_matrix() const override;
    const Matrix4& view_matrix() const override;
    // Rebuilt in one shared place on every call.
    const Matrix4& projection_matrix() const override;
};

// Fog values taken from the global render settings at the moment of the
// call.
class FogSPRenderingEnvironment : public LinearFogSP, public ExponentialFogSP
{
  public:
    std::uint32_t fog_colour() const override { return LinearFogSP::fog_colour(); }
};

// The current camera of the global render settings, or null.
Camera* current_camera();
// The current camera's view and projection matrices; identities while there
// is no camera.
const Matrix4& current_view_matrix();
const Matrix4& current_projection_matrix();
// The view-space depth of a world point under the current camera's view
// matrix (0 without camera).
float view_depth_of(const Vector3& p);
// The render template of that name in the render system's database, or null
// when there is no render system or no such template.
const RenderTemplate* find_render_template(const char* name);
// The revision of the render system's database (0 without render system).
std::uint32_t render_template_revision();

} // namespace tvx
