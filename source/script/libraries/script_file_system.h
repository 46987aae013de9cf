// tvx::ScriptFileSystem: the script global "File". Its members wrap the
// virtual file system: opening files (ScriptFile, or NullScriptFile when the
// open fails), existence tests, paths, listings, directories, recursive
// deletion, copying and XML parsing. Every path goes through the virtual
// file system, which refuses paths that would leave their mount ("..",
// drive letters, absolute host paths) as not found.
#pragma once

#include <cstdint>
#include <string>

#include "script/library.h"
#include "script/script_bound.h"
#include "script/script_vector.h"

namespace tvx {

class ScriptXMLNode;
class VirtualFileSystem;

class ScriptFileSystem : public script::ScriptBound<ScriptFileSystem>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xCBB1A6DC;
    static constexpr const char* script_class_name = "ScriptFileSystem";
    // The name of the file can_write_to creates in a directory.
    static constexpr const char* test_file_name = "__pelm_test_file.txt";

    // Every member works on files; without them (null) each member fails
    // with "No file system" (open gives a NullScriptFile).
    explicit ScriptFileSystem(VirtualFileSystem* files) : files_(files) {}
    ScriptFileSystem(const ScriptFileSystem&) = delete;
    ScriptFileSystem& operator=(const ScriptFileSystem&) = delete;

    static void register_members(script::MemberTable& table);

    // A ScriptFile, or a NullScriptFile when opening throws; never throws.
    script::ScriptValue open(std::string path, std::string mode);
    // Deletes a ScriptFile; any other value is left alone.
    void close(script::ScriptValue file);
    bool exists(std::string path);
    bool is_dir(std::string path);
    // The host path; "" on failure.
    std::string system_path(std::string path);
    std::string full_path(std::string path);
    // A new script-owned vector of lower-case names.
    script::ScriptVector* list(std::string dir, std::string pattern, bool dirs);
    // The root of the file's tree; the root owns the document.
    ScriptXMLNode* parse_xml(std::string path);
    bool make_dir(std::string path);
    // Deletes a file, or a directory with everything below it.
    bool delete_file(std::string path);
    // Copies a file onto a file, or into a directory under its own name.
    // False when the source is missing, source and destination are one
    // file, or a side cannot be opened or read.
    bool copy_file(std::string from, std::string to);
    // Whether a file can be created or opened for appending at the path
    // (a directory: a test file in it). Leaves existing files as they were.
    bool can_write_to(std::string path);

  private:
    VirtualFileSystem* file_system() const;
    bool delete_tree(const std::string& path);

    VirtualFileSystem* files_;
};

} // namespace tvx
