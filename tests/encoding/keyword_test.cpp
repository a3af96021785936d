// Keyword tables: abbreviations, binary and sequential search, the old argument order and the
// bounds of words and rows; encoding and content-mode names read and written.
#include "encoding/keyword.h"
#include "encoding/names.h"
#include "support/cs_fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orve_test::cs;
using orve_test::text;

constexpr int ABBREV = KEYWORD_UNIT;

int mode_search(const std::string &word, bool abbreviate) {
    vstring v = cs<256>(word);
    return vstringsearch_new(&v, static_cast<int>(word.size()) + (abbreviate ? ABBREV : 0),
                             orve::search_content_mode, 1, orve::MODE_KEYWORDS, 0, 0);
}

TEST(KeywordSearch, AbbreviationsAgainstTheModeTable) {
    struct Case {
        const char *word;
        bool abbreviate;
        int want;
    };
    const Case cases[] = {
        {"record", false, 15},
        {"REC", false, 0},
        {"REC", true, 15},
        {"B", true, 0},
        {"BL", true, 4},
        {"bl", true, 4},
        {"RECORD-ATTRIBUTE-X", false, 0},
        {"RECORD-ATTRIBUTE-X", true, 0},
        {"RECORD-ATTR", true, 16},
        {"RECORD-A", false, 0},
        {"", false, 0},
        {"", true, 0},
        {"unknown", false, 19},
        {"APPLEDOUBLE", false, 1},
        {"t", true, 18},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mode_search(c.word, c.abbreviate), c.want) << c.word << " " << c.abbreviate;
        // The old order gives the same index.
        vstring v = cs<256>(c.word);
        const int ml = static_cast<int>(std::string(c.word).size()) + (c.abbreviate ? ABBREV : 0);
        EXPECT_EQ(
            vstringsearch(&v, ml, 1, 99, orve::search_content_mode, orve::MODE_KEYWORDS, 0, 0),
            c.want)
            << c.word;
    }
}

TEST(KeywordSearch, BigFormsSearchFromAnOffset) {
    bigvstring b = cs<1024>("xy RECORD and more");
    EXPECT_EQ(bigvstringsearch_new(&b, 3, 9, orve::search_content_mode, 1, 19, 0, 0), 15);
    EXPECT_EQ(bigvstringsearch_new(&b, 3, 6 + ABBREV, orve::search_content_mode, 1, 19, 0, 0), 15);
    // The old big form reads 11-bit fields: rebuild the rows with the minimum at bit 11.
    shortvstring old_rows[orve::MODE_KEYWORDS];
    for (int i = 0; i < orve::MODE_KEYWORDS; ++i) {
        old_rows[i] = orve::search_content_mode[i];
        const int len = old_rows[i].length % KEYWORD_UNIT, min = old_rows[i].length / KEYWORD_UNIT;
        old_rows[i].length = min * OLD_KEYWORD_UNIT + len;
    }
    EXPECT_EQ(bigvstringsearch(&b, 3, 9, 1, 0, old_rows, 19, 0, 0), 15);
    EXPECT_EQ(bigvstringsearch(&b, 3, 6 + OLD_KEYWORD_UNIT, 1, 0, old_rows, 19, 0, 0), 15);
    // Offsets outside the text or past the word's end give `other`.
    EXPECT_EQ(bigvstringsearch_new(&b, -1, 9, orve::search_content_mode, 1, 19, -7, 0), -7);
    EXPECT_EQ(bigvstringsearch_new(&b, 40, 50, orve::search_content_mode, 1, 19, -7, 0), -7);
    EXPECT_EQ(bigvstringsearch_new(&b, 9, 3, orve::search_content_mode, 1, 19, -7, 0), -7);
}

TEST(KeywordSearch, WordsAndRowsAreReadOnlyWithinTheirStorage) {
    // A match length far beyond a short string: the word is cut at the capacity, so only
    // rows that long could match and nothing outside the body is read (ASan would report it).
    vstring v = cs<256>("RECORD");
    EXPECT_EQ(vstringsearch_new(&v, 511, orve::search_content_mode, 1, 19, 0, 0), 0);
    bigvstring b = cs<1024>("RECORD");
    EXPECT_EQ(bigvstringsearch(&b, 0, 2047, 1, 0, orve::search_content_mode, 19, 0, 1), 0);
    // A row whose length word claims 500 characters is compared over its 42 body bytes only.
    shortvstring rows[2] = {orve::keyword_row("ALPHA", 0), orve::keyword_row("BETA", 0)};
    rows[1].length = 500;
    vstring w = cs<256>(std::string(42, 'B'));
    EXPECT_EQ(vstringsearch_new(&w, 42, rows, 1, 2, 0, 1), 0);
    EXPECT_EQ(vstringsearch_new(&w, 42, rows, 1, 2, 0, 0), 0);
}

TEST(KeywordSearch, SequentialSearchFindsEveryRowOfAnUnsortedTable) {
    const shortvstring rows[] = {orve::keyword_row("ZULU", 1), orve::keyword_row("ALPHA", 0),
                                 orve::keyword_row("MIKE", 2), orve::keyword_row("ALP", 0)};
    const char *words[] = {"zulu", "alpha", "mike", "alp"};
    for (int i = 0; i < 4; ++i) {
        vstring v = cs<256>(words[i]);
        EXPECT_EQ(vstringsearch_new(&v, v.length, rows, 10, 13, -1, 1), 10 + i) << words[i];
    }
    vstring z = cs<256>("Z");
    EXPECT_EQ(vstringsearch_new(&z, 1 + ABBREV, rows, 10, 13, -1, 1), 10);
    vstring m = cs<256>("M");
    EXPECT_EQ(vstringsearch_new(&m, 1 + ABBREV, rows, 10, 13, -1, 1), -1); // MIKE needs 2
}

