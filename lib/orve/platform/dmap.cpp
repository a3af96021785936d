/* dmap.cpp - hosted domains found in the directory through the LDAP pool, with two caches.
 *
 * Holds the map (parameters, the domain and base-DN caches under one mutex, counters), the
 * shared domain records and the per-locate handles. Functions: see dmap.h.
 * Status: 0 found, -1 not hosted, an LDAP code (never -1) for a directory failure.
 * Limits: names of at most DMAP_MAX_NAME characters.
 * Traps: domain names come from addresses: they enter the search filter only as escaped
 * filter values (ldap_bv2escaped_filter_value) and the URL only percent-escaped.
 */
#include "platform/dmap.h"

#include "platform/ldpool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

namespace {

// Answers two questions from the directory: which hosted domain a name denotes
// (dmap_locate_domain) and which one a DN lies under (dmap_locate_basedn). Both try a cache first,
// search without holding the mutex, store the answer, and hand out a dmap_entry that shares
// ownership of the record. A cached null record means "not hosted", while directory failures are
// not cached. Records are completed and sealed before they are shared and stay unchanged after
// that, so the getters read them without a lock. Each entry must go back through
// dmap_release_domain before its map is freed.
constexpr const char *DEFAULT_FILTER = "(associatedDomain=%s)";
constexpr const char *DEFAULT_ATTR_BASEDN = "inetDomainBaseDn";
constexpr const char *DEFAULT_ATTR_ALIAS = "aliasedObjectName";
constexpr int HUNDREDTHS = 100;
constexpr int MICROS_PER_HUNDREDTH = 10000;

// Atomic, so that dmap_set_clock can swap the clock while other threads read it; null stands for
// time().
std::atomic<time_t (*)()> clock_routine{nullptr};

time_t now() {
    time_t (*c)() = clock_routine.load();
    return c != nullptr ? c() : time(nullptr);
}

// Cache keys and attribute names go through this, so their case is ignored. It folds ASCII letters
// only and does not depend on the locale.
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// One hosted domain as the directory gave it; shared by the caches and the handles.
struct domain_record {
    std::string name, canonical, dn, basedn;
    std::map<std::string, std::vector<std::string>> values; // attribute (lower case) -> values
    // The pointers aim into the strings of this record's own values. A copied record therefore
    // points into the original's strings until its arrays are cleared and sealed again.
    std::map<std::string, std::vector<char *>> arrays;      // the same as nil-terminated lists
    // The entry the name matched when it is an alias (selector 2 of dmap_get_values).
    std::shared_ptr<domain_record> matched;

    // Must run once, after values is complete: a second run would append to the existing lists,
    // behind their null terminators, and a later change to values could leave dangling pointers.
    void seal() {
        for (auto &[attr, list] : values) {
            auto &a = arrays[attr];
            for (auto &v : list) a.push_back(v.data());
            a.push_back(nullptr);
        }
    }
    const std::vector<std::string> *find(const char *attr) const {
        const auto it = values.find(lower(attr));
        return it == values.end() ? nullptr : &it->second;
    }
};

// The null record is kept so that repeated questions about a name that is not hosted do not reach
// the directory each time.
struct cache_slot {
    std::shared_ptr<domain_record> record; // null: not hosted
    time_t added;
};

struct cache {
    std::unordered_map<std::string, cache_slot> table;
    int32_t hits = 0, misses = 0, adds = 0, deletes = 0, timeouts = 0;

    // Percentages come from the hash buckets: with 8 buckets, 3 records and two of them in one
    // bucket, used is 2 and chained 1, giving 25% full, 50% chained, an average length of 1.5 and
    // a longest chain of 2. The zero tests avoid a division by zero for an empty table. The caller
    // holds the map's mutex.
    void statistics(int32_t *count, double *percentfull, double *percentchain,
                    double *avelength, int32_t *maxlength) const {
        size_t used = 0, chained = 0, longest = 0;
        for (size_t b = 0; b < table.bucket_count(); ++b) {
            const size_t n = table.bucket_size(b);
            if (n > 0) ++used;
            if (n > 1) ++chained;
            longest = std::max(longest, n);
        }
        *count = static_cast<int32_t>(table.size());
        *percentfull = table.bucket_count() ? 100.0 * static_cast<double>(used) /
                                                  static_cast<double>(table.bucket_count())
                                            : 0.0;
        *percentchain = used ? 100.0 * static_cast<double>(chained) / static_cast<double>(used) : 0.0;
        *avelength = used ? static_cast<double>(table.size()) / static_cast<double>(used) : 0.0;
        *maxlength = static_cast<int32_t>(longest);
    }
};

// An empty text counts as missing, so a parameter set to "" gets the default; with a null fallback
// the result is the empty string.
std::string text_or(const char *s, const char *fallback) {
    return s != nullptr && *s != '\0' ? s : (fallback != nullptr ? fallback : "");
}

} // namespace

