/*
 * Runs one effect of a generator that can be replaced at any time, so the instance pointer, the
 * generator and the recorded names are kept in step here. Loading a file swaps the generator and
 * drops the instance, starting an effect makes a new instance from the current generator, and a
 * reset does both from the recorded names. Drawing lends the current render target to the
 * instance's setup for one call.
 */
#include "render_setup/post_processor.h"

#include "render/device/render_device.h"
#include "render/render_settings.h"
#include "utility/xml_document.h"

namespace tvx {

PostProcessor::PostProcessor(const LayerManager* layers, Texture*) : layers_(layers) {}

PostProcessor::~PostProcessor() = default;

void PostProcessor::set_file(const std::string& file_name)
{
    // The instance belongs to the generator it came from.
    instance_ = nullptr;
    generator_ = tg::TextureGenerator::create([layers = layers_] { return layers; });
    ++generator_builds_;
    // Recorded before the load is tried, so a reset retries the same file even after a failed
    // load.
    file_ = script::idstring(file_name);
    XMLDocument document;
    try {
        if (!document.load(file_name))
            return;
    } catch (const std::exception&) {
        return;
    }
    if (document.root().name_text() == "post_processor")
        generator_->load(document.root(), file_name);
}

tg::TextureEffectInstanceInterface* PostProcessor::set_effect(script::idstring effect)
{
    // The old instance goes back to the generator that made it before the pointer is overwritten.
    if (instance_ && generator_)
        generator_->destroy_effect_instance(instance_);
    instance_ = generator_ ? generator_->create_effect_instance(effect, parameters_) : nullptr;
    effect_ = effect;
    return instance_;
}

tg::TextureEffectInstanceInterface* PostProcessor::reset()
{
    set_file(file_.str());
    if (effect_.empty())
        return nullptr;
    return set_effect(effect_);
}

void PostProcessor::render(RenderDevice& device)
{
    if (!active_ || !instance_ || !generator_)
        return;
    RenderSettings* settings = device.render_settings();
    Texture* current = settings ? settings->render_target : nullptr;
    tg::EffectSetup& setup = instance_->setup;
    // Noted before the fields are filled, so that only borrowed targets are cleared afterwards and
    // ones already set stay.
    const bool fill_source = setup.source_override == nullptr;
    const bool fill_destination = setup.default_destination == nullptr;
    if (fill_source)
        setup.source_override = current;
    if (fill_destination)
        setup.default_destination = current;
    generator_->render(device, {instance_});
    if (fill_source)
        setup.source_override = nullptr;
    if (fill_destination)
        setup.default_destination = nullptr;
}

bool PostProcessor::set_active(bool on)
{
    if (active_ == on)
        return false;
    active_ = on;
    publish();
    return true;
}

void PostProcessor::publish()
{
    ++changes_published;
    // A subscriber may subscribe others while it is told; those hear the
    // next change.
    const std::size_t count = subscribers_.size();
    for (std::size_t i = 0; i < count; ++i)
        subscribers_[i](*this);
}

} // namespace tvx
