#pragma once
// The render-method database: render-system documents (XML root
// `tarvex_render_system`) merged into one table of render templates.
//
// Documents are loaded in order; a later document's definition of a
// template or method takes precedence. Every change of the loaded documents
// rebuilds the template records (whose addresses then change) and
// increments `revision`, which users that cache records compare. The
// database owns the render-method objects. Nothing here raises errors for
// bad content: unknown words drop a method definition, entries whose
// requirements fail are left out; XML syntax errors pass through.

#include "render/render_method.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class XMLNode;
struct RequirementRecord;

// The built-in render-system document, loaded under "render_methods.h".
extern const char* const built_in_render_system_document;

class RenderMethodDatabase
{
  public:
    RenderMethodDatabase();
    ~RenderMethodDatabase();
    RenderMethodDatabase(const RenderMethodDatabase&) = delete;
    RenderMethodDatabase& operator=(const RenderMethodDatabase&) = delete;

    // Parses a document held in memory under the document name.
    void load_text(const std::string& text, const std::string& document_name, bool permanent);
    // Loads a document file through the virtual file system; a document of
    // that name that is already loaded is not read again but takes
    // precedence over all others. A missing file does nothing.
    void load_document(const std::string& file_name, bool permanent);
    // Removes a loaded document unless it is permanent; unknown names do
    // nothing.
    void unload_document(const std::string& file_name);
    // Parses an already-read document root; a root that is not
    // `tarvex_render_system` does nothing.
    void load_root(const XMLNode& root, script::idstring document_name, bool permanent);

    // The template of a name, or null when no loaded document defines it.
    const RenderTemplate* find_template_in(script::idstring name) const;
    const RenderTemplate* find_template_in(const char* name) const
    {
        return find_template_in(script::idstring(name));
    }
    // The technique's index, or -1 when unknown.
    std::int32_t technique_index(script::idstring technique) const;
    // The method object of a name, or null.
    const RenderMethod* method(script::idstring name) const;

    // Gives every custom method its number in `shader_numbers` (or -1) and
    // counts the numbering.
    void number_methods(const std::map<script::idstring, std::uint32_t>& shader_numbers);

    std::uint32_t revision() const { return revision_; }
    const std::vector<RenderTemplate>& templates() const { return templates_; }
    bool has_document(script::idstring name) const { return documents_.count(name) != 0; }
    std::size_t document_count() const { return documents_.size(); }

  private:
    struct MethodEntryDefinition
    {
        script::idstring method;
        bool has_lod_distance = false;
        float lod_from = 0.0f;
        float lod_to = 0.0f;
    };
    struct TemplateDefinition
    {
        std::map<script::idstring, std::vector<MethodEntryDefinition>> techniques;
        std::int32_t sort_value = 0;
    };
    struct MethodDefinition
    {
        std::int32_t shader_id = -1;
        std::vector<std::uint32_t> providers;
    };
    struct Document
    {
        std::map<script::idstring, TemplateDefinition> templates;
        std::map<script::idstring, MethodDefinition> methods;
        bool permanent = false;
    };

    void parse_methods(const XMLNode& element, Document& document);
    void parse_templates(const XMLNode& element, Document& document);
    void append_to_load_order(Document* document);
    void rebuild();
    RenderMethod* method_for(script::idstring name, std::map<script::idstring, RenderMethod*>& made);

    std::uint32_t revision_ = 0;
    std::map<script::idstring, std::unique_ptr<RenderMethod>> methods_;
    std::map<script::idstring, std::uint32_t> template_index_;
    std::vector<RenderTemplate> templates_;
    std::map<script::idstring, Document> documents_;
    std::vector<Document*> load_order_;
    std::map<script::idstring, std::uint32_t> techniques_;
    std::map<script::idstring, std::int32_t> shader_ids_;
    std::map<std::string, std::uint32_t> provider_ids_;
};

} // namespace tvx
