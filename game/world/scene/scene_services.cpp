/*
 * Gives a scene its gui root and its model locker, and holds the five shared debug line places.
 * Both make functions ask the installed factory first and fall back to a plain built-in object
 * when there is no factory or it answers null, so the scene gets an object either way. The
 * factories and the places are process-wide state without a lock.
 */
#include "world/scene/scene_services.h"
#include "render/line_object.h"

#include <algorithm>

namespace tvx {

namespace {

// The root of a scene while no gui is installed: no workspaces, no members.
class EmptySceneGui : public SceneGui, public script::StaticMemberSet<EmptySceneGui>
{
  public:
    std::string type_name() override { return "<Gui>"; }
    script::MemberTable* member_set() override { return member_table(); }
    static void register_members(script::MemberTable&) {}

    void update() override {}
    void render(RenderDevice&) override {}
    void clear() override {}
};

SceneGuiFactory installed_scene_gui_factory = nullptr;
ModelLockerFactory installed_model_locker_factory = nullptr;

} // namespace

void set_scene_gui_factory(SceneGuiFactory factory)
{
    installed_scene_gui_factory = factory;
}

SceneGuiFactory scene_gui_factory()
{
    return installed_scene_gui_factory;
}

std::unique_ptr<SceneGui> make_scene_gui(SceneManager* scene)
{
    if (installed_scene_gui_factory != nullptr)
        if (std::unique_ptr<SceneGui> gui = installed_scene_gui_factory(scene))
            return gui;
    return std::make_unique<EmptySceneGui>();
}

// Replacing a lock also switches it on again, whatever set_enabled had left there.
void KeptModelLocker::create_lock(script::idstring name, std::vector<Model*> models, bool flag, float lower,
                                  float upper)
{
    locks[name] = Lock{std::move(models), flag, lower, upper, true};
}

void KeptModelLocker::set_enabled(script::idstring name, bool enabled)
{
    // Uses find because indexing the map would insert an empty lock for an unknown name.
    auto found = locks.find(name);
    if (found != locks.end())
        found->second.enabled = enabled;
}

void set_model_locker_factory(ModelLockerFactory factory)
{
    installed_model_locker_factory = factory;
}

std::unique_ptr<ModelLocker> make_model_locker(culling_manager::CullingManager& culling)
{
    if (installed_model_locker_factory != nullptr)
        if (std::unique_ptr<ModelLocker> locker = installed_model_locker_factory(culling))
            return locker;
    return std::make_unique<KeptModelLocker>();
}

LineObject3D** debug_line_places()
{
    // Outside a scene's turn the places hold the render system's line
    // objects (once they exist).
    static LineObject3D* places[5] = {};
    // Runs on each call, so a line object created later is still picked up; a filled place is kept
    // as it is.
    for (std::uint32_t place = 0; place < 5; ++place)
        if (places[place] == nullptr)
            places[place] = global_line_object(place);
    return places;
}

DebugLineSwap::DebugLineSwap(LineObject3D* const (&lines)[4])
{
    LineObject3D** places = debug_line_places();
    std::copy(places, places + 5, remembered_);
    // The fourth line goes to index 4; index 3 is not replaced.
    const int targets[4] = {0, 1, 2, 4};
    for (int i = 0; i < 4; ++i)
        if (lines[i] != nullptr)
            places[targets[i]] = lines[i];
}

DebugLineSwap::~DebugLineSwap()
{
    // Writes back all five, so nested swaps must end in reverse order, or the inner one would
    // leave the outer one's lines behind.
    std::copy(remembered_, remembered_ + 5, debug_line_places());
}

} // namespace tvx
