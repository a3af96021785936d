// URL templates that call mappings ("$|;name;argument|") and the alias filter's subaddress
// and unquoted forms; no directory is needed for either.
#include "config/channel.h"
#include "mapping_fixture.h"
#include "rewrite/urltemplate.h"

#include <orve/os_environment.h>

#include <memory>

namespace {

// Expands URL templates against mappings loaded from text and against alias attributes set
// directly in the record, then compares the URL and the result code. counted() turns a std::string
// into the length-and-body strings the library takes; the text must fit the body. expand() wraps
// one call of mmc_determine_url, and the tests change the record between calls, so each
// expectation depends on the settings made above it.
template <class S> S counted(const std::string &s) {
    S v{};
    v.length = static_cast<int32_t>(s.size());
    memcpy(v.body, s.data(), s.size());
    return v;
}

class UrlMapping : public orve_test::MappingTest {
  protected:
    int32_t expand(const std::string &tmpl, const std::string &xadr, const std::string &local, std::string *url,
                   mm_channel *channel = nullptr, const std::string &subaddress = "") {
        // The template buffer is both input and output: the call replaces the template with the
        // finished URL, at most 1024 characters long.
        bigvstring u = counted<bigvstring>(tmpl);
        vstring x = counted<vstring>(xadr), mbox = counted<vstring>(local), sub = counted<vstring>(subaddress);
        const int32_t r = mmc_determine_url(nullptr, channel, MM_URL_LEVEL_CALLER, &x, &mbox, &sub, &u, 1024, nullptr,
                                            nullptr, nullptr);
        *url = std::string(u.body, static_cast<size_t>(u.length));
        return r;
    }
};

TEST_F(UrlMapping, MappingCallsAnswerYesNoOrNeither) {
    ASSERT_TRUE(load_mappings("CHECK\n  yes*  found$0$Y\n  no*  $N\n  false*  $F\n  true*  ok$T\n  *  ignored\n"));
    // "yes$L" is expanded before the mapping is asked: with local part "a" the argument is "yesa",
    // "yes*" captures "a", and "found$0" gives "founda". The name is matched without regard to
    // case.
    struct {
        const char *tmpl;
        // 1 means a URL was made, 0 that the mapping refused with $N or $F, and -2 that the call
        // is malformed or names an unknown mapping. An entry that sets no flag, such as "ignored",
        // adds nothing and lets the expansion go on.
        int32_t result;
        const char *want;
    } cases[] = {
        {"file:/d/$|;CHECK;yes$L|/end", 1, "file:/d/founda/end"},
        {"file:/d/$|;check;true|", 1, "file:/d/ok"},
        {"file:/d/$|;CHECK;no|", 0, nullptr},
        {"file:/d/$|;CHECK;false|", 0, nullptr},
        {"file:/d/$|;CHECK;other|x", 1, "file:/d/x"},
        {"file:/d/$|;CHECK;a;b|", 1, "file:/d/"},
        {"file:/d/$||", -2, nullptr},
        {"file:/d/$|;|", -2, nullptr},
        {"file:/d/$|;CHECK|", -2, nullptr},
        {"file:/d/$|;NOSUCH;x|", -2, nullptr},
    };
    for (const auto &c : cases) {
        std::string url;
        EXPECT_EQ(expand(c.tmpl, "a@x.org", "a", &url), c.result) << c.tmpl;
        if (c.want != nullptr) {
            EXPECT_EQ(url, c.want) << c.tmpl;
        }
    }
}

TEST_F(UrlMapping, AliasFilterForms) {
    rec().ldap_mailaliaslist[1] = counted<vstring>("mail");
    rec().mailer_configuration.subaddress_char[0] = '+';
    std::string url;
    // One attribute, nothing else: no "(|".
    ASSERT_EQ(expand("ldap:///o=x?*?sub?$R", "u@x.org", "u", &url), 1);
    EXPECT_EQ(url, "ldap:///o=x?*?sub?(mail=u@x.org)");
    // Subaddress forms with a channel that transfers subaddresses.
    auto channel = std::make_unique<mm_channel>();
    // The filter now asks for the address both without and with its subaddress; the "+" between
    // them is written as "%2B".
    channel->subaddresstransfer = 2;
    ASSERT_EQ(expand("ldap:///o=x?*?sub?$R", "u@x.org", "u", &url, channel.get(), "box"), 1);
    EXPECT_EQ(url, "ldap:///o=x?*?sub?(|(mail=u@x.org)(mail=u%2Bbox@x.org))");
    // Two attributes.
    rec().ldap_mailaliaslist[2] = counted<vstring>("alt");
    ASSERT_EQ(expand("ldap:///o=x?*?sub?$R", "u@x.org", "u", &url), 1);
    EXPECT_EQ(url, "ldap:///o=x?*?sub?(|(mail=u@x.org)(alt=u@x.org))");
    // Empties the second attribute again, so that the two terms expected next come from the two
    // forms of the address and not from two attributes.
    rec().ldap_mailaliaslist[2].length = 0;
    // The unquoted form of a quoted local part, when the site allows it.
    rec().allow_unquoted_addresses = 1;
    ASSERT_EQ(expand("ldap:///o=x?*?sub?$R", "\"a b\"@x.org", "\"a b\"", &url), 1);
    EXPECT_EQ(url, "ldap:///o=x?*?sub?(|(mail=a%20b@x.org)(mail=\"a%20b\"@x.org))");
    // No attribute configured.
    rec().ldap_mailaliaslist[1].length = 0;
    EXPECT_EQ(expand("ldap:///o=x?*?sub?$R", "u@x.org", "u", &url), -2);
}

} // namespace
