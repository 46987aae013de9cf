#pragma once
// The device's shader libraries by name, and the shader table through which
// custom render methods reach their shaders by number. Every shader name of
// the loaded libraries gets a number, the newest library winning when two
// define a name; after every load, remove and clear the numbers are handed
// to the numbering callback (the render-method database's numbering of
// custom methods).
//
// A library is entered only once its file has been read, holds a library
// record and has had its device shaders made: a load that throws leaves
// nothing behind, and the next request for the name reads the file again.

#include "d3d9/shader_library.h"
#include "script/strings/id_string.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {
class Archive;
class ObjectDatabase;
class ObjectFactoryRegistry;
} // namespace tvx

namespace tvx::wd3d {

class ShaderLibraryRegistry
{
  public:
    // Opens a file for reading; an archive without a store means there is
    // no such file.
    using Opener = std::function<Archive(const std::string& path)>;
    using Numbering = std::function<void(const std::map<script::idstring, std::uint32_t>&)>;

    // Without an opener files come from the virtual file system. Registers
    // the record types' factories in `types` (a type already registered
    // keeps its own), the registry the libraries' files are read with, and
    // takes them out again when it goes; without types the factories are
    // left to whoever made that registry.
    ShaderLibraryRegistry(DeviceShaderMaker* maker, ObjectFactoryRegistry* types, Opener opener = {},
                          Numbering numbering = {});
    ~ShaderLibraryRegistry();
    ShaderLibraryRegistry(const ShaderLibraryRegistry&) = delete;
    ShaderLibraryRegistry& operator=(const ShaderLibraryRegistry&) = delete;

    // The key of a name: the normalised path with one leading backslash.
    // An empty name throws std::out_of_range "invalid string position".
    static std::string key(const std::string& name);

    // Loads "<key>.tarvex", or moves an already loaded library to the end of
    // the load order. A missing file loads nothing. A file without a library
    // record throws std::runtime_error naming it; errors of the object
    // database and of making device shaders pass through.
    void load(const std::string& name);
    // An unknown name does nothing.
    void remove(const std::string& name);
    void clear();

    // Null for a number out of range or a name listed without a shader.
    D3DShader* shader(std::int32_t number) const;
    const std::map<script::idstring, std::uint32_t>& shader_numbers() const { return shader_numbers_; }
    std::size_t library_count() const { return libraries_.size(); }

  private:
    struct Entry
    {
        std::unique_ptr<ObjectDatabase> database;
        D3DShaderLibrary* library = nullptr;
    };
    void rebuild_shader_table();

    DeviceShaderMaker* maker_;
    ObjectFactoryRegistry* types_;
    Opener opener_;
    Numbering numbering_;
    std::map<std::string, Entry> libraries_;
    std::vector<Entry*> load_order_;
    std::vector<D3DShader*> shader_table_;
    std::map<script::idstring, std::uint32_t> shader_numbers_;
};

} // namespace tvx::wd3d
