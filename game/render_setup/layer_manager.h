#pragma once
// The render layers' post-processors, by name. A post-processor carries an
// active flag; whoever changes the flag through set_active has the change
// published to the processor's subscribers (the render layers that include or
// skip the processor's pass). Its current texture effect (name and instance)
// is kept here for the application's post-processor members.

#include "script/strings/id_string.h"

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace tvx {

class RenderDevice;
namespace script {
class LibraryHelper;
}

class PostProcessor
{
  public:
    using Subscriber = std::function<void(PostProcessor&)>;

    PostProcessor() = default;
    PostProcessor(const PostProcessor&) = delete;
    PostProcessor& operator=(const PostProcessor&) = delete;

    bool active() const { return active_; }
    // Sets the flag; when it changes, the change is published. Answers
    // whether it changed.
    bool set_active(bool on);
    // Subscribers are told of every published change, in the order they
    // subscribed.
    void subscribe(Subscriber subscriber) { subscribers_.push_back(std::move(subscriber)); }
    void publish();

    // The current effect's name and instance (the instance is owned by the
    // render set-up that started it).
    tvx::script::idstring effect;
    tvx::script::LibraryHelper* instance = nullptr;
    // How often the texture generator was rebuilt.
    int generator_builds = 0;
    std::uint32_t changes_published = 0;

  private:
    bool active_ = false;
    std::vector<Subscriber> subscribers_;
};

class LayerManager
{
  public:
    LayerManager() = default;
    explicit LayerManager(tvx::RenderDevice* device) : device(device) {}
    LayerManager(const LayerManager&) = delete;
    LayerManager& operator=(const LayerManager&) = delete;

    // The post-processor of that name; null when there is none.
    PostProcessor* find_post_processor(tvx::script::idstring name);
    // The post-processor of that name, made (inactive) when missing.
    PostProcessor& add_post_processor(tvx::script::idstring name) { return post_processors[name]; }

    tvx::RenderDevice* device = nullptr;
    std::map<tvx::script::idstring, PostProcessor> post_processors;
};

} // namespace tvx
