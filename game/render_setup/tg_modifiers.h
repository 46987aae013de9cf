#pragma once
// The steps of a texture effect. A modifier's parameters are read once from
// one element of the effect file; each effect instance makes its own
// modifier from them, which resolves its targets and render template then
// and draws into its target every time the instance runs.
//
// Drawing modifiers draw small geometries of their own whose positions are
// clip-space coordinates (identity transforms): the square geometry is one
// triangle that covers the whole bound target, the clipper's strip fills the
// area below a polyline down to the target's bottom edge. Both draw without
// culling, with depth test and alpha blending (source alpha over the target).

#include "render/custom_sp_combiner.h"
#include "render/render_settings.h"
#include "render/renderable.h"
#include "scene/custom_shader_parameter_source.h"
#include "utility/math/vector3.h"
#include "scene/producers.h"
#include "scene/render_atom.h"
#include "script/library.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {
class LayerManager;
class Material;
class RenderDevice;
class Texture;
class XMLNode;
struct RenderTemplate;
} // namespace tvx

namespace tg {

class EffectInstanceInterface;
class TextureEffectInstanceInterface;
class Modifier;

// What an owner hands to a new effect instance; the instance keeps a copy
// that the owner may change between renders.
struct EffectSetup
{
    std::uintptr_t leading = 0;
    // Sampled by modifiers whose own source names no target.
    tvx::Texture* source_override = nullptr;
    // Drawn into by modifiers that name no `dst`.
    tvx::Texture* default_destination = nullptr;
    // Added to every modifier's custom shader variables.
    tvx::CustomSP* setup_sp = nullptr;
};

struct FilterSample
{
    float x_offset = 0.0f;
    float y_offset = 0.0f;
    float weight = 0.0f;
};

struct FilterKernel
{
    tvx::script::idstring render_template;
    std::vector<FilterSample> samples;
};

// One term of a modifier's `render_settings` condition.
struct RenderSettingTerm
{
    enum Kind : std::uint8_t
    {
        boolean = 0,
        text = 1,
        number = 2,
    };
    tvx::script::idstring key;
    std::uint8_t kind = boolean;
    bool flag = true;
    tvx::script::idstring text_value;
    float number_value = 0.0f;
};

// Splits a `render_settings` text into its terms.
std::vector<RenderSettingTerm> parse_render_settings(const std::string& text);

// The names of the fourteen material texture slots, in slot order.
extern const char* const texture_slot_names[14];

class ModifierParameters
{
  public:
    virtual ~ModifierParameters() = default;
    // Reads the common attributes; false drops the element. `problem`
    // receives what was wrong.
    virtual bool read(const tvx::XMLNode& element, std::string& problem);
    virtual std::unique_ptr<Modifier> create_modifier(EffectInstanceInterface& instance) = 0;

    tvx::script::idstring scriptable;
    tvx::script::idstring render_template;
    tvx::script::idstring dst;
    tvx::script::idstring material;
    bool visible = true;
    tvx::script::idstring skip_not_dirty;
    std::vector<RenderSettingTerm> render_settings;
};

// What a modifier asks of the instance it belongs to.
class EffectInstanceInterface
{
  public:
    virtual ~EffectInstanceInterface() = default;
    virtual TextureEffectInstanceInterface* script_interface() = 0;
    // The effect's target of that name; null when it has none.
    virtual tvx::Texture* render_target(tvx::script::idstring name) = 0;
    virtual const FilterKernel* filter(tvx::script::idstring name) = 0;
    // A copy of the effect file's material of that name, for one modifier
    // (kept until the instance goes); null when the file has none.
    virtual tvx::Material* material(tvx::script::idstring name) = 0;
    // The render targets of the layers file that the effect runs under;
    // null when it runs under none.
    virtual const tvx::LayerManager* layers() = 0;
};

// The script object of a modifier marked `scriptable`.
class ModifierScriptInterface : public tvx::script::LibraryHelper
{
  public:
    static constexpr std::uint32_t script_class_id = 0x25656B3F;
    static constexpr const char* script_class_name = "ModifierScriptInterface";

