// The Unicode transformation formats: RFC 2152 and RFC 3501 examples, UTF-16 by hand, and
// glibc iconv as the oracle for every scalar value of the BMP and a sample above it.
#include "charset/utf.h"
#include "charset/utf8out.h"
#include "core/xtext.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

namespace {

using bytes = std::string;

// Four bytes per code point is the most UTF-8 needs, so room never runs out. A value that
// util_catutf8 refuses adds nothing and goes unnoticed here.
bytes u8(const std::vector<int32_t> &cps) {
    bytes out(cps.size() * 4, '\0');
    int32_t len = 0;
    for (int32_t c : cps) util_catutf8(out.data(), &len, static_cast<int32_t>(out.size()), c);
    out.resize(static_cast<size_t>(len));
    return out;
}

// Positions count from 1. The loop ends at the first negative result, so malformed input would
// give a shortened list and no error; use it on well-formed text.
std::vector<int32_t> code_points(const bytes &utf8) {
    std::vector<int32_t> out;
    int32_t pos = 1;
    for (int32_t c; (c = util_getutf8(utf8.data(), static_cast<int32_t>(utf8.size()), &pos)) >= 0;)
        out.push_back(c);
    return out;
}

enum form { PLAIN, IMAP };

// Encodes a whole text in one of the two forms. The state and the bit buffer carry over from call
// to call, because neighbouring characters share one base64 run.
bytes encode7(form f, const std::vector<int32_t> &cps, int32_t room = 1 << 20) {
    bytes out(static_cast<size_t>(room), '\0');
    int32_t len = 0, state = 0, buffer = 0;
    for (int32_t c : cps) {
        if (f == PLAIN) catutf7(out.data(), &len, room, c, &state, &buffer);
        else catutf7_imap(out.data(), &len, room, c, &state, &buffer);
    }
    // The value -1 stands for the end of the text: it closes a run that is still open. Without
    // this call the last bits and the closing "-" could be missing.
    if (f == PLAIN) catutf7(out.data(), &len, room, -1, &state, &buffer);
    else catutf7_imap(out.data(), &len, room, -1, &state, &buffer);
    EXPECT_EQ(state, 0);
    out.resize(static_cast<size_t>(len));
    return out;
}

// Decodes until a negative result; *last gets that result.
std::vector<int32_t> decode7(form f, const bytes &in, int32_t *last = nullptr) {
    std::vector<int32_t> out;
    // A run spans several calls, so all four variables must persist between them; pos counts from
    // 1.
    int32_t pos = 1, state = 0, bits = 0, bitcount = 0, c;
    const auto *p = reinterpret_cast<const unsigned char *>(in.data());
    const int32_t n = static_cast<int32_t>(in.size());
    while ((c = f == PLAIN ? getutf7(p, n, &pos, &state, &bits, &bitcount)
                           : getutf7_imap(p, n, &pos, &state, &bits, &bitcount)) >= 0)
        out.push_back(c);
    // The tests expect -1 at the end of the input and -3 for malformed input.
    if (last) *last = c;
    return out;
}

std::vector<int32_t> cps_of(const bytes &utf8) { return code_points(utf8); }

TEST(Utf16, WritesAndReadsUnitsAndPairs) {
    auto w = [](int32_t c, int32_t room = 8) {
        char buf[8];
        int32_t len = 0;
        catutf16_be(buf, &len, room, c);
        return bytes(buf, static_cast<size_t>(len));
    };
    // 0x10000 less 0x10000 is 0, so both halves carry zero bits: D800 DC00. The length is given
    // because the literal contains null bytes.
    EXPECT_EQ(w(0x10000), bytes("\xD8\x00\xDC\x00", 4));
    // The other end of the range: 0xFFFFF fills both ten-bit halves, giving DBFF DFFF.
    EXPECT_EQ(w(0x10FFFF), "\xDB\xFF\xDF\xFF");
    EXPECT_EQ(w(0xE9), bytes("\x00\xE9", 2));
    for (int32_t c : {0xD800, 0xDFFF, 0x110000, -1}) EXPECT_EQ(w(c), "") << c;
    EXPECT_EQ(w(0x1F600, 3), "") << "a pair is written whole or not at all";

    // Reads until a negative result, then compares both the characters read so far and the value
    // that ended the loop.
    auto r = [](const bytes &in, std::vector<int32_t> want, int32_t end) {
        int32_t pos = 1, c;
        std::vector<int32_t> got;
        const auto *p = reinterpret_cast<const unsigned char *>(in.data());
        while ((c = getutf16_be(p, static_cast<int32_t>(in.size()), &pos)) >= 0) got.push_back(c);
        EXPECT_EQ(got, want);
        EXPECT_EQ(c, end);
    };
    r(bytes("\xD8\x00\xDC\x00", 4), {0x10000}, -1);
    r(bytes("\xDC\x00", 2), {}, -3);
    // Half a unit counts as the end of the input (-1), not as malformed (-3).
    r(bytes("\x00", 1), {}, -1);
    // The high surrogate is followed by an ordinary unit. The 0x41 before it has already been
    // delivered when the error comes.
    r(bytes("\x00\x41\xD8\x00\x00\x41", 6), {0x41}, -3);
}

TEST(Utf7, RfcExamplesAndEscapes) {
    struct Case {
        bytes utf8;
        bytes plain, imap;
    };
    // Base64 runs carry UTF-16 units: U+00E9 is 00E9, split into six-bit groups 0, 14 and 36,
    // which gives "AOk". U+1F600 goes in as the pair D83D DE00. The shift character itself is
    // written "+-" or "&-", and only in the form that uses it.
    const Case cases[] = {
        {"Hi Mom -\xE2\x98\xBA-!", "Hi Mom -+Jjo--!", "Hi Mom -&Jjo--!"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "+ZeVnLIqe-", "&ZeVnLIqe-"},
        {"A+B", "A+-B", "A+B"},
        {"\xC3\xA9", "+AOk-", "&AOk-"},
        {"&", "&", "&-"},
        {"~", "+AH4-", "~"},
        {"\\", "+AFw-", "\\"},
        {"\xF0\x9F\x98\x80", "+2D3eAA-", "&2D3eAA-"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(encode7(PLAIN, cps_of(c.utf8)), c.plain) << c.plain;
        EXPECT_EQ(encode7(IMAP, cps_of(c.utf8)), c.imap) << c.imap;
        EXPECT_EQ(decode7(PLAIN, c.plain), cps_of(c.utf8)) << c.plain;
        EXPECT_EQ(decode7(IMAP, c.imap), cps_of(c.utf8)) << c.imap;
    }
    // RFC 3501's mailbox name, both ways.
    const bytes name = "~peter/mail/&U,BTFw-/&ZeVnLIqe-";
    const bytes utf8 = "~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
    // The name also covers the IMAP alphabet, which has "," where plain base64 has "/".
    EXPECT_EQ(u8(decode7(IMAP, name)), utf8);
    EXPECT_EQ(encode7(IMAP, cps_of(utf8)), name);
}

TEST(Utf7, ReadingEndsOfRunsAndMalformedInput) {
    int32_t last = 0;
    // RFC 2152: a run ends at any byte outside the alphabet, which is read directly.
    EXPECT_EQ(decode7(PLAIN, "+AOk.", &last), (std::vector<int32_t>{0xE9, '.'}));
    EXPECT_EQ(last, -1);
    // A run may also end with the input, without its "-".
    EXPECT_EQ(decode7(PLAIN, "+AOk", &last), (std::vector<int32_t>{0xE9}));
    EXPECT_EQ(last, -1);
    EXPECT_EQ(decode7(PLAIN, "a\tb\r\nc", &last), (std::vector<int32_t>{'a', '\t', 'b', '\r', '\n', 'c'}));
    // The literal is split because "b" would otherwise be taken as another hex digit of the
    // escape.
    EXPECT_EQ(decode7(PLAIN, "a\x01" "b", &last), (std::vector<int32_t>{'a'}));
    EXPECT_EQ(last, -3);
    // the IMAP form stays strict
    EXPECT_EQ(decode7(IMAP, "&AOk.", &last), (std::vector<int32_t>{0xE9}));
    // Here a run must end with "-". The character was complete before the "." was met, so it is
    // still returned.
    EXPECT_EQ(last, -3);
    EXPECT_EQ(decode7(IMAP, "a\nb", &last), (std::vector<int32_t>{'a'}));
    EXPECT_EQ(last, -3);
    // a low surrogate alone, and a high surrogate without its partner
    EXPECT_EQ(decode7(PLAIN, "+3AA-", &last), (std::vector<int32_t>{}));
    EXPECT_EQ(last, -3);
    // "2D0" decodes to D83D alone; the error comes before the x is reached.
    EXPECT_EQ(decode7(PLAIN, "+2D0-x", &last), (std::vector<int32_t>{}));
    EXPECT_EQ(last, -3);
}

TEST(Utf7, RoomForClosingARunIsKept) {
    // At every capacity the output is a prefix of the whole text that ends outside base64.
    const std::vector<int32_t> text = cps_of("a\xC3\xA9\xE2\x82\xAC" "b\xF0\x9F\x98\x80~c");
    for (form f : {PLAIN, IMAP}) {
        const bytes whole = encode7(f, text);
        // Goes two bytes past the full length, so that room to spare is tried as well as every
        // cut.
        for (int32_t room = 0; room <= static_cast<int32_t>(whole.size()) + 2; room++) {
            const bytes got = encode7(f, text, room);
            ASSERT_LE(static_cast<int32_t>(got.size()), room);
            int32_t last = 0;
            const std::vector<int32_t> back = decode7(f, got, &last);
            // Ending with -1 shows that the cut output is well formed: no run was left open or
            // broken off in the middle of a character.
            EXPECT_EQ(last, -1) << room;
            // what is decoded is the text with some characters left out, in order
            size_t k = 0;
            for (int32_t c : back) {
                while (k < text.size() && text[k] != c) k++;
                // k only moves forward, so running off the end means a character that is not in
                // the text, or is out of order. A gap is allowed: a long character may not fit
                // where a later, shorter one does.
                EXPECT_LT(k, text.size()) << "room " << room;
                k++;
            }
        }
    }
}

// --- glibc iconv as the oracle -------------------------------------------------------------

bytes by_iconv(const bytes &in, const char *from, const char *to, bool *ok = nullptr) {
    // An iconv without the wanted encoding is reported through ok, which lets the caller skip that
    // comparison.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        if (ok) *ok = false;
        return {};
    }
    bytes out(in.size() * 8 + 64, '\0');
    char *ip = const_cast<char *>(in.data());
    char *op = out.data();
    size_t il = in.size(), ol = out.size();
    const size_t r = iconv(cd, &ip, &il, &op, &ol);
    // The call without input writes what the converter still holds, such as the end of a UTF-7
    // run.
    iconv(cd, nullptr, nullptr, &op, &ol);
    iconv_close(cd);
    if (ok) *ok = r != static_cast<size_t>(-1);
    // ol is the room left over, so the difference is the length written.
    out.resize(out.size() - ol);
    return out;
}

std::vector<int32_t> all_scalars() {
    std::vector<int32_t> cps;
    // Starts at 1, so U+0000 is not covered, and skips the surrogates, which are not scalar
    // values.
    for (int32_t c = 1; c < 0x10000; c++)
        if (c < 0xD800 || c > 0xDFFF) cps.push_back(c);
    for (int32_t c = 0x10000; c <= 0x10FFFF; c += 0x1F3) cps.push_back(c);
    // The step of 0x1F3 does not land on the highest code point, so it is added by hand.
    cps.push_back(0x10FFFF);
    return cps;
}

TEST(UtfOracle, EveryScalarRoundTripsAndAgreesWithIconv) {
    const std::vector<int32_t> cps = all_scalars();
    const bytes utf8 = u8(cps);
    bool ok = false;
    // UTF-16BE: ours is iconv's byte for byte, and reads back.
    bytes u16;
    {
        // A surrogate pair takes four bytes, the most for one code point.
        u16.resize(cps.size() * 4);
        int32_t len = 0;
        for (int32_t c : cps) catutf16_be(u16.data(), &len, static_cast<int32_t>(u16.size()), c);
        u16.resize(static_cast<size_t>(len));
    }
    EXPECT_EQ(u16, by_iconv(utf8, "UTF-8", "UTF-16BE", &ok));
    EXPECT_TRUE(ok);
    {
        std::vector<int32_t> back;
        int32_t pos = 1, c;
        while ((c = getutf16_be(reinterpret_cast<const unsigned char *>(u16.data()),
                                static_cast<int32_t>(u16.size()), &pos)) >= 0)
            back.push_back(c);
        EXPECT_EQ(back, cps);
    }
    // IMAP UTF-7: byte for byte what iconv writes, and both ways.
    const bytes imap = encode7(IMAP, cps, static_cast<int32_t>(cps.size()) * 8);
    const bytes theirs_imap = by_iconv(utf8, "UTF-8", "UTF-7-IMAP", &ok);
    // This comparison runs only where iconv knows the encoding; the round trip through our own
    // decoder below is checked in either case.
    if (ok) {
        EXPECT_TRUE(imap == theirs_imap) << "IMAP UTF-7 differs from iconv's";
        EXPECT_EQ(by_iconv(imap, "UTF-7-IMAP", "UTF-8"), utf8);
    }
    EXPECT_EQ(decode7(IMAP, imap), cps);
    // UTF-7: each side reads the other's output (the two choose base64 for different sets).
    const bytes plain = encode7(PLAIN, cps, static_cast<int32_t>(cps.size()) * 8);
    EXPECT_EQ(decode7(PLAIN, plain), cps);
    // EXPECT_TRUE on the comparison keeps a failure from printing the two very long strings.
    EXPECT_TRUE(by_iconv(plain, "UTF-7", "UTF-8", &ok) == utf8);
    EXPECT_TRUE(ok);
    const bytes theirs = by_iconv(utf8, "UTF-8", "UTF-7", &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(decode7(PLAIN, theirs) == cps);
    // glibc puts Set O characters such as "!" into base64; ours writes them directly
    EXPECT_EQ(encode7(PLAIN, {'!'}), "!");
    // The reader must accept base64 for characters that the writer would not have put there.
    EXPECT_EQ(decode7(PLAIN, by_iconv("!", "UTF-8", "UTF-7")), (std::vector<int32_t>{'!'}));
}

} // namespace
