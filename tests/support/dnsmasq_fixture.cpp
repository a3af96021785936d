/* dnsmasq_fixture.cpp - dnsmasq on a free loopback port, ended by pid. */
#include "support/dnsmasq_fixture.h"

#include "support/peer_process.h"

#include "net/getht.h"
#include "net/getsvc.h"
#include "net/wqx_resolver.h"

#include <cstring>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orve_test {

namespace {
constexpr int DNSMASQ_READY_MS = 10000;
constexpr int DNSMASQ_START_TRIES = 3;

bool accepts_tcp(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}
} // namespace

std::unique_ptr<dnsmasq_server> dnsmasq_server::start(const std::vector<std::string> &options,
                                                      std::string *why) {
    std::string ignored;
    if (why == nullptr) why = &ignored;
    const std::string dnsmasq = find_program("dnsmasq");
    if (dnsmasq.empty()) {
        *why = "dnsmasq is not installed (scripts/deps installs it)";
        return nullptr;
    }
    std::unique_ptr<dnsmasq_server> s(new dnsmasq_server);
    s->dir_ = make_suite_dir("orve-dns-");
    if (s->dir_.empty()) {
        *why = "cannot make a directory for dnsmasq";
        return nullptr;
    }
    for (int attempt = 0; attempt < DNSMASQ_START_TRIES; ++attempt) {
        s->port_ = free_loopback_port();
        std::vector<std::string> argv = {dnsmasq,
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--bind-interfaces",
                                         "--listen-address=127.0.0.1",
                                         "--port=" + std::to_string(s->port_),
                                         "--pid-file=",
                                         "--log-facility=-"};
        if (getuid() == 0) argv.push_back("--user=root");
        argv.insert(argv.end(), options.begin(), options.end());
        s->pid_ = spawn_process(argv, s->dir_ + "/dnsmasq.log");
        const int port = s->port_;
        const pid_t pid = s->pid_;
        if (pid > 0 &&
            wait_until([pid, port] { return !process_alive(pid) || accepts_tcp(port); },
                       DNSMASQ_READY_MS) &&
            process_alive(pid))
            return s;
        stop_process(pid);
        s->pid_ = -1;
    }
    *why = "dnsmasq did not start (see " + s->dir_ + "/dnsmasq.log)";
    return nullptr;
}

void dnsmasq_server::point_resolver() const {
    if (strcmp(yzk_hosts_file(), WQX_HOSTS_FILE) == 0) {
        const std::string hosts = dir_ + "/hosts";
        std::ofstream(hosts).flush();
        yzk_set_hosts_file(hosts.c_str());
        yzk_set_svc_file((dir_ + "/nsswitch.conf").c_str());
    }
    wqx_set_name_server(address(), static_cast<uint16_t>(port_));
    pointed_ = true;
}

void dnsmasq_server::stop() {
    stop_process(pid_);
    pid_ = -1;
}

dnsmasq_server::~dnsmasq_server() {
    stop();
    if (pointed_) wqx_set_name_server(nullptr, 0);
    remove_tree(dir_);
}

} // namespace orve_test
