/*
 * Reads material descriptions from XML into a table of named materials and puts them in place of
 * the same-named materials of loaded models. A file goes from load through parse_file and
 * parse_material, which hands variables to parse_variable. Afterwards add_models looks up each
 * model material by name, first in this manager and then in the shared instance, and bakes diffuse
 * colours into the vertices. It also marks the entries it finds as used, which acquire_textures
 * relies on. Models receive bare pointers to materials the manager owns, so they must not use them
 * after clear.
 */
#include "render/material_manager.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/general_image_parser.h"
#include "render/material_variables.h"
#include "render/model.h"
#include "scene/clone_manager.h"
#include "scene/geometry.h"
#include "scene/light.h"
#include "scene/texture.h"
#include "scene/vertex_channel_copy.h"
#include "utility/problem_list.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"
#include "utility/xml_source_line.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

namespace tvx {

namespace {

// A texture whose image is nowhere to be found draws as the checker image
// and would otherwise pass without a word. It is named once for each file
// and image, however often the file is loaded again. The checker fills each
// quarter of the image with one colour: a part whose texture coordinates
// keep to one quarter shows that colour alone, so the text names both.
void material_manager_note_missing_image(const std::string& file, const XMLDocument* document,
                                         const XMLNode& material, const XMLNode& slot, const Texture* texture)
{
    // The type test guards the cast below. Textures of another type, and producers that are not a
    // GeneralImageParser, are passed over without a message.
    if (texture == nullptr || texture->type_id() != type_ids::simple_texture)
        return;
    const auto* producer = static_cast<const SimpleTexture*>(texture)->producer;
    const auto* parser = dynamic_cast<const GeneralImageParser*>(producer);
    if (parser == nullptr || parser->finds_image())
        return;
    const std::string image = slot.parameter_or_default("file", "");
    static std::mutex guard;
    static std::set<std::string> named;
    {
        // The lock covers just the set of names; finding the line, which may read the document
        // again, and reporting run outside it.
        std::lock_guard<std::mutex> lock(guard);
        // The newline keeps the two parts of the key apart: without it file "ab" with image "c"
        // and file "a" with image "bc" would be taken for the same pair.
        if (!named.insert(file + '\n' + image).second)
            return;
    }
    // A document read from its parse cache knows no lines: its text is read
    // again for the line.
    const std::uint32_t line = document != nullptr ? xml_source_line(*document, slot) : slot.line();
    report_problem(
        line_place(file.empty() ? std::string_view("materials file") : file, line, LineForm::bracket) +
        ": material \"" + material.parameter_or_default("name", "") + "\": <" + slot.name_text() +
        " file=\"" + image + "\">: no image file " + image +
        " is found; the texture draws as a checker (its image in yellow and blue quarters)");
}

// A material assigned from another holds clones of the other's variables,
// which nothing else owns: the manager that made the copy keeps them (apart
// from the variables it made itself).
void adopt_copied_variables(std::vector<std::unique_ptr<Clonable>>& owned, Material& copy, Material& source)
{
    // Ownership is worked out by difference. If the source holds A and B and the copy holds their
    // clones, both clones are missing from the first set and are taken over. A variable found in
    // both sets already has an owner and is skipped, which prevents a second deletion.
    DependentSet before;
    DependentSet after;
    source.collect_variables(before);
    copy.collect_variables(after);
    for (Clonable* variable : after.objects())
        if (!before.contains(variable))
            owned.emplace_back(variable);
}

} // namespace

Texture* MaterialTextureLoader::load_texture(const std::string& name, int kind)
{
    if (name.empty())
        return nullptr;
    return TextureLoader::load_texture(script::idstring(name), false, kind, true);
}

GlobalMaterialManager::GlobalMaterialManager(std::uint32_t loader_word, bool loader_flag)
    : loader_word(loader_word), loader_flag(loader_flag)
{
    texture_loader.search_file_index = loader_word;
    texture_loader.report_missing = loader_flag;
}

GlobalMaterialManager::~GlobalMaterialManager()
{
    clear();
}

GlobalMaterialManager& GlobalMaterialManager::instance()
{
    static GlobalMaterialManager manager;
    return manager;
}

bool GlobalMaterialManager::load(const std::string& path)
{
    XMLDocument document;
    if (!document.load(path))
        return false;
    loading_file_ = path;
    // Points at a local document, so both this and the file name must be reset on every way out,
    // exceptions included. Otherwise the pointer would outlive the document it refers to.
    loading_document_ = &document;
    bool parsed = false;
    try {
        parsed = parse_file(document.root());
    } catch (...) {
        loading_file_.clear();
        loading_document_ = nullptr;
        throw;
    }
    loading_file_.clear();
    loading_document_ = nullptr;
    return parsed;
}

bool GlobalMaterialManager::parse_file(const XMLNode& root)
{
    if (root.name_text() != "materials")
        return false;
    // The result of parse_material is not looked at: one element that fails does not stop those
    // after it, and the file still counts as parsed.
    for (const XMLNode* child : root.children_of(XMLNode::elements))
        if (child->name_text() == "material")
            parse_material(*child);
    return true;
}

// The result points into the table, so it must not be used after its entry is erased.
GlobalMaterialEntry* GlobalMaterialManager::find(script::idstring name)
{
    auto found = materials.find(name);
    return found == materials.end() ? nullptr : &found->second;
}

Material* GlobalMaterialManager::find_material(script::idstring name)
{
    if (GlobalMaterialEntry* entry = find(name))
        return entry->material;
    // A name in this manager's own table hides the same name in the shared instance. The address
    // test saves the shared instance from searching its own table twice.
    GlobalMaterialManager& global = instance();
    if (&global != this)
        if (GlobalMaterialEntry* entry = global.find(name))
            return entry->material;
    return nullptr;
}

bool GlobalMaterialManager::parse_material(const XMLNode& element)
{
    if (!element.has_parameter("name"))
        return false;
    const script::idstring name(element.parameter("name"));
    const script::idstring decal(element.parameter_or_default("decal_material", ""));
    GlobalMaterialEntry* entry = find(name);
    // A name that is already known keeps its Material object and is updated in place, so models
    // pointing at it see the new values.
    if (entry != nullptr) {
        entry->decal_material = decal;
    } else {
        entry = &materials[name];
        entry->material = new Material();
        entry->decal_material = decal;
    }
    Material& material = *entry->material;

    // The copy from src has to come before the attributes and child elements, since it overwrites
    // the whole material. What the element states then replaces what was copied, and what it
    // leaves out stays as copied.
    if (element.has_parameter("src")) {
        Material* source = find_material(script::idstring(element.parameter("src")));
        if (source == nullptr) {
            // Models that took the material keep it: it is retired, not deleted.
            retired_.emplace_back(entry->material);
            materials.erase(name);
            return false;
        }
        // The entry is already in the table at this point, so a src naming the material itself
        // finds it; there is nothing to copy then.
        if (source != &material) {
            material = *source;
            adopt_copied_variables(copied_variables_, material, *source);
        }
    }
    // Set after the copy, so that the material bears its own name whatever the assignment did to
    // it.
    material.name = name;

    std::string text;
    if (element.read_string_parameter(text, "render_template"))
        material.render_template = script::idstring(text);
    // Any text other than "true" switches the flag off; a missing attribute leaves it as it was.
    if (element.read_string_parameter(text, "unique"))
        material.unique = text == "true";
    std::uint32_t argb = 0;
    if (read_color_parameter(element, "diffuse_color", argb, false)) {
        const Color4 c = color_from_argb(argb);
        material.diffuse_color[0] = c.r;
        material.diffuse_color[1] = c.g;
        material.diffuse_color[2] = c.b;
        material.diffuse_color[3] = c.a;
    }

    // Gathered aside and stored in one go, so planes given here replace the copied list and do not
    // add to it. Two clip_plane elements give eight floats; with none, the earlier list stays.
    std::vector<float> planes;
    for (const XMLNode* child : element.children_of(XMLNode::elements)) {
        const std::string& kind = child->name_text();
        if (kind == "variable") {
            parse_variable(material, *child);
        } else if (kind == "clip_plane") {
            // Zeros stand in for numbers the text does not give: "0 1 0" becomes 0, 1, 0, 0.
            float p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            std::sscanf(child->parameter_or_default("value", "").c_str(), "%f %f %f %f", &p[0], &p[1], &p[2],
                        &p[3]);
            planes.insert(planes.end(), p, p + 4);
        } else if (Material::slot_of(child->name()) >= 0) {
            const std::string type = child->parameter_or_default("type", "");
            const int texture_kind = type == "cubemap" ? 1 : (type == "volumemap" ? 2 : 0);
            Texture* texture =
                texture_loader.load_texture(child->parameter_or_default("file", ""), texture_kind);
            if (texture == nullptr)
                return false;
            material_manager_note_missing_image(loading_file_, loading_document_, element, *child, texture);
            material.textures[std::size_t(Material::slot_of(child->name()))] = texture;
        }
    }
    if (!planes.empty())
        material.clip_planes = planes;
    return true;
}

// Makes a variable of the stated type, keeps it in the manager's list and adds it to the material,
// which holds just a pointer. An element without a name or type, or with a type not handled here,
// adds nothing.
void GlobalMaterialManager::parse_variable(Material& material, const XMLNode& element)
{
    if (!element.has_parameter("name") || !element.has_parameter("type"))
        return;
    const script::idstring name(element.parameter("name"));
    const std::string& type = element.parameter("type");
    const std::string value = element.parameter_or_default("value", "");
    if (type == "scalar") {
        auto* variable = new DynamicShaderVariable<float, float>(0.0f);
        // Text that is not a number leaves the starting value of 0.
        std::sscanf(value.c_str(), "%f", &variable->stored);
        variables.emplace_back(variable);
        material.add_float_variable(name, variable);
    } else if (type == "vector3") {
        auto* variable = new DynamicShaderVariable<Vector3, const Vector3&>(Vector3{0.0f, 0.0f, 0.0f});
        // Components the text lacks stay 0, so "1 2" gives (1, 2, 0).
        std::sscanf(value.c_str(), "%f %f %f", &variable->stored.x, &variable->stored.y, &variable->stored.z);
        variables.emplace_back(variable);
        material.add_vector3_variable(name, variable);
    } else if (type == "rotation") {
        auto* variable = new DynamicShaderVariable<Matrix4, const Matrix4&>();
        GQuat rotation;
        if (read_rotation_parameter(element, "value", rotation))
            rotation.to_matrix(variable->stored);
        else
            variable->stored = Matrix4::identity();
        variables.emplace_back(variable);
        material.add_matrix4_variable(name, variable);
    } else if (type == "listener" && value == "light::color") {
        auto* variable = new ListenerShaderVariable(&light_color_listener);
        variables.emplace_back(variable);
        material.add_vector3_variable(name, variable);
    }
}

namespace {

// Bakes the diffuse colours of the model's materials into its vertex
// colours: the vertices of each atom whose material has a colour (packed,
// not 0) are multiplied by it, and the vertex data always gains a colour
// channel (0 where it had none). Models whose atoms do not share one vertex
// and one index store, and models whose vertex data is no longer on the
// CPU, are left alone.
void material_manager_bake_diffuse_colours(Model& model)
{
    // This first pass changes nothing, so a model that does not qualify is left exactly as it was.
    // The first atom sets the pair of stores, and a later atom with another vertex or index store
    // ends the function.
    Geometry* geometry = nullptr;
    Topology* topology = nullptr;
    for (const RenderAtom& atom : model.atoms) {
        Geometry* g = atom.geometry.empty() || atom.geometry[0] == nullptr
                          ? nullptr
                          : atom.geometry[0]->source_geometry();
        Topology* t = atom.index_producer != nullptr ? atom.index_producer->source_topology() : nullptr;
        if (g == nullptr || t == nullptr || (geometry != nullptr && (g != geometry || t != topology)))
            return;
        geometry = g;
        topology = t;
    }
    // Also ends here for a model without atoms, as geometry is still null then.
    if (geometry == nullptr || geometry->data.empty() || geometry->vertex_count == 0)
        return;

    TintedVertexCopy tint;
    for (std::size_t i = 0; i < model.atoms.size(); ++i) {
        const Material* material = i < model.atom_materials.size() ? model.atom_materials[i] : nullptr;
        if (material == nullptr)
            continue;
        const Color4 diffuse{material->diffuse_color[0], material->diffuse_color[1],
                             material->diffuse_color[2], material->diffuse_color[3]};
        const std::uint32_t colour = pack_argb(diffuse);
        // A material whose diffuse colour was never set holds four zeros, packs to 0 and so adds
        // no range.
        if (colour == 0)
            continue;
        const RenderAtom& atom = model.atoms[i];
        // Three indices per primitive: first index 30 and 20 primitives give an end of 90. The sum
        // is made in 64 bits because it may pass the 32-bit range, as 2000000000 primitives would
        // with 6000000000 indices, and is then capped.
        const std::uint64_t end = std::uint64_t(atom.first_index) + 3ull * atom.primitive_count;
        tint.ranges.push_back({atom.first_index,
                               static_cast<std::uint32_t>(std::min<std::uint64_t>(end, 0xffffffffu)),
                               colour});
    }

    // The current vertices, every channel, kept while the data is rebuilt.
    const std::uint32_t count = geometry->vertex_count;
    // Copied by value, because reformat below changes the geometry's own channel list while
    // saved_layout must go on describing the old one.
    const ChannelList saved_channels = geometry->channels;
    std::vector<std::uint8_t> saved(geometry->data.size());
    const VertexChannelList saved_layout = VertexLayout::from_planar(saved_channels, saved.data(), count);
    // Has to run before reformat, which rebuilds the vertex data; the saved bytes are the source
    // for filling it again.
    MeshBuilder().append_geometry(saved_layout, VertexLayout::from_geometry(*geometry), count);

    ChannelList channels = geometry->channels;
    const bool has_colour = std::any_of(channels.begin(), channels.end(), [](const ChannelDescription& c) {
        return c.channel == vertex_channel::colour0;
    });
    if (!has_colour)
        channels.push_back({5, vertex_channel::colour0});
    // Done even when no range was collected, so the colour channel is there whether or not a
    // material tints anything.
    geometry->reformat(count, channels);

    tint.indices = topology->indices.data();
    // The smaller of the stored and the stated count, so that no index past the end of the array
    // is read.
    tint.index_count =
        static_cast<std::uint32_t>(std::min<std::size_t>(topology->indices.size(), topology->index_count));
    // The target layout is taken afresh here, since the channels may have grown by one in
    // reformat. Tinting multiplies the colours present at the time, so a second run over the same
    // model would tint it again.
    tint.copy(VertexLayout::from_geometry(*geometry), saved_layout, count);
    // Raises the version once per atom, so a producer shared by three atoms goes up by 3; the
    // change in value marks the rebuilt data.
    for (RenderAtom& atom : model.atoms)
        if (!atom.geometry.empty() && atom.geometry[0] != nullptr)
            ++atom.geometry[0]->version;
}

} // namespace

void GlobalMaterialManager::add_models(const std::vector<PersistentObject*>& objects, bool acquire)
{
    for (PersistentObject* object : objects) {
        if (object == nullptr || !object->is_a(type_ids::model))
            continue;
        auto* model = static_cast<Model*>(object);
        // A reference to the model's own pointer, so assigning to it swaps the material in the
        // model. The former material is let go here, not deleted.
        for (Material*& slot : model->atom_materials) {
            if (slot == nullptr)
                continue;
            Material* replacement = nullptr;
            // Same search order as find_material, but done on entries because the used flag has to
            // be set on the one found.
            GlobalMaterialEntry* entry = find(slot->name);
            if (entry == nullptr && this != &instance())
                entry = instance().find(slot->name);
            if (entry != nullptr) {
                replacement = entry->material;
                entry->used = true;
            }
            if (replacement != nullptr)
                slot = replacement;
        }
        if (model->material_group != nullptr)
            for (Material*& slot : model->material_group->materials)
                if (slot != nullptr)
                    if (Material* replacement = find_material(slot->name))
                        slot = replacement;
        // These steps follow the swap because baking reads the diffuse colours through
        // atom_materials, which by now point at the table's materials.
        model->restore_atom_parameters();
        material_manager_bake_diffuse_colours(*model);
    }
    if (acquire)
        acquire_textures();
}

// Goes by the used flag, so textures of entries that add_models has not matched are not uploaded
// here.
void GlobalMaterialManager::acquire_textures()
{
    for (auto& [name, entry] : materials)
        if (entry.used)
            for (Texture* texture : entry.material->textures)
                if (texture != nullptr)
                    render_device_upload_texture(texture);
}

// Covers unused entries too. The materials keep their texture pointers, so acquire_textures can
// upload them again later; without a device there is nothing to let go of.
void GlobalMaterialManager::release_textures()
{
    RenderDevice* device = current_render_device();
    if (device == nullptr)
        return;
    for (auto& [name, entry] : materials)
        for (Texture* texture : entry.material->textures)
            if (texture != nullptr)
                device->forget_texture(texture);
}

void GlobalMaterialManager::clear()
{
    // The table's materials point at variables and textures they do not own, so they are deleted
    // before those are released.
    for (auto& [name, entry] : materials)
        delete entry.material;
    materials.clear();
    variables.clear();
    retired_.clear();
    texture_loader.clear();
}

} // namespace tvx
