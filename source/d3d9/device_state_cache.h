#pragma once
// The render device's cache of Direct3D states. Every render, texture-stage
// and sampler state has a desired and an applied value; writes only mark
// changed entries pending (once each), and a flush applies, in the order
// they were first changed, those whose desired value differs from the
// applied one. A value changed and changed back before a flush therefore
// costs no call. The cache also keeps the user clip planes, the lights that
// are switched on, the textures bound per stage and the colour targets.
//
// The default states every device creation and reset restores are here too.

#include "d3d9/device_textures.h"
#include "platform/d3d9/layer.h"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "render/render_settings.h"

namespace tvx {
class Texture;
} // namespace tvx

namespace tvx::wd3d {

// The device side of an engine texture as the cache binds it; the texture
// resolution makes these, the cache only keeps pointers to them.
using DeviceTexture = D3DTvxTexture;

// Finds the device side of an engine texture; null when it has none.
using DeviceTextureResolver = std::function<DeviceTexture*(Texture& texture)>;

// The rasterizer facet used for sources without one: culls clockwise faces,
// solid, depth test and write, no blending.
class DefaultRasterizerSP : public RasterizerSP
{
  public:
    std::uint32_t cull_mode() const override { return 1; }
    std::uint32_t fill_mode() const override { return 2; }
    std::uint32_t depth_mode() const override { return 2; }
    std::uint32_t source_blend() const override { return 1; }
    std::uint32_t destination_blend() const override { return 0; }
    std::uint32_t value_for(std::uint32_t) const override { return 0; }
    static const DefaultRasterizerSP& instance();
};

// (state, value) pairs in the order they are applied; floats as their bits.
const std::vector<std::pair<std::uint32_t, std::uint32_t>>& default_render_states();
// Per stage, before TEXCOORDINDEX = the stage number.
const std::vector<std::pair<std::uint32_t, std::uint32_t>>& default_stage_states();
const std::vector<std::pair<std::uint32_t, std::uint32_t>>& default_sampler_states();

// Sampler states 5, 6 and 7 (MAG, MIN, MIP filter) for a filter level and
// the hardware's filter caps.
struct TextureFilter
{
    std::uint32_t mag, min, mip;
};
TextureFilter choose_texture_filter(std::uint32_t level, std::uint32_t filter_caps);

class DeviceStateCache
{
  public:
    // One table: pending flags, desired and applied values, pending list.
    class Table
    {
      public:
        explicit Table(std::uint32_t entries) : pending_(entries, 0), desired_(entries, 0), applied_(entries, 0) {}
        // Entries beyond the table are ignored (they come from content).
        void write(std::uint32_t entry, std::uint32_t value);
        // Stores the value as desired and applied (the caller sets it on the
        // device at once).
        void store_applied(std::uint32_t entry, std::uint32_t value);
        void clear_pending();
        template <typename Apply> void flush(Apply apply)
        {
            for (std::uint32_t entry : pending_list_) {
                pending_[entry] = 0;
                if (desired_[entry] != applied_[entry]) {
                    applied_[entry] = desired_[entry];
                    apply(entry, applied_[entry]);
                }
            }
            pending_list_.clear();
        }
        std::uint32_t desired(std::uint32_t entry) const { return desired_.at(entry); }
        std::uint32_t applied(std::uint32_t entry) const { return applied_.at(entry); }
        std::size_t pending_count() const { return pending_list_.size(); }
        std::uint32_t size() const { return static_cast<std::uint32_t>(desired_.size()); }

      private:
        std::vector<std::uint8_t> pending_;
        std::vector<std::uint32_t> desired_;
        std::vector<std::uint32_t> applied_;
        std::vector<std::uint32_t> pending_list_;
    };

    DeviceStateCache();

