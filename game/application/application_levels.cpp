// The level list: the roots of the "level.xml" files of the levels folder.
#include "application/application.h"
#include "application/context.h"
#include "script/libraries/script_xml_node.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"

namespace tvx {

namespace {

// Gathers the root elements of the level.xml files in the levels folder and its direct subfolders
// under one "levels" element, which scripts get through a wrapper. Each reload empties that tree
// and scans again.
constexpr const char* default_level_base = "\\data\\levels\\";

} // namespace

tvx::ScriptXMLNode* Application::levels_xml()
{
    return tvx::ScriptXMLNode::wrap(levels_document_.get());
}

void Application::reload_levels_xml()
{
    tvx::XMLNode& root = levels_document_->root();
    root.clear();
    root.set_node_type(tvx::XMLNode::element);
    root.set_name(tvx::script::idstring("levels"));
    const std::string folder = context_ ? context_->level_base : std::string(default_level_base);
    // A file that does not load is left out and the scan goes on.
    auto append_root_of = [&root](const std::string& path) {
        tvx::XMLDocument level;
        if (level.load(path))
            root.add_child(level.root());
    };
    // Without a file system the tree stays an empty "levels" element.
    tvx::VirtualFileSystem* files = file_system();
    if (files == nullptr)
        return;
    tvx::VirtualFileSystem& vfs = *files;
    // The folder's own file comes before those of its subfolders.
    if (vfs.exists(folder + "level.xml"))
        append_root_of(folder + "level.xml");
    std::vector<std::string> names;
    vfs.list(names, folder, "*.*", true);
    for (const std::string& name : names) {
        const std::string path = folder + name;
        if (vfs.is_dir(path) && vfs.exists(path + "/level.xml"))
            append_root_of(path + "/level.xml");
    }
}

} // namespace tvx
