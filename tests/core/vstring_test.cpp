// Counted strings: setting, the silent cut of copies and appends, hex digits, line reading.
#include "support/cs_fixtures.h"
#include "core/vstring.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using orve_test::text;

// Exercises counted strings, whose length field and not a NUL decides where the text ends, in
// their short, normal, big and huge sizes. Most tests set up a string, run one family of
// operations on it and compare both length and bytes, with inputs chosen to land on or just past a
// capacity. The file tests go through a temporary file that is rewound between writing and
// reading. The last tests run block copies, folds and comparisons over whole ranges of lengths,
// where mistakes at word boundaries would show.
TEST(CountedString, InitstringsCutsAtCapacityAndTerminatesShorterText) {
    struct Case {
        int in_len;
        int want_len;
        bool want_nul;
    };
    for (Case c :
         {Case{300, 256, false}, Case{256, 256, false}, Case{10, 10, true}, Case{0, 0, true}}) {
        std::string in(c.in_len, 'x');
        vstring st;
        // The filler holds no NUL, so one found afterwards must have been written by initstrings.
        std::memset(&st, 'Z', sizeof st);
        initstrings(&st, in.c_str());
        EXPECT_EQ(st.length, c.want_len) << c.in_len;
        // Searches the whole 256 byte body: a text of 256 or more fills it and leaves no room for
        // a terminator, so readers must go by length.
        bool has_nul = std::memchr(st.body, '\0', 256) != nullptr;
        EXPECT_EQ(has_nul, c.want_nul) << c.in_len;
        if (c.want_nul) {
            EXPECT_EQ(st.body[c.want_len], 0);
        }
    }
    shortvstring sh;
    std::memset(&sh, 'Z', sizeof sh);
    shortinitstrings(&sh, std::string(40, 'a').c_str());
    EXPECT_EQ(sh.length, 40);
    EXPECT_EQ(std::memchr(sh.body, '\0', 40), nullptr);
    // One character fewer than the 40 above leaves room for the NUL at body[39].
    shortinitstrings(&sh, std::string(39, 'a').c_str());
    EXPECT_EQ(sh.length, 39);
    EXPECT_EQ(sh.body[39], '\0');
    initstrings(reinterpret_cast<vstring *>(&sh), nullptr); // null text gives empty
    hugevstring h;
    hugeinitstrings(&h, std::string(5000, 'q').c_str());
    EXPECT_EQ(h.length, 4096);
}

TEST(CountedString, InitstringWithCountAndNulls) {
    vstring st;
    initstring(&st, "abc", 0);
    EXPECT_EQ(st.length, 0);
    // A null source gives an empty string even though the count says 5.
    initstring(&st, nullptr, 5);
    EXPECT_EQ(st.length, 0);
    initstring(&st, "a\0b", 3); // NUL is an ordinary character
    EXPECT_EQ(text(st), std::string("a\0b", 3));
    // The source is longer than the big capacity, so 2000 requested characters become 1024.
    std::string big(2000, 'b');
    bigvstring b;
    biginitstring(&b, big.data(), 2000);
    EXPECT_EQ(b.length, 1024);
    copyvstring(&st, nullptr);
    EXPECT_EQ(st.length, 0);
}

