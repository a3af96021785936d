/* optionfile.cpp - the main option file reader, the key kinds, the security option file
 * (see optionfile.h and option_keys.h).
 *
 * Failure marking: a failure anywhere sets mm_global_reply and the local mark; later keys are
 * still read, and a later failure overwrites the reply, so the last one found is reported. A
 * refused line and a number option's value that is no number name the file they are in.
 */
#include "config/optionfile.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <string>

#include "config/image.h"
#include "config/option_keys.h"
#include "config/pools.h"
#include "core/compare.h"
#include "core/elements.h"
#include "core/fatal.h"
#include "core/numbers.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "os/configmsg.h"
#include "os/osfile.h"
#include "os/osmsg.h"
#include "os/tailor.h"
#include "os/trace.h"
#include "platform/configstore.h"

option *mm_config_options = nullptr;
bool mm_security_options_valid = false;
int32_t mm_debug_level = 0;

namespace {

bool failed = false;
// Set by a step that ends the read at once (the directory tables cannot be built).
bool stopped = false;
// The last record read from maximum.dat: it and the records before it came from that file,
// the rest from the option file (null: none came from maximum.dat).
const option *maximum_last = nullptr;

void fail(rp_replyval value, const char *text, const char *tail = nullptr, int32_t n = 0) {
    mm_set_reply(value, text, tail, n);
    failed = true;
}

// The path a logical file name resolves to when it is opened.
std::string opened_path(const char *logical) {
    vstring name{}, path{};
    orve::cs_sets(&name, logical);
    resolve(&path, &name, false, false);
    return orve::vtext(path);
}

// A file the option reader refused: the file (an included one where the line is in it), the
// line number, what is wrong and the line, as for the tailor file. The line is quoted last, so
// that a text cut at the reply's capacity loses only the end of the line.
void fail_refused_line(const char *kind, const char *logical) {
    const std::string text =
        std::string(kind) + " " + read_options_failure_text(opened_path(logical).c_str());
    fail(MM_OPTION_LINE_REFUSED, text.c_str());
}

// A number option whose value is there but no number: the read fails with the file, the option
// and the value, where the key would otherwise keep its default without a word. A blank value
// counts as no value.
void check_number(const char *opt) {
    vstring name{}, value{};
    orve::cs_sets(&name, opt);
    if (!get_option_string(&mm_config_options, &name, &value)) return;
    int32_t at = 0;
    while (at < value.length && orve::is_white(value.body[at])) ++at;
    if (at == value.length) return;
    bool from_maximum = false;
    for (const option *r = mm_config_options; r != nullptr && maximum_last != nullptr;
         r = r->link) {
        if (!r->groupname && streqopt(&name, &r->optname)) {
            from_maximum = true;
            break;
        }
        if (r == maximum_last) break;
    }
    const std::string text =
        (from_maximum ? "MAXIMUM option file " + opened_path(MM_MAXIMUM_FILE)
                      : "ORVE option file " + opened_path("ORVE_OPTION_FILE")) +
        ": " + opt + " is not a number: \"" + orve::vtext(value) + "\"";
    fail(MM_OPTION_LINE_REFUSED, text.c_str());
}

template <class T> T &field(mm_master_record &m, const mm_option_key &k) {
    return *reinterpret_cast<T *>(reinterpret_cast<char *>(&m) + k.offset);
}

void set_text(vstring &v, const char *text, bool nul) {
    orve::cs_sets(&v, text);
    if (nul && v.length < vstring::capacity + 2) v.body[v.length] = '\0';
}

void read_key(mm_master_record &m, const mm_option_key &k) {
    using K = mm_key_kind;
    int32_t n = 0;
    switch (k.kind) {
    case K::integer:
    case K::bounded:
    case K::switch_: {
        int32_t &f = field<int32_t>(m, k);
        if (k.hook) {
            k.hook(m, k);
        } else {
            f = k.def;
        }
        if (!mm_get_option_int(k.name, 0, &n)) break;
        if (k.kind == K::integer) {
            f = n;
        } else if (k.kind == K::switch_) {
            f = n != 0;
        } else if (n >= k.lo && n <= k.hi) {
            f = n;
        }
        break;
    }
    case K::bit0: {
        int32_t &f = field<int32_t>(m, k);
        f = 0;
        if (mm_get_option_int(k.name, 0, &n)) f = (n & 1) != 0;
        break;
    }
    case K::real_open: {
        double &f = field<double>(m, k);
        f = k.rdef;
        double r = 0;
        if (mm_get_option_real(k.name, 0, &r) && r > k.lo && r < k.hi) f = r;
        break;
    }
    case K::text: {
        vstring &f = field<vstring>(m, k);
        if (k.hook) {
            k.hook(m, k);
        } else {
            set_text(f, k.text_def, k.nul);
        }
        vstring v{};
        if (mm_get_option_string(k.name, 0, &v)) {
            f = v;
            if (k.nul && f.length < vstring::capacity + 2) f.body[f.length] = '\0';
        }
        break;
    }
    case K::store_text: {
        vstring &f = field<vstring>(m, k);
        vstring v{};
        if (mm_get_option_string(k.name, 0, &v)) {
            f = v;
            if (f.length < vstring::capacity + 2) f.body[f.length] = '\0';
            f.body[MM_ORIGIN_MARK] = 1;
            break;
        }
        char *copy = config_get_stringcopy(config_getdefaultcache(), k.store, nullptr);
        set_text(f, copy && *copy ? copy : k.text_def, true);
        std::free(copy); // the field holds its own copy
        f.body[MM_ORIGIN_MARK] = 0;
        break;
    }
    case K::int_list: {
        int32_t *f = &field<int32_t>(m, k);
        for (int32_t i = 0; i < k.count; i++) f[i] = k.list[i];
        vstring v{};
        if (!mm_get_option_string(k.name, 0, &v)) break;
        const orve::byte_set none{};
        for (int32_t i = 0; i < k.count; i++) {
            vstring el{};
            if (!catelement(&el, i, ',', &v)) break;
            int32_t pos = 1, value = 0;
            if (getnum(&el, &pos, &value, none)) {
                f[i] = value;
            } else {
                vstring text{};
                orve::cs_sets(&text, k.name);
                catvstrings(&text, " value not an integer: ");
                catvstring(&text, &el);
                fail(201, "", text.body, text.length);
            }
        }
        break;
    }
    case K::size_limit:
    case K::size_clamp: {
        int32_t &f = field<int32_t>(m, k);
        if (!mm_get_option_int(k.name, 0, &n) || n <= 0) break;
        if (k.kind == K::size_clamp) {
            f = n > k.hi ? static_cast<int32_t>(k.hi) : n;
            break;
        }
        if (n > k.hi) {
            vstring text{};
            orve::cs_sets(&text, k.name);
            catvstrings(&text, " exceeds maximum");
            fail(201, "", text.body, text.length);
        }
        if (k.add != 0) {
            const int64_t v = static_cast<int64_t>(n) + k.add;
            f = v > k.hi ? static_cast<int32_t>(k.hi) : static_cast<int32_t>(v);
        } else {
            f = n;
        }
        break;
    }
    case K::special:
        k.hook(m, k);
        break;
    }
    if (k.after) k.after(m, k);
}

// The settings that come from the central store alone.
void read_store_settings(mm_master_record &m) {
    void *c = config_getdefaultcache();
    m.ldap_initial_connections = config_get_int(c, "service.orve.ldappoolsize", 0);
    if (config_get_switch(c, "local.ugldapusessl", 0)) {
        const char *dir = config_get_string(c, "local.instancedir", "");
        char text[vstring::capacity + 1];
        std::snprintf(text, sizeof text, "%s/config", dir);
        set_text(m.ldap_certpath, text, true);
    } else {
        m.ldap_certpath.length = -1;
        m.ldap_certpath.body[0] = '\0';
    }
    m.ldap_size_limit = -1;
    m.ldap_referral_hop_limit = -1;
}

// Opens a configuration file in readconfig mode: 1 opened (the time in *mtime), 0 missing,
// -1 other failure with the pair in *e1, *e2.
int open_config(FILE **f, const char *name, int *mtime, int *e1, int *e2) {
    vstring v{};
    orve::cs_sets(&v, name);
    int a = 0, b = 0;
    const int r = os_open_file(f, &v, readconfig, 0, &a, &b);
    *mtime = r == 1 ? a : 0;
    *e1 = a;
    *e2 = b;
    return r;
}

void record_member(const char *name, int32_t time) {
    vstring v{};
    orve::cs_sets(&v, name);
    mm_add_file_member(&v, time);
}

} // namespace

