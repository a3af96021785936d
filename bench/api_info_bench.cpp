/* api_info_bench.cpp - two calls of the public interface against their references, in the
 * same run:
 *   BM_QOVAdatabaseGetEntry / BM_raw_get: a present key of 100,000 records (round robin over
 *     the keys), through the public lookup and through Berkeley DB's own get on the same file.
 *   BM_QOVAaddressParseList_20 / BM_gmime_parse_20: a list of 20 mixed addresses parsed and
 *     each address's bare form taken (QOVAaddressGetProperty with property 1), against GMime
 *     3's internet_address_list_parse and internet_address_mailbox_get_addr over the list.
 * Figures are items per second (lookups, or addresses). The files live in a fresh directory
 * under $TMPDIR (or /tmp) named by its own tailor file, removed at the end.
 */
#include "core/vstring.h"
#include "os/database.h"
#include "raw_db_get.h"

#include <orve/qova.h>

#include <benchmark/benchmark.h>
#include <db.h>
#include <gmime/gmime.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Measures a keyed lookup and an address-list parse through the public interface, each next to a
// reference given the same input. The lookup rows share a database that the first of them to run
// fills, and step through its keys in the same order. The address rows need no files and build the
// same text of 20 addresses for themselves. The program has its own main because the open handle
// and the directory must be dealt with after the last row.
constexpr int RECORDS = 100000;
// The number by which the public lookup selects its database. It has to mean the one that
// set_up_database fills through general_database, or no key would be found.
constexpr int32_t API_GENERAL_DATABASE = 6;
std::string bench_dir;
os_database_file raw = nullptr;
std::vector<std::string> keys;

// Does its work once: later calls see that bench_dir is set and return. The 100,000 inserts happen
// outside the timed loops because the rows call this first.
void set_up_database() {
    if (!bench_dir.empty()) return;
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orve-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    bench_dir = tmpl;
    std::ofstream(bench_dir + "/orve_tailor") << "ORVE_DB_TMP=" << bench_dir << "/dbtmp/\n"
                                              << "ORVE_GENERAL_DATABASE=" << bench_dir << "/general\n";
    // This must come before the first entry is made, so that the records go to the database named
    // in the tailor file.
    setenv("ORVE_TAILOR", (bench_dir + "/orve_tailor").c_str(), 1);
    vstring v;
    orve::cs_sets(&v, "forwarded.address@elsewhere.example");
    for (int i = 0; i < RECORDS; ++i) {
        keys.push_back("user" + std::to_string(i) + "@example.com");
        vstring k;
        orve::cs_sets(&k, keys.back().c_str());
        if (os_make_database_entry(general_database, &k, &v, true, 1, false, 0) != 1) std::abort();
    }
    vstring name;
    orve::cs_sets(&name, (bench_dir + "/general").c_str());
    // The second handle is opened once all records are in. It reports success as 0, unlike the
    // insert above, which returns 1.
    if (os_open_database(&raw, &name, 0, 0) != 0) std::abort();
}

