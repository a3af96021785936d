// The wake-up datagram against the test double's UDP listener, which decodes it with
// Python's struct: layout, priorities, the size limit, and when the address is looked up.
#include "net/jbc_support.h"

#include "net/jbc_internal.h"

#include "core/vstring.h"
#include "platform/zqlog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>

namespace {

using jbc_test::jbc_peer;
using jbc_test::JbcTest;

// The server log's lines of the test.
std::string server_log;
// Each line gets its own newline, so a test can compare the whole log with one report and also
// notice a second one.
void record_log(int, const char *text) {
    server_log += std::string(text) + "\n";
}

// Fixture that captures both places a failed wake-up is reported: the server log through
// record_log, and standard error through a file. Tests compare both with the full expected text.
class JbcWake : public JbcTest {
  protected:
    void SetUp() override {
        JbcTest::SetUp();
        // The looked-up address and the fact that a failure was already said outlast a single
        // test, so both are dropped here and again in TearDown. Without this, an earlier test's
        // failure would silence the report a later one expects.
        jbc::wake_forget();
        // The channel name is padded with blanks to 32 bytes and carries no NUL. The 9 copied
        // below is the length of "tcp_local" alone.
        memset(chan_, ' ', sizeof chan_);
        memcpy(chan_, "tcp_local", 9);
        memcpy(start_, "26-DEC-2026 21:00:00.00", 23);
        server_log.clear();
        old_writer_ = zqlog_set_writer(record_log);
        // The reports on standard error go to a file of the test.
        saved_stderr_ = dup(STDERR_FILENO);
        // Standard error was duplicated just before, since the dup2 below replaces it and TearDown
        // needs the old descriptor to put it back.
        const int fd = open(path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    void TearDown() override {
        dup2(saved_stderr_, STDERR_FILENO);
        close(saved_stderr_);
        zqlog_set_writer(old_writer_);
        jbc::wake_forget();
        jbc::set_host_lookup_routine(nullptr);
        JbcTest::TearDown();
    }
    // The report of a wake-up that failed for `why`, as the server log has it.
    std::string report(const std::string &why) const {
        return "cannot wake the job controller: " + why + " (tailor file " + tailor_ + ")";
    }
    // The reports on standard error so far.
    std::string said() const { return orve_test::read_file(path("stderr")); }
    // Standard error carries the same text as the server log, but with the program's name, without
    // its directory, in front.
    static std::string on_stderr(const std::string &text) {
        return std::string(program_invocation_short_name) + ": " + text + "\n";
    }
    // Sends one wake-up with fixed values 1, 2 and 3, which come back as fields 1 to 3 of the
    // datagram. The parameters follow the order of the texts in the packet (queue, id, filter,
    // after time), while os_wake_deliver takes the after time second.
    int wake(const std::string &q, const std::string &id, const std::string &filter,
             const std::string &after, int32_t max_prio) {
        vstring vq, vid, vf;
        shortvstring va;
        initstring(&vq, q.data(), static_cast<int32_t>(q.size()));
        initstring(&vid, id.data(), static_cast<int32_t>(id.size()));
        initstring(&vf, filter.data(), static_cast<int32_t>(filter.size()));
        orve::cs_set(&va, after.data(), static_cast<int32_t>(after.size()));
        return os_wake_deliver(chan_, &vq, &va, true, 1, 2, 3, max_prio, start_, &vid, &vf);
    }
    char chan_[32];
    // Exactly the 23 characters of the time with no room for a NUL, so it must be read by length,
    // as the layout test does.
    char start_[23];
    zqlog_writer old_writer_ = nullptr;
    int saved_stderr_ = -1;
};

// The fixed part is 91 bytes: nine 32-bit fields (36), the channel (32) and the start time (23).
// The four texts follow, each ended by a NUL, so "tcp_local" and three empty texts add 13 and make
// 104.
TEST_F(JbcWake, LayoutAndPriorities) {
    jbc_peer peer(dir_, "", "[]");
    ASSERT_TRUE(peer.ok());
    tailor({"ORVE_JBC_SERVICE=127.0.0.1:" + std::to_string(peer.udp_port)});
    EXPECT_EQ(wake("tcp_local", "", "", "", 3005), 1);
    EXPECT_EQ(wake("tcp_local", "", "", "", 2000), 1);
    EXPECT_EQ(wake("tcp_local", "", "", "", -5), 1);
    EXPECT_EQ(wake("q", "id7", "*.example", "+1h", 7), 1);
    // Delivery runs apart from the sender, so the peer's log is polled until four datagrams are
    // there or about two seconds have passed.
    const auto d = peer.datagrams_after(4);
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].size, 104);
    // Field 0 repeats the total size and field 4 is the priority, 5 for an argument of 3005. The
    // last three are the offsets of id, filter and after time within the texts: "tcp_local" and
    // its NUL take 0 to 9, so the id starts at 10.
    const int32_t want[9] = {104, 1, 2, 3, 5, 0, 10, 11, 12};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(d[0].field[i], want[i]) << i;
    EXPECT_EQ(d[0].chancode, std::string(chan_, 32));
    EXPECT_EQ(d[0].start_time, std::string(start_, 23));
    EXPECT_EQ(d[0].strings, std::string("tcp_local\0\0\0\0", 13));
    // Arguments 2000 and -5 both go out as priority 999.
    EXPECT_EQ(d[1].field[4], 999);
    EXPECT_EQ(d[2].field[4], 999);
    EXPECT_EQ(d[3].field[0], 91 + 20);
    // With "q" at 0, the id starts at 2, the filter at 2 + 4 = 6 and the after time at 6 + 10 =
    // 16. Its four bytes bring the texts to 20.
    EXPECT_EQ(d[3].field[6], 2);
    EXPECT_EQ(d[3].field[7], 6);
    EXPECT_EQ(d[3].field[8], 16);
    EXPECT_EQ(d[3].strings, std::string("q\0id7\0*.example\0+1h\0", 20));
}

TEST_F(JbcWake, TraceLines) {
    jbc_peer peer(dir_, "", "[]");
    ASSERT_TRUE(peer.ok());
    tailor({"ORVE_JBC_SERVICE=127.0.0.1:" + std::to_string(peer.udp_port)});
    capture_trace();
    os_environment.debug = 1;
    EXPECT_EQ(wake("tcp_local", "", "", "+1", 3005), 1);
    os_environment.debug = 0;
    const std::string t = trace_text();
    // The packet line shows each NUL as "#". Here the texts take 15 bytes, 13 as for the bare
    // queue name plus the two of "+1", hence 91 + 15 = 106.
    for (const char *want :
         {"OS_WAKE_DELIVER called for channel \"tcp_local\".", "os_wake_deliver: queuename len = 9",
          "os_wake_deliver: aftertime len = 2",
          "os_wake_deliver: packet send is \"/106/1/2/3/5/0/10/11/12/tcp_local/"
          "26-DEC-2026 21:00:00.00/tcp_local###+1#/\""})
        EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
}

TEST_F(JbcWake, StringsLimit) {
    jbc_peer peer(dir_, "", "[]");
    ASSERT_TRUE(peer.ok());
    tailor({"ORVE_JBC_SERVICE=127.0.0.1:" + std::to_string(peer.udp_port)});
    capture_trace();
    const std::string q(200, 'q'), id(40, 'i'), f(12, 'f');
    EXPECT_EQ(wake(q, id, f, "", 1), 1) << "252 characters and four NULs fill the room";
    // One more character makes 257 bytes. The wake-up is refused as a whole with -2 rather than
    // sent with shortened texts.
    EXPECT_EQ(wake(q, id, f, "a", 1), -2);
    const auto d = peer.datagrams_after(1);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].size, 91 + 256);
    const std::string text = report("the wake-up's texts take 257 bytes, more than 256");
    EXPECT_EQ(server_log, text + "\n");
    EXPECT_EQ(said(), on_stderr(text));
    EXPECT_EQ(trace_text(), "");
}

