#include "cameras/application_view_port.h"

#include "render/device/render_device.h"
#include "render/render_settings.h"
#include "world/scene_manager.h"

namespace tvx {

ApplicationViewPort::ApplicationViewPort(Kind kind, float x, float y, float width, float height)
    : kind(kind), director_(std::make_unique<Director>())
{
    set_rectangle(x, y, width, height);
    set_camera(&camera_);
}

ApplicationViewPort::~ApplicationViewPort() = default;

bool ApplicationViewPort::is_a(std::uint32_t class_id)
{
    return class_id == type_id() || class_id == script_class_id;
}

bool ApplicationViewPort::is_a(std::uint32_t class_id) const
{
    return class_id == type_id() || class_id == script_class_id || tvx::SimpleViewPort::is_a(class_id);
}

tvx::script::ScriptInterface* ApplicationViewPort::cast(std::uint32_t class_id)
{
    if (is_a(class_id))
        return this;
    return LibraryHelper::cast(class_id);
}

void ApplicationViewPort::on_last_reference()
{
    if (on_released)
        on_released(this);
}

void ApplicationViewPort::update()
{
    director_->update();
    // The camera derives its view, projection and view volume for the frame
    // from where the director left it.
    camera_.update();
}

void ApplicationViewPort::render(tvx::RenderDevice& device)
{
    device.set_viewport(x, y, width, height);
    last_rendered = renderables_;
    ++render_count;
    // The engine's renderables of this view port (none unless added), then
    // the scenes, each with this view port and its camera current.
    tvx::ViewPort::render(device);
    const tvx::RenderSettingsScope scope;
    if (scope.global != nullptr) {
        scope.global->camera = &camera_;
        scope.global->view_port = this;
    }
    for (tvx::SceneManager* scene : renderables_)
        static_cast<tvx::Renderable*>(scene)->render(device);
}

WorldViewPort::WorldViewPort(tvx::World*, float x, float y, float width, float height)
    : ApplicationViewPort(world_view_port, x, y, width, height)
{}

void WorldViewPort::update()
{
    ApplicationViewPort::update();
    listener.position = camera().local_position();
    listener.rotation.set_from_matrix(camera().local);
    ++listener.placements;
}

SceneViewPort::SceneViewPort(float x, float y, float width, float height)
    : ApplicationViewPort(scene_view_port, x, y, width, height)
{}

StelvaneViewPort::StelvaneViewPort(tvx::World*, float x, float y, float width, float height)
    : ApplicationViewPort(stelvane_view_port, x, y, width, height)
{}

} // namespace tvx
