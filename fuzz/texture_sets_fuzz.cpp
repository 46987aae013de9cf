// The texture database's XML: texture-set and atlas-set definition files
// and texture scope files, read as the application builds the database at
// start-up (a scan of the textures folder, the cache written, the static
// scope loaded), then every name of every set looked up and loaded, a
// dynamic scope added and dropped. A second database then builds from the
// cache the first one wrote: when it takes the cache, it must hold the same
// sets (the cache's own reader has the target texture_db_cache).
//
// Input: the first byte's high bit says whether the rest is a document
// (seeds from real files) or drives the grammar (fuzz/support/xml_grammar.h);
// its low bits choose the document: 0 a texture-set file, 1 an atlas-set
// file (each in a folder of its own beside the fixed texture set "props" and
// atlas set "ui/icons"), 2 the scope file (loaded as the static and as a dynamic scope).
// Bit 2 clears the database's enforce_texture_sets switch and bit 3 sets
// override_allow_autoload. Failures must be exceptions the application
// reports (a name collision, a set scoped both ways, a set that lists a
// texture it cannot load), never a crash, hang or unbounded allocation.
#include "fuzz/support/temp_data_folder.h"
#include "fuzz/support/cube_database.h"
#include "fuzz/support/render_device.h"
#include "fuzz/support/xml_grammar.h"
#include "render_setup/texture_db.h"
#include "utility/xml_document.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

using tvx::TextureDB;
using tvx::script::idstring;

const char* const textures_folder = "data\\textures\\";
const char* const cache_path = "data/textures/texture_db.bin";
const char* const scope_path = "data/settings/static_texture_scope.xml";
const char* const fuzz_texture_set = "data/textures/fuzz/tdb_texture_set.xml";
const char* const fuzz_atlas_set = "data/textures/fuzz/tdb_atlas_set.xml";

const char* const fixed_texture_set = R"(<texture_set name="props">
<texture name="figure" category="characters"/><texture name="Cloth" category="characters"/>
<texture name="missing"/></texture_set>
)";

const char* const fixed_atlas_set = R"(<atlas_set name="ui/icons" category="gui" allow_autoload="false">
<entry texture="arrow" u_off="0" v_off="0" u_scale="0.5" v_scale="0.5" rotation="0" tiled_u="false" tiled_v="false"/>
<entry texture="Star" u_off="0.5" v_off="0" u_scale="0.5" v_scale="0.5" rotation="90" tiled_u="true" tiled_v="false"/>
</atlas_set>
)";

const char* const fixed_scope =
    R"(<texture_scope><texture_set name="props"/><texture_set name="demo"/><texture_set name="fuzz"/>
<texture_set name="UI\"/></texture_scope>
)";

const fuzz::XmlVocabulary set_words{"texture_set",
                                    {"texture", "entry", "xi:include"},
                                    {"name", "category", "allow_autoload", "texture", "href"},
                                    {"demo", "props", "fuzz", "ui/icons", "figure", "FIGURE", "cloth",
                                     "missing", "characters", "true", "false", "Fuzz\\Sub\\", "//", "a/../b",
                                     "figure.tga"}};

const fuzz::XmlVocabulary atlas_words{"atlas_set",
                                      {"entry", "texture", "xi:include"},
                                      {"name", "category", "allow_autoload", "texture", "u_off", "v_off",
                                       "u_scale", "v_scale", "rotation", "tiled_u", "tiled_v", "href"},
                                      {"fuzz", "ui/icons", "props", "arrow", "star", "figure", "gui", "true",
                                       "false", "0", "90", "270", "0.25", "Fuzz\\Atlas"}};

const fuzz::XmlVocabulary scope_words{
    "texture_scope",
    {"texture_set", "texture", "xi:include"},
    {"name", "href"},
    {"demo", "props", "fuzz", "ui", "ui/icons", "UI\\ICONS", "", "/", "d", "f"}};

