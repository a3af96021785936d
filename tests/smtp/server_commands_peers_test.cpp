// The informational, proxy and queue commands against real peers: Python's smtplib (verify,
// expn, docmd) and hmac through the test listener, the job-controller double for ETRN's
// wake-up and request, and a TURN client that hands its socket to aiosmtpd.
#include "server_fixture.h"

#include "alias/alias.h"
#include "log/logentry.h"
#include "log/logfile.h"
#include "net/jbc.h"
#include "net/jbc_internal.h"
#include "rewrite/urlseams.h"
#include "support/peer_process.h"
#include "support/sasl_workplace.h"
#include "support/smtp_listener.h"

#include <orve/os_environment.h>

// Both macros come ahead of net/jbc_support.h, so that header sees them too. ORVE_PEERS joins two
// adjacent string literals, so ORVE_FIXTURES has to be a literal and not a variable.
#define ORVE_PEERS ORVE_FIXTURES "/../peers"
#define ORVE_PYTHON "/usr/bin/python3"
#include "net/jbc_support.h"

#include <filesystem>
#include <sstream>

namespace smtp_test {
namespace {

// Stands in for the alias expansion. The return value is the member count: 3 for "list", 0 for a
// name that is no list, and -1 for "locked", which the EXPN test below sees as the 450 reply.
int32_t three_members(mm_context *, vstring *mbox, void *pcontext1, mm_expansion_callback process) {
    if (text(*mbox) != "list") return text(*mbox) == "locked" ? -1 : 0;
    for (const char *member : {"a@x.test", "b@x.test", "c@x.test"}) {
        // The vstring lasts for one pass of the loop, so the pointer handed to the callback is
        // good only during that call. A null callback leaves just the count.
        vstring v = vs(member);
        if (process != nullptr) process(pcontext1, &v);
    }
    return 3;
}

// Adds three things to the transaction fixture: log files in the test's directory, a runner for
// Python scripts, and readers that pick records out of those logs.
class CommandsPeersTest : public TransactionTest {
  protected:
    void SetUp() override {
        TransactionTest::SetUp();
        // GTEST_SKIP returns from this function, so the clock and the tailor lines are left alone.
        // A derived SetUp goes on running after that return and has to ask IsSkipped() itself.
        if (orve_test::find_program("python3").empty()) GTEST_SKIP() << "no python3";
        smtp_set_clock(nullptr, 1); // time-outs in seconds: a stuck peer ends the test quickly
        tailor(logs());
    }
    // Tailor lines: the message and connection logs in the test's directory.
    std::vector<std::string> logs(std::vector<std::string> extra = {}) const {
        // The parameter is a copy, so the caller's list stays as it was. Its lines come first and
        // the two log lines follow.
        extra.push_back("ORVE_PRIMARY_LOG=" + path("mail.log"));
        extra.push_back("ORVE_PRIMARY_CONNECTION_LOG=" + path("conn.log"));
        return extra;
    }
    // A test may have put three_members behind the alias seam. Registering the normal expansion
    // again keeps the double from reaching the next test in the same process.
    void TearDown() override {
        mm_alias_register_expansion();
        TransactionTest::TearDown();
    }
    // Writes the script to the test's directory, runs it and returns its output. The check is
    // EXPECT because ASSERT needs a void function; a non-zero exit fails the test with the
    // script's output as the message.
    std::string python(const std::string &script, const std::vector<std::string> &args) {
        file("peer.py", script);
        std::vector<std::string> argv = {"/usr/bin/python3", path("peer.py")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        EXPECT_EQ(orve_test::run_command(argv, &out), 0) << out;
        return out;
    }
    // Joins the log files for failure messages. It does not close the log first; the tests call it
    // after log_records, which does.
    std::string all_logs() {
        std::string all;
        for (const auto &e : std::filesystem::directory_iterator(dir_))
            if (e.path().extension() == ".log") all += orve_test::read_file(e.path().string());
        return all;
    }
    // The lines of the test's log files that hold " <action> ".
    std::vector<std::string> log_records(char action) {
        // The log is closed before the files are read, so that records still held by the writer
        // are on disk. The directory iterator has no fixed order, so records of different files
        // may come in either sequence.
        log_close_log();
        std::string all;
        for (const auto &e : std::filesystem::directory_iterator(dir_))
            if (e.path().extension() == ".log") all += orve_test::read_file(e.path().string());
        std::vector<std::string> out;
        std::istringstream in(all);
        for (std::string l; std::getline(in, l);)
            if (l.find(std::string(" ") + action + " ") != std::string::npos) out.push_back(l);
        return out;
    }
};

TEST_F(CommandsPeersTest, SmtplibVerifyExpnAndTick) {
    url_routines r{};
    // Value-initialised, so the routines other than expand_alias are null.
    r.expand_alias = three_members;
    url_set_routines(&r);
    // With expansion disabled, EXPN would be refused before it reached three_members.
    ctx_->smtp_disable_expand = 0;
    orve_test::smtp_listener l(ctx_, &channel_);
    ASSERT_GT(l.port(), 0);
    // smtplib strips the code from each line of a reply and joins the lines with a newline. The
    // script turns that newline into "|", so a three-line EXPN answer prints as one line.
    const std::string out = python("import smtplib, sys\n"
                                   "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=10)\n"
                                   "s.ehlo('c.example')\n"
                                   "for c, m in (s.verify('root'), s.verify('jo..e'), s.expn('list'),\n"
                                   "             s.expn('locked'), s.docmd('TICK', 'abc'), s.noop()):\n"
                                   "    print(c, m.decode().replace('\\n', '|'))\n"
                                   "s.quit()\n",
                                   {std::to_string(l.port())});
    // The callback got a, b and c, yet the reply starts with c: members are listed in reverse.
    // "root" is answered as a system user because three_members returns 0 for it.
    EXPECT_EQ(out, "250 2.5.0 Local user <root@mx.test>\n"
                   "501 5.1.3 Doubled dot in VRFY\n"
                   "250 2.5.0 <c@x.test>|2.5.0 <b@x.test>|2.5.0 <a@x.test>\n"
                   "450 4.2.4 List locked and inaccessible.\n"
                   "250 2.5.0 abc is the ticket.\n"
                   "250 2.0.0 OK.\n");
    // The client may exit before the server side has finished its session. Waiting for the count
    // first keeps stop() and results() from running too early.
    ASSERT_TRUE(orve_test::wait_until([&] { return l.finished() == 1; }, 10000));
    l.stop();
    EXPECT_EQ(l.results(), std::vector<int32_t>{SMTP_OK});
    EXPECT_TRUE(files().empty()) << "the scratch messages left a file";
}

TEST_F(CommandsPeersTest, ProxyEhloSignedByPythonHmacNamesTheClient) {
    initstrings(&ctx_->smtp_proxy_password, "proxy secret");
    // Or-ed in so that the other bits keep their values; the C record checked at the end is a
    // connection record.
    ctx_->smtp_log_connection |= 2;
    orve_test::smtp_listener l(ctx_, &channel_);
    ASSERT_GT(l.port(), 0);
    // The signature covers the arguments up to the blank before it, including the two blanks that
    // end the text and leave elements empty. The first attempt signs a text whose last blank
    // became "y" and gets 535. The second signs the text as sent, with the digits in upper case,
    // and passes on the same connection.
    const std::string out = python(
        "import hmac, smtplib, sys\n"
        "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=10)\n"
        "text = 'x client.test host.client.test TCP|192.0.2.1|25|192.0.2.7|4711 AES256-GCM-SHA384 256  '\n"
        "def sig(t):\n"
        "    return hmac.new(b'proxy secret', t.encode(), 'md5').hexdigest()\n"
        "print(s.docmd('XPEHLO', text + ' ' + sig(text[:-1] + 'y'))[0])\n"
        "code, m = s.docmd('XPEHLO', text + ' ' + sig(text).upper())\n"
        "print(code, m.decode().split('\\n')[0])\n"
        "print(s.docmd('MAIL FROM:<joe@local.example>')[0], s.docmd('RCPT TO:<a@x.test>')[0])\n"
        "print(s.data(b'Subject: proxied\\r\\n\\r\\nbody\\r\\n')[0])\n"
        "s.quit()\n",
        {std::to_string(l.port())});
    EXPECT_EQ(out, "535\n250 mx.test\n250 250\n250\n");
    ASSERT_TRUE(orve_test::wait_until([&] { return l.finished() == 1; }, 10000));
    l.stop();
    const auto f = files();
    // One message file is expected, from the DATA after the accepted XPEHLO.
    ASSERT_EQ(f.size(), 1u);
    const std::string back = read_back(f[0]);
    std::string received;
    std::istringstream in(back);
    // The Received field with its continuation lines.
    for (std::string line; std::getline(in, line);) {
        // Continuation lines start with "header" and two blanks. Cutting seven characters drops
        // "header " and keeps one blank, so the folded parts join as words. The first other line
        // after the field ends the search.
        if (line.rfind("header Received:", 0) == 0)
            received = line;
        else if (!received.empty() && line.rfind("header  ", 0) == 0)
            received += line.substr(7);
        else if (!received.empty())
            break;
    }
    EXPECT_NE(received.find("client.test"), std::string::npos) << back;
    EXPECT_NE(received.find("192.0.2.7"), std::string::npos) << back;
    EXPECT_NE(received.find("ESMTPPS"), std::string::npos) << back;
    EXPECT_EQ(received.find("127.0.0.1"), std::string::npos) << "the proxy is not the client: " << back;
    // The session opened with the proxy's transport text and closed with the client's.
    const auto closed = log_records('C');
    ASSERT_EQ(closed.size(), 1u) << all_logs();
    EXPECT_NE(closed[0].find("TCP|192.0.2.1|25|192.0.2.7|4711"), std::string::npos) << closed[0];
    EXPECT_NE(closed[0].find("SMTP/TLS-256-AES256-GCM-SHA384"), std::string::npos) << closed[0];
}

TEST_F(CommandsPeersTest, EtrnWakesOrAsksTheJobController) {
    jbc_test::jbc_peer jbc(dir_, "jbc secret", R"([{"match": "S:", "reply": ["S\n"]}])");
    ASSERT_TRUE(jbc.ok());
    tailor(logs({"ORVE_JBC_SERVICE=127.0.0.1:" + std::to_string(jbc.udp_port)}));
    // The double has two ports: wake-up datagrams go to the UDP port in the tailor line, requests
    // to the TCP port in this file. The secret must equal the one given to jbc_peer above.
    orve_test::write_file(path("job_controller.cnf"),
                          "tcp_port=" + std::to_string(jbc.port) + "\nsecret=jbc secret\ntimeout=5\n");
    // The wake-up address is kept for the whole process, so one left by an earlier test has to go
    // before this double can be reached.
    jbc::wake_forget();
    FAT_WellDone();
    ctx_->smtp_log_connection |= 4;
    channel_->etrn = mm_allow_etrn;
    ctx_->smtp_integer_option_value_table[ALLOW_ETRNS_PER_SESSION] = 5;

    // Mode 1: one wake-up datagram for the channel, the domain and its subdomains as filter.
    run({"EHLO c.example\r\n", "ETRN @x.test\r\n", "QUIT\r\n"});
    // The EHLO answer has several lines, so the ETRN reply is searched for instead of taken by
    // index.
    auto r = replies();
    EXPECT_NE(std::find(r.begin(), r.end(), "250 2.0.0 Delivery started on channel tcp_local."), r.end())
        << ::testing::PrintToString(r);
    const auto d = jbc.datagrams_after(1);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].chancode, chan("tcp_local"));
    // The argument "@x.test" has become the filter "@*x.test", which takes in the subdomains.
    EXPECT_NE(d[0].strings.find("@*x.test"), std::string::npos);
    const auto records = log_records('I');
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("ETRN @x.test"), std::string::npos) << records[0];

