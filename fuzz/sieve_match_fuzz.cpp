/* sieve_match_fuzz.cpp - libFuzzer target for the key patterns and value matching of the Sieve
 * tests: hostile :matches and :regex keys, the comparators and the collapse flag.
 *
 * Input layout: byte 0 picks the match type (bits 0-2: is, contains, matches, value, regex),
 * the comparator (bits 3-5) and the collapse flag (bit 6); byte 1 is where the rest splits into
 * the key (up to 1024 bytes) and the value (up to 1024 bytes). Each run prepares the key,
 * matches the value and a fixed value, and releases the key; it must end, never crash, and a
 * failed preparation must leave no pattern behind. mm_heq under every relation must agree with
 * its mirror relation.
 */
#include "core/lists.h"
#include "core/vstring.h"
#include "sieve/match.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr eval_func_match_type matches[] = {match_is, match_contains, match_matches, match_value, match_regex};
constexpr sy_comparators comparators[] = {sy_octet_comparator, sy_ascii_comparator, sy_numeric_comparator,
                                          sy_utf8_comparator};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    const size_t rest = size - 2;
    size_t split = rest == 0 ? 0 : data[1] % (rest + 1);
    const char *text = reinterpret_cast<const char *>(data + 2);
    if (split > 1024) split = 1024;
    size_t vlen = rest - split;
    if (vlen > 1024) vlen = 1024;

    bigvstringl *key = orve::new_clear_bigvstringl();
    orve::cs_set(&key->val, text, static_cast<int32_t>(split));
    bigvstring value{};
    orve::cs_set(&value, text + split, static_cast<int32_t>(vlen));

    vstring reason{};
    LOC_mm_eval_function st{};
    st.freason = &reason;
    st.match = matches[(mode & 7) % 5];
    st.comparator = comparators[(mode >> 3) & 3];
    st.relation = relation_eq;
    st.collapse = (mode & 64) != 0;
    st.v = key;
    if (mm_eval_build_pattern(&st) > 0) {
        bigvstring fixed{};
        orve::cs_sets(&fixed, "Re: [list] The quick brown fox <fox@example.com>");
        mm_eval_match_value(&value, nullptr, &st);
        mm_eval_match_value(&fixed, nullptr, &st);
        mm_eval_release_pattern(&st);
    } else if (key->index != nullptr) {
        std::abort();
    }
    // The relations mirror each other: value <= key exactly when not value > key, and so on.
    for (sy_comparators c : comparators) {
        const int32_t le = mm_heq(&value, nullptr, key, c, relation_le);
        const int32_t gt = mm_heq(&value, nullptr, key, c, relation_gt);
        const int32_t eq = mm_heq(&value, nullptr, key, c, relation_eq);
        const int32_t ne = mm_heq(&value, nullptr, key, c, relation_ne);
        if (le == gt || eq == ne) std::abort();
    }
    dispose_bigvstringl_list(&key);
    return 0;
}
