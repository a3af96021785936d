/* server_rules.cpp - server-side rules: the rule lists, the filter script, the directory read
 * and the rules database (see server_rules.h for the formats and the reply values).
 *
 * Functions: rule_order, rules_build, rules_dispose, filter_build, filter_build_bigvstring,
 * zulu_time, filter_get_ssr, filter_get_ssr_direct, filter_dispose, ssr_put, ssr_delete,
 * ssr_register_routines.
 *
 * Marker searches: one memchr walk over the "#"s of a text finds both markers. Rule texts are
 * never copied into a list; a script is one block whose size is worked out first. Every
 * allocation failure is LDAP code 90 and leaves nothing half-built. Records are zeroed before
 * they are filled, so no heap leftovers reach the file; readers check the size, data_len and
 * the DN's NUL before they use a record.
 */
#include "alias/server_rules.h"

#include "core/lists.h"
#include "core/vstring.h"
#include "os/database.h"
#include "os/trace.h"
#include "platform/ldpool.h"
#include "rewrite/urls.h"
#include "rewrite/urlseams.h"

#include <orve/qova_err.h>

#include "config/master.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// read_entry asks for the time stamp first and the rules second, so values[0] holds the stamp and
// values[1] the rule texts in every function that uses the pair.
constexpr const char *ATTR_TIME = "modifytimestamp";
constexpr const char *ATTR_RULES = "mailsieverulesource";
// These two codes from the search mean that the user has no rules, not that the lookup failed;
// other non-zero codes are passed on as errors.
constexpr int LDAP_CODE_NO_OBJECT = 32;
constexpr int LDAP_CODE_NO_ATTRIBUTE = 16;
constexpr int LDAP_CODE_UNAVAILABLE = 52;
constexpr int32_t ZULU_DIGITS = 14;

constexpr char RULE_MARKER[] = "#RULE: ";
constexpr char INFO_MARKER[] = "#RULE Info: ";
// The - 1 drops the literal's closing NUL, so the lengths are 7 and 12 and the comparisons cover
// marker text only.
constexpr size_t RULE_LEN = sizeof RULE_MARKER - 1, INFO_LEN = sizeof INFO_MARKER - 1;

// Just behind the first "#RULE: " of the text, else just behind its first "#RULE Info: ", or
// null. Both markers begin with "#", which rule texts hold rarely (it opens a comment), so one
// vectorised memchr walk over the "#"s finds both: far faster than a skip-table search, whose
// steps each wait for the byte and then for its skip.
const char *find_rule_info(const char *text, size_t n) {
    const char *info = nullptr;
    const char *end = text + n;
    for (const char *p = static_cast<const char *>(std::memchr(text, '#', n)); p != nullptr;
         p = static_cast<const char *>(std::memchr(p + 1, '#', static_cast<size_t>(end - p - 1)))) {
        const size_t left = static_cast<size_t>(end - p);
        // Fewer than 7 bytes left cannot hold even the shorter marker, so the walk ends and an
        // info marker met earlier is still returned.
        if (left < RULE_LEN) break;
        if (std::memcmp(p, RULE_MARKER, RULE_LEN) == 0) return p + RULE_LEN;
        // Only the first info marker is remembered, and the walk goes on, because a "#RULE: "
        // further down the text takes precedence over it.
        if (info == nullptr && left >= INFO_LEN && std::memcmp(p, INFO_MARKER, INFO_LEN) == 0) info = p + INFO_LEN;
        if (left == 1) break;
    }
    return info;
}

// Lets the public functions accept a pointer to any node of a list; null stays null.
rule_list_t *head_of(rule_list_t *r) {
    while (r != nullptr && r->prev != nullptr) r = r->prev;
    return r;
}

