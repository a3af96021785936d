/* rules_test.cpp - the two rule interpreters: lookup order and limits, the channel check,
 * operators of both directions with their failure texts, calls to mappings and user routines,
 * and the drivers' routes, interpretations and fallbacks. Rules live in real database files.
 */
#include "convert_fixture.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>

namespace x400_test {
namespace {

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The lookup keys of a trace, in order.
std::vector<std::string> keys_of(const std::string &trace) {
    std::vector<std::string> out;
    const std::string mark = "Looking up \"";
    for (size_t at = trace.find(mark); at != std::string::npos; at = trace.find(mark, at + 1)) {
        const size_t start = at + mark.size();
        // The key ends at a quote followed by a newline, so a quote inside the key does not cut it
        // short.
        out.push_back(trace.substr(start, trace.find("\"\n", start) - start));
    }
    return out;
}

TEST_F(ConvertTest, DomainLookupsGoFromTheMostSpecificKeyToTheFallbackBehindTheTag) {
    rules(to_x400_database, {{"$I", "$Tt-"}, {"t-$H", "/C=US/"}, {"t-$U", "$S"}});
    capture_trace();
    options o;
    o.debug = true;
    const to_result r = to_x400("smith@mail.x.y", o);
    EXPECT_TRUE(r.ok);
    std::vector<std::string> keys = keys_of(trace_text());
    // The first eight keys are compared below, and begin() + 8 is valid only in a vector that
    // long.
    ASSERT_GE(keys.size(), 8u) << trace_text();
    // Each step gives up one more label from the left and tries the stars before the bare suffix:
    // t-*.x.y, then t-.x.y. The only domain rule present is the one at t-$H, so the search runs
    // through to its end.
    const std::vector<std::string> want = {"$I",     "t-mail.x.y", "t-*.x.y", "t-.x.y",
                                           "t-*.*.y", "t-.y",      "t-*.*.*", "t-$H"};
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 8), want);
}

TEST_F(ConvertTest, AtMost128TemplatesOfOneKeyAreTried) {
    rule_list r;
    // That is two templates more than the limit. Each one tried fails with $F, so the number of
    // failure texts is the number of templates tried.
    for (int i = 0; i < 130; ++i) r.emplace_back("$I", "$F");
    rules(to_x400_database, r);
    capture_trace();
    options o;
    o.debug = true;
    to_x400("a@b", o);
    EXPECT_EQ(count_of(trace_text(), " [Failure forced with $F]"), 128u);
}

TEST_F(ConvertTest, AKeyThatWouldBeCutIsNotFound) {
    // 250 characters of tag and a 10-character domain: cut at 256 it would be the short key.
    const std::string tag(250, 't');
    const std::string cut = tag + "abc.ex";
    // Tag and domain make 261 characters, and the second rule sits at exactly their first 256. A
    // lookup with a shortened key would find it and give O=Wrong, so a refusal without pairs shows
    // that the long key was not cut.
    rules(to_x400_database, {{"$I", "$T" + tag}, {cut, "/O=Wrong/"}, {tag + "$U", "$S"}});
    const to_result r = to_x400("u@abc.example");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.pairs.empty());
}

struct channel_row {
    const char *channel, *templ;
    bool ok;
};

TEST_F(ConvertTest, ChannelPatternsStepThroughTheStatusTable) {
    // $M wants the channel to match the pattern and $R wants it not to, so tcp_local passes the
    // first and x400 the second. An empty channel name passes both.
    const channel_row rows[] = {
        {"tcp_local", "$M*tcp*$A/O=X/", true}, {"x400", "$M*tcp*$A/O=X/", false},
        {"", "$M*tcp*$A/O=X/", true},          {"tcp_local", "$R*tcp*$A/O=X/", false},
        {"x400", "$R*tcp*$A/O=X/", true},      {"", "$R*tcp*$A/O=X/", true},
    };
    for (const channel_row &c : rows) {
        rules(to_x400_database, {{"$I", "$Y"}, {"b", c.templ}, {"$U", "$S"}});
        x400_set_channel_name(c.channel);
        capture_trace();
        options o;
        o.debug = true;
        const to_result r = to_x400("a@b", o);
        EXPECT_EQ(r.ok, c.ok) << c.channel << " " << c.templ;
        if (c.ok) {
            EXPECT_EQ(r.pairs, std::vector<std::string>{"O=X"}) << c.channel << c.templ;
        } else {
            // The trace text shows that the channel check refused the rule and not some other
            // step.
            EXPECT_NE(trace_text().find(" [Rewrite failed due to channel mismatch]\n"),
                      std::string::npos);
        }
    }
}

