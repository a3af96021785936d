// The server engine over the scripted transport: greeting, the command loop and its word
// table, HELP, QUIT, RSET, unknown commands and their limits, HELO, EHLO and LHLO with the
// extension list, and the session's log records.
#include "smtp_fixture.h"

#include "config/channel.h"
#include "config/master.h"
#include "core/fatal.h"
#include "log/logentry.h"
#include "log/logfile.h"
#include "log/records.h"
#include "log/sections.h"
#include "smtp/server_session.h"

#include <orve/orve_fatal.h>
#include <orve/orve_version.h>
#include <orve/qova_err.h>

#include <openssl/md4.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>

namespace smtp_test {
namespace {

using orve_test::scripted_transport;

// The expected greetings take the version from get_version, so they follow a version change
// without an edit.
std::string version_text() {
    vstring v{};
    get_version(&v, 50);
    return text(v);
}

// Common ground for the session tests. A test sets options in channel_, mm_master_table or ctx_,
// run() plays the packets through smtpc_enqueue, and replies() splits what the engine wrote into
// lines. run() adds to io_ without clearing it, so a test with several sessions must assign io_ =
// {} before each further one, or the old replies are read again. The channel and the master record
// are restored from copies in TearDown; changes to them would otherwise reach later tests.
class ServerTest : public SmtpTest {
  protected:
    void SetUp() override {
        SmtpTest::SetUp();
        channel_ = mm_lookup_channel(chan("tcp_local").c_str());
        ASSERT_NE(channel_, nullptr);
        saved_channel_ = *channel_;
        saved_master_ = *mm_master_table;
        initstrings(&ctx_->smtp_banner_host, "mx.test");
    }
    void TearDown() override {
        *channel_ = saved_channel_;
        *mm_master_table = saved_master_;
        SmtpTest::TearDown();
    }

    // Stands in for the lookup of the client's name. Its text shows up in the HELO replies and, in
    // brackets, in the recorded source system.
    static int32_t name_check(void *, const vstring *, vstring *result, mm_channel *) {
        initstrings(result, name_answer.c_str());
        return 9;
    }

    // Runs one session on the packets given; the result of smtpc_enqueue.
    int32_t run(const std::vector<std::string> &packets, bool batch = false, const std::string &transport = "") {
        io_.add_all(packets);
        // The empty default transport matters to EHLO: PIPELINING and ETRN are listed only in the
        // tests that pass a TCP transport string.
        vstring t = vs(transport), a{};
        return smtpc_enqueue(&ctx_, io_.scontext(), &channel_, batch, true, true, false, name_check,
                             scripted_transport::read, scripted_transport::write, &t, &a);
    }
    // The reply lines written, without their CR LF.
    std::vector<std::string> replies() const {
        std::vector<std::string> out;
        std::istringstream in(io_.written());
        for (std::string l; std::getline(in, l);) {
            // getline stops at the LF, so the CR is still at the end of the line. The greeting
            // stays in as element 0, which puts the answer to the first command at index 1.
            if (!l.empty() && l.back() == '\r') l.pop_back();
            out.push_back(l);
        }
        return out;
    }
    std::string greeting() const { return "220 mx.test -- Server ESMTP (Yav Tesk System Orve MTA " + version_text() + ")"; }

