// DKIM signatures over the road of the sample configuration: messages shaped as mail programs
// and services send them are signed (dkimpy, a key of the test's own), sent by SMTP to the
// library's server on tcp_local, wait in the queue of tcp_relay and are delivered by the
// library's client to a peer that offers 8BITMIME and keeps the bytes it gets; each signature
// is then verified on what arrived, with the key record answered by the test (no DNS). A
// message that needs no conversion must leave with its body as it came, byte for byte.
#include "road_fixture.h"

#include <cstdio>
#include <set>
#include <sstream>

namespace {

using road_test::RoadTest;

struct shape {
    const char *name;
    bool eight_bit;
    const char *text; // LF line ends; written with CRLF
};

// What common senders put on the wire: the header forms that a rewrite would re-render (quoted
// names, encoded words, folds, lower-case labels, zone names) and the MIME structures whose
// bytes a converter would rebuild (quoted boundaries, preamble and epilogue, 8-bit parts,
// RFC 2231 parameters).
const shape shapes[] = {
    {"plain", false,
     "From: Amy <amy@shop.example>\nTo: Bob <bob@relay.example>\nSubject: Plain text\n"
     "Date: Tue, 01 Dec 2026 10:00:00 +0100\nMessage-ID: <road-plain@shop.example>\n\n"
     "Hello Bob,\n\njust text.\n"},
    {"comma name", false,
     "From: \"Doe, Jane\" <jane@shop.example>\nTo: \"Shop Team\" <orders@shop.example>\n"
     "Reply-To: \"Doe, Jane\" <jane@shop.example>\nSubject: Order 1234\n"
     "Date: Tue, 01 Dec 2026 10:01:00 +0100\nMessage-ID: <road-comma@shop.example>\n\n"
     "Your order has been received.\n"},
    {"angle only", false,
     "From: <noreply@shop.example>\nTo: \"Bob\" <bob@relay.example>, <carol@relay.example>\n"
     "Cc: \"Dave (sales)\" <dave@relay.example>\nSubject: Shipping notice\n"
     "Date: Tue, 01 Dec 2026 10:02:00 +0100\nMessage-ID: <road-angle@shop.example>\n\n"
     "Your parcel is on its way.\n"},
    {"encoded subject", false,
     "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen@shop.example>\nTo: bob@relay.example\n"
     "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=\nDate: Tue, 01 Dec 2026 10:03:00 +0100\n"
     "Message-ID: <road-encoded@shop.example>\nMIME-Version: 1.0\n"
     "Content-Type: text/plain; charset=\"utf-8\"\nContent-Transfer-Encoding: quoted-printable\n\n"
     "Sch=C3=B6ne Gr=C3=BC=C3=9Fe.\n"},
    {"folded", false,
     "From: Amy Example <amy@shop.example>\n"
     "To: Bob Example <bob@relay.example>, Carol Example <carol@relay.example>,\n"
     " Dave Example <dave@relay.example>, Erin Example <erin@relay.example>\n"
     "Subject: A subject long enough that the mail program folded it onto a second\n"
     "\tline, as they do\nDate: Tue, 01 Dec 2026 10:04:00 +0100\n"
     "Message-ID: <road-folded@shop.example>\n"
     "References: <road-one@shop.example>\n <road-two@shop.example>\n\n"
     "Folded fields above.\n"},
    {"alternative", false,
     "From: Amy <amy@shop.example>\nTo: bob@relay.example\nSubject: Alternative\n"
     "Date: Tue, 01 Dec 2026 10:05:00 +0100\nMessage-ID: <road-alternative@shop.example>\n"
     "MIME-Version: 1.0\nContent-Type: multipart/alternative;\n boundary=\"=_alt 1/2=\"\n\n"
     "This is a multi-part message in MIME format.\n\n--=_alt 1/2=\n"
     "Content-Type: text/plain; charset=\"us-ascii\"\nContent-Transfer-Encoding: 7bit\n\n"
     "Plain version.\n\n--=_alt 1/2=\nContent-Type: text/html; charset=\"us-ascii\"\n\n"
     "<p>HTML version.</p>\n\n--=_alt 1/2=--\n"},
    {"attachment", false,
     "From: Amy <amy@shop.example>\nTo: bob@relay.example\nSubject: Invoice\n"
     "Date: Tue, 01 Dec 2026 10:06:00 +0100\nMessage-ID: <road-attachment@shop.example>\n"
     "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"mix-42\"\n\n--mix-42\n"
     "Content-Type: text/plain; charset=us-ascii\n\nThe invoice is attached.\n--mix-42\n"
     "Content-Type: application/pdf; name=\"Rechnung Maerz.pdf\"\n"
     "Content-Disposition: attachment;\n filename*=UTF-8''Rechnung%20M%C3%A4rz.pdf\n"
     "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQKJcfsj6IKMSAwIG9iago8PC9UeXBlL0NhdGFsb2c+PgplbmRvYmoK\n"
     "dHJhaWxlcjw8L1Jvb3QgMSAwIFI+PgolJUVPRgo=\n--mix-42--\n"},
    {"8-bit text", true,
     "From: Amy <amy@shop.example>\nTo: bob@relay.example\nSubject: Umlaute\n"
     "Date: Tue, 01 Dec 2026 10:07:00 +0100\nMessage-ID: <road-8bit@shop.example>\nMIME-Version: 1.0\n"
     "Content-Type: text/plain; charset=\"UTF-8\"; format=flowed\nContent-Transfer-Encoding: 8bit\n\n"
     "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln,\nsch\xc3\xb6n war's.\n"},
    {"8-bit html", true,
     "From: \"Shop Team\" <orders@shop.example>\nTo: bob@relay.example\nSubject: Ihre Bestellung\n"
     "Date: Tue, 01 Dec 2026 10:08:00 +0100\nMessage-ID: <road-8bithtml@shop.example>\nMIME-Version: 1.0\n"
     "Content-Type: multipart/alternative; boundary=\"----=_Part_7_1.2\"\n\n"
     "A preamble that no reader shows.\n------=_Part_7_1.2\n"
     "Content-Type: text/plain; charset=\"utf-8\"\nContent-Transfer-Encoding: 8bit\n\n"
     "Vielen Dank f\xc3\xbcr Ihre Bestellung.\n------=_Part_7_1.2\n"
     "Content-Type: text/html; charset=\"utf-8\"\nContent-Transfer-Encoding: 8bit\n\n"
     "<html><body><p>Vielen Dank f\xc3\xbcr Ihre Bestellung.</p></body></html>\n"
     "------=_Part_7_1.2--\nAn epilogue, also unseen.\n"},
    {"lower-case labels", false,
     "from: amy@shop.example\nto: bob@relay.example\nsubject: lower case\n"
     "date: Tue, 01 Dec 2026 10:09:00 +0100\nmessage-id: <road-lower@shop.example>\nmime-version: 1.0\n"
     "content-type: text/plain; charset=us-ascii\ncontent-transfer-encoding: 7bit\n\n"
     "Labels in lower case.\n"},
    {"gmt date", false,
     "From: Amy <amy@shop.example>\nTo: bob@relay.example\nSubject: GMT\n"
     "Date: Tue, 1 Dec 2026 09:10:00 GMT\nMessage-ID: <road-gmt@shop.example>\n\nA GMT date.\n"},
    {"est date", false,
     "From: Amy <amy@shop.example>\nTo: bob@relay.example\nSubject: EST\n"
     "Date: Tue, 1 Dec 2026 04:11:00 EST\nMessage-ID: <road-est@shop.example>\n\nAn EST date.\n"},
    {"unknown zone", false,
     "From: Amy <amy@shop.example>\nTo: bob@relay.example\nSubject: No zone known\n"
     "Date: Tue, 01 Dec 2026 09:12:00 -0000\nMessage-ID: <road-zone@shop.example>\n\n"
     "The sender does not know its offset.\n"},
    {"list", false,
     "From: Amy <amy@shop.example>\nSender: news-bounces@shop.example\nTo: news@shop.example\n"
     "Subject: [news] December\nDate: Tue, 01 Dec 2026 10:13:00 +0100\n"
     "Message-ID: <road-list@shop.example>\nList-Id: Shop news <news.shop.example>\n"
     "List-Unsubscribe: <mailto:news-leave@shop.example>,\n <https://shop.example/leave?l=news>\n"
     "List-Post: <mailto:news@shop.example>\nList-Help: <mailto:news-help@shop.example>\n"
     "Precedence: list\n\nThis month's news.\n"},
    {"arc sealed", false,
     "Authentication-Results: lists.example; dkim=pass header.d=origin.example; spf=pass\n"
     "From: Amy <amy@shop.example>\nTo: team@lists.example\nSubject: [team] Sealed\n"
     "Date: Tue, 01 Dec 2026 10:14:00 +0100\nMessage-ID: <road-arc@shop.example>\n"
     "List-Id: <team.lists.example>\n\nForwarded by a list that seals.\n"},
};

std::string crlf(const std::string &lf) {
    std::string out;
    for (char ch : lf) {
        if (ch == '\n') out += '\r';
        out += ch;
    }
    return out;
}

std::string body_of(const std::string &message) {
    const size_t at = message.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : message.substr(at + 4);
}

// What the sending MTA puts in front of a message it relays to us.
const std::string sender_trace = "Received: from [192.0.2.10] (client.shop.example [192.0.2.10])\n"
                                 " by mta.shop.example with ESMTPSA id 4Q1x2y3z; Tue, 01 Dec 2026 10:15:00 +0100\n";

const std::string peers = std::string(ORVE_FIXTURES) + "/../peers/";
const std::string python = "/usr/bin/python3";

// A copy of a shape that went the road: which shape, which canonicalisation, and the bytes.
struct arrival {
    const shape *from = nullptr;
    std::string canon, dkim, arc, bytes;
};

class RoadDkimTest : public RoadTest {
  protected:
    void SetUp() override {
        RoadTest::SetUp();
        if (IsSkipped()) return;
        std::string out;
        if (orve_test::run_command({python, "-c", "import dkim, authres, aiosmtpd, Cryptodome"}, &out) != 0)
            GTEST_SKIP() << "dkimpy, authres, aiosmtpd or pycryptodome is missing: " << out;
    }
    void TearDown() override {
        if (peer_ > 0) orve_test::stop_process(peer_);
        RoadTest::TearDown();
    }

