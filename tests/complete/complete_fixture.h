/* complete_fixture.h - a submission context over a small configuration of five channels
 * (bitbucket, filter_discard, the local channel "l", tcp_local, tcp_other), each with its queue
 * directory; recipients put straight into the channel trees; the text written through the
 * message writer; recorders for the queue cache, the follow-up routine and the log.
 */
#ifndef ORVE_TEST_COMPLETE_FIXTURE_H
#define ORVE_TEST_COMPLETE_FIXTURE_H

#include "support/tailor_fixture.h"

#include "complete/complete.h"
#include "config/channel.h"
#include "config/master.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "os/osmsg.h"
#include "submit/addrtree.h"
#include "submit/context.h"
#include "submit/msgtext.h"
#include "submit/queuefile.h"
#include "submit/recipient.h"

#include <orve/os_environment.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace complete_test {

// Builds the configuration that the completion tests run on, in memory, and puts it in place of
// the global one. SetUp creates the master record, the channel table and the queue directories,
// installs the recorders and opens a context last, because the context refers to the channels. A
// test then calls add for its recipients, text for the message and mmc_wtend, and looks at reply,
// files, outbound and followups. TearDown ends the context while everything it refers to still
// exists, and then restores the saved globals.
constexpr int32_t NO_LIMIT = 2147483647;
// The numbers start at 1 and follow the order of the names in SetUp; chan subtracts 1 to reach the
// table. A new channel must be added at the same position in both places.
enum : int16_t { BITBUCKET = 1, FILTER_DISCARD = 2, LOCAL = 3, TCP = 4, OTHER = 5, CHANNELS = 5 };

