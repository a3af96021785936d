/* members.cpp - the members of a found alias, one at a time (mmc_next_user), and the subaddress
 * template that puts the recipient's subaddress into a member (mm_alias_catsubaddress).
 *
 * Sources: alias.h. File members come from the lines of the list file; a physical line longer
 * than the line reader's 1023 characters arrives in pieces, and a member that straddles two
 * pieces is joined again, so that no member is split. A member longer than 256 characters, as
 * written or after the subaddress is put in, is skipped with a trace: a cut member is another
 * address. MAIL_OFF / POST_OFF members are skipped (case ignored); a leading ":" is dropped and
 * sets must_mod_pending.
 * The file and directory sources close their URL contexts when they run out. Includes of a
 * list file marked for the owner rule (a personal list) are dropped, unread, unless they pass it.
 * Traces: debug_write_line when the context's mm_context_debug is above 1.
 */
#include "alias/alias.h"

#include "config/master.h"
#include "config/pools.h"
#include "core/compare.h"
#include "core/elements.h"
#include "core/numbers.h"
#include "core/search.h"
#include "core/blockcopy.h"
#include "core/vstring.h"
#include "os/osfile.h"
#include "os/trace.h"
#include "rewrite/urls.h"
#include "rewrite/urltemplate.h"
#include "syntax/address.h"

#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <optional>
#include <type_traits>

namespace {

constexpr int32_t NOTHING_PENDING = 256;
constexpr int32_t NESTED_URL_FLAGS = 0x4300;
constexpr int32_t GROUP_URL_FLAGS = 0x100;
constexpr int32_t LIST_URL1 = 62, LIST_URL2 = 63, LIST_DN = 64, LIST_RFC822 = 65, FORWARDING = 50;
constexpr int32_t DELIVERY_OPTIONS = 20;

bool tracing(const mm_context *c) {
    return c != nullptr && c->mm_context_debug > 1;
}

char separator_char() {
    const mm_master_record *m = mm_master_table;
    return m != nullptr ? m->mailer_configuration.subaddress_char[0] : '+';
}

// A vstring being filled that remembers whether anything was dropped.
struct bounded {
    vstring *v;
    bool over = false;
    void put(char ch) {
        if (v->length < vstring::capacity) v->body[v->length++] = ch;
        else over = true;
    }
    void put(const char *s, int32_t n) {
        for (int32_t i = 0; i < n; ++i) put(s[i]);
    }
};

struct template_state {
    const vstring *sub;
    char separator;
    int32_t pending = NOTHING_PENDING;
    int32_t element = -1;

