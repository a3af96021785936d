/* clcompiler.h - working state of one compilation of a command definition file, shared by the
 * source reader (clread.cpp: lines, preprocessor, tokens, errors) and the compiler
 * (clcompile.cpp: statements, clauses, tables). Internal to the cmdline area.
 *
 * Errors: error_cld records the reply value and text (the message, cut at 255 characters,
 * then " -- line #N in file F" for the innermost open file) in cl_global_reply and throws
 * cl_compile_error, which only cl_read_command_file catches. The state owns the open files
 * and the scratch tables and releases them on every outcome.
 */
#ifndef ORVE_CMDLINE_CLCOMPILER_H
#define ORVE_CMDLINE_CLCOMPILER_H

#include "cmdline/cldefs.h"
#include "os/linereader.h"

#include <memory>

// Scratch tables of a compilation.
constexpr int32_t CL_ENTITY_TABLE = 512;
constexpr int32_t CL_DEFINE_TABLE = 200;
// Longest preprocessor or entity name.
constexpr int32_t CL_NAME_MAX = 128;
// Depth of definition files and their includes.
constexpr int32_t CL_FILE_DEPTH = 5;

enum cl_entity_chars : int32_t { cl_type_entity = 0, cl_syntax_entity = 1, cl_verb_entity = 2 };

struct cl_entity_info {
    cl_entity_chars cl_char;
    int32_t cl_type; // table index of the definition, 0 while only referenced
};

// Token contexts of cl_read_get_token.
enum cl_token_context : int32_t { cl_ctx_plain = 0, cl_ctx_file = 1, cl_ctx_case = 2 };

// Thrown by error_cld; never leaves cl_read_command_file.
struct cl_compile_error {};

struct cl_compile_state {
    bool Result = true;
    indirect_file_stack command_file_stack{};
    bool files_open = false;
    bigvstring line_buffer{};
    int32_t line_offset = 0;
    char ch = 0;
    cl_default_string token{};
    int32_t token_length = 0;
    bool symbol = false;
    bool punctuation = false;
    bool at_end = false; // the last token was the end of the input
    bool conditional_state = true;
    int32_t conditional_level = 0;
    int32_t conditional_state_level = 0;
    int errno1 = 0;
    int errno2 = 0;
    int32_t entry_offset = 0;
    sy_tableentry entity_names[CL_ENTITY_TABLE]; // set up by sy_initialize
    cl_entity_info entity_infos[CL_ENTITY_TABLE + 1]{};
    sy_tableentry defined_names[CL_DEFINE_TABLE]; // set up by sy_initialize
    cl_master_record *master = nullptr;

    ~cl_compile_state();
};

[[noreturn]] void error_cld(rp_replyval istat, cl_compile_state *state, const char *fmt, ...);
void cl_add_position(indirect_file_stack *file_stack);

// Source reading (clread.cpp).
bool cl_open_command_file(vstring *command_file_name, cl_compile_state *state);
void cl_read_get_char(cl_compile_state *state);
void cl_read_get_token(int32_t context_state, cl_compile_state *state);
void remove_embedded_comments(bigvstring *line);
void handle_directive(cl_compile_state *state);
void define_symbol(const vstring *symb, cl_compile_state *state);
bool check_if_defined(const vstring *name, cl_compile_state *state);

// Table sizes from the maximum and the command option files (clload.cpp).
bool cl_read_options_file(vstring command_option_name, vstring *command_file_name);

// The compilation itself (clcompile.cpp).
bool cl_read_command_file(vstring *command_file_name);

#endif
