/* access_keywords.cpp - the keywords of alias values that check who may post, moderate, set
 * delivery times, hold and size limits: auth_*, cant_*, moderator_*, sasl_*, username_*,
 * originator_reply, and, or, password, expiry, deferred*, direct_*, digest_recurrence,
 * blocklimit, linelimit, hold_*, nohold_*.
 *
 * mm_alias_access_code says which codes belong here; mm_alias_access_keyword takes them from
 * the dispatcher (the argument already compressed) and answers with the dispatcher's statuses:
 * 1 go on, 2 a moderation check matched the sender, 0 a list that cannot be resolved or opened,
 * -1 a locked list, -2 refused, -3 moderate, -6 / -7 over the block / line limit, -11 a
 * password check left to the reprocessing pass.
 *
 * Check state: orclauses (0 "and": a failed check ends the alias; 1 "or": it only leaves a
 * failure pending) and the pending fields auth_fail_pending, must_mod_pending and
 * must_hold_pending of the alias arguments (0 nothing, 1 a failure pending, -1 a success).
 * The lookups act on what is pending after the last item.
 *
 * Lists are URL templates expanded for the sender and opened through the URL layer with the
 * alias-file flags; members are walked with mmc_next_user. A personal list's file list counts
 * only under the owner rule (mm_alias_open_list); else it is a list that cannot be opened.
 * Times: the clock in local time with its zone; written as RFC 822 date-times with a four-digit
 * year and no day of the week, digest times as ISO 8601 basic UTC texts.
 * Traces: at debug level above 1, the resolving errors above 0. No trace shows a password,
 * offered or configured.
 */
#include "alias/alias.h"

#include "config/channel.h"
#include "config/master.h"
#include "core/blanks.h"
#include "core/compare.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "core/wild.h"
#include "os/ostime.h"
#include "os/trace.h"
#include "rewrite/driver.h"
#include "rewrite/mapping.h"
#include "rewrite/urls.h"
#include "rewrite/urltemplate.h"
#include "syntax/address.h"
#include "syntax/datetime.h"
#include "syntax/iso8601.h"

#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>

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

enum : int32_t {
    C_AUTH_LIST = 1, C_CANT_LIST = 2, C_AUTH_MAPPING = 3, C_CANT_MAPPING = 4,
    C_ORIGINATOR_REPLY = 13, C_MODERATOR_LIST = 17, C_MODERATOR_MAPPING = 18, C_EXPIRY = 25,
    C_DIGEST_RECURRENCE = 28, C_BLOCKLIMIT = 29, C_LINELIMIT = 30, C_DEFERRED = 35,
    C_DEFERRED_LIST = 36, C_DEFERRED_MAPPING = 37, C_DIRECT_LIST = 38, C_DIRECT_MAPPING = 39,
    C_HOLD_LIST = 40, C_HOLD_MAPPING = 41, C_NOHOLD_LIST = 42, C_NOHOLD_MAPPING = 43,
    C_AUTH_CHANNEL = 50, C_CANT_CHANNEL = 51, C_USERNAME_AUTH_LIST = 52,
    C_USERNAME_MODERATOR_LIST = 53, C_USERNAME_CANT_LIST = 54, C_AUTH_USERNAME = 55,
    C_CANT_USERNAME = 56, C_SASL_AUTH_LIST = 61, C_SASL_CANT_LIST = 62,
    C_SASL_MODERATOR_LIST = 63, C_SASL_AUTH_MAPPING = 64, C_SASL_CANT_MAPPING = 65,
    C_SASL_MODERATOR_MAPPING = 66, C_AND = 67, C_OR = 68, C_PASSWORD = 73,
};

// What a check's outcome does: refuse (auth_), moderate (moderator_) or deny (cant_).
enum class kind { auth, moderate, deny };

// The option bits of one keyword family.
struct family {
    int32_t address_bit;    // use_orig_return, use_canonical_return; 0: the authenticated sender
    int32_t connection_bit; // include_connectioninfo
    int32_t async_bit;      // ldap_use_async
};

family family_of(int32_t code) {
    switch (code) {
    case C_AUTH_LIST: case C_MODERATOR_LIST: return {0x10, 0, 0x8};
    case C_SASL_AUTH_LIST: case C_SASL_MODERATOR_LIST: return {0, 0, 0x8};
    case C_CANT_LIST: return {0x20, 0, 0x10};
    case C_SASL_CANT_LIST: return {0, 0, 0x10};
    case C_AUTH_MAPPING: return {0x40, 0x1, 0};
    case C_MODERATOR_MAPPING: return {0x40, 0x2, 0};
    case C_CANT_MAPPING: return {0x80, 0x4, 0};
    case C_SASL_AUTH_MAPPING: return {0, 0x80, 0};
    case C_SASL_MODERATOR_MAPPING: return {0, 0x100, 0};
    case C_SASL_CANT_MAPPING: return {0, 0x200, 0};
    case C_ORIGINATOR_REPLY: return {0x100, 0, 0x20};
    case C_USERNAME_AUTH_LIST: case C_USERNAME_MODERATOR_LIST: case C_USERNAME_CANT_LIST:
        return {0, 0, 0x80};
    case C_DEFERRED_LIST: case C_DIRECT_LIST: case C_HOLD_LIST: case C_NOHOLD_LIST:
        return {0x200, 0, 0x40};
    case C_DEFERRED_MAPPING: return {0x400, 0x8, 0};
    case C_DIRECT_MAPPING: return {0x400, 0x10, 0};
    case C_HOLD_MAPPING: return {0x400, 0x20, 0};
    case C_NOHOLD_MAPPING: return {0x400, 0x40, 0};
    default: return {0, 0, 0};
    }
}

