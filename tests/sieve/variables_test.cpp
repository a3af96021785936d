// Tests of set (modifiers, names, disabled variables), the string test, debug's trace line and
// translate (with glibc iconv as the oracle of the conversions).
#include "action_fixture.h"

#include "charset/charset.h"
#include "charset/convmap.h"
#include "support/charset_tables.h"
#include "support/tailor_fixture.h"
#include "syntax/encoded_words.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <cstdlib>
#include <iconv.h>
#include <string>

namespace {

using orve_test::case_log;

// Every stand-in but debug's recording probe is replaced by the real case here.
class VariablesTest : public orve_test::ActionTest {
  protected:
    void SetUp() override {
        ActionTest::SetUp();
        orve_test::use_case("debug", orve_test::debug_case);
    }
    void TearDown() override {
        if (captured_ != nullptr) {
            // The output hook is put back before the file is closed, so no trace line can go to a
            // closed stream.
            os_environment.output_proc = saved_proc_;
            std::fclose(captured_);
            orve_test::captured_trace() = nullptr;
        }
        // Set only after load_charsets() has succeeded, so tests that never loaded charsets skip
        // this.
        if (charsets_) ch_end();
        ActionTest::TearDown();
    }
    // The text of the last debug call, or "error: " and the reason.
    std::string shown(const std::string &script) {
        // The log is emptied first, so its last entry can only come from this run; a script that
        // never reaches debug gives "none". substr(6) drops the six characters that precede the
        // text in each entry.
        case_log().clear();
        if (!run("require [\"variables\", \"relational\", \"regex\"];\n" + script)) return "error: " + reason();
        return case_log().empty() ? "none" : case_log().back().substr(6);
    }
    // An error in the condition comes back as shown() reports it, so a table can expect "T", "F"
    // or an error text.
    std::string cond(const std::string &test) {
        return shown("if " + test + " { debug \"T\"; } else { debug \"F\"; }");
    }
    // The real debug case (the build's, which the probe replaced).
    void real_debug() {
        const int32_t code = orve_test::code_of("debug");
        // saved_cases() pairs a code with the function it had before a replacement. An entry for
        // debug may hold the probe itself, so that one is passed over and the first other function
        // is installed.
        for (auto it = orve_test::saved_cases().begin(); it != orve_test::saved_cases().end(); ++it)
            if (it->first == code && it->second != orve_test::debug_case) {
                mm_set_sieve_case(code, it->second);
                return;
            }
        FAIL() << "no debug case registered";
    }
    // The hook is installed last, once the file is open and known to captured_trace(). If the file
    // cannot be opened, captured_ stays null and TearDown leaves the hook alone.
    void capture() {
        captured_ = std::fopen(path("trace.out").c_str(), "w+");
        ASSERT_NE(captured_, nullptr);
        // Without a buffer each write is in the file at once, so trace() can read it by path while
        // the stream is still open.
        setvbuf(captured_, nullptr, _IONBF, 0);
        orve_test::captured_trace() = captured_;
        saved_proc_ = os_environment.output_proc;
        os_environment.output_proc = orve_test::capture_proc;
    }
    std::string trace() { return orve_test::read_file(path("trace.out")); }
    void load_charsets() {
        // Any charset state loaded earlier is dropped and the environment variable cleared before
        // the new settings go in, so ch_init() works from the tables in this test's directory.
        ch_end();
        ch_environment = {};
        unsetenv("ORVE_CHARSET_DATA");
        use_tailor({"ORVE_TABLE=" + dir_ + "/", orve_test::copy_charset_tables(dir_),
                    "ORVE_CHARSET_DATA=" + path("charset.img"), "ORVE_TMP=" + dir_ + "/"});
        ASSERT_EQ(ch_init(), 9);
        charsets_ = true;
    }

