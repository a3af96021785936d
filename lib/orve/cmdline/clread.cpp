/* clread.cpp - reading a command definition file: the include stack, the line preprocessor
 * (%IFDEF, %IFNDEF, %ELIFDEF, %ELIFNDEF, %ELSE, %ENDIF, %DEFINE, %UNDEFINE), embedded
 * comments, the tokenizer, and the error exit of a compilation (see clcompiler.h).
 *
 * Functions: cl_open_command_file, cl_read_get_char, cl_read_get_token, remove_embedded_comments,
 * handle_directive, define_symbol, check_if_defined, error_cld, cl_add_position.
 *
 * Lines come from the shared include-stack reader (carriage return dropped, tailor references
 * expanded, blanks trimmed, empty lines skipped, "<name" opens an include file, five files
 * deep at most). Each line left after filtering ends with a line feed, which the tokenizer
 * uses to end comments and strings. A token holds at most 96 characters; a longer one fails
 * the compilation. Every failure text ends with the innermost file's position.
 */
#include "cmdline/clcompiler.h"

#include "core/format.h"
#include "core/vstring.h"
#include "os/osfile.h"
#include "os/trace.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

// Character classes of the tokenizer, one table lookup per character.
enum : uint8_t {
    C_BLANK = 1,  // blank, tab, line feed, vertical tab, carriage return
    C_PUNCT = 2,  // ( ) + , . : =
    C_START = 4,  // may start a symbol
    C_CONT = 8,   // continues a symbol
    C_FILE = 16,  // continues a file-like value (and makes it no symbol)
};

constexpr std::array<uint8_t, 256> make_classes() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        uint8_t k = 0;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\r') k |= C_BLANK;
        if (c == '(' || c == ')' || c == '+' || c == ',' || c == '.' || c == ':' || c == '=') k |= C_PUNCT;
        if (letter || digit || c == '_' || c == '$' || c == '/' || c == '[' || c == ']' || c == '\\' ||
            c == '<' || c == '>')
            k |= C_START;
        if (letter || digit || c == '_' || c == '$' || c == '-') k |= C_CONT;
        if (c == ':' || c == ';' || c == '<' || c == '[' || c == '\\' || c == ']' || c == '>' ||
            c == '.' || c == '/')
            k |= C_FILE;
        t[static_cast<size_t>(c)] = k;
    }
    return t;
}
constexpr std::array<uint8_t, 256> char_classes = make_classes();

inline bool has_class(char c, uint8_t k) {
    return (char_classes[static_cast<unsigned char>(c)] & k) != 0;
}
bool is_blank(char c) {
    return has_class(c, C_BLANK);
}
bool starts_symbol(char c) {
    return has_class(c, C_START);
}
bool is_punctuation(char c) {
    return has_class(c, C_PUNCT);
}

// The next character: from the current line when it has one, else through the reader.
inline void next_char(cl_compile_state *state) {
    const int32_t o = state->line_offset;
    if (o < state->line_buffer.length && state->line_buffer.body[o] != '\0') {
        state->ch = state->line_buffer.body[o];
        state->line_offset = o + 1;
        return;
    }
    cl_read_get_char(state);
}

void token_add(cl_compile_state *state, char c) {
    if (state->token_length >= CL_DEFAULT_STRING) error_cld(201, state, "token is too long");
    state->token[state->token_length++] = c;
    state->token[state->token_length] = '\0';
}

// Skips what is left of the current line, its line feed included.
void skip_line(cl_compile_state *state) {
    while (state->ch != '\0' && state->ch != '\n') next_char(state);
    if (state->ch == '\n') next_char(state);
}

// The words of a directive line after the "%": the directive upper-cased, and its argument.
void directive_words(const bigvstring *line, vstring *word, vstring *argument) {
    word->length = 0;
    argument->length = 0;
    int32_t i = 1; // past the "%"
    const int32_t n = line->length;
    auto skip = [&] {
        while (i < n && (line->body[i] == ' ' || line->body[i] == '\t')) ++i;
    };
    skip();
    while (i < n && line->body[i] != ' ' && line->body[i] != '\t') {
        orve::cs_catchar(word, static_cast<char>(upper_case(
                                   static_cast<unsigned char>(line->body[i]))));
        ++i;
    }
    skip();
    while (i < n && line->body[i] != ' ' && line->body[i] != '\t') {
        orve::cs_catchar(argument, line->body[i]);
        ++i;
    }
}

