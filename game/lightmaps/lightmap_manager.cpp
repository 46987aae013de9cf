/*
 * Ties script-listed models to their lightmap textures and hands shaders the texture, scale and
 * offset through a parameter object attached to each model. add_model creates an entry and
 * attaches its parameters; a texture then arrives from the generator in allocate_lightmaps or from
 * saved images in load. The entry's texture pointer is the state the rest turns on: null means
 * there is nothing to save and that append_load may try again. reset forgets the textures but
 * keeps the entries, while hard_reset also detaches the parameters from the models and drops the
 * entries.
 */
#include "lightmaps/lightmap_manager.h"

#include "platform/system/number_text.h"
#include "render/model.h"
#include "render/texture_loader.h"
#include "render_setup/image_manager.h"
#include "scene/targa_image.h"
#include "scene/texture.h"
#include "script/member_factory.h"
#include "script/number_conversion.h"
#include "utility/archive.h"
#include "utility/error_with_c_stack.h"
#include "utility/problem_list.h"
#include "utility/string_utils.h"
#include "utility/texture_file_index.h"
#include "utility/virtual_file_system.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tvx::lightmaps {

namespace {

// The name is built at the first call and kept, so it does not depend on the order in which static
// objects of different files are initialised. The two functions below work the same way.
const script::idstring& texture_name()
{
    static const script::idstring name("lightmap_texture");
    return name;
}
const script::idstring& scale_name()
{
    static const script::idstring name("lightmap_scale");
    return name;
}
const script::idstring& offset_name()
{
    static const script::idstring name("lightmap_offset");
    return name;
}

const char* const positions_file_name = "lightmap_positions.xml";

// The cast yields the script-side base of the object, so the pointer has to go down through
// LibraryHelper to reach the Model; casting the raw address straight to Model could give a wrong
// one. Null for a void value and for a value of another class.
Model* model_of(const script::ScriptValue& value)
{
    if (value.is_void())
        return nullptr;
    script::ScriptInterface* part = value.type()->cast_to_class_id(value.payload(), type_ids::model);
    return part != nullptr ? static_cast<Model*>(static_cast<script::LibraryHelper*>(part)) : nullptr;
}

script::idstring idstring_of(const script::ScriptValue& value)
{
    return script::idstring(value.to_string());
}

// The whole file, however long: it is read in steps, so memory grows only
// with the bytes that arrive.
std::string read_text(FileSystem& file_system, const std::string& path)
{
    Archive archive = file_system.open(path, "rb");
    if (!archive.has_store())
        throw ErrorWithCStack(path + ": cannot be opened");
    std::string text;
    // An empty file skips the read and gives an empty text, which read_lightmap_positions then
    // refuses as "empty".
    if (archive.size() > 0)
        read_appending(archive, text, std::uint64_t(archive.size()), 1u << 24);
    return text;
}

// When the file cannot be opened nothing is written and nothing is thrown. An empty text still
// opens the file.
void write_text(FileSystem& file_system, const std::string& path, const std::string& text)
{
    Archive archive = file_system.open(path, "w");
    if (archive.has_store() && !text.empty())
        archive.checked_write(text.data(), std::uint32_t(text.size()));
}

// Refuses an empty token, trailing characters and anything not finite: for "1.5x" the scan uses 3
// of 4 characters, so the answer is false. The value may already have been overwritten then, so
// callers use it only after true.
bool parse_coordinate(const std::string& text, float& value)
{
    if (text.empty())
        return false;
    // The whole token must be the number.
    std::size_t used = 0;
    if (!plat::scan_float(text, used, value) || used != text.size())
        return false;
    return std::isfinite(value);
}

} // namespace

// ----------------------------------------------------------- positions file

std::string lightmap_number_text(float value)
{
    std::string text = plat::format_general(value, 6);
    // The exponent is padded behind its sign: "1e-05" has its e at 1 and two digits from position
    // 3, so one zero goes in there and gives "1e-005". A text without an exponent, such as
    // "100000", passes unchanged.
    const std::size_t e = text.find('e');
    if (e != std::string::npos && e + 2 < text.size()) {
        const std::size_t digits = text.size() - (e + 2);
        if (digits < 3)
            text.insert(e + 2, 3 - digits, '0');
    }
    return text;
}

