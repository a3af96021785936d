/* dnsmasq_fixture.h - a private DNS server for a test suite.
 *
 * dnsmasq_server::start(options, &why) runs dnsmasq in the foreground on a free loopback
 * port (UDP and TCP) with --no-resolv --no-hosts and no configuration file, plus the test's
 * own options, for example "--address=/mail.example.test/192.0.2.7",
 * "--mx-host=example.test,mail.example.test,10" or "--server=127.0.0.1#1" (a closed port:
 * every other name fails). It returns once the server accepts TCP connections; null (with
 * the reason in *why) when dnsmasq is not installed or does not start.
 *
 * point_resolver() sends the library's lookups (wqx_set_name_server) to this server, and,
 * unless the test program named its own, gives the host lookups an empty hosts file and the
 * default switch order (so no test reads the machine's /etc/hosts or /etc/nsswitch.conf);
 * the destructor ends dnsmasq by its pid and gives the resolver back to the system.
 * log_path(): dnsmasq's log (the queries, with --log-queries).
 */
#ifndef ORVE_TEST_DNSMASQ_FIXTURE_H
#define ORVE_TEST_DNSMASQ_FIXTURE_H

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orve_test {

class dnsmasq_server {
  public:
    static std::unique_ptr<dnsmasq_server> start(const std::vector<std::string> &options,
                                                 std::string *why);
    ~dnsmasq_server();

    int port() const { return port_; }
    const char *address() const { return "127.0.0.1"; }
    void point_resolver() const;
    std::string log_path() const { return dir_ + "/dnsmasq.log"; }
    void stop();

  private:
    dnsmasq_server() = default;
    std::string dir_;
    int port_ = -1;
    pid_t pid_ = -1;
    mutable bool pointed_ = false;
};

} // namespace orve_test

#endif
