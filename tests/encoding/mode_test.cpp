// The format converter: set-up of the pairs, the driver, the BinHex CRC, and the conversions
// from MacBinary and BinHex. Expected bytes are built by hand from the container layouts.
#include "encoding/modes.h"
#include "support/cs_fixtures.h"
#include "support/tailor_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using orve_test::text;

// One call of the output callback, with its stream and last flag kept, so that tests can check
// order and end marks as well as bytes.
struct piece {
    int32_t stream;
    std::string data;
    bool last;
    bool operator==(const piece &o) const {
        return stream == o.stream && data == o.data && last == o.last;
    }
};

// Collects what a converter writes. The static write is passed as the callback and gets the sink
// back through ctx; it returns 9, the success value of the converter calls, so the conversion goes
// on. The bytes are copied out of the buffer at once.
struct sink {
    std::vector<piece> pieces;
    static int32_t write(void *ctx, bigvstring *data, int32_t stream, bool last, vstring *) {
        static_cast<sink *>(ctx)->pieces.push_back({stream, text(*data), last});
        return 9;
    }
    // Joins the pieces of one stream in arrival order. Where the pieces break and which one was
    // marked last does not show here; tests that care look at pieces.
    std::string on(int32_t stream) const {
        std::string s;
        for (const piece &p : pieces)
            if (p.stream == stream) s += p.data;
        return s;
    }
};

// Pairs mode_init with mode_end through its lifetime, so a test that returns early from an ASSERT
// still ends its converter. No scan stage is requested; tests change other settings directly in m
// before the first feed.
struct conv {
    mode_type m;
    sink out;
    vstring reason;
    conv(content_modes in, content_modes out_mode) {
        reason.length = 0;
        EXPECT_EQ(mode_init(&m, in, out_mode, 0, nullptr), 9);
    }
    ~conv() { mode_end(&m); }
    // Feeds data in calls of `step` bytes, then the empty last call.
    int32_t feed(const std::string &data, size_t step = 1000, int32_t stream = 0) {
        // A result other than 9 stops the feeding at once and is returned without the last call.
        // Empty data skips the loop, so the converter sees its end and nothing else. The step must
        // stay within the 1024 characters of the buffer.
        for (size_t at = 0; at < data.size(); at += step) {
            bigvstring b = orve_test::cs<1024>(data.substr(at, step));
            const int32_t v = mode_code(&b, stream, false, &out, sink::write, &m, &reason);
            if (v != 9) return v;
        }
        bigvstring e;
        e.length = 0;
        return mode_code(&e, stream, true, &out, sink::write, &m, &reason);
    }
};

// Writes big-endian over four bytes that must already exist; it does not lengthen the string.
void put32(std::string &s, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) s[at + k] = static_cast<char>(v >> (24 - 8 * k));
}
// The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended and spoiling the
// higher bytes.
uint32_t get32(const std::string &s, size_t at) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(s[at + k]);
    return v;
}
// CRC-16 of BinHex (XMODEM form: polynomial 0x1021, seed 0), bit by bit.
uint16_t crc(const std::string &s) {
    // Takes the plain data without the two zero bytes that calc_hqx_crc wants at its end; both
    // then give 0x9DD6 for "abc". Empty data gives 0, which the tests use for empty forks.
    uint32_t c = 0;
    for (unsigned char b : s) {
        c ^= uint32_t(b) << 8;
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
        c &= 0xFFFF;
    }
    return static_cast<uint16_t>(c);
}
// The high byte goes first, as the stream stores it. The braces build a string of exactly two
// characters, also when one or both are NUL.
std::string be16(uint16_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Repeatable test bytes. The i * 31 part alone would repeat every 256 bytes; mixing in i >> 4
// breaks that up, so a block copied from the wrong place shows. Different seeds keep the two forks
// distinguishable.
std::string blob(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) ^ (i >> 4));
    return s;
}

// A MacBinary file: header, forks and comment, each padded to 128.
std::string macbinary(const std::string &name, const std::string &data, const std::string &rsrc,
                      const std::string &comment = "") {
    // The name may have at most 63 characters, since it starts at 2 and the file type follows at
    // 65. The two flag bytes lie apart, at 73 and 101; the fork lengths are at 83 and 87, two
    // dates at 91 and 95, and the comment length at 99.
    std::string h(128, '\0');
    h[1] = static_cast<char>(name.size());
    h.replace(2, name.size(), name);
    h.replace(65, 8, "TEXTttxt");
    h[73] = 0x01;
    h[101] = 0x20;
    put32(h, 83, static_cast<uint32_t>(data.size()));
    put32(h, 87, static_cast<uint32_t>(rsrc.size()));
    put32(h, 91, 0x11223344);
    put32(h, 95, 0x55667788);
    h[99] = static_cast<char>(comment.size() >> 8);
    h[100] = static_cast<char>(comment.size());
    auto padded = [](const std::string &s) {
        // An exact multiple of 128 gets no padding, so an empty fork takes no space while 130
        // bytes take 256.
        return s + std::string(s.size() % 128 ? 128 - s.size() % 128 : 0, '\0');
    };
    return h + padded(data) + padded(rsrc) + padded(comment);
}

// A BinHex stream with correct CRC words.
std::string binhex_stream(const std::string &name, const std::string &data,
                          const std::string &rsrc) {
    // Builds the decoded byte stream, not its text encoding: a length byte, the name, 19 fixed
    // bytes and a CRC, then the two forks with a CRC after each. The flag bytes are side by side
    // here, at 9 and 10 of the fixed part.
    std::string h(1, static_cast<char>(name.size()));
    h += name;
    std::string rest(19, '\0');
    rest.replace(1, 8, "TEXTttxt");
    rest[9] = 0x01;
    rest[10] = 0x20;
    put32(rest, 11, static_cast<uint32_t>(data.size()));
    put32(rest, 15, static_cast<uint32_t>(rsrc.size()));
    h += rest;
    std::string s = h;
    s += be16(crc(h));
    // An empty fork still has its CRC word, so the stream ends in at least four bytes after the
    // header CRC.
    s += data + be16(crc(data)) + rsrc + be16(crc(rsrc));
    return s;
}

