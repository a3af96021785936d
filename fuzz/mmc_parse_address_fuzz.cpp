// Fuzzes the rewriting of one address text through a small fixed configuration: rules with
// rescans, wildcards, literals, sections and local-part separators, a route-local local
// channel that unpicks '!', '%' and '@', and a relay channel. Checks: a channel comes back
// with reply 9 and a rewritten text, or nil with reply 216; nothing leaks, overruns or
// recurses without end on any input.
#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "rewrite/driver.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t RULES = 64, HOSTS = 32, CHANNELS = 4;

struct configuration {
    mm_master_record rec{};
    std::vector<sy_tableentry> rules = std::vector<sy_tableentry>(RULES), hosts = std::vector<sy_tableentry>(HOSTS),
                              names = std::vector<sy_tableentry>(CHANNELS);
    std::vector<int32_t> templates = std::vector<int32_t>(RULES), main_entry = std::vector<int32_t>(HOSTS);
    std::vector<mm_host_channel_type> host_channel = std::vector<mm_host_channel_type>(HOSTS);
    std::vector<sy_vstring> official = std::vector<sy_vstring>(HOSTS);
    std::vector<mm_channel> channels = std::vector<mm_channel>(CHANNELS);
    int32_t rule_use = 0;

    vstring text(const char *s) {
        vstring v{};
        orve::cs_set(&v, s, static_cast<int32_t>(std::strlen(s)));
        return v;
    }
    void host(const char *name, int16_t chan, const char *routed, bool main) {
        vstring n = text(name);
        sy_tableindex at = HOSTS;
        if (sy_find(&n, rec.host_hash, HOSTS, sy_newsym, &at, HOSTS) != sy_success) std::abort();
        host_channel[at - 1] = chan;
        official[at - 1].length = static_cast<int32_t>(std::strlen(routed));
        std::memcpy(official[at - 1].body, routed, std::strlen(routed));
        main_entry[at - 1] = main;
    }
    int16_t channel(const char *name, const char *off) {
        const int32_t index = ++rec.channel_table_use;
        mm_channel &c = channels[index - 1];
        mm_make_channel_base(&c, &rec);
        std::memset(c.chancode, ' ', sizeof c.chancode);
        std::memcpy(c.chancode, name, std::strlen(name));
        for (auto &g : c.ids)
            for (auto &id : g) std::memset(id, ' ', sizeof id);
        c.official_hostname = text(off);
        vstring n = text(name);
        sy_tableindex at = static_cast<sy_tableindex>(index);
        sy_find(&n, rec.channame_hash, CHANNELS, sy_newsym, &at, at);
        host(off, static_cast<int16_t>(index), off, true);
        return static_cast<int16_t>(index);
    }
    void rule(const char *pattern, const char *templ) {
        const int32_t use = ++rule_use;
        vstring key = text(pattern);
        key.body[key.length++] = '\0';
        for (int k = 0; k < 128; ++k) {
            key.body[key.length - 1] = static_cast<char>(k);
            sy_tableindex first = static_cast<sy_tableindex>(use);
            if (sy_find(&key, rec.domain_hash, RULES, sy_newsym, &first, first) != sy_duplicate) break;
        }
        vstring t = text(templ);
        templates[use - 1] = mm_put_pool_string(&t, 0, false);
    }

    configuration() {
        rec.domain_hash_size = RULES;
        rec.domain_hash = rules.data();
        rec.domain_template = templates.data();
        sy_initialize(rec.domain_hash, RULES, sy_caseinsensitive);
        rec.host_hash_size = HOSTS;
        rec.host_hash = hosts.data();
        rec.host_channel = host_channel.data();
        rec.host_official = official.data();
        rec.host_main_entry = main_entry.data();
        sy_initialize(rec.host_hash, HOSTS, sy_caseinsensitive);
        rec.channel_table_size = CHANNELS;
        rec.channel_table = channels.data();
        rec.channame_hash = names.data();
        sy_initialize(rec.channame_hash, CHANNELS, sy_caseinsensitive);
        rec.mailer_configuration.subaddress_char[0] = '+';
        mm_master_table = &rec;
        const int16_t local = channel("l", "local.example");
        const int16_t tcp = channel("tcp_local", "relay.example");
        channels[local - 1].localbehavior = 4;
        channels[local - 1].bangoverpercent = 28;
        channels[tcp - 1].envelope_address_type = percents;
        mm_local_channel = &channels[local - 1];
        host("later.example", tcp, "gw.example", false);
        rule("local.example", "$U@local.example");
        rule("$*", "$1U%$D");
        rule(".example", "$U%$&0.example@relay.example");
        rule("*.*", "$U%$H$?no such host");
        rule("[127.]", "$U%local.example");
        rule("$%", "$U%local.example");
        rule("loop", "$U%loop");
        rule(".", "$U%$H@relay.example$Mtcp*");
        rule("[*.*.*.*]", "$U%[$L]$7<$U>");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static configuration config;
    if (size == 0) return 0;
    const bool envelope = data[0] & 1, backward = data[0] & 2;
    vstring address{}, name{}, mbox{}, route1{}, route2{};
    orve::cs_set(&address, reinterpret_cast<const char *>(data + 1),
                 static_cast<int32_t>(size - 1 > 256 ? 256 : size - 1));
    mm_channel *chan = mmc_parse_address(nullptr, &address, &name, &mbox, &route1, &route2,
                                         envelope, backward, data[0] >> 2 & 7, data[0] >> 5 & 7);
    if (chan != nullptr && mm_global_reply.rp_val != 9) std::abort();
    if (chan == nullptr && mm_global_reply.rp_val != 216) std::abort();
    if (address.length < 0 || address.length > 256) std::abort();
    return 0;
}
