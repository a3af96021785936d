/* maptemplate_fuzz.cpp - libFuzzer target: process_pattern on arbitrary templates and inputs.
 *
 * Input: byte 0 the input flags' first letter, byte 1 the pattern length, byte 2 the template
 * length; then the pattern (mapping-file syntax), the template and the input (at most 1024).
 * When the pattern matches, the template runs. Checks: the output is -1 or at most 1024
 * characters, the match count grows by at most one, the states are back to innormal.
 */
#include "core/lists.h"
#include "core/vstring.h"
#include "core/wild.h"
#include "rewrite/maptemplate.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const size_t plen = data[1], tlen = data[2];
    if (size < 3 + plen + tlen) return 0;
    const char *pattern = reinterpret_cast<const char *>(data + 3);
    const char *templ = pattern + plen;
    const char *input = templ + tlen;
    size_t ilen = size - 3 - plen - tlen;
    if (ilen > 1024) ilen = 1024;
    match_wild_element el[wild_pattern_max];
    int32_t pos = 0;
    if (!build_wild_pattern(pattern, static_cast<int32_t>(plen), el, &pos, wild_pattern_max, true, '$'))
        return 0;
    char lower[1024];
    for (size_t i = 0; i < ilen; i++) lower[i] = static_cast<char>(lower_case(static_cast<unsigned char>(input[i])));
    auto L = std::make_unique<LOC_mmc_apply_mapping>();
    mm_char_set flags{};
    L->flags = &flags;
    mm_char_set_add(L->original_flags, data[0]);
    if (!pattern_match_wild(el, 1, pos, lower, static_cast<int32_t>(ilen), input, 0, true,
                            &L->wild_array_1))
        return 0;
    orve::cs_set(&L->itemplate, templ, static_cast<int32_t>(tlen));
    L->state = L->previous_state = L->out_state = L->previous_out_state = innormal;
    process_pattern(L.get());
    dispose_vstringl_list(&L->wild_array_1);
    if (L->new_target.length < -1 || L->new_target.length > 1024) std::abort();
    if (L->match_count < 0 || L->match_count > 1) std::abort();
    if (L->state != innormal || L->out_state != innormal) std::abort();
    return 0;
}
