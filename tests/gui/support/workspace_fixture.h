// Shared pieces of the root, workspace and input tests: a root with a
// controllable timer and screen size, a camera for planes in the scene, a
// recording sound device and a bound recorder that queued callbacks call.
#pragma once

#include "gui/gui.h"
#include "gui/workspace.h"
#include "render/render_settings.h"
#include "scene/camera.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "script/member_factory.h"
#include "script/static_member_set.h"
#include "sound/sound_device.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace gui_test {

// A sound that plays until told to stop, and notes what was asked of it.
class NotedSound : public tvx::NilSound
{
  public:
    explicit NotedSound(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
    ~NotedSound() override { log_->push_back("delete " + name_); }
    int start(const std::vector<tvx::script::idstring>*) override
    {
        playing = true;
        log_->push_back("start " + name_);
        return 0;
    }
    void stop(int id) override
    {
        playing = false;
        log_->push_back("stop " + name_ + " " + std::to_string(id));
    }
    bool is_playing(int) override { return playing; }
    void set_output(tvx::Object3D* output) override { this->output = output; }

    bool playing = false;
    tvx::Object3D* output = nullptr;

  private:
    std::vector<std::string>* log_;
    std::string name_;
};

class NotingSoundDevice : public tvx::NilSoundDevice
{
  public:
    tvx::Sound* make(tvx::script::idstring sound) override
    {
        if (sound == tvx::script::idstring("missing"))
            return nullptr;
        return remember(new NotedSound(&log, sound.str()));
    }
    tvx::Sound* make_bank(tvx::script::idstring bank, tvx::script::idstring sound) override
    {
        return remember(new NotedSound(&log, bank.str() + "/" + sound.str()));
    }
    NotedSound* remember(NotedSound* sound)
    {
        made.push_back(sound);
        return sound;
    }

    std::vector<std::string> log;
    std::vector<NotedSound*> made;
};

// A script-bound object whose `note` member queued callbacks call.
class CallbackRecorder : public tvx::script::LibraryHelper, public tvx::script::StaticMemberSet<CallbackRecorder>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x5EC0C0DE;
    static constexpr const char* script_class_name = "CallbackRecorder";

    static void register_members(tvx::script::MemberTable& table)
    {
        tvx::script::add_member(table, "note", &CallbackRecorder::note);
    }
    std::string type_name() override { return "<CallbackRecorder>"; }
    tvx::script::MemberTable* member_set() override { return member_table(); }

    void note(int value)
    {
        notes.push_back(value);
        if (const auto found = actions.find(value); found != actions.end())
            found->second();
    }

    std::vector<int> notes;
    // What a note of that value also does.
    std::map<int, std::function<void()>> actions;
};

// Queues recorder.note(value) on a workspace.
inline void queue_note(gui::Workspace& workspace, CallbackRecorder& recorder, int value)
{
    tvx::CallbackQueue::Entry entry;
    entry.receiver = tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(&recorder));
    entry.method_name = tvx::script::idstring("note");
    entry.arguments = {tvx::script::ScriptValue(value)};
    workspace.callbacks().push(std::move(entry));
}

class GuiFixture : public ::testing::Test
{
  protected:
    GuiFixture()
    {
        gui::workspace_services().screen_size = [this] { return screen; };
        gui::workspace_services().sound_device = [this] { return &sounds; };
        // A camera at the origin whose view volume holds everything.
        camera.world = tvx::Matrix4::identity();
        for (tvx::Plane& plane : camera.view_volume)
            plane = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
        settings.camera = &camera;
        device.set_render_settings(&settings);
    }
    ~GuiFixture() override
    {
        root.reset();
        gui::workspace_services() = {};
    }

    // A workspace paced by the fixture's timer.
    gui::Workspace* timed(gui::Workspace* workspace)
    {
        workspace->set_timer(&timer);
        return workspace;
    }

    // One frame: the timer steps, the root updates and draws.
    void frame(float step = 1.0f / 30.0f)
    {
        timer.update(step);
        root->update();
        root->render(device);
    }

    std::pair<std::int32_t, std::int32_t> screen{640, 480};
    NotingSoundDevice sounds;
    tvx::Camera camera;
    tvx::RenderSettings settings;
    tvx::Timer timer;
    tvx::EmptyRenderDevice device;
    std::unique_ptr<gui::Gui> root =
        std::make_unique<gui::Gui>(nullptr, gui::GuiServices{nullptr, tvx::TimerManager::instance()});
};

} // namespace gui_test
