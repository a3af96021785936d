// Filter sources and the two filter caches: keys, buckets, references, the order of a list,
// verbatim reading, file names of addresses, the envelope's source-channel filter, bad input.
#include "sieve_fixture.h"

#include "config/pools.h"
#include "core/openhash.h"
#include "sieve/front.h"

#include <pthread.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace {

using orve_test::case_log;
using orve_test::SieveTest;

// The oracle for a digest key: OpenSSL's own MD4 and base64 programs.
std::string openssl_md4_base64(const std::string &text, const std::string &scratch) {
    orve_test::write_file(scratch, text);
    const std::string cmd = "openssl dgst -md4 -provider legacy -provider default -binary < '" + scratch +
                            "' | base64";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    char buf[128] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    std::string out(buf, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

class FilterFileTest : public SieveTest {
  public:
    using SieveTest::attach;
    // Runs a compiled filter on a handle of its own; false with the reason.
    bool evaluate(sy_expression *exp, uint32_t required) {
        mm_eval_context *h = mm_init_eval_context(128, 0, nullptr, nullptr);
        h->econtext->cache->required = required;
        sy_value r{};
        run_reason_ = {};
        const bool ok = sy_eval_expression(h, exp, mm_eval_function, 0, &r, &run_reason_, 0);
        sy_dispose_value(&r);
        mm_dispose_eval_context(&h);
        return ok;
    }
    int32_t read(const std::string &url, int32_t system, sy_expression **exp, vstringl **str, int32_t *required,
                 rp_bufstruct *reply = nullptr) {
        bigvstring u = big(url);
        read_reason_ = {};
        return mmc_read_sieve_file(ctx_, &u, exp, str, reply, &read_reason_, system, 0, required);
    }
    static mm_expression_cache *cache_of(const mm_sieve *s) { return s->exp->cache; }
    // References of f held outside this thread's front of the process cache (the front keeps
    // a stock of spares it hands to result records).
    static int32_t holders(const mm_expression_cache *f) { return f->refcount.load() - mm_front_stock(f); }
    vstring run_reason_{}, read_reason_{};
};

TEST_F(FilterFileTest, KeysAreTheSourceOrItsDigest) {
    const std::string prefix = "file:" + path("");
    const std::string at128 = prefix + std::string(128 - prefix.size(), 'k');
    const std::string at129 = at128 + "k";
    bigvstring name{};
    bigvstring src = big(at128);
    mm_sieve_filter_name(&src, 0, &name);
    EXPECT_EQ(orve_test::str(name), at128);
    src = big(at129);
    mm_sieve_filter_name(&src, 1, &name);
    const std::string digest = openssl_md4_base64(at129, path("oracle"));
    if (digest.empty()) GTEST_SKIP() << "the openssl program with its legacy provider is not available";
    ASSERT_EQ(digest.size(), 24u);
    EXPECT_EQ(orve_test::str(name), "sieve:" + digest);
    // A spam-filter text is always keyed by its slot and digest.
    src = big("if true { keep; }");
    mm_sieve_filter_name(&src, -3, &name);
    EXPECT_EQ(orve_test::str(name), "spamfilter3:" + openssl_md4_base64("if true { keep; }", path("oracle")));
}

TEST_F(FilterFileTest, BucketsAndSharedRecords) {
    const std::string user = filter_file("user.sieve", "require \"fileinto\"; fileinto \"box\";\n");
    const std::string chan = filter_file("chan.sieve", "discard;\n");
    mm_sieve *a = nullptr, *b = nullptr, *s = nullptr;
    ASSERT_EQ(attach(user, &a, MM_FILTER_LEVEL_USER, "a@x.example"), 1) << orve_test::str(last_reason_);
    ASSERT_EQ(attach(user, &b, MM_FILTER_LEVEL_USER, "b@x.example"), 1);
    ASSERT_EQ(attach(chan, &s, MM_FILTER_LEVEL_CHANNEL), 1);
    ASSERT_EQ(attach("data:,discard;", &s, -2), 1) << orve_test::str(last_reason_);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Two recipients with one filter share one result record.
    EXPECT_EQ(a->exp, b->exp);
    EXPECT_FALSE(a->exp->system);
    EXPECT_EQ(cache_of(a)->required, 1u << mm_handle_fileinto);
    EXPECT_EQ(orve_test::str(cache_of(a)->owner), "postmaster@local.example");
    const bigvstring &n = cache_of(a)->name;
    const int32_t bucket = 1 + static_cast<int32_t>(orve::sy_hash_text(n.body, n.length, 5));
    EXPECT_GE(bucket, 2);
    EXPECT_LE(bucket, 33);
    EXPECT_EQ(ctx_->mm_last_expression[bucket], a->exp);
    EXPECT_EQ(ctx_->mm_last_expression[1]->cache->name.length, static_cast<int32_t>(chan.size()));
    EXPECT_TRUE(ctx_->mm_last_expression[1]->system);
    ASSERT_NE(ctx_->mm_last_expression[0], nullptr);
    EXPECT_EQ(orve_test::str(ctx_->mm_last_expression[0]->cache->name).substr(0, 12), "spamfilter2:");
    // The process cache and the record hold the filter: two references.
    EXPECT_EQ(cache_of(a)->refcount.load(), 2);
}

// One source attached at the three levels, each time from this thread's front of the process
// cache after the first: the record goes to the level's bucket, a per-user one to its name's
// bucket whichever level first put the filter in the front.
TEST_F(FilterFileTest, FrontHitsLandInTheBucketOfTheirLevel) {
    const std::string url = filter_file("levels.sieve", "keep;\n");
    const bigvstring name = big(url);
    const int32_t user = 1 + static_cast<int32_t>(orve::sy_hash_text(name.body, name.length, 5));
    ASSERT_NE(user, MM_SIEVE_BUCKET_CHANNEL);
    const struct {
        int32_t level;
        int32_t bucket;
    } rows[] = {{MM_FILTER_LEVEL_CHANNEL, MM_SIEVE_BUCKET_CHANNEL},
                {MM_FILTER_LEVEL_USER, user},
                {MM_FILTER_LEVEL_CHANNEL, MM_SIEVE_BUCKET_CHANNEL},
                {MM_FILTER_LEVEL_USER, user}};
    const int32_t hits = sy_open_hits(&mm_expression_hash);
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(n);
        mm_context *other = nullptr;
        ASSERT_EQ(mmc_sbinit(&other), 9);
        std::swap(other, ctx_);
        mm_sieve *list = nullptr;
        EXPECT_EQ(attach(url, &list, r.level), 1);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(ctx_->mm_last_expression[r.bucket], list->exp);
        for (int32_t b = 0; b < MM_LAST_EXPRESSIONS; ++b)
            if (b != r.bucket) { EXPECT_EQ(ctx_->mm_last_expression[b], nullptr) << b; }
        std::swap(other, ctx_);
        mmc_sbend(&other);
        ++n;
    }
    EXPECT_EQ(sy_open_hits(&mm_expression_hash), hits + 3);
}

TEST_F(FilterFileTest, VacationFiltersGetTheirVacationFile) {
    rec_->vacation_template = orve_test::vs("/var/vacation/db");
    mm_sieve *list = nullptr;
    ASSERT_EQ(attach(filter_file("away", "require \"vacation\"; vacation \"away\";\n"), &list,
                     MM_FILTER_LEVEL_USER, "ann@x.example"),
              1)
        << orve_test::str(last_reason_);
    EXPECT_EQ(orve_test::str(mm_result_texts_of(list->exp).vacation_file), "/var/vacation/db");
    EXPECT_EQ(orve_test::str(cache_of(list)->addr), "ann@x.example");
    ASSERT_EQ(attach(filter_file("plain", "keep;\n"), &list, MM_FILTER_LEVEL_USER, "ann@x.example"), 1);
    EXPECT_EQ(mm_result_texts_of(list->exp).vacation_file.length, 0);
}

TEST_F(FilterFileTest, ProcessCacheHitsAcrossSubmissions) {
    const std::string user = filter_file("user.sieve", "keep;\n");
    mm_sieve *a = nullptr;
    ASSERT_EQ(attach(user, &a, MM_FILTER_LEVEL_USER), 1);
    mm_expression_cache *f = cache_of(a);
    // The source may change: a second submission is served from the process cache.
    filter_file("user.sieve", "discard;\n");
    mm_context *other = nullptr;
    ASSERT_EQ(mmc_sbinit(&other), 9);
    std::swap(other, ctx_);
    mm_sieve *b = nullptr;
    ASSERT_EQ(attach(user, &b, MM_FILTER_LEVEL_USER), 1);
    std::swap(other, ctx_);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b->exp, a->exp);
    EXPECT_EQ(b->exp->cache, f);
    // The cache and both records; this thread's front keeps it too.
    EXPECT_EQ(holders(f), 3);
    EXPECT_GT(mm_front_stock(f), 0);
    // The lookup took no use of the entry.
    vstring key{};
    orve::cs_set(&key, f->name.body, f->name.length);
    void *node = nullptr;
    ASSERT_EQ(sy_find_open(&key, &mm_expression_hash, sy_oldsym, &node, static_cast<int32_t>(time(nullptr))),
              sy_success);
    EXPECT_EQ(sy_open_use_count(static_cast<vstringl *>(node)), 1);
    mm_release_cache_use(&mm_expression_hash, node);
    EXPECT_EQ(sy_open_use_count(static_cast<vstringl *>(node)), 0);
    mmc_sbend(&other);
    EXPECT_EQ(holders(f), 2);
}

