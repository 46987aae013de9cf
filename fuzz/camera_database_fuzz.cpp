// Feeds arbitrary text to the camera database as a definitions file: any
// input gives definitions or an error naming the file and camera, never a
// crash or a hang. Every target camera made from the definitions then runs
// a few updates against a world whose casts hit half way.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "cameras/camera_database.h"
#include "cameras/camera_sphere_cast.h"
#include "cameras/target_camera.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "utility/error_with_c_stack.h"
#include "script/libraries/timer.h"
#include "utility/xml_document.h"

namespace
{

struct HalfWayCaster : tvx::CameraSphereCaster
{
    tvx::CameraCastHit cast(const tvx::CameraSphereCast&) override
    {
        tvx::CameraCastHit hit;
        hit.hit = true;
        hit.fraction = 0.5f;
        hit.normal = {0.0f, 0.0f, 1.0f};
        return hit;
    }
    std::uint32_t ray_type_mask(const std::string&) override { return 1u; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    tvx::XMLDocument document;
    try {
        if (!document.parse_memory(text))
            return 0;
    } catch (const std::exception&) {
        return 0;
    }
    static HalfWayCaster caster;
    tvx::set_camera_sphere_caster(&caster);
    static tvx::Timer game_timer;
    tvx::CameraDatabase database{game_timer};
    try {
        database.parse(document.root(), "fuzz.xml");
    } catch (const tvx::ErrorWithCStack&) {
        tvx::set_camera_sphere_caster(nullptr);
        return 0;
    }
    tvx::Timer timer;
    for (const tvx::XMLNode* child : document.root().children_of(tvx::XMLNode::elements)) {
        std::string name;
        child->read_string_parameter(name, "name");
        std::unique_ptr<tvx::CameraController> camera(
            database.create_controller(tvx::script::idstring(name), {nullptr, nullptr}));
        if (!camera)
            continue;
        auto& target = static_cast<tvx::TargetCamera&>(*camera);
        target.set_timer(&timer);
        target.set_target_value(tvx::script::ScriptValue(tvx::Vector3{100.0f, 50.0f, 0.0f}));
        target.set_ref_object(2.0f, tvx::script::ScriptValue(tvx::Vector3{0.0f, 0.0f, 10.0f}));
        for (int i = 0; i < 3; ++i) {
            timer.update(1.0f / 30.0f);
            target.input(1.0f, -1.0f, false);
            target.update();
        }
    }
    tvx::set_camera_sphere_caster(nullptr);
    return 0;
}
