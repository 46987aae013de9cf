/*
 * Keeps loaded shader libraries in a map by path key and in a list by load order, and builds from
 * them the table that turns numbers into shaders. Loading, removing and clearing change both
 * containers together and then rebuild the table. Each entry owns the object database its library
 * lives in, so dropping the entry ends the library's shader pointers too.
 */
#include "d3d9/shader_library_registry.h"

#include "scene/object_database.h"
#include "utility/archive.h"
#include "utility/string_utils.h"
#include "utility/virtual_file_system.h"

#include <algorithm>
#include <stdexcept>

namespace tvx::wd3d {

ShaderLibraryRegistry::ShaderLibraryRegistry(DeviceShaderMaker* maker, ObjectFactoryRegistry* types, Opener opener,
                                             Numbering numbering)
    : maker_(maker), types_(types), opener_(std::move(opener)), numbering_(std::move(numbering))
{
    if (!opener_)
        opener_ = [](const std::string& path) { return VirtualFileSystem::open_file(path, "r"); };
    if (types_ != nullptr)
        register_shader_library_types(*types_);
}

ShaderLibraryRegistry::~ShaderLibraryRegistry()
{
    // The libraries go before their record types are unregistered; this also hands the numbering
    // callback an empty map.
    clear();
    if (types_ != nullptr)
        unregister_shader_library_types(*types_);
}

// Load and remove both go through this, so different spellings that normalise alike reach the same
// library.
std::string ShaderLibraryRegistry::key(const std::string& name)
{
    std::string normalised = normalize_path(name, false, true);
    if (normalised.empty())
        throw std::out_of_range("invalid string position");
    if (normalised.front() != '\\')
        normalised.insert(normalised.begin(), '\\');
    return normalised;
}

void ShaderLibraryRegistry::load(const std::string& name)
{
    const std::string k = key(name);
    auto found = libraries_.find(k);
    if (found != libraries_.end()) {
        Entry* entry = &found->second;
        // The list points at map nodes, which stay put as others come and go. A library in the map
        // is in the list exactly once, so the search succeeds.
        load_order_.erase(std::find(load_order_.begin(), load_order_.end(), entry));
        load_order_.push_back(entry);
        rebuild_shader_table();
        return;
    }
    Archive archive = opener_(k + ".tarvex");
    if (!archive.has_store())
        return;
    Entry made;
    made.database = std::make_unique<ObjectDatabase>();
    made.database->load_content(archive);
    for (PersistentObject* object : made.database->objects)
        if (object->is_a(type_ids::shader_library)) {
            made.library = static_cast<D3DShaderLibrary*>(object);
            break;
        }
    if (!made.library)
        throw std::runtime_error("[ShaderLibraryRegistry] '" + archive.name() + "' holds no shader library");
    if (maker_ && !made.library->create_device_shaders(*maker_))
        return;
    // Entered only after the steps that may throw or give up on the file, so a failed load leaves
    // the existing numbers alone.
    Entry& entry = libraries_[k] = std::move(made);
    load_order_.push_back(&entry);
    rebuild_shader_table();
}

void ShaderLibraryRegistry::remove(const std::string& name)
{
    auto found = libraries_.find(key(name));
    if (found == libraries_.end())
        return;
    load_order_.erase(std::find(load_order_.begin(), load_order_.end(), &found->second));
    libraries_.erase(found);
    rebuild_shader_table();
}

void ShaderLibraryRegistry::clear()
{
    // The list goes first because it points into the map.
    load_order_.clear();
    libraries_.clear();
    rebuild_shader_table();
}

D3DShader* ShaderLibraryRegistry::shader(std::int32_t number) const
{
    return number >= 0 && std::size_t(number) < shader_table_.size() ? shader_table_[std::size_t(number)]
                                                                     : nullptr;
}

// Walks from the newest library to the oldest, and the first to offer a name keeps it. If A with x
// and y is loaded before B with y and z, B gives y = 0 and z = 1, then A adds x = 2. Numbers can
// therefore change at each rebuild and must not be kept across one.
void ShaderLibraryRegistry::rebuild_shader_table()
{
    shader_numbers_.clear();
    shader_table_.clear();
    for (auto it = load_order_.rbegin(); it != load_order_.rend(); ++it)
        for (const auto& [name, shader] : (*it)->library->shaders)
            if (shader_numbers_.emplace(name, std::uint32_t(shader_table_.size())).second)
                shader_table_.push_back(shader);
    if (numbering_)
        numbering_(shader_numbers_);
}

} // namespace tvx::wd3d
