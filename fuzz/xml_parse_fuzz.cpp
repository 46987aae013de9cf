// Feeds arbitrary bytes to the XML text parser: any input gives a tree, a
// false result or a parse error (tvx::ErrorWithCStack, or the archive's
// std::range_error for a document cut short), never a crash, a hang or
// unbounded memory. A tree that parses must come back unchanged through the
// binary cache.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/xml_document.h"

namespace {

std::string dump(const tvx::XMLNode& node)
{
    std::string out = std::to_string(node.node_type()) + node.name_text() + node.text();
    if (node.node_type() != tvx::XMLNode::macro_definition) {
        for (const auto& p : node.parameters())
            out += " " + p.key.str() + "=" + p.text;
    } else {
        out += node.macro().name + node.macro().body;
    }
    out += "{";
    for (const tvx::XMLNode* c : node.children())
        out += dump(*c);
    return out + "}";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::XMLDocument::throw_errors = true;
    const std::string text(reinterpret_cast<const char*>(data), size);
    tvx::XMLDocument doc;
    bool parsed = false;
    try {
        parsed = doc.parse_memory(text);
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (!parsed)
        return 0;
    tvx::Archive cache("cache", new tvx::MemoryDataStore, 0, 0, true);
    doc.write_cache(cache);
    cache.set_position(0, 0);
    tvx::XMLDocument back;
    if (!back.read_cache(cache) || dump(back) != dump(doc))
        std::abort();
    return 0;
}
