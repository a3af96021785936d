// The road when a process dies or the disk fails: a delivering client killed at random points
// and started again, a server killed in the middle of a message, and the queue writer's system
// calls failing as on a full or broken disk (injected at the writer's write, fdatasync and
// rename, where the system would fail). Nothing acknowledged is lost, nothing half-written
// stays, and the next session is served.
#include "road_fixture.h"

#include "submit/queuefile.h"

#include <sys/file.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <regex>

namespace {

using road_test::RoadTest;

// The queue writer's system calls, with one of them failing with an error number while `fail`
// names it.
struct failing_disk {
    static inline std::string fail;
    static inline int error = 0;
    static const mm_queue_io *sys() { return mm_default_queue_io(); }
    static bool failing(const char *call) {
        if (fail != call) return false;
        errno = error;
        return true;
    }
    static ssize_t write_(int fd, const void *b, size_t n) { return failing("write") ? -1 : sys()->write(fd, b, n); }
    static int datasync_(int fd) { return failing("datasync") ? -1 : sys()->datasync(fd); }
    static int rename_(const char *a, const char *b) { return failing("rename") ? -1 : sys()->rename_noreplace(a, b); }
    static void install(const char *call, int err) {
        fail = call;
        error = err;
        static const mm_queue_io io = {sys()->open, write_,      datasync_,     sys()->close,
                                       rename_,     sys()->unlink, sys()->sync_dir};
        mm_set_queue_io(&io);
    }
    static void remove() {
        fail.clear();
        mm_set_queue_io(nullptr);
    }
};

class RoadFaultTest : public RoadTest {
  protected:
    void TearDown() override {
        failing_disk::remove();
        RoadTest::TearDown();
    }
    // One swaks session to the listener; swaks's output.
    std::string send_to(int port) {
        std::string out;
        orve_test::run_command({swaks_, "--server", "127.0.0.1:" + std::to_string(port), "--helo", "client.example",
                                "--from", "amy@local.example", "--to", "bob@relay.example", "--data",
                                "@" + path("message.eml")},
                               &out);
        return out;
    }
    // Every file left in the queue of tcp_relay takes its exclusive lock at once: none is held
    // by a dead process.
    void expect_no_lock_held() {
        for (const std::string &f : queued("tcp_relay")) {
            const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << f;
            EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << f << " is locked";
            close(fd);
        }
    }
};

// The delivering process is killed with SIGKILL at random points while it sends the queue to
// smtp-sink, and started again, as often as the form says (quick: 200 messages and 6 kills;
// ORVE_ROAD_MESSAGES and ORVE_ROAD_KILLS give the long form). Every message arrives; one
// arrives twice only when a kill fell between the sink's 250 and the removal of its queue file,
// so there are at most as many duplicates as kills, and no queue file is left locked.
TEST_F(RoadFaultTest, AKilledClientDeliversEveryMessage) {
    const int messages = road_test::count_from_env("ORVE_ROAD_MESSAGES", 200);
    const int kills = road_test::count_from_env("ORVE_ROAD_KILLS", 6);
    {
        orve_test::smtp_listener listener(server_, &inbound_);
        if (!smtp_source(listener.port(), 10, messages, suite_ + "/source.log"))
            GTEST_SKIP() << "smtp-source is not installed or did not end";
    }
    ASSERT_EQ(queued_with("tcp_relay", ".00"), static_cast<size_t>(messages));
    ASSERT_TRUE(start_sink({}));

    std::mt19937 random(97);
    int killed = 0;
    for (int k = 0; k < kills && queued_with("tcp_relay", ".00") > 0; ++k) {
        // A point in the run: after a random share of what is left has arrived, and a little.
        const size_t before = sink_message_ids(0, 0).size();
        const size_t step = 1 + random() % std::max<size_t>(1, static_cast<size_t>(messages) / kills);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            deliver();
            _exit(0);
        }
        orve_test::wait_until([&] { return sink_message_ids(0, 0).size() >= before + step; }, 20000);
        usleep(static_cast<useconds_t>(random() % 20000));
        if (kill(child, SIGKILL) == 0) ++killed;
        int status = 0;
        waitpid(child, &status, 0);
    }
    deliver();
    EXPECT_EQ(queued_with("tcp_relay", ".00"), 0u) << "every message is delivered";
    expect_no_lock_held();

    const std::map<std::string, int> seen = sink_message_ids(static_cast<size_t>(messages));
    EXPECT_EQ(seen.size(), static_cast<size_t>(messages));
    int duplicates = 0;
    for (const auto &[message_id, times] : seen) {
        EXPECT_LE(times, 2) << message_id;
        duplicates += times - 1;
    }
    EXPECT_LE(duplicates, killed) << "a duplicate without a kill between the 250 and the queue update";
    std::printf("%d messages, %d kills, %d delivered twice\n", messages, killed, duplicates);
}

