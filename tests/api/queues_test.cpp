// Queue information: the queue-name list, the queue-cache walk answered through item lists
// (directory scan and job controller), and starting delivery jobs with the wake-up datagram.
#include "api_fixture.h"
#include "net/jbc.h"
#include "net/jbc_internal.h"
#include "net/jbc_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Two channels spell the same queue name differently (fast, Fast), which the name list must fold
// into one entry. The limits on tcp_relay, 100 files per job and 2 jobs, are what the start-jobs
// test computes with.
constexpr const char *QUEUES_CNF = "! rules\n"
                                   "local.example $U@local.example\n"
                                   ".relay.example $U%$D@tcp_relay\n"
                                   "\n"
                                   "l queue mail$batch\n"
                                   "local.example\n"
                                   "\n"
                                   "tcp_local smtp queue fast\n"
                                   "tcp-daemon\n"
                                   "\n"
                                   "tcp_relay smtp queue Fast filesperjob 100 maxjobs 2\n"
                                   "relay.example\n";

class QueueTest : public api_test::ApiTest {
  protected:
    // The two calls that clear controller and wake-up state run here and again in TearDown, so a
    // test neither inherits that state from an earlier one nor leaves its own behind.
    void SetUp() override {
        ApiTest::SetUp();
        orve_test::install_fast_sleep();
        FAT_WellDone();
        jbc::wake_forget();
    }
    // A walk that a test left open is ended while the peer still exists. The peer goes before the
    // base fixture is torn down, because it was built on that fixture's directory.
    void TearDown() override {
        if (walk_.really_is_void != nullptr) QOVAqueueCacheEnd(&walk_);
        FAT_WellDone();
        jbc::wake_forget();
        peer_.reset();
        ApiTest::TearDown();
    }
    // Call this before QOVAinitialize, because it writes the option file that selects the queue
    // cache mode. Mode 2 is what the tests use to have the controller answer. A failed ASSERT in
    // here leaves only this helper, not the test that called it.
    void serve(const std::string &rules, const std::string &mode = "1") {
        peer_ = std::make_unique<jbc_test::jbc_peer>(dir_, "k", rules);
        ASSERT_TRUE(peer_->ok());
        file("job_controller.cnf", "tcp_port=" + std::to_string(peer_->port) + "\nsecret=k\ntimeout=5\n");
        file("option.dat", "QUEUE_CACHE_MODE=" + mode + "\n");
        tailor({"ORVE_JBC_SERVICE=127.0.0.1:" + std::to_string(peer_->udp_port)});
    }
    static std::vector<std::string> names(const QOVA_queue_info *q) {
        std::vector<std::string> out;
        for (; q != nullptr; q = q->next) out.emplace_back(q->queue_name.body, q->queue_name.length);
        return out;
    }
    // Queue files in the relay channel's directory.
    void queue_files(int n) {
        // Needs an initialised library, since the library itself chooses each file name; the test
        // only appends the .00 ending. The directory walk counts these files, so every name has to
        // be a new one.
        for (int i = 0; i < n; ++i) {
            char name[300];
            int32_t len = 299;
            ASSERT_EQ(QOVAgetQueueFilename("tcp_relay", 9, name, &len, 0), ORVE__OK);
            orve_test::write_file(std::string(name, len) + ".00", "x\n");
        }
    }
    std::unique_ptr<jbc_test::jbc_peer> peer_;
    // Kept in the fixture rather than in a test, so that TearDown can end a walk after a failed
    // ASSERT has left the test early.
    QOVA_qc walk_{};
};

TEST_F(QueueTest, QueueNamesAreDistinctAndUpperCase) {
    file("main.cnf", QUEUES_CNF);
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    QOVA_queue_info *list = nullptr;
    ASSERT_EQ(QOVAgetQueueInfo(&list), ORVE__OK);
    EXPECT_EQ(names(list), (std::vector<std::string>{"FAST", "MAIL$BATCH"}));
    EXPECT_EQ(QOVAdisposeQueueInfo(list), ORVE__OK);
    EXPECT_EQ(QOVAdisposeQueueInfo(nullptr), ORVE__OK);
}

TEST_F(QueueTest, WithoutQueueNamesOnlyTheDefault) {
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    QOVA_queue_info *list = nullptr;
    ASSERT_EQ(QOVAgetQueueInfo(&list), ORVE__OK);
    EXPECT_EQ(names(list), std::vector<std::string>{"MAIL$BATCH"});
    QOVAdisposeQueueInfo(list);
}

