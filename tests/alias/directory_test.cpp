/* The directory alias lookup against the suite's own slapd: the frame (template, cache, search,
 * entry choice, attribute scan), the domain information and checks, user entries with their
 * delivery options, and group entries with their posting policies and member lists. The
 * attribute and object-class tables hold the default attribute names; the delivery options are
 * set in the record as the option reader leaves them. */
#include "alias_fixture.h"

#include "alias/directory_filters.h"

#include "config/ldaptables.h"
#include "config/option_keys.h"
#include "config/pools.h"
#include "core/openhash.h"
#include "platform/dmap.h"
#include "platform/ldpool.h"
#include "rewrite/caches.h"
#include "rewrite/reverse.h"
#include "rewrite/urltemplate.h"
#include "submit/recipient.h"
#include "support/slapd_fixture.h"
#include "syntax/header_labels.h"
#include "syntax/header_options.h"

#include <cstring>
#include <memory>

namespace {

using namespace alias_test;

// Gives just the dn line, so the caller must append the attributes and the blank line that ends an
// LDIF record. For example, "cn=lang" becomes "dn: cn=lang,ou=people,o=orve".
std::string people(const std::string &rdn) {
    return "dn: " + rdn + ",ou=people,o=orve\n";
}
// A user entry; `uid_line` replaces the uid line that repeats the cn.
std::string user(const std::string &cn, const std::string &mail, const std::string &extra,
                 const std::string &uid_line = "") {
    // The two object classes together make a valid user, because attribute_tables() registers the
    // user kind as "inetOrgPerson+orveUser". `extra` is put in without its own last newline; the
    // two newlines after it end its last line and close the record. An empty `uid_line` falls back
    // to the cn, so the default mailbox name equals the cn.
    return people("cn=" + cn) + "objectClass: inetOrgPerson\nobjectClass: orveUser\ncn: " + cn + "\nsn: " + cn +
           "\n" + (uid_line.empty() ? "uid: " + cn : uid_line) + "\nmail: " + mail + "\n" + extra + "\n\n";
}
// One object class is enough for the group kind. An `extra` that already ends in a newline, as
// many_members() gives, leaves one more blank line between records, which LDIF allows.
std::string group(const std::string &cn, const std::string &mail, const std::string &extra) {
    return "dn: cn=" + cn + ",ou=people,o=orve\nobjectClass: orveGroup\ncn: " + cn + "\nmail: " + mail + "\n" + extra + "\n" +
           "\n";
}

// Copies into a counted string of type S and cuts silently at S::capacity. The length field marks
// the end of the text; no terminator is written, so readers must go by the length as text_of()
// does.
template <class S> S counted(const std::string &s) {
    S v{};
    const size_t n = s.size() < static_cast<size_t>(S::capacity) ? s.size() : static_cast<size_t>(S::capacity);
    std::memcpy(v.body, s.data(), n);
    v.length = static_cast<int32_t>(n);
    return v;
}
// A negative length, which the code under test uses for "not set", reads as an empty string here.
// Tests that must tell unset from empty compare the length field itself.
template <class S> std::string text_of(const S &v) {
    return std::string(v.body, static_cast<size_t>(v.length > 0 ? v.length : 0));
}

// The values are numbered m0 to m9999 in order, so the test of the huge group can check the count
// and also that member i comes out at place i.
std::string many_members() {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += "rfc822MailMember: m" + std::to_string(i) + "@x.example\n";
    return s;
}

// Gives 181 characters, and two results differ in the last one only. With PLAIN (40 characters)
// the cache key is 40 + 1 + 181 + 1 + 193 = 416 characters long, and two such keys first differ at
// character 222. LongKeysAreNotShared relies on this.
std::string long_local(char last) {
    std::string local(180, 'l');
    local.push_back(last);
    return local;
}

// Sender and moderator lists of the group tests, in a directory of the suite.
std::string &lists_dir() {
    // SetUpTestSuite() must fill this before ldif() runs, because list_file() builds its paths
    // from it at once. Being a function's static, the string is constructed at first use, whatever
    // the order of other statics.
    static std::string d;
    return d;
}
std::string list_file(const std::string &name, const std::string &content) {
    const std::string p = lists_dir() + "/" + name;
    orve_test::write_file(p, content);
    return "file://" + p;
}

// Entries of the directory filter tests: a hosted domain with a filter, users with rules and
// reply attributes, a group with rules, and parental-control references.
const char *const HOH_DN = "cn=parent?%20x,ou=people,o=orve";
// Builds the entries used by the DirectoryFilters tests. They are appended to ldif(), so the same
// server data serves the plain Directory tests too, and names and mail addresses must stay unique
// across both functions unless a clash is wanted.
std::string filter_ldif() {
    std::string s;
    s += "dn: ou=filt,o=orve\nobjectClass: organizationalUnit\nou: filt\n\n";
    s += "dn: orveDomainName=filt.example.org,ou=domains,o=orve\nobjectClass: orveDomain\n"
         "orveDomainName: filt.example.org\norveBaseDN: ou=filt,o=orve\norveFilter: keep; #RULE: $Order=1\n\n";
    // The filter calls a function the compiler does not know, so any lookup that compiles it ends
    // in a syntax status. The entry bu below has no rules of its own, which leaves the domain
    // filter as the one source of the error.
    s += "dn: orveDomainName=badf.example.org,ou=domains,o=orve\nobjectClass: orveDomain\n"
         "orveDomainName: badf.example.org\norveBaseDN: ou=badf,o=orve\norveFilter: frobnicate;\n\n";
    s += "dn: ou=badf,o=orve\nobjectClass: organizationalUnit\nou: badf\n\n";
    s += "dn: cn=bu,ou=badf,o=orve\nobjectClass: inetOrgPerson\nobjectClass: orveUser\ncn: bu\nsn: b\nuid: bu\n"
         "mail: bu@badf.example.org\nmailHost: mx.example.org\n\n";
    // Two recipients in one domain, so that a single message can look up both and show that they
    // share one filter record.
    for (const char *u : {"f1", "f2"})
        s += "dn: cn=" + std::string(u) + ",ou=filt,o=orve\nobjectClass: inetOrgPerson\nobjectClass: orveUser\ncn: " + u +
             "\nsn: f\nuid: " + u + "\nmail: " + u + "@filt.example.org\nmailHost: mx.example.org\n\n";
    // The rules are listed against their order numbers: discard has 2 and comes first, keep has 1
    // and comes second. The expected text "keepdiscard" therefore proves sorting by $Order and not
    // by the order of the values.
    s += user("rules", "rules@example.com",
              "mailHost: mx.example.org\nmailSieveRuleSource: discard; #RULE: $Order=2\n"
              "mailSieveRuleSource: keep; #RULE: $Order=1");
    s += user("badrule", "badrule@example.com", "mailHost: mx.example.org\nmailSieveRuleSource: frobnicate;");
    // Has an external and an internal reply text as well as a rule of its own. The sender's domain
    // picks the text, and the rule must still follow the reply script in the compiled filter.
    s += user("away", "away@example.com",
              "mailHost: mx.example.org\nmailDeliveryOption: mailbox\nmailDeliveryOption: autoreply\n"
              "mailAutoReplyMode: reply\nmailAutoReplySubject: Re: $SUBJECT\nmailAutoReplyText: Gone $FROM\n"
              "mailAutoReplyTextInternal: In office soon\nmailAutoReplyTimeOut: 24\n"
              "mailSieveRuleSource: keep; #RULE: $Order=1");
    // Asks for an automatic reply and gives a subject but no text, the case in which the reply is
    // dropped and no filter is attached.
    s += user("mute", "mute@example.com",
              "mailHost: mx.example.org\nmailDeliveryOption: mailbox\nmailDeliveryOption: autoreply\n"
              "mailAutoReplySubject: nothing to say");
    s += group("rulesg", "rulesg@example.com", "mailSieveRuleSource: keep; #RULE: $Order=1\nrfc822MailMember: m1@x.example");
    // The DN holds a literal question mark and a percent sequence. Both have a meaning in an LDAP
    // URL, so the reference is found only if the DN is escaped when it is put into one.
    s += std::string("dn: ") + HOH_DN + "\nobjectClass: inetOrgPerson\nobjectClass: orveUser\ncn: parent?%20x\nsn: p\n"
         "uid: parent\nmail: parent@example.com\nmailSieveRuleSource: keep; #RULE: $Order=1\n\n";
    // Has rules but no mail attribute. The fixture names "mail" as the owner attribute of such a
    // referenced entry, so this one has no owner.
    s += "dn: cn=ownerless,ou=people,o=orve\nobjectClass: inetOrgPerson\nobjectClass: orveUser\ncn: ownerless\n"
         "sn: o\nuid: ownerless\nmailSieveRuleSource: keep; #RULE: $Order=1\n\n";
    // employeeType serves as the parental-control switch (index 48) and seeAlso as the reference
    // to the controlling entry (index 49). The fixture registers those two names for the purpose.
    s += user("kid", "kid@example.com",
              "mailHost: mx.example.org\nemployeeType: true\nseeAlso: " + std::string(HOH_DN));
    s += user("kid2", "kid2@example.com", "mailHost: mx.example.org\nemployeeType: true\nseeAlso: cn=ownerless,ou=people,o=orve");
    // The switch is on, here spelled "Yes", but the DN names an entry that is not in the
    // directory. The reference must be ignored and the recipient still accepted.
    s += user("kid3", "kid3@example.com", "mailHost: mx.example.org\nemployeeType: Yes\nseeAlso: cn=nobody,ou=people,o=orve");
    // The reference is good and the switch is off, so an attached filter would show that the
    // switch was not consulted.
    s += user("kid4", "kid4@example.com", "mailHost: mx.example.org\nemployeeType: no\nseeAlso: " + std::string(HOH_DN));
    return s;
}

// Returns the entries for the server and, as a side effect, writes the sender and moderator list
// files that the group entries point to. It must run after lists_dir() is set and before the
// server starts.
std::string ldif() {
    std::string s;
    const std::string bad = list_file("bad.txt", "bad@x.example\nmod@x.example\n");
    const std::string cant = list_file("cant.txt", bad + "\n");
    const std::string mods = list_file("mods.txt", "mod@x.example\n");
    const std::string nobody = list_file("nobody.txt", "someone@y.example\n");
    const std::string allow = list_file("allow.txt", nobody + "\n");
    // Builds a URL without writing the file, so opening this list fails. A moderator list and an
    // allowed list that cannot be opened give different results, -5 and 0.
    const std::string missing = "file://" + lists_dir() + "/missing.txt";
    s += group("modg", "modg@example.com",
               "mgrpMsgRejectAction: TOMODERATOR\nmgrpDisallowedBroadcaster: " + cant + "\nmgrpModerator: " + mods +
                   "\nrfc822MailMember: m1@x.example");
    s += group("nomod", "nomod@example.com",
               "mgrpMsgRejectAction: TOMODERATOR\nmgrpDisallowedBroadcaster: " + cant + "\nrfc822MailMember: m1@x.example");
    s += group("badmod", "badmod@example.com", "mgrpModerator: " + missing + "\nrfc822MailMember: m1@x.example");
    s += group("orallow", "orallow@example.com",
               "mgrpBroadcasterPolicy: OR\nmgrpAllowedBroadcaster: " + allow +
                   "\nmgrpAllowedDomain: *.example\nrfc822MailMember: m1@x.example");
    s += group("andallow", "andallow@example.com",
               "mgrpAllowedBroadcaster: " + allow + "\nrfc822MailMember: m1@x.example");
    s += group("noallow", "noallow@example.com",
               "mgrpAllowedBroadcaster: " + missing + "\nrfc822MailMember: m1@x.example");
    s += group("pw", "pw@example.com",
               "mgrpBroadcasterPolicy: PASSWORD_REQUIRED\nmgrpAuthPassword: secret2\nrfc822MailMember: m1@x.example");
    // Demands a password, by another spelling of the policy than pw uses, but sets none. No
    // password can match, so the post is refused even when reprocessing.
    s += group("pwnone", "pwnone@example.com",
               "mgrpBroadcasterPolicy: PASSWD_REQ\nrfc822MailMember: m1@x.example");
    // The envelope sender is given as a list file, so the address has to be read from it. The tag
    // has three blanks in a row to show that runs of blanks are compressed to one.
    s += group("errs", "errs@example.com",
               "mgrpErrorsTo: " + list_file("owner.txt", "owner@x.example\n") + "\nmgrpAddHeader: X-List: errs\nmgrpRemoveHeader: Comments\norveTag: errs   tag\n"
               "rfc822MailMember: m1@x.example");
    // The uid carries a subaddress. In example.com it is cut at the domain's separator and gives
    // ann@store; once example.com is made the default domain the same entry gives ann+x@store.
    s += user("ann", "ann@example.com", "mailDeliveryOption: mailbox\nmailHost: mx.example.org\nmailQuota: 5000",
              "uid: ann+x");
    s += user("nohost", "nohost@example.com", "mailDeliveryOption: mailbox");
    // Shares its mail address with dupb but lacks the class orveUser. It meets one of the two
    // classes needed for a user, so the search returns two entries and one is usable.
    s += people("cn=dupa") + "objectClass: inetOrgPerson\ncn: dupa\nsn: dupa\nuid: dupa\nmail: dup@example.com\n\n";
    s += user("dupb", "dup@example.com", "mailDeliveryOption: mailbox\nmailHost: mx.example.org");
    s += user("twin1", "twin@example.com", "mailHost: mx.example.org");
    s += user("twin2", "twin@example.com", "mailHost: mx.example.org");
    // Sets two different attribute names that share index 35. Such a conflict makes the entry
    // ignored, unlike index 17, where the entry lang below has two names and is accepted.
    s += user("files", "files@example.com",
              "mailHost: mx.example.org\nmailDeliveryFileURL: file:///a\nmailDeliveryFile: /a");
    s += user("tagged", "tagged@example.com",
              "mailHost: mx.example.org\nmailDeliveryFile;lang-en: /t\nmailDeliveryFileURL: file:///t");
    s += people("cn=lang") + "objectClass: inetOrgPerson\nobjectClass: orveUser\ncn: lang\nsn: lang\nuid: lang\n"
                             "mail;lang-en: lang@example.com\nmailHost: mx.example.org\n"
                             "mailAlternateAddress: l1@example.com\nmailAlternateAddress;lang-en: l2@example.com\n\n";
    // The double colon marks a base64 value. LDIF skips blanks after a single colon, so a uid made
    // of blanks cannot be written in the plain form.
    s += user("blank", "blank@example.com", "mailHost: mx.example.org", "uid:: ICAg");
    // The "!" is what makes this uid invalid, and only because SetUp() adds that character to the
    // forbidden set.
    s += user("bad", "bad@example.com", "mailHost: mx.example.org", "uid: bad!x");
    s += user("holdu", "holdu@example.com", "mailUserStatus: hold\nmailHost: mx.example.org");
    s += user("holdopt", "holdopt@example.com", "mailDeliveryOption: hold\nmailHost: mx.example.org");
    // The end date lies in the past, so the timed option falls away and delivery goes to the
    // default, vac@store. The next entry has a period from 2000 to 2999 and stays inside it.
    s += user("vac", "vac@example.com",
              "mailDeliveryOption: vacation\nvacationEndDate: 20000101000000Z\nmailHost: mx.example.org");
    s += user("vacnow", "vacnow@example.com",
              "mailDeliveryOption: vacation\nmailDeliveryOption: mailbox\nvacationStartDate: 20000101000000Z\n"
              "vacationEndDate: 29990101000000Z\nmailHost: mx.example.org");
    // Three users differ in their mail host: this system's own name, another host, and a name from
    // the host alias list. The first and third are delivered here; the second is redirected to its
    // host.
    s += user("progl", "progl@example.com", "mailDeliveryOption: program\nmailHost: mx.example.org");
    s += user("progr", "progr@example.com", "mailDeliveryOption: program\nmailHost: remote.example.org");
    s += user("proga", "proga@example.com", "mailDeliveryOption: program\nmailHost: alias-host.example.org");
    s += user("reproc", "reproc@example.com", "mailDeliveryOption: reproc\nmailHost: mx.example.org");
    // The limits 100 and 200 lie on either side of the 150 blocks the tests announce, so small is
    // refused and big is accepted with its limit passed on.
    s += user("small", "small@example.com", "mailMsgMaxBlocks: 100\nmailHost: mx.example.org");
    s += user("big", "big@example.com", "mailMsgMaxBlocks: 200\nmailHost: mx.example.org");
    s += user("fwd", "fwd@example.com",
              "mailDeliveryOption: forward\nmailForwardingAddress: f1@x.example\nmailForwardingAddress: f2@x.example\n"
              "mailHost: mx.example.org");
    s += user("gone", "gone@deleted.example.net", "mailHost: mx.example.org");
    s += user("long", long_local('a') + "@example.com", "mailHost: mx.example.org");
    // Differs from orpolicy by the one blank after the comma. That blank becomes part of the next
    // element, and the policy is refused even before authentication matters.
    s += group("policy", "policy@example.com", "mgrpBroadcasterPolicy: AUTH_REQ, OR\nrfc822MailMember: p@x.example");
    s += group("orpolicy", "orpolicy@example.com", "mgrpBroadcasterPolicy: AUTH_REQ,OR\nrfc822MailMember: p@x.example");
    // Mixes three sources of members: an address inside a data: URL, two plain addresses, and a DN
    // that adds no member. The expected result is u1, r1, r2, in that order. The suffix text is in
    // base64 because a plain LDIF value cannot hold a line break.
    s += group("list", "list@example.com",
               "mgrpDeliverTo: data:,u1@x.example\nrfc822MailMember: r1@x.example\nrfc822MailMember: r2@x.example\n"
               "uniqueMember: o=internet\nmgrpMsgPrefixText: one\nmgrpMsgSuffixText:: bGFzdApsaW5l");
    // The group names its own DN as a member. The lookup must answer with the group's address once
    // and not follow the reference round and round.
    s += group("self", "self@example.com", "uniqueMember: cn=self,ou=people,o=orve");
    s += group("huge", "huge@example.com", many_members());
    s += group("allexp", "allexp@example.com", "expandable: all\nrfc822MailMember: e@x.example");
    s += group("anyexp", "anyexp@example.com", "expandable: anyone\nrfc822MailMember: e@x.example");
    s += group("gsmall", "gsmall@example.com", "mailMsgMaxBlocks: 100\nrfc822MailMember: e@x.example");
    // One alternate address is in the domain of the main address and one is in x.example. Just the
    // first gets a reverse entry. The name has bytes above 127 so that its encoding as a header
    // word can be checked.
    s += user("rev", "rev@example.com",
              "displayName: J\xc3\xbcrgen Rev\nmailHost: mx.example.org\nmailAlternateAddress: alt@example.com\nmailAlternateAddress: alt@x.example\n"
              "mailEquivalentAddress: eq@example.com\norveTag: watcher@x.example");
    s += "dn: ou=dormant,o=orve\nobjectClass: organizationalUnit\nou: dormant\n\n";
    s += "dn: cn=sleeper,ou=dormant,o=orve\nobjectClass: inetOrgPerson\nobjectClass: orveUser\ncn: sleeper\nsn: s\n"
         "uid: sleeper\nmail: sleeper@dormant.example.org\nmailHost: mx.example.org\n\n";
    s += "dn: ou=held,o=orve\nobjectClass: organizationalUnit\nou: held\n\n";
    s += "dn: orveDomainName=held.example.org,ou=domains,o=orve\nobjectClass: orveDomain\n"
         "orveDomainName: held.example.org\norveBaseDN: ou=held,o=orve\norveMailStatus: hold\n\n";
    s += "dn: ou=opt,o=orve\nobjectClass: organizationalUnit\nou: opt\n\n";
    // Two opt-in values, one of which the test declares to be the null opt-in. What is left must
    // be "spam" alone.
    s += "dn: orveDomainName=opt.example.org,ou=domains,o=orve\nobjectClass: orveDomain\n"
         "orveDomainName: opt.example.org\norveBaseDN: ou=opt,o=orve\norveOptin: spam\norveOptin: none\n\n";
    s += "dn: cn=picky,ou=opt,o=orve\nobjectClass: inetOrgPerson\nobjectClass: orveUser\ncn: picky\nsn: p\n"
         "uid: picky\nmail: picky@opt.example.org\nmailHost: mx.example.org\n\n";
    s += "dn: cn=waiter,ou=held,o=orve\nobjectClass: inetOrgPerson\nobjectClass: orveUser\ncn: waiter\nsn: w\n"
         "uid: waiter\nmail: waiter@held.example.org\nmailHost: mx.example.org\n\n";
    // The alias domain is deleted while its canonical domain example.com is in use. The user gone
    // has a normal entry, so the refusal comes from the status of the alias.
    s += "dn: orveDomainName=deleted.example.net,ou=domains,o=orve\nobjectClass: orveDomain\n"
         "orveDomainName: deleted.example.net\norveCanonicalName: example.com\norveDomainStatus: deleted\n\n";
    // Locked lists: the list names a file whose "-LOCKED" twin exists.
    const std::string locked = list_file("locked.txt", nobody + "\n");
    // Creates the lock twin beside the list. Its name is the list's name, the lock suffix and a
    // fixed number of blanks, so the blanks belong to the file name and must match exactly. The
    // file may be empty, since its existence is what counts, and the returned URL is not needed.
    list_file(std::string("locked.txt") + MM_URL_LOCK_SUFFIX + std::string(MM_URL_LOCK_BLANKS, ' '), "");
    s += group("lockg", "lockg@example.com", "mgrpAllowedBroadcaster: " + locked + "\nrfc822MailMember: m1@x.example");
    s += group("lockd", "lockd@example.com", "mgrpDisallowedBroadcaster: " + locked + "\nrfc822MailMember: m1@x.example");
    s += group("lockm", "lockm@example.com", "mgrpModerator: " + locked + "\nrfc822MailMember: m1@x.example");
    // Solicitation patterns of a user (index 11, read from "title") and of a domain.
    s += user("sol", "sol@example.com", "title: comm*\ntitle: promo*\nmailHost: mx.example.org");
    s += "dn: ou=sol,o=orve\nobjectClass: organizationalUnit\nou: sol\n\n";
    s += "dn: orveDomainName=sol.example.org,ou=domains,o=orve\nobjectClass: orveDomain\n"
         "orveDomainName: sol.example.org\norveBaseDN: ou=sol,o=orve\ndescription: bulk*\n\n";
    s += "dn: cn=solu,ou=sol,o=orve\nobjectClass: inetOrgPerson\nobjectClass: orveUser\ncn: solu\nsn: s\n"
         "uid: solu\nmail: solu@sol.example.org\nmailHost: mx.example.org\n\n";
    // Moderators found by a list URL of the directory.
    s += user("modr", "modr@example.com", "ou: moderators\nmailHost: mx.example.org");
    s += user("modr2", "modr2@example.com", "ou: moderators\nmailHost: mx.example.org");
    // Detour opt-ins (index 30, read from "description").
    s += user("optd", "optd@example.com", "description: spam\nmailHost: mx.example.org");
    s += user("optnull", "optnull@example.com", "description: None\nmailHost: mx.example.org");
    // Domain block limits that are no limit ("0", "x") and one that is.
    for (const char *d : {"zero", "ex", "hundred"}) {
        const std::string dom = std::string(d) + ".example.org", ou = std::string("bl") + d;
        const std::string limit = std::string(d) == "zero" ? "0" : std::string(d) == "ex" ? "x" : "100";
        s += "dn: ou=" + ou + ",o=orve\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
        s += "dn: orveDomainName=" + dom + ",ou=domains,o=orve\nobjectClass: orveDomain\norveDomainName: " + dom +
             "\norveBaseDN: ou=" + ou + ",o=orve\norveBlockLimit: " + limit + "\n\n";
        s += "dn: cn=u" + std::string(d) + ",ou=" + ou + ",o=orve\nobjectClass: inetOrgPerson\nobjectClass: orveUser\n"
             "cn: u" + d + "\nsn: u\nuid: u" + d + "\nmail: u@" + dom + "\nmailHost: mx.example.org\n\n";
    }
    s += filter_ldif();
    return s;
}

// Fixture for lookups in a live directory. The server and its data belong to the suite and are
// shared by its tests, while the caches, connection pool, domain map and attribute tables are
// built anew for each test. A test may therefore change rec_ and ctx_ freely but must leave the
// directory's contents as they were.
class Directory : public AliasTest {
  protected:
    // The list directory comes first because ldif() writes files into it. mkdtemp replaces the X
    // characters in `templ` itself, so `templ` then holds the real name. If the server cannot
    // start, `why` keeps the reason and each test skips itself. DirectoryFilters inherits this
    // function, so that suite starts a server of its own.
    static void SetUpTestSuite() {
        char templ[] = "/tmp/orve-directory-lists-XXXXXX";
        lists_dir() = mkdtemp(templ) != nullptr ? templ : "/tmp";
        ldap = orve_test::slapd_server::start(ldif(), &why);
    }
    static void TearDownTestSuite() {
        ldap.reset();
        // When mkdtemp failed the lists went straight into /tmp, which must not be removed.
        if (lists_dir() != "/tmp") std::system(("rm -rf " + lists_dir()).c_str());
    }

