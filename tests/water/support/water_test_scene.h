#pragma once
// Water surfaces over a built quad mesh: images made in memory and entered
// in the surface's image manager under the names the definitions use, and
// a timer the test steps.
#include "render/model.h"
#include "render/model_builder.h"
#include "script/libraries/timer.h"
#include "utility/xml_document.h"
#include "water/water_surface.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace water_test {

// A flat square mesh of side `side` in x and y, texture coordinates 0..1
// across it, corners first: (0,0) (side,0) (side,side) (0,side).
inline tvx::ModelDescription water_square(const std::string& name, float side)
{
    tvx::ModelDescription d;
    d.name = name;
    d.positions = {{0, 0, 0}, {side, 0, 0}, {side, side, 0}, {0, side, 0}};
    d.texcoords = {0, 0, 1, 0, 1, 1, 0, 1};
    d.indices = {0, 1, 2, 0, 2, 3};
    d.parts = {{0, 2, 0, 4, 0}};
    d.materials = {"water"};
    return d;
}

class WaterObjects : public tvx::WaterSurface::Object3DLookupBase
{
  public:
    tvx::Object3D* find(tvx::script::idstring name) const override
    {
        const auto found = objects.find(name);
        return found != objects.end() ? found->second : nullptr;
    }
    std::map<tvx::script::idstring, tvx::Object3D*> objects;
};

// A 4-byte image (format 11) of w x h pixels, pixel(x, y) per texel.
inline void put_water_image(tvx::ImageManager& images, const std::string& name, std::uint32_t w,
                            std::uint32_t h,
                            const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& pixel)
{
    tvx::ImageManager::Image* image = images.create_named_image(tvx::script::idstring(name), {11, w, h});
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t word = pixel(x, y);
            for (int b = 0; b < 4; ++b)
                image->pixels[(std::size_t(y) * w + x) * 4 + b] = std::uint8_t(word >> (8 * b));
        }
}

inline std::unique_ptr<tvx::XMLDocument> parse_water_xml(const std::string& xml)
{
    auto document = std::make_unique<tvx::XMLDocument>();
    tvx::XMLDocument::throw_errors = true;
    if (!document->parse_memory(xml))
        throw std::runtime_error("test XML does not parse");
    return document;
}

} // namespace water_test
