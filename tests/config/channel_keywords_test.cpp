/* Channel keywords: the keyword table, the field each keyword sets, argument forms, numeric
 * checks and messages, and the list keywords. Each case is a one-channel configuration read by
 * the configuration file reader. */
#include "channel_fixture.h"

#include <functional>
#include <vector>

namespace {

using orve_test::without_position;

// Each case passes a keyword string to x(), then checks the parsed record through the pointer it
// returns and the reply text through err. A later x() call reloads the configuration, so a case
// takes a fresh pointer after each load instead of keeping the earlier one.
class ChannelKeywordTest : public orve_test::ChannelConfigTest {
  protected:
    // Loads a local channel and a channel "x" with `keywords`; the channel x or nil, and the
    // reply text without its position in *err.
    const mm_channel *x(const std::string &keywords, std::string *err = nullptr) {
        // The keywords are pasted unchanged after the channel name, so a string may hold quotes,
        // several keywords or plain words. x("MX NoDns") produces the line "x MX NoDns" followed
        // by the host line "x.example". The blank lines separate the channel blocks and have to
        // stay.
        const std::string e = load("\nl\nlocal.example\n\nx " + keywords + "\nx.example\n");
        // The reply is handed back rather than asserted, because many cases expect a message and
        // still check the record that was built. Removing the position keeps the expected texts
        // independent of where the keyword stands in the input.
        if (err) *err = without_position(e);
        return channel("x");
    }
};

// Checks the shape of the table and the lookup together: each entry has to be well formed, in
// order, and found again under its own name.
TEST_F(ChannelKeywordTest, TableIsSortedCountedAndBounded) {
    // The exact count makes any added or dropped keyword fail here, so this number has to change
    // together with the table.
    ASSERT_EQ(mm_channel_keywords.size(), 486u);
    for (size_t i = 0; i < mm_channel_keywords.size(); i++) {
        // The name is copied by length, 32 characters, so its blank padding becomes part of the
        // string. The check at index 32 then shows that the terminator comes right after the
        // padding, which the lookup below needs when it is given the bare pointer.
        const std::string name(mm_channel_keywords[i].name, 32);
        SCOPED_TRACE(name);
        EXPECT_EQ(mm_channel_keywords[i].name[32], '\0');
        const size_t len = name.find(' ');
        // This has to stop the test: with no blank in the name, len would be npos, and the padding
        // check below would start past the end and pass without testing anything.
        ASSERT_NE(len, std::string::npos);
        // A keyword of at most 30 characters leaves at least two blanks in the 32-character name.
        // That is why a 31-character word can't match any entry, as
        // CaseBlindAndLongWordsAreIdentifiers shows.
        EXPECT_LE(len, 30u);
        // Nothing but blanks may follow the first blank, which rules out a keyword with a blank
        // inside it.
        EXPECT_EQ(name.find_first_not_of(' ', len), std::string::npos);
        if (i > 0) {
            // The strict comparison rejects duplicates as well as disorder. The padding takes part
            // in the order: a blank sorts below digits, letters and the underscore, so "smtp"
            // comes before "smtp_crlf".
            EXPECT_LT(std::string(mm_channel_keywords[i - 1].name, 32), name);
        }
        // Looks each entry up by its own padded name, so an entry the search can't reach, or one
        // that yields another entry's action, is reported under its name by the trace.
        EXPECT_EQ(mm_find_channel_keyword(mm_channel_keywords[i].name), mm_channel_keywords[i].action);
    }
    // Digits sort before letters, which puts "733" first. Both ends are pinned because a search
    // over a sorted table most easily misses its first or last entry.
    EXPECT_EQ(std::string(mm_channel_keywords.front().name, 3), "733");
    EXPECT_EQ(std::string(mm_channel_keywords.back().name, 8), "x_env_to");
    // Synonyms share their action.
    const auto act = [](const std::string &w) {
        // The lookup is given names in the table's padded form, so the short words below are
        // filled with blanks first.
        return mm_find_channel_keyword(orve_test::ChannelConfigTest::padded(w).c_str());
    };
    EXPECT_EQ(act("smtp"), act("smtp_crlf"));
    EXPECT_EQ(act("pool"), act("queue"));
    EXPECT_EQ(act("brightmail"), act("sourcespamfilter1"));
    EXPECT_NE(act("smtp"), act("lmtp"));
    // An unknown word gives -1. "mxx" must give it too, although it starts with the keyword "mx":
    // the whole padded name has to agree, not just a prefix.
    EXPECT_EQ(act("nosuchkeyword"), -1);
    EXPECT_EQ(act("mxx"), -1);
}

TEST_F(ChannelKeywordTest, CaseBlindAndLongWordsAreIdentifiers) {
    const mm_channel *c = x("MX NoDns");
    ASSERT_NE(c, nullptr);
    // Both words are recognised in mixed case, and the later one decides: MX alone would leave
    // mxyes, then NoDns replaces it with nodns.
    EXPECT_EQ(c->mx, nodns);
    // 31 characters: the 31st differs from the padding, so it is no keyword.
    c = x("mx" + std::string(29, 'x'));
    ASSERT_NE(c, nullptr);
    // The word starts with "mx", yet the field mx is untouched, so the long word wasn't cut down
    // to a keyword.
    EXPECT_EQ(c->mx, mxdontknow);
    // The unknown word is kept as the channel's first identifier. It has 2 + 29 = 31 characters,
    // so one blank fills the 32-character name.
    EXPECT_EQ(name32(c->ids[0][0]), "mx" + std::string(29, 'x') + " ");
}

// Pairs a keyword string with a check of the result. The check also receives the master record,
// because some keywords leave a mark there besides the channel field, such as turn_out with
// turn_somewhere.
struct effect {
    const char *keywords;
    std::function<bool(const mm_channel &, const mm_master_record &)> holds;
};

// Runs a table of keyword strings that must all load without a message. Strings with several
// keywords test how a later keyword acts on what an earlier one stored, so the order of words
// within a string matters.
TEST_F(ChannelKeywordTest, EveryGroupSetsItsField) {
    // Flag keywords change their own bits and leave the rest. musttls then maytlsclient gives 13 =
    // 8 + 4 + 1, while musttls then notlsserver leaves 3. returnenvelope 1 with mailfromdnsverify
    // gives 1 + 8 = 9, and nomailfromdnsverify takes the 8 out again. Order counts for
    // smtp_crorlf, which sets addrsperfile to 99 over an earlier 500, but a later addrsperfile 500
    // stands. Spam-filter keywords number their slots from 1 and the arrays from 0, so
    // disabledestinationspamfilter3 writes -3 to index 2, and an unmentioned slot stays -2.
    const effect cases[] = {
        // enumerations
        {"master", [](auto &c, auto &) { return c.direction == master_only; }},
        {"slave master_slave", [](auto &c, auto &) { return c.direction == bidirectional; }},
        {"733", [](auto &c, auto &) { return c.envelope_address_type == percents; }},
        {"uucp header_733", [](auto &c, auto &) { return c.envelope_address_type == bangstyle && c.header_address_type == percents; }},
        {"periodic", [](auto &c, auto &) { return c.immediate == 4; }},
        {"errsendpost", [](auto &c, auto &) { return c.sendpost == error_send && c.warnpost == error_send; }},
        {"copysendpost nowarnpost", [](auto &c, auto &) { return c.sendpost == copy_send && c.warnpost == never_send; }},
        {"commenttotal sourcecommentmap", [](auto &c, auto &) { return c.commentinc == total && c.sourcecommentinc == comapping; }},
        {"personalomit sourcepersonalstrip", [](auto &c, auto &) { return c.personalinc == omit && c.sourcepersonalinc == strip; }},
        {"single_sys", [](auto &c, auto &) { return c.multiplicity == single_system; }},
        {"nonrandommx", [](auto &c, auto &) { return c.mx == mxyes; }},
        {"utf8strict", [](auto &c, auto &) { return c.eightbit == utf8_strict; }},
        {"holdexquota", [](auto &c, auto &) { return c.exquota == hold_if_over; }},
        {"identtcp", [](auto &c, auto &) { return c.ident == identtcpboth; }},
        {"identmibhelo", [](auto &c, auto &) { return c.ident == identmibhelo; }},
        {"forwardcheckdelete", [](auto &c, auto &) { return c.forwardcheck == mm_forwardcheckdelete; }},
        {"reportboth", [](auto &c, auto &) { return c.dreceipts == receiptboth; }},
        {"cachefailures", [](auto &c, auto &) { return c.cache == cache_failures; }},
        {"domainetrn", [](auto &c, auto &) { return c.etrn == mm_domain_etrn; }},
        {"signatureverify", [](auto &c, auto &) { return c.sigactions == signature_verify; }},
        {"conditional_relay", [](auto &c, auto &) { return c.opertype == 5; }},
        {"bangoverpercent", [](auto &c, auto &) { return c.bangoverpercent == 28; }},
        {"percentonly", [](auto &c, auto &) { return c.bangoverpercent == 3; }},
        {"subaddresswild sensitivityprivate", [](auto &c, auto &) { return c.subaddresstransfer == 1 && c.sensitivitylimit == 2; }},
        {"minperiodicurgent maxperiodicnonurgent", [](auto &c, auto &) { return c.minperprio == 4 && c.maxperprio == 2; }},
        {"validatelocalmsgstore", [](auto &c, auto &) { return c.validatelocal == 4; }},
        {"socksuserpassword conditionalsecuritymultiparts", [](auto &c, auto &) { return c.socks == 2 && c.do_security == 2; }},
        {"rejectsmtplonglines", [](auto &c, auto &) { return c.smtp_wrap == -1; }},
        {"includefinal readreceiptmail", [](auto &c, auto &) { return c.suppressfinal == 0 && c.goldmail == 2; }},
        {"unrestricted noswitchchannel", [](auto &c, auto &) { return c.restricted_encoding == 2 && c.switch_ == 0; }},
        {"notick verb_off refuseehlo", [](auto &c, auto &) { return c.tick == -1 && c.verb == -1 && c.ehlo == -2; }},
        {"vrfyhide domainvrfy expnallow", [](auto &c, auto &) { return c.ivrfy == -1 && c.ovrfy == -1 && c.iexpn == 1; }},
        {"headertrailingpreserve headerfoldpreserve", [](auto &c, auto &) { return c.header_read_options.trim_trailing == 0 && c.header_read_options.folds_to_tabs == 1; }},
        {"blocklimit 5 noblocklimit linelimit 7 nolinelimit", [](auto &c, auto &) { return c.blocklimit == MM_NO_LIMIT && c.linelimit == MM_NO_LIMIT; }},
        // booleans
        {"exproute improute logging grey", [](auto &c, auto &) { return c.exproute && c.improute && c.logging && c.grey; }},
        {"noreceivedfor noreceivedfrom noreverse norules", [](auto &c, auto &) { return !c.receivedfor && !c.receivedfrom && !c.reverse && !c.rules; }},
        {"nolocaluser x_env_to msexchange headertrim", [](auto &c, auto &) { return c.nolocaluser && c.x_env_to && c.msexchange && c.headertrim; }},
        {"localuser", [](auto &c, auto &) { return !c.nolocaluser; }},
        {"convertoctetstream postheadonly datetwo nodayofweek", [](auto &c, auto &) { return c.convert_octet_stream && c.sendhead && !c.datefour && !c.dayofweek; }},
        {"connectcanonical inner deferred nonotary", [](auto &c, auto &) { return c.connect_canonical && c.rewriteinner && c.deferred && !c.notary; }},
        {"ignoreencoding service innertrim viaaliasrequired", [](auto &c, auto &) { return !c.interpret_encoding && c.service_activate && c.innertrim && c.via_alias; }},
        {"uma dropblank loopcheck addreturnpath acceptalladdresses generatemessagehash", [](auto &c, auto &) { return c.uma && c.dropblank && c.loopcheck && c.addreturnpath && c.acceptall && c.generatemessagehash; }},
        // flag sets
        {"musttls notlsserver", [](auto &c, auto &) { return c.tls == 3; }},
        {"maytls", [](auto &c, auto &) { return c.tls == 5; }},
        {"musttls maytlsclient", [](auto &c, auto &) { return c.tls == 13; }},
        {"mustsasl nosaslclient saslpassauth sasltrustauth", [](auto &c, auto &) { return c.sasl == (8 | 16 | 4 | 32); }},
        {"maysasl mustsaslserver nosasltrustauth", [](auto &c, auto &) { return c.sasl == (1 | 8 | 16); }},
        {"localbehavior", [](auto &c, auto &) { return c.localbehavior == (1 | 2 | 128); }},
        {"expandlocal routelocal aliaswild dequeueremoveroute enqueue_removeroute aliaspostmaster", [](auto &c, auto &) { return c.localbehavior == (2 | 4 | 8 | 16 | 32 | 64); }},
        {"localbehavior routelocal aliaswild nolocalbehavior", [](auto &c, auto &) { return c.localbehavior == 16; }},
        {"flowthrough", [](auto &c, auto &) { return c.flowthru == 3; }},
        {"sourceflowthrough noflowthrough destinationflowthrough", [](auto &c, auto &) { return c.flowthru == 1; }},
        {"returnenvelope 1 mailfromdnsverify", [](auto &c, auto &) { return c.returnenvelope == 9; }},
        {"returnenvelope 9 nomailfromdnsverify", [](auto &c, auto &) { return c.returnenvelope == 1; }},
        {"deliveryflags 65 noflagtransfer", [](auto &c, auto &) { return c.deliveryflags == 1; }},
        {"relaxheadertermination", [](auto &c, auto &) { return c.headerstrictness == 1; }},
        // SMTP forms
        {"addrsperfile 500 smtp_crorlf", [](auto &c, auto &) { return c.smtp == smtp_crorlf && c.addrsperfile == 99 && c.linelength == 998; }},
        {"smtp_crorlf addrsperfile 500", [](auto &c, auto &) { return c.addrsperfile == 500; }},
        {"linelength 0 smtp", [](auto &c, auto &) { return c.smtp == smtp_crlf && c.linelength == 0; }},
        {"headeromit lmtp", [](auto &c, auto &) { return c.smtp == lmtp_crorlf && c.headerinc == attop && !c.notary && c.addrsperfile == MM_NO_LIMIT; }},
        {"headerbottom nosmtp", [](auto &c, auto &) { return c.smtp == smtp_none && c.headerinc == atbottom; }},
        {"headerbottom lmtp_lf notary", [](auto &c, auto &) { return c.smtp == lmtp_lf && c.headerinc == attop && c.notary; }},
        // turn
        {"turn_out", [](auto &c, auto &m) { return c.turn == turn_out && m.turn_somewhere == 1; }},
        {"noturn", [](auto &c, auto &m) { return c.turn == turn_never && m.turn_somewhere == 0; }},
        // spam-filter slots
        {"brightmail disabledestinationspamfilter3 sourcespamfilter4", [](auto &c, auto &) { return c.sourcespamfilter[0] == 0 && c.destinationspamfilter[2] == -3 && c.sourcespamfilter[3] == 0 && c.sourcespamfilter[1] == -2; }},
        {"destinationbrightmailoptin abc", [](auto &c, auto &) { return c.destinationspamfilter[0] > 0 && pool(c.destinationspamfilter[0]) == "abc"; }},
        // clearing keywords
        {"filter f nofilter sendetrn h nosendetrn", [](auto &c, auto &) { return c.sieve == 0 && c.sendetrn.length == 0; }},
        {"defaulthost a.b c.d nodefaulthost", [](auto &c, auto &) { return c.defaulthost[0] == 0 && c.defaulthost[1] == 0; }},
        {"saslswitchchannel tcp_auth nosaslswitchchannel", [](auto &c, auto &) { return c.saslchannel[0] == ' '; }},
        // a keyword waiting for its argument at the end of the line
        {"maxjobs", [](auto &c, auto &) { return c.maxjobs == 100; }},
        {"description", [](auto &c, auto &) { return c.description == 0; }},
    };
    for (const effect &e : cases) {
        SCOPED_TRACE(e.keywords);
        // The mark lives in the shared master record, not in the channel. Clearing it before each
        // load keeps the 1 left by the turn_out case from reaching the noturn case, which expects
        // 0.
        rec().turn_somewhere = 0;
        std::string err;
        const mm_channel *c = x(e.keywords, &err);
        // An empty reply is required even for the last two entries, where the line ends before the
        // argument: the waiting keyword is dropped silently and the field keeps its default.
        EXPECT_EQ(err, "");
        // A null record ends the whole test here, because the check below dereferences it.
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(e.holds(*c, rec()));
    }
}

// Covers keywords that take a value: how numbers and quoted text are read, which values are
// refused and with what message, and what the field holds afterwards. Where a refused number is
// checked, the field keeps its earlier value: "period 3 period 0" leaves 3, and "maxjobs 5x"
// leaves the default 100.
TEST_F(ChannelKeywordTest, ArgumentsAndTheirMessages) {
    // Here the keyword text is a std::string, since some arguments are built to run past a length
    // limit. Overlong text is reported but still stored cut: 300 characters of description become
    // 256, and 45 of after become 40. For tlsswitchchannel 41 characters bring the 40-character
    // message, yet the name field keeps 32.
    struct Case {
        std::string keywords;
        std::string error;
        // Numbers may name a base before "%": 16%1F is 1 * 16 + 15 = 31, and an underscore is
        // skipped, so 1_000 is 1000. Some values are adjusted without a message: pendingignore 4
        // is stored as 5 and -4 as 0, and missingrecipientpolicy 7 becomes 0. logicaldisk 5 alone
        // also sets subdirs to 10, whereas subdirs 0 resets logicaldisk to 0. Case depends on the
        // keyword and on quotes: user Mailer is lowered, a quoted "Mail Er" is kept, lastresort
        // keeps its case and after is raised to capitals.
        std::function<bool(const mm_channel &, const mm_master_record &)> holds;
    } cases[] = {
        {"period 3 period 0", "period values must be greater than zero", [](auto &c, auto &) { return c.period == 3; }},
        {"period x", "illegal period value, must be integer", [](auto &c, auto &) { return c.period == 1; }},
        {"maxjobs 16%1F", "", [](auto &c, auto &) { return c.maxjobs == 31; }},
        {"maxjobs 1_000", "", [](auto &c, auto &) { return c.maxjobs == 1000; }},
        {"maxjobs 5x", "maxjobs value must be an integer", [](auto &c, auto &) { return c.maxjobs == 100; }},
        {"contchar 256", "contchar value is outside of char range", [](auto &c, auto &) { return c.contchar == 0; }},
        {"contchar 92", "", [](auto &c, auto &) { return c.contchar == '\\'; }},
        {"subdirs 20 logicaldisk 5", "", [](auto &c, auto &) { return c.subdirs == 20 && c.logicaldisk == 5; }},
        {"logicaldisk 5", "", [](auto &c, auto &) { return c.subdirs == 10 && c.logicaldisk == 5; }},
        {"logicaldisk 5 subdirs 0", "", [](auto &c, auto &) { return c.subdirs == 0 && c.logicaldisk == 0; }},
        {"subdirs 1000", "subdirs value outside of legal range", [](auto &c, auto &) { return c.subdirs == -1; }},
        {"logicaldisk 1001", "logicaldisk value is out of range", [](auto &c, auto &) { return c.logicaldisk == 0; }},
        {"headerlinelength 9", "headerlinelength value is out of range", [](auto &c, auto &) { return c.headerlinelength == 80; }},
        {"threaddepth 10001", "threaddepth value is out of range", [](auto &c, auto &) { return c.threaddepth == 10; }},
        {"headerlineincrement 0", "headerlineincrement value out of range", [](auto &c, auto &) { return c.headerlineincrement == 20; }},
        {"pendingignore 4", "", [](auto &c, auto &) { return c.pendingignore == 5; }},
        {"pendingignore -4", "", [](auto &c, auto &) { return c.pendingignore == 0; }},
        {"missingrecipientpolicy 7", "", [](auto &c, auto &) { return c.missingrecipientpolicy == 0; }},
        {"missingrecipientpolicy 4", "", [](auto &c, auto &) { return c.missingrecipientpolicy == 4; }},
        {"urgentblocklimit 10", "", [](auto &c, auto &m) { return c.urgent_blocklimit == 10 && m.priority_limits == 1; }},
        {"normalblocklimit 2147483647", "", [](auto &, auto &m) { return m.priority_limits == 0; }},
        {"nonurgentblocklimit q", "noninteger non_urgent_blocklimit value", [](auto &, auto &) { return true; }},
        {"blocklimit 50 sourceblocklimit 70", "", [](auto &c, auto &m) { return c.blocklimit == 50 && c.sourceblocklimit == 70 && m.min_channel_blocklimit == 50; }},
        {"alternatelinelimit 3", "", [](auto &c, auto &m) { return c.alternatelinelimit == 3 && m.priority_limits == 1; }},
        {"nameparameterlengthlimit 60 parameterlengthlimit 600", "", [](auto &c, auto &) { return c.control.max_name_parameter_length == 60 && c.control.max_parameter_length == 600; }},
        {"daemon Relay.Example", "", [](auto &c, auto &) { return pool(c.daemon) == "relay.example"; }},
        {"user Mailer", "", [](auto &c, auto &) { return name32(c.user) == padded("mailer"); }},
        {"user \"Mail Er\"", "", [](auto &c, auto &) { return name32(c.user) == padded("Mail Er"); }},
        {"description \"Two Words\" maxjobs 2", "", [](auto &c, auto &) { return pool(c.description) == "Two Words" && c.maxjobs == 2; }},
        {"lastresort Host.Example", "", [](auto &c, auto &) { return pool(c.lastresort) == "Host.Example"; }},
        {"sendetrn \"a b\"", "", [](auto &c, auto &) { return orve_test::text(c.sendetrn) == "\"a b\""; }},
        {"after PT1h urgentafter x", "", [](auto &c, auto &) { return orve_test::text(c.afters[0]) == "PT1H" && orve_test::text(c.afters[3]) == "PT1H" && orve_test::text(c.afters[4]) == "X"; }},
        {"pool p1 urgentqueue p2", "", [](auto &c, auto &) { return pool(c.queue[0]) == "p1" && pool(c.queue[3]) == "p1" && pool(c.queue[4]) == "p2"; }},
        {"expandchannel Tcp_Local port X", "", [](auto &c, auto &) { return name32(c.expandchannel) == padded("tcp_local") && name32(c.port) == padded("x"); }},
        {"tlsswitchchannel " + std::string(41, 'a'), "keyword arguments are limited to 40 characters", [](auto &c, auto &) { return name32(c.tlschannel) == std::string(32, 'a'); }},
        {"description " + std::string(300, 'd'), "keyword arguments are limited to 256 characters", [](auto &c, auto &) { return pool(c.description) == std::string(256, 'd'); }},
        {"after " + std::string(45, 'a'), "keyword arguments are limited to 40 characters", [](auto &c, auto &) { return orve_test::text(c.afters[2]) == std::string(40, 'A'); }},
        {"filter \"f\"", "", [](auto &c, auto &) { return pool(c.sieve) == "f"; }},
        {"filter \"\"", "", [](auto &c, auto &) { return c.sieve == 0; }},
        {"defaulthost a.example b.example", "", [](auto &c, auto &) { return pool(c.defaulthost[0]) == "a.example" && pool(c.defaulthost[1]) == "b.example"; }},
        {"defaulthost a.example mx", "", [](auto &c, auto &) { return pool(c.defaulthost[0]) == "a.example" && c.defaulthost[1] == 0 && c.mx == mxyes; }},
        {"defaulthost plain mx", "", [](auto &c, auto &) { return pool(c.defaulthost[0]) == "plain" && c.mx == mxyes; }},
        {"charset7 us-ascii charset8 utf-8", "", [](auto &c, auto &) { return pool(c.charset7.name) == "us-ascii" && c.charset7.index == 7 && c.charset8.index == -1; }},
        {"kanji_dec", "", [](auto &c, auto &) { return pool(c.charset7.name) == "DEC-KANJI" && c.charset7.name == c.charset8.name && c.charset8.index == -1; }},
        // Only the ten listed keywords take quoted blanks: here y" is read as a keyword.
        {"sourcespamfilter2optin \"x y\"", "illegal character \"\"\" in channel name or channel keyword", [](auto &c, auto &) { return pool(c.sourcespamfilter[1]) == "\"x"; }},
    };
    const mm_charset_finder saved = mm_set_charset_finder(
        [](const vstring *n) { return orve_test::str(*n) == "us-ascii" ? 7 : -1; });
    for (auto &c : cases) {
        SCOPED_TRACE(c.keywords);
        // These two fields gather results over the channels of a load and sit in the shared master
        // record. An earlier urgentblocklimit 10 leaves priority_limits at 1, while
        // normalblocklimit 2147483647 expects 0, because that value means no limit.
        rec().priority_limits = 0;
        // The field holds a minimum, so it has to start from the no-limit value. With blocklimit
        // 50 and sourceblocklimit 70 it then ends at 50; a smaller value left by an earlier case
        // would hide that.
        rec().min_channel_blocklimit = MM_NO_LIMIT;
        std::string err;
        const mm_channel *ch = x(c.keywords, &err);
        // The message and the record are checked separately, since a refused argument still leaves
        // a channel to inspect.
        EXPECT_EQ(err, c.error);
        ASSERT_NE(ch, nullptr);
        EXPECT_TRUE(c.holds(*ch, rec()));
    }
    // The finder is process-wide state, so later tests would otherwise go on resolving charsets
    // through the lambda above.
    mm_set_charset_finder(saved);
}

// The three lists are indexed by priority, with the urgent one at index 2, and a zero ends a list
// shorter than its row. The first half tests how values are read, the second how lists are
// inherited and replaced.
TEST_F(ChannelKeywordTest, NoticeLists) {
    std::string err;
    const mm_channel *c = x("notices 1 2 3 4 5 6", &err);
    EXPECT_EQ(err, "too many notices values specified");
    ASSERT_NE(c, nullptr);
    // The sixth value brings the message, but the first five are kept. Plain "notices" writes the
    // same values to all three lists.
    for (int p = 0; p < 3; p++)
        EXPECT_EQ(std::vector<int>(c->notices[p], c->notices[p] + 5), (std::vector<int>{1, 2, 3, 4, 5}));
    // A word that doesn't look like a number ends the list without a message and is then read on
    // its own, here as an identifier.
    c = x("notices 1 x", &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(name32(c->ids[0][0]), padded("x"));
    // Zero can't be a value because it marks the end of a list; it is refused and the list stays
    // empty. This call also fills err for the check that follows.
    EXPECT_EQ(x("notices 0", &err)->notices[0][0], 0);
    EXPECT_EQ(err, "notices values must be positive");
    // The leading minus makes "-q" count as an attempted number, so it is refused as a bad value
    // instead of ending the list as "x" did.
    x("notices -q", &err);
    EXPECT_EQ(err, "notices values must all be integers");
    // Inherited lists: a priority keyword replaces only its own list; notices after a
    // priority keyword on the same line starts every list afresh.
    ASSERT_EQ(load("\ndefaults notices 1 2\n\nl urgentnotices 7 8\nlocal.example\n\n"
                   "x urgentnotices 3 notices 4\nx.example\n\ny notices 9 urgentnotices 5 urgentnotices 6\ny.example\n"), "");
    const mm_channel *l = channel("l");
    // 7 8 replaces the inherited 1 2 in the urgent list, and the normal list below still holds the
    // inherited values.
    EXPECT_EQ(std::vector<int>(l->notices[2], l->notices[2] + 3), (std::vector<int>{7, 8, 0}));
    EXPECT_EQ(std::vector<int>(l->notices[1], l->notices[1] + 3), (std::vector<int>{1, 2, 0}));
    const mm_channel *cx = channel("x");
    // The later "notices 4" discards both the urgent 3 and the inherited 1 2, so each list holds
    // just 4 and its ending zero.
    for (int p = 0; p < 3; p++) EXPECT_EQ(std::vector<int>(cx->notices[p], cx->notices[p] + 2), (std::vector<int>{4, 0}));
    const mm_channel *cy = channel("y");
    // The first urgentnotices drops the 9 that notices had put there, and the second adds to the
    // list the first began: 5, then 6. The list at index 0 keeps the 9.
    EXPECT_EQ(std::vector<int>(cy->notices[2], cy->notices[2] + 3), (std::vector<int>{5, 6, 0}));
    EXPECT_EQ(std::vector<int>(cy->notices[0], cy->notices[0] + 2), (std::vector<int>{9, 0}));
}

// Backoff lists follow the pattern of the notice lists, but their values are periods and the end
// is marked by delay.valid of -1 instead of a zero.
TEST_F(ChannelKeywordTest, BackoffLists) {
    std::string err;
    // Mixes quoted and bare periods. The quoted ones may start with PT and may be in small
    // letters; the bare P1D is taken because a digit follows the P. The word maxjobs ends the
    // list.
    const mm_channel *c = x("backoff \"pt30m\" P1D \"PT1H\" maxjobs 3", &err);
    EXPECT_EQ(err, "");
    ASSERT_NE(c, nullptr);
    for (int p = 0; p < 3; p++) {
        // Zero in valid marks a period that was read; the other fields of delay mean something
        // only then.
        EXPECT_EQ(c->backoff[p][0].delay.valid, 0);
        EXPECT_EQ(c->backoff[p][0].delay.minute, 30);
        EXPECT_EQ(c->backoff[p][1].delay.day, 1);
        EXPECT_EQ(c->backoff[p][2].delay.hour, 1);
        // Three values were given, so the fourth entry still has to be marked as not set, or a
        // reader of the list would run on past the last period.
        EXPECT_EQ(c->backoff[p][3].delay.valid, -1);
    }
    // The word that ended the list must still be handled as a keyword, with its own argument.
    EXPECT_EQ(c->maxjobs, 3);
    // Without quotes a period whose second character is no digit ends the list.
    c = x("urgentbackoff P1D PT2H", &err);
    EXPECT_EQ(c->backoff[2][0].delay.day, 1);
    EXPECT_EQ(c->backoff[2][1].delay.valid, -1);
    // The urgent keyword fills index 2 and leaves the normal list at index 1 without a period.
    EXPECT_EQ(c->backoff[1][0].delay.valid, -1);
    // The bare PT2H wasn't lost: it was read as an ordinary word and stored, in small letters, as
    // an identifier.
    EXPECT_EQ(name32(c->ids[0][0]), padded("pt2h"));
    // The digit after P is enough for the word to be taken as a period, so the bad unit is
    // reported instead of the word becoming an identifier.
    x("backoff P1X", &err);
    EXPECT_EQ(err, "Invalid backoff value P1X");
    // Nine periods exceed what one list takes, and the surplus brings a message.
    x("normalbackoff P1D P2D P3D P4D P5D P6D P7D P8D P9D", &err);
    EXPECT_EQ(err, "too many backoff values specified");
    // Without a registered period reader every value is refused.
    mm_set_period_decoder(nullptr);
    x("backoff P1D", &err);
    EXPECT_EQ(err, "Invalid backoff value P1D");
}

TEST_F(ChannelKeywordTest, NameserversAccumulateUntilCleared) {
    // "nameservers" takes several words up to the next keyword, so +53 joins the list while mx is
    // still obeyed. Values are added to those inherited from the defaults line, separated by
    // blanks.
    ASSERT_EQ(load("\ndefaults nameservers 10.0.0.1\n\nl nameservers 10.0.0.2 +53 mx\nlocal.example\n\n"
                   "x defaultnameservers nameservers 1.1.1.1\nx.example\n\ny\ny.example\n"), "");
    EXPECT_EQ(pool(channel("l")->nameservers), "10.0.0.1 10.0.0.2 +53");
    EXPECT_EQ(channel("l")->mx, mxyes);
    // defaultnameservers empties the inherited list first, so the address given after it stands
    // alone.
    EXPECT_EQ(pool(channel("x")->nameservers), "1.1.1.1");
    // Channel y follows l but shows just the defaults value, so what l added stayed in l's own
    // record.
    EXPECT_EQ(pool(channel("y")->nameservers), "10.0.0.1");
}

} // namespace

namespace {

// Without a registered double the backoff periods go through the date module's real reader
// and writer.
TEST(ChannelPeriods, RealIsoPeriodsByDefault) {
    time_vector t{};
    vstring p = orve_test::vs("PT36H");
    // The reading must succeed before the fields of t can be checked, so a failure stops here.
    ASSERT_TRUE(mm_decode_period(&t, &p));
    EXPECT_EQ(t.valid, 0);
    // Hours past a day are carried over: 36 = 24 + 12, which gives one day and twelve hours.
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 12);
    vstring out{};
    ASSERT_TRUE(mm_encode_period(&out, &t));
    // Writing uses the carried form, so the text differs from the PT36H that was read although the
    // length of time is the same.
    EXPECT_EQ(orve_test::str(out), "P1DT12H");
    // The ISO 8601 week form stands alone, so weeks combined with days must be refused.
    vstring bad = orve_test::vs("P1W2D");
    EXPECT_FALSE(mm_decode_period(&t, &bad));
}

} // namespace
