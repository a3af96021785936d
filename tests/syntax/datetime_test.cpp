// RFC 822 date-times, the zone table, two-digit years and zone moves. Oracles: the RFC 5322
// examples and Python's email.utils.parsedate_to_datetime for the moment a text names, glibc's
// localtime_r for moves into the local zone.
#include "syntax/datetime.h"

#include "core/julian.h"
#include "datetime_support.h"
#include "syntax/charset_double.h"
#include "support/orve_test.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <atomic>
#include <random>
#include <thread>
#include <string>
#include <vector>
#include <unistd.h>

using namespace dt_test;

namespace {

// Checks the date-time routines from three sides: tables of fixed cases, properties such as table
// order, and comparison with localtime_r and Python. The calls under test read process-wide
// settings, namely the year routine, the charset routines and TZ, so tests that change one put it
// back before the next test runs. The tests against outside oracles produce many moments, run them
// through the shift or decode routines and compare clock fields or seconds since 1970.
int32_t year_2026() {
    return 2026;
}
// A negative year stands for an unusable clock. he_fix_year then splits at a fixed point: 69
// becomes 2069 and 70 becomes 1970.
int32_t no_clock() {
    return -1;
}

// Fixes the current year of the two-digit year rule for the test's duration.
class DateTimeTest : public orve_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        he_set_year_routine(year_2026);
    }
    void TearDown() override {
        // Passing null goes back to the real clock, so the fixed year does not leak into tests
        // outside this fixture.
        he_set_year_routine(nullptr);
        TempDirTest::TearDown();
    }
};

// Seconds since 1970 of the moment a decoded date-time names.
int64_t instant(const time_vector &t) {
    // 2440588 is the Julian day number of 1 January 1970, so the difference counts days from the
    // epoch. 1 Jul 2003 gives 12234.
    int64_t days = util_julday(t.year, t.month, t.day) - 2440588;
    // A time without seconds carries HE_NO_SECONDS in the field and counts as second 0. A leap
    // second, 60, is below that mark and is added as it stands.
    int64_t sec = t.second >= HE_NO_SECONDS ? 0 : t.second;
    // The zone is in minutes east of UTC and is taken off the local clock: 10:52 at +0200 is 652 -
    // 120 = 532 minutes, or 08:52 UTC.
    return days * 86400 + (int64_t{t.hour} * 60 + t.minute - t.zone) * 60 + sec;
}

// One row of the decoding table. The defaults let a row for a rejected text give only the text and
// false, since the other members are compared only after a successful decode.
struct decode_case {
    const char *text;
    bool ok;
    const char *fields = nullptr;
    int zone = 0;
    const char *zonetext = nullptr;
    bool zoneexp = false, wdayexp = false;
    int hundredths = 0;
};

