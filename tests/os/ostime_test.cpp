// The clock, the date-time texts, time vectors, the queue-date parser and the local-time search.
//
// Expected texts and instants come from Python's zoneinfo and calendar.timegm, from RFC 822's
// layout, and from glibc (mktime, ctime_r, strftime) in the same run. Every test that changes
// TZ does so through the ZoneTest fixture, which puts the old value back (and calls tzset) in
// TearDown.
#include "core/vstring.h"
#include "os/os_mutexes.h"
#include "os/ostime.h"
#include "support/orve_test.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr os_system_time failed_time = 0xFFFFFFFFu;
// Sat, 05 Jun 1993 21:49:08 UTC.
constexpr os_system_time june_1993_utc = 739316948;

class ZoneTest : public orve_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) saved_tz_ = tz;
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        orve_test::remove_mutex_hooks();
        TempDirTest::TearDown();
    }
    // Switches the process to a zone; false (and the test should skip) when the host has no
    // data for it.
    static bool use_zone(const std::string &zone) {
        if (zone != "UTC") {
            std::string file = "/usr/share/zoneinfo/" + zone;
            if (access(file.c_str(), R_OK) != 0) return false;
        }
        setenv("TZ", zone.c_str(), 1);
        tzset();
        return true;
    }

    bool had_tz_ = false;
    std::string saved_tz_;
};

#define USE_ZONE(z)                                                                                \
    do {                                                                                           \
        if (!use_zone(z)) GTEST_SKIP() << "no zone data for " << (z);                              \
    } while (0)

std::string text_of(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(orve::cs_len(&v)));
}

std::string rfc822(os_system_time t) {
    vstring v{};
    os_catdatetime_time(&v, &t, 0);
    return text_of(v);
}

std::string zone_of(os_system_time t) {
    vstring v{};
    EXPECT_EQ(os_cattimezone(&v, &t, 0, false), 1);
    return text_of(v);
}

std::string queue_form(os_system_time t) {
    os_deliver_start_time_type s;
    std::memset(s, '#', sizeof s);
    os_deliver_start_timestr(&s, &t);
    return std::string(s, sizeof s);
}

// ---- RFC 822 form, zone text, queue form --------------------------------------------------

struct zone_case {
    const char *zone;
    os_system_time t;
    const char *rfc822; // the zone text is everything from the blank after the time
    const char *queue;
};

// Instants and texts from Python's zoneinfo; the zone is "GMT" at offset 0 whatever the
// platform calls it (UTC, WET).
constexpr zone_case zone_cases[] = {
    {"UTC", 739316948, "Sat, 05 Jun 1993 21:49:08 +0000 (GMT)", " 5-Jun-1993 21:49:08.00"},
    {"Europe/Lisbon", 1610265909, "Sun, 10 Jan 2021 08:05:09 +0000 (GMT)",
     "10-Jan-2021 08:05:09.00"},
    {"Asia/Kolkata", 739297148, "Sat, 05 Jun 1993 21:49:08 +0530 (IST)", " 5-Jun-1993 21:49:08.00"},
    // Local date after the UTC date, across a year end.
    {"Asia/Kolkata", 757369800, "Sat, 01 Jan 1994 02:00:00 +0530 (IST)", " 1-Jan-1994 02:00:00.00"},
    {"America/St_Johns", 739325948, "Sat, 05 Jun 1993 21:49:08 -0230 (NDT)",
     " 5-Jun-1993 21:49:08.00"},
    // UTC is already on the next day, and in the second case the next year.
    {"America/St_Johns", 727149600, "Fri, 15 Jan 1993 22:30:00 -0330 (NST)",
     "15-Jan-1993 22:30:00.00"},
    {"America/St_Johns", 757387800, "Fri, 31 Dec 1993 22:00:00 -0330 (NST)",
     "31-Dec-1993 22:00:00.00"},
    {"Asia/Kathmandu", 1583043300, "Sun, 01 Mar 2020 12:00:00 +0545 (+0545)",
     " 1-Mar-2020 12:00:00.00"},
    {"Pacific/Chatham", 1610216409, "Sun, 10 Jan 2021 08:05:09 +1345 (+1345)",
     "10-Jan-2021 08:05:09.00"},
    {"America/New_York", 1610283909, "Sun, 10 Jan 2021 08:05:09 -0500 (EST)",
     "10-Jan-2021 08:05:09.00"},
};

