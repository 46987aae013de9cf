/*
 * Turns XML descriptions of effects into render passes and runs them on a device. `load` fills the
 * kernels, template materials and effect definitions; `create_effect_instance` builds live
 * modifiers from a definition and returns a script interface, which is then the handle for
 * `render` and `destroy_effect_instance`. Modifiers look names up through their instance, which
 * asks its definition for targets and the generator for kernels, materials and layers. An instance
 * keeps only a reference to its definition, so definitions must outlive instances, and instances
 * of one effect draw into the same targets. The layers must be available when an effect is read,
 * since its target table is filled then.
 */
#include "render_setup/texture_generator.h"
#include "render_setup/tg_deferred_shading.h"
#include "render_setup/tg_shadow_mapper.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/material.h"
#include "render/render_settings.h"
#include "render_setup/layer_manager.h"
#include "scene/custom_shader_parameter_source.h"
#include "scene/render_targets.h"
#include "script/member_factory.h"
#include "script/script_value.h"
#include "utility/xml_node.h"

#include <algorithm>

namespace tg {

using tvx::script::idstring;

namespace {

// On an unknown name `code` is left untouched, so the caller's preset value stands;
// read_render_target relies on this for its default.
bool tg_format_code(const std::string& name, std::uint32_t& code)
{
    static const std::map<std::string, std::uint32_t> formats = {
        {"X8R8G8B8", 10}, {"A8R8G8B8", 11}, {"R32", 16}, {"SHADOWMAP", 26}};
    auto found = formats.find(name);
    if (found == formats.end())
        return false;
    code = found->second;
    return true;
}

// Builds the label used in problem lines: the element's name alone, or followed by its name
// attribute in quotes, as in clipper "glow".
std::string tg_element_text(const tvx::XMLNode& element)
{
    std::string name;
    element.read_string_parameter(name, "name");
    return name.empty() ? element.name_text() : element.name_text() + " \"" + name + "\"";
}

} // namespace

// ------------------------------------------------------- script interface

TextureEffectInstanceInterface::~TextureEffectInstanceInterface()
{
    // The map owns these objects: create_effect_instance releases them from their unique_ptr into
    // it, so nothing else deletes them.
    for (auto& [name, object] : modifiers)
        delete object;
}

ModifierScriptInterface* TextureEffectInstanceInterface::modifier(idstring name) const
{
    auto found = modifiers.find(name);
    return found == modifiers.end() ? nullptr : found->second;
}

namespace {

struct TgInstanceMembers
{
    // Turns a missing modifier into an empty script value, so that a script can test the result
    // instead of receiving a wrapped null pointer.
    static tvx::script::ScriptValue modifier(TextureEffectInstanceInterface& self, idstring name)
    {
        ModifierScriptInterface* found = self.modifier(name);
        return found ? tvx::script::ScriptValue(found) : tvx::script::ScriptValue();
    }
};

} // namespace

tvx::script::MemberTable* TextureEffectInstanceInterface::member_set()
{
    // Built on the first call and then shared by all instances; the table is never deleted.
    // `visibility` is registered with a getter and a setter, the other two as plain methods.
    static tvx::script::MemberTable* const table = [] {
        auto* made = new tvx::script::MemberTable(0);
        tvx::script::add_member(*made, "modifier", &TextureEffectInstanceInterface::script_modifier);
        tvx::script::add_member(*made, "setup_sp", &TextureEffectInstanceInterface::script_setup_sp);
        tvx::script::add_member(*made, "visibility", &TextureEffectInstanceInterface::script_visibility,
                                &TextureEffectInstanceInterface::script_set_visibility);
        return made;
    }();
    return table;
}

tvx::script::ScriptValue TextureEffectInstanceInterface::script_modifier(idstring name)
{
    return TgInstanceMembers::modifier(*this, name);
}

tvx::script::ScriptValue TextureEffectInstanceInterface::script_setup_sp()
{
    // The source is held by its base type, so its class id is checked before the downcast; a
    // source of another class gives nil, just as a null one does.
    tvx::CustomSP* source = setup.setup_sp;
    if (!source || !source->is_a(tvx::type_ids::custom_shader_parameter_source))
        return {};
    // Two casts are needed: down to the concrete class, then up to its LibraryHelper base, so the
    // script value receives the address of that base part of the object.
    return tvx::script::ScriptValue(
        static_cast<tvx::script::LibraryHelper*>(static_cast<tvx::CustomShaderParameterSource*>(source)));
}

// ------------------------------------------------- definition, instance

EffectDefinition::EffectDefinition(TextureGenerator* generator) : generator(generator)
{
    // Copies the name table once, when the effect is read; targets that the layers gain later are
    // not seen by this definition. These pointers are borrowed, unlike those in `own_targets`.
    if (const tvx::LayerManager* layers = generator != nullptr ? generator->layers() : nullptr)
        layers->collect_render_targets(render_targets);
}

EffectDefinition::~EffectDefinition() = default;

EffectInstance::EffectInstance(EffectDefinition& definition,
                               std::unique_ptr<TextureEffectInstanceInterface> interface)
    : definition(definition), interface_(std::move(interface))
{}

EffectInstance::~EffectInstance()
{
    // Modifiers go before the script objects that refer to them.
    modifiers.clear();
}

// Null for an unknown name, and possibly for a known one, since the table may hold null pointers;
// callers must test the result.
tvx::Texture* EffectInstance::render_target(idstring name)
{
    auto found = definition.render_targets.find(name);
    return found == definition.render_targets.end() ? nullptr : found->second;
}

const tvx::LayerManager* EffectInstance::layers()
{
    // Asks the layer source afresh on each call, so the answer may differ from the layers the
    // definition's targets were collected from.
    return definition.generator->layers();
}

const FilterKernel* EffectInstance::filter(idstring name)
{
    return definition.generator->kernel(name.str());
}

// Each successful call makes a new batch in the clone manager. destroy_effect_instance gives back
// one batch per modifier, found through the modifier's `material` member, so a modifier should
// keep its copy there.
tvx::Material* EffectInstance::material(idstring name)
{
    return definition.generator->copy_material(name);
}

// Runs the modifiers in the order of the definition. The conditions are tested anew for each
// modifier just before it runs, so an earlier modifier can affect whether a later one is skipped;
// a skipped one does not stop the rest.
void EffectInstance::run(tvx::RenderDevice& device)
{
    if (!interface_->visibility)
        return;
    for (const std::unique_ptr<Modifier>& modifier : modifiers) {
        if (!modifier->visible)
            continue;
        const ModifierParameters& parameters = modifier->parameters;
        if (!parameters.skip_not_dirty.empty()) {
            // A name that is no render target of the effect never runs.
            tvx::Texture* watched = render_target(parameters.skip_not_dirty);
            // The class check has to come before the cast, as `drawn` exists only on simple render
            // targets.
            if (!watched || !watched->is_a(tvx::type_ids::simple_render_target) ||
                !static_cast<tvx::SimpleRenderTarget*>(watched)->drawn)
                continue;
        }
        if (!render_settings_hold(parameters.render_settings, device.render_settings()))
            continue;
        modifier->run(*this, device);
    }
}

// All terms must hold. A setting that is absent, or a null `settings`, is compared as a default:
// false for a boolean, empty for a text, -1 for a number. A term asking for false thus holds when
// the setting was never made.
bool render_settings_hold(const std::vector<RenderSettingTerm>& terms, const tvx::RenderSettings* settings)
{
    if (terms.empty())
        return true;
    const tvx::RequirementRecord* record = settings ? settings->settings : nullptr;
    for (const RenderSettingTerm& term : terms) {
        const std::string& key = term.key.str();
        switch (term.kind) {
        case RenderSettingTerm::boolean: {
            bool value = false;
            if (record)
                if (auto found = record->booleans.find(key); found != record->booleans.end())
                    value = found->second;
            if (value != term.flag)
                return false;
            break;
        }
        case RenderSettingTerm::text: {
            std::string value;
            if (record)
                if (auto found = record->strings.find(key); found != record->strings.end())
                    value = found->second;
            if (value != term.text_value.str())
                return false;
            break;
        }
        default: {
            double value = -1.0;
            if (record)
                if (auto found = record->numbers.find(key); found != record->numbers.end())
                    value = found->second;
            // The stored double is narrowed first: 0.1 as a double and 0.1 as a float are unequal,
            // so a direct comparison would reject such a value.
            if (float(value) != term.number_value)
                return false;
            break;
        }
        }
    }
    return true;
}

// ------------------------------------------------------------ generator

TextureGenerator::TextureGenerator(LayerSource layers) : layers_(std::move(layers))
{
    // The keys are XML element names. Each factory makes a fresh parameter object, because every
    // matching element of an effect gets its own.
    register_modifier_type(idstring("texture_filter"),
                           [] { return std::make_unique<TextureFilterModifierParameters>(); });
    register_modifier_type(idstring("clipper"), [] { return std::make_unique<ClipperModifierParameters>(); });
    register_modifier_type(idstring("combiner"),
                           [] { return std::make_unique<CombinerModifierParameters>(); });
    register_modifier_type(idstring("model"), [] { return std::make_unique<ModelModifierParameters>(); });
    register_modifier_type(idstring("image_reader"),
                           [] { return std::make_unique<ImageReaderModifierParameters>(); });
    register_modifier_type(idstring("shadow_mapper"), [] { return std::make_unique<ShadowMapperParameters>(); });
    register_modifier_type(idstring("deferred_shading"),
                           [] { return std::make_unique<DeferredShadingModifierParameters>(); });
}

TextureGenerator::~TextureGenerator()
{
    // Instances go first because they refer to the definitions and their modifiers may still point
    // at targets the definitions own.
    instances_.clear();
    definitions_.clear();
}

void TextureGenerator::register_modifier_type(idstring element, ModifierFactory factory)
{
    modifier_types_.emplace(element, std::move(factory));
}

// The pointer stays valid while more files are loaded, since inserting into a std::map does not
// move its entries.
const FilterKernel* TextureGenerator::kernel(const std::string& name) const
{
    auto found = kernels_.find(name);
    return found == kernels_.end() ? nullptr : &found->second;
}

// Elements of other names are ignored. Effects may come before the filters and materials they use:
// reading an effect stores parameters only, and those names are looked up through an instance
// later.
void TextureGenerator::load(const tvx::XMLNode& root, const std::string& file)
{
    for (const tvx::XMLNode* child : root.children_of(tvx::XMLNode::elements)) {
        const std::string& kind = child->name_text();
        if (kind == "filters")
            read_filters(*child, file);
        else if (kind == "materials")
            materials_.parse_file(*child);
        else if (kind == "effect")
            read_effect(*child, file);
    }
}

tvx::Material* TextureGenerator::copy_material(idstring name)
{
    tvx::GlobalMaterialEntry* entry = materials_.find(name);
    if (!entry || !entry->material)
        return nullptr;
    // The clone manager answers with a batch number, not with the object, so the copy is then
    // fetched from the batch by type.
    const std::uint32_t batch = clones_.clone({entry->material});
    std::vector<tvx::Clonable*> made;
    clones_.batch_objects_of_type(made, batch, tvx::type_ids::material);
    // A batch without a material is released at once; no entry in `copies_` would remember it
    // otherwise.
    if (made.empty()) {
        clones_.release(batch);
        return nullptr;
    }
    auto* copy = static_cast<tvx::Material*>(made[0]);
    copies_.emplace(copy, batch);
    return copy;
}

// Gives back one batch per call. If a shared material was handed out twice, as batches 4 and 7, it
// has two entries here and needs two calls. A pointer that is not in the table, null included, is
// ignored.
void TextureGenerator::release_material_copy(tvx::Material* copy)
{
    auto found = copies_.find(copy);
    if (found == copies_.end())
        return;
    clones_.release(found->second);
    copies_.erase(found);
}

void TextureGenerator::read_filters(const tvx::XMLNode& element, const std::string& file)
{
    for (const tvx::XMLNode* filter : element.children_of(tvx::XMLNode::elements)) {
        if (filter->name_text() != "filter")
            continue;
        std::string name;
        if (!filter->read_string_parameter(name, "name")) {
            problems_.push_back(file + ": filter without \"name\"; left out");
            continue;
        }
        // A name seen before continues the same kernel: new samples are appended and a new render
        // template replaces the old one. The entry exists even if no sample turns out to be valid.
        FilterKernel& kernel = kernels_[name];
        for (const tvx::XMLNode* part : filter->children_of(tvx::XMLNode::elements)) {
            if (part->name_text() == "render_template") {
                part->read_idstring_parameter(kernel.render_template, "name");
            } else if (part->name_text() == "sample") {
                FilterSample sample;
                // All three values are required; a partly read sample is dropped whole, while the
                // rest of the kernel is kept.
                if (part->read_float_parameter(sample.x_offset, "x_offset") &&
                    part->read_float_parameter(sample.y_offset, "y_offset") &&
                    part->read_float_parameter(sample.weight, "weight"))
                    kernel.samples.push_back(sample);
                else
                    problems_.push_back(file + ": filter \"" + name +
                                        "\": a sample needs x_offset, y_offset and weight; left out");
            }
        }
    }
}

// Children are handled in document order, so a render target must stand before any target that
// names it as `src`.
void TextureGenerator::read_effect(const tvx::XMLNode& element, const std::string& file)
{
    idstring name;
    if (!element.read_idstring_parameter(name, "name")) {
        problems_.push_back(file + ": effect without \"name\"; left out");
        return;
    }
    auto definition = std::make_unique<EffectDefinition>(this);
    for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
        if (child->name_text() == "render_target") {
            read_render_target(*child, *definition, file, name.str());
            continue;
        }
        // An element name that is not registered is skipped without a problem line. Custom
        // modifier types must therefore be registered before the file is loaded; registering later
        // does not change effects already read.
        auto type = modifier_types_.find(child->name());
        if (type == modifier_types_.end())
            continue;
        std::unique_ptr<ModifierParameters> parameters = type->second();
        std::string problem;
        if (parameters->read(*child, problem))
            definition->modifiers.push_back(std::move(parameters));
        else
            problems_.push_back(file + ": effect \"" + name.str() + "\": " + tg_element_text(*child) + ": " +
                                problem + "; left out");
    }
    // Tested after the children have been read, so the problems inside a second definition are
    // reported too. Returning drops that definition together with the targets it made.
    if (definitions_.count(name)) {
        problems_.push_back(file + ": effect \"" + name.str() + "\" is defined twice; the first is used");
        return;
    }
    definitions_.emplace(name, std::move(definition));
}

