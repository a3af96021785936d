// 8-bit mail on the road to a far end that offers no 8BITMIME: the message comes in to the
// library's server with BODY=8BITMIME, waits in the queue of tcp_relay, and the client carries
// it to an aiosmtpd peer that leaves 8BITMIME out of its EHLO reply and keeps the DATA bytes as
// they came. Every byte that arrives is below 128, and Python's email package reads from the
// arrival what it reads from the message as sent: the part tree, each leaf's decoded payload
// byte for byte, the parameters, file names and display names.
#include "road_fixture.h"

#include "support/mail_meaning.h"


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
            {"/usr/bin/python3", std::string(ORVE_FIXTURES) + "/../peers/capture_peer.py"}, {arrived_, "--7bit"},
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
        return orve_test::mail_meaning(bytes, suite_ + "/" + name);
    }

    std::string arrived_;
    pid_t peer_pid_ = -1;
};

using orve_test::crlf;
using orve_test::seven_bit;

// A display name of 120 characters, most of its words 8-bit.
const std::string name_120 =
    "Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m-Bj\xc3\xb8rnsd\xc3\xb3ttir von \xc3\x9c" "bermann-\xc3\x87" "elik und "
    "S\xc3\xb8ren Kierkeg\xc3\xa5rd-\xc3\x86" "bel\xc3\xb8 de la Pe\xc3\xb1" "a y Mu\xc3\xb1oz-Ib\xc3\xa1\xc3\xb1" "ez van "
    "der Weijd\xc3\xa9n-\xc3\x98rsted";

struct road_row {
    const char *what;
    std::string message;           // lines end in LF; sent with CR LF
    std::vector<std::string> read; // lines the reader must take from the message as sent
};