TEST(ModeInit, PairsAndTheirRequests) {
    int ok = 0;
    // Runs from -1 to 14 so that values just outside the known modes are tried as well. A refused
    // pair must leave the list heads null, and mode_end is called after it too, so it has to
    // accept such a converter.
    for (int in = -1; in <= 14; ++in)
        for (int out = -1; out <= 14; ++out) {
            mode_type m;
            const int32_t v = mode_init(&m, static_cast<content_modes>(in),
                                        static_cast<content_modes>(out), 0, nullptr);
            if (v == 9) ++ok;
            EXPECT_TRUE(v == 9 || v == 201);
            if (v == 201) {
                EXPECT_EQ(m.group_first, nullptr);
                EXPECT_EQ(m.chains_first[0], nullptr);
            }
            mode_end(&m);
        }
    // The number of accepted pairs is fixed here, so a change that adds or loses a conversion
    // shows up in this count.
    EXPECT_EQ(ok, 21);
    // POSTSCRIPT to VIRUSSCAN lands on the index of ENRICHED to TEXT: no pair.
    mode_type m;
    EXPECT_EQ(mode_init(&m, cm_postscript, cm_virusscan, 0, nullptr), 201);
    EXPECT_EQ(mode_init(&m, cm_text, cm_html, 0, nullptr), 201);
    EXPECT_EQ(mode_init(&m, cm_block, cm_applesingle, 0, nullptr), 201);
    // RECORD-ATTRIBUTE shares the conversion of RECORD. The converter can be set up here without a
    // mode_end before it because the three refused calls left no lists behind.
    EXPECT_EQ(mode_init(&m, cm_record_attribute, cm_text, 0, nullptr), 9);
    EXPECT_EQ(m.conversion, record_to_text);
    ASSERT_NE(m.group_first, nullptr);
    EXPECT_EQ(m.group_first->rm, 80);
    EXPECT_EQ(m.group_first->mstate, mode_wrap);
    EXPECT_EQ(m.required[0], 1024);
    mode_end(&m);
    // mode_end clears the list head as well, so the same object can be initialised again on the
    // next line.
    EXPECT_EQ(m.group_first, nullptr);
    EXPECT_EQ(mode_init(&m, cm_appledouble, cm_macbinary, 0, nullptr), 9);
    // AppleDouble input comes on two streams, the header file on 0 and the data fork on 1, so
    // stream 1 is allowed. Stream 0 first needs 26 bytes, the fixed header up to and including the
    // entry count, before a directory can be read.
    EXPECT_EQ(m.allowed, 1);
    EXPECT_EQ(m.required[0], 26);
    EXPECT_EQ(m.required[1], 1024);
    EXPECT_NE(m.chains_first[0], nullptr);
    EXPECT_TRUE(m.ordered_output && m.do_checksums);
    mode_end(&m);
}

TEST(ModeInit, ScanStage) {
    vstring call = orve_test::vs("scan-it");
    mode_type m;
    // A scan is requested here, but this pair has none: the state stays at none and the call name
    // is not stored. The next case has a pair that can scan and leaves the request off, with the
    // same result.
    mode_init(&m, cm_enriched, cm_text, 1, &call);
    EXPECT_EQ(m.vscan_state, vscan_none);
    EXPECT_EQ(m.vscan_call.length, 0);
    mode_end(&m);
    mode_init(&m, cm_block, cm_binhex, 0, &call);
    EXPECT_EQ(m.vscan_state, vscan_none);
    EXPECT_EQ(m.vscan_call.length, 0);
    mode_end(&m);
    mode_init(&m, cm_block, cm_binhex, 1, &call);
    EXPECT_EQ(m.vscan_state, vscan_preload);
    EXPECT_EQ(m.vscan_stream, 0);
    EXPECT_EQ(text(m.vscan_call), "scan-it");
    const std::string in = text(m.vscan_infile), out = text(m.vscan_outfile);
    EXPECT_NE(in, out);
    EXPECT_EQ(in.substr(in.size() - 4), ".tmp");
    EXPECT_NE(in.find("$VSIN$"), std::string::npos);
    EXPECT_NE(out.find("$VSOUT$"), std::string::npos);
    mode_end(&m);
    // Here the scan comes after the conversion and watches stream 1, which carries the data fork
    // in AppleDouble output. The block input above is scanned before conversion, on stream 0.
    mode_init(&m, cm_macbinary, cm_appledouble, 1, &call);
    EXPECT_EQ(m.vscan_state, vscan_postload);
    EXPECT_EQ(m.vscan_stream, 1);
    mode_end(&m);
}

TEST(ModeInit, Filename) {
    mode_type m;
    // A MacBinary file carries its own name and type, so setting them from outside is refused with
    // 201. Plain block input has neither and accepts them.
    mode_init(&m, cm_macbinary, cm_binhex, 0, nullptr);
    vstring base = orve_test::vs("a.txt"), t = orve_test::vs("TEXT"), cr = orve_test::vs("ttxt");
    EXPECT_EQ(mode_filename(&m, &base, &t, &cr), 201);
    mode_end(&m);
    mode_init(&m, cm_block, cm_macbinary, 0, nullptr);
    struct {
        const char *type;
        const char *bytes;
    } cases[] = {{"TEXT", "TEXT"},     {"54455854", "TEXT"}, {"54455854", "TEXT"},
                 {"7465787a", "texz"}, {"TEX", "    "},      {"", "    "}};
    for (const auto &c : cases) {
        vstring ty = orve_test::vs(c.type);
        EXPECT_EQ(mode_filename(&m, &base, &ty, &cr), 9);
        mode_stuff stuff;
        // The settings lie in the body of in_buffer[2]. They are copied out rather than read
        // through a cast pointer, so the test does not depend on the alignment of that body.
        std::memcpy(&stuff, m.in_buffer[2].body, sizeof stuff);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(stuff.ftype), 4), c.bytes) << c.type;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(stuff.fcreator), 4), "ttxt");
        EXPECT_EQ(text(stuff.filename), "a.txt");
    }
    mode_end(&m);
}

TEST(ModeCode, StreamsAndCrc) {
    // MacBinary input has stream 0 alone, so 1 is refused just like a negative or a large number,
    // and the reason repeats the value.
    for (int32_t bad : {1, -1, 7}) {
        conv c(cm_macbinary, cm_applesingle);
        bigvstring b = orve_test::cs<1024>("x");
        EXPECT_EQ(mode_code(&b, bad, false, &c.out, sink::write, &c.m, &c.reason), 201);
        EXPECT_EQ(text(c.reason), "Illegal input stream value " + std::to_string(bad));
    }
    bigvstring abc = orve_test::cs<1024>("abc"), empty = orve_test::cs<1024>("");
    bigvstring abc00 = orve_test::cs<1024>(std::string("abc\0\0", 5));
    // The CRC comes out right only after two zero bytes have followed the data, in the place of
    // the CRC word itself; the reference function needs none.
    EXPECT_EQ(calc_hqx_crc(&abc00, 0), 0x9DD6);
    EXPECT_EQ(crc("abc"), 0x9DD6);
    EXPECT_EQ(calc_hqx_crc(&empty, 0), 0);
    (void)abc;
    // Continued piece by piece.
    bigvstring ab = orve_test::cs<1024>("ab"), c3 = orve_test::cs<1024>(std::string("c\0\0", 3));
    // The first result is passed in as the start value of the second call. The zero bytes go with
    // the last piece alone; adding them after "ab" would change the result.
    EXPECT_EQ(calc_hqx_crc(&c3, calc_hqx_crc(&ab, 0)), 0x9DD6);

    // An empty call without the end changes nothing.
    conv c(cm_macbinary, cm_applesingle);
    bigvstring e;
    e.length = 0;
    EXPECT_EQ(mode_code(&e, 0, false, &c.out, sink::write, &c.m, &c.reason), 9);
    EXPECT_TRUE(c.out.pieces.empty());
    // The converter still waits for the whole 128-byte MacBinary header.
    EXPECT_EQ(c.m.required[0], 128);
}

