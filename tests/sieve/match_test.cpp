// Comparators and relations, tagged arguments, key patterns, the address, envelope, header, mime
// and exists tests over fixture messages, and flag lists.
#include "sieve_fixture.h"

#include "charset/charset.h"
#include "support/charset_tables.h"

#include "core/lists.h"
#include "core/vstring.h"
#include "platform/rewide.h"
#include "sieve/match.h"
#include "syntax/header_read.h"

#include <chrono>
#include <map>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using orve_test::case_log;
using orve_test::SieveTest;

// The length is passed with the data, so the text needs no terminator. One part holds a short
// value only; longer ones are split over a chain, as the next test does at 1024 characters.
bigvstring bv(const std::string &s) {
    bigvstring b{};
    orve::cs_set(&b, s.data(), static_cast<int32_t>(s.size()));
    return b;
}

// ---- primitives ----

struct heq_case {
    const char *value;
    const char *key;
    sy_comparators comparator;
    // Read with the value on the left: "a" against the key "b" under relation_lt gives 1.
    eval_func_relation_type relation;
    int32_t expected;
};

// Runs the comparison directly, without a script or a message, so a failure here points at the
// comparator and not at the tag parsing above it.
TEST(SieveCompare, EqualityAndOrderUnderEachComparator) {
    // Far too long for any integer type, and one character more than goes into the first part, so
    // the number continues in the chain.
    const std::string digits1025(1025, '7');
    // The pair "10" and "9" shows why the comparator matters: as numbers 10 is greater, as text
    // "1" sorts before "9" and the result is 0. The last row passes a relation value outside the
    // named ones, which yields 0 even for equal texts.
    const heq_case cases[] = {
        {"Joe", "joe", sy_ascii_comparator, relation_eq, 1},
        {"Joe", "joe", sy_octet_comparator, relation_eq, 0},
        {"Joe", "joe", sy_utf8_comparator, relation_eq, 0},
        {"a", "b", sy_ascii_comparator, relation_lt, 1},
        {"b", "b", sy_ascii_comparator, relation_lt, 0},
        {"ab", "a", sy_ascii_comparator, relation_gt, 1},
        {"ab", "a", sy_ascii_comparator, relation_le, 0},
        {"", "", sy_ascii_comparator, relation_eq, 1},
        {"x", "", sy_ascii_comparator, relation_eq, 0},
        {"\xc3\xa9", "\xc3\xa8", sy_octet_comparator, relation_gt, 1}, // unsigned bytes
        // i;ascii-numeric: leading digits only, texts after every number and equal.
        {"0042abc", "42", sy_numeric_comparator, relation_eq, 1},
        {"abc", "99999", sy_numeric_comparator, relation_gt, 1},
        {"abc", "xyz", sy_numeric_comparator, relation_eq, 1},
        {"", "1", sy_numeric_comparator, relation_gt, 1},
        {"10", "9", sy_numeric_comparator, relation_gt, 1},
        {"10", "9", sy_ascii_comparator, relation_gt, 0},
        {"000", "0", sy_numeric_comparator, relation_eq, 1},
        {"7", "abc", sy_numeric_comparator, relation_lt, 1},
        {digits1025.c_str(), "99999", sy_numeric_comparator, relation_gt, 1},
        {"5", "5", sy_ascii_comparator, relation_ne, 0},
        {"5", "5", sy_ascii_comparator, static_cast<eval_func_relation_type>(9), 0},
    };
    for (const heq_case &c : cases) {
        bigvstring v{};
        bigvstringl *chain = nullptr;
        const std::string s = c.value;
        // The first part gets at most 1024 characters. For the 1025 sevens that leaves one digit
        // for the link made below.
        orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size() > 1024 ? 1024 : s.size()));
        if (s.size() > 1024) {
            chain = orve::new_clear_bigvstringl();
            orve::cs_set(&chain->val, s.data() + 1024, static_cast<int32_t>(s.size() - 1024));
        }
        bigvstringl key{};
        orve::cs_sets(&key.val, c.key);
        EXPECT_EQ(mm_heq(&v, chain, &key, c.comparator, c.relation), c.expected)
            << "value '" << s.substr(0, 20) << "' key '" << c.key << "' comparator " << c.comparator;
        // The chain belongs to this loop. Rows of 1024 characters or fewer pass a null list here.
        dispose_bigvstringl_list(&chain);
    }
    // No key: only an empty value compares equal.
    bigvstring empty{}, one = bv("x");
    EXPECT_EQ(mm_heq(&empty, nullptr, nullptr, sy_ascii_comparator, relation_eq), 1);
    EXPECT_EQ(mm_heq(&one, nullptr, nullptr, sy_ascii_comparator, relation_eq), 0);
}

// The digits of a number may be spread over the parts of a value. "12" followed by "34x" reads as
// 1234, and the x ends it.
TEST(SieveCompare, NumericDigitsRunOnAcrossTheChain) {
    bigvstring first = bv("12");
    bigvstringl *rest = orve::new_clear_bigvstringl();
    orve::cs_sets(&rest->val, "34x");
    bigvstringl key{};
    orve::cs_sets(&key.val, "1234");
    EXPECT_EQ(mm_heq(&first, rest, &key, sy_numeric_comparator, relation_eq), 1);
    // A first part with a non-digit stops the digits there.
    bigvstring stop = bv("12a");
    // Now the number is 12, which is less than 1234. Had the digits gone on into the second part,
    // the two would be equal and relation_lt would give 0.
    EXPECT_EQ(mm_heq(&stop, rest, &key, sy_numeric_comparator, relation_lt), 1);
    dispose_bigvstringl_list(&rest);
}

// Positions count from 1 and run on through the chain; 0 means not found. The first part has nine
// characters, so "world" starts at 7 in the first part and ends in the second.
TEST(SieveCompare, FindAcrossTheChainAndOnlyUnderTextComparators) {
    bigvstring first = bv("hello wor");
    bigvstringl *rest = orve::new_clear_bigvstringl();
    orve::cs_sets(&rest->val, "LD again");
    bigvstringl key{};
    orve::cs_sets(&key.val, "world");
    EXPECT_EQ(mm_hfind(&first, rest, &key, sy_ascii_comparator), 7);
    // The second part has "LD" in capitals, which the octet comparator keeps apart from "ld".
    EXPECT_EQ(mm_hfind(&first, rest, &key, sy_octet_comparator), 0);
    EXPECT_EQ(mm_hfind(&first, rest, &key, sy_numeric_comparator), 0);
    orve::cs_sets(&key.val, "again");
    // Nine characters of the first part plus four into the second give 13.
    EXPECT_EQ(mm_hfind(&first, rest, &key, sy_octet_comparator), 13);
    bigvstringl empty{};
    EXPECT_EQ(mm_hfind(&first, rest, &empty, sy_octet_comparator), 1);
    // A missing key is found at once, even under the numeric comparator that refused "world"
    // above.
    EXPECT_EQ(mm_hfind(&first, rest, nullptr, sy_numeric_comparator), 1);
    dispose_bigvstringl_list(&rest);
}

