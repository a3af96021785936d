// The mail road of the example on the sample configuration (examples/config), beside
// scripts/example: swaks sends to the library's SMTP server on loopback, the message waits in
// the queue of tcp_relay, and the SMTP client delivers it to Postfix's smtp-sink. What the
// example does not show: a recipient the configuration refuses, a far end that defers and then
// accepts, and a far end that refuses for good.
#include "road_fixture.h"

namespace {

using road_test::RoadTest;

// The configuration knows no nowhere.invalid: that RCPT is refused in the session, the message
// goes on for bob alone (with the channels' logging on, as in the sample).
TEST_F(RoadTest, ARefusedRecipientGetsItsReplyAtRcpt) {
    const std::string out = send("bob@relay.example,nobody@nowhere.invalid");
    EXPECT_NE(out.find("<** 550 5.1.2 unknown host or domain: nobody@nowhere.invalid"), std::string::npos) << out;
    EXPECT_NE(out.find("<-  250 2.5.0 Ok."), std::string::npos) << out;
    ASSERT_EQ(queued("tcp_relay").size(), 1u);
    ASSERT_TRUE(start_sink({}));
    EXPECT_EQ(deliver(), (std::vector<rp_replyval>{SMTP_OK, SMTP_NOOP}));
    const std::string d = dumped();
    EXPECT_NE(d.find("X-Rcpt-Args: <bob@relay.example>"), std::string::npos) << d;
    EXPECT_EQ(d.find("nowhere.invalid"), std::string::npos) << d;
    EXPECT_TRUE(queued("tcp_relay").empty());
}

// A far end that answers RCPT with 4xx: the message stays with its attempt record; once the far
// end accepts, the next run delivers it, and only then is there a D record.
TEST_F(RoadTest, ADeferredRecipientIsDeliveredOnTheNextRun) {
    send("bob@relay.example");
    ASSERT_EQ(queued("tcp_relay").size(), 1u);
    ASSERT_TRUE(start_sink({"-r", "RCPT"}));
    deliver();
    const std::vector<std::string> waiting = queued("tcp_relay");
    ASSERT_EQ(waiting.size(), 1u) << "the message waits for the next run";
    const std::string file = orve_test::read_file(waiting[0]);
    EXPECT_NE(file.find("bob@relay.example"), std::string::npos);
    EXPECT_NE(file.find("\x01\x02"), std::string::npos) << "an attempt record with the reason";
    EXPECT_NE(file.find(" 4"), std::string::npos) << file;
    EXPECT_EQ(message_log().find(" D "), std::string::npos) << message_log();

    ASSERT_TRUE(start_sink({}));
    EXPECT_EQ(deliver().front(), SMTP_OK);
    EXPECT_TRUE(queued("tcp_relay").empty());
    EXPECT_NE(dumped().find("Hello Bob."), std::string::npos);
    EXPECT_NE(message_log().find(" D "), std::string::npos) << message_log();
}

// The sender hears of a recipient the far end refuses for good, once, and of none delivered.
TEST_F(RoadTest, TheSenderGetsOneNoticeForAFarEndRefusal) {
    send("bob@relay.example");
    ASSERT_TRUE(start_sink({}));
    deliver();
    EXPECT_TRUE(queued("tcp_relay").empty());
    EXPECT_TRUE(queued("process").empty()) << "no notice for a delivered message";

    send("bob@relay.example");
    ASSERT_TRUE(start_sink({"-f", "RCPT"}));
    deliver();
    EXPECT_TRUE(queued("tcp_relay").empty());
    // Notices go through the process channel, which expands them for their addressees.
    const std::vector<std::string> notices = queued("process");
    ASSERT_EQ(notices.size(), 1u) << "one notice to amy@local.example";
    const std::string n = orve_test::read_file(notices[0]);
    EXPECT_NE(n.find("amy@local.example"), std::string::npos);
    EXPECT_NE(n.find("bob@relay.example"), std::string::npos);
    EXPECT_NE(n.find("message/delivery-status"), std::string::npos) << n;
}

// SIGKILL of the server while smtp-source sends 1,000 messages over 10 sessions: every message
// that got its 250 is in the queue, and after the kill each queued message reaches the sink
// exactly once (counted by Message-id in the sink's dump).
TEST_F(RoadTest, AKilledServerLosesNoAcceptedMessage) {
    const std::string source = orve_test::find_program("smtp-source");
    if (source.empty()) GTEST_SKIP() << "smtp-source is not installed";
    int port = 0;
    const pid_t server = start_server_process(&port);
    ASSERT_GT(server, 0);
    ASSERT_GT(port, 0);
    const std::string counter = suite_ + "/source.log";
    const pid_t sender = orve_test::spawn_process({source, "-v", "-s", "10", "-m", "1000", "-l", "1024", "-f",
                                                   "amy@local.example", "-t", "bob@relay.example",
                                                   "127.0.0.1:" + std::to_string(port)},
                                                  counter);
    ASSERT_GT(sender, 0);
    auto complete_files = [&] { return queued_with("tcp_relay", ".00"); };
    const bool some = orve_test::wait_until([&] { return complete_files() >= 200; }, 60000);
    kill(server, SIGKILL);
    int status = 0;
    waitpid(server, &status, 0);
    orve_test::wait_until([&] { return !orve_test::process_alive(sender); }, 20000);
    orve_test::stop_process(sender);
    ASSERT_TRUE(some) << "the server did not queue 200 messages in time: " << orve_test::read_file(counter)
                      << " files " << queued("tcp_relay").size();

    // smtp-source's dialogue: the server answers the end of each message it queued with
    // "250 2.5.0 Ok." (MAIL and RCPT have replies of their own).
    const std::string out = orve_test::read_file(counter);
    size_t accepted = 0;
    for (size_t at = out.find("<<< 250 2.5.0 Ok.\n"); at != std::string::npos; at = out.find("<<< 250 2.5.0 Ok.\n", at + 1))
        ++accepted;
    EXPECT_GT(accepted, 0u);
    const size_t kept = complete_files();
    std::string others;
    for (const std::string &f : queued("tcp_relay"))
        if (f.size() <= 3 || f.compare(f.size() - 3, 3, ".00") != 0) others += " " + f;
    EXPECT_GE(kept, accepted) << "a message that got its 250 is missing from the queue;" << others;
    EXPECT_LT(kept, 1000u) << "the kill came after the last message";

    ASSERT_TRUE(start_sink({}));
    deliver();
    EXPECT_EQ(complete_files(), 0u);
    const std::map<std::string, int> seen = sink_message_ids(kept);
    EXPECT_EQ(seen.size(), kept);
    for (const auto &[message_id, times] : seen) EXPECT_EQ(times, 1) << message_id << " delivered twice";
}

} // namespace
