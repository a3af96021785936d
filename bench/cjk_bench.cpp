// The CJK converters against glibc iconv on the same pairs and bytes, in the same run: each of
// EUC-JP, Shift_JIS, ISO-2022-JP, EUC-KR, Big5, GB 2312 and GB 18030 to UTF-8 and back, on 1 MB
// of the cjkencodings samples of Python's test suite repeated. The lead asks for at least the
// speed of iconv.
#include "charset/charset.h"
#include "charset/convmap.h"
#include "core/vstring.h"
#include "os/options.h"
#include "os/tailor.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iconv.h>
#include <sstream>
#include <string>

namespace {

// A path that cannot be opened yields an empty string instead of an error, and the fixture below
// relies on that to notice a missing sample. Binary mode keeps the multibyte data byte for byte.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Works only after ch_init has loaded the tables, because the name is looked up in them.
int32_t index_of(const char *name) {
    vstring v{};
    orve::cs_sets(&v, name);
    return ch_find_charset(&v);
}

// One pair of names per encoding, since the two libraries can spell it differently: GB2312 here is
// EUC-CN to iconv. The two maps are allocated with the table and last until the process ends; the
// fixture fills them through ch_build_map.
struct set {
    const char *ours, *theirs, *sample;
    std::string bytes, utf8; // 1 MB of the sample, and iconv's UTF-8 of it
    ch_map *decode = new ch_map{}, *encode = new ch_map{};
};

// The position in this table is the first benchmark argument, so adding or removing a set means
// changing the range 0 to 6 in the registration as well. The empty braces are bytes and utf8,
// which stay empty until the fixture runs.
set SETS[] = {
    {"EUC-JP", "EUC-JP", "euc_jp.txt", {}, {}},         {"Shift_JIS", "SHIFT_JIS", "shift_jis.txt", {}, {}},
    {"ISO-2022-JP", "ISO-2022-JP", "iso2022_jp.txt", {}, {}}, {"EUC-KR", "EUC-KR", "euc_kr.txt", {}, {}},
    {"Big5", "BIG5", "big5.txt", {}, {}},               {"GB2312", "EUC-CN", "gb2312.txt", {}, {}},
    {"GB18030", "GB18030", "gb18030.txt", {}, {}},
};

// Converts the whole input in one call and reports failure if iconv stops early, be it on an
// invalid sequence, a cut one at the end or a full buffer. There is no final flush call; the one
// target used here is UTF-8, which has no shift state to close.
bool iconv_all(const char *from, const char *to, const std::string &in, std::string *out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out->assign(in.size() * 4 + 64, '\0');
    char *ip = const_cast<char *>(in.data()), *op = out->data();
    size_t il = in.size(), ol = out->size();
    const bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1);
    iconv_close(cd);
    // iconv lowers ol by what it wrote, so size minus ol is the output length: 100 input bytes
    // give a buffer of 464, and if ol ends at 314 then 150 bytes are kept.
    out->resize(out->size() - ol);
    return ok;
}

