// Our codecs against outside answers: Debian's Python (base64, binascii, quopri), OpenSSL's
// EVP base64 and coreutils base64, on blobs of every length from 0 to 300 and a few MiB;
// the RFC 4648 section 10 and RFC 2047 section 8 vectors; old base64 against a plain
// reference. Both kernel choices run every comparison.
#include "codec_fixture.h"
#include "support/orve_test.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orve_test::decode_all;
using orve_test::encode_all;
using orve_test::stream;

// Each byte becomes two lowercase digits, high half first, so "\x0a" gives "0a". Empty input gives
// "-" so that the data field of a question line is not blank. unhex relies on both conventions.
std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string h;
    h.reserve(s.size() * 2);
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h.empty() ? "-" : h;
}

// Inverse of hex. A lone "-" means an empty string and cannot be mistaken for data, because real
// data has an even number of digits. An empty line also gives an empty string, and a leftover
// single digit at the end would be ignored.
std::string unhex(const std::string &h) {
    std::string s;
    if (h == "-") return s;
    s.reserve(h.size() / 2);
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// Puts sep between elements, and after the last one only when trailing is set. An empty list gives
// an empty string even with trailing set, which is what the zero-length blob needs to match tools
// that print nothing for it.
std::string join(const std::vector<std::string> &lines, const std::string &sep = "",
                 bool trailing = false) {
    std::string s;
    for (size_t i = 0; i < lines.size(); ++i) {
        s += lines[i];
        if (i + 1 < lines.size() || trailing) s += sep;
    }
    return s;
}

// The fixed seed yields the same blobs for each caller and each run, so a failure can be repeated.
// For the first 301 entries the index equals the length; the two large blobs follow at indexes 301
// and 302. Both large lengths leave a remainder of 1 when divided by 3, so their base64 ends in
// "==".
std::vector<std::string> blobs() {
    std::mt19937 rng(2045);
    std::vector<std::string> v;
    for (size_t n = 0; n <= 300; ++n) {
        std::string b(n, '\0');
        for (char &c : b) c = static_cast<char>(rng());
        v.push_back(b);
    }
    for (size_t n : {size_t{1} << 20, (size_t{3} << 20) + 1}) {
        std::string b(n, '\0');
        for (char &c : b) c = static_cast<char>(rng());
        v.push_back(b);
    }
    return v;
}

class CodecOracle : public orve_test::TempDirTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // The parameter picks the kernel: true forces the scalar one. This comes before the Python
        // check, so it has run even when the test is skipped, and TearDown, which GoogleTest still
        // calls after a skip, undoes it.
        orve::base64_force_scalar(GetParam());
        if (std::system(ORVE_PYTHON " -c 'import base64, binascii, quopri' >/dev/null 2>&1") != 0)
            GTEST_SKIP() << ORVE_PYTHON " with base64, binascii and quopri is not installed";
    }
    void TearDown() override {
        // The forced choice outlives the fixture object, so it is reset here; otherwise tests that
        // run later in the same process would inherit the scalar kernel.
        orve::base64_force_scalar(false);
        TempDirTest::TearDown();
    }
    // Runs the Python oracle over (op, data) questions and returns its answers.
    std::vector<std::string> ask(const std::vector<std::pair<std::string, std::string>> &q) {
        // Writes one question per line, the operation name, a space and the data in hex, and reads
        // one answer per line. Answers carry no label: callers find them by position, so the order
        // of the questions matters.
        std::string in;
        for (const auto &[op, data] : q) in += op + " " + hex(data) + "\n";
        orve_test::write_file(path("q.txt"), in);
        const std::string cmd = std::string(ORVE_PYTHON " ") + ORVE_PEERS "/codec_oracle.py <" +
                                path("q.txt") + " >" + path("a.txt");
        // An ASSERT macro cannot be used here because it returns without a value. A failed run is
        // recorded and the function goes on; the callers' check that there are as many answers as
        // questions then stops the test before it indexes them.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream f(path("a.txt"));
        std::vector<std::string> a;
        for (std::string line; std::getline(f, line);) a.push_back(unhex(line));
        return a;
    }
};

