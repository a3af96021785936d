/* urls.cpp - URL contexts, their free lists, and the openers and readers of each scheme.
 *
 * Holds mm_url_contexts and mm_url_lists (under mm_url_mutex, defined by start-up). Functions: see urls.h.
 * Status codes: open 1/0/-1/-2/-3/-4, read 1/0/-1/-2/2 (urls.h).
 * Limits: URLs of 1024 characters (a longer one, or an LDAP URL that its added attributes
 * and scope would make longer, is refused with -1, never cut); identifiers, addresses and file
 * names of 256.
 * Traps: a context found in use on a free list stops the process (fatal path). Every
 * released pointer is cleared, so a second release does nothing. The alias cache's use
 * count of a shared result is lowered by the alias layer's routine (urlseams).
 */
#include "rewrite/urls.h"

#include "config/context.h"
#include "config/master.h"
#include "core/fatal.h"
#include "core/lists.h"
#include "core/blockcopy.h"
#include "core/vstring.h"
#include "encoding/encdec.h"
#include "net/wqx_socket.h"
#include "os/filename.h"
#include "os/os_mutexes.h"
#include <orve/os_environment.h>
#include "os/osfile.h"
#include "os/tailor.h"
#include "os/trace.h"
#include "rewrite/urlseams.h"
#include "rewrite/urltemplate.h"

#include <arpa/inet.h>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <netinet/in.h>
#include <string>
#include <strings.h>

// Slot 0 is never handed out. Index 0 means "no context" in the list heads, in url_next and in the
// callers' uind, which is why the array has one element more than MM_URL_CONTEXTS.
mm_url_context_type mm_url_contexts[MM_URL_CONTEXTS + 1];
// One free list head for each type. A context closed with mm_url_none goes to the untyped list,
// one closed with mm_url_same goes to the list of the type it had, and mmc_find_url prefers a list
// that matches.
int32_t mm_url_lists[MM_URL_TYPES];
// mm_url_mutex is defined by start-up (config/init.cpp), which creates it with the other
// configuration mutexes before threads run.