void BM_QOVAdatabaseGetEntry(benchmark::State &state) {
    set_up_database();
    char key[300], value[300];
    size_t i = 0;
    for (auto _ : state) {
        // The stride 7919 shares no factor with 100,000, so every key is visited once before any
        // repeats, and neighbouring lookups use keys that were not inserted side by side. The
        // indexes run 7919, 15838 and so on up to 95028, then wrap to 2947.
        const std::string &k = keys[(i += 7919) % RECORDS];
        std::memcpy(key, k.data(), k.size());
        int32_t kl = static_cast<int32_t>(k.size()), vl = 299;
        if (QOVAdatabaseGetEntry(API_GENERAL_DATABASE, 1, key, &kl, value, &vl, nullptr) != ORVE__OK)
            state.SkipWithError("not found");
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_raw_get(benchmark::State &state) {
    set_up_database();
    // Stored keys carry the 8-digit counter after their text. They are prepared here so that the
    // loop times the get and not the joining of strings.
    std::vector<std::string> stored;
    stored.reserve(keys.size());
    for (const auto &k : keys) stored.push_back(k + "00000000");
    unsigned char value[1028];
    size_t i = 0;
    for (auto _ : state) {
        // Same start and stride as the public row, so both look up the same keys in the same
        // order.
        const std::string &k = stored[(i += 7919) % RECORDS];
        if (bench_raw::raw_db_get(raw, k, value) != 0) state.SkipWithError("not found");
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}

std::string twenty_addresses() {
    const char *const kinds[] = {
        "user%d@example.org",
        "Some Person %d <some.person%d@mail.example.net>",
        "\"Last%d, First\" <first.last@example.com>",
        "<bounce-%d@lists.example.org>",
        "ops%d@[192.0.2.10]",
    };
    std::string s;
    char buf[160];
    for (int i = 0; i < 20; ++i) {
        std::snprintf(buf, sizeof buf, kinds[i % 5], i, i);
        if (i) s += ", ";
        s += buf;
    }
    return s;
}

void BM_QOVAaddressParseList_20(benchmark::State &state) {
    const std::string text = twenty_addresses();
    char out[300];
    for (auto _ : state) {
        // The handle and the count start empty in each iteration, and the list is disposed of at
        // the end of the same one, so releasing it is timed as well.
        QOVA_addr list{};
        int32_t count = 0;
        // The 9 is the length of "h.example" and must change along with that text.
        QOVAaddressParseList2(&list, &count, text.data(), static_cast<int32_t>(text.size()), "h.example", 9);
        // Every form holds exactly one address, and the comma in "Last2, First" is inside quotes,
        // so a correct parse finds 20.
        if (count != 20) state.SkipWithError("not 20 addresses");
        // Addresses are numbered from 1 here, whereas the GMime list below starts at 0.
        for (int32_t i = 1; i <= count; ++i) {
            int32_t n = 299;
            QOVAaddressGetProperty(list, i, 1, out, &n);
            benchmark::DoNotOptimize(out);
        }
        QOVAaddressDispose(list);
    }
    state.SetItemsProcessed(state.iterations() * 20);
}

void BM_gmime_parse_20(benchmark::State &state) {
    // The static makes the initialisation run once, although the benchmark library may call this
    // function several times while it settles the iteration count.
    static bool ready = (g_mime_init(), true);
    (void)ready;
    const std::string text = twenty_addresses();
    for (auto _ : state) {
        InternetAddressList *l = internet_address_list_parse(nullptr, text.c_str());
        // A failed parse gives a null list, which is counted as 0 so that the loop below does not
        // touch it.
        const int n = l != nullptr ? internet_address_list_length(l) : 0;
        if (n != 20) state.SkipWithError("not 20 addresses");
        for (int i = 0; i < n; ++i) {
            InternetAddress *a = internet_address_list_get_address(l, i);
            // The address string belongs to the mailbox and is only looked at, so there is nothing
            // to free for each item.
            if (INTERNET_ADDRESS_IS_MAILBOX(a))
                benchmark::DoNotOptimize(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
        }
        g_object_unref(l);
    }
    state.SetItemsProcessed(state.iterations() * 20);
}

BENCHMARK(BM_QOVAdatabaseGetEntry);
BENCHMARK(BM_raw_get);
BENCHMARK(BM_QOVAaddressParseList_20);
BENCHMARK(BM_gmime_parse_20);

} // namespace

// Clean-up follows the last row in a fixed order: first the raw handle, then the library's own
// database exit call, and only then the files they were using.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // raw is still null when only the address rows were selected, because nothing has then opened
    // the database.
    if (raw != nullptr) os_closes_database(&raw);
    os_misc_db_appexit();
    if (!bench_dir.empty()) {
        std::error_code ec;
        // With the error_code form a failed removal does not throw, and the exit status stays 0.
        std::filesystem::remove_all(bench_dir, ec);
    }
    return 0;
}