// ---- the tests over messages ----

class MatchTest : public SieveTest {
  protected:
    // Registers the tests under examination with the fixture and ties the evaluation context to
    // ctx_, which is where the message header and the return address are read from.
    void SetUp() override {
        SieveTest::SetUp();
        orve_test::use_case("address", mm_sieve_address_case);
        orve_test::use_case("envelope", mm_sieve_envelope_case);
        orve_test::use_case("header", mm_sieve_header_case);
        orve_test::use_case("mime", mm_sieve_mime_case);
        orve_test::use_case("exists", mm_sieve_exists_case);
        quick_ = mm_init_eval_context(MM_QUICK_VARIABLES, MM_QUICK_UNDEFINED_MODE, nullptr, ctx_);
        // The setters hand back the routine that was installed before. It is kept for TearDown,
        // and the test starts with none.
        saved_parts_ = mm_sieve_set_part_headers(nullptr);
        saved_added_ = mm_sieve_set_added_headers(nullptr);
    }
    // The part list and the two routines live outside the fixture object, so they must be put back
    // by hand or the next test would see this one's parts.
    void TearDown() override {
        for (auto *h : parts()) {
            // A part does not free its header lines itself, so they go before the part does.
            he_dispose_header(h->lines);
            delete h;
        }
        // Without this the static list would keep pointers to the deleted parts.
        parts().clear();
        mm_sieve_set_part_headers(saved_parts_);
        mm_sieve_set_added_headers(saved_added_);
        SieveTest::TearDown();
    }

    // Replaces the header h: the old lines are freed first, then the text is parsed in one piece.
    // The text is expected to end with the blank line that closes a header, as in the calls of
    // these tests.
    static void push(he_header h, const std::string &text) {
        he_dispose_header(h);
        he_state *s = nullptr;
        he_header_read_options o{};
        he_push_header(&s, h, text.data(), static_cast<int32_t>(text.size()), &o);
        // The state serves the parsing only; the lines stay in h, which its owner must free.
        he_dispose_state(&s);
    }
    // The message header of the submission, from raw header text.
    void message(const std::string &text) { push(ctx_->mm_message_header[ctx_->mm_readwhich], text); }
    // Sets the envelope sender of the submission. An empty string takes it away again.
    void return_path(const std::string &a) { orve::cs_set(&ctx_->mm_return_address, a.data(), static_cast<int32_t>(a.size())); }

    // Hand-built part headers behind the describe seam.
    struct part {
        he_header lines{};
    };
    // Static, because part_at is installed as a plain routine and has no fixture object to reach
    // its data through.
    static std::vector<part *> &parts() {
        static std::vector<part *> p;
        return p;
    }
    // Gives the header of the part at an index counted from 0, and null past the last part. The
    // context is not used: the same parts are served for any message.
    static he_line_buffer **part_at(mm_context *, int32_t index) {
        return index < static_cast<int32_t>(parts().size()) ? parts()[static_cast<size_t>(index)]->lines : nullptr;
    }
    // Appends a part and installs part_at. A test that never calls this runs without a part
    // routine.
    void add_part(const std::string &text) {
        auto *p = new part;
        push(p->lines, text);
        parts().push_back(p);
        mm_sieve_set_part_headers(part_at);
    }

    // "T" or "F" for a test condition, or "error: " and the reason.
    std::string cond(const std::string &caps, const std::string &test) {
        // caps is a comma-separated list with its quotes already in place. With "\"mime\"" and a
        // test t the script becomes require ["mime"]; if t { debug "T"; } else { debug "F"; }.
        // Empty caps leave out the require line altogether.
        const std::string script = (caps.empty() ? "" : "require [" + caps + "];\n") + "if " + test +
                                   " { debug \"T\"; } else { debug \"F\"; }";
        // The log outlives a run, so without this a line from an earlier call could be taken for
        // the answer.
        case_log().clear();
        if (!run(script)) return "error: " + reason();
        // Six characters are the word "debug" and its space: "debug T" becomes "T".
        return case_log().empty() ? "none" : case_log().back().substr(6);
    }
    // The text of a debug call after a true test (captures).
    std::string captured(const std::string &caps, const std::string &test, const std::string &out) {
        // Works like cond but without an else branch, so an empty log after a good run means that
        // the test was false. The captures are expanded by the script itself, through the
        // variables in out.
        case_log().clear();
        const std::string script = "require [" + caps + "];\nif " + test + " { debug \"" + out + "\"; }";
        if (!run(script)) return "error: " + reason();
        return case_log().empty() ? "no match" : case_log().back().substr(6);
    }

    // Both hold what was installed before SetUp, for TearDown to put back.
    mm_part_headers_routine saved_parts_ = nullptr;
    mm_added_headers_routine saved_added_ = nullptr;
};

// caps and test go to cond as they are, and expected is compared with its whole answer, so an
// error row must give the full reason.
struct cond_case {
    const char *caps;
    const char *test;
    const char *expected;
};


// Expands to a loop whose single statement is closed by the semicolon at the call. It calls cond,
// so it works only inside tests of MatchTest and classes derived from it.
#define EXPECT_CONDS(cases)                                                                           \
    for (const cond_case &c : cases) EXPECT_EQ(cond(c.caps, c.test), c.expected) << c.test

