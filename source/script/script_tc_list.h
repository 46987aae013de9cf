// tvx::script::ScriptTCList: a list of timed callbacks on a clock of its own.
// Whoever owns the list advances the clock with update(step); each entry
// fires when its interval has passed since it last fired (or was added), at
// most once per update, a given number of times or without end. The
// callback gets the entry, the list time / 4800 and the time since the last
// firing / 4800.
//
// Entries leave in two steps: remove (or the end of their count) moves them
// to a waiting set, and the end of the next update deletes them. While an
// update runs, clear defers its deletions the same way and a script-owned
// list keeps itself alive, so a callback may clear, remove or drop the list.
// Within one update, entries fire in the order they were added.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "script/script_bound.h"
#include "script/timed_callback.h"

namespace tvx::script {

class ScriptTCList : public ScriptBound<ScriptTCList>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x33F00DB4;
    static constexpr const char* script_class_name = "ScriptTCList";
    static constexpr const char* script_signature_name = "ScriptTCList";
    static constexpr ScriptRelease script_release = ScriptRelease::when_owned;
    // 1 / 4800 as the nearest float (bits 0x395A740E).
    static constexpr float time_scale = 0.00020833334f;

    struct BySerial
    {
        bool operator()(const ScriptTimedCallback* a, const ScriptTimedCallback* b) const
        {
            return a->serial < b->serial;
        }
    };
    using Entries = std::set<ScriptTimedCallback*, BySerial>;

    explicit ScriptTCList(bool owned_by_scripts);
    // Copies time and every waiting-to-fire entry (new identities).
    ScriptTCList(const ScriptTCList& other, bool owned_by_scripts);
    ScriptTCList(const ScriptTCList&) = delete;
    ScriptTCList& operator=(const ScriptTCList&) = delete;
    ~ScriptTCList() override;

    std::uint32_t type_id() { return script_class_id; }
    static void register_members(MemberTable& table);

    // Script members.
    ScriptTimedCallback* add(ScriptValue callback, float interval, int repeat);
    // Nothing for null or an entry that is not waiting to fire.
    void remove(ScriptTimedCallback* entry);
    void update(float step);
    void clear();
    void reset();
    ScriptTCList* copy();

    float time() const { return time_; }
    const Entries& callbacks() const { return callbacks_; }
    const Entries& removed() const { return removed_; }

    bool script_owned;

  private:
    void run_update(float step);
    void delete_removed();
    std::uint64_t next_serial();

    float time_ = 0.0f;
    Entries callbacks_;
    Entries removed_;
    int updating_ = 0;
};

} // namespace tvx::script
