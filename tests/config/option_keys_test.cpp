/* The option keys of routing and delivery, filters, spam filters and error texts, and the
 * directory: parsed tables, derived defaults, precedence of alternative names, the name lists,
 * the attribute-name and object-class tables with their search filter, and the failure texts. */
#include "auth/digest_names.h"
#include "config/option_keys.h"
#include "option_fixture.h"
#include "syntax/header_labels.h"

#include <functional>
#include <string>
#include <vector>

namespace {

using orve_test::OptionFileTest;
using orve_test::str;
using orve_test::text;

using OptionKeysTest = OptionFileTest;

// Collects entries up to the first empty one, or up to the bound `to`, which is itself excluded.
// It suits lists packed without gaps; a list that keeps empty elements in place has to be checked
// by index instead.
std::vector<std::string> names(const vstring *list, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to && list[i].length > 0; i++) out.push_back(str(list[i]));
    return out;
}

// An empty option file leaves every key at its default, so this checks the built-in delivery text
// after it went through the same parsing as a configured one.
TEST_F(OptionKeysTest, DefaultDeliveryOptionsParseIntoTenEntries) {
    ASSERT_TRUE(read("")) << reply();
    const mm_master_record &m = rec();
    struct Want {
        const char *name, *templ;
        int32_t otype;
    } want[] = {
        {"mailbox", "$M%$\\$2I$_+$2S@oqt-ms-daemon", 1},
        {"members", "*", 2},
        {"native", "$M@native-daemon", 1},
        {"hold", "@hold-daemon:$A", 131},
        {"unix", "$M@native-daemon", 1},
        {"file", "+$F@native-daemon", 2},
        {"members_offline", "*", 18},
        {"program", "$M%$P@pipe-daemon", 3},
        {"forward", "**", 67},
        {"autoreply", "$M+$D@bitbucket", 289},
    };
    for (int i = 0; i < 10; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(text(m.delivery_options[i].dname), want[i].name);
        EXPECT_EQ(text(m.delivery_options[i].dtemplate), want[i].templ);
        EXPECT_EQ(m.delivery_options[i].otype, want[i].otype);
    }
    // read() starts from a zeroed record, so an entry that the parser never reached has an empty
    // name and type 0.
    EXPECT_EQ(m.delivery_options[10].dname.length, 0);
    EXPECT_EQ(m.delivery_options[10].otype, 0);
    // The stored text holds a single backslash. The doubled one in the table above is only C++
    // escaping.
    EXPECT_EQ(std::count(m.delivery_options_text.body,
                         m.delivery_options_text.body + m.delivery_options_text.length, '\\'),
              1);
}

// An item that cannot be stored still uses up its position, so later items keep the index they
// have in the text. An empty name in the table therefore does not mark its end.
TEST_F(OptionKeysTest, DeliveryOptionItemsThatDoNotFitLeaveHoles) {
    const std::string n39(39, 'n'), n40(40, 'n');
    // The first equals sign ends the key and the second belongs to the first item, which thus has
    // an empty name. The next item has an empty template.
    const std::string file = "DELIVERY_OPTIONS==x,name=,a=b," + n40 + "=t," + n39 + "=t,b=" +
                             std::string(41, 't') + ",c=" + std::string(40, 't') + "\n";
    ASSERT_TRUE(read(file.c_str())) << reply();
    const mm_master_record &m = rec();
    EXPECT_EQ(m.delivery_options[0].dname.length, 0);
    EXPECT_EQ(m.delivery_options[1].dname.length, 0);
    EXPECT_EQ(text(m.delivery_options[2].dname), "a");
    EXPECT_EQ(m.delivery_options[3].dname.length, 0) << "a 40-character name is skipped";
    // The two limits differ by one: a name may have at most 39 characters, a template 40.
    EXPECT_EQ(text(m.delivery_options[4].dname), n39);
    EXPECT_EQ(m.delivery_options[5].dname.length, 0) << "a 41-character template is skipped";
    EXPECT_EQ(text(m.delivery_options[6].dtemplate), std::string(40, 't'));
}

