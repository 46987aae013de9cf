/*
 * Looks after three groups of effect surfaces, each with its own ownership. Those made from world
 * file elements are owned here, and are stepped and drawn here. Those of scene model parts are
 * borrowed through a shared list and only drawn. Those of decals are made through a callable
 * placed in DecalProducer and belong to whoever called it; this system lists them so that its
 * destructor can stop them before the effect manager goes.
 */
#include "effects/effect_surface_system.h"

#include "effects/effect_system.h"
#include "render/device/render_device.h"
#include "render/model.h"
#include "render/render_settings.h"
#include "render_setup/decal_producer.h"
#include "utility/problem_list.h"
#include "utility/xml_node.h"
#include "world/world.h"

#include <algorithm>
#include <string_view>

namespace tvx {

namespace {

// Declared ahead so that DecalSurfaces can hold pointers to a class that itself needs
// DecalSurfaces.
class DecalEffectSurfaceOfWorld;

} // namespace

// Pointers without ownership: a decal surface enters itself when constructed and leaves when
// destroyed.
struct EffectSurfaceSystem::DecalSurfaces
{
    std::vector<DecalEffectSurfaceOfWorld*> surfaces;
};

namespace {

// The surface of an effect decal: an EffectSurface over the decal's model
// while the system that made it lasts.
class DecalEffectSurfaceOfWorld : public DecalEffectSurface
{
  public:
    DecalEffectSurfaceOfWorld(std::unique_ptr<EffectSurface> surface,
                              std::shared_ptr<EffectSurfaceSystem::DecalSurfaces> list)
        : surface_(std::move(surface)), list_(std::move(list))
    {
        // Goes through the member, since the parameter `list` has been moved from and is null by
        // now.
        list_->surfaces.push_back(this);
    }
    // A decal that goes before the system must leave the list, or the system's destructor would
    // stop a destroyed object. One that goes later still finds the list, because it shares
    // ownership of it.
    ~DecalEffectSurfaceOfWorld() override { std::erase(list_->surfaces, this); }
    // The list holds this object's address, and a copy would not be entered in it.
    DecalEffectSurfaceOfWorld(const DecalEffectSurfaceOfWorld&) = delete;
    DecalEffectSurfaceOfWorld& operator=(const DecalEffectSurfaceOfWorld&) = delete;

    void set_parameters(const EffectSurfaceParameters& parameters) override
    {
        if (surface_ != nullptr)
            surface_->set_parameters(parameters);
        else
            stopped_ = parameters;
    }
    EffectSurfaceParameters& parameters() override
    {
        // The reference points into the live surface until stop() and at stopped_ afterwards. A
        // reference taken before stop() dangles once the surface is reset, so callers must ask
        // again.
        return surface_ != nullptr ? static_cast<EffectSurfaceParameters&>(*surface_) : stopped_;
    }
    void fade_out(float delay, float time) override
    {
        if (surface_ != nullptr)
            surface_->fade_out(delay, time);
    }
    void update() override
    {
        if (surface_ != nullptr)
            surface_->update();
    }
    void render(RenderDevice& device) override
    {
        const RenderSettings* settings = device.render_settings();
        if (surface_ != nullptr && settings != nullptr)
            surface_->render(settings->camera, settings->view_port, settings->occluder_set);
    }
    // The World's effects go: the surface stops for good.
    void stop()
    {
        // The parameters are copied before the surface is destroyed, so parameters() keeps
        // returning the last values. A second call finds no surface and leaves the copy as it is.
        if (surface_ != nullptr)
            stopped_ = *surface_;
        surface_.reset();
    }

