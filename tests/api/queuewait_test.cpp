// Job-controller host mode of the dequeue calls, against the Python double of the controller.
#include "api_fixture.h"
#include "net/jbc.h"
#include "net/jbc_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

class QueueWaitTest : public api_test::ApiTest {
  protected:
    // The library is initialised before any test calls serve, so these tests depend on
    // job_controller.cnf being read later, when the controller is needed. A test that changes
    // option.dat has to initialise again.
    void SetUp() override {
        ApiTest::SetUp();
        orve_test::install_fast_sleep();
        FAT_WellDone();
        ASSERT_EQ(QOVAinitialize(1), ORVE__OK);
        setenv("QOVA_CHANNEL", "tcp_relay", 1);
    }
    // The handle is ended while the peer can still answer, since ending it may send the controller
    // a request.
    void TearDown() override {
        if (dq_.really_is_void != nullptr) QOVAdequeueEnd(&dq_);
        FAT_WellDone();
        peer_.reset();
        ApiTest::TearDown();
    }
    // Rules as JSON text: every line that begins with a match gets its reply.
    void serve(const std::string &rules) {
        peer_ = std::make_unique<jbc_test::jbc_peer>(dir_, "k", rules);
        ASSERT_TRUE(peer_->ok());
        file("job_controller.cnf", "tcp_port=" + std::to_string(peer_->port) + "\nsecret=k\ntimeout=5\n");
    }
    // Counts the requests the peer has received so far that begin with the prefix. Searching
    // backwards from position 0 can match only at the start of a line.
    int count(const std::string &prefix) const {
        const std::vector<std::string> r = peer_->requests();
        return static_cast<int>(std::count_if(r.begin(), r.end(), [&](const std::string &l) {
            return l.rfind(prefix, 0) == 0;
        }));
    }
    std::unique_ptr<jbc_test::jbc_peer> peer_;
    QOVA_dq dq_{};
};

TEST_F(QueueWaitTest, NoMessagesEndsTheDequeue) {
    serve(R"([{"match": "G:", "reply": "G:mx.example:0:N:1\n"},
              {"match": "E:", "reply": "E\n"}])");
    // Both start at 7 so that the zeros checked below must have been written by the call.
    int32_t flags = 7, n = 7;
    EXPECT_EQ(QOVAqueueWait(&dq_, &flags, &n, nullptr, 0, 0, 0), ORVE__EOF);
    EXPECT_EQ(dq_.really_is_void, nullptr);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(QOVAqueueWait(nullptr, &flags, &n, nullptr, 0, 0, 0), ORVE__BADCONTEXT);
}

TEST_F(QueueWaitTest, MoreHostsSetTheFlagAndAFileThatNeverOpensEndsTheHost) {
    // The M in the first reply is what sets the caller's flag, and the 2 before it is the message
    // count. The F: rule has no limit, so the same file name, for which no file was created, is
    // offered on every request.
    serve(R"([{"match": "G:", "reply": "G:mx.example:2:M:1\n"},
              {"match": "F:", "reply": "f:7:ZZmissing.00:N:1:root:1:99:10:20:30:40\n"},
              {"match": "o:", "reply": "o\n"},
              {"match": "E:", "reply": "E\n"}])");
    int32_t flags = 0, n = 0;
    ASSERT_EQ(QOVAqueueWait(&dq_, &flags, &n, "tcp_relay", 9, 5, 1), ORVE__OK);
    EXPECT_EQ(flags, 1);
    EXPECT_EQ(n, 2);
    char file[300], from[300];
    int32_t fl = 299, frl = 299;
    // The controller offers the same file again and again: the second offer ends the host.
    EXPECT_EQ(QOVAgetMessage(&dq_, file, &fl, from, &frl), ORVE__EOF);
    EXPECT_EQ(dq_.really_is_void, nullptr);
    EXPECT_EQ(count("F:"), 2);
    // Together with the two F: requests this fixes the exchange: offer, give back, offer, give
    // back, stop. A missing file therefore cannot keep the dequeue in an endless loop.
    EXPECT_EQ(count("o:"), 2) << "each offer is given back";
    EXPECT_EQ(count("E:"), 0) << "as at the end of the host's queue";
}

TEST_F(QueueWaitTest, AnAnswerOtherThanTheEndReleasesTheHost) {
    // Z is neither a file (f:) nor the end of the queue (F), so the dequeue cannot go on. The host
    // is then released with one E: request, which the missing-file case does not send.
    serve(R"([{"match": "G:", "reply": "G:mx.example:2:N:1\n"},
              {"match": "F:", "reply": "Z\n"},
              {"match": "E:", "reply": "E\n"}])");
    int32_t flags = 5, n = 0;
    ASSERT_EQ(QOVAqueueWait(&dq_, &flags, &n, nullptr, 0, 0, 0), ORVE__OK);
    EXPECT_EQ(flags, 5) << "no FAT_MORE: the caller's flags are left alone";
    char file[300], from[300];
    int32_t fl = 299, frl = 299;
    EXPECT_EQ(QOVAgetMessage(&dq_, file, &fl, from, &frl), ORVE__NOCHANNEL);
    EXPECT_EQ(dq_.really_is_void, nullptr);
    EXPECT_EQ(count("E:"), 1);
}

