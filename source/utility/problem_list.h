#pragma once
// Problems found while content files are read. A reader that skips, repairs
// or refuses part of a definition file (a unit type, a render layer, a
// statistics-block template, a decal type, a texture-generator effect, a
// state machine, a body, a world file) keeps the reason in a ProblemList,
// one text per problem naming the file and the element. Recording a problem
// also hands it at once to the problem reporter, which writes it as one line
// on standard error: whoever runs the game sees what was left out and where,
// whether or not anything later asks the reader for its list. Whether the
// reading goes on after a problem is the reader's business.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tvx {

class VirtualFileSystem;
class XMLDocument;

// Receives every problem recorded. The default writes the text and a line
// feed to standard error.
using ProblemReporter = std::function<void(const std::string& problem)>;

// Installs a reporter and returns the one it replaces; an empty function
// restores the default.
ProblemReporter set_problem_reporter(ProblemReporter reporter);

// Hands one problem to the reporter.
void report_problem(const std::string& problem);

// The forms in which a problem text names a line of a content file. The
// readers of one kind of file keep to one form; `colon` is the common one.
enum class LineForm
{
    colon,   // "units/tank.xml: line 4"
    bracket, // "units/tank.xml (line 4)"
    number,  // "units/tank.xml (4)", as the XML reader names its own errors
};

// `where` (a file, or a thing in one) followed by the line in the form.
// Line 0 (an element that was not read from a file) gives `where` alone.
std::string line_place(std::string_view where, std::size_t line, LineForm form = LineForm::colon);

// The problems one reader found, in the order found.
class ProblemList
{
  public:
    using const_iterator = std::vector<std::string>::const_iterator;

    // Keeps the problem and reports it.
    void push_back(std::string problem);
    // Keeps a problem that another list has reported already (a reader
    // gathering the problems of a reader it used).
    void keep_reported(std::string problem) { texts_.push_back(std::move(problem)); }
    void clear() { texts_.clear(); }

    const std::vector<std::string>& texts() const { return texts_; }
    bool empty() const { return texts_.empty(); }
    std::size_t size() const { return texts_.size(); }
    const std::string& operator[](std::size_t i) const { return texts_[i]; }
    const std::string& back() const { return texts_.back(); }
    const_iterator begin() const { return texts_.begin(); }
    const_iterator end() const { return texts_.end(); }

  private:
    std::vector<std::string> texts_;
};

// Loads a content file whose failure is noted rather than thrown, for
// readers that skip a file that does not load and go on with the others.
// When `path` cannot be read or is not XML, records "<path>: cannot be read
// as XML" (with the reader's reason, "file (line): message", when it gave
// one) in `problems` and answers false.
bool load_xml_noting_problems(XMLDocument& document, const std::string& path, ProblemList& problems);

// The definition files matching `pattern` (e.g. "e_*.xml") in `folder` and
// in each of its sub-folders of the files: the folder's own files first,
// then each sub-folder's, every list sorted by name. Empty without files
// (null).
std::vector<std::string> definition_files_in(VirtualFileSystem* files, const std::string& folder,
                                             const char* pattern);

} // namespace tvx
