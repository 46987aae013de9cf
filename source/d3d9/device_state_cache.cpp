/*
 * Keeps a shadow copy of Direct3D 9 device state so that fewer calls reach the device. Render,
 * stage and sampler states are written into tables that list the entries changed, and the flush
 * methods hand those to the device later; clip planes and lights are likewise gathered first and
 * sent by their own flushes. Textures take another path: set_stage_texture binds at once and skips
 * a texture the stage already shows. The records must match the device, so the reset methods
 * belong with a device whose own state has been reset.
 */
#include "d3d9/device_state_cache.h"

#include "render/render_settings.h"
#include "scene/texture.h"

#include <cmath>

namespace tvx::wd3d {

namespace {

// The bits of 1.0f as an IEEE single. Render state values are 32-bit integers, so a float state is
// passed as its bit pattern, not converted to the integer 1.
constexpr std::uint32_t one_float = 0x3F800000u;

} // namespace

const DefaultRasterizerSP& DefaultRasterizerSP::instance()
{
    // Lives until the program ends, so apply_rasterizer can keep a pointer to it when it is given
    // no rasterizer.
    static const DefaultRasterizerSP rasterizer;
    return rasterizer;
}

// Pairs of a state number and its starting value. State numbers have gaps, hence a list of pairs
// and not an array indexed by state.
const std::vector<std::pair<std::uint32_t, std::uint32_t>>& default_render_states()
{
    static const std::vector<std::pair<std::uint32_t, std::uint32_t>> table = {
        {7, 1}, {8, 3}, {9, 2}, {14, 1}, {15, 0}, {16, 1}, {19, 2}, {20, 1}, {22, 2}, {23, 4}, {24, 0}, {25, 8},
        {26, 0}, {27, 0}, {28, 0}, {29, 0}, {34, 0}, {35, 0}, {36, 0}, {37, 0}, {38, 0}, {48, 0}, {52, 0},
        {53, 1}, {54, 1}, {55, 1}, {56, 8}, {57, 0}, {58, 0xFFFFFFFFu}, {59, 0xFFFFFFFFu}, {60, 0},
        // WRAP0 to WRAP7, WRAP8 to WRAP15
        {128, 0}, {129, 0}, {130, 0}, {131, 0}, {132, 0}, {133, 0}, {134, 0}, {135, 0},
        {198, 0}, {199, 0}, {200, 0}, {201, 0}, {202, 0}, {203, 0}, {204, 0}, {205, 0},
        {136, 1}, {137, 1}, {139, 0}, {140, 0}, {141, 1}, {142, 1}, {143, 0}, {145, 0}, {146, 0}, {147, 0},
        {148, 1}, {151, 0}, {152, 0}, {154, one_float}, {155, one_float}, {156, 0}, {157, 0}, {158, one_float},
        {159, 0}, {160, 0}, {161, 1}, {162, 0xFFFFFFFFu}, {163, 0}, {165, 0},
        {166, 0x3FF00000u}, // POINTSIZE_MAX: these bits, 1.875 as a float
        {167, 0}, {168, 15}, {170, 0}, {171, 1}, {172, 3}, {173, 1}, {174, 0}, {175, 0}, {176, 0},
        {178, one_float}, {179, one_float}, {180, 0}, {181, 0}, {182, 0}, {183, 0}, {184, 0}, {185, 0},
        {186, 1}, {187, 1}, {188, 1}, {189, 8}, {190, 15}, {191, 15}, {192, 15}, {193, 0xFFFFFFFFu}, {194, 0},
        {195, 0}, {206, 0}, {207, 2}, {208, 1}, {209, 1},
    };
    return table;
}

// Pairs of type and value that name no stage.
const std::vector<std::pair<std::uint32_t, std::uint32_t>>& default_stage_states()
{
    static const std::vector<std::pair<std::uint32_t, std::uint32_t>> table = {
        {1, 1}, {2, 2},  {3, 1},  {4, 1},  {5, 2},  {6, 1},  {7, 0},  {8, 0},  {9, 0},
        {10, 0}, {11, 0}, {22, 0}, {23, 0}, {24, 0}, {26, 0}, {27, 0}, {28, 1}, {32, 0},
    };
    return table;
}

const std::vector<std::pair<std::uint32_t, std::uint32_t>>& default_sampler_states()
{
    static const std::vector<std::pair<std::uint32_t, std::uint32_t>> table = {
        {1, 1}, {2, 1}, {3, 1}, {4, 0}, {5, 1}, {6, 1}, {7, 0}, {8, 0}, {9, 0}, {10, 1}, {11, 0}, {12, 0}, {13, 0},
    };
    return table;
}

// Steps down from the wanted level to the best the caps allow; the third value is the mip filter.
// Level 3 without linear mip support but with point mips gives {2, 2, 1}, and with no mip support
// at all {2, 2, 0}. Unless both magnification and minification can be linear, every level ends at
// {1, 1, 0}.
TextureFilter choose_texture_filter(std::uint32_t level, std::uint32_t caps)
{
    namespace d3d = plat::d3d9;
    const bool linear = (caps & d3d::filter_caps_mag_linear) && (caps & d3d::filter_caps_min_linear);
    if (level == 3 && linear && (caps & d3d::filter_caps_mip_linear))
        return {2, 2, 2};
    if (level >= 2 && linear && (caps & d3d::filter_caps_mip_point))
        return {2, 2, 1};
    if (level >= 1 && linear)
        return {2, 2, 0};
    return {1, 1, 0};
}

void DeviceStateCache::Table::write(std::uint32_t entry, std::uint32_t value)
{
    if (entry >= desired_.size())
        return;
    // The pending flag keeps an entry from being listed twice. Writing the old value back before a
    // flush leaves the entry listed.
    if (!pending_[entry] && desired_[entry] != value) {
        pending_[entry] = 1;
        pending_list_.push_back(entry);
    }
    desired_[entry] = value;
}

// Records a value the device already holds: both copies are set and nothing is listed for the next
// flush.
void DeviceStateCache::Table::store_applied(std::uint32_t entry, std::uint32_t value)
{
    if (entry >= desired_.size())
        return;
    desired_[entry] = applied_[entry] = value;
}

void DeviceStateCache::Table::clear_pending()
{
    // Resets just the listed flags, so the cost follows the number of changes and not the table
    // size.
    for (std::uint32_t entry : pending_list_)
        pending_[entry] = 0;
    pending_list_.clear();
}

// Stage and sampler tables are flat: one row of types for each stage, with the index stage * row
// length + type.
DeviceStateCache::DeviceStateCache()
    : render_states(plat::d3d9::render_state::count),
      stage_states(plat::d3d9::stage_count * plat::d3d9::stage_state_count),
      sampler_states(plat::d3d9::stage_count * plat::d3d9::sampler_state_count)
{}

void DeviceStateCache::set_texture_stage_state(std::uint32_t stage, std::uint32_t type, std::uint32_t value)
{
    // The type needs its own check: one too large could still give an index inside the table, but
    // in the next stage's row.
    if (stage < plat::d3d9::stage_count && type < plat::d3d9::stage_state_count)
        stage_states.write(stage * plat::d3d9::stage_state_count + type, value);
}

void DeviceStateCache::set_sampler_state(std::uint32_t sampler, std::uint32_t type, std::uint32_t value)
{
    if (sampler < plat::d3d9::stage_count && type < plat::d3d9::sampler_state_count)
        sampler_states.write(sampler * plat::d3d9::sampler_state_count + type, value);
}

void DeviceStateCache::flush_render_states(plat::d3d9::GraphicsDevice& device)
{
    render_states.flush([&](std::uint32_t entry, std::uint32_t value) { device.set_render_state(entry, value); });
}

void DeviceStateCache::flush_texture_stage_states(plat::d3d9::GraphicsDevice& device)
{
    // Division and remainder undo the packing done in set_texture_stage_state.
    stage_states.flush([&](std::uint32_t entry, std::uint32_t value) {
        device.set_texture_stage_state(entry / plat::d3d9::stage_state_count, entry % plat::d3d9::stage_state_count,
                                       value);
    });
}

void DeviceStateCache::flush_sampler_states(plat::d3d9::GraphicsDevice& device)
{
    sampler_states.flush([&](std::uint32_t entry, std::uint32_t value) {
        device.set_sampler_state(entry / plat::d3d9::sampler_state_count,
                                 entry % plat::d3d9::sampler_state_count, value);
    });
}

void DeviceStateCache::flush_clip_planes(plat::d3d9::GraphicsDevice& device)
{
    // The range is half open and may include unchanged planes: changes to planes 0 and 3 send 0 to
    // 3. First 5 with end 0 stands for an empty range.
    for (std::uint32_t i = dirty_first_; i < dirty_end_; ++i)
        device.set_clip_plane(i, planes_[i]);
    dirty_first_ = 5;
    dirty_end_ = 0;
}

// Translates the rasterizer into table writes and changed clip planes; the device sees nothing
// until the flushes run. With render_states_too false, just the clip planes and their enable mask
// are handled.
void DeviceStateCache::apply_rasterizer(const RasterizerSP* rasterizer, const float* projection, bool clip_planes,
                                        bool render_states_too, bool occlusion_disabled)
{
    const RasterizerSP& r = rasterizer ? *rasterizer : DefaultRasterizerSP::instance();
    // Only the address is kept, so the rasterizer must outlive its use through this pointer.
    rasterizer_ = &r;
    if (render_states_too) {
        const std::uint32_t cull = r.cull_mode();
        set_render_state(22, cull == 2 ? 3 : cull == 1 ? 2 : 1);
        // While wireframe is set, the fill state is left as it stands.
        if (!wireframe) {
            const std::uint32_t fill = r.fill_mode();
            set_render_state(8, fill == 2 ? 3 : fill == 1 ? 2 : 1);
        }
        const std::uint32_t depth = r.depth_mode();
        // Mode 0 turns depth off, mode 1 tests without writing, and any other mode tests and
        // writes.
        if (depth != 0) {
            set_render_state(7, 1);
            set_render_state(23, 4);
            set_render_state(14, depth != 1 ? 1 : 0);
        } else {
            set_render_state(7, 0);
        }
        // Engine blend factors 0 to 12 and operations 0 to 4 as Direct3D's.
        static const std::uint32_t factors[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 5, 6};
        const std::uint32_t source = r.source_blend();
        const std::uint32_t destination = r.destination_blend();
        // Source 1 with destination 0 simply replaces the target, so blending is switched off.
        // Out-of-range factors below fall back to this same pair, 2 and 1 in Direct3D's numbers.
        if (source != 1 || destination != 0) {
            set_render_state(27, 1);
            const std::uint32_t operation = r.blend_operation();
            set_render_state(171, operation < 5 ? operation + 1 : 1);
            set_render_state(19, source < 13 ? factors[source] : 2);
            set_render_state(20, destination < 13 ? factors[destination] : 1);
        } else {
            set_render_state(27, 0);
        }
        set_render_state(52, 0);
        set_render_state(168, 15);
        set_render_state(15, 0);
        set_render_state(180, 0);
        set_render_state(182, 0);
        set_render_state(183, 0);
    }
    const std::vector<float>& list = r.clip_planes();
    // The stored planes stay as they are; clearing the mask is enough to disable them.
    if (!clip_planes || occlusion_disabled || list.size() < 4) {
        set_render_state(152, 0);
        return;
    }
    // Without a projection these values leave each plane's distance unchanged.
    const float p33 = projection ? projection[10] : 1.0f;
    const float p34 = projection ? projection[11] : 0.0f;
    const float p43 = projection ? projection[14] : 0.0f;
    std::uint32_t mask = 0;
    // Four floats make a plane and at most five are used; a list of 10 floats gives two planes and
    // the last two floats are ignored.
    const std::size_t count = std::min<std::size_t>(list.size() / 4, 5);
    for (std::uint32_t i = 0; i < count; ++i) {
        float plane[4] = {list[i * 4], list[i * 4 + 1], list[i * 4 + 2], list[i * 4 + 3]};
        // Takes the distance through the projection's depth terms. With p33 = 1, p34 = 1 and p43 =
        // -1, a distance of 2 gives (2 - 1) / 2 = 0.5 and -2 gives -0.5: the absolute value lets
        // the division carry the sign. Zero is skipped, which also avoids dividing by it.
        if (plane[3] != 0.0f)
            plane[3] = p34 != 0.0f ? (std::fabs(plane[3]) * p33 + p43) / plane[3] : plane[3] * p33 + p43;
        bool changed = false;
        for (int k = 0; k < 4; ++k)
            changed = changed || plane[k] != planes_[i][k];
        if (changed) {
            for (int k = 0; k < 4; ++k)
                planes_[i][k] = plane[k];
            dirty_first_ = std::min(dirty_first_, i);
            dirty_end_ = std::max(dirty_end_, i + 1);
        }
        // Set for unchanged planes too, since the mask says which are enabled, not which were
        // altered; three planes give 7.
        mask |= 1u << i;
    }
    set_render_state(152, mask);
}

void DeviceStateCache::want_light(std::uint32_t index)
{
    // The three vectors grow together, so an index valid in one is valid in all.
    if (index >= wanted_.size()) {
        wanted_.resize(index + 1, false);
        switched_on_.resize(index + 1, false);
        dirty_.resize(index + 1, false);
    }
    wanted_[index] = true;
    if (!dirty_[index]) {
        dirty_[index] = true;
        dirty_list_.push_back(index);
    }
}

// Starts a new choice of lights: call this, then want_light for each light, then flush_lights.
// With 0 and 1 on and 1 and 2 wanted, the flush turns 0 off and 2 on and makes no call for 1.
void DeviceStateCache::begin_light_selection()
{
    // Drops wishes from an earlier selection that was never flushed.
    for (std::uint32_t index : dirty_list_)
        wanted_[index] = false;
    for (std::uint32_t index : switched_on_list_) {
        wanted_[index] = false;
        if (!dirty_[index]) {
            dirty_[index] = true;
            dirty_list_.push_back(index);
        }
    }
}

void DeviceStateCache::flush_lights(plat::d3d9::GraphicsDevice& device)
{
    // Rebuilt from the dirty list below. begin_light_selection must have put the lit lights there,
    // or one still on would be missing from this list and later selections would not turn it off.
    switched_on_list_.clear();
    for (std::uint32_t index : dirty_list_) {
        dirty_[index] = false;
        if (index >= 8)
            continue; // the hardware has eight lights
        if (wanted_[index]) {
            switched_on_list_.push_back(index);
            if (!switched_on_[index]) {
                switched_on_[index] = true;
                device.light_enable(index, true);
            }
        } else if (switched_on_[index]) {
            switched_on_[index] = false;
            device.light_enable(index, false);
        }
    }
    dirty_list_.clear();
}

void DeviceStateCache::set_stage_texture(plat::d3d9::GraphicsDevice& device, std::uint32_t stage,
                                         Texture* texture)
{
    if (stage >= plat::d3d9::stage_count)
        return;
    if (!texture) {
        if (stage_textures_[stage]) {
            device.set_texture(stage, nullptr);
            stage_textures_[stage] = nullptr;
            stage_wrappers_[stage] = nullptr;
            stage_bases_[stage] = nullptr;
        }
        return;
    }
    const Texture* key = texture;
    // Parts of one atlas are recorded under their parent, so moving between them needs no new
    // binding.
    if (texture->is_a(tvx::type_ids::atlas_sub_texture))
        if (const Texture* parent = static_cast<const AtlasSubTexture*>(texture)->parent)
            key = parent;
    if (key == stage_textures_[stage]) {
        // The binding stands, but the contents may have changed, so the device texture is still
        // updated.
        if (stage_wrappers_[stage])
            refresh(device, *stage_wrappers_[stage], *texture);
        return;
    }
    DeviceTexture* wrapper = resolver ? resolver(*texture) : nullptr;
    // Must come before the bind, because an update can replace the base texture that is read next.
    if (wrapper)
        refresh(device, *wrapper, *texture);
    device.set_texture(stage, wrapper ? wrapper->base_texture() : nullptr);
    ++texture_switches;
    stage_textures_[stage] = key;
    stage_wrappers_[stage] = wrapper;
    stage_bases_[stage] = wrapper ? wrapper->base_texture() : nullptr;
}

void DeviceStateCache::refresh(plat::d3d9::GraphicsDevice& device, DeviceTexture& wrapper, Texture& texture)
{
    wrapper.update(texture);
    // An update may have put another layer texture in place (a new size, the
    // next of several buffers): every stage that shows this device texture
    // binds the one it holds now, so none keeps one that is gone.
    plat::d3d9::StageTexture* const now = wrapper.base_texture();
    for (std::uint32_t stage = 0; stage < plat::d3d9::stage_count; ++stage)
        if (stage_wrappers_[stage] == &wrapper && stage_bases_[stage] != now) {
            device.set_texture(stage, now);
            stage_bases_[stage] = now;
        }
}

// Finds textures as set_stage_texture recorded them: for an atlas part with a parent, pass the
// parent. Null gives -1.
int DeviceStateCache::stage_of(const Texture* texture) const
{
    for (std::uint32_t stage = 0; texture && stage < plat::d3d9::stage_count; ++stage)
        if (stage_textures_[stage] == texture)
            return int(stage);
    return -1;
}

// Clears every record that points at this texture, so that a later texture at the same address is
// not mistaken for one already bound. No device call is made.
void DeviceStateCache::forget_texture(const Texture* texture)
{
    if (!texture)
        return;
    for (std::uint32_t stage = 0; stage < plat::d3d9::stage_count; ++stage)
        if (stage_textures_[stage] == texture) {
            stage_textures_[stage] = nullptr;
            stage_wrappers_[stage] = nullptr;
            stage_bases_[stage] = nullptr;
        }
    for (Texture*& target : colour_targets_)
        if (target == texture)
            target = nullptr;
    if (depth_buffer == texture)
        depth_buffer = nullptr;
}

// Forgets bindings, targets, counters and lights without telling the device. Afterwards the cache
// takes all stages as empty and all lights as off.
void DeviceStateCache::reset_bindings()
{
    for (const Texture*& bound : stage_textures_)
        bound = nullptr;
    for (DeviceTexture*& bound : stage_wrappers_)
        bound = nullptr;
    for (plat::d3d9::StageTexture*& bound : stage_bases_)
        bound = nullptr;
    for (Texture*& target : colour_targets_)
        target = nullptr;
    depth_buffer = nullptr;
    texture_switches = 0;
    draws = 0;
    triangles = 0;
    // The light vectors and both index lists go together, as the lists hold indices into the
    // vectors.
    wanted_.clear();
    switched_on_.clear();
    dirty_.clear();
    dirty_list_.clear();
    switched_on_list_.clear();
}

void DeviceStateCache::reset_clip_planes()
{
    // Planes are compared with these zeros next, so a plane that is all zero counts as unchanged
    // and is not sent.
    for (auto& plane : planes_)
        for (float& value : plane)
            value = 0.0f;
    dirty_first_ = 5;
    dirty_end_ = 0;
}

} // namespace tvx::wd3d
