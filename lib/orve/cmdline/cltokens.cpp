/* cltokens.cpp - the command-line tokenizer (see clparser.h).
 *
 * Functions: cl_line_get_char, cl_line_get_token, get_parameter_token, get_typed_token, and the
 * internal gather_token and token_expression.
 *
 * What a token is depends on the style (slash styles 1 and 3, dash styles 2 and 4) and on the
 * context chosen from the value expected next: typed values let ":" (and after "=" also "+")
 * continue a token, file values track brackets in slash styles, $REST_OF_LINE takes the rest
 * of the line, $EXPRESSION takes it and evaluates it. A token holds at most 256 characters; a
 * longer one fails the parse ("token is too long"), it is never cut.
 */
#include "cmdline/clparser.h"

#include "core/format.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "expr/expr.h"
#include "expr/runtime.h"
#include "os/trace.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Character classes of the line tokenizer. K_SYMBOL: letters, digits, "_", "$" and "-";
// K_BLANK: blank, TAB, line feed, vertical tab and carriage return.
enum : uint8_t { K_PUNCT = 1, K_GATHER = 2, K_SLASH_FIRST = 4, K_DASH_FIRST = 8,
                 K_APPEND = 16, K_SYMBOL = 32, K_BLANK = 64 };
constexpr std::array<uint8_t, 256> make_kinds() {
    std::array<uint8_t, 256> t{};
    auto mark = [&t](const char *chars, uint8_t k) {
        for (const char *p = chars; *p != '\0'; ++p) t[static_cast<unsigned char>(*p)] |= k;
    };
    mark("(),={}", K_PUNCT);
    for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] |= K_GATHER | K_SYMBOL;
    for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] |= K_GATHER | K_SYMBOL;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] |= K_GATHER | K_SYMBOL;
    mark("#$%&*-.<>?\\^_|~@`", K_GATHER);
    mark(";.\\:/-", K_SLASH_FIRST);
    mark(".\\:/", K_DASH_FIRST);
    mark("#%'*.;?\\|~@`", K_APPEND);
    mark("_$-", K_SYMBOL);
    mark(" \t\n\v\r", K_BLANK);
    return t;
}
constexpr std::array<uint8_t, 256> kinds = make_kinds();
inline bool kind(char c, uint8_t k) {
    return (kinds[static_cast<unsigned char>(c)] & k) != 0;
}

bool is_blank(char c) {
    return kind(c, K_BLANK);
}
bool symbol_char(char c) {
    return kind(c, K_SYMBOL);
}
bool file_context(int32_t context) {
    return context == cx_file || context == cx_file_after;
}
bool after_equals(int32_t context) {
    return context == cx_typed_after || context == cx_file_after;
}

void add(cl_parse_state *s, char c) {
    if (s->token_length >= CL_TOKEN_MAX) parse_error(201, s, "token is too long");
    s->token[s->token_length++] = c;
    s->token[s->token_length] = '\0';
}

void quoted(cl_parse_state *s, char quote) {
    s->token_present = true;
    s->strlit = true;
    s->nonsymbol = 2;
    cl_line_get_char(s);
    const bool escapes = quote == '"' && !s->slash();
    for (;;) {
        if (s->ch == '\0') break; // the end of the line ends the string
        if (s->ch == quote) {
            cl_line_get_char(s);
            if (s->ch != quote) break;
        } else if (escapes && s->ch == '\\') {
            cl_line_get_char(s);
            if (s->ch == '\0') parse_error(201, s, "line ends with a '\\'");
        }
        add(s, s->ch);
        cl_line_get_char(s);
    }
}