TEST(ModeMac, MacBinaryToAppleSingle) {
    const std::string data = blob(130, 1), rsrc = blob(7, 2);
    conv c(cm_macbinary, cm_applesingle);
    ASSERT_EQ(c.feed(macbinary("File", data, rsrc, "hi")), 9) << text(c.reason);
    const std::string out = c.out.on(0);
    EXPECT_EQ(get32(out, 0), magic_applesingle);
    EXPECT_EQ(get32(out, 4), 0x00020000u);
    const int entries =
        (static_cast<unsigned char>(out[24]) << 8) | static_cast<unsigned char>(out[25]);
    // This is an ASSERT because the directory reads below rely on the number of entries.
    ASSERT_EQ(entries, 6); // name, dates, Finder info, data, resource, comment
    struct {
        uint32_t id, offset, length;
    } want[] = {{3, 98, 4}, {8, 102, 16}, {9, 118, 32}, {1, 150, 130}, {2, 282, 7}, {4, 290, 2}};
    // The directory ends at 26 + 6 * 12 = 98, where the name starts. Each entry's data is padded
    // to four bytes while the stored length stays unpadded: 130 bytes from 150 take 132, so the
    // resource fork is at 282; its 7 take 8, so the comment is at 290 and the output ends at 294.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(get32(out, 26 + 12 * i), want[i].id) << i;
        EXPECT_EQ(get32(out, 30 + 12 * i), want[i].offset) << i;
        EXPECT_EQ(get32(out, 34 + 12 * i), want[i].length) << i;
    }
    EXPECT_EQ(out.substr(98, 4), "File");
    EXPECT_EQ(get32(out, 102), 0x11223344u);
    // MacBinary supplies two dates, so the third of the four date words is filled with 0x80000000
    // and not with 0.
    EXPECT_EQ(get32(out, 110), 0x80000000u);
    EXPECT_EQ(out.substr(118, 8), "TEXTttxt");
    EXPECT_EQ(out.substr(150, 130), data);
    EXPECT_EQ(out.substr(280, 2), std::string(2, '\0')); // the entry's padding, nothing more
    EXPECT_EQ(out.substr(282, 7), rsrc);
    EXPECT_EQ(out.substr(290, 2), "hi");
    EXPECT_EQ(out.size(), 294u);
    EXPECT_EQ(text(c.m.filename_found), "File");
    // The type and creator found are reported as hex digits: "TEXT" becomes 54 45 58 54.
    EXPECT_EQ(text(c.m.ftype_found), "54455854");
    EXPECT_EQ(text(c.m.fcreator_found), "74747874");
    EXPECT_TRUE(c.out.pieces.back().last);
}

TEST(ModeMac, MacBinaryToAppleSingleLayout) {
    // Entries follow in the order of the entry table, each padded to four bytes.
    const std::string data = blob(130, 1), rsrc = blob(7, 2);
    conv c(cm_macbinary, cm_applesingle);
    ASSERT_EQ(c.feed(macbinary("", data, rsrc, "hi")), 9);
    const std::string out = c.out.on(0);
    ASSERT_EQ(static_cast<unsigned char>(out[25]), 5); // no name entry
    // Without a name there are five entries, but the room for a sixth stays in the directory. That
    // slot, at 26 + 5 * 12 = 86, is zero, and the data does not move up into it.
    EXPECT_EQ(out.substr(26 + 60, 12), std::string(12, '\0'));
    // With the name gone the data fork is the third entry, the resource fork the fourth and the
    // comment the fifth. The added 4 steps over the entry's id to its offset.
    const uint32_t data_at = get32(out, 26 + 24 + 4), rsrc_at = get32(out, 26 + 36 + 4),
                   info_at = get32(out, 26 + 48 + 4);
    EXPECT_EQ(out.substr(data_at, 130), data);
    EXPECT_EQ(rsrc_at, data_at + 132);
    EXPECT_EQ(out.substr(rsrc_at, 7), rsrc);
    EXPECT_EQ(info_at, rsrc_at + 8);
    EXPECT_EQ(out.substr(info_at, 2), "hi");
    EXPECT_EQ(out.size(), info_at + 4u);
}

TEST(ModeMac, MacBinaryToAppleDoubleHoldsTheDataFork) {
    const std::string data = blob(300, 3);
    for (bool ordered : {true, false}) {
        conv c(cm_macbinary, cm_appledouble);
        // With the flag set, the data fork on stream 1 has to wait until stream 0 has ended.
        // Without it, data goes out as it arrives, while the header file is still open. The flag
        // is changed after mode_init, which set it, and before any input.
        c.m.ordered_output = ordered;
        ASSERT_EQ(c.feed(macbinary("d", data, blob(5, 4)), 100), 9);
        EXPECT_EQ(c.out.on(1), data);
        EXPECT_EQ(get32(c.out.on(0), 0), magic_appledouble);
        // The number of pieces serves as "not found yet", so the condition in the loop takes the
        // first piece of stream 1 and no later one.
        size_t first1 = c.out.pieces.size(), end0 = 0;
        for (size_t i = 0; i < c.out.pieces.size(); ++i) {
            if (c.out.pieces[i].stream == 1 && first1 == c.out.pieces.size()) first1 = i;
            if (c.out.pieces[i].stream == 0 && c.out.pieces[i].last) end0 = i;
        }
        if (ordered) {
            EXPECT_GT(first1, end0);
        } else {
            EXPECT_LT(first1, end0);
        }
        EXPECT_TRUE(c.out.pieces.back().last);
        EXPECT_FALSE(c.m.ordered_output);
    }
    // An empty data fork: one empty last piece on stream 1, after stream 0 ended.
    conv e(cm_macbinary, cm_appledouble);
    // The receiver of stream 1 still needs an end mark when the fork has no bytes, so one empty
    // piece with the last flag must come.
    ASSERT_EQ(e.feed(macbinary("d", "", blob(5, 4))), 9);
    std::vector<piece> one;
    for (const piece &p : e.out.pieces)
        if (p.stream == 1) one.push_back(p);
    EXPECT_EQ(one, (std::vector<piece>{{1, "", true}}));
    EXPECT_EQ(e.out.pieces.back(), (piece{1, "", true}));
}

