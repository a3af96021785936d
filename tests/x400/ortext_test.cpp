// O/R address texts: the O/R text reader and writer, the presentation form, personal names and
// the split RFC-822 attribute.
#include "x400/ortext.h"
#include "x400/strings.h"
#include "x400_support.h"

#include <gtest/gtest.h>

#include <random>

using namespace x400_test;

namespace {

using strings = std::vector<std::string>;

// Feeds texts to the readers and lists to the writers, and compares the outcome as name=value
// strings or as whole rows. A reader appends to the list it is given or, when it refuses, leaves
// that list as it was, so many tests begin with one pair in the list and expect it back in front.
// Where key names or key order matter, x400_avpl_key_decode runs after the reader and before the
// check, the sort and the writer.
TEST(X400OrText, Reads) {
    // A doubled separator or equals sign stands for one literal character, and $ takes the next
    // character literally, so a$/b$$c$=d gives a/b$c=d. A single separator ends the value, which
    // leaves O empty in /O=/C=US/. After a closing slash, @ or % ends the reading and the rest is
    // ignored.
    const struct {
        std::string text;
        strings want;
    } cases[] = {
        {"/C=US/ADMD=X/PRMD=Y/O=Org/S=Smith/", {"C=US", "ADMD=X", "PRMD=Y", "O=Org", "S=Smith"}},
        {"C=US;O=Org", {"C=US", "O=Org"}},
        {"C=US;O=Org;", {"C=US", "O=Org"}},
        {"/C=US; O=Org", {"C=US", "O=Org"}},
        {"O=A//B", {"O=A/B"}},
        {"O=A;;B", {"O=A;B"}},
        {"O=A==B", {"O=A=B"}},
        {"O=a$/b$$c$=d", {"O=a/b$c=d"}},
        {"C$=X=1", {"C=X=1"}},
        {"C==X=1", {"C=X=1"}},
        {"A//B=1", {"A/B=1"}},
        {"/O=Org/@host", {"O=Org"}},
        {"/O=Org/%host/x", {"O=Org"}},
        {"/O=/C=US/", {"O=", "C=US"}},
        {"  O x=v", {"O x=v"}},
        {"_a=1", {"_a=1"}},
        {"", {}},
    };
    for (const auto &c : cases) {
        AVPL l = nullptr;
        EXPECT_TRUE(x400_mbx_to_avpl(c.text, &l, false, 7, X400_PS_NONE)) << c.text;
        EXPECT_EQ(pairs(l), c.want) << c.text;
        for (const row &r : rows(l)) EXPECT_EQ(r.precedence, 7);
        x400_disp_avpl(&l);
    }
}

TEST(X400OrText, RefusesAndKeepsTheList) {
    // A separator or equals sign inside a value has to be doubled or quoted: O=A=B fails here,
    // while O=A==B is read. The name of 41 characters and the value of 257 are each one past the
    // limit.
    const std::string refused[] = {
        "/", "O=A=B", "=x", "/=x/", "O", "O/x=1", "O;=1", "C=US/O=X$", "C=US/O",
        "O=x/" + std::string(41, 'n') + "=v", "O=" + std::string(257, 'v'), "a@b=1", "O;;x=1",
        "ab(x", "O=x/C$%=1",
    };
    for (const std::string &t : refused) {
        list_guard l(read("/C=US/"));
        ORattrvalue *first = l.l;
        EXPECT_FALSE(x400_mbx_to_avpl(t, &l.l, false, 0, X400_PS_NONE)) << t;
        EXPECT_EQ(l.l, first);
        EXPECT_EQ(pairs(l.l), strings{"C=US"}) << t;
    }
    // The limits themselves are accepted.
    list_guard ok;
    EXPECT_TRUE(x400_mbx_to_avpl(std::string(40, 'n') + "=" + std::string(256, 'v'), &ok.l,
                                 false, 0, X400_PS_NONE));
}

TEST(X400OrText, BadInputIsRefusedWhole) {
    std::string many;
    for (int i = 0; i < 10000; ++i) many += "/O=x" + std::to_string(i);
    // The last case has a complete pair, O=a, before the dangling $; the null list shows that
    // pairs already read are given up too.
    const std::string cases[] = {many, "/O=" + std::string(65536, 'v') + "/",
                                 "/O=a/S=b$"};
    for (const std::string &t : cases) {
        list_guard l;
        EXPECT_FALSE(x400_mbx_to_avpl(t, &l.l, false, 0, X400_PS_NONE));
        EXPECT_EQ(l.l, nullptr);
    }
    // The node limit counts the caller's list too.
    std::string exactly;
    for (int i = 0; i < X400_MAX_AVPL_NODES; ++i) exactly += "/O=x";
    list_guard full;
    EXPECT_TRUE(x400_mbx_to_avpl(exactly, &full.l, false, 0, X400_PS_NONE));
    EXPECT_EQ(x400_avpl_length(full.l, 10000), X400_MAX_AVPL_NODES);
    // This text holds a single pair, so it is the full list already behind full.l that makes the
    // reader refuse it.
    EXPECT_FALSE(x400_mbx_to_avpl("/O=y/", &full.l, false, 0, X400_PS_NONE));
    EXPECT_EQ(x400_avpl_length(full.l, 10000), X400_MAX_AVPL_NODES);
}

TEST(X400OrText, ReversedOrderAppendsAfterTheList) {
    list_guard l(read("/S=Smith/"));
    EXPECT_TRUE(x400_mbx_to_avpl(std::string("C=US;O=Org"), &l.l, true, 0, X400_PS_NONE));
    EXPECT_EQ(pairs(l.l), (strings{"S=Smith", "O=Org", "C=US"}));
}

TEST(X400OrText, PrintableStringEncodingOfValues) {
    // X400_PS_ALL encodes brackets too, so x(a)y becomes x(l)a(r)y; X400_PS_UNLESS_PRINTABLE
    // leaves a value alone that is already printable. X400_PS_REDECODE decodes first: a@b(a)c is
    // taken as a@b@c and comes out as a(a)b(a)c, while the bracket in (z starts no sequence and
    // becomes (l). The length limit applies to the encoded value: 90 @ signs grow to 270
    // characters and are refused.
    const struct {
        int32_t psencode;
        std::string text;
        bool ok;
        strings want;
    } cases[] = {
        {X400_PS_ALL, "/O=a@b/S=x(a)y/", true, {"O=a(a)b", "S=x(l)a(r)y"}},
        {X400_PS_UNLESS_PRINTABLE, "/O=a@b/S=x(a)y/", true, {"O=a(a)b", "S=x(a)y"}},
        {X400_PS_REDECODE, "/O=a@b(a)c/S=x(a)y/", true, {"O=a(a)b(a)c", "S=x(a)y"}},
        {X400_PS_REDECODE, "/O=a@b(z/", true, {"O=a(a)b(l)z"}},
        {X400_PS_ALL, "/O=caf\xc3\xa9/", false, {"C=US"}},
        {X400_PS_ALL, "/O=" + std::string(90, '@') + "/", false, {"C=US"}},
    };
    for (const auto &c : cases) {
        list_guard l(read("/C=US/"));
        EXPECT_EQ(x400_mbx_to_avpl(c.text, &l.l, false, 0, c.psencode), c.ok) << c.text;
        strings want = c.want;
        if (c.ok) want.insert(want.begin(), "C=US");
        EXPECT_EQ(pairs(l.l), want) << c.text;
    }
}

TEST(X400OrText, Writes) {
    list_guard l;
    add(&l.l, "O", "a/b");
    vstring out = vs("");
    EXPECT_TRUE(x400_avpl_to_mbx(l.l, &out, false, false, 0, 0, nullptr));
    EXPECT_EQ(str(out), "/O=a$/b/");

    list_guard m;
    add(&m.l, "a=b%c", "x=y$z;w%v");
    // The reader skips blanks before a name, so the writer has to quote a leading one with $.
    add(&m.l, " lead", "1");
    out = vs("prefix");
    // The third argument makes the writer start from the end of the list, and the text goes behind
    // what out already holds. A % is quoted in the name but not in the value.
    EXPECT_TRUE(x400_avpl_to_mbx(m.l, &out, true, false, 0, 0, nullptr));
    EXPECT_EQ(str(out), "prefix/$ lead=1/a$=b$%c=x$=y$$z$;w%v/");

    // Key names from the table; the dot only where the key has none and a name follows.
    list_guard k;
    // The thousands in a key code play no part in the name: 6000 + KEY_DD is written as DD. with
    // the node's own name behind it, and with key 0 the node's name stands alone.
    add(&k.l, "RFC-822", "j@x", 6000 + KEY_DD);
    add(&k.l, "", "US", 1000 + KEY_C);
    add(&k.l, "sub", "v", 5000 + KEY_OU2);
    add(&k.l, "X", "n", 0);
    bigvstring big;
    big.length = 0;
    EXPECT_TRUE(x400_avpl_to_mbx(k.l, &big, false, true, KEY_FIRST, KEY_LAST, KEYS));
    EXPECT_EQ(str(big), "/DD.RFC-822=j@x/C=US/OU2.sub=v/X=n/");

    out.length = 0;
    EXPECT_TRUE(x400_avpl_to_mbx(nullptr, &out, false, false, 0, 0, nullptr));
    EXPECT_EQ(out.length, 0);
}

TEST(X400OrText, ValuesWithSeparatorsReadBack) {
    list_guard l(read("O=a;;b"));
    EXPECT_EQ(pairs(l.l), strings{"O=a;b"});
    vstring out = vs("");
    ASSERT_TRUE(x400_avpl_to_mbx(l.l, &out, false, false, 0, 0, nullptr));
    EXPECT_EQ(str(out), "/O=a$;b/");
    list_guard back(read(str(out)));
    EXPECT_EQ(pairs(back.l), strings{"O=a;b"});
}

TEST(X400OrText, TextThatDoesNotFitIsNotCut) {
    list_guard l;
    add(&l.l, "O", std::string(200, 'x'));
    add(&l.l, "S", std::string(100, 'y'));
    vstring out = vs("keep");
    // The text would take 307 characters, more than a vstring holds; the writer refuses and leaves
    // the old text in place without adding even the first pair.
    EXPECT_FALSE(x400_avpl_to_mbx(l.l, &out, false, false, 0, 0, nullptr));
    EXPECT_EQ(str(out), "keep");
    bigvstring big;
    big.length = 0;
    EXPECT_TRUE(x400_avpl_to_mbx(l.l, &big, false, false, 0, 0, nullptr));
    EXPECT_EQ(big.length, 3 + 200 + 3 + 100 + 1);
}

TEST(X400OrText, RandomListsReadBackEqual) {
    std::mt19937 rng(1327);
    const std::string name_chars = "AZaz09 '+,-./:=?_";
    for (int round = 0; round < 400; ++round) {
        list_guard l;
        const int n = static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) {
            std::string name, value;
            const int nl = 1 + static_cast<int>(rng() % 8), vl = static_cast<int>(rng() % 12);
            for (int j = 0; j < nl; ++j) name += name_chars[rng() % name_chars.size()];
            if (name[0] == ' ') name[0] = 'x';
            // Any byte may occur, zero included, which is why the text is later passed with its
            // length and not as a C string.
            for (int j = 0; j < vl; ++j) value += static_cast<char>(rng() % 256);
            add(&l.l, name, value);
        }
        bigvstring out;
        out.length = 0;
        ASSERT_TRUE(x400_avpl_to_mbx(l.l, &out, false, false, 0, 0, nullptr));
        list_guard back;
        ASSERT_TRUE(x400_mbx_to_avpl(std::string_view(out.body, out.length), &back.l, false, 0,
                                     X400_PS_NONE))
            << str(out);
        ASSERT_EQ(rows(back.l), rows(l.l)) << str(out);
    }
}

