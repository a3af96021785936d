// The character-set configuration over the single-byte sets of glibc's charmaps (written by
// scripts/charset_tables, about 200 sets and 500 names), in the same run:
//   - ch_find_charset of 20 names (names, aliases, in varied letter case) against glibc's
//     iconv_open and iconv_close of the same names (the lead asks for at least 10x);
//   - the load from the mapped image against the text load of the same tables (at least 50x).
//     A mapped image stays for the life of the process, so the image side measures what
//     ch_init does with one: map the file, check and relocate the header (ch_load_image), and
//     unmap it again; the text side is ch_init with force_config_read and ch_end.
#include "charset/charset.h"
#include "core/vstring.h"
#include "os/filemap.h"
#include "os/options.h"
#include "os/tailor.h"
#include "support/charset_tables.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iconv.h>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> NAMES = {
    "ISO-8859-1", "latin1",    "L2",        "iso-8859-5", "KOI8-R",     "koi8-u",    "CP1252",
    "cp1251", "IBM437",  "cp850",     "ISO_8859-15", "LATIN-9",   "Iso-8859-7", "greek",
    "ISO-8859-8", "hebrew",    "MACINTOSH", "mac",        "TIS-620",    "ASCII"};

struct fixture {
    std::string dir;
    bool ok = false;
    std::string why;
    fixture() {
        char tmpl[] = "/tmp/orve-charset-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        if (std::system(("python3 " ORVE_SCRIPTS "/charset_tables " + dir + " >/dev/null").c_str()) != 0) {
            why = "scripts/charset_tables failed (no glibc charmaps?)";
            return;
        }
        std::ofstream t(dir + "/orve_tailor");
        t << "ORVE_TABLE=" << dir << "/\nORVE_NAME_CONTENT_FILE=" << dir << "/names.txt\n"
          << "ORVE_CHARSET_OPTION_FILE=" << dir << "/charset_option.dat\n";
        t.close();
        setenv("ORVE_TAILOR", (dir + "/orve_tailor").c_str(), 1);
        option *old = os_tailor_options_set(nullptr);
        dispose_options(&old);
        ch_set_force_config_read(1);
        if (ch_init() != 9) {
            why = "the generated tables did not load";
            return;
        }
        for (const std::string &n : NAMES) {
            vstring v{};
            orve::cs_set(&v, n.data(), static_cast<int32_t>(n.size()));
            if (ch_find_charset(&v) < 1) why = "unknown name " + n;
            iconv_t cd = iconv_open("UTF-8", n.c_str());
            if (cd == reinterpret_cast<iconv_t>(-1)) why = "iconv does not know " + n;
            else iconv_close(cd);
        }
        orve_test::write_charset_image(dir + "/charset.img", *ch_master_table);
        ok = why.empty();
    }
    ~fixture() { std::system(("rm -rf " + dir).c_str()); }
};

fixture &data() {
    static fixture f;
    return f;
}

bool ready(benchmark::State &state) {
    if (!data().ok) state.SkipWithError(data().why.c_str());
    return data().ok;
}

void BM_find_charset(benchmark::State &state) {
    if (!ready(state)) return;
    std::vector<vstring> names(NAMES.size());
    for (size_t i = 0; i < NAMES.size(); i++)
        orve::cs_set(&names[i], NAMES[i].data(), static_cast<int32_t>(NAMES[i].size()));
    for (auto _ : state)
        for (const vstring &v : names) benchmark::DoNotOptimize(ch_find_charset(&v));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}

void BM_iconv_open_close(benchmark::State &state) {
    if (!ready(state)) return;
    for (auto _ : state)
        for (const std::string &n : NAMES) {
            iconv_t cd = iconv_open("UTF-8", n.c_str());
            benchmark::DoNotOptimize(cd);
            iconv_close(cd);
        }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(NAMES.size()));
}

void BM_load_text(benchmark::State &state) {
    if (!ready(state)) return;
    ch_end();
    ch_set_force_config_read(1);
    for (auto _ : state) {
        if (ch_init() != 9) {
            state.SkipWithError("text load failed");
            break;
        }
        ch_end();
    }
}

void BM_load_image(benchmark::State &state) {
    if (!ready(state)) return;
    vstring path{};
    orve::cs_sets(&path, (data().dir + "/charset.img").c_str());
    for (auto _ : state) {
        os_mmap_handle_t *h = nullptr;
        void *start = nullptr;
        size_t length = 0;
        int err = 0;
        ch_master_record rec{};
        if (os_map_file(&h, 0, &path, 0, &start, &length, false, &err) != 1 ||
            ch_load_image(start, length, &rec) != 9) {
            state.SkipWithError("image load failed");
            break;
        }
        benchmark::DoNotOptimize(rec.charset_def);
        os_unmap_file(&h, false, false, &err);
    }
}

BENCHMARK(BM_find_charset);
BENCHMARK(BM_iconv_open_close);
BENCHMARK(BM_load_text)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_load_image)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
