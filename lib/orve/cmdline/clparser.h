/* clparser.h - the state of one command-line parse, shared by the tokenizer (cltokens.cpp),
 * the label store and usage text (cllabels.cpp) and the parser (clparse.cpp). Internal.
 *
 * Errors leave through cl_parse_error, thrown by parse_error / parse_error_usage after the reply
 * and the usage text are set; only cl_parse catches it.
 */
#ifndef ORVE_CMDLINE_CLPARSER_H
#define ORVE_CMDLINE_CLPARSER_H

#include "cmdline/clparse.h"
#include "cmdline/cllabeltable.h"

#include <string>
#include <string_view>

// Longest token of a command line.
constexpr int32_t CL_TOKEN_MAX = CL_LONG_STRING;
// Longest label name.
constexpr int32_t CL_LABEL_NAME_MAX = 128;

// Token contexts.
enum cl_line_context : int32_t {
    cx_plain = 0,
    cx_typed = 1,
    cx_rest = 2,
    cx_typed_after = 3,
    cx_expression = 4,
    cx_file = 5,
    cx_file_after = 7,
    cx_literal = 8,
};

struct cl_parse_error {};

struct cl_parse_state {
    rp_replyval Result = RP_OK;
    hugevstring line; // only its first `length` characters are set, and a NUL after them
    int32_t line_offset = 0;
    char ch = 0;
    // NUL-terminated at token_length. Zero from the start: the keyword search reads it in
    // whole words.
    char token[CL_TOKEN_MAX + 1]{};
    int32_t token_length = 0;
    int32_t style = 2;
    uint32_t parse_flags = 0;
    int32_t nonsymbol = 0;
    bool punctuation = false;
    bool token_present = false;
    bool strlit = false;
    int32_t parameter_context = 0;

    int32_t syntax = 0;            // syntax in effect
    int32_t new_syntax_offset = 0; // syntax that takes effect after the current token
    int32_t new_parameter_syntax = 0;
    int32_t parameter_offset = 0; // current positional parameter, 0 none
    int32_t parameter_total = 0;  // parameter values so far
    int32_t parameter_syntax = 0; // parameter_total when the syntax in effect took over
    int32_t parameter_group = 0;  // 0, 2 "{" open, 3 "(" open, -2/-3 after a value, 1 joined
    // The label table's size when put_label and put_label_again may enter labels in place (the
    // table can be walked directly and no trace is asked for), else 0: set once the parse has
    // emptied the table, for the whole parse.
    sy_tableindex direct_labels = 0;

    bool slash() const { return style == 1 || style == 3; }
};

// Tokenizer. The next character of the line into ch, NUL at the end; the parser asks for it
// and for token_is at every step, so both are inline.
inline void cl_line_get_char(cl_parse_state *state) {
    if (state->line_offset < state->line.length && state->line_offset < hugevstring::capacity)
        state->ch = state->line.body[state->line_offset++];
    else {
        state->ch = '\0';
        state->line_offset = state->line.length + 1;
    }
}
void cl_line_get_token(int32_t context_state, cl_parse_state *state);
void get_parameter_token(cl_parse_state *state);
void get_typed_token(int32_t cl_type, int32_t cl_offset, cl_parse_state *state);
// The punctuation token c.
inline bool token_is(const cl_parse_state *state, char c) {
    return state->punctuation && state->token_length == 1 && state->token[0] == c;
}

// Errors: the reply is set, the usage text discarded (parse_error) or kept with a line feed
// added (parse_error_usage), and the parse ends.
[[noreturn]] void parse_error(rp_replyval istat, cl_parse_state *state, const char *fmt, ...);
[[noreturn]] void parse_error_usage(rp_replyval istat, cl_parse_state *state, const char *fmt, ...);

// Labels. put_label answers the slot of the label in the label table. A label without a list
// suffix, an ordinal or a positional key (lsuffix and lcount 0, lprefix 0 or more), as most are,
// goes to put_plain_label, one with only an ordinal or only a list suffix to put_numbered_label,
// every other to put_any_label. The first two enter the label in place when the table can be
// walked directly and no trace is asked for (state->direct_labels) and the key and value fit,
// else they go the full way; all record the same for the same label.
int32_t put_any_label(cl_parse_state *state, std::string_view name, const char *value,
                      int32_t value_length, rp_replyval lstatus, cl_label_vtype lvtype,
                      int32_t lprefix, int32_t lsuffix, int32_t lcount, uint32_t lflags);
int32_t put_plain_label(cl_parse_state *state, std::string_view name, const char *value,
                        int32_t value_length, rp_replyval lstatus, cl_label_vtype lvtype,
                        int32_t lprefix, uint32_t lflags);
int32_t put_numbered_label(cl_parse_state *state, std::string_view name, const char *value,
                           int32_t value_length, rp_replyval lstatus, cl_label_vtype lvtype,
                           int32_t lprefix, int32_t number, bool ordinal, uint32_t lflags);
inline int32_t put_label(cl_parse_state *state, std::string_view name, const char *value,
                         int32_t value_length, rp_replyval lstatus, cl_label_vtype lvtype,
                         int32_t lprefix, int32_t lsuffix, int32_t lcount, uint32_t lflags) {
    if (lprefix >= 0) {
        if (lsuffix <= 0 && lcount <= 0)
            return put_plain_label(state, name, value, value_length, lstatus, lvtype, lprefix,
                                   lflags);
        if (lsuffix <= 0)
            return put_numbered_label(state, name, value, value_length, lstatus, lvtype, lprefix,
                                      lcount, true, lflags);
        if (lcount <= 0)
            return put_numbered_label(state, name, value, value_length, lstatus, lvtype, lprefix,
                                      lsuffix, false, lflags);
    }
    return put_any_label(state, name, value, value_length, lstatus, lvtype, lprefix, lsuffix,
                         lcount, lflags);
}
void cl_reset_labels();
// The label recorded under exactly `key` (no positional prefix tried), or null.
const cl_label_info *cl_find_label(std::string_view key);

// put_label for a label whose key (the name, with "/" and lsuffix when lsuffix > 0) this
// parse has entered already, in `slot` (0 when not known): the record is set there without
// looking the key up again when put_label would enter it in place, else put_label does it all.
inline int32_t put_label_again(cl_parse_state *state, int32_t slot, std::string_view name,
                               const char *value, int32_t value_length, rp_replyval lstatus,
                               cl_label_vtype lvtype, int32_t lprefix, int32_t lsuffix,
                               uint32_t lflags) {
    if (value == nullptr) value_length = 0;
    cl_master_record *const m = cl_master_table;
    if (slot > 0 && state->direct_labels != 0 && lprefix >= 0 &&
        m->line_copy.length + value_length <= hugevstring::capacity) {
        cl_labels::set_label(m, static_cast<sy_tableindex>(slot), value, value_length, lstatus,
                             lvtype, lprefix, lflags);
        return slot;
    }
    return put_label(state, name, value, value_length, lstatus, lvtype, lprefix, lsuffix, 0,
                     lflags);
}

// Usage text: usage appends to it only when the parse collects it (CL_STYLE_USAGE), so the
// test is made before the call.
void usage_reset();
void usage_text(int32_t is_text, cl_parse_state *state, const char *fmt, ...);
template <class... Args>
inline void usage(int32_t is_text, cl_parse_state *state, const char *fmt, Args... args) {
    if (state->parse_flags & CL_STYLE_USAGE) usage_text(is_text, state, fmt, args...);
}
void usage_type(int32_t base_type, int32_t syntax_offset, int32_t parameter_offset,
                const char *prefix, cl_parse_state *state);

#endif