// The mutex guards the three caches with their counters and the known list; the parameters are set
// once in dmap_initialize_domain_map and only read afterwards. held is atomic because entries are
// counted and released outside the mutex.
struct dmap_map {
    dmap_debug_routine debug = nullptr;
    void *debug_context = nullptr;
    void *pool = nullptr;
    int timeout = 0;
    int domain_timeout = 0;
    std::string root, filter, attr_basedn, attr_canonical, attr_alias;
    // The attribute that the filter compares with the name ("(attr=%s)"): an entry's own name.
    std::string name_attr;
    std::vector<std::string> known;
    std::mutex mutex;
    // domains is keyed by the name asked for, basedns by the DN of the entry found, and parents by
    // the whole DN given to dmap_locate_basedn, all in lower case.
    cache domains, basedns, parents; // parents: answers of dmap_locate_basedn by DN
    std::atomic<int> held{0};
};

// Owning a share of the record keeps its texts valid after the cache slot expires or is replaced.
// The map is a bare pointer, which the release still uses.
struct dmap_entry {
    dmap_map *map;
    std::shared_ptr<domain_record> record;
};

namespace {

// Converts hundredths of a second: 250 gives 2 s and 500000 microseconds. A timeout of 0 leaves
// both fields zero.
timeval search_limit(const dmap_map *m) {
    timeval tv{0, 0};
    if (m->timeout > 0) {
        tv.tv_sec = m->timeout / HUNDREDTHS;
        tv.tv_usec = (m->timeout % HUNDREDTHS) * MICROS_PER_HUNDREDTH;
    }
    return tv;
}

// The directory's code as this map reports it: -1 is kept for "not hosted".
int failure_code(int rc) {
    return rc < 0 ? LDAP_UNAVAILABLE : rc;
}

// Reads one entry of a search result into a record.
void read_entry(LDAPMessage *e, domain_record *r) {
    char *dn = nullptr;
    if (LdPool_Get_DN(e, &dn) == LDAP_SUCCESS) {
        r->dn = dn;
        ldap_memfree(dn);
    }
    BerElement *ber = nullptr;
    char *attr = nullptr;
    for (int rc = LdPool_First_Attribute(e, &ber, &attr); rc == LDAP_SUCCESS;
         rc = LdPool_Next_Attribute(e, ber, &attr)) {
        char **vals = nullptr;
        if (LdPool_Get_Values(e, attr, &vals) == LDAP_SUCCESS) {
            // Values are appended under the lower-case name, so an attribute that the server
            // returns twice in different case ends up in one list.
            auto &list = r->values[lower(attr)];
            for (char **v = vals; *v != nullptr; ++v) list.emplace_back(*v);
            ldap_value_free(vals);
        }
        ldap_memfree(attr);
    }
    // The 0 frees only the iteration state and leaves its buffer, which belongs to the message.
    if (ber != nullptr) ber_free(ber, 0);
}

// One search; 0 with the first entry read into *r, -1 when nothing matched, else a code.
int search_one(dmap_map *m, const std::string &base, const char *scope, const std::string &filter,
               domain_record *r) {
    // The part between the two question marks is the attribute list; left empty, it asks for all
    // user attributes, so a cached record can answer for attributes not known in advance.
    const std::string url =
        "ldap:///" + ldpool_url_escape(base) + "??" + scope + "?" + ldpool_url_escape(filter);
    timeval tv = search_limit(m);
    LDAPMessage *res = nullptr;
    const int rc = LdPool_URL_Search_ST(m->pool, url.c_str(), 0, &tv, &res);
    // A missing base entry is an ordinary "not found" and not a failure, so the caller may cache
    // it.
    if (rc == LDAP_NO_SUCH_OBJECT) return -1;
    if (rc != LDAP_SUCCESS) return failure_code(rc);
    LDAPMessage *e = nullptr;
    const bool found = LdPool_First_Entry(res, &e) == LDAP_SUCCESS;
    // Only the first entry is read; further matches are ignored.
    if (found) read_entry(e, r);
    ldap_msgfree(res);
    return found ? 0 : -1;
}

int search_by_name(dmap_map *m, const std::string &name, domain_record *r) {
    berval in;
    in.bv_val = const_cast<char *>(name.data());
    in.bv_len = name.size();
    berval out{0, nullptr};
    if (ldap_bv2escaped_filter_value(&in, &out) != 0) return LDAP_NO_MEMORY;
    std::string filter;
    const std::string value(out.bv_val, out.bv_len);
    ber_memfree(out.bv_val);
    // Replaces each "%s" in one pass over the filter and does not scan the inserted value again,
    // so a "%s" within a name stays plain text. With the default filter, the name a*b.com gives
    // (associatedDomain=a\2ab.com).
    for (size_t i = 0; i < m->filter.size(); ++i) {
        if (m->filter[i] == '%' && i + 1 < m->filter.size() && m->filter[i + 1] == 's') {
            filter += value;
            ++i;
        } else {
            filter += m->filter[i];
        }
    }
    return search_one(m, m->root, "sub", filter, r);
}

void debug(dmap_map *m, const char *format, const char *a, int b) {
    if (m->debug != nullptr) m->debug(m->debug_context, format, a, b);
}

// The canonical entry of an alias from the base-DN cache, when it is there and live.
bool cached_target(dmap_map *m, const std::string &dn, domain_record *r) {
    std::lock_guard<std::mutex> lock(m->mutex);
    const auto it = m->basedns.table.find(lower(dn));
    if (it == m->basedns.table.end()) {
        ++m->basedns.misses;
        return false;
    }
    // An entry exactly domain_timeout seconds old is still live, as in the two locate calls. An
    // expired one counts both as a timeout and as a miss.
    if (now() - it->second.added > m->domain_timeout) {
        ++m->basedns.timeouts;
        m->basedns.table.erase(it);
        ++m->basedns.misses;
        return false;
    }
    // The record is copied under the lock because build_record goes on to change its name,
    // canonical name and alias link; the shared one must stay as it is.
    ++m->basedns.hits;
    *r = *it->second.record;
    return true;
}

// Builds the record of a hosted domain, following one alias step.
int build_record(dmap_map *m, const std::string &name, std::shared_ptr<domain_record> *out) {
    auto r = std::make_shared<domain_record>();
    int rc = search_by_name(m, name, r.get());
    if (rc != 0) return rc;
    r->name = name;
    r->canonical = name;
    const std::vector<std::string> *alias =
        m->attr_alias.empty() ? nullptr : r->find(m->attr_alias.c_str());
    const std::vector<std::string> *canon =
        m->attr_canonical.empty() ? nullptr : r->find(m->attr_canonical.c_str());
    std::string target_dn, target_name;
    if (alias != nullptr && !alias->empty()) target_dn = alias->front();
    // A canonical name equal to the name asked for, case ignored, marks the main entry itself;
    // without this test each main domain would be looked up again as its own alias.
    if (canon != nullptr && !canon->empty() && strcasecmp(canon->front().c_str(), name.c_str()) != 0)
        target_name = canon->front();
    if (!target_dn.empty() || !target_name.empty()) {
        auto c = std::make_shared<domain_record>();
        if (!target_dn.empty() && cached_target(m, target_dn, c.get())) {
            rc = 0;
        } else {
            // The DN of an alias is preferred to the canonical name, since it leads straight to
            // one entry. The target's own alias attribute is not followed, so two aliases pointing
            // at each other cannot loop.
            rc = !target_dn.empty() ? search_one(m, target_dn, "base", "(objectClass=*)", c.get())
                                    : search_by_name(m, target_name, c.get());
        }
        // An alias whose target does not exist returns -1 here and so counts as not hosted.
        if (rc != 0) return rc;
        // A record from cached_target brings arrays that point into the cached record's strings;
        // they go before seal builds new ones below.
        c->arrays.clear();
        r->seal();
        c->matched = r;
        const std::vector<std::string> *cn =
            m->attr_canonical.empty() ? nullptr : c->find(m->attr_canonical.c_str());
        // The record shows the target's data under the name that was asked for; only canonical
        // tells the main name.
        c->name = name;
        const std::vector<std::string> *own =
            m->name_attr.empty() ? nullptr : c->find(m->name_attr.c_str());
        // The name that led to the target comes first, then the target's canonical attribute, then
        // its own name attribute, and last the name asked for.
        if (!target_name.empty()) {
            c->canonical = target_name;
        } else if (cn != nullptr && !cn->empty()) {
            c->canonical = cn->front();
        } else {
            c->canonical = own != nullptr && !own->empty() ? own->front() : name;
        }
        r = c;
    }
    const std::vector<std::string> *b = r->find(m->attr_basedn.c_str());
    // An entry without the base-DN attribute is itself the base of its users.
    r->basedn = b != nullptr && !b->empty() ? b->front() : r->dn;
    r->seal();
    *out = r;
    return 0;
}

} // namespace

