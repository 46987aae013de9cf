#include "landscape/landscape_system.h"

#include "landscape/landscape_scatter.h"
#include "landscape/landscape_scene_part.h"
#include "mass_units/mass_unit_system.h"
#include "physics/physic.h"
#include "render_setup/decal_surface.h"
#include "scene_models/scene_model_description.h"
#include "scene_models/scene_model_instance.h"
#include "utility/problem_list.h"
#include "utility/xml_node.h"
#include "world/world.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace tvx {

// A body over a landscape's height field (it keeps the shape it samples
// through), taken out of the physics world before it goes.
struct LandscapeSystem::LandscapeBody
{
    std::unique_ptr<Body> body;

    ~LandscapeBody()
    {
        if (body && body->enabled())
            body->set_enabled(false, false);
    }
};

LandscapeSystem::LandscapeSystem(const WorldSystemServices& services) : WorldSystem(services) {}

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
        // A landscape that cannot be read is left out of the level, which
        // loads the rest; standard error says what was wrong and where.
        std::unique_ptr<LandscapeParameters> description;
        std::unique_ptr<Landscape> made;
        std::unique_ptr<LandscapeBody> first_body;
        try {
            description = std::make_unique<LandscapeParameters>(scene.texture_folders);
            description->load_xml(element, file);
            made = std::make_unique<Landscape>(*description, Matrix4::identity());
            made->name = name;
            first_body = make_body(*made, false, where);
        } catch (const LandscapeError& e) {
            report_problem(std::string(e.what()) + "; the level has no landscape of it");
            return;
        }
        landscape = made.get();
        scene.created_objects.push_back(made.release());
        scene.objects[name] = landscape;
        scene.updated_objects.push_back(landscape);
        // The level's box was measured before its landscapes existed: a unit
        // over the terrain beyond the scene's own objects would count as out
        // of the level and be switched off.
        scene.include_in_scene_bounds(*landscape);
        if (scene.culling_group)
            scene.culling_group->add_renderable(static_cast<Renderable*>(landscape));
        descriptions_[name] = std::move(description);
        landscapes_[name] = landscape;
        if (MassUnitManager* units = mass_unit_manager_of(scene))
            scatter_landscape(*landscape, [units](const ScatterPlacement& placement) {
                units->spawn_unit(placement.unit, placement.position, placement.rotation,
                                  script::ScriptValue());
            });
        if (physics().kit_world() != nullptr)
            first_body->body->set_enabled(true, true);
        bodies_.push_back(std::move(first_body));
        return;
    }
    try {
        add_body(*landscape, where);
    } catch (const LandscapeError& e) {
        report_problem(std::string(e.what()) + "; the landscape has no body of it");
    }
}

void LandscapeSystem::add_body(Landscape& landscape, const std::string& where)
{
    bodies_.push_back(make_body(landscape, physics().kit_world() != nullptr, where));
}

std::unique_ptr<LandscapeSystem::LandscapeBody> LandscapeSystem::make_body(Landscape& landscape, bool enter,
                                                                           const std::string& where)
{
    auto made = std::make_unique<LandscapeBody>();
    made->body = Body::make_landscape_body(landscape);
    if (!made->body)
        throw LandscapeError(where + ": the landscape's height map cannot carry a physics height field");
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

// The unit's landscape, its body and its decal surface belong to the
// instance (among its objects, bodies and decal surfaces); the part draws
// the landscape in the World and switches the body with the unit.
class LandscapeScenePart : public SceneModelPart
{
  public:
    LandscapeScenePart(World& world, Landscape& landscape, Body& body)
        : world_(world), landscape_(landscape), body_(body)
    {}
    ~LandscapeScenePart() override { set_active(false); }

    void update() override { landscape_.update(); }
    void set_active(bool on) override
    {
        if (on == drawn_)
            return;
        drawn_ = on;
        if (world_.culling_group) {
            if (on)
                world_.culling_group->add_renderable(static_cast<Renderable*>(&landscape_));
            else
                world_.culling_group->remove_renderable(static_cast<Renderable*>(&landscape_));
        }
        if ((!on || world_.kit_world() != nullptr) && body_.enabled() != on)
            body_.set_enabled(on, true);
    }
    script::ScriptValue script_value() override
    {
        return script::ScriptValue(static_cast<script::LibraryHelper*>(&landscape_));
    }
    script::idstring name() const override { return landscape_.name; }

  private:
    World& world_;
    Landscape& landscape_;
    Body& body_;
    bool drawn_ = false;
};

std::unique_ptr<SceneModelPart> make_landscape_part(World& world, const XMLNode& element,
                                                    SceneModelInstance& instance, const std::string& file)
{
    if (!element.has_parameter("name"))
        return nullptr;
    const std::string where = landscape_place(element, file);
    // The description reads its landscape once: every unit of its type
    // builds from the same parameters, and so shares their height and
    // colour maps (a crater shows on all of them) unless they ask for
    // unique data. A description that cannot be read was reported by the
    // first unit; the others go without the landscape as well.
    std::shared_ptr<void>& read = instance.description().part_data[&element];
    if (read == nullptr) {
        auto parameters = std::make_shared<std::optional<LandscapeParameters>>();
        read = parameters;
        try {
            parameters->emplace(world.texture_folders);
            (*parameters)->load_xml(element, file);
        } catch (const LandscapeError& e) {
            parameters->reset();
            report_problem(std::string(e.what()) + "; the unit has no landscape of it");
            return nullptr;
        }
    }
    const auto& parameters = *std::static_pointer_cast<std::optional<LandscapeParameters>>(read);
    if (!parameters)
        return nullptr;
    try {
        const LandscapeParameters& description = *parameters;
        Object3D* orientation = instance.orientation_object();
        auto landscape = std::make_unique<Landscape>(
            description, orientation != nullptr ? Matrix4::identity() : instance.placement());
        landscape->name = script::idstring(element.parameter("name").str());
        if (orientation != nullptr)
            landscape->link(orientation);
        landscape->update();
        std::unique_ptr<Body> body = Body::make_landscape_body(*landscape);
        if (!body)
            throw LandscapeError(where + ": the landscape's height map cannot carry a physics height field");
        // The unit enters its bodies by their start flag.
        body->body_template().start_active = true;
        Landscape& made = *landscape;
        Body& made_body = *body;
        // Scatter layers populate the terrain once, where the unit stands, as
        // for the level's own landscapes.
        if (MassUnitManager* units = mass_unit_manager_of(world))
            scatter_landscape(made, [units](const ScatterPlacement& placement) {
                units->spawn_unit(placement.unit, placement.position, placement.rotation,
                                  script::ScriptValue());
            });
        instance.add_part_object(std::move(landscape));
        instance.add_part_body(std::move(body));
        instance.add_part_decal_surface(std::make_unique<LandscapeDecalSurface>(made));
        return std::make_unique<LandscapeScenePart>(world, made, made_body);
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

void install_landscape_system(WorldSystemRegistry& registry)
{
    registry.install(LandscapeSystem::kind_name, [](const WorldSystemServices& services) {
        return std::make_unique<LandscapeSystem>(services);
    });
}

LandscapeSystem* landscape_system_of(World& world)
{
    return world.system<LandscapeSystem>();
}

} // namespace tvx
