#pragma once
// The silhouette texturizer: bakes the look of detailed models onto the
// texture layout of a simpler one. For every triangle of the target model's
// first atom it captures the source models orthographically from above
// the triangle (512 x 512), draws the capture into the triangle's place in
// the output texture (the target's texture coordinates), fills the empty
// texels next to drawn ones, and writes the output as a Targa file through
// the virtual file system. It draws through the render device inside one
// call and leaves the device's immediate mode, occlusion switch and the
// global render settings as it found them.

#include "render_setup/image_manager.h"
#include "script/library.h"
#include "script/script_value.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tvx {

class Model;
class RenderDevice;

class SilhouetteTexturizer : public script::LibraryHelper
{
  public:
    // A null device draws with the render-device holder's current one.
    explicit SilhouetteTexturizer(RenderDevice* device = nullptr) : device(device) {}
    std::string type_name() override { return "<SilhouetteTexturizer>"; }
    script::MemberTable* member_set() override;

    // Script `texturize` (file, target, width, height, channel, distance,
    // sources, optional mode "normalmap"): true when the file was written.
    // Fewer than seven arguments throw the binding layer's error.
    bool script_texturize(const script::ScriptValueVector& args);

    // False for a null target, a target without atoms, without the
    // texture-coordinate channel or with an index beyond its vertices, a
    // side below 1 or longer than the device makes a render target
    // (largest_render_target_side), a failed read-back or a file that
    // cannot be opened. The target itself is never drawn as a source. The
    // output is read back into an image of `images`, whose empty texels
    // are filled from their neighbours (ImageManager::dilate_image, 4
    // passes); `images` is cleared on every way out once there is a target,
    // so the images it held before the call are gone afterwards.
    bool texturize(const std::string& file, Model* target, std::int32_t width, std::int32_t height,
                   std::int32_t channel, float distance, const std::vector<Model*>& sources, bool normalmap);

    RenderDevice* device;
    // The texturizer's image manager.
    ImageManager images;
};

} // namespace tvx
