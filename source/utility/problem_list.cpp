/*
 * Records content-reading problems and passes them on to a single process-wide reporter, which one
 * mutex guards. The XML loader turns a failed load into such a record, while the other helpers
 * word a line reference and gather definition files in a repeatable order.
 */
#include "utility/problem_list.h"

#include "utility/string_utils.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"
#include <algorithm>

#include <cstdio>
#include <exception>
#include <mutex>

namespace tvx {

namespace {

std::mutex& problem_reporter_lock()
{
    static std::mutex lock;
    return lock;
}

ProblemReporter& installed_problem_reporter()
{
    static ProblemReporter reporter;
    return reporter;
}

} // namespace

ProblemReporter set_problem_reporter(ProblemReporter reporter)
{
    std::lock_guard<std::mutex> hold(problem_reporter_lock());
    ProblemReporter previous = std::move(installed_problem_reporter());
    installed_problem_reporter() = std::move(reporter);
    return previous;
}

void report_problem(const std::string& problem)
{
    // The lock stays held while the reporter runs, so reports from several threads do not
    // interleave; a reporter must not call report_problem() or set_problem_reporter() itself,
    // since the mutex is not recursive.
    std::lock_guard<std::mutex> hold(problem_reporter_lock());
    if (const ProblemReporter& reporter = installed_problem_reporter()) {
        reporter(problem);
        return;
    }
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::fflush(stderr);
}

void ProblemList::push_back(std::string problem)
{
    // Reported before the move, which would leave no dependable text to report.
    report_problem(problem);
    texts_.push_back(std::move(problem));
}

std::string line_place(std::string_view where, std::size_t line, LineForm form)
{
    std::string text(where);
    if (line == 0)
        return text;
    const std::string number = std::to_string(line);
    switch (form) {
    case LineForm::colon:
        return text + ": line " + number;
    case LineForm::bracket:
        return text + " (line " + number + ")";
    case LineForm::number:
        return text + " (" + number + ")";
    }
    return text;
}

bool load_xml_noting_problems(XMLDocument& document, const std::string& path, ProblemList& problems)
{
    bool loaded = false;
    std::string why;
    try {
        loaded = document.load(path);
    } catch (const std::exception& error) {
        why = std::string(" (") + error.what() + ")";
    }
    // A load that returns false without throwing is recorded too, just with no reason in
    // parentheses.
    if (!loaded)
        problems.push_back(path + ": cannot be read as XML" + why);
    return loaded;
}

std::vector<std::string> definition_files_in(VirtualFileSystem* files, const std::string& folder,
                                             const char* pattern)
{
    std::vector<std::string> paths;
    if (files == nullptr)
        return paths;
    // The loop below declares its own `files`, which hides the parameter, so the file system is
    // reached through this name.
    VirtualFileSystem& vfs = *files;
    std::vector<std::string> folders{normalize_path(folder, false, false)};
    std::vector<std::string> subfolders;
    vfs.list(subfolders, folder, "*.*", true);
    std::sort(subfolders.begin(), subfolders.end());
    // Those two entries would lead back to the folder itself and to its parent.
    for (const std::string& sub : subfolders)
        if (sub != "." && sub != "..")
            folders.push_back(normalize_path(folder + "/" + sub, false, false));
    for (const std::string& each : folders) {
        std::vector<std::string> files;
        vfs.list(files, each, pattern, false);
        std::sort(files.begin(), files.end());
        for (const std::string& file : files)
            paths.push_back(normalize_path(each + "/" + file, false, false));
    }
    return paths;
}

} // namespace tvx