namespace {

// Code of the fatal stop for corrupt free lists.
constexpr int URL_FATAL_LISTS = 1;
constexpr int32_t URL_MAX = 1024;
constexpr int MESSAGE_ENTRY = LDAP_RES_SEARCH_ENTRY;
bool mutex_made = false;

// A missing context counts as level 0, so callers that work without one pass null and stay silent.
int debug_level(const mm_context *c) {
    return c != nullptr ? c->mm_context_debug : 0;
}

void trace(const mm_context *c, int above, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Writes only when the level is greater than `above`. With -1 the text is written even at level 0
// or without a context, which the corrupt-list stop in mmc_find_url relies on.
void trace(const mm_context *c, int above, const char *fmt, ...) {
    if (debug_level(c) <= above) return;
    va_list ap;
    va_start(ap, fmt);
    debug_vwrite_text(fmt, ap);
    va_end(ap);
}

// Turns a caller's index into a context, or null when it is out of range or the slot is not in
// use. mmc_read_url depends on this to answer -1 rather than read a slot that has been closed.
mm_url_context_type *held(int32_t uind) {
    if (uind < 1 || uind > MM_URL_CONTEXTS) return nullptr;
    mm_url_context_type *u = &mm_url_contexts[uind];
    return u->url_inuse ? u : nullptr;
}

// The length is tested first because the text is counted, not necessarily terminated; strncasecmp
// then looks at no more than the prefix length. Scheme names match in either case.
bool prefix(const char *text, int32_t len, const char *p) {
    const auto n = static_cast<int32_t>(strlen(p));
    return len >= n && strncasecmp(text, p, static_cast<size_t>(n)) == 0;
}

// Cuts the text at URL_MAX and treats a negative length as empty. The move allows `text` to
// overlap the target, and the terminator at body[len] means the body must hold more than URL_MAX
// bytes.
void set_big(bigvstring *s, const char *text, int32_t len) {
    if (len > URL_MAX) len = URL_MAX;
    if (len < 0) len = 0;
    memmove(s->body, text, static_cast<size_t>(len));
    s->length = len;
    s->body[len] = '\0';
}

// Appends what still fits and drops the rest without notice. No terminator is written, so a line
// built this way must be read by its length.
void append_big(bigvstring *s, const char *text, int32_t len) {
    int32_t room = URL_MAX - s->length;
    if (len > room) len = room;
    if (len <= 0) return;
    memcpy(s->body + s->length, text, static_cast<size_t>(len));
    s->length += len;
}

void append_char(bigvstring *s, char c) {
    if (s->length < URL_MAX) s->body[s->length++] = c;
}

// Clears the state of a type before a context takes it.
void clear_state(mm_url_context_type *u, mm_url_types type) {
    // This wipes pointers without freeing them, so release() has to run first while url_type still
    // names the old scheme.
    memset(&u->u, 0, sizeof u->u);
    // Zero is a valid descriptor. Without the -1, a context closed before its socket is made would
    // have descriptor 0 closed by release().
    if (type == mm_url_http) u->u.http_data.hsd = -1;
    u->url_type = type;
}

void release_ldap(mm_url_ldap_data *d) {
    if (d->ld_attr != nullptr) ldap_memfree(d->ld_attr);
    d->ld_attr = nullptr;
    // The 0 tells the LDAP library to free only the walking structure and not the buffer, which
    // belongs to the message. The message itself is freed further down, after everything that
    // refers to it.
    if (d->ld_ber != nullptr) ber_free(d->ld_ber, 0);
    d->ld_ber = nullptr;
    if (d->ld_vals != nullptr) ldap_value_free(d->ld_vals);
    d->ld_vals = nullptr;
    // A result shared with the alias cache is not ours to free: its use is given back instead, and
    // ld_result is merely cleared. Calling ldap_msgfree here as well would pull the message away
    // from its other users.
    if (d->ld_duplicate != nullptr) {
        url_release_alias_result(d->ld_duplicate);
        d->ld_duplicate = nullptr;
    } else if (d->ld_result != nullptr) {
        ldap_msgfree(d->ld_result);
    }
    d->ld_result = nullptr;
    d->ld_e = nullptr;
    for (char ***v : {&d->ld_list_url1_vals, &d->ld_list_url2_vals, &d->ld_list_dn_vals,
                      &d->ld_list_rfc822_vals, &d->ld_uid_vals, &d->ld_forw_rfc822_vals}) {
        if (*v != nullptr) ldap_value_free(*v);
        *v = nullptr;
    }
    if (d->ld_op != nullptr) LdPool_DeleteOp(d->ld_op);
    d->ld_op = nullptr;
}

// Frees what the current scheme holds but leaves url_type alone. mmc_close_url therefore calls it
// before any change of type; with the new type already set, the wrong member of the union would be
// read.
void release(mm_url_context_type *u) {
    switch (u->url_type) {
    case mm_url_file:
        close_file_stack(&u->u.file_data.file_stack);
        break;
    case mm_url_ldap:
        release_ldap(&u->u.ldap_data);
        break;
    case mm_url_ssr:
        if (u->u.ssr_data.filter != nullptr) url_filter_dispose(u->u.ssr_data.filter);
        u->u.ssr_data.filter = nullptr;
        u->u.ssr_data.filter_position = nullptr;
        break;
    case mm_url_mailto:
        da_dispose_chunk_list(&u->u.mailto_data.first);
        u->u.mailto_data.last = nullptr;
        u->u.mailto_data.middle = nullptr;
        u->u.mailto_data.middle_position = 0;
        break;
    case mm_url_data:
        dispose_bigvstringl_list(&u->u.data_data.data);
        break;
    case mm_url_http:
        if (u->u.http_data.hsd != -1) wqx_close(u->u.http_data.hsd);
        u->u.http_data.hsd = -1;
        dispose_bigvstringl_list(&u->u.http_data.hbuf);
        break;
    default:
        break;
    }
}

// ----- LDAP positioning -----

// Finds, from the current attribute walk of ld_e on, the next attribute with values.
bool next_attribute(mm_context *c, mm_url_ldap_data *d, bool first) {
    // On success the attribute name and its values belong to the context, and the 1-based counters
    // ld_i (value) and ld_j (character offset) are put back to the start. On false, ld_ber may
    // still be set, and the caller has to free it before starting on another entry.
    for (;;) {
        char *attr = nullptr;
        const int rc = first ? LdPool_First_Attribute(d->ld_e, &d->ld_ber, &attr)
                             : LdPool_Next_Attribute(d->ld_e, d->ld_ber, &attr);
        first = false;
        if (rc != 0) return false;
        char **vals = nullptr;
        // An attribute without values is freed and passed over, so that a positioned context has
        // at least one value to return.
        if (LdPool_Get_Values(d->ld_e, attr, &vals) != 0 || vals == nullptr || vals[0] == nullptr) {
            trace(c, 2, "  Attribute contained no data\n");
            if (vals != nullptr) ldap_value_free(vals);
            ldap_memfree(attr);
            continue;
        }
        trace(c, 2, "  Working on attribute '%s'\n", attr);
        d->ld_attr = attr;
        d->ld_vals = vals;
        d->ld_i = 1;
        d->ld_j = 1;
        return true;
    }
}

// Positions on the first value of the first entry (from `e`) that has one.
bool first_value_from(mm_context *c, mm_url_ldap_data *d, LDAPMessage *e) {
    // Each entry needs its own attribute walk, so ld_ber is freed and cleared before the next
    // entry is tried. When no entry has a value, ld_e and ld_ber are both null, but ld_result is
    // left for the caller to free.
    while (e != nullptr) {
        d->ld_e = e;
        if (next_attribute(c, d, true)) return true;
        if (d->ld_ber != nullptr) ber_free(d->ld_ber, 0);
        d->ld_ber = nullptr;
        LDAPMessage *next = nullptr;
        LdPool_Next_Entry(e, &next);
        if (next != nullptr) trace(c, 2, "  Moving to next entry.\n");
        e = next;
    }
    d->ld_e = nullptr;
    return false;
}

// Asynchronous mode: fetches result messages until one holds an entry with a value.
// 1 positioned; 0 no more results; -2 the fetch failed (code in *err).
int fetch_next_result(mm_context *c, mm_url_ldap_data *d, int *err) {
    // Each round asks for one message with the full time-out, so the limit applies to a single
    // fetch and not to the whole search. Messages whose entries hold no values are freed and the
    // loop goes on.
    for (;;) {
        timeval tv = url_ldap_timeout();
        LDAPMessage *msg = nullptr;
        *err = 0;
        const int type = LdPool_Result(d->ld_op, 0, &tv, &msg, err);
        trace(c, 2, "  Result status %d error %d.\n", type, *err);
        // An entry message is used even when an error code comes with it; with another message
        // type the code means failure.
        if (type == LDPOOL_FAILED || type == LDPOOL_TIMED_OUT || (*err != 0 && type != MESSAGE_ENTRY)) {
            if (msg != nullptr) ldap_msgfree(msg);
            // A failure that brought no code of its own gets one here, so callers have something
            // to print and to compare with LDAP_NO_SUCH_OBJECT.
            if (*err == 0) *err = type == LDPOOL_TIMED_OUT ? LDAP_TIMEOUT : LDAP_OTHER;
            return -2;
        }
        if (type != MESSAGE_ENTRY) {
            if (msg != nullptr) ldap_msgfree(msg);
            trace(c, 2, "  No more results to return.\n");
            return 0;
        }
        d->ld_result = msg;
        LDAPMessage *e = nullptr;
        LdPool_First_Entry(msg, &e);
        if (first_value_from(c, d, e)) return 1;
        ldap_msgfree(d->ld_result);
        d->ld_result = nullptr;
    }
}

// After the current value: the next value, attribute, entry or result. -2 on a failed fetch.
int advance_value(mm_context *c, mm_url_context_type *u) {
    mm_url_ldap_data *d = &u->u.ldap_data;
    // The value list ends with a null. With two values, ld_i goes from 1 to 2 and vals[1] is the
    // next value; then it goes to 3, vals[2] is null, and the set is finished.
    ++d->ld_i;
    d->ld_j = 1;
    if (d->ld_vals[d->ld_i - 1] != nullptr) return 1;
    trace(c, 2, "  Finished with value set.\n");
    ldap_value_free(d->ld_vals);
    d->ld_vals = nullptr;
    ldap_memfree(d->ld_attr);
    d->ld_attr = nullptr;
    // The old values and name were freed above because next_attribute overwrites both pointers on
    // success.
    if (next_attribute(c, d, false)) return 1;
    if (d->ld_ber != nullptr) ber_free(d->ld_ber, 0);
    d->ld_ber = nullptr;
    LDAPMessage *next = nullptr;
    LdPool_Next_Entry(d->ld_e, &next);
    if (next != nullptr) {
        trace(c, 2, "  Moving to next entry.\n");
        if (first_value_from(c, d, next)) return 1;
    }
    trace(c, 2, "  No more entries.\n");
    // All entries of this message are used up. Clearing ld_result here is what makes the next
    // read_ldap report the end, unless the asynchronous branch below finds another message.
    if (d->ld_duplicate != nullptr) {
        url_release_alias_result(d->ld_duplicate);
        d->ld_duplicate = nullptr;
    } else {
        ldap_msgfree(d->ld_result);
    }
    d->ld_result = nullptr;
    d->ld_e = nullptr;
    if ((u->url_flags & MM_URL_LDAP_ASYNC) && d->ld_op != nullptr) {
        trace(c, 2, "  Moving to next result.\n");
        int err = 0;
        const int r = fetch_next_result(c, d, &err);
        if (r == -2) {
            trace(c, 1, "  Result fetch failed: %s (%d)\n", ldap_err2string(err), err);
            return -2;
        }
    }
    // Reaching the end is also answered with 1, because the line that the caller has just built is
    // still to be delivered. Exhaustion shows only on the following read.
    return 1;
}

int read_ldap(mm_context *c, mm_url_context_type *u, bigvstring *line) {
    mm_url_ldap_data *d = &u->u.ldap_data;
    if (d->ld_result == nullptr || d->ld_vals == nullptr) {
        trace(c, 2, "  No more result to return\n");
        return 0;
    }
    // ld_k is 1 after the open, so the first read gives "[dn]" alone and leaves the position as it
    // was; the next read gives the first value as "[attribute] value". When the DN cannot be had,
    // the bracket already written serves for the attribute name.
    if (u->url_flags & MM_URL_LDAP_DN_MODE) {
        append_char(line, '[');
        if (d->ld_k) {
            d->ld_k = 0;
            char *dn = nullptr;
            if (LdPool_Get_DN(d->ld_e, &dn) == 0) {
                append_big(line, dn, static_cast<int32_t>(strlen(dn)));
                append_char(line, ']');
                ldap_memfree(dn);
                return 1;
            }
        }
        append_big(line, d->ld_attr, static_cast<int32_t>(strlen(d->ld_attr)));
        append_big(line, "] ", 2);
    }
    const char *v = d->ld_vals[d->ld_i - 1];
    trace(c, 2, "  Working on value %d, offset %d\n", d->ld_i, d->ld_j);
    const auto vlen = static_cast<int32_t>(strlen(v));
    // A value that holds line breaks is delivered over several reads, with ld_j keeping the
    // offset. For "a\r\nb" the first read returns "a" and sets ld_j to 4, and the second returns
    // "b". A break at the very end of a value gives no extra empty line.
    int32_t j = d->ld_j - 1;
    bool newline = false;
    for (; j < vlen; ++j) {
        if (v[j] == '\n') {
            newline = true;
            ++j;
            break;
        }
        if (v[j] != '\r') append_char(line, v[j]);
    }
    if (newline && j < vlen) {
        d->ld_j = j + 1;
        return 1;
    }
    const int r = advance_value(c, u);
    // The position has already left the old message by now. The finished line is dropped so that
    // the failure is reported on this read and not taken for a normal end.
    if (r == -2) {
        line->length = 0;
        return -2;
    }
    return 1;
}

// ----- the schemes -----

int take_context(mm_context *c, mm_url_types type, int32_t flags, int32_t *uind) {
    const int32_t i = mmc_find_url(c, type);
    if (i == 0) {
        trace(c, 1, "  Cannot find an unused URL context\n");
        *uind = 0;
        return -3;
    }
    // Despite its name, this call with a real type does not free the slot: it releases leftovers,
    // sets the type and marks the context as in use. The flags are stored only after it.
    mmc_close_url(c, i, type);
    mm_url_contexts[i].url_flags = flags;
    *uind = i;
    return 1;
}

// Closing with mm_url_none releases whatever the opener had set up so far and puts the slot on the
// untyped list. Zeroing the index keeps the caller from reading a slot that another thread may
// take.
void free_context(mm_context *c, int32_t *uind) {
    mmc_close_url(c, *uind, mm_url_none);
    *uind = 0;
}

// The identifier of an ssr:/ssrd: URL after its scheme.
int32_t ssr_identifier_start(const char *s, int32_t len, const char *scheme) {
    const auto n = static_cast<int32_t>(strlen(scheme));
    const std::string local = std::string(scheme) + "//localhost/";
    if (len > n + 2 && strncmp(s + n, "///", 3) == 0) return n + 3;
    if (prefix(s, len, local.c_str())) return static_cast<int32_t>(local.size());
    if (len >= n + 2 && strncmp(s + n, "//", 2) == 0) return n + 2;
    return n;
}

int open_ssr(mm_context *c, int32_t *uind, const bigvstring *url, int32_t flags, bool by_id) {
    trace(c, 1, by_id ? "Determined to be a SSRD URL.\n" : "Determined to be a SSR URL.\n");
    const int32_t start = ssr_identifier_start(url->body, url->length, by_id ? "ssrd:" : "ssr:");
    int32_t idlen = url->length - start;
    if (idlen > MM_URL_ITEM_MAX) idlen = MM_URL_ITEM_MAX;
    char id[MM_URL_ITEM_MAX + 1];
    memcpy(id, url->body + start, static_cast<size_t>(idlen));
    id[idlen] = '\0';
    trace(c, 1, "  Identifier: %.*s\n", idlen, id);
    int r = take_context(c, mm_url_ssr, flags, uind);
    if (r < 0) return r;
    mm_url_ssr_data *d = &mm_url_contexts[*uind].u.ssr_data;
    int32_t ld_err = 0;
    const int32_t status =
        by_id ? url_filter_get_ssr(id, idlen, &d->filter, &d->filter_len, nullptr, &ld_err,
                                   debug_level(c) > 2 ? 1 : 0)
              : url_filter_get_ssr_direct(id, &d->filter, &d->filter_len, nullptr, &ld_err);
    if ((status & 0xff) < 128 && d->filter != nullptr) {
        trace(c, 1, "Filter successfully obtained.\n");
        d->filter_position = d->filter;
        return 1;
    }
    // From here on `d` points into a slot that is free again, so only the local status and ld_err
    // may be used.
    free_context(c, uind);
    if (status == URL_SSR_NO_FILTER) {
        trace(c, 1, "No such filter file.\n");
        return 0;
    }
    trace(c, 1, "Error getting filter, status = %d %d.\n", status, ld_err);
    return -1;
}

// The context index travels through the void pointer as a plain integer, put there by open_mailto.
// Nothing is dereferenced, and both casts must stay in step.
int32_t add_line_callback(void *pcontext1, vstring *address) {
    return mmc_open_url_add_line(static_cast<int32_t>(reinterpret_cast<intptr_t>(pcontext1)), address);
}

int open_mailto(mm_context *c, int32_t *uind, const bigvstring *url, int32_t flags, bool scheme) {
    trace(c, 1, "  MAILTO URL identified\n");
    // 7 is the length of "mailto:". Without a scheme the whole text is the address.
    const int32_t start = scheme ? 7 : 0;
    int32_t alen = url->length - start;
    if (alen > MM_URL_ITEM_MAX) alen = MM_URL_ITEM_MAX;
    if (alen <= 0) {
        trace(c, 1, "  No address present in mailto: URL\n");
        *uind = 0;
        return -1;
    }
    vstring address{};
    memcpy(address.body, url->body + start, static_cast<size_t>(alen));
    address.length = alen;
    int r = take_context(c, mm_url_mailto, flags, uind);
    if (r < 0) return r;
    mm_url_mailto_data *d = &mm_url_contexts[*uind].u.mailto_data;
    if (flags & MM_URL_MAILTO_NO_EXPAND) {
        mmc_open_url_add_line(*uind, &address);
        // `middle` is the read position and can be set only after a line has been written, because
        // the list has no first chunk before that.
        d->middle = d->first;
        d->middle_position = DA_CHUNK_START;
        return 1;
    }
    // The length now carries an option for url_expand_alias on top of the character count, so
    // address.length must not be used as a size after this line.
    address.length += URL_FULL_EXPANSION;
    const int32_t count = url_expand_alias(c, &address, reinterpret_cast<void *>(static_cast<intptr_t>(*uind)),
                                           add_line_callback);
    if (count > 0) {
        d->middle = d->first;
        d->middle_position = DA_CHUNK_START;
        return 1;
    }
    // An expansion that gave no lines is "not found" (0), a negative count is an error (-1), and
    // in both cases the context and any lines already added are released.
    free_context(c, uind);
    return count == 0 ? 0 : -1;
}

// The first ',' outside double quotes, or -1.
int32_t comma_outside_quotes(const char *s, int32_t len) {
    // Quotes matter because a parameter may hold a comma: in data:text/plain;charset="a,b",hi the
    // comma inside the quotes is passed over and the one before "hi" is returned.
    bool quoted = false;
    for (int32_t i = 0; i < len; ++i) {
        if (s[i] == '"') quoted = !quoted;
        if (s[i] == ',' && !quoted) return i;
    }
    return -1;
}

int open_data(mm_context *c, int32_t *uind, const bigvstring *url, int32_t flags, bool scheme) {
    trace(c, 1, "  DATA URL identified\n");
    int r = take_context(c, mm_url_data, flags, uind);
    if (r < 0) return r;
    mm_url_data_data *d = &mm_url_contexts[*uind].u.data_data;
    d->data = orve::new_clear_bigvstringl();
    d->data_position = 0;
    bigvstring *node = &d->data->val;
    int32_t start = 0;
    bool base64 = false;
    if (scheme) {
        const int32_t comma = comma_outside_quotes(url->body, url->length);
        // Without a comma there is no media type, and everything after "data:" (5 characters) is
        // the content.
        if (comma < 0) {
            start = 5;
        } else {
            start = comma + 1;
            // In "data:;base64,SGk=" the comma is at 12, the 7 characters before it are ";base64",
            // and the content from 13 on decodes to "Hi". The test on 7 keeps the comparison
            // inside the text.
            base64 = comma >= 7 && strncmp(url->body + comma - 7, ";base64", 7) == 0;
        }
    }
    set_big(node, url->body + start, url->length - start);
    // The content is decoded one way or the other, not both: base64 text does not go through
    // percent decoding.
    if (base64) {
        encdec_one(false, ce_base64, node, 0, false);
    } else {
        mm_url_percent_decode(node);
    }
    return 1;
}

int open_http(mm_context *c, int32_t *uind, const bigvstring *url, int32_t flags, bool scheme) {
    trace(c, 1, "  HTTP URL identified\n");
    *uind = 0;
    int32_t start = 0;
    if (scheme) {
        // Five characters of "http:", two slashes and at least two more characters are required.
        if (url->length < 9 || strncmp(url->body + 5, "//", 2) != 0) {
            trace(c, 1, "  Invalid URL syntax\n");
            return -1;
        }
        start = 7;
    }
    const std::string rest(url->body + start, static_cast<size_t>(url->length - start));
    // When there is no slash, find gives npos and substr takes the whole rest. The same holds for
    // the colon below, so "host", "host/path" and "host:80/path" all give the host.
    const std::string server = rest.substr(0, rest.find('/'));
    const size_t colon = server.find(':');
    const std::string host = server.substr(0, colon);
    if (host.empty()) {
        trace(c, 1, "  No server name present in http: URL\n");
        return -1;
    }
    int port = MM_URL_HTTP_PORT;
    if (colon != std::string::npos) {
        const std::string p = server.substr(colon + 1);
        char *end = nullptr;
        const long v = strtol(p.c_str(), &end, 10);
        // The end pointer must have reached the end of the text, so "80x" is refused. A number too
        // large for long comes back as the largest long and fails the range test.
        if (p.empty() || *end != '\0' || v <= 0 || v > 65535) {
            trace(c, 1, "  Invalid http port %.*s specified\n", static_cast<int>(p.size()), p.c_str());
            return -1;
        }
        port = static_cast<int>(v);
    }
    in_addr addr{};
    if (inet_pton(AF_INET, host.c_str(), &addr) == 1) {
        addr.s_addr = wqx_inet_addr(host.c_str());
    } else {
        int err = 0;
        hostent *h = wqx_gethostbyname(host.c_str(), &err);
        if (h == nullptr || h->h_addr_list[0] == nullptr) {
            trace(c, 1, "  Attempt to resolve http server %s failed with error %d\n", host.c_str(), err);
            return -1;
        }
        memcpy(&addr, h->h_addr_list[0], sizeof addr);
    }
    // The context is taken only after the name, port and address have been worked out, so the
    // returns above have nothing to free.
    int r = take_context(c, mm_url_http, flags, uind);
    if (r < 0) return r;
    mm_url_http_data *d = &mm_url_contexts[*uind].u.http_data;
    d->hsd = wqx_socket(AF_INET, SOCK_STREAM, 0);
    if (d->hsd < 0) {
        // Any negative answer is turned into -1, the one value that release() takes to mean "no
        // socket". A good socket is kept in the context so that free_context closes it.
        d->hsd = -1;
        trace(c, 1, "  Unable to get socket for HTTP URL\n");
        free_context(c, uind);
        return -3;
    }
    wqx_set_timeout(d->hsd, MM_URL_HTTP_TIMEOUT);
    trace(c, 1, "  Connecting to http server %s on port %d\n", host.c_str(), port);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr = addr;
    if (wqx_connect(d->hsd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        trace(c, 1, "  Unable to connect to http server\n");
        free_context(c, uind);
        return -2;
    }
    // No request is defined for this scheme: the open ends here, as for an unknown URL.
    trace(c, 1, "  Unrecognized URL type in: %.*s\n", url->length, url->body);
    free_context(c, uind);
    return -1;
}

// Finds ".." only as a whole path component. "a/../b" matches at i = 2, between two slashes, while
// "a..b" does not. The test for the end of the text comes before s[i + 2] is read.
bool has_dotdot(const char *s, int32_t len) {
    for (int32_t i = 0; i + 1 < len; ++i) {
        if (s[i] == '.' && s[i + 1] == '.' && (i == 0 || s[i - 1] == '/') &&
            (i + 2 == len || s[i + 2] == '/'))
            return true;
    }
    return false;
}

int open_file(mm_context *c, int32_t *uind, const bigvstring *url, int32_t flags, bool scheme) {
    trace(c, 1, "Determined to be a file URL.\n");
    *uind = 0;
    vstring name{};
    if (scheme) {
        // Decoding comes before the name is stripped and checked, so that "%2e%2e" is seen as ".."
        // by has_dotdot and "%00" as the zero byte that memchr looks for.
        bigvstring decoded = *url;
        mm_url_percent_decode(&decoded);
        int32_t start = 0, rest = 0;
        mm_url_strip_file(decoded.body, decoded.length, &start, &rest);
        if (rest > MM_URL_ITEM_MAX) rest = MM_URL_ITEM_MAX;
        memcpy(name.body, decoded.body + start, static_cast<size_t>(rest));
        name.length = rest;
    } else {
        if (url->length > MM_URL_ITEM_MAX) return -1; // names are never cut to fit
        memcpy(name.body, url->body, static_cast<size_t>(url->length));
        name.length = url->length;
    }
    trace(c, 1, "  File name: %.*s\n", name.length, name.body);
    // Such names are answered like a file that does not exist. A zero byte would end the name
    // early for any routine that takes terminated text.
    if (has_dotdot(name.body, name.length) || memchr(name.body, '\0', static_cast<size_t>(name.length)))
        return 0;
    // The check looks for a twin file whose name is this one plus the suffix and some blanks. It
    // runs before a context is taken, so the -4 return has nothing to release.
    if (flags & MM_URL_FILE_LOCK_CHECK) {
        vstring twin = name;
        const auto slen = static_cast<int32_t>(strlen(MM_URL_LOCK_SUFFIX));
        if (twin.length + slen + MM_URL_LOCK_BLANKS <= MM_URL_ITEM_MAX) {
            memcpy(twin.body + twin.length, MM_URL_LOCK_SUFFIX, static_cast<size_t>(slen));
            memset(twin.body + twin.length + slen, ' ', MM_URL_LOCK_BLANKS);
            twin.length += slen + MM_URL_LOCK_BLANKS;
            if (os_check_file(&twin) == 1) {
                trace(c, 1, "  File is locked.\n");
                return -4;
            }
        }
    }
    int r = take_context(c, mm_url_file, flags, uind);
    if (r < 0) return r;
    mm_url_context_type *u = &mm_url_contexts[*uind];
    trace(c, 1, "  Opening file %.*s\n", name.length, name.body);
    indirect_file_stack *st = &u->u.file_data.file_stack;
    os_rab rab{};
    FILE *f = nullptr;
    int e1 = 0, e2 = 0;
    const int o = os_open_file_crab(&f, &rab, &name, (flags & MM_URL_FILE_READCONFIG) ? readconfig : read_only,
                                    0, &e1, &e2);
    u->errno1 = e1;
    u->errno2 = e2;
    if (o == 1) {
        trace(c, 1, "  File URL successfully opened.\n");
        st->files[0] = f;
        st->first_ptr = nullptr;
        // `index` counts the open files, so the current one is files[index - 1] and files[index]
        // is the next free slot for an include.
        st->index = 1;
        st->names[0] = name;
        st->line_count[0] = 0;
        st->trim = 3;
        // maxind holds two things: its absolute value is the allowed depth, and a negative sign
        // means that includes are opened as configuration files. Zero allows no includes at all.
        st->maxind = (flags & MM_URL_FILE_NO_INCLUDES) ? 0
                     : (flags & MM_URL_FILE_CONFIG_INCLUDES) ? -FILE_STACK_DEPTH
                                                             : FILE_STACK_DEPTH;
        st->report = (flags & MM_URL_FILE_REPORT) != 0;
        st->report_names = (flags & MM_URL_FILE_REPORT_NAMES) != 0;
        u->u.file_data.verbatim_continues = false;
        return 1;
    }
    free_context(c, uind);
    if (o == 0) {
        trace(c, 1, "  File URL not found.\n");
        return 0;
    }
    trace(c, 1, "  File URL open error, status = %d %d.\n", e1, e2);
    return -1;
}

int32_t count_char(const char *s, int32_t len, char ch) {
    int32_t n = 0;
    for (int32_t i = 0; i < len; ++i) n += s[i] == ch;
    return n;
}

int open_ldap(mm_context *c, int32_t *uind, const bigvstring *url_in, int32_t flags, bool scheme) {
    trace(c, 1, "  LDAP URL identified\n");
    // The search URL is built whole and refused when it does not fit: a cut URL is another
    // search (its attributes, scope or the end of its filter gone).
    std::string u = scheme ? std::string() : std::string("ldap:///");
    u.append(url_in->body, static_cast<size_t>(url_in->length > 0 ? url_in->length : 0));
    if (u.find('?') == std::string::npos) u += '?';
    const size_t at = u.find('?');
    if (at + 1 == u.size() || u[at + 1] == '?') {
        std::string attrs;
        const mm_master_record *m = mm_master_table;
        if (flags & MM_URL_LDAP_DEFAULT_ATTR) {
            attrs = m != nullptr && m->ldap_default_attr.length > 0
                        ? std::string(m->ldap_default_attr.body, static_cast<size_t>(m->ldap_default_attr.length))
                        : "mail";
        } else if (flags & MM_URL_LDAP_ALIAS_ATTRS) {
            // The list is read from element 1 to 9 and ends at the first empty one. If nothing is
            // collected, the attribute part becomes "*".
            for (int i = 1; m != nullptr && i < 10 && m->ldap_mailaliaslist[i].length > 0; ++i) {
                if (!attrs.empty()) attrs += ",";
                attrs.append(m->ldap_mailaliaslist[i].body, static_cast<size_t>(m->ldap_mailaliaslist[i].length));
            }
        }
        if (attrs.empty()) attrs = "*";
        u.insert(at + 1, attrs);
    }
    if (count_char(u.data(), static_cast<int32_t>(u.size()), '?') == 1) u += "?base";
    if (u.size() > static_cast<size_t>(URL_MAX)) {
        trace(c, 1, "  LDAP URL longer than %d characters refused\n", URL_MAX);
        *uind = 0;
        return -1;
    }
    bigvstring url{};
    set_big(&url, u.data(), static_cast<int32_t>(u.size()));
    url.body[url.length] = '\0';
    int r = take_context(c, mm_url_ldap, flags, uind);
    if (r < 0) return r;
    trace(c, 1, "URL context #%d will be used\n", *uind);
    trace(c, 1, "  Performing URL search on: %s\n", url.body);
    mm_url_ldap_data *d = &mm_url_contexts[*uind].u.ldap_data;
    timeval tv = url_ldap_timeout();
    int rc;
    // The asynchronous form only starts the search and gives an operation to fetch from; the other
    // form waits and fills ld_result. Both pointers live in the context, so free_context cleans up
    // either.
    if (flags & MM_URL_LDAP_ASYNC) {
        rc = LdPool_URL_Search(mm_environment.ld_pool, url.body, 0, &d->ld_op);
    } else {
        rc = LdPool_URL_Search_ST(mm_environment.ld_pool, url.body, 0, &tv, &d->ld_result);
    }
    // A base that does not exist is an ordinary "not found" (0), while other search errors are
    // reported as -2.
    if (rc != 0) {
        trace(c, 1, "  Search failed: %s (%d)\n", ldap_err2string(rc), rc);
        free_context(c, uind);
        return rc == LDAP_NO_SUCH_OBJECT ? 0 : -2;
    }
    // The counters are 1-based, and ld_k = 1 marks the DN line as still to be given by read_ldap.
    d->ld_i = d->ld_j = d->ld_k = 1;
    if (flags & MM_URL_LDAP_ASYNC) {
        int err = 0;
        const int f = fetch_next_result(c, d, &err);
        if (f == -2) {
            trace(c, 1, "  Result fetch failed: %s (%d)\n", ldap_err2string(err), err);
            free_context(c, uind);
            return err == LDAP_NO_SUCH_OBJECT ? 0 : -2;
        }
        if (f == 1) return 1;
    } else {
        if (d->ld_result == nullptr) {
            trace(c, 1, "  Search succeeded but no result returned\n");
            free_context(c, uind);
            return 0;
        }
        LDAPMessage *e = nullptr;
        LdPool_First_Entry(d->ld_result, &e);
        if (first_value_from(c, d, e)) return 1;
    }
    trace(c, 1, "  Search succeeded but result set was empty\n");
    free_context(c, uind);
    return 0;
}

// The URL as the openers see it: quotes stripped, a tailor name replaced.
// The URL without its quotes (or a tailor name's value) in copy; false for a URL longer than
// URL_MAX, which is refused rather than cut.
bool prepare(mm_context *c, const bigvstring *url, int32_t flags, bigvstring *copy) {
    *copy = *url;
    // A pair of quotes is removed only when something stands between them, so two quotes alone are
    // left as they are. The length is judged after the removal: a quoted URL of 1026 characters
    // has 1024 inside and is accepted.
    if (copy->length < 0) copy->length = 0;
    int32_t from = 0, len = copy->length;
    if (len > 2 && copy->body[0] == '"' && copy->body[len - 1] == '"') {
        from = 1;
        len -= 2;
    }
    if (len > URL_MAX) {
        trace(c, 1, "  URL longer than %d characters refused\n", URL_MAX);
        return false;
    }
    if (from > 0) set_big(copy, url->body + from, len);
    // Only text without a colon can be a tailor name, since a colon suggests a scheme. A name that
    // is not defined stays in `copy` and is treated as the URL text itself.
    if ((flags & MM_URL_TAILOR_NAME) && copy->length >= 1 && copy->length <= MM_URL_ITEM_MAX &&
        memchr(copy->body, ':', static_cast<size_t>(copy->length)) == nullptr) {
        vstring name{}, value{};
        memcpy(name.body, copy->body, static_cast<size_t>(copy->length));
        name.length = copy->length;
        if (os_get_tailor(&name, &value) == 1) set_big(copy, value.body, value.length);
    }
    copy->body[copy->length] = '\0';
    trace(c, 1, "  URL with quotes stripped: %.*s\n", copy->length, copy->body);
    return true;
}

} // namespace

// The setting is in hundredths of a second: 250 gives 2 seconds and 50 * 10000 = 500000
// microseconds. With no master table, or a setting of zero or less, both fields are zero.
timeval url_ldap_timeout() {
    const int32_t t = mm_master_table != nullptr ? mm_master_table->ldap_timeout : 0;
    timeval tv{0, 0};
    if (t > 0) {
        tv.tv_sec = t / 100;
        tv.tv_usec = (t % 100) * 10000;
    }
    return tv;
}

// Decodes in place, which works because `out` never passes `i`. An escape without two hex digits
// is copied as it stands, so "100%" is unchanged. The output is not decoded again: "%2541" becomes
// "%41". No terminator is written after the shortened text.
void mm_url_percent_decode(bigvstring *s) {
    int32_t out = 0;
    auto hex = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    for (int32_t i = 0; i < s->length; ++i) {
        if (s->body[i] == '%' && i + 2 < s->length && hex(s->body[i + 1]) >= 0 &&
            hex(s->body[i + 2]) >= 0) {
            s->body[out++] = static_cast<char>(hex(s->body[i + 1]) * 16 + hex(s->body[i + 2]));
            i += 2;
        } else {
            s->body[out++] = s->body[i];
        }
    }
    s->length = out;
}

void mm_url_strip_file(const char *text, int32_t length, int32_t *start, int32_t *rest) {
    int32_t p = 0;
    if (prefix(text, length, "file:")) {
        p = 5;
        int32_t slashes = 0;
        while (p < length && text[p] == '/') {
            ++p;
            ++slashes;
        }
        if (slashes == 2 && length > 17 && strncmp(text + p, "localhost/", 10) == 0) {
            p += 10;
            while (p < length && text[p] == '/') ++p;
        }
        if (p > 0 && text[p - 1] == '/') --p;
    }
    *start = p;
    *rest = length - p;
}

void mm_url_init_contexts(int32_t max_urls) {
    if (!mutex_made) {
        os_create_mutex(&mm_url_mutex);
        mutex_made = true;
    }
    if (max_urls > MM_URL_CONTEXTS) max_urls = MM_URL_CONTEXTS;
    os_lock_mutex(&mm_url_mutex);
    for (int32_t t = 0; t < MM_URL_TYPES; ++t) mm_url_lists[t] = 0;
    // Counting down makes slot 1 the head, so contexts are first handed out in rising order: with
    // max_urls = 2 the list is 1, then 2. Slots above max_urls are zeroed but put on no list, so
    // they are never allocated.
    for (int32_t i = MM_URL_CONTEXTS; i >= 1; --i) {
        mm_url_context_type *u = &mm_url_contexts[i];
        // The slot is wiped without releasing anything, so this must run only while no context
        // holds files, results or sockets.
        memset(u, 0, sizeof *u);
        if (i <= max_urls) {
            u->url_next = mm_url_lists[mm_url_none];
            mm_url_lists[mm_url_none] = i;
        }
    }
    os_unlock_mutex(&mm_url_mutex);
}

void mm_url_close_all() {
    for (int32_t i = 1; i <= MM_URL_CONTEXTS; ++i)
        if (mm_url_contexts[i].url_inuse) mmc_close_url(nullptr, i, mm_url_none);
}

int32_t mmc_find_url(mm_context *context, mm_url_types new_type) {
    os_lock_mutex(&mm_url_mutex);
    int32_t list = -1;
    // The order of choice is a context last used for this type, then an untyped one, then one of
    // any other type. Only when all lists are empty does the caller get 0.
    if (new_type >= 0 && new_type < MM_URL_TYPES && mm_url_lists[new_type] != 0) {
        list = new_type;
        trace(context, 2, "  Allocating same type URL context %d\n", mm_url_lists[list]);
    } else if (mm_url_lists[mm_url_none] != 0) {
        list = mm_url_none;
        trace(context, 2, "  Allocating no type URL context %d\n", mm_url_lists[list]);
    } else {
        for (int32_t t = 0; t < MM_URL_TYPES; ++t) {
            if (mm_url_lists[t] != 0) {
                list = t;
                trace(context, 1, "  Allocating URL context %d of previous type %d\n", mm_url_lists[t], t);
                break;
            }
        }
    }
    if (list < 0) {
        os_unlock_mutex(&mm_url_mutex);
        return 0;
    }
    const int32_t i = mm_url_lists[list];
    mm_url_context_type *u = &mm_url_contexts[i];
    // A context in use on a free list would be shared by two owners. The mutex is unlocked before
    // the fatal stop so that it is not left held.
    if (u->url_inuse) {
        os_unlock_mutex(&mm_url_mutex);
        char text[64];
        snprintf(text, sizeof text, "URL context %d on free list already in use!", i);
        trace(context, -1, "%s", text);
        orve::raise_fatal(URL_FATAL_LISTS, text);
    }
    // The context is now off the lists but not yet marked as in use, and it may still have its
    // previous type. The caller has to follow with mmc_close_url and a real type, which releases
    // leftovers and sets url_inuse; until then mmc_read_url refuses the index.
    mm_url_lists[list] = u->url_next;
    u->url_next = 0;
    u->mm_context = context;
    os_unlock_mutex(&mm_url_mutex);
    return i;
}

void mmc_close_url(mm_context *context, int32_t uind, mm_url_types new_type) {
    if (uind < 1 || uind > MM_URL_CONTEXTS) return;
    mm_url_context_type *u = &mm_url_contexts[uind];
    // The function has two uses. With mm_url_none or mm_url_same it gives the context back; with
    // any other type it prepares the context for a new owner and leaves it off the lists.
    const bool freeing = new_type == mm_url_none || new_type == mm_url_same;
    trace(context, 2, "%s URL context %d, new type = %d\n", freeing ? "Closing" : "Resetting", uind,
          static_cast<int>(new_type));
    const mm_url_types type = new_type == mm_url_same ? u->url_type : new_type;
    release(u);
    // When the type stays the same, the union is not wiped. Pointers were cleared by release(),
    // but positions and counters keep their old values, so each opener has to set those it uses.
    if (type != u->url_type) clear_state(u, type);
    if (!freeing) {
        u->url_inuse = true;
        return;
    }
    // url_inuse is cleared under the mutex and before the slot is linked, since mmc_find_url
    // treats a listed context in use as corruption. Each taken context must be given back just
    // once: linking it twice would make the list loop.
    os_lock_mutex(&mm_url_mutex);
    u->url_inuse = false;
    u->mm_context = nullptr;
    u->url_next = mm_url_lists[u->url_type];
    mm_url_lists[u->url_type] = uind;
    os_unlock_mutex(&mm_url_mutex);
}

int32_t mmc_open_url(mm_context *context, int32_t *uind, const bigvstring *url, int32_t flags) {
    *uind = 0;
    trace(context, 1, "mmc_open_url called to open %.*s, flags = %d\n", url->length, url->body, flags);
    bigvstring copy{};
    // From here on the openers work on the private copy, with quotes removed and any tailor name
    // replaced; the caller's URL is not changed.
    if (!prepare(context, url, flags, &copy)) return -1;
    const char *s = copy.body;
    const int32_t n = copy.length;
    if (prefix(s, n, "ssrd:")) return open_ssr(context, uind, &copy, flags, true);
    if (prefix(s, n, "ssr:")) return open_ssr(context, uind, &copy, flags, false);
    if (prefix(s, n, "ldap:")) return open_ldap(context, uind, &copy, flags, true);
    if ((flags & MM_URL_DN_AS_LDAP) && mm_is_DN_text(s, n)) return open_ldap(context, uind, &copy, flags, false);
    if (prefix(s, n, "http:")) return open_http(context, uind, &copy, flags, true);
    // The order of these tests matters. With MM_URL_TEXT_AS_HTTP everything that reaches this line
    // is opened as HTTP, even text that begins with "mailto:", "data:" or "file:".
    if (flags & MM_URL_TEXT_AS_HTTP) return open_http(context, uind, &copy, flags, false);
    if (prefix(s, n, "mailto:")) return open_mailto(context, uind, &copy, flags, true);
    if ((flags & MM_URL_ADDRESS_AS_MAILTO) && memchr(s, '@', static_cast<size_t>(n)) != nullptr)
        return open_mailto(context, uind, &copy, flags, false);
    if (prefix(s, n, "data:")) return open_data(context, uind, &copy, flags, true);
    if (flags & MM_URL_TEXT_AS_DATA) return open_data(context, uind, &copy, flags, false);
    if (prefix(s, n, "file:")) return open_file(context, uind, &copy, flags, true);
    if (flags & MM_URL_FILE_DEFAULT) return open_file(context, uind, &copy, flags, false);
    trace(context, 1, "  Unrecognized URL type in: %.*s\n", n, s);
    return -1;
}

// The index is used without a check, so it must be that of a mailto context still in use. The
// index is also the return value, which add_line_callback hands back to the alias expansion.
int32_t mmc_open_url_add_line(int32_t uind, vstring *line) {
    mm_url_context_type *u = &mm_url_contexts[uind];
    trace(u->mm_context, 1, "mmc_open_url_add_line adding %.*s to URL %d\n", line->length, line->body, uind);
    bigvstring b{};
    set_big(&b, line->body, line->length);
    da_write_line(&u->u.mailto_data.first, &u->u.mailto_data.last, &b);
    return uind;
}

namespace {

int read_ssr(mm_url_ssr_data *d, bigvstring *line) {
    const char *end = d->filter + d->filter_len;
    const char *p = d->filter_position;
    if (p == nullptr || p >= end) return 0;
    bool quoted = false, comment = false, escaped = false;
    const char *start = p;
    // A piece ends at a line break, or, once it is longer than MM_URL_SSR_LINE, after the next
    // comma or blank outside quotes and comments. The separator stays on the piece, and a
    // backslash counts as an escape only within quotes. Text without such a place is split at
    // URL_MAX.
    while (p < end) {
        const char ch = *p++;
        if (ch == '\n') break;
        append_char(line, ch);
        if (escaped) {
            escaped = false;
        } else if (quoted) {
            if (ch == '\\') escaped = true;
            else if (ch == '"') quoted = false;
        } else if (!comment) {
            if (ch == '"') quoted = true;
            else if (ch == '#') comment = true;
            else if (line->length > MM_URL_SSR_LINE && (ch == ',' || ch == ' ' || ch == '\t')) break;
        }
        if (line->length >= URL_MAX) break;
    }
    d->filter_position = const_cast<char *>(p);
    return p > start ? 1 : 0;
}

int read_data(mm_url_data_data *d, bigvstring *line) {
    const bigvstring *v = &d->data->val;
    // Tells an empty line from the end of the data. "a\n\nb" gives "a", an empty line and "b",
    // each with 1, and then 0.
    bool consumed = false;
    while (d->data_position < v->length) {
        const char ch = v->body[d->data_position++];
        consumed = true;
        if (ch == '\n') return 1;
        if (ch != '\r' && ch != '\0') append_char(line, ch);
    }
    return consumed ? 1 : 0;
}

// Opens the include named by a verbatim line on the file stack: 2 (reported) or 0 when it
// opened, -1 when it did not and failures are reported, 1 when the line is no include.
int32_t verbatim_include(indirect_file_stack *st, bigvstring *line, mm_url_context_type *u) {
    if (line->length < 2 || line->body[0] != '<') return 1;
    const char *name = line->body + 1;
    const int32_t n = line->length - 1;
    // A name with an at sign is taken to be an address in angle brackets, and the line is returned
    // as ordinary text.
    if (memchr(name, '@', static_cast<size_t>(n)) != nullptr) return 1;
    const int32_t depth = st->index;
    if (depth < std::abs(st->maxind) && n <= vstring::capacity) {
        // The name is written into the next free slot before the open. If the open fails, `index`
        // is not raised, so the slot still counts as unused.
        vstring *slot = &st->names[depth];
        orve::cs_set(slot, name, n);
        FILE *nf = nullptr;
        int e1 = 0, e2 = 0;
        if (os_open_file(&nf, slot, st->maxind < 0 ? readconfig : read_only, 0, &e1, &e2) == 1) {
            st->files[depth] = nf;
            st->line_count[depth] = 0;
            st->index = depth + 1;
            u->errno1 = e1;
            u->errno2 = e2;
            line->length = 0;
            return st->report_names ? 2 : 0;
        }
    }
    // Without reporting, a line whose include could not be opened is skipped, since read_verbatim
    // goes on to the next line on 0. With reporting, the name replaces the line; source and target
    // overlap, hence the move.
    if (!st->report) return 0;
    memmove(line->body, name, static_cast<size_t>(n));
    line->length = n;
    return -1;
}

int32_t read_verbatim(mm_url_context_type *u, bigvstring *line) {
    indirect_file_stack *st = &u->u.file_data.file_stack;
    const bool includes = (u->url_flags & MM_URL_FILE_NO_INCLUDES) == 0;
    for (;;) {
        const int32_t depth = st->index;
        if (depth < 1 || depth > FILE_STACK_DEPTH) return 0;
        FILE *f = st->files[depth - 1];
        // Set when the last read returned only the first part of an overlong line, which makes
        // this read its continuation. The flag is cleared at once and set again only if this part
        // fills the buffer too.
        const bool continuing = u->u.file_data.verbatim_continues;
        u->u.file_data.verbatim_continues = false;
        line->length = 0;
        int ch = EOF;
        // The stream belongs to this URL context alone: its lock is taken once a line, not
        // once a character.
        if (f != nullptr) flockfile(f);
        // The length is tested before a character is fetched; the other way round, the character
        // read when the buffer is full would be lost.
        while (f != nullptr && line->length < bigvstring::capacity && (ch = getc_unlocked(f)) != EOF && ch != '\n')
            line->body[line->length++] = static_cast<char>(ch);
        if (f != nullptr) funlockfile(f);
        if (f != nullptr && ferror(f)) return -1;
        // An included file that has ended is closed and reading goes on in the file that included
        // it. The outermost file is left open for the context's release. A last line without a
        // line break has a length above 0 and is returned first.
        if (ch == EOF && line->length == 0 && !continuing) {
            if (depth == 1) return 0;
            os_close_file(st->files[depth - 1]);
            st->files[depth - 1] = nullptr;
            st->index = depth - 1;
            continue;
        }
        if (line->length == bigvstring::capacity && ch != '\n' && ch != EOF) {
            // The buffer is full, so one more character decides: a line break or the end means
            // that the line fitted exactly and is complete. Anything else is pushed back and the
            // text goes out as a piece, without being counted in line_count.
            const int next = getc(f);
            if (next != '\n' && next != EOF) {
                ungetc(next, f);
                u->u.file_data.verbatim_continues = true;
                return MM_URL_READ_PIECE;
            }
        }
        if (line->length > 0 && line->body[line->length - 1] == '\r') --line->length;
        ++st->line_count[depth - 1];
        // The tail of a split line is returned as it is; should it begin with "<", it is still not
        // taken for an include.
        if (!includes || continuing) return 1;
        pumpbigvstring(line, line);
        const int32_t inc = verbatim_include(st, line, u);
        if (inc == 0) continue;
        return inc;
    }
}

} // namespace

namespace {

// A line of a file source, the common case: read before the dispatch on the other types.
int32_t read_file_source(mm_context *c, mm_url_context_type *u, bigvstring *line, bool traced) {
    int32_t r = 0;
    if (u->url_flags & MM_URL_FILE_VERBATIM) {
        r = read_verbatim(u, line);
    } else {
        // The set starts empty. The first test has no body because, with MM_URL_FILE_NO_COMMENTS,
        // it must stay empty; otherwise it becomes the semicolon alone or the configured
        // characters.
        orve::byte_set comments{};
        if (u->url_flags & MM_URL_FILE_NO_COMMENTS) {
        } else if (u->url_flags & MM_URL_FILE_SEMICOLON) {
            comments.add(';');
        } else if (mm_master_table != nullptr) {
            // Both sets keep bit c % 32 of word c / 32: the configuration's words are the set.
            for (int w = 0; w < 8; ++w) comments.bits[w] = mm_master_table->comment_chars.bits[w];
        }
        int e1 = 0, e2 = 0;
        r = bigread_file_stack(&u->u.file_data.file_stack, &comments, line, &e1, &e2);
        // Codes are stored only when there is an error, so a clean read does not wipe those kept
        // from the open or an earlier read.
        if (e1 != 0 || e2 != 0) {
            u->errno1 = e1;
            u->errno2 = e2;
        }
    }
    if (r == 0 && traced) trace(c, 2, "  File source exhausted\n");
    return r;
}

} // namespace

int32_t mmc_read_url(int32_t uind, bigvstring *line) {
    // The readers append to the line, so it has to be empty before any of them runs. It is cleared
    // even when the index is refused.
    line->length = 0;
    mm_url_context_type *u = held(uind);
    if (u == nullptr) return -1;
    mm_context *c = u->mm_context;
    // Called once a line: the trace calls are made only when they would write.
    const bool traced = debug_level(c) > 1;
    if (traced) trace(c, 2, "mmc_read_url called; index %d; type %d\n", uind, static_cast<int>(u->url_type));
    int32_t r = 0;
    if (u->url_type == mm_url_file) {
        r = read_file_source(c, u, line, traced);
        if (r == 1 && traced) trace(c, 1, "mmc_read_url result: %.*s\n", line->length, line->body);
        return r;
    }
    switch (u->url_type) {
    case mm_url_ldap:
        r = read_ldap(c, u, line);
        break;
    case mm_url_ssr:
        r = read_ssr(&u->u.ssr_data, line);
        if (r == 0) trace(c, 2, "  SSR source exhausted\n");
        break;
    case mm_url_mailto:
        r = da_read_line(&u->u.mailto_data.middle, &u->u.mailto_data.middle_position, line) ? 1 : 0;
        if (r == 0) trace(c, 2, "  Mailto source exhausted\n");
        break;
    case mm_url_data:
        r = read_data(&u->u.data_data, line);
        if (r == 0) trace(c, 2, "  Data source exhausted\n");
        break;
    // Contexts of the remaining types have nothing to read and answer like an exhausted source.
    default:
        r = 0;
        break;
    }
    if (r == 1 && traced) trace(c, 1, "mmc_read_url result: %.*s\n", line->length, line->body);
    return r;
}

bool mm_is_DN_text(const char *s, int32_t len) {
    // Accepts a list of type=value parts separated by "," or "+". "cn=a, o=b" goes through all
    // states, passes the blank after the comma and ends in a value, so it is a DN. "cn" ends in
    // the type and "cn=a," before the next one, so both are refused; "cn=" with an empty value is
    // accepted.
    enum { before_type, in_type, after_type, in_value } state = before_type;
    int32_t type_len = 0;
    for (int32_t i = 0; i < len; ++i) {
        const char ch = s[i];
        switch (state) {
        case before_type:
            if (ch == ' ' || ch == '\t') break;
            if (ch == '=') return false;
            state = in_type;
            type_len = 1;
            break;
        case in_type:
            if (ch == ' ' || ch == '\t') {
                state = after_type;
            } else if (ch == '=') {
                if (type_len == 0) return false;
                state = in_value;
            } else {
                ++type_len;
            }
            break;
        case after_type:
            if (ch == '=') {
                state = in_value;
            } else if (ch != ' ') {
                return false;
            }
            break;
        case in_value:
            // A backslash takes the next character with it, so an escaped comma does not end the
            // value; with nothing after it the text is refused. A "#" must be followed by two hex
            // digits.
            if (ch == '\\') {
                if (++i >= len) return false;
            } else if (ch == '#') {
                auto hexd = [](char x) { return isxdigit(static_cast<unsigned char>(x)) != 0; };
                if (i + 2 >= len || !hexd(s[i + 1]) || !hexd(s[i + 2]))
                    return false;
                i += 2;
            } else if (ch == ',' || ch == '+') {
                state = before_type;
                type_len = 0;
            }
            break;
        }
    }
    return state == in_value;
}

bool mm_is_DN(const vstring *text) {
    return text != nullptr && mm_is_DN_text(text->body, text->length);
}

namespace {

// The state of one item as it is scanned. `blank` says that the last character was a blank,
// `angle` that a "<" is open, `domain` that an at sign has followed it, and `depth` counts open
// parentheses.
struct item_state {
    bool quoted = false, escaped = false, blank = false, angle = false, domain = false;
    int depth = 0;
};

bool is_blank(char ch) {
    return ch == ' ' || ch == '\t';
}

// One character of an item. False when the rest of the line is a comment ("!" after a blank).
bool add_item_char(item_state *st, bool cont, char ch, bigvstring *s, int32_t maxlen) {
    // Characters beyond the limit are dropped, but the state is still kept up to date, so an
    // overlong item is scanned to its true end and the next one starts in the right place.
    auto put = [&](char x) {
        if (s->length < maxlen && s->length < URL_MAX) s->body[s->length++] = x;
    };
    if (st->escaped) {
        st->escaped = false;
        st->blank = false;
        put(ch);
        return true;
    }
    const bool plain = !st->quoted && st->depth == 0;
    if (cont && plain && is_blank(ch)) {
        st->blank = true;
        put(ch);
        return true;
    }
    // "!" begins a comment only after a blank, outside quotes and parentheses, and only in
    // continuation mode: "a !b" gives "a", while "a!b" stays whole. The blank put here goes when
    // the item is trimmed.
    if (cont && plain && ch == '!' && st->blank) {
        put(' ');
        return false;
    }
    st->blank = false;
    if (plain) {
        if (ch == '<') {
            st->angle = true;
        } else if (ch == '>') {
            st->angle = false;
            st->domain = false;
        } else if (ch == '@' && st->angle) {
            st->domain = true;
        }
    }
    // Quotes and parentheses shield each other: a parenthesis inside quotes is not counted, and a
    // quote inside parentheses does not switch the quoted state. The backslash escapes only within
    // one of the two.
    if (!st->quoted) {
        if (ch == '(') {
            ++st->depth;
        } else if (ch == ')' && st->depth > 0) {
            --st->depth;
        }
    }
    if (ch == '"' && st->depth == 0) st->quoted = !st->quoted;
    if (ch == '\\' && (st->quoted || st->depth > 0)) st->escaped = true;
    put(ch);
    return true;
}

void trim_blanks(bigvstring *s) {
    while (s->length > 0 && is_blank(s->body[s->length - 1])) --s->length;
}

// A character that add_item_char only copies (outside an escape): no blank, no "!", no
// bracket, quote, parenthesis or backslash, not the separator, and no at sign or ">" while they
// could change the angle state.
bool ordinary(char ch, char c, const item_state &st) {
    switch (ch) {
    case ' ': case '\t': case '!': case '<': case '(': case ')': case '"': case '\\':
        return false;
    case '@':
        return !st.angle && ch != c;
    case '>':
        return !st.angle && !st.domain && ch != c;
    default:
        return ch != c;
    }
}

// The characters that end a run of ordinary ones (besides the separator), by angle state:
// an at sign inside angle brackets, and a ">" inside them or after an at sign in them.
constexpr std::array<bool, 256> marked_with(bool at, bool close) {
    std::array<bool, 256> t{};
    for (unsigned char ch : {' ', '\t', '!', '<', '(', ')', '"', '\\'}) t[ch] = true;
    t['@'] = at;
    t['>'] = close;
    return t;
}
constexpr auto marked_plain = marked_with(false, false);
constexpr auto marked_in_domain = marked_with(false, true);
constexpr auto marked_in_angle = marked_with(true, true);

// The position of the first character from `end` on that `marks` marks or that is the
// separator, or one past the line. Sixteen bytes are sifted at a time for the candidates: a
// byte below "-" or with the high bit set (which takes in the blanks, "!", the quote, the
// parentheses and the comma), "<", the backslash, the separator, and ">" and "@" where the
// angle state marks them; the table then decides on the first candidate.
int32_t run_end(const bigvstring *line, int32_t end, char c, const item_state &st,
                const std::array<bool, 256> &marks) {
    const char *body = line->body;
    const int32_t n = line->length;
#if defined(__SSE2__)
    // The byte comparison is signed, so bytes with the high bit set are negative and fall below
    // "-". One comparison thus covers them together with the low punctuation.
    const __m128i below = _mm_set1_epi8('-'), open = _mm_set1_epi8('<'), backslash = _mm_set1_epi8('\\'),
                  sep = _mm_set1_epi8(c), close = _mm_set1_epi8('>'), at_sign = _mm_set1_epi8('@');
    const bool close_marked = st.angle || st.domain, at_marked = st.angle;
    // The sixteen bytes read lie inside the body (past the line end they are ignored).
    while (end <= n && end - 1 + 16 <= static_cast<int32_t>(sizeof line->body)) {
        const int32_t at = end - 1;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(body + at));
        __m128i m = _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpeq_epi8(v, open));
        m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, sep)));
        if (close_marked) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, close));
        if (at_marked) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, at_sign));
        auto bits = static_cast<uint32_t>(_mm_movemask_epi8(m));
        // Bits past the line end are masked off and one is set right at the end as a stop. With n
        // = 20 and end = 11, `at` is 10 and bit 10 is set; if nothing comes earlier, the end
        // becomes 21, which is n + 1.
        if (n - at < 16) bits = (bits & ((1u << (n - at)) - 1)) | 1u << (n - at); // stop at the line end
        if (bits == 0) {
            end += 16;
            continue;
        }
        end += __builtin_ctz(bits);
        if (end > n) return n + 1;
        const char ch = body[end - 1];
        if (marks[static_cast<unsigned char>(ch)] || ch == c) return end;
        ++end; // a byte the sieve lets through that the table does not mark
    }