bool sasl(int32_t code) {
    return code >= C_SASL_AUTH_LIST && code <= C_SASL_MODERATOR_MAPPING;
}

bool tracing(const mm_context *c) {
    return c != nullptr && c->mm_context_debug > 1;
}

bool tracing_errors(const mm_context *c) {
    return c != nullptr && c->mm_context_debug > 0;
}

const mm_master_record *master() {
    return mm_master_table;
}

// ---- The sender and the user name ----

const vstring *sender_text(const mm_context *c, int32_t code, int32_t address_bit) {
    if (sasl(code)) return &c->mm_forced_sender;
    const mm_master_record *m = master();
    if (m != nullptr && (m->use_orig_return & address_bit) != 0) return &c->mm_return_address;
    if (m != nullptr && (m->use_canonical_return & address_bit) != 0) return &c->mm_canonical_return_address;
    return &c->mm_mapped_return_address;
}

// A dot-atom local part and domain (or a bare dot-atom) comes out of the parser as written,
// so it needs no parse: the long lists compare at the speed of plain text.
// The bytes of a plain mailbox by class bits: letters, digits, "-", "_" and "+" have none; "."
// and "@" are separators, "@" counted; all others may not stand in it.
constexpr unsigned char PLAIN_SEPARATOR = 1, PLAIN_AT = 2, NOT_PLAIN = 4;
constexpr auto PLAIN_CLASS = [] {
    std::array<unsigned char, 256> t{};
    for (auto &b : t) b = NOT_PLAIN;
    for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = 0;
    for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = 0;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = 0;
    for (unsigned char c : {'-', '_', '+'}) t[c] = 0;
    t['.'] = PLAIN_SEPARATOR;
    t['@'] = PLAIN_SEPARATOR | PLAIN_AT;
    return t;
}();

// Asked of every member a list check does not match as written, so the bytes are classed
// without a branch on each: no byte outside the plain ones, at most one "@", and no two
// separators ("..", ".@", "@.") side by side.
bool plain_mailbox_bytes(const char *s, int32_t n) {
    unsigned bad = 0, ats = 0, prev = 0;
    for (int32_t i = 0; i < n; ++i) {
        const unsigned k = PLAIN_CLASS[static_cast<unsigned char>(s[i])];
        bad |= (k & NOT_PLAIN) | (k & prev & PLAIN_SEPARATOR);
        ats += k >> 1 & 1;
        prev = k;
    }
    return bad == 0 && ats <= 1;
}

#if defined(__SSE2__)
// The plain-mailbox classes of sixteen bytes as bit masks: bytes outside the plain set, the
// separators ("." and "@") and the at signs. A range test is one subtraction and an unsigned
// minimum: x - lo stays at or below hi - lo only inside [lo, hi].
struct block_classes {
    uint32_t bad, separators, ats;
};
inline block_classes classify_block(__m128i v) {
    auto in_range = [](__m128i x, char lo, char span) {
        const __m128i t = _mm_sub_epi8(x, _mm_set1_epi8(lo));
        return _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(span)), t);
    };
    const __m128i letter = in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z' - 'a');
    const __m128i digit = in_range(v, '0', '9' - '0');
    // "+", ",", "-" and "." are adjacent: the range less the comma.
    const __m128i punct = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), in_range(v, '+', '.' - '+'));
    const __m128i at = _mm_cmpeq_epi8(v, _mm_set1_epi8('@'));
    const __m128i sep = _mm_or_si128(at, _mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
    const __m128i ok = _mm_or_si128(_mm_or_si128(letter, digit),
                                    _mm_or_si128(_mm_or_si128(punct, at), _mm_cmpeq_epi8(v, _mm_set1_epi8('_'))));
    return {static_cast<uint32_t>(_mm_movemask_epi8(ok)) ^ 0xffffu, static_cast<uint32_t>(_mm_movemask_epi8(sep)),
            static_cast<uint32_t>(_mm_movemask_epi8(at))};
}

// The masks of n bytes (16 to 64) put together: plain when no bad byte, no separator first,
// last or next to another, and at most one at sign.
inline bool plain_masks(uint64_t bad, uint64_t separators, uint64_t ats, int32_t n) {
    const uint64_t valid = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    bad &= valid;
    separators &= valid;
    ats &= valid;
    const uint64_t ends = 1 | uint64_t{1} << (n - 1);
    return bad == 0 && (separators & (separators >> 1)) == 0 && (separators & ends) == 0 && (ats & (ats - 1)) == 0;
}
#endif

