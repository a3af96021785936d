/* clcompile.cpp - the command definition compiler: statements (DEFINE VERB, DEFINE SYNTAX,
 * DEFINE TYPE, IDENT, MODULE), their clauses, value descriptions and disallow expressions,
 * compiled into the tables of cl_master_table (see cldefs.h and clcompiler.h).
 *
 * Functions: cl_read_command_file (the whole compilation), do_command, do_define_verb,
 * do_define_syntax, do_define_type, do_ident, do_module, do_value, do_type, do_disallow, the
 * disallow grammar (expression, relation, factor, term), new_syntax, new_type, new_entity,
 * new_disallow, sort_type, quicksort.
 *
 * The reader is recursive descent without statement terminators: a statement reads clause
 * keywords until a token that is none of its clauses, and that token starts the next
 * statement. References to types and syntaxes are entity numbers until the end, when they are
 * replaced by table indexes (a name never defined fails with 216). The first error ends the
 * compilation through error_cld; its text ends with the file position.
 */
#include "cmdline/clcompiler.h"

#include "core/format.h"
#include "core/vstring.h"
#include "os/trace.h"

#include <cstring>
#include <iterator>
#include <memory>

namespace {

using state_t = cl_compile_state;

cl_master_record *master(state_t *s) {
    return s->master;
}

// Zero length is how the clause readers recognise a missing value. Several callers test
// punctuation as well, so that an unexpected punctuation mark gets the "missing" or "invalid"
// message instead of the "blank" one.
bool token_empty(const state_t *s) {
    return s->token_length == 0;
}
// Requires the punctuation flag as well as the character, so a symbol or text value that merely
// starts with the same character does not count as a delimiter.
bool token_punct(const state_t *s, char c) {
    return s->punctuation && s->token[0] == c;
}
// A clause keyword: a symbol token equal to `word` (upper case) without regard to case. The
// length is known here, so most tokens are turned away without looking at their text.
template <size_t N> bool keyword(const state_t *s, const char (&word)[N]) {
    // N counts the terminating null of the literal, so "BATCH" has N = 6 and matches tokens of
    // length 5. The whole word is needed: an abbreviated clause keyword does not match, and a
    // token that is not flagged as a symbol never does.
    if (!s->symbol || s->token_length != static_cast<int32_t>(N - 1)) return false;
    for (size_t i = 0; i < N - 1; ++i)
        if (upper_case(static_cast<unsigned char>(s->token[i])) != static_cast<unsigned char>(word[i]))
            return false;
    return true;
}

// Commas between clauses are optional and carry no meaning.
void skip_commas(state_t *s) {
    while (token_punct(s, ',')) cl_read_get_token(cl_ctx_plain, s);
}

// `capacity` does not count the terminating null, so the field must hold capacity + 1 bytes.
// Longer text is cut without notice; callers that want an error instead compare token_length
// before the copy.
void copy_text(char *field, size_t capacity, const char *text) {
    const size_t n = std::strlen(text);
    const size_t m = n < capacity ? n : capacity;
    std::memcpy(field, text, m);
    field[m] = '\0';
}
// Takes the capacity from the array type. It works on real arrays only: a field received as a
// function parameter has decayed to a pointer, and such callers use copy_text with an explicit
// capacity.
template <size_t N> void set_text(char (&field)[N], const char *text) {
    copy_text(field, N - 1, text);
}

void to_vstring(vstring *v, const char *text) {
    orve::cs_sets(v, text);
}

// Names of verbs, syntaxes, types, qualifiers and keywords live in 40-character fields.
void check_name_length(state_t *s) {
    // Has to run before set_text or new_type stores the name. Those cut at the field size, and two
    // long names with the same beginning would then become one.
    if (s->token_length > CL_SHORT_STRING)
        error_cld(201, s, "name %s too long -- shorten", s->token);
}

// The context that ends an item's error texts (" in NAME qualifier definition"), formatted
// only when an error is reported.
struct where_text {
    // Both pointers are borrowed. The name must outlive every call that receives this context, so
    // callers point it at a local copy and not at s->token, which changes with each token read.
    const char *fmt; // one "%s" for the name
    const char *name;
};

// Fails with `msg`, whose last "%s" takes the context and whose earlier ones take `a`, `b`.
[[noreturn]] void fail_in(state_t *s, rp_replyval value, const char *msg, const where_text &w,
                          const char *a = nullptr, const char *b = nullptr) {
    // The context is rendered here first and then passed as an ordinary text argument. The number
    // of "%s" in `msg` must match the arguments given: one for the context, plus one for each of
    // `a` and `b` that is not null.
    char where[CL_LONG_STRING];
    strprintf(where, sizeof where, w.fmt, w.name);
    if (b != nullptr) error_cld(value, s, msg, a, b, where);
    if (a != nullptr) error_cld(value, s, msg, a, where);
    error_cld(value, s, msg, where);
}

// ---- statement errors of DEFINE VERB and DEFINE SYNTAX: one row, two wordings --------------

enum syntax_error : int {
    // The enumerators index syntax_errors, so their order is the order of its rows. A new error
    // needs an enumerator and a row at the same position, before se_count, which gives the table
    // its size.
    se_casequal_noqual,
    se_casequal_late,
    se_disallow_nodis,
    se_image_dup,
    se_image_blank,
    se_image_invalid,
    se_nodis_disallow,
    se_nopar_param,
    se_noqual_qual,
    se_param_nopar,
    se_param_blank,
    se_param_invalid,
    se_param_multiple,
    se_qual_noqual,
    se_qual_blank,
    se_qual_invalid,
    se_routine_dup,
    se_routine_blank,
    se_routine_invalid,
    se_count
};

// One error in its two forms. The reply value is kept per form as well as the text, because the
// two are looked up independently by syntax_fail.
struct syntax_error_row {
    rp_replyval syntax_value;
    const char *syntax_text;
    rp_replyval verb_value;
    const char *verb_text;
};

// Rows with one "%s" take the definition name and go through syntax_fail. Rows with two take the
// offending token first and the definition name second, and go through syntax_fail2. Using the
// wrong function for a row would give the format the wrong number of arguments.
constexpr syntax_error_row syntax_errors[se_count] = {
    {152, "casequalifiers/noqualifiers incompatibility in %s syntax definition", 152,
     "casequalifiers/noqualifiers incompatibility in %s verb definition"},
    {152, "casequalifiers must appear before any qualifiers in %s syntax definition", 152,
     "casequalifiers must appear before any qualifiers in %s verb definition"},
    {152, "disallow/nodisallows incompatibility in %s syntax definition", 152,
     "disallow/nodisallows incompatibility in %s verb definition"},
    {152, "more than one image clause in %s syntax definition", 152,
     "more than one image clause in %s verb definition"},
    {139, "blank image name in %s syntax definition", 139, "blank image name in %s verb definition"},
    {201, "invalid image name \"%s\" in %s syntax definition", 201,
     "invalid image name \"%s\" in %s verb definition"},
    {152, "nodisallows/disallow incompatibility in %s syntax definition", 152,
     "nodisallows/disallow incompatibility in %s verb definition"},
    {152, "noparameters/parameters incompatibility in %s syntax definition", 152,
     "noparameters/parameters incompatibility in %s verb definition"},
    {152, "noqualifiers/qualifier incompatibility in %s syntax definition", 152,
     "noqualifiers/qualifier incompatibility in %s verb definition"},
    {152, "parameter/noparameters incompatibility in %s syntax definition", 152,
     "parameter/noparameters incompatibility in %s verb definition"},
    {139, "blank parameter name in %s syntax definition", 139,
     "blank parameter name in %s verb definition"},
    {201, "invalid parameter name \"%s\" in %s syntax definition", 201,
     "invalid parameter name \"%s\" in %s verb definition"},
    {152, "multiple %s parameters in %s syntax definition", 152,
     "multiple %s parameters in %s verb definition"},
    {152, "qualifier/noqualifiers incompatibility in %s syntax definition", 152,
     "qualifier/noqualifiers incompatibility in %s verb definition"},
    {139, "qualifier name must not be blank in %s syntax definition", 139,
     "qualifier name must not be blank in %s verb definition"},
    {201, "qualifier name %s must be a valid symbol in %s syntax definition", 201,
     "qualifier name %smust be a valid symbol in %s verb definition"},
    {152, "more than one routine clause in %s syntax definition", 201,
     "more than one routine clause in %s verb definition"},
    {139, "blank routine name in %s syntax definition", 139,
     "blank routine name in %s verb definition"},
    {201, "invalid routine name \"%s\" in %s syntax definition", 201,
     "invalid routine name \"%s\" in %s verb definition"},
};

// The definition being compiled: a verb or a named syntax.
struct syntax_frame {
    // Besides the wording of errors, this decides which clauses a qualifier accepts: those of a
    // verb take fewer than those of a named syntax.
    bool verb;
    char name[CL_SHORT_STRING + 1];
    int32_t index;  // syntax table index
    int32_t header; // qualifier type header
    // Starts as cl_ctx_plain and becomes cl_ctx_case at CASEQUALIFIERS. Qualifier names and the
    // names in disallow expressions are both read with it, so that the two are spelled alike and
    // can be matched.
    int32_t case_context;
};

[[noreturn]] void syntax_fail(state_t *s, const syntax_frame &f, syntax_error e) {
    const syntax_error_row &r = syntax_errors[e];
    error_cld(f.verb ? r.verb_value : r.syntax_value, s, f.verb ? r.verb_text : r.syntax_text,
              f.name);
}
[[noreturn]] void syntax_fail2(state_t *s, const syntax_frame &f, syntax_error e, const char *a) {
    const syntax_error_row &r = syntax_errors[e];
    error_cld(f.verb ? r.verb_value : r.syntax_value, s, f.verb ? r.verb_text : r.syntax_text, a,
              f.name);
}

// ---- clause errors of the items inside a definition -----------------------------------------

// How an item's clause errors are worded: "... in NAME <kind> definition".
struct item_kind {
    // Inserted into a text that is used as a format afterwards, so it must not contain a percent
    // sign.
    const char *kind;        // "qualifier", "keyword", "syntax parameter", "verb parameter"
    rp_replyval label_dup;   // value of "More than one label clause"
};

constexpr item_kind qualifier_kind{"qualifier", 152};
constexpr item_kind keyword_kind{"keyword", 201};
constexpr item_kind syntax_parameter_kind{"syntax parameter", 152};
constexpr item_kind verb_parameter_kind{"verb parameter", 152};

// Fails with `pattern` (whose "%K" stands for the kind, "%s" for the item name).
[[noreturn]] void item_fail(state_t *s, rp_replyval value, const char *pattern,
                            const item_kind &k, const char *name, const char *extra = nullptr) {
    // Only "%K" is replaced here; each "%s" is copied through and filled by error_cld. The result
    // is therefore a format itself. Both loops stop one byte short of the buffer to leave room for
    // the terminating null.
    char fmt[CL_LONG_STRING];
    size_t o = 0;
    for (const char *p = pattern; *p != '\0' && o + 1 < sizeof fmt; ++p) {
        if (p[0] == '%' && p[1] == 'K') {
            for (const char *q = k.kind; *q != '\0' && o + 1 < sizeof fmt; ++q) fmt[o++] = *q;
            ++p;
        } else {
            fmt[o++] = *p;
        }
    }
    fmt[o] = '\0';
    // `extra`, when given, fills the first "%s" and the item name the second, so patterns must
    // mention the offending token before the item.
    if (extra != nullptr) error_cld(value, s, fmt, extra, name);
    error_cld(value, s, fmt, name);
}

// The wording of one "KEYWORD = value" clause.
struct assignment_texts {
    const char *what; // "label", "description", "usage", "syntax", "placement", "prompt"
    const char *blank;
};

// Reads "= value" after a clause keyword: the value token is then current. A missing value
// (end of input after the keyword or after "=") is 139, another token than "=" 201.
void read_assignment(state_t *s, const item_kind &k, const char *name, const char *what,
                     int32_t context) {
    // The message is built in three steps. For "label", strprintf turns the pattern into "blank
    // label value in %s %K definition", since "%%" yields one percent sign; item_fail makes it
    // "blank label value in %s qualifier definition"; error_cld then puts in the item name.
    char fmt[96];
    auto blank = [&]() {
        strprintf(fmt, sizeof fmt, "blank %s value in %%s %%K definition", what);
        item_fail(s, 139, fmt, k, name);
    };
    // The "=" is always read in the plain context. Only the value after it uses the caller's
    // context, which is how DESCRIPTION and USAGE get file-like reading without affecting the
    // delimiter.
    cl_read_get_token(cl_ctx_plain, s);
    if (token_empty(s)) blank();
    if (!token_punct(s, '=')) {
        strprintf(fmt, sizeof fmt, "Missing \"=\" in %s clause of %%s %%K definition", what);
        item_fail(s, 201, fmt, k, name);
    }
    cl_read_get_token(context, s);
    // Refusing an empty value here also serves the duplicate checks: a label, description or usage
    // that was accepted is never empty, so a non-empty field means that its clause has been seen.
    if (token_empty(s)) blank();
}

void duplicate_clause(state_t *s, bool already, rp_replyval value, const char *what,
                      const item_kind &k, const char *name) {
    // `value` differs by caller because a repeated LABEL is reported with 201 on a keyword and 152
    // on the other kinds.
    if (!already) return;
    char fmt[96];
    strprintf(fmt, sizeof fmt, "More than one %s clause in %%s %%K definition", what);
    item_fail(s, value, fmt, k, name);
}

// LABEL = symbol
void label_clause(state_t *s, cl_short_string label, const item_kind &k, const char *name) {
    duplicate_clause(s, label[0] != '\0', k.label_dup, "label", k, name);
    read_assignment(s, k, name, "label", cl_ctx_plain);
    // The value must be a symbol, unlike the texts read by text_clause, which accepts other tokens
    // too. On return the token after the value is current, as after every clause that takes a
    // value.
    if (!s->symbol) item_fail(s, 201, "label name must be a valid symbol in %s %K definition", k, name);
    if (s->token_length > CL_SHORT_STRING)
        item_fail(s, 201, "label name too long in %s %K definition", k, name);
    copy_text(label, CL_SHORT_STRING, s->token);
    cl_read_get_token(cl_ctx_plain, s);
}

// DESCRIPTION = text, USAGE = text (file-like context)
void text_clause(state_t *s, cl_short_string field, const char *what, const item_kind &k,
                 const char *name) {
    // An empty field means that the clause has not been seen yet. This relies on new_type clearing
    // the record before the clauses are read.
    duplicate_clause(s, field[0] != '\0', 152, what, k, name);
    read_assignment(s, k, name, what, cl_ctx_file);
    if (s->token_length > CL_SHORT_STRING) {
        char fmt[96];
        strprintf(fmt, sizeof fmt, "%s too long in %%s %%K definition", what);
        item_fail(s, 201, fmt, k, name);
    }
    copy_text(field, CL_SHORT_STRING, s->token);
    cl_read_get_token(cl_ctx_plain, s);
}

int32_t new_entity(state_t *s, const char *name, cl_entity_chars kind, int32_t base);

// SYNTAX = name
void syntax_clause(state_t *s, int32_t *syntax, const item_kind &k, const char *name) {
    // The field holds an entity number at this stage, not a syntax table index. new_entity never
    // returns 0, so a nonzero field shows that the clause was given. Since base 0 marks a
    // reference, the syntax may be defined later in the text.
    duplicate_clause(s, *syntax != 0, 152, "syntax", k, name);
    read_assignment(s, k, name, "syntax", cl_ctx_plain);
    if (!s->symbol)
        item_fail(s, 201, "syntax name must be a valid symbol in %s %K definition", k, name);
    *syntax = new_entity(s, s->token, cl_syntax_entity, 0);
    cl_read_get_token(cl_ctx_plain, s);
}

// ---- tables -------------------------------------------------------------------------------

int32_t new_type(state_t *s, const char *name, uint32_t flags) {
    // Rows are numbered from 1, and type_use is both the count and the last index used. Index 0 is
    // never handed out, which lets 0 stand for "none" wherever an index is stored.
    cl_master_record *m = master(s);
    if (m->type_use >= m->type_size)
        error_cld(201, s, "insufficient space in type table for type %s", name);
    const int32_t idx = ++m->type_use;
    cl_type_info *t = cl_type(m, idx);
    *t = cl_type_info{};
    // The same flags go to the row and to its value description. do_value later adds its own flags
    // to the latter with OR and does not clear what is there.
    t->cl_flags = flags;
    // One letter is enough until sort_type finds a neighbour that shares a beginning. It only
    // raises this number, so the member of a type with a single entry keeps 1.
    t->cl_unique = 1;
    set_text(t->cl_name, name);
    t->cl_value.cl_flags = flags;
    return idx;
}

int32_t new_syntax(state_t *s, const char *name) {
    cl_master_record *m = master(s);
    if (m->syntax_use >= m->syntax_size)
        error_cld(201, s, "insufficient space in syntax table for %s", name);
    const int32_t idx = ++m->syntax_use;
    cl_syntax_info *x = cl_syntax(m, idx);
    *x = cl_syntax_info{};
    // Set in advance and withdrawn by do_qualifier at the first qualifier name longer than one
    // character. A syntax without qualifiers therefore keeps the flag.
    x->cl_flags = CL_SINGLE_LETTER;
    // cl_type_none marks a parameter that has not been described. do_parameter uses it to detect a
    // repeated parameter, and the NOPARAMETERS clause to detect an earlier PARAMETER.
    for (cl_parameter_info &p : x->cl_parameters) {
        p.cl_flags = CL_PARAMETER;
        p.cl_value.cl_flags = CL_PARAMETER;
        p.cl_value.cl_type = cl_type_none;
    }
    return idx;
}

// Registers a definition (base > 0) or a reference (base 0) of a type, syntax or verb name;
// returns its entity number. Verbs, syntaxes and types share one name space.
int32_t new_entity(state_t *s, const char *name, cl_entity_chars kind, int32_t base) {
    vstring v;
    to_vstring(&v, name);
    // The names in SYNTAX and TYPE clauses come here without passing check_name_length, so this is
    // where their length is checked.
    if (v.length > CL_NAME_MAX) error_cld(201, s, "entity name %s too long -- shorten", name);
    sy_tableindex slot = 1;
    // sy_newsym makes the lookup insert a name that is missing. sy_success then means a new entry
    // and sy_duplicate an existing one; both set `slot`, and all other results are errors.
    const sy_error e =
        sy_find(&v, s->entity_names, CL_ENTITY_TABLE, sy_newsym, &slot, CL_ENTITY_TABLE);
    if (e == sy_toolong) error_cld(201, s, "entity name %s too long -- shorten", name);
    if (e == sy_noroom) error_cld(201, s, "internal entity table has overflowed");
    // entity_infos is indexed by the slot itself, so the range is checked before the first access.
    // It also guarantees that a returned entity number is at least 1, which callers use to tell a
    // reference from "none".
    if ((e != sy_success && e != sy_duplicate) || slot < 1 || slot >= CL_ENTITY_TABLE)
        error_cld(201, s, "internal error in entity processing");
    cl_entity_info &info = s->entity_infos[slot];
    if (e == sy_success) {
        info.cl_char = kind;
        info.cl_type = base;
        return static_cast<int32_t>(slot);
    }
    // The kind is fixed by the first mention, whether that was a reference or a definition. SYNTAX
    // = FOO followed by DEFINE TYPE FOO fails here, because FOO was entered as a syntax.
    if (info.cl_char != kind) error_cld(152, s, "improper definition/use of type/syntax/verb %s", name);
    if (base != 0 && info.cl_type != 0)
        error_cld(152, s, "duplicate definition of type/syntax/verb %s", name);
    // Order of mention does not matter. A reference first stores 0, and a definition with base 3
    // later fills in 3. With the definition first, a later reference arrives with base 0 and
    // leaves the 3 alone. Two nonzero bases are refused above.
    if (base != 0) info.cl_type = base;
    return static_cast<int32_t>(slot);
}

const char *disallow_op_name(int32_t op) {
    // The names must stand in the numeric order of cl_disallow_ops, as the operator value indexes
    // them. The result is used for tracing only.
    static const char *const names[] = {"AND", "OR", "ANY2", "NOT", "NEG", "NOP", "LEAF", "CONST"};
    return op >= 0 && op <= cl_disallow_const ? names[op] : "?";
}

void trace_node(const char *prefix, int32_t k, const cl_disallow_node *n) {
    // ANY2 and CONST nodes carry a number in `u`, the others a name. An operator that was appended
    // and not folded has an empty name there.
    const bool named = n->cl_op != cl_disallow_any2 && n->cl_op != cl_disallow_const;
    const char *op = disallow_op_name(n->cl_op);
    debug_write_line("%s #%d %.*s \"%s\" %d\n", prefix, k, static_cast<int>(std::strlen(op)), op,
                     named ? n->u.cl_name : "", named ? 0 : n->u.cl_value);
}

// Appends a disallow node, or folds an operator into the LEAF just emitted for the expression
// being compiled (which then carries the operator and keeps its name as one operand).
struct disallow_frame {
    // Folding must not reach back past this node, or an operator could swallow a leaf of an
    // earlier clause or of another syntax.
    int32_t first_node; // first node of the expression being compiled
    int32_t context;    // token context of names
    where_text where;  // " in NAME syntax definition"
};

void new_disallow(state_t *s, const disallow_frame &d, cl_disallow_ops op, int32_t value,
                  const char *name) {
    cl_master_record *m = master(s);
    // The table is in postfix order, operands before operators. "A OR B" emits LEAF A and LEAF B,
    // and the OR then turns the second node into OR B. ANY2 is not folded because its count takes
    // the place in `u` where the leaf keeps its name.
    const bool foldable = op == cl_disallow_and || op == cl_disallow_or || op == cl_disallow_not ||
                          op == cl_disallow_neg;
    if (foldable && m->disallow_use >= d.first_node && m->disallow_use >= 1) {
        cl_disallow_node *last = cl_disallow(m, m->disallow_use);
        // Only a plain leaf can take an operator. In "NOT NOT A" the inner NOT turns LEAF A into
        // NOT A; the outer one finds no leaf and is appended as a node of its own.
        if (last->cl_op == cl_disallow_leaf && last->u.cl_name[0] != '\0') {
            last->cl_op = op;
            if (cl_environment.debug > 5)
                trace_node("Overload disallow token", m->disallow_use, last);
            return;
        }
    }
    // Checked after the attempt to fold, since folding needs no new node and still works when the
    // table is full.
    if (m->disallow_use >= m->disallow_size)
        fail_in(s, 201, "insufficient space in disallows table%s", d.where);
    const int32_t k = ++m->disallow_use;
    cl_disallow_node *n = cl_disallow(m, k);
    *n = cl_disallow_node{};
    n->cl_op = op;
    if (name != nullptr)
        set_text(n->u.cl_name, name);
    else
        n->u.cl_value = value;
    if (cl_environment.debug > 5) trace_node("New disallow token", k, n);
}

// ---- sorting ------------------------------------------------------------------------------

int compare_names(const cl_type_info &a, const cl_type_info &b) {
    return std::strcmp(a.cl_name, b.cl_name); // byte order
}

// Moves an entry only past entries that are strictly greater, so equal names keep their order and
// end up side by side, where sort_type looks for them. An empty range or one entry is left as it
// is.
void insertion_sort(cl_type_info *t, int32_t l, int32_t r) {
    for (int32_t i = l + 1; i <= r; ++i) {
        cl_type_info v = t[i];
        int32_t j = i - 1;
        while (j >= l && compare_names(t[j], v) > 0) {
            t[j + 1] = t[j];
            --j;
        }
        t[j + 1] = v;
    }
}

// Sorts t[l..r] (0-based) without recursion: ranges of 7 or more are partitioned around the
// median of their first, middle and last entries; the larger part waits on a stack of 20.
void quicksort(state_t *s, cl_type_info *t, int32_t l, int32_t r) {
    constexpr int STACK = 20;
    // The smaller part is handled first, so each level on the stack at least halves the range
    // being worked on. Twenty levels are enough for well over a million entries; the check reports
    // an error instead of writing past the arrays.
    int32_t stack_l[STACK], stack_r[STACK];
    int depth = 0;
    for (;;) {
        while (r - l + 1 >= 7) {
            // After these three exchanges the first entry is not above the pivot and the last is
            // not below it. The two scans in the loop have no bounds test and rely on that to stop
            // inside the range.
            const int32_t mid = l + (r - l) / 2;
            if (compare_names(t[mid], t[l]) < 0) std::swap(t[mid], t[l]);
            if (compare_names(t[r], t[l]) < 0) std::swap(t[r], t[l]);
            if (compare_names(t[r], t[mid]) < 0) std::swap(t[r], t[mid]);
            // The pivot is a copy, not a reference, because the exchanges below may move the entry
            // at `mid`.
            const cl_type_info pivot = t[mid];
            int32_t i = l, j = r;
            while (i <= j) {
                while (compare_names(t[i], pivot) < 0) ++i;
                while (compare_names(pivot, t[j]) < 0) --j;
                // Both scans stop at entries equal to the pivot, and those are exchanged too.
                // Moving both indexes afterwards guarantees progress even when all names are
                // equal.
                if (i <= j) {
                    std::swap(t[i], t[j]);
                    ++i;
                    --j;
                }
            }
            // Larger part on the stack, smaller part next.
            if (j - l > r - i) {
                if (depth >= STACK) error_cld(201, s, "sort stack must be made larger");
                stack_l[depth] = l;
                stack_r[depth] = j;
                ++depth;
                l = i;
            } else {
                if (depth >= STACK) error_cld(201, s, "sort stack must be made larger");
                stack_l[depth] = i;
                stack_r[depth] = r;
                ++depth;
                r = j;
            }
        }
        // Reached with fewer than 7 entries, possibly none, in which case r may be below l.
        if (l < r) insertion_sort(t, l, r);
        if (depth == 0) return;
        --depth;
        l = stack_l[depth];
        r = stack_r[depth];
    }
}

// Sorts the members of the keyword type at `base_type` and sets their minimum abbreviations.
void sort_type(state_t *s, int32_t base_type) {
    // Expects the members directly after their header, in rows base_type + 1 to base_type + count.
    // This holds because a definition creates no other type rows while it is open: references in
    // its clauses only make entities.
    cl_master_record *m = master(s);
    const int32_t n = cl_type(m, base_type)->cl_value.cl_count;
    if (n <= 0) return;
    // Sorting moves whole rows, so a pointer or index to a single member taken earlier no longer
    // fits afterwards. The header row stays where it is, and syntaxes refer to that one.
    cl_type_info *members = cl_type(m, base_type + 1);
    quicksort(s, members, 0, n - 1);
    for (int32_t k = 0; k + 1 < n; ++k) {
        cl_type_info &a = members[k];
        cl_type_info &b = members[k + 1];
        const int32_t la = static_cast<int32_t>(std::strlen(a.cl_name));
        const int32_t lb = static_cast<int32_t>(std::strlen(b.cl_name));
        // Comparing neighbours is enough: in sorted order no other member shares a longer
        // beginning with a name than one of its neighbours does. For COPY and COUNT the common
        // part has 2 characters, so both need 3.
        int32_t i = 0;
        while (i < la && i < lb && a.cl_name[i] == b.cl_name[i]) ++i;
        // Equal names are neighbours after the sort, so this check finds every duplicate in the
        // type, whatever the order of definition.
        if (i == la && i == lb)
            error_cld(152, s, "keywords/qualifiers with identical name %s not allowed.", a.cl_name);
        if (i == la) { // a is a proper prefix of b
            // For LOG and LOGICAL the common part is the whole of LOG. LOG needs its full 3
            // characters and LOGICAL 4, so "LOG" typed in full means LOG. The numbers are only
            // raised, because a member is compared with both its neighbours and the stricter
            // result must stay.
            if (a.cl_unique < la) a.cl_unique = la;
            if (b.cl_unique < la + 1) b.cl_unique = la + 1;
        } else {
            if (a.cl_unique < i + 1) a.cl_unique = i + 1;
            if (b.cl_unique < i + 1) b.cl_unique = i + 1;
        }
    }
}

// ---- value descriptions -------------------------------------------------------------------

struct builtin_type {
    // Compared byte for byte in do_type, so the names match only in the upper-case spelling given
    // here. cl_type_string has no row; a value gets it by leaving out the TYPE attribute.
    const char *name;
    int32_t code;
};
constexpr builtin_type builtin_types[] = {
    {"$ACL", cl_type_acl},
    {"$DATETIME", cl_type_datetime},
    {"$DELTATIME", cl_type_deltatime},
    {"$EXPRESSION", cl_type_expression},
    {"$FILE", cl_type_file},
    {"$INFILE", cl_type_infile},
    {"$NUMBER", cl_type_number},
    {"$OUTFILE", cl_type_outfile},
    {"$PARENTHESIZED_VALUE", cl_type_parenthesized_value},
    {"$QUOTED_STRING", cl_type_quoted_string},
    {"$REST_OF_LINE", cl_type_rest_of_line},
    {"$LITERAL", cl_type_literal},
    {"$UIC", cl_type_uic},
    {"$DEVICE", cl_type_device},
    {"$DIRECTORY", cl_type_directory},
    {"$PROCESS", cl_type_process},
    {"$NODE", cl_type_node},
};

// Fails the build when a built-in code is added without its name. The 17 rows here correspond to a
// lowest code of -18.
static_assert(std::size(builtin_types) == -CL_LOWEST_BUILTIN_TYPE - 1, "one row per built-in type");

int32_t do_type(state_t *s, const char *name) {
    for (const builtin_type &b : builtin_types)
        if (std::strcmp(b.name, name) == 0) return b.code;
    // A name that is not built in becomes an entity number, which is positive. complete()
    // recognises the references it has to replace by that sign.
    return new_entity(s, name, cl_type_entity, 0);
}

// VALUE [ ( attribute [,] ... ) ] on the current token "VALUE"; `where` is the context text
// (" in NAME qualifier definition") appended to every error.
void do_value(state_t *s, cl_value_info *v, const where_text &where) {
    // The type doubles as the mark that a VALUE clause was read: every successful call ends with a
    // type other than cl_type_none, if only cl_type_string.
    if (v->cl_type != cl_type_none) fail_in(s, 152, "more than one value clause%s", where);
    cl_read_get_token(cl_ctx_plain, s);
    bool have_type = false, have_default = false;
    // The parentheses are optional. Without them the token just read belongs to the caller and is
    // left current.
    if (token_punct(s, '(')) {
        cl_read_get_token(cl_ctx_plain, s);
        for (;;) {
            // The closing parenthesis is tested before each attribute, so "VALUE()" and a comma
            // before ")" are accepted. At the end of the input no attribute matches, and the last
            // branch reports the missing ")".
            if (token_punct(s, ')')) {
                cl_read_get_token(cl_ctx_plain, s);
                break;
            }
            if (keyword(s, "CONCATENATE")) {
                if (v->cl_flags & CL_NOCONCATENATE)
                    fail_in(s, 152, "concatenate/noconcatenate conflict%s", where);
                v->cl_flags |= CL_CONCATENATE;
            } else if (keyword(s, "NOCONCATENATE")) {
                if (v->cl_flags & CL_CONCATENATE)
                    fail_in(s, 152, "concatenate/noconcatenate conflict%s", where);
                v->cl_flags |= CL_NOCONCATENATE;
            } else if (keyword(s, "DEFAULT")) {
                if (have_default) fail_in(s, 152, "more than one default clause%s", where);
                // DEFAULT and REQUIRED exclude each other in either order. This branch looks at
                // the flag that REQUIRED has set, and the REQUIRED branch looks at have_default.
                if (v->cl_flags & CL_REQUIRED)
                    fail_in(s, 152, "default/required conflict%s", where);
                cl_read_get_token(cl_ctx_plain, s);
                if (token_empty(s) && !s->punctuation)
                    fail_in(s, 139, "blank default value%s", where);
                if (!token_punct(s, '=')) fail_in(s, 201, "missing \"=\" in default clause%s", where);
                // The default is read in the file context, so it may hold text that is not a
                // symbol, such as a file name.
                cl_read_get_token(cl_ctx_file, s);
                if (token_empty(s)) fail_in(s, 139, "blank default value%s", where);
                set_text(v->cl_default, s->token);
                v->cl_flags |= CL_DEFAULT;
                have_default = true;
            } else if (keyword(s, "REQUIRED")) {
                if (have_default) fail_in(s, 152, "default/required conflict%s", where);
                v->cl_flags |= CL_REQUIRED;
            } else if (keyword(s, "LIST")) {
                v->cl_flags |= CL_LIST;
            } else if (keyword(s, "PUMP")) {
                v->cl_flags |= CL_PUMP;
            } else if (keyword(s, "OPEN")) {
                v->cl_flags |= CL_OPEN;
            } else if (keyword(s, "TYPE")) {
                if (have_type) fail_in(s, 152, "more than one type clause%s", where);
                cl_read_get_token(cl_ctx_plain, s);
                if (token_empty(s) && !s->punctuation) fail_in(s, 139, "blank type value%s", where);
                if (!token_punct(s, '=')) fail_in(s, 201, "missing \"=\" in type clause%s", where);
                cl_read_get_token(cl_ctx_plain, s);
                if (token_empty(s)) fail_in(s, 139, "blank type value%s", where);
                if (!s->symbol) fail_in(s, 201, "type name must be a valid symbol%s", where);
                v->cl_type = do_type(s, s->token);
                have_type = true;
            } else {
                fail_in(s, 201, "value clause must end with \")\"%s", where);
            }
            // Each attribute leaves its own last token current, and this read steps past it. The
            // comma after it is optional, as between clauses.
            cl_read_get_token(cl_ctx_plain, s);
            if (token_punct(s, ',')) cl_read_get_token(cl_ctx_plain, s);
        }
    }
    // Decided only at the end because TYPE may stand anywhere in the list.
    if (!have_type) v->cl_type = cl_type_string;
}

// ---- disallow expressions -----------------------------------------------------------------

void expression(state_t *s, const disallow_frame &d);

// The token that ends a term or an operator was read in the names' context.
void next_name_token(state_t *s, const disallow_frame &d) {
    // Names in the expression must be read like the qualifier names they refer to. As the parser
    // cannot tell whether a name or an operator comes next, every token of the expression is read
    // in that one context.
    cl_read_get_token(d.context, s);
}

void term(state_t *s, const disallow_frame &d) {
    // The symbol and length checks come before the copy, since set_text would cut a longer name
    // without an error.
    if (!s->symbol) fail_in(s, 201, "disallow value %s must be a valid symbol%s", d.where, s->token);
    if (s->token_length > CL_SHORT_STRING)
        fail_in(s, 201, "disallow value %s is too long%s", d.where, s->token);
    char name[CL_SHORT_STRING + 1];
    set_text(name, s->token);
    next_name_token(s, d);
    // A path such as A.B.C becomes one leaf with the dots kept in its name. The dots arrive as
    // separate punctuation tokens and are put back here.
    while (token_punct(s, '.')) {
        next_name_token(s, d);
        if (token_empty(s)) fail_in(s, 139, "disallow clause for is incomplete%s", d.where);
        if (!s->symbol)
            fail_in(s, 201, "disallow value %s must be a valid symbol%s", d.where, s->token);
        // The length of the joined name is checked before strcat writes. With at most
        // CL_SHORT_STRING characters, the null still fits into the last byte of `name`.
        const size_t joined = std::strlen(name) + 1 + static_cast<size_t>(s->token_length);
        if (joined > static_cast<size_t>(CL_SHORT_STRING))
            fail_in(s, 201, "disallow value %s.%s is too long -- shorten%s", d.where, name, s->token);
        std::strcat(name, ".");
        std::strcat(name, s->token);
        next_name_token(s, d);
    }
    new_disallow(s, d, cl_disallow_leaf, 0, name);
}

void factor(state_t *s, const disallow_frame &d) {
    // Parentheses leave no node behind; they only affect the order in which operators are emitted.
    // "NOT (A OR B)" gives LEAF A, OR B, NOT.
    if (token_punct(s, '(')) {
        next_name_token(s, d);
        expression(s, d);
        if (!token_punct(s, ')'))
            fail_in(s, 201, "Missing right parenthesis in disallow clause%s", d.where);
        next_name_token(s, d);
    } else if (keyword(s, "ANY2")) {
        next_name_token(s, d);
        if (!token_punct(s, '('))
            fail_in(s, 201, "Missing left parenthesis in disallow any2 clause%s", d.where);
        next_name_token(s, d);
        int32_t count = 0;
        // The list takes names only, not nested expressions. "ANY2(A, B.C)" emits LEAF A, LEAF B.C
        // and then ANY2 with the count 2, which says how many of the preceding nodes belong to it.
        term(s, d);
        ++count;
        while (token_punct(s, ',')) {
            next_name_token(s, d);
            term(s, d);
            ++count;
        }
        if (!token_punct(s, ')'))
            fail_in(s, 201, "Missing right parenthesis in disallow any2 clause%s", d.where);
        next_name_token(s, d);
        new_disallow(s, d, cl_disallow_any2, count, nullptr);
    } else if (keyword(s, "NEG")) {
        next_name_token(s, d);
        // NEG takes a single name, so its operator always folds into the leaf that term() has just
        // emitted. NOT takes a whole factor, including a parenthesised expression.
        term(s, d);
        new_disallow(s, d, cl_disallow_neg, 0, nullptr);
    } else if (keyword(s, "NOT")) {
        next_name_token(s, d);
        factor(s, d);
        new_disallow(s, d, cl_disallow_not, 0, nullptr);
    } else {
        term(s, d);
    }
}

void relation(state_t *s, const disallow_frame &d) {
    // AND binds tighter than OR because expression() builds its operands from relations. "A OR B
    // AND C" emits LEAF A, LEAF B, AND C, OR: the AND folds into C, and the OR finds no leaf left
    // and is appended.
    factor(s, d);
    while (keyword(s, "AND")) {
        next_name_token(s, d);
        factor(s, d);
        new_disallow(s, d, cl_disallow_and, 0, nullptr);
    }
}

void expression(state_t *s, const disallow_frame &d) {
    relation(s, d);
    // Operators of equal rank group from the left, as each one is emitted right after its second
    // operand. The loop stops at the first token that is not OR and leaves it for the caller.
    while (keyword(s, "OR")) {
        next_name_token(s, d);
        relation(s, d);
        new_disallow(s, d, cl_disallow_or, 0, nullptr);
    }
}

// DISALLOW expression, on the current token "DISALLOW". The first clause of a syntax makes the
// CONST header; a further clause is OR'ed onto what is there.
void do_disallow(state_t *s, int32_t *base_disallow, int32_t base_case, const where_text &where) {
    cl_master_record *m = master(s);
    disallow_frame d{0, base_case, where};
    const bool first = *base_disallow == 0;
    // A nonzero base means that this syntax already has a CONST header, so a further clause adds
    // its nodes directly behind the existing ones.
    if (first) {
        d.first_node = m->disallow_use + 1;
        new_disallow(s, d, cl_disallow_const, 0, nullptr);
        *base_disallow = m->disallow_use;
    }
    // Set again after the header is made, so folding is limited to the nodes of this clause.
    d.first_node = m->disallow_use + 1;
    next_name_token(s, d);
    if (token_empty(s) && !s->punctuation)
        fail_in(s, 139, "disallow clause not supplied%s", where);
    expression(s, d);
    // The nodes of both clauses lie one after the other, so one OR joins them. "DISALLOW A
    // DISALLOW B" gives CONST, LEAF A, OR B, where the OR has folded into the last leaf of the new
    // clause.
    if (!first) new_disallow(s, d, cl_disallow_or, 0, nullptr);
    // The header holds the number of nodes that follow it, here 2 for LEAF A and OR B. That needs
    // the nodes of one syntax to be contiguous, which holds because a definition is finished
    // before the next one begins.
    cl_disallow(m, *base_disallow)->u.cl_value = m->disallow_use - *base_disallow;
    // The token that ended the expression was read in the case-keeping context although it belongs
    // to the enclosing statement. It is folded to upper case in place before control goes back
    // there.
    if (base_case == cl_ctx_case)
        for (int32_t i = 0; i < s->token_length; ++i)
            s->token[i] = static_cast<char>(upper_case(static_cast<unsigned char>(s->token[i])));
}

// ---- statements ---------------------------------------------------------------------------

bool parameter_number(const char *token, int32_t *n) {
    if (token[0] != 'P' && token[0] != 'p') return false;
    if (token[1] == '\0') return false;
    // Accepts "P" and a number from 1 to CL_PARAMETERS. The range is tested after every digit, so
    // a long run of digits cannot overflow `value`. A leading zero fails at once, so P01 is
    // refused just like P0.
    int32_t value = 0;
    for (const char *p = token + 1; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value < 1 || value > CL_PARAMETERS) return false;
    }
    *n = value;
    return true;
}

