/*
 * Backs the textures scripts make at run time: a factory turns script arguments into either a
 * sized render target or a texture loaded by name. Sizes are checked against the current device
 * before they are stored, both on creation and on resizing. On destruction a wrapper makes
 * materials forget its engine texture while that texture still exists, and dropping the last
 * script reference passes the wrapper to its owner's callback.
 */
#include "render_setup/scriptable_texture.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/material.h"
#include "render/render_settings.h"
#include "render_setup/layer_manager.h"
#include "script/member_factory.h"
#include "script/number_conversion.h"
#include "script/script_errors.h"
#include "script/static_member_set.h"

#include <cmath>
#include <string>

namespace tvx {

namespace {

// A colour component clamped to [0, 1] (NaN becomes 0) as a byte, 255
// times the component truncated.
std::uint32_t scriptable_target_colour_byte(float component)
{
    // The negated test is also true for NaN, which a plain component <= 0 would let through to the
    // integer conversion.
    if (!(component > 0.0f))
        component = 0.0f;
    else if (component > 1.0f)
        component = 1.0f;
    // 0.5 gives 127.5 and so 127; 1 gives 255.
    return static_cast<std::uint32_t>(script::truncate_to_int(component * 255.0f)) & 0xFFu;
}

// Each side at least 1 and at most the device's longest texture side.
void check_scriptable_target_size(std::int32_t width, std::int32_t height)
{
    const std::int64_t largest = largest_render_target_side(current_render_device());
    const auto in_range = [largest](std::int32_t side) { return side >= 1 && side <= largest; };
    if (!in_range(width) || !in_range(height))
        throw script::TSError("[ScriptableRenderTarget] Size out of range: " + std::to_string(width) + " x " +
                              std::to_string(height) + " (each side 1 to " + std::to_string(largest) + ")");
}

} // namespace

void ScriptableTextureBase::on_last_reference()
{
    // The callback may delete this wrapper, so no member is touched after it.
    if (on_released)
        on_released(this);
}

// ------------------------------------------------------------ render target

ScriptableRenderTarget::ScriptableRenderTarget(std::int32_t width, std::int32_t height)
{
    // The check comes before the casts, which would turn a negative side into a huge unsigned one.
    check_scriptable_target_size(width, height);
    target.target_description = {pixel_formats::none, static_cast<std::uint32_t>(width),
                                 static_cast<std::uint32_t>(height)};
}

ScriptableRenderTarget::~ScriptableRenderTarget()
{
    Material::forget_texture(&target);
}

void ScriptableRenderTarget::register_members(script::MemberTable& table)
{
    script::add_member(table, "set_dimension", &ScriptableRenderTarget::set_dimension);
    script::add_member(table, "clear", &ScriptableRenderTarget::clear);
}

void ScriptableRenderTarget::set_dimension(std::int32_t width, std::int32_t height)
{
    // Throws before the device releases anything, so a refused size leaves the old target as it
    // was.
    check_scriptable_target_size(width, height);
    render_device_release_texture(&target);
    target.target_description.width = static_cast<std::uint32_t>(width);
    target.target_description.height = static_cast<std::uint32_t>(height);
    render_device_upload_texture(&target);
}

void ScriptableRenderTarget::clear(float r, float g, float b, float a)
{
    RenderDevice* device = current_render_device();
    if (device == nullptr)
        return;
    const std::uint32_t previous = device->clear_colour();
    // Packed as alpha, red, green, blue from the high byte down: red 1, green 0.5, blue 0 and
    // alpha 1 give 0xFFFF7F00.
    const std::uint32_t colour = scriptable_target_colour_byte(a) << 24 |
                                 scriptable_target_colour_byte(r) << 16 |
                                 scriptable_target_colour_byte(g) << 8 | scriptable_target_colour_byte(b);
    device->set_clear_colour(colour);
    device->set_render_target(0, &target);
    device->clear(1);
    device->set_clear_colour(previous);
    const RenderSettings* settings = device->render_settings();
    device->set_render_target(0, settings != nullptr ? settings->render_target : nullptr);
}

// ------------------------------------------------------------ loaded texture

ScriptableTexture::~ScriptableTexture()
{
    // Only a texture found among the loader's own objects is about to die with it. The loader is a
    // member, so it is destroyed after this body and the texture is still alive here.
    for (const auto& made : loader.objects())
        if (made.get() == static_cast<PersistentObject*>(loaded))
            Material::forget_texture(loaded);
}

bool ScriptableTexture::load(script::idstring name, script::idstring kind)
{
    int texture_kind = TextureLoader::plain;
    if (kind.str() == "cubemap")
        texture_kind = TextureLoader::cube;
    else if (kind.str() == "volumemap")
        texture_kind = TextureLoader::volume;
    loaded = loader.load_texture(name, true, texture_kind, true);
    return loaded != nullptr;
}

std::unique_ptr<ScriptableTextureBase> ScriptableTexture::create(const script::ScriptValueVector& args)
{
    // Both kinds take two more arguments; a shorter call makes nothing.
    if (args.size() < 3)
        return nullptr;
    const std::string what = args[0].to_string();
    if (what == "render_target") {
        // A size outside the device's range throws from the constructor instead of giving null.
        const std::int32_t width = script::truncate_to_int(args[1].to_number());
        const std::int32_t height = script::truncate_to_int(args[2].to_number());
        return std::make_unique<ScriptableRenderTarget>(width, height);
    }
    if (what == "texture") {
        auto texture = std::make_unique<ScriptableTexture>();
        const script::idstring kind = args[2].to_idstring();
        const script::idstring name = args[1].to_idstring();
        // On failure the wrapper and its loader go with the unique_ptr.
        if (!texture->load(name, kind))
            return nullptr;
        return texture;
    }
    return nullptr;
}

} // namespace tvx
