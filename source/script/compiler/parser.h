// The script parser: grammar, parser state and intermediate instructions.
//
// A Parser serves one compile: it is made over a Scanner, parse() reads the
// whole source with an LALR(1) parser (tables in parser_tables.h) and builds
// the scopes, a record per function and class, and one flat list of
// intermediate instructions with the source line of each; generate() then
// asks every instruction, in order, to write its bytes into a Generator.
// Syntax and declaration errors are collected as text (errors()); a parse
// with any error fails. Lexical errors leave parse() as ScannerError.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "script/compiler/compiler_errors.h"
#include "script/compiler/scanner.h"

namespace tvx::script {

class Generator;

class Parser
{
  public:
    // Kinds of declared names.
    enum NameKind : std::int32_t
    {
        NAME_OBJECT = 1,
        NAME_FUNCTION = 3,
        NAME_CLASS = 4,
        NAME_IMPORT = 5,
    };

    // Kinds of scopes.
    enum ScopeKind : std::int32_t
    {
        SCOPE_GLOBAL = 0,
        SCOPE_CLASS = 1,
        SCOPE_FUNCTION = 2,
        SCOPE_BLOCK = 3,
    };

    // Static types of expressions (and return kinds of statements; 0 = none).
    enum ValueType : std::int32_t
    {
        TYPE_BOOLEAN = 1,
        TYPE_NUMBER = 2,
        TYPE_ANY = 3,
        TYPE_STRING = 4,
        TYPE_VOID = 5,
        TYPE_JUMPS = 6,
    };

    // The semantic value of a grammar symbol.
    struct Value
    {
        std::int32_t type = 0;
        // Number or boolean of a token, true list, return list, label, count.
        std::int32_t first = 0;
        // False list; exit jump of a for head.
        std::int32_t second = 0;
        const char* text = nullptr;
        // The value variable of a key-and-value for loop.
        const char* second_text = nullptr;
    };

    struct Location
    {
        std::int32_t first_line = 0;
        std::int32_t first_column = 0;
        std::int32_t last_line = 0;
        std::int32_t last_column = 0;
    };

    class Scope
    {
      public:
        Scope(std::int32_t kind, Scope* parent) : kind(kind), parent(parent) {}

        // Declares a name; false (and nothing changes) when it is already here.
        bool declare(std::int32_t name_kind, const std::string& name);
        // The name's index in declaration order, or -1.
        std::int32_t find(const std::string& name) const;

        std::map<std::string, std::int32_t> index;
        std::vector<std::int32_t> kinds;
        std::vector<std::string> names;
        std::int32_t kind;
        Scope* parent;
    };

    struct FunctionRecord
    {
        std::int32_t first_instruction = 0;
        std::string name;
        std::vector<std::pair<std::string, std::int32_t>> parameters;
    };

    struct ClassRecord
    {
        std::int32_t first_instruction = 0;
        std::string name;
        Scope* scope = nullptr;
    };

    class ImBinOp;
    class ImUnOp;
    class ImCommand;
    class ImConstNumber;
    class ImConstString;
    class ImConstBoolean;
    class ImIDRef;
    class ImValue;
    class ImMember;
    class ImCall;
    class ImGotoCond;
    class ImResizeLocal;
    class ImResizeParameters;

    // One future machine instruction. It also serves as a jump target: the
    // code offsets in pending wait for its address and are patched when it is
    // generated.
    class ImInstruction
    {
      public:
        virtual ~ImInstruction() = default;
        virtual ImBinOp* as_bin_op() { return nullptr; }
        virtual ImUnOp* as_un_op() { return nullptr; }
        virtual ImCommand* as_command() { return nullptr; }
        virtual ImConstNumber* as_const_number() { return nullptr; }
        virtual ImConstString* as_const_string() { return nullptr; }
        virtual ImConstBoolean* as_const_boolean() { return nullptr; }
        virtual ImIDRef* as_id_ref() { return nullptr; }
        virtual ImValue* as_value() { return nullptr; }
        virtual ImMember* as_member() { return nullptr; }
        virtual ImCall* as_call() { return nullptr; }
        virtual ImGotoCond* as_goto_cond() { return nullptr; }
        virtual ImResizeLocal* as_resize_local() { return nullptr; }
        // Writes the listing line (and a line feed) to out.
        virtual void dump(std::ostream& out) const;
        // Sets address, fills in the waiting offsets, then writes the bytes.
        virtual void generate(Generator& generator, Parser& parser, std::int32_t index);

        std::vector<std::int32_t> pending;
        std::int32_t address = -1;
    };

    class ImBinOp : public ImInstruction
    {
      public:
        ImBinOp(std::int32_t left, std::int32_t right, std::int32_t op)
            : left_type(left), right_type(right), op(op)
        {}
        ImBinOp* as_bin_op() override { return this; }
        void dump(std::ostream& out) const override;
        void generate(Generator& generator, Parser& parser, std::int32_t index) override;
        std::int32_t left_type, right_type, op;
    };

