// Trace and encoded-information-type texts and global domain identifiers. The dates that the
// writer puts out are read by Python's email package; object identifiers go through a small
// dotted-number codec installed in the hooks, standing in for the character-set area's.
#include "x400/trace.h"
#include "x400/ortext.h"
#include "x400_support.h"

#include "core/lists.h"
#include "support/peer_process.h"
#include "syntax/datetime.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

using namespace x400_test;

// The stand-in codec's node: dotted arcs.
struct test_oid {
    // Next node, or null at the end. The next hook gives out the address of this field, so it can
    // be used both to walk the list and to extend it.
    test_oid *link;
    std::vector<int> arcs;
};

namespace {

// Nodes travel through the hooks under the library's type but are really test_oid objects. The
// codec functions below cast back before they touch a field.
oid_list *as_oid(test_oid *n) {
    return reinterpret_cast<oid_list *>(n);
}
test_oid *as_test(oid_list *n) {
    return reinterpret_cast<test_oid *>(n);
}

// Reads dotted numbers such as "1.2.3" into one new node. Null means refusal: an empty arc, a
// character other than a digit or dot, or fewer than two arcs.
oid_list *read_oid(const vstring *text) {
    const std::string s = str(*text);
    std::vector<int> arcs;
    std::string cur;
    // The added dot closes the last arc, so the loop needs no separate step after it. It also
    // makes a trailing dot in the input show up as an empty arc.
    for (char c : s + ".") {
        if (c == '.') {
            if (cur.empty()) return nullptr;
            arcs.push_back(std::stoi(cur));
            cur.clear();
        } else if (c >= '0' && c <= '9' && cur.size() < 6) {
            // A seventh digit falls through to the refusal below, which keeps an arc at 999999 or
            // less and std::stoi within range.
            cur += c;
        } else {
            return nullptr;
        }
    }
    if (arcs.size() < 2) return nullptr;
    return as_oid(new test_oid{nullptr, arcs});
}
// Returns the address of the link, not its value, so that a caller can store through it.
oid_list **next_oid(oid_list *n) {
    return reinterpret_cast<oid_list **>(&as_test(n)->link);
}
// Appends the arcs separated by spaces, a form that read_oid refuses. An identifier that has been
// written therefore does not come back when the text is decoded again.
void write_oid(const oid_list *n, vstring *text) {
    const test_oid *t = reinterpret_cast<const test_oid *>(n);
    for (size_t i = 0; i < t->arcs.size(); ++i) {
        if (i) catchar(text, ' ');
        catvstrings(text, std::to_string(t->arcs[i]).c_str());
    }
}
// Frees the whole list and leaves the caller's pointer null. An empty list is accepted, since the
// loop then does not run.
void dispose_oids(oid_list **first) {
    test_oid *n = as_test(*first);
    *first = nullptr;
    while (n) {
        // The link has to be fetched before the node that holds it is deleted.
        test_oid *next = n->link;
        delete n;
        n = next;
    }
}

std::vector<std::vector<int>> arcs_of(oid_list *l) {
    std::vector<std::vector<int>> out;
    for (test_oid *n = as_test(l); n; n = n->link) out.push_back(n->arcs);
    return out;
}

constexpr const char *DATE = "Fri, 21 Nov 1997 09:55:06 -0600";
// The same instant as DATE: 09:55:06 at six hours behind UTC is 15:55:06 UTC. The two constants
// must be changed together.
constexpr long DATE_SECONDS = 880127706;

// Holds the outputs of one decoding and owns the three lists among them, so a failed assertion
// that leaves a test early still frees them.
struct decoded {
    vstring by{}, attempted{};
    AVPL by_avpl = nullptr, attempted_avpl = nullptr;
    bool deferred = false;
    time_vector arrival{}, deferred_time{};
    x400_eits_set eits = 0;
    oid_list *oids = nullptr;
    x400_trace_actions_set actions = 0;
    bool ok = false;