// Every rejection returns before the upload and the registration at the end, so a bad element
// leaves the definition unchanged.
void TextureGenerator::read_render_target(const tvx::XMLNode& element, EffectDefinition& definition,
                                          const std::string& file, const std::string& effect)
{
    const std::string where = file + ": effect \"" + effect + "\": " + tg_element_text(element) + ": ";
    idstring name;
    if (!element.read_idstring_parameter(name, "name")) {
        problems_.push_back(where + "no \"name\"; left out");
        return;
    }
    // Kept when the attribute is missing or its name is unknown. Only the unknown name is
    // reported, as the lookup runs only if the attribute was read.
    std::uint32_t format = 27;
    std::string format_name;
    if (element.read_string_parameter(format_name, "format") && !tg_format_code(format_name, format))
        problems_.push_back(where + "unknown format \"" + format_name +
                            "\"; the back buffer's format is used");
    std::unique_ptr<tvx::SimpleRenderTarget> target;
    std::int32_t width = 0, height = 0;
    float w_scale = 0.0f, h_scale = 0.0f;
    idstring source_name;
    // A fixed size wins: with both `width` and `height` present, `src` and the scales are not
    // looked at. With only one of them, the element must be complete in the scaled form.
    if (element.read_int_parameter(width, "width") && element.read_int_parameter(height, "height")) {
        // At least one pixel, and no longer than the device's longest
        // texture side (it could not make the target).
        const std::int64_t largest = tvx::largest_render_target_side(tvx::current_render_device());
        // If the longest side is 4096, 4096 x 1 passes while 4097 x 1 and 0 x 16 are left out.
        // Rejecting values below 1 also keeps a negative number from becoming a huge one in the
        // unsigned casts.
        if (width < 1 || height < 1 || width > largest || height > largest) {
            problems_.push_back(where + "size " + std::to_string(width) + " x " + std::to_string(height) +
                                " out of range (1 to " + std::to_string(largest) + " a side); left out");
            return;
        }
        target =
            std::make_unique<tvx::SimpleRenderTarget>(format, std::uint32_t(width), std::uint32_t(height));
    } else if (element.read_idstring_parameter(source_name, "src") &&
               element.read_float_parameter(w_scale, "w_scale") &&
               element.read_float_parameter(h_scale, "h_scale")) {
        // Written as a negated "both above 0" so that a NaN scale is rejected as well; `w_scale <=
        // 0.0f` would let it through.
        if (!(w_scale > 0.0f && h_scale > 0.0f)) {
            problems_.push_back(where + "scales must lie above 0; left out");
            return;
        }
        // The source may be a target of the layers or an earlier one of this effect. Its class is
        // checked because the cast below is unchecked.
        auto source = definition.render_targets.find(source_name);
        if (source == definition.render_targets.end() || !source->second ||
            !source->second->is_a(tvx::type_ids::simple_render_target)) {
            problems_.push_back(where + "unknown source target \"" + source_name.str() + "\"; left out");
            return;
        }
        target = std::make_unique<tvx::DependentRenderTarget>(
            static_cast<tvx::SimpleRenderTarget*>(source->second), w_scale, h_scale, format);
    } else {
        problems_.push_back(
            where + "needs \"width\" and \"height\", or \"src\", \"w_scale\" and \"h_scale\"; left out");
        return;
    }
    target->name = name;
    std::string flag;
    // Only the exact text "true" sets the flag; "1" or "True" leaves clearing enabled.
    target->disable_clear = element.read_string_parameter(flag, "disable_clear") && flag == "true";
    tvx::render_device_upload_texture(target.get());
    // An own target replaces a collected one of the same name, for this effect only. If the effect
    // defines a name twice, the later target is found by name, while the earlier stays alive in
    // `own_targets` for dependent targets made from it.
    definition.render_targets[name] = target.get();
    definition.own_targets.push_back(std::move(target));
}