dmap_parameters *dmap_initialize_parameters() {
    auto *p = static_cast<dmap_parameters *>(calloc(1, sizeof(dmap_parameters)));
    if (p == nullptr) return nullptr;
    // These defaults are string literals, so the caller may replace the pointers but must not free
    // them.
    p->domain_search_filter = DEFAULT_FILTER;
    p->attr_basedn = DEFAULT_ATTR_BASEDN;
    p->attr_alias = DEFAULT_ATTR_ALIAS;
    return p;
}

// Takes over p and frees it even when no map comes out because the pool or the root is missing.
// The texts are copied into the map, so the caller's strings need not live on.
dmap_map *dmap_initialize_domain_map(dmap_parameters *p, int) {
    if (p == nullptr) return nullptr;
    dmap_map *m = nullptr;
    if (p->ld_pool != nullptr && p->domain_root != nullptr && *p->domain_root != '\0') {
        m = new dmap_map;
        m->debug = p->debug_output;
        m->debug_context = p->debug_context;
        m->pool = p->ld_pool;
        m->timeout = p->timeout > 0 ? p->timeout : 0;
        // The sign is dropped, so -600 keeps answers for 600 seconds just as 600 does; 0 turns
        // caching off.
        m->domain_timeout = std::abs(p->domain_timeout);
        m->root = p->domain_root;
        m->filter = text_or(p->domain_search_filter, DEFAULT_FILTER);
        m->attr_basedn = text_or(p->attr_basedn, DEFAULT_ATTR_BASEDN);
        m->attr_canonical = text_or(p->attr_canonical, nullptr);
        m->attr_alias = text_or(p->attr_alias, nullptr);
        // Cuts out the attribute compared with the name: "(&(objectClass=domain)(dc=%s))" gives
        // "dc", the text between the last opening character and "=%s". A filter without "=%s"
        // leaves name_attr empty, which switches off the own-name lookups.
        const size_t at = m->filter.find("=%s");
        if (at != std::string::npos) {
            size_t start = m->filter.find_last_of("(&|!", at);
            start = start == std::string::npos ? 0 : start + 1;
            m->name_attr = m->filter.substr(start, at - start);
        }
        if (m->debug != nullptr) {
            m->debug(m->debug_context, "Domain map: root %s, filter %s, kept %d seconds\n",
                     m->root.c_str(), m->filter.c_str(), m->domain_timeout);
            // The log learns only whether a password is set, not the password.
            m->debug(m->debug_context, "Domain map: bind as %s, password %s\n",
                     text_or(p->bind_dn, "(anonymous)").c_str(),
                     p->bind_password != nullptr && *p->bind_password != '\0' ? "(set)"
                                                                              : "(none)");
        }
    }
    free(p);
    return m;
}

