// Address-list parser: a table of inputs to trees or nil, comments, long lists, the stack,
// token limits, and input spread over an overflow chain.
#include "syntax/address.h"
#include "syntax/address_tables.h"

#include "address_support.h"
#include "../fuzz/address_roundtrip.h"

#include <gtest/gtest.h>

#include <string>

using namespace orve_test;

namespace {

// Each row is parsed, dumped and compared as text, so one string pins both structure and content;
// nil stands for the null list of a failed parse. The input buffer in parse is gone by the time
// the tree is dumped, so the tree has to hold its own text.
TEST(AddressParse, Table) {
    struct Case {
        const char *in;
        const char *want;
    };
    // Braces appear for a full mailbox even when its name is empty, which tells an address in
    // angle brackets from a bare one. dump adds quotes from the quoted flag without escaping
    // again, so a stored a"b shows three quote marks. In a domain literal a backslash before a
    // bracket is kept.
    const Case cases[] = {
        {"a@b.c", "a@b.c"},
        {"a", "nil"},
        {"", "nil"},
        {"   ", "nil"},
        {"<>", "nil"},
        {"a@b.c,", "nil"},
        {"a@b.c,,d@e", "nil"},
        {",,", "nil"},
        {"John Q. Smith <js@x.y>", "nil"},
        {"John Smith <js@x.y>", "{John Smith}<js@x.y>"},
        {"\"Doe, John\" <jd@x.y>", "{Doe, John}<jd@x.y>"},
        {"<@r1.example,@r2.example:u@h.example>", "{}<@r1.example,@r2.example:u@h.example>"},
        {"Team: a@b.c, d@e.f;", "Team:[a@b.c;d@e.f]"},
        {"Team: ;", "Team:[]"},
        {"Team:;, x@y", "Team:[] | x@y"},
        {"u@[192.0.2.1]", "u@[192.0.2.1]"},
        // An escaped line end is dropped with its backslash, as a bare one is.
        {"u@[a\\\nb]", "u@[ab]"},
        {"u@[a\\\r\n]", "u@[a]"},
        {"u@[a\\]b]", "u@[a\\]b]"},
        {"[192.0.2.1]@x.y", "nil"},
        {"\"a b\"@x.y", "\"a b\"@x.y"},
        {"a . b @ c . d", "a.b@c.d"},
        {"John   Smith <js@x.y>", "{John Smith}<js@x.y>"},
        {"\"open quote@x", "nil"},          // the open quote closes at the end: a bare word
        {"a@b (open comment", "nil"},
        {"a@[1.2.3.4", "nil"},
        {"a@[1.[2]", "nil"},
        {"Name <\"open@x.y>", "nil"},
        {"\"a\\\"b\"@x", "\"a\"b\"@x"},    // escapes resolved, quotes dropped
        {"a@b.c d@e.f", "nil"},
        {"a)@b", "nil"},
        {"a\\b@c", "nil"},
        {"a]@b", "nil"},
        {"a\x01@b", "nil"},
        {"a\r\n @b", "a@b"},               // folding white space
        {"\xc3\xa9t\xc3\xa9@example.org", "\xc3\xa9t\xc3\xa9@example.org"},
        {"a@b.", "nil"},
        {"@b.c", "nil"},
        {"a@b.c;", "nil"},
        {"Gr: Name <a@b>, c@d;", "Gr:[{Name}<a@b>;c@d]"},
        {"Gr: Inner: a@b;;", "nil"},       // groups do not nest
        {"<a@b>", "{}<a@b>"},
        {"\"\"@x", "\"\"@x"},
        {"\"\" <a@b>", "{}<a@b>"},
    };
    for (const Case &c : cases) EXPECT_EQ(dump(parse(c.in)), c.want) << "input: " << c.in;
}

TEST(AddressParse, TreeFieldsOfASimpleAndAFullMailbox) {
    auto l = parse("a@b.c, \"x y\" z <@r:u@[10.0.0.1]>");
    ASSERT_NE(l, nullptr);
    EXPECT_NE(l->storage, nullptr);
    const ap_mailbox *m = l->elem->u.mbx;
    // The kind decides which members of u may be read, so a wrong kind has to end the test before
    // u.addr is followed.
    ASSERT_EQ(m->kind, ap_simple_kind);
    ASSERT_EQ(seg(m->u.addr->local->elem), "a");
    EXPECT_EQ(m->u.addr->local->next, nullptr);
    EXPECT_EQ(dump_domain(m->u.addr->dmn), "b.c");
    EXPECT_FALSE(m->u.addr->dmn->domlit);
    ASSERT_NE(l->next, nullptr);
    // Only the head of a parsed list carries the text storage; the second element must have none
    // of its own.
    EXPECT_EQ(l->next->storage, nullptr);
    EXPECT_EQ(dump(l.get()), "a@b.c | {x y z}<@r:u@[10.0.0.1]>");
}

TEST(AddressParse, QuotedPhraseAndLiteralFlags) {
    auto l = parse("\"x y\" z <@r:u@[10.0.0.1]>");
    ASSERT_NE(l, nullptr);
    const ap_mailbox *m = l->elem->u.mbx;
    ASSERT_EQ(m->kind, ap_full_kind);
    // The quoted part and the bare word are joined by one blank, and the stored name keeps no sign
    // of the quotes.
    EXPECT_EQ(seg(m->u.name), "x y z");
    const ap_domain *d = m->u.fulladdr->addr->dmn;
    // The brackets are part of the stored element, and the three dots inside them do not split it:
    // the domain is one element with domlit set.
    EXPECT_EQ(seg(d->elem), "[10.0.0.1]");
    EXPECT_TRUE(d->domlit);
    EXPECT_EQ(d->next, nullptr);
    EXPECT_EQ(dump_domain(m->u.fulladdr->routes->elem), "r");
}

TEST(AddressParse, CommentsBelongToTheAddressBeforeTheComma) {
    // Comments before and after the address are joined in text order with one blank between them,
    // parentheses included.
    EXPECT_EQ(dump(parse("(one) a@b (two), c@d")), "a@b #(one) (two) | c@d");
    EXPECT_EQ(dump(parse("a@b, (next) c@d")), "a@b | c@d #(next)");
    EXPECT_EQ(dump(parse("a(in)@b")), "a@b #(in)");
    // Comments inside a group are collected on the address that holds the group, not on its
    // members.
    EXPECT_EQ(dump(parse("G: a@b (x), c@d (y);")), "G:[a@b;c@d] #(x) (y)");
    // Neither the nested pair nor the escaped parenthesis ends the comment, and the backslash
    // stays in the stored text.
    EXPECT_EQ(dump(parse("a@b (nested (deep) \\) done)")), "a@b #(nested (deep) \\) done)");
    // A comment that would take the address's comments past 256 characters is dropped.
    std::string big(300, 'x');
    // With its parentheses the long comment has 302 characters, over the limit by itself. Only
    // that comment is lost: the earlier one stays and the parse still succeeds.
    EXPECT_EQ(dump(parse("a@b (short) (" + big + ")")), "a@b #(short)");
}

TEST(AddressParse, LongListsParseInOrderWithStorageOnTheFirstElementOnly) {
    std::string text;
    const int n = 2000;
    for (int i = 0; i < n; ++i) text += (i ? ", u" : "u") + std::to_string(i) + "@h" + std::to_string(i) + ".example";
    // Pieces of 1000 bytes put most of the text in the overflow chain, with addresses that
    // straddle two nodes.
    auto l = parse(text, 1000);
    ASSERT_NE(l, nullptr);
    int i = 0;
    for (const ap_address_list *e = l.get(); e; e = e->next, ++i) {
        EXPECT_EQ(e->storage != nullptr, i == 0) << i;
        ASSERT_EQ(dump_mailbox(e->elem->u.mbx),
                  "u" + std::to_string(i) + "@h" + std::to_string(i) + ".example");
    }
    // The count catches a list that ends early, which the loop alone would accept.
    EXPECT_EQ(i, n);
    // The same with comments and full mailboxes: comments stay with their addresses.
    text.clear();
    for (int k = 0; k < 1500; ++k) text += (k ? ", N <u@h> (c" : "N <u@h> (c") + std::to_string(k) + ")";
    l = parse(text);
    ASSERT_NE(l, nullptr);
    i = 0;
    for (const ap_address_list *e = l.get(); e; e = e->next, ++i)
        ASSERT_EQ(seg(e->elem->comment), "(c" + std::to_string(i) + ")");
    EXPECT_EQ(i, 1500);
    // An error after the stack was compacted still releases everything.
    EXPECT_EQ(parse(text + ",").get(), nullptr);
}

// Input length is not what fails here: the 2000 addresses of the test above make a longer text and
// parse. It is the number of members in one group (600) or of labels in one domain (601) that is
// too large, while 401 labels still fit.
TEST(AddressParse, OtherListsBeyondTheStackFail) {
    std::string group = "G: ";
    for (int i = 0; i < 600; ++i) group += (i ? ", u@h" : "u@h");
    EXPECT_EQ(parse(group + ";").get(), nullptr);
    std::string domain = "u@a";
    for (int i = 0; i < 600; ++i) domain += ".a";
    EXPECT_EQ(parse(domain).get(), nullptr);
    std::string fits = "u@a";
    for (int i = 0; i < 400; ++i) fits += ".a";
    EXPECT_NE(parse(fits).get(), nullptr);
}

// The limit is 256 characters, not counting the quotes of a quoted word. At 257 a local word, a
// later local word, a subdomain or a literal makes the whole parse fail, but a display name is cut
// to 256 and kept.
TEST(AddressParse, OverLongLocalWordsAndSubdomainsFailPhrasesAreCut) {
    std::string w256(256, 'a'), w257(257, 'a');
    EXPECT_NE(parse(w256 + "@x").get(), nullptr);
    EXPECT_EQ(parse(w257 + "@x").get(), nullptr);
    EXPECT_EQ(parse("\"" + w257 + "\"@x").get(), nullptr);
    EXPECT_EQ(parse("x." + w257 + "@x").get(), nullptr);
    EXPECT_EQ(parse("u@" + w257 + ".example").get(), nullptr);
    EXPECT_EQ(parse("u@[" + w257 + "]").get(), nullptr);
    EXPECT_NE(parse("u@" + w256).get(), nullptr);
    auto l = parse(w257 + " <u@x>");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(seg(l->elem->u.mbx->u.name), w256);
    l = parse("ab " + w256 + " <u@x>");
    ASSERT_NE(l, nullptr);
    // Each word fits by itself, yet the joined phrase is 259 characters long. The cut counts "ab "
    // as 3, which leaves 253 of the 256 for the second word.
    EXPECT_EQ(seg(l->elem->u.mbx->u.name), "ab " + std::string(253, 'a'));
}

TEST(AddressParse, InputAcrossAnOverflowChain) {
    const std::string text = "Some Body <some.body@example.org>, (note) other@example.net";
    const std::string want = dump(parse(text));
    // Without this check the loop below would also pass if every parse failed, since nil equals
    // nil.
    EXPECT_NE(want, "nil");
    // A piece of 1 puts each character in a node of its own, so every token longer than one
    // character crosses a node boundary.
    for (size_t piece : {1, 2, 3, 7, 16}) EXPECT_EQ(dump(parse(text, piece)), want) << piece;
    // Empty nodes in the chain are skipped.
    long_value v({"a@", "", "b", "", ".c"});
    // ap_parse returns a raw pointer that the caller must dispose of; the handle does so at the
    // end of the test.
    address_list_ptr l(ap_parse(&v.text, v.over));
    EXPECT_EQ(dump(l), "a@b.c");
}

TEST(AddressParse, RenderedMailboxesParseAgainToTheSameParts) {
    const char *const inputs[] = {
        "a@b.c",
        "\"Doe, John\" <jd@x.y>",
        "<@r1,@r2:u@h>",
        "G: \"a b\"@x, N <\"q\\\"x\".y@[1.2.3.4]>;",
        "\"\\\\\" <\"\"@x>",
        "\"a\tb  c\" <u@x>",
        "\"  \" <u@x>",
        "\"\x01\".\"\"@x",
        "\"\xc8\xe9\" <\"\xc8 x\"@y>",
        "u@[a\\]b]",
        "\xc9\xfd@[\xfd\\\n]\n",
        "u@[x\\\r\n]",
    };
    // The inputs favour text that is hard to write back: empty quoted words, runs of blanks, a
    // tab, a control character, escaped quotes and backslashes, and bytes above 127 that are not
    // valid UTF-8.
    for (const char *in : inputs) {
        auto l = parse(in);
        ASSERT_NE(l, nullptr) << in;
        EXPECT_TRUE(address_roundtrip::address_roundtrip_ok(l.get())) << in;
    }
}

TEST(AddressParse, TablesAreTheExpectedAutomaton) {
    namespace tb = orve::ap_tables;
    // Fixed counts make a change of the grammar or its tables show up here, even if the other
    // cases still pass.
    EXPECT_EQ(tb::state_count, 45);
    EXPECT_EQ(tb::production_count, 27);
    EXPECT_LE(tb::table_used, 300);
    // States count from 1 and the arrays from 0. The action and goto runs lie in the same
    // ap_parsetable, so both get the same checks.
    for (int s = 1; s <= tb::state_count; ++s) {
        for (const auto &run : {tb::ap_actionlist[s - 1], tb::ap_gotolist[s - 1]}) {
            // The symbols of a run must rise strictly, which also rules out duplicates.
            // startposition counts from 1: with startposition 10 and size 3 the run covers indexes
            // 9 to 11, and the loop compares 9 with 10, then 10 with 11.
            for (int i = 1; i < run.size; ++i) {
                EXPECT_LT(tb::ap_parsetable[run.startposition - 2 + i].symbol,
                          tb::ap_parsetable[run.startposition - 1 + i].symbol);
            }
            // An empty run has no last entry, so its startposition is not checked.
            if (run.size > 0) {
                EXPECT_LE(run.startposition + run.size - 1, tb::table_used);
            }
        }
    }
}

} // namespace