  private:
    // Null once stopped, which is why each method tests it.
    std::unique_ptr<EffectSurface> surface_;
    // The parameters once the surface has stopped.
    EffectSurfaceParameters stopped_;
    std::shared_ptr<EffectSurfaceSystem::DecalSurfaces> list_;
};

} // namespace

// Makes the effect decals' surfaces through the World's effects.
struct EffectSurfaceSystem::DecalSurfaceMaker
{
    std::unique_ptr<DecalEffectSurface> operator()(Model& model) const
    {
        // Looked up at each call, so the maker does not depend on the effects system existing when
        // this system is constructed. A null result means the decal gets no surface.
        auto* effects = system->world().system<EffectSystem>();
        if (effects == nullptr)
            return nullptr;
        return std::make_unique<DecalEffectSurfaceOfWorld>(
            std::make_unique<EffectSurface>(model, nullptr, system->render_device(), effects->manager()),
            system->decal_surfaces_);
    }
    // Gives access to the system and also tells the destructor whose maker is installed.
    EffectSurfaceSystem* system;
};

EffectSurfaceSystem::EffectSurfaceSystem(const WorldSystemServices& services)
    : WorldSystem(services), decal_surfaces_(std::make_shared<DecalSurfaces>())
{
    // The slot is reached without an object and holds one maker, so a system constructed later
    // replaces the maker of an earlier one.
    DecalProducer::effect_surface_maker() = DecalSurfaceMaker{this};
}

EffectSurfaceSystem::~EffectSurfaceSystem()
{
    DecalEffectSurfaceMaker& maker = DecalProducer::effect_surface_maker();
    // Clears the slot only if the maker in it is this system's. If system A is made, then B,
    // destroying A leaves B's maker in place.
    if (const auto* ours = maker.target<DecalSurfaceMaker>(); ours != nullptr && ours->system == this)
        maker = nullptr;
    // The decals outlive the World's effect manager: their surfaces stop.
    for (DecalEffectSurfaceOfWorld* surface : decal_surfaces_->surfaces)
        surface->stop();
}

std::size_t EffectSurfaceSystem::decal_surface_count() const
{
    return decal_surfaces_->surfaces.size();
}

void EffectSurfaceSystem::load_element(const XMLNode& element, const std::string& file)
{
    // Prefix of every problem reported below. An element named glow gives a text ending in
    // <effect_surface name="glow">: and one without a name ends in <effect_surface>: instead.
    const std::string where =
        line_place(file, element.line(), LineForm::bracket) + ": <effect_surface" +
        (element.has_parameter(XMLKey("name")) ? " name=\"" + element.parameter(XMLKey("name")).str() + "\""
                                               : std::string()) +
        ">: ";
    auto* effects = world().system<EffectSystem>();
    if (!element.has_parameter(XMLKey("object"))) {
        report_problem(where + "no object; the surface is left out");
        return;
    }
    const std::string object_name = element.parameter(XMLKey("object")).str();
    Object3D* object = world().get_object(script::idstring(object_name));
    // Null is tested first, and the type check guards the static_cast below. The message tells the
    // two cases apart.
    if (object == nullptr || !object->is_a(type_ids::model)) {
        report_problem(where + "object '" + object_name + "' is " +
                       (object == nullptr ? "not in the scene" : "no model") + "; the surface is left out");
        return;
    }
    if (!element.has_parameter(XMLKey("effect"))) {
        report_problem(where + "no effect; the surface is left out");
        return;
    }
    // Tested after the element's own checks, so mistakes in the world file are reported even in a
    // world without effects. This case itself reports nothing.
    if (effects == nullptr)
        return;
    // The culled object is resolved by name before the surface is made (it
    // copies the model's mesh); a missing one culls the model.
    script::idstring culling_name;
    element.read_idstring_parameter(culling_name, XMLKey("culling_object"));
    Object3D* culled = culling_name != script::idstring() ? world().get_object(culling_name) : nullptr;
    auto surface = std::make_unique<EffectSurface>(*static_cast<Model*>(object), culled, render_device(),
                                                   effects->manager());
    // Kept all the same, for scripts that ask for it by name: it never
    // spawns.
    if (surface->triangle_count() == 0)
        report_problem(where + "model '" + object_name + "': " + surface->problem() +
                       "; the surface spawns nothing");
    surface->load(element);
    surfaces_.push_back(std::move(surface));
}

// Steps only the surfaces owned here. Those of units are updated by their scene parts, so stepping
// them here as well would update them twice.
void EffectSurfaceSystem::after_physics(float)
{
    for (auto& surface : surfaces_)
        surface->update();
}

void EffectSurfaceSystem::render(RenderDevice& device)
{
    const RenderSettings* settings = device.render_settings();
    if (settings == nullptr)
        return;
    for (auto& surface : surfaces_)
        surface->render(settings->camera, settings->view_port, settings->occluder_set);
    // These pointers are borrowed, so a part must have taken its surface out before destroying it.
    // No surface may change its visibility during this loop, since the part would then alter the
    // vector being walked.
    for (EffectSurface* surface : unit_surfaces_->surfaces)
        surface->render(settings->camera, settings->view_port, settings->occluder_set);
}

script::ScriptValue EffectSurfaceSystem::script_object(const char* kind, script::idstring name)
{
    // Wrapped in a string_view to compare the characters; comparing the bare pointers would
    // compare addresses.
    if (std::string_view(kind) != "effect_surface")
        return {};
    EffectSurface* found = find(name);
    return found != nullptr ? script::ScriptValue(static_cast<script::LibraryHelper*>(found))
                            : script::ScriptValue();
}

EffectSurface* EffectSurfaceSystem::find(script::idstring name) const
{
    // Searched in load order, so the first of two surfaces with the same name is found.
    for (const auto& surface : surfaces_)
        if (surface->name == name)
            return surface.get();
    return nullptr;
}

void install_effect_surface_system(WorldSystemRegistry& registry)
{
    registry.install(EffectSurfaceSystem::kind_name, [](const WorldSystemServices& services) {
        return std::make_unique<EffectSurfaceSystem>(services);
    });
}

} // namespace tvx
