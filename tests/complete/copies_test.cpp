// Tests of the copy stage: the split of a channel's recipients into files, the order of the
// channels, held copies, fragmentation into message/partial parts (joined again by Python's
// email package), creation and write failures, and the job-controller wake-ups (decoded by
// the job controller's test double).
#include "complete_fixture.h"

#include "net/jbc_internal.h"
#include "net/jbc_support.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace complete_test;

namespace {

// Fixture for the copy tests. Its members are public because the lambdas in the split table call
// them through a CopiesTest pointer, which protected members would not allow from inside a test
// body.
class CopiesTest : public CompleteTest {
  public:
    // Builds a list node for a prefix or suffix text. calloc leaves the fields other than val at
    // zero. The fixture keeps ownership, so a test must not free the node.
    bigvstringl *bignode(const std::string &text) {
        auto *n = static_cast<bigvstringl *>(std::calloc(1, sizeof(bigvstringl)));
        biginitstring(&n->val, text.data(), static_cast<int32_t>(text.size()));
        bignodes_.push_back(n);
        return n;
    }
    // The nodes live until the end of the whole test, not of one table row, so ending a context
    // between rows still finds them valid.
    void TearDown() override {
        for (auto *n : bignodes_)
            std::free(n);
        CompleteTest::TearDown();
    }
    // Recipient counts of the files of a channel, in creation order.
    std::vector<int> counts() {
        std::vector<int> out;
        for (const auto &e : outbound())
            out.push_back(e.count);
        return out;
    }
    std::vector<bigvstringl *> bignodes_;
};

// One row of the split table. splits tells whether the change must give two files or leave both
// recipients in one.
struct split_case {
    const char *name;
    // Runs after both recipients are added and before the text, so it may edit a recipient or the
    // channel; the split is only decided in mmc_wtend.
    std::function<void(CopiesTest *, mm_address *first, mm_address *second)> change;
    bool splits;
};

TEST_F(CopiesTest, SplitTestsOneTable) {
    // Each case: two recipients of one channel that differ in one value.
    std::vector<split_case> cases = {
        {"single", [](CopiesTest *t, mm_address *, mm_address *) { t->chan(TCP).multiplicity = single_; }, true},
        {"addrsperfile", [](CopiesTest *t, mm_address *, mm_address *) { t->chan(TCP).addrsperfile = 1; }, true},
        {"single_system other host",
         [](CopiesTest *t, mm_address *, mm_address *) { t->chan(TCP).multiplicity = single_system; }, true},
        {"envelope from", [](CopiesTest *t, mm_address *, mm_address *b) { b->envelope_from = t->node("o@x.example"); }, true},
        {"reply-to", [](CopiesTest *t, mm_address *, mm_address *b) { b->reply_to = t->node("r@x.example"); }, true},
        {"errors-to", [](CopiesTest *t, mm_address *, mm_address *b) { b->errors_to = t->node("e@x.example"); }, true},
        {"warnings-to", [](CopiesTest *t, mm_address *, mm_address *b) { b->warnings_to = t->node("w@x.example"); }, true},
        {"comments", [](CopiesTest *t, mm_address *, mm_address *b) { b->comments = t->node("c"); }, true},
        {"username", [](CopiesTest *t, mm_address *, mm_address *b) { b->username = t->node("u"); }, true},
        {"priority", [](CopiesTest *t, mm_address *, mm_address *b) { b->priority = t->node("urgent"); }, true},
        {"sensitivity", [](CopiesTest *t, mm_address *, mm_address *b) { b->sensitivity = t->node("private"); }, true},
        {"importance", [](CopiesTest *t, mm_address *, mm_address *b) { b->importance = t->node("high"); }, true},
        {"precedence", [](CopiesTest *t, mm_address *, mm_address *b) { b->precedence = t->node("bulk"); }, true},
        {"deferred", [](CopiesTest *t, mm_address *, mm_address *b) { b->deferred = t->node("1-Jan-2027"); }, true},
        {"expiry", [](CopiesTest *t, mm_address *, mm_address *b) { b->expiry = t->node("1-Jan-2027"); }, true},
        {"header from", [](CopiesTest *t, mm_address *, mm_address *b) { b->header_from = t->node("f@x.example"); }, true},
        {"header to", [](CopiesTest *t, mm_address *, mm_address *b) { b->header_to = t->node("t@x.example"); }, true},
        {"prefix", [](CopiesTest *t, mm_address *, mm_address *b) { b->prefix_text = t->bignode("p"); }, true},
        {"suffix", [](CopiesTest *t, mm_address *, mm_address *b) { b->suffix_text = t->bignode("s"); }, true},
        {"conversion tag", [](CopiesTest *t, mm_address *, mm_address *b) { b->conversion_tag = t->node("tag"); }, true},
        {"bcc", [](CopiesTest *t, mm_address *, mm_address *b) { b->bcc = t->node("b@x.example"); }, true},
        {"full bcc", [](CopiesTest *, mm_address *, mm_address *b) { b->full_bcc = 1; }, true},
        {"delivery receipt", [](CopiesTest *, mm_address *, mm_address *b) { b->delivery_receipt = 5; }, true},
        {"read receipt", [](CopiesTest *, mm_address *, mm_address *b) { b->read_receipt = 1; }, true},
        {"sequence number", [](CopiesTest *, mm_address *, mm_address *b) { b->sequence_number = 7; }, true},
        {"force single", [](CopiesTest *, mm_address *, mm_address *b) { b->delivery_flags = 16; }, true},
        {"holdit", [](CopiesTest *, mm_address *, mm_address *b) { b->logreceived = 4; }, true},
        {"addflag only on the first", [](CopiesTest *t, mm_address *a, mm_address *) { a->addflag = t->node("x"); }, true},
        {"addflag text differs",
         [](CopiesTest *t, mm_address *a, mm_address *b) {
             // Both recipients get a flag here, so the texts themselves must be compared; the row
             // before covers a flag present on one side only.
             a->addflag = t->node("x");
             b->addflag = t->node("y");
         },
         true},
        {"equal addflags", [](CopiesTest *t, mm_address *a, mm_address *b) { a->addflag = b->addflag = t->node("x"); }, false},
        {"opt-in slot", [](CopiesTest *t, mm_address *, mm_address *b) { b->optin[0] = t->node("o"); }, false},
        {"nothing differs", [](CopiesTest *, mm_address *, mm_address *) {}, false},
    };
    for (const split_case &k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh context for each row, so that the recipients of the row before are not submitted
        // again.
        mmc_sbend(&ctx_);
        SetUp_context();
        // Undoes channel changes of earlier rows. The first row sets multiplicity to single_,
        // which would otherwise split each later row too and hide what it tests. The copy also
        // brings the other channel's name, so the next line must put the right one back.
        chan(TCP) = chan(OTHER);
        // Nine bytes cover the name without a terminator. "tcp_other" is just as long, so the rest
        // of the field needs no change.
        std::memcpy(chan(TCP).chancode, "tcp_local", 9);
        outbound().clear();
        mm_address *a = add(TCP, "a@x.example");
        // Only the single_system row needs a second host. The others keep both recipients on
        // x.example, so that the host cannot be what splits them.
        mm_address *b = add(TCP, std::string(k.name) == "single_system other host" ? "b@y.example" : "b@x.example");
        k.change(this, a, b);
        text("Subject: s\r\n\r\nbody\r\n");
        ASSERT_EQ(mmc_wtend(ctx_), 9);
        EXPECT_EQ(files(TCP).size(), k.splits ? 2u : 1u);
        for (const auto &e : outbound()) {
            // Each file reads whole, and an addflag never reaches a recipient that has none.
            std::string json = read_queue_file(e.filename);
            EXPECT_EQ(json.find("ERROR"), std::string::npos) << json;
            // Looks only at the file that holds b, the recipient without a flag; the file for a
            // may well show one.
            if (std::string(k.name) == "addflag only on the first" && json.find("b@x.example") != std::string::npos) {
                EXPECT_EQ(json.find("\"^\""), std::string::npos) << json;
            }
        }
        // files() looks at what is on disk, so files left here would be counted in the next row.
        for (const auto &f : files(TCP))
            unlink(f.c_str());
    }
}

TEST_F(CopiesTest, AddrsperfileAndChannelsLastToFirst) {
    // Five recipients at two per file give files of 2, 2 and 1.
    chan(TCP).addrsperfile = 2;
    for (int i = 0; i < 5; i++)
        add(TCP, "r" + std::to_string(i) + "@x.example");
    add(OTHER, "o@z.example");
    add(LOCAL, "l@local.example");
    text("Subject: s\r\n\r\nbody\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    std::vector<std::string> order;
    for (const auto &e : outbound())
        order.push_back(e.channel + ":" + std::to_string(e.count));
    // The recipients were added for tcp_local, tcp_other and l, in that order, yet tcp_other comes
    // first. The order thus follows the channels and not the recipients, while the files within
    // tcp_local keep the order they were filled in.
    EXPECT_EQ(order, (std::vector<std::string>{"tcp_other:1", "tcp_local:2", "tcp_local:2", "tcp_local:1", "l:1"}));
}

TEST_F(CopiesTest, HeldCopiesAreWrittenWithoutCacheEntry) {
    // The value 4 in logreceived is what holds a copy. It also separates a from b, as the "holdit"
    // row of the split table shows.
    add(TCP, "a@x.example", [](mm_address *a) { a->logreceived = 4; });
    add(TCP, "b@x.example");
    text("Subject: s\r\n\r\nbody\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    EXPECT_EQ(files(TCP).size(), 2u);
    // Two files on disk but one reported entry: the held copy for a is written and left out of the
    // list, so the single entry must be the one for b.
    ASSERT_EQ(outbound().size(), 1u);
    EXPECT_NE(read_queue_file(outbound()[0].filename).find("b@x.example"), std::string::npos);
}

// A message of 40 body lines of 60 characters: three blocks of 1024 with its header.
std::string big_message() {
    // The header takes 137 bytes and the body 40 times 62, line ends included. That makes 2617
    // bytes, more than two blocks of 1024 and less than three.
    std::string m = "From: sender@x.example\r\nSubject: big one\r\nMessage-ID: <orig@x.example>\r\n"
                    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
    for (int i = 0; i < 40; i++) {
        char line[64];
        // The number, a space and 57 letters make 60 characters, which fit the buffer with their
        // terminator. The leading number makes a lost or swapped line show up in the comparison.
        std::snprintf(line, sizeof line, "%02d %s", i, std::string(57, static_cast<char>('a' + i % 26)).c_str());
        m += std::string(line) + "\r\n";
    }
    return m;
}

// Gives the parts to the Python script in the order of paths and returns what it prints. A
// non-zero exit puts "ERROR " in front, so a comparison with the expected text fails and still
// shows the output.
std::string join_parts(const std::vector<std::string> &paths) {
    std::string cmd = std::string("/usr/bin/python3 ") + ORVE_SOURCE_DIR + "/tests/complete/join_parts.py";
    for (const auto &p : paths)
        cmd += " " + p;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    // Reads to the end of the output before pclose, so the script cannot block on a full pipe or
    // be cut off while it writes.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    return rc == 0 ? out : "ERROR " + out;
}

TEST_F(CopiesTest, AtTheLimitOneFileOneBlockMoreParts) {
    // The message needs exactly three blocks, so a limit of three must still give one whole file.
    chan(TCP).maxblocks = 3;
    add(TCP, "a@x.example");
    text(big_message());
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    ASSERT_EQ(outbound().size(), 1u);
    EXPECT_EQ(read_queue_file(outbound()[0].filename).find("message/partial"), std::string::npos);

    mmc_sbend(&ctx_);
    SetUp_context();
    // The list must hold only the second submission, because the names taken from it below are
    // joined as the parts of one message.
    outbound().clear();
    // One block less than the message needs, so now it has to be fragmented.
    chan(TCP).maxblocks = 2;
    add(TCP, "a@x.example");
    add(TCP, "b@x.example");
    text(big_message());
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    ASSERT_GE(outbound().size(), 2u);
    std::vector<std::string> paths;
    for (const auto &e : outbound()) {
        paths.push_back(e.filename);
        // Fragmentation does not divide the recipients: each part carries both.
        EXPECT_EQ(e.count, 2);
    }
    std::string joined = join_parts(paths);
    std::string expect_body;
    for (int i = 0; i < 40; i++) {
        char line[64];
        // The same lines as in big_message, but ended by a bare newline, as the script prints
        // them.
        std::snprintf(line, sizeof line, "%02d %s\n", i, std::string(57, static_cast<char>('a' + i % 26)).c_str());
        expect_body += line;
    }
    // The joined message must show the subject, message id and content type of the original and
    // not those of a part. The part count comes from paths, so the test does not fix how many
    // parts there are.
    EXPECT_EQ(joined, "parts " + std::to_string(paths.size()) +
                          " ok\nsubject big one\nmessage-id <orig@x.example>\ntext/plain\n" + expect_body)
        << joined;
}

TEST_F(CopiesTest, ThirdCopyNotCreatedKeepsTwo) {
    // Gives each recipient a file of its own, so the third file opened is the one for c.
    chan(TCP).multiplicity = single_;
    for (auto *r : {"a@x.example", "b@x.example", "c@x.example"})
        add(TCP, r);
    text("Subject: s\r\n\r\nbody\r\n");
    // Static because the lambda below has no captures, which it needs to convert to a plain
    // function pointer. The next line resets it, so a repeated run in the same process starts at
    // zero again.
    static int opens = 0;
    opens = 0;
    static const mm_queue_io io = {
        [](const char *p, int f, mode_t m) -> int {
            // Opens one and two go through to the real routine and the third fails with ENOSPC.
            // This relies on each copy opening exactly one file through the table.
            if (++opens > 2) {
                errno = ENOSPC;
                return -1;
            }
            return mm_default_queue_io()->open(p, f, m);
        },
        mm_default_queue_io()->write, mm_default_queue_io()->datasync, mm_default_queue_io()->close,
        mm_default_queue_io()->rename_noreplace, mm_default_queue_io()->unlink, mm_default_queue_io()->sync_dir};
    mm_set_queue_io(&io);
    // The submission as a whole fails, although the first two copies stay in the queue and are
    // reported, as the counts below check.
    EXPECT_EQ(mmc_wtend(ctx_), 169);
    rp_bufstruct r = reply();
    EXPECT_EQ(r.rp_val, 169);
    std::string t = vtext(r.rp_line);
    // rfind from position 0 compared with 0 tests for a prefix. The text must name c, the
    // recipient whose copy could not be created.
    EXPECT_EQ(t.rfind("error creating queue entry for c@x.example file ", 0), 0u) << t;
    EXPECT_NE(t.find(" ("), std::string::npos) << t;
    // The reply passes on the errno that the failing open had set.
    EXPECT_EQ(r.os_val1, ENOSPC);
    EXPECT_EQ(files(TCP).size(), 2u);
    EXPECT_EQ(outbound().size(), 2u);
    EXPECT_TRUE(followups().empty());
}

TEST_F(CopiesTest, FailuresWhileWritingLeaveNothing) {
    for (const char *step : {"write", "datasync", "close", "rename"}) {
        SCOPED_TRACE(step);
        mmc_sbend(&ctx_);
        SetUp_context();
        outbound().clear();
        add(TCP, "a@x.example");
        text("Subject: s\r\n\r\nbody\r\n");
        // Static, so that the lambdas can read it without a capture. The table is built once, and
        // setting this string on each pass selects the step that fails.
        static std::string failing;
        failing = step;
        static const mm_queue_io io = {
            mm_default_queue_io()->open,
            [](int fd, const void *b, size_t n) -> ssize_t {
                if (failing == "write") {
                    errno = ENOSPC;
                    return -1;
                }
                return mm_default_queue_io()->write(fd, b, n);
            },
            [](int fd) -> int {
                if (failing == "datasync") {
                    errno = ENOSPC;
                    return -1;
                }
                return mm_default_queue_io()->datasync(fd);
            },
            [](int fd) -> int {
                // The descriptor is really closed before the failure is reported, so the faked
                // error leaks none.
                int r = mm_default_queue_io()->close(fd);
                if (failing == "close") {
                    errno = ENOSPC;
                    return -1;
                }
                return r;
            },
            [](const char *a, const char *b) -> int {
                if (failing == "rename") {
                    errno = ENOSPC;
                    return -1;
                }
                return mm_default_queue_io()->rename_noreplace(a, b);
            },
            mm_default_queue_io()->unlink, mm_default_queue_io()->sync_dir};
        mm_set_queue_io(&io);
        EXPECT_EQ(mmc_wtend(ctx_), 169);
        EXPECT_EQ(reply().rp_val, 169);
        // files() also lists names ending in ".TMP", so an empty result means that the unfinished
        // file is gone as well.
        EXPECT_TRUE(files(TCP).empty());
        EXPECT_TRUE(outbound().empty());
        // Takes the failing table out before the next pass ends the old context and sets up a new
        // one.
        mm_set_queue_io(nullptr);
    }
}

// Adds a test peer to the copy tests. Wake-up state is dropped before and after each test, so that
// one test does not influence the wake-ups of another.
class WakeTest : public CopiesTest {
  protected:
    void SetUp() override {
        CopiesTest::SetUp();
        jbc::wake_forget();
    }
    void TearDown() override {
        jbc::wake_forget();
        CopiesTest::TearDown();
    }
    // Points the job controller service at a port on the local host. The queue and temporary
    // directories are written along with it, and drop_tailor must follow so that the new file
    // takes effect.
    void use_peer(int port) {
        write_tailor({"ORVE_QUEUE=" + queue_, "ORVE_TMP=" + dir_ + "/", "ORVE_JBC_SERVICE=127.0.0.1:" + std::to_string(port)});
        drop_tailor();
    }
    // Submits `n` recipients on tcp_local in one file with the message priority header `prio`.
    void submit(int n, const std::string &prio = "") {
        // Only the context is renewed. Channel settings made by the test before the call stay in
        // force, and the job counts below depend on that.
        mmc_sbend(&ctx_);
        SetUp_context();
        for (int i = 0; i < n; i++)
            add(TCP, "r" + std::to_string(i) + "@x.example");
        // With an empty prio the message has no Priority field at all, rather than an empty one.
        text("Subject: s\r\n" + (prio.empty() ? "" : "Priority: " + prio + "\r\n") + "\r\nbody\r\n");
        ASSERT_EQ(mmc_wtend(ctx_), 9);
    }
};

TEST_F(WakeTest, JobsPerChannelAndWhenNone) {
    jbc_test::jbc_peer peer(dir_, "", "[]");
    ASSERT_TRUE(peer.ok());
    use_peer(peer.udp_port);
    // 25 recipients at 10 per job round up to 3 jobs, the number expected in the first datagram.
    chan(TCP).addrsperjob = 10;
    submit(25);
    // With this flag the same 3 jobs are sent as 1003, that is 1000 added to the count.
    chan(TCP).pendingignore = 1;
    submit(25);
    chan(TCP).pendingignore = 0;
    // The limit cuts the 3 jobs down to 2. The flag is cleared first, so the 1000 is not added
    // here.
    chan(TCP).maxjobs = 2;
    submit(25);
    chan(TCP).maxjobs = 100;
    auto d = peer.datagrams_after(3);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].field[2], 3);
    EXPECT_EQ(d[1].field[2], 1003);
    EXPECT_EQ(d[2].field[2], 2);
    EXPECT_EQ(d[0].chancode.substr(0, 9), "tcp_local");
    // No wake-up for a slave_only channel, a priority at or below immediate, or mode 2.
    chan(TCP).direction = slave_only;
    submit(1);
    chan(TCP).direction = bidirectional;
    submit(1, "non-urgent");
    int32_t saved_mode = os_environment.queue_cache_mode;
    os_environment.queue_cache_mode = 2; // the job controller keeps the queue itself
    submit(1, "urgent");
    // The mode is a process-wide setting, so it must be restored for the last submission and for
    // later tests.
    os_environment.queue_cache_mode = saved_mode;
    // This one must wake the controller again. It brings the total to 4, the three above and this
    // one, so the three submissions between them sent nothing.
    submit(1, "urgent");
    EXPECT_EQ(peer.datagrams_after(4).size(), 4u);
}

} // namespace

