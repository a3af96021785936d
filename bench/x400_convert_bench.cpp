// X.400 address conversion over rule databases, beside the database lookups it makes.
//   to_x400: x400_822_to_avpl of John.Smith@sales.x.example with the test gateway's rules;
//   from_x400: x400_avpl_to_822 of (a copy of) its list;
//   *_lookups: bare os_search_database calls of the same keys in the same order (recorded from
//     one traced run of each conversion at start), the least any rule-driven conversion pays.
//   *_bdb, the outside reference: Berkeley DB's own DB->get of the same keys in the same order
//     on a B-tree file of its own (no environment) that holds those keys, the floor of the store
//     under the database layer.
//   Target: each conversion within 2 times its lookups, and within 4 times its DB->get calls.
// The rules go into B-tree files of a private directory under /tmp named by its own tailor
// file, through the library's database layer.
#include "core/vstring.h"
#include "os/database.h"
#include "syntax/address.h"
#include "x400/avpl.h"
#include "x400/convert.h"
#include "x400/ortext.h"

#include "../tests/x400/x400_keys.h"
#include "raw_db_get.h"

#include <benchmark/benchmark.h>
#include <orve/os_environment.h>

#include <cstdio>
#include <cstring>
#include <db.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using x400_test::KEYS;

struct rule {
    const char *key, *tmpl;
};

constexpr rule TO_RULES[] = {
    {"x.example", "/C=US/ADMD= /PRMD=Example/O=X/"},
    {".x.example", "/C=US/ADMD= /PRMD=Example/O=X/OU=$+$H$-/"},
    {"gw.x.example", "$Y$O"},
    {"$H", "/C=US/ADMD= /PRMD=Example/O=Gateway/$EDD.RFC-822=$+$U@$H$-/$Y$Tgw-"},
    {"gw-$U", "$S"},
};
constexpr rule FROM_RULES[] = {
    {"/C=US/ADMD= /PRMD=Example/O=X", "$N$Hx.example"},
    {"/C=US/ADMD= /PRMD=Example/O=X/OU=*/S=*/G=*/", "$N$H$4*.x.example$2&$</S=$5*/G=$6*/"},
    {"/C=US/ADMD= /PRMD=Example/O=Gateway/DD.RFC-822=*/", "$1D$W$4*"},
    {"$N", "$1&$M$U"},
};

constexpr const char *ADDRESS = "John.Smith@sales.x.example";
constexpr const char *ORNAME = "/C=US/ADMD= /PRMD=Example/O=X/OU=sales/S=Smith/G=John/";

FILE *trace_file = nullptr;
FILE *trace_proc() {
    return trace_file;
}

std::string dir;
ap_address_list *parsed = nullptr;
std::vector<std::string> to_keys, from_keys;
vstring none;

void store(int32_t database, const rule *rules, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        vstring k, v;
        initstrings(&k, rules[i].key);
        initstrings(&v, rules[i].tmpl);
        if (os_make_database_entry(database, &k, &v, true, 1, false, 0) != 1) std::abort();
    }
}

bool to_x400(bool debug) {
    ap_mailbox *m = ap_addr_list_ref_to_mbox_first(parsed);
    AVPL l = nullptr;
    x400_misc_flags f = 0;
    const bool ok = x400_822_to_avpl(&m, nullptr, &l, &f, 1, 25, KEYS, 4, to_x400_database, true,
                                     false, debug, false, false, &none, &none, nullptr);
    x400_disp_avpl(&l);
    return ok;
}

AVPL from_list = nullptr; // the decoded list of ORNAME; each run converts a copy

bool from_x400(bool debug) {
    AVPL l = nullptr;
    x400_copy_avpl(&l, from_list);
    vstring adr, org;
    x400_misc_flags f = 0;
    const bool ok = x400_avpl_to_822(&l, &adr, &org, &f, 1, 25, KEYS, from_x400_database, false,
                                     debug, false, true, false, nullptr);
    x400_disp_avpl(&l);
    return ok;
}

// The keys a traced run looked up, in order.
std::vector<std::string> keys_of(bool (*run)(bool)) {
    trace_file = std::tmpfile();
    os_environment.output_proc = trace_proc;
    if (!run(true)) std::abort();
    std::rewind(trace_file);
    std::vector<std::string> keys;
    char line[1200];
    while (std::fgets(line, sizeof line, trace_file)) {
        const std::string s = line;
        const size_t at = s.find("Looking up \"");
        if (at == std::string::npos) continue;
        const size_t start = at + 12;
        keys.push_back(s.substr(start, s.rfind('"') - start));
    }
    std::fclose(trace_file);
    trace_file = nullptr;
    os_environment.output_proc = nullptr;
    return keys;
}

