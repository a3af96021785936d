// The line conversion engine's content-mode conversions: BinHex made by macutils' binhex to a
// block part (labelled from the file information, or from a "mac-to-mime-content-types"
// mapping entry read by the real mapping reader), BinHex to AppleDouble, and AppleDouble with
// base64-encoded parts to BinHex, read back by macutils' hexbin.
#include "line_support.h"

#include "../rewrite/mapping_fixture.h"
#include "rewrite/mapping.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace linetest;

// EVP_EncodeBlock writes four characters for every three bytes begun, then a NUL that its return
// value leaves out. The buffer therefore has one byte extra, and the resize cuts the NUL off
// again. The 87 bytes of the AppleDouble header below give 116 characters, so lines of 76 and 40;
// empty data gives no line.
std::string b64_lines(const std::string &data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(data.data()),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    std::string lines;
    for (size_t i = 0; i < out.size(); i += 76) lines += out.substr(i, 76) + "\n";
    return lines;
}

// Splits at the first empty line and expects bare LF line ends. Without an empty line the result
// is empty, so a comparison with real data fails.
std::string body_of(const std::string &out) {
    const size_t p = out.find("\n\n");
    return p == std::string::npos ? std::string() : out.substr(p + 2);
}

// The output with folded header lines joined.
std::string unfolded(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Only the LF is dropped. The blank after it stays as the separator, so "a;\n b" reads "a;
        // b". A continuation that starts with a tab is not joined.
        if (s[i] == '\n' && i + 1 < s.size() && s[i + 1] == ' ') continue;
        out += s[i];
    }
    // Everything is lower-cased, values included, so the strings searched for in the result must
    // be lower case too.
    return walktest::lower(out);
}

std::vector<std::string> split_lines(const std::string &s) {
    std::vector<std::string> v;
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        // A last piece without LF runs to the end of the string: for "ab\nc" the second round has
        // at = 3 and nl = 3, which gives "c" and ends the loop.
        if (nl == std::string::npos) nl = s.size() - 1;
        v.push_back(s.substr(at, nl - at + 1));
        at = nl + 1;
    }
    return v;
}

class LineModes : public orve_test::MappingTest {
  protected:
    // BinHex of a data file made by macutils, type TYPE and creator CRTR.
    std::string binhex_of(const std::string &name, const std::string &data) {
        // The name goes into the shell command as it stands and is relative to dir_, so callers
        // pass plain names such as f.txt. The labelling test later expects that same name in the
        // headers.
        orve_test::write_file(path(name), data);
        const std::string cmd = "cd " + dir_ + " && binhex -d -c CRTR -t TYPE " + name + " > " +
                                path("out.hqx");
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
        // function returns a string.
        EXPECT_EQ(system(cmd.c_str()), 0);
        // macutils writes an introduction line of its own; mailers write the standard one,
        // which the decoder waits for.
        std::string hqx = orve_test::read_file(path("out.hqx"));
        const size_t nl = hqx.find('\n');
        // The substring starts at the LF itself, so only the text of the first line is exchanged.
        return "(This file must be converted with BinHex 4.0)" + hqx.substr(nl);
    }
    // Static, since the engine takes a plain function and no object. It applies the entries that
    // load_mappings has read before.
    static bool mapping(const vstring *m, const bigvstring *probe, vstring *result,
                        const mm_char_set *flags) {
        return mm_find_and_apply_mapping(m, probe, result, flags);
    }
};

TEST_F(LineModes, BinHexToBlockIsLabelledFromTheFileInformation) {
    const std::string data = "hello mac\nsecond\n";
    const std::string msg = "Subject: s\nMIME-Version: 1.0\nContent-Type: application/mac-binhex40\n\n" +
                            binhex_of("f.txt", data);
    engine_args a;
    // omodes is a bit mask indexed by the cm_ values, hence the shift.
    a.omodes = 1u << cm_block;
    a.dbg = getenv("LC_DEBUG") ? 1 : 0;
    a.eig = eight_always;
    run r(msg, a);
    // The driver stops at the first status other than 9 and 96, so the last one recorded tells how
    // the conversion ended.
    ASSERT_EQ(r.statuses.back(), 139);
    const std::string out = r.text();
    const std::string low = unfolded(out);
    // Type and creator appear as the hexadecimal of their ASCII bytes: 54 59 50 45 is TYPE and 43
    // 52 54 52 is CRTR.
    EXPECT_NE(low.find("content-type: application/octet-stream; x-mac-type=54595045; "
                       "x-mac-creator=43525452; name=\"f.txt\""),
              std::string::npos)
        << out;
    EXPECT_NE(low.find("content-disposition: attachment; filename=\"f.txt\""), std::string::npos)
        << out;
    EXPECT_EQ(walktest::decode_lines(split_lines(body_of(out)), ce_base64), data) << out;

    ASSERT_TRUE(load_mappings("mac-to-mime-content-types\n  BINHEX|*  text/x-mac-note$Y\n"))
        << str(mm_global_reply.rp_line);
    // The first run had no mapping routine. With the other arguments unchanged, the entry's type
    // now replaces application/octet-stream, and name follows it directly, without the x-mac
    // parameters.
    a.mapping = mapping;
    run mapped(msg, a);
    EXPECT_NE(unfolded(mapped.text()).find("content-type: text/x-mac-note; name=\"f.txt\""),
              std::string::npos)
        << mapped.text();
}