// `room` is how many bytes from s may be read (at least n).
bool plain_mailbox(const char *s, int32_t n, size_t room) {
#if defined(__SSE2__)
    // Members of 16 to 64 bytes, the usual ones, are classed sixteen bytes at a time. Where the
    // text sits in a body with room for whole blocks, they are read at its own 16-byte offsets
    // (where the member was just stored) and the bits past the end dropped; else the last
    // block overlaps the one before, which sets the same bits again.
    if (n >= 16 && n <= 64) {
        const bool whole = room >= ((static_cast<size_t>(n) + 15) & ~size_t{15});
        uint64_t separators = 0, ats = 0, bad = 0;
        for (int32_t o = 0;; o += 16) {
            if (!whole && o > n - 16) o = n - 16;
            const block_classes k = classify_block(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + o)));
            bad |= uint64_t{k.bad} << o;
            separators |= uint64_t{k.separators} << o;
            ats |= uint64_t{k.ats} << o;
            if (o + 16 >= n) break;
        }
        return plain_masks(bad, separators, ats, n);
    }
#endif
    if (n <= 0 || s[0] == '.' || s[0] == '@' || s[n - 1] == '.' || s[n - 1] == '@') return false;
    (void)room;
    return plain_mailbox_bytes(s, n);
}

bool plain_mailbox(const char *s, int32_t n) { return plain_mailbox(s, n, static_cast<size_t>(n)); }

// The single mailbox of an address text, written with the parts given; empty when the text
// does not parse to one.
void mailbox_text(mm_context *c, const char *s, int32_t n, ap_parts_set parts, vstring *out) {
    out->length = 0;
    if (n <= 0) return;
    if (parts == (ap_part(ap_local_part) | ap_part(ap_domain_part)) && plain_mailbox(s, n)) {
        initstring(out, s, n);
        return;
    }
    bigvstring text{};
    biginitstring(&text, s, n);
    ap_address_list *list = mmc_address_to_tree(c, &text, nullptr, 0, 0, 0, false);
    if (list == nullptr) return;
    if (ap_mailbox *mb = ap_addr_list_ref_to_mbox_ref(list); mb != nullptr)
        ap_mailbox_ref_to_vstring(out, mb, false, parts);
    ap_dispose_address_list(list);
}

constexpr ap_parts_set LIST_PARTS = ap_part(ap_local_part) | ap_part(ap_domain_part);
constexpr ap_parts_set SHORT_PARTS = ap_part(ap_local_part) | ap_part(ap_tld_part);

// The sender a check compares, written with `parts`; empty for a null sender.
void sender_of(mm_context *c, int32_t code, ap_parts_set parts, vstring *out) {
    out->length = 0;
    if (c == nullptr) return;
    const vstring *s = sender_text(c, code, family_of(code).address_bit);
    mailbox_text(c, s->body, s->length, parts, out);
}

const vstring &user_name(const mm_context *c) {
    if (c->mm_arguments.username.length > 0) return c->mm_arguments.username;
    return c->mm_username;
}

// ---- Outcomes ----

struct check {
    int32_t code;
    mm_context *c;
    vstring *arg;
    int32_t expanding;
    bool private_list;
    mm_alias_arguments *a;

    int32_t success(kind k) const {
        if (k == kind::deny) return MM_ALIAS_NOT_AUTHORIZED;
        if (k == kind::moderate) {
            a->must_mod_pending = -1;
            return MM_ALIAS_MODERATION_OK;
        }
        a->auth_fail_pending = -1;
        return 1;
    }
    int32_t failure(kind k) const {
        if (k == kind::deny) return 1;
        if (a->orclauses == 0) return k == kind::moderate ? MM_ALIAS_MODERATE : MM_ALIAS_NOT_AUTHORIZED;
        int32_t &pending = k == kind::moderate ? a->must_mod_pending : a->auth_fail_pending;
        if (pending == 0) pending = 1;
        return 1;
    }
};

// ---- Lists ----

enum class walked { matched, no_match, unresolved, locked, unopenable };

// What a member of the list is compared by.
struct member_match {
    bool patterns;              // members are wildcard patterns (user-name lists), else addresses
    const vstring *target;      // the sender or the user name
    bool target_plain = false;  // an address target that is a plain mailbox (set by walk_list)
};

// A member against a plain target: it matches when it is a plain mailbox equal to the target
// case aside; a plain one that differs cannot match after parsing either, since the parser
// gives it back unchanged; one that is not plain is left to the parser. Setting bit 0x20 folds
// the letters and leaves every other plain character distinct, so the member's blocks are
// classed and compared in the same pass.
enum class plain_verdict { equal, differs, not_plain };
plain_verdict against_plain(const bigvstring &member, const vstring &target) {
    const int32_t n = member.length;
#if defined(__SSE2__)
    if (n >= 16 && n <= 64) {
        const bool same_length = n == target.length;
        const __m128i case_bit = _mm_set1_epi8(0x20);
        uint64_t separators = 0, ats = 0, bad = 0, differ = 0;
        for (int32_t o = 0; o < n; o += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(member.body + o));
            const block_classes k = classify_block(v);
            bad |= uint64_t{k.bad} << o;
            separators |= uint64_t{k.separators} << o;
            ats |= uint64_t{k.ats} << o;
            if (same_length) {
                const __m128i y = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(target.body + o)),
                                               case_bit);
                differ |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(
                              _mm_cmpeq_epi8(_mm_or_si128(v, case_bit), y))) ^ 0xffffu}
                          << o;
            }
        }
        if (!plain_masks(bad, separators, ats, n)) return plain_verdict::not_plain;
        const uint64_t valid = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
        return same_length && (differ & valid) == 0 ? plain_verdict::equal : plain_verdict::differs;
    }
