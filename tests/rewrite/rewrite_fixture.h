/* A small configuration built in memory for the rewriting tests: a rule table, a host table
 * and a channel table in a fresh configuration record, filled the way the configuration
 * reader stores them (rule keys: pattern + occurrence byte, case-blind; host entries with
 * their channel, routing name and main-entry flag). Trace output can be captured. */
#ifndef ORVE_TESTS_REWRITE_FIXTURE_H
#define ORVE_TESTS_REWRITE_FIXTURE_H

#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "os/options.h"
#include "os/osfile.h"
#include "os/tailor.h"
#include "rewrite/driver.h"
#include "rewrite/hostlookup.h"
#include "rewrite/rules.h"
#include "support/orve_test.h"

#include <orve/os_environment.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace orve_test {

inline vstring vs(const std::string &s) {
    vstring v{};
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}
inline std::string str(const vstring &v) { return std::string(v.body, static_cast<size_t>(orve::cs_len(&v))); }

class RewriteTest : public TempDirTest {
  protected:
    static constexpr int32_t RULES = 4000;
    static constexpr int32_t HOSTS = 400;
    static constexpr int32_t CHANNELS = 32;

    void SetUp() override {
        TempDirTest::SetUp();
        rec_ = std::make_unique<mm_master_record>();
        saved_ = mm_master_table;
        mm_master_table = rec_.get();
        mm_master_record &m = *rec_;
        m.domain_hash_size = RULES;
        domain_hash_.assign(RULES, sy_tableentry{});
        domain_template_.assign(RULES, 0);
        m.domain_hash = domain_hash_.data();
        m.domain_template = domain_template_.data();
        sy_initialize(m.domain_hash, RULES, sy_caseinsensitive);
        m.host_hash_size = HOSTS;
        host_hash_.assign(HOSTS, sy_tableentry{});
        host_channel_.assign(HOSTS, 0);
        host_official_.assign(HOSTS, sy_vstring{});
        host_main_.assign(HOSTS, 0);
        m.host_hash = host_hash_.data();
        m.host_channel = host_channel_.data();
        m.host_official = host_official_.data();
        m.host_main_entry = host_main_.data();
        sy_initialize(m.host_hash, HOSTS, sy_caseinsensitive);
        m.channel_table_size = CHANNELS;
        channels_ = std::make_unique<mm_channel[]>(CHANNELS);
        channame_.assign(CHANNELS, sy_tableentry{});
        m.channel_table = channels_.get();
        m.channame_hash = channame_.data();
        sy_initialize(m.channame_hash, CHANNELS, sy_caseinsensitive);
        m.mailer_configuration.subaddress_char[0] = '+';
        m.mailer_configuration.subaddress_char[1] = ' ';
        saved_local_ = mm_local_channel;
        saved_extra_ = mm_extra_local_channel;
        mm_extra_local_channel = nullptr;
        local_ = add_channel("l", "local.example");
        mm_local_channel = channel_index_to_ptr(local_);
        mm_global_reply = {};
        saved_debug_ = mm_environment.debug;
        saved_output_ = os_environment.output_file;
    }
    void TearDown() override {
        stop_trace();
        mm_environment.debug = saved_debug_;
        mm_local_channel = saved_local_;
        mm_extra_local_channel = saved_extra_;
        for (char *&p : rec_->string_pool) {
            os_free(p);
            p = nullptr;
        }
        mm_master_table = saved_;
        TempDirTest::TearDown();
    }

    // Replaces the tailor file and makes the next resolution read it.
    void use_tailor(const std::vector<std::string> &lines) {
        write_tailor(lines);
        option *old = os_tailor_options_set(nullptr);
        dispose_options(&old);
    }

    // Drops every rule.
    void SetUp_clear() {
        sy_initialize(rec_->domain_hash, RULES, sy_caseinsensitive);
        std::fill(domain_template_.begin(), domain_template_.end(), 0);
        rules_ = 0;
    }

    // A channel with its official host (the main host entry); returns its index.
    int16_t add_channel(const std::string &name, const std::string &official) {
        mm_master_record &m = *rec_;
        const int32_t index = ++m.channel_table_use;
        mm_channel &c = m.channel_table[index - 1];
        mm_make_channel_base(&c, &m);
        std::memset(c.chancode, ' ', sizeof c.chancode);
        std::memcpy(c.chancode, name.data(), name.size());
        for (auto &group : c.ids)
            for (auto &id : group) std::memset(id, ' ', sizeof id);
        c.official_hostname = vs(official);
        vstring n = vs(name);
        sy_tableindex at = static_cast<sy_tableindex>(index);
        EXPECT_EQ(sy_find(&n, m.channame_hash, m.channel_table_size, sy_newsym, &at,
                          static_cast<sy_tableindex>(index)),
                  sy_success);
        add_host(official, static_cast<int16_t>(index), official, true);
        return static_cast<int16_t>(index);
    }
    mm_channel &chan(int16_t index) { return rec_->channel_table[index - 1]; }