struct TextureSetsWorld
{
    TextureSetsWorld()
    {
        fuzz::mounted_data_folder("texture_sets");
        fuzz::fuzz_render_device();
        fuzz::write_virtual("data/textures/props/tdb_texture_set.xml", fixed_texture_set);
        fuzz::write_virtual("data/textures/props/figure.tga", fuzz::small_targa(4, 4));
        fuzz::write_virtual("data/textures/props/cloth.tga", fuzz::small_targa(2, 8));
        fuzz::write_virtual("data/textures/ui/icons/tdb_atlas_set.xml", fixed_atlas_set);
        fuzz::write_virtual("data/textures/ui/icons/atlas.tga", fuzz::small_targa(8, 8));
        fuzz::write_virtual("data/textures/fuzz/figure.tga", fuzz::small_targa(1, 1));
        fuzz::write_virtual("data/textures/demo/figure.tga", fuzz::small_targa(2, 2));
        fuzz::write_virtual("data/textures/fuzz/atlas.tga", fuzz::small_targa(4, 2));
    }
};

// Every texture name the database knows, and a few it does not.
std::vector<idstring> known_names(const TextureDB& db)
{
    std::vector<idstring> names{idstring("figure"), idstring("nothing"), idstring("ui/icons")};
    for (const auto& [set_name, set] : db.sets) {
        if (const auto* textures = dynamic_cast<const TextureDB::TextureSet*>(set.get()))
            for (const auto& [key, entry] : textures->entries)
                names.push_back(key);
        if (const auto* atlas = dynamic_cast<const TextureDB::AtlasSet*>(set.get()))
            for (const auto& [key, entry] : atlas->entries)
                names.push_back(key);
        if (names.size() > 64)
            break;
    }
    return names;
}

// Looks every name up in both kinds; a failing lookup is the error the
// application reports for that texture, and the next name is tried.
void look_up(TextureDB& db, const std::vector<idstring>& names)
{
    for (idstring name : names)
        for (int kind : {0, 1}) {
            try {
                db.find_texture(name, kind, true);
            } catch (const std::exception&) {
            }
        }
}

tvx::TextureDBSettings settings_of(std::uint8_t selector)
{
    tvx::TextureDBSettings settings;
    settings.enforce_texture_sets = (selector & 4) == 0;
    settings.override_allow_autoload = (selector & 8) != 0;
    settings.compile_texture_db = true;
    settings.static_scope_file = scope_path;
    settings.files = tvx::VirtualFileSystem::instance();
    return settings;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > fuzz::max_xml_input)
        return 0;
    static TextureSetsWorld* const world = new TextureSetsWorld();
    (void)world;
    const int document = (data[0] & 3) % 3;
    const fuzz::XmlVocabulary& words = document == 0 ? set_words : document == 1 ? atlas_words : scope_words;
    const std::string text = fuzz::xml_text(data + 1, size - 1, (data[0] & 0x80) != 0, words);

    tvx::VirtualFileSystem& vfs = *tvx::VirtualFileSystem::instance();
    vfs.delete_file(fuzz_texture_set);
    vfs.delete_file(fuzz_atlas_set);
    vfs.delete_file(cache_path);
    if (document == 0)
        fuzz::write_virtual(fuzz_texture_set, text);
    else if (document == 1)
        fuzz::write_virtual(fuzz_atlas_set, text);
    fuzz::write_virtual(scope_path, document == 2 ? text : fixed_scope);

    std::vector<std::uint8_t> written;
    {
        TextureDB db(settings_of(data[0]));
        try {
            db.build(textures_folder);
        } catch (const std::exception&) {
            // A collision or a set scoped both ways ends the start.
            return 0;
        }
        written = db.cache_bytes();
        look_up(db, known_names(db));
        try {
            db.load_scope(scope_path, false);
        } catch (const std::exception&) {
        }
        look_up(db, known_names(db));
        db.unload_dynamic();
    }
    // The next start takes the cache while no definition file changed.
    TextureDB again(settings_of(data[0]));
    try {
        again.build(textures_folder);
    } catch (const std::exception&) {
        return 0;
    }
    if (again.built_from_cache && again.cache_bytes() != written)
        std::abort(); // the cache does not hold what was read
    return 0;
}
