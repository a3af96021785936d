/* envelope_bench.cpp - mmc_winit on a warm context with a 1,000-entry from_access mapping
 * that matches near its end (no DNS), beside mmc_apply_mapping of the same probe in the same
 * run; and mmc_winit with the DNS check of the return address's domain, beside res_nquery of
 * the same MX question to the same private dnsmasq (argument 0: the same envelope without the
 * DNS check, for the cost of the rest of the call).
 *
 * The configuration is built in memory: a local channel and tcp_local, one rule that routes
 * every domain to tcp_local, the mapping file written to a private temporary file.
 */
#include "config/channel.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "net/wqx_resolver.h"
#include "rewrite/hostlookup.h"
#include "os/options.h"
#include "os/tailor.h"
#include "rewrite/mapping.h"
#include "submit/context.h"
#include "submit/envelope.h"
#include "support/dnsmasq_fixture.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int ENTRIES = 1000;
// Entry 990 of 1000, so a search in file order has to pass 989 entries that do not match before it
// finds this one.
constexpr int HIT = 990;
// Table sizes with ample room: the setup fills one rule, three hosts and two channels.
constexpr int32_t RULES = 64, HOSTS = 64, CHANNELS = 8;

vstring vs(const std::string &s) {
    vstring v{};
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

// Sets both results to -1. It goes into the fifth place of the routine table in the setup
// constructor.
void no_space(int *q, int *t) { *q = *t = -1; }

// Owns all the storage behind the configuration. The master record holds raw pointers into these
// vectors, so they must not be resized once their data() has been stored, and the object must
// outlive every call that uses the record.
struct setup {
    std::unique_ptr<mm_master_record> rec = std::make_unique<mm_master_record>();
    std::vector<sy_tableentry> domain_hash, host_hash, channame;
    std::vector<int32_t> domain_template, host_main;
    std::vector<mm_host_channel_type> host_channel;
    std::vector<sy_vstring> host_official;
    std::unique_ptr<mm_channel[]> channels = std::make_unique<mm_channel[]>(CHANNELS);
    mm_context *ctx = nullptr;
    std::unique_ptr<orve_test::dnsmasq_server> dns;
    std::string probe;

    // Channel numbers count from 1 while the table counts from 0. "l" is added first and becomes
    // 1, "tcp_local" becomes 2, which is why the benchmarks reach tcp_local as channels[1].
    int16_t add_channel(const std::string &name, const std::string &official) {
        mm_master_record &m = *rec;
        const int32_t index = ++m.channel_table_use;
        mm_channel &c = m.channel_table[index - 1];
        mm_make_channel_base(&c, &m);
        // The name field is filled up with blanks and has no NUL, so the name must not be longer
        // than the field.
        std::memset(c.chancode, ' ', sizeof c.chancode);
        std::memcpy(c.chancode, name.data(), name.size());
        c.official_hostname = vs(official);
        vstring n = vs(name);
        sy_tableindex at = static_cast<sy_tableindex>(index);
        // Enters the name under the channel's own number, so that a lookup by name gives the index
        // into channel_table.
        sy_find(&n, m.channame_hash, m.channel_table_size, sy_newsym, &at, static_cast<sy_tableindex>(index));
        add_host(official, static_cast<int16_t>(index));
        return static_cast<int16_t>(index);
    }
    void add_host(const std::string &host, int16_t channel) {
        mm_master_record &m = *rec;
        vstring h = vs(host);
        sy_tableindex at = static_cast<sy_tableindex>(m.host_hash_size);
        sy_find(&h, m.host_hash, m.host_hash_size, sy_newsym, &at, static_cast<sy_tableindex>(m.host_hash_size));
        // The arrays run parallel to host_hash, with slot at - 1 for entry at. All of them have to
        // be filled for the same slot, or a host would be found with another host's channel or
        // name.
        m.host_channel[at - 1] = channel;
        m.host_official[at - 1].length = static_cast<int32_t>(host.size());
        std::memcpy(m.host_official[at - 1].body, host.data(), host.size());
        m.host_main_entry[at - 1] = 1;
    }
    void add_rule(const std::string &pattern, const std::string &templ) {
        mm_master_record &m = *rec;
        vstring key = vs(pattern);
        // The NUL is counted as part of the key, so "." is entered with length 2.
        key.body[key.length++] = '\0';
        sy_tableindex first = 1;
        sy_find(&key, m.domain_hash, m.domain_hash_size, sy_newsym, &first, 1);
        vstring t = vs(templ);
        // The template goes into the string pool and its position into slot 0, whatever the
        // pattern. This fits the single rule that the constructor adds.
        m.domain_template[0] = mm_put_pool_string(&t, 0, false);
    }

    setup() {
        mm_master_record &m = *rec;
        // Set before anything else, since calls such as mm_read_mapping_file take no configuration
        // and have to find it through this global.
        mm_master_table = rec.get();
        m.domain_hash_size = RULES;
        domain_hash.assign(RULES, sy_tableentry{});
        domain_template.assign(RULES, 0);
        m.domain_hash = domain_hash.data();
        m.domain_template = domain_template.data();
        // Each hash table must be initialized before the first sy_find on it, so all three are
        // ready before the first channel is added.
        sy_initialize(m.domain_hash, RULES, sy_caseinsensitive);
        m.host_hash_size = HOSTS;
        host_hash.assign(HOSTS, sy_tableentry{});
        host_channel.assign(HOSTS, 0);
        host_official.assign(HOSTS, sy_vstring{});
        host_main.assign(HOSTS, 0);
        m.host_hash = host_hash.data();
        m.host_channel = host_channel.data();
        m.host_official = host_official.data();
        m.host_main_entry = host_main.data();
        sy_initialize(m.host_hash, HOSTS, sy_caseinsensitive);
        m.channel_table_size = CHANNELS;
        channame.assign(CHANNELS, sy_tableentry{});
        m.channel_table = channels.get();
        m.channame_hash = channame.data();
        sy_initialize(m.channame_hash, CHANNELS, sy_caseinsensitive);
        m.global_blocklimit = m.global_headerlimit = m.global_linelimit = MM_NO_LIMIT;
        m.block_size = 1024;
        m.map_names_size = 32;
        m.wild_pool_size = 8000;
        mm_char_set_add(m.comment_chars, '!');
        mm_local_channel = channel_index_to_ptr(add_channel("l", "local.example"));
        const int16_t tcp = add_channel("tcp_local", "gw.example");
        // The rule's template ends in the host h, and this entry ties h to tcp_local. Without it
        // the rewritten addresses would name an unknown host.
        add_host("h", tcp);
        add_rule(".", "$U%$H@h");

        // A writable array and not a string constant, because mkstemp puts the real name in place
        // of the X characters.
        char tmpl[] = "/tmp/orve-envelope-bench-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0) std::abort();
        std::string text = "FROM_ACCESS\n";
        // For the probe, the first asterisk takes the transport information, the second the
        // application, and the last one the empty end after the final bar. Only the host number
        // tells the entries apart, so each one has to be compared up to there.
        for (int i = 1; i <= ENTRIES; i++)
            text += "  *|*|MAIL|tcp_local|*@host" + std::to_string(i) + ".example|*  tag" + std::to_string(i) + "$T\n";
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
        close(fd);
        setenv("ORVE_MAPPING_FILE", tmpl, 1);
        if (!mm_read_mapping_file()) std::abort();
        // The file is needed only for the read above, so it is removed at once and does not stay
        // behind after the run.
        unlink(tmpl);

        // Static, because only its address is handed over and it is still needed after the
        // constructor has returned.
        static const mm_envelope_routines r = {nullptr, nullptr, nullptr, nullptr, no_space, nullptr};
        mm_set_envelope_routines(&r);
        if (mmc_sbinit(&ctx) != 9) std::abort();
        // Must stay in step with the two context fields below: it is those values, MAIL, the
        // channel and the address, joined by bars. Only then does the mapping benchmark search for
        // the same text as the envelope call.
        probe = "TCP|192.0.2.1|25|198.51.100.2|4000|SMTP|MAIL|tcp_local|user@host" +
                std::to_string(HIT) + ".example|";
        ctx->mm_log_misc.transportinfo = vs("TCP|192.0.2.1|25|198.51.100.2|4000");
        ctx->mm_log_misc.applicationinfo = vs("SMTP");

        std::string why;
        // A failed start leaves dns null and does not abort, so the benchmarks without DNS still
        // run and the other two skip themselves.
        dns = orve_test::dnsmasq_server::start({"--mx-host=mx.test,mail.mx.test,10", "--local=/mx.test/"}, &why);
        if (dns) dns->point_resolver();
    }
};

setup &tables() {
    // Built when the first benchmark asks for it, before that one's timed loop, and then shared. A
    // benchmark that changes the configuration has to put it back.
    static setup s;
    return s;
}

rp_replyval winit(setup &s, const char *address) {
    // The channel name is passed as a bare pointer without a length, so it is padded with blanks
    // to the full field width. It is built once, to keep this out of the timing.
    static const std::string name = [] {
        std::string n = "tcp_local";
        n.resize(sizeof(ch_chancode), ' ');
        return n;
    }();
    vstring r = vs(address), id{};
    return mmc_winit(s.ctx, name.c_str(), &r, &id);
}

void BM_winit_from_access(benchmark::State &state) {
    setup &s = tables();
    // Turns off the check of the return address on tcp_local, so that no DNS query gets into this
    // figure.
    s.channels[1].returnenvelope = 0;
    const std::string address = "user@host" + std::to_string(HIT) + ".example";
    for (auto _ : state) {
        if (winit(s, address.c_str()) != 9) state.SkipWithError("envelope refused");
        benchmark::DoNotOptimize(s.ctx->mm_access_tag);
    }
}

void BM_apply_mapping_of_probe(benchmark::State &state) {
    setup &s = tables();
    for (auto _ : state) {
        // Input, output and flags are set up anew for each call, so this small cost is part of the
        // figure.
        bigvstring in{};
        orve::cs_set(&in, s.probe.data(), static_cast<int32_t>(s.probe.size()));
        vstring out{};
        mm_char_set flags{};
        mmc_apply_mapping(s.ctx, &in, s.rec->from_access_map_index, &out, &flags);
        benchmark::DoNotOptimize(out);
    }
}

void BM_winit_dns_check(benchmark::State &state) {
    setup &s = tables();
    if (!s.dns) {
        state.SkipWithError("dnsmasq is not available");
        return;
    }
    // Without the mapping, so that the check is what the loop measures.
    const int32_t map = s.rec->from_access_map_index;
    // Index 0 switches the mapping off. The old value is put back after the loop, because
    // BM_apply_mapping_of_probe and BM_winit_from_access use the same record.
    s.rec->from_access_map_index = 0;
    // The figure for argument 1 less that for argument 0 is the cost of the check alone, which is
    // the number to hold against BM_res_nquery_mx.
    s.channels[1].returnenvelope = state.range(0) != 0 ? MM_RETENV_DNS : 0;
    for (auto _ : state)
        if (winit(s, "user@mx.test") != 9) state.SkipWithError("envelope refused");
    s.channels[1].returnenvelope = 0;
    s.rec->from_access_map_index = map;
}

void BM_res_nquery_mx(benchmark::State &state) {
    setup &s = tables();
    if (!s.dns) {
        state.SkipWithError("dnsmasq is not available");
        return;
    }
    // Fetched once before the loop, and after tables(), which has pointed the resolver at the
    // private server.
    res_state rs = wqx_resolver_state();
    unsigned char answer[512];
    for (auto _ : state) {
        const int n = res_nquery(rs, "mx.test", ns_c_in, ns_t_mx, answer, sizeof answer);
        // res_nquery returns the length of the answer, or -1 on failure.
        if (n <= 0) state.SkipWithError("query failed");
        benchmark::DoNotOptimize(n);
    }
}

BENCHMARK(BM_winit_from_access);
BENCHMARK(BM_apply_mapping_of_probe);
BENCHMARK(BM_winit_dns_check)->Arg(0)->Arg(1);
BENCHMARK(BM_res_nquery_mx);

} // namespace

BENCHMARK_MAIN();
