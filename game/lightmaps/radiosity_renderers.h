#pragma once
// The radiosity renderers: draw the scene as seen from one patch into a
// float render target (four 32-bit floats per texel) with a depth-stencil
// target beside it. The generator holds one at a time:
// - HemisphereRenderer: one camera of 179.9 degrees along the patch normal,
//   into an n x n target;
// - HemicubeRenderer: the front face and the four half side faces of a
//   hemicube laid out in a 2n x 2n target (see radiosity_views.h), each
//   side face culling against the patch's tangent plane;
// - CubemapRenderer: one 90-degree face of a cube around the patch, chosen
//   by its face index, into an n x n target.
// What the image holds is decided by the render templates and shader
// variables of the baked models; the renderers place the cameras and set
// the shared clip transform of the face being drawn. Each render saves and
// restores the global render settings; the hemicube and cube-map renderers
// also restore the device's viewport.

#include "lightmaps/radiosity_generator.h"
#include "render_setup/tg_modifiers.h"
#include "scene/camera.h"
#include "scene/render_targets.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tvx::lightmaps {

class RadiosityGenerator::Renderer
{
  public:
    // How the texels of a renderer's view share the patch's hemisphere.
    enum class Weighting
    {
        hemisphere,
        hemicube,
        uniform,
    };

    Renderer(RadiosityGenerator* generator, float scale_width, float scale_height, Weighting weighting);
    virtual ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Makes new colour (format 18) and depth (format 19) targets of
    // resolution times the target scale, both with clearing left to the
    // renderer, and the weights of their texels. A resolution below 1 makes
    // targets of one texel per face; one whose targets would be longer than
    // the bake device's longest side (largest_render_target_side) keeps the
    // targets there are.
    virtual void set_resolution(std::int32_t resolution);
    virtual void render(RenderDevice& device, const Patch& patch) = 0;
    virtual SimpleRenderTarget* target() const { return colour_target.get(); }
    // Multiplies the drawn view, texel by texel, by its weight times the
    // texel count, so that the view's mean is what the patch gathers: a
    // square drawn with the render template "radiosity_weight" (a
    // multiplying blend of the weight texture). False, and the view left as
    // it is, without that template or a target.
    bool weight_view(RenderDevice& device);

    RadiosityGenerator* generator;
    float target_scale[2];
    std::unique_ptr<SimpleRenderTarget> colour_target;
    std::unique_ptr<SimpleRenderTarget> depth_target;
    Camera main_camera;
    Weighting weighting;
    // One weight per texel of the colour target, adding up to 1.
    std::vector<float> texel_weights;
    // The weights times the texel count, in all four channels (format 18),
    // and the square that multiplies a view by them.
    ImageManager::Image weight_image;
    ImageManager::ImageProducer weight_producer{&weight_image};
    SimpleTexture weight_texture;
    tg::SquareGeometry weighting_square;
    // Whether a device has drawn the weight texture (and must forget it
    // when it changes or goes).
    bool weight_texture_used = false;

  protected:
    // Binds the targets, puts the main camera at the patch and clears the
    // whole target.
    void begin_render(RenderDevice& device, const Vector3& position);
};

class RadiosityGenerator::HemisphereRenderer : public RadiosityGenerator::Renderer
{
  public:
    explicit HemisphereRenderer(RadiosityGenerator* generator);
    void render(RenderDevice& device, const Patch& patch) override;
};

class RadiosityGenerator::HemicubeRenderer : public RadiosityGenerator::Renderer
{
  public:
    explicit HemicubeRenderer(RadiosityGenerator* generator);
    ~HemicubeRenderer() override;
    void render(RenderDevice& device, const Patch& patch) override;

    Camera background_camera;
};

class RadiosityGenerator::CubemapRenderer : public RadiosityGenerator::Renderer
{
  public:
    explicit CubemapRenderer(RadiosityGenerator* generator);
    ~CubemapRenderer() override;
    // Draws face `face_index` (0 to 5: +x, -x, +y, -y, +z, -z) around the
    // patch position; the patch normal is not used. Another index draws
    // nothing but the cleared target.
    void render(RenderDevice& device, const Patch& patch) override;

    Camera background_camera;
    std::int32_t face_index = 0;
};

// Gives the camera the rotation and position and brings its view and view
// volume up to date.
void place_radiosity_camera(Camera& camera, const GQuat& rotation, const Vector3& position);

} // namespace tvx::lightmaps