    void settle(bounded &w) {
        if (pending > 0 && pending < NOTHING_PENDING) {
            w.put(static_cast<char>(pending));
        } else if (pending < 0) {
            if (sub != nullptr && sub->length > 0) {
                if (pending != -NOTHING_PENDING) w.put(static_cast<char>(-pending));
                if (element == -1) {
                    w.put(sub->body, sub->length);
                } else {
                    vstring e;
                    e.length = 0;
                    catelement(&e, element, separator, sub);
                    w.put(e.body, e.length);
                }
            }
            element = -1;
        }
    }
};

// The local-part form of the working part (quoted when it is not a valid local part).
void local_part_form(bounded &w) {
    vstring q;
    q.length = 0;
    ap_make_quotedstring(&q, w.v, AP_QUOTE_LOCAL);
    if (q.length >= vstring::capacity && q.length != w.v->length) w.over = true;
    *w.v = q;
}

bool append_to(vstring *result, const bounded &w) {
    bool over = w.over;
    for (int32_t i = 0; i < w.v->length; ++i) {
        if (result->length < vstring::capacity) result->body[result->length++] = w.v->body[i];
        else over = true;
    }
    return !over;
}

// Whether the template leaves the text as it is: no subaddress to put in (so no local part is
// requoted) and none of the characters that mark an insertion point. Members are short and
// almost never hold a mark, so the text is tested eight bytes at a time. `readable` as for
// catsubaddress.
bool unchanged(const char *ptr, int32_t length, const vstring *sub, char separator, size_t readable) {
    if (sub != nullptr && sub->length > 0) return false;
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const uint64_t sep = ones * static_cast<unsigned char>(separator);
    const bool sep_marked = separator == '+' || separator == '*' || separator == '/' || separator == '=';
    // High bit of each byte of `w` that is one of the marks or the separator ("*" and "+"
    // differ in the low bit only, so one test takes both).
    auto marks_in = [sep, sep_marked](uint64_t w) {
        auto zero_bytes = [](uint64_t x) { return (x - ones) & ~x; };
        uint64_t found = zero_bytes((w | ones) ^ (ones * '+')) | zero_bytes(w ^ (ones * '/')) |
                         zero_bytes(w ^ (ones * '='));
        if (!sep_marked) found |= zero_bytes(w ^ sep);
        return found & highs;
    };
#if defined(__SSE2__)
    const __m128i plus_or_star = _mm_set1_epi8('+'), slash_ = _mm_set1_epi8('/'), equals_ = _mm_set1_epi8('='),
                  sep_ = _mm_set1_epi8(separator), low = _mm_set1_epi8(1);
    auto marks_at = [&](int32_t o) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ptr + o));
        __m128i m = _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, low), plus_or_star),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, slash_), _mm_cmpeq_epi8(v, equals_)));
        if (!sep_marked) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, sep_));
        return static_cast<uint64_t>(_mm_movemask_epi8(m));
    };
    if (length >= 16 && length <= 64 && readable >= ((static_cast<size_t>(length) + 15) & ~size_t{15})) {
        // A member just written in 16-byte blocks is read in the same blocks, so no load waits
        // on two stores; the bits past its end are dropped.
        uint64_t marks = 0;
        for (int32_t o = 0; o < length; o += 16) marks |= marks_at(o) << o;
        return (marks & (length == 64 ? ~uint64_t{0} : (uint64_t{1} << length) - 1)) == 0;
    }
    if (length >= 16) {
        // Up to 32 bytes (most members): the first block and the last, without a loop.
        if (length <= 32) return (marks_at(0) | marks_at(length - 16)) == 0;
        // Sixteen bytes at a time; the last block may overlap the one before.
        for (int32_t o = 0;; o += 16) {
            if (o > length - 16) o = length - 16;
            if (marks_at(o) != 0) return false;
            if (o == length - 16) return true;
        }
    }
#endif
    if (length < 8) {
        for (int32_t i = 0; i < length; ++i) {
            const char c = ptr[i];
            if (c == '+' || c == '*' || c == '/' || c == '=' || c == separator) return false;
        }
        return true;
    }
    // Whole words, then the last eight bytes (which may overlap the last whole word).
    uint64_t w;
    for (int32_t i = 0; i + 8 <= length; i += 8) {
        std::memcpy(&w, ptr + i, sizeof w);
        if (marks_in(w) != 0) return false;
    }
    std::memcpy(&w, ptr + length - 8, sizeof w);
    return marks_in(w) == 0;
}