// Parameters live in a fixed array in the syntax record, so P1 uses element 0 and they may be
// described in any order or with gaps.
void do_parameter(state_t *s, syntax_frame &f) {
    cl_master_record *m = master(s);
    cl_syntax_info *x = cl_syntax(m, f.index);
    if (x->cl_flags & CL_NOPARAMETERS) syntax_fail(s, f, se_param_nopar);
    cl_read_get_token(cl_ctx_plain, s);
    if (token_empty(s)) syntax_fail(s, f, se_param_blank);
    int32_t n = 0;
    if (!s->symbol || !parameter_number(s->token, &n)) syntax_fail2(s, f, se_param_invalid, s->token);
    cl_parameter_info &p = x->cl_parameters[n - 1];
    if (p.cl_value.cl_type != cl_type_none) syntax_fail2(s, f, se_param_multiple, s->token);
    const item_kind &k = f.verb ? verb_parameter_kind : syntax_parameter_kind;
    const where_text where{f.verb ? " in %s verb parameter definition"
                                  : " in %s syntax parameter definition",
                           f.name};
    cl_read_get_token(cl_ctx_plain, s);
    bool have_prompt = false;
    // Clauses may come in any order. The first token that is not one of them ends the parameter
    // and is left for the loop in do_define_syntax_or_verb.
    for (;;) {
        skip_commas(s);
        if (keyword(s, "DEFAULT")) {
            p.cl_flags |= CL_DEFAULT;
            cl_read_get_token(cl_ctx_plain, s);
        } else if (keyword(s, "LABEL")) {
            label_clause(s, p.cl_label, k, f.name);
        } else if (keyword(s, "PROMPT")) {
            duplicate_clause(s, have_prompt, 152, "prompt", k, f.name);
            read_assignment(s, k, f.name, "prompt", cl_ctx_plain);
            // Both a symbol and a quoted text are accepted as prompt; only a punctuation token is
            // refused.
            if (s->punctuation)
                item_fail(s, 201, "prompt must be a valid string in %s %K definition", k, f.name);
            if (s->token_length > CL_SHORT_STRING)
                item_fail(s, 201, "prompt too long in %s %K definition", k, f.name);
            set_text(p.cl_prompt, s->token);
            have_prompt = true;
            cl_read_get_token(cl_ctx_plain, s);
        } else if (keyword(s, "VALUE")) {
            do_value(s, &p.cl_value, where);
        } else {
            break;
        }
    }
    // A parameter without a VALUE clause becomes a string. It must not stay at cl_type_none, or a
    // second description of it and a later NOPARAMETERS would go unnoticed.
    if (p.cl_value.cl_type == cl_type_none) p.cl_value.cl_type = cl_type_string;
}

