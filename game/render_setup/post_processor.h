#pragma once
// A post-processor: a renderable of a render layer that runs one effect of
// its own texture generator when the device draws the layer. The generator
// is loaded from an effect file (root `post_processor`); scripts start
// another effect, reload the file or switch the processor on and off.
//
// The active flag starts true; whoever changes it through set_active has
// the change published to the processor's subscribers. While the flag is
// off, or while no effect runs, render draws nothing.

#include "render/renderable.h"
#include "render_setup/texture_generator.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class LayerManager;
class Texture;

class PostProcessor : public Renderable
{
  public:
    using Subscriber = std::function<void(PostProcessor&)>;

    // The target the layers file names is not kept. The effects draw with
    // the render targets of the layers (null: none).
    PostProcessor(const LayerManager* layers, Texture* target = nullptr);
    ~PostProcessor() override;
    PostProcessor(const PostProcessor&) = delete;
    PostProcessor& operator=(const PostProcessor&) = delete;

    // A fresh generator loaded from the file (empty when the file cannot be
    // read or its root is not `post_processor`); no effect runs afterwards.
    void set_file(const std::string& file_name);
    // Stops the running effect and starts the named one; the new instance,
    // null when the generator has no effect of that name. The name is kept
    // either way.
    tg::TextureEffectInstanceInterface* set_effect(script::idstring effect);
    // Reloads the file into a fresh generator and restarts the recorded
    // effect; the new instance, or null.
    tg::TextureEffectInstanceInterface* reset();
    // Runs the effect; an instance's empty source and destination fields
    // stand for the render settings' current target during the call.
    void render(RenderDevice& device) override;

    bool active() const { return active_; }
    // Sets the flag; when it changes, the change is published. Answers
    // whether it changed.
    bool set_active(bool on);
    // Subscribers are told of every published change, in the order they
    // subscribed.
    void subscribe(Subscriber subscriber) { subscribers_.push_back(std::move(subscriber)); }
    void publish();

    script::idstring effect() const { return effect_; }
    tg::TextureEffectInstanceInterface* instance() const { return instance_; }
    script::idstring file() const { return file_; }
    tg::TextureGenerator* generator() const { return generator_.get(); }
    // How often a generator was made (set_file and reset).
    int generator_builds() const { return generator_builds_; }
    std::uint32_t changes_published = 0;

  private:
    const LayerManager* layers_;
    bool active_ = true;
    script::idstring effect_;
    script::idstring file_;
    std::unique_ptr<tg::TextureGenerator> generator_;
    tg::TextureEffectInstanceInterface* instance_ = nullptr;
    tg::EffectSetup parameters_;
    int generator_builds_ = 0;
    std::vector<Subscriber> subscribers_;
};

} // namespace tvx