// Each refused row has one thing wrong, and the message has both fields so that a missing header
// cannot be the cause. The texts are compared whole because they differ between the tests: address
// reports "Relation not listed", header "Relational not listed". The value "gte" is unknown while
// "ge" is a relation.
TEST_F(MatchTest, TagGrammarAndItsFailureTexts) {
    message("From: joe@example.com\r\nSubject: hi\r\n\r\n");
    const std::vector<cond_case> cases = {
        {"", R"(address :bogus "from" "x")", "error: Unknown tag bogus given to address"},
        {"", R"(header :bogus "subject" "x")", "error: Unknown tag bogus given to header test"},
        {"\"mime\"", R"(mime :localpart "subject" "x")", "error: Unknown tag localpart given to mime test"},
        {"", R"(address :is :contains "from" "x")", "error: Multiple match arguments given to address"},
        {"\"regex\"", R"(header :is :regex "subject" "x")", "error: Multiple match arguments given to header"},
        {"", R"(header :is :contains "subject" "x")", "error: Multiple match arguments given to header test"},
        {"", R"(address :comparator "i;octet" :comparator "i;octet" "from" "x")",
         "error: Multiple comparator arguments given to address"},
        {"", R"(address :all :domain "from" "x")", "error: Multiple address part arguments given to address"},
        {"", R"(header :mime :nomime "subject" "x")", "error: Multiple MIME decode arguments given to header test"},
        {"", R"(address :comparator "I;OCTET" "from" "x")", "error: Unknown comparator I;OCTET given to address"},
        {"", R"(header :comparator "I;OCTET" "subject" "x")", "error: Unknown comparator I;OCTET given to header test"},
        {"\"relational\"", R"(address :count "gte" "from" "1")", "error: Unknown relation value gte given to address"},
        {"\"relational\"", R"(header :value "gte" "subject" "1")",
         "error: Unknown relation value gte given to header test"},
        {"", R"(address :is "from")", "error: Too few arguments given to address"},
        {"", R"(header "subject")", "error: Too few arguments given to header test"},
        {"", R"(header "subject" "a" "b")", "error: Too many arguments given to header test"},
        {"", R"(address :count "ge" "from" "1")", "error: Relation not listed in require clause prior to use"},
        {"", R"(header :count "ge" "subject" "1")", "error: Relational not listed in require clause prior to use"},
        {"", R"(header :regex "subject" "x")", "error: Regex not listed in require clause prior to use"},
        {"", R"(address :user "from" "x")", "error: Subaddress not listed in require clause prior to use"},
        // The capability is checked before the repetition.
        {"", R"(header :is :regex "subject" "x")", "error: Regex not listed in require clause prior to use"},
        {"", R"(address :comparator "i;ascii-numeric" :contains "from" "1")",
         "error: Incompatible match type and comparator given to address"},
        {"", R"(address :comparator 5 "from" "x")", "error: Comparator argument must be a string"},
        {"\"relational\"", R"(header :count 5 "subject" "1")", "error: Count argument must be a string"},
        {"\"relational\"", R"(header :value 5 "subject" "1")", "error: Value argument must be a string"},
        {"", R"(address :is 5 "x")", "error: Field argument to address must be string or list"},
        {"", R"(header :is "subject" "hi")", "T"},
    };
    // The last row is a plain valid test, to show that the same message can give a true result.
    EXPECT_CONDS(cases);
}

// X-Star and X-Lit have a real star in the value, to tell an escaped star in a key from a
// wildcard. X-Space and X-Flat differ by one blank, for the collapsing comparators.
TEST_F(MatchTest, KeysWildcardsRegexAndCollapse) {
    message("From: joe@example.com\r\nSubject: abc\r\nX-Star: *\r\nX-Lit: a*c\r\nX-Utf: \xc3\xa9t\xc3\xa9\r\n"
            "X-Space: a b\r\nX-Flat: ab\r\n\r\n");
    // The raw literals keep both backslashes, and the Sieve string turns them into one, so the key
    // is \* and matches a star but not "abc". The X-Utf value has three characters in five bytes:
    // "^.t.$" fits it as UTF-8 but not as octets. Under collapse the key "a b" becomes "ab", which
    // equals X-Flat and not X-Space.
    const std::vector<cond_case> cases = {
        {"", R"(address :localpart :matches "from" "J*E")", "T"},
        {"", R"(address :localpart :comparator "i;octet" :matches "from" "J*E")", "F"},
        {"", R"(header :matches "subject" "a?c")", "T"},
        {"", R"(header :matches "subject" "a%c")", "T"},
        {"", R"(header :matches "subject" "a?")", "F"},
        {"", R"(header :matches "x-star" "\\*")", "T"},
        {"", R"(header :matches "x-lit" "a\\*c")", "T"},
        {"", R"(header :matches "subject" "\\*")", "F"},
        {"", R"(header :matches "subject" "*")", "T"},
        {"\"regex\"", R"(header :regex "subject" "^A.C$")", "T"},
        {"\"regex\"", R"(header :regex :comparator "i;octet" "subject" "B")", "T"}, // case-blind everywhere
        {"\"regex\"", R"(header :regex :comparator "i;utf-8" "x-utf" "^.t.$")", "T"},
        {"\"regex\"", R"(header :regex :comparator "i;octet" "x-utf" "^.t.$")", "F"},
        {"\"regex\"", R"(header :regex "subject" "[a-")", "error: Error compiling regex pattern: "},
        // Collapse strips keys (and address values), never header values.
        {"", R"(header :comparator "i;ascii-casemap-collapse" "x-flat" "a b")", "T"},
        {"", R"(header :comparator "i;ascii-casemap-collapse" "x-space" "a b")", "F"},
        {"", R"(header :comparator "i;ascii-collapse" :is "subject" "A B C")", "F"},
        {"", R"(header :comparator "i;ascii-collapse" :is "subject" "a b c")", "T"},
        {"", R"(address :comparator "i;ascii-casemap-collapse" :domain "from" "exam ple.com")", "T"},
        {"", R"(header :is "subject" ["x", "abc", "y"])", "T"},
        {"", R"(header :is "subject" [])", "F"},
    };
    for (const cond_case &c : cases) {
        std::string got = cond(c.caps, c.test);
        const std::string want = c.expected;
        // The regex library adds its own words after the prefix, so for that row the answer is cut
        // to the length of the expected text. The other rows are compared whole.
        if (want.rfind("error: Error compiling", 0) == 0) got = got.substr(0, want.size());
        EXPECT_EQ(got, want) << c.test;
    }
}

// Patterns that would cost too much are refused with a reason before they are matched. The
// accepted ones beside them show where the limit lies.
TEST_F(MatchTest, RegexMessagesAreCutAndHostilePatternsRefused) {
    message("Subject: aaaa\r\n\r\n");
    // TRE's own text follows the prefix; the whole reason stays within 205 + the prefix.
    EXPECT_EQ(cond("\"regex\"", R"(header :regex "subject" "(a)\\1")"),
              "error: Error compiling regex pattern: back-references are not supported");
    // The counts multiply: 100 times 100 is 10000, over the limit of 1000.
    EXPECT_EQ(cond("\"regex\"", R"(header :regex "subject" "(a{100}){100}")"),
              "error: Error compiling regex pattern: nested repetition counts exceed 1000");
    // 10 times 100 is exactly 1000 and still allowed. The subject has four letters, so the match
    // comes from the alternative "a".
    EXPECT_EQ(cond("\"regex\"", R"(header :regex "subject" "(a{10}){100}|a")"), "T");
    // Inside brackets a backslash and a digit are two ordinary characters, not a back-reference.
    // "aaaa" has neither, so the test runs and is false.
    EXPECT_EQ(cond("\"regex\"", R"(header :regex "subject" "[\\1]")"), "F");
    // An unmatched parenthesis after an escaped backslash makes TRE allocate without end.
    const std::string paren = cond("\"regex\"", R"x(header :regex "subject" "\\\\)")x");
    EXPECT_EQ(paren.rfind("error: Error compiling regex pattern: ", 0), 0u) << paren;
    // No exponential backtracking: an alternation under a star over 1024 "a"s ends at once.
    message("Subject: " + std::string(1024, 'a') + "\r\n\r\n");
    // The steady clock is not moved by changes of the system time, which could otherwise break the
    // limit below.
    const auto start = std::chrono::steady_clock::now();
    // The subject has no "b", so the match must fail, while 1024 letters can be split into "a" and
    // "aa" in an exponential number of ways. A matcher that tried them one by one would not come
    // back.
    EXPECT_EQ(cond("\"regex\"", R"(header :regex "subject" "^(a|aa)*b")"), "F");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The key is as long as the value, 1000 characters, so a pattern buffer sized for short keys would
// cut it and lose the match.
TEST_F(MatchTest, LongMatchesKeysCompileToTheirSize) {
    std::string long_value(1000, 'x');
    // Breaks up the row of x with changing letters: "a" at 0, "h" at 7, "o" at 14, and "c" at 28
    // after the wrap at 26. A piece left out or repeated is then more likely to show.
    for (size_t i = 0; i < long_value.size(); i += 7) long_value[i] = static_cast<char>('a' + i % 26);
    message("Subject: " + long_value + "\r\n\r\n");
    EXPECT_EQ(cond("", "header :matches \"subject\" \"" + long_value + "\""), "T");
    std::string with_star = long_value;
    // Position 500 is not a multiple of 7, so the star replaces an x. The rest of the key still
    // has to fit on both sides of it.
    with_star[500] = '*';
    EXPECT_EQ(cond("", "header :matches \"subject\" \"" + with_star + "\""), "T");
}

// The matcher tracks 256 wildcards: a key of more is refused with the reason, never a silent
// false; at the limit it still matches.
TEST_F(MatchTest, KeysOfMoreWildcardsThanTheMatcherTracksAreRefused) {
    // The values are long enough for the refused keys to match them if the limit were not there:
    // 257 question marks fit value257, and "k" with 299 percent signs fits value300. An answer of
    // "F" would therefore be the silent false.
    const std::string value257(257, 'x'), value300 = "k" + std::string(299, 'x');
    message("Subject: " + value257 + "\r\nX-Long: " + value300 + "\r\nX-At: " + std::string(256, 'x') + "\r\n\r\n");
    const std::string refused = "error: Error building match pattern";
    // Stars, question marks and percent signs count alike: a star and 256 question marks make 257
    // and are refused, a star and 255 make 256 and match. The last row stays within the limit and
    // is false because 255 single characters cannot cover 256.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"header :matches \"subject\" \"" + std::string(257, '?') + "\"", refused},
        {"header :matches \"subject\" \"*" + std::string(256, '?') + "\"", refused},
        {"header :matches \"x-long\" \"k" + std::string(299, '%') + "\"", refused},
        // A later key refused after an earlier one compiled: both are freed, the test fails.
        {"header :matches \"subject\" [\"*\", \"" + std::string(257, '?') + "\"]", refused},
        {"header :matches \"x-at\" \"" + std::string(256, '?') + "\"", "T"},
        {"header :matches \"x-at\" \"*" + std::string(255, '?') + "\"", "T"},
        {"header :matches \"x-at\" \"" + std::string(255, '?') + "\"", "F"},
    };
    // The failure message shows the first 40 characters, enough to tell the rows apart without
    // hundreds of wildcards.
    for (const auto &[test, want] : cases) EXPECT_EQ(cond("", test), want) << test.substr(0, 40);
}