// Each case is read into a fresh record, so nothing carries over from the case before it, and a
// key that is not in the text shows its default.
TEST_F(OptionKeysTest, RoutingAndDeliveryKeys) {
    struct Case {
        const char *file;
        std::function<void(const mm_master_record &)> check;
    } cases[] = {
        {"", [](auto &m) {
             EXPECT_TRUE(mm_char_set_has(m.comment_chars, ';'));
             EXPECT_TRUE(mm_char_set_has(m.comment_chars, '!'));
             EXPECT_FALSE(mm_char_set_has(m.comment_chars, '#'));
             EXPECT_EQ(m.hash_algorithm, md5);
             ASSERT_EQ(m.hash_field_count, 14);
             // Checking the first and last entries along with the count pins both ends of the
             // default list.
             EXPECT_EQ(m.hash_fields[0], he_message_id);
             EXPECT_EQ(m.hash_fields[13], he_content_description);
             EXPECT_EQ(m.mailer_configuration.subaddress_char[0], '+');
             // The character is followed by a blank in the array, both for the default and for a
             // configured value.
             EXPECT_EQ(m.mailer_configuration.subaddress_char[1], ' ');
             EXPECT_EQ(m.mailer_configuration.token_char, '=');
             EXPECT_EQ(m.mailer_configuration.srs_char, '#');
             EXPECT_EQ(text(m.mailer_configuration.mail_delivery_filename), "MAIL.DELIVERY");
             // This default becomes 654321 when DIRSYNC_HACK=1 is given, and an explicit
             // ALIAS_MAGIC overrides that too, as the case with 7 shows.
             EXPECT_EQ(m.alias_magic, 98764321);
             EXPECT_EQ(m.use_reverse_database, 5);
             EXPECT_EQ(m.use_alias_database, 1);
             EXPECT_EQ(m.notary_quote, 37);
             EXPECT_EQ(m.improute_forward, 1);
             EXPECT_EQ(text(m.domain_failure),
                       "reprocess-daemon$Mtcp_local$1M$1~-error$4000000?Temporary lookup failure");
         }},
        {"COMMENT_CHARS=35\n", [](auto &m) {
             // The value is a character code, 35 being '#'. A valid list replaces the default '!'
             // but the semicolon stays in the set; text without a number, as in the next case,
             // leaves the default in force.
             EXPECT_TRUE(mm_char_set_has(m.comment_chars, ';'));
             EXPECT_TRUE(mm_char_set_has(m.comment_chars, '#'));
             EXPECT_FALSE(mm_char_set_has(m.comment_chars, '!'));
         }},
        {"COMMENT_CHARS=x\n", [](auto &m) { EXPECT_TRUE(mm_char_set_has(m.comment_chars, '!')); }},
        {"MESSAGE_HASH_ALGORITHM=sha1\n", [](auto &m) { EXPECT_EQ(m.hash_algorithm, sha); }},
        {"MESSAGE_HASH_ALGORITHM=ripemd160\n", [](auto &m) { EXPECT_EQ(m.hash_algorithm, rmd160); }},
        {"SUBADDRESS_CHAR=301\nTOKEN_CHAR=33\n", [](auto &m) {
             // Only the low eight bits count: 301 - 256 = 45, the code of '-'.
             EXPECT_EQ(m.mailer_configuration.subaddress_char[0], '-');
             EXPECT_EQ(m.mailer_configuration.subaddress_char[1], ' ');
             EXPECT_EQ(m.mailer_configuration.token_char, '!');
         }},
        {"DIRSYNC_HACK=1\n", [](auto &m) { EXPECT_EQ(m.alias_magic, 654321); }},
        {"DIRSYNC_HACK=1\nALIAS_MAGIC=7\n", [](auto &m) { EXPECT_EQ(m.alias_magic, 7); }},
        {"ALIAS_URL2=ldap:///x\n", [](auto &m) {
             // The digit in the key is the index itself, so ALIAS_URL2 fills entry 2 and leaves
             // entry 0 empty.
             EXPECT_EQ(m.alias_urls[0].length, 0);
             EXPECT_EQ(text(m.alias_urls[2]), "ldap:///x");
         }},
        {"MESSAGE_HASH_FIELDS= subject , to\n", [](auto &m) {
             // A configured list replaces all 14 default fields. Blanks around the names are
             // dropped and lower case is accepted.
             ASSERT_EQ(m.hash_field_count, 2);
             EXPECT_EQ(m.hash_fields[0], he_subject);
             EXPECT_EQ(m.hash_fields[1], he_to);
         }},
        {"USE_TEXT_DATABASES=7\nREVERSE_ENVELOPE=0\nUSER_CASE=2\n", [](auto &m) {
             EXPECT_EQ(m.use_text_databases, 7);
             EXPECT_EQ(m.reverse_envelope, 0);
             EXPECT_EQ(m.mailer_configuration.user_case, 2);
         }},
    };
    // The trace prints the option text, so a failure names its case, and the expectations let the
    // remaining cases run on.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_TRUE(read(c.file)) << reply();
        c.check(rec());
    }
}

