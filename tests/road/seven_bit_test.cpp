// 8-bit mail on the road to a far end that offers no 8BITMIME: the message comes in to the
// library's server with BODY=8BITMIME, waits in the queue of tcp_relay, and the client carries
// it to an aiosmtpd peer that leaves 8BITMIME out of its EHLO reply and keeps the DATA bytes as
// they came. Every byte that arrives is below 128, and Python's email package reads from the
// arrival what it reads from the message as sent: the part tree, each leaf's decoded payload
// byte for byte, the parameters, file names and display names.
#include "road_fixture.h"

#include <algorithm>

namespace {

using road_test::raw_client;
using road_test::RoadTest;

class SevenBitRoadTest : public RoadTest {
  protected:
    void SetUp() override {
        RoadTest::SetUp();
        if (IsSkipped()) return;
        std::string out;
        if (orve_test::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}, &out) != 0)
            GTEST_SKIP() << "no aiosmtpd";
        arrived_ = suite_ + "/arrived";
        std::filesystem::create_directories(arrived_);
        chmod(arrived_.c_str(), 0777);
        peer_pid_ = orve_test::start_ready_peer(
            {"/usr/bin/python3", std::string(ORVE_FIXTURES) + "/../peers/seven_bit_peer.py"}, {arrived_},
            suite_ + "/peer.log", &sink_port_);
        ASSERT_GT(peer_pid_, 0) << orve_test::read_file(suite_ + "/peer.log");
    }
    void TearDown() override {
        if (peer_pid_ > 0) orve_test::stop_process(peer_pid_);
        RoadTest::TearDown();
    }

    // The message (lines ending in CR LF) sent to the library's server with BODY=8BITMIME; the
    // reply to its end.
    std::string submit(const std::string &message) {
        orve_test::smtp_listener listener(server_, &inbound_);
        raw_client c(listener.port());
        std::string last;
        auto step = [&](const std::string &command) {
            c.send(command);
            last = c.reply();
            return last;
        };
        c.reply();
        step("EHLO client.example\r\n");
        step("MAIL FROM:<amy@local.example> BODY=8BITMIME\r\n");
        step("RCPT TO:<bob@relay.example>\r\n");
        step("DATA\r\n");
        std::string stuffed;
        for (size_t at = 0; at < message.size();) {
            size_t end = message.find('\n', at);
            end = end == std::string::npos ? message.size() : end + 1;
            if (message[at] == '.') stuffed += '.';
            stuffed.append(message, at, end - at);
            at = end;
        }
        step(stuffed + ".\r\n");
        c.send("QUIT\r\n");
        c.until_closed(5000);
        listener.stop();
        return last;
    }

    // The n-th message the peer kept (1-based), "" when it has not come.
    std::string arrival(int n) const {
        const std::string file = arrived_ + "/" + std::to_string(n) + ".eml";
        orve_test::wait_until([&] { return std::filesystem::exists(file); }, 5000);
        return orve_test::read_file(file);
    }

    // What Python's email package reads from the message bytes.
    std::string meaning(const std::string &bytes, const std::string &name) {
        const std::string file = suite_ + "/" + name;
        orve_test::write_file(file, bytes);
        std::string out;
        EXPECT_EQ(orve_test::run_command(
                      {"/usr/bin/python3", std::string(ORVE_FIXTURES) + "/../peers/mail_meaning.py", file}, &out),
                  0)
            << out;
        return out;
    }

    std::string arrived_;
    pid_t peer_pid_ = -1;
};

std::string crlf(const std::string &lf) {
    std::string s;
    for (char c : lf) {
        if (c == '\n') s += '\r';
        s += c;
    }
    return s;
}

bool seven_bit(const std::string &s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

TEST_F(SevenBitRoadTest, Experiment) {
    const std::string message = crlf(
        "From: \"J\xc3\xb6hn D\xc5\x93\" <amy@local.example>\n"
        "To: B\xc3\xb8" "b <bob@relay.example>\n"
        "Subject: gr\xc3\xbc\xc3\x9f" "e\n"
        "MIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\n"
        "\n"
        "--b1\n"
        "Content-Type: text/plain; charset=utf-8\n"
        "Content-Transfer-Encoding: 8-bit\n"
        "\n"
        "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\n"
        "--b1\n"
        "Content-Type: application/pdf; name=\"r\xc3\xa9sum\xc3\xa9.pdf\"\n"
        "Content-Disposition: attachment; filename=\"r\xc3\xa9sum\xc3\xa9.pdf\"\n"
        "Content-Transfer-Encoding: base64\n"
        "\n"
        "JVBERi0xLjQK\n"
        "--b1--\n");
    EXPECT_EQ(submit(message).substr(0, 3), "250");
    deliver();
    const std::string got = arrival(1);
    std::printf("%s\n----\n%s\n", got.c_str(), orve_test::read_file(arrived_ + "/1.mail").c_str());
    EXPECT_TRUE(seven_bit(got));
    EXPECT_EQ(meaning(got, "got.eml"), meaning(message, "sent.eml"));
}

} // namespace