#endif
    if (!plain_mailbox(member.body, n, sizeof member.body)) return plain_verdict::not_plain;
    return n == target.length && vstringbigequal(&target, 0, &member, 0) ? plain_verdict::equal
                                                                          : plain_verdict::differs;
}

bool member_matches(mm_context *c, const vstring &member, const member_match &m) {
    if (m.patterns) {
        vstring pattern{};
        compress_blanks(&member, &pattern);
        if (tracing(c)) debug_write_line("    Checking against \"%.*s\".\n", pattern.length, pattern.body);
        return match_wild(&pattern, m.target, true, false, '$', nullptr);
    }
    if (member.length == m.target->length && vstringequal(&member, 0, m.target, 0)) {
        if (tracing(c)) debug_write_line("    Checking against \"%.*s\".\n", member.length, member.body);
        return true;
    }
    if (!tracing(c) && plain_mailbox(member.body, member.length, sizeof member.body)) return false;
    vstring mbox;
    mbox.length = 0;
    mailbox_text(c, member.body, member.length, LIST_PARTS, &mbox);
    const vstring &use = mbox.length > 0 ? mbox : member;
    if (tracing(c)) debug_write_line("    Checking against \"%.*s\".\n", use.length, use.body);
    return use.length == m.target->length && vstringequal(&use, 0, m.target, 0);
}

// Expands the list template `list` for `who`, opens it and walks it. `resolve_error` is the
// trace of a template that does not expand.
walked walk_list(const check &k, const vstring &list, const vstring &who, const member_match &m,
                 int32_t async_bit, const char *resolve_error, const char *checking) {
    mm_context *c = k.c;
    bigvstring url{};
    biginitstring(&url, list.body, list.length);
    vstring xadr = who, mbox{}, sub{};
    if (mmc_determine_url(c, nullptr, MM_URL_LEVEL_CALLER, &xadr, &mbox, &sub, &url, MM_URL_MAX, nullptr,
                          k.a, nullptr) <= 0) {
        if (tracing_errors(c)) debug_write_line(resolve_error, list.length, list.body);
        return walked::unresolved;
    }
    if (tracing(c)) debug_write_line(checking, who.length, who.body, url.length, url.body);
    const mm_master_record *ms = master();
    int32_t flags = MM_ALIAS_LIST_OPEN_FLAGS;
    if (ms != nullptr && (ms->ldap_use_async & async_bit) != 0) flags |= MM_URL_LDAP_ASYNC;
    int32_t index = 0;
    const int32_t r = mm_alias_open_list(c, &index, &url, flags, k.private_list);
    if (r == -4) return walked::locked;
    if (r != 1) {
        if (tracing(c)) debug_write_line("    List cannot be opened\n");
        return walked::unopenable;
    }
    bigvstring line{};
    int32_t lineptr = 1;
    member_match mm = m;
    mm.target_plain = !m.patterns && plain_mailbox(m.target->body, m.target->length);
    struct walk {
        mm_context *c;
        const member_match &m;
    } const w{c, mm};
    // A plain member against a plain sender is decided on its text as it stands: a whole line
    // that is a plain mailbox is its own one member, so it needs no scan. The others, and every
    // member while tracing, go the long way on a member copy.
    auto test = [](const bigvstring &text, bool whole_line, const void *arg) {
        const walk &w = *static_cast<const walk *>(arg);
        if (w.m.target_plain && !tracing(w.c)) {
            const plain_verdict v = against_plain(text, *w.m.target);
            if (v == plain_verdict::equal) return mm_alias_member_verdict::matches;
            if (v == plain_verdict::differs) return mm_alias_member_verdict::differs;
        }
        if (whole_line) return mm_alias_member_verdict::scan;
        vstring member;
        mm_alias_take_member(&member, text);
        return member_matches(w.c, member, w.m) ? mm_alias_member_verdict::matches
                                                : mm_alias_member_verdict::differs;
    };
    if (mm_alias_find_list_member(c, &index, &line, &lineptr, test, &w)) {
        mmc_close_url(c, index, mm_url_same);
        if (tracing(c)) debug_write_line("    Matched.\n");
        return walked::matched;
    }
    if (tracing(c)) debug_write_line("    No match.\n");
    return walked::no_match;
}

int32_t list_check(const check &k, kind kd) {
    mm_context *c = k.c;
    vstring who{};
    sender_of(c, k.code, LIST_PARTS, &who);
    if (who.length <= 0) {
        if (tracing(c)) debug_write_line("  Null originator address.\n");
        return kd == kind::deny ? MM_ALIAS_NOT_AUTHORIZED : k.failure(kd);
    }
    const walked w = walk_list(k, *k.arg, who, {false, &who}, family_of(k.code).async_bit,
                               "Error resolving alias list keyword URL %.*s\n",
                               "  Checking originator address \"%.*s\" against list \"%.*s\".\n");
    switch (w) {
    case walked::unresolved: return 0;
    case walked::locked:
        if (tracing(c)) debug_write_line("    List is locked\n");
        return MM_ALIAS_LOCKED;
    case walked::unopenable: return 0;
    case walked::matched: return k.success(kd);
    case walked::no_match: break;
    }
    return k.failure(kd);
}

