// Alias values against their plain references, in the same run on the same warm files.
//
// BM_alias_lookup_database: mm_alias_lookup_database of a three-member value and mmc_next_user
// to its end, one of 1000 keys round robin. BM_raw_db_get: Berkeley DB's own get of the same
// stored key (text plus the 8-digit counter) on a handle to the same file.
// BM_next_user_list_file: mmc_next_user over every member of a 100,000-line list file, opened
// as the list form opens it. BM_getline_split: std::getline over the same file and a split at
// each comma with the blanks around items dropped.
// The files live in a fresh directory under $TMPDIR (or /tmp) named by its own tailor file.
#include "alias/alias.h"
#include "config/master.h"
#include "core/vstring.h"
#include "os/database.h"
#include "rewrite/urls.h"
#include "raw_db_get.h"

#include <db.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Compares the library's alias reading with plain references over data that one set-up step
// builds. The first row to run creates the directory, the tailor file, a database of KEYS entries
// and the list file; later rows find them in place and share them through the globals below. The
// database rows walk the keys in the same order, one through the alias lookup and one through a
// second handle on the stored records. The list rows each read the whole file once per iteration
// and count the members they see.
constexpr int KEYS = 1000;
constexpr int LIST_LINES = 100000;
std::string bench_dir;
std::unique_ptr<mm_master_record> master;
os_database_file raw = nullptr;
// Filled once by set_up, in the order the records are written; both database rows index it modulo
// KEYS, so they ask for the same sequence of keys.
std::vector<std::string> keys;

// Each row calls this before its timed loop. A non-empty bench_dir marks the work as done, so
// calling it again costs nothing and does not write the records twice. A failed step aborts the
// program, since no row could give a figure without its data.
void set_up() {
    if (!bench_dir.empty()) return;
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orve-bench-XXXXXX";
    // mkdtemp replaces the six X characters in the string's own buffer, so tmpl holds the real
    // directory name afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    bench_dir = tmpl;
    std::ofstream(bench_dir + "/orve_tailor") << "ORVE_DB_TMP=" << bench_dir << "/dbtmp/\n"
                                              << "ORVE_ALIAS_DATABASE=" << bench_dir << "/aliases\n";
    // The tailor file is written and named in the environment before the first database call,
    // because the entries made below must go to the alias database in this directory.
    setenv("ORVE_TAILOR", (bench_dir + "/orve_tailor").c_str(), 1);
    master = std::make_unique<mm_master_record>();
    master->mailer_configuration.subaddress_char[0] = '+';
    master->expandable_default = 1;
    // The table is a bare pointer into master, which therefore has to stay alive as long as
    // library calls are made.
    mm_master_table = master.get();
    mm_url_init_contexts(16);
    for (int i = 0; i < KEYS; ++i) {
        keys.push_back("list" + std::to_string(i) + "@example.com");
        vstring k;
        bigvstring v;
        orve::cs_sets(&k, keys.back().c_str());
        biginitstrings(&v, "first.member@example.com, second.member@example.org, third@example.net");
        // Success is 1 here, while os_open_database below reports success as 0.
        if (os_bigmake_database_entry(alias_database, &k, &v, true, 1, false, 0) != 1) std::abort();
    }
    vstring name;
    orve::cs_sets(&name, (bench_dir + "/aliases").c_str());
    if (os_open_database(&raw, &name, 1, 0) != 0) std::abort();
    std::ofstream list(bench_dir + "/list.txt");
    for (int i = 0; i < LIST_LINES; ++i)
        list << "member" << i << "@example.com" << (i % 4 == 3 ? ", other" + std::to_string(i) + "@example.org" : "")
             << "\n";
}