// Clauses that a qualifier or a keyword may carry; which of them depends on where it stands.
enum item_clause : uint32_t {
    ic_batch = 1u << 0,
    ic_hidden = 1u << 1,
    ic_world = 1u << 2,
    ic_texts = 1u << 3, // DESCRIPTION and USAGE
    ic_placement = 1u << 4,
};

// Reads the clauses of the qualifier or keyword `t` until a token that is none of them (which
// then stays current for the enclosing statement).
void do_item_clauses(state_t *s, cl_type_info *t, const item_kind &k, const where_text &where,
                     uint32_t allowed) {
    // The name used in the error texts is the one inside the context, so both kinds of message
    // name the same item.
    const char *name = where.name;
    for (;;) {
        skip_commas(s);
        // A clause outside `allowed` is treated like a foreign token. HIDDEN on a verb's qualifier
        // ends the qualifier and then the verb, and do_command finally reports it as an
        // unrecognized command.
        if ((allowed & ic_batch) && keyword(s, "BATCH")) {
            t->cl_flags |= CL_BATCH;
        } else if (keyword(s, "DEFAULT")) {
            t->cl_flags |= CL_DEFAULT;
        } else if (keyword(s, "NONNEGATABLE")) {
            // The last of NONNEGATABLE and NEGATABLE wins. Qualifiers start out negatable and
            // keywords do not, as set by the flags passed to new_type.
            t->cl_flags &= ~CL_NEGATABLE;
        } else if (keyword(s, "NEGATABLE")) {
            t->cl_flags |= CL_NEGATABLE;
        } else if ((allowed & ic_hidden) && keyword(s, "HIDDEN")) {
            t->cl_flags |= CL_HIDDEN;
        } else if ((allowed & ic_world) && keyword(s, "WORLD")) {
            t->cl_flags |= CL_WORLD;
        } else if (keyword(s, "LABEL")) {
            label_clause(s, t->cl_label, k, name);
            // Clauses with a value have already read the token behind it. Falling through to the
            // read at the end of the loop would lose that token.
            continue;
        } else if ((allowed & ic_texts) && keyword(s, "DESCRIPTION")) {
            text_clause(s, t->cl_description, "description", k, name);
            continue;
        } else if ((allowed & ic_texts) && keyword(s, "USAGE")) {
            text_clause(s, t->cl_usage, "usage", k, name);
            continue;
        } else if ((allowed & ic_placement) && keyword(s, "PLACEMENT")) {
            // At most one of the three placement flags may be set, so any of them shows that the
            // clause was given before.
            if (t->cl_flags & (CL_LOCAL | CL_GLOBAL | CL_POSITIONAL))
                item_fail(s, 152, "placement already specified for %s %K", k, name);
            read_assignment(s, k, name, "placement", cl_ctx_plain);
            if (keyword(s, "LOCAL"))
                t->cl_flags |= CL_LOCAL;
            else if (keyword(s, "GLOBAL"))
                t->cl_flags |= CL_GLOBAL;
            else if (keyword(s, "POSITIONAL"))
                t->cl_flags |= CL_POSITIONAL;
            else
                item_fail(s, 201, "unknown placement value %s in %s %K definition", k, name, s->token);
        } else if (keyword(s, "SYNTAX")) {
            syntax_clause(s, &t->cl_syntax, k, name);
            continue;
        } else if (keyword(s, "VALUE")) {
            do_value(s, &t->cl_value, where);
            continue;
        } else {
            return;
        }
        // Reached after flag words and after PLACEMENT, whose last token is still current at this
        // point.
        cl_read_get_token(cl_ctx_plain, s);
    }
}

