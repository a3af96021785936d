// Tests of the queue-file writer: names, line buffering, the durable close and its failures,
// and the envelope lines of a copy.
#include "submit_fixture.h"

#include "core/lists.h"
#include "os/queuedir.h"

#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace submit_test;

namespace {

class QueueFileTest : public SubmitTest {
  protected:
    // Creates a file, runs `body` to write its lines, closes it; returns the file's name.
    std::string write_copy(const std::function<void()> &body, int32_t held = 0) {
        // The name is read after the close because closing can move the file to another name when
        // the first is taken. It is returned even if writing failed, so a test of failures has to
        // look at mm_output_error.
        int32_t subdir = 0, e1 = 0, e2 = 0;
        EXPECT_TRUE(mmc_create_message(ctx_, channel_.get(), held, 1, &subdir, &e1, &e2));
        body();
        mmc_close_line(ctx_, MM_QUEUE_OUTPUT);
        return vtext(ctx_->mm_final_filename);
    }
    // Text must fit the 2100-byte buffer; the longest line used here has 1023 characters. The text
    // goes over by length, without a terminator.
    void line(const std::string &text) {
        char buf[2100];
        std::memcpy(buf, text.data(), text.size());
        mmc_write_line(ctx_, MM_QUEUE_OUTPUT, buf, static_cast<int32_t>(text.size()));
    }
    // Builds a string node that belongs to the fixture: link chains it to the earlier ones so that
    // TearDown can free them all. A test must not free it or change its link.
    vstringl *node(const std::string &text) {
        auto *n = static_cast<vstringl *>(calloc(1, sizeof(vstringl)));
        initstring(&n->val, text.data(), static_cast<int32_t>(text.size()));
        n->link = nodes_;
        nodes_ = n;
        return n;
    }
    mm_address *recipient(const std::string &addr) {
        auto *a = static_cast<mm_address *>(calloc(1, sizeof(mm_address)));
        vstring v;
        initstring(&v, addr.data(), static_cast<int32_t>(addr.size()));
        // The address text lives in segs_, which TearDown releases as a whole, so the recipient
        // itself can be released with a plain free.
        copysegstring(&a->val, &segs_, &v);
        // The intermediate form starts out equal to the address, which keeps an h line out of the
        // copy; a test that wants one sets inter to something else.
        a->inter = a->val;
        // calloc leaves these lengths at 0, so they are set to -1 explicitly. With that value the
        // minimal copy has no text for the quotas.
        a->disk_quota.length = a->message_quota.length = -1;
        a->domain_disk_quota.length = a->domain_message_quota.length = -1;
        std::memset(a->original_address_type, ' ', sizeof a->original_address_type);
        addrs_.push_back(a);
        return a;
    }
    void TearDown() override {
        while (nodes_ != nullptr) {
            // The next node has to be read before the current one is freed.
            vstringl *n = nodes_->link;
            free(nodes_);
            nodes_ = n;
        }
        dispose_vstringl_list(&segs_);
        for (auto *a : addrs_)
            free(a);
        SubmitTest::TearDown();
    }
    // Writes the message level and the recipients; returns the file's text.
    std::string envelope(std::vector<mm_address *> rcpts) {
        std::string name = write_copy([&] {
            mmc_message_envelope_begin(ctx_, rcpts.empty() ? nullptr : rcpts[0]);
            // These values pass from one recipient to the next, so that a line such as "d;" is
            // written when the value changes and not again for each address. Starting at the
            // default receipt means that a first recipient with the default gets no such line.
            int32_t prev_receipt = MM_DEFAULT_DELIVERY_RECEIPT, prev_flags = ctx_->mm_delivery_flags;
            vstring cur, to, orig, inter;
            // No earlier To or original address exists before the first recipient, so both lengths
            // must be 0 when the loop starts.
            to.length = orig.length = 0;
            for (auto *r : rcpts)
                mmc_message_envelope_recipient(ctx_, r, &prev_receipt, &prev_flags, nullptr, &cur, &to,
                                               &orig, &inter);
        });
        return orve_test::read_file(name);
    }

