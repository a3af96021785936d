/* urltemplate.cpp - expansion of URL templates, the URL escaping, and the "$V" domain lookup.
 *
 * Holds no state but the registered domain match cache. Functions: mmc_determine_url,
 * mm_catstring_url, mm_fixup_url, mm_url_set_domain_cache.
 * Status: 1 / 0 / -1 / -2 (urltemplate.h). Limits: output 1024 characters, cut silently;
 * local parts, mapping calls and file names 256.
 * Traps: substituted text in URL mode always passes mm_catstring_url, which escapes "%" and
 * control bytes too, so an address can neither smuggle a filter escape ("%28") nor cut the
 * C text (NUL) that the directory receives. Domain names reach the directory only through
 * the domain map, which escapes them as filter values.
 */
#include "rewrite/urltemplate.h"

#include "config/channel.h"
#include "config/master.h"
#include "config/option_keys.h"
#include "config/pools.h"
#include "core/elements.h"
#include "os/trace.h"
#include "os/users.h"
#include "platform/dmap.h"
#include "rewrite/mapping.h"
#include "rewrite/urls.h"
#include "syntax/address.h"

#include <atomic>
#include <cctype>
#include <vector>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

namespace {

std::atomic<sy_openhash *> domain_cache{nullptr};

constexpr int32_t TEXT_MAX = 256;
constexpr int32_t MAPPING_MAX = 256;
constexpr int32_t TRACE_LEVEL = 2;
constexpr int32_t SHORT_MAX = 40;

const char HEX[] = "0123456789ABCDEF";

char convert(char c, int32_t format) {
    if (format == 1 && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if (format == 2 && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

std::string text(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(v.length > 0 ? v.length : 0));
}

void set_vs(vstring *v, const std::string &s) {
    const size_t n = s.size() < TEXT_MAX ? s.size() : TEXT_MAX;
    memcpy(v->body, s.data(), n);
    v->length = static_cast<int32_t>(n);
}

bool equal_nocase(const std::string &a, const std::string &b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

struct expansion {
    mm_context *ctx = nullptr;
    mm_channel *channel = nullptr;
    const vstring *xadr = nullptr;
    vstring *mbox = nullptr;
    vstring *subaddress = nullptr;
    const vstring *uid = nullptr;
    mm_domain_arguments *da = nullptr;
    mm_alias_arguments *aa = nullptr;
    bool address_mode = false;
    bigvstring out{};
    int32_t format = 0;
    int32_t part = 0;
    int32_t marker = -1;
    bool quoted = false, escaped = false, local_done = false;
    std::string alternate;
    int32_t skip_next = 0;

    void trace(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (ctx == nullptr || ctx->mm_context_debug <= TRACE_LEVEL) return;
        va_list ap;
        va_start(ap, fmt);
        debug_vwrite_text(fmt, ap);
        va_end(ap);
    }
    void raw(const std::string &s, bool convert_case = true) {
        for (const char c : s)
            if (out.length < MM_URL_MAX) out.body[out.length++] = convert_case ? convert(c, format) : c;
    }
    void escaped_text(const std::string &s, bool filter_allowed = true) {
        mm_catstring_url(&out, s.data(), static_cast<int32_t>(s.size()), filter_allowed && part == 4, format);
    }
    // "raw at level -1": raw in address mode, escaped otherwise.
    void raw_or_escaped(const std::string &s) {
        if (address_mode) {
            raw(s);
        } else {
            escaped_text(s);
        }
    }
    std::string domain() const {
        const std::string a = text(*xadr);
        const size_t at = a.rfind('@');
        return at == std::string::npos ? a : a.substr(at + 1);
    }
};

// Parses xadr into exactly one mailbox; null with a trace otherwise. The caller disposes the list.
ap_mailbox *parse_one(expansion &e, ap_address_list **list, const char *fail, const char *multiple) {
    bigvstring b{};
    memcpy(b.body, e.xadr->body, static_cast<size_t>(e.xadr->length));
    b.length = e.xadr->length;
    const vstring *host = mm_local_channel != nullptr ? &mm_local_channel->official_hostname : nullptr;
    vstring empty{};
    *list = ap_fixup_parse(&b, nullptr, 0, host != nullptr ? host : &empty, host != nullptr ? host : &empty,
                           nullptr);
    if (*list == nullptr) {
        e.trace(fail, e.xadr->length, e.xadr->body);
        return nullptr;
    }
    ap_mailbox *m = ap_addr_list_ref_to_mbox_ref(*list);
    if (m == nullptr) {
        e.trace("%s", multiple);
        ap_dispose_address_list(*list);
        *list = nullptr;
    }
    return m;
}

// Computes mbox from xadr when it is empty; false on a parse failure.
bool need_mbox(expansion &e, const char *fail, const char *multiple) {
    if (e.mbox->length > 0) return true;
    ap_address_list *list = nullptr;
    ap_mailbox *m = parse_one(e, &list, fail, multiple);
    if (m == nullptr) return false;
    ap_mailbox_ref_to_vstring(e.mbox, m, false, ap_part(ap_local_part));
    ap_dispose_address_list(list);
    return true;
}

std::string part_of(expansion &e, ap_parts p, const char *fail, const char *multiple, bool *ok) {
    ap_address_list *list = nullptr;
    ap_mailbox *m = parse_one(e, &list, fail, multiple);
    *ok = m != nullptr;
    if (m == nullptr) return "";
    vstring v{};
    ap_mailbox_ref_to_vstring(&v, m, false, ap_part(p));
    ap_dispose_address_list(list);
    return text(v);
}

std::string label(const std::string &s, int32_t n) {
    vstring in{}, out{};
    set_vs(&in, s);
    catelement(&out, n, '.', &in);
    return text(out);
}

// "$F": the delivery file, decoded and stripped as the arguments ask.
std::string delivery_file(expansion &e, int32_t n) {
    std::string f = text(e.aa->delivery_file);
    e.trace("   Initial delivery filename: %.*s\n", static_cast<int>(f.size()), f.c_str());
    if (n >= 2) return f;
    bigvstring b{};
    memcpy(b.body, f.data(), f.size());
    b.length = static_cast<int32_t>(f.size());
    mm_url_percent_decode(&b);
    e.trace("   Dequoted delivery filename: %.*s\n", b.length, b.body);
    if (n == 1) return std::string(b.body, static_cast<size_t>(b.length));
    int32_t start = 0, rest = 0;
    mm_url_strip_file(b.body, b.length, &start, &rest);
    if (rest > TEXT_MAX) rest = TEXT_MAX;
    f.assign(b.body + start, static_cast<size_t>(rest));
    e.trace("   Stripped delivery filename: %.*s\n", static_cast<int>(f.size()), f.c_str());
    return f;
}

std::string unquote_local(const std::string &l) {
    std::string u;
    size_t i = 0, end = l.size();
    if (end >= 2 && l[0] == '"' && l[end - 1] == '"') {
        i = 1;
        --end;
    }
    for (; i < end; ++i) {
        if (l[i] == '\\' && i + 1 < end) ++i;
        u += l[i];
    }
    return u;
}

// "$R": the alias filter. -2 when no attribute is configured.
int32_t alias_filter(expansion &e, const mm_master_record *m) {
    std::vector<std::string> attrs;
    for (int i = 1; i < 10 && m->ldap_mailaliaslist[i].length > 0; ++i) attrs.push_back(text(m->ldap_mailaliaslist[i]));
    if (attrs.empty()) {
        e.trace("  No mail aliases for $R\n");
        return -2;
    }
    if (!need_mbox(e, "    Cannot parse address %.*s in $R\n", "    Multiple/no addresses in $R\n")) return -1;
    const std::string local = text(*e.mbox);
    const bool local_quoted = !local.empty() && local[0] == '"';
    const std::string domain = e.domain();
    const std::string sub = text(*e.subaddress);
    const bool sub_forms = e.channel != nullptr && e.channel->subaddresstransfer == 2 && e.subaddress->length > 0;
    std::string joined;
    bool sub_quoted = false;
    if (sub_forms) {
        vstring q{}, s{};
        set_vs(&s, sub);
        ap_make_quotedstring(&q, &s, 3);
        const std::string qs = text(q);
        sub_quoted = !qs.empty() && qs[0] == '"';
        const char joiner = m->mailer_configuration.subaddress_char[0];
        if (local_quoted || sub_quoted) {
            auto strip = [](const std::string &x) {
                return x.size() >= 2 && x.front() == '"' && x.back() == '"' ? x.substr(1, x.size() - 2) : x;
            };
            joined = "\"" + strip(local) + joiner + strip(qs) + "\"";
        } else {
            joined = local + joiner + qs;
        }
    }
    const bool alt = (m->domain_uplevel & MM_UPLEVEL_ALTERNATE_FILTER) && !e.alternate.empty();
    const bool unquoted = m->allow_unquoted_addresses && (local_quoted || sub_quoted);
    const bool open = attrs.size() >= 2 || sub_forms || alt || unquoted;
    if (open) e.raw("(|", false);
    auto item = [&](const std::string &a, const std::string &value) {
        e.raw("(", false);
        e.raw(a, false);
        e.raw("=", false);
        mm_catstring_url(&e.out, value.data(), static_cast<int32_t>(value.size()), true, e.format);
        e.raw(")", false);
    };
    for (const auto &a : attrs) {
        for (int form = 0; form < (sub_forms ? 2 : 1); ++form) {
            const std::string l = form == 0 ? local : joined;
            if (alt) item(a, l + "@" + e.alternate);
            if (m->allow_unquoted_addresses && (local_quoted || (form == 1 && sub_quoted))) {
                e.trace("  Doing something stupid: Adding unquoted address form\n");
                std::string u = unquote_local(local);
                if (form == 1) u += m->mailer_configuration.subaddress_char[0] + sub;
                item(a, u + "@" + domain);
                if (alt) item(a, u + "@" + e.alternate);
            }
            item(a, form == 0 ? text(*e.xadr) : l + "@" + domain);
        }
    }
    if (open) e.raw(")", false);
    return 1;
}

int32_t reverse_filter(expansion &e, const mm_master_record *m) {
    std::vector<std::string> attrs;
    for (int i = 1; i < 10 && m->ldap_mailreverselist[i].length > 0; ++i) attrs.push_back(text(m->ldap_mailreverselist[i]));
    if (attrs.empty()) {
        e.trace("  No mail reverse attributes for $Q\n");
        return -2;
    }
    const bool alt = (m->domain_uplevel & MM_UPLEVEL_ALTERNATE_FILTER) && !e.alternate.empty();
    if (alt && !need_mbox(e, "    Cannot parse address %.*s in $Q\n", "    Multiple/no addresses in $Q\n")) return -1;
    if (attrs.size() >= 2) e.raw("(|", false);
    auto item = [&](const std::string &a, const std::string &v) {
        e.raw("(" + a + "=", false);
        mm_catstring_url(&e.out, v.data(), static_cast<int32_t>(v.size()), true, e.format);
        e.raw(")", false);
    };
    for (const auto &a : attrs) {
        if (alt) {
            e.raw("(|", false);
            item(a, text(*e.mbox) + "@" + e.alternate);
            item(a, text(*e.xadr));
            e.raw(")", false);
        } else {
            item(a, text(*e.xadr));
        }
    }
    if (attrs.size() >= 2) e.raw(")", false);
    return 1;
}

// The first value of an attribute of a located domain, or "".
std::string first_value(dmap_entry *entry, const vstring &attr, int selector = 1) {
    if (attr.length <= 0) return "";
    const std::string a = text(attr);
    char **v = nullptr;
    if (dmap_get_values(entry, a.c_str(), &v, selector, 0) != 0 || v == nullptr || v[0] == nullptr) return "";
    return v[0];
}

std::vector<std::string> all_values(dmap_entry *entry, const vstring &attr) {
    std::vector<std::string> out;
    if (attr.length <= 0) return out;
    const std::string a = text(attr);
    char **v = nullptr;
    if (dmap_get_values(entry, a.c_str(), &v, 1, 0) != 0 || v == nullptr) return out;
    for (char **p = v; *p != nullptr; ++p) out.emplace_back(*p);
    return out;
}

std::string compress_blanks(const std::string &s) {
    std::string o;
    bool blank = false;
    for (const char c : s) {
        if (c == ' ' || c == '\t') {
            if (!blank && !o.empty()) o += ' ';
            blank = true;
        } else {
            o += c;
            blank = false;
        }
    }
    while (!o.empty() && o.back() == ' ') o.pop_back();
    return o;
}

// A number that must be followed by a blank or the end; 0 when there is none.
int32_t number_value(const std::string &v) {
    const std::string s = compress_blanks(v);
    char *end = nullptr;
    const long n = strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || (*end != '\0' && *end != ' ')) return 0;
    return n > 0 && n < MM_UNLIMITED ? static_cast<int32_t>(n) : 0;
}

void set_short(shortvstring *s, const std::string &v) {
    const size_t n = v.size() < SHORT_MAX ? v.size() : SHORT_MAX;
    memcpy(s->body, v.data(), n);
    s->length = static_cast<int32_t>(n);
}

void fill_domain_arguments(expansion &e, const mm_master_record *m, dmap_entry *entry,
                           const std::string &matched, const std::string &mstatus) {
    mm_domain_arguments *d = e.da;
    if (!mstatus.empty()) set_vs(&d->mstatus, mstatus);
    if (!e.alternate.empty() && (m->domain_uplevel & MM_UPLEVEL_ALTERNATE_ADDRESS)) {
        if (e.mbox->length > 0 || need_mbox(e, "    Cannot parse address %.*s in $V\n", "    Multiple/no addresses in $V\n"))
            set_vs(&d->alternateaddress, text(*e.mbox) + "@" + e.alternate);
    }
    if (m->ldap_domain_attr_uid_separator.length > 0 && !equal_nocase(matched, text(m->ldap_default_domain))) {
        const std::string s = first_value(entry, m->ldap_domain_attr_uid_separator);
        d->separator = !s.empty() ? static_cast<unsigned char>(s[0]) : 1;
    }
    std::string v = first_value(entry, m->ldap_domain_attr_smarthost);
    if (!v.empty()) set_vs(&d->smarthost, v);
    v = first_value(entry, m->ldap_domain_attr_istatus, 1);
    if (!v.empty()) set_vs(&d->istatus1, v);
    v = first_value(entry, m->ldap_domain_attr_istatus, 2);
    if (!v.empty()) set_vs(&d->istatus2, v);
    set_vs(&d->postmaster, "postmaster@" + matched);
    v = first_value(entry, m->ldap_domain_attr_report_address);
    if (!v.empty()) set_vs(&d->postmaster, v);
    v = first_value(entry, m->ldap_domain_attr_blocklimit);
    if (!v.empty()) {
        const long b = strtol(v.c_str(), nullptr, 10);
        d->blocklimit = b > 0 && b < MM_UNLIMITED ? static_cast<int32_t>(b) : MM_UNLIMITED;
    }
    if (m->route_to_routing_host) {
        const auto hosts = all_values(entry, m->ldap_domain_attr_routing_hosts);
        bool local = false;
        for (const auto &h : hosts) {
            e.trace("    Checking domain routing host %.*s against local host %.*s\n", static_cast<int>(h.size()),
                    h.c_str(), m->ldap_localhost.length, m->ldap_localhost.body);
            if (equal_nocase(h, text(m->ldap_localhost))) local = true;
            for (int i = 0; !local && i < 40 && m->ldap_hostaliaslist[i].length > 0; ++i) {
                e.trace("    Checking domain routing host %.*s against local host alias %.*s\n",
                        static_cast<int>(h.size()), h.c_str(), m->ldap_hostaliaslist[i].length,
                        m->ldap_hostaliaslist[i].body);
                if (equal_nocase(h, text(m->ldap_hostaliaslist[i]))) local = true;
            }
            if (local) break;
        }
        if (!local && !hosts.empty()) {
            e.trace("      Routing through routing host\n");
            set_vs(&d->routing_host, hosts.front());
        }
    }
    auto joined = [&](const vstring &attr) {
        std::string j;
        for (const auto &x : all_values(entry, attr)) {
            const std::string c = compress_blanks(x);
            if (c.empty()) continue;
            if (!j.empty()) j += ",";
            j += c;
        }
        return j;
    };
    v = joined(m->ldap_domain_attr_conversion_tag);
    if (!v.empty()) set_vs(&d->conversion_tag, v);
    v = joined(m->ldap_domain_attr_src_conv_tag);
    if (!v.empty()) set_vs(&d->source_conversion_tag, v);
    for (int l = 0; l < MM_SPAMFILTER_SLOTS; ++l) {
        if (m->ldap_domain_attr_optin[l].length <= 0) continue;
        std::string j;
        bool any = false;
        for (const auto &x : all_values(entry, m->ldap_domain_attr_optin[l])) {
            if (equal_nocase(x, text(m->spamfilter_null_optin[l]))) continue;
            if (any) j += ",";
            j += x;
            any = true;
        }
        if (any) set_vs(&d->optin[l], j);
    }
    v = first_value(entry, m->ldap_domain_attr_presence);
    if (!v.empty()) set_vs(&d->presence, v);
    v = first_value(entry, m->ldap_domain_attr_autosecretary);
    if (!v.empty()) set_vs(&d->autosecretary, v);
    v = first_value(entry, m->ldap_domain_attr_nosolicit);
    if (!v.empty()) set_vs(&d->nosolicit, v);
    if (int32_t n = number_value(first_value(entry, m->ldap_domain_attr_autoreply_timeout)); n > 0) d->autoreply_timeout = n;
    v = first_value(entry, m->ldap_domain_attr_disk_quota);
    if (!v.empty()) set_short(&d->domain_disk_quota, v);
    v = first_value(entry, m->ldap_domain_attr_message_quota);
    if (!v.empty()) set_short(&d->domain_message_quota, v);
    if (m->ldap_domain_attr_filter.length > 0) {
        const std::string a = text(m->ldap_domain_attr_filter);
        char **copy = nullptr;
        if (dmap_get_values_copy(entry, a.c_str(), &copy, 0, 1, 0) == 0) {
            dmap_free_values(d->filter);
            d->filter = copy;
        }
    }
    v = first_value(entry, m->ldap_domain_attr_catchall_addr);
    if (!v.empty()) set_vs(&d->catchall, v);
    if (int32_t n = number_value(first_value(entry, m->ldap_domain_attr_sourceblocklimit)); n > 0) d->sourceblocklimit = n;
    if (int32_t n = number_value(first_value(entry, m->ldap_domain_attr_recipientlimit)); n > 0) d->recipientlimit = n;
    if (int32_t n = number_value(first_value(entry, m->ldap_domain_attr_recipientcutoff)); n > 0) d->recipientcutoff = n;
}

// "$V". 1 go on; 0 no URL; -1 directory failure.
int32_t hosted_domain(expansion &e, const mm_master_record *m, int32_t n) {
    std::string name = e.domain();
    auto user_root = [&]() -> int32_t {
        if (n != 1) return 0;
        e.escaped_text(text(m->ldap_user_root), false);
        return 1;
    };
    if (name.empty() || name.front() == '[' || name.back() == ']') {
        e.trace("    Domain literals cannot match.\n");
        return 0;
    }
    sy_openhash *cache = domain_cache.load();
    if (cache != nullptr) {
        vstring key{};
        set_vs(&key, name);
        void *node = nullptr;
        if (sy_find_open(&key, cache, sy_oldsym, &node, static_cast<int32_t>(time(nullptr))) == sy_success &&
            node != nullptr) {
            const auto payload = static_cast<int32_t>(reinterpret_cast<intptr_t>(static_cast<sy_vstringl *>(node)->index));
            // Only this lookup's own -1 is a known negative; the domain checks' 0 is not.
            if (payload == -1) {
                e.trace("    Nonpositive entry %d in domain match cache.\n", payload);
                return user_root();
            }
        }
    }
    auto *map = static_cast<dmap_map *>(mm_environment.dmap);
    e.alternate.clear();
    dmap_entry *entry = nullptr;
    std::string mstatus;
    int status;
    for (;;) {
        e.trace("  Get domain information for: %.*s\n", static_cast<int>(name.size()), name.c_str());
        status = map != nullptr ? dmap_locate_domain(map, name.data(), static_cast<int>(name.size()), &entry, 0, 0, 0, 0, 0)
                                : LDAP_UNAVAILABLE;
        if (status == 0) {
            mstatus = first_value(entry, m->ldap_domain_attr_mstatus);
            if (equal_nocase(mstatus, "unused")) {
                e.trace("    Mail status unused; entry ignored\n");
                dmap_release_domain(entry, 0);
                entry = nullptr;
                status = -1;
            }
        }
        if (status == 0) break;
        e.trace("    Get domain failed with status %d\n", status);
        if (status != -1) return -1;
        const size_t dot = name.find('.');
        if ((m->domain_uplevel & MM_UPLEVEL_RETRY_PARENT) && dot != std::string::npos && dot + 1 < name.size()) {
            e.trace("  Retry with new domain\n");
            name = name.substr(dot + 1);
            e.alternate = name;
            continue;
        }
        break;
    }
    if (status != 0) {
        if (cache != nullptr) {
            vstring key{};
            set_vs(&key, name);
            void *payload = reinterpret_cast<void *>(static_cast<intptr_t>(-1));
            // Entries of the domain checks are left as they are.
            if (sy_find_open(&key, cache, sy_newsym, &payload, static_cast<int32_t>(time(nullptr))) == sy_success)
                e.trace("    Added tentative negative entry to domain match cache.\n");
        }
        return user_root();
    }
    const char *canonical = dmap_get_canonical_name(entry, 0);
    if (e.aa != nullptr)
        set_vs(&e.aa->host_domain, canonical != nullptr && !(m->domain_uplevel & MM_UPLEVEL_MATCHED_HOST) ? canonical : name);
    if (canonical != nullptr && !equal_nocase(canonical, name)) e.alternate = canonical;
    if (e.da != nullptr) fill_domain_arguments(e, m, entry, name, mstatus);
    int len = 0;
    const char *base = dmap_get_base_dn(entry, &len);
    e.trace("    Namespace baseDN for %.*s is %s\n", static_cast<int>(name.size()), name.c_str(), base != nullptr ? base : "");
    if (base != nullptr) e.escaped_text(std::string(base, static_cast<size_t>(len)), false);
    dmap_release_domain(entry, 0);
    return 1;
}

void reset_domain_arguments(mm_domain_arguments *d, const mm_master_record *m) {
    // The record owns its filter list: a refill frees the previous one instead of dropping it.
    dmap_free_values(d->filter);
    memset(d, 0, sizeof *d);
    for (auto &o : d->optin) o.length = -1;
    d->blocklimit = d->sourceblocklimit = d->recipientlimit = d->recipientcutoff = MM_UNLIMITED;
    d->autoreply_timeout = m != nullptr ? m->autoreply_timeout_default : 0;
    d->domain_disk_quota.length = -1;
    d->domain_message_quota.length = -1;
}

// Closes a mapping call at the output marker. 1 go on; 0 no URL; -2 failure.
int32_t close_mapping(expansion &e) {
    int32_t len = e.out.length - e.marker;
    if (len > MAPPING_MAX) len = MAPPING_MAX;
    const std::string call(e.out.body + e.marker, static_cast<size_t>(len > 0 ? len : 0));
    e.out.length = e.marker;
    e.marker = -1;
    if (call.empty()) {
        e.trace("  Mapping failed; no separator character specified.\n");
        return -2;
    }
    const char sep = call[0];
    std::vector<std::string> el;
    size_t start = 1;
    for (;;) {
        const size_t p = call.find(sep, start);
        el.push_back(call.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    if (el.empty() || el[0].empty()) {
        e.trace("  Mapping failed; no mapping name specified.\n");
        return -2;
    }
    if (el.size() < 2) {
        e.trace("  Mapping failed; no mapping argument specified.\n");
        return -2;
    }
    std::string arg;
    for (size_t i = 1; i < el.size(); ++i) arg += (i > 1 ? "," : "") + el[i];
    e.trace("  Mapping: name = \"%.*s\", input = \"%.*s\".\n", static_cast<int>(el[0].size()), el[0].c_str(),
            static_cast<int>(arg.size()), arg.c_str());
    vstring name{};
    set_vs(&name, el[0]);
    const int32_t handle = mm_find_mapping(&name, false);
    if (handle <= 0) {
        e.trace("    Cannot find mapping.\n");
        return -2;
    }
    bigvstring in{};
    const size_t n = arg.size() < MM_URL_MAX ? arg.size() : MM_URL_MAX;
    memcpy(in.body, arg.data(), n);
    in.length = static_cast<int32_t>(n);
    vstring result{};
    mm_char_set flags{};
    mmc_apply_mapping(e.ctx, &in, handle, &result, &flags);
    if (mm_char_set_has(flags, 'N') || mm_char_set_has(flags, 'n') || mm_char_set_has(flags, 'F') ||
        mm_char_set_has(flags, 'f')) {
        e.trace("    Mapping returned explicit NO\n");
        return 0;
    }
    if (mm_char_set_has(flags, 'Y') || mm_char_set_has(flags, 'y') || mm_char_set_has(flags, 'T') ||
        mm_char_set_has(flags, 't')) {
        e.trace("    Mapping result: %.*s\n", result.length, result.body);
        e.raw(text(result));
        return 1;
    }
    e.trace("    Mapping failed, result ignored.\n");
    return 1;
}

// Address-mode quoting of a literal template character.
void literal_address(expansion &e, char c) {
    if (e.escaped) {
        e.escaped = false;
    } else if (c == '\\') {
        e.escaped = true;
    } else if (c == '"') {
        e.quoted = !e.quoted;
    } else if (c == '@' && !e.quoted && e.out.length > 0 && !e.local_done) {
        int32_t n = e.out.length < TEXT_MAX ? e.out.length : TEXT_MAX;
        const std::string so_far(e.out.body, static_cast<size_t>(n));
        std::string result;
        if (so_far[0] != '@') {
            vstring src{}, q{};
            set_vs(&src, so_far);
            ap_make_quotedstring(&q, &src, 3);
            result = text(q);
        } else {
            const size_t colon = so_far.find(':');
            if (colon != std::string::npos && colon + 1 < so_far.size()) {
                vstring src{}, q{};
                set_vs(&src, so_far.substr(colon + 1));
                ap_make_quotedstring(&q, &src, 3);
                result = so_far.substr(0, colon + 1) + text(q);
            } else {
                result = so_far;
            }
        }
        e.out.length = 0;
        e.raw(result, false);
        e.local_done = true;
    }
    if (e.out.length < MM_URL_MAX) e.out.body[e.out.length++] = c;
}

bool need_alias(expansion &e, const char *msg) {
    if (e.aa != nullptr) return true;
    e.trace("%s", msg);
    return false;
}

// $~: the home directory of the address's user.
int32_t home_directory(expansion &e, const mm_master_record *m) {
    if (!need_mbox(e, "    Unable to parse address in $~.\n", "    Multiple/no addresses found in $~.\n")) return -1;
    vstring dir{}, file{}, account{};
    uint32_t uic = 0;
    unsigned char prio = 0;
    const int r = os_user_exists(e.mbox, &m->mailer_configuration, &dir, &file, &uic, &account, &prio);
    if (r == 0 || r == -2) {
        e.trace("    Unknown user %.*s in $~.\n", e.mbox->length, e.mbox->body);
        return 0;
    }
    if (r == -1) {
        e.trace("    Illegal user %.*s in $~.\n", e.mbox->length, e.mbox->body);
        return -2;
    }
    if (dir.length <= 0) {
        e.trace("    No directory for user %.*s in $~.\n", e.mbox->length, e.mbox->body);
        return 0;
    }
    e.escaped_text(text(dir));
    return 1;
}

// $A and $M: the whole text, or with an argument its n-th character ("a" past the end).
void text_or_character(expansion &e, const std::string &s, int32_t n) {
    if (n < 0) {
        e.raw_or_escaped(s);
    } else {
        e.escaped_text(n < static_cast<int32_t>(s.size()) ? s.substr(static_cast<size_t>(n), 1) : "a");
    }
}

// $E and $G: a spare alias argument, the first (for $G the second) unless n names one.
int32_t spare_argument(expansion &e, char u, int32_t n) {
    if (!need_alias(e, u == 'E' ? "    Alias arguments required in $E\n" : "    Alias arguments required in $G\n")) return -2;
    const vstring *spares[] = {&e.aa->spare1, &e.aa->spare2, &e.aa->spare3, &e.aa->spare4, &e.aa->spare5};
    int32_t k = u == 'E' ? 1 : 2;
    if (u == 'E' && n >= 2 && n <= 5) k = n;
    if (u == 'G' && n >= 1 && n <= 5) k = n;
    e.raw_or_escaped(text(*spares[k - 1]));
    return 1;
}

// $I: the alias's host domain. Without an argument it is required; with one it is left out
// when it is the default domain, and 2 then drops the character before, 3 the one after.
int32_t alias_host_domain(expansion &e, const mm_master_record *m, int32_t n) {
    if (e.aa == nullptr) {
        e.trace("    No alias host domain information for $I\n");
        return -1;
    }
    const std::string h = text(e.aa->host_domain);
    if (n <= 0) {
        if (h.empty()) {
            e.trace("    No required host domain for $I.\n");
            return -1;
        }
        e.raw(h);
    } else if (!h.empty() && !equal_nocase(h, text(m->ldap_default_domain))) {
        e.raw(h);
    } else if (n == 2 && e.out.length > 0) {
        --e.out.length;
    } else if (n == 3) {
        e.skip_next = 1;
    }
    return 1;
}

// $N: the names of the attributes the reverse lookup reads, comma-separated.
int32_t reverse_attribute_names(expansion &e, const mm_master_record *m) {
    // The attributes the reverse lookup reads: those of the roles below, in table order.
    static const char *const ROLES[] = {"LDAP_CAPTURE",          "LDAP_RECIPIENTLIMIT",
                                        "LDAP_RECIPIENTCUTOFF",  "LDAP_SOURCEBLOCKLIMIT",
                                        "LDAP_PREFERRED_LANGUAGE", "LDAP_PERSONAL_NAME",
                                        "LDAP_SOURCE_CONVERSION_TAG", "LDAP_PRIMARY_ADDRESS",
                                        "LDAP_EQUIVALENCE_ADDRESSES"};
    auto wanted = [](int32_t role) {
        for (const char *r : ROLES)
            if (strcmp(mm_ldap_attr_option(role), r) == 0) return true;
        return false;
    };
    if (m->ldap_attr_name_reference == nullptr || m->ldap_attr_name_hash == nullptr) return 1;
    bool first = true;
    for (int32_t k = 0; k < m->ldap_attr_name_hash_use && k + 1 < m->ldap_attr_name_hash_size; ++k) {
        const int32_t code = m->ldap_attr_name_reference[k] < 0 ? -m->ldap_attr_name_reference[k]
                                                                : m->ldap_attr_name_reference[k];
        if (code >= MM_LDAP_ATTR_COUNT || !wanted(code)) continue;
        const sy_vstring &name = m->ldap_attr_name_hash[k].u.name;
        if (!first) e.raw(",", false);
        first = false;
        e.escaped_text(std::string(name.body, static_cast<size_t>(name.length > 0 ? name.length : 0)));
    }
    return 1;
}

// $O: the address's source route without its '@' and ':'. Without an argument it is
// required; where there is none, 2 and 4 drop the character before, 3 and 4 the one after.
int32_t source_route(expansion &e, int32_t n) {
    bool ok = false;
    const std::string route = part_of(e, ap_route_part, "    Cannot parse address to obtain source route.\n",
                                      "    Cannot reduce address to obtain source route.\n", &ok);
    if (!ok) return -1;
    if (route.size() < 3) {
        if (n < 0) {
            e.trace("    No required source route for $O\n");
            return -1;
        }
        if ((n == 2 || n == 4) && e.out.length > 0) --e.out.length;
        if (n == 3 || n == 4) e.skip_next = 1;
        return 1;
    }
    e.raw_or_escaped(route.substr(1, route.size() - 2));
    return 1;
}

// $S: the subaddress (taken from the address once). Without an argument it is required;
// where there is none, 2 drops the character before, 3 the one after.
int32_t subaddress(expansion &e, int32_t n) {
    if (e.subaddress->length < 0) {
        bool ok = false;
        const std::string s = part_of(e, ap_subaddress_part, "    Cannot parse address to obtain subaddress.\n",
                                      "    Cannot reduce address to obtain subaddress.\n", &ok);
        if (!ok) return -1;
        set_vs(e.subaddress, s.empty() ? s : s.substr(1));
    }
    if (e.subaddress->length == 0) {
        if (n < 0) {
            e.trace("    No required subaddress for $S\n");
            return -1;
        }
        if (n == 2 && e.out.length > 0) --e.out.length;
        if (n == 3) e.skip_next = 1;
        return 1;
    }
    e.raw_or_escaped(text(*e.subaddress));
    return 1;
}

// $T: the domain as a DN, first label first (dc=a,dc=example,dc=com).
void domain_dn(expansion &e) {
    const std::string d = e.domain();
    std::string dn;
    size_t start = 0;
    for (;;) {
        const size_t dot = d.find('.', start);
        if (!dn.empty()) dn += ",";
        dn += "dc=" + d.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    e.escaped_text(dn, false);
}

// $U: the local part without quotes, its '`', '~' or '_' lead and its subaddress; with an
// argument only its n-th character ("a" past the end).
int32_t user_name(expansion &e, const mm_master_record *m, int32_t n) {
    if (!need_mbox(e, "    Cannot parse address %.*s in $U\n", "    No/multiple addresses in $U\n")) return -1;
    const std::string l = text(*e.mbox);
    size_t i = 0;
    if (i < l.size() && l[i] == '"') {
        ++i;
        if (i < l.size() && (l[i] == '`' || l[i] == '~' || l[i] == '_')) ++i;
    }
    size_t end = l.find(m->mailer_configuration.subaddress_char[0], i);
    if (end == std::string::npos) end = l.size();
    if (end == l.size() && end > i && l[end - 1] == '"') --end;
    int32_t skip = n < 0 ? 0 : n;
    bool appended = false;
    for (; i < end; ++i) {
        char ch = l[i];
        if (ch == '\\' && i + 1 < end) ch = l[++i];
        if (skip > 0) {
            --skip;
            continue;
        }
        e.raw_or_escaped(std::string(1, ch));
        appended = true;
        if (n >= 0) break;
    }
    if (n >= 0 && !appended) e.escaped_text("a");
    return 1;
}

// The metacharacters that set the output format or mark a place: $$, $_, $^, $\ and $|.
void format_control(expansion &e, char u) {
    switch (u) {
    case '$': e.raw("$", false); break;
    case '_': e.format = 0; break;
    case '^': e.format = 1; break;
    case '\\': e.format = 2; break;
    default: // '|'
        if (e.marker >= 0) {
            e.raw("|", false);
        } else {
            e.marker = e.out.length;
        }
        break;
    }
}

// One metacharacter with argument n (-1: none). 1 go on, else the expansion's result.
int32_t metachar(expansion &e, const mm_master_record *m, char c, int32_t n) {
    const char u = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    switch (u) {
    case '$':
    case '_':
    case '^':
    case '\\':
    case '|':
        format_control(e, u);
        return 1;
    case '~':
        return home_directory(e, m);
    case 'A':
        text_or_character(e, text(*e.xadr), n);
        return 1;
    case 'B':
        e.escaped_text(text(m->ldap_user_root));
        return 1;
    case 'C':
        e.escaped_text(text(m->ldap_domain_root));
        return 1;
    case 'D':
        e.escaped_text(e.domain());
        return 1;
    case 'E':
    case 'G':
        return spare_argument(e, u, n);
    case 'F':
        if (!need_alias(e, "    Alias arguments required in $F\n")) return -2;
        e.raw_or_escaped(delivery_file(e, n));
        return 1;
    case 'H':
        e.escaped_text(label(e.domain(), n < 0 ? 0 : n));
        return 1;
    case 'I':
        return alias_host_domain(e, m, n);
    case 'J':
        if (e.aa == nullptr) {
            e.trace("    Alias arguments required in $J\n");
            return -1;
        }
        e.escaped_text(label(text(e.aa->host_domain), n < 0 ? 0 : n));
        return 1;
    case 'K':
        e.raw(std::string(m->ldap_ug_filter.body, static_cast<size_t>(m->ldap_ug_filter.length > 0 ? m->ldap_ug_filter.length : 0)), false);
        return 1;
    case 'L':
        if (!need_mbox(e, "    Address parse of %.*s failed in $L\n", "    Multiple/no addresses found in $L\n")) return -1;
        e.raw_or_escaped(text(*e.mbox));
        return 1;
    case 'M':
        if (e.uid == nullptr) {
            e.trace("    No uid for $M\n");
            return -1;
        }
        text_or_character(e, text(*e.uid), n);
        return 1;
    case 'N':
        return reverse_attribute_names(e, m);
    case 'O':
        return source_route(e, n);
    case 'P':
        if (!need_alias(e, "    No alias information for $P\n")) return -2;
        e.raw_or_escaped(text(e.aa->program_name));
        return 1;
    case 'Q':
        return reverse_filter(e, m);
    case 'R':
        return alias_filter(e, m);
    case 'S':
        return subaddress(e, n);
    case 'T':
        domain_dn(e);
        return 1;
    case 'U':
        return user_name(e, m, n);
    case 'V':
        return hosted_domain(e, m, n);
    case 'X':
        if (e.aa == nullptr) {
            e.trace("    No alias context for $X\n");
            return -2;
        }
        e.escaped_text(n < 0 ? text(e.aa->mailhost) : label(text(e.aa->mailhost), n));
        return 1;
    default:
        e.raw(std::string(1, c), false);
        return 1;
    }
}

} // namespace

void mm_url_set_domain_cache(sy_openhash *cache) {
    domain_cache = cache;
}

void mm_catstring_url(bigvstring *dst, const char *body, int32_t length, bool infiltervalue, int32_t format) {
    auto put = [dst](const char *s, int32_t n) {
        for (int32_t i = 0; i < n && dst->length < MM_URL_MAX; ++i) dst->body[dst->length++] = s[i];
    };
    for (int32_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(convert(body[i], format));
        char esc[10];
        int32_t n = 0;
        auto hex = [&](unsigned char x) {
            esc[n++] = '%';
            esc[n++] = HEX[x >> 4];
            esc[n++] = HEX[x & 15];
        };
        switch (c) {
        case ' ': case '$': case '&': case '+': case ',': case ':': case ';': case '=': case '?':
        case '%':
            hex(c);
            break;
        case '\\':
            hex('\\');
            if (infiltervalue) hex('\\');
            break;
        case '(': case ')': case '*':
            if (infiltervalue) {
                hex('\\');
                hex(c);
            } else {
                esc[n++] = static_cast<char>(c);
            }
            break;
        default:
            if ((c < 0x20 || c == 0x7f) && infiltervalue) {
                // A filter escape: "\XX" once the URL is decoded, so no NUL reaches the C text.
                hex('\\');
                esc[n++] = HEX[c >> 4];
                esc[n++] = HEX[c & 15];
            } else if (c < 0x20 || c == 0x7f) {
                hex(c);
            } else {
                esc[n++] = static_cast<char>(c);
            }
            break;
        }
        put(esc, n);
    }
}

bool mm_fixup_url(bigvstring *, int32_t, mm_channel *) {
    return true;
}

int32_t mmc_determine_url(mm_context *context, mm_channel *channel, int32_t level, const vstring *xadr, vstring *mbox,
                          vstring *subaddress, bigvstring *url_result, int32_t maxlen,
                          mm_domain_arguments *domain_arguments, mm_alias_arguments *alias_arguments,
                          const vstring *uid) {
    const mm_master_record *m = mm_master_table;
    expansion e;
    e.ctx = context;
    e.channel = channel;
    e.xadr = xadr;
    e.mbox = mbox;
    e.subaddress = subaddress;
    e.uid = uid;
    e.da = domain_arguments;
    e.aa = alias_arguments;
    if (domain_arguments != nullptr) reset_domain_arguments(domain_arguments, m);
    bigvstring tmpl{};
    if (channel == nullptr && level != MM_URL_LEVEL_CALLER) {
        url_result->length = 0;
        e.trace("    Internal error: Invalid channel/level combination.\n");
        return 0;
    }
    switch (level) {
    case MM_URL_LEVEL_CALLER_ADDRESS:
    case MM_URL_LEVEL_CALLER:
        tmpl = *url_result;
        break;
    case MM_URL_LEVEL_FILEINTO:
        mm_bigget_pool_string(&tmpl, channel->fileinto);
        break;
    case MM_URL_LEVEL_SIEVE:
        mm_bigget_pool_string(&tmpl, channel->sieve);
        break;
    case MM_URL_LEVEL_DESTINATION:
        mm_bigget_pool_string(&tmpl, channel->destinationsieve);
        break;
    case MM_URL_LEVEL_SOURCE:
        mm_bigget_pool_string(&tmpl, channel->sourcesieve);
        break;
    default:
        break;
    }
    e.address_mode = level == MM_URL_LEVEL_CALLER_ADDRESS || level == MM_URL_LEVEL_FILEINTO;
    url_result->length = 0;
    if (alias_arguments != nullptr) {
        if (uid != nullptr) {
            e.address_mode = true;
        } else {
            alias_arguments->host_domain.length = 0;
        }
    }
    e.trace("mmc_determine_url beginning with pattern %.*s, xadr %.*s, mbox %.*s, subaddress %.*s\n", tmpl.length,
            tmpl.body, xadr->length, xadr->body, mbox->length, mbox->body, subaddress->length > 0 ? subaddress->length : 0,
            subaddress->body);
    if (alias_arguments != nullptr) {
        const mm_alias_arguments *a = alias_arguments;
        e.trace("  host domain %.*s\n", a->host_domain.length, a->host_domain.body);
        e.trace("  program name %.*s\n", a->program_name.length, a->program_name.body);
        e.trace("  delivery file %.*s\n", a->delivery_file.length, a->delivery_file.body);
        const vstring *sp[] = {&a->spare1, &a->spare2, &a->spare3, &a->spare4, &a->spare5};
        for (int i = 0; i < 5; ++i) e.trace("  spare %d %.*s\n", i + 1, sp[i]->length, sp[i]->body);
    }
    if (uid != nullptr) e.trace("  uid %.*s\n", uid->length, uid->body);
    if (tmpl.length <= 0) {
        e.trace("    Empty URL specified.\n");
        return 0;
    }
    const std::string t(tmpl.body, static_cast<size_t>(tmpl.length));
    auto starts = [&](const char *p) { return strncasecmp(t.c_str(), p, strlen(p)) == 0; };
    if (starts("ldap:")) {
        e.part = 1;
    } else if (!(starts("file:") || starts("ssr:") || starts("ssrd:") || starts("data:") || starts("drovebox:") ||
                 starts("mailto:") || e.address_mode)) {
        e.trace("    Unknown URL type specified; performing simple copy\n");
        const int32_t n = tmpl.length < maxlen ? tmpl.length : maxlen;
        memcpy(url_result->body, tmpl.body, static_cast<size_t>(n));
        url_result->length = n;
        return 1;
    }
    int32_t special = 0, arg = -1;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (e.skip_next > 0) {
            --e.skip_next;
            continue;
        }
        if (special > 0) {
            --special;
            if (c >= '0' && c <= '9') {
                special = 1;
                // A number past what an int32_t holds stays at the largest one.
                arg = arg < 0 ? c - '0' : arg > (INT32_MAX - 9) / 10 ? INT32_MAX : arg * 10 + (c - '0');
                continue;
            }
            const int32_t r = metachar(e, m, c, arg);
            if (r != 1) return r;
            continue;
        }
        if (c == '$') {
            special = 1;
            arg = -1;
            continue;
        }
        if (c == '|' && e.marker >= 0) {
            const int32_t r = close_mapping(e);
            if (r != 1) return r;
            continue;
        }
        if (e.address_mode) {
            literal_address(e, c);
        } else if (e.out.length < MM_URL_MAX) {
            e.out.body[e.out.length++] = c;
        }
        if (c == '?' && e.part > 0) ++e.part;
    }
    e.trace("mmc_determine_url result prior to fixup: %.*s\n", e.out.length, e.out.body);
    const int32_t n = e.out.length < maxlen ? e.out.length : maxlen;
    memcpy(url_result->body, e.out.body, static_cast<size_t>(n));
    url_result->length = n;
    if (!e.address_mode) mm_fixup_url(url_result, maxlen, channel);
    return 1;
}