std::atomic<int> lookups{0};
bool lookup_fails = true;
// Stands in for the resolver: it knows only "jbchost", which it places on the loopback address,
// and counts each call, failed ones included. The result is static because the caller reads it
// after the return.
hostent *counting_lookup(const char *name, int *err) {
    ++lookups;
    if (lookup_fails || strcmp(name, "jbchost") != 0) {
        *err = HOST_NOT_FOUND;
        return nullptr;
    }
    static in_addr addr;
    static char *list[2] = {reinterpret_cast<char *>(&addr), nullptr};
    static hostent h;
    addr.s_addr = htonl(INADDR_LOOPBACK);
    h.h_addrtype = AF_INET;
    h.h_length = sizeof addr;
    h.h_addr_list = list;
    return &h;
}

TEST_F(JbcWake, LookupRepeatedOnlyAfterFailure) {
    jbc_peer peer(dir_, "", "[]");
    ASSERT_TRUE(peer.ok());
    jbc::set_host_lookup_routine(counting_lookup);
    lookups = 0;
    tailor({"ORVE_JBC_SERVICE=127.0.0.1:" + std::to_string(peer.udp_port)});
    EXPECT_EQ(wake("q", "", "", "", 1), 1);
    EXPECT_EQ(lookups.load(), 0) << "a dotted address needs no lookup";
    // The address kept from the first part would otherwise still be used, and the new host name
    // would not be looked up.
    jbc::wake_forget();
    tailor({"ORVE_JBC_SERVICE=jbchost:" + std::to_string(peer.udp_port)});
    capture_trace();
    lookup_fails = true;
    EXPECT_EQ(wake("q", "", "", "", 1), -2);
    EXPECT_EQ(server_log, report("the host jbchost of ORVE_JBC_SERVICE is not found (1)") + "\n");
    lookup_fails = false;
    EXPECT_EQ(wake("q", "", "", "", 1), 1);
    EXPECT_EQ(wake("q", "", "", "", 1), 1);
    // Three wake-ups made two lookups: the first failed, the second succeeded, and the third used
    // the kept address.
    EXPECT_EQ(lookups.load(), 2) << "a failed lookup is repeated, a good one is kept";
    EXPECT_EQ(peer.datagrams_after(3).size(), 3u);
    jbc::wake_forget();
    tailor({"ORVE_JBC_SERVICE=127.0.0.1:12a"});
    lookups = 0;
    EXPECT_EQ(wake("q", "", "", "", 1), -2) << "a letter in the port makes it a host name";
    EXPECT_EQ(lookups.load(), 1);
}

