// Tests of the final checks: the last line, the temporary-file failure, Approved:, unnegotiated
// 8-bit text, sensitivity, the size, line and disk limits and their order, and whole-message
// refusal against failure notices by mm_wadr_picky; bitbucket receipts and log entries.
#include "complete_fixture.h"

using namespace complete_test;

namespace {

// Completes submissions that break a limit or need special handling, and checks the reply, the
// queue files and the recorded follow-up calls. A test adds recipients, writes the text, sets
// fields of the context directly and then calls mmc_wtend. Those fields must be set after
// SetUp_context, which puts the limits back to their open values, and before completion, which
// reads them. Channel settings, queue files and the recorders outlive a context, so the loops
// reset what they depend on themselves.
class ChecksTest : public CompleteTest {
  protected:
    // With no file or several, the text returned is for example "files: 2", so the caller's search
    // fails and a message that prints it shows the count.
    std::string only_file(int16_t ch) {
        auto f = files(ch);
        return f.size() == 1 ? orve_test::read_file(f[0]) : std::string("files: ") + std::to_string(f.size());
    }
};

TEST_F(ChecksTest, UnfinishedLastLineGetsOneLineFeed) {
    // Both endings must give the same file: the missing line end is added in the first case and
    // not doubled in the second.
    for (const char *ending : {"last", "last\r\n"}) {
        SCOPED_TRACE(ending);
        mmc_sbend(&ctx_);
        SetUp_context();
        // Removes the file of the previous round, as only_file accepts exactly one.
        for (const auto &f : files(TCP))
            unlink(f.c_str());
        add(TCP, "a@x.example");
        text(std::string("Subject: s\r\n\r\nfirst\r\n") + ending);
        ASSERT_EQ(mmc_wtend(ctx_), 9);
        std::string raw = only_file(TCP);
        // The two control bytes directly after the last line end prove that no further empty line
        // was written.
        EXPECT_NE(raw.find("\r\nfirst\r\nlast\r\n\x01\x02"), std::string::npos);
    }
}

TEST_F(ChecksTest, TemporaryFileFailure) {
    add(TCP, "a@x.example");
    text("Subject: s\r\n\r\nbody\r\n");
    // The failure is simulated by setting the state that a failed write would leave; the text
    // itself has been written normally. Completion then has to refuse without making a queue file.
    ctx_->mm_tmpfile_open[0] = mm_tmp_inuse;
    ctx_->mm_output_error = true;
    EXPECT_EQ(mmc_wtend(ctx_), 201);
    EXPECT_EQ(vtext(reply().rp_line), "error writing message temporary file");
    EXPECT_TRUE(files(TCP).empty());
}

TEST_F(ChecksTest, ApprovedIsReplacedAndNeverTraced) {
    add(TCP, "a@x.example");
    text("Approved: old\r\nSubject: s\r\n\r\nbody\r\n");
    ctx_->mm_auth_password = vs("s3cret");
    ctx_->mm_context_debug = 3;
    // Capturing has to begin before mmc_wtend so that the trace of the completion itself is what
    // gets searched for the password.
    capture_trace();
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    std::string raw = only_file(TCP);
    EXPECT_NE(raw.find("Approved: s3cret\r\n"), std::string::npos) << raw;
    // This searches the whole file, so no address, host or body text used in this test may contain
    // "old".
    EXPECT_EQ(raw.find("old"), std::string::npos);
    EXPECT_EQ(trace_text().find("s3cret"), std::string::npos);
}

// One broken limit and its outcome. The result, reply and status apply where the message is
// refused as a whole; the text is used in both ways, as the reply line or as the comment of the
// failure notice.
struct check_case {
    const char *name;
    // The test object is passed in because the first case changes a channel as well as the
    // context.
    std::function<void(ChecksTest *, mm_context *)> set;
    rp_replyval result, reply;
    int32_t status;
    const char *text;
};

TEST_F(ChecksTest, ChecksRefuseOrFailByPicky) {
    // With its header and line ends the message has 14 + 2042 = 2056 bytes, just over two blocks
    // of 1024, and is therefore reported as 3 kilobytes. It has three lines: the subject, the
    // empty line and the long one. The expected texts depend on both figures.
    const std::string body = "Subject: s\r\n\r\n" + std::string(2040, 'x') + "\r\n";
    std::vector<check_case> cases = {
        {"8bit header on eight_strict",
         [](ChecksTest *t, mm_context *c) {
             t->chan(LOCAL).eightbit = static_cast<decltype(t->chan(LOCAL).eightbit)>(3);
             c->mm_8bitok = true;
             c->mm_header_8bit = true;
         },
         9, 200, 5006000, "message contains unnegotiated 8bit"},
        {"sensitivity",
         [](ChecksTest *, mm_context *c) {
             c->mm_sensitivityused = 3;
             c->mm_sensitivitylimit = 1;
         },
         9, 217, 5007001, "message too sensitive for one or more paths used"},
        {"size before lines",
         [](ChecksTest *, mm_context *c) {
             // Both the size and the line limit are exceeded, and the text expected is that for
             // the size, which shows that size is checked first.
             c->mm_blocklimit = 2;
             c->mm_linelimit = 1;
         },
         9, 224, 5003004,
         "a message size of 3 kilobytes exceeds the size limit of 2 kilobytes computed for this transaction"},
        {"lines before disk",
         [](ChecksTest *, mm_context *c) {
             // In the same way the three lines exceed the line limit while the disk limit is
             // exceeded too, and the reply must speak of lines.
             c->mm_linelimit = 1;
             c->mm_disklimit = 1;
         },
         9, 224, 5003004, "a message 3 lines long exceeds the line limit of 1 lines computed for this transaction"},
        {"disk", [](ChecksTest *, mm_context *c) { c->mm_disklimit = 1; }, 224, 224, 4003004,
         "message exceeds disk space available at this time"},
    };
    for (const check_case &k : cases) {
        for (int picky : {0, 2}) {
            SCOPED_TRACE(std::string(k.name) + " picky " + std::to_string(picky));
            mmc_sbend(&ctx_);
            SetUp_context();
            // The first case changes the channel, which is not rebuilt with the context, so the
            // value has to be put back before each run.
            chan(LOCAL).eightbit = static_cast<decltype(chan(LOCAL).eightbit)>(0);
            followups().clear();
            for (const auto &f : files(TCP))
                unlink(f.c_str());
            add(TCP, "a@x.example");
            text(body);
            // Runs after the text is written, so that the values set here are the ones completion
            // finds.
            k.set(this, ctx_);
            ctx_->mm_wadr_picky = picky;
            rp_replyval r = mmc_wtend(ctx_);
            rp_bufstruct rp = reply();
            // Only the disk case has the result 224. It is refused under both picky values, since
            // a temporary shortage must not turn into a failure notice.
            if (picky == 0 || k.result == 224) {
                // Refused as a whole (or a temporary failure): nothing queued.
                EXPECT_EQ(r, k.result);
                EXPECT_EQ(rp.rp_val, k.reply);
                EXPECT_EQ(rp.os_val1, k.status);
                EXPECT_EQ(vtext(rp.rp_line), k.text);
                EXPECT_TRUE(followups().empty());
            } else {
                // Accepted and bounced: the recipient becomes a failure notice, no copy.
                EXPECT_EQ(r, 9);
                // A fatal check, because the next lines index the first element.
                ASSERT_EQ(followups().size(), 1u);
                EXPECT_EQ(followups()[0].notary_count, 1);
                EXPECT_EQ(followups()[0].notary_comments[0], k.text);
            }
            EXPECT_TRUE(files(TCP).empty());
        }
    }
}

// The counterpart of the first refusal case: the channel setting and mm_8bitok are the same, but
// the 8-bit bytes are in the body and mm_header_8bit is not set, so the message passes.
TEST_F(ChecksTest, EightBitBodyNegotiatedPasses) {
    chan(LOCAL).eightbit = static_cast<decltype(chan(LOCAL).eightbit)>(3);
    add(TCP, "a@x.example");
    text("Subject: s\r\n\r\nb\xc3\xa9te\r\n");
    ctx_->mm_8bitok = true;
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    EXPECT_EQ(reply().rp_val, 32);
}

struct log_record {
    char action;
    std::string source, dest, channels;
    int receipts;
};
// Kept outside the fixture because record_log is a plain function without access to a test object.
// The list lives as long as the process, so a test has to clear it first.
std::vector<log_record> &logged() {
    static std::vector<log_record> v;
    return v;
}
bool record_log(log_entry_type **entries, vstringl **estrings, he_line_buffer **, int32_t, int32_t, vstring *,
                const vstring *, const vstring *filename, const vstring *, const vstring *, log_misc *, bool) {
    for (log_entry_type *e = *entries; e != nullptr; e = e->next) {
        vstring s, d;
        segcopystring(&s, &e->source);
        segcopystring(&d, &e->dest);
        // The channel names are read as nine characters, padded with blanks, so the length is
        // given explicitly and the blanks stay in the expected strings.
        std::string ch(e->source_channel, 9);
        ch.push_back('>');
        ch.append(e->dest_channel, 9);
        logged().push_back({e->action, vtext(s), vtext(d) + " " + vtext(*filename), ch, e->delivery_receipts});
    }
    // The routine has to dispose of the entries itself, and only after the loop has copied what
    // the tests need.
    log_dispose_entries(entries, estrings);
    return true;
}

TEST_F(ChecksTest, BitbucketLogsAndReceiptsWithoutFile) {
    logged().clear();
    log_routines lr{record_log, nullptr, nullptr};
    log_set_routines(&lr);
    // 8 + 4 asks for one thing more than the 4 that add sets by default. This recipient gets a
    // notice, the other one none, and the log shows the sum, 12.
    add(BITBUCKET, "gone@x.example", [](mm_address *a) { a->delivery_receipt = 8 + 4; });
    add(BITBUCKET, "quiet@x.example");
    text("Subject: s\r\n\r\nbody\r\n");
    EXPECT_EQ(mmc_wtend(ctx_), 9);
    // Taken out before the first ASSERT, so that a failing check cannot leave the recorder
    // installed for later tests.
    log_set_routines(nullptr);
    EXPECT_EQ(reply().rp_val, 32);
    EXPECT_TRUE(files(BITBUCKET).empty());
    // Two recipients with an E and a D entry each. The entries of the first recipient come first,
    // so index 3 is the D entry of the second.
    ASSERT_EQ(logged().size(), 4u);
    EXPECT_EQ(logged()[0].action, 'E');
    EXPECT_EQ(logged()[0].channels, "l        >bitbucket");
    EXPECT_EQ(logged()[0].dest, "gone@x.example /dev/null");
    EXPECT_EQ(logged()[0].receipts, 12);
    EXPECT_EQ(logged()[1].action, 'D');
    EXPECT_EQ(logged()[1].channels, "bitbucket>         ");
    EXPECT_EQ(logged()[3].dest, "quiet@x.example /dev/null");
    ASSERT_EQ(followups().size(), 1u);
    EXPECT_EQ(followups()[0].notary_count, 1);
    EXPECT_EQ(followups()[0].notary_comments[0], "Message successfully delivered.");
}

} // namespace

