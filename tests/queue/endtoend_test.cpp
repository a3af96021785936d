// A message through the whole road: written by the submission and its completion with two
// stored reasons, read back by the queue reader (reasons in order), deferred with a reason,
// read again under its counted name (three reasons now), then ended; the log sees the
// enqueue, the deferral and the delivery.
#include "../complete/complete_fixture.h"
#include "ending_fixture.h"

#include "complete/complete.h"

namespace {

class RoadTest : public complete_test::CompleteTest {
  protected:
    void SetUp() override {
        CompleteTest::SetUp();
        master_->dequeue_map = 1;
        for (int16_t c : {complete_test::LOCAL, complete_test::TCP}) chan(c).logging = 1;
        queue_test::log_records().clear();
        queue_test::cache_calls().clear();
        static const log_routines lr = {queue_test::record_log, nullptr, nullptr};
        log_set_routines(&lr);
    }
    void TearDown() override {
        quc_deend(&qc_);
        os_set_jbc_routines(nullptr);
        log_set_routines(nullptr);
        CompleteTest::TearDown();
    }
    std::vector<std::pair<std::string, std::string>> read_to_reasons(const std::string &path) {
        vstring f = queue_test::vs(path), ret{}, envid{};
        EXPECT_EQ(quc_rinit(qc_, &f, &ret, &envid), RP_OK);
        bigvstring line{};
        while (quc_rtxt(qc_, &line) == RP_OK) {
        }
        std::vector<std::pair<std::string, std::string>> out;
        vstring when{};
        bigvstring why{};
        rp_replyval r;
        while ((r = quc_rreason(qc_, &when, &why)) == RP_OK && out.size() < 10)
            out.emplace_back(complete_test::vtext(when), std::string(why.body, why.length));
        EXPECT_EQ(r, QU_END_OF_DATA);
        return out;
    }
    qu_context *qc_ = nullptr;
};

TEST_F(RoadTest, EnqueueDeferDequeueEnd) {
    add(complete_test::TCP, "amy@x.example");
    // The queue-file writer queues the enqueue ('E') entry of each recipient it writes.
    vstring when = queue_test::vs("12-Dec-2026 10:00:00");
    bigvstring why{};
    orve::cs_sets(&why, "host said no");
    mmc_wreason(ctx_, &when, &why);
    when = queue_test::vs("13-Dec-2026 11:00:00");
    orve::cs_sets(&why, "first line\nsecond line");
    mmc_wreason(ctx_, &when, &why);
    text("Subject: road\r\n\r\nbody\r\n");
    ASSERT_EQ(mmc_wtend(ctx_), 9);
    const auto written = files(complete_test::TCP);
    ASSERT_EQ(written.size(), 1u);

    char channel[QU_CHANNEL_LEN];
    std::memset(channel, ' ', sizeof channel);
    quc_deinit(&qc_, channel);
    using R = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(read_to_reasons(written[0]),
              (R{{"12-Dec-2026 10:00:00", "host said no\n"}, {"13-Dec-2026 11:00:00", "first line\nsecond line\n"}}));

    // Deferred with a reason: the cache is told through the job controller's routines.
    static const os_jbc_routines jr = {nullptr, nullptr, queue_test::record_delete, queue_test::record_reschedule,
                                       nullptr, nullptr};
    os_set_jbc_routines(&jr);
    os_environment.queue_cache_mode = 2;
    orve::cs_sets(&why, "connection refused");
    ASSERT_EQ(quc_wreason(qc_, &why), RP_OK);
    const auto renamed = files(complete_test::TCP);
    ASSERT_EQ(renamed.size(), 1u);
    const std::string name = renamed[0].substr(renamed[0].rfind('/') + 1);
    EXPECT_EQ(name.substr(0, 2), "ZY");
    ASSERT_EQ(queue_test::cache_calls().size(), 1u);
    EXPECT_EQ(queue_test::cache_calls()[0].new_name, renamed[0]);

    const R reasons = read_to_reasons(renamed[0]);
    ASSERT_EQ(reasons.size(), 3u);
    EXPECT_EQ(reasons[2].second, "connection refused\n");
    EXPECT_EQ(qc_->qu_retries, 1);
    ASSERT_EQ(quc_rend(qc_), RP_OK);
    EXPECT_TRUE(files(complete_test::TCP).empty());

    std::string letters;
    for (const auto &l : queue_test::log_records()) letters += l.action;
    EXPECT_EQ(letters, "EQD");
    os_environment.queue_cache_mode = 1;
}

} // namespace