    void add_host(const std::string &host, int16_t channel, const std::string &official, bool main) {
        mm_master_record &m = *rec_;
        vstring h = vs(host);
        sy_tableindex at = static_cast<sy_tableindex>(m.host_hash_size);
        ASSERT_EQ(sy_find(&h, m.host_hash, m.host_hash_size, sy_newsym, &at,
                          static_cast<sy_tableindex>(m.host_hash_size)),
                  sy_success);
        m.host_channel[at - 1] = channel;
        sy_vstring &o = m.host_official[at - 1];
        o.length = static_cast<int32_t>(official.size());
        std::memcpy(o.body, official.data(), official.size());
        m.host_main_entry[at - 1] = main ? 1 : 0;
    }

    // Stores a rule the way the configuration reader does: entry n for the n-th rule, key =
    // pattern + the first occurrence byte not yet taken (case-blind).
    void add_rule(const std::string &pattern, const std::string &templ) {
        mm_master_record &m = *rec_;
        const int32_t use = ++rules_;
        vstring key = vs(pattern);
        key.body[key.length++] = '\0';
        sy_error r = sy_noroom;
        for (int k = 0; k < 128; ++k) {
            key.body[key.length - 1] = static_cast<char>(k);
            sy_tableindex first = static_cast<sy_tableindex>(use);
            r = sy_find(&key, m.domain_hash, m.domain_hash_size, sy_newsym, &first,
                        static_cast<sy_tableindex>(use));
            if (r != sy_duplicate) break;
        }
        ASSERT_EQ(r, sy_success) << pattern;
        vstring t = vs(templ);
        m.domain_template[use - 1] = mm_put_pool_string(&t, 0, false);
    }

    // Trace capture at the given level.
    void start_trace(int level) {
        trace_path_ = path("trace.txt");
        trace_ = std::fopen(trace_path_.c_str(), "w");
        ASSERT_NE(trace_, nullptr);
        os_environment.output_file = trace_;
        mm_environment.debug = level;
    }
    std::string stop_trace() {
        if (trace_ == nullptr) return {};
        std::fclose(trace_);
        trace_ = nullptr;
        os_environment.output_file = saved_output_;
        mm_environment.debug = saved_debug_;
        return read_file(trace_path_);
    }
    // The (host, domain) pairs of every rule probe in a trace, in order.
    static std::vector<std::string> probes(const std::string &trace) {
        std::vector<std::string> out;
        const std::string h = "host = \"", d = "domain = \"";
        for (size_t at = trace.find("Rewriting:  "); at != std::string::npos;
             at = trace.find("Rewriting:  ", at + 1)) {
            size_t a = trace.find(h, at) + h.size();
            size_t b = trace.find('"', a);
            size_t c = trace.find(d, b) + d.size();
            size_t e = trace.find('"', c);
            out.push_back(trace.substr(a, b - a) + " | " + trace.substr(c, e - c));
        }
        return out;
    }

    std::unique_ptr<mm_master_record> rec_;
    mm_master_record *saved_ = nullptr;
    std::vector<sy_tableentry> domain_hash_, host_hash_, channame_;
    std::vector<int32_t> domain_template_, host_main_;
    std::vector<mm_host_channel_type> host_channel_;
    std::vector<sy_vstring> host_official_;
    std::unique_ptr<mm_channel[]> channels_;
    int32_t rules_ = 0;
    int16_t local_ = 0;
    mm_channel *saved_local_ = nullptr, *saved_extra_ = nullptr;
    int saved_debug_ = 0;
    FILE *saved_output_ = nullptr;
    FILE *trace_ = nullptr;
    std::string trace_path_;
};

// A zeroed submission context on the heap.
inline std::unique_ptr<mm_context> new_context() {
    auto c = std::make_unique<mm_context>();
    std::memset(static_cast<void *>(c.get()), 0, sizeof(mm_context));
    sy_initialize(c->mm_id_hash, MM_ID_HASH_SIZE, sy_caseinsensitive);
    return c;
}

} // namespace orve_test

#endif