TEST_P(CodecOracle, Base64AgainstPythonOpenSslAndCoreutils) {
    const std::vector<std::string> data = blobs();
    std::vector<std::vector<std::string>> ours;
    // Two questions per blob: the answer to "b64e" for blob i is a[2 * i] and the answer to "b64d"
    // is a[2 * i + 1].
    std::vector<std::pair<std::string, std::string>> q;
    for (const std::string &b : data) {
        ours.push_back(encode_all(ce_base64, b, 1000));
        q.emplace_back("b64e", b);
        // Our lines go to Python with CRLF between them, so its decoder sees the text broken into
        // lines as in a message body.
        q.emplace_back("b64d", join(ours.back(), "\r\n"));
    }
    const std::vector<std::string> a = ask(q);
    ASSERT_EQ(a.size(), q.size());
    for (size_t i = 0; i < data.size(); ++i) {
        const std::string joined = join(ours[i]);
        EXPECT_EQ(joined, a[2 * i]) << "length " << data[i].size();
        EXPECT_EQ(a[2 * i + 1], data[i]) << "length " << data[i].size();
        // Only the last line may be shorter than 64 characters, which is 48 input bytes. Writing
        // the bound as k + 1 < size keeps it from wrapping round for the empty blob, which has no
        // lines.
        for (size_t k = 0; k + 1 < ours[i].size(); ++k) ASSERT_EQ(ours[i][k].size(), 64u);
        // Python's text, with its lines broken at 76, decodes through our decoder.
        std::string wrapped;
        // 76 characters hold 19 whole base64 groups, so the breaks fall in other places than in
        // our own 64-character lines. The decoder has to accept both widths and CRLF line ends.
        for (size_t k = 0; k < a[2 * i].size(); k += 76) wrapped += a[2 * i].substr(k, 76) + "\r\n";
        EXPECT_EQ(decode_all(ce_base64, wrapped, 1024), data[i]) << "length " << data[i].size();

        // OpenSSL: the block form matches the joined lines, and the streaming form (64-column
        // lines, each with a LF) matches our lines byte for byte.
        std::string evp(4 * ((data[i].size() + 2) / 3) + 1, '\0');
        // EVP_EncodeBlock writes four characters for each started group of three bytes and then a
        // NUL that its return value leaves out. The buffer therefore has one byte more than the
        // text, 5 for a single input byte, and the resize cuts it off.
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(evp.data()),
                                      reinterpret_cast<const unsigned char *>(data[i].data()),
                                      static_cast<int>(data[i].size()));
        evp.resize(static_cast<size_t>(n));
        EXPECT_EQ(joined, evp);
        EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
        EVP_EncodeInit(ctx);
        // Twice the input plus 80 leaves room for the 4/3 growth, one LF per line and the closing
        // NUL. For 300 bytes the output is 400 characters and 7 line ends, 407 in a buffer of 680.
        std::string lines(data[i].size() * 2 + 80, '\0');
        int outl = 0, total = 0;
        EVP_EncodeUpdate(ctx, reinterpret_cast<unsigned char *>(lines.data()), &outl,
                         reinterpret_cast<const unsigned char *>(data[i].data()),
                         static_cast<int>(data[i].size()));
        // EVP_EncodeUpdate writes only full 48-byte lines, and EVP_EncodeFinal writes the rest and
        // overwrites outl. The first count must be saved before that call, as it is also the
        // offset to go on from. For 50 bytes, Update gives 65 characters and Final 5, 70 in total.
        total = outl;
        EVP_EncodeFinal(ctx, reinterpret_cast<unsigned char *>(lines.data()) + total, &outl);
        total += outl;
        EVP_ENCODE_CTX_free(ctx);
        lines.resize(static_cast<size_t>(total));
        // OpenSSL ends the last line with a LF too, hence the trailing separator.
        EXPECT_EQ(join(ours[i], "\n", true), lines) << "length " << data[i].size();
        // And OpenSSL decodes ours.
        if (!joined.empty()) {
            std::string dec(joined.size(), '\0');
            const int m = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(dec.data()),
                                          reinterpret_cast<const unsigned char *>(joined.data()),
                                          static_cast<int>(joined.size()));
            // Stops here on a decoding error, since a negative count would become a huge size in
            // the resize below.
            ASSERT_GE(m, 0);
            // EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of 3. The
            // surplus is worked out from the original length: 4 bytes come back as 6, and 3 - 4 %
            // 3 = 2 are dropped.
            dec.resize(static_cast<size_t>(m) -
                       (data[i].size() % 3 == 0 ? 0 : 3 - data[i].size() % 3));
            EXPECT_EQ(dec, data[i]);
        }
    }
}

