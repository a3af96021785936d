/* convert_fixture.h - rule databases for the X.400 conversion tests: text fixtures (key, a
 * tab, the template; "#" lines are comments) loaded into real Berkeley DB files with
 * db5.3_load, and short calls of both conversions with the test key table.
 */
#ifndef ORVE_TESTS_X400_CONVERT_FIXTURE_H
#define ORVE_TESTS_X400_CONVERT_FIXTURE_H

#include "support/tailor_fixture.h"
#include "x400_support.h"

#include "os/database.h"
#include "os/options.h"
#include "os/tailor.h"
#include "syntax/address.h"
#include "x400/addrinfo.h"
#include "x400/convert.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace x400_test {

using rule_list = std::vector<std::pair<std::string, std::string>>;

// The rules of a fixture file of tests/fixtures/x400.
inline rule_list fixture_rules(const std::string &name) {
    // A file that cannot be opened records a non-fatal failure and then gives an empty list,
    // because the first getline fails.
    std::ifstream in(std::string(ORVE_FIXTURES) + "/x400/" + name);
    EXPECT_TRUE(in.good()) << name;
    rule_list out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first tab only, so later tabs stay in the template. A line without a tab
        // is skipped without notice.
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return out;
}

// The db5.3_load -T text of a rule list: lower-cased key and its 8-digit duplicate counter,
// then the 4-byte status word and the template.
inline std::string load_text(const rule_list &rules) {
    std::map<std::string, int> seen;
    std::string out;
    // In -T input a backslash starts an escape, so literal ones are doubled. The status word is
    // added outside this helper because db5.3_load has to read its \00 groups as four zero bytes.
    auto escaped = [](const std::string &s) {
        std::string e;
        for (char c : s) {
            if (c == '\\') e += "\\\\";
            else e += c;
        }
        return e;
    };
    for (const auto &[key, tmpl] : rules) {
        std::string k;
        for (char c : key) k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        char counter[16];
        std::snprintf(counter, sizeof counter, "%08d", seen[k]++);
        out += escaped(k) + counter + "\n\\00\\00\\00\\00" + escaped(tmpl) + "\n";
    }
    return out;
}

inline bool have_db_load() {
    return std::system("command -v db5.3_load >/dev/null 2>&1") == 0;
}

// Switches of one conversion call.
struct options {
    bool envelope = true, backward = false, debug = false, restricted = false, rhs = false;
    x400_mapping_routine mapping = nullptr;
    x400_misc_flags flags = 0;
    const char *comment = nullptr;
};

// Each test first builds its databases with rules() or fixture(), then calls to_x400() or
// from_x400(). Both helpers copy everything a test compares into strings and release the attribute
// list before they return.
class ConvertTest : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        os_misc_db_appexit();
        // The skip returns from this SetUp only. A derived fixture has to test IsSkipped() after
        // calling it, before it builds any database, and TearDown still runs.
        if (!have_db_load()) GTEST_SKIP() << "db5.3_load is not installed";
        // The configured names have no suffix; rules() builds the files as the same names with .db
        // added.
        write_tailor({"ORVE_DB_TMP=" + path("dbtmp/"), "ORVE_TO_X400_DATABASE=" + path("to"),
                      "ORVE_FROM_X400_DATABASE=" + path("from")});
        drop_tailor();
        x400_set_channel_name("");
    }
    void TearDown() override {
        os_misc_db_appexit();
        x400_set_channel_name("");
        TailorTest::TearDown();
    }

    // Builds one rule database (replacing the one before) from rules.
    void rules(int32_t database, const rule_list &r) {
        os_misc_db_appexit();
        const std::string base = path(database == to_x400_database ? "to" : "from");
        orve_test::write_file(base + ".txt", load_text(r));
        // db5.3_load adds records to a database that already exists, so without this the keys of
        // the previous rule list would still match.
        std::remove((base + ".db").c_str());
        // A fatal failure here leaves only rules(); the calling test goes on.
        ASSERT_EQ(std::system(("db5.3_load -T -t btree -f " + base + ".txt " + base + ".db").c_str()),
                  0);
    }
    void fixture(int32_t database, const std::string &name) { rules(database, fixture_rules(name)); }

    struct to_result {
        bool ok = false;
        std::string text; // O/R text with the key table
        std::vector<std::string> pairs;
        x400_misc_flags flags = 0;
    };

    static std::string or_text(const ORattrvalue *l) {
        vstring t;
        t.length = 0;
        // A list that cannot be written as text becomes "?", which then shows up as a mismatch in
        // the caller's comparison.
        if (!x400_avpl_to_mbx(l, &t, false, true, KEY_FIRST, KEY_LAST, KEYS)) return "?";
        return str(t);
    }

    // RFC 822 text to pairs through x400_822_to_avpl.
    to_result to_x400(const std::string &address, options o = {}) {
        to_result r;
        bigvstring b;
        biginitstring(&b, address.data(), static_cast<int32_t>(address.size()));
        ap_address_list *l = ap_parse(&b, nullptr);
        ap_mailbox *m = ap_addr_list_ref_to_mbox_first(l);
        EXPECT_NE(m, nullptr) << address;
        AVPL avpl = nullptr;
        r.flags = o.flags;
        vstring comment = vs(o.comment ? o.comment : "");
        vstring none = vs("");
        // The result does not gate what follows: after a failed conversion, text and pairs still
        // show whatever the list holds. A null comment option passes a null pointer, not an empty
        // string.
        r.ok = x400_822_to_avpl(&m, o.comment ? &comment : nullptr, &avpl, &r.flags, KEY_FIRST,
                                KEY_LAST, KEYS, UNKNOWN_STEM, to_x400_database, o.envelope,
                                o.backward, o.debug, o.restricted, o.rhs, &none, &none, o.mapping);
        // The text is taken first, while the list still suits the key table; pairs() gets no
        // table, so the keys are encoded before it runs.
        r.text = or_text(avpl);
        x400_avpl_key_encode(avpl, KEY_FIRST, KEY_LAST, KEYS);
        r.pairs = pairs(avpl);
        x400_disp_avpl(&avpl);
        ap_dispose_address_list(l);
        return r;
    }

    struct from_result {
        bool ok = false;
        std::string adr, org;
        x400_misc_flags flags = 0;
    };
    // O/R text to RFC 822 through x400_avpl_to_822.
    from_result from_x400(const std::string &ortext, options o = {}) {
        from_result r;
        AVPL l = nullptr;
        EXPECT_TRUE(x400_mbx_to_avpl(ortext, &l, false, 0, X400_PS_NONE)) << ortext;
        // The O/R text was parsed without the key table, so the keys are decoded with it here,
        // before the conversion that uses the same table.
        x400_avpl_key_decode(l, KEY_FIRST, KEY_LAST, KEYS, UNKNOWN_STEM);
        vstring adr, org;
        r.flags = o.flags;
        r.ok = x400_avpl_to_822(&l, &adr, &org, &r.flags, KEY_FIRST, KEY_LAST, KEYS,
                                from_x400_database, o.backward, o.debug, o.restricted,
                                o.envelope, o.rhs, o.mapping);
        r.adr = str(adr);
        r.org = str(org);
        x400_disp_avpl(&l);
        return r;
    }
};

} // namespace x400_test

#endif
