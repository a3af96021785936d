/* drivers_test.cpp - the conversion drivers around the interpreters: local-part routes and
 * interpretations, the whole-address fallbacks, address lists with their action, the pattern
 * sequence and address assembly of the X.400 to RFC 822 direction, and their limits.
 */
#include "convert_fixture.h"

#include <cstdio>
#include <sys/wait.h>

namespace x400_test {
namespace {

// Collects the looked-up keys from a debug trace, in lookup order and with repeats. A key ends at
// a quote followed by a newline, so a quote inside the key does not cut it short.
std::vector<std::string> keys_of(const std::string &trace) {
    std::vector<std::string> out;
    const std::string mark = "Looking up \"";
    for (size_t at = trace.find(mark); at != std::string::npos; at = trace.find(mark, at + 1)) {
        const size_t start = at + mark.size();
        out.push_back(trace.substr(start, trace.find("\"\n", start) - start));
    }
    return out;
}

TEST_F(ConvertTest, LocalPartRoutesAndInterpretations) {
    // The .x.y rule writes the domain part, $U the local part.
    rules(to_x400_database, {{".x.y", "/C=US/ADMD=X/"}, {"$U", "/S=$U/"}, {"$I", "$Y"}});
    // The leading dot lets .x.y match below x.y: mail.x.y writes C=US and ADMD=X, then the $U rule
    // turns the local part smith into S=smith.
    EXPECT_EQ(to_x400("smith@mail.x.y").pairs, (std::vector<std::string>{"C=US", "ADMD=X", "S=smith"}));
    // a%b@c: c, then b as a nested address; the local part left is a.
    rules(to_x400_database,
          {{"$I", "$Y"}, {"c", "/C=US/"}, {"b", "/O=B/"}, {"$U", "/S=$U/"}});
    // Had the route not been followed, the $U rule would have received all of a%b instead of a,
    // and O=B would be absent.
    EXPECT_EQ(to_x400("a%b@c").pairs, (std::vector<std::string>{"C=US", "O=B", "S=a"}));
    // A route whose domain has no rule is not followed: the whole local part stays.
    rules(to_x400_database,
          {{"$I", "$Y"}, {"c", "/C=US/"}, {"$U", "$E/S=$+$U$-/"}, {"zz$U", "/S=wrong/"}});
    // $+ and $- enclose text to be encoded for a printable string, which has no percent sign, so
    // a%nowhere becomes a(p)nowhere. The zz$U rule is a decoy that must not be chosen.
    EXPECT_EQ(to_x400("a%nowhere@c").pairs, (std::vector<std::string>{"C=US", "S=a(p)nowhere"}));
    // An O/R text local part needs no $U rule.
    rules(to_x400_database, {{"org.example", "/ADMD=X/"}});
    // The expected order is C, ADMD, O although the local part supplies C and O and the domain
    // rule supplies ADMD: the pairs come out in hierarchical order, not grouped by their source.
    EXPECT_EQ(to_x400("\"C=US;O=Org\"@org.example").pairs,
              (std::vector<std::string>{"C=US", "ADMD=X", "O=Org"}));
}

TEST_F(ConvertTest, AFailedRouteRestoresEverySettingItsRulesChanged) {
    // The bang route h!@r1:a is the address <@r1:a@h>: its route domain r1 converts (and its
    // rule changes the tag, the interpretations, precedence, encoding, duplicates, personal-name
    // mode, order and a flag), then h does not. Every setting goes back; the pair O=R1 that the
    // successful step accepted stays.
    rules(to_x400_database, {{"$I", "$Y"},
                             {"c", "/C=US/"},
                             {"r1", "/O=R1/$Tzz$X$O$3^$E2$]D$[P$[R$[5"},
                             {"$U", "$E/S=$+$U$-/"},
                             {"zz$U", "/S=wrong/"}});
    // The inner quotes make h!@r1:a one local part, so its @ does not end it; c remains the domain
    // and gives C=US.
    const to_result r = to_x400("\"h!@r1:a\"@c");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.flags, 0u);
    // If the tag zz had survived the failed route, the zz$U rule would have given S=wrong. The
    // whole local part is encoded instead: ! becomes (b), @ becomes (a), and the colon stays
    // because a printable string allows it.
    EXPECT_EQ(r.pairs, (std::vector<std::string>{"C=US", "O=R1", "S=h(b)(a)r1:a"}));
}

// The address is u, then %h eighty times, then @top. No rule names h or top, so the $H rule serves
// for both and a route step does not end for want of a rule. Only success is checked; how many O
// pairs result is left open.
TEST_F(ConvertTest, EightyNestedRoutesStayBounded) {
    rules(to_x400_database, {{"$I", "$Y"}, {"$H", "/O=$+$H$-/"}, {"$U", "/S=$U/"}});
    std::string local = "u";
    for (int i = 0; i < 80; ++i) local += "%h";
    const to_result r = to_x400(local + "@top");
    EXPECT_TRUE(r.ok);
}

// Calls x400_parse_822_address directly because to_x400() parses the text itself and expects a
// mailbox, which the malformed and empty rows are not meant to supply.
TEST_F(ConvertTest, SingleAddressesAndTheirParseResults) {
    struct {
        const char *text;
        x400_parse_result result;
        const char *pair;
        rule_list rules;
    } rows[] = {
        {"@@@", x400_syntax_error, "O=Unknown", {{"$P", "/O=Unknown/"}}},
        {"", x400_blank_address, "O=Empty", {{"$E", "/O=Empty/"}}},
        {"a@b", x400_no_error, "O=Unknown", {{"$P", "/O=Unknown/"}}},
    };
    for (const auto &r : rows) {
        // Each row gets a database with a single rule, so the expected pair can come from that
        // rule alone. The $P rule serves both the malformed @@@ and the well-formed a@b without a
        // domain rule; the empty text uses $E. The parse result still tells the three apart.
        rules(to_x400_database, r.rules);
        AVPL l = nullptr;
        x400_misc_flags f = 0;
        vstring adr = vs(r.text), host = vs("gw.example"), none = vs("");
        EXPECT_EQ(x400_parse_822_address(&adr, &host, &l, &f, KEY_FIRST, KEY_LAST, KEYS,
                                         UNKNOWN_STEM, to_x400_database, true, false, false,
                                         false, false, &none, &none, nullptr),
                  r.result)
            << r.text;
        x400_avpl_key_encode(l, KEY_FIRST, KEY_LAST, KEYS);
        EXPECT_EQ(pairs(l), std::vector<std::string>{r.pair}) << r.text;
        x400_disp_avpl(&l);
    }
    // The same a@b, now without a $P rule: nothing is left to produce an attribute, so the result
    // changes from no error to complete failure.
    rules(to_x400_database, {{"$I", "$Y"}});
    AVPL l = nullptr;
    x400_misc_flags f = 0;
    vstring adr = vs("a@b"), host = vs("gw.example"), none = vs("");
    EXPECT_EQ(x400_parse_822_address(&adr, &host, &l, &f, KEY_FIRST, KEY_LAST, KEYS, UNKNOWN_STEM,
                                     to_x400_database, true, false, false, false, false, &none,
                                     &none, nullptr),
              x400_complete_failure);
}

struct action_log {
    std::vector<std::string> mailboxes;
    int calls = 0;
};

// Records each mailbox before deciding, so the one that stops the list is logged too: a@one
// returns 1, b@two returns -1, and c@three is not reached.
int stop_at_second(void *ctx, AVPL *, x400_misc_flags *, const vstring *mailbox, const vstring *) {
    auto *log = static_cast<action_log *>(ctx);
    log->mailboxes.push_back(str(*mailbox));
    return ++log->calls == 2 ? -1 : 1;
}

TEST_F(ConvertTest, AnActionOfMinusOneAbandonsTheList) {
    rules(to_x400_database, {{"$I", "$Y"}, {"$H", "/O=$+$H$-/"}, {"$U", "$S"}});
    bigvstring list;
    biginitstrings(&list, "a@one, b@two, c@three");
    vstring host = vs("gw.example"), none = vs("");
    action_log log;
    // Both counters start at 0, so the -1 values expected below must have been set by the call.
    // They replace the counts altogether: the first mailbox, accepted with 1, is not reported as a
    // success.
    int32_t successes = 0, failures = 0;
    x400_mailbox_action(&list, nullptr, &host, 0, &log, stop_at_second, &successes, &failures,
                        KEY_FIRST, KEY_LAST, KEYS, UNKNOWN_STEM, to_x400_database, true, false,
                        false, false, false, &none, &none, nullptr);
    EXPECT_EQ(log.mailboxes, (std::vector<std::string>{"a@one", "b@two"}));
    EXPECT_EQ(successes, -1);
    EXPECT_EQ(failures, -1);
}

// ---- X.400 to RFC 822 ----

TEST_F(ConvertTest, PatternsOfTheFiveAttributeListComeInOrder) {
    rules(from_x400_database, {{"$I", "$S"}});
    capture_trace();
    options o;
    o.debug = true;
    EXPECT_FALSE(from_x400("/C=US/ADMD=X/PRMD=Y/O=Org/S=Smith/", o).ok);
    const std::vector<std::string> want = {
        "$I",
        "/C=US/ADMD=X/PRMD=Y/O=Org/S=Smith/", "/C=US/ADMD=X/PRMD=Y/O=Org/S=*/",
        "/C=US/ADMD=X/PRMD=Y/O=Org",          "/C=US/ADMD=X/PRMD=Y/O=*/S=*/",
        "/C=US/ADMD=X/PRMD=Y",                "/C=US/ADMD=X/PRMD=*/O=*/S=*/",
        "/C=US/ADMD=X",                       "/C=US/ADMD=*/PRMD=*/O=*/S=*/",
        "/C=US",                              "/C=*/ADMD=*/PRMD=*/O=*/S=*/",
    };
    EXPECT_EQ(keys_of(trace_text()), want);
}

// The dot in DD.RFC-822 allows a pattern with the part after it starred, DD.*. In the template $0.
// yields that starred part, RFC-822, which becomes the mailbox; the attribute's value x does not
// appear in the address.
TEST_F(ConvertTest, NamesWithDotsGetOneMorePatternPerDot) {
    rules(from_x400_database, {{"/C=US/DD.*=*/", "$M$0.$1&$Hdd.example"}});
    const from_result r = from_x400("/C=US/DD.RFC-822=x/");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.adr, "RFC-822@dd.example");
}

