// Handing a message back unchanged in job-controller mode: the file keeps its name and bytes,
// and the job-controller test double receives the release request, unless the caller asked
// for no release.
#include "net/jbc_support.h"

#include "config/master.h"
#include "core/vstring.h"
#include "queue/qu_reader.h"

#include <orve/os_environment.h>

#include <filesystem>

namespace {

// Runs one queued message file through open and hand-back twice, first with no flags and then with
// QU_KILL_NO_RELEASE, and checks the file on disk and the requests that reached the test peer.
// SetUp points the queue prefix and the process-wide master table at this test's own directory and
// record, and TearDown puts the globals back.
class ReleaseTest : public jbc_test::JbcTest {
  protected:
    void SetUp() override {
        JbcTest::SetUp();
        queue_ = dir_ + "/queue/";
        std::filesystem::create_directories(queue_ + "tcp_local");
        // The fixture's own queue prefix is replaced by the test's directory.
        write_tailor({"ORVE_TABLE=" + dir_ + "/", "ORVE_QUEUE=" + queue_});
        drop_tailor();
        master_.dequeue_map = 1;
        master_.block_size = 1024;
        // The table pointer and the cache mode are globals shared with other tests, so their old
        // values are kept here for TearDown.
        saved_master_ = mm_master_table;
        mm_master_table = &master_;
        saved_mode_ = os_environment.queue_cache_mode;
    }
    void TearDown() override {
        // The context is ended first, while the mode and master record it ran under are still in
        // place.
        quc_deend(&qc_);
        os_environment.queue_cache_mode = saved_mode_;
        mm_master_table = saved_master_;
        JbcTest::TearDown();
    }
    std::string queue_;
    mm_master_record master_{};
    mm_master_record *saved_master_ = nullptr;
    int32_t saved_mode_ = 0;
    qu_context *qc_ = nullptr;
};

TEST_F(ReleaseTest, HandedBackFileIsReleasedUnlessAskedNotTo) {
    jbc_test::jbc_peer peer(dir_, "k", R"([{"match": "o:", "times": 2, "reply": ["o\n"]}])");
    ASSERT_TRUE(peer.ok());
    config(peer.port, "k");
    os_environment.queue_cache_mode = 2;
    char channel[QU_CHANNEL_LEN];
    std::memset(channel, ' ', sizeof channel);
    quc_deinit(&qc_, channel);
    const std::string bytes = "m;a@b\r\nx@y\r\n\x01\x02M\r\nSubject: s\r\n\r\n\x01\x02M\r\n";
    for (int32_t flags : {0, QU_KILL_NO_RELEASE}) {
        const std::string p = queue_ + "tcp_local/ZZ00000000RL1.00";
        orve_test::write_file(p, bytes);
        vstring f{}, ret{}, envid{};
        orve::cs_sets(&f, p.c_str());
        ASSERT_EQ(quc_rinit(qc_, &f, &ret, &envid), RP_OK);
        EXPECT_EQ(quc_rkill(qc_, flags), RP_OK);
        EXPECT_EQ(orve_test::read_file(p), bytes) << "the file keeps its name and content";
        if (flags == 0) {
            EXPECT_EQ(peer.requests_after(1), (std::vector<std::string>{"o:ZZ00000000RL1.00"}));
        } else {
            // The peer lives through both passes, so the single request counted here is the one
            // from the first pass.
            EXPECT_EQ(peer.requests().size(), 1u) << "no release was asked for";
        }
    }
}

} // namespace