    mm_channel *channel_ = nullptr;
    mm_channel saved_channel_{};
    mm_master_record saved_master_{};
    // Static because name_check is a plain callback without an object. It therefore keeps its
    // value from test to test, and a test that changes it has to put it back.
    static inline std::string name_answer = "localhost [127.0.0.1]";
};

TEST_F(ServerTest, GreetingForms) {
    struct row {
        const char *name;
        int32_t mode;
        int8_t ehlo;
        std::string custom;
        std::string addition;
        std::vector<std::string> lines;
    };
    const std::string v = version_text();
    // The two sides of the length limit: 77 characters replace the product text in the brackets,
    // 78 are ignored and the standard greeting is sent.
    const std::string c77(77, 'c'), c78(78, 'c');
    // An addition without a bar follows on the greeting line itself. With "a|b" each part gets a
    // line of its own, so the greeting becomes a continuation: substr(4) drops its "220 " and
    // "220-" takes the place, while only the last line keeps the space.
    const std::vector<row> rows = {
        {"smtp", 1, 0, "", "", {greeting()}},
        {"lmtp", 5, 0, "", "", {"220 mx.test -- Server LMTP (Yav Tesk System Orve MTA " + v + ")"}},
        {"refuseehlo", 1, -2, "", "", {"220 mx.test -- Server SMTP (Yav Tesk System Orve MTA " + v + ")"}},
        {"custom 77", 1, 0, c77, "", {"220 mx.test -- Server ESMTP (" + c77 + ")"}},
        {"custom 78", 1, 0, c78, "", {greeting()}},
        {"short addition", 1, 0, "x", "hi", {"220 mx.test -- Server ESMTP (x) hi"}},
        {"bar addition", 1, 0, "", "a|b", {"220-" + greeting().substr(4), "220-a", "220 b"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        io_ = {};
        channel_->smtp = r.mode;
        channel_->ehlo = r.ehlo;
        initstrings(&ctx_->smtp_custom_banner, r.custom.c_str());
        initstrings(&ctx_->smtp_banner_addition, r.addition.c_str());
        // With no packets the session ends right after the greeting, and that still counts as a
        // normal end.
        EXPECT_EQ(run({}), SMTP_OK);
        EXPECT_EQ(replies(), r.lines);
        ASSERT_EQ(io_.writes.size(), 1u) << "the greeting leaves in one write";
    }
}

TEST_F(ServerTest, BatchModeWritesNothing) {
    // The packet includes an unknown command, so error replies are shown to be held back as well
    // as good ones.
    EXPECT_EQ(run({"HELP\r\nHELO x\r\nEHLO y\r\nRSET\r\nBOGUS\r\nQUIT\r\n"}, true), SMTP_OK);
    EXPECT_TRUE(io_.writes.empty());
}

TEST_F(ServerTest, CommandWordsAndUnknownQuoting) {
    std::string hundred(100, 'z');
    // Case and extra blanks do not matter, and HELOX is taken as HELO without a name, while the
    // shorter HEL is unknown. In the quoted text the tab and the byte 0xC8 each turn into an
    // asterisk, and of the 100 letters z only 80 are repeated.
    run({"HeLo    x\r\n", "RSET\r\n", "helox\r\n", "HEL\r\n", "ATRN\r\n", "bogus a\tb\xc8\r\n", hundred + "\r\n"});
    const std::vector<std::string> expect = {
        greeting(),
        "250 mx.test OK, localhost [127.0.0.1].",
        "250 2.5.0 Ok.",
        "251 mx.test system name not given in HELO command, localhost [127.0.0.1].",
        "500 5.5.1 Unknown command \"HEL\" specified",
        "500 5.5.1 Unknown command \"ATRN\" specified",
        "500 5.5.1 Unknown command \"bogus a*b*\" specified",
        "500 5.5.1 Unknown command \"" + std::string(80, 'z') + "\" specified",
    };
    EXPECT_EQ(replies(), expect);
    // HELOX gave no name: the name check's host stands in.
    EXPECT_EQ(text(ctx_->smtp_mmc_context->mm_source_system), "localhost (localhost [127.0.0.1])");
}

TEST_F(ServerTest, BadCommandLimitEndsTheSession) {
    channel_->disconnectbadcommandlimit = 3;
    // The third bad command still gets its own 500 line before the 450 that ends the session. x4
    // and RSET are never answered, which leaves greeting + 3 + 1 = 5 lines.
    EXPECT_EQ(run({"x1\r\n", "x2\r\n", "x3\r\n", "x4\r\n", "RSET\r\n"}), SMTP_DISCONNECT_LIMIT);
    auto r = replies();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[3], "500 5.5.1 Unknown command \"x3\" specified");
    EXPECT_EQ(r[4], "450 4.7.0 Session bad command limit reached; disconnecting");
    EXPECT_EQ(text(ctx_->smtp_disconnect_reason), r[4]);
}

TEST_F(ServerTest, HelpQuitRset) {
    // Trailing blanks are not a parameter, so the second RSET succeeds where "RSET x" is refused.
    // The HELP after QUIT gets no answer because the session is over.
    EXPECT_EQ(run({"HELP\r\n", "RSET x\r\n", "RSET  \r\n", "QUIT\r\n", "HELP\r\n"}), SMTP_OK);
    const std::vector<std::string> expect = {
        greeting(),
        "214-2.3.0 Available commands:",
        "214-2.3.0 ",
        "214-2.3.0 DATA, EHLO, EXPN, HELO, HELP, MAIL FROM",
        "214-2.3.0 NOOP, QUIT, RCPT TO, RSET, SAML FROM",
        "214-2.3.0 SEND FROM, SOML FROM, TICK, TURN",
        "214-2.3.0 VERB, VRFY, XADR, XSTA, XCIR, ETRN",
        "214-2.3.0 XGEN, LHLO, AUTH",
        "214 2.3.0",
        "501 5.5.4 RSET does not accept parameters",
        "250 2.5.0 Ok.",
        "221 2.3.0 Bye received. Goodbye.",
    };
    EXPECT_EQ(replies(), expect);
    ASSERT_EQ(io_.writes.size(), 5u) << "greeting, HELP, two RSET, QUIT: one write each";
}

TEST_F(ServerTest, ReadTimeOutEndsTheSessionNormally) {
    // An empty read that reports a time-out; run({}) then adds nothing behind it.
    io_.add("", SMTP_TIMEOUT);
    EXPECT_EQ(run({}), SMTP_OK);
    const std::vector<std::string> expect = {greeting(), "421 4.4.2 Timeout while waiting for command."};
    EXPECT_EQ(replies(), expect);
    // The close record's diagnostic.
    EXPECT_EQ(text(ctx_->smtp_disconnect_reason).rfind("Timeout after ", 0), 0u) << text(ctx_->smtp_disconnect_reason);
}

TEST_F(ServerTest, PipelinedBurstHoldsRepliesToItsLastLine) {
    // While more commands wait in the input the replies are collected, and they leave together
    // once the burst is used up. One write per reply would make five here instead of three.
    run({"RSET\r\nRSET x\r\nRSET\r\n", "QUIT\r\n"});
    ASSERT_EQ(io_.writes.size(), 3u) << "greeting, the burst, QUIT";
    EXPECT_EQ(io_.writes[1].bytes, "250 2.5.0 Ok.\r\n501 5.5.4 RSET does not accept parameters\r\n250 2.5.0 Ok.\r\n");
}

TEST_F(ServerTest, OverlongCommandLineIsRefusedWhole) {
    // The tail of a cut line must not run as part of the command.
    run({"RSET " + std::string(1200, 'q') + "\r\nHELP\r\n", "QUIT\r\n"});
    auto r = replies();
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[1], "500 5.5.2 Line too long.");
    // HELP came in the same packet, directly after the long line, and still runs: the dropping
    // stops at that line's end.
    EXPECT_EQ(r[2], "214-2.3.0 Available commands:");
}

TEST_F(ServerTest, HeloRefusalsAndRepeats) {
    ctx_->smtp_integer_option_value_table[MAX_HELO_DOMAIN_LENGTH] = 10;
    // Eleven characters are one past the limit of 10. Neither those refusals nor the one for LHLO
    // count as a hello, so "HELO a   b" gets the full answer. The next HELO is answered as a
    // repeat, and the one after that gets the full answer again.
    run({"HELO 12345678901\r\n", "EHLO 12345678901\r\n", "LHLO x\r\n", "HELO a   b\r\n", "HELO a\r\n",
         "HELO c\r\n"});
    const std::vector<std::string> expect = {
        greeting(),
        "501 5.5.0 Argument to HELO is too long.",
        "501 5.5.0 Argument to EHLO is too long.",
        "503 5.5.0 LHLO/XPLHLO illegal on SMTP port.",
        "250 mx.test OK, localhost [127.0.0.1].",
        "250 2.5.0 HELO/EHLO command already issued.",
        "250 mx.test OK, localhost [127.0.0.1].",
    };
    EXPECT_EQ(replies(), expect);
    // The refused EHLO and LHLO left no trace in the recorded protocol.
    EXPECT_EQ(text(ctx_->smtp_mmc_context->mm_source_protocol), "SMTP");
}

TEST_F(ServerTest, PortChecks) {
    struct row {
        int32_t mode;
        int8_t ehlo;
        const char *command;
        const char *reply;
    };
    // The last two rows belong together: an ehlo value of -2 turns off EHLO alone, and HELO is
    // still served on the same channel.
    const std::vector<row> rows = {
        {5, 0, "HELO x", "503 5.5.0 HELO illegal on LMTP port."},
        {5, 0, "EHLO x", "503 5.5.0 EHLO/XPEHLO illegal on LMTP port."},
        {1, -2, "EHLO x", "502 5.5.0 EHLO/XPEHLO command has been disabled."},
        {1, -2, "HELO x", "250 mx.test OK, localhost [127.0.0.1]."},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.command);
        io_ = {};
        channel_->smtp = r.mode;
        channel_->ehlo = r.ehlo;
        run({std::string(r.command) + "\r\n"});
        auto lines = replies();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], r.reply);
    }
}