std::string lightmap_positions_text(const std::vector<LightmapPosition>& positions)
{
    std::string text = "<lightmaps>\n";
    for (const LightmapPosition& p : positions)
        text += "\t<lightmap name=\"" + p.name + "\" position=\"" + lightmap_number_text(p.position.x) + " " +
                lightmap_number_text(p.position.y) + " " + lightmap_number_text(p.position.z) + "\"/>\n";
    text += "</lightmaps>\n";
    // The reader sees this extra line as an empty one after the closing tag, which it accepts.
    text += "\r\n";
    return text;
}

// Walks the text once, line by line, with two flags for the opening and closing tags. Matching is
// literal, tab and spaces included, so a change to the form in lightmap_positions_text has to be
// made here too.
std::vector<LightmapPosition> read_lightmap_positions(const std::string& text, const std::string& file_name)
{
    std::vector<LightmapPosition> out;
    std::size_t at = 0;
    std::size_t line_number = 0;
    bool opened = false, closed = false;
    // Captures the line number by reference, so the message names the line reached when fail is
    // called, not the one at which the lambda was made.
    const auto fail = [&](const std::string& what) {
        throw ErrorWithCStack(line_place(file_name, line_number) + ": " + what);
    };
    while (at < text.size()) {
        // A last line without a newline runs to the end of the text, and moving the position there
        // ends the loop.
        std::size_t end = text.find('\n', at);
        const bool last = end == std::string::npos;
        if (last)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = last ? text.size() : end + 1;
        ++line_number;
        // Dropping the carriage return lets files with either kind of line ending through, and
        // turns the writer's final "\r\n" into an empty line.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (closed) {
            if (!line.empty())
                fail("text after </lightmaps>");
            continue;
        }
        if (!opened) {
            if (line != "<lightmaps>")
                fail("expected <lightmaps>");
            opened = true;
            continue;
        }
        if (line == "</lightmaps>") {
            closed = true;
            continue;
        }
        static const std::string head = "\t<lightmap name=\"";
        static const std::string middle = "\" position=\"";
        static const std::string tail = "\"/>";
        // The length test has to come before the tail comparison: on a line shorter than the tail
        // the subtraction would wrap round to a huge position.
        if (line.compare(0, head.size(), head) != 0 ||
            line.size() < head.size() + middle.size() + tail.size() ||
            line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
            fail("expected <lightmap name=\"...\" position=\"x y z\"/>");
        // The separator and the tail can share a quote. A one-letter name followed by `"
        // position="/>` makes 32 characters, which passes the length test, but the separator found
        // at 18 ends at 30, past the 29 where the tail starts, so the line is refused here.
        const std::size_t name_end = line.find(middle, head.size());
        if (name_end == std::string::npos || name_end + middle.size() > line.size() - tail.size())
            fail("expected <lightmap name=\"...\" position=\"x y z\"/>");
        LightmapPosition entry;
        entry.name = line.substr(head.size(), name_end - head.size());
        if (entry.name.empty() || entry.name.find('"') != std::string::npos)
            fail("a lightmap without a name");
        const std::string numbers =
            line.substr(name_end + middle.size(), line.size() - tail.size() - name_end - middle.size());
        std::vector<std::string> parts;
        std::size_t from = 0;
        // Four parts are enough to know that there are too many, so a long line is not split to
        // its end. Two spaces in a row give an empty part, which parse_coordinate refuses.
        while (parts.size() < 4) {
            const std::size_t space = numbers.find(' ', from);
            parts.push_back(
                numbers.substr(from, space == std::string::npos ? std::string::npos : space - from));
            if (space == std::string::npos)
                break;
            from = space + 1;
        }
        float xyz[3];
        if (parts.size() != 3 || !parse_coordinate(parts[0], xyz[0]) || !parse_coordinate(parts[1], xyz[1]) ||
            !parse_coordinate(parts[2], xyz[2]))
            fail("position \"" + numbers.substr(0, 64) + "\" is not three numbers");
        entry.position = {xyz[0], xyz[1], xyz[2]};
        out.push_back(std::move(entry));
    }
    if (!closed) {
        ++line_number;
        fail(opened ? "cut short: no </lightmaps>" : "empty");
    }
    return out;
}

// Runs the parser through all its steps and throws the result away; only whether it gets to the
// end matters. Whatever exception it raises is turned into one that starts with the path, which
// load_entries records as the problem.
void check_lightmap_image(FileSystem& file_system, const std::string& path)
{
    TargaImageParser parser;
    parser.path = path;
    parser.file_system = &file_system;
    ImageInfo info;
    try {
        parser.parse();
        parser.image_info(info);
        parser.finish();
    } catch (const std::exception& error) {
        throw ErrorWithCStack(path + ": not a readable lightmap (" + error.what() + ")");
    }
}