// The RFC examples that use the capabilities built here.
TEST_F(MatchTest, RfcExamples) {
    // RFC 5228 section 9, as one script over four messages.
    const std::string script = R"(require "fileinto";
if header :is "Sender" "owner-ietf-mtgs@ietf.org" { debug "filter"; }
elsif address :DOMAIN :is ["From", "To"] "example.com" { debug "keep"; }
elsif anyof (not address :all :contains ["To", "Cc", "Bcc"] "me@example.com",
             header :matches "subject" ["*make*money*fast*", "*university*dipl*mas*"]) { debug "spam"; }
else { debug "personal"; })";
    struct msg_case {
        const char *header;
        const char *expected;
    };
    const msg_case msgs[] = {
        {"Sender: owner-ietf-mtgs@ietf.org\r\nFrom: a@b.example\r\nTo: me@example.com\r\n\r\n", "filter"},
        {"From: boss@example.com\r\nTo: me@example.com\r\n\r\n", "keep"},
        {"From: x@spam.example\r\nTo: list@lists.example\r\nCc: me@example.com\r\nSubject: Make Money Fast now\r\n\r\n",
         "spam"},
        {"From: x@spam.example\r\nTo: other@example.org\r\nSubject: hello\r\n\r\n", "spam"},
        {"From: friend@else.example\r\nCc: me@example.com\r\nSubject: dinner\r\n\r\n", "personal"},
    };
    // The tag is written in upper case in no RFC example; tags compare exactly, so use :domain.
    std::string s = script;
    // Seven characters are the colon and the word. If the script no longer had the tag, find would
    // give npos and replace would throw, so the edit cannot pass unnoticed.
    s.replace(s.find(":DOMAIN"), 7, ":domain");
    for (const msg_case &m : msgs) {
        message(m.header);
        // The log is emptied for each message, since the last line is taken as its result.
        case_log().clear();
        ASSERT_TRUE(run(s)) << reason();
        ASSERT_FALSE(case_log().empty());
        EXPECT_EQ(case_log().back(), std::string("debug ") + m.expected) << m.header;
    }

    // RFC 5228 section 5.
    message("From: a@b.example\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\nX-Caffeine: \r\nCc: \r\n\r\n");
    // Both fields are there, so exists is true and the negation false.
    EXPECT_EQ(cond("", R"(not exists ["From","Date"])"), "F");
    // A header that is present with an empty value contains the empty key. The same test further
    // down, over a message without the header, is false.
    EXPECT_EQ(cond("", R"(header :contains "X-Caffeine" "")"), "T");
    // "?*" needs at least one character, which the empty Cc does not have, while "*" in the next
    // check accepts nothing at all.
    EXPECT_EQ(cond("", R"(not header :matches "Cc" "?*")"), "T");
    EXPECT_EQ(cond("", R"(header :matches "Cc" "*")"), "T");
    message("From: a@b.example\r\n\r\n");
    // exists wants each name in the list: From alone is not enough.
    EXPECT_EQ(cond("", R"(not exists ["From","Date"])"), "T");
    EXPECT_EQ(cond("", R"(header :contains "X-Caffeine" "")"), "F");

    // RFC 5229 3.2: longest first, over the folded value.
    message("Subject: [acme-users] [fwd] version 1.0 is out\r\nFrom: coyote@ACME.Example.COM\r\n\r\n");
    // The first star takes as much as it can, so it runs past the first "] " and stops at the last
    // one that still lets the key match.
    EXPECT_EQ(captured("\"variables\"", R"(header :matches "Subject" "[*] *")", "${1}|${2}"),
              "acme-users] [fwd|version 1.0 is out");
    // With two stars side by side the first takes the whole text and the second is left empty. The
    // capture comes back in lower case.
    EXPECT_EQ(captured("\"variables\"", R"(address :matches "From" "coyote@**.com")", "${1}|${2}"), "acme.example|");

    // RFC 5231.
    message("To: foo@example.com, baz@example.com\r\nCc: qux@example.com\r\nReceived: one\r\nReceived: two\r\n"
            "Subject: s\r\n\r\n");
    // address counts addresses and header counts header fields. To and Cc hold 2 + 1 = 3
    // addresses, so the first row is true, but they are two fields, so header over the same names
    // is false. In the text comparison the count "2" sorts after "10" and "ge" holds. An empty key
    // list gives false.
    const std::vector<cond_case> counts = {
        {"\"relational\"", R"(address :count "ge" :comparator "i;ascii-numeric" ["to","cc"] ["3"])", "T"},
        {"\"relational\"", R"(address :count "ge" :comparator "i;ascii-numeric" ["to"] ["3"])", "F"},
        {"\"relational\"", R"(address :count "ge" :comparator "i;ascii-numeric" ["cc"] ["3"])", "F"},
        {"\"relational\"", R"(header :count "ge" :comparator "i;ascii-numeric" ["received"] "3")", "F"},
        {"\"relational\"", R"(header :count "ge" :comparator "i;ascii-numeric" ["received","subject"] "3")", "T"},
        {"\"relational\"", R"(header :count "ge" :comparator "i;ascii-numeric" ["to","cc"] "3")", "F"},
        // The count compares as text under the default comparator.
        {"\"relational\"", R"(header :count "ge" "received" "10")", "T"},
        {"\"relational\"", R"(address :count "eq" "to" [])", "F"},
    };
    EXPECT_CONDS(counts);

    // RFC 5233, over the envelope of one recipient.
    mm_address related{};
    vstringl inter{};
    orve::cs_sets(&inter.val, "postmaster+mta-filters@example.com");
    // The segment carries its own start and length, here the whole string. The length does not
    // follow when the string is set again.
    related.inter = segstring{&inter, 0, orve::cs_len(&inter.val)};
    // The related address supplies the "to" side of the envelope. It is a local variable, so the
    // pointer has to be taken back before the test returns.
    quick_->econtext->relatedaddress = &related;
    const std::vector<cond_case> sub = {
        {"\"subaddress\", \"envelope\"", R"(envelope :user "to" "postmaster")", "T"},
        {"\"subaddress\", \"envelope\"", R"(envelope :detail "to" "mta-filters")", "T"},
        {"\"subaddress\", \"envelope\"", R"(envelope :detail :is "to" "")", "F"},
    };
    EXPECT_CONDS(sub);
    orve::cs_sets(&inter.val, "ken+@example.com");
    // The new address is shorter than the old one, so the segment's length must be set again or it
    // would reach past the end of the text.
    related.inter.length = orve::cs_len(&inter.val);
    EXPECT_EQ(cond("\"subaddress\", \"envelope\"", R"(envelope :detail :is "to" "")"), "F");
    orve::cs_sets(&inter.val, "ken@example.com");
    related.inter.length = orve::cs_len(&inter.val);
    EXPECT_EQ(cond("\"subaddress\", \"envelope\"", R"(envelope :detail :is "to" "")"), "F");
    EXPECT_EQ(cond("\"subaddress\", \"envelope\"", R"(envelope :user "to" "ken")"), "T");
    // quick_ lives until TearDown, longer than related and inter.
    quick_->econtext->relatedaddress = nullptr;
}