void dmap_free_domain_map(dmap_map *map) {
    delete map;
}

int dmap_list_known_attribute(dmap_map *map, const char *attribute, int) {
    if (map == nullptr || attribute == nullptr || *attribute == '\0') return -1;
    std::lock_guard<std::mutex> lock(map->mutex);
    map->known.emplace_back(attribute);
    return 0;
}

// The result is cleared first, so *entry is null on each return but 0. Names that are empty, too
// long or hold a NUL are answered with -1 without a search and without touching the counters.
int dmap_locate_domain(dmap_map *m, const char *name, int length, dmap_entry **entry, int, int,
                       int, int, int) {
    if (entry != nullptr) *entry = nullptr;
    if (m == nullptr || entry == nullptr) return LDAP_PARAM_ERROR;
    if (name == nullptr || length <= 0 || length > DMAP_MAX_NAME) return -1;
    const std::string asked(name, static_cast<size_t>(length));
    if (asked.find('\0') != std::string::npos) return -1;
    // Spellings that differ only in case share one slot, so the record's name shows the case used
    // by the caller whose search filled it.
    const std::string key = lower(asked);
    std::shared_ptr<domain_record> record;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        const auto it = m->domains.table.find(key);
        if (it != m->domains.table.end()) {
            if (now() - it->second.added <= m->domain_timeout) {
                ++m->domains.hits;
                // A live null record is a hit too: the earlier search found no such domain.
                if (!it->second.record) return -1;
                *entry = new dmap_entry{m, it->second.record};
                ++m->held;
                return 0;
            }
            ++m->domains.timeouts;
            m->domains.table.erase(it);
        }
        ++m->domains.misses;
    }
    // The mutex is free during the search, as build_record takes it itself in cached_target and a
    // slow directory would otherwise stop all lookups. Two threads may thus search for the same
    // name; the later one replaces the slot.
    const int rc = build_record(m, asked, &record);
    debug(m, "Domain map: locate %s: status %d\n", asked.c_str(), rc);
    // A directory failure is returned but not cached, so the next call tries again.
    if (rc != 0 && rc != -1) return rc;
    if (m->domain_timeout > 0) {
        std::lock_guard<std::mutex> lock(m->mutex);
        const time_t t = now();
        // insert_or_assign reports true only for a new key, so replacing a slot does not count as
        // an add.
        if (m->domains.table.insert_or_assign(key, cache_slot{record, t}).second) ++m->domains.adds;
        if (record) {
            // Stored under the entry's DN, so a later alias that names this entry by DN finds it
            // in cached_target without a search.
            if (m->basedns.table.insert_or_assign(lower(record->dn), cache_slot{record, t}).second)
                ++m->basedns.adds;
        }
    }
    if (rc == -1) return -1;
    *entry = new dmap_entry{m, record};
    ++m->held;
    return 0;
}