// `readable`: bytes that may be read from ptr, when more than `length` (0: just `length`); a
// member the scanner just wrote in 16-byte blocks is copied in the same blocks.
bool catsubaddress(vstring *addrresult, const char *ptr, int32_t length, const vstring *sub,
                   size_t readable = 0) {
    const char separator = separator_char();
    if (unchanged(ptr, length, sub, separator, readable)) {
        const int32_t room = vstring::capacity - addrresult->length;
        const int32_t n = length < room ? length : room;
        if (n > 0) {
            orve::copy_in_blocks(addrresult->body + addrresult->length,
                                 sizeof addrresult->body - static_cast<size_t>(addrresult->length), ptr,
                                 readable > static_cast<size_t>(n) ? readable : static_cast<size_t>(n),
                                 static_cast<size_t>(n));
            addrresult->length += n;
        }
        return n == length;
    }
    template_state t{sub, separator};
    vstring work;
    work.length = 0;
    bounded w{&work};
    bool fits = true;
    bool quoted = false, literal = false;
    bool localpartdone = sub == nullptr || sub->length <= 0;
    for (int32_t i = 0; i < length; ++i) {
        const char c = ptr[i];
        if (literal) literal = false;
        else if (c == '"') quoted = !quoted;
        else if (c == '\\') literal = true;
        switch (c) {
        case '+':
        case '/':
        case '=':
            t.settle(w);
            t.pending = static_cast<unsigned char>(c);
            continue;
        case '*':
            if (t.pending > 0) {
                t.pending = -t.pending;
                continue;
            }
            if (t.pending < 0 && t.pending != -NOTHING_PENDING) w.put(static_cast<char>(-t.pending));
            t.pending = 0;
            t.element = -1;
            w.put('*');
            continue;
        case ':':
        case '<':
        case ',':
            t.settle(w);
            t.pending = NOTHING_PENDING;
            w.put(c);
            if (!quoted && !localpartdone) {
                fits = append_to(addrresult, w) && fits;
                work.length = 0;
                w.over = false;
            }
            continue;
        case '>':
        case '@':
            t.settle(w);
            t.pending = 0;
            if (!quoted && !localpartdone && work.length > 0) {
                local_part_form(w);
                localpartdone = true;
            }
            w.put(c);
            continue;
        case '!':
        case '%':
            t.settle(w);
            t.pending = NOTHING_PENDING;
            w.put(c);
            continue;
        default:
            break;
        }
        if (c >= '0' && c <= '9' && t.pending < 0 && t.element == -1) {
            t.element = c - '0';
            continue;
        }
        t.settle(w);
        if (c == t.separator) {
            t.pending = static_cast<unsigned char>(c);
        } else {
            w.put(c);
            t.pending = 0;
        }
    }
    t.settle(w);
    if (!localpartdone && work.length > 0) local_part_form(w);
    return append_to(addrresult, w) && fits;
}

// ---- file members ----

mm_url_context_type *file_context(int32_t index) {
    if (index < 1 || index > MM_URL_CONTEXTS) return nullptr;
    mm_url_context_type *u = &mm_url_contexts[index];
    return u->url_inuse && u->url_type == mm_url_file ? u : nullptr;
}

bool partial_line(const mm_url_context_type *u) {
    return u != nullptr && u->u.file_data.file_stack.partial;
}
bool partial_line(int32_t index) {
    return partial_line(file_context(index));
}

bool refuse_marked_include(mm_context *c, mm_url_context_type *u);

// Drops an include of a personal list's file that fails the owner rule; true when it did.
// Asked once a member, so the test for a list without the rule stays inline.
inline bool refuse_include(mm_context *c, mm_url_context_type *u) {
    if (u == nullptr || (u->url_flags & MM_ALIAS_OWNER_CHECK) == 0) return false;
    return refuse_marked_include(c, u);
}
inline bool refuse_include(mm_context *c, int32_t index) {
    return refuse_include(c, file_context(index));
}

__attribute__((noinline)) bool refuse_marked_include(mm_context *c, mm_url_context_type *u) {
    indirect_file_stack &st = u->u.file_data.file_stack;
    if (st.index < 2 || st.index > FILE_STACK_DEPTH) return false;
    FILE *f = st.files[st.index - 1];
    if (f != nullptr && mm_alias_file_allowed(c, fileno(f))) return false;
    if (tracing(c))
        debug_write_line("    Include file %.*s refused: it is not the list owner's\n",
                         st.names[st.index - 1].length, st.names[st.index - 1].body);
    pop_file_stack(&st);
    st.partial = false;
    return true;
}

// The next line of the list file; false at its end or on a read failure.
bool read_list_line(mm_context *c, int32_t index, bigvstring *line) {
    for (;;) {
        if (mmc_read_url(index, line) <= 0) return false;
        if (!refuse_include(c, index)) return true;
    }
}