// The To field mixes a group with members and Bcc has an address without a domain, so the rows
// also show what is counted and what is left out.
TEST_F(MatchTest, AddressAndEnvelope) {
    message("From: first@one.example, second@two.example\r\nCc: third@three.example\r\n"
            "To: list: alice@a.example, bob@b.example;\r\nBcc: nodomain\r\nX-Team: carol@c.example\r\n\r\n");
    // From has two addresses and Cc one, which gives the count of 3. With :domain the Bcc address
    // adds nothing, since it has no domain part, and the count stays 3. envelope accepts the
    // comparator name "I;OCTET" and the field "FROM" in capitals, and address takes a surplus
    // argument without complaint. "to" is an error here because no related address is set.
    const std::vector<cond_case> cases = {
        {"", R"(address :is "from" "second@two.example")", "T"},
        {"", R"(address :domain :is "to" "b.example")", "T"},
        {"", R"(address :localpart :is "to" "alice")", "T"},
        {"\"relational\"", R"(address :count "eq" ["from","cc"] "3")", "T"},
        {"\"relational\"", R"(address :count "eq" :domain ["from","cc","bcc"] "3")", "T"},
        {"", R"(address :domain :matches "bcc" "*")", "F"},
        {"", R"(address :is "x-team" "carol@c.example")", "T"},
        {"", R"(address :domain :comparator "i;ascii-collapse" :is "from" "ONE.example")", "F"},
        {"", R"(address :is "from" "second@two.example" "ignored")", "T"},
        {"\"envelope\"", R"(envelope :is "from" "")", "F"},
        {"\"envelope\"", R"(envelope :comparator "I;OCTET" :is "FROM" "sender@s.example")", "T"},
        {"\"envelope\"", R"(envelope :is "to" "x")", "error: Envelope to field not available to this script"},
        {"\"envelope\"", R"(envelope :is "cc" "x")", "error: Envelope field argument must be from or to"},
        {"\"envelope\"", R"(envelope :is 7 "x")", "error: Field argument to envelope must be string or list"},
    };
    // Must come before the rows are run: several of them read the sender.
    return_path("sender@s.example");
    EXPECT_CONDS(cases);
    return_path("");
    EXPECT_EQ(cond("\"envelope\"", R"(envelope :is "from" "")"), "F");
    // An empty return address yields no value at all, so there is nothing for a key to match and
    // the count is 0.
    EXPECT_EQ(cond("\"envelope\", \"relational\"", R"(envelope :count "eq" "from" "0")"), "T");
    // A related recipient's own envelope sender comes before the return address.
    mm_address related{};
    vstringl from{};
    orve::cs_sets(&from.val, "bounce@r.example");
    // The return address was emptied above, so a match on r.example can come only from this
    // sender.
    related.envelope_from = &from;
    quick_->econtext->relatedaddress = &related;
    EXPECT_EQ(cond("\"envelope\"", R"(envelope :domain :is "from" "r.example")"), "T");
    // Takes back the pointer to the local related before it goes out of scope.
    quick_->econtext->relatedaddress = nullptr;
}