namespace mm_keys {

void block_size_after(mm_master_record &m, const mm_option_key &) {
    if (m.block_size <= 0) m.block_size = 1024;
}
void header_limit_default(mm_master_record &m, const mm_option_key &) {
    m.global_headerlimit = 2048000 / m.block_size;
}
void return_delta_default(mm_master_record &m, const mm_option_key &) {
    set_text(m.return_delta, (m.return_units & 1) ? "+01:00:00" : "+00:30:00", false);
}
void priority_limits_after(mm_master_record &m, const mm_option_key &) {
    m.priority_limits = m.urgent_global_blocklimit < NO_LIMIT ||
                        m.normal_global_blocklimit < NO_LIMIT ||
                        m.non_urgent_global_blocklimit < NO_LIMIT ||
                        m.second_class_global_blocklimit < NO_LIMIT;
}
void min_channel_blocklimit_after(mm_master_record &m, const mm_option_key &) {
    m.min_channel_blocklimit = NO_LIMIT;
}
void mm_debug_default(mm_master_record &m, const mm_option_key &) { m.mm_debug = mm_debug_level; }
void keep_field(mm_master_record &, const mm_option_key &) {}
void mark_failed(rp_replyval value, const char *text, const char *tail, int32_t n) {
    fail(value, text, tail, n);
}
void stop_read() {
    failed = true;
    stopped = true;
}
void put_text(vstring &v, const char *text, bool nul) { set_text(v, text, nul); }
void log_deq_key(mm_master_record &m, const mm_option_key &k) {
    m.log_deq = k.def;
    m.log_alq = 2 * k.def;
    int32_t n = 0;
    if (mm_get_option_int(k.name, 0, &n) && n >= k.lo && n <= k.hi) {
        m.log_deq = n;
        m.log_alq = 2 * n;
    }
}

} // namespace mm_keys