content_encodings encoding_of(const std::string &value) {
    bigvstring b = cs<1024>(value);
    return get_content_encoding(&b);
}

TEST(EncodingNames, ReadingValues) {
    struct Case {
        const char *value;
        int want;
    };
    const Case cases[] = {
        {"", 0},
        {"(just a comment)", 0},
        {"   ", -1},
        {"  (c)  ", -1},
        {" BaSe64 (with a comment)", 7},
        {"X-UUENCODE", 11},
        {"x_uuencode", 11},
        {"\"BASE64\"", 7},
        {"\"\"", -1},
        {"\" base64 \"", 7},
        {"\"\\B\\A\\SE64\"", 7},
        {"\"\"BASE64\"\"", 7},
        {"BASE", -1},
        {"quoted-printable", 3},
        {"7bit", 2},
        {"binary", 23},
        {"uuencode x", -1},
    };
    for (const Case &c : cases) EXPECT_EQ(encoding_of(c.value), c.want) << c.value;
    // BASE with the abbreviation request is still below BASE64's minimum of 5.
    bigvstring b = cs<1024>("BASE");
    b.length += ABBREV;
    EXPECT_EQ(get_content_encoding(&b), -1);
    b = cs<1024>("BASE6");
    b.length += ABBREV;
    EXPECT_EQ(get_content_encoding(&b), 7);
    b = cs<1024>("QUOTED");
    b.length += ABBREV;
    EXPECT_EQ(get_content_encoding(&b), 3);
}

TEST(EncodingNames, EveryWrittenKeywordReadsBack) {
    for (int code = -1; code <= 24; ++code) {
        bigvstring b = cs<1024>("junk");
        put_content_encoding(&b, static_cast<content_encodings>(code));
        if (code < 0 || code == 18 || code == 19 || code > 23) {
            EXPECT_EQ(b.length, 0) << code;
            continue;
        }
        ASSERT_GT(b.length, 0) << code;
        EXPECT_EQ(get_content_encoding(&b), code) << text(b);
    }
    bigvstring b;
    put_content_encoding(&b, ce_base64);
    EXPECT_EQ(text(b), "BASE64");
    put_content_encoding(&b, ce_uuencode);
    EXPECT_EQ(text(b), "X-UUENCODE");
    // The search tables hold every read keyword once, and each reads back as its value.
    for (int i = 0; i < orve::ENCODING_KEYWORDS; ++i) {
        const shortvstring &row = orve::search_content_encoding[i];
        bigvstring w;
        orve::cs_set(&w, row.body, row.length % KEYWORD_UNIT);
        EXPECT_EQ(get_content_encoding(&w), orve::value_content_encoding[i + 1]) << text(w);
    }
}

struct mode_result {
    int mode;
    std::string separator;
};

mode_result mode_of(const std::string &value) {
    vstring v = cs<256>(value), sep = cs<256>("junk");
    const int m = get_content_mode(&v, &sep);
    return {m, text(sep)};
}

TEST(ModeNames, ReadingModesAndSeparators) {
    struct Case {
        const char *value;
        int mode;
        const char *sep;
    };
    const Case cases[] = {
        {"record/\\r\\n", 4, "\r\n"},
        {"CRLFATTRIBUTE/anything", 5, "\r\n"},
        {"CRATTRIBUTE", 5, "\r"},
        {"LFATTRIBUTE/\\t", 5, "\n"},
        {"TEXT", 0, ""},
        {"VIRUSSCAN", -1, ""},
        {"UNKNOWN/\\n", -1, ""},
        {"RECORD/\\073", 4, ";"},
        {"RECORD/\\12", 4, "\n"},
        {"RECORD/\\1x", 4, "\001x"},
        {"RECORD/\\1234", 4, "S4"},
        {"RECORD/\\q\\\\", 4, "q\\"},
        {"RECORD/\\F\\T", 4, "\f\t"},
        {"RECORD/", 4, ""},
        {" record(a comment)/\\040 ", 4, " "},
        {"record /x", -1, ""}, // the blank is part of the keyword
        {"record_attribute/x", 5, "x"},
        {"BLOCK", 6, ""},
    };
    for (const Case &c : cases) {
        const mode_result r = mode_of(c.value);
        EXPECT_EQ(r.mode, c.mode) << c.value;
        EXPECT_EQ(r.separator, std::string(c.sep)) << c.value;
    }
}

TEST(ModeNames, WrittenModesReadBack) {
    vstring line, sep = cs<256>(";");
    put_content_mode(&line, cm_record, &sep);
    EXPECT_EQ(text(line), "RECORD/\\073");
    put_content_mode(&line, cm_virusscan, nullptr);
    EXPECT_EQ(text(line), "VIRUSSCAN");
    put_content_mode(&line, 14, &sep);
    EXPECT_EQ(line.length, 0);
    // Every byte value as a separator survives the round trip, also blanks and parentheses.
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    for (size_t at = 0; at < all.size(); at += 40) {
        sep = cs<256>(all.substr(at, 40));
        for (int mode = 0; mode <= 12; ++mode) {
            if (mode == cm_record_attribute) continue; // its keyword reads back the same way
            put_content_mode(&line, static_cast<content_modes>(mode), &sep);
            vstring copy = line, got;
            EXPECT_EQ(get_content_mode(&copy, &got), mode) << text(line);
            EXPECT_EQ(text(got), text(sep)) << text(line);
        }
    }
}

} // namespace