// Sum of (len + 1) over the list; false when it does not fit a script length.
bool filter_len(const rule_list_t *head, size_t *total) {
    size_t n = 0;
    for (const rule_list_t *r = head; r != nullptr; r = r->next) {
        n += r->len + 1;
        // The limit leaves room for the closing NUL that filter_build adds and keeps the total
        // within the int32_t length it reports. On this exit *total is left unset, so callers must
        // test the result first.
        if (n > static_cast<size_t>(INT32_MAX - 1)) return false;
    }
    *total = n;
    return true;
}

timeval directory_timeout() {
    return url_ldap_timeout();
}

// One base search of the entry for its time stamp and its rules.
int read_entry(const char *dn, char **values[2]) {
    // Both slots are cleared before the early return below, so a caller never sees stale pointers
    // when there is no connection pool.
    values[0] = values[1] = nullptr;
    if (mm_environment.ld_pool == nullptr) return LDAP_CODE_UNAVAILABLE;
    timeval tv = directory_timeout();
    return LdPool_GetAttrVals2_S(mm_environment.ld_pool, dn, ATTR_TIME, ATTR_RULES, values, &tv);
}

void free_values(char **values[2]) {
    LdPool_AttrVals_Free(values[0]);
    LdPool_AttrVals_Free(values[1]);
    values[0] = values[1] = nullptr;
}

// The directory read plus rules_build: the list (owning its value array), or null with *err 0
// (no entry, no attribute, no enabled rule) or the code.
rule_list_t *rules_get(const char *dn, int32_t *err, time_t *time_stamp) {
    *err = 0;
    // The current time stands in as the stamp until the entry supplies its own further down.
    if (time_stamp != nullptr) *time_stamp = time(nullptr);
    char **values[2];
    const int rc = read_entry(dn, values);
    if (rc == LDAP_CODE_NO_OBJECT || rc == LDAP_CODE_NO_ATTRIBUTE) return nullptr;
    if (rc != 0) {
        *err = rc;
        return nullptr;
    }
    if (time_stamp != nullptr && values[0] != nullptr && values[0][0] != nullptr) *time_stamp = zulu_time(values[0][0]);
    LdPool_AttrVals_Free(values[0]);
    if (values[1] == nullptr) return nullptr;
    // The nodes point into values[1] instead of copying it, so the array has to live as long as
    // the list. Storing it in the head's vals hands it to rules_dispose; with no list to own it,
    // it is freed here.
    rule_list_t *list = rules_build(values[1], err);
    if (list != nullptr)
        list->vals = values[1];
    else
        LdPool_AttrVals_Free(values[1]);
    return list;
}

// Lookup, store and delete share this test, so an id that could not be stored is not searched for
// either.
bool id_fits(const char *id, int32_t id_len) {
    return id != nullptr && id_len >= 1 && id_len <= SSR_ID_MAX;
}

} // namespace

// Turns raw database bytes into a record. The length must match exactly, as the struct is stored
// as a plain memory image. On failure *entry is all zeros, so no half-checked field is left for
// the caller.
bool ssr_read_record(const char *value, int32_t len, ssr_db_entry_t *entry) {
    *entry = ssr_db_entry_t{};
    if (value == nullptr || len != SSR_RECORD_SIZE) return false;
    std::memcpy(entry, value, sizeof *entry);
    // data_len comes from the file and later serves as a copy length, hence the range check. The
    // NUL is required only of a non-empty DN record, since that data is used as a C string; a
    // script is copied by its length.
    if (entry->data_len < 0 || entry->data_len > SSR_DATA_MAX ||
        (entry->is_script == 0 && entry->data_len > 0 && memchr(entry->data, '\0', sizeof entry->data) == nullptr)) {
        *entry = ssr_db_entry_t{};
        return false;
    }
    return true;
}