// Later hits come from the thread's front without the cache's mutex; they count as hits, and
// once the cache lets the filter go the front lets it go too, so a new source is read.
TEST_F(FilterFileTest, TheThreadsFrontFollowsTheCache) {
    const std::string user = filter_file("front.sieve", "keep;\n");
    auto submission = [&](mm_sieve **list) {
        mm_context *other = nullptr;
        EXPECT_EQ(mmc_sbinit(&other), 9);
        std::swap(other, ctx_);
        const int32_t r = attach(user, list, MM_FILTER_LEVEL_USER);
        mm_expression_cache *got = *list != nullptr ? cache_of(*list) : nullptr;
        std::swap(other, ctx_);
        mmc_sbend(&other);
        EXPECT_EQ(r, 1);
        return got;
    };
    mm_sieve *a = nullptr;
    mm_expression_cache *f = submission(&a);
    ASSERT_NE(f, nullptr);
    const int32_t hits = sy_open_hits(&mm_expression_hash);
    mm_hold_expression_cache(f); // keeps f readable for the checks below
    for (int i = 0; i < 3; ++i) {
        mm_sieve *b = nullptr;
        EXPECT_EQ(submission(&b), f);
    }
    EXPECT_EQ(sy_open_hits(&mm_expression_hash), hits + 3);
    // The cache and our own reference; the records went back into the front's stock.
    EXPECT_EQ(holders(f), 2);
    EXPECT_GT(mm_front_stock(f), 0);

    filter_file("front.sieve", "discard;\n");
    mm_clear_open_caches();
    mm_sieve *c = nullptr;
    mm_expression_cache *g = submission(&c);
    ASSERT_NE(g, nullptr);
    EXPECT_NE(g, f);
    // Only our reference is left: the cache and the front both let the old filter go.
    EXPECT_EQ(f->refcount.load(), 1);
    mm_release_expression_cache(f);

    // A filter answered by another thread's front is the same record, counted there too.
    mm_sieve *d = nullptr;
    EXPECT_EQ(submission(&d), g);
    mm_expression_cache *seen = nullptr;
    std::thread t([&] {
        mm_sieve *e = nullptr;
        seen = submission(&e);
        mm_sieve *e2 = nullptr;
        EXPECT_EQ(submission(&e2), seen);
    });
    t.join();
    EXPECT_EQ(seen, g);
}