// A negative length, as in fields set to -1 for "no value", gives an empty string instead of a
// huge size.
inline std::string vtext(const vstring &v) { return std::string(v.body, v.length > 0 ? v.length : 0); }
inline vstring vs(const std::string &s) {
    vstring v;
    initstring(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

struct outbound_entry {
    std::string channel, filename, user, host;
    int count, priority;
};
// As the function is inline, its static list is a single one even if several test sources include
// this header. SetUp empties it for each test.
inline std::vector<outbound_entry> &outbound() {
    static std::vector<outbound_entry> v;
    return v;
}
inline void record_outbound(const char *channel, vstring *filename, int, vstring *username, vstring *host, int count,
                            int priority, const os_deliver_start_time_type *, const os_deliver_start_time_type *,
                            void *, const message_information *, vstring *, void *) {
    std::string ch(channel);
    // Cuts the blanks used as padding. For a name of blanks only, find_last_not_of gives npos,
    // adding 1 makes 0, and the whole string is erased.
    ch.erase(ch.find_last_not_of(' ') + 1);
    outbound().push_back({ch, vtext(*filename), vtext(*username), vtext(*host), count, priority});
}

// A copy of what the follow-up routine was given, since tests look at it after completion has
// returned.
struct followup_call {
    bool deferred, notices;
    int notary_count;
    std::vector<std::string> notary_comments;
};
inline std::vector<followup_call> &followups() {
    static std::vector<followup_call> v;
    return v;
}

class CompleteTest : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        queue_ = dir_ + "/queue";
        mkdir(queue_.c_str(), 0700);
        write_tailor({"ORVE_QUEUE=" + queue_, "ORVE_TMP=" + dir_ + "/"});
        drop_tailor();
        master_ = std::make_unique<mm_master_record>();
        // Fields not set below are therefore zero. A limit left out here would be 0 and not
        // unlimited.
        std::memset(static_cast<void *>(master_.get()), 0, sizeof(mm_master_record));
        mm_master_record &m = *master_;
        m.buffer_size = 4096;
        // The unit for message sizes: ChecksTest counts on 2056 bytes being reported as 3
        // kilobytes.
        m.block_size = 1024;
        m.max_internal_blocks = 10;
        m.max_header_blocks = NO_LIMIT;
        m.max_header_lines = NO_LIMIT;
        m.max_header_block_use = 0.5;
        m.max_header_line_use = 0.5;
        m.bounce_global_blocklimit = m.content_global_blocklimit = m.min_channel_blocklimit = NO_LIMIT;
        channels_ = std::make_unique<mm_channel[]>(8);
        m.channel_table = channels_.get();
        m.channel_table_size = 8;
        for (const char *name : {"bitbucket", "filter_discard", "l", "tcp_local", "tcp_other"}) {
            // The count of channels in use serves as the index, so the names fill places 0 to 4 of
            // the eight in the order listed.
            mm_channel &c = channels_[m.channel_table_use++];
            mm_make_channel_base(&c, &m);
            // The code is a fixed field padded with blanks and without a terminating zero. A name
            // must therefore not be longer than the field.
            std::memset(c.chancode, ' ', sizeof c.chancode);
            std::memcpy(c.chancode, name, std::strlen(name));
            c.sortdirection = 2;
            mkdir((queue_ + "/" + name).c_str(), 0700);
        }
        chan(LOCAL).official_hostname = vs("local.example");
        // The old values are kept because the globals now point into memory that this fixture owns
        // and that goes away with it.
        saved_master_ = mm_master_table;
        mm_master_table = &m;
        saved_local_ = mm_local_channel;
        mm_local_channel = &chan(LOCAL);
        saved_jacket_ = os_environment.jacket_access;
        os_environment.jacket_access = 1; // a channel program: the log stays open
        saved_fsync_ = os_environment.mm_fsync;
        os_environment.mm_fsync = 1;
        outbound().clear();
        followups().clear();
        mm_set_put_outbound_routine(record_outbound);
        mm_set_wtend_followup_routine(record_followup);
        SetUp_context();
    }
    // A fresh submission context as envelope start leaves it.
    void SetUp_context() {
        // A failing ASSERT leaves only this function, not the test that called it, so a caller
        // would carry on with the context as it stands.
        ASSERT_EQ(mmc_sbinit(&ctx_), 9);
        ctx_->mm_keep_order = true;
        ctx_->mm_source_channel = &chan(LOCAL);
        ctx_->mm_return_address = vs("sender@x.example");
        ctx_->mm_deliver_unique_id = vs("0ABCDEF0123456789");
        std::memset(ctx_->mm_deliver_start_time, ' ', sizeof ctx_->mm_deliver_start_time);
        ctx_->mm_auth_password.length = -1;
        ctx_->mm_message_hash.algorithm = 8;
        // All limits are opened, so that a test lowers only the one it is about. The lowered value
        // lasts until the next call of this function.
        ctx_->mm_blocklimit = ctx_->mm_linelimit = ctx_->mm_disklimit = NO_LIMIT;
        ctx_->mm_maxblocks = ctx_->mm_maxlines = ctx_->mm_sensitivitylimit = ctx_->mm_holdlimit = NO_LIMIT;
        ctx_->mm_log_misc.priority = -1;
    }
    void TearDown() override {
        // The context goes first: its recipients may point to strings made by node, which are
        // freed just below.
        mmc_sbend(&ctx_);
        while (nodes_ != nullptr) {
            // The link is read before the node that holds it is freed.
            vstringl *n = nodes_->link;
            std::free(nodes_);
            nodes_ = n;
        }
        mm_set_put_outbound_routine(nullptr);
        mm_set_wtend_followup_routine(nullptr);
        // SetUp installs nothing here; this takes out whatever a test has set itself.
        mm_set_queue_io(nullptr);
        os_environment.jacket_access = saved_jacket_;
        os_environment.mm_fsync = saved_fsync_;
        mm_local_channel = saved_local_;
        mm_master_table = saved_master_;
        TailorTest::TearDown();
    }
    // Static, because it is installed as a plain function; it reaches the context through its
    // argument. A notary entry without a comment is recorded as an empty string, so the number of
    // comments always equals the count.
    static rp_replyval record_followup(LOC_mmc_wtend *f, bool deferred, bool notices) {
        followup_call call{deferred, notices, 0, {}};
        for (mm_notary *n = f->context->mm_notary_recipients; n != nullptr; n = n->link) {
            call.notary_count++;
            call.notary_comments.push_back(n->status_comment != nullptr ? vtext(n->status_comment->val) : "");
        }
        followups().push_back(call);
        return 9;
    }

  public:
    // Public, because test cases also reach it through a ChecksTest pointer, where a protected
    // member of this class could not be used.
    mm_channel &chan(int16_t index) { return channels_[index - 1]; }
    std::string channel_dir(int16_t index) {
        std::string n(chan(index).chancode, sizeof(ch_chancode));
        n.erase(n.find_last_not_of(' ') + 1);
        return queue_ + "/" + n;
    }
    // Every file under a channel's directory (subdirectories included), sorted.
    std::vector<std::string> files(int16_t index) {
        std::vector<std::string> out;
        // A std::function, because the lambda calls itself for subdirectories and so needs a name
        // it can capture. A directory that cannot be opened adds nothing, so a missing one gives
        // an empty list.
        std::function<void(const std::string &)> walk = [&](const std::string &d) {
            DIR *dir = opendir(d.c_str());
            if (dir == nullptr)
                return;
            while (dirent *e = readdir(dir)) {
                std::string n = e->d_name;
                if (n == "." || n == "..")
                    continue;
                struct stat st;
                std::string p = d + "/" + n;
                if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    walk(p);
                else
                    out.push_back(p);
            }
            closedir(dir);
        };
        walk(channel_dir(index));
        // readdir promises no order, so sorting makes f[0] the same file in every run.
        std::sort(out.begin(), out.end());
        return out;
    }
    // The fixture owns the node and frees it in TearDown, so it stays valid over several contexts
    // in one test. The link field serves the fixture's own list and is not free for building a
    // list of values.
    vstringl *node(const std::string &text) {
        auto *n = static_cast<vstringl *>(std::calloc(1, sizeof(vstringl)));
        initstring(&n->val, text.data(), static_cast<int32_t>(text.size()));
        n->link = nodes_;
        nodes_ = n;
        return n;
    }
  protected:
    // A recipient in a channel's tree, in arrival order.
    mm_address *add(int16_t channel, const std::string &addr, const std::function<void(mm_address *)> &tweak = {}) {
        auto *a = static_cast<mm_address *>(std::calloc(1, sizeof(mm_address)));
        vstring v = vs(addr);
        copysegstring(&a->val, &ctx_->mm_last_val, &v);
        a->inter = a->val;
        a->initial = a->val;
        // Without an "@", find gives npos, adding 1 makes 0, and the whole address is taken as the
        // host.
        std::string host = addr.substr(addr.find('@') + 1);
        vstring h = vs(host);
        copysegstring(&a->host, &ctx_->mm_last_val, &h);
        // -1 says that no quota was given; the zero left by calloc would be a real value.
        a->disk_quota.length = a->message_quota.length = -1;
        a->domain_disk_quota.length = a->domain_message_quota.length = -1;
        std::memset(a->original_address_type, ' ', sizeof a->original_address_type);
        a->delivery_receipt = 4;
        a->sequence_number = 0; // no subject sequence number, as envelope start leaves it
        // Runs after the defaults, so that it can override them, and before the insertion, so that
        // the tree receives the recipient with its final values.
        if (tweak)
            tweak(a);
        // The trees are indexed by the channel number itself, starting at 1, unlike the channel
        // table. The recipient count is not kept by this call and has to be raised by hand.
        mm_insert_address(ctx_, &ctx_->mm_channel_addresses[channel], a, &chan(channel));
        ctx_->mm_wadr_out_count++;
        return a;
    }
    rp_replyval text(const std::string &s) { return mmc_charwtxt(ctx_, s.data(), static_cast<int32_t>(s.size())); }
    rp_bufstruct reply() {
        rp_bufstruct r{};
        mmc_rrply(ctx_, &r);
        return r;
    }
    // The queue reader's view of a file, as JSON.
    static std::string read_queue_file(const std::string &path) {
        std::string cmd = std::string("/usr/bin/python3 ") + ORVE_SOURCE_DIR + "/tests/peers/queue_file_reader.py " + path;
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        // Output is read to its end before pclose, so the reader can finish however much it
        // writes.
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        int rc = pclose(p);
        // The prefix makes a failed reader visible in the message of the check that uses the text.
        return rc == 0 ? out : "ERROR " + out;
    }

    std::string queue_;
    std::unique_ptr<mm_master_record> master_;
    std::unique_ptr<mm_channel[]> channels_;
    mm_master_record *saved_master_ = nullptr;
    mm_channel *saved_local_ = nullptr;
    int32_t saved_jacket_ = 0, saved_fsync_ = 0;
    mm_context *ctx_ = nullptr;
    vstringl *nodes_ = nullptr;
};

} // namespace complete_test

#endif
