// Values: conversions, copies, disposal and the literal store.
#include "expr/expr.h"
#include "expr/expr_fixture.h"

#include "core/lists.h"

#include <gtest/gtest.h>

using namespace orve_test;

namespace {

// Builds string and list values by hand, then converts, copies and disposes of them, and also
// checks how literals are packed into a shared store. A string value is a chain of nodes with a
// total length and one tag; a list value uses the same nodes, one per element, with the element's
// tag in the node. The builders allocate the nodes, so a test must pass the value to
// sy_dispose_value when done, in whichever form a conversion has left it.
sy_value string_value(const std::vector<std::string> &nodes, char tag = ' ') {
    sy_value v{};
    v.tvalue = sy_stringop;
    bigvstringl **tail = &v.u.s.svalue;
    int32_t total = 0;
    for (const std::string &s : nodes) {
        bigvstringl *n = orve::new_clear_bigvstringl();
        orve::cs_set(&n->val, s.data(), static_cast<int32_t>(s.size()));
        *tail = n;
        tail = &n->link;
        total += static_cast<int32_t>(s.size());
    }
    v.u.s.slength = total;
    v.u.s.sattr = tag;
    return v;
}

// Makes a list with one node for each pair of text and tag. The separate tag argument belongs to
// the list as a whole and is independent of the element tags.
sy_value list_value(const std::vector<std::pair<std::string, char>> &elems, char tag = ' ') {
    sy_value v{};
    v.tvalue = sy_listop;
    bigvstringl **tail = &v.u.l.lvalue;
    for (const auto &[s, t] : elems) {
        bigvstringl *n = orve::new_clear_bigvstringl();
        orve::cs_set(&n->val, s.data(), static_cast<int32_t>(s.size()));
        // The tag is kept as a number in the pointer field index, which therefore must not be
        // followed. Going through unsigned char keeps a tag from 128 up from being sign-extended.
        n->index = reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<unsigned char>(t)));
        *tail = n;
        tail = &n->link;
    }
    v.u.l.llength = static_cast<int32_t>(elems.size());
    v.u.l.lattr = tag;
    return v;
}

std::string string_text(const sy_value &v) {
    std::string s;
    for (const bigvstringl *n = v.u.s.svalue; n; n = n->link) s += text(n->val);
    return s;
}

char node_tag(const bigvstringl *n) {
    return static_cast<char>(reinterpret_cast<uintptr_t>(n->index) & 0xff);
}

// Stored code contains token numbers, so renumbering them would change what existing images mean.
TEST(ExprValues, TokenNumbersAreFixed) {
    EXPECT_EQ(sy_templateop, 7);
    EXPECT_EQ(sy_assop, 44);
    EXPECT_EQ(sy_eostop, 70);
    EXPECT_EQ(sy_requireop, 73);
    EXPECT_EQ(SY_TOKEN_COUNT, 74);
    EXPECT_EQ(sy_ascii_comparator, 2);
}

TEST(ExprValues, StringToBoolean) {
    // The first character decides, whatever the word means: "yes" gives 0 while "on" gives 1. Case
    // can matter as well, as an empty string and a lone "0" are not the only false forms.
    const std::pair<const char *, int32_t> cases[] = {
        {"0", 0},  {"false", 0}, {"no", 0},   {"yes", 0}, {"F", 0}, {"Z", 0}, {"Y", 0},
        {"", 0},   {"1x", 1},    {"True", 1}, {"on", 1},  {"ON", 1}, {"9", 1}, {"t", 1},
    };
    for (const auto &[s, want] : cases) {
        sy_value v = string_value({s});
        // Starting from -1 shows up a conversion that succeeds without setting the result.
        int32_t b = -1;
        vstring reason{};
        EXPECT_TRUE(sy_vtob(&v, &b, &reason)) << s;
        EXPECT_EQ(b, want) << '"' << s << '"';
        sy_dispose_value(&v);
    }
    // The first character counts even when it sits behind an empty node.
    sy_value v = string_value({"", "1"});
    int32_t b = 0;
    vstring reason{};
    EXPECT_TRUE(sy_vtob(&v, &b, &reason));
    EXPECT_EQ(b, 1);
    sy_dispose_value(&v);
}

