#include "effects/cloth/cloth_scene_model_part.h"

#include "render/model.h"
#include "scene_models/scene_model_instance.h"
#include "utility/problem_list.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace tvx {

ClothSceneModelPart::ClothSceneModelPart(std::unique_ptr<Cloth> cloth, Model& model,
                                         std::function<float()> frame_step)
    : cloth_(std::move(cloth)), model_(&model), frame_step_(std::move(frame_step))
{}

void ClothSceneModelPart::render(RenderDevice& device)
{
    constexpr float h = VerletParticleSimulator::time_step;
    // The simulator drops whatever is left of a frame below one whole step;
    // the time carried here from draw to draw is what keeps a cloth drawn
    // at more than 30 frames a second moving at all.
    const float before = pending_;
    const float step = frame_step_ ? frame_step_() : 0.0f;
    if (std::isfinite(step) && step > 0.0f)
        pending_ = std::min(pending_ + step, h * float(VerletParticleSimulator::max_steps));
    const int steps = static_cast<int>(pending_ / h);
    pending_ = std::max(pending_ - float(steps) * h, 0.0f);
    // Half a step more than the whole steps, so that rounding never loses
    // one; the simulator drops the half.
    // A cloth out of view or hidden stands still: the frame is dropped.
    if (!cloth_->render(device, steps > 0 ? (float(steps) + 0.5f) * h : 0.0f))
        pending_ = before;
}

Renderable* ClothSceneModelPart::replaces() const
{
    return model_;
}

SceneModelPartFactory cloth_scene_model_part_factory(std::function<float()> frame_step)
{
    return [frame_step](const XMLNode& element, SceneModelInstance& instance,
                        const std::string& file) -> std::unique_ptr<SceneModelPart> {
        const auto refuse = [&](const std::string& problem) -> std::unique_ptr<SceneModelPart> {
            report_problem(file + ": <cloth> " + problem);
            return nullptr;
        };
        ClothParameters parameters;
        std::string why;
        if (!parameters.load(element, &why))
            return refuse(why.empty() ? std::string("has no \"model\"") : why);
        auto* model = dynamic_cast<Model*>(instance.find_object(parameters.model));
        if (model == nullptr)
            return refuse("names the model '" + parameters.model.str() +
                          "', which the scene model does not have");
        std::string problem;
        std::unique_ptr<Cloth> cloth = Cloth::take_over(*model, parameters, problem);
        if (cloth == nullptr)
            return refuse(problem);
        return std::make_unique<ClothSceneModelPart>(std::move(cloth), *model, frame_step);
    };
}

} // namespace tvx