    ~decoded() {
        x400_disp_avpl(&by_avpl);
        x400_disp_avpl(&attempted_avpl);
        // Disposal goes through whichever hooks are installed at that moment. An object must
        // therefore be destroyed before TearDown puts the defaults back, as a local of the test
        // body is.
        x400_oid_hooks().dispose(&oids);
    }
    // Decodes one hop. The text must fit a single bigvstring of 1024 characters; anything longer
    // is passed on in the chain given as over. With rhs set, the address lists come out in reverse
    // of their written order.
    void run(const std::string &text, bool rhs = false, const bigvstringl *over = nullptr) {
        bigvstring b;
        biginitstring(&b, text.data(), static_cast<int32_t>(text.size()));
        ok = x400_decode_trace(&b, over, rhs, &by, &attempted, &by_avpl, &attempted_avpl,
                               &deferred, &arrival, &deferred_time, &eits, &oids, &actions);
    }
};

class X400Trace : public ::testing::Test {
  protected:
    // Installs the codec and parses the date that the encoding tests share. If the assertion
    // fails, the test body is not run.
    void SetUp() override {
        x400_oid_hooks() = {read_oid, next_oid, write_oid, dispose_oids};
        bigvstring d;
        biginitstrings(&d, DATE);
        ASSERT_TRUE(he_decode_datetime(&d, &date_));
    }
    // The hooks outlive a test, so the defaults are restored here, which also happens after a test
    // has failed.
    void TearDown() override { x400_oid_hooks() = x400_oid_defaults(); }