// The item just taken ran to the end of the line rather than to a separator.
bool ran_to_end(const bigvstring *line, int32_t lineptr, const bigvstring *item) {
    if (lineptr <= line->length) return false;
    if (line->length > 0 && line->body[line->length - 1] == ',' &&
        !(item->length > 0 && item->body[item->length - 1] == ','))
        return false;
    return true;
}

// Skips the rest of an over-long member up to its separator, across pieces.
void skip_rest(mm_context *c, int32_t index, bigvstring *line, int32_t *lineptr) {
    bigvstring frag{};
    for (;;) {
        mmc_bigget_url_string(c, index, false, &frag, MM_URL_MAX, ',', line, lineptr, false);
        if (!ran_to_end(line, *lineptr, &frag) || !partial_line(index)) return;
        if (!read_list_line(c, index, line)) return;
        *lineptr = 1;
    }
}

// next_file_item where the line is a piece of a longer one, or ends in a backslash (it may be
// replaced by its continuation), so that a member may have to be joined across lines.
__attribute__((noinline)) bool next_joined_item(mm_context *c, int32_t index, bigvstring *line, int32_t *lineptr,
                                                bigvstring *item) {
    mm_url_context_type *u = file_context(index); // the context stays; its stack moves
    for (;;) {
        if (*lineptr > line->length) {
            if (!read_list_line(c, index, line)) return false;
            *lineptr = 1;
        }
        // The raw text of the item is kept for a member cut by the end of a piece; a line
        // ending in a backslash may be replaced by its continuation, so it keeps none.
        const int32_t start = *lineptr;
        const bool may_continue = line->length > 0 && line->body[line->length - 1] == '\\';
        bigvstring raw;
        raw.length = 0;
        if (!may_continue && start <= line->length && partial_line(u)) {
            int32_t from = start;
            // Blank items that the scan skips come first: blanks and separators.
            while (from <= line->length &&
                   (line->body[from - 1] == ' ' || line->body[from - 1] == '\t' || line->body[from - 1] == ','))
                ++from;
            biginitstring(&raw, line->body + from - 1, line->length - from + 1);
        }
        const bool got = mmc_bigget_url_string(c, index, true, item, MM_URL_MAX, ',', line, lineptr, true);
        if (refuse_include(c, u)) {
            *lineptr = line->length + 1;
            continue;
        }
        if (got && ran_to_end(line, *lineptr, item) && partial_line(u)) {
            // The member goes on in the next piece of the same line.
            bigvstring piece{};
            if (read_list_line(c, index, &piece)) {
                bigvstring joined = may_continue ? *item : raw;
                const int32_t prefix = joined.length;
                const int32_t room = MM_URL_MAX - prefix;
                const int32_t taken = piece.length < room ? piece.length : room;
                std::memcpy(joined.body + prefix, piece.body, static_cast<size_t>(taken));
                joined.length = prefix + taken;
                int32_t p = 1;
                mmc_bigget_url_string(c, index, false, item, MM_URL_MAX, ',', &joined, &p, false);
                const bool cut = taken < piece.length;
                *line = piece;
                if (p > joined.length && (cut || partial_line(index)) && ran_to_end(&joined, p, item)) {
                    *lineptr = taken + 1;
                    item->length = MM_URL_MAX; // longer than any member may be
                    skip_rest(c, index, line, lineptr);
                } else {
                    *lineptr = p - prefix;
                    if (*lineptr < 1) *lineptr = 1;
                }
            }
            return true;
        }
        if (got) return true;
    }
}

// The next member of the list file into `item` (at most 1024 characters; a longer one comes
// back as 1024 characters, which the caller refuses as too long). Most lines are whole and end
// in no backslash: the scan then reads no other line, so the include stack stays as it was
// when the line was read (and passed the owner rule), and no member straddles lines.
// mmc_next_user takes it out of line (next_file_item: inlined there, it made that walk
// slower); the list checks' member loop takes it inline.
__attribute__((always_inline)) inline bool file_item_step(mm_context *c, int32_t index, bigvstring *line,
                                                          int32_t *lineptr, bigvstring *item) {
    const mm_url_context_type *u = file_context(index);
    for (;;) {
        if (*lineptr > line->length) {
            if (!read_list_line(c, index, line)) return false;
            *lineptr = 1;
        }
        if (partial_line(u) || (line->length > 0 && line->body[line->length - 1] == '\\'))
            return next_joined_item(c, index, line, lineptr, item);
        if (mmc_bigget_url_string(c, index, true, item, MM_URL_MAX, ',', line, lineptr, true)) return true;
    }
}