    // Mode 2: a master job request with the same filter.
    const int32_t mode = os_environment.queue_cache_mode;
    os_environment.queue_cache_mode = 2;
    channel_->etrn = mm_silent_etrn;
    run({"EHLO c.example\r\n", "ETRN @x.test\r\n", "QUIT\r\n"});
    os_environment.queue_cache_mode = mode;
    r = replies();
    // The silent setting starts the delivery as well, but its reply leaves out the channel name.
    EXPECT_NE(std::find(r.begin(), r.end(), "250 2.0.0 Delivery started on channel."), r.end())
        << ::testing::PrintToString(r);
    const auto req = jbc.requests_after(1);
    ASSERT_EQ(req.size(), 1u);
    // rfind with position 0 tests for a prefix, so whatever follows the filter in the request is
    // left open.
    EXPECT_EQ(req[0].rfind("S:tcp_local:@*x.test", 0), 0u) << req[0];
    FAT_WellDone();
    jbc::wake_forget();
    jbc.stop();
}

// Adds what TURN needs: a SASL store with one user, a channel that offers AUTH and takes TURN, and
// the aiosmtpd client script.
class TurnPeerTest : public CommandsPeersTest {
  protected:
    void SetUp() override {
        CommandsPeersTest::SetUp();
        // A skip in the base SetUp ends only that function; without this line the SASL set-up
        // would still run.
        if (IsSkipped()) return;
        if (!orve_test::sasl_plugins_present()) GTEST_SKIP() << "the Debian SASL plug-ins are not installed";
        if (orve_test::find_program("saslpasswd2").empty()) GTEST_SKIP() << "no saslpasswd2 (sasl2-bin)";
        if (orve_test::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}, nullptr) != 0)
            GTEST_SKIP() << "no aiosmtpd (python3-aiosmtpd)";
        // The order matters: the user goes into the database, the store text names that database,
        // and the server starts once the store is open.
        const std::string db = path("sasldb2");
        ASSERT_TRUE(orve_test::add_sasl_user(db, "alice", "secret"));
        file("store.conf", orve_test::sasl_store_text(db));
        orve_test::open_sasl_store(path("store.conf"));
        ASSERT_EQ(orve_test::start_sasl_server(), SASL_OK);
        channel_->sasl = MM_SASL_SERVER_MAY;
        channel_->turn = turn_both;
        channel_->logging = 1;
    }
    void TearDown() override {
        // gtest also calls TearDown after a skipped SetUp, so this runs even when no session took
        // place.
        wqx_free_configmsg();
        CommandsPeersTest::TearDown();
    }
    // Runs the client script against the listener and returns what it printed. A user and password
    // of "-" make it go on without AUTH.
    std::string turn_client(int port, const std::string &user, const std::string &password) {
        std::string out;
        EXPECT_EQ(orve_test::run_command({"/usr/bin/python3", std::string(ORVE_PEERS) + "/turn_client.py",
                                          std::to_string(port), user, password},
                                         &out),
                  0)
            << out;
        return out;
    }
};

