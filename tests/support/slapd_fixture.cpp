/* slapd_fixture.cpp - generated slapd configuration, slapadd load, start, stop and restart. */
#include "support/slapd_fixture.h"

#include "support/orve_test.h"
#include "support/peer_process.h"

#include <fstream>
#include <ldap.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace orve_test {

namespace {
// How long slapd gets to answer its first search.
constexpr int SLAPD_READY_MS = 15000;
// Ports taken by another process between the probe and slapd's bind are retried this often.
constexpr int SLAPD_START_TRIES = 3;
// Room of the test database's memory map.
constexpr const char *SLAPD_MAXSIZE = "67108864";
constexpr const char *SYSTEM_SCHEMA_DIR = "/etc/ldap/schema";
constexpr const char *MODULE_DIR = "/usr/lib/ldap";

std::string percent_path(const std::string &path) {
    std::string out;
    for (const char c : path) {
        if (c == '/') {
            out += "%2F";
        } else {
            out += c;
        }
    }
    return out;
}

bool write_text(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

std::string read_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
} // namespace

std::unique_ptr<slapd_server> slapd_server::start(const std::string &extra_ldif,
                                                  std::string *why) {
    std::string ignored;
    if (why == nullptr) why = &ignored;
    const std::string slapd = find_program("slapd"), slapadd = find_program("slapadd");
    if (slapd.empty() || slapadd.empty() || find_program("ldapsearch").empty()) {
        *why = "slapd, slapadd or ldapsearch is not installed (scripts/deps installs them)";
        return nullptr;
    }
    if (access((std::string(MODULE_DIR) + "/back_mdb.so").c_str(), R_OK) != 0) {
        *why = "slapd's mdb back end is not installed";
        return nullptr;
    }
    std::unique_ptr<slapd_server> s(new slapd_server);
    s->dir_ = make_suite_dir("orve-slapd-");
    if (s->dir_.empty()) {
        *why = "cannot make a directory for slapd";
        return nullptr;
    }
    const std::string db = s->dir_ + "/db";
    if (mkdir(db.c_str(), 0700) != 0) {
        *why = "cannot make slapd's database directory";
        return nullptr;
    }
    s->ldapi_ = s->dir_ + "/ldapi";
    s->conf_ = s->dir_ + "/slapd.conf";
    std::ostringstream conf;
    conf << "include " << SYSTEM_SCHEMA_DIR << "/core.schema\n"
         << "include " << SYSTEM_SCHEMA_DIR << "/cosine.schema\n"
         << "include " << SYSTEM_SCHEMA_DIR << "/inetorgperson.schema\n"
         << "include " << ORVE_FIXTURES << "/ldap/orve.schema\n"
         << "pidfile " << s->dir_ << "/slapd.pid\n"
         << "modulepath " << MODULE_DIR << "\n"
         << "moduleload back_mdb\n"
         << "database mdb\n"
         << "maxsize " << SLAPD_MAXSIZE << "\n"
         << "suffix \"" << suffix << "\"\n"
         << "rootdn \"" << admin_dn << "\"\n"
         << "rootpw " << admin_password << "\n"
         << "directory " << db << "\n"
         << "index objectClass eq\n"
         << "index orveDomainName eq\n"
         << "index mail eq\n"
         << "access to * by * read\n";
    const std::string ldif = s->dir_ + "/load.ldif";
    if (!write_text(s->conf_, conf.str()) ||
        !write_text(ldif, read_text(std::string(ORVE_FIXTURES) + "/ldap/base.ldif") + "\n" +
                              extra_ldif + "\n")) {
        *why = "cannot write slapd's configuration";
        return nullptr;
    }
    std::string out;
    if (run_command({slapadd, "-q", "-f", s->conf_, "-l", ldif}, &out) != 0) {
        *why = "slapadd refused the test directory's LDIF: " + out;
        return nullptr;
    }
    if (!s->launch(false, why)) return nullptr;
    return s;
}

bool slapd_server::launch(bool keep_port, std::string *why) {
    const std::string slapd = find_program("slapd");
    for (int attempt = 0; attempt < SLAPD_START_TRIES; ++attempt) {
        if (!keep_port || port_ < 0) port_ = free_loopback_port();
        unlink(ldapi_.c_str());
        const std::string urls = url() + "/ " + ldapi_url() + "/";
        // -d 0 keeps slapd in the foreground, so that its pid is the child's.
        pid_ = spawn_process({slapd, "-d", "0", "-f", conf_, "-h", urls}, dir_ + "/slapd.log");
        if (pid_ > 0 && wait_until([this] { return !process_alive(pid_) || answers(); },
                                   SLAPD_READY_MS) &&
            process_alive(pid_))
            return true;
        stop_process(pid_);
        pid_ = -1;
    }
    if (why != nullptr) *why = "slapd did not start (see " + dir_ + "/slapd.log)";
    return false;
}

bool slapd_server::answers() const {
    std::string out;
    return run_command({"ldapsearch", "-x", "-H", url(), "-b", "", "-s", "base", "-LLL", "1.1"},
                       &out) == 0;
}

slapd_server::~slapd_server() {
    stop();
    remove_tree(dir_);
}

bool slapd_server::stop() {
    if (pid_ <= 0) return false;
    stop_process(pid_);
    pid_ = -1;
    return true;
}

bool slapd_server::restart() {
    stop();
    // The same port again, so that clients holding the URL reconnect to it.
    return launch(true, nullptr);
}

bool slapd_server::running() const {
    return process_alive(pid_);
}

std::string slapd_server::url() const {
    return "ldap://" + host_ + ":" + std::to_string(port_);
}

std::string slapd_server::ldapi_url() const {
    return "ldapi://" + percent_path(ldapi_);
}

int slapd_server::search(const std::vector<std::string> &args, std::string *out) const {
    std::vector<std::string> argv = {"ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H",
                                     url(), "-D", admin_dn, "-w", admin_password};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, out);
}

int slapd_server::search_url(const std::string &ldap_url, std::string *out) const {
    // ldapsearch takes only the scheme, host and port from -H: the rest of the URL becomes
    // its base, scope, filter and attributes.
    LDAPURLDesc *d = nullptr;
    if (ldap_url_parse(ldap_url.c_str(), &d) != LDAP_URL_SUCCESS) return -1;
    static const char *const scopes[] = {"base", "one", "sub"};
    std::vector<std::string> argv = {"ldapsearch", "-LLL", "-x", "-o", "ldif-wrap=no", "-H", url(),
                                     "-b", d->lud_dn != nullptr ? d->lud_dn : "", "-s",
                                     d->lud_scope >= 0 && d->lud_scope <= 2 ? scopes[d->lud_scope]
                                                                            : "base"};
    argv.push_back(d->lud_filter != nullptr ? d->lud_filter : "(objectClass=*)");
    for (char **a = d->lud_attrs; a != nullptr && *a != nullptr; ++a) argv.push_back(*a);
    ldap_free_urldesc(d);
    return run_command(argv, out);
}

} // namespace orve_test
