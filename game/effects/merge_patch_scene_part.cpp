/*
 * Turns a "merge_patch" element into a scene-model part that owns the merge patch of one model.
 * The installed factory reads the parameters, finds the model in the instance and builds the part,
 * which hooks the model and gives its raycaster the World's caster. The factory keeps a reference
 * to the World, so the World must outlive the settings.
 */
#include "effects/merge_patch_scene_part.h"

#include "effects/merge_patch.h"
#include "render/model.h"
#include "scene_models/scene_model_instance.h"
#include "world/world.h"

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
        // Passes the member and not the argument: MergePatch stores the address of its parameters,
        // and the argument is gone once the factory returns.
        patch_ = MergePatch::create(model, down, parameters_);
        if (patch_ != nullptr)
            patch_->raycaster()->caster = world.sphere_caster();
    }
    bool hooked() const { return patch_ != nullptr; }

  private:
    // Declared before patch_, so it is destroyed after the patch that points to it.
    MergePatchParameters parameters_;
    std::unique_ptr<MergePatch> patch_;
};

// The unit's down axis in world space: the negated third row of the
// rotation the unit was placed with (whatever rotation the model file's
// root or the orientation object adds).
Vector3 merge_patch_down(const SceneModelInstance& instance)
{
    const Vector3 up = instance.rotation().to_matrix().row(2);
    return {-up.x, -up.y, -up.z};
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
