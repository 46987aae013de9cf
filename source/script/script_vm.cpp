#include "script/script_vm.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

#include "script/class_number.h"
#include "script/class_string.h"
#include "script/member_factory.h"
#include "script/opcodes.h"
#include "script/script_map.h"
#include "script/script_rte_txe.h"
#include "script/script_runtime_error.h"
#include "script/script_vector.h"

namespace tvx::script {

void throw_stack_overflow()
{
    throw TSError("Script stack overflow");
}

namespace {

// The answer of a comparison opcode on two numbers x and y (held by a and b),
// the same as through the number type's less; `ne` is the default.
inline bool compare_numbers(Opcode op, const ScriptValue& a, const ScriptValue& b, float x, float y)
{
    switch (op) {
    case Opcode::lt:
        return x < y;
    case Opcode::le:
        return !(y < x);
    case Opcode::eq:
        return a.same(b) || (!(x < y) && !(y < x));
    case Opcode::ge:
        return !(x < y);
    case Opcode::gt:
        return y < x;
    default:
        return x < y || y < x;
    }
}

// A script-to-script call running inside the interpreter loop: what the
// caller gets back when the callee returns. The arguments stay where the
// caller left them on the local stack and become the callee's first locals.
struct ScriptFrame
{
    [[gnu::always_inline]] ScriptFrame(std::uint8_t* return_pc_, std::uint32_t caller_base_,
                                       std::uint32_t caller_floor_, std::uint32_t floor_,
                                       std::uint32_t positions_before_,
                                       ScriptVM::ScriptedClassBase* caller_class_) noexcept
        : return_pc(return_pc_), caller_base(caller_base_), caller_floor(caller_floor_), floor(floor_),
          positions_before(positions_before_), caller_class(caller_class_)
    {}

    // Past the call instruction; the caller's errors point at its operand,
    // the byte before.
    std::uint8_t* return_pc;
    std::uint32_t caller_base;
    std::uint32_t caller_floor;
    std::uint32_t floor;
    std::uint32_t positions_before;
    ScriptVM::ScriptedClassBase* caller_class;
    // The class whose current instance the call set (a method), else null.
    ScriptVM::ScriptedClassBase* method_class = nullptr;
    std::int64_t caller_instance = -1;
    // Held while the call runs, as a native call holds its callee.
    ScriptValue callee;
};

// The frames of script-to-script calls, innermost last, in storage made
// once. Every frame counts towards the VM's frame depth, which stays below
// max_frame_depth, so the storage never runs out.
class ScriptFrameStack
{
  public:
    ScriptFrameStack() = default;
    ScriptFrameStack(const ScriptFrameStack&) = delete;
    ScriptFrameStack& operator=(const ScriptFrameStack&) = delete;

    std::uint32_t size() const { return count_; }
    ScriptFrame& back() { return *slot(count_ - 1); }
    // A new innermost frame with the fields of a call site's frame; the
    // caller sets those of a method or a held callee.
    [[gnu::always_inline]] ScriptFrame& push(std::uint8_t* return_pc, std::uint32_t caller_base,
                                             std::uint32_t caller_floor, std::uint32_t floor,
                                             std::uint32_t positions_before,
                                             ScriptVM::ScriptedClassBase* caller_class)
    {
        const std::uint32_t n = count_;
        ScriptFrame* const frame = new (slot(n))
            ScriptFrame(return_pc, caller_base, caller_floor, floor, positions_before, caller_class);
        count_ = n + 1;
        return *frame;
    }
    // Removes the innermost frame, whose callee is void.
    [[gnu::always_inline]] void pop_plain() { --count_; }
    [[gnu::always_inline]] void pop_back()
    {
        --count_;
        slot(count_)->~ScriptFrame();
    }

  private:
    ScriptFrame* slot(std::uint32_t index)
    {
        return std::launder(reinterpret_cast<ScriptFrame*>(storage_) + index);
    }

    alignas(ScriptFrame) unsigned char storage_[ScriptVM::max_frame_depth * sizeof(ScriptFrame)];
    std::uint32_t count_ = 0;
};

// The process-wide state shared by every program. Never destroyed: values
// released during the process's exit may still reach it.
struct VMState
{
    ValueStack values;
    ValueStack locals;
    CallPositionStack positions;
    // One argument vector per nesting level of call instructions, so that a
    // native callee that re-enters scripts keeps its own arguments.
    std::deque<ScriptValueVector> argument_vectors;
    std::uint32_t call_depth = 0;
    std::uint32_t frame_depth = 0;
    std::uint32_t super_depth = 0;
    // Counts the entries into scripts made while no frame was active.
    std::uint64_t native_entries = 0;
    // Frames of script-to-script calls that the interpreter loop runs
    // itself, innermost last; each loop instance owns those above the count
    // it found on entry.
    ScriptFrameStack frames;
};

VMState& state()
{
    static VMState* const s = new VMState();
    return *s;
}

// Native stack kept free below the deepest script frame: scripts recurse
// through native calls, and running out of native stack must end in a script
// error, not a crash.
constexpr std::uintptr_t native_stack_reserve = std::uintptr_t(1) << 20;

// Native calls with up to this many arguments take them where the
// interpreter holds them, without an argument vector.
constexpr std::uint32_t max_in_place_arguments = 8;

// The arguments of a native call taken off the local stack, in order, and
// released in that order when the call is over, as from an argument vector.
struct VMInPlaceArguments
{
    alignas(ScriptValue) unsigned char bytes[max_in_place_arguments * sizeof(ScriptValue)];
    std::uint32_t count = 0;

    VMInPlaceArguments() = default;
    VMInPlaceArguments(const VMInPlaceArguments&) = delete;
    VMInPlaceArguments& operator=(const VMInPlaceArguments&) = delete;
    [[gnu::always_inline]] ~VMInPlaceArguments()
    {
        for (std::uint32_t i = 0; i < count; ++i) {
            at(i)->~ScriptValue();
        }
    }
    ScriptValue* at(std::uint32_t i) { return std::launder(reinterpret_cast<ScriptValue*>(bytes) + i); }
    // Moves the n (at most max_in_place_arguments) top locals here.
    void take_from(ValueStack& locals, std::uint32_t n)
    {
        const std::uint32_t base = locals.size() - n;
        for (std::uint32_t i = 0; i < n; ++i) {
            new (at(i)) ScriptValue(std::move(locals.at(base + i)));
            ++count;
        }
        locals.resize(base);
    }
};

// Which container member a direct entry belongs to, if any.
VMContainerMember container_member_of(ScriptClass::DirectCall direct)
{
    using Member = VMContainerMember;
    const struct
    {
        ScriptClass::DirectCall direct;
        Member member;
    } known[] = {
        {&ScriptVector::direct_get, Member::vector_get},
        {&ScriptVector::direct_set, Member::vector_set},
        {&ScriptVector::direct_size, Member::vector_size},
        {&ScriptVector::direct_push_back, Member::vector_push_back},
        {&ScriptMap::direct_get, Member::map_get},
        {&ScriptMap::direct_insert, Member::map_insert},
        {&ScriptMap::direct_has, Member::map_has},
    };
    for (const auto& entry : known) {
        if (direct != nullptr && direct == entry.direct) {
            return entry.member;
        }
    }
    return Member::none;
}

// Runs the common case of a container member called through its direct
// entry with the object and arguments the entry would get, making its
// result at result; false, having done nothing, for any other call, which
// the direct entry then makes. Indexes and keys are numbers here: any other
// kind converts, or is ordered, as the entry does it.
[[gnu::always_inline]] inline bool run_container_member(VMContainerMember member, LibraryHelper* object,
                                                        ScriptValue* args, ScriptValue* result)
{
    using Member = VMContainerMember;
    ScriptClass* const number_type = ClassNumber::instance();
    // Every value of the enumeration has its case: the jump needs no range test.
    static_assert(static_cast<unsigned>(Member::map_has) == 7);
    switch (static_cast<Member>(static_cast<unsigned>(member) & 7u)) {
    case Member::none:
        break;
    case Member::vector_get:
        if (args[0].type() != number_type) {
            return false;
        }
        static_cast<ScriptVector*>(object)->get_at_number(ClassNumber::from_payload(args[0].payload()),
                                                          result);
        return true;
    case Member::vector_set:
        if (args[0].type() != number_type || !static_cast<ScriptVector*>(object)->set_at_number_in_place(
                                                 ClassNumber::from_payload(args[0].payload()), args[1])) {
            return false;
        }
        new (result) ScriptValue();
        return true;
    case Member::vector_size:
        new (result) ScriptValue(ClassNumber::make_value(static_cast<float>(
            static_cast<unsigned int>(static_cast<ScriptVector*>(object)->elements.size()))));
        return true;
    case Member::vector_push_back:
        if (!static_cast<ScriptVector*>(object)->push_back_in_room(args[0])) {
            return false;
        }
        new (result) ScriptValue();
        return true;
    case Member::map_get:
        return args[0].type() == number_type &&
               static_cast<ScriptMap*>(object)->get_number_in_place(args[0], result);
    case Member::map_insert:
        if (args[0].type() != number_type ||
            !static_cast<ScriptMap*>(object)->insert_number_in_place(args[0], args[1])) {
            return false;
        }
        new (result) ScriptValue();
        return true;
    case Member::map_has:
        return args[0].type() == number_type &&
               static_cast<ScriptMap*>(object)->has_number_in_place(args[0], result);
    }
    return false;
}

// The arguments a container member's direct entry takes.
constexpr std::uint8_t container_member_arity(VMContainerMember member)
{
    using Member = VMContainerMember;
    return member == Member::vector_size                                  ? 0
           : member == Member::vector_set || member == Member::map_insert ? 2
                                                                          : 1;
}

// The form of local_member that calls a container member.
constexpr std::uint8_t container_member_form(VMContainerMember member)
{
    return static_cast<std::uint8_t>(local_vector_get + static_cast<unsigned>(member) - 1u);
}
static_assert(container_member_form(VMContainerMember::vector_size) == local_vector_size &&
              container_member_form(VMContainerMember::vector_push_back) == local_vector_push_back &&
              container_member_form(VMContainerMember::map_get) == local_map_get &&
              container_member_form(VMContainerMember::map_has) == local_map_has);

bool native_stack_low()
{
    thread_local const std::uintptr_t limit = [] {
        std::uintptr_t low = 0;
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            void* address = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attributes, &address, &size) == 0) {
                low = reinterpret_cast<std::uintptr_t>(address) + native_stack_reserve;
            }
            pthread_attr_destroy(&attributes);
        }
        return low;
    }();
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < limit;
}

// Bounds the "super" delegation chain (an instance may be its own super).
constexpr std::uint32_t max_super_depth = 256;

struct SuperDepthGuard
{
    SuperDepthGuard()
    {
        if (state().super_depth >= max_super_depth || native_stack_low()) {
            throw TSError("Script stack overflow");
        }
        ++state().super_depth;
    }
    ~SuperDepthGuard() { --state().super_depth; }
};

const idstring& super_name()
{
    static const idstring name("super");
    return name;
}

// ---------------------------------------------------------------- entry values

// Values that carry a program handle entry: libraries, class factories and
// functions.
class EntryClass : public ScriptClass
{
  public:
    explicit EntryClass(const char* name) : name_(name) {}
    void retain(std::uint32_t payload) override { ScriptVM::retain_entry(payload); }
    void release(std::uint32_t payload) override { ScriptVM::release_entry(payload); }
    float to_number(std::uint32_t payload) override
    {
        return ScriptVM::program_alive(payload) ? -1.0f : 0.0f;
    }
    bool to_boolean(std::uint32_t payload) override { return ScriptVM::program_alive(payload); }
    std::string to_string(std::uint32_t payload) override
    {
        return ScriptVM::program_alive(payload) ? name_ : std::string();
    }
    std::string type_name(std::uint32_t) override { return name_; }

  private:
    std::string name_;
};

class ScriptedLibraryClass : public EntryClass
{
  public:
    ScriptedLibraryClass() : EntryClass("<library>") {}
    ScriptValue member(std::uint32_t payload, idstring name, bool) override
    {
        ScriptVM* program = ScriptVM::program_table()[payload].program;
        if (program == nullptr) {
            throw TSError("Program containing library doesnt exist");
        }
        return program->get(name);
    }
};

class ScriptedClassFactoryClass : public EntryClass
{
  public:
    ScriptedClassFactoryClass() : EntryClass("<class factory>") {}
    ScriptValue call(std::uint32_t payload, const ScriptValueVector&) override
    {
        const ScriptVM::ProgramEntry entry = ScriptVM::program_table()[payload];
        if (entry.program == nullptr) {
            throw TSError("Program containing class doesnt exist");
        }
        return reinterpret_cast<ScriptVM::ScriptedClassBase*>(entry.object)->instantiate();
    }
};

class ClassFunctionClass : public EntryClass
{
  public:
    ClassFunctionClass() : EntryClass("<function>") {}
    ScriptValue call(std::uint32_t payload, const ScriptValueVector& args) override;
};

// ---------------------------------------------------------------- methods and instances

class ClassMethodClass : public ScriptClass
{
  public:
    void retain(std::uint32_t payload) override;
    void release(std::uint32_t payload) override;
    float to_number(std::uint32_t payload) override { return alive(payload) ? -1.0f : 0.0f; }
    bool to_boolean(std::uint32_t payload) override { return alive(payload); }
    std::string to_string(std::uint32_t payload) override
    {
        return alive(payload) ? type_name(payload) : std::string();
    }
    std::string type_name(std::uint32_t payload) override
    {
        if (!alive(payload)) {
            return "<destroyed object method>";
        }
        return "<" + ScriptVM::method_table()[payload].cls->name + " method>";
    }
    ScriptValue call(std::uint32_t payload, const ScriptValueVector& args) override;

  private:
    static bool alive(std::uint32_t payload)
    {
        return ScriptVM::program_alive(ScriptVM::method_table()[payload].program_entry);
    }
};

class ClassInstanceClass : public ScriptClass
{
  public:
    void retain(std::uint32_t payload) override;
    void release(std::uint32_t payload) override;
    float to_number(std::uint32_t payload) override { return alive(payload) ? -1.0f : 0.0f; }
    bool to_boolean(std::uint32_t payload) override { return alive(payload); }
    std::string to_string(std::uint32_t payload) override
    {
        return alive(payload) ? type_name(payload) : std::string();
    }
    std::string type_name(std::uint32_t payload) override
    {
        if (!alive(payload)) {
            return "<destroyed object>";
        }
        return "<" + ScriptVM::instance_table()[payload].cls->name + ">";
    }
    ScriptValue get_tag(std::uint32_t payload) override { return ScriptVM::instance_table()[payload].tag; }
    void set_tag(std::uint32_t payload, ScriptValue value) override
    {
        ScriptVM::instance_table()[payload].tag = std::move(value);
    }
    ScriptValue member(std::uint32_t payload, idstring name, bool required) override;
    bool has_member(std::uint32_t payload, idstring name) override;
    bool less(std::uint32_t payload, ScriptValue other) override;
    void clean(std::uint32_t payload) override;

  private:
    static bool alive(std::uint32_t payload)
    {
        return ScriptVM::program_alive(ScriptVM::instance_table()[payload].program_entry);
    }
    // The member without delegation to "super"; false when not held.
    ScriptValue own_member(std::uint32_t payload, idstring name, bool required);
};

ScriptValue make_instance_value(ScriptVM::ScriptedClassBase* cls, std::uint32_t slot)
{
    SlotTable<ScriptVM::InstanceRecord>& table = ScriptVM::instance_table();
    const std::uint32_t record = table.allocate();
    {
        // The tag of the slot's previous record is released now.
        ScriptValue old_tag = std::move(table[record].tag);
        table[record].cls = cls;
        table[record].instance = slot;
        table[record].program_entry = cls->program->own_entry();
    }
    ScriptVM::instance_class()->retain(record);
    return ScriptValue::adopt(ScriptVM::instance_class(), record);
}

} // namespace

// ---------------------------------------------------------------- reference type objects

namespace {

// "&" and the type name of the referred value. Appended rather than built
// with operator+, which g++ 12 misreads as an overlapping copy (-Wrestrict).
std::string reference_name(const std::string& referred)
{
    std::string text;
    text.reserve(referred.size() + 1);
    text += '&';
    text += referred;
    return text;
}

} // namespace

class ScriptVM::ReferenceClass : public ScriptClass
{
  public:
    // References hold nothing: their retain and release do nothing.
    explicit ReferenceClass(ScriptVM* program) : program_(program)
    {
        reference_ = true;
        counted_ = false;
    }
    float to_number(std::uint32_t) override { return -1.0f; }
    bool to_boolean(std::uint32_t) override { return true; }
    std::string to_string(std::uint32_t payload) override { return type_name(payload); }

  protected:
    static ScriptValue stored_form(ScriptValue value)
    {
        // A reference is never stored: its referred value is.
        if (value.type()->is_reference()) {
            return value.make_value();
        }
        return value;
    }

    ScriptVM* program_;
};