    // Each shape signed with c=canon/canon, after the trace field of the sender's own MTA when
    // `traced`: the signed files, in the order of `chosen`.
    std::vector<std::string> signed_files(const std::vector<const shape *> &chosen, const std::string &canon,
                                          const std::string &tag, bool traced) {
        std::vector<std::string> argv = {python, peers + "dkim_road.py", "sign", suite_, canon}, files;
        int n = 0;
        for (const shape *s : chosen) {
            const std::string f = suite_ + "/" + tag + "-" + canon + "-" + std::to_string(n++) + ".eml";
            orve_test::write_file(f, crlf((traced ? sender_trace : "") + std::string(s->text)));
            argv.push_back(f);
            files.push_back(f + ".signed");
        }
        std::string out;
        EXPECT_EQ(orve_test::run_command(argv, &out), 0) << out;
        return files;
    }

    // The files in one SMTP session to the library's server on tcp_local.
    void send_files(const std::vector<std::string> &files) {
        orve_test::smtp_listener listener(server_, &inbound_);
        std::vector<std::string> argv = {python, peers + "dkim_road.py", "send", std::to_string(listener.port())};
        argv.insert(argv.end(), files.begin(), files.end());
        std::string out;
        EXPECT_EQ(orve_test::run_command(argv, &out), 0) << out;
        listener.stop();
    }

