#pragma once
// The view ports that scripts create through the application: a rectangle of
// the render target (fractions of its width and height), a camera with its
// director, and the list of renderables (scenes) that the next render draws.
//
// Each is a simple view port of the render library: while it draws, it is the
// current view port of the global render settings and its camera the current
// camera. Three kinds exist, told apart by a fixed 32-bit class id (type_id) and the
// class test is_a, which also answers true for the id of ApplicationViewPort:
//   WorldViewPort    - looks into the World; the sound listener follows its
//                      camera;
//   SceneViewPort    - looks into a scene of its own (menus, backgrounds);
//   StelvaneViewPort - a secondary view into the World that never becomes the
//                      World camera snapshot.
// When the last script reference goes, on_released (set by the owner) is told
// so that the owner can delete the view port and forget it.

#include "cameras/camera_director.h"
#include "render/view_port.h"
#include "scene/camera.h"
#include "script/library.h"
#include "script/script_bound.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class SceneManager;
class World;
class RenderDevice;

class ApplicationViewPort : public tvx::SimpleViewPort, public tvx::script::ScriptBound<ApplicationViewPort>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x5f1a0e00;
    static constexpr const char* script_class_name = "ApplicationViewPort";
    static constexpr const char* script_signature_name = "ApplicationViewPort";

    enum Kind
    {
        world_view_port,
        stelvane_view_port,
        scene_view_port
    };

    ~ApplicationViewPort() override;
    ApplicationViewPort(const ApplicationViewPort&) = delete;
    ApplicationViewPort& operator=(const ApplicationViewPort&) = delete;

    // The class id of the most derived class.
    std::uint32_t type_id() const override = 0;
    // True for the id of this class or of ApplicationViewPort.
    bool is_a(std::uint32_t class_id) override;
    // The render library's class test: also true for the view-port ids.
    bool is_a(std::uint32_t class_id) const override;
    tvx::script::ScriptInterface* cast(std::uint32_t class_id) override;
    static void register_members(tvx::script::MemberTable&) {}
    void on_last_reference() override;

    // Once per frame before the first render: the director's update.
    virtual void update();
    void clear_renderables() { renderables_.clear(); }
    void add_renderable(tvx::SceneManager* scene) { renderables_.push_back(scene); }
    const std::vector<tvx::SceneManager*>& renderables() const { return renderables_; }
    // Draws the renderables (the engine's, then the scenes) through the
    // device with this view port's rectangle and camera; the pass is
    // counted.
    void render(tvx::RenderDevice& device) override;

    using tvx::SimpleViewPort::camera;
    tvx::Camera& camera() { return camera_; }
    Director& director() { return *director_; }

    const Kind kind;
    // Told when the last script reference goes (may delete the view port).
    std::function<void(ApplicationViewPort*)> on_released;
    // Passes rendered, and the renderables the last pass drew.
    std::uint32_t render_count = 0;
    std::vector<tvx::SceneManager*> last_rendered;

  protected:
    ApplicationViewPort(Kind kind, float x, float y, float width, float height);

  private:
    tvx::Camera camera_;
    std::unique_ptr<Director> director_;
    std::vector<tvx::SceneManager*> renderables_;
};

class WorldViewPort : public ApplicationViewPort
{
  public:
    static constexpr std::uint32_t script_class_id = 0x5f1a0e01;
    static constexpr const char* script_class_name = "WorldViewPort";

    // Where the sound listener was last placed (at this view port's camera).
    struct SoundListener
    {
        tvx::Vector3 position{0.0f, 0.0f, 0.0f};
        tvx::GQuat rotation{};
        std::uint32_t placements = 0;
    };

    // The world is not kept.
    WorldViewPort(tvx::World* world, float x, float y, float width, float height);
    std::uint32_t type_id() const override { return script_class_id; }
    // The director's update, then the listener is placed at the camera.
    void update() override;

    SoundListener listener;
};

class SceneViewPort : public ApplicationViewPort
{
  public:
    static constexpr std::uint32_t script_class_id = 0x5f1a0e02;
    static constexpr const char* script_class_name = "SceneViewPort";

    SceneViewPort(float x, float y, float width, float height);
    std::uint32_t type_id() const override { return script_class_id; }
};

class StelvaneViewPort : public ApplicationViewPort
{
  public:
    static constexpr std::uint32_t script_class_id = 0x5f1a0e03;
    static constexpr const char* script_class_name = "StelvaneViewPort";

    // The world is not kept.
    StelvaneViewPort(tvx::World* world, float x, float y, float width, float height);
    std::uint32_t type_id() const override { return script_class_id; }
};

} // namespace tvx
