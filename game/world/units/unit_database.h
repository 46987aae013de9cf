#pragma once
// tvx::UnitDatabase: every unit type of the game, read at start-up from the
// files "u_*.xml" below the units folder, and the shared method tables of
// the units of those types.
//
// A file's root is either "units", whose "unit" children are each one
// type, or a single "unit". The first definition read under a name wins;
// sub-folders are read before a folder's own files, depth first, each
// listing in name order.
//
// Faulty content is skipped as the game expects (a file that does not
// load or has another root, a "unit" without a name or with a name loaded
// already, a bad statistics block, an extension element of no known kind,
// an extension description that is not valid) and each skip is noted in
// problems(), naming the file, and written on standard error as it is found
// (utility/problem_list.h). Script errors are no content to skip: those of
// the extension factory program and of the script classes the types name
// pass to the caller.
#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "utility/problem_list.h"
#include "world/stats_blocks/stats_block_templates.h"
#include "world/units/unit_extension.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tvx {

class UnitDatabase;
class UnitModelLoader;
class XMLNode;

namespace unit_database {

// One member that a unit type adds to its units' script member table, in
// the order the table gets them: statistics-block properties first, then
// extension members.
struct UnitMember
{
    enum class Kind
    {
        statsblock_property,
        extension_property,
        extension_method,
    };
    script::idstring name;
    Kind kind = Kind::statsblock_property;
    // The statistics block or extension index the member reaches.
    std::int32_t id = 0;
};

// The members that units of the types with one method-table key share.
struct UnitMethodTable
{
    UnitMethodTable();
    ~UnitMethodTable();
    UnitMethodTable(const UnitMethodTable&) = delete;
    UnitMethodTable& operator=(const UnitMethodTable&) = delete;

    std::vector<UnitMember> members;
    // The script member table of such units: Unit's own members, then
    // these; the entries added here are owned here.
    std::unique_ptr<script::MemberTable> script_members;
    std::vector<std::unique_ptr<script::MemberFactory>> owned_members;
};

// Network sync modes of a type.
enum class SyncMode : std::int32_t
{
    none = 0,
    spawn = 1,
    bodies = 2,
    client = 3,
    husk = 4,
};

// One unit type; scripts see it as "<UnitData>".
class UnitData : public script::ScriptBound<UnitData>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x62A015FA;
    static constexpr const char* script_class_name = "UnitData";
    static void register_members(script::MemberTable& table);

    UnitData();
    ~UnitData();
    UnitData(const UnitData&) = delete;
    UnitData& operator=(const UnitData&) = delete;

    std::vector<std::unique_ptr<UE_Description>> extension_descriptions;
    script::idstring name;
    bool textures_loaded = false;
    std::string model;
    std::uint32_t slot = 0;
    std::string ai;
    std::map<script::idstring, std::string> ai_parameters;
    script::idstring anim;
    script::idstring type;
    // Element "root"; read-only once the type is loaded.
    std::unique_ptr<XMLNode> script_data;
    float radius = 0.0f;
    float detect_slide_velocity = 400.0f;
    // The mover elements, kept until movers exist to build from them.
    std::vector<std::unique_ptr<XMLNode>> mover_elements;
    // The type's `mass` elements, for the mass-unit manager.
    std::vector<std::unique_ptr<XMLNode>> mass_elements;
    float skeleton_scale = 1.0f;
    StatsBlockDescriptionList statsblocks;
    std::vector<script::idstring> sound_banks;
    script::idstring default_sound_source;
    std::map<script::idstring, script::idstring> sound_sources;
    bool preloaded = false;
    const UnitMethodTable* method_table = nullptr;
    SyncMode sync = SyncMode::none;
    bool sync_rotation = true;
    script::idstring remote_unit;
    std::vector<script::idstring> sync_statsblocks;
    std::vector<script::idstring> depends_on;
    // The file the type was read from.
    std::string source;
    // The database that read the type.
    const UnitDatabase* database = nullptr;

    // Script member adapters.
    script::idstring script_name() { return name; }
    bool script_preloaded() { return preloaded; }
    std::string script_model() { return model; }
    std::string script_ai() { return ai; }
    script::idstring script_anim() { return anim; }
    script::idstring script_type() { return type; }
    float script_radius() { return radius; }
    float script_scale() { return skeleton_scale; }
    // A new block of the type's description of that name, deleted with its
    // last script reference; nil when the type has none of that name.
    script::ScriptValue script_statsblock(script::idstring block_name);
    script::ScriptValue script_script_data();
    // The script data of the type's scene-model description, read on first
    // use; nil when that file cannot be read.
    script::ScriptValue script_model_script_data();
};

} // namespace unit_database

