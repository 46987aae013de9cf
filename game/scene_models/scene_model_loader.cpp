/*
 * Reads XML scene model descriptions and the model files they name into cached data, then builds
 * placed instances from that data. While parse walks the elements, parsing_ points at the
 * description being filled and current_ at the objects of its model file, so the tarvex element
 * has to precede those that look objects up. Descriptions are kept by file name and model files by
 * model file plus materials path, so several descriptions can share one model file. load_instance
 * clones the described objects and runs its build steps in a fixed order, as later steps read
 * lists that earlier ones filled. Some failures answer null with a text in why_, while others are
 * thrown.
 */
#include "scene_models/scene_model_loader.h"

#include "navigation/script_search.h"

#include "animation/animation_definitions.h"
#include "physics/body_template.h"
#include "physics/constraints.h"
#include "physics/physic.h"
#include "render/atom_batcher.h"
#include "render/device/render_device_holder.h"
#include "render/general_image_parser.h"
#include "render/material.h"
#include "render/material_manager.h"
#include "render/model.h"
#include "render/motion_sweep.h"
#include "render/renderable.h"
#include "render/shadow_caster.h"
#include "render/texture_loader.h"
#include "render_setup/decal_surface.h"
#include "scene/controller.h"
#include "scene/geometry.h"
#include "scene/light.h"
#include "scene/object3d.h"
#include "scene/object_database.h"
#include "scene/producers.h"
#include "scene/sound_source.h"
#include "scene/texture.h"
#include "scene/vertex_layout.h"
#include "scene_models/scene_model_instance.h"
#include "scene_models/scene_model_nodes.h"
#include "sound/sound_device.h"
#include "utility/archive.h"
#include "utility/error_with_c_stack.h"
#include "utility/problem_list.h"
#include "utility/string_utils.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"
#include "world/scene/culling_manager.h"
#include "world/scene/view_port_flags.h"
#include "world/world.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace tvx {

