/* template_run_test.cpp - template output: dropped lines, base64 for unsafe values, folding at
 * 76 columns, list lines, call lines, and a round trip through Python's reading of the
 * directory-interchange rules (RFC 2849: unfold, then decode "::" values). */
#include "expr/base64_double.h"
#include "expr/runtime_fixture.h"
#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

using namespace orve_test;

namespace {

// Runs scripts that end in a template and compares the text they write, from single lines to
// folded, encoded and multiplied ones. tmpl builds the source, a runner executes it, and errors
// come back as text starting with "error". Values that cannot stand plainly go through an encode
// routine that is process-wide state, so the fixture installs the test encoder before a test and
// removes it afterwards, also for tests that replace it. The last test hands the output to Python
// as an independent reader.
class TemplateRun : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        sy_set_encode_routine(base64_double);
    }
    void TearDown() override {
        sy_set_encode_routine(nullptr);
        TempDirTest::TearDown();
    }
};

// Puts the statements in front of the template word and closes the template, so the lines passed
// in must end in a line feed. For example, tmpl("n = 5;", "'n'\n") gives "n = 5;
// template\n'n'\nendtemplate".
std::string tmpl(const std::string &prefix, const std::string &lines) {
    return prefix + " template\n" + lines + "endtemplate";
}

// Other tests build their expected text with base64_of, so the encoder is first checked by itself.
// The lengths 0 to 6 cover both padding forms and none.
TEST(TemplateBase64Double, Rfc4648Vectors) {
    const std::pair<const char *, const char *> vectors[] = {{"", ""},
                                                             {"f", "Zg=="},
                                                             {"fo", "Zm8="},
                                                             {"foo", "Zm9v"},
                                                             {"foob", "Zm9vYg=="},
                                                             {"fooba", "Zm9vYmE="},
                                                             {"foobar", "Zm9vYmFy"}};
    for (const auto &[in, out] : vectors) EXPECT_EQ(base64_of(in), out);
}

TEST_F(TemplateRun, LinesValuesAndEncoding) {
    runner r;
    // An unset variable drops its line only.
    EXPECT_EQ(r.run(tmpl("", "a: 'unset'\nb: c\n")), "b: c\r\n");
    // A value with a byte from 128 up: "::" and base64 of the value.
    EXPECT_EQ(r.run(tmpl("x = \"caf\" + chr(233);", "cn: 'x'\n")),
              "cn:: " + base64_of("caf\xe9") + "\r\n");
    // Values starting with a blank, ":" or "<" are encoded; plain ones keep one blank.
    EXPECT_EQ(r.run(tmpl("v = \" y\"; w = \":x\"; u = \"<z\"; p = \"plain\";",
                         "a: 'v'\nb: 'w'\nc: 'u'\nd: 'p'\n")),
              "a:: IHk=\r\nb:: Ong=\r\nc:: PHo=\r\nd: plain\r\n");
    // A line without a colon is written as it is; a literal quote is doubled in the source.
    EXPECT_EQ(r.run(tmpl("n = 5;", "it''s 'n' o''clock   \n")), "it's 5 o'clock\r\n");
    // A tag is written before the line.
    EXPECT_EQ(r.run(tmpl("t = \"v\"; settag(t, \"+\");", "k: 't'\n")), "+k: v\r\n");
}

TEST_F(TemplateRun, FoldsAt76Columns) {
    runner r;
    std::string hundred;
    for (int k = 0; k < 100; ++k) hundred += static_cast<char>('a' + k % 26);
    // The line holds just the 100 characters: 76 stay on the first output line, and the other 24
    // follow on a continuation that starts with one blank.
    std::string out = r.run(tmpl("l = \"" + hundred + "\";", "'l'\n"));
    EXPECT_EQ(out, hundred.substr(0, 76) + "\r\n " + hundred.substr(76) + "\r\n");
}

TEST_F(TemplateRun, ListLinesMultiply) {
    runner r;
    EXPECT_EQ(r.run(tmpl("m = (\"a\", \"b\");", "mail: 'm'\n")), "mail: a\r\nmail: b\r\n");
    // With two lists in one line, the leftmost varies slowest: "a" is paired with "x" and "y"
    // before "b" is.
    EXPECT_EQ(r.run(tmpl("p = (\"a\", \"b\"); q = (\"x\", \"y\");", "'p'-'q'\n")),
              "a-x\r\na-y\r\nb-x\r\nb-y\r\n");
    // An empty list yields no line at all, just as an unset variable does, and the next line is
    // still written.
    EXPECT_EQ(r.run(tmpl("e = ();", "none: 'e'\nafter\n")), "after\r\n");
}

// An evaluation routine that records call lines and passes other functions on to sy_eval_function.
// The names are static because the routine is a static function with no object to keep them in, so
// a test has to clear them before it runs.
struct call_log {
    static std::vector<std::string> names;
    static int32_t routine(void *context, sy_function_operations fop, const vstring *name,
                           int32_t fref, int32_t argc, sy_fparams *fp, intptr_t store,
                           sy_value *result, vstring *reason) {
        // A call line arrives as a function name without arguments: the whole expanded line is the
        // name, such as "cb:x!".
        if (fref == 0 && argc == 0 && str(*name).rfind("cb:", 0) == 0) {
            names.push_back(str(*name));
            orve::expr::set_integer(result, 1);
            // The status 7 for "cb:bad" is one the template code does not accept, which provokes
            // the internal error checked below.
            return str(*name) == "cb:bad" ? 7 : 1;
        }
        return sy_eval_function(context, fop, name, fref, argc, fp, store, result, reason);
    }
};
std::vector<std::string> call_log::names;

