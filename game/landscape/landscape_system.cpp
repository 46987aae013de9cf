#include "landscape/landscape_system.h"

#include "landscape/landscape_scatter.h"
#include "landscape/landscape_scene_part.h"
#include "mass_units/mass_unit_system.h"
#include "physics/physic.h"
#include "render_setup/decal_database.h"
#include "render_setup/decal_surface.h"
#include "scene_models/scene_model_instance.h"
#include "utility/problem_list.h"
#include "utility/xml_node.h"
#include "world/world.h"

#include <algorithm>

namespace tvx {

// A body over a landscape's height field; the body goes before the shape
// it samples through.
struct LandscapeSystem::LandscapeBody
{
    std::unique_ptr<LandscapeShape> shape;
    std::unique_ptr<Body> body;

    ~LandscapeBody()
    {
        if (body && body->enabled())
            body->set_enabled(false, false);
        body.reset();
        shape.reset();
    }
};

LandscapeSystem::LandscapeSystem(const WorldSystemServices& services, DecalDatabase* decals)
    : WorldSystem(services), decals_(decals)
{}

LandscapeSystem::~LandscapeSystem()
{
    unload();
}

Landscape* LandscapeSystem::landscape(script::idstring name) const
{
    const auto found = landscapes_.find(name);
    return found != landscapes_.end() ? found->second : nullptr;
}

Body* LandscapeSystem::body(std::size_t index) const
{
    return index < bodies_.size() ? bodies_[index]->body.get() : nullptr;
}

void LandscapeSystem::load_element(const XMLNode& element, const std::string& file)
{
    if (!element.has_parameter("name"))
        return;
    const std::string where = landscape_place(element, file);
    const script::idstring name(element.parameter("name").str());
    Landscape* landscape = this->landscape(name);
    if (landscape == nullptr) {
        World& scene = world();
        auto description = std::make_unique<LandscapeParameters>(scene.texture_folders);
        description->load_xml(element, file);
        auto made = std::make_unique<Landscape>(*description, Matrix4::identity());
        made->name = name;
        landscape = made.get();
        scene.created_objects.push_back(made.release());
        scene.objects[name] = landscape;
        scene.updated_objects.push_back(landscape);
        if (scene.culling_group)
            scene.culling_group->add_renderable(static_cast<Renderable*>(landscape));
        descriptions_[name] = std::move(description);
        landscapes_[name] = landscape;
        if (decals_ != nullptr) {
            decal_surfaces_.push_back(std::make_unique<LandscapeDecalSurface>(*landscape));
            decals_->add_level_surface(decal_surfaces_.back().get());
        }
        if (MassUnitManager* units = mass_unit_manager_of(scene))
            scatter_landscape(*landscape, [units](const ScatterPlacement& placement) {
                units->spawn_unit(placement.unit, placement.position, placement.rotation,
                                  script::ScriptValue());
            });
    }
    add_body(*landscape, where);
}

void LandscapeSystem::add_body(Landscape& landscape, const std::string& where)
{
    bodies_.push_back(make_body(landscape, physics().kit_world() != nullptr, where));
}

std::unique_ptr<LandscapeSystem::LandscapeBody> LandscapeSystem::make_body(Landscape& landscape, bool enter,
                                                                           const std::string& where)
{
    auto made = std::make_unique<LandscapeBody>();
    made->shape.reset(create_landscape_shape(&landscape));
    if (!made->shape)
        throw LandscapeError(where + ": the landscape's height map cannot carry a physics height field");
    BodyTemplate body_template;
    body_template.start_active = false;
    body_template.flags |= body_flags::fixed | body_flags::collides_with_mover;
    // The height field is Y up, its rows running towards -y from the
    // terrain's top edge; the kit centres the field on its box, so the body
    // sits at the box's centre.
    const Vector3 position = landscape.position();
    const Vector2 size = landscape.size();
    const plat::physics::Vec3 centre = plat::physics::height_field_centre_offset(made->shape->info());
    Object3D placement;
    placement.world = Matrix4::identity();
    placement.world.set_row(0, {1.0f, 0.0f, 0.0f});
    placement.world.set_row(1, {0.0f, 0.0f, 1.0f});
    placement.world.set_row(2, {0.0f, -1.0f, 0.0f});
    placement.world.set_translation({position.x - 0.5f * size.x + 100.0f * centre.x,
                                     position.y + 0.5f * size.y - 100.0f * centre.z,
                                     position.z + 100.0f * centre.y});
    const float no_inertia[9] = {};
    made->body = std::make_unique<Body>(made->shape->shape(), 0.0f, plat::physics::Vec3{0.0f, 0.0f, 0.0f},
                                        no_inertia, body_template, &placement);
    made->body->name = script::idstring("landscape_body");
    made->body->set_object(nullptr);
    if (enter)
        made->body->set_enabled(true, true);
    return made;
}

void LandscapeSystem::release_bodies()
{
    while (!bodies_.empty())
        bodies_.pop_back();
}

void LandscapeSystem::unload()
{
    release_bodies();
    for (auto& surface : decal_surfaces_)
        if (decals_ != nullptr)
            decals_->remove_level_surface(surface.get());
    decal_surfaces_.clear();
    // The scene deletes the landscapes with its created objects.
    World& scene = world();
    for (const auto& [name, landscape] : landscapes_) {
        const auto entry = scene.objects.find(name);
        if (entry != scene.objects.end() && entry->second == landscape)
            scene.objects.erase(entry);
    }
    landscapes_.clear();
    descriptions_.clear();
}

// --- Landscapes of scene models ------------------------------------------------

namespace {

class LandscapeScenePart : public SceneModelPart
{
  public:
    LandscapeScenePart(World& world, std::unique_ptr<LandscapeParameters> description,
                       std::unique_ptr<Landscape> landscape, script::idstring name)
        : world_(world), description_(std::move(description)), landscape_(std::move(landscape)), name_(name)
    {}
    ~LandscapeScenePart() override
    {
        set_active(false);
        body_.reset();
        landscape_.reset();
    }