    vstringl *nodes_ = nullptr;
    vstringl *segs_ = nullptr;
    std::vector<mm_address *> addrs_;
};

TEST_F(QueueFileTest, NamesEndInAttemptOrHeld) {
    std::string first = write_copy([] {});
    EXPECT_EQ(first.substr(first.size() - 3), ".00");
    // The directory and the "ZZ" prefix are checked at position 0, so the name is known to be a
    // full path into the channel's own directory.
    EXPECT_EQ(first.rfind(channel_dir() + "/ZZ", 0), 0u) << first;
    std::string held = write_copy([] {}, 1);
    EXPECT_EQ(held.substr(held.size() - 5), ".HELD");
    EXPECT_EQ(access(first.c_str(), F_OK), 0);
    EXPECT_EQ(access(held.c_str(), F_OK), 0);
}

TEST_F(QueueFileTest, UnwritableDirectoryTriesTwentySixTimes) {
    io_recorder rec;
    // The recorder makes each open fail, so creation runs through all its tries and returns false.
    // The last errno reaches the caller in e1.
    rec.fail = "open";
    rec.fail_errno = EACCES;
    rec.install();
    int32_t subdir = 0, e1 = 0, e2 = 0;
    EXPECT_FALSE(mmc_create_message(ctx_, channel_.get(), 0, 1, &subdir, &e1, &e2));
    EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "open"), MM_CREATE_TRIES);
    EXPECT_EQ(e1, EACCES);
    // The failure is logged once for the whole series, not once for each try, and the text names
    // the file left in mm_filename.
    ASSERT_EQ(syslog_lines().size(), 1u);
    std::string expected = "MSGFILEFAIL, Attempt to create message file " + vtext(ctx_->mm_filename) +
                           " failed, status = (13,0)";
    EXPECT_NE(syslog_lines()[0].find(expected), std::string::npos) << syslog_lines()[0];
}

TEST_F(QueueFileTest, LinesAreCutAndEndInCrLf) {
    std::string name = write_copy([&] {
        // A line holds at most 1022 characters, which makes 1024 bytes with CR LF: 1022 pass whole
        // and 1023 lose the last one. A final LF in the text is dropped instead of being doubled,
        // and an empty text still writes CR LF.
        line(std::string(1022, 'a'));
        line(std::string(1023, 'b'));
        line("ends in lf\n");
        line("");
    });
    std::string expected = std::string(1022, 'a') + "\r\n" + std::string(1022, 'b') + "\r\n" +
                           "ends in lf\r\n" + "\r\n";
    EXPECT_EQ(orve_test::read_file(name), expected);
}

TEST_F(QueueFileTest, OneWritePerFullBuffer) {
    io_recorder rec;
    rec.install();
    std::string expected;
    std::string name = write_copy([&] {
        for (int i = 0; i < 40; i++) {
            std::string l = "line " + std::to_string(i) + std::string(300, 'x');
            line(l);
            expected += l + "\r\n";
        }
    });
    EXPECT_EQ(orve_test::read_file(name), expected);
    ASSERT_GE(rec.write_sizes.size(), 2u);
    // The last write is left out of this check because it carries whatever remains at the close.
    for (size_t i = 0; i + 1 < rec.write_sizes.size(); i++)
        EXPECT_EQ(rec.write_sizes[i], 4096u);
    // Rounding up gives the number of buffers. Ten lines of 308 bytes and thirty of 309 make 12350
    // bytes, which is three writes of 4096 and a last one of 62.
    EXPECT_EQ(rec.write_sizes.size(), (expected.size() + 4095) / 4096);
}

TEST_F(QueueFileTest, DurableCloseOrder) {
    os_environment.mm_fsync = 1;
    io_recorder rec;
    rec.install();
    std::string name = write_copy([&] { line("x"); });
    std::vector<std::string> tail(rec.calls.end() - 5, rec.calls.end());
    // The order is what makes the copy durable: the data is synced before the rename gives the
    // file its final name, so a crash cannot leave that name on missing data, and the directory is
    // synced afterwards so that the rename itself survives.
    EXPECT_EQ(tail, (std::vector<std::string>{"write", "datasync", "close", "rename", "sync_dir"}));
    EXPECT_FALSE(ctx_->mm_output_error);
    EXPECT_EQ(orve_test::read_file(name), "x\r\n");
}