#endif
    while (end <= n && !marks[static_cast<unsigned char>(body[end - 1])] && body[end - 1] != c) ++end;
    return end;
}

// Copies n bytes; where both sides have room, in whole 16-byte blocks (a run is short, and
// a block copy loads exactly what the line reader stored, which a copy of odd offsets may not).
inline void copy_run(char *to, size_t to_room, const char *from, size_t from_room, size_t n) {
    orve::copy_in_blocks(to, to_room, from, from_room, n);
}

// The characters whose meaning depends on the item state (brackets, quotes, comments, escapes,
// "!" comments); an item without them is its text up to the separator, trailing blanks off.
constexpr bool shaping(char ch) {
    // The at sign is left out because it matters only after "<", which is itself in the list.
    // Blanks are left out because inside an item they are just copied.
    return ch == '!' || ch == '<' || ch == '>' || ch == '(' || ch == ')' || ch == '"' || ch == '\\';
}

// From 1-based `from`, the position of the first separator or shaping character, or one past
// the line; sixteen bytes at a time where the body allows.
int32_t plain_end(const bigvstring *line, int32_t from, char c) {
    const char *body = line->body;
    const int32_t n = line->length;
    int32_t end = from;
#if defined(__SSE2__)
    // Candidates: a byte below "-" or with the high bit set (the blanks, "!", the quote, the
    // parentheses, the comma and more), "<", ">", the backslash and the separator; the
    // character itself then decides.
    const __m128i below = _mm_set1_epi8('-'), open = _mm_set1_epi8('<'), close = _mm_set1_epi8('>'),
                  backslash = _mm_set1_epi8('\\'), sep = _mm_set1_epi8(c);
    auto candidates = [&](int32_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(body + at));
        __m128i m = _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpeq_epi8(v, open));
        m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, close), _mm_cmpeq_epi8(v, backslash)));
        return static_cast<uint64_t>(_mm_movemask_epi8(_mm_or_si128(m, _mm_cmpeq_epi8(v, sep))));
    };
    // Thirty-two bytes at a time (most items end within them), read at the body's own 16-byte
    // offsets, where the line reader stored the line: loads that match those stores need not
    // wait for them. Bytes before `from` are shifted out, those past the line end ignored.
    int32_t base = (end - 1) & ~15;
    // The first block usually starts before the wanted byte. For from = 20 the base is 16 and the
    // shift 3, so bit 0 stands for position 20 and only 29 of the 32 bits are valid. After that
    // round, end is 49 and base 48, and the shift is 0.
    int32_t shift = end - 1 - base;
    while (end <= n && base + 32 <= static_cast<int32_t>(sizeof line->body)) {
        uint64_t bits = (candidates(base) | candidates(base + 16) << 16) >> shift;
        const int32_t valid = 32 - shift, left = n - (end - 1);
        if (left < valid) bits = (bits & ((uint64_t{1} << left) - 1)) | uint64_t{1} << left;
        // Candidates are taken from the lowest bit up, and bits &= bits - 1 drops each false one
        // without loading the block again. The stop bit at the line end ends the loop with n + 1.
        for (; bits != 0; bits &= bits - 1) {
            const int32_t at = end + __builtin_ctzll(bits);
            if (at > n) return n + 1;
            const char ch = body[at - 1];
            if (ch == c || shaping(ch)) return at;
        }
        end += valid;
        base += 32;
        shift = 0;
    }
