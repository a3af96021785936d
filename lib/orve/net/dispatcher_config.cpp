/* dispatcher_config.cpp - reading the dispatcher configuration file into service records
 * (see dispatcher_config.h). The DEFAULT record is the built-in defaults overlaid with the
 * options outside every group; each [SERVICE=name] group starts from a copy of it. Keys are
 * read in the fixed order of key_table, which matters for backlog (raised to max_procs x
 * max_conns before its own key is read).
 */
#include "net/dispatcher_config.h"

#include "net/dispatcher_debug.h"
#include "net/wqx_socket.h"
#include "os/options.h"
#include "os/osfile.h"

#include <orve/qova.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#ifndef ORVE_DISPATCHER_RBL_ZONE
#define ORVE_DISPATCHER_RBL_ZONE ".rbl.invalid"
#endif

char short_hostname[64];

namespace {

option *held_options = nullptr;
std::vector<app_struct> services;
app_struct default_record;
int wp_timeout_default = 30;

vstring vs(const char *text) {
    vstring v{};
    const size_t n = std::strlen(text);
    v.length = static_cast<int32_t>(n < 256 ? n : 256);
    std::memcpy(v.body, text, static_cast<size_t>(v.length));
    return v;
}

// Which sections a key is read in.
enum scope { BOTH, SERVICE_ONLY, DEFAULT_ONLY };

struct int_key {
    const char *name;
    int32_t app_struct::*field;
    int32_t initial;
    scope where;
};

// The integer keys, in the order they are read (port lists, texts and addresses apart).
const int_key int_keys[] = {
    {"min_procs", &app_struct::min_procs, 0, BOTH},
    {"max_procs", &app_struct::max_procs, 5, BOTH},
    {"min_conns", &app_struct::min_conns, 3, BOTH},
    {"max_conns", &app_struct::max_conns, 10, BOTH},
    {"max_shutdown", &app_struct::max_shutdown, 2, BOTH},
    {"max_life_time", &app_struct::max_life_time, 86400, BOTH},
    {"max_life_conns", &app_struct::max_life_conns, 300, BOTH},
    {"max_idle_time", &app_struct::max_idle_time, 0, BOTH},
    {"debug", &app_struct::debug, 0, BOTH},
    {"ucx_hold", &app_struct::ucx_hold, 1, BOTH},
    {"historical_time", &app_struct::historical_time, 3600, BOTH},
    {"ident", &app_struct::do_ident, 0, BOTH},
    {"backlog", &app_struct::backlog, 5, BOTH},
    {"astlm", &app_struct::astlm, 500, BOTH},
    {"biolm", &app_struct::biolm, 100, BOTH},
    {"bytlm", &app_struct::bytlm, 200000, BOTH},
    {"cpulm", &app_struct::cpulm, 0, BOTH},
    {"diolm", &app_struct::diolm, 100, BOTH},
    {"enqlm", &app_struct::enqlm, 0, BOTH},
    {"fillm", &app_struct::fillm, 0, BOTH},
    {"jtquota", &app_struct::jtquota, 0, BOTH},
    {"pgflquota", &app_struct::pgflquota, 81920, BOTH},
    {"prclm", &app_struct::prclm, 0, BOTH},
    {"tqelm", &app_struct::tqelm, 500, BOTH},
    {"wsdefault", &app_struct::wsdefault, 0, BOTH},
    {"wsextent", &app_struct::wsextent, 0, BOTH},
    {"wsquota", &app_struct::wsquota, 0, BOTH},
    {"trace_total_buffer_size", &app_struct::trace_total_buffer_size, 0, BOTH},
    {"trace_per_conn_buffer_size", &app_struct::trace_per_conn_buffer_size, 0, BOTH},
    {"priority", &app_struct::priority, 4, BOTH},
    {"needs_dcl", &app_struct::needs_dcl, 1, SERVICE_ONLY},
    {"set_network", &app_struct::set_network, 1, BOTH},
    {"new_features", &app_struct::new_features, 1, BOTH},
    {"wp_timeout", &app_struct::wp_timeout, 30, BOTH},
    {"max_handoffs", &app_struct::max_handoffs, 5, BOTH},
    {"stacksize", &app_struct::stacksize, 0, BOTH},
    {"tls_min_bits", &app_struct::min_bits, 0, BOTH},
    {"enable_rbl", &app_struct::rbl_verify, 0, BOTH},
};

bool get_text(option **list, const char *key, std::string *out) {
    vstring k = vs(key), v{};
    if (!get_option_string(list, &k, &v)) return false;
    out->assign(v.body, static_cast<size_t>(v.length));
    return true;
}

void set_text(char *field, size_t size, const std::string &value) {
    const size_t n = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(field, value.data(), n);
    field[n] = '\0';
}

// Up to 10 integers separated by commas; the count stops at the first item that is no number.
void get_ports(option **list, const char *key, int32_t *ports, int32_t *count) {
    std::string text;
    if (!get_text(list, key, &text)) return;
    int n = 0;
    const char *p = text.c_str();
    while (n < DISP_MAX_PORTS) {
        while (*p == ' ' || *p == '\t') ++p;
        char *end = nullptr;
        errno = 0;
        const long v = std::strtol(p, &end, 10);
        if (end == p || errno != 0) break;
        ports[n++] = static_cast<int32_t>(v);
        p = end;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p != ',') break;
        ++p;
    }
    *count = n;
}

