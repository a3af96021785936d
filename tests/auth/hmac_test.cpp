// HMAC over the digest layer: RFC 2202 and RFC 2286 vectors, Python's hmac module for every
// RFC 2202 input and 64-byte keys, MD2 and MD4 against the same construction written in Python
// (64-byte block), conditioning in place, the stored byte order, CRAM-MD5's worked example and
// the precalculated HMAC-MD5 calls of the job-controller login.
#include "auth_fixture.h"

#include "auth/hmac.h"
#include "support/orve_test.h"

#include <sstream>
#include <vector>

namespace {

using auth_test::hex;
using auth_test::line_text;

// Runs the layer's whole HMAC sequence. Conditioning turns the key into two chaining states, one
// after the inner pad block and one after the outer; init starts from the first, and encode
// finishes the message and uses the second. So the same conditioned key must be passed to both,
// and the raw key is not needed after conditioning.
std::string hmac_of(int32_t alg, const std::string &key, const std::string &msg,
                    int8_t encoding = MD_ENCODING_HEX) {
    vstring k, ck;
    orve::cs_set(&k, key.data(), static_cast<int32_t>(key.size()));
    md_hmac_condition_key(&k, alg, &ck);
    md_type md;
    md_hmac_init(&md, alg, &ck);
    md_buffer(&md, msg.data(), static_cast<int32_t>(msg.size()), false);
    vstring line;
    md_hmac_encode(&md, &ck, encoding, false, &line);
    return line_text(line);
}

// Both members hold raw bytes, not text, and go to Python as hexadecimal.
struct hmac_input {
    std::string key;
    std::string data;
};

// The inputs of RFC 2202 (the MD5 and SHA-1 sections differ only in the key lengths of the
// first and third cases).
std::vector<hmac_input> rfc2202_inputs(size_t short_key) {
    // Builds the 25-byte key 0x01, 0x02 and so on up to 0x19.
    std::string key25;
    for (int k = 1; k <= 25; ++k) key25 += static_cast<char>(k);
    return {
        {std::string(short_key, '\x0b'), "Hi There"},
        {"Jefe", "what do ya want for nothing?"},
        {std::string(short_key, '\xaa'), std::string(50, '\xdd')},
        {key25, std::string(50, '\xcd')},
        {std::string(short_key, '\x0c'), "Test With Truncation"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"},
        // Keys of exactly one block, and one byte below and above it.
        {std::string(64, 'k'), "sixty-four byte key"},
        {std::string(63, 'k'), "sixty-three byte key"},
        {std::string(65, 'k'), "sixty-five byte key"},
    };
}

// These values need no Python, so they still check HMAC where the oracle test is skipped. The
// 80-byte keys exceed the 64-byte block and are digested down first; the shorter ones are used as
// they are. Hexadecimal HMACs are in lower case, unlike plain digests.
TEST(HmacVectors, PublishedValues) {
    EXPECT_EQ(hmac_of(md5, std::string(16, '\x0b'), "Hi There"), "9294727a3638bb1c13f48ef8158bfc9d");
    EXPECT_EQ(hmac_of(md5, "Jefe", "what do ya want for nothing?"),
              "750c783e6ab0b503eaa86e310a5db738");
    EXPECT_EQ(hmac_of(md5, std::string(80, '\xaa'),
                      "Test Using Larger Than Block-Size Key - Hash Key First"),
              "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
    EXPECT_EQ(hmac_of(sha, std::string(20, '\x0b'), "Hi There"),
              "b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_EQ(hmac_of(sha, "Jefe", "what do ya want for nothing?"),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    EXPECT_EQ(hmac_of(sha, std::string(80, '\xaa'),
                      "Test Using Larger Than Block-Size Key - Hash Key First"),
              "aa4ae5e15272d00e95705637ce8a3b55ed402112");
    // RFC 2286
    EXPECT_EQ(hmac_of(rmd160, std::string(20, '\x0b'), "Hi There"),
              "24cb4bd67d20fc1a5d2ed7732dcc39377f0a5668");
    EXPECT_EQ(hmac_of(rmd160, "Jefe", "what do ya want for nothing?"),
              "dda6c0213a485a9e24f4742064a7f033b43c4069");
    EXPECT_EQ(hmac_of(rmd128, std::string(16, '\x0b'), "Hi There"),
              "fbf61f9492aa4bbf81c172e84e0734db");
    EXPECT_EQ(hmac_of(rmd128, "Jefe", "what do ya want for nothing?"),
              "875f828862b6b334b427c55f9f7ff09b");
}

class HmacOracle : public orve_test::TempDirTest {};

TEST_F(HmacOracle, AgainstPythonHmacAndTheSameConstructionForMd2AndMd4) {
    if (!auth_test::have_python_module("Cryptodome.Hash.MD2"))
        GTEST_SKIP() << "python3-pycryptodome is not installed (scripts/deps)";
    // Both key lengths go through all algorithms, giving 20 inputs. Cases whose key does not
    // depend on the length appear twice, which does no harm.
    std::vector<hmac_input> inputs = rfc2202_inputs(16);
    for (const auto &i : rfc2202_inputs(20)) inputs.push_back(i);
    std::ostringstream in;
    for (const auto &i : inputs) in << hex(i.key) << " " << hex(i.data) << "\n";
    // MD2 and MD4 as RFC 2104 with a 64-byte block, which is what the layer does for every
    // algorithm (HMAC-MD2 in Python's hmac module would use MD2's own 16-byte block).
    const std::string script =
        "import sys, hmac, hashlib\n"
        "from Cryptodome.Hash import MD2, MD4\n"
        "def h64(H, key, msg):\n"
        "    if len(key) > 64: key = H.new(key).digest()\n"
        "    key = key.ljust(64, b'\\0')\n"
        "    inner = H.new(bytes(b ^ 0x36 for b in key) + msg).digest()\n"
        "    return H.new(bytes(b ^ 0x5c for b in key) + inner).hexdigest()\n"
        "for line in sys.stdin:\n"
        "    k, m = (bytes.fromhex(x) for x in line.split())\n"
        "    print(hmac.new(k, m, 'md5').hexdigest(), hmac.new(k, m, 'sha1').hexdigest(),\n"
        "          hmac.new(k, m, 'ripemd160').hexdigest(), h64(MD2, k, m), h64(MD4, k, m))\n";
    std::istringstream out(auth_test::python_oracle(script, in.str(), dir_));
    // Same order as the columns the script prints.
    const int32_t algs[] = {md5, sha, rmd160, md2, md4};
    for (const auto &i : inputs) {
        for (int32_t alg : algs) {
            std::string expected;
            // One word is read per algorithm, so the inputs must stay the outer loop and the
            // algorithms the inner one; swapping them would pair results with the wrong digests.
            out >> expected;
            EXPECT_EQ(hmac_of(alg, i.key, i.data), expected)
                << "algorithm " << alg << " key of " << i.key.size() << " bytes";
        }
    }
}

TEST(HmacKey, ConditioningInPlaceAndStoredByteOrder) {
    for (int32_t alg : {md2, md4, md5, sha, rmd128, rmd160}) {
        vstring a, b;
        orve::cs_sets(&a, "a secret key");
        md_hmac_condition_key(&a, alg, &b);
        // The input string is also the output here. b was made first from the untouched key, so it
        // is the reference for the result in place.
        md_hmac_condition_key(&a, alg, &a);
        EXPECT_EQ(line_text(a), line_text(b)) << alg;
        // The inner and outer states lie one after the other: 2 * 16 = 32 bytes for MD5, 2 * 20 =
        // 40 for SHA-1.
        EXPECT_EQ(a.length, 2 * md_state_length(alg));
    }
    // MD5's first chaining word after the inner block, most significant byte first.
    vstring key, ck;
    // An empty key is padded to 64 zero bytes, and zero XOR 0x36 is 0x36, so the inner block is
    // simply 64 bytes of 0x36 and can be built by hand below.
    orve::cs_sets(&key, "");
    md_hmac_condition_key(&key, md5, &ck);
    md_type md;
    md_init(&md, md5);
    const std::string ipad(64, '\x36');
    // Exactly one block is fed and the digest is not finished, so the context now holds the bare
    // chaining state that conditioning should have stored.
    md_buffer(&md, ipad.data(), 64, false);
    const uint32_t w = md.u.md5_ctx_.buffer[0];
    const auto *p = reinterpret_cast<const unsigned char *>(ck.body);
    // The bytes are joined by shifts, so the check does not depend on the machine's byte order. A
    // plain copy of the word on a little-endian machine would fail it.
    EXPECT_EQ((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3], w);
    // Name-only codes have no state and no HMAC.
    md_hmac_condition_key(&key, haval, &ck);
    // ck still held the MD5 result, so the zero length must have been set by this call.
    EXPECT_EQ(ck.length, 0);
}

TEST(HmacKey, EmptyConditionedKeyStartsFromZeroStates) {
    vstring empty;
    empty.length = 0;
    // The filler shows that bytes beyond the string's length are not taken as state: with length
    // 0, the missing states must count as zeros and not as 0x77.
    std::memset(empty.body, 0x77, sizeof empty.body);
    md_type md;
    md_hmac_init(&md, md5, &empty);
    EXPECT_EQ(md.u.md5_ctx_.buffer[0] | md.u.md5_ctx_.buffer[1] | md.u.md5_ctx_.buffer[2] |
                  md.u.md5_ctx_.buffer[3],
              0u);
    // MD5 counts in bits: the 64-byte pad block is already counted as digested, 64 * 8 = 512.
    // Without that the final length padding would be wrong.
    EXPECT_EQ(md.u.md5_ctx_.i[0], 512u);
    md_hmac_init(&md, sha, &empty);
    EXPECT_EQ(md.u.sha_ctx_.h0 | md.u.sha_ctx_.h1 | md.u.sha_ctx_.h4, 0u);
    md_hmac_init(&md, rmd160, &empty);
    EXPECT_EQ(md.u.rmd160_ctx_.buffer[0] | md.u.rmd160_ctx_.buffer[4], 0u);
    // This context counts the same pad block in bytes, hence 64 and not 512.
    EXPECT_EQ(md.u.rmd160_ctx_.count, 64);
    // The caller's string is not touched.
    EXPECT_EQ(empty.body[0], 0x77);
}

// Base64 distinguishes case, and raw bytes may happen to equal capital letters, so folding either
// would corrupt the value.
TEST(HmacEncoding, OnlyHexadecimalIsFolded) {
    // base64 of HMAC-MD5("Jefe", ...) of RFC 2202, by Python's base64 module.
    EXPECT_EQ(hmac_of(md5, "Jefe", "what do ya want for nothing?", MD_ENCODING_BASE64),
              "dQx4PmqwtQPqqG4xCl23OA==");
    EXPECT_EQ(hex(hmac_of(md5, "Jefe", "what do ya want for nothing?", MD_ENCODING_RAW)),
              "750c783e6ab0b503eaa86e310a5db738");
}

TEST(Cram, Rfc2195WorkedExample) {
    char response[MD_CRAM_RESPONSE_SIZE];
    // The password is the HMAC key and the challenge, angle brackets included, is the message. The
    // reply is the user name, a blank and the digest in lower-case hexadecimal.
    md_cram_generate("<1896.697170952@postoffice.reston.mci.net>", "tim", "tanstaaftanstaaf",
                     response, md5);
    EXPECT_STREQ(response, "tim b913a602c7eda7a495b4e6e7334d3890");
    // The response never passes its buffer.
    const std::string long_user(300, 'u');
    // The whole reply would take 300 + 1 + 32 = 333 characters. It is cut to the buffer's size
    // less one, which leaves room for the terminating null that strlen relies on.
    md_cram_generate("<1@x>", long_user.c_str(), "pw", response, md5);
    EXPECT_EQ(std::strlen(response), static_cast<size_t>(MD_CRAM_RESPONSE_SIZE - 1));
}

class PrecalcOracle : public orve_test::TempDirTest {};

TEST_F(PrecalcOracle, JobControllerLoginDigest) {
    if (!auth_test::have_python_module("hmac")) GTEST_SKIP() << "no /usr/bin/python3";
    // The three secrets take different paths: 21 bytes are padded, 100 bytes exceed the block and
    // are digested first, and the empty one is all padding.
    for (const std::string &secret : {std::string("job controller secret"), std::string(100, 's'),
                                     std::string()}) {
        HMAC_MD5_STATE state;
        hmac_md5_precalc(&state, reinterpret_cast<const unsigned char *>(secret.data()),
                         static_cast<int>(secret.size()));
        // The state is MD5's conditioned key.
        if (secret.size() <= 256) {
            vstring k, ck;
            orve::cs_set(&k, secret.data(), static_cast<int32_t>(secret.size()));
            md_hmac_condition_key(&k, md5, &ck);
            ASSERT_EQ(ck.length, 32);
            // Equal bytes mean that the precalculated state and a conditioned MD5 key share one
            // layout: the inner state in the first 16 bytes, the outer in the last 16, in the same
            // byte order.
            EXPECT_EQ(std::memcmp(&state, ck.body, 32), 0);
        }
        HMAC_MD5_CTX ctx;
        // Import must come before the updates, as it gives ictx its starting state; the message is
        // then fed straight into the inner digest.
        hmac_md5_import(&ctx, &state);
        orve_md5update(&ctx.ictx, reinterpret_cast<const unsigned char *>("h"), 1);
        orve_md5update(&ctx.ictx, reinterpret_cast<const unsigned char *>("4711"), 4);
        // The lengths 1, 4 and 9 leave out the terminating nulls, so the three pieces digest as
        // the 14 bytes "h4711tcp_local" that the Python script uses.
        orve_md5update(&ctx.ictx, reinterpret_cast<const unsigned char *>("tcp_local"), 9);
        unsigned char digest[16];
        hmac_md5_final(digest, &ctx);
        const std::string expected = auth_test::python_oracle(
            "import sys, hmac\n"
            "k = bytes.fromhex(sys.stdin.read().strip())\n"
            "print(hmac.new(k, b'h4711tcp_local', 'md5').hexdigest())\n",
            hex(secret) + "\n", dir_);
        EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(digest), 16)), expected);
    }
}

} // namespace