namespace {

template <class T, class G> bool getter(const char *opt, T *val, G get) {
    vstring name{};
    orve::cs_sets(&name, opt);
    return get(&mm_config_options, &name, val);
}

} // namespace

bool mm_get_option_string(const char *opt, int32_t, vstring *val) {
    return getter(opt, val, get_option_string);
}
bool mm_get_option_bigstring(const char *opt, int32_t, bigvstring *val) {
    return getter(opt, val, get_option_bigstring);
}
bool mm_get_option_int(const char *opt, int32_t, int32_t *val) {
    if (getter(opt, val, get_option_int)) return true;
    check_number(opt);
    return false;
}
bool mm_get_option_real(const char *opt, int32_t, double *val) {
    if (getter(opt, val, get_option_real)) return true;
    check_number(opt);
    return false;
}
bool mm_get_option_chars(const char *opt, int32_t, vstring *val) {
    return getter(opt, val, get_option_chars);
}

void mm_set_table_size_defaults(mm_master_record *m) {
    m->options_hash_size = 512;
    m->host_hash_size = 512;
    m->alias_hash_size = 256;
    m->general_data_size = 256;
    m->reverse_data_size = 256;
    m->forward_data_size = 64;
    m->domain_hash_size = 512;
    m->ldap_attr_name_hash_size = 64;
    m->ldap_object_class_hash_size = 64;
    m->channel_table_size = 256;
    m->alias_member_size = 320;
    m->map_names_size = 32;
    m->conversion_size = 32;
    m->personal_conversion_size = 32;
    m->monitor_paths_size = 10;
    m->fruits_size = 110;
    for (int p = 0; p < 5; p++) {
        m->string_pool_size[p] = 32000;
        m->string_pool_use[p] = 0;
    }
    m->wild_pool_size = 8000;
    m->wild_pool_use = 0;
    m->file_member_size = 32;
    m->file_member_use = 0;
}

