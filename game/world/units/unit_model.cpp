#include "world/units/unit_model.h"

#include "utility/virtual_file_system.h"

namespace tvx {

std::unique_ptr<UnitModel> NullUnitModelLoader::load(const std::string& model_file, const Vector3& position,
                                                     const GQuat& rotation, const std::string& type_name,
                                                     const std::string&)
{
    why_.clear();
    if (model_file.empty()) {
        why_ = "unit type '" + type_name + "' names no scene model";
        return nullptr;
    }
    if (!Singleton<VirtualFileSystem>::exists() || !VirtualFileSystem::instance()->exists(model_file)) {
        why_ = "unit type '" + type_name + "': scene model '" + model_file + "' not found";
        return nullptr;
    }
    return std::make_unique<NullUnitModel>(position, rotation);
}

} // namespace tvx
