// Certificate-to-user mapping: certificates made by a test CA at run time, the default-domain
// rule, and the directory rule against the suite's slapd.
#include "ldap_support.h"

#include "platform/certmap.h"
#include "support/orve_test.h"
#include "support/peer_process.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <map>

namespace {

// A CA and leaf certificates with the given subject and subjectAltName, made once.
struct cert_set {
    // An empty error means that all certificates were made and read. Otherwise it holds the
    // reason, and the fixture skips its tests with it.
    std::string dir, error;
    std::map<std::string, X509 *> certs;
};

const cert_set &certificates() {
    // Never destroyed: the clean-up at exit still reads it.
    static cert_set *s = [] {
        auto *made = new cert_set;
        cert_set &t = *made;
        if (orve_test::find_program("openssl").empty()) {
            t.error = "no openssl program";
            return made;
        }
        t.dir = orve_test::make_suite_dir("certmap");
        // Once an error is recorded, later commands are not started, so the text kept is that of
        // the first failure and not of one that followed from it.
        auto run = [&](const std::vector<std::string> &argv) {
            std::string out;
            if (t.error.empty() && orve_test::run_command(argv, &out) != 0) t.error = out;
        };
        const std::string ca = t.dir + "/ca";
        // With -nodes the key is stored without a pass phrase, so the signing commands below run
        // without a prompt.
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", ca + ".key", "-out", ca + ".pem", "-subj", "/CN=Test CA", "-days", "2"});
        struct leaf {
            // A null san leaves the extension out of the request, so only the subject can supply
            // an address.
            const char *name, *subject, *san;
        } leaves[] = {
            {"alice", "/CN=Alice", "email:alice@test.example"},
            {"stranger", "/CN=Stranger", "email:alice@elsewhere.example"},
            {"subject_only", "/CN=Carol/emailAddress=carol@example.com", nullptr},
            {"second_san", "/CN=Two", "DNS:two.test,email:a)(b@example.com,email:alice@test.example"},
            {"directory", "/CN=Alice", "email:alice@example.com"},
            {"shared", "/CN=Shared", "email:shared@example.com"},
            {"nobody", "/CN=Nobody", "email:nobody@test.example"},
            {"no_address", "/CN=Plain", "DNS:plain.test"},
        };
        for (const auto &l : leaves) {
            const std::string f = t.dir + "/" + l.name;
            std::vector<std::string> req{"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", f + ".key", "-out",
                                         f + ".csr", "-subj", l.subject};
            if (l.san != nullptr) {
                req.push_back("-addext");
                req.push_back(std::string("subjectAltName=") + l.san);
            }
            run(req);
            // The subjectAltName sits in the request, and signing would drop it without
            // -copy_extensions. The first call also creates the CA's serial file, which the later
            // ones reuse.
            run({"openssl", "x509", "-req", "-in", f + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                 "-CAcreateserial", "-copy_extensions", "copyall", "-out", f + ".pem", "-days", "2"});
            if (!t.error.empty()) break;
            FILE *in = fopen((f + ".pem").c_str(), "r");
            X509 *x = in != nullptr ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
            if (in != nullptr) fclose(in);
            // The null pointer is still stored in the map; X509_free accepts it at clean-up.
            if (x == nullptr) t.error = "cannot read " + f + ".pem";
            t.certs[l.name] = x;
        }
        // Registered only once the directory exists; the early return without openssl has nothing
        // to remove. The lambda captures nothing, as atexit takes a plain function, so it gets the
        // set by calling certificates() again.
        std::atexit([] {
            for (auto &c : certificates().certs) X509_free(c.second);
            orve_test::remove_tree(certificates().dir);
        });
        return made;
    }();
    return *s;
}

std::string user_of(const char *name) {
    // A junk value that is not null: the mapping must overwrite uid on failure as well, or the
    // code below would read from this address.
    char *uid = reinterpret_cast<char *>(1);
    // A null name stands for a missing certificate. A name that is not in the set makes at()
    // throw.
    X509 *cert = name != nullptr ? certificates().certs.at(name) : nullptr;
    const int rc = certmap_certtouid(nullptr, nullptr, nullptr, cert, &uid, nullptr);
    std::string u = uid != nullptr ? uid : "<none>";
    // Success and a user name must come together: 0 with a null uid fails, and so does an error
    // with a name.
    EXPECT_EQ(rc == 0, uid != nullptr) << (name ? name : "null");
    // Also reached with null when there is no user, so certmap_freeuid has to accept that.
    certmap_freeuid(uid);
    return u;
}

// A certificate whose rfc822Name holds a NUL ("alice\0@evil.example" read as C text is
// "alice"): made with the library, since the request tools refuse it.
X509 *embedded_nul_certificate() {
    X509 *x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that has extensions.
    X509_set_version(x, 2);
    X509_NAME *n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Evil"), -1, -1, 0);
    GENERAL_NAMES *names = GENERAL_NAMES_new();
    GENERAL_NAME *g = GENERAL_NAME_new();
    ASN1_IA5STRING *s = ASN1_IA5STRING_new();
    const char raw[] = "alice\0@test.example";
    // The length is given because the value holds a NUL: sizeof is 20, and less the literal's own
    // terminator 19 bytes are stored. With strlen only "alice" would be.
    ASN1_STRING_set(s, raw, sizeof raw - 1);
    // From here the string belongs to g, and after the push g belongs to names. The extension gets
    // an encoded copy, so the one GENERAL_NAMES_free releases all three.
    GENERAL_NAME_set0_value(g, GEN_EMAIL, s);
    sk_GENERAL_NAME_push(names, g);
    X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, 0);
    GENERAL_NAMES_free(names);
    return x;
}

