#include "render_setup/layer_manager.h"

namespace tvx {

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

PostProcessor* LayerManager::find_post_processor(tvx::script::idstring name)
{
    auto found = post_processors.find(name);
    return found == post_processors.end() ? nullptr : &found->second;
}

} // namespace tvx
