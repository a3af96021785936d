/* URL lookups of mapping and rewrite templates through the shared result cache: the first of
 * several values, the single-value form, a remembered failure that is not searched again,
 * results read back as template text. file: URLs in the test's directory. */
#include "rewrite/caches.h"
#include "rewrite/mapping.h"
#include "rewrite/urls.h"
#include "rewrite_fixture.h"

#include <string>

namespace orve_test {
namespace {

// Runs mapping templates and rewrite rules that fetch text from file: URLs, and checks which
// answers come from the result cache instead of the file. The fixture turns the cache on in the
// shared record, creates the URL contexts and writes the files; map() and rule() then push one
// input through the mapping or rewriting code. The cache outlives the single calls of a test, so
// the order of the lookups decides what a later one sees.
class UrlLookupsTest : public RewriteTest {
  protected:
    void SetUp() override {
        RewriteTest::SetUp();
        // Size and timeout go into the record before the caches are created from it. The timeout
        // has to outlast a test, which expects earlier results to be still remembered.
        rec_->url_result_cache_size = 100;
        rec_->url_result_cache_timeout = 600;
        mm_create_open_caches(rec_);
        mm_url_init_contexts(100);
        write_file(path("one.txt"), "first\n");
        write_file(path("two.txt"), "alpha\nbeta\n");
        write_file(path("host.txt"), "$U%resolved.example\n");
        write_file(path("pair.txt"), "one\ntwo\n");
    }
    void TearDown() override {
        mm_url_close_all();
        mm_dispose_open_caches();
        mm_master_record &m = *rec_;
        // The mapping tables hang off the record as plain pointers, so they are freed here, while
        // rec_ can still be read, and before the base class takes it down.
        for (void *q : {static_cast<void *>(m.map_names), static_cast<void *>(m.map_string_pool),
                        static_cast<void *>(m.map_wild_pool), static_cast<void *>(m.map_count),
                        static_cast<void *>(m.known_mapping), static_cast<void *>(m.known_mapping_map),
                        static_cast<void *>(m.wild_pool)})
            os_free(q);
        RewriteTest::TearDown();
    }
    std::string file(const std::string &name) { return "file:" + path(name); }
    // The output of mapping U on `input` with a context, "<no>" without Y.
    std::string map(const std::string &input) {
        auto ctx = new_context();
        ctx->mm_context_debug = mm_environment.debug;
        vstring name = vs("u");
        const int32_t handle = mm_find_mapping(&name, true);
        bigvstring in{};
        orve::cs_set(&in, input.data(), static_cast<int32_t>(input.size()));
        vstring out{};
        mm_char_set flags{};
        mmc_apply_mapping(ctx.get(), &in, handle, &out, &flags);
        return mm_mapping_said_yes(flags) ? str(out) : "<no>";
    }
    // The new mailbox and host of a rule template, or "<fail>".
    std::string rule(const std::string &templ) {
        // Clears the rules of the previous call, so that only the one added next can match. Cached
        // URL results survive this: the second lookup of nothing.txt below is answered from the
        // cache.
        SetUp_clear();
        add_rule("dom.example", templ);
        auto ctx = new_context();
        vstring r1{}, r2{};
        mm_mailbox_flags flags{};
        LOC_mmc_tree_to_mailbox T{};
        T.context = ctx.get();
        T.route1 = &r1;
        T.route2 = &r2;
        T.mailbox_flags = &flags;
        T.envelope = true;
        T.host_location = from_right_side;
        T.debug = mm_environment.debug;
        LOC_inner_tree_to_mailbox D{};
        // The rewriting code reaches the context, routes and flags through D.LINK, so T and all it
        // points to must live until rewrite_domain returns.
        D.LINK = &T;
        vstring m = vs("u"), h{}, r{}, cs{}, e{};
        vstring ih = vs("h"), id = vs("dom.example"), il{};
        bool rescan = false, changed = false;
        if (!rewrite_domain(&m, &h, &r, &cs, &e, &ih, &id, &il, &rescan, &changed, nowild, &D)) return "<fail>";
        return str(m) + "%" + str(h);
    }
};

TEST_F(UrlLookupsTest, MappingTemplates) {
    use_tailor({"ORVE_MAPPING_FILE=" + path("mappings")});
    write_file(path("mappings"), "U\n"
                                 "  one       $]" + file("one.txt") + "[$Y\n"
                                 "  two       $]" + file("two.txt") + "[$Y\n"
                                 "  single    $]$]" + file("pair.txt") + "[$Y\n"
                                 "  pair      $]" + file("pair.txt") + "[$Y\n"
                                 "  singleok  $]$]" + file("one.txt") + "[$Y\n"
                                 "  missing   $]" + file("later.txt") + "[$Y\n");
    rec_->map_names_size = 32;
    rec_->wild_pool_size = 8000;
    ASSERT_TRUE(mm_read_mapping_file()) << str(mm_global_reply.rp_line);
    EXPECT_EQ(map("one"), "first");
    EXPECT_EQ(map("two"), "alpha") << "the first value";
    // This must run before "pair", which names the same URL. The two lines of pair.txt fail the
    // single-value form, and that failure is stored for the URL. Asked first, the plain form would
    // take the first line, as it does for two.txt.
    EXPECT_EQ(map("single"), "<no>") << "two values in the single-value form";
    EXPECT_EQ(map("singleok"), "first");
    EXPECT_EQ(map("pair"), "<no>") << "the failure of the single-value form answers both forms";
    EXPECT_EQ(map("missing"), "<no>");
    // The failure is remembered: once the file exists it is still not searched.
    write_file(path("later.txt"), "now\n");
    // Tracing starts after the first miss, so the text holds only the second lookup: a cached
    // failure and no open.
    start_trace(3);
    EXPECT_EQ(map("missing"), "<no>");
    const std::string t = stop_trace();
    EXPECT_NE(t.find("  Cached URL resolution of " + file("later.txt") + " failed.\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("mmc_open_url called"), std::string::npos) << t;
    // So is a success, even after the file changed.
    write_file(path("one.txt"), "changed\n");
    EXPECT_EQ(map("one"), "first");
}

TEST_F(UrlLookupsTest, RewriteTemplates) {
    // host.txt holds "$U%resolved.example"; its "$U" is expanded after the fetch, which gives
    // mailbox "u" and the host after the "%".
    EXPECT_EQ(rule("$]" + file("host.txt") + "["), "u%resolved.example") << "the value is template text";
    EXPECT_EQ(rule("$U%$]$]" + file("two.txt") + "["), "<fail>");
    EXPECT_EQ(rule("$U%$]" + file("one.txt") + "["), "u%first");
    EXPECT_EQ(rule("$U%x$]" + file("nothing.txt") + "["), "<fail>");
    start_trace(2);
    EXPECT_EQ(rule("$U%x$]" + file("nothing.txt") + "["), "<fail>");
    const std::string t = stop_trace();
    EXPECT_NE(t.find("  Cached URL resolution of " + file("nothing.txt") + " failed.\n"), std::string::npos) << t;
}

} // namespace
} // namespace orve_test
