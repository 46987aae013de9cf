#pragma once
// tvx::StatsBlockTemplateManager: the named template blocks that every
// statistics block of the game copies. The manager reads every file
// matching "sb_*.xml" in a folder of the virtual file system and then in its
// sub-folders (recursively, each listing in name order) and keeps one
// finished block (finalised layout, empty name) per template name; the
// first template read under a name wins.
//
// Files: a root element of any name whose "block" children (attribute
// "name") hold "var" children (attributes "name", "type" and an optional
// "default"). Type words are "number", "string", "boolean", "object",
// "list", "vector" and "map", in any case.
//
// Faulty content is skipped as the game expects (a block without a name, a
// "var" without name or type, a repeated template name; an unknown type word
// drops its whole block) and each skip is noted in problems(), naming the
// file, the block and the value, and written on standard error as it is
// found (utility/problem_list.h).
//
// tvx::StatsBlockDescriptionList: the blocks a unit type declares in its
// "stats" elements: a template, a block name and the values that differ
// from the template.

#include "utility/problem_list.h"
#include "utility/singleton.h"
#include "world/stats_blocks/stats_block.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tvx {

class VirtualFileSystem;

class XMLNode;

class StatsBlockTemplateManager : public Singleton<StatsBlockTemplateManager>
{
  public:
    // Registers the one instance and reads the folder (a path of files;
    // without a file system, null, nothing is read).
    StatsBlockTemplateManager(VirtualFileSystem* files, const std::string& folder);
    ~StatsBlockTemplateManager();

    bool has_template(script::idstring name) const;
    // The template of the name, or an empty block (no values) for an
    // unknown name. Copy it; never change it.
    const StatsBlock& find_template(script::idstring name) const;

    // Reads the "sb_*.xml" files of the folder, then its sub-folders.
    void load_statsblock_templates(const std::string& folder);

    // Reads the "block" children of one template file's root element; path
    // names the file in problems().
    void read_templates(const XMLNode& root, const std::string& path);

    // Why content was skipped, one line each ("<file>: ..."), in reading
    // order.
    const std::vector<std::string>& problems() const { return problems_.texts(); }

    // Folders nested deeper than this below the template folder are not
    // read.
    static constexpr int max_folder_depth = 32;

  private:
    void load_folder(const std::string& folder, int depth);
    void read_template_block(const XMLNode& block, const std::string& path);

    VirtualFileSystem* files_;
    std::map<std::int32_t, std::unique_ptr<StatsBlock>> templates_;
    StatsBlock default_block_;
    ProblemList problems_;
};

// Reads a number as the C format "%f" does: leading white space, an
// optional sign, then the longest number (with "inf" and "nan") in the C
// locale; the rest of the text is ignored. False when no number starts the
// text.
bool scan_stats_number(const std::string& text, float& out);

class StatsBlockDescription
{
  public:
    // A value that differs from the template: its index there and the new
    // number, text or boolean (the kind of the template's value).
    struct Setting
    {
        std::int32_t index = -1;
        std::variant<float, std::string, bool> value;

        std::int32_t kind() const { return static_cast<std::int32_t>(value.index()); }
    };

    script::idstring name;
    script::idstring template_name;
    std::vector<Setting> settings;
    // The template as it was when the description was read, which every
    // block made from the description copies; null: a block of no values.
    std::shared_ptr<const StatsBlock> template_block;
};

class StatsBlockDescriptionList
{
  public:
    // Reads one "stats" element and appends its description. Skipped (and
    // noted in problems()): an element without "block", a block name the
    // list holds already, an unknown template; inside it, a "var" without
    // "name" or "value", a name the template lacks, a value of a kind other
    // than number, string and boolean, a number that does not read, a
    // boolean other than "true" or "false". The template is looked up in
    // `templates` (null: every template is unknown); source names the file
    // in the notes.
    void load_description(const XMLNode& element, const StatsBlockTemplateManager* templates,
                          const std::string& source = std::string());

    // A new block of the first description of the name; null when none.
    std::unique_ptr<StatsBlock> create(script::idstring name) const;
    // One new block per description, in list order.
    std::vector<std::unique_ptr<StatsBlock>> create_all() const;
    std::vector<script::idstring> names() const;
    // The block a description declares: a copy of the template it was read
    // against, named, with the settings applied in order.
    static std::unique_ptr<StatsBlock> create_block(const StatsBlockDescription& description);

    const std::vector<StatsBlockDescription>& descriptions() const { return descriptions_; }
    const std::vector<std::string>& problems() const { return problems_; }

  private:
    std::vector<StatsBlockDescription> descriptions_;
    std::vector<std::string> problems_;
};

} // namespace tvx