// Works out the XLOOP value independently of the engine: the MD4 digest of the host name directly
// followed by the pool hash in decimal. For "mx.test" and 4711 the hashed text is "mx.test4711".
std::string xloop(const std::string &host, int32_t pool_hash) {
    const std::string in = host + std::to_string(pool_hash);
    unsigned char d[MD4_DIGEST_LENGTH];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // OpenSSL marks MD4 as deprecated, so the warning is switched off around this one call.
    MD4(reinterpret_cast<const unsigned char *>(in.data()), in.size(), d); // the oracle
#pragma GCC diagnostic pop
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : d) {
        // High half first, so a byte 0xA7 becomes "A7" and the 16 bytes give 32 digits.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

TEST_F(ServerTest, EhloListDefaults) {
    // A known pool hash makes the XLOOP line predictable.
    mm_master_table->pool_hash = 4711;
    run({"EHLO client.example\r\n", "EHLO again\r\n"});
    const std::vector<std::string> list = {
        "250-mx.test",          "250-8BITMIME",  "250-DSN",
        "250-ENHANCEDSTATUSCODES", "250-EXPN",   "250-HELP",
        "250-XLOOP " + xloop("mx.test", 4711), "250-NO-SOLICITING", "250 SIZE 0",
    };
    auto r = replies();
    // The greeting plus two lists of 9 lines, 19 in all.
    ASSERT_EQ(r.size(), 1 + 2 * list.size());
    EXPECT_EQ(std::vector<std::string>(r.begin() + 1, r.begin() + 1 + list.size()), list);
    EXPECT_EQ(std::vector<std::string>(r.begin() + 1 + list.size(), r.end()), list) << "a repeat lists again";
    ASSERT_EQ(io_.writes.size(), 3u) << "each EHLO reply leaves in one write";
    EXPECT_EQ(text(ctx_->smtp_mmc_context->mm_source_protocol), "ESMTP");
    // The second EHLO repeated the list but did not replace the name: "again" is not recorded.
    EXPECT_EQ(text(ctx_->smtp_mmc_context->mm_source_system), "client.example (localhost [127.0.0.1])");
}

TEST_F(ServerTest, EhloListWithTransportAdditionAndLimits) {
    // The bar separates two extension lines, which are expected between XLOOP and ETRN.
    initstrings(&ctx_->smtp_ehlo_addition, "XONE|XTWO");
    mm_master_table->block_size = 1000;
    mm_master_table->global_blocklimit = 500;
    channel_->sourceblocklimit = 300;
    run({"EHLO c\r\n"}, false, "TCP|127.0.0.1|25|127.0.0.1|4000");
    auto r = replies();
    ASSERT_GE(r.size(), 13u);
    EXPECT_EQ(r[2], "250-8BITMIME");
    EXPECT_EQ(r[3], "250-PIPELINING");
    EXPECT_EQ(r[8].substr(0, 10), "250-XLOOP ");
    EXPECT_EQ(r[9], "250-XONE");
    EXPECT_EQ(r[10], "250-XTWO");
    EXPECT_EQ(r[11], "250-ETRN");
    EXPECT_EQ(r[12], "250-NO-SOLICITING");
    // The smaller of the two limits counts: 300 blocks of 1000 bytes, not the global 500.
    EXPECT_EQ(r.back(), "250 SIZE 300000");
}

TEST_F(ServerTest, SizeLine) {
    struct row {
        int32_t block_size, global, source;
        const char *line;
    };
    // SIZE is the smaller limit times the block size, and 0 stands for no limit. In the third row
    // 3000000 * 1000 is 3000000000, too large for a signed 32-bit number, so 0 is shown. In the
    // fourth the source limit of 9 is smaller and gives 9 * 1000. A block size of 0 or below
    // counts as 1, so limits of 40 and 12 appear unchanged.
    const std::vector<row> rows = {
        {1000, SMTP_NO_LIMIT, SMTP_NO_LIMIT, "250 SIZE 0"},
        {1000, 500, 700, "250 SIZE 500000"},
        {1000, 3000000, SMTP_NO_LIMIT, "250 SIZE 0"},    // past 2147483647: no limit shown
        {1000, 3000000, 9, "250 SIZE 9000"},
        {0, 40, SMTP_NO_LIMIT, "250 SIZE 40"},            // a block size of 0 counts bytes
        {-5, SMTP_NO_LIMIT, 12, "250 SIZE 12"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        io_ = {};
        mm_master_table->block_size = r.block_size;
        mm_master_table->global_blocklimit = r.global;
        channel_->sourceblocklimit = r.source;
        run({"EHLO c\r\n"});
        EXPECT_EQ(replies().back(), r.line);
    }
}

TEST_F(ServerTest, LhloOnLmtpChannel) {
    channel_->smtp = 5;
    run({"LHLO c\r\n"});
    auto r = replies();
    ASSERT_GE(r.size(), 2u);
    // Only the head of the list is checked; the point here is that LHLO is accepted and recorded
    // as LMTP.
    EXPECT_EQ(r[1], "250-mx.test");
    EXPECT_EQ(text(ctx_->smtp_mmc_context->mm_source_protocol), "LMTP");
}

TEST_F(ServerTest, LongSourceTextIsReplacedByTheHost) {
    name_answer = "localhost [127.0.0.1]";
    run({"EHLO " + std::string(120, 'a') + "\r\n"});
    const std::string s = text(ctx_->smtp_mmc_context->mm_source_system);
    // A claimed name of 120 characters is still recorded in full, with the text of the name check
    // behind it.
    EXPECT_EQ(s, std::string(120, 'a') + " (localhost [127.0.0.1])");
}

TEST_F(ServerTest, ManySessionsOnOneContext) {
    // Every session uses the same ctx_, so anything one leaves behind would meet the next. The
    // transport text and the SASL context must be gone at the end.
    for (int i = 0; i < 1000; ++i) {
        io_ = {};
        ASSERT_EQ(run({"EHLO c\r\nHELP\r\nQUIT\r\n"}, false, "TCP|127.0.0.1|25|127.0.0.1|4000"), SMTP_OK);
    }
    EXPECT_EQ(ctx_->smtp_transportinfo.length, 0);
    EXPECT_EQ(ctx_->smtp_sasl_server_context, nullptr);
}

// At namespace level because the fatal handler is a plain function and is registered here without
// user data.
int last_fatal = 0;
void record_fatal(int code, const char *, void *) { last_fatal = code; }

// Exhausted memory inside a session (here in the middle of reading a command): the session
// still ends as every session does, with the close record and the per-session state released;
// the fatal-error path hears of it and the call returns instead of unwinding out of the engine.
TEST_F(ServerTest, AllocationFailureInsideASessionStillEndsItAndReturns) {
    const std::string log = path("conn.log");
    // The log is pointed at a file of this test's own, and log files already open are closed so
    // that the records go there.
    setenv("ORVE_PRIMARY_LOG", log.c_str(), 1);
    log_close_log_files();
    ctx_->smtp_log_connection = 2;
    int reads = 0;
    // The first read delivers EHLO, so the session is well under way when the second one throws.
    io_.on_read = [&] {
        if (++reads == 2) throw std::bad_alloc();
    };
    last_fatal = 0;
    orve_set_fatal_handler(record_fatal, nullptr);
    const std::string transport = "TCP|127.0.0.1|25|127.0.0.1|4000";
    const int32_t result = run({"EHLO c\r\n", "HELP\r\n"}, false, transport);
    orve_set_fatal_handler(nullptr, nullptr);
    // The hook refers to the local counter and must not be called once that is gone.
    io_.on_read = nullptr;
    // Closed before the file is read back, and before the variable is removed, so later logging
    // does not go on in this file.
    log_close_log_files();
    unsetenv("ORVE_PRIMARY_LOG");
    EXPECT_EQ(result, ORVE__FATERRLIB);
    EXPECT_EQ(last_fatal, orve::fatal_no_memory);
    EXPECT_EQ(reads, 2) << "the failure came inside the session";
    const std::string all = orve_test::read_file(log);
    // The O record shows that the session was opened in the log, the C record that it was also
    // closed there in spite of the exception.
    EXPECT_NE(all.find(" O " + transport + " SMTP"), std::string::npos) << all;
    EXPECT_NE(all.find(" C " + transport + " SMTP"), std::string::npos) << all;
    EXPECT_EQ(ctx_->smtp_transportinfo.length, 0);
    EXPECT_EQ(ctx_->smtp_sasl_server_context, nullptr);
    EXPECT_EQ(ctx_->smtp_sasl_server_done, 0);
    // The context serves the next session as before.
    io_ = {};
    ctx_->smtp_log_connection = 0;
    EXPECT_EQ(run({"EHLO c\r\nQUIT\r\n"}), SMTP_OK);
}

} // namespace
} // namespace smtp_test

