/*
 * Implements a record of typed values over a reference-counted layout. add_value appends values
 * until register_script_library closes the layout and gives each value a script property bound to
 * its index; copies of the block then share that table but hold values of their own. Typed access
 * reads the payload directly where accessor and kind agree, and otherwise goes through a script
 * value and its conversions. Lookup by name yields an index for the indexed accessors, where -1
 * falls through to their defaults.
 */
#include "world/stats_blocks/stats_block.h"

#include "script/class_number.h"
#include "script/script_errors.h"
#include "script/script_list.h"
#include "script/script_map.h"
#include "script/script_vector.h"
#include "script/static_member_set.h"

namespace tvx {

using script::ScriptValue;

// ------------------------------------------------------------ value kinds

void StatsBlock::Value::set_number(float v)
{
    // Reached by the kinds that do not override set_number. A string value stores the text
    // to_string makes of the number, while an object value keeps the number itself.
    set_from_script_value(ScriptValue(v));
}

float StatsBlock::Value::get_number() const
{
    // For a boolean value this answers whatever to_number makes of its true or false.
    return to_script_value().to_number();
}

void StatsBlock::Value::set_bool(bool v)
{
    set_from_script_value(ScriptValue(v));
}

bool StatsBlock::Value::get_bool() const
{
    return to_script_value().to_boolean();
}

void StatsBlock::Value::set_string(const std::string& v)
{
    set_from_script_value(ScriptValue(v));
}

std::string StatsBlock::Value::get_string() const
{
    return to_script_value().to_string();
}

// Overrides only the number accessors to skip the script value; boolean and string access to a
// number still converts through the base.
class StatsBlock::NumberValue final : public Value
{
  public:
    using Value::Value;
    std::int32_t type() const override { return type_number; }
    void set_number(float v) override { payload = v; }
    float get_number() const override { return payload; }
    void set_from_script_value(const ScriptValue& v) override { payload = v.to_number(); }
    ScriptValue to_script_value() const override { return ScriptValue(payload); }
    // The payload lives inside the value object, which values_ holds by pointer, so this address
    // survives growth of that vector.
    void* value_address() override { return &payload; }
    std::unique_ptr<Value> copy() const override { return std::make_unique<NumberValue>(*this); }

    float payload = 0.0f;
};

class StatsBlock::StringValue final : public Value
{
  public:
    using Value::Value;
    std::int32_t type() const override { return type_string; }
    void set_string(const std::string& v) override { payload = v; }
    std::string get_string() const override { return payload; }
    void set_from_script_value(const ScriptValue& v) override { payload = v.to_string(); }
    ScriptValue to_script_value() const override { return ScriptValue(payload); }
    void* value_address() override { return &payload; }
    std::unique_ptr<Value> copy() const override { return std::make_unique<StringValue>(*this); }

    std::string payload;
};

class StatsBlock::BoolValue final : public Value
{
  public:
    using Value::Value;
    std::int32_t type() const override { return type_boolean; }
    void set_bool(bool v) override { payload = v; }
    bool get_bool() const override { return payload; }
    void set_from_script_value(const ScriptValue& v) override { payload = v.to_boolean(); }
    ScriptValue to_script_value() const override { return ScriptValue(payload); }
    void* value_address() override { return &payload; }
    std::unique_ptr<Value> copy() const override { return std::make_unique<BoolValue>(*this); }

    bool payload = false;
};

// Keeps whatever script value it is given, without a type check or conversion. It has no plain
// payload to point at, so value_address stays null.
class StatsBlock::ObjectValue final : public Value
{
  public:
    using Value::Value;
    std::int32_t type() const override { return type_object; }
    // Retains the new value before the old one goes, so that setting a value
    // to itself keeps it alive.
    void set_from_script_value(const ScriptValue& v) override { payload = v; }
    ScriptValue to_script_value() const override { return payload; }
    std::unique_ptr<Value> copy() const override { return std::make_unique<ObjectValue>(*this); }

