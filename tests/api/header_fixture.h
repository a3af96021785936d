/* header_fixture.h - the dequeue road for the header and return calls: messages put straight
 * into a channel's queue as queue files (so their header is exactly as written), or enqueued
 * through the calls; a dequeue handle of one channel; the text lines of the open message.
 */
#ifndef ORVE_TEST_API_HEADER_FIXTURE_H
#define ORVE_TEST_API_HEADER_FIXTURE_H

#include "api_fixture.h"
#include "support/orve_test.h"

#include <orve/qova.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <filesystem>
#include <string>
#include <vector>

namespace api_test {

inline std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

class HeaderRoadTest : public ApiTest {
  protected:
    void SetUp() override {
        ApiTest::SetUp();
        ASSERT_EQ(QOVAinitialize(0), ORVE__OK) << text(mm_global_reply.rp_line);
    }
    void TearDown() override {
        if (dq_.really_is_void != nullptr) QOVAdequeueEnd(&dq_);
        ApiTest::TearDown();
    }
    // A queue file of `channel` from amy@local.example to bob@relay.example whose header and
    // body are `header` and `body` (lines ended by LF; stored with CR LF).
    void queue_file(const std::string &channel, const std::string &header, const std::string &body,
                    const std::string &from = "amy@local.example") {
        auto crlf = [](const std::string &t) {
            std::string out;
            for (char c : t) {
                if (c == '\n') out += '\r';
                out += c;
            }
            return out;
        };
        const std::string boundary = "\x01\x02" "Boundary_(ID_fixture)\r\n";
        // A death test's child that exits through the library may have removed the queue root.
        std::filesystem::create_directories(queue_ + "/" + channel);
        const std::string name = queue_ + "/" + channel + "/ZZ" + std::to_string(100000000 + ++serial_) + "A.00";
        orve_test::write_file(name, "t;1700000000\r\np;3\r\nc;tcp_local\r\nn;h\r\nh;<" +
                                        std::to_string(serial_) + "@local.example>\r\nm;" + from +
                                        "\r\nbob@relay.example\r\n" + boundary + crlf(header) +
                                        "\r\n" + crlf(body) + boundary);
    }
    // Starts the dequeue of `channel` and opens its next message; its recipients are read.
    int32_t open_next(const std::string &channel = "tcp_relay") {
        setenv("QOVA_CHANNEL", channel.c_str(), 1);
        if (dq_.really_is_void == nullptr) {
            const int32_t s = QOVAdequeueInitialize(&dq_);
            if (s != ORVE__OK) return s;
        }
        char file[300], from[300], adr[300];
        int32_t fl = 299, frl = 299;
        const int32_t s = QOVAgetMessage(&dq_, file, &fl, from, &frl);
        if (s != ORVE__OK) return s;
        from_.assign(from, static_cast<size_t>(frl));
        int32_t al = 299;
        while (QOVAgetRecipient(&dq_, adr, &al, nullptr, nullptr) == ORVE__OK) al = 299;
        return s;
    }
    // The remaining text lines of the open message, without line ends.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        char line[1100];
        int32_t len = 1099;
        while (QOVAreadLine(&dq_, line, &len) == ORVE__OK) {
            out.emplace_back(line, static_cast<size_t>(len));
            len = 1099;
        }
        return out;
    }
    void end_message() {
        ASSERT_EQ(QOVAdequeueMessageEnd(&dq_, 0, nullptr, 0), ORVE__OK);
    }
    void end_dequeue() {
        if (dq_.really_is_void != nullptr) {
            ASSERT_EQ(QOVAdequeueEnd(&dq_), ORVE__OK);
        }
    }

    QOVA_dq dq_{};
    std::string from_;
    int serial_ = 0;
};

} // namespace api_test

#endif