TEST(ModeMac, MacBinaryToBlockAndTruncation) {
    const std::string data = blob(1500, 5);
    const std::string file = macbinary("b", data, blob(200, 6), "comment");
    conv whole(cm_macbinary, cm_block);
    // Input after the padded comment is accepted and dropped, so a file with extra bytes at its
    // end still converts.
    ASSERT_EQ(whole.feed(file + "trailing bytes of any length" + std::string(5000, 'x')), 9);
    EXPECT_EQ(whole.out.on(0), data);
    EXPECT_TRUE(whole.out.pieces.back().last);
    EXPECT_TRUE(whole.out.on(1).empty());
    // One byte per call gives the same pieces' bytes.
    conv bytes(cm_macbinary, cm_block);
    // With one byte per call the converter must gather the header and cross each section boundary
    // between calls.
    ASSERT_EQ(bytes.feed(file, 1), 9);
    EXPECT_EQ(bytes.out.on(0), data);

    // The sections are 128 bytes of header, 1500 data bytes padded to 1536, 200 resource bytes
    // padded to 256, and a comment of 7. A cut at 210 behind the data thus falls in the resource
    // padding. Once the 7 comment bytes are there the file is complete, with or without the
    // padding after them; nullptr marks those cases.
    struct {
        size_t cut;
        const char *reason;
    } cases[] = {
        {100, "MacBinary header truncated"},
        {128 + 50, "MacBinary data fork truncated"},
        {128 + 1500 + 10, "MacBinary data fork padding truncated"},
        {128 + 1536 + 100, "MacBinary resource fork truncated"},
        {128 + 1536 + 210, "MacBinary resource fork pad truncated"},
        {128 + 1536 + 256 + 3, "MacBinary get info comment truncated"},
        {128 + 1536 + 256 + 7, nullptr},
        {128 + 1536 + 256 + 60, nullptr},
    };
    for (const auto &k : cases) {
        conv c(cm_macbinary, cm_applesingle);
        const int32_t v = c.feed(file.substr(0, k.cut));
        if (k.reason) {
            EXPECT_EQ(v, 201) << k.cut;
            EXPECT_EQ(text(c.reason), k.reason) << k.cut;
        } else {
            EXPECT_EQ(v, 9) << k.cut << " " << text(c.reason);
        }
    }
    std::string bad = file;
    // Byte 74 must be zero in a MacBinary header; this is how other input is told apart from it.
    bad[74] = 1;
    conv c(cm_macbinary, cm_block);
    EXPECT_EQ(c.feed(bad), 201);
    EXPECT_EQ(text(c.reason), "Nonzero fill byte 74 -- not MacBinary");
}

TEST(ModeMac, BinHexToMacBinary) {
    // The name is longer than the 63 characters a MacBinary header can hold, so it must be cut,
    // both in the header and in filename_found.
    const std::string name(70, 'n');
    const std::string data = blob(1300, 7), rsrc = blob(3, 8);
    for (size_t step : {size_t{1}, size_t{1000}}) {
        conv c(cm_binhex, cm_macbinary);
        ASSERT_EQ(c.feed(binhex_stream(name, data, rsrc) + "junk after the end", step), 9)
            << text(c.reason);
        const std::string out = c.out.on(0);
        // The header is 128, the 1300 data bytes are padded by 108 to 1408, and the 3 resource
        // bytes take one whole block of 128.
        ASSERT_EQ(out.size(), 128u + 1408 + 128);
        EXPECT_EQ(out[1], 63);
        EXPECT_EQ(out.substr(2, 63), std::string(63, 'n'));
        EXPECT_EQ(out.substr(65, 8), "TEXTttxt");
        EXPECT_EQ(get32(out, 83), 1300u);
        EXPECT_EQ(get32(out, 87), 3u);
        EXPECT_EQ(static_cast<unsigned char>(out[122]), 129);
        EXPECT_EQ(out.substr(128, 1300), data);
        EXPECT_EQ(out.substr(128 + 1300, 108), std::string(108, '\0'));
        EXPECT_EQ(out.substr(128 + 1408, 3), rsrc);
        EXPECT_EQ(text(c.m.filename_found), std::string(63, 'n'));
        EXPECT_TRUE(c.out.pieces.back().last);
    }
}

TEST(ModeMac, BinHexCrcAndTruncation) {
    std::string s = binhex_stream("x.bin", "hello", "");
    // The header CRC follows the length byte, the 5 characters of the name and the 19 fixed bytes,
    // so it starts at 25.
    const size_t hcrc = 1 + 5 + 19;
    const uint16_t good = static_cast<uint16_t>((static_cast<unsigned char>(s[hcrc]) << 8) |
                                                static_cast<unsigned char>(s[hcrc + 1]));
    std::string bad = s;
    // Flipping the lowest bit of the stored CRC leaves the data intact, so the reason must show
    // good ^ 1 as the value found and good as the one expected.
    bad[hcrc + 1] = static_cast<char>(bad[hcrc + 1] ^ 1);
    conv c(cm_binhex, cm_macbinary);
    EXPECT_EQ(c.feed(bad), 201);
    auto hex = [](uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "%x", v);
        std::string t = b;
        // The message puts a 0 before a value whose first hex digit is a letter, so 9dd6 stays as
        // it is and add6 becomes 0add6.
        return (t[0] >= 'a' ? "0" : "") + t;
    };
    EXPECT_EQ(text(c.reason), "Bad CRC value for BinHex preamble info " + hex(good ^ 1u) +
                                  " expected " + hex(good));
    conv off(cm_binhex, cm_macbinary);
    // Without checksums the same damaged stream converts, since its lengths and contents are
    // intact.
    off.m.do_checksums = 0;
    EXPECT_EQ(off.feed(bad), 9);

    std::string bad_data = s;
    // After the header CRC come the 5 bytes of "hello", so this changes the first CRC byte of the
    // data fork. The test compares just the start of the reason, up to the numbers.
    bad_data[hcrc + 2 + 5] ^= 0x40;
    conv d(cm_binhex, cm_applesingle);
    EXPECT_EQ(d.feed(bad_data), 201);
    EXPECT_EQ(text(d.reason).rfind("Bad CRC value for BinHex data fork ", 0), 0u);

    // Each cut falls inside another section: at 10, the 6 bytes of length and name are complete
    // and 4 of the 19 fixed bytes are there. The resource fork is empty, so its CRC follows the
    // data fork's CRC directly and the last cut halves it.
    struct {
        size_t cut;
        const char *reason;
    } cases[] = {
        {0, "BinHex data ends before filename length"},
        {3, "BinHex data ends before filename ends"},
        {10, "BinHex data ends before fork lengths"},
        {hcrc + 2 + 2, "Binhex data fork data truncated"},
        {hcrc + 2 + 5 + 1, "BinHex data fork CRC truncated"},
        {hcrc + 2 + 5 + 2 + 1, "BinHex resource fork CRC truncated"},
    };
    for (const auto &k : cases) {
        conv t(cm_binhex, cm_applesingle);
        EXPECT_EQ(t.feed(s.substr(0, k.cut)), 201) << k.cut;
        EXPECT_EQ(text(t.reason), k.reason) << k.cut;
    }
}

