// Unit-type files: any text is written as "data/units/u_fuzz.xml" and read
// as the application reads the unit types at start-up
// (UnitDatabase::create over the units folder), with the statistics-block
// templates of a fixed "sb_*.xml" file in place ("health": hp, title,
// alive; "gear": items, spot, tags, owner). Faulty content is skipped and
// noted in the database's problems, never thrown. Every type read then
// makes its statistics blocks and answers its script members: never a
// crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/temp_data_folder.h"
#include "script/script_value.h"
#include "utility/xml_document.h"
#include "world/stats_blocks/stats_block.h"
#include "world/stats_blocks/stats_block_templates.h"
#include "world/units/unit_database.h"

namespace {

using tvx::script::idstring;

tvx::StatsBlockTemplateManager& unit_types_fuzz_templates()
{
    static tvx::StatsBlockTemplateManager* templates = [] {
        FuzzDataFolder::instance().write(
            "data/sb/sb_fuzz.xml",
            "<templates>"
            "<block name='health'><var name='hp' type='number' default='100'/>"
            "<var name='title' type='string' default='Knight'/><var name='alive' type='boolean' "
            "default='true'/>"
            "</block>"
            "<block name='gear'><var name='items' type='list'/><var name='spot' type='vector'/>"
            "<var name='tags' type='map'/><var name='owner' type='object'/></block>"
            "</templates>");
        return new tvx::StatsBlockTemplateManager(&fuzz::mounted_data_folder("fuzz_data"), "data\\sb");
    }();
    return *templates;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::XMLDocument::throw_errors = true;
    tvx::XMLDocument::includes_enabled = false;
    const tvx::StatsBlockTemplateManager& templates = unit_types_fuzz_templates();
    FuzzDataFolder::instance().write("data/units/u_fuzz.xml", data, size);

    tvx::UnitDatabase database;
    database.set_statsblock_templates(&templates);
    database.create("data\\units");
    for (tvx::unit_database::UnitData* type : database.get_all_unit_data()) {
        if (type == nullptr || database.get_unit_data(type->name) != type)
            std::abort();
        std::vector<std::unique_ptr<tvx::StatsBlock>> blocks = type->statsblocks.create_all();
        for (idstring name : type->statsblocks.names()) {
            tvx::script::ScriptValue block = type->script_statsblock(name);
            (void)block;
        }
        type->script_script_data();
        database.get_unit_data_by_type(type->type);
    }
    database.get_unit_types();
    database.script_get_all_unit_data();
    database.clear_preloaded_flags();
    return 0;
}
