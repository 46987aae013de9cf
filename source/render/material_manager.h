#pragma once
// Global materials: materials defined by name in materials XML files,
// independent of any model file, that take the place of the materials of
// the same name in loaded models (render template, textures, diffuse colour,
// clip planes and shader variables redefined outside the model files).
//
// One process-wide manager exists (`instance`); scenes own further managers
// for their own materials files. A model looks its material names up in its
// owner's manager first and in the process-wide one second. A name defined
// again in a later file keeps its material object, so the models that took
// it see the new settings.
//
// The manager owns its materials, its shader variables and the textures its
// loader made. Main thread only.

#include "render/material.h"
#include "render/texture_loader.h"
#include "script/strings/id_string.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class PersistentObject;
class Texture;
class XMLDocument;
class XMLNode;
template <class T> class CustomShaderVariable;
class Clonable;

struct GlobalMaterialEntry
{
    Material* material = nullptr;
    script::idstring decal_material;
    bool used = false;
};

// Loads the textures that materials name: kind 0 plain, 1 cube map (one
// ".dds" file or six faces "_xp" ... "_zn"), 2 volume. A name goes to the
// texture database first; other names are image files, searched in the
// folder list it is pointed at, in order, then (bare names) through the
// file index, and then as given. It owns what it
// made (not what the database answered). Its textures are not handed to the
// device here: the manager acquires the textures of the materials models
// took.
class MaterialTextureLoader : public TextureLoader
{
  public:
    // The texture, or null for an empty name or a kind it does not make.
    Texture* load_texture(const std::string& name, int kind);
    // Deletes every texture and image producer it made.
    void clear() { release_all(); }
};

class GlobalMaterialManager
{
  public:
    // The two values configure the texture loader only (they are kept): the
    // word is its file-index switch, the flag its report of names missing
    // from the texture database.
    explicit GlobalMaterialManager(std::uint32_t loader_word = 0, bool loader_flag = false);
    GlobalMaterialManager(const GlobalMaterialManager&) = delete;
    GlobalMaterialManager& operator=(const GlobalMaterialManager&) = delete;
    ~GlobalMaterialManager();

    // The process-wide manager, made on first use.
    static GlobalMaterialManager& instance();

    // Loads and parses the XML file; false, nothing changed, when it cannot
    // be loaded or its root is not `materials`.
    bool load(const std::string& path);
    // False when the root is not `materials`; a `material` that fails is
    // skipped and the others load.
    bool parse_file(const XMLNode& root);
    // Takes over the materials of every model in the list (objects of other
    // classes are passed over), then acquires the textures when asked.
    void add_models(const std::vector<PersistentObject*>& objects, bool acquire);
    // Hands the textures of the materials models took to the render device.
    void acquire_textures();
    // Hands every material's textures to the device's release.
    void release_textures();
    // Deletes every material and variable and the loader's textures.
    void clear();

    // The entry of a name here, or null.
    GlobalMaterialEntry* find(script::idstring name);
    // The material of a name here, then in the process-wide manager; null
    // when neither has it.
    Material* find_material(script::idstring name);

    std::map<script::idstring, GlobalMaterialEntry> materials;
    std::vector<std::unique_ptr<Clonable>> variables;
    MaterialTextureLoader texture_loader;
    std::uint32_t loader_word = 0;
    bool loader_flag = false;

  private:
    bool parse_material(const XMLNode& element);
    void parse_variable(Material& material, const XMLNode& element);
    // The file being loaded, for the problems its materials report.
    std::string loading_file_;
    // The document being loaded: a problem finds its line through it when
    // the document came from the parse cache.
    const XMLDocument* loading_document_ = nullptr;
    // Materials erased for an unknown `src`: models may still use them.
    std::vector<std::unique_ptr<Material>> retired_;
    // The clones of variables that materials copied from another ("src")
    // hold: nothing else owns them.
    std::vector<std::unique_ptr<Clonable>> copied_variables_;
};

} // namespace tvx
