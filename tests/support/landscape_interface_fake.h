#pragma once
// A terrain for tests of what uses one: every operation answers a harmless
// value, and a test overrides the few it needs.
#include "scene/landscape_interface.h"

namespace tvx_test {

class LandscapeInterfaceFake : public tvx::LandscapeInterface
{
  public:
    void refresh_patches() override {}
    void register_sampler(tvx::LandscapeSampler&, std::uint32_t) override {}
    void unregister_sampler(const tvx::LandscapeSampler&) override {}
    bool play_landscape_effect(tvx::script::idstring, const tvx::Vector3&, float) override { return false; }
    tvx::Vector2 size() const override { return {0.0f, 0.0f}; }
    tvx::Vector2 heightmap_resolution() const override { return {0.0f, 0.0f}; }
    float min_height() const override { return 0.0f; }
    float max_height() const override { return 0.0f; }
    tvx::Vector3 position() const override { return {0.0f, 0.0f, 0.0f}; }
    tvx::Vector2 world_to_pixel(const tvx::Vector3&) const override { return {0.0f, 0.0f}; }
    tvx::Vector3 pixel_to_world(float x, float y) const override { return {x, y, 0.0f}; }
};

} // namespace tvx_test
