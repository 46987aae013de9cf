// Bookkeeping of the parser: scopes, records, backpatch lists, kept texts,
// error messages and the appending of intermediate instructions.
#include "script/compiler/parser.h"

namespace tvx::script {

// names and kinds run parallel and index gives a name's position in both, so all three must grow
// together. The size is read before the push: the third distinct name gets 2. A repeated name
// changes nothing, so the first declaration keeps its kind and position.
bool Parser::Scope::declare(std::int32_t name_kind, const std::string& name)
{
    if (index.count(name) != 0)
        return false;
    index.emplace(name, static_cast<std::int32_t>(names.size()));
    kinds.push_back(name_kind);
    names.push_back(name);
    return true;
}

std::int32_t Parser::Scope::find(const std::string& name) const
{
    auto found = index.find(name);
    return found == index.end() ? -1 : found->second;
}

Parser::Parser(Scanner& scanner) : scanner_(scanner)
{
    scopes_.push_back(std::make_unique<Scope>(SCOPE_GLOBAL, nullptr));
    current_scope_ = scopes_.front().get();
}

Parser::~Parser() = default;

void Parser::report(const std::string& message)
{
    add_error(scanner_.file_name() + ":" + message);
}

void Parser::report_at(std::int32_t line, const std::string& message)
{
    add_error(scanner_.file_name() + "(" + std::to_string(line) + "):" + message);
}

void Parser::add_error(const std::string& text)
{
    // The same error twice in a row is listed once.
    if (text == last_error_)
        return;
    // Only the previous text is remembered: errors A, A, B, A are listed as A, B, A and counted as
    // 3.
    last_error_ = text;
    if (!errors_.empty())
        errors_ += '\n';
    errors_ += text;
    ++error_count_;
}

bool Parser::declare(std::int32_t kind, const std::string& name)
{
    if (kind == NAME_IMPORT) {
        // The full path is kept even if the scope then refuses the short name. The scope sees just
        // the part after the last dot: "a.b.C" is declared as "C".
        imports_.push_back(name);
        std::size_t dot = name.rfind('.');
        return current_scope_->declare(kind, dot == std::string::npos ? name : name.substr(dot + 1));
    }
    return current_scope_->declare(kind, name);
}

bool Parser::declare_parameter(const std::string& name)
{
    // Parameters go to the latest function record, so this must follow its declare_function and
    // precede the next one.
    if (!functions_.empty())
        functions_.back()->parameters.emplace_back(name, NAME_OBJECT);
    return current_scope_->declare(NAME_OBJECT, name);
}

bool Parser::declare_class(const std::string& name)
{
    auto record = std::make_unique<ClassRecord>();
    record->first_instruction = instruction_count();
    record->name = name;
    // The name belongs to the enclosing scope, so it is declared before push_scope makes the
    // class's own scope current. A repeated name still gets a record and a scope, which keeps the
    // pop in end_class balanced.
    bool is_new = current_scope_->declare(NAME_CLASS, name);
    push_scope(SCOPE_CLASS);
    record->scope = current_scope_;
    classes_.push_back(std::move(record));
    in_class_ = true;
    return is_new;
}

bool Parser::declare_function(const std::string& name)
{
    auto record = std::make_unique<FunctionRecord>();
    record->first_instruction = instruction_count();
    record->name = name;
    // Taken before the move, which leaves record empty; declare_parameter fills the object later,
    // so the resize instruction is given the record and not a count.
    FunctionRecord* function = record.get();
    functions_.push_back(std::move(record));
    bool is_new = current_scope_->declare(NAME_FUNCTION, name);
    push_scope(SCOPE_FUNCTION);
    emit_resize_parameters(function);
    return is_new;
}

void Parser::push_scope(std::int32_t kind)
{
    scopes_.push_back(std::make_unique<Scope>(kind, current_scope_));
    current_scope_ = scopes_.back().get();
}

void Parser::pop_scope()
{
    // The scope left behind stays in scopes_, because instructions already emitted were given
    // pointers to it. The global scope has no parent and is never left.
    if (current_scope_->parent != nullptr)
        current_scope_ = current_scope_->parent;
}

void Parser::end_class()
{
    in_class_ = false;
    pop_scope();
}

bool Parser::valid_list(std::int32_t list) const
{
    return list >= 0 && static_cast<std::size_t>(list) < lists_.size() && list_links_[list] == -1;
}

std::int32_t Parser::new_list()
{
    if (free_list_ != -1) {
        // Freed lists form a chain through list_links_, headed by free_list_, and the last one
        // freed is reused first: after freeing 3 and then 5, the next two calls give 5 and 3.
        std::int32_t list = free_list_;
        free_list_ = list_links_[list];
        list_links_[list] = -1;
        return list;
    }
    lists_.push_back(std::make_unique<std::set<std::int32_t>>());
    list_links_.push_back(-1);
    return static_cast<std::int32_t>(lists_.size() - 1);
}

void Parser::add_to_list(std::int32_t instruction, std::int32_t list)
{
    if (valid_list(list))
        lists_[list]->insert(instruction);
}

std::int32_t Parser::merge_lists(std::int32_t a, std::int32_t b)
{
    // Lists only go astray after a syntax error; such a parse fails anyway,
    // so a number that names no live list is ignored.
    if (!valid_list(a))
        return b;
    // Without the a == b test, a list merged with itself would be emptied by free_list. A merge
    // gives b up, so callers must go on with the returned number.
    if (!valid_list(b) || a == b)
        return a;
    lists_[a]->insert(lists_[b]->begin(), lists_[b]->end());
    free_list(b);
    return a;
}

void Parser::free_list(std::int32_t list)
{
    if (!valid_list(list))
        return;
    // Emptied here because new_list hands out a reused list as it is.
    lists_[list]->clear();
    list_links_[list] = free_list_;
    free_list_ = list;
}

void Parser::backpatch(std::int32_t target, std::int32_t list)
{
    if (!valid_list(list))
        return;
    // The list holds jumps emitted before their target was known: with jumps 4 and 9 in it and
    // target 12, both now go to 12. The list is then freed, so its number must not be used again.
    for (std::int32_t index : *lists_[list])
        set_goto_target(index, target);
    free_list(list);
}

void Parser::set_goto_target(std::int32_t instruction, std::int32_t target)
{
    if (instruction < 0 || instruction >= instruction_count())
        return;
    if (ImGotoCond* jump = instructions_[instruction]->as_goto_cond())
        jump->target = target;
}

const char* Parser::keep_text(const std::string& text)
{
    // The pointer refers to the copy in texts_, not to the argument. It stays good only while
    // texts_ neither moves nor drops that string.
    texts_.push_back(text);
    return texts_.back().c_str();
}

void Parser::append(std::unique_ptr<ImInstruction> instruction)
{
    // lines_ runs parallel to instructions_, so the two pushes belong together.
    instructions_.push_back(std::move(instruction));
    lines_.push_back(current_line_);
}

std::int32_t Parser::emit_binop(std::int32_t left, std::int32_t right, std::int32_t op)
{
    append(std::make_unique<ImBinOp>(left, right, op));
    // Operator 4 still answers TYPE_ANY and 5 answers TYPE_BOOLEAN; left and right do not affect
    // the result.
    return op <= 4 ? TYPE_ANY : TYPE_BOOLEAN;
}

std::int32_t Parser::emit_negate(std::int32_t type)
{
    append(std::make_unique<ImUnOp>(type, 0));
    return type;
}

void Parser::emit_command(std::int32_t command)
{
    append(std::make_unique<ImCommand>(command));
}

std::int32_t Parser::emit_void()
{
    append(std::make_unique<ImCommand>(6));
    return TYPE_VOID;
}

std::int32_t Parser::emit_this()
{
    append(std::make_unique<ImCommand>(7));
    return TYPE_ANY;
}

std::int32_t Parser::emit_number(float value)
{
    append(std::make_unique<ImConstNumber>(value));
    return TYPE_NUMBER;
}

std::int32_t Parser::emit_string(const std::string& text)
{
    append(std::make_unique<ImConstString>(text));
    return TYPE_STRING;
}

std::int32_t Parser::emit_boolean(bool value)
{
    append(std::make_unique<ImConstBoolean>(value));
    return TYPE_BOOLEAN;
}

void Parser::emit_member(const std::string& name)
{
    append(std::make_unique<ImMember>(name));
}

void Parser::emit_reference(const std::string& name)
{
    append(std::make_unique<ImIDRef>(name, current_scope_));
}

std::int32_t Parser::emit_value(const std::string& name)
{
    append(std::make_unique<ImValue>(name, current_scope_));
    return TYPE_ANY;
}

void Parser::emit_resize_locals()
{
    append(std::make_unique<ImResizeLocal>(current_scope_));
}

void Parser::emit_resize_parameters(FunctionRecord* function)
{
    append(std::make_unique<ImResizeParameters>(function));
}

void Parser::emit_call(std::int32_t count)
{
    append(std::make_unique<ImCall>(count));
}

void Parser::emit_goto(std::int32_t target, std::int32_t mode)
{
    append(std::make_unique<ImGotoCond>(target, mode));
}

std::int32_t Parser::local_count(const Scope* scope)
{
    if (scope == nullptr)
        return 0;
    // The scope's own names count whatever its kind; the walk then adds enclosing blocks and
    // functions and stops at the first scope of another kind. A block with 2 names in a function
    // with 3, inside a class, gives 5.
    std::int32_t count = static_cast<std::int32_t>(scope->names.size());
    for (const Scope* s = scope->parent;
         s != nullptr && (s->kind == SCOPE_BLOCK || s->kind == SCOPE_FUNCTION); s = s->parent) {
        count += static_cast<std::int32_t>(s->names.size());
    }
    return count;
}

} // namespace tvx::script