    class ImUnOp : public ImInstruction
    {
      public:
        ImUnOp(std::int32_t type, std::int32_t op) : operand_type(type), op(op) {}
        ImUnOp* as_un_op() override { return this; }
        void dump(std::ostream& out) const override;
        void generate(Generator& generator, Parser& parser, std::int32_t index) override;
        std::int32_t operand_type, op;
    };

    class ImCommand : public ImInstruction
    {
      public:
        explicit ImCommand(std::int32_t command) : command(command) {}
        ImCommand* as_command() override { return this; }
        void dump(std::ostream& out) const override;
        void generate(Generator& generator, Parser& parser, std::int32_t index) override;
        std::int32_t command;
    };

    class ImConstNumber : public ImInstruction
    {
      public:
        explicit ImConstNumber(float value) : value(value) {}
        ImConstNumber* as_const_number() override { return this; }
        void dump(std::ostream& out) const override;
        void generate(Generator& generator, Parser& parser, std::int32_t index) override;
        float value;
    };

    class ImConstString : public ImInstruction
    {
      public:
        explicit ImConstString(std::string text) : text(std::move(text)) {}
        ImConstString* as_const_string() override { return this; }
        void dump(std::ostream& out) const override;
        void generate(Generator& generator, Parser& parser, std::int32_t index) override;
        std::string text;
    };

    class ImConstBoolean : public ImInstruction
    {
      public:
        explicit ImConstBoolean(bool value) : value(value ? 1 : 0) {}
        ImConstBoolean* as_const_boolean() override { return this; }
        void dump(std::ostream& out) const override;
        void generate(Generator& generator, Parser& parser, std::int32_t index) override;
        std::int32_t value;
    };

    // Where a name resolves when the code is generated.
    struct Resolution
    {
        enum Where
        {
            LOCAL,
            CLASS_MEMBER,
            GLOBAL,
            NOT_FOUND,
        };
        Where where = NOT_FOUND;
        std::int32_t index = -1;
        std::int32_t kind = 0;
    };

    // A name use: bound to a local when declared in an enclosing block or
    // function scope at construction, else to a class member or global when
    // generated.
    class ImName : public ImInstruction
    {
      public:
        ImName(std::string name, Scope* scope);
        Resolution resolve() const;
        std::string name;
        Scope* scope;
        std::int32_t depth;
    };

    class ImIDRef : public ImName
    {
      public:
        using ImName::ImName;
        ImIDRef* as_id_ref() override { return this; }
        void dump(std::ostream& out) const override;
        void generate(Generator& generator, Parser& parser, std::int32_t index) override;
    };

    class ImValue : public ImName
    {
      public:
        using ImName::ImName;
        ImValue* as_value() override { return this; }
        void dump(std::ostream& out) const override;
        void generate(Generator& generator, Parser& parser, std::int32_t index) override;
    };

    class ImMember : public ImInstruction
    {
      public:
        explicit ImMember(std::string name) : name(std::move(name)) {}
        ImMember* as_member() override { return this; }
        void dump(std::ostream& out) const override;
        void generate(Generator& generator, Parser& parser, std::int32_t index) override;
        std::string name;
    };

    class ImCall : public ImInstruction
    {
      public:
        explicit ImCall(std::int32_t count) : count(count) {}
        ImCall* as_call() override { return this; }
        void dump(std::ostream& out) const override;
        void generate(Generator& generator, Parser& parser, std::int32_t index) override;
        std::int32_t count;
    };

    class ImGotoCond : public ImInstruction
    {
      public:
        ImGotoCond(std::int32_t target, std::int32_t mode) : target(target), mode(mode) {}
        ImGotoCond* as_goto_cond() override { return this; }
        void dump(std::ostream& out) const override;
        void generate(Generator& generator, Parser& parser, std::int32_t index) override;
        std::int32_t target;
        // 0 always, 1 when the tested value is true, 2 when it is false.
        std::int32_t mode;
    };

    class ImResizeLocal : public ImInstruction
    {
      public:
        explicit ImResizeLocal(Scope* scope) : scope(scope) {}
        ImResizeLocal* as_resize_local() override { return this; }
        void dump(std::ostream& out) const override;
        void generate(Generator& generator, Parser& parser, std::int32_t index) override;
        Scope* scope;
    };

    class ImResizeParameters : public ImInstruction
    {
      public:
        explicit ImResizeParameters(FunctionRecord* function) : function(function) {}
        void dump(std::ostream& out) const override;
        void generate(Generator& generator, Parser& parser, std::int32_t index) override;
        FunctionRecord* function;
    };