class ScriptVM::LocalRef : public ReferenceClass
{
  public:
    using ReferenceClass::ReferenceClass;
    void assign(std::uint32_t payload, ScriptValue value) override
    {
        ScriptValue stored = stored_form(std::move(value));
        slot(payload) = std::move(stored);
    }
    ScriptValue make_value(std::uint32_t payload) override { return slot(payload).make_value(); }
    std::string type_name(std::uint32_t payload) override { return reference_name(slot(payload).type_name()); }

  private:
    static ScriptValue& slot(std::uint32_t payload)
    {
        ValueStack& locals = ScriptVM::local_stack();
        if (payload >= locals.size()) {
            throw TSError("Internal error: Invalid reference");
        }
        return locals.at(payload);
    }
};

class ScriptVM::GlobalRef : public ReferenceClass
{
  public:
    using ReferenceClass::ReferenceClass;
    void assign(std::uint32_t payload, ScriptValue value) override
    {
        ScriptValue stored = stored_form(std::move(value));
        slot(payload) = std::move(stored);
    }
    ScriptValue make_value(std::uint32_t payload) override { return slot(payload).make_value(); }
    std::string type_name(std::uint32_t payload) override { return reference_name(slot(payload).type_name()); }

  private:
    ScriptValue& slot(std::uint32_t payload)
    {
        if (payload >= program_->globals_.size()) {
            throw TSError("Internal error: Invalid reference");
        }
        return program_->globals_[payload];
    }
};

class ScriptVM::MemberRef : public ReferenceClass
{
  public:
    using ReferenceClass::ReferenceClass;
    void assign(std::uint32_t payload, ScriptValue value) override
    {
        ScriptValue stored = stored_form(std::move(value));
        slot(payload) = std::move(stored);
    }
    ScriptValue make_value(std::uint32_t payload) override { return slot(payload).make_value(); }
    std::string type_name(std::uint32_t payload) override
    {
        ScriptValue& member = slot(payload);
        return "&" + program_->current_class_->name + "." + member.type_name();
    }

  private:
    ScriptValue& slot(std::uint32_t payload)
    {
        ScriptedClassBase* cls = program_->current_class_;
        if (cls == nullptr || cls->current_instance < 0) {
            throw TSError("Internal error: No current class instance");
        }
        return cls->member_slot(payload, static_cast<std::uint32_t>(cls->current_instance));
    }
};

// ---------------------------------------------------------------- process-wide tables

ValueStack& ScriptVM::value_stack()
{
    return state().values;
}

ValueStack& ScriptVM::local_stack()
{
    return state().locals;
}

CallPositionStack& ScriptVM::call_positions()
{
    return state().positions;
}

ScriptClass* ScriptVM::library_class()
{
    static ScriptClass* const type = new ScriptedLibraryClass();
    return type;
}

ScriptClass* ScriptVM::class_factory_class()
{
    static ScriptClass* const type = new ScriptedClassFactoryClass();
    return type;
}

ScriptClass* ScriptVM::function_class()
{
    static ScriptClass* const type = new ClassFunctionClass();
    return type;
}

ScriptClass* ScriptVM::method_class()
{
    static ScriptClass* const type = new ClassMethodClass();
    return type;
}

ScriptClass* ScriptVM::instance_class()
{
    static ScriptClass* const type = new ClassInstanceClass();
    return type;
}

// ---------------------------------------------------------------- type object operations

namespace {

ScriptValue ClassFunctionClass::call(std::uint32_t payload, const ScriptValueVector& args)
{
    const ScriptVM::ProgramEntry entry = ScriptVM::program_table()[payload];
    if (entry.program == nullptr) {
        throw TSError("Program containing function has been destroyed");
    }
    ScriptVM* program = entry.program;
    return program->call_at(static_cast<std::uint32_t>(entry.object), args);
}

void ClassMethodClass::retain(std::uint32_t payload)
{
    SlotTable<ScriptVM::MethodRecord>& table = ScriptVM::method_table();
    const ScriptVM::MethodRecord record = table[payload];
    ScriptVM::retain_entry(record.program_entry);
    table.retain(payload);
    if (table.count(payload) > 1 && ScriptVM::program_alive(record.program_entry)) {
        record.cls->retain_instance(record.instance);
    }
}

void ClassMethodClass::release(std::uint32_t payload)
{
    SlotTable<ScriptVM::MethodRecord>& table = ScriptVM::method_table();
    const ScriptVM::MethodRecord record = table[payload];
    if (!table.release(payload) && ScriptVM::program_alive(record.program_entry)) {
        record.cls->release_instance(record.instance);
    }
    ScriptVM::release_entry(record.program_entry);
}

ScriptValue ClassMethodClass::call(std::uint32_t payload, const ScriptValueVector& args)
{
    const ScriptVM::MethodRecord record = ScriptVM::method_table()[payload];
    if (!ScriptVM::program_alive(record.program_entry)) {
        throw TSError("Program containing method has been destroyed");
    }
    return record.cls->invoke_method(record.instance, record.entry, args);
}

// An instance record holds one reference of its instance (while its program
// is alive) and one of its program's entry for all the references to the
// record together: the first retain takes them, the last release gives them
// back.
void ClassInstanceClass::retain(std::uint32_t payload)
{
    SlotTable<ScriptVM::InstanceRecord>& table = ScriptVM::instance_table();
    const bool first = table.count(payload) == 0;
    table.retain(payload);
    if (!first) {
        return;
    }
    ScriptVM::InstanceRecord& record = table[payload];
    if (ScriptVM::program_alive(record.program_entry)) {
        record.cls->retain_instance(record.instance);
    }
    ScriptVM::retain_entry(record.program_entry);
}

void ClassInstanceClass::release(std::uint32_t payload)
{
    SlotTable<ScriptVM::InstanceRecord>& table = ScriptVM::instance_table();
    if (table.count(payload) > 1) {
        table.release(payload);
        return;
    }
    ScriptVM::ScriptedClassBase* cls = table[payload].cls;
    const std::uint32_t instance = table[payload].instance;
    const std::uint32_t program_entry = table[payload].program_entry;
    if (ScriptVM::program_alive(program_entry)) {
        cls->release_instance(instance);
    }
    ScriptVM::release_entry(program_entry);
    table.release(payload);
}

ScriptValue ClassInstanceClass::own_member(std::uint32_t payload, idstring name, bool required)
{
    const ScriptVM::InstanceRecord& record = ScriptVM::instance_table()[payload];
    if (!ScriptVM::program_alive(record.program_entry)) {
        throw TSError("Program containing class has been destroyed");
    }
    ScriptVM::ScriptedClassBase* cls = record.cls;
    const std::int32_t at = cls->member_index.find(name);
    if (at >= 0) {
        return cls->member_value(static_cast<std::uint32_t>(cls->member_index.value_at(at)), record.instance);
    }
    if (name == super_name()) {
        return ScriptClass::member(payload, name, required);
    }
    return ScriptValue();
}

ScriptValue ClassInstanceClass::member(std::uint32_t payload, idstring name, bool required)
{
    const ScriptVM::InstanceRecord& record = ScriptVM::instance_table()[payload];
    if (!ScriptVM::program_alive(record.program_entry)) {
        throw TSError("Program containing class has been destroyed");
    }
    ScriptVM::ScriptedClassBase* cls = record.cls;
    const std::int32_t at = cls->member_index.find(name);
    if (at >= 0) {
        return cls->member_value(static_cast<std::uint32_t>(cls->member_index.value_at(at)), record.instance);
    }
    if (name == super_name()) {
        return ScriptClass::member(payload, name, required);
    }
    ScriptValue super = own_member(payload, super_name(), false);
    if (super.to_boolean()) {
        SuperDepthGuard guard;
        return super.member(name, required);
    }
    return ScriptClass::member(payload, name, required);
}

bool ClassInstanceClass::has_member(std::uint32_t payload, idstring name)
{
    const ScriptVM::InstanceRecord& record = ScriptVM::instance_table()[payload];
    if (!ScriptVM::program_alive(record.program_entry)) {
        throw TSError("Program containing class has been destroyed");
    }
    if (record.cls->member_index.find(name) >= 0) {
        return true;
    }
    if (name == super_name()) {
        return false;
    }
    ScriptValue super = own_member(payload, super_name(), false);
    if (super.to_boolean()) {
        SuperDepthGuard guard;
        return super.type()->has_member(super.payload(), name);
    }
    return false;
}

bool ClassInstanceClass::less(std::uint32_t payload, ScriptValue other)
{
    if (other.type() != this) {
        return ScriptClass::less(payload, std::move(other));
    }
    const ScriptVM::InstanceRecord& a = ScriptVM::instance_table()[payload];
    const ScriptVM::InstanceRecord& b = ScriptVM::instance_table()[other.payload()];
    if (a.program_entry != b.program_entry) {
        return static_cast<std::int32_t>(a.program_entry) < static_cast<std::int32_t>(b.program_entry);
    }
    if (a.cls != b.cls) {
        // Classes are ordered by creation, not by address, so runs repeat.
        return a.cls->serial < b.cls->serial;
    }
    return static_cast<std::int32_t>(a.instance) < static_cast<std::int32_t>(b.instance);
}

void ClassInstanceClass::clean(std::uint32_t payload)
{
    const ScriptVM::InstanceRecord record = ScriptVM::instance_table()[payload];
    if (ScriptVM::program_alive(record.program_entry)) {
        record.cls->clear_instance(record.instance);
    }
}

} // namespace

// ---------------------------------------------------------------- scripted classes

namespace {

// The result a frame left on the value stack. A reference never leaves its
// frame: the referred value does.
ScriptValue frame_result()
{
    ScriptValue result = ScriptVM::value_stack().take();
    if (result.type()->is_reference()) {
        result = result.make_value();
    }
    return result;
}

} // namespace

ScriptVM::ScriptedClassBase::ScriptedClassBase(const std::string& name, ScriptVM* program)
    : program(program), name(name), serial(next_member_set_serial())
{}

ScriptVM::ScriptedClassBase::~ScriptedClassBase()
{
    // Release the member values of every instance, slot by slot.
    std::vector<std::vector<ScriptValue>> all = std::move(instances.records());
    for (std::vector<ScriptValue>& members : all) {
        for (ScriptValue& value : members) {
            value = ScriptValue();
        }
    }
}

void ScriptVM::ScriptedClassBase::add_variable(idstring member_name)
{
    member_kinds.push_back(0);
    member_index.push_back(member_name, static_cast<std::int32_t>(member_kinds.size() - 1));
}

void ScriptVM::ScriptedClassBase::add_method(std::uint32_t offset, idstring member_name)
{
    member_kinds.push_back(1);
    member_index.push_back(member_name, static_cast<std::int32_t>(member_kinds.size() - 1));
    method_entries.push_back(offset);
}

ScriptValue ScriptVM::ScriptedClassBase::instantiate()
{
    const std::uint32_t slot = instances.allocate();
    {
        std::vector<ScriptValue> old = std::move(instances[slot]);
        instances[slot].clear();
    }
    instances[slot].resize(member_kinds.size());
    ScriptValue result = make_instance_value(this, slot);

    SlotTable<MethodRecord>& methods = method_table();
    std::size_t next_method = 0;
    for (std::size_t i = 0; i < member_kinds.size(); ++i) {
        if (member_kinds[i] != 1) {
            continue;
        }
        const std::uint32_t record = methods.allocate();
        methods[record] = MethodRecord{this, slot, program->own_entry(), method_entries[next_method++]};
        // The first reference of a method record does not count for its instance.
        methods.retain(record);
        retain_entry(program->own_entry());
        instances[slot][i] = ScriptValue::adopt(method_class(), record);
    }
    return result;
}

ScriptValue ScriptVM::ScriptedClassBase::invoke_method(std::uint32_t instance, std::uint32_t offset,
                                                       const ScriptValueVector& args)
{
    const std::int64_t saved_instance = current_instance;
    ScriptedClassBase* const saved_class = program->current_class_;
    current_instance = instance;
    program->current_class_ = this;
    try {
        program->execute(offset, args, 1);
    } catch (...) {
        current_instance = saved_instance;
        program->current_class_ = saved_class;
        throw;
    }
    current_instance = saved_instance;
    program->current_class_ = saved_class;
    return frame_result();
}

void ScriptVM::ScriptedClassBase::clear_instance(std::uint32_t instance)
{
    if (!instance_alive(instance)) {
        return;
    }
    for (std::size_t i = 0; i < instances[instance].size(); ++i) {
        // Released after the slot is void; the release may free the instance.
        ScriptValue old = std::move(instances[instance][i]);
    }
}

void ScriptVM::ScriptedClassBase::release_instance(std::uint32_t instance)
{
    if (!instances.release(instance)) {
        return;
    }
    std::vector<ScriptValue> members = std::move(instances[instance]);
    instances[instance].clear();
    for (ScriptValue& value : members) {
        value = ScriptValue();
    }
}

void ScriptVM::ScriptedClassBase::throw_bad_member_index()
{
    throw TSError("Internal error: Invalid class member index");
}

// ---------------------------------------------------------------- the program

ScriptVM::ScriptVM(Library* import_library)
    : import_library_(import_library), local_ref_(new LocalRef(this)), member_ref_(new MemberRef(this)),
      global_ref_(new GlobalRef(this))
{
    own_entry_ = new_entry(0);
    retain_entry(own_entry_);
}

ScriptVM::~ScriptVM()
{
    SlotTable<ProgramEntry>& table = program_table();
    for (std::uint32_t entry : owned_entries_) {
        table[entry].program = nullptr;
    }
    while (!globals_.empty()) {
        ScriptValue last = std::move(globals_.back());
        globals_.pop_back();
    }
    release_entry(own_entry_);
    current_class_ = nullptr;
    classes_.clear();
    all_classes_.clear();
}

std::uint32_t ScriptVM::new_entry(std::uintptr_t object)
{
    SlotTable<ProgramEntry>& table = program_table();
    const std::uint32_t slot = table.allocate();
    table[slot] = ProgramEntry{this, object};
    owned_entries_.push_back(slot);
    return slot;
}

void ScriptVM::run(std::uint8_t* code, std::size_t code_size)
{
    code_base_ = code;
    code_size_ = code_size;
    // A block that passes the verifier cannot leave its bytes: its
    // instructions run without the per-read checks. Any other block runs
    // checked, failing with the interpreter's own errors where it is wrong.
    // A block that another program loaded before holds resolved names and
    // specialised forms: it counts as verified when the block it stands for
    // passes.
    std::vector<char> starts;
    try {
        verify_code_block(code, code_size, &starts);
        verified_ = true;
    } catch (const TxeFormatError&) {
        verified_ = false;
    }
    if (verified_) {
        specialise(code, starts);
    } else {
        std::vector<std::uint8_t> compiled;
        if (verify_specialised(compiled, starts)) {
            verified_ = true;
            specialise(compiled.data(), starts);
        }
    }
    ValueStack& values = value_stack();
    const std::uint32_t height = values.size();
    try {
        execute(0, ScriptValueVector(), 0);
    } catch (...) {
        values.resize(height);
        throw;
    }
}

namespace {

// The size of an instruction's operands at code[at] (the opcode byte
// excluded), or 0 when they do not fit the block or a name is not sound.
// A resolved name is written back as its text when text is set.
std::size_t operand_size(std::uint8_t* code, std::size_t size, std::size_t at, Opcode op, bool text)
{
    const std::size_t rest = size - at - 1;
    auto name = [&](std::size_t from, bool allow_empty) -> std::size_t {
        if (from >= size) {
            return 0;
        }
        std::uint8_t* field = code + from;
        if (field[0] == 0 && !allow_empty) {
            if (size - from < 5) {
                return 0;
            }
            const std::uint32_t index = static_cast<std::uint32_t>(field[1]) |
                                        (static_cast<std::uint32_t>(field[2]) << 8) |
                                        (static_cast<std::uint32_t>(field[3]) << 16);
            const std::size_t field_size = field[4];
            if (field_size < 5 || field_size > size - from || index == 0 ||
                index >= static_cast<std::uint32_t>(IdStringTable::instance().count())) {
                return 0;
            }
            const std::string name_text = idstring::from_index(index).str();
            const std::size_t expected = name_text.size() + 1 < 5 ? 5 : name_text.size() + 1;
            if (name_text.empty() || expected != field_size || name_text.find('\0') != std::string::npos) {
                return 0;
            }
            if (text) {
                std::memset(field, 0, field_size);
                std::memcpy(field, name_text.data(), name_text.size());
            }
            return field_size;
        }
        const void* zero = std::memchr(field, 0, size - from);
        if (zero == nullptr) {
            return 0;
        }
        const std::size_t length = static_cast<const std::uint8_t*>(zero) - field;
        const std::size_t field_size = length + 1 < 5 ? 5 : length + 1;
        return field_size <= size - from ? field_size : 0;
    };
    std::size_t n = 0;
    switch (op) {
    case Opcode::import:
    case Opcode::var:
    case Opcode::begin_class:
    case Opcode::member:
        return name(at + 1, false);
    case Opcode::push_string:
        return name(at + 1, true);
    case Opcode::function:
        if (rest < 4) {
            return 0;
        }
        n = name(at + 5, false);
        return n == 0 ? 0 : n + 4;
    case Opcode::push_number:
    case Opcode::bra:
    case Opcode::brif:
    case Opcode::brifn:
        n = 4;
        break;
    case Opcode::push_global:
    case Opcode::push_global_ref:
        n = 2;
        break;
    case Opcode::push_class:
    case Opcode::push_class_ref:
    case Opcode::push_local:
    case Opcode::push_local_ref:
    case Opcode::resize_local:
    case Opcode::call:
        n = 1;
        break;
    default:
        return SIZE_MAX;
    }
    return n <= rest ? n : 0;
}

} // namespace

