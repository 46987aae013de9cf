/*
 * Builds the application's start-up state: mounted file systems, settings taken from an XML
 * context file, and a file index for textures. Context::load drives the sequence. It mounts the
 * disk, reads the settings element by element over the defaults, then mounts bundles and language
 * folders, some of which depend on those settings, and finally builds the index over the result.
 * The bundles and the disk file system are shared by plain pointer with the virtual file system,
 * so the order of creation and teardown matters.
 */
#include "application/context.h"

#include "application/crash_report.h"

#include "utility/bundle_file_system.h"
#include "utility/disk_file_system.h"
#include "utility/error_with_c_stack.h"
#include "utility/problem_list.h"
#include "utility/string_utils.h"
#include "utility/texture_file_index.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"

#include <stdexcept>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <sys/sysinfo.h>

namespace tvx {

// The Context constructor reads this, so it has to be set before Context::load is called.
std::string data_root;

// Scans in stored order, so the first of two equal keys wins. The pointer refers into this element
// and is valid only while its parameters stay unchanged; null means the key is absent.
const std::string* ContextElement::find(const char* key) const
{
    for (const auto& parameter : parameters)
        if (parameter.first == key)
            return &parameter.second;
    return nullptr;
}

namespace {

std::string as_folder(const std::string& path)
{
    return normalize_path(path, true, false);
}

std::string as_file(const std::string& path)
{
    return normalize_path(path, false, false);
}

// Like the other read helpers, this leaves out untouched when the key is absent, which is how
// defaults survive. The result tells whether the key was present, not whether its text made sense.
bool read_text(const ContextElement& e, const char* key, std::string& out)
{
    if (const std::string* text = e.find(key)) {
        out = *text;
        return true;
    }
    return false;
}

bool read_bool(const ContextElement& e, const char* key, bool& out)
{
    if (const std::string* text = e.find(key)) {
        // Only the exact text "true" switches a flag on. "True", "1" or an empty value store false
        // and still count as present.
        out = *text == "true";
        return true;
    }
    return false;
}

bool read_int(const ContextElement& e, const char* key, std::int32_t& out)
{
    if (const std::string* text = e.find(key)) {
        // Trailing text is ignored, so "60fps" gives 60. Text without a leading number stores 0
        // over the default.
        out = static_cast<std::int32_t>(std::strtol(text->c_str(), nullptr, 10));
        return true;
    }
    return false;
}

bool read_float(const ContextElement& e, const char* key, float& out)
{
    if (const std::string* text = e.find(key)) {
        // strtof follows the C locale's decimal separator, so the process locale affects how "0.5"
        // is read.
        out = std::strtof(text->c_str(), nullptr);
        return true;
    }
    return false;
}

std::int32_t machine_memory_mb()
{
    struct sysinfo info
    {
    };
    if (sysinfo(&info) != 0)
        return 0;
    // totalram counts units of mem_unit bytes, so the product is formed in a wide type before the
    // shift to megabytes. For example, 2097152 units of 4096 bytes make 8589934592 bytes, and
    // shifting by 20 gives 8192.
    unsigned long long bytes = static_cast<unsigned long long>(info.totalram) * info.mem_unit;
    return static_cast<std::int32_t>(bytes >> 20);
}

} // namespace

ContextElement ContextElement::from_xml(const tvx::XMLNode& node)
{
    ContextElement element;
    element.name = node.name_text();
    for (const auto& parameter : node.parameters())
        element.parameters.emplace_back(parameter.key.str(), parameter.text);
    return element;
}

Context::Context() : data_root(tvx::data_root)
{
    // Measured before any setting is read, so that the "memory" element's "pretend_mb" can replace
    // it. A failed query leaves 0 here.
    physical_memory_mb = machine_memory_mb();
}

Context::~Context()
{
    // The level bundle, the custom-level list, the patch bundle, then the
    // virtual file system (which owns the language references).
    if (file_system)
        file_system->clear_mounts();
    // The bundles can go only after the mounts are cleared, because the file system was given
    // plain pointers to them. They were themselves built with a pointer to the file system, so
    // that one goes last.
    level_bundle.reset();
    custom_level_bundles.clear();
    patch_bundle.reset();
    file_system.reset();
}

void Context::mount_file_systems()
{
    // This must exist before the bundles, whose constructors take its address. The two bundles are
    // created here but mounted later, in load, after the context file has been read.
    file_system = std::make_unique<tvx::VirtualFileSystem>();
    patch_bundle = std::make_unique<tvx::BundleFileSystem>(nullptr, file_system.get());
    level_bundle = std::make_unique<tvx::BundleFileSystem>(nullptr, file_system.get());
    // The disk file system lives until the process ends; the mount does not
    // own it.
    disk_file_system = new tvx::DiskFileSystemWithFileTree(data_root);
    file_system->mount("/", disk_file_system, false);
    // The fallback needs the disk file system, so it is set after that object is created, not
    // passed to the bundle constructors above.
    patch_bundle->set_fallback(disk_file_system);
    level_bundle->set_fallback(disk_file_system);
}

void Context::mount_custom_level_bundles()
{
    std::vector<std::string> names;
    file_system->list(names, "custom_levels", "*.bundle", false);
    for (const std::string& file : names) {
        // 7 is the length of ".bundle". "arena.bundle" has 12 characters, so the first 5 remain
        // and the name is "arena"; the size check keeps the subtraction from wrapping.
        if (file.size() < 7)
            continue;
        std::string name = file.substr(0, file.size() - 7);
        auto* bundle = new tvx::BundleFileSystem(nullptr, file_system.get());
        bundle->open_custom_level(name);
        // A custom level may only add files: one that would replace a file
        // that is already reachable stops the start.
        if (bundle->walk_index(file_system.get()))
            throw std::runtime_error("Custom level bundle " + name + " contains an invalid file path");
        bundle->set_fallback(disk_file_system);
        // Mounted only after its own check, which looks at what is reachable so far. Mounting it
        // first would make the bundle's own files count as already present.
        file_system->mount_front("/", bundle, false);
        custom_level_bundles.push_back(bundle);
    }
}

void Context::mount_language_folders(const std::string& platform_language)
{
    // An explicit language setting wins over the platform's language and is used as written. Only
    // the platform's text is lowered below.
    std::string chosen = language.empty() ? normalize_path(platform_language, false, false) : language.str();
    if (language.empty()) {
        // Lower case as the platform's language text is.
        for (char& c : chosen)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
    }
    // Lowered in place, so the comparison below and the later fallback in load both see the
    // lower-case form.
    for (char& c : default_language)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    // The default language is mounted first and the chosen one second. With default "English" and
    // platform language "German", the folders are those of "english" and then "german"; when both
    // names are equal, the folder is mounted once.
    file_system->mount_alias("/data/", normalize_path("\\local\\" + default_language, true, false));
    if (chosen != default_language)
        file_system->mount_alias("/data/", normalize_path("\\local\\" + chosen, true, false));
}

namespace {

// The data folder as the host names it, absolute ("" root: the working
// folder).
std::string context_data_folder(const Context& context)
{
    const std::string folder =
        context.disk_file_system ? context.disk_file_system->host_root() : context.data_root;
    // The error code overload keeps this from throwing on a file system error, as it serves the
    // reporting of another failure. If the path cannot be made absolute, the folder is returned as
    // given.
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(folder.empty() ? "." : folder, error);
    if (error)
        return folder;
    // Normalising is done on the text alone. "/games/./data/" becomes "/games/data/", which has an
    // empty file name, so the parent step yields "/games/data". The root "/" has no relative part
    // and is left as it is.
    absolute = absolute.lexically_normal();
    // Without the final separator of a folder name.
    if (!absolute.has_filename() && absolute.has_relative_path())
        absolute = absolute.parent_path();
    return absolute.string();
}

// The host path the context file was looked for at.
std::string context_file_host_path(const Context& context, const std::string& file_name)
{
    std::string name = file_name;
    for (char& c : name)
        if (c == '\\')
            c = '/';
    // Leading separators must go, because joining a path with an absolute right-hand side drops
    // the left one. "\data\context.xml" thus becomes "data/context.xml" and lands below the data
    // folder.
    while (!name.empty() && name.front() == '/')
        name.erase(0, 1);
    return (std::filesystem::path(context_data_folder(context)) / name).lexically_normal().string();
}

// Why a context file that the reader did not reject could not be loaded.
std::string context_file_missing_reason(const Context& context, const std::string& file_name)
{
    // The checks go from the outside in: folder, then file, then readability. The first that fails
    // is the most useful reason, since a missing folder also implies a missing file.
    std::error_code error;
    const std::string folder = context_data_folder(context);
    if (!std::filesystem::is_directory(folder, error))
        return "no such folder (" + folder + ")";
    if (!context.file_system || !context.file_system->exists(file_name))
        return "no such file";
    return "the file cannot be read";
}

} // namespace

// Returns a newly allocated context as a plain pointer, which the caller takes over. The address
// of texture_index is kept for later level changes, so the index must outlive the context.
Context* Context::load(const std::string& file_name, tvx::FileIndex& texture_index)
{
    Context* context = new Context();
    context->texture_index = &texture_index;
    context->mount_file_systems();
    // No index rebuild is requested here, as the remaining mounts are still to come and the index
    // is built once near the end.
    context->set_current_context("init_game", false);

    // A context file that cannot be loaded stops the start with a fixed
    // message; the file tried on the disk and the reason (the data folder or
    // the file missing, or the reader's error with the line) go to standard
    // error first, so that whoever set up the data folder can find the fault.
    tvx::XMLDocument document;
    bool loaded = false;
    std::string reason;
    try {
        loaded = document.load(file_name);
    } catch (const std::exception& error) {
        // Text that is not XML counts as a file that cannot be loaded.
        reason = error.what();
        loaded = false;
    }
    if (!loaded) {
        // An empty reason means that the reader returned false without throwing, so the cause has
        // to be looked up on the disk. A caught error keeps its own text.
        if (reason.empty())
            reason = context_file_missing_reason(*context, file_name);
        std::fprintf(stderr, "Context file %s: %s\n", context_file_host_path(*context, file_name).c_str(),
                     reason.c_str());
        std::fflush(stderr);
        throw tvx::ErrorWithCStack("Could not load context.xml");
    }

    // An element of another name is ignored; it is named on standard error
    // with its line, as a misspelt name would otherwise pass in silence.
    for (tvx::XMLNode* child : document.children_of(tvx::XMLNode::elements)) {
        // Elements are applied in document order, so a setting that appears twice takes its later
        // value.
        if (!context->read_element(ContextElement::from_xml(*child))) {
            std::fprintf(stderr, "%s: unknown element <%s> in the context file is ignored\n",
                         tvx::line_place(context_file_host_path(*context, file_name), child->line(),
                                         tvx::LineForm::bracket)
                             .c_str(),
                         child->name_text().c_str());
            std::fflush(stderr);
        }
    }

    // The level and patch bundles join only now, so neither was mounted while the context file was
    // being read.
    context->file_system->mount("/", context->level_bundle.get(), false);
    context->file_system->mount("/", context->patch_bundle.get(), false);
    context->patch_bundle->open_patch();
    // The editor flag comes from the "script" element, so this decision cannot be made before the
    // elements are read.
    if (!context->editor)
        context->mount_custom_level_bundles();
    context->file_system->set_recording(false);
    context->normalise_folders();
    context->mount_language_folders();
    // The index is built after the bundles and language folders are mounted, so that it covers
    // them too. A mount added at start-up belongs above this call.
    tvx::rebuild_file_index(texture_index, *context->file_system);
    // These are static switches shared by XML documents. They are set after the context file was
    // loaded, so that load ran with their previous values.
    tvx::XMLDocument::write_cache_enabled = context->compile_xml;
    tvx::XMLDocument::check_include_times = true;
    // This must follow mount_language_folders, which takes an empty language as the sign to use
    // the platform's. Filling in the default earlier would make the platform's language go unused.
    if (context->language.empty())
        context->language = tvx::script::idstring(context->default_language);
    return context;
}

const std::string& Context::version()
{
    // The same text that a crash report names.
    return build_version_text();
}

void Context::set_current_context(const std::string& name, bool rebuild_index)
{
    current_context = strip_extension(name);
    if (file_system)
        file_system->set_log_name(current_context);
    // The order of the conditions matters: the level bundle is opened even when no rebuild is
    // wanted. Testing rebuild_index first would skip the opening. The index is rebuilt only if the
    // bundle did open.
    if (level_bundle && level_bundle->open_level(current_context) && rebuild_index && file_system &&
        texture_index)
        tvx::rebuild_file_index(*texture_index, *file_system);
}

// Returns false only for an unknown element name. A known element with missing or unknown
// attributes still returns true, and absent attributes generally leave the current settings alone.
bool Context::read_element(const ContextElement& e)
{
    const std::string& n = e.name;
    std::string text;
    if (n == "script") {
        if (read_text(e, "base", text))
            script_base = as_folder(text);
        if (read_text(e, "exec", text))
            start_script = as_file(text);
        // Mode and editor flag are derived from each other unless both are given. mode="editor"
        // alone sets the flag, and editor="true" alone sets the mode to "editor". With both
        // present each is taken as written, even if they disagree. With neither, the mode follows
        // the flag's current value.
        bool has_mode = e.find("mode") != nullptr;
        bool has_editor = e.find("editor") != nullptr;
        if (has_mode && has_editor) {
            mode = tvx::script::idstring(*e.find("mode"));
            read_bool(e, "editor", editor);
        } else if (has_mode) {
            mode = tvx::script::idstring(*e.find("mode"));
            editor = mode == tvx::script::idstring("editor");
        } else {
            read_bool(e, "editor", editor);
            mode = tvx::script::idstring(editor ? "editor" : "normal");
        }
        read_bool(e, "enforce_texture_sets", enforce_texture_sets);
        read_bool(e, "override_allow_autoload", override_allow_autoload);
        if (read_text(e, "language", text))
            language = tvx::script::idstring(text);
    } else if (n == "unit_ext_factory") {
        if (read_text(e, "file", text))
            unit_ext_factory_file = as_file(text);
    } else if (n == "texture") {
        if (read_text(e, "base", text))
            texture_base = as_folder(text);
    } else if (n == "effects") {
        if (read_text(e, "base", text))
            effects_base = as_folder(text);
    } else if (n == "object") {
        if (read_text(e, "base", text))
            object_base = as_file(text);
    } else if (n == "units") {
        if (read_text(e, "base", text))
            unit_base = as_folder(text);
    } else if (n == "levels") {
        if (read_text(e, "base", text))
            level_base = as_folder(text);
    } else if (n == "sound") {
        // Kept exactly as written, without the path normalisation that most other elements apply.
        // The same holds for the network settings file below.
        read_text(e, "settings", sound_settings_file);
    } else if (n == "network") {
        read_text(e, "settings", network_settings_file);
        // A single latency sets both ends of the range, and the specific limits are read
        // afterwards so that they can override it. A latency of 100 with a maximum of 250 gives
        // the range 100 to 250.
        float latency = 0;
        if (read_float(e, "simulate_latency", latency))
            simulated_latency_min = simulated_latency_max = latency;
        read_float(e, "simulate_latency_min", simulated_latency_min);
        read_float(e, "simulate_latency_max", simulated_latency_max);
        read_float(e, "simulate_packet_loss", simulated_packet_loss);
        read_bool(e, "simulate_out_of_order", simulate_out_of_order);
    } else if (n == "statsblock_templates") {
        if (read_text(e, "file", text))
            statsblock_template_folder = as_file(text);
    } else if (n == "animations") {
        // Read straight into the members and then normalised whether or not the attribute was
        // present, so default values pass through as_file as well.
        read_text(e, "def", animation_definition_folder);
        read_text(e, "state_machine", state_machine_folder);
        animation_definition_folder = as_file(animation_definition_folder);
        state_machine_folder = as_file(state_machine_folder);
        read_bool(e, "compress", compress_animations);
    } else if (n == "default_language") {
        read_text(e, "language", default_language);
    } else if (n == "camera_shakes" || n == "camera") {
        // Two element names share this branch. If both "file" and "shakes" are given, "shakes"
        // wins because it is read last.
        if (read_text(e, "file", text))
            camera_shake_file = as_file(text);
        if (read_text(e, "shakes", text))
            camera_shake_file = as_file(text);
        if (read_text(e, "cameras", text))
            camera_file = as_file(text);
    } else if (n == "physics") {
        if (read_text(e, "settings", text))
            physics_settings_file = as_file(text);
        read_int(e, "fps", physics_rate);
        read_bool(e, "novodex_hardware", physx_hardware);
        // Text other than the four listed here leaves physx_mode at its current value.
        if (read_text(e, "novodex", text)) {
            if (text == "disabled")
                physx_mode = 0;
            else if (text == "hardware_or_software")
                physx_mode = 1;
            else if (text == "hardware_or_disabled")
                physx_mode = 2;
            else if (text == "software")
                physx_mode = 3;
        }
    } else if (n == "decals") {
        read_text(e, "file", decal_file);
    } else if (n == "gui") {
        // Both attributes fill the same setting, and "dir" wins when both are present.
        read_text(e, "file", gui_folder);
        read_text(e, "dir", gui_folder);
    } else if (n == "layer_config") {
        read_text(e, "file", layer_config_file);
    } else if (n == "scene_config") {
        read_text(e, "file", scene_config_file);
    } else if (n == "instance_struct_config") {
        read_text(e, "file", instance_struct_config_file);
    } else if (n == "global_materials") {
        if (read_text(e, "file", text))
            global_materials_file = as_file(text);
    } else if (n == "effect_light_pool") {
        read_int(e, "size", effect_light_pool_size);
    } else if (n == "compile") {
        read_bool(e, "mopps", compile_mopps);
        read_bool(e, "scripts", compile_scripts);
        read_bool(e, "xml", compile_xml);
        read_bool(e, "texture_db", compile_texture_db);
    } else if (n == "memory") {
        read_int(e, "pretend_mb", physical_memory_mb);
    } else if (n == "keys") {
        read_bool(e, "disable_windows_key", disable_windows_key);
    } else if (n == "renderer_config") {
        read_text(e, "file", renderer_config_file);
    } else if (n == "default_to_fullscreen") {
        read_bool(e, "value", default_to_fullscreen);
    } else if (n == "calc_video_mem_adjust") {
        read_bool(e, "value", calc_video_mem_adjust);
    } else if (n == "force_video_mem") {
        read_int(e, "value", forced_video_memory);
    } else {
        // The caller reports the name on standard error and carries on, so an unknown element does
        // not stop the start.
        return false;
    }
    return true;
}

void Context::normalise_folders()
{
    // Runs after the elements are read, so defaults that no element replaced are normalised too.
    // It also turns object_base and statsblock_template_folder, which were read as file paths,
    // into folder paths. Values already read as folders pass through a second time, so as_folder
    // must leave its own results unchanged.
    for (std::string* folder : {&script_base, &texture_base, &effects_base, &object_base, &font_base,
                                &unit_base, &statsblock_template_folder})
        *folder = as_folder(*folder);
}

} // namespace tvx
