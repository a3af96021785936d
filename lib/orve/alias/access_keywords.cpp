/* access_keywords.cpp - the keywords of alias values that check who may post, moderate, set
 * delivery times, hold and size limits: auth_*, cant_*, moderator_*, sasl_*, username_*,
 * originator_reply, and, or, password, expiry, deferred*, direct_*, digest_recurrence,
 * blocklimit, linelimit, hold_*, nohold_*.
 *
 * mm_alias_access_code says which codes belong here; mm_alias_access_keyword takes them from
 * the dispatcher (the argument already compressed) and answers with the dispatcher's statuses.
 * Until these checks are built every code answers 1 (applied, nothing to do) and changes
 * nothing.
 */
#include "alias/alias.h"

namespace {

constexpr bool access_codes[84] = {
    false, true,  true,  true,  true,  false, false, false, false, false, false, false, false,
    true,  false, false, false, true,  true,  false, false, false, false, false, false, true,
    false, false, true,  true,  true,  false, false, false, false, true,  true,  true,  true,
    true,  true,  true,  true,  true,  false, false, false, false, false, false, true,  true,
    true,  true,  true,  true,  true,  false, false, false, false, true,  true,  true,  true,
    true,  true,  true,  true,  false, false, false, false, true,  false, false, false, false,
    false, false, false, false, false, false,
};

} // namespace

bool mm_alias_access_code(int32_t code) {
    return code >= 0 && code < 84 && access_codes[code];
}

int32_t mm_alias_access_keyword(int32_t, mm_context *, vstring *, int32_t, bool *, int32_t *,
                                vstring *, int32_t *, bool, const vstring *, mm_alias_arguments *) {
    return 1;
}
