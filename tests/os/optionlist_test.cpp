// Changing, copying and writing option lists; parameter strings.
#include "support/cs_fixtures.h"
#include "support/tailor_fixture.h"

#include "core/lists.h"
#include "os/optionlist.h"
#include "os/options.h"
#include "core/vstring.h"

#include <optional>
#include <string>
#include <vector>

namespace {

using orve_test::str;
using orve_test::vs;

using strings = std::vector<std::string>;

std::string value_of(const option *r) {
    std::string value(static_cast<size_t>(r->optvallen > 0 ? r->optvallen : 0), '\0');
    value.resize(static_cast<size_t>(
        orve::chunk_copy(r->optvalptr, r->optvalbase, r->optvallen, value.data(), r->optvallen)));
    return value;
}

strings records(const option *list) {
    strings out;
    for (const option *r = list; r; r = r->link) {
        if (r->optname.length == 0 && !r->groupname) {
            out.push_back("-");
            continue;
        }
        const std::string name(r->optname.body, static_cast<size_t>(r->optname.length));
        out.push_back((r->groupname ? "[" + name + "]" : name) + "=" + value_of(r));
    }
    return out;
}

class OptionList : public orve_test::TailorTest {
  protected:
    void TearDown() override {
        dispose_options(&a_);
        dispose_options(&b_);
        TailorTest::TearDown();
    }
    bool parse(option **list, const std::string &text, int32_t flags = 0) {
        orve_test::write_file(path("in.opt"), text);
        FILE *f = fopen(path("in.opt").c_str(), "r");
        const bool ok = read_options(f, list, flags);
        fclose(f);
        return ok;
    }
    std::string written(option *list, int32_t flags = 0) {
        FILE *f = fopen(path("out.opt").c_str(), "w");
        write_options(f, list, flags);
        fclose(f);
        return orve_test::read_file(path("out.opt"));
    }
    // Puts through put_option_string, or put_option_bigstring for values over 256.
    void put(option **list, const std::string &name, const std::string &value,
             bool append = false) {
        vstring n = vs(name), v = vs(value);
        if (append) n.length = -n.length;
        if (value.size() <= 256) {
            put_option_string(list, &n, &v);
            return;
        }
        bigvstring b;
        orve::cs_set(&b, value.data(), static_cast<int32_t>(value.size()));
        put_option_bigstring(list, &n, &b, nullptr);
    }
    option *a_ = nullptr;
    option *b_ = nullptr;
};

TEST_F(OptionList, PutInFrontReplacesAllEarlierRecordsOfTheName) {
    ASSERT_TRUE(parse(&a_, "a=1\nX=2\na=3\n[G]\nA=member\n"));
    put(&a_, "A", "new");
    EXPECT_EQ(records(a_), (strings{"A=new", "-", "X=2", "-", "[G]=", "-"}));
    option *h = a_;
    vstring n = vs("a"), v;
    ASSERT_TRUE(get_option_string(&h, &n, &v));
    EXPECT_EQ(str(v), "new");
}

TEST_F(OptionList, PutWithANegativeLengthAppends) {
    put(&a_, "A", "1");
    put(&a_, "A", "2", true);
    put(&a_, "B", "", true);
    EXPECT_EQ(records(a_), (strings{"A=1", "A=2", "B="}));
    put(&a_, "", "ignored");
    put(&a_, std::string(81, 'n'), "ignored");
    put(&a_, std::string(80, 'n'), "kept");
    EXPECT_EQ(records(a_).size(), 4u);
    EXPECT_EQ(records(a_)[0], std::string(80, 'n') + "=kept");
    // Every put shares the head's chunk while there is room: one chain for all.
    EXPECT_EQ(a_->optvalptr, a_->link->optvalptr);
}

TEST_F(OptionList, PutBigstringWithAnOverflowChain) {
    bigvstring head;
    orve::cs_set(&head, std::string(1000, 'h').data(), 1000);
    bigvstringl *over = nullptr;
    new_bigvstringl_cache(&over);
    over->link = nullptr;
    orve::cs_set(&over->val, std::string(600, 'o').data(), 600);
    vstring n = vs("BIG");
    put_option_bigstring(&a_, &n, &head, over);
    dispose_bigvstringl_list(&over);
    ASSERT_NE(a_, nullptr);
    EXPECT_EQ(a_->optvallen, 1600);
    EXPECT_EQ(value_of(a_), std::string(1000, 'h') + std::string(600, 'o'));
    bigvstring got;
    option *h = a_;
    ASSERT_TRUE(get_option_bigstring(&h, &n, &got));
    EXPECT_EQ(got.length, 1024);
}

TEST_F(OptionList, DeleteOption) {
    ASSERT_TRUE(parse(&a_, "A=1\nB=2\n[A]\nA=3\n"));
    vstring n = vs("a");
    delete_option(a_, &n);
    EXPECT_EQ(records(a_), (strings{"-", "B=2", "[A]=", "-"}));
}

TEST_F(OptionList, CatOptionsCopiesSurviveTheSource) {
    std::string text = "A=1\nD=gone\n[G=grp]\nM=" + std::string(900, 'm') + "\n";
    for (int i = 0; i < 5; ++i)
        text += "K" + std::to_string(i) + "=" + std::string(400, 'k') + "\n";
    ASSERT_TRUE(parse(&b_, text));
    vstring d = vs("D");
    delete_option(b_, &d);
    put(&a_, "FIRST", "f");
    cat_options(&a_, b_);
    const strings want = records(a_);
    dispose_options(&b_);
    EXPECT_EQ(records(a_), want);
    ASSERT_EQ(want.size(), 9u);
    EXPECT_EQ(want[0], "FIRST=f");
    EXPECT_EQ(want[1], "A=1");
    EXPECT_EQ(want[2], "[G]=grp");
    EXPECT_EQ(want[3], "M=" + std::string(900, 'm'));
    EXPECT_EQ(want[8], "K4=" + std::string(400, 'k'));
}

TEST_F(OptionList, WrittenFormAndRoundTrips) {
    put(&a_, "N", "x\\", true);
    put(&a_, "P", "plain", true);
    EXPECT_EQ(written(a_), "N=x\\\\\n\nP=plain\n");
    dispose_options(&a_);
    ASSERT_TRUE(parse(&a_, "[G=v]\nA=1\n"));
    EXPECT_EQ(written(a_), "[G=v]\nA=1\n");
    dispose_options(&a_);
    const std::string v300(300, 'y');
    put(&a_, "N", v300);
    const std::string out = written(a_);
    const std::string line1 = "N=" + std::string(252, 'y') + "\\\n";
    EXPECT_EQ(out, line1 + std::string(48, 'y') + "\n");
    EXPECT_EQ(written(a_, 64), "N=" + std::string(254, 'y') + "\n") << "cut at 256 per line";
}

TEST_F(OptionList, WriteThenReadGivesTheValuesBack) {
    const strings values = {"ends in \\",
                            std::string(300, 'a') + "\\",
                            "\\",
                            std::string(700, 'b'),
                            "  leading and trailing  ",
                            "a\\b",
                            "=x=y"};
    for (size_t i = 0; i < values.size(); ++i) put(&a_, "V" + std::to_string(i), values[i], true);
    const std::string text = written(a_);
    ASSERT_TRUE(parse(&b_, text));
    strings got;
    for (const option *r = b_; r; r = r->link) got.push_back(value_of(r));
    EXPECT_EQ(got, values) << text;
}

struct collected_lines {
    strings lines;
    int fail_at = -1;
};
int32_t collect_line(void *ctx, vstring *line) {
    auto *c = static_cast<collected_lines *>(ctx);
    c->lines.push_back(str(*line));
    return static_cast<int>(c->lines.size()) == c->fail_at ? 170 : 9;
}

TEST_F(OptionList, WriteThroughACallback) {
    put(&a_, "N", "x\\", true);
    put(&a_, "L", std::string(260, 'z'), true);
    collected_lines c;
    EXPECT_EQ(write_options_func(a_, &c, collect_line), 9);
    EXPECT_EQ(c.lines,
              (strings{"N=x\\\\", "", "L=" + std::string(252, 'z') + "\\", std::string(8, 'z')}));
    collected_lines f;
    f.fail_at = 1;
    EXPECT_EQ(write_options_func(a_, &f, collect_line), 170);
    EXPECT_EQ(f.lines.size(), 1u);
}

TEST_F(OptionList, ParameterStrings) {
    vstring_option_state st{};
    vstring line = vs("a=1; b=\"x;y\"; c=(note)3");
    vstring_options(&line, true, &a_, &st);
    EXPECT_EQ(records(a_), (strings{"a=1", "b=x;y", "c=3"}));
    dispose_options(&a_);
    struct row {
        std::string in;
        strings want;
    } rows[] = {
        {"a=b,c", {"a=bc"}},
        {"=v", {"-"}},
        {"k = v ; k2=<w>", {"k=v", "k2=w"}},
        {"a=x\\;y;b=\\\"q", {"a=x;y", "b=\"q"}},
        {"a=(outer (inner) still) 5", {"a=5"}},
        {"a=1==2", {"a=1==2"}},
        {std::string(90, 'n') + "=1", {std::string(80, 'n') + "=1"}},
    };
    for (const row &r : rows) {
        vstring in = vs(r.in);
        vstring_options(&in, true, &a_, &st);
        EXPECT_EQ(records(a_), r.want) << r.in;
        dispose_options(&a_);
    }
    // A quote and a pair may run over two pieces.
    vstring p1 = vs("a=\"one;"), p2 = vs(" two\"; b=2");
    vstring_options(&p1, true, &a_, &st);
    vstring_options(&p2, false, &a_, &st);
    EXPECT_EQ(records(a_), (strings{"a=one; two", "b=2"}));
    dispose_options(&a_);
    bigvstring big;
    const std::string long_value(1500, 'L');
    orve::cs_sets(&big, ("x=" + long_value.substr(0, 1000)).c_str());
    bigvstring_options(&big, true, &a_, &st);
    EXPECT_EQ(a_->optvallen, 1000);
}

} // namespace
