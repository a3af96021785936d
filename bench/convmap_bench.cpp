// Conversion maps against glibc iconv on the same pairs and bytes, in the same run:
//   - ISO-8859-15 to ISO-8859-1 (compiled byte machine, converter 2) and ISO-8859-1 to UTF-8
//     (converter 4), on 1 MB of Latin text in one call (arg 0) and in 40-byte words (arg 40);
//     the lead asks for at least 2x;
//   - UTF-8 to UTF-16BE (converter 40) on 1 MB of mixed text, at least 2x;
//   - the strict UTF-8 reading of that conversion against a plain byte-loop validator, on mixed
//     and on mostly-ASCII text: as fast on mixed text, 2x on mostly ASCII.
// The tables are those of glibc's charmaps (scripts/charset_tables) with UTF-8 and UTF-16BE
// added.
#include "charset/charset.h"
#include "charset/convmap.h"
#include "core/vstring.h"
#include "os/options.h"
#include "os/tailor.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iconv.h>
#include <string>
#include <vector>

namespace {

// Gives the index that ch_build_map takes in place of a name. The fixture calls it only after
// ch_init has succeeded, because the lookup goes by the loaded tables.
int32_t index_of(const char *name) {
    vstring v{};
    orve::cs_sets(&v, name);
    return ch_find_charset(&v);
}

// The constructor does all the set-up and sets ok as its very last step. Any early return leaves
// ok false and the reason in why, with the texts still empty, so a benchmark must test ok before
// it uses a map or text.
struct fixture {
    bool ok = false;
    std::string why;
    std::string latin;      // 1 MB of Latin-1 text, also valid ISO-8859-15 for these bytes
    std::string mixed_utf8; // 1 MB of UTF-8: ASCII, Latin, Greek, CJK and emoji
    std::string ascii_utf8; // 1 MB of UTF-8, mostly ASCII
    ch_map *m15_1 = new ch_map{}, *m1_8 = new ch_map{}, *m8_16 = new ch_map{};
    fixture() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/orve-convmap-bench-XXXXXX";
        const std::string dir = mkdtemp(tmpl);
        if (std::system(("python3 " ORVE_SCRIPTS "/charset_tables " + dir + " >/dev/null").c_str()) != 0) {
            why = "scripts/charset_tables failed (no glibc charmaps?)";
            return;
        }
        // Append mode keeps the entries the script has just generated. The unnamed stream is
        // destroyed at the end of the statement, which flushes the file before ch_init runs.
        std::ofstream(dir + "/charsets.txt", std::ios::app)
            << "\n&charset UTF-8\n&special 5\n\n&charset UTF-16BE\n&special 11\n";
        std::ofstream t(dir + "/orve_tailor");
        t << "ORVE_TABLE=" << dir << "/\nORVE_NAME_CONTENT_FILE=" << dir << "/names.txt\n"
          << "ORVE_CHARSET_OPTION_FILE=" << dir << "/charset_option.dat\n";
        // Without this close the text could sit in the stream's buffer until the constructor ends,
        // after the options and tables have been read.
        t.close();
        setenv("ORVE_TAILOR", (dir + "/orve_tailor").c_str(), 1);
        option *old = os_tailor_options_set(nullptr);
        dispose_options(&old);
        ch_set_force_config_read(1);
        if (ch_init() != 9) {
            why = "the generated tables did not load";
            return;
        }
        // The source charset comes first and the target second. As with ch_init, 9 is the success
        // value, and the first map that fails stops the rest.
        if (ch_build_map(index_of("ISO-8859-15"), index_of("ISO-8859-1"), m15_1, 0) != 9 ||
            ch_build_map(index_of("ISO-8859-1"), index_of("UTF-8"), m1_8, 0) != 9 ||
            ch_build_map(index_of("UTF-8"), index_of("UTF-16BE"), m8_16, 0) != 9) {
            why = "a map did not build";
            return;
        }
        // The literal is split before the "e" because a hex escape takes in every hex digit that
        // follows: \xDFe would be read as one number too large for a char.
        const std::string words[] = {"Gr\xFC\xDF" "e ", "caf\xE9 ", "na\xEFve ", "\xC5ngstr\xF6m ",
                                     "the ", "mail ", "\xE9t\xE9 ", "transfer ", "agent, "};
        const std::string mixed[] = {"Hello, ", "caf\xC3\xA9 ", "\xCE\xB1\xCE\xB2\xCE\xB3 ",
                                     "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ", "\xF0\x9F\x98\x80 ",
                                     "Gr\xC3\xBC\xC3\x9F" "e "};
        // Whole words are added until the size reaches 1,048,576 bytes, so the text may run over
        // by part of a word but never ends inside a character. The moduli 9 and 6 must match the
        // lengths of the arrays.
        for (size_t i = 0; latin.size() < (1u << 20); i++) latin += words[i % 9];
        for (size_t i = 0; mixed_utf8.size() < (1u << 20); i++) mixed_utf8 += mixed[i % 6];
        // One piece in 20 is the accented word: 19 pieces of 36 bytes and one of 6 make 690 bytes
        // holding a single two-byte character.
        for (size_t i = 0; ascii_utf8.size() < (1u << 20); i++)
            ascii_utf8 += i % 20 ? "plain ascii text of a message body, " : "caf\xC3\xA9 ";
        ok = true;
    }
};

// The fixture is built on the first call and shared from then on. A failed set-up is kept as well,
// so later benchmarks report the same reason without trying again.
fixture &fx() {
    static fixture f;
    return f;
}

