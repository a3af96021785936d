// One-shot coding of whole values (in place, after a kept prefix, with the boundary filter and
// the fit check) and PostScript text lines.
#include "encoding/encdec.h"
#include "support/cs_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orve_test::cs;
using orve_test::text;

std::pair<int32_t, std::string> one(bool encode, int code, const std::string &in,
                                    bool boundary = false, int32_t start = 0) {
    bigvstring b = cs<1024>(in);
    const int32_t rc =
        encdec_one(encode, static_cast<content_encodings>(code), &b, start, boundary);
    return {rc, text(b)};
}

TEST(EncdecOne, BothWays) {
    EXPECT_EQ(one(true, ce_base64, "abc"), std::make_pair(9, std::string("YWJj")));
    EXPECT_EQ(one(false, ce_base64, "YWJj"), std::make_pair(9, std::string("abc")));
    EXPECT_EQ(one(false, ce_8bit, "abc"), std::make_pair(9, std::string("abc\r\n")));
    EXPECT_EQ(one(false, ce_8bit, "abc", true), std::make_pair(9, std::string("abc")));
    EXPECT_EQ(one(true, ce_base64, "xyzabc", false, 3),
              std::make_pair(9, std::string("xyzeHl6YWJj")));
    // Encoded lines are joined: quoted-printable keeps its soft breaks as "=".
    EXPECT_EQ(one(true, ce_quoted_printable, std::string(70, 'a')).second,
              std::string(69, 'a') + "=" + "a=");
    // 16 bytes of a digest give 24 characters.
    EXPECT_EQ(one(true, ce_base64, std::string(16, '\x01')).second.size(), 24u);
    // The boundary filter keeps the base64 specials and drops others.
    EXPECT_EQ(one(true, ce_base64, "\xfb\xff\xbf", true).second, "+/+/");
    EXPECT_EQ(one(true, ce_quoted_printable, "a b\x01", true).second, "ab=01=");
}

TEST(EncdecOne, OutputThatDoesNotFitIsReported) {
    const auto r = one(true, ce_base64, std::string(1000, 'z'));
    EXPECT_EQ(r.first, ENCDEC_NO_ROOM);
    bigvstring full = cs<1024>(std::string(1000, 'z'));
    encdec_one(true, ce_base64, &full, 0, false);
    EXPECT_EQ(r.second.size(), 1024u);
    // The first 1024 characters are what a full encoding starts with.
    hugevstring h = cs<4096>(std::string(1000, 'z'));
    EXPECT_EQ(hugeencdec_one(true, ce_base64, &h, 0, false), ENCDEC_OK);
    EXPECT_EQ(text(h).size(), 1336u);
    EXPECT_EQ(text(h).substr(0, 1024), r.second);
    // When only the CR of a line end fits, it is kept and the LF dropped.
    const auto d = one(false, ce_8bit, std::string(1023, 'q'));
    EXPECT_EQ(d.first, ENCDEC_NO_ROOM);
    EXPECT_EQ(d.second, std::string(1023, 'q') + "\r");
}

TEST(HugeEncdecOne, PiecesAndTheLastPartialLine) {
    std::string data;
    for (int i = 0; i < 3000; ++i) data += static_cast<char>(i * 31 + 7);
    hugevstring h = cs<4096>(data);
    ASSERT_EQ(hugeencdec_one(true, ce_base64, &h, 0, false), ENCDEC_OK);
    ASSERT_EQ(hugeencdec_one(false, ce_base64, &h, 0, false), ENCDEC_OK);
    EXPECT_EQ(text(h), data);
    hugevstring e = cs<4096>("");
    EXPECT_EQ(hugeencdec_one(true, ce_base64, &e, 0, false), ENCDEC_OK);
    EXPECT_EQ(e.length, 0);
    hugevstring over = cs<4096>(std::string(4000, 'a'));
    EXPECT_EQ(hugeencdec_one(true, ce_hexadecimal, &over, 0, false), ENCDEC_NO_ROOM);
    EXPECT_EQ(over.length, 4096);
}

struct ps_lines {
    std::vector<std::string> lines;
    int stop_at = -1;
    static int32_t writer(void *ctx, vstring *line) {
        auto *p = static_cast<ps_lines *>(ctx);
        p->lines.push_back(text(*line));
        return static_cast<int>(p->lines.size()) - 1 == p->stop_at ? 201 : 9;
    }
};

TEST(VstringToPs, FourLinesAndTheNextPosition) {
    vstring v = cs<256>("a(b)");
    const double size = 10, spacing = 1.2, x = 72;
    double y = 720;
    ps_lines out;
    EXPECT_EQ(vstring_to_ps(&v, "Subject:", 8, "SUBJECT", 7, &size, &spacing, &x, &y, &out,
                            ps_lines::writer),
              9);
    ASSERT_EQ(out.lines.size(), 4u);
    EXPECT_EQ(out.lines[0], "(a\\(b\\))\n");
    EXPECT_EQ(out.lines[1], "/SHOW_SUBJECT where\n");
    EXPECT_EQ(out.lines[2], "{pop SHOW_SUBJECT}\n");
    EXPECT_EQ(out.lines[3], "{/Courier findfont 10 scalefont /Courier-Bold findfont 10 scalefont "
                            "exch dup setfont 72 720 moveto (Subject:  ) show exch dup setfont 3 "
                            "-1 roll show pop pop} ifelse\n");
    EXPECT_DOUBLE_EQ(y, 708);
    // A writer failure ends the call before the position moves.
    ps_lines stop;
    stop.stop_at = 1;
    y = 720;
    EXPECT_EQ(vstring_to_ps(&v, "S", 1, "T", 1, &size, &spacing, &x, &y, &stop, ps_lines::writer),
              201);
    EXPECT_EQ(stop.lines.size(), 2u);
    EXPECT_DOUBLE_EQ(y, 720);
    // Long text is cut at 256 characters per line.
    vstring longv = cs<256>(std::string(256, ')'));
    ps_lines cut;
    vstring_to_ps(&longv, "", 0, "", 0, &size, &spacing, &x, &y, &cut, ps_lines::writer);
    EXPECT_EQ(cut.lines[0].size(), 256u);
}

} // namespace