bool word_is(const vstring *w, const char *text) {
    const size_t n = std::strlen(text);
    return static_cast<size_t>(w->length) == n && std::memcmp(w->body, text, n) == 0;
}

// IFDEF / IFNDEF / ELIFDEF / ELIFNDEF argument check.
void need_argument(cl_compile_state *state, const vstring *argument, const char *directive) {
    if (argument->length == 0)
        error_cld(201, state, "required argument to %%%s is missing", directive);
}

} // namespace

cl_compile_state::~cl_compile_state() {
    if (files_open) close_file_stack(&command_file_stack);
}

void cl_add_position(indirect_file_stack *file_stack) {
    const int32_t depth = file_stack->index;
    if (depth < 1 || depth > FILE_STACK_DEPTH) return;
    strvcatf(&cl_global_reply.rp_line, " -- line #%d in file %v", file_stack->line_count[depth - 1],
             &file_stack->names[depth - 1]);
}

void error_cld(rp_replyval istat, cl_compile_state *state, const char *fmt, ...) {
    char text[CL_LONG_STRING];
    va_list ap;
    va_start(ap, fmt);
    int32_t n = 0;
    vstrprintf(text, static_cast<int32_t>(sizeof text), &n, fmt, ap);
    va_end(ap);
    cl_global_reply.rp_val = istat;
    orve::cs_set(&cl_global_reply.rp_line, text, n);
    cl_global_reply.os_val1 = state->errno1;
    cl_global_reply.os_val2 = state->errno2;
    if (state->files_open) cl_add_position(&state->command_file_stack);
    state->Result = false;
    throw cl_compile_error{};
}

bool check_if_defined(const vstring *name, cl_compile_state *state) {
    sy_tableindex slot = 1;
    return sy_find(name, state->defined_names, CL_DEFINE_TABLE, sy_oldsym, &slot,
                   CL_DEFINE_TABLE) == sy_success;
}

void define_symbol(const vstring *symb, cl_compile_state *state) {
    sy_tableindex slot = 1;
    if (sy_find(symb, state->defined_names, CL_DEFINE_TABLE, sy_newsym, &slot, CL_DEFINE_TABLE) !=
        sy_success)
        error_cld(201, state, "internal error defining symbol %v", symb);
}

bool cl_open_command_file(vstring *command_file_name, cl_compile_state *state) {
    // "name|A,B": the file, then the preprocessor names to define instead of the defaults.
    const char *body = command_file_name->body;
    const int32_t n = orve::cs_len(command_file_name);
    int32_t bar = -1;
    for (int32_t i = 0; i < n; ++i)
        if (body[i] == '|') {
            bar = i;
            break;
        }
    vstring file;
    orve::cs_set(&file, body, bar < 0 ? n : bar);
    // ".cld" is added when no "." follows the last "/".
    bool has_dot = false;
    for (int32_t i = 0; i < file.length; ++i) {
        if (file.body[i] == '/')
            has_dot = false;
        else if (file.body[i] == '.')
            has_dot = true;
    }
    if (!has_dot) {
        if (file.length + 4 > vstring::capacity) {
            // A cut name would be another file.
            cl_global_reply.rp_val = 170;
            strvprintf(&cl_global_reply.rp_line, "cannot open command definition file %v", &file);
            cl_global_reply.os_val1 = ENAMETOOLONG;
            cl_global_reply.os_val2 = 0;
            return false;
        }
        catvstrings(&file, ".cld");
    }

    FILE *f = nullptr;
    if (os_open_file(&f, &file, read_only, 0, &state->errno1, &state->errno2) != 1) {
        cl_global_reply.rp_val = 170;
        strvprintf(&cl_global_reply.rp_line, "cannot open command definition file %v", &file);
        cl_global_reply.os_val1 = state->errno1;
        cl_global_reply.os_val2 = state->errno2;
        return false;
    }
    indirect_file_stack &stack = state->command_file_stack;
    stack = indirect_file_stack{};
    stack.files[0] = f;
    stack.first_ptr = nullptr;
    stack.index = 1;
    copyvstring(&stack.names[0], &file);
    stack.line_count[0] = 0;
    stack.report = true;
    stack.report_names = false;
    stack.trim = 3;
    stack.maxind = CL_FILE_DEPTH;
    state->files_open = true;

    sy_initialize(state->defined_names, CL_DEFINE_TABLE, sy_casesensitive);
    if (bar < 0) {
        vstring name;
        orve::cs_sets(&name, "__BIG_ENDIAN");
        define_symbol(&name, state);
        orve::cs_sets(&name, "__ORVE");
        define_symbol(&name, state);
    } else {
        int32_t start = bar + 1;
        for (int32_t i = start; i <= n; ++i) {
            if (i < n && body[i] != ',') continue;
            if (i > start) {
                vstring name;
                orve::cs_set(&name, body + start, i - start);
                define_symbol(&name, state);
            }
            start = i + 1;
        }
    }
    return true;
}

