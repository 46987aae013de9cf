#pragma once
// Minimal stand-ins for subsystems that are not built yet: the least that the
// application's start-up, frame step and main-script start call on them. Each
// keeps the name and the operations the application uses; the real subsystem
// replaces it. Nothing here draws, plays, simulates or loads.

#include "application/renderer_settings.h"
#include "navigation/script_search.h"
#include "render/device/render_device.h"
#include "render/line_object.h"
#include "render/render_settings.h"
#include "utility/math/vector3.h"

namespace tvx {
class Object3D;
}
#include "scene/object_database.h"
#include "script/library.h"
#include "script/static_member_set.h"
#include "script/strings/id_string.h"
#include "world/scene/scene_manager.h"
#include "world/scene/underlay.h"
#include "world/systems/culling/culling_system.h"
#include "world/units/unit_manager.h"
#include "world/world.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

// A script-visible object with its class's type name and no members yet.
class StandInScriptObject : public tvx::script::LibraryHelper
{
  public:
    explicit StandInScriptObject(std::string type_name) : type_name_(std::move(type_name)) {}
    std::string type_name() override { return type_name_; }
    tvx::script::MemberTable* member_set() override;

  private:
    std::string type_name_;
};

// What the application's render set-up members were asked: the device's
// shader libraries, the texture database's dynamic scope and the global
// materials.
struct RenderSetup
{
    std::vector<std::string> queued_shader_libraries;
    std::vector<std::string> shader_libraries;
    std::vector<std::string> dynamic_scope_files;
    std::vector<std::string> global_material_files;
};

} // namespace tvx
