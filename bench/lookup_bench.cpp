/* lookup_bench.cpp - host lookups from the hosts table and the DNS answer parser.
 *
 * hosts_table: wqx_gethtbyname on the warm process table built from the machine's /etc/hosts,
 * beside glibc's gethostbyname_r for the same name (which, with "files" first in the
 * machine's switch order, reads the file again on every call); the ratio of the two times is
 * the figure (10 or better wanted). hosts_table_10000: the same lookup in a table of 10,000
 * records (the bucket count grows with the table, so the time should stay as it was).
 * answer: getanswer on a 40-address answer beside ns_initparse/ns_parserr walking the same
 * answer and copying each address (1.0 or better wanted).
 * The name looked up is the last IPv4 name of /etc/hosts (localhost when there is none).
 */
#include "net/gethnamaddr.h"
#include "net/getht.h"

#include <benchmark/benchmark.h>

#include <arpa/nameser.h>
#include <cstring>
#include <fstream>
#include <netdb.h>
#include <resolv.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string last_hosts_name() {
    std::ifstream in(WQX_HOSTS_FILE);
    std::string line, name = "localhost";
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string addr, first;
        if (fields >> addr >> first && addr.find(':') == std::string::npos) name = first;
    }
    return name;
}

void hosts_table(benchmark::State &state) {
    const std::string name = last_hosts_name();
    yzk_init_htent();
    for (auto _ : state) benchmark::DoNotOptimize(wqx_gethtbyname(name.c_str()));
    state.SetLabel(name);
}
BENCHMARK(hosts_table);

void hosts_glibc(benchmark::State &state) {
    const std::string name = last_hosts_name();
    hostent h, *result = nullptr;
    char buf[8192];
    int err = 0;
    for (auto _ : state) {
        gethostbyname_r(name.c_str(), &h, buf, sizeof buf, &result, &err);
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(name);
}
BENCHMARK(hosts_glibc);

void hosts_table_10000(benchmark::State &state) {
    std::string text;
    for (int i = 0; i < 10000; ++i)
        text += "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
                " host" + std::to_string(i) + ".example alias" + std::to_string(i) + "\n";
    static ht_table t;
    FILE *devnull = fopen("/dev/null", "w");
    ht_build(&t, text, devnull);
    fclose(devnull);
    for (auto _ : state) benchmark::DoNotOptimize(ht_byname(&t, "host9999.example"));
}
BENCHMARK(hosts_table_10000);

// A dnsmasq-shaped answer: question "many.test", 40 A records with compressed owners.
std::vector<unsigned char> forty_addresses() {
    std::vector<unsigned char> m = {0x12, 0x34, 0x85, 0x80, 0, 1, 0, 40, 0, 0, 0, 0,
                                    4,    'm',  'a',  'n',  'y', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    for (int i = 0; i < 40; ++i) {
        const unsigned char rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 192, 0, 2, static_cast<unsigned char>(101 + i)};
        m.insert(m.end(), rr, rr + sizeof rr);
    }
    return m;
}

void answer(benchmark::State &state) {
    const std::vector<unsigned char> m = forty_addresses();
    for (auto _ : state) benchmark::DoNotOptimize(getanswer(m.data(), static_cast<int>(m.size()), false));
}
BENCHMARK(answer);

void answer_ns_parse(benchmark::State &state) {
    const std::vector<unsigned char> m = forty_addresses();
    unsigned char addrs[40][4];
    char name[NS_MAXDNAME];
    for (auto _ : state) {
        ns_msg msg;
        if (ns_initparse(m.data(), static_cast<int>(m.size()), &msg) < 0) continue;
        int n = 0;
        for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
            ns_rr rr;
            if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) break;
            if (ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == 4 && n < 40) {
                if (n == 0) strncpy(name, ns_rr_name(rr), sizeof name - 1);
                memcpy(addrs[n++], ns_rr_rdata(rr), 4);
            }
        }
        benchmark::DoNotOptimize(addrs);
        benchmark::DoNotOptimize(name);
    }
}
BENCHMARK(answer_ns_parse);

} // namespace

BENCHMARK_MAIN();