// One orname run against its own rule list. The failure text is searched for as a substring of the
// trace, and a null adr or failure leaves that check out, so a row can succeed and still expect a
// message, as the [retry] row does.
struct from_row {
    const char *orname;
    rule_list rules;
    bool ok;
    const char *adr, *failure;
    // No row changes this default. The $Z row depends on it, just as the $G row depends on
    // backward being false: their failure texts name these settings.
    bool envelope = true;
};

// Shows what single template operators do and the trace message of each failure. $5* fails because
// its pattern has three stars, numbered 0 to 2. In the $F row both rules share a key; the first
// fails with [retry] and the duplicate with the next counter then supplies m@h. The /S=a/G=b/O=c/
// row matches a pattern written O, S, G, so the order of the input text does not decide the match.
TEST_F(ConvertTest, OperatorsAndSlotsOfTheX400Direction) {
    const from_row rows[] = {
        // A rule for the organisation writes the host, one for S the mailbox from $0*.
        {"/C=US/ADMD=X/PRMD=Y/O=Org/S=Smith/",
         {{"/C=US/ADMD=X/PRMD=Y/O=Org", "$1&$Horg.example$0&"}, {"/S=*/", "$M$0*"}},
         true, "Smith@org.example", nullptr},
        {"/S=Smith/", {{"/S=*/", "$M$U$1&$Hh"}}, true, "@h", nullptr},
        {"/S=a/G=b/O=c/", {{"/O=*/S=*/G=*/", "$M$5*"}}, false, nullptr, " [$* element missing]"},
        {"/S=Smith/", {{"/S=*/", "$M$Q\"quoted\"$1&$Hh"}}, true, "quoted@h", nullptr},
        {"/S=Smith/", {{"/S=*/", "$=$Ma/b$1&$Hh"}}, true, "a$/b@h", nullptr},
        {"/S=Smith/", {{"/S=*/", "$1D$Ma(a)b$1I(a)$1&$Hh"}}, true, "\"a@b(a)\"@h", nullptr},
        {"/S=Smith/", {{"/S=*/", "dropped$Mm$1&$Hh"}}, true, "m@h", nullptr},
        {"/S=Smith/", {{"/S=*/", "$F"}, {"/S=*/", "$Mm$1&$Hh"}}, true, "m@h", " [retry]"},
        {"/S=Smith/", {{"/S=*/", "$Mm$&x"}}, false, nullptr, " [Illegal argument for $&]"},
        {"/S=Smith/", {{"/S=*/", "$Mm$10&"}}, false, nullptr, " [Illegal argument for $&]"},
        {"/S=Smith/", {{"/S=*/", "$Mm$0."}}, false, nullptr, " [$. element missing]"},
        {"/S=Smith/", {{"/S=*/", "$Mm$Z"}}, false, nullptr, " [$V forced failure; envelope set]"},
        {"/S=Smith/", {{"/S=*/", "$Mm$G"}}, false, nullptr, " [$G forced failure; not backward]"},
        {"/S=Smith/", {{"/S=*/", "$Mm$[Q"}}, false, nullptr, " [Illegal argument for $[]"},
        {"/S=Smith/", {{"/S=*/", "$Mm$"}}, false, nullptr, " [Scan terminal state illegal]"},
        {"/S=Smith/", {{"/S=*/", "$Mm$1&$Hh$0&$-pre."}}, true, "pre.m@h", nullptr},
        {"/S=Smith/", {{"/S=*/", "$1D$M(x"}}, false, nullptr,
         " [printablestring to ASCII conversion failed on (x]"},
        // Source route, bang and percent routes, whole address.
        {"/S=Smith/", {{"/S=*/", "$Rr1$1&$Rr2$2&$Mm$3&$Hh"}}, true, "@r1,@r2:m@h", nullptr},
        {"/S=Smith/", {{"/S=*/", "$Bb$1&$Mm$2&$Pp$3&$Hh"}}, true, "b!m%p@h", nullptr},
        {"/S=Smith/", {{"/S=*/", "$W  whole@thing  $1&$Mignored"}}, true, "whole@thing", nullptr},
    };
    for (const from_row &r : rows) {
        rules(from_x400_database, r.rules);
        capture_trace();
        options o;
        // Debug output is needed even for rows that succeed, because failure messages are looked
        // for in the trace and the trace is printed on a mismatch.
        o.debug = true;
        o.envelope = r.envelope;
        const from_result f = from_x400(r.orname, o);
        EXPECT_EQ(f.ok, r.ok) << r.orname << " " << r.rules[0].second << "\n" << trace_text();
        if (r.adr) { EXPECT_EQ(f.adr, r.adr) << r.rules[0].second; }
        if (r.failure) {
            EXPECT_NE(trace_text().find(r.failure), std::string::npos) << r.rules[0].second << "\n"
                                                                       << trace_text();
        }
    }
}