#endif
    while (end <= n && body[end - 1] != c && !shaping(body[end - 1])) ++end;
    return end;
}

} // namespace

bool mmc_bigget_url_string(mm_context *, int32_t index, bool cont, bigvstring *s, int32_t maxlen,
                           char c, bigvstring *line, int32_t *lineptr, bool blank_ignore) {
    s->length = 0;
    // The position is 1-based and is carried from call to call. For "a, b" with ",", the first
    // call returns "a" and leaves 3, the second skips the blank, returns "b" and leaves 5, and the
    // third finds the line used up and returns false.
    if (*lineptr < 1) *lineptr = 1;
    auto skip = [&] {
        while (*lineptr <= line->length && is_blank(line->body[*lineptr - 1])) ++*lineptr;
    };
    auto next_line = [&]() -> bool {
        if (mmc_read_url(index, line) != 1) return false;
        *lineptr = 1;
        return true;
    };
    skip();
    if (*lineptr > line->length) return false;
    if (cont) {
        // Only a backslash is left on this line, so the item starts on the next one. The loop
        // copes with several such lines in a row.
        while (*lineptr == line->length && line->body[*lineptr - 1] == '\\') {
            if (!next_line()) return false;
            skip();
        }
    }
    // Most items hold none of the shaping characters before their separator: such an item is
    // the text up to it (or to the line end), cut at the limit, trailing blanks off. An empty
    // one goes the long way, which skips it and keeps the blanks before the next.
    const int32_t limit = maxlen < URL_MAX ? maxlen : URL_MAX;
    // A separator that is a blank or a shaping character is left to the long way, because the
    // trimming and the state rules would interfere with the shortcut.
    if (limit > 0 && c != ' ' && c != '\t' && !shaping(c)) {
        const int32_t stop = plain_end(line, *lineptr, c);
        // The shortcut holds only if the scan stopped at the separator or the line end. Had it
        // stopped at a shaping character, nothing has been consumed yet and the loop below starts
        // from the same position.
        if (stop > line->length || line->body[stop - 1] == c) {
            int32_t n = stop - *lineptr;
            if (n > limit) n = limit;
            if (n > 0) {
                copy_run(s->body, sizeof s->body, line->body + *lineptr - 1,
                         sizeof line->body - static_cast<size_t>(*lineptr - 1), static_cast<size_t>(n));
                s->length = n;
                trim_blanks(s);
            }
            if (s->length > 0) {
                *lineptr = stop <= line->length ? stop + 1 : line->length + 1;
                return true;
            }
            s->length = 0;
        }
    }
    item_state st;
    while (*lineptr <= line->length) {
        const char ch = line->body[*lineptr - 1];
        // A backslash in the last position joins the next line to this item; blanks at the start
        // of that line are kept as part of it. If no line follows, the item ends with what has
        // been gathered.
        if (cont && ch == '\\' && *lineptr == line->length && !st.escaped) {
            if (!next_line()) break;
            continue;
        }
        if (!st.escaped && ordinary(ch, c, st)) {
            // A run of ordinary characters changes no state but the blank mark: copy it whole.
            // The run ends at the first character that the table for the angle state marks,
            // or at the separator.
            const std::array<bool, 256> &marks =
                st.angle ? marked_in_angle : st.domain ? marked_in_domain : marked_plain;
            const int32_t end = run_end(line, *lineptr + 1, c, st, marks);
            int32_t n = end - *lineptr;
            // When the item is already full, n is 0 or less and nothing is copied, but the
            // position still moves past the run.
            if (n > limit - s->length) n = limit - s->length;
            if (n > 0) {
                copy_run(s->body + s->length, sizeof s->body - static_cast<size_t>(s->length),
                         line->body + *lineptr - 1, sizeof line->body - static_cast<size_t>(*lineptr - 1),
                         static_cast<size_t>(n));
                s->length += n;
            }
            st.blank = false;
            *lineptr = end;
            continue;
        }
        // The position moves on before the separator test, so that the next call begins after the
        // separator.
        ++*lineptr;
        // The separator counts only outside quotes, parentheses and an address route. In
        // "<@a,@b:u@c>,x" the first comma follows an at sign inside the brackets and is kept; the
        // one after ">" ends the item.
        if (ch == c && !st.escaped && !st.quoted && st.depth == 0 && !st.domain) {
            trim_blanks(s);
            // With blank_ignore, "a,,b" gives "a" and then "b". Without it, the empty item ends
            // the call with false although the line is not used up, which the caller can tell from
            // the position.
            if (s->length == 0 && blank_ignore) {
                st = item_state{};
                continue;
            }
            break;
        }
        if (!add_item_char(&st, cont, ch, s, maxlen)) {
            *lineptr = line->length + 1;
            break;
        }
    }
    trim_blanks(s);
    return s->length > 0;
}