    // Null means that no capture is running; saved_proc_ holds a usable value only while this is
    // set.
    FILE *captured_ = nullptr;
    decltype(os_environment.output_proc) saved_proc_ = nullptr;
    bool charsets_ = false;
};

TEST_F(VariablesTest, SetModifiersFollowTheRfcTable) {
    // Whole-string case is applied before first-letter case, whatever the order of the tags:
    // ":upperfirst :lower" turns "juMBlEd lETteRS" into "Jumbled letters". :length replaces the
    // value by its count, so "hello world!" gives 12. The last row finds "honorific" through
    // ${HONORIFIC}, so names ignore case.
    struct row {
        const char *mods, *value, *want;
    } rows[] = {
        {":length", "juMBlEd lETteRS", "15"},
        {":lower", "juMBlEd lETteRS", "jumbled letters"},
        {":upper", "juMBlEd lETteRS", "JUMBLED LETTERS"},
        {":upperfirst", "juMBlEd lETteRS", "JuMBlEd lETteRS"},
        {":lowerfirst", "JuMBlEd", "juMBlEd"},
        {":upperfirst :lower", "juMBlEd lETteRS", "Jumbled letters"},
        {":lower :upperfirst", "hello world", "Hello world"},
        {":upper :upperfirst", "hello world", "HELLO WORLD"},
        {":length", "", "0"},
        {":length :upper", "hello world!", "12"},
        {":comparator \"I;ASCII-CASEMAP\" :lower", "AB", "ab"},
        {"", "Dear ${HONORIFIC} ${last_name},", "Dear Mr Coyote,"},
    };
    for (const row &r : rows)
        EXPECT_EQ(shown("set \"honorific\" \"Mr\"; set \"last_name\" \"Coyote\";\nset " + std::string(r.mods) +
                        " \"v\" \"" + r.value + "\"; debug \"${v}\";"),
                  r.want)
            << r.mods << " " << r.value;
    // A long value keeps every node: :length counts them all.
    const std::string long_value(3000, 'x');
    // The value passes through a variable first, so the length is taken of the substituted text
    // and not of a literal in the script.
    EXPECT_EQ(shown("set \"a\" \"" + long_value + "\"; set :length \"n\" \"${a}\"; debug \"${n}\";"), "3000");
    // set returns 0 and replaces the old value.
    EXPECT_EQ(shown("set \"a\" \"1\"; set \"a\" \"2\"; debug \"${a}\";"), "2");
}

TEST_F(VariablesTest, SetFailures) {
    // :upper and :lower share one slot, :upperfirst and :lowerfirst another, so a clash is
    // reported within a pair only. "a.b" is a well-formed name in an unknown namespace and gets
    // its own message, while "a..b" and "a." are malformed.
    const std::pair<const char *, const char *> rows[] = {
        {"set :quotewildcard \"a\" \"b\";", "Unknown tag quotewildcard given to set"},
        {"set :upper :lower \"a\" \"b\";", "Multiple upper/lower arguments given to set"},
        {"set :upperfirst :lowerfirst \"a\" \"b\";", "Multiple upperfirst/lowerfirst arguments given to set"},
        {"set :length :length \"a\" \"b\";", "Multiple length arguments given to set"},
        {"set :comparator \"i;octet\" \"a\" \"b\";", "Unknown/unsupported comparator i;octet given to set"},
        {"set :comparator \"i;ascii-casemap\" :comparator \"i;ascii-casemap\" \"a\" \"b\";",
         "Multiple comparator arguments given to set"},
        {"set \"a.b\" \"c\";", "Unknown namespace specified in variable a.b"},
        {"set \"1abc\" \"c\";", "Variable argument to set must be alphanumeric"},
        {"set \"a..b\" \"c\";", "Variable argument to set must be alphanumeric"},
        {"set \"a.\" \"c\";", "Variable argument to set must be alphanumeric"},
        {"set \"a-b\" \"c\";", "Variable argument to set must be alphanumeric"},
        {"set \"a\" \"b\" \"c\";", "Too many arguments given to set"},
        {"set :upper \"a\";", "Too few arguments given to set"},
        {"set [\"a\", \"b\"] \"c\";", "Variable argument to set must be string"},
        {"set \"a\" [\"c\", \"d\"];", "Second set argument must be a string"},
    };
    for (const auto &[script, text] : rows) EXPECT_EQ(shown(script), std::string("error: ") + text) << script;
    // The name is taken as written: no substitution.
    EXPECT_EQ(shown("set \"n\" \"x\"; set \"${n}\" \"y\";"), "error: Substitutions not allowed in string");
}

TEST_F(VariablesTest, SetWithVariablesDisabled) {
    // The script is compiled while variables are still enabled, so the failure further down comes
    // from evaluation.
    ASSERT_TRUE(compile("require \"variables\"; set \"a\" \"b\";")) << reason();
    mm_wipe_eval_context(quick_);
    const int32_t size = quick_->scontext->vars_size;
    quick_->scontext->vars_size = 0;
    // Starts zeroed so that it can be disposed of after an evaluation that failed.
    sy_value r{};
    EXPECT_FALSE(mm_eval_quick(quick_, exp_, &r, &reason_));
    EXPECT_EQ(reason(), "Sieve variables have been disabled");
    sy_dispose_value(&r);
    // The real size goes back before TearDown, which works on the same context.
    quick_->scontext->vars_size = size;
}

TEST_F(VariablesTest, StringTest) {
    // state is not set, so the source is two spaces and cannot match. With "a pending b" the
    // spaces around ${state} let the word match at either end of the value too.
    EXPECT_EQ(cond("string :matches \" ${state} \" \"* pending *\""), "F");
    EXPECT_EQ(shown("set \"state\" \"a pending b\"; if string :matches \" ${state} \" \"* pending *\" "
                    "{ debug \"T\"; }"),
              "T");
    // The default comparator ignores case, and "i;octet" does not. The i;ascii-numeric row needs
    // number order, since "10" sorts before "9" as text. An empty list on either side gives false,
    // while an empty string is a value like any other.
    struct row {
        const char *test, *want;
    } rows[] = {
        {"string \"abc\" \"ABC\"", "T"},
        {"string :comparator \"I;ASCII-CASEMAP\" \"abc\" \"ABC\"", "T"},
        {"string :comparator \"i;octet\" \"abc\" \"ABC\"", "F"},
        {"string :contains [\"x\", \"hello\"] \"ell\"", "T"},
        {"string \"\" \"\"", "T"},        // an empty source still counts
        {"string \"abc\" []", "F"},       // no keys
        {"string [] \"abc\"", "F"},
        {"string :value \"gt\" :comparator \"i;ascii-numeric\" \"10\" \"9\"", "T"},
        {"string :regex \"abc\" \"^a.c$\"", "T"},
        {"string :count \"eq\" \"a\" \"1\"", "error: Unknown tag count given to string"},
        {"string :is :contains \"a\" \"a\"", "error: Multiple match arguments given to string"},
        {"string :comparator \"i;ascii-numeric\" :contains \"1\" \"1\"",
         "error: Incompatible match type and comparator given to string"},
        {"string :comparator \"x\" \"a\" \"a\"", "error: Unknown comparator x given to string"},
        {"string :is \"a\"", "error: Too few arguments given to string"},
        {"string \"a\" \"b\" \"c\"", "error: Too many arguments given to string"},
    };
    for (const row &r : rows) EXPECT_EQ(cond(r.test), r.want) << r.test;
}

TEST_F(VariablesTest, DebugWritesItsLineOnlyWhileTracing) {
    // From here the probe no longer fills case_log(), so results are read from the trace file and
    // not through shown().
    real_debug();
    capture();
    ctx_->mm_context_debug = 1;
    EXPECT_TRUE(run("debug \"quiet\";")) << reason();
    EXPECT_EQ(trace().find("Filter debug"), std::string::npos);
    ctx_->mm_context_debug = 2;
    EXPECT_TRUE(run("debug [\"a\", \"b\"]; debug \"text\"; debug 42;")) << reason();
    // Lists are written in braces with quoted elements, while strings and numbers are written
    // bare.
    const std::string t = trace();
    EXPECT_NE(t.find("Filter debug: {\"a\", \"b\"}\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Filter debug: text\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Filter debug: 42\n"), std::string::npos) << t;
    // The line stays within 1024 bytes however long the value.
    EXPECT_TRUE(run("debug \"" + std::string(5000, 'q') + "\";")) << reason();
    const std::string t2 = trace();
    // The file still holds the lines of the earlier runs, so the search goes backwards. The length
    // is counted from the label to the line feed; if the line feed were missing, end would be npos
    // and the check below would fail.
    const size_t at = t2.rfind("Filter debug: q");
    ASSERT_NE(at, std::string::npos);
    const size_t end = t2.find('\n', at);
    EXPECT_LE(end - at, 1024u);
}

TEST_F(VariablesTest, DebugReturnsItsValueOrZero) {
    real_debug();
    capture();
    // Evaluates the script directly because the value itself is wanted, which run() does not hand
    // back. The first letter gives the type, so the number 0 ("n0") and the string "0" ("s0") stay
    // apart.
    auto result = [&](const std::string &script) {
        EXPECT_TRUE(compile(script)) << reason();
        mm_wipe_eval_context(quick_);
        sy_value r{};
        EXPECT_TRUE(mm_eval_quick(quick_, exp_, &r, &reason_)) << reason();
        std::string out = r.tvalue == sy_numbop ? "n" + std::to_string(r.u.nvalue)
                          : r.tvalue == sy_listop ? "list" : "s" + orve_test::value_text(r);
        sy_dispose_value(&r);
        return out;
    };
    ctx_->mm_context_debug = 0;
    // Not evaluated while tracing is off: the failing reference is never reached.
    EXPECT_EQ(result("require \"variables\"; debug \"${x.y}\""), "n0");
    ctx_->mm_context_debug = 3;
    EXPECT_EQ(result("debug \"abc\""), "sabc");
    EXPECT_EQ(result("debug [\"a\", \"b\"]"), "list");
}

std::string iconv_convert(const std::string &text, const char *from, const char *to, bool *ok) {
    iconv_t cd = iconv_open(to, from);
    *ok = cd != reinterpret_cast<iconv_t>(-1);
    if (!*ok) return "";
    // Four bytes for each input byte, plus some room to spare, is more than the conversions here
    // need: Latin-1 to UTF-8 at most doubles the size. The unused tail is cut off at the end.
    std::string out(text.size() * 4 + 16, '\0');
    char *in = const_cast<char *>(text.data());
    size_t inleft = text.size(), outleft = out.size();
    char *o = out.data();
    *ok = iconv(cd, &in, &inleft, &o, &outleft) != static_cast<size_t>(-1);
    iconv_close(cd);
    out.resize(out.size() - outleft);
    return out;
}

TEST_F(VariablesTest, TranslateArgumentsAndTheMapCache) {
    load_charsets();
    // An empty source name has its own message, while an empty destination is reported as an
    // invalid name, with nothing after the last space.
    const std::pair<const char *, const char *> rows[] = {
        {"translate(\"x\", \"\", \"UTF-8\")", "Source charset name cannot be blank"},
        {"translate(\"x\", \"NO-SUCH\", \"UTF-8\")", "Invalid source charset name NO-SUCH"},
        {"translate(\"x\", \"ISO-8859-1\", \"\")", "Invalid destination charset name "},
        {"translate(\"x\", \"ISO-8859-1\", \"NOPE\")", "Invalid destination charset name NOPE"},
        {"translate(\"x\", [\"a\", \"b\"], \"UTF-8\")", "Source charset name must be a string"},
        {"translate(\"x\", \"UTF-8\", [\"a\", \"b\"])", "Destination charset name must be a string"},
    };
    for (const auto &[script, text] : rows) EXPECT_EQ(shown("debug " + std::string(script) + ";"),
                                                      std::string("error: ") + text)
        << script;
    // Ten bytes convert whole (no break was ever asked for).
    EXPECT_EQ(shown("debug translate(\"0123456789\", \"ISO-8859-1\", \"UTF-8\");"), "0123456789");
    ASSERT_NE(ctx_->mm_charset_map, nullptr);
    // The context keeps one map together with the numbers of the two charsets it was built for.
    // The checks below tell a reused map from a rebuilt one.
    ch_map *map = ctx_->mm_charset_map->map;
    const int32_t src = ctx_->mm_charset_map->srccs, dst = ctx_->mm_charset_map->dstcs;
    EXPECT_GT(src, 0);
    EXPECT_GT(dst, 0);
    // The same pair again: the map is not built again (a changed converter would be reset).
    const auto converter = map->converter;
    map->reason.length = 0;
    // A mark that a rebuild would not leave in place. The next call says "latin1" and not
    // "ISO-8859-1", so the match has to be on the charset number and not on the name as written.
    orve::cs_sets(&map->reason, "marker");
    EXPECT_EQ(shown("debug translate(\"abc\", \"latin1\", \"UTF-8\");"), "abc");
    EXPECT_EQ(ctx_->mm_charset_map->map, map);
    EXPECT_EQ(map->converter, converter);
    EXPECT_EQ(orve_test::str(map->reason), "marker");
    // A pair that cannot be built (the test tables hold no JIS X 0208) leaves the cache
    // unbuilt, and the next call builds again.
    EXPECT_EQ(shown("debug translate(\"abc\", \"ISO-2022-JP\", \"UTF-8\");"),
              "error: Cannot build translation map for these charsets: jis0208.txt not loaded into charset "
              "configuration");
    // Both numbers go to -2, which equals no real charset (those above were greater than 0), so a
    // half-built map cannot be taken for a match.
    EXPECT_EQ(ctx_->mm_charset_map->srccs, -2);
    EXPECT_EQ(ctx_->mm_charset_map->dstcs, -2);
    EXPECT_EQ(shown("debug translate(\"abc\", \"latin1\", \"UTF-8\");"), "abc");
    EXPECT_EQ(ctx_->mm_charset_map->srccs, src);
}

TEST_F(VariablesTest, TranslateAgainstIconvNeverCuts) {
    load_charsets();
    // Bytes run from 0xC0 to 0xFE and start over. None is a quote, backslash or dollar sign, so
    // the text can stand in a script unescaped, and each takes two bytes in UTF-8.
    auto latin = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += static_cast<char>(0xC0 + i % 0x3F);
        return s;
    };
    bool ok = false;
    // A string grows as it needs: 2,000 Latin-1 letters become 4,000 bytes of UTF-8.
    const std::string text = latin(2000);
    const std::string want = iconv_convert(text, "ISO-8859-1", "UTF-8", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(shown("set \"t\" \"" + text + "\"; debug translate(\"${t}\", \"ISO-8859-1\", \"UTF-8\");"), want);
    // Pieces end only between characters: 700 two-byte UTF-8 letters to Latin-1.
    std::string utf8;
    // Two-byte, two-byte and one-byte characters take turns: 467 * 2 + 233 = 1,167 bytes for 700
    // characters. The uneven widths move the character boundaries about, so a cut at a fixed byte
    // count would be likely to split one.
    for (int i = 0; i < 700; ++i) utf8 += i % 3 == 0 ? "\xC3\xA9" : i % 3 == 1 ? "\xC3\x9F" : "a";
    const std::string back = iconv_convert(utf8, "UTF-8", "ISO-8859-1", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(shown("set \"t\" \"" + utf8 + "\"; debug translate(\"${t}\", \"UTF-8\", \"ISO-8859-1\");"), back);
    // List elements: 500 bytes fit their 1024 after conversion, 900 do not and fail whole.
    const std::string five = latin(500), nine = latin(900);
    // Both branches of the script call debug, so after a successful run the log has an entry to
    // read.
    auto in_list = [&](const std::string &s) {
        case_log().clear();
        const bool r = run("require \"variables\"; set \"t\" \"" + s +
                           "\"; set \"u\" \"${t}\"; if string :is translate([\"${t}\", \"x\"], \"ISO-8859-1\", \"UTF-8\") "
                           "\"" + iconv_convert(s, "ISO-8859-1", "UTF-8", &ok) + "\" { debug \"T\"; } else { debug \"F\"; }");
        return r ? case_log().back().substr(6) : "error: " + reason();
    };
    // 500 letters become 1,000 bytes, within the limit of 1,024; 900 become 1,800, and the call
    // fails instead of storing a shortened element.
    EXPECT_EQ(in_list(five), "T");
    EXPECT_EQ(in_list(nine), "error: String too long to store in list element");
}

TEST_F(VariablesTest, TranslateIso2022KanjiRunWhole) {
    // The JIS tables that ISO-2022-JP needs, written from glibc iconv (tests/fixtures/charset_cjk).
    for (const char *table : {"jis0208.txt", "jis0212.txt"}) {
        std::ifstream in(std::string(ORVE_FIXTURES) + "/charset_cjk/" + table, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        orve_test::write_file(path(table), text.str());
    }
    load_charsets();
    // 500 kanji (1,000 bytes) in one shift: no break is allowed inside it.
    std::string jis = "\x1B$B";
    // The escape before this loop switches to JIS X 0208 and the one after it back to ASCII. The
    // "$" in the first is followed by "B" and not by "{", so the script does not take it for a
    // variable.
    for (int i = 0; i < 500; ++i) {
        // For 500 characters i / 94 goes up to 5, so the lead byte runs from 0x30 to 0x35. The
        // second byte runs from 0x25 to 0x5B, just above the dollar sign (0x24) and just below the
        // backslash (0x5C).
        jis += static_cast<char>(0x30 + (i / 94) % 16);
        jis += static_cast<char>(0x25 + i % 55); // no quote, backslash or dollar sign in the script
    }
    jis += "\x1B(B";
    bool ok = false;
    const std::string want = iconv_convert(jis, "ISO-2022-JP", "UTF-8", &ok);
    ASSERT_TRUE(ok);
    const std::string got = shown("set \"t\" \"" + jis + "\"; debug translate(\"${t}\", \"ISO-2022-JP\", \"UTF-8\");");
    // Only a map that could not be built skips the test. Another error, such as one from cutting
    // the run in two, falls through to the comparison and fails there.
    if (got.rfind("error: Cannot build translation map", 0) == 0)
        GTEST_SKIP() << "the test charset tables cannot build an ISO-2022-JP map: " << got;
    EXPECT_EQ(got, want);
}

} // namespace
