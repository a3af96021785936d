// The road keeps what the sender wrote: a message goes in over a raw SMTP session to the
// library's server, waits in the queue of tcp_relay, and the library's client delivers it to an
// aiosmtpd peer that keeps the DATA bytes (tests/peers/capture_peer.py). Bodies are compared
// byte for byte; headers field by field after unfolding (RFC 5322 2.2.3), labels without case,
// Received and resent fields byte for byte and in their order, below the Received this hop adds.
#include "road_fixture.h"

#include "config/master.h"

namespace {

using road_test::raw_client;
using road_test::RoadTest;

struct field {
    std::string label, value; // label without its colon; value unfolded, as it stands after the colon
    bool operator==(const field &) const = default;
};

std::ostream &operator<<(std::ostream &o, const field &f) { return o << f.label << ":" << f.value; }

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A message with CR LF line ends cut into its header fields (unfolded: only the CR LF before
// white space goes) and its body.
struct parsed {
    std::vector<field> fields;
    std::string leading; // a first line that begins with white space, as it came
    std::string body;
};

parsed parse(const std::string &m) {
    parsed p;
    size_t end = m.find("\r\n\r\n");
    const std::string head = m.substr(0, end == std::string::npos ? m.size() : end + 2);
    p.body = end == std::string::npos ? "" : m.substr(end + 4);
    std::vector<std::string> unfolded;
    for (size_t at = 0; at < head.size();) {
        size_t nl = head.find("\r\n", at);
        if (nl == std::string::npos) nl = head.size();
        const std::string line = head.substr(at, nl - at);
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !unfolded.empty())
            unfolded.back() += line;
        else
            unfolded.push_back(line);
        at = nl + 2;
    }
    for (const std::string &u : unfolded) {
        if (!u.empty() && (u[0] == ' ' || u[0] == '\t')) {
            p.leading = u;
            continue;
        }
        const size_t colon = u.find(':');
        p.fields.push_back(colon == std::string::npos ? field{u, ""} : field{u.substr(0, colon), u.substr(colon + 1)});
    }
    return p;
}

bool trace_or_resent(const field &f) {
    const std::string l = lower(f.label);
    return l == "received" || l.rfind("resent-", 0) == 0;
}

class RoadBytesTest : public RoadTest {
  protected:
    void SetUp() override {
        RoadTest::SetUp();
        if (IsSkipped()) return;
        kept_ = suite_ + "/kept";
        std::filesystem::create_directories(kept_);
        chmod(kept_.c_str(), 0777);
        peer_pid_ = orve_test::start_ready_peer(
            {"/usr/bin/python3", std::string(ORVE_FIXTURES) + "/../peers/capture_peer.py"}, {kept_},
            suite_ + "/peer.out", &sink_port_);
        if (peer_pid_ <= 0) GTEST_SKIP() << "aiosmtpd did not start: " << orve_test::read_file(suite_ + "/peer.out");
    }
    void TearDown() override {
        if (peer_pid_ > 0) orve_test::stop_process(peer_pid_);
        RoadTest::TearDown();
    }

    // One SMTP transaction to the library's server with the message (LF or CR LF line ends,
    // made CR LF and dot-stuffed here); the reply to the final dot.
    std::string submit(const std::string &message) {
        orve_test::smtp_listener listener(server_, &inbound_);
        raw_client c(listener.port());
        std::string data;
        for (size_t at = 0; at < message.size();) {
            size_t nl = message.find('\n', at);
            if (nl == std::string::npos) nl = message.size();
            std::string line = message.substr(at, nl - at);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            data += (!line.empty() && line[0] == '.' ? "." : "") + line + "\r\n";
            at = nl + 1;
        }
        std::string last;
        if (c.ok() && c.reply().rfind("220", 0) == 0) {
            c.send("EHLO client.example\r\n");
            c.reply();
            c.send("MAIL FROM:<amy@local.example>\r\n");
            c.reply();
            c.send("RCPT TO:<bob@relay.example>\r\n");
            c.reply();
            c.send("DATA\r\n");
            if (c.reply().rfind("354", 0) == 0) {
                c.send(data + ".\r\n");
                last = c.reply();
            }
            c.send("QUIT\r\n");
            c.until_closed(5000);
        }
        listener.stop();
        return last;
    }