struct op_row {
    const char *templ, *mbox;
    bool ok;
    std::vector<std::string> pairs; // of the whole conversion, sorted
    const char *failure;            // the trace text of a failing template
    const char *key = "$H";
};

// Each row's template is the rule of the domain fallback of mail.x.y (or of .x.y); the $I rule
// turns the local-part interpretations off and the $U rule accepts any local part.
TEST_F(ConvertTest, OperatorsOfTheRfc822Direction) {
    // The domain is mail.x.y, so $0! gives its last label, y, and $3! lies past its three labels.
    // An unclosed ${ or $[[ fails because the template ends inside the call, and $K and $( fail
    // because the address has no personal name or comment.
    const op_row rows[] = {
        {"/C=US/ADMD=X/O=$U/", "smith", true, {"C=US", "ADMD=X", "O=smith"}, nullptr},
        {"/O=$+$U$-/", "a/b", true, {"O=a/b"}, nullptr},
        {"/O=$1&/", "u", true, {"O=x"}, nullptr},
        {"/O=$0!/", "u", true, {"O=y"}, nullptr},
        {"/O=$3!/", "u", false, {}, " [Failed; requested $! entry does not exist]"},
        {"/O=$&x/", "u", false, {}, " [Failed; bad argument to $&]"},
        {"/O=$1*/", "u", true, {"O=x"}, nullptr, ".x.y"},
        {"/O=$0#/", "u", true, {"O=y"}, nullptr, ".x.y"},
        {"$F", "u", false, {}, " [Failure forced with $F]"},
        {"/O=A/$", "u", false, {}, " [Scan terminal state illegal]"},
        {"${map", "u", false, {}, " [Mapping terminal insert state illegal]"},
        {"$[[lib,f,a", "u", false, {}, " [User routine terminal insert state illegal]"},
        {"$1000001^", "u", false, {}, " [Failed; number too large]"},
        {"$^x", "u", false, {}, " [Failed; bad argument to $^]"},
        {"$[Q", "u", false, {}, " [Failed; bogus flag in $[]"},
        {"$]Q", "u", false, {}, " [Failed; bogus flag in $]]"},
        {"/O=$K/", "u", false, {}, " [Failed; no personal name]"},
        {"/O=$(/", "u", false, {}, " [Failed; no comment string]"},
        {"$G", "u", false, {}, " [Failed; $G and not backward]"},
        {"$Z", "u", false, {}, " [Failed; $Z and envelope]"},
        {"$V$S$J/O=Z/", "u", true, {"O=Z"}, nullptr},
        {"/O", "u", false, {}, " [Failed; invalid AVPL addition]"},
        {"$[Oabc", "u", false, {}, " [Failed; invalid AVPL addition]"},
        {"${,x}", "u", false, {}, " [Failed; no mapping name specified]"},
        {"${m}", "u", false, {}, " [Failed; no mapping argument specified]"},
        {"$[[,f,a]", "u", false, {}, " [Failed, cannot extract filename from \",f,a\"]"},
        {"$[[lib,,a]", "u", false, {}, " [Failed, cannot extract symbol from \"lib,,a\"]"},
        // Each text names the piece that is missing.
        {"$[[]", "u", false, {}, " [Failed, cannot extract filename from \"\"]"},
        {"$[[lib]", "u", false, {}, " [Failed, cannot extract symbol from \"lib\"]"},
        {"$[[lib,]", "u", false, {}, " [Failed, cannot extract symbol from \"lib,\"]"},
        {"$[[lib,func]", "u", false, {}, " [Failed, cannot extract argument from \"lib,func\"]"},
        {"$[[lib,func,]", "u", false, {}, " [Failed, cannot extract argument from \"lib,func,\"]"},
    };
    for (const op_row &r : rows) {
        rules(to_x400_database, {{"$I", "$Y"}, {r.key, r.templ}, {"$U", "$S"}});
        capture_trace();
        options o;
        o.debug = true;
        const to_result t = to_x400(std::string(r.mbox) + "@mail.x.y", o);
        const std::string trace = trace_text();
        EXPECT_EQ(t.ok, r.ok) << r.templ << "\n" << trace;
        if (r.ok) {
            std::vector<std::string> want = r.pairs;
            EXPECT_EQ(t.pairs, want) << r.templ;
        }
        if (r.failure) { EXPECT_NE(trace.find(r.failure), std::string::npos) << r.templ << "\n" << trace; }
    }
}