void ours(benchmark::State &state, ch_map *m, const std::string &in) {
    const size_t word = static_cast<size_t>(state.range(0));
    std::string out(in.size() * 4 + 64, '\0');
    for (auto _ : state) {
        int32_t len = 0;
        if (word == 0) {
            ch_apply_map(in.data(), static_cast<int32_t>(in.size()), out.data(), &len,
                         static_cast<int32_t>(out.size()), m);
        } else {
            // Each word overwrites the start of out. The capacity of 1024 is ample: 40 Latin-1
            // bytes become at most 80 bytes of UTF-8.
            for (size_t at = 0; at < in.size(); at += word) {
                const size_t n = std::min(word, in.size() - at);
                ch_apply_map(in.data() + at, static_cast<int32_t>(n), out.data(), &len, 1024, m);
            }
        }
        benchmark::DoNotOptimize(len);
    }
    // Input bytes are counted, here and in theirs, so the rates compare directly whatever the
    // output length.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void theirs(benchmark::State &state, const char *from, const char *to, const std::string &in) {
    const size_t word = static_cast<size_t>(state.range(0));
    // iconv_open takes the target before the source, the reverse of this function's parameters.
    iconv_t cd = iconv_open(to, from);
    std::string out(in.size() * 4 + 64, '\0');
    for (auto _ : state) {
        // With word 0 the step is the whole text, so the body runs once per iteration.
        for (size_t at = 0; at < in.size(); at += word ? word : in.size()) {
            const size_t n = word ? std::min(word, in.size() - at) : in.size();
            char *ip = const_cast<char *>(in.data() + at), *op = out.data();
            size_t il = n, ol = word ? 1024 : out.size();
            // The call with null buffers puts the descriptor back in its initial state, so no word
            // depends on the one before.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            // iconv moves both pointers and lowers both counts, which is why they are set afresh
            // for each word.
            iconv(cd, &ip, &il, &op, &ol);
            benchmark::DoNotOptimize(op);
        }
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

// A macro and not a function, since its return has to leave the benchmark itself. It expects a
// parameter named state.
#define NEEDS_FIXTURE                                 \
    if (!fx().ok) {                                   \
        state.SkipWithError(fx().why.c_str());        \
        return;                                       \
    }

void BM_ours_8859_15_to_8859_1(benchmark::State &state) {
    NEEDS_FIXTURE
    ours(state, fx().m15_1, fx().latin);
}
void BM_iconv_8859_15_to_8859_1(benchmark::State &state) {
    NEEDS_FIXTURE
    theirs(state, "ISO-8859-15", "ISO-8859-1", fx().latin);
}
void BM_ours_8859_1_to_utf8(benchmark::State &state) {
    NEEDS_FIXTURE
    ours(state, fx().m1_8, fx().latin);
}
void BM_iconv_8859_1_to_utf8(benchmark::State &state) {
    NEEDS_FIXTURE
    theirs(state, "ISO-8859-1", "UTF-8", fx().latin);
}
void BM_ours_utf8_to_utf16_mixed(benchmark::State &state) {
    NEEDS_FIXTURE
    ours(state, fx().m8_16, fx().mixed_utf8);
}
void BM_iconv_utf8_to_utf16_mixed(benchmark::State &state) {
    NEEDS_FIXTURE
    theirs(state, "UTF-8", "UTF-16BE", fx().mixed_utf8);
}
void BM_ours_utf8_to_utf16_ascii(benchmark::State &state) {
    NEEDS_FIXTURE
    ours(state, fx().m8_16, fx().ascii_utf8);
}

// A plain byte-at-a-time strict UTF-8 validator (RFC 3629's table), the reference of the
// strict reading.
bool plain_validate(const unsigned char *s, size_t n) {
    size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            i++;
            continue;
        }
        int more;
        // These bounds apply to the second byte alone; the lead bytes below narrow them.
        unsigned char lo = 0x80, hi = 0xBF;
        // C0 and C1 are left out because they could only begin overlong forms of ASCII.
        if (b >= 0xC2 && b <= 0xDF) more = 1;
        else if (b >= 0xE0 && b <= 0xEF) {
            more = 2;
            // After E0, a second byte under A0 would be overlong; after ED, one above 9F would
            // encode a surrogate.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            more = 3;
            // After F0, a second byte under 90 would be overlong; after F4, one above 8F would
            // pass U+10FFFF.
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else return false;
        // i + more is the index of the last byte needed. With E6 at index 0 and n = 2, 0 + 2 >= 2
        // rejects the cut sequence before anything past the end is read.
        if (i + static_cast<size_t>(more) >= n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (int k = 2; k <= more; k++)
            if ((s[i + static_cast<size_t>(k)] & 0xC0) != 0x80) return false;
        i += static_cast<size_t>(more) + 1;
    }
    return true;
}

void validator(benchmark::State &state, const std::string &in) {
    for (auto _ : state) {
        bool ok = plain_validate(reinterpret_cast<const unsigned char *>(in.data()), in.size());
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
void BM_plain_validator_mixed(benchmark::State &state) {
    NEEDS_FIXTURE
    validator(state, fx().mixed_utf8);
}
void BM_plain_validator_ascii(benchmark::State &state) {
    NEEDS_FIXTURE
    validator(state, fx().ascii_utf8);
}

} // namespace

BENCHMARK(BM_ours_8859_15_to_8859_1)->Arg(0)->Arg(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_iconv_8859_15_to_8859_1)->Arg(0)->Arg(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ours_8859_1_to_utf8)->Arg(0)->Arg(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_iconv_8859_1_to_utf8)->Arg(0)->Arg(40)->Unit(benchmark::kMicrosecond);
// The mixed text repeats every 43 bytes, and a cut at byte 40 would fall between C3 and 9F, so it
// is converted only in one call.
BENCHMARK(BM_ours_utf8_to_utf16_mixed)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_iconv_utf8_to_utf16_mixed)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ours_utf8_to_utf16_ascii)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_plain_validator_mixed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_plain_validator_ascii)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