    void SetUp() override {
        AliasTest::SetUp();
        // The skip leaves SetUp() at this point, after the base class is set up and before any
        // directory state exists. TearDown() makes the same test on `ldap` so that it does not
        // release what was never made.
        if (!ldap) GTEST_SKIP() << why;
        mm_master_record &m = *rec_;
        m.ldap_timeout = 1000;
        m.ldap_user_root = vs("o=orve");
        m.ldap_localhost = vs("mx.example.org");
        // Makes a second name count as this system. The user proga depends on it for local
        // delivery.
        m.ldap_hostaliaslist[0] = vs("alias-host.example.org");
        m.ldap_domain_attr_mstatus = vs("orveMailStatus");
        m.ldap_domain_attr_istatus = vs("orveDomainStatus");
        m.ldap_domain_attr_smarthost = vs("orveSmarthost");
        m.ldap_domain_attr_routing_hosts = vs("orveRoutingHosts");
        m.ldap_domain_attr_blocklimit = vs("orveBlockLimit");
        m.ldap_domain_attr_uid_separator = vs("orveUidSeparator");
        m.ldap_domain_attr_catchall_addr = vs("orveCatchall");
        m.ldap_domain_attr_conversion_tag = vs("orveConversionTag");
        m.route_to_routing_host = 1;
        m.expandable_default = 1;
        // Turns a member given as a DN into an address: the DN becomes the search base, the scope
        // "base" reads that one entry, and its mail value is the result.
        m.group_dn_template = vs("ldap:///$A?mail?base");
        mm_char_set_add(m.ldap_uid_invalid_chars, '!');
        mm_alias_register_routines(); // other suites put the defaults back
        attribute_tables();
        options();
        sy_initialize_open(&mm_known_alias_hash, 1000, 8, 900, true, true, mm_dispose_alias_entry);
        sy_initialize_open(&domains_, 100, 8, 900, false, false, nullptr);
        // The cache of domain entries is a member of the fixture, so the pointer handed over here
        // must be taken back before domains_ goes away. TearDown() does that.
        mm_url_set_domain_cache(&domains_);
        // The pool must exist before the domain map, which keeps a pointer to it. TearDown() goes
        // the other way: the map is freed first, then the pool.
        ASSERT_EQ(LdPoolCtx_New(orve_test::slapd_server::admin_dn, orve_test::slapd_server::admin_password,
                                "127.0.0.1", orve_test::slapd_server::suffix, nullptr, ldap->port(), 1, 4, 0, 10, 0,
                                3, 3, 0, &mm_environment.ld_pool),
                  0);
        dmap_parameters *p = dmap_initialize_parameters();
        p->ld_pool = mm_environment.ld_pool;
        p->domain_timeout = 900;
        p->domain_root = orve_test::slapd_server::domain_root;
        p->domain_search_filter = "(orveDomainName=%s)";
        p->attr_basedn = "orveBaseDN";
        p->attr_canonical = "orveCanonicalName";
        p->attr_alias = "orveAliasDN";
        map_ = dmap_initialize_domain_map(p, 0);
        mm_environment.dmap = map_;
        // Setting ORVE_TRACE in the environment raises the debug level to 3 for each test, which
        // helps when a lookup gives an unexpected status.
        ctx_->mm_context_debug = getenv("ORVE_TRACE") != nullptr ? 3 : 0;
        // One block is below every limit in the test data, so limits stay out of the way until a
        // test raises the number.
        ctx_->mm_expectedblocks = 1;
        ctx_->mm_blocklimit = MM_UNLIMITED;
    }
    void TearDown() override {
        if (ldap) {
            // Counted before mm_url_close_all(), which would otherwise hide a context that a
            // lookup forgot to give back.
            EXPECT_EQ(held_contexts(), 0) << "every URL context is given back";
            mm_url_close_all();
            sy_dispose_open(&mm_known_alias_hash);
            mm_url_set_domain_cache(nullptr);
            sy_dispose_open(&domains_);
            // The domain cache is emptied first, so an entry still held now was leaked by a
            // lookup. The check needs the map and must come before it is freed.
            EXPECT_EQ(dmap_entries_held(map_), 0);
            dmap_free_domain_map(map_);
            mm_environment.dmap = nullptr;
            LdPoolCtx_Free(mm_environment.ld_pool);
            mm_environment.ld_pool = nullptr;
            os_free(rec_->ldap_attr_name_hash);
            os_free(rec_->ldap_attr_name_reference);
            os_free(rec_->ldap_object_class_hash);
            os_free(rec_->ldap_object_class_reference);
            rec_->ldap_attr_name_hash = rec_->ldap_object_class_hash = nullptr;
        }
        AliasTest::TearDown();
    }

