// Address repair: strict input untouched, the heuristics one by one, the callback codes,
// Grey Book order and dequoting.
#include "syntax/address.h"

#include "address_support.h"
#include "support/tailor_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orve_test;

namespace {

// Filled by counting_fixup: the text of each element handed to the callback, in order, and the
// number of calls.
struct call_log {
    std::vector<std::string> texts;
    int calls = 0;
};
// The callback reaches the log through this pointer, so a test points it at its own log before it
// calls fixup with counting_fixup.
call_log *current_log = nullptr;

// Counts calls and refuses to repair: a strict input must never reach the callback.
int32_t counting_fixup(void **context, int32_t defaults, ap_address_list **list, bigvstring *buf,
                       bigvstringl **bufl, const bigvstring *addr, const bigvstringl *addrl) {
    ++current_log->calls;
    current_log->texts.push_back(text(*addr));
    return ap_null_fixup(context, defaults, list, buf, bufl, addr, addrl);
}

TEST(AddressFixup, StrictInputParsesAtOnceWithoutTheCallback) {
    call_log log;
    current_log = &log;
    EXPECT_EQ(dump(fixup("a@b.c, Name <d@e.f>", "", "", counting_fixup)), "a@b.c | {Name}<d@e.f>");
    // The list alone would not show that the callback was left out, since the heuristics can give
    // a sound list after a refusal too; the count does.
    EXPECT_EQ(log.calls, 0);
    // Angle brackets alone repair a route address written without them.
    EXPECT_EQ(dump(fixup("@r:u@h", "", "", counting_fixup)), "{}<@r:u@h>");
    EXPECT_EQ(log.calls, 0);
}

TEST(AddressFixup, Heuristics) {
    struct Case {
        const char *in;
        const char *local;
        const char *want;
    };
    // With several at-signs the last one marks the domain and the earlier ones become percent
    // signs, so a@b@c@d gives a%b%c@d. A local part that is not a plain dotted word, such as
    // node::user or a..b, comes back quoted. Dots left at the end of a domain, commas with nothing
    // between them and an unclosed comment are tolerated.
    const Case cases[] = {
        {"user", "here.example", "user@here.example"},
        {"user", "", "nil"},
        {"user@", "here.example", "user@here.example"},
        {"Some One <user>", "here.example", "{Some One}<user@here.example>"},
        {"user AT host.example", "", "user@host.example"},
        {"user at host.example trailing words", "", "user@host.example"},
        {"Jane Doe jd AT host.example", "", "{Jane Doe}<jd@host.example>"},
        {"a@b.example c@d.example", "", "a@b.example | c@d.example"},
        {"a@b.example, c@d.example,", "", "a@b.example | c@d.example"},
        {"a@b@c", "", "a%b@c"},
        {"a@b@c@d", "", "a%b%c@d"},
        {"John Q. Smith <js@x.example>", "", "{John Q. Smith}<js@x.example>"},
        {"node::user@host.example", "", "\"node::user\"@host.example"},
        {"node::user at host.example", "", "\"node::user\"@host.example"},
        {"Name <node::user@host.example>", "", "{Name}<\"node::user\"@host.example>"},
        {"node::user", "here.example", "\"node::user\"@here.example"},
        {"a@b.example.", "", "a@b.example"},
        {"Name <a@b.example.>", "", "{Name}<a@b.example>"},
        {"a..b@x.example", "", "\"a..b\"@x.example"},
        {"<a@b> <c@d>", "", "{}<a@b> | {}<c@d>"},
        {"(note) user", "here.example", "user@here.example #(note)"},
        {"user (one) (two)", "here.example", "user@here.example #(one two)"},
        {"\"Doe, Joe <jd@x.example>, b@y.example", "", "{Doe, Joe}<jd@x.example> | b@y.example"},
        {"", "here.example", "nil"},
        {",,,", "here.example", "nil"},
        {"a@b (open", "", "a@b #(open)"},
    };
    for (const Case &c : cases) EXPECT_EQ(dump(fixup(c.in, c.local)), c.want) << c.in;
}

// A local part holding ! or % is completed with the remote host, other bare names with the local
// one. "ab" is the control: same hosts, no path character, so local.example is used.
TEST(AddressFixup, RemoteHostForBangAndPercentPaths) {
    EXPECT_EQ(dump(fixup("a!b", "local.example", "remote.example")), "a!b@remote.example");
    EXPECT_EQ(dump(fixup("a%b", "local.example", "remote.example")), "a%b@remote.example");
    EXPECT_EQ(dump(fixup("ab", "local.example", "remote.example")), "ab@local.example");
}

// A test callback driven by a script of codes; it hands back text or a parsed list.
struct scripted {
    // codes and texts run in parallel: call i returns codes[i] and hands over texts[i], so both
    // need the same length.
    std::vector<int32_t> codes;
    std::vector<std::string> texts;
    // Next position in the script, and also the number of calls made so far.
    size_t at = 0;
    // For each call, whether the context was still null when the callback was entered.
    std::vector<bool> first_call;
};
scripted *script = nullptr;

// Codes 1 and 2 hand back text that is still to be repaired, 3 and 4 a list already parsed, and
// other codes hand back nothing. The context is set on each call, so a later call for the same
// element must find it non-null.
int32_t scripted_fixup(void **context, int32_t defaults, ap_address_list **list, bigvstring *buf,
                       bigvstringl **bufl, const bigvstring *, const bigvstringl *) {
    EXPECT_EQ(defaults, 77);
    script->first_call.push_back(*context == nullptr);
    *context = script;
    // Advanced before the end check, so the call that finds the script used up is counted as well.
    size_t i = script->at++;
    if (i >= script->codes.size()) return -1;
    const std::string &t = script->texts[i];
    if (script->codes[i] == 1 || script->codes[i] == 2) {
        *buf = cs<1024>(t);
        // Some of the text in an overflow node, which the repair must release.
        bigvstringl *n = orve::new_clear_bigvstringl();
        n->val = cs<1024>("");
        *bufl = n;
    } else if (script->codes[i] == 3 || script->codes[i] == 4) {
        // The parsed list is handed over through *list, and the callback keeps no pointer to it.
        bigvstring b = cs<1024>(t);
        *list = ap_parse(&b, nullptr);
    }
    return script->codes[i];
}

TEST(AddressFixup, CallbackCodes) {
    struct Case {
        std::vector<int32_t> codes;
        std::vector<std::string> texts;
        const char *want;
        size_t calls;
    };
    // The table shows what the codes mean to the repair: 0 leaves the element to the heuristics, 1
    // and 3 take the result and finish, 2 and 4 take it and call again, and 9 finishes without
    // adding anything. In {4, 2, 9} the results of the first two calls therefore stay. The last
    // case has four codes but five calls: the fifth finds the script empty, returns -1, and the
    // four addresses gathered so far are kept.
    const Case cases[] = {
        {{0}, {""}, "bare@here.example", 1},
        {{1}, {"other"}, "other@here.example", 1},
        {{2, 1}, {"one", "two"}, "one@here.example | two@here.example", 2},
        {{3}, {"x@y, z@w"}, "x@y | z@w", 1},
        {{4, 3}, {"x@y", "z@w"}, "x@y | z@w", 2},
        {{4, 2, 9}, {"x@y", "m", ""}, "x@y | m@here.example", 3},
        {{9}, {""}, "nil", 1},
        {{2, 2, 2, 2}, {"a", "b", "c", "d"},
         "a@here.example | b@here.example | c@here.example | d@here.example", 5},
    };
    for (const Case &c : cases) {
        scripted s{c.codes, c.texts, 0, {}};
        script = &s;
        EXPECT_EQ(dump(fixup("bare", "here.example", "", scripted_fixup, 77)), c.want);
        EXPECT_EQ(s.at, c.calls);
        // An assertion, not an expectation, because the next line reads element 0.
        ASSERT_FALSE(s.first_call.empty());
        EXPECT_TRUE(s.first_call[0]);
        for (size_t k = 1; k < s.first_call.size(); ++k) EXPECT_FALSE(s.first_call[k]);
    }
    // A callback that always asks again is stopped.
    std::vector<int32_t> forever(1000, 4);
    std::vector<std::string> texts(1000, "x@y");
    scripted s{forever, texts, 0, {}};
    script = &s;
    auto l = fixup("bare", "", "", scripted_fixup, 77);
    // If the script had run out, at would be 1001, so a value under 1000 means that the repair
    // itself ended the loop. The list must still be there: stopping does not throw away what
    // earlier calls supplied.
    EXPECT_LT(s.at, 1000u);
    EXPECT_NE(l, nullptr);
}

TEST(AddressFixup, CallbackSeesEachElementOnce) {
    call_log log;
    current_log = &log;
    EXPECT_EQ(dump(fixup("one  two@x.example three", "h", "", counting_fixup)),
              "\"one two\"@x.example | three@h");
    // The element ends after its domain, so "three" comes as a second one without a comma. The
    // callback gets the text after blanks were gathered: the two blanks between "one" and "two"
    // are already one.
    EXPECT_EQ(log.texts, (std::vector<std::string>{"one two@x.example", "three"}));
}

class AddressTrace : public TailorTest {
  protected:
    // Tracing is switched off first, because the base class then closes the file that the trace is
    // written to.
    void TearDown() override {
        ap_debug_control(0);
        TailorTest::TearDown();
    }
};

TEST_F(AddressTrace, ParseAndRepairTraceLines) {
    capture_trace();
    // The capture is set up before tracing is turned on, so that all the lines land in the file.
    ap_debug_control(3);
    EXPECT_EQ(dump(parse("a@b")), "a@b");
    // "user" passes through all three stages: the strict parse fails, the retry as <user> fails
    // too, and the full scan then completes it with the host. The lines expected below come from
    // each of these stages.
    EXPECT_EQ(dump(fixup("user", "h.example")), "user@h.example");
    // The file is still open here; it can be read back because capture_trace made the stream
    // unbuffered.
    const std::string t = trace_text();
    // Each line is looked for on its own, so neither the order of the lines nor extra ones matter.
    for (const char *line :
         {"ap_parse: Parsing address.\n", "  Address: \"a@b\" 0x00000000\n", "ap_parse: Returning.\n",
          "ap_fixup_parse: Parsing with possible fixup.\n", "  Address: \"user\" 0x00000000\n",
          "  Failed. Add angle brackets and retry.\n", "  Address: \"<user>\" 0x00000000\n",
          "  Still doesn't work. Perform full scan/rebuild.\n", "    Processing: user\n",
          "    Process original using heuristics.\n", "    process_address called.\n",
          "ap_fixup_parse: Returning.\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line;
}

TEST(AddressFixup, GreyBookOrder) {
    auto l = parse("u@uk.ac.example, N <@uk.ac.relay:v@uk.co.x>, G: w@a.b;");
    ASSERT_NE(l, nullptr);
    grey_convert_address_list(l.get());
    EXPECT_EQ(dump(l), "u@example.ac.uk | {N}<@relay.ac.uk:v@x.co.uk> | G:[w@b.a]");
    // A domain held as one element is split first.
    ap_domain *d;
    ap_new_domain_cache(&d);
    vstringl *pool = nullptr;
    // Puts the whole dotted name into a single element, unlike a parsed domain, which has one
    // element per part.
    copysegstrings(&d->elem, &pool, "uk.ac.example");
    d->next = nullptr;
    d->domlit = 0;
    // Takes the address of the pointer, since after the reversal another element may be the head
    // of the chain; d must be read afresh afterwards.
    grey_convert_domain(&d);
    EXPECT_EQ(dump_domain(d), "example.ac.uk");
    int n = 0;
    for (ap_domain *e = d; e; e = e->next) ++n;
    // The dumped text would look the same for one element holding "example.ac.uk", so the count is
    // what shows the split.
    EXPECT_EQ(n, 3);
    ap_dispose_domain(d);
    dispose_vstringl_list(&pool);
    // Literals stay whole.
    l = parse("u@[1.2.3.4]");
    grey_convert_address_list(l.get());
    EXPECT_EQ(dump(l), "u@[1.2.3.4]");
    vstring h = vs("uk.ac.example");
    grey_convert_vstring(&h);
    EXPECT_EQ(str(h), "example.ac.uk");
    h = vs("single");
    grey_convert_vstring(&h);
    EXPECT_EQ(str(h), "single");
    // Nothing is compared for the null arguments; the test passes if the three calls return.
    grey_convert_domain(nullptr);
    grey_convert_mailbox(nullptr);
    grey_convert_address(nullptr);
}

TEST(AddressFixup, Dequote) {
    struct Case {
        const char *in, *want;
    };
    // Quotes are dropped wherever they stand, as in "a"@"b". A backslash is dropped only inside
    // quotes, where the character after it is kept, so x\y outside quotes is unchanged. A missing
    // closing quote is accepted, and a lone backslash at the end of the text vanishes.
    const Case cases[] = {
        {"\"a \\\"b\\\" c\"", "a \"b\" c"},
        {"plain", "plain"},
        {"", ""},
        {"x\\y", "x\\y"},
        {"\"a\"@\"b\"", "a@b"},
        {"\"open \\", "open "},
    };
    for (const Case &c : cases) {
        vstring src = vs(c.in), dst;
        ap_dequote_vstring(&dst, &src);
        EXPECT_EQ(str(dst), c.want) << c.in;
    }
}

// Untraced, the repair leaves out strict parses that are bound to fail (a text with neither
// an at-sign nor a colon, or one that begins as the failed input did); traced, it makes them
// all. Both must give the same lists.
TEST_F(AddressTrace, SkippedParsesGiveWhatTheFullParsesGive) {
    // Longer than the 1024 characters that the texts here are built with, so this case also runs
    // over an overflow chain.
    const std::string long_local(1100, 'a');
    const std::string cases[] = {
        "Joe Q. Public <john.q.public@example.com>, jd AT host.example, a@b@c.example, "
        "John Q. Smith <js@x.example>",
        "Joe Q. Public <jqp@x.example>",
        "Joe Q. Public <jqp@x.example> (home), Ann <a@b>",
        "Joe Q. Public",
        "a b c, d@e",
        "plain words only",
        "user, other",
        "name <user>",
        "\"quoted,  name\" <a@b>, \"open quote <x@y>, z@w",
        "  lots   of\tblanks  <a@b>  , c  d@e",
        "(comment (nested)) who AT where.example (another)",
        "who (a comment) at where.example",
        "node::user@host, other::x",
        "<a@b> trailing text c@d",
        "group: a@b, c d@e;",
        "a@b., c@d.",
        "x@[1.2.3.4] y z@w",
        "esc\\@aped AT host",
        "a@b@c, \"q@r\"@s@t",
        "user%x@y@z, u!v@w@x",
        "Joe. <a@b>, Joe. <a@b>",
        long_local + "@b, " + long_local,
        "\"unterminated <a@b>",
        "a@b ) c@d",
    };
    capture_trace();
    for (const std::string &in : cases) {
        // The trace level picks the path: 0 for the short one, 1 for the one with all the parses.
        // It is set anew in each round because the previous round left it at 1.
        ap_debug_control(0);
        const std::string fast = dump(fixup(in, "here.example", "gw.example"));
        ap_debug_control(1);
        const std::string full = dump(fixup(in, "here.example", "gw.example"));
        // The two results are compared with each other and not with a fixed list, so a change that
        // alters both paths alike goes unnoticed here; the tables of the other tests cover that.
        EXPECT_EQ(fast, full) << in;
    }
}

// How the scanner cuts and gathers elements: blanks next to at-signs and angle addresses,
// blanks inside quotes, comments, and the element limit. The expected lists are those of a
// scanner that took one character at a time.
TEST(AddressFixup, ElementsAcrossBlanksQuotesCommentsAndTheLimit) {
    struct Case {
        std::string in;
        const char *want;
    };
    // The last three cases pin the element limit of 1020 characters. When it is reached, what was
    // gathered is lost and the scan goes on with the rest: of 1030 w's, 1020 go and 10 remain in
    // front of " c". In the same way 1019 x's and the at-sign make 1020, so just "h" is left, and
    // it gets the default host. In "a@b. c@d" the dot carries the domain on over the blank, which
    // leaves two at-signs in one element, and the first becomes a percent sign.
    const Case cases[] = {
        {"a@b c@d", "a@b | c@d"},
        {"a@b. c@d", "a%b.c@d"},
        {"a b c@d e f", "\"a b c\"@d"},
        {"\"a  b\"  c@d", "nil"},
        {"x (c1) (c2) y@z", "\"x y\"@z #(c1 c2)"},
        {"Joe Q. Public <jqp@x.example> trailing words", "{Joe Q. Public}<jqp@x.example>"},
        {"a@b@c d e", "nil"},
        {"one\ttwo  three@x.example four", "\"one two three\"@x.example | four@here.example"},
        {"<a@b>c d@e", "{}<a@b> | \"c d\"@e"},
        {"  lead  blanks a@b", "\"lead blanks a\"@b"},
        {"a@b   \t c", "a@b | c@here.example"},
        {"\"q, <r@s>, t\" u@v", "{q,}<r@s>"},
        {"w (com\\)ment (in) x) y@z", "\"w y\"@z #(com\\)ment (in) x)"},
        {"a@b (c) d@e", "a@b #(c) | d@e"},
        {std::string(1015, 'x') + " y z@w", "w@here.example"},
        {std::string(1019, 'x') + "@h, k@l", "h@here.example | k@l"},
        {"a@b " + std::string(1030, 'w') + " c@d", "a@b | \"wwwwwwwwww c\"@d"},
    };
    for (const Case &c : cases) EXPECT_EQ(dump(fixup(c.in, "here.example")), c.want) << c.in;
}

TEST(AddressFixup, LongInputAcrossAChain) {
    std::string text;
    // Entries have 17 to 19 characters, 5590 in all, so the cuts at every 1000 give six pieces and
    // fall inside entries. The final comma must not add an address.
    for (int i = 0; i < 300; ++i) text += "u" + std::to_string(i) + " AT h.example, ";
    std::vector<std::string> parts;
    for (size_t at = 0; at < text.size(); at += 1000) parts.push_back(text.substr(at, 1000));
    long_value v(parts);
    vstring none = vs("");
    // The null callback repairs nothing itself, so the heuristics have to turn each " AT " into an
    // address across the cuts.
    address_list_ptr l(ap_fixup_parse(&v.text, v.over, 0, &none, &none, ap_null_fixup));
    int i = 0;
    for (const ap_address_list *e = l.get(); e; e = e->next, ++i)
        ASSERT_EQ(dump_mailbox(e->elem->u.mbx), "u" + std::to_string(i) + "@h.example");
    // The loop ends early on a short list without failing, so the count is needed to notice lost
    // entries.
    EXPECT_EQ(i, 300);
}

} // namespace
