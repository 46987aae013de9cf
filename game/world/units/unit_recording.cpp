/*
 * Wraps a unit given as a script value so that its placement and camera target can be read and put
 * back later. recorded_unit_of checks the value and builds the wrapper; placement and warp ask
 * alive before they use the raw pointer, because only the script value notices that the unit has
 * gone.
 */
#include "world/units/unit_recording.h"

#include "script/script_value.h"
#include "script/script_vector3.h"
#include "world/units/unit.h"

namespace tvx {

namespace {

class RecordedUnitOfUnit : public RecordedUnit
{
  public:
    explicit RecordedUnitOfUnit(Unit& unit) : value_(unit.script_value()), unit_(&unit) {}

    bool alive() const override { return value_.to_boolean(); }

    Placement placement() override
    {
        Placement out;
        // A dead unit yields a default Placement, not an error.
        if (!alive())
            return out;
        out.position = unit_->position();
        out.rotation = unit_->rotation;
        const script::ScriptValue get = camera().member(script::idstring("get_target_pos"), true);
        out.camera_target = script::value_cast<Vector3>(get.invoke({}));
        return out;
    }

    void warp(const Placement& placement) override
    {
        if (!alive())
            return;
        // The unit moves before the camera is looked up, so a missing camera raises its error with
        // the unit already in the new place.
        unit_->warp_to(placement.rotation, placement.position);
        const script::ScriptValue set = camera().member(script::idstring("set_target_pos"), true);
        set.invoke({script::ScriptValue(placement.camera_target)});
    }

  private:
    // The unit's extension named "camera"; nil for a unit without one, whose
    // member lookups then raise the missing-member error.
    script::ScriptValue camera() const { return unit_->find_extension(script::idstring("camera"), {}); }


    script::ScriptValue value_;
    Unit* unit_;
};

} // namespace

std::unique_ptr<RecordedUnit> recorded_unit_of(const script::ScriptValue& value)
{
    if (!value.to_boolean())
        return nullptr;
    auto* unit = static_cast<Unit*>(value.type()->cast_to_class_id(value.payload(), Unit::script_class_id));
    if (unit == nullptr)
        return nullptr;
    return std::make_unique<RecordedUnitOfUnit>(*unit);
}

} // namespace tvx
