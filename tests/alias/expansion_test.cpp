/* The expansion of an address through every alias source for VRFY, EXPN and mailto: (the
 * source order of aliasmagic, variants, levels, loops, full expansions) and its real callers:
 * mailto: URLs and the envelope's local-user check. */
#include "alias_fixture.h"

#include "os/debugsw.h"
#include "rewrite/urlseams.h"

namespace {

using namespace alias_test;

int32_t collect(void *p, vstring *address) {
    static_cast<V *>(p)->push_back(str(*address));
    return 1;
}

class Expansion : public AliasTest {
  protected:
    void SetUp() override {
        AliasTest::SetUp();
        chan(local_).localbehavior |= 2;
        chan(local_).aliasmagic = 98764321;
        rec_->use_personal_aliases = 1;
        rec_->use_alias_database = 1;
        rec_->alias_domains = 1;
        ctx_->mm_aliases_allowed = 239;
        mm_alias_register_expansion();
    }
    // Expands `address`; the result, and the addresses reported in `out`.
    int32_t expand(const std::string &address, V *out, bool full = false, mm_context *context = nullptr,
                   std::string *mbox_after = nullptr) {
        vstring m = vs(address);
        if (full) m.length += URL_FULL_EXPANSION;
        out->clear();
        const int32_t r = mmc_expand_alias(context != nullptr ? context : ctx_, &m, out, collect);
        if (mbox_after != nullptr) *mbox_after = str(m);
        return r;
    }
};

TEST_F(Expansion, SourcesInTheOrderOfAliasmagic) {
    if (!have_db_tools()) GTEST_SKIP() << "db5.3_load is not installed";
    make_db("personaldb", {{"x", "p@x.example"}});
    make_db("aliasesdb", {{"x", "s@x.example"}});
    load_aliases("x: f@x.example\n");
    struct {
        int32_t magic;
        V expected;
    } cases[] = {
        {98764321, {"p@x.example"}}, {654321, {"p@x.example"}}, {4, {"f@x.example"}},
        {41, {"p@x.example"}},       {34, {"f@x.example"}},     {3, {"s@x.example"}},
        {5, {}},                     {0, {}},
    };
    for (const auto &c : cases) {
        chan(local_).aliasmagic = c.magic;
        V out;
        EXPECT_EQ(expand("x", &out), static_cast<int32_t>(c.expected.size())) << c.magic;
        EXPECT_EQ(out, c.expected) << c.magic;
    }
}

TEST_F(Expansion, VrfyAndExpn) {
    load_aliases("three: a@x.example, b@x.example, c@x.example\n");
    V out;
    // A local user that is no alias: nothing reported, nothing failed.
    EXPECT_EQ(expand("someone", &out), 0);
    EXPECT_TRUE(out.empty());
    // Routed to a channel that may not expand: -13 without a caller handle, else reported.
    vstring m = vs("someone@x.example");
    EXPECT_EQ(mmc_expand_alias(ctx_, &m, nullptr, mm_process_expansion), -13);
    EXPECT_EQ(expand("someone@x.example", &out), 1);
    // EXPN of three plain members.
    EXPECT_EQ(expand("three", &out), 3);
    EXPECT_EQ(out, (V{"a@x.example", "b@x.example", "c@x.example"}));
    // A full expansion reports the alias too, and the caller's length word is restored.
    std::string after;
    EXPECT_EQ(expand("three", &out, true, nullptr, &after), 4);
    EXPECT_EQ(out.size(), 4u);
    EXPECT_EQ(out.back().rfind("three", 0), 0u) << out.back();
    EXPECT_LT(after.size(), 512u);
    EXPECT_EQ(after.rfind("three", 0), 0u) << after;
}

TEST_F(Expansion, LevelsAndLoops) {
    load_aliases("outer: inner, o@x.example\n"
                 "inner: i@x.example\n"
                 "self: self, s@x.example\n"
                 "a: b, x@x.example\n"
                 "b: a, y@x.example\n");
    V out;
    rec_->max_alias_levels = 2;
    EXPECT_EQ(expand("outer", &out), 2);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].rfind("inner", 0), 0u) << "reported, not looked up: " << out[0];
    rec_->max_alias_levels = 10;
    EXPECT_EQ(expand("outer", &out), 2);
    EXPECT_EQ(out, (V{"i@x.example", "o@x.example"}));
    // A member naming its own alias is looked up once (its source skipped) and reported.
    EXPECT_EQ(expand("self", &out), 2);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].rfind("self", 0), 0u) << out[0];
    EXPECT_EQ(out[1], "s@x.example");
    // A member naming an enclosing level other than its own alias is ignored.
    ctx_->mm_context_debug = 2;
    start_trace(2);
    EXPECT_EQ(expand("a", &out), 2);
    EXPECT_EQ(out, (V{"y@x.example", "x@x.example"}));
    EXPECT_NE(stop_trace().find("Alias loop; address ignored.\n"), std::string::npos);
}