// Gives the name and the address, joined by a bar, as Python's email.utils reads the header, so
// the result is judged by a parser outside this program. The header stands between single quotes
// in a shell command and must not contain one itself.
std::string python_parseaddr(const std::string &header) {
    const std::string cmd = std::string(ORVE_PYTHON) +
                            " -c 'import sys,email.utils; n,a=email.utils.parseaddr(sys.argv[1]);"
                            " print(n+\"|\"+a)' '" + header + "'";
    FILE *p = popen(cmd.c_str(), "r");
    // popen fails only when the command cannot be started at all. If the shell starts but the
    // interpreter is not found, the output is empty instead of "?".
    if (!p) return "?";
    char buf[512] = {};
    // Reads up to 511 bytes, until the end of the output or a full buffer; anything longer would
    // be cut.
    const size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    std::string out(buf, n);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The same O/R name gives two forms: with envelope false, G and S also form the display name
// before the address in angle brackets; with the default, true, only the bare address is returned.
TEST_F(ConvertTest, DisplayNamesInHeaderAndEnvelopeForms) {
    fixture(from_x400_database, "from_x400.rules");
    const std::string orname = "/C=FR/ADMD=Atlas/O=Z/S=Dupont/G=Jean/";
    options header;
    header.envelope = false;
    const from_result h = from_x400(orname, header);
    EXPECT_TRUE(h.ok);
    EXPECT_EQ(h.adr, "Jean Dupont <Jean.Dupont@z.example>");
    EXPECT_EQ(python_parseaddr(h.adr), "Jean Dupont|Jean.Dupont@z.example");
    const from_result e = from_x400(orname);
    EXPECT_EQ(e.adr, "Jean.Dupont@z.example");
}

TEST_F(ConvertTest, CommentsAndOrganisationsOfTheAddress) {
    // The comment text in the template has parentheses of its own, which do not appear in the
    // result; only the enclosing pair does. The two $K parts are joined by one space into the
    // organisation string.
    rules(from_x400_database, {{"/S=*/", "$Mm$1&$Hh$2&$(the (comment)$3&$KOrg$4&$KUnit"}});
    options header;
    header.envelope = false;
    const from_result r = from_x400("/S=x/", header);
    EXPECT_EQ(r.adr, "m@h (the comment)");
    EXPECT_EQ(r.org, "Org Unit");
    // A comment that would take the address to 256 characters is left out: 2 + 200 + 63.
    rules(from_x400_database, {{"/S=*/G=*/", "$Mm$1&$H$0*$2&$($1*"}});
    const std::string host(200, 'h');
    EXPECT_EQ(from_x400("/S=" + host + "/G=" + std::string(60, 'c') + "/", header).adr,
              "m@" + host);
    // With 50 characters the comment adds 53, counting the space and its parentheses: 2 + 200 + 53
    // is 255, just under the limit, so it stays.
    EXPECT_EQ(from_x400("/S=" + host + "/G=" + std::string(50, 'c') + "/", header).adr,
              "m@" + host + " (" + std::string(50, 'c') + ")");
}

TEST_F(ConvertTest, FallbacksOfTheX400Direction) {
    // No rule at all: false; with backward the $D rule gets the whole list.
    rules(from_x400_database, {{"$D", "$G$W$U@gw"}});
    // Both calls use the same single $D rule and the same list; only backward differs, so the
    // fallback depends on that switch.
    EXPECT_FALSE(from_x400("/C=US/O=X/").ok);
    options b;
    b.backward = true;
    EXPECT_EQ(from_x400("/C=US/O=X/", b).adr, "/C=US/O=X/@gw");
    // The remaining attributes as O/R text through $O.
    rules(from_x400_database, {{"/C=US", "$O$1&$Hus.example$0&"}, {"$O", "$M$U"}});
    // The /C=US rule uses up that attribute and writes the host. What is left, /O=X/, reaches the
    // $O rule as $U and becomes the mailbox.
    EXPECT_EQ(from_x400("/C=US/O=X/").adr, "/O=X/@us.example");
    // An empty list with backward runs $E only.
    rules(from_x400_database, {{"$E", "$Wempty@gw"}});
    EXPECT_EQ(from_x400("", b).adr, "empty@gw");
    // The $E rule is still in the database, but without backward an empty list fails.
    EXPECT_FALSE(from_x400("").ok);
}

TEST_F(ConvertTest, AListOverTheNodeLimitIsRefused) {
    // With backward set, this $D rule would accept a list of any content, so a false result points
    // to the node limit and not to a missing rule.
    rules(from_x400_database, {{"$D", "$W$U@gw"}});
    AVPL l = nullptr;
    // The <= makes the list one node longer than the limit, the smallest size that has to be
    // refused.
    for (int i = 0; i <= X400_MAX_AVPL_NODES; ++i) add(&l, "OU", "u" + std::to_string(i));
    vstring adr, org;
    x400_misc_flags f = 0;
    EXPECT_FALSE(x400_avpl_to_822(&l, &adr, &org, &f, KEY_FIRST, KEY_LAST, KEYS,
                                  from_x400_database, true, false, false, true, false, nullptr));
    x400_disp_avpl(&l);
}

TEST_F(ConvertTest, AReinsertingRuleEnds) {
    // The rule puts the attribute back each time: the search gives up instead of looping.
    rules(from_x400_database, {{"/S=x/", "$<$$S=x/"}, {"/S=x/", "$</S=x/"}});
    EXPECT_FALSE(from_x400("/S=x/").ok);
}

} // namespace
} // namespace x400_test