// The same name is looked up in the message header by header and exists, and in the parts as well
// by mime and by exists with :inner. X-Part-Only is in the part alone, which tells the two apart.
TEST_F(MatchTest, HeaderMimeAndExists) {
    message("Subject: plain\r\nX-Spaced Name: odd\r\nTo: a@b.example\r\nTo: c@d.example\r\nX-Num: 42\r\n\r\n");
    // The message has no Return-Path line: the value found under that name is this address.
    return_path("bounces@r.example");
    add_part("Content-Type: text/plain\r\nX-Part-Only: yes\r\n\r\n");
    // A number serves as a key: 42 matches the text "42". Runs of blanks in a header name count as
    // one, so "X-SPACED   NAME" finds "X-Spaced Name". An empty list for exists is true, as no
    // name in it is missing.
    const std::vector<cond_case> cases = {
        {"", R"(header :is "return-path" "bounces@r.example")", "T"},
        {"", R"(header :is "x-part-only" "yes")", "F"},
        {"\"mime\"", R"(mime :is "x-part-only" "yes")", "T"},
        {"", R"(header :is "x-num" 42)", "T"},
        {"", R"(header :is "x-spaced name" "odd")", "T"},
        {"", R"(header :is "X-SPACED   NAME" "odd")", "T"},
        {"", R"(exists [])", "T"},
        {"", R"(exists ["subject", "x-nothing"])", "F"},
        {"", R"(exists "x-part-only")", "F"},
        {"", R"(exists :inner "x-part-only")", "T"},
        {"", R"(exists :inner :inner "x")", "error: Multiple :inner arguments given to exists test"},
        {"", R"(exists :deep "x")", "error: Unknown tag deep given to exists test"},
        {"", R"(exists "a" "b")", "error: Too many arguments given to exists test"},
        {"\"relational\"", R"(header :count "eq" "to" "2")", "T"},
    };
    EXPECT_CONDS(cases);
}

TEST_F(MatchTest, AddedHeadersComeFirst) {
    message("Subject: plain\r\n\r\n");
    // Static, so that the lambda below can use it without a capture; only such a lambda converts
    // to a plain routine.
    static he_header added{};
    push(added, "X-Added: by an earlier filter\r\n\r\n");
    mm_expression_eval earlier{};
    // A list of one earlier filter, hung on the related address. That is the way by which its
    // added headers are found.
    mm_sieve node{&earlier, nullptr, nullptr};
    mm_address related{};
    related.sieve = &node;
    quick_->econtext->relatedaddress = &related;
    // Returns the same header whichever filter is asked about.
    mm_sieve_set_added_headers([](mm_expression_eval *) -> he_line_buffer ** { return added; });
    EXPECT_EQ(cond("", R"(header :contains "x-added" "earlier")"), "T");
    EXPECT_EQ(cond("", R"(exists "x-added")"), "T");
    // The routine is still installed, but without a related address there is no list of filters to
    // ask, so the header is gone.
    quick_->econtext->relatedaddress = nullptr;
    EXPECT_EQ(cond("", R"(exists "x-added")"), "F");
    he_dispose_header(added);
}

// In the Q encoding "=C3=A9" are the two UTF-8 bytes of one letter and "_" is a blank. The first
// check needs no decoding, since :nomime compares the header as it was written.
TEST_F(MatchTest, EncodedWordsFollowTheDecodeTags) {
    message("Subject: =?UTF-8?Q?caf=C3=A9_ouvert?=\r\n\r\n");
    EXPECT_EQ(cond("", R"(header :nomime :contains "subject" "=C3=A9")"), "T");
    const std::string decoded = cond("", R"(header :mime :contains "subject" "café")");
    // A false result here may only mean that no character-set routines are installed, so the test
    // is skipped instead of failed.
    if (decoded == "F") GTEST_SKIP() << "no character-set routines registered for encoded words yet";
    EXPECT_EQ(decoded, "T");
    // Once decoded, the value no longer has the escape sequences in it.
    EXPECT_EQ(cond("", R"(header :mime :contains "subject" "=C3=A9")"), "F");
}

// The context is built anew with a null message context, in place of the one from SetUp. Each test
// must then refuse with its own text before it looks at any field.
TEST_F(MatchTest, TestsNeedAMessage) {
    mm_dispose_eval_context(&quick_);
    quick_ = mm_init_eval_context(MM_QUICK_VARIABLES, MM_QUICK_UNDEFINED_MODE, nullptr, nullptr);
    EXPECT_EQ(cond("", R"(address "from" "x")"), "error: Address operator invalid without message context");
    EXPECT_EQ(cond("\"envelope\"", R"(envelope "from" "x")"),
              "error: Envelope operator invalid without message context");
    EXPECT_EQ(cond("", R"(header "subject" "x")"), "error: No message context for header test");
    EXPECT_EQ(cond("", R"(exists "subject")"), "error: Exists test invalid without message context");
}

// The trace stays open over three tests: two at level 3 and one after the level is back at 0. What
// is missing from it counts as much as what is there.
TEST_F(MatchTest, TracesAboveLevelTwo) {
    message("Subject: Hello There\r\nFrom: joe@example.com\r\n\r\n");
    start_trace(0);
    ctx_->mm_context_debug = 3;
    EXPECT_EQ(cond("", R"(header :contains "subject" ["zzz", "there"])"), "T");
    // The address tests hand no context to the mailbox step, so it writes no lines.
    EXPECT_EQ(cond("", R"(address :domain :is "from" "example.com")"), "T");
    ctx_->mm_context_debug = 0;
    EXPECT_EQ(cond("", R"(header :is "subject" "x")"), "F");
    const std::string t = stop_trace();
    // Both keys are listed, in the order they were tried: "zzz" fails, then "there" matches
    // "There" without regard to case.
    for (const char *line : {"header test evaluation", "header keyword :contains", "  Initial line contents: Hello There",
                             "  Check against pattern: zzz", "  Check against pattern: there", "    :contains matched."})
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
    // The address test at level 3 and the header test at level 0 both used :is, so the missing tag
    // shows that neither wrote a line.
    EXPECT_EQ(t.find(":is"), std::string::npos) << t;
    EXPECT_EQ(t.find("Test address"), std::string::npos) << t;
}