__attribute__((noinline)) bool next_file_item(mm_context *c, int32_t index, bigvstring *line, int32_t *lineptr,
                                              bigvstring *item) {
    return file_item_step(c, index, line, lineptr, item);
}

// ---- directory members ----

void close_nested(mm_context *c, int32_t *nested) {
    mmc_close_url(c, *nested, mm_url_same);
    *nested = -1;
}

int32_t open_nested(mm_context *c, const char *text, int32_t flags) {
    bigvstring url{};
    biginitstrings(&url, text);
    int32_t index = 0;
    return mmc_open_url(c, &index, &url, flags) > 0 ? index : -1;
}

// One candidate from the directory state of URL context `index`; false when it ran out.
bool next_ldap(vstring *cand, mm_context *c, int32_t index, int32_t *nested, const vstring *sub,
               mm_alias_arguments *a, mm_sieve **sieve, bool *from_list) {
    const mm_master_record *m = mm_master_table;
    mm_url_ldap_data &d = mm_url_contexts[index].u.ldap_data;
    const int32_t async = m != nullptr ? m->ldap_use_async : 0;
    const bool carryover = m != nullptr && (m->sieve_user_carryover & 1) != 0 && sieve != nullptr && a != nullptr;
    *from_list = true;
    for (;;) {
        if (d.ld_i == LIST_URL1 || d.ld_i == LIST_URL2 || d.ld_i == LIST_DN) {
            if (*nested >= 0) {
                bigvstring line{};
                if (mmc_read_url(*nested, &line) > 0) {
                    initstring(cand, line.body, line.length);
                    if (line.length > vstring::capacity) cand->length = vstring::capacity + 1;
                    return true;
                }
                close_nested(c, nested);
                continue;
            }
            char **list = d.ld_i == LIST_URL1 ? d.ld_list_url1_vals
                          : d.ld_i == LIST_URL2 ? d.ld_list_url2_vals : d.ld_list_dn_vals;
            if (list == nullptr || list[d.ld_j] == nullptr) {
                d.ld_i++;
                d.ld_j = 0;
                continue;
            }
            const char *v = list[d.ld_j++];
            if (d.ld_i != LIST_DN) {
                const int32_t bit = d.ld_i == LIST_URL1 ? 1 : 2;
                *nested = open_nested(c, v, NESTED_URL_FLAGS | ((async & bit) ? MM_URL_LDAP_ASYNC : 0));
                continue;
            }
            vstring dn{};
            initstrings(&dn, v);
            if (streqs(&dn, "o=internet")) {
                if (tracing(c)) debug_write_line("    SOQT o=internet ignored\n");
                continue;
            }
            bigvstring url{};
            if (m != nullptr) biginitstring(&url, m->group_dn_template.body, m->group_dn_template.length);
            vstring none{}, nosub{};
            if (mmc_determine_url(c, nullptr, MM_URL_LEVEL_CALLER, &dn, &none, &nosub, &url, MM_URL_MAX, nullptr, a,
                                  nullptr) <= 0) {
                *nested = -1;
                continue;
            }
            int32_t opened = 0;
            *nested = mmc_open_url(c, &opened, &url, GROUP_URL_FLAGS | ((async & 4) ? MM_URL_LDAP_ASYNC : 0)) > 0
                          ? opened
                          : -1;
            continue;
        }
        if (d.ld_i == LIST_RFC822 || d.ld_i == FORWARDING) {
            char **list = d.ld_i == LIST_RFC822 ? d.ld_list_rfc822_vals : d.ld_forw_rfc822_vals;
            if (list == nullptr || list[d.ld_j] == nullptr) {
                if (d.ld_i == FORWARDING && carryover) *sieve = a->sieve_save;
                d.ld_i++;
                d.ld_j = 0;
                continue;
            }
            const char *v = list[d.ld_j++];
            const size_t n = std::strlen(v);
            initstring(cand, v, static_cast<int32_t>(n));
            if (n > static_cast<size_t>(vstring::capacity)) cand->length = vstring::capacity + 1;
            return true;
        }
        // Delivery options.
        *from_list = false;
        if (d.ld_l < 0 || d.ld_l >= DELIVERY_OPTIONS) d.ld_k = 0;
        bool produced = false;
        if (d.ld_k != 0 && (d.ld_k & (1 << d.ld_l)) != 0) {
            if (a != nullptr) a->holdit_overlay = (d.ld_h & (1 << d.ld_l)) != 0 ? 1 : 0;
            d.ld_k &= ~(1 << d.ld_l);
            const shortvstring &t = m->delivery_options[d.ld_l].dtemplate;
            if (tracing(c)) debug_write_line("    Delivery option template: %.*s\n", t.length, t.body);
            if (t.length > 0 && t.body[0] == '*') {
                if (t.length == 1) {
                    d.ld_i = LIST_URL1;
                } else {
                    d.ld_i = FORWARDING;
                    if (carryover) {
                        a->sieve_save = *sieve;
                        *sieve = a->sieve_last;
                    }
                }
                d.ld_j = 0;
                continue;
            }
            bigvstring url{};
            biginitstring(&url, t.body, t.length);
            vstring uid{}, empty{}, subcopy{};
            if (d.ld_uid_vals != nullptr && d.ld_uid_vals[0] != nullptr) initstrings(&uid, d.ld_uid_vals[0]);
            if (sub != nullptr) subcopy = *sub;
            const bool mbox_is_address = a != nullptr && vquoteindex(&a->mbox, '@') <= a->mbox.length;
            const vstring *address = a == nullptr ? &empty : mbox_is_address ? &a->mbox : &a->xadr;
            vstring mailbox{};
            if (a != nullptr && !mbox_is_address) mailbox = a->mbox;
            if (mmc_determine_url(c, nullptr, MM_URL_LEVEL_CALLER, address, &mailbox, &subcopy, &url,
                                  vstring::capacity, nullptr, a, &uid) > 0) {
                if (tracing(c)) debug_write_line("    Delivery option result: %.*s\n", url.length, url.body);
                initstring(cand, url.body, url.length);
                if (a != nullptr) a->must_mod_pending = 1;
                produced = true;
            } else if (tracing(c)) {
                debug_write_line("    Attempt to expand template failed\n");
            }
        }
        d.ld_l++;
        if (produced) {
            if (c != nullptr) c->mm_via_alias = 1;
            return true;
        }
        if (d.ld_k != 0) continue;
        return false;
    }
}

