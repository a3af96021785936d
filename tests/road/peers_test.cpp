// The road under load and with peers that misbehave: many sessions at once beside many idle
// ones, clients that flood, never end or never read, and far ends whose replies are too long,
// endless, without a code or cut. The server answers each with its limit reply or ends the
// session, serves the next client, and gives its descriptors and threads back; the client defers
// (or fails, by the reply's class) with a diagnostic and keeps the message.
#include "road_fixture.h"

#include "support/memory_watch.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using orve_test::memory_watch;
using road_test::raw_client;
using road_test::RoadTest;

// A clock whose every reading is one second after the last.
time_t step_clock() {
    static std::atomic<time_t> now{1000000000};
    return now++;
}

class RoadPeersTest : public RoadTest {
  protected:
    void TearDown() override {
        smtp_set_clock(nullptr, 0);
        RoadTest::TearDown();
    }
    // A new client gets the greeting and an EHLO answer from the listener.
    static bool served(int port) {
        raw_client c(port);
        if (!c.ok() || c.reply().compare(0, 4, "220 ") != 0) return false;
        c.send("EHLO client.example\r\n");
        const bool ok = c.reply().compare(0, 3, "250") == 0;
        c.send("QUIT\r\n");
        return ok && c.until_closed(5000);
    }
};

// Idle sessions held open (quick: 200; ORVE_ROAD_IDLE gives the long form, 1,000) while
// smtp-source sends 200 messages over 10 sessions at once, then twice as many messages as
// sessions over 100 sessions at once (ORVE_ROAD_SESSIONS: 1,000), after 10 that warm the
// server up: every message is queued once, a new client is served within a second while the idle
// ones are held, and each idle session costs a bounded amount of resident memory. Then as many
// idle sessions again meet a command time-out of one second: each is dropped at it, and a client
// that never ends its command line gets the time-out reply. Once all have ended, the server's
// descriptors and threads are back to their idle numbers.
TEST_F(RoadPeersTest, ManySessionsAndIdleOnesAreServedAndGiveBackWhatTheyHeld) {
    if (orve_test::find_program("smtp-source").empty()) GTEST_SKIP() << "smtp-source is not installed";
    const int idle = road_test::count_from_env("ORVE_ROAD_IDLE", 200);
    const int sessions = road_test::count_from_env("ORVE_ROAD_SESSIONS", 100);
    const size_t messages = 10 + 200 + 2 * static_cast<size_t>(sessions);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < static_cast<rlim_t>(2 * (idle + sessions) + 100)) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * (idle + sessions) + 100);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < static_cast<rlim_t>(2 * (idle + sessions) + 100)) GTEST_SKIP() << "too few descriptors allowed";

    orve_test::smtp_listener listener(server_, &inbound_);
    // The first messages open what the server keeps open for the next (the log, the queue).
    ASSERT_TRUE(smtp_source(listener.port(), 1, 10, suite_ + "/source1.log"));
    // smtp-source gives each message a session of its own.
    ASSERT_TRUE(orve_test::wait_until([&] { return listener.finished() == 10; }, 5000));
    // The listener has settled: its acceptor has reaped the first session.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t fds = road_test::open_descriptors(), threads = road_test::thread_count();
    const long rss = road_test::resident_kib();

    std::vector<std::unique_ptr<raw_client>> held;
    for (int i = 0; i < idle; ++i) {
        held.push_back(std::make_unique<raw_client>(listener.port()));
        ASSERT_TRUE(held.back()->ok()) << i;
    }
    for (auto &c : held) ASSERT_EQ(c->reply().substr(0, 4), "220 ");
    const long per_session = (road_test::resident_kib() - rss) / idle;
    std::printf("%d idle sessions: %ld KiB resident each\n", idle, per_session);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(per_session, 256) << "KiB of resident memory per idle session";
