// The configuration line reader: tailor substitution, comments, trimming, includes.
#include "support/cs_fixtures.h"
#include "support/tailor_fixture.h"

#include "os/linereader.h"
#include "core/vstring.h"

#include <random>
#include <string>
#include <vector>

namespace {

using orve_test::str;

std::string str(const bigvstring &v) {
    return std::string(v.body, static_cast<size_t>(v.length));
}

class LineReader : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        write_tailor({"NAME=val", "ORVE_TABLE=" + dir_});
    }
    void TearDown() override {
        if (top_ != nullptr) fclose(top_);
        TailorTest::TearDown();
    }
    // Opens `name` (a file of the test directory) as depth 1 of a fresh stack.
    void start(const std::string &name, int32_t maxind = 5, bool report = false, int32_t trim = 0) {
        top_ = fopen(path(name).c_str(), "r");
        ASSERT_NE(top_, nullptr);
        stack_ = indirect_file_stack{};
        stack_.first_ptr = &top_;
        stack_.index = 1;
        orve::cs_sets(&stack_.names[0], name.c_str());
        stack_.report = report;
        stack_.trim = trim;
        stack_.maxind = maxind;
    }
    // Reads to the end (or `limit` results); each result other than 1 is recorded as
    // "<rc:line>".
    std::vector<std::string> read_all(int limit = 1000) {
        std::vector<std::string> out;
        const orve::byte_set comments = orve::byte_set_of("!;#");
        for (int guard = 0; guard < limit; ++guard) {
            bigvstring line;
            int e1 = 0, e2 = 0;
            const int32_t rc = bigread_file_stack(&stack_, &comments, &line, &e1, &e2);
            if (rc == 0) break;
            if (rc == 1)
                out.push_back(str(line));
            else
                out.push_back("<" + std::to_string(rc) + ":" + str(line) + ">");
        }
        return out;
    }
    FILE *top_ = nullptr;
    indirect_file_stack stack_{};
};

TEST_F(LineReader, TailorSubstitution) {
    struct row {
        const char *in, *out;
    } rows[] = {
        {"&//", "&/"},          {"&/:x/", "&/:x"},        {"&/U/", ""},
        {"&/U:def/", "def"},    {"&&/NAME/", "&val"},     {"&/NAME", "&/NAME"},
        {"&/U:a&b/", "a&b"},    {"x&/NAME/y", "xvaly"},   {"a&b", "a&b"},
        {"&/NAME:d/", "val"},   {"&/N&/NAME/", "&/Nval"}, {"&", "&"},
        {"&/ORVE_TABLE/z", ""}, // filled in below
    };
    for (const row &r : rows) {
        vstring v;
        orve::cs_sets(&v, r.in);
        pumpvstring(&v, &v);
        const std::string want =
            std::string(r.in) == "&/ORVE_TABLE/z" ? dir_ + "z" : std::string(r.out);
        EXPECT_EQ(str(v), want) << r.in;
        bigvstring b, out;
        orve::cs_sets(&b, r.in);
        pumpbigvstring(&b, &out);
        EXPECT_EQ(str(out), want) << r.in;
    }
}

TEST_F(LineReader, SubstitutionNearTheCapacity) {
    write_tailor({"LONGV=" + std::string(20, 'v')});
    vstring v;
    const std::string head(248, 'h');
    orve::cs_sets(&v, (head + "&/NAME/").c_str());
    pumpvstring(&v, &v);
    EXPECT_EQ(str(v), head) << "NAME is not in this tailor file";
    orve::cs_sets(&v, (std::string(240, 'h') + "&/LONGV/").c_str());
    pumpvstring(&v, &v);
    EXPECT_EQ(str(v), std::string(240, 'h') + std::string(16, 'v'));
    // A reference that begins past the capacity is dropped with the rest.
    bigvstring b;
    const std::string full(1024, 'f');
    orve::cs_set(&b, full.data(), 1024);
    pumpbigvstring(&b, &b);
    EXPECT_EQ(str(b), full);
}

TEST_F(LineReader, CommentsTrimmingAndCarriageReturns) {
    orve_test::write_file(path("a.cnf"), "# comment\n  # indented\n!bang\n;semi\n\nvalue \r\n"
                                         "tabs\t\t\nlast");
    start("a.cnf");
    EXPECT_EQ(read_all(),
              (std::vector<std::string>{"  # indented", "", "value ", "tabs\t\t", "last"}));
    EXPECT_EQ(stack_.line_count[0], 8);
    fclose(top_);
    start("a.cnf", 5, false, 3);
    EXPECT_EQ(read_all(), (std::vector<std::string>{"  # indented", "value", "tabs", "last"}));
}