namespace smtp_test {
namespace {

// Holds copies as strings, because the log entries themselves are disposed of before a test can
// look at them.
struct captured_entry {
    char action;
    bool save;
    std::string dest, diag;
};
// Shared by the capture function, which has no object to write to, and the tests; SetUp empties it
// so that each test counts from zero.
std::vector<captured_entry> captured;

// Copies the slice a segstring describes: length bytes from offset base in the linked buffer. Base
// 3 and length 4 give bytes 3 to 6; a null link or a length of 0 or less gives an empty string.
std::string seg(const segstring &s) {
    if (s.link == nullptr || s.length <= 0) return {};
    return std::string(s.link->val.body + s.base, static_cast<size_t>(s.length));
}

// Takes the place of log_write_entries: notes every entry of the list, saved or not, and writes
// nothing.
bool capture_entries(log_entry_type **entries, vstringl **estrings, he_line_buffer **, int32_t, int32_t, vstring *,
                     const vstring *, const vstring *, const vstring *, const vstring *, log_misc *, bool) {
    for (log_entry_type *e = *entries; e != nullptr; e = e->next)
        captured.push_back({e->action, e->save, seg(e->dest), seg(e->diag)});
    // Releasing the list is the job of whoever receives it, so it happens here, after the copying.
    log_dispose_entries(entries, estrings);
    return true;
}

class ServerLogTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        captured.clear();
        // Static, so that the pointer handed over stays valid after SetUp has returned.
        static const log_routines capture{capture_entries, nullptr, nullptr};
        log_set_routines(&capture);
    }
    void TearDown() override {
        // The real routines go back in before the base class cleans up, so later tests log as
        // usual.
        static const log_routines real{log_write_entries, log_close_log_files, log_debug_control_real};
        log_set_routines(&real);
        ServerTest::TearDown();
    }
};