    // Builds the two name tables that the attribute scan uses. Tests can later register more names
    // for an index with mm_add_ldap_attr_name_hash(), and the change lasts for that test because
    // the tables are freed in TearDown().
    void attribute_tables() {
        mm_master_record &m = *rec_;
        // Allocates a hash table and a parallel array of references, both of `size` places, and
        // clears the references. Names compare without regard to case, as LDAP attribute and class
        // names require. The size passed here must equal the size stored in the record beside it.
        auto table = [](int32_t size, sy_tableentry **t, int32_t **r) {
            *t = static_cast<sy_tableentry *>(os_malloc(static_cast<unsigned>(size) * sizeof(sy_tableentry)));
            *r = static_cast<int32_t *>(os_malloc(static_cast<unsigned>(size) * sizeof(int32_t)));
            std::memset(*r, 0, static_cast<size_t>(size) * sizeof(int32_t));
            sy_initialize(*t, size, sy_caseinsensitive);
        };
        m.ldap_attr_name_hash_size = 512;
        table(512, &m.ldap_attr_name_hash, &m.ldap_attr_name_reference);
        for (int32_t i = 0; i < MM_LDAP_ATTR_COUNT; ++i) {
            vstring list = vs(mm_ldap_attr_default(i));
            ASSERT_TRUE(mm_add_ldap_attr_name_hash(&list, i, 1)) << i;
        }
        m.ldap_object_class_hash_size = 64;
        table(64, &m.ldap_object_class_hash, &m.ldap_object_class_reference);
        // Kinds start at -1, and just kinds 1 (user) and 2 (group) get classes below. A test can
        // switch on a further kind by storing its count.
        for (auto &c : m.ldap_object_class_counts) c = -1;
        vstring users = vs("inetOrgPerson+orveUser"), groups = vs("orveGroup");
        // The return value is the number of classes an entry needs for this kind.
        // "inetOrgPerson+orveUser" gives 2, so an entry with inetOrgPerson alone, such as dupa,
        // does not qualify.
        m.ldap_object_class_counts[1] = mm_add_ldap_object_class_hash(&users, 1);
        m.ldap_object_class_counts[2] = mm_add_ldap_object_class_hash(&groups, 2);
        ASSERT_EQ(m.ldap_object_class_counts[1], 2);
        ASSERT_EQ(m.ldap_object_class_counts[2], 1);
    }
    // Fills one slot. The slot number is also the option's bit in the selection mask: hold in slot
    // 4 shows up as 1 << 4 = 16 in ldap_k_.
    void option(int k, const char *name, const char *tmpl, int32_t otype) {
        mm_delivery_option &o = rec_->delivery_options[k];
        o.dname = counted<shortvstring>(name);
        o.dtemplate = counted<shortvstring>(tmpl);
        o.otype = otype;
    }
    // Most templates put the mailbox name in place of $M, so ann with mailbox gives ann@store. "*"
    // stands for the group's members and "**" for the forwarding addresses. Slot 0 is the one
    // users fall back to when nothing else applies.
    void options() {
        option(0, "mailbox", "$M@store", 1 | 64);
        option(1, "members", "*", 2 | 64);
        option(2, "forward", "**", 1 | 64);
        option(3, "program", "$M@prog", 1);
        option(4, "hold", "$M@hold", 1 | 64 | 128);
        option(5, "vacation", "$M@vacation", 1 | 32 | 64 | 256);
        option(6, "reproc", "$M@rp", 1 | 16 | 64);
    }

