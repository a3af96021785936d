// Elements of delimited texts: over a vstring, over a long value, and with quoted strings.
#include "core/elements.h"
#include "core/lists.h"
#include "core/vstring.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

namespace {

std::string text(const vstring &s) {
    return std::string(s.body, static_cast<size_t>(s.length));
}

vstring make_vstring(const std::string &s) {
    vstring v;
    initstring(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

// A long value built by hand: the first part in the bigvstring, every further part in its own
// chain node (parts may be empty, as other producers leave them).
struct long_value {
    bigvstring head;
    bigvstringl *over = nullptr;

    explicit long_value(const std::vector<std::string> &parts) {
        head.length = 0;
        bigvstringl **tail = &over;
        for (size_t i = 0; i < parts.size(); ++i) {
            const std::string &p = parts[i];
            EXPECT_LE(p.size(), 1024u);
            if (i == 0) {
                biginitstring(&head, p.data(), static_cast<int32_t>(p.size()));
                continue;
            }
            bigvstringl *node;
            new_bigvstringl_cache(&node);
            node->link = nullptr;
            node->index = nullptr;
            biginitstring(&node->val, p.data(), static_cast<int32_t>(p.size()));
            *tail = node;
            tail = &node->link;
        }
    }
    ~long_value() { dispose_bigvstringl_list(&over); }
    long_value(const long_value &) = delete;
    long_value &operator=(const long_value &) = delete;
};

// Cuts a text into parts of the given sizes (the last size, never 0, repeats until the text
// is used up).
std::vector<std::string> cut(const std::string &s, std::vector<size_t> sizes) {
    std::vector<std::string> parts;
    size_t pos = 0, i = 0;
    do {
        size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], s.size() - pos);
        parts.push_back(s.substr(pos, n));
        pos += n;
        ++i;
    } while (pos < s.size());
    return parts;
}

struct got {
    bool ok;
    std::string out;
    bool operator==(const got &) const = default;
};
std::ostream &operator<<(std::ostream &os, const got &g) {
    return os << (g.ok ? "true" : "false") << " \"" << g.out << "\"";
}

got element(const std::string &in, int32_t number, char delimiter = ',') {
    vstring out;
    out.length = 0;
    vstring v = make_vstring(in);
    bool ok = catelement(&out, number, delimiter, &v);
    return {ok, text(out)};
}

using big_fn = bool (*)(vstring *, int32_t, char, const bigvstring *, const bigvstringl *);

got big(big_fn fn, const long_value &lv, int32_t number, char delimiter = ',') {
    vstring out;
    out.length = 0;
    bool ok = fn(&out, number, delimiter, &lv.head, lv.over);
    return {ok, text(out)};
}

// The plain split of a text at a delimiter: n delimiters give n + 1 elements; "" is one empty
// element.
std::vector<std::string> split(const std::string &s, char d) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == d)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