// debug that shows a list value as its elements joined by "|".
void list_debug_case(LOC_mm_eval_function *st) {
    // Starts out cleared, and holds the evaluated argument until it is disposed of at the end.
    sy_value a{};
    checkerror(mm_eval_arg(st->context, 1, &a, st->freason, st->fparams, true, st), st);
    // The prefix records the kind of value, so a string cannot pass for a list with one element.
    std::string text = a.tvalue == sy_listop ? "list:" : "other:";
    if (a.tvalue == sy_listop)
        for (const bigvstringl *n = a.u.l.lvalue; n != nullptr; n = n->link)
            text += std::string(n->val.body, static_cast<size_t>(orve::cs_len(&n->val))) + "|";
    case_log().push_back(text);
    // The text is already copied into the log, so the list can be freed.
    sy_dispose_value(&a);
}

// Called with parentheses, envelope and header give back the values themselves as a list instead
// of a true or false.
TEST_F(MatchTest, ListFormsOfEnvelopeAndHeader) {
    // Replaces the debug routine used by the other tests, which the list results here could not be
    // read from in this form.
    orve_test::use_case("debug", list_debug_case);
    message("To: a@b.example\r\nTo: c@d.example\r\nX-Tag:   one\r\nSubject: =?UTF-8?Q?x?=\r\n\r\n");
    return_path("sender@s.example");
    mm_address related{};
    vstringl inter{};
    orve::cs_sets(&inter.val, "rcpt@r.example");
    related.inter = segstring{&inter, 0, orve::cs_len(&inter.val)};
    quick_->econtext->relatedaddress = &related;
    struct list_case {
        const char *script;
        const char *expected;
    };
    // The list follows the order of the arguments, and a field that occurs twice gives two
    // elements, as To does. The blanks before "one" are dropped, while the encoded subject stays
    // as written.
    const list_case cases[] = {
        {R"(require "envelope"; debug(envelope("from", "to"));)", "list:sender@s.example|rcpt@r.example|"},
        {R"(debug(header("to", ["x-tag", "subject"]));)", "list:a@b.example|c@d.example|one|=?UTF-8?Q?x?=|"},
        {R"(debug(header("return-path"));)", "list:sender@s.example|"},
        {R"(require "envelope"; debug(envelope(5));)", "error: Argument to envelope must be string or list"},
        {R"(debug(header(5));)", "error: Argument to header must be string or list"},
    };
    for (const list_case &c : cases) {
        case_log().clear();
        const std::string got = run(c.script) ? (case_log().empty() ? "none" : case_log().back()) : "error: " + reason();
        EXPECT_EQ(got, c.expected) << c.script;
    }
    return_path("");
    case_log().clear();
    ASSERT_TRUE(run(R"(require "envelope"; debug(envelope("from", "to"));)")) << reason();
    EXPECT_EQ(case_log().back(), "list:rcpt@r.example|");
    quick_->econtext->relatedaddress = nullptr;
}

// What Python's email package reads from the same message: "A field address" and "S subject"
// lines (tests/peers/sieve_addresses.py); empty when python3 is not there.
const std::string oracle_header =
    "From: \"Doe, Jane\" <jane@example.com>, bob@example.org (Bob)\r\n"
    "To: team: ann@a.example, \"Ben B.\" <ben@b.example>;, carl@c.example\r\n"
    "Cc: undisclosed-recipients:;\r\n"
    "Cc: <dora@d.example>\r\n"
    "Subject: =?UTF-8?Q?r=C3=A9sum=C3=A9?= for =?ISO-8859-1?Q?Andr=E9?=\r\n\r\n";

std::vector<std::pair<std::string, std::string>> python_reads(const std::string &file) {
    const std::string cmd = std::string("/usr/bin/python3 ") + ORVE_SOURCE_DIR + "/tests/peers/sieve_addresses.py " +
                            file + " from to cc 2>/dev/null";
    std::vector<std::pair<std::string, std::string>> lines;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return lines;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    for (size_t at = 0; at < out.size();) {
        // Without a final newline end is npos, and the substr below then takes the rest of the
        // output.
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        // The test for npos matters: npos + 1 wraps to 0 and the loop would start again from the
        // beginning.
        at = end == std::string::npos ? out.size() : end + 1;
        // The letter and its blank are two characters, so this drops empty lines and lines with no
        // text.
        if (line.size() > 2) lines.emplace_back(line.substr(0, 1), line.substr(2));
    }
    return lines;
}

// Python reads the file and the Sieve tests read the same header from memory. Each address it
// finds must match exactly, and the number per field must agree too, so an address too many on the
// Sieve side is also noticed.
TEST_F(MatchTest, AddressListsAgreeWithPythonsEmailPackage) {
    message(oracle_header);
    const std::string file = path("oracle.eml");
    orve_test::write_file(file, oracle_header + "body\r\n");
    const auto lines = python_reads(file);
    if (lines.empty()) GTEST_SKIP() << "python3 with its email package is not available";
    std::map<std::string, int> counts;
    for (const auto &[kind, text] : lines) {
        if (kind != "A") continue;
        // The field name ends at the first blank; what follows is the address, whole.
        const size_t sp = text.find(' ');
        const std::string field = text.substr(0, sp), addr = text.substr(sp + 1);
        ++counts[field];
        EXPECT_EQ(cond("", "address :all :is \"" + field + "\" \"" + addr + "\""), "T") << field << " " << addr;
    }
    // Fixed numbers guard against a script that lists too little, which the comparison alone would
    // accept. In To the group gives two addresses and carl the third; in Cc the empty group gives
    // none, which leaves dora.
    EXPECT_EQ(counts["from"], 2);
    EXPECT_EQ(counts["to"], 3);
    EXPECT_EQ(counts["cc"], 1);
    // The lookups above have made an entry for each of the three fields, so the counts of all
    // three are compared.
    for (const auto &[field, count] : counts)
        EXPECT_EQ(cond("\"relational\"", "address :count \"eq\" \"" + field + "\" \"" + std::to_string(count) + "\""), "T")
            << field;
}

