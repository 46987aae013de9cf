/*
 * Turns infix text into a postfix program and runs it on a stack of three-float vectors. compile()
 * scans the text into tokens, orders the operators by precedence and parenthesis depth, checks the
 * operand count, and then either works out a constant result at once or stores the items for
 * evaluate_vector3(). Names become numbers while scanning, so functions and values have to be
 * defined before a text that uses them is compiled. Runs share the object's one stack and clear it
 * first, so a routine must not start another run on the same object.
 */
#include "utility/math_expression.h"

#include <bit>
#include <cmath>

#include "platform/system/crt_random.h"
#include "platform/system/number_text.h"
#include "utility/error_with_c_stack.h"

namespace tvx {

using tvx::Vector3;

namespace
{

// Scalars travel as vectors with three equal components, so mixed arithmetic needs no separate
// case: 2 * vector(1, 2, 3) multiplies (2, 2, 2) by (1, 2, 3) and gives (2, 4, 6).
Vector3 splat(float v)
{
    return {v, v, v};
}

// Truth values are 1 or 0 in all three components; the logical routines below look at x alone, so
// vector(0, 1, 1) counts as false.
Vector3 truth(bool b)
{
    return splat(b ? 1.0f : 0.0f);
}

// The leading decimal number of a text the scanner has taken (digits and
// points, an exponent), as atof reads it in the C locale, narrowed to float.
float scan_number(const std::string& text)
{
    return static_cast<float>(plat::parse_double(text));
}

// Built-in routines. Arguments are taken in the order written: the last one
// is on top of the stack.
void op_clear(MathExpression::Stack& s)
{
    s.clear();
}

// Serves the comma and the unary plus: both need a precedence to order the operators around them
// but leave the stack untouched.
void op_nothing(MathExpression::Stack&)
{
}

void op_or(MathExpression::Stack& s)
{
    // Each declarator is finished before the next begins, so b is popped before a. As two
    // arguments of one call the pops would have no fixed order.
    const Vector3 b = s.pop(), a = s.pop();
    // Both operands have already been evaluated, so there is no short cut. A NaN counts as true
    // here, as it does in op_and.
    s.push(truth(!(a.x == 0.0f && b.x == 0.0f)));
}

void op_and(MathExpression::Stack& s)
{
    const Vector3 b = s.pop(), a = s.pop();
    s.push(truth(a.x != 0.0f && b.x != 0.0f));
}

void op_equal(MathExpression::Stack& s)
{
    const Vector3 b = s.pop(), a = s.pop();
    s.push(truth(a.x == b.x));
}

void op_not_equal(MathExpression::Stack& s)
{
    const Vector3 b = s.pop(), a = s.pop();
    s.push(truth(!(a.x == b.x)));
}

void op_less(MathExpression::Stack& s)
{
    const Vector3 b = s.pop(), a = s.pop();
    s.push(truth(a.x < b.x));
}

void op_less_equal(MathExpression::Stack& s)
{
    const Vector3 b = s.pop(), a = s.pop();
    s.push(truth(a.x <= b.x));
}

void op_greater(MathExpression::Stack& s)
{
    const Vector3 b = s.pop(), a = s.pop();
    s.push(truth(a.x > b.x));
}

void op_greater_equal(MathExpression::Stack& s)
{
    const Vector3 b = s.pop(), a = s.pop();
    s.push(truth(a.x >= b.x));
}

void op_add(MathExpression::Stack& s)
{
    const Vector3 b = s.pop(), a = s.pop();
    s.push(a + b);
}

void op_subtract(MathExpression::Stack& s)
{
    const Vector3 b = s.pop(), a = s.pop();
    s.push(a - b);
}

void op_multiply(MathExpression::Stack& s)
{
    const Vector3 b = s.pop(), a = s.pop();
    s.push(a.scaled(b));
}

void op_divide(MathExpression::Stack& s)
{
    const Vector3 b = s.pop(), a = s.pop();
    // There is no test for zero: under IEEE rules a zero divisor gives an infinity, or NaN for 0 /
    // 0, in that component alone.
    s.push({a.x / b.x, a.y / b.y, a.z / b.z});
}

void op_negate(MathExpression::Stack& s)
{
    s.push(-s.pop());
}

void op_not(MathExpression::Stack& s)
{
    s.push(truth(s.pop().x == 0.0f));
}

void fn_sin(MathExpression::Stack& s)
{
    s.push(splat(std::sin(s.pop().x)));
}

void fn_cos(MathExpression::Stack& s)
{
    s.push(splat(std::cos(s.pop().x)));
}

void fn_vector(MathExpression::Stack& s)
{
    const Vector3 c = s.pop(), b = s.pop(), a = s.pop();
    s.push({a.x, b.x, c.x});
}

// Squares and sums in double, so components such as 1e30, whose square of 1e60 is beyond a float,
// still give a finite length.
double length_of(const Vector3& a)
{
    const double x = a.x, y = a.y, z = a.z;
    return std::sqrt(x * x + y * y + z * z);
}

void fn_normal(MathExpression::Stack& s)
{
    const Vector3 a = s.pop();
    const double l = length_of(a);
    if (l < 0.0001)
        s.push({});
    else
        s.push({static_cast<float>(a.x / l), static_cast<float>(a.y / l), static_cast<float>(a.z / l)});
}

void fn_length(MathExpression::Stack& s)
{
    s.push(splat(static_cast<float>(length_of(s.pop()))));
}

void fn_rnd(MathExpression::Stack& s)
{
    // The table entry is marked not_constant, which keeps compile() from folding the call into a
    // single fixed draw.
    s.push(splat(static_cast<float>(plat::crt_rand()) * 3.0518509e-5f));
}

void fn_test(MathExpression::Stack& s)
{
    // The condition c was pushed first and so comes off last: test(0, 5, 7) gives 7 and test(1, 5,
    // 7) gives 5. Both branches have been evaluated by then.
    const Vector3 b = s.pop(), a = s.pop(), c = s.pop();
    s.push(c.x == 0.0f ? b : a);
}

void fn_abs(MathExpression::Stack& s)
{
    s.push(splat(std::fabs(s.pop().x)));
}

void fn_x(MathExpression::Stack& s)
{
    s.push(splat(s.pop().x));
}

void fn_y(MathExpression::Stack& s)
{
    s.push(splat(s.pop().y));
}

void fn_z(MathExpression::Stack& s)
{
    s.push(splat(s.pop().z));
}

void fn_dot(MathExpression::Stack& s)
{
    const Vector3 b = s.pop(), a = s.pop();
    const double d = static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y + static_cast<double>(a.z) * b.z;
    s.push(splat(static_cast<float>(d)));
}

void fn_cross(MathExpression::Stack& s)
{
    const Vector3 b = s.pop(), a = s.pop();
    s.push(a.cross(b));
}

// The lower bound is used only when the value is not below the upper bound
// (definition files are tuned to this).
void fn_clamp(MathExpression::Stack& s)
{
    // A value not below the upper bound c gives the larger of the two bounds: clamp(15, 0, 10) is
    // 10, clamp(15, 20, 10) is 20, while clamp(-5, 0, 10) stays -5.
    const Vector3 c = s.pop(), b = s.pop(), a = s.pop();
    float r;
    if (a.x < c.x)
        r = a.x;
    else
        r = c.x < b.x ? b.x : c.x;
    s.push(splat(r));
}

bool is_expression_name_start(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_expression_name_char(char c)
{
    return is_expression_name_start(c) || (c >= '0' && c <= '9');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

MathExpression::MathExpression()
{
    struct Builtin
    {
        const char* names[2];
        Routine routine;
        std::uint32_t precedence;
        bool not_constant;
        int arguments;
        int results;
    };
    // A higher precedence binds tighter: * at 13 goes before + at 12, and the unary signs at 16
    // before both. The argument and result counts must match what the routine pops and pushes,
    // because check_operands() relies on them; -1 arguments means that the stack is emptied.
    static const Builtin builtins[] = {
        {{";", nullptr}, op_clear, 0, false, -1, 0},
        {{",", nullptr}, op_nothing, 1, false, 0, 0},
        {{"or", "||"}, op_or, 4, false, 2, 1},
        {{"&&", "and"}, op_and, 5, false, 2, 1},
        {{"==", nullptr}, op_equal, 9, false, 2, 1},
        {{"!=", "<>"}, op_not_equal, 9, false, 2, 1},
        {{"<", nullptr}, op_less, 10, false, 2, 1},
        {{"<=", nullptr}, op_less_equal, 10, false, 2, 1},
        {{">", nullptr}, op_greater, 10, false, 2, 1},
        {{">=", nullptr}, op_greater_equal, 10, false, 2, 1},
        {{"+", nullptr}, op_add, 12, false, 2, 1},
        {{"-", nullptr}, op_subtract, 12, false, 2, 1},
        {{"*", nullptr}, op_multiply, 13, false, 2, 1},
        {{"/", nullptr}, op_divide, 13, false, 2, 1},
        {{"u-", nullptr}, op_negate, 16, false, 1, 1},
        {{"u+", nullptr}, op_nothing, 16, false, 0, 0},
        {{"!", "not"}, op_not, 16, false, 1, 1},
        {{"sin", nullptr}, fn_sin, 17, false, 1, 1},
        {{"cos", nullptr}, fn_cos, 17, false, 1, 1},
        {{"vector", nullptr}, fn_vector, 17, false, 3, 1},
        {{"normal", "dir"}, fn_normal, 17, false, 1, 1},
        {{"length", "len"}, fn_length, 17, false, 1, 1},
        {{"rnd", nullptr}, fn_rnd, 17, true, 0, 1},
        {{"test", nullptr}, fn_test, 17, false, 3, 1},
        {{"abs", nullptr}, fn_abs, 17, false, 1, 1},
        {{"x", nullptr}, fn_x, 17, false, 1, 1},
        {{"y", nullptr}, fn_y, 17, false, 1, 1},
        {{"z", nullptr}, fn_z, 17, false, 1, 1},
        {{"dot", nullptr}, fn_dot, 17, false, 2, 1},
        {{"cross", nullptr}, fn_cross, 17, false, 2, 1},
        {{"clamp", nullptr}, fn_clamp, 17, false, 3, 1},
    };
    for (const Builtin& b : builtins) {
        const int number = define_function(b.names[0], b.routine, b.precedence, b.not_constant, b.arguments, b.results);
        if (b.names[1])
            function_names_[b.names[1]] = number;
    }
    // "pi" is 3.1459265 (not 3.1415927): definition files are tuned to it.
    const float pi_value = std::bit_cast<float>(0x404956DCu);
    define_constant("pi", pi_value, pi_value, pi_value);
    define_constant("X", 1.0f, 0.0f, 0.0f);
    define_constant("Y", 0.0f, 1.0f, 0.0f);
    define_constant("Z", 0.0f, 0.0f, 1.0f);
}

// The number is the index in functions_ and goes into compiled items, so entries must not be
// reordered. Reusing a name points it at the new entry, while programs compiled earlier keep the
// old one.
int MathExpression::define_function(const std::string& name, Routine routine, std::uint32_t precedence,
                                    bool not_constant, int arguments, int results)
{
    const int number = static_cast<int>(functions_.size());
    functions_.push_back({routine, precedence, not_constant, arguments, results});
    function_names_[name] = number;
    return number;
}

// values_ and constant_flags_ grow together and share one index. The false flag keeps compile()
// from folding the variable, so each run reads the slot's current value.
int MathExpression::define_variable(const std::string& name, float x, float y, float z)
{
    const int number = static_cast<int>(values_.size());
    values_.push_back({x, y, z});
    constant_flags_.push_back(false);
    value_names_[name] = number;
    return number;
}

int MathExpression::define_constant(const std::string& name, float x, float y, float z)
{
    const int number = static_cast<int>(values_.size());
    values_.push_back({x, y, z});
    constant_flags_.push_back(true);
    value_names_[name] = number;
    return number;
}

// Constants are found as well, since both kinds share value_names_; -1 means that the name is
// unknown.
int MathExpression::find_variable(const std::string& name) const
{
    const auto it = value_names_.find(name);
    return it == value_names_.end() ? -1 : it->second;
}

// Always leaves by a throw. The expression is quoted only while compile() has context_text_ set.
void MathExpression::fail(const std::string& message) const
{
    std::string text = context_name_ + " (" + std::to_string(context_number_) + "): " + message;
    if (context_text_)
        text += " in expression \"" + *context_text_ + "\"";
    throw tvx::ErrorWithCStack(text);
}

// Values are searched first, so a variable named x would hide the function x. When nothing
// matches, token is left unchanged.
bool MathExpression::lookup(const std::string& name, Token& token) const
{
    if (const auto v = value_names_.find(name); v != value_names_.end()) {
        token = {Token::value, static_cast<std::uint32_t>(v->second), 0.0f};
        return true;
    }
    if (const auto f = function_names_.find(name); f != function_names_.end()) {
        token = {Token::function, static_cast<std::uint32_t>(f->second), 0.0f};
        return true;
    }
    return false;
}

void MathExpression::scan(const std::string& text, std::vector<Token>& tokens) const
{
    // Whether an operand has just ended: a sign after one is binary.
    bool operand_ended = false;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        // A number has to begin with a digit; the point is accepted only after one, so a half is
        // written 0.5 and not .5.
        if (is_digit(c)) {
            const std::size_t start = i;
            bool exponent = false;
            while (i < n) {
                const char d = text[i];
                if (is_digit(d) || d == '.') {
                    ++i;
                } else if (!exponent && (d == 'e' || d == 'E')) {
                    exponent = true;
                    ++i;
                    if (i < n && (text[i] == '+' || text[i] == '-'))
                        ++i;
                } else {
                    break;
                }
            }
            tokens.push_back({Token::number, 0, scan_number(text.substr(start, i - start))});
            operand_ended = true;
        } else if (is_expression_name_start(c)) {
            const std::size_t start = i;
            while (i < n && is_expression_name_char(text[i]))
                ++i;
            const std::string name = text.substr(start, i - start);
            Token token;
            if (!lookup(name, token))
                fail("Unknown identifier " + name);
            tokens.push_back(token);
            operand_ended = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == '(') {
            tokens.push_back({Token::open, 0, 0.0f});
            operand_ended = false;
            ++i;
        } else if (c == ')') {
            tokens.push_back({Token::close, 0, 0.0f});
            operand_ended = true;
            ++i;
        } else if (c == '+' || c == '-') {
            std::string name(1, c);
            // The prefix selects the unary entry: in a - -b the first sign looks up "-" and the
            // second "u-".
            if (!operand_ended)
                name.insert(0, "u");
            Token token;
            // The result needs no test because the constructor defines all four names: +, -, u+
            // and u-.
            lookup(name, token);
            tokens.push_back(token);
            operand_ended = false;
            ++i;
        } else {
            Token token;
            // Two characters are tried before one, so that <= is not cut after the <. In a<-b the
            // pair <- is unknown, so < is taken alone and the minus then becomes unary.
            if (i + 1 < n && lookup(text.substr(i, 2), token)) {
                i += 2;
            } else if (lookup(text.substr(i, 1), token)) {
                ++i;
            } else {
                fail("Unknown identifier " + text.substr(i, 1));
            }
            tokens.push_back(token);
            operand_ended = false;
        }
    }
}

// Follows the stack depth through the items so that no routine can find
// fewer operands than it takes, and the program ends with a value.
void MathExpression::check_operands(const std::vector<ProgramItem>& items) const
{
    std::size_t depth = 0;
    for (const ProgramItem& item : items) {
        if (item.kind != ProgramItem::call) {
            ++depth;
            continue;
        }
        const Function& f = functions_[item.payload];
        if (f.arguments < 0) {
            depth = 0;
        } else {
            // The text "1 +" gives a push and a call of +, so the depth is 1 where 2 are needed
            // and compilation fails.
            if (depth < static_cast<std::size_t>(f.arguments)) {
                std::string name = "?";
                for (const auto& [text, number] : function_names_) {
                    if (number == static_cast<int>(item.payload)) {
                        name = text;
                        break;
                    }
                }
                fail("Missing operand for " + name);
            }
            depth -= static_cast<std::size_t>(f.arguments);
        }
        depth += static_cast<std::size_t>(f.results < 0 ? 0 : f.results);
    }
    if (!items.empty() && depth == 0)
        fail("Expression has no value");
}

void MathExpression::compile(const std::string& text, const std::string& context_name, int context_number,
                             Program& program)
{
    // Points at the caller's string, so it must not outlive this call; clear_context resets it on
    // return and on a throw alike.
    context_text_ = &text;
    context_name_ = context_name;
    context_number_ = context_number;
    struct ClearContext
    {
        MathExpression* self;
        ~ClearContext() { self->context_text_ = nullptr; }
    } clear_context{this};

    // Emptied first, so a failed compilation leaves no items of the previous expression behind.
    program.items.clear();
    std::vector<Token> tokens;
    scan(text, tokens);

    std::vector<ProgramItem> items;
    std::vector<FunctionStackItem> operators;
    int depth = 0;
    bool all_constant = true;
    for (const Token& token : tokens) {
        switch (token.kind) {
        case Token::number:
            items.push_back({ProgramItem::push_number, std::bit_cast<std::uint32_t>(token.number_value)});
            break;
        case Token::value:
            items.push_back({ProgramItem::push_value, token.index});
            if (!constant_flags_[token.index])
                all_constant = false;
            break;
        case Token::open:
            // Parentheses produce no item of their own; they act only through the depth stored
            // with each later operator.
            ++depth;
            break;
        case Token::close:
            --depth;
            break;
        case Token::function: {
            const FunctionStackItem entry{token.index, functions_[token.index].precedence, depth};
            // Waiting operators that rank at least as high as the new one are emitted first. Ties
            // are emitted too, so equal operators group to the left: 8 - 3 - 2 becomes 8 3 - 2 -,
            // which is 3. In 1 + 2 * 3 the + waits, giving 1 2 3 * +.
            while (!operators.empty() && operators.back().compare(entry) >= 0) {
                items.push_back({ProgramItem::call, operators.back().function});
                operators.pop_back();
            }
            operators.push_back(entry);
            if (functions_[token.index].not_constant)
                all_constant = false;
            break;
        }
        }
    }
    while (!operators.empty()) {
        items.push_back({ProgramItem::call, operators.back().function});
        operators.pop_back();
    }
    // Has to come before the run below, so that no routine is called with too few operands.
    check_operands(items);

    // With no variable and no not_constant function the result cannot change, so it is worked out
    // once into program.constant and program.items stays empty. Empty text also ends here and
    // leaves program.constant as it was.
    if (all_constant) {
        if (!items.empty()) {
            run(items);
            program.constant = stack_.pop();
        }
        return;
    }
    program.items = std::move(items);
}

void MathExpression::run(const std::vector<ProgramItem>& items)
{
    stack_.clear();
    for (const ProgramItem& item : items) {
        switch (item.kind) {
        case ProgramItem::call:
            // Items come from compile() of this object; the bounds checks
            // only keep a program handed to the wrong context in bounds.
            if (item.payload < functions_.size())
                functions_[item.payload].routine(stack_);
            break;
        case ProgramItem::push_value:
            stack_.push(item.payload < values_.size() ? values_[item.payload] : Vector3{});
            break;
        default:
            stack_.push(splat(std::bit_cast<float>(item.payload)));
            break;
        }
    }
}

Vector3 MathExpression::evaluate_vector3(const Program& program)
{
    // Reads only program.items; the result of a folded program is in program.constant instead.
    run(program.items);
    return stack_.pop();
}

} // namespace tvx
