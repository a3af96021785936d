// The line engine on the seven-bit road of the SMTP client with 8-bit bytes where no known
// transfer encoding carries them: bodies of unknown transfer encoding, 8-bit parameters,
// display names, comments and text fields. Every output byte is below 128, and Python's email
// package (policy default, tests/peers/mail_meaning.py) reads from the output, in its wire form
// with CR LF line ends, what it reads from the input's wire form: the part tree, decoded
// payloads byte for byte, parameters, file names, display names and the subject.
#include "mime/line_convert.h"
#include "line_support.h"

#include "support/mail_meaning.h"

#include "core/xtext.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace linetest;

class LineSevenBit : public orve_test::TempDirTest {
  protected:
    std::string meaning(const std::string &message, const std::string &name) {
        return orve_test::mail_meaning(message, path(name));
    }
};

using orve_test::crlf;
using orve_test::seven_bit;

struct row {
    const char *what;
    std::string message;
    std::vector<std::string> read; // lines the reader must take from the input (and so the output)
};

// A display name of 120 characters, most of its words 8-bit.
const std::string name_120 =
    "Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m-Bj\xc3\xb8rnsd\xc3\xb3ttir von \xc3\x9c" "bermann-\xc3\x87" "elik und "
    "S\xc3\xb8ren Kierkeg\xc3\xa5rd-\xc3\x86" "bel\xc3\xb8 de la Pe\xc3\xb1" "a y Mu\xc3\xb1oz-Ib\xc3\xa1\xc3\xb1" "ez van "
    "der Weijd\xc3\xa9n-\xc3\x98rsted";

const std::vector<row> &rows() {
    static const std::vector<row> r = {
        {"unknown encodings in a multipart, UTF-8 and Latin-1 bodies",
         "Subject: u\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
         "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8-bit\n\n"
         "Gr\xc3\xbc\xc3\x9f" "e\n  two blanks at the end  \n\n--b\n"
         "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 6bit\n\n"
         "caf\xe9\n--b\nContent-Transfer-Encoding: plain\n\nd\xc3\xa9j\xc3\xa0\n--b--\n",
         {"D 4772c3bcc39f650d0a202074776f20626c616e6b732061742074686520656e6420200d0a", "D 636166e9",
          "D 64c3a96ac3a0"}},
        {"an unknown encoding at the top, with a line end at its end",
         "Subject: t\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8 bit\n\n"
         "K\xc3\xb6ln\n",
         {"D 4bc3b66c6e0d0a"}},
        {"8-bit parameters, one long enough for sections",
         "Subject: p\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
         "Content-Type: application/pdf; name=\"r\xc3\xa9sum\xc3\xa9.pdf\"\n"
         "Content-Disposition: attachment;\n filename=\"Pr\xc3\xbc" "fungsergebnisse f\xc3\xbcr das "
         "Wintersemester \xe2\x80\x93 \xc3\x9c" "bersicht.pdf\"\n"
         "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n--b--\n",
         {"A name r\xc3\xa9sum\xc3\xa9.pdf",
          "N attachment Pr\xc3\xbc" "fungsergebnisse f\xc3\xbcr das Wintersemester \xe2\x80\x93 \xc3\x9c"
          "bersicht.pdf"}},
        {"8-bit display names, quoted with a comma, in a group, beside a comment; an 8-bit subject",
         "From: \"J\xc3\xb6hn D\xc5\x93\" <john@example.com>\n"
         "To: B\xc3\xb8" "b <bob@example.com>, \"Smith, J\xc3\xb6\" <jo@example.com>,\n"
         " Friends: Zo\xc3\xab <zoe@example.com>, ann@example.com (Ann \xc3\x85str\xc3\xb6m);\n"
         "Cc: Ren\xc3\xa9 (at work) Roe <rene@example.com>\n"
         "Subject: Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\n\nbody\n",
         {"H From J\xc3\xb6hn D\xc5\x93 john@example.com", "H To B\xc3\xb8" "b bob@example.com",
          "H To Smith, J\xc3\xb6 jo@example.com", "H To Zo\xc3\xab zoe@example.com",
          "S Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln"}},
        // Longer than one encoded word: the words a phrase can hold as atoms stand between the
        // encoded ones, so a reader that takes each encoded word as a word of the phrase (as
        // Python's does) and one that drops the blanks between adjacent words read one name.
        {"a 120-character display name; RFC 2047's phrase specials beside 8-bit bytes",
         "From: \"" + name_120 + "\" <zoe@example.com>\n"
         "To: \"J\xc3\xb6#1 $5 50%\xc3\xa4&B x^2\xc3\xb6 `q` {c}\xc3\xbc a|b ~t back\\\\slash\" <ann@example.com>\n"
         "Subject: n\n\nbody\n",
         {"H From " + name_120 + " zoe@example.com",
          "H To J\xc3\xb6#1 $5 50%\xc3\xa4&B x^2\xc3\xb6 `q` {c}\xc3\xbc a|b ~t back\\slash ann@example.com"}},
    };
    return r;
}

TEST_F(LineSevenBit, EightBitWithoutAKnownEncodingReadsTheSameIn7Bit) {
    for (const row &r : rows()) {
        for (const bool describe : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (describe ? ", described" : ""));
            engine_args a = smtp_client();
            a.describe = describe;
            run out(r.message, a);
            ASSERT_EQ(out.statuses.back(), 139);
            const std::string got = out.text();
            EXPECT_TRUE(seven_bit(got)) << got;
            EXPECT_LE(orve_test::longest_encoded_word(got), 75u) << got;
            EXPECT_LE(orve_test::longest_line_with_a_word(got), 80u) << got; // the header line length
            const std::string sent = meaning(crlf(r.message), "in.eml");
            EXPECT_EQ(meaning(crlf(got), "out.eml"), sent) << got;
            for (const std::string &line : r.read) EXPECT_NE(sent.find(line + "\n"), std::string::npos) << sent;
        }
    }
}

