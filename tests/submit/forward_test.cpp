// The header address lists of recipient entry and the forwarding of routed addresses through
// the forward mapping and a real forward database (Berkeley DB file).
#include "alias_fixture.h"

#include "os/database.h"
#include "rewrite/mapping.h"

#include <algorithm>
#include <cstring>
#include <memory>

using namespace recipient_test;

namespace {

std::string list_text(const bigvstringl *first) {
    std::string out;
    for (const bigvstringl *n = first; n != nullptr; n = n->link)
        out += big(n->val);
    return out;
}

class HeaderListTest : public AliasTest {};

TEST_F(HeaderListTest, ToCcBccAndLocal) {
    ctx_->mm_add_to = ctx_->mm_add_cc = ctx_->mm_add_local = true;
    add("a@x.example");
    add("Bee <b@y.example>");
    EXPECT_EQ(list_text(ctx_->mm_to_line_first), "a@x.example, Bee <b@y.example>");
    EXPECT_EQ(list_text(ctx_->mm_cc_line_first), "a@x.example, Bee <b@y.example>");
    EXPECT_EQ(list_text(ctx_->mm_local_line_first), "a@x.example, Bee <b@y.example>");
    EXPECT_EQ(ctx_->mm_bcc_line_first, nullptr);
}

TEST_F(HeaderListTest, ALongPhraseIsLeftOut) {
    // A routed address can come out longer than it went in; the state is made by hand.
    ctx_->mm_add_to = true;
    LOC_mmc_wadr L{};
    L.context = ctx_;
    L.alias_level = 1;
    LOC_mm_wadr1 W{};
    W.LINK = &L;
    auto st = std::make_unique<LOC_mm_wadr2>();
    std::memset(static_cast<void *>(st.get()), 0, sizeof *st);
    st->LINK = &W;
    st->add_address = true;
    st->process_address = 1;
    st->xadr = vs("c@x.example");
    st->name = vs(std::string(242, 'p')); // 242 + 11 + 3 = 256: kept
    mm_header_lists(st.get());
    st->name = vs(std::string(243, 'p')); // one more: the bare address
    mm_header_lists(st.get());
    EXPECT_EQ(list_text(ctx_->mm_to_line_first), std::string(242, 'p') + " <c@x.example>, c@x.example");
}

TEST_F(HeaderListTest, AnAliasListedItselfAppearsOnce) {
    ctx_->mm_add_to = true;
    doubles().file["club"] = {1, 0, "c@x.example", "Club"};
    add("The Club <club@local.example>");
    add("club@local.example");
    // A group is listed without its phrase, and only once.
    EXPECT_EQ(list_text(ctx_->mm_to_line_first), "Club: ;");
    // Ordinary recipients are listed each time they are given.
    add("d@x.example");
    add("d@x.example");
    EXPECT_EQ(list_text(ctx_->mm_to_line_first), "Club: ;, d@x.example, d@x.example");
}

TEST_F(HeaderListTest, ANodeHoldsAtMost1024Characters) {
    bigvstringl *first = nullptr, *last = nullptr;
    const vstring form = vs(std::string(100, 'a') + "@x.example"); // 110 characters
    for (int k = 0; k < 10; k++)
        mm_append_header_list(&first, &last, &form);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->link, nullptr);
    EXPECT_EQ(first->link, last);
    // Nine entries and their separators fill the first node (9 * 110 + 8 * 2 = 1006).
    EXPECT_EQ(first->val.length, 1006);
    EXPECT_EQ(big(last->val), ", " + str(form));
    EXPECT_EQ(list_text(first).size(), 10u * 110 + 9 * 2);
    dispose_bigvstringl_list(&first);
}

class ForwardTest : public AliasTest {
  protected:
    void SetUp() override {
        AliasTest::SetUp();
        ctx_->mm_source_rules_channel = vs("l");
        ctx_->mm_mapped_return_address = vs("mapped@x.example");
        ctx_->mm_canonical_return_address = vs("canon@x.example");
    }
    void forward_mapping(const std::string &entries) {
        load_mappings("FORWARD\n" + entries, {"ORVE_FORWARD_DATABASE=" + path("forward")});
    }
    void forward_entry(const std::string &key, const std::string &value) {
        vstring k = vs(key), v = vs(value);
        ASSERT_EQ(os_make_database_entry(forward_database, &k, &v, true, 0, false, 0), 1);
    }
    void TearDown() override {
        os_misc_db_appexit();
        AliasTest::TearDown();
    }
};

