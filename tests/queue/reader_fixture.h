/* reader_fixture.h - a dequeue context over a small configuration: a channel table with
 * tcp_local (logging on) and l, a queue directory per process (the library resolves the queue
 * prefix once per process, so every test of the process shares the root and SetUp empties its
 * channel directories), operator notices captured, and helpers to write and open message files.
 */
#ifndef ORVE_TEST_QUEUE_READER_FIXTURE_H
#define ORVE_TEST_QUEUE_READER_FIXTURE_H

#include "support/queue_workplace.h"
#include "support/tailor_fixture.h"

#include "config/channel.h"
#include "config/master.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "os/osmsg.h"
#include "queue/qu_context.h"

#include <orve/os_environment.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace queue_test {

// A static list behind a function, because the notice routine is a plain function pointer and
// cannot carry the fixture with it. The list outlives each test, so SetUp clears it.
inline std::vector<std::string> &notices() {
    static std::vector<std::string> lines;
    return lines;
}
inline void capture_notice(int, const char *text) { notices().push_back(text); }

// A negative length, which unset fields hold, reads as an empty string.
inline std::string str(const vstring &v) { return std::string(v.body, v.length > 0 ? v.length : 0); }
inline vstring vs(const std::string &s) {
    vstring v{};
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}
// A segment is a stretch of a shared string, starting at base. One with no link or no length reads
// as empty, which the log entry tests use for fields that were never filled.
inline std::string seg(const segstring &s) {
    return s.link == nullptr || s.length <= 0 ? "" : std::string(s.link->val.body + s.base, s.length);
}
inline bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// The queue root of this process, removed when the process ends.
inline const std::string &queue_root() { return orve_test::process_queue_root(); }

// Puts its own master record in place of the global one for the length of a test. The record
// points into memory that the fixture owns, so TearDown puts the old one back before the members
// go.
class ReaderTest : public orve_test::TailorTest {
  protected:
    static constexpr int32_t CHANNELS = 8;

    void SetUp() override {
        TailorTest::SetUp();
        // Takes the errors of the directory calls so that they do not throw; the result is not
        // looked at.
        std::error_code ec;
        for (const char *ch : {"tcp_local", "l"}) {
            std::filesystem::remove_all(queue_root() + "/" + ch, ec);
            std::filesystem::create_directories(queue_root() + "/" + ch, ec);
        }
        write_tailor({"ORVE_QUEUE=" + queue_root() + "/", "ORVE_TMP=" + dir_ + "/"});
        drop_tailor();
        rec_ = std::make_unique<mm_master_record>();
        mm_master_record &m = *rec_;
        m.dequeue_map = 1;
        m.block_size = 1024;
        m.buffer_size = 4096;
        m.channel_table_size = CHANNELS;
        channels_ = std::make_unique<mm_channel[]>(CHANNELS);
        // The master record keeps the address of this vector's data, so the vector must not be
        // resized once SetUp has set it.
        channame_.assign(CHANNELS, sy_tableentry{});
        m.channel_table = channels_.get();
        m.channame_hash = channame_.data();
        sy_initialize(m.channame_hash, CHANNELS, sy_caseinsensitive);
        saved_master_ = mm_master_table;
        mm_master_table = rec_.get();
        // The first channel added gets index 1, which the flow-through tests rely on when they use
        // that slot of the address table.
        tcp_local_ = add_channel("tcp_local");
        tcp_local_->logging = 1;
        add_channel("l");
        saved_syslog_ = os_set_syslog_routine(capture_notice);
        notices().clear();
        os_environment.queue_cache_mode = 1;
        unsetenv("QOVA_CHANNEL");
    }
    void TearDown() override {
        // The context ends first, while the master record and the notice routine of the test are
        // still installed.
        quc_deend(&qc_);
        unsetenv("QOVA_CHANNEL");
        os_set_syslog_routine(saved_syslog_);
        mm_master_table = saved_master_;
        TailorTest::TearDown();
    }
    mm_channel *add_channel(const std::string &name) {
        mm_master_record &m = *rec_;
        // Channel indexes count from 1 while the array counts from 0: tcp_local is index 1 in slot
        // 0. The symbol table stores the index from 1.
        const int32_t index = ++m.channel_table_use;
        mm_channel &c = m.channel_table[index - 1];
        mm_make_channel_base(&c, &m);
        // Channel codes are filled up with blanks and have no closing zero. The name must fit into
        // the field, since the copy has no bound of its own.
        std::memset(c.chancode, ' ', sizeof c.chancode);
        std::memcpy(c.chancode, name.data(), name.size());
        vstring n = vs(name);
        sy_tableindex at = static_cast<sy_tableindex>(index);
        EXPECT_EQ(sy_find(&n, m.channame_hash, m.channel_table_size, sy_newsym, &at,
                          static_cast<sy_tableindex>(index)),
                  sy_success);
        return &c;
    }
    // Gives the fixed width form of a channel name, filled with blanks; a longer name would be
    // cut. An empty name gives the all-blank form of an entry without a destination.
    static std::string chan32(const std::string &name) {
        std::string s = name;
        s.resize(QU_CHANNEL_LEN, ' ');
        return s;
    }
    // Path of a message file in a channel's queue directory.
    static std::string qpath(const std::string &name, const std::string &channel = "tcp_local") {
        return queue_root() + "/" + channel + "/" + name;
    }
    std::string put(const std::string &name, const std::string &bytes,
                    const std::string &channel = "tcp_local") {
        const std::string p = qpath(name, channel);
        orve_test::write_file(p, bytes);
        return p;
    }
    // Opens a file on the test's context (created on first use).
    rp_replyval open(const std::string &path) {
        // The context is kept between calls while it exists, so one test can open several files in
        // turn. The return address and the envelope id land in members and can be checked later.
        if (qc_ == nullptr) quc_deinit(&qc_, chan32("tcp_local").c_str());
        vstring f = vs(path);
        return quc_rinit(qc_, &f, &ret_, &envid_);
    }
    // Reads every recipient until the end of the list; returns the addresses.
    std::vector<std::string> recipients(std::vector<rp_replyval> *results = nullptr,
                                        std::vector<std::string> *origs = nullptr) {
        std::vector<std::string> out;
        for (int guard = 0; guard < 100000; ++guard) {
            vstring orig{}, addr{};
            rp_replyval r = quc_radr(qc_, &orig, &addr);
            // The reply that ends the list is recorded as well, so this vector is one longer than
            // the addresses and its last element tells how the list ended.
            if (results != nullptr) results->push_back(r);
            // Replies below 128, such as 96 and 97, come with an address. The end of the list
            // (139) and a failure (201) lie above.
            if (r >= 128) break;
            out.push_back(str(addr));
            if (origs != nullptr) origs->push_back(str(orig));
        }
        return out;
    }
    // Collects the pending entries in list order, or nothing without a context. The pointers still
    // belong to the context and must not be used after it has ended.
    std::vector<log_entry_type *> entries() const {
        std::vector<log_entry_type *> out;
        for (log_entry_type *e = qc_ != nullptr ? qc_->qu_log_entries : nullptr; e != nullptr; e = e->next)
            out.push_back(e);
        return out;
    }

    std::unique_ptr<mm_master_record> rec_;
    std::unique_ptr<mm_channel[]> channels_;
    std::vector<sy_tableentry> channame_;
    mm_channel *tcp_local_ = nullptr;
    mm_master_record *saved_master_ = nullptr;
    os_syslog_routine saved_syslog_ = nullptr;
    qu_context *qc_ = nullptr;
    vstring ret_{}, envid_{};
};

} // namespace queue_test

#endif