TEST(X400OrText, StandardOrAddressesRoundTripInKeyOrder) {
    const std::string text = "/G=Steve/S=Kille/GQ=Jr/OU4=D/OU2=Sub/OU3=C/OU1=CS/O=UCL/"
                             "PRMD=UK.AC/ADMD= /C=GB/DD.RFC-822=j(a)x.example/";
    list_guard l(read(text));
    x400_avpl_key_decode(l.l, KEY_FIRST, KEY_LAST, KEYS, UNKNOWN_STEM);
    orve::byte_set used;
    ASSERT_TRUE(x400_check_avpl_decode(l.l, &used));
    // Sorting needs the key codes set above. The order is that of the keys and not of the
    // alphabet: S, G and GQ end up behind DD.RFC-822.
    x400_sort_avpl(l.l, true);
    vstring out = vs("");
    ASSERT_TRUE(x400_avpl_to_mbx(l.l, &out, false, true, KEY_FIRST, KEY_LAST, KEYS));
    EXPECT_EQ(str(out), "/C=GB/ADMD= /PRMD=UK.AC/O=UCL/OU1=CS/OU2=Sub/OU3=C/OU4=D/"
                        "DD.RFC-822=j(a)x.example/S=Kille/G=Steve/GQ=Jr/");
    list_guard back(read(str(out)));
    x400_avpl_key_decode(back.l, KEY_FIRST, KEY_LAST, KEYS, UNKNOWN_STEM);
    EXPECT_EQ(x400_compare_avpl(back.l, l.l, nullptr), x400_equal);
    EXPECT_EQ(rows(back.l), rows(l.l));
}