    explicit ModifierScriptInterface(Modifier* modifier) : modifier(modifier) {}
    std::string type_name() override { return "<ModifierScriptInterface>"; }
    tvx::script::MemberTable* member_set() override;
    bool is_a(std::uint32_t class_id) override { return class_id == script_class_id; }
    tvx::script::ScriptInterface* cast(std::uint32_t class_id) override
    {
        return class_id == script_class_id ? this : LibraryHelper::cast(class_id);
    }

    bool script_visibility();
    void script_set_visibility(bool on);
    // The modifier's own material copy; nil without one.
    tvx::script::ScriptValue script_material();

    Modifier* modifier;
};

class Modifier
{
  public:
    Modifier(ModifierParameters& parameters, EffectInstanceInterface& instance);
    virtual ~Modifier() = default;
    Modifier(const Modifier&) = delete;
    Modifier& operator=(const Modifier&) = delete;

    virtual tvx::CustomSP* custom_sp() { return nullptr; }
    virtual std::unique_ptr<ModifierScriptInterface> create_script_interface()
    {
        return std::make_unique<ModifierScriptInterface>(this);
    }
    // Binds the modifier's target: its `dst`, else the instance's default
    // destination, else the render settings' current target.
    virtual void run(EffectInstanceInterface& instance, tvx::RenderDevice& device);

    // The template record, looked up again whenever the render-method
    // database changed; null when no template has the name.
    const tvx::RenderTemplate* render_template();
    void set_render_template(tvx::script::idstring name);
    tvx::script::idstring template_name() const { return template_name_; }

    tvx::Texture* dst_target = nullptr;
    tvx::Material* material = nullptr;
    bool visible = true;
    ModifierParameters& parameters;

  private:
    const tvx::RenderTemplate* template_ = nullptr;
    tvx::script::idstring template_name_;
    std::uint32_t template_revision_ = 0;
};

// The shader parameters of a generator geometry: identity transforms (so
// positions are clip-space), no culling, depth test, source-alpha blending,
// the geometry's textures and custom variables.
class GeometryBase;
class GeometryParameters : public tvx::ShaderParameterSource, public tvx::RasterizerSP
{
  public:
    explicit GeometryParameters(GeometryBase* geometry) : geometry_(geometry) {}
    tvx::RasterizerSP* rasterizer() override { return this; }
    tvx::Texture* texture(std::uint32_t slot) override;
    tvx::CustomSP* custom() override;

    std::uint32_t cull_mode() const override { return 0; }
    std::uint32_t fill_mode() const override { return 2; }
    std::uint32_t depth_mode() const override { return 2; }
    std::uint32_t source_blend() const override { return 4; }
    std::uint32_t destination_blend() const override { return 5; }

  private:
    GeometryBase* geometry_;
};

class GeometryBase : public tvx::Renderable
{
  public:
    GeometryBase() : parameters(this) {}
    virtual void set_render_template(const tvx::RenderTemplate* record) = 0;
    virtual tvx::Texture* texture(std::uint32_t slot) = 0;

    GeometryParameters parameters;
    tvx::CustomSPCombiner custom_variables;
};

// One triangle that covers the whole bound target, with texture
// coordinates that map each slot's texture onto the current viewport.
class SquareGeometry : public GeometryBase
{
  public:
    SquareGeometry();
    void render(tvx::RenderDevice& device) override;
    void set_render_template(const tvx::RenderTemplate* record) override { atom_.render_template = record; }
    tvx::Texture* texture(std::uint32_t slot) override;
    // Binds the texture to the slot and has texture-coordinate channel
    // `channel` follow it; another texture on the slot drops the slot's
    // earlier channels.
    void set_texture(std::uint32_t slot, std::uint32_t channel, tvx::Texture* texture);

