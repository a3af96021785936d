// Notices and envelopes on the mail road as their readers see them: an SMTP session to the
// library's server, the queue of tcp_relay, the SMTP client delivering to Postfix's smtp-sink,
// and each notice read by Python's email package and by a mailing-list bounce reader
// (tests/peers/dsn_readers.py).
#include "road_fixture.h"

#include "complete/complete.h"
#include "config/master.h"
#include "submit/context.h"
#include "submit/envelope.h"
#include "submit/msgtext.h"
#include "submit/recipient.h"

#include <orve/os_environment.h>

#include <sstream>

namespace {

using road_test::RoadTest;

class RoadNoticeTest : public RoadTest {
  protected:
    static constexpr const char *TEXT = "From: amy@local.example\r\nSubject: road\r\n\r\nHello Bob.\r\n";

    // One session to the library's server from amy@local.example (with the MAIL parameters)
    // with the RCPT lines (each a forward-path and its parameters) and the message text; the
    // server's replies.
    std::string session(const std::vector<std::string> &rcpts, const std::string &mail_parameters = "",
                        const std::string &text = TEXT) {
        // The server is no channel program, whatever an earlier delivery in this process was.
        const submitter_guard as_server;
        orve_test::smtp_listener listener(server_, &inbound_);
        road_test::raw_client c(listener.port());
        std::string got = c.reply();
        for (std::string line : {std::string("EHLO client.example"),
                                 "MAIL FROM:<amy@local.example>" + mail_parameters}) {
            c.send(line + "\r\n");
            got += c.reply();
        }
        for (const std::string &r : rcpts) {
            c.send("RCPT TO:" + r + "\r\n");
            got += c.reply();
        }
        c.send("DATA\r\n");
        got += c.reply();
        c.send(text + ".\r\n");
        got += c.reply();
        c.send("QUIT\r\n");
        got += c.reply();
        c.close();
        listener.stop();
        return got;
    }

    // While it lives, this process submits as the server does, not as the channel program
    // that deliver() made it.
    struct submitter_guard {
        int32_t saved = os_environment.jacket_access;
        submitter_guard() { os_environment.jacket_access = 0; }
        ~submitter_guard() { os_environment.jacket_access = saved; }
        submitter_guard(const submitter_guard &) = delete;
        submitter_guard &operator=(const submitter_guard &) = delete;
    };

    // A message from amy@local.example to bob@relay.example entered as the SMTP server enters
    // one, with the original recipient (decoded, "type;address") and delivery-receipt flags
    // that the SMTP road cannot ask for: the first-time deferral notice among them.
    void submit_with_receipts(const std::string &orig, int32_t receipts) {
        const submitter_guard as_server;
        mm_context *m = nullptr;
        ASSERT_LT(mmc_sbinit(&m) & 0xff, 128);
        vstring ret{}, envid{}, original{}, adr{};
        initstrings(&ret, "amy@local.example");
        ASSERT_LT(mmc_winit(m, road_test::padded("tcp_local").c_str(), &ret, &envid) & 0xff, 128);
        m->mm_arguments.delivery_receipt = receipts;
        orve::cs_set(&original, orig.data(), static_cast<int32_t>(orig.size()));
        initstrings(&adr, "bob@relay.example");
        mmc_wadr(m, &original, &adr);
        EXPECT_LT(m->mm_local_reply.rp_val & 0xff, 128);
        ASSERT_LT(mmc_waend(m) & 0xff, 128);
        for (const char *line : {"From: amy@local.example\n", "Subject: road\n", "\n", "Hello Bob.\n"})
            mmc_charwtxt(m, line, static_cast<int32_t>(std::strlen(line)));
        EXPECT_LT(mmc_wtend(m) & 0xff, 128);
        mmc_sbend(&m);
    }