// Each wrong value is named in the report, with the tailor file that holds it.
TEST_F(JbcWake, ServiceWithoutPortOrBadAddress) {
    const struct {
        std::vector<std::string> lines;
        std::string why;
    } cases[] = {
        {{"ORVE_JBC_SERVICE=127.0.0.1"}, "ORVE_JBC_SERVICE=127.0.0.1 names no port (host:port)"},
        {{"ORVE_JBC_SERVICE=1.2.3.999:7"}, "1.2.3.999 of ORVE_JBC_SERVICE is no address"},
        {{}, "ORVE_JBC_SERVICE (host:port) is not defined"},
    };
    // Mode 0 is needed for the missing port to be reported; the next test shows mode 1 staying
    // silent.
    os_environment.queue_cache_mode = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Makes the next failure count as the first again, so each case gets its own report.
        jbc::wake_forget();
        server_log.clear();
        tailor(c.lines);
        // Initialising reports the same faults as a wake-up but answers -1, where os_wake_deliver
        // answers -2.
        EXPECT_EQ(os_init_deliver(), -1);
        EXPECT_EQ(server_log, report(c.why) + "\n");
    }
}

// Every wake-up tries again, but only the first failure of the process is said, on standard
// error and in the server log; later ones go to the diagnostic stream while tracing. With the
// queue directories as the cache (mode 1) no job controller need run, and a missing port is not
// reported at all.
TEST_F(JbcWake, AFailedWakeUpIsSaidOnce) {
    os_environment.queue_cache_mode = 0;
    tailor({"ORVE_JBC_SERVICE=127.0.0.1"});
    capture_trace();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(wake("q", "", "", "", 1), -2);
    const std::string why = "ORVE_JBC_SERVICE=127.0.0.1 names no port (host:port)";
    EXPECT_EQ(server_log, report(why) + "\n");
    EXPECT_EQ(said(), on_stderr(report(why)));
    EXPECT_EQ(trace_text(), "");
    os_environment.debug = 1;
    EXPECT_EQ(wake("q", "", "", "", 1), -2);
    os_environment.debug = 0;
    // The traced line holds only the reason, without the tailor file, and the server log must not
    // grow.
    EXPECT_NE(trace_text().find("JBC: " + why + "\n"), std::string::npos) << trace_text();
    EXPECT_EQ(server_log, report(why) + "\n");

    jbc::wake_forget();
    server_log.clear();
    os_environment.queue_cache_mode = 1;
    // The wake-up still fails with -2 in mode 1; only the report is left out.
    EXPECT_EQ(wake("q", "", "", "", 1), -2);
    EXPECT_EQ(server_log, "");
}

} // namespace
