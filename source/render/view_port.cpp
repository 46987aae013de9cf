#include "render/view_port.h"

#include "render/device/render_device.h"
#include "render/render_settings.h"

#include <algorithm>

namespace tvx {

namespace {

bool is_view_port(const Renderable* renderable)
{
    return renderable->is_a(type_ids::view_port);
}

} // namespace

void ViewPort::set_parent(ViewPort* parent)
{
    parent_ = parent;
    renderables_.clear();
}

void ViewPort::render(RenderDevice& device)
{
    // Nested view ports first, each given the scene of the top view port.
    // Only the scene's own renderables are handed on: two view ports handed
    // each other would re-parent each other without end.
    for (std::size_t i = 0; i < renderables_.size(); ++i) {
        Renderable* entry = renderables_[i];
        if (entry == this || !is_view_port(entry))
            continue;
        auto* child = static_cast<ViewPort*>(entry);
        const ViewPort* top = this;
        while (top->parent_ != nullptr && top->parent_ != this)
            top = top->parent_;
        const std::vector<Renderable*> scene = top->renderables_;
        if (child == top)
            continue;
        child->set_parent(this);
        for (Renderable* renderable : scene)
            if (!is_view_port(renderable))
                child->add_renderable(renderable);
        child->render(device);
    }

    const RenderSettingsScope scope(device.render_settings());
    if (scope.record != nullptr) {
        scope.record->camera = camera();
        scope.record->view_port = this;
    }
    render_list(device);
}

void ViewPort::render_list(RenderDevice& device)
{
    for (Renderable* entry : renderables_)
        if (!is_view_port(entry))
            entry->render(device);
}

void SimpleViewPort::set_rectangle(float new_x, float new_y, float new_width, float new_height)
{
    x = new_x;
    y = new_y;
    width = new_width;
    height = new_height;
}

void SimpleViewPort::render(RenderDevice& device)
{
    // A device without a viewport of its own (a run without a renderer)
    // stands for the whole target.
    float saved[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    if (const float* current = device.viewport())
        std::copy(current, current + 4, saved);
    device.set_viewport(saved[0] + saved[2] * x, saved[1] + saved[3] * y, saved[2] * width,
                        saved[3] * height);
    ViewPort::render(device);
    device.set_viewport(saved[0], saved[1], saved[2], saved[3]);
}

} // namespace tvx