TEST(CatElement, SelectsFromFrontBackAndRuns) {
    struct Case {
        const char *in;
        int32_t number;
        got want;
    };
    const Case cases[] = {
        {"a,b,c", 0, {true, "a"}},
        {"a,b,c", 2, {true, "c"}},
        {"a,b,c", 3, {false, ""}},
        {"a,b,c", -1, {true, "c"}},
        {"a,b,c", -3, {true, "a"}},
        {"a,b,c", -4, {false, ""}},
        {"a,b,c,d", 1 + 512, {true, "b,c"}},
        {"a,b,c,d", 1 + 5 * 512, {true, "b,c,d"}},
        {"a,b,c", 512, {true, "a,b"}},
        {"a,b,c,d,e", 2 + 2 * 512, {true, "c,d,e"}},
        {"a,b,c,d", 3 + 512, {true, "d"}},
        {"a,b,c", 4 + 512, {false, ""}},
        // Empty elements exist: true with nothing appended.
        {"a,,c", 1, {true, ""}},
        {"a,", 1, {true, ""}},
        {"a,", -1, {true, ""}},
        {",a", 0, {true, ""}},
        {",a", -2, {true, ""}},
        {"a,,c", -2, {true, ""}},
        {"a,,c", 1 + 512, {true, ",c"}},
        {"", 0, {true, ""}},
        {"", -1, {true, ""}},
        {"", 1, {false, ""}},
        {"", -2, {false, ""}},
        {"abc", 0, {true, "abc"}},
        {"abc", -1, {true, "abc"}},
        // Selectors at the ends of the 32-bit range.
        {"a,b,c", INT_MIN, {false, ""}},
        {"a,b,c", INT_MAX, {false, ""}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(element(c.in, c.number), c.want) << '"' << c.in << "\" " << c.number;
}

TEST(CatElement, OtherDelimiters) {
    EXPECT_EQ(element("one two  three", 3, ' '), (got{true, "three"}));
    EXPECT_EQ(element("one two  three", 2, ' '), (got{true, ""}));
    EXPECT_EQ(element("one two  three", -3, ' '), (got{true, "two"}));
    // A delimiter byte above 127 and a NUL as an ordinary character.
    EXPECT_EQ(element(std::string("a\xff"
                                  "b\0c\xff"
                                  "d",
                                  7),
                      1, '\xff'),
              (got{true, std::string("b\0c", 3)}));
    EXPECT_EQ(element("usr/local/lib", -2, '/'), (got{true, "local"}));
}

TEST(CatElement, AppendsAfterExistingTextAndCutsAt256) {
    vstring in = make_vstring("abc,0123456789");
    vstring out = make_vstring(std::string(250, 'o'));
    EXPECT_TRUE(catelement(&out, 1, ',', &in));
    EXPECT_EQ(text(out), std::string(250, 'o') + "012345");

    // A full output: the element exists, nothing fits.
    EXPECT_TRUE(catelement(&out, -1, ',', &in));
    EXPECT_EQ(out.length, 256);

    // A missing element leaves the output as it was.
    out = make_vstring("keep");
    EXPECT_FALSE(catelement(&out, 2, ',', &in));
    EXPECT_FALSE(catelement(&out, -3, ',', &in));
    EXPECT_EQ(text(out), "keep");

    // A full 256-character input: its last element runs to position 256.
    in = make_vstring(std::string(200, 'x') + "," + std::string(55, 'y'));
    out.length = 0;
    EXPECT_TRUE(catelement(&out, 1, ',', &in));
    EXPECT_EQ(text(out), std::string(55, 'y'));
}

TEST(CatElement, AppendingToTheInputReadsOnlyTheOldText) {
    vstring s = make_vstring("a,b");
    EXPECT_TRUE(catelement(&s, 1 + 512, ',', &s));
    EXPECT_EQ(text(s), "a,bb");
    EXPECT_TRUE(catelement(&s, 0, ',', &s)); // "a" from "a,bb"
    EXPECT_EQ(text(s), "a,bba");
}

// Every selector of many small texts against the plain split.
TEST(CatElement, AgreesWithSplitOnGeneratedTexts) {
    std::mt19937 rng(1107);
    const char alphabet[] = {'a', 'b', ','};
    for (int t = 0; t < 400; ++t) {
        std::string s(rng() % 16, ' ');
        for (char &c : s) c = alphabet[rng() % 3];
        const std::vector<std::string> parts = split(s, ',');
        const int32_t count = static_cast<int32_t>(parts.size());
        for (int32_t k = 0; k <= count; ++k) {
            for (int32_t m = 0; m < 4; ++m) {
                got want{false, ""};
                if (k < count) {
                    want.ok = true;
                    for (int32_t j = k; j <= k + m && j < count; ++j)
                        want.out += (j > k ? "," : "") + parts[j];
                }
                EXPECT_EQ(element(s, k + m * 512), want) << '"' << s << "\" " << k << '+' << m;
            }
        }
        for (int32_t j = 1; j <= count + 1; ++j) {
            got want = j <= count ? got{true, parts[count - j]} : got{false, ""};
            EXPECT_EQ(element(s, -j), want) << '"' << s << "\" -" << j;
        }
    }
}

TEST(CatBigElement, ElementsAcrossChainNodes) {
    // "...,abc" ends the bigvstring and "def," starts the first node; "mid" lies wholly in the
    // second node; an empty node sits between them.
    const std::string p0 = std::string(1020, 'p') + ",abc";
    const std::string p1 = "def," + std::string(1019, 'q') + ",";
    const std::string p3 = "mid,end";
    long_value lv({p0, p1, "", p3});
    EXPECT_EQ(big(catbigelement, lv, 1), (got{true, "abcdef"}));
    EXPECT_EQ(big(catbigelement, lv, 2), (got{true, std::string(256, 'q')}));
    EXPECT_EQ(big(catbigelement, lv, 3), (got{true, "mid"}));
    EXPECT_EQ(big(catbigelement, lv, 4), (got{true, "end"}));
    EXPECT_EQ(big(catbigelement, lv, 5), (got{false, ""}));
    EXPECT_EQ(big(catbigelement, lv, -1), (got{true, "end"}));
    EXPECT_EQ(big(catbigelement, lv, -2), (got{true, "mid"}));
    EXPECT_EQ(big(catbigelement, lv, -4), (got{true, "abcdef"}));
    EXPECT_EQ(big(catbigelement, lv, -5), (got{true, std::string(256, 'p')}));
    EXPECT_EQ(big(catbigelement, lv, -6), (got{false, ""}));
    EXPECT_EQ(big(catbigelement, lv, INT_MIN), (got{false, ""}));
    EXPECT_EQ(big(catbigelement, lv, INT_MAX), (got{false, ""}));
}

TEST(CatBigElement, LongElementKeepsFirst256FromFrontAndLast256FromBack) {
    std::string last;
    for (int i = 0; i < 300; ++i) last += static_cast<char>('a' + i % 26);
    // The bigvstring is full: 899 + 3 + 122 = 1024 characters.
    long_value lv({std::string(899, 'h') + ",x," + last.substr(0, 122), last.substr(122)});
    EXPECT_EQ(big(catbigelement, lv, -1), (got{true, last.substr(300 - 256)}));
    EXPECT_EQ(big(catbigelement, lv, 2), (got{true, last.substr(0, 256)}));
    EXPECT_EQ(big(catbigquoteelement, lv, -1), (got{true, last.substr(300 - 256)}));

    // The kept 256 characters go into the output under its own capacity.
    vstring out = make_vstring(std::string(250, 'o'));
    EXPECT_TRUE(catbigelement(&out, -1, ',', &lv.head, lv.over));
    EXPECT_EQ(text(out), std::string(250, 'o') + last.substr(44, 6));

    out = make_vstring("keep");
    EXPECT_FALSE(catbigelement(&out, -4, ',', &lv.head, lv.over));
    EXPECT_FALSE(catbigelement(&out, 3, ',', &lv.head, lv.over));
    EXPECT_EQ(text(out), "keep");
}

TEST(CatBigElement, EmptyLongValueAndNoChain) {
    long_value empty({""});
    EXPECT_EQ(big(catbigelement, empty, 0), (got{true, ""}));
    EXPECT_EQ(big(catbigelement, empty, -1), (got{true, ""}));
    EXPECT_EQ(big(catbigelement, empty, 1), (got{false, ""}));
    EXPECT_EQ(big(catbigelement, empty, -2), (got{false, ""}));
    long_value trailing({"a,b,"});
    EXPECT_EQ(big(catbigelement, trailing, 2), (got{true, ""}));
    EXPECT_EQ(big(catbigelement, trailing, -1), (got{true, ""}));
    EXPECT_EQ(big(catbigelement, trailing, -3), (got{true, "a"}));
}

// The same long texts laid out in different chains (long nodes, short and empty nodes, one
// character per node, which also takes the backward walk past its stack of node pointers)
// against the plain split, from both ends. Texts without quotes split the same way in both
// long-value forms.
TEST(CatBigElement, AgreesWithSplitOverEveryLayout) {
    std::mt19937 rng(1108);
    for (int t = 0; t < 32; ++t) {
        const size_t len = t < 20 ? rng() % 120 : 1000 + rng() % 3000;
        std::string s(len, ' ');
        for (char &c : s) c = (rng() % 40 == 0) ? ',' : static_cast<char>('a' + rng() % 26);
        const std::vector<std::string> parts = split(s, ',');
        const int32_t count = static_cast<int32_t>(parts.size());

        std::vector<std::vector<std::string>> layouts = {cut(s, {1024}), cut(s, {1000, 0, 7, 1024}),
                                                         cut(s, {0, 300, 0, 300})};
        if (len < 120) layouts.push_back(cut(s, {0, 1}));
        for (const auto &layout : layouts) {
            long_value lv(layout);
            for (big_fn fn : {catbigelement, catbigquoteelement}) {
                for (int32_t n = 0; n <= count; ++n) {
                    got want = n < count ? got{true, parts[n].substr(0, 256)} : got{false, ""};
                    ASSERT_EQ(big(fn, lv, n), want)
                        << len << " parts " << layout.size() << ' ' << n;
                }
                for (int32_t j = 1; j <= count + 1; ++j) {
                    got want{false, ""};
                    if (j <= count) {
                        const std::string &e = parts[count - j];
                        want = {true, e.size() > 256 ? e.substr(e.size() - 256) : e};
                    }
                    ASSERT_EQ(big(fn, lv, -j), want)
                        << len << " parts " << layout.size() << " -" << j;
                }
            }
        }
    }
}

TEST(CatBigQuoteElement, DelimitersInsideQuotesDoNotCount) {
    struct Case {
        const char *in;
        char delimiter;
        int32_t number;
        got want;
    };
    const Case cases[] = {
        {R"(x,"a,b",y)", ',', 0, {true, "x"}},
        {R"(x,"a,b",y)", ',', 1, {true, R"("a,b")"}},
        {R"(x,"a,b",y)", ',', 2, {true, "y"}},
        {R"(x,"a,b",y)", ',', 3, {false, ""}},
        {R"(x,"a,b",y)", ',', -1, {true, "y"}},
        {R"(x,"a,b",y)", ',', -2, {true, R"("a,b")"}},
        {R"(x,"a,b",y)", ',', -3, {true, "x"}},
        {R"(x,"a,b",y)", ',', -4, {false, ""}},
        // An escaped quote does not end the quoted string, in either direction.
        {R"(x,"a\",b",y)", ',', 1, {true, R"("a\",b")"}},
        {R"(x,"a\",b",y)", ',', 2, {true, "y"}},
        {R"(x,"a\",b",y)", ',', -1, {true, "y"}},
        {R"(x,"a\",b",y)", ',', -2, {true, R"("a\",b")"}},
        {R"(x,"a\",b",y)", ',', -3, {true, "x"}},
        // An escaped backslash before the closing quote.
        {R"(x,"a\\",y)", ',', 1, {true, R"("a\\")"}},
        {R"(x,"a\\",y)", ',', 2, {true, "y"}},
        {R"(x,"a\\",y)", ',', -2, {true, R"("a\\")"}},
        // Two quoted strings in one element; an empty quoted string.
        {R"("a,b" "c,d",e)", ',', 0, {true, R"("a,b" "c,d")"}},
        {R"("a,b" "c,d",e)", ',', -2, {true, R"("a,b" "c,d")"}},
        {R"("a,b" "c,d",e)", ',', -1, {true, "e"}},
        {R"(a,"",b)", ',', 2, {true, "b"}},
        {R"(a,"",b)", ',', -2, {true, R"("")"}},
        {R"(say "hello world" now)", ' ', 1, {true, R"("hello world")"}},
        {R"(say "hello world" now)", ' ', -2, {true, R"("hello world")"}},
        // Outside a quoted string a backslash is an ordinary character.
        {R"(a\,b)", ',', 1, {true, "b"}},
        {R"(a\,b)", ',', -2, {true, R"(a\)"}},
        // An unbalanced quote runs to the end from the front; from the back the lone quote
        // opens a string that runs to the start.
        {R"(a,"b,c)", ',', 0, {true, "a"}},
        {R"(a,"b,c)", ',', 1, {true, R"("b,c)"}},
        {R"(a,"b,c)", ',', 2, {false, ""}},
        {R"(a,"b,c)", ',', -1, {true, "c"}},
        {R"(a,"b,c)", ',', -2, {true, R"(a,"b)"}},
        {R"(a,"b,c)", ',', -3, {false, ""}},
        // From the back a backslash before the opening quote reads as an escape.
        {R"(p,x\"a,b")", ',', 1, {true, R"(x\"a,b")"}},
        {R"(p,x\"a,b")", ',', -1, {true, R"(p,x\"a,b")"}},
        {R"(p,x\"a,b")", ',', -2, {false, ""}},
    };
    for (const Case &c : cases) {
        const std::string s = c.in;
        // One bigvstring; a character per chain node after an empty bigvstring; and pieces
        // of two, so that escapes and quotes meet across node boundaries.
        for (const auto &layout : {cut(s, {1024}), cut(s, {0, 1}), cut(s, {2})}) {
            long_value lv(layout);
            EXPECT_EQ(big(catbigquoteelement, lv, c.number, c.delimiter), c.want)
                << c.in << ' ' << c.number << " parts " << layout.size();
        }
    }
}