namespace {

// The parents of a DN at its RDN boundaries, the DN itself first.
std::vector<std::string> dn_parents(const std::string &dn) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        while (start < dn.size() && dn[start] == ' ') ++start;
        if (start >= dn.size()) break;
        out.push_back(dn.substr(start));
        size_t i = start;
        bool found = false;
        for (; i < dn.size(); ++i) {
            // Steps over the escaped character, so the comma in "cn=Doe\, Joe,o=x" does not split
            // the name.
            if (dn[i] == '\\') {
                ++i;
            } else if (dn[i] == ',' || dn[i] == ';') {
                found = true;
                break;
            }
        }
        if (!found) break;
        start = i + 1;
    }
    return out;
}

std::string escaped_value(const std::string &v) {
    berval in;
    in.bv_val = const_cast<char *>(v.data());
    in.bv_len = v.size();
    berval out{0, nullptr};
    if (ldap_bv2escaped_filter_value(&in, &out) != 0) return std::string();
    std::string s(out.bv_val, out.bv_len);
    ber_memfree(out.bv_val);
    return s;
}

bool ends_with_ci(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && strcasecmp(s.c_str() + s.size() - tail.size(), tail.c_str()) == 0;
}

// The domain entry whose base DN is `base`: 0 and the record, -1 none, else a code.
int domain_of_base(dmap_map *m, const std::string &base, std::shared_ptr<domain_record> *out) {
    auto r = std::make_shared<domain_record>();
    const std::string value = escaped_value(base);
    if (value.empty()) return -1;
    int rc = search_one(m, m->root, "sub", "(" + m->attr_basedn + "=" + value + ")", r.get());
    // Only a DN that ends in the map's root is read as an entry of its own, which keeps the second
    // search within the domain tree.
    if (rc == -1 && ends_with_ci(base, m->root) && !m->name_attr.empty()) {
        // A domain entry without a base-DN attribute is the base of its own users.
        rc = search_one(m, base, "base", "(" + m->name_attr + "=*)", r.get());
        // An entry that carries the attribute names some other base, since the first search would
        // have found it under this one; its own DN is then not the base.
        if (rc == 0 && r->find(m->attr_basedn.c_str()) != nullptr) return -1;
    }
    if (rc != 0) return rc;
    r->basedn = base;
    const std::vector<std::string> *own = m->name_attr.empty() ? nullptr : r->find(m->name_attr.c_str());
    // Stays empty when the entry has no name attribute; dmap_get_domain_name then gives "", while
    // dmap_get_canonical_name gives null.
    r->name = own != nullptr && !own->empty() ? own->front() : std::string();
    const std::vector<std::string> *cn =
        m->attr_canonical.empty() ? nullptr : r->find(m->attr_canonical.c_str());
    r->canonical = cn != nullptr && !cn->empty() ? cn->front() : r->name;
    r->seal();
    *out = r;
    return 0;
}

} // namespace

