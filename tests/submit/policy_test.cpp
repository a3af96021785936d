// Solicitation lists, access mapping result flags with authorization list files, the
// header-file line reader and the retry backoff.
#include "envelope_fixture.h"

#include "submit/backoff.h"

#include <cstdio>

namespace orve_test {
namespace {

// The rows fix the grammar: words separated by single commas, each beginning with a letter, with
// digits, '.', ':', '_' and '-' allowed after it. "ad,-x" fails on the first character of its
// second word, and an empty list is not valid. A word of 200 characters passes and one of 201
// fails.
TEST(SolicitSyntax, Table) {
    struct row {
        std::string list;
        bool valid;
    };
    const row rows[] = {{"ad,promo-1", true},  {"a.b:c_d", true},   {"ad,,promo", false},
                        {",ad", false},        {"ad,", false},      {"1ad", false},
                        {"", false},           {"ad promo", false}, {"ad,-x", false},
                        {std::string(200, 'a'), true}, {std::string(201, 'a'), false}};
    for (const row &r : rows) {
        vstring v = vs(r.list);
        EXPECT_EQ(mm_check_solicit_syntax(&v), r.valid) << r.list;
    }
}

TEST(NoSolicit, PatternsIgnoreCaseAndEmptyListsPass) {
    vstring why = vs("untouched");
    vstring s = vs("ad,Commercial"), p = vs("comm*");
    // A return of 0 means that a word matched a pattern and 1 that the list passes. "Commercial"
    // matches "comm*" without regard to case, and the reason names the word as the sender wrote
    // it, not the pattern.
    EXPECT_EQ(mm_check_nosolicit_vstring(&s, &p, &why), 0);
    EXPECT_EQ(str(why), "Solicitation check failure on  SOLICIT=Commercial");
    vstring other = vs("ads,promo");
    EXPECT_EQ(mm_check_nosolicit_vstring(&other, &p, nullptr), 1);
    vstring empty{};
    // Nothing to compare counts as a pass, whether the solicitation list is empty, the pattern
    // list is empty or the pool is 0. A null reason pointer is accepted.
    EXPECT_EQ(mm_check_nosolicit_vstring(&empty, &p, nullptr), 1);
    EXPECT_EQ(mm_check_nosolicit_vstring(&s, &empty, nullptr), 1);
    EXPECT_EQ(mm_check_nosolicit_pool(&s, 0, nullptr), 1);
}

class AccessFlagsTest : public EnvelopeTest {
  protected:
    // Member 0 is a switch beside the letters: without it Y and N no longer decide. The cast keeps
    // a byte above 127 from becoming a negative member number.
    static mm_char_set flags(const std::string &letters, bool member0 = true) {
        mm_char_set f{};
        if (member0) mm_char_set_add(f, 0);
        for (char c : letters) mm_char_set_add(f, static_cast<unsigned char>(c));
        return f;
    }
    // The argument goes both ways: what the call leaves of it is written back, so a test has to
    // set it again before the next check. The result is -1 for a refusal and 0 for plain
    // acceptance, with 1, 2 and 3 for acceptance under A, S and K.
    int32_t check(const std::string &letters, std::string *argument, const std::string &address,
                  bool default_ = false, uint32_t global = 0, std::string *extra = nullptr,
                  bool member0 = true) {
        mm_char_set f = flags(letters, member0);
        vstring arg = vs(*argument), chk = vs(address), ext{};
        const int32_t r = mm_access_check_flags(global, &f, &arg, &chk, &ext, default_, false, false);
        *argument = str(arg);
        if (extra != nullptr) *extra = str(ext);
        return r;
    }
};

TEST_F(AccessFlagsTest, DirectAnswers) {
    std::string arg;
    EXPECT_EQ(check("YN", &arg, "a@b"), 0);
    EXPECT_EQ(check("N", &arg, "a@b"), -1);
    EXPECT_EQ(check("", &arg, "a@b", true), 0);
    EXPECT_EQ(check("K", &arg, "a@b", true), 3);
    // Without member 0 only the default decides; the result flags still count.
    EXPECT_EQ(check("Y", &arg, "a@b", false, 0, nullptr, false), -1);
    // N is ignored without member 0 and the default accepts, but K still raises the result to 3.
    // The next check shows that '*' does not consume its address in this state either.
    EXPECT_EQ(check("NK", &arg, "a@b", true, 0, nullptr, false), 3);
    arg = "x@ref.example";
    EXPECT_EQ(check("*S", &arg, "a@b", true, 0, nullptr, false), 2);
    EXPECT_EQ(arg, "x@ref.example");
    arg = "not an address <";
    // With '*' the argument has to hold a usable address. One that does not parse turns even Y
    // into a refusal and is emptied, and so does a missing one refuse.
    EXPECT_EQ(check("Y*", &arg, "a@b"), -1);
    EXPECT_EQ(arg, "");
    arg = "";
    EXPECT_EQ(check("Y*", &arg, "a@b"), -1);
}

TEST_F(AccessFlagsTest, AuthorizationLists) {
    // The file covers the forms a list may take: a '!' comment, a named group with a display name,
    // closed by ';', a blank line and a bare address.
    write_file(path("list"), "! members\nfriends: Ann <ann@b.example>, bob+tag@b.example;\n\nsolo@c.example\n");
    const std::string list = path("list");
    std::string arg = list;
    EXPECT_EQ(check("<", &arg, "ann@b.example"), 0);
    arg = list;
    EXPECT_EQ(check(">", &arg, "ann@b.example"), -1);
    arg = list;
    EXPECT_EQ(check(">", &arg, "nobody@b.example"), 0);
    arg = list;
    // "bob" is not the listed "bob+tag" until MM_ACCESS_IGNORE_SUBADDRESS is given, which makes
    // the next check match.
    EXPECT_EQ(check("<", &arg, "bob@b.example"), -1);
    arg = list;
    EXPECT_EQ(check("<", &arg, "bob@b.example", false, MM_ACCESS_IGNORE_SUBADDRESS), 0);

    // List, referral and extra text.
    std::string extra;
    // The comma-separated items are used in order: the list file for '<', the address for '*',
    // then the extra text for A. Only the address is left in the argument.
    arg = list + ",ref@d.example,extra words";
    EXPECT_EQ(check("<*A", &arg, "solo@c.example", false, 0, &extra), 1);
    EXPECT_EQ(arg, "ref@d.example");
    EXPECT_EQ(extra, "extra words");

    // String mode.
    write_file(path("strings"), "alpha, Beta  gamma\n");
    arg = path("strings");
    // String mode ignores case and treats a run of blanks as one, so "beta gamma" matches "Beta
    // gamma".
    EXPECT_EQ(check("<", &arg, "beta gamma", false, MM_ACCESS_STRINGS), 0);

    // A list that cannot be opened refuses even by default; no file name refuses too.
    arg = path("missing");
    EXPECT_EQ(check("<", &arg, "ann@b.example", true), -1);
    arg = "";
    EXPECT_EQ(check("<", &arg, "ann@b.example", true), -1);
}

TEST_F(EnvelopeTest, HeaderFileLineReader) {
    write_file(path("h"), "Subject: one\nX-Two: 2\n");
    ctx_->mm_option_file = std::fopen(path("h").c_str(), "r");
    ASSERT_NE(ctx_->mm_option_file, nullptr);
    bigvstring line{};
    EXPECT_EQ(mm_he_read_line(ctx_, &line), 9);
    EXPECT_EQ(std::string(line.body, line.length), "Subject: one");
    EXPECT_EQ(mm_he_read_line(ctx_, &line), 9);
    // The newline after the last line does not produce an extra empty line, and reading again past
    // the end gives 139 once more.
    EXPECT_EQ(mm_he_read_line(ctx_, &line), 139);
    EXPECT_EQ(mm_he_read_line(ctx_, &line), 139);
    std::fclose(ctx_->mm_option_file);
    // The context must not keep a pointer to the closed file when the fixture is taken down.
    ctx_->mm_option_file = nullptr;
}

TEST_F(EnvelopeTest, Backoff) {
    EXPECT_EQ(mm_determine_backoff(1, 3, nullptr), 3600u);
    EXPECT_EQ(mm_determine_backoff(1, 4, nullptr), 1800u);
    EXPECT_EQ(mm_determine_backoff(20, 0, nullptr), 57600u);

    mm_channel &c = tcp();
    time_vector &two = c.backoff[MM_NORMAL][1].delay;
    two.valid = 0;
    two.hour = 2;
    // A channel delay also serves the retries after its own slot: slot 1 belongs to retry 2, and
    // its 2 hours give 7200 seconds up to retry 8. Retry 1 comes before it and keeps the fixed
    // 3600.
    for (int retry = 2; retry <= 8; retry++)
        EXPECT_EQ(mm_determine_backoff(retry, 3, &c), 7200u) << retry;
    EXPECT_EQ(mm_determine_backoff(1, 3, &c), 3600u);
    // Other priorities keep the fixed schedule.
    EXPECT_EQ(mm_determine_backoff(2, 4, &c), 3600u);

    time_vector &one = c.backoff[MM_URGENT][0].delay;
    one.valid = 0;
    one.minute = 5;
    one.second = 7;
    // With slot 0 set, the urgent delay applies from the first retry: 5 * 60 + 7 = 307 seconds.
    for (int retry = 1; retry <= 8; retry++)
        EXPECT_EQ(mm_determine_backoff(retry, 4, &c), 307u) << retry;
}

} // namespace
} // namespace orve_test