TEST_F(QueueFileTest, FailureAtAnyStepLeavesNoFile) {
    os_environment.mm_fsync = 1;
    // Each step is failed in turn with a new recorder. The error has to reach both mm_output_error
    // and the reply, and the directory must be empty even for sync_dir, which fails after the
    // rename has already given the file its final name.
    for (const char *step : {"write", "datasync", "close", "rename", "sync_dir"}) {
        SCOPED_TRACE(step);
        io_recorder rec;
        rec.fail = step;
        rec.fail_errno = ENOSPC;
        rec.install();
        write_copy([&] { line("x"); });
        EXPECT_TRUE(ctx_->mm_output_error);
        EXPECT_EQ(ctx_->mm_local_reply.os_val1, ENOSPC);
        EXPECT_TRUE(list_dir(channel_dir()).empty());
    }
}

TEST_F(QueueFileTest, RenameNeverReplacesAnExistingFile) {
    io_recorder rec;
    // Lets one attempt fail because the name exists. The close must then choose another name and
    // carry on without reporting an error.
    rec.eexist_left = 1;
    rec.install();
    int32_t subdir = 0, e1 = 0, e2 = 0;
    ASSERT_TRUE(mmc_create_message(ctx_, channel_.get(), 0, 1, &subdir, &e1, &e2));
    // Kept before the close so that the name chosen at creation can be compared with the one the
    // file ended up with.
    std::string first = vtext(ctx_->mm_final_filename);
    line("x");
    mmc_close_line(ctx_, MM_QUEUE_OUTPUT);
    std::string taken = vtext(ctx_->mm_final_filename);
    EXPECT_NE(taken, first);
    EXPECT_FALSE(ctx_->mm_output_error);
    EXPECT_EQ(orve_test::read_file(taken), "x\r\n");
    // mm_filename has to follow the change of name as well; the last 14 characters are compared.
    EXPECT_EQ(vtext(ctx_->mm_filename).substr(vtext(ctx_->mm_filename).size() - 14),
              taken.substr(taken.size() - 14));
}

TEST_F(QueueFileTest, DeleteLineRemovesThePartFile) {
    int32_t subdir = 0, e1 = 0, e2 = 0;
    ASSERT_TRUE(mmc_create_message(ctx_, channel_.get(), 0, 1, &subdir, &e1, &e2));
    line("x");
    mmc_delete_line(ctx_, MM_QUEUE_OUTPUT);
    EXPECT_TRUE(list_dir(channel_dir()).empty());
}

