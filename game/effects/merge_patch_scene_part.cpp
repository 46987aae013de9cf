#include "effects/merge_patch_scene_part.h"

#include "effects/merge_patch.h"
#include "render/model.h"
#include "scene_models/scene_model_instance.h"
#include "world/world.h"

#include <cmath>
#include <memory>

namespace tvx {

namespace {

class MergePatchScenePart : public SceneModelPart
{
  public:
    MergePatchScenePart(const MergePatchParameters& parameters, Model& model, const Vector3& down,
                        World& world)
        : parameters_(parameters)
    {
        patch_ = MergePatch::create(model, down, parameters_);
        if (patch_ != nullptr)
            patch_->raycaster()->caster = world.sphere_caster();
    }
    bool hooked() const { return patch_ != nullptr; }

  private:
    MergePatchParameters parameters_;
    std::unique_ptr<MergePatch> patch_;
};

// The unit's down axis: the negated third row of its root's rotation.
Vector3 merge_patch_down(const SceneModelInstance& instance)
{
    const Vector3 fallback{0.0f, 0.0f, -1.0f};
    const Object3D* root = instance.root_object();
    if (root == nullptr)
        return fallback;
    const Vector3 up = root->local.row(2);
    const float length = std::sqrt(up.x * up.x + up.y * up.y + up.z * up.z);
    if (!std::isfinite(length) || length < 1e-6f)
        return fallback;
    return {-up.x / length, -up.y / length, -up.z / length};
}

} // namespace

void install_merge_patch_scene_part(SceneModelLoader::Settings& settings, World& world)
{
    settings.parts["merge_patch"] = [&world](const XMLNode& element, SceneModelInstance& instance,
                                             const std::string& /*file*/) -> std::unique_ptr<SceneModelPart> {
        MergePatchParameters parameters;
        if (!MergePatch::load_parameters(parameters, element))
            return nullptr;
        auto* model = dynamic_cast<Model*>(instance.find_object(parameters.object));
        if (model == nullptr)
            return nullptr;
        auto part =
            std::make_unique<MergePatchScenePart>(parameters, *model, merge_patch_down(instance), world);
        if (!part->hooked())
            return nullptr;
        return part;
    };
}

} // namespace tvx