TEST(ExprValues, OtherTypesToBoolean) {
    vstring reason{};
    int32_t b = -1;
    sy_value n{};
    n.tvalue = sy_numbop;
    n.u.nvalue = -3;
    EXPECT_TRUE(sy_vtob(&n, &b, &reason));
    EXPECT_EQ(b, 1);
    sy_value r{};
    r.tvalue = sy_realop;
    r.u.rvalue = 0.0;
    EXPECT_TRUE(sy_vtob(&r, &b, &reason));
    EXPECT_EQ(b, 0);
    sy_value s{};
    s.tvalue = sy_setop;
    sy_set_clear(&s.u.scvalue);
    EXPECT_TRUE(sy_vtob(&s, &b, &reason));
    EXPECT_EQ(b, 0);
    sy_set_add(&s.u.scvalue, 200);
    EXPECT_TRUE(sy_vtob(&s, &b, &reason));
    EXPECT_EQ(b, 1);

    sy_value l = list_value({{"1", ' '}});
    EXPECT_FALSE(sy_vtob(&l, &b, &reason));
    EXPECT_EQ(str(reason), "Cannot convert list into boolean value");
    sy_dispose_value(&l);
}

TEST(ExprValues, StringToList) {
    vstring reason{};
    // The three nodes become one element, "abcd", and the string's tag goes to both the list and
    // that element.
    sy_value v = string_value({"ab", "", "cd"}, '+');
    ASSERT_TRUE(sy_stol(&v, &reason));
    ASSERT_EQ(v.tvalue, sy_listop);
    EXPECT_EQ(v.u.l.llength, 1);
    EXPECT_EQ(v.u.l.lattr, '+');
    ASSERT_NE(v.u.l.lvalue, nullptr);
    EXPECT_EQ(text(v.u.l.lvalue->val), "abcd");
    EXPECT_EQ(node_tag(v.u.l.lvalue), '+');
    EXPECT_EQ(v.u.l.lvalue->link, nullptr);
    sy_dispose_value(&v);

    // An empty string has no nodes, yet it turns into a list of one empty element, not into an
    // empty list.
    sy_value e = string_value({});
    ASSERT_TRUE(sy_stol(&e, &reason));
    EXPECT_EQ(e.u.l.llength, 1);
    ASSERT_NE(e.u.l.lvalue, nullptr);
    EXPECT_EQ(e.u.l.lvalue->val.length, 0);
    sy_dispose_value(&e);

    sy_value full = string_value({std::string(1024, 'a')});
    EXPECT_TRUE(sy_stol(&full, &reason));
    sy_dispose_value(&full);

    // One element takes 1024 characters, as above; with 1025 the conversion fails and leaves the
    // value a string, so it can still be disposed of as one.
    sy_value big = string_value({std::string(1024, 'a'), "b"});
    EXPECT_FALSE(sy_stol(&big, &reason));
    EXPECT_EQ(str(reason), "String too long to convert to list");
    EXPECT_EQ(big.tvalue, sy_stringop);
    sy_dispose_value(&big);
}

TEST(ExprValues, ToString) {
    sy_value n{};
    n.tvalue = sy_numbop;
    // Written as a subtraction because 2147483648 does not fit in an int, so its negation would
    // not be an int constant.
    n.u.nvalue = -2147483647 - 1;
    sy_ntos(&n);
    EXPECT_EQ(string_text(n), "-2147483648");
    EXPECT_EQ(n.u.s.sattr, ' ');
    sy_dispose_value(&n);

    sy_value s{};
    s.tvalue = sy_setop;
    sy_set_clear(&s.u.scvalue);
    // The range is added before 'a', yet the text comes out in character order: "axyz".
    sy_set_add_range(&s.u.scvalue, 'x', 'z');
    sy_set_add(&s.u.scvalue, 'a');
    sy_ntos(&s);
    EXPECT_EQ(string_text(s), "axyz");
    sy_dispose_value(&s);

    // The list's tag '*' becomes the string's tag, while the element tags ' ' and '!' are dropped.
    sy_value l = list_value({{"a", ' '}, {"b", '!'}}, '*');
    sy_ntos(&l);
    ASSERT_EQ(l.tvalue, sy_stringop);
    EXPECT_EQ(string_text(l), "ab");
    EXPECT_EQ(l.u.s.slength, 2);
    EXPECT_EQ(l.u.s.sattr, '*');
    sy_dispose_value(&l);

    // Elements that do not fit together start a new node; the text stays whole.
    sy_value big = list_value({{std::string(700, 'a'), ' '}, {std::string(700, 'b'), ' '}});
    sy_ntos(&big);
    EXPECT_EQ(big.u.s.slength, 1400);
    EXPECT_EQ(string_text(big), std::string(700, 'a') + std::string(700, 'b'));
    sy_dispose_value(&big);

    sy_value i{};
    i.tvalue = sy_numbop;
    i.u.nvalue = 42;
    sy_ntol(&i);
    ASSERT_EQ(i.tvalue, sy_listop);
    EXPECT_EQ(text(i.u.l.lvalue->val), "42");
    EXPECT_EQ(node_tag(i.u.l.lvalue), ' ');
    sy_dispose_value(&i);
}

