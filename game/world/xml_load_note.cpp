/*
 * Loads an XML document for callers that carry on past a bad file: a false answer and an exception
 * from the reader both become one noted problem.
 */
#include "world/xml_load_note.h"

#include "utility/xml_document.h"

#include <exception>

namespace tvx {

bool load_xml_noting_problems(XMLDocument& document, const std::string& path, std::vector<std::string>& problems)
{
    bool loaded = false;
    std::string why;
    try {
        loaded = document.load(path);
    } catch (const std::exception& error) {
        why = std::string(" (") + error.what() + ")";
    }
    if (!loaded)
        problems.push_back(path + ": cannot be read as XML" + why);
    return loaded;
}

} // namespace tvx
