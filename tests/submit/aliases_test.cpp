// The alias sources of recipient entry: their order by aliasmagic, the variants each tries, the
// loop rules, the failures of each source and their disposal, the special match on a real
// Berkeley DB file, empty expansions, and the name table through a real plug-in.
#include "alias_fixture.h"

#include "config/datafiles.h"
#include "os/database.h"
#include "os/filemap.h"

#include <algorithm>
#include <cstdlib>

using namespace recipient_test;

namespace {

TEST_F(AliasTest, SourcesFollowTheDigitsOfAliasmagic) {
    rec_->name_table_name = vs(std::string(ORVE_NAME_TABLE_PLUGIN) + "|orve_name_table");
    const std::vector<std::string> all_db = {"ann@local.example", "ann"};
    struct row {
        int32_t magic;
        std::vector<std::string> calls;
    };
    const row rows[] = {
        {98764321,
         {"personal:ann@local.example", "personal:ann", "system:ann@local.example", "system:ann",
          "file:ann@local.example", "file:ann", "url0:ann@local.example", "url1:ann@local.example",
          "url2:ann@local.example", "url3:ann@local.example"}},
        {654321,
         {"personal:ann@local.example", "personal:ann", "system:ann@local.example", "system:ann",
          "file:ann@local.example", "file:ann", "url0:ann@local.example"}},
        {0, {}},
    };
    for (const row &r : rows) {
        chan(local_).aliasmagic = r.magic;
        doubles().calls.clear();
        EXPECT_EQ(add("ann@local.example").rp_val, 96) << r.magic;
        EXPECT_EQ(doubles().calls, r.calls) << r.magic;
    }
    // Each run with digit 2 asked the name table once (for the first variant).
    void *calls = nullptr;
    int stat = 0;
    vstring file = vs(ORVE_NAME_TABLE_PLUGIN), symbol = vs("orve_name_table_calls");
    ASSERT_EQ(os_find_image_symbol_v(&file, &symbol, &calls, &stat), 1);
    EXPECT_EQ(*static_cast<int *>(calls), 2);
    // A database that does not exist ends its source at the first variant.
    chan(local_).aliasmagic = 31;
    doubles().missing_database = -10;
    doubles().calls.clear();
    add("ann@local.example");
    EXPECT_EQ(doubles().calls, (std::vector<std::string>{"personal:ann@local.example", "system:ann@local.example"}));
}

TEST_F(AliasTest, MembersAreExpandedAndTheAliasLeavesTheHeader) {
    ctx_->mm_add_to = true;
    doubles().file["team"] = {1, 0x20000000, "a@x.example, b@y.example", ""};
    doubles().file["club"] = {1, 0, "c@x.example", "The Club"};
    EXPECT_EQ(add("team@local.example").rp_val, 96);
    EXPECT_EQ(add("club@local.example").rp_val, 96);
    std::vector<std::string> got = remotes();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a@x.example", "b@y.example", "c@x.example"}));
    EXPECT_TRUE(locals().empty());
    // team shows its members; club is listed itself, as an empty group of its display name.
    ASSERT_NE(ctx_->mm_to_line_first, nullptr);
    EXPECT_EQ(big(ctx_->mm_to_line_first->val), "a@x.example, b@y.example, The Club: ;");
}

TEST_F(AliasTest, ALoopToTheSameVariantSkipsThatSource) {
    trace();
    doubles().file["a"] = {1, 0x20000000, "a", ""};
    EXPECT_EQ(add("a@local.example").rp_val, 96);
    // Looked up again without the alias file: an ordinary local recipient.
    EXPECT_EQ(locals(), (std::vector<std::string>{"a@local.example"}));
    EXPECT_NE(traced().find("Alias loop; hash alias expansion disabled."), std::string::npos) << traced();
}

TEST_F(AliasTest, AMemberLoopingBackIsIgnoredAndTheAliasIsNotEmpty) {
    trace();
    doubles().file["a"] = {1, 0x20000000, "b@local.example", ""};
    doubles().file["b"] = {1, 0x20000000, "a@local.example", ""};
    rp_bufstruct r = add("a@local.example");
    EXPECT_NE(traced().find("Alias loop; address ignored."), std::string::npos);
    EXPECT_TRUE(locals().empty());
    // Nobody to deliver to, but no empty expansion of a or b either.
    EXPECT_EQ(text(r), "no addressees: a@local.example");
    EXPECT_TRUE(notices().empty());
    // A directory member equal to the variant it came from is ignored too.
    chan(local_).aliasmagic = 6;
    doubles().url["ann@local.example"] = {1, 0x20000000, "ann@local.example, c@x.example", ""};
    EXPECT_EQ(add("ann@local.example").rp_val, 96);
    EXPECT_EQ(remotes(), (std::vector<std::string>{"c@x.example"}));
    EXPECT_TRUE(locals().empty());
}

TEST_F(AliasTest, FailureCodesOfDatabasesAndTemplates) {
    struct row {
        int32_t code;
        mm_error_types database, url;
    };
    const row rows[] = {
        {-1, alias_locked, alias_locked},        {-2, alias_auth, alias_auth},
        {-3, alias_auth, alias_auth},            {-4, alias_fileexist, alias_fileexist},
        {-5, alias_fileerror, alias_fileerror},  {-6, list_block_over, list_block_over},
        {-7, list_line_over, list_line_over},    {-8, sieve_access, sieve_access},
        {-9, sieve_syntax, sieve_syntax},        {-10, no_errors_yet, alias_temp},
        {-11, forced_reprocess, forced_reprocess}, {-12, alias_auth, disabled_alias},
        {-13, alias_auth, deleted_user},         {-14, alias_auth, deleted_group},
        {-15, alias_auth, inactive_user},        {-16, alias_auth, inactive_group},
        {-17, alias_auth, duplicate_addrs},      {-18, alias_auth, unknown_user},
        {-19, alias_auth, disabled_user},        {-20, alias_auth, disabled_group},
        {-21, alias_auth, still_held},           {-22, alias_auth, over_quota},
        {-23, alias_auth, alias_auth},           {-25, alias_auth, alias_auth},
        {-26, alias_auth, user_block_over},      {-27, alias_auth, user_line_over},
        {-28, no_soliciting, no_soliciting},     {-99, alias_auth, alias_auth},
    };
    for (const bool url : {false, true}) {
        chan(local_).aliasmagic = url ? 6 : 3;
        for (const row &r : rows) {
            doubles().system.clear();
            doubles().url.clear();
            alias_answer a{r.code, 0, "", "", "members only"};
            (url ? doubles().url : doubles().system)["ann@local.example"] = a;
            const mm_error_types want = url ? r.url : r.database;
            rp_bufstruct got = add("ann@local.example");
            if (want == no_errors_yet || r.code == -8 || r.code == -11) {
                // No such database: the next variant, then a recipient; -8 and -11 are always
                // deferred (FilterFailuresAreNeverLeftToTheOwner).
                EXPECT_EQ(got.rp_val, 96) << r.code;
                continue;
            }
            LOC_mmc_wadr L{};
            if (want == alias_auth || want == no_soliciting)
                L.error_string = vs("members only");
            vstring expect{};
            rp_replyval value = 0;
            convert_error(&L, want, &expect, &value);
            EXPECT_EQ(got.rp_val, value) << r.code << (url ? " url" : " database");
            EXPECT_EQ(text(got), str(expect) + ": ann@local.example") << r.code << (url ? " url" : " database");
        }
    }
}

TEST_F(AliasTest, DisposalOfASourceFailure) {
    // A member's failure is told to the owner of the enclosing alias.
    chan(local_).aliasmagic = 43; // the system database, then the alias file
    doubles().file["list"] = {1, 0x20000000, "bad@local.example, c@x.example", ""};
    doubles().system["bad"] = {-2, 0, "", ""};
    EXPECT_EQ(add("list@local.example").rp_val, 96);
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(node_text(notices()[0]->envelope_from), "list@local.example");
    EXPECT_EQ(str(notices()[0]->val), "bad@local.example");
    EXPECT_EQ(notices()[0]->action, mm_action_failed);

    // A temporary failure with the picky defer flag goes to the reprocessing channel.
    ctx_->mm_wadr_picky = MM_PICKY_DEFER;
    doubles().system["locked"] = {-1, 0, "", ""};
    rp_bufstruct r = add("locked@local.example");
    EXPECT_EQ(r.rp_val, 136);
    EXPECT_EQ(notices().size(), 1u);
    ASSERT_NE(ctx_->mm_wadr_deferred, nullptr);

    // With a new envelope sender the failure is answered: the recipient counts (96).
    ctx_->mm_wadr_picky = MM_PICKY_NEW_FROM;
    doubles().system["auth"] = {-2, 0, "", ""};
    r = add("auth@local.example");
    EXPECT_EQ(r.rp_val, 96);
    EXPECT_EQ(notices().size(), 2u);
}

TEST_F(AliasTest, FilterFailuresAreNeverLeftToTheOwner) {
    // -8 and -11 defer (class 4) even without the picky defer flag.
    chan(local_).aliasmagic = 43;
    doubles().file["list"] = {1, 0x20000000, "f@local.example", ""};
    doubles().system["f"] = {-8, 0, "", ""};
    rp_bufstruct r = add("list@local.example");
    EXPECT_TRUE(notices().empty());
    EXPECT_NE(ctx_->mm_wadr_deferred, nullptr);
    EXPECT_EQ(r.rp_val, 96);
    EXPECT_EQ(text(r), "address accepted for deferred processing: list@local.example");
}

TEST_F(AliasTest, EmptyExpansionWithdrawsTheMembersNoticesAndReportsTheAlias) {
    ctx_->mm_wadr_picky = MM_PICKY_NEW_FROM;
    ctx_->mm_arguments.envelope_from = vs("owner@x.example");
    // No members at all.
    doubles().file["nobody"] = {1, 0x20000000, "", ""};
    rp_bufstruct r = add("nobody@local.example");
    EXPECT_EQ(r.rp_val, 96); // answered by the notice about the alias
    ASSERT_EQ(notices().size(), 1u);
    LOC_mmc_wadr L{};
    vstring expect{};
    rp_replyval value = 0;
    convert_error(&L, empty_alias, &expect, &value);
    EXPECT_EQ(str(expect), "alias failed to expand to any valid addresses");
    EXPECT_EQ(value, 138);
    EXPECT_EQ(node_text(notices()[0]->status_comment), "alias failed to expand to any valid addresses");
    EXPECT_EQ(notices()[0]->status_value.class_, 5);
    EXPECT_EQ(notices()[0]->status_value.subject, 2);
    EXPECT_EQ(notices()[0]->status_value.detail, 4);
    EXPECT_EQ(str(notices()[0]->val), "nobody@local.example");
    // One member that fails: its notice is withdrawn, one notice about the alias keeps its kind.
    chan(local_).aliasmagic = 43;
    doubles().file["one"] = {1, 0x20000000, "u@nowhere.invalid", ""};
    r = add("one@local.example");
    ASSERT_EQ(notices().size(), 2u);
    mm_notary *about = nullptr;
    for (mm_notary *n : notices())
        if (str(n->val) == "one@local.example")
            about = n;
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(node_text(about->status_comment), "unknown host or domain");
}

TEST_F(AliasTest, SpecialMatchOnARealDatabase) {
    use_tailor({"ORVE_ALIAS_DATABASE=" + path("aliases")});
    vstring key = vs(">ann<"), value = vs("|special value");
    ASSERT_EQ(os_make_database_entry(alias_database, &key, &value, true, 0, false, 0), 1);
    chan(local_).aliasmagic = 5;
    rp_bufstruct r = add("ann@local.example");
    EXPECT_EQ(r.rp_val, 9);
    EXPECT_EQ(text(r), "");
    ASSERT_NE(ctx_->mm_specials_first, nullptr);
    EXPECT_EQ(ctx_->mm_specials_first, ctx_->mm_specials_last);
    EXPECT_EQ(std::string(ctx_->mm_specials_first->val.body, ctx_->mm_specials_first->val.length),
              "ann|special value");
    EXPECT_EQ(reinterpret_cast<intptr_t>(ctx_->mm_specials_first->index), 3);
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(locals().empty());
    // Without the special-match flag the source is not tried.
    ctx_->mm_aliases_allowed = 0xff & ~16;
    EXPECT_EQ(add("ann@local.example").rp_val, 96);
    EXPECT_EQ(locals().size(), 1u);
    os_misc_db_appexit();
}

TEST_F(AliasTest, NameTableMemberThroughThePlugIn) {
    rec_->name_table_name = vs(std::string(ORVE_NAME_TABLE_PLUGIN) + "|orve_name_table");
    chan(local_).aliasmagic = 2;
    rec_->alias_domains = 1; // the first variant is the bare local part
    trace();
    EXPECT_EQ(add("nt@local.example").rp_val, 96);
    EXPECT_EQ(remotes(), (std::vector<std::string>{"bob@x.example"}));
    // A name that names itself is looked up once more without the name table.
    EXPECT_EQ(add("ntloop@local.example").rp_val, 96);
    EXPECT_EQ(locals(), (std::vector<std::string>{"ntloop@local.example"}));
    EXPECT_NE(traced().find("Alias loop; logical alias expansion disabled."), std::string::npos);
}

TEST_F(AliasTest, AFailingNameTableIsATemporaryAliasError) {
    rec_->name_table_name = vs(std::string(ORVE_NAME_TABLE_PLUGIN) + "|orve_name_table");
    chan(local_).aliasmagic = 2;
    rec_->alias_domains = 1;
    // The failure stands: nobody owns a top-level address, so nothing is sent.
    rp_bufstruct r = add("ntfail@local.example");
    EXPECT_EQ(r.rp_val, 136);
    EXPECT_EQ(r.os_val1, 4000000);
    EXPECT_EQ(text(r), "temporary error returned by alias expansion: ntfail@local.example");
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(locals().empty());
    EXPECT_EQ(ctx_->mm_wadr_deferred, nullptr);
    // As a member, the owner of the enclosing alias is told.
    chan(local_).aliasmagic = 42; // the alias file, then the name table
    doubles().file["list"] = {1, 0x20000000, "ntfail@local.example, c@x.example", ""};
    EXPECT_EQ(add("list@local.example").rp_val, 96);
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(node_text(notices()[0]->envelope_from), "list@local.example");
    EXPECT_EQ(str(notices()[0]->val), "ntfail@local.example");
    // With the picky defer flag it waits on the reprocessing channel.
    chan(local_).aliasmagic = 2;
    ctx_->mm_wadr_picky = MM_PICKY_DEFER;
    EXPECT_EQ(add("ntfail@local.example").rp_val, 136);
    EXPECT_EQ(notices().size(), 1u);
    EXPECT_NE(ctx_->mm_wadr_deferred, nullptr);
}

TEST_F(AliasTest, AWildcardMatchHandsTheLocalPartToTheMembers) {
    rec_->alias_domains = 2 | 4; // forms with the host, then the wildcard forms
    doubles().file["*@local.example"] = {1, 0x20000000, "catch+*@x.example", ""};
    EXPECT_EQ(add("ann@local.example").rp_val, 96);
    EXPECT_EQ(doubles().calls, (std::vector<std::string>{"file:ann@local.example", "file:*@local.example"}));
    EXPECT_EQ(remotes(), (std::vector<std::string>{"catch+ann@x.example"}));
}

TEST_F(AliasTest, AListExpansionNoticeWhenTheSenderAsksForIt) {
    ctx_->mm_arguments.delivery_receipt = 4 | 32;
    ctx_->mm_arguments.envelope_from = vs("sender@x.example");
    doubles().file["team"] = {1, 0x20000000, "a@x.example", ""};
    EXPECT_EQ(add("team@local.example").rp_val, 96);
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0]->action, mm_action_forwarded);
    EXPECT_EQ(notices()[0]->return_type, 1);
    EXPECT_EQ(node_text(notices()[0]->status_comment), "message accepted for list expansion processing");
    // Once per alias: the member's own entry does not ask again.
    ASSERT_EQ(recipients(tcp_).size(), 1u);
    EXPECT_EQ(recipients(tcp_)[0]->delivery_receipt & 32, 0);
}