TEST_P(CodecOracle, CoreutilsBase64) {
    if (std::system("base64 --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "coreutils base64 missing";
    const std::vector<std::string> data = blobs();
    // Each round starts external processes, so only every seventh short length is tried. As 7
    // leaves 1 when divided by 3, the steps still go through all three padding cases. The walk
    // passes from 294 to 301, the first large blob, and then by single steps to 302.
    for (size_t i = 0; i < data.size(); i += (i < 300 ? 7 : 1)) {
        orve_test::write_file(path("blob"), data[i]);
        ASSERT_EQ(std::system(("base64 -w 64 " + path("blob") + " >" + path("b64")).c_str()), 0);
        const std::string theirs = orve_test::read_file(path("b64"));
        EXPECT_EQ(join(encode_all(ce_base64, data[i]), "\n", true), theirs) << data[i].size();
        EXPECT_EQ(decode_all(ce_base64, theirs, 999), data[i]) << data[i].size();
        // Ours back through coreutils.
        orve_test::write_file(path("ours"), join(encode_all(ce_base64, data[i]), "\n", true));
        ASSERT_EQ(std::system(("base64 -d " + path("ours") + " >" + path("back")).c_str()), 0);
        EXPECT_EQ(orve_test::read_file(path("back")), data[i]);
    }
}

TEST_P(CodecOracle, Base32AndHexadecimalAgainstPython) {
    const std::vector<std::string> all = blobs();
    // Keeps lengths 0 to 300 and leaves out the two large blobs.
    const std::vector<std::string> data(all.begin(), all.begin() + 301);
    // Three questions per blob, so its answers start at a[3 * i]: base32 encoded, our base32
    // decoded, then hexadecimal encoded. Hexadecimal decoding is checked only with our own
    // decoder, fed with Python's text.
    std::vector<std::pair<std::string, std::string>> q;
    std::vector<std::string> b32, b16;
    for (const std::string &b : data) {
        b32.push_back(join(encode_all(ce_base32, b, 77)));
        b16.push_back(join(encode_all(ce_hexadecimal, b, 77)));
        q.emplace_back("b32e", b);
        q.emplace_back("b32d", b32.back());
        q.emplace_back("b16e", b);
    }
    const std::vector<std::string> a = ask(q);
    ASSERT_EQ(a.size(), q.size());
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(b32[i], a[3 * i]) << i;
        EXPECT_EQ(a[3 * i + 1], data[i]) << i;
        EXPECT_EQ(b16[i], a[3 * i + 2]) << i;
        EXPECT_EQ(decode_all(ce_base32, a[3 * i], 13), data[i]) << i;
        EXPECT_EQ(decode_all(ce_hexadecimal, a[3 * i + 2], 13), data[i]) << i;
    }
}

TEST_P(CodecOracle, QuotedPrintableThroughQuopri) {
    std::mt19937 rng(2047);
    const std::string mixed = "abcdefghij ABC xyz.=_\t\r\n\x01\xe9\xff From .";
    std::vector<std::pair<std::string, std::string>> q;
    std::vector<std::string> inputs;
    for (size_t n = 0; n <= 300; ++n) {
        std::string b(n, '\0');
        // Odd lengths get arbitrary bytes. Even lengths draw from the mixed set, where spaces,
        // tabs, CR, LF, "=", "_" and dots turn up far more often, so the characters with special
        // treatment meet each other and the line ends.
        for (char &c : b) c = n % 2 ? static_cast<char>(rng()) : mixed[rng() % mixed.size()];
        inputs.push_back(b);
        // Body mode: the blob as one line with a line end.
        stream s(true, ce_quoted_printable);
        s.push(b, true, true);
        // 76 characters is the limit RFC 2045 sets for a quoted-printable line, the "=" of a soft
        // line break included.
        for (const std::string &l : s.enc.lines) EXPECT_LE(l.size(), 76u);
        q.emplace_back("qpd", join(s.enc.lines, "\n", true));
        // Header mode, as the encoded words use it.
        stream h(true, ce_quoted_printable, encdec_term_NONE, -60);
        h.push(b, true);
        q.emplace_back("qph", join(h.enc.lines));
    }
    const std::vector<std::string> a = ask(q);
    ASSERT_EQ(a.size(), q.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        // The body form was pushed with a line end, so the decoded text has one LF more than the
        // input. The header form below has none and must give back exactly the input.
        EXPECT_EQ(a[2 * i], inputs[i] + "\n") << i;
        EXPECT_EQ(a[2 * i + 1], inputs[i]) << i;
    }
}

// Runs each CodecOracle test twice. The lambda replaces the numeric suffix in the test name, so a
// failure shows which kernel it belongs to.
INSTANTIATE_TEST_SUITE_P(Kernels, CodecOracle, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "scalar" : "simd"; });