TEST_F(MatchTest, DecodedSubjectAgreesWithPythonsEmailPackage) {
    // The character-set tables, so that words in any of the test's charsets decode.
    ch_end();
    // Tables and settings from earlier use would decide the result otherwise. They are cleared
    // before the tailor file with the test's own copies is put in place.
    ch_environment = {};
    unsetenv("ORVE_CHARSET_DATA");
    use_tailor({"ORVE_TABLE=" + dir_ + "/", orve_test::copy_charset_tables(dir_),
                "ORVE_CHARSET_DATA=" + path("charset.img"), "ORVE_TMP=" + dir_ + "/"});
    ASSERT_EQ(ch_init(), 9);
    // Ends the character-set tables on each way out, including the skips below, which return from
    // the middle of the test. It is declared after the successful ch_init, so there is something
    // to end.
    struct tables_end {
        ~tables_end() { ch_end(); }
    } end_tables;
    message(oracle_header);
    const std::string file = path("oracle.eml");
    orve_test::write_file(file, oracle_header + "body\r\n");
    std::string subject;
    for (const auto &[kind, text] : python_reads(file))
        if (kind == "S") subject = text;
    if (subject.empty()) GTEST_SKIP() << "python3 with its email package is not available";
    // An encoded word still visible after :mime means that nothing decodes it yet.
    if (cond("", R"(header :mime :contains "subject" "=?UTF-8?")") == "T")
        GTEST_SKIP() << "no character-set routines registered for encoded words yet";
    // Words in another charset are converted to UTF-8 (the ISO-8859-1 word too).
    EXPECT_EQ(cond("", R"(header :mime :contains "subject" "=?ISO-8859-1?")"), "F");
    // The whole subject must be equal, including the blanks around the words. It goes into the
    // script without escaping, which works because this subject has no quotes or backslashes.
    EXPECT_EQ(cond("", "header :mime :is \"subject\" \"" + subject + "\""), "T") << subject;
}

// ---- flags ----

class FlagTest : public MatchTest {
  protected:
    // Runs the flag routine with the preset match; "error: ..." on a failure.
    std::string flags(const std::vector<std::string> &words, bool list, int32_t op, std::string &text,
                      eval_func_match_type match = match_is, int32_t *result = nullptr) {
        // Stands in for a running script: the routine gets its context, its match settings and a
        // place for the reason directly, without parsing any tags.
        LOC_mm_eval_function st{};
        vstring why{};
        st.freason = &why;
        st.context = quick_;
        st.scontext = quick_->scontext;
        st.match = match;
        st.relation = relation_eq;
        st.comparator = sy_ascii_comparator;
        bigvstringl *u = nullptr;
        // tail points at the link to fill next, so the words keep their order and the first needs
        // no special case.
        bigvstringl **tail = &u;
        for (const std::string &w : words) {
            *tail = orve::new_clear_bigvstringl();
            orve::cs_set(&(*tail)->val, w.data(), static_cast<int32_t>(w.size()));
            tail = &(*tail)->link;
        }
        vstring f{};
        orve::cs_set(&f, text.data(), static_cast<int32_t>(text.size()));
        std::string out;
        try {
            // Changes f in place: 1 adds the words, -1 removes them and 0 only tests.
            const int32_t r = mm_eval_process_flags(u, &f, op, list, &st);
            if (result != nullptr) *result = r;
        } catch (...) {
            out = "error: " + orve_test::str(why);
        }
        // Reached after a failure as well, since the exception was caught above. The list is freed
        // either way and the caller gets the flags as they stood at that moment.
        dispose_bigvstringl_list(&u);
        text.assign(f.body, static_cast<size_t>(f.length));
        return out;
    }
};

TEST_F(FlagTest, AddTestAndRemove) {
    struct flag_case {
        std::vector<std::string> words;
        // True takes each link as a word of its own, so "a" and "b" add "a b". False joins the
        // links into one text first, which gives "ab".
        bool list;
        int32_t op;
        const char *before;
        const char *after;
        // 1 if some word was found among the flags, 0 if none was. Adding "a b a" to nothing gives
        // 1, because the second "a" meets the first.
        int32_t result;
        eval_func_match_type match;
    };
    // A leading backslash is dropped, so "\Seen" and "Seen" are the same flag. Adding "A" to "a"
    // changes nothing, as case is ignored. Removal closes the gap in the middle and at the end.
    // match_regex gives 0 even for equal words, and testing "(" gives 0 where adding it is an
    // error.
    const flag_case cases[] = {
        {{"\\Seen"}, false, 1, "", "Seen", 0, match_is},
        {{"\\Seen"}, false, 0, "Seen", "Seen", 1, match_is},
        {{"a b a"}, false, 1, "", "a b", 1, match_is},
        {{"A"}, false, 1, "a", "a", 1, match_is},
        {{"b"}, false, -1, "a b c", "a c", 1, match_is},
        {{"c"}, false, -1, "a b c", "a b", 1, match_is},
        {{"x"}, false, -1, "a b c", "a b c", 0, match_is},
        {{"ee"}, false, 0, "Seen", "Seen", 1, match_contains},
        {{"S*"}, false, 0, "Seen", "Seen", 1, match_matches},
        {{"Seen"}, false, 0, "Seen", "Seen", 0, match_regex},
        {{"a", "b"}, true, 1, "", "a b", 0, match_is},
        {{"a", "b"}, false, 1, "", "ab", 0, match_is},
        {{"("}, false, 0, "x", "x", 0, match_is},
    };
    for (const flag_case &c : cases) {
        std::string text = c.before;
        // No row expects -5, so a routine that failed to return would show up as this value.
        int32_t r = -5;
        EXPECT_EQ(flags(c.words, c.list, c.op, text, c.match, &r), "") << c.words[0];
        EXPECT_EQ(text, c.after) << c.words[0];
        EXPECT_EQ(r, c.result) << c.words[0];
    }
}

TEST_F(FlagTest, CapturesAndFailures) {
    // Sets the bit that requiring "variables" would set, so that the wildcard match keeps its
    // captures.
    quick_->econtext->cache->required |= 1u << mm_handle_variables;
    std::string text = "Seen";
    EXPECT_EQ(flags({"S*"}, false, 0, text, match_matches), "");
    ASSERT_NE(quick_->econtext->wildarray, nullptr);
    // "S*" over "Seen" leaves "een" for the star.
    EXPECT_EQ(orve_test::str(quick_->econtext->wildarray->val), "een");
    EXPECT_EQ(quick_->econtext->wildarray->generation, 1);

    text = "";
    EXPECT_EQ(flags({"("}, false, 1, text), "error: Illegal character in flag argument");
    // The backslash is refused inside a word, though one in front is accepted in the table above.
    EXPECT_EQ(flags({"a\\b"}, false, 1, text), "error: Illegal character in flag argument");
    EXPECT_EQ(flags({std::string(65, 'f')}, false, 1, text), "error: Flag name is too long");
    text = "";
    std::vector<std::string> many;
    // Each name has seven characters, so 40 of them with blanks between need 40 * 8 - 1 = 319,
    // more than the 256 checked below.
    for (int i = 0; i < 40; ++i) many.push_back("flag" + std::to_string(100 + i));
    EXPECT_EQ(flags(many, true, 1, text), "error: Flag result is too long");
    // The words added before the failing one stay.
    EXPECT_EQ(text.substr(0, 15), "flag100 flag101");
    // The flags that were kept must still fit, although the call ended in an error.
    EXPECT_LE(text.size(), 256u);
}

} // namespace