TEST_F(LineModes, AppleDoubleOutputEndsWithTheClosingBoundary) {
    const std::string msg = "Subject: s\nMIME-Version: 1.0\nContent-Type: application/mac-binhex40\n\n" +
                            binhex_of("g.txt", "data fork\n");
    engine_args a;
    a.omodes = 1u << cm_appledouble;
    a.eig = eight_always;
    run r(msg, a);
    ASSERT_EQ(r.statuses.back(), 139);
    const std::string out = r.text();
    const size_t p = out.find("boundary=\"");
    ASSERT_NE(p, std::string::npos) << out;
    // The text searched for is 10 characters long, so the value starts at p + 10 and runs to the
    // next quote.
    const std::string b = out.substr(p + 10, out.find('"', p + 10) - p - 10);
    // The closing line adds six characters to the boundary: LF and two hyphens before it, two
    // hyphens and LF after it. This check keeps the subtraction below from wrapping around on
    // short output.
    ASSERT_GE(out.size(), b.size() + 6);
    EXPECT_EQ(out.substr(out.size() - (b.size() + 6)), "\n--" + b + "--\n") << out;
    EXPECT_NE(walktest::lower(out).find("content-type: application/applefile"), std::string::npos)
        << out;
}

// An AppleDouble header file: magic, version, filler, the finder information (type TYPE,
// creator CRTR) and the real name.
std::string applefile_header(const std::string &name) {
    auto be32 = [](uint32_t v) {
        // The braces build the string from a list of characters, so zero bytes are kept.
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    auto be16 = [](uint16_t v) { return std::string{char(v >> 8), char(v)}; };
    std::string h = be32(0x00051607) + be32(0x00020000) + std::string(16, '\0') + be16(2);
    // The fixed part takes 26 bytes and the two entries 12 each, so the contents start at 50. Each
    // entry holds an id, an offset and a length. For "h.dat" the name lies at 50 to 54 and the
    // finder information at 55 to 86.
    const uint32_t first = 26 + 2 * 12;
    h += be32(3) + be32(first) + be32(static_cast<uint32_t>(name.size()));
    h += be32(9) + be32(first + static_cast<uint32_t>(name.size())) + be32(32);
    h += name;
    // Eight bytes of type and creator plus 24 zeros make the 32 bytes announced in the second
    // entry; the two must change together.
    std::string finder = "TYPECRTR" + std::string(24, '\0');
    return h + finder;
}

TEST_F(LineModes, AppleDoubleWithBase64PartsBecomesBinHexThatHexbinReads) {
    const std::string data = "the data fork\nof the file\n";
    // b64_lines ends its last line with LF, which puts each following "--ad" at the start of a
    // line, where a boundary has to stand.
    const std::string msg = "Subject: s\nMIME-Version: 1.0\n"
                            "Content-Type: multipart/appledouble; boundary=ad\n\n--ad\n"
                            "Content-Type: application/applefile\nContent-Transfer-Encoding: base64\n\n" +
                            b64_lines(applefile_header("h.dat")) +
                            "--ad\nContent-Type: application/octet-stream\n"
                            "Content-Transfer-Encoding: base64\n\n" +
                            b64_lines(data) + "--ad--\n";
    engine_args a;
    a.omodes = 1u << cm_binhex;
    a.eig = eight_always;
    run r(msg, a);
    ASSERT_EQ(r.statuses.back(), 139);
    const std::string out = r.text();
    EXPECT_NE(walktest::lower(out).find("content-type: application/mac-binhex40"), std::string::npos)
        << out;
    orve_test::write_file(path("back.hqx"), body_of(out));
    // The -n option sets the output name, so the data fork is read from back.data whatever name
    // the BinHex carries.
    const std::string cmd = "cd " + dir_ + " && hexbin -d -n back back.hqx > /dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << out;
    EXPECT_EQ(orve_test::read_file(path("back.data")), data) << out;
}

} // namespace