void do_qualifier(state_t *s, syntax_frame &f) {
    cl_master_record *m = master(s);
    // Covers qualifiers that come after NOQUALIFIERS. The opposite order is caught in
    // do_define_syntax_or_verb, which looks at the number of qualifiers.
    if (cl_syntax(m, f.index)->cl_flags & CL_NOQUALIFIERS) syntax_fail(s, f, se_qual_noqual);
    cl_read_get_token(f.case_context, s);
    if (token_empty(s)) syntax_fail(s, f, se_qual_blank);
    if (!s->symbol) syntax_fail2(s, f, se_qual_invalid, s->token);
    check_name_length(s);
    uint32_t flags = CL_QUALIFIER | CL_NEGATABLE;
    if (f.case_context == cl_ctx_case) flags |= CL_CASE_SENSITIVE;
    const int32_t q = new_type(s, s->token, flags);
    // The new row and the count go together: sort_type treats the rows after the header, up to
    // this count, as the members.
    cl_type(m, f.header)->cl_value.cl_count += 1;
    if (s->token_length > 1) cl_syntax(m, f.index)->cl_flags &= ~CL_SINGLE_LETTER;
    s->entry_offset = q;
    cl_type_info *t = cl_type(m, q);
    char name[CL_SHORT_STRING + 1];
    set_text(name, t->cl_name);
    // The context points at the local copy, which stays valid while the clauses overwrite the
    // current token.
    const where_text where{" in %s qualifier definition", name};
    cl_read_get_token(cl_ctx_plain, s);
    // DESCRIPTION, USAGE and HIDDEN belong to named syntaxes: on a verb's qualifier they end it.
    do_item_clauses(s, t, qualifier_kind, where,
                    ic_batch | ic_placement | (f.verb ? 0u : ic_hidden | ic_texts));
}

