/* slapd_fixture.h - a private LDAP server for a test suite.
 *
 * slapd_server::start(extra_ldif, &why) writes a slapd configuration into a fresh directory
 * (one mdb database with suffix o=orve; the core, cosine and inetorgperson schemas and the
 * tests' own, tests/fixtures/ldap/orve.schema), loads tests/fixtures/ldap/base.ldif and then
 * `extra_ldif` (LDIF text, may be empty) with slapadd, and runs slapd in the foreground on a
 * free loopback port and on an ldapi socket in the directory. It returns once ldapsearch
 * answers; null (with the reason in *why) when slapd is not installed or does not start.
 * Tests skip with that reason.
 *
 * Typical use, once per suite:
 *     static std::unique_ptr<slapd_server> ldap;  std::string why;
 *     static void SetUpTestSuite() { ldap = slapd_server::start("", &why); }
 *     static void TearDownTestSuite() { ldap.reset(); }
 *     ... if (!ldap) GTEST_SKIP() << why;
 *
 * stop() ends slapd by its pid and keeps the database; restart() starts it again on the same
 * port and socket (the reconnect tests). search() runs ldapsearch against the server, bound
 * as the administrator, with the given further arguments, and gives its output.
 */
#ifndef ORVE_TEST_SLAPD_FIXTURE_H
#define ORVE_TEST_SLAPD_FIXTURE_H

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orve_test {

class slapd_server {
  public:
    static constexpr const char *suffix = "o=orve";
    static constexpr const char *admin_dn = "cn=admin,o=orve";
    static constexpr const char *admin_password = "orve-admin-secret";
    static constexpr const char *domain_root = "ou=domains,o=orve";
    static constexpr const char *people_dn = "ou=people,o=orve";

    static std::unique_ptr<slapd_server> start(const std::string &extra_ldif, std::string *why);
    ~slapd_server();

    bool stop();
    bool restart();
    bool running() const;

    int port() const { return port_; }
    const std::string &host() const { return host_; }
    const std::string &dir() const { return dir_; }
    // "ldap://127.0.0.1:PORT" and the ldapi URL of the socket (percent-encoded path).
    std::string url() const;
    std::string ldapi_url() const;
    const std::string &ldapi_path() const { return ldapi_; }

    // ldapsearch -LLL -x -H url -D admin -w password <args>; its exit status, output in *out.
    int search(const std::vector<std::string> &args, std::string *out) const;
    // An anonymous search of an LDAP URL's base, scope, filter and attributes on this server.
    int search_url(const std::string &ldap_url, std::string *out) const;

  private:
    slapd_server() = default;
    bool launch(bool keep_port, std::string *why);
    bool answers() const;

    std::string dir_, host_ = "127.0.0.1", ldapi_, conf_;
    int port_ = -1;
    pid_t pid_ = -1;
};

} // namespace orve_test

#endif
