/*
 * Reads unit types from XML files into UnitData records, keeps the records by name, and answers
 * lookups from engine code and scripts. A folder scan passes each file to load_file, which hands
 * unit elements to load_unit; that fills a record child by child through read_child and only then
 * registers it. The extension factory turns the elements that read_child has no branch for into
 * extension descriptions, so its program has to be loaded before the scan. A registered record
 * finally gets a script member table, shared with types whose statistics blocks and extensions
 * give the same key.
 */
#include "world/units/unit_database.h"

#include "script/member_factory.h"
#include "script/script_vector.h"
#include "utility/problem_list.h"
#include "script/libraries/script_xml_node.h"
#include "utility/string_utils.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"
#include "utility/xml_node.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <set>

namespace tvx {

namespace unit_database {

// The root node exists from construction, so read_child can gather the children of several
// `script_data` elements under it, and a type without such an element still has an empty root to
// show to scripts.
UnitData::UnitData() : script_data(XMLNode::make(nullptr))
{
    script_data->set_name(script::idstring("root"));
}

// Defined here because the header only forward-declares XMLNode, while destroying the unique_ptr
// members needs the full type.
UnitData::~UnitData() = default;

} // namespace unit_database

namespace {

// "%u" as the C library reads it: leading white space, an optional sign,
// decimal digits (a minus sign wraps). False when no digit follows.
bool unit_type_scan_unsigned(const std::string& text, std::uint32_t& out)
{
    // `out` is written only on success. Text after the digits is ignored, so "12abc" gives 12.
    unsigned value = 0;
    if (std::sscanf(text.c_str(), "%u", &value) != 1)
        return false;
    out = value;
    return true;
}

// The order must match the SyncMode values, since read_child casts the index of the matching word:
// "client" is found at 3 and becomes SyncMode::client.
const char* const unit_type_sync_words[] = {"none", "spawn", "bodies", "client", "husk"};

} // namespace

UnitDatabase::UnitDatabase()
{
    // Gives read_child the built-in extension kinds before a type can be read.
    extension_factory_.register_builtin();
}

// types_ is declared before extension_factory_, so plain member destruction would end the factory
// first and the descriptions after it. Clearing the map in the body turns that order round.
UnitDatabase::~UnitDatabase()
{
    // Types go before the factory whose program their descriptions may use.
    types_.clear();
}

void UnitDatabase::create(const std::string& folder, const std::string& extension_factory)
{
    // The factory program's errors (its compilation, its `init`) and those
    // of the script classes the types name end the start: they pass to the
    // caller with the script's file and line.
    extension_factory_.load_script(extension_factory);
    // Reached only when the program loaded without an error; otherwise the exception leaves before
    // a folder is read.
    scan_folder(folder);
}

void UnitDatabase::scan_folder(const std::string& folder)
{
    // The start folder has depth 0, so folders up to 32 levels below it are read and one at level
    // 33 is noted and left out.
    scan(folder, 0);
}

void UnitDatabase::scan(const std::string& folder, int depth)
{
    // Without a virtual file system the scan ends quietly: no type is loaded and no problem is
    // noted.
    if (!Singleton<VirtualFileSystem>::exists())
        return;
    // Bounds the recursion whatever the listings return.
    if (depth > max_folder_depth) {
        problems_.push_back(folder + ": folder nested too deep; not read");
        return;
    }
    VirtualFileSystem& vfs = *VirtualFileSystem::instance();
    // Listings sorted: the first definition of a name is the same on every
    // machine.
    std::vector<std::string> folders;
    vfs.list(folders, folder, "*.*", true);
    std::sort(folders.begin(), folders.end());
    for (const std::string& sub : folders) {
        // Following these entries would read the same folder again or climb out of the tree.
        if (sub == "." || sub == "..")
            continue;
        // Recursing before the folder's own files are listed decides who wins a duplicate: a type
        // in a sub-folder is kept over one of the same name in the parent.
        scan(normalize_path(folder + "/" + sub, false, false), depth + 1);
    }
    std::vector<std::string> files;
    vfs.list(files, folder, "u_*.xml", false);
    std::sort(files.begin(), files.end());
    for (const std::string& file : files)
        load_file(normalize_path(folder + "/" + file, false, false));
}

void UnitDatabase::load_file(const std::string& path)
{
    // The document lives only for this call, which is why read_child copies the `mover` and `mass`
    // elements that a type keeps.
    XMLDocument document;
    if (!load_xml_noting_problems(document, path, problems_))
        return;
    const XMLNode& root = document.root();
    const script::idstring unit_tag("unit");
    if (root.name() == unit_tag) {
        load_unit(root, path);
    } else if (root.name() == script::idstring("units")) {
        // Children of `units` with another tag are passed over without a note.
        for (XMLNode* child : root.children_of(XMLNode::elements))
            if (child->name() == unit_tag)
                load_unit(*child, path);
    } else {
        problems_.push_back(path + ": root element <" + root.name_text() + "> is neither <units> nor <unit>");
    }
}

void UnitDatabase::load_unit(const XMLNode& unit, const std::string& source)
{
    // Gives messages a place to name when the caller passed no source.
    const std::string where = source.empty() ? std::string("(unit type)") : source;
    script::idstring name;
    if (!unit.read_idstring_parameter(name, XMLKey("name"))) {
        problems_.push_back(where + ": <unit> without a name skipped");
        return;
    }
    // Tested before anything is built, so a duplicate creates no extension descriptions and leaves
    // the first type untouched.
    if (types_.count(name) != 0) {
        problems_.push_back(where + ": unit type '" + name.str() +
                            "' is defined already; this one is skipped");
        return;
    }
    // The record stays outside types_ until it is complete. If a script error escapes read_child,
    // this pointer destroys the half-read type and the name remains free.
    auto data = std::make_unique<unit_database::UnitData>();
    data->name = name;
    data->source = where;
    data->database = this;
    unit.read_idstring_parameter(data->type, XMLKey("type"));
    unit.read_float_parameter(data->skeleton_scale, XMLKey("skeleton_scale"));
    std::string text;
    // An absent attribute keeps the member's default. Text that does not scan sets the default
    // explicitly, so the result does not depend on what the failed scan left in the field.
    if (unit.read_string_parameter(text, XMLKey("radius")) && !scan_stats_number(text, data->radius))
        data->radius = 0.0f;
    if (unit.read_string_parameter(text, XMLKey("slot")) && !unit_type_scan_unsigned(text, data->slot))
        data->slot = 0;
    // Slots 0 to 63 pass. "64" is noted and becomes 0, and so does "-1", which has wrapped to a
    // huge value; "abc" has already become 0 above and gets no note.
    if (data->slot >= slot_count) {
        problems_.push_back(where + ": unit type '" + name.str() + "': slot " + std::to_string(data->slot) +
                            " is outside 0 to 63; slot 0 used");
        data->slot = 0;
    }
    if (unit.read_string_parameter(text, XMLKey("detect_slide_velocity")) &&
        !scan_stats_number(text, data->detect_slide_velocity))
        data->detect_slide_velocity = 400.0f;

    // A script class's error (in its `init`, or a class without
    // `create_extension`) leaves the reading of the types.
    for (XMLNode* child : unit.children_of(XMLNode::elements))
        read_child(*data, *child, where);
    // Copied once all children are read, because each `stats` element may add to the list.
    for (const std::string& problem : data->statsblocks.problems())
        problems_.push_back(problem);

    // Has to follow the loop over the children, which still adds nodes. From here on scripts are
    // handed this very node, shared by everyone who asks for the type.
    data->script_data->set_read_only(true);
    // Moving the unique_ptr into the map does not move the record, so this reference stays valid
    // after `data` has become null.
    unit_database::UnitData& stored = *data;
    types_.emplace(name, std::move(data));
    // The key is made from the finished block and extension lists, so the lookup cannot come
    // earlier.
    stored.method_table = find_or_build_method_table(stored);
}

// Dispatches on the tag, and a tag without a branch of its own is taken as an extension kind. List
// members grow when an element is repeated. Script errors raised while a description is built pass
// through to load_unit's caller.
void UnitDatabase::read_child(unit_database::UnitData& data, const XMLNode& child, const std::string& source)
{
    const std::string& tag = child.name_text();
    std::string text;
    if (tag == "model") {
        child.read_string_parameter(data.model, XMLKey("file"));
    } else if (tag == "ai_statemachine") {
        // The other attributes count only when `file` is present. With file="guard" and speed="2",
        // `ai` becomes "guard" and ai_parameters maps speed to "2". A key stored earlier keeps its
        // first text, since emplace does not overwrite.
        if (child.read_string_parameter(data.ai, XMLKey("file"))) {
            for (const auto& parameter : child.parameters()) {
                if (parameter.key != script::idstring("file"))
                    data.ai_parameters.emplace(parameter.key, parameter.text.str());
            }
        }
    } else if (tag == "stats") {
        data.statsblocks.load_description(child, statsblock_templates_, source);
    } else if (tag == "sounds") {
        // Sound elements of another kind are ignored without a note.
        for (XMLNode* sound : child.children_of(XMLNode::elements)) {
            const std::string& kind = sound->name_text();
            if (kind == "soundbank") {
                data.sound_banks.push_back(
                    script::idstring(std::string(sound->parameter(XMLKey("name")).view())));
            } else if (kind == "default_soundsource") {
                data.default_sound_source =
                    script::idstring(std::string(sound->parameter(XMLKey("source")).view()));
            } else if (kind == "soundsource") {
                // Assignment lets the last source given for a cue win, unlike the AI parameters
                // above, where the first stays.
                data.sound_sources[script::idstring(std::string(sound->parameter(XMLKey("cue")).view()))] =
                    script::idstring(std::string(sound->parameter(XMLKey("source")).view()));
            }
        }
    } else if (tag == "anim_state_machine") {
        child.read_idstring_parameter(data.anim, XMLKey("name"));
    } else if (tag == "script_data") {
        for (XMLNode* element : child.children_of(XMLNode::elements))
            data.script_data->add_child(*element);
    } else if (tag == "mover") {
        data.mover_elements.push_back(std::make_unique<XMLNode>(child));
    } else if (tag == "mass") {
        // Kept for the mass-unit manager, which sorts the type into its
        // containers.
        data.mass_elements.push_back(std::make_unique<XMLNode>(child));
    } else if (tag == "network") {
        // An unknown word matches nothing and leaves the mode as it was, which is `none` unless an
        // earlier element set it.
        if (child.read_string_parameter(text, XMLKey("sync"))) {
            for (std::int32_t i = 0; i < 5; ++i)
                if (text == unit_type_sync_words[i])
                    data.sync = static_cast<unit_database::SyncMode>(i);
        }
        child.read_idstring_parameter(data.remote_unit, XMLKey("remote_unit"));
        // Any word but "true" turns rotation sync off; leaving the attribute out keeps it on.
        if (child.read_string_parameter(text, XMLKey("sync_rotation")))
            data.sync_rotation = text == "true";
        for (XMLNode* block : child.children_of(XMLNode::elements))
            if (block->name_text() == "sync_statsblock")
                data.sync_statsblocks.push_back(
                    script::idstring(std::string(block->parameter(XMLKey("name")).view())));
    } else if (tag == "depends_on") {
        data.depends_on.push_back(script::idstring(std::string(child.parameter(XMLKey("unit")).view())));
    } else {
        const script::idstring kind(tag);
        // Asked separately because a null description alone would not tell an unknown kind, which
        // is noted, from a creator that declined, which is not.
        if (!extension_factory_.has_creator(kind)) {
            problems_.push_back(source + ": unit type '" + data.name.str() + "': <" + tag +
                                "> is no extension kind; ignored");
            return;
        }
        std::unique_ptr<UE_Description> description = extension_factory_.create_description(kind, child);
        if (description == nullptr)
            return;
        // Copied before the validity test, because a dropped description is destroyed on return
        // and its reports would go with it.
        for (const std::string& report : description->reports())
            problems_.push_back(report);
        if (!description->valid()) {
            problems_.push_back(source + ": unit type '" + data.name.str() + "': <" + tag +
                                "> is not a valid extension; dropped");
            return;
        }
        // The position in this list is the id by which units reach the extension. Dropped
        // descriptions take no position: if the second of three is invalid, the third gets index
        // 1.
        data.extension_descriptions.push_back(std::move(description));
    }
}

const unit_database::UnitMethodTable*
UnitDatabase::find_or_build_method_table(const unit_database::UnitData& data)
{
    // Both lists enter the key in order, because member ids are positions in them. Types with
    // blocks a, b and b, a need separate tables: id 0 means a different block in each.
    MethodTableKey key;
    key.first = data.statsblocks.names();
    for (const auto& description : data.extension_descriptions)
        key.second.emplace_back(description->name(), description->exposes_property());
    auto found = method_tables_.find(key);
    // The returned pointer stays good for the life of the database: each table sits behind its own
    // unique_ptr, and entries are never removed from the map before destruction.
    if (found != method_tables_.end())
        return found->second.get();

    using unit_database::UnitMember;
    auto table = std::make_unique<unit_database::UnitMethodTable>();
    for (std::size_t i = 0; i < key.first.size(); ++i)
        table->members.push_back(
            {key.first[i], UnitMember::Kind::statsblock_property, static_cast<std::int32_t>(i)});
    // Ids start again at 0 for extensions. Two blocks followed by a property extension and a
    // method extension give ids 0, 1, 0, 1. An extension that exposes neither adds no member but
    // still uses up its index.
    for (std::size_t i = 0; i < data.extension_descriptions.size(); ++i) {
        const UE_Description& description = *data.extension_descriptions[i];
        if (description.exposes_property())
            table->members.push_back(
                {description.name(), UnitMember::Kind::extension_property, static_cast<std::int32_t>(i)});
        else if (description.exposes_method())
            table->members.push_back(
                {description.name(), UnitMember::Kind::extension_method, static_cast<std::int32_t>(i)});
    }
    build_script_members(*table);
    // Taken before the move, after which `table` is null.
    const unit_database::UnitMethodTable* kept = table.get();
    method_tables_.emplace(std::move(key), std::move(table));
    return kept;
}

// Copies Unit's own entries, appends one entry per new member name, and hands the appended entries
// to the table for deletion.
void UnitDatabase::build_script_members(unit_database::UnitMethodTable& table)
{
    using unit_database::UnitMember;
    table.script_members = std::make_unique<script::MemberTable>(0);
    script::MemberTable& members = *table.script_members;
    // Copies the entries but not the member objects they point to, which stay shared with Unit's
    // static table.
    members.entries = StaticMemberSet<Unit>::member_table()->entries;
    // Marks where the added entries begin. If Unit had 40 entries, index 40 is the first one this
    // table owns.
    const std::size_t own = members.entries.size();
    for (const UnitMember& member : table.members) {
        // A name the table holds already (a built-in member, or a block or
        // extension of the same name) keeps its first member: a lookup
        // answers the same member on every run.
        const std::uint32_t key = member.name.index();
        if (std::any_of(members.entries.begin(), members.entries.end(),
                        [key](const auto& entry) { return entry.key == key; }))
            continue;
        const std::string name = member.name.str();
        // The id is stored with the entry, so one pair of Unit methods serves every block and
        // another every extension property; the id tells them which one is meant.
        switch (member.kind) {
        case UnitMember::Kind::statsblock_property:
            script::add_member(members, name.c_str(), &Unit::statsblock_property,
                               &Unit::set_statsblock_property, member.id);
            break;
        case UnitMember::Kind::extension_property:
            script::add_member(members, name.c_str(), &Unit::extension_property,
                               &Unit::set_extension_property, member.id);
            break;
        case UnitMember::Kind::extension_method:
            script::add_member(members, name.c_str(), &Unit::extension_method, member.id);
            break;
        }
    }
    // Starts at `own` because the entries before it belong to Unit's table; owning them here too
    // would delete them while that table still uses them.
    for (std::size_t i = own; i < members.entries.size(); ++i)
        table.owned_members.emplace_back(members.entries[i].value);
    // The entries were filled directly, so an index made over them earlier may no longer be relied
    // on.
    members.index_valid = false;
}

// The record remains owned by the database; callers must not delete it.
unit_database::UnitData* UnitDatabase::get_unit_data(script::idstring name) const
{
    const auto found = types_.find(name);
    return found == types_.end() ? nullptr : found->second.get();
}

// Walks all types and compares the category exactly. The result is empty when none matches.
std::vector<unit_database::UnitData*> UnitDatabase::get_unit_data_by_type(script::idstring type) const
{
    std::vector<unit_database::UnitData*> out;
    for (const auto& entry : types_)
        if (entry.second->type == type)
            out.push_back(entry.second.get());
    return out;
}

std::vector<unit_database::UnitData*> UnitDatabase::get_all_unit_data() const
{
    std::vector<unit_database::UnitData*> out;
    for (const auto& entry : types_)
        out.push_back(entry.second.get());
    return out;
}

std::vector<script::idstring> UnitDatabase::get_unit_types() const
{
    // The set removes duplicates and sorts. Types without a `type` attribute together add one
    // entry, the default idstring.
    std::set<script::idstring> kinds;
    for (const auto& entry : types_)
        kinds.insert(entry.second->type);
    return {kinds.begin(), kinds.end()};
}

void UnitDatabase::clear_preloaded_flags()
{
    // Only this flag is reset; `textures_loaded` keeps its value.
    for (auto& entry : types_)
        entry.second->preloaded = false;
}

void UnitDatabase::set_texture_set(const std::string& text)
{
    // Script assignments arrive here too, so the stored form is the same whoever sets it.
    texture_set_ = normalize_path(text, true, false);
}

// ---------------------------------------------------------------- script members

namespace unit_database {

UnitMethodTable::UnitMethodTable() = default;
UnitMethodTable::~UnitMethodTable() = default;

script::ScriptValue UnitData::script_statsblock(script::idstring block_name)
{
    // Each call creates a new block, so a script that changes its block does not alter the type.
    std::unique_ptr<StatsBlock> block = statsblocks.create(block_name);
    if (block == nullptr)
        return {};
    // Set before the unique_ptr lets go: from then on the script side alone is responsible for
    // deleting the block.
    block->script_owned = true;
    return script::ScriptValue(static_cast<script::LibraryHelper*>(block.release()));
}

script::ScriptValue UnitData::script_script_data()
{
    if (script_data == nullptr)
        return {};
    return script::ScriptValue(static_cast<script::LibraryHelper*>(ScriptXMLNode::wrap(script_data.get())));
}

script::ScriptValue UnitData::script_model_script_data()
{
    // Needs the database that load_unit recorded, a loader lent to it and a model name; when one
    // is missing the script gets nil and nothing is reported.
    UnitModelLoader* loader = database != nullptr ? database->model_loader() : nullptr;
    if (loader == nullptr || model.empty())
        return {};
    // A model file that cannot be read answers nil; what was wrong is
    // reported.
    const XMLNode* node = nullptr;
    // Keeps loader exceptions out of the calling script. The text goes to report_problem, as the
    // record has only a const pointer to its database and cannot add to its problem list.
    try {
        node = loader->model_script_data(model);
    } catch (const std::exception& error) {
        report_problem(source + ": unit type '" + name.str() + "': model file '" + model +
                       "' cannot be read: " + error.what());
        return {};
    }
    if (node == nullptr)
        return {};
    // The description keeps the node read-only.
    return script::ScriptValue(
        static_cast<script::LibraryHelper*>(ScriptXMLNode::wrap(const_cast<XMLNode*>(node))));
}

// Scripts use these names, so renaming one breaks them. No entry passes a setter.
void UnitData::register_members(script::MemberTable& t)
{
    using script::add_member;
    using C = UnitData;
    add_member(t, "name", &C::script_name);
    add_member(t, "preloaded", &C::script_preloaded);
    add_member(t, "model", &C::script_model);
    add_member(t, "ai", &C::script_ai);
    add_member(t, "anim", &C::script_anim);
    add_member(t, "type", &C::script_type);
    add_member(t, "radius", &C::script_radius);
    add_member(t, "scale", &C::script_scale);
    add_member(t, "statsblock", &C::script_statsblock);
    add_member(t, "script_data", &C::script_script_data);
    add_member(t, "model_script_data", &C::script_model_script_data);
}

} // namespace unit_database

namespace {

script::ScriptValue unit_database_vector_of(const std::vector<unit_database::UnitData*>& types)
{
    auto* vector = new script::ScriptVector(true);
    // Made before the vector is filled, so a script reference already holds it while elements are
    // added.
    const script::ScriptValue value(static_cast<script::LibraryHelper*>(vector));
    for (unit_database::UnitData* data : types)
        vector->push_back(script::ScriptValue(static_cast<script::LibraryHelper*>(data)));
    return value;
}

} // namespace

script::ScriptValue UnitDatabase::script_get_unit_data_by_type(script::idstring type)
{
    return unit_database_vector_of(get_unit_data_by_type(type));
}

script::ScriptValue UnitDatabase::script_get_all_unit_data()
{
    return unit_database_vector_of(get_all_unit_data());
}

script::ScriptValue UnitDatabase::script_get_unit_types()
{
    // Filled like unit_database_vector_of, but with the category texts instead of records.
    auto* vector = new script::ScriptVector(true);
    const script::ScriptValue value(static_cast<script::LibraryHelper*>(vector));
    for (script::idstring kind : get_unit_types())
        vector->push_back(script::ScriptValue(kind.str()));
    return value;
}

void UnitDatabase::register_members(script::MemberTable& t)
{
    using script::add_member;
    using C = UnitDatabase;
    // The only member here registered with a setter as well as a getter.
    add_member(t, "texture_set", &C::script_texture_set, &C::set_script_texture_set);
    add_member(t, "get_unit_data", &C::script_get_unit_data);
    add_member(t, "get_unit_data_by_type", &C::script_get_unit_data_by_type);
    add_member(t, "get_all_unit_data", &C::script_get_all_unit_data);
    add_member(t, "get_unit_types", &C::script_get_unit_types);
}

} // namespace tvx
