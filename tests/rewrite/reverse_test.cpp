/* Reverse address lookup: the record free list, capture lists shared between cache entries
 * and their readers, mmc_reverse_address over the bits of USE_REVERSE_DATABASE with a real
 * Berkeley DB reverse database and a reverse mapping, the result flags of the mapping, and the
 * automatic reverse and forward entries read back with db5.3_dump -p. */
#include "core/lists.h"
#include "os/database.h"
#include "rewrite/cache_statistics.h"
#include "rewrite/caches.h"
#include "rewrite/mapping.h"
#include "rewrite/reverse.h"
#include "rewrite_fixture.h"

#include <cstdlib>
#include <string>

namespace orve_test {
namespace {

// The shell's own lookup decides: command -v exits with 0 when the tool is on the PATH, and its
// output is thrown away. The database tests ask this first and skip themselves where the tool is
// not installed.
bool have(const char *tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Collects only the standard output of the command. The exit status from pclose is dropped, so a
// command that fails gives whatever it printed so far, often nothing, and the caller notices it as
// text missing from the dump.
std::string run_cmd(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// One channel with reversal switched on, plus the address cache. The tests on the free list and
// the cache need no more than that; the tests on whole lookups call databases() first and then
// reverse() once per address.
class ReverseTest : public RewriteTest {
  protected:
    // The base SetUp comes first because it creates the record behind rec_. The cache size and
    // timeout are stored before mm_create_open_caches is given that record.
    void SetUp() override {
        RewriteTest::SetUp();
        tcp_ = add_channel("tcp_local", "gw.example");
        add_rule(".", "$U%$H@tcp_local");
        add_host("tcp_local", tcp_, "gw.example", false);
        chan(tcp_).reverse = 1;
        rec_->reverse_envelope = 1;
        rec_->reverse_address_cache_size = 100;
        rec_->reverse_address_cache_timeout = 600;
        mm_create_open_caches(rec_);
    }
    // Caches and database environment are closed while the record and the temporary directory
    // still exist; the base TearDown removes both, so it has to come last.
    void TearDown() override {
        mm_dispose_open_caches();
        // The test that dumps the databases has already made this call once, so here it also runs
        // with nothing left open.
        os_misc_db_appexit();
        mm_master_record &m = *rec_;
        // databases() calls mm_read_mapping_file itself and leaves mappings_loaded_ false, so the
        // base TearDown does not release the mapping tables and this loop has to. The casts give
        // the braced list a single element type, since the pointers differ in theirs.
        for (void *p : {static_cast<void *>(m.map_names), static_cast<void *>(m.map_string_pool),
                        static_cast<void *>(m.map_wild_pool), static_cast<void *>(m.map_count),
                        static_cast<void *>(m.known_mapping), static_cast<void *>(m.known_mapping_map),
                        static_cast<void *>(m.wild_pool)})
            os_free(p);
        RewriteTest::TearDown();
    }
    // A reverse database of key/value pairs (keys lower case), a forward database, and the
    // reverse mapping.
    void databases(const std::vector<std::pair<std::string, std::string>> &entries, const std::string &mapping) {
        // ORVE_DB_TMP is named here, so use_tailor adds only the queue directory. The databases
        // are named without the .db that the files carry. The ASSERT lines below leave just this
        // function when they fail; the calling test goes on.
        use_tailor({"ORVE_DB_TMP=" + path("dbtmp/"), "ORVE_REVERSE_DATABASE=" + path("reverse"),
                    "ORVE_FORWARD_DATABASE=" + path("forward"), "ORVE_MAPPING_FILE=" + path("mappings")});
        std::string load;
        for (const auto &e : entries) load += e.first + "00000000\n\\00\\00\\00\\00" + e.second + "\n";
        write_file(path("load.txt"), load);
        write_file(path("empty.txt"), "");
        ASSERT_EQ(std::system(("db5.3_load -T -t btree -f " + path("load.txt") + " " + path("reverse.db")).c_str()), 0);
        // An empty input still creates a valid database file. Whatever the dump of the forward
        // database shows later was therefore written by a lookup.
        ASSERT_EQ(std::system(("db5.3_load -T -t btree -f " + path("empty.txt") + " " + path("forward.db")).c_str()), 0);
        write_file(path("mappings"), mapping);
        rec_->map_names_size = 32;
        rec_->wild_pool_size = 8000;
        ASSERT_TRUE(mm_read_mapping_file()) << str(mm_global_reply.rp_line);
    }
    // Each call gets a fresh context, so limits and captures do not leak from one address to the
    // next, while the record, the databases and the caches stay shared. Without a destination the
    // channel pointer is null, but both rules channel names remain set.
    std::string reverse(const std::string &adr, int32_t bits, bool with_destination = true) {
        rec_->use_reverse_database = bits;
        auto ctx = new_context();
        ctx->mm_destination_channel = with_destination ? &chan(tcp_) : nullptr;
        ctx->mm_source_rules_channel = vs("src");
        ctx->mm_destination_rules_channel = vs("tcp_local");
        vstring a = vs(adr);
        // The address is rewritten in place: a is the input and, after the call, the result. An
        // address that nothing reverses comes back as it went in.
        mmc_reverse_address(ctx.get(), &a, 0, nullptr, false);
        return str(a);
    }
    int16_t tcp_ = 0;
};

// The number taken has to stay above MM_REVERSE_FREE_MAX, or the records given back would not
// reach the limit and the equality below would fail.
TEST_F(ReverseTest, FreeListKeeps257Records) {
    std::vector<mm_reverse_arguments *> taken(300);
    for (auto &r : taken) {
        mm_new_reverse_entry(&r);
        // The records are given back without ever being filled, so the capture pointer is cleared
        // to leave no list for the disposal to release.
        r->capture = nullptr;
    }
    const int32_t before = mm_reverse_entry_cache_use;
    for (auto *r : taken) mm_dispose_reverse_entry(r);
    EXPECT_EQ(mm_reverse_entry_cache_use, MM_REVERSE_FREE_MAX);
    EXPECT_GE(mm_reverse_entry_cache_use, before);
    // Null is accepted; the check is simply that the call returns.
    mm_dispose_reverse_entry(nullptr);
}

// The generation field of the list head works as a count of the cache entries that hold the list:
// 0 when built, 2 after both additions, 1 after the first deletion. Readers do not raise it,
// because they receive copies.
TEST_F(ReverseTest, CaptureListSharedByEntriesAndReadersIsFreedOnceAfterTheLast) {
    vstringl *list = nullptr;
    for (const char *a : {"one@x.example", "two@x.example"}) {
        vstringl *n = nullptr;
        new_vstringl_cache(&n);
        initstrings(&n->val, a);
        n->link = list;
        // The count starts at 0 because the test keeps no hold of its own. From the first addition
        // on the list belongs to the entries, and the test must not dispose of it.
        n->generation = 0;
        list = n;
    }
    const vstring empty{}, k1 = vs("a@x.example"), k2 = vs("b@x.example"), eq = vs("eq@x.example");
    mm_add_reverse_url_cache_entry(&k1, &eq, &eq, &empty, list, 5, 6, 7, &empty, &empty, &empty, 100);
    // The limits differ from those of the first entry, so values taken from the wrong entry would
    // show.
    mm_add_reverse_url_cache_entry(&k2, &eq, &eq, &empty, list, 50, 60, 70, &empty, &empty, &empty, 100);
    EXPECT_EQ(list->generation, 2);
    auto ctx = new_context();
    // Starting at 1000 lets the 5, 6 and 7 of the entry be told from limits that were never
    // touched.
    ctx->mm_blocklimit = ctx->mm_recipientlimit = ctx->mm_recipientcutoff = 1000;
    vstring out{};
    ASSERT_TRUE(mmc_get_reverse_url_cache_entry(ctx.get(), &k1, &out, nullptr, nullptr, nullptr, nullptr, true, 100));
    EXPECT_EQ(str(out), "eq@x.example");
    EXPECT_EQ(ctx->mm_recipientlimit, 5);
    EXPECT_EQ(ctx->mm_recipientcutoff, 6);
    EXPECT_EQ(ctx->mm_blocklimit, 7);
    // The reader got copies, in list order pushed at the front.
    ASSERT_NE(ctx->mm_last_main, nullptr);
    EXPECT_EQ(str(ctx->mm_last_main->val), "one@x.example");
    // Both fields point to the same copies, so releasing them through mm_last_main alone is
    // enough; doing it through both would free them twice.
    EXPECT_EQ(ctx->mm_arguments.capture_stack, ctx->mm_last_main);
    void *gone = nullptr;
    ASSERT_EQ(sy_find_open(&k1, &mm_known_reverse_hash, sy_deletesym, &gone, 100), sy_success);
    // Reading the list is still valid here because the second entry holds it. After the second
    // deletion below the pointer must not be used again.
    EXPECT_EQ(list->generation, 1) << "the other entry still holds the list";
    // Reading through the second entry shows that its list outlived the first one. The new copies
    // join those already in the context, and one disposal releases them all.
    ASSERT_TRUE(mmc_get_reverse_url_cache_entry(ctx.get(), &k2, &out, nullptr, nullptr, nullptr, nullptr, true, 100));
    ASSERT_EQ(sy_find_open(&k2, &mm_known_reverse_hash, sy_deletesym, &gone, 100), sy_success);
    // The list went back with the last entry (the sanitizers catch a second release).
    dispose_vstringl_list(&ctx->mm_last_main);
    EXPECT_FALSE(mmc_get_reverse_url_cache_entry(ctx.get(), &k2, &out, nullptr, nullptr, nullptr, nullptr, false, 100));
}

TEST_F(ReverseTest, CacheFiguresForTheLibraryEnd) {
    const vstring empty{}, k = vs("a@x.example"), eq = vs("eq@x.example");
    mm_add_reverse_url_cache_entry(&k, &eq, &eq, &empty, nullptr, 1, 1, 1, &empty, &empty, &empty, 100);
    vstring out{};
    // The context may be null when no captures are asked for.
    EXPECT_TRUE(mmc_get_reverse_url_cache_entry(nullptr, &k, &out, nullptr, nullptr, nullptr, nullptr, false, 100));
    // The address used here is the stored result, not a key, so this counts as the miss beside the
    // one hit above.
    EXPECT_FALSE(mmc_get_reverse_url_cache_entry(nullptr, &eq, &out, nullptr, nullptr, nullptr, nullptr, false, 100));
    int32_t count = 0, longest = 0, hits = 0, misses = 0, adds = 0, deletes = 0, timeouts = 0;
    double full = 0, chains = 0, average = 0;
    mm_reverse_statistics(&count, &full, &chains, &average, &longest, &hits, &misses, &adds, &deletes,
                                &timeouts);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(adds, 1);
    EXPECT_EQ(hits, 1);
    EXPECT_EQ(misses, 1);
    mm_clear_open_caches();
    mm_reverse_statistics(&count, &full, &chains, &average, &longest, &hits, &misses, &adds, &deletes,
                                &timeouts);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(adds, 0) << "clearing resets the figures";
}

TEST_F(ReverseTest, StagesOverTheBitsOfTheOption) {
    if (!have("db5.3_load")) GTEST_SKIP() << "db5.3_load is not installed";
    databases({{"old@gw.example", "New <new@gw.example>"},
               {"src|tcp_local|old@gw.example", "srcchan@gw.example"},
               {"tcp_local|old@gw.example", "chan@gw.example"},
               {"mapped@gw.example", "(from db) dbmapped@gw.example"}},
              "REVERSE\n"
              "  old@gw.example            mapped@gw.example$Y\n"
              "  src|tcp_local|old@*       srcmapped@gw.example$Y\n"
              "  tcp_local|old@*           chanmapped@gw.example$Y\n"
              "  dflag@*                   mapped@gw.example$Y$D\n"
              "  lowy@*                    lowy-out@gw.example$y\n"
              "  bigt@*                    bigt-out@gw.example$T\n"
              "  lowt@*                    lowt-out@gw.example$t\n"
              "  nflag@*                   nflag-out@gw.example$N\n"
              "  dlow@*                    mapped@gw.example$t$d\n");
    struct row {
        int32_t bits;
        const char *in, *out;
        bool destination;
    } rows[] = {
        {0x1, "old@gw.example", "new@gw.example", true},
        {0x1 | 0x20, "old@gw.example", "new@gw.example", true},
        {0x1 | 0x400, "old@gw.example", "mapped@gw.example", true},
        {0x2, "old@gw.example", "new@gw.example", true},
        {0x2 | 0x800, "old@gw.example", "mapped@gw.example", true},
        {0x2, "old@gw.example", "old@gw.example", false},    // no destination: nothing before
        {0x1, "old@gw.example", "new@gw.example", false},    // ... but the lookup after
        {0x1 | 0x10, "old@gw.example", "srcchan@gw.example", true},
        {0x1 | 0x10 | 0x80, "old@gw.example", "chan@gw.example", true},
        {0x1 | 0x400 | 0x8, "old@gw.example", "srcmapped@gw.example", true},
        {0x1 | 0x400 | 0x8 | 0x100, "old@gw.example", "chanmapped@gw.example", true},
        {0x1, "dflag@gw.example", "dbmapped@gw.example", true},
        {0x1, "lowy@gw.example", "lowy-out@gw.example", true},
        {0x1, "bigt@gw.example", "bigt-out@gw.example", true},
        {0x1, "lowt@gw.example", "lowt-out@gw.example", true},
        {0x1, "nflag@gw.example", "nflag@gw.example", true},
        {0x0, "old@gw.example", "old@gw.example", true},
        {0x1, "dlow@gw.example", "dbmapped@gw.example", true},
    };
    for (const row &r : rows) EXPECT_EQ(reverse(r.in, r.bits, r.destination), r.out) << std::hex << r.bits << " " << r.in;
}

TEST_F(ReverseTest, AutomaticEntriesReadBackWithTheDumpTool) {
    if (!have("db5.3_load") || !have("db5.3_dump")) GTEST_SKIP() << "the Berkeley DB tools are not installed";
    // With the 11 characters of @gw.example the result is 231 characters long.
    const std::string longbox(220, 'l');
    databases({{"autodb@gw.example", "autodb2@gw.example"}},
              "REVERSE\n"
              "  auto@*       auto-out@gw.example$Y$A$F\n"
              "  autodb2@*    fwd-out@gw.example$Y$F$>\n"
              "  autodb@*     plain-out@gw.example$Y$F\n"
              "  long@*       " + longbox + "@gw.example$Y$A\n"
              "  lower@*      lower-out@gw.example$y$a$f\n");
    EXPECT_EQ(reverse("auto@gw.example", 0x1), "auto-out@gw.example");
    // With 0x20 the mapping sees what the database answered: autodb becomes autodb2, and that
    // becomes fwd-out. The autodb@* entry would give plain-out, so it shows up if the mapping is
    // asked with the original address.
    EXPECT_EQ(reverse("autodb@gw.example", 0x1 | 0x20), "fwd-out@gw.example");
    EXPECT_EQ(reverse("long@gw.example", 0x1), longbox + "@gw.example");
    EXPECT_EQ(reverse("lower@gw.example", 0x1), "lower-out@gw.example");
    // The databases are closed before the dump because the tool is a separate process and reads
    // the files, not pages still held in this one.
    os_misc_db_appexit();
    // With -p the tool prints printable bytes as they are and others as hex escapes, and puts a
    // space before each key and value. The space that opens each expected text therefore ties the
    // match to the start of a key.
    const std::string rev = run_cmd("db5.3_dump -p " + path("reverse.db"));
    const std::string fwd = run_cmd("db5.3_dump -p " + path("forward.db"));
    // The reverse entry carries the date in a comment; the long one has none.
    EXPECT_NE(rev.find(" auto@gw.example00000000\n \\00\\00\\00\\00auto-out@gw.example ("), std::string::npos) << rev;
    // The newline straight after the address proves that no comment follows it.
    EXPECT_NE(rev.find(" long@gw.example00000000\n \\00\\00\\00\\00" + longbox + "@gw.example\n"), std::string::npos)
        << rev;
    // Forward entries: the result back to the address before this stage, or with ">" to the
    // address the database gave.
    EXPECT_NE(fwd.find(" auto-out@gw.example00000000\n \\00\\00\\00\\00auto@gw.example\n"), std::string::npos) << fwd;
    // The value is autodb2, the database answer, and not autodb, the address the lookup started
    // from.
    EXPECT_NE(fwd.find(" fwd-out@gw.example00000000\n \\00\\00\\00\\00autodb2@gw.example\n"), std::string::npos)
        << fwd;
    EXPECT_NE(rev.find(" lower@gw.example00000000\n \\00\\00\\00\\00lower-out@gw.example ("), std::string::npos) << rev;
    EXPECT_NE(fwd.find(" lower-out@gw.example00000000\n \\00\\00\\00\\00lower@gw.example\n"), std::string::npos) << fwd;
}

} // namespace
} // namespace orve_test
