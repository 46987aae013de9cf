#pragma once
// tvx::UnitFactory: turns a unit type of the unit database into a live
// unit (its scene-model instance, slot, statistics blocks, sounds, method
// table and extensions), destroys units, and preloads unit types ahead of
// their first spawn.
#include "utility/math/gquat.h"
#include "utility/math/vector3.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "world/units/unit_model.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class Unit;
class UnitDatabase;

class UnitFactory
{
  public:
    // loader null: a NullUnitModelLoader.
    explicit UnitFactory(UnitDatabase* database, std::unique_ptr<UnitModelLoader> loader = nullptr);
    ~UnitFactory();
    UnitFactory(const UnitFactory&) = delete;
    UnitFactory& operator=(const UnitFactory&) = delete;

    // A new unit of the type, or null (problems() says why).
    std::unique_ptr<Unit> create(script::idstring type, const Vector3& position, const GQuat& rotation,
                                 const script::ScriptValue& script_data, std::uint32_t network_id);
    void destroy_unit(std::unique_ptr<Unit> unit);
    // Preloads the types the type depends on (a type met again on its own
    // depends-on chain is passed over), then the type: its model file, its
    // mass units' textures (with textures), its sound banks and its
    // extension descriptions. Nothing for a type preloaded with textures
    // already, asked without them.
    void preload_unit(script::idstring type, bool with_textures);
    void load_textures(script::idstring type);
    void unload_textures(script::idstring type);
    void clear();

    // Told when a unit type's textures are loaded (true) or released
    // (false) through preload_unit with textures, load_textures or
    // unload_textures, after the loader did it: the mass units draw the
    // type with GPU copies of its own that follow. Empty: nobody is told.
    using TextureListener = std::function<void(script::idstring type, bool loaded)>;
    void set_texture_listener(TextureListener listener) { texture_listener_ = std::move(listener); }

    UnitDatabase* database() const { return database_; }
    void set_database(UnitDatabase* database);
    UnitModelLoader& loader() { return *loader_; }
    // Installs the scene-model loader (null: a NullUnitModelLoader), handing
    // it the factory's services; call it while no unit exists, since the
    // old loader's instances go with it. The unit database then reads its
    // types' model script data through it.
    void set_loader(std::unique_ptr<UnitModelLoader> loader);
    // The World that owns the factory hands itself in; the loader gets the
    // services too.
    const UnitServices& services() const { return services_; }
    void set_services(const UnitServices& services);
    // Why units could not be made, one line each, oldest first (at most
    // max_problems kept; a problem found again moves to the end). A unit
    // type refused for its files (its scene model, a mover, a depends-on
    // chain) is also handed to the problem reporter when first found; a
    // name no unit type has is kept only.
    const std::vector<std::string>& problems() const { return problems_; }
    static constexpr std::size_t max_problems = 256;
    // Longest depends-on chain that preloading follows.
    static constexpr int max_preload_depth = 32;

  private:
    // in_progress: the types whose preloading led here, outermost first.
    void preload(script::idstring type, bool with_textures, std::vector<script::idstring>& in_progress);
    // Keeps the problem; reports it (when `report`) unless it is kept
    // already.
    void note(std::string problem, bool report = true);
    // The database reads model script data through an installed loader
    // while the factory keeps it; a loader that is gone is taken back.
    void lend_loader();
    void take_back_loader();

    UnitDatabase* database_;
    UnitServices services_;
    std::unique_ptr<UnitModelLoader> loader_;
    bool loader_installed_ = false;
    std::vector<std::string> problems_;
    TextureListener texture_listener_;
};

} // namespace tvx