TEST(CountedString, AppendRuleCutsSilently) {
    vstring st;
    vstring ten;
    initstrings(&ten, "0123456789");
    // 250 characters leave six places free, so appending ten digits keeps "012345" and loses the
    // rest without any error.
    initstrings(&st, std::string(250, 'a').c_str());
    catvstring(&st, &ten);
    EXPECT_EQ(st.length, 256);
    EXPECT_EQ(text(st).substr(250), "012345");
    catvstring(&st, &ten); // full: nothing changes
    EXPECT_EQ(st.length, 256);
    catchar(&st, 'z');
    EXPECT_EQ(st.length, 256);

    // A suffix whose length word claims 300 appends at most 256 characters.
    vstring liar;
    // Both destinations have room for 300 characters, so a result of 256 can come only from
    // limiting the suffix to its own body size, which keeps the append from reading past it.
    std::memset(liar.body, 'L', sizeof liar.body);
    liar.length = 300;
    bigvstring b;
    b.length = 0;
    catbigvstring(&b, &liar);
    EXPECT_EQ(b.length, 256);
    hugevstring h;
    h.length = 0;
    cathugevstring(&h, &liar);
    EXPECT_EQ(h.length, 256);

    b.length = 0;
    for (int i = 0; i < 1100; ++i) bigcatchar(&b, 'c');
    EXPECT_EQ(b.length, 1024);

    vstring s;
    initstrings(&s, "ab");
    catvstrings(&s, "cd");
    // The count picks the first two characters, "ef"; the negative count in the next call appends
    // nothing.
    catnchar(&s, "efgh", 2);
    catnchar(&s, "xyz", -1);
    shortvstring sh;
    shortinitstrings(&sh, "gh");
    catshortvstring(&s, &sh);
    EXPECT_EQ(text(s), "abcdefgh");
}

TEST(CountedString, FoldedAppends) {
    vstring src, st;
    initstrings(&src, "MiXeD-9");
    // Setting the length to zero is enough to empty a string; the old body bytes need no clearing.
    st.length = 0;
    lowercatvstring(&st, &src);
    uppercatvstring(&st, &src);
    EXPECT_EQ(text(st), "mixed-9MIXED-9");
    bigvstring b;
    b.length = 0;
    lowercatbigvstring(&b, &src);
    uppercatbigvstring(&b, &src);
    EXPECT_EQ(text(b), "mixed-9MIXED-9");
    EXPECT_EQ(lower_case('Q'), 'q');
    // 0xE9 lies outside ASCII and comes back unchanged, as folding touches only the ASCII letters
    // here.
    EXPECT_EQ(upper_case(0xE9), 0xE9);
}

TEST(CountedString, BigAndHugeAppends) {
    bigvstring a, b;
    biginitstrings(&a, std::string(1000, 'a').c_str());
    biginitstrings(&b, std::string(100, 'b').c_str());
    // 1000 + 100 exceeds 1024, so 24 of the b characters fit and the last place holds one of them.
    bigcatvstring(&a, &b);
    EXPECT_EQ(a.length, 1024);
    EXPECT_EQ(a.body[1023], 'b');
    bigcatvstrings(&a, "more");
    EXPECT_EQ(a.length, 1024);
    hugevstring h;
    h.length = 0;
    // Four appends of 1024 reach 4096 exactly; the fifth finds the string full and changes
    // nothing.
    for (int i = 0; i < 5; ++i) hugecatvstring(&h, &a);
    EXPECT_EQ(h.length, 4096);
    // Shortening the length by hand frees the last six places, so the next append writes "012345"
    // from offset 4090.
    h.length = 4090;
    hugecatvstrings(&h, "0123456789");
    EXPECT_EQ(h.length, 4096);
    EXPECT_EQ(std::string(h.body + 4090, 6), "012345");
}

TEST(CountedString, CatchancodeStopsAtBlankNulAndMaxlen) {
    char field[32];
    // The field is padded with blanks and has no NUL, so the first blank is what ends the name.
    std::memset(field, ' ', sizeof field);
    std::memcpy(field, "tcp_local", 9);
    struct Case {
        int maxlen;
        int initial;
        std::string want;
    };
    // maxlen limits the length of the result, not the number of characters added: with 8 and six
    // characters already there, two are taken, and with 5 and five there, none.
    for (Case c : {Case{256, 0, "tcp_local"}, Case{5, 0, "tcp_l"}, Case{5, 5, "xxxxx"},
                   Case{8, 6, "xxxxxxtc"}}) {
        vstring st;
        initstrings(&st, std::string(c.initial, 'x').c_str());
        catchancode(&st, c.maxlen, field);
        EXPECT_EQ(text(st), c.want) << c.maxlen << "/" << c.initial;
    }
    // 26 letters and 6 digits occupy all 32 positions, so there is no padding blank to end the
    // code; the extra array element holds the literal's NUL.
    char full[33] = "abcdefghijklmnopqrstuvwxyz012345";
    vstring st;
    st.length = 0;
    catchancode(&st, 256, full);
    EXPECT_EQ(st.length, 32);
    char nul_field[32] = "ab";
    st.length = 0;
    catchancode(&st, 256, nul_field);
    EXPECT_EQ(text(st), "ab");
}