TEST_F(ConvertTest, PrecedenceDefaultsAndAFailedTemplateLeaveNoTrace) {
    rules(to_x400_database, {{"$I", "$Y"}, {"a.example", "$3^/O=A/$5^/OU=B/"}, {"$U", "$S"}});
    {
        // The converter is called directly here because the pairs of to_result are plain strings
        // without a precedence.
        bigvstring b;
        biginitstrings(&b, "u@a.example");
        ap_address_list *l = ap_parse(&b, nullptr);
        ap_mailbox *m = ap_addr_list_ref_to_mbox_first(l);
        AVPL avpl = nullptr;
        x400_misc_flags f = 0;
        vstring none = vs("");
        ASSERT_TRUE(x400_822_to_avpl(&m, nullptr, &avpl, &f, KEY_FIRST, KEY_LAST, KEYS,
                                     UNKNOWN_STEM, to_x400_database, true, false, false, false,
                                     false, &none, &none, nullptr));
        std::vector<std::pair<std::string, int32_t>> got;
        for (const row &r : rows(avpl)) got.emplace_back(r.value, r.precedence);
        // $3^ applies to the pairs after it until $5^ replaces it, so O=A gets 3 and OU=B gets 5.
        EXPECT_EQ(got, (std::vector<std::pair<std::string, int32_t>>{{"A", 3}, {"B", 5}}));
        x400_disp_avpl(&avpl);
        ap_dispose_address_list(l);
    }
    // Defaults fill only what is missing; a main pair of the same rank wins.
    rules(to_x400_database, {{"$I", "$Y"}, {"b.example", "$[O/C=US/ADMD=D/$]O/C=FR/"}, {"$U", "$S"}});
    // C=US from the defaults gives way to C=FR, while ADMD=D has no rival and stays.
    EXPECT_EQ(to_x400("u@b.example").pairs, (std::vector<std::string>{"C=FR", "ADMD=D"}));
    // The first template fails after adding a pair and a tag; the second is used alone.
    rules(to_x400_database,
          {{"$I", "$Y"}, {"c.example", "/O=First/$Tzz$F"}, {"c.example", "/O=X/"}, {"$U", "$S"}});
    // The tag zz must go with the failed template: if it stayed, the local part would be looked up
    // under zz$U, which has no rule.
    EXPECT_EQ(to_x400("u@c.example").pairs, std::vector<std::string>{"O=X"});
    // $[0 and $]1 reach the caller's flags.
    rules(to_x400_database, {{"$I", "$Y"}, {"d.example", "$[0$]1/O=X/"}, {"$U", "$S"}});
    options o;
    o.flags = 2;
    // The flags start at 2; $[0 sets bit 0 and $]1 clears bit 1, which leaves 1.
    EXPECT_EQ(to_x400("u@d.example", o).flags, 1u);
}

std::string last_mflags;

// Knows the single mapping name map and returns 0, a failure, for others. The input smith gives
// /O=Y/, which tells a mapped value from one passed through; other input is wrapped as the O
// value. The flags are noted before the name is checked, so a refused call records them too.
int test_mapping(const vstring *name, const vstring *input, vstring *result, const char *mflags) {
    last_mflags = mflags;
    const std::string n = str(*name), in = str(*input);
    if (n != "map") return 0;
    const std::string text = in == "smith" ? std::string("/O=Y/") : "/O=" + in + "/";
    initstring(result, text.data(), static_cast<int32_t>(text.size()));
    return 1;
}