TEST_F(QueueTest, JobControllerWalkAnswersItemsUntilTheEnd) {
    // The first three replies are each used once, so successive requests get files a, b and c.
    // Every request after that gets the bare F that ends the walk.
    serve(R"([{"match": "F:", "times": 1, "reply": "f:0:ZZa.00:N:3:amy:7:1200:1700000000:0:0:0\n"},
              {"match": "F:", "times": 1, "reply": "f:0:ZZb.00:N:1:bob:-1:10:1700000000:0:0:0\n"},
              {"match": "F:", "times": 1, "reply": "f:0:ZZc.00:N:1:cy:2:10:1700000000:0:0:0\n"},
              {"match": "F:", "reply": "F\n"}])",
          "2");
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    int32_t prio = 0, count = 0, size = 0, created = -1, last = -1, unknown = -5;
    char path[300], owner[8], cut[4], chan[40];
    // A room of 2 bytes for a 4-byte count: the item must be refused on its own without failing
    // the call or the other items.
    int32_t tiny = 0;
    // This second list is reached through the item with code 1 at the end of items. That is why
    // items has no zero entry of its own: the closing zero entry here ends both.
    QOVA_keyword_item_list more[] = {{16, 4, &size, 0, 0}, {0, 0, nullptr, 0, 0}};
    QOVA_keyword_item_list items[] = {{13, 4, &prio, 0, 0},   {14, 4, &count, 0, 0},
                                      {9, 300, path, 0, 0},   {12, 8, owner, 0, 0},
                                      {9, 4, cut, 0, 0},      {14, 2, &tiny, 0, 0},
                                      {3, 4, &created, 0, 0}, {99, 4, &unknown, 77, 0},
                                      {2, 40, chan, 0, 0},    {10, 4, &last, 0, 0},
                                      {1, 0, more, 0, 0}};
    std::vector<int32_t> priorities;
    ASSERT_EQ(QOVAqueueCacheGetEntry(&walk_, items, nullptr, 0, nullptr, 0), ORVE__OK);
    EXPECT_NE(walk_.really_is_void, nullptr);
    priorities.push_back(prio);
    EXPECT_EQ(count, 3);
    // The call writes a length and a status back into each item, so the array is output as well as
    // input, and these checks read the results of the latest call.
    EXPECT_EQ(items[2].item_length, static_cast<int32_t>(strlen(path)));
    EXPECT_NE(std::string(path).find("ZZa.00"), std::string::npos);
    EXPECT_STREQ(owner, "amy");
    EXPECT_EQ(items[4].item_status, ORVE__STRTRU);
    EXPECT_EQ(items[4].item_length, 3) << "a text keeps room for its NUL";
    EXPECT_EQ(items[5].item_status, ORVE__BADITEMSIZE);
    EXPECT_EQ(items[5].item_length, 0);
    EXPECT_GT(created, 0);
    EXPECT_EQ(items[7].item_status, ORVE__OK);
    EXPECT_EQ(items[7].item_length, 77) << "an unknown code is skipped";
    EXPECT_EQ(size, 1200) << "the continuation is answered";
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(QOVAqueueCacheGetEntry(&walk_, items, nullptr, 0, nullptr, 0), ORVE__OK);
        priorities.push_back(prio);
    }
    // The controller sent 7, -1 and 2. The results fit a value held within 0 to 4 and then raised
    // by one: 7 gives 5, -1 gives 1, 2 gives 3.
    EXPECT_EQ(priorities, (std::vector<int32_t>{5, 1, 3}));
    // Set to a value that the call would not store, so that the 0 below proves the items are
    // written at the end of the walk too, and not merely left as they were.
    created = -1;
    EXPECT_EQ(QOVAqueueCacheGetEntry(&walk_, items, nullptr, 0, nullptr, 0), ORVE__EOF);
    EXPECT_EQ(walk_.really_is_void, nullptr) << "the end frees the walk";
    EXPECT_EQ(created, 0);
    EXPECT_EQ(items[6].item_status, ORVE__NO) << "an empty time does not convert";
    EXPECT_EQ(count, 0);
    // The next call starts a new walk (which the controller ends at once).
    EXPECT_EQ(QOVAqueueCacheGetEntry(&walk_, items, nullptr, 0, nullptr, 0), ORVE__EOF);
    EXPECT_EQ(walk_.really_is_void, nullptr);
}

