#include "vehicles/vehicle_scene_part.h"

#include "physics/physic.h"
#include "scene/object3d.h"
#include "scene_models/scene_model_instance.h"
#include "script/static_member_set.h"
#include "utility/problem_list.h"
#include "vehicles/vehicle.h"
#include "world/collision_filter.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tvx {

namespace {

class VehicleScenePart : public SceneModelPart
{
  public:
    VehicleScenePart(const XMLNode& element, SceneModelInstance& instance, const std::string& file)
    {
        const VehicleInfo info = VehicleInfo::create(element, file);
        const std::string where = line_place(file, info.line) + ": vehicle: ";
        Body* chassis = instance.body(info.chassis.body);
        if (chassis == nullptr || chassis->rigid_body() == nullptr)
            throw VehicleInfoError(where + "the chassis \"body\" '" + info.chassis.body.str() +
                                   "' names no body of the scene model");
        world_ = dynamic_cast<World*>(chassis->host());
        if (world_ == nullptr || world_->kit_world() == nullptr)
            throw VehicleInfoError(where + "the chassis body is in no physics world");
        vehicle_ = std::make_unique<Vehicle>(info, *world_->kit_world(), *chassis->rigid_body(),
                                             int(world_->physics_step_count()));
        // The wheels stand only on what the World's collision filter lets
        // wheel rays meet: bodies that collide with wheels (not the debris
        // of minor bodies).
        auto wheel_rays = std::make_shared<CollisionQueryPhantom>(0, nullptr, wheel_ray_filter_info);
        vehicle_->kit().set_wheel_filter(
            [wheel_rays](const plat::physics::WorldObject& object) { return wheel_rays->accepts(object); });
        std::vector<bool> shown;
        for (const VehicleInfo::Wheel& wheel : info.wheels) {
            wheel_objects_.push_back(wheel.object.empty() ? nullptr : instance.find_object(wheel.object));
            shown.push_back(wheel_objects_.back() != nullptr);
        }
        vehicle_->set_wheel_objects(std::move(shown));
        skid_where_ = where + "skid_callback: ";
        vehicle_->set_skid_call([this, chassis](script::idstring class_name, script::idstring method,
                                                const std::vector<float>& numbers) {
            // The unit that owns the chassis now: none while the body
            // stands alone.
            Unit* owner = chassis->unit();
            if (owner != nullptr)
                skid_call(owner->script_value(), class_name, method, numbers);
        });
    }

    void update() override
    {
        if (!vehicle_->update(int(world_->physics_step_count()), world_->frame_time_step()))
            return;
        for (std::size_t i = 0; i < wheel_objects_.size(); ++i) {
            Object3D* object = wheel_objects_[i];
            Matrix4 placed;
            if (object == nullptr || !vehicle_->wheel_matrix(int(i), object->local_position().z, placed))
                continue;
            object->local = placed;
            object->dirty = true;
        }
    }

    void set_active(bool on) override { vehicle_->set_active(on); }
    // The vehicle counts its ground and flight time, damps its flight, holds
    // its tilt and calls its skid callbacks every frame, also while the
    // chassis sleeps on its wheels: its instance always has work.
    bool needs_update() const override { return true; }

    script::ScriptValue script_value() override
    {
        return script::ScriptValue(static_cast<script::LibraryHelper*>(vehicle_.get()));
    }

  private:
    // Calls the method of the object the unit's member class_name yields.
    // A member or method the unit's scripts do not have is reported once
    // for this vehicle and then left out; the game goes on without it.
    void skid_call(const script::ScriptValue& unit, script::idstring class_name, script::idstring method,
                   const std::vector<float>& numbers)
    {
        if (unit.is_void())
            return;
        const script::ScriptValue getter = unit.member(class_name, false);
        if (!getter.to_boolean()) {
            report_once("class_name '" + class_name.str() +
                        "' names no member of the unit; its callbacks are not called");
            return;
        }
        const script::ScriptValue target = getter.invoke({});
        const script::ScriptValue function = target.member(method, false);
        if (!function.to_boolean()) {
            report_once("the object of class_name '" + class_name.str() + "' has no method '" + method.str() +
                        "'; it is not called");
            return;
        }
        script::ScriptValueVector args;
        for (float n : numbers)
            args.push_back(script::ScriptValue(n));
        function.invoke(args);
    }

    void report_once(const std::string& what)
    {
        if (skid_reported_.insert(what).second)
            report_problem(skid_where_ + what);
    }

    World* world_ = nullptr;
    std::unique_ptr<Vehicle> vehicle_;
    std::vector<Object3D*> wheel_objects_;
    // "<file>: line <n>: vehicle: skid_callback: ", and what was reported.
    std::string skid_where_;
    std::set<std::string> skid_reported_;
};

} // namespace

void install_vehicle_scene_part(SceneModelLoader::Settings& settings)
{
    settings.parts["vehicle"] = [](const XMLNode& element, SceneModelInstance& instance,
                                   const std::string& file) -> std::unique_ptr<SceneModelPart> {
        return std::make_unique<VehicleScenePart>(element, instance, file);
    };
}

namespace {

void vehicle_unit_members(script::MemberTable& table)
{
    script::add_member(table, "vehicle", [](Unit& unit) {
        UnitModel* model = unit.model_instance();
        return model != nullptr ? model->part_value(script::idstring("vehicle")) : script::ScriptValue();
    });
}

} // namespace

void install_vehicle_unit_members()
{
    // Where scripts have always found it among the Unit's members.
    install_unit_members("vehicles", &vehicle_unit_members, "set_animation_timer");
}

} // namespace tvx
