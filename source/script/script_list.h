// tvx::script::ScriptList: the scripts' doubly linked list of values, with
// its iterator. Values are retained once by the list; script_owned decides
// who deletes it, as for ScriptVector. Iterators keep their list alive and
// survive removals of the value they stand before.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "script/script_bound.h"
#include "utility/instance_list.h"

namespace tvx::script {

class ScriptListIterator;

class ScriptList : public ScriptBound<ScriptList>, public InstanceList<ScriptList>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x178220EF;
    static constexpr const char* script_class_name = "ScriptList";
    static constexpr const char* script_signature_name = "ScriptList";
    static constexpr ScriptRelease script_release = ScriptRelease::when_owned;
    static constexpr ScriptTypeTest script_type_test = ScriptTypeTest::cast_only;

    explicit ScriptList(bool owned_by_scripts);
    ScriptList(const ScriptValueVector& values, bool owned_by_scripts);
    ScriptList(const ScriptList& other, bool owned_by_scripts);
    ScriptList(const ScriptList&) = delete;
    ScriptList& operator=(const ScriptList&) = delete;
    ~ScriptList() override;

    static void register_members(MemberTable& table);

    // Script members.
    void push_front(ScriptValue value);
    void push_back(ScriptValue value);
    void pop_front();
    void pop_back();
    ScriptValue front();
    ScriptValue back();
    bool contains(ScriptValue value);
    void for_each(ScriptValue callback);
    void delete_if(ScriptValue predicate);
    bool empty();
    void clear();
    unsigned int size();
    ScriptList* copy();
    ScriptListIterator* iterator();

    // Empties every live script-owned list (at a script restart).
    static void clear_flagged();

    // Each value carries a key that grows from the front to the back (values
    // only enter at the ends), so that iterators find their place again
    // after the list changed.
    struct Entry
    {
        ScriptValue value;
        std::int64_t key;
    };
    std::list<Entry> values;
    bool script_owned;

    // The first entry whose key is at least `key` (end when none).
    std::list<Entry>::iterator first_from(std::int64_t key);

  private:
    std::uint32_t generation_ = 0;
};

class ScriptListIterator : public ScriptBound<ScriptListIterator>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x7715393C;
    static constexpr const char* script_type_name = "ScriptListIterator";
    static constexpr ScriptRelease script_release = ScriptRelease::scripts;

    explicit ScriptListIterator(ScriptList* list);

    std::uint32_t type_id() { return script_class_id; }
    static void register_members(MemberTable& table);

    // The next value; void at the end.
    ScriptValue next();

  private:
    ScriptValue list_; // keeps the list alive
    // The key of the next value to yield.
    std::int64_t position_ = 0;
    bool at_end_ = false;
};

} // namespace tvx::script
