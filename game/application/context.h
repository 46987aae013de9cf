#pragma once
// The run configuration: the context file's folders, file names, modes and
// switches, the current context name, and the virtual file system of the run.
// Loaded once by the application's initialisation; every subsystem reads it
// afterwards and never changes it (only the current context name changes).
//
// Folder fields end in one backslash after loading; paths are normalised (lower
// case, backslashes, no leading backslash).

#include "script/strings/id_string.h"
#include "utility/singleton.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tvx {
class VirtualFileSystem;
class BundleFileSystem;
class FileIndex;
class DiskFileSystemWithFileTree;
class XMLNode;
} // namespace tvx

namespace tvx {

// One element of the context file: its name and its parameters in document
// order (a reader takes the first parameter with its key).
struct ContextElement
{
    std::string name;
    std::vector<std::pair<std::string, std::string>> parameters;

    // The text of the first parameter with the key; null when absent.
    const std::string* find(const char* key) const;

    static ContextElement from_xml(const tvx::XMLNode& node);
};

// The data directory chosen by the entry point; the context loader copies it.
extern std::string data_root;

class Context : public tvx::Singleton<Context>
{
  public:
    // Builds the singleton and loads the file (a path through the data
    // directory). Throws tvx::ErrorWithCStack "Could not load context.xml" when
    // the data folder or the file is missing or the file is not XML; first
    // "Context file <host path>: <reason>" is written to standard error, the
    // reason being "no such folder (<data folder>)", "no such file" or the
    // reader's own (file, line, message). The texture index is rebuilt from
    // the mounted files, and again whenever a level bundle opens.
    static Context* load(const std::string& file_name, tvx::FileIndex& texture_index);

    // Every field at its default (data_root from the entry point's global).
    Context();
    ~Context();

    // The build's version text (build_version_text, as the crash report
    // names it).
    static const std::string& version();

    // Applies one child element of the context file's root (the element table);
    // unknown elements are ignored.
    // False for an element of a name the reader does not know (ignored).
    bool read_element(const ContextElement& element);

    // Mounts "/data/" as references to the language folders: the default
    // language's, then the chosen language's when it differs. The chosen
    // language is the platform language (lower-cased) unless the context
    // names one.
    void mount_language_folders(const std::string& platform_language = "English");

    // Normalises the folder fields as folders (after reading the file).
    void normalise_folders();

    // current_context := name without its extension (the level bundle of that
    // name is opened once bundles exist).
    void set_current_context(const std::string& name, bool rebuild_index);

    std::string data_root;
    std::string script_base = "\\data\\";
    std::string unit_ext_factory_file = "unit_ext\\factory";
    std::string start_script = "main";
    std::string texture_base = "\\data\\textures\\";
    std::string effects_base = "\\data\\effects\\";
    std::string sound_settings_file;
    std::string static_texture_scope_file = "\\data\\settings\\static_texture_scope.xml";
    std::string object_base = "\\data\\objects\\";
    std::string unit_base = "\\data\\units\\";
    std::string statsblock_template_folder = "\\data\\sb_templates";
    std::string font_base = "\\data\\fonts\\";
    std::string camera_shake_file;
    std::string camera_file;
    std::string level_base = "\\data\\levels\\";
    std::string animation_definition_folder;
    std::string state_machine_folder;
    std::string gui_folder;
    std::string default_language = "english";
    std::string physics_settings_file;
    std::int32_t physics_rate = 30;
    std::int32_t physx_mode = 2;
    // The physics element's "novodex_hardware": the effect scenes take the
    // hardware paths (fluids) although no accelerator card is present.
    bool physx_hardware = false;
    std::string decal_file;
    std::string current_context;
    std::string layer_config_file = "\\data\\settings\\layers.xml";
    std::string scene_config_file = "\\data\\settings\\scenes.xml";
    std::string instance_struct_config_file = "\\data\\settings\\instance_structs.xml";
    std::string global_materials_file;
    bool default_to_fullscreen = true;
    std::string renderer_config_file = "\\data\\settings\\renderer_settings.xml";
    bool calc_video_mem_adjust = false;
    std::int32_t forced_video_memory = 0;
    bool debug_build = false;
    bool compress_animations = false;
    std::int32_t effect_light_pool_size = 10;
    bool editor = false;
    tvx::script::idstring mode{"normal"};
    bool enforce_texture_sets = true;
    bool override_allow_autoload = false;
    bool compile_mopps = true;
    bool compile_scripts = true;
    bool compile_xml = true;
    bool compile_texture_db = true;
    std::string network_settings_file;
    float simulated_latency_min = 0;
    float simulated_latency_max = 0;
    float simulated_packet_loss = 0;
    bool simulate_out_of_order = false;
    tvx::script::idstring language;
    std::int32_t physical_memory_mb = 0;
    bool disable_windows_key = true;

    // The virtual file system of the run and its bundles (null / closed until
    // load builds them). The disk file system and the custom-level bundles
    // live until the process ends.
    std::unique_ptr<tvx::VirtualFileSystem> file_system;
    std::unique_ptr<tvx::BundleFileSystem> patch_bundle;
    std::unique_ptr<tvx::BundleFileSystem> level_bundle;
    std::vector<tvx::BundleFileSystem*> custom_level_bundles;
    tvx::DiskFileSystemWithFileTree* disk_file_system = nullptr;
    // The index of the textures the file system reaches (null until load).
    tvx::FileIndex* texture_index = nullptr;

  private:
    void mount_file_systems();
    void mount_custom_level_bundles();
};

} // namespace tvx