// IMAGE name / ROUTINE name
void name_clause(state_t *s, syntax_frame &f, char *field, int32_t context, syntax_error dup,
                 syntax_error blank, syntax_error invalid) {
    // A non-empty field means that the clause was already given. IMAGE and ROUTINE share this code
    // and differ in the field, the reading context and the three error rows.
    if (field[0] != '\0') syntax_fail(s, f, dup);
    cl_read_get_token(context, s);
    if (token_empty(s) && !s->punctuation) syntax_fail(s, f, blank);
    if (s->punctuation) syntax_fail2(s, f, invalid, s->token);
    copy_text(field, CL_DEFAULT_STRING, s->token);
    // The token behind the name is read in the plain context even when the name itself was read as
    // a file name.
    cl_read_get_token(cl_ctx_plain, s);
}

// A verb and a named syntax are built alike, with a syntax row, an entity, and a type row that
// heads the qualifiers. A verb differs in its entity kind, its messages and the clauses its
// qualifiers accept; complete() later lists it under "$VERB".
void do_define_syntax_or_verb(state_t *s, bool verb) {
    cl_master_record *m = master(s);
    cl_read_get_token(cl_ctx_plain, s);
    if (token_empty(s)) error_cld(139, s, verb ? "verb name not supplied" : "syntax name not supplied");
    if (!s->symbol)
        error_cld(201, s, verb ? "verb name %s must be a valid symbol" : "syntax name %s must be a valid symbol",
                  s->token);
    check_name_length(s);
    syntax_frame f{};
    f.verb = verb;
    set_text(f.name, s->token);
    // The syntax row is made first because new_entity stores its index as the definition.
    f.index = new_syntax(s, f.name);
    new_entity(s, f.name, verb ? cl_verb_entity : cl_syntax_entity, f.index);
    f.header = new_type(s, f.name, 0);
    cl_syntax(m, f.index)->cl_qualifiers = f.header;
    // A header refers to itself by its negative index. complete() resolves positive values only,
    // so it does not take this for an entity number.
    cl_type(m, f.header)->cl_value.cl_type = -f.header;
    f.case_context = cl_ctx_plain;
    const where_text where{verb ? " in %s verb definition" : " in %s syntax definition", f.name};

    cl_read_get_token(cl_ctx_plain, s);
    for (;;) {
        skip_commas(s);
        cl_syntax_info *x = cl_syntax(m, f.index);
        // Read again in every round, since do_qualifier increases it. The order checks below
        // depend on the current number.
        const int32_t qualifiers = cl_type(m, f.header)->cl_value.cl_count;
        if (keyword(s, "CASEQUALIFIERS")) {
            if (x->cl_flags & CL_NOQUALIFIERS) syntax_fail(s, f, se_casequal_noqual);
            // Names already stored were read in the plain context. Switching now would leave one
            // syntax with names of both kinds.
            if (qualifiers > 0) syntax_fail(s, f, se_casequal_late);
            f.case_context = cl_ctx_case;
            // This flag belongs to the whole table and is not reset at the end of the definition,
            // unlike case_context, which ends with it.
            m->casesensitive = 1;
            cl_read_get_token(cl_ctx_plain, s);
        } else if (keyword(s, "DISALLOW")) {
            if (x->cl_flags & CL_NODISALLOWS) syntax_fail(s, f, se_disallow_nodis);
            do_disallow(s, &x->cl_disallow, f.case_context, where);
        } else if (keyword(s, "IMAGE")) {
            name_clause(s, f, x->cl_image, cl_ctx_file, se_image_dup, se_image_blank, se_image_invalid);
        } else if (keyword(s, "NODISALLOWS")) {
            // Each NO... clause checks for items already present, and the matching item clause
            // checks for the flag. Together they catch the conflict in either order.
            if (x->cl_disallow != 0) syntax_fail(s, f, se_nodis_disallow);
            x->cl_flags |= CL_NODISALLOWS;
            cl_read_get_token(cl_ctx_plain, s);
        } else if (keyword(s, "NOPARAMETERS")) {
            for (const cl_parameter_info &p : x->cl_parameters)
                if (p.cl_value.cl_type != cl_type_none) syntax_fail(s, f, se_nopar_param);
            x->cl_flags |= CL_NOPARAMETERS;
            cl_read_get_token(cl_ctx_plain, s);
        } else if (keyword(s, "NOQUALIFIERS")) {
            if (qualifiers > 0) syntax_fail(s, f, se_noqual_qual);
            x->cl_flags |= CL_NOQUALIFIERS;
            cl_read_get_token(cl_ctx_plain, s);
        } else if (keyword(s, "PARAMETER")) {
            do_parameter(s, f);
        } else if (keyword(s, "QUALIFIER")) {
            do_qualifier(s, f);
        } else if (keyword(s, "ROUTINE")) {
            name_clause(s, f, x->cl_routine, cl_ctx_plain, se_routine_dup, se_routine_blank,
                        se_routine_invalid);
        } else {
            break;
        }
    }
    // Must come after the last qualifier: the abbreviations depend on the full set, and the rows
    // must still follow their header directly.
    sort_type(s, f.header);
}

