// The dispatcher configuration file: defaults, services, limits, lists and listings.
#include "support/tailor_fixture.h"

#include "net/dispatcher_config.h"
#include "net/dispatcher_debug.h"
#include "net/wqx_socket.h"

#include <cstring>

using namespace orve_test;

namespace {

class DispatcherConfigTest : public TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        capture_trace();
        short_hostname[0] = '\0';
    }
    void use(const std::string &text) {
        write_file(path("dispatcher.cnf"), text);
        write_tailor({"ORVE_TABLE=" + dir_, "ORVE_DISPATCHER_CONFIG=" + path("dispatcher.cnf")});
        drop_tailor();
    }
    // The debug output with folded lines joined again at their blanks.
    std::string unfolded() const {
        std::string t = trace_text(), out;
        for (size_t i = 0; i < t.size(); ++i) {
            if (t[i] == '\n' && t.compare(i + 1, 20, std::string(20, ' ')) == 0) {
                out += ' ';
                i += 20;
            } else {
                out += t[i];
            }
        }
        return out;
    }
    int load(const char *name, app_struct *app, std::string *stored = nullptr, int index = 0) {
        char buf[16] = {};
        std::strncpy(buf, name, 15);
        const int r = config_load(buf, index, app);
        if (stored != nullptr) *stored = buf;
        return r;
    }
};

TEST_F(DispatcherConfigTest, DefaultSectionOnly) {
    use("max_procs=7\n");
    app_struct app{};
    std::string name;
    EXPECT_EQ(load("SMTP", &app, &name), 0);
    EXPECT_EQ(name, "DEFAULT");
    EXPECT_EQ(app.max_procs, 7);
    EXPECT_EQ(app.max_conns, 10);
    EXPECT_EQ(app.max_life_time, 86400);
    EXPECT_EQ(app.pgflquota, 81920);
    EXPECT_EQ(app.wp_timeout, 30);
    EXPECT_STREQ(app.unix_domain_dir, "/tmp/");
    EXPECT_EQ(load("*", &app, &name, 0), 0);
}

TEST_F(DispatcherConfigTest, ServiceWithPortsAndCappedConnections) {
    use("[SERVICE=smtp]\nport=25,587\ntls_port=465,x,99\nmax_conns=80\n");
    app_struct app{};
    std::string name;
    EXPECT_EQ(load("smtp", &app, &name), 0); // names compare exactly
    EXPECT_EQ(name, "DEFAULT");
    ASSERT_EQ(load("SMTP", &app, &name), 1);
    EXPECT_EQ(name, "SMTP");
    EXPECT_EQ(app.num_ports, 2);
    EXPECT_EQ(app.tcp_port[0], 25);
    EXPECT_EQ(app.tcp_port[1], 587);
    EXPECT_EQ(app.num_tls_ports, 1);
    EXPECT_EQ(app.tls_port[0], 465);
    EXPECT_EQ(app.max_conns, 50);
    EXPECT_NE(unfolded().find("config_load: max_conns of 80 for service smtp exceeds maximum "
                                "allowable value and has been reduced to 50"),
              std::string::npos);
}

TEST_F(DispatcherConfigTest, InheritedValuesBacklogAndAddresses) {
    use("max_procs=4\nbind=10.1.1.1\ndns_verify_domain=default.example\n"
        "[SERVICE=a]\nmax_conns=20\ninterface_address=10.0.0.1\n"
        "[SERVICE=b]\nbacklog=3\ninterface_address=host.example\n");
    app_struct app{};
    ASSERT_EQ(load("A", &app), 1);
    EXPECT_EQ(app.backlog, 80);
    EXPECT_EQ(app.bind_addr, wqx_inet_addr("10.0.0.1"));
    EXPECT_STREQ(app.dns_verify_domains[0], ""); // the DEFAULT section's are not inherited
    ASSERT_EQ(load("B", &app), 1);
    EXPECT_EQ(app.backlog, 3);
    EXPECT_EQ(app.bind_addr, wqx_inet_addr("10.1.1.1"));
    ASSERT_EQ(load("NONE", &app), 0);
    EXPECT_STREQ(app.dns_verify_domains[0], "default.example");
}