// The returned pointer belongs to the instance and is valid until destroy_effect_instance or the
// end of the generator; callers must not delete it.
TextureEffectInstanceInterface* TextureGenerator::create_effect_instance(idstring effect,
                                                                         const EffectSetup& setup)
{
    auto found = definitions_.find(effect);
    if (found == definitions_.end())
        return nullptr;
    auto interface = std::make_unique<TextureEffectInstanceInterface>(setup);
    TextureEffectInstanceInterface* script = interface.get();
    // The instance must exist, with its script interface, before any modifier is made, because
    // create_modifier receives it and can look names up through it.
    auto instance = std::make_unique<EffectInstance>(*found->second, std::move(interface));
    for (const std::unique_ptr<ModifierParameters>& parameters : found->second->modifiers) {
        std::unique_ptr<Modifier> modifier = parameters->create_modifier(*instance);
        // When two modifiers share a `scriptable` name, the first gets the script object; the
        // second still runs but cannot be reached by that name.
        if (!parameters->scriptable.empty() && !script->modifiers.count(parameters->scriptable))
            script->modifiers[parameters->scriptable] = modifier->create_script_interface().release();
        instance->modifiers.push_back(std::move(modifier));
    }
    instances_.push_back(std::move(instance));
    return script;
}

void TextureGenerator::destroy_effect_instance(TextureEffectInstanceInterface* interface)
{
    // Compares addresses only, so null or an interface already destroyed matches nothing and is
    // not dereferenced.
    auto found = std::find_if(instances_.begin(), instances_.end(), [interface](const auto& instance) {
        return instance->script_interface() == interface;
    });
    if (found == instances_.end())
        return;
    // The material copies of its modifiers go with it.
    std::vector<tvx::Material*> copies;
    for (const std::unique_ptr<Modifier>& modifier : (*found)->modifiers)
        if (modifier->material)
            copies.push_back(modifier->material);
    // The last instance takes the place of the destroyed one.
    std::swap(*found, instances_.back());
    // Destroys the instance before its material batches are released, so no modifier is left
    // holding a released material. That is why the pointers were gathered above. After the swap,
    // `instances_` is no longer in creation order.
    instances_.pop_back();
    for (tvx::Material* copy : copies)
        release_material_copy(copy);
}