// ------------------------------------------------------------------ entries

const Vector3& LightmapManager::EntrySP::vector3_value(script::idstring name) const
{
    // One answer at a time, as callers copy it at once.
    static Vector3 answer;
    // The reference returned points at one static shared by all entries, so asking for the offset
    // overwrites a scale obtained before, even from another entry. LockerGeometry::produce copies
    // each answer before asking for the next.
    if (name == scale_name()) {
        answer = {entry->scale[0], entry->scale[1], 0.0f};
        return answer;
    }
    if (name == offset_name()) {
        answer = {entry->offset[0], entry->offset[1], 0.0f};
        return answer;
    }
    return CustomSP::vector3_value(name);
}

// Null has two meanings here: the name is not the lightmap texture, or the entry has no texture at
// the moment.
Texture* LightmapManager::EntrySP::texture_value(script::idstring name) const
{
    return name == texture_name() ? entry->texture : nullptr;
}

// Answers by name alone, whether or not a texture is set, so the kinds stay the same when a load
// or a reset changes the entry.
std::uint32_t LightmapManager::EntrySP::variable_kind(script::idstring name) const
{
    if (name == texture_name())
        return kind_texture;
    if (name == scale_name() || name == offset_name())
        return kind_vector3;
    return kind_absent;
}

// Looked up again from the script value at every call and not kept as a pointer, so callers must
// expect null at any later use.
Model* LightmapManager::Entry::model() const
{
    return model_of(model_value);
}

// Built from the name copied in add_model, so it still works when the model is gone. Number 12 and
// model "hall" give "12_hall", which serves as the image's file name, its name in the positions
// file and the key load_entries looks up.
std::string LightmapManager::Entry::lightmap_name() const
{
    return std::to_string(number) + "_" + model_name.str();
}

// ------------------------------------------------------------------ manager

LightmapManager::LightmapManager(LightmapGenerator* generator, VirtualFileSystem* files,
                                 FileIndex* texture_index)
    : generator_(generator), files_(files), texture_index_(texture_index)
{}

// Models hold pointers to the parameters inside the entries, so these must be detached before the
// entries are freed.
LightmapManager::~LightmapManager()
{
    hard_reset();
}

void LightmapManager::register_members(script::MemberTable& table)
{
    script::add_member(table, "add_model", &LightmapManager::add_model);
    script::add_member(table, "add_underlay_model", &LightmapManager::add_underlay_model);
    script::add_member(table, "allocate_lightmaps", &LightmapManager::allocate_lightmaps);
    script::add_member(table, "save", &LightmapManager::save);
    script::add_member(table, "load", &LightmapManager::load);
    script::add_member(table, "append_load", &LightmapManager::append_load);
    script::add_member(table, "hard_reset", &LightmapManager::hard_reset);
    script::add_member(table, "reset", &LightmapManager::reset);
}

void LightmapManager::add_model(const script::ScriptValueVector& args)
{
    if (args.size() < 8)
        return;
    auto entry = std::make_unique<Entry>();
    entry->number = script::truncate_to_int(args[0].to_number());
    // The model is checked before anything is attached to it, so returning here discards just the
    // unfinished entry.
    Model* model = model_of(args[1]);
    if (model == nullptr)
        return;
    entry->model_value = args[1];
    entry->coordinate_set = script::truncate_to_int(args[2].to_number());
    entry->width = args[3].to_number();
    entry->height = args[4].to_number();
    entry->reflectance = args[5].to_number();
    entry->emission = args[6].to_number();
    entry->alpha_masked = args[7].to_boolean();
    // The optional arguments go by position: exclusions can be given only after restricted, and
    // inclusions only after exclusions.
    if (args.size() > 8) {
        entry->restricted = args[8].to_boolean();
        if (args.size() > 9)
            entry->exclusions = idstring_of(args[9]);
        if (args.size() > 10)
            entry->inclusions = idstring_of(args[10]);
    }
    // The model keeps this address. Entries are held through unique_ptr, so growth of the vector
    // does not move them; storing them by value would break the pointer, as well as the one the
    // parameters hold to their entry.
    model->add_custom_sp(&entry->parameters);
    entry->model_name = model->name;
    entry->texture = nullptr;
    entries_.push_back(std::move(entry));
}

