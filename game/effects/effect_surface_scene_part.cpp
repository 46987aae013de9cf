/*
 * Turns an `effect_surface` element of a scene model into a part that owns one EffectSurface and
 * lends its pointer to the list EffectSurfaceSystem draws from. The factory checks the world's
 * systems and the element, finds the objects inside the instance and builds the surface. From then
 * on the part's enabled flag and the surface's own visibility decide together whether the pointer
 * stands in that list. The part steps the surface, while the system draws it. A restart works from
 * outside: it walks the instance's parts and reaches the surface through its script value.
 */
#include "effects/effect_surface_scene_part.h"

#include "effects/effect_surface_system.h"
#include "effects/effect_system.h"
#include "render/model.h"
#include "scene_models/scene_model_instance.h"
#include "utility/xml_node.h"
#include "world/world.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace tvx {

namespace {

class EffectSurfaceScenePart : public SceneModelPart
{
  public:
    EffectSurfaceScenePart(std::unique_ptr<EffectSurface> surface,
                           std::shared_ptr<EffectSurfaceSystem::SharedSurfaces> drawn)
        : surface_(std::move(surface)), drawn_(std::move(drawn))
    {
        // place() reads visible() afresh, so the flag passed to the listener is not needed.
        surface_->visibility_listener = [this](bool) { place(); };
    }
    // The body runs before the members are destroyed, so the surface still exists while place()
    // takes its pointer out of the list. Without this the system's render would follow a dangling
    // pointer.
    ~EffectSurfaceScenePart() override { set_active(false); }

    // Updated every frame while the instance is enabled, active or not: a
    // surface does not keep its instance active, but its spawn times are
    // made afresh only by its update (its drawing plays them), so it is
    // updated while the instance rests too.
    void update() override { surface_->update(); }
    bool updates_while_resting() const override { return true; }
    void set_active(bool on) override
    {
        enabled_ = on;
        place();
    }
    script::ScriptValue script_value() override
    {
        // Passed as the LibraryHelper base; restart_effect_surfaces gets the EffectSurface back
        // from this value by class id.
        return script::ScriptValue(static_cast<script::LibraryHelper*>(surface_.get()));
    }
    script::idstring name() const override { return surface_->name; }
    void set_timer(Timer* timer) override { surface_->set_timer(timer); }

  private:
    // Drawn while the unit is enabled and the surface shown.
    void place()
    {
        // Repeated calls change nothing: a second call with both conditions true finds the pointer
        // already listed, so the surface is drawn once per pass.
        const bool drawn = enabled_ && surface_->visible();
        auto& list = drawn_->surfaces;
        const auto at = std::find(list.begin(), list.end(), surface_.get());
        if (drawn && at == list.end())
            list.push_back(surface_.get());
        else if (!drawn && at != list.end())
            list.erase(at);
    }

    std::unique_ptr<EffectSurface> surface_;
    // Shared ownership lets the part take its pointer out even after the system has gone.
    std::shared_ptr<EffectSurfaceSystem::SharedSurfaces> drawn_;
    bool enabled_ = false;
};

std::unique_ptr<SceneModelPart> make_effect_surface_part(World& world, const XMLNode& element,
                                                         SceneModelInstance& instance)
{
    auto* system = world.system<EffectSurfaceSystem>();
    auto* effects = world.system<EffectSystem>();
    if (system == nullptr || effects == nullptr)
        return nullptr;
    if (!element.has_parameter(XMLKey("name")) || !element.has_parameter(XMLKey("effect")) ||
        !element.has_parameter(XMLKey("object")))
        return nullptr;
    Object3D* object = instance.find_object(script::idstring(element.parameter(XMLKey("object")).str()));
    // The type check must come before the static_cast to Model below.
    if (object == nullptr || !object->is_a(type_ids::model))
        return nullptr;
    // Loaded before the surface exists, because the culled object is a constructor argument; the
    // same values are then handed over by set_parameters.
    EffectSurfaceParameters parameters;
    parameters.load(element);
    Object3D* culled = parameters.culling_object != script::idstring()
                           ? instance.find_object(parameters.culling_object)
                           : nullptr;
    auto surface = std::make_unique<EffectSurface>(*static_cast<Model*>(object), culled, system->device(),
                                                   effects->manager());
    surface->name = script::idstring(element.parameter(XMLKey("name")).str());
    surface->set_parameters(parameters);
    return std::make_unique<EffectSurfaceScenePart>(std::move(surface), system->unit_surfaces());
}

} // namespace

void restart_effect_surfaces(SceneModelInstance& instance)
{
    for (const SceneModelInstance::PartEntry& entry : instance.parts()) {
        if (entry.element != script::idstring("effect_surface"))
            continue;
        const script::ScriptValue value = entry.part->script_value();
        if (auto* surface = static_cast<EffectSurface*>(
                value.is_void()
                    ? nullptr
                    : value.type()->cast_to_class_id(value.payload(), EffectSurface::script_class_id)))
            surface->restart();
    }
}

void install_effect_surface_scene_part(SceneModelLoader::Settings& settings, World& world)
{
    // The world is captured by reference, so it must outlive every use of this factory.
    settings.parts["effect_surface"] = [&world](const XMLNode& element, SceneModelInstance& instance,
                                                const std::string&) {
        return make_effect_surface_part(world, element, instance);
    };
}

} // namespace tvx