// Eight threads attach one filter, each from its own front of the process cache, while the
// source changes and the cache lets its filters go, now between rounds and now in the middle of
// one. After a change every thread is given the new source's filter; a submission ended on
// another thread than the one that attached it gives its reference back there; every hit is
// counted whichever thread's slot it went to; and once the threads are gone the filter has only
// the cache's reference and ours (the old ones were freed: the sanitizer build sees any leak or
// late use).
TEST_F(FilterFileTest, FrontsUnderConcurrentChangesAndReleases) {
    orve_test::install_pthread_hooks();
    // The cache again, so that its mutex is made by the hooks.
    mm_dispose_open_caches();
    mm_create_open_caches(rec_);
    const uint32_t bits[2] = {1u << mm_handle_fileinto, 1u << mm_handle_envelope};
    const std::string texts[2] = {"require \"fileinto\"; keep;\n", "require \"envelope\"; keep;\n"};
    const std::string user = filter_file("shared.sieve", texts[0]);
    constexpr int threads = 8, rounds = 12, submissions = 20;
    std::barrier<> step(threads + 1);
    std::vector<mm_context *> kept(threads, nullptr);
    std::atomic<int> wrong{0}, failed{0};
    std::atomic<uint32_t> version_bits{bits[0]};
    auto work = [&](int me) {
        for (int r = 0; r < rounds; ++r) {
            step.arrive_and_wait(); // the round's source is in place
            // The submission another thread kept open last round ends here.
            mm_context *theirs = kept[(me + 1) % threads];
            if (theirs != nullptr) mmc_sbend(&theirs);
            step.arrive_and_wait(); // every kept one is ended before any is kept again
            const uint32_t want = version_bits.load();
            for (int i = 0; i < submissions; ++i) {
                mm_context *c = nullptr;
                if (mmc_sbinit(&c) != 9) {
                    ++failed;
                    continue;
                }
                mm_sieve *list = nullptr;
                bigvstring u = big(user);
                vstring reason{};
                if (mmc_process_sieve_file(c, &u, nullptr, nullptr, &list, MM_FILTER_LEVEL_USER, nullptr, &reason,
                                           nullptr) != 1 ||
                    list == nullptr || list->exp->cache->exp == nullptr)
                    ++failed;
                else if ((list->exp->cache->required & (bits[0] | bits[1])) != want)
                    ++wrong;
                if (i + 1 == submissions)
                    kept[me] = c;
                else
                    mmc_sbend(&c);
            }
            step.arrive_and_wait(); // the round is over
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work, t);
    for (int r = 0; r < rounds; ++r) {
        // A new source, and the cache lets the old filter go (what a reload or a time-out does).
        const int v = r % 2;
        filter_file("shared.sieve", texts[v]);
        version_bits = bits[v];
        mm_clear_open_caches();
        step.arrive_and_wait();
        step.arrive_and_wait();
        if (r % 3 == 1) { // never the last round, whose filter the end looks at
            // The same source, but the cache empties again while the threads attach.
            for (int i = 0; i < 20; ++i) {
                mm_clear_open_caches();
                std::this_thread::yield();
            }
            step.arrive_and_wait();
        } else {
            step.arrive_and_wait();
            // No clearing during the round: every attach was a hit (in a front or in the cache)
            // or a miss that added the filter (one that lost the race to another thread's add
            // counts a hit there), and the hits of all threads' slots add up.
            EXPECT_EQ(sy_open_hits(&mm_expression_hash) + mm_expression_hash.adds, threads * submissions)
                << "round " << r;
        }
    }
    for (std::thread &t : pool) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0) << "an attach after a change was given the old source's filter";
    for (mm_context *&c : kept) mmc_sbend(&c);
    // The threads' fronts went with their threads: the cache's reference and ours are all.
    const std::string last = orve_test::str(big(user));
    vstring key{};
    orve::cs_set(&key, last.data(), static_cast<int32_t>(last.size()));
    void *found = nullptr;
    ASSERT_EQ(sy_find_open_hold(&key, &mm_expression_hash, [](void *f) {
                  mm_hold_expression_cache(static_cast<mm_expression_cache *>(f));
              }, &found, static_cast<int32_t>(time(nullptr))),
              sy_success);
    auto *f = static_cast<mm_expression_cache *>(found);
    EXPECT_EQ(holders(f), 2);
    mm_release_expression_cache(f);
    mm_dispose_open_caches();
    orve_test::remove_mutex_hooks();
}