TEST(X400OrText, X121KeepsItsOwnKey) {
    list_guard l(read("/X.121=12345/"));
    x400_avpl_key_decode(l.l, KEY_FIRST, KEY_LAST, KEYS, UNKNOWN_STEM);
    EXPECT_EQ(l.l->keycode, 3000 + KEY_X121_DOTTED);
    vstring out = vs("");
    ASSERT_TRUE(x400_avpl_to_mbx(l.l, &out, false, true, KEY_FIRST, KEY_LAST, KEYS));
    EXPECT_EQ(str(out), "/X.121=12345/");
}

TEST(X400Presentation, Reads) {
    // Blanks around names and values are dropped, as are those inside a name, but the two inside A
    // B stay. $ keeps the next character from separating, so a$;b is one name. A text of blanks
    // gives no pairs and is no error.
    const struct {
        std::string text;
        bool ok;
        strings want;
    } cases[] = {
        {"O = Org ; C = US ", true, {"O=Org", "C=US"}},
        {"Sur Name = A  B\t;", true, {"SurName=A  B"}},
        {"a$;b = x$;y ; c=", true, {"a;b=x;y", "c="}},
        {"O = x$ ", true, {"O=x"}},
        {"  ", true, {}},
        {"= x", false, {}},
        {"O; = x", false, {}},
        {"O", false, {}},
        {"O = x$", false, {}},
        {"O = " + std::string(257, 'v'), false, {}},
        {std::string(41, 'n') + "=v", false, {}},
    };
    for (const auto &c : cases) {
        list_guard l(read("/C=GB/"));
        EXPECT_EQ(x400_presentation_to_avpl(c.text, &l.l, 0, X400_PS_NONE), c.ok) << c.text;
        strings want = c.want;
        want.insert(want.begin(), "C=GB");
        EXPECT_EQ(pairs(l.l), want) << c.text;
    }
    list_guard enc;
    EXPECT_TRUE(x400_presentation_to_avpl("O = a@b", &enc.l, 0, 1));
    EXPECT_EQ(pairs(enc.l), strings{"O=a(a)b"});
    EXPECT_FALSE(x400_presentation_to_avpl("O = caf\xc3\xa9", &enc.l, 0, 1));
    EXPECT_EQ(pairs(enc.l), strings{"O=a(a)b"});
}