void remove_embedded_comments(bigvstring *line) {
    // Outside double-quoted strings, "!+!" and the blanks after it are removed, unless nothing
    // follows them: a marker at the end of a line stays and starts an ordinary comment there.
    const int32_t n = orve::cs_len(line);
    int32_t out = 0;
    bool in_string = false;
    int32_t i = 0;
    while (i < n) {
        const char c = line->body[i];
        if (c == '"') {
            in_string = !in_string;
        } else if (!in_string && c == '!' && i + 2 < n && line->body[i + 1] == '+' &&
                   line->body[i + 2] == '!') {
            int32_t j = i + 3;
            while (j < n && (line->body[j] == ' ' || line->body[j] == '\t')) ++j;
            if (j < n) {
                i = j;
                continue;
            }
        }
        line->body[out++] = c;
        ++i;
    }
    line->length = out;
}

void handle_directive(cl_compile_state *state) {
    vstring word, argument;
    directive_words(&state->line_buffer, &word, &argument);
    state->line_buffer.length = 0;
    const bool compiling = state->conditional_state;
    int32_t &level = state->conditional_level;
    int32_t &state_level = state->conditional_state_level;

    if (word_is(&word, "IFDEF") || word_is(&word, "IFNDEF")) {
        const bool negate = word.body[2] == 'N';
        ++level;
        if (compiling) {
            need_argument(state, &argument, negate ? "IFNDEF" : "IFDEF");
            state_level = level;
            state->conditional_state = check_if_defined(&argument, state) != negate;
        }
        return;
    }
    if (word_is(&word, "ELIFDEF") || word_is(&word, "ELIFNDEF")) {
        const bool negate = word.body[4] == 'N';
        const char *name = negate ? "ELIFNDEF" : "ELIFDEF";
        if (level == 0) error_cld(201, state, "unmatched %%%s encountered", name);
        if (level == state_level) {
            need_argument(state, &argument, name);
            state->conditional_state = check_if_defined(&argument, state) != negate;
        }
        return;
    }
    if (word_is(&word, "ELSE")) {
        if (level == 0) error_cld(201, state, "unmatched %%ELSE encountered");
        if (level == state_level) state->conditional_state = !state->conditional_state;
        return;
    }
    if (word_is(&word, "ENDIF")) {
        if (level == 0) error_cld(201, state, "unmatched %%ENDIF encountered");
        const int32_t closed = level--;
        if (closed <= state_level) {
            state->conditional_state = true;
            state_level = level;
        }
        return;
    }
    if (!compiling) return; // anything else in a skipped region is ignored

    if (word_is(&word, "DEFINE") || word_is(&word, "UNDEFINE")) {
        const bool define = word.body[0] == 'D';
        if (argument.length == 0)
            error_cld(201, state, define ? "required argument to %%DEFINE is missing"
                                         : "required argument to %%UNDEFINE is missing");
        if (argument.length > CL_NAME_MAX)
            error_cld(201, state, "definition %v is too long -- shorten", &argument);
        sy_tableindex slot = 1;
        const sy_error e = sy_find(&argument, state->defined_names, CL_DEFINE_TABLE,
                                   define ? sy_newsym : sy_deletesym, &slot, CL_DEFINE_TABLE);
        if (e == sy_success) return;
        if (define && e == sy_duplicate) error_cld(201, state, "%v is already defined", &argument);
        if (define && e == sy_noroom) error_cld(201, state, "internal define table has overflowed");
        if (!define && e == sy_notfound)
            error_cld(201, state, "%v must be defined to be undefined", &argument);
        error_cld(201, state, "internal error in define processing");
    }
    if (word.length == 0) error_cld(201, state, "blank preprocessor directive illegal");
    error_cld(201, state, "unknown preprocessor directive %v", &word);
}