TEST_F(FilterFileTest, NamesCompareExactly) {
    std::filesystem::create_directories(path("u"));
    const std::string upper = filter_file("u/Bob", "require \"variables\"; debug \"Bob\";\n");
    const std::string lower = filter_file("u/bob", "require \"variables\"; debug \"bob\";\n");
    mm_sieve *a = nullptr, *b = nullptr;
    ASSERT_EQ(attach(upper, &a, MM_FILTER_LEVEL_USER), 1);
    ASSERT_EQ(attach(lower, &b, MM_FILTER_LEVEL_USER), 1);
    ASSERT_NE(a->exp->cache, b->exp->cache);
    ASSERT_TRUE(evaluate(cache_of(a)->exp, cache_of(a)->required)) << orve_test::str(run_reason_);
    ASSERT_TRUE(evaluate(cache_of(b)->exp, cache_of(b)->required)) << orve_test::str(run_reason_);
    EXPECT_EQ(case_log(), (std::vector<std::string>{"debug Bob", "debug bob"}));
}

TEST_F(FilterFileTest, FullCacheKeepsTheFilterForTheSubmission) {
    mm_dispose_open_caches();
    rec_->expression_cache_size = 1;
    mm_create_open_caches(rec_);
    mm_sieve *a = nullptr;
    ASSERT_EQ(attach(filter_file("one", "keep;\n"), &a, MM_FILTER_LEVEL_USER), 1);
    ASSERT_EQ(attach(filter_file("two", "discard;\n"), &a, MM_FILTER_LEVEL_USER), 1);
    EXPECT_EQ(cache_of(a)->refcount.load(), 1);
    EXPECT_EQ(cache_of(a->next)->refcount.load(), 2);
}