TEST_F(QueueFileTest, KilledWriterLeavesOnlyATmpNameThatTheScanSkips) {
    // The writer runs in a child process because it kills itself. Its return values 1 and 2 mark a
    // failed creation and a lock that was not held, and neither can be mistaken for the expected
    // signal status.
    int status = orve_test::run_in_child([&] {
        int32_t subdir = 0, e1 = 0, e2 = 0;
        if (!mmc_create_message(ctx_, channel_.get(), 0, 1, &subdir, &e1, &e2))
            return 1;
        // 100 lines of 1002 bytes exceed the 4096-byte buffer many times over, so the file already
        // has contents when the writer dies; the flush sends out the rest.
        for (int i = 0; i < 100; i++)
            line(std::string(1000, 'k'));
        mmc_flush_line(ctx_, MM_QUEUE_OUTPUT);
        // The live writer holds its ".TMP" file's lock: no walk takes it for a dead one's.
        for (const std::string &n : list_dir(channel_dir())) {
            const int fd = open((channel_dir() + "/" + n).c_str(), O_RDONLY);
            // A flock lock belongs to the open file description, so this second open conflicts
            // with the writer's own lock even within one process. Getting the lock would mean that
            // the writer does not hold it.
            if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) == 0) return 2;
            close(fd);
        }
        // SIGKILL cannot be caught, so no clean-up code runs and the ".TMP" file stays behind.
        raise(SIGKILL);
        return 0;
    });
    EXPECT_EQ(status, 128 + SIGKILL);
    auto names = list_dir(channel_dir());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].substr(names[0].size() - 4), ".TMP");
    {
        const int fd = open((channel_dir() + "/" + names[0]).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // The kernel drops the lock when the dead process's descriptors are closed, which lets a
        // later walk tell this file from one still being written.
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the dead writer's lock is free";
        close(fd);
    }
    // The directory scan reports no message file.
    char chan[33];
    // The channel name is blank-padded to 32 bytes, with a terminator in the 33rd.
    std::memset(chan, ' ', 32);
    std::memcpy(chan, "tcp_local", 9);
    chan[32] = '\0';
    os_qu_init_dir(chan);
    vstring fn;
    fn.length = 0;
    int found = 0;
    // A return of 0 stands for one message file found, so the count stays 0 if the scan passes
    // over the ".TMP" name.
    while (os_qu_get_dir(nullptr, &fn, nullptr, nullptr, nullptr, nullptr) == 0)
        found++;
    os_qu_close_dir();
    EXPECT_EQ(found, 0);
    EXPECT_EQ(list_dir(channel_dir()), names) << "a young one is kept: its writer may be slow";
}

TEST_F(QueueFileTest, MinimalCopy) {
    ctx_->mm_log_misc.priority = 3;
    initstrings(&ctx_->mm_username, "joe");
    initstrings(&ctx_->mm_return_address, "joe@example.com");
    initstrings(&ctx_->mm_original_envelope_id, "ENV1");
    mm_address *a = recipient("amy@example.org");
    a->delivery_receipt = MM_DEFAULT_DELIVERY_RECEIPT;
    long before = time(nullptr);
    std::string text = envelope({a});
    // The start time is taken when the file is made.
    ASSERT_EQ(text.rfind("t;", 0), 0u);
    long t = std::stol(text.substr(2));
    EXPECT_GE(t, before);
    EXPECT_LE(t, before + 5);
    // The start time changes from run to run, so it is checked against the clock and cut off
    // before the rest is compared exactly.
    text = text.substr(text.find("\r\n") + 2);
    // The text fixes the order of the lines: the message level first, then "m;" with the return
    // address, then the recipients. The receipt has its default value, so no "d;" line appears.
    EXPECT_EQ(text, "p;3\r\nu;joe\r\nc;tcp_local\r\ni;ENV1\r\n"
                    "m;joe@example.com\r\namy@example.org\r\n");
    EXPECT_EQ(vtext(ctx_->mm_log_misc.envelopeid), "ENV1");
}

TEST_F(QueueFileTest, DeliveryReceiptLines) {
    struct row {
        int32_t a, b;
        // A "d;" line holds for the recipients after it until another one follows. Receipts 0 and
        // 1 share one line, 0 and 4 need two, and 276 and 277 need none.
        const char *lines;
    } rows[] = {{0, 1, "d;0\r\na@x\r\nb@x\r\n"}, {0, 4, "d;0\r\na@x\r\nd;4\r\nb@x\r\n"},
                {276, 277, "a@x\r\nb@x\r\n"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.lines);
        mm_address *a = recipient("a@x"), *b = recipient("b@x");
        a->delivery_receipt = r.a;
        b->delivery_receipt = r.b;
        std::string text = envelope({a, b});
        // Skips the four bytes of "m;" and CR LF; the return address is empty in this test, and
        // the recipient part starts right after.
        EXPECT_EQ(text.substr(text.find("m;\r\n") + 4), r.lines);
    }
}