    // Searches a fixed base, so the address's domain plays no part in finding the entry; the
    // domain is read afterwards from the entry's DN. HOSTED takes the base from the domain
    // instead, and that reaches the domain's routing, catch-all and filter settings before the
    // search.
    static constexpr const char *PLAIN = "ldap:///ou=people,o=orve?*?sub?(mail=$A)";
    static constexpr const char *HOSTED = "ldap:///$V?*?sub?(mail=$A)";

    // One lookup of `address` (local part and domain) through `tmpl`; members read when asked.
    outcome lookup(const std::string &address, const char *tmpl = PLAIN, int32_t expanding = 0, bool read = true,
                   const std::string &subaddress = "") {
        outcome o;
        // Just the host domain is cleared here. Other fields of mm_arguments may still hold what
        // an earlier lookup in the same test left, so a test that checks such a field after
        // several lookups may have to reset them.
        ctx_->mm_arguments.host_domain.length = 0;
        vstring x = vs(address), mbox = vs(address.substr(0, address.rfind('@'))), private_name{};
        // Kept in the fixture and not in a local variable because the lookup can rewrite it. With
        // a catch-all, for example, the old local part is put before the subaddress.
        sub_ = vs(subaddress);
        bigvstring url{};
        biginitstrings(&url, tmpl);
        bool rfor = false, rfrom = false;
        o.status = mm_alias_lookup_url(ctx_, nullptr, &x, &mbox, &sub_, &url, &o.status_bits, &o.index, &o.using_,
                                       &line_, &lineptr_, &o.read_receipt, expanding, false, &private_name, &rfor,
                                       &rfrom, &o.holdit, &sieve_, &ctx_->mm_arguments);
        // The masks are copied out now because reading the members to the end closes the URL
        // context they live in.
        if (o.status > 0 && o.using_ == mm_using_ldap) {
            ldap_k_ = mm_url_contexts[o.index].u.ldap_data.ld_k;
            ldap_h_ = mm_url_contexts[o.index].u.ldap_data.ld_h;
        }
        if (read && o.status > 0 && o.using_ == mm_using_ldap) o.members = members(o);
        // A lookup that stops before the members still holds its URL context. Closing it here
        // keeps the count at zero for the check in TearDown(). keep_open_ turns this off for a
        // test that reads the members itself.
        if (!read && !keep_open_ && o.status > 0 && o.using_ == mm_using_ldap) mmc_close_url(ctx_, o.index, mm_url_none);
        return o;
    }
    std::string line() const { return text_of(line_); }
    // The use count of the cache node of a key (-1: none).
    int uses(const std::string &key) {
        vstring k = vs(key);
        void *node = nullptr;
        if (sy_find_open(&k, &mm_known_alias_hash, sy_oldsym, &node, static_cast<int32_t>(time(nullptr))) !=
                sy_success ||
            node == nullptr)
            return -1;
        // Finding the node takes a use of its own, which is subtracted here and given back below.
        // The result 0 therefore means cached and unused, while -1 means the key is not in the
        // cache.
        const int n = sy_open_use_count(static_cast<vstringl *>(node)) - 1;
        mm_release_cache_use(&mm_known_alias_hash, node);
        return n;
    }

    static std::unique_ptr<orve_test::slapd_server> ldap;
    static std::string why;
    sy_openhash domains_{};
    dmap_map *map_ = nullptr;
    vstring sub_{};
    // Masks of the latest lookup that ended in a directory entry. A later lookup that fails or
    // redirects leaves the old values in place.
    int32_t ldap_k_ = 0, ldap_h_ = 0;
    bool keep_open_ = false; // a lookup that reads nothing leaves its URL context to the test
};

std::unique_ptr<orve_test::slapd_server> Directory::ldap;
std::string Directory::why;

// A template that is not an "ldap:" URL is a URL error, not a locked list, and holds nothing.
TEST_F(Directory, TemplateThatIsNotLdapIsAUrlErrorAndTakesNoContext) {
    // Besides other schemes, the list has "ldap" without a colon and a scheme followed by a
    // semicolon, so a test of the first four letters alone would not pass.
    for (const char *tmpl : {"file:///x", "http://h/x", "ldap", "", "Ldap;///x"}) {
        const outcome o = lookup("ann@example.com", tmpl);
        EXPECT_EQ(o.status, MM_ALIAS_URL_ERROR) << tmpl;
        EXPECT_EQ(held_contexts(), 0) << tmpl;
    }
    EXPECT_EQ(lookup("ann@example.com", "LDAP:///ou=people,o=orve?*?sub?(mail=$A)", 0, false).status,
              MM_ALIAS_FOUND)
        << "the scheme is matched without regard to case";
}

TEST_F(Directory, UserFoundThroughTheCacheAndGivenBack) {
    // The cache key is the URL template as written, the local part and the full address, joined by
    // "|". The same address looked up through another template is thus a separate entry.
    const std::string key = std::string(PLAIN) + "|ann|ann@example.com";
    outcome o = lookup("ann@example.com", PLAIN, 0, false);
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.using_, mm_using_ldap);
    EXPECT_EQ(str(ctx_->mm_arguments.host_domain), "example.com") << "the domain read by the entry's DN";
    EXPECT_EQ(text_of(ctx_->mm_arguments.disk_quota), "5000");
    // The two negative lengths keep apart two cases: -2 says the entry was read now and has no
    // message quota, -1 says the result came from the cache, where quotas are not kept.
    EXPECT_EQ(ctx_->mm_arguments.message_quota.length, 2) << "a fresh result without quota gives -2";
    EXPECT_EQ(uses(key), 0) << "closing the context gave the node's use back";
    o = lookup("ann@example.com");
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.members, V({"ann@store"})) << "uid cut at the domain's separator";
    EXPECT_EQ(ctx_->mm_arguments.disk_quota.length, -1) << "a cached result carries no quota";
    EXPECT_EQ(ctx_->mm_arguments.message_quota.length, -1);
    EXPECT_EQ(uses(key), 0);
}

TEST_F(Directory, NothingFoundCachesNegativeThenCatchAllOrSmartHost) {
    // Turns on caching of failures. The test then removes one fallback at a time: catch-all first,
    // smart host next, then status 0. A new address at each step keeps the negative entry of the
    // step before from answering.
    rec_->alias_entry_cache_negative = 1;
    outcome o = lookup("nobody@example.com", HOSTED, 0, true, "s");
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.using_, mm_using_line);
    EXPECT_EQ(line(), "catchall@example.com");
    // The catch-all's mailbox would otherwise not show who was addressed: nobody with subaddress
    // "s" becomes the subaddress "nobody+s".
    EXPECT_EQ(str(sub_), "nobody+s") << "the local part goes before the old subaddress";
    EXPECT_EQ(uses(std::string(HOSTED) + "|nobody|nobody@example.com"), 0) << "negative node, no use held";
    rec_->ldap_domain_attr_catchall_addr.length = 0;
    o = lookup("nobody2@example.com", HOSTED);
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(line(), "nobody2@example.com");
    EXPECT_EQ(str(ctx_->mm_arguments.mailhost), "smart.example.com");
    rec_->ldap_domain_attr_smarthost.length = 0;
    o = lookup("nobody3@example.com", HOSTED);
    EXPECT_EQ(o.status, 0);
    // A base that does not exist answers code 32: the same as an empty result.
    o = lookup("x@example.com", "ldap:///ou=missing,o=orve??sub?(mail=$A)");
    EXPECT_EQ(o.status, 0);
}