    // Delivers the queue to the peer with the queue file mapped or read as a stream; the
    // message the peer kept (its n-th).
    std::string deliver_kept(bool mapped, int n) {
        const std::vector<rp_replyval> results = deliver([mapped](smtp_context *) {
            ASSERT_NE(mm_master_table, nullptr);
            mm_master_table->dequeue_map = mapped ? 1 : 0;
        });
        EXPECT_FALSE(results.empty());
        if (!results.empty()) {
            EXPECT_EQ(results.front(), SMTP_OK);
        }
        EXPECT_TRUE(queued("tcp_relay").empty()) << "delivered";
        const std::string name = kept_ + "/" + std::to_string(n) + ".eml";
        orve_test::wait_until([&] { return std::filesystem::exists(name); }, 5000);
        return orve_test::read_file(name);
    }

    // Both through the road, under each queue-file reader; what the peer kept, one per reader.
    std::vector<std::string> road(const std::string &message) {
        std::vector<std::string> out;
        for (const bool mapped : {true, false}) {
            const std::string r = submit(message);
            EXPECT_EQ(r.rfind("250", 0), 0u) << r;
            out.push_back(deliver_kept(mapped, ++delivered_));
        }
        return out;
    }

    // The delivered message has every field of the sent one with its value, its Received and
    // resent fields in the same order under one Received on top, and the same body bytes.
    static void expect_kept(const std::string &sent_text, const std::string &got_text) {
        const parsed sent = parse(sent_text), got = parse(got_text);
        EXPECT_EQ(got.body, sent.body);
        EXPECT_EQ(got.leading, sent.leading);
        for (const field &f : sent.fields) {
            const bool found = std::any_of(got.fields.begin(), got.fields.end(), [&](const field &g) {
                return lower(g.label) == lower(f.label) && g.value == f.value;
            });
            EXPECT_TRUE(found) << "lost or changed: " << f << "\n" << got_text;
        }
        std::vector<field> sent_trace, got_trace;
        for (const field &f : sent.fields)
            if (trace_or_resent(f)) sent_trace.push_back({lower(f.label), f.value});
        for (const field &f : got.fields)
            if (trace_or_resent(f)) got_trace.push_back({lower(f.label), f.value});
        ASSERT_FALSE(got.fields.empty());
        EXPECT_EQ(lower(got.fields[0].label), "received") << "this hop's Received on top";
        ASSERT_EQ(got_trace.size(), sent_trace.size() + 1) << got_text;
        EXPECT_EQ(std::vector<field>(got_trace.begin() + 1, got_trace.end()), sent_trace) << got_text;
    }

