/*
 * Carries out the members of the script's File object on a VirtualFileSystem. Failures leave in
 * one of two ways: the tests, system_path, make_dir and can_write_to catch everything and answer
 * false or an empty string, while full_path, list, parse_xml, delete_file and copy_file let them
 * out as TSError through as_script_error. Opening a file does neither, as it falls back to a
 * NullScriptFile. Members that use file_system() call it inside their try block or action, so a
 * null file system takes the same way out as other failures.
 */
#include "script/libraries/script_file_system.h"

#include <exception>
#include <memory>
#include <vector>

#include "script/script_errors.h"
#include "utility/file_system.h"
#include "script/libraries/as_script_error.h"
#include "script/libraries/script_file.h"
#include "script/libraries/script_xml_node.h"
#include "utility/string_utils.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"

namespace tvx {

namespace {
constexpr std::uint32_t copy_block = 16384;
} // namespace

VirtualFileSystem* ScriptFileSystem::file_system() const
{
    if (files_ == nullptr)
        throw script::TSError("No file system");
    return files_;
}

void ScriptFileSystem::register_members(script::MemberTable& table)
{
    script::add_member(table, "open", &ScriptFileSystem::open);
    script::add_member(table, "close", &ScriptFileSystem::close);
    script::add_member(table, "exists", &ScriptFileSystem::exists);
    script::add_member(table, "is_dir", &ScriptFileSystem::is_dir);
    script::add_member(table, "system_path", &ScriptFileSystem::system_path);
    script::add_member(table, "full_path", &ScriptFileSystem::full_path);
    script::add_member(table, "list", &ScriptFileSystem::list);
    script::add_member(table, "parse_xml", &ScriptFileSystem::parse_xml);
    script::add_member(table, "make_dir", &ScriptFileSystem::make_dir);
    script::add_member(table, "delete_file", &ScriptFileSystem::delete_file);
    script::add_member(table, "copy_file", &ScriptFileSystem::copy_file);
    script::add_member(table, "can_write_to", &ScriptFileSystem::can_write_to);
}

script::ScriptValue ScriptFileSystem::open(std::string path, std::string mode)
{
    // The pointer has the common base type so that either class can be stored in it. The
    // unique_ptr owns the object until release hands it to the script value.
    std::unique_ptr<script::LibraryHelper> file;
    try {
        // files_ is passed unchecked because the ScriptFile constructor throws on null, which ends
        // in the handler below like a failed open.
        file = std::make_unique<ScriptFile>(files_, path, mode);
    } catch (...) {
        file = std::make_unique<NullScriptFile>();
    }
    return script::ScriptValue(file.release());
}

void ScriptFileSystem::close(script::ScriptValue file)
{
    // The cast by class id gives null for a value that is no ScriptFile, and only a match is
    // deleted. The static_cast relies on this test.
    script::ScriptInterface* part =
        file.type()->cast_to_class_id(file.payload(), ScriptFile::script_class_id);
    if (part != nullptr)
        delete static_cast<ScriptFile*>(part);
}

bool ScriptFileSystem::exists(std::string path)
{
    try {
        return file_system()->exists(path);
    } catch (...) {
        return false;
    }
}

bool ScriptFileSystem::is_dir(std::string path)
{
    try {
        return file_system()->is_dir(path);
    } catch (...) {
        return false;
    }
}

std::string ScriptFileSystem::system_path(std::string path)
{
    try {
        return file_system()->system_path(path);
    } catch (...) {
        return std::string();
    }
}

std::string ScriptFileSystem::full_path(std::string path)
{
    return as_script_error([&] { return file_system()->full_path(path); });
}

script::ScriptVector* ScriptFileSystem::list(std::string dir, std::string pattern, bool dirs)
{
    std::vector<std::string> names;
    as_script_error([&] { file_system()->list(names, dir, pattern, dirs); });
    // Held by a unique_ptr while it is filled, so an exception in the loop frees the half-built
    // vector.
    auto result = std::make_unique<script::ScriptVector>(true);
    result->elements.reserve(names.size());
    for (const std::string& name : names)
        result->elements.emplace_back(name);
    return result.release();
}

ScriptXMLNode* ScriptFileSystem::parse_xml(std::string path)
{
    auto document = std::make_unique<XMLDocument>();
    // If loading throws, the unique_ptr deletes the document, and no script object has been made
    // for it yet.
    as_script_error([&] { document->load(path); });
    return ScriptXMLNode::owning_document(std::move(document));
}

bool ScriptFileSystem::make_dir(std::string path)
{
    try {
        return file_system()->make_dir(path);
    } catch (...) {
        return false;
    }
}

bool ScriptFileSystem::delete_file(std::string path)
{
    return as_script_error([&] { return delete_tree(path); });
}

bool ScriptFileSystem::delete_tree(const std::string& path)
{
    // Fetched before is_dir is asked, because is_dir answers false without a file system, while
    // this call throws.
    VirtualFileSystem* files = file_system();
    if (!is_dir(path))
        return files->delete_file(path);
    // The whole tree goes, however deep: its depth is bounded by the length
    // of the paths the system can reach.
    std::vector<std::string> names;
    // Two listings, with the directory flag on and off, gather the names before anything is
    // deleted, so the deletions cannot disturb a listing in progress.
    files->list(names, path, "*.*", true);
    files->list(names, path, "*.*", false);
    for (const std::string& name : names) {
        // A listed name is one component; anything else is not ours to follow.
        if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos)
            continue;
        delete_tree(path + "/" + name);
    }
    // The directory goes after its contents. Results of the inner calls are not looked at: the
    // answer is that of this last deletion.
    return files->delete_file(path);
}