int32_t originator_reply(const check &k, bool *originator_reply) {
    mm_context *c = k.c;
    if (k.expanding != MM_EXPAND_DELIVER || c == nullptr) return 1;
    vstring who{};
    sender_of(c, k.code, LIST_PARTS, &who);
    if (who.length <= 0 || c->mm_mapped_return_address.length <= 0) {
        if (tracing(c)) debug_write_line("  Null originator address.\n");
        *originator_reply = false;
        return 1;
    }
    const walked w = walk_list(k, *k.arg, who, {false, &who}, family_of(k.code).async_bit,
                               "Error resolving alias originator_reply keyword URL %.*s\n",
                               "  Checking originator address \"%.*s\" against list \"%.*s\".\n");
    if (w == walked::unresolved) return 1;
    *originator_reply = w != walked::matched;
    return 1;
}

int32_t username_list_check(const check &k, kind kd) {
    mm_context *c = k.c;
    const vstring *user = c != nullptr ? &user_name(c) : nullptr;
    if (user == nullptr || user->length <= 0) {
        if (tracing(c)) debug_write_line("  Null username.\n");
        return k.failure(kd);
    }
    const walked w = walk_list(k, *k.arg, *user, {true, user}, family_of(k.code).async_bit,
                               "Error resolving alias keyword URL %.*s\n",
                               "  Checking username \"%.*s\" against list \"%.*s\".\n");
    switch (w) {
    case walked::unresolved: return 0;
    case walked::locked:
        if (tracing(c)) debug_write_line("    List is currently locked.\n");
        return MM_ALIAS_LOCKED;
    case walked::unopenable: return 0;
    case walked::matched: return k.success(kd);
    case walked::no_match: break;
    }
    return k.failure(kd);
}

int32_t username_check(const check &k, kind kd) {
    vstring empty{};
    const vstring *user = k.c != nullptr ? &user_name(k.c) : &empty;
    return match_wild(k.arg, user, true, false, '$', nullptr) ? k.success(kd) : k.failure(kd);
}

// ---- Mappings ----

enum class mapped { no_mapping, no_match, matched };

void add(bigvstring *to, const vstring &v) {
    for (int32_t i = 0; i < v.length; ++i) bigcatchar(to, v.body[i]);
}

// Applies the mapping named by the argument's first "|" element to the probe; the result and
// whether it matched. `name_end` ends the name (the whole argument when it holds no "|").
mapped apply_mapping(const check &k, const vstring &arg, int32_t connection_bit, ap_parts_set parts,
                     vstring *result, mm_char_set *flags, const char *no_mapping) {
    mm_context *c = k.c;
    const mm_master_record *m = master();
    vstring who{};
    sender_of(c, k.code, parts, &who);
    bigvstring probe{};
    if (c != nullptr && m != nullptr && (m->include_connectioninfo & connection_bit) != 0) {
        add(&probe, c->mm_access_tag);
        add(&probe, c->mm_log_misc.transportinfo);
        bigcatchar(&probe, '|');
        add(&probe, c->mm_log_misc.applicationinfo);
        bigcatchar(&probe, '|');
    }
    const char *bar = static_cast<const char *>(std::memchr(arg.body, '|', static_cast<size_t>(arg.length)));
    const int32_t name_length = bar != nullptr ? static_cast<int32_t>(bar - arg.body) : arg.length;
    if (bar != nullptr) {
        const int32_t from = name_length + 1;
        const char *second =
            static_cast<const char *>(std::memchr(arg.body + from, '|', static_cast<size_t>(arg.length - from)));
        const int32_t n = second != nullptr ? static_cast<int32_t>(second - arg.body) - from : arg.length - from;
        for (int32_t i = 0; i < n; ++i) bigcatchar(&probe, arg.body[from + i]);
        bigcatchar(&probe, '|');
    }
    add(&probe, who);
    vstring name{};
    initstring(&name, arg.body, name_length);
    if (tracing(c))
        debug_write_line("  Checking originator address \"%.*s\" against mapping \"%.*s\".\n", probe.length,
                         probe.body, name.length, name.body);
    const int32_t handle = mm_find_mapping(&name, false);
    if (handle <= 0) {
        if (tracing(c)) debug_write_line(no_mapping);
        return mapped::no_mapping;
    }
    *flags = mm_char_set{};
    result->length = 0;
    mmc_apply_mapping(c, &probe, handle, result, flags);
    if (!mm_char_set_has(*flags, 0)) {
        if (tracing(c)) debug_write_line("    Mapping did not match.\n");
        return mapped::no_match;
    }
    if (tracing(c)) debug_write_line("    Mapping matched.\n");
    return mapped::matched;
}

bool begins_with(const vstring &v, const char *letters) {
    return v.length > 0 && std::strchr(letters, v.body[0]) != nullptr;
}

int32_t mapping_check(const check &k, kind kd) {
    const bool deny = kd == kind::deny;
    vstring result{};
    mm_char_set flags{};
    const mapped r = apply_mapping(k, *k.arg, family_of(k.code).connection_bit, deny ? LIST_PARTS : SHORT_PARTS,
                                   &result, &flags, deny ? "    No such mapping.\n" : "    No such mapping\n");
    if (r == mapped::no_mapping) return MM_ALIAS_NOT_AUTHORIZED;
    if (deny) {
        if (r == mapped::no_match) return 1;
        return begins_with(result, "yYtT") ? 1 : MM_ALIAS_NOT_AUTHORIZED;
    }
    if (r == mapped::no_match) return k.failure(kd);
    if (result.length <= 0) {
        for (const unsigned char f : {'N', 'n', 'F', 'f'})
            if (mm_char_set_has(flags, f)) return k.failure(kd);
        return k.success(kd);
    }
    return begins_with(result, "nNfF") ? k.failure(kd) : k.success(kd);
}