TEST_F(ForwardTest, ReplacementInPlaceAndNewExpansion) {
    forward_mapping("  a@x.example  z@local.example$Y\n"
                    "  c@x.example  ann@local.example$Y$D\n");
    // Y alone: the text changes, the channel stays.
    EXPECT_EQ(add("a@x.example").rp_val, 96);
    EXPECT_EQ(remotes(), (std::vector<std::string>{"z@local.example"}));
    // Y and D: routed anew; the first address adds nothing of its own.
    EXPECT_EQ(add("c@x.example").rp_val, 96);
    EXPECT_EQ(locals(), (std::vector<std::string>{"ann@local.example"}));
    EXPECT_EQ(remotes().size(), 1u);
    // No match: unchanged.
    EXPECT_EQ(add("b@y.example").rp_val, 96);
    EXPECT_EQ(remotes().size(), 2u);
}

TEST_F(ForwardTest, ProbesAndTheirReturnAddresses) {
    forward_mapping("  *  $G\n"); // every probe matches and asks for the database
    struct row {
        int32_t use, orig, canonical;
        std::string mapping, database;
    };
    const row rows[] = {
        {16 | 64 | 1, 0x40000, 0, "l|sender@x.example|tcp_local|a@x.example", ""},
        {16 | 1, 0, 0x40000, "l|canon@x.example|a@x.example", ""},
        {64 | 1, 0, 0, "tcp_local|a@x.example", ""},
        {8 | 32 | 1, 0x80000, 0, "a@x.example", "l|sender@x.example|tcp_local|a@x.example"},
        {8 | 1, 0x40000, 0, "a@x.example", "l|mapped@x.example|a@x.example"},
    };
    for (const row &r : rows) {
        rec_->use_forward_database = r.use;
        rec_->use_orig_return = r.orig;
        rec_->use_canonical_return = r.canonical;
        trace();
        add("a@x.example");
        const std::string t = stop_trace();
        EXPECT_NE(t.find("Applying forward mapping to: " + r.mapping + "\n"), std::string::npos) << t;
        if (!r.database.empty()) {
            EXPECT_NE(t.find("Applying forward database to: " + r.database + "\n"), std::string::npos) << t;
        }
    }
    // Without G from the mapping the database is not consulted.
    free_mapping_tables();
    forward_mapping("  nomatch  x\n");
    rec_->use_forward_database = 1;
    trace();
    add("a@x.example");
    EXPECT_EQ(stop_trace().find("Applying forward database"), std::string::npos);
}

TEST_F(ForwardTest, ADatabaseHitIsAlwaysExpanded) {
    use_tailor({"ORVE_FORWARD_DATABASE=" + path("forward")});
    forward_entry("d@x.example", "ann@local.example");
    rec_->use_forward_database = 1; // no forward mapping: the database with the bare address
    EXPECT_EQ(add("d@x.example").rp_val, 96);
    EXPECT_EQ(locals(), (std::vector<std::string>{"ann@local.example"}));
    EXPECT_TRUE(remotes().empty());
    EXPECT_EQ(add("e@x.example").rp_val, 96);
    EXPECT_EQ(remotes(), (std::vector<std::string>{"e@x.example"}));
}

TEST_F(ForwardTest, BlockHoldAndLoops) {
    forward_mapping("  f@x.example  g@x.example$Y$D$H\n"
                    "  g@x.example  h@x.example$Y$D\n"
                    "  i@x.example  j@x.example$Y$D$I\n"
                    "  k@x.example  k@x.example$Y$D\n");
    // H: the result is expanded without forwarding, so g is not forwarded to h.
    add("f@x.example");
    EXPECT_EQ(remotes(), (std::vector<std::string>{"g@x.example"}));
    // I: the new recipient is held.
    add("i@x.example");
    mm_address *j = nullptr;
    for (mm_address *a : recipients(tcp_))
        if (seg(a->val) == "j@x.example")
            j = a;
    ASSERT_NE(j, nullptr);
    EXPECT_NE(j->logreceived & 4, 0);
    // A result naming the address itself: expanded once more without forwarding.
    trace();
    EXPECT_EQ(add("k@x.example").rp_val, 96);
    EXPECT_NE(traced().find("Forward map loop detected"), std::string::npos);
    std::vector<std::string> got = remotes();
    EXPECT_EQ(std::count(got.begin(), got.end(), "k@x.example"), 1);
}

TEST_F(ForwardTest, ForwardingToAnAddressBeingExpandedReplacesInPlace) {
    forward_mapping("  n@x.example  list@local.example$Y$D\n");
    doubles().file["list"] = {1, 0x20000000, "n@x.example, o@y.example", ""};
    // list -> n -> (forward) list: n is one of the open addresses, so it stays as it is.
    EXPECT_EQ(add("list@local.example").rp_val, 96);
    std::vector<std::string> got = remotes();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"list@local.example", "o@y.example"}));
}

} // namespace