// The item as a member text. The scanner wrote it in 16-byte blocks: it is copied, and then
// read by the caller's checks, in the same ones, so no read waits on a split store.
void take_item(vstring *to, const bigvstring &item) {
    if (item.length > 0 && item.length <= vstring::capacity) {
        orve::copy_in_blocks(to->body, sizeof to->body, item.body, sizeof item.body, static_cast<size_t>(item.length));
        to->length = item.length;
    } else {
        orve::cs_set(to, item.body, item.length);
    }
}

bool too_long(mm_context *c, const char *text, int32_t length) {
    if (length <= MM_ALIAS_MEMBER_LENGTH) return false;
    if (tracing(c))
        debug_write_line("    Member longer than %d characters skipped: %.*s...\n", MM_ALIAS_MEMBER_LENGTH, 64, text);
    return true;
}

} // namespace

void mm_alias_catsubaddress(vstring *addrresult, const char *ptr, int32_t length, const vstring *mbox_subaddress) {
    catsubaddress(addrresult, ptr, length, mbox_subaddress);
}

bool mm_alias_catsubaddress_fits(vstring *addrresult, const char *ptr, int32_t length,
                                 const vstring *mbox_subaddress) {
    return catsubaddress(addrresult, ptr, length, mbox_subaddress);
}

