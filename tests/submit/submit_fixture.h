/* submit_fixture.h - a submission context over a small configuration record, one channel and a
 * private queue directory; a recording double of the writer's system calls.
 */
#ifndef ORVE_TEST_SUBMIT_FIXTURE_H
#define ORVE_TEST_SUBMIT_FIXTURE_H

#include "support/tailor_fixture.h"

#include "config/channel.h"
#include "config/master.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "submit/context.h"
#include "submit/queuefile.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace submit_test {

// Gives a test its own queue directory, option file, master record, channel and submission
// context, and swaps the process-wide master pointer and syslog hook for the length of the test.
// On request, a recorder takes the place of the queue writer's system calls, passing them on to
// the default ones while it logs them and makes chosen ones fail. Both hooks are plain functions
// with no object to work on, so their data is reached through function-local statics such as this
// list, which SetUp empties before every test.
inline std::vector<std::string> &syslog_lines() {
    static std::vector<std::string> lines;
    return lines;
}
inline void capture_syslog(int, const char *text) { syslog_lines().push_back(text); }

// Names in a directory (no "." and "..").
inline std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened gives an empty list, just as an empty one does. Names come
    // in readdir order, which is unspecified, so sort them before comparing several.
    if (d == nullptr)
        return out;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            out.push_back(n);
    }
    closedir(d);
    return out;
}

// A negative length, which can mark an absent value, reads as empty text instead of becoming a
// huge size.
inline std::string vtext(const vstring &v) { return std::string(v.body, v.length > 0 ? v.length : 0); }

class SubmitTest : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        // The base class comes first because dir_, on which the paths below are built, belongs to
        // it.
        TailorTest::SetUp();
        queue_ = dir_ + "/queue";
        mkdir(queue_.c_str(), 0700);
        mkdir((queue_ + "/tcp_local").c_str(), 0700);
        write_tailor({"ORVE_QUEUE=" + queue_, "ORVE_TMP=" + dir_ + "/"});
        master_ = std::make_unique<mm_master_record>();
        // Fields not set below are zero, so a test that relies on another limit must set it
        // itself.
        std::memset(master_.get(), 0, sizeof(mm_master_record));
        master_->buffer_size = 4096;
        master_->block_size = 1024;
        master_->max_internal_blocks = 10;
        // The largest 32-bit value, so the header limits stay out of the way.
        master_->max_header_blocks = 2147483647;
        master_->max_header_lines = 2147483647;
        master_->channel_table_use = 4;
        saved_master_ = mm_master_table;
        mm_master_table = master_.get();
        channel_ = std::make_unique<mm_channel>();
        std::memset(channel_.get(), 0, sizeof(mm_channel));
        set_chancode(channel_->chancode, "tcp_local");
        channel_->sortdirection = 2; // forward, exact
        saved_syslog_ = os_set_syslog_routine(capture_syslog);
        syslog_lines().clear();
        // If this fails, the test body is skipped, but TearDown still runs.
        ASSERT_EQ(mmc_sbinit(&ctx_), 9);
        // One channel plays all three roles, so a test that has to tell them apart must supply
        // another.
        ctx_->mm_source_channel = channel_.get();
        ctx_->mm_destination_channel = channel_.get();
        ctx_->mm_real_channel = channel_.get();
    }
    void TearDown() override {
        mmc_sbend(&ctx_);
        // Drops a recorder that the test installed, since the recorder is usually a local object
        // and is gone by now.
        mm_set_queue_io(nullptr);
        os_set_syslog_routine(saved_syslog_);
        // The global must stop pointing at master_ before the fixture is destroyed and frees the
        // record.
        mm_master_table = saved_master_;
        TailorTest::TearDown();
    }
    static void set_chancode(char *dst, const char *name) {
        // Channel codes have fixed width, are padded with blanks and carry no terminator, so the
        // name must fit within ch_chancode.
        std::memset(dst, ' ', sizeof(ch_chancode));
        std::memcpy(dst, name, std::strlen(name));
    }
    std::string channel_dir() const { return queue_ + "/tcp_local"; }

    std::string queue_;
    std::unique_ptr<mm_master_record> master_;
    std::unique_ptr<mm_channel> channel_;
    mm_master_record *saved_master_ = nullptr;
    os_syslog_routine saved_syslog_ = nullptr;
    mm_context *ctx_ = nullptr;
};

// Records the writer's system calls in order; a call named in `fail` fails with `fail_errno`.
struct io_recorder {
    static io_recorder *&current() {
        static io_recorder *r = nullptr;
        return r;
    }
    std::vector<std::string> calls;
    std::vector<size_t> write_sizes;
    std::string fail;
    int fail_errno = EIO;
    int eexist_left = 0; // rename answers EEXIST this many times first

    bool failing(const char *name) {
        // Logged before the outcome is decided, so failed calls appear in the list too. With fail
        // set to "write", every write is listed and answers -1.
        calls.push_back(name);
        if (fail == name) {
            errno = fail_errno;
            return true;
        }
        return false;
    }
    static const mm_queue_io *sys() { return mm_default_queue_io(); }
    static int open_(const char *p, int f, mode_t m) {
        return current()->failing("open") ? -1 : sys()->open(p, f, m);
    }
    static ssize_t write_(int fd, const void *b, size_t n) {
        // The size is kept even when the write is made to fail.
        current()->write_sizes.push_back(n);
        return current()->failing("write") ? -1 : sys()->write(fd, b, n);
    }
    static int datasync_(int fd) { return current()->failing("datasync") ? -1 : sys()->datasync(fd); }
    static int close_(int fd) {
        if (current()->failing("close")) {
            // The descriptor is really closed even when a failure is reported, so a simulated
            // error does not leak it.
            sys()->close(fd);
            return -1;
        }
        return sys()->close(fd);
    }
    static int rename_(const char *a, const char *b) {
        if (current()->failing("rename"))
            return -1;
        // With eexist_left at 2, the first two renames answer EEXIST and the third reaches the
        // real call; all three are logged. A forced rename failure takes precedence and does not
        // use up the count.
        if (current()->eexist_left > 0) {
            current()->eexist_left--;
            errno = EEXIST;
            return -1;
        }
        return sys()->rename_noreplace(a, b);
    }
    static int unlink_(const char *p) {
        // Logged but never made to fail, so naming "unlink" in fail has no effect.
        current()->calls.push_back("unlink");
        return sys()->unlink(p);
    }
    static int sync_dir_(const char *p) { return current()->failing("sync_dir") ? -1 : sys()->sync_dir(p); }

    void install() {
        current() = this;
        // The entries are positional and must follow the field order of mm_queue_io. The recorder
        // must stay alive as long as the table is in use, and a later install takes over from an
        // earlier one.
        static const mm_queue_io io = {open_, write_, datasync_, close_, rename_, unlink_, sync_dir_};
        mm_set_queue_io(&io);
    }
};

} // namespace submit_test

#endif
