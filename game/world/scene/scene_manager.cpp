/*
 * Loads a scene from an XML file and its object databases, keeps the loaded and the script-made
 * objects, and updates and draws them frame by frame. Loading registers an object by what it is:
 * by name for look-ups, in the dependency-sorted update list, in the culling group and in one of
 * two light sets, while shadow casters wait until the whole scene file has been read. An update
 * moves the objects first, then the gui, then the culling manager's light boxes; a drawing fills
 * the device's render settings and runs the culling pass, the overlays and the batched atoms.
 * Objects are owned in three places, the databases, owned_objects and created_objects, and the
 * other lists hold plain pointers. Whatever deletes an object therefore has to take it out of
 * those lists and out of the culling manager first.
 */
#include "world/scene/scene_manager.h"
#include "world/scene/tops_surface.h"

#include "render/atom_batcher.h"
#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/edges.h"
#include "render/general_image_parser.h"
#include "render/material_variables.h"
#include "render/model.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "render/shadow_caster.h"
#include "render/texture_loader.h"
#include "render/view_port.h"
#include "scene/camera.h"
#include "scene/texture.h"
#include "script/script_errors.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "utility/archive.h"
#include "utility/error_with_c_stack.h"
#include "utility/problem_list.h"
#include "utility/string_utils.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"
#include "utility/xml_source_line.h"
#include "world/scene/ambient_cube_file.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace tvx {

namespace {

constexpr float largest_float = 3.4028235e38f;

// Compares plain addresses, so the caller passes the object as the list's own element type: with
// several base classes an Object3D pointer and its Animatable pointer may differ. Repeated entries
// go together, and a missing one changes nothing.
template <class T> void erase_keeping_order(std::vector<T*>& list, const void* object)
{
    list.erase(std::remove_if(list.begin(), list.end(), [object](T* entry) { return entry == object; }),
               list.end());
}

// The latest end time among the object's controllers. An object without controllers, or with none
// that ends after 0, has length 0.
float animation_length(const Animatable& object)
{
    float length = 0.0f;
    for (Controller* controller : object.state.controllers)
        if (controller != nullptr)
            length = std::max(length, controller->end_time());
    return length;
}

// Atoms queued for batching point into the drawn scenes' objects: when a
// drawing fails they are dropped, so that no later flush reaches objects that
// may be gone by then.
struct DropQueuedBatchesOnError
{
    AtomBatcherRegistry* registry = nullptr;
    // Counted when the guard is made, so that a drawing started while another exception is already
    // unwinding does not take that one for its own failure. Only a higher count at destruction
    // means the guarded block itself threw.
    int exceptions = std::uncaught_exceptions();
    ~DropQueuedBatchesOnError()
    {
        if (std::uncaught_exceptions() > exceptions && registry != nullptr)
            registry->clear_batches();
    }
};

// A shadow caster of a loaded database: the engine's own, or another object
// that answers the scene's caster interface.
struct CasterView
{
    // Either pointer may be null. Where both are set, the link answers.
    ShadowCasterLink* link = nullptr;
    ShadowCaster* caster = nullptr;

    explicit operator bool() const { return link != nullptr || caster != nullptr; }
    // Call this and the members below only on a view that tests true: without a link they go
    // straight to the caster.
    Object3D* source() const { return link != nullptr ? link->shadow_source() : caster->model; }
    // Deleted with a caster that is not kept.
    PersistentObject* second() const
    {
        return link != nullptr ? link->shadow_second_object() : static_cast<PersistentObject*>(caster->edges);
    }
    void set_method(std::int32_t kind) const
    {
        if (link != nullptr)
            link->set_shadow_method(kind);
        else
            caster->set_shadow_method(kind);
    }
    Renderable* renderable() const
    {
        return link != nullptr ? link->shadow_renderable() : static_cast<Renderable*>(caster);
    }
};

// A null object, or one of another kind, gives a view that tests false.
CasterView caster_of(PersistentObject* object)
{
    return {dynamic_cast<ShadowCasterLink*>(object), dynamic_cast<ShadowCaster*>(object)};
}

// Maps 0 to 1 onto 0 to 255 and cuts the fraction off: 0.5 gives 127.5 and so 127. The negated
// test also sends NaN to 0, and values above 1 give 255.
std::uint32_t byte_of(float value)
{
    if (!(value > 0.0f))
        return 0;
    return std::uint32_t(std::min(value, 1.0f) * 255.0f);
}

} // namespace

// Shared by all scenes. While it is set, take_frame_lines keeps the frame's debug lines and hides
// them instead of clearing them.
bool SceneManager::application_paused = false;
// Shared by all scenes, and searched before a scene's own texture folder. The constructor and each
// database load read it, so a later change reaches only the lists built after it.
std::string SceneManager::context_texture_folder;

// ------------------------------------------------------------ dependency order