// Gives the sort key of a rule text. 0 means the rule is disabled and rules_build drops it;
// SSR_ORDER_NONE means no marker was found, SSR_ORDER_MARKED a marker without a readable order.
// For "#RULE: $Order=5" the search stops at the "=", 6 bytes behind the marker, and the result is
// 5.
uint32_t rule_order(const char *rule, size_t len) {
    if (rule == nullptr || len == 0) return 0;
    const char *p = find_rule_info(rule, len);
    if (p == nullptr) return SSR_ORDER_NONE;
    const char *end = rule + len;
    const char *q = p;
    // The search stays on the marker's own line, so an "=" in the script below cannot be taken for
    // the order. The q - p >= 6 test keeps the look back at "$Order" from reaching in front of the
    // marker's end.
    for (; q < end && *q != '\0' && *q != '\n' && *q != '\r'; ++q)
        if (*q == '=' && q - p >= 6 && std::memcmp(q - 6, "$Order", 6) == 0) break;
    if (q >= end || *q != '=') return SSR_ORDER_MARKED;
    ++q;
    while (q < end && (*q == ' ' || *q == '\t')) ++q;
    bool negative = false;
    if (q < end && (*q == '+' || *q == '-')) negative = *q++ == '-';
    if (q >= end || *q < '0' || *q > '9') return SSR_ORDER_MARKED;
    uint64_t n = 0;
    // Once n reaches SSR_ORDER_MARKED further digits are skipped without being added, so a number
    // of any length cannot overflow the 64-bit value.
    for (; q < end && *q >= '0' && *q <= '9'; ++q)
        if (n < SSR_ORDER_MARKED) n = n * 10 + static_cast<uint64_t>(*q - '0');
    // An order of zero or any negative one disables the rule.
    if (negative || n < 1) return 0;
    // A huge order still sorts before the rules without a readable one.
    return n >= SSR_ORDER_MARKED ? SSR_ORDER_MARKED - 1 : static_cast<uint32_t>(n);
}

// Null can mean two things: *err 0 says that no rule is enabled, SSR_NO_MEMORY that an allocation
// failed. The nodes borrow the texts of vals, which must outlive the list. The head's vals stays
// null, so the caller keeps ownership of the array unless it sets that field itself.
rule_list_t *rules_build(char **vals, int32_t *err) {
    *err = 0;
    size_t n = 0;
    while (vals != nullptr && vals[n] != nullptr) ++n;
    if (n == 0) return nullptr;
    // Keyed first, then one stable sort: the same list that inserting the rules one by one
    // behind every rule of a key not above their own gives, without walking it each time.
    auto *keyed = static_cast<rule_list_t **>(std::malloc(n * sizeof(rule_list_t *)));
    if (keyed == nullptr) {
        *err = SSR_NO_MEMORY;
        return nullptr;
    }
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        const size_t len = std::strlen(vals[i]);
        const uint32_t order = rule_order(vals[i], len);
        if (order == 0) continue;
        auto *node = static_cast<rule_list_t *>(std::malloc(sizeof(rule_list_t)));
        if (node == nullptr) {
            // The nodes are not linked yet, so they are freed through the array and not with
            // rules_dispose.
            for (size_t k = 0; k < kept; ++k) std::free(keyed[k]);
            std::free(keyed);
            *err = SSR_NO_MEMORY;
            return nullptr;
        }
        *node = rule_list_t{nullptr, nullptr, order, vals[i], len, nullptr};
        keyed[kept++] = node;
    }
    // Stability keeps rules of equal order in the sequence they arrived in: orders 3, 1, 3 become
    // 1, first 3, second 3.
    std::stable_sort(keyed, keyed + kept, [](const rule_list_t *a, const rule_list_t *b) { return a->order < b->order; });
    for (size_t k = 0; k < kept; ++k) {
        keyed[k]->prev = k > 0 ? keyed[k - 1] : nullptr;
        keyed[k]->next = k + 1 < kept ? keyed[k + 1] : nullptr;
    }
    // With every rule disabled kept is 0, and the result is null with *err still 0.
    rule_list_t *head = kept > 0 ? keyed[0] : nullptr;
    std::free(keyed);
    return head;
}