TEST_F(Directory, RoutingHostRedirectsWithoutSearch) {
    // This system gets a name that is not among the domain's routing hosts. The lookup must then
    // pass the address on unchanged to the routing host without a search, which the absent cache
    // node confirms.
    rec_->ldap_localhost = vs("here.example.org");
    const outcome o = lookup("u@other.example.org", HOSTED);
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.using_, mm_using_line);
    EXPECT_EQ(line(), "u@other.example.org");
    EXPECT_EQ(str(ctx_->mm_arguments.mailhost), "elsewhere.example.org");
    EXPECT_EQ(uses(std::string(HOSTED) + "|u|u@other.example.org"), -1) << "nothing searched, nothing cached";
}

TEST_F(Directory, EntryChoiceAndAttributeConflicts) {
    struct {
        const char *address;
        int32_t status;
    } cases[] = {
        {"dup@example.com", 1},     // only the second entry is valid
        {"twin@example.com", -17},  // two valid entries
        {"files@example.com", 0},   // two names of index 35
        {"tagged@example.com", 0},  // the language option does not make another name
        {"lang@example.com", 1},    // mail;lang-en is mail; two names at 17 are fine
        {"blank@example.com", -18}, // uid of blanks only
        {"bad@example.com", -18},   // forbidden character
    };
    rec_->ldap_domain_attr_smarthost.length = 0; // an ignored entry would go to the smart host
    for (const auto &c : cases) EXPECT_EQ(lookup(c.address, PLAIN, 0, false).status, c.status) << c.address;
    // The earlier status 1 does not say which of the two entries was chosen; the member shows that
    // it was dupb.
    EXPECT_EQ(lookup("dup@example.com").members, V({"dupb@store"}));
}

TEST_F(Directory, DeletedAliasOfActiveDomain) {
    EXPECT_EQ(lookup("gone@deleted.example.net", HOSTED, 0, false).status, -13);
}

TEST_F(Directory, DomainReadByTheEntrysDn) {
    // The base covers the whole tree and says nothing about a domain, so the domain has to be
    // worked out from the DN of the entry found.
    const char *wide = "ldap:///o=orve?*?sub?(mail=$A)";
    outcome o = lookup("sleeper@dormant.example.org", wide, 0, false);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(ctx_->mm_arguments.host_domain.length, 0) << "an unused domain entry adds nothing";
    rec_->ldap_domain_attr_optin[0] = vs("orveOptin");
    rec_->spamfilter_null_optin[0] = vs("none");
    o = lookup("waiter@held.example.org", wide);
    // The domain's hold status shows up as a redirect to the hold daemon's host with status 1, not
    // as a refusal.
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.using_, mm_using_line);
    EXPECT_EQ(str(ctx_->mm_arguments.mailhost), "hold-daemon");
    EXPECT_EQ(lookup("picky@opt.example.org", wide, 0, false).status, 1);
    EXPECT_EQ(str(ctx_->mm_arguments.optin[0]), "spam") << "the null opt-in is dropped";
    // The uid separator is a domain setting that is not applied to the default domain, so the uid
    // ann+x now stays whole.
    rec_->ldap_default_domain = vs("example.com");
    EXPECT_EQ(lookup("ann@example.com").members, V({"ann+x@store"})) << "no separator for the default domain";
}

TEST_F(Directory, ReverseEntriesOnlyFromFreshResults) {
    rec_->reverse_url = vs("ldap:///o=orve?*?sub?(mail=$A)");
    // This cache is set up by the test itself, not by the fixture, so it must also be disposed of
    // at the end.
    sy_initialize_open(&mm_known_reverse_hash, 100, 8, 900, true, true, mm_dispose_reverse_entry);
    vstring capture_attr = vs("orveTag");
    // Registers additional names for index 6 (capture addresses) and index 14 (personal name),
    // which the entry rev supplies through orveTag and displayName.
    ASSERT_TRUE(mm_add_ldap_attr_name_hash(&capture_attr, 6, 1));
    vstring personal = vs("displayName");
    ASSERT_TRUE(mm_add_ldap_attr_name_hash(&personal, 14, 1));
    // Reads one reverse entry as "address|canonical address", or "-" when there is none, so that
    // both parts are checked in one comparison.
    auto reverse = [&](const std::string &key) {
        vstring k = vs(key), adr2{}, canonical{}, name{}, pm{}, tag{};
        if (!mmc_get_reverse_url_cache_entry(ctx_, &k, &adr2, &canonical, &name, &pm, &tag, false,
                                             static_cast<int32_t>(time(nullptr))))
            return std::string("-");
        return str(adr2) + "|" + str(canonical);
    };
    EXPECT_EQ(lookup("rev@example.com", PLAIN, 0, false).status, 1);
    EXPECT_EQ(reverse("rev@example.com"), "rev@example.com|rev@example.com");
    // The 8-bit name is written as a UTF-8 encoded word.
    EXPECT_EQ(str(ctx_->mm_arguments.personal_name), "=?UTF-8?Q?J=C3=BCrgen?= Rev");
    EXPECT_EQ(reverse("alt@example.com"), "rev@example.com|rev@example.com");
    EXPECT_EQ(reverse("alt@x.example"), "-") << "another domain than the address's";
    // An equivalent address keeps its own spelling and takes the main address as its canonical
    // form. The alternate address above is replaced by the main one in both parts.
    EXPECT_EQ(reverse("eq@example.com"), "eq@example.com|rev@example.com");
    // Cleared so that a list found after the next call must have come from the reverse entry and
    // not from the lookup before.
    ctx_->mm_arguments.capture_stack = nullptr;
    vstring k = vs("alt@example.com"), a2{}, c2{}, n2{}, p2{}, t2{};
    ASSERT_TRUE(mmc_get_reverse_url_cache_entry(ctx_, &k, &a2, &c2, &n2, &p2, &t2, true,
                                                static_cast<int32_t>(time(nullptr))));
    ASSERT_NE(ctx_->mm_arguments.capture_stack, nullptr) << "the entry carries the capture list";
    EXPECT_EQ(str(static_cast<vstringl *>(ctx_->mm_arguments.capture_stack)->val), "watcher@x.example");
    // Empties the reverse cache but leaves the alias cache alone. The next lookup is then answered
    // from the alias cache, and the absence of a new reverse entry shows that just fresh results
    // write them.
    sy_dispose_open(&mm_known_reverse_hash);
    sy_initialize_open(&mm_known_reverse_hash, 100, 8, 900, true, true, mm_dispose_reverse_entry);
    EXPECT_EQ(lookup("rev@example.com", PLAIN, 0, false).status, 1);
    EXPECT_EQ(reverse("rev@example.com"), "-") << "a cached result adds none";
    sy_dispose_open(&mm_known_reverse_hash);
}

TEST_F(Directory, LowerKindWinsWhenBothMatch) {
    vstring classes = vs("orveUser");
    // Kind 4 needs orveUser alone, so ann now satisfies both kind 1 and kind 4. The user's
    // delivery address shows that the lower number decides.
    rec_->ldap_object_class_counts[4] = mm_add_ldap_object_class_hash(&classes, 4); // group alternative 2
    EXPECT_EQ(lookup("ann@example.com").members, V({"ann@store"})) << "still the user kind";
}

TEST_F(Directory, DeliveryOptions) {
    outcome o = lookup("holdu@example.com", PLAIN, 0, false);
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(ldap_k_, 1 << 4) << "mail status hold selects the option named hold";
    EXPECT_EQ(ldap_h_, 1 << 4);
    // With the name gone the hold status finds no option and slot 0 is taken, mask 1. The second
    // lookup of the same address sees the change, so options are evaluated at each lookup and not
    // frozen with the cached entry.
    rec_->delivery_options[4].dname.length = 0;
    o = lookup("holdu@example.com", PLAIN, 0, false);
    EXPECT_EQ(ldap_k_, 1) << "no option named hold: the default";
    EXPECT_EQ(lookup("vac@example.com").members, V({"vac@store"})) << "a past end drops the timed option";
    EXPECT_EQ(lookup("vacnow@example.com").members, V({"vacnow@store"})) << "the auto-reply option goes when others remain";
    EXPECT_EQ(lookup("progl@example.com").members, V({"progl@prog"})) << "local mail host";
    EXPECT_EQ(lookup("proga@example.com").members, V({"proga@prog"})) << "a host alias is local";
    o = lookup("progr@example.com");
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.using_, mm_using_line);
    EXPECT_EQ(line(), "progr@example.com");
    EXPECT_EQ(str(ctx_->mm_arguments.mailhost), "remote.example.org");
    EXPECT_EQ(lookup("fwd@example.com").members, V({"f1@x.example", "f2@x.example"}));
    o = lookup("reproc@example.com");
    EXPECT_EQ(o.status, -11) << "an option asking for reprocessing";
    // The status alone does not tell the caller what to do next; bit 2 of holdit carries the
    // request to process the message again.
    EXPECT_EQ(o.holdit & 2, 2);
    // The name was blanked above and must be back before holdopt is looked up, since that entry
    // selects the option by name.
    rec_->delivery_options[4].dname = counted<shortvstring>("hold");
    ctx_->mm_reprocessing = 1;
    EXPECT_EQ(lookup("reproc@example.com").members, V({"reproc@rp"}));
    EXPECT_EQ(lookup("holdopt@example.com").status, -21);
}

TEST_F(Directory, MailHostAndSmartHost) {
    outcome o = lookup("nohost@example.com");
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.using_, mm_using_line);
    EXPECT_EQ(str(ctx_->mm_arguments.mailhost), "smart.example.com");
    rec_->ldap_domain_attr_smarthost.length = 0;
    EXPECT_EQ(lookup("nohost@example.com").status, -10);
}

TEST_F(Directory, BlockLimits) {
    // 150 lies between the limits 100 and 200. A user over the limit gives -26 and a group gives
    // -6. An accepted user lowers the context's limit from unlimited to 200.
    ctx_->mm_expectedblocks = 150;
    EXPECT_EQ(lookup("small@example.com").status, -26);
    EXPECT_EQ(lookup("gsmall@example.com").status, -6);
    EXPECT_EQ(lookup("big@example.com", PLAIN, 0, false).status, 1);
    EXPECT_EQ(ctx_->mm_blocklimit, 200);
}