void sort_by_dependencies(Animatable** first, Animatable** last)
{
    // A topological sort by counting: an object goes to the output once everything it waits for
    // has been walked. For A, B, C where A refers to C, B and C start the output, walking C
    // releases A, and the order becomes B, C, A.
    const std::size_t n = std::size_t(last - first);
    if (n < 2)
        return;
    // From object to position in the range. References to objects outside the range are not found
    // here and put no condition on the order.
    std::unordered_map<const Animatable*, std::size_t> index;
    for (std::size_t i = 0; i < n; ++i)
        index.emplace(first[i], i);
    std::vector<std::uint32_t> waiting(n, 0);
    std::vector<std::vector<std::size_t>> followers(n);
    // The pairs already noted. An object may name the same reference twice, and the second mention
    // must not raise the waiting count again.
    std::set<std::pair<std::size_t, std::size_t>> recorded;
    auto record = [&](std::size_t before, std::size_t after) {
        if (recorded.insert({before, after}).second) {
            followers[before].push_back(after);
            ++waiting[after];
        }
    };
    std::vector<Object3D*> references;
    for (std::size_t i = 0; i < n; ++i) {
        references.clear();
        // What an object refers to is updated before it.
        first[i]->collect_references(references);
        for (Object3D* referred : references) {
            auto found = index.find(referred);
            if (found != index.end())
                record(found->second, i);
        }
        references.clear();
        // Secondary references turn the order round: the object itself comes before what it names
        // here.
        first[i]->collect_secondary_references(references);
        for (Object3D* referred : references) {
            auto found = index.find(referred);
            if (found != index.end())
                record(i, found->second);
        }
    }
    // Positions in their final order, which also serve as the queue: entries before walk have
    // released their followers, the rest have yet to do so.
    std::vector<std::size_t> output;
    std::vector<bool> placed(n, false);
    for (std::size_t i = 0; i < n; ++i)
        if (waiting[i] == 0) {
            output.push_back(i);
            placed[i] = true;
        }
    std::size_t walk = 0;
    // Runs until every object is placed and every placed one has been walked. When walk has caught
    // up, the condition leaves only the case of unplaced objects, so the search below does find
    // one.
    while (output.size() < n || walk < output.size()) {
        if (walk == output.size()) {
            // A cycle: release the waiting object made first.
            std::size_t chosen = n;
            // Equal serials keep the one that stands earlier in the range.
            for (std::size_t i = 0; i < n; ++i)
                if (!placed[i] &&
                    (chosen == n || first[i]->creation_serial() < first[chosen]->creation_serial()))
                    chosen = i;
            output.push_back(chosen);
            placed[chosen] = true;
        }
        const std::size_t x = output[walk++];
        // An object released early from a cycle can still be counted down to 0 by what it waited
        // for. The placed test keeps it from entering the output twice.
        for (std::size_t follower : followers[x])
            if (waiting[follower] > 0 && --waiting[follower] == 0 && !placed[follower]) {
                output.push_back(follower);
                placed[follower] = true;
            }
    }
    // Gathered in a list of its own, because writing straight into the range would overwrite
    // pointers that are still to be read.
    std::vector<Animatable*> sorted(n);
    for (std::size_t i = 0; i < n; ++i)
        sorted[i] = first[output[i]];
    std::copy(sorted.begin(), sorted.end(), first);
}

// ------------------------------------------------------------ construction

SceneManager::SceneManager(const std::string& texture_folder)
    : materials(std::make_unique<GlobalMaterialManager>(0, true)),
      culling_manager(std::make_unique<culling_manager::CullingManager>()), gui(make_scene_gui(this)),
      texture_folder(texture_folder)
{
    for (auto& lines : debug_lines)
        lines = std::make_unique<LineObject3D>();
    // The second stands in for the render system's second, which draws over
    // everything.
    set_up_as_global_line_object(*debug_lines[1], 1);
    // A group without an owner, so its members are culled and lit one by one. It starts enabled:
    // what loading adds is registered at once.
    culling_group = culling_manager->create_group(nullptr, 1, true);
    model_locker = make_model_locker(*culling_manager);
    // The order is the search order: the shared folder first, then the one given for this scene.
    // Empty names are left out.
    for (const std::string& folder : {context_texture_folder, texture_folder})
        if (!folder.empty())
            own_folder_list_.push_back(normalize_path(folder, true, false));
    // The loader keeps a pointer to this member list, not a copy. It applies until a loaded
    // database brings a list of its own.
    materials->texture_loader.folders = &own_folder_list_;
}

SceneManager::~SceneManager()
{
    // Named with its class because a destructor does not reach a derived class's version.
    // Script-made objects go first, while the lists they are taken out of still stand.
    SceneManager::unload();
    clear_contents();
}

script::ScriptInterface* SceneManager::cast(std::uint32_t class_id)
{
    // Answers the LibraryHelper base, the pointer from which the receiver of a cast goes down to
    // the class, as lock_models does for models. A pointer to another base would give it a wrong
    // address.
    if (class_id == type_ids::scene_manager)
        return static_cast<script::LibraryHelper*>(this);
    return script::LibraryHelper::cast(class_id);
}

void SceneManager::add_to_view_port(ViewPort& view_port)
{
    view_port.add_renderable(static_cast<Renderable*>(this));
}

// ------------------------------------------------------------ scene files

void SceneManager::load_scene(const std::string& file)
{
    // Comes before the checks, so a missing or unreadable file also takes away the scene that was
    // loaded before.
    clear();
    // A file that is not there leaves the scene empty; the run goes on, and
    // standard error says which file it was.
    if (!VirtualFileSystem::file_exists(file)) {
        report_problem(file + ": no such scene file; the scene stays empty");
        return;
    }
    XMLDocument document;
    if (!document.load(file)) {
        report_problem(file + ": cannot be read as a scene file; the scene stays empty");
        return;
    }
    // Both fields are for problem messages: the file name and the document in which an element's
    // line is looked up. The document is a local of this function, so the pointer has to be reset
    // on every way out.
    scene_file_loading_ = file;
    loading_document_ = &document;
    try {
        for (const XMLNode* child : document.children_of(XMLNode::elements))
            if (child->name_text() == "load_scene")
                load_scene_element(*child);
    } catch (...) {
        scene_file_loading_.clear();
        loading_document_ = nullptr;
        throw;
    }
    scene_file_loading_.clear();
    loading_document_ = nullptr;
    // Waits for the last element, because any object element may still name a method for a caster
    // that was loaded earlier.
    resolve_shadow_casters();
}

void SceneManager::load_scene_element(const XMLNode& element)
{
    if (!element.has_parameter("file"))
        return;
    // A missing model file adds no database. Comparing the count tells this apart, where back()
    // alone would answer the database of an earlier element.
    const std::size_t loaded_before = object_databases.size();
    load_object_database(element.parameter("file"));
    // Only the database this element loaded takes its materials.
    element_database_ = object_databases.size() > loaded_before ? object_databases.back().get() : nullptr;
    if (element.has_parameter("materials")) {
        // The element's model file may have been missing. The loader then uses the folders of the
        // latest database, or the scene's own when there is none.
        materials->texture_loader.folders = texture_folders != nullptr ? texture_folders : &own_folder_list_;
        const std::string& materials_file = element.parameter("materials");
        if (VirtualFileSystem::file_exists(materials_file))
            materials->load(materials_file);
        else
            report_problem(materials_file + ": no such materials file" + loaded_from());
        if (element_database_ != nullptr) {
            materials->add_models(element_database_->objects, true);
            for (PersistentObject* object : element_database_->objects)
                if (auto* model = dynamic_cast<Model*>(object))
                    model->build_full_atoms();
        }
    }
    // Read after the database and the materials, since these elements look up by name the objects
    // that have just been loaded.
    for (const XMLNode* child : element.children_of(XMLNode::elements))
        load_xml(*child);
    element_database_ = nullptr;
}