void rules_dispose(rule_list_t *rules) {
    rule_list_t *r = head_of(rules);
    // Only a list from rules_get has vals set. For other lists the value array belongs to the
    // caller and is left alone.
    if (r != nullptr && r->vals != nullptr) LdPool_AttrVals_Free(r->vals);
    while (r != nullptr) {
        // The link is read before the node that holds it is freed.
        rule_list_t *next = r->next;
        std::free(r);
        r = next;
    }
}

// Joins the rules in list order, each followed by a newline. Rules "a" and "bc" give a total of 2
// + 3 = 5, a block of 6 bytes with the NUL, and *len 5. An empty list returns null with *err 0; a
// script too long for its length type is reported as SSR_NO_MEMORY too. The caller frees the block
// with filter_dispose.
char *filter_build(rule_list_t *rules, int32_t *len, int32_t *err) {
    if (err != nullptr) *err = 0;
    rule_list_t *head = head_of(rules);
    if (head == nullptr) return nullptr;
    size_t total = 0;
    char *out = filter_len(head, &total) ? static_cast<char *>(std::malloc(total + 1)) : nullptr;
    if (out == nullptr) {
        if (err != nullptr) *err = SSR_NO_MEMORY;
        return nullptr;
    }
    char *p = out;
    for (const rule_list_t *r = head; r != nullptr; r = r->next) {
        std::memcpy(p, r->rule, r->len);
        p += r->len;
        *p++ = '\n';
    }
    *p = '\0';
    if (len != nullptr) *len = static_cast<int32_t>(total);
    return out;
}

// Appends to the last string in use: the end of the *filt2 chain if there is one, else filt1. Text
// that does not fit is split at the capacity, even inside a rule. With room for 3 bytes, a text of
// 10 puts 3 there and 7 into a new link.
void ssr_append_long(bigvstring *filt1, bigvstringl **filt2, const char *text, size_t len) {
    bigvstringl *tail = *filt2;
    while (tail != nullptr && tail->link != nullptr) tail = tail->link;
    bigvstring *cur = tail != nullptr ? &tail->val : filt1;
    if (cur->length < 0) cur->length = 0;
    size_t done = 0;
    while (done < len) {
        // A link is added only when more bytes are waiting, so a text that exactly fills a string
        // leaves no empty link behind it.
        if (cur->length >= bigvstring::capacity) {
            bigvstringl *n = orve::new_clear_bigvstringl();
            if (tail != nullptr)
                tail->link = n;
            else
                *filt2 = n;
            tail = n;
            cur = &n->val;
        }
        const size_t room = static_cast<size_t>(bigvstring::capacity - cur->length);
        const size_t n = len - done < room ? len - done : room;
        std::memcpy(cur->body + cur->length, text + done, n);
        cur->length += static_cast<int32_t>(n);
        done += n;
    }
}

// Same layout as filter_build, but appended behind whatever filt1 and the chain already hold;
// neither is cleared here.
void filter_build_bigvstring(rule_list_t *rules, bigvstring *filt1, bigvstringl **filt2, int32_t *err) {
    if (err != nullptr) *err = 0;
    for (const rule_list_t *r = head_of(rules); r != nullptr; r = r->next) {
        ssr_append_long(filt1, filt2, r->rule, r->len);
        ssr_append_long(filt1, filt2, "\n", 1);
    }
}

// Reads the first 14 characters as year, month, day, hour, minute and second, and ignores what
// follows, such as a "Z". A null or shorter text yields the current time.
time_t zulu_time(const char *text) {
    if (text == nullptr || strnlen(text, ZULU_DIGITS) < static_cast<size_t>(ZULU_DIGITS)) return time(nullptr);
    auto d = [&](int i) { return static_cast<int>(text[i]) - '0'; };
    struct tm tm{};
    tm.tm_year = d(0) * 1000 + d(1) * 100 + d(2) * 10 + d(3) - 1900;
    // struct tm counts months from 0 and years from 1900, so a month field of "09" becomes 8.
    tm.tm_mon = d(4) * 10 + d(5) - 1;
    tm.tm_mday = d(6) * 10 + d(7);
    tm.tm_hour = d(8) * 10 + d(9);
    tm.tm_min = d(10) * 10 + d(11);
    tm.tm_sec = d(12) * 10 + d(13);
    // The stamp is in UTC; mktime would shift it by the server's local zone.
    return timegm(&tm);
}