    // The lines of the one notice in the process channel as dsn_readers.py prints them; empty
    // when there is not exactly one.
    // With `more`, the lines of each part's labels and Perl's reading too.
    std::vector<std::string> read_notice(bool more = false) {
        const std::vector<std::string> notices = queued("process");
        EXPECT_EQ(notices.size(), 1u);
        if (notices.size() != 1) return {};
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(ORVE_FIXTURES) + "/../peers/dsn_readers.py"};
        if (more) argv.insert(argv.end(), {"--parts", "--perl"});
        argv.push_back(notices[0]);
        std::string out;
        const int rc = orve_test::run_command(argv, &out);
        if (rc == 2) skip_ = true;
        EXPECT_TRUE(rc == 0 || rc == 2) << out;
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    bool skip_ = false;

    // rcpt_peer.py as the far end, with its replies (ADDRESS=REPLY, DATA=REPLY).
    bool start_rcpt_peer(const std::vector<std::string> &replies) {
        std::vector<std::string> arguments = {suite_ + "/transactions"};
        arguments.insert(arguments.end(), replies.begin(), replies.end());
        if (sink_pid_ > 0) orve_test::stop_process(sink_pid_);
        sink_pid_ = orve_test::start_ready_peer({"/usr/bin/python3", std::string(ORVE_FIXTURES) + "/../peers/rcpt_peer.py"},
                                                arguments, suite_ + "/peer.out", &sink_port_);
        return sink_pid_ > 0;
    }
};

std::string find_line(const std::string &text, const std::string &start) {
    const size_t at = text.find("\n" + start);
    if (at == std::string::npos) return "";
    const size_t end = text.find_first_of("\r\n", at + 1);
    return text.substr(at + 1, end - at - 1);
}

// NOTIFY=SUCCESS to a far end that offers no DSN: this system owes the success notice, and it
// says the message was relayed (not expanded), with the far end's reply as an SMTP code and the
// far end in Remote-MTA; neither reader takes it for a failure.
TEST_F(RoadNoticeTest, ASuccessRelayedToAFarEndWithoutDsnSaysRelayed) {
    session({"<bob@relay.example> NOTIFY=SUCCESS ORCPT=rfc822;bob@relay.example"});
    ASSERT_TRUE(start_sink({"-N"}));
    deliver();
    EXPECT_TRUE(queued("tcp_relay").empty());
    const std::vector<std::string> lines = read_notice();
    if (skip_) GTEST_SKIP() << "flufl.bounce is not installed";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "defects 0",
                         "group 1 original-recipient: rfc822;bob@relay.example",
                         "group 1 final-recipient: rfc822;bob@relay.example",
                         "group 1 action: relayed",
                         "group 1 status: 2.0.0 (Message successfully relayed to a system that does not support "
                         "receipts)",
                         "group 1 remote-mta: dns;[127.0.0.1] (smtp-sink ESMTP)",
                         "group 1 diagnostic-code: smtp;250 2.1.5 Ok",
                     }));
    // The log entry keeps the far end with the reply.
    EXPECT_NE(message_log().find("dns;[127.0.0.1] (smtp-sink ESMTP) smtp;250 2.1.5 Ok"), std::string::npos)
        << message_log();
}

// The notification flags of the queued recipient with the value of the first-deferral notice
// (128) added: to its "d;" line, or on a "d;" line of its own before the recipient's group when
// it has the default flags (276, no line); false when there is no recipient group.
bool ask_first_deferral_notice(const std::string &file) {
    std::string text = orve_test::read_file(file);
    if (const size_t at = text.find("\r\nd;"); at != std::string::npos) {
        const size_t end = text.find("\r\n", at + 2);
        const int flags = std::stoi(text.substr(at + 4, end - at - 4));
        text.replace(at + 4, end - at - 4, std::to_string(flags | 128));
    } else if (const size_t group = text.find("\r\nj;rfc822\r\n"); group != std::string::npos) {
        text.insert(group + 2, "d;" + std::to_string(276 | 128) + "\r\n");
    } else {
        return false;
    }
    orve_test::write_file(file, text);
    return true;
}