bool ScriptVM::verify_specialised(std::vector<std::uint8_t>& compiled, std::vector<char>& starts) const
{
    // Back to the block as compiled: the first opcode of every specialised
    // form, every resolved name as its text.
    compiled.assign(code_base_, code_base_ + code_size_);
    bool changed = false;
    for (std::size_t at = 0; at < compiled.size();) {
        const std::uint8_t op = original_opcode(compiled[at]);
        if (op == 0xFF) {
            return false;
        }
        changed = changed || op != compiled[at] || (at + 1 < compiled.size() && compiled[at + 1] == 0);
        compiled[at] = op;
        const std::size_t n =
            operand_size(compiled.data(), compiled.size(), at, static_cast<Opcode>(op), true);
        if (n == 0) {
            return false;
        }
        at += 1 + (n == SIZE_MAX ? 0 : n);
    }
    if (!changed) {
        return false;
    }
    try {
        verify_code_block(compiled.data(), compiled.size(), &starts);
    } catch (const TxeFormatError&) {
        return false;
    }
    return true;
}

namespace {

// a % d for d > 0, given inverse = (2^64 - 1) / d + 1 (wrapped to 0 for
// d = 1): the fraction a / d held in 64 bits, times d, keeps the remainder
// in its upper half for every 32-bit a.
[[gnu::always_inline]] inline std::uint32_t whole_remainder(std::uint32_t a, std::uint32_t d,
                                                            std::uint64_t inverse)
{
    const std::uint64_t fraction = inverse * a;
    return static_cast<std::uint32_t>((static_cast<unsigned __int128>(fraction) * d) >> 64);
}

// Whole divisors below this have their inverse (see whole_remainder) in a
// table, so that "% 3" or "% 100" takes two multiplications, not a division.
constexpr std::uint32_t small_divisor_limit = 256;
constexpr auto small_divisor_inverses = [] {
    std::array<std::uint64_t, small_divisor_limit> inverses{};
    for (std::uint32_t d = 1; d < small_divisor_limit; ++d) {
        inverses[d] = ~std::uint64_t{0} / d + 1;
    }
    return inverses;
}();

// The u32 operand at p (little-endian).
[[gnu::always_inline]] inline std::uint32_t u32_at(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The f32 operand at p (little-endian).
[[gnu::always_inline]] inline float f32_at(const std::uint8_t* p)
{
    const std::uint32_t bits = u32_at(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

} // namespace

void ScriptVM::specialise(const std::uint8_t* source, const std::vector<char>& starts)
{
    const auto op_of = [&](std::size_t at) { return static_cast<Opcode>(source[at]); };
    const auto starts_at = [&](std::size_t at) {
        return at < code_size_ && at < starts.size() && starts[at];
    };
    const auto is_compare = [&](std::size_t at) {
        return op_of(at) >= Opcode::lt && op_of(at) <= Opcode::ne;
    };
    const auto is_branch = [&](std::size_t at) {
        return starts_at(at) && (op_of(at) == Opcode::brif || op_of(at) == Opcode::brifn);
    };
    const auto is_arithmetic = [&](std::size_t at) {
        const Opcode op = op_of(at);
        return (op >= Opcode::add && op <= Opcode::mod) ||
               (op >= Opcode::add_number && op <= Opcode::div_number);
    };
    // Every instruction of a form must begin where the verifier found one.
    const auto at_starts = [&](std::size_t at, std::initializer_list<std::size_t> offsets) {
        for (std::size_t offset : offsets) {
            if (!starts_at(at + offset)) {
                return false;
            }
        }
        return true;
    };
    // Whether the instructions from next are simple arguments (see
    // MemberCallSite) followed by the call that takes them; fills site.
    const auto simple_call = [&](std::size_t next, MemberCallSite& site) {
        bool simple = true;
        while (simple && starts_at(next) && op_of(next) != Opcode::call) {
            MemberCallSite::Kind kind = MemberCallSite::local;
            std::size_t param_at = 0;
            if (op_of(next) == Opcode::push_local && at_starts(next, {2}) &&
                op_of(next + 2) == Opcode::param) {
                param_at = next + 2;
            } else if (op_of(next) == Opcode::push_number && at_starts(next, {5}) &&
                       op_of(next + 5) == Opcode::param) {
                kind = MemberCallSite::number;
                param_at = next + 5;
            } else if (op_of(next) == Opcode::push_local && at_starts(next, {2, 7, 8}) &&
                       op_of(next + 2) == Opcode::push_number && is_arithmetic(next + 7) &&
                       op_of(next + 8) == Opcode::param) {
                kind = MemberCallSite::local_number;
                param_at = next + 8;
            } else if (op_of(next) == Opcode::push_local && at_starts(next, {2, 4, 9, 10, 11}) &&
                       op_of(next + 2) == Opcode::push_local && op_of(next + 4) == Opcode::push_number &&
                       is_arithmetic(next + 9) && is_arithmetic(next + 10) &&
                       op_of(next + 11) == Opcode::param) {
                kind = MemberCallSite::local_local_number;
                param_at = next + 11;
            } else {
                simple = false;
                break;
            }
            if (site.count == MemberCallSite::max_arguments) {
                simple = false;
                break;
            }
            site.kinds[site.count] = kind;
            site.operations[site.count] = kind == MemberCallSite::local_number         ? source[next + 7]
                                          : kind == MemberCallSite::local_local_number ? source[next + 10]
                                                                                       : 0;
            site.inner_operations[site.count] =
                kind == MemberCallSite::local_local_number ? source[next + 9] : 0;
            // The remainder by the argument's number: of the local, or of
            // the second local.
            const std::size_t number_at = kind == MemberCallSite::local_number ? next + 3 : next + 5;
            if ((kind == MemberCallSite::local_number && op_of(next + 7) == Opcode::mod) ||
                (kind == MemberCallSite::local_local_number && op_of(next + 9) == Opcode::mod)) {
                const std::uint32_t bits = u32_at(source + number_at);
                float k;
                std::memcpy(&k, &bits, sizeof k);
                if (std::fabs(k) < 16777216.0f && k != 0.0f &&
                    static_cast<float>(static_cast<std::int32_t>(k)) == k) {
                    const auto divisor = static_cast<std::int32_t>(k);
                    site.divisors[site.count] = divisor;
                    site.divisor_sizes[site.count] =
                        static_cast<std::uint32_t>(divisor < 0 ? -divisor : divisor);
                    site.divisor_inverses[site.count] = ~std::uint64_t{0} / site.divisor_sizes[site.count] + 1;
                }
            }
            site.argument_at[site.count] = static_cast<std::uint32_t>(next);
            if (kind != MemberCallSite::number) {
                site.first_locals[site.count] = source[next + 1];
                site.locals_read = std::max<std::uint32_t>(site.locals_read, source[next + 1] + 1u);
            }
            if (kind == MemberCallSite::local_local_number) {
                site.second_locals[site.count] = source[next + 3];
                site.locals_read = std::max<std::uint32_t>(site.locals_read, source[next + 3] + 1u);
            }
            if (kind != MemberCallSite::local) {
                const std::size_t number_operand = kind == MemberCallSite::number         ? next + 1
                                                   : kind == MemberCallSite::local_number ? next + 3
                                                                                          : next + 5;
                site.numbers[site.count] = f32_at(source + number_operand);
            }
            ++site.count;
            next = param_at + 1;
        }
        if (simple && starts_at(next) && op_of(next) == Opcode::call && next + 1 < code_size_ &&
            source[next + 1] == site.count) {
            site.call_at = static_cast<std::uint32_t>(next);
            if (next + 2 < code_size_ && starts_at(next + 2)) {
                const Opcode after = op_of(next + 2);
                site.after = after == Opcode::discard || after == Opcode::pop ? MemberCallSite::drop
                             : after == Opcode::deref                         ? MemberCallSite::deref
                                                                              : MemberCallSite::keep;
            }
            return true;
        }
        return false;
    };
    // Whether the instruction at `at` is a bra to a return.
    const auto returns_at_target = [&](std::size_t at) {
        if (!starts_at(at) || op_of(at) != Opcode::bra || at + 4 >= code_size_) {
            return false;
        }
        const std::uint32_t target = u32_at(source + at + 1);
        return starts_at(target) && op_of(target) == Opcode::return_;
    };
    member_caches_.clear();
    member_cache_at_.assign(code_size_, 0);
    member_call_sites_.clear();
    global_call_at_.assign(code_size_, 0);
    for (std::size_t at = 0; at < code_size_ && at < starts.size(); ++at) {
        if (!starts[at]) {
            continue;
        }
        std::uint8_t form = source[at];
        const Opcode op = op_of(at);
        if (op >= Opcode::lt && op <= Opcode::ne && is_branch(at + 1)) {
            form = static_cast<std::uint8_t>(fused_compare_branch +
                                             (source[at] - static_cast<std::uint8_t>(Opcode::lt)));
        } else if (op == Opcode::push_local && at_starts(at, {2, 7}) &&
                   op_of(at + 2) == Opcode::push_number && is_compare(at + 7) && is_branch(at + 8)) {
            form = op_of(at + 7) == Opcode::lt ? local_number_less : local_number_branch;
        } else if (op == Opcode::push_local && at_starts(at, {2, 4}) && op_of(at + 2) == Opcode::push_local &&
                   is_compare(at + 4) && is_branch(at + 5)) {
            form = op_of(at + 4) == Opcode::lt ? local_local_less : local_local_branch;
        } else if (op == Opcode::push_local && at_starts(at, {2, 7, 8}) &&
                   op_of(at + 2) == Opcode::push_number && is_arithmetic(at + 7) && is_arithmetic(at + 8)) {
            form = local_number_then_arithmetic;
            if (op_of(at + 7) == Opcode::mod) {
                const float k = f32_at(source + at + 3);
                if (k >= 1.0f && k < static_cast<float>(small_divisor_limit) &&
                    static_cast<float>(static_cast<std::uint32_t>(k)) == k) {
                    form = local_remainder_then_arithmetic;
                }
            }
        } else if (op == Opcode::push_local && at_starts(at, {2, 7}) &&
                   op_of(at + 2) == Opcode::push_number && is_arithmetic(at + 7)) {
            form = local_number_arithmetic;
            const Opcode arithmetic = op_of(at + 7);
            if (arithmetic == Opcode::add || arithmetic == Opcode::add_number) {
                form = local_number_add;
            } else if (arithmetic == Opcode::sub || arithmetic == Opcode::sub_number) {
                form = local_number_sub;
            } else if (arithmetic == Opcode::mod) {
                const float k = f32_at(source + at + 3);
                if (k >= 1.0f && k < static_cast<float>(small_divisor_limit) &&
                    static_cast<float>(static_cast<std::uint32_t>(k)) == k) {
                    form = local_number_remainder;
                }
            }
        } else if (op == Opcode::push_local_ref && at_starts(at, {2, 4, 9, 10}) &&
                   op_of(at + 2) == Opcode::push_local && source[at + 1] == source[at + 3] &&
                   op_of(at + 4) == Opcode::push_number && is_arithmetic(at + 9) &&
                   op_of(at + 10) == Opcode::assign) {
            form = op_of(at + 9) == Opcode::add || op_of(at + 9) == Opcode::add_number
                       ? local_number_increment
                       : local_number_update;
        } else if (op == Opcode::push_local_ref && at_starts(at, {2, 4, 6, 7}) &&
                   op_of(at + 2) == Opcode::push_local && source[at + 1] == source[at + 3] &&
                   op_of(at + 4) == Opcode::push_local && is_arithmetic(at + 6) &&
                   op_of(at + 7) == Opcode::assign) {
            form = local_local_update;
        } else if (op == Opcode::push_local_ref && at_starts(at, {2}) &&
                   op_of(at + 2) == Opcode::push_local && source[at + 1] == source[at + 3]) {
            form = local_ref_and_value;
        } else if (op == Opcode::push_class_ref && at_starts(at, {2, 4, 6, 7}) &&
                   op_of(at + 2) == Opcode::push_class && source[at + 1] == source[at + 3] &&
                   op_of(at + 4) == Opcode::push_local && is_arithmetic(at + 6) &&
                   op_of(at + 7) == Opcode::assign) {
            form = member_local_update;
        } else if (op == Opcode::push_class_ref && at_starts(at, {2, 4}) &&
                   op_of(at + 2) == Opcode::push_local && op_of(at + 4) == Opcode::assign) {
            form = member_local_assign;
        } else if (op == Opcode::push_local && at_starts(at, {2}) && op_of(at + 2) == Opcode::member) {
            form = local_member;
        } else if (op == Opcode::push_local && at_starts(at, {2}) && op_of(at + 2) == Opcode::param) {
            form = local_param;
        } else if (op == Opcode::push_local && at_starts(at, {2}) &&
                   (op_of(at + 2) == Opcode::return_ || returns_at_target(at + 2))) {
            form = local_return;
        } else if (op == Opcode::resize_local && at_starts(at, {2}) &&
                   op_of(at + 2) == Opcode::resize_local && source[at + 1] >= source[at + 3]) {
            form = resize_local_twice;
        } else if (op == Opcode::resize_local && at_starts(at, {2}) && op_of(at + 2) == Opcode::bra) {
            form = resize_local_jump;
        } else if (returns_at_target(at)) {
            form = jump_to_return;
        } else if (op == Opcode::add && starts_at(at + 1) && op_of(at + 1) == Opcode::assign) {
            form = add_assign;
        } else if (op == Opcode::add &&
                   ((starts_at(at + 1) && op_of(at + 1) == Opcode::return_) || returns_at_target(at + 1))) {
            form = add_return;

        } else if (op == Opcode::member) {
            form = member_cached;
            member_cache_at_[at] = static_cast<std::uint32_t>(member_caches_.size());
            member_caches_.emplace_back();
            // The member's call, when all its arguments are simple.
            std::size_t next = at + 1;
            while (next < code_size_ && !starts_at(next)) {
                ++next;
            }
            MemberCallSite site;
            if (simple_call(next, site)) {
                member_call_sites_.push_back(site);
                member_caches_.back().call_site = static_cast<std::uint32_t>(member_call_sites_.size());
            }
        } else if (op == Opcode::push_global) {
            // A global called at once with simple arguments.
            MemberCallSite site;
            if (simple_call(at + 3, site)) {
                form = global_call;
                global_call_at_[at] = static_cast<std::uint32_t>(member_call_sites_.size());
                member_call_sites_.push_back(site);
            }
        }
        code_base_[at] = form;
    }
    for (MemberCache& cache : member_caches_) {
        if (cache.call_site != 0) {
            cache.site = &member_call_sites_[cache.call_site - 1];
        }
    }
}

ScriptValue ScriptVM::call_at(std::uint32_t offset, const ScriptValueVector& args)
{
    ScriptedClassBase* const saved_class = current_class_;
    current_class_ = nullptr;
    try {
        execute(offset, args, 1);
    } catch (...) {
        current_class_ = saved_class;
        throw;
    }
    current_class_ = saved_class;
    return frame_result();
}

ScriptValue ScriptVM::call_function(idstring name, const ScriptValueVector& args)
{
    const std::int32_t at = function_index_.find(name);
    if (at < 0) {
        return ScriptValue();
    }
    const auto offset = static_cast<std::uint32_t>(function_index_.value_at(at));
    ValueStack& values = value_stack();
    const std::uint32_t height = values.size();
    try {
        return call_at(offset, args);
    } catch (...) {
        // A caught error leaves nothing behind on the value stack.
        values.resize(height);
        throw;
    }
}

bool ScriptVM::has_global(idstring name)
{
    return function_index_.find(name) >= 0;
}

bool ScriptVM::has(idstring name)
{
    return export_index_.find(name) >= 0;
}

ScriptValue ScriptVM::script_value()
{
    return ScriptValue::retained(library_class(), own_entry_);
}

ScriptValue ScriptVM::get(idstring name)
{
    const std::int32_t at = export_index_.find(name);
    if (at < 0) {
        return ScriptValue();
    }
    const auto index = static_cast<std::size_t>(export_index_.value_at(at));
    return index < globals_.size() ? globals_[index] : ScriptValue();
}

void ScriptVM::instance_counts(InstanceCounts& counts)
{
    for (ScriptedClassBase* cls : classes_) {
        counts.emplace_back(static_cast<int>(cls->instances.live_count()), cls->name);
    }
}

void ScriptVM::execute(std::uint32_t offset, const ScriptValueVector& args, std::uint32_t results)
{
    VMState& s = state();
    ValueStack& values = s.values;
    ValueStack& locals = s.locals;
    const std::uint8_t* entry =
        code_base_ != nullptr ? code_base_ + (offset < code_size_ ? offset : 0) : nullptr;
    if (code_base_ == nullptr || offset >= code_size_) {
        throw VMError("Internal error: Jump out of code", entry);
    }
    if (s.frame_depth >= max_frame_depth || native_stack_low() ||
        values.size() + results > ValueStack::capacity ||
        locals.size() + args.size() > ValueStack::capacity) {
        throw VMError("Script stack overflow", entry);
    }

    if (s.frame_depth == 0) {
        // An entry from native code: no call instruction is active, so every
        // position left on the stack belongs to an error already handled.
        s.positions.set_size(0);
    }
    if (s.frame_depth == 0) {
        ++s.native_entries;
    }
    if (steps_entry_ != s.native_entries) {
        // The first frame of this program within the current entry from
        // native code: the step budget starts again.
        steps_entry_ = s.native_entries;
        steps_used_ = 0;
    }

    const std::uint32_t saved_base = frame_base_;
    const std::uint32_t base = locals.size();
    const std::uint32_t floor = values.size();
    const std::uint32_t target = floor + results;
    frame_base_ = base;
    ++s.frame_depth;

    auto restore = [&](std::uint32_t height) {
        values.resize(height);
        locals.resize(base);
        frame_base_ = saved_base;
        --s.frame_depth;
    };
    try {
        for (const ScriptValue& arg : args) {
            locals.push(arg);
        }
        if (verified_ && step_limit_ == 0) {
            run_loop<false>(offset, floor);
        } else {
            run_loop<true>(offset, floor);
        }
        if (results != 0 && values.size() >= target) {
            // The result must not refer into the frame that is ending.
            ScriptValue& result = values.at(target - 1);
            if (result.type()->is_reference()) {
                result = result.make_value();
            }
        }
    } catch (...) {
        // Every frame an error passes cuts the value stack to its height on
        // entry, so nothing it pushed outlives it (no void result is left for
        // a caller that will not read it).
        restore(floor);
        throw;
    }
    restore(target);
}

// ---------------------------------------------------------------- the interpreter

namespace {

[[noreturn]] void malformed(const char* what)
{
    throw TSError(std::string("Internal error: ") + what);
}

// Keeps one argument vector per call nesting level; the vector is emptied
// when the call ends, also when an error leaves it.
class ArgumentScope
{
  public:
    explicit ArgumentScope(VMState& s) : s_(s)
    {
        if (s_.argument_vectors.size() <= s_.call_depth) {
            s_.argument_vectors.emplace_back();
        }
        args_ = &s_.argument_vectors[s_.call_depth];
        ++s_.call_depth;
    }
    ~ArgumentScope()
    {
        args_->clear();
        --s_.call_depth;
    }
    ScriptValueVector& args() { return *args_; }

  private:
    VMState& s_;
    ScriptValueVector* args_;
};

} // namespace

namespace {

// Pushes a value made in place from a type and a payload whose reference
// (if any) it takes over, without a temporary value to destroy after it.
[[gnu::always_inline]] inline void push_adopted(ValueStack& stack, ScriptClass* type, std::uint32_t payload)
{
    if (stack.size() >= ValueStack::capacity) {
        throw_stack_overflow();
    }
    stack.push_adopted_in_room(type, payload);
}

// fmodf(x, y). Whole numbers below 2^24 are exact as integers, and their
// integer remainder is exactly what fmodf answers, its sign (also of a zero)
// being the sign of x.
[[gnu::always_inline]] inline float number_modulo(float x, float y)
{
    constexpr float whole_limit = 16777216.0f;
    if (std::fabs(x) < whole_limit && std::fabs(y) < whole_limit) {
        const auto ix = static_cast<std::int32_t>(x);
        const auto iy = static_cast<std::int32_t>(y);
        if (iy != 0 && static_cast<float>(ix) == x && static_cast<float>(iy) == y) {
            // The remainder's size is that of the sizes; a power of two (the
            // common "% 2") takes a mask, a small divisor its inverse, instead
            // of a division.
            const auto ax = static_cast<std::uint32_t>(ix < 0 ? -ix : ix);
            const auto ay = static_cast<std::uint32_t>(iy < 0 ? -iy : iy);
            const std::uint32_t r = (ay & (ay - 1)) == 0 ? (ax & (ay - 1))
                                    : ay < small_divisor_limit
                                        ? whole_remainder(ax, ay, small_divisor_inverses[ay])
                                        : ax % ay;
            return std::copysign(static_cast<float>(r), x);
        }
    }
    return std::fmod(x, y);
}

// The arithmetic of two numbers, for the generic operators (add, sub, mul,
// div) and their number forms (add_number ... div_number, mod).
[[gnu::always_inline]] inline float number_operation(Opcode op, float x, float y)
{
    switch (op) {
    case Opcode::mod:
        return number_modulo(x, y);
    case Opcode::add:
    case Opcode::add_number:
        return x + y;
    case Opcode::sub:
    case Opcode::sub_number:
        return x - y;
    case Opcode::mul:
        // As the number type multiplies: the right operand by the left.
        return y * x;
    case Opcode::mul_number:
        return x * y;
    default:
        return x / y;
    }
}

} // namespace

namespace {

// Reads the name operand at pc (the block ends at end): its idstring goes to
// id, the answer is the operand's size. A name still held as text is
// interned and rewritten in place (see opcodes.h). With checked set, every
// read is checked against the block's end.
std::size_t read_vm_name_operand(std::uint8_t* pc, const std::uint8_t* end, bool checked, idstring& id)
{
    auto need = [&](std::size_t bytes) {
        if (checked && static_cast<std::size_t>(end - pc) < bytes) {
            malformed("Truncated instruction");
        }
    };
    need(5);
    std::size_t size = 0;
    if (pc[0] == 0) {
        const std::uint32_t index = static_cast<std::uint32_t>(pc[1]) |
                                    (static_cast<std::uint32_t>(pc[2]) << 8) |
                                    (static_cast<std::uint32_t>(pc[3]) << 16);
        size = pc[4];
        if (size < 5 || index == 0 ||
            index >= static_cast<std::uint32_t>(IdStringTable::instance().count())) {
            malformed("Invalid name");
        }
        need(size);
        id = idstring::from_index(index);
        return size;
    }
    const void* zero = std::memchr(pc, 0, static_cast<std::size_t>(end - pc));
    if (zero == nullptr) {
        malformed("Truncated instruction");
    }
    const std::size_t length = static_cast<const std::uint8_t*>(zero) - pc;
    if (length > 254) {
        malformed("Invalid name");
    }
    size = length + 1 < 5 ? 5 : length + 1;
    need(size);
    id = idstring(std::string_view(reinterpret_cast<const char*>(pc), length));
    // Idstrings from 2^24 up do not fit the field: those stay as text.
    if (id.index() < (1u << 24)) {
        pc[0] = 0;
        pc[1] = static_cast<std::uint8_t>(id.index());
        pc[2] = static_cast<std::uint8_t>(id.index() >> 8);
        pc[3] = static_cast<std::uint8_t>(id.index() >> 16);
        pc[4] = static_cast<std::uint8_t>(size);
    }
    return size;
}

} // namespace

// Checked is the loop for blocks that were not verified when loaded, or
// that run under a step limit: it checks every read against the block's end,
// every jump target and the step count. The other instance runs verified
// blocks, whose operands and jump targets were checked once up front.
template <bool Checked> void ScriptVM::run_loop(std::uint32_t offset, std::uint32_t floor)
{
    // The handler of every byte value; bytes that are no opcode fail.
    // clang-format off
    static const void* const dispatch[256] = {
        &&op_return_, &&op_import, &&op_var, &&op_function,
        &&op_begin_class, &&op_end_class, &&op_push_number, &&op_push_string,
        &&op_push_true, &&op_push_false, &&op_push_void, &&op_push_this,
        &&op_push_global, &&op_push_global_ref, &&op_push_class, &&op_push_class_ref,
        &&op_push_local, &&op_push_local_ref, &&op_cnv_number, &&op_cnv_string,
        &&op_cnv_boolean, &&op_pop, &&op_add, &&op_sub,
        &&op_mul, &&op_div, &&op_mod, &&op_negate,
        &&op_add_number, &&op_sub_number, &&op_mul_number, &&op_div_number,
        &&op_discard, &&op_lt, &&op_le, &&op_eq,
        &&op_ge, &&op_gt, &&op_ne, &&op_resize_local,
        &&op_assign, &&op_bra, &&op_brif, &&op_brifn,
        &&op_member, &&op_call, &&op_param, &&op_deref,
        &&op_fused_less, &&op_fused_compare, &&op_fused_compare, &&op_fused_compare,
        &&op_fused_compare, &&op_fused_compare, &&op_local_number_arithmetic, &&op_local_number_branch,
        &&op_local_local_branch, &&op_local_number_update, &&op_member_cached, &&op_local_member,
        &&op_member_local_update, &&op_resize_local_twice, &&op_resize_local_jump, &&op_jump_to_return,
        &&op_local_ref_and_value, &&op_add_assign, &&op_local_param, &&op_global_call,
        &&op_local_number_add, &&op_local_number_sub, &&op_local_number_remainder, &&op_local_number_increment,
        &&op_local_local_less, &&op_local_number_less, &&op_member_local_assign, &&op_local_number_then_arithmetic,
        &&op_local_remainder_then_arithmetic, &&op_local_local_update, &&op_local_vector_get, &&op_local_vector_set,
        &&op_local_vector_size, &&op_local_vector_push_back, &&op_local_map_get, &&op_local_map_insert,
        &&op_local_map_has, &&op_local_return, &&op_add_return, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
        &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid,
    };
    // clang-format on

    VMState& s = state();
    ValueStack& values = s.values;
    ValueStack& locals = s.locals;
    ScriptFrameStack& frames = s.frames;
    const std::uint32_t frames_begin = frames.size();
    ScriptClass* const function_type = function_class();
    SlotTable<ProgramEntry>& programs = program_table();
    SlotTable<InstanceRecord>& instance_records = instance_table();
    SlotTable<MethodRecord>& method_records = method_table();
    // Whether the program of a program-table entry still exists.
    const auto alive = [&programs](std::uint32_t entry) __attribute__((always_inline))
    {
        return programs[entry].program != nullptr;
    };
    ScriptClass* const method_type = method_class();
    ScriptClass* const local_ref_type = local_ref_.get();
    ScriptClass* const boolean_type = ClassBoolean::instance();
    ScriptClass* const void_type = ScriptClass::void_type();
    std::uint8_t* const begin = code_base_;
    std::uint8_t* const end = code_base_ + code_size_;
    std::uint8_t* pc = begin + offset;
    const std::uint8_t* error_position = pc;
    ScriptClass* const number_type = ClassNumber::instance();
    ScriptClass* const cpp_type = LibraryHelper::cpp_class();
    // A call site's frame: it returns past the call's two bytes, its errors
    // point at the call, and it keeps what the caller had. The caller made
    // sure the call positions have room.
    const auto push_call_frame = [&](std::uint8_t * call_address) __attribute__((always_inline))->ScriptFrame&
    {
        const std::uint32_t positions_before = s.positions.size();
        s.positions.push_in_room(call_address);
        return frames.push(call_address + 2, frame_base_, floor, values.size(), positions_before,
                           current_class_);
    };
    // The entry of a function that the loop calls with count arguments, its
    // frame's only locals: a function begins by resizing its locals to its
    // parameters (and again to its body's first locals), which with as many
    // arguments as parameters changes nothing and is passed over.
    const auto function_start = [](std::uint8_t * entry, std::uint32_t count) __attribute__((always_inline))
    {
        if (entry[0] == resize_local_twice && entry[1] == count && entry[3] == count) {
            return entry + 4;
        }
        if (entry[0] == static_cast<std::uint8_t>(Opcode::resize_local) && entry[1] == count) {
            return entry + 2;
        }
        return entry;
    };
    // The table of native objects, without the check of its first use at
    // every member site.
    SlotTable<LibraryHelper*>& object_table = LibraryHelper::object_table();
    ScriptClass* const instance_type = instance_class();

    // The helpers below take pc as a parameter and capture nothing by
    // reference that changes while the loop runs: no address of pc or floor
    // leaves the loop, and both can stay in registers.
    auto need = [end](const std::uint8_t* p, std::size_t bytes) {
        if (Checked && static_cast<std::size_t>(end - p) < bytes) {
            malformed("Truncated instruction");
        }
    };
    auto read_u8 = [need](std::uint8_t*& p) {
        need(p, 1);
        return *p++;
    };
    auto read_u16 = [need](std::uint8_t*& p) {
        need(p, 2);
        std::uint16_t v = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
        p += 2;
        return v;
    };
    auto read_u32 = [need](std::uint8_t * &p) __attribute__((always_inline))
    {
        need(p, 4);
        std::uint32_t v = u32_at(p);
        p += 4;
        return v;
    };
    auto read_f32 = [read_u32](std::uint8_t*& p) {
        const std::uint32_t bits = read_u32(p);
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    };
    // A name operand: interned and rewritten on first execution (read out
    // of line).
    auto read_name = [end, &error_position](std::uint8_t*& p) {
        idstring id;
        p += read_vm_name_operand(p, end, Checked, id);
        error_position = p;
        return id;
    };
    // Passes over the name operand of an instruction whose cache it filled:
    // that first reading checked and resolved it.
    auto skip_name = [read_name, &error_position](std::uint8_t*& p) {
        if (p[0] == 0) {
            p += p[4];
            error_position = p;
        } else {
            read_name(p);
        }
    };
    // Whether the frame, whose values begin at value_floor, holds count values.
    auto need_values = [&values](std::uint32_t value_floor, std::uint32_t count) {
        if (values.size() < value_floor + count) {
            malformed("Value stack underflow");
        }
    };
    auto jump = [ this, begin ](std::uint8_t * &p, std::uint32_t target) __attribute__((always_inline))
    {
        if (Checked && target >= code_size_) {
            malformed("Jump out of code");
        }
        p = begin + target;
    };
    // Past the return at p, or at the target of the jump at p (the fused
    // forms that end in a return take either).
    auto past_return = [begin](std::uint8_t * p) __attribute__((always_inline))
    {
        return *p == static_cast<std::uint8_t>(Opcode::return_) ? p + 1 : begin + u32_at(p + 1) + 1;
    };
    // A loop's condition falls through to a jump into the loop body: the
    // fused forms (verified code only) take that jump at once.
    auto follow_jump = [begin](std::uint8_t * &p) __attribute__((always_inline))
    {
        if (*p == static_cast<std::uint8_t>(Opcode::bra)) {
            const std::uint32_t target = u32_at(p + 1);
            p = begin + target;
        }
    };
    // The step at the end of a loop's body, as in "i := i + 1", and the jump
    // back to its condition: past a local's update in place, when the next
    // instruction resizes the locals to as many as they already are, the
    // jump is taken here.
    auto follow_loop_step = [&locals, follow_jump, this](std::uint8_t*& p) __attribute__((always_inline))
    {
        if (*p == resize_local_jump && locals.size() == frame_base_ + p[1]) {
            p += 2;
            follow_jump(p);
        }
    };
    // Member `at` of the current scripted instance, as push_class_ref names
    // it; null without a current class, a live current instance or such a
    // member.
    auto current_member = [this](std::uint8_t at) __attribute__((always_inline))->ScriptValue*
    {
        ScriptedClassBase* const cls = current_class_;
        if (cls == nullptr || cls->current_instance < 0) {
            return nullptr;
        }
        return cls->member_at(at, static_cast<std::uint32_t>(cls->current_instance));
    };
    // A fused compare's branch instruction at `branch` (brif or brifnot and
    // its target): taken when the result matches it, otherwise the jump the
    // branch falls through to is followed.
    auto take_branch = [ read_u32, jump, follow_jump ](std::uint8_t * &p, bool result, std::uint8_t* branch)
        __attribute__((always_inline))
    {
        const bool on_true = *branch == static_cast<std::uint8_t>(Opcode::brif);
        p = branch + 1;
        const std::uint32_t target = read_u32(p);
        if (result == on_true) {
            jump(p, target);
        } else {
            follow_jump(p);
        }
    };
    auto local_index = [&](std::uint8_t i) {
        const std::uint32_t index = frame_base_ + i;
        if (index >= locals.size()) {
            malformed("Invalid local index");
        }
        return index;
    };
    // The local a of the frame when it is valid and holds a number, and
    // the value stack has room for `room` more values; null otherwise.
    auto number_in_local = [&locals, &values, this, number_type](std::uint8_t a, std::uint32_t room)
        __attribute__((always_inline)) -> const ScriptValue*
    {
        const std::uint32_t index = frame_base_ + a;
        if (index >= locals.size() || values.size() + room > ValueStack::capacity) {
            return nullptr;
        }
        const ScriptValue& local = locals.at(index);
        return local.type() == number_type ? &local : nullptr;
    };
    // Whether the frame, whose values begin at value_floor, has two numbers
    // on top; x and y become the lower and the upper one.
    auto numbers_on_top = [&values, number_type](std::uint32_t value_floor, float& x, float& y)
        __attribute__((always_inline))
    {
        const std::uint32_t size = values.size();
        if (size < value_floor + 2) {
            return false;
        }
        const ScriptValue& a = values.at(size - 2);
        const ScriptValue& b = values.at(size - 1);
        if (a.type() != number_type || b.type() != number_type) {
            return false;
        }
        x = ClassNumber::from_payload(a.payload());
        y = ClassNumber::from_payload(b.payload());
        return true;
    };
    // The two numbers on top become the number r.
    auto set_top_number = [&values, number_type](float r) __attribute__((always_inline))
    {
        values.drop_plain(1);
        new (&values.top()) ScriptValue(ScriptValue::adopt(number_type, ClassNumber::to_payload(r)));
    };
    // With two numbers on top of the frame whose values begin at
    // value_floor: they become operation(lower, upper), and the answer is
    // true; otherwise nothing changes and the answer is false.
    auto numbers_to_number = [&numbers_on_top, &set_top_number](std::uint32_t value_floor, auto operation)
        __attribute__((always_inline))
    {
        float x, y;
        if (!numbers_on_top(value_floor, x, y)) {
            return false;
        }
        set_top_number(operation(x, y));
        return true;
    };
    // The number r of a local_number form at pc (push_local a; push_number
    // k; <arithmetic>) pushed as its arithmetic would push it; a param
    // behind it, making it an argument, runs here as well.
    auto push_local_number_result = [&locals, &values, number_type](std::uint8_t*& p, float r)
        __attribute__((always_inline))
    {
        p += 7;
        if (*p == static_cast<std::uint8_t>(Opcode::param) && locals.size() < ValueStack::capacity) {
            ++p;
            locals.push_adopted_in_room(number_type, ClassNumber::to_payload(r));
            return;
        }
        // The form made sure the value stack has room for the local and
        // the number.
        values.push_adopted_in_room(number_type, ClassNumber::to_payload(r));
    };
    // The number x <operation> k of a call site's argument i, as the
    // instructions compute it; a remainder by the site's whole divisor takes
    // the divisor's inverse (what number_modulo answers for it).
    auto argument_operation = [](const MemberCallSite& site, std::uint8_t i, std::uint8_t operation, float x,
                                 float k) __attribute__((always_inline))
    {
        if (site.divisors[i] != 0) {
            std::uint32_t bits;
            std::memcpy(&bits, &x, sizeof bits);
            if (bits < 0x4B800000u) {
                // 0 <= x < 2^24 with the sign bit clear (not -0, not NaN):
                // a whole x has a remainder that is positive or +0 as well.
                std::uint32_t whole;
                if (ClassNumber::small_whole(bits, whole)) {
                    return static_cast<float>(
                        whole_remainder(whole, site.divisor_sizes[i], site.divisor_inverses[i]));
                }
            } else if (std::fabs(x) < 16777216.0f && static_cast<float>(static_cast<std::int32_t>(x)) == x) {
                const std::int32_t whole = static_cast<std::int32_t>(x);
                return std::copysign(
                    static_cast<float>(whole_remainder(static_cast<std::uint32_t>(whole < 0 ? -whole : whole),
                                                       site.divisor_sizes[i], site.divisor_inverses[i])),
                    x);
            }
        }
        return number_operation(static_cast<Opcode>(operation), x, k);
    };
    // Argument i of a call site that takes part in arithmetic, from the
    // number x of its first local: with a number, or with the number of its
    // second local; false when that local holds no number.
    auto arithmetic_argument = [ this, &locals, number_type,
                                 argument_operation ](const MemberCallSite& site, const std::uint8_t i,
                                                      const float x, float& r) __attribute__((always_inline))
    {
        if (site.kinds[i] == MemberCallSite::local_number) {
            const std::uint8_t operation = site.operations[i];
            // The common "n - 1", without the generic operation's choice.
            r = operation == static_cast<std::uint8_t>(Opcode::sub) ||
                        operation == static_cast<std::uint8_t>(Opcode::sub_number)
                    ? x - site.numbers[i]
                    : argument_operation(site, i, operation, x, site.numbers[i]);
            return true;
        }
        const ScriptValue& second = locals.at(frame_base_ + site.second_locals[i]);
        if (second.type() != number_type) {
            return false;
        }
        const float inner = argument_operation(site, i, site.inner_operations[i],
                                               ClassNumber::from_payload(second.payload()), site.numbers[i]);
        r = number_operation(static_cast<Opcode>(site.operations[i]), x, inner);
        return true;
    };
    // Pushes the simple arguments of a call site on the local stack, each
    // evaluated as its instructions would when its locals hold no reference,
    // or a number where they take part in arithmetic; false, with the
    // arguments pushed so far given back, when one does not. The caller made
    // sure that the locals read are valid and that the stack has room.
    auto push_simple_arguments =
        [ this, &locals, number_type, instance_type, &instance_records,
          arithmetic_argument ](const MemberCallSite& site) __attribute__((always_inline))
    {
        const std::uint32_t arguments_base = locals.size();
        for (std::uint8_t i = 0; i < site.count; ++i) {
            const MemberCallSite::Kind kind = site.kinds[i];
            if (kind == MemberCallSite::number) {
                push_adopted(locals, number_type, ClassNumber::to_payload(site.numbers[i]));
                continue;
            }
            const ScriptValue& local = locals.at(frame_base_ + site.first_locals[i]);
            if (kind == MemberCallSite::local) {
                if (local.type() == instance_type) {
                    // The local holds the instance's record, so the copy's
                    // reference is never its first: it only counts.
                    push_adopted(locals, instance_type, local.payload());
                    instance_records.retain(local.payload());
                    continue;
                }
                if (local.type()->is_reference()) {
                    locals.cut(arguments_base);
                    return false;
                }
                locals.push(local);
                continue;
            }
            if (local.type() != number_type) {
                locals.cut(arguments_base);
                return false;
            }
            float r;
            if (!arithmetic_argument(site, i, ClassNumber::from_payload(local.payload()), r)) {
                locals.cut(arguments_base);
                return false;
            }
            push_adopted(locals, number_type, ClassNumber::to_payload(r));
        }
        return true;
    };
    // Makes argument i of a call site in place among arguments, evaluated
    // as its instructions would when its locals hold no reference, or a
    // number where they take part in arithmetic; false when it does not. The
    // caller made sure that the locals read are valid. The count of
    // arguments covers the last one that holds a reference (the others own
    // nothing to release), so that numbers are written without it.
    auto make_simple_argument = [ this, &locals, number_type, arithmetic_argument ](
        const MemberCallSite& site, VMInPlaceArguments& arguments, const std::uint8_t i)
        __attribute__((always_inline))
    {
        ScriptValue* const argument_values = arguments.at(0);
        const MemberCallSite::Kind kind = site.kinds[i];
        if (kind == MemberCallSite::number) {
            new (argument_values + i)
                ScriptValue(ScriptValue::adopt(number_type, ClassNumber::to_payload(site.numbers[i])));
            return true;
        }
        const ScriptValue& local = locals.at(frame_base_ + site.first_locals[i]);
        const ScriptClass* const local_type = local.type();
        if (kind == MemberCallSite::local) {
            if (local_type->is_reference()) {
                return false;
            }
            new (argument_values + i) ScriptValue(local);
            if (local_type->counted()) {
                arguments.count = i + 1u;
            }
            return true;
        }
        if (local_type != number_type) {
            return false;
        }
        float r;
        if (!arithmetic_argument(site, i, ClassNumber::from_payload(local.payload()), r)) {
            return false;
        }
        new (argument_values + i) ScriptValue(ScriptValue::adopt(number_type, ClassNumber::to_payload(r)));
        return true;
    };
    // The form of push_local a; member; simple arguments; call, whose
    // member cache says it calls container member M with as many arguments
    // as it takes (p points past the form's byte; the frame's values begin
    // at value_floor): the checks of local_member that this case needs, the
    // arguments, the member's common case inline and the result where the
    // instruction after the call wants it, with p moved there. False,
    // having done nothing, where local_member (or the instructions) should
    // run instead; the form goes back to local_member when the cache no
    // longer holds M.
    auto local_container_call = [&]<VMContainerMember M>(std::uint8_t * &p, const std::uint32_t value_floor)
        __attribute__((always_inline))
    {
        const MemberCache& cache = member_caches_[member_cache_at_[p + 1 - begin]];
        const std::uint32_t index = frame_base_ + p[0];
        if (cache.container_member != M) {
            p[-1] = local_member;
            return false;
        }
        // The room and the locals are as local_member checks them.
        if (index >= locals.size() || values.size() + 3 > ValueStack::capacity) {
            return false;
        }
        const ScriptValue& o = locals.at(index);
        if (o.type() != cpp_type) {
            return false;
        }
        LibraryHelper* const object = object_table[o.payload()];
        if (object == nullptr || object->handle != static_cast<std::int32_t>(o.payload()) ||
            object->known_member_serial != cache.key) {
            return false;
        }
        const MemberCallSite& site = *cache.site;
        constexpr std::uint8_t arity = container_member_arity(M);
        // Without arguments no local is read and no value made.
        if (arity != 0 && (frame_base_ + site.locals_read > locals.size() ||
                           locals.size() + arity > ValueStack::capacity)) {
            return false;
        }
        VMInPlaceArguments arguments;
        if constexpr (arity >= 1) {
            if (!make_simple_argument(site, arguments, 0)) {
                return false;
            }
        }
        if constexpr (arity >= 2) {
            if (!make_simple_argument(site, arguments, 1)) {
                return false;
            }
        }
        ScriptValue* const result = values.free_slot();
        if (!run_container_member(M, object, arguments.at(0), result)) {
            return false;
        }
        std::uint8_t* const call_address = begin + site.call_at;
        constexpr bool void_result = M == VMContainerMember::vector_set ||
                                     M == VMContainerMember::vector_push_back ||
                                     M == VMContainerMember::map_insert;
        if (site.after == MemberCallSite::drop) {
            if constexpr (void_result) {
                // Nothing to release: the result is void.
                p = call_address + 3;
                return true;
            }
            const ScriptValue gone = ScriptValue::adopt(result->type(), result->payload());
            p = call_address + 3;
            return true;
        }
        const ScriptClass* const type = result->type();
        std::uint8_t* next = call_address + 2;
        if (site.after == MemberCallSite::deref &&
            (type == number_type || type == boolean_type || type == void_type)) {
            ++next;
        }
        if constexpr (M == VMContainerMember::vector_get || M == VMContainerMember::vector_size ||
                      M == VMContainerMember::map_get) {
            if (type == number_type && next < end && values.size() > value_floor &&
                result[-1].type() == number_type) {
                // A number on top of the frame that the result meets at once
                // in an add (of a local's update, as in "s := s + v.get(i)")
                // or in a loop's "i < v.size()".
                ScriptValue& below = result[-1];
                const float x = ClassNumber::from_payload(below.payload());
                const float y = ClassNumber::from_payload(result->payload());
                if (*next == static_cast<std::uint8_t>(Opcode::add)) {
                    new (&below) ScriptValue(ScriptValue::adopt(number_type, ClassNumber::to_payload(x + y)));
                    p = next + 1;
                    return true;
                }
                if (*next == add_assign && values.size() > value_floor + 1) {
                    // As add_assign stores the sum, over a local that holds
                    // nothing to release (a release could run other code).
                    const ScriptValue& target = result[-2];
                    if (target.type() == local_ref_type && target.payload() < locals.size() &&
                        !locals.at(target.payload()).type()->counted()) {
                        values.drop_plain(2);
                        new (&locals.at(target.payload())) ScriptValue(ClassNumber::make_value(x + y));
                        p = next + 2;
                        return true;
                    }
                }
                if (*next == fused_compare_branch) {
                    values.drop_plain(1);
                    take_branch(p, x < y, next + 1);
                    return true;
                }
            }
        }
        values.push_made();
        p = next;
        return true;
    };
    auto current_instance = [&]() -> std::uint32_t {
        ScriptedClassBase* cls = current_class_;
        if (cls == nullptr || cls->current_instance < 0 ||
            !cls->instance_alive(static_cast<std::uint32_t>(cls->current_instance))) {
            malformed("No current class instance");
        }
        return static_cast<std::uint32_t>(cls->current_instance);
    };

    // Fills a member instruction's cache from the member that o (a native
    // object or scripted instance) just answered, now on top of the stack.
    // The names the value itself answers ("extension", "member") and members
    // found through "super" are not cached.
    auto remember_member = [this, &values, cpp_type, instance_type, &instance_records,
                            alive](MemberCache& cache, const ScriptValue& o, idstring name) {
        static const idstring extension("extension");
        static const idstring member_name("member");
        cache.key = 0;
        cache.direct = nullptr;
        cache.container_member = VMContainerMember::none;
        if (name == extension || name == member_name) {
            return;
        }
        if (o.type() == cpp_type) {
            LibraryHelper* object = LibraryHelper::object_of(o.payload());
            if (object == nullptr || object->handle != static_cast<std::int32_t>(o.payload())) {
                return;
            }
            MemberTable* table = object->member_set();
            object->known_member_serial = table != nullptr ? table->serial() : 0;
            const std::int32_t at = table != nullptr ? table->find(name) : -1;
            if (at < 0 || table->value_at(at) == nullptr) {
                return;
            }
            // An adapter's member value is the adapter's type with the
            // object's handle; anything else is looked up every time.
            auto* adapter = dynamic_cast<TMFactoryBase*>(table->value_at(at));
            const ScriptValue& result = values.top();
            if (adapter == nullptr || result.type() != static_cast<ScriptClass*>(adapter) ||
                result.payload() != o.payload()) {
                return;
            }
            cache.key = table->serial();
            cache.result = adapter;
            if (cache.call_site != 0 &&
                member_call_sites_[cache.call_site - 1].count >= adapter->direct_arity()) {
                cache.direct = adapter->direct_call();
                cache.container_member = container_member_of(cache.direct);
            }
        } else if (o.type() == instance_type) {
            const InstanceRecord& record = instance_records[o.payload()];
            if (!alive(record.program_entry)) {
                return;
            }
            const std::int32_t at = record.cls->member_index.find(name);
            if (at < 0) {
                return;
            }
            cache.key = record.cls->serial;
            cache.index = static_cast<std::uint32_t>(record.cls->member_index.value_at(at));
        }
    };

    // The native frame of this loop stays where it is for every call the
    // loop runs itself.
    const bool stack_low = native_stack_low();
    // The depth from which a call of a function of this program overflows:
    // none is made when the native stack runs low already.
    const std::uint32_t depth_limit = stack_low ? 0 : max_frame_depth;
    static_assert(MemberCallSite::max_arguments <= max_in_place_arguments);

    try {
        for (;;) {
            if (Checked && pc >= end) {
                error_position = pc;
                malformed("Code out of bounds");
            }
            const std::uint8_t* const op_address = pc;
            std::uint8_t op = *pc++;
            error_position = pc;
            if (Checked && step_limit_ != 0 && ++steps_used_ > step_limit_) {
                throw TSError("Script step limit exceeded");
            }
            if (Checked && op >= opcode_count) {
                // The checked loop runs each instruction of a specialised
                // form on its own, so that each counts as a step. In a block
                // that was not verified the byte is no opcode.
                op = verified_ ? original_opcode(op) : 0xFF;
            }
            // Dispatch through a table of label addresses (GCC's labels as
            // values). Every "break" of an instruction leaves the block for
            // the next instruction, as it would leave a switch.
            do {
                goto* dispatch[op];
            op_return_:
                if (frames.size() == frames_begin) {
                    return;
                }
                {
                    // The end of a call made inside this loop: as a native
                    // call of the callee leaves it, its first value (never a
                    // reference) is the result.
                    const std::uint32_t target = floor + 1;
                    if (values.size() >= target) {
                        ScriptValue& first = values.at(target - 1);
                        if (first.type()->is_reference()) {
                            first = first.make_value();
                        }
                    }
                    if (values.size() != target) {
                        values.resize(target);
                    }
                }
            return_to_caller : {
                // The result, the frame's only value, stays where it is: on
                // top of the caller's values.
                ScriptFrame& frame = frames.back();
                locals.cut(frame_base_);
                frame_base_ = frame.caller_base;
                --s.frame_depth;
                if (frame.method_class != nullptr) {
                    frame.method_class->current_instance = frame.caller_instance;
                }
                current_class_ = frame.caller_class;
                floor = frame.caller_floor;
                pc = frame.return_pc;
                error_position = frame.return_pc - 1;
                const std::uint32_t positions_before = frame.positions_before;
                if (frame.callee.type() == void_type) {
                    // A call that holds no callee (a global function of
                    // this program, which its own entry keeps).
                    frames.pop_plain();
                } else {
                    ScriptValue callee = std::move(frame.callee);
                    frames.pop_back();
                    if (callee.type() == function_type) {
                        // The function's reference, dropped without the type object's call.
                        programs.release(callee.release_ownership());
                    }
                }
                if (!Checked && *pc == static_cast<std::uint8_t>(Opcode::deref)) {
                    // A deref behind the call leaves a number, boolean or
                    // void as it is: it is passed over.
                    const ScriptClass* const type = values.top().type();
                    if (type == number_type || type == boolean_type || type == void_type) {
                        ++pc;
                    }
                }
                s.positions.set_size(positions_before);
                if (!Checked && *pc == static_cast<std::uint8_t>(Opcode::param) &&
                    locals.size() < ValueStack::capacity) {
                    // The result is an argument of the next call: the param
                    // behind the call runs here (the result is no reference).
                    ++pc;
                    error_position = pc;
                    locals.push(values.take());
                } else if (!Checked && (*pc == static_cast<std::uint8_t>(Opcode::pop) ||
                                        *pc == static_cast<std::uint8_t>(Opcode::discard))) {
                    // A call made for its effect: the pop behind it runs here.
                    ++pc;
                    error_position = pc;
                    values.pop();
                }
                break;
            }
            op_import: {
                const idstring name = read_name(pc);
                if (import_library_ == nullptr || !import_library_->has(name)) {
                    throw TSError("Script error: Cant find object to import (" + name.str() + ")");
                }
                globals_.push_back(import_library_->get(name));
                break;
            }
            op_var: {
                const idstring name = read_name(pc);
                if (current_class_ != nullptr) {
                    current_class_->add_variable(name);
                } else {
                    globals_.emplace_back();
                }
                break;
            }
            op_function: {
                const std::uint32_t entry = read_u32(pc);
                const idstring name = read_name(pc);
                if (entry >= code_size_) {
                    malformed("Jump out of code");
                }
                if (current_class_ != nullptr) {
                    current_class_->add_method(entry, name);
                } else {
                    export_index_.push_back(name, static_cast<std::int32_t>(globals_.size()));
                    const std::uint32_t slot = new_entry(entry);
                    globals_.push_back(ScriptValue::retained(function_class(), slot));
                    function_index_.push_back(name, static_cast<std::int32_t>(entry));
                }
                break;
            }
            op_begin_class: {
                const std::uint8_t* const definition = error_position;
                const idstring name = read_name(pc);
                all_classes_.push_back(std::make_unique<ScriptedClassBase>(name.str(), this));
                current_class_ = all_classes_.back().get();
                current_class_->definition = definition;
                export_index_.push_back(name, static_cast<std::int32_t>(globals_.size()));
                const std::uint32_t slot = new_entry(reinterpret_cast<std::uintptr_t>(current_class_));
                globals_.push_back(ScriptValue::retained(class_factory_class(), slot));
                break;
            }
            op_end_class:
                if (current_class_ != nullptr) {
                    classes_.push_back(current_class_);
                }
                current_class_ = nullptr;
                break;
            op_push_number:
                push_adopted(values, number_type, ClassNumber::to_payload(read_f32(pc)));
                break;
            op_push_string: {
                const void* zero = std::memchr(pc, 0, static_cast<std::size_t>(end - pc));
                if (zero == nullptr) {
                    malformed("Truncated instruction");
                }
                const std::size_t length = static_cast<const std::uint8_t*>(zero) - pc;
                const std::size_t size = length + 1 < 5 ? 5 : length + 1;
                need(pc, size);
                std::string text(reinterpret_cast<const char*>(pc), length);
                pc += size;
                error_position = pc;
                values.push(ClassString::make_value(std::move(text)));
                break;
            }
            op_push_true:
                push_adopted(values, boolean_type, 1u);
                break;
            op_push_false:
                push_adopted(values, boolean_type, 0u);
                break;
            op_push_void:
                values.push(ScriptValue());
                break;
            op_push_this: {
                const std::uint32_t instance = current_instance();
                if (!Checked && values.size() == floor && frames.size() > frames_begin &&
                    (*pc == jump_to_return || *pc == static_cast<std::uint8_t>(Opcode::return_)) &&
                    (*frames.back().return_pc == static_cast<std::uint8_t>(Opcode::pop) ||
                     *frames.back().return_pc == static_cast<std::uint8_t>(Opcode::discard))) {
                    // "return this" of a call whose result its caller drops
                    // at once, as in "a.set(1, 2);": the value would take a
                    // record of the instance table and give it back as it
                    // was (the instance is alive, so its count never drops
                    // to 0 on the way). When that record holds no tag whose
                    // release would run now, the void value goes instead.
                    SlotTable<InstanceRecord>& records = instance_records;
                    const std::int32_t reused = records.free_head();
                    if (reused < 0 || records[static_cast<std::uint32_t>(reused)].tag.is_void()) {
                        push_adopted(values, void_type, 0u);
                        break;
                    }
                }
                values.push(make_instance_value(current_class_, instance));
                break;
            }
            op_push_global: {
                const std::uint16_t i = read_u16(pc);
                if (i >= globals_.size()) {
                    malformed("Invalid global index");
                }
                const ScriptValue& global = globals_[i];
                if (global.type() == function_type) {
                    // A function's reference, taken without the type object's call.
                    programs.retain(global.payload());
                    push_adopted(values, function_type, global.payload());
                    break;
                }
                values.push(global);
                break;
            }
            op_push_global_ref: {
                const std::uint16_t i = read_u16(pc);
                if (i >= globals_.size()) {
                    malformed("Invalid global index");
                }
                push_adopted(values, global_ref_.get(), i);
                break;
            }
            op_push_class: {
                const std::uint8_t i = read_u8(pc);
                if (const ScriptValue* const member = current_member(i)) {
                    values.push(*member);
                    break;
                }
                const std::uint32_t instance = current_instance();
                values.push(current_class_->member_value(i, instance));
                break;
            }
            op_push_class_ref: {
                const std::uint8_t i = read_u8(pc);
                const std::uint32_t instance = current_instance();
                (void)current_class_->member_slot(i, instance);
                push_adopted(values, member_ref_.get(), i);
                break;
            }
            op_push_local: {
                const std::uint32_t index = local_index(read_u8(pc));
                values.push(locals.at(index));
                break;
            }
            op_push_local_ref: {
                const std::uint32_t index = local_index(read_u8(pc));
                push_adopted(values, local_ref_.get(), index);
                break;
            }
            op_cnv_number: {
                need_values(floor, 1);
                const ScriptValue a = values.take();
                push_adopted(values, number_type, ClassNumber::to_payload(a.to_number()));
                break;
            }
            op_cnv_string: {
                need_values(floor, 1);
                const ScriptValue a = values.take();
                values.push(ClassString::make_value(a.to_string()));
                break;
            }
            op_cnv_boolean: {
                need_values(floor, 1);
                const ScriptValue a = values.take();
                push_adopted(values, boolean_type, a.to_boolean() ? 1u : 0u);
                break;
            }
            op_pop:
            op_discard:
                need_values(floor, 1);
                values.pop();
                break;
            // Two numbers on top: what the number type's operators answer,
            // without the calls, in place on the stack, each operation in a
            // handler of its own; anything else takes the general path.
            op_add:
                if (numbers_to_number(floor, [](float x, float y) { return x + y; })) {
                    break;
                }
                goto op_arithmetic;
            op_sub:
                if (numbers_to_number(floor, [](float x, float y) { return x - y; })) {
                    break;
                }
                goto op_arithmetic;
            op_mul:
                // As the number type multiplies: the right operand by the left.
                if (numbers_to_number(floor, [](float x, float y) { return y * x; })) {
                    break;
                }
                goto op_arithmetic;
            op_div:
                if (numbers_to_number(floor, [](float x, float y) { return x / y; })) {
                    break;
                }
                goto op_arithmetic;
            op_arithmetic: {
                need_values(floor, 2);
                {
                    // Two numbers: what the number type's operators answer,
                    // without the calls, in place on the stack.
                    const ScriptValue& a = values.at(values.size() - 2);
                    const ScriptValue& b = values.top();
                    if (a.type() == number_type && b.type() == number_type) {
                        const float r =
                            number_operation(static_cast<Opcode>(op), ClassNumber::from_payload(a.payload()),
                                             ClassNumber::from_payload(b.payload()));
                        values.drop_plain(1);
                        new (&values.top()) ScriptValue(ClassNumber::make_value(r));
                        break;
                    }
                }
                ScriptValue b = values.take();
                const ScriptValue a = values.take();
                if (a.type() == number_type && b.type() == number_type) {
                    // Two numbers: what the number type's operators answer,
                    // without the calls.
                    push_adopted(values, number_type, ClassNumber::to_payload(number_operation(
                        static_cast<Opcode>(op), ClassNumber::from_payload(a.payload()),
                        ClassNumber::from_payload(b.payload()))));
                    break;
                }
                ScriptValue r;
                switch (static_cast<Opcode>(op)) {
                case Opcode::add:
                    r = a.type()->add(a.payload(), std::move(b));
                    break;
                case Opcode::sub:
                    r = a.type()->subtract(a.payload(), std::move(b));
                    break;
                case Opcode::mul:
                    // A number on the left scales whatever multiplies by a number.
                    if (a.type() == ClassNumber::instance()) {
                        r = b.type()->multiply(b.payload(), a);
                    } else {
                        r = a.type()->multiply(a.payload(), std::move(b));
                    }
                    break;
                default:
                    r = a.type()->divide(a.payload(), std::move(b));
                    break;
                }
                values.push(std::move(r));
                break;
            }
            op_add_number:
                if (numbers_to_number(floor, [](float x, float y) { return x + y; })) {
                    break;
                }
                goto op_number_arithmetic;
            op_sub_number:
                if (numbers_to_number(floor, [](float x, float y) { return x - y; })) {
                    break;
                }
                goto op_number_arithmetic;
            op_mul_number:
                if (numbers_to_number(floor, [](float x, float y) { return x * y; })) {
                    break;
                }
                goto op_number_arithmetic;
            op_mod:
            op_div_number:
            op_number_arithmetic: {
                need_values(floor, 2);
                {
                    // Two numbers: what the number type's operators answer,
                    // without the calls, in place on the stack.
                    const ScriptValue& a = values.at(values.size() - 2);
                    const ScriptValue& b = values.top();
                    if (a.type() == number_type && b.type() == number_type) {
                        const float r =
                            number_operation(static_cast<Opcode>(op), ClassNumber::from_payload(a.payload()),
                                             ClassNumber::from_payload(b.payload()));
                        values.drop_plain(1);
                        new (&values.top()) ScriptValue(ClassNumber::make_value(r));
                        break;
                    }
                }
                const ScriptValue b = values.take();
                const ScriptValue a = values.take();
                if (a.type() == number_type && b.type() == number_type) {
                    push_adopted(values, number_type, ClassNumber::to_payload(number_operation(
                        static_cast<Opcode>(op), ClassNumber::from_payload(a.payload()),
                        ClassNumber::from_payload(b.payload()))));
                    break;
                }
                values.push(
                    ClassNumber::make_value(number_operation(static_cast<Opcode>(op), a.to_number(), b.to_number())));
                break;
            }
            op_negate: {
                need_values(floor, 1);
                const ScriptValue a = values.take();
                push_adopted(values, number_type, ClassNumber::to_payload(-a.to_number()));
                break;
            }
            op_fused_less: {
                // The fused lt, as below with its comparison known.
                float x, y;
                if (!numbers_on_top(floor, x, y)) {
                    op = static_cast<std::uint8_t>(Opcode::lt);
                    goto op_lt;
                }
                values.drop_plain(2);
                take_branch(pc, x < y, pc);
                break;
            }
            op_fused_compare: {
                // A comparison and the branch behind it. Two numbers compare
                // and branch here; anything else runs the comparison alone,
                // and the branch then runs as written.
                op = static_cast<std::uint8_t>(op - fused_compare_branch + static_cast<std::uint8_t>(Opcode::lt));
                if (values.size() < floor + 2) {
                    goto op_lt;
                }
                const ScriptValue& a = values.at(values.size() - 2);
                const ScriptValue& b = values.top();
                if (a.type() != number_type || b.type() != number_type) {
                    goto op_lt;
                }
                const float x = ClassNumber::from_payload(a.payload());
                const float y = ClassNumber::from_payload(b.payload());
                const bool r = compare_numbers(static_cast<Opcode>(op), a, b, x, y);
                // Numbers hold no reference: the entries are dropped as they are.
                values.drop_plain(2);
                take_branch(pc, r, pc);
                break;
            }
            op_local_number_arithmetic: {
                // push_local a; push_number k; <arithmetic>. A number in a
                // valid local is computed here; anything else runs the
                // instructions one by one.
                if (Checked) {
                    goto op_push_local;
                }
                const ScriptValue* const local = number_in_local(pc[0], 2);
                if (local == nullptr) {
                    goto op_push_local;
                }
                push_local_number_result(pc, number_operation(static_cast<Opcode>(original_opcode(pc[6])),
                                                              ClassNumber::from_payload(local->payload()),
                                                              f32_at(pc + 2)));
                break;
            }
            op_local_number_then_arithmetic:
            op_local_remainder_then_arithmetic : {
                // push_local a; push_number k; <arithmetic>; <arithmetic>:
                // with a number in a valid local and a number on top of the
                // frame's values, the top becomes top <second> (a <first>
                // k), as the instructions leave it; anything else runs them
                // one by one. The first arithmetic is a plain opcode; the
                // second may be the add of an add_assign or an add_return.
                if (Checked) {
                    goto op_push_local;
                }
                const ScriptValue* const local = number_in_local(pc[0], 2);
                const std::uint32_t size = values.size();
                if (local == nullptr || size < floor + 1 || values.at(size - 1).type() != number_type) {
                    goto op_push_local;
                }
                ScriptValue& top = values.at(size - 1);
                const float x = ClassNumber::from_payload(local->payload());
                const float k = f32_at(pc + 2);
                float r = 0.0f;
                bool done = false;
                if (op == local_remainder_then_arithmetic && local->payload() < 0x4B800000u) {
                    // A whole x from 0 below 2^24 (sign bit clear) by the
                    // form's whole k, as op_local_number_remainder takes it.
                    const auto whole = static_cast<std::uint32_t>(x);
                    if (static_cast<float>(whole) == x) {
                        const std::uint32_t d = static_cast<std::uint32_t>(k) & (small_divisor_limit - 1);
                        r = static_cast<float>(whole_remainder(whole, d, small_divisor_inverses[d]));
                        done = true;
                    }
                }
                if (!done) {
                    r = number_operation(static_cast<Opcode>(pc[6]), x, k);
                }
                const std::uint8_t second = pc[7] == add_assign || pc[7] == add_return
                                                ? static_cast<std::uint8_t>(Opcode::add)
                                                : pc[7];
                const float t = number_operation(static_cast<Opcode>(second),
                                                 ClassNumber::from_payload(top.payload()), r);
                new (&top) ScriptValue(ScriptValue::adopt(number_type, ClassNumber::to_payload(t)));
                pc += 8;
                break;
            }
            // The same with the operation known from the form.
            op_local_number_add: {
                if (Checked) {
                    goto op_push_local;
                }
                const ScriptValue* const local = number_in_local(pc[0], 2);
                if (local == nullptr) {
                    goto op_push_local;
                }
                push_local_number_result(pc, ClassNumber::from_payload(local->payload()) + f32_at(pc + 2));
                break;
            }
            op_local_number_sub: {
                if (Checked) {
                    goto op_push_local;
                }
                const ScriptValue* const local = number_in_local(pc[0], 2);
                if (local == nullptr) {
                    goto op_push_local;
                }
                push_local_number_result(pc, ClassNumber::from_payload(local->payload()) - f32_at(pc + 2));
                break;
            }
            op_local_number_remainder: {
                // A remainder by a whole k from 1 to 255 (see specialise):
                // a whole x from 0 below 2^24 (sign bit clear, so not -0 and
                // no NaN) has the remainder of its integer, positive or +0
                // as fmodf's; any other x takes the general remainder.
                if (Checked) {
                    goto op_push_local;
                }
                const ScriptValue* const local = number_in_local(pc[0], 2);
                if (local == nullptr) {
                    goto op_push_local;
                }
                const float x = ClassNumber::from_payload(local->payload());
                const float k = f32_at(pc + 2);
                const std::uint32_t bits = local->payload();
                if (bits < 0x4B800000u) {
                    const auto whole = static_cast<std::uint32_t>(x);
                    if (static_cast<float>(whole) == x) {
                        const std::uint32_t d = static_cast<std::uint32_t>(k) & (small_divisor_limit - 1);
                        push_local_number_result(
                            pc, static_cast<float>(whole_remainder(whole, d, small_divisor_inverses[d])));
                        break;
                    }
                }
                push_local_number_result(pc, number_modulo(x, k));
                break;
            }
            op_local_number_branch:
            op_local_local_branch: {
                // push_local a; push_number k or push_local b; <comparison>;
                // brif or brifn: two numbers compare and branch here.
                const std::uint32_t a_index = frame_base_ + pc[0];
                if (Checked || a_index >= locals.size() || values.size() + 2 > ValueStack::capacity) {
                    goto op_push_local;
                }
                const ScriptValue& a = locals.at(a_index);
                ScriptValue constant;
                const ScriptValue* b = &constant;
                std::uint8_t* next = pc + 1;
                if (op == local_number_branch) {
                    constant = ClassNumber::make_value(f32_at(pc + 2));
                    next += 5;
                } else {
                    const std::uint32_t b_index = frame_base_ + pc[2];
                    if (b_index >= locals.size()) {
                        goto op_push_local;
                    }
                    b = &locals.at(b_index);
                    next += 2;
                }
                if (a.type() != number_type || b->type() != number_type) {
                    goto op_push_local;
                }
                // The comparison may itself have been fused with its branch.
                const std::uint8_t compare = original_opcode(next[0]);
                const bool r = compare_numbers(static_cast<Opcode>(compare), a, *b,
                                               ClassNumber::from_payload(a.payload()),
                                               ClassNumber::from_payload(b->payload()));
                take_branch(pc, r, next + 1);
                break;
            }
            // The same with an lt, read from the form.
            op_local_local_less: {
                if (Checked) {
                    goto op_push_local;
                }
                const std::uint32_t a_index = frame_base_ + pc[0];
                const std::uint32_t b_index = frame_base_ + pc[2];
                if (a_index >= locals.size() || b_index >= locals.size() ||
                    values.size() + 2 > ValueStack::capacity) {
                    goto op_push_local;
                }
                const ScriptValue& a = locals.at(a_index);
                const ScriptValue& b = locals.at(b_index);
                if (a.type() != number_type || b.type() != number_type) {
                    goto op_push_local;
                }
                take_branch(pc, ClassNumber::from_payload(a.payload()) < ClassNumber::from_payload(b.payload()),
                            pc + 4);
                break;
            }
            op_local_number_less: {
                if (Checked) {
                    goto op_push_local;
                }
                const ScriptValue* const a = number_in_local(pc[0], 2);
                if (a == nullptr) {
                    goto op_push_local;
                }
                take_branch(pc, ClassNumber::from_payload(a->payload()) < f32_at(pc + 2), pc + 7);
                break;
            }
            op_local_number_update: {
                // push_local_ref a; push_local a; push_number k;
                // <arithmetic>; assign: a number in a valid local is
                // updated in place.
                const std::uint32_t index = frame_base_ + pc[0];
                if (Checked || index >= locals.size() || locals.at(index).type() != number_type ||
                    values.size() + 3 > ValueStack::capacity) {
                    goto op_push_local_ref;
                }
                const float k = f32_at(pc + 4);
                ScriptValue& slot = locals.at(index);
                const float r = number_operation(static_cast<Opcode>(original_opcode(pc[8])),
                                                 ClassNumber::from_payload(slot.payload()), k);
                // A number holds no reference: the slot is overwritten as it is.
                new (&slot) ScriptValue(ClassNumber::make_value(r));
                pc += 10;
                follow_loop_step(pc);
                break;
            }
            op_local_number_increment: {
                // local_number_update of an addition.
                const std::uint32_t index = frame_base_ + pc[0];
                if (Checked || index >= locals.size() || locals.at(index).type() != number_type ||
                    values.size() + 3 > ValueStack::capacity) {
                    goto op_push_local_ref;
                }
                ScriptValue& slot = locals.at(index);
                const float r = ClassNumber::from_payload(slot.payload()) + f32_at(pc + 4);
                new (&slot) ScriptValue(ClassNumber::make_value(r));
                pc += 10;
                follow_loop_step(pc);
                break;
            }
            op_local_local_update : {
                // push_local_ref a; push_local a; push_local b;
                // <arithmetic>; assign: a number in a valid local updated
                // in place by a number in another (or the same) valid
                // local. The arithmetic may be the add of an add_assign.
                const std::uint32_t index = frame_base_ + pc[0];
                const std::uint32_t other = frame_base_ + pc[4];
                if (Checked || index >= locals.size() || other >= locals.size() ||
                    values.size() + 3 > ValueStack::capacity) {
                    goto op_push_local_ref;
                }
                ScriptValue& slot = locals.at(index);
                const ScriptValue& b = locals.at(other);
                if (slot.type() != number_type || b.type() != number_type) {
                    goto op_push_local_ref;
                }
                const std::uint8_t arithmetic =
                    pc[5] == add_assign ? static_cast<std::uint8_t>(Opcode::add) : pc[5];
                const float r = number_operation(static_cast<Opcode>(arithmetic),
                                                 ClassNumber::from_payload(slot.payload()),
                                                 ClassNumber::from_payload(b.payload()));
                // A number holds no reference: the slot is overwritten as it is.
                new (&slot) ScriptValue(ClassNumber::make_value(r));
                pc += 7;
                break;
            }
            op_member_local_update: {
                // push_class_ref c; push_class c; push_local a;
                // <arithmetic>; assign: a number member of the current
                // instance updated in place by a number in a valid local.
                const std::uint32_t index = frame_base_ + pc[4];
                if (Checked || index >= locals.size() || values.size() + 3 > ValueStack::capacity) {
                    goto op_push_class_ref;
                }
                ScriptValue* const member = current_member(pc[0]);
                if (member == nullptr) {
                    goto op_push_class_ref;
                }
                ScriptValue& slot = *member;
                const ScriptValue& b = locals.at(index);
                if (slot.type() != number_type || b.type() != number_type) {
                    goto op_push_class_ref;
                }
                const float r = number_operation(static_cast<Opcode>(original_opcode(pc[5])),
                                                 ClassNumber::from_payload(slot.payload()),
                                                 ClassNumber::from_payload(b.payload()));
                new (&slot) ScriptValue(ClassNumber::make_value(r));
                pc += 7;
                break;
            }
            op_member_local_assign : {
                // push_class_ref c; push_local a; assign: a copy of a valid
                // local that holds no reference stored in a member of the
                // current instance, as the assignment through the member's
                // reference stores it (the old value released after).
                const std::uint32_t index = frame_base_ + pc[2];
                if (Checked || index >= locals.size() || values.size() + 2 > ValueStack::capacity) {
                    goto op_push_class_ref;
                }
                ScriptValue* const member = current_member(pc[0]);
                const ScriptValue& v = locals.at(index);
                if (member == nullptr || v.type()->is_reference()) {
                    goto op_push_class_ref;
                }
                *member = v;
                pc += 4;
                break;
            }
            op_local_ref_and_value: {
                // push_local_ref a; push_local a: the target of an
                // assignment and its value, as in "a := a + ...".
                const std::uint32_t index = frame_base_ + pc[0];
                if (Checked || index >= locals.size() || values.size() + 2 > ValueStack::capacity) {
                    goto op_push_local_ref;
                }
                values.push_adopted_in_room(local_ref_type, index);
                new (values.free_slot()) ScriptValue(locals.at(index));
                values.push_made();
                pc += 3;
                break;
            }
            op_local_param: {
                // push_local a; param: a copy of a valid local that holds
                // no reference becomes the next argument, without the trip
                // through the value stack.
                const std::uint32_t index = frame_base_ + pc[0];
                if (Checked || index >= locals.size() || locals.size() >= ValueStack::capacity ||
                    values.size() >= ValueStack::capacity || locals.at(index).type()->is_reference()) {
                    goto op_push_local;
                }
                locals.push(locals.at(index));
                pc += 2;
                error_position = pc;
                break;
            }
            op_local_return : {
                // push_local a; return (or a jump to one), in a call made
                // inside this loop with no values of its own: a copy of a
                // valid local that holds no reference is the result.
                const std::uint32_t index = frame_base_ + pc[0];
                if (Checked || frames.size() == frames_begin || index >= locals.size() ||
                    values.size() != floor || floor >= ValueStack::capacity ||
                    locals.at(index).type()->is_reference()) {
                    goto op_push_local;
                }
                new (values.free_slot()) ScriptValue(locals.at(index));
                values.push_made();
                pc = past_return(pc + 1);
                error_position = pc;
                goto return_to_caller;
            }
            op_add_return : {
                // add; return (or a jump to one), in a call made inside this
                // loop whose only values are two numbers: their sum is the
                // result.
                op = static_cast<std::uint8_t>(Opcode::add);
                if (Checked || frames.size() == frames_begin || values.size() != floor + 2) {
                    goto op_arithmetic;
                }
                const ScriptValue& a = values.at(floor);
                const ScriptValue& b = values.at(floor + 1);
                if (a.type() != number_type || b.type() != number_type) {
                    goto op_arithmetic;
                }
                set_top_number(ClassNumber::from_payload(a.payload()) +
                               ClassNumber::from_payload(b.payload()));
                pc = past_return(pc);
                error_position = pc;
                goto return_to_caller;
            }
            op_global_call: {
                // push_global g; simple arguments; call, where g holds a
                // function of this program: the arguments go straight to
                // the local stack and the function's frame is entered, as
                // the instructions would do it. The program's own entry of
                // the function keeps it while it runs, so no function value
                // is made. Anything else goes the way of the instructions.
                if (Checked) {
                    goto op_push_global;
                }
                const std::uint32_t g =
                    static_cast<std::uint32_t>(pc[0]) | (static_cast<std::uint32_t>(pc[1]) << 8);
                if (g >= globals_.size() || globals_[g].type() != function_type) {
                    goto op_push_global;
                }
                const ProgramEntry& entry = programs[globals_[g].payload()];
                const std::uintptr_t entry_offset = entry.object;
                const MemberCallSite& site = member_call_sites_[global_call_at_[op_address - begin]];
                if (entry.program != this || entry_offset >= code_size_ || s.frame_depth >= depth_limit ||
                    values.size() + 1 > ValueStack::capacity ||
                    locals.size() + site.count > ValueStack::capacity ||
                    s.positions.size() >= CallPositionStack::capacity) {
                    goto op_push_global;
                }
                // Each argument is evaluated as its instructions would when
                // its locals are valid, and hold no reference, or a number
                // where they take part in arithmetic; otherwise those passed
                // so far go again and the instructions run instead.
                if (frame_base_ + site.locals_read > locals.size()) {
                    goto op_push_global;
                }
                if (!push_simple_arguments(site)) {
                    goto op_push_global;
                }
                push_call_frame(begin + site.call_at);
                current_class_ = nullptr;
                frame_base_ = locals.size() - site.count;
                ++s.frame_depth;
                floor = values.size();
                pc = function_start(begin + entry_offset, site.count);
                break;
            }
            op_add_assign: {
                // add; assign: the sum of two numbers stored in the local
                // whose reference lies below them.
                op = static_cast<std::uint8_t>(Opcode::add);
                if (Checked || values.size() < floor + 3) {
                    goto op_add;
                }
                const std::uint32_t size = values.size();
                const ScriptValue& a = values.at(size - 2);
                const ScriptValue& b = values.at(size - 1);
                const ScriptValue& target = values.at(size - 3);
                if (a.type() != number_type || b.type() != number_type || target.type() != local_ref_type ||
                    target.payload() >= locals.size()) {
                    goto op_add;
                }
                const float r =
                    ClassNumber::from_payload(a.payload()) + ClassNumber::from_payload(b.payload());
                ScriptValue& slot = locals.at(target.payload());
                // Two numbers and a reference: none holds anything.
                values.drop_plain(3);
                // The old value is released after the store, as an
                // assignment releases it.
                ScriptClass* const old_type = slot.type();
                const std::uint32_t old_payload = slot.payload();
                new (&slot) ScriptValue(ClassNumber::make_value(r));
                if (old_type->counted()) {
                    old_type->release(old_payload);
                }
                ++pc;
                break;
            }
            op_resize_local_twice:
                // resize_local n; resize_local m (n >= m): the second alone.
                if (Checked || frame_base_ + pc[0] > ValueStack::capacity) {
                    goto op_resize_local;
                }
                locals.resize(frame_base_ + pc[2]);
                pc += 3;
                break;
            op_resize_local_jump:
                // resize_local n; bra: the jump taken at once.
                if (Checked) {
                    goto op_resize_local;
                }
                locals.resize(frame_base_ + pc[0]);
                pc += 1;
                follow_jump(pc);
                break;
            op_jump_to_return:
                // A jump to a return returns.
                if (Checked) {
                    goto op_bra;
                }
                pc = begin + u32_at(pc) + 1;
                error_position = pc;
                goto op_return_;
            op_member_cached: {
                // A member of a native object or scripted instance of the
                // kind this instruction met last: what the name resolved to
                // then is what it resolves to now.
                if (Checked || values.size() < floor + 1) {
                    goto op_member;
                }
                MemberCache& cache = member_caches_[member_cache_at_[op_address - begin]];
                ScriptValue& o = values.top();
                if (cache.key == 0) {
                    goto op_member;
                }
                if (o.type() == cpp_type) {
                    LibraryHelper* object = object_table[o.payload()];
                    if (object == nullptr || object->handle != static_cast<std::int32_t>(o.payload()) ||
                        object->known_member_serial != cache.key) {
                        goto op_member;
                    }
                    skip_name(pc);
                    // The member value holds the object's handle as the
                    // object value did: the reference passes to it.
                    new (&o) ScriptValue(ScriptValue::adopt(cache.result, o.payload()));
                    break;
                }
                if (o.type() == instance_type) {
                    const InstanceRecord& record = instance_records[o.payload()];
                    if (!alive(record.program_entry) || record.cls->serial != cache.key) {
                        goto op_member;
                    }
                    skip_name(pc);
                    ScriptValue member = record.cls->member_value(cache.index, record.instance);
                    const ScriptValue old = values.take();
                    values.push(std::move(member));
                    break;
                }
                goto op_member;
            }
            // The container member forms: each runs its member's common case
            // or, on any failed check, the general member of a local.
#define PELM_CONTAINER_FORM(label, member)                                                                   \
    label:                                                                                                   \
    if (local_container_call.template operator()<VMContainerMember::member>(pc, floor)) {                    \
        break;                                                                                               \
    }                                                                                                        \
    goto op_local_member;
                PELM_CONTAINER_FORM(op_local_vector_get, vector_get)
                PELM_CONTAINER_FORM(op_local_vector_set, vector_set)
                PELM_CONTAINER_FORM(op_local_vector_size, vector_size)
                PELM_CONTAINER_FORM(op_local_vector_push_back, vector_push_back)
                PELM_CONTAINER_FORM(op_local_map_get, map_get)
                PELM_CONTAINER_FORM(op_local_map_insert, map_insert)
                PELM_CONTAINER_FORM(op_local_map_has, map_has)
#undef PELM_CONTAINER_FORM
            op_local_member: {
                // push_local a; member: the member of a native object or
                // scripted instance in a local, through the member
                // instruction's cache, without the copy of the object value.
                // The room checked on the value stack is what a direct call
                // below needs; every other way needs less.
                const std::uint32_t index = frame_base_ + pc[0];
                if (Checked || index >= locals.size() || values.size() + 3 > ValueStack::capacity ||
                    pc[1] != member_cached) {
                    goto op_push_local;
                }
                const MemberCache& cache = member_caches_[member_cache_at_[pc + 1 - begin]];
                const ScriptValue& o = locals.at(index);
                if (cache.key == 0) {
                    goto op_push_local;
                }
                if (o.type() == cpp_type) {
                    LibraryHelper* object = object_table[o.payload()];
                    if (object == nullptr || object->handle != static_cast<std::int32_t>(o.payload()) ||
                        object->known_member_serial != cache.key) {
                        goto op_push_local;
                    }
                    if (cache.direct != nullptr) {
                        // A direct entry called with simple arguments: they
                        // are evaluated here from the operands the call site
                        // read from their instructions, and the entry runs
                        // with the object the local holds, without the member
                        // value. The arguments are evaluated as their
                        // instructions would, when their locals are valid and
                        // hold no references (a local in arithmetic holds a
                        // number) and neither stack could overflow on the way.
                        const MemberCallSite& site = *cache.site;
                        if (frame_base_ + site.locals_read <= locals.size() &&
                            locals.size() + site.count <= ValueStack::capacity) {
                            // The arguments are made in place; the count
                            // covers the last one that holds a reference (the
                            // others own nothing to release), so that numbers
                            // are written without it.
                            VMInPlaceArguments arguments;
                            ScriptValue* const argument_values = arguments.at(0);
                            // Each count has its own sequence, so that every
                            // argument's operands are at fixed places.
                            const auto make_argument = [&](const std::uint8_t i)
                                __attribute__((always_inline))
                            {
                                return make_simple_argument(site, arguments, i);
                            };
                            static_assert(MemberCallSite::max_arguments == 4);
                            bool ready;
                            switch (site.count) {
                            case 0:
                                ready = true;
                                break;
                            case 1:
                                ready = make_argument(0);
                                break;
                            case 2:
                                ready = make_argument(0) && make_argument(1);
                                break;
                            case 3:
                                ready = make_argument(0) && make_argument(1) && make_argument(2);
                                break;
                            default:
                                ready = make_argument(0) && make_argument(1) && make_argument(2) &&
                                        make_argument(3);
                                break;
                            }
                            if (ready) {
                                std::uint8_t* const call_address = begin + site.call_at;
                                // The result is made where it is pushed (the
                                // stack has room: see above).
                                ScriptValue* const result = values.free_slot();
                                if (run_container_member(cache.container_member, object, argument_values,
                                                         result)) {
                                    // A container member's common case, run
                                    // here: it runs no other code and cannot
                                    // fail, so no call position is needed.
                                    // Called with as many arguments as it
                                    // takes, it has its own form from now on.
                                    if (site.count == container_member_arity(cache.container_member)) {
                                        begin[op_address - begin] =
                                            container_member_form(cache.container_member);
                                    }
                                    if (site.after == MemberCallSite::drop) {
                                        const ScriptValue gone =
                                            ScriptValue::adopt(result->type(), result->payload());
                                        pc = call_address + 3;
                                    } else {
                                        const ScriptClass* const type = result->type();
                                        values.push_made();
                                        pc = call_address + 2;
                                        if (site.after == MemberCallSite::deref &&
                                            (type == number_type || type == boolean_type ||
                                             type == void_type)) {
                                            ++pc;
                                        }
                                    }
                                    error_position = pc;
                                    break;
                                }
                                pc = call_address + 2;
                                error_position = call_address + 1;
                                const std::uint32_t positions_before = s.positions.size();
                                s.positions.push(call_address);
                                new (result) ScriptValue(cache.direct(object, argument_values));
                                if (site.after == MemberCallSite::drop) {
                                    // Made for its effect: the result goes here.
                                    const ScriptValue gone = ScriptValue::adopt(result->type(), result->payload());
                                    ++pc;
                                    error_position = pc;
                                    s.positions.set_size(positions_before);
                                } else {
                                    const ScriptClass* const type = result->type();
                                    values.push_made();
                                    if (site.after == MemberCallSite::deref &&
                                        (type == number_type || type == boolean_type || type == void_type)) {
                                        ++pc;
                                        error_position = pc;
                                    }
                                    s.positions.set_size(positions_before);
                                }
                                break;
                            }
                        }
                    }
                    pc += 2;
                    skip_name(pc);
                    const ScriptClass::DirectCall direct = cache.result->direct_call();
                    if (*pc == static_cast<std::uint8_t>(Opcode::call) && pc[1] == 0 &&
                        direct != nullptr && cache.result->direct_arity() == 0) {
                        // Called at once without arguments, as in "v.size()":
                        // the direct entry runs with the object the local
                        // holds, and no member value is made.
                        const std::uint8_t* const call_address = pc;
                        pc += 2;
                        error_position = call_address + 1;
                        const std::uint32_t positions_before = s.positions.size();
                        s.positions.push(call_address);
                        // The result is made where it is pushed (the stack
                        // has room: see above).
                        ScriptValue* const result = values.free_slot();
                        new (result) ScriptValue(direct(object, nullptr));
                        if (*pc == static_cast<std::uint8_t>(Opcode::discard) ||
                            *pc == static_cast<std::uint8_t>(Opcode::pop)) {
                            // Made for its effect: the result goes here.
                            const ScriptValue gone = ScriptValue::adopt(result->type(), result->payload());
                            ++pc;
                            error_position = pc;
                            s.positions.set_size(positions_before);
                        } else {
                            const ScriptClass* const type = result->type();
                            values.push_made();
                            if (*pc == static_cast<std::uint8_t>(Opcode::deref) &&
                                (type == number_type || type == boolean_type || type == void_type)) {
                                ++pc;
                                error_position = pc;
                            }
                            s.positions.set_size(positions_before);
                        }
                        break;
                    }
                    LibraryHelper::retain_object_value(o.payload());
                    push_adopted(values, cache.result, o.payload());
                    break;
                }
                if (o.type() == instance_type) {
                    const InstanceRecord& record = instance_records[o.payload()];
                    if (!alive(record.program_entry) || record.cls->serial != cache.key) {
                        goto op_push_local;
                    }
                    const ScriptValue* member = record.cls->member_at(cache.index, record.instance);
                    if (cache.site != nullptr && member != nullptr) {
                        // The instance's own method, of this program, called
                        // at once with simple arguments, as in "c.add(i % 3)":
                        // the arguments go straight to the local stack and the
                        // method's frame is entered, as the call instruction
                        // would enter it with the member's method value. The
                        // frame needs only the method's class, instance and
                        // entry, and the instance stays held by the local, so
                        // no method value is made. Anything else (a method
                        // value of another instance in a member, which only
                        // a held value would keep) goes the way of the
                        // instructions.
                        // A method record of the instance's class was made
                        // with the program entry of the instance's record,
                        // found alive above.
                        const MemberCallSite& site = *cache.site;
                        if (member->type() == method_type) {
                            const MethodRecord method = method_records[member->payload()];
                            if (method.cls == record.cls && method.instance == record.instance &&
                                method.cls->program == this && method.entry < code_size_ &&
                                s.frame_depth < depth_limit &&
                                locals.size() + site.count <= ValueStack::capacity &&
                                s.positions.size() < CallPositionStack::capacity &&
                                frame_base_ + site.locals_read <= locals.size() &&
                                push_simple_arguments(site)) {
                                ScriptFrame& frame = push_call_frame(begin + site.call_at);
                                frame.method_class = method.cls;
                                frame.caller_instance = method.cls->current_instance;
                                method.cls->current_instance = method.instance;
                                current_class_ = method.cls;
                                frame_base_ = locals.size() - site.count;
                                ++s.frame_depth;
                                floor = values.size();
                                pc = function_start(begin + method.entry, site.count);
                                break;
                            }
                        }
                        // Looked up again after the arguments that were made
                        // and dropped.
                        member = record.cls->member_at(cache.index, record.instance);
                    }
                    pc += 2;
                    skip_name(pc);
                    if (member == nullptr) {
                        record.cls->throw_bad_member_index();
                    }
                    if (member->type() == number_type && values.size() > floor &&
                        values.top().type() == number_type && end - pc >= 2) {
                        // A number member met at once (past a deref, which
                        // leaves it as it is) by an add, sub or mul with a
                        // number below it, as in "x * p.x": the operation
                        // runs here, as its instruction would.
                        std::uint8_t* next = pc;
                        if (*next == static_cast<std::uint8_t>(Opcode::deref)) {
                            ++next;
                        }
                        ScriptValue& below = values.top();
                        const float x = ClassNumber::from_payload(below.payload());
                        const float y = ClassNumber::from_payload(member->payload());
                        float r;
                        if (*next == static_cast<std::uint8_t>(Opcode::mul)) {
                            r = y * x;
                        } else if (*next == static_cast<std::uint8_t>(Opcode::add)) {
                            r = x + y;
                        } else if (*next == static_cast<std::uint8_t>(Opcode::sub)) {
                            r = x - y;
                        } else {
                            values.push(*member);
                            break;
                        }
                        new (&below) ScriptValue(ScriptValue::adopt(number_type, ClassNumber::to_payload(r)));
                        pc = next + 1;
                        break;
                    }
                    values.push(*member);
                    break;
                }
                goto op_push_local;
            }
            op_lt:
            op_le:
            op_eq:
            op_ge:
            op_gt:
            op_ne: {
                need_values(floor, 2);
                const ScriptValue b = values.take();
                const ScriptValue a = values.take();
                bool r = false;
                if (a.type() == number_type && b.type() == number_type) {
                    // The same answers as through the number type's less.
                    const float x = ClassNumber::from_payload(a.payload());
                    const float y = ClassNumber::from_payload(b.payload());
                    r = compare_numbers(static_cast<Opcode>(op), a, b, x, y);
                    push_adopted(values, boolean_type, r ? 1u : 0u);
                    break;
                }
                switch (static_cast<Opcode>(op)) {
                case Opcode::lt:
                    r = a.less(b);
                    break;
                case Opcode::le:
                    r = !b.less(a);
                    break;
                case Opcode::eq:
                    r = a.same(b) || (!a.less(b) && !b.less(a));
                    break;
                case Opcode::ge:
                    r = !a.less(b);
                    break;
                case Opcode::gt:
                    r = b.less(a);
                    break;
                default:
                    r = a.less(b) || b.less(a);
                    break;
                }
                push_adopted(values, boolean_type, r ? 1u : 0u);
                break;
            }
            op_resize_local:
                locals.resize(frame_base_ + read_u8(pc));
                break;
            op_assign: {
                need_values(floor, 2);
                ScriptValue v = values.take();
                const ScriptValue t = values.take();
                if (v.type()->is_reference()) {
                    v = v.make_value();
                }
                if (t.type() == local_ref_type) {
                    // What the local reference's assign does, without the call.
                    if (t.payload() >= locals.size()) {
                        throw TSError("Internal error: Invalid reference");
                    }
                    locals.at(t.payload()) = std::move(v);
                    break;
                }
                t.type()->assign(t.payload(), std::move(v));
                break;
            }
            op_bra:
                jump(pc, read_u32(pc));
                break;
            op_brif:
            op_brifn: {
                const std::uint32_t target = read_u32(pc);
                need_values(floor, 1);
                const ScriptValue c = values.take();
                if (c.to_boolean() == (static_cast<Opcode>(op) == Opcode::brif)) {
                    jump(pc, target);
                }
                break;
            }
            op_member: {
                const idstring name = read_name(pc);
                need_values(floor, 1);
                const ScriptValue o = values.take();
                values.push(o.member(name, true));
                if (!Checked && *op_address == member_cached) {
                    remember_member(member_caches_[member_cache_at_[op_address - begin]], o, name);
                }
                break;
            }
            op_call: {
                const std::uint8_t n = read_u8(pc);
                need_values(floor, 1);
                if (locals.size() - frame_base_ < n) {
                    malformed("Invalid argument count");
                }
                const std::uint32_t positions_before = s.positions.size();
                s.positions.push(op_address);
                ScriptValue callee = values.take();
                // A function or method of this program runs in this loop.
                ScriptedClassBase* method_cls = nullptr;
                std::uint32_t method_instance = 0;
                std::uint32_t entry_offset = 0;
                bool inside = false;
                if (callee.type() == function_type) {
                    const ProgramEntry entry = programs[callee.payload()];
                    if (entry.program == this) {
                        entry_offset = static_cast<std::uint32_t>(entry.object);
                        inside = true;
                    }
                } else if (callee.type() == method_type) {
                    const MethodRecord record = method_records[callee.payload()];
                    if (alive(record.program_entry) && record.cls->program == this) {
                        method_cls = record.cls;
                        method_instance = record.instance;
                        entry_offset = record.entry;
                        inside = true;
                    }
                }
                if (inside) {
                    const std::uint8_t* entry = begin + (entry_offset < code_size_ ? entry_offset : 0);
                    if (entry_offset >= code_size_) {
                        throw VMError("Internal error: Jump out of code", entry);
                    }
                    if (s.frame_depth >= depth_limit || values.size() + 1 > ValueStack::capacity) {
                        throw VMError("Script stack overflow", entry);
                    }
                    // The frame of the call: the n arguments on the local
                    // stack become the callee's first locals.
                    ScriptFrame& frame =
                        frames.push(pc, frame_base_, floor, values.size(), positions_before, current_class_);
                    frame.method_class = method_cls;
                    frame.callee = std::move(callee);
                    if (method_cls != nullptr) {
                        frame.caller_instance = method_cls->current_instance;
                        method_cls->current_instance = method_instance;
                    }
                    current_class_ = method_cls;
                    frame_base_ = locals.size() - n;
                    ++s.frame_depth;
                    floor = values.size();
                    pc = Checked ? begin + entry_offset : function_start(begin + entry_offset, n);
                    break;
                }
                ScriptClass* const callee_type = callee.type();
                LibraryHelper* const direct_object =
                    callee_type->direct_call() != nullptr && n >= callee_type->direct_arity() &&
                            n <= max_in_place_arguments
                        ? LibraryHelper::object_of(callee.payload())
                        : nullptr;
                if (direct_object != nullptr) {
                    // A native member with a direct entry, of an object that
                    // is alive: the member's own work, without the member
                    // value's checks and argument conversions. The arguments
                    // stay on the local stack for the call (an error leaves
                    // them to the unwinding) and go after it, in order.
                    const std::uint32_t base = locals.size() - n;
                    ScriptValue result = callee_type->direct_call()(direct_object, &locals.at(base));
                    if (!Checked && (*pc == static_cast<std::uint8_t>(Opcode::discard) ||
                                     *pc == static_cast<std::uint8_t>(Opcode::pop))) {
                        // A call made for its effect: the result that
                        // instruction would take goes here (verified code
                        // only, where every instruction need not count).
                        ++pc;
                        error_position = pc;
                    } else {
                        const ScriptClass* const type = result.type();
                        values.push(std::move(result));
                        if (!Checked && *pc == static_cast<std::uint8_t>(Opcode::deref) &&
                            (type == number_type || type == boolean_type || type == void_type)) {
                            // A deref leaves these as they are: it is passed over.
                            ++pc;
                            error_position = pc;
                        }
                    }
                    s.positions.set_size(positions_before);
                    // Most arguments were moved into the member or hold
                    // nothing: only those that hold a reference are released.
                    for (std::uint32_t i = base; i < base + n; ++i) {
                        ScriptValue& argument = locals.at(i);
                        if (argument.type()->counted()) {
                            const ScriptValue gone = std::move(argument);
                        }
                    }
                    locals.drop_plain(n);
                } else if (callee_type->calls_in_place() && n <= max_in_place_arguments) {
                    // The arguments move to a buffer here, in order, and are
                    // released in that order after the call, as from the
                    // argument vector.
                    VMInPlaceArguments arguments;
                    arguments.take_from(locals, n);
                    ScriptValue result = callee.type()->call_in_place(callee.payload(), arguments.at(0), n);
                    values.push(std::move(result));
                    s.positions.set_size(positions_before);
                } else {
                    ArgumentScope scope(s);
                    ScriptValueVector& args = scope.args();
                    const std::uint32_t base = locals.size() - n;
                    for (std::uint32_t i = base; i < base + n; ++i) {
                        args.push_back(std::move(locals.at(i)));
                    }
                    locals.resize(base);
                    // The callee stays held by this instruction while it runs.
                    ScriptValue result = callee.type()->call(callee.payload(), args);
                    values.push(std::move(result));
                    // Back to the count before the call: this removes the
                    // call's own entry and any that an error inside the
                    // callee left and native code then caught.
                    s.positions.set_size(positions_before);
                }
                // After the arguments, as the callee's own release would.
                if (callee.type()->holds_object_handle()) {
                    LibraryHelper::release_object_value(callee.release_ownership());
                }
                break;
            }
            op_param: {
                need_values(floor, 1);
                ScriptValue v = values.take();
                if (v.type()->is_reference()) {
                    v = v.make_value();
                }
                locals.push(std::move(v));
                break;
            }
            op_deref: {
                need_values(floor, 1);
                {
                    // Numbers, booleans and void are their own value.
                    const ScriptClass* const type = values.top().type();
                    if (type == number_type || type == boolean_type || type == void_type) {
                        break;
                    }
                }
                const ScriptValue a = values.take();
                values.push(a.make_value());
                break;
            }
            op_invalid:
                throw TSError("Internal error: Invalid opcode");
            } while (false);
        }
    } catch (const TSError& error) {
        unwind_frames(frames_begin);
        throw VMError(error.what(), error_position);
    } catch (...) {
        unwind_frames(frames_begin);
        throw;
    }
}

// Leaves the calls made inside a loop instance that an error passes, innermost
// first, as each native call's frame would: the values and locals it pushed
// go, the caller's frame base, class and instance come back.
void ScriptVM::unwind_frames(std::uint32_t frames_begin)
{
    VMState& s = state();
    ScriptFrameStack& frames = s.frames;
    while (frames.size() > frames_begin) {
        ScriptFrame& frame = frames.back();
        if (s.values.size() > frame.floor) {
            s.values.resize(frame.floor);
        }
        s.locals.resize(frame_base_);
        frame_base_ = frame.caller_base;
        --s.frame_depth;
        if (frame.method_class != nullptr) {
            frame.method_class->current_instance = frame.caller_instance;
        }
        current_class_ = frame.caller_class;
        frames.pop_back();
    }
}

// ---------------------------------------------------------------- native entry

namespace {

// Runs a call into scripts from native code: the call-position count is 0
// for the call and comes back after a normal return; a VMError becomes a
// ScriptRuntimeError with the "file(line): message" text.
template <typename Call> ScriptValue call_from_native(const Call& call)
{
    CallPositionStack& positions = ScriptVM::call_positions();
    const std::uint32_t saved_count = positions.size();
    std::vector<const std::uint8_t*> saved;
    saved.reserve(saved_count);
    for (std::uint32_t i = 0; i < saved_count; ++i) {
        saved.push_back(positions.at(i));
    }
    positions.set_size(0);
    try {
        ScriptValue result = call();
        positions.restore(saved.data(), saved_count);
        return result;
    } catch (const VMError& error) {
        // The positions the error left stay readable for the stack text.
        throw ScriptRuntimeError(describe_vm_error(error));
    }
}

ScriptValue call_from_native(ScriptVM& vm, idstring name, const ScriptValueVector& args)
{
    return call_from_native([&] { return vm.call_function(name, args); });
}

} // namespace

const ScriptVM::ScriptedClassBase* ScriptVM::scripted_class(const ScriptValue& value)
{
    if (value.type() == instance_class()) {
        const InstanceRecord& record = instance_table()[value.payload()];
        return program_alive(record.program_entry) ? record.cls : nullptr;
    }
    if (value.type() == class_factory_class()) {
        const ProgramEntry& entry = program_table()[value.payload()];
        return entry.program != nullptr ? reinterpret_cast<const ScriptedClassBase*>(entry.object) : nullptr;
    }
    return nullptr;
}

ScriptValue call_script_value(const ScriptValue& function, const ScriptValueVector& args)
{
    return call_from_native([&] { return function.invoke(args); });
}

ScriptValue call_script_function(ScriptVM& vm, idstring name)
{
    return call_from_native(vm, name, ScriptValueVector());
}

ScriptValue call_script_function(ScriptVM& vm, idstring name, float a, float b)
{
    ScriptValueVector args;
    args.reserve(2);
    args.push_back(ClassNumber::make_value(a));
    args.push_back(ClassNumber::make_value(b));
    return call_from_native(vm, name, args);
}

} // namespace tvx::script