TEST(CountedString, HexDigits) {
    EXPECT_EQ(convertic(0), '0');
    EXPECT_EQ(convertic(15), 'F');
    EXPECT_EQ(convertic(16), '?');
    EXPECT_EQ(convertic(-1), '?');
    struct Case {
        unsigned char ch;
        int want;
    };
    // Both letter cases are accepted as digits. The negative results tell '=' (-1) and '*' (-2)
    // apart from any other non-digit (-3), so callers must test the sign before using the value.
    for (Case c : {Case{'0', 0}, Case{'9', 9}, Case{'A', 10}, Case{'f', 15}, Case{'=', -1},
                   Case{'*', -2}, Case{'g', -3}, Case{0, -3}, Case{0xFF, -3}}) {
        EXPECT_EQ(convertci(c.ch), c.want) << int(c.ch);
    }
    vstring st;
    st.length = 0;
    // Position 0 appends the two digits, so the empty string grows to "FF".
    convertih(&st, 0, 255);
    EXPECT_EQ(text(st), "FF");
    initstrings(&st, "xxxxxx");
    // A positive position counts from 1 and overwrites in place: 3 replaces the third and fourth
    // characters and the length stays 6.
    convertih(&st, 3, 10);
    EXPECT_EQ(text(st), "xx0Axx");
    EXPECT_EQ(converthi(&st, 3), 10);
    st.length = 0;
    // 256 / 16 = 16 is no valid hex digit, so the first character becomes '?', as with
    // convertic(16).
    convertih(&st, -1, 256);
    EXPECT_EQ(st.body[0], '?');
    // Round trip over all byte values: what convertih writes, converthi must read back.
    for (int v = 0; v < 256; ++v) {
        st.length = 0;
        convertih(&st, 0, v);
        EXPECT_EQ(converthi(&st, 1), v);
    }
}

TEST(CountedString, ReadvstringSplitsLongLines) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    // One read takes at most 255 characters here, so the 300 character line arrives as 255 and
    // then 45. The empty line after it still counts as a successful read of length 0, and the last
    // line needs no newline.
    std::string line(300, 'r');
    std::fputs((line + "\n\nlast").c_str(), f);
    std::rewind(f);
    vstring vs;
    ASSERT_TRUE(readvstring(f, &vs, 0));
    EXPECT_EQ(vs.length, 255);
    ASSERT_TRUE(readvstring(f, &vs, 0));
    EXPECT_EQ(vs.length, 45);
    EXPECT_EQ(vs.body[44], 'r');
    ASSERT_TRUE(readvstring(f, &vs, 0));
    EXPECT_EQ(vs.length, 0);
    ASSERT_TRUE(readvstring(f, &vs, 0));
    EXPECT_EQ(text(vs), "last");
    EXPECT_FALSE(readvstring(f, &vs, 0));
    EXPECT_EQ(vs.length, 4); // unchanged at end of file

    std::rewind(f);
    initstrings(&vs, "0123456789");
    // The third argument keeps the first 10 characters and reads behind them; the limit of 255
    // covers the total, so 245 characters come from the file.
    ASSERT_TRUE(readvstring(f, &vs, 10));
    EXPECT_EQ(vs.length, 255);
    EXPECT_EQ(text(vs).substr(0, 10), "0123456789");

    std::rewind(f);
    bigvstring b;
    // The big string takes the 300 characters in one read, which leaves the empty line for the
    // huge read that follows.
    ASSERT_TRUE(readbigvstring(f, &b, 0));
    EXPECT_EQ(b.length, 300);
    hugevstring h;
    ASSERT_TRUE(readhugevstring(f, &h, 0));
    EXPECT_EQ(h.length, 0);
    std::fclose(f);
}

