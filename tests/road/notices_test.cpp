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
    // One session to the library's server from amy@local.example with the RCPT lines (each a
    // forward-path and its parameters); the server's replies.
    std::string session(const std::vector<std::string> &rcpts) {
        orve_test::smtp_listener listener(server_, &inbound_);
        road_test::raw_client c(listener.port());
        std::string got = c.reply();
        for (std::string line : {std::string("EHLO client.example"), std::string("MAIL FROM:<amy@local.example>")}) {
            c.send(line + "\r\n");
            got += c.reply();
        }
        for (const std::string &r : rcpts) {
            c.send("RCPT TO:" + r + "\r\n");
            got += c.reply();
        }
        c.send("DATA\r\n");
        got += c.reply();
        c.send("From: amy@local.example\r\nSubject: road\r\n\r\nHello Bob.\r\n.\r\n");
        got += c.reply();
        c.send("QUIT\r\n");
        got += c.reply();
        c.close();
        listener.stop();
        return got;
    }

    // The lines of the one notice in the process channel as dsn_readers.py prints them; empty
    // when there is not exactly one.
    std::vector<std::string> read_notice() {
        const std::vector<std::string> notices = queued("process");
        EXPECT_EQ(notices.size(), 1u);
        if (notices.size() != 1) return {};
        std::string out;
        const int rc = orve_test::run_command(
            {"/usr/bin/python3", std::string(ORVE_FIXTURES) + "/../peers/dsn_readers.py", notices[0]}, &out);
        if (rc == 2) skip_ = true;
        EXPECT_TRUE(rc == 0 || rc == 2) << out;
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    bool skip_ = false;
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

} // namespace
