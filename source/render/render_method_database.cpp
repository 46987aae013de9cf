/*
 * Turns render-system XML into the merged template and method records used for drawing. Loading
 * parses a document into definitions keyed by name, moves that document to the end of the load
 * order and rebuilds the records from what is loaded. The rebuild walks the load order backwards,
 * so the newest definition of a name wins, and it creates, refreshes or drops method objects on
 * the way. The load order holds pointers into the document map, and template records hold raw
 * pointers to method objects, so the order in which things are removed matters.
 */
#include "render/render_method_database.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/render_settings.h"
#include "utility/xml_document.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <limits>
#include <sstream>

namespace tvx {

using script::idstring;

// The template Diffuse lists a method Diffuse that this document does not define. Unless another
// loaded document defines it, method_for answers such a name with a custom method.
const char* const built_in_render_system_document = R"(<tarvex_render_system>
<render_methods>
<method name="Gouraud">shader Gouraud transform emissive_vertex light light light</method>
<method name="GouraudDiffuse">shader GouraudDiffuse transform emissive_vertex light light light</method>
<method name="GouraudDiffuseNoLight">shader GouraudDiffuse transform emissive_vertex</method>
<method name="GouraudDiffuseClamp">shader GouraudDiffuseClamp transform emissive_vertex light light light</method>
<method name="Reflection">shader Reflection transform emissive_vertex light light light</method>
<method name="DiffuseSelfIllumination">shader GouraudDiffuseSelfIllumination transform emissive_vertex light light light</method>
<method name="DiffuseEnvironmentalReflection">shader GouraudDiffuseReflection transform emissive_vertex cubic_reflection_worldspace light light light</method>
<method name="EnvironmentalReflection">shader Reflection transform cubic_reflection_worldspace</method>
<method name="ShadowDecal">shader GouraudDiffuseClamp transform</method>
<method name="GouraudTextureBlend">shader GouraudTextureBlend transform emissive_vertex</method>
</render_methods>
<render_templates>
<template name="Gouraud"><technique name="default"><method name="Gouraud"/></technique></template>
<template name="Diffuse"><technique name="default"><method name="GouraudDiffuse"/><method name="Diffuse"/></technique></template>
<template name="Reflection"><technique name="default"><method name="Reflection"/></technique></template>
<template name="DiffuseSelfIllumination"><technique name="default"><method name="DiffuseSelfIllumination"/><method name="GouraudDiffuse"/><method name="Gouraud"/></technique></template>
<template name="DiffuseEnvironmentalReflection"><technique name="default"><method name="DiffuseEnvironmentalReflection"/><method name="Gouraud"/></technique></template>
<template name="DiffuseBump"><technique name="default"><method name="GouraudDiffuse"/><method name="Gouraud"/></technique></template>
<template name="EnvironmentalReflectionBump"><technique name="default"><method name="EnvironmentalReflection"/><method name="Gouraud"/></technique></template>
<template name="EMBMDistortedSelfIllumination"><technique name="default"><method name="Gouraud"/></technique></template>
<template name="Sprite"><technique name="default"><method name="GouraudDiffuseClamp"/></technique></template>
<template name="Halo"><technique name="default"><method name="GouraudDiffuseNoLight"/></technique></template>
<template name="LineObject"><technique name="default"><method name="Gouraud"/></technique></template>
<template name="ShadowDecal"><technique name="default"><method name="ShadowDecal"/></technique></template>
<template name="Landscape"><technique name="default"><method name="GouraudTextureBlend"/><method name="GouraudDiffuse"/><method name="Gouraud"/></technique></template>
<template name="Text"><technique name="default"><method name="GouraudDiffuse"/></technique></template>
</render_templates>
</tarvex_render_system>
)";

namespace {

constexpr float largest_float = std::numeric_limits<float>::max();

// Text of the element and all its descendants' text, in order.
std::string element_text(const XMLNode& element)
{
    return element.inner_text();
}

} // namespace

