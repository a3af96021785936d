// The digest layer: published vectors of every algorithm, random texts fed in random pieces
// against Python's hashlib and Cryptodome, the line-end rule, the output encodings and
// forking a digest by copying its context.
#include "auth_fixture.h"

#include "support/orve_test.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <random>
#include <sstream>
#include <vector>

namespace {

using auth_test::digest_of;
using auth_test::hex;

// The expected digest is kept in lower case, as published; the test folds it to upper case before
// comparing.
struct vector_case {
    int32_t alg;
    std::string text;
    const char *digest;
};

// 1,000,000 bytes are exactly 15,625 blocks of 64, so the padding has to go into a further block
// of its own.
const std::string MILLION_A(1000000, 'a');
// 80 digits are one whole 64-byte block plus 16 bytes, or five of MD2's 16-byte blocks, so both a
// full and a partial block are met.
const std::string DIGITS80 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

TEST(DigestVectors, PublishedVectorsInUpperCaseHex) {
    const std::vector<vector_case> cases = {
        // RFC 1319
        {md2, "", "8350e5a3e24c153df2275c9f80692773"},
        {md2, "a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
        {md2, "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
        {md2, "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
        {md2, "abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
        {md2, DIGITS80, "d5976f79d83d3a0dc9806c3c66f3efd8"},
        // RFC 1320
        {md4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {md4, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {md4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {md4, "message digest", "d9130a8164549fe818874806e1c7014b"},
        {md4, DIGITS80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
        // RFC 1321
        {md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {md5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {md5, DIGITS80, "57edf4a22be3c955ac49da2e2107b67a"},
        // FIPS 180-1
        {sha, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {sha, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {sha, MILLION_A, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        // RIPEMD-128 and RIPEMD-160, as published with the algorithms
        {rmd128, "", "cdf26213a150dc3ecb610f18f6b38b46"},
        {rmd128, "a", "86be7afa339d0fc7cfc785e72f578d33"},
        {rmd128, "abc", "c14a12199c66e4ba84636b0f69144c77"},
        {rmd128, "message digest", "9e327b3d6e523062afc1132d7df9d1b8"},
        {rmd128, "abcdefghijklmnopqrstuvwxyz", "fd2aa607f71dc8f510714922b371834e"},
        {rmd128, MILLION_A, "4a7f5723f954eba1216c9d8f6320431f"},
        {rmd160, "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {rmd160, "a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
        {rmd160, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {rmd160, "message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
        {rmd160, MILLION_A, "52783243c1697bdbe16d37f97f68f08325dc1528"},
    };
    // digest_of prints hexadecimal in capitals, which is why the published value goes through
    // upper() and not the result.
    for (const auto &c : cases)
        EXPECT_EQ(digest_of(c.alg, c.text), auth_test::upper(c.digest))
            << "algorithm " << c.alg << " on " << c.text.size() << " bytes";
}

TEST(DigestVectors, RipemdFedByteByByteMatchesWholeBlocks) {
    // md_char takes the byte path, md_buffer the block path; the padding must land in one
    // block for 55 bytes and in two for 56 and 64.
    for (int32_t alg : {rmd128, rmd160}) {
        // Padding adds one marker byte and an 8-byte length, so 55 + 9 = 64 still fits one block
        // while 56 spills into a second. 119 and 120 repeat that edge one block later, and 63 to
        // 65 step across the block size itself.
        for (size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u}) {
            const std::string text(n, 'q');
            md_type md;
            md_init(&md, alg);
            for (char c : text) md_char(&md, static_cast<unsigned char>(c));
            vstring line;
            md_encode(&md, MD_ENCODING_HEX, false, &line);
            // digest_of feeds the same text in a single md_buffer call, so a difference here
            // points to the way single bytes are collected into blocks, not to the compression.
            EXPECT_EQ(auth_test::line_text(line), digest_of(alg, text)) << alg << " " << n;
        }
    }
}

// The base class supplies dir_, the directory where python_oracle writes its script and input.
class DigestOracle : public orve_test::TempDirTest {};

// Random texts, fed in random pieces (whole buffers, single bytes and counted strings), against
// Python: hashlib for md5, sha1 and ripemd160, Cryptodome for MD2 and MD4.
TEST_F(DigestOracle, RandomTextsInPiecesAgainstPython) {
    if (!auth_test::have_python_module("Cryptodome.Hash.MD2"))
        GTEST_SKIP() << "python3-pycryptodome is not installed (scripts/deps)";
    // A fixed seed gives the same texts, cuts and feeders on each run, so a failure can be
    // repeated. Adding or removing a draw shifts what comes after it.
    std::mt19937 rng(20261226);
    std::vector<std::string> texts;
    // The fixed lengths sit around the edges: 15 to 17 for MD2's 16-byte block, 55 to 57 for the
    // padding limit and 63 to 65 for the 64-byte block. The zero bytes are placeholders,
    // overwritten by the loop below.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 55u, 56u, 57u, 63u, 64u, 65u, 127u, 128u, 1000u})
        texts.push_back(std::string(n, '\0'));
    for (int k = 0; k < 40; ++k) texts.push_back(std::string(rng() % 700, '\0'));
    for (auto &t : texts)
        for (auto &c : t) c = static_cast<char>(rng() & 0xff);

    std::ostringstream input;
    // Hexadecimal keeps line feeds and zero bytes inside a text from breaking the
    // one-text-per-line form. An empty text becomes an empty line, which Python reads back as an
    // empty byte string.
    for (const auto &t : texts) input << hex(t) << "\n";
    const std::string script =
        "import sys, hashlib\n"
        "from Cryptodome.Hash import MD2, MD4\n"
        "for line in sys.stdin:\n"
        "    b = bytes.fromhex(line.strip())\n"
        "    print(MD2.new(b).hexdigest(), MD4.new(b).hexdigest(), hashlib.md5(b).hexdigest(),\n"
        "          hashlib.sha1(b).hexdigest(), hashlib.new('ripemd160', b).hexdigest())\n";
    std::istringstream out(auth_test::python_oracle(script, input.str(), dir_));
    // The order must match the columns the script prints, because expected[a] is paired with
    // algs[a]. A new algorithm needs a column, an entry here and larger bounds on expected and the
    // loop.
    const int32_t algs[] = {md2, md4, md5, sha, rmd160};
    for (const auto &t : texts) {
        std::string expected[5];
        // Extraction skips blanks and line ends alike, so five reads take up one output line, and
        // the texts must be visited in the order they were written.
        for (auto &e : expected) out >> e;
        for (int a = 0; a < 5; ++a) {
            md_type md;
            md_init(&md, algs[a]);
            size_t pos = 0;
            while (pos < t.size()) {
                // A piece has 0 to 149 bytes. A draw of 0 feeds nothing and leaves pos where it
                // is, which also tries the feeders on empty input; the loop simply draws again.
                const size_t piece = std::min<size_t>(t.size() - pos, rng() % 150);
                // One context is fed through all three entry points in a random mix, so bytes left
                // pending by one feeder have to be picked up correctly by the next.
                switch (rng() % 3) {
                case 0:
                    md_buffer(&md, t.data() + pos, static_cast<int32_t>(piece), false);
                    break;
                case 1:
                    for (size_t k = 0; k < piece; ++k)
                        md_char(&md, static_cast<unsigned char>(t[pos + k]));
                    break;
                default: {
                    vstring v;
                    // The copy is counted, so zero bytes within the piece survive, and at 149
                    // bytes or fewer it stays within the string's capacity.
                    orve::cs_set(&v, t.data() + pos, static_cast<int32_t>(piece));
                    md_vstring(&md, &v, false);
                }
                }
                pos += piece;
            }
            vstring line;
            // Raw output is turned into lower-case digits by hex(), the same case as Python's
            // hexdigest, so no folding is needed.
            md_encode(&md, MD_ENCODING_RAW, false, &line);
            EXPECT_EQ(hex(auth_test::line_text(line)), expected[a])
                << "algorithm " << algs[a] << " on " << t.size() << " bytes";
        }
    }
}

// With the rule on, one final line feed is dropped if present and CR LF is then added. So "abc"
// and "abc\n" digest alike, while "abc\r\n" loses only its line feed, keeps its own CR and ends as
// "abc\r\r\n".
TEST(DigestFeeding, LineEndRule) {
    // text is fed with the rule on; digested holds the exact bytes that must give the same result
    // with the rule off.
    struct eol_case {
        std::string text;
        std::string digested;
    };
    const std::vector<eol_case> cases = {
        {"abc\n", "abc\r\n"},
        {"abc", "abc\r\n"},
        {"abc\r\n", "abc\r\r\n"},
        {"", "\r\n"},
        {"\n", "\r\n"},
        {"abc\n\n", "abc\n\r\n"},
    };
    for (int32_t alg : {md2, md4, md5, sha, rmd128, rmd160}) {
        for (const auto &c : cases) {
            // Comparing the layer with itself avoids a table of digests for each algorithm; the
            // vector tests are what tie the plain form to outside values.
            EXPECT_EQ(digest_of(alg, c.text, MD_ENCODING_HEX, true), digest_of(alg, c.digested))
                << alg << " " << hex(c.text);
            // The counted-string feeders follow the same rule.
            md_type md;
            // Encoding finishes a digest, so the context has to be initialized again before each
            // feeder.
            md_init(&md, alg);
            vstring v;
            orve::cs_set(&v, c.text.data(), static_cast<int32_t>(c.text.size()));
            md_vstring(&md, &v, true);
            vstring line;
            md_encode(&md, MD_ENCODING_HEX, false, &line);
            EXPECT_EQ(auth_test::line_text(line), digest_of(alg, c.digested));
            md_init(&md, alg);
            bigvstring b;
            orve::cs_set(&b, c.text.data(), static_cast<int32_t>(c.text.size()));
            md_bigvstring(&md, &b, true);
            md_encode(&md, MD_ENCODING_HEX, false, &line);
            EXPECT_EQ(auth_test::line_text(line), digest_of(alg, c.digested));
        }
    }
    // Without the rule a trailing line feed is digested as it stands.
    EXPECT_EQ(digest_of(md5, "abc\n", MD_ENCODING_HEX, false),
              "0BEE89B07A248E27C83FC3D5951213C1");
}

// 16 raw bytes give 24 base64 characters ending in "==", and 20 bytes give 28 ending in "=".
// Hexadecimal comes out in capitals, and raw output has exactly the digest's length.
TEST(DigestEncoding, RawHexAndBase64) {
    EXPECT_EQ(hex(digest_of(md5, "abc", MD_ENCODING_RAW)), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(digest_of(sha, "abc", MD_ENCODING_RAW).size(), 20u);
    EXPECT_EQ(digest_of(md5, "abc", MD_ENCODING_HEX), "900150983CD24FB0D6963F7D28E17F72");
    // base64 of the raw digests (computed with Python's base64.b64encode).
    EXPECT_EQ(digest_of(md5, "abc", MD_ENCODING_BASE64), "kAFQmDzST7DWlj99KOF/cg==");
    // The last argument sets the boundary flag. The padding, the '/' in this line and the '+' in
    // the SHA line below come out the same as without it.
    EXPECT_EQ(digest_of(md5, "abc", MD_ENCODING_BASE64, false, true), "kAFQmDzST7DWlj99KOF/cg==");
    EXPECT_EQ(digest_of(sha, "abc", MD_ENCODING_BASE64, false, true),
              "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    EXPECT_EQ(digest_of(rmd160, "abc", MD_ENCODING_BASE64), "jrII9+BdmHqbBEqOmMawh/FaC/w=");
}

// Covers codes that have a name but no digest, the "none" code, and values outside the range on
// both sides. Feeding them must do nothing, and encoding must give an empty line.
TEST(DigestEncoding, NameOnlyCodesGiveAnEmptyLine) {
    for (int32_t alg : {int32_t{haval}, int32_t{tiger}, int32_t{mdnone}, 9, -1}) {
        md_type md;
        // The pattern makes a stray write visible: init, md_buffer and md_char may change the
        // algorithm field, but the union must still equal the copy taken on the next line.
        std::memset(&md, 0x5a, sizeof md);
        md_type before = md;
        md_init(&md, alg);
        md_buffer(&md, "abc", 3, true);
        md_char(&md, 'x');
        // Only the code changed.
        EXPECT_EQ(md.algorithm, alg);
        EXPECT_EQ(std::memcmp(&md.u, &before.u, sizeof md.u), 0);
        vstring line = {};
        // A non-zero length beforehand proves that md_encode itself empties the line.
        line.length = 7;
        md_encode(&md, MD_ENCODING_HEX, false, &line);
        EXPECT_EQ(line.length, 0);
    }
}

TEST(DigestContext, CopyForksTheDigest) {
    for (int32_t alg : {md2, md4, md5, sha, rmd128, rmd160}) {
        const std::string prefix = "common prefix, longer than one block of sixty-four bytes ....";
        md_type md;
        md_init(&md, alg);
        md_buffer(&md, prefix.data(), static_cast<int32_t>(prefix.size()), false);
        // Plain assignment has to carry the chaining state, the length count and the bytes still
        // waiting for a full block. A context that pointed to storage outside itself would break
        // this, since both copies would then change the same data.
        md_type fork = md;
        md_buffer(&md, " left", 5, false);
        md_buffer(&fork, " right", 6, false);
        vstring a, b;
        // Finishing the first copy before the second also shows that encoding one leaves the other
        // intact.
        md_encode(&md, MD_ENCODING_HEX, false, &a);
        md_encode(&fork, MD_ENCODING_HEX, false, &b);
        // Each fork must equal a fresh digest of the whole text, prefix included.
        EXPECT_EQ(auth_test::line_text(a),
                  digest_of(alg, prefix + " left"));
        EXPECT_EQ(auth_test::line_text(b),
                  digest_of(alg, prefix + " right"));
    }
}

// Calls the init, update and final functions of each algorithm directly, without md_type, and
// expects the published digests of "abc".
TEST(DigestContext, EntryPointsOverTheSameDigests) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    // Sized for SHA-1, the longest digest here; the 16-byte ones fill only the front, so each
    // check states its own length.
    unsigned char d[20];
    md2_ctx c2;
    md2init(&c2);
    md2update(&c2, abc, 3);
    md2final(&c2);
    // md2final takes no output argument: the digest is the first 16 bytes of the context's buf.
    // The other final functions write to d, which comes first in their argument lists.
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(c2.buf), 16)),
              "da853b0d3f88d99b30283a69e6ded6bb");
    MD4_CTX c4;
    md4init(&c4);
    md4update(&c4, abc, 3);
    md4final(d, &c4);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(d), 16)), "a448017aaf21d8525fc10ae87aa6729d");
    md5_ctx c5;
    orve_md5init(&c5);
    orve_md5update(&c5, abc, 3);
    orve_md5final(d, &c5);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(d), 16)), "900150983cd24fb0d6963f7d28e17f72");
    SHA_CTX cs;
    sha1init(&cs);
    sha1update(&cs, abc, 3);
    sha1final(d, &cs);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(d), 20)),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
}

} // namespace

namespace {

// libcrypto's EVP MD4 lives in the legacy provider, which the library never loads into the
// default context; a private library context with it is an independent MD4 for the layer.
TEST(DigestOracleEvp, Md4AgainstLegacyProviderInAPrivateContext) {
    // Providers loaded into this context are invisible to the default one, so the test does not
    // change which algorithms the rest of the process can fetch.
    OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
    ASSERT_NE(ctx, nullptr);
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(ctx, "legacy");
    OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(ctx, "default");
    // The fetch is tried only when the legacy provider loaded, so a null result covers both a
    // missing provider and a missing MD4, and both lead to the skip below.
    EVP_MD *md4_evp = legacy ? EVP_MD_fetch(ctx, "MD4", nullptr) : nullptr;
    if (md4_evp == nullptr) {
        // Either provider may have failed to load, so each is checked before it is unloaded, and
        // the context goes last because the providers belong to it.
        if (deflt) OSSL_PROVIDER_unload(deflt);
        if (legacy) OSSL_PROVIDER_unload(legacy);
        OSSL_LIB_CTX_free(ctx);
        GTEST_SKIP() << "libcrypto's legacy provider is not available";
    }
    std::mt19937 rng(4);
    // Lengths run from 0 to 299 bytes, so the texts range from empty to several blocks.
    for (int k = 0; k < 50; ++k) {
        std::string text(rng() % 300, '\0');
        for (auto &c : text) c = static_cast<char>(rng());
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        // len receives the digest's real size, 16 for MD4, while out has room for the largest
        // digest libcrypto knows.
        ASSERT_EQ(EVP_Digest(text.data(), text.size(), out, &len, md4_evp, nullptr), 1);
        EXPECT_EQ(digest_of(md4, text, MD_ENCODING_RAW),
                  std::string(reinterpret_cast<char *>(out), len));
    }
    // Release runs from the inside out: the fetched method first, then the providers, then the
    // context that holds them.
    EVP_MD_free(md4_evp);
    OSSL_PROVIDER_unload(deflt);
    OSSL_PROVIDER_unload(legacy);
    OSSL_LIB_CTX_free(ctx);
}

} // namespace