TEST_F(ServerLogTest, BadCommandRecordsUpToTheLimit) {
    channel_->logging = 1;
    // Two B records per session are to be saved.
    ctx_->smtp_max_b = 2;
    // Three unknown words and one line of 1101 characters give four records; QUIT gives none. Past
    // the limit of two the entries still arrive, but with save false, and the second one's text
    // says that it is the last.
    run({"one\r\n", "two\r\n", "three\r\n", "x" + std::string(1100, 'y') + "\r\n", "QUIT\r\n"});
    ASSERT_EQ(captured.size(), 4u);
    EXPECT_EQ(captured[0].action, 'B');
    EXPECT_EQ(captured[0].dest, "one");
    EXPECT_TRUE(captured[0].save);
    EXPECT_EQ(captured[0].diag, "500 5.5.1 Unknown command \"one\" specified");
    EXPECT_TRUE(captured[1].save);
    EXPECT_EQ(captured[1].diag,
              "500 5.5.1 Unknown command \"two\" specified (limit reached; last B record for this session)");
    EXPECT_FALSE(captured[2].save);
    EXPECT_FALSE(captured[3].save);
    EXPECT_EQ(captured[3].diag, "500 5.5.2 Line too long.");
    EXPECT_EQ(captured[3].dest.size(), 256u) << "the line is cut for the record";
}

} // namespace
} // namespace smtp_test