int32_t mm_ldap_address_to_entry(const bigvstring *url_template, const vstring *xadr, int32_t *uind,
                                 vstring *) {
    static const char DEFAULT_TEMPLATE[] = "ldap:///$V?*?sub?$R";
    *uind = 0;
    bigvstring url{};
    if (url_template != nullptr && url_template->length > 0) {
        url = *url_template;
    } else {
        set_big(&url, DEFAULT_TEMPLATE, static_cast<int32_t>(sizeof DEFAULT_TEMPLATE - 1));
    }
    vstring mbox{}, subaddress{};
    // The template in `url` is replaced by the finished URL for this address. An answer of 0 or
    // less is passed on before any context has been taken.
    const int32_t r = mmc_determine_url(nullptr, nullptr, MM_URL_LEVEL_CALLER, xadr, &mbox, &subaddress, &url,
                                        URL_MAX, nullptr, nullptr, nullptr);
    if (r <= 0) return r;
    constexpr int32_t NO_CONTEXT = -10;
    const int32_t i = mmc_find_url(nullptr, mm_url_ldap);
    if (i == 0) return NO_CONTEXT;
    // Puts the context found above into the LDAP state and marks it as in use, so from here on
    // each failure has to close it again.
    mmc_close_url(nullptr, i, mm_url_ldap);
    mm_url_context_type *u = &mm_url_contexts[i];
    u->url_flags = 0;
    url.body[url.length < URL_MAX ? url.length : URL_MAX] = '\0';
    timeval tv = url_ldap_timeout();
    mm_url_ldap_data *d = &u->u.ldap_data;
    const int rc = LdPool_URL_Search_ST(mm_environment.ld_pool, url.body, 0, &tv, &d->ld_result);
    if (rc != 0) {
        mmc_close_url(nullptr, i, mm_url_none);
        return rc == LDAP_NO_SUCH_OBJECT ? 0 : NO_CONTEXT;
    }
    int count = 0;
    // Just one entry is accepted: none and several are both answered with 0. On success ld_e
    // points at the entry inside ld_result, so it is valid only until the caller closes the
    // context in *uind.
    if (d->ld_result == nullptr || LdPool_Count_Entries(d->ld_result, &count) != 0 || count != 1 ||
        LdPool_First_Entry(d->ld_result, &d->ld_e) != 0) {
        mmc_close_url(nullptr, i, mm_url_none);
        return 0;
    }
    *uind = i;
    return 1;
}