std::string SceneManager::element_place(const std::string& file, const XMLNode& element) const
{
    // While a scene file is being read the line is looked up in its document; otherwise the
    // element's own line number is used.
    const std::uint32_t line =
        loading_document_ != nullptr ? xml_source_line(*loading_document_, element) : element.line();
    return line_place(file, line, LineForm::bracket);
}

std::string SceneManager::loaded_from() const
{
    // Empty outside load_scene, so a database loaded directly is reported without a scene file.
    return scene_file_loading_.empty() ? std::string() : " (named by " + scene_file_loading_ + ")";
}

void SceneManager::point_parsers_at_folders(ObjectDatabase& database)
{
    // Replaces each parser's image name by what the folder search answers. It reads
    // texture_folders, so this database's list must be in place before the call.
    for (PersistentObject* object : database.objects)
        if (auto* parser = dynamic_cast<GeneralImageParser*>(object))
            parser->image_name = find_image_in_folders(parser->image_name, texture_folders);
}

void SceneManager::load_object_database(const std::string& file)
{
    if (!VirtualFileSystem::file_exists(file)) {
        // Its objects are missing: later look-ups of them answer nil.
        report_problem(file + ": no such model file; its objects are left out" + loaded_from());
        return;
    }
    // Without a render system (whose registry the whole run shares) the
    // engine's factories are registered for this load alone.
    std::unique_ptr<ObjectFactoryRegistry> own_registry;
    if (ObjectFactoryRegistry::instance() == nullptr) {
        own_registry = std::make_unique<ObjectFactoryRegistry>();
        register_render_factories(*own_registry);
    }
    Archive archive = VirtualFileSystem::open_file(file, "rb");
    // Held by pointer, so the reference taken next stays good when the list of databases grows.
    object_databases.push_back(std::make_unique<ObjectDatabase>());
    ObjectDatabase& database = *object_databases.back();
    database.load_content(archive);

    const std::string normalized = normalize_path(file, false, false);
    const std::size_t cut = normalized.rfind('\\');
    // The folder part with a backslash at both ends: data\car\car.x gives \data\car\, and a name
    // without a folder gives a single backslash. It is therefore not empty when front() is read.
    database_folder = cut == std::string::npos ? std::string("\\") : normalized.substr(0, cut + 1);
    if (database_folder.front() != '\\')
        database_folder.insert(database_folder.begin(), '\\');

    // Each database gets a list of its own, kept until clear_contents. The search goes through the
    // shared folder, the scene's folder and then the textures folder beside the database file.
    auto list = std::make_unique<std::vector<std::string>>();
    for (const std::string& folder : {context_texture_folder, texture_folder, database_folder + "textures\\"})
        if (!folder.empty())
            list->push_back(normalize_path(folder, true, false));
    texture_folders = list.get();
    texture_folder_lists.push_back(std::move(list));
    materials->texture_loader.folders = texture_folders;

    // Image names are found in the folders before any texture reaches the
    // device.
    point_parsers_at_folders(database);
    // Only light sets of this name give their lights to the scene; other sets stay plain objects
    // of the database.
    static const script::idstring all_lights("LightSet:All Lights");
    // The tests are independent, and one object may pass several: a named model goes into the
    // update list, the name map and the culling group.
    for (PersistentObject* object : database.objects) {
        // Casters are kept out of the update list and the culling group here.
        // resolve_shadow_casters decides whether they are drawn or deleted.
        const bool shadow_caster = bool(caster_of(object));
        // The last camera found becomes the scene's camera, also over one from an earlier
        // database.
        if (auto* found_camera = dynamic_cast<Camera*>(object))
            camera = found_camera;
        if (auto* animatable = dynamic_cast<Animatable*>(object); animatable != nullptr && !shadow_caster)
            updated_objects.push_back(animatable);
        // emplace keeps the first holder of a name; a later object with the same name is loaded
        // but is not found by it.
        if (auto* node = dynamic_cast<Object3D*>(object); node != nullptr && !node->name.empty())
            objects.emplace(node->name, node);
        if (auto* model = dynamic_cast<Model*>(object))
            model->setup_render_atoms(false);
        if (dynamic_cast<RenderableObject3D*>(object) != nullptr && !shadow_caster)
            if (auto* renderable = dynamic_cast<Renderable*>(object); renderable != nullptr && culling_group)
                culling_group->add_renderable(renderable);
        if (auto* set = dynamic_cast<LightSet*>(object); set != nullptr && set->name == all_lights) {
            light_sets.push_back(set);
            add_light_set(*set);
        }
        if (auto* texture = dynamic_cast<Texture*>(object))
            render_device_upload_texture(texture);
    }

    // Sorts the whole list, objects of earlier databases included, as references may cross between
    // them. The update that follows brings the new objects up to date before the scene elements
    // read them.
    sort_by_dependencies(updated_objects.data(), updated_objects.data() + updated_objects.size());
    for (std::size_t i = 0; i < updated_objects.size(); ++i)
        updated_objects[i]->update();
    // Models point at the scene's set itself, so lights added or removed later reach them without
    // another pass.
    for (PersistentObject* object : database.objects)
        if (auto* model = dynamic_cast<Model*>(object))
            model->light_set = &lights;
}

