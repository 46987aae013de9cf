// tvx::ScriptFile: a file that a script opened through File.open, with line
// and block input and output; tvx::NullScriptFile: what File.open gives when
// the open failed, with the same members doing nothing.
//
// Both belong to the scripts: they are deleted with their last script
// reference (or earlier by close). A file over the empty archive (no mount
// could open the path) reads as empty and ignores writes. Archive errors
// (a write past the end of a read-only file) reach the script as TSError.
#pragma once

#include <cstdint>
#include <string>

#include "script/script_bound.h"
#include "utility/archive.h"

namespace tvx {

class VirtualFileSystem;

class ScriptFile : public script::ScriptBound<ScriptFile>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x5D660A0A;
    static constexpr const char* script_class_name = "ScriptFile";
    static constexpr const char* script_signature_name = "ScriptFile";
    static constexpr script::ScriptRelease script_release = script::ScriptRelease::scripts;

    // Opens path through the file system; its errors pass. Without a file
    // system (null) throws TSError.
    ScriptFile(VirtualFileSystem* files, const std::string& path, const std::string& mode);
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;
    ~ScriptFile() override;

    static void register_members(script::MemberTable& table);

    void close();
    void puts(std::string text);
    std::string gets();
    bool at_end();
    std::string read();
    void write(std::string text);
    void print(const script::ScriptValueVector& args);
    void printf(const script::ScriptValueVector& args);

    Archive archive;

  private:
    void write_bytes(const std::string& bytes);
};

class NullScriptFile : public script::ScriptBound<NullScriptFile>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x173E0D80;
    static constexpr const char* script_class_name = "NullScriptFile";
    static constexpr script::ScriptRelease script_release = script::ScriptRelease::scripts;

    NullScriptFile() = default;

    static void register_members(script::MemberTable& table);

    void close() {}
    void puts(std::string) {}
    std::string gets() { return std::string(); }
    bool at_end() { return true; }
    std::string read() { return std::string(); }
    void write(std::string) {}
    void print(const script::ScriptValueVector&) {}
    void printf(const script::ScriptValueVector&) {}
};

} // namespace tvx
