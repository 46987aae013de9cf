// The World's decals: the level's decal surfaces and the decals placed on
// them, kept by the decal database the system is handed. The system reads
// the script's loosely typed argument lists of the decal members and
// orients a decal before the database places it; the database keeps and
// draws the decals.
//
// World-file element: "decal_surfaces" (the world decal surface over the
// scene's objects). The decals age with every frame step and with a level's
// unload or reset; a cleared World clears the database's decals and surfaces
// (its definitions stay). While the system lives, its database reaches the
// level through the system's adapter (body queries, ray casts, spawning), so
// that hits decorate the decal surfaces of units (one World lives at a
// time); when the system goes, the database reaches no level.
#pragma once

#include "physics/slot_mask.h"
#include "script/library.h"
#include "script/script_value.h"
#include "utility/math/vector3.h"
#include "world/systems/decals/world_decal_adapter.h"
#include "world/world_system.h"

#include <cstdint>
#include <functional>

namespace tvx {

class DecalDatabase;

class DecalSystem : public WorldSystem
{
  public:
    static constexpr const char* kind_name = "decals";

    DecalSystem(const WorldSystemServices& services, DecalDatabase& database);
    ~DecalSystem() override;

    // Places a decal through the decal database: the tangent is the up
    // vector made perpendicular to the normal, or a random direction round
    // the normal when that leaves nothing. Answers the redirect effect.
    script::idstring add_decal(script::idstring name, const Vector3& position, const Vector3& normal,
                               const Vector3& up, const Vector3& further, const SlotMask& slots);
    // The script's form: name, position, normal, then an optional up and an
    // optional further vector, then slot numbers (none: every slot). Fewer
    // than three values: script::TSError.
    script::idstring project_decal(const script::ScriptValueVector& values);
    // Effect name, optionally a unit, the start and the end point of the
    // segment, then slot numbers; the empty name with fewer than three
    // values. Values of the wrong kind: script::TSError.
    script::idstring pick_decal_effect(const script::ScriptValueVector& values);
    // The decals the decal database holds (every type's).
    std::int32_t decal_count() const;
    DecalDatabase& database() const { return database_; }

    // The random source of decal orientations: the C runtime's rand by
    // default (0 to 32767).
    std::function<int()> random;

    void after_physics(float dt) override;
    FramePlace frame_place() const override { return FramePlace::after_gui; }
    void render(RenderDevice& device) override;
    void unload() override;
    void reset_objects() override;
    void clear() override;
    bool claims_element(const std::string& name) const override { return name == "decal_surfaces"; }
    void load_element(const XMLNode& element, const std::string& file) override;

  private:
    DecalDatabase& database_;
    WorldDecalAdapter adapter_;
};

// The decal members of the World's script table, in their places of it.
void register_decal_members(script::MemberTable& table);

} // namespace tvx