    // Offsets channel n by sample n of the kernel (null: none).
    const FilterKernel* bake_kernel = nullptr;
    // Answers the slots the square has no texture of its own for.
    tvx::Material* material = nullptr;

    struct Slot
    {
        std::vector<std::uint32_t> channels;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        bool size_known = false;
        tvx::Texture* texture = nullptr;
    };
    const std::map<std::uint32_t, Slot>& slots() const { return slots_; }
    std::uint32_t version() const { return producer_.version; }

  private:
    class Producer : public tvx::GeometryProducer
    {
      public:
        explicit Producer(SquareGeometry* owner) : owner_(owner) {}
        std::uint32_t usage() const override { return tvx::producer_usage::versioned_data; }
        void description(tvx::ChannelList& channels, std::uint32_t& vertex_count) const override;
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;

      private:
        SquareGeometry* owner_;
    };

    std::map<std::uint32_t, Slot> slots_;
    float viewport_[4] = {};
    Producer producer_{this};
    tvx::RenderAtomBase atom_;
};

// A triangle strip between a polyline (clip space) and the bottom edge.
class ClipperGeometry : public GeometryBase
{
  public:
    ClipperGeometry();
    void render(tvx::RenderDevice& device) override;
    void set_render_template(const tvx::RenderTemplate* record) override { atom_.render_template = record; }
    tvx::Texture* texture(std::uint32_t) override { return nullptr; }
    void clear();
    void add_point(const tvx::Vector3& point);
    const std::vector<tvx::Vector3>& points() const { return points_; }
    std::uint32_t primitive_count() const { return atom_.primitive_count; }

  private:
    class Producer : public tvx::GeometryProducer
    {
      public:
        explicit Producer(ClipperGeometry* owner) : owner_(owner) {}
        std::uint32_t usage() const override { return tvx::producer_usage::versioned_data; }
        void description(tvx::ChannelList& channels, std::uint32_t& vertex_count) const override;
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;

      private:
        ClipperGeometry* owner_;
    };

    std::vector<tvx::Vector3> points_;
    Producer producer_{this};
    tvx::RenderAtomBase atom_;
};

// A script-given model's atoms, drawn with the geometry's parameters (so
// with identity transforms and the effect's textures) and its template.
class ModelGeometry : public GeometryBase
{
  public:
    void render(tvx::RenderDevice& device) override;
    void set_render_template(const tvx::RenderTemplate* record) override;
    tvx::Texture* texture(std::uint32_t slot) override;
    // Holds the value; a model's atoms are copied, any other value leaves
    // the geometry without atoms.
    void set_model(const tvx::script::ScriptValue& value);
    const std::vector<tvx::RenderAtom>& atoms() const { return atoms_; }

    std::map<std::uint32_t, tvx::Texture*> textures;

  private:
    tvx::script::ScriptValue model_;
    std::vector<tvx::RenderAtom> atoms_;
    const tvx::RenderTemplate* template_ = nullptr;
};

// ------------------------------------------------------------- the kinds

class TextureFilterModifierParameters : public ModifierParameters
{
  public:
    bool read(const tvx::XMLNode& element, std::string& problem) override;
    std::unique_ptr<Modifier> create_modifier(EffectInstanceInterface& instance) override;

    tvx::script::idstring src;
    tvx::script::idstring filter;
    bool bake_filter_taps = true;
};

class TextureFilterModifier : public Modifier
{
  public:
    TextureFilterModifier(TextureFilterModifierParameters& parameters, EffectInstanceInterface& instance);
    tvx::CustomSP* custom_sp() override { return &filter_sp_; }
    void run(EffectInstanceInterface& instance, tvx::RenderDevice& device) override;