TEST(AliasSourceRoutines, StandInsWithoutTheLayers) {
    const mm_alias_source_routines saved = mm_get_alias_source_routines();
    mm_set_alias_source_routines(nullptr);
    mm_alias_source_routines r = mm_get_alias_source_routines();
    vstring a = vs("x"), none{};
    int32_t bits = 0, index = 0, using_ = 0, lineptr = 1, receipt = 0, hold = 0;
    bool rf = false, rt = false;
    bigvstring line{};
    mm_sieve *sieve = nullptr;
    mm_alias_arguments args{};
    EXPECT_EQ(r.lookup_database(nullptr, &a, &a, &none, alias_database, &bits, &index, &using_, &line, &lineptr,
                                &receipt, 0, false, &none, &rf, &rt, &hold, &sieve, &args),
              -10);
    uint32_t e1 = 0, e2 = 0;
    EXPECT_EQ(r.lookup_hash(nullptr, &a, &a, &none, &bits, &e1, &e2, &index, &using_, &line, &lineptr, &receipt, 0,
                            false, &none, &rf, &rt, &hold, &sieve, &args),
              0);
    EXPECT_EQ(r.lookup_url(nullptr, nullptr, &a, &a, &none, &line, &bits, &index, &using_, &line, &lineptr, &receipt,
                           0, false, &none, &rf, &rt, &hold, &sieve, &args),
              0);
    vstring m{}, p{};
    EXPECT_FALSE(r.next_user(&m, &p, &e1, &e2, nullptr, &index, &using_, &line, &lineptr, &none, &args, &sieve, 0));
    EXPECT_EQ(r.process_sieve_file(nullptr, &line, &a, &a, &sieve, 1, nullptr, &none, &args), 1);
    EXPECT_EQ(sieve, nullptr);
    mm_set_alias_source_routines(&saved);
    // The library installed the real routines of the alias and filter layers.
    EXPECT_NE(saved.next_user, r.next_user);
    EXPECT_NE(saved.process_sieve_file, r.process_sieve_file);
}

} // namespace
