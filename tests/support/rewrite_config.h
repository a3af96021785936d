/* rewrite_config.h - a configuration built in memory for the rewriting and submission code, shared
 * by tests, benchmarks and fuzz targets (header only: the fuzz targets and benchmarks link no
 * test support library).
 *
 * rewrite_configuration(rules, hosts, channels) makes the three tables of those sizes (rewrite
 * rules, host entries, channel names) and installs the record as mm_master_table; add_channel
 * makes a channel with blank ids and the host entry of its official name, add_host a further
 * host entry, add_rule a rule (a repeated pattern takes the next free variant of its final
 * byte, as the configuration reader does). Everything a caller sets beyond that (subaddress
 * characters, limits, channel keywords, mm_local_channel) is its own.
 *
 * sender_rewrite_setup() is the small configuration of the header rewriting fuzz target and its
 * benchmark: a local channel "l" (local.example), "tcp_local" (gw.example) with its host
 * entries, and three rules ("." sends every domain to tcp_local, "local.example" keeps the
 * mailbox local, "$*" refuses with an error text). It is kept for the life of the process.
 *
 * release_mapping_tables(record) frees the tables the mapping file reader fills (names, string
 * and wildcard pools, counts, the known-mapping index) and clears their pointers, so a test can
 * read another mapping file into the same record.
 */
#ifndef ORVE_TEST_REWRITE_CONFIG_H
#define ORVE_TEST_REWRITE_CONFIG_H

#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/symtab.h"
#include "core/vstring.h"

#include <orve/os_environment.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace orve_test {

struct rewrite_configuration {
    mm_master_record rec{};
    std::vector<sy_tableentry> rules, hosts, names;
    std::vector<int32_t> templates, main_entry;
    std::vector<mm_host_channel_type> host_channel;
    std::vector<sy_vstring> official;
    std::vector<mm_channel> channels;
    int32_t rule_use = 0;

    rewrite_configuration(int32_t rule_count, int32_t host_count, int32_t channel_count)
        : rules(static_cast<size_t>(rule_count)), hosts(static_cast<size_t>(host_count)),
          names(static_cast<size_t>(channel_count)), templates(static_cast<size_t>(rule_count)),
          main_entry(static_cast<size_t>(host_count)),
          host_channel(static_cast<size_t>(host_count)), official(static_cast<size_t>(host_count)),
          channels(static_cast<size_t>(channel_count)) {
        rec.domain_hash_size = rule_count;
        rec.domain_hash = rules.data();
        rec.domain_template = templates.data();
        sy_initialize(rec.domain_hash, rule_count, sy_caseinsensitive);
        rec.host_hash_size = host_count;
        rec.host_hash = hosts.data();
        rec.host_channel = host_channel.data();
        rec.host_official = official.data();
        rec.host_main_entry = main_entry.data();
        sy_initialize(rec.host_hash, host_count, sy_caseinsensitive);
        rec.channel_table_size = channel_count;
        rec.channel_table = channels.data();
        rec.channame_hash = names.data();
        sy_initialize(rec.channame_hash, channel_count, sy_caseinsensitive);
        mm_master_table = &rec;
    }
    rewrite_configuration(const rewrite_configuration &) = delete;
    rewrite_configuration &operator=(const rewrite_configuration &) = delete;

    static vstring text(const std::string &s) {
        vstring v{};
        orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
        return v;
    }
    mm_channel &channel(int16_t index) { return channels[static_cast<size_t>(index - 1)]; }

    // A host entry routed to `routed` (the name itself by default); aborts when the table is full.
    void add_host(const std::string &name, int16_t chan, const std::string &routed = "",
                  bool main = true) {
        const std::string to = routed.empty() ? name : routed;
        vstring n = text(name);
        const auto size = static_cast<sy_tableindex>(hosts.size());
        sy_tableindex at = size;
        if (sy_find(&n, rec.host_hash, size, sy_newsym, &at, size) != sy_success) std::abort();
        host_channel[at - 1] = chan;
        official[at - 1].length = static_cast<int32_t>(to.size());
        std::memcpy(official[at - 1].body, to.data(), to.size());
        main_entry[at - 1] = main ? 1 : 0;
    }
    int16_t add_channel(const char *name, const char *official_name) {
        const int32_t index = ++rec.channel_table_use;
        mm_channel &c = channels[static_cast<size_t>(index - 1)];
        mm_make_channel_base(&c, &rec);
        std::memset(c.chancode, ' ', sizeof c.chancode);
        std::memcpy(c.chancode, name, std::strlen(name));
        for (auto &g : c.ids)
            for (auto &id : g) std::memset(id, ' ', sizeof id);
        c.official_hostname = text(official_name);
        vstring n = text(name);
        sy_tableindex at = static_cast<sy_tableindex>(index);
        sy_find(&n, rec.channame_hash, static_cast<sy_tableindex>(channels.size()), sy_newsym, &at, at);
        add_host(official_name, static_cast<int16_t>(index));
        return static_cast<int16_t>(index);
    }
    // False when the rule found no room.
    bool add_rule(const std::string &pattern, const std::string &templ) {
        const int32_t use = ++rule_use;
        vstring key = text(pattern);
        key.body[key.length++] = '\0';
        const auto size = static_cast<sy_tableindex>(rules.size());
        sy_error r = sy_noroom;
        for (int k = 0; k < 128; ++k) {
            key.body[key.length - 1] = static_cast<char>(k);
            sy_tableindex first = static_cast<sy_tableindex>(use);
            r = sy_find(&key, rec.domain_hash, size, sy_newsym, &first, first);
            if (r != sy_duplicate) break;
        }
        vstring t = text(templ);
        templates[static_cast<size_t>(use - 1)] = mm_put_pool_string(&t, 0, false);
        return r == sy_success;
    }
};

inline rewrite_configuration *sender_rewrite_setup() {
    auto *c = new rewrite_configuration(64, 64, 4);
    c->rec.mailer_configuration.subaddress_char[0] = '+';
    c->rec.mailer_configuration.subaddress_char[1] = ' ';
    mm_local_channel = &c->channel(c->add_channel("l", "local.example"));
    const int16_t tcp = c->add_channel("tcp_local", "gw.example");
    c->add_host("tcp_local", tcp);
    c->add_rule(".", "$U%$H@tcp_local");
    c->add_rule("local.example", "$U@local.example@l");
    c->add_rule("$*", "$?refused$~");
    return c;
}

inline void release_mapping_tables(mm_master_record &m) {
    auto release = [](auto *&p) {
        os_free(p);
        p = nullptr;
    };
    release(m.map_names);
    release(m.map_string_pool);
    release(m.map_wild_pool);
    release(m.map_count);
    release(m.known_mapping);
    release(m.known_mapping_map);
    release(m.wild_pool);
}

} // namespace orve_test

#endif
