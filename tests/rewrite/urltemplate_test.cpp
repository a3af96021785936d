// URL templates: the escaping, the metacharacters, address mode, "$V" against the suite's
// slapd (with ldapsearch as the oracle of what a URL finds), and the domain arguments.
#include "url_fixture.h"

#include "config/ldaptables.h"
#include "config/option_keys.h"
#include "core/symtab.h"
#include "support/peer_process.h"

#include <set>

// Expands URL templates and compares the text, the result code and the domain data filled in on
// the way; some of the URLs are then searched in a live directory. The server and the reason for
// its absence are static members of the fixture, so the tests share one server, and those that
// need it call need_ldap() first. Settings go into the record before each expansion, and lookups
// of hosted domains leave entries in a cache that later calls in the same test rely on.
std::unique_ptr<orve_test::slapd_server> orve_test::UrlTest::ldap;
std::string orve_test::UrlTest::why;

namespace {

using orve_test::counted;
using orve_test::text_of;
using UrlTemplate = orve_test::UrlTest;

std::string escaped(const std::string &s, bool filter) {
    bigvstring b{};
    mm_catstring_url(&b, s.data(), static_cast<int32_t>(s.size()), filter, 0);
    return text_of(b);
}

TEST(UrlEscaping, FilterValuesAndUrlText) {
    // In plain URL text a reserved character becomes one percent escape. In a filter value it
    // first gets a backslash, which is itself escaped: "(" turns into "\(" and then into "%5C%28".
    // A control byte becomes a backslash and two hex digits, so NUL gives "%5C00".
    struct {
        std::string in;
        bool filter;
        std::string want;
    } cases[] = {
        {"a b$&+,:;=?", false, "a%20b%24%26%2B%2C%3A%3B%3D%3F"},
        {"(x)*\\", false, "(x)*%5C"},
        {"(x)*\\", true, "%5C%28x%5C%29%5C%2A%5C%5C"},
        // "%" and control bytes are escaped, so "%28" stays text and a NUL cannot cut the URL.
        {"a%28b", true, "a%2528b"},
        {std::string("a\0b\n", 4), false, "a%00b%0A"},
        {std::string("a\0b\n", 4), true, "a%5C00b%5C0A"},
        {"\xc3\xa9@<>#/\"'", false, "\xc3\xa9@<>#/\"'"},
    };
    for (const auto &c : cases) EXPECT_EQ(escaped(c.in, c.filter), c.want) << c.in;
    bigvstring b{};
    // The blank needs three characters, "%20", but 1022 + 3 is 1025; only "%2" fits below the
    // limit of 1024.
    b.length = 1022;
    mm_catstring_url(&b, " ", 1, false, 0); // an escape cut at 1024 stays cut
    EXPECT_EQ(b.length, 1024);
}

TEST_F(UrlTemplate, MetacharactersWithoutDirectory) {
    struct {
        // A number before "A" picks one character counted from 0: "$12A" takes "m" from
        // "abcdefghijklmnop", and a number past the end falls back to the first character. "$H"
        // counts the labels of the domain the same way: for a.example.com it gives "a", and "$1H"
        // gives "example".
        const char *tmpl, *address;
        // The digit before "S" chooses what a missing subaddress does: none fails with -1, 1
        // inserts nothing, 2 also takes away the character before it, and 3 ends the template
        // there, so the "b" of "$3Sb" is dropped.
        int32_t result;
        // "$^", "$\" and "$_" switch to upper case, lower case and back to unchanged text for what
        // follows. "$$" gives one dollar sign, an unknown letter as in "$W" stands for itself, and
        // a dollar sign at the end vanishes. A template with an unknown scheme is left as it is,
        // with result 1.
        const char *want;
    } cases[] = {
        {"file:/x/$12A", "abcdefghijklmnop@example.com", 1, "file:/x/m"},
        {"file:/x/$5A", "abcd", 1, "file:/x/a"},
        {"file:/x/$77777777777A", "abcd", 1, "file:/x/a"}, // more digits than an int32_t holds
        {"file:/$D/$H/$1H/$T", "u@a.example.com", 1, "file:/a.example.com/a/example/dc%3Da%2Cdc%3Dexample%2Cdc%3Dcom"},
        {"file:/$^$D$\\$D$_$D", "u@Ex.Org", 1, "file:/EX.ORGex.orgEx.Org"},
        {"file:/a$", "u@x", 1, "file:/a"},
        {"file:/a$12", "u@x", 1, "file:/a"},
        {"file:/$$$W", "u@x", 1, "file:/$W"},
        {"file:/$L", "\"a b\"@x.org", 1, "file:/\"a%20b\""},
        {"nothing:$A", "u@x", 1, "nothing:$A"},
        {"", "u@x", 0, ""},
        {"file:/$I", "u@x", -1, nullptr},
        {"file:/$E", "u@x", -2, nullptr},
        {"file:/$P", "u@x", -2, nullptr},
        {"file:/$X", "u@x", -2, nullptr},
        {"file:/$M", "u@x", -1, nullptr},
        {"file:/$S", "u@x.org", -1, nullptr},
        {"file:/a/$1S", "u@x.org", 1, "file:/a/"},
        {"file:/a/$2S", "u@x.org", 1, "file:/a"},
        {"file:/a/$3Sb", "u@x.org", 1, "file:/a/"},
        {"file:/$U", "\"a\\\"b+s\"@x.org", 1, "file:/a\"b"},
    };
    for (const auto &c : cases) {
        std::string url;
        EXPECT_EQ(expand(c.tmpl, c.address, &url), c.result) << c.tmpl;
        if (c.want != nullptr) {
            EXPECT_EQ(url, c.want) << c.tmpl;
        }
    }
    // "$?" puts a "?" that does not move the part position; a literal one does.
    std::string url;
    // Only the third literal "?" starts the filter part, where "(" gets its backslash. Here "$?"
    // leaves the count at two, so "(" stays plain.
    EXPECT_EQ(expand("ldap:///x?a?b$?$A", "a(b@x", &url), 1);
    EXPECT_EQ(url, "ldap:///x?a?b?a(b@x");
    EXPECT_EQ(expand("ldap:///x?a?b?$A", "a(b@x", &url), 1);
    EXPECT_EQ(url, "ldap:///x?a?b?a%5C%28b@x");
    // A subaddress length below 0 asks "$S" to compute it and write it back.
    bigvstring u = counted<bigvstring>("file:/$S");
    vstring x = counted<vstring>("u+box@x.org"), mbox{}, sub{};
    sub.length = -1;
    ASSERT_EQ(mmc_determine_url(nullptr, nullptr, MM_URL_LEVEL_CALLER, &x, &mbox, &sub, &u, 1024, nullptr, nullptr,
                                nullptr),
              1);
    EXPECT_EQ(text_of(u), "file:/box");
    EXPECT_EQ(text_of(sub), "box");
    // A nil channel needs level 3.
    EXPECT_EQ(expand("file:/x", "u@x", &url, nullptr, nullptr, MM_URL_LEVEL_SIEVE), 0);
}

TEST_F(UrlTemplate, ParseFailureTexts) {
    orve_test::trace_capture trace(path("trace.out"));
    auto ctx = std::make_unique<mm_context>();
    ctx->mm_context_debug = 3;
    struct {
        const char *tmpl, *text;
    } cases[] = {
        {"file:/$O", "    Cannot parse address to obtain source route.\n"},
        {"file:/$S", "    Cannot parse address to obtain subaddress.\n"},
        {"file:/$~", "    Unable to parse address in $~.\n"},
        {"file:/$L", "    Address parse of <<< failed in $L\n"},
    };
    for (const auto &c : cases) {
        // Drops the text of the previous case, so that a match can only come from this template.
        trace.clear();
        bigvstring u = counted<bigvstring>(c.tmpl);
        vstring x = counted<vstring>("<<<"), mbox{}, sub{};
        // A negative length makes "$S" parse the address itself, which is the step that has to
        // fail on "<<<".
        sub.length = -1;
        EXPECT_EQ(mmc_determine_url(ctx.get(), nullptr, MM_URL_LEVEL_CALLER, &x, &mbox, &sub, &u, 1024, nullptr,
                                    nullptr, nullptr),
                  -1)
            << c.tmpl;
        const std::string out = trace.text();
        EXPECT_NE(out.find(c.text), std::string::npos) << c.tmpl << "\n" << out;
    }
}

TEST_F(UrlTemplate, HostDomainArguments) {
    mm_alias_arguments aa{};
    rec_->ldap_default_domain = counted<vstring>("default.org");
    // With an empty host domain, 1 keeps the "%" before it, 2 removes that character and 3 ends
    // the template, losing the "x". A host equal to the default domain, compared without regard to
    // case, counts as empty.
    struct {
        const char *tmpl, *host;
        const char *want;
    } cases[] = {
        {"file:/u%$1I", "", "file:/u%"},
        {"file:/u%$2I", "", "file:/u"},
        {"file:/u%$3Ix", "", "file:/u%"},
        {"file:/u%$2I", "default.ORG", "file:/u"},
        {"file:/u%$2I", "other.org", "file:/u%other.org"},
        {"file:/$I", "other.org", "file:/other.org"},
    };
    for (const auto &c : cases) {
        std::string url;
        // A template without a uid empties the host domain first: set it through "$V" only.
        aa.host_domain = counted<vstring>(c.host);
        bigvstring u = counted<bigvstring>(c.tmpl);
        // The uid is passed so that the host domain set above is kept for "$I".
        vstring x = counted<vstring>("u@x"), mbox{}, sub{}, uid = counted<vstring>("u");
        ASSERT_EQ(mmc_determine_url(nullptr, nullptr, MM_URL_LEVEL_CALLER, &x, &mbox, &sub, &u, 1024, nullptr, &aa, &uid),
                  1)
            << c.tmpl;
        EXPECT_EQ(text_of(u), c.want) << c.tmpl;
    }
}

TEST_F(UrlTemplate, ReverseAttributeNames) {
    // The record only borrows these two arrays; the test owns them.
    std::vector<sy_tableentry> hash(64);
    std::vector<int32_t> reference(64, 0);
    rec_->ldap_attr_name_hash_size = 64;
    rec_->ldap_attr_name_hash = hash.data();
    rec_->ldap_attr_name_reference = reference.data();
    sy_initialize(hash.data(), 64, sy_caseinsensitive);
    // Turns an option key into its index in the attribute list, or -1 when no option has that
    // name; the index is what the hash stores for the attribute.
    auto role = [](const char *key) {
        for (int32_t i = 0; i < MM_LDAP_ATTR_COUNT; ++i)
            if (strcmp(mm_ldap_attr_option(i), key) == 0) return i;
        return -1;
    };
    for (auto [names, key] : {std::pair{"uid", "LDAP_UID"}, std::pair{"mail", "LDAP_PRIMARY_ADDRESS"},
                              std::pair{"preferredLanguage", "LDAP_PREFERRED_LANGUAGE"},
                              std::pair{"mailHost", "LDAP_MAILHOST"}}) {
        vstring v = counted<vstring>(names);
        ASSERT_TRUE(mm_add_ldap_attr_name_hash(&v, role(key), 1));
    }
    std::string url;
    // Four attributes are registered, but "$N" lists just two of them: uid and mailHost do not
    // appear.
    EXPECT_EQ(expand("ldap:///o=x?$N?base", "u@x", &url), 1);
    // The case-blind table keeps its names folded.
    EXPECT_EQ(url, "ldap:///o=x?mail,preferredlanguage?base");
    // The vectors end with this test, so the record must not keep pointing at them.
    rec_->ldap_attr_name_hash = nullptr;
    rec_->ldap_attr_name_reference = nullptr;
}

TEST_F(UrlTemplate, AddressModeQuotesTheLocalPart) {
    // Alias arguments with a uid switch the expansion to address mode.
    auto address = [](const std::string &tmpl) {
        // The address mode result is the whole address, returned as text. The check inside is an
        // EXPECT because an ASSERT needs a function that returns void.
        mm_alias_arguments aa{};
        bigvstring u = counted<bigvstring>(tmpl);
        vstring x = counted<vstring>("u@x.org"), mbox{}, sub{}, uid = counted<vstring>("u");
        EXPECT_EQ(mmc_determine_url(nullptr, nullptr, MM_URL_LEVEL_CALLER, &x, &mbox, &sub, &u, 1024, nullptr, &aa, &uid),
                  1);
        return text_of(u);
    };
    // The local part is collected as plain text up to the "@" and quoted as a whole when it needs
    // it, here because of the blank.
    EXPECT_EQ(address("a b@$D"), "\"a b\"@x.org");
    EXPECT_EQ(address("$A"), "u@x.org"); // raw, not escaped
    // An at sign between literal quotes ends no local part; the first one after them does.
    EXPECT_EQ(address("\"a@b\"c@$D"), "\"\\\"a@b\\\"c\"@x.org");
    // The source route up to the colon stays outside the quotes; only "a b" is quoted.
    EXPECT_EQ(address("@r.org:a b@$D"), "@r.org:\"a b\"@x.org");
}

TEST_F(UrlTemplate, HostedDomainFilterMatchesWhatLdapsearchFinds) {
    need_ldap();
    std::string url;
    ASSERT_EQ(expand("ldap:///$V?*?sub?$R", "alice@example.com", &url), 1);
    EXPECT_EQ(url, "ldap:///ou%3Dpeople%2Co%3Dorve?*?sub?(mail=alice@example.com)");
    // The parentheses in the address must not close the filter term. Each becomes a backslash and
    // a character, both percent-escaped, so the directory compares them as text.
    ASSERT_EQ(expand("ldap:///$V?*?sub?$R", "a)(b@example.com", &url), 1);
    EXPECT_EQ(url, "ldap:///ou%3Dpeople%2Co%3Dorve?*?sub?(mail=a%5C%29%5C%28b@example.com)");

    // What the library finds for a URL is what ldapsearch finds for it.
    for (const char *address : {"alice@example.com", "a)(b@example.com", "a%29%28uid=*@example.com", "*@example.com",
                                ")(@example.com", "x y\\@example.com"}) {
        ASSERT_EQ(expand("ldap:///$V?uid?sub?$R", address, &url), 1) << address;
        std::vector<std::string> lines;
        const int32_t r = read_all(url, 0, &lines);
        std::string out;
        ASSERT_EQ(ldap->search_url(url, &out), 0) << url << out;
        std::set<std::string> theirs;
        // Each value in the ldapsearch output follows "uid: ", five characters, and runs to the
        // end of its line.
        for (size_t p = out.find("uid: "); p != std::string::npos; p = out.find("uid: ", p + 1))
            theirs.insert(out.substr(p + 5, out.find('\n', p) - p - 5));
        // Compared as sets, since a directory promises no order of entries.
        EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), theirs) << address;
        const std::string a = address;
        // Only the two real addresses find anyone; the others match nothing else.
        const std::vector<std::string> want = a == "alice@example.com" ? std::vector<std::string>{"alice"}
                                              : a == "a)(b@example.com" ? std::vector<std::string>{"bob"}
                                                                        : std::vector<std::string>{};
        EXPECT_EQ(lines, want) << address;
        EXPECT_EQ(r, want.empty() ? 0 : 1) << address;
    }
}