// Uses the parents cache in the way dmap_locate_domain uses domains, with the whole DN as key. A
// miss may cost two searches for each level of the DN, which is why the final answer, found or
// not, is kept for the DN asked about.
int dmap_locate_basedn(dmap_map *m, const char *dn, int length, dmap_entry **entry, int, int, int,
                       int, int) {
    if (entry != nullptr) *entry = nullptr;
    if (m == nullptr || entry == nullptr) return LDAP_PARAM_ERROR;
    if (dn == nullptr || length <= 0) return -1;
    const std::string asked(dn, static_cast<size_t>(length));
    if (asked.find('\0') != std::string::npos) return -1;
    const std::string key = lower(asked);
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        const auto it = m->parents.table.find(key);
        if (it != m->parents.table.end()) {
            if (now() - it->second.added <= m->domain_timeout) {
                ++m->parents.hits;
                if (!it->second.record) return -1;
                *entry = new dmap_entry{m, it->second.record};
                ++m->held;
                return 0;
            }
            ++m->parents.timeouts;
            m->parents.table.erase(it);
        }
        ++m->parents.misses;
    }
    std::shared_ptr<domain_record> record;
    int rc = -1;
    // Goes from the DN upwards, so the nearest enclosing domain wins. A failure also stops the
    // walk: going on could return an outer domain in place of the one that could not be read.
    for (const std::string &p : dn_parents(asked)) {
        rc = domain_of_base(m, p, &record);
        if (rc != -1) break;
    }
    debug(m, "Domain map: locate base DN %s: status %d\n", asked.c_str(), rc);
    if (rc != 0 && rc != -1) return rc;
    if (m->domain_timeout > 0) {
        std::lock_guard<std::mutex> lock(m->mutex);
        if (m->parents.table.insert_or_assign(key, cache_slot{rc == 0 ? record : nullptr, now()}).second)
            ++m->parents.adds;
    }
    if (rc == -1) return -1;
    *entry = new dmap_entry{m, record};
    ++m->held;
    return 0;
}

// *values belongs to the record and is shared with the caches and other entries, so the caller
// must neither change nor free it, and may use it only while holding the entry. Selector 2 reads
// the alias entry that the name matched; without an alias it reads the record itself.
int dmap_get_values(dmap_entry *entry, const char *attribute, char ***values, int selector, int) {
    if (values != nullptr) *values = nullptr;
    if (entry == nullptr || attribute == nullptr || values == nullptr) return -1;
    domain_record *r = selector == 2 && entry->record->matched ? entry->record->matched.get()
                                                                     : entry->record.get();
    const auto it = r->arrays.find(lower(attribute));
    if (it == r->arrays.end()) return -1;
    *values = it->second.data();
    return 0;
}

