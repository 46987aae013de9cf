// tvx::script::ContainersLibrary: the script global through which scripts
// create vectors, lists, maps, bit fields and timed-callback lists (the
// application registers one instance as "C_Containers" and "Containers").
// Everything it creates is script-owned. Scripts never delete the library.
#pragma once

#include <cstdint>
#include <string>

#include "script/library.h"
#include "script/script_bit_field.h"
#include "script/script_list.h"
#include "script/script_map.h"
#include "script/script_tc_list.h"
#include "script/script_vector.h"
#include "script/static_member_set.h"

namespace tvx::script {

class ContainersLibrary : public LibraryHelper, public StaticMemberSet<ContainersLibrary>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x407C755B;
    static constexpr const char* script_class_name = "ContainersLibrary";

    ContainersLibrary() = default;
    ContainersLibrary(const ContainersLibrary&) = delete;
    ContainersLibrary& operator=(const ContainersLibrary&) = delete;
    ~ContainersLibrary() override = default;

    ScriptInterface* cast(std::uint32_t class_id) override;
    std::string type_name() override;
    MemberTable* member_set() override;
    static void register_members(MemberTable& table);

    ScriptTCList* callback_handler();
    ScriptBitField* bit_field(const ScriptValueVector& args);
    ScriptVector* vector(const ScriptValueVector& args);
    // (from, to) or (from, to, step); any other count gives an empty vector.
    ScriptVector* range(const ScriptValueVector& args);
    ScriptList* list(const ScriptValueVector& args);
    ScriptMap* map(const ScriptValueVector& args);
};

} // namespace tvx::script