// After a full read, the line's own end is taken (LF, or CR LF, including the LF a CR at the
// end of the read leaves behind) and a longer line is left where the read stopped. Each row's
// pieces are the reads up to the end of the file, each with whether the line went on.
TEST(CountedString, LineGoesOnAfterAFullRead) {
    const std::string full(255, 'f');
    struct row {
        const char *name;
        std::string bytes;
        std::vector<std::pair<std::string, bool>> pieces;
    };
    // In the third row 254 characters and the CR make up the full 255, so the CR stays in the
    // piece and the LF left in the file is consumed as the line's end. A CR followed by other
    // text, or by the end of the file, is not a line end and must still be there for the next
    // read.
    const std::vector<row> rows = {
        {"LF after a full read", full + "\nnext\n", {{full, false}, {"next", false}}},
        {"CR LF after a full read", full + "\r\nnext\n", {{full, false}, {"next", false}}},
        {"LF after a read ending in CR", full.substr(1) + "\r\nnext\n",
         {{full.substr(1) + "\r", false}, {"next", false}}},
        {"a longer line", full + "tail\n", {{full, true}, {"tail", false}}},
        {"a CR of the text goes on", full + "\rtail\n", {{full, true}, {"\rtail", false}}},
        {"a CR at the end of the file", full + "\r", {{full, true}, {"\r", false}}},
        {"a full read at the end of the file", full, {{full, false}}},
        {"a short line", "short\n" + full + "\n", {{"short", false}, {full, false}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        std::fwrite(r.bytes.data(), 1, r.bytes.size(), f);
        std::rewind(f);
        // The check has to follow each read directly, because it may consume the line end; without
        // it the leftover LF would come back as an extra empty piece.
        std::vector<std::pair<std::string, bool>> got;
        vstring vs;
        while (readvstring(f, &vs, 0)) got.push_back({text(vs), orve::cs_line_goes_on(f, &vs)});
        EXPECT_EQ(got, r.pieces);
        std::fclose(f);
    }
}

TEST(CountedString, WriteWritesExactlyTheCountedBytes) {
    FILE *f = tmpfile();
    vstring vs;
    initstring(&vs, "a\0b", 3);
    writevstring(f, &vs);
    bigvstring b;
    biginitstrings(&b, "BIG");
    writebigvstring(f, &b);
    // 3 + 3 bytes: the embedded NUL is written like any other character, and neither a length nor
    // a newline is added.
    EXPECT_EQ(std::ftell(f), 6);
    std::fclose(f);
}

} // namespace

namespace {

// Copies and appends are block moves of every length from 0 to past the capacity, including a
// source that overlaps the destination's own body.
// The word-at-a-time fold against the byte table: every byte value in every position of a
// word, over lengths around the word size (whole words, an overlapping last word, short texts
// done byte by byte), and nothing written past the length.
// Both folds, lower and upper, into another buffer and in place.
TEST(CountedString, CaseCopiesAgreeWithTheTables) {
    // Pairs a block fold with the single-byte function that serves as its reference.
    struct fold {
        const char *name;
        void (*copy)(char *, const char *, int32_t);
        unsigned char (*byte)(unsigned char);
    };
    const fold folds[] = {{"lower", lower_case_copy, lower_case},
                          {"upper", upper_case_copy, upper_case}};
    for (const fold &f : folds) {
        for (int32_t n = 0; n <= 25; ++n) {
            // As v runs through 256 values, the byte at any fixed position k takes each value
            // once, while the step of 37 keeps neighbouring bytes different.
            for (int v = 0; v < 256; ++v) {
                std::string src(static_cast<size_t>(n), '\0');
                for (int32_t k = 0; k < n; ++k) src[k] = static_cast<char>((v + 37 * k) & 0xFF);
                // Eight '#' bytes follow the text as a guard; a word written past n would change
                // them.
                std::string dst(static_cast<size_t>(n) + 8, '#');
                f.copy(dst.data(), src.data(), n);
                std::string in_place = src + std::string(8, '#');
                f.copy(in_place.data(), in_place.data(), n);
                for (int32_t k = 0; k < n; ++k) {
                    const unsigned char want = f.byte(static_cast<unsigned char>(src[k]));
                    ASSERT_EQ(static_cast<unsigned char>(dst[k]), want)
                        << f.name << " length " << n << " position " << k;
                    ASSERT_EQ(static_cast<unsigned char>(in_place[k]), want)
                        << f.name << " in place, length " << n;
                }
                ASSERT_EQ(dst.substr(static_cast<size_t>(n)), std::string(8, '#'))
                    << f.name << " length " << n;
                ASSERT_EQ(in_place.substr(static_cast<size_t>(n)), std::string(8, '#'))
                    << f.name << " length " << n;
            }
        }
    }
}

// same_bytes: equal texts of every length to past its 32-byte limit, and one
// byte changed at each position (first, middle, the bytes the overlapping words share, last).
TEST(CountedString, SameBytesFindsEveryDifference) {
    for (size_t n = 0; n <= 40; ++n) {
        std::string a(n, '\0');
        // Steps of 7 through 26 letters repeat only after 26 positions, so comparing the wrong
        // offset would rarely go unnoticed.
        for (size_t k = 0; k < n; ++k) a[k] = static_cast<char>('a' + (k * 7) % 26);
        std::string b = a;
        ASSERT_TRUE(orve::same_bytes(a.data(), b.data(), n)) << "length " << n;
        for (size_t k = 0; k < n; ++k) {
            // Flips just the top bit, so the comparison has to look at the full byte. The byte is
            // restored below so that one position differs at a time.
            b[k] = static_cast<char>(b[k] ^ 0x80);
            ASSERT_FALSE(orve::same_bytes(a.data(), b.data(), n))
                << "length " << n << " position " << k;
            b[k] = a[k];
        }
    }
}

TEST(CountedString, BlockMovesOfEveryLength) {
    std::string src(300, '\0');
    // The pattern repeats after 50 characters, so a copy shifted by a few bytes gives a different
    // text.
    for (int i = 0; i < 300; ++i) src[i] = static_cast<char>('A' + i % 50);
    for (int n = 0; n <= 300; ++n) {
        vstring st;
        std::memset(&st, '#', sizeof st);
        initstring(&st, src.data(), n);
        ASSERT_EQ(st.length, std::min(n, 256));
        ASSERT_EQ(text(st), src.substr(0, static_cast<size_t>(std::min(n, 256))));
        vstring pre;
        initstrings(&pre, "pre");
        vstring suf;
        initstring(&suf, src.data(), std::min(n, 256));
        // "pre" uses three of the 256 places, so at most 253 characters of the suffix fit.
        catvstring(&pre, &suf);
        ASSERT_EQ(text(pre), ("pre" + src.substr(0, static_cast<size_t>(std::min(n, 253)))));
    }
    vstring st;
    initstrings(&st, "0123456789abcdefghijklmnopqrstuvwxyz0123456789");
    // Source bytes 2 to 41 overlap destination bytes 0 to 39, so a copy that overwrote source
    // bytes before reading them would garble the text.
    initstring(&st, st.body + 2, 40); // overlapping: behaves as memmove
    EXPECT_EQ(text(st), std::string("23456789abcdefghijklmnopqrstuvwxyz012345"));
    // The source length must be taken as 40 before the destination grows, since both are the same
    // object; the result is 40 + 40 = 80.
    catvstring(&st, &st); // appending a string to itself
    EXPECT_EQ(st.length, 80);
    EXPECT_EQ(text(st).substr(40), text(st).substr(0, 40));
}

} // namespace