void setup() {
    char tmpl[] = "/tmp/x400_convert_benchXXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    std::ofstream(dir + "/orve_tailor") << "ORVE_DB_TMP=" << dir << "/dbtmp/\n"
                                        << "ORVE_TO_X400_DATABASE=" << dir << "/to\n"
                                        << "ORVE_FROM_X400_DATABASE=" << dir << "/from\n";
    setenv("ORVE_TAILOR", (dir + "/orve_tailor").c_str(), 1);
    none.length = 0;
    store(to_x400_database, TO_RULES, sizeof TO_RULES / sizeof TO_RULES[0]);
    store(from_x400_database, FROM_RULES, sizeof FROM_RULES / sizeof FROM_RULES[0]);
    bigvstring b;
    biginitstrings(&b, ADDRESS);
    parsed = ap_parse(&b, nullptr);
    if (!parsed) std::abort();
    if (!x400_mbx_to_avpl(ORNAME, &from_list, false, 0, X400_PS_NONE)) std::abort();
    x400_avpl_key_decode(from_list, 1, 25, KEYS, 4);
    to_keys = keys_of(to_x400);
    from_keys = keys_of(from_x400);
}

void lookups(benchmark::State &state, int32_t database, const std::vector<std::string> &keys) {
    std::vector<vstring> ks(keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
        initstring(&ks[i], keys[i].data(), static_cast<int32_t>(keys[i].size()));
    for (auto _ : state) {
        for (const vstring &key : ks) {
            vstring k = key, t;
            t.length = 0;
            os_status_bits bits = 0;
            os_search_context ctx;
            benchmark::DoNotOptimize(os_search_database(database, &k, &t, &bits, search_first, ctx));
        }
    }
    state.counters["lookups"] = static_cast<double>(keys.size());
}

void BM_to_x400(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(to_x400(false));
}
void BM_to_x400_lookups(benchmark::State &state) {
    lookups(state, to_x400_database, to_keys);
}
void BM_from_x400(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(from_x400(false));
}
void BM_from_x400_lookups(benchmark::State &state) {
    lookups(state, from_x400_database, from_keys);
}

// Berkeley DB's gets of `keys` on a B-tree file `name` in the work directory holding each key.
void bdb_gets(benchmark::State &state, const char *name, const std::vector<std::string> &keys) {
    DB *db = nullptr;
    const std::string path = dir + "/" + name;
    if (db_create(&db, nullptr, 0) != 0 ||
        db->open(db, nullptr, path.c_str(), nullptr, DB_BTREE, DB_CREATE, 0600) != 0) {
        if (db != nullptr) db->close(db, 0);
        state.SkipWithError("cannot make the Berkeley DB file");
        return;
    }
    for (const std::string &k : keys) {
        DBT key{}, data{};
        key.data = const_cast<char *>(k.data());
        key.size = static_cast<u_int32_t>(k.size());
        data.data = const_cast<char *>("0000/C=US/ADMD= /PRMD=Example/O=X/");
        data.size = 35;
        db->put(db, nullptr, &key, &data, 0);
    }
    char value[1024];
    for (auto _ : state) {
        for (const std::string &k : keys)
            benchmark::DoNotOptimize(bench_raw::raw_db_get(db, k, value));
    }
    db->close(db, 0);
    state.counters["lookups"] = static_cast<double>(keys.size());
}
void BM_to_x400_bdb(benchmark::State &state) { bdb_gets(state, "ref_to", to_keys); }
void BM_from_x400_bdb(benchmark::State &state) { bdb_gets(state, "ref_from", from_keys); }

BENCHMARK(BM_to_x400);
BENCHMARK(BM_to_x400_lookups);
BENCHMARK(BM_to_x400_bdb);
BENCHMARK(BM_from_x400);
BENCHMARK(BM_from_x400_lookups);
BENCHMARK(BM_from_x400_bdb);

} // namespace

int main(int argc, char **argv) {
    setup();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ap_dispose_address_list(parsed);
    x400_disp_avpl(&from_list);
    os_misc_db_appexit();
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