// Looks the user up in the rules database and returns a script, taken from the record itself or
// built from the directory entry the record names. *cache_time works both ways: on entry the time
// of the caller's cached copy, on return the time of the result. A null cache_time skips the
// freshness test.
int32_t filter_get_ssr(const char *id, int32_t id_len, char **filter, int32_t *filter_len, time_t *cache_time,
                       int32_t *ld_err, int32_t debug) {
    if (filter != nullptr) *filter = nullptr;
    if (filter_len != nullptr) *filter_len = 0;
    if (ld_err != nullptr) *ld_err = 0;
    const bool trace = debug > 0;
    if (trace) debug_write_line("filter_get_ssr called: id=\"%.*s\"\n", id != nullptr ? id_len : 0, id != nullptr ? id : "");
    int found = 0;
    bigvstring value{};
    // An id that does not fit leaves found at 0 and so ends like a user without a record.
    if (id_fits(id, id_len)) {
        vstring key{};
        initstring(&key, id, id_len);
        os_status_bits bits = 0;
        os_search_context sc{};
        found = os_bigsearch_database(ssr_database, &key, &value, &bits, search_first, sc);
    }
    if (trace) debug_write_line("  os_bigsearch_database returned %d\n", found);
    if (found == 0 || found == -1) {
        if (trace)
            debug_write_line("  Either the user has no entry SSR database entry or there is no SSR database\n"
                             "  returning RP_NOOP\n");
        if (cache_time != nullptr) *cache_time = time(nullptr);
        return SSR_NO_FILTER;
    }
    // Other negative results are database failures, so the caller is told to retry rather than
    // that there is no filter.
    if (found < 0) return SSR_TRY_AGAIN;
    ssr_db_entry_t e{};
    if (!ssr_read_record(value.body, value.length, &e)) {
        if (trace) debug_write_line("  SSR database entry is damaged; returning RP_AGN\n");
        return SSR_TRY_AGAIN;
    }
    if (trace)
        debug_write_line("  ssr_data.last_mod_time = %d\n  ssr_data.is_script     = %d\n"
                         "  ssr_data.data_len      = %d\n  ssr_data.data          = %.*s\n",
                         e.last_mod_time, e.is_script, e.data_len, static_cast<int>(e.data_len), e.data);
    // The field is a signed 32-bit number. Going through uint32_t keeps times above INT32_MAX
    // positive: 2147483648 is stored as -2147483648 and read back as 2147483648. ssr_put does the
    // reverse.
    const time_t last = static_cast<time_t>(static_cast<uint32_t>(e.last_mod_time));
    // Equal times count as current. The test uses the record's time for both kinds of record and
    // comes before any directory read.
    if (cache_time != nullptr && *cache_time - last >= 0) {
        if (trace) debug_write_line("  server's cached data is current\n");
        return SSR_CURRENT;
    }
    if (e.data_len <= 0) {
        if (trace) debug_write_line("  No data for this user; returning RP_NOOP?\n");
        if (cache_time != nullptr) *cache_time = last;
        return SSR_NO_FILTER;
    }
    auto no_memory = [&] {
        if (trace) debug_write_line("  Insufficient VM; returning RP_AGN!\n");
        if (ld_err != nullptr) *ld_err = SSR_NO_MEMORY;
        return SSR_TRY_AGAIN;
    };
    char *script = nullptr;
    int32_t length = 0;
    time_t stamp = last;
    if (e.is_script != 0) {
        script = static_cast<char *>(std::malloc(static_cast<size_t>(e.data_len) + 1));
        if (script == nullptr) return no_memory();
        std::memcpy(script, e.data, static_cast<size_t>(e.data_len));
        script[e.data_len] = '\0';
        length = e.data_len;
    } else {
        int32_t err = 0;
        // The data is a DN here, and ssr_read_record has made sure that it ends within the field.
        rule_list_t *list = rules_get(e.data, &err, &stamp);
        if (err != 0) {
            if (trace) debug_write_line("  LDAP lookup failed; err=%d; returning RP_AGN\n", err);
            if (ld_err != nullptr) *ld_err = err;
            return SSR_TRY_AGAIN;
        }
        // Null without an error also covers a missing entry or attribute, not just disabled rules.
        if (list == nullptr) {
            if (trace) debug_write_line("  All rules are disabled; returning RP_NOOP\n");
            return SSR_NO_FILTER;
        }
        script = filter_build(list, &length, &err);
        // The script is a copy of its own, so the list and the value array its head owns can go
        // before the result is checked.
        rules_dispose(list);
        if (script == nullptr) return no_memory();
    }
    if (trace) debug_write_line("  Returning RP_OK and \"%s\"\n", script);
    // Ownership of the script passes to the caller. Without a place to put it, it is freed at
    // once, but the length is still reported.
    if (filter != nullptr)
        *filter = script;
    else
        std::free(script);
    if (filter_len != nullptr) *filter_len = length;
    if (cache_time != nullptr) *cache_time = stamp;
    return SSR_OK;
}

