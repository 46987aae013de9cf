/* Grammar of the script language (.tsf sources).
 *
 * This file is not compiled. make_parser_tables.py runs bison over it and
 * writes parser_tables.h next to the parser; the parser's own driver
 * interprets those tables and runs the action named in each rule.
 * Every rule carries exactly one action of the form { A(name) }; the name
 * becomes a member of tvx::script::ParserRule.
 */
%token ID 258 STRING 259 NUMBER 260 VOID 261 BOOL 262 CLASS 263 OBJECT 264
%token NUMBER_TYPE 265 STRING_TYPE 266 BOOLEAN_TYPE 267 THIS 268
%token NE 269 EQ 270 LT 271 LE 272 GE 273 GT 274 AND 275 OR 276 NOT 277
%token ASSIGN 278 IF 279 ELSE 280 IMPORT 281 RETURN 282 WHILE 283 FOR 284 IN 285
%expect 2
%start program
%%
program
    : imports declarations definitions          { A(program) }
    | error unexpected_token program            { A(program_error) }
    ;
unexpected_token
    : %empty                                    { A(unexpected_token) }
    ;
imports
    : import imports                            { A(imports_list) }
    | %empty                                    { A(imports_empty) }
    ;
import
    : IMPORT import_names ';'                   { A(import) }
    | IMPORT error ';'                          { A(import_error) }
    ;
import_names
    : dotted_name import_names_tail             { A(import_names) }
    ;
import_names_tail
    : ',' dotted_name import_names_tail         { A(import_names_tail) }
    | %empty                                    { A(import_names_tail_empty) }
    ;
dotted_name
    : ID dotted_tail                            { A(dotted_name) }
    ;
dotted_tail
    : '.' ID dotted_tail                        { A(dotted_tail) }
    | %empty                                    { A(dotted_tail_empty) }
    ;
definitions
    : %empty                                    { A(definitions_empty) }
    | definitions function                      { A(definitions_function) }
    | definitions class                         { A(definitions_class) }
    ;
function
    : function_name '(' parameters ')' body     { A(function) }
    | ID error '}'                              { A(function_error) }
    ;
function_name
    : ID                                        { A(function_name) }
    ;
parameters
    : parameter parameters_tail                 { A(parameters) }
    | %empty                                    { A(parameters_empty) }
    ;
parameters_tail
    : ',' parameter parameters_tail             { A(parameters_tail) }
    | %empty                                    { A(parameters_tail_empty) }
    ;
parameter
    : ID                                        { A(parameter) }
    ;
class
    : class_name '{' declarations methods '}' class_end { A(class_definition) }
    | CLASS error                               { A(class_error) }
    ;
class_name
    : CLASS ID                                  { A(class_name) }
    ;
class_end
    : %empty                                    { A(class_end) }
    ;
methods
    : function methods                          { A(methods) }
    | error                                     { A(methods_error) }
    | %empty                                    { A(methods_empty) }
    ;
block
    : block_open declarations statements '}'    { A(block) }
    ;
body
    : block                                     { A(body) }
    | error '{'                                 { A(body_error) }
    ;
block_open
    : '{'                                       { A(block_open) }
    ;
declarations
    : declaration declarations                  { A(declarations) }
    | %empty                                    { A(declarations_empty) }
    ;
declaration
    : OBJECT object_list ';'                    { A(declaration) }
    | OBJECT error ';'                          { A(declaration_error) }
    ;
object_list
    : object_item object_list_tail              { A(object_list) }
    ;
object_list_tail
    : ',' object_item object_list_tail          { A(object_list_tail) }
    | %empty                                    { A(object_list_tail_empty) }
    ;
object_item
    : object_name                               { A(object_item_name) }
    | initialized_object                        { A(object_item_initialized) }
    ;
object_name
    : ID                                        { A(object_name) }
    ;
initialized_object
    : initialized_name ASSIGN expression        { A(initialized_object) }
    ;
initialized_name
    : ID                                        { A(initialized_name) }
    ;
statements
    : statement statements                      { A(statements) }
    | %empty                                    { A(statements_empty) }
    ;
statement
    : assignment                                { A(statement_part) }
    | while_loop                                { A(statement_part) }
    | for_loop                                  { A(statement_part) }
    | if_statement                              { A(statement_part) }
    | return_statement                          { A(statement_part) }
    | block                                     { A(statement_part) }
    | declaration                               { A(statement_declaration) }
    | ';'                                       { A(statement_empty) }
    | error                                     { A(statement_error) }
    ;
assignment
    : target ASSIGN expression ';'              { A(assignment) }
    | target ';'                                { A(assignment_pop) }
    ;
target
    : ID target_base selectors                  { A(target_selectors) }
    | ID                                        { A(target_name) }
    ;
