#include "vehicles/vehicle_scene_part.h"

#include "physics/physic.h"
#include "scene/object3d.h"
#include "scene_models/scene_model_instance.h"
#include "vehicles/vehicle.h"
#include "world/world.h"

#include <memory>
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
        const std::string where = file + ": line " + std::to_string(info.line) + ": vehicle: ";
        Body* chassis = instance.body(info.chassis.body);
        if (chassis == nullptr || chassis->rigid_body() == nullptr)
            throw VehicleInfoError(where + "the chassis \"body\" '" + info.chassis.body.str() +
                                   "' names no body of the scene model");
        world_ = dynamic_cast<World*>(chassis->host());
        if (world_ == nullptr || world_->kit_world() == nullptr)
            throw VehicleInfoError(where + "the chassis body is in no physics world");
        vehicle_ = std::make_unique<Vehicle>(info, *world_->kit_world(), *chassis->rigid_body(),
                                             int(world_->physics_step_count()));
        for (const VehicleInfo::Wheel& wheel : info.wheels)
            wheel_objects_.push_back(wheel.object.empty() ? nullptr : instance.find_object(wheel.object));
        vehicle_->set_skid_call([chassis](script::idstring class_name, script::idstring method,
                                          const std::vector<float>& numbers) {
            const script::ScriptValue unit = chassis->script_unit();
            if (unit.is_void())
                return;
            const script::ScriptValue target = unit.member(class_name).invoke({});
            script::ScriptValueVector args;
            for (float n : numbers)
                args.push_back(script::ScriptValue(n));
            target.member(method).invoke(args);
        });
    }

    void update() override
    {
        vehicle_->update(int(world_->physics_step_count()), world_->frame_time_step());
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

    script::ScriptValue script_value() override
    {
        return script::ScriptValue(static_cast<script::LibraryHelper*>(vehicle_.get()));
    }

  private:
    World* world_ = nullptr;
    std::unique_ptr<Vehicle> vehicle_;
    std::vector<Object3D*> wheel_objects_;
};

} // namespace

void install_vehicle_scene_part(SceneModelLoader::Settings& settings)
{
    settings.parts["vehicle"] = [](const XMLNode& element, SceneModelInstance& instance,
                                   const std::string& file) -> std::unique_ptr<SceneModelPart> {
        return std::make_unique<VehicleScenePart>(element, instance, file);
    };
}

} // namespace tvx
