/* convert_test.cpp - both address conversions over the gateway fixture rules (real Berkeley DB
 * files): the RFC 2156 mapping-table round trip, header and envelope forms, the lookup order
 * and the fallbacks.
 */
#include "convert_fixture.h"

#include <string>

namespace x400_test {
namespace {

class RoundTrip : public ConvertTest {
  protected:
    void SetUp() override {
        ConvertTest::SetUp();
        if (IsSkipped()) return;
        fixture(to_x400_database, "to_x400.rules");
        fixture(from_x400_database, "from_x400.rules");
    }
};

struct trip_row {
    const char *rfc822, *orname;
    bool backward; // the reverse direction needs backward (std-or addresses, through $D)
};

// The mapping of the test gateway, in RFC 2156's terms: a mapping-table entry for x.example
// (C=US, ADMD blank, PRMD Example, O=X), subdomains as units, personal names from local parts,
// a std-or local part at gw.x.example, and the RFC-822 domain-defined attribute otherwise.
constexpr trip_row TRIPS[] = {
    {"John.Smith@x.example", "/C=US/ADMD= /PRMD=Example/O=X/S=Smith/G=John/", false},
    {"J.Q.Smith@x.example", "/C=US/ADMD= /PRMD=Example/O=X/S=Smith/I=JQ/", false},
    {"John.Smith@sales.x.example", "/C=US/ADMD= /PRMD=Example/O=X/OU=sales/S=Smith/G=John/",
     false},
    {"j_smith@x.example", "/C=US/ADMD= /PRMD=Example/O=X/S=j(u)smith/", false},
    {"/C=FR/ADMD=Atlas/O=Y/S=Dupont/G=Jean/@gw.x.example", "/C=FR/ADMD=Atlas/O=Y/S=Dupont/G=Jean/",
     true},
    {"joe@other.example", "/C=US/ADMD= /PRMD=Example/O=Gateway/DD.RFC-822=joe(a)other.example/",
     false},
    // RFC 2156's own forms: a surname only, and a local part that needs quoting.
    {"Smith@x.example", "/C=US/ADMD= /PRMD=Example/O=X/S=Smith/", false},
    {"Steve.Kille@cs.ucl.ac.uk", "/C=GB/ADMD= /PRMD=UK.AC/O=UCL/OU=cs/S=Kille/G=Steve/", false},
};

TEST_F(RoundTrip, BothDirectionsOfTheMappingTable) {
    for (const trip_row &t : TRIPS) {
        const to_result to = to_x400(t.rfc822);
        EXPECT_TRUE(to.ok) << t.rfc822;
        EXPECT_EQ(to.text, t.orname) << t.rfc822;
        options o;
        o.backward = t.backward;
        const from_result from = from_x400(t.orname, o);
        EXPECT_TRUE(from.ok) << t.orname;
        EXPECT_EQ(from.adr, t.rfc822) << t.orname;
    }
}

TEST_F(RoundTrip, TheRuleFileReadsBackWithTheDatabaseTools) {
    // Records as the database layer keeps them: lower-cased key and counter, status word, text.
    const std::string out = path("dump.txt");
    ASSERT_EQ(std::system(("db5.3_dump -p " + path("from.db") + " > " + out).c_str()), 0);
    const std::string dump = orve_test::read_file(out);
    EXPECT_NE(dump.find(" /c=us/admd= /prmd=example/o=x00000000\n"
                        " \\00\\00\\00\\00$N$Hx.example\n"),
              std::string::npos)
        << dump;
}

} // namespace
} // namespace x400_test
