// The message text over the road: a raw SMTP client sends to the library's server, the queue of
// tcp_relay holds the message, and the library's client delivers it to a peer that keeps the
// bytes it received (tests/peers/capture_peer.py). Over-long lines keep every byte and the
// header keeps its fields; a header past its line limit is refused before the 250; the 8-bit
// mark of a first body line reaches the queue file, the notice and a 7-bit peer.
#include "road_fixture.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace {

using road_test::raw_client;
using road_test::RoadTest;

const std::string PEERS = std::string(ORVE_FIXTURES) + "/../peers/";

// The fields of a message's header, each unfolded (every CR LF that a blank or tab follows is
// removed, RFC 5322 2.2.3), in order; and its body.
struct parsed {
    std::vector<std::string> fields;
    std::string body;
    bool whole = false; // the header ended with an empty line
    std::string field(const std::string &label) const {
        for (const std::string &f : fields)
            if (f.size() > label.size() && f.compare(0, label.size() + 1, label + ":") == 0) return f.substr(label.size() + 1);
        return "\x01 none";
    }
};

parsed parse(const std::string &m) {
    parsed p;
    const size_t end = m.find("\r\n\r\n");
    p.whole = end != std::string::npos;
    const std::string head = p.whole ? m.substr(0, end + 2) : m;
    p.body = p.whole ? m.substr(end + 4) : "";
    for (size_t at = 0; at < head.size();) {
        size_t e = head.find("\r\n", at);
        if (e == std::string::npos) e = head.size();
        const std::string line = head.substr(at, e - at);
        if (!p.fields.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t'))
            p.fields.back() += line;
        else
            p.fields.push_back(line);
        at = e + 2;
    }
    return p;
}

// The text with every line break that a blank follows removed: the lines a wrapping channel
// made of one.
std::string unwrapped(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, 3, "\r\n ") == 0) {
            ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

size_t longest_line(const std::string &s) {
    size_t longest = 0;
    for (size_t at = 0; at < s.size();) {
        size_t e = s.find("\r\n", at);
        if (e == std::string::npos) e = s.size();
        longest = std::max(longest, e - at);
        at = e + 2;
    }
    return longest;
}

// Words of the given length in all, single blanks between them.
std::string words(size_t length, char seed) {
    std::string s;
    for (size_t i = 0; s.size() < length; ++i) {
        if (!s.empty()) s += ' ';
        s += std::string(3 + i % 7, static_cast<char>(seed + i % 20));
    }
    s.resize(length);
    if (s.back() == ' ') s.back() = 'z';
    return s;
}

// What Python's email package reads in a message file (tests/peers/message_lines.py).
std::string python_reads(const std::string &file) {
    FILE *p = popen(("/usr/bin/python3 " + PEERS + "message_lines.py " + file).c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

std::string hex_of(const std::string &s) {
    std::string h;
    char b[3];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x", c);
        h += b;
    }
    return h;
}

class RoadTextTest : public RoadTest {
  protected:
    void TearDown() override {
        if (peer_pid_ > 0) orve_test::stop_process(peer_pid_);
        RoadTest::TearDown();
    }
    // The capturing peer on a free port, as the far end of tcp_relay.
    bool start_capture(bool seven_bit, const std::vector<std::string> &replies = {}) {
        if (peer_pid_ > 0) orve_test::stop_process(peer_pid_);
        captures_ = suite_ + "/captured";
        std::filesystem::create_directories(captures_);
        std::vector<std::string> arguments = {captures_};
        if (seven_bit) arguments.push_back("--7bit");
        arguments.insert(arguments.end(), replies.begin(), replies.end());
        peer_pid_ = orve_test::start_ready_peer({"/usr/bin/python3", PEERS + "capture_peer.py"}, arguments,
                                                suite_ + "/peer.out", &sink_port_);
        return peer_pid_ > 0;
    }
    // The bytes of the n-th message the peer kept, "" when it has none.
    std::string captured(int n) const {
        const std::string base = captures_ + "/" + std::to_string(n);
        orve_test::wait_until([&] { return std::filesystem::exists(base + ".env"); }, 5000);
        return orve_test::read_file(base + ".eml");
    }
    // One SMTP session to the library's server: amy@local.example to the recipients, with the
    // MAIL parameters, each text in turn (dot-stuffed here); the reply to each text's end.
    std::vector<std::string> submit(const std::vector<std::string> &texts, const std::string &parameters = "",
                                    const std::vector<std::string> &to = {"bob@relay.example"}) {
        orve_test::smtp_listener listener(server_, &inbound_);
        raw_client c(listener.port());
        std::vector<std::string> replies;
        EXPECT_EQ(c.reply().substr(0, 4), "220 ");
        c.send("EHLO client.example\r\n");
        EXPECT_EQ(c.reply().substr(0, 3), "250");
        for (const std::string &text : texts) {
            c.send("MAIL FROM:<amy@local.example>" + parameters + "\r\n");
            EXPECT_EQ(c.reply().substr(0, 3), "250");
            for (const std::string &r : to) {
                c.send("RCPT TO:<" + r + ">\r\n");
                EXPECT_EQ(c.reply().substr(0, 3), "250");
            }
            c.send("DATA\r\n");
            EXPECT_EQ(c.reply().substr(0, 3), "354");
            std::string stuffed;
            for (size_t at = 0; at < text.size();) {
                size_t e = text.find("\r\n", at);
                e = e == std::string::npos ? text.size() : e + 2;
                if (text[at] == '.') stuffed += '.';
                stuffed += text.substr(at, e - at);
                at = e;
            }
            c.send(stuffed + ".\r\n");
            replies.push_back(c.reply(20000));
        }
        c.send("QUIT\r\n");
        c.until_closed(5000);
        listener.stop();
        return replies;
    }
    std::string only_file(const char *channel) {
        const std::vector<std::string> f = queued(channel);
        EXPECT_EQ(f.size(), 1u) << channel;
        return f.empty() ? "" : orve_test::read_file(f[0]);
    }

    pid_t peer_pid_ = -1;
    std::string captures_;
};

// A field of one 1,100-character token on a wrapping channel: the field stays one header
// field with all its characters (a blank is put in only where the line must be broken for
// the next hop), the field after it stays a field and the body stays the body. Under the
// default of a channel without a keyword, which wraps too: a 1,100-byte field of words and a
// 2,000-byte body line of words arrive with every byte, the field whole after unfolding, the
// body line as lines of at most 998 that the wrapping broke before a blank.
TEST_F(RoadTextTest, OverLongLinesKeepEveryByteAndTheHeaderItsFields) {
    EXPECT_EQ(inbound_->smtp_wrap, 1) << "a channel without a long-line keyword wraps";
    const std::string token(1100, 't');
    const std::string field = words(1100 - 8, 'a');
    const std::string long_body = words(2000, 'A');
    const std::vector<std::string> texts = {
        "From: amy@local.example\r\nX-Token: " + token + "\r\nSubject: after the token\r\n\r\nBody line.\r\n",
        "From: amy@local.example\r\nX-Long: " + field + "\r\nSubject: long lines\r\n\r\n" + long_body +
            "\r\nlast line\r\n",
    };
    for (const std::string &r : submit(texts)) EXPECT_EQ(r, "250 2.5.0 Ok.\r\n");
    ASSERT_TRUE(start_capture(false));
    deliver();
    EXPECT_TRUE(queued("tcp_relay").empty());

    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        const std::string m = captured(n);
        ASSERT_FALSE(m.empty());
        EXPECT_LE(longest_line(m), 998u);
        const parsed p = parse(m);
        ASSERT_TRUE(p.whole) << m.substr(0, 3000);
        EXPECT_EQ(p.field("Yav-Tesk-System-SMTP-Warning"), " Lines longer than SMTP allows found and wrapped.");
        if (n == 1) {
            std::string value = p.field("X-Token");
            value.erase(std::remove(value.begin(), value.end(), ' '), value.end());
            EXPECT_EQ(value, token) << "the token lost or changed bytes";
            EXPECT_EQ(p.field("Subject"), " after the token");
            EXPECT_EQ(p.body, "Body line.\r\n");
        } else {
            EXPECT_EQ(p.field("X-Long"), " " + field);
            EXPECT_EQ(p.field("Subject"), " long lines");
            EXPECT_NE(p.body.substr(0, long_body.size()), long_body) << "sent as one line over 998";
            EXPECT_EQ(unwrapped(p.body), long_body + "\r\nlast line\r\n");
        }
    }
}

// A header of 12,005 lines passes MAX_HEADER_LINES (10,000): the message is refused with 552
// 5.3.4 at the end of its data, nothing is queued, and the next message of the session (a header
// of 9,000 lines) is taken with every field in its header.
TEST_F(RoadTextTest, AHeaderPastItsLineLimitIsRefusedBeforeThe250) {
    auto header_of = [](int lines) {
        std::string h = "From: amy@local.example\r\nSubject: many fields\r\n";
        for (int i = 2; i < lines; ++i) h += "X-Field-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
        return h;
    };
    const std::vector<std::string> replies =
        submit({header_of(12005) + "\r\nthe body\r\n", header_of(9000) + "\r\nthe body\r\n"});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].substr(0, 10), "552 5.3.4 ") << replies[0];
    EXPECT_NE(replies[0].find("header"), std::string::npos) << replies[0];
    EXPECT_EQ(replies[1], "250 2.5.0 Ok.\r\n");
    ASSERT_EQ(queued_with("tcp_relay", ".00"), 1u) << "the refused message was queued";

    ASSERT_TRUE(start_capture(false));
    deliver();
    const parsed p = parse(captured(1));
    ASSERT_TRUE(p.whole);
    EXPECT_EQ(p.field("X-Field-8999"), " value 8999");
    EXPECT_EQ(p.body, "the body\r\n") << "header fields went into the body";
}

