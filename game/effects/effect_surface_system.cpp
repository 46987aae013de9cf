#include "effects/effect_surface_system.h"

#include "effects/effect_system.h"
#include "render/device/render_device.h"
#include "render/model.h"
#include "render/render_settings.h"
#include "utility/problem_list.h"
#include "utility/xml_node.h"
#include "world/world.h"

#include <string_view>

namespace tvx {

void EffectSurfaceSystem::load_element(const XMLNode& element, const std::string& file)
{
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
    if (object == nullptr || !object->is_a(type_ids::model)) {
        report_problem(where + "object '" + object_name + "' is " +
                       (object == nullptr ? "not in the scene" : "no model") + "; the surface is left out");
        return;
    }
    if (!element.has_parameter(XMLKey("effect"))) {
        report_problem(where + "no effect; the surface is left out");
        return;
    }
    if (effects == nullptr)
        return;
    // The culled object is resolved by name before the surface is made (it
    // copies the model's mesh); a missing one culls the model.
    script::idstring culling_name;
    element.read_idstring_parameter(culling_name, XMLKey("culling_object"));
    Object3D* culled = culling_name != script::idstring() ? world().get_object(culling_name) : nullptr;
    auto surface = std::make_unique<EffectSurface>(*static_cast<Model*>(object), culled, render_device(),
                                                   effects->manager());
    if (surface->triangle_count() == 0) {
        report_problem(where + "model '" + object_name + "': " + surface->problem() +
                       "; the surface is left out");
        return;
    }
    surface->load(element);
    surfaces_.push_back(std::move(surface));
}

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
    for (EffectSurface* surface : unit_surfaces_->surfaces)
        surface->render(settings->camera, settings->view_port, settings->occluder_set);
}

script::ScriptValue EffectSurfaceSystem::script_object(const char* kind, script::idstring name)
{
    if (std::string_view(kind) != "effect_surface")
        return {};
    EffectSurface* found = find(name);
    return found != nullptr ? script::ScriptValue(static_cast<script::LibraryHelper*>(found))
                            : script::ScriptValue();
}

EffectSurface* EffectSurfaceSystem::find(script::idstring name) const
{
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
