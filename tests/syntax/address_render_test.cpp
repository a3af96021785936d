// Address text output: the quoting types, local parts under the quoting modes and piece
// selections, mailboxes with part sets, registered tails, the percent hack, limits, and the
// RFC 1137 restricted form.
#include "syntax/address.h"

#include "address_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace orve_test;

namespace {

// typ is a plain integer so that the tables can also pass a value outside the quoting types, such
// as 9, which leaves the text as it is.
std::string quoted(const std::string &in, int32_t typ) {
    vstring src = vs(in), dst;
    ap_make_quotedstring(&dst, &src, typ);
    return str(dst);
}

TEST(AddressRender, AtomCharacters) {
    for (int c = 0; c < 256; ++c) {
        // Everything up to the blank is excluded, as are the listed specials. DEL and all bytes
        // from 128 up count as atom characters, so 8-bit text alone does not call for quotes.
        bool want = c > ' ' && std::string("()<>@,;:\\.[]\"").find(static_cast<char>(c)) == std::string::npos;
        EXPECT_EQ(ap_isatomchar(static_cast<unsigned char>(c)), want) << c;
    }
}

TEST(AddressRender, QuotedStringTypes) {
    struct Case {
        int32_t typ;
        const char *in, *want;
    };
    // Types 0 and 4 allow blanks between words but quote a dot; type 1 allows single dots inside
    // and turns an empty text into two quotes; type 2 quotes any dot and leaves an empty text
    // empty. Types 3 and 4 recognise text that is already quoted and do not quote it twice. In
    // type 3 a stray quote inside spoils that, so "a"b" has all three quotes escaped within a new
    // pair.
    const Case cases[] = {
        {0, "John Smith", "John Smith"},
        {0, "Doe, John", "\"Doe, John\""},
        {0, "Q. Public", "\"Q. Public\""},
        {0, "say \"hi\"", "\"say \\\"hi\\\"\""},
        {1, "", "\"\""},
        {1, "a.b.c", "a.b.c"},
        {1, "a.", "\"a.\""},
        {1, ".a", "\".a\""},
        {1, "a..b", "\"a..b\""},
        {1, "a b", "\"a b\""},
        {2, "", ""},
        {2, "abc", "abc"},
        {2, "a.b", "\"a.b\""},
        {3, "\"a.b\"", "a.b"},          // a plain dot-atom loses its quotes
        {3, "\"a b\"", "\"a b\""},      // with a blank they stay
        {3, "\"\"", "\"\""},            // two double quotes stay
        {3, "\"a..b\"", "\"a..b\""},
        {3, "\".a\"", "\".a\""},        // a leading dot inside keeps the quotes
        {3, "\"a.\"", "\"a.\""},
        {3, "\"a\\\"b\"", "\"a\\\"b\""},
        {3, "a.b", "a.b"},
        {3, "a..b", "\"a..b\""},
        {3, "a.", "\"a.\""},
        {3, "a\"b", "\"a\\\"b\""},
        {3, "\"open", "\"\\\"open\""},
        {3, "\"a\"b\"", "\"\\\"a\\\"b\\\"\""},
        {4, "John Smith", "John Smith"},
        {4, "\"John Smith\"", "\"John Smith\""},
        {4, "Q. Public", "\"Q. Public\""},
        {9, "any (thing)", "any (thing)"},
    };
    for (const Case &c : cases) EXPECT_EQ(quoted(c.in, c.typ), c.want) << c.typ << " " << c.in;
}

TEST(AddressRender, QuotingThatDoesNotFitStillClosesTheQuotes) {
    // The full form would need 258 characters: 256 of text and two quotes. The result is cut to
    // 256 with the last place kept for the closing quote.
    std::string q = quoted(std::string(255, 'a') + ",", AP_QUOTE_PHRASE);
    ASSERT_EQ(q.size(), 256u);
    EXPECT_EQ(q.front(), '"');
    EXPECT_EQ(q.back(), '"');
    q = quoted(std::string(253, 'a') + "\"x", AP_QUOTE_PHRASE);
    // After the opening quote and 253 letters two places are left, but the escape and the closing
    // quote need three. The escape is dropped whole, and the x after it is not moved up, so the
    // result has 255 characters.
    EXPECT_EQ(q, "\"" + std::string(253, 'a') + "\""); // never half an escape
}

// The first element must be a mailbox and not a group, since u.mbx is read unchecked. The result
// points into the list and is valid only while the list lives.
const ap_local *local_of(const address_list_ptr &l) {
    const ap_mailbox *m = l->elem->u.mbx;
    return (m->kind == ap_simple_kind ? m->u.addr : m->u.fulladdr->addr)->local;
}

std::string mailbox_text(const std::string &addr, ap_quoting_type *q, ap_lhs_type lhs) {
    auto l = parse(addr);
    // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded here
    // and the next line returns a text that matches no row.
    EXPECT_NE(l, nullptr) << addr;
    if (!l) return "?";
    vstring v;
    ap_make_mailbox(&v, q, lhs, local_of(l));
    return str(v);
}

TEST(AddressRender, LocalPartsUnderTheQuotingModes) {
    struct Case {
        const char *addr;
        ap_quoting_type in;
        ap_lhs_type lhs;
        const char *want;
        ap_quoting_type out;
    };
    // On input the mode says how quotes are wanted, and on return what was done. With
    // quotes_removed a single word loses its quotes, but several words keep one pair around the
    // whole, reported as quotes_remain. quotes_absent drops them even then and reports
    // quotes_removed. quotes_conditional comes back unchanged. The subaddress and token are found
    // in either order and keep their leading character.
    const Case cases[] = {
        {"\"a b\".c@x", quotes_remain, ap_entire_local, "\"a b.c\"", quotes_remain},
        {"a.c@x", quotes_remain, ap_entire_local, "a.c", quotes_absent},
        {"\"a b\".c@x", quotes_removed, ap_entire_local, "\"a b.c\"", quotes_remain},
        {"\"a b\"@x", quotes_removed, ap_entire_local, "a b", quotes_removed},
        {"\"a b\".c@x", quotes_absent, ap_entire_local, "a b.c", quotes_removed},
        {"a.c@x", quotes_absent, ap_entire_local, "a.c", quotes_absent},
        {"\"q\\\"x\".c@x", quotes_remain, ap_entire_local, "\"q\\\"x.c\"", quotes_remain},
        {"user+sub=tok@x", quotes_conditional, ap_user_only, "user", quotes_conditional},
        {"user+sub=tok@x", quotes_conditional, ap_subaddress_only, "+sub", quotes_conditional},
        {"user+sub=tok@x", quotes_conditional, ap_token_only, "=tok", quotes_conditional},
        {"user=tok+sub@x", quotes_conditional, ap_subaddress_only, "+sub", quotes_conditional},
        {"user=tok+sub@x", quotes_conditional, ap_token_only, "=tok", quotes_conditional},
        {"user=tok+sub@x", quotes_conditional, ap_user_only, "user", quotes_conditional},
        {"user@x", quotes_conditional, ap_subaddress_only, "", quotes_conditional},
        {"user@x", quotes_conditional, ap_token_only, "", quotes_conditional},
        {"\"a b\".c@x", quotes_conditional, ap_entire_local, "\"a b.c\"", quotes_conditional},
        // 8-bit bytes stay as they are: a starred local part would be another mailbox.
        {"\"\xc8x\"@x", quotes_removed, ap_entire_local, "\xc8x", quotes_removed},
    };
    for (const Case &c : cases) {
        // The call overwrites the mode, so each row works on a copy.
        ap_quoting_type q = c.in;
        EXPECT_EQ(mailbox_text(c.addr, &q, c.lhs), c.want) << c.addr;
        EXPECT_EQ(q, c.out) << c.addr;
    }
    ap_quoting_type q = quotes_removed;
    vstring v;
    ap_make_mailbox(&v, &q, ap_entire_local, nullptr);
    EXPECT_EQ(str(v), "");
}

constexpr ap_parts_set ADDR = ap_part(ap_local_part) | ap_part(ap_domain_part);
// Part sets are bit masks. ALL asks for the whole local part and domain, and leaves out the user,
// subaddress, token and tld parts, which select pieces of them.
constexpr ap_parts_set ALL = ADDR | ap_part(ap_name_part) | ap_part(ap_route_part);

TEST(AddressRender, MailboxesWithPartSets) {
    struct Case {
        const char *addr;
        ap_parts_set parts;
        bool percent;
        const char *want;
    };
    // Angle brackets appear only when a name is written before an address. With the percent hack
    // the first route host becomes the domain and the others follow the old domain in reverse
    // order, so routes R1, R2, R3 to U at H end in %H%R3%R2@R1. Quotes then enclose the added
    // hosts too. The tld part keeps one label more than a known suffix: b.co.uk, but co.uk stays
    // whole.
    const Case cases[] = {
        {"a@b.c", ALL, false, "a@b.c"},
        {"\"Doe, John\" <jd@x.y>", ALL, false, "\"Doe, John\" <jd@x.y>"},
        {"John Doe <jd@x.y>", ap_part(ap_name_part), false, "John Doe"},
        {"John Doe <jd@x.y>", ADDR, false, "jd@x.y"},
        {"<jd@x.y>", ALL, false, "jd@x.y"},
        {"<@r1,@r2:u@h>", ALL, false, "@r1,@r2:u@h"},
        {"<@r1,@r2:u@h>", ADDR, false, "u@h"},
        {"<@R1,@R2:U@H>", ALL, true, "U%H%R2@R1"},
        {"<@R1,@R2,@R3:U@H>", ALL, true, "U%H%R3%R2@R1"},
        {"<@R1:\"a b\"@H>", ALL, true, "\"a b%H\"@R1"},
        {"u@mail.example.com", ap_part(ap_local_part) | ap_part(ap_tld_part), false, "u@example.com"},
        {"u@a.b.co.uk", ap_part(ap_local_part) | ap_part(ap_tld_part), false, "u@b.co.uk"},
        {"u@co.uk", ap_part(ap_local_part) | ap_part(ap_tld_part), false, "u@co.uk"},
        {"u@x.example.info.uk", ap_part(ap_tld_part), false, "@info.uk"},
        {"user+sub=tok@x", ap_part(ap_user_part) | ap_part(ap_domain_part), false, "user@x"},
        {"user+sub=tok@x", ap_part(ap_subaddress_part), false, "+sub"},
        {"user+sub=tok@x", ap_part(ap_token_part), false, "=tok"},
        {"user+sub=tok@x", ap_part(ap_user_part) | ap_part(ap_token_part), false, "user=tok"},
        {"user+sub=tok@x",
         ap_part(ap_user_part) | ap_part(ap_subaddress_part) | ap_part(ap_token_part), false,
         "user+sub=tok"},
        {"\"a b\".c@x", ALL, false, "\"a b.c\"@x"},
        {"\"\xc8\"@x", ALL, false, "\xc8@x"},
        {"\xc8@x", ALL, false, "\xc8@x"},
        {"caf\xc3\xa9@relay.example", ALL, false, "caf\xc3\xa9@relay.example"},
    };
    for (const Case &c : cases) {
        auto l = parse(c.addr);
        ASSERT_NE(l, nullptr) << c.addr;
        EXPECT_EQ(render(l->elem->u.mbx, c.parts, c.percent), c.want) << c.addr;
    }
    // The old text shows that a null mailbox clears the destination and does not leave it
    // untouched.
    vstring v = vs("old");
    ap_mailbox_ref_to_vstring(&v, nullptr, false, ALL);
    EXPECT_EQ(str(v), "");
}

TEST(AddressRender, AMailboxThatDoesNotFitGivesAnEmptyText) {
    std::string w(200, 'a'), d(200, 'd');
    // Two words of 200 and a dot make 401 characters, over the capacity of 256. A cut address
    // would name another mailbox, so the result is empty, unlike a phrase, which is shortened.
    auto l = parse(w + "." + w + "@x");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(render(l->elem->u.mbx, ALL), "");
    vstring v;
    ap_quoting_type q = quotes_removed;
    ap_make_mailbox(&v, &q, ap_entire_local, local_of(l));
    EXPECT_EQ(str(v), "");
    l = parse(w + "@" + d);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(render(l->elem->u.mbx, ALL), "");
    EXPECT_EQ(render(l->elem->u.mbx, ap_part(ap_local_part)), w);
    // The name needs no quotes, so the text would be 252 + 6 = 258 characters. Without the name
    // the same mailbox fits.
    l = parse("\"" + std::string(252, 'n') + "\" <u@x>");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(render(l->elem->u.mbx, ALL), "");
    EXPECT_EQ(render(l->elem->u.mbx, ADDR), "u@x");
    // 254 letters and the 2 characters after them fill the 256 exactly.
    std::string fits(254, 'a');
    l = parse(fits + "@x");
    EXPECT_EQ(render(l->elem->u.mbx, ALL), fits + "@x");
}

std::string rfc1137(const std::string &in, bool enc) {
    vstring src = vs(in), dst;
    if (enc)
        ap_restricted_encode(&dst, &src);
    else
        ap_restricted_decode(&dst, &src);
    return str(dst);
}

TEST(AddressRender, Rfc1137EncodeAndDecode) {
    // A blank becomes an underscore, a colon its letter code, and byte e9 its decimal value 233
    // between number signs.
    EXPECT_EQ(rfc1137("a b:\xe9", true), "a_b#c##233#");
    // Characters without a letter code get three decimal digits, so '<', 60, is written 060.
    EXPECT_EQ(rfc1137("()<>,:\\#=/_@\"", true), "#l##r##060##062##m##c##b##h##e##s##u##064##034#");
    EXPECT_EQ(rfc1137("Az09!$%&'*+-.?^{}", true), "Az09!$%&'*+-.?^{}");
    EXPECT_EQ(rfc1137("a_b#c##233#", false), "a b:\xe9");
    // Decoding accepts capital letter codes, and below also a number with fewer than three digits.
    EXPECT_EQ(rfc1137("#L##R##M#", false), "(),");
    EXPECT_EQ(rfc1137("#7#", false), "\x07");
    // A value above 255, an unknown letter or an unclosed or empty code leaves the whole text as
    // it was, including the parts before the error.
    for (const char *bad : {"x#300#", "x#", "x#c", "#q#", "#12", "#1a#", "##"})
        EXPECT_EQ(rfc1137(bad, false), bad) << bad;
    vstring same = vs("a b");
    // Source and destination are the same object, so the result must not overwrite text that is
    // still to be read.
    ap_restricted_encode(&same, &same);
    EXPECT_EQ(str(same), "a_b");
    // Escapes never split at the capacity.
    std::string e = rfc1137(std::string(100, ':'), true);
    // Each colon takes 3 characters: 85 of them make 255, and one more would need 258.
    EXPECT_EQ(e.size(), 255u);
    EXPECT_EQ(rfc1137(e, false), std::string(85, ':'));
    // Round trip over every byte.
    std::string all;
    // The values run from 5 to 250 in steps of 5. Even at five characters each, the 50 codes take
    // at most 250 and fit the capacity, so nothing is cut.
    for (int c = 1; c < 51; ++c) all += static_cast<char>(c * 5);
    EXPECT_EQ(rfc1137(rfc1137(all, true), false), all);
}

TEST(AddressRender, Rfc1137OnTreesInPlace) {
    auto l = parse("\"a b\".c@x, G: \"d:e\"@y, \"f g\" <\"h i\"@z>;");
    ASSERT_NE(l, nullptr);
    ap_restricted_address_list(l.get(), true);
    // Each local word is encoded by itself and loses its quotes, since the result is an atom.
    // Display names and domains stay as they are, and group members are converted too.
    EXPECT_EQ(dump(l), "a_b.c@x | G:[d#c#e@y;{f g}<h_i@z>]");
    ap_restricted_address_list(l.get(), false);
    // Decoding does not restore the first tree exactly: once a word needs quotes, the words are
    // merged into one quoted word, "a b.c".
    EXPECT_EQ(dump(l), "\"a b.c\"@x | G:[\"d:e\"@y;{f g}<\"h i\"@z>]");
    // Words that decode to atoms stay apart and unquoted; malformed ones are left alone.
    l = parse("a#h#b.c#300#@x");
    ASSERT_NE(l, nullptr);
    ap_restricted_mailbox_ref(l->elem->u.mbx, false);
    EXPECT_EQ(dump(l), "a#b.c#300#@x");
    // Both calls accept a null tree and do nothing that can be observed; the test only needs them
    // to return.
    ap_restricted_mailbox(nullptr, true);
    ap_restricted_address(nullptr, false);
}

} // namespace