RenderMethodDatabase::RenderMethodDatabase()
{
    // Index 0 is taken before a document can add a technique, so it matches the initial technique
    // of a RenderSettings record. Other names get the next free index in rebuild.
    techniques_[idstring("default")] = 0;
    // These are the names accepted after the word "shader" in a method definition. The ids are not
    // contiguous: 9 is followed by 11.
    const std::pair<const char*, std::int32_t> shaders[] = {
        {"White", 0},
        {"Gouraud", 1},
        {"GouraudDiffuse", 2},
        {"GouraudDiffuseClamp", 3},
        {"SelfIllumination", 4},
        {"GouraudDiffuseSelfIllumination", 5},
        {"Reflection", 6},
        {"GouraudDiffuseReflection", 7},
        {"GouraudTextureBlend", 8},
        {"PerPixelDiffuse1", 9},
        {"PerPixelCubicReflection", 11},
        {"SelfIlluminationEMBMDistorted", 12},
    };
    for (const auto& [name, id] : shaders)
        shader_ids_[idstring(name)] = id;
    provider_ids_ = {
        {"transform", 0}, {"light", 1}, {"emissive_vertex", 2}, {"cubic_reflection_worldspace", 3}};
}

RenderMethodDatabase::~RenderMethodDatabase()
{
    // With no documents left, the rebuild finds no name in use, so it empties templates_ and
    // methods_ and makes its usual device call while the members still exist. load_order_ has to
    // be cleared before that, because its pointers refer to entries of documents_ that are already
    // gone.
    documents_.clear();
    load_order_.clear();
    rebuild();
    ++revision_;
}

void RenderMethodDatabase::load_text(const std::string& text, const std::string& document_name,
                                     bool permanent)
{
    XMLDocument document;
    if (!document.parse_memory(text))
        return;
    load_root(document.root(), idstring(document_name), permanent);
}

void RenderMethodDatabase::load_document(const std::string& file_name, bool permanent)
{
    const idstring name(file_name);
    auto found = documents_.find(name);
    if (found != documents_.end()) {
        // A document that is already loaded only moves to the end of the load order. Its stored
        // permanent flag stays as it was, since the argument counts for a first load only.
        append_to_load_order(&found->second);
        rebuild();
        ++revision_;
        return;
    }
    XMLDocument document;
    if (!document.load(file_name))
        return;
    load_root(document.root(), name, permanent);
}

void RenderMethodDatabase::unload_document(const std::string& file_name)
{
    const idstring name(file_name);
    auto found = documents_.find(name);
    if (found == documents_.end() || found->second.permanent)
        return;
    // The pointer must leave the load order before the map entry is erased, otherwise the rebuild
    // would walk into a destroyed document.
    load_order_.erase(std::remove(load_order_.begin(), load_order_.end(), &found->second), load_order_.end());
    documents_.erase(found);
    rebuild();
    ++revision_;
}

void RenderMethodDatabase::load_root(const XMLNode& root, idstring document_name, bool permanent)
{
    const XMLNode* element = &root;
    if (element->name_text() != "tarvex_render_system")
        return;
    // A known name reuses its entry, and what it already defines is not cleared: new content is
    // merged over it and the permanent flag is overwritten. Map entries keep their addresses when
    // others are added or removed, which is what allows load_order_ to hold pointers to them.
    Document& document = documents_[document_name];
    document.permanent = permanent;
    for (const XMLNode* child : element->children_of(XMLNode::elements)) {
        if (child->name_text() == "render_templates")
            parse_templates(*child, document);
        else if (child->name_text() == "render_methods")
            parse_methods(*child, document);
    }
    append_to_load_order(&document);
    rebuild();
    ++revision_;
}

void RenderMethodDatabase::append_to_load_order(Document* document)
{
    // Removing the pointer first keeps each document in the order once: loading A again turns A, B
    // into B, A, and A then takes precedence.
    load_order_.erase(std::remove(load_order_.begin(), load_order_.end(), document), load_order_.end());
    load_order_.push_back(document);
}