TEST_F(UrlTemplate, AlternateDomainInTheAliasFilter) {
    need_ldap();
    rec_->domain_uplevel = MM_UPLEVEL_ALTERNATE_FILTER;
    std::string url;
    // alias.example.net is another name of example.com, so the filter asks for the address in the
    // real domain as well as the one given. Alice is found through the first term.
    ASSERT_EQ(expand("ldap:///$V?uid?sub?$R", "alice@alias.example.net", &url), 1);
    EXPECT_EQ(url, "ldap:///ou%3Dpeople%2Co%3Dorve?uid?sub?(|(mail=alice@example.com)(mail=alice@alias.example.net))");
    std::vector<std::string> lines;
    EXPECT_EQ(read_all(url, 0, &lines), 1);
    EXPECT_EQ(lines, std::vector<std::string>{"alice"});
}

TEST_F(UrlTemplate, HostedDomainLookupAndItsCache) {
    need_ldap();
    std::string url;
    mm_domain_arguments da{};
    mm_alias_arguments aa{};
    // Domain literals and an empty domain: no URL, nothing cached.
    EXPECT_EQ(expand("ldap:///$V", "u@[192.0.2.1]", &url), 0);
    EXPECT_EQ(expand("ldap:///$V", "u@", &url), 0);
    EXPECT_EQ(cache_.count, 0);
    // "unused" in any case is not hosted; the negative entry is this lookup's own -1.
    EXPECT_EQ(expand("ldap:///$V", "u@dormant.example.org", &url), 0);
    EXPECT_TRUE(cached_negative("dormant.example.org"));
    // The digit 1 turns "not hosted" into a usable URL on the tree "o=orve", even though the
    // negative entry is already cached.
    EXPECT_EQ(expand("ldap:///$1V", "u@dormant.example.org", &url), 1);
    EXPECT_EQ(url, "ldap:///o%3Dorve");
    // A domain check's 0 ("not local") is no negative for the directory.
    vstring key = counted<vstring>("example.com");
    void *payload = nullptr;
    ASSERT_EQ(sy_find_open(&key, &cache_, sy_newsym, &payload, static_cast<int32_t>(time(nullptr))), sy_success);
    EXPECT_EQ(expand("ldap:///$V", "u@example.com", &url), 1);

    // Uplevel retries: a sub-domain is found through its parent; failures cache the shortest.
    EXPECT_EQ(expand("ldap:///$V", "u@sub.example.com", &url), 0);
    EXPECT_TRUE(cached_negative("sub.example.com"));
    rec_->domain_uplevel = MM_UPLEVEL_RETRY_PARENT | 8;
    // Two labels are stripped, "deep" and "sub", before alias.example.net is found. It is another
    // name of example.com, so the host domain and the alternate address come back with the real
    // name.
    EXPECT_EQ(expand("ldap:///$V", "u@deep.sub.alias.example.net", &url, &da, &aa), 1);
    EXPECT_EQ(url, "ldap:///ou%3Dpeople%2Co%3Dorve");
    EXPECT_EQ(text_of(aa.host_domain), "example.com");
    EXPECT_EQ(text_of(da.alternateaddress), "u@example.com");
    // The retries go from a.b.nowhere.test up to "test"; one negative entry for the shortest name
    // stands for the failed walk.
    EXPECT_EQ(expand("ldap:///$V", "u@a.b.nowhere.test", &url), 0);
    EXPECT_TRUE(cached_negative("test"));
    EXPECT_FALSE(cached_negative("a.b.nowhere.test"));
    dmap_free_values(da.filter);
    da.filter = nullptr;

    // Directory failure: -1 and nothing cached.
    const int32_t before = cache_.count;
    ASSERT_TRUE(ldap->stop());
    EXPECT_EQ(expand("ldap:///$V", "u@other.example.org", &url), -1);
    EXPECT_EQ(cache_.count, before);
    // The server is shared by the tests of this fixture, so it has to run again for the next one.
    ASSERT_TRUE(ldap->restart());
}