// ---- Channels and passwords ----

int32_t channel_check(const check &k, kind kd) {
    vstring channel{};
    if (k.c != nullptr && k.c->mm_source_channel != nullptr) {
        const char *n = k.c->mm_source_channel->chancode;
        int32_t len = 32;
        while (len > 0 && (n[len - 1] == ' ' || n[len - 1] == '\0')) --len;
        initstring(&channel, n, len);
    }
    const vstring &arg = *k.arg;
    int32_t i = 0;
    while (i < arg.length) {
        while (i < arg.length && arg.body[i] == ' ') ++i;
        const int32_t start = i;
        while (i < arg.length && arg.body[i] != ' ') ++i;
        if (i == start) break;
        vstring pattern{};
        initstring(&pattern, arg.body + start, i - start);
        if (match_wild(&pattern, &channel, true, false, '$', nullptr))
            return kd == kind::deny ? MM_ALIAS_NOT_AUTHORIZED : k.success(kd);
    }
    return kd == kind::deny ? 1 : k.failure(kd);
}

int32_t password_check(const check &k) {
    mm_context *c = k.c;
    const bool delivering = k.expanding == MM_EXPAND_DELIVER && c != nullptr;
    if (delivering && c->mm_reprocessing == 0) {
        if (tracing(c)) debug_write_line("    Password forces reprocessing\n");
        return MM_ALIAS_REPROCESS;
    }
    vstring wanted = *k.arg;
    if (wanted.length <= 0) return 1;
    bool matched = false;
    if (c != nullptr) {
        const vstring offered = c->mm_auth_password;
        vstring kept{};
        int32_t i = 0;
        while (i <= offered.length && offered.length > 0) {
            const int32_t start = i;
            while (i < offered.length && offered.body[i] != ',') ++i;
            vstring raw{}, one{};
            initstring(&raw, offered.body + start, i - start);
            compress_blanks(&raw, &one);
            ++i;
            if (one.length <= 0) continue;
            if (wanted.length > 0 && one.length == wanted.length && vstringequal(&one, 0, &wanted, 0)) {
                k.a->auth_fail_pending = -1;
                wanted.length = 0;
                matched = true;
                continue;
            }
            if (kept.length > 0) catvstrings(&kept, ", ");
            catvstring(&kept, &one);
        }
        if (k.expanding == MM_EXPAND_DELIVER) copyvstring(&c->mm_auth_password, &kept);
    }
    if (tracing(c)) debug_write_line(matched ? "    Password matched.\n" : "    Password did not match.\n");
    return matched ? 1 : k.failure(kind::auth);
}

// ---- Times ----

// The current time, local, with its zone; false when the clock cannot be read.
bool now_local(time_vector *t) {
    *t = time_vector{};
    os_system_time clock = 0;
    if (os_time_to_time_vector(&clock, t, true) == 0) return false;
    vstring zone{};
    if (os_cattimezone(&zone, &clock, 0, false) != 0) {
        vstring decoded = zone;
        int32_t minutes = 0;
        if (he_decode_timezone(&decoded, &minutes)) t->zone = static_cast<int16_t>(minutes);
        vstring trimmed{};
        compress_blanks(&zone, &trimmed);
        if (trimmed.length <= 40) orve::cs_set(&t->zonetext, trimmed.body, trimmed.length);
        t->zoneexp = true;
    }
    t->valid = HE_VALID;
    return true;
}

bool rfc822_text(const time_vector &t, vstring *out) {
    bigvstring text{};
    if (!he_encode_datetime(&t, &text, true, false, nullptr)) return false;
    initstring(out, text.body, text.length > vstring::capacity ? vstring::capacity : text.length);
    return true;
}

int32_t period_keyword(const check &k) {
    mm_context *c = k.c;
    const bool expiry = k.code == C_EXPIRY;
    vstring arg = *k.arg;
    if (arg.length == 1 && arg.body[0] == '\\') {
        if (tracing(c)) debug_write_line("  Literal argument found.\n");
        if (expiry) copyvstring(&k.a->expiry, &arg);
        else k.a->deferred.length = 0;
        return 1;
    }
    char suffix = '\0';
    if (expiry && arg.length > 0 && std::strchr("^&*", arg.body[arg.length - 1]) != nullptr) {
        suffix = arg.body[arg.length - 1];
        arg.length--;
        vstring again = arg;
        compress_blanks(&again, &arg);
    }
    if (arg.length <= 0) return 1;
    time_vector now{};
    if (!now_local(&now)) return 1;
    if (tracing(c)) debug_write_line("  Current time value obtained.\n");
    if (tracing(c)) debug_write_line("  Decoding argument as ISO-8601 period string\n");
    time_vector period{};
    if (!he_decode_iso_8601p(&period, &arg)) {
        if (tracing(c)) debug_write_line("  ISO-8601 period decode has failed.\n");
        return 1;
    }
    he_offset_datetime(&now, &period);
    if (now.valid != HE_VALID) return 1;
    if (tracing(c)) debug_write_line("  Decode and offset successful\n");
    vstring text{};
    if (!rfc822_text(now, &text)) {
        if (tracing(c)) debug_write_line("  RFC-822 string encoding has failed.\n");
        return 1;
    }
    if (tracing(c)) debug_write_line(" Resulting time: %.*s\n", text.length, text.body);
    if (expiry) {
        if (suffix != '\0') catchar(&text, suffix);
        copyvstring(&k.a->expiry, &text);
    } else {
        copyvstring(&k.a->deferred, &text);
    }
    return 1;
}

