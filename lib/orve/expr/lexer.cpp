/* lexer.cpp - the lexer of the expression language and the error exit of a compilation.
 *
 * Functions: getexpchar (next character from an include file, the caller's text and its
 * overflow chain, or -1 at the end), getelement (next token into c.element), sy_compile_error.
 *
 * Tokens: operators of one to three characters, names (folded to lower case, a ":" right
 * after one dropped) and keywords, tags (":name"), integers with radix chains ("16%ff") and
 * K/M/G suffixes, string literals and text blocks delivered in pieces of 256 characters
 * (`sfake` on all but the last), comments ("#" to the line end, "/" "*" to "*" "/"), and
 * parenthesis groups: ":)" closes every parenthesis opened since its "(:".
 *
 * Failure texts are the system's own (see the calls of sy_compile_error). The error exit keeps a
 * reason already set by a callback, appends " [" the last 20 characters read "^" up to 20
 * following characters "]" (control characters as blanks) and throws compile_failure.
 */
#include "expr/compile.h"

#include "core/format.h"
#include "core/lists.h"
#include "core/vstring.h"

#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <string_view>

namespace orve::expr {

namespace {

constexpr int32_t ch_lf = '\n';
constexpr int32_t ch_cr = '\r';
constexpr int32_t int_max = 2147483647;
// Bases a radix segment may have.
constexpr int32_t min_radix = 2;
// Digits are 0 to 9 and then a to z in either case, so 36 is the largest base that the digit
// conversion in number() can serve.
constexpr int32_t max_radix = 36;

bool name_start(int32_t ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '$';
}
bool name_char(int32_t ch) {
    return name_start(ch) || (ch >= '0' && ch <= '9');
}
bool letter(int32_t ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

// The words must be in lower case, since read_word has folded the name before it is compared.
// "true" and "false" deliver sy_numbop with `value` 1 or 0; "over" and "under" deliver the same
// tokens as ">" and "<".
struct keyword {
    std::string_view word; // counted once here, not at every name the lexer compares
    sy_tokens token;
    int32_t value; // for true and false
};
constexpr keyword keywords[] = {
    {"contains", sy_containsop, 0}, {"contains_phrase", sy_contains_phraseop, 0},
    {"else", sy_elseop, 0},         {"elsif", sy_elsifop, 0},
    {"exitif", sy_exitifop, 0},     {"false", sy_numbop, 0},
    {"if", sy_ifop, 0},             {"is", sy_isop, 0},
    {"loop", sy_loopop, 0},         {"matches", sy_matchesop, 0},
    {"not", sy_notop, 0},           {"over", sy_gtop, 0},
    {"require", sy_requireop, 0},   {"stop", sy_stopop, 0},
    {"template", sy_templateop, 0}, {"true", sy_numbop, 1},
    {"under", sy_ltop, 0},
};

// The next raw character, or -1 at the end of all input.
int32_t fetch_raw(sy_compile &c) {
    // The topmost open include file is read to its end before anything else. Character indexes
    // count from 1 while `body` counts from 0, hence the -1. Bytes pass through unsigned char so
    // that 128 to 255 cannot turn negative and look like the end mark -1.
    while (c.file_stack.index > 0) {
        if (c.filecharindex <= c.file_line.length)
            return static_cast<unsigned char>(c.file_line.body[c.filecharindex++ - 1]);
        int32_t k = c.file_stack.index - 1;
        // `file_line` and `filecharindex` are shared by the whole file stack. With the line
        // emptied first, the end of this file leaves index 1 beyond length 0, and the next round
        // goes on to the next line of the enclosing file.
        c.file_line.length = 0;
        c.filecharindex = 1;
        if (readbigvstring(c.file_stack.files[k], &c.file_line, 0)) {
            // A line of at most 1023 characters; the line feed it lost comes back.
            if (c.file_line.length > SY_NODE_TEXT - 1) c.file_line.length = SY_NODE_TEXT - 1;
            c.file_line.body[c.file_line.length++] = '\n';
            ++c.file_stack.line_count[k];
            continue;
        }
        std::fclose(c.file_stack.files[k]);
        c.file_stack.files[k] = nullptr;
        c.file_stack.index = k;
    }
    for (;;) {
        if (c.location == vplace_type::inprimary) {
            // A null primary text counts as empty. Leaving it is one-way: `location` moves on and
            // the index restarts at 1 for the overflow chain. Empty nodes are stepped over, and
            // once the chain is used up further calls keep returning -1.
            if (c.expstring != nullptr && c.charindex <= cs_len(c.expstring))
                return static_cast<unsigned char>(c.expstring->body[c.charindex++ - 1]);
            c.location = vplace_type::insecondary;
            c.charindex = 1;
            continue;
        }
        if (c.expover == nullptr) return -1;
        if (c.charindex <= cs_len(&c.expover->val))
            return static_cast<unsigned char>(c.expover->val.body[c.charindex++ - 1]);
        c.expover = c.expover->link;
        c.charindex = 1;
    }
}

// `fake` true announces that the literal goes on in the next token. The same text is kept in
// `strtext` as a plain copy.
void deliver_string(sy_compile &c, const vstring &piece, bool fake) {
    c.element = sy_element{};
    c.element.token = sy_stringop;
    sy_copysegstring(&c.element.u.str.sval, &c.list, &piece, &c.store);
    c.element.u.str.sfake = fake;
    c.strtext = piece;
}

void skip_blanks(sy_compile &c) {
    if (is_blank_char(c.nextchar)) getexpchar(c, 2);
}

// Continues a string literal; the opening quote has been read.
void string_piece(sy_compile &c) {
    // Delivers one piece per call. While `in_string` stays true, getelement comes straight back
    // here without skipping blanks, so blanks at a piece boundary survive. A literal of 600
    // characters becomes pieces of 256, 256 and 88.
    vstring p;
    p.length = 0;
    for (;;) {
        int32_t ch = c.nextchar;
        if (ch < 0) sy_compile_error(c, "Open string at end of expression");
        // The closing quote is tested before the length, so a literal of exactly 256 characters
        // comes out as one final piece, not as a full piece and an empty one.
        if (ch == '"') {
            getexpchar(c, 1);
            c.in_string = false;
            deliver_string(c, p, false);
            skip_blanks(c);
            return;
        }
        // Tested before a backslash is looked at, so an escape is not split between two pieces.
        if (p.length == SY_LITERAL_MAX) {
            deliver_string(c, p, true);
            return;
        }
        if (ch == '\\') {
            getexpchar(c, 1);
            ch = c.nextchar;
            if (ch < 0) sy_compile_error(c, "Open string at end of expression");
            // Other escaped characters stand for themselves, which is how a quote or a backslash
            // gets into a literal.
            if (ch == 'n' || ch == 'N') ch = '\n';
            else if (ch == 'r' || ch == 'R') ch = '\r';
            else if (ch == 't' || ch == 'T') ch = '\t';
        }
        p.body[p.length++] = static_cast<char>(ch);
        getexpchar(c, 1);
    }
}

// Continues a text block; the line after the word "text" has begun.
void text_piece(sy_compile &c) {
    // Three states drive the scan: in_text_bol at a line start, in_text_dot after a leading dot
    // that is still held back, in_text_middle elsewhere. They live in `c`, so the next call
    // resumes correctly after a full piece. A line with a lone dot ends the block; the line end
    // before that dot belongs to the text.
    vstring p;
    p.length = 0;
    for (;;) {
        int32_t ch = c.nextchar;
        if (ch < 0) sy_compile_error(c, "End of expression reached in the middle of a text block");
        if (c.state == state_type::in_text_bol && ch == '.') {
            c.state = state_type::in_text_dot;
            getexpchar(c, 1);
            continue;
        }
        if (c.state == state_type::in_text_dot) {
            if (ch == ch_cr || ch == ch_lf) {
                c.state = state_type::in_expression;
                getexpchar(c, 2);
                deliver_string(c, p, false);
                return;
            }
            // Only a doubled dot loses its first dot; any other leading dot stays.
            c.state = state_type::in_text_middle;
            // For ".x" the held dot is put back here and the x is appended below. For "..x" the
            // first dot is dropped and the second appended. Both lines therefore read ".x".
            if (ch != '.') {
                p.body[p.length++] = '.';
                // The restored dot may fill the piece. The character after it is still in
                // `nextchar` and the state is already in_text_middle, so the next call begins with
                // it.
                if (p.length == SY_LITERAL_MAX) {
                    deliver_string(c, p, true);
                    return;
                }
            }
        }
        p.body[p.length++] = static_cast<char>(ch);
        c.state = (ch == ch_cr || ch == ch_lf) ? state_type::in_text_bol
                                               : state_type::in_text_middle;
        getexpchar(c, 1);
        // Unlike a quoted literal, a full piece goes out before the end is looked for. A block of
        // exactly 256 characters gives one piece with `fake` set and then an empty last piece.
        if (p.length == SY_LITERAL_MAX) {
            deliver_string(c, p, true);
            return;
        }
    }
}

// Consumes blanks, a "#" comment and one line end (CR, LF or CR LF) after the word. Line ends are
// kept out of the blank test, because skipping them would lose empty lines at the head of the
// block.
void start_text_block(sy_compile &c) {
    while (c.nextchar == ' ' || c.nextchar == '\t' || c.nextchar == '\f' || c.nextchar == '\v')
        getexpchar(c, 1);
    if (c.nextchar == '#')
        while (c.nextchar >= 0 && c.nextchar != ch_cr && c.nextchar != ch_lf) getexpchar(c, 1);
    if (c.nextchar == ch_cr) getexpchar(c, 1);
    if (c.nextchar == ch_lf) getexpchar(c, 1);
    c.state = state_type::in_text_bol;
    text_piece(c);
}

// Reads segments joined by "%", where the value of one segment is the base of the next: "16%ff"
// reads 16 in base 10, then ff in base 16, giving 255. The "%" must touch the digits before it, so
// "7 % 3" is a modulus while "7%3" is the base-7 number 3.
void number(sy_compile &c) {
    int64_t value = 0, radix = 10;
    bool prefix = false;
    for (;;) {
        // A base may be negative; its size limits the digits. "-2%110" runs through 1, then 1 * -2
        // + 1 = -1, then -1 * -2 + 0 = 2.
        int64_t ar = radix < 0 ? -radix : radix;
        if (ar < min_radix || ar > max_radix)
            sy_compile_error(c, "Integer base is outside of legal range");
        bool negative = false;
        // The first segment starts with a digit, so signs are met after a "%": "16%-ff" is -255.
        // Two minus signs cancel.
        while (c.nextchar == '-' || c.nextchar == '+') {
            if (c.nextchar == '-') negative = !negative;
            getexpchar(c, 1);
        }
        int64_t v = 0;
        for (;;) {
            int32_t ch = c.nextchar;
            if (ch == '_') {
                getexpchar(c, 1);
                continue;
            }
            int64_t d = -1;
            if (ch >= '0' && ch <= '9') d = ch - '0';
            else if (ch >= 'a' && ch <= 'z') d = ch - 'a' + 10;
            else if (ch >= 'A' && ch <= 'Z') d = ch - 'A' + 10;
            if (d < 0 || d >= ar) break;
            // The bound is tested before multiplying. In base 10, 214748364 followed by 8 is
            // refused because (2147483647 - 8) / 10 is 214748363; followed by 7 it passes.
            if ((v < 0 ? -v : v) > (int_max - d) / ar)
                sy_compile_error(c, "Integer value outside of legal range");
            v = v * radix + d;
            getexpchar(c, 1);
        }
        value = negative ? -v : v;
        if (c.nextchar != '%') break;
        getexpchar(c, 1);
        radix = value;
        prefix = true;
    }
    // A plain decimal counts in powers of 1024, an explicit "10%" in powers of 1000: "4K" is 4096
    // and "10%4K" is 4000. Other bases take no suffix; from base 21 up, k is a digit.
    if (radix == 2 || radix == 10) {
        int64_t mult = 0;
        bool decimal = prefix && radix == 10;
        switch (c.nextchar) {
        case 'k': case 'K': mult = decimal ? 1000 : 1024; break;
        case 'm': case 'M': mult = decimal ? 1000000 : 1048576; break;
        case 'g': case 'G': mult = decimal ? 1000000000 : 1073741824; break;
        default: break;
        }
        if (mult != 0) {
            // The limit divided by the multiplier is the largest count allowed. For G that is
            // 2147483647 / 1073741824 = 1, so 1G passes and 2G fails.
            if ((value < 0 ? -value : value) > int_max / mult)
                sy_compile_error(c, "Integer value outside of legal range");
            value *= mult;
            getexpchar(c, 1);
        }
    }
    c.element = sy_element{};
    c.element.token = sy_numbop;
    c.element.u.nval = static_cast<int32_t>(value);
}

// Stops at the first character a name cannot hold and leaves it in `nextchar`. Both callers check
// the first character beforehand, so the word is not empty.
void read_word(sy_compile &c, vstring *w) {
    w->length = 0;
    while (name_char(c.nextchar)) {
        cs_catchar(w, static_cast<char>(lower_case(static_cast<unsigned char>(c.nextchar))));
        getexpchar(c, 1);
    }
}

// A name, keyword or text block; true when the token is complete without a blank skip.
bool name_token(sy_compile &c) {
    // "text" is tried before the keyword table because it switches the lexer to the text states
    // and delivers its first piece itself. A name outside the table becomes sy_funcop with the
    // name stored in the token, for variables and functions alike.
    read_word(c, &c.fname);
    if (c.nextchar == ':') getexpchar(c, 1);
    c.element = sy_element{};
    std::string_view w(c.fname.body, static_cast<size_t>(c.fname.length));
    if (w == "text") {
        start_text_block(c);
        // True keeps getelement from skipping blanks, which could eat the first characters of the
        // next piece.
        return true;
    }
    if (w == "then") sy_compile_error(c, "Attempt to use reserved word \"then\"");
    for (const keyword &k : keywords) {
        if (w == k.word) {
            c.element.token = k.token;
            if (k.token == sy_numbop) c.element.u.nval = k.value;
            return false;
        }
    }
    c.element.token = sy_funcop;
    sy_copysegstring(&c.element.u.call.fval, &c.list, &c.fname, &c.store);
    return false;
}

// Returns to the counter of the enclosing group. An index of 1 stays as it is.
void leave_group(sy_compile &c) {
    c.closing_group = false;
    if (c.parenindex > 1) --c.parenindex;
}

void set_token(sy_compile &c, sy_tokens t) {
    c.element = sy_element{};
    c.element.token = t;
}

// One- to three-character operators: `t1` alone, `t2` when `second` follows.
void pair(sy_compile &c, sy_tokens t1, int32_t second, sy_tokens t2) {
    // On entry `nextchar` is the last operator character already matched; for "<<=" getelement has
    // consumed the first "<" and calls with the second still current. On return it is the first
    // character after the operator.
    getexpchar(c, 1);
    if (c.nextchar == second) {
        set_token(c, t2);
        getexpchar(c, 1);
    } else {
        set_token(c, t1);
    }
}

void triple(sy_compile &c, sy_tokens t1, int32_t s2, sy_tokens t2, int32_t s3, sy_tokens t3) {
    getexpchar(c, 1);
    if (c.nextchar == s2) {
        set_token(c, t2);
        getexpchar(c, 1);
    } else if (c.nextchar == s3) {
        set_token(c, t3);
        getexpchar(c, 1);
    } else {
        set_token(c, t1);
    }
}

} // namespace

bool is_blank_char(int32_t ch) {
    return ch == ' ' || ch == '\r' || ch == '\f' || ch == '\v' || ch == '\n' || ch == '\t';
}

// Mode 0 accepts NUL, mode 1 refuses it, mode 2 refuses it and reads on to a nonblank character.
// `linebreak` tells whether the character before the new one was CR or LF, which is how getelement
// knows that a "%" stands at the start of a line.
void getexpchar(sy_compile &c, int mode) {
    do {
        c.linebreak = c.nextchar == ch_cr || c.nextchar == ch_lf;
        int32_t ch = fetch_raw(c);
        c.nextchar = ch;
        // The end mark does not enter the window, so an error text shows real characters even when
        // the input has run out.
        if (ch < 0) return;
        c.window[c.windex] = static_cast<char>(ch);
        c.windex = (c.windex + 1) % window_size;
        ++c.wcount;
        if (mode != 0 && ch == 0) sy_compile_error(c, "NULL characters not allowed in expressions");
    } while (mode == 2 && is_blank_char(c.nextchar));
}

void sy_compile_error(sy_compile &c, const char *format, ...) {
    vstring *reason = c.reason;
    if (reason->length <= 0) {
        char buf[SY_LITERAL_MAX];
        int32_t n = 0;
        va_list va;
        va_start(va, format);
        vstrprintf(buf, sizeof buf, &n, format, va);
        va_end(va);
        initstring(reason, buf, n);
        if (reason->length <= 0) initstrings(reason, "Unknown error");
    }
    if (c.wcount > 0) {
        auto shown = [](int32_t ch) { return (ch < 32 || ch == 127) ? ' ' : static_cast<char>(ch); };
        catvstrings(reason, " [");
        // Until the ring has filled, `wcount` limits the count; after that `windex` is the oldest
        // slot. With windex 3 and a full ring of 20, i = 0 gives (3 - 20 + 20) % 20 = 3. This half
        // must be copied first, because the reads below overwrite the ring.
        int32_t k = c.wcount < window_size ? c.wcount : window_size;
        for (int32_t i = 0; i < k; ++i)
            catchar(reason, shown(static_cast<unsigned char>(
                                c.window[(c.windex - k + i + window_size) % window_size])));
        catchar(reason, '^');
        for (int32_t i = 0; i < window_size; ++i) {
            // Mode 0 is needed here: in the other modes a NUL among the following characters would
            // call this function again from inside itself.
            getexpchar(c, 0);
            if (c.nextchar < 0) break;
            catchar(reason, shown(c.nextchar));
        }
        catchar(reason, ']');
    }
    throw compile_failure{};
}

// Unfinished work goes first: a text block, a string literal, then parentheses still owed by a
// ":)". The first two must precede the blank skip, since blanks inside them are content. In the
// switch, `break` ends the token and skips the blanks after it, `continue` starts the search
// again, and `return` leaves the following characters alone.
void getelement(sy_compile &c) {
    for (;;) {
        if (c.state != state_type::in_expression) {
            text_piece(c);
            return;
        }
        if (c.in_string) {
            string_piece(c);
            return;
        }
        if (c.closing_group && c.parencount[c.parenindex] < 0) {
            set_token(c, sy_rparenop);
            if (++c.parencount[c.parenindex] == 0) leave_group(c);
            return;
        }
        skip_blanks(c);
        int32_t ch = c.nextchar;
        switch (ch) {
        case -1:
            set_token(c, sy_eostop);
            return;
        case '!': pair(c, sy_notop, '=', sy_neop); break;
        case '~': pair(c, sy_bnotop, '=', sy_neop); break;
        case '&': triple(c, sy_bandop, '&', sy_andop, '=', sy_assandop); break;
        case '|': triple(c, sy_borop, '|', sy_orop, '=', sy_assorop); break;
        case '^': triple(c, sy_bxorop, '^', sy_xorop, '=', sy_assxorop); break;
        // "++" and "--" come out as sy_preincop and sy_predecop wherever they stand; the lexer
        // does not tell prefix from postfix.
        case '+': triple(c, sy_addop, '+', sy_preincop, '=', sy_assaddop); break;
        case '-': triple(c, sy_subop, '-', sy_predecop, '=', sy_asssubop); break;
        case '*': pair(c, sy_mulop, '=', sy_assmulop); break;
        case '/':
            getexpchar(c, 1);
            if (c.nextchar == '*') {
                getexpchar(c, 1);
                for (;;) {
                    if (c.nextchar < 0) sy_compile_error(c, "Open comment at end of expression");
                    if (c.nextchar == '*') {
                        getexpchar(c, 1);
                        if (c.nextchar == '/') break;
                        continue;
                    }
                    getexpchar(c, 1);
                }
                getexpchar(c, 1);
                continue;
            }
            if (c.nextchar == '=') {
                set_token(c, sy_assdivop);
                getexpchar(c, 1);
            } else {
                set_token(c, sy_divop);
            }
            break;
        case '%':
            // With the flag set, a "%" right after a line end starts a directive; with a blank
            // before it, it is the modulus operator.
            if ((c.statements & SY_FLAG_DIRECTIVES) != 0 && c.linebreak) {
                directive(c);
                continue;
            }
            pair(c, sy_modop, '=', sy_assmodop);
            break;
        case '<':
            getexpchar(c, 1);
            if (c.nextchar == '=') {
                set_token(c, sy_leop);
                getexpchar(c, 1);
            } else if (c.nextchar == '>') {
                set_token(c, sy_neop);
                getexpchar(c, 1);
            } else if (c.nextchar == '<') {
                pair(c, sy_lshiftop, '=', sy_asslshop);
            } else {
                set_token(c, sy_ltop);
            }
            break;
        case '>':
            getexpchar(c, 1);
            if (c.nextchar == '=') {
                set_token(c, sy_geop);
                getexpchar(c, 1);
            } else if (c.nextchar == '>') {
                pair(c, sy_rshiftop, '=', sy_assrshop);
            } else {
                set_token(c, sy_gtop);
            }
            break;
        case '=': pair(c, sy_assop, '=', sy_eqop); break;
        case ':':
            getexpchar(c, 1);
            if (c.nextchar == '=') {
                pair(c, sy_assop, ':', sy_exchop);
            } else if (c.nextchar == ')') {
                set_token(c, sy_rparenop);
                getexpchar(c, 1);
                // With 3 parentheses open in the group the count becomes 1 - 3 = -2. This call
                // delivers the first closing parenthesis, and the next two calls deliver the
                // others as the count goes to -1 and 0.
                int32_t open = c.parencount[c.parenindex];
                if (open > 0) {
                    c.parencount[c.parenindex] = 1 - open;
                    if (c.parencount[c.parenindex] == 0) leave_group(c);
                    else c.closing_group = true;
                }
            } else if (letter(c.nextchar)) {
                read_word(c, &c.tagtext);
                set_token(c, sy_keywordop);
                sy_copysegstring(&c.element.u.kval, &c.list, &c.tagtext, &c.store);
            } else {
                set_token(c, sy_colonop);
            }
            break;
        case '(':
            set_token(c, sy_lparenop);
            getexpchar(c, 1);
            if (c.nextchar == ':') {
                // The new group has its own counter, starting at 1 for the "(:" itself. The test
                // comes before the increment, so the highest index used is max_paren_groups.
                if (c.parenindex >= max_paren_groups)
                    sy_compile_error(c, "Too many parenthetical groups");
                c.parencount[++c.parenindex] = 1;
                getexpchar(c, 1);
            } else {
                ++c.parencount[c.parenindex];
            }
            break;
        case ')':
            set_token(c, sy_rparenop);
            if (c.parencount[c.parenindex] > 0) --c.parencount[c.parenindex];
            getexpchar(c, 1);
            break;
        case '[': set_token(c, sy_lbrackop); getexpchar(c, 1); break;
        case ']': set_token(c, sy_rbrackop); getexpchar(c, 1); break;
        case '{': set_token(c, sy_lcurlop); getexpchar(c, 1); break;
        case '}': set_token(c, sy_rcurlop); getexpchar(c, 1); break;
        case '?': set_token(c, sy_questop); getexpchar(c, 1); break;
        case ',': set_token(c, sy_commaop); getexpchar(c, 1); break;
        case ';': set_token(c, sy_semiop); getexpchar(c, 1); break;
        case '\'':
            set_token(c, sy_squoteop);
            getexpchar(c, 1);
            // The quote that closes an expression inside a template keeps the template's
            // blanks and line ends that follow it.
            if (c.template_depth > 0) return;
            break;
        case '"':
            getexpchar(c, 1);
            c.in_string = true;
            string_piece(c);
            return;
        case '#':
            while (c.nextchar >= 0 && c.nextchar != ch_cr && c.nextchar != ch_lf) getexpchar(c, 1);
            continue;
        default:
            if (ch >= '0' && ch <= '9') {
                number(c);
            } else if (name_start(ch)) {
                if (name_token(c)) return;
            } else {
                sy_compile_error(c, "Illegal character with value %d found in expression",
                                 static_cast<int>(ch));
            }
            break;
        }
        skip_blanks(c);
        return;
    }
}

// fetch_raw closes a file once it has read it to the end, so files are still open here when the
// input was abandoned early.
void close_include_files(sy_compile &c) {
    while (c.file_stack.index > 0) {
        int32_t k = --c.file_stack.index;
        if (c.file_stack.files[k] != nullptr) std::fclose(c.file_stack.files[k]);
        c.file_stack.files[k] = nullptr;
    }
}

} // namespace orve::expr

namespace orve::expr {

// Runs the lexer without building code. The end token counts too, so an empty expression gives 1,
// and a long literal counts once per piece. A failure gives -1 with the text in `reason`.
int32_t sy_count_tokens(const bigvstring *expstring, const bigvstringl *expover,
                        int32_t statements, vstring *reason) {
    reason->length = 0;
    auto c = std::make_unique<sy_compile>();
    c->expstring = expstring;
    c->expover = expover;
    c->statements = statements;
    c->reason = reason;
    c->store = (statements & SY_FLAG_RELATIVE) != 0 ? 0 : -1;
    if ((statements & SY_FLAG_DIRECTIVES) != 0) directive_setup(*c);
    int32_t n = 0;
    try {
        do {
            getelement(*c);
            ++n;
        } while (c->element.token != sy_eostop);
    } catch (const compile_failure &) {
        n = -1;
    }
    // Reached after success and after a caught failure, so the include files and the strings in
    // `list` are released on both paths.
    close_include_files(*c);
    dispose_vstringl_list(&c->list);
    return n;
}

} // namespace orve::expr