// The same replies as filter_get_ssr, but read straight from the directory entry, without the
// rules database. Here *cache_time is compared with the entry's own time stamp.
int32_t filter_get_ssr_direct(const char *dn, char **filter, int32_t *filter_len, time_t *cache_time,
                              int32_t *ld_err) {
    if (filter != nullptr) *filter = nullptr;
    if (filter_len != nullptr) *filter_len = 0;
    if (ld_err != nullptr) *ld_err = 0;
    const time_t now = time(nullptr);
    char **values[2];
    const int rc = read_entry(dn, values);
    if (rc != 0) {
        if (ld_err != nullptr) *ld_err = rc;
        if (rc == LDAP_CODE_NO_OBJECT || rc == LDAP_CODE_NO_ATTRIBUTE) {
            if (cache_time != nullptr) *cache_time = now;
            return SSR_NO_FILTER;
        }
        return SSR_TRY_AGAIN;
    }
    if (cache_time != nullptr) {
        if (values[0] != nullptr && values[0][0] != nullptr) {
            const time_t t = zulu_time(values[0][0]);
            // The rules were fetched in the same search, so a current copy saves the building of
            // the script, not the directory read.
            if (*cache_time - t >= 0) {
                free_values(values);
                return SSR_CURRENT;
            }
            *cache_time = t;
        } else {
            *cache_time = now;
        }
    }
    if (values[1] == nullptr) {
        free_values(values);
        return SSR_NO_FILTER;
    }
    int32_t err = 0;
    rule_list_t *list = rules_build(values[1], &err);
    if (list == nullptr) {
        free_values(values);
        if (err == 0) return SSR_NO_FILTER;
        if (ld_err != nullptr) *ld_err = err;
        return SSR_TRY_AGAIN;
    }
    int32_t length = 0;
    // The nodes point into values[1], so the script has to be built before free_values. This list
    // does not own the array, which is why both the list and the values are released here, each
    // once.
    char *script = filter_build(list, &length, &err);
    rules_dispose(list);
    free_values(values);
    if (script == nullptr) {
        if (ld_err != nullptr) *ld_err = SSR_NO_MEMORY;
        return SSR_TRY_AGAIN;
    }
    if (filter != nullptr)
        *filter = script;
    else
        std::free(script);
    if (filter_len != nullptr) *filter_len = length;
    return SSR_OK;
}

void filter_dispose(char *filter) {
    std::free(filter);
}