namespace {

// The elements that act on the model file's objects, folders or materials:
// they need the `tarvex` element before them.
bool scene_model_needs_model_file(const std::string& element)
{
    // An element whose handler in parse reads current_ belongs in this list, since the handlers
    // use that pointer without testing it. The animation_set, animation_group, ambient and vehicle
    // elements are absent because their branches touch nothing but the description.
    static const char* const names[] = {"effect_surface",
                                        "ghost",
                                        "object",
                                        "lod_object",
                                        "body",
                                        "phantom",
                                        "bodies",
                                        "collidable_group",
                                        "constraints",
                                        "sweepers",
                                        "collision_detection",
                                        "light",
                                        "water_surface",
                                        "graphic_group",
                                        "decal_surfaces",
                                        "landscape",
                                        "occluder",
                                        "map",
                                        "cloth",
                                        "merge_patch"};
    return std::find(std::begin(names), std::end(names), element) != std::end(names);
}

// Elements whose building belongs to subsystems of their own; the
// description keeps copies of them.
bool scene_model_is_deferred(const std::string& element)
{
    // Deferred does not mean ignored by parse: constraints, collision_detection, water_surface and
    // effect_surface are copied and also have a branch of their own there. The other four are
    // copied only, and the last branch of parse asks this list again to keep them out of the
    // script data.
    static const char* const names[] = {
        "constraints", "collision_detection", "water_surface", "landscape",
        "vehicle",     "merge_patch",         "cloth",         "effect_surface"};
    return std::find(std::begin(names), std::end(names), element) != std::end(names);
}

// Keeps the vertex and index data of a model's first atom in memory after
// upload (once per model file), for parts that read the mesh on the CPU.
void scene_model_keep_mesh_data(SceneModelLoader::TvxDatabase& file, Object3D* object)
{
    if (object == nullptr || !object->is_a(type_ids::model))
        return;
    const Model& model = *static_cast<Model*>(object);
    // front() on an empty vector is undefined, so a model without atoms leaves here.
    if (model.atoms.empty())
        return;
    const RenderAtom& atom = model.atoms.front();
    // insert reports true only for a resource not yet in kept_sources, so a resource gets one
    // extra use per model file even when several surfaces name the same model or several models
    // share the geometry.
    auto keep = [&file](HwUploadableResource* source) {
        if (source != nullptr && file.kept_sources.insert(source).second)
            source->add_use();
    };
    if (!atom.geometry.empty() && atom.geometry.front() != nullptr)
        keep(atom.geometry.front()->source_geometry());
    if (atom.index_producer != nullptr)
        keep(atom.index_producer->source_topology());
}

// A content path that would leave the file system's roots: a ".." part or
// a drive letter.
bool scene_model_path_escapes(const std::string& path)
{
    // A colon anywhere in the path is refused, not just one in second place.
    if (path.find(':') != std::string::npos)
        return true;
    const std::string normal = normalize_path(path, false, false);
    std::size_t start = 0;
    // The path is cut at backslashes and whole parts are compared, so a\..\b gives the parts a, ..
    // and b and is refused, while a..b is one part and passes. The loop also runs with start equal
    // to the size, which compares an empty last part; start then moves past the size and ends it.
    while (start <= normal.size()) {
        std::size_t end = normal.find('\\', start);
        if (end == std::string::npos)
            end = normal.size();
        if (normal.compare(start, end - start, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

std::string scene_model_folder_entry(const std::string& folder)
{
    return normalize_path(folder, true, false);
}

std::string text_of(const XMLNode& element, const char* key)
{
    // out starts empty, so a parameter that the read leaves alone comes back as empty text.
    // Callers that must tell a missing parameter from an empty one ask has_parameter first.
    std::string out;
    element.read_string_parameter(out, key);
    return out;
}

idstring idstring_of(const XMLNode& element, const char* key)
{
    // Empty text becomes a default idstring, which is what callers test with empty() to see that
    // no name was given.
    const std::string text = text_of(element, key);
    return text.empty() ? idstring() : idstring(text);
}

} // namespace

SceneModelLoader::TvxDatabase::~TvxDatabase()
{
    // These are the models that batch_instanced_models took out of objects and replaced by copies.
    // They no longer stand in objects, so the loop below does not meet them a second time.
    replaced_models.clear();
    // Objects may refer to each other; none reads another in its destructor.
    for (PersistentObject* object : objects)
        delete object;
}

Object3D* SceneModelLoader::TvxDatabase::find(idstring key) const
{
    // An unknown name answers null. Where objects share a name, read_model_file has kept the first
    // one in file order.
    const auto it = names.find(key);
    return it == names.end() ? nullptr : it->second;
}

SceneModelLoader::SceneModelLoader() = default;

SceneModelLoader::SceneModelLoader(Settings settings) : settings_(std::move(settings)) {}

SceneModelLoader::~SceneModelLoader()
{
    // Every instance must have been released by now; whatever is left goes.
    live_.clear();
    // With live_ emptied first, clear finds nothing in use and so drops the clone sets, every
    // model file and every description.
    clear();
}

// The key is the file name exactly as it was passed to parse, without normalizing, so two
// spellings of one path are two descriptions.
SceneModelDescription* SceneModelLoader::find_description(const std::string& file_name) const
{
    const auto it = descriptions_.find(file_name);
    return it == descriptions_.end() ? nullptr : it->second.get();
}

// Reads one description file and stores the result under its file name. Null means the file, its
// root element, its element order or its model file was not acceptable, and why_ holds the reason;
// other errors leave as exceptions. The callers here look for an existing description first,
// because a second parse of the same name replaces the stored one.
SceneModelDescription* SceneModelLoader::parse(const std::string& file_name, bool acquire_textures,
                                               std::uint32_t owner_tag)
{
    why_.clear();
    if (scene_model_path_escapes(file_name)) {
        why_ = "scene model '" + file_name + "': the path leaves the data folders";
        return nullptr;
    }
    // The description stays in this local owner until the end, so an early return or an exception
    // drops it and descriptions_ is left as it was. A model file read on the way remains cached
    // all the same.
    auto description = std::make_unique<SceneModelDescription>(file_name);
    XMLDocument document;
    if (!document.load(settings_.objects_folder + file_name)) {
        why_ = "scene model '" + file_name + "' not found";
        return nullptr;
    }
    if (document.name_text() != "dynamic_object") {
        why_ = "scene model '" + file_name + "': the root element is not dynamic_object";
        return nullptr;
    }

    // Resets parsing_ on every way out, including exceptions. It is declared after the description
    // and therefore runs before the description is freed, so parsing_ does not outlive what it
    // points at. current_ is left alone here; the next parse or clear resets it.
    struct ParseScope
    {
        SceneModelLoader& loader;
        ~ParseScope() { loader.parsing_ = nullptr; }
    } scope{*this};
    parsing_ = description.get();
    // Null marks that no model file has been read yet, which both the order check below and the
    // success test after parse_tarvex rely on.
    current_ = nullptr;
    bool seen_tarvex = false;

    for (XMLNode* child : document.children_of(1)) {
        const XMLNode& element = *child;
        const std::string& kind = element.name_text();
        if (kind == "tarvex") {
            if (!element.has_parameter("file") || !element.has_parameter("orientation_object")) {
                why_ =
                    "scene model '" + file_name + "': the tarvex element needs file and orientation_object";
                return nullptr;
            }
            // A second tarvex element would switch current_ to another model file after names have
            // been resolved against the first, so it is an error that is thrown and not a null
            // answer.
            if (seen_tarvex)
                throw std::runtime_error(
                    "[SceneModelLoader] Encountered tarvex tag more than once for file " + file_name);
            seen_tarvex = true;
            parse_tarvex(element, acquire_textures, owner_tag);
            // parse_tarvex returns nothing and shows failure by leaving current_ null. A reason it
            // has set itself, such as a path leaving the data folders, is kept; otherwise the
            // model file is taken as not found.
            if (current_ == nullptr) {
                if (why_.empty())
                    why_ = "scene model '" + file_name + "': model file '" + description->model_file +
                           "' not found";
                return nullptr;
            }
            continue;
        }
        // Stops the elements that would look objects up through a null current_.
        if (current_ == nullptr && scene_model_needs_model_file(kind)) {
            why_ = "scene model '" + file_name + "': element '" + kind + "' comes before the tarvex element";
            return nullptr;
        }
        if (scene_model_is_deferred(kind)) {
            auto& deferred = description->deferred;
            // Two elements count as the same when both their element name and their name parameter
            // agree, so a landscape is not dropped because of, say, a cloth of the same name.
            const auto named = [&element](const std::unique_ptr<XMLNode>& kept) {
                return kept->name() == element.name() && text_of(*kept, "name") == text_of(element, "name");
            };
            if (kind == "vehicle") {
                // A later vehicle replaces an earlier one.
                std::erase_if(deferred, [](const std::unique_ptr<XMLNode>& kept) {
                    return kept->name_text() == "vehicle";
                });
                // The node is copied because the document it belongs to is local to this call,
                // while build_parts reads the deferred elements for as long as instances are made.
                deferred.push_back(std::make_unique<XMLNode>(element));
            } else if (kind == "landscape") {
                // A landscape needs a name; the first of a name stays.
                if (element.has_parameter("name") && std::none_of(deferred.begin(), deferred.end(), named))
                    deferred.push_back(std::make_unique<XMLNode>(element));
            } else {
                // The remaining kinds keep every element, repeated and incomplete ones too.
                // build_parts depends on that when it pairs effect surface elements with their
                // slots by counting.
                deferred.push_back(std::make_unique<XMLNode>(element));
            }
        }

        // This chain is separate from the copying above, so a deferred kind can pass through both.
        if (kind == "effect_surface") {
            parse_effect_surface(element);
        } else if (kind == "water_surface") {
            parse_water_surface(element);
        } else if (kind == "animation_set") {
            if (element.has_parameter("name"))
                description->animation_set = idstring_of(element, "name");
        } else if (kind == "ghost" || kind == "object") {
            parse_graphic_object(element);
        } else if (kind == "lod_object") {
            parse_lod_object(element);
        } else if (kind == "body" || kind == "phantom" || kind == "bodies" || kind == "collidable_group") {
            // Without body templates the physics are left out, yet the graphic children below are
            // still read, so the visible objects of the unit remain.
            if (settings_.body_templates != nullptr) {
                std::vector<Object3D*> scene_objects;
                scene_objects.reserve(current_->names.size());
                for (const auto& [key, object] : current_->names)
                    scene_objects.push_back(object);
                description->physics.effect_scenes = settings_.effect_scenes;
                description->physics.parse(element, scene_objects, *settings_.body_templates);
            }
            // The children name the objects that go with the body. Reading them as graphic objects
            // gives them settings, and an object with settings is what clone_objects takes as a
            // root.
            parse_graphic_children(element);
        } else if (kind == "constraints") {
            // A later element replaces the constraints of an earlier one.
            std::unique_ptr<ConstraintsInit> constraints =
                ConstraintsInit::create(element, current_->names, file_name);
            description->constraints.clear();
            description->constraints.push_back(std::move(constraints));
        } else if (kind == "decal_surfaces") {
            // The meshes resolve against the model file's objects; every
            // instance builds its surface over its own clones of them. A mesh
            // without a material takes the decal materials of the model's
            // materials, as the model file's materials (or the process-wide
            // ones) give them.
            auto mesh = std::make_unique<DecalMesh>(description->model_file);
            mesh->load(element, current_->names, decal_materials_by_name(current_->materials.get()), {});
            description->decal_mesh = std::move(mesh);
            // The meshes named by the children get settings too, so they are cloned and
            // build_decal_surfaces can find them by name in the instance.
            parse_graphic_children(element);
        } else if (kind == "sweepers") {
            parse_sweepers(element);
        } else if (kind == "collision_detection") {
            // A point detector sweeps one of the description's bodies.
            for (XMLNode* detector : element.children_of(1)) {
                // Other children are passed over before the counter is touched, so they take no
                // index.
                if (detector->name_text() != "point_detector")
                    continue;
                const std::string body = text_of(*detector, "body");
                // The index is the count before it rises: two detectors a and b get 0 and 1. When
                // a name is repeated, the later detector takes the name over while the earlier one
                // keeps its place in the list.
                description->collision_listener_index[idstring_of(*detector, "name")] =
                    description->collision_listener_count++;
                // The body must already be in the description, so body elements have to precede
                // collision_detection in the file. An unknown or empty body name ends the whole
                // parse with an exception.
                if (body.empty() || description->physics.body_index(idstring(body)) < 0)
                    throw ErrorWithCStack("[SceneModelLoader:PointSweep]Cant find body \"" + body + "\"");
                SceneModelDescription::PointDetectorDescription point;
                point.body = idstring(body);
                std::string why;
                // A detector whose definition does not load is still added, marked invalid, so
                // that positions in point_detectors stay in step with the indexes handed out
                // above.
                point.valid = point.definition.load(*detector, why);
                if (!point.valid)
                    report_problem(file_name + ": <point_detector name=\"" + text_of(*detector, "name") +
                                   "\"> " + why + "; it reports no contact");
                description->point_detectors.push_back(std::move(point));
            }
        } else if (kind == "light") {
            parse_light(element, acquire_textures);
        } else if (kind == "graphic_group") {
            parse_graphic_group(element);
        } else if (kind == "animation_group") {
            parse_animation_group(element);
        } else if (kind == "occluder") {
            // Reading the element as a graphic object first gives the occluder settings and thus a
            // clone, which collect_occluders later looks up by the name stored here.
            parse_graphic_child(element);
            description->occluders.push_back(idstring_of(element, "name"));
        } else if (kind == "map") {
            // The map element goes through the graphic path under its own name, while its object
            // members are merely recorded by name and looked up in each instance by
            // collect_search_entries.
            parse_graphic_child(element);
            SearchMapDescription map;
            map.name = idstring_of(element, "name");
            for (XMLNode* member : element.children_of(1))
                if (member->name_text() == "object")
                    map.objects.push_back(idstring_of(*member, "name"));
            description->search_maps.push_back(std::move(map));
        } else if (kind == "ambient") {
            description->ambient_sounds.push_back(
                {idstring_of(element, "source"), idstring_of(element, "cue"), idstring_of(element, "bank")});
        } else if (!scene_model_is_deferred(kind)) {
            // Whatever has no branch above and is not deferred is handed on unread as script data,
            // so a misspelled element name ends up here without an error.
            description->script_data.add_child(element);
        }
    }
    // Some elements are accepted without a model file, so the loop can end with none read. The
    // steps below use current_ without a test and need this check.
    if (!seen_tarvex) {
        why_ = "scene model '" + file_name + "' names no model file (no tarvex element)";
        return nullptr;
    }
    // These steps work on the model file as a whole and need all elements read.
    // apply_object_settings goes first because it hides the models, and
    // release_collision_model_data picks by that flag. The release goes last since the elements
    // above, bodies among them, may still have needed the mesh data.
    apply_object_settings();
    keep_editor_data();
    batch_instanced_models();
    release_collision_model_data();

    // Closed only now, after the last add_child, because model_script_data gives out a pointer to
    // this very node.
    description->script_data.set_read_only(true);
    // The raw pointer is taken before the owner is moved into the map. The description itself does
    // not move in memory, so the pointer holds until clear or a replacement drops the entry.
    SceneModelDescription* result = description.get();
    descriptions_[file_name] = std::move(description);
    return result;
}

// Reads the paths of the tarvex element and makes its model file the current one. On failure it
// returns with current_ still null, and parse turns that into a null answer.
void SceneModelLoader::parse_tarvex(const XMLNode& element, bool acquire_textures, std::uint32_t owner_tag)
{
    SceneModelDescription& description = *parsing_;
    description.model_file = normalize_path(text_of(element, "file"), false, true);
    description.physics.source_name = description.model_file;
    description.materials = normalize_path(text_of(element, "materials"), false, true);
    if (scene_model_path_escapes(description.model_file) || scene_model_path_escapes(description.materials)) {
        why_ = "scene model '" + description.name + "': model file '" + description.model_file +
               "' leaves the data folders";
        return;
    }
    // The file may come from the cache, in which case the texture flag and the owner tag have no
    // effect.
    TvxDatabase* file = load_model_file(description, acquire_textures, owner_tag);
    if (file == nullptr)
        return;
    description.author_name = file->author_name;
    description.author_text = file->author_text;
    description.data_size = file->data_size;
    if (element.has_parameter("viewports"))
        description.viewports = parse_viewport_flags(text_of(element, "viewports"));
    bool release = description.unreferenced_texture_release;
    element.read_bool_parameter(release, "unreferenced_texture_release");
    description.unreferenced_texture_release = release;
    // Set only after the paths have passed and the file is there, since parse reads a non-null
    // current_ as success.
    current_ = file;
    description.orientation_object = idstring_of(element, "orientation_object");
}

void SceneModelLoader::parse_effect_surface(const XMLNode& element)
{
    // An element lacking one of the three parameters takes no slot. build_parts repeats exactly
    // this test to match elements with slots, so a change here has to be made there as well.
    if (!element.has_parameter("name") || !element.has_parameter("effect") ||
        !element.has_parameter("object"))
        return;
    SceneModelDescription& description = *parsing_;
    // The slot is the list size before the push: the first surface gets 0, the second 1. A
    // repeated name moves to the later slot, though both surfaces stay in the list.
    description.effect_surface_index[idstring_of(element, "name")] =
        static_cast<std::uint32_t>(description.effect_surfaces.size());
    description.effect_surfaces.push_back({idstring_of(element, "name"), idstring_of(element, "object")});

    // Effect surfaces read the mesh of their model on the CPU.
    scene_model_keep_mesh_data(*current_, current_->find(idstring_of(element, "object")));
}

// The surface is read once, over no meshes; each instance copies it over
// its own clones of the meshes its model entries name. Water meshes are
// read on the CPU, so their data stays in memory.
void SceneModelLoader::parse_water_surface(const XMLNode& element)
{
    SceneModelDescription& description = *parsing_;
    const std::string place = line_place(description.name, element.line()) +
                              ": element <water_surface name=\"" + text_of(element, "name") + "\">";
    if (!element.has_parameter("name")) {
        report_problem(place + ": the water surface has no name; it is left out");
        return;
    }
    const idstring name = idstring_of(element, "name");
    // A lookup that finds nothing, so that reading the description binds the shared surface to no
    // object of the model file. The objects come in when build_water_surfaces clones the surface
    // with a lookup into the instance.
    class NoMeshes : public WaterSurface::Object3DLookupBase
    {
      public:
        Object3D* find(idstring) const override { return nullptr; }
    };
    auto surface = std::make_unique<WaterSurface>(&current_->texture_folders);
    // A surface whose values cannot be read, or none of whose states can be
    // made current, fails the description with the surface's error.
    if (!surface->create(element, NoMeshes(), description.name)) {
        report_problem(place + ": the water surface has no default_state; it is left out");
        return;
    }
    // The folders were needed for reading only; the model file may go first.
    surface->texture_folders = nullptr;
    // A model entry that is missing or of the wrong type is reported and nothing more; the surface
    // stays in the description with its other entries.
    for (const WaterSurface::ModelEntry& entry : surface->model_entries) {
        Object3D* object = current_->find(entry.name);
        if (object == nullptr)
            report_problem(place + ": <model name=\"" + entry.name.str() +
                           "\">: the model file has no object of the name; the water leaves it out");
        else if (!object->is_a(type_ids::model))
            report_problem(place + ": <model name=\"" + entry.name.str() +
                           "\">: the object is not a model; the water leaves it out");
        else
            scene_model_keep_mesh_data(*current_, object);
    }
    // The first surface of a name keeps the name.
    description.water_surface_index.emplace(name,
                                            static_cast<std::uint32_t>(description.water_surfaces.size()));
    description.water_surfaces.push_back({name, std::move(surface)});
}

// Reads the motion sweeps into plain values, with packed colour, width factor and texture ready,
// so that build_sweepers has little more to do per instance than find the object and copy them
// over.
void SceneModelLoader::parse_sweepers(const XMLNode& element)
{
    for (XMLNode* child : element.children_of(1)) {
        // The group name is the key under which an instance files its sweeps, so an entry without
        // one is skipped.
        if (!child->has_parameter("group_name"))
            continue;
        SweeperDescription sweep;
        child->read_vector3_parameter(sweep.from_local, "from_local");
        child->read_vector3_parameter(sweep.to_local, "to_local");
        child->read_float_parameter(sweep.life, "life");
        std::uint32_t color = 0xFFFFFF;
        child->read_hex_parameter(color, "color");
        float alpha = 1.0f;
        child->read_float_parameter(alpha, "alpha");
        // Converting an out-of-range float to an unsigned integer is undefined, hence the
        // comparisons before the cast; a value that is not a number fails both and gives 0. With
        // alpha 0.5 the product is 127.5, which is cut to 127 or 0x7F, and colour 0xFF8000 becomes
        // 0x7FFF8000.
        const float alpha_bytes = alpha * 255.0f;
        // Out-of-range alphas saturate instead of wrapping.
        const std::uint32_t alpha_byte =
            alpha_bytes >= 255.0f ? 255u
                                  : (alpha_bytes > 0.0f ? static_cast<std::uint32_t>(alpha_bytes) : 0u);
        sweep.color = (alpha_byte << 24) | (color & 0xFFFFFFu);
        float aspect = 1.0f;
        child->read_float_parameter(aspect, "aspect");
        const Vector3 span = sweep.to_local - sweep.from_local;
        const float distance = std::sqrt(span.x * span.x + span.y * span.y + span.z * span.z);
        // Coinciding ends would give an infinite width.
        sweep.width_factor = distance < 0.0001f ? 0.0f : aspect / distance;
        child->read_bool_parameter(sweep.follow, "follow");
        // The texture is made once here and belongs to the description; instances receive a plain
        // pointer to it. An image that is not found is reported, but the texture is created all
        // the same.
        if (child->has_parameter("texture")) {
            sweep.texture_name = text_of(*child, "texture");
            sweep.texture_source = std::make_unique<GeneralImageParser>(
                find_image_in_folders(sweep.texture_name, &current_->texture_folders));
            if (!sweep.texture_source->finds_image())
                report_problem(line_place(parsing_->name, child->line()) + ": <" + child->name_text() +
                               " group_name=\"" + text_of(*child, "group_name") + "\" texture=\"" +
                               sweep.texture_name + "\">: no image file " + sweep.texture_name +
                               " is found in the folders of " + parsing_->model_file +
                               "; the sweep draws with the checker image");
            // The texture is built on the address of its source, so the two are stored together in
            // the description and have to live equally long.
            sweep.texture = std::make_unique<SimpleTexture>(sweep.texture_source.get());
            render_device_upload_texture(sweep.texture.get());
        }
        sweep.render_template = idstring_of(*child, "rendertemplate");
        sweep.object = idstring_of(*child, "object");
        sweep.group_name = idstring_of(*child, "group_name");
        parsing_->sweepers.push_back(std::move(sweep));
    }
}

// Records a group and which objects run on its time. The group itself, with a clock, is made per
// instance by build_animation_groups.
void SceneModelLoader::parse_animation_group(const XMLNode& element)
{
    AnimationGroupDescription group;
    group.name = idstring_of(element, "name");
    element.read_bool_parameter(group.playing, "playing");
    if (element.has_parameter("start_time")) {
        const std::string start = text_of(element, "start_time");
        // The word random is no number, so it is tested before the numeric read. Here it sets a
        // flag only, because the start is drawn per instance once the group's length is known.
        if (start == "random")
            group.random = true;
        else
            element.read_float_parameter(group.start_time, "start_time");
    }
    // An object has one group: if two groups list the same name, the later assignment wins.
    for (XMLNode* child : element.children_of(1))
        parsing_->animation_group_objects[idstring_of(*child, "name")] = group.name;
    parsing_->animation_groups.push_back(group);
}

// Finds the objects an element names and records their settings. Having an entry in
// object_settings is what makes an object a clone root, so even an element with nothing but a name
// matters. Some values go straight to the model in the model file, the others to the description.
void SceneModelLoader::parse_graphic_object(const XMLNode& element)
{
    // The name parameter comes first and object is the fallback. An element with neither is
    // ignored.
    idstring name = idstring_of(element, "name");
    if (name.empty())
        name = idstring_of(element, "object");
    if (name.empty())
        return;

    std::vector<Object3D*> matches;
    const std::string& text = name.str();
    // A trailing star matches by prefix: wheel_* takes wheel_fl and wheel_rr, and a lone star has
    // an empty prefix and takes every named object. A name that matches nothing leaves the list
    // empty, so no settings arise for it.
    if (!text.empty() && text.back() == '*') {
        const std::string prefix = text.substr(0, text.size() - 1);
        for (const auto& [key, object] : current_->names)
            if (key.str().compare(0, prefix.size(), prefix) == 0)
                matches.push_back(object);
    } else if (Object3D* object = current_->find(name)) {
        matches.push_back(object);
    }

    // The flags start false and are later only ever switched on in the stored settings. Another
    // element for the same object can therefore add a flag, but a false value does not take one
    // back.
    bool shadow_caster = false;
    bool hidden = false;
    bool has_opacity = false;
    element.read_bool_parameter(shadow_caster, "shadow_caster");
    element.read_bool_parameter(hidden, "hidden");
    element.read_bool_parameter(has_opacity, "has_opacity");
    float increase = 0.0f;
    element.read_float_parameter(increase, "increase_bounding_volume");
    Vector3 volume_size;
    element.read_vector3_parameter(volume_size, "bounding_volume");
    float max_distance = -1.0f;
    element.read_float_parameter(max_distance, "max_distance");
    const idstring instance_struct = idstring_of(element, "instance_struct");
    const idstring instance_group = idstring_of(element, "instance_group");
    float sort_depth = 0.0f;
    const bool has_sort_depth = element.read_float_parameter(sort_depth, "force_sort_depth");

    // The level limits are read from general to specific, each step overwriting the one before:
    // lod sets all four, min_lod and max_lod set the update and draw limit of their side, and the
    // four separate parameters come last. whole stands for no upper limit.
    constexpr std::int32_t whole = GraphicObjectSettings::no_limit;
    std::int32_t min_update = 0, max_update = whole, min_draw = 0, max_draw = whole;
    std::int32_t value = 0;
    if (element.read_int_parameter(value, "lod"))
        min_update = max_update = min_draw = max_draw = value;
    bool lod_root = false;
    // A root narrows drawing to level 0 and leaves the update range as it is.
    if (element.read_bool_parameter(lod_root, "lod_root") && lod_root) {
        min_draw = 0;
        max_draw = 0;
    }
    if (element.read_int_parameter(value, "min_lod"))
        min_update = min_draw = value;
    if (element.read_int_parameter(value, "max_lod"))
        max_update = max_draw = value;
    element.read_int_parameter(min_update, "min_update_lod");
    element.read_int_parameter(max_update, "max_update_lod");
    element.read_int_parameter(min_draw, "min_draw_lod");
    element.read_int_parameter(max_draw, "max_draw_lod");
    // The draw range is clipped to the update range, so an object is not drawn at a level where it
    // is not updated. With min_lod 1, max_lod 3 and max_draw_lod 5 the draw range comes out as 1
    // to 3.
    min_draw = std::max(min_draw, min_update);
    max_draw = std::min(max_draw, max_update);

    for (Object3D* object : matches) {
        // These writes go to the model file's own object, which every description with the same
        // model file and materials path shares.
        if (auto* model = dynamic_cast<Model*>(object)) {
            if (shadow_caster)
                model->flags |= Model::cast_shadows_flag;
            if (has_opacity)
                model->flags |= Model::has_opacity_flag;
            if (has_sort_depth)
                model->sort_depth = sort_depth;
            BoundingVolume& bounds = model->volume;
            // A given size replaces the bounds by a box centred on the model's origin and wins
            // over increase_bounding_volume; zero on all axes counts as not given. Size 2, 4, 4
            // gives half sizes 1, 2, 2 and a radius of 3, the distance to a corner.
            if (volume_size.x != 0.0f || volume_size.y != 0.0f || volume_size.z != 0.0f) {
                const Vector3 half = volume_size * 0.5f;
                bounds.min = Vector3{-half.x, -half.y, -half.z};
                bounds.max = half;
                bounds.radius = std::sqrt(half.x * half.x + half.y * half.y + half.z * half.z);
                model->publish(2);
            } else if (increase > 0.0f) {
                // Moves a corner outwards along its line from the origin by half the increase and
                // returns its new distance. Corner 3, 0, 4 is 5 away; with an increase of 2 it is
                // scaled by 6/5 to 3.6, 0, 4.8 and is 6 away. A corner practically at the origin
                // has no direction to grow in, and the test also avoids dividing by zero.
                auto grow = [increase](Vector3& corner) {
                    const float length =
                        std::sqrt(corner.x * corner.x + corner.y * corner.y + corner.z * corner.z);
                    if (length >= 0.0001f)
                        corner = corner * ((length + increase * 0.5f) / length);
                    return std::sqrt(corner.x * corner.x + corner.y * corner.y + corner.z * corner.z);
                };
                const float a = grow(bounds.min);
                const float b = grow(bounds.max);
                // The sphere has to reach the farther of the two corners.
                bounds.radius = std::max(a, b);
                model->publish(2);
            }
        }
        // Shadow casters go with the object whose shadow they cast.
        if (object->is_a(type_ids::shadow_caster))
            continue;
        // The subscript creates the entry if there is none, even when nothing below changes it.
        // The key is the object's own name, so a pattern with a star is resolved to single objects
        // here.
        GraphicObjectSettings& settings = parsing_->object_settings[object->name];
        if (shadow_caster)
            settings.shadow_caster = true;
        if (hidden)
            settings.hidden = true;
        if (max_distance != -1.0f)
            settings.max_distance = max_distance;
        if (!instance_struct.empty())
            settings.instance_struct = instance_struct;
        if (!instance_group.empty())
            settings.instance_group = instance_group;
        // Values that set no limit are not written, so an element without level parameters leaves
        // the limits of an earlier element for the same object in place. For the upper limits this
        // also passes over negative numbers.
        if (min_update > 0)
            settings.min_update_lod = min_update;
        if (min_draw > 0)
            settings.min_draw_lod = min_draw;
        if (max_update >= 0 && max_update <= whole - 1)
            settings.max_update_lod = max_update;
        if (max_draw >= 0 && max_draw <= whole - 1)
            settings.max_draw_lod = max_draw;
    }
}

// Collects the members of a level-of-detail set by name and reads each as a graphic object,
// because build_lod_sets takes a member's draw levels and distance from its object settings.
void SceneModelLoader::parse_lod_object(const XMLNode& element)
{
    // The subscript joins elements of the same name into one set: a second element adds its
    // members at the end and replaces the orientation object only if it names one.
    LodObjectDescription& lod = parsing_->lod_objects[idstring_of(element, "name")];
    if (element.has_parameter("orientation_object"))
        lod.orientation_object = idstring_of(element, "orientation_object");
    for (XMLNode* child : element.children_of(1)) {
        lod.objects.push_back(idstring_of(*child, "name"));
        parse_graphic_object(*child);
    }
}

// Gathers the names of what is culled together. The members are read as objects or sets on the
// way, so a group can describe them in place.
void SceneModelLoader::parse_graphic_group(const XMLNode& element)
{
    GraphicGroupDescription group;
    group.name = idstring_of(element, "name");
    if (element.has_parameter("culling_object"))
        group.culling_object = idstring_of(element, "culling_object");
    element.read_bool_parameter(group.start_active, "start_active");
    for (XMLNode* child : element.children_of(1)) {
        if (child->name_text() == "lod_object") {
            // A lod_object without children merely refers to a set described elsewhere. Its name
            // still joins the group below, but no empty set is created for it.
            if (child->num_children() > 0)
                parse_lod_object(*child);
        } else {
            parse_graphic_object(*child);
        }
        // A member named twice is listed once, at its first place, so that build_culling_groups
        // does not add the same drawable to the group again.
        const idstring member = idstring_of(*child, "name");
        if (std::find(group.objects.begin(), group.objects.end(), member) == group.objects.end())
            group.objects.push_back(member);
    }
    parsing_->graphic_groups.push_back(std::move(group));
}

// Passes an element to the reader for its kind. Anything that is neither a set nor a group is
// treated as an object, whatever its element name.
void SceneModelLoader::parse_graphic_child(const XMLNode& element)
{
    if (element.name_text() == "lod_object")
        parse_lod_object(element);
    else if (element.name_text() == "graphic_group")
        parse_graphic_group(element);
    else
        parse_graphic_object(element);
}

void SceneModelLoader::parse_graphic_children(const XMLNode& element)
{
    for (XMLNode* child : element.children_of(1))
        parse_graphic_child(*child);
}

// Changes the light inside the model file. An element without name or type, or whose name belongs
// to no light, has no effect and reports nothing.
void SceneModelLoader::parse_light(const XMLNode& element, bool acquire_textures)
{
    if (!element.has_parameter("name") || !element.has_parameter("type"))
        return;
    auto* light = dynamic_cast<Light*>(current_->find(idstring_of(element, "name")));
    if (light == nullptr)
        return;
    std::vector<std::string> words;
    // The type parameter is a list such as omni|specular|shadow_caster. Words for the kind of
    // light overwrite each other, so the last one stands, while the flag words add up. Words that
    // match no branch are passed over.
    split_string(words, text_of(element, "type"), "|", false);
    for (const std::string& word : words) {
        if (word == "omni") {
            light->type = Light::omni;
            ++light->change_count;
        } else if (word == "directional") {
            light->type = Light::directional;
            ++light->change_count;
        } else if (word == "clipped_omni") {
            light->type = Light::clipped_omni;
            ++light->change_count;
        } else if (word == "specular") {
            light->flags |= Light::specular_flag;
        } else if (word == "shadow_caster" || word == "shadowcaster") {
            light->flags |= Light::shadow_caster_flag;
        } else if (word == "soft_shadow_caster") {
            light->flags |= Light::soft_shadow_caster_flag;
        } else if (word == "cube_projection" || word == "plane_projection") {
            // The model file's material manager keeps the texture while the
            // file is loaded; the light's clones share it.
            if (element.has_parameter("texture"))
                light->projection_texture = current_->materials->texture_loader.TextureLoader::load_texture(
                    idstring(text_of(element, "texture")), acquire_textures,
                    word == "cube_projection" ? TextureLoader::cube : TextureLoader::plain, true);
        }
    }
}

// Carries the collected settings over to the model file's objects once all elements are read, so
// that settings spread over several elements have already been merged.
void SceneModelLoader::apply_object_settings()
{
    for (const auto& [key, settings] : parsing_->object_settings) {
        if (settings.hidden)
            if (auto* renderable = dynamic_cast<RenderableObject3D*>(current_->find(key)))
                if (renderable->visible) {
                    // Visibility listeners are told only on a real change, hence the test of
                    // visible before it is cleared.
                    renderable->visible = false;
                    renderable->publish(RenderableObject3D::visibility_event);
                }
        // A shadow caster whose method cannot draw falls back to the
        // shader method.
        if (settings.shadow_caster) {
            // A shadow caster belongs to its object by name: for the object hull the twin is
            // hull.ShadowCaster. An object without such a twin is left as it is.
            Object3D* twin = current_->find(idstring(key.str() + ".ShadowCaster"));
            if (twin != nullptr && twin->is_a(type_ids::shadow_caster)) {
                auto* caster = static_cast<ShadowCaster*>(twin);
                if (!caster->ready)
                    caster->set_shadow_method(ShadowCaster::shader_kind);
            }
        }
    }
}

// The editor keeps all vertex and index data of its model files in memory
// after upload (once per file).
void SceneModelLoader::keep_editor_data()
{
    // The flag sits on the model file and not on the description, since several descriptions can
    // share the file and would otherwise each add a use to every resource.
    if (!settings_.editor || current_->editor_data_kept)
        return;
    current_->editor_data_kept = true;
    for (PersistentObject* object : current_->objects) {
        if (object->is_a(type_ids::model))
            continue;
        if (object->is_a(type_ids::geometry))
            static_cast<Geometry*>(object)->add_use();
        else if (object->is_a(type_ids::topology))
            static_cast<Topology*>(object)->add_use();
    }
}

// Replaces models that name an instance_struct by batched copies within the model file. Because
// this happens before anything is cloned from this description, its instances clone the batched
// kind.
void SceneModelLoader::batch_instanced_models()
{
    for (const auto& [key, settings] : parsing_->object_settings) {
        if (settings.instance_struct.empty())
            continue;
        Object3D* object = current_->find(key);
        // A model that is a ModelInstance already was exchanged earlier, for instance by another
        // description on the same model file, and must not be wrapped twice.
        if (object == nullptr || !object->is_a(type_ids::model) ||
            object->is_a(atombatcher::ModelInstance::type_id_value))
            continue;
        auto* model = static_cast<Model*>(object);
        auto instance = std::make_unique<atombatcher::ModelInstance>(*model);
        instance->copy_from(*model);
        instance->structure_name = settings.instance_struct;
        instance->group_name = settings.instance_group;
        // The copy takes the model's place in the file; the model stays
        // alive for what still points at it.
        std::replace(current_->objects.begin(), current_->objects.end(),
                     static_cast<PersistentObject*>(model), static_cast<PersistentObject*>(instance.get()));
        // release ends the local ownership: the copy now stands in objects, and the destructor of
        // TvxDatabase deletes what is listed there. Later lookups by this name get the copy.
        current_->names[key] = instance.release();
        // The original has left objects, so this list becomes responsible for it until the model
        // file goes.
        current_->replaced_models.emplace_back(model);
    }
}

// Hidden collision models are never drawn: their producers drop the CPU
// data the file allows them to (their collision shapes are built already).
void SceneModelLoader::release_collision_model_data()
{
    // The editor keeps its mesh data, see keep_editor_data. For the game the flag makes this a
    // single pass per model file, whichever description comes first.
    if (settings_.editor || current_->collision_data_released)
        return;
    current_->collision_data_released = true;
    static const char* const patterns[] = {"col_*", "coll_*", "phantom"};
    // Atoms and models can share producers. They are gathered without repeats first, so
    // release_source runs once for each.
    std::vector<GeometryProducer*> geometry;
    std::vector<IndexProducer*> indices;
    for (PersistentObject* object : current_->objects) {
        if (!object->is_a(type_ids::model))
            continue;
        const auto* model = static_cast<const Model*>(object);
        // A model has to be both hidden and named like a collision model. A visible one named
        // col_something is still drawn and keeps its data, and a negative result means that no
        // pattern matched.
        if (model->visible || find_matching_pattern(model->name.str(), patterns, 3) < 0)
            continue;
        for (const RenderAtom& atom : model->atoms) {
            for (GeometryProducer* producer : atom.geometry)
                if (producer != nullptr &&
                    std::find(geometry.begin(), geometry.end(), producer) == geometry.end())
                    geometry.push_back(producer);
            if (atom.index_producer != nullptr &&
                std::find(indices.begin(), indices.end(), atom.index_producer) == indices.end())
                indices.push_back(atom.index_producer);
        }
    }
    for (GeometryProducer* producer : geometry)
        producer->release_source();
    for (IndexProducer* producer : indices)
        producer->release_source();
}

// Joins both paths into one text. The cache of this class is keyed by ModelFileKey instead, which
// holds the two apart.
std::string SceneModelLoader::model_file_key(const SceneModelDescription& description)
{
    return description.model_file + description.materials;
}

// Reads a model file from the virtual file system and prepares it: objects, name index, size,
// render atoms and materials. It answers null if there is no file system or no such file, and
// passes loading errors on. Caching is left to load_model_file.
std::unique_ptr<SceneModelLoader::TvxDatabase>
SceneModelLoader::read_model_file(const SceneModelDescription& description, bool acquire_textures,
                                  std::uint32_t owner_tag)
{
    const std::string& path = description.model_file;
    if (!Singleton<VirtualFileSystem>::exists())
        return nullptr;
    Archive stream = VirtualFileSystem::open_file(path, "r");
    // A missing file is reported here under the description's name, except for an empty path,
    // where there is no name to report.
    if (!stream.has_store()) {
        if (!path.empty())
            report_problem(path + ": no such model file (named by the scene model " + description.name + ")");
        return nullptr;
    }
    auto file = std::make_unique<TvxDatabase>();
    file->owner_tag = owner_tag;
    std::string folder = normalize_path(path, false, false);
    const std::size_t cut = folder.rfind('\\');
    folder = cut == std::string::npos ? std::string("\\") : folder.substr(0, cut + 1);
    if (folder.front() != '\\')
        folder.insert(folder.begin(), '\\');
    // The order is the common textures folder, then the textures folder beside the model file,
    // then the model file's own folder.
    file->texture_folders.push_back(scene_model_folder_entry(settings_.textures_folder));
    file->texture_folders.push_back(scene_model_folder_entry(folder + "textures\\"));
    file->texture_folders.push_back(scene_model_folder_entry(folder));

    ObjectDatabase database;
    try {
        // If reading stops halfway, the objects made so far are deleted before the error travels
        // on, as no TvxDatabase has taken them over yet.
        database.load_content(stream);
    } catch (...) {
        database.delete_objects();
        throw;
    }
    // The objects change owner here. A vector that has been moved from may hold anything, so the
    // clear after it makes certain that the database no longer lists them.
    file->objects = std::move(database.objects);
    database.objects.clear();

    for (PersistentObject* object : file->objects) {
        if (auto* node = dynamic_cast<Object3D*>(object)) {
            // emplace keeps the first object of a name; a later one stays in objects but cannot be
            // found by name. Objects without a name are not indexed.
            if (!node->name.empty())
                file->names.emplace(node->name, node);
        } else if (auto* parser = dynamic_cast<GeneralImageParser*>(object)) {
            // The file's images are looked for in its texture folders.
            parser->image_name = find_image_in_folders(parser->image_name, &file->texture_folders);
        } else if (auto* tag = dynamic_cast<AuthorTag*>(object)) {
            file->author_name = tag->first_text.empty() ? idstring() : idstring(tag->first_text);
            file->author_text = tag->second_text;
        } else if (auto* geometry = dynamic_cast<GeometryProducer*>(object)) {
            ChannelList channels;
            std::uint32_t vertices = 0;
            // The size of a vertex is the sum of its channels: channels adding up to 32 bytes with
            // 1000 vertices count as 32000 in data_size.
            geometry->description(channels, vertices);
            std::uint64_t bytes = 0;
            for (const ChannelDescription& channel : channels)
                bytes += element_size(channel.type);
            file->data_size += static_cast<std::uint32_t>(bytes * vertices);
        } else if (auto* indices = dynamic_cast<IndexProducer*>(object)) {
            std::uint32_t kind = 0, count = 0;
            indices->description(kind, count);
            // The index share depends on the kind: a count of 100 adds 600 bytes for kind 3 and
            // 204 for any other.
            file->data_size += kind == 3 ? count * 6 : count * 2 + 4;
        }
    }
    for (PersistentObject* object : file->objects)
        if (object->is_a(type_ids::model))
            static_cast<Model*>(object)->setup_render_atoms(settings_.keep_materials);

    file->materials = std::make_unique<GlobalMaterialManager>();
    // The loader receives a pointer to the folder list within the same heap object, so it remains
    // valid when the owner is moved into the cache.
    file->materials->texture_loader.folders = &file->texture_folders;
    // A materials file that does not load leaves the models with the
    // materials the model file gives them: the unit type loads all the same.
    if (!description.materials.empty() && !file->materials->load(description.materials))
        report_problem(description.materials +
                       (VirtualFileSystem::file_exists(description.materials)
                            ? ": the materials file does not load"
                            : ": no such materials file") +
                       " (named by the scene model " + description.name +
                       "); its models keep the model file's own materials");
    // Comes after the attempt to load the materials file, since the models are matched against
    // whatever the manager holds by then.
    file->materials->add_models(file->objects, acquire_textures);
    return file;
}

SceneModelLoader::TvxDatabase*
SceneModelLoader::cached_model_file(const SceneModelDescription& description) const
{
    // Looks in the cache and does not read anything; null means that the model file is not loaded.
    const auto it = model_files_.find(ModelFileKey{description.model_file, description.materials});
    return it == model_files_.end() ? nullptr : it->second.get();
}

// Acts on what is loaded already. An unknown description or a model file that is not in the cache
// makes the call do nothing, and the same holds for release_textures.
void SceneModelLoader::acquire_textures(const std::string& file_name)
{
    if (const SceneModelDescription* description = find_description(file_name))
        if (TvxDatabase* file = cached_model_file(*description))
            file->materials->acquire_textures();
}

void SceneModelLoader::release_textures(const std::string& file_name)
{
    if (const SceneModelDescription* description = find_description(file_name))
        if (TvxDatabase* file = cached_model_file(*description))
            file->materials->release_textures();
}

// Answers the cached model file or reads and caches it. The texture flag and the owner tag count
// for the first read alone; a later caller gets the file as it stands.
SceneModelLoader::TvxDatabase* SceneModelLoader::load_model_file(SceneModelDescription& description,
                                                                 bool acquire_textures,
                                                                 std::uint32_t owner_tag)
{
    const ModelFileKey key{description.model_file, description.materials};
    if (const auto it = model_files_.find(key); it != model_files_.end())
        return it->second.get();
    // A failed read leaves no entry, so the next request tries the file again.
    std::unique_ptr<TvxDatabase> file = read_model_file(description, acquire_textures, owner_tag);
    if (file == nullptr)
        return nullptr;
    TvxDatabase* result = file.get();
    // The map holds an owning pointer, so the address returned here does not change when more
    // files are added.
    model_files_.emplace(key, std::move(file));
    return result;
}

// Reads the description on demand, with textures and owner tag 0. The node belongs to the
// description, so the pointer is valid no longer than that entry. On a null answer why_ tells the
// reason.
const XMLNode* SceneModelLoader::model_script_data(const std::string& file_name)
{
    SceneModelDescription* description = find_description(file_name);
    if (description == nullptr)
        description = parse(file_name, true, 0);
    return description ? &description->script_data : nullptr;
}

// Reads a description ahead of its first use and leaves it cached. An empty name or a description
// already there is not an error and simply returns. The between_loads callback runs only after a
// description was really read.
void SceneModelLoader::preload(const std::string& model_file, const std::string&, bool with_textures,
                               const std::string& type_name)
{
    if (model_file.empty() || find_description(model_file) != nullptr)
        return;
    // A description that throws while it is read passes its error on.
    if (parse(model_file, with_textures, idstring(type_name).index()) != nullptr && settings_.between_loads)
        settings_.between_loads();
}

std::unique_ptr<UnitModel> SceneModelLoader::load(const std::string& model_file, const Vector3& position,
                                                  const GQuat& rotation, const std::string& type_name,
                                                  const std::string&)
{
    why_.clear();
    if (model_file.empty()) {
        why_ = "unit type '" + type_name + "' names no scene model";
        return nullptr;
    }
    // Only a description or model file that cannot be had answers null
    // (why() says which); an error of what builds the instance (cloning,
    // bodies, constraints, the description's own elements) passes to the
    // unit factory's caller as it was raised.
    return load_instance(model_file, position, rotation, idstring(type_name));
}

// Passes on the ownership of the same object. The cast pointer gets a second owner first, and the
// old one lets go only if the cast succeeded. A model of another class stays with its old owner
// and is destroyed on return, while release gets null and does nothing.
void SceneModelLoader::release_instance(std::unique_ptr<UnitModel> instance)
{
    std::unique_ptr<SceneModelInstance> scene_instance(dynamic_cast<SceneModelInstance*>(instance.get()));
    if (scene_instance != nullptr)
        instance.release();
    release(std::move(scene_instance));
}

// Takes an instance down in the reverse of how it was built: use count, instance, then clone set.
void SceneModelLoader::release(std::unique_ptr<SceneModelInstance> instance)
{
    if (instance == nullptr)
        return;
    SceneModelDescription& description = instance->description();
    // The decrement stands inside the condition, so the count falls only for descriptions that ask
    // for unreferenced_texture_release; for others the evaluation stops before it. When it reaches
    // 0, the textures of the cached model file are released.
    if (description.unreferenced_texture_release && description.use_count > 0 && --description.use_count == 0)
        if (TvxDatabase* file = cached_model_file(description))
            file->materials->release_textures();
    // Both values are copied out because the instance is gone by the time they are needed. The
    // clone set has to outlive the instance, whose lists point at the clones.
    const std::uint32_t clone_id = instance->clone_id_;
    const bool cloned = instance->cloned_;
    instance.reset();
    if (cloned)
        clones_.release(clone_id);
}

// Drops everything that no live instance refers to, so it can be called while units still exist.
// Descriptions in use stay together with their model files.
void SceneModelLoader::clear()
{
    std::set<const SceneModelDescription*> used;
    std::set<ModelFileKey> used_files;
    for (const SceneModelInstance* instance : live_) {
        used.insert(&instance->description());
        used_files.insert({instance->description().model_file, instance->description().materials});
    }
    // Clone sets are cleared as a whole, which is possible only when no instance is left to use
    // them. It happens before the model files go, since clones share things with the originals,
    // such as projection textures.
    if (live_.empty())
        clones_.clear();
    // erase returns the next entry, which keeps the iteration valid while entries are removed.
    for (auto it = model_files_.begin(); it != model_files_.end();)
        it = used_files.count(it->first) ? std::next(it) : model_files_.erase(it);
    for (auto it = descriptions_.begin(); it != descriptions_.end();)
        it = used.count(it->second.get()) ? std::next(it) : descriptions_.erase(it);
    current_ = nullptr;
    parsing_ = nullptr;
}

// ---------------------------------------------------------------- instances

namespace {

// The instance's bodies by their description names, and the world's fixed
// body, for the constraints of the description.
class SceneModelInstanceConstraintBodies : public ConstraintBodies
{
  public:
    SceneModelInstanceConstraintBodies(SceneModelInstance& instance, World* world)
        : instance_(instance), world_(world)
    {}
    Body* body(script::idstring name) override { return instance_.body(name); }
    // A loader without a world has no fixed body to offer, and the answer is null.
    Body* world_body() override { return world_ != nullptr ? world_->anchor_body() : nullptr; }

  private:
    SceneModelInstance& instance_;
    World* world_;
};

} // namespace

// Builds one instance at the given pose, reading the description and model file first if they are
// not cached. Null means that one of them could not be had, with the reason in why_; an error
// during building is thrown after the guard has undone the work.
std::unique_ptr<SceneModelInstance> SceneModelLoader::load_instance(const std::string& file_name,
                                                                    const Vector3& position,
                                                                    const GQuat& rotation, idstring unit_type)
{
    why_.clear();
    SceneModelDescription* description = find_description(file_name);
    if (description == nullptr)
        description = parse(file_name, true, unit_type.index());
    if (description == nullptr)
        return nullptr;
    // Normally a cache hit, since parsing the description loaded the file.
    TvxDatabase* file = load_model_file(*description, true, unit_type.index());
    if (file == nullptr) {
        why_ = "scene model '" + file_name + "': model file '" + description->model_file + "' not found";
        return nullptr;
    }
    // The use count rises with the instance, under the guard below.
    ++description->use_count;
    description->author_name = file->author_name;
    description->author_text = file->author_text;
    description->data_size = file->data_size;

    auto instance = std::make_unique<SceneModelInstance>(*this, *description, unit_type);
    // A failure from here on takes back what was built, the clone set and
    // the use count, and passes the error on.
    struct ConstructionGuard
    {
        SceneModelLoader& loader;
        SceneModelDescription& description;
        std::unique_ptr<SceneModelInstance>* instance;
        bool done = false;
        // The guard is declared after the instance and so runs before the instance's own
        // destructor. It follows the order of release: read the clone id, destroy the instance,
        // then give the clones back.
        ~ConstructionGuard()
        {
            if (done)
                return;
            if (description.use_count > 0)
                --description.use_count;
            // cloned_ is false if the failure came before the clone set existed, and then there is
            // no id to give back.
            const bool cloned = (*instance)->cloned_;
            const std::uint32_t id = (*instance)->clone_id_;
            instance->reset();
            if (cloned)
                loader.clones_.release(id);
        }
    } guard{*this, *description, &instance};

    // The order matters. Cloning fills the drawn list, indexing makes find_object work, and the
    // level-of-detail sets then take their members out of the drawn list. Objects are placed
    // before bodies are made at them, and bodies exist before constraints join them. Parts may
    // swap drawables, so the culling groups, which read the final drawn list, come last.
    SceneModelInstance& it = *instance;
    const ClonedObjects cloned = clone_objects(it, *file);
    index_objects(it, cloned.nodes);
    build_lod_sets(it);
    place_objects(it, cloned.animatables, position, rotation);
    build_sweepers(it);
    build_bodies(it);
    build_animator(it, position, rotation);
    collect_root_objects(it);
    build_constraints(it);
    build_water_surfaces(it);
    // The parts read the placement the unit was given (a merge patch its
    // down axis).
    it.position_ = position;
    it.rotation_ = rotation;
    build_parts(it);
    build_animation_groups(it);
    measure_bounds(it);
    start_random_animation_groups(it);
    collect_occluders(it);
    collect_search_entries(it);
    build_decal_surfaces(it);
    build_ambient_sounds(it);
    build_culling_groups(it);
    it.finish_construction();
    // Set after finish_construction, so that an error raised there is still rolled back.
    guard.done = true;
    if (settings_.between_loads)
        settings_.between_loads();
    return instance;
}

namespace {

// The level-of-detail renderable among whose entries the drawable is, or
// null.
LodRenderable* scene_model_lod_of(const SceneModelInstance& it, const Renderable* drawn)
{
    if (drawn == nullptr)
        return nullptr;
    // Searches the entries of every set of the instance. build_parts uses it for a drawable that
    // is missing from the drawn list because build_lod_sets moved it into a set.
    for (const auto& [name, lod] : it.lod_renderables())
        for (const LodRenderable::Entry& entry : lod->entries())
            if (entry.object == drawn)
                return lod;
    return nullptr;
}

// What draws a drawable of the instance: the drawable of the part that
// stands in for it (cloth), or the drawable itself.
Renderable* scene_model_drawn_for(const SceneModelInstance& it, Renderable* member)
{
    if (member == nullptr)
        return nullptr;
    // Parts without a drawable of their own are passed over, so the original keeps being drawn.
    // The result is meaningful once build_parts has filled the list of parts.
    for (const SceneModelInstance::PartEntry& part : it.parts())
        if (part.part->replaces() == member && part.part->renderable() != nullptr)
            return part.part->renderable();
    return member;
}

} // namespace

namespace {

// A water surface of an instance: updated once a frame (its state's clock,
// level change and bounds), so it keeps the instance updating; scripts see
// the surface itself.
class SceneModelWaterSurfacePart : public SceneModelPart
{
  public:
    SceneModelWaterSurfacePart(idstring name, std::unique_ptr<WaterSurface> surface)
        : name_(name), surface_(std::move(surface))
    {}
    void update() override { surface_->update(); }
    script::ScriptValue script_value() override
    {
        // Scripts get a plain pointer to the surface this part owns, so the value is good for as
        // long as the part lives.
        return script::ScriptValue(static_cast<script::LibraryHelper*>(surface_.get()));
    }
    idstring name() const override { return name_; }
    bool needs_update() const override { return true; }

  private:
    idstring name_;
    std::unique_ptr<WaterSurface> surface_;
};

} // namespace

void SceneModelLoader::build_water_surfaces(SceneModelInstance& it)
{
    // The lookup resolves names through find_object of this instance, so each clone of the surface
    // works on this instance's meshes and not on those of another unit.
    const WaterSurface::Object3DLookup<SceneModelInstance> lookup(it, &SceneModelInstance::find_object);
    for (const SceneModelDescription::WaterSurfaceEntry& entry : it.description_->water_surfaces) {
        std::unique_ptr<WaterSurface> surface = entry.surface->clone(lookup);
        surface->update_lowest_level();
        // Taken before the owner is moved into the part, since the name index below needs the
        // surface itself.
        WaterSurface* made = surface.get();
        auto part = std::make_unique<SceneModelWaterSurfacePart>(entry.name, std::move(surface));
        part->set_active(it.enabled_);
        it.parts_.push_back({idstring("water_surface"), std::move(part)});
        // By the description's index: the first surface of a name.
        it.water_surfaces_.emplace(entry.name, made);
    }
}

// A part's drawable takes the place of the drawable it replaces in the
// drawn list (or among its level-of-detail set's entries), or joins the
// list's end.
void SceneModelLoader::build_parts(SceneModelInstance& it)
{
    // Parts come from factories registered by element name. Without any, the deferred elements are
    // left unbuilt and the effect surface slots stay null.
    if (settings_.parts.empty())
        return;
    // The description lists the effect surfaces whose elements have a
    // name, an effect and an object, in element order.
    std::size_t surface_index = 0;
    for (const auto& element : it.description_->deferred) {
        const bool described_surface = element->name().str() == "effect_surface" &&
                                       element->has_parameter("name") && element->has_parameter("effect") &&
                                       element->has_parameter("object");
        // The counter rises for each described surface, even if its factory is absent or makes
        // nothing, so later ones keep their slot. For a complete surface, one without a name and
        // another complete one, the slots are 0, none and 1. None is written as the list size,
        // which fails the range test further down.
        const std::size_t surface_slot = described_surface ? surface_index++ : it.effect_surfaces_.size();
        const auto factory = settings_.parts.find(element->name().str());
        if (factory == settings_.parts.end())
            continue;
        std::unique_ptr<SceneModelPart> part = factory->second(*element, it, it.description_->name);
        if (part == nullptr)
            continue;
        if (surface_slot < it.effect_surfaces_.size())
            it.effect_surfaces_[surface_slot] = part.get();
        part->set_active(it.enabled_);
        if (Renderable* drawn = part->renderable()) {
            auto& list = it.renderables_;
            // Three cases follow: the replaced drawable is in the drawn list and the part takes
            // its very position; it is a member of a level-of-detail set and is exchanged there;
            // or it is found in neither, or nothing is replaced, and the part is added at the end.
            const auto place = std::find(list.begin(), list.end(), part->replaces());
            if (part->replaces() != nullptr && place != list.end())
                *place = drawn;
            else if (LodRenderable* lod = scene_model_lod_of(it, part->replaces()))
                // A member of a level-of-detail set is drawn through its set:
                // the part takes the member's place among the set's entries.
                lod->replace_drawn(part->replaces(), drawn);
            else
                list.push_back(drawn);
        }
        // The list takes ownership last; the raw pointers stored above refer to the same object
        // and stay valid.
        it.parts_.push_back({element->name(), std::move(part)});
    }
}

// The roots (every object with settings, and its shadow-caster twin) are
// cloned as one set; the clones sorted by class, in clone-set order.
SceneModelLoader::ClonedObjects SceneModelLoader::clone_objects(SceneModelInstance& it,
                                                                const TvxDatabase& file)
{
    const SceneModelDescription& description = it.description();
    std::vector<Clonable*> roots;
    // Names are looked up afresh in the model file, so an entry whose object is gone is skipped.
    // The twin follows only if the settings ask for a shadow.
    for (const auto& [name, settings] : description.object_settings) {
        Object3D* object = file.find(name);
        if (object == nullptr)
            continue;
        roots.push_back(object);
        if (settings.shadow_caster)
            if (Object3D* twin = file.find(idstring(name.str() + ".ShadowCaster")))
                roots.push_back(twin);
    }
    it.clone_id_ = clones_.clone(roots);
    // Set only after clone has returned, because release and the construction guard read it to
    // decide whether clone_id_ names a set.
    it.cloned_ = true;
    const std::vector<CloneManager::BatchEntry>& batch = *clones_.batch(it.clone_id_);

    ClonedObjects cloned;
    cloned.nodes.reserve(batch.size());
    cloned.animatables.reserve(batch.size());
    for (const CloneManager::BatchEntry& entry : batch) {
        // An entry can land in both lists: the animatables are what gets updated, the nodes are
        // what has a place in the scene. Objects that are animatable without being nodes appear in
        // the first list alone.
        if (entry.object->is_a(type_ids::animatable))
            cloned.animatables.push_back(static_cast<Animatable*>(entry.object));
        Object3D* node = scene_model_node(entry.object);
        if (node == nullptr)
            continue;
        cloned.nodes.push_back(node);
        if (RenderableObject3D* renderable = scene_model_renderable(node))
            if (auto* facet = dynamic_cast<Renderable*>(renderable))
                it.renderables_.push_back(facet);
        // The instance's models are lit by the lights of the scene they are
        // placed in, as the models of a scene's own files are; a model file
        // read on its own names no light set.
        if (auto* model = dynamic_cast<Model*>(node); model != nullptr && it.scene_lights_ != nullptr)
            model->light_set = it.scene_lights_;
        if (node->is_a(type_ids::light))
            it.lights_.push_back(static_cast<Light*>(node));
    }
    // The materials of the clone set (copied or shared) by name.
    for (const CloneManager::BatchEntry& entry : batch)
        if (entry.object->is_a(type_ids::material)) {
            // If two materials of the set share a name, the later one in clone order is the one
            // found by it.
            auto* material = static_cast<Material*>(entry.object);
            it.materials_[material->name] = material;
        }
    return cloned;
}

// The clones by the description's object index (which the first instance
// fills), their hidden flags and the orientation object.
void SceneModelLoader::index_objects(SceneModelInstance& it, const std::vector<Object3D*>& nodes)
{
    SceneModelDescription& description = it.description();
    // The first instance numbers the names, and later ones reuse the numbers. The value is the map
    // size before insertion, and a repeated name adds nothing, so body, wheel, wheel, door become
    // 0, 1 and 2 without a gap.
    if (description.object_index.empty()) {
        for (Object3D* node : nodes)
            if (!node->name.empty())
                description.object_index.emplace(node->name,
                                                 static_cast<std::int32_t>(description.object_index.size()));
    }
    // Slots without a clone in this instance stay null, which find_object callers have to expect.
    it.objects_.assign(description.object_index.size(), nullptr);
    for (Object3D* node : nodes) {
        // Unnamed or unknown clones have no valid index and are left out. Where clones share a
        // name they share the slot, and the last one in clone order holds it.
        const std::int32_t index = description.object_index_of(node->name);
        if (index >= 0 && static_cast<std::size_t>(index) < it.objects_.size())
            it.objects_[static_cast<std::size_t>(index)] = node;
    }

    // Equal values mean a wrong state, as visible should be the opposite of hidden. The clone
    // follows this description and not the flag on the model file's object, which another
    // description sharing the file may have changed.
    for (const auto& [name, settings] : description.object_settings)
        if (RenderableObject3D* renderable = scene_model_renderable(it.find_object(name)))
            if (renderable->visible == settings.hidden) {
                renderable->visible = !settings.hidden;
                renderable->publish(RenderableObject3D::visibility_event);
            }

    it.orientation_object_ = it.find_object(description.orientation_object);
}

// One level-of-detail renderable per described set, under the set's
// orientation object (or its first member): it draws one of its members at
// a time, which leave the drawn list to it. A set that finds nothing to
// stand under draws nothing and is left out.
void SceneModelLoader::build_lod_sets(SceneModelInstance& it)
{
    const SceneModelDescription& description = it.description();
    for (const auto& [name, lod] : description.lod_objects) {
        auto made = std::make_unique<LodRenderable>(&it);
        made->set_root(scene_model_renderable(it.find_object(lod.orientation_object)));
        for (idstring member : lod.objects) {
            const GraphicObjectSettings* settings = description.settings_of(member);
            RenderableObject3D* renderable = scene_model_renderable(it.find_object(member));
            if (settings == nullptr || renderable == nullptr)
                continue;
            // The distance and levels come from the member's object settings, which
            // parse_lod_object caused to be recorded. A member without settings or without a clone
            // was skipped above.
            made->update_lod(renderable, settings->max_distance, settings->min_draw_lod,
                             settings->max_draw_lod);
            if (auto* facet = dynamic_cast<Renderable*>(renderable))
                scene_model_remove_facet(it.renderables_, facet);
        }
        if (made->root() == nullptr)
            continue;
        // One owner and several plain pointers: the set is updated, drawn and found by name
        // through lists that do not own it, and owned_objects_ keeps it alive.
        LodRenderable* lod_renderable = made.get();
        it.update_objects_.push_back(lod_renderable);
        it.renderables_.push_back(static_cast<Renderable*>(lod_renderable));
        it.lod_renderables_[name] = lod_renderable;
        it.owned_objects_.push_back(std::move(made));
    }
}

// The root clones move to the spawn pose (relative to the orientation
// object) and every clone takes its world transform, parents first.
void SceneModelLoader::place_objects(SceneModelInstance& it, const std::vector<Animatable*>& animatables,
                                     const Vector3& position, const GQuat& rotation)
{
    Matrix4 placement;
    placement.set_rotation_translation(rotation, position);
    // Matrices apply from left to right here. Undoing the orientation object's pose first makes
    // that object, not the model's origin, land on the spawn pose: without rotation, an
    // orientation object at x 2 and a spawn at x 10 give a shift of 8.
    if (it.orientation_object_ != nullptr)
        placement = scene_model_rigid_inverse(it.orientation_object_->world) * placement;
    // Kept because build_constraints places the constraints with the same transform.
    it.placement_ = placement;

    for (Animatable* animatable : animatables) {
        // Only clones without a parent are moved. The others follow through their parent's
        // transform and would be shifted twice otherwise.
        if (Object3D* node = scene_model_node(animatable); node != nullptr && node->parent == nullptr) {
            node->local = node->local * placement;
            node->dirty = true;
        }
        it.update_objects_.push_back(animatable);
    }
    // Sorting has to come before the loop below, since a child's world transform is computed from
    // that of its parent.
    it.sort_update_objects();
    for (Animatable* object : it.update_objects_)
        if (Object3D* node = scene_model_node(object))
            node->update_world_transform();
}

// Motion sweeps hang below their objects and sample them each update.
void SceneModelLoader::build_sweepers(SceneModelInstance& it)
{
    const SceneModelDescription& description = it.description();
    for (const SweeperDescription& entry : description.sweepers) {
        Object3D* object = it.find_object(entry.object);
        if (object == nullptr)
            continue;
        auto sweep = std::make_unique<MotionSweep>();
        sweep->link(object);
        sweep->edge_a = entry.from_local;
        sweep->edge_b = entry.to_local;
        sweep->lifetime = entry.life;
        sweep->colour = entry.color;
        sweep->texture_scale = entry.width_factor;
        sweep->clock = settings_.sweep_clock;
        // The texture still belongs to the description and is shared by all instances, so the
        // description has to outlive the sweep. An entry without a texture passes null.
        sweep->set_texture(entry.texture.get());
        if (!entry.render_template.empty())
            sweep->set_render_template(entry.render_template);
        sweep->reverse_texture = entry.follow;
        MotionSweep* raw = sweep.get();
        it.owned_objects_.push_back(std::move(sweep));
        it.update_objects_.push_back(raw);
        it.renderables_.push_back(raw);
        it.sweeper_groups_[entry.group_name].push_back(raw);
    }
    // One empty slot per described surface, prepared here for build_parts, which fills in the
    // parts by position.
    it.effect_surfaces_.assign(description.effect_surfaces.size(), nullptr);
}

// Bodies and phantoms are made at their objects, which stand placed
// already; they enter the physics world when construction finishes.
void SceneModelLoader::build_bodies(SceneModelInstance& it)
{
    for (const auto& physic : it.description().physics.descriptions) {
        // The description refers to an object of the model file. Its name leads to this instance's
        // clone, and a body without a default object is made with null.
        Object3D* object = physic->default_object ? it.find_object(physic->default_object->name) : nullptr;
        if (physic->phantom) {
            it.phantoms_.push_back(
                std::make_unique<Phantom>(it.physics_, *physic, physic->body_template, object));
            it.update_objects_.push_back(it.phantoms_.back().get());
        } else {
            it.bodies_.push_back(std::make_unique<Body>(it.physics_, *physic, physic->body_template, object));
            it.update_objects_.push_back(it.bodies_.back().get());
        }
    }
    // One shared marker object is entered in the update list of every instance to separate the
    // updates around the physics step. The list is sorted again because bodies, phantoms and the
    // marker were added after place_objects sorted it.
    it.update_objects_.push_back(&SceneModelInstance::physics_boundary());
    it.sort_update_objects();
}

// The animator places the animated root at the spawn pose as given.
void SceneModelLoader::build_animator(SceneModelInstance& it, const Vector3& position, const GQuat& rotation)
{
    const SceneModelDescription& description = it.description();
    if (description.animation_set.empty() || settings_.animations == nullptr)
        return;
    animation::AnimationSet* set = settings_.animations->find_animation_set(description.animation_set);
    if (set == nullptr || set->animatable_set == nullptr)
        return;
    it.animator_ = std::make_unique<animation::SceneModelAnimator>(*set, it);
    // Takes the pose itself and not it.placement_, which is already relative to the orientation
    // object.
    it.animator_->place_root(position, rotation);
}

// Picks the updated nodes without a parent. It reads update_objects_, so it has to run after the
// steps that add sweeps and bodies to that list.
void SceneModelLoader::collect_root_objects(SceneModelInstance& it)
{
    for (Animatable* object : it.update_objects_)
        if (Object3D* node = scene_model_node(object); node != nullptr && node->parent == nullptr)
            it.root_objects_.push_back(node);
}

// Constraints join the instance's bodies, placed with the instance; an
// enabled one enters the physics world with its bodies. Entries made
// before a failure are released with the instance.
void SceneModelLoader::build_constraints(SceneModelInstance& it)
{
    ConstraintManager* manager = it.constraint_manager();
    if (manager == nullptr)
        return;
    SceneModelInstanceConstraintBodies joined(it, services_.world);
    for (const auto& init : it.description().constraints) {
        // Filled by create_constraints as it goes, so that on an error the entries already made
        // can be moved to the instance, whose destruction by the guard then releases them.
        ConstraintsInit::Results made;
        try {
            init->create_constraints(*manager, joined, it.placement_, made);
        } catch (...) {
            for (const auto& [name, id] : made)
                it.constraints_.push_back({name, id});
            throw;
        }
        for (const auto& [name, id] : made)
            it.constraints_.push_back({name, id});
    }
}

// Animation groups: the default one, then the described ones; every
// updated object runs on its group's time, and a group lasts as long as
// its longest controller.
void SceneModelLoader::build_animation_groups(SceneModelInstance& it)
{
    const SceneModelDescription& description = it.description();
    const AnimationTime* reference = default_animation_time();
    // The first group of a name stays; a repeated description of it has no effect.
    auto make_group = [&](idstring name, bool playing, float start) {
        if (it.animation_groups_.count(name) == 0)
            it.animation_groups_.emplace(name, AnimationGroup::starting_at(reference, playing, start));
    };
    // The default group has the empty name and plays from 0. It is made first, so a described
    // group with an empty name cannot take its place and the lookups below have something to fall
    // back on.
    make_group(idstring(), true, 0.0f);
    for (const AnimationGroupDescription& group : description.animation_groups)
        make_group(group.name, group.playing, group.start_time);
    for (Animatable* object : it.update_objects_) {
        // The marker is shared by all instances, so giving it this instance's timer would tie it
        // to a unit that may be released.
        if (object == &SceneModelInstance::physics_boundary())
            continue;
        // An object that no group lists, or whose group does not exist, runs on the default group.
        const auto named = description.animation_group_objects.find(object->name);
        auto group = it.animation_groups_.find(
            named != description.animation_group_objects.end() ? named->second : idstring());
        if (group == it.animation_groups_.end())
            group = it.animation_groups_.find(idstring());
        for (Controller* controller : object->state.controllers)
            if (controller != nullptr)
                group->second.include_length(controller->end_time());
        // The timer belongs to the group, which the instance holds, and the object merely points
        // at it.
        object->state.timer = group->second.time.get();
    }
}

// The first instance measures the model's bounds in the orientation
// object's frame, for every later one.
void SceneModelLoader::measure_bounds(SceneModelInstance& it)
{
    SceneModelDescription& description = it.description();
    if (description.bounds_known)
        return;
    SceneModelBounds bounds;
    if (!it.objects_.empty()) {
        // Low starts above high, so a model in which no object has a valid box keeps a
        // recognizably inverted box. The first real corner replaces both values.
        Vector3 low{1, 1, 1}, high{-1, -1, -1};
        bool empty = true;
        // World positions are taken back into the orientation object's frame, so the result does
        // not depend on where the first instance happened to be spawned.
        const Matrix4 to_model = it.orientation_object_
                                     ? scene_model_rigid_inverse(it.orientation_object_->world)
                                     : Matrix4::identity();
        for (Object3D* object : it.objects_) {
            if (object == nullptr)
                continue;
            const BoundingVolume& volume = object->bounding_volume();
            if ((volume.flags & BoundingVolume::box_valid) == 0)
                continue;
            // The three bits of the counter choose max or min per axis. Corner 5 is binary 101 and
            // takes max x, min y and max z. All eight are needed because a rotated box can reach
            // its extremes at any of them.
            for (int corner = 0; corner < 8; ++corner) {
                const Vector3 local{corner & 1 ? volume.max.x : volume.min.x,
                                    corner & 2 ? volume.max.y : volume.min.y,
                                    corner & 4 ? volume.max.z : volume.min.z};
                const Vector3 p = to_model.transform_point(object->world.transform_point(local));
                if (empty) {
                    low = high = p;
                    empty = false;
                } else {
                    low = {std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
                    high = {std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z)};
                }
            }
        }
        bounds.min = low;
        bounds.max = high;
        // The radius is measured from the origin to the farther of low and high. Low -1, -1, -1
        // and high 3, 4, 0 give squares of 3 and 25, hence a radius of 5.
        bounds.radius = std::sqrt(std::max(low.dot(low), high.dot(high)));
        bounds.kind = 6;
    }
    description.bounds = bounds;
    description.bounds_known = true;
}

// Draws a start time for groups marked random. The group lengths must be known, so this runs after
// build_animation_groups. For a group of length 4, a draw of 16384 times 4 divided by 32767 starts
// it at about 2.
void SceneModelLoader::start_random_animation_groups(SceneModelInstance& it)
{
    for (const AnimationGroupDescription& group : it.description().animation_groups)
        if (group.random)
            it.anim_set_time(group.name, static_cast<float>(std::rand()) * it.anim_length(group.name) *
                                             (1.0f / 32767.0f));
}

void SceneModelLoader::collect_occluders(SceneModelInstance& it)
{
    // Names without a clone in this instance are skipped silently, so the list can be shorter than
    // the description's.
    for (idstring name : it.description().occluders)
        if (Object3D* object = it.find_object(name))
            it.occluders_.push_back(object);
}

void SceneModelLoader::collect_search_entries(SceneModelInstance& it)
{
    // The search is fetched through a callback at build time, and without one the described maps
    // are left out. Each member found becomes an entry of its own that carries the map it belongs
    // to.
    ScriptSearch* search = settings_.search ? settings_.search() : nullptr;
    if (search == nullptr)
        return;
    for (const SearchMapDescription& map : it.description().search_maps) {
        SearchMap* target = search->map(map.name);
        for (idstring name : map.objects)
            if (Object3D* object = it.find_object(name))
                it.search_entries_.push_back(
                    {script::ScriptValue(static_cast<script::LibraryHelper*>(target)), object, -1});
    }
}

// One decal surface over the description's decal mesh, resolving its
// meshes to this instance's clones.
void SceneModelLoader::build_decal_surfaces(SceneModelInstance& it)
{
    const SceneModelDescription& description = it.description();
    if (description.decal_mesh == nullptr)
        return;
    // Mesh entries can name the same object more than once; the map holds it once. Objects without
    // a clone in this instance are missing from it.
    std::map<idstring, Object3D*> clones;
    for (const DecalMeshEntry& entry : description.decal_mesh->entries)
        if (Object3D* object = it.find_object(entry.object_name))
            clones.emplace(entry.object_name, object);
    // The mesh surface comes before those the parts made (a landscape's).
    it.decal_surfaces_.insert(it.decal_surfaces_.begin(),
                              std::make_unique<DecalSurface>(*description.decal_mesh, std::move(clones)));
}

void SceneModelLoader::build_ambient_sounds(SceneModelInstance& it)
{
    SoundDevice* sounds = settings_.sounds ? settings_.sounds() : nullptr;
    if (sounds == nullptr)
        return;
    for (const AmbientSoundDescription& ambient : it.description().ambient_sounds) {
        // The device may have no sound for the bank and cue. That sound is then left out and the
        // others are still made.
        std::unique_ptr<Sound> sound(sounds->make_bank(ambient.bank, ambient.cue));
        if (sound == nullptr)
            continue;
        sound->set_output(it.find_object(ambient.source));
        sound->set_ambient(true);
        it.ambient_sounds_.push_back({ambient.bank, ambient.cue, std::move(sound)});
    }
}

// Culling groups: the described ones take their members; the rest stays
// in the default group.
void SceneModelLoader::build_culling_groups(SceneModelInstance& it)
{
    culling_manager::CullingManager* culling = it.culling_;
    if (culling == nullptr)
        return;
    const SceneModelDescription& description = it.description();
    // Starts as a copy of the whole drawn list. What a described group takes is struck out, and
    // the remainder goes to the default group at the end.
    std::vector<Renderable*> left = it.renderables_;
    for (const GraphicGroupDescription& described : description.graphic_groups) {
        auto* owner = dynamic_cast<RenderableObject3D*>(it.find_object(described.culling_object));
        SceneModelInstance::CullingGroupEntry entry{
            culling->create_group(owner, description.viewports, described.start_active),
            described.start_active};
        std::vector<Renderable*> members;
        for (idstring member : described.objects) {
            // A member with object settings is a single object, and it joins only if it is a
            // model, together with its shadow twin. A member without settings is looked up among
            // the level-of-detail sets. Names that match neither add nothing.
            if (const GraphicObjectSettings* settings = description.settings_of(member)) {
                if (auto* model = dynamic_cast<Model*>(it.find_object(member))) {
                    members.push_back(model);
                    if (settings->shadow_caster)
                        if (auto* twin = dynamic_cast<Renderable*>(
                                it.find_object(idstring(member.str() + ".ShadowCaster"))))
                            members.push_back(twin);
                }
            } else if (const auto lod = it.lod_renderables_.find(member); lod != it.lod_renderables_.end()) {
                members.push_back(static_cast<Renderable*>(lod->second));
            }
        }
        // A part may draw in place of a member. The exchange has to happen before the members are
        // struck from left, since the drawn list holds the part's drawable and not the original.
        for (Renderable*& member : members)
            member = scene_model_drawn_for(it, member);
        for (Renderable* member : members) {
            entry.group->add_renderable(member);
            left.erase(std::remove(left.begin(), left.end(), member), left.end());
        }
        // The bounds are brought up to date after all members are in, and only for a group with a
        // culling object.
        if (owner != nullptr)
            entry.group->update_bounds();
        it.culling_groups_.push_back(std::move(entry));
    }
    // The first entry is taken as the default group, so it has to be in the list before this step
    // appends the described ones behind it.
    for (Renderable* member : left)
        it.culling_groups_.front().group->add_renderable(member);
}

} // namespace tvx