// Applies one child element of load_scene by its name. Unknown names are passed over, and so are
// elements whose required parameters or named objects are missing.
void SceneManager::load_xml(const XMLNode& element)
{
    const std::string& kind = element.name_text();
    if (kind == "object" || kind == "ghost") {
        apply_object_element(element);
    } else if (kind == "light") {
        // Both parameters are needed. The light must already be loaded, since the element only
        // changes its type.
        if (!element.has_parameter("name") || !element.has_parameter("type"))
            return;
        if (auto* light = dynamic_cast<Light*>(get_object(script::idstring(element.parameter("name")))))
            apply_light_type(*light, element.parameter("type"), element.parameter_or_default("texture", ""));
    } else if (kind == "default_shadow_light") {
        if (!element.has_parameter("name"))
            return;
        if (auto* light = dynamic_cast<Light*>(get_object(script::idstring(element.parameter("name")))))
            global_shadow_caster = light;
    } else if (kind == "global_ambient") {
        read_color_parameter(element, "color", global_ambient, true);
    } else if (kind == "animation_group") {
        const std::string group = element.parameter_or_default("name", "");
        if (group.empty())
            return;
        // Children without a name, or whose object is not in the scene, are skipped; the others
        // still join the group.
        for (const XMLNode* child : element.children_of(XMLNode::elements)) {
            if (!child->has_parameter("name"))
                continue;
            if (Object3D* object = get_object(script::idstring(child->parameter("name"))))
                add_to_animation_group(script::idstring(group), *object);
        }
    } else if (kind == "topssurface") {
        if (!element.has_parameter("name"))
            return;
        // The model parameter wins over object when both are given.
        const std::string target = element.has_parameter("model")
                                       ? element.parameter("model")
                                       : element.parameter_or_default("object", "");
        auto* model = dynamic_cast<Model*>(get_object(script::idstring(target)));
        if (model == nullptr)
            return;
        auto surface = std::make_unique<TopsSurface>(*model);
        surface->name = script::idstring(element.parameter("name"));
        surface->parse(element);
        TopsSurface* made = surface.get();
        // Owned from here on. The lists below get plain pointers, and clear_contents empties them
        // before it deletes the surface.
        owned_objects.push_back(std::move(surface));
        updated_objects.push_back(made);
        objects.emplace(made->name, made);
        if (culling_group)
            culling_group->add_renderable(static_cast<Renderable*>(made));
    } else if (kind == "fog_enable") {
        // Any value but true switches fog off; without the parameter the setting stays.
        std::string text;
        if (element.read_string_parameter(text, "value"))
            fog_enabled = text == "true";
    } else if (kind == "fog_start") {
        element.read_float_parameter(fog_start, "value");
    } else if (kind == "fog_end") {
        element.read_float_parameter(fog_end, "value");
    } else if (kind == "fog_color") {
        read_color_parameter(element, "color", fog_color, true);
    } else if (kind == "body" || kind == "bodies") {
        // Only the World makes bodies: in a scene of its own the element
        // would vanish without a word.
        const std::string file =
            scene_file_loading_.empty() ? std::string("scene file") : scene_file_loading_;
        report_problem(element_place(file, element) + ": element <" + kind + " name=\"" +
                       element.parameter_or_default("name", "") +
                       "\">: a scene makes no bodies (only the World does); the element is left out");
    }
}

void SceneManager::apply_object_element(const XMLNode& element)
{
    if (!element.has_parameter("name"))
        return;
    const script::idstring name(element.parameter("name"));
    Object3D* object = get_object(name);
    if (object == nullptr)
        return;
    auto* model = dynamic_cast<Model*>(object);
    std::string text;
    // Without the parameter the visibility stays. With it, true hides the object and any other
    // text shows it.
    if (element.read_string_parameter(text, "hidden"))
        if (auto* renderable = dynamic_cast<RenderableObject3D*>(object))
            renderable->set_visible(text != "true");
    if (model != nullptr)
        element.read_float_parameter(model->sort_depth, "force_sort_depth");
    // Only noted by name here: the caster may come from another database. Other texts note
    // nothing, and a caster whose source has no entry is deleted after loading.
    if (element.read_string_parameter(text, "shadow_caster")) {
        if (text == "shader" || text == "true")
            shadow_methods[name] = 1;
        else if (text == "silhouette")
            shadow_methods[name] = 0;
    }
    // The presence of the parameter is enough; its value is not read.
    if (model != nullptr && element.has_parameter("has_opacity"))
        model->flags |= Model::has_opacity_flag;
    std::string structure;
    // Comes last: from here the name finds the instance, so the settings above have to be on the
    // model before the instance is made from it.
    if (model != nullptr && element.read_string_parameter(structure, "instance_struct") && !structure.empty())
        make_batched_instance(*model, script::idstring(structure),
                              script::idstring(element.parameter_or_default("instance_group", "")));
}

// The instance takes the model's place in the scene graph, in the name map,
// the update list and the culling group; the model stays in its database
// (the instance shares its materials and producers) but is no longer drawn.
// Without a registry, or for a model already batched, nothing changes.
void SceneManager::make_batched_instance(Model& model, script::idstring structure, script::idstring group)
{
    AtomBatcherRegistry* registry = atom_batchers_;
    if (registry == nullptr || dynamic_cast<atombatcher::ModelInstance*>(&model) != nullptr)
        return;
    auto instance = std::make_unique<atombatcher::ModelInstance>(model);
    instance->copy_from(model);
    registry->get_batcher(*instance, structure, group);
    atombatcher::ModelInstance* made = instance.get();
    owned_objects.push_back(std::move(instance));
    // The model may stand under more than one name, so the whole map is searched.
    for (auto& entry : objects)
        if (entry.second == &model)
            entry.second = made;
    // Replaced in place, so the instance keeps the model's position in the dependency order.
    std::replace(updated_objects.begin(), updated_objects.end(), static_cast<Animatable*>(&model),
                 static_cast<Animatable*>(made));
    if (culling_group != nullptr) {
        culling_group->remove_renderable(static_cast<Renderable*>(&model));
        culling_group->add_renderable(static_cast<Renderable*>(made));
    }
}