// SIGKILL of the server while a message's data is coming, and at points around its end: the
// client gets no 250 for a message it did not finish, the queue holds no half file, a 250 the
// client got has its complete file, and the queue walk removes a dead writer's ".TMP" file once
// it is old enough (its age is set back here).
TEST_F(RoadFaultTest, AServerKilledInTheDataLeavesNoHalfFile) {
    ASSERT_TRUE(start_sink({}));
    std::string body = "From: amy@local.example\r\nSubject: cut\r\n\r\n";
    while (body.size() < 256 * 1024) body += "A line of the message that the kill may cut.\r\n";
    // Microseconds between the last bytes sent and the kill; -1: the end of the data is never sent.
    for (const int delay : {-1, 0, 200, 1000, 3000, 10000}) {
        SCOPED_TRACE(delay);
        int port = 0;
        const pid_t server = start_server_process(&port);
        ASSERT_GT(server, 0);
        ASSERT_GT(port, 0);
        road_test::raw_client c(port);
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(c.reply().substr(0, 3), "220");
        c.send("EHLO client.example\r\n");
        EXPECT_EQ(c.reply().substr(0, 3), "250");
        c.send("MAIL FROM:<amy@local.example>\r\nRCPT TO:<bob@relay.example>\r\nDATA\r\n");
        EXPECT_EQ(c.reply().substr(0, 3), "250");
        EXPECT_EQ(c.reply().substr(0, 3), "250");
        EXPECT_EQ(c.reply().substr(0, 3), "354");
        ASSERT_TRUE(c.send(delay < 0 ? body : body + ".\r\n"));
        usleep(static_cast<useconds_t>(delay < 0 ? 100000 : delay));
        kill(server, SIGKILL);
        int status = 0;
        waitpid(server, &status, 0);
        std::string rest;
        EXPECT_TRUE(c.until_closed(5000, &rest));
        const bool acknowledged = rest.find("250") != std::string::npos;
        if (delay < 0) {
            EXPECT_FALSE(acknowledged) << rest;
        }
        if (acknowledged) {
            EXPECT_EQ(queued_with("tcp_relay", ".00"), 1u) << "a 250 without its file";
        }
        EXPECT_LE(queued_with("tcp_relay", ".00"), 1u);

        const timeval old[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
        for (const std::string &f : queued("tcp_relay")) ASSERT_EQ(utimes(f.c_str(), old), 0) << f;
        deliver();
        EXPECT_TRUE(queued("tcp_relay").empty()) << "delivered, or a dead writer's .TMP removed";
    }
}

// The queue writer's write, fdatasync or rename fails as on a full or failing disk: the server
// refuses the message with its 4xx reply, leaves nothing in the queue, and serves the next
// session on the same listener once the disk is back.
TEST_F(RoadFaultTest, AFailingDiskGetsATemporaryReplyAndTheNextSessionIsServed) {
    struct row {
        const char *call;
        int error;
    };
    const row rows[] = {{"write", ENOSPC}, {"write", EIO}, {"datasync", EIO}, {"datasync", ENOSPC},
                        {"rename", ENOSPC}, {"rename", EIO}};
    orve_test::smtp_listener listener(server_, &inbound_);
    const std::regex temporary("<\\*\\* +45[12] 4\\.[34]\\.[0-9]+ [^\\n]*");
    size_t expected = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.call) + " " + std::strerror(r.error));
        failing_disk::install(r.call, r.error);
        const std::string refused = send_to(listener.port());
        std::smatch m;
        EXPECT_TRUE(std::regex_search(refused, m, temporary)) << refused;
        EXPECT_EQ(refused.find("<-  250 2.5.0 Ok."), std::string::npos) << refused;
        EXPECT_EQ(queued("tcp_relay").size(), expected) << "nothing half-written";
        failing_disk::remove();
        const std::string accepted = send_to(listener.port());
        EXPECT_NE(accepted.find("<-  250 2.5.0 Ok."), std::string::npos) << accepted;
        EXPECT_EQ(queued_with("tcp_relay", ".00"), ++expected);
    }
    listener.stop();
    for (int32_t r : listener.results()) EXPECT_FALSE(smtp_failed(r)) << r;
}

// The client side: a far end that defers while the queue update fails keeps the message whole
// in the queue, and it is delivered once when both are back. A message log that cannot be
// written (its name is taken by a directory) loses no message on either side.
TEST_F(RoadFaultTest, AFailingQueueUpdateOrLogKeepsTheMessage) {
    send("bob@relay.example");
    ASSERT_EQ(queued_with("tcp_relay", ".00"), 1u);
    ASSERT_TRUE(start_sink({"-r", "RCPT"}));
    for (const char *call : {"write", "datasync", "rename"}) {
        SCOPED_TRACE(call);
        failing_disk::install(call, ENOSPC);
        deliver();
        failing_disk::remove();
        ASSERT_EQ(queued_with("tcp_relay", ".00"), 1u);
        EXPECT_EQ(queued("tcp_relay").size(), 1u) << "no .TMP left";
    }
    EXPECT_NE(orve_test::read_file(queued("tcp_relay")[0]).find("Hello Bob."), std::string::npos);

    std::error_code ec;
    std::filesystem::remove(path("log/mail.log"), ec);
    std::filesystem::create_directories(path("log/mail.log"));
    const std::string out = send("bob@relay.example");
    EXPECT_NE(out.find("<-  250 2.5.0 Ok."), std::string::npos) << out;
    ASSERT_EQ(queued_with("tcp_relay", ".00"), 2u);
    ASSERT_TRUE(start_sink({}));
    deliver();
    EXPECT_TRUE(queued("tcp_relay").empty());
    const std::map<std::string, int> seen = sink_message_ids(2);
    EXPECT_EQ(seen.size(), 2u);
    for (const auto &[message_id, times] : seen) EXPECT_EQ(times, 1) << message_id;
}

} // namespace
