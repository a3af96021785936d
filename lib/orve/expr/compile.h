/* compile.h - the record of one compilation, shared by the lexer, the directive processor, the
 * parser and the template reader (internal to the expr area).
 *
 * One sy_compile record per call of sy_parse_expression, private to that call. Code is
 * emitted into `chunks` (all full but the last); `explength` counts the elements emitted.
 * Failures leave through sy_compile_error, which formats the reason, appends the source window
 * and throws compile_failure; sy_parse_expression catches it and frees or replaces the code.
 *
 * Limits: 10 parenthesis groups; 5 include files; 128 directive symbols; nesting depth
 * SY_MAX_NESTING across expression, term, call and statement recursion.
 */
#ifndef ORVE_EXPR_COMPILE_H
#define ORVE_EXPR_COMPILE_H

#include "core/symtab.h"
#include "expr/expr.h"

#include <cstdio>
#include <vector>

namespace orve::expr {

// The compilation is over: the reason has been set.
struct compile_failure {};

enum class vplace_type { inprimary, insecondary };
enum class state_type { in_expression = 0, in_text_middle = 1, in_text_bol = 2, in_text_dot = 3 };

// Recent characters kept for error messages.
constexpr int32_t window_size = 20;
// Parenthesis groups opened by "(:".
constexpr int32_t max_paren_groups = 10;
// Include files open at once.
constexpr int32_t max_include_files = 5;
// Directive symbols: entries of the closed table (the last is its header).
constexpr int32_t directive_table_size = 128;

struct indirect_file_stack {
    FILE *files[max_include_files];
    int32_t index; // open include files
    vstring names[max_include_files];
    int32_t line_count[max_include_files];
};

struct sy_compile {
    // Caller's arguments.
    void *context;
    const bigvstring *expstring;
    const bigvstringl *expover;
    int32_t statements;
    vstring *reason;
    sy_check_routine check_function;

    // Output.
    std::vector<sy_expression *> chunks;
    int32_t explength = 0;
    vstringl *list = nullptr;
    int32_t store = -1; // running relative counter, or -1 for pointer form
    int32_t funclistuse = 0;
    int32_t depth = 0;
    int32_t template_depth = 0;
    std::vector<vstring> names; // names of the calls being parsed, innermost last

    // Lexer.
    int32_t nextchar = '\n';
    int32_t charindex = 1;
    vplace_type location = vplace_type::inprimary;
    bool linebreak = false;
    char window[window_size];
    int32_t windex = 0;
    int32_t wcount = 0;
    sy_element element{};
    vstring fname{};
    vstring strtext{}; // text of the current string piece
    vstring tagtext{}; // name of the current tag
    state_type state = state_type::in_expression;
    bool in_string = false; // a string literal continues in the next piece
    int32_t parencount[max_paren_groups + 1] = {};
    int32_t parenindex = 1;
    bool closing_group = false;

    // Directives.
    sy_tableentry symbol_table[directive_table_size];
    vstring symbol_values[directive_table_size];
    int32_t conditional_level = 0;
    int32_t conditional_state_level = 0;
    bool conditional_state = true;
    bool conditional_satisfied = true;
    indirect_file_stack file_stack{};
    bigvstring file_line{};
    int32_t filecharindex = 1;
};

// Lexer.
void getexpchar(sy_compile &c, int mode);
void getelement(sy_compile &c);
[[noreturn]] void sy_compile_error(sy_compile &c, const char *format, ...);
bool is_blank_char(int32_t ch); // blank, CR, FF, VT, LF or TAB
void close_include_files(sy_compile &c);

// Directives (called by the lexer at a "%" that starts a line).
void directive_setup(sy_compile &c);
void directive(sy_compile &c);

// Parser emission, used by the template reader.
void emit(sy_compile &c, const sy_element &e);
int32_t emit_slot(sy_compile &c);
void fill_slot(sy_compile &c, int32_t slot);
void emit_token(sy_compile &c, sy_tokens t);
void emit_integer(sy_compile &c, int32_t n);
void emit_empty_string(sy_compile &c);
void expression(sy_compile &c, bool cattolist);

// The name and value words of a DEFINE argument (blanks compressed, only the first two words).
void define_argument(const bigvstring &raw, vstring *name, vstring *value);

// Runs the lexer alone over a text to its end; the number of tokens, or -1 on a lexer error
// (its text in `reason`). For measurements and tests.
int32_t sy_count_tokens(const bigvstring *expstring, const bigvstringl *expover,
                        int32_t statements, vstring *reason);

// Template source form, after the token "template".
void template_source(sy_compile &c);

} // namespace orve::expr

#endif
