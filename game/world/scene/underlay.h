#pragma once
// Underlay: a scene drawn from a reference camera of its own, which takes
// the rotation and the height of the current camera but keeps its own
// horizontal position (backgrounds that move with the view but never come
// closer). Loading a scene file makes the last camera of its update list the
// reference camera; without a reference camera nothing is drawn.

#include "world/scene/scene_manager.h"

namespace tvx {

class Underlay : public SceneManager
{
  public:
    explicit Underlay(const std::string& texture_folder) : SceneManager(texture_folder) {}

    std::string type_name() override { return "<Underlay>"; }
    script::MemberTable* member_set() override { return underlay_members(); }
    static script::MemberTable* underlay_members();

    void load_scene(const std::string& file) override;
    // Also forgets a reference camera that belonged to the scene.
    void clear() override;
    void render(RenderDevice& device) override;
    // Nil clears it.
    void set_reference_camera(Camera* camera) { reference_camera = camera; }

    // Not owned: a camera of a loaded database or one a script made.
    Camera* reference_camera = nullptr;

  protected:
    // The reference camera is forgotten with the object it points at.
    void forget_object(Object3D* object) override;
};

} // namespace tvx