bool mm_read_options_file() {
    failed = false;
    stopped = false;
    mm_config_options = nullptr;
    maximum_last = nullptr;
    mm_master_record &m = *mm_master_table;
    FILE *f = nullptr;
    int mtime = 0, e1 = 0, e2 = 0;
    if (mm_environment.maximum_options) {
        if (open_config(&f, MM_MAXIMUM_FILE, &mtime, &e1, &e2) != 1) {
            fail(170, "missing MAXIMUM option file");
            mm_global_reply.os_val1 = e1;
            mm_global_reply.os_val2 = e2;
        } else {
            if (!read_options(f, &mm_config_options, MM_MAXIMUM_FILE_FLAGS))
                fail_refused_line("MAXIMUM option file", MM_MAXIMUM_FILE);
            os_close_file(f);
        }
        maximum_last = mm_config_options;
        while (maximum_last != nullptr && maximum_last->link != nullptr)
            maximum_last = maximum_last->link;
    }
    if (!failed) {
        const int r = wqx_init_configmsg_noexit();
        if (r != 0) {
            char num[16];
            const int len = std::snprintf(num, sizeof num, "%d", r);
            fail(201, "Configuration database initialization failed: error code ", num, len);
        }
    }
    if (!failed) {
        const int r = open_config(&f, "ORVE_OPTION_FILE", &mtime, &e1, &e2);
        if (r == 0) {
            record_member("ORVE_OPTION_FILE", 0);
        } else if (r < 0) {
            // The file as the open resolved it, and the system's reason.
            char reason[128];
            const std::string text = "cannot open existing ORVE option file " +
                                     opened_path("ORVE_OPTION_FILE") + ": " +
                                     strerror_r(e1 != 0 ? e1 : EIO, reason, sizeof reason);
            fail(170, text.c_str());
            mm_global_reply.os_val1 = e1;
            mm_global_reply.os_val2 = e2;
        } else {
            record_member("ORVE_OPTION_FILE", mtime);
            // Appended after the entries of maximum.dat, which therefore win.
            option **tail = &mm_config_options;
            while (*tail) tail = &(*tail)->link;
            if (!read_options(f, tail, MM_OPTION_FILE_FLAGS))
                fail_refused_line("ORVE option file", "ORVE_OPTION_FILE");
            os_close_file(f);
        }
    }
    if (mm_config_options && !failed) hash_options(mm_config_options);

    for (const auto &run : MM_OPTION_RUNS) {
        for (const mm_option_key &k : run) {
            read_key(m, k);
            if (stopped) break;
        }
        if (stopped) break;
        if (&run == &MM_OPTION_RUNS[2]) read_store_settings(m);
    }
    m.turn_somewhere = 0;
    dispose_options(&mm_config_options);
    maximum_last = nullptr;
    return !failed;
}

bool mm_read_options_files() {
    mm_master_record &m = *mm_master_table;
    void *block = m.options_hash;
    int32_t size = m.options_hash_size;
    if (block == nullptr) {
        if (!mm_check_array_size(0, &size, size, 0, sizeof(sy_tableentry), &block)) return true;
        m.options_hash = static_cast<sy_tableentry *>(block);
    }
    if (m.options_hash && m.options_hash_size > 0)
        sy_initialize(m.options_hash, m.options_hash_size, sy_caseinsensitive);
    return true;
}

bool mm_read_security_file(bool doit) {
    mm_master_record &m = *mm_master_table;
    dispose_options(&m.security_options);
    m.security_options = nullptr;
    mm_security_options_valid = doit;
    if (!doit) return true;
    FILE *f = nullptr;
    int mtime = 0, e1 = 0, e2 = 0;
    const int r = open_config(&f, "ORVE_SECURITY_CONFIG_FILE", &mtime, &e1, &e2);
    if (r == 0) return true;
    if (r < 0) {
        mm_set_reply(170, "Unable to read ORVE security file");
        mm_global_reply.os_val1 = e1;
        mm_global_reply.os_val2 = e2;
        mm_security_options_valid = false;
        return false;
    }
    const bool ok = read_options(f, &m.security_options, MM_SECURITY_FILE_FLAGS);
    os_close_file(f);
    if (!ok) {
        const std::string text = "ORVE security file " +
                                 read_options_failure_text(opened_path("ORVE_SECURITY_CONFIG_FILE").c_str());
        mm_set_reply(MM_OPTION_LINE_REFUSED, text.c_str());
        return false;
    }
    return true;
}

option *mm_security_options() {
    // The first, lazy read must not run twice at once; a plain process mutex guards it, since
    // the caller's hooks need not exist when a channel program first asks.
    static std::mutex lazy_read;
    std::lock_guard<std::mutex> g(lazy_read);
    if (!mm_security_options_valid && !mm_read_security_file(true)) {
        debug_write_line("Security information is invalid\n");
        orve::raise_fatal(-1, "Security information is invalid");
    }
    return mm_master_table->security_options;
}