// A recipient deferred on the first attempt, by a 451 to its RCPT or to the end of the message
// after its RCPT was accepted: NOTIFY=DELAY alone asks for no notice on this road; with the
// first-deferral flag in the queued file the delay notice gives the reply that deferred it as
// the Diagnostic-Code and its enhanced code as the Status. No reader takes it for a failure.
TEST_F(RoadNoticeTest, ADelayNoticeGivesTheReplyThatDeferred) {
    const std::string reply = "451 4.3.2 System not accepting messages now";
    for (const std::string &peer_reply : {"bob@relay.example=" + reply, "DATA=" + reply}) {
        SCOPED_TRACE(peer_reply);
        ASSERT_TRUE(start_rcpt_peer({peer_reply}));
        session({"<bob@relay.example> NOTIFY=DELAY"});
        ASSERT_EQ(queued("tcp_relay").size(), 1u);
        deliver();
        ASSERT_EQ(queued("tcp_relay").size(), 1u) << "deferred";
        EXPECT_TRUE(queued("process").empty()) << "NOTIFY=DELAY sets no first-deferral flag";
        for (const std::string &f : queued("tcp_relay")) std::remove(f.c_str());

        session({"<bob@relay.example> NOTIFY=FAILURE,DELAY"});
        ASSERT_EQ(queued("tcp_relay").size(), 1u);
        ASSERT_TRUE(ask_first_deferral_notice(queued("tcp_relay")[0])) << orve_test::read_file(queued("tcp_relay")[0]);
        deliver();
        ASSERT_EQ(queued("tcp_relay").size(), 1u) << "deferred";
        const std::vector<std::string> lines = read_notice(true);
        if (skip_) GTEST_SKIP() << "flufl.bounce is not installed";
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "defects 0");
        auto has = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
        EXPECT_TRUE(has("group 1 action: delayed"));
        EXPECT_TRUE(has("group 1 status: 4.3.2 (Temporary failure on first message delivery attempt)"));
        EXPECT_TRUE(has("group 1 diagnostic-code: smtp;" + reply));
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string &l) { return l.rfind("group 1 diagnostic-code:", 0) == 0; }),
                  1);
        EXPECT_TRUE(has("temporary bob@relay.example"));
        EXPECT_TRUE(has("perl bounce 0"));
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string &l) { return l.rfind("permanent ", 0) == 0; }),
                  0);
        for (const std::string &f : queued("tcp_relay")) std::remove(f.c_str());
        for (const std::string &f : queued("process")) std::remove(f.c_str());
    }
}

// A raw 8-bit header field (accepted as it is) comes back in the notice's returned part, with
// RET=HDRS as text/rfc822-headers and with RET=FULL as message/rfc822: the part says 8bit and
// the notice's file is marked 8-bit. The human-readable part stays in its US-ASCII label: its
// copy of the header shows the field as UTF-8 encoded words. All three readers find the
// failed recipient. The email package finds no defect in the notice; in the returned message
// it flags the sender's raw bytes, as it does in the message as it was sent.
TEST_F(RoadNoticeTest, EightBitHeaderBytesGoOutUnderEightBitLabels) {
    const std::string text = "From: J\xc3\xbcrgen <amy@local.example>\r\nSubject: road\r\n\r\nHello Bob.\r\n";
    struct row {
        const char *ret, *returned, *defects;
    } rows[] = {{"HDRS", "text/rfc822-headers", "-"}, {"FULL", "message/rfc822", "UndecodableBytesDefect"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.ret);
        const std::string out = session({"<bob@relay.example> NOTIFY=FAILURE"}, std::string(" RET=") + r.ret, text);
        EXPECT_NE(out.find("250 2.1.5 bob@relay.example and options OK."), std::string::npos) << out;
        ASSERT_TRUE(start_sink({"-f", "RCPT"}));
        deliver();
        const std::vector<std::string> notices = queued("process");
        ASSERT_EQ(notices.size(), 1u);
        const std::string file = orve_test::read_file(notices[0]);
        const std::vector<std::string> lines = read_notice(true);
        if (skip_) GTEST_SKIP() << "flufl.bounce is not installed";
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], std::string("defects ") + (std::string(r.defects) == "-" ? "0" : "1")) << file;
        auto has = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
        EXPECT_TRUE(has("part 1 text/plain charset=us-ascii cte=- 7bit defects=-"));
        EXPECT_TRUE(has("part 2 message/delivery-status charset=- cte=- 7bit defects=-"));
        EXPECT_TRUE(has(std::string("part 3 ") + r.returned + " charset=- cte=8bit 8bit defects=" + r.defects));
        EXPECT_NE(file.find("\r\n  From: =?UTF-8?Q?J=C3=BCrgen?= <amy@local.example>\r\n"), std::string::npos) << file;
        EXPECT_NE(file.find("\r\nFrom: J\xc3\xbcrgen <amy@local.example>\r\n"), std::string::npos) << file;
        EXPECT_NE(file.find("\r\n8;\r\n"), std::string::npos) << "the notice's file is marked 8-bit";
        EXPECT_TRUE(has("permanent bob@relay.example"));
        EXPECT_TRUE(has("perl bounce 1"));
        for (const std::string &f : queued("process")) std::remove(f.c_str());
        for (const std::string &f : queued("tcp_relay")) std::remove(f.c_str());
    }
}

