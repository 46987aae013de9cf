/*
 * Resolves dotted import names against a folder's tree of script names and gives each script found
 * a virtual machine of its own. The name trees sit in one cache shared by the whole process and
 * keyed by folder text, while the machines belong to the library that loaded them. An import goes
 * from find, which picks the script and the rest of the name, to get, which loads and runs the
 * script on first use and then reads the member from its machine. Each machine runs over bytes
 * owned by a code table slot, so the slot is held for as long as the machine lives.
 */
#include "script/script_rte_directory_library.h"

#include <memory>

#include "script/script_vm.h"
#include "utility/virtual_file_system.h"

namespace tvx::script {

namespace {

// The names of a folder: a null entry names a script, any other entry the
// tree of a sub-folder.
struct NameTree
{
    std::map<std::string, std::unique_ptr<NameTree>> entries;
};

std::map<std::string, std::unique_ptr<NameTree>>& tree_cache()
{
    // Allocated once and never destroyed, so the cache stays usable while other static objects are
    // torn down.
    static auto* cache = new std::map<std::string, std::unique_ptr<NameTree>>();
    return *cache;
}

// Every sub-folder is entered, however deep. The data folder's tree does not
// list a folder met again through a link, and bundle indexes and aliases are
// depth-bounded, so the walk ends with the folders that are there.
void build_tree(FileSystem& fs, const std::string& folder, NameTree& tree)
{
    std::vector<std::string> files;
    fs.list(files, folder, "*.tsf;*.txe", false);
    for (const std::string& name : files) {
        const std::size_t dot = name.find_last_of('.');
        // Dropping the extension merges a source and its compiled form: "menu.tsf" and "menu.txe"
        // both become the entry "menu".
        tree.entries[dot == std::string::npos ? name : name.substr(0, dot)] = nullptr;
    }
    std::vector<std::string> folders;
    fs.list(folders, folder, "*", true);
    for (const std::string& name : folders) {
        // Scripts were entered first, so a script hides a sub-folder of the same name. Skipping
        // names with a leading dot also keeps "." and ".." out of the recursion.
        if (name.empty() || name[0] == '.' || tree.entries.count(name) != 0)
            continue;
        auto sub = std::make_unique<NameTree>();
        build_tree(fs, folder + name + "\\", *sub);
        tree.entries[name] = std::move(sub);
    }
}

// The tree is stored only once fully built, so a listing that throws leaves no half-filled entry.
// Script files added to the folder later stay unseen until the cache is cleared.
const NameTree& tree_of(VirtualFileSystem& files, const std::string& folder)
{
    auto& cache = tree_cache();
    auto it = cache.find(folder);
    if (it != cache.end())
        return *it->second;
    auto tree = std::make_unique<NameTree>();
    build_tree(files, folder, *tree);
    return *(cache[folder] = std::move(tree));
}

[[noreturn]] void cant_import(const std::string& name)
{
    throw TSError("Script error: Cant find object to import (" + name + ")");
}

} // namespace

// References handed out by tree_of dangle after this, so it must not run while a name is being
// resolved.
void ScriptRTE::forget_directory_trees()
{
    tree_cache().clear();
}

ScriptRTE::DirectoryLibrary::DirectoryLibrary(ScriptRTE* rte, std::string directory, Library* parent)
    : rte_(rte), directory_(std::move(directory))
{
    // Scripts of this folder run over the union, which lets them import each other as well as
    // names from the parent.
    own_union_.add_library(this);
    if (parent)
        own_union_.add_library(parent);
}

ScriptRTE::DirectoryLibrary::~DirectoryLibrary()
{
    for (auto& [file, entry] : loaded_) {
        // The machine ran over the slot's code bytes, so it goes before the slot is released.
        delete entry.first;
        rte_->release_slot(entry.second);
    }
}

// Walks one component per step, going down through folders until a script is met. With folder gui
// holding script menu, "gui.menu.open.x" gives file "gui\menu" and member "open.x". The outputs
// are written only on success.
bool ScriptRTE::DirectoryLibrary::find(const std::string& name, std::string* file, std::string* member)
{
    const NameTree* tree = &tree_of(rte_->file_system(), directory_);
    std::string rest = name;
    std::string path;
    while (!rest.empty()) {
        const std::size_t dot = rest.find('.');
        const std::string component = rest.substr(0, dot);
        rest = dot == std::string::npos ? std::string() : rest.substr(dot + 1);
        path = path.empty() ? component : path + "\\" + component;
        auto it = tree->entries.find(component);
        if (it == tree->entries.end())
            return false;
        if (!it->second) {
            if (file)
                *file = path;
            if (member)
                *member = rest;
            return true;
        }
        tree = it->second.get();
    }
    // The name was empty or ended on a folder, which cannot be imported by itself.
    return false;
}

bool ScriptRTE::DirectoryLibrary::has(idstring name)
{
    return find(name.str());
}

ScriptValue ScriptRTE::DirectoryLibrary::script_value()
{
    return ScriptValue();
}

ScriptValue ScriptRTE::DirectoryLibrary::get(idstring name)
{
    const std::string text = name.str();
    std::string file, member;
    if (!find(text, &file, &member))
        cant_import(text);

    auto it = loaded_.find(file);
    if (it == loaded_.end()) {
        // The two parts are joined without a separator, so a non-empty directory_ must end in one.
        // A load that throws here leaves loaded_ unchanged.
        const std::int32_t slot = rte_->load(directory_ + file);
        auto* vm = new ScriptVM(&own_union_);
        rte_->retain_slot(slot);
        // Entered before the script runs, so an import cycle that comes back to this file finds
        // the machine, still partly run, instead of loading the file again.
        it = loaded_.emplace(file, std::make_pair(vm, slot)).first;
        loading_.insert(file);
        try {
            const CodeRecord& record = rte_->code_record(slot);
            vm->run(record.code.get(), record.code_size);
        } catch (...) {
            // The message is made while the code is still loaded; then the
            // failed file is forgotten, so the next import reads it again.
            std::string message;
            bool vm_error = false;
            try {
                // Rethrowing inside the handler sorts the exception by type: a VMError is turned
                // into an Error with its position, and anything else goes on unchanged through the
                // last throw.
                throw;
            } catch (const VMError& error) {
                message = rte_->error_position(error);
                vm_error = true;
            } catch (...) {
            }
            loading_.erase(file);
            loaded_.erase(file);
            delete vm;
            rte_->release_slot(slot);
            if (vm_error)
                throw Error(message);
            throw;
        }
        loading_.erase(file);
    }

    ScriptVM* vm = it->second.first;
    if (member.empty())
        return vm->script_value();
    const idstring member_id(member);
    // Tested first so that a missing member is reported under the full dotted name the script
    // asked for.
    if (!vm->has(member_id))
        cant_import(text);
    return vm->get(member_id);
}

void ScriptRTE::DirectoryLibrary::instance_counts(InstanceCounts& counts)
{
    for (auto& [file, entry] : loaded_)
        entry.first->instance_counts(counts);
}

} // namespace tvx::script