TEST_F(FilterFileTest, SpamFilterFollowsACopyOfTheUsersFilter) {
    mm_sieve *list = nullptr;
    ASSERT_EQ(attach(filter_file("sys", "keep;\n"), &list, MM_FILTER_LEVEL_CHANNEL), 1);
    ASSERT_EQ(attach(filter_file("user", "discard;\n"), &list, MM_FILTER_LEVEL_USER), 1);
    mm_sieve *user = list;
    mm_expression_eval *user_record = user->exp;
    ASSERT_EQ(attach("data:,keep;", &list, -1), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_NE(list, user);
    EXPECT_EQ(list->exp, user_record);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(orve_test::str(list->next->exp->cache->name).substr(0, 12), "spamfilter1:");
    ASSERT_NE(list->next->next, nullptr);
    EXPECT_TRUE(list->next->next->exp->system);
    EXPECT_EQ(list->next->next->next, nullptr);
    // A channel filter without its channel goes in front.
    ASSERT_EQ(attach(filter_file("chan", "hold;\n"), &list, MM_FILTER_LEVEL_CHANNEL), 1);
    EXPECT_EQ(list->exp->cache->name.length, static_cast<int32_t>(("file:" + path("chan")).size()));
}

TEST_F(FilterFileTest, NothingToAttach) {
    mm_sieve *list = nullptr;
    EXPECT_EQ(attach("file:" + path("missing"), &list, MM_FILTER_LEVEL_USER), 1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(attach(filter_file("requires", "require [\"fileinto\", \"copy\"];\n"), &list, MM_FILTER_LEVEL_USER), 1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(attach(filter_file("empty", ""), &list, MM_FILTER_LEVEL_USER), 1);
    EXPECT_EQ(list, nullptr);
    // A syntax error still attaches: the error is raised when the filter runs.
    ASSERT_EQ(attach(filter_file("broken", "if header { keep;\n"), &list, MM_FILTER_LEVEL_USER), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(evaluate(cache_of(list)->exp, 0));
    EXPECT_FALSE(orve_test::str(run_reason_).empty());
    // An unknown capability the same way.
    ASSERT_EQ(attach(filter_file("unknown", "require \"date\"; keep;\n"), &list, MM_FILTER_LEVEL_USER), 1);
    EXPECT_FALSE(evaluate(cache_of(list)->exp, 0));
    EXPECT_EQ(orve_test::str(run_reason_).substr(0, 32), "Unknown function required: date ");
}

TEST_F(FilterFileTest, StrictRequireAndTraces) {
    rec_->strict_require = 1;
    // Attaching traces above 1, reading (two levels lower) its lines above 1.
    ctx_->mm_context_debug = 4;
    start_trace(0);
    mm_sieve *list = nullptr;
    const std::string url = filter_file("late", "keep;\nrequire \"fileinto\";\n");
    ASSERT_EQ(attach(url, &list, MM_FILTER_LEVEL_USER), 1);
    ASSERT_EQ(attach(url, &list, MM_FILTER_LEVEL_USER), 1);
    const std::string trace = stop_trace();
    EXPECT_NE(trace.find("Checking for filter \"" + url + "\" in context cache hash bucket "), std::string::npos);
    EXPECT_NE(trace.find("  Not found in process cache; have to read\n"), std::string::npos);
    EXPECT_NE(trace.find("  Read sieve file line: keep;\n"), std::string::npos);
    EXPECT_NE(trace.find("  Found in context cache; no need to reread\n"), std::string::npos);
    // With STRICT_REQUIRE a late require is an error, raised when the filter runs.
    EXPECT_FALSE(evaluate(cache_of(list)->exp, 0));
    EXPECT_EQ(orve_test::str(run_reason_).substr(0, 35), "Require not allowed in this context");
}

TEST_F(FilterFileTest, OpenFailuresAndTheReplyRecord) {
    sy_expression *exp = nullptr;
    vstringl *str = nullptr;
    int32_t required = -1;
    rp_bufstruct reply{};
    EXPECT_EQ(read("ldap:///o=none?x?base", -1, &exp, &str, &required, &reply), MM_SIEVE_ACCESS);
    EXPECT_EQ(orve_test::str(read_reason_), "Error opening filter file ldap:///o=none?x?base");
    EXPECT_EQ(reply.rp_val, 170);
    EXPECT_EQ(required, 0);
    EXPECT_EQ(exp, nullptr);
    // A per-user filter may not include other files: its "<" lines are text.
    const std::string url = filter_file("inc", "require \"variables\";\ndebug text:\n<" + path("other") + "\n.\n;\n");
    orve_test::write_file(path("other"), "discard;\n");
    ASSERT_EQ(read(url, 0, &exp, &str, &required), MM_SIEVE_OK) << orve_test::str(read_reason_);
    ASSERT_TRUE(evaluate(exp, static_cast<uint32_t>(required))) << orve_test::str(run_reason_);
    EXPECT_EQ(case_log().back(), "debug <" + path("other") + "\n");
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&str);
}

TEST_F(FilterFileTest, TextBlocksReadBackByteForByte) {
    const std::string body = std::string("trailing blanks   \n") + "\n" + ";\n" + std::string(1500, 'L') + "\n" +
                             "&/x/\n" + "<include\n" + ".x\n" + "..y\n" + "\t tab and blank\n";
    const std::string url = filter_file("verbatim", "debug text:\n" + body + ".\n;\n");
    sy_expression *exp = nullptr;
    vstringl *str = nullptr;
    int32_t required = 0;
    ASSERT_EQ(read(url, 0, &exp, &str, &required), MM_SIEVE_OK) << orve_test::str(read_reason_);
    ASSERT_TRUE(evaluate(exp, 0)) << orve_test::str(run_reason_);
    std::string want = body;
    want.replace(want.find("..y"), 3, ".y");
    EXPECT_EQ(case_log().back(), "debug " + want);
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&str);
}

TEST_F(FilterFileTest, SystemFilterFollowsTailorNamesAndIncludes) {
    use_tailor({"GREETING=hello"});
    orve_test::write_file(path("part"), "debug \"included\";\n");
    const std::string url = filter_file("system", "debug \"&/GREETING/\";\n<" + path("part") + "\ndebug \"end\";\n");
    sy_expression *exp = nullptr;
    vstringl *str = nullptr;
    int32_t required = 0;
    ASSERT_EQ(read(url, 1, &exp, &str, &required), MM_SIEVE_OK) << orve_test::str(read_reason_);
    ASSERT_TRUE(evaluate(exp, 0)) << orve_test::str(run_reason_);
    EXPECT_EQ(case_log(), (std::vector<std::string>{"debug hello", "debug included", "debug end"}));
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&str);
}

TEST_F(FilterFileTest, ReplyScriptOpeningRunsWhole) {
    const std::string script =
        "require [\"vacation\",  \"variables\"];"
        "if header :matches \"subject\" \"*\" {set \"subject\" \"${1}\";}else {set \"subject\" \"\";};"
        "if header :matches \"from\" \"*\" {set \"from\" \"${1}\";}else {set \"from\" \"\";};"
        " vacation :hours 0 :echo \"Away\\n${subject}\";";
    sy_expression *exp = nullptr;
    vstringl *str = nullptr;
    int32_t required = 0;
    ASSERT_EQ(read(filter_file("reply", script), 0, &exp, &str, &required), MM_SIEVE_OK)
        << orve_test::str(read_reason_);
    EXPECT_EQ(static_cast<uint32_t>(required), (1u << mm_handle_vacation) | (1u << mm_handle_variables));
    ASSERT_TRUE(evaluate(exp, static_cast<uint32_t>(required))) << orve_test::str(run_reason_);
    const std::vector<std::string> want = {"header", "header", "vacation 4"};
    EXPECT_EQ(case_log(), want);
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&str);
}