// Stores a user's rules as a finished script when it fits the record, else stores the DN so that
// filter_get_ssr reads the rules from the directory. vals stays the caller's.
int32_t ssr_put(const char *id, int32_t id_len, const char *dn, int32_t dn_len, char **vals, time_t cache_time) {
    if (id == nullptr || dn == nullptr || vals == nullptr) return ORVE__BAD;
    if (!id_fits(id, id_len) || dn_len < 1 || dn_len > SSR_DATA_MAX) return ORVE__ENTWONFIT;
    int32_t err = 0;
    rule_list_t *list = rules_build(vals, &err);
    if (list == nullptr) {
        if (err == 0) {
            // With no enabled rule the old record is removed, as it would otherwise keep the
            // previous script in force.
            ssr_delete(id, id_len);
            return ORVE__OK;
        }
        return err == SSR_NO_MEMORY ? ORVE__INSVIRMEM : ORVE__NO;
    }
    // Zeroed first: the unused rest of the field is written as zeros, never as heap leftovers.
    ssr_db_entry_t e{};
    size_t total = 0;
    const bool fits = filter_len(list, &total);
    // The strict comparison keeps one byte for the NUL that is copied along with the script below.
    if (fits && total < static_cast<size_t>(SSR_DATA_SIZE)) {
        int32_t length = 0;
        char *script = filter_build(list, &length, &err);
        rules_dispose(list);
        if (script == nullptr) return ORVE__INSVIRMEM;
        std::memcpy(e.data, script, static_cast<size_t>(length) + 1);
        e.is_script = 1;
        e.data_len = static_cast<int16_t>(length);
        filter_dispose(script);
    } else {
        rules_dispose(list);
        std::memcpy(e.data, dn, static_cast<size_t>(dn_len));
        // ssr_read_record rejects a DN record without this NUL.
        e.data[dn_len] = '\0';
        e.is_script = 0;
        e.data_len = static_cast<int16_t>(dn_len);
    }
    e.last_mod_time = static_cast<int32_t>(static_cast<uint32_t>(cache_time));
    vstring key{};
    initstring(&key, id, id_len);
    bigvstring value{};
    std::memcpy(value.body, &e, sizeof e);
    // The reader accepts exactly this length, so a change to the struct's layout makes existing
    // records unreadable or misread.
    value.length = SSR_RECORD_SIZE;
    switch (os_bigmake_database_entry(ssr_database, &key, &value, true, 1, false, 0)) {
    case 1:
        return ORVE__OK;
    case 0:
        return ORVE__ENTWONFIT;
    case -1:
        return ORVE__CANOPNDAT;
    case -2:
        return ORVE__DUPENTRY;
    case -3:
        return ORVE__CANTUPDAT;
    default:
        return ORVE__NO;
    }
}

int32_t ssr_delete(const char *id, int32_t id_len) {
    if (id == nullptr) return ORVE__BAD;
    if (!id_fits(id, id_len)) return ORVE__ENTWONFIT;
    vstring key{};
    initstring(&key, id, id_len);
    switch (os_delete_database_entry(ssr_database, &key)) {
    // Both results count as success here, while ssr_put reports -2 as a duplicate entry.
    case 1:
    case -2:
        return ORVE__OK;
    case -1:
        return ORVE__CANOPNDAT;
    case 0:
        return ORVE__ENTWONFIT;
    default:
        return ORVE__NO;
    }
}

// Hands the URL layer the two lookups together with the matching release function, so scripts
// allocated here are also freed here.
void ssr_register_routines() {
    url_routines r{};
    r.get_ssr = filter_get_ssr;
    r.get_ssr_direct = filter_get_ssr_direct;
    r.filter_dispose = filter_dispose;
    url_set_routines(&r);
}

namespace {
// Initialising this constant runs the registration during program start-up, so no other code has
// to call it. The value itself is never read, hence maybe_unused.
[[maybe_unused]] const bool registered = [] {
    ssr_register_routines();
    return true;
}();
} // namespace