void BM_alias_lookup_database(benchmark::State &state) {
    set_up();
    size_t i = 0;
    mm_alias_arguments a{};
    for (auto _ : state) {
        vstring adr, sub, private_name, member, pat;
        sub.length = private_name.length = member.length = pat.length = 0;
        orve::cs_sets(&adr, keys[i++ % KEYS].c_str());
        // The lookup receives these by address, and the same index, using_, line, lineptr and
        // sieve then go to mmc_next_user. They are declared inside the loop so that no lookup
        // starts from the state an earlier one left.
        int32_t bits = 0, index = 0, lineptr = 1, read_receipt = 0, holdit = 0;
        mm_alias_using using_ = mm_using_line;
        bigvstring line;
        line.length = 0;
        bool rfor = false, rfrom = false;
        mm_sieve *sieve = nullptr;
        if (mm_alias_lookup_database(nullptr, &adr, &adr, &sub, alias_database, &bits, &index, &using_, &line,
                                     &lineptr, &read_receipt, 0, false, &private_name, &rfor, &rfrom, &holdit,
                                     &sieve, &a) != 1)
            state.SkipWithError("not found");
        uint32_t entry = 0, last = 0;
        int n = 0;
        while (mmc_next_user(&member, &pat, &entry, &last, nullptr, &index, &using_, &line, &lineptr, &sub, &a,
                             &sieve, 0))
            ++n;
        // Each stored value lists three members, so any other count means the walk did not cover
        // the whole value and its time would not be comparable.
        if (n != 3) state.SkipWithError("members");
        benchmark::DoNotOptimize(member);
    }
}

void BM_raw_db_get(benchmark::State &state) {
    set_up();
    std::vector<std::string> stored;
    for (const auto &k : keys) stored.push_back(k + "00000000");
    unsigned char value[1028];
    size_t i = 0;
    for (auto _ : state) {
        const std::string &k = stored[i++ % KEYS];
        if (bench_raw::raw_db_get(raw, k, value) != 0) state.SkipWithError("not found");
        benchmark::DoNotOptimize(value);
    }
}

void BM_next_user_list_file(benchmark::State &state) {
    set_up();
    bigvstring url;
    biginitstrings(&url, ("file:" + bench_dir + "/list.txt").c_str());
    int64_t members = 0;
    for (auto _ : state) {
        int32_t index = 0;
        // The file is opened anew in each iteration, as the reference row does with its stream, so
        // the cost of opening is part of both figures.
        if (mmc_open_url(nullptr, &index, &url, MM_ALIAS_LIST_OPEN_FLAGS) != 1) state.SkipWithError("open");
        mm_alias_using using_ = mm_using_file;
        bigvstring line;
        // Reading starts with an empty line buffer and both entry counters at zero, so the members
        // come from the file just opened.
        line.length = 0;
        int32_t lineptr = 1;
        vstring member{}, pat{}, sub{};
        uint32_t entry = 0, last = 0;
        while (mmc_next_user(&member, &pat, &entry, &last, nullptr, &index, &using_, &line, &lineptr, &sub, nullptr,
                             nullptr, 0))
            ++members;
        benchmark::DoNotOptimize(member);
    }
    // members already runs over all iterations, so it is not multiplied by the iteration count.
    state.SetItemsProcessed(members);
}

void BM_getline_split(benchmark::State &state) {
    set_up();
    int64_t members = 0;
    for (auto _ : state) {
        std::ifstream in(bench_dir + "/list.txt");
        std::string l, item;
        while (std::getline(in, l)) {
            size_t start = 0;
            while (start <= l.size()) {
                size_t end = l.find(',', start);
                if (end == std::string::npos) end = l.size();
                size_t a = start, b = end;
                while (a < b && (l[a] == ' ' || l[a] == '\t')) ++a;
                while (b > a && (l[b - 1] == ' ' || l[b - 1] == '\t')) --b;
                // An empty line or a doubled comma leaves a piece with nothing in it, which is not
                // counted as a member.
                if (b > a) {
                    item.assign(l, a, b - a);
                    ++members;
                }
                start = end + 1;
            }
        }
        benchmark::DoNotOptimize(item);
    }
    state.SetItemsProcessed(members);
}

BENCHMARK(BM_alias_lookup_database);
BENCHMARK(BM_raw_db_get);
BENCHMARK(BM_next_user_list_file)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_getline_split)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
