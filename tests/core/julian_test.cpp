// Julian day numbers: fixed dates from independent sources and day-by-day sweeps against glibc.
#include "core/julian.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>

namespace {

struct Date {
    int32_t year, month, day, jdn;
};

// Gregorian dates: Python's date(y, m, d).toordinal() + 1721425.
constexpr Date gregorian[] = {
    {1582, 10, 15, 2299161}, {1582, 12, 31, 2299238}, {1600, 2, 29, 2305507},
    {1600, 3, 1, 2305508},   {1700, 2, 28, 2342031},  {1700, 3, 1, 2342032},
    {1858, 11, 17, 2400001}, {1900, 2, 28, 2415079},  {1900, 3, 1, 2415080},
    {1970, 1, 1, 2440588},   {1999, 12, 31, 2451544}, {2000, 1, 1, 2451545},
    {2000, 2, 29, 2451604},  {2000, 3, 1, 2451605},   {2024, 2, 29, 2460370},
    {2038, 1, 19, 2465443},  {2100, 2, 28, 2488128},  {2100, 3, 1, 2488129},
    {2400, 2, 29, 2597701},  {9999, 12, 31, 5373484},
};

// Julian-calendar dates before the switch, from the integer formula
// 367Y - 7(Y + 5001 + (M - 9)/7)/4 + 275M/9 + D + 1729777.
constexpr Date julian[] = {
    {1, 1, 1, 1721424},     {500, 2, 29, 1903742},  {1000, 7, 4, 2086493},  {1300, 3, 1, 2195943},
    {1500, 2, 29, 2268992}, {1582, 2, 28, 2298942}, {1582, 10, 4, 2299160},
};

TEST(Julian, DayNumbers) {
    for (const Date &d : gregorian)
        EXPECT_EQ(util_julday(d.year, d.month, d.day), d.jdn) << d.year << "-" << d.month;
    for (const Date &d : julian)
        EXPECT_EQ(util_julday(d.year, d.month, d.day), d.jdn) << d.year << "-" << d.month;
    // 4 and 15 October 1582 are consecutive days.
    EXPECT_EQ(util_julday(1582, 10, 15) - util_julday(1582, 10, 4), 1);
}

TEST(Julian, DatesAreGregorian) {
    // Python's date.fromordinal(j - 1721425); before 1582 the proleptic Gregorian date.
    constexpr Date cases[] = {
        {1, 1, 1, 1721426},    {1582, 10, 14, 2299160}, {1582, 10, 15, 2299161},
        {763, 9, 18, 2000000}, {216, 2, 18, 1800000},   {1970, 1, 1, 2440588},
        {2000, 1, 1, 2451545}, {2023, 2, 24, 2460000},  {9999, 12, 31, 5373484},
    };
    for (const Date &c : cases) {
        time_vector tv;
        std::memset(&tv, 0xA5, sizeof tv);
        util_juldate(c.jdn, &tv);
        EXPECT_EQ(tv.year, c.year) << c.jdn;
        EXPECT_EQ(tv.month, c.month) << c.jdn;
        EXPECT_EQ(tv.day, c.day) << c.jdn;
        // The other fields are left alone.
        EXPECT_EQ(tv.hour, 0xA5A5);
        EXPECT_EQ(tv.hundredths, 0xA5A5);
        EXPECT_EQ(tv.valid, static_cast<int32_t>(0xA5A5A5A5));
    }
}

// Every day from 1 January 1 AD to 31 December 2500, as glibc's gmtime_r names it: the day
// number is days since 1970 + 2440588; from 15 October 1582 on util_julday agrees too.
TEST(Julian, SweepAgainstGlibc) {
    std::tm first{};
    first.tm_year = 1 - 1900;
    first.tm_mon = 0;
    first.tm_mday = 1;
    std::tm last = first;
    last.tm_year = 2500 - 1900;
    last.tm_mon = 11;
    last.tm_mday = 31;
    const time_t t0 = timegm(&first), t1 = timegm(&last);
    ASSERT_EQ(t0 % 86400, 0);
    int bad_date = 0, bad_day = 0;
    for (time_t t = t0; t <= t1; t += 86400) {
        std::tm tm{};
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);
        const int32_t year = tm.tm_year + 1900, month = tm.tm_mon + 1, day = tm.tm_mday;
        const int32_t jdn = static_cast<int32_t>(t / 86400 + 2440588);
        time_vector tv{};
        util_juldate(jdn, &tv);
        if (tv.year != year || tv.month != month || tv.day != day) {
            if (++bad_date < 5) ADD_FAILURE() << "juldate " << jdn;
        }
        if (jdn >= 2299161 && util_julday(year, month, day) != jdn) {
            if (++bad_day < 5) ADD_FAILURE() << "julday " << year << "-" << month << "-" << day;
        }
    }
    EXPECT_EQ(bad_date, 0);
    EXPECT_EQ(bad_day, 0);
}

TEST(Julian, ArgumentsOutsideTheCalendarFollowTheFormula) {
    // Days past a month's end count on, one day each, up to the ends of 32 bits (where the
    // result wraps in 32 bits rather than overflowing).
    for (int32_t d : {INT32_MIN + 1, -1, 1, 40, INT32_MAX}) {
        const uint32_t later = static_cast<uint32_t>(util_julday(2000, 3, d));
        const uint32_t earlier = static_cast<uint32_t>(util_julday(2000, 3, d - 1));
        EXPECT_EQ(later - earlier, 1u) << d;
    }
    // Month numbers past 12 roll into the next year, far beyond the years glibc can check.
    for (int32_t y : {1583, 2000, 100000, 1000000}) {
        EXPECT_EQ(util_julday(y, 13, 1), util_julday(y + 1, 1, 1)) << y;
        EXPECT_EQ(util_julday(y, 14, 29), util_julday(y + 1, 2, 29)) << y;
    }
    // util_juldate writes only the date, and from 1 January 1 AD on a real month and day.
    for (int32_t j : {INT32_MIN, -1, 0, 1721426, 25000000, INT32_MAX}) {
        time_vector tv;
        std::memset(&tv, 0x5a, sizeof tv);
        time_vector before = tv;
        util_juldate(j, &tv);
        EXPECT_EQ(std::memcmp(&tv.hour, &before.hour,
                              sizeof tv - offsetof(time_vector, hour)),
                  0)
            << j;
        if (j >= 1721426) {
            EXPECT_GE(tv.month, 1) << j;
            EXPECT_LE(tv.month, 12) << j;
            EXPECT_GE(tv.day, 1) << j;
            EXPECT_LE(tv.day, 31) << j;
        }
    }
    time_vector first{};
    util_juldate(1721426, &first);
    EXPECT_EQ(first.year, 1);
    EXPECT_EQ(first.month, 1);
    EXPECT_EQ(first.day, 1);
}

} // namespace
