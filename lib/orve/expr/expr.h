/* expr.h - the expression language: tokens, values, compiled code, the compiler, the dump.
 *
 * Holds: the 74-member token set (`sy_tokens`, also the element kinds of compiled code and the
 * value types), comparators, byte sets, values (`sy_value`), compiled code (`sy_expression`,
 * a chain of 256-element chunks of `sy_element`), the literal store, the compiler
 * (`sy_parse_expression`), the readable dump (`sy_dump_expression`) and the stored form of code
 * chunks kept in the compiled configuration image (`sy_stored_chunk`).
 *
 * Functions: sy_dispose_value, sy_copy_value, sy_dispose_expression, sy_segcopystring,
 * sy_segcatstring, sy_copysegstring, sy_ntos, sy_ntol, sy_stol, sy_vtob, sy_dump_expression,
 * sy_parse_expression; the byte-set helpers sy_set_*; the stored form sy_stored_chunks,
 * sy_store_expression, sy_load_expression, sy_literal_count, sy_layout_literals.
 *
 * Status: the compiler answers true/false with the text in `reason` (a compile failure text
 * ends with " [" the window of source around the error "]"); sy_stol and sy_vtob answer false
 * with their text in `reason`; sy_load_expression refuses a malformed stored chain (false).
 * Nothing here takes the fatal path except an exhausted allocator.
 *
 * Literal store: a chain of vstringl nodes owned by the compiler's caller; every literal is at
 * most 256 characters inside one node. Pointer form: a segment's `link` is the node. Relative
 * form (compile flag 64): `link` holds 512 times the node's creation number (the first node is
 * 0) and readers add `store`, the base of the 512-byte slots the owner laid the nodes out in
 * (sy_layout_literals); a segment of length 0 is empty whatever its link says.
 *
 * Traps: code is addressed as (chunk, index 1..256); chunks are full but for the last. Values
 * own their chains: whoever holds one disposes of it. Moving a value = copy the record, then set
 * the source's tvalue to sy_numbop.
 */
#ifndef ORVE_EXPR_EXPR_H
#define ORVE_EXPR_EXPR_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstddef>
#include <cstdint>

// The token set: lexer tokens, code element kinds and value types in one numbering.
enum sy_tokens : int32_t {
    sy_numbop = 0,
    sy_stringop = 1,
    sy_listop = 2,
    sy_setop = 3,
    sy_realop = 4,
    sy_funcop = 5,
    sy_exprop = 6,
    sy_templateop = 7,
    sy_clearundefinedop = 8,
    sy_saveundefinedop = 9,
    sy_setundefinedop = 10,
    sy_preincop = 11,
    sy_predecop = 12,
    sy_postincop = 13,
    sy_postdecop = 14,
    sy_addop = 15,
    sy_subop = 16,
    sy_bnotop = 17,
    sy_notop = 18,
    sy_containsop = 19,
    sy_contains_phraseop = 20,
    sy_matchesop = 21,
    sy_isop = 22,
    sy_mulop = 23,
    sy_divop = 24,
    sy_modop = 25,
    sy_lshiftop = 26,
    sy_rshiftop = 27,
    sy_ltop = 28,
    sy_leop = 29,
    sy_geop = 30,
    sy_gtop = 31,
    sy_eqop = 32,
    sy_neop = 33,
    sy_bandop = 34,
    sy_bxorop = 35,
    sy_borop = 36,
    sy_andop = 37,
    sy_xorop = 38,
    sy_orop = 39,
    sy_boolop = 40,
    sy_questop = 41,
    sy_colonop = 42,
    sy_exchop = 43,
    sy_assop = 44,
    sy_assaddop = 45,
    sy_asssubop = 46,
    sy_assmulop = 47,
    sy_assdivop = 48,
    sy_assmodop = 49,
    sy_assandop = 50,
    sy_assorop = 51,
    sy_assxorop = 52,
    sy_asslshop = 53,
    sy_assrshop = 54,
    sy_stopop = 55,
    sy_ifop = 56,
    sy_elseop = 57,
    sy_elsifop = 58,
    sy_loopop = 59,
    sy_exitifop = 60,
    sy_semiop = 61,
    sy_commaop = 62,
    sy_squoteop = 63,
    sy_lparenop = 64,
    sy_rparenop = 65,
    sy_lbrackop = 66,
    sy_rbrackop = 67,
    sy_lcurlop = 68,
    sy_rcurlop = 69,
    sy_eostop = 70,
    sy_debugop = 71,
    sy_keywordop = 72,
    sy_requireop = 73,
};
using sy_value_types = sy_tokens;
constexpr int32_t SY_TOKEN_COUNT = 74;

enum sy_comparators : int32_t {
    sy_unspecified_comparator = 0,
    sy_octet_comparator = 1,
    sy_ascii_comparator = 2,
    sy_utf8_comparator = 3,
    sy_numeric_comparator = 4,
};

// A set of byte values 0..255, one bit each.
struct charset {
    uint8_t bits[32];
};
static_assert(sizeof(charset) == 32, "charset is 256 bits");

void sy_set_clear(charset *s);
void sy_set_add(charset *s, unsigned char c);
void sy_set_add_range(charset *s, unsigned char lo, unsigned char hi);
bool sy_set_has(const charset *s, unsigned char c);
bool sy_set_empty(const charset *s);
void sy_set_copy(charset *dst, const charset *src);

struct sy_expression;