void RenderMethodDatabase::parse_methods(const XMLNode& element, Document& document)
{
    for (const XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name_text() != "method" || !child->has_parameter("name"))
            continue;
        const idstring name(child->parameter("name"));
        MethodDefinition& definition = document.methods[name];
        // The first definition with at least one provider stands. A repeat of the name in the same
        // document, or in a later load under the same document name, is skipped.
        if (!definition.providers.empty())
            continue;
        definition.shader_id = -1;
        std::istringstream words(element_text(*child));
        std::string word;
        bool failed = false;
        while (!failed && words >> word) {
            if (word == "shader") {
                std::string shader;
                // When "shader" is the last word, the read fails and counts as an unknown shader.
                auto id = words >> shader ? shader_ids_.find(idstring(shader)) : shader_ids_.end();
                if (id == shader_ids_.end())
                    failed = true;
                else
                    definition.shader_id = id->second;
                continue;
            }
            auto provider = provider_ids_.find(word);
            if (provider == provider_ids_.end())
                failed = true;
            else
                definition.providers.push_back(provider->second);
        }
        // One unknown word, or a text without a usable shader, drops the whole definition,
        // including the entry that the lookup by name created above. Shader id 0 is valid, so only
        // a negative id means none. For example, "shader Gouraud transform light light" is kept as
        // id 1 with providers 0, 1, 1.
        if (failed || definition.shader_id < 0)
            document.methods.erase(name);
    }
}

void RenderMethodDatabase::parse_templates(const XMLNode& element, Document& document)
{
    // Requirements are tested against the caps and settings of the global
    // render settings as they are now; before those exist every entry is
    // kept.
    const RenderSettings* settings = RenderSettings::global();
    const RequirementValues* caps = settings ? settings->caps : nullptr;
    const RequirementRecord* wanted = settings ? settings->settings : nullptr;
    for (const XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name_text() != "template" || !child->has_parameter("name"))
            continue;
        TemplateDefinition& definition = document.templates[idstring(child->parameter("name"))];
        definition.sort_value = 0;
        child->read_int_parameter(definition.sort_value, "sort_value");
        for (const XMLNode* technique : child->children_of(XMLNode::elements)) {
            if (technique->name_text() != "technique" || !technique->has_parameter("name"))
                continue;
            std::vector<MethodEntryDefinition>& entries =
                definition.techniques[idstring(technique->parameter("name"))];
            // A repeated technique replaces the earlier list instead of extending it. Starting
            // from empty also matters for lod_from below, which continues from the last entry in
            // this list.
            entries.clear();
            for (const XMLNode* method : technique->children_of(XMLNode::elements)) {
                if (method->name_text() != "method" || !method->has_parameter("name"))
                    continue;
                // Requirements are decided here, while parsing. Entries left out are not stored,
                // so a rebuild cannot bring them back when caps or settings change later; the
                // templates have to be parsed again.
                if (!requirements_hold(caps, method->parameter_or_default("required_caps", std::string())) ||
                    !requirements_hold(wanted,
                                       method->parameter_or_default("required_settings", std::string())))
                    continue;
                MethodEntryDefinition entry;
                entry.method = idstring(method->parameter("name"));
                entry.lod_to = largest_float;
                entry.has_lod_distance = method->read_float_parameter(entry.lod_to, "lod_distance");
                // A range starts where the previous kept entry ends. Limits of 20 and 60 followed
                // by an entry without a limit give ranges from -largest_float to 20, from 20 to
                // 60, and from 60 on. Entries dropped for their requirements do not take part.
                entry.lod_from = entries.empty() ? -largest_float : entries.back().lod_to;
                entries.push_back(entry);
            }
        }
    }
}

// Resolves a method name to one object per rebuild, so templates that share a name share the
// object. The most recently loaded document that defines the name supplies shader and providers,
// and a new name without a definition becomes a custom method. The names collected in `made` also
// tell rebuild which objects are still in use.
RenderMethod* RenderMethodDatabase::method_for(idstring name, std::map<idstring, RenderMethod*>& made)
{
    if (auto found = made.find(name); found != made.end())
        return found->second;
    const MethodDefinition* definition = nullptr;
    for (auto document = load_order_.rbegin(); document != load_order_.rend() && definition == nullptr;
         ++document)
        if (auto found = (*document)->methods.find(name); found != (*document)->methods.end())
            definition = &found->second;

    std::unique_ptr<RenderMethod>& slot = methods_[name];
    const bool is_custom = slot && slot->is_a(type_ids::custom_render_method);
    // An existing default object is kept and refilled below, so its address survives rebuilds
    // while the name is in use. A custom object gives way to a new default one as soon as a
    // document defines the name.
    if (!slot || (is_custom && definition != nullptr)) {
        if (definition != nullptr)
            slot = std::make_unique<DefaultRenderMethod>();
        else
            slot = std::make_unique<CustomRenderMethod>();
    }
    if (definition != nullptr && slot->is_a(type_ids::default_render_method)) {
        auto* method = static_cast<DefaultRenderMethod*>(slot.get());
        method->shader_id = definition->shader_id;
        method->providers = definition->providers;
    }
    made[name] = slot.get();
    return slot.get();
}