namespace {

// The end of the list file: the URL context is closed and the index cleared; false.
bool list_ended(mm_context *c, int32_t *alias_index) {
    mmc_close_url(c, *alias_index, mm_url_same);
    *alias_index = 0;
    return false;
}

// The next item of the list file; at its end the URL context is closed and the index cleared.
// `inline_step` takes the item logic inline rather than through next_file_item.
template <bool inline_step = false>
inline bool file_item(mm_context *c, int32_t *alias_index, bigvstring *line, int32_t *lineptr, bigvstring *item) {
    if (inline_step ? file_item_step(c, *alias_index, line, lineptr, item)
                    : next_file_item(c, *alias_index, line, lineptr, item))
        return true;
    return list_ended(c, alias_index);
}

// The members of the list file in order, as written, those over 256 characters skipped with a
// trace; each goes to `each` until it returns true (the list stays open) or the list ends (it
// is closed and the index cleared). With a `whole` test, a fresh line that is whole, ends in no
// backslash and could be a member is first offered to it as read: it may decide the line
// (true: the walk stops there, false: the line is done) or leave it to the scan (nullopt).
// Not while tracing, so that every member is traced as scanned.
template <bool inline_step, class Each, class Whole = std::nullptr_t>
inline bool each_list_member(mm_context *c, int32_t *alias_index, bigvstring *line, int32_t *lineptr, Each &&each,
                             Whole &&whole = nullptr) {
    for (;;) {
        if constexpr (!std::is_same_v<std::decay_t<Whole>, std::nullptr_t>) {
            if (*lineptr > line->length) {
                if (!read_list_line(c, *alias_index, line)) return list_ended(c, alias_index);
                *lineptr = 1;
                const int32_t n = line->length;
                if (n > 0 && n <= MM_ALIAS_MEMBER_LENGTH && line->body[n - 1] != '\\' &&
                    !partial_line(file_context(*alias_index)) && !tracing(c)) {
                    const std::optional<bool> decided = whole(*line);
                    if (decided.has_value()) {
                        *lineptr = n + 1;
                        if (*decided) return true;
                        continue;
                    }
                }
            }
        }
        bigvstring item;
        item.length = 0;
        if (!file_item<inline_step>(c, alias_index, line, lineptr, &item)) return false;
        if (tracing(c)) debug_write_line("    File address: %.*s\n", item.length, item.body);
        if (too_long(c, item.body, item.length)) continue;
        if (each(item)) return true;
    }
}

} // namespace

// Out of line: taken into mmc_next_user, it made that walk slower.
__attribute__((noinline)) bool mm_alias_next_list_member(vstring *addr, mm_context *c, int32_t *alias_index,
                                                         bigvstring *alias_line, int32_t *alias_lineptr) {
    addr->length = 0;
    return each_list_member<false>(c, alias_index, alias_line, alias_lineptr, [addr](const bigvstring &item) {
        take_item(addr, item);
        return true;
    });
}

bool mm_alias_find_list_member(mm_context *c, int32_t *alias_index, bigvstring *alias_line, int32_t *alias_lineptr,
                               mm_alias_member_test test, const void *arg) {
    return each_list_member<true>(
        c, alias_index, alias_line, alias_lineptr,
        [test, arg](const bigvstring &item) { return test(item, false, arg) == mm_alias_member_verdict::matches; },
        [test, arg](const bigvstring &text) -> std::optional<bool> {
            const mm_alias_member_verdict v = test(text, true, arg);
            if (v == mm_alias_member_verdict::scan) return std::nullopt;
            return v == mm_alias_member_verdict::matches;
        });
}

void mm_alias_take_member(vstring *member, const bigvstring &item) {
    take_item(member, item);
}