TEST_F(OptionKeysTest, MessageHashFailuresNameTheValue) {
    EXPECT_FALSE(read("MESSAGE_HASH_ALGORITHM=crc32\n"));
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply(), "crc32 is not a valid value for MESSAGE_HASH_ALGORITHM");
    // A refused algorithm leaves none selected; the md5 default does not come back.
    EXPECT_EQ(rec().hash_algorithm, mdnone);

    EXPECT_FALSE(read("MESSAGE_HASH_FIELDS=Subject,X-Not-Registered\n"));
    EXPECT_EQ(reply(), "X-Not-Registered: is not a known header field for MESSAGE_HASH_FIELDS");
    // The unknown name is reported but still takes an entry, as he_xother, so the count includes
    // it.
    ASSERT_EQ(rec().hash_field_count, 2);
    EXPECT_EQ(rec().hash_fields[0], he_subject);
    EXPECT_EQ(rec().hash_fields[1], he_xother);

    // A list longer than the table: every element is checked, only 32 are kept.
    std::string many = "MESSAGE_HASH_FIELDS=";
    // Forty valid names and then a bad one: the bad name is element 41, well past the 32 that are
    // kept, and must still be reported.
    for (int i = 0; i < 40; i++) many += i ? ",To" : "To";
    many += ",Bogus\n";
    EXPECT_FALSE(read(many.c_str()));
    EXPECT_EQ(rec().hash_field_count, 32);
    EXPECT_EQ(reply(), "Bogus: is not a known header field for MESSAGE_HASH_FIELDS");
}