TEST(ExprValues, CopiesAreDeep) {
    sy_value empty = string_value({"", ""});
    empty.u.s.slength = 0;
    sy_value c{};
    // Empty nodes are not copied: the source has two, the copy none.
    sy_copy_value(&c, &empty);
    EXPECT_EQ(c.tvalue, sy_stringop);
    EXPECT_EQ(c.u.s.svalue, nullptr);
    EXPECT_EQ(c.u.s.slength, 0);
    sy_dispose_value(&empty);
    EXPECT_EQ(empty.u.s.svalue, nullptr);

    sy_value s = string_value({"abc", "def"}, '!');
    sy_value sc{};
    sy_copy_value(&sc, &s);
    // The source is disposed of before the copy is read, so a copy that shared its nodes would
    // show here.
    sy_dispose_value(&s);
    EXPECT_EQ(string_text(sc), "abcdef");
    EXPECT_EQ(sc.u.s.slength, 6);
    EXPECT_EQ(sc.u.s.sattr, '!');
    sy_dispose_value(&sc);

    sy_value l = list_value({{"x", '+'}, {"", ' '}, {"z", '*'}}, '!');
    sy_value lc{};
    sy_copy_value(&lc, &l);
    sy_dispose_value(&l);
    EXPECT_EQ(lc.u.l.llength, 3);
    EXPECT_EQ(lc.u.l.lattr, '!');
    std::string got;
    for (const bigvstringl *n = lc.u.l.lvalue; n; n = n->link)
        got += text(n->val) + node_tag(n);
    // Each element adds its text and then its tag: "x+", a lone blank for the empty element, and
    // "z*".
    EXPECT_EQ(got, "x+ z*");
    sy_dispose_value(&lc);
}

TEST(ExprValues, LiteralStoreForms) {
    vstringl *list = nullptr;
    int32_t store = 0; // relative form
    segstring a{}, b{}, e{};
    vstring big = vs(std::string(200, 'a'));
    vstring more = vs(std::string(100, 'b'));
    // 200 and 100 characters do not fit together in a node of 256, so the second literal opens a
    // new node. Its link is then the offset 512 and its base 0. The first literal has offset 0, so
    // in this form a zero link does not mean that there is no text.
    sy_copysegstring(&a, &list, &big, &store);
    sy_copysegstring(&b, &list, &more, &store);
    vstring none = vs("");
    sy_copysegstring(&e, &list, &none, &store);
    EXPECT_EQ(reinterpret_cast<intptr_t>(a.link), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(b.link), 512);
    EXPECT_EQ(b.base, 0);
    EXPECT_EQ(e.length, 0);
    EXPECT_EQ(e.link, nullptr);
    dispose_vstringl_list(&list);

    // With -1 the links are real node addresses. The 3 characters of "abc" and the 253 after them
    // make 256, so both share a node, the second from base 3.
    int32_t pointer = -1;
    segstring x{}, y{};
    vstring t1 = vs("abc"), t2 = vs(std::string(253, 'q'));
    sy_copysegstring(&x, &list, &t1, &pointer);
    sy_copysegstring(&y, &list, &t2, &pointer); // exactly fills the node
    EXPECT_EQ(x.link, y.link);
    EXPECT_EQ(y.base, 3);
    vstring out;
    sy_segcopystring(&out, &x, 0);
    EXPECT_EQ(str(out), "abc");
    sy_segcatstring(&out, &y, 0);
    EXPECT_EQ(out.length, 256);
    sy_segcatstring(&out, &x, 0); // already full: nothing more
    EXPECT_EQ(out.length, 256);
    dispose_vstringl_list(&list);
}

} // namespace