// A display name with no blank for a long stretch, where the engine's charset layer has no
// tables loaded (so it allows a break anywhere): each encoded word still holds whole UTF-8
// characters, as Python's decoder of a single word (email._encoded_words) reads it, and the
// words give the name. Q rows put 2-, 3- and 4-byte characters at every offset around the end
// of a full word; B rows are runs of them after none, one and two letters.
TEST_F(LineSevenBit, ANameWithoutBlanksIsCutBetweenWholeCharacters) {
    std::vector<std::string> names;
    for (const std::string ch : {"\xc3\xa4", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        for (size_t k = 36; k < 57; ++k) {
            std::string n(k, 'a');
            for (int i = 0; i < 4; ++i) n += ch;
            names.push_back(n + std::string(30, 'b'));
        }
        for (size_t k = 0; k < 3; ++k) {
            std::string n(k, 'a');
            for (int i = 0; i < 30; ++i) n += ch;
            names.push_back(n);
        }
    }
    std::string listing; // one line of encoded words per name
    std::vector<size_t> counts;
    for (const std::string &n : names) {
        run out("To: \"" + n + "\" <ann@example.com>\nSubject: s\n\nbody\n", smtp_client());
        ASSERT_EQ(out.statuses.back(), 139);
        const std::string got = out.text();
        EXPECT_TRUE(seven_bit(got)) << got;
        EXPECT_LE(orve_test::longest_encoded_word(got), 75u) << got;
        EXPECT_LE(orve_test::longest_line_with_a_word(got), 80u) << got; // the header line length
        const std::vector<std::string> words =
            orve_test::encoded_words_of(got.substr(0, got.find(" <ann@example.com>")));
        EXPECT_GT(words.size(), 1u) << got;
        counts.push_back(words.size());
        for (const std::string &w : words) listing += w + " ";
        listing += "\n";
    }
    orve_test::write_file(path("words.txt"), listing);
    orve_test::write_file(path("decode.py"),
                          "import sys\nimport email._encoded_words as ew\n"
                          "for line in open(sys.argv[1]):\n"
                          "    print(' '.join(ew.decode(w)[0].encode('utf-8', 'surrogateescape').hex()"
                          " for w in line.split()))\n");
    std::string decoded;
    ASSERT_EQ(orve_test::run_command({"/usr/bin/python3", path("decode.py"), path("words.txt")}, &decoded), 0)
        << decoded;
    std::istringstream lines(decoded);
    for (size_t i = 0; i < names.size(); ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << decoded;
        std::istringstream hexes(line);
        std::string hex, whole;
        size_t words = 0;
        while (hexes >> hex) {
            std::string text;
            for (size_t k = 0; k + 1 < hex.size(); k += 2)
                text += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
            EXPECT_TRUE(orve::valid_utf8(text)) << names[i] << ": word " << words;
            whole += text;
            ++words;
        }
        EXPECT_EQ(words, counts[i]);
        EXPECT_EQ(whole, names[i]);
    }
}

// What the describe record shows to be 7-bit needs no encoding: a body of unknown encoding
// without 8-bit bytes is copied as it came, and a header without 8-bit bytes is kept.
TEST(LineSevenBitPlan, SevenBitDataUnderAnUnknownEncodingIsCopied) {
    engine_args a = smtp_client();
    a.describe = true;
    const std::string message = "From: \"Ann Roe\" <ann@example.com>\nSubject: s\n"
                                "Content-Type: text/plain; name=\"a b.txt\"\nContent-Transfer-Encoding: 7-bit\n\n"
                                "plain text\n";
    run out(message, a);
    ASSERT_EQ(out.statuses.back(), 139);
    EXPECT_NE(walktest::lower(out.text()).find("content-transfer-encoding: 7-bit\n"), std::string::npos)
        << out.text();
    EXPECT_NE(out.text().find("\n\nplain text\n"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("From: \"Ann Roe\" <ann@example.com>\n"), std::string::npos) << out.text();
}

// A multipart may not be encoded: one of unknown encoding is sent as what a reader takes it
// for, application/octet-stream, whose base64 gives the body's bytes.
TEST(LineSevenBitPlan, AMultipartOfUnknownEncodingGoesAsOctetStream) {
    const std::string body = "--b\nContent-Type: text/plain; charset=utf-8\n\nK\xc3\xb6ln\n--b--\n";
    run out("Subject: c\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n"
            "Content-Transfer-Encoding: 8-bit\n\n" + body,
            smtp_client());
    ASSERT_EQ(out.statuses.back(), 139);
    const std::string got = out.text();
    EXPECT_TRUE(seven_bit(got)) << got;
    const std::string lower = walktest::lower(got);
    EXPECT_NE(lower.find("content-type: application/octet-stream\n"), std::string::npos) << got;
    EXPECT_EQ(lower.find("multipart"), std::string::npos) << got;
    std::vector<std::string> lines;
    for (size_t at = got.find("\n\n") + 2; at < got.size();) {
        const size_t nl = got.find('\n', at);
        lines.push_back(got.substr(at, nl - at + 1));
        at = nl + 1;
    }
    EXPECT_EQ(walktest::decode_lines(lines, ce_base64), crlf(body)) << got;
}

} // namespace