void do_define_verb(state_t *s) {
    do_define_syntax_or_verb(s, true);
}
void do_define_syntax(state_t *s) {
    do_define_syntax_or_verb(s, false);
}

void do_keyword(state_t *s, int32_t header, int32_t case_context, const char *type_name) {
    cl_master_record *m = master(s);
    cl_read_get_token(case_context, s);
    if (token_empty(s)) error_cld(139, s, "keyword name must not be blank in %s type definition", type_name);
    if (!s->symbol)
        error_cld(201, s, "keyword name %smust be a valid symbol in %s type definition", s->token,
                  type_name);
    check_name_length(s);
    // Keywords start without CL_NEGATABLE, so they become negatable only through the NEGATABLE
    // clause.
    const int32_t kw = new_type(s, s->token, case_context == cl_ctx_case ? CL_CASE_SENSITIVE : 0);
    cl_type(m, header)->cl_value.cl_count += 1;
    cl_type_info *t = cl_type(m, kw);
    char name[CL_SHORT_STRING + 1];
    set_text(name, t->cl_name);
    const where_text where{" in %s keyword definition", name};
    cl_read_get_token(cl_ctx_plain, s);
    // PLACEMENT and BATCH are left out here and WORLD is added, so a keyword takes a different set
    // of clauses from a qualifier.
    do_item_clauses(s, t, keyword_kind, where, ic_hidden | ic_world | ic_texts);
}