TEST(X400PersonalName, Decodes) {
    // In mode 0 a one-letter piece in front of the surname is an initial, and J.Q.Smith collects
    // both in I=JQ; in mode 1 the J of J.Smith is a given name. The last piece goes to the surname
    // whatever its length, so John.Q gives S=Q, and a longer second piece begins the surname, as
    // in Quincy.Smith.
    const struct {
        const char *text;
        int32_t mode;
        bool ok;
        strings want;
    } cases[] = {
        {"John.Q.Smith", 0, true, {"G=John", "I=Q", "S=Smith"}},
        {"J.Smith", 0, true, {"I=J", "S=Smith"}},
        {"J.Smith", 1, true, {"G=J", "S=Smith"}},
        {"J.Q.Smith", 0, true, {"I=JQ", "S=Smith"}},
        {"John.Quincy.Smith", 0, true, {"G=John", "S=Quincy.Smith"}},
        {"John.Q", 0, true, {"G=John", "S=Q"}},
        {"Smith", 0, true, {"S=Smith"}},
        {"O_Brien", 0, true, {"S=O(u)Brien"}},
        {".Smith", 0, false, {}},
        {"Smith.", 0, false, {}},
        {"John..Smith", 0, false, {}},
        {"J.Q.", 0, false, {}},
        {"", 0, false, {}},
        {"caf\xc3\xa9", 0, false, {}},
    };
    for (const auto &c : cases) {
        list_guard l(read("/C=GB/"));
        const vstring pn = vs(c.text);
        EXPECT_EQ(x400_pn_decode(&pn, &l.l, 2, 0, 0, 0, 0, c.mode), c.ok) << c.text;
        strings want = c.want;
        want.insert(want.begin(), "C=GB");
        EXPECT_EQ(pairs(l.l), want) << c.text;
    }
    // With key indexes the nodes carry keys and no names.
    list_guard k;
    const vstring pn = vs("John.Q.Smith");
    // Of 6042 only the thousands are kept: each node gets 6000 plus the index of its own key.
    ASSERT_TRUE(x400_pn_decode(&pn, &k.l, 0, KEY_S, KEY_G, KEY_I, 6042, 0));
    const std::vector<row> want = {{"", "John", 6000 + KEY_G, 0}, {"", "Q", 6000 + KEY_I, 0},
                                   {"", "Smith", 6000 + KEY_S, 0}};
    EXPECT_EQ(rows(k.l), want);
}

