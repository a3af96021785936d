/* A small configuration built in memory for the rewriting tests (the shared
 * support/rewrite_config.h): a rule table, a host table and a channel table in a fresh
 * configuration record, filled the way the configuration reader stores them (rule keys:
 * pattern + occurrence byte, case-blind; host entries with their channel, routing name and
 * main-entry flag). Trace output can be captured. */
#ifndef ORVE_TESTS_REWRITE_FIXTURE_H
#define ORVE_TESTS_REWRITE_FIXTURE_H

#include "config/channel.h"
#include "config/context.h"
#include "config/image.h"
#include "config/master.h"
#include "config/pools.h"
#include "core/lists.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "os/options.h"
#include "os/osfile.h"
#include "os/tailor.h"
#include "rewrite/driver.h"
#include "rewrite/hostlookup.h"
#include "rewrite/mapping.h"
#include "rewrite/rules.h"
#include "support/orve_test.h"
#include "support/rewrite_config.h"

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
        saved_ = mm_master_table;
        config_ = std::make_unique<rewrite_configuration>(RULES, HOSTS, CHANNELS);
        rec_ = &config_->rec;
        mm_master_record &m = *rec_;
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
        if (mappings_loaded_)
            free_mapping_tables();
        mm_environment.debug = saved_debug_;
        mm_local_channel = saved_local_;
        mm_extra_local_channel = saved_extra_;
        for (char *&p : rec_->string_pool) {
            os_free(p);
            p = nullptr;
        }
        mm_master_table = saved_;
        config_.reset();
        rec_ = nullptr;
        TempDirTest::TearDown();
    }

    // Replaces the tailor file and makes the next resolution read it; a database environment
    // of the test's own unless the lines name one (tests run in parallel), and so a queue
    // directory (an envelope does not start without one).
    void use_tailor(std::vector<std::string> lines) {
        bool db_tmp = false, queue = false;
        for (const std::string &l : lines) {
            db_tmp = db_tmp || l.rfind("ORVE_DB_TMP=", 0) == 0;
            queue = queue || l.rfind("ORVE_QUEUE=", 0) == 0;
        }
        if (!db_tmp) lines.push_back("ORVE_DB_TMP=" + path("dbtmp/"));
        if (!queue) lines.push_back("ORVE_QUEUE=" + path("queue/"));
        write_tailor(lines);
        option *old = os_tailor_options_set(nullptr);
        dispose_options(&old);
    }

    // Reads a mapping file text into the record (`more`: further tailor lines); the tables are
    // freed with the test.
    void load_mappings(const std::string &text, std::vector<std::string> more = {}) {
        mappings_loaded_ = true;
        more.push_back("ORVE_MAPPING_FILE=" + path("mappings"));
        more.push_back("ORVE_TABLE=" + dir_);
        use_tailor(more);
        write_file(path("mappings"), text);
        ASSERT_TRUE(mm_read_mapping_file()) << str(mm_global_reply.rp_line);
    }
    void free_mapping_tables() {
        orve_test::release_mapping_tables(*rec_);
        dispose_vstringl_list(&mm_file_member_list);
    }

    // Drops every rule.
    void SetUp_clear() {
        sy_initialize(rec_->domain_hash, RULES, sy_caseinsensitive);
        std::fill(config_->templates.begin(), config_->templates.end(), 0);
        config_->rule_use = 0;
    }

    // A channel with its official host (the main host entry); returns its index.
    int16_t add_channel(const std::string &name, const std::string &official) {
        return config_->add_channel(name.c_str(), official.c_str());
    }
    mm_channel &chan(int16_t index) { return config_->channel(index); }

    void add_host(const std::string &host, int16_t channel, const std::string &official, bool main) {
        config_->add_host(host, channel, official, main);
    }

    // Stores a rule the way the configuration reader does: entry n for the n-th rule, key =
    // pattern + the first occurrence byte not yet taken (case-blind).
    void add_rule(const std::string &pattern, const std::string &templ) {
        ASSERT_TRUE(config_->add_rule(pattern, templ)) << pattern;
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

    std::unique_ptr<rewrite_configuration> config_;
    mm_master_record *rec_ = nullptr;
    mm_master_record *saved_ = nullptr;
    int16_t local_ = 0;
    mm_channel *saved_local_ = nullptr, *saved_extra_ = nullptr;
    int saved_debug_ = 0;
    bool mappings_loaded_ = false;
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
