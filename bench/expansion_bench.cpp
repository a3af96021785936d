// The alias expansion and the list checks against their plain references, in the same run on
// the same warm files.
//
// BM_expand_alias_database: mmc_expand_alias of a system-database alias with 1,000 plain
// members (the value names its member file, since one database value holds at most 1,024
// characters); every member is looked up one level down and reported. BM_raw_db_get_1001:
// Berkeley DB's own get of the same 1,001 stored keys (the alias and each member) on a handle
// to the same file.
// BM_auth_list_last_line: the auth_list keyword whose sender is the last of 10,000 list-file
// lines. BM_getline_strcasecmp: std::getline over the same file with strcasecmp of each line.
// The files live in a fresh directory under $TMPDIR (or /tmp) named by its own tailor file.
#include "alias/alias.h"
#include "config/context.h"
#include "config/master.h"
#include "core/vstring.h"
#include "os/database.h"
#include "rewrite/urls.h"
#include "raw_db_get.h"

#include <db.h>
#include <strings.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int MEMBERS = 1000;
constexpr int LIST_LINES = 10000;
std::string bench_dir;
std::unique_ptr<mm_master_record> master;
os_database_file raw = nullptr;
std::vector<std::string> stored; // the alias key and the member keys as stored
std::unique_ptr<mm_context> context;

void set_up() {
    if (!bench_dir.empty()) return;
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orve-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    bench_dir = tmpl;
    std::ofstream(bench_dir + "/orve_tailor") << "ORVE_DB_TMP=" << bench_dir << "/dbtmp/\n"
                                              << "ORVE_ALIAS_DATABASE=" << bench_dir << "/aliases\n";
    setenv("ORVE_TAILOR", (bench_dir + "/orve_tailor").c_str(), 1);
    master = std::make_unique<mm_master_record>();
    master->mailer_configuration.subaddress_char[0] = '+';
    master->expandable_default = 1;
    master->alias_magic = 3;
    master->alias_domains = 1;
    master->use_alias_database = 1;
    master->max_alias_levels = 10;
    mm_master_table = master.get();
    mm_url_init_contexts(16);
    {
        std::ofstream members(bench_dir + "/members.txt");
        for (int i = 0; i < MEMBERS; ++i) members << "member" << i << "@example.org\n";
    }
    vstring k;
    bigvstring v;
    orve::cs_sets(&k, "big@example.com");
    biginitstrings(&v, ("<file:" + bench_dir + "/members.txt").c_str());
    if (os_bigmake_database_entry(alias_database, &k, &v, true, 1, false, 0) != 1) std::abort();
    stored.push_back("big@example.com00000000");
    for (int i = 0; i < MEMBERS; ++i) stored.push_back("member" + std::to_string(i) + "@example.org00000000");
    vstring name;
    orve::cs_sets(&name, (bench_dir + "/aliases").c_str());
    if (os_open_database(&raw, &name, 1, 0) != 0) std::abort();
    {
        std::ofstream list(bench_dir + "/list.txt");
        for (int i = 0; i < LIST_LINES; ++i) list << "poster" << i << "@example.net\n";
    }
    context = std::make_unique<mm_context>();
    std::memset(static_cast<void *>(context.get()), 0, sizeof(mm_context));
    orve::cs_sets(&context->mm_mapped_return_address, ("poster" + std::to_string(LIST_LINES - 1) + "@example.net").c_str());
}

int32_t count(void *p, vstring *) {
    ++*static_cast<int64_t *>(p);
    return 1;
}

void BM_expand_alias_database(benchmark::State &state) {
    set_up();
    int64_t reported = 0;
    for (auto _ : state) {
        vstring m;
        orve::cs_sets(&m, "big@example.com");
        if (mmc_expand_alias(nullptr, &m, &reported, count) != MEMBERS) state.SkipWithError("members");
    }
    state.SetItemsProcessed(reported);
}

void BM_raw_db_get_1001(benchmark::State &state) {
    set_up();
    unsigned char value[1028];
    int64_t gets = 0;
    for (auto _ : state) {
        for (const std::string &k : stored) {
            benchmark::DoNotOptimize(bench_raw::raw_db_get(raw, k, value));
            ++gets;
        }
    }
    state.SetItemsProcessed(gets - gets / static_cast<int64_t>(stored.size()));
}

void BM_auth_list_last_line(benchmark::State &state) {
    set_up();
    const std::string item = "auth_list                       ";
    const std::string url = "file:" + bench_dir + "/list.txt";
    for (auto _ : state) {
        vstring arg, file{}, private_name{}, moderator{}, xadr{};
        orve::cs_sets(&arg, url.c_str());
        bool rfor = false, rfrom = false, prefix = true, strip = false, reply = false;
        int32_t bits = 0, sd = 0, sr = 0, holdit = 0;
        mm_sieve *sieve = nullptr;
        mm_alias_arguments a{};
        if (mm_alias_keyword(context.get(), item.c_str(), &arg, MM_EXPAND_DELIVER, &rfor, &rfrom, &file, &prefix,
                             &strip, &bits, &reply, &sd, &sr, &private_name, &moderator, &holdit, &sieve, false,
                             &xadr, &a) != 1 ||
            a.auth_fail_pending != -1)
            state.SkipWithError("no match");
    }
}

void BM_getline_strcasecmp(benchmark::State &state) {
    set_up();
    const std::string who = "poster" + std::to_string(LIST_LINES - 1) + "@example.net";
    for (auto _ : state) {
        std::ifstream in(bench_dir + "/list.txt");
        std::string l;
        bool found = false;
        while (!found && std::getline(in, l)) found = strcasecmp(l.c_str(), who.c_str()) == 0;
        if (!found) state.SkipWithError("no match");
    }
}

} // namespace

BENCHMARK(BM_expand_alias_database);
BENCHMARK(BM_raw_db_get_1001);
BENCHMARK(BM_auth_list_last_line);
BENCHMARK(BM_getline_strcasecmp);
BENCHMARK_MAIN();