TEST_F(Directory, LongKeysAreNotShared) {
    EXPECT_EQ(lookup(long_local('a') + "@example.com", PLAIN, 0, false).status, 1);
    // With failures cached, a cut key would do visible harm: the miss for "b" would either find
    // the entry of "a" or overwrite it. The third lookup checks that "a" is still found.
    rec_->alias_entry_cache_negative = 1;
    EXPECT_EQ(lookup(long_local('b') + "@example.com", PLAIN, 0, false).status, 0);
    EXPECT_EQ(lookup(long_local('a') + "@example.com", PLAIN, 0, false).status, 1);
}

TEST_F(Directory, GroupPolicyAndMembers) {
    EXPECT_EQ(lookup("policy@example.com").status, -2) << "an element beginning with a blank";
    EXPECT_EQ(lookup("orpolicy@example.com").status, -2) << "no authentication";
    // The same group and policy as in the refusal just above; authentication is the one thing that
    // changed.
    ctx_->mm_log_misc.saslused = true;
    EXPECT_EQ(lookup("orpolicy@example.com").members, V({"p@x.example"}));
    outcome o = lookup("list@example.com");
    EXPECT_EQ(o.members, V({"u1@x.example", "r1@x.example", "r2@x.example"}));
    EXPECT_EQ(std::string(ctx_->mm_arguments.prefix_text.body, static_cast<size_t>(ctx_->mm_arguments.prefix_text.length)), "one");
    // The texts take the form of an alias value's [prefix_text] and [suffix_text]: lines apart
    // at \x01, which the copies write around the members' message.
    EXPECT_EQ(std::string(ctx_->mm_arguments.suffix_text.body,
                          static_cast<size_t>(ctx_->mm_arguments.suffix_text.length)),
              "last\x01line");
    EXPECT_EQ(lookup("self@example.com").members, V({"self@example.com"}));
    o = lookup("huge@example.com");
    ASSERT_EQ(o.members.size(), 10000u);
    for (size_t i = 0; i < o.members.size(); ++i) ASSERT_EQ(o.members[i], "m" + std::to_string(i) + "@x.example");
}

TEST_F(Directory, ModerationAndSenderLists) {
    rec_->ldap_domain_attr_smarthost.length = 0; // an ignored entry would go to the smart host
    // Has a display name in front of the address, so the lists match only if the address is taken
    // out of the angle brackets.
    ctx_->mm_mapped_return_address = vs("Bad Sender <bad@x.example>");
    outcome o = lookup("modg@example.com");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.members, V({"mod@x.example"})) << "a refused post goes to the moderators";
    EXPECT_EQ(lookup("nomod@example.com").status, -2) << "moderation without moderators";
    // This sender is also in the refused list. Status 2 and the real member m1 show that being a
    // moderator wins over the refusal.
    ctx_->mm_mapped_return_address = vs("mod@x.example");
    o = lookup("modg@example.com");
    EXPECT_EQ(o.status, 2) << "the sender moderates";
    EXPECT_EQ(o.members, V({"m1@x.example"}));
    EXPECT_EQ(lookup("badmod@example.com").status, -5) << "a moderator list that cannot be opened";
    ctx_->mm_mapped_return_address = vs("s@x.example");
    EXPECT_EQ(lookup("orallow@example.com").members, V({"m1@x.example"})) << "an allowed domain under OR";
    EXPECT_EQ(lookup("andallow@example.com").status, -2);
    EXPECT_EQ(lookup("noallow@example.com").status, 0) << "no allowed list could be opened";
    ctx_->mm_mapped_return_address.length = 0;
    EXPECT_EQ(lookup("andallow@example.com").status, -2) << "null sender";
}

TEST_F(Directory, PasswordsOnlyWhenReprocessing) {
    // Outside reprocessing the password is not looked at, and the answer -11 asks for the message
    // to be processed again. The remaining cases run with reprocessing on.
    EXPECT_EQ(lookup("pw@example.com").status, -11);
    ctx_->mm_reprocessing = 1;
    // The header may carry several passwords separated by commas. The second one matches and is
    // removed, leaving "first" for a further list.
    ctx_->mm_auth_password = vs("first, secret2");
    EXPECT_EQ(lookup("pw@example.com").members, V({"m1@x.example"}));
    EXPECT_EQ(str(ctx_->mm_auth_password), "first") << "the matching password is consumed";
    ctx_->mm_auth_password = vs("wrong");
    EXPECT_EQ(lookup("pw@example.com").status, -2);
    EXPECT_EQ(lookup("pwnone@example.com").status, -2) << "a password required and none set";
}

TEST_F(Directory, ErrorsToAndHeaderChanges) {
    vstring tag_attr = vs("orveTag");
    ASSERT_TRUE(mm_add_ldap_attr_name_hash(&tag_attr, 69, 1));
    // Stands for the record that belongs to the alias. The lookup must switch the argument to a
    // record of its own before adding changes, or the changes would reach other uses of the alias.
    mm_header_trim_record own{};
    ctx_->mm_arguments.header_trim = &own;
    ctx_->mm_arguments.delivery_receipt = MM_RECEIPT_SUCCESS;
    outcome o = lookup("errs@example.com");
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(str(ctx_->mm_arguments.envelope_from), "owner@x.example");
    EXPECT_EQ(ctx_->mm_arguments.new_envelope_from, 1);
    EXPECT_EQ(ctx_->mm_arguments.delivery_receipt, MM_RECEIPT_SUCCESS_SUPPRESSED | MM_RECEIPT_SUPPRESSED);
    mm_header_trim_record *t = ctx_->mm_arguments.header_trim;
    ASSERT_NE(t, &own) << "a private trim record";
    EXPECT_EQ(own.trim, nullptr) << "the alias's own record is untouched";
    ASSERT_NE(ctx_->mm_arguments.header_addition, nullptr);
    EXPECT_EQ(str(ctx_->mm_arguments.header_addition->addtag), "errs tag") << "the added tag, blanks compressed";
    vstring x = vs("X-List"), comments = vs("Comments");
    // The headers array is indexed by label number, so the name is turned into its number first.
    // The added line is stored without its label: "X-List: errs" leaves "errs" under X-List. A
    // removed header shows as a maxlines of -1.
    const vstringl *added = t->trim->headers[he_find_label(&x)].addin;
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(str(added->val), "errs");
    EXPECT_EQ(t->trim->headers[he_find_label(&comments)].maxlines, -1);
}

TEST_F(Directory, ExpansionRequests) {
    ctx_->mm_source_protocol = vs("SMTP");
    // "all" still needs an authenticated client for an expansion request, while "anyone" does not.
    // The same request succeeds once saslused is set.
    EXPECT_EQ(lookup("allexp@example.com", PLAIN, MM_EXPAND_REQUEST).status, -2);
    EXPECT_EQ(lookup("anyexp@example.com", PLAIN, MM_EXPAND_REQUEST).members, V({"e@x.example"}));
    ctx_->mm_log_misc.saslused = true;
    EXPECT_EQ(lookup("allexp@example.com", PLAIN, MM_EXPAND_REQUEST).members, V({"e@x.example"}));
    rec_->ldap_domain_attr_smarthost.length = 0; // else the ignored user goes to the smart host
    EXPECT_EQ(lookup("ann@example.com", PLAIN, MM_EXPAND_FULL).status, 0) << "a full expansion skips users";
}

} // namespace

namespace {

using namespace alias_test;

TEST_F(Directory, LockedListsGiveMinusOne) {
    // This sender is in the file that the locked list refers to. The locked status must therefore
    // come from the lock and not from the sender's absence.
    ctx_->mm_mapped_return_address = vs("someone@y.example");
    for (const char *g : {"lockg@example.com", "lockd@example.com", "lockm@example.com"})
        EXPECT_EQ(lookup(g).status, MM_ALIAS_LOCKED) << g;
}

TEST_F(Directory, SolicitationPatternsOfUsersAndDomains) {
    // Index 11 has no use for "title" by default, so the name is registered here for this test.
    // The domain's patterns come from another setting, the domain attribute named on the next line
    // but one.
    vstring title = vs("title");
    ASSERT_TRUE(mm_add_ldap_attr_name_hash(&title, 11, 1));
    rec_->ldap_domain_attr_nosolicit = vs("description");
    ctx_->mm_solicit = vs("commercial");
    outcome o = lookup("sol@example.com");
    EXPECT_EQ(o.status, MM_ALIAS_NO_SOLICITING);
    EXPECT_TRUE(ctx_->mm_nosolicit);
    ctx_->mm_solicit = vs("promotion");
    EXPECT_EQ(lookup("sol@example.com").status, MM_ALIAS_NO_SOLICITING) << "the second pattern";
    ctx_->mm_solicit = vs("personal");
    // A keyword that matches neither pattern is let through, which shows that having patterns does
    // not by itself refuse the message.
    EXPECT_EQ(lookup("sol@example.com", PLAIN, 0, false).status, 1);
    // Expansion requests are not refused.
    ctx_->mm_solicit = vs("commercial");
    EXPECT_EQ(lookup("sol@example.com", PLAIN, MM_EXPAND_REQUEST, false).status, 1);
    // The domain's patterns.
    ctx_->mm_solicit = vs("bulk-mail");
    EXPECT_EQ(lookup("solu@sol.example.org", HOSTED).status, MM_ALIAS_NO_SOLICITING);
    ctx_->mm_solicit = vs("commercial");
    EXPECT_EQ(lookup("solu@sol.example.org", HOSTED, 0, false).status, 1);
}

TEST_F(Directory, DetourHostsOfTheSourceChannel) {
    vstring description = vs("description");
    ASSERT_TRUE(mm_add_ldap_attr_name_hash(&description, 30, 1));
    rec_->aliasdetourhost_null_optin = vs("none");
    vstring optin_host = vs("optin-detour.example.org"), detour_host = vs("detour.example.org");
    // Channel fields hold a reference into the string pool, with 0 for none. They are set back to
    // 0 at the end of the test.
    chan(local_).aliasoptindetourhost = mm_put_pool_string(&optin_host, 0, false);
    ctx_->mm_source_channel = &chan(local_);
    // An opt-in redirects to the opt-in detour host; the null opt-in does not.
    outcome o = lookup("optd@example.com");
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.using_, mm_using_line);
    EXPECT_EQ(line(), "optd@example.com");
    EXPECT_EQ(str(ctx_->mm_arguments.mailhost), "optin-detour.example.org");
    EXPECT_EQ(ctx_->mm_arguments.use_mailhost, 1);
    o = lookup("optnull@example.com", PLAIN, 0, false);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.using_, mm_using_ldap) << "the null opt-in, case aside, changes nothing";
    // The alias detour host redirects every user after the size checks.
    chan(local_).aliasdetourhost = mm_put_pool_string(&detour_host, 0, false);
    // Clears the redirect left by the opt-in part, so that the mail host checked next must come
    // from this lookup.
    ctx_->mm_arguments = mm_alias_arguments{};
    o = lookup("ann@example.com");
    ASSERT_EQ(o.status, 1);
    EXPECT_EQ(o.using_, mm_using_line);
    EXPECT_EQ(line(), "ann@example.com");
    EXPECT_EQ(str(ctx_->mm_arguments.mailhost), "detour.example.org");
    ctx_->mm_expectedblocks = 150;
    EXPECT_EQ(lookup("small@example.com").status, -26) << "the size check comes first";
    chan(local_).aliasdetourhost = chan(local_).aliasoptindetourhost = 0;
}