void do_define_type(state_t *s) {
    cl_master_record *m = master(s);
    cl_read_get_token(cl_ctx_plain, s);
    if (token_empty(s)) error_cld(139, s, "type name not supplied");
    if (!s->symbol) error_cld(201, s, "type name %s must be a valid symbol", s->token);
    check_name_length(s);
    char type_name[CL_SHORT_STRING + 1];
    set_text(type_name, s->token);
    const int32_t header = new_type(s, type_name, 0);
    // The same negative self-reference as in the header of a syntax's qualifiers; it keeps
    // complete() from resolving it.
    cl_type(m, header)->cl_value.cl_type = -header;
    new_entity(s, type_name, cl_type_entity, header);
    int32_t case_context = cl_ctx_plain;
    cl_read_get_token(cl_ctx_plain, s);
    for (;;) {
        skip_commas(s);
        if (keyword(s, "KEYWORD")) {
            do_keyword(s, header, case_context, type_name);
        } else if (keyword(s, "CASEKEYWORDS")) {
            // The case context applies to the names still to be read, so it cannot be changed once
            // a keyword is stored.
            if (cl_type(m, header)->cl_value.cl_count > 0)
                error_cld(201, s, "casekeywords must appear before any keywords in %s definition",
                          type_name);
            case_context = cl_ctx_case;
            m->casesensitive = 1;
            cl_read_get_token(cl_ctx_plain, s);
        } else {
            break;
        }
    }
    sort_type(s, header);
}

