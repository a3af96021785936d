/* wild.h - wildcard patterns: pattern text compiled into element arrays, matched by backtracking.
 *
 * Holds: the element record match_wild_element (stored as is in the compiled configuration
 * image's wild pool, so its layout is fixed: 40 bytes, 32-bit and 16-bit fields, no pointers),
 * the 256-element buffer match_wild_pattern, and the operations
 *   build_wild_pattern   pattern text -> elements appended to a caller array
 *   pattern_match_wild   elements lpstart..lpfinish against one text range
 *   match_wild           compile a vstring pattern and match a vstring target (packed quote)
 *   bigmatch_wild        the same against a bigvstring target (its own packing)
 *   ipt                  masked inequality of two 16-bit address words
 *
 * Indexes: element k (1-based) of an array is lpat[k - 1]. *lpposition is the number of
 * elements in use, which is the 1-based index of the last one; a new pattern occupies
 * lpposition(on entry) + 1 .. lpposition(on exit). Target positions are 1-based: position k is
 * ltar[k - 1] (and tar[k - 1]); a match covers positions toffset + 1 .. toffset + llength.
 *
 * Status: build_wild_pattern is false only when the array is full (what was compiled stays);
 * syntax never fails. The matchers return true or false, nothing else.
 *
 * Limits: at most 256 wildcards per matched range (a wider range never matches); saved texts are
 * cut at 256 characters. Nothing here reads a NUL terminator: every text is counted.
 *
 * Work bound: failed (element, position) states are remembered for the duration of one match,
 * so patterns without back-references take polynomial time in the target (close to linear for
 * "*", "%" and class runs). A back-reference ties a state to the text of an earlier wildcard; such
 * states are remembered only while that wildcard is unchanged, and a search that still needs more
 * than wild_dependent_step_limit units of work gives up with false (matching with back-references
 * is NP-hard in the pattern, and these patterns reach the library from Sieve scripts).
 *
 * Traps: *wild_array is set to nil at the start of every match without freeing what it held; the
 * caller releases earlier chains itself (dispose_vstringl_list). The saved texts come from `tar`,
 * the unfolded target, so they keep the target's letter case. Bracket classes are never folded:
 * with folding, $[A-Z] matches no letter at all.
 */
#ifndef ORVE_CORE_WILD_H
#define ORVE_CORE_WILD_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Element kinds: the negative values of match_wild_element::ch (0..255 is a literal).
constexpr int32_t wild_any_char = -1;         // any one character
constexpr int32_t wild_any_string = -2;       // any string, longest first (req, reps)
constexpr int32_t wild_class_char = -3;       // one character of cset
constexpr int32_t wild_class_run = -4;        // run of cset characters, longest first
constexpr int32_t wild_ip4 = -5;              // IPv4 address term (ip4addr, ip4mask)
constexpr int32_t wild_any_string_short = -6; // any string, shortest first
constexpr int32_t wild_class_run_short = -7;  // run of cset characters, shortest first
constexpr int32_t wild_up_to_literal = -8;    // any string up to the next literal element
constexpr int32_t wild_ip6 = -9;              // IPv6 address term (ip6addr, ip6mask)
constexpr int32_t wild_absorbed_string = -10; // merged any-string: only the empty string

// Options of build_wild_pattern's quote argument (the bits above the low 8).
constexpr int32_t wild_opt_question = 1 << 8;        // "?" is a one-character wildcard
constexpr int32_t wild_opt_shortest = 2 << 8;        // an unquoted "*" is shortest first
constexpr int32_t wild_opt_percent_literal = 4 << 8; // "%" is a literal

constexpr int32_t wild_pattern_max = 256;    // elements of match_wild_pattern
constexpr int32_t wild_stack_max = 256;      // wildcards one match can track
constexpr int32_t wild_saved_text_max = 256; // characters kept per saved text
// Work (one unit per step, one per 16 characters compared by a back-reference) after which a
// search whose states depend on back-referenced texts gives up.
constexpr uint32_t wild_dependent_step_limit = 1u << 23;

struct match_wild_element {
    int32_t ch;    // 0..255 literal; negative: the kind
    uint16_t back; // 0, or the number of an earlier wildcard plus 1
    uint16_t save; // 1 when the matched text is saved
    union {
        uint8_t cset[32]; // bit (c & 7) of byte c >> 3 set when character c is in the class
        struct {
            uint16_t ip4addr[2]; // high word first
            uint16_t ip4mask[2];
        };
        struct {
            int32_t req;  // most frequent literal after a -2 element, or -1
            int32_t reps; // how often it occurs after the element
        };
        struct {
            uint16_t ip6addr[8];
            uint16_t ip6mask[8];
        };
    } u;
};

static_assert(sizeof(match_wild_element) == 40, "wild pool element layout");
static_assert(alignof(match_wild_element) == 4, "wild pool element alignment");
static_assert(offsetof(match_wild_element, ch) == 0, "wild pool element layout");
static_assert(offsetof(match_wild_element, back) == 4, "wild pool element layout");
static_assert(offsetof(match_wild_element, save) == 6, "wild pool element layout");
static_assert(offsetof(match_wild_element, u) == 8, "wild pool element layout");
static_assert(std::is_standard_layout_v<match_wild_element> &&
                  std::is_trivially_copyable_v<match_wild_element>,
              "wild pool elements are copied as bytes out of the image");

struct match_wild_pattern {
    int32_t length;
    match_wild_element body[wild_pattern_max];
};
static_assert(sizeof(match_wild_pattern) == 4 + 256 * 40, "match_wild_pattern layout");

// Appends the elements of patstr[0..patstrlen) after lpat[*lpposition - 1]. quote < 0: no quote
// character and no options; otherwise the low 8 bits are the quote character and the bits above
// the wild_opt_* options. False when more than lplength elements would be in use.
ORVE_API bool build_wild_pattern(const char *patstr, int32_t patstrlen, match_wild_element *lpat,
                                 int32_t *lpposition, int32_t lplength, bool ignore_case,
                                 int32_t quote);

// Matches elements lpstart..lpfinish against positions toffset + 1 .. toffset + llength of ltar
// (compared, possibly folded); saved texts are taken from tar at the same positions and chained
// in pattern order onto *wild_array when save_wild is set (wild_array may be nil otherwise).
ORVE_API bool pattern_match_wild(const match_wild_element *lpat, int32_t lpstart, int32_t lpfinish,
                                 const char *ltar, int32_t llength, const char *tar,
                                 int32_t toffset, bool save_wild, vstringl **wild_array);

// quote packs sign * (offset * 2^18 + length * 2^9 + option * 2^8 + quote character); a
// negative sign means no quote character and no option; length 0 means the rest.
ORVE_API bool match_wild(const vstring *pattern, const vstring *target, bool ignore_case,
                         bool save_wild, int32_t quote, vstringl **wild_array);
// As match_wild with quote packed as sign * (offset * 2^20 + length * 2^9 + option * 2^8 + quote).
ORVE_API bool bigmatch_wild(const vstring *pattern, const bigvstring *target, bool ignore_case,
                            bool save_wild, int32_t quote, vstringl **wild_array);

// True when a AND c differs from b AND c.
ORVE_API bool ipt(uint16_t a, uint16_t b, uint16_t c);

#endif