TEST_F(LineReader, LongLinesComeInPiecesWithAnExtraEmptyLine) {
    orve_test::write_file(path("long.cnf"),
                          std::string(255, 'a') + "\n" + std::string(1023, 'b') + "\nend\n");
    start("long.cnf");
    const orve::byte_set none{};
    std::vector<std::string> small;
    for (int i = 0; i < 20; ++i) {
        vstring line;
        int e1, e2;
        if (read_file_stack(&stack_, &none, &line, &e1, &e2) != 1) break;
        small.push_back(str(line));
    }
    ASSERT_GE(small.size(), 2u);
    EXPECT_EQ(small[0], std::string(255, 'a'));
    EXPECT_EQ(small[1], "");
    EXPECT_EQ(small.back(), "end");
    fclose(top_);
    start("long.cnf");
    auto big = read_all();
    EXPECT_EQ(big,
              (std::vector<std::string>{std::string(255, 'a'), std::string(1023, 'b'), "", "end"}));
}

TEST_F(LineReader, IncludesNestToDepthFiveAndNoDeeper) {
    // f1 includes f2 ... f5 includes f6, which would be depth 6.
    for (int i = 1; i <= 5; ++i)
        orve_test::write_file(path("f" + std::to_string(i)),
                              "in" + std::to_string(i) + "\n<" + path("f" + std::to_string(i + 1)) +
                                  "\nout" + std::to_string(i) + "\n");
    orve_test::write_file(path("f6"), "never\n");
    start("f1");
    EXPECT_EQ(read_all(), (std::vector<std::string>{"in1", "in2", "in3", "in4", "in5", "out5",
                                                    "out4", "out3", "out2", "out1"}));
    fclose(top_);
    start("f1", 5, true);
    auto lines = read_all(6);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[5], "<-1:" + path("f5") + ">") << "the current file's name is handed back";
    EXPECT_EQ(stack_.index, 5);
    EXPECT_EQ(stack_.line_count[4], 2);
    close_file_stack(&stack_);
    EXPECT_EQ(stack_.index, 0);
}

TEST_F(LineReader, IncludeFormsAndWhatIsData) {
    orve_test::write_file(path("inc.cnf"), "from include\nno final line feed");
    orve_test::write_file(path("top.cnf"), "<\n<a@b\n@ORVE_TABLE:inc.cnf\nafter\n<" +
                                               path("missing.cnf") + "\nend\n");
    start("top.cnf");
    EXPECT_EQ(read_all(), (std::vector<std::string>{"<", "<a@b", "from include",
                                                    "no final line feed", "after", "end"}));
    fclose(top_);
    start("top.cnf", 5, true);
    auto lines = read_all();
    EXPECT_EQ(lines[5], "<-1:" + path("missing.cnf") + ">");
    EXPECT_EQ(lines.back(), "end");
    EXPECT_EQ(stack_.line_count[0], 6);
    fclose(top_);
    start("top.cnf");
    stack_.report_names = true;
    lines = read_all(3);
    EXPECT_EQ(lines[2], "<2:>");
    EXPECT_EQ(str(stack_.names[1]), "ORVE_TABLE:inc.cnf");
}

TEST_F(LineReader, NoIncludesWithMaxindZero) {
    orve_test::write_file(path("top.cnf"), "a\n<" + path("x") + "\nb\n");
    orve_test::write_file(path("x"), "x\n");
    start("top.cnf", 0);
    EXPECT_EQ(read_all(), (std::vector<std::string>{"a", "b"}));
    fclose(top_);
    start("top.cnf", 0, true);
    stack_.names[0].length = 0;
    EXPECT_EQ(read_all(), (std::vector<std::string>{"a", "<-1:>", "b"}));
}

TEST_F(LineReader, ReadconfigModeForNegativeMaxind) {
    orve_test::write_file(path("x"), "x\n");
    orve_test::write_file(path("top.cnf"), "<" + path("x") + "\n");
    start("top.cnf", -5);
    EXPECT_EQ(read_all(), (std::vector<std::string>{"x"}));
    EXPECT_EQ(stack_.line_count[1], 1);
}

// What one reader gives for a whole file: each result with its line, the `partial` flag after
// it, and the line counts at the end.
template <typename Line>
std::vector<std::string> pieces(const std::string &file, bool owned, int32_t trim,
                                int32_t (*read)(indirect_file_stack *, const orve::byte_set *, Line *, int *,
                                                int *)) {
    FILE *f = fopen(file.c_str(), "r");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return {};
    indirect_file_stack st{};
    if (owned) {
        st.files[0] = f;
    } else {
        st.first_ptr = &f;
    }
    st.index = 1;
    st.trim = trim;
    st.maxind = 5;
    const orve::byte_set comments = orve::byte_set_of("#");
    std::vector<std::string> out;
    for (int guard = 0; guard < 100000; ++guard) {
        Line line;
        int e1 = 0, e2 = 0;
        const int32_t rc = read(&st, &comments, &line, &e1, &e2);
        if (rc == 0) break;
        out.push_back(std::to_string(rc) + (st.partial ? "+" : " ") +
                      std::string(line.body, static_cast<size_t>(line.length)));
    }
    out.push_back("lines " + std::to_string(st.line_count[0]));
    close_file_stack(&st);
    if (!owned) fclose(f);
    return out;
}