void RenderMethodDatabase::rebuild()
{
    std::map<idstring, bool> templates_seen;
    std::map<idstring, RenderMethod*> methods_seen;
    for (auto document = load_order_.rbegin(); document != load_order_.rend(); ++document) {
        for (const auto& [name, definition] : (*document)->templates) {
            // A name seen before was supplied by a document loaded later, and that one wins as a
            // whole: techniques of the same template in older documents are not merged in.
            if (!templates_seen.emplace(name, true).second)
                continue;
            // The vector itself is searched because template_index_ is not refreshed until the end
            // of the rebuild and does not know records added in this loop.
            auto record = std::find_if(templates_.begin(), templates_.end(),
                                       [&wanted = name](const RenderTemplate& t) { return t.name == wanted; });
            if (record == templates_.end()) {
                templates_.push_back({});
                templates_.back().name = name;
                record = templates_.end() - 1;
            }
            record->techniques.clear();
            record->sort_value = definition.sort_value;
            for (const auto& [technique, entries] : definition.techniques) {
                auto index = techniques_.find(technique);
                // A new technique gets the number of techniques known so far, so the first one
                // after "default" gets 1. Indexes are not taken back when a document goes, so one
                // stored in a settings record keeps its meaning.
                if (index == techniques_.end())
                    index =
                        techniques_.emplace(technique, static_cast<std::uint32_t>(techniques_.size())).first;
                // Index 2 needs three slots. Slots in between that the template does not define
                // stay empty, which select_render_method answers with null.
                if (record->techniques.size() < index->second + 1)
                    record->techniques.resize(index->second + 1);
                std::vector<RenderMethodEntry>& slot = record->techniques[index->second];
                slot.clear();
                for (const MethodEntryDefinition& entry : entries)
                    slot.push_back({method_for(entry.method, methods_seen), entry.has_lod_distance,
                                    entry.lod_from, entry.lod_to});
            }
        }
    }
    // Templates that no document defines any more go before the unused methods, so no remaining
    // record points at a method object freed by the next statement.
    std::erase_if(templates_, [&](const RenderTemplate& t) { return templates_seen.count(t.name) == 0; });
    std::erase_if(methods_, [&](const auto& item) { return methods_seen.count(item.first) == 0; });
    // Templates with equal sort values keep their relative order from before the sort.
    std::stable_sort(
        templates_.begin(), templates_.end(),
        [](const RenderTemplate& a, const RenderTemplate& b) { return a.sort_value < b.sort_value; });
    // Erasing and sorting both move records, so the positions can be taken only now; earlier ones
    // would lead find_template_in to the wrong template.
    template_index_.clear();
    for (std::uint32_t i = 0; i < templates_.size(); ++i)
        template_index_[templates_[i].name] = i;
    render_device_methods_changed();
}

const RenderTemplate* RenderMethodDatabase::find_template_in(idstring name) const
{
    auto found = template_index_.find(name);
    return found == template_index_.end() ? nullptr : &templates_[found->second];
}

std::int32_t RenderMethodDatabase::technique_index(idstring technique) const
{
    auto found = techniques_.find(technique);
    return found == techniques_.end() ? -1 : static_cast<std::int32_t>(found->second);
}

const RenderMethod* RenderMethodDatabase::method(idstring name) const
{
    auto found = methods_.find(name);
    return found == methods_.end() ? nullptr : found->second.get();
}

void RenderMethodDatabase::number_methods(const std::map<idstring, std::uint32_t>& shader_numbers)
{
    for (auto& [name, method] : methods_) {
        if (!method->is_a(type_ids::custom_render_method))
            continue;
        auto* custom = static_cast<CustomRenderMethod*>(method.get());
        auto number = shader_numbers.find(name);
        // A custom method missing from the map loses any earlier number, and its count goes up all
        // the same.
        custom->shader_number = number == shader_numbers.end() ? 0xffffffffu : number->second;
        ++custom->numbering_count;
    }
}

} // namespace tvx
