#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "script/counted_pool.h"
#include "script/strings/id_string.h"
#include "script/library.h"
#include "script/script_runtime_error.h"

namespace tvx {
class Archive;
class VirtualFileSystem;
} // namespace tvx

namespace tvx::script {

class ScriptVM;

// Turns script names into running scripts: finds ".tsf" sources and ".txe"
// compiled files through the virtual file system, compiles or reads them into
// a shared code table, and makes a virtual machine over a chain of libraries
// (extra library, script globals, the script's "lib\" folder, the root folder).
class ScriptRTE
{
  public:
    // Mode: 0 reads compiled files and never writes them; 1 also writes them;
    // 2 writes them with a position block; 3 and 4 always compile the source
    // and write without / with a position block. Other values act as 1.
    enum Mode : std::int32_t
    {
        mode_no_write = 0,
        mode_write = 1,
        mode_write_positions = 2,
        mode_always_compile = 3,
        mode_always_compile_positions = 4,
    };

    // The error of script loading and of scripts run from native code; its
    // text names the script file and line where one is known.
    using Error = ScriptRuntimeError;
    class DirectoryLibrary;
    class ArchiveScanner;

    struct CodeRecord
    {
        std::string file;
        std::string key;
        std::unique_ptr<std::uint8_t[]> code;
        std::uint32_t code_size = 0;
        std::unique_ptr<std::map<const std::uint8_t*, std::int32_t>> positions;
    };

    class LoadedScript
    {
      public:
        LoadedScript(ScriptVM* vm, ScriptRTE* rte, std::int32_t slot);
        ~LoadedScript();
        LoadedScript(const LoadedScript&) = delete;
        LoadedScript& operator=(const LoadedScript&) = delete;

        // Runs a global function of the script with an empty call-position
        // stack; a virtual-machine error comes out as ScriptRTE::Error with
        // the script file and line in front of the message.
        ScriptValue& call(ScriptValue& out, idstring name, std::vector<ScriptValue>& args);

        ScriptVM* vm() const { return vm_; }
        ScriptRTE* rte() const { return rte_; }
        std::int32_t slot() const { return slot_; }

      private:
        friend class ScriptRTE;
        ScriptVM* vm_;
        ScriptRTE* rte_;
        std::int32_t slot_;
    };

    // Scripts and their compiled forms are read from (and written to) files.
    ScriptRTE(VirtualFileSystem& files, const std::string& root, std::int32_t mode);
    ~ScriptRTE();
    ScriptRTE(const ScriptRTE&) = delete;
    ScriptRTE& operator=(const ScriptRTE&) = delete;

    // The one environment, or null when none exists.
    static ScriptRTE* instance();

    void set_global_library(Library* library) { global_library_ = library; }
    Library* global_library() const { return global_library_; }
    std::int32_t mode() const { return mode_; }
    VirtualFileSystem& file_system() const { return files_; }
    const std::string& root() const { return root_; }
    // Set by the application on a machine with little memory; clear until
    // then.
    bool low_memory() const { return low_memory_; }
    void set_low_memory(bool on) { low_memory_ = on; }

    LoadedScript* get_library(const std::string& path, Library* extra);
    LoadedScript* get_library_from_string(const std::string& source);
    void release_library(LoadedScript* script);

    std::int32_t load(const std::string& name);
    std::int32_t compile_string(const std::string& source);
    LoadedScript* create_instance(std::int32_t slot, const std::string& path, Library* extra);

    std::string current_stack_trace() const;
    std::string current_position() const;
    std::string error_position(const VMError& error) const;
    bool find_position(const std::uint8_t* code, std::int32_t* line, std::string* file) const;

    // The VMError text that native callers of scripts receive.
    static std::string describe_error(const VMError& error);

    // The place of a scripted class (a class or an instance of one) as
    // "file(line): ": the file of its program and the first line of its
    // code, which begins with its first method; line -1 for a class without
    // methods; "???(-1): " for a value that is no class of a loaded program.
    std::string class_position(const ScriptValue& value) const;

    // The member `name` of a value that must have it. A scripted class (or
    // an instance) without it raises ScriptRTE::Error with the class's place
    // before the missing member's text; other values raise the
    // MemberNotFoundError itself.
    static ScriptValue required_class_member(const ScriptValue& value, idstring name);

    // Code table access (slot counts are the number of users of the code).
    void retain_slot(std::int32_t slot);
    void release_slot(std::int32_t slot);
    // Forgets the cached name trees of library folders (tests that build
    // folder trees of their own).
    static void forget_directory_trees();
    const CodeRecord& code_record(std::int32_t slot) const { return code_table_[slot]; }
    const CountedPool<CodeRecord>& code_table() const { return code_table_; }
    const std::map<std::string, std::int32_t>& name_map() const { return name_map_; }

  private:
    std::int32_t take_slot(const std::string& file, const std::string& key, const std::uint8_t* code,
                           std::size_t size, const std::vector<std::int32_t>* lines);
    void write_compiled(const std::string& compiled_name, const std::vector<std::uint8_t>& bytes);

    VirtualFileSystem& files_;
    Library* global_library_ = nullptr;
    std::map<std::string, std::int32_t> name_map_;
    CountedPool<CodeRecord> code_table_;
    std::map<LoadedScript*, std::vector<Library*>> instance_map_;
    std::int32_t mode_;
    std::string root_;
    bool low_memory_ = false;
};

} // namespace tvx::script