class CertMap : public DirectoryTest {
  protected:
    void SetUp() override {
        if (!certificates().error.empty()) GTEST_SKIP() << certificates().error;
        // No base DN and no pool, so only the default-domain rule can answer until a test sets up
        // the directory.
        certmapglue_init("/srv", "", nullptr, nullptr, "test.example");
    }
    void TearDown() override {
        // The settings outlive a test. They are emptied before the base class cleans up, so they
        // no longer refer to the pool by then.
        certmapglue_init("", "", nullptr, nullptr, "");
        DirectoryTest::TearDown();
    }
};

TEST_F(CertMap, DefaultDomainRule) {
    EXPECT_EQ(user_of("alice"), "alice");
    EXPECT_EQ(user_of("second_san"), "<none>") << "the first rfc822Name decides";
    EXPECT_EQ(user_of("stranger"), "<none>");
    EXPECT_EQ(user_of("no_address"), "<none>");
    EXPECT_EQ(user_of(nullptr), "<none>");
    certmapglue_init("/srv", "", nullptr, nullptr, "EXAMPLE.com");
    EXPECT_EQ(user_of("subject_only"), "carol") << "the subject's emailAddress, the domain in any case";
    X509 *evil = embedded_nul_certificate();
    char *uid = nullptr;
    certmapglue_init("/srv", "", nullptr, nullptr, "test.example");
    // Over its full 19 bytes the address ends in the default domain, and read as C text it is
    // "alice". It has to be refused, with uid set to null.
    EXPECT_EQ(certmap_certtouid(nullptr, nullptr, nullptr, evil, &uid, nullptr), -1);
    EXPECT_EQ(uid, nullptr);
    X509_free(evil);
    const certmap_settings_view v = certmap_current_settings();
    EXPECT_EQ(v.serverroot, "/srv");
    EXPECT_EQ(v.defaultdomain, "test.example");
}

TEST_F(CertMap, DirectoryRule) {
    if (!ldap) GTEST_SKIP() << why;
    ASSERT_EQ(open_pool(), 0);
    certmapglue_init("/srv", orve_test::slapd_server::people_dn, nullptr, pool, "test.example");
    EXPECT_EQ(user_of("directory"), "alice");
    EXPECT_EQ(user_of("subject_only"), "carol");
    EXPECT_EQ(user_of("shared"), "<none>") << "two entries: nobody is guessed";
    // No entry has the address: the default-domain rule follows.
    EXPECT_EQ(user_of("nobody"), "nobody");
    // Filter characters in the address stay a value: "a)(b@example.com" is bob's.
    X509 *second = certificates().certs.at("second_san");
    char *uid = nullptr;
    // The default-domain rule gave no user for this certificate. Unescaped, the parentheses would
    // change the search filter instead of matching bob's address.
    EXPECT_EQ(certmap_certtouid(nullptr, nullptr, nullptr, second, &uid, nullptr), 0);
    EXPECT_STREQ(uid, "bob");
    certmap_freeuid(uid);
}

} // namespace