#endif
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(served(listener.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
        << "a new client waits behind the idle ones";

    ASSERT_TRUE(smtp_source(listener.port(), 10, 200, suite_ + "/source10.log"));
    ASSERT_TRUE(smtp_source(listener.port(), sessions, 2 * sessions, suite_ + "/source_many.log"));
    EXPECT_EQ(queued_with("tcp_relay", ".00"), messages);

    held.clear();
    EXPECT_TRUE(orve_test::wait_until([&] { return listener.finished() == static_cast<size_t>(idle) + 1 + messages; },
                                      20000));

    // The idle time-out: sessions opened now wait one time-out minute of one second for a
    // command. A client that sends nothing is dropped when its socket's wait passes, not before;
    // that is a read error, which ends the session without a reply. A client that trickles a
    // command line and never ends it is answered with the time-out reply once the reader's
    // clock (a clock of the test whose every reading is a second after the last) has passed
    // the minute.
    smtp_set_clock(step_clock, 1);
    server_->smtp_integer_option_value_table[COMMAND_RECEIVE_TIME] = 1;
    for (int i = 0; i < idle; ++i) {
        held.push_back(std::make_unique<raw_client>(listener.port()));
        ASSERT_TRUE(held.back()->ok()) << i;
        ASSERT_EQ(held.back()->reply().substr(0, 4), "220 ");
    }
    const auto last_greeted = std::chrono::steady_clock::now();
    {
        raw_client slow(listener.port());
        ASSERT_EQ(slow.reply().substr(0, 4), "220 ");
        std::string answer;
        for (int i = 0; i < 250 && answer.empty() && slow.send("N"); ++i) answer = slow.reply(20);
        EXPECT_EQ(answer, "421 4.4.2 Timeout while waiting for command.\r\n");
        EXPECT_TRUE(slow.until_closed(5000));
    }
    using std::chrono::milliseconds;
    const auto early = milliseconds(800) -
                       std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - last_greeted);
    if (early.count() > 0) {
        EXPECT_FALSE(held.back()->until_closed(static_cast<int>(early.count())))
            << "an idle session dropped before its time-out";
    }
    for (auto &c : held) {
        std::string rest;
        EXPECT_TRUE(c->until_closed(5000, &rest)) << "an idle session outlives its time-out";
        EXPECT_EQ(rest, "");
    }
    held.clear();
    EXPECT_TRUE(orve_test::wait_until(
        [&] { return listener.finished() == 2 * static_cast<size_t>(idle) + 2 + messages; }, 5000));
    EXPECT_TRUE(orve_test::wait_until(
        [&] { return road_test::open_descriptors() <= fds && road_test::thread_count() <= threads; }, 10000))
        << road_test::open_descriptors() << " descriptors (idle " << fds << "), " << road_test::thread_count()
        << " threads (idle " << threads << ")";
    listener.stop();

    ASSERT_TRUE(start_sink({}));
    deliver();
    const std::map<std::string, int> seen = sink_message_ids(messages);
    EXPECT_EQ(seen.size(), messages);
    for (const auto &[message_id, times] : seen) EXPECT_EQ(times, 1) << message_id;
}