    std::string kept_;
    pid_t peer_pid_ = -1;
    int delivered_ = 0;
};

// A 998-character line that begins with "." (a legal line: the transparency dot is not part of
// its length) arrives whole, in the header's neighbourhood and in the body, beside lines of
// dots, under both queue-file readers.
TEST_F(RoadBytesTest, ALongDotLineArrivesWhole) {
    const std::string message = "From: amy@local.example\r\nTo: bob@relay.example\r\nSubject: dots\r\n"
                                "Date: Wed, 15 Nov 2017 14:16:18 +0000\r\nMessage-id: <dots@local.example>\r\n\r\n" +
                                ("." + std::string(997, 'd')) + "\r\n" + ".." + std::string(996, 'e') + "\r\n" +
                                ".\r\n..\r\n" + std::string(998, 'f') + "\r\n. \r\nend\r\n";
    for (const std::string &got : road(message)) {
        EXPECT_EQ(parse(got).body, parse(message).body);
        EXPECT_NE(got.find("\r\n." + std::string(997, 'd') + "\r\n"), std::string::npos);
    }
}

// Blanks around folds: in a text field and an unknown field where the sender folded after
// blanks and where the library folds the long field, and in a quoted boundary whose line the
// library must fold; a header whose first line is a continuation. Every blank arrives, the continuation continues no field, and Python's email
// package finds both parts of the multipart with their payloads.
TEST_F(RoadBytesTest, HeaderBlanksAndALeadingContinuationArrive) {
    std::string words;
    for (int w = 0; words.size() < 260; ++w) words += "word" + std::to_string(w) + (w % 3 == 0 ? "  " : " ");
    words.erase(words.find_last_not_of(' ') + 1);
    const std::string boundary = "boundary  with  double  blanks  that  is  seventy  characters  long__";
    const std::string message = " From: orphan@example.org\r\n"
                                "From: amy@local.example\r\nTo: bob@relay.example\r\n"
                                "Subject: word9  \r\n word10 " + words + "\r\n"
                                "X-Note: a  \r\n  b " + words + "\r\n"
                                "Date: Wed, 15 Nov 2017 14:16:18 +0000\r\nMessage-id: <blanks@local.example>\r\n"
                                "MIME-version: 1.0\r\n"
                                "Content-type: multipart/alternative;\r\n boundary=\"" + boundary + "\"\r\n\r\n"
                                "preamble\r\n--" + boundary + "\r\nContent-type: text/plain\r\n\r\nplain part\r\n"
                                "--" + boundary + "\r\nContent-type: text/html\r\n\r\n<p>html part</p>\r\n"
                                "--" + boundary + "--\r\n";
    const std::string sent = suite_ + "/sent.eml";
    orve_test::write_file(sent, message);
    for (const std::string &got : road(message)) {
        expect_kept(message, got);
        const std::string file = suite_ + "/got.eml";
        orve_test::write_file(file, got);
        std::string want_parts, got_parts;
        const std::string parts = std::string(ORVE_FIXTURES) + "/../peers/mime_parts.py";
        ASSERT_EQ(orve_test::run_command({"/usr/bin/python3", parts, sent}, &want_parts), 0);
        ASSERT_EQ(orve_test::run_command({"/usr/bin/python3", parts, file}, &got_parts), 0);
        EXPECT_EQ(got_parts, want_parts);
        EXPECT_NE(want_parts.find("text/html"), std::string::npos) << want_parts;
    }
}

// The fields whose folding went wrong before: a comment after a blank run at the edge of the
// line (it left a line of one blank, which a reader takes for the header's end), an unknown
// field whose first break lies past the window (it joined the field before it), a leading
// continuation line (it became a field), and an address list with no blank after its commas
// (the fold added blanks). Every header line holds more than white space, every field arrives
// with its value unfolded byte for byte, and the continuation line stays one.
std::string packed_to(int n) {
    std::string to;
    for (int i = 1; i <= n; ++i)
        to += (i > 1 ? "," : "") + std::string("host") + (i < 10 ? "0" : "") + std::to_string(i) + "-admin@relay.example";
    return to;
}

TEST_F(RoadBytesTest, FoldsAddNoBlankAndNoLineOfBlanks) {
    const std::string head = " Subject: x\r\n"
                             "From: amy@local.example\r\n"
                             "To: " + std::string(61, 'a') + "@relay.example (" + std::string(80, 'c') + ")\r\n"
                             "Subject: after\r\n";
    const std::string cc = "Cc: " + packed_to(30) + "\r\n";
    const std::string tail = "Date: Wed, 15 Nov 2017 14:16:18 +0000\r\nMessage-id: <folds@local.example>\r\n"
                             "MIME-version: 1.0\r\nContent-type: text/plain; charset=us-ascii\r\n\r\nbody\r\n";
    // The server's reader gives an unknown field one blank after its colon, as every field is
    // written anew; under relay it leaves with the bytes it came with. Either way it must arrive
    // as a field of its own, not joined to the one before.
    const std::string unknown = "X-A:" + std::string(77, 'b') + "\r\n";
    const std::string unknown_read = "X-A: " + std::string(77, 'b') + "\r\n";
    // Under the default operation type the address list is written anew (", " between its
    // addresses); under relay it leaves as it came.
    for (const bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relay" : "default");
        inbound_->opertype = relay ? mm_operation_relay : mm_operation_default;
        for (const std::string &got : road(head + cc + unknown + tail)) {
            expect_kept(head + (relay ? cc + unknown : unknown_read) + tail, got);
            const std::string arrived = got.substr(0, got.find("\r\n\r\n") + 2);
            for (size_t at = 0, nl; (nl = arrived.find("\r\n", at)) != std::string::npos; at = nl + 2)
                EXPECT_NE(arrived.substr(at, nl - at).find_first_not_of(" \t"), std::string::npos)
                    << "a header line of white space alone at " << at << "\n" << got;
            EXPECT_EQ(parse(got).leading, " Subject: x") << got;
        }
    }
}

// Received fields with -0000 and GMT dates and a resent block between them arrive as they were,
// in their order; a Date with -0000 keeps it.
TEST_F(RoadBytesTest, TraceAndResentFieldsKeepTextAndOrder) {
    const std::string message =
        "Received: from mx.example.net by relay.example.org; 15 Nov 2017 14:16:18 -0000\r\n"
        "Resent-date: Wed, 15 Nov 2017 14:10:00 -0000\r\n"
        "Resent-from: carol@example.org\r\n"
        "Resent-to: bob@relay.example\r\n"
        "Resent-message-id: <resent@example.org>\r\n"
        "Received: from client.example.com (client.example.com [192.0.2.1])\r\n"
        "\tby mx.example.net; Wed, 15 Nov 2017 14:00:00 GMT\r\n"
        "From: amy@local.example\r\nTo: dan@example.org\r\nSubject: trace\r\n"
        "Date: Wed, 15 Nov 2017 13:59:00 -0000\r\nMessage-id: <trace@local.example>\r\n\r\nbody\r\n";
    for (const std::string &got : road(message)) {
        expect_kept(message, got);
        EXPECT_NE(got.find("\r\nDate: Wed, 15 Nov 2017 13:59:00 -0000\r\n"), std::string::npos) << got;
    }
}

// A message with MIME-Version and no Content-Type whose longest body line is 997 or 998
// characters (998 the most RFC 5321 allows, the line end not counted), a 998 one that begins
// with a dot: nothing in it needs converting, so it arrives with no field added and its body
// byte for byte, under both queue-file readers. A line of 999 is over that length: the server
// wraps it, as any over-long line, and adds its warning field, and nothing else.
TEST_F(RoadBytesTest, ALegalLongLineAddsNoField) {
    const std::vector<std::string> lines = {std::string(997, 'a'), std::string(998, 'b'), "." + std::string(997, 'c')};
    int n = 0;
    for (const std::string &line : lines) {
        SCOPED_TRACE(line.size());
        ++n;
        const std::string message = "From: amy@local.example\r\nTo: bob@relay.example\r\nSubject: long line " +
                                    std::to_string(n) + "\r\nDate: Wed, 15 Nov 2017 14:16:18 +0000\r\n"
                                    "Message-id: <long" + std::to_string(n) + "@local.example>\r\nMIME-Version: 1.0\r\n"
                                    "\r\nfirst\r\n" + line + "\r\nlast\r\n";
        for (const std::string &got : road(message)) {
            expect_kept(message, got);
            EXPECT_EQ(parse(got).fields.size(), parse(message).fields.size() + 1) << got;
        }
    }
    const std::string message = "From: amy@local.example\r\nTo: bob@relay.example\r\nSubject: over-long line\r\n"
                                "Date: Wed, 15 Nov 2017 14:16:18 +0000\r\nMessage-id: <long999@local.example>\r\n"
                                "MIME-Version: 1.0\r\n\r\nfirst\r\n" + std::string(999, 'z') + "\r\nlast\r\n";
    for (const std::string &got : road(message)) {
        const parsed sent = parse(message), arrived = parse(got);
        EXPECT_EQ(arrived.body, "first\r\n" + std::string(998, 'z') + "\r\nz\r\nlast\r\n");
        ASSERT_EQ(arrived.fields.size(), sent.fields.size() + 2) << got;
        EXPECT_TRUE(std::any_of(arrived.fields.begin(), arrived.fields.end(), [](const field &f) {
            return f.value == " Lines longer than SMTP allows found and wrapped.";
        })) << got;
        for (const field &f : sent.fields)
            EXPECT_TRUE(std::any_of(arrived.fields.begin(), arrived.fields.end(), [&](const field &g) {
                return lower(g.label) == lower(f.label) && g.value == f.value;
            })) << "lost or changed: " << f << "\n" << got;
    }
}

// A message another MTA relayed to us (the sample's inbound channel then relays it): its
// folded Received and a References list with two blanks on a fold, a Subject folded after
// blanks, a field with no blank after its colon and a long To on one line leave with exactly
// the bytes they came with, under both queue-file readers.
TEST_F(RoadBytesTest, AFoldedReceivedFromAnotherMtaArrivesByteForByte) {
    std::string to = "To: ";
    for (int i = 1; i <= 10; ++i) to += (i > 1 ? "," : "") + std::string("host") + std::to_string(i) + "-admin@relay.example";
    const std::vector<std::string> fields = {
        "Received: from localhost (localhost [127.0.0.1])\r\n"
        "\tby osm.test (OpenSMTPD) with ESMTP id 5e1c0a2b;\r\n"
        "\tTue, 29 Dec 2026 09:00:00 +0000 (UTC)\r\n",
        "References: <a1@local.example>\r\n <a2@local.example>\r\n  <a3@local.example>\r\n",
        "Subject: a subject that the sending program folded  \r\n\tafter two blanks\r\n",
        "In-reply-to:<a3@local.example>\r\n",
        to + "\r\n",
    };
    std::string message = "From: amy@local.example\r\n";
    for (const std::string &f : fields) message += f;
    message += "Date: Tue, 29 Dec 2026 08:59:59 +0000\r\nMessage-id: <osm@local.example>\r\n\r\nbody\r\n";
    for (const std::string &got : road(message)) {
        for (const std::string &f : fields) EXPECT_NE(got.find("\r\n" + f), std::string::npos) << f << "\n" << got;
        expect_kept(message, got);
    }
}

} // namespace