TEST_F(TemplateRun, CallLinesHandTextsToTheCallback) {
    runner r;
    r.routine = call_log::routine;
    call_log::names.clear();
    // The backquote makes this a call line: its text goes to the routine once for each list
    // element and adds nothing to the output, so only the "kept" line appears.
    EXPECT_EQ(r.run(tmpl("l = (\"x\", \"y\");", "cb:`l'!\nkept: 1\n")), "kept: 1\r\n");
    EXPECT_EQ(call_log::names, (std::vector<std::string>{"cb:x!", "cb:y!"}));
    EXPECT_EQ(r.run(tmpl("s = \"bad\";", "cb:`s'\n")),
              "error: Internal error: Illegal  template error value");
}

TEST_F(TemplateRun, EncoderMissingOrFailing) {
    runner r;
    // chr(200) is a byte that needs encoding, so the missing routine is noticed. A routine that
    // returns a failure, as the next one does, gives the same message.
    sy_set_encode_routine(nullptr);
    EXPECT_EQ(r.run(tmpl("x = chr(200);", "a: 'x'\n")),
              "error: Internal error in encode_bigvstring");
    sy_set_encode_routine([](const bigvstring *, bool, bool, sy_encoder_state *,
                             sy_writeline_routine, void *) -> int32_t { return 0x80 | 44; });
    EXPECT_EQ(r.run(tmpl("x = chr(200);", "a: 'x'\n")),
              "error: Internal error in encode_bigvstring");
    sy_set_encode_routine(base64_double);
    // The value of 60 characters fits the limit of 100 by itself, but a line with "a: " and CR LF
    // takes 65, so the second line would bring the output to 130. The limit outlives the runner
    // and is therefore put back below.
    sy_set_limits(SY_LIMIT_STRING, 100);
    EXPECT_EQ(r.run(tmpl("x = repl(\"a\", 60);", "a: 'x'\nb: 'x'\n")),
              "error: Resultant string is too long");
    sy_set_limits(SY_LIMIT_STRING, SY_DEFAULT_MAX_STRING);
}

// Python unfolds and decodes the output; it must give back the values.
TEST_F(TemplateRun, PythonReadsTheValuesBack) {
    runner r;
    std::string long_value;
    // The bytes alternate between 0xa9 and 0xc3, both from 128 up, so the value is encoded: 300
    // bytes become 400 base64 characters, which must also be folded.
    for (int k = 0; k < 300; ++k) long_value += static_cast<char>(k % 2 ? 0xc3 : 0xa9);
    std::string out = r.run(tmpl("a = \"" + std::string(150, 'q') + "\"; b = \"" + long_value +
                                     "\"; c = \":colon\"; d = (\"one\", \"two\");",
                                 "a: 'a'\nb: 'b'\nc: 'c'\nd: 'd'\n"));
    ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
    for (size_t at = 0; (at = out.find("\r\n", at)) != std::string::npos; at += 2) {
        size_t next = out.find("\r\n", at + 2);
        size_t line_start = at + 2;
        // The length runs from just after one CR LF to the next, so it includes the blank that
        // starts a continuation line.
        if (next != std::string::npos) { EXPECT_LE(next - line_start, 76u); }
    }
    std::string in_path = path("out.ldif"), want_path = path("want.txt");
    write_file(in_path, out);
    std::string script = path("read.py");
    // The script removes CR LF plus blank before it splits into lines, since a fold may fall
    // anywhere in a value. It prints values as hex, so bytes that are not valid text pass through
    // standard output unharmed.
    write_file(script, "import base64, sys\n"
                       "data = open(sys.argv[1], 'rb').read().replace(b'\\r\\n ', b'')\n"
                       "for line in data.split(b'\\r\\n'):\n"
                       "    if not line: continue\n"
                       "    name, _, rest = line.partition(b':')\n"
                       "    if rest.startswith(b':'):\n"
                       "        value = base64.b64decode(rest[1:].strip())\n"
                       "    else:\n"
                       "        value = rest[1:] if rest.startswith(b' ') else rest\n"
                       "    sys.stdout.write(name.decode() + '=' + value.hex() + '\\n')\n");
    std::string cmd = "python3 " + script + " " + in_path + " > " + want_path;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream got(want_path);
    std::string all((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
    auto hex = [](const std::string &s) {
        static const char *d = "0123456789abcdef";
        std::string h;
        // Reading the bytes as unsigned char keeps the table index in range: 0xa9 gives d[10] and
        // d[9], "a9".
        for (unsigned char c : s) {
            h += d[c >> 4];
            h += d[c & 15];
        }
        return h;
    };
    // The name "d" appears twice because its list of two elements made two lines.
    EXPECT_EQ(all, "a=" + hex(std::string(150, 'q')) + "\nb=" + hex(long_value) +
                       "\nc=" + hex(":colon") + "\nd=" + hex("one") + "\nd=" + hex("two") + "\n");
}

} // namespace
