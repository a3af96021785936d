// 8-bit mail on the road to a far end that offers no 8BITMIME: the message comes in to the
// library's server with BODY=8BITMIME, waits in the queue of tcp_relay, and the client carries
// it to an aiosmtpd peer that leaves 8BITMIME out of its EHLO reply and keeps the DATA bytes as
// they came. Every byte that arrives is below 128, and Python's email package reads from the
// arrival what it reads from the message as sent: the part tree, each leaf's decoded payload
// byte for byte, the parameters, file names and display names.
#include "road_fixture.h"

#include "support/mail_meaning.h"

#include <strings.h>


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

    // The n-th message the peer kept in dir (1-based), "" when it has not come.
    std::string arrival(int n) const { return arrival_in(arrived_, n); }
    static std::string arrival_in(const std::string &dir, int n) {
        const std::string file = dir + "/" + std::to_string(n) + ".eml";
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
// and one of 120 characters; an 8bit part of a type other than text, whose line ends are
// bytes of its content.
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
        {"8bit application part: its CR LF line ends are content",
         "From: amy@local.example\nTo: bob@relay.example\nSubject: row 8\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"b8\"\n\n--b8\n"
         "Content-Type: text/plain; charset=us-ascii\n\nsee the attachment\n--b8\n"
         "Content-Type: application/octet-stream\nContent-Transfer-Encoding: 8bit\n\n"
         "\x80\x81 line one\nline two\n--b8--\n",
         {"D 8081206c696e65206f6e650d0a6c696e652074776f"}},
        // Longer than one encoded word; and RFC 2047's phrase specials beside 8-bit bytes.
        {"a 120-character display name",
         "From: \"" + name_120 + "\" <amy@local.example>\n"
         "To: \"J\xc3\xb6#1 $5 50%\xc3\xa4&B x^2\xc3\xb6 `q` {c}\xc3\xbc a|b ~t back\\\\slash\" <bob@relay.example>\n"
         "Subject: row 9\n\nHello.\n",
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

// Signed and encrypted mail with 8-bit content, made at test time: an S/MIME signature by
// openssl cms over a UTF-8 text labelled 8bit, the same over a multipart/alternative of 8-bit
// parts inside a multipart/mixed beside an 8-bit text, and a PGP/MIME message whose armour gpg
// wrote with a UTF-8 comment. Each goes through the queue under both readers to the peer that
// offers no 8BITMIME and to one that does (capture_peer.py without --7bit).
class SecuredRoadTest : public SevenBitRoadTest {
  protected:
    void SetUp() override {
        SevenBitRoadTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        openssl_ = orve_test::find_program("openssl");
        gpg_ = orve_test::find_program("gpg");
        if (openssl_.empty() || gpg_.empty()) GTEST_SKIP() << "openssl or gpg is not installed";
        seven_port_ = sink_port_;
        kept_ = suite_ + "/kept";
        std::filesystem::create_directories(kept_);
        chmod(kept_.c_str(), 0777);
        eight_pid_ = orve_test::start_ready_peer(
            {"/usr/bin/python3", std::string(ORVE_FIXTURES) + "/../peers/capture_peer.py"}, {kept_},
            suite_ + "/peer8.log", &eight_port_);
        ASSERT_GT(eight_pid_, 0) << orve_test::read_file(suite_ + "/peer8.log");
        // A throwaway key and self-signed certificate for the signer.
        std::string out;
        ASSERT_EQ(orve_test::run_command({openssl_, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                          "/CN=amy@local.example", "-keyout", suite_ + "/key.pem", "-out",
                                          suite_ + "/cert.pem"},
                                         &out),
                  0)
            << out;
        gnupg_ = suite_ + "/g";
        std::filesystem::create_directories(gnupg_);
        chmod(gnupg_.c_str(), 0700);
    }
    void TearDown() override {
        if (!gnupg_.empty()) {
            std::string out;
            orve_test::run_command({"/usr/bin/env", "GNUPGHOME=" + gnupg_, "gpgconf", "--kill", "gpg-agent"}, &out);
        }
        if (eight_pid_ > 0) orve_test::stop_process(eight_pid_);
        SevenBitRoadTest::TearDown();
    }

    // gpg with the test's own home; its exit status, its output in *out.
    int gpg(std::vector<std::string> arguments, std::string *out) {
        std::vector<std::string> argv = {"/usr/bin/env", "GNUPGHOME=" + gnupg_, gpg_, "--batch", "--pinentry-mode",
                                         "loopback", "--passphrase", "road"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return orve_test::run_command(argv, out);
    }

    // The MIME entity (CR LF line ends) signed: a multipart/signed with LF line ends, the
    // signed entity's canonical CR LF kept inside it.
    std::string smime_signed(const std::string &entity) {
        const std::string in = suite_ + "/entity", signed_file = suite_ + "/signed";
        orve_test::write_file(in, entity);
        std::string out;
        EXPECT_EQ(orve_test::run_command({openssl_, "cms", "-sign", "-binary", "-in", in, "-signer",
                                          suite_ + "/cert.pem", "-inkey", suite_ + "/key.pem", "-out", signed_file},
                                         &out),
                  0)
            << out;
        std::string s;
        for (char c : orve_test::read_file(signed_file))
            if (c != '\r') s += c;
        return s;
    }

    // What `openssl cms -verify` gives from the message's signature ("" when it fails): the
    // message's own, or that of a multipart/signed inside its multipart/mixed "mix".
    std::string verified(const std::string &message) {
        const std::string in = suite_ + "/verify.eml", content = suite_ + "/verified";
        const size_t nested = message.find("\r\nContent-Type: multipart/signed", message.find("\r\n\r\n"));
        const size_t end = nested == std::string::npos ? nested : message.find("\r\n--mix--", nested);
        orve_test::write_file(in, end == std::string::npos ? message : message.substr(nested + 2, end - nested));
        std::filesystem::remove(content);
        std::string out;
        if (orve_test::run_command({openssl_, "cms", "-verify", "-in", in, "-CAfile", suite_ + "/cert.pem",
                                    "-out", content},
                                   &out) != 0)
            return "";
        return orve_test::read_file(content);
    }

    // The armoured message of the text (CR LF line ends) and what gpg decrypts from the armour
    // found in a message ("" when it fails).
    std::string armoured(const std::string &text) {
        const std::string in = suite_ + "/plain", armour = suite_ + "/armour";
        orve_test::write_file(in, text);
        std::string out;
        const std::string comment = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln";
        EXPECT_EQ(gpg({"--symmetric", "--armor", "--comment", comment, "-o", armour, in}, &out), 0)
            << out;
        return orve_test::read_file(armour);
    }
    std::string decrypted(const std::string &message) {
        const size_t begin = message.find("-----BEGIN PGP MESSAGE-----");
        const size_t end = message.find("-----END PGP MESSAGE-----");
        if (begin == std::string::npos || end == std::string::npos) return "";
        const std::string armour = suite_ + "/got.asc", plain = suite_ + "/decrypted";
        orve_test::write_file(armour, message.substr(begin, end + 25 - begin) + "\n");
        std::filesystem::remove(plain);
        std::string out;
        if (gpg({"-o", plain, "--decrypt", armour}, &out) != 0) return "";
        return orve_test::read_file(plain);
    }

    // The messages (wire form), each with the entity its signature covers or what its armour
    // decrypts to.
    struct secured_row {
        const char *what;
        std::string message;
        std::string signed_; // "" for none
        std::string secret;  // "" for none
    };
    std::vector<secured_row> secured_rows() {
        const std::string head = "From: amy@local.example\nTo: bob@relay.example\n";
        const std::string text = crlf("Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
                                      "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\n  zwei Leerzeichen am Ende  \n");
        const std::string alternative =
            crlf("Content-Type: multipart/alternative; boundary=\"alt\"\n\n--alt\n"
                 "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\nK\xc3\xb6ln\n--alt\n"
                 "Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n<p>K\xc3\xb6ln</p>\n"
                 "--alt--\n");
        const std::string plain = crlf("Content-Type: text/plain; charset=utf-8\n\nStra\xc3\x9f" "e\n");
        std::vector<secured_row> rows;
        rows.push_back({"S/MIME-signed 8-bit text", crlf(head + "Subject: signed\n" + smime_signed(text)), text, ""});
        {
            std::string inner = smime_signed(alternative);
            inner.insert(0, "Content-Type: multipart/mixed; boundary=\"mix\"\n\n--mix\n"
                            "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
                            "Gr\xc3\xbc\xc3\x9f" "e, signed below\n--mix\n");
            const size_t mime = inner.find("MIME-Version: 1.0\n");
            EXPECT_NE(mime, std::string::npos) << inner;
            if (mime != std::string::npos) inner.erase(mime, 18);
            rows.push_back({"signed 8-bit alternative inside a multipart/mixed",
                            crlf(head + "Subject: nested\nMIME-Version: 1.0\n" + inner + "\n--mix--\n"),
                            alternative, ""});
        }
        std::string armour;
        for (char c : armoured(plain))
            if (c != '\r') armour += c;
        EXPECT_FALSE(seven_bit(armour)) << "gpg wrote the comment as it was given";
        rows.push_back({"PGP/MIME with an 8-bit armour comment",
                        crlf(head + "Subject: encrypted\nMIME-Version: 1.0\n"
                                    "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\";\n"
                                    " boundary=\"enc\"\n\nThis is an OpenPGP/MIME encrypted message.\n--enc\n"
                                    "Content-Type: application/pgp-encrypted\n"
                                    "Content-Description: PGP/MIME version identification\n\nVersion: 1\n\n--enc\n"
                                    "Content-Type: application/octet-stream; name=\"encrypted.asc\"\n"
                                    "Content-Disposition: inline; filename=\"encrypted.asc\"\n\n" +
                             armour + "\n--enc--\n"),
                        "", plain});
        return rows;
    }

    // One delivery run of the queue to the peer on the port, the queue file mapped or streamed.
    void deliver_to(int port, bool mapped) {
        sink_port_ = port;
        const std::vector<rp_replyval> results = deliver([this, mapped](smtp_context *) {
            ASSERT_NE(mm_master_table, nullptr);
            mm_master_table->dequeue_map = mapped ? 1 : 0;
            if (seven_bit_channel_) relay_channel()->eightbit = seven_only;
        });
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results.front(), SMTP_OK);
        EXPECT_TRUE(queued("tcp_relay").empty());
    }

    static mm_channel *relay_channel() { return mm_lookup_channel(road_test::padded("tcp_relay").c_str()); }

    std::string openssl_, gpg_, kept_, gnupg_;
    bool seven_bit_channel_ = false; // tcp_relay made a channel of 7 bits only (sevenbit)
    pid_t eight_pid_ = -1;
    int seven_port_ = 0, eight_port_ = 0;
};

// The body of a message in its wire form.
std::string body_of(const std::string &message) {
    const size_t end = message.find("\r\n\r\n");
    return end == std::string::npos ? "" : message.substr(end + 4);
}

// To the peer without 8BITMIME every 8-bit leaf inside is converted like any other (the
// signature cannot survive that road, the content must): the arrival is 7-bit, sent without
// BODY=8BITMIME, and Python reads from it the part tree and each decoded payload as sent. The
// peer that offers 8BITMIME gets the body byte for byte, with BODY=8BITMIME, its signature
// verifying and its armour decrypting.
TEST_F(SecuredRoadTest, EightBitInsideSignedOrEncryptedPartsGoesSevenBitOnlyWhereItMust) {
    const std::vector<secured_row> rows = secured_rows();
    ASSERT_FALSE(HasFailure());
    int seven = 0, eight = 0;
    for (const secured_row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_FALSE(seven_bit(r.message));
        if (!r.signed_.empty()) {
            ASSERT_EQ(verified(r.message), r.signed_) << "signed as sent";
        }
        if (!r.secret.empty()) {
            ASSERT_EQ(decrypted(r.message), r.secret) << "decrypts as sent";
        }
        const std::string sent = meaning(r.message, "sent.eml");
        for (const bool mapped : {true, false}) {
            SCOPED_TRACE(mapped ? "mapped" : "streamed");
            ASSERT_EQ(submit(r.message).substr(0, 4), "250 ");
            deliver_to(seven_port_, mapped);
            const std::string got = arrival(++seven);
            ASSERT_FALSE(got.empty()) << "nothing arrived";
            EXPECT_EQ(orve_test::read_file(arrived_ + "/" + std::to_string(seven) + ".env").find("BODY=8BITMIME"),
                      std::string::npos);
            EXPECT_TRUE(seven_bit(got)) << got;
            EXPECT_EQ(meaning(got, "got.eml"), sent) << got;

            ASSERT_EQ(submit(r.message).substr(0, 4), "250 ");
            deliver_to(eight_port_, mapped);
            const std::string kept = arrival_in(kept_, ++eight);
            ASSERT_FALSE(kept.empty()) << "nothing arrived";
            EXPECT_NE(orve_test::read_file(kept_ + "/" + std::to_string(eight) + ".env").find("BODY=8BITMIME"),
                      std::string::npos);
            EXPECT_EQ(body_of(kept), body_of(r.message)) << kept;
            if (!r.signed_.empty()) {
                EXPECT_EQ(verified(kept), r.signed_) << kept;
            }
            if (!r.secret.empty()) {
                EXPECT_EQ(decrypted(kept), r.secret) << kept;
            }
        }
    }
}

// A channel that takes 7 bits only (sevenbit): the completion converts the 8-bit leaves inside
// signed and encrypted multiparts as it queues the copy (the queue file then says nothing of 8
// bits), so what the peer gets is 7-bit although it offers 8BITMIME, and reads as sent.
TEST_F(SecuredRoadTest, ASevenBitChannelGetsTheLeavesInsideConverted) {
    const std::vector<secured_row> rows = secured_rows();
    ASSERT_FALSE(HasFailure());
    seven_bit_channel_ = true;
    int eight = 0;
    for (const secured_row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string sent = meaning(r.message, "sent.eml");
        for (const bool mapped : {true, false}) {
            SCOPED_TRACE(mapped ? "mapped" : "streamed");
            relay_channel()->eightbit = seven_only;
            ASSERT_EQ(submit(r.message).substr(0, 4), "250 ");
            deliver_to(eight_port_, mapped);
            const std::string got = arrival_in(kept_, ++eight);
            ASSERT_FALSE(got.empty()) << "nothing arrived";
            EXPECT_EQ(orve_test::read_file(kept_ + "/" + std::to_string(eight) + ".env").find("BODY=8BITMIME"),
                      std::string::npos);
            EXPECT_TRUE(seven_bit(got)) << got;
            EXPECT_EQ(meaning(got, "got.eml"), sent) << got;
        }
    }
}

// A header the client writes again for a peer without 8BITMIME (the 8-bit body makes it convert
// the message): a comment after a blank run at the edge of the line, an unknown field whose
// first break lies past the window, a packed address list and a leading continuation line. No
// header line holds white space alone (the header would end there and the fields after it
// arrive in the body), every field the conversion leaves alone arrives in the header with its
// value unfolded byte for byte, and the continuation line stays one. Under relay the address
// list is not written anew, and the unknown field leaves with the bytes it came with (no blank
// after its colon).
TEST_F(SevenBitRoadTest, ARewrittenHeaderKeepsEveryFieldAndAddsNoBlank) {
    inbound_->opertype = mm_operation_relay;
    std::string packed;
    for (int i = 1; i <= 30; ++i)
        packed += (i > 1 ? "," : "") + std::string("host") + (i < 10 ? "0" : "") + std::to_string(i) + "-admin@relay.example";
    const std::vector<std::pair<std::string, std::string>> kept = {
        {"Date", " Wed, 15 Nov 2017 14:16:18 +0000"},
        {"From", " amy@local.example"},
        {"To", " " + std::string(61, 'a') + "@relay.example (" + std::string(80, 'c') + ")"},
        {"Subject", " after"},
        {"Cc", " " + packed},
        {"X-A", std::string(77, 'b')},
        {"Message-ID", " <fold7@local.example>"},
        {"MIME-Version", " 1.0"},
        {"Content-Type", " text/plain; charset=utf-8"},
    };
    std::string message = " Subject: x\r\n";
    for (const auto &[label, value] : kept) message += label + ":" + value + "\r\n";
    message += "Content-Transfer-Encoding: 8bit\r\n\r\nGr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\r\n";
    const std::string reply = submit(message);
    ASSERT_EQ(reply.substr(0, 4), "250 ") << reply;
    deliver();
    const std::string got = arrival(1);
    ASSERT_FALSE(got.empty()) << "nothing arrived";
    EXPECT_TRUE(seven_bit(got)) << got;
    const size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    std::vector<std::string> fields; // unfolded
    for (size_t at = 0, nl; at < end + 2 && (nl = got.find("\r\n", at)) != std::string::npos; at = nl + 2) {
        const std::string line = got.substr(at, nl - at);
        EXPECT_NE(line.find_first_not_of(" \t"), std::string::npos) << "a line of white space alone\n" << got;
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty() && at > 0) fields.back() += line;
        else fields.push_back(line);
    }
    EXPECT_NE(std::find(fields.begin(), fields.end(), " Subject: x"), fields.end()) << got;
    for (const auto &[label, value] : kept) {
        const bool found = std::any_of(fields.begin(), fields.end(), [&](const std::string &f) {
            return strncasecmp(f.c_str(), (label + ":").c_str(), label.size() + 1) == 0 &&
                   f.substr(label.size() + 1) == value;
        });
        EXPECT_TRUE(found) << label << ":" << value << "\n" << got;
    }
    EXPECT_EQ(got.substr(end + 4).find("Message-ID"), std::string::npos) << got;
    EXPECT_TRUE(queued("tcp_relay").empty());
}

} // namespace
