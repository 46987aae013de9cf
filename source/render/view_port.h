#pragma once
// View ports: a list of renderables drawn through one camera into a
// rectangle of the current render target.
//
// While its renderables draw, a view port is the current view port of the
// global render settings and its camera the current camera; both are put
// back afterwards. A view port placed among the renderables of another
// draws the same scene (the top view port's other renderables) through its
// own camera first: picture in picture. Nested view ports are never handed
// to each other, so any number of them may share one tree.

#include "render/renderable.h"

#include <cstdint>
#include <vector>

namespace tvx {

class Camera;

namespace type_ids {
inline constexpr std::uint32_t view_port = 0x1be11944;
inline constexpr std::uint32_t simple_view_port = 0x30f04264;
} // namespace type_ids

class ViewPort : public WithTypeId<type_ids::view_port, Renderable>
{
  public:
    ViewPort() = default;
    ViewPort(const ViewPort&) = delete;
    ViewPort& operator=(const ViewPort&) = delete;

    void render(RenderDevice& device) override;
    // Appends a renderable (not owned; it must outlive its place in the list).
    virtual void add_renderable(Renderable* renderable) { renderables_.push_back(renderable); }
    // Stores the parent and empties the list.
    virtual void set_parent(ViewPort* parent);
    virtual Camera* camera() const = 0;

    const std::vector<Renderable*>& renderables() const { return renderables_; }
    ViewPort* parent() const { return parent_; }
    // A number given to no other view port of the run (from 1 on): what
    // keeps per-view-port state apart even when a new view port takes the
    // address of one that went.
    std::uint64_t serial() const { return serial_; }

  protected:
    // Draws the entries of the list that are not view ports, in order, while
    // this view port and its camera are current; a view port with renderables
    // of its own draws them here too.
    virtual void render_list(RenderDevice& device);

  private:
    static std::uint64_t next_serial()
    {
        static std::uint64_t last = 0;
        return ++last;
    }

    std::vector<Renderable*> renderables_;
    ViewPort* parent_ = nullptr;
    std::uint64_t serial_ = next_serial();
};

class SimpleViewPort : public WithTypeId<type_ids::simple_view_port, ViewPort>
{
  public:
    // Draws into the rectangle, as fractions of the device's current
    // viewport (the whole target when the device has none), which is put
    // back afterwards.
    void render(RenderDevice& device) override;
    Camera* camera() const override { return camera_; }
    void set_camera(Camera* camera) { camera_ = camera; }
    void set_rectangle(float x, float y, float width, float height);

    float x = 0.0f;
    float y = 0.0f;
    float width = 1.0f;
    float height = 1.0f;

  private:
    Camera* camera_ = nullptr;
};

} // namespace tvx
