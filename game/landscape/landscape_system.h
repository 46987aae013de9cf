#pragma once
// The World's landscapes: the world-file element "landscape" (with a
// "name") builds a terrain from its description, enters it among the
// scene's objects under that name, draws it through the scene's culling
// group, and gives it a fixed physics body over its height field (named
// "landscape_body"). A second element of a name already built adds another
// body over the same landscape. The description's scatter layers spawn
// their units through the World's mass units. Descriptions that cannot be
// read stop the level's loading with an error naming the file and line.
//
// A level's landscape is no decal surface: decals reach a terrain through
// the decal surfaces of the unit whose scene model holds it (below), since
// a hit asks the World's own surface and the units round it, each once.
//
// A level's unload removes the bodies; the scene deletes the landscapes
// with its other created objects.
#include "landscape/landscape.h"
#include "physics/landscape_shape.h"
#include "world/world_system.h"

#include <map>
#include <memory>
#include <vector>

namespace tvx {

class Body;

class LandscapeSystem : public WorldSystem
{
  public:
    static constexpr const char* kind_name = "landscapes";

    explicit LandscapeSystem(const WorldSystemServices& services);
    ~LandscapeSystem() override;

    bool claims_element(const std::string& name) const override { return name == "landscape"; }
    void load_element(const XMLNode& element, const std::string& file) override;
    void release_level_objects() override { release_bodies(); }
    void physics_world_destroying() override { release_bodies(); }
    void unload() override;
    void clear() override { unload(); }

    // The landscape of that name, or null.
    Landscape* landscape(script::idstring name) const;
    const std::map<script::idstring, Landscape*>& landscapes() const { return landscapes_; }
    std::size_t body_count() const { return bodies_.size(); }
    Body* body(std::size_t index) const;

    // A fixed body "landscape_body" over a landscape's height field (the
    // body keeps the shape it samples through), taken out of the physics
    // world when it goes.
    struct LandscapeBody;
    // Made in the physics world when `enter` is set. Throws LandscapeError
    // naming `where` when the height map cannot carry a height field.
    static std::unique_ptr<LandscapeBody> make_body(Landscape& landscape, bool enter,
                                                    const std::string& where);

  private:
    void release_bodies();
    void add_body(Landscape& landscape, const std::string& where);

    std::map<script::idstring, std::unique_ptr<LandscapeParameters>> descriptions_;
    std::map<script::idstring, Landscape*> landscapes_;
    std::vector<std::unique_ptr<LandscapeBody>> bodies_;
};

// Installs the "landscapes" kind.
void install_landscape_system(WorldSystemRegistry& registry);

// The landscapes of the World's system; null when it has none.
LandscapeSystem* landscape_system_of(World& world);

} // namespace tvx
