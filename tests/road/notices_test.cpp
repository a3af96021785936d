// Notices and envelopes on the mail road as their readers see them: an SMTP session to the
// library's server, the queue of tcp_relay, the SMTP client delivering to Postfix's smtp-sink,
// and each notice read by Python's email package and by a mailing-list bounce reader
// (tests/peers/dsn_readers.py).
#include "road_fixture.h"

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

// An ORCPT with 8-bit bytes (and "+" and "=" among them) is kept byte for byte: decoded in the
// queue file, xtext again on the next hop's RCPT line, and in xtext form in the notice, where
// both readers find the address the sender gave.
TEST_F(RoadNoticeTest, AnEightBitOriginalRecipientKeepsItsBytes) {
    struct row {
        const char *orcpt, *stored;
    } rows[] = {
        {"caf+C3+A9@relay.example", "caf\xc3\xa9@relay.example"},
        {"caf+C3+A9+2Bx+3Dy@relay.example", "caf\xc3\xa9+x=y@relay.example"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.orcpt);
        const std::string param = std::string(" ORCPT=rfc822;") + r.orcpt;
        // Delivered to a far end that offers DSN: the ORCPT goes on.
        const std::string out = session({"<bob@relay.example> NOTIFY=FAILURE" + param});
        EXPECT_NE(out.find("250 2.1.5 bob@relay.example and options OK."), std::string::npos) << out;
        ASSERT_EQ(queued("tcp_relay").size(), 1u);
        const std::string file = orve_test::read_file(queued("tcp_relay")[0]);
        EXPECT_EQ(find_line(file, "f;"), std::string("f;") + r.stored) << file;
        ASSERT_TRUE(start_sink({}));
        deliver();
        EXPECT_EQ(find_line(dumped(), "X-Rcpt-Args:"), "X-Rcpt-Args: <bob@relay.example> NOTIFY=FAILURE" + param);
        std::remove((suite_ + "/dump").c_str());

        // Refused by the far end: the notice names the original recipient in xtext.
        session({"<bob@relay.example> NOTIFY=FAILURE" + param});
        ASSERT_TRUE(start_sink({"-f", "RCPT"}));
        deliver();
        const std::vector<std::string> lines = read_notice();
        if (skip_) GTEST_SKIP() << "flufl.bounce is not installed";
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "defects 0");
        EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("group 1 original-recipient: rfc822;") + r.orcpt),
                  lines.end());
        EXPECT_EQ(lines.back(), std::string("permanent ") + r.orcpt);
        for (const std::string &n : queued("process")) std::remove(n.c_str());
    }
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

} // namespace