// The common token: a symbol character and the run after it of symbol characters and of those
// that the loop of gather_token appends in every context ("#%'*.;?\\|~@`"), which a blank, the
// end of the line or one of "=,(){}" ends. gather_token takes such a token the same way in every
// style and context; here it is found in one scan and copied in one move. True when the token
// was taken so; false, with nothing changed, otherwise.
[[gnu::always_inline]] inline bool plain_token(cl_parse_state *s) {
    const char first = s->ch;
    if (!symbol_char(first)) return false;
    // The line's copy ends in a NUL (cl_parse sets it), which is in no class, so the scans
    // stop there at the latest: symbol characters first, then, only if one of the appended
    // characters stops them, symbol and appended characters together.
    const char *body = s->line.body;
    const int32_t from = s->line_offset;
    const char *p = body + from;
    while (kind(*p, K_SYMBOL)) ++p;
    bool appended = false;
    if (kind(*p, K_APPEND)) {
        appended = true;
        while (kind(*p, K_SYMBOL | K_APPEND)) ++p;
    }
    const int32_t stop = static_cast<int32_t>(p - body);
    const char after = *p;
    if (!(is_blank(after) || kind(after, K_PUNCT) || after == '\0')) return false;
    if (1 + (stop - from) > CL_TOKEN_MAX) return false; // the loop fails it with its reply
    s->token[0] = first;
    orve::copy_bytes(s->token + 1, body + from, static_cast<size_t>(stop - from));
    s->token_length = 1 + (stop - from);
    s->token[s->token_length] = '\0';
    if (appended)
        s->nonsymbol = 3;
    else
        s->nonsymbol = s->slash() && kind(first, K_SLASH_FIRST) ? 1 : 0;
    s->line_offset = stop;
    cl_line_get_char(s);                      // the character after the token
    if (is_blank(s->ch)) cl_line_get_char(s); // a blank ends the token and is taken with it
    return true;
}

// A token that plain_token does not take.
void gather_token(int32_t context, cl_parse_state *s) {
    const bool slash = s->slash();
    const bool files = file_context(context);
    bool ampersand = false;
    int32_t square = 0, angle = 0;
    bool escape = false;
    const char first = s->ch;
    s->nonsymbol = 0;
    if (first == '&') ampersand = true;
    if (slash) {
        if (kind(first, K_SLASH_FIRST)) s->nonsymbol = 1;
        if (files && first == '[') ++square;
        if (files && first == '<') ++angle;
        if (files && first == '^') escape = true;
    } else if (kind(first, K_DASH_FIRST)) {
        s->nonsymbol = 1;
    }
    add(s, first);
    cl_line_get_char(s);
    auto append = [&](char c) {
        if (!symbol_char(c) && c != ',') s->nonsymbol = 3;
        add(s, c);
        cl_line_get_char(s);
    };
    for (;;) {
        const char c = s->ch;
        if (!escape && symbol_char(c)) {
            // Letters, digits, "_", "$" and "-": this one and all that follow it, found in the
            // line first and then copied in one move.
            const int32_t end = std::min(s->line.length, hugevstring::capacity);
            const char *body = s->line.body;
            const int32_t from = s->line_offset;
            int32_t stop = from;
            while (stop < end && symbol_char(body[stop])) ++stop;
            const int32_t length = s->token_length;
            if (length + 1 + (stop - from) > CL_TOKEN_MAX) parse_error(201, s, "token is too long");
            s->token[length] = c;
            orve::copy_bytes(s->token + length + 1, body + from, static_cast<size_t>(stop - from));
            s->token_length = length + 1 + (stop - from);
            s->line_offset = stop;
            cl_line_get_char(s);
            continue;
        }
        s->token[s->token_length] = '\0';
        if (escape) {
            if (c == '\0') parse_error(201, s, "Missing literal argument");
            escape = false;
            append(c);
            continue;
        }
        if (is_blank(c)) {
            cl_line_get_char(s);
            break;
        }
        switch (c) {
        case '!':
            if (slash) {
                while (s->ch != '\0') cl_line_get_char(s); // a comment to the end of the line
                return;
            }
            append(c);
            continue;
        case ':':
            if (context == cx_typed || context == cx_typed_after || files || ampersand) {
                append(c);
                continue;
            }
            return;
        case '+':
            if (after_equals(context)) {
                append(c);
                continue;
            }
            return;
        case ',':
            if (square > 0 || angle > 0) {
                append(c);
                continue;
            }
            return;
        case '/':
            if (ampersand || s->style == 2 || (s->style == 4 && files)) {
                append(c);
                continue;
            }
            if (!slash && s->style != 4) {
                append(c);
                continue;
            }
            return;
        case '&':
            ampersand = true;
            append(c);
            continue;
        case '[':
        case '<':
            if (slash && files) ++(c == '[' ? square : angle);
            append(c);
            continue;
        case ']':
        case '>':
            if (slash && files) {
                int32_t &depth = c == ']' ? square : angle;
                if (depth > 0) --depth;
            }
            append(c);
            continue;
        case '^':
            if (s->style == 3 && files) escape = true;
            append(c);
            continue;
        case '#': case '%': case '\'': case '*': case '.': case ';': case '?': case '\\':
        case '|': case '~': case '@': case '`':
            append(c);
            continue;
        default:
            if (symbol_char(c)) {
                append(c);
                continue;
            }
            return; // stays current
        }
    }
}

