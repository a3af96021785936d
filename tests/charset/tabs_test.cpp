// Tab stops, the ruler, and tab expansion and compression.
#include "charset/tabs.h"
#include "core/vstring.h"
#include "os/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

bigvstring big(const std::string &s) {
    bigvstring b{};
    orve::cs_set(&b, s.data(), static_cast<int32_t>(s.size()));
    return b;
}

std::string str(const bigvstring &b) { return std::string(b.body, static_cast<size_t>(b.length)); }

// Owns one settings block: zeroed first, then filled by ch_opttab. An empty options string leaves
// the list null, which gives the default stops.
struct tabs_holder {
    std::unique_ptr<ch_tabsettings> t{new ch_tabsettings{}};
    explicit tabs_holder(const std::string &options = "") {
        option *list = nullptr;
        if (!options.empty()) {
            // The stream reads the string in place, so options must outlive it. It is opened for
            // reading, so the const_cast leads to no write.
            FILE *f = fmemopen(const_cast<char *>(options.data()), options.size(), "r");
            read_options(f, &list, 0);
            std::fclose(f);
        }
        ch_opttab(list, t.get());
        dispose_options(&list);
    }
};

std::string run(void (*f)(const bigvstring *, bigvstring *, const ch_tabsettings *, int32_t *),
                const ch_tabsettings *t, const std::string &in, int32_t *count = nullptr) {
    const bigvstring a = big(in);
    bigvstring b{};
    f(&a, &b, t, count);
    return str(b);
}

// A column is a stop when its entry holds its own number. Entries begin at column 2, hence the
// index c - 2, and column 1 can't be reported.
std::vector<int32_t> stops(const ch_tabsettings *t) {
    std::vector<int32_t> out;
    for (int32_t c = 2; c <= t->maxcol; c++)
        if (t->tabstops[c - 2] == c) out.push_back(c);
    return out;
}

TEST(Tabs, ExpandAndCompress) {
    tabs_holder h;
    const ch_tabsettings *t = h.t.get();
    int32_t n = 0;
    EXPECT_EQ(run(ch_detab, t, "\tx", &n), std::string(8, ' ') + "x");
    // Seven letters leave the tab at column 8, so one blank reaches the stop at 9.
    EXPECT_EQ(run(ch_detab, t, "abcdefg\tx"), "abcdefg x");
    EXPECT_EQ(run(ch_detab, t, "abc\rd\tx"), "abc\rd       x"); // CR restarts at column 1
    EXPECT_EQ(run(ch_detab, t, "ab\b\tx"), "ab\b       x");     // backspace moves back
    // Still 1 from the first call, as the calls in between passed no counter.
    EXPECT_EQ(n, 1);
    // Only tabs before the first other character are expanded; the one after x stays.
    EXPECT_EQ(run(ch_detbf, t, "\tx\ty"), std::string(8, ' ') + "x\ty");
    n = 0;
    EXPECT_EQ(run(ch_entab, t, std::string(16, ' ') + "x", &n), "\t\tx");
    EXPECT_EQ(n, 2);
    EXPECT_EQ(run(ch_entab, t, "abcdefg x"), "abcdefg x"); // one blank before the stop stays
    // The blanks after b cover columns 6 to 11: a tab takes them to 9 and three remain. The
    // trailing ones end before the stop at 17, so they stay.
    EXPECT_EQ(run(ch_entab, t, "a   b      c   "), "a   b\t   c   ");
    n = 0;
    // Of the 16 leading blanks only the first eight become a tab, and blanks inside the line are
    // left alone.
    EXPECT_EQ(run(ch_entbf, t, std::string(16, ' ') + "x  y", &n), "\t        x  y");
    EXPECT_EQ(n, 1);
    EXPECT_EQ(run(ch_entbf, t, "  x"), "  x");
    // a line without leading blanks, an all-blank line and an empty one come back as they are
    for (const std::string &line : {std::string("abc"), std::string("a  b"), std::string(" "), std::string()}) {
        n = 0;
        EXPECT_EQ(run(ch_entbf, t, line, &n), line) << "[" << line << "]";
        EXPECT_EQ(n, 0);
    }
    // entab then detab gives the line back
    for (const std::string &line : {std::string("a       b  c"), std::string(30, ' ') + "z", std::string("xx      yy        zz  ")})
        EXPECT_EQ(run(ch_detab, t, run(ch_entab, t, line)), line) << line;
    // a long line is cut at 1024
    EXPECT_EQ(run(ch_detab, t, std::string(200, '\t')).size(), 1023u); // the last column is a stop
}

TEST(Tabs, StopsAndOptions) {
    EXPECT_EQ(stops(tabs_holder().t.get()).size(), 128u); // 9, 17, ... 1017 and the last column
    // 9 + 8 * 126 = 1017; the entry after it is the last column, 1024.
    EXPECT_EQ(stops(tabs_holder().t.get())[126], 1017);
    tabs_holder h("TAB_MAXCOLS=20\nTAB_STOPS=5,12:13\n");
    // 20 was not asked for: the last column is a stop in its own right.
    EXPECT_EQ(stops(h.t.get()), (std::vector<int32_t>{5, 12, 13, 20}));
    ch_clrtab(12, h.t.get());
    EXPECT_EQ(stops(h.t.get()), (std::vector<int32_t>{5, 13, 20}));
    // columns outside 1..maxcol and increments below 1 are ignored
    for (int32_t col : {0, -5, 21, 5000}) {
        ch_settab(col, h.t.get());
        ch_clrtab(col, h.t.get());
    }
    ch_regtab(0, h.t.get());
    ch_regtab(-3, h.t.get());
    EXPECT_EQ(stops(h.t.get()), (std::vector<int32_t>{5, 13, 20}));
    EXPECT_EQ(stops(tabs_holder("TAB_REGULAR=0\n").t.get()).size(), 128u);
    EXPECT_EQ(tabs_holder("TAB_MAXCOLS=0\n").t->maxcol, 1024);
    // The increment counts from column 1, so the first stop is 1 + 100.
    EXPECT_EQ(stops(tabs_holder("TAB_REGULAR=100\n").t.get()).front(), 101);
    EXPECT_EQ(tabs_holder("TAB_CHAR=124\n").t->tabchar, '|');
}

// The callback has no context argument, so the rows gather here. Clear it before a display, or old
// rows are counted too.
std::vector<std::string> ruler;
int32_t keep(const bigvstring *line) {
    ruler.push_back(str(*line));
    return 9;
}

TEST(Tabs, Ruler) {
    tabs_holder h("TAB_MAXCOLS=20\n");
    ruler.clear();
    ch_tabdsp(h.t.get(), 5, keep);
    ASSERT_EQ(ruler.size(), 3u);
    // The rows start at column 5: tens digit, units digit, then a T at the stops 9, 17 and 20.
    EXPECT_EQ(ruler[0], "0000011111111112");
    EXPECT_EQ(ruler[1], "5678901234567890");
    EXPECT_EQ(ruler[2], "    T       T  T");
    ruler.clear();
    ch_tabdsp(h.t.get(), 21, keep);
    EXPECT_TRUE(ruler.empty());
    ch_tabdsp(h.t.get(), -4, keep); // columns below 1 are left out
    ASSERT_EQ(ruler.size(), 3u);
    EXPECT_EQ(ruler[1].size(), 20u);
}

} // namespace