int dmap_get_values_copy(dmap_entry *entry, const char *attribute, char ***values, int, int, int) {
    char **shared = nullptr;
    if (values != nullptr) *values = nullptr;
    if (dmap_get_values(entry, attribute, &shared, 0, 0) != 0) return -1;
    size_t n = 0;
    while (shared[n] != nullptr) ++n;
    // The zeroed array with one slot more than needed is null-terminated at each moment, so
    // dmap_free_values can clean up after a strdup that fails halfway.
    auto **copy = static_cast<char **>(calloc(n + 1, sizeof(char *)));
    if (copy == nullptr) return -1;
    for (size_t i = 0; i < n; ++i) {
        copy[i] = strdup(shared[i]);
        if (copy[i] == nullptr) {
            dmap_free_values(copy);
            return -1;
        }
    }
    *values = copy;
    return 0;
}

void dmap_free_values(char **values) {
    if (values == nullptr) return;
    for (char **v = values; *v != nullptr; ++v) free(*v);
    free(values);
}

// The text lives in the record, so it is valid only until the entry is released; the same holds
// for the three getters that follow.
const char *dmap_get_canonical_name(dmap_entry *entry, int) {
    return entry != nullptr && !entry->record->canonical.empty() ? entry->record->canonical.c_str()
                                                                  : nullptr;
}

const char *dmap_get_domain_name(dmap_entry *entry, int) {
    return entry != nullptr ? entry->record->name.c_str() : nullptr;
}

const char *dmap_get_domain_dn(dmap_entry *entry, int) {
    return entry != nullptr && !entry->record->dn.empty() ? entry->record->dn.c_str() : nullptr;
}

const char *dmap_get_base_dn(dmap_entry *entry, int *length) {
    if (length != nullptr) *length = 0;
    if (entry == nullptr || entry->record->basedn.empty()) return nullptr;
    if (length != nullptr) *length = static_cast<int>(entry->record->basedn.size());
    return entry->record->basedn.c_str();
}

void dmap_release_domain(dmap_entry *entry, int) {
    if (entry == nullptr) return;
    // The count goes down before the delete, because the map is reached through the entry. The
    // record itself lives on while a cache or another entry shares it.
    --entry->map->held;
    delete entry;
}

// All output pointers must be valid. The mutex is held throughout, so the counters and the table
// figures belong to the same moment.
void dmap_domain_statistics(dmap_map *m, int32_t *count, double *percentfull,
                            double *percentchain, double *avelength, int32_t *maxlength,
                            int32_t *hits, int32_t *misses, int32_t *adds, int32_t *deletes,
                            int32_t *timeouts) {
    std::lock_guard<std::mutex> lock(m->mutex);
    m->domains.statistics(count, percentfull, percentchain, avelength, maxlength);
    *hits = m->domains.hits;
    *misses = m->domains.misses;
    *adds = m->domains.adds;
    *deletes = m->domains.deletes;
    *timeouts = m->domains.timeouts;
}

// Reports the cache that dmap_locate_domain fills and alias lookups consult, not the answers of
// dmap_locate_basedn, which sit in parents and appear in neither statistics call.
void dmap_basedn_statistics(dmap_map *m, int32_t *count, double *percentfull,
                            double *percentchain, double *avelength, int32_t *maxlength,
                            int32_t *hits, int32_t *misses, int32_t *adds, int32_t *deletes,
                            int32_t *timeouts) {
    std::lock_guard<std::mutex> lock(m->mutex);
    m->basedns.statistics(count, percentfull, percentchain, avelength, maxlength);
    *hits = m->basedns.hits;
    *misses = m->basedns.misses;
    *adds = m->basedns.adds;
    *deletes = m->basedns.deletes;
    *timeouts = m->basedns.timeouts;
}

// A count above 0 means that entries still point to the map, so it must not be freed yet.
int dmap_entries_held(dmap_map *map) {
    return map != nullptr ? map->held.load() : 0;
}

// The clock is shared by all maps of the process, and null restores time(). Slots keep the time
// they were stored with, so a jump forward can expire them at their next lookup.
void dmap_set_clock(time_t (*clock)()) {
    clock_routine = clock;
}