// The order of `list` is the drawing order, and an interface listed twice runs twice. Entries that
// match no instance are skipped.
void TextureGenerator::render(tvx::RenderDevice& device,
                              const std::vector<TextureEffectInstanceInterface*>& list)
{
    // The earlier mode is remembered rather than assumed to be off, so a caller already in
    // immediate mode stays in it.
    const bool immediate = device.immediate_mode();
    device.set_immediate_mode(true);
    float saved_viewport[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    const bool had_viewport = device.viewport() != nullptr;
    // The four values are copied instead of keeping the pointer, because the modifiers may set
    // other viewports while they run.
    if (had_viewport)
        std::copy(device.viewport(), device.viewport() + 4, saved_viewport);
    for (TextureEffectInstanceInterface* interface : list) {
        auto found = std::find_if(instances_.begin(), instances_.end(), [interface](const auto& instance) {
            return instance->script_interface() == interface;
        });
        if (found != instances_.end())
            (*found)->run(device);
    }
    tvx::RenderSettings* settings = device.render_settings();
    // Without render settings, null is bound to slot 0. The viewport is restored after this
    // binding, so the saved rectangle is the last one set.
    device.set_render_target(0, settings ? settings->render_target : nullptr);
    device.set_immediate_mode(immediate);
    if (had_viewport)
        device.set_viewport(saved_viewport[0], saved_viewport[1], saved_viewport[2], saved_viewport[3]);
}

} // namespace tg