// IDENT text / MODULE text
void do_ident_or_module(state_t *s, char *field, const char *word) {
    // A non-empty field in the master table counts as already given, so the table must come in
    // with both fields empty.
    if (field[0] != '\0') error_cld(152, s, "Multiple %s commands not allowed", word);
    cl_read_get_token(cl_ctx_plain, s);
    if (token_empty(s)) error_cld(139, s, "Missing %s command argument", word);
    if (s->token_length > CL_SHORT_STRING) error_cld(201, s, "%s parameter %s too long", word, s->token);
    copy_text(field, CL_SHORT_STRING, s->token);
    cl_read_get_token(cl_ctx_plain, s);
}
void do_ident(state_t *s) {
    do_ident_or_module(s, master(s)->cl_ident, "IDENT");
}
void do_module(state_t *s) {
    do_ident_or_module(s, master(s)->cl_module, "MODULE");
}

// On entry the first token of a statement is current, and on return the first token after it. Each
// statement function keeps to this, which is how the main loop finds the next statement without a
// terminator.
void do_command(state_t *s) {
    if (keyword(s, "DEFINE")) {
        cl_read_get_token(cl_ctx_plain, s);
        if (keyword(s, "VERB"))
            do_define_verb(s);
        else if (keyword(s, "SYNTAX"))
            do_define_syntax(s);
        else if (keyword(s, "TYPE"))
            do_define_type(s);
        else
            error_cld(201, s, "illegal DEFINE argument %s", s->token);
    } else if (keyword(s, "IDENT")) {
        do_ident(s);
    } else if (keyword(s, "MODULE")) {
        do_module(s);
    } else {
        error_cld(201, s, "unrecognized command %s", s->token);
    }
}

// ---- completion ---------------------------------------------------------------------------

void entity_name(const state_t *s, int32_t entity, vstring *name) {
    // The name table is an ordinary array from 0, so slot 1 is element 0, whereas entity_infos is
    // indexed by the slot itself. The stored length is limited to 0..SY_NAME_MAX before it is used
    // for the copy.
    const sy_vstring &n = s->entity_names[entity - 1].u.name; // slots count from 1
    orve::cs_set(name, n.body, n.length < 0 ? 0 : (n.length > SY_NAME_MAX ? SY_NAME_MAX : n.length));
}

int32_t resolve(state_t *s, int32_t entity, cl_entity_chars kind) {
    if (entity < 1 || entity >= CL_ENTITY_TABLE) error_cld(201, s, "internal error in entity processing");
    const cl_entity_info &info = s->entity_infos[entity];
    // A base of 0 means that the name was only ever referenced. The kind is compared as well, so
    // that a type index cannot end up in a syntax field.
    if (info.cl_type == 0 || info.cl_char != kind) {
        vstring name;
        entity_name(s, entity, &name);
        error_cld(216, s, kind == cl_syntax_entity ? "syntax %v was referenced but never defined"
                                                    : "type %v was referenced but never defined",
                  &name);
    }
    return info.cl_type;
}

void complete(state_t *s) {
    cl_master_record *m = master(s);
    // This pass may run only once, since it overwrites entity numbers with table indexes and both
    // are positive. Negative values, which are built-in types and self-references of headers, are
    // left alone.
    for (int32_t k = 1; k <= m->type_use; ++k) {
        cl_type_info *t = cl_type(m, k);
        if (t->cl_syntax > 0) t->cl_syntax = resolve(s, t->cl_syntax, cl_syntax_entity);
        if (t->cl_value.cl_type > 0) t->cl_value.cl_type = resolve(s, t->cl_value.cl_type, cl_type_entity);
    }
    for (int32_t k = 1; k <= m->syntax_use; ++k)
        for (cl_parameter_info &p : cl_syntax(m, k)->cl_parameters)
            if (p.cl_value.cl_type > 0) p.cl_value.cl_type = resolve(s, p.cl_value.cl_type, cl_type_entity);

    // The verb table: "$VERB" and one member per verb, named in upper case.
    const int32_t header = new_type(s, "$VERB", 0);
    // Created after the loops above on purpose. The verb rows store syntax indexes in cl_type, and
    // the resolving loop would take those for entity numbers.
    m->verb_base = header;
    cl_type(m, header)->cl_value.cl_type = -header;
    vstring name;
    for (int32_t e = 1; e < CL_ENTITY_TABLE; ++e) {
        const cl_entity_info &info = s->entity_infos[e];
        // Takes defined verbs only and passes over the types and syntaxes that share the table.
        if (info.cl_char != cl_verb_entity || info.cl_type == 0) continue;
        entity_name(s, e, &name);
        // Verb names are folded to upper case here. Two verbs that differ only in case would
        // become equal and be refused by sort_type below.
        char upper[CL_SHORT_STRING + 1];
        int32_t n = name.length < CL_SHORT_STRING ? name.length : CL_SHORT_STRING;
        for (int32_t i = 0; i < n; ++i)
            upper[i] = static_cast<char>(upper_case(static_cast<unsigned char>(name.body[i])));
        upper[n] = '\0';
        const int32_t v = new_type(s, upper, 0);
        // For a verb row this is the index of its syntax, taken from the entity, and not a value
        // type.
        cl_type(m, v)->cl_value.cl_type = info.cl_type;
        cl_type(m, header)->cl_value.cl_count += 1;
    }
    sort_type(s, header);

    if (cl_environment.debug > 5) {
        debug_write_line("Disallow token table:\n");
        for (int32_t k = 1; k <= m->disallow_use; ++k) trace_node("  Token", k, cl_disallow(m, k));
    }
}

} // namespace

// Compiles into cl_master_table, which must already be allocated with its sizes set. On false the
// table may be partly filled, because rows written before an error are not taken back.
bool cl_read_command_file(vstring *command_file_name) {
    // Default-initialised: the two name tables are large and sy_initialize prepares them.
    std::unique_ptr<cl_compile_state> s(new (std::nothrow) cl_compile_state);
    // The nothrow form returns null when memory is short, so this case is reported through the
    // reply like other errors and not by an exception.
    if (!s) {
        cl_global_reply.rp_val = 170;
        orve::cs_sets(&cl_global_reply.rp_line, "insufficient memory to compile command definitions");
        return false;
    }
    s->master = cl_master_table;
    // Names that differ in case are separate entities here. The table must be prepared before the
    // first new_entity call.
    sy_initialize(s->entity_names, CL_ENTITY_TABLE, sy_casesensitive);
    try {
        if (!cl_open_command_file(command_file_name, s.get())) return false;
        // Primes the reader: one character must be loaded before the first token, and one token
        // before do_command can look at it.
        cl_read_get_char(s.get());
        cl_read_get_token(cl_ctx_plain, s.get());
        while (!s->at_end) do_command(s.get());
        // Only now are all definitions known, so references to names defined later can be
        // resolved. It stays inside the try block because an undefined name ends the compilation
        // through the same exception.
        complete(s.get());
    } catch (const cl_compile_error &) {
        return false; // the reply holds the text; the state's end closes the files
    }
    return s->Result;
}