// Passes straight to the generator and keeps no entry, so save and load do not see underlay
// models.
void LightmapManager::add_underlay_model(const script::ScriptValueVector& args)
{
    if (args.size() < 2 || generator_ == nullptr)
        return;
    Model* model = model_of(args[0]);
    if (model == nullptr)
        return;
    generator_->add_underlay_model(model, args[1].to_number(),
                                   args.size() > 2 ? idstring_of(args[2]) : script::idstring());
}

// Stops at the first model the generator refuses; the entries handled before it keep their new
// textures, and those after it have none.
bool LightmapManager::allocate_lightmaps(bool place_patches)
{
    if (generator_ == nullptr)
        return false;
    // The generator is reset first and the entries' pointers are cleared next, so no entry keeps a
    // texture of the previous allocation. reset also drops the loader, so append_load does nothing
    // until the next load.
    generator_->hard_reset();
    reset();
    for (const auto& entry : entries_) {
        Model* model = entry->model();
        // A model deleted since it was added has nothing to bake.
        if (model == nullptr)
            continue;
        LightmapGenerator::ModelRequest request;
        request.model = model;
        request.number = entry->number;
        request.emission = entry->emission;
        request.reflectance = entry->reflectance;
        request.coordinate_set = entry->coordinate_set;
        // Sizes are stored as the script's floats and cut to whole texels only here: 256.9 becomes
        // 256.
        request.width = script::truncate_to_int(entry->width);
        request.height = script::truncate_to_int(entry->height);
        request.alpha_masked = entry->alpha_masked;
        request.place_patches = place_patches;
        request.restricted = entry->restricted;
        request.exclusions = entry->exclusions;
        request.inclusions = entry->inclusions;
        Texture* texture = generator_->add_model(request);
        if (texture == nullptr)
            return false;
        entry->texture = texture;
        // Lightmap coordinates are used as they are with the generator's texture: scale one,
        // offset zero.
        entry->scale[0] = entry->scale[1] = 1.0f;
        entry->offset[0] = entry->offset[1] = 0.0f;
    }
    return true;
}

void LightmapManager::save(script::idstring folder, float passes)
{
    if (files_ == nullptr)
        return;
    FileSystem& files = *files_;
    const std::string base = folder.str();
    // Cut to a whole number and held within 0 to 65536, so the conversion to unsigned below cannot
    // turn a negative count into a huge one: -3 becomes 0, and 2.7 becomes 2.
    const std::int32_t pass_count = std::clamp(script::truncate_to_int(passes), 0, 1 << 16);
    std::vector<LightmapPosition> positions;
    for (const auto& entry : entries_) {
        Model* model = entry->model();
        if (entry->texture == nullptr || model == nullptr)
            continue;
        // Listed before the pixels are read, so an entry whose image cannot be read back still
        // appears in the positions file.
        positions.push_back({entry->lightmap_name(), model->world.translation()});
        ImageInfo info;
        std::vector<std::uint8_t> pixels;
        // An image that cannot be read back is not written.
        if (generator_ == nullptr || !generator_->read_texture_to_image(entry->texture, info, pixels))
            continue;
        ImageManager::Image image;
        image.format = info.format;
        image.width = info.width;
        image.height = info.height;
        image.pixels = std::move(pixels);
        // The pixels are moved into a temporary image and back, not copied. The Targa writer takes
        // size and format from info, so the dilation must leave both unchanged.
        ImageManager().dilate_image(image, std::uint32_t(pass_count));
        pixels = std::move(image.pixels);
        Archive archive = files.open(base + "/" + entry->lightmap_name() + ".tga", "w");
        if (archive.has_store())
            write_targa_image(archive, info, pixels.data());
    }
    // Written even when no entry had a texture; the list is then empty but well formed.
    write_text(files, base + "/" + positions_file_name, lightmap_positions_text(positions));
    // Comes last, so the index is rebuilt when the new files are already in place.
    if (texture_index_ != nullptr)
        rebuild_file_index(*texture_index_, *files_);
}

// Starts from a clean state, so every entry is looked up again, then builds the folder list before
// the loader that points at it.
void LightmapManager::load(script::idstring folder)
{
    reset();
    folders_ = std::make_unique<std::vector<std::string>>();
    // load_entries appends the file name directly to this text, so the normalised path has to end
    // with its separator.
    folders_->push_back(normalize_path(folder.str(), true, false));
    loader_ = std::make_unique<TextureLoader>();
    loader_->folders = folders_.get();
    load_entries(false);
}