    explicit Parser(Scanner& scanner);
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Parses the whole source; true only when accepted without any error.
    bool parse();
    // Writes the code block; false after an error (see errors()).
    bool generate(Generator& generator);
    // Writes the listing of every instruction in order.
    void dump(std::ostream& out) const;

    const std::string& errors() const { return errors_; }
    std::int32_t error_count() const { return error_count_; }

    // Parser state operations.
    void report(const std::string& message);
    void report_at(std::int32_t line, const std::string& message);
    // Appends a finished error line to the listing.
    void add_error(const std::string& text);
    bool declare(std::int32_t kind, const std::string& name);
    bool declare_parameter(const std::string& name);
    bool declare_class(const std::string& name);
    bool declare_function(const std::string& name);
    void push_scope(std::int32_t kind);
    void pop_scope();
    void end_class();
    std::int32_t instruction_count() const { return static_cast<std::int32_t>(instructions_.size()); }
    std::int32_t new_list();
    void add_to_list(std::int32_t instruction, std::int32_t list);
    std::int32_t merge_lists(std::int32_t a, std::int32_t b);
    void free_list(std::int32_t list);
    // Sets the target of every goto listed and frees the list.
    void backpatch(std::int32_t target, std::int32_t list);
    void set_goto_target(std::int32_t instruction, std::int32_t target);
    const char* keep_text(const std::string& text);

    // Appending instructions (each with the current line).
    std::int32_t emit_binop(std::int32_t left, std::int32_t right, std::int32_t op);
    std::int32_t emit_negate(std::int32_t type);
    void emit_command(std::int32_t command);
    std::int32_t emit_void();
    std::int32_t emit_this();
    std::int32_t emit_number(float value);
    std::int32_t emit_string(const std::string& text);
    std::int32_t emit_boolean(bool value);
    void emit_member(const std::string& name);
    void emit_reference(const std::string& name);
    std::int32_t emit_value(const std::string& name);
    void emit_resize_locals();
    void emit_resize_parameters(FunctionRecord* function);
    void emit_call(std::int32_t count);
    void emit_goto(std::int32_t target, std::int32_t mode);

    // Read access for the generator, tests and tools.
    Scanner& scanner() { return scanner_; }
    bool in_class() const { return in_class_; }
    std::int32_t current_line() const { return current_line_; }
    void set_current_line(std::int32_t line) { current_line_ = line; }
    Scope* global_scope() const { return scopes_.front().get(); }
    Scope* current_scope() const { return current_scope_; }
    const std::vector<std::string>& imports() const { return imports_; }
    const std::vector<std::unique_ptr<FunctionRecord>>& functions() const { return functions_; }
    const std::vector<std::unique_ptr<ClassRecord>>& classes() const { return classes_; }
    const std::vector<std::unique_ptr<ImInstruction>>& instructions() const { return instructions_; }
    const std::vector<std::int32_t>& lines() const { return lines_; }
    const std::set<std::int32_t>& list(std::int32_t number) const { return *lists_.at(number); }

    // The number of locals of a scope and every enclosing block or function
    // scope.
    static std::int32_t local_count(const Scope* scope);

  private:
    struct Driver;

    std::int32_t read_token(Value& value, Location& location);
    void run_action(std::int32_t rule, Value& result, Value* values, Location* locations, std::int32_t length,
                    std::int32_t& lookahead);
    bool valid_list(std::int32_t list) const;
    Value to_jumps(Value operand);
    Value to_value(Value operand);
    Value combine_returns(const Value& a, const Value& b);
    void append(std::unique_ptr<ImInstruction> instruction);
    void single_loop_sequence(const std::string& x, const std::string& list_name,
                              const std::string& iter_name, Value& head);

    bool in_class_ = false;
    Scanner& scanner_;
    std::int32_t column_ = 0;
    std::int32_t line_ = 0;
    std::int32_t error_count_ = 0;
    std::int32_t current_line_ = -1;
    std::string errors_;
    std::string last_error_;
    std::deque<std::string> texts_;
    std::vector<std::unique_ptr<Scope>> scopes_;
    Scope* current_scope_ = nullptr;
    std::vector<std::string> imports_;
    std::vector<std::unique_ptr<FunctionRecord>> functions_;
    std::vector<std::unique_ptr<ClassRecord>> classes_;
    std::vector<std::unique_ptr<std::set<std::int32_t>>> lists_;
    std::vector<std::int32_t> list_links_;
    std::int32_t free_list_ = -1;
    std::vector<std::unique_ptr<ImInstruction>> instructions_;
    std::vector<std::int32_t> lines_;
};

// Compiles one source: parse, then generate into generator. Answers false
// with the collected messages in errors when the source has syntax or
// declaration errors or exceeds a limit of the byte code; a lexical error
// leaves as ScannerError.
bool compile_script(Scanner& scanner, Generator& generator, std::string& errors);

} // namespace tvx::script