TEST_F(QueueTest, AWalkEndedEarlyIsFreed) {
    // This reply has no limit on its use, so the controller would offer the file forever. Only the
    // explicit end call can finish this walk.
    serve(R"([{"match": "F:", "reply": "f:0:ZZa.00:N:3:amy:7:1200:1700000000:0:0:0\n"}])", "2");
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    int32_t count = 0;
    QOVA_keyword_item_list items[] = {{14, 4, &count, 0, 0}, {0, 0, nullptr, 0, 0}};
    ASSERT_EQ(QOVAqueueCacheGetEntry(&walk_, items, nullptr, 0, nullptr, 0), ORVE__OK);
    ASSERT_NE(walk_.really_is_void, nullptr);
    EXPECT_EQ(QOVAqueueCacheEnd(&walk_), ORVE__OK);
    EXPECT_EQ(walk_.really_is_void, nullptr);
    EXPECT_EQ(QOVAqueueCacheEnd(&walk_), ORVE__OK) << "a null handle needs nothing";
    EXPECT_EQ(QOVAqueueCacheEnd(nullptr), ORVE__OK);
    EXPECT_EQ(QOVAqueueCacheGetEntry(nullptr, items, nullptr, 0, nullptr, 0), ORVE__BADCONTEXT);
}

TEST_F(QueueTest, DirectoryScanWalk) {
    // No controller is served in this test, so the entries can come only from the files written
    // into the channel's directory.
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    queue_files(2);
    char chan[40];
    int32_t prio = 0;
    QOVA_keyword_item_list items[] = {{2, 40, chan, 0, 0}, {13, 4, &prio, 0, 0}, {0, 0, nullptr, 0, 0}};
    int entries = 0;
    while (QOVAqueueCacheGetEntry(&walk_, items, nullptr, 0, nullptr, 0) == ORVE__OK) {
        ++entries;
        EXPECT_STREQ(chan, "tcp_relay");
        EXPECT_EQ(prio, 4) << "directory entries have priority 3";
        // Stops the loop if the walk never reports its end; two files should give two entries.
        ASSERT_LT(entries, 10);
    }
    EXPECT_EQ(entries, 2);
    EXPECT_EQ(walk_.really_is_void, nullptr);
}

TEST_F(QueueTest, StartJobsByTheChannelsSettings) {
    file("main.cnf", QUEUES_CNF);
    serve("[]");
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    EXPECT_EQ(QOVAchannelStartJobs("l", 1), ORVE__SUCCESS) << "an empty bidirectional channel";
    // With 100 files per job, 250 files need 3 jobs, and maxjobs then cuts that to the 2 expected
    // in the datagram.
    queue_files(250);
    ASSERT_EQ(QOVAchannelStartJobs("tcp_relay", 9), ORVE__OK);
    const auto d = peer_->datagrams_after(1);
    ASSERT_EQ(d.size(), 1u) << "no datagram for the empty channel";
    EXPECT_EQ(d[0].field[2], 2) << "3 jobs by files, cut to maxjobs";
    EXPECT_EQ(d[0].chancode.substr(0, 9), "tcp_relay");
    // The name travels in its configured spelling, unlike in the upper-case name list. The
    // explicit length 5 makes the comparison include the NUL that ends the name.
    EXPECT_EQ(d[0].strings.substr(0, 5), std::string("Fast\0", 5)) << "the queue name of index 3";
    // A name of 33 characters is refused for its length before any question of whether the channel
    // exists; the shorter unknown name below gets the other status.
    EXPECT_EQ(QOVAchannelStartJobs(std::string(33, 'c').data(), 33), ORVE__STRTRUERR);
    EXPECT_EQ(QOVAchannelStartJobs("tcp_nowhere", 11), ORVE__NOCHANNEL);
}

TEST_F(QueueTest, StartJobsInJobControllerModeOnlyReleases) {
    // An empty match is the beginning of every line, so each request is answered with Y.
    serve(R"([{"match": "", "reply": "Y\n"}])", "2");
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    EXPECT_EQ(QOVAchannelStartJobs("tcp_relay", 9), ORVE__DONE) << "a channel that was not held";
    EXPECT_TRUE(peer_->datagrams().empty());
}

} // namespace