TEST(ModeMac, BinHexToAppleSingle) {
    conv c(cm_binhex, cm_applesingle);
    ASSERT_EQ(c.feed(binhex_stream("x.bin", "12345", "rs")), 9) << text(c.reason);
    const std::string out = c.out.on(0);
    // BinHex has no dates and no comment, so the directory has four entries where MacBinary input
    // gave up to six.
    ASSERT_EQ(static_cast<unsigned char>(out[25]), 4); // name, Finder info, data, resource
    const uint32_t data_at = get32(out, 26 + 24 + 4), rsrc_at = get32(out, 26 + 36 + 4);
    // The 5 data bytes are padded to 8 and the 2 resource bytes to 4, which also ends the file.
    EXPECT_EQ(out.substr(data_at, 8), std::string("12345\0\0\0", 8));
    EXPECT_EQ(rsrc_at, data_at + 8);
    EXPECT_EQ(out.substr(rsrc_at), std::string("rs\0\0", 4));
    EXPECT_EQ(out.substr(get32(out, 26 + 4), 5), "x.bin");
    EXPECT_EQ(text(c.m.ftype_found), "54455854");
}

TEST(ModeMac, MacBinaryToBinHexAndBack) {
    conv e(cm_macbinary, cm_binhex);
    ASSERT_EQ(e.feed(macbinary("e", "", "")), 9);
    const std::string empty = e.out.on(0);
    EXPECT_EQ(empty.substr(empty.size() - 4), std::string(4, '\0'));
    // The one-character name makes the header 1 + 1 + 19 bytes plus its CRC, 23 in sum, and the
    // two zero fork CRCs bring the stream to 27.
    EXPECT_EQ(empty.size(), 1u + 22 + 4);
    EXPECT_EQ(e.out.pieces.back(), (piece{0, "", true}));

    const std::string data = blob(2000, 9), rsrc = blob(77, 10);
    const std::string file = macbinary("round.trip", data, rsrc);
    conv to(cm_macbinary, cm_binhex);
    // Calls of 333 bytes do not line up with the 128-byte blocks, so header, forks and padding
    // meet inside a call.
    ASSERT_EQ(to.feed(file, 333), 9);
    const std::string hqx = to.out.on(0);
    // The same stream as the reference builder.
    EXPECT_EQ(hqx, binhex_stream("round.trip", data, rsrc));
    conv back(cm_binhex, cm_macbinary);
    ASSERT_EQ(back.feed(hqx, 100), 9) << text(back.reason);
    const std::string mb = back.out.on(0);
    EXPECT_EQ(mb.substr(128), file.substr(128));
    // The comparison stops at 91, where the dates begin: BinHex cannot carry them, so they are
    // lost on the way.
    EXPECT_EQ(mb.substr(0, 91), file.substr(0, 91));
}

TEST(ModeBlock, ToMacBinary) {
    conv c(cm_block, cm_macbinary);
    vstring base = orve_test::vs("notes.txt"), t = orve_test::vs("TEXT"),
            cr = orve_test::vs("74747874");
    ASSERT_EQ(mode_filename(&c.m, &base, &t, &cr), 9);
    const std::string data = blob(200, 11);
    ASSERT_EQ(c.feed(data, 64), 9);
    // The header piece comes first and already holds the length 200, so it cannot be written until
    // the input has ended. The four calls of 64, 64, 64 and 8 bytes come out as one data piece,
    // followed by 56 bytes of padding to 256 and an empty piece.
    ASSERT_EQ(c.out.pieces.size(), 4u);
    const std::string h = c.out.pieces[0].data;
    ASSERT_EQ(h.size(), 128u);
    EXPECT_EQ(h[1], 9);
    EXPECT_EQ(h.substr(2, 9), "notes.txt");
    EXPECT_EQ(h.substr(65, 8), "TEXTttxt");
    EXPECT_EQ(get32(h, 83), 200u);
    EXPECT_EQ(get32(h, 87), 0u);
    EXPECT_EQ(static_cast<unsigned char>(h[123]), 129);
    EXPECT_EQ(c.out.pieces[1].data, data);
    EXPECT_EQ(c.out.pieces[2].data, std::string(56, '\0'));
    EXPECT_EQ(c.out.pieces[3].data, "");
    // The converter does not set the last flag on this output, not even on the empty final piece,
    // so a receiver cannot wait for it here.
    for (const piece &p : c.out.pieces) EXPECT_FALSE(p.last);
    // The field reports a name read from the input. This one was given through mode_filename and
    // appears in the header alone.
    EXPECT_EQ(c.m.filename_found.length, 0);

    // No name, or one of 64 characters: "Unknown". The output converts back.
    for (const std::string &name : {std::string(), std::string(64, 'q')}) {
        conv u(cm_block, cm_macbinary);
        vstring b = orve_test::vs(name);
        mode_filename(&u.m, &b, &t, &cr);
        ASSERT_EQ(u.feed(blob(3000, 12), 999), 9);
        const std::string out = u.out.on(0);
        EXPECT_EQ(out.substr(1, 8), "\x07Unknown");
        // Converting back shows that the padding is not taken for data: 3000 bytes go in and
        // exactly 3000 return.
        conv back(cm_macbinary, cm_block);
        ASSERT_EQ(back.feed(out), 9);
        EXPECT_EQ(back.out.on(0), blob(3000, 12));
    }
}

