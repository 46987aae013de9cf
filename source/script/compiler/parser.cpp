// The LALR(1) driver of the script grammar, its actions and the generation
// of the code block.
//
// The driver interprets the tables of parser_tables.h (made from
// grammar/script_grammar.y). Error recovery follows the classic yacc scheme:
// on a rejected token "syntax error" is reported (unless recovering), states
// are popped until one can shift the error token, and tokens are discarded
// until one can be shifted; three tokens must be shifted before the next error
// is reported. The parse stack holds 500 entries and never grows.
#include "script/compiler/parser.h"

#include <bit>

#include "platform/system/number_text.h"
#include "script/compiler/generator.h"
#include "script/compiler/parser_tables.h"

namespace tvx::script {

namespace {

namespace tables = parser_tables;
using Action = tables::Action;

// The parse gives up with an error once sp reaches 499, one below this depth, which keeps the
// accesses at sp + 1 inside the arrays of 501 elements.
constexpr int stack_depth = 500;
// Means that no token is waiting. It must differ from the end of the source, which the driver
// stores as 0.
constexpr int lookahead_empty = -2;
constexpr int error_token = 1;

// Reads a number token (digits with an optional fraction) as the C
// library's "%f" conversion does in the C locale.
float read_number(const std::string& text)
{
    float value = 0.0f;
    std::size_t position = 0;
    if (!plat::scan_float(text, position, value))
        return 0.0f;
    return value;
}

bool is_comparison(std::int32_t kind)
{
    return kind == TOKEN_LT || kind == TOKEN_LE || kind == TOKEN_EQ || kind == TOKEN_NE || kind == TOKEN_GT ||
           kind == TOKEN_GE;
}

// Maps a scanner token kind to the column number that the parse tables use. Kinds outside the
// table become 2, the undefined symbol of yacc-style tables, so they are handled as a syntax error
// instead of reading past the array.
int translate(std::int32_t kind)
{
    if (kind < 0 || kind > tables::max_user_token)
        return 2;
    return tables::translate[kind];
}

std::string text_of(const Parser::Value& value)
{
    return value.text != nullptr ? std::string(value.text) : std::string();
}

} // namespace

// Takes the scanner's current token and moves the scanner on, so the scanner is one token ahead of
// the parser afterwards. The returned kind is not yet translated.
std::int32_t Parser::read_token(Value& value, Location& location)
{
    Scanner::Token token = scanner_.current();
    scanner_.advance();
    line_ = token.line;
    column_ = token.column;
    value = Value{};
    // Value holds a plain pointer while token is a local copy, so the text has to be stored by the
    // parser before it can be put on the stack.
    value.text = keep_text(token.text);
    if (token.kind == TOKEN_NUMBER) {
        // The integer field carries the bits of the float, not its rounded value: 1.5 is stored as
        // 0x3FC00000. The action for number constants casts the bits back.
        value.first = std::bit_cast<std::int32_t>(read_number(token.text));
    } else if (token.kind == TOKEN_BOOL) {
        value.first = token.text == "true" ? 1 : 0;
    }
    location = Location{token.line, token.column, token.line, token.column};
    return token.kind;
}

// Turns a value that the last emitted code leaves on the stack into two lists of open jumps, with
// first taken when true and second when false. If the next instruction is 10, a brifn goes to 10
// and joins the false list, and a bra goes to 11 and joins the true list. The type is left as it
// was; the actions for "or", "and" and "not" set TYPE_JUMPS themselves.
Parser::Value Parser::to_jumps(Value operand)
{
    if (operand.type == TYPE_JUMPS)
        return operand;
    std::int32_t false_list = new_list();
    std::int32_t true_list = new_list();
    add_to_list(instruction_count(), false_list);
    emit_goto(-1, 2);
    add_to_list(instruction_count(), true_list);
    emit_goto(-1, 0);
    operand.first = true_list;
    operand.second = false_list;
    return operand;
}

// The reverse of to_jumps: both lists end in code that pushes a boolean. With k = 20, instruction
// 20 pushes true, 21 jumps to 23 and 22 pushes false; the true list goes to 20 and the false list
// to 22. Instruction 23 is whatever is emitted next, so something must follow.
Parser::Value Parser::to_value(Value operand)
{
    if (operand.type != TYPE_JUMPS)
        return operand;
    std::int32_t k = instruction_count();
    backpatch(k, operand.first);
    backpatch(k + 2, operand.second);
    emit_boolean(true);
    emit_goto(k + 3, 0);
    emit_boolean(false);
    operand.type = TYPE_BOOLEAN;
    return operand;
}

// Joins the return information of two statements. Type 0 means that a statement contains no
// return, and its first field is then not a list and must not be merged. Otherwise first lists the
// open jumps to the function's end: equal types keep the type, one-sided returns are taken over,
// and two different types become TYPE_ANY.
Parser::Value Parser::combine_returns(const Value& a, const Value& b)
{
    Value result = a;
    if (a.type == 0 && b.type == 0) {
        result.type = 0;
    } else if (a.type == b.type) {
        result.first = merge_lists(a.first, b.first);
    } else if (a.type == 0) {
        result.type = b.type;
        result.first = b.first;
    } else if (b.type == 0) {
        result.type = a.type;
        result.first = a.first;
    } else {
        result.type = TYPE_ANY;
        result.first = merge_lists(a.first, b.first);
    }
    return result;
}

// Emits the head shared by both loop forms. The caller must already have emitted a reference to
// the list variable and the value of the list expression, because the first command completes that
// assignment. Then the iterator is fetched once, and each round stores next() in x and leaves the
// loop when the result equals void. head.first becomes the start of a round and head.second the
// exit jump.
void Parser::single_loop_sequence(const std::string& x, const std::string& list_name,
                                  const std::string& iter_name, Value& head)
{
    emit_command(4);
    emit_reference(iter_name);
    emit_value(list_name);
    emit_member("iterator");
    emit_call(0);
    emit_command(4);
    head.first = instruction_count();
    emit_reference(x);
    emit_value(iter_name);
    emit_member("next");
    emit_call(0);
    emit_command(4);
    emit_value(x);
    emit_void();
    emit_binop(TYPE_ANY, TYPE_ANY, 7);
    head.second = instruction_count();
    // Mode 1 jumps when the comparison is true. Target 0 is a placeholder that the for_loop action
    // replaces, since the end of the body is not known yet.
    emit_goto(0, 1);
}

// values[1..length] and locations[1..length] are the right side's symbols;
// values[0] and locations[0] the symbol below them on the stack.
void Parser::run_action(std::int32_t rule, Value& v, Value* values, Location* locations, std::int32_t,
                        std::int32_t& lookahead)
{
    auto line = [&](int i) { return locations[i].first_line; };
    auto text = [&](int i) { return text_of(values[i]); };
    Value* $ = values;

    switch (tables::rule_action[rule]) {
    // These rules emit nothing, and v stays as the driver preset it, which is the value of the
    // first right-side symbol if there is one.
    case Action::none:
    case Action::program:
    case Action::program_error:
    case Action::imports_list:
    case Action::imports_empty:
    case Action::import:
    case Action::import_names:
    case Action::import_names_tail:
    case Action::import_names_tail_empty:
    case Action::definitions_empty:
    case Action::definitions_function:
    case Action::definitions_class:
    case Action::function_error:
    case Action::parameters_tail:
    case Action::parameters_tail_empty:
    case Action::class_definition:
    case Action::methods:
    case Action::methods_empty:
    case Action::body:
    case Action::declarations:
    case Action::declarations_empty:
    case Action::declaration:
    case Action::object_list:
    case Action::object_list_tail:
    case Action::object_list_tail_empty:
    case Action::object_item_name:
    case Action::object_item_initialized:
    case Action::statement_part:
    case Action::target_selectors:
    case Action::pass:
    case Action::selectors_head_empty:
        break;

    case Action::unexpected_token:
        report_at(line(0), "Unexpected token");
        // Clearing the lookahead drops the rejected token, so the parse goes on with a fresh one.
        // The other error actions that do this have the same reason.
        lookahead = lookahead_empty;
        break;
    case Action::import_error:
        report_at(line(2), "Import error, undefined error in ID list");
        lookahead = lookahead_empty;
        break;
    case Action::dotted_name:
        // The tail is built from right to left: for a.b.c the empty tail becomes ".c", then
        // ".b.c", and here the first name is put in front.
        if (!declare(NAME_IMPORT, text(1) + text(2)))
            report_at(line(1), "Identifier already imported");
        break;
    case Action::dotted_tail:
        v.text = keep_text("." + text(2) + text(3));
        break;
    case Action::dotted_tail_empty:
        v.text = keep_text(std::string());
        break;

    case Action::function:
        // A body that runs to its end returns void. The return jumps are patched to the
        // instruction after this push, so they keep the value they pushed: with the void at 30,
        // they go to the return command at 31.
        emit_void();
        if ($[5].type != 0)
            backpatch(instruction_count(), $[5].first);
        emit_command(5);
        pop_scope();
        break;
    case Action::function_name:
        if (!declare_function(text(1)))
            report_at(line(1), "Identifier " + text(1) + " already declared");
        break;
    case Action::parameters:
    case Action::parameters_empty:
        emit_resize_locals();
        break;
    case Action::parameter:
        if (!declare_parameter(text(1)))
            report_at(line(1), "Can't name two parameters the same");
        break;
    case Action::class_error:
        report_at(line(2), "Undefined error while definine class");
        lookahead = lookahead_empty;
        break;
    case Action::class_name:
        if (!declare_class(text(2)))
            report_at(line(1), "Identifier " + text(2) + " already declared (class)");
        break;
    case Action::class_end:
        end_class();
        break;
    case Action::methods_error:
        report_at(line(1), "Undefined error while definine class body");
        break;

    case Action::block:
        // The scope is closed first so that the resize instruction is emitted with the enclosing
        // scope current. The return information is copied from the third symbol because v starts
        // out as the value of the first.
        pop_scope();
        emit_resize_locals();
        v.type = $[3].type;
        v.first = $[3].first;
        break;
    case Action::body_error:
        report_at(line(1), "Expected \"{\"");
        v.type = 0;
        break;
    case Action::block_open:
        push_scope(SCOPE_BLOCK);
        emit_resize_locals();
        break;
    case Action::declaration_error:
        report_at(line(2), "Error declaring objects");
        lookahead = lookahead_empty;
        break;
    case Action::object_name:
        if (!declare(NAME_OBJECT, text(1)))
            report_at(line(1), "Can't name two objects the same \"" + text(1) + "\"");
        break;
    case Action::initialized_object:
        if (current_scope_->kind == SCOPE_GLOBAL)
            report_at(line(1), "Global objects cannot have initializers.");
        else if (current_scope_->kind == SCOPE_CLASS)
            report_at(line(1), "Class objects cannot have initializers.");
        // The reference was emitted by the initialized_name action and the value by the expression
        // after it, so the assignment finds both in that order.
        emit_command(4);
        break;
    case Action::initialized_name:
        if (!declare(NAME_OBJECT, text(1)))
            report_at(line(1), "Can't name two objects the same \"" + text(1) + "\"");
        current_line_ = line(1);
        emit_reference(text(1));
        break;

    case Action::statements:
        v = combine_returns($[1], $[2]);
        break;
    case Action::statements_empty:
    case Action::statement_declaration:
    case Action::statement_empty:
        // Type 0 records that there is no return here. It has to be set explicitly, since v
        // otherwise keeps what the driver preset.
        v.type = 0;
        break;
    case Action::statement_error:
        report_at(line(1), "Non valid statement (token:" + text(1) + ")");
        lookahead = lookahead_empty;
        v.type = 0;
        break;
    case Action::assignment:
        emit_command(4);
        v.type = 0;
        break;
    case Action::assignment_pop:
        // An expression used as a statement leaves its value behind, which is dropped here.
        emit_command(1);
        v.type = 0;
        break;
    case Action::target_name:
        current_line_ = line(1);
        emit_reference(text(1));
        break;
    case Action::target_base:
        // The rule has no symbol of its own for the name, so it reads the one below it on the
        // parse stack. The name is pushed as a value rather than a reference because the selectors
        // that follow work on that value.
        current_line_ = line(0);
        emit_value(text(0));
        break;

    case Action::while_loop:
        // The jump back must be emitted before the false list is patched, because the loop's exit
        // is the instruction after it. With the condition at 5, the body at 9 and this jump at 14,
        // a true condition goes to 9 and a false one to 15.
        emit_goto($[2].first, 0);
        backpatch($[4].first, $[3].first);
        backpatch(instruction_count(), $[3].second);
        v.type = $[5].type;
        v.first = $[5].first;
        break;
    case Action::while_error:
        report_at(line(2), "while: Expected \"( <test expression> )\"");
        lookahead = lookahead_empty;
        v.type = 0;
        break;
    case Action::while_keyword:
    case Action::if_keyword:
    case Action::return_keyword:
        current_line_ = line(1);
        break;
    case Action::for_loop:
        emit_goto($[2].first, 0);
        // Replaces the placeholder target of the exit jump with the first instruction after the
        // loop. The scope closed next is the one that the variable action opened.
        set_goto_target($[2].second, instruction_count());
        pop_scope();
        v.type = $[3].type;
        v.first = $[3].first;
        break;
    case Action::for_error:
        report_at(line(2), "for: Expected (<id> in <expr>)");
        lookahead = lookahead_empty;
        v.type = 0;
        break;
    case Action::for_head_variable: {
        std::string x = text(2);
        single_loop_sequence(x, x + "::list", x + "::iter", v);
        break;
    }
    case Action::for_head_pair: {
        std::string k = text(2);
        // The second name travels in second_text, where the for_pair action put it.
        std::string value_name = $[2].second_text != nullptr ? std::string($[2].second_text) : std::string();
        std::string item = k + "::x";
        single_loop_sequence(item, k + "::list", k + "::iter", v);
        // Each round first stores the item in a hidden variable and then copies its key and value
        // into the two named ones. Members are dereferenced by command 0 before the assignment,
        // whereas the call results in the shared head are assigned directly.
        emit_reference(k);
        emit_value(item);
        emit_member("key");
        emit_command(0);
        emit_command(4);
        emit_reference(value_name);
        emit_value(item);
        emit_member("value");
        emit_command(0);
        emit_command(4);
        break;
    }
    case Action::for_variable: {
        std::string x = text(1);
        // The loop variables get a scope of their own, opened before the list expression is parsed
        // and closed by the for_loop action.
        push_scope(SCOPE_BLOCK);
        if (!declare(NAME_OBJECT, x))
            report_at(line(1), "Variable name in for must be unique: \"" + x + "\"");
        // The list and its iterator live in ordinary locals whose names are derived from the loop
        // variable, so the body can run between two rounds without keeping anything on the stack.
        declare(NAME_OBJECT, x + "::list");
        declare(NAME_OBJECT, x + "::iter");
        emit_resize_locals();
        // Emitted ahead of the list expression, because an assignment takes its reference before
        // its value. The matching assign command is the first one in single_loop_sequence.
        emit_reference(x + "::list");
        v.text = values[1].text;
        break;
    }
    case Action::for_pair: {
        std::string k = text(1);
        std::string value_name = text(3);
        push_scope(SCOPE_BLOCK);
        if (!declare(NAME_OBJECT, k))
            report_at(line(1), "Variable name in for must be unique: \"" + k + "\"");
        if (!declare(NAME_OBJECT, value_name))
            report_at(line(1), "Variable name in for must be unique: \"" + value_name + "\"");
        declare(NAME_OBJECT, k + "::x");
        declare(NAME_OBJECT, k + "::list");
        declare(NAME_OBJECT, k + "::iter");
        emit_resize_locals();
        emit_reference(k + "::list");
        v.text = values[1].text;
        v.second_text = values[3].text;
        break;
    }

    case Action::if_else:
    case Action::if_else_if:
        // With the first branch at 8, its closing jump at 12, the second branch at 13 and the end
        // at 20, a true condition goes to 8, a false one to 13 and the jump at 12 to 20. The fifth
        // symbol is that jump and the seventh the label behind it.
        backpatch($[3].first, $[2].first);
        backpatch($[7].first, $[2].second);
        backpatch(instruction_count(), $[5].first);
        v = combine_returns($[4], $[8]);
        break;
    case Action::if_then:
        backpatch($[3].first, $[2].first);
        // Without a second branch, a false condition goes straight past the body.
        backpatch(instruction_count(), $[2].second);
        v.type = $[4].type;
        v.first = $[4].first;
        break;
    case Action::if_error:
        report_at(line(2), "if: error in statement");
        lookahead = lookahead_empty;
        v.type = 0;
        break;
    case Action::else_jump: {
        std::int32_t list = new_list();
        // The index is noted before the jump is emitted, so the list names the jump itself. The
        // target stays -1 until backpatch fills it in, and a goto left at -1 writes no code.
        add_to_list(instruction_count(), list);
        emit_goto(-1, 0);
        v.first = list;
        break;
    }
    case Action::return_void:
    case Action::return_value: {
        // A return does not leave the function directly: it pushes a value and jumps to the return
        // command at the function's end. The open jump travels up in first, joined with others by
        // combine_returns, until the function action patches it.
        if (tables::rule_action[rule] == Action::return_void)
            v.type = emit_void();
        else
            v.type = $[2].type;
        std::int32_t list = new_list();
        add_to_list(instruction_count(), list);
        emit_goto(-1, 0);
        v.first = list;
        break;
    }

    case Action::expression:
    case Action::to_value:
        v = to_value($[1]);
        break;
    case Action::to_jumps:
        v = to_jumps($[1]);
        break;
    case Action::condition:
        v = to_jumps($[2]);
        break;
    case Action::condition_error:
        report_at(line(1), "Not a valid test expression");
        lookahead = lookahead_empty;
        // Two empty lists stand in for the missing condition, so the loop and if actions that
        // patch them later still have lists to work on.
        v.first = new_list();
        v.second = new_list();
        break;
    case Action::label:
        // The index of the next instruction to be emitted, kept as a jump target for whatever code
        // follows.
        v.first = instruction_count();
        break;
    case Action::or_expression:
        // When the left operand is false, the right one decides, so the left false list goes to
        // the label at the right operand's start. A true left operand skips it and joins the right
        // one's true list.
        backpatch($[3].first, $[1].second);
        v.first = merge_lists($[1].first, $[4].first);
        v.second = $[4].second;
        v.type = TYPE_JUMPS;
        break;
    case Action::and_expression:
        // The mirror image of "or": a true left operand goes on to the right one, and a false
        // result from either side ends up in the same list.
        backpatch($[3].first, $[1].first);
        v.second = merge_lists($[1].second, $[4].second);
        v.first = $[4].first;
        v.type = TYPE_JUMPS;
        break;
    case Action::not_expression:
        // Negating an operand in jump form only swaps its lists and emits nothing. A plain value
        // needs the two jumps of to_jumps with the first test reversed: mode 1 jumps when the
        // value is true, and that jump joins the false list.
        if ($[2].type == TYPE_JUMPS) {
            v.first = $[2].second;
            v.second = $[2].first;
        } else {
            std::int32_t false_list = new_list();
            add_to_list(instruction_count(), false_list);
            emit_goto(-1, 1);
            std::int32_t true_list = new_list();
            add_to_list(instruction_count(), true_list);
            emit_goto(-1, 0);
            v.first = true_list;
            v.second = false_list;
        }
        v.type = TYPE_JUMPS;
        break;
    case Action::compare_lt:
    case Action::compare_le:
    case Action::compare_eq:
    case Action::compare_ne:
    case Action::compare_gt:
    case Action::compare_ge: {
        // Operator numbers in the order of the six comparison actions, which must therefore stay
        // consecutive and in this order: compare_ne is three after compare_lt and picks 10, the
        // "ne" of the operator tables.
        static const std::int32_t ops[] = {5, 6, 7, 10, 9, 8};
        std::int32_t op =
            ops[static_cast<int>(tables::rule_action[rule]) - static_cast<int>(Action::compare_lt)];
        // The left operand was turned into a value when the operator was
        // shifted; the right one is the last code appended.
        Value right = to_value($[3]);
        v.type = emit_binop($[1].type, right.type, op);
        break;
    }
    case Action::sum_add:
        v.type = emit_binop($[1].type, $[3].type, 0);
        break;
    case Action::sum_sub:
        v.type = emit_binop($[1].type, $[3].type, 1);
        break;
    case Action::product_mul:
        v.type = emit_binop($[1].type, $[3].type, 2);
        break;
    case Action::product_div:
        v.type = emit_binop($[1].type, $[3].type, 3);
        break;
    case Action::product_mod:
        v.type = emit_binop($[1].type, $[3].type, 4);
        break;
    case Action::unary_negate:
        emit_negate($[2].type);
        // v was preset with the minus sign's value, so the operand's has to be copied over it.
        v = $[2];
        break;
    case Action::postfix:
        v.type = TYPE_ANY;
        break;
    case Action::primary_parenthesised:
        // The parentheses add nothing, so an inner condition in jump form stays in that form.
        v = $[2];
        break;
    case Action::primary_number: {
        current_line_ = line(1);
        v.type = emit_number(std::bit_cast<float>($[1].first));
        break;
    }
    case Action::primary_string:
        current_line_ = line(1);
        v.type = emit_string(text(1));
        break;
    case Action::primary_boolean:
        current_line_ = line(1);
        v.type = emit_boolean($[1].first != 0);
        break;
    case Action::primary_void:
        current_line_ = line(1);
        v.type = emit_void();
        break;
    case Action::primary_name:
        current_line_ = line(1);
        v.type = emit_value(text(1));
        break;
    case Action::primary_this:
        if (in_class_) {
            current_line_ = line(1);
            v.type = emit_this();
        } else {
            report_at(line(1), "\"this\" can only be used from within a class");
        }
        break;
    case Action::postfix_tail:
        // The value that the selectors produced is dereferenced once, after the whole chain.
        emit_command(0);
        break;
    case Action::selector_member:
        current_line_ = line(2);
        emit_member(text(2));
        v.type = TYPE_ANY;
        break;
    case Action::selector_number:
        current_line_ = line(2);
        emit_command(8);
        v.type = TYPE_NUMBER;
        break;
    case Action::selector_string:
        current_line_ = line(2);
        emit_command(9);
        v.type = TYPE_STRING;
        break;
    case Action::selector_boolean:
        current_line_ = line(2);
        emit_command(10);
        v.type = TYPE_BOOLEAN;
        break;
    case Action::selector_error:
        report_at(line(2), "Expected ID as member reference");
        lookahead = lookahead_empty;
        break;
    case Action::selector_call:
        // The count was added up while the argument rules were reduced, and a param command has
        // already been emitted after each argument.
        emit_call($[2].first);
        v.type = TYPE_ANY;
        break;
    case Action::arguments:
        // Counts from the last argument back: for three arguments the empty tail gives 0, the
        // tails before it 1 and 2, and this rule 3.
        v.first = $[2].first + 1;
        break;
    case Action::arguments_empty:
    case Action::arguments_tail_empty:
        v.first = 0;
        break;
    case Action::arguments_tail:
        v.first = $[3].first + 1;
        break;
    case Action::argument:
        emit_command(3);
        break;
    }
}

// Runs the table-driven parser as a small state machine in which each step names the next one.
// Actions emit instructions while the source is read, so the order of reductions is the order of
// the code.
bool Parser::parse()
{
    // The three stacks move together; one spare slot above the top is read
    // by empty rules and by error recovery for their locations.
    std::vector<std::int16_t> states(stack_depth + 1, 0);
    std::vector<Value> values(stack_depth + 1);
    std::vector<Location> locations(stack_depth + 1);
    // The source starts at line 1: empty phrases at its start are placed there.
    locations[0] = Location{1, 0, 1, 0};

    int sp = 0;
    int state = 0;
    int error_status = 0;
    std::int32_t lookahead = lookahead_empty;
    int token = 0;
    Value lookahead_value;
    Location lookahead_location;
    int n = 0;
    bool accepted = false;

    enum class Step
    {
        new_state,
        set_state,
        backup,
        use_default,
        reduce,
        error,
        recover,
        accept,
        abort,
    };
    Step step = Step::set_state;

    for (;;) {
        switch (step) {
        case Step::new_state:
            ++sp;
            [[fallthrough]];
        case Step::set_state:
            states[sp] = static_cast<std::int16_t>(state);
            // Checked on every push, before the slots at sp + 1 are written.
            if (sp >= stack_depth - 1) {
                report("parser stack overflow");
                return false;
            }
            step = Step::backup;
            break;

        case Step::backup:
            n = tables::pact[state];
            // A state with a single possible reduction takes it without reading a token, so its
            // action runs before the scanner moves on.
            if (n == tables::pact_ninf) {
                step = Step::use_default;
                break;
            }
            if (lookahead == lookahead_empty)
                lookahead = read_token(lookahead_value, lookahead_location);
            if (lookahead <= 0) {
                lookahead = 0;
                token = 0;
            } else {
                token = translate(lookahead);
            }
            n += token;
            // Rows of the table overlap, so an entry belongs to this state only if check holds the
            // token. Otherwise the state's default reduction applies.
            if (n < 0 || n > tables::last || tables::check[n] != token) {
                step = Step::use_default;
                break;
            }
            n = tables::table[n];
            // A positive entry is the state to shift to, a negative one the rule to reduce by, so
            // -12 means rule 12. Zero and the table's minimum mark an error.
            if (n <= 0) {
                if (n == 0 || n == tables::table_ninf) {
                    step = Step::error;
                    break;
                }
                n = -n;
                step = Step::reduce;
                break;
            }
            if (n == tables::final_state) {
                step = Step::accept;
                break;
            }
            // A comparison operator follows its complete left operand: an
            // operand in jump form becomes a value here, before the right
            // operand's code is appended.
            if (is_comparison(lookahead))
                values[sp] = to_value(values[sp]);
            // The end of the source is never used up, so it stays available for every later step.
            if (lookahead != 0)
                lookahead = lookahead_empty;
            values[sp + 1] = lookahead_value;
            locations[sp + 1] = lookahead_location;
            // Each shifted token brings the parser closer to reporting syntax errors again: the
            // count goes from 3 to 0 over three shifts.
            if (error_status != 0)
                --error_status;
            state = n;
            step = Step::new_state;
            break;

        case Step::use_default:
            n = tables::defact[state];
            step = n == 0 ? Step::error : Step::reduce;
            break;

        case Step::reduce: {
            int length = tables::r2[n];
            // The result starts as the value of the first right-side symbol. For an empty right
            // side that is whatever the spare slot above the top holds, so such actions must set
            // every field that is read later.
            Value result = values[sp + 1 - length];
            // Default location: from the first to the last symbol of the
            // right side; an empty right side sits at the end of the symbol
            // below it.
            Location location;
            if (length > 0) {
                location.first_line = locations[sp + 1 - length].first_line;
                location.first_column = locations[sp + 1 - length].first_column;
            } else {
                location.first_line = locations[sp].last_line;
                location.first_column = locations[sp].last_column;
            }
            location.last_line = locations[sp].last_line;
            location.last_column = locations[sp].last_column;
            // The pointers are placed so that index 1 is the first right-side symbol. The stack is
            // cut only after the action has run, since the action still reads those entries.
            run_action(n, result, &values[sp - length], &locations[sp - length], length, lookahead);
            sp -= length;
            values[sp + 1] = result;
            locations[sp + 1] = location;
            int symbol = tables::r1[n] - tables::token_count;
            // Chooses the next state from the left-side symbol and the state uncovered by the
            // reduction, using the table entry if check confirms it and the symbol's default
            // otherwise.
            int goto_state = tables::pgoto[symbol] + states[sp];
            if (goto_state >= 0 && goto_state <= tables::last && tables::check[goto_state] == states[sp])
                state = tables::table[goto_state];
            else
                state = tables::defgoto[symbol];
            step = Step::new_state;
            break;
        }

        case Step::error: {
            if (error_status == 0)
                report("syntax error");
            // The error token's location starts at the first symbol that the
            // recovery pops, or at the rejected token when it pops nothing.
            locations[sp + 1] = lookahead_location;
            if (error_status == 3) {
                // The token just tried again after an error is rejected too:
                // drop it, or give up at the end of the source.
                if (lookahead == 0) {
                    step = Step::abort;
                    break;
                }
                lookahead = lookahead_empty;
            }
            step = Step::recover;
            break;
        }

        case Step::recover: {
            error_status = 3;
            for (;;) {
                // Looks for the nearest state on the stack that can shift the error token,
                // dropping one entry per round. If the bottom state cannot shift it either, the
                // parse is aborted.
                n = tables::pact[state];
                if (n != tables::pact_ninf) {
                    n += error_token;
                    if (n >= 0 && n <= tables::last && tables::check[n] == error_token) {
                        n = tables::table[n];
                        if (n > 0)
                            break;
                    }
                }
                if (sp == 0) {
                    n = -1;
                    break;
                }
                --sp;
                state = states[sp];
            }
            if (n < 0) {
                step = Step::abort;
                break;
            }
            if (n == tables::final_state) {
                step = Step::accept;
                break;
            }
            // The error token carries the value of the rejected token and
            // the location from the first symbol popped.
            Location location = locations[sp + 1];
            values[sp + 1] = lookahead_value;
            locations[sp + 1] = location;
            state = n;
            step = Step::new_state;
            break;
        }

        case Step::accept:
            accepted = true;
            // A parse that recovered from an error reaches this point too, so the error count
            // decides. Recovery serves to find further errors, not to produce code.
            return accepted && error_count_ == 0;

        case Step::abort:
            return false;
        }
    }
}

// Writes the declaration records in the order of the global names, then a return opcode, then the
// code of all instructions. A failure adds one message to errors_ and returns false; the generator
// then keeps the bytes written so far, so the caller must not use them.
bool Parser::generate(Generator& generator)
{
    // Declared outside the try block so that the handler can tell which instruction failed. It is
    // -1 while the declaration records are written.
    std::int32_t index = -1;
    try {
        std::size_t next_import = 0;
        std::size_t next_function = 0;
        std::size_t next_class = 0;
        auto function_record = [&](const std::string& name) {
            // The record's offset is taken before it is written, so it points at the opcode, as
            // patch_operand expects. It is queued on the function's first instruction, whose
            // generate replaces the placeholder with the real entry.
            std::uint32_t offset = generator.code_size();
            generator.write_function(0xFFFFFFFFu, name, 0);
            if (next_function < functions_.size()) {
                // Functions and methods share one list that is used up in sequence, so the records
                // must be written in the order in which the functions were added to it.
                const FunctionRecord& record = *functions_[next_function++];
                if (record.first_instruction >= 0 && record.first_instruction < instruction_count())
                    instructions_[record.first_instruction]->pending.push_back(
                        static_cast<std::int32_t>(offset));
            }
        };
        const Scope& global = *global_scope();
        for (std::size_t i = 0; i < global.names.size(); ++i) {
            const std::string& name = global.names[i];
            switch (global.kinds[i]) {
            case NAME_IMPORT:
                // imports_ runs parallel to the import names of the global scope; the declared
                // name is the fallback if the list is shorter.
                generator.write_import(next_import < imports_.size() ? imports_[next_import] : name, 0);
                ++next_import;
                break;
            case NAME_FUNCTION:
                function_record(name);
                break;
            case NAME_CLASS: {
                generator.write_class(name, 0);
                // Class records are made in the order their names are declared.
                const Scope* members = next_class < classes_.size() ? classes_[next_class]->scope : nullptr;
                ++next_class;
                if (members != nullptr) {
                    for (std::size_t m = 0; m < members->names.size(); ++m) {
                        if (members->kinds[m] == NAME_FUNCTION)
                            function_record(members->names[m]);
                        else
                            generator.write_object(members->names[m], 0);
                    }
                }
                generator.write_end_class(0);
                break;
            }
            default:
                generator.write_object(name, 0);
                break;
            }
        }
        generator.write_end(0);
        for (index = 0; index < instruction_count(); ++index)
            instructions_[index]->generate(generator, *this, index);
    } catch (const ParserError& error) {
        // Gives texts such as file(12): Id not found "x", with the line left out if it is unknown.
        // Messages are separated by newlines, without one at the end.
        std::string text = scanner_.file_name();
        std::int32_t line = index >= 0 && index < instruction_count() ? lines_[index] : -1;
        if (line >= 0)
            text += "(" + std::to_string(line) + ")";
        text += ": ";
        text += error.what();
        if (!errors_.empty())
            errors_ += '\n';
        errors_ += text;
        ++error_count_;
        return false;
    } catch (const GeneratorError& error) {
        // A program that is too large is reported with the file name alone, without a line.
        std::string text = scanner_.file_name() + ": " + error.what();
        if (!errors_.empty())
            errors_ += '\n';
        errors_ += text;
        ++error_count_;
        return false;
    }
    return true;
}

void Parser::dump(std::ostream& out) const
{
    for (const auto& instruction : instructions_)
        instruction->dump(out);
}

// Code is generated only after a parse without errors. The error text is overwritten in either
// case. Exceptions that the scanner throws are caught neither here nor in parse, so they reach the
// caller and errors then keeps its old content.
bool compile_script(Scanner& scanner, Generator& generator, std::string& errors)
{
    Parser parser(scanner);
    bool ok = parser.parse() && parser.generate(generator);
    errors = parser.errors();
    return ok;
}

} // namespace tvx::script