TEST_F(QueueWaitTest, TheGetFirstLineCarriesTheBoundedArguments) {
    serve(R"([{"match": "G:", "reply": "G:mx.example:3:N:1\n"},
              {"match": "E:", "reply": "E\n"}])");
    int32_t flags = 5, n = 0;
    // 9 characters and 31 more make 40. The request carries the first 32, that is tcp_relay and 23
    // of the x's; the overlong name is cut here, not refused as QOVAchannelStartJobs does.
    const std::string forty = "tcp_relay" + std::string(31, 'x');
    ASSERT_EQ(QOVAqueueWait(&dq_, &flags, &n, forty.data(), 40, -5, 0), ORVE__OK);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(flags, 5) << "a count without FAT_MORE leaves the flags";
    const std::vector<std::string> r = peer_->requests();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0], "G:" + forty.substr(0, 32) + ":0:N") << "the channel cut to 32, the wait to 0";
}

TEST_F(QueueWaitTest, AnUnreachableControllerEndsTheHandle) {
    // The peer closes the connection instead of replying. On this failure flags and count are both
    // zeroed, whereas a successful call without more hosts leaves the flags alone.
    serve(R"([{"match": "G:", "close": true}])");
    int32_t flags = 5, n = 5;
    EXPECT_EQ(QOVAqueueWait(&dq_, &flags, &n, nullptr, 0, 0, 0), ORVE__NET);
    EXPECT_EQ(dq_.really_is_void, nullptr);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(n, 0);
}

TEST_F(QueueWaitTest, TwoMessagesThenTheEndOfTheHost) {
    const std::string relay = queue_ + "/tcp_relay";
    for (const char *name : {"ZZone.00", "ZZtwo.00"})
        orve_test::write_file(relay + "/" + name, "m;a@b\r\nx@y\r\n\x01\x02M\r\nbody\r\n\x01\x02M\r\n");
    // The empty match stands last because it fits every request. It gives D to whatever the
    // earlier rules do not cover, such as the requests caused by deferring the messages.
    serve(R"([{"match": "G:", "reply": "G:mx.example:2:N:1\n"},
              {"match": "F:", "times": 1, "reply": "f:-1:ZZone.00:N:1:root:1:10:0:0:0:0\n"},
              {"match": "F:", "times": 1, "reply": "f:-1:ZZtwo.00:N:1:root:1:10:0:0:0:0\n"},
              {"match": "F:", "reply": "F\n"},
              {"match": "", "reply": "D\n"}])");
    int32_t flags = 0, n = 0;
    ASSERT_EQ(QOVAqueueWait(&dq_, &flags, &n, nullptr, 0, 0, 0), ORVE__OK);
    char file[300], from[300];
    for (const char *name : {"ZZone.00", "ZZtwo.00"}) {
        int32_t fl = 299, frl = 299;
        ASSERT_EQ(QOVAgetMessage(&dq_, file, &fl, from, &frl), ORVE__OK) << name;
        EXPECT_EQ(std::string(file, fl), relay + "/" + name);
        EXPECT_EQ(std::string(from, frl), "a@b");
        // Every message gets its outcome before the next one is asked for, so the loop leaves no
        // message open when the end of the queue is read.
        ASSERT_EQ(QOVAdeferMessage(&dq_, 0, nullptr, 0), ORVE__OK);
    }
    int32_t fl = 299, frl = 299;
    EXPECT_EQ(QOVAgetMessage(&dq_, file, &fl, from, &frl), ORVE__EOF);
    EXPECT_EQ(dq_.really_is_void, nullptr) << "the end of the host's queue ends the handle";
}

TEST_F(QueueWaitTest, ABusyFileIsNotOpened) {
    const std::string relay = queue_ + "/tcp_relay";
    orve_test::write_file(relay + "/ZZbusy.00", "m;a@b\r\nx@y\r\n\x01\x02M\r\nbody\r\n\x01\x02M\r\n");
    serve(R"([{"match": "O:", "reply": "O:-1:ZZbusy.00:I:1:root:1:10:0:0:0:0\n"}])");
    // SetUp has already initialised the library, so a changed cache mode takes effect only after
    // closing it and initialising again.
    QOVAdone();
    file("option.dat", "QUEUE_CACHE_MODE=2\n");
    ASSERT_EQ(QOVAinitialize(1), ORVE__OK);
    ASSERT_EQ(QOVAdequeueInitialize(&dq_), ORVE__OK);
    const std::string path = relay + "/ZZbusy.00";
    char from[300];
    int32_t frl = 299;
    EXPECT_EQ(QOVAgetMessageAccess(&dq_, path.data(), static_cast<int32_t>(path.size()), from, &frl), ORVE__AGN);
    EXPECT_EQ(count("O:"), 1);
    // Deleting asks the controller too, which is the second O: request. The refusal must come
    // before the file is touched, hence the check that it still exists.
    EXPECT_EQ(QOVAmessageDelete(path.data(), static_cast<int32_t>(path.size())), ORVE__AGN)
        << "a file another process delivers is not removed under it";
    EXPECT_EQ(count("O:"), 2);
    EXPECT_TRUE(std::filesystem::exists(path));
}

} // namespace