TEST(ModeBlock, ToBinHex) {
    conv e(cm_block, cm_binhex);
    vstring base = orve_test::vs("e"), t = orve_test::vs("TEXT"), cr = orve_test::vs("ttxt");
    mode_filename(&e.m, &base, &t, &cr);
    ASSERT_EQ(e.feed(""), 9);
    const std::string hqx = e.out.on(0);
    EXPECT_EQ(hqx.size(), 1u + 1 + 21 + 4);
    EXPECT_EQ(hqx.substr(hqx.size() - 4), std::string(4, '\0')); // both fork CRCs are 0

    const std::string data = blob(2500, 13);
    conv c(cm_block, cm_binhex);
    mode_filename(&c.m, &base, &t, &cr);
    ASSERT_EQ(c.feed(data, 700), 9);
    std::string want = binhex_stream("e", data, "");
    // Block input has no flags, while the reference builder sets them. The header CRC covers these
    // bytes, so it is computed again over the 21 header bytes after the change.
    want[1 + 1 + 9] = want[1 + 1 + 10] = 0; // flags 0
    want.replace(1 + 1 + 19, 2, be16(crc(want.substr(0, 1 + 1 + 19))));
    EXPECT_EQ(c.out.on(0), want);
    conv back(cm_binhex, cm_block);
    ASSERT_EQ(back.feed(c.out.on(0)), 9) << text(back.reason);
    EXPECT_EQ(back.out.on(0), data);

    // A name that its length byte cannot carry is left out.
    conv l(cm_block, cm_binhex);
    vstring longname = orve_test::vs(std::string(256, 'L'));
    mode_filename(&l.m, &longname, &t, &cr);
    ASSERT_EQ(l.feed("x"), 9);
    EXPECT_EQ(l.out.on(0)[0], 0);
    EXPECT_EQ(l.out.on(0)[1], 0); // the version byte follows at once
    EXPECT_EQ(l.out.on(0).substr(2, 4), "TEXT");
}

// An AppleSingle file from (id, data) entries laid out in this order after the directory.
std::string applesingle(const std::vector<std::pair<uint32_t, std::string>> &entries,
                        uint32_t magic = magic_applesingle) {
    // The fixed header is magic, version, 16 zero bytes and a count of which just the low byte is
    // set, so the builder is good for up to 255 entries.
    std::string h(26, '\0');
    put32(h, 0, magic);
    put32(h, 4, 0x00020000);
    h[25] = static_cast<char>(entries.size());
    std::string dir, body;
    // Offsets count from the start of the file; with four entries the first data is at 26 + 48 =
    // 74. Entries follow each other without padding, unlike in the converter's own AppleSingle
    // output.
    uint32_t at = static_cast<uint32_t>(26 + 12 * entries.size());
    for (const auto &[id, data] : entries) {
        std::string e(12, '\0');
        put32(e, 0, id);
        put32(e, 4, at);
        put32(e, 8, static_cast<uint32_t>(data.size()));
        dir += e;
        body += data;
        at += static_cast<uint32_t>(data.size());
    }
    return h + dir + body;
}

TEST(ModeSingle, ToAppleDoubleAndBlock) {
    const std::string name = "a.txt", finder = "TEXTttxt" + std::string(24, '\0');
    const std::string data = blob(1500, 14), rsrc = "resource";
    const std::string file = applesingle({{3, name}, {9, finder}, {1, data}, {2, rsrc}});
    for (size_t step : {size_t{1}, size_t{1000}}) {
        conv c(cm_applesingle, cm_appledouble);
        ASSERT_EQ(c.feed(file + "tail", step), 9) << text(c.reason);
        EXPECT_EQ(c.out.on(1), data);
        const std::string h = c.out.on(0);
        EXPECT_EQ(get32(h, 0), magic_appledouble);
        ASSERT_EQ(static_cast<unsigned char>(h[25]), 3);
        const uint32_t name_at = 26 + 48;
        // Taking the data entry out of the directory shortens it by 12 bytes, so the name moves
        // from 74 to 62.
        EXPECT_EQ(get32(h, 26 + 4), name_at - 12);
        EXPECT_EQ(get32(h, 38 + 4), name_at + 5 - 12);
        EXPECT_EQ(get32(h, 50), 2u);
        // The resource fork stood behind the 1500 data bytes, which now go to stream 1. Its offset
        // therefore falls by 1500 and by the 12 of the removed entry, to 99.
        EXPECT_EQ(get32(h, 50 + 4), name_at + 5 + 32 + 1500 - 1500 - 12);
        // Bytes after the last entry are passed on to the header stream rather than dropped, so
        // "tail" ends up here.
        EXPECT_EQ(h.substr(62), name + finder + rsrc + "tail");
        EXPECT_EQ(h.substr(get32(h, 54), 8), rsrc);
        EXPECT_EQ(text(c.m.filename_found), "a.txt");
        EXPECT_EQ(text(c.m.ftype_found), "54455854");
        EXPECT_EQ(text(c.m.fcreator_found), "74747874");
        EXPECT_TRUE(c.out.pieces.back().last);
        EXPECT_EQ(c.out.pieces.back().stream, 1);
    }
    conv b(cm_applesingle, cm_block);
    ASSERT_EQ(b.feed(file, 100), 9);
    EXPECT_EQ(b.out.on(0), data);
    EXPECT_TRUE(b.out.pieces.back().last);
    EXPECT_TRUE(b.out.on(1).empty());

    // A name after the data fork is not seen.
    conv late(cm_applesingle, cm_block);
    ASSERT_EQ(late.feed(applesingle({{1, data}, {3, name}})), 9);
    EXPECT_EQ(late.m.filename_found.length, 0);
}

TEST(ModeSingle, Refusals) {
    // The file is 42 bytes: 26 of header, 12 of directory and 4 of data. The cuts at 20, 30 and 39
    // thus fall in these three sections in turn, the last one leaving a single data byte.
    const std::string ok = applesingle({{1, "data"}});
    std::string bad_magic = ok, bad_version = ok;
    put32(bad_magic, 0, 0x12345);
    put32(bad_version, 4, 0x30000);
    std::vector<std::pair<uint32_t, std::string>> many;
    for (int i = 0; i < 90; ++i) many.push_back({20u + i, "x"});
    struct {
        std::string in;
        const char *reason;
    } cases[] = {
        {ok.substr(0, 20), "Primary Applefile header truncated; magic number and header expected"},
        {bad_magic, "Magic number incorrect for AppleSingle: 12345"},
        {bad_version, "Unknown AppleFile version number: 16#30000"},
        {ok.substr(0, 30), "Applefile directory entry truncated"},
        {ok.substr(0, 39), "Applefile data-fork data truncated"},
        {applesingle({{1, "a"}, {1, "b"}}), "Duplicate Applefile data directory entry"},
        {applesingle({{3, "a"}, {3, "b"}}), "Duplicate Applefile realname directory entry"},
        {applesingle(many), "Applefile directory has too many entries"},
    };
    for (const auto &k : cases) {
        conv c(cm_applesingle, cm_appledouble);
        EXPECT_EQ(c.feed(k.in), 201) << k.reason;
        EXPECT_EQ(text(c.reason), k.reason);
    }
    // AppleDouble magic is taken as AppleSingle input; no entries: an empty data stream.
    conv d(cm_applesingle, cm_appledouble);
    ASSERT_EQ(d.feed(applesingle({}, magic_appledouble)), 9);
    EXPECT_EQ(d.out.on(0).size(), 26u);
    EXPECT_EQ(d.out.pieces.back(), (piece{1, "", true}));
}

