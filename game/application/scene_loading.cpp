// The scene stand-in's loading: the object databases of a scene file, read
// through the virtual file system with the engine's factories, their models
// set up for drawing, their objects found by name.

#include "application/stand_ins.h"

#include "render/model.h"
#include "render/render_system.h"
#include "scene/object3d.h"
#include "utility/archive.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"

#include <memory>

namespace tvx {

SceneManager::~SceneManager()
{
    clear();
}

void SceneManager::register_members(tvx::script::MemberTable& table)
{
    tvx::script::add_member(table, "load", &SceneManager::load_scene);
    tvx::script::add_member(table, "unload", &SceneManager::clear);
    tvx::script::add_member(table, "get_object", &SceneManager::script_get_object);
}

void SceneManager::clear()
{
    objects.clear();
    object_databases.clear();
}

void SceneManager::load_scene(const std::string& file)
{
    clear();
    if (!tvx::VirtualFileSystem::file_exists(file))
        return;
    tvx::XMLDocument document;
    if (!document.load(file))
        return;
    static const tvx::script::idstring load_scene_name("load_scene");
    for (const tvx::XMLNode* child : document.children()) {
        if (child->name() != load_scene_name || !child->has_parameter("file"))
            continue;
        load_object_database(child->parameter("file"));
    }
}

void SceneManager::load_object_database(const std::string& file)
{
    if (!tvx::VirtualFileSystem::file_exists(file))
        return;
    // Without a render system (whose registry the whole run shares) the
    // engine's factories are registered for this load alone.
    std::unique_ptr<tvx::ObjectFactoryRegistry> own_registry;
    if (tvx::ObjectFactoryRegistry::instance() == nullptr) {
        own_registry = std::make_unique<tvx::ObjectFactoryRegistry>();
        tvx::register_render_factories(*own_registry);
    }
    tvx::Archive archive = tvx::VirtualFileSystem::open_file(file, "rb");
    auto database = std::make_unique<tvx::ObjectDatabase>();
    database->load_content(archive);
    for (tvx::PersistentObject* object : database->objects) {
        if (auto* model = dynamic_cast<tvx::Model*>(object))
            model->setup_render_atoms(false);
        if (!object->name.empty())
            objects.emplace(object->name, object);
    }
    object_databases.push_back(std::move(database));
}

tvx::Object3D* SceneManager::get_object(tvx::script::idstring name) const
{
    auto found = objects.find(name);
    return found == objects.end() ? nullptr : dynamic_cast<tvx::Object3D*>(found->second);
}

tvx::script::ScriptValue SceneManager::script_get_object(tvx::script::idstring name) const
{
    tvx::Object3D* object = get_object(name);
    if (object == nullptr)
        return {};
    return tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(object));
}

} // namespace tvx
