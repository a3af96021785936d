/* The mapping template scanner on one matched entry: substitutions, flag tests, actions,
 * formats with LDAP quoting in output and lookup texts, numbers, completion, failures, and
 * what read-back lookup results may and may not do. */
#include "core/lists.h"
#include "core/wild.h"
#include "mapping_fixture.h"
#include "rewrite/maptemplate.h"

#include <memory>
#include <string>

namespace {

using orve_test::letters;
using orve_test::matches;

struct run_result {
    std::string out; // "<fail>" when the template failed
    std::string flags;
    std::string numbers;
    after_action_types action;
};

// Matches `pattern` (mapping-file syntax) against `input` and runs `templ` on the match.
run_result run(const std::string &pattern, const std::string &templ, const std::string &input,
               const std::string &in_flags = "", mm_context *context = nullptr,
               int32_t match_count = 0) {
    match_wild_element el[256];
    int32_t pos = 0;
    EXPECT_TRUE(build_wild_pattern(pattern.data(), static_cast<int32_t>(pattern.size()), el, &pos,
                                   256, true, '$'));
    std::string lower = input;
    for (char &c : lower) c = static_cast<char>(lower_case(static_cast<unsigned char>(c)));
    auto L = std::make_unique<LOC_mmc_apply_mapping>();
    mm_char_set flags{};
    L->flags = &flags;
    for (char c : in_flags) mm_char_set_add(L->original_flags, static_cast<unsigned char>(c));
    L->context = context;
    L->match_count = match_count;
    EXPECT_TRUE(pattern_match_wild(el, 1, pos, lower.data(), static_cast<int32_t>(lower.size()),
                                   input.data(), 0, true, &L->wild_array_1))
        << pattern << " against " << input;
    L->itemplate = orve_test::vs(templ);
    L->after_action = after_exit;
    L->mode = modenormal;
    L->format = asis;
    L->state = L->previous_state = L->out_state = L->previous_out_state = innormal;
    process_pattern(L.get());
    dispose_vstringl_list(&L->wild_array_1);
    run_result r;
    r.out = L->new_target.length < 0 ? "<fail>"
                                     : std::string(L->new_target.body, L->new_target.length);
    r.flags = letters(flags);
    r.numbers = matches(flags);
    r.action = L->after_action;
    return r;
}

struct Case {
    const char *pattern, *templ, *input, *in_flags;
    const char *out, *flags, *numbers;
    after_action_types action;
};

TEST(MapTemplate, Metacharacters) {
    const Case cases[] = {
        {"*", "$Y", "abc", "", "", "Y", "0", after_exit},
        {"abc", "x$0y", "abc", "", "xy", "", "0", after_exit},
        {"*.*", "$1-$0", "Host.Example", "", "Example-Host", "", "0", after_exit},
        {"%%%%%%%%%%%%%", "$'12'", "abcdefghijklm", "", "m", "", "0", after_exit},
        {"%%", "$'1x'", "ab", "", "<fail>", "", "", after_exit},
        {"*", "$:A$Y", "a", "", "<fail>", "", "", after_exit},
        {"*", "$:A$Y", "a", "A", "", "Y", "0", after_exit},
        {"*", "$;A$Y", "a", "A", "<fail>", "", "", after_exit},
        {"*", "$Y$;A", "a", "A", "<fail>", "Y", "", after_exit},
        {"*", "a$ b$$c$Z", "x", "", "a b$c", "Z", "0", after_exit},
        {"*", "one$+1Etwo$Y", "x", "", "one", "", "0", after_exit},
        {"*", "$+1R", "x", "", "", "", "0", after_repeat},
        {"*", "$-1R", "x", "", "", "R", "0", after_exit},
        {"*", "$R", "x", "", "", "", "0", after_restart},
        {"*", "$r$+2P", "x", "", "", "", "0", after_repeat},
        {"*", "$C", "x", "", "", "", "0", after_continue},
        {"*", "$L$e", "x", "", "", "", "0", after_exit},
        {"*", "$l", "x", "", "", "", "0", after_loop},
        {"*", "$P$+3p$+7E", "x", "", "", "Pp", "0", after_exit},
        {"*", "$^$0$_$0$\\ABC", "MiXed", "", "MIXEDMiXedabc", "", "0", after_exit},
        {"*", "$=a b(c)\\d*", "x", "", "a%20b%5C%28c%5C%29%5C%5Cd%5C%2A", "", "0", after_exit},
        {"*", "$=%28$$&+,:;=?", "x", "", "%2528%24%26%2B%2C%3A%3B%3D%3F", "", "0", after_exit},
        {"*", "abc$", "x", "", "abc", "", "0", after_exit},
        {"*", "$|m;open", "x", "", "", "", "0", after_exit},
        {"*", "${", "x", "", "", "", "0", after_exit},
    };
    for (const Case &c : cases) {
        const run_result r = run(c.pattern, c.templ, c.input, c.in_flags);
        EXPECT_EQ(r.out, c.out) << c.templ;
        EXPECT_EQ(r.flags, c.flags) << c.templ;
        EXPECT_EQ(r.numbers, c.numbers) << c.templ;
        EXPECT_EQ(r.action, c.action) << c.templ;
    }
}

TEST(MapTemplate, ControlAndHighBytesQuoted) {
    EXPECT_EQ(run("*", std::string("$=\x01\x7f\xe9", 5), "x").out, "%01%7F%E9");
}

TEST(MapTemplate, ProtocolDelayNeedsAContext) {
    mm_context ctx{};
    ctx.mm_protocol_delay = 42;
    const run_result with = run("*", "d=$+1P;", "x", "", &ctx);
    EXPECT_EQ(with.out, "d=42;");
    EXPECT_EQ(with.numbers, "0");
    const run_result without = run("*", "d=$+1P;$Y", "x");
    EXPECT_EQ(without.out, "d=") << "the template stops at $+1P";
    EXPECT_EQ(without.flags, "");
    EXPECT_EQ(without.numbers, "") << "and completes without a match number";
}

TEST(MapTemplate, MatchNumbersStopAt32) {
    EXPECT_EQ(run("*", "", "x", "", nullptr, 32).numbers, "32");
    EXPECT_EQ(run("*", "", "x", "", nullptr, 33).numbers, "");
}

TEST(MapTemplate, UrlAndDomainLookupsNeedAContext) {
    const run_result no_ctx = run("*", "$]url[$}d,a{", "x");
    EXPECT_EQ(no_ctx.out, "url[d,a{") << "URL and domain lookups need a context";
    EXPECT_EQ(no_ctx.flags, "]}");
}

class MapTemplateNested : public orve_test::MappingTest {};

TEST_F(MapTemplateNested, LookupTextQuotingAndReadBack) {
    ASSERT_TRUE(load_mappings("ECHO\n  * $0$Y\n"
                              "NO\n  * $N\n"
                              "FLAGS\n  * $$N$$^up$$C$Y\n"
                              "OUTER\n  q*  $|echo;$=$0$_|\n"
                              "  f*  [$|flags;x|]\n"
                              "  n*  $|no;x|\n"
                              "  s*  $|noname|\n"
                              "  u*  $|undefined;x|\n"
                              "  e*  $|echo;$0|\n"
                              "  r*  $^$|echo;$0|\n"))
        << reply();
    mm_char_set f{};
    EXPECT_EQ(apply("outer", "q a(b)\\", &f), "%20a%5C28b%5C29%5C5C")
        << "lookup text quotes with one %";
    EXPECT_EQ(apply("outer", "f", &f), "[UP]");
    EXPECT_EQ(orve_test::letters(f), "N") << "read-back text sets flags and formats";
    EXPECT_EQ(apply("outer", "n", &f), "n") << "a mapping without Y fails the lookup";
    EXPECT_EQ(orve_test::matches(f), "");
    EXPECT_EQ(apply("outer", "s", &f), "s");
    EXPECT_EQ(apply("outer", "u", &f), "u");
    EXPECT_EQ(apply("outer", "r-x", &f), "-X") << "results read back take the format";
    // Outside text echoed by a nested mapping cannot open a lookup: the openers are flags.
    EXPECT_EQ(apply("outer", "e$[lib,sym,arg]$|no;x|${k}", &f), "lib,sym,arg]no;x|k}");
    EXPECT_EQ(orve_test::letters(f), "[{|");
    EXPECT_EQ(orve_test::matches(f), "0");
}

TEST_F(MapTemplateNested, RecursionIsBounded) {
    ASSERT_TRUE(load_mappings("SELF\n  * $|self;$0|$Y\n")) << reply();
    mm_char_set f{};
    EXPECT_EQ(apply("self", "x", &f), "x");
    EXPECT_EQ(orve_test::matches(f), "") << "the innermost call fails, and so every caller";
}

} // namespace