TEST_F(ZoneTest, RfcFormZoneTextAndQueueFormPerZone) {
    for (const auto &c : zone_cases) {
        SCOPED_TRACE(c.zone);
        if (!use_zone(c.zone)) continue;
        EXPECT_EQ(rfc822(c.t), c.rfc822);
        EXPECT_EQ(zone_of(c.t), std::string(c.rfc822 + 25));
        EXPECT_EQ(queue_form(c.t), c.queue);
        vstring v{};
        os_catvardatetime(&v, c.t);
        EXPECT_EQ(text_of(v), c.rfc822);
    }
}

TEST_F(ZoneTest, FailedTimeMarkerAndCut) {
    USE_ZONE("UTC");
    // The all-ones marker still has a platform text, but no zone text.
    EXPECT_EQ(rfc822(failed_time), "Sun, 07 Feb 2106 06:28:15 ???");
    vstring v{};
    os_system_time t = failed_time;
    EXPECT_EQ(os_cattimezone(&v, &t, 0, false), 0);
    EXPECT_EQ(v.length, 0);
    EXPECT_EQ(queue_form(failed_time), std::string(23, '#'));

    // Appends keep what is there and are cut at the capacity.
    initstrings(&v, "Date: ");
    t = june_1993_utc;
    os_catdatetime_time(&v, &t, 0);
    EXPECT_EQ(text_of(v), "Date: Sat, 05 Jun 1993 21:49:08 +0000 (GMT)");
    v.length = 250;
    os_catdatetime_time(&v, &t, 0);
    EXPECT_EQ(v.length, 256);
    EXPECT_EQ(std::string(v.body + 250, 6), "Sat, 0");
    v.length = 253;
    EXPECT_EQ(os_cattimezone(&v, &t, 0, false), 1);
    EXPECT_EQ(std::string(v.body + 253, 3), " +0");
}

TEST_F(ZoneTest, CurrentTimeFormsAgreeWithTheClock) {
    USE_ZONE("Asia/Kolkata");
    for (int attempt = 0; attempt < 5; ++attempt) {
        os_system_time before = os_get_time_since_epoch();
        vstring now{};
        os_catdatetime(&now);
        vstring zone{};
        os_system_time zt = 0;
        EXPECT_EQ(os_cattimezone(&zone, &zt, 0, true), 1);
        os_deliver_start_time_type q;
        os_system_time qt = 0;
        os_get_deliver_start_timestr(&q, &qt);
        os_system_time after = os_get_time_since_epoch();
        if (before != after) continue;
        EXPECT_EQ(text_of(now), rfc822(before));
        EXPECT_EQ(zt, before);
        EXPECT_EQ(text_of(zone), " +0530 (IST)");
        EXPECT_EQ(qt, before);
        EXPECT_EQ(std::string(q, 23), queue_form(before));
        return;
    }
    FAIL() << "the clock never held still for a second";
}

// Our RFC 822 texts, read back by Python's email.utils, name the same instants.
TEST_F(ZoneTest, PythonReadsOurRfcFormAsTheSameInstant) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    const char *zones[] = {"UTC",
                           "Asia/Kolkata",
                           "America/St_Johns",
                           "Asia/Kathmandu",
                           "Australia/Lord_Howe",
                           "Pacific/Chatham",
                           "America/New_York",
                           "Pacific/Kiritimati",
                           "Pacific/Pago_Pago",
                           "Europe/Lisbon"};
    const os_system_time instants[] = {
        0,          1,          86399,      739316948,  727149600, 757387800,
        1615694399, 1615694400, 1636264799, 1636264800, // New York daylight-saving edges 2021
        1617458399, 1617458400, 1633190399, 1633190400, // Lord Howe edges 2021
        2147483647, 2147483648, 4102444800, 4294967294};
    std::vector<std::string> lines;
    std::vector<os_system_time> want;
    for (const char *z : zones) {
        if (!use_zone(z)) continue;
        for (os_system_time t : instants) {
            lines.push_back(rfc822(t));
            want.push_back(t);
        }
    }
    ASSERT_FALSE(lines.empty());
    std::string input;
    for (const auto &l : lines) input += l + "\n";
    orve_test::write_file(path("dates.txt"), input);
    std::string cmd = "/usr/bin/python3 -c 'import sys, email.utils\n"
                      "for line in open(sys.argv[1]):\n"
                      "    print(int(email.utils.parsedate_to_datetime(line.strip()).timestamp()))"
                      "' " +
                      path("dates.txt");
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<long long> got;
    long long v = 0;
    while (fscanf(p, "%lld", &v) == 1) got.push_back(v);
    ASSERT_EQ(pclose(p), 0);
    ASSERT_EQ(got.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(got[i], static_cast<long long>(want[i])) << lines[i];
}