TEST(X400PersonalName, Encodes) {
    // A result of 1 means that the name took up all attributes, 0 that others such as O remain, 2
    // that FFN came out separately, and -1 a refusal. Names that would decode differently are
    // refused: Jo.S.Clair would read back with S as an initial, and St.Clair with St as the given
    // name. The same holds for G=J in mode 0 and I=Q in mode 1.
    const struct {
        strings nodes;
        int32_t mode, result;
        const char *pn;
    } cases[] = {
        {{"G=John", "I=Q", "S=Smith"}, 0, 1, "John.Q.Smith"},
        {{"S=Smith", "g=John"}, 0, 1, "John.Smith"},
        {{"G=John", "I=Q", "S=Smith", "O=Org"}, 0, 0, "John.Q.Smith"},
        {{"G=John", "I=Q", "S=Smith", "FFN=John Q Smith"}, 0, 2, "John.Q.Smith"},
        {{"I=JQ", "S=O(u)Brien"}, 0, 1, "J.Q.O_Brien"},
        {{"G=J", "S=Smith"}, 1, 1, "J.Smith"},
        {{"I=1", "S=Smith"}, 2, 1, "1.Smith"},
        {{"G=Jo", "S=St.Clair"}, 0, 1, "Jo.St.Clair"},
        {{"G=John", "I=Q", "S=Smith", "GQ=Jr"}, 0, -1, nullptr},
        {{"G=John", "S=Smith", "S=Jones"}, 0, -1, nullptr},
        {{"G=J", "S=Smith"}, 0, -1, nullptr},
        {{"G=Jo.hn", "S=Smith"}, 0, -1, nullptr},
        {{"I=1", "S=Smith"}, 0, -1, nullptr},
        {{"I=Q", "S=Smith"}, 1, -1, nullptr},
        {{"G=John"}, 0, -1, nullptr},
        {{"S=St.Clair"}, 0, -1, nullptr},
        {{"G=Jo", "S=S.Clair"}, 0, -1, nullptr},
        {{"S=a(x)"}, 0, -1, nullptr},
        {{"S=a@b"}, 0, -1, nullptr},
    };
    for (const auto &c : cases) {
        list_guard l;
        for (const std::string &p : c.nodes) {
            const size_t eq = p.find('=');
            add(&l.l, p.substr(0, eq), p.substr(eq + 1));
        }
        // Preset texts tell an output that was emptied from one that was not touched: success
        // clears tn, and ffn too unless FFN is present, while a refusal leaves pn and ffn as they
        // were.
        vstring pn = vs("untouched"), ffn = vs("f"), tn = vs("t");
        EXPECT_EQ(x400_pn_encode(l.l, &pn, &ffn, &tn, c.mode), c.result) << c.nodes[0];
        if (c.pn) {
            EXPECT_EQ(str(pn), c.pn);
            EXPECT_EQ(str(tn), "");
            EXPECT_EQ(str(ffn), c.result == 2 ? "John Q Smith" : "");
        } else {
            EXPECT_EQ(str(pn), "untouched");
            EXPECT_EQ(str(ffn), "f");
        }
    }
}