TEST_F(DateTimeTest, Decodes) {
    // In the expected values, second 61 means that no seconds were given, and 100 hundredths that
    // there was no fraction. Fraction digits are taken as a plain number, so ".5" gives 5 and
    // ".25" gives 25. An unknown zone such as "Mars" or an out-of-range "+9999" does not fail the
    // decode: the zone is 0 and zoneexp false, but only the name is kept as zone text. The row
    // starting with "Wed," names the wrong weekday for its date and still decodes, so the weekday
    // is not checked against the date.
    const decode_case cases[] = {
        {"Tue, 1 Jul 2003 10:52:37 +0200 (CEST)", true, "2003-07-01 10:52:37", 120, "CEST", true,
         true, 100},
        {"1 Jul 03 10:52 EST", true, "2003-07-01 10:52:61", -300, "EST", true, false, 100},
        {"1 Jul 2003 10:52:37.25 +0000", true, "2003-07-01 10:52:37", 0, "", true, false, 25},
        {"1 Jul 2003 10:52.5 +0000", true, "2003-07-01 10:52:61", 0, "", true, false, 5},
        {"1 Jul 2003 10:52", true, "2003-07-01 10:52:61", 0, "", false, false, 100},
        {"1 Jul 2003 10:52:60 GMT", true, "2003-07-01 10:52:60", 0, "GMT", true, false, 100},
        {"Wed,1 jUL 2003\t10:52 ut", true, "2003-07-01 10:52:61", 0, "ut", true, true, 100},
        {"1 Jul 2003 10:52 UTC+0530", true, "2003-07-01 10:52:61", 330, "", true, false, 100},
        {"1 Jul 2003 10:52 +0200 (a comment much longer than forty characters in all)", true,
         "2003-07-01 10:52:61", 120, "", true, false, 100},
        {"1 Jul 2003 10:52 Mars", true, "2003-07-01 10:52:61", 0, "Mars", false, false, 100},
        {"1 Jul 2003 10:52 +9999", true, "2003-07-01 10:52:61", 0, "", false, false, 100},
        {"Thu, 13 Feb 1969 23:32 -0330 (Newfoundland Time)", true, "1969-02-13 23:32:61", -210,
         "Newfoundland Time", true, true, 100},
        {"32 Jul 2003 10:52", false},
        {"0 Jul 2003 10:52", false},
        {"1 July 2003 10:52", false},
        {"1 Jux 2003 10:52", false},
        {"1 Jul 2003 10:52:61", false},
        {"1 Jul 2003 24:00", false},
        {"1 Jul 2003 10:60", false},
        {"1 Jul 2003 10:52:37.100", false},
        {"1 Jul 10000 10:52", false},
        {"1 Jul 2003", false},
        {"1-Jul-2003 10:52", false},
        {"Tue,", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        bigvstring text = bvs(c.text);
        time_vector t{};
        EXPECT_EQ(he_decode_datetime(&text, &t), c.ok);
        // The valid field has to be set on both outcomes, in agreement with the return value.
        EXPECT_EQ(t.valid, c.ok ? HE_VALID : HE_INVALID);
        EXPECT_EQ(str(text), c.text) << "the input is not changed";
        // Rows that fail have a null fields pointer, which must not reach the string comparison
        // below.
        if (!c.ok) continue;
        EXPECT_EQ(fields(t), c.fields);
        EXPECT_EQ(t.zone, c.zone);
        EXPECT_EQ(str(t.zonetext), c.zonetext);
        EXPECT_EQ(t.zoneexp, c.zoneexp);
        EXPECT_EQ(t.wdayexp, c.wdayexp);
        EXPECT_EQ(t.hundredths, c.hundredths);
    }
}

TEST(TimeZone, DecodesNumbersAndNames) {
    // Minutes in a numeric zone may pass 59: "+0190" is 60 + 90 = 150. The limits apply to the
    // whole offset, so +1400 and -1200 are accepted while +1401 and -1201 are not. Names can carry
    // digits or a sign of their own, like "ZP7" and "Z-3006", but a known name with something
    // added, like "EST5", is refused.
    struct {
        const char *text;
        bool ok;
        int minutes;
    } cases[] = {
        {"UTC+0530", true, 330},   {"utc-0100", true, -60},  {"+0190", true, 150},
        {"+1400", true, 840},      {"-1200", true, -720},    {"+1401", false, 0},
        {"-1201", false, 0},       {"+0000", true, 0},       {"-0030", true, -30},
        {" est (Eastern) ", true, -300}, {"EST5", false, 0}, {"XYZ", false, 0},
        {"UTC", true, 0},          {"+02 00", false, 0},
        {"", false, 0},            {"ZP7", true, 420},       {"Z-3006", true, 390},
        {"EETDST", true, 120},     {"ZW12", true, -720},     {"EEST", true, 60},
        {"WET-DST", true, 120},    {"BT", true, -660},       {"SST", true, 420},
        {"CED", true, 60},         {"J", false, 0},          {"a", true, -60},
        {"N", true, 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        vstring z = vs(c.text);
        // The start value is no offset in the table, so the rows that fail also prove that the
        // routine writes 0 rather than leaving the variable alone.
        int32_t m = 12345;
        EXPECT_EQ(he_decode_timezone(&z, &m), c.ok);
        EXPECT_EQ(m, c.minutes);
    }
    vstring z = vs("  EST   (Eastern)  ");
    int32_t m = 0;
    he_decode_timezone(&z, &m);
    EXPECT_EQ(str(z), "EST") << "comments and blanks are removed in place";
}

// Takes only the counted part of an entry, as the body is padded with blanks up to eight
// characters.
std::string name_of(const he_short_text &e) {
    return std::string(e.body, e.length);
}

TEST(TimeZone, TableIsSortedAndEveryNameIsFound) {
    // Ties the array's real size to a fixed number at compile time, whereas the loop below runs by
    // HE_TZONE_COUNT.
    static_assert(sizeof(he_tzone_text_labels) / sizeof(he_tzone_text_labels[0]) == 143);
    for (int i = 0; i < HE_TZONE_COUNT; ++i) {
        const he_short_text &e = he_tzone_text_labels[i];
        SCOPED_TRACE(name_of(e));
        ASSERT_GE(e.length, 1);
        ASSERT_LE(e.length, 8);
        // The bytes after the name must be blanks, not NULs or leftovers.
        for (int k = e.length; k < 8; ++k) EXPECT_EQ(e.body[k], ' ');
        if (i + 1 < HE_TZONE_COUNT) {
            vstring n = vs(name_of(e));
            // The rank must be strictly below zero, so a duplicate name fails just as a misplaced
            // one does.
            EXPECT_LT(he_short_strrank(&n, &he_tzone_text_labels[i + 1]), 0)
                << "before " << name_of(he_tzone_text_labels[i + 1]);
        }
        // Found in either case, and decoded to the entry's offset.
        std::string lower = name_of(e);
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (const std::string &name : {name_of(e), lower}) {
            vstring z = vs(name);
            int32_t m = 0;
            ASSERT_TRUE(he_decode_timezone(&z, &m));
            // Offsets are stored as signed hhmm numbers. The sign is set aside first so that
            // division and remainder work on the magnitude: -330 gives 3 * 60 + 30 = 210, then
            // -210 minutes.
            int a = std::abs(e.offset);
            EXPECT_EQ(m, (e.offset < 0 ? -1 : 1) * (a / 100 * 60 + a % 100));
        }
    }
    // The month labels must keep the same strict order as the zone names, which is not the order
    // of the calendar.
    for (int i = 0; i + 1 < HE_MONTH_COUNT; ++i) {
        vstring n = vs(name_of(he_month_text_labels[i]));
        EXPECT_LT(he_short_strrank(&n, &he_month_text_labels[i + 1]), 0);
    }
    // This name fills all eight characters of an entry and differs from a plausible zone name only
    // at its end, so a comparison that stopped early would show up here.
    vstring absent = vs("MEZ-DSTX");
    EXPECT_EQ(he_short_find(&absent, 1, HE_TZONE_COUNT, he_tzone_text_labels), HE_SHORT_NOT_FOUND);
}

TEST_F(DateTimeTest, Encodes) {
    // HE_NO_SECONDS leaves the seconds out, while 0 prints ":00" and 60 is kept. With four false
    // the year is cut to two digits, so year 5 prints as "05". A zone of -1439 is 23 hours and 59
    // minutes west and prints as -2359, which is wider than the range the decoder takes.
    struct {
        time_vector t;
        const char *zonetext;
        bool four, wday;
        const char *text;
    } cases[] = {
        {tv(2003, 7, 1, 10, 52, HE_NO_SECONDS, -300), "", false, false, "01 Jul 03 10:52 -0500"},
        {tv(2003, 7, 1, 10, 52, 37, 120), "CEST", true, true,
         "Tue, 01 Jul 2003 10:52:37 +0200 (CEST)"},
        {tv(2003, 7, 1, 10, 52, 0, -30), "", true, false, "01 Jul 2003 10:52:00 -0030"},
        {tv(2003, 7, 1, 10, 52, 0, -1439), "", true, false, "01 Jul 2003 10:52:00 -2359"},
        {tv(2000, 1, 1, 0, 0, 60, 0), "caf\xe9", true, true, "Sat, 01 Jan 2000 00:00:60 +0000"},
        {tv(2004, 2, 29, 23, 59, 59, 840), "", true, true, "Sun, 29 Feb 2004 23:59:59 +1400"},
        {tv(5, 12, 31, 1, 2, 3, 0), "", false, false, "31 Dec 05 01:02:03 +0000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        time_vector t = c.t;
        orve::cs_sets(&t.zonetext, c.zonetext);
        // The text already in the buffer shows that the encoder appends instead of starting over.
        bigvstring out = bvs("Date: ");
        ASSERT_TRUE(he_encode_datetime(&t, &out, c.four, c.wday, nullptr));
        EXPECT_EQ(str(out), std::string("Date: ") + c.text);
    }
    // An 8-bit zone text goes out as encoded words when a charset is given, and reads back.
    {
        // Encoded words need registered charset routines, so they are installed for this block
        // alone and removed at its end.
        charset_double::install();
        time_vector t = tv(2000, 1, 1, 0, 0, 0, 60);
        orve::cs_sets(&t.zonetext, "MEZ\xe4");
        vstring latin1;
        orve::cs_sets(&latin1, "ISO-8859-1");
        bigvstring out = bvs("");
        ASSERT_TRUE(he_encode_datetime(&t, &out, true, false, &latin1));
        const std::string text = str(out);
        const std::string head = "01 Jan 2000 00:00:00 +0100 (";
        ASSERT_EQ(text.substr(0, head.size()), head) << text;
        ASSERT_EQ(text.back(), ')') << text;
        // Cuts off the known head and the closing parenthesis, leaving just the encoded words.
        const std::string words = text.substr(head.size(), text.size() - head.size() - 1);
        // One escaped byte in four characters is a small enough share for Q encoding. The prefix
        // compared is 15 characters long.
        EXPECT_EQ(words.substr(0, 15), "=?ISO-8859-1?Q?") << words;
        vstring in, back;
        orve::cs_sets(&in, words.c_str());
        back.length = 0;
        he_decode_vstring(&in, &back, &latin1, nullptr);
        EXPECT_EQ(str(back), "MEZ\xe4");
        bigvstring none = bvs("");
        ASSERT_TRUE(he_encode_datetime(&t, &none, true, false, nullptr));
        EXPECT_EQ(str(none), "01 Jan 2000 00:00:00 +0100") << "no charset: the text is left out";
        he_set_charset_routines(nullptr);
    }
    // Each row puts a single field just outside its range. The zones of 1440 and -1440 are one
    // minute past a full day less a minute, and second 62 is one past the mark for absent seconds.
    const time_vector bad[] = {tv(2003, 7, 1, 10, 52, 0, 1440), tv(2003, 7, 1, 10, 52, 0, -1440),
                               tv(0, 7, 1),          tv(10000, 7, 1),
                               tv(2003, 0, 1),       tv(2003, 13, 1),
                               tv(2003, 7, 0),       tv(2003, 7, 32),
                               tv(2003, 7, 1, 24),   tv(2003, 7, 1, 10, 60),
                               tv(2003, 7, 1, 10, 0, 62)};
    for (const auto &b : bad) {
        SCOPED_TRACE(fields(b) + " zone " + std::to_string(b.zone));
        // A refused value must leave the output as it was, with no half-written date after the
        // existing text.
        bigvstring out = bvs("kept");
        EXPECT_FALSE(he_encode_datetime(&b, &out, true, true, nullptr));
        EXPECT_EQ(str(out), "kept");
    }
}

TEST(DateTimeShift, MovesToUtc) {
    // UTC is the clock less the zone, so 01:00 at +0200 falls back to 23:00 of the day before. The
    // rows are chosen to carry over a day, month or year in both directions, and to land on 29
    // February only in a leap year.
    struct {
        time_vector t;
        const char *utc;
    } cases[] = {
        {tv(2004, 3, 1, 1, 0, 0, 120), "2004-02-29 23:00:00"},
        {tv(2003, 3, 1, 1, 0, 0, 120), "2003-02-28 23:00:00"},
        {tv(2003, 12, 31, 23, 30, 0, -60), "2004-01-01 00:30:00"},
        {tv(2004, 1, 1, 0, 30, 0, 60), "2003-12-31 23:30:00"},
        {tv(2004, 2, 28, 23, 0, 0, -120), "2004-02-29 01:00:00"},
        {tv(2003, 2, 28, 23, 0, 0, -120), "2003-03-01 01:00:00"},
        {tv(2003, 7, 1, 10, 0, 0, 330), "2003-07-01 04:30:00"},
        {tv(2003, 7, 31, 23, 45, 0, -30), "2003-08-01 00:15:00"},
        {tv(2003, 7, 1, 0, 10, 0, 30), "2003-06-30 23:40:00"},
        {tv(2003, 7, 1, 12, 0, 0, 0), "2003-07-01 12:00:00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.utc);
        time_vector t = c.t;
        orve::cs_sets(&t.zonetext, "ZONE");
        // Set beforehand to show that the shift clears the zone text and the offset but leaves
        // this flag alone.
        t.zoneexp = true;
        he_shift_datetime(&t);
        EXPECT_EQ(fields(t), c.utc);
        EXPECT_EQ(t.zone, 0);
        EXPECT_EQ(t.zonetext.length, 0);
        EXPECT_TRUE(t.zoneexp);
    }
}

TEST(TwoDigitYears, FollowTheClosestCenturyOrTheFixedSplit) {
    // With a clock in 2026, a two-digit year goes to the nearest century: 76 becomes 2076, 50
    // years ahead, but 77 becomes 1977, 49 years back, since 2077 would be 51 away. Three-digit
    // years are added to 1900, so 150 is 2050 and 999 is 2899. From 1000 on the year is kept.
    struct {
        int32_t (*clock)();
        int year, full;
    } cases[] = {
        {year_2026, 99, 1999}, {year_2026, 76, 2076}, {year_2026, 77, 1977},
        {year_2026, 150, 2050}, {year_2026, 2003, 2003}, {year_2026, 0, 2000},
        {year_2026, 26, 2026},  {year_2026, 999, 2899},  {year_2026, 1000, 1000},
        {no_clock, 69, 2069},   {no_clock, 70, 1970},    {no_clock, 0, 2000},
        {no_clock, 99, 1999},   {no_clock, 150, 2050},
    };
    for (const auto &c : cases) {
        // The rows switch from one clock to the other, so installing a routine must also drop any
        // year remembered from the previous one.
        he_set_year_routine(c.clock);
        EXPECT_EQ(he_fix_year(c.year), c.full) << c.year;
    }
    he_set_year_routine(nullptr);
    // The real clock: this century's years stay in it.
    std::time_t now = std::time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    // The current year cut to two digits is at distance 0 from itself, so it must come back whole
    // whatever year the test runs in.
    EXPECT_EQ(he_fix_year((lt.tm_year + 1900) % 100), lt.tm_year + 1900);
}

std::atomic<int> clock_reads{0};
// Counts its calls atomically, because any of the test's threads may be the one that reads the
// clock.
int32_t counted_2026() {
    clock_reads.fetch_add(1);
    return 2026;
}

TEST(TwoDigitYears, ClockIsReadOnceAcrossThreads) {
    // The hooks go in before the first thread starts and come out only after the last one is
    // joined.
    orve_test::install_pthread_hooks();
    he_set_year_routine(counted_2026);
    // Zeroed after the routine is installed, so only reads from this point on are counted.
    clock_reads = 0;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&wrong] {
            // Every thread goes through all hundred two-digit years ten times. Mismatches are
            // counted in an atomic and checked once after the joins. The split at 76 follows from
            // the fixed year 2026.
            for (int k = 0; k < 1000; ++k)
                if (he_fix_year(k % 100) != (k % 100 <= 76 ? 2000 : 1900) + k % 100) ++wrong;
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(clock_reads.load(), 1);
    EXPECT_EQ(wrong.load(), 0);
    he_set_year_routine(nullptr);
    orve_test::remove_mutex_hooks();
}

TEST(Calendar, LeapYearsAndDaysOfTheYear) {
    EXPECT_TRUE(he_isleap(2004));
    EXPECT_TRUE(he_isleap(2000));
    EXPECT_FALSE(he_isleap(1900));
    EXPECT_FALSE(he_isleap(2003));
    EXPECT_EQ(he_doy(2004, 1, 1), 1);
    // 31 days of January, 29 of February and 1 give 61, and one less in an ordinary year.
    EXPECT_EQ(he_doy(2004, 3, 1), 61);
    EXPECT_EQ(he_doy(2003, 3, 1), 60);
    EXPECT_EQ(he_doy(2004, 12, 31), 366);
    EXPECT_EQ(he_doy(2003, 12, 31), 365);
}

// ---- Moves into the local zone, against localtime_r ----------------------------------------

const char *const ZONES[] = {
    "UTC0",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "EST5EDT,M3.2.0,M11.1.0",
    "IST-5:30",
    "NZST-12NZDT,M9.5.0,M4.1.0/3",
    "<-0330>3:30",
};

// Moments around the daylight-saving changes of 2024 in the zones above, and others.
std::vector<time_t> moments() {
    std::vector<time_t> out;
    // The offsets added below put moments on both sides of each change and about an hour away,
    // where local clock times are skipped or repeated. At 1711846800 the zone CET-1CEST goes to
    // summer time: one second earlier the local clock reads 01:59:59, and at the moment itself
    // 03:00:00.
    const time_t changes[] = {1711846800, 1729990800, 1710054000, 1730613600, 1712412000,
                              1727532000, 1704067200, 1719835200};
    for (time_t c : changes)
        for (int d : {-7200, -3601, -3600, -1800, -1, 0, 1, 1800, 3599, 3600, 7200})
            out.push_back(c + d);
    std::mt19937 gen(22);
    // The upper bound is the start of the year 2100, so the moments go beyond what a signed 32-bit
    // count of seconds can hold.
    std::uniform_int_distribution<int64_t> any(0, 4102444800LL);
    for (int i = 0; i < 200; ++i) out.push_back(static_cast<time_t>(any(gen)));
    return out;
}

TEST(LocalZone, MovesAgreeWithLocaltime) {
    for (const char *zone : ZONES) {
        // TZ has to be set before localtime_r gives the expected values and stay set while
        // he_shift_local runs, as both sides depend on the same zone.
        scoped_tz tz(zone);
        for (time_t m : moments()) {
            struct tm lt, ut;
            ASSERT_NE(localtime_r(&m, &lt), nullptr);
            ASSERT_NE(gmtime_r(&m, &ut), nullptr);
            const std::string want = fields(tv(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                                               lt.tm_hour, lt.tm_min, lt.tm_sec));
            SCOPED_TRACE(std::string(zone) + " at " + std::to_string(m) + " local " + want);
            // The same moment given in UTC and given at +0530.
            const time_t east = m + 330 * 60;
            struct tm et;
            // Reading a moment moved 19800 seconds ahead as UTC gives the fields that a clock at
            // +0530 shows at the original moment.
            ASSERT_NE(gmtime_r(&east, &et), nullptr);
            const time_vector in[2] = {
                tv(ut.tm_year + 1900, ut.tm_mon + 1, ut.tm_mday, ut.tm_hour, ut.tm_min,
                   ut.tm_sec, 0),
                tv(et.tm_year + 1900, et.tm_mon + 1, et.tm_mday, et.tm_hour, et.tm_min,
                   et.tm_sec, 330)};
            for (const time_vector &given : in) {
                time_vector t = given;
                ASSERT_TRUE(he_shift_local(&t, 0));
                EXPECT_EQ(fields(t), want);
                // tm_gmtoff is in seconds east. The TZ strings count the other way, so
                // "<-0330>3:30" gives -12600 seconds, which is -210 minutes.
                EXPECT_EQ(t.zone, lt.tm_gmtoff / 60);
                EXPECT_TRUE(t.zoneexp);
                // At offset 0 the expected name is "GMT" and not the zone's own, which for "UTC0"
                // would be "UTC".
                if (lt.tm_gmtoff != 0) {
                    EXPECT_EQ(str(t.zonetext), lt.tm_zone);
                } else {
                    EXPECT_EQ(str(t.zonetext), "GMT");
                }

                time_vector a = given;
                ASSERT_TRUE(he_adjust_datetime(&a, 0));
                EXPECT_EQ(a.zonetext.length, 0);
                EXPECT_FALSE(a.zoneexp);
                // Taking the zone off the adjusted value must give the local clock, so
                // he_adjust_datetime has to leave a clock and a zone that differ by exactly that.
                // For a UTC input under "IST-5:30" the result is 330 minutes ahead of the given
                // clock.
                he_shift_datetime(&a);
                EXPECT_EQ(fields(a), want);
            }
        }
    }
}

TEST(LocalZone, CurrentOffset) {
    for (const char *zone : ZONES) {
        scoped_tz tz(zone);
        time_t now = std::time(nullptr);
        struct tm lt;
        localtime_r(&now, &lt);
        // No zone in the list has an offset of 1 minute, so a routine that returns true without
        // writing the value fails the comparison.
        int32_t offset = 1;
        ASSERT_TRUE(he_get_timezone(0, &offset)) << zone;
        EXPECT_EQ(offset, lt.tm_gmtoff / 60) << zone;
    }
}

// ---- Python's email package as the oracle of the moment a text names -----------------------

// Runs Python's parsedate_to_datetime over the lines of `texts`; one timestamp per line, or
// "x" when Python cannot read it.
std::vector<std::string> python_instants(const std::string &dir,
                                         const std::vector<std::string> &texts) {
    // Both files go into the caller's temporary directory.
    const std::string in = dir + "/dates.txt", py = dir + "/dates.py";
    {
        // The inner block closes the stream, so that all lines are on disk before Python opens the
        // file.
        std::ofstream f(in);
        for (const auto &t : texts) f << t << "\n";
    }
    std::ofstream(py) << "import sys\n"
                         "from email.utils import parsedate_to_datetime\n"
                         "for line in open(sys.argv[1]):\n"
                         "    try:\n"
                         "        print(int(parsedate_to_datetime(line.rstrip('\\n')).timestamp()))\n"
                         "    except Exception:\n"
                         "        print('x')\n";
    std::vector<std::string> out;
    FILE *p = popen((std::string(ORVE_PYTHON) + " " + py + " " + in).c_str(), "r");
    // An empty result is enough to report the failure, as the caller compares its size with the
    // number of texts.
    if (p == nullptr) return out;
    char line[256];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        out.push_back(s);
    }
    // pclose waits for Python and gives its exit status, so a script that breaks off fails here
    // even if some lines were read.
    EXPECT_EQ(pclose(p), 0);
    return out;
}

TEST_F(DateTimeTest, SameMomentAsPythonsEmailPackage) {
    if (access(ORVE_PYTHON, X_OK) != 0) GTEST_SKIP() << ORVE_PYTHON << " is not installed";
    std::vector<std::string> texts = {
        "Fri, 21 Nov 1997 09:55:06 -0600",
        "Tue, 1 Jul 2003 10:52:37 +0200",
        "Thu, 13 Feb 1969 23:32:54 -0330",
        "Mon, 7 Feb 1994 21:52:25 -0800 (PST)",
        "21 Nov 97 09:55:06 GMT",
        // RFC 5322 appendix A.5, folded over five lines, as header reading unfolds it.
        std::string("Thu,\r\n      13\r\n        Feb\r\n          1969\r\n      23:32\r\n"
                    "               -0330 (Newfoundland Time)"),
    };
    // The unfolded form is what reaches the decoder.
    std::string &folded = texts.back();
    // Only the line ends go and the blanks after them stay, so the fields remain separated. It
    // also keeps the text on a single line of the input file, where one line stands for one date.
    for (size_t at; (at = folded.find("\r\n")) != std::string::npos;) folded.erase(at, 2);

    // Random date-times written by the encoder, with four-digit years.
    std::mt19937 gen(1997);
    auto pick = [&gen](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    for (int i = 0; i < 300; ++i) {
        int y = pick(1970, 2099), m = pick(1, 12);
        // The day is drawn up to the length of the month, so that every date exists. Zones run
        // from -720 to 840 minutes, the -1200 to +1400 that the decoder accepts. About a quarter
        // of the times have no seconds.
        time_vector t = tv(y, m, pick(1, he_days_in_month(y, m)), pick(0, 23), pick(0, 59),
                           pick(0, 3) == 0 ? HE_NO_SECONDS : pick(0, 59), pick(-720, 840));
        if (pick(0, 2) == 0) orve::cs_sets(&t.zonetext, "Some Zone");
        bigvstring out;
        // The encoder appends, so the buffer has to begin empty.
        out.length = 0;
        ASSERT_TRUE(he_encode_datetime(&t, &out, true, pick(0, 1) == 1, nullptr));
        texts.push_back(str(out));
    }

    std::vector<std::string> want = python_instants(dir_, texts);
    // Stops the test before the loop if a line is missing, since want is indexed in step with
    // texts.
    ASSERT_EQ(want.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        bigvstring text = bvs(texts[i]);
        time_vector t{};
        ASSERT_TRUE(he_decode_datetime(&text, &t));
        // An "x" means that Python could not read the text, which is reported apart from a
        // disagreement about the moment.
        ASSERT_NE(want[i], "x");
        EXPECT_EQ(std::to_string(instant(t)), want[i]);
    }
}

} // namespace