bool mmc_next_user(vstring *addr, vstring *pat_addr, uint32_t *alias_entry, uint32_t *alias_last,
                   mm_context *c, int32_t *alias_index, mm_alias_using *alias_using, bigvstring *alias_line,
                   int32_t *alias_lineptr, const vstring *mbox_subaddress, mm_alias_arguments *a,
                   mm_sieve **sieve, int32_t check_mail_off) {
    const mm_master_record *m = mm_master_table;
    if (pat_addr != nullptr) pat_addr->length = 0;
    if (a != nullptr) a->must_mod_pending = a->holdit_overlay = 0;
    const bool templated = mbox_subaddress != nullptr && mbox_subaddress->length >= 0;
    for (;;) {
        addr->length = 0;
        bigvstring item;
        item.length = 0;
        const char *kind = nullptr;
        if (*alias_using == mm_using_ldap) {
            bool from_list = false;
            vstring cand;
            cand.length = 0;
            if (*alias_index < 1 || *alias_index > MM_URL_CONTEXTS ||
                !next_ldap(&cand, c, *alias_index, alias_lineptr, mbox_subaddress, a, sieve, &from_list)) {
                if (*alias_index >= 1 && *alias_index <= MM_URL_CONTEXTS) {
                    if (*alias_lineptr >= 0) close_nested(c, alias_lineptr);
                    mmc_close_url(c, *alias_index, mm_url_same);
                }
                *alias_index = 0;
                return false;
            }
            if (too_long(c, cand.body, cand.length)) continue;
            if (from_list) {
                if (!mm_alias_catsubaddress_fits(addr, cand.body, cand.length, mbox_subaddress)) {
                    too_long(c, cand.body, MM_ALIAS_MEMBER_LENGTH + 1);
                    continue;
                }
            } else {
                *addr = cand;
            }
        } else if (*alias_using == mm_using_file && !templated) {
            if (!mm_alias_next_list_member(addr, c, alias_index, alias_line, alias_lineptr)) return false;
        } else {
            bool got = false;
            if (*alias_using == mm_using_file) {
                kind = "File";
                got = file_item(c, alias_index, alias_line, alias_lineptr, &item);
            } else if (*alias_using == mm_using_pool) {
                kind = "Pool";
                if (m != nullptr && *alias_entry < *alias_last && *alias_entry >= 1 &&
                    *alias_entry <= static_cast<uint32_t>(m->alias_member_use)) {
                    vstring v;
                    mm_get_pool_string(&v, m->alias_member[*alias_entry - 1]);
                    biginitstring(&item, v.body, v.length);
                    ++*alias_entry;
                    got = true;
                }
            } else {
                kind = "Line";
                got = mmc_bigget_url_string(c, 0, false, &item, MM_URL_MAX, ',', alias_line, alias_lineptr, true);
            }
            if (!got) return false;
            if (tracing(c))
                debug_write_line(templated ? "    Initial %s address: %.*s\n" : "    %s address: %.*s\n",
                                 templated ? (kind[0] == 'F' ? "file" : kind[0] == 'P' ? "pool" : "line") : kind,
                                 item.length, item.body);
            if (too_long(c, item.body, item.length)) continue;
            if (!templated) {
                take_item(addr, item);
            } else {
                if (pat_addr != nullptr) take_item(pat_addr, item);
                // The scanner just wrote the item in 16-byte blocks: it is read in the same ones.
                if (!catsubaddress(addr, item.body, item.length, mbox_subaddress, sizeof item.body)) {
                    too_long(c, item.body, MM_ALIAS_MEMBER_LENGTH + 1);
                    continue;
                }
            }
        }
        if (m != nullptr && check_mail_off != 0) {
            const vstring &off = check_mail_off > 0 ? m->mail_off : m->post_off;
            if (off.length > 0 && vstringfind(addr, &off, 1) > 0) continue;
        }
        if (a != nullptr && addr->length > 1 && addr->body[0] == ':') {
            std::memmove(addr->body, addr->body + 1, static_cast<size_t>(addr->length - 1));
            addr->length--;
            a->must_mod_pending = 1;
        }
        return true;
    }
}
