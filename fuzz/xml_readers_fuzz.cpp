// The engine's XML definition readers: sound configuration, sound banks,
// wave banks, reverb environments, render-method documents, global
// materials, instance structures, XML controllers, scene files, the context
// and string files.
//
// Input: the first byte chooses the reader (its low bits, modulo the reader
// count). With its high bit set the remaining bytes are the XML text itself
// (seeds from real files); otherwise they drive a small grammar that writes a
// document from the reader's own element and attribute names and from values
// that readers treat specially, so that the fuzzer spends its time in the
// readers rather than on the XML syntax. Every document must be read or
// refused with an exception, never crash, hang or allocate without bound.
#include "application/context.h"
#include "application/localizer.h"
#include "fuzz/support/xml_grammar.h"
#include "platform/sound/openal.h"
#include "render/atom_batcher.h"
#include "render/material_manager.h"
#include "render/render_method_database.h"
#include "render/render_system.h"
#include "scene/controller.h"
#include "scene/controller_xml.h"
#include "script/libraries/timer_manager.h"
#include "sound/openal_device.h"
#include "sound/openal_sound_bank.h"
#include "sound/openal_wave.h"
#include "sound/reverb_environment.h"
#include "utility/async_file_reader.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"
#include "world/scene/scene_manager.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using fuzz::XmlGrammar;
using fuzz::XmlVocabulary;

// ---- The readers ----------------------------------------------------------

std::filesystem::path& xml_readers_folder()
{
    // Made on the first call, which the XmlReadersWorld constructor makes just before it registers
    // its exit handler. Statics are destroyed in reverse order of registration, so the path is
    // still alive when that handler reads it.
    static std::filesystem::path folder;
    return folder;
}

// A folder of the host mounted as the virtual root: readers that take a path
// read the document from there.
struct XmlReadersWorld
{
    // The steps depend on each other: the folder must exist before it is mounted, and the sound
    // settings must be in place before device_parameters() is asked for. The reader member is
    // initialised before this body runs, so the device can be handed a reference to it.
    XmlReadersWorld()
    {
        // The process id keeps fuzzing processes that run side by side from overwriting each
        // other's documents.
        folder = std::filesystem::temp_directory_path() / ("pelm_xml_readers_" + std::to_string(::getpid()));
        // Creates the folder and its "data" subfolder in one call. place() relies on the
        // subfolder, as opening an output stream does not create directories.
        std::filesystem::create_directories(folder / "data");
        xml_readers_folder() = folder;
        // std::atexit takes a plain function pointer, so the lambda cannot capture `this` and
        // finds the path through xml_readers_folder(). The error_code overload of remove_all
        // reports a failed removal without throwing a filesystem error out of an exit handler.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(xml_readers_folder(), ignored);
        });
        vfs = std::make_unique<tvx::VirtualFileSystem>();
        // Mounted at the empty prefix, so the virtual path "data/sb.xml" means the file
        // data/sb.xml inside the temporary folder.
        vfs->mount("", new tvx::DiskFileSystem(folder.string()), true);
        render = std::make_unique<tvx::RenderSystem>();
        openal::DeviceInfo::instance()->set_settings(tvx::script::idstring(), false, tvx::script::idstring());
        // A process-wide switch, set only around the construction of the device and put back
        // straight after it.
        plat::sound::set_loopback_mode(true);
        sound = std::make_unique<openal::Device>("", *tvx::TimerManager::instance(), reader,
                                                 openal::DeviceInfo::instance()->device_parameters());
        plat::sound::set_loopback_mode(false);
    }

    // Writes the document where path-taking readers find it.
    std::string place(const std::string& text, const char* name)
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller opens the file. Opening truncates, so a shorter document leaves no
        // tail of the previous input under the same name.
        std::ofstream(folder / "data" / name, std::ios::binary) << text;
        // The answer is the path under the virtual root, not the host path that was written to.
        return std::string("data/") + name;
    }

    std::filesystem::path folder;
    // The lambda in `reader` below asks for this pointer each time it is called, so it gives the
    // mounted system once the constructor has made it and null before that.
    std::unique_ptr<tvx::VirtualFileSystem> vfs;
    // The waves' reads: never handed over, as the fuzzed readers only parse.
    tvx::AsyncFileReader reader{[this] { return vfs.get(); }, false};
    std::unique_ptr<tvx::RenderSystem> render;
    std::unique_ptr<openal::Device> sound;
};