// Filters are numbered from 1 in the keys and from 0 in the arrays. A key without a number means
// filter 1, and the cases settle which spelling wins when several set the same field.
TEST_F(OptionKeysTest, SpamFilterPrefixesAndLimits) {
    struct Case {
        const char *file;
        std::function<void(const mm_master_record &)> check;
    } cases[] = {
        {"", [](auto &m) {
             for (int f = 0; f < 4; f++) {
                 // Entry 0 is the action that the NULL_ACTION key replaces. Entries 0 and 1 have
                 // defaults for every filter, and the numbered actions start at entry 2.
                 EXPECT_EQ(str(m.spamfilter_actions[f][0]), "data:,discard;");
                 EXPECT_EQ(str(m.spamfilter_actions[f][1]),
                           "data:,require \"fileinto\"; fileinto \"$U\";");
                 EXPECT_EQ(m.spamfilter_actions[f][2].length, 0);
             }
             // An explicit 0 does not survive: a later case shows it raised to 1.
             EXPECT_EQ(m.vacation_cleanup, 200);
             EXPECT_EQ(m.sieve_discard, 1);
             EXPECT_EQ(m.sieve_jettison, 1);
             EXPECT_EQ(m.max_urls, 128);
             EXPECT_EQ(m.max_list_size, 64);
             EXPECT_EQ(m.enable_regex, 1);
         }},
        {"SPAMFILTER_LIBRARY=/a.so\nSPAMFILTER1_LIBRARY=/b.so\n", [](auto &m) {
             // The numbered key wins over the unnumbered one. The next case shows this holds even
             // when the numbered key has the BRIGHTMAIL prefix and the other has SPAMFILTER.
             EXPECT_EQ(str(m.spamfilter_library[0]), "/b.so");
             // The five characters of the path fill positions 0 to 4, so position 5 must hold the
             // terminator for use as a C string.
             EXPECT_EQ(m.spamfilter_library[0].body[5], '\0');
         }},
        {"SPAMFILTER_LIBRARY=/a.so\nBRIGHTMAIL1_LIBRARY=/b.so\n",
         [](auto &m) { EXPECT_EQ(str(m.spamfilter_library[0]), "/b.so"); }},
        {"BRIGHTMAIL_LIBRARY=/a.so\n", [](auto &m) { EXPECT_EQ(str(m.spamfilter_library[0]), "/a.so"); }},
        {"SPAMFILTER_OPTIONAL=3\nBRIGHTMAIL_OPTIONAL=4\n",
         [](auto &m) { EXPECT_EQ(m.spamfilter_optional[0], 3); }},
        {"BRIGHTMAIL3_CONFIG_FILE=/c.conf\n", [](auto &m) {
             EXPECT_EQ(str(m.spamfilter_config[2]), "/c.conf");
             EXPECT_EQ(m.spamfilter_config[0].length, 0);
         }},
        {"SPAMFILTER4_VERDICT_7=spam\nSPAMFILTER5_VERDICT_0=x\nSPAMFILTER2_ACTION_3=y\n",
         [](auto &m) {
             // Verdict numbers are used as they stand: filter 4, verdict 7 goes to [3][7].
             EXPECT_EQ(str(m.spamfilter_verdicts[3][7]), "spam");
             // Action numbers are shifted by the two fixed entries: filter 2, action 3 goes to
             // [1][3 + 2].
             EXPECT_EQ(str(m.spamfilter_actions[1][5]), "y");
             // There is no fifth filter. Its key is passed over without an error and must not end
             // up in the verdict 0 of another filter.
             for (int f = 0; f < 4; f++) EXPECT_EQ(m.spamfilter_verdicts[f][0].length, 0);
         }},
        {"SPAMFILTER1_NULL_ACTION=data:,keep;\nSPAMFILTER2_FINAL=9\n", [](auto &m) {
             EXPECT_EQ(str(m.spamfilter_actions[0][0]), "data:,keep;");
             // Replacing the action of filter 1 leaves the default of filter 2 alone.
             EXPECT_EQ(str(m.spamfilter_actions[1][0]), "data:,discard;");
             // The 9 is stored as 1, so this field does not keep the number as written.
             EXPECT_EQ(m.spamfilter_final[1], 1);
         }},
        {"ERROR_TEXT_SPAMFILTER_ERROR=a\nERROR_TEXT_BRIGHTMAIL_ERROR=b\nERROR_TEXT_UNKNOWN_USER=u\n"
         "MISSING_RECIPIENT_GROUP_TEXT=g\n",
         [](auto &m) {
             // Both prefixes address text 38. SPAMFILTER wins when both are given, and BRIGHTMAIL
             // is used when it stands alone, as the next case shows.
             EXPECT_EQ(str(m.error_texts[38]), "a");
             EXPECT_EQ(str(m.error_texts[3]), "u");
             EXPECT_EQ(str(m.error_texts[0]), "g");
             EXPECT_EQ(m.error_texts[1].length, 0);
         }},
        {"ERROR_TEXT_BRIGHTMAIL_ERROR=b\n", [](auto &m) { EXPECT_EQ(str(m.error_texts[38]), "b"); }},
        {"VACATION_CLEANUP=0\n", [](auto &m) { EXPECT_EQ(m.vacation_cleanup, 1); }},
        {"FILTER_DISCARD=2\n", [](auto &m) {
             EXPECT_EQ(m.sieve_discard, 2);
             // Without a key of its own, the jettison setting follows the discard setting.
             EXPECT_EQ(m.sieve_jettison, 2);
         }},
        {"FILTER_DISCARD=3\nFILTER_JETTISON=2\n", [](auto &m) {
             // The value 3 is not accepted and the default 1 is used; the explicit jettison value
             // is kept independently of it.
             EXPECT_EQ(m.sieve_discard, 1);
             EXPECT_EQ(m.sieve_jettison, 2);
         }},
        {"MAX_URLS=5000\nMAX_VARIABLES=4097\nMAX_REDIRECTS=0\n", [](auto &m) {
             // Limits treat bad values differently: too many URLs are cut to the maximum 2048,
             // while 4097 variables yields 128 instead of a nearby maximum. A redirect limit of 0
             // is valid and stays 0.
             EXPECT_EQ(m.max_urls, 2048);
             EXPECT_EQ(m.max_variables, 128);
             EXPECT_EQ(m.max_redirectops, 0);
         }},
        {"MAX_URLS=-1\nMAX_SIEVE_LIST_SIZE=0\n", [](auto &m) {
             // Values below 1 are not raised to the minimum here; they bring back the defaults 128
             // and 64.
             EXPECT_EQ(m.max_urls, 128);
             EXPECT_EQ(m.max_list_size, 64);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_TRUE(read(c.file)) << reply();
        c.check(rec());
    }
}

// A case without a check function is one whose read must fail; the loop below tests its reply
// instead.
TEST_F(OptionKeysTest, DirectoryConnectionKeys) {
    struct Case {
        const char *file;
        std::function<void(const mm_master_record &)> check;
    } cases[] = {
        {"", [](auto &m) {
             // Length -1 means the key was absent. A key given with an empty value has length 0,
             // checked in the last case, so code can tell the two apart.
             EXPECT_EQ(m.ldap_default_attr.length, -1);
             EXPECT_EQ(str(m.ldap_domain_root), "o=internet");
             EXPECT_EQ(str(m.ldap_user_root), "o=isp");
             EXPECT_EQ(str(m.ldap_schematag), "oqt50");
             // Entry 0 is kept for the list as it was written, so the parsed names start at 1.
             // With 10 entries that leaves room for nine names.
             EXPECT_EQ(names(m.ldap_mailaliaslist, 1, 10),
                       (std::vector<std::string>{"mail", "mailAlternateAddress",
                                                 "mailEquivalentAddress"}));
             EXPECT_EQ(names(m.ldap_mailreverselist, 1, 10),
                       (std::vector<std::string>{"mail", "mailAlternateAddress"}));
             EXPECT_EQ(m.ldap_port_default, 389);
             EXPECT_EQ(m.ldap_timeout, 180000);
             EXPECT_EQ(m.ldap_domain_timeout, -900);
             // -1 stands for a key that was not given. A configured 5 is stored as 1 in a later
             // case.
             EXPECT_EQ(m.ldap_domain_known_attr, -1);
             EXPECT_EQ(m.ldap_max_connections, 1024);
             EXPECT_EQ(str(m.ldap_attr_hoh_owner), "mail");
             EXPECT_EQ(str(m.group_dn_template), "ldap:///$A?mail?sub?mail=*");
             EXPECT_EQ(str(m.ldap_domain_attr_filter), "mailDomainSieveRuleSource");
             EXPECT_EQ(m.ldap_hostaliaslist[0].length, 0);
             // The default invalid characters, and everything outside 32..126.
             for (unsigned char c : std::string(" $~=#*+%!@,{}()/\\<>;:\"`[]&?"))
                 EXPECT_TRUE(mm_char_set_has(m.ldap_uid_invalid_chars, c)) << c;
             EXPECT_FALSE(mm_char_set_has(m.ldap_uid_invalid_chars, 'a'));
             EXPECT_FALSE(mm_char_set_has(m.ldap_uid_invalid_chars, '.'));
             // Tab (9) lies below the range 32 to 126 and 200 above it, so both are invalid
             // without being listed.
             EXPECT_TRUE(mm_char_set_has(m.ldap_uid_invalid_chars, 9));
             EXPECT_TRUE(mm_char_set_has(m.ldap_uid_invalid_chars, 200));
         }},
        {"LDAP_SCHEMATAG=oqt50,soqt40\n", [](auto &m) {
             // The names of the second tag are added behind those of the first, and a name already
             // present is not repeated.
             EXPECT_EQ(names(m.ldap_mailaliaslist, 1, 10),
                       (std::vector<std::string>{"mail", "mailAlternateAddress",
                                                 "mailEquivalentAddress", "rfc822mailalias"}));
         }},
        {"LDAP_MAIL_ALIASES=a,b,,c,d,e,f,g,h,i,j,k\n", [](auto &m) {
             // Eleven names are given. The empty element uses no entry, so a to i fill entries 1
             // to 9 and j and k are dropped without an error.
             EXPECT_EQ(names(m.ldap_mailaliaslist, 1, 10),
                       (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
             EXPECT_EQ(str(m.ldap_mailaliaslist[0]), "a,b,,c,d,e,f,g,h,i,j,k");
             // The mark is 1 when the value came from the option file. Values from the
             // configuration store or from the defaults carry 0.
             EXPECT_EQ(m.ldap_mailaliaslist[0].body[MM_ORIGIN_MARK], 1);
         }},
        {"LDAP_SCHEMATAG=bogus\nLDAP_MAIL_ALIASES=x\n", nullptr},
        {"LDAP_DOMAIN_KNOWN_ATTRIBUTES=5\n", [](auto &m) { EXPECT_EQ(m.ldap_domain_known_attr, 1); }},
        {"LDAP_DOMAIN_ATTR_OPTIN=a\nLDAP_DOMAIN_ATTR_OPTIN1=b\n",
         [](auto &m) { EXPECT_EQ(str(m.ldap_domain_attr_optin[0]), "b"); }},
        {"LDAP_DOMAIN_ATTR_OPTIN=a\n", [](auto &m) { EXPECT_EQ(str(m.ldap_domain_attr_optin[0]), "a"); }},
        {"LDAP_HOST_ALIAS_LIST=h1,,h3\n", [](auto &m) {
             EXPECT_EQ(str(m.ldap_hostaliaslist[0]), "h1");
             // Unlike the mail alias list, this one starts at entry 0 and keeps an empty element
             // in its place, so h3 stays third.
             EXPECT_EQ(m.ldap_hostaliaslist[1].length, 0);
             EXPECT_EQ(str(m.ldap_hostaliaslist[2]), "h3");
             EXPECT_EQ(m.ldap_hostaliaslist[3].length, 0);
         }},
        {"LDAP_UID_INVALID_CHARS=65\n", [](auto &m) {
             EXPECT_TRUE(mm_char_set_has(m.ldap_uid_invalid_chars, 'A'));
             // A configured list replaces the default characters, so the blank becomes allowed,
             // while codes outside 32 to 126 such as 127 stay invalid.
             EXPECT_FALSE(mm_char_set_has(m.ldap_uid_invalid_chars, ' '));
             EXPECT_TRUE(mm_char_set_has(m.ldap_uid_invalid_chars, 127));
         }},
        {"LDAP_DEFAULT_ATTR=\nLDAP_PORT=636\n", [](auto &m) {
             EXPECT_EQ(m.ldap_default_attr.length, 0);
             EXPECT_EQ(m.ldap_port_default, 636);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        if (c.check == nullptr) {
            EXPECT_FALSE(read(c.file));
            EXPECT_EQ(reply(), "Unknown schema tag value bogus");
            // The explicit alias list is still stored although the unknown tag makes the read
            // fail.
            EXPECT_EQ(names(rec().ldap_mailaliaslist, 1, 10), std::vector<std::string>{"x"});
            continue;
        }
        EXPECT_TRUE(read(c.file)) << reply();
        c.check(rec());
    }
    // A 256-character value is cut to 255 and NUL-terminated.
    const std::string longer = "LDAP_HOH_FILTER=" + std::string(256, 'f') + "\n";
    ASSERT_TRUE(read(longer.c_str()));
    EXPECT_EQ(rec().ldap_attr_hoh_filter.length, 255);
    // Position 255 is the last that a 255-character value leaves for the terminator, so the cut
    // must happen before it is written.
    EXPECT_EQ(rec().ldap_attr_hoh_filter.body[255], '\0');
    // An unknown tag without a reverse list is no error there, and adds nothing.
    EXPECT_FALSE(read("LDAP_SCHEMATAG=bogus\n"));
    EXPECT_EQ(rec().ldap_mailreverselist[1].length, 0);
}

// The store supplies values only for keys missing from the option file. It is opened once, so the
// file has to be written before the first read, and the second read sees the same content.
TEST_F(OptionKeysTest, DirectoryStoreFallbacksKeepTheOriginMark) {
    orve_test::write_file(path("store.conf"), "local.ugldapbindcred = s3cret\nlocal.ugldapport = 1389\n"
                                              "local.orve.hostnamealiases = a.example,b.example\n");
    ASSERT_TRUE(read("")) << reply();
    EXPECT_EQ(str(rec().ldap_password), "s3cret");
    EXPECT_EQ(rec().ldap_password.body[MM_ORIGIN_MARK], 0);
    // The port from the store takes precedence over the built-in 389.
    EXPECT_EQ(rec().ldap_port_default, 1389);
    EXPECT_EQ(str(rec().ldap_hostaliaslist[1]), "b.example");
    ASSERT_TRUE(read("LDAP_PASSWORD=other\n"));
    // The same field now comes from the option file, which the mark must show even though the
    // store also has a value.
    EXPECT_EQ(rec().ldap_password.body[MM_ORIGIN_MARK], 1);
}

// The code stored for an attribute name, or 0 when the table does not hold it.
int32_t code_of(const mm_master_record &m, const std::string &name) {
    vstring v = orve_test::vs(name);
    sy_tableindex at = 0;
    if (sy_find(&v, m.ldap_attr_name_hash, m.ldap_attr_name_hash_size, sy_oldsym, &at,
                m.ldap_attr_name_hash_size) != sy_success)
        return 0;
    // The code keeps its sign, so callers compare against negative numbers for attributes added
    // with sign -1. The found index counts from 1.
    return m.ldap_attr_name_reference[at - 1];
}

TEST_F(OptionKeysTest, AttributeTablesAndTheUserGroupFilter) {
    ASSERT_TRUE(read("")) << reply();
    const mm_master_record &m = rec();
    EXPECT_EQ(code_of(m, "mailAlternateAddress"), -17);
    EXPECT_EQ(code_of(m, "mail"), 16);
    EXPECT_EQ(code_of(m, "inetuserstatus"), -1);
    // Several names may share one code: this one and the next both store 72.
    EXPECT_EQ(code_of(m, "mgmanMemberVisibility"), 72);
    EXPECT_EQ(code_of(m, "expandable"), 72);
    // The classes of one set are joined with "and", and the sets with "or", so an entry matches if
    // it has all classes of at least one set.
    EXPECT_EQ(text(m.ldap_ug_filter),
              "(|(&(objectclass=inetLocalMailRecipient)(objectclass=inetmailuser))"
              "(&(objectclass=inetLocalMailRecipient)(objectclass=inetmailgroup)))");
    EXPECT_EQ(m.ldap_ug_filter.body[m.ldap_ug_filter.length], '\0');
    // Entry 0 belongs to no set. User sets use the odd entries and group sets the even ones, each
    // holding its number of classes, and -1 marks a set that is not there.
    EXPECT_EQ(m.ldap_object_class_counts[0], -1);
    EXPECT_EQ(m.ldap_object_class_counts[1], 2);
    EXPECT_EQ(m.ldap_object_class_counts[2], 2);
    for (int i = 3; i <= 14; i++) EXPECT_EQ(m.ldap_object_class_counts[i], -1) << i;
    EXPECT_EQ(m.ldap_group_object_classes.body[MM_ORIGIN_MARK], 0);

    // Two tags: the first has no user-status name, so the list starts with an empty element.
    ASSERT_TRUE(read("LDAP_SCHEMATAG=kfd41,soqt40\n")) << reply();
    EXPECT_EQ(code_of(rec(), "inetsubscriberstatus"), -1);
    EXPECT_EQ(code_of(rec(), "rfc822mailalias"), -17);

    // Eight user sets: only seven are used.
    ASSERT_TRUE(read("LDAP_USER_OBJECT_CLASSES=a,b,c,d,e,f,g,h\nLDAP_GROUP_OBJECT_CLASSES=x+y\n"))
        << reply();
    EXPECT_EQ(rec().ldap_user_object_classes.body[MM_ORIGIN_MARK], 1);
    // User set n is counted in entry 2n - 1, so the seventh set, g, is found in entry 13.
    EXPECT_EQ(rec().ldap_object_class_counts[13], 1) << "user set g";
    EXPECT_EQ(rec().ldap_object_class_counts[2], 2) << "group set x+y";
    // The eighth set is left out of the search filter as well, and the read still succeeds.
    EXPECT_EQ(text(rec().ldap_ug_filter).find("objectclass=h"), std::string::npos);
}

TEST_F(OptionKeysTest, AttributeTableFailures) {
    // The defaults already put mail in the table under another code, so naming it for this key too
    // is a conflict.
    EXPECT_FALSE(read("LDAP_ALIAS_ADDRESSES=mail\n"));
    EXPECT_EQ(reply(), "Duplicate LDAP attribute name: mail");
    // The pointer is null in the fresh record, so it shows that the object-class table was not yet
    // built when the duplicate stopped the read.
    EXPECT_EQ(rec().ldap_object_class_hash, nullptr) << "the read ended at once";

    ASSERT_TRUE(read("LDAP_ATTR_NAME_HASH_SIZE=0\n"));
    // A size of 0 is not an error; the table is built with 64 slots instead.
    EXPECT_EQ(rec().ldap_attr_name_hash_size, 64);
    EXPECT_FALSE(read("LDAP_ATTR_NAME_HASH_SIZE=2000000\n"));
    EXPECT_EQ(reply(), "LDAP_ATTR_NAME_HASH_SIZE exceeds maximum");
    // The refused size stays in the record while the table pointer is null, so a nonzero size does
    // not prove that a table exists.
    EXPECT_EQ(rec().ldap_attr_name_hash_size, 2000000);
    EXPECT_EQ(rec().ldap_attr_name_hash, nullptr) << "no table is built at a refused size";
}

} // namespace