void SceneManager::resolve_shadow_casters()
{
    // Batched instances stand in the name map in place of their models.
    for (const auto& [name, object] : objects)
        if (auto* instance = dynamic_cast<atombatcher::ModelInstance*>(object);
            instance != nullptr && shadow_methods.count(name))
            instance->flags |= Model::cast_shadows_flag;
    for (const auto& database : object_databases) {
        // Collected first and deleted after the walk, because deleting takes entries out of the
        // very list being walked.
        std::vector<PersistentObject*> doomed;
        for (PersistentObject* object : database->objects) {
            if (auto* model = dynamic_cast<Model*>(object);
                model != nullptr && shadow_methods.count(model->name))
                model->flags |= Model::cast_shadows_flag;
            const CasterView caster = caster_of(object);
            if (!caster)
                continue;
            // A caster is judged by the name of the object it casts for, not by its own.
            Object3D* source = caster.source();
            auto method = source != nullptr ? shadow_methods.find(source->name) : shadow_methods.end();
            if (method != shadow_methods.end()) {
                caster.set_method(method->second);
                if (culling_group != nullptr)
                    culling_group->add_renderable(caster.renderable());
                continue;
            }
            // A caster that is not kept must no longer be found by scripts.
            if (auto* node = dynamic_cast<Object3D*>(object))
                objects.erase(node->name);
            doomed.push_back(object);
            if (PersistentObject* second = caster.second())
                doomed.push_back(second);
        }
        // Each doomed object is deleted once, and nothing keeps pointing at it.
        std::sort(doomed.begin(), doomed.end());
        doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
        for (PersistentObject* object : doomed) {
            // A second object that is not in this database's list is left alone: only what the
            // database holds is deleted here.
            auto listed = std::find(database->objects.begin(), database->objects.end(), object);
            if (listed == database->objects.end())
                continue;
            database->objects.erase(listed);
            // Taken out by identity as well, since the map key need not be the object's own name.
            for (auto it = objects.begin(); it != objects.end();)
                it = it->second == dynamic_cast<Object3D*>(object) ? objects.erase(it) : std::next(it);
            // All of these need the living object: the casts read its type, and the group and the
            // light set look it up by its address. They have to stay ahead of the delete.
            if (auto* animatable = dynamic_cast<Animatable*>(object))
                erase_keeping_order(updated_objects, animatable);
            if (auto* renderable = dynamic_cast<Renderable*>(object); renderable != nullptr && culling_group)
                culling_group->remove_renderable(renderable);
            if (auto* light = dynamic_cast<Light*>(object))
                remove_light(*light);
            if (auto* node = dynamic_cast<Object3D*>(object))
                forget_object(node);
            delete object;
        }
    }
    // The methods count for one scene file; the next load starts without them.
    shadow_methods.clear();
}

// ------------------------------------------------------------ clearing

void SceneManager::clear()
{
    // The order matters: unload deletes the script-made objects while the light sets and the
    // update list they stand in still exist.
    unload();
    clear_contents();
}

void SceneManager::unload()
{
    // The gui goes first: its views and object workspaces hold scene
    // objects that are deleted below.
    gui->clear();
    // Deleting the group clears the render words of its members, so it has to happen while they
    // are alive. The scene has no group from here until clear_contents makes a new one, which is
    // why other methods test for null.
    culling_group.reset();
    global_shadow_caster = nullptr;
    model_locker->delete_all();
    // A script-made object leaves the light set, the update list and the camera and shadow-light
    // fields before it is deleted.
    for (Object3D* object : created_objects) {
        if (auto* light = dynamic_cast<Light*>(object))
            remove_light(*light);
        erase_keeping_order(updated_objects, static_cast<Animatable*>(object));
        forget_object(object);
        delete object;
    }
    created_objects.clear();
}

void SceneManager::clear_contents()
{
    culling_group.reset();
    // Drops what is still registered before the objects behind it are deleted. The new group made
    // next lets the emptied scene take objects at once.
    culling_manager->clear();
    culling_group = culling_manager->create_group(nullptr, 1, true);
    animation_groups.clear();
    objects.clear();
    updated_objects.clear();
    // Deleted from the newest to the oldest. create_texture stores the parsers before the texture
    // that points at them, so the texture goes first.
    while (!owned_objects.empty())
        owned_objects.pop_back();
    texture_folder_lists.clear();
    texture_folders = nullptr;
    // The sets and their lights belong to the databases, so they are read here, before the
    // databases are deleted.
    for (LightSet* set : light_sets)
        for (Light* light : set->lights)
            if (light != nullptr)
                remove_light(*light);
    light_sets.clear();
    lights.lights.clear();
    object_databases.clear();
    // The camera lived in a database.
    camera = nullptr;
    global_shadow_caster = nullptr;
    fog_enabled = false;
    fog_start = 100.0f;
    fog_end = 2000.0f;
    fog_color = 0x00404040;
    global_ambient = 0;
    materials->clear();
    // The loader may still point at a database's folder list, which has been deleted above; this
    // gives it a living list again.
    materials->texture_loader.folders = &own_folder_list_;
}

void SceneManager::reset()
{
    gui->clear();
}

// Clears the scene's single pointers to an object that is about to be deleted. The lists are the
// caller's task.
void SceneManager::forget_object(Object3D* object)
{
    if (global_shadow_caster == object)
        global_shadow_caster = nullptr;
    if (camera == object)
        camera = nullptr;
}

// ------------------------------------------------------------ lights, cameras, textures

Object3D* SceneManager::get_object(script::idstring name) const
{
    auto found = objects.find(name);
    return found == objects.end() ? nullptr : found->second;
}

void SceneManager::add_light_set(LightSet& set)
{
    for (Light* light : set.lights) {
        if (light == nullptr)
            continue;
        // Ambient cubes have a set of their own. Its version tells the culling manager to rebuild
        // their boxes, so a change to the set has to raise it.
        LightSet& target = light->type == Light::ambient_cube ? ambient_cube_lights : lights;
        target.lights.push_back(light);
        ++target.version;
    }
}

void SceneManager::remove_light(Light& light)
{
    // The type picks the set, so it has to be the type under which the light was listed.
    LightSet& set = light.type == Light::ambient_cube ? ambient_cube_lights : lights;
    ++set.version;
    // No record may name a light that left the scene.
    culling_manager->forget_light(&light);
    // The last light takes the free place, so the order of the set may change. A light that is not
    // listed leaves the set as it is.
    auto found = std::find(set.lights.begin(), set.lights.end(), &light);
    if (found != set.lights.end()) {
        *found = set.lights.back();
        set.lights.pop_back();
    }
}

Texture* SceneManager::create_texture(const std::string& name, bool cube)
{
    // Light projections are image files of their own, never textures of the
    // texture database: a plain texture reads the named image, a cube one
    // the six images of the name with "_xp", "_xn", "_yp", "_yn", "_zp" and
    // "_zn". The files are looked for in the scene's folders (its own while
    // no database of objects is loaded). What is made here, the scene owns.
    static constexpr const char* faces[6] = {"_xp", "_xn", "_yp", "_yn", "_zp", "_zn"};
    const std::vector<std::string>* folders = texture_folders != nullptr ? texture_folders : &own_folder_list_;
    // Stores the parser in owned_objects and answers a plain pointer, which the texture keeps
    // without owning it.
    auto make_parser = [this, folders](const std::string& file) {
        auto parser = std::make_unique<GeneralImageParser>(find_image_in_folders(file, folders));
        GeneralImageParser* made = parser.get();
        owned_objects.push_back(std::move(parser));
        return made;
    };
    std::unique_ptr<Texture> texture;
    if (!cube) {
        auto simple = std::make_unique<SimpleTexture>();
        simple->producer = make_parser(name);
        texture = std::move(simple);
    } else {
        auto cubic = std::make_unique<CubicTexture>();
        for (std::size_t face = 0; face < 6; ++face)
            cubic->faces[face] = make_parser(name + faces[face]);
        texture = std::move(cubic);
    }
    Texture* made = texture.get();
    owned_objects.push_back(std::move(texture));
    // Uploaded only after its parsers are attached, as they supply the image.
    render_device_upload_texture(made);
    return made;
}