bool ScriptFileSystem::copy_file(std::string from, std::string to)
{
    return as_script_error([&] {
        VirtualFileSystem* files = file_system();
        // Both paths are brought to lookup form first, so that the comparison below sees two
        // spellings of one path as equal.
        const std::string source_path = lookup_form(from);
        const std::string target = lookup_form(to);
        if (!files->exists(source_path))
            return false;
        std::string destination_path = target;
        // Copying "a/x.txt" to an existing directory "b" makes the destination x.txt inside b. A
        // target that does not exist is taken as the file name itself.
        if (files->exists(target) && files->is_dir(target))
            destination_path = join_path(target, file_name_part(source_path));
        // Opening the destination for writing would empty the source first.
        if (lookup_form(destination_path) == source_path)
            return false;
        // Two different virtual paths can lead to one host file, so the host paths are compared as
        // well. An empty host path says nothing about identity and is not compared.
        const std::string source_host = files->system_path(source_path);
        if (!source_host.empty() && source_host == files->system_path(destination_path))
            return false;

        // The source is opened first, so a source that cannot be opened leaves the destination
        // untouched.
        Archive source = files->open(source_path, "r");
        if (!source.has_store())
            return false;
        Archive destination = files->open(destination_path, "w");
        if (!destination.has_store())
            return false;
        std::vector<char> buffer(copy_block);
        while (source.position() < source.size()) {
            // The rest is kept in 64 bits and cut to one block before it is narrowed to 32. A file
            // of 40000 bytes is copied as 16384, 16384 and 7232.
            const std::int64_t left = source.size() - source.position();
            const auto count = static_cast<std::uint32_t>(left < copy_block ? left : copy_block);
            const std::int64_t before = source.position();
            source.checked_read(buffer.data(), count);
            // The bytes that arrived are measured by how far the position moved. No movement has
            // to end the loop, since its condition would stay true for ever.
            const auto got = static_cast<std::uint32_t>(source.position() - before);
            if (got == 0)
                return false;
            destination.checked_write(buffer.data(), got);
            // A short block is still written, then the copy is reported as failed.
            if (got < count)
                return false;
        }
        return true;
    });
}

bool ScriptFileSystem::can_write_to(std::string path)
{
    try {
        VirtualFileSystem* files = file_system();
        std::string target = path;
        // Remembers whether the file was there before the probe, since only a file the probe
        // itself made may be deleted afterwards.
        bool existed = files->exists(target);
        if (existed && files->is_dir(target)) {
            target = target + "/" + test_file_name;
            // A file of that name that is already there is the user's.
            existed = files->exists(target);
        }
        {
            // Append mode keeps the contents of an existing file. The inner block closes the
            // archive before the deletion below.
            Archive probe = files->open(target, "a");
        }
        if (!existed)
            delete_tree(target);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace tvx
