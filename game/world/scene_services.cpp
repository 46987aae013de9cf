#include "world/scene_services.h"

#include <algorithm>

namespace tvx {

namespace culling_manager {

void Group::add(Renderable* renderable)
{
    if (renderable != nullptr && std::find(objects.begin(), objects.end(), renderable) == objects.end())
        objects.push_back(renderable);
}

void Group::remove(Renderable* renderable)
{
    objects.erase(std::remove(objects.begin(), objects.end(), renderable), objects.end());
}

Group* Manager::create_group(std::vector<Renderable*> objects, bool first_flag, bool second_flag)
{
    groups.push_back(std::make_unique<Group>(std::move(objects), first_flag, second_flag));
    return groups.back().get();
}

void Manager::delete_group(Group* group)
{
    auto found =
        std::find_if(groups.begin(), groups.end(), [group](const auto& g) { return g.get() == group; });
    if (group != nullptr && found != groups.end())
        groups.erase(found);
}

void Manager::reset()
{
    groups.clear();
}

void Manager::update_groups(const LightSet&, const LightSet&)
{
    ++updates;
}

void Manager::render(RenderDevice& device, const Camera*, std::uint32_t, std::uint32_t)
{
    ++renders;
    for (const auto& group : groups)
        for (Renderable* renderable : group->objects)
            renderable->render(device);
}

} // namespace culling_manager

void ModelLocker::create_lock(script::idstring name, std::vector<Model*> models, bool flag, float lower,
                              float upper)
{
    locks[name] = Lock{std::move(models), flag, lower, upper, true};
}

void ModelLocker::set_enabled(script::idstring name, bool enabled)
{
    auto found = locks.find(name);
    if (found != locks.end())
        found->second.enabled = enabled;
}

LineObject3D** debug_line_places()
{
    static LineObject3D* places[5] = {};
    return places;
}

DebugLineSwap::DebugLineSwap(LineObject3D* const (&lines)[4])
{
    LineObject3D** places = debug_line_places();
    std::copy(places, places + 5, remembered_);
    const int targets[4] = {0, 1, 2, 4};
    for (int i = 0; i < 4; ++i)
        if (lines[i] != nullptr)
            places[targets[i]] = lines[i];
}

DebugLineSwap::~DebugLineSwap()
{
    std::copy(remembered_, remembered_ + 5, debug_line_places());
}

} // namespace tvx
