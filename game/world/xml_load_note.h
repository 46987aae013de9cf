#pragma once
// Loading a content file whose failure is noted rather than thrown: the
// readers of folders of definition files skip a file that does not load and
// go on with the others.

#include <string>
#include <vector>

namespace tvx {

class XMLDocument;

// Loads `path` into `document`. When it cannot be read or is not XML, appends
// "<path>: cannot be read as XML" (with the reader's reason when it gave one)
// to `problems` and answers false.
bool load_xml_noting_problems(XMLDocument& document, const std::string& path, std::vector<std::string>& problems);

} // namespace tvx