// The script global "UnitDatabase".
class UnitDatabase : public script::ScriptBound<UnitDatabase>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x2B3C5D61;
    static constexpr const char* script_class_name = "UnitDatabase";
    static void register_members(script::MemberTable& table);

    UnitDatabase();
    ~UnitDatabase();
    UnitDatabase(const UnitDatabase&) = delete;
    UnitDatabase& operator=(const UnitDatabase&) = delete;

    // Loads the unit extension factory program (the data folder of the run
    // followed by extension_factory, UnitExtensionFactory::load_script),
    // then reads every unit type below the folder (a virtual path). A
    // missing program is no error (script classes then find no class); the
    // script errors of the program (its compilation, its `init`) and of the
    // script classes pass to the caller, and the types read so far stay.
    void create(const std::string& folder, const std::string& extension_factory = "unit_ext\\factory");
    void scan_folder(const std::string& folder);
    void load_file(const std::string& path);
    // Reads one "unit" element; source names its file in problems().
    void load_unit(const XMLNode& unit, const std::string& source = std::string());

    // The type of the name, null when none is loaded.
    unit_database::UnitData* get_unit_data(script::idstring name) const;
    // Every type whose category equals type, in ascending name order.
    std::vector<unit_database::UnitData*> get_unit_data_by_type(script::idstring type) const;
    std::vector<unit_database::UnitData*> get_all_unit_data() const;
    std::size_t type_count() const { return types_.size(); }
    // Each distinct category once, in ascending idstring order.
    std::vector<script::idstring> get_unit_types() const;
    void clear_preloaded_flags();

    const std::string& texture_set() const { return texture_set_; }
    // Stored normalised, with a trailing separator and no leading one.
    void set_texture_set(const std::string& text);

    // Script members: vectors of types, in ascending name order, and of the
    // distinct categories as texts, in ascending idstring order.
    std::string script_texture_set() { return texture_set_; }
    void set_script_texture_set(std::string text) { set_texture_set(text); }
    unit_database::UnitData* script_get_unit_data(script::idstring name) { return get_unit_data(name); }
    script::ScriptValue script_get_unit_data_by_type(script::idstring type);
    script::ScriptValue script_get_all_unit_data();
    script::ScriptValue script_get_unit_types();

    UnitExtensionFactory& extension_factory() { return extension_factory_; }
    // The templates the types' statistics blocks are read against (null, the
    // default: every "stats" element names an unknown template). Set before
    // the types are read.
    void set_statsblock_templates(const StatsBlockTemplateManager* templates)
    {
        statsblock_templates_ = templates;
    }
    std::size_t method_table_count() const { return method_tables_.size(); }
    // The scene-model loader that reads the model files of the types (the
    // World's unit factory lends its own); null: none is read.
    UnitModelLoader* model_loader() const { return model_loader_; }
    void set_model_loader(UnitModelLoader* loader) { model_loader_ = loader; }
    const std::vector<std::string>& problems() const { return problems_.texts(); }

    // Folders nested deeper than this below the units folder are not read.
    static constexpr int max_folder_depth = 32;
    // Slot numbers a type may name; a larger one is noted and gives 0.
    static constexpr std::uint32_t slot_count = 64;

  private:
    using MethodTableKey =
        std::pair<std::vector<script::idstring>, std::vector<std::pair<script::idstring, bool>>>;

    void scan(const std::string& folder, int depth);
    void read_child(unit_database::UnitData& data, const XMLNode& child, const std::string& source);
    const unit_database::UnitMethodTable* find_or_build_method_table(const unit_database::UnitData& data);
    static void build_script_members(unit_database::UnitMethodTable& table);

    std::map<script::idstring, std::unique_ptr<unit_database::UnitData>> types_;
    UnitExtensionFactory extension_factory_;
    std::string texture_set_;
    const StatsBlockTemplateManager* statsblock_templates_ = nullptr;
    UnitModelLoader* model_loader_ = nullptr;
    std::map<MethodTableKey, std::unique_ptr<unit_database::UnitMethodTable>> method_tables_;
    ProblemList problems_;
};

} // namespace tvx
