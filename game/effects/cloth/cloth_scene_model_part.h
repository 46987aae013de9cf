#pragma once
// Cloth as a part of scene-model instances: the factory for the `cloth`
// elements of scene-model descriptions. Each instance's cloth takes over the
// instance's clone of the named model and is drawn in the model's place.
// Every draw adds the step the frame-step source gives to the time the
// cloth has yet to run and simulates the whole 1/30 s steps of it, carrying
// the rest to the next draw, so that the cloth moves at any frame rate
// (never more than the simulator's largest update at once). A draw in which
// the cloth is out of view or hidden adds nothing.

#include "effects/cloth/cloth.h"
#include "render/renderable.h"
#include "scene_models/scene_model_parts.h"

#include <functional>
#include <memory>

namespace tvx {

class Model;

class ClothSceneModelPart : public SceneModelPart, public Renderable
{
  public:
    ClothSceneModelPart(std::unique_ptr<Cloth> cloth, Model& model, std::function<float()> frame_step);
    void render(RenderDevice& device) override;
    Renderable* renderable() override { return this; }
    Renderable* replaces() const override;
    Cloth& cloth() const { return *cloth_; }
    Model& model() const { return *model_; }

  private:
    std::unique_ptr<Cloth> cloth_;
    Model* model_;
    std::function<float()> frame_step_;
    // Seconds not yet simulated: less than one step after every draw.
    float pending_ = 0.0f;
};

// Builds no part, reporting the problem with the description's file name,
// for an element without a "model" or with values that are not numbers, a
// model name the instance has no model clone of, and a model the cloth
// cannot take over; the instance stands without the cloth then. frame_step
// answers the seconds of the frame being drawn.
SceneModelPartFactory cloth_scene_model_part_factory(std::function<float()> frame_step);

} // namespace tvx