TEST_F(Directory, DomainBlockLimitsZeroAndTextAreNoLimit) {
    ctx_->mm_expectedblocks = 150;
    for (const char *u : {"u@zero.example.org", "u@ex.example.org"}) {
        // Set back for each user, because a lookup may lower the limit and the next check compares
        // with the unlimited value.
        ctx_->mm_blocklimit = MM_UNLIMITED;
        EXPECT_EQ(lookup(u, HOSTED, 0, false).status, 1) << u;
        EXPECT_EQ(ctx_->mm_blocklimit, MM_UNLIMITED) << u;
    }
    EXPECT_EQ(lookup("u@hundred.example.org", HOSTED).status, -26);
    ctx_->mm_expectedblocks = 50;
    EXPECT_EQ(lookup("u@hundred.example.org", HOSTED, 0, false).status, 1);
    // A domain limit that lets the message through is still recorded: 50 blocks pass, and the
    // context's limit drops from unlimited to 100.
    EXPECT_EQ(ctx_->mm_blocklimit, 100);
}

// With SIEVE_USER_CARRYOVER bit 1 the forwarding addresses run with the filter chain as it
// stood at the lookup; the chain grown since comes back after them.
TEST_F(Directory, ForwardingAddressesSwapTheFilterChain) {
    // Two filter nodes used just for their addresses: one stands for the chain at the time of the
    // lookup, the other for the chain after the entry's own filters were added.
    mm_sieve at_lookup{}, grown{};
    for (int carryover : {1, 0}) {
        SCOPED_TRACE(carryover);
        rec_->sieve_user_carryover = carryover;
        sieve_ = &at_lookup;
        // The loop below must see the filter chain at each member, which the usual helper does not
        // report, so the URL context stays open. The flag is cleared at once so that later lookups
        // close theirs again.
        keep_open_ = true;
        outcome o = lookup("fwd@example.com", PLAIN, 0, false);
        keep_open_ = false;
        ASSERT_EQ(o.status, 1);
        ASSERT_EQ(o.using_, mm_using_ldap);
        EXPECT_EQ(ctx_->mm_arguments.sieve_last, &at_lookup);
        sieve_ = &grown; // filters of the entry were added after the lookup
        V got;
        std::vector<mm_sieve *> during;
        // Reads until mmc_next_user reports the end and does not stop at the second address. The
        // last call is the one that puts the grown chain back and gives up the context.
        for (;;) {
            vstring addr{}, pat{};
            if (!mmc_next_user(&addr, &pat, &entry_, &last_, ctx_, &o.index, &o.using_, &line_, &lineptr_, &sub_,
                               &ctx_->mm_arguments, &sieve_, 0))
                break;
            got.push_back(str(addr));
            during.push_back(sieve_);
        }
        EXPECT_EQ(got, V({"f1@x.example", "f2@x.example"}));
        for (mm_sieve *p : during) EXPECT_EQ(p, carryover ? &at_lookup : &grown);
        EXPECT_EQ(sieve_, &grown) << "given back after the forwarding addresses";
    }
    // The chain pointer still refers to a local variable of this test and must not outlive it.
    sieve_ = nullptr;
}

// One keyword item of an alias value, applied by the dispatcher.
int32_t keyword(mm_context *c, const std::string &item, mm_alias_arguments *a, int32_t expanding = 0) {
    // The dispatcher has many results, and most go into local variables that are dropped here. A
    // test sees the status and whatever the keyword stored in `a`. The item has the form "[name]
    // value", which is split before the call.
    char name[MM_ALIAS_KEYWORD_NAME];
    vstring arg{}, sequence{}, private_name{}, moderator{};
    bool rfor = false, rfrom = false, prefix = true, strip = false, reply = false;
    int32_t bits = 0, sd = 0, sr = 0, holdit = 0;
    mm_sieve *sieve = nullptr;
    EXPECT_TRUE(mm_alias_split_item(item.data(), static_cast<int32_t>(item.size()), name, &arg));
    vstring x = vs("list@example.com");
    return mm_alias_keyword(c, name, &arg, expanding, &rfor, &rfrom, &sequence, &prefix, &strip, &bits, &reply, &sd,
                            &sr, &private_name, &moderator, &holdit, &sieve, false, &x, a);
}

TEST_F(Directory, ModeratorListsAsLdapUrls) {
    // The search finds the two entries whose ou is "moderators" and takes their mail values as the
    // list. The first sender is written in mixed case, so the match has to ignore case.
    const std::string item = "[moderator_list] ldap:///ou=people,o=orve?mail?sub?(ou=moderators)";
    mm_alias_arguments a{};
    ctx_->mm_mapped_return_address = vs("Modr2@Example.com");
    EXPECT_EQ(keyword(ctx_, item, &a), MM_ALIAS_MODERATION_OK);
    EXPECT_EQ(a.must_mod_pending, -1);
    ctx_->mm_mapped_return_address = vs("ann@example.com");
    EXPECT_EQ(keyword(ctx_, item, &a), MM_ALIAS_MODERATE);
    // A list template that does not resolve.
    ctx_->mm_context_debug = 1;
    start_trace(1);
    // The address template in this URL cannot be resolved. The keyword returns 0 and the failure
    // shows only in the trace, which is why the debug level is raised first.
    EXPECT_EQ(keyword(ctx_, "[moderator_list] ldap:///ou=people,o=orve?mail?sub?(mail=$|/|)", &a), 0);
    EXPECT_NE(stop_trace().find("Error resolving alias list keyword URL ldap:///ou=people"), std::string::npos);
}

TEST_F(Directory, AliasUrlTemplatesInTheExpansion) {
    add_rule("example.com", "$U@example.com");
    add_host("example.com", local_, "example.com", false);
    chan(local_).localbehavior |= 2;
    chan(local_).aliasmagic = 6;
    rec_->alias_domains = 2;
    // Makes the directory template the first alias URL, so that mmc_expand_alias reaches the
    // lookup by the normal route and not through the lookup() helper.
    rec_->alias_urls[0] = vs(PLAIN);
    mm_alias_register_expansion();
    V out;
    vstring m = vs("list@example.com");
    // Has no captures and so converts to a plain function pointer; the vector reaches it through
    // the untyped pointer.
    auto add = [](void *p, vstring *address) -> int32_t {
        static_cast<V *>(p)->push_back(str(*address));
        return 1;
    };
    EXPECT_EQ(mmc_expand_alias(ctx_, &m, &out, add), 3);
    EXPECT_EQ(out, V({"u1@x.example", "r1@x.example", "r2@x.example"}));
    // A user whose mail host is elsewhere: the member goes by way of that host.
    out.clear();
    m = vs("progr@example.com");
    EXPECT_EQ(mmc_expand_alias(ctx_, &m, &out, add), 1);
    // The redirect to a mail host is written as a source route, "@host:address", so the host is
    // kept although the member is a single string.
    EXPECT_EQ(out, V({"@remote.example.org:progr@example.com"}));
}

// ---- directory filters ----

class DirectoryFilters : public Directory {
  protected:
    void SetUp() override {
        Directory::SetUp();
        // The skip inside Directory::SetUp() returns from that function alone and control comes
        // back here. Without this check the code below would go on with a fixture that was not set
        // up.
        if (!ldap) return;
        option(7, "autoreply", "$M@bitbucket", 1 | 64 | 256);
        rec_->ldap_domain_attr_filter = vs("orveFilter");
        // The rules of a referenced parent entry are read from the same attribute as a user's own
        // rules, and its owner from "mail".
        rec_->ldap_attr_hoh_filter = vs("mailSieveRuleSource");
        rec_->ldap_attr_hoh_owner = vs("mail");
        rec_->vacation_template = vs("file:/var/vacation/$A");
        rec_->max_variables = 128; // as the option file's default leaves it
        for (auto [name, index] : {std::pair<const char *, int32_t>{"employeeType", 48}, {"seeAlso", 49}}) {
            vstring list = vs(name);
            ASSERT_TRUE(mm_add_ldap_attr_name_hash(&list, index, 1));
        }
        sy_initialize_open(&mm_expression_hash, 100, 8, 600, true, true, mm_dispose_expression);
        // The flag belongs to the whole process, so its old value is saved for TearDown().
        saved_store_ = mm_environment.store_sieve;
        mm_environment.store_sieve = true;
        ctx_->mm_mapped_return_address = vs("sender@x.example");
    }
    // Undoes this class's part before the base class's, in the reverse order of the setup. The
    // check on `ldap` matches the early return there.
    void TearDown() override {
        if (ldap) {
            mm_environment.store_sieve = saved_store_;
            sy_dispose_open(&mm_expression_hash);
        }
        Directory::TearDown();
    }
    // The filters attached to the recipient, first to last.
    std::vector<mm_expression_eval *> filters() const {
        std::vector<mm_expression_eval *> out;
        for (mm_sieve *n = sieve_; n != nullptr; n = n->next) out.push_back(n->exp);
        return out;
    }
    static std::string name_of(const mm_expression_eval *e) { return text_of(e->cache->name); }
    // Joins the pieces of the kept text without separators, so two rules keep and discard read as
    // "keepdiscard" in the comparisons.
    static std::string source_of(const mm_expression_eval *e) {
        std::string out;
        for (const vstringl *n = e->cache->str; n != nullptr; n = n->link) out += text_of(n->val);
        return out;
    }
    // A compiled filter in the process cache under `key` (nil: none).
    static mm_expression_cache *cached(const std::string &key) {
        vstring k = vs(key);
        void *node = nullptr;
        if (sy_find_open(&k, &mm_expression_hash, sy_oldsym, &node, static_cast<int32_t>(time(nullptr))) !=
                sy_success ||
            node == nullptr)
            return nullptr;
        // The use taken by the search is given back before the pointer is returned. The result is
        // therefore borrowed: compare it or look at it while the cache or a message's record still
        // holds the filter, and do not keep it.
        auto *f = static_cast<mm_expression_cache *>(static_cast<vstringl *>(node)->index);
        mm_release_cache_use(&mm_expression_hash, node);
        return f;
    }
    // A fresh submission, as a second message would have.
    void next_message() {
        // Ends the submission and starts another in the same ctx_ variable, so pointers to records
        // of the old message are invalid afterwards. The process-wide caches and the settings in
        // rec_ stay. The fields that the fixture had set in the context have to be set again.
        mmc_sbend(&ctx_);
        ASSERT_EQ(mmc_sbinit(&ctx_), 9);
        ctx_->mm_context_debug = 0;
        ctx_->mm_expectedblocks = 1;
        ctx_->mm_blocklimit = MM_UNLIMITED;
        ctx_->mm_arguments = mm_alias_arguments{};
        for (auto &o : ctx_->mm_arguments.optin) o.length = -1;
        ctx_->mm_mapped_return_address = vs("sender@x.example");
        sieve_ = nullptr;
    }
    bool saved_store_ = false;
};