namespace x400_test {
namespace {

TEST_F(ConvertTest, DomainLiteralsAreCutAtTheirDotsFromTheRight) {
    rules(to_x400_database, {{"$I", "$Y"}, {"$U", "$S"}});
    capture_trace();
    options o;
    o.debug = true;
    EXPECT_FALSE(to_x400("u@[1.2.3.4]", o).ok);
    std::vector<std::string> keys = keys_of(trace_text());
    const std::vector<std::string> want = {"$I", "[1.2.3.4]", "[1.2.3.]", "[1.2.]", "[1.]",
                                           "[]", "*.*.*.*",   "$H"};
    // Guards the begin() + 8 below, which would run past the end of a shorter list. Only the first
    // eight keys are compared; lookups after $H are left open.
    ASSERT_GE(keys.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 8), want);
    // The cut-off rest is $L.
    rules(to_x400_database, {{"$I", "$Y"}, {"[1.2.]", "/O=$L/"}, {"$U", "$S"}});
    // The search shortens the literal from the right until [1.2.] matches; the part removed by
    // then is 3.4, without the bracket.
    EXPECT_EQ(to_x400("u@[1.2.3.4]").pairs, std::vector<std::string>{"O=3.4"});
}

TEST_F(ConvertTest, NamesCommentsAndTheDatabaseInterpretation) {
    // $Q: the local part is a key of its own.
    rules(to_x400_database, {{"$I", "$Y$Q"}, {"d.example", "/O=D/"}, {"smith", "/S=Smith/"}});
    // There is no $U rule here, and the capital S comes from the template, so the value can only
    // be from the record keyed smith.
    EXPECT_EQ(to_x400("smith@d.example").pairs, (std::vector<std::string>{"O=D", "S=Smith"}));
    // $K the display name, $( the comment without its parentheses.
    rules(to_x400_database,
          {{"$I", "$Y"}, {"k.example", "/PN=$K/O=$(/"}, {"$U", "$S"}});
    options o;
    o.comment = "(Sales)";
    // The template writes PN before O, yet O comes first in the result: the pairs follow the
    // attribute order, not the order of the template.
    EXPECT_EQ(to_x400("Jean Dupont <u@k.example>", o).pairs,
              (std::vector<std::string>{"O=Sales", "PN=Jean Dupont"}));
}

} // namespace
} // namespace x400_test