struct fixture {
    bool ok = false;
    std::string why;
    fixture() {
        char tmpl[] = "/tmp/orve-cjk-bench-XXXXXX";
        const std::string dir = mkdtemp(tmpl);
        for (const char *f : {"charnames.txt", "charsubs.txt", "names.txt", "magic.dat", "countries.txt",
                              "languages.txt", "charsets_ps.txt"})
            std::ofstream(dir + "/" + f, std::ios::binary) << slurp(std::string(ORVE_FIXTURES) + "/charset/" + f);
        for (const char *f : {"ksx1001.txt", "jis0208.txt", "jis0212.txt", "gb2312.txt", "big5.txt",
                              "cns11643.txt", "gb18030.txt"})
            std::ofstream(dir + "/" + f, std::ios::binary) << slurp(std::string(ORVE_FIXTURES) + "/charset_cjk/" + f);
        // The extra entries go after the fixture's own text, in one file. Each of these streams is
        // a temporary, so it is flushed and closed at the end of its statement, before ch_init
        // reads the directory.
        std::ofstream(dir + "/charsets.txt", std::ios::binary)
            << slurp(std::string(ORVE_FIXTURES) + "/charset/charsets.txt")
            << "\n&charset EUC-JP\n&special 7\n\n&charset EUC-KR\n&special 3\n\n&charset Big5\n&special 13\n"
               "\n&charset GB2312\n&special 14\n";
        std::ofstream(dir + "/orve_tailor") << "ORVE_TABLE=" << dir << "/\nORVE_NAME_CONTENT_FILE=" << dir
                                            << "/names.txt\n";
        setenv("ORVE_TAILOR", (dir + "/orve_tailor").c_str(), 1);
        // Takes out the options held so far and disposes of them. This comes after ORVE_TAILOR has
        // been set and before ch_init.
        option *old = os_tailor_options_set(nullptr);
        dispose_options(&old);
        ch_set_force_config_read(1);
        if (ch_init() != 9) {
            why = "the CJK tables did not load";
            return;
        }
        for (set &s : SETS) {
            const std::string sample = slurp(std::string("/usr/lib/python3.11/test/cjkencodings/") + s.sample);
            // This check also protects the loop below: appending an empty sample would never reach
            // 1 MB, and the loop would not end.
            if (sample.empty()) {
                why = "libpython3.11-testsuite's cjkencodings are not installed";
                return;
            }
            while (s.bytes.size() < (1u << 20)) s.bytes += sample;
            // iconv's UTF-8 result becomes the input for the opposite direction, so both
            // converters encode identical bytes.
            if (!iconv_all(s.theirs, "UTF-8", s.bytes, &s.utf8) ||
                ch_build_map(index_of(s.ours), index_of("UTF-8"), s.decode, 0) != 9 ||
                ch_build_map(index_of("UTF-8"), index_of(s.ours), s.encode, 0) != 9) {
                why = std::string("no conversion for ") + s.ours;
                return;
            }
        }
        ok = true;
    }
};

// Built on the first call and shared by all later runs, so a failed set-up is reported by each of
// them without being tried again.
fixture &fx() {
    static fixture f;
    return f;
}

// The output buffer is allocated once, outside the timed loop, so only the conversion is measured.
void ours(benchmark::State &state, ch_map *m, const std::string &in) {
    std::string out(in.size() * 4 + 64, '\0');
    for (auto _ : state) {
        int32_t len = 0;
        ch_apply_map(in.data(), static_cast<int32_t>(in.size()), out.data(), &len,
                     static_cast<int32_t>(out.size()), m);
        benchmark::DoNotOptimize(len);
    }
    // Throughput counts input bytes. The two directions of a set have inputs of different length,
    // so compare ours with iconv within one direction.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void theirs(benchmark::State &state, const char *from, const char *to, const std::string &in) {
    iconv_t cd = iconv_open(to, from);
    std::string out(in.size() * 4 + 64, '\0');
    for (auto _ : state) {
        // iconv advances these pointers and lowers both counts, so they have to be set afresh for
        // each iteration.
        char *ip = const_cast<char *>(in.data()), *op = out.data();
        size_t il = in.size(), ol = out.size();
        // Puts the reused descriptor back in its initial state; ISO-2022-JP carries a shift state
        // that would otherwise leak from one iteration into the next.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        iconv(cd, &ip, &il, &op, &ol);
        // A null input with a real output buffer flushes the converter, which for ISO-2022-JP can
        // add the escape sequence back to ASCII.
        iconv(cd, nullptr, nullptr, &op, &ol);
        benchmark::DoNotOptimize(op);
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

// Arguments 2, 1, 0 select ISO-2022-JP, from UTF-8, with our converter. The fixture must be
// checked first, because it is what fills the buffers and maps in SETS.
void run(benchmark::State &state) {
    if (!fx().ok) {
        state.SkipWithError(fx().why.c_str());
        return;
    }
    set &s = SETS[state.range(0)];
    const bool to_utf8 = state.range(1) == 0;
    state.SetLabel(std::string(state.range(2) ? "iconv " : "ours ") + s.ours + (to_utf8 ? " to UTF-8" : " from UTF-8"));
    if (state.range(2) == 0) ours(state, to_utf8 ? s.decode : s.encode, to_utf8 ? s.bytes : s.utf8);
    else if (to_utf8) theirs(state, s.theirs, "UTF-8", s.bytes);
    else theirs(state, "UTF-8", s.theirs, s.utf8);
}

} // namespace

// args: the set, the direction (0 to UTF-8, 1 from UTF-8), the converter (0 ours, 1 iconv)
BENCHMARK(run)->ArgsProduct({benchmark::CreateDenseRange(0, 6, 1), {0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