TEST_F(DispatcherConfigTest, BlocklistSlots) {
    use("[SERVICE=two]\nenable_rbl=1\ndns_verify_domain=one.example\ndns_verify_domain=two.example\n"
        "[SERVICE=five]\nenable_rbl=1\ndns_verify_domain=d1\ndns_verify_domain=d2\n"
        "dns_verify_domain=d3\ndns_verify_domain=d4\ndns_verify_domain=d5\n");
    app_struct app{};
    ASSERT_EQ(load("TWO", &app), 1);
    EXPECT_EQ(app.dns_verify_domains[0][0], '.');
    EXPECT_STREQ(app.dns_verify_domains[1], "one.example");
    EXPECT_STREQ(app.dns_verify_domains[2], "two.example");
    EXPECT_STREQ(app.dns_verify_domains[3], "");
    ASSERT_EQ(load("FIVE", &app), 1);
    EXPECT_STREQ(app.dns_verify_domains[4], "d4");
}

TEST_F(DispatcherConfigTest, LogfileTakesTheShortHostName) {
    std::strcpy(short_hostname, "mail1");
    use("[SERVICE=smtp]\nlogfile=/var/log/disp_?.log\n[SERVICE=b]\nlogfile=/l/%s-%S\n"
        "[SERVICE=c]\nlogfile=" + std::string(252, 'l') + "?\n");
    app_struct app{};
    ASSERT_EQ(load("SMTP", &app), 1);
    EXPECT_STREQ(app.logfile_name, "/var/log/disp_mail1.log");
    ASSERT_EQ(load("B", &app), 1);
    EXPECT_STREQ(app.logfile_name, "/l/mail1-mail1");
    ASSERT_EQ(load("C", &app), 1);
    EXPECT_STREQ(app.logfile_name, ""); // never cut to another name
}

TEST_F(DispatcherConfigTest, ListingIsInReverseFileOrder) {
    use("[SERVICE=a]\nport=1\n[SERVICE=b]\ninterface_address=10.0.0.1\n[SERVICE=c]\n");
    dispatcher_svc_info_s *list = nullptr;
    ASSERT_EQ(dispatcher_svc_info_get("*", &list), 3);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->name, "C");
    EXPECT_STREQ(list->ip_addr, "0.0.0.0");
    EXPECT_STREQ(list->next->name, "B");
    EXPECT_STREQ(list->next->ip_addr, "10.0.0.1");
    EXPECT_STREQ(list->next->next->name, "A");
    EXPECT_EQ(list->next->next->ports[0], 1);
    EXPECT_EQ(list->next->next->next, nullptr);
    dispatcher_svc_info_free(list);
    ASSERT_EQ(dispatcher_svc_info_get("B", &list), 1);
    EXPECT_STREQ(list->name, "B");
    dispatcher_svc_info_free(list);
    EXPECT_EQ(dispatcher_svc_info_get("Z", &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(dispatcher_svc_info_get("*", nullptr), -1);
    dispatcher_svc_info_free(nullptr);
}

TEST_F(DispatcherConfigTest, MissingFileFailsWithItsError) {
    write_tailor({"ORVE_TABLE=" + dir_, "ORVE_DISPATCHER_CONFIG=" + path("absent.cnf")});
    drop_tailor();
    app_struct app{};
    errno = 0;
    EXPECT_EQ(load("SMTP", &app), -1);
    EXPECT_EQ(errno, ENOENT);
    dispatcher_svc_info_s *list = nullptr;
    EXPECT_EQ(dispatcher_svc_info_get("*", &list), 0);
    EXPECT_EQ(list, nullptr);
}

} // namespace