TEST_F(DirectoryFilters, DomainFilterCompiledOnceAndShared) {
    outcome o = lookup("f1@filt.example.org", HOSTED);
    ASSERT_EQ(o.status, 1);
    ASSERT_EQ(filters().size(), 1u);
    mm_expression_eval *first = filters()[0];
    EXPECT_EQ(name_of(first), "domain:filt.example.org");
    EXPECT_TRUE(first->system);
    EXPECT_TRUE(first->fileintook);
    EXPECT_TRUE(first->vacation_done);
    EXPECT_EQ(mm_result_texts_of(first).vacation_file.length, 0);
    EXPECT_EQ(source_of(first), "keep"); // the kept text is the compiler's token list
    // The second recipient of the message finds the same record in the context.
    mm_sieve *of_first = sieve_;
    // Starts an empty chain, as for a new recipient. The lookup then builds a new list node, while
    // the filter record behind it is the one the first recipient got.
    sieve_ = nullptr;
    ASSERT_EQ(lookup("f2@filt.example.org", HOSTED).status, 1);
    ASSERT_EQ(filters().size(), 1u);
    EXPECT_EQ(filters()[0], first);
    EXPECT_NE(sieve_, of_first);
    mm_expression_cache *compiled = first->cache;
    EXPECT_EQ(cached("domain:filt.example.org"), compiled);
    EXPECT_EQ(compiled->refcount.load(), 2) << "the process cache and one record for both recipients";
    // A second message takes the compiled filter from the process cache.
    next_message();
    ASSERT_EQ(lookup("f1@filt.example.org", HOSTED).status, 1);
    ASSERT_EQ(filters().size(), 1u);
    EXPECT_EQ(filters()[0]->cache, compiled);
    // The count is again 2, not 3, so ending the first message gave back its reference.
    EXPECT_EQ(compiled->refcount.load(), 2) << "held by the process cache and the new message's record";
    // No filters during an expansion.
    sieve_ = nullptr;
    ASSERT_EQ(lookup("f2@filt.example.org", HOSTED, MM_EXPAND_REQUEST).status, 1);
    EXPECT_TRUE(filters().empty());
}

TEST_F(DirectoryFilters, UserAndGroupRules) {
    ASSERT_EQ(lookup("rules@example.com").status, 1);
    ASSERT_EQ(filters().size(), 1u);
    mm_expression_eval *e = filters()[0];
    EXPECT_EQ(name_of(e), "user:rules@example.com");
    EXPECT_EQ(source_of(e), "keepdiscard") << "rules in order, comments dropped";
    EXPECT_EQ(text_of(e->cache->owner), "rules@example.com");
    EXPECT_FALSE(e->system);
    EXPECT_TRUE(e->fileintook);
    EXPECT_FALSE(e->vacation_done);
    EXPECT_EQ(mm_result_texts_of(e).vacation_file.length, 0) << "no vacation in the script";
    EXPECT_NE(cached("user:rules@example.com"), nullptr);

    sieve_ = nullptr;
    // The same kind of rule on a group gives a record without fileintook, while the user's record
    // above has it set.
    ASSERT_EQ(lookup("rulesg@example.com").status, 1);
    ASSERT_EQ(filters().size(), 1u);
    EXPECT_FALSE(filters()[0]->fileintook) << "a group's filter files nothing";
}

TEST_F(DirectoryFilters, ParseErrors) {
    // The parse errors are written to the trace at this level; the status alone does not say
    // whether the user's or the domain's filter was at fault.
    ctx_->mm_context_debug = 2;
    start_trace(0);
    EXPECT_EQ(lookup("badrule@example.com").status, MM_ALIAS_SIEVE_SYNTAX);
    EXPECT_EQ(lookup("bu@badf.example.org", HOSTED).status, MM_ALIAS_SIEVE_SYNTAX);
    const std::string t = stop_trace();
    EXPECT_NE(t.find("    Error parsing user/group sieve: Unknown function/variable found: frobnicate"), std::string::npos) << t;
    EXPECT_NE(t.find("    Error parsing domain sieve: Unknown function/variable found: frobnicate"), std::string::npos) << t;
    EXPECT_TRUE(filters().empty());
    // A filter that does not compile must not enter the process cache, or later messages would be
    // given it.
    EXPECT_EQ(cached("user:badrule@example.com"), nullptr);
}

TEST_F(DirectoryFilters, AutomaticReplies) {
    // A sender elsewhere: the external text, compiled for this recipient only.
    ASSERT_EQ(lookup("away@example.com").status, 1);
    ASSERT_EQ(filters().size(), 1u);
    mm_expression_eval *e = filters()[0];
    const std::string_view subject("Re: $SUBJECT");
    // The kept token list of the reply script and the entry's rule.
    EXPECT_EQ(source_of(e), "vacationvariablesheadermatchessubject*setsubject${1}setsubjectheadermatchesfrom*setfrom${1}"
                            "setfromvacationhoursreplysubjectRe: ${subject}Gone ${from}\nkeep");
    EXPECT_EQ(text_of(mm_result_texts_of(e).vacation_file), "file:/var/vacation/away@example.com");
    // The external reply depends on the recipient and the message, so it is kept out of the shared
    // cache. The internal reply further down is found there.
    EXPECT_EQ(cached("user:away@example.com"), nullptr);
    const std::string external = source_of(e);
    next_message();
    ASSERT_EQ(lookup("away@example.com").status, 1);
    ASSERT_EQ(filters().size(), 1u);
    // Compiled again for the next message: the process cache still does not hold it. (The new
    // compilation may well land at the freed one's address, so the pointers prove nothing.)
    ASSERT_NE(filters()[0]->cache, nullptr);
    EXPECT_EQ(source_of(filters()[0]), external);
    EXPECT_EQ(cached("user:away@example.com"), nullptr) << "compiled again, not shared";

    // A sender of the entry's domain: the internal text, shared through the process cache.
    next_message();
    // Shares the recipient's domain, which selects the internal text. The filter is then the same
    // for such senders and can be shared.
    ctx_->mm_mapped_return_address = vs("boss@example.com");
    ASSERT_EQ(lookup("away@example.com").status, 1);
    ASSERT_EQ(filters().size(), 1u);
    EXPECT_NE(source_of(filters()[0]).find("Re: ${subject}In office soon\nkeep"), std::string::npos)
        << source_of(filters()[0]);
    EXPECT_EQ(cached("user:away@example.com"), filters()[0]->cache);

    // A reply without text is dropped: no filter at all.
    sieve_ = nullptr;
    ASSERT_EQ(lookup("mute@example.com").status, 1);
    EXPECT_TRUE(filters().empty());
}

TEST_F(DirectoryFilters, ParentalControlReferences) {
    ASSERT_EQ(lookup("kid@example.com").status, 1);
    ASSERT_EQ(filters().size(), 1u);
    mm_expression_eval *e = filters()[0];
    // The name starts with "hoh:" and continues with the DN of the referenced entry, so children
    // of the same parent share one compiled filter.
    EXPECT_EQ(name_of(e), std::string("hoh:") + HOH_DN);
    EXPECT_EQ(text_of(e->cache->owner), "parent@example.com") << "the DN with ? and % found its entry";
    EXPECT_EQ(source_of(e), "keep");
    EXPECT_TRUE(e->fileintook);
    EXPECT_TRUE(e->vacation_done);
    EXPECT_FALSE(e->system);

    // Without owner, or without an entry (32), the reference is ignored and the recipient goes on.
    ctx_->mm_context_debug = 2;
    start_trace(0);
    // Cleared once for the three lookups that follow; the empty chain checked at the end covers
    // them together.
    sieve_ = nullptr;
    EXPECT_EQ(lookup("kid2@example.com").status, 1);
    EXPECT_EQ(lookup("kid3@example.com").status, 1);
    EXPECT_EQ(lookup("kid4@example.com").status, 1) << "parental controls off";
    const std::string t = stop_trace();
    EXPECT_NE(t.find("  HOH owner not found; ignoring reference\n"), std::string::npos) << t;
    EXPECT_TRUE(filters().empty());

    // The directory gone while the entry comes from the lookup cache: -10.
    sy_dispose_open(&mm_expression_hash);
    sy_initialize_open(&mm_expression_hash, 100, 8, 600, true, true, mm_dispose_expression);
    next_message();
    ASSERT_TRUE(ldap->stop());
    EXPECT_EQ(lookup("kid@example.com").status, MM_ALIAS_NO_DATABASE);
    // The server belongs to the suite, so it must run again before the next test.
    ASSERT_TRUE(ldap->restart());
}

} // namespace
