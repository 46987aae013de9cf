#pragma once
// The texture generator: named effects, read from XML effect files, that
// render chains of small steps ("modifiers") into render targets. An effect
// names its own render targets (besides the layers file's and the device's
// buffers) and lists its modifiers in the order they run. A running copy of
// an effect is an effect instance; its owner (a post-processor) holds it
// through its script interface and hands it to `render` once a frame.
//
// Effect files are read leniently: an element that is malformed (a missing
// required attribute, a size or scale out of range, a source target that is
// not defined before it) is left out and the rest of the file is read; each
// such element leaves a line in `problems()` naming the file and the
// element, written on standard error as it is found
// (utility/problem_list.h). Names are case-sensitive.

#include "render/material_manager.h"
#include "render_setup/tg_modifiers.h"
#include "scene/clone_manager.h"
#include "script/library.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "utility/problem_list.h"
#include "utility/xml_node.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {
class LayerManager;
class RenderDevice;
class RenderSettings;
class Texture;
class XMLNode;
class SimpleRenderTarget;
} // namespace tvx

namespace tg {

class TextureGenerator;
class EffectDefinition;

// The script object of one effect instance: the copy of its set-up fields,
// its visibility and the script-visible modifiers by name.
class TextureEffectInstanceInterface : public tvx::script::LibraryHelper
{
  public:
    static constexpr std::uint32_t script_class_id = 0x2F9B78DF;
    static constexpr const char* script_class_name = "TextureEffectInstanceInterface";

    explicit TextureEffectInstanceInterface(const EffectSetup& setup) : setup(setup) {}
    ~TextureEffectInstanceInterface() override;
    std::string type_name() override { return "<TextureEffectInstanceInterface>"; }
    tvx::script::MemberTable* member_set() override;
    bool is_a(std::uint32_t class_id) override { return class_id == script_class_id; }
    tvx::script::ScriptInterface* cast(std::uint32_t class_id) override
    {
        return class_id == script_class_id ? this : LibraryHelper::cast(class_id);
    }

    // The modifier registered under a `scriptable` name; null when none.
    ModifierScriptInterface* modifier(tvx::script::idstring name) const;
    tvx::script::ScriptValue script_modifier(tvx::script::idstring name);
    // The set-up's shader-parameter source when it is a script-visible
    // CustomShaderParameterSource; nil otherwise.
    tvx::script::ScriptValue script_setup_sp();
    bool script_visibility() { return visibility; }
    void script_set_visibility(bool on) { visibility = on; }

    EffectSetup setup;
    bool visibility = true;
    std::map<tvx::script::idstring, ModifierScriptInterface*> modifiers;
};

// The definition of one effect: its render targets by name (the layers
// file's and the device's first, then its own) and its modifier
// parameters in document order.
class EffectDefinition
{
  public:
    explicit EffectDefinition(TextureGenerator* generator);
    ~EffectDefinition();
    EffectDefinition(const EffectDefinition&) = delete;
    EffectDefinition& operator=(const EffectDefinition&) = delete;

    std::map<tvx::script::idstring, tvx::Texture*> render_targets;
    std::vector<std::unique_ptr<ModifierParameters>> modifiers;
    std::vector<std::unique_ptr<tvx::SimpleRenderTarget>> own_targets;
    TextureGenerator* generator;
};

class EffectInstance : public EffectInstanceInterface
{
  public:
    EffectInstance(EffectDefinition& definition, std::unique_ptr<TextureEffectInstanceInterface> interface);
    ~EffectInstance() override;

    TextureEffectInstanceInterface* script_interface() override { return interface_.get(); }
    tvx::Texture* render_target(tvx::script::idstring name) override;
    const FilterKernel* filter(tvx::script::idstring name) override;
    tvx::Material* material(tvx::script::idstring name) override;
    const tvx::LayerManager* layers() override;

    void run(tvx::RenderDevice& device);

    std::vector<std::unique_ptr<Modifier>> modifiers;
    EffectDefinition& definition;

