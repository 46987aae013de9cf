#pragma once
// The least of the services a scene uses from subsystems that are not built
// yet, each behind the interface the scene calls:
//
//   SceneGui       - a scene's gui root, made by the factory the
//       application installs (an empty root without one).
//   ModelLocker    - named model locks, made by the factory the application
//       installs (the lightmaps library merges them); without one the
//       models, the flag, the range and the enable switch are only kept.
//   DebugLinePlaces - the render system's five debug line objects (places
//       1 to 5), which a scene replaces by its own while it updates and
//       draws.
// Main thread only.

#include "render/line_object.h"
#include "render/renderable.h"
#include "scene/object3d.h"
#include "script/library.h"
#include "script/static_member_set.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class Camera;
class LightSet;
class Model;
class RenderDevice;
class XMLNode;

class SceneManager;

// The gui root of a scene, as the scene sees it. The real root lives in the
// gui library, which the world does not depend on: the application installs
// its factory at start-up, and until then (or in tests that install none) a
// scene gets an empty root that has no workspaces and draws nothing. Either
// answers scripts as "<Gui>".
class SceneGui : public script::LibraryHelper
{
  public:
    // Once per frame from the scene's update.
    virtual void update() = 0;
    // From the scene's drawing, after its own objects.
    virtual void render(RenderDevice& device) = 0;
    // Deletes every workspace; the scene calls it when it unloads.
    virtual void clear() = 0;
};

// Makes the gui root of a scene; the scene owns what it answers. A factory
// may carry the services its roots are handed.
using SceneGuiFactory = std::function<std::unique_ptr<SceneGui>(SceneManager* scene)>;

// Installs the factory every scene built from now on uses; null puts the
// empty root back.
void set_scene_gui_factory(SceneGuiFactory factory);
SceneGuiFactory scene_gui_factory();
// The root for a new scene: the installed factory's, else an empty root.
std::unique_ptr<SceneGui> make_scene_gui(SceneManager* scene);

class ModelLocker
{
  public:
    virtual ~ModelLocker() = default;
    // depth_only, near and far as the scene's script member gives them
    // (its -1 already replaced by the lowest and largest finite floats).
    virtual void create_lock(script::idstring name, std::vector<Model*> models, bool depth_only, float near,
                             float far) = 0;
    // Shows the lock's models again and deletes it; an unknown name does
    // nothing.
    virtual void remove_lock(script::idstring name) = 0;
    virtual void set_enabled(script::idstring name, bool enabled) = 0;
    // Deletes every lock without showing its models (the scene unloads).
    virtual void delete_all() = 0;
};

// The locker of a scene made without an installed factory: it keeps what it
// is given and merges nothing.
class KeptModelLocker : public ModelLocker
{
  public:
    struct Lock
    {
        std::vector<Model*> models;
        bool flag = false;
        float lower = 0.0f;
        float upper = 0.0f;
        bool enabled = true;
    };

    // A lock of the same name is replaced.
    void create_lock(script::idstring name, std::vector<Model*> models, bool flag, float lower,
                     float upper) override;
    void remove_lock(script::idstring name) override { locks.erase(name); }
    void set_enabled(script::idstring name, bool enabled) override;
    void delete_all() override { locks.clear(); }

    std::map<script::idstring, Lock> locks;
};

namespace culling_manager {
class CullingManager;
}

// Makes the locker of a scene over the scene's culling manager; the scene
// owns what it answers and deletes every lock before its culling manager.
using ModelLockerFactory = std::function<std::unique_ptr<ModelLocker>(culling_manager::CullingManager& culling)>;
void set_model_locker_factory(ModelLockerFactory factory);
std::unique_ptr<ModelLocker> make_model_locker(culling_manager::CullingManager& culling);

// What a scene needs of a shadow caster of a database: the object whose
// shadow it casts, the second object it refers to (its shadow geometry's
// node, deleted with it), its shadow method (0 silhouette, 1 shader) and
// its renderable part.
class ShadowCasterLink
{
  public:
    virtual ~ShadowCasterLink() = default;
    virtual Object3D* shadow_source() const = 0;
    virtual PersistentObject* shadow_second_object() const = 0;
    virtual void set_shadow_method(std::int32_t method) = 0;
    virtual Renderable* shadow_renderable() = 0;
};

// The five places of the render system's debug line objects (index 0 is
// place 1); entries may be null.
LineObject3D** debug_line_places();

// Puts line objects in places 1, 2, 3 and 5 (null entries leave a place as
// it is) and puts the remembered five back when it goes, also on errors.
class DebugLineSwap
{
  public:
    explicit DebugLineSwap(LineObject3D* const (&lines)[4]);
    ~DebugLineSwap();
    DebugLineSwap(const DebugLineSwap&) = delete;
    DebugLineSwap& operator=(const DebugLineSwap&) = delete;

  private:
    LineObject3D* remembered_[5];
};

} // namespace tvx