TEST_F(ConvertTest, MappingResultsAreScannedAsTemplateText) {
    // The first letter is R for backward and F otherwise, the second E for envelope and B
    // otherwise.
    struct {
        bool backward, envelope;
        const char *flags;
    } rows[] = {{false, false, "FB"}, {true, true, "RE"}, {false, true, "FE"}};
    rules(to_x400_database, {{"$I", "$Y"}, {"m.example", "${map,$U}"}, {"$U", "$S"}});
    for (const auto &r : rows) {
        options o;
        o.mapping = test_mapping;
        o.backward = r.backward;
        o.envelope = r.envelope;
        // Cleared for each row, so that the flags of the row before cannot pass for a call that
        // was not made.
        last_mflags.clear();
        const to_result t = to_x400("smith@m.example", o);
        EXPECT_TRUE(t.ok);
        EXPECT_EQ(t.pairs, std::vector<std::string>{"O=Y"});
        EXPECT_EQ(last_mflags, r.flags);
    }
    // The result is template text at the place of the call: the rest of the template follows.
    rules(to_x400_database, {{"$I", "$Y"}, {"m.example", "${map,$U}OU=B/"}, {"$U", "$S"}});
    options o;
    o.mapping = test_mapping;
    // The mapping result ends in a slash, so /O=jones/ and the OU=B/ behind the call join into two
    // pairs.
    EXPECT_EQ(to_x400("jones@m.example", o).pairs, (std::vector<std::string>{"O=jones", "OU=B"}));
    // A mapping that fails (or none at all) fails the template.
    rules(to_x400_database, {{"$I", "$Y"}, {"m.example", "${other,$U}"}, {"$U", "$S"}});
    EXPECT_FALSE(to_x400("jones@m.example", o).ok);
    o.mapping = nullptr;
    EXPECT_FALSE(to_x400("jones@m.example", o).ok);
}

} // namespace
} // namespace x400_test

namespace x400_test {
namespace {

TEST_F(ConvertTest, UserRoutinesAreFoundThroughTheTailorFile) {
    // The templates name X400_TEST_ROUTINES and not a path; its entry here leads from that name to
    // the file with the routines.
    write_tailor({"ORVE_DB_TMP=" + path("dbtmp/"), "ORVE_TO_X400_DATABASE=" + path("to"),
                  "ORVE_FROM_X400_DATABASE=" + path("from"),
                  std::string("X400_TEST_ROUTINES=") + ORVE_X400_USER_ROUTINE});
    drop_tailor();
    // The routine's argument runs from the second comma to the closing bracket, commas included,
    // so a,b arrives whole. For the symbol that does not exist, the compared text stops before the
    // error itself, whose wording is left open.
    struct {
        const char *templ;
        bool ok;
        const char *pair, *failure;
    } rows[] = {
        {"$[[X400_TEST_ROUTINES,x400_test_org,a,b]", true, "O=a,b", nullptr},
        {"$[[X400_TEST_ROUTINES,x400_test_false,a]", false, nullptr,
         " [Failed, user routine returned FALSE]"},
        // A length past the buffer is not believed: nothing is read beyond it.
        {"$[[X400_TEST_ROUTINES,x400_test_overlong,a]", false, nullptr,
         " [Failed, user routine returned FALSE]"},
        {"$[[X400_TEST_ROUTINES,no_such_symbol,a]", false, nullptr,
         " [Failed; routine not found, error: "},
    };
    for (const auto &r : rows) {
        rules(to_x400_database, {{"$I", "$Y"}, {"r.example", r.templ}, {"$U", "$S"}});
        capture_trace();
        options o;
        o.debug = true;
        const to_result t = to_x400("u@r.example", o);
        EXPECT_EQ(t.ok, r.ok) << r.templ << "\n" << trace_text();
        if (r.pair) { EXPECT_EQ(t.pairs, std::vector<std::string>{r.pair}); }
        if (r.failure) { EXPECT_NE(trace_text().find(r.failure), std::string::npos) << trace_text(); }
    }
}

} // namespace
} // namespace x400_test
