// The virtual machine of one loaded script program. The run-time environment
// creates one per program with the library its imports resolve through,
// hands it the program's code block and runs the top-level code once (run);
// that code declares the imports, globals, functions and classes. Native
// code then calls global functions by name (call_function), and other
// programs reach the program as a library whose exports are its global
// functions and classes.
//
// All programs share the process-wide value, local and call-position stacks.
// Programs, functions, classes, instances and methods are script values; each
// keeps working, in a reduced way, after its program has been destroyed.
//
// The code block must stay alive and writable while the VM lives (name
// operands are interned and rewritten in place on first execution). The
// interpreter verifies the block once when it is loaded; a block that passes
// runs without per-instruction bounds checks, any other runs with every
// operand, index and jump target checked: a malformed block fails with a
// VMError, never a crash.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "script/strings/idstring_index.h"
#include "script/library.h"
#include "script/slot_table.h"
#include "script/vm_stacks.h"

namespace tvx::script {

// The members of the script library's vector and map whose common cases
// run inline in the interpreter (ScriptVector::get_at_number and the
// like), known by their direct entries.
enum class VMContainerMember : std::uint8_t
{
    none,
    vector_get,
    vector_set,
    vector_size,
    vector_push_back,
    map_get,
    map_insert,
    map_has
};

class ScriptVM : public Library
{
  public:
    class ScriptedClassBase;

    // Entries of the program handle table: the program (null once destroyed)
    // and a code offset (function) or a class (class entry).
    struct ProgramEntry
    {
        ScriptVM* program = nullptr;
        std::uintptr_t object = 0;
    };

    struct MethodRecord
    {
        ScriptedClassBase* cls = nullptr;
        std::uint32_t instance = 0;
        std::uint32_t program_entry = 0;
        std::uint32_t entry = 0;
    };

    struct InstanceRecord
    {
        ScriptedClassBase* cls = nullptr;
        std::uint32_t instance = 0;
        std::uint32_t program_entry = 0;
        ScriptValue tag;
    };

    // A class defined by a program: member kinds (0 variable, 1 method), a
    // member index, method entry offsets and the table of its instances.
    class ScriptedClassBase
    {
      public:
        ScriptedClassBase(const std::string& name, ScriptVM* program);
        virtual ~ScriptedClassBase();

        void add_variable(idstring name);
        void add_method(std::uint32_t offset, idstring name);
        // A new instance: void variables, a bound method value per method.
        ScriptValue instantiate();
        // Runs a method with the instance as the current one.
        ScriptValue invoke_method(std::uint32_t instance, std::uint32_t offset,
                                  const ScriptValueVector& args);
        // Every member of the instance becomes void.
        virtual void clear_instance(std::uint32_t instance);
        void release_instance(std::uint32_t instance);
        void retain_instance(std::uint32_t instance) { instances.retain(instance); }
        // A copy of member index of the instance (TSError for bad indexes).
        ScriptValue member_value(std::uint32_t index, std::uint32_t instance)
        {
            return member_slot(index, instance);
        }
        ScriptValue& member_slot(std::uint32_t index, std::uint32_t instance)
        {
            ScriptValue* const member = member_at(index, instance);
            if (member == nullptr) {
                throw_bad_member_index();
            }
            return *member;
        }
        // Member index of a live instance, or null. A dead instance holds no
        // members (its storage is emptied as its count drops to 0 and filled
        // only as the slot is reused), so one check of the index against its
        // storage answers both questions.
        ScriptValue* member_at(std::uint32_t index, std::uint32_t instance)
        {
            if (!instances.contains(instance)) {
                return nullptr;
            }
            std::vector<ScriptValue>& members = instances[instance];
            return index < members.size() ? members.data() + index : nullptr;
        }
        [[noreturn]] static void throw_bad_member_index();
        bool instance_alive(std::uint32_t instance) const
        {
            return instances.contains(instance) && instances.count(instance) > 0;
        }

        std::int64_t current_instance = -1;
        ScriptVM* program;
        // The position of the instruction that begins the class in its
        // program's code; null until it has run.
        const std::uint8_t* definition = nullptr;
        std::string name;
        std::vector<std::int32_t> member_kinds;
        IdstringIndex member_index;
        std::vector<std::uint32_t> method_entries;
        SlotTable<std::vector<ScriptValue>> instances;
        // In the order classes are made; shared with native member tables
        // (next_member_set_serial), never given twice.
        std::uint64_t serial;
    };

    explicit ScriptVM(Library* import_library);
    ScriptVM(const ScriptVM&) = delete;
    ScriptVM& operator=(const ScriptVM&) = delete;
    ~ScriptVM() override;

    // Runs the top-level code of the block (code_size bytes, kept and
    // patched in place). A block that fails the verifier still runs, with every
    // read checked. A script error escapes as VMError; the value stack
    // is back at its height before the call.
    //
    // Entering the VM while no script frame is active discards the
    // call positions an earlier error left; an error leaves the positions of
    // the calls it passed through readable until then.
    void run(std::uint8_t* code, std::size_t code_size);

