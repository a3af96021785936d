/* vacation.cpp - the vacation replies of a completion and their record file (see filters.h).
 *
 * Functions: mm_wtend_vacations, mm_vacation_record_path.
 *
 * Each filter result with the vacation bit is handled once (vacation_done, also across the
 * restart of the completion). A reply is suppressed when this filter, or a later filter of the
 * same address, carries an error, or when the first deciding one carries a jettison, reject or
 * refuse, or when the message's forced handling (mm_handling) does; earlier filters of the address
 * do not count. A reply is a disposition notice (processed, automatic) from the filter's owner to
 * the reply address; it always ignores Disposition-Notification-To (modifier 16), since an
 * automatic reply goes to the return path, never to an address that the message itself names.
 *
 * Record file: one text record per reply address and reply text: key = lower-case address, "|",
 * the reply's hash; value = the time (seconds since 1970, decimal) until which no further reply
 * goes to that key. A key must equal the probe whole (the record layer finds prefixes). Every
 * record file failure lets the reply go out: a second reply is better than none. With `hours` 0
 * or below a reply goes out every time and nothing is recorded. When the current time is a
 * multiple of VACATION_CLEANUP the file is purged of records whose time has passed.
 *
 * The path comes from the filter's vacation URL, which holds address text: a path with a ".."
 * component or a NUL byte is treated as a file that does not open.
 */
#include "complete/filters.h"

#include "config/master.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "os/textdb.h"
#include "submit/recipient.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr uint32_t bit(mm_handling_options o) { return 1u << o; }
constexpr uint32_t OVERRIDING = bit(mm_handle_jettison) | bit(mm_handle_error) | bit(mm_handle_reject) |
                                bit(mm_handle_refuse);
constexpr uint32_t NOT_DECIDING = bit(mm_handle_vacation) | bit(mm_handle_capture);
constexpr int32_t IGNORE_DISPOSITION_TO = 16;
constexpr int32_t SECONDS_PER_HOUR = 3600;

template <typename... A> void trace(const mm_context *c, const char *fmt, A... args) {
    if (c->mm_context_debug > 1)
        os_write_message(fmt, args...);
}

using orve::vtext;

struct url_prefix {
    const char *prefix;
    size_t drop; // characters dropped from the front
};
// Tried in this order, ignoring case.
constexpr url_prefix url_prefixes[] = {
    {"file://localhost/", 16}, {"file:////", 8}, {"file:///", 7}, {"file://", 6}, {"file:", 5}};

