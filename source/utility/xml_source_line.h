#pragma once
// Lines of elements of loaded XML documents for problem texts. A document
// read from its parse cache knows no lines (the cache holds none): the
// file's text is then read again, and the element found at the same place
// in it gives the line.

#include <cstdint>

namespace tvx {

class XMLDocument;
class XMLNode;

// The line of `node`, an element of `document`, in the document's file. 0
// when the node is not the document's, or the text cannot be read or no
// longer has an element of that name at that place.
std::uint32_t xml_source_line(const XMLDocument& document, const XMLNode& node);

} // namespace tvx