    void set_body(std::unique_ptr<LandscapeSystem::LandscapeBody> body) { body_ = std::move(body); }
    void update() override { landscape_->update(); }
    void set_active(bool on) override
    {
        if (on == drawn_)
            return;
        drawn_ = on;
        if (world_.culling_group) {
            if (on)
                world_.culling_group->add_renderable(static_cast<Renderable*>(landscape_.get()));
            else
                world_.culling_group->remove_renderable(static_cast<Renderable*>(landscape_.get()));
        }
        if (body_ && body_->body && (!on || world_.kit_world() != nullptr) && body_->body->enabled() != on)
            body_->body->set_enabled(on, true);
    }
    script::ScriptValue script_value() override
    {
        return script::ScriptValue(static_cast<script::LibraryHelper*>(landscape_.get()));
    }
    script::idstring name() const override { return name_; }

  private:
    World& world_;
    std::unique_ptr<LandscapeParameters> description_;
    std::unique_ptr<Landscape> landscape_;
    std::unique_ptr<LandscapeSystem::LandscapeBody> body_;
    script::idstring name_;
    bool drawn_ = false;
};

std::unique_ptr<SceneModelPart> make_landscape_part(World& world, const XMLNode& element,
                                                    SceneModelInstance& instance, const std::string& file)
{
    if (!element.has_parameter("name"))
        return nullptr;
    const std::string where = landscape_place(element, file);
    try {
        auto description = std::make_unique<LandscapeParameters>(world.texture_folders);
        description->load_xml(element, file);
        Object3D* orientation = instance.orientation_object();
        auto landscape = std::make_unique<Landscape>(
            *description, orientation != nullptr ? Matrix4::identity() : instance.placement());
        landscape->name = script::idstring(element.parameter("name").str());
        if (orientation != nullptr)
            landscape->link(orientation);
        landscape->update();
        Landscape& made = *landscape;
        auto part = std::make_unique<LandscapeScenePart>(world, std::move(description), std::move(landscape),
                                                         made.name);
        part->set_body(LandscapeSystem::make_body(made, false, where));
        return part;
    } catch (const LandscapeError& e) {
        report_problem(std::string(e.what()) + "; the unit has no landscape of it");
        return nullptr;
    }
}

} // namespace

void install_landscape_scene_part(SceneModelLoader::Settings& settings, World& world)
{
    settings.parts["landscape"] = [&world](const XMLNode& element, SceneModelInstance& instance,
                                           const std::string& file) {
        return make_landscape_part(world, element, instance, file);
    };
}

void install_landscape_system(WorldSystemRegistry& registry, DecalDatabase* decals)
{
    registry.install(LandscapeSystem::kind_name, [decals](const WorldSystemServices& services) {
        return std::make_unique<LandscapeSystem>(services, decals);
    });
}

LandscapeSystem* landscape_system_of(World& world)
{
    return world.system<LandscapeSystem>();
}

} // namespace tvx