// A UTF-8 message whose first body line carries the 8-bit bytes (with and without an empty line
// before it; without one, that line ends the header), sent with RET=FULL to bob, whom the far
// end accepts, and carl, whom it refuses at RCPT; the far end offers 8BITMIME or not. The queue
// file carries the 8-bit mark. A far end without 8BITMIME receives only 7-bit bytes that
// Python's email package decodes to the original lines; one with it receives them as they were.
// The notice to amy (the text copied into it as it is sent, or from the queue file after a
// conversion) carries the mark in its queue file and declares its message/rfc822 part 8bit,
// which holds the original line.
TEST_F(RoadTextTest, TheFirstBodyLinesEightBitMarkReachesQueueNoticeAndPeer) {
    const std::string first = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln", second = "second line";
    for (const bool seven_bit_peer : {true, false}) {
        for (const bool empty_line : {false, true}) {
            SCOPED_TRACE(std::string(seven_bit_peer ? "7-bit peer, " : "8BITMIME peer, ") +
                         (empty_line ? "with an empty line" : "the first body line ends the header"));
            for (const char *ch : {"tcp_relay", "process"})
                for (const std::string &f : queued(ch)) std::filesystem::remove(f);
            std::filesystem::remove_all(suite_ + "/captured");
            const std::string text = std::string("From: amy@local.example\r\nSubject: marks\r\n") +
                                     (empty_line ? "\r\n" : "") + first + "\r\n" + second + "\r\n";
            const std::vector<std::string> r =
                submit({text}, " BODY=8BITMIME RET=FULL", {"bob@relay.example", "carl@relay.example"});
            ASSERT_EQ(r, (std::vector<std::string>{"250 2.5.0 Ok.\r\n"}));
            const std::string file = only_file("tcp_relay");
            EXPECT_NE(file.find("\n8;"), std::string::npos) << "no 8-bit mark in the queue file";

            ASSERT_TRUE(start_capture(seven_bit_peer, {"carl@relay.example=550 5.1.1 no such user"}));
            deliver();
            const std::string m = captured(1);
            ASSERT_FALSE(m.empty());
            const bool eight = std::find_if(m.begin(), m.end(), [](char c) {
                                   return static_cast<unsigned char>(c) >= 128;
                               }) != m.end();
            if (seven_bit_peer) {
                EXPECT_FALSE(eight) << "8-bit bytes went to a peer without 8BITMIME";
            } else {
                EXPECT_NE(m.find("\r\n\r\n" + first + "\r\n" + second + "\r\n"), std::string::npos) << m;
            }
            const std::string read = python_reads(captures_ + "/1.eml");
            EXPECT_EQ(read.find("D "), std::string::npos) << read;
            EXPECT_NE(read.find("P text/plain "), std::string::npos) << read;
            EXPECT_NE(read.find("L " + hex_of(first) + "\nL " + hex_of(second) + "\nE"), std::string::npos)
                << read << m;

            const std::string notice = only_file("process");
            EXPECT_NE(notice.find("\n8;"), std::string::npos) << "no 8-bit mark in the notice's queue file";
            const size_t part = notice.find("Content-type: message/rfc822\r\n");
            ASSERT_NE(part, std::string::npos) << notice;
            const std::string declared = "Content-transfer-encoding: 8bit\r\n";
            EXPECT_EQ(notice.compare(part + 30, declared.size(), declared), 0) << notice.substr(part);
            EXPECT_NE(notice.find("\r\n\r\n" + first + "\r\n" + second + "\r\n", part), std::string::npos)
                << notice.substr(part);
        }
    }
}

} // namespace