// Clients that misbehave, each on its own connection to one server process: each gets its limit
// reply or is dropped, the session ends (the server is back to its idle threads), a
// well-behaved client is served after it, and the server's memory for the session stays within
// a bound (measured where the build has no sanitizer): 12 MiB for the header of 10 MB, of which
// the server stores the lines up to its header limit and counts the rest, and which ends once it
// has the most header lines, so that a longer header takes no more; 6 MiB for the 10,000 recipients, whose refusals' records are
// written once a thousand are pending, so that more recipients take no more; 1 MiB for the
// others.
TEST_F(RoadPeersTest, HostileClientsGetTheirRepliesAndTheNextClientIsServed) {
    int port = 0;
    const pid_t server = start_server_process(&port);
    ASSERT_GT(server, 0);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(served(port));
    // The server process runs the listener's acceptor beside its main thread.
    const size_t idle_threads = 2;
    ASSERT_TRUE(orve_test::wait_until([&] { return road_test::thread_count(server) == idle_threads; }, 5000));
    std::unique_ptr<memory_watch> watch;
    // A hostile session begins: the watch of the server's memory starts with it.
    auto opened = [&](raw_client &c) {
        watch = std::make_unique<memory_watch>(server);
        return c.ok() && c.reply().compare(0, 4, "220 ") == 0 && c.send("EHLO client.example\r\n") &&
               c.reply().compare(0, 3, "250") == 0;
    };
    auto transaction = [&](raw_client &c) {
        return c.send("MAIL FROM:<amy@local.example>\r\n") && c.reply().compare(0, 3, "250") == 0 &&
               c.send("RCPT TO:<bob@relay.example>\r\n") && c.reply().compare(0, 3, "250") == 0;
    };
    auto next_is_served = [&](long bound_kib) {
        const long growth = watch->growth();
        EXPECT_TRUE(served(port));
        EXPECT_TRUE(orve_test::wait_until([&] { return road_test::thread_count(server) == idle_threads; }, 20000))
            << "the hostile session did not end";
#if !defined(__SANITIZE_ADDRESS__)
        EXPECT_LE(growth, bound_kib) << "KiB of the server's memory for the session";
#endif
        (void)growth;
        (void)bound_kib;
    };

    {
        SCOPED_TRACE("a line of 1 MB without CR LF");
        raw_client c(port);
        ASSERT_TRUE(opened(c));
        c.send(std::string(1 << 20, 'x'));
        c.send("\r\nNOOP\r\n");
        const std::string r = c.reply();
        EXPECT_EQ(r, "500 5.5.2 Line too long.\r\n") << r.substr(0, 200);
        c.send("QUIT\r\n");
        std::string rest;
        c.until_closed(10000, &rest);
        next_is_served(1024);
    }
    {
        SCOPED_TRACE("100,000 NOOPs and RSETs pipelined");
        raw_client c(port);
        ASSERT_TRUE(opened(c));
        std::string flood;
        for (int i = 0; i < 50000; ++i) flood += "NOOP\r\nRSET\r\n";
        size_t answered = 0;
        std::string last;
        std::thread reader([&] {
            for (std::string r; !(r = c.reply(10000)).empty(); last = r)
                if (r.compare(0, 4, "250 ") == 0) ++answered;
        });
        c.send(flood);
        c.send("QUIT\r\n");
        reader.join();
        // Nothing limits them: each is answered, and the QUIT ends the session.
        EXPECT_EQ(answered, 100000u);
        EXPECT_EQ(last.substr(0, 4), "221 ") << last;
        next_is_served(1024);
    }
    {
        SCOPED_TRACE("10,000 RCPTs in one transaction");
        raw_client c(port);
        ASSERT_TRUE(opened(c));
        ASSERT_TRUE(transaction(c));
        std::string rcpts;
        for (int i = 0; i < 10000; ++i) rcpts += "RCPT TO:<bob" + std::to_string(i) + "@relay.example>\r\n";
        size_t refused = 0, accepted = 0;
        std::thread reader([&] {
            for (int i = 0; i < 10000; ++i) {
                const std::string r = c.reply();
                if (r.empty()) break;
                if (r[0] == '2')
                    ++accepted;
                else if (r == "452 4.5.3 Too many recipients specified.\r\n")
                    ++refused;
            }
        });
        c.send(rcpts);
        reader.join();
        EXPECT_EQ(accepted + refused, 10000u);
        EXPECT_GT(refused, 0u) << "no limit on the recipients of a transaction";
        EXPECT_LT(accepted, 1000u);
        c.send("QUIT\r\n");
        c.until_closed(10000);
        next_is_served(6 * 1024);
    }
    {
        SCOPED_TRACE("a header of 10 MB");
        raw_client c(port);
        ASSERT_TRUE(opened(c));
        ASSERT_TRUE(transaction(c));
        c.send("DATA\r\n");
        ASSERT_EQ(c.reply().substr(0, 3), "354");
        std::string header;
        const std::string field = "X-Filler: " + std::string(1000, 'h') + "\r\n";
        while (header.size() < 10u << 20) header += field;
        std::string r;
        std::thread reader([&] { r = c.reply(60000); });
        c.send(header + "\r\nbody\r\n.\r\n");
        reader.join();
        EXPECT_TRUE(r[0] == '2' || r[0] == '5') << r.substr(0, 200);
        c.send("QUIT\r\n");
        c.until_closed(10000);
        next_is_served(12 * 1024);
    }
    {
        SCOPED_TRACE("bytes after QUIT");
        raw_client c(port);
        ASSERT_TRUE(opened(c));
        c.send("QUIT\r\nNOOP\r\nMAIL FROM:<amy@local.example>\r\n" + std::string(100000, 'z'));
        std::string rest;
        EXPECT_TRUE(c.until_closed(10000, &rest));
        EXPECT_EQ(rest.substr(0, 4), "221 ") << rest;
        EXPECT_EQ(rest.find("\r\n2", 4), std::string::npos) << "nothing is answered after QUIT: " << rest;
        next_is_served(1024);
    }
    {
        SCOPED_TRACE("a client that reads no replies, then goes");
        raw_client c(port);
        ASSERT_TRUE(opened(c));
        std::string flood;
        for (int i = 0; i < 100000; ++i) flood += "NOOP\r\n";
        // The server's replies fill the socket's buffers and its writes block; the client's
        // own writes stop when the server stops reading.
        std::thread writer([&] { c.send(flood); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        shutdown(c.fd(), SHUT_RDWR);
        writer.join();
        c.close();
        next_is_served(1024);
    }
    {
        SCOPED_TRACE("a DATA that never ends before the client goes");
        raw_client c(port);
        ASSERT_TRUE(opened(c));
        ASSERT_TRUE(transaction(c));
        c.send("DATA\r\n");
        ASSERT_EQ(c.reply().substr(0, 3), "354");
        c.send("Subject: unended\r\n\r\n" + std::string(100000, 'b'));
        c.close();
        next_is_served(1024);
    }
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    EXPECT_EQ(queued_with("tcp_relay", ".TMP"), 0u);
}

// A far end of the test's own that answers each connection with a script, one after another
// until it is finished, keeping what the client sent and whether the client closed.
class hostile_server {
  public:
    explicit hostile_server(std::function<void(raw_client &)> script) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, script = std::move(script)] {
            while (!stopping_) {
                pollfd p{listener_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                const int sd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (sd < 0) continue;
                raw_client c(sd, raw_client::adopt);
                script(c);
                const bool closed = c.closed() || c.until_closed(20000);
                received_ += c.received();
                ++connections_;
                if (closed) ++closed_by_client_;
            }
        });
    }
    ~hostile_server() { finish(); }
    int port() const { return port_; }
    // Ends the far end; what the clients sent.
    std::string finish() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
        return received_;
    }
    int connections() const { return connections_; }
    int closed_by_client() const { return closed_by_client_; }

  private:
    int listener_ = -1, port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::string received_;
    int connections_ = 0, closed_by_client_ = 0;
};

