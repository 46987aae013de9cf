#pragma once
// Textures and render targets that scripts make at run time, through the
// application's `create_texture`: a texture loaded by name (plain, cube or
// volume) or an empty render target that scripts can resize and clear to a
// colour. Each is a script-visible wrapper around an engine texture;
// members of other classes that take a texture accept any wrapper and ask
// it for the engine texture behind it.
//
// The application keeps every wrapper it made and deletes one when the last
// script reference to it goes: `on_released` is how a wrapper tells its
// owner. A wrapper without an owner is left alone then.

#include "render/texture_loader.h"
#include "scene/render_targets.h"
#include "scene/texture_wrapper.h"
#include "script/script_bound.h"
#include "script/script_value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tvx {

class ScriptableTextureBase : public TextureWrapper
{
  public:
    static constexpr std::uint32_t script_class_id = TextureWrapper::script_class_id;

    // The engine texture behind the wrapper; the base has none.
    Texture* texture() override { return nullptr; }
    virtual std::uint32_t type_id() const { return script_class_id; }

    // Hands the wrapper to its owner, which may delete it.
    void on_last_reference() override;

    // Set by the owner: called with the wrapper when the last script
    // reference to it is dropped.
    std::function<void(ScriptableTextureBase*)> on_released;
};

// An empty render target of a given size; the render device picks its pixel
// format. It is handed to the device only by the first `set_dimension`; the
// device makes a surface for it anyway when it is first bound.
class ScriptableRenderTarget : public script::ScriptBound<ScriptableRenderTarget, ScriptableTextureBase>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x6A5E217E;
    static constexpr const char* script_class_name = "ScriptableRenderTarget";
    // Throws TSError "[ScriptableRenderTarget] Size out of range: ..." for a
    // side below 1 or above the current device's longest texture side
    // (largest_render_target_side): the device could not make the target.
    ScriptableRenderTarget(std::int32_t width, std::int32_t height);
    // Materials that took the target from scripts let go of it.
    ~ScriptableRenderTarget() override;

    Texture* texture() override { return &target; }
    std::uint32_t type_id() const override { return script_class_id; }

    // Script `set_dimension`: the device forgets the target, which takes the
    // new size (its format stays), and makes it again. A side out of range
    // throws as the constructor does and changes nothing.
    void set_dimension(std::int32_t width, std::int32_t height);
    // Script `clear`: clears the target's colour (not depth or stencil) to
    // the colour, its components clamped to [0, 1], through the current
    // render device. The device's clear colour is kept, and render target 0
    // goes back to the one the global render settings name. Does nothing
    // without a device.
    void clear(float r, float g, float b, float a);

    static void register_members(script::MemberTable& table);

    SimpleRenderTarget target;
};

// A texture loaded by name through a loader of its own, which owns what it
// made (parsers and texture) and deletes it with the wrapper.
class ScriptableTexture : public script::ScriptBound<ScriptableTexture, ScriptableTextureBase>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x4A63072D;
    static constexpr const char* script_class_name = "ScriptableTexture";

    ScriptableTexture() = default;
    // Materials that took a texture the loader made let go of it (a texture
    // of the texture database stays where it is).
    ~ScriptableTexture() override;

    Texture* texture() override { return loaded; }
    std::uint32_t type_id() const override { return script_class_id; }

    // Loads the texture `name`: a cube texture for the kind "cubemap", a
    // volume texture for "volumemap", else a plain one; the texture
    // database is asked first and the texture is handed to the render
    // device. True when a texture was obtained (a missing file still gives
    // one, which shows the missing-image picture).
    bool load(script::idstring name, script::idstring kind);

    // The body of the application's `create_texture`: ("render_target",
    // width, height) makes a render target, ("texture", name, kind) a loaded
    // texture (null when nothing could be loaded). Null for no argument,
    // any other first argument (compared case-sensitively), or fewer than
    // three arguments; errors of the size checks and of the loader pass
    // through.
    static std::unique_ptr<ScriptableTextureBase> create(const script::ScriptValueVector& args);

    static void register_members(script::MemberTable&) {}

    TextureLoader loader;
    Texture* loaded = nullptr;
};

} // namespace tvx
