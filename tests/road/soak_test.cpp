// The long run of the road (scripts/soak; skipped unless ORVE_SOAK_MESSAGES is set): that many
// messages through the library's server into the queue and through its client to smtp-sink, in
// rounds of ORVE_SOAK_ROUND (10,000) messages from smtp-source over 10 sessions at once, all in
// this process. After each round it prints the messages so far, the resident memory, the open
// descriptors, the threads and the files left in the queue; from the second round on, memory
// must stay within 10% (and 4 MiB) of what it was after the first, and descriptors and threads
// at the first round's numbers. At the end the queue is empty, every message arrived once, and
// the message log holds one E and one D record per message.
#include "road_fixture.h"

#include <sstream>

namespace {

using road_test::RoadTest;

// Records of the message log with the type letter (" E " / " D " after the time stamp and the
// two channels).
size_t records_of(const std::string &log, char type) {
    size_t n = 0;
    std::istringstream in(log);
    const std::string mark = std::string(" ") + type + " ";
    for (std::string line; std::getline(in, line);)
        if (line.find(mark) != std::string::npos && line.find(mark) < 60) ++n;
    return n;
}

TEST_F(RoadTest, SoakTheRelay) {
    const char *wanted = std::getenv("ORVE_SOAK_MESSAGES");
    if (wanted == nullptr) GTEST_SKIP() << "the long run: scripts/soak (ORVE_SOAK_MESSAGES)";
    if (orve_test::find_program("smtp-source").empty()) GTEST_SKIP() << "smtp-source is not installed";
    const int total = road_test::count_from_env("ORVE_SOAK_MESSAGES", 200000);
    const int round = road_test::count_from_env("ORVE_SOAK_ROUND", 10000);
    ASSERT_TRUE(start_sink({}));
    orve_test::smtp_listener listener(server_, &inbound_);
    long first_rss = 0;
    size_t first_fds = 0, first_threads = 0;
    std::printf("%10s %12s %12s %8s %8s %8s\n", "messages", "resident KiB", "max KiB", "fds", "threads", "queued");
    for (int sent = 0; sent < total;) {
        const int n = std::min(round, total - sent);
        ASSERT_TRUE(smtp_source(listener.port(), 10, n, "/dev/null", 600000)) << "smtp-source did not end";
        deliver();
        sent += n;
        // Sessions that have ended are reaped by the listener within its poll step.
        orve_test::wait_until([&] { return listener.finished() == static_cast<size_t>(sent); }, 5000);
        orve_test::wait_until([&] { return road_test::thread_count() <= first_threads || first_threads == 0; }, 1000);
        const long rss = road_test::resident_kib();
        const size_t fds = road_test::open_descriptors(), threads = road_test::thread_count();
        const size_t left = queued("tcp_relay").size();
        std::printf("%10d %12ld %12ld %8zu %8zu %8zu\n", sent, rss, std::max(rss, first_rss), fds, threads, left);
        std::fflush(stdout);
        EXPECT_EQ(left, 0u) << "after " << sent;
        if (first_rss == 0) {
            first_rss = rss;
            first_fds = fds;
            first_threads = threads;
            continue;
        }
        EXPECT_LE(rss, std::max(first_rss + first_rss / 10, first_rss + 4096)) << "resident memory grows";
        EXPECT_LE(fds, first_fds) << "descriptors grow";
        EXPECT_LE(threads, first_threads) << "threads grow";
    }
    listener.stop();
    const std::map<std::string, int> seen = sink_message_ids(static_cast<size_t>(total), 60000);
    EXPECT_EQ(seen.size(), static_cast<size_t>(total));
    size_t twice = 0;
    for (const auto &[message_id, times] : seen) twice += times > 1;
    EXPECT_EQ(twice, 0u);
    const std::string log = message_log();
    EXPECT_EQ(records_of(log, 'E'), static_cast<size_t>(total));
    EXPECT_EQ(records_of(log, 'D'), static_cast<size_t>(total));
}

} // namespace