// Far ends that misbehave: each keeps the message in the queue (deferred), and the client closes
// the connection. A 250 that comes early, before the end of the data, is read as the answer to
// the data once the client has sent all of it.
TEST_F(RoadPeersTest, HostileServersLeaveTheMessageDeferred) {
    send("bob@relay.example");
    ASSERT_EQ(queued_with("tcp_relay", ".00"), 1u);
    auto lines = [](const std::string &prefix, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += prefix + "\r\n";
        return s;
    };
    // Answers every command with 250 until DATA.
    auto until_data = [](raw_client &c) {
        c.send("220 far.example ready\r\n");
        for (;;) {
            const std::string line = c.line();
            if (line.empty()) return false;
            if (line.compare(0, 4, "DATA") == 0) return true;
            if (line.compare(0, 4, "QUIT") == 0) return false;
            c.send("250 ok\r\n");
        }
    };
    struct row {
        const char *what;
        std::function<void(raw_client &)> script;
    };
    const row rows[] = {
        {"a greeting longer than 512 bytes",
         [](raw_client &c) { c.send("220 " + std::string(5000, 'g') + "\r\n"); }},
        {"10,000 continuation lines that never end",
         [&](raw_client &c) { c.send(lines("220-far.example", 10000)); }},
        {"a greeting that never comes", [](raw_client &c) { c.line(3000); }},
        {"a multi-line greeting that never ends",
         [&](raw_client &c) {
             c.send(lines("220-far.example", 100));
             c.line(3000);
         }},
        {"a reply without a code", [](raw_client &c) { c.send("hello there, no code here\r\n"); }},
        {"a close in the middle of a reply",
         [](raw_client &c) {
             c.send("220 far.example ready\r\n");
             c.line();
             c.send("250-far.example\r\n250-PIPEL");
             c.close();
         }},
        {"a RCPT reply of 5000 bytes",
         [&](raw_client &c) {
             c.send("220 far.example ready\r\n");
             c.line();
             c.send("250 far.example\r\n");
             c.line();
             c.send("250 ok\r\n");
             c.line();
             c.send("450 " + std::string(5000, 'r') + "\r\n");
         }},
        {"a 4xx with 10,000 continuation lines after the data",
         [&](raw_client &c) {
             if (!until_data(c)) return;
             c.send("354 go\r\n");
             while (c.line() != ".\r\n" && !c.closed()) {
             }
             c.send(lines("451-busy", 10000) + "451 busy\r\n");
         }},
    };
    // Time-outs of a second: a time-out minute of one second, and one minute for each wait.
    smtp_set_clock(nullptr, 1);
    const auto short_waits = [](smtp_context *c) {
        for (int32_t i = STATUS_RECEIVE_TIME; i <= OPEN_CONNECTION_TIME; ++i) c->smtp_integer_option_value_table[i] = 1;
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        hostile_server far(r.script);
        sink_port_ = far.port();
        const auto start = std::chrono::steady_clock::now();
        deliver(short_waits);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        far.finish();
        EXPECT_GT(far.connections(), 0);
        EXPECT_EQ(far.closed_by_client(), far.connections()) << "the client keeps the connection";
        ASSERT_EQ(queued_with("tcp_relay", ".00"), 1u) << "the message is kept";
        EXPECT_EQ(queued("tcp_relay").size(), 1u);
        const std::string file = orve_test::read_file(queued("tcp_relay")[0]);
        EXPECT_NE(file.find("Hello Bob."), std::string::npos);
    }

    hostile_server early([&](raw_client &c) {
        if (!until_data(c)) return;
        c.send("354 go\r\n250 early\r\n");
        while (c.line() != ".\r\n" && !c.closed()) {
        }
        c.send("250 ok\r\n");
    });
    sink_port_ = early.port();
    deliver(short_waits);
    const std::string got = early.finish();
    EXPECT_NE(got.find("Hello Bob.\r\n.\r\n"), std::string::npos) << got;
    EXPECT_TRUE(queued("tcp_relay").empty());
}

} // namespace