TEST_F(Expansion, VariantsOfASubaddress) {
    chan(local_).subaddresstransfer = 2;
    rec_->alias_domains = 1 | 2;
    ctx_->mm_context_debug = 2;
    start_trace(2);
    V out;
    expand("~user+sub", &out);
    std::string t = stop_trace();
    const std::string host = str(chan(local_).official_hostname);
    for (const std::string &v : {"~user+sub@" + host, "user+sub@" + host, "user+*@" + host, "user@" + host})
        EXPECT_NE(t.find(v + "\n"), std::string::npos) << v << "\n" << t;
    EXPECT_NE(t.find("  Variant #4 = user@" + host + "\n"), std::string::npos) << t;

    rec_->alias_domains = 4;
    start_trace(2);
    expand("user+sub", &out);
    t = stop_trace();
    EXPECT_NE(t.find("  Variant #1 = *+*@" + host + "\n"), std::string::npos) << t;
    EXPECT_NE(t.find("  Variant #2 = *@" + host + "\n"), std::string::npos) << t;
}

// A variant that would pass 256 characters is not built: cut, it would name another alias.
// Here the local part "a..a...", no dot-atom, gains its quotes in the variant.
TEST_F(Expansion, VariantsThatDoNotFitAreNotBuilt) {
    if (!have_db_tools()) GTEST_SKIP() << "db5.3_load is not installed";
    rec_->alias_magic = 3;
    mm_local_channel->aliasmagic = 3;
    const std::string local = "a.." + std::string(243, 'a'), address = local + "@d.example";
    ASSERT_EQ(address.size(), 256u);
    const std::string quoted = "\"" + local + "\"@d.example";
    make_db("aliasesdb", {{quoted.substr(0, 256), "wrong@x.example"}, {"\"a..b\"@d.example", "right@x.example"}});
    V out;
    vstring m = vs("a..b@d.example");
    EXPECT_EQ(mmc_expand_alias(nullptr, &m, &out, collect), 1) << "a variant that fits is looked up";
    EXPECT_EQ(out, (V{"right@x.example"}));
    out.clear();
    m = vs(address);
    EXPECT_EQ(mmc_expand_alias(nullptr, &m, &out, collect), 0);
    EXPECT_TRUE(out.empty());
}

TEST_F(Expansion, MissingDatabasesEndTheirVariantsAsNothing) {
    // Neither alias database exists: -10 counts as nothing found.
    chan(local_).aliasmagic = 31;
    V out;
    EXPECT_EQ(expand("x", &out), 0);
}

TEST_F(Expansion, LockedListsAreReported) {
    const std::string members = path("members.txt");
    orve_test::write_file(members, "m@x.example\n");
    orve_test::write_file(members + MM_URL_LOCK_SUFFIX + std::string(MM_URL_LOCK_BLANKS, ' '), "");
    load_aliases("locked: <file:" + members + "\n");
    V out;
    EXPECT_EQ(expand("locked", &out), MM_ALIAS_LOCKED);
    EXPECT_TRUE(out.empty());
}

TEST_F(Expansion, MailtoUrlsExpandThroughTheAliases) {
    load_aliases("list: a@x.example, b@x.example\n");
    mm_context_default = ctx_;
    bigvstring url{};
    biginitstrings(&url, "mailto:list");
    int32_t index = 0;
    ASSERT_EQ(mmc_open_url(ctx_, &index, &url, 0), 1);
    V lines;
    bigvstring line{};
    while (mmc_read_url(index, &line) > 0) lines.push_back(std::string(line.body, static_cast<size_t>(line.length)));
    mmc_close_url(ctx_, index, mm_url_same);
    mm_context_default = nullptr;
    ASSERT_EQ(lines.size(), 3u) << "the members and the alias itself";
    EXPECT_EQ(lines[0], "a@x.example");
    EXPECT_EQ(lines[1], "b@x.example");
}

// The name table is the test plug-in, which answers every name with its upper-case form.
TEST_F(Expansion, NameTableEquivalentsAreExpandedOnce) {
    rec_->name_table_name = vs(std::string(ORVE_TEST_PLUGIN) + "|orve_test_lookup");
    chan(local_).aliasmagic = 2;
    ctx_->mm_context_debug = 2;
    start_trace(2);
    V out;
    EXPECT_EQ(expand("abc", &out), 1);
    const std::string t = stop_trace();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rfind("ABC", 0), 0u) << out[0];
    // The equivalent equals the name, case aside: the name table is not asked for it again.
    EXPECT_NE(t.find("Inner expand, level = 1, mailbox = ABC"), std::string::npos) << t;
    EXPECT_EQ(t.find("Inner expand, level = 2"), std::string::npos) << t;
    os_lookup_name_close(&rec_->name_table_name);
}

} // namespace