TEST_F(ZoneTest, ZoneTextTakesTheZoneMutex) {
    USE_ZONE("America/St_Johns");
    orve_test::install_pthread_hooks();
    os_create_mutex(&os_timezone_mutex);
    int locks = orve_test::hooks_called.lock;
    int unlocks = orve_test::hooks_called.unlock;
    EXPECT_EQ(zone_of(727149600), " -0330 (NST)");
    EXPECT_EQ(orve_test::hooks_called.lock, locks + 1);
    EXPECT_EQ(orve_test::hooks_called.unlock, unlocks + 1);

    // Threads asking for winter and summer texts at once each get their own zone name.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&wrong, i] {
            for (int k = 0; k < 300; ++k) {
                bool winter = (i + k) % 2 == 0;
                std::string z = zone_of(winter ? 727149600 : 739325948);
                if (z != (winter ? " -0330 (NST)" : " -0230 (NDT)")) ++wrong;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    os_delete_mutex(&os_timezone_mutex);
}

// ---- Parsing the queue form ---------------------------------------------------------------

struct parse_case {
    const char *text;
    int result;
    os_system_time t; // in UTC
};

// Instants from calendar.timegm.
constexpr parse_case parse_cases[] = {
    {" 5-Jun-1993 21:49:08.00", 0, 739316948},
    {" 5-jun-1993 21:49:08.00", 0, 739316948},
    {"5-JUN-1993 21:49:08", 0, 739316948},
    {" 5-Jun-1993 21:49:08:59", 0, 739316948}, // a fourth field is ignored
    {" 5-Jun-1993", 0, 739238400},             // midnight
    {" 5-Jun-1993 21", 0, 739314000},
    {" 5-Jun-1993 21:49", 0, 739316940},
    {" 5-Jun-1993 :30", 0, 739240200},    // no hour
    {" 5-Jun-1993 21::08", 0, 739314008}, // no minute
    {" 5-Jun-1993 21:49:60", 0, 739317000},
    {" 5-Jun-1993 24:00:00", 0, 739324800}, // hour 24 is the next midnight
    {"    5-Jun-1993 21:49:08", 0, 739316948},
    {"     5-Jun-1993 21:49:08", 0, 739316940}, // only 23 characters are read
    {" 5-Jun-1950 21:49:08.00", 0, 0},
    {" 1-Jan-1970 10:00:00.00", 0, 0},
    {"32-Jan-1993 00:00:00.00", -1, 0},
    {" 0-Jan-1993 00:00:00.00", -1, 0},
    {" 5-Jun-1899 21:49:08.00", -1, 0},
    {" 5-Jun-1993 21:49:61.00", -1, 0},
    {" 5-Jun-1993 25:49:08.00", -1, 0},
    {" 5-Jun-1993 21:60:08.00", -1, 0},
    {" 5-Jun-1993 21:49::", -1, 0}, // a third ":"
    {" 5-Jun-1993 21.49.08", -1, 0},
    {" 5-Jux-1993", -1, 0},
    {" 5-Ju", -1, 0},
    {" 5 Jun 1993", -1, 0},
    {" 5-Jun 1993", -1, 0},
    {"", -1, 0},
    {"Jun-1993", -1, 0},
    {" 5-Jun-2107 00:00:00.00", -1, 0}, // past the end of os_system_time
    {"99999999999999999999-Jun-1993", -1, 0},
    {" 5-Jun-99999999999999999999", -1, 0},
};

TEST_F(ZoneTest, ParseTable) {
    USE_ZONE("UTC");
    for (const auto &c : parse_cases) {
        SCOPED_TRACE(c.text);
        os_system_time t = 12345;
        EXPECT_EQ(os_timestr_to_time(c.text, &t), c.result);
        EXPECT_EQ(t, c.t);
    }
    os_system_time t = 1;
    EXPECT_EQ(os_timestr_to_time(nullptr, &t), -1);
    EXPECT_EQ(os_timestr_to_time(" 5-Jun-1993", nullptr), -1);
    time_t tt = 1;
    EXPECT_EQ(os_timestr_to_time_t(" 5-Jun-1993 21:49:08.00", &tt), 0);
    EXPECT_EQ(tt, 739316948);
    EXPECT_EQ(os_timestr_to_time_t("32-Jan-1993", &tt), -1);
    EXPECT_EQ(tt, 0);
}

TEST_F(ZoneTest, ParseReadsLocalTime) {
    USE_ZONE("Asia/Kolkata");
    os_system_time t = 0;
    EXPECT_EQ(os_timestr_to_time(" 5-Jun-1993 21:49:08.00", &t), 0);
    EXPECT_EQ(t, 739297148u);
    EXPECT_EQ(os_timestr_to_time(" 1-Jan-1994", &t), 0);
    EXPECT_EQ(t, 757362600u); // 1993-12-31 18:30:00 UTC
}

// Every instant's queue form parses back to that instant, in zones with half-hour offsets and
// daylight saving, from 1971 on (local years up to 1970 parse to 0). Instants within two hours of a
// change of offset are left out: a repeated local hour names two instants.
TEST_F(ZoneTest, QueueFormRoundTrip) {
    for (const char *z : {"UTC", "Asia/Kolkata", "America/St_Johns", "Australia/Lord_Howe"}) {
        SCOPED_TRACE(z);
        if (!use_zone(z)) continue;
        int checked = 0;
        for (int64_t t = 31536000 + 86400 + 17; t < 4294967295LL - 86400; t += 6 * 86400 + 3607) {
            time_t a = static_cast<time_t>(t - 7200), b = static_cast<time_t>(t + 7200);
            struct tm ta, tb;
            localtime_r(&a, &ta);
            localtime_r(&b, &tb);
            if (ta.tm_gmtoff != tb.tm_gmtoff) continue;
            os_system_time ost = static_cast<os_system_time>(t);
            std::string s = queue_form(ost);
            os_system_time back = 0;
            ASSERT_EQ(os_timestr_to_time(s.c_str(), &back), 0) << s;
            ASSERT_EQ(back, ost) << s;
            ++checked;
        }
        EXPECT_GT(checked, 3000);
    }
}

// ---- The local-time search against glibc's mktime -----------------------------------------

struct tm_case {
    int year, mon, mday, hour, min, sec;
};

constexpr tm_case tm_cases[] = {
    {1993, 5, 5, 21, 49, 8},  {1970, 0, 1, 0, 0, 0},     {1971, 0, 1, 0, 0, 0},
    {2000, 1, 29, 12, 0, 0},  {2038, 0, 19, 3, 14, 8},   {2100, 2, 1, 0, 0, 0},
    {2106, 1, 6, 0, 0, 0},    {1993, 5, 5, 21, -330, 8}, // minute carried back
    {1993, 5, 5, 24, 0, 0},   {1993, 5, 31, 12, 0, 0},   // 31 June
    {1993, 12, 1, 0, 0, 0},   {1993, 0, 0, 0, 0, 0},     // month 13, day 0
    {1993, 5, 5, 21, 49, 75}, {1993, 5, 5, 21, 49, -1},  {1960, 6, 1, 12, 0, 0},
    {2021, 6, 15, 12, 30, 0}, {2021, 11, 31, 23, 59, 59}};

TEST_F(ZoneTest, MktimeMatchesGlibc) {
    for (const char *z : {"UTC", "Asia/Kolkata", "America/St_Johns", "America/New_York",
                          "Australia/Lord_Howe", "Asia/Kathmandu"}) {
        SCOPED_TRACE(z);
        if (!use_zone(z)) continue;
        for (const auto &c : tm_cases) {
            SCOPED_TRACE(testing::Message() << c.year << "-" << c.mon << "-" << c.mday << " "
                                            << c.hour << ":" << c.min << ":" << c.sec);
            struct tm ours {
            }, theirs{};
            ours.tm_year = c.year - 1900;
            ours.tm_mon = c.mon;
            ours.tm_mday = c.mday;
            ours.tm_hour = c.hour;
            ours.tm_min = c.min;
            ours.tm_sec = c.sec;
            ours.tm_isdst = -1;
            theirs = ours;
            time_t want = mktime(&theirs);
            EXPECT_EQ(os_mktime_r(&ours), want);
            EXPECT_EQ(ours.tm_year, theirs.tm_year);
            EXPECT_EQ(ours.tm_mon, theirs.tm_mon);
            EXPECT_EQ(ours.tm_mday, theirs.tm_mday);
            EXPECT_EQ(ours.tm_hour, theirs.tm_hour);
            EXPECT_EQ(ours.tm_min, theirs.tm_min);
            EXPECT_EQ(ours.tm_sec, theirs.tm_sec);
            EXPECT_EQ(ours.tm_isdst, theirs.tm_isdst);
            EXPECT_EQ(ours.tm_wday, theirs.tm_wday);
        }
    }
}

TEST_F(ZoneTest, MktimeRefusesTimesThatDoNotExist) {
    USE_ZONE("America/St_Johns");
    // 14 March 2021: clocks went from 02:00 to 03:00, so 02:30 was never shown.
    struct tm gap {};
    gap.tm_year = 121;
    gap.tm_mon = 2;
    gap.tm_mday = 14;
    gap.tm_hour = 2;
    gap.tm_min = 30;
    gap.tm_isdst = -1;
    EXPECT_EQ(os_mktime_r(&gap), -1);
    struct tm far {};
    far.tm_year = 2000000000;
    far.tm_mday = 1;
    EXPECT_EQ(os_mktime_r(&far), -1);
    EXPECT_EQ(os_mktime_r(nullptr), -1);
}

// The short cut of os_mktime_r against the plain search it shortens: the same instant and the
// same record for local fields read off real instants (so they exist) and for UTC fields taken
// as local ones (which fall into gaps and repeated hours near changes of offset). Instants are
// sampled every few days from 1971 to 2106, densely around every change of offset up to 2040
// and every hour and a half in the three days either side of it; the zones have half-hour and
// 45-minute offsets, half-hour daylight saving, a skipped day (Pacific/Apia, 2011), many short
// suspensions (Africa/Casablanca) and leap seconds.
TEST_F(ZoneTest, MktimeShortCutAgreesWithTheSearch) {
    constexpr time_t first = 31536000 + 86400;     // 2 Jan 1971
    constexpr time_t last = 4294967295LL - 86400;  // a day before the end of os_system_time
    constexpr time_t dense_until = 2208988800LL;   // 2040
    constexpr time_t stride = 5 * 86400 + 3 * 3600 + 7 * 60 + 13;
    constexpr time_t dense_reach = 3 * 3600, dense_step = 10 * 60 + 7;
    constexpr time_t near_reach = 80 * 3600, near_step = 97 * 60 + 11;
    int zones = 0;
    for (const char *z : {"UTC", "America/New_York", "Australia/Lord_Howe", "America/St_Johns",
                          "Asia/Kathmandu", "Pacific/Apia", "Africa/Casablanca", "Europe/Dublin",
                          "right/America/New_York"}) {
        SCOPED_TRACE(z);
        if (!use_zone(z)) continue;
        ++zones;
        int compared = 0;
        auto compare = [&](time_t t) {
            struct tm fields[2];
            localtime_r(&t, &fields[0]);
            gmtime_r(&t, &fields[1]);
            for (struct tm f : fields) {
                f.tm_isdst = -1;
                // Now and then seconds that the search must carry.
                if (t % 97 == 0) f.tm_sec = 75;
                if (t % 89 == 0) f.tm_sec = -1;
                struct tm fast = f, plain = f;
                time_t a = os_mktime_r(&fast), b = os_mktime_search(&plain);
                ASSERT_EQ(a, b) << "from instant " << t;
                if (a == -1) continue;
                auto record = [](const struct tm &r) {
                    return std::vector<long>{r.tm_year, r.tm_mon,  r.tm_mday,  r.tm_hour,
                                             r.tm_min,  r.tm_sec,  r.tm_wday,  r.tm_yday,
                                             r.tm_isdst, r.tm_gmtoff};
                };
                ASSERT_EQ(record(fast), record(plain)) << "from instant " << t;
                ASSERT_STREQ(fast.tm_zone, plain.tm_zone);
                ++compared;
            }
        };
        time_t prev = first;
        struct tm prev_tm;
        localtime_r(&prev, &prev_tm);
        for (time_t t = first; t < last; t += stride) {
            compare(t);
            struct tm cur;
            localtime_r(&t, &cur);
            if (t < dense_until && cur.tm_gmtoff != prev_tm.tm_gmtoff) {
                // Bisect to the change, then sample both sides of it.
                time_t lo = prev, hi = t;
                while (hi - lo > 1) {
                    time_t mid = lo + (hi - lo) / 2;
                    struct tm m;
                    localtime_r(&mid, &m);
                    (m.tm_gmtoff == prev_tm.tm_gmtoff ? lo : hi) = mid;
                }
                for (time_t s = hi - dense_reach; s <= hi + dense_reach; s += dense_step) compare(s);
                // The days around it, where the change lies within the search's reach.
                for (time_t s = hi - near_reach; s <= hi + near_reach; s += near_step) compare(s);
            }
            if (HasFatalFailure()) return;
            prev = t;
            prev_tm = cur;
        }
        EXPECT_GT(compared, 15000);
    }
    if (zones == 0) GTEST_SKIP() << "no zone data on this host";
}

// ---- Time vectors -------------------------------------------------------------------------

TEST_F(ZoneTest, TimeVectorFromSeconds) {
    USE_ZONE("America/St_Johns");
    time_vector tv{};
    tv.zone = 77;
    tv.zoneexp = true;
    tv.valid = 5;
    shortinitstrings(&tv.zonetext, "XYZ");
    os_system_time t = 739325948; // 1993-06-05 21:49:08 NDT
    ASSERT_EQ(os_time_to_time_vector(&t, &tv, false), 1);
    EXPECT_EQ(tv.valid, 0);
    EXPECT_EQ(tv.hundredths, 100);
    EXPECT_EQ(tv.year, 1993);
    EXPECT_EQ(tv.month, 6);
    EXPECT_EQ(tv.day, 5);
    EXPECT_EQ(tv.hour, 21);
    EXPECT_EQ(tv.minute, 49);
    EXPECT_EQ(tv.second, 8);
    EXPECT_EQ(tv.zone, 77);
    EXPECT_TRUE(tv.zoneexp);
    EXPECT_EQ(std::string(tv.zonetext.body, 3), "XYZ");

    os_system_time before = os_get_time_since_epoch();
    os_system_time now = 0;
    ASSERT_EQ(os_time_to_time_vector(&now, &tv, true), 1);
    EXPECT_GE(now, before);
    EXPECT_LE(now, os_get_time_since_epoch());
    EXPECT_LT(tv.hundredths, 100);
    EXPECT_EQ(os_time_to_time_vector(nullptr, &tv, false), 0);
}

TEST_F(ZoneTest, TimeVectorToSecondsAndQueueForm) {
    USE_ZONE("UTC");
    time_vector tv{};
    tv.year = 1993;
    tv.month = 6;
    tv.day = 5;
    tv.hour = 21;
    tv.minute = 49;
    tv.second = 8;
    os_system_time t = 0;
    ASSERT_EQ(os_time_vector_to_time(&tv, &t), 1);
    EXPECT_EQ(t, june_1993_utc);
    os_deliver_start_time_type s;
    ASSERT_EQ(os_time_vector_to_timestr(&tv, &s), 1);
    EXPECT_EQ(std::string(s, 23), " 5-Jun-1993 21:49:08.00");

    // The zone is taken off the minute: 21:49:08 at +0530 is 16:19:08 here.
    tv.zone = 330;
    ASSERT_EQ(os_time_vector_to_time(&tv, &t), 1);
    EXPECT_EQ(t, 739297148u);
    tv.zone = -210; // crosses midnight
    ASSERT_EQ(os_time_vector_to_time(&tv, &t), 1);
    EXPECT_EQ(t, june_1993_utc + 210 * 60);
    tv.zone = 0;
    tv.second = 61; // read as 0
    ASSERT_EQ(os_time_vector_to_time(&tv, &t), 1);
    EXPECT_EQ(t, june_1993_utc - 8);
    tv.second = 0;
    tv.year = 2200; // does not fit
    EXPECT_EQ(os_time_vector_to_time(&tv, &t), 0);
    EXPECT_EQ(t, failed_time);
    std::memset(s, '#', sizeof s);
    EXPECT_EQ(os_time_vector_to_timestr(&tv, &s), 0);
    EXPECT_EQ(std::string(s, 23), std::string(23, '#'));
}

// ---- Months, clock, current-time texts ----------------------------------------------------

TEST(OsTimeMonth, ThreeLettersEitherCase) {
    const char *names[] = {"jan", "FEB", "Mar", "apR", "mAy", "JUN",
                           "jul", "Aug", "sep", "Oct", "nov", "DEC"};
    for (int m = 0; m < 12; ++m) EXPECT_EQ(os_get_month(names[m]), m + 1) << names[m];
    EXPECT_EQ(os_get_month("September"), 9);
    EXPECT_EQ(os_get_month("SePtember"), 9);
    EXPECT_EQ(os_get_month("Sex"), -1);
    EXPECT_EQ(os_get_month("Se"), -1);
    EXPECT_EQ(os_get_month(""), -1);
    EXPECT_EQ(os_get_month("???"), -1);
    EXPECT_EQ(os_get_month(nullptr), -1);
    EXPECT_STREQ(os_months[12], "???");
}

TEST(OsTimeClock, CurrentAndFuture) {
    os_system_time before = os_get_time_since_epoch();
    os_system_time now = 0, future = 0;
    EXPECT_EQ(os_current_time(&now), 1);
    EXPECT_EQ(os_future_time(&future), 1);
    os_system_time after = os_get_time_since_epoch();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    EXPECT_GE(future, before + 86400);
    EXPECT_LE(future, after + 86400);

    EXPECT_EQ(os_time_to_time_t(nullptr), 0);
    os_system_time x = 4000000000u;
    EXPECT_EQ(os_time_to_time_t(&x), static_cast<time_t>(4000000000LL));
    os_time_t_to_time(12345, &x);
    EXPECT_EQ(x, 12345u);
    os_time_t_to_time(1, nullptr);

    time_t t = june_1993_utc;
    struct tm tm {};
    EXPECT_EQ(os_time_t_to_tm(&t, &tm, true), 0);
    EXPECT_EQ(tm.tm_hour, 21);
    EXPECT_EQ(os_time_t_to_tm(nullptr, &tm, true), -1);
    EXPECT_EQ(os_time_t_to_tm(&t, nullptr, false), -1);
}

// Formats the current local time with strftime.
std::string strf(time_t t, const char *fmt) {
    struct tm lt;
    localtime_r(&t, &lt);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, fmt, &lt);
    return std::string(buf, n);
}

