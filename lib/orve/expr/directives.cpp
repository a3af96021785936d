/* directives.cpp - the directive preprocessor: "%" lines of a text compiled with flag 128.
 *
 * Functions: directive_setup (empty symbol table, including state, no include files) and
 * directive (reads one directive line; called by the lexer at a "%" that starts a line).
 *
 * Directives: DEFINE, UNDEF, IFDEF, IFNDEF, ELIFDEF, ELIFNDEF, ELSE, ENDIF, INCLUDE; the names
 * DEBUG, ELIF, ERROR, IF and NODEBUG are known but refused like any other word. Symbols are
 * only tested, never substituted. While a branch is skipped, every character up to the next
 * "%" at a line start is dropped. An include name gets the type ".recipe" and is tried beside
 * each open include file (innermost first), then on its own; at most 5 files are open.
 *
 * Failure texts are the system's own, raised through sy_compile_error. A name that does not
 * fit the 256-character path buffer is refused as not opened, never cut to fit.
 */
#include "expr/compile.h"

#include "core/vstring.h"
#include "os/filename.h"

#include <cstring>
#include <string_view>

namespace orve::expr {

namespace {

// Directive names are looked up in slots 4..17: word length plus the weights of the first and
// last characters.
constexpr int32_t first_slot = 4;
constexpr int32_t last_slot = 17;
constexpr int32_t directive_word_max = 8;
// Longest symbol name.
constexpr int32_t symbol_name_max = 128;

enum directive_kind {
    d_else, d_debug, d_define, d_elif, d_endif, d_error, d_elifdef, d_elifndef,
    d_if, d_undef, d_include, d_ifdef, d_ifndef, d_nodebug
};

struct directive_name {
    const char *name; // blank-padded to 8 characters
    bool handled;
};
constexpr directive_name hashtable[last_slot - first_slot + 1] = {
    {"ELSE    ", true},  {"DEBUG   ", false}, {"DEFINE  ", true},  {"ELIF    ", false},
    {"ENDIF   ", true},  {"ERROR   ", false}, {"ELIFDEF ", true},  {"ELIFNDEF", true},
    {"IF      ", false}, {"UNDEF   ", true},  {"INCLUDE ", true},  {"IFDEF   ", true},
    {"IFNDEF  ", true},  {"NODEBUG ", false},
};

constexpr int32_t hash_weight(unsigned char upper) {
    switch (upper) {
    case 'F': return 3;
    case 'I': return 7;
    case 'N': return 10;
    case 'R': return 4;
    case 'U': return 5;
    default: return 0;
    }
}

// The slot a word of 1..8 characters lands in, checked at compile time for the 14 names.
constexpr int32_t slot_of(std::string_view upper) {
    return static_cast<int32_t>(upper.size()) +
           hash_weight(static_cast<unsigned char>(upper.front())) +
           hash_weight(static_cast<unsigned char>(upper.back()));
}
constexpr bool table_consistent() {
    for (int32_t i = 0; i <= last_slot - first_slot; ++i) {
        std::string_view n(hashtable[i].name, directive_word_max);
        n = n.substr(0, n.find(' '));
        if (slot_of(n) != i + first_slot) return false;
    }
    return true;
}
static_assert(table_consistent(), "every directive name sits in its own slot");

bool word_char(int32_t ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_' || ch == '$';
}

// The handled directive a folded word names, or -1.
int32_t lookup(const vstring &word) {
    if (word.length < 1 || word.length > directive_word_max) return -1;
    char up[directive_word_max];
    for (int32_t i = 0; i < word.length; ++i)
        up[i] = static_cast<char>(upper_case(static_cast<unsigned char>(word.body[i])));
    int32_t slot = slot_of(std::string_view(up, static_cast<size_t>(word.length)));
    if (slot < first_slot || slot > last_slot) return -1;
    const directive_name &d = hashtable[slot - first_slot];
    for (int32_t i = 0; i < directive_word_max; ++i) {
        char want = d.name[i];
        char have = i < word.length ? up[i] : ' ';
        if (want != have) return -1;
    }
    return d.handled ? slot - first_slot : -1;
}

// Leading and trailing blanks and tabs removed, inner runs made one blank.
void compress(const bigvstring &in, bigvstring *out) {
    out->length = 0;
    bool pending = false;
    for (int32_t i = 0; i < in.length; ++i) {
        char ch = in.body[i];
        if (ch == ' ' || ch == '\t') {
            pending = out->length > 0;
            continue;
        }
        if (pending) bigcatchar(out, ' ');
        pending = false;
        bigcatchar(out, ch);
    }
}

// Word `n` (0 or 1) of a compressed argument.
void word_of(const bigvstring &arg, int n, vstring *w) {
    w->length = 0;
    int32_t i = 0;
    for (int k = 0; k < n; ++k) {
        while (i < arg.length && arg.body[i] != ' ') ++i;
        if (i < arg.length) ++i;
    }
    int32_t j = i;
    while (j < arg.length && arg.body[j] != ' ') ++j;
    // Cut at 256; symbol names past 128 characters are refused by their length anyway.
    orve::cs_set(w, arg.body + i, j - i);
}

bool defined(sy_compile &c, const vstring &name) {
    sy_tableindex idx = 0;
    return sy_find(&name, c.symbol_table, directive_table_size, sy_oldsym, &idx,
                   directive_table_size) == sy_success;
}

void symbol_name(sy_compile &c, const bigvstring &arg, vstring *name) {
    word_of(arg, 0, name);
    if (name->length > symbol_name_max) sy_compile_error(c, "Symbol name %v is too long", name);
}

void do_define(sy_compile &c, const bigvstring &arg) {
    if (arg.length == 0) sy_compile_error(c, "%%DEFINE requires an argument");
    vstring name, value;
    define_argument(arg, &name, &value);
    if (name.length > symbol_name_max) sy_compile_error(c, "Symbol name %v is too long", &name);
    sy_tableindex idx = 0;
    sy_error r = sy_find(&name, c.symbol_table, directive_table_size, sy_newsym, &idx,
                         directive_table_size);
    if (r == sy_duplicate) sy_compile_error(c, "Duplicate definition of symbol %v", &name);
    if (r == sy_toolong) sy_compile_error(c, "Symbol name %v is too long", &name);
    if (r != sy_success || idx < 1 || idx >= static_cast<sy_tableindex>(directive_table_size))
        sy_compile_error(c, "No room in table for symbol %v", &name);
    copyvstring(&c.symbol_values[idx], &value);
}

void do_undef(sy_compile &c, const bigvstring &arg) {
    if (arg.length == 0) sy_compile_error(c, "%%UNDEF requires an argument");
    vstring name;
    symbol_name(c, arg, &name);
    sy_tableindex idx = 0;
    sy_error r = sy_find(&name, c.symbol_table, directive_table_size, sy_deletesym, &idx,
                         directive_table_size);
    if (r == sy_toolong) sy_compile_error(c, "Symbol name %v is too long", &name);
    if (r != sy_success) sy_compile_error(c, "No such symbol %v in %%UNDEF", &name);
}

void do_include(sy_compile &c, const bigvstring &arg) {
    if (c.file_stack.index >= max_include_files)
        sy_compile_error(c, "Include files nested too deeply");
    bigvstring name = arg;
    if (name.length >= 3 && name.body[0] == '"' && name.body[name.length - 1] == '"') {
        std::memmove(name.body, name.body + 1, static_cast<size_t>(name.length - 2));
        name.length -= 2;
    }
    vstring shown;
    orve::cs_set(&shown, name.body, name.length);
    // A name that does not fit the path buffer is another file once cut: refuse it.
    if (name.length > 255) sy_compile_error(c, "Error opening input file \"%v\"", &shown);
    vstring file, def, result;
    orve::cs_set(&file, name.body, name.length);
    initstrings(&def, ".recipe");
    bool completed = false;
    FILE *f = nullptr;
    for (int32_t k = c.file_stack.index; k >= 0 && f == nullptr; --k) {
        vstring related;
        related.length = 0;
        if (k > 0) related = c.file_stack.names[k - 1];
        if (os_parse_file(&file, &def, &related, false, &result) == 0) continue;
        if (result.length >= 255) continue; // the full name did not fit
        completed = true;
        char path[260];
        std::memcpy(path, result.body, static_cast<size_t>(result.length));
        path[result.length] = '\0';
        f = std::fopen(path, "re");
    }
    if (!completed) return;
    if (f == nullptr) sy_compile_error(c, "Error opening input file \"%v\"", &shown);
    int32_t k = c.file_stack.index++;
    c.file_stack.files[k] = f;
    c.file_stack.names[k] = result;
    c.file_stack.line_count[k] = 0;
    // The line buffer starts used up: the new file's first line is read next.
    c.file_line.length = 0;
    c.filecharindex = 1;
}

void do_ifdef(sy_compile &c, const bigvstring &arg, bool want_defined) {
    ++c.conditional_level;
    if (!c.conditional_state) return;
    vstring name;
    symbol_name(c, arg, &name);
    bool taken = defined(c, name) == want_defined;
    c.conditional_state_level = c.conditional_level;
    c.conditional_state = taken;
    c.conditional_satisfied = taken;
}

void do_elifdef(sy_compile &c, const bigvstring &arg, bool want_defined) {
    if (c.conditional_level != c.conditional_state_level) return;
    if (c.conditional_satisfied) {
        c.conditional_state = false;
        return;
    }
    vstring name;
    symbol_name(c, arg, &name);
    bool taken = defined(c, name) == want_defined;
    c.conditional_state = taken;
    c.conditional_satisfied = taken;
}

} // namespace

void define_argument(const bigvstring &raw, vstring *name, vstring *value) {
    bigvstring arg;
    compress(raw, &arg);
    word_of(arg, 0, name);
    word_of(arg, 1, value);
}

void directive_setup(sy_compile &c) {
    sy_initialize(c.symbol_table, directive_table_size, sy_casesensitive);
    for (vstring &v : c.symbol_values) v.length = 0;
    c.conditional_level = 0;
    c.conditional_state_level = 0;
    c.conditional_state = true;
    c.conditional_satisfied = true;
    c.file_stack.index = 0;
}

void directive(sy_compile &c) {
    // The "%" is current; read the word, then the rest of the line as the argument.
    getexpchar(c, 0);
    while (c.nextchar == ' ' || c.nextchar == '\t') getexpchar(c, 0);
    vstring word;
    word.length = 0;
    while (word_char(c.nextchar)) {
        catchar(&word, static_cast<char>(lower_case(static_cast<unsigned char>(c.nextchar))));
        getexpchar(c, 0);
    }
    while (c.nextchar == ' ' || c.nextchar == '\t') getexpchar(c, 0);
    bigvstring raw;
    raw.length = 0;
    while (c.nextchar >= 0 && c.nextchar != '\r' && c.nextchar != '\n') {
        bigcatchar(&raw, static_cast<char>(c.nextchar));
        getexpchar(c, 1);
    }
    bigvstring arg;
    compress(raw, &arg);

    int32_t kind = lookup(word);
    if (kind < 0) sy_compile_error(c, "Illegal directive %v found in expression", &word);
    switch (kind) {
    case d_define:
        if (c.conditional_state) do_define(c, arg);
        break;
    case d_undef:
        if (c.conditional_state) do_undef(c, arg);
        break;
    case d_include:
        if (c.conditional_state) do_include(c, arg);
        break;
    case d_ifdef:
    case d_ifndef:
        if (arg.length == 0)
            sy_compile_error(c, kind == d_ifdef ? "%%IFDEF requires an argument"
                                                : "%%IFNDEF requires an argument");
        do_ifdef(c, arg, kind == d_ifdef);
        break;
    case d_elifdef:
    case d_elifndef:
        if (arg.length == 0)
            sy_compile_error(c, kind == d_elifdef ? "%%ELIFDEF requires an argument"
                                                  : "%%ELIFNDEF requires an argument");
        if (c.conditional_level == 0)
            sy_compile_error(c, kind == d_elifdef ? "Unmatched %%ELIFDEF directive"
                                                  : "Unmatched %%ELIFNDEF directive");
        do_elifdef(c, arg, kind == d_elifdef);
        break;
    case d_else:
        if (c.conditional_level == 0) sy_compile_error(c, "Unmatched %%ELSE directive");
        if (arg.length != 0) sy_compile_error(c, "Spurious argument given to %%ELSE");
        if (c.conditional_level == c.conditional_state_level) {
            c.conditional_state = !c.conditional_satisfied;
            c.conditional_satisfied = true;
        }
        break;
    case d_endif:
        if (c.conditional_level == 0) sy_compile_error(c, "Unmatched %%ENDIF directive");
        if (arg.length != 0) sy_compile_error(c, "Spurious argument given to %%ENDIF");
        if (c.conditional_level > c.conditional_state_level) {
            --c.conditional_level;
        } else {
            // Including resumes in the enclosing branch, which was being taken (else this
            // conditional would have been skipped whole): it counts as satisfied again, so
            // that its own ELSE or ELIFDEF does not take a second branch.
            c.conditional_state = true;
            --c.conditional_level;
            c.conditional_state_level = c.conditional_level;
            c.conditional_satisfied = true;
        }
        break;
    default:
        break;
    }
    // While skipping, drop everything up to the next "%" that starts a line.
    if (!c.conditional_state) {
        for (;;) {
            if (c.nextchar < 0) return;
            if (c.nextchar == '%' && c.linebreak) return;
            getexpchar(c, 0);
        }
    }
}

} // namespace orve::expr
