#pragma once
// The render system: the process-wide object made once at start-up, before
// any render device, and deleted at shutdown. It holds the render-device
// holder, the render-method database (with the built-in document loaded)
// and the persistent type registry with the factories of the loadable
// classes. Exactly one exists at a time.

#include "render/device/render_device_holder.h"
#include "render/render_method_database.h"
#include "scene/object_database.h"

namespace tvx {

class LineObject3D;

// Registers the factories of the loadable classes the render library and
// the scene library know (materials, models, geometry, nodes, controllers).
void register_render_factories(ObjectFactoryRegistry& registry);

class RenderSystem
{
  public:
    // Throws ErrorWithCStack when a render system, a device holder or a type
    // registry already exists.
    RenderSystem();
    ~RenderSystem();
    RenderSystem(const RenderSystem&) = delete;
    RenderSystem& operator=(const RenderSystem&) = delete;

    // The render system; throws ErrorWithCStack when there is none.
    static RenderSystem& instance();
    static RenderSystem* instance_or_null();
    // The current render system's template of a name; null when there is no
    // render system or no such template.
    static const RenderTemplate* template_named(const char* name);

    RenderDeviceHolder& device_holder() { return holder_; }
    RenderMethodDatabase& database() { return database_; }
    ObjectFactoryRegistry& registry() { return registry_; }

    // The database's template of a name, or null.
    const RenderTemplate* find_template(script::idstring name) const
    {
        return database_.find_template_in(name);
    }

  private:
    struct Registration
    {
        explicit Registration(RenderSystem* system);
        ~Registration();
    };

    Registration registration_;
    RenderDeviceHolder holder_;
    RenderMethodDatabase database_;
    ObjectFactoryRegistry registry_;
};

} // namespace tvx
