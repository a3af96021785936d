// Unique strings: their layout (decoded independently of the builder) and their uniqueness
// across threads.
#include "support/cs_fixtures.h"
#include "support/orve_test.h"

#include "core/vstring.h"
#include "os/ostime.h"
#include "os/unique.h"

#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using orve_test::str;

const std::string FILE_ALPHABET =
    "0123456789_~abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string BASE36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

TEST(UniqueStrings, FileStringCarriesTimeAndProcessId) {
    vstring v;
    orve::cs_sets(&v, "pre");
    const time_t before = os_get_time_since_epoch();
    catuniquefilestring(&v);
    const time_t after = os_get_time_since_epoch();
    ASSERT_EQ(v.length, 3 + 11);
    const std::string u = str(v).substr(3);
    for (char c : u) EXPECT_NE(FILE_ALPHABET.find(c), std::string::npos) << c;
    auto group = [&u](int pos) { return static_cast<uint32_t>(FILE_ALPHABET.find(u[pos - 1])); };
    const uint32_t t =
        (group(1) << 24) | (group(3) << 18) | (group(5) << 12) | (group(7) << 6) | group(9);
    EXPECT_GE(static_cast<time_t>(t) * 4 + 3, before);
    EXPECT_LE(static_cast<time_t>(t) * 4, after);
    const uint32_t p = (group(4) << 12) | (group(8) << 6) | group(10);
    EXPECT_EQ(p, static_cast<uint32_t>(getpid()) & 0x3FFFF);
    // The next string carries the next counter in positions 2, 6 and 11, the same process id
    // and the same time (or the next four-second unit, when one began in between).
    vstring w;
    w.length = 0;
    catuniquefilestring(&w);
    const std::string u2 = str(w);
    ASSERT_EQ(u2.size(), 11u);
    auto group_of = [](const std::string &s, int pos) {
        return static_cast<uint32_t>(FILE_ALPHABET.find(s[static_cast<size_t>(pos - 1)]));
    };
    auto counter = [&](const std::string &s) {
        return (group_of(s, 2) << 12) | (group_of(s, 6) << 6) | group_of(s, 11);
    };
    auto time_of = [&](const std::string &s) {
        return (group_of(s, 1) << 24) | (group_of(s, 3) << 18) | (group_of(s, 5) << 12) |
               (group_of(s, 7) << 6) | group_of(s, 9);
    };
    EXPECT_EQ(counter(u2), (counter(u) + 1) & 0x3FFFF) << u << " " << u2;
    for (int pos : {4, 8, 10}) EXPECT_EQ(u2[pos - 1], u[pos - 1]) << "process id, position " << pos;
    EXPECT_TRUE(time_of(u2) == t || time_of(u2) == t + 1) << u << " " << u2;
}

TEST(UniqueStrings, SixteenDigitStringCarriesTimeAndProcessId) {
    vstring v;
    v.length = 0;
    const time_t before = os_get_time_since_epoch();
    catuniquestring(&v);
    const time_t after = os_get_time_since_epoch();
    ASSERT_EQ(v.length, 16);
    const std::string u = str(v);
    auto d = [&u](int pos) { return static_cast<uint64_t>(BASE36.find(u[pos - 1])); };
    uint64_t t = 0;
    for (int pos : {1, 2, 3, 4, 10, 11, 12}) t = t * 36 + d(pos);
    EXPECT_GE(static_cast<time_t>(t), before);
    EXPECT_LE(static_cast<time_t>(t), after);
    uint64_t p = 0;
    for (int pos : {5, 6, 7, 13, 14}) p = p * 36 + d(pos);
    EXPECT_EQ(p, static_cast<uint64_t>(getpid()) % (36ull * 36 * 36 * 36 * 36));
    const uint64_t c = d(16) * 36 * 36 * 36 + d(15) * 36 * 36 + d(8) * 36 + d(9);
    EXPECT_EQ(c, static_cast<uint64_t>(os_catuniquestring_counter) % (36ull * 36 * 36 * 36));
}

TEST(UniqueStrings, CutAtTheCapacity) {
    vstring v;
    v.length = 250;
    memset(v.body, 'a', 250);
    catuniquestring(&v);
    EXPECT_EQ(v.length, 256);
    catuniquefilestring(&v);
    EXPECT_EQ(v.length, 256);
}

TEST(UniqueStrings, NoDuplicatesAcrossEightThreads) {
    orve_test::install_pthread_hooks();
    os_init_lookaside_caches();
    constexpr int threads = 8, calls = 10000;
    std::vector<std::vector<std::string>> files(threads), ids(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&files, &ids, i] {
            files[i].reserve(calls);
            ids[i].reserve(calls);
            for (int k = 0; k < calls; ++k) {
                vstring a, b;
                a.length = b.length = 0;
                catuniquefilestring(&a);
                catuniquestring(&b);
                files[i].push_back(str(a));
                ids[i].push_back(str(b));
            }
        });
    for (auto &t : pool) t.join();
    orve_test::remove_mutex_hooks();
    std::set<std::string> all_files, all_ids;
    for (int i = 0; i < threads; ++i) {
        all_files.insert(files[i].begin(), files[i].end());
        all_ids.insert(ids[i].begin(), ids[i].end());
    }
    EXPECT_EQ(all_files.size(), static_cast<size_t>(threads * calls));
    EXPECT_EQ(all_ids.size(), static_cast<size_t>(threads * calls));
}

} // namespace