// The original recipient of every address type leaves as it came (RFC 3461 4.2, 5.2.1): the
// queue file keeps its type and its decoded bytes (8-bit bytes, "+" and "=" among them; no
// local domain added to an X.400 address, no backslash lost from a utf-8 one), the next hop's
// RCPT line carries it in xtext again under both queue-file readers, and the failure notice
// gives back the type and the address: as it is when printable ASCII, else in xtext, where
// both readers find the address the sender gave. smtp-sink is the next hop because it offers
// DSN and keeps each RCPT line's parameters.
TEST_F(RoadNoticeTest, AnOriginalRecipientOfEveryTypeLeavesAsItCame) {
    struct row {
        const char *orcpt, *type, *stored, *notice;
        const char *failed; // the address flufl.bounce reads as failed
    } rows[] = {
        {"rfc822;caf+C3+A9@relay.example", "rfc822", "caf\xc3\xa9@relay.example", "rfc822;caf+C3+A9@relay.example",
         "caf+C3+A9@relay.example"},
        {"rfc822;caf+C3+A9+2Bx+3Dy@relay.example", "rfc822", "caf\xc3\xa9+x=y@relay.example",
         "rfc822;caf+C3+A9+2Bx+3Dy@relay.example", "caf+C3+A9+2Bx+3Dy@relay.example"},
        {"rfc822;Orig-sc+2Bx@relay.example", "rfc822", "Orig-sc+x@relay.example", "rfc822;Orig-sc+x@relay.example",
         "Orig-sc+x@relay.example"},
        // flufl.bounce takes the final recipient when the original is of another type.
        {"x400;/C+3DUS/ADMD+3DATT/PRMD+3DAcme/O+3DAcme/S+3DSmith/", "x400", "/C=US/ADMD=ATT/PRMD=Acme/O=Acme/S=Smith/",
         "x400;/C=US/ADMD=ATT/PRMD=Acme/O=Acme/S=Smith/", "bob@relay.example"},
        {"utf-8;caf\\x{E9}@relay.example", "utf-8", "caf\\x{E9}@relay.example", "utf-8;caf\\x{E9}@relay.example",
         "bob@relay.example"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.orcpt);
        const std::string rcpt = std::string("<bob@relay.example> NOTIFY=FAILURE ORCPT=") + r.orcpt;
        for (const bool mapped : {true, false}) {
            SCOPED_TRACE(mapped ? "mapped" : "stream");
            const std::string out = session({rcpt});
            EXPECT_NE(out.find("250 2.1.5 bob@relay.example and options OK."), std::string::npos) << out;
            ASSERT_EQ(queued("tcp_relay").size(), 1u);
            const std::string file = orve_test::read_file(queued("tcp_relay")[0]);
            EXPECT_EQ(find_line(file, "j;"), std::string("j;") + r.type) << file;
            EXPECT_EQ(find_line(file, "f;"), std::string("f;") + r.stored) << file;
            ASSERT_TRUE(start_sink({}));
            deliver([mapped](smtp_context *) { mm_master_table->dequeue_map = mapped ? 1 : 0; });
            EXPECT_TRUE(queued("tcp_relay").empty());
            EXPECT_EQ(find_line(dumped(), "X-Rcpt-Args:"), "X-Rcpt-Args: " + rcpt);
            std::remove((suite_ + "/dump").c_str());
        }

        session({rcpt});
        ASSERT_TRUE(start_sink({"-f", "RCPT"}));
        deliver();
        const std::vector<std::string> lines = read_notice();
        if (skip_) GTEST_SKIP() << "flufl.bounce is not installed";
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "defects 0");
        EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("group 1 original-recipient: ") + r.notice),
                  lines.end())
            << ::testing::PrintToString(lines);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "group 1 final-recipient: rfc822;bob@relay.example"),
                  lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("permanent ") + r.failed), lines.end())
            << ::testing::PrintToString(lines);
        for (const std::string &n : queued("process")) std::remove(n.c_str());
    }
}