    ScriptValue payload;
};

namespace {

// A list, vector or map value: the block owns its container, which never
// carries the scripts' ownership flag (so a script restart leaves it alone)
// and which scripts reach by reference. Setting copies the given container;
// nil empties the value; another type raises TSError and changes nothing.
template <class Container> class StatsBlockContainerValue : public StatsBlock::Value
{
  public:
    StatsBlockContainerValue(script::idstring name, std::int32_t kind)
        : Value(name), kind_(kind), container_(std::make_unique<Container>(false))
    {}
    // Duplicates the container, since a unique_ptr cannot be shared: after a block is copied,
    // adding to a list in one block does not show in the other.
    StatsBlockContainerValue(const StatsBlockContainerValue& other)
        : Value(other.name), kind_(other.kind_),
          container_(std::make_unique<Container>(*other.container_, false))
    {}

    std::int32_t type() const override { return kind_; }
    void set_from_script_value(const ScriptValue& v) override
    {
        // The cast comes first because it is the step that can raise: container_ is still
        // untouched then. Nil arrives here as a null pointer.
        Container* given = script::value_cast<Container*>(v);
        // The copy is made before the old container goes: a value set from
        // its own container keeps its contents.
        container_ = given != nullptr ? std::make_unique<Container>(*given, false)
                                      : std::make_unique<Container>(false);
    }
    ScriptValue to_script_value() const override
    {
        // Hands out the live container and not a copy, so what a script changes in it shows in the
        // block without a call of set_value.
        return ScriptValue(static_cast<script::LibraryHelper*>(container_.get()));
    }
    // The copy is of this template class and not of ListValue, VectorValue or MapValue. Those add
    // no state or overrides, and kind_ travels along, so type() answers the same.
    std::unique_ptr<Value> copy() const override { return std::make_unique<StatsBlockContainerValue>(*this); }

  private:
    std::int32_t kind_;
    std::unique_ptr<Container> container_;
};

std::unique_ptr<StatsBlock::Value> make_stats_block_value(script::idstring name, std::int32_t kind);

} // namespace

class StatsBlock::ListValue final : public StatsBlockContainerValue<script::ScriptList>
{
  public:
    explicit ListValue(script::idstring name) : StatsBlockContainerValue(name, type_list) {}
};

class StatsBlock::VectorValue final : public StatsBlockContainerValue<script::ScriptVector>
{
  public:
    explicit VectorValue(script::idstring name) : StatsBlockContainerValue(name, type_vector) {}
};

class StatsBlock::MapValue final : public StatsBlockContainerValue<script::ScriptMap>
{
  public:
    explicit MapValue(script::idstring name) : StatsBlockContainerValue(name, type_map) {}
};

namespace {

// Answers null for a code without a class, such as 7 or type_none, which add_value turns into -1.
// A new kind needs a case here as well as its enum entry.
std::unique_ptr<StatsBlock::Value> make_stats_block_value(script::idstring name, std::int32_t kind)
{
    switch (kind) {
    case StatsBlock::type_number:
        return std::make_unique<StatsBlock::NumberValue>(name);
    case StatsBlock::type_string:
        return std::make_unique<StatsBlock::StringValue>(name);
    case StatsBlock::type_boolean:
        return std::make_unique<StatsBlock::BoolValue>(name);
    case StatsBlock::type_object:
        return std::make_unique<StatsBlock::ObjectValue>(name);
    case StatsBlock::type_list:
        return std::make_unique<StatsBlock::ListValue>(name);
    case StatsBlock::type_vector:
        return std::make_unique<StatsBlock::VectorValue>(name);
    case StatsBlock::type_map:
        return std::make_unique<StatsBlock::MapValue>(name);
    default:
        return nullptr;
    }
}

} // namespace

// ------------------------------------------------------------ layout

StatsBlock::Layout::~Layout()
{
    // Runs once per layout, when release_layout drops the last reference, so no block can still be
    // using the members.
    members.clear_and_delete();
}

// ------------------------------------------------------------ the block

StatsBlock::StatsBlock() : layout_(new Layout()) {}

// Shares the layout instead of rebuilding it: a copy of a finalised block is finalised too and
// needs no registration. script_owned is not taken over and starts false.
StatsBlock::StatsBlock(const StatsBlock& other)
    : PersistentObject(other), ScriptBound(other), write_protected_(other.write_protected_),
      layout_(other.layout_)
{
    ++layout_->reference_count;
    copy_values_from(other);
}

// Unlike assign, this takes over the other block's layout and makes new value objects, so payload
// addresses fetched from this block before the call are no longer valid. script_owned keeps its
// setting.
StatsBlock& StatsBlock::operator=(const StatsBlock& other)
{
    if (&other == this)
        return *this;
    name = other.name;
    values_.clear();
    // Take the other's layout before letting go of ours: both may be one.
    Layout* taken = other.layout_;
    ++taken->reference_count;
    release_layout();
    layout_ = taken;
    // The member table is now the other's: what the script machine knew of
    // the old one no longer holds.
    forget_member_set();
    write_protected_ = other.write_protected_;
    copy_values_from(other);
    return *this;
}

StatsBlock::~StatsBlock()
{
    values_.clear();
    release_layout();
}

// Deletes the layout with its last holder. The count starts at 1 for the block that made it, so a
// block with two copies stands at 3 and the third release deletes. The counter is a plain integer
// without locking.
void StatsBlock::release_layout()
{
    if (layout_ != nullptr && --layout_->reference_count == 0)
        delete layout_;
    layout_ = nullptr;
}

// Appends, so values_ must be empty on entry. The order is kept because the shared member table
// addresses values by index.
void StatsBlock::copy_values_from(const StatsBlock& other)
{
    values_.reserve(other.values_.size());
    for (const auto& v : other.values_)
        values_.push_back(v->copy());
}

// The range check behind the indexed accessors. Since -1 gives null here, a failed find_value can
// be passed on without a test of its own.
StatsBlock::Value* StatsBlock::value_at(std::int32_t index) const
{
    if (index < 0 || index >= value_count())
        return nullptr;
    return values_[static_cast<std::size_t>(index)].get();
}

void StatsBlock::assign(const StatsBlock& other)
{
    if (other.value_count() != value_count())
        return;
    for (std::size_t i = 0; i < values_.size(); ++i) {
        Value& mine = *values_[i];
        const Value& theirs = *other.values_[i];
        // Against number, string, boolean, a block of number, string, number takes over the first
        // two values and stops at the third.
        if (mine.type() != theirs.type() || mine.name != theirs.name)
            return;
        // Going through a script value makes a container value copy the contents into a container
        // of its own, while an object value ends up naming the same object.
        mine.set_from_script_value(theirs.to_script_value());
    }
}

bool StatsBlock::compare(const StatsBlock& other) const
{
    if (other.value_count() != value_count())
        return false;
    for (std::size_t i = 0; i < values_.size(); ++i) {
        const Value& mine = *values_[i];
        const Value& theirs = *other.values_[i];
        if (mine.type() != theirs.type() || mine.name != theirs.name)
            return false;
        if (!mine.to_script_value().equals(theirs.to_script_value()))
            return false;
    }
    return true;
}

// Names are not checked for repeats: a second value of the same name gets its own index, and the
// one-by-one search in find_value answers the first.
std::int32_t StatsBlock::add_value(script::idstring value_name, std::int32_t kind)
{
    // Once the member table is filled its indexes describe this list of values, so the list may no
    // longer grow.
    if (layout_->finalised)
        return -1;
    std::unique_ptr<Value> made = make_stats_block_value(value_name, kind);
    if (!made)
        return -1;
    values_.push_back(std::move(made));
    return value_count() - 1;
}

void StatsBlock::register_script_library()
{
    if (layout_->finalised)
        return;
    // The flag sits in the layout, so this closes add_value for the blocks sharing it as well.
    layout_->finalised = true;
    script::MemberTable& t = layout_->members;
    for (std::int32_t i = 0; i < value_count(); ++i) {
        // The trailing i binds the value's index to the property, so one getter and setter pair
        // serves all values; find_value reads the same index back.
        script::add_member(t, values_[static_cast<std::size_t>(i)]->name.c_str(),
                           &StatsBlock::script_get_value, &StatsBlock::script_set_value, i);
    }
    script::add_member(t, "assign", &StatsBlock::script_assign);
    script::add_member(t, "compare", &StatsBlock::script_compare);
    script::add_member(t, "make_new", &StatsBlock::script_make_new);
    script::add_member(t, "write_protected", &StatsBlock::script_write_protected);
    script::add_member(t, "find_value", &StatsBlock::script_find_value);
    script::add_member(t, "get_value", &StatsBlock::script_get_value);
    script::add_member(t, "set_value", &StatsBlock::script_set_value);
    script::add_member(t, "get_values_as_map", &StatsBlock::script_get_values_as_map);
    script::add_member(t, "set_values_from_map", &StatsBlock::script_set_values_from_map);
}

ScriptValue StatsBlock::get_value(std::int32_t index) const
{
    const Value* v = value_at(index);
    return v != nullptr ? v->to_script_value() : ScriptValue();
}

void StatsBlock::set_value(std::int32_t index, ScriptValue value)
{
    Value* v = value_at(index);
    // Script property writes and set_values_from_map also end here, so a protected block silently
    // ignores them too.
    if (v != nullptr && !write_protected_)
        v->set_from_script_value(value);
}

void StatsBlock::set_number(std::int32_t index, float x)
{
    // The value's own class decides what happens: a number value stores x directly, a string value
    // converts it. Write protection plays no part.
    if (Value* v = value_at(index))
        v->set_number(x);
}

void StatsBlock::set_number_from_int(std::int32_t index, std::int32_t x)
{
    // A float holds whole numbers exactly only up to 16777216, so 16777217 is stored as 16777216.
    set_number(index, static_cast<float>(x));
}

void StatsBlock::set_bool(std::int32_t index, bool x)
{
    if (Value* v = value_at(index))
        v->set_bool(x);
}

void StatsBlock::set_string(std::int32_t index, const std::string& x)
{
    if (Value* v = value_at(index))
        v->set_string(x);
}

void StatsBlock::set_string_from_cstr(std::int32_t index, const char* x)
{
    // A std::string must not be built from a null pointer, so null is stored as the empty string.
    set_string(index, x != nullptr ? std::string(x) : std::string());
}

void StatsBlock::set_from_number(std::int32_t index, float x)
{
    // Takes the script value route even for a number value, where set_number writes the payload
    // directly.
    if (Value* v = value_at(index))
        v->set_from_script_value(ScriptValue(x));
}

void StatsBlock::set_from_bool(std::int32_t index, bool x)
{
    if (Value* v = value_at(index))
        v->set_from_script_value(ScriptValue(x));
}

void StatsBlock::set_from_string(std::int32_t index, const std::string& x)
{
    if (Value* v = value_at(index))
        v->set_from_script_value(ScriptValue(x));
}

float StatsBlock::get_number(std::int32_t index) const
{
    const Value* v = value_at(index);
    // A stored -1.0 looks the same as a missing value; value_type tells them apart, answering
    // type_none for the latter.
    return v != nullptr ? v->get_number() : -1.0f;
}

bool StatsBlock::get_bool(std::int32_t index) const
{
    const Value* v = value_at(index);
    return v != nullptr ? v->get_bool() : false;
}

std::string StatsBlock::get_string(std::int32_t index) const
{
    const Value* v = value_at(index);
    return v != nullptr ? v->get_string() : std::string();
}

void* StatsBlock::value_address(std::int32_t index)
{
    Value* v = value_at(index);
    // Also null for object, list, vector and map values, which do not override value_address.
    return v != nullptr ? v->value_address() : nullptr;
}

script::idstring StatsBlock::value_name(std::int32_t index) const
{
    const Value* v = value_at(index);
    return v != nullptr ? v->name : script::idstring("error");
}

std::int32_t StatsBlock::value_type(std::int32_t index) const
{
    const Value* v = value_at(index);
    return v != nullptr ? v->type() : type_none;
}

std::int32_t StatsBlock::find_value(script::idstring wanted) const
{
    // Up to 5 names are compared one by one, which works before registration too; from the sixth
    // value on the member table is asked.
    if (values_.size() > 5) {
        script::MemberTable& t = layout_->members;
        const std::int32_t at = t.find(wanted);
        if (at < 0 || t.value_at(at) == nullptr)
            return -1;
        // For a value's property the member id is the index bound at registration, hence a
        // position in values_.
        return t.value_at(at)->member_id();
    }
    for (std::size_t i = 0; i < values_.size(); ++i)
        if (values_[i]->name == wanted)
            return static_cast<std::int32_t>(i);
    return -1;
}

float* StatsBlock::number_address_by_name(script::idstring wanted)
{
    const std::int32_t i = find_value(wanted);
    // The kind test is what makes the cast from void* valid. An unknown name gives index -1, whose
    // type is type_none, and so null.
    return value_type(i) == type_number ? static_cast<float*>(value_address(i)) : nullptr;
}

std::string* StatsBlock::string_address_by_name(script::idstring wanted)
{
    const std::int32_t i = find_value(wanted);
    return value_type(i) == type_string ? static_cast<std::string*>(value_address(i)) : nullptr;
}

bool* StatsBlock::bool_address_by_name(script::idstring wanted)
{
    const std::int32_t i = find_value(wanted);
    return value_type(i) == type_boolean ? static_cast<bool*>(value_address(i)) : nullptr;
}

float StatsBlock::get_number_by_name(script::idstring wanted) const
{
    const std::int32_t i = find_value(wanted);
    // Stricter than get_number, which converts: a string value found under this name gives -1.0
    // here, whatever its text.
    return value_type(i) == type_number ? get_number(i) : -1.0f;
}

bool StatsBlock::get_bool_by_name(script::idstring wanted) const
{
    const std::int32_t i = find_value(wanted);
    return value_type(i) == type_boolean ? get_bool(i) : false;
}

std::string StatsBlock::get_string_by_name(script::idstring wanted) const
{
    const std::int32_t i = find_value(wanted);
    return value_type(i) == type_string ? get_string(i) : std::string();
}

// ------------------------------------------------------------ script methods

StatsBlock* StatsBlock::script_make_new()
{
    // Nothing else holds the new block: it goes with its last script
    // reference.
    auto* made = new StatsBlock(*this);
    // The copy constructor leaves the flag false, so it is set here; without it the block would
    // outlive its last script reference.
    made->script_owned = true;
    return made;
}

std::int32_t StatsBlock::script_find_value(ScriptValue wanted) const
{
    return find_value(wanted.to_idstring());
}

script::ScriptMap* StatsBlock::script_get_values_as_map() const
{
    // The true marks the map as owned by the scripts, unlike the containers inside values, which
    // are made with false.
    auto* map = new script::ScriptMap(true);
    // Only the outer map is new: a list, vector or map value enters it as a reference to the
    // block's own container.
    for (const auto& v : values_)
        map->entries[ScriptValue(v->name)] = v->to_script_value();
    return map;
}

void StatsBlock::script_set_values_from_map(ScriptValue given)
{
    script::ScriptMap* map = script::value_cast<script::ScriptMap*>(given);
    if (map == nullptr)
        return;
    // Entries are copied first: a setter may run script conversions.
    std::vector<std::pair<ScriptValue, ScriptValue>> entries;
    for (const auto& entry : map->entries)
        entries.emplace_back(entry.first, entry.second);
    // Names the block does not have are skipped, and values the map does not mention stay as they
    // are. If a setter raises, the entries before it remain applied.
    for (const auto& [key, value] : entries) {
        const std::int32_t index = find_value(key.to_idstring());
        if (index >= 0)
            set_value(index, value);
    }
}

} // namespace tvx
