// tvx::script::ContainersLibrary: the script global through which scripts
// create vectors, lists, maps, bit fields and timed-callback lists (the
// application registers one instance as "C_Containers" and "Containers").
// Everything it creates is script-owned. Scripts never delete the library.
#pragma once

#include <cstdint>
#include <string>

#include "script/library.h"
#include "script/script_bit_field.h"
#include "script/script_bound.h"
#include "script/script_list.h"
#include "script/script_map.h"
#include "script/script_tc_list.h"
#include "script/script_vector.h"

namespace tvx::script {

class ContainersLibrary : public ScriptBound<ContainersLibrary>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x407C755B;
    static constexpr const char* script_class_name = "ContainersLibrary";
    static constexpr ScriptTypeTest script_type_test = ScriptTypeTest::cast_only;

    ContainersLibrary() = default;
    ContainersLibrary(const ContainersLibrary&) = delete;
    ContainersLibrary& operator=(const ContainersLibrary&) = delete;
    ~ContainersLibrary() override = default;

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
