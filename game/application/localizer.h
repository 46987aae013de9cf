#pragma once
// The script-visible table of localised texts (script global "Localizer").
// Scripts load string files (XML: direct `string` children of the root with
// `id` and `value`) and look texts up by idstring key; the GUI looks its
// texts up the same way from native code.

#include "script/library.h"
#include "script/static_member_set.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace tvx {

class Localizer : public tvx::script::LibraryHelper, public tvx::script::StaticMemberSet<Localizer>
{
  public:
    Localizer() = default;
    Localizer(const Localizer&) = delete;
    Localizer& operator=(const Localizer&) = delete;
    ~Localizer() override = default;

    std::string type_name() override { return "<Localizer>"; }
    tvx::script::MemberTable* member_set() override { return member_table(); }
    static void register_members(tvx::script::MemberTable& table);

    // Loads a string file once per path (exact text); false when it cannot
    // be loaded (nothing is recorded then). Reader errors pass through.
    bool load(const std::string& path);
    // The text under key, or a shared empty string.
    const std::string& lookup(tvx::script::idstring key);
    void flush();

    const std::map<std::uint32_t, std::string>& strings() const { return strings_; }
    const std::set<std::string>& loaded_files() const { return loaded_files_; }

  private:
    std::map<std::uint32_t, std::string> strings_;
    std::set<std::string> loaded_files_;
};

} // namespace tvx