TEST_F(FilterFileTest, AddressesToLocalFileNames) {
    struct name_case {
        const char *url;
        int32_t result;
        const char *file;
    } cases[] = {{"file:///home/ann/f.sieve", 1, "/home/ann/f.sieve"},
                 {"FILE://LocalHost/home/ann/f.sieve", 1, "/home/ann/f.sieve"},
                 {"file:////home/ann/f.sieve", 1, "/home/ann/f.sieve"},
                 {"file://home/ann", 1, "/home/ann"},
                 {"file:f.sv", 1, "f.sv"},
                 {"ldap:///o=x?mailSieveRuleSource", -1, ""}};
    for (const name_case &c : cases) {
        vstring t = orve_test::vs(c.url);
        tcp().sieve = mm_put_pool_string(&t, 0, false);
        vstring x = orve_test::vs("ann@x.example"), mbox = orve_test::vs("ann@x.example"), file{};
        EXPECT_EQ(mm_address_to_sieve_file(&tcp(), &x, &mbox, &file), c.result) << c.url;
        EXPECT_EQ(orve_test::str(file), c.file) << c.url;
    }
    vstring at = orve_test::vs("@"), mbox{}, file{};
    EXPECT_EQ(mm_address_to_sieve_file(&tcp(), &at, &mbox, &file), 1);
    EXPECT_EQ(orve_test::str(file), "ORVE_SYSTEM_FILTER_FILE");
}