namespace {

// A helper submits in a loop (spills to the temporary file, copies on two channels, fragments)
// and acknowledges each message's files on a pipe; it is killed at a random point. Every
// acknowledged file is there and reads whole; every other file left is either whole or a
// ".TMP" name that the queue never reports.
TEST_F(CopiesTest, AcknowledgedMessagesSurviveSigkill) {
    // Seeded from the process id, so the kill falls at different points from run to run.
    std::srand(static_cast<unsigned>(getpid()));
    for (int round = 0; round < 3; round++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child works on its own copy of the fixture and leaves only through _exit or the
        // kill, so it never runs the parent's teardown. Its channel changes are not seen by the
        // parent.
        if (pid == 0) {
            close(fds[0]);
            master_->max_internal_blocks = 1; // bodies spill to the temporary file
            chan(OTHER).maxblocks = 2;
            for (int n = 0;; n++) {
                mmc_sbend(&ctx_);
                SetUp_context();
                outbound().clear();
                add(TCP, "a" + std::to_string(n) + "@x.example");
                if (n % 2 == 0)
                    add(OTHER, "b" + std::to_string(n) + "@z.example");
                std::string m = "Subject: n" + std::to_string(n) + "\r\n\r\n";
                // Bodies run from 10 to 90 lines of 62 bytes, so with the limit of two blocks some
                // copies on the second channel stay whole and others are fragmented.
                for (int i = 0; i < 10 + (n % 5) * 20; i++)
                    m += std::string(60, static_cast<char>('a' + i % 26)) + "\r\n";
                text(m);
                // The reply is checked too, because mmc_wtend can return 9 for a message it did
                // not submit, for example one without addressees.
                if (mmc_wtend(ctx_) != 9 || reply().rp_val != 32)
                    _exit(3);
                std::string ack;
                for (const auto &e : outbound())
                    ack += e.filename + "\n";
                // The marker comes after the names and is sent only once mmc_wtend has returned,
                // so names count as acknowledged only when their whole list has arrived.
                ack += "ACK\n";
                if (write(fds[1], ack.data(), ack.size()) != static_cast<ssize_t>(ack.size()))
                    _exit(4);
            }
        }
        // Without this the parent would itself keep the pipe open, and the read below would wait
        // forever if the child stopped.
        close(fds[1]);
        std::string acked, pending;
        int acks = 0;
        const int want = 5 + std::rand() % 10;
        char buf[4096];
        while (acks < want) {
            ssize_t k = read(fds[0], buf, sizeof buf);
            ASSERT_GT(k, 0) << "helper stopped";
            pending.append(buf, static_cast<size_t>(k));
            size_t at;
            // A read may end in the middle of an acknowledgement. The incomplete rest stays in
            // pending until more arrives, and whatever is still there at the end is not counted.
            while ((at = pending.find("ACK\n")) != std::string::npos) {
                acked += pending.substr(0, at);
                pending.erase(0, at + 4);
                acks++;
            }
        }
        // Waits less than three milliseconds, so the kill can land at different stages of a later
        // submission.
        usleep(static_cast<useconds_t>(std::rand() % 3000));
        kill(pid, SIGKILL);
        int status = 0;
        // Once the child is reaped it can write nothing more, so the checks below see a settled
        // queue.
        waitpid(pid, &status, 0);
        close(fds[0]);
        // Every acknowledged file reads whole.
        size_t p = 0, q;
        int checked = 0;
        while ((q = acked.find('\n', p)) != std::string::npos) {
            std::string f = acked.substr(p, q - p);
            p = q + 1;
            std::string json = read_queue_file(f);
            EXPECT_EQ(json.find("ERROR"), std::string::npos) << f << " " << json;
            checked++;
        }
        // Each message has at least the tcp_local file, so there are no fewer names than
        // acknowledgements.
        EXPECT_GE(checked, want);
        // Goes over what is left on disk, files never acknowledged included. The removals leave
        // both channels empty for the next round.
        for (int16_t ch : {TCP, OTHER}) {
            for (const auto &f : files(ch)) {
                if (f.size() > 4 && f.compare(f.size() - 4, 4, ".TMP") == 0) {
                    unlink(f.c_str());
                    continue;
                }
                std::string json = read_queue_file(f);
                EXPECT_EQ(json.find("ERROR"), std::string::npos) << f << " " << json;
                unlink(f.c_str());
            }
        }
    }
}

} // namespace

