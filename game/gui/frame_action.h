#pragma once
// The timeline's building blocks: a frame action, the context it runs in, a
// frame (an ordered list of actions) and a reel (the frames of a movie or
// sprite definition with their labels).
//
// Actions are made once, when a definition file is read, and shared by every
// movie or sprite made from that definition: running an action never changes
// it. The concrete actions and the reading of `frame` elements live with the
// frame action readers.

#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tvx {
class XMLNode;
}

class GuiDefinitionDatabase;

namespace gui {

class Movie;
class TweenBuilder;
class NamespaceElement;

// What an action runs with; both are borrowed. `movie` resolves paths, plays
// sounds and receives callbacks; `scope` is the element that runs the frame
// (paths are relative to it, its object is the default target).
struct ActionContext
{
    Movie* movie = nullptr;
    NamespaceElement* scope = nullptr;
};

class FrameAction
{
  public:
    FrameAction() = default;
    virtual ~FrameAction() = default;
    FrameAction(const FrameAction&) = default;
    FrameAction& operator=(const FrameAction&) = default;

    // Reads the action's attributes from its element; absent attributes keep
    // their defaults.
    virtual void parse(const tvx::XMLNode& element) { (void)element; }
    // Performs the action, each time its frame is entered or its event
    // happens.
    virtual void run(const ActionContext& context) = 0;
    // Actions that only set object state run again; the others do nothing.
    virtual void reapply(const ActionContext& context) { (void)context; }
    // Loads what the action will need ahead of use from the database.
    virtual void preload(GuiDefinitionDatabase& database) { (void)database; }
    // A new action equal to this one.
    virtual std::unique_ptr<FrameAction> clone() const = 0;
};

// The actions of one frame, in the order they were added; owned.
class Frame
{
  public:
    Frame() = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    std::vector<std::unique_ptr<FrameAction>> actions;
};

// A timeline: frames numbered from 0 and labels naming frames.
class Reel
{
  public:
    Reel() = default;
    Reel(const Reel&) = delete;
    Reel& operator=(const Reel&) = delete;

    std::int32_t frame_count() const { return static_cast<std::int32_t>(frames.size()); }
    // The frame of that number; null outside the reel.
    const Frame* frame(std::int32_t number) const
    {
        if (number < 0 || number >= frame_count())
            return nullptr;
        return frames[static_cast<std::size_t>(number)].get();
    }
    // The frame number of a label; -1 when the reel does not know it.
    std::int32_t label_frame(tvx::script::idstring label) const
    {
        const auto found = labels.find(label);
        return found == labels.end() ? -1 : found->second;
    }

    // Reads one `frame` element into the reel (defined with the frame action
    // readers).
    void read_frame(const tvx::XMLNode& element);

    std::vector<std::unique_ptr<Frame>> frames;
    std::map<tvx::script::idstring, std::int32_t> labels;
    // The tweens of the frames read so far, made by the first frame read.
    std::shared_ptr<TweenBuilder> tweens;
};

} // namespace gui