    // Delivers the queue of tcp_relay to the capture peer and reads back what arrived, each copy
    // matched to its shape by its Message-ID and verified.
    std::vector<arrival> deliver_and_verify(const std::vector<const shape *> &chosen, size_t expected) {
        const std::string store = suite_ + "/store" + std::to_string(++runs_);
        std::filesystem::create_directory(store);
        if (peer_ > 0) orve_test::stop_process(peer_);
        peer_ = orve_test::start_ready_peer({python, peers + "capture_peer.py"}, {store}, suite_ + "/peer.out", &sink_port_);
        EXPECT_GT(peer_, 0) << orve_test::read_file(suite_ + "/peer.out");
        if (peer_ <= 0) return {};
        deliver();
        std::vector<std::string> files;
        orve_test::wait_until([&] {
            files.clear();
            std::error_code ec;
            for (const auto &e : std::filesystem::directory_iterator(store, ec))
                if (e.path().extension() == ".eml") files.push_back(e.path().string());
            return files.size() >= expected;
        }, 5000);
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files.size(), expected) << orve_test::read_file(suite_ + "/peer.out");
        std::vector<std::string> argv = {python, peers + "dkim_road.py", "verify", suite_};
        argv.insert(argv.end(), files.begin(), files.end());
        std::string out;
        EXPECT_EQ(orve_test::run_command(argv, &out), 0) << out;
        std::vector<arrival> got;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string file, canon, dkim, arc;
            words >> file >> canon >> dkim >> arc;
            arrival a;
            a.bytes = orve_test::read_file(file);
            a.canon = canon.substr(canon.find('=') + 1);
            a.dkim = dkim.substr(dkim.find('=') + 1);
            a.arc = arc.empty() ? "" : arc.substr(arc.find('=') + 1);
            for (const shape *s : chosen) {
                const std::string id = std::string(s->text).substr(std::string(s->text).find("<road-"));
                if (a.bytes.find(id.substr(0, id.find('>') + 1)) != std::string::npos) a.from = s;
            }
            EXPECT_NE(a.from, nullptr) << "no shape has the Message-ID of " << file;
            got.push_back(std::move(a));
        }
        return got;
    }

    // The body each shape was sent with, by shape and canonicalisation.
    std::map<std::pair<const shape *, std::string>, std::string> sent_bodies(const std::vector<const shape *> &chosen,
                                                                          const std::vector<std::string> &relaxed,
                                                                          const std::vector<std::string> &simple) {
        std::map<std::pair<const shape *, std::string>, std::string> bodies;
        for (size_t i = 0; i < chosen.size(); ++i) {
            bodies[{chosen[i], "relaxed"}] = body_of(orve_test::read_file(relaxed[i]));
            bodies[{chosen[i], "simple"}] = body_of(orve_test::read_file(simple[i]));
        }
        return bodies;
    }

    // One run: the shapes signed both ways, sent, delivered, verified. Every body arrives byte
    // for byte as it was sent; with `relaxed_must_pass` every relaxed signature verifies, and
    // every ARC seal. The other results are printed, not required (the store's own field
    // labels and folds break simple/simple ones).
    void run_road(const std::vector<const shape *> &chosen, const std::string &tag, bool traced,
                  bool relaxed_must_pass) {
        const std::vector<std::string> relaxed = signed_files(chosen, "relaxed", tag, traced);
        const std::vector<std::string> simple = signed_files(chosen, "simple", tag, traced);
        std::vector<std::string> all = relaxed;
        all.insert(all.end(), simple.begin(), simple.end());
        send_files(all);
        ASSERT_EQ(queued_with("tcp_relay", ".00"), all.size());
        const auto bodies = sent_bodies(chosen, relaxed, simple);
        const std::vector<arrival> got = deliver_and_verify(chosen, all.size());
        std::set<std::pair<const shape *, std::string>> seen;
        for (const arrival &a : got) {
            if (a.from == nullptr) continue;
            seen.insert({a.from, a.canon});
            std::printf("%s: %-18s c=%-7s dkim=%s%s%s\n", tag.c_str(), a.from->name, a.canon.c_str(), a.dkim.c_str(),
                        a.arc.empty() ? "" : " arc=", a.arc.c_str());
            if (relaxed_must_pass && a.canon == "relaxed") {
                EXPECT_EQ(a.dkim, "pass") << tag << ": " << a.from->name << "\n" << a.bytes;
            }
            if (relaxed_must_pass && !a.arc.empty()) {
                EXPECT_EQ(a.arc, "pass") << tag << ": " << a.from->name << "\n" << a.bytes;
            }
            const auto sent = bodies.find({a.from, a.canon});
            ASSERT_NE(sent, bodies.end());
            EXPECT_EQ(body_of(a.bytes), sent->second) << tag << ": " << a.from->name << " c=" << a.canon;
        }
        EXPECT_EQ(seen.size(), all.size()) << "a shape arrived twice or not at all";
        EXPECT_TRUE(queued("tcp_relay").empty());
    }

    pid_t peer_ = -1;
    int runs_ = 0;
};