    // Taps, resolutions and the source texture for custom shaders.
    class FilterCustomSP : public tvx::CustomSP
    {
      public:
        explicit FilterCustomSP(TextureFilterModifier* modifier) : modifier_(modifier) {}
        std::uint32_t variable_kind(tvx::script::idstring name) const override;
        const tvx::Vector3& vector3_value(tvx::script::idstring name) const override;
        // "samples": the kernel's samples as (x_offset, y_offset, weight);
        // empty without a kernel.
        const std::vector<tvx::Vector3>& vector3_array(tvx::script::idstring name) const override;
        tvx::Texture* texture_value(tvx::script::idstring name) const override;

      private:
        TextureFilterModifier* modifier_;
        mutable tvx::Vector3 answer_;
        mutable std::vector<tvx::Vector3> samples_;
    };

    SquareGeometry geometry;
    const FilterKernel* kernel = nullptr;
    tvx::Texture* src_target = nullptr;
    tvx::Texture* source = nullptr;

  private:
    void bind_source(tvx::Texture* texture);
    void custom_variables_setup(EffectInstanceInterface& instance);
    FilterCustomSP filter_sp_{this};
};

class CombinerModifierParameters : public ModifierParameters
{
  public:
    bool read(const tvx::XMLNode& element, std::string& problem) override;
    std::unique_ptr<Modifier> create_modifier(EffectInstanceInterface& instance) override;

    float depth = 0.0f;
    // (slot index, target name) in slot order.
    std::vector<std::pair<std::uint32_t, tvx::script::idstring>> inputs;
};

class CombinerModifier : public Modifier
{
  public:
    CombinerModifier(CombinerModifierParameters& parameters, EffectInstanceInterface& instance);
    void run(EffectInstanceInterface& instance, tvx::RenderDevice& device) override;

    class DepthSP : public tvx::CustomSP
    {
      public:
        explicit DepthSP(CombinerModifier* modifier) : modifier_(modifier) {}
        std::uint32_t variable_kind(tvx::script::idstring name) const override;
        float float_value(tvx::script::idstring name) const override;
        std::uint32_t word_value(tvx::script::idstring name) const override;

      private:
        float clip_space_depth() const;
        CombinerModifier* modifier_;
    };

    SquareGeometry geometry;
    float depth = 0.0f;

  private:
    DepthSP depth_sp_{this};
    // The record of the frame the modifier last drew in: its camera gives
    // the clip-space depth.
    const tvx::RenderSettings* drawn_with_ = nullptr;
};

class ModelModifierParameters : public CombinerModifierParameters
{
  public:
    std::unique_ptr<Modifier> create_modifier(EffectInstanceInterface& instance) override;
};

class ModelScriptInterface : public ModifierScriptInterface
{
  public:
    static constexpr std::uint32_t script_class_id = 0x54B778EC;
    static constexpr const char* script_class_name = "ModelScriptInterface";

    ModelScriptInterface(Modifier* modifier, ModelGeometry* geometry)
        : ModifierScriptInterface(modifier), geometry(geometry)
    {}
    std::string type_name() override { return "<ModelScriptInterface>"; }
    tvx::script::MemberTable* member_set() override;
    // Also passes as a plain modifier object.
    bool is_a(std::uint32_t class_id) override
    {
        return class_id == script_class_id || ModifierScriptInterface::is_a(class_id);
    }
    tvx::script::ScriptInterface* cast(std::uint32_t class_id) override
    {
        return class_id == script_class_id ? this : ModifierScriptInterface::cast(class_id);
    }
    // The first value, nil without one.
    void script_set_model(const tvx::script::ScriptValueVector& args);

    ModelGeometry* geometry;
};

class ModelModifier : public Modifier
{
  public:
    ModelModifier(ModelModifierParameters& parameters, EffectInstanceInterface& instance);
    std::unique_ptr<ModifierScriptInterface> create_script_interface() override
    {
        return std::make_unique<ModelScriptInterface>(this, &geometry);
    }
    void run(EffectInstanceInterface& instance, tvx::RenderDevice& device) override;

    ModelGeometry geometry;
};

class ClipperModifierParameters : public ModifierParameters
{
  public:
    bool read(const tvx::XMLNode& element, std::string& problem) override;
    std::unique_ptr<Modifier> create_modifier(EffectInstanceInterface& instance) override;