TEST_F(FilterFileTest, EnvelopeAttachesTheSourceChannelFilter) {
    const std::string url = filter_file("source.sieve", "require \"fileinto\"; fileinto \"in\";\n");
    vstring t = orve_test::vs(url);
    tcp().sourcesieve = mm_put_pool_string(&t, 0, false);
    ASSERT_EQ(winit("tcp_local", "someone@gw.example"), 9) << reply_text();
    ASSERT_NE(ctx_->mm_source_expression, nullptr);
    ASSERT_NE(ctx_->mm_source_sieve, nullptr);
    EXPECT_EQ(ctx_->mm_source_sieve->exp, ctx_->mm_source_expression);
    EXPECT_TRUE(ctx_->mm_source_expression->system);
    EXPECT_EQ(ctx_->mm_source_expression->cache->required, 1u << mm_handle_fileinto);
    // A source filter that cannot be opened abandons the envelope.
    mmc_sbend(&ctx_);
    ASSERT_EQ(mmc_sbinit(&ctx_), 9);
    t = orve_test::vs("ldap:///o=none?x?base");
    tcp().sourcesieve = mm_put_pool_string(&t, 0, false);
    EXPECT_EQ(winit("tcp_local", "someone@gw.example"), MM_WINIT_TEMPORARY);
    EXPECT_EQ(reply_text(), "source channel filter access error");
}