namespace {

// Each queue file, every part of a fragmented copy included, is led by one Received field of
// this hop.
TEST_F(CopiesTest, EveryFileLedByOneReceivedOfThisHop) {
    for (int32_t maxblocks : {NO_LIMIT, 2}) {
        SCOPED_TRACE(maxblocks);
        mmc_sbend(&ctx_);
        SetUp_context();
        outbound().clear();
        ctx_->mm_keep_order = false;
        ctx_->mm_source_system = vs("client.example");
        // This id appears in the Received field that the submission adds, which lets the loop
        // below count the fields of this hop alone.
        ctx_->mm_session_unique_id = vs("0HOP");
        chan(TCP).maxblocks = maxblocks;
        add(TCP, "a@x.example");
        text(big_message());
        ASSERT_EQ(mmc_wtend(ctx_), 9);
        // The message of 2617 bytes gives exactly two parts under a limit of two blocks.
        ASSERT_EQ(outbound().size(), maxblocks == 2 ? 2u : 1u) << vtext(reply().rp_line);
        for (const auto &e : outbound()) {
            std::ifstream in(e.filename, std::ios::binary);
            std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The first such byte pair marks the line between envelope and message header; the
            // message starts after the newline that ends it.
            const size_t header = raw.find("\x01\x02");
            ASSERT_NE(header, std::string::npos);
            const std::string rest = raw.substr(raw.find('\n', header) + 1);
            EXPECT_EQ(rest.rfind("Received: from client.example by local.example", 0), 0u) << rest.substr(0, 200);
            size_t hops = 0;
            // Searches the whole file and not just its header, so a second copy of the field
            // inside a message/partial body would be counted too.
            for (size_t p = 0; (p = rest.find("id <0HOP@", p)) != std::string::npos; p++)
                hops++;
            EXPECT_EQ(hops, 1u);
        }
    }
}

} // namespace