void token_expression(cl_parse_state *s) {
    bigvstring source{};
    orve::cs_set(&source, s->token, s->token_length);
    sy_expression *exp = nullptr;
    vstringl *literals = nullptr;
    vstring reason{};
    if (!sy_parse_expression(nullptr, &source, nullptr, false, 0, &exp, &literals, &reason,
                             sy_check_function)) {
        sy_dispose_expression(&exp);
        dispose_vstringl_list(&literals);
        parse_error(201, s, "Error parsing expression: %v", &reason);
    }
    sy_value value{};
    value.tvalue = sy_numbop;
    const bool ok = sy_eval_expression(nullptr, exp, sy_eval_function, 0, &value, &reason, 0);
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&literals);
    if (!ok) {
        sy_dispose_value(&value);
        parse_error(201, s, "Error evaluating expression: %v", &reason);
    }
    sy_ntos(&value);
    std::string text;
    const char *why = nullptr;
    if (value.tvalue != sy_stringop) {
        why = "Expression produced a non-string result";
    } else {
        int32_t left = value.u.s.slength;
        for (const bigvstringl *node = value.u.s.svalue; node != nullptr && left > 0; node = node->link) {
            const int32_t n = std::min(left, orve::cs_len(&node->val));
            text.append(node->val.body, static_cast<size_t>(n));
            left -= n;
        }
        if (text.size() > static_cast<size_t>(CL_TOKEN_MAX)) why = "Expression result is too long";
    }
    sy_dispose_value(&value);
    if (why != nullptr) parse_error(201, s, "Error evaluating expression: %s", why);
    std::memcpy(s->token, text.data(), text.size());
    s->token_length = static_cast<int32_t>(text.size());
    s->token[s->token_length] = '\0';
}

// The punctuation token c, the current character.
void punct(cl_parse_state *s, char c) {
    add(s, c);
    s->punctuation = true;
    s->nonsymbol = 1;
    cl_line_get_char(s);
}

// Whether the character stops a rest-of-line value in this style.
bool stops_rest(const cl_parse_state *s, char c) {
    if (c == '/') return s->style != 2;
    if (c == '-') return s->style == 2 || s->style == 4;
    return false;
}

} // namespace