// '?', "%s" and "%S" become the short host name, in one pass over the text as written.
std::string substitute_host(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '?') {
            out += short_hostname;
        } else if (text[i] == '%' && i + 1 < text.size() &&
                   (text[i + 1] == 's' || text[i + 1] == 'S')) {
            out += short_hostname;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void get_domains(option *list, app_struct *app) {
    int slots = 0;
    std::memset(app->dns_verify_domains, 0, sizeof app->dns_verify_domains);
    if (app->rbl_verify != 0) set_text(app->dns_verify_domains[slots++], 256, ORVE_DISPATCHER_RBL_ZONE);
    vstring k = vs("dns_verify_domain");
    k.length = -k.length; // iterate over every line of the name
    option *cur = list;
    vstring v{};
    while (slots < DISP_DNS_DOMAINS && cur != nullptr && get_option_string(&cur, &k, &v))
        set_text(app->dns_verify_domains[slots++], 256,
                 std::string(v.body, static_cast<size_t>(v.length)));
}

// Reads the keys of one section (list: the DEFAULT section's list, or a group's members).
void read_section(option *list, app_struct *app, bool service, const char *header_name) {
    option *l = list;
    if (service) {
        get_ports(&l, "port", app->tcp_port, &app->num_ports);
        get_ports(&l, "tls_port", app->tls_port, &app->num_tls_ports);
        std::string text;
        if (get_text(&l, "image", &text)) set_text(app->image_name, 256, text);
        if (get_text(&l, "logfile", &text)) {
            const std::string name = substitute_host(text);
            if (name.size() > 255) {
                dispatcher_DEBUG(0, "config_load: logfile name for service %s is too long and "
                                    "has been ignored", header_name);
                app->logfile_name[0] = '\0';
            } else {
                set_text(app->logfile_name, 256, name);
            }
        }
    }
    for (const int_key &k : int_keys) {
        if (k.where == SERVICE_ONLY && !service) continue;
        if (k.where == DEFAULT_ONLY && service) continue;
        if (service && k.field == &app_struct::backlog) {
            const int64_t product = int64_t{app->max_procs} * app->max_conns;
            if (product > app->backlog) app->backlog = static_cast<int32_t>(product);
        }
        vstring key = vs(k.name);
        int32_t v = 0;
        if (get_option_int(&l, &key, &v)) app->*k.field = v;
        if (k.field == &app_struct::max_conns && app->max_conns > DISP_MAX_CONNS) {
            if (service)
                dispatcher_DEBUG(0, "config_load: max_conns of %d for service %s exceeds maximum "
                                    "allowable value and has been reduced to 50",
                                 app->max_conns, header_name);
            else
                dispatcher_DEBUG(0, "config_load: default max_conns of %d for exceeds maximum "
                                    "allowable value and has been reduced to 50",
                                 app->max_conns);
            app->max_conns = DISP_MAX_CONNS;
        }
    }
    std::string text;
    if (get_text(&l, "parameter", &text)) set_text(app->parameter, 256, text);
    if (get_text(&l, "user", &text)) set_text(app->user, 16, text);
    if (get_text(&l, "group", &text)) set_text(app->group, 16, text);
    if (!service) {
        if (get_text(&l, "bind", &text)) app->bind_addr = wqx_inet_addr(text.c_str());
    } else if (get_text(&l, "interface_address", &text)) {
        const bool dotted = !text.empty() && text.size() <= 15 &&
                            text.find_first_not_of("0123456789.") == std::string::npos;
        if (dotted) app->bind_addr = wqx_inet_addr(text.c_str());
    }
    if (get_text(&l, "unix_domain_dir", &text)) set_text(app->unix_domain_dir, 256, text);
    if (get_text(&l, "unix_domain", &text)) set_text(app->unix_domain, 256, text);
    if (get_text(&l, "tls_bits_reject_msg", &text)) set_text(app->bits_reject_msg, 256, text);
    get_domains(list, app);
}

int32_t put_group(void *, vstring *name, vstring *value, option *first_member) {
    app_struct app = default_record;
    std::string header(value->body, static_cast<size_t>(value->length));
    std::string upper = header.substr(0, 15);
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::memset(app.short_name, 0, sizeof app.short_name);
    set_text(app.short_name, 16, upper);
    (void)name;
    read_section(first_member, &app, true, header.c_str());
    services.push_back(app);
    return 0;
}

void drop_held() {
    dispose_options(&held_options);
    held_options = nullptr;
    services.clear();
}

// Reads the file into the module state; 0, or -1 with errno.
int load_file() {
    drop_held();
    dispatcher_DEBUG(DDEBUG_CONFIG, "config_load: reading configuration options from %s",
                     "ORVE_DISPATCHER_CONFIG");
    const bool logging = (DEBUG_get_level() & DDEBUG_CONFIG) != 0;
    int32_t previous = 0;
    if (logging) previous = QOVAoptionLog(1);
    FILE *f = nullptr;
    vstring name = vs("ORVE_DISPATCHER_CONFIG");
    int e1 = 0, e2 = 0;
    int result = 0;
    if (os_open_file(&f, &name, read_only, 0, &e1, &e2) != 1 || f == nullptr) {
        if (logging) QOVAoptionLog(previous);
        errno = e1 != 0 ? e1 : ENOENT;
        return -1;
    }
    if (!read_options(f, &held_options, 0)) {
        dispose_options(&held_options);
        held_options = nullptr;
        result = -1;
    }
    os_close_file(f);
    if (logging) QOVAoptionLog(previous);
    if (result != 0) {
        errno = EEXIST;
        return -1;
    }

    std::memset(&default_record, 0, sizeof default_record);
    set_text(default_record.short_name, 16, "DEFAULT");
    set_text(default_record.unix_domain_dir, 256, "/tmp/");
    for (const int_key &k : int_keys) default_record.*k.field = k.initial;
    default_record.wp_timeout = wp_timeout_default;
    read_section(held_options, &default_record, false, "DEFAULT");

    vstring pattern = vs("SERVICE");
    get_option_group(held_options, &pattern, nullptr, put_group);
    return 0;
}

} // namespace

