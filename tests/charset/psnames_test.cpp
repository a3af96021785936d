// PostScript glyph names and encoding vectors.
#include "charset/psnames.h"
#include "map_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace charset_test;

// Builds PostScript encoding vectors for loaded character sets and compares the lines handed to a
// writer callback, then checks how the glyph name file is read. The callback collect() stores each
// line in the structure passed as its context and can be told to fail at a chosen line. PsTest
// loads the fixture's sets plus two small ones before each test, because vector() looks its set up
// by name in the loaded tables.
struct collected {
    std::vector<std::string> lines;
    size_t fail_at = 0; // 1-based line whose write fails, 0 never
};

// The line is stored before the check, so a failing line is counted too. The count is at least 1
// by then, so a fail_at of 0 never matches.
rp_replyval collect(void *context, const bigvstring *line) {
    auto *c = static_cast<collected *>(context);
    c->lines.emplace_back(line->body, static_cast<size_t>(line->length));
    return c->lines.size() == c->fail_at ? 170 : 9;
}

class PsTest : public CharsetTest {
  protected:
    void SetUp() override {
        CharsetTest::SetUp();
        // The positions start at 32, as do the words from printable(), so each mnemonic keeps its
        // US-ASCII position. X-NONE gets no positions at all.
        file("charsets.txt", fixture_file("charsets.txt") +
                                 "\n&charset X-PRINTABLE\n&code 32\n" + printable() + "\n&charset X-NONE\n");
        ASSERT_EQ(load(), 9) << reply();
    }
    // the mnemonics of US-ASCII's positions 32 to 126
    static std::string printable() {
        std::istringstream rows(ASCII_ROWS);
        std::string word, s;
        // Lines break after every sixteenth position, and the words before 32 are read only to
        // keep the count right.
        for (int pos = 0; rows >> word; pos++)
            if (pos >= 32 && pos <= 126) s += word + (pos % 16 == 15 ? "\n" : " ");
        return s + "\n";
    }
    static collected vector(const std::string &set, size_t fail_at = 0, rp_replyval *r = nullptr) {
        collected c;
        c.fail_at = fail_at;
        bigvstring name{};
        orve::cs_sets(&name, "/Enc");
        const rp_replyval got = ch_build_encoding_vector(index(set), &name, &c, collect);
        if (r) *r = got;
        return c;
    }
};

TEST_F(PsTest, EncodingVectors) {
    rp_replyval r = 0;
    const collected latin = vector("ISO-8859-1", 0, &r);
    EXPECT_EQ(r, 9);
    ASSERT_EQ(latin.lines.size(), 256u);
    // A position whose character lacks a glyph name gets /questiondown, while .notdef marks
    // positions the set does not define.
    for (const std::string &l : latin.lines) EXPECT_EQ(l.find(".notdef"), std::string::npos) << l;
    EXPECT_EQ(latin.lines[32], "/Enc 32 /space put\n");
    EXPECT_EQ(latin.lines[65], "/Enc 65 /A put\n");
    EXPECT_EQ(latin.lines[0xE9], "/Enc 233 /eacute put\n");
    EXPECT_EQ(latin.lines[66], "/Enc 66 /B put\n");
    EXPECT_EQ(latin.lines[67], "/Enc 67 /questiondown put\n"); // C has no glyph name here

    const collected p = vector("X-PRINTABLE");
    ASSERT_EQ(p.lines.size(), 256u);
    for (size_t i = 0; i < 256; i++) {
        // The blank after the number matters: without it the prefix for 3 would also match the
        // line for 32.
        EXPECT_EQ(p.lines[i].rfind("/Enc " + std::to_string(i) + " ", 0), 0u);
        const bool table = i >= 32 && i <= 126;
        EXPECT_EQ(p.lines[i].find(".notdef") != std::string::npos, !table) << p.lines[i];
    }
    EXPECT_EQ(p.lines[33], "/Enc 33 /exclam put\n");

    // a set without a table: 256 .notdef lines
    const collected none = vector("X-NONE");
    ASSERT_EQ(none.lines.size(), 256u);
    EXPECT_EQ(none.lines[200], "/Enc 200 /.notdef put\n");

    // a failing writer stops the vector at its line and its reply comes back
    const collected cut = vector("ISO-8859-1", 3, &r);
    EXPECT_EQ(r, 170);
    EXPECT_EQ(cut.lines.size(), 3u);
}

TEST_F(CharsetTest, PsNamesFile) {
    // Only the line with at least two words counts as an entry, and words after the second are
    // ignored.
    file("charsets_ps.txt", "! comment\nlonely\nA   A   extra words\n  \n");
    ASSERT_EQ(load(), 9) << reply();
    EXPECT_EQ(ch_master_table->ps_count, 1);
    ch_end();
    std::remove(path("charsets_ps.txt").c_str());
    EXPECT_EQ(load(), 170);
    EXPECT_EQ(reply(), "cannot open charset ps file");
    EXPECT_EQ(reply_value(), 170);
}

} // namespace