TEST(X400DomainDefined, SplitsAndJoins) {
    std::string value;
    for (int i = 0; i < 200; ++i) value += static_cast<char>('a' + i % 26);
    list_guard l;
    add(&l.l, "C", "GB");
    add(&l.l, "DD.RFC-822", value, 0, 3);
    add(&l.l, "S", "x");
    x400_dd_rfc822_encode(l.l, 0);
    const std::vector<row> split = rows(l.l);
    // The 200 characters become 128 and 72, with the second piece directly behind the first and
    // carrying the same precedence.
    ASSERT_EQ(split.size(), 4u);
    EXPECT_EQ(split[1].value, value.substr(0, 128));
    EXPECT_EQ(split[2].name, "DD.RFC-822C1");
    EXPECT_EQ(split[2].value, value.substr(128));
    EXPECT_EQ(split[2].precedence, 3);
    EXPECT_EQ(split[3].name, "S");

    x400_dd_rfc822_decode(&l.l, 0);
    EXPECT_EQ(pairs(l.l), (strings{"C=GB", "DD.RFC-822=" + value, "S=x"}));

    // Short values stay; pieces are joined in piece order under the first node's place, and a
    // continuation that came first loses its suffix.
    list_guard k;
    add(&k.l, "rfc822c1", "B", 6000 + KEY_DD);
    add(&k.l, "O", "x");
    add(&k.l, "RFC822", "A", 6000 + KEY_DD);
    // There is no C3, so joining stops after C2 and this piece stays a node of its own.
    add(&k.l, "RFC822C4", "E", 6000 + KEY_DD);
    // The same name under another key is a different attribute and must not be joined.
    add(&k.l, "RFC822C2", "C", 5000 + KEY_OU2);
    add(&k.l, "RFC822C2", "C", 6000 + KEY_DD);
    x400_dd_rfc822_encode(k.l, KEY_DD);
    EXPECT_EQ(x400_avpl_length(k.l, 10), 6);
    x400_dd_rfc822_decode(&k.l, KEY_DD);
    EXPECT_EQ(pairs(k.l), (strings{"rfc822=ABC", "O=x", "RFC822C4=E", "RFC822C2=C"}));
}

} // namespace
