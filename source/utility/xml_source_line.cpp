/*
 * Finds the source line of an element. A node that carries a line answers at once; for others the
 * path of child indices up to the document is recorded, the file is parsed again into a temporary
 * document, and the same path is walked down there. Each failure on the way ends in 0.
 */
#include "utility/xml_source_line.h"

#include "utility/archive.h"
#include "utility/file_system.h"
#include "utility/singleton.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"

#include <exception>
#include <string>
#include <vector>

namespace tvx {

std::uint32_t xml_source_line(const XMLDocument& document, const XMLNode& node)
{
    if (node.line() != 0)
        return node.line();
    // The element's place: its index among its parent's elements, level by
    // level up to the root.
    std::vector<std::size_t> place;
    // Fills place from the element upwards: the third element under the document's first element
    // gives {2, 0}. A null parent before the document is reached means that the node belongs to
    // another tree.
    for (const XMLNode* at = &node; at != &document;) {
        const XMLNode* parent = at->parent();
        if (parent == nullptr)
            return 0;
        std::size_t index = 0;
        bool found = false;
        for (const XMLNode* child : parent->children_of(XMLNode::elements)) {
            if (child == at) {
                found = true;
                break;
            }
            ++index;
        }
        if (!found)
            return 0;
        place.push_back(index);
        at = parent;
    }
    FileSystem* files = document.file_system();
    if (files == nullptr && Singleton<VirtualFileSystem>::exists())
        files = VirtualFileSystem::instance();
    const std::string& path = document.path();
    if (files == nullptr || path.empty() || !files->exists(path))
        return 0;
    XMLDocument text;
    text.split_path(path);
    try {
        Archive source = files->open(path, "r");
        if (!source.has_store() || !text.parse(source))
            return 0;
    } catch (const std::exception&) {
        return 0;
    }
    const XMLNode* match = &text;
    // Goes backwards, because the outermost index was stored last.
    for (auto index = place.rbegin(); index != place.rend(); ++index) {
        const XMLNode* next = nullptr;
        std::size_t i = 0;
        for (const XMLNode* child : match->children_of(XMLNode::elements))
            if (i++ == *index) {
                next = child;
                break;
            }
        if (next == nullptr)
            return 0;
        match = next;
    }
    // The place alone proves little once the text has changed, so the name must match too.
    return match->name() == node.name() ? match->line() : 0;
}

} // namespace tvx