TEST_F(UrlTemplate, DomainArgumentsAsTheEntryFillsThem) {
    need_ldap();
    std::string url;
    mm_domain_arguments da{};
    rec_->route_to_routing_host = 1;
    ASSERT_EQ(expand("ldap:///$V", "u@example.com", &url, &da), 1);
    EXPECT_EQ(text_of(da.mstatus), "active");
    EXPECT_EQ(text_of(da.smarthost), "smart.example.com");
    EXPECT_EQ(text_of(da.postmaster), "reports@example.com");
    EXPECT_EQ(da.blocklimit, 2048);
    EXPECT_EQ(text_of(da.conversion_tag), "tagone,tag two");
    EXPECT_EQ(text_of(da.catchall), "catchall@example.com");
    EXPECT_EQ(da.recipientlimit, MM_UNLIMITED);
    // da started as all zeros, so this -1 was written by the fill: it marks a value the entry does
    // not have, as distinct from an empty one.
    EXPECT_EQ(da.optin[0].length, -1);
    ASSERT_NE(da.filter, nullptr);
    EXPECT_STREQ(da.filter[0], "require \"fileinto\";");
    EXPECT_EQ(text_of(da.routing_host), "");
    // The record owns the list: the refill frees it (ASan would see a leak otherwise).
    ASSERT_EQ(expand("ldap:///$V", "u@example.com", &url, &da), 1);
    ASSERT_NE(da.filter, nullptr);
    // A routing host list naming this host anywhere leaves routing_host empty ...
    ASSERT_EQ(expand("ldap:///$V", "u@other.example.org", &url, &da), 1);
    // The refill also resets what the new entry lacks: the list of example.com is gone and does
    // not carry over to this domain.
    EXPECT_EQ(da.filter, nullptr);
    EXPECT_EQ(text_of(da.routing_host), "");
    EXPECT_EQ(text_of(da.postmaster), "postmaster@other.example.org");
    // ... and naming only other hosts routes through the first.
    rec_->ldap_localhost = counted<vstring>("here.example.org");
    ASSERT_EQ(expand("ldap:///$V", "u@other.example.org", &url, &da), 1);
    EXPECT_EQ(text_of(da.routing_host), "elsewhere.example.org");
    // A host alias counts as this host, just like the local host name, so the list names this host
    // again and nothing is routed.
    rec_->ldap_hostaliaslist[0] = counted<vstring>("elsewhere.example.org");
    ASSERT_EQ(expand("ldap:///$V", "u@other.example.org", &url, &da), 1);
    EXPECT_EQ(text_of(da.routing_host), "");
    // No further fill will release the list, so the test does it.
    dmap_free_values(da.filter);
}

} // namespace