void SceneManager::apply_light_type(Light& light, const std::string& type_text,
                                    const std::string& texture_name)
{
    // The light reads the whole text itself; the loop below then looks only for the two projection
    // kinds, which need a texture.
    light.parse_light_type(type_text);
    std::size_t start = 0;
    // Cuts the text at each bar. For omni|cube_projection the first piece ends at 4, the second
    // runs from 5 to 20, and start becomes 21, past the size of 20. An empty text gives one empty
    // piece and ends too.
    while (start <= type_text.size()) {
        std::size_t end = type_text.find('|', start);
        if (end == std::string::npos)
            end = type_text.size();
        const std::string piece = type_text.substr(start, end - start);
        if (piece == "cube_projection")
            light.projection_texture = create_texture(texture_name, true);
        else if (piece == "plane_projection")
            light.projection_texture = create_texture(texture_name, false);
        start = end + 1;
    }
}

Camera* SceneManager::create_camera()
{
    auto* made = new Camera();
    // The rows swap the axes in a circle. The determinant is 1, so this is a pure turn without
    // mirroring.
    made->local.set_row(0, Vector3{0.0f, 1.0f, 0.0f});
    made->local.set_row(1, Vector3{0.0f, 0.0f, 1.0f});
    made->local.set_row(2, Vector3{1.0f, 0.0f, 0.0f});
    made->dirty = true;
    // Updated at once, so that the caller does not have to wait for the next frame to get a camera
    // with its matrices in place.
    made->update();
    // The update list only refers to the camera. created_objects owns it until delete_camera or
    // unload.
    updated_objects.push_back(made);
    created_objects.push_back(made);
    return made;
}

Light* SceneManager::create_light(const script::ScriptValueVector& args)
{
    // Held by a smart pointer while the arguments are converted and textures are made, so an error
    // there does not leak the light.
    auto made = std::make_unique<Light>();
    // One argument is the type, a second the projection texture. With none, or with more than two,
    // the light keeps the type it was constructed with.
    if (args.size() == 1)
        apply_light_type(*made, args[0].to_string(), "");
    else if (args.size() == 2)
        apply_light_type(*made, args[0].to_string(), args[1].to_string());
    if (made->type == Light::ambient_cube) {
        made->far_range = 1000.0f;
        ++made->change_count;
    }
    made->local = Matrix4::identity();
    made->dirty = true;
    made->update();
    Light* light = made.release();
    created_objects.push_back(light);
    updated_objects.push_back(light);
    // Chosen by the type set above. remove_light chooses in the same way, so the light is found
    // again when it goes.
    LightSet& set = light->type == Light::ambient_cube ? ambient_cube_lights : lights;
    set.lights.push_back(light);
    ++set.version;
    return light;
}

void SceneManager::remove_created(Object3D* object)
{
    erase_keeping_order(updated_objects, static_cast<Animatable*>(object));
    // The object must be listed, as the result is used without a test; both callers check this
    // first. The last entry fills the gap, so the order is not kept.
    auto found = std::find(created_objects.begin(), created_objects.end(), object);
    *found = created_objects.back();
    created_objects.pop_back();
    forget_object(object);
    delete object;
}

void SceneManager::delete_camera(Camera* target)
{
    // Only cameras in created_objects are deleted. One that came from a database belongs to that
    // database, and the call does nothing.
    if (target == nullptr ||
        std::find(created_objects.begin(), created_objects.end(), target) == created_objects.end())
        return;
    remove_created(target);
}

void SceneManager::delete_light(Light* light)
{
    if (light == nullptr ||
        std::find(created_objects.begin(), created_objects.end(), light) == created_objects.end())
        return;
    // Must come before the deletion: it takes the light out of its set and out of the culling
    // manager's records.
    remove_light(*light);
    remove_created(light);
}

void SceneManager::freeze(Object3D* object)
{
    if (object == nullptr)
        return;
    // One last update fixes the object where it stands now; after that the frame loop no longer
    // reaches it. Its owner stays the same, so a frozen light is still deleted by unload.
    object->update();
    erase_keeping_order(updated_objects, static_cast<Animatable*>(object));
}

Material* SceneManager::material(script::idstring name)
{
    GlobalMaterialEntry* entry = materials->find(name);
    return entry != nullptr ? entry->material : nullptr;
}

// ------------------------------------------------------------ animation groups

void SceneManager::add_to_animation_group(script::idstring name, Object3D& object)
{
    // Read before the group is looked up, because the first object to join also gives a new group
    // its starting length.
    const float object_length = animation_length(object);
    AnimationGroup* group = find_animation_group(animation_groups, name);
    if (group == nullptr) {
        group =
            &animation_groups.emplace(name, AnimationGroup::stopped(*default_animation_time())).first->second;
        group->length = object_length;
    }
    group->include_length(object_length);
    // The object now runs on the group's clock, so play, stop and set_time move all members
    // together. An object added to a second group follows the second one.
    object.state.timer = group->time.get();
}

void SceneManager::play(script::idstring name, float speed)
{
    // An unknown name does nothing, here and in the three methods that follow; the queries answer
    // 0 or false.
    if (AnimationGroup* group = find_animation_group(animation_groups, name))
        group->play(speed);
}

// The third number of the script form has no effect: the speed stays.
void SceneManager::play_to(script::idstring name, float target, float)
{
    if (AnimationGroup* group = find_animation_group(animation_groups, name))
        group->play_to(target);
}

void SceneManager::stop(script::idstring name)
{
    if (AnimationGroup* group = find_animation_group(animation_groups, name))
        group->stop();
}

