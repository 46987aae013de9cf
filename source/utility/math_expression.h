// Vector-math expressions of the definition files (effects, particles,
// camera shakes, animation triggers, XML macro expressions).
//
// A MathExpression is a context: built-in functions and operators, named
// vector values (variables and constants) and a value stack. Formulas are
// compiled once into a Program, a flat list of stack items, and evaluated
// many times on tvx::Vector3 values: a number in the text stands for the
// vector with that number in all three components, and scalar operations
// work on the x component. A formula that uses no variable and no random
// number is evaluated while it is compiled and kept as the program's
// constant with an empty item list; callers test for that and use the
// constant without evaluating.
//
// Compilation refuses what cannot be evaluated: an unknown name, and a
// formula in which an operator or function would find fewer operands on the
// stack than it takes. Both throw tvx::ErrorWithCStack with the context's
// source name and number ("file.xml (12): Unknown identifier foo").
// Evaluation never reads below the bottom of the stack (a missing operand
// reads as the zero vector), so a routine defined by an owner with the
// wrong argument count cannot read outside the stack either.
//
// Owners define their variables before compiling, write variable values into
// values() by the number define_variable returned, then evaluate. One
// expression object belongs to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "utility/math/vector3.h"

namespace tvx {

class MathExpression
{
public:
    // The value stack that routines take their arguments from (the last
    // argument on top) and push their result onto.
    class Stack
    {
    public:
        void push(const tvx::Vector3& v) { items_.push_back(v); }
        // The top value, removed; the zero vector when the stack is empty.
        tvx::Vector3 pop()
        {
            if (items_.empty())
                return {};
            const tvx::Vector3 v = items_.back();
            items_.pop_back();
            return v;
        }
        void clear() { items_.clear(); }
        std::size_t size() const { return items_.size(); }
        bool empty() const { return items_.empty(); }

    private:
        std::vector<tvx::Vector3> items_;
    };

    using Routine = void (*)(Stack& stack);

    struct Function
    {
        Routine routine = nullptr;
        std::uint32_t precedence = 0;
        // The result may change between evaluations ("rnd"): never folded.
        bool not_constant = false;
        // Values taken from the stack and pushed onto it; a negative
        // argument count empties the whole stack (";").
        int arguments = 1;
        int results = 1;
    };

    struct ProgramItem
    {
        enum Kind : std::uint32_t
        {
            call = 0,       // payload: function number
            push_value = 1, // payload: value number (read at evaluation time)
            push_number = 2 // payload: float bits, pushed in all three components
        };
        std::uint32_t kind = 0;
        std::uint32_t payload = 0;
    };

    struct Program
    {
        std::vector<ProgramItem> items;
        // The formula's value when items is empty.
        tvx::Vector3 constant;
    };

    struct Token
    {
        enum Kind : std::uint32_t
        {
            number = 0,
            function = 1,
            value = 2,
            open = 3,
            close = 4
        };
        std::uint32_t kind = 0;
        std::uint32_t index = 0; // function or value number
        float number_value = 0.0f;
    };

    // Empty tables, then the built-in functions and the constants "pi", "X",
    // "Y" and "Z".
    MathExpression();

    // Adds a function (taking `arguments` values and pushing one result)
    // and returns its number; a second definition of a name takes over the
    // name.
    int define_function(const std::string& name, Routine routine, std::uint32_t precedence, bool not_constant,
                        int arguments = 1, int results = 1);
    // Adds a named variable (not folded at compile time) and returns its
    // value number.
    int define_variable(const std::string& name, float x, float y, float z);
    int define_variable(const std::string& name, float v) { return define_variable(name, v, v, v); }
    int define_variable(const std::string& name, const tvx::Vector3& v) { return define_variable(name, v.x, v.y, v.z); }
    // Adds a named constant and returns its value number.
    int define_constant(const std::string& name, float x, float y, float z);
    // The value number of a variable or constant, -1 when there is none.
    int find_variable(const std::string& name) const;

    // Compiles text into program (its items are replaced; an empty text
    // leaves the constant as it was). context_name and context_number (the
    // definition file and line) name the place in error messages. Throws
    // tvx::ErrorWithCStack for unknown names and missing operands; the
    // program is then left empty with its constant unchanged.
    void compile(const std::string& text, const std::string& context_name, int context_number, Program& program);

    // Runs a program and returns the value on top of the stack (the zero
    // vector when it left nothing). Only programs with items need running.
    tvx::Vector3 evaluate_vector3(const Program& program);
    float evaluate_float(const Program& program) { return evaluate_vector3(program).x; }

    // Value table: owners write variable values here by value number.
    std::vector<tvx::Vector3>& values() { return values_; }
    const std::vector<tvx::Vector3>& values() const { return values_; }
    bool is_constant(int value_number) const { return constant_flags_.at(value_number); }
    const std::vector<Function>& functions() const { return functions_; }

private:
    struct FunctionStackItem
    {
        std::uint32_t function;
        std::uint32_t precedence;
        int depth;
        // Deeper entries come first; at equal depth, higher precedence.
        int compare(const FunctionStackItem& o) const
        {
            if (depth != o.depth)
                return depth - o.depth;
            return static_cast<int>(precedence) - static_cast<int>(o.precedence);
        }
    };

    void scan(const std::string& text, std::vector<Token>& tokens) const;
    bool lookup(const std::string& name, Token& token) const;
    [[noreturn]] void fail(const std::string& message) const;
    void check_operands(const std::vector<ProgramItem>& items) const;
    void run(const std::vector<ProgramItem>& items);

    std::vector<Function> functions_;
    std::vector<tvx::Vector3> values_;
    std::vector<bool> constant_flags_;
    std::map<std::string, int> function_names_;
    std::map<std::string, int> value_names_;
    // Held while compiling, for messages.
    const std::string* context_text_ = nullptr;
    std::string context_name_;
    int context_number_ = 0;
    Stack stack_;
};

} // namespace tvx
