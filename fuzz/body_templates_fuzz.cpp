// Body-template files: any text is read as the application reads its
// physics settings file (havok defaults, materials, ray types and the
// `template` elements with their bases and children). Faulty content is
// skipped without a message, so every input must read without an error.
// Every template read is then looked up with its material, and every
// attribute text is read as a ray-type list: never a crash or a hang, and
// the ray-type registry never holds more than 32 names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "physics/body_template.h"
#include "utility/xml_document.h"
#include "support/xml_fuzz_document.h"

namespace {

// The elements of the document, depth first, up to a bound.
std::vector<const tvx::XMLNode*> body_template_elements(const tvx::XMLNode& root)
{
    std::vector<const tvx::XMLNode*> out;
    std::vector<const tvx::XMLNode*> stack{&root};
    while (!stack.empty() && out.size() < 512) {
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
    tvx::XMLDocument document;
    if (!parse_fuzz_document(document, data, size))
        return 0;
    tvx::BodyTemplateDatabase database;
    database.set_editor_mode(size % 2 == 1);
    database.read(document.root());

    for (const auto& [name, body_template] : database.templates) {
        const tvx::BodyTemplate* found = database.find_template(name);
        if (found != body_template.get())
            std::abort();
        database.material_density(found->material_index);
    }
    for (const tvx::XMLNode* element : body_template_elements(document.root())) {
        for (const char* key : {"name", "template", "material", "add_ray_type", "ray_types"}) {
            std::string value;
            if (!element->read_string_parameter(value, key))
                continue;
            database.material_index(value);
            std::uint32_t include = 0, exclude = 0;
            database.ray_type_masks(value, include, exclude);
            database.ray_type_mask(value);
        }
    }
    if (database.ray_types.size() > 32)
        std::abort();
    return 0;
}