// The relayed-success notice and the first-time deferral notice name the original recipient
// by the failure notice's rule: the address as the sender gave it ("+" decoded from "+2B"),
// in xtext only when it is not printable ASCII, never the xtext that the log entry keeps.
// Both readers find the subaddress whole.
TEST_F(RoadNoticeTest, RelayedAndDelayNoticesGiveTheOriginalRecipientAsGiven) {
    struct row {
        const char *orcpt, *decoded, *notice;
    } rows[] = {
        {"rfc822;Orig-sc+2Bx@relay.example", "rfc822;Orig-sc+x@relay.example", "rfc822;Orig-sc+x@relay.example"},
        {"rfc822;caf+C3+A9@relay.example", "rfc822;caf\xc3\xa9@relay.example", "rfc822;caf+C3+A9@relay.example"},
        {"x400;/C+3DUS/ADMD+3DATT/PRMD+3DAcme/O+3DAcme/S+3DSmith/", "x400;/C=US/ADMD=ATT/PRMD=Acme/O=Acme/S=Smith/",
         "x400;/C=US/ADMD=ATT/PRMD=Acme/O=Acme/S=Smith/"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.orcpt);
        // Relayed to a far end without DSN: this system owes the success notice.
        session({std::string("<bob@relay.example> NOTIFY=SUCCESS ORCPT=") + r.orcpt});
        ASSERT_TRUE(start_sink({"-N"}));
        deliver();
        EXPECT_TRUE(queued("tcp_relay").empty());
        std::vector<std::string> lines = read_notice();
        if (skip_) GTEST_SKIP() << "flufl.bounce is not installed";
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[0], "defects 0");
        EXPECT_EQ(lines[1], std::string("group 1 original-recipient: ") + r.notice);
        EXPECT_EQ(lines[3], "group 1 action: relayed");
        EXPECT_EQ(lines.back().rfind("group 1 ", 0), 0u) << "no failure and no delay: " << lines.back();
        for (const std::string &n : queued("process")) std::remove(n.c_str());

        // Deferred by the far end at RCPT on the first attempt: the delay notice.
        submit_with_receipts(r.decoded, 4 | 16 | 128);
        ASSERT_EQ(queued("tcp_relay").size(), 1u);
        ASSERT_TRUE(start_sink({"-r", "RCPT"}));
        deliver();
        ASSERT_EQ(queued("tcp_relay").size(), 1u) << "the message waits for the next run";
        lines = read_notice();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[0], "defects 0");
        EXPECT_EQ(lines[1], std::string("group 1 original-recipient: ") + r.notice);
        EXPECT_EQ(lines[3], "group 1 action: delayed");
        if (std::string(r.notice).rfind("rfc822;", 0) == 0) {
            EXPECT_EQ(lines.back(), std::string("temporary ") + (r.notice + 7));
        }
        for (const std::string &n : queued("process")) std::remove(n.c_str());
        for (const std::string &n : queued("tcp_relay")) std::remove(n.c_str());
    }
}

} // namespace