    time_vector date_{};
};

// The seconds since 1970 that Python's email package reads from each date text ("x" when it
// reads none); empty when the interpreter is not there.
std::vector<std::string> python_seconds(const std::vector<std::string> &dates) {
    if (access(ORVE_PYTHON, X_OK) != 0) return {};
    std::string script = "import sys\nfrom email.utils import parsedate_to_datetime\n"
                         "for a in sys.argv[1:]:\n"
                         "    try:\n        print(int(parsedate_to_datetime(a).timestamp()))\n"
                         "    except Exception:\n        print('x')\n";
    // The dates are passed as program arguments instead of being pasted into the script, so they
    // need no quoting. An unreadable date still prints a line, which keeps the results in step
    // with the input.
    std::vector<std::string> argv = {ORVE_PYTHON, "-c", script};
    argv.insert(argv.end(), dates.begin(), dates.end());
    std::string out;
    // An ASSERT macro cannot be used here, because it returns without a value and this function
    // has one to return.
    EXPECT_EQ(orve_test::run_command(argv, &out), 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST_F(X400Trace, DecodesAHop) {
    decoded d;
    d.run(std::string("by mta m1 in /PRMD=P/ADMD=A/C=US/; Relayed; ") + DATE);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(str(d.by), "m1");
    EXPECT_EQ(pairs(d.by_avpl), (std::vector<std::string>{"PRMD=P", "ADMD=A", "C=US"}));
    // The action set holds one bit for each action, and the enumerator gives the bit number, not
    // the mask.
    EXPECT_EQ(d.actions, 1u << x400_action_relayed);
    EXPECT_EQ(d.arrival.valid, HE_VALID);
    EXPECT_EQ(d.arrival.year, 1997);
    EXPECT_FALSE(d.deferred);

    decoded reversed;
    // This hop names no MTA, which leaves the name empty but is no error as long as the address is
    // there.
    reversed.run(std::string("by /PRMD=P/ADMD=A/C=US/; Relayed; ") + DATE, true);
    EXPECT_TRUE(reversed.ok);
    EXPECT_EQ(reversed.by.length, 0);
    EXPECT_EQ(pairs(reversed.by_avpl), (std::vector<std::string>{"C=US", "ADMD=A", "PRMD=P"}));
}

// The cases lack, in turn, the date, the action, the "by" element, a closing quote and a readable
// date.
TEST_F(X400Trace, RefusesIncompleteHops) {
    const std::string cases[] = {
        "by mta m1 in /PRMD=P/ADMD=A/C=US/; Relayed;",
        std::string("by mta m1 in /C=US/; ") + DATE,
        std::string("Relayed; ") + DATE,
        std::string("by mta m1 in /C=US/; \"Relayed; ") + DATE,
        std::string("by mta m1 in /C=US/; converted (1.2.3); Relayed; not a date"),
    };
    for (const std::string &t : cases) {
        decoded d;
        d.run(t);
        EXPECT_FALSE(d.ok) << t;
        // A refused hop hands back no lists, even when its address was well formed. The last case
        // also has an identifier ahead of the bad date, so that list must come back null too.
        EXPECT_EQ(d.by_avpl, nullptr) << t;
        EXPECT_EQ(d.oids, nullptr) << t;
    }
}

// Keywords match in any case, and extra spaces around them do no harm. The unknown action "bogus"
// is skipped, and so is what follows the arrival date.
TEST_F(X400Trace, ReadsEveryElement) {
    decoded d;
    d.run(std::string("  BY  mta   a/b   in /O=Org/C=US/ ; deferred until ") + DATE +
          "; converted (IA5-Text, telex, 2.6.3.4.5); attempted md /C=GB/ADMD=X/;"
          " Expanded, rerouted, bogus; " + DATE + "; later element");
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(str(d.by), "a/b");
    EXPECT_EQ(pairs(d.by_avpl), (std::vector<std::string>{"O=Org", "C=US"}));
    EXPECT_TRUE(d.deferred);
    EXPECT_EQ(d.deferred_time.day, 21);
    // IA5-Text is 0x004 and Telex 0x002. The dotted number in the same brackets is no named type
    // and goes to the identifier list instead.
    EXPECT_EQ(d.eits, 0x004u | 0x002u);
    EXPECT_EQ(arcs_of(d.oids), (std::vector<std::vector<int>>{{2, 6, 3, 4, 5}}));
    EXPECT_EQ(pairs(d.attempted_avpl), (std::vector<std::string>{"C=GB", "ADMD=X"}));
    EXPECT_EQ(d.actions, (1u << x400_action_expanded) | (1u << x400_action_rerouted));

    decoded mta;
    mta.run(std::string("by mta m1; attempted mta m2; Redirected, reassigned; ") + DATE);
    ASSERT_TRUE(mta.ok);
    EXPECT_EQ(str(mta.attempted), "m2");
    // Redirected is the lowest action bit and Reassigned the fifth, which gives 0x01 and 0x10.
    EXPECT_EQ(mta.actions, 0x01u | 0x10u);
}

TEST_F(X400Trace, AnElementIsReadWholeAcrossTheOverflowChain) {
    std::string text = "by mta m1 in ";
    for (int i = 0; i < 8; ++i) text += "/OU=" + std::string(200, static_cast<char>('a' + i));
    text += std::string("/; Relayed; ") + DATE;
    ASSERT_GT(text.size(), 1024u);
    // The opening words take 13 characters and each OU part 204, so the fifth value starts at
    // offset 833. The cut at 1024 splits it after 191 of its 200 characters, and the decoder must
    // join the two pieces.
    bigvstringl *over = orve::new_clear_bigvstringl();
    biginitstring(&over->val, text.data() + 1024, static_cast<int32_t>(text.size() - 1024));
    decoded d;
    d.run(text.substr(0, 1024), false, over);
    // The chain is released before the results are checked, so the decoded values must not point
    // into it.
    dispose_bigvstringl_list(&over);
    ASSERT_TRUE(d.ok);
    const std::vector<row> r = rows(d.by_avpl);
    ASSERT_EQ(r.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r[i].value, std::string(200, static_cast<char>('a' + i)));
}

TEST_F(X400Trace, WithoutACodecIdentifiersAreDropped) {
    // The defaults go in before the object is made, so its destructor uses them as well. The hop
    // still decodes, and the named type beside the identifier is kept.
    x400_oid_hooks() = x400_oid_defaults();
    decoded d;
    d.run(std::string("by mta m1; converted (IA5-Text, 2.6.3.4.5); Relayed; ") + DATE);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.eits, 0x004u);
    EXPECT_EQ(d.oids, nullptr);
}

TEST_F(X400Trace, Encodes) {
    const vstring m1 = vs("m1"), none = vs("");
    bigvstring out;
    ASSERT_TRUE(x400_encode_trace(&m1, &none, nullptr, nullptr, 0, 0, nullptr, false, false,
                                  &date_, nullptr, 0, nullptr,
                                  (1u << x400_action_expanded) | (1u << x400_action_relayed),
                                  false, &out));
    const std::string text = str(out);
    const std::string head = "by mta m1; Expanded, Relayed; ";
    // Actions are written in bit order, separated by commas, and the arrival date comes last. That
    // is why the date can be cut off by the length of this fixed head.
    ASSERT_EQ(text.substr(0, head.size()), head);
    const std::string date = text.substr(head.size());
    EXPECT_EQ(date.substr(0, 5), "Fri, ");
    const std::vector<std::string> seconds = python_seconds({date});
    // An empty result means that Python was not found, and the comparison is then skipped instead
    // of failing.
    if (!seconds.empty()) {
        EXPECT_EQ(seconds[0], std::to_string(DATE_SECONDS));
    }

    // Refusals leave the text or keep what was written.
    bigvstring keep;
    biginitstrings(&keep, "keep");
    // With neither a name nor an address for the "by" element, the refusal comes before the old
    // text is touched.
    EXPECT_FALSE(x400_encode_trace(&none, &none, nullptr, nullptr, 0, 0, nullptr, false, false,
                                   &date_, nullptr, 0, nullptr, 1, false, &keep));
    EXPECT_EQ(str(keep), "keep");
    // An empty action set is noticed only after the "by" element has been written, so a false
    // result can leave a partial hop in the text.
    EXPECT_FALSE(x400_encode_trace(&m1, &none, nullptr, nullptr, 0, 0, nullptr, false, false,
                                   &date_, nullptr, 0, nullptr, 0, false, &keep));
    EXPECT_EQ(str(keep), "by mta m1");
    time_vector bad = date_;
    bad.month = 13;
    EXPECT_FALSE(x400_encode_trace(&m1, &none, nullptr, nullptr, 0, 0, nullptr, false, false,
                                   &bad, nullptr, 0, nullptr, 1, false, &keep));
}

TEST_F(X400Trace, EncodedHopsReadBack) {
    // Both lists are in country-first order. The two true flags passed to the encoder reverse
    // them, so the text begins with the most specific part.
    list_guard by(read("/C=US/ADMD=A/PRMD=P/")), attempted(read("/C=GB/ADMD=X/"));
    x400_avpl_key_decode(by.l, KEY_FIRST, KEY_LAST, KEYS, UNKNOWN_STEM);
    vstring oid_text = vs("1.2.840.113549");
    oid_list *oids = read_oid(&oid_text);
    const vstring m1 = vs("m1"), none = vs("");
    bigvstring out;
    // 0x204 is IA5-Text (0x004) plus TIF1 (0x200), and 0x1f sets the five action bits. The one
    // date is passed twice, as arrival and as deferral time.
    ASSERT_TRUE(x400_encode_trace(&m1, &none, by.l, attempted.l, KEY_FIRST, KEY_LAST, KEYS, true,
                                  true, &date_, &date_, 0x204, oids, 0x1f, true, &out));
    const std::string text = str(out);
    EXPECT_NE(text.find("by mta m1 in /PRMD=P/ADMD=A/C=US/; deferred until Fri, 21 Nov 1997"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("; converted (IA5-Text, TIF1, 1 2 840 113549); attempted md "
                        "/ADMD=X/C=GB/; Redirected, Expanded, Relayed, Rerouted, Reassigned; "),
              std::string::npos)
        << text;
    // The encoder does not take over the identifier list; its caller still has to free it.
    dispose_oids(&oids);

    // The written identifier is in the codec's named form, which this stand-in cannot read.
    decoded d;
    // Reading with rhs set undoes the reversal made when writing, so the lists return in their
    // original order.
    d.run(text, true);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(str(d.by), "m1");
    EXPECT_EQ(pairs(d.by_avpl), (std::vector<std::string>{"C=US", "ADMD=A", "PRMD=P"}));
    EXPECT_EQ(pairs(d.attempted_avpl), (std::vector<std::string>{"C=GB", "ADMD=X"}));
    EXPECT_TRUE(d.deferred);
    EXPECT_EQ(d.eits, 0x204u);
    EXPECT_EQ(d.actions, 0x1fu);

    // The last separator stands before the arrival date. The deferral date runs from just after
    // "until ", which is 6 characters long, to the next semicolon.
    const size_t last = text.rfind("; ");
    const size_t until = text.find("until ") + 6;
    const std::vector<std::string> seconds =
        python_seconds({text.substr(last + 2), text.substr(until, text.find(';', until) - until)});
    if (!seconds.empty()) {
        EXPECT_EQ(seconds, (std::vector<std::string>{std::to_string(DATE_SECONDS),
                                                     std::to_string(DATE_SECONDS)}));
    }
}

TEST_F(X400Trace, TooLongForTheTextIsRefused) {
    list_guard by;
    // Five parts of "/OU=" plus 250 characters come to 1270, more than the 1024 that the text can
    // hold.
    for (int i = 0; i < 5; ++i) add(&by.l, "OU", std::string(250, 'x'));
    const vstring none = vs("");
    bigvstring out;
    EXPECT_FALSE(x400_encode_trace(&none, &none, by.l, nullptr, 0, 0, nullptr, false, false,
                                   &date_, nullptr, 0, nullptr, 1, false, &out));
    EXPECT_LE(out.length, 1024);
}

TEST_F(X400Trace, EitLists) {
    bigvstring out;
    // Names follow bit order: 0x005 is bit 0, Undefined, and bit 2, IA5-Text. Each call replaces
    // the text, so the empty set below gives an empty string.
    x400_encode_eit(0x005, nullptr, &out);
    EXPECT_EQ(str(out), "Undefined, IA5-Text");
    x400_encode_eit(0, nullptr, &out);
    EXPECT_EQ(str(out), "");
    x400_encode_eit(0x3ff, nullptr, &out);
    EXPECT_EQ(str(out), "Undefined, Telex, IA5-Text, G3-Fax, TIF0, Teletex, Videotex, Voice, SFD, "
                        "TIF1");

    bigvstring in;
    // Items are trimmed and matched in any case. "g3-fax extra" counts by its first word, while
    // the quoted item and the unknown word add nothing.
    biginitstrings(&in, " teletex ,TIF0, \"a,b\", 1.2.3, g3-fax extra, nonsense");
    // Starting from a non-zero value shows that the decoder sets the result afresh and does not
    // add to it: 99 has bits that the expected 0x038 lacks.
    x400_eits_set set = 99;
    oid_list *oids = nullptr;
    x400_decode_eit(&in, nullptr, &set, &oids);
    EXPECT_EQ(set, 0x020u | 0x010u | 0x008u);
    EXPECT_EQ(arcs_of(oids), (std::vector<std::vector<int>>{{1, 2, 3}}));
    x400_encode_eit(set, oids, &out);
    // The names come back in bit order, not in the order they were read, and the identifiers
    // follow them.
    EXPECT_EQ(str(out), "G3-Fax, TIF0, Teletex, 1 2 3");
    dispose_oids(&oids);
}

// The first two stars separate country, ADMD and PRMD, and a later star belongs to the PRMD, so
// "US*A*B*C" gives "B*C". The first two parts must not be empty; the third may be empty or
// missing.
TEST(X400GlobalId, Reads) {
    const struct {
        const char *id;
        bool ok;
        std::vector<std::string> want;
    } cases[] = {
        {"US*ADMDX*PRMDY", true, {"C=US", "ADMD=ADMDX", "PRMD=PRMDY"}},
        {"US*ADMDX", true, {"C=US", "ADMD=ADMDX"}},
        {"US*A*", true, {"C=US", "ADMD=A", "PRMD="}},
        {"US*A*B*C", true, {"C=US", "ADMD=A", "PRMD=B*C"}},
        {"*X", false, {}},
        {"US*", false, {}},
        {"US**Y", false, {}},
        {"US", false, {}},
        {"", false, {}},
    };
    for (const auto &c : cases) {
        // The list starts with one entry so that the check covers both outcomes: new entries go
        // after it, and a refused identifier leaves the list as it was.
        list_guard l(read("/S=x/"));
        const vstring id = vs(c.id);
        EXPECT_EQ(x400_gblid_to_avpl(&id, &l.l, 5, false), c.ok) << c.id;
        std::vector<std::string> want = c.want;
        want.insert(want.begin(), "S=x");
        EXPECT_EQ(pairs(l.l), want) << c.id;
    }
    list_guard l;
    const vstring at = vs("U@S*A"), high = vs("US*caf\xc3\xa9");
    // With the last argument true, values are stored in PrintableString form, so '@' becomes
    // "(a)". A value with high bytes cannot be written that way; it is refused, and the two
    // entries added here stay as they are.
    EXPECT_TRUE(x400_gblid_to_avpl(&at, &l.l, 0, true));
    EXPECT_EQ(pairs(l.l), (std::vector<std::string>{"C=U(a)S", "ADMD=A"}));
    EXPECT_FALSE(x400_gblid_to_avpl(&high, &l.l, 0, true));
    EXPECT_EQ(x400_avpl_length(l.l, 10), 2);
}

} // namespace