    // Runs a global function with the arguments and answers its result (the
    // void value when the name is no global function, and nothing runs).
    ScriptValue call_function(idstring name, const ScriptValueVector& args);
    bool has_global(idstring name);

    bool has(idstring name) override;
    ScriptValue script_value() override;
    ScriptValue get(idstring name) override;
    void instance_counts(InstanceCounts& counts) override;

    // Runs the function at a code offset with no current class and answers
    // its result (the call of a function value).
    ScriptValue call_at(std::uint32_t offset, const ScriptValueVector& args);

    // Runs code from offset in a new frame with the arguments, leaving exactly
    // `results` (0 or 1) values on the value stack. When an error leaves the
    // frame, the value stack is back at its height on entry instead, so that
    // native code that catches the error finds the stack as it left it.
    void execute(std::uint32_t offset, const ScriptValueVector& args, std::uint32_t results);

    // Whether a code position lies in this program's block.
    bool holds_position(const std::uint8_t* position) const
    {
        return code_base_ != nullptr && position >= code_base_ && position <= code_base_ + code_size_;
    }
    const std::uint8_t* code_base() const { return code_base_; }
    std::size_t code_size() const { return code_size_; }
    std::vector<ScriptValue>& globals() { return globals_; }
    const std::vector<ScriptedClassBase*>& classes() const { return classes_; }
    ScriptedClassBase* current_class() const { return current_class_; }
    std::uint32_t own_entry() const { return own_entry_; }

    // The process-wide stacks.
    static ValueStack& value_stack();
    static ValueStack& local_stack();
    static CallPositionStack& call_positions();
    // The process-wide tables.
    static SlotTable<ProgramEntry>& program_table()
    {
        static auto* const table = new SlotTable<ProgramEntry>();
        return *table;
    }
    static SlotTable<MethodRecord>& method_table()
    {
        static auto* const table = new SlotTable<MethodRecord>();
        return *table;
    }
    static SlotTable<InstanceRecord>& instance_table()
    {
        static auto* const table = new SlotTable<InstanceRecord>();
        return *table;
    }

    // Whether the program of a program-table entry still exists.
    static bool program_alive(std::uint32_t entry) { return program_table()[entry].program != nullptr; }
    // The scripted class of a value (a class or an instance of one) whose
    // program is alive; null for any other value.
    static const ScriptedClassBase* scripted_class(const ScriptValue& value);
    static void retain_entry(std::uint32_t entry) { program_table().retain(entry); }
    static void release_entry(std::uint32_t entry) { program_table().release(entry); }

    // Type objects of the program's values (process-wide).
    static ScriptClass* library_class();
    static ScriptClass* class_factory_class();
    static ScriptClass* function_class();
    static ScriptClass* method_class();
    static ScriptClass* instance_class();

    // Deepest nesting of frames; beyond it a call fails with "Script stack
    // overflow". Scripts calling scripts fill the call-position stack (one
    // entry per active call) long before; only where native code enters
    // scripts again, which starts the count of call positions anew, can
    // frames nest further, and the native stack's guard bounds those.
    static constexpr std::uint32_t max_frame_depth = 4 * script_stack_capacity;

    // Bounds the instructions this program may execute per entry from native
    // code (a run or a call made while no script frame is active; nested
    // calls count against the entry that is running). Past the limit the
    // running instruction fails with "Script step limit exceeded". 0, the
    // default, means no limit.
    void set_step_limit(std::uint64_t limit) { step_limit_ = limit; }
    std::uint64_t step_limit() const { return step_limit_; }

  private:
    class ReferenceClass;
    class LocalRef;
    class GlobalRef;
    class MemberRef;
    friend class LocalRef;
    friend class GlobalRef;
    friend class MemberRef;

    template <bool Checked> void run_loop(std::uint32_t offset, std::uint32_t value_floor);
    void unwind_frames(std::uint32_t frames_begin);
    // Writes the specialised forms of opcodes.h over a verified block:
    // source holds the block as compiled (it may be the block itself), starts
    // marks the offsets where instructions of the code section begin.
    void specialise(const std::uint8_t* source, const std::vector<char>& starts);
    // Whether the block is a block that passes the verifier, specialised by
    // a program that ran it before (its names resolved, its specialised
    // forms exactly those specialise writes); fills starts when it is.
    bool verify_specialised(std::vector<std::uint8_t>& compiled, std::vector<char>& starts) const;