void SceneManager::set_time(script::idstring name, float value)
{
    if (AnimationGroup* group = find_animation_group(animation_groups, name))
        group->set_time(value);
}

float SceneManager::time(script::idstring name) const
{
    const AnimationGroup* group = find_animation_group(animation_groups, name);
    return group != nullptr ? group->time->time() : 0.0f;
}

float SceneManager::length(script::idstring name) const
{
    const AnimationGroup* group = find_animation_group(animation_groups, name);
    return group != nullptr ? group->length : 0.0f;
}

bool SceneManager::has_animation(script::idstring name) const
{
    return find_animation_group(animation_groups, name) != nullptr;
}

bool SceneManager::is_playing(script::idstring name) const
{
    const AnimationGroup* group = find_animation_group(animation_groups, name);
    return group != nullptr && group->is_playing();
}

// ------------------------------------------------------------ ambient cubes

void SceneManager::save_ambient_cubes(const script::ScriptValueVector& args)
{
    // Takes the list of lights first and the file second.
    if (args.size() < 2)
        throw script::TSError("To few arguments to: " + type_name() + ".save_ambient_cubes");
    const std::string file = args[1].to_string();
    script::ScriptVector& list = script::value_cast<script::ScriptVector&>(args[0]);
    // Every element is converted before the file is touched.
    std::vector<AmbientCubeRecord> records;
    for (unsigned int i = 0; i < list.size(); ++i) {
        const script::ScriptValue element = list.get_at(int(i));
        Light* light = light_of_value(element);
        if (light == nullptr)
            throw script::TSError("Value is not of type <Light> it is of type " + element.type_name());
        AmbientCubeRecord record;
        record.far_range = light->far_range;
        // The world position is stored, so the cube comes back in the right place even if the
        // light hung under another object.
        record.position = light->world.translation();
        std::copy(std::begin(light->ambient_cube_colors), std::end(light->ambient_cube_colors), record.faces);
        records.push_back(record);
    }
    Archive out = VirtualFileSystem::open_file(file, "wb");
    if (!out.has_store())
        throw ErrorWithCStack("[SceneManager::save_ambient_cubes] Could not open file " + file);
    write_ambient_cube_records(out, records);
}

void SceneManager::load_ambient_cubes(const script::ScriptValueVector& args)
{
    if (args.empty())
        throw script::TSError("To few arguments to: " + type_name() + ".load_ambient_cubes");
    const std::string file = args[0].to_idstring().str();
    // The optional second argument shifts every loaded cube: one saved at (1, 2, 3) with offset
    // (10, 0, 0) is placed at (11, 2, 3).
    Vector3 offset{0.0f, 0.0f, 0.0f};
    if (args.size() >= 2)
        offset = script::value_cast<Vector3>(args[1]);
    if (!VirtualFileSystem::file_exists(file))
        throw ErrorWithCStack("[SceneManager::load_ambient_cubes] Could not open file " + file);
    Archive in = VirtualFileSystem::open_file(file, "rb");
    if (!in.has_store())
        throw ErrorWithCStack("[SceneManager::load_ambient_cubes] Could not open file " + file);
    // The whole file is read and checked before any light is made.
    const std::vector<AmbientCubeRecord> records = read_ambient_cube_records(in, file);
    const script::ScriptValueVector type{script::ScriptValue("ambient_cube")};
    for (const AmbientCubeRecord& record : records) {
        Light* light = create_light(type);
        // Replaces the range of 1000 that create_light gives an ambient cube.
        light->far_range = record.far_range;
        ++light->change_count;
        light->set_local_position(record.position + offset);
        std::copy(std::begin(record.faces), std::end(record.faces), light->ambient_cube_colors);
        // Updates the light once, which takes over the position set above, and then drops it from
        // the frame updates. It stays in created_objects and in the ambient set.
        freeze(light);
    }
}

// ------------------------------------------------------------ script members

Vector3 SceneManager::ambient() const
{
    // Reads the colour back from its three low bytes. A component set to 0.5 was stored as 127 and
    // so comes back as about 0.498.
    return {float((global_ambient >> 16) & 255) / 255.0f, float((global_ambient >> 8) & 255) / 255.0f,
            float(global_ambient & 255) / 255.0f};
}

void SceneManager::set_ambient(const Vector3& rgb)
{
    // Packs alpha, red, green and blue from the top byte down, with alpha full: (1, 0.5, 0) gives
    // 0xFF7F0000.
    global_ambient = byte_of(1.0f) << 24 | byte_of(rgb.x) << 16 | byte_of(rgb.y) << 8 | byte_of(rgb.z);
}

void SceneManager::lock_models(script::idstring lock, script::ScriptValue models, bool flag, float lower,
                               float upper)
{
    script::ScriptVector& list = script::value_cast<script::ScriptVector&>(models);
    std::vector<Model*> locked;
    for (unsigned int i = 0; i < list.size(); ++i) {
        const script::ScriptValue element = list.get_at(int(i));
        // Nil entries are left out: the locker gets models only.
        if (element.is_void())
            continue;
        // The cast answers the LibraryHelper base, so the way down to Model has to pass through
        // that class, in step with the cast methods.
        script::ScriptInterface* part = element.type()->cast_to_class_id(element.payload(), type_ids::model);
        if (part == nullptr)
            throw script::TSError("Value is not of type <Model> it is of type " + element.type_name());
        locked.push_back(static_cast<Model*>(static_cast<script::LibraryHelper*>(part)));
    }
    // A limit of exactly -1 stands for no limit: the lower one becomes the most negative float,
    // the upper one the largest.
    if (lower == -1.0f)
        lower = -largest_float;
    if (upper == -1.0f)
        upper = largest_float;
    model_locker->create_lock(lock, std::move(locked), flag, lower, upper);
}