TEST_F(QueueFileTest, OriginalAddressAndRouteStrip) {
    mm_address *a = recipient("@relay.example:amy@example.org");
    // The original address has 15 + 300 = 315 characters, more than the line takes. The "f;" line
    // is cut to 256, which leaves 254 for the text.
    a->original_address = node("amy@example.org" + std::string(300, 'z'));
    std::memcpy(a->original_address_type, "rfc822", 6);
    std::string text = envelope({a});
    size_t j = text.find("j;rfc822\r\nf;");
    ASSERT_NE(j, std::string::npos);
    // The offset 10 is the length of "j;rfc822" with its CR LF, so the search starts at the "f;"
    // line.
    size_t end = text.find("\r\n", j + 10);
    EXPECT_EQ(end - (j + 10), 256u); // "f;" and the text: 256 characters
    EXPECT_NE(text.find("\r\n@relay.example:amy@example.org\r\n"), std::string::npos);

    // Until this flag is set the source route stays in the recipient line, as the check above
    // shows. With it, "@relay.example:" is removed.
    channel_->localbehavior = MM_LOCALBEHAVIOR_STRIP_ROUTE;
    text = envelope({recipient("@relay.example:amy@example.org"), recipient("@a:\"x:y\"")});
    EXPECT_NE(text.find("\r\namy@example.org\r\n"), std::string::npos) << text;
    // The ':' after the last '@' is no route: the address stays.
    EXPECT_NE(text.find("\r\n@a:\"x:y\"\r\n"), std::string::npos) << text;
}

TEST_F(QueueFileTest, EnvelopeIdentifierRule) {
    initstrings(&ctx_->mm_return_address, "joe@example.com");
    initstrings(&ctx_->mm_new_envelope_id, "NEW");
    channel_->smtp = 1;
    struct row {
        const char *override_from;
        const char *expect_return;
        const char *expect_id;
    } rows[] = {{nullptr, "m;joe@example.com", nullptr},
                {"bounce@example.net*", "m;joe@example.com", nullptr},
                {"bounce@example.net", "m;bounce@example.net", "i;NEW"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.override_from ? r.override_from : "none");
        mm_address *a = recipient("a@x");
        if (r.override_from)
            a->envelope_from = node(r.override_from);
        std::string text = envelope({a});
        EXPECT_NE(text.find(std::string("\r\n") + r.expect_return + "\r\n"), std::string::npos) << text;
        if (r.expect_id) {
            EXPECT_NE(text.find(r.expect_id), std::string::npos);
        } else {
            EXPECT_EQ(text.find("i;"), std::string::npos);
        }
        if (r.override_from) {
            // The node's text, including the '*', must come out unchanged, so the writer has to
            // work out the sender without editing the recipient's string.
            EXPECT_EQ(vtext(a->envelope_from->val), r.override_from);
        }
    }
}

TEST_F(QueueFileTest, ValuesCannotPlantLines) {
    initstrings(&ctx_->mm_username, "joe\r\nm;evil");
    initstrings(&ctx_->mm_return_address, "a@x");
    std::string text = envelope({recipient("b@x\nc@y")});
    // CR and LF each become a blank, hence two blanks after "joe". Left alone, they would start a
    // new line "m;evil", which a reader would take for the return address.
    EXPECT_NE(text.find("u;joe  m;evil\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nb@x c@y\r\n"), std::string::npos) << text;
}

TEST(ReceiptCompare, Modes) {
    // In mode 1 the pair 5 and 6 gives -1 and the pair 5 and 9 gives 0. In mode 0 the last
    // argument decides for 5 and 6: false gives 0 and true gives -1.
    EXPECT_EQ(mm_receipt_compare(5, 6, 1, false), -1);
    EXPECT_EQ(mm_receipt_compare(5, 9, 1, false), 0);
    EXPECT_EQ(mm_receipt_compare(5, 6, 0, false), 0);
    EXPECT_EQ(mm_receipt_compare(5, 6, 0, true), -1);
    EXPECT_EQ(mm_receipt_compare(3, 5, 2, false), 0);
}

} // namespace

