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
    // Most pixels on a side of the output.
    static constexpr std::int32_t max_side = 8192;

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
    // size outside 1 .. max_side, a failed read-back or a file that cannot
    // be opened. The target itself is never drawn as a source.
    bool texturize(const std::string& file, Model* target, std::int32_t width, std::int32_t height,
                   std::int32_t channel, float distance, const std::vector<Model*>& sources, bool normalmap);

    RenderDevice* device;
};

// Fills, pass by pass, every texel whose 32-bit value is 0 and that has
// non-zero neighbours (left, right, above, below) with their mean
// (A8R8G8B8 pixels, rows packed).
void smooth_vector_pixels(std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                          std::uint32_t passes);

} // namespace tvx