// Default tag of new strings and lists.
constexpr char SY_DEFAULT_TAG = ' ';
// Most characters of one string-value node and of one list element.
constexpr int32_t SY_NODE_TEXT = 1024;
// Most characters of one literal segment.
constexpr int32_t SY_LITERAL_MAX = 256;
// Spacing of literal nodes in relative form.
constexpr int32_t SY_RELATIVE_STEP = 512;

struct sy_value {
    sy_value_types tvalue;
    union {
        int32_t nvalue;
        struct {
            bigvstringl *svalue;
            int32_t slength;
            char sattr;
        } s;
        struct {
            bigvstringl *lvalue;
            int32_t llength;
            char lattr;
        } l;
        charset scvalue;
        double rvalue;
        struct {
            sy_expression *eval;
            int32_t estart;
            int32_t elength;
        } e;
    } u;
};

// One element of compiled code.
struct sy_element {
    sy_tokens token;
    union {
        int32_t nval; // integer constants, every length and count slot, setundefined mode
        struct {
            segstring sval;
            bool sfake; // a piece of a longer literal that continues in the next element
        } str;
        charset scval;
        double rval;
        struct {
            segstring fval; // the name, lower case
            int32_t fref;   // code found at compile time
            int32_t fiter;
            bool flist; // written with parentheses
        } call;
        struct {
            sy_expression *eval;
            int32_t estart;
            int32_t elength;
        } range;
        struct {
            segstring tval; // literal text of a template piece
            segstring tchr; // its layout table
        } tmpl;
        sy_comparators cval;
        int32_t dval;   // debug level
        segstring kval; // tag name, lower case, without the colon
    } u;
};

// Elements per chunk of compiled code.
constexpr int32_t SY_CHUNK_ELEMENTS = 256;

struct sy_expression {
    int32_t length;                          // elements used
    sy_element body[SY_CHUNK_ELEMENTS + 1];  // body[1..256]; body[0] unused
    sy_expression *link;
};

// Compile flags.
constexpr int32_t SY_FLAG_STATEMENTS = 1;
constexpr int32_t SY_FLAG_LOOPS = 2;
constexpr int32_t SY_FLAG_DEBUG_SHIFT = 2; // debug level = (flags >> 2) & 7
constexpr int32_t SY_FLAG_DEBUG_MASK = 7;
constexpr int32_t SY_FLAG_RELATIVE = 64;
constexpr int32_t SY_FLAG_DIRECTIVES = 128;
constexpr int32_t SY_FLAG_NO_REQUIRE = 256;
constexpr int32_t SY_FLAG_SIEVE_ARGS = 512;
constexpr int32_t SY_FLAG_ERRORS_AS_CODE = 1024;

// Argument counts the check callback sees besides real counts.
constexpr int32_t SY_CHECK_VARIABLE = -1;   // a variable of an increment or decrement
constexpr int32_t SY_CHECK_REQUIRE = -2;    // a capability named by require
constexpr int32_t SY_CHECK_VAR_ONLY = 512;  // added for a name written with "?"
// Most arguments of one call.
constexpr int32_t SY_MAX_ARGUMENTS = 20;
// Code of the standard function "error", compiled for an error with flag 1024.
constexpr int32_t SY_ERROR_FUNCTION_REF = 1000011;
// Deepest nesting of expressions, terms, calls and statements one compilation accepts.
constexpr int32_t SY_MAX_NESTING = 200;

// The caller's name check: true accepts `name`; may set *ref; may write `reason` on refusal.
typedef bool (*sy_check_routine)(void *context, const vstring *name, int32_t args, int32_t *ref,
                                 vstring *reason);

// A dump line goes to the caller; false stops the dump.
typedef bool (*sy_output_line_routine)(void *context, const hugevstring *line);

// Values.
ORVE_API void sy_dispose_value(sy_value *value);
ORVE_API void sy_copy_value(sy_value *dst, const sy_value *src);
ORVE_API void sy_ntos(sy_value *value);
// Integer to one-element list; other types unchanged.
ORVE_API void sy_ntol(sy_value *value);
// String to one-element list; false with "String too long to convert to list" past 1024.
ORVE_API bool sy_stol(sy_value *value, vstring *reason);
// Boolean of a value into *result (0 or 1); false for a list, with its text in `reason`.
ORVE_API bool sy_vtob(const sy_value *value, int32_t *result, vstring *reason);

// Compiled code and literals.
ORVE_API void sy_dispose_expression(sy_expression **exp);
ORVE_API void sy_segcopystring(vstring *dest, const segstring *seg, intptr_t store);
ORVE_API void sy_segcatstring(vstring *dest, const segstring *seg, intptr_t store);
// Places `source` in the literal store; *store is the running relative counter, or negative
// for pointer form.
ORVE_API void sy_copysegstring(segstring *seg, vstringl **list, const vstring *source,
                               int32_t *store);
ORVE_API void sy_copysegstring_n(segstring *seg, vstringl **list, const char *text, int32_t n,
                                 int32_t *store);

ORVE_API void sy_dump_expression(const sy_expression *exp, int32_t start, int32_t max,
                                 intptr_t store, void *context,
                                 sy_output_line_routine output_line);

ORVE_API bool sy_parse_expression(void *context, const bigvstring *expstring,
                                  const bigvstringl *expover, bool multiple, int32_t statements,
                                  sy_expression **exp, vstringl **list, vstring *reason,
                                  sy_check_routine check_function);

#endif