    void set_render_state(std::uint32_t state, std::uint32_t value) { render_states.write(state, value); }
    void set_texture_stage_state(std::uint32_t stage, std::uint32_t type, std::uint32_t value);
    void set_sampler_state(std::uint32_t sampler, std::uint32_t type, std::uint32_t value);
    void flush_render_states(plat::d3d9::GraphicsDevice& device);
    void flush_texture_stage_states(plat::d3d9::GraphicsDevice& device);
    void flush_sampler_states(plat::d3d9::GraphicsDevice& device);
    void flush_clip_planes(plat::d3d9::GraphicsDevice& device);

    // Turns a rasterizer facet (the default one when null) into render
    // states and, when asked and occlusion is not disabled, clip planes;
    // `projection` is the 16 row-major floats of the projection matrix
    // (identity when null).
    void apply_rasterizer(const RasterizerSP* rasterizer, const float* projection, bool clip_planes,
                          bool render_states_too, bool occlusion_disabled);
    const RasterizerSP* current_rasterizer() const { return rasterizer_; }
    // While set, rasterizer facets leave the fill mode alone.
    bool wireframe = false;

    void want_light(std::uint32_t index);
    void begin_light_selection();
    void flush_lights(plat::d3d9::GraphicsDevice& device);
    const std::vector<std::uint32_t>& lights_on() const { return switched_on_list_; }

    // Stage texture keys and colour-target bindings; forget_texture drops a
    // texture from both without calling the device.
    const Texture* stage_texture(std::uint32_t stage) const { return stage_textures_[stage]; }
    DeviceTexture* stage_device_texture(std::uint32_t stage) const { return stage_wrappers_[stage]; }
    // Binds the texture (null unbinds) on a stage. The key is the texture,
    // or the atlas texture an atlas sub-texture is cut from; a new key is
    // resolved and bound (a texture without device side binds nothing), an
    // unchanged one only brings its device texture up to date.
    void set_stage_texture(plat::d3d9::GraphicsDevice& device, std::uint32_t stage, Texture* texture);
    // The first stage the texture is bound on, or -1.
    int stage_of(const Texture* texture) const;
    DeviceTextureResolver resolver;
    Texture* colour_target(std::uint32_t index) const { return colour_targets_[index]; }
    void set_colour_target(std::uint32_t index, Texture* texture) { colour_targets_[index] = texture; }
    Texture* depth_buffer = nullptr;
    void forget_texture(const Texture* texture);

    // Puts every binding, light and clip plane back to empty (after a
    // creation or reset).
    void reset_bindings();
    // Zero planes, nothing dirty.
    void reset_clip_planes();
    const float* clip_plane(std::uint32_t index) const { return planes_[index]; }

    Table render_states;
    Table stage_states;
    Table sampler_states;
    std::uint32_t texture_switches = 0;
    std::uint32_t draws = 0;
    // The triangles of those draws (lists, strips and fans).
    std::uint32_t triangles = 0;

  private:
    // Brings the device texture up to date for the engine texture bound and
    // binds what it holds now on every stage that shows it.
    void refresh(plat::d3d9::GraphicsDevice& device, DeviceTexture& wrapper, Texture& texture);

    const RasterizerSP* rasterizer_ = nullptr;
    float planes_[5][4] = {};
    std::uint32_t dirty_first_ = 5;
    std::uint32_t dirty_end_ = 0;
    std::vector<bool> wanted_;
    std::vector<bool> switched_on_;
    std::vector<bool> dirty_;
    std::vector<std::uint32_t> dirty_list_;
    std::vector<std::uint32_t> switched_on_list_;
    const Texture* stage_textures_[plat::d3d9::stage_count] = {};
    DeviceTexture* stage_wrappers_[plat::d3d9::stage_count] = {};
    // The layer texture each stage was given (what its device texture held
    // then).
    plat::d3d9::StageTexture* stage_bases_[plat::d3d9::stage_count] = {};
    Texture* colour_targets_[4] = {};
};

} // namespace tvx::wd3d
