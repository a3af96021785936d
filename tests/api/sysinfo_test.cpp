// The system information calls: date-times, host, postmaster, unique strings, the user, time
// zones, the image information and MIME boundaries.
#include "api_fixture.h"
#include "os/ostime.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

namespace {

// Calls the public information routines against a small configuration and checks status, text and
// length together. Many of the routines use one length argument both ways: it brings in the room
// without the closing NUL and takes back the length written, so the tests set it again before
// reuse. Output variables often start with an unlikely value to show that the call really wrote
// them. Results that depend on the machine or the moment are matched by shape or checked for being
// non-empty.
class SystemInfoTest : public api_test::ApiTest {
  protected:
    void SetUp() override {
        ApiTest::SetUp();
        // RETURN_ADDRESS is the value that ConfigurationFacts later expects as the postmaster
        // address.
        file("option.dat", "QUEUE_CACHE_MODE=1\nRETURN_ADDRESS=postmaster@local.example\n");
    }
};

// "Www, DD Mmm YYYY HH:MM:SS ±HHMM (ZONE)"
const std::regex RFC822_DATE(R"([A-Z][a-z]{2}, [ 0-9]?[0-9] [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4}( \(.*\))?)");

TEST_F(SystemInfoTest, DateTimes) {
    char a[100], b[100];
    int32_t an = 99, bn = 0;
    ASSERT_EQ(QOVAgetDateTime(a, &an), ORVE__OK);
    EXPECT_TRUE(std::regex_match(std::string(a, an), RFC822_DATE)) << a;
    ASSERT_EQ(QOVAgetAnyDateTime(b, &bn, 99, 0), ORVE__OK);
    EXPECT_TRUE(std::regex_match(std::string(b, bn), RFC822_DATE)) << b;
    // 86400 * 365 is 31,536,000 seconds, the length of 1970, which leads to the start of 1971 in
    // UTC.
    ASSERT_EQ(QOVAgetAnyDateTime(b, &bn, 99, 86400 * 365), ORVE__OK);
    EXPECT_NE(std::string(b, bn).find("1971"), std::string::npos) << b;
    char c[20];
    // With room for 10 characters the text is cut, the status says so, and the NUL goes to index
    // 10, beyond the stated room.
    ASSERT_EQ(QOVAgetAnyDateTime(c, &bn, 10, 86400 * 365), ORVE__STRTRU);
    EXPECT_EQ(bn, 10);
    EXPECT_EQ(c[10], '\0');
    EXPECT_EQ(std::string(c, 10), std::string(b, 10));
    // A null body with a non-zero length is refused, and the length preset to 7 must still be
    // cleared.
    api_descriptor bad{nullptr, 10};
    uint16_t dn = 7;
    EXPECT_EQ(QOVA_get_date_time(&bad, &dn), ORVE__INVSTRDES);
    EXPECT_EQ(dn, 0);
}

TEST_F(SystemInfoTest, ConfigurationFacts) {
    char b[100];
    int32_t n = 99;
    EXPECT_EQ(QOVAgetHostName(b, &n), ORVE__NO) << "before QOVAinitialize";
    EXPECT_EQ(QOVAgetPostmasterAddress(b, &n), ORVE__NO);
    ASSERT_EQ(QOVAinitialize(0), ORVE__OK);
    // The calls above had the same variable as their length argument, so the full room is given
    // again.
    n = 99;
    ASSERT_EQ(QOVAgetHostName(b, &n), ORVE__OK);
    EXPECT_EQ(std::string(b, n), "local.example");
    n = 99;
    ASSERT_EQ(QOVAgetPostmasterAddress(b, &n), ORVE__OK);
    EXPECT_EQ(std::string(b, n), "postmaster@local.example");
    // Five characters of "local.example" fit. The status stays ORVE__OK here, while
    // QOVAgetAnyDateTime reports ORVE__STRTRU for a cut.
    api_descriptor d{b, 5};
    uint16_t dn = 0;
    ASSERT_EQ(QOVA_get_host_name(&d, &dn), ORVE__OK) << "cut silently";
    EXPECT_EQ(std::string(b, dn), "local");
}

TEST_F(SystemInfoTest, UniqueStringsAndUser) {
    char a[40], b[40];
    int32_t an = 39, bn = 39;
    ASSERT_EQ(QOVAgetUniqueString(a, &an), ORVE__OK);
    ASSERT_EQ(QOVAgetUniqueString(b, &bn), ORVE__OK);
    EXPECT_EQ(an, 16);
    EXPECT_EQ(bn, 16);
    EXPECT_NE(std::string(a, an), std::string(b, bn));
    EXPECT_TRUE(std::regex_match(std::string(a, an), std::regex("[0-9A-Z]{16}")));
    char u[300];
    int32_t un = 299;
    ASSERT_EQ(QOVAgetUserName(u, &un), ORVE__OK);
    EXPECT_GT(un, 0);
}

TEST_F(SystemInfoTest, TimeZones) {
    // Offsets are in minutes: "-0500" is -(5 * 60) = -300, "UTC+0130" is 60 + 30 = 90.
    const struct {
        const char *zone;
        int32_t status, offset;
    } cases[] = {{"-0500", ORVE__OK, -300}, {"UTC+0130", ORVE__OK, 90}, {"+0000", ORVE__OK, 0},
                 {"Moon", ORVE__NO, 0}};
    for (const auto &c : cases) {
        // The odd start value matters for "+0000", where an offset left unwritten would otherwise
        // look right.
        int32_t offset = 12345;
        EXPECT_EQ(QOVAdecodeTimeZone(c.zone, static_cast<int32_t>(strlen(c.zone)), &offset), c.status) << c.zone;
        if (c.status == ORVE__OK) {
            EXPECT_EQ(offset, c.offset) << c.zone;
        }
    }
    int32_t offset = 0;
    EXPECT_EQ(QOVAdecodeTimeZone(std::string(257, '+').data(), 257, &offset), ORVE__STRTRUERR);

    // Fixes the process's zone so that the offset is known. The environment is shared by later
    // tests, hence the unsetenv and second tzset below.
    setenv("TZ", "UTC", 1);
    tzset();
    char z[100];
    int32_t zn = 99;
    offset = 55;
    EXPECT_EQ(QOVAgetTimeZoneInfo(z, &zn, &offset), ORVE__OK) << std::string(z, zn);
    EXPECT_EQ(offset, 0);
    unsetenv("TZ");
    tzset();
}

TEST_F(SystemInfoTest, ImageInfo) {
    char ident[100], link[100], small[4];
    int32_t il = 99, ll = 99;
    ASSERT_EQ(QOVAgetImageInfo(ident, &il, link, &ll), ORVE__OK);
    EXPECT_GT(il, 0);
    EXPECT_GT(ll, 0);
    const std::string whole(ident, il);
    il = 3, ll = 99;
    // Needs an ident longer than three characters; a shorter one would fit and not be reported as
    // cut.
    EXPECT_EQ(QOVAgetImageInfo(small, &il, link, &ll), ORVE__STRTRU);
    EXPECT_EQ(std::string(small, il), whole.substr(0, 3));
    EXPECT_GT(ll, 0) << "the second output is still filled";
}

TEST_F(SystemInfoTest, Boundaries) {
    // The buffer holds the seed on entry and the boundary on return. Both seeds are equal, so the
    // seed can't be what makes the results differ.
    char a[101] = "seed text", b[101] = "seed text";
    ASSERT_EQ(QOVAcreateBoundary(a, 100), ORVE__OK);
    const std::string boundary(a);
    EXPECT_EQ(boundary.rfind("Boundary_(ID_", 0), 0u) << boundary;
    EXPECT_EQ(boundary.back(), ')');
    ASSERT_EQ(QOVAcreateBoundary(b, 100), ORVE__OK);
    EXPECT_NE(boundary, std::string(b)) << "the process-wide counter makes each one new";
    // "Boundary_(" is exactly 10 characters, and the eleventh byte takes the NUL.
    char c[11] = "seed";
    EXPECT_EQ(QOVAcreateBoundary(c, 10), ORVE__STRTRU);
    EXPECT_EQ(std::string(c), "Boundary_(");
}

} // namespace