    struct MemberCallSite;
    // What a member instruction's name resolved to, for the next execution
    // at the same place: a native object's member (key: its member table's
    // serial, result: the adapter's type object) or a scripted instance's
    // member (key: its class's serial, index: the member).
    struct MemberCache
    {
        // The serial of the member table or class (0: nothing cached).
        // Serials are never given twice, so a table or class made later at
        // the address of a gone one never meets this cache as its own.
        std::uint64_t key = 0;
        ScriptClass* result = nullptr;
        std::uint32_t index = 0;
        // 1 + the index of the member call site that follows the member
        // instruction, or 0 when its call has arguments of other forms.
        std::uint32_t call_site = 0;
        // The direct entry of a native member whose call site's arguments
        // are enough for it, recorded with the member; null otherwise.
        ScriptClass::DirectCall direct = nullptr;
        // The call site of call_site, once the block's sites are all known.
        const MemberCallSite* site = nullptr;
        // Which container member direct is, whose common cases the
        // interpreter runs inline.
        VMContainerMember container_member = VMContainerMember::none;
    };
    // A member or global call whose arguments are all simple: each is a
    // local, a number, a local with a number in arithmetic, or a local with
    // the result of another local and a number in arithmetic ("a + (b % 2)"),
    // passed by param, and the call follows the last of them. Evaluating such
    // arguments runs no other code, so a native member with a direct entry,
    // or a function of the program, can be called with them at once, as the
    // instructions would.
    struct MemberCallSite
    {
        static constexpr std::uint8_t max_arguments = 4;
        enum Kind : std::uint8_t
        {
            local,
            number,
            local_number,
            local_local_number
        };
        std::uint32_t call_at = 0; // offset of the call instruction
        std::uint8_t count = 0;
        // What the instruction after the call does with its result.
        enum After : std::uint8_t
        {
            keep, // anything else: the result is pushed
            drop, // discard or pop
            deref // deref, which leaves a number, boolean or void as it is
        };
        After after = keep;
        Kind kinds[max_arguments] = {};
        // Offset of each argument's first instruction.
        std::uint32_t argument_at[max_arguments] = {};
        // The arithmetic opcode of each local_number argument; of a
        // local_local_number argument the outer one (the first local with
        // the inner result).
        std::uint8_t operations[max_arguments] = {};
        // The inner arithmetic opcode of a local_local_number argument (the
        // second local with the number).
        std::uint8_t inner_operations[max_arguments] = {};
        // For a local_number argument that is a remainder by a whole number
        // k (0 < |k| < 2^24), and a local_local_number argument whose inner
        // operation is one: k, else 0.
        std::int32_t divisors[max_arguments] = {};
        // |k| of each such k.
        std::uint32_t divisor_sizes[max_arguments] = {};
        // For each such k: 2^64 / |k| rounded up (2^64 - 1 divided by |k|,
        // plus one, wrapping to 0 for 1), with which a remainder by |k|
        // takes two multiplications instead of a division.
        std::uint64_t divisor_inverses[max_arguments] = {};
        // The operands of each argument, read from its instructions once:
        // its local (the first, of a local_local_number argument), the
        // second local of a local_local_number argument, and its number.
        std::uint8_t first_locals[max_arguments] = {};
        std::uint8_t second_locals[max_arguments] = {};
        float numbers[max_arguments] = {};
        // 1 + the highest local the arguments read, 0 when they read none.
        std::uint32_t locals_read = 0;
    };
    std::uint32_t new_entry(std::uintptr_t object);

    Library* import_library_;
    IdstringIndex function_index_;
    IdstringIndex export_index_;
    std::uint8_t* code_base_ = nullptr;
    std::size_t code_size_ = 0;
    std::vector<ScriptValue> globals_;
    std::uint32_t frame_base_ = 0;
    ScriptedClassBase* current_class_ = nullptr;
    std::vector<ScriptedClassBase*> classes_;
    std::vector<std::unique_ptr<ScriptedClassBase>> all_classes_;
    std::vector<std::uint32_t> owned_entries_;
    std::uint32_t own_entry_ = 0;
    std::unique_ptr<ScriptClass> local_ref_;
    std::unique_ptr<ScriptClass> member_ref_;
    std::unique_ptr<ScriptClass> global_ref_;
    // Whether the code block passed the verifier when it was loaded.
    bool verified_ = false;
    // The caches of the block's member instructions, and per code offset
    // the index of the member instruction's cache there.
    std::vector<MemberCache> member_caches_;
    std::vector<std::uint32_t> member_cache_at_;
    std::vector<MemberCallSite> member_call_sites_;
    // Per code offset of a global_call form: the index of its call site.
    std::vector<std::uint32_t> global_call_at_;
    std::uint64_t step_limit_ = 0;
    std::uint64_t steps_used_ = 0;
    std::uint64_t steps_entry_ = 0;
};

// Calls a scripted global function from native code: the call-position count
// is set to 0 for the call (and restored after a normal return), and a
// VMError becomes a ScriptRuntimeError with the run-time environment's
// "file(line): message" text. Other errors pass unchanged.
class ScriptRuntimeError;
ScriptValue call_script_function(ScriptVM& vm, idstring name);
ScriptValue call_script_function(ScriptVM& vm, idstring name, float a, float b);

// Calls a function or method value from native code as call_script_function
// calls a global function: a VMError becomes a ScriptRuntimeError naming the
// script file and line of the failing statement.
ScriptValue call_script_value(const ScriptValue& function, const ScriptValueVector& args);

} // namespace tvx::script