namespace {

class MessageSettingsTest : public CompleteTest {
  protected:
    // The boundary markers of the files of a submission.
    std::vector<std::string> markers(const std::string &header) {
        // Old files are removed first, so that the markers returned belong to this submission
        // alone.
        for (int16_t ch : {TCP, OTHER})
            for (const auto &f : files(ch))
                unlink(f.c_str());
        mmc_sbend(&ctx_);
        SetUp_context();
        add(TCP, "a@x.example");
        add(OTHER, "b@z.example");
        text(header + "\r\nbody\r\n");
        EXPECT_EQ(mmc_wtend(ctx_), 9);
        std::vector<std::string> out;
        for (int16_t ch : {TCP, OTHER})
            for (const auto &f : files(ch)) {
                std::string j = read_queue_file(f);
                size_t at = j.find("\"marker\": \"");
                // The search text is 11 characters long, so the value begins at at + 11 and runs
                // up to the next quotation mark.
                out.push_back(j.substr(at + 11, j.find('"', at + 11) - at - 11));
            }
        return out;
    }
};

TEST_F(MessageSettingsTest, OneMarkerPerMessageNewWithANewHeader) {
    auto one = markers("Subject: one\r\n");
    ASSERT_EQ(one.size(), 2u);
    // The two files come from different channels, yet they are copies of one message and must
    // share its marker.
    EXPECT_EQ(one[0], one[1]);
    EXPECT_EQ(one[0].rfind("Boundary_(ID_", 0), 0u);
    auto two = markers("Subject: two\r\n");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_NE(one[0], two[0]);
}

// Two recipients against a limit of 1. Normally the message is held in the deferred copy and
// nothing is handed to the queue; when reprocessing, the limit does not apply and both recipients
// go out in one file.
TEST_F(MessageSettingsTest, HoldAboveTheRecipientLimitUnlessReprocessing) {
    for (int reprocessing : {0, 1}) {
        SCOPED_TRACE(reprocessing);
        mmc_sbend(&ctx_);
        SetUp_context();
        followups().clear();
        ctx_->mm_holdlimit = 1;
        ctx_->mm_reprocessing = reprocessing;
        add(TCP, "a@x.example");
        add(TCP, "b@x.example");
        text("Subject: s\r\n\r\nbody\r\n");
        EXPECT_EQ(mmc_wtend(ctx_), 9);
        if (reprocessing == 0) {
            // Every recipient waits in the deferred copy, held.
            ASSERT_EQ(followups().size(), 1u);
            EXPECT_TRUE(followups()[0].deferred);
            EXPECT_TRUE(outbound().empty());
        } else {
            EXPECT_TRUE(followups().empty());
            EXPECT_EQ(outbound().size(), 1u);
        }
        // The recorder is not tied to the context, so it is emptied here for the next round.
        outbound().clear();
    }
}

} // namespace