    bool clear = true;
};

class ClipperModifier;
class ClipperScriptInterface : public ModifierScriptInterface
{
  public:
    static constexpr std::uint32_t script_class_id = 0x765834F0;
    static constexpr const char* script_class_name = "ClipperScriptInterface";

    ClipperScriptInterface(Modifier* modifier, ClipperGeometry* geometry)
        : ModifierScriptInterface(modifier), geometry(geometry)
    {}
    std::string type_name() override { return "<ClipperScriptInterface>"; }
    tvx::script::MemberTable* member_set() override;
    // Also passes as a plain modifier object.
    bool is_a(std::uint32_t class_id) override
    {
        return class_id == script_class_id || ModifierScriptInterface::is_a(class_id);
    }
    tvx::script::ScriptInterface* cast(std::uint32_t class_id) override
    {
        return class_id == script_class_id ? this : ModifierScriptInterface::cast(class_id);
    }
    void script_clear() { geometry->clear(); }
    void script_add_point(const tvx::Vector3& point) { geometry->add_point(point); }

    ClipperGeometry* geometry;
};

class ClipperModifier : public Modifier
{
  public:
    ClipperModifier(ClipperModifierParameters& parameters, EffectInstanceInterface& instance);
    std::unique_ptr<ModifierScriptInterface> create_script_interface() override
    {
        return std::make_unique<ClipperScriptInterface>(this, &geometry);
    }
    void run(EffectInstanceInterface& instance, tvx::RenderDevice& device) override;

    ClipperGeometry geometry;
    bool clear;
};

class ImageReaderModifierParameters : public ModifierParameters
{
  public:
    bool read(const tvx::XMLNode& element, std::string& problem) override;
    std::unique_ptr<Modifier> create_modifier(EffectInstanceInterface& instance) override;

    tvx::script::idstring src;
};

class ImageReaderModifier : public Modifier
{
  public:
    ImageReaderModifier(ImageReaderModifierParameters& parameters, EffectInstanceInterface& instance);
    std::unique_ptr<ModifierScriptInterface> create_script_interface() override;
    // Reads the source's pixels back (no drawing).
    void run(EffectInstanceInterface& instance, tvx::RenderDevice& device) override;

    std::int32_t width() const;
    std::int32_t height() const;
    // Red, green, blue in 0..1 (a one-channel float target gives (v, v, v));
    // the zero vector outside the image, for other formats and without a
    // source.
    tvx::Vector3 get_pixel(std::int32_t x, std::int32_t y) const;

    tvx::Texture* src_target = nullptr;

  private:
    std::vector<std::uint8_t> pixels_;
    std::uint32_t format_ = 0, width_ = 0, height_ = 0;
};

class ImageReaderScriptInterface : public ModifierScriptInterface
{
  public:
    static constexpr std::uint32_t script_class_id = 0x6448309B;
    static constexpr const char* script_class_name = "ImageReaderScriptInterface";

    explicit ImageReaderScriptInterface(ImageReaderModifier* modifier)
        : ModifierScriptInterface(modifier), reader(modifier)
    {}
    std::string type_name() override { return "<ImageReaderScriptInterface>"; }
    tvx::script::MemberTable* member_set() override;
    // Also passes as a plain modifier object.
    bool is_a(std::uint32_t class_id) override
    {
        return class_id == script_class_id || ModifierScriptInterface::is_a(class_id);
    }
    tvx::script::ScriptInterface* cast(std::uint32_t class_id) override
    {
        return class_id == script_class_id ? this : ModifierScriptInterface::cast(class_id);
    }
    std::int32_t script_width() { return reader->width(); }
    std::int32_t script_height() { return reader->height(); }
    tvx::Vector3 script_get_pixel(std::int32_t x, std::int32_t y) { return reader->get_pixel(x, y); }

    ImageReaderModifier* reader;
};

} // namespace tg