// The files the stack owns go through its read-ahead, a caller's stream through stdio: both
// give the same pieces, flags and counts, for both line sizes and with and without trimming.
// The stdio reader is the reference. The cases are the edges of a piece (exactly full, a CR
// or a CR LF right after a full one, the end of the file there), a NUL inside a line (the text
// ends at it, the rest of that line is dropped), references and '&' alone, and long files of
// random lines, so that lines and pieces straddle the refills of the read-ahead.
TEST_F(LineReader, ReadAheadGivesWhatTheStreamReaderGives) {
    std::vector<std::string> texts = {
        "",
        "a\nb\r\n\n  \nlast",
        std::string("ab\0cd\nef\n\0\n", 11),
        std::string("x&/NAME/\0&/NAME/\n&/NAME/y\n&\n&&\n", 31),
        "# comment\n<" + path("inc") + "\nafter\n",
    };
    for (size_t len : {254u, 255u, 256u, 1022u, 1023u, 1024u, 2046u, 2047u, 3000u})
        for (const char *tail : {"\n", "\r\n", "\rX\n", "\r", "", " \t\n", "\n\n"})
            texts.push_back(std::string(len, 'm') + tail + "next\n");
    texts.push_back(std::string(1100, 'z') + std::string(1, '\0') + std::string(200, 'y') + "\nafter\n");
    std::mt19937 rng(52);
    for (int k = 0; k < 3; ++k) {
        std::string t;
        const char alphabet[] = "abc,@ &/\t\r#";
        while (t.size() < 200000) {
            const size_t len = rng() % 8 == 0 ? rng() % 3000 : rng() % 60;
            for (size_t i = 0; i < len; ++i) t += alphabet[rng() % (sizeof alphabet - 1)];
            if (rng() % 500 == 0) t += '\0';
            t += '\n';
        }
        texts.push_back(t);
    }
    orve_test::write_file(path("inc"), "included\n" + std::string(1030, 'i') + "\rend");
    for (size_t i = 0; i < texts.size(); ++i) {
        orve_test::write_file(path("t"), texts[i]);
        for (int32_t trim : {0, 3}) {
            EXPECT_EQ(pieces<vstring>(path("t"), true, trim, read_file_stack),
                      pieces<vstring>(path("t"), false, trim, read_file_stack))
                << "case " << i << ", 255-character pieces, trim " << trim;
            EXPECT_EQ(pieces<bigvstring>(path("t"), true, trim, bigread_file_stack),
                      pieces<bigvstring>(path("t"), false, trim, bigread_file_stack))
                << "case " << i << ", 1023-character pieces, trim " << trim;
        }
    }
    // Two cases spelled out, so that the reference itself is pinned.
    orve_test::write_file(path("t"), texts[2]);
    EXPECT_EQ(pieces<bigvstring>(path("t"), true, 0, bigread_file_stack),
              (std::vector<std::string>{"1 ab", "1 ef", "1 ", "lines 3"}));
    orve_test::write_file(path("t"), std::string(1023, 'm') + "\rX\n");
    EXPECT_EQ(pieces<bigvstring>(path("t"), true, 0, bigread_file_stack),
              (std::vector<std::string>{"1+" + std::string(1023, 'm'), "1 X", "lines 2"}))
        << "the CR after a full piece is taken";
}

// An include dropped by hand from the top of the stack (pop_file_stack) takes its read-ahead
// with it: the next include opened at that depth reads its own bytes, never the dropped one's.
TEST_F(LineReader, PoppedIncludeLeavesNoReadAheadBehind) {
    orve_test::write_file(path("one"), "one-a\none-b\none-c\n");
    orve_test::write_file(path("two"), "two-a\n");
    orve_test::write_file(path("top.cnf"), "<" + path("one") + "\n<" + path("two") + "\nend\n");
    start("top.cnf");
    EXPECT_EQ(read_all(1), (std::vector<std::string>{"one-a"}));
    ASSERT_EQ(stack_.index, 2);
    pop_file_stack(&stack_);
    EXPECT_EQ(stack_.index, 1);
    EXPECT_EQ(read_all(), (std::vector<std::string>{"two-a", "end"}));
    pop_file_stack(&stack_); // depth 1 is never popped
    EXPECT_EQ(stack_.index, 1);
}

} // namespace