// Splits "[start] recurrence": a text that begins with a digit has its start as the first word.
// False when a start is given with no recurrence after it.
bool split_start(const vstring &text, vstring *start, vstring *rule) {
    start->length = 0;
    if (text.length > 0 && text.body[0] >= '0' && text.body[0] <= '9') {
        const char *blank = static_cast<const char *>(std::memchr(text.body, ' ', static_cast<size_t>(text.length)));
        if (blank == nullptr) return false;
        const int32_t n = static_cast<int32_t>(blank - text.body);
        initstring(start, text.body, n);
        initstring(rule, text.body + n + 1, text.length - n - 1);
        return true;
    }
    *rule = text;
    return true;
}

int32_t digest_recurrence(const check &k) {
    const vstring &arg = *k.arg;
    if (arg.length <= 0) return 1;
    vstring start_text{}, rule_text{};
    if (!split_start(arg, &start_text, &rule_text)) return 1;
    if (start_text.length == 0) initstrings(&start_text, "19700101T000000Z");
    time_vector start{};
    he_recurrence rule{};
    if (!he_decode_iso_8601(&start, &start_text, 0) || !he_decode_recurrence(&rule, &rule_text, 0)) return 1;
    he_shift_datetime(&start);
    const int32_t count = rule.rtermination.ttype == he_recur_term_count ? rule.rtermination.tcount : 0;
    rule.rtermination.ttype = he_recur_term_none;
    time_vector now{};
    if (!now_local(&now)) return 1;
    he_shift_datetime(&now);
    time_vector next{};
    if (!he_next_occurrence(&rule, &start, &now, &next)) return 1;
    vstring text{};
    if (!he_encode_iso_8601(&text, &next)) return 1;
    catchar(&text, '-');
    catinteger(&text, count, 10, 0);
    copyvstring(&k.a->digest_delta, &text);
    return 1;
}

// The next occurrence of the time part (after the first word of the argument) into deferred.
void defer_until(const check &k) {
    const vstring &arg = *k.arg;
    const char *blank = static_cast<const char *>(std::memchr(arg.body, ' ', static_cast<size_t>(arg.length)));
    if (blank == nullptr) return;
    const int32_t skip = static_cast<int32_t>(blank - arg.body) + 1;
    vstring rest{};
    initstring(&rest, arg.body + skip, arg.length - skip);
    time_vector now{};
    if (!now_local(&now)) return;
    vstring start_text{}, rule_text{};
    if (!split_start(rest, &start_text, &rule_text)) return;
    time_vector start = now;
    if (start_text.length > 0 && !he_decode_iso_8601(&start, &start_text, 0)) return;
    he_recurrence rule{};
    if (!he_decode_recurrence(&rule, &rule_text, 0)) return;
    rule.rtermination.ttype = he_recur_term_none;
    time_vector next{};
    if (!he_next_occurrence(&rule, &start, &now, &next)) return;
    vstring text{};
    if (!rfc822_text(next, &text)) return;
    copyvstring(&k.a->deferred, &text);
}

int32_t limit_keyword(const check &k) {
    mm_context *c = k.c;
    if (c == nullptr) return 1;
    int32_t pos = 1, value = 0;
    static constexpr orve::byte_set blank = orve::byte_set_of(" ");
    if (!getnum(k.arg, &pos, &value, blank) || value <= 0) return 1;
    const bool blocks = k.code == C_BLOCKLIMIT;
    const int32_t expected = blocks ? c->mm_expectedblocks : c->mm_expectedlines;
    int32_t &limit = blocks ? c->mm_blocklimit : c->mm_linelimit;
    if (value < expected) return blocks ? MM_ALIAS_BLOCK_OVER : MM_ALIAS_LINE_OVER;
    if (value < limit) limit = value;
    return 1;
}