void cl_read_get_char(cl_compile_state *state) {
    for (;;) {
        while (state->line_offset >= state->line_buffer.length) {
            if (!state->files_open) {
                state->ch = '\0';
                return;
            }
            state->line_buffer.length = 0;
            state->line_offset = 0;
            const int32_t got = bigread_file_stack(&state->command_file_stack, nullptr,
                                                   &state->line_buffer, &state->errno1,
                                                   &state->errno2);
            if (got == 0) {
                state->line_buffer.length = 0;
                state->ch = '\0';
                return;
            }
            if (got < 0) {
                state->line_buffer.length = 0;
                error_cld(170, state, "cannot open command include file");
            }
            if (got != 1) continue;
            if (cl_environment.debug > 4)
                debug_write_line("File line: %.*s\n", state->line_buffer.length,
                                 state->line_buffer.body);
            remove_embedded_comments(&state->line_buffer);
            if (state->line_buffer.length == 0) continue;
            if (state->line_buffer.body[0] == '%') {
                handle_directive(state);
                continue;
            }
            if (!state->conditional_state) {
                state->line_buffer.length = 0;
                continue;
            }
            bigcatchar(&state->line_buffer, '\n');
        }
        const char c = state->line_buffer.body[state->line_offset++];
        if (c == '\0') continue;
        state->ch = c;
        return;
    }
}

void cl_read_get_token(int32_t context_state, cl_compile_state *state) {
    state->punctuation = false;
    state->at_end = false;
    state->symbol = false;
    state->token_length = 0;
    state->token[0] = '\0';
    for (;;) {
        while (is_blank(state->ch)) next_char(state);
        if (state->ch == '!' || state->ch == ';') {
            skip_line(state);
            continue;
        }
        break;
    }
    const char c = state->ch;
    if (c == '\0') {
        state->at_end = true;
    } else if (is_punctuation(c)) {
        token_add(state, c);
        state->punctuation = true;
        next_char(state);
    } else if (c == '"') {
        next_char(state);
        for (;;) {
            if (state->ch == '\0') break;
            if (state->ch == '\n') {
                next_char(state);
                break;
            }
            if (state->ch == '"') {
                next_char(state);
                if (state->ch != '"') break;
            }
            token_add(state, state->ch);
            next_char(state);
        }
    } else if (starts_symbol(c)) {
        // The symbol is scanned in the current line directly; the line always ends with a line
        // feed, so a symbol never runs on into the next line unseen.
        state->symbol = true;
        const bool fold = context_state != cl_ctx_case;
        const bool file = context_state == cl_ctx_file;
        const char *line = state->line_buffer.body;
        const int32_t length = state->line_buffer.length;
        int32_t o = state->line_offset; // just past c
        int32_t n = 0;
        bool symbol = true;
        char d = c;
        for (;;) {
            if (n >= CL_DEFAULT_STRING) {
                state->line_offset = o;
                error_cld(201, state, "token is too long");
            }
            state->token[n++] = fold ? static_cast<char>(upper_case(static_cast<unsigned char>(d))) : d;
            while (o < length && line[o] == '\0') ++o; // NUL bytes inside a line are skipped
            if (o >= length) {
                d = '\0';
                break;
            }
            d = line[o];
            const uint8_t k = char_classes[static_cast<unsigned char>(d)];
            if (k & C_CONT) {
                ++o;
                continue;
            }
            if (file && (k & C_FILE)) {
                symbol = false;
                ++o;
                continue;
            }
            break;
        }
        state->token[n] = '\0';
        state->token_length = n;
        state->symbol = symbol;
        state->line_offset = o;
        // The character that ended the symbol: a blank is consumed, "!" starts a comment, any
        // other stays current.
        next_char(state);
        if (is_blank(state->ch))
            next_char(state);
        else if (state->ch == '!')
            skip_line(state);
    } else {
        error_cld(197, state, "illegal character \"%c\" found", c);
    }
    if (cl_environment.debug > 4)
        debug_write_line("Token: \"%s\" symbol %d punctuation %d\n", state->token,
                         state->symbol ? 1 : 0, state->punctuation ? 1 : 0);
}