TEST_F(TurnPeerTest, QueuedMessagesReachTheClientOnTheSameConnection) {
    // Two separate sessions, so the queue holds two message files before the listener starts.
    for (const char *subject : {"first", "second"})
        ASSERT_EQ(run({"HELO client.example\r\n", "MAIL FROM:<joe@local.example>\r\n", "RCPT TO:<a@x.test>\r\n",
                       "DATA\r\n", std::string("Subject: ") + subject + "\r\n\r\nbody\r\n.\r\n", "QUIT\r\n"}),
                  SMTP_OK);
    ASSERT_EQ(files().size(), 2u);
    orve_test::smtp_listener l(ctx_, &channel_);
    ASSERT_GT(l.port(), 0);
    // Without AUTH the queue stays where it is.
    std::string out = turn_client(l.port(), "-", "-");
    EXPECT_NE(out.find("turn 530 5.7.0 AUTH not done prior to TURN."), std::string::npos) << out;
    out = turn_client(l.port(), "alice", "secret");
    EXPECT_NE(out.find("auth 235 "), std::string::npos) << out;
    EXPECT_NE(out.find("turn 250 2.3.0 TURN accepted; waiting for greeting."), std::string::npos) << out;
    EXPECT_NE(out.find("Subject: first"), std::string::npos) << out;
    EXPECT_NE(out.find("Subject: second"), std::string::npos) << out;
    EXPECT_NE(out.find("\"to\": [\"a@x.test\"]"), std::string::npos) << out;
    EXPECT_NE(out.find("END"), std::string::npos) << out;
    // Two connections were made, the refused one and the delivering one. A refused TURN still ends
    // its session with SMTP_OK.
    ASSERT_TRUE(orve_test::wait_until([&] { return l.finished() == 2; }, 10000));
    l.stop();
    EXPECT_EQ(l.results(), (std::vector<int32_t>{SMTP_OK, SMTP_OK}));
    EXPECT_TRUE(files().empty());
    // One D record for each of the two delivered messages.
    EXPECT_EQ(log_records('D').size(), 2u) << all_logs();
}

// With an empty queue the client receives no message, so its output has no "data" entry, but the
// session still runs to its end.
TEST_F(TurnPeerTest, NothingQueuedReadsTheGreetingAndQuits) {
    orve_test::smtp_listener l(ctx_, &channel_);
    ASSERT_GT(l.port(), 0);
    const std::string out = turn_client(l.port(), "alice", "secret");
    EXPECT_NE(out.find("turn 250 2.3.0 TURN accepted; waiting for greeting."), std::string::npos) << out;
    EXPECT_EQ(out.find("\"data\""), std::string::npos) << out;
    EXPECT_NE(out.find("END"), std::string::npos) << out;
    ASSERT_TRUE(orve_test::wait_until([&] { return l.finished() == 1; }, 10000));
    l.stop();
    EXPECT_EQ(l.results(), std::vector<int32_t>{SMTP_OK});
}

} // namespace
} // namespace smtp_test