// Whether the sender is on the list or the mapping says yes (12.122's list and mapping forms).
bool sender_listed(const check &k, bool list) {
    mm_context *c = k.c;
    vstring who{};
    sender_of(c, k.code, LIST_PARTS, &who);
    if (who.length <= 0) {
        if (tracing(c)) debug_write_line("  Null originator address.\n");
        return false;
    }
    if (list) {
        const vstring &arg = *k.arg;
        const char *blank = static_cast<const char *>(std::memchr(arg.body, ' ', static_cast<size_t>(arg.length)));
        vstring name{};
        initstring(&name, arg.body, blank != nullptr ? static_cast<int32_t>(blank - arg.body) : arg.length);
        const walked w = walk_list(k, name, who, {false, &who}, family_of(k.code).async_bit,
                                   "Error resolving alias keyword URL %.*s\n",
                                   "  Checking originator address \"%.*s\" against list \"%.*s\".\n");
        if (w == walked::locked && tracing(c)) debug_write_line("    List is currently locked.\n");
        return w == walked::matched;
    }
    // The mapping part is the text before the first blank; the rest is the time part.
    const vstring &arg = *k.arg;
    const char *blank = static_cast<const char *>(std::memchr(arg.body, ' ', static_cast<size_t>(arg.length)));
    vstring part{};
    initstring(&part, arg.body, blank != nullptr ? static_cast<int32_t>(blank - arg.body) : arg.length);
    vstring result{};
    mm_char_set flags{};
    if (apply_mapping(k, part, family_of(k.code).connection_bit, LIST_PARTS, &result, &flags,
                      "    No such mapping.\n") != mapped::matched)
        return false;
    return result.length > 0 && !begins_with(result, "nNfF");
}

int32_t list_form(const check &k, int32_t *holdit) {
    const bool list = k.code == C_DEFERRED_LIST || k.code == C_DIRECT_LIST || k.code == C_HOLD_LIST ||
                      k.code == C_NOHOLD_LIST;
    const bool on = sender_listed(k, list);
    switch (k.code) {
    case C_HOLD_LIST:
    case C_HOLD_MAPPING:
        if (on) *holdit |= MM_HOLDIT_HOLD;
        break;
    case C_NOHOLD_LIST:
    case C_NOHOLD_MAPPING:
        if (!on) {
            if (k.a->orclauses == 0) *holdit |= MM_HOLDIT_HOLD;
            else if (k.a->must_hold_pending == 0) k.a->must_hold_pending = 1;
        }
        break;
    case C_DEFERRED_LIST:
    case C_DEFERRED_MAPPING:
        if (on) defer_until(k);
        break;
    default: // direct_list, direct_mapping
        if (!on) defer_until(k);
        break;
    }
    return 1;
}

} // namespace

bool mm_alias_access_code(int32_t code) {
    return code >= 0 && code < 84 && access_codes[code];
}

int32_t mm_alias_access_keyword(int32_t code, mm_context *context, vstring *keyword_argument, int32_t expanding,
                                bool *originator_reply_, int32_t *, vstring *, int32_t *holdit, bool private_list,
                                const vstring *, mm_alias_arguments *arguments) {
    const check k{code, context, keyword_argument, expanding, private_list, arguments};
    switch (code) {
    case C_AND:
        arguments->orclauses = 0;
        return 1;
    case C_OR:
        arguments->orclauses = 1;
        return 1;
    case C_ORIGINATOR_REPLY:
        return originator_reply(k, originator_reply_);
    case C_EXPIRY:
    case C_DEFERRED:
    case C_DIGEST_RECURRENCE:
        if (expanding != MM_EXPAND_DELIVER) return 1;
        return code == C_DIGEST_RECURRENCE ? digest_recurrence(k) : period_keyword(k);
    case C_BLOCKLIMIT:
    case C_LINELIMIT:
        return expanding == MM_EXPAND_DELIVER || expanding == MM_EXPAND_REQUEST ? limit_keyword(k) : 1;
    case C_DEFERRED_LIST: case C_DEFERRED_MAPPING: case C_DIRECT_LIST: case C_DIRECT_MAPPING:
    case C_HOLD_LIST: case C_HOLD_MAPPING: case C_NOHOLD_LIST: case C_NOHOLD_MAPPING:
        return expanding == MM_EXPAND_DELIVER || expanding == MM_EXPAND_REQUEST ? list_form(k, holdit) : 1;
    default:
        break;
    }
    // The access checks: a full expansion checks nothing.
    if (expanding == MM_EXPAND_FULL) return 1;
    switch (code) {
    case C_AUTH_LIST: case C_SASL_AUTH_LIST: return list_check(k, kind::auth);
    case C_CANT_LIST: case C_SASL_CANT_LIST: return list_check(k, kind::deny);
    case C_MODERATOR_LIST: case C_SASL_MODERATOR_LIST: return list_check(k, kind::moderate);
    case C_AUTH_MAPPING: case C_SASL_AUTH_MAPPING: return mapping_check(k, kind::auth);
    case C_CANT_MAPPING: case C_SASL_CANT_MAPPING: return mapping_check(k, kind::deny);
    case C_MODERATOR_MAPPING: case C_SASL_MODERATOR_MAPPING: return mapping_check(k, kind::moderate);
    case C_AUTH_CHANNEL: return channel_check(k, kind::auth);
    case C_CANT_CHANNEL: return channel_check(k, kind::deny);
    case C_USERNAME_AUTH_LIST: return username_list_check(k, kind::auth);
    case C_USERNAME_MODERATOR_LIST: return username_list_check(k, kind::moderate);
    case C_USERNAME_CANT_LIST: {
        if (context == nullptr || user_name(context).length <= 0) {
            if (tracing(context)) debug_write_line("  Null username.\n");
            return 1;
        }
        return username_list_check(k, kind::deny);
    }
    case C_AUTH_USERNAME: return username_check(k, kind::auth);
    case C_CANT_USERNAME: return username_check(k, kind::deny);
    case C_PASSWORD: return password_check(k);
    default: return 1;
    }
}