XmlReadersWorld& xml_readers_world()
{
    // Built once and held by a plain pointer that is not deleted, so the sound device and the
    // render system are not torn down among the other statics at exit. Only the temporary folder
    // is removed then.
    static XmlReadersWorld* world = new XmlReadersWorld();
    return *world;
}

// A document parsed from memory, for readers that take an element.
std::unique_ptr<tvx::XMLDocument> xml_parsed(const std::string& text)
{
    // A false result from the parser becomes null, which the callers skip; a parse exception
    // passes through to the entry point. Callers must keep the returned document for as long as
    // they use its root, which is why they hold it in the condition of their `if`.
    auto document = std::make_unique<tvx::XMLDocument>();
    if (!document->parse_memory(text))
        return nullptr;
    return document;
}

// One entry of the reader table: the vocabulary the grammar writes documents from, and the
// function that feeds a document to the reader.
struct XmlReader
{
    XmlVocabulary words;
    // A plain function pointer, so the table's lambdas capture nothing and reach shared state
    // through xml_readers_world(). There is no result to return: a refusal is an exception, which
    // the entry point catches.
    void (*read)(const std::string& text);
};

const std::vector<XmlReader>& xml_readers()
{
    // The position in this table is part of the input format, since the first byte picks an entry
    // by index. Adding, removing or moving an entry changes which reader the saved inputs reach;
    // new entries at the end still change the modulo, but leave first bytes whose low seven bits
    // are below the old count as they were.
    static const std::vector<XmlReader> readers = {
        {{"sound",
          {"groups", "group", "wavebanks", "wavebank", "soundbanks", "soundbank", "environments",
           "environment", "echo", "milieu", "reverb", "category"},
          {"name", "file", "parent", "gain", "max_voices", "priority", "include_eax_defaults", "decay_time",
           "room", "echo_depth", "category", "volume", "milieu_range"},
          {"generic", "city", "data/wb.xml", "data/sb.xml", "g", "music", "true"}},
         [](const std::string& text) {
             // Loads into the shared device rather than a local object, so state can carry over
             // from one input to the next, and a failure may depend on the inputs run before it.
             XmlReadersWorld& world = xml_readers_world();
             world.sound->load_sound_config(world.place(text, "sound_config.xml"));
         }},
        {{"soundbank",
          {"sound", "variation", "wave", "crossfade", "control_point", "parametric", "sequence", "wait",
           "distance_map", "keyword", "blend"},
          {"name",
           "wave",
           "bank",
           "gain",
           "pitch",
           "loop",
           "priority",
           "category",
           "random_gain",
           "random_pitch",
           "cone_inner_angle",
           "cone_outer_angle",
           "cone_outer_gain",
           "max_distance",
           "min_gain",
           "max_gain",
           "next_variation",
           "next_variation_weights",
           "monitor",
           "keyword",
           "weight",
           "time",
           "at",
           "t",
           "blend_1",
           "blend_2",
           "pitch_1",
           "pitch_2",
           "default_wavebank",
           "group",
           "occlusion",
           "echo",
           "reverb",
           "attenuation",
           "zero_distance",
           "positioning",
           "queue",
           "noise",
           "min",
           "max",
           "key"},
          {"linear", "none", "random", "sequence", "w", "s", "wb", "true", "inverted_occlusion"}},
         [](const std::string& text) {
             XmlReadersWorld& world = xml_readers_world();
             // The bank lives for this call only and is destroyed even when the load throws; the
             // device it loads against is the shared one.
             openal::SoundBank bank;
             bank.load(world.place(text, "sb.xml"), *world.sound);
         }},
        {{"wavebank",
          {"wave", "data", "synth", "stream"},
          {"name", "file", "dir", "offset", "size", "stream", "group", "file_priority",
           "default_file_priority", "bank"},
          {"w", "x.wav", "data", "0", "44"}},
         [](const std::string& text) {
             XmlReadersWorld& world = xml_readers_world();
             openal::WaveBank bank(*world.sound);
             bank.load(world.place(text, "wb.xml"));
         }},
        {{"environments",
          {"environment"},
          {"name",
           "parent",
           "include_eax_defaults",
           "room",
           "room_hf",
           "room_lf",
           "decay_time",
           "decay_hf_ratio",
           "decay_lf_ratio",
           "reflections",
           "reflections_delay",
           "reflections_pan",
           "reverb",
           "reverb_delay",
           "reverb_pan",
           "echo_time",
           "echo_depth",
           "modulation_time",
           "modulation_depth",
           "air_absorption_hf",
           "hf_reference",
           "lf_reference",
           "room_rolloff_factor",
           "environment_size",
           "environment_diffusion",
           "echo_distance",
           "echo_gain",
           "milieu_range"},
          {"generic", "city", "cave", "e"}},
         [](const std::string& text) {
             if (auto document = xml_parsed(text)) {
                 openal::EnvironmentList list;
                 list.load(document->root());
             }
         }},
        {{"tarvex_render_system",
          {"render_methods", "render_templates", "method", "template", "technique", "shader", "transform",
           "light", "required_caps", "required_settings"},
          {"name", "method", "shader", "sort_value", "lod_distance", "default", "transform", "light"},
          {"Gouraud", "Diffuse", "Sprite", "default", "solids", "White", "ShadowDecal", "t", "m"}},
         [](const std::string& text) {
             // The text goes in from memory. The file name is only passed along with it, as
             // nothing is written under that name here.
             tvx::RenderMethodDatabase database;
             database.load_text(text, "fuzz_render_methods.xml", false);
         }},
        {{"materials",
          {"material", "variable", "clip_plane", "diffuse_texture", "reflection_texture", "bump_texture"},
          {"name", "render_template", "unique", "diffuse_color", "decal_material", "src", "type", "value",
           "file"},
          {"stone", "Gouraud", "scalar", "vector3", "rotation", "listener", "cubemap", "volumemap",
           "light::color", "light::range", "true", "m"}},
         [](const std::string& text) {
             if (auto document = xml_parsed(text)) {
                 tvx::GlobalMaterialManager manager(0, true);
                 manager.parse_file(document->root());
             }
         }},
        {{"instance_structs",
          {"instance_struct", "variable"},
          {"name", "instances_per_batch", "type", "value"},
          {"world_tm", "ambient_cube", "diffuse_color", "bones", "scalar", "vector3", "matrix4", "texture",
           "s"}},
         [](const std::string& text) {
             if (auto document = xml_parsed(text)) {
                 tvx::AtomBatcherRegistry registry;
                 registry.read_structures(document->root());
             }
         }},
        {{"controller", {"key"}, {"v", "t", "cycle"}, {"true", "1 2 3", "1 2", "0"}},
         [](const std::string& text) {
             if (auto document = xml_parsed(text)) {
                 // The same element is read as three kinds of controller, so one document
                 // exercises the one, two and three component forms. Each result belongs to the
                 // caller and is deleted at once; deleting null does nothing, so no check is
                 // needed. If one read throws, the reads after it are skipped.
                 const tvx::XMLNode& root = document->root();
                 delete tvx::read_float_controller(root, 1.5f);
                 delete tvx::read_vector2_controller(root, 1.0f);
                 delete tvx::read_vector3_controller(root, 0.0f);
             }
         }},
        {{"scene",
          {"load_scene",
           "object",
           "light",
           "create_light",
           "create_camera",
           "make_camera",
           "make_light",
           "delete_camera",
           "delete_light",
           "animation_group",
           "instance_group",
           "material",
           "shadow_caster",
           "set_global_shadow_caster",
           "texture",
           "set_texture_set",
           "clear_texture_set",
           "fog_color",
           "global_ambient",
           "load_ambient_cubes",
           "save_ambient_cubes",
           "lock_models",
           "unlock_models",
           "play",
           "stop",
           "set_time",
           "get_object",
           "gui"},
          {"name",       "file",      "materials",  "hidden",
           "type",       "value",     "color",      "time",
           "length",     "model",     "shader",     "instance_struct",
           "fog_enable", "fog_start", "fog_end",    "force_sort_depth",
           "ghost",      "freeze",    "silhouette", "has_opacity",
           "play_to",    "ambient",   "light",      "texture"},
          {"data/x.tarvex", "crate", "true", "ambient_cube", "plane_projection", "cube_projection", "s",
           "1 1 1", "0 0 0 1"}},
         [](const std::string& text) {
             if (auto document = xml_parsed(text)) {
                 // A new scene for each document, so objects made by one input are not in the
                 // scene of the next.
                 tvx::SceneManager scene("data\\textures\\");
                 scene.load_xml(document->root());
             }
         }},
        {{"context",
          {"renderer_config",
           "scene_config",
           "layer_config",
           "global_materials",
           "instance_struct_config",
           "sound",
           "script",
           "scripts",
           "levels",
           "texture",
           "texture_db",
           "animations",
           "cameras",
           "camera",
           "units",
           "memory",
           "network",
           "physics",
           "gui",
           "language",
           "settings",
           "editor",
           "effects",
           "decals",
           "state_machine"},
          {"file", "dir", "value", "base", "exec", "default_language", "mode", "size", "fps", "compile",
           "compress", "def", "pretend_mb", "force_video_mem", "simulate_latency", "simulate_packet_loss"},
          {"data/x.xml", "true", "hardware_or_software", "software", "normal", "english", "disabled"}},
         [](const std::string& text) {
             if (auto document = xml_parsed(text)) {
                 tvx::Context context;
                 // The children are handed over one by one and the root's own name is not looked
                 // at. An element that throws ends the loop, so those after it are not read.
                 for (const tvx::XMLNode* child : document->root().children_of(tvx::XMLNode::elements))
                     context.read_element(tvx::ContextElement::from_xml(*child));
             }
         }},
        {{"strings", {"string"}, {"id", "value"}, {"hello", "a", "%s", "\\n"}},
         [](const std::string& text) {
             XmlReadersWorld& world = xml_readers_world();
             tvx::Localizer localizer;
             localizer.load(world.place(text, "strings.xml"));
         }},
    };
    return readers;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An empty input has no byte to choose a reader. The limit counts that byte too: 65536 bytes
    // are accepted, 65537 are not.
    if (size == 0 || size > (1u << 16))
        return 0;
    // Made before the `try`, so a failure to set up the folder or the device ends the run instead
    // of passing for a refused document.
    xml_readers_world();
    const std::vector<XmlReader>& readers = xml_readers();
    // With the eleven readers above, 0x0c gives 12 % 11 = 1, the sound bank reader with a grammar
    // document; 0x83 gives 3, the environments reader with the remaining bytes as raw text.
    const XmlReader& reader = readers[(data[0] & 0x7f) % readers.size()];
    // The input has no terminating zero, so the length is passed explicitly. A one-byte input
    // gives an empty text, or a grammar with no bytes to drive it.
    const std::string text = (data[0] & 0x80) != 0
                                 ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                                 : XmlGrammar(data + 1, size - 1, reader.words).write();
    // Any std::exception counts as a refusal, std::bad_alloc included. Something thrown that does
    // not derive from it still escapes and stops the fuzzer.
    try {
        reader.read(text);
    } catch (const std::exception&) {
    }
    return 0;
}