// Bodies of the five unknown encodings (as application/octet-stream to a reader: their bytes
// are the payload), at the top and inside a multipart; 8-bit parameters, one long enough for
// RFC 2231 sections; 8-bit display names, quoted, with a comma, in a group and in a comment,
// and one of 120 characters.
const std::vector<road_row> &road_rows() {
    static const std::vector<road_row> rows = {
        {"8-bit at the top",
         "From: amy@local.example\nTo: bob@relay.example\nSubject: row 1\nMIME-Version: 1.0\n"
         "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8-bit\n\n"
         "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\n  two blanks at the end  \n",
         {"D 4772c3bcc39f6520617573204bc3b66c6e0d0a202074776f20626c616e6b732061742074686520656e6420200d0a"}},
        {"7-bit in a multipart",
         "From: amy@local.example\nTo: bob@relay.example\nSubject: row 2\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"b2\"\n\n--b2\n"
         "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 7-bit\n\n"
         "d\xc3\xa9j\xc3\xa0 vu\n\n--b2\nContent-Type: text/plain\n\nascii part\n--b2--\n",
         {"D 64c3a96ac3a02076750d0a", "D 61736369692070617274"}},
        {"plain in a multipart, Latin-1 bytes",
         "From: amy@local.example\nTo: bob@relay.example\nSubject: row 3\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"b3\"\n\n--b3\n"
         "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: plain\n\n"
         "caf\xe9\n--b3--\n",
         {"D 636166e9"}},
        {"8 bit in a multipart/alternative",
         "From: amy@local.example\nTo: bob@relay.example\nSubject: row 4\nMIME-Version: 1.0\n"
         "Content-Type: multipart/alternative; boundary=\"b4\"\n\n--b4\n"
         "Content-Type: text/plain; charset=utf-8\n\nK\xc3\xb6ln\n--b4\n"
         "Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: 8 bit\n\n"
         "<p>K\xc3\xb6ln</p>\n--b4--\n",
         {"D 4bc3b66c6e", "D 3c703e4bc3b66c6e3c2f703e"}},
        {"6bit at the top, an attachment",
         "From: amy@local.example\nTo: bob@relay.example\nSubject: row 5\nMIME-Version: 1.0\n"
         "Content-Type: application/octet-stream\nContent-Transfer-Encoding: 6bit\n\n"
         "\x01\x80\xff\xfe data\n",
         {"D 0180fffe20646174610d0a"}},
        {"8-bit parameters",
         "From: amy@local.example\nTo: bob@relay.example\nSubject: row 6\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"b6\"\n\n--b6\n"
         "Content-Type: text/plain; charset=us-ascii\n\nsee the attachment\n--b6\n"
         "Content-Type: application/pdf; name=\"r\xc3\xa9sum\xc3\xa9.pdf\"\n"
         "Content-Disposition: attachment; filename=\"r\xc3\xa9sum\xc3\xa9.pdf\"\n"
         "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n--b6\n"
         "Content-Type: text/plain; charset=utf-8; name=\"Pr\xc3\xbc" "fungsergebnisse f\xc3\xbcr das "
         "Wintersemester \xc3\x9c" "bersicht.txt\"\nContent-Disposition: inline; filename=\"\xc3\x9c" "bersicht.txt\"\n"
         "Content-Transfer-Encoding: base64\n\nYQ==\n--b6--\n",
         {"A name r\xc3\xa9sum\xc3\xa9.pdf", "N attachment r\xc3\xa9sum\xc3\xa9.pdf",
          "A name Pr\xc3\xbc" "fungsergebnisse f\xc3\xbcr das Wintersemester \xc3\x9c" "bersicht.txt",
          "N inline \xc3\x9c" "bersicht.txt"}},
        {"8-bit display names",
         "From: \"J\xc3\xb6hn D\xc5\x93\" <amy@local.example>\n"
         "To: B\xc3\xb8" "b <bob@relay.example>, \"Smith, J\xc3\xb6\" <jo@relay.example>,\n"
         " Friends: Zo\xc3\xab <zoe@relay.example>;\n"
         "Cc: ann@relay.example (Ann \xc3\x85str\xc3\xb6m)\n"
         "Subject: row 7\n\nHello Bob.\n",
         {"H From J\xc3\xb6hn D\xc5\x93 amy@local.example", "H To B\xc3\xb8" "b bob@relay.example",
          "H To Smith, J\xc3\xb6 jo@relay.example", "H To Zo\xc3\xab zoe@relay.example"}},
        // Longer than one encoded word; and RFC 2047's phrase specials beside 8-bit bytes.
        {"a 120-character display name",
         "From: \"" + name_120 + "\" <amy@local.example>\n"
         "To: \"J\xc3\xb6#1 $5 50%\xc3\xa4&B x^2\xc3\xb6 `q` {c}\xc3\xbc a|b ~t back\\\\slash\" <bob@relay.example>\n"
         "Subject: row 8\n\nHello.\n",
         {"H From " + name_120 + " amy@local.example",
          "H To J\xc3\xb6#1 $5 50%\xc3\xa4&B x^2\xc3\xb6 `q` {c}\xc3\xbc a|b ~t back\\slash bob@relay.example"}},
    };
    return rows;
}

TEST_F(SevenBitRoadTest, EightBitArrivesAs7BitAndReadsAsSent) {
    int n = 0;
    for (const road_row &r : road_rows()) {
        SCOPED_TRACE(r.what);
        const std::string message = crlf(r.message);
        ASSERT_EQ(submit(message).substr(0, 4), "250 ");
        deliver();
        const std::string got = arrival(++n);
        ASSERT_FALSE(got.empty()) << "nothing arrived";
        EXPECT_EQ(orve_test::read_file(arrived_ + "/" + std::to_string(n) + ".env").find("BODY=8BITMIME"),
                  std::string::npos);
        EXPECT_TRUE(seven_bit(got)) << got;
        EXPECT_LE(orve_test::longest_encoded_word(got), 75u) << got;
        EXPECT_LE(orve_test::longest_line_with_a_word(got), 80u) << got; // the header line length
        const std::string sent = meaning(message, "sent.eml");
        EXPECT_EQ(meaning(got, "got.eml"), sent) << got;
        for (const std::string &line : r.read) EXPECT_NE(sent.find(line + "\n"), std::string::npos) << sent;
    }
    EXPECT_TRUE(queued("tcp_relay").empty());
}

} // namespace