void cl_line_get_token(int32_t context, cl_parse_state *s) {
    s->token_present = false;
    s->punctuation = false;
    s->strlit = false;
    s->token_length = 0;
    s->token[0] = '\0';
    s->nonsymbol = 1;

    if (context == cx_rest || context == cx_expression || context == cx_literal) {
        while (is_blank(s->ch)) cl_line_get_char(s);
        const char c = s->ch;
        const bool stopper = c == '=' || c == ':' || stops_rest(s, c);
        if (c != '\0' && (context == cx_literal || (s->parse_flags & CL_STYLE_WHOLE_REST) || !stopper)) {
            // The rest of the line; a $REST_OF_LINE value stops before a qualifier that starts
            // a word ("/" in styles 1, 3 and 4, "-" in dash styles) unless asked to take all.
            const bool take_all = context != cx_rest || (s->parse_flags & CL_STYLE_WHOLE_REST);
            char previous = ' ';
            while (s->ch != '\0') {
                if (!take_all && stops_rest(s, s->ch) && (s->ch == '/' || is_blank(previous))) break;
                previous = s->ch;
                add(s, s->ch);
                cl_line_get_char(s);
            }
            while (s->token_length > 0 && is_blank(s->token[s->token_length - 1]))
                s->token[--s->token_length] = '\0';
            s->punctuation = false;
            s->nonsymbol = s->token_length > 0 ? s->token_length : 1;
            if (context == cx_expression) token_expression(s);
            s->token_present = true;
            if (cl_environment.debug > 4) debug_write_line("Got token %s\n", s->token);
            return;
        }
        context = cx_plain;
    }

    while (is_blank(s->ch)) cl_line_get_char(s);
    const char c = s->ch;
    const bool slash = s->slash();
    if (kind(c, K_GATHER)) {
        // The common case first: no character of it is tested below.
        if (!plain_token(s)) gather_token(context, s);
    } else if (c == '\0') {
        // end of the line
    } else if (c == '!') {
        while (s->ch != '\0') cl_line_get_char(s);
    } else if (c == '"' || c == '\'') {
        quoted(s, c);
    } else if (kind(c, K_PUNCT)) {
        punct(s, c);
    } else if (c == '+' || c == ':') {
        if (after_equals(context))
            gather_token(context, s);
        else
            punct(s, c);
    } else if (c == '/') {
        if (slash)
            punct(s, c);
        else
            gather_token(context, s);
    } else if (c == ';') {
        if (!slash) parse_error(197, s, "illegal character \"%c\" found", c);
        gather_token(context, s);
    } else if (c == '[' || c == ']') {
        if (slash)
            gather_token(context, s);
        else
            punct(s, c);
    } else {
        parse_error(197, s, "illegal character \"%c\" found", c);
    }
    if (s->token_length > 0) s->token_present = true;
    if (s->token_present && cl_environment.debug > 4) debug_write_line("Got token %s\n", s->token);
}

void get_parameter_token(cl_parse_state *state) {
    int32_t context = cx_plain;
    const int32_t n = state->parameter_group != 0 ? state->parameter_offset : state->parameter_offset + 1;
    cl_master_record *m = cl_master_table;
    const int32_t syn = state->new_syntax_offset;
    if (n >= 1 && n <= CL_PARAMETERS && syn >= 1 && syn <= m->syntax_use) {
        const int32_t t = cl_syntax(m, syn)->cl_parameters[n - 1].cl_value.cl_type;
        if (t >= 0)
            context = cx_plain;
        else if (t == cl_type_rest_of_line)
            context = cx_rest;
        else if (t == cl_type_literal)
            context = cx_literal;
        else if (t == cl_type_expression)
            context = cx_expression;
        else if (t == cl_type_infile || t == cl_type_outfile || t == cl_type_file)
            context = cx_file;
        else
            context = cx_typed;
    }
    state->parameter_context = context;
    cl_line_get_token(context, state);
}

void get_typed_token(int32_t type, int32_t offset, cl_parse_state *state) {
    int32_t context;
    if (type >= 0)
        context = cx_plain;
    else if (type == cl_type_expression)
        context = cx_expression;
    else if (type == cl_type_rest_of_line)
        context = cx_rest;
    else if (type == cl_type_literal)
        context = cx_literal;
    else if (type == cl_type_infile || type == cl_type_outfile || type == cl_type_file ||
             type == cl_type_uic)
        context = cx_file + offset;
    else
        context = cx_typed + offset;
    cl_line_get_token(context, state);
}