namespace smtp_test {
namespace {

// A configuration whose rules send the client's address literal and its name to channels of
// their own; tcp_near takes switches, tcp_far refuses them. remotehost on both shows where
// the session ended up: mm_right_default takes the client's host there.
constexpr const char *SWITCH_CNF = "! rules\n"
                                   "local.example $U@local.example\n"
                                   "[127.0.0.1] $U@far.example\n"
                                   "[127.0.0.2] $U@near.example\n"
                                   "localhost $U@near.example\n"
                                   "\n"
                                   "l\n"
                                   "local.example\n"
                                   "\n"
                                   "tcp_local smtp switchchannel identnone\n"
                                   "tcp-daemon\n"
                                   "\n"
                                   "tcp_near smtp allowswitchchannel remotehost\n"
                                   "near.example\n"
                                   "\n"
                                   "tcp_far smtp noswitchchannel remotehost\n"
                                   "far.example\n";

// Runs sessions under a configuration of its own. The base class has already started the engine on
// the standard one, so SetUp takes that down, writes SWITCH_CNF and builds everything up again,
// the configuration first and the engine context on top of it.
class SwitchTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        *channel_ = saved_channel_;
        *mm_master_table = saved_master_;
        // The reverse of the order used for building: the engine context ends while the
        // configuration it was set up on still exists.
        smtpc_end(&ctx_);
        mm_end(MM_QUIET_END);
        for (const char *c : {"tcp_near", "tcp_far"}) mkdir((queue_ + "/" + c).c_str(), 0700);
        file("main.cnf", SWITCH_CNF);
        tailor();
        // A low byte of 128 or more counts as a failed load.
        ASSERT_LT(mm_init() & 0xff, 128) << "configuration";
        smtpc_init(&ctx_, chan("tcp_local").c_str(), 0);
        initstrings(&ctx_->smtp_banner_host, "mx.test");
        // The earlier pointer and both saved copies belong to the configuration that mm_end took
        // down. They are fetched again, since TearDown would otherwise write old records over the
        // new tables.
        channel_ = mm_lookup_channel(chan("tcp_local").c_str());
        ASSERT_NE(channel_, nullptr);
        saved_channel_ = *channel_;
        saved_master_ = *mm_master_table;
    }
    // Stays empty while the session remains on tcp_local, which has no remotehost.
    std::string right_default() const { return text(ctx_->smtp_mmc_context->mm_right_default[0]); }
};

TEST_F(SwitchTest, AddressRuleThenNameRule) {
    struct row {
        const char *command;
        const char *answer;
        const char *right; // the client's host when the session moved to a remotehost channel
    };
    const std::vector<row> rows = {
        // tcp_far refuses switches: HELO goes back to tcp_local, EHLO tries the name next.
        {"HELO c", "localhost [127.0.0.1]", ""},
        {"EHLO c", "localhost [127.0.0.1]", "localhost"},
        // The address literal wins when its channel takes switches.
        {"HELO c", "other [127.0.0.2]", "other"},
        // Without a name from the check, the claimed name is rewritten.
        {"EHLO localhost", "", "localhost"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.command) + " / " + r.answer);
        io_ = {};
        name_answer = r.answer;
        // The rows share one context, so a host left by the row before could pass for this row's
        // result.
        ctx_->smtp_mmc_context->mm_right_default[0].length = 0;
        run({std::string(r.command) + "\r\n"});
        EXPECT_EQ(right_default(), r.right);
    }
    // The answer is static and would otherwise stay empty for the tests that follow.
    name_answer = "localhost [127.0.0.1]";
}

} // namespace
} // namespace smtp_test