// The argument is ignored. The loader exists only between a load and the next reset, so testing it
// also guarantees the folder list that load_entries reads.
void LightmapManager::append_load(script::idstring)
{
    if (loader_ == nullptr)
        return;
    load_entries(true);
}

namespace {

// Whether the installed texture database holds a plain texture of the name.
bool in_texture_database(const std::string& name)
{
    TextureDatabaseLookup* database = texture_database();
    return database != nullptr &&
           database->find_texture(script::idstring(name), TextureLoader::plain, true) != nullptr;
}

} // namespace

void LightmapManager::load_entries(bool append)
{
    if (files_ == nullptr)
        return;
    FileSystem& files = *files_;
    // Needs folders_ to be set: load fills it just before the call, and append_load gets here only
    // while the loader made with it exists.
    const std::string& folder = folders_->front();
    if (!append) {
        // The lightmaps load by their names alone. A positions file that
        // names lightmaps of no entry (models the script no longer adds)
        // has those named; one that is not in the form `save` writes (a
        // file edited by hand) changes nothing.
        const std::string positions = folder + positions_file_name;
        std::vector<LightmapPosition> listed;
        // A folder without a positions file is no problem: the list stays empty and nothing is
        // reported.
        if (files.exists(positions)) {
            try {
                listed = read_lightmap_positions(read_text(files, positions), positions);
            } catch (const std::exception&) {
                listed.clear();
            }
        }
        for (const LightmapPosition& p : listed) {
            const bool known = std::any_of(entries_.begin(), entries_.end(),
                                           [&p](const auto& e) { return e->lightmap_name() == p.name; });
            if (!known)
                problems_.push_back(positions + ": lightmap \"" + p.name + "\" names no model entry");
        }
    }
    for (const auto& entry : entries_) {
        if (entry->texture != nullptr)
            continue;
        const std::string name = entry->lightmap_name();
        // The image as the loader will find it: saved lightmaps are Targa
        // files, and one that cannot be read is named and left alone. Its
        // size is the image's own, whatever the entry's.
        const std::string found = find_image_in_folders(name, folders_.get());
        // Three ways on from here: a Targa file is checked before the loader sees it; a name found
        // nowhere is passed over without a problem; anything else, such as another image format or
        // a database texture, goes to the loader unchecked.
        const std::string targa = found + ".tga";
        if (files.exists(targa)) {
            try {
                check_lightmap_image(files, targa);
            } catch (const std::exception& error) {
                // The entry keeps its null texture, so append_load tries the file again and, if it
                // still fails, adds the problem a second time.
                problems_.push_back(error.what());
                continue;
            }
        } else if (found == name && !files.exists(found) && !in_texture_database(name)) {
            // Neither a file nor a texture of the database (a lightmap
            // packed into an atlas has no file of its own).
            continue;
        }
        // The loader gets the bare name and searches the folders itself; the path found above
        // served only for the checks.
        Texture* texture = loader_->load_texture(script::idstring(name), true, TextureLoader::plain, true);
        if (texture == nullptr)
            continue;
        entry->texture = texture;
        // For a piece of an atlas the mapping is coordinate times scale plus offset: with scale
        // 0.25 and offset 0.5, the model's 0 to 1 falls on 0.5 to 0.75 of the atlas.
        if (texture->is_a(type_ids::atlas_sub_texture)) {
            const auto* sub = static_cast<const AtlasSubTexture*>(texture);
            entry->offset[0] = sub->offset[0];
            entry->offset[1] = sub->offset[1];
            entry->scale[0] = sub->scale[0];
            entry->scale[1] = sub->scale[1];
        } else {
            entry->offset[0] = entry->offset[1] = 0.0f;
            entry->scale[0] = entry->scale[1] = 1.0f;
        }
    }
}

// The loader goes before the folder list because it holds a plain pointer to it. Scale and offset
// keep their old values; whatever sets a texture next sets them too.
void LightmapManager::reset()
{
    loader_.reset();
    folders_.reset();
    for (const auto& entry : entries_)
        entry->texture = nullptr;
}

// The parameters must leave each model before clear frees them. A model that is already gone reads
// as null and is skipped. The collected problems stay.
void LightmapManager::hard_reset()
{
    reset();
    for (const auto& entry : entries_)
        if (Model* model = entry->model())
            model->remove_custom_sp(&entry->parameters);
    entries_.clear();
}

} // namespace tvx::lightmaps