target_base
    : %empty                                    { A(target_base) }
    ;
while_loop
    : while_keyword label condition label body  { A(while_loop) }
    | WHILE error                               { A(while_error) }
    ;
while_keyword
    : WHILE                                     { A(while_keyword) }
    ;
for_loop
    : FOR for_head body                         { A(for_loop) }
    | FOR error                                 { A(for_error) }
    ;
for_head
    : '(' for_variable IN expression ')'        { A(for_head_variable) }
    | '(' for_pair IN expression ')'            { A(for_head_pair) }
    ;
for_variable
    : ID                                        { A(for_variable) }
    ;
for_pair
    : ID ',' ID                                 { A(for_pair) }
    ;
if_statement
    : if_keyword condition label body else_jump ELSE label body          { A(if_else) }
    | if_keyword condition label body else_jump ELSE label if_statement  { A(if_else_if) }
    | if_keyword condition label body           { A(if_then) }
    | IF error                                  { A(if_error) }
    ;
else_jump
    : %empty                                    { A(else_jump) }
    ;
if_keyword
    : IF                                        { A(if_keyword) }
    ;
return_statement
    : return_keyword ';'                        { A(return_void) }
    | return_keyword expression ';'             { A(return_value) }
    ;
return_keyword
    : RETURN                                    { A(return_keyword) }
    ;
expression
    : or_expression                             { A(expression) }
    ;
condition
    : '(' or_expression ')'                     { A(condition) }
    | '(' error ')'                             { A(condition_error) }
    ;
label
    : %empty                                    { A(label) }
    ;
or_expression
    : or_left OR label and_left                 { A(or_expression) }
    | and_expression                            { A(pass) }
    ;
or_left
    : or_expression                             { A(to_jumps) }
    ;
and_expression
    : and_left AND label and_right              { A(and_expression) }
    | not_expression                            { A(pass) }
    ;
and_left
    : and_expression                            { A(to_jumps) }
    ;
and_right
    : not_expression                            { A(to_jumps) }
    ;
not_expression
    : NOT not_expression                        { A(not_expression) }
    | comparison                                { A(pass) }
    ;
comparison
    : sum LT sum                                { A(compare_lt) }
    | sum LE sum                                { A(compare_le) }
    | sum EQ sum                                { A(compare_eq) }
    | sum NE sum                                { A(compare_ne) }
    | sum GT sum                                { A(compare_gt) }
    | sum GE sum                                { A(compare_ge) }
    | sum                                       { A(pass) }
    ;
sum
    : sum_left '+' product_left                 { A(sum_add) }
    | sum_left '-' product_left                 { A(sum_sub) }
    | product                                   { A(pass) }
    ;
sum_left
    : sum                                       { A(to_value) }
    ;
product
    : product_left '*' unary_operand            { A(product_mul) }
    | product_left '/' unary_operand            { A(product_div) }
    | product_left '%' unary_operand            { A(product_mod) }
    | unary                                     { A(pass) }
    ;
product_left
    : product                                   { A(to_value) }
    ;
unary
    : '-' unary_operand                         { A(unary_negate) }
    | postfix                                   { A(pass) }
    ;
unary_operand
    : unary                                     { A(to_value) }
    ;
postfix
    : postfix_base postfix_tail                 { A(postfix) }
    | primary                                   { A(pass) }
    ;
postfix_base
    : primary                                   { A(to_value) }
    ;
primary
    : '(' or_expression ')'                     { A(primary_parenthesised) }
    | NUMBER                                    { A(primary_number) }
    | STRING                                    { A(primary_string) }
    | BOOL                                      { A(primary_boolean) }
    | VOID                                      { A(primary_void) }
    | ID                                        { A(primary_name) }
    | THIS                                      { A(primary_this) }
    ;
postfix_tail
    : selectors                                 { A(postfix_tail) }
    ;
selectors
    : selectors_head selector                   { A(pass) }
    ;
selectors_head
    : selectors_head selector                   { A(pass) }
    | %empty                                    { A(selectors_head_empty) }
    ;
selector
    : '.' ID                                    { A(selector_member) }
    | '.' NUMBER_TYPE                           { A(selector_number) }
    | '.' STRING_TYPE                           { A(selector_string) }
    | '.' BOOLEAN_TYPE                          { A(selector_boolean) }
    | '.' error                                 { A(selector_error) }
    | '(' arguments ')'                         { A(selector_call) }
    ;
arguments
    : argument arguments_tail                   { A(arguments) }
    | %empty                                    { A(arguments_empty) }
    ;
arguments_tail
    : ',' argument arguments_tail               { A(arguments_tail) }
    | %empty                                    { A(arguments_tail_empty) }
    ;
argument
    : expression                                { A(argument) }
    ;
%%
