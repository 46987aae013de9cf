#pragma once

// Library folders of the run-time environment: a DirectoryLibrary resolves
// dotted import names against the script files of a folder tree and loads
// each file once, into a virtual machine of its own.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "script/library.h"
#include "script/script_rte.h"

namespace tvx::script {

class ScriptRTE::DirectoryLibrary : public Library
{
  public:
    DirectoryLibrary(ScriptRTE* rte, std::string directory, Library* parent);
    ~DirectoryLibrary() override;
    DirectoryLibrary(const DirectoryLibrary&) = delete;
    DirectoryLibrary& operator=(const DirectoryLibrary&) = delete;

    // True when the name resolves to a script of the tree (the member inside
    // the script is not looked at).
    bool has(idstring name) override;
    ScriptValue script_value() override;
    // The imported value; TSError "Script error: Cant find object to import
    // (name)" when the name does not resolve or the script lacks the member.
    ScriptValue get(idstring name) override;
    void instance_counts(InstanceCounts& counts) override;

    // Resolves a dotted name: a.b.c is the member c of script b in folder a
    // when a is a folder, or the member b.c of script a when a is a script.
    bool find(const std::string& name, std::string* file = nullptr, std::string* member = nullptr);

    const std::string& directory() const { return directory_; }
    const std::map<std::string, std::pair<ScriptVM*, std::int32_t>>& loaded_files() const { return loaded_; }

  private:
    ScriptRTE* rte_;
    std::string directory_;
    std::map<std::string, std::pair<ScriptVM*, std::int32_t>> loaded_;
    std::set<std::string> loading_;
    UnionLibrary own_union_;
};

} // namespace tvx::script