// The sample configuration as it is shipped, every shape: its inbound channel relays a message
// that comes with trace fields. Then every shape without them with the channel under `relay`;
// and the 8-bit shapes under the default operation type, whose header rewriting breaks some
// signatures by itself but which leaves a body that needs no conversion as it came.
TEST_F(RoadDkimTest, SignaturesAndBodiesSurviveTheSampleRoad) {
    std::vector<const shape *> every, eight_bit;
    for (const shape &s : shapes) {
        every.push_back(&s);
        if (s.eight_bit) eight_bit.push_back(&s);
    }
    run_road(every, "sample", true, true);
    inbound_->opertype = mm_operation_relay;
    run_road(every, "relay", false, true);
    inbound_->opertype = mm_operation_default;
    run_road(eight_bit, "default", false, false);
}

// A References list folded with two blanks opening its last line, under the folded Received
// of the sending MTA (so the sample's inbound channel relays it): relaxed/relaxed and
// relaxed/simple signatures over it verify after the road, and the list arrives with the
// bytes it was signed with.
TEST_F(RoadDkimTest, AFoldedReferencesListVerifiesAfterTheRoad) {
    const std::string references = "References: <a1@local.example>\n <a2@local.example>\n  <a3@local.example>\n";
    const std::string text = "Received: from localhost (localhost [127.0.0.1])\n"
                             "\tby osm.test (OpenSMTPD) with ESMTP id 5e1c0a2b;\n"
                             "\tTue, 01 Dec 2026 10:16:00 +0100 (CET)\n"
                             "From: Amy <amy@shop.example>\nTo: Bob <bob@relay.example>\nSubject: Re: the thread\n"
                             "Date: Tue, 01 Dec 2026 10:16:00 +0100\nMessage-ID: <road-references@shop.example>\n" +
                             references + "In-Reply-To: <a3@local.example>\n\nThe answer.\n";
    const shape thread{"references", false, text.c_str()};
    std::vector<std::string> files;
    for (const std::string canon : {"relaxed/relaxed", "relaxed/simple"}) {
        const std::string f = suite_ + "/references-" + std::to_string(files.size()) + ".eml";
        orve_test::write_file(f, crlf(text));
        std::string out;
        ASSERT_EQ(orve_test::run_command({python, peers + "dkim_road.py", "sign", suite_, canon, f}, &out), 0) << out;
        files.push_back(f + ".signed");
    }
    send_files(files);
    ASSERT_EQ(queued_with("tcp_relay", ".00"), files.size());
    const std::vector<arrival> got = deliver_and_verify({&thread}, files.size());
    ASSERT_EQ(got.size(), files.size());
    std::set<std::string> bodies;
    for (const arrival &a : got) {
        EXPECT_EQ(a.from, &thread);
        EXPECT_EQ(a.dkim, "pass") << a.bytes;
        EXPECT_NE(a.bytes.find(crlf(references)), std::string::npos) << a.bytes;
        bodies.insert(body_of(a.bytes));
    }
    EXPECT_EQ(bodies, std::set<std::string>{"The answer.\r\n"});
    EXPECT_TRUE(queued("tcp_relay").empty());
}