TEST(CatBigQuoteElement, PlainFormSplitsInsideQuotes) {
    long_value lv({R"(x,"a)", R"(,b",y)"});
    EXPECT_EQ(big(catbigelement, lv, 1), (got{true, R"("a)"}));
    EXPECT_EQ(big(catbigelement, lv, 2), (got{true, R"(b")"}));
    EXPECT_EQ(big(catbigelement, lv, 3), (got{true, "y"}));
    EXPECT_EQ(big(catbigelement, lv, -2), (got{true, R"(b")"}));
    EXPECT_EQ(big(catbigelement, lv, -3), (got{true, R"("a)"}));
    EXPECT_EQ(big(catbigquoteelement, lv, 1), (got{true, R"("a,b")"}));
    EXPECT_EQ(big(catbigquoteelement, lv, -2), (got{true, R"("a,b")"}));
}

TEST(CatBigQuoteElement, QuotedElementSpanningLongNodes) {
    // A quoted string opened near the end of the bigvstring, holding delimiters, closed in the
    // second node.
    const std::string p0 = std::string(1000, 'h') + R"(,k="one,)" + std::string(16, 'v');
    const std::string p1 = std::string(1024, 'w');
    const std::string p2 = R"(,two",tail)";
    long_value lv({p0, p1, p2});
    const std::string element = R"(k="one,)" + std::string(16, 'v') + p1 + R"(,two")";
    EXPECT_EQ(big(catbigquoteelement, lv, 1), (got{true, element.substr(0, 256)}));
    EXPECT_EQ(big(catbigquoteelement, lv, -2), (got{true, element.substr(element.size() - 256)}));
    EXPECT_EQ(big(catbigquoteelement, lv, 2), (got{true, "tail"}));
    EXPECT_EQ(big(catbigquoteelement, lv, -3), (got{true, std::string(256, 'h')}));
    EXPECT_EQ(big(catbigquoteelement, lv, -4), (got{false, ""}));
}

} // namespace