void SceneManager::register_members(script::MemberTable& table)
{
    using script::add_member;
    add_member(table, "load", [](SceneManager& scene, const std::string& file) { scene.load_scene(file); });
    // The script's unload empties the whole scene through clear, not just what the C++ method
    // unload deletes.
    add_member(table, "unload", [](SceneManager& scene) { scene.clear(); });
    add_member(table, "save_ambient_cubes", &SceneManager::save_ambient_cubes);
    add_member(table, "load_ambient_cubes", &SceneManager::load_ambient_cubes);
    // An unknown name answers an empty value instead of raising an error.
    add_member(table, "get_object", [](SceneManager& scene, script::idstring name) {
        Object3D* object = scene.get_object(name);
        if (object == nullptr)
            return script::ScriptValue();
        return script::ScriptValue(static_cast<script::LibraryHelper*>(object));
    });
    add_member(table, "play", &SceneManager::play);
    add_member(table, "play_to", &SceneManager::play_to);
    add_member(table, "stop", &SceneManager::stop);
    add_member(table, "set_time", &SceneManager::set_time);
    add_member(table, "time", &SceneManager::time);
    add_member(table, "length", &SceneManager::length);
    add_member(table, "has_animation", &SceneManager::has_animation);
    add_member(table, "is_playing", &SceneManager::is_playing);
    add_member(table, "gui", [](SceneManager& scene) {
        return script::ScriptValue(static_cast<script::LibraryHelper*>(scene.gui.get()));
    });
    // Texture sets are a no-op for scenes.
    add_member(table, "clear_texture_set", [](SceneManager&) {});
    add_member(table, "set_texture_set", [](SceneManager&, const std::string&) {});
    add_member(table, "scene", [](SceneManager& scene) { return &scene; });
    add_member(table, "create_camera", &SceneManager::create_camera);
    add_member(table, "create_light", &SceneManager::create_light);
    add_member(table, "delete_camera", &SceneManager::delete_camera);
    add_member(table, "delete_light", &SceneManager::delete_light);
    add_member(table, "freeze", &SceneManager::freeze);
    add_member(table, "material", &SceneManager::material);
    // One name for reading and writing: the getter and the setter are registered together.
    add_member(table, "ambient", &SceneManager::ambient, &SceneManager::set_ambient);
    add_member(table, "set_global_shadow_caster", &SceneManager::set_global_shadow_caster);
    add_member(table, "global_shadow_caster", [](SceneManager& scene) { return scene.global_shadow_caster; });
    add_member(table, "lock_models", &SceneManager::lock_models);
    add_member(table, "unlock_models", &SceneManager::unlock_models);
    add_member(table, "set_lock_enable", &SceneManager::set_lock_enable);
    // Second names for create_camera and create_light, with the same functions behind them.
    add_member(table, "make_camera", &SceneManager::create_camera);
    add_member(table, "make_light", &SceneManager::create_light);
}

// ------------------------------------------------------------ frame

void SceneManager::update()
{
    // Has to live to the end of the update, so that lines drawn by the objects and the gui go to
    // this scene's line objects.
    const DebugLineSwap swap = begin_frame_lines();
    take_frame_lines();
    update_objects();
    gui->update();
    // Comes last, so that the light boxes are built from the positions the lights have taken in
    // this frame.
    update_culling_groups();
}

DebugLineSwap SceneManager::begin_frame_lines()
{
    LineObject3D* const lines[4] = {debug_lines[0].get(), debug_lines[1].get(), debug_lines[2].get(),
                                    debug_lines[3].get()};
    // The caller must keep the result: the scene's lines are in place only as long as it lives.
    return DebugLineSwap(lines);
}

void SceneManager::take_frame_lines()
{
    LineObject3D** places = debug_line_places();
    // This place is emptied even while the application is paused.
    if (places[4] != nullptr)
        places[4]->clear();
    for (int i = 0; i < 2; ++i) {
        if (places[i] == nullptr)
            continue;
        if (application_paused) {
            // Hidden but not cleared, so the lines of the last running frame are kept.
            places[i]->enabled = false;
        } else {
            places[i]->clear();
            places[i]->enabled = true;
        }
    }
}

void SceneManager::update_objects()
{
    // Counts by index and reads the size again in each round, so an update that adds to the list
    // does not break the walk.
    for (std::size_t i = 0; i < updated_objects.size(); ++i)
        updated_objects[i]->update();
}

void SceneManager::update_culling_groups()
{
    // The version serves as the change count: the ambient boxes are rebuilt only when it has
    // moved, while the boxes of the other lights are rebuilt in each call.
    culling_manager->update_groups(lights.lights, ambient_cube_lights.version, ambient_cube_lights.lights);
    ++update_count;
}

void SceneManager::render(RenderDevice& device)
{
    // The World draws the render system's line objects, where scripts and
    // the game draw; other scenes put their own in their place meanwhile.
    std::optional<DebugLineSwap> swap;
    if (!is_world()) {
        LineObject3D* const lines[4] = {debug_lines[0].get(), debug_lines[1].get(), debug_lines[2].get(),
                                        debug_lines[3].get()};
        swap.emplace(lines);
    }
    if (!visible)
        return;
    // Put back after drawing, errors included.
    const RenderSettingsScope scope(device.render_settings());
    Camera* current = camera;
    if (scope.record != nullptr) {
        RenderSettings& settings = *scope.record;
        // A camera already in the settings wins over the scene's own, and the culling pass then
        // uses the same one. Without settings the scene's camera is used.
        if (settings.camera == nullptr)
            settings.camera = camera;
        current = settings.camera;
        settings.global_light = global_shadow_caster;
        settings.fog_enabled = fog_enabled;
        // With fog off, the three fog values of the settings stay as they were.
        if (fog_enabled) {
            settings.fog_colour = fog_color;
            settings.fog_start = fog_start;
            settings.fog_end = fog_end;
        }
        settings.ambient = global_ambient;
        prepare_render_settings(settings, current);
    }
    // Made before drawing begins, so it covers the culling pass, the overlays and the flush.
    // Without a registry it does nothing.
    const DropQueuedBatchesOnError drop_on_error{atom_batchers_};
    device.begin_scene();
    culling_manager->cull_and_render(device, current, culling_pass(scope.record));
    if (draws_overlays(scope.record)) {
        gui->render(device);
        render_overlays(device);
        LineObject3D** places = debug_line_places();
        // The line object in place 3 is not drawn here.
        for (int place : {0, 1, 2, 4})
            if (places[place] != nullptr)
                places[place]->render(device);
    }
    render_after_overlays(device);
    // Comes after the culling pass and the overlays, which may have queued atoms, and before
    // end_scene, so the batches still belong to this scene's drawing.
    if (atom_batchers_ != nullptr)
        atom_batchers_->render_batches(device);
    device.end_scene();
}

} // namespace tvx