// A To of 30 addresses packed with no blank after the commas (legal and under 998 characters,
// as scripts write it) and a References list folded by its sender, signed relaxed/relaxed and
// relaxed/simple: relayed under the sample's inbound channel (which relays mail that comes
// with trace fields) and under `relay`, no fold adds a blank, so every signature verifies
// where the message arrives and the body arrives as it was sent.
TEST_F(RoadDkimTest, APackedAddressListKeepsItsSignatures) {
    std::string to;
    for (int i = 1; i <= 30; ++i)
        to += (i > 1 ? "," : "") + std::string("host") + (i < 10 ? "0" : "") + std::to_string(i) + "-admin@relay.example";
    static std::string text;
    text = "From: Amy <amy@shop.example>\nTo: " + to + "\nSubject: Packed list\n"
           "Date: Tue, 01 Dec 2026 10:20:00 +0100\nMessage-ID: <road-packed@shop.example>\n"
           "References: <a1@local.example>\n <a2@local.example>\n  <a3@local.example>\n\n"
           "A list packed by a script.\n";
    const shape packed{"packed To", false, text.c_str()};
    const std::vector<const shape *> chosen = {&packed};
    for (const bool traced : {true, false}) {
        SCOPED_TRACE(traced ? "sample" : "relay");
        inbound_->opertype = traced ? inbound_->opertype : mm_operation_relay;
        std::vector<std::string> files;
        std::map<std::string, std::string> bodies; // by header canonicalisation
        for (const std::string canon : {"relaxed", "relaxed/simple"}) {
            const std::string f = suite_ + "/packed-" + (traced ? "sample-" : "relay-") + std::to_string(files.size()) + ".eml";
            orve_test::write_file(f, crlf((traced ? sender_trace : "") + text));
            std::string out;
            ASSERT_EQ(orve_test::run_command({python, peers + "dkim_road.py", "sign", suite_, canon, f}, &out), 0) << out;
            files.push_back(f + ".signed");
        }
        send_files(files);
        ASSERT_EQ(queued_with("tcp_relay", ".00"), files.size());
        const std::vector<arrival> got = deliver_and_verify(chosen, files.size());
        ASSERT_EQ(got.size(), files.size());
        for (const arrival &a : got) {
            EXPECT_EQ(a.dkim, "pass") << a.bytes;
            EXPECT_EQ(body_of(a.bytes), body_of(crlf(text)));
            EXPECT_NE(a.bytes.find("\r\nTo:" ), std::string::npos);
            EXPECT_EQ(a.bytes.find(", host"), std::string::npos) << "a blank added to the To\n" << a.bytes;
        }
        EXPECT_TRUE(queued("tcp_relay").empty());
    }
}

} // namespace