// The compiler of a filter file keeps within a small thread stack however deep the text nests.
TEST_F(FilterFileTest, DeepNestingFailsAtRunTimeOnASmallStack) {
    std::string text = "if ";
    for (int k = 0; k < 10000; ++k) text += "anyof(";
    text += "true";
    for (int k = 0; k < 10000; ++k) text += ")";
    text += " { keep; }\n";
    const std::string url = filter_file("deep", text);
    struct job {
        FilterFileTest *self;
        std::string url;
        int32_t attached = 0;
        bool ran = true;
        std::string why;
    } j{this, url, 0, true, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t th;
    ASSERT_EQ(pthread_create(
                  &th, &attr,
                  [](void *p) -> void * {
                      auto *w = static_cast<job *>(p);
                      mm_sieve *list = nullptr;
                      w->attached = w->self->attach(w->url, &list, MM_FILTER_LEVEL_USER);
                      if (list != nullptr) {
                          w->ran = w->self->evaluate(list->exp->cache->exp, 0);
                          w->why = orve_test::str(w->self->run_reason_);
                      }
                      return nullptr;
                  },
                  &j),
              0);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(j.attached, 1);
    EXPECT_FALSE(j.ran);
    EXPECT_EQ(j.why.substr(0, 29), "Expression nested too deeply ");
}

TEST_F(FilterFileTest, AMegabyteOfRulesCompilesAndRuns) {
    std::string text = "require \"variables\";\n";
    for (int k = 0; k < 16000; ++k)
        text += "if false { discard; debug \"rule " + std::to_string(k) + " of many, padded to length\"; }\n";
    ASSERT_GT(text.size(), 1000000u);
    sy_expression *exp = nullptr;
    vstringl *str = nullptr;
    int32_t required = 0;
    ASSERT_EQ(read(filter_file("big", text + "debug \"end\";\n"), 0, &exp, &str, &required), MM_SIEVE_OK)
        << orve_test::str(read_reason_);
    ASSERT_TRUE(evaluate(exp, static_cast<uint32_t>(required))) << orve_test::str(run_reason_);
    EXPECT_EQ(case_log(), std::vector<std::string>{"debug end"});
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&str);
}

} // namespace