  private:
    std::unique_ptr<TextureEffectInstanceInterface> interface_;
};

class TextureGeneratorInterface
{
  public:
    virtual ~TextureGeneratorInterface() = default;
    virtual void load(const tvx::XMLNode& root) = 0;
    // Null when no effect has the name.
    virtual TextureEffectInstanceInterface* create_effect_instance(tvx::script::idstring effect,
                                                                   const EffectSetup& setup) = 0;
    virtual void destroy_effect_instance(TextureEffectInstanceInterface* instance) = 0;
    using ModifierFactory = std::function<std::unique_ptr<ModifierParameters>()>;
    // An existing name keeps its factory.
    virtual void register_modifier_type(tvx::script::idstring element, ModifierFactory factory) = 0;
    virtual void render(tvx::RenderDevice& device,
                        const std::vector<TextureEffectInstanceInterface*>& list) = 0;
};

class TextureGenerator : public TextureGeneratorInterface
{
  public:
    // The layers file whose render targets (with the device's buffers) the
    // effects draw from and into, asked when an effect is read or an
    // instance made; an empty source, or one answering null: none.
    using LayerSource = std::function<const tvx::LayerManager*()>;

    explicit TextureGenerator(LayerSource layers);
    // Destroys the instances (their script objects leave the object table),
    // then the definitions with the targets they made.
    ~TextureGenerator() override;
    TextureGenerator(const TextureGenerator&) = delete;
    TextureGenerator& operator=(const TextureGenerator&) = delete;

    static std::unique_ptr<TextureGenerator> create(LayerSource layers)
    {
        return std::make_unique<TextureGenerator>(std::move(layers));
    }

    // Reads the kernels and effects of a root element (any name); `file`
    // names the file in problem reports.
    void load(const tvx::XMLNode& root) override { load(root, root.source_path()); }
    void load(const tvx::XMLNode& root, const std::string& file);
    TextureEffectInstanceInterface* create_effect_instance(tvx::script::idstring effect,
                                                           const EffectSetup& setup) override;
    void destroy_effect_instance(TextureEffectInstanceInterface* instance) override;
    void register_modifier_type(tvx::script::idstring element, ModifierFactory factory) override;
    // Draws the listed instances at once (the device's queued passes are
    // not run meanwhile); then binds the render settings' target again and
    // restores the viewport.
    void render(tvx::RenderDevice& device, const std::vector<TextureEffectInstanceInterface*>& list) override;

    const FilterKernel* kernel(const std::string& name) const;
    const tvx::LayerManager* layers() const { return layers_ ? layers_() : nullptr; }
    // A copy (with what it depends on) of the file's material of that name,
    // made by the clone manager: a unique material is copied, a shared one
    // answers itself; null when there is none. The copy lives until
    // release_material_copy or the generator's end.
    tvx::Material* copy_material(tvx::script::idstring name);
    void release_material_copy(tvx::Material* copy);
    tvx::GlobalMaterialManager& materials() { return materials_; }
    std::size_t material_copy_count() const { return copies_.size(); }
    bool has_effect(tvx::script::idstring name) const { return definitions_.count(name) != 0; }
    std::size_t instance_count() const { return instances_.size(); }
    const std::vector<std::unique_ptr<EffectInstance>>& instances() const { return instances_; }
    // One line per element that was left out, naming file and element.
    const std::vector<std::string>& problems() const { return problems_.texts(); }

  private:
    void read_filters(const tvx::XMLNode& element, const std::string& file);
    void read_effect(const tvx::XMLNode& element, const std::string& file);
    void read_render_target(const tvx::XMLNode& element, EffectDefinition& definition,
                            const std::string& file, const std::string& effect);

    LayerSource layers_;
    std::map<std::string, FilterKernel> kernels_;
    // The template materials of the files' `materials` elements, and the
    // copies the modifiers draw with (declared before the instances, which
    // go first).
    tvx::GlobalMaterialManager materials_;
    tvx::CloneManager clones_;
    // A material the clone manager shares (one that is not unique) may be
    // the copy of several batches.
    std::multimap<tvx::Material*, std::uint32_t> copies_;
    std::map<tvx::script::idstring, std::unique_ptr<EffectDefinition>> definitions_;
    std::vector<std::unique_ptr<EffectInstance>> instances_;
    std::map<tvx::script::idstring, ModifierFactory> modifier_types_;
    tvx::ProblemList problems_;
};

// The render-settings condition of a modifier, tested against the settings
// of the frame's record: true without terms.
bool render_settings_hold(const std::vector<RenderSettingTerm>& terms, const tvx::RenderSettings* settings);

} // namespace tg