TEST_F(ZoneTest, ShortFormsOfTheCurrentTime) {
    USE_ZONE("America/St_Johns");
    for (int attempt = 0; attempt < 5; ++attempt) {
        time_t before = os_get_time_since_epoch();
        char d1[12], d2[12], tm8[9], bounds[13];
        std::memset(d1, '#', sizeof d1);
        std::memset(d2, '#', sizeof d2);
        std::memset(tm8, '#', sizeof tm8);
        std::memset(bounds, '#', sizeof bounds);
        ASSERT_EQ(os_date(d1, true), 1);
        ASSERT_EQ(os_date(d2, false), 1);
        ASSERT_EQ(os_time(tm8), 1);
        os_start_log_time(bounds);
        os_end_log_time(bounds);
        vstring ct{};
        os_unix_ctime(&ct);
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        os_write_datetime(f, false);
        os_write_datetime(f, true);
        time_t after = os_get_time_since_epoch();
        if (before != after) {
            fclose(f);
            continue;
        }
        EXPECT_EQ(std::string(d1, 12), strf(before, "%e-%b-%Y") + "#");
        EXPECT_EQ(std::string(d2, 11), strf(before, "%d-%m-%Y") + std::string(1, '\0'));
        EXPECT_EQ(std::string(tm8, 9), strf(before, "%H:%M:%S") + "#");
        EXPECT_EQ(std::string(bounds, 13), strf(before, "%H%M%S%H%M%S") + "#");
        char cbuf[32];
        ASSERT_NE(ctime_r(&before, cbuf), nullptr);
        EXPECT_EQ(text_of(ct), std::string(cbuf, 24));

        rewind(f);
        char line[128] = {};
        size_t n = fread(line, 1, sizeof line - 1, f);
        fclose(f);
        std::string out(line, n);
        std::string full = strf(before, "%e-%b-%Y %H:%M:%S.");
        std::string timeonly = strf(before, "%H:%M:%S.");
        ASSERT_EQ(out.size(), full.size() + 4 + timeonly.size() + 4) << out;
        EXPECT_EQ(out.substr(0, full.size()), full);
        EXPECT_EQ(out.substr(full.size() + 2, 2), ": ");
        EXPECT_EQ(out.substr(full.size() + 4, timeonly.size()), timeonly);
        EXPECT_EQ(out.substr(out.size() - 2), ": ");
        return;
    }
    FAIL() << "the clock never held still for a second";
}

} // namespace