TEST(ModeAppleFile, ToMacBinaryAndBinHex) {
    const std::string finder = "TEXTttxt\x01\x20" + std::string(22, '\0');
    const std::string data = blob(1300, 15), rsrc = blob(20, 16);
    // Entries out of file order in the directory: the converter sorts them by offset.
    const std::string file = applesingle({{2, rsrc}, {3, "name.x"}, {9, finder}, {1, data}});
    const std::string want = macbinary("name.x", data, rsrc);
    for (size_t step : {size_t{1}, size_t{1000}}) {
        conv c(cm_applesingle, cm_macbinary);
        ASSERT_EQ(c.feed(file, step), 9) << text(c.reason);
        const std::string out = c.out.on(0);
        ASSERT_EQ(out.size(), want.size());
        // Bytes 91 to 98 are left out of the comparison: the input has no dates entry, while the
        // reference header has dates in it.
        EXPECT_EQ(out.substr(0, 83), want.substr(0, 83));
        EXPECT_EQ(out.substr(83, 8), want.substr(83, 8));
        EXPECT_EQ(out[101], 0x20);
        EXPECT_EQ(out.substr(128), want.substr(128));
        EXPECT_EQ(text(c.m.filename_found), "name.x");
        for (const piece &p : c.out.pieces) EXPECT_FALSE(p.last);
    }
    conv b(cm_applesingle, cm_binhex);
    ASSERT_EQ(b.feed(file), 9) << text(b.reason);
    // The flags come from bytes 8 and 9 of the Finder info and match those of the reference
    // stream, so here the whole output can be compared.
    EXPECT_EQ(b.out.on(0), binhex_stream("name.x", data, rsrc));

    // No name: "Unknown" in the header, nothing found.
    conv u(cm_applesingle, cm_macbinary);
    ASSERT_EQ(u.feed(applesingle({{1, "abc"}})), 9);
    EXPECT_EQ(u.out.on(0).substr(1, 8), "\x07Unknown");
    EXPECT_EQ(u.m.filename_found.length, 0);
    // A 300-byte name is left out of BinHex.
    conv l(cm_applesingle, cm_binhex);
    ASSERT_EQ(l.feed(applesingle({{3, std::string(300, 'n')}, {1, "abc"}})), 9);
    EXPECT_EQ(l.out.on(0)[0], 0);
}

TEST(ModeAppleFile, AppleDoubleInEitherOrder) {
    const std::string finder = "TEXTttxt\x01\x20" + std::string(22, '\0');
    std::string head = applesingle({{3, "dbl"}, {9, finder}, {2, "rsrc"}}, magic_appledouble);
    const std::string data = blob(2100, 17);
    // Sends the two streams one after the other, each closed by its own empty last call. With the
    // data fork first, the converter must keep it until the header file has supplied the name and
    // type for the MacBinary header.
    auto run = [&](bool data_first) {
        conv c(cm_appledouble, cm_macbinary);
        auto push = [&](const std::string &s, int32_t stream) {
            for (size_t at = 0; at < s.size(); at += 500) {
                bigvstring b = orve_test::cs<1024>(s.substr(at, 500));
                EXPECT_EQ(mode_code(&b, stream, false, &c.out, sink::write, &c.m, &c.reason), 9);
            }
            bigvstring e;
            e.length = 0;
            EXPECT_EQ(mode_code(&e, stream, true, &c.out, sink::write, &c.m, &c.reason), 9)
                << text(c.reason);
        };
        if (data_first) push(data, 1);
        push(head, 0);
        if (!data_first) push(data, 1);
        return c.out.on(0);
    };
    const std::string a = run(true), b = run(false);
    EXPECT_EQ(a, b);
    std::string want = macbinary("dbl", data, "rsrc");
    want.replace(91, 8, std::string(8, '\0')); // no dates entry
    // The converter writes 129 into both of these bytes, which the reference builder leaves at
    // zero.
    want[122] = want[123] = static_cast<char>(129);
    EXPECT_EQ(a, want);

    // An AppleDouble header file must not contain the data fork, since that has its own stream.
    // The magic number in the second reason is the AppleSingle one, printed in hex without leading
    // zeros.
    struct {
        std::string file;
        const char *reason;
    } cases[] = {
        {applesingle({{1, "x"}}, magic_appledouble), "Appledouble directory contains AS_DATA"},
        {applesingle({{2, "x"}}), "Magic number incorrect for AppleDouble: 51600"},
        {applesingle({{2, "x"}, {2, "y"}}, magic_appledouble),
         "Duplicate Applefile directory entry 2"},
    };
    for (const auto &k : cases) {
        conv c(cm_appledouble, cm_macbinary);
        EXPECT_EQ(c.feed(k.file), 201);
        EXPECT_EQ(text(c.reason), k.reason);
    }
}

TEST(ModeAppleFile, OverlapsAndLongClaims) {
    // Two entries whose data overlap, in either directory order; and an offset whose end
    // would wrap a 32-bit sum.
    for (bool swap : {false, true}) {
        std::string f = applesingle({{1, "abcdefgh"}, {2, "ijkl"}});
        // Point the resource fork into the data fork.
        const size_t e2 = 26 + 12 + 4;
        // The data fork covers 50 to 57 and the resource fork starts at 58. Moving its start to 54
        // puts its four bytes onto the last four of the data fork.
        put32(f, e2, get32(f, e2) - 4);
        if (swap) {
            // Exchanges the two 12-byte directory entries and leaves the data in place, so the
            // overlap must be found whatever order the entries are listed in.
            const std::string e1 = f.substr(26, 12);
            f.replace(26, 12, f.substr(38, 12));
            f.replace(38, 12, e1);
        }
        conv c(cm_applesingle, cm_macbinary);
        EXPECT_EQ(c.feed(f), 201);
        EXPECT_EQ(text(c.reason), "Overlapping Applefile entry data");
    }
    std::string w = applesingle({{2, "ijkl"}, {1, "abcdefgh"}});
    put32(w, 26 + 8, 0xFFFFFFF0u); // resource length: its end passes 2^32
    // 0x20 + 0xFFFFFFF0 is 0x100000010. Cut to 32 bits this is 0x10, which lies before the next
    // entry at 54, so a wrapped sum would hide the overlap.
    put32(w, 26 + 4, 0x20);
    conv c(cm_applesingle, cm_macbinary);
    EXPECT_EQ(c.feed(w), 201);
    EXPECT_EQ(text(c.reason), "Overlapping Applefile entry data");
    // A 3 GB fork claim ends in its truncation text.
    std::string big = macbinary("b", "x", "");
    // The length is above 2147483647, so it would turn negative in a signed 32-bit variable. It
    // must count as a long fork whose bytes are missing.
    put32(big, 83, 3000000000u);
    conv t(cm_macbinary, cm_block);
    EXPECT_EQ(t.feed(big), 201);
    EXPECT_EQ(text(t.reason), "MacBinary data fork truncated");
}

} // namespace