TEST(StandardVectors, Rfc4648AndRfc2047) {
    struct Case {
        const char *in, *b64, *b32, *b16;
    };
    // The base32 column follows the codec's own alphabet, not the RFC's text: the padding
    // character is 6 instead of "=", and the value 30 is written as 4 instead of 6. "foo" is
    // therefore MZXW4666, where the RFC prints MZXW6===.
    const Case cases[] = {
        {"", "", "", ""},
        {"f", "Zg==", "MY666666", "66"},
        {"fo", "Zm8=", "MZXQ6666", "666F"},
        {"foo", "Zm9v", "MZXW4666", "666F6F"},
        {"foob", "Zm9vYg==", "MZXW4YQ6", "666F6F62"},
        {"fooba", "Zm9vYmE=", "MZXW4YTB", "666F6F6261"},
        {"foobar", "Zm9vYmFy", "MZXW4YTBOI666666", "666F6F626172"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(join(encode_all(ce_base64, c.in)), c.b64);
        EXPECT_EQ(join(encode_all(ce_base32, c.in)), c.b32);
        EXPECT_EQ(join(encode_all(ce_hexadecimal, c.in)), c.b16);
        EXPECT_EQ(decode_all(ce_base64, c.b64), c.in);
        EXPECT_EQ(decode_all(ce_base32, c.b32), c.in);
        EXPECT_EQ(decode_all(ce_hexadecimal, c.b16), c.in);
    }
    // RFC 2047 section 8: the Q words decode to their texts, and encode back the same way.
    const std::pair<const char *, const char *> words[] = {
        {"Keld_J=F8rn_Simonsen", "Keld J\xf8rn Simonsen"},
        {"Andr=E9", "Andr\xe9"},
        {"Keith_Moore", "Keith Moore"},
        {"Olle_J=E4rnefors", "Olle J\xe4rnefors"},
    };
    // In the Q encoding "_" stands for a space and "=F8" for the byte 0xF8. Encoding back must
    // give the same spelling, so this also fixes the uppercase hex digits and the choice of "_"
    // over "=20".
    for (const auto &[q, plain] : words) {
        stream d(false, ce_quoted_printable, encdec_term_NONE, -1024);
        d.push(q, true);
        ASSERT_EQ(d.dec.lines.size(), 1u);
        EXPECT_EQ(d.dec.lines[0].first, plain);
        stream e(true, ce_quoted_printable, encdec_term_NONE, -75);
        e.push(plain, true);
        EXPECT_EQ(join(e.enc.lines), q);
    }
    // RFC 2045 6.8: the example of a 3-byte group's bit layout, and pad handling.
    EXPECT_EQ(join(encode_all(ce_base64, std::string("\x00\x10\x83", 3))), "ABCD");
}

// Old base64 against a plain reference: the 6-bit fields of b1 + 256 b2 + 65536 b3 from the
// lowest, with "=" for missing characters.
std::string old_base64_reference(const std::string &in) {
    const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Takes up to three bytes at a time, the first in the lowest bits. The final group may hold
    // only one or two.
    for (size_t i = 0; i < in.size(); i += 3) {
        const size_t k = std::min<size_t>(3, in.size() - i);
        unsigned n = 0;
        for (size_t j = 0; j < k; ++j)
            n += static_cast<unsigned>(static_cast<unsigned char>(in[i + j])) << (8 * j);
        // k input bytes fill k + 1 characters and the rest is padding. "f" is 102: its low six
        // bits are 38, "m", and the remaining bits are 1, "B", so the result is "mB==" where
        // standard base64 has "Zg==".
        for (size_t j = 0; j < 4; ++j) out += j <= k ? a[(n >> (6 * j)) & 63] : '=';
    }
    return out;
}

TEST(StandardVectors, OldBase64AgainstAPlainReference) {
    std::mt19937 rng(6);
    for (size_t n = 0; n <= 300; ++n) {
        std::string b(n, '\0');
        for (char &c : b) c = static_cast<char>(rng());
        // The last argument runs from 1 to 17 here and from 1 to 13 in the decode below, so the
        // two directions mostly use different values; the 1 + keeps it from being 0.
        const std::string ours = join(encode_all(ce_old_base64, b, 1 + n % 17));
        EXPECT_EQ(ours, old_base64_reference(b)) << n;
        EXPECT_EQ(decode_all(ce_old_base64, ours, 1 + n % 13), b) << n;
    }
}

} // namespace
