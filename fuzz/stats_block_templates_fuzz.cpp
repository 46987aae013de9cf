// Statistics-block template files: any text is written as
// "data/sb/sb_fuzz.xml" and read as the application reads its template
// folder at start-up (StatsBlockTemplateManager over the folder). Faulty
// content is skipped and noted in the manager's problems, never thrown.
// Every `block` name of the input is then looked up; each template found
// is copied as the game's blocks are made, compared with its copy, read by
// index and by name, and its `stats` elements (the descriptions unit types
// declare) are read against the templates and make their blocks: never a
// crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/temp_data_folder.h"
#include "script/script_value.h"
#include "utility/xml_document.h"
#include "world/stats_blocks/stats_block.h"
#include "world/stats_blocks/stats_block_templates.h"

namespace {

using tvx::script::idstring;

// The elements of the document, depth first, up to a bound.
std::vector<const tvx::XMLNode*> stats_template_elements(const tvx::XMLNode& root)
{
    std::vector<const tvx::XMLNode*> out;
    std::vector<const tvx::XMLNode*> stack{&root};
    while (!stack.empty() && out.size() < 256) {
        const tvx::XMLNode* node = stack.back();
        stack.pop_back();
        out.push_back(node);
        for (const tvx::XMLNode* child : node->children_of(tvx::XMLNode::elements))
            stack.push_back(child);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::XMLDocument::throw_errors = true;
    tvx::XMLDocument::includes_enabled = false;
    FuzzDataFolder::instance().write("data/sb/sb_fuzz.xml", data, size);
    tvx::StatsBlockTemplateManager templates(&fuzz::mounted_data_folder("fuzz_data"), "data\\sb");

    // The elements again, for the names to look up; a text that is no XML
    // was only noted by the manager.
    tvx::XMLDocument document;
    try {
        if (!document.parse_memory(std::string(reinterpret_cast<const char*>(data), size)))
            return 0;
    } catch (const std::exception&) {
        return 0;
    }
    tvx::StatsBlockDescriptionList descriptions;
    for (const tvx::XMLNode* element : stats_template_elements(document.root())) {
        if (element->name_text() == "stats") {
            descriptions.load_description(*element, &templates, "fuzz.xml");
            continue;
        }
        if (element->name_text() != "block")
            continue;
        const idstring name = element->idstring_parameter("name", idstring());
        const tvx::StatsBlock& found = templates.find_template(name);
        if (!templates.has_template(name) && found.value_count() != 0)
            std::abort(); // an unknown name answers the empty block
        tvx::StatsBlock copy(found);
        copy.compare(found);
        for (std::int32_t i = 0; i < copy.value_count(); ++i) {
            tvx::script::ScriptValue value = copy.get_value(i);
            copy.set_value(i, value);
            copy.find_value(copy.value_name(i));
            copy.get_number_by_name(copy.value_name(i));
            copy.get_string_by_name(copy.value_name(i));
        }
        copy.assign(found);
    }
    std::vector<std::unique_ptr<tvx::StatsBlock>> blocks = descriptions.create_all();
    for (idstring name : descriptions.names())
        descriptions.create(name);
    return 0;
}