namespace {

// The pre-load scan stage: the scanned stream goes to the scan file in blocks while the input
// arrives, nothing is converted before its end, and then the conversion reads it back from the
// file. A FIFO opened for reading and writing serves as a file that gives back what was written.
class ModeScan : public orve_test::TempDirTest {};

TEST_F(ModeScan, PreLoadStageWritesTheInputThenConvertsItFromTheFile) {
    const std::string data = blob(30000, 21);
    vstring base = orve_test::vs("scan.bin"), t = orve_test::vs("TEXT"), cr = orve_test::vs("ttxt");
    // The same input converted without a scan gives the expected output; the scan stage must not
    // change a byte of it.
    conv plain(cm_block, cm_macbinary);
    mode_filename(&plain.m, &base, &t, &cr);
    ASSERT_EQ(plain.feed(data, 1000), 9);

    const std::string fifo = path("scan.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // O_RDWR lets one descriptor both write and read, and opens without waiting for a partner.
    // O_NONBLOCK turns a full or empty FIFO into an error instead of a hang.
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The whole 30000 bytes are written before any are read back, so the pipe must be able to hold
    // them at once.
    ASSERT_GE(fcntl(fd, F_SETPIPE_SZ, 1 << 16), 1 << 16);
    vstring call = orve_test::vs("scan-it");
    mode_type m;
    ASSERT_EQ(mode_init(&m, cm_block, cm_macbinary, 1, &call), 9);
    ASSERT_EQ(m.vscan_state, vscan_preload);
    // The stage works on the descriptor in m.fd, so setting it here sends the scan data through
    // the FIFO.
    m.fd = fd;
    mode_filename(&m, &base, &t, &cr);
    sink out;
    vstring reason;
    reason.length = 0;
    for (size_t at = 0; at < data.size(); at += 1000) {
        bigvstring b = orve_test::cs<1024>(data.substr(at, 1000));
        ASSERT_EQ(mode_code(&b, 0, false, &out, sink::write, &m, &reason), 9);
    }
    EXPECT_TRUE(out.pieces.empty()); // nothing before the end of the scanned stream
    EXPECT_EQ(m.vscan_state, vscan_preload);
    bigvstring e;
    e.length = 0;
    // This one call ends the input, reads the stored bytes back and converts them, so the complete
    // output appears during it and the state moves on to vscan_predone.
    ASSERT_EQ(mode_code(&e, 0, true, &out, sink::write, &m, &reason), 9) << text(reason);
    EXPECT_EQ(m.vscan_state, vscan_predone);
    EXPECT_EQ(out.on(0), plain.out.on(0));
    mode_end(&m);
    close(fd);

    // A scan file that cannot be written.
    ASSERT_EQ(mode_init(&m, cm_block, cm_binhex, 1, &call), 9);
    m.fd = -1;
    bigvstring big = orve_test::cs<1024>(std::string(1000, 'x'));
    int32_t v = 9;
    // Data is gathered into blocks before it is written, so the bad descriptor need not fail the
    // first call. Nine calls bring 9000 bytes, within which the error has to appear; the loop
    // stops at the first failure.
    for (int i = 0; i < 9 && v == 9; ++i)
        v = mode_code(&big, 0, false, &out, sink::write, &m, &reason);
    EXPECT_EQ(v, 201);
    EXPECT_EQ(text(reason), "Error writing to scan temporary file");
    mode_end(&m);
}

// With mode_debug set the steps trace their CRC computations and the AppleDouble header.
class ModeTrace : public orve_test::TailorTest {};

TEST_F(ModeTrace, CrcAndAppleFileHeader) {
    capture_trace();
    {
        conv c(cm_binhex, cm_macbinary);
        c.m.mode_debug = 1;
        ASSERT_EQ(c.feed(binhex_stream("n", "abc", "")), 9) << text(c.reason);
    }
    std::string t = trace_text();
    EXPECT_NE(t.find("BinHex CRC calculator called.\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Initial BinHex CRC value = 16#0\n"), std::string::npos);
    EXPECT_NE(t.find("Dump of BinHex CRC data:\n"), std::string::npos);
    // The data fork "abc" and its CRC word: the section's CRC 0x9DD6 ends the computation.
    EXPECT_NE(t.find("Final BinHex CRC value = 16#9dd6\n"), std::string::npos) << t;
    EXPECT_NE(t.find("abc"), std::string::npos);

    conv quiet(cm_binhex, cm_macbinary);
    // The trace keeps growing across converters. Its size here shows that the quiet run adds
    // nothing, and further down it marks where the AppleFile trace starts.
    const size_t before = trace_text().size();
    ASSERT_EQ(quiet.feed(binhex_stream("n", "abc", "")), 9);
    EXPECT_EQ(trace_text().size(), before); // nothing without mode_debug

    const std::string finder = "TEXTttxt" + std::string(24, '\0');
    conv d(cm_applesingle, cm_appledouble);
    d.m.mode_debug = 1;
    // The trace describes the AppleDouble header that is written, not the input. Of four entries
    // three remain without the data fork, and the name lies at 26 + 3 * 12 = 62, 16#3E. Entry 7 is
    // printed by number, without a description.
    ASSERT_EQ(d.feed(applesingle({{3, "a.txt"}, {9, finder}, {1, "data"}, {7, "x"}})), 9)
        << text(d.reason);
    t = trace_text().substr(before);
    for (const char *line :
         {"Dump of AppleFile header:\n", "  Magic number: 00051607\n", "  Version: 00020000\n",
          "  Number of entries: 0003\n", "  Entry #1: \n", "    ID: 00000003 (Real Name)\n",
          "    Offset: 0000003E\n", "    Length: 00000005\n", "    ID: 00000009 (Finder info)\n",
          "    ID: 00000007\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << t;
}

} // namespace