bool has_dot_dot(const std::string &p) {
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        if (end - start == 2 && p.compare(start, 2, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

// The handling that decides for this filter's address from this filter on.
uint32_t overriding_handling(const mm_sieve *s) {
    uint32_t taken = 0;
    bool any = false;
    for (; s != nullptr; s = s->next) {
        const uint32_t h = s->exp != nullptr ? s->exp->handling : 0;
        if ((h & bit(mm_handle_error)) != 0) return h;
        if ((h & bit(mm_handle_jettison)) != 0 || (!any && (h & ~NOT_DECIDING) != 0)) {
            taken = h;
            any = true;
        }
    }
    return taken;
}

// The stored time of a record whose key is exactly `key`; false when there is none (the
// record layer's current record is then the one found).
bool find_exact(_TD_ *td, const std::string &key, char **value) {
    const int n = static_cast<int>(key.size());
    for (char *v = TDfind_len(td, key.data(), n); v != nullptr; v = TDfindnext_len(td, key.data(), n)) {
        if (td->lastkey != nullptr && td->lastkeylen == n && std::memcmp(td->lastkey, key.data(), key.size()) == 0) {
            *value = v;
            return true;
        }
    }
    return false;
}

void cleanup_scan(const mm_context *c, _TD_ *td, uint64_t now) {
    trace(c, "    Performing cleanup scan of vacation file\n");
    TDrewind(td);
    char *key = nullptr;
    for (char *value = TDread(td, &key); value != nullptr; value = TDread(td, &key)) {
        if (std::strtoull(value, nullptr, 10) < now) {
            trace(c, "    Deleting timed out '%s' '%s'\n", key != nullptr ? key : "", value);
            TDdeletecurrent(td);
        }
    }
    TDrewind(td);
}

// Whether a reply is due for this key now; updates the record.
bool reply_due(const mm_context *c, _TD_ *td, const std::string &key, uint64_t now, int32_t hours) {
    trace(c, "      Looking for vacation key %.*s.\n", static_cast<int>(key.size()), key.data());
    const std::string until = std::to_string(now + static_cast<uint64_t>(hours) * SECONDS_PER_HOUR);
    char *value = nullptr;
    if (find_exact(td, key, &value)) {
        const uint64_t stored = std::strtoull(value, nullptr, 10);
        trace(c, "      Key found with value %s, comparing %u with %u\n", value, static_cast<unsigned>(stored),
              static_cast<unsigned>(now));
        if (stored >= now) {
            trace(c, "Notice recently sent; no need for another one.\n");
            return false;
        }
        trace(c, "      Value too old, update to %s.\n", until.c_str());
        if (int r = TDmodify(td, until.c_str()); r != 0)
            trace(c, "      Error %d modifying key %s value %s to vacation file\n", r, key.c_str(), until.c_str());
        return true;
    }
    trace(c, "      Key not found, adding with value %s.\n", until.c_str());
    if (int r = TDadd_len(td, key.data(), static_cast<int>(key.size()), until.data(), static_cast<int>(until.size()));
        r != 0)
        trace(c, "      Error %d adding key %s value %s to vacation file\n", r, key.c_str(), until.c_str());
    return true;
}

void send_reply(mm_context *c, mm_expression_eval *e, mm_vacation *v, vstring *to) {
    trace(c, "    Vacation check passed; sending notice.\n");
    const mm_expression_cache *f = e->cache;
    const mm_address *a = e->relatedaddress;
    vstring from{}, orig{}, filter{};
    if (f->personal.length > 0) {
        copyvstring(&from, &f->personal);
        catvstrings(&from, " <");
        catvstring(&from, &f->addr);
        catvstrings(&from, ">");
    } else {
        copyvstring(&from, &f->addr);
    }
    if (a->original_address != nullptr) copyvstring(&orig, &a->original_address->val);
    char rfc822[MM_ADR_TYPE];
    std::memset(rfc822, ' ', sizeof rfc822);
    std::memcpy(rfc822, "rfc822", 6);
    orve::cs_set(&filter, f->name.body, std::min<int32_t>(f->name.length, vstring::capacity));
    catvstrings(&filter, ", vacation");
    vstring empty{};
    mmc_wdadr(c, to, &from, a->original_address_type, &orig, rfc822, &f->addr, &empty, mm_disp_type_processed,
              mm_disp_action_automatic, mm_disp_sending_automatic, IGNORE_DISPOSITION_TO, &v->stext, nullptr,
              v->atext, v->echo, &empty, &empty, &empty, v->mime, &filter);
    v->atext = nullptr; // the notice owns the text now
}

void one_result(LOC_mmc_wtend *fr, const mm_sieve *s) {
    mm_context *c = fr->context;
    mm_expression_eval *e = s->exp;
    trace(c, "Checking vacation/notify action\n");
    e->vacation_done = true;
    if (e->relatedaddress == nullptr) {
        trace(c, "    Internal error: Vacation doesn't have related address\n");
        return;
    }
    if (e->cache == nullptr || e->cache->addr.length <= 0) {
        trace(c, "    Internal error: Vacation doesn't have attached address\n");
        return;
    }
    const uint32_t handling = overriding_handling(s) | static_cast<uint32_t>(c->mm_handling);
    if ((handling & OVERRIDING) != 0) {
        trace(c, "  Vacation action overridden by sieve error/reject/jettison\n");
        return;
    }
    const time_t t = std::time(nullptr);
    const uint64_t now = t == static_cast<time_t>(-1) ? 0 : static_cast<uint64_t>(t);
    trace(c, "    Vacation handling activated for address %.*s\n", e->cache->addr.length, e->cache->addr.body);
    _TD_ *td = nullptr;
    std::string path;
    const vstring &file = mm_result_texts_of(e).vacation_file;
    if (mm_vacation_record_path(&file, &path)) {
        trace(c, "    Vacation check of file '%.*s'.\n", static_cast<int>(path.size()), path.data());
        td = TDopen(path.c_str());
        trace(c, td != nullptr ? "File successfully opened\n" : "File cannot be opened\n");
    } else if (file.length > 0) {
        trace(c, "File cannot be opened\n");
    }
    const int32_t cleanup = mm_master_table != nullptr && mm_master_table->vacation_cleanup >= 1
                                ? mm_master_table->vacation_cleanup
                                : 1;
    if (td != nullptr && now % static_cast<uint64_t>(cleanup) == 0) cleanup_scan(c, td, now);
    for (mm_vacation *v = e->vacation; v != nullptr; v = v->link) {
        vstring to{};
        if (v->recip.length > 0)
            copyvstring(&to, &v->recip);
        else if (e->relatedaddress->envelope_from != nullptr && e->relatedaddress->envelope_from->val.length > 0)
            copyvstring(&to, &e->relatedaddress->envelope_from->val);
        else
            copyvstring(&to, &c->mm_return_address);
        bool due = true;
        if (v->hours > 0 && td != nullptr) {
            std::string key = vtext(to);
            for (char &ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            key += "|" + vtext(v->hash);
            due = reply_due(c, td, key, now, v->hours);
        }
        if (due) send_reply(c, e, v, &to);
    }
    if (td != nullptr) TDclose(td);
}

} // namespace

bool mm_vacation_record_path(const vstring *url, std::string *path) {
    path->clear();
    if (url == nullptr || url->length <= 0) return false;
    std::string text = vtext(*url);
    for (const url_prefix &p : url_prefixes) {
        const size_t n = std::strlen(p.prefix);
        if (text.size() >= n && strncasecmp(text.c_str(), p.prefix, n) == 0) {
            text.erase(0, p.drop);
            break;
        }
    }
    if (text.empty() || text.find('\0') != std::string::npos || has_dot_dot(text)) return false;
    *path = text;
    return true;
}

void mm_wtend_vacations(LOC_mmc_wtend *f) {
    mm_context *c = f->context;
    for (const mm_sieve *s = c->mm_last_sieve; s != nullptr; s = s->link)
        if (s->exp != nullptr && (s->exp->handling & bit(mm_handle_vacation)) != 0 && !s->exp->vacation_done)
            one_result(f, s);
}
