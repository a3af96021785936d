// Digests and HMAC of the library against libcrypto in the same run.
//
// BM_md5_layer / BM_md5_evp: MD5 over 16 KiB through md_buffer against EVP_Digest.
// BM_md4_layer / BM_md4_raw, BM_sha1_layer / BM_sha1_raw: 1 KiB through the layer (md_init,
// md_buffer, md_encode raw) against libcrypto's low-level calls that the layer forwards to.
// BM_rmd160_layer / BM_rmd160_evp: RIPEMD-160 over 16 KiB in whole blocks against EVP (the
// default library context when it offers RIPEMD-160, else a private one with the legacy
// provider).
// BM_hmac_md5_conditioned / BM_hmac_md5_openssl: HMAC-MD5 of 64 bytes from a conditioned key
// against HMAC() with the raw 16-byte key.
#define OPENSSL_API_COMPAT 0x10100000L
#include "auth/digest.h"
#include "auth/hmac.h"
#include "core/vstring.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t LARGE = 16 * 1024;
constexpr size_t SMALL = 1024;
constexpr size_t HMAC_TEXT = 64;

const std::vector<unsigned char> &data() {
    static const std::vector<unsigned char> d = [] {
        std::vector<unsigned char> v(LARGE);
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(i * 131 + 7);
        return v;
    }();
    return d;
}

void layer(benchmark::State &state, int32_t alg, size_t n) {
    const auto &d = data();
    vstring line;
    for (auto _ : state) {
        md_type md;
        md_init(&md, alg);
        md_buffer(&md, d.data(), static_cast<int32_t>(n), false);
        md_encode(&md, MD_ENCODING_RAW, false, &line);
        benchmark::DoNotOptimize(line);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void evp(benchmark::State &state, const EVP_MD *type, size_t n) {
    if (type == nullptr) {
        state.SkipWithError("digest not available");
        return;
    }
    const auto &d = data();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(d.data(), n, out, &len, type, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_md5_layer(benchmark::State &state) {
    layer(state, md5, LARGE);
}
void BM_md5_evp(benchmark::State &state) {
    evp(state, EVP_md5(), LARGE);
}

void BM_md4_layer(benchmark::State &state) {
    layer(state, md4, SMALL);
}
void BM_md4_raw(benchmark::State &state) {
    const auto &d = data();
    unsigned char out[16];
    for (auto _ : state) {
        MD4_CTX c;
        MD4_Init(&c);
        MD4_Update(&c, d.data(), SMALL);
        MD4_Final(out, &c);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SMALL));
}

void BM_sha1_layer(benchmark::State &state) {
    layer(state, sha, SMALL);
}
void BM_sha1_raw(benchmark::State &state) {
    const auto &d = data();
    unsigned char out[20];
    for (auto _ : state) {
        SHA_CTX c;
        SHA1_Init(&c);
        SHA1_Update(&c, d.data(), SMALL);
        SHA1_Final(out, &c);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SMALL));
}

void BM_rmd160_layer(benchmark::State &state) {
    layer(state, rmd160, LARGE);
}
void BM_rmd160_evp(benchmark::State &state) {
    static EVP_MD *md = [] {
        EVP_MD *m = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
        if (m != nullptr) return m;
        OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(ctx, "legacy");
        OSSL_PROVIDER_load(ctx, "default");
        return EVP_MD_fetch(ctx, "RIPEMD160", nullptr);
    }();
    evp(state, md, LARGE);
}

const unsigned char HMAC_KEY[16] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                    0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};

void BM_hmac_md5_conditioned(benchmark::State &state) {
    vstring key, conditioned, line;
    orve::cs_set(&key, reinterpret_cast<const char *>(HMAC_KEY), 16);
    md_hmac_condition_key(&key, md5, &conditioned);
    const auto &d = data();
    for (auto _ : state) {
        md_type md;
        md_hmac_init(&md, md5, &conditioned);
        md_buffer(&md, d.data(), HMAC_TEXT, false);
        md_hmac_encode(&md, &conditioned, MD_ENCODING_RAW, false, &line);
        benchmark::DoNotOptimize(line);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * HMAC_TEXT));
}

void BM_hmac_md5_openssl(benchmark::State &state) {
    const auto &d = data();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        HMAC(EVP_md5(), HMAC_KEY, sizeof HMAC_KEY, d.data(), HMAC_TEXT, out, &len);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * HMAC_TEXT));
}

} // namespace

BENCHMARK(BM_md5_layer);
BENCHMARK(BM_md5_evp);
BENCHMARK(BM_md4_layer);
BENCHMARK(BM_md4_raw);
BENCHMARK(BM_sha1_layer);
BENCHMARK(BM_sha1_raw);
BENCHMARK(BM_rmd160_layer);
BENCHMARK(BM_rmd160_evp);
BENCHMARK(BM_hmac_md5_conditioned);
BENCHMARK(BM_hmac_md5_openssl);
BENCHMARK_MAIN();