namespace {

// A whole copy written through the writer and read back by the Python reader of the format.
TEST_F(QueueFileTest, PythonReaderReadsTheValuesWritten) {
    initstrings(&ctx_->mm_username, "joe");
    initstrings(&ctx_->mm_return_address, "joe@example.com");
    initstrings(&ctx_->mm_source_system, "mx.example.com");
    initstrings(&ctx_->mm_message_id, "<1@example.com>");
    ctx_->mm_log_misc.priority = 5;
    ctx_->mm_delivery_flags = 8;
    ctx_->mm_content_return = 1;
    ctx_->mm_submit_type = mm_submit_send;
    mm_address *a = recipient("amy@example.org");
    a->delivery_receipt = 276;
    // The quoted ';' is there to show that an address containing the separator of the envelope
    // lines comes back whole.
    mm_address *b = recipient("\"x;y\"@example.org");
    b->delivery_receipt = 4;
    b->inter = a->val; // differs from its address: an h line
    std::string name = write_copy([&] {
        mmc_message_envelope_begin(ctx_, a);
        int32_t prev_receipt = MM_DEFAULT_DELIVERY_RECEIPT, prev_flags = ctx_->mm_delivery_flags;
        vstring cur, to, orig, inter;
        to.length = orig.length = 0;
        for (auto *r : {a, b})
            mmc_message_envelope_recipient(ctx_, r, &prev_receipt, &prev_flags, nullptr, &cur, &to, &orig, &inter);
        std::string sep = std::string("\x01\x02") + "MARKER42";
        // The same marker line opens the header and closes the body. The empty line after the
        // subject ends the header, while the one after "body one" belongs to the body, so the
        // reader reports "body one" and "".
        line(sep);
        line("Subject: hi");
        line("");
        line("body one");
        line("");
        line(sep);
        // A reason record ends with the reason boundary: 0x01 0x01 and the marker.
        line("12-Dec-2026 10:00:00");
        line("host said no");
        line(std::string("\x01\x01") + "MARKER42");
    });
    // The copy is kept as a golden file for the queue reader's tests: the same bytes, with the
    // start time of its first line set to 0. ORVE_UPDATE_GOLDEN=1 writes it anew.
    std::string bytes = orve_test::read_file(name);
    ASSERT_EQ(bytes.rfind("t;", 0), 0u);
    // The start time is the part that differs between runs; replacing it with 0 makes the other
    // bytes comparable with the stored file.
    bytes = "t;0" + bytes.substr(bytes.find("\r\n"));
    const std::string golden = std::string(ORVE_FIXTURES) + "/queue/two_recipients_one_reason.golden";
    // The comparison below runs after an update too and then reads the file just written. Updating
    // therefore accepts the present form, and the change has to be judged from the golden file
    // itself.
    if (const char *update = std::getenv("ORVE_UPDATE_GOLDEN"); update && *update == '1')
        orve_test::write_file(golden, bytes);
    EXPECT_EQ(bytes, orve_test::read_file(golden)) << "the stored form of a copy changed";
    // The reader gets the file as the writer left it, with its real start time, not the changed
    // bytes used for the golden file.
    std::string cmd = std::string("/usr/bin/python3 ") + ORVE_SOURCE_DIR + "/tests/peers/queue_file_reader.py " + name;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[8192];
    // One byte is held back for the terminator, so up to 8191 bytes of the reader's output are
    // used.
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    buf[n] = '\0';
    // A reader that rejects the copy ends with a nonzero status; the test stops here and shows
    // what it printed, before any value is looked up.
    ASSERT_EQ(pclose(p), 0) << buf;
    std::string json(buf);
    for (const char *want : {"\"u\": \"joe\"", "\"s\": \"mx.example.com\"", "\"p\": \"5\"", "\"*\": \"8\"",
                             "\"n\": \"h\"", "\"h\": \"<1@example.com>\"", "\"return\": \"joe@example.com\"",
                             "\"submit_type\": 1", "\"address\": \"amy@example.org\"",
                             "\"address\": \"\\\"x;y\\\"@example.org\"", "\"d\": \"4\"",
                             "\"marker\": \"MARKER42\"", "\"header\": [\"Subject: hi\"]",
                             "\"body\": [\"body one\", \"\"]",
                             "\"reasons\": [[\"12-Dec-2026 10:00:00\", \"host said no\"]]"})
        EXPECT_NE(json.find(want), std::string::npos) << want << "\n" << json;
}

} // namespace