void config_set_wp_timeout(int timeout) { wp_timeout_default = timeout; }

int config_load(char *short_name, int index, app_struct *app) {
    if (short_name == nullptr || app == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const bool enumerate = std::strcmp(short_name, "*") == 0;
    const bool held = held_options != nullptr && !services.empty();
    if (!(enumerate && index > 0 && held)) {
        if (load_file() != 0) return -1;
    }
    if (enumerate) {
        if (index < 0 || static_cast<size_t>(index) >= services.size()) return 0;
        *app = services[static_cast<size_t>(index)];
        std::memcpy(short_name, app->short_name, 16);
        return 1;
    }
    for (const app_struct &s : services) {
        if (std::strncmp(s.short_name, short_name, 16) == 0) {
            *app = s;
            std::memcpy(short_name, s.short_name, 16);
            return 1;
        }
    }
    *app = default_record;
    std::memcpy(short_name, "DEFAULT", 8);
    dispatcher_DEBUG(DDEBUG_CONFIG, "config_load: finished reading configuration options from ");
    return 0;
}

namespace {
dispatcher_svc_info_s *make_node(const app_struct &a) {
    auto *n = new (std::nothrow) dispatcher_svc_info_s{};
    if (n == nullptr) return nullptr;
    n->num_ports = a.num_ports;
    std::memcpy(n->ports, a.tcp_port, sizeof n->ports);
    n->num_tls_ports = a.num_tls_ports;
    std::memcpy(n->tls_ports, a.tls_port, sizeof n->tls_ports);
    set_text(n->name, 16, std::string(a.short_name, strnlen(a.short_name, 15)));
    char dotted[16];
    wqx_inet_ntoa(a.bind_addr, dotted);
    set_text(n->ip_addr, 32, dotted);
    return n;
}
} // namespace

int dispatcher_svc_info_get(const char *service_name, dispatcher_svc_info_s **list) {
    if (list == nullptr) return -1;
    *list = nullptr;
    app_struct app{};
    char name[17] = {};
    if (service_name != nullptr && std::strcmp(service_name, "*") != 0) {
        std::strncpy(name, service_name, 16);
        name[15] = '\0';
        if (config_load(name, 0, &app) != 1) return 0;
        *list = make_node(app);
        return *list != nullptr ? 1 : -2;
    }
    int count = 0;
    for (int i = 0;; ++i) {
        std::strcpy(name, "*");
        if (config_load(name, i, &app) != 1) break;
        dispatcher_svc_info_s *n = make_node(app);
        if (n == nullptr) {
            dispatcher_svc_info_free(*list);
            *list = nullptr;
            return -2;
        }
        n->next = *list;
        *list = n;
        ++count;
    }
    return count;
}

void dispatcher_svc_info_free(dispatcher_svc_info_s *list) {
    while (list != nullptr) {
        dispatcher_svc_info_s *next = list->next;
        delete list;
        list = next;
    }
}
