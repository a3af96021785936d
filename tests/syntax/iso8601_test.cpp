// ISO 8601 basic date-times and periods, date arithmetic and recurrence rules. Expected values
// are hand computations from the calendar (and RFC 5545's period examples).
#include "syntax/iso8601.h"

#include "datetime_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace dt_test;

namespace {

struct iso_case {
    const char *text;
    bool ok;
    const char *fields; // when ok
};

// The February rows pin the leap year rule: 2000 divides by 400 and has a 29 February, 1900
// divides by 100 but not by 400 and has none. Blanks around the text and a missing T are accepted,
// whereas a second Z or a sign in place of a digit is not.
TEST(Iso8601DateTime, ReadsTheBasicFormsInUtc) {
    const iso_case cases[] = {
        {"20041231T235959Z", true, "2004-12-31 23:59:59"},
        {"20041231235959Z", true, "2004-12-31 23:59:59"},
        {"20040229T000000Z", true, "2004-02-29 00:00:00"},
        {" 20000229T120000Z ", true, "2000-02-29 12:00:00"},
        {"20050229T000000Z", false, nullptr},
        {"19000229T000000Z", false, nullptr},
        {"20040101T240000Z", false, nullptr},
        {"20040101T236000Z", false, nullptr},
        {"20040101T235960Z", false, nullptr},
        {"20041301T000000Z", false, nullptr},
        {"20040100T000000Z", false, nullptr},
        {"00000101T000000Z", false, nullptr},
        {"20041231T235959ZZ", false, nullptr},
        {"20041231T235959X", false, nullptr},
        {"20041231T23595", false, nullptr},
        {"2004123AT235959Z", false, nullptr},
        {"20041231T2359+9Z", false, nullptr},
        {"", false, nullptr},
        {"T", false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        vstring s = vs(c.text);
        time_vector t{};
        t.hundredths = 7;
        EXPECT_EQ(he_decode_iso_8601(&t, &s, 0), c.ok);
        EXPECT_EQ(t.valid, c.ok ? HE_VALID : HE_INVALID);
        if (!c.ok) continue;
        EXPECT_EQ(fields(t), c.fields);
        EXPECT_EQ(t.zone, 0);
        EXPECT_TRUE(t.zoneexp);
        EXPECT_FALSE(t.wdayexp);
        EXPECT_EQ(str(t.zonetext), "GMT");
        EXPECT_EQ(t.hundredths, 7) << "hundredths are not touched";
    }
}

TEST(Iso8601DateTime, LocalFormTakesTheZoneInForceThen) {
    // In this POSIX zone string CET is one hour ahead of UTC, and summer time runs from the last
    // Sunday in March at 02:00 to the last Sunday in October at 03:00. In 2004 those are 28 March
    // and 31 October, so the two 04:00 rows fall just after a change and must already show the new
    // offset, in minutes east of UTC.
    scoped_tz zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct {
        const char *text;
        int zone;
        const char *name;
    } cases[] = {
        {"20040701T120000", 120, "CEST"},
        {"20040115T120000", 60, "CET"},
        {"20041031T040000", 60, "CET"},
        {"20040328T040000", 120, "CEST"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        vstring s = vs(c.text);
        time_vector t{};
        ASSERT_TRUE(he_decode_iso_8601(&t, &s, 0));
        EXPECT_TRUE(t.zoneexp);
        EXPECT_EQ(t.zone, c.zone);
        EXPECT_EQ(str(t.zonetext), c.name);
    }
}

TEST(Iso8601DateTime, WritesInUtc) {
    vstring out = vs("until ");
    // 00:30 at 60 minutes east of UTC is 23:30 the day before, so the shift also moves the month
    // and the year. The encoder appends, which is why the word already in the string stays and the
    // length is reset before the next use.
    time_vector t = tv(2004, 1, 1, 0, 30, 0, 60);
    ASSERT_TRUE(he_encode_iso_8601(&out, &t));
    EXPECT_EQ(str(out), "until 20031231T233000Z");

    out.length = 0;
    // HE_NO_SECONDS is written as 00, so the text reads back as 23:59:00 and the marker itself is
    // lost.
    t = tv(2004, 12, 31, 23, 59, HE_NO_SECONDS);
    ASSERT_TRUE(he_encode_iso_8601(&out, &t));
    EXPECT_EQ(str(out), "20041231T235900Z");

    // Writing and reading back give the same moment.
    time_vector back{};
    vstring copy = out;
    ASSERT_TRUE(he_decode_iso_8601(&back, &copy, 0));
    EXPECT_EQ(fields(back), "2004-12-31 23:59:00");

    // The encoder also checks the moment after its shift to UTC: in the last row each field is in
    // range, but 00:30 on 1 January of year 1, less 60 minutes, falls in year 0. A refusal must
    // leave the output string untouched.
    const time_vector bad[] = {tv(0, 1, 1), tv(10000, 1, 1), tv(2004, 13, 1), tv(2004, 1, 0),
                               tv(2004, 1, 1, 24), tv(2004, 1, 1, 0, 60), tv(2004, 1, 1, 0, 0, 62),
                               tv(1, 1, 1, 0, 30, 0, 60)};
    for (const auto &b : bad) {
        SCOPED_TRACE(fields(b));
        vstring keep = vs("kept");
        EXPECT_FALSE(he_encode_iso_8601(&keep, &b));
        EXPECT_EQ(str(keep), "kept");
    }
}

struct period_case {
    const char *text;
    bool ok;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
};

// Decoding carries clock units upwards as far as days and no further, since a month has no fixed
// length. PT3725S is 3600 + 120 + 5 seconds, so 1 hour, 2 minutes and 5 seconds. In PT23H59M61S
// the 61 seconds give one more minute, which fills the hour and then the day, leaving 1 day and 1
// second.
TEST(Iso8601Period, Reads) {
    // The day field ends at 65535. P65535D just fits, P9363W would be 9363 * 7 = 65541 days, and
    // P65535DT24H fails on the carry although its day number is in range. The numbers of a refused
    // row default to 0 and are not compared.
    const period_case cases[] = {
        {"P1Y2M3DT4H5M6S", true, 1, 2, 3, 4, 5, 6},
        {"p1y2m3dt4h5m6s", true, 1, 2, 3, 4, 5, 6},
        {"PT36H", true, 0, 0, 1, 12, 0, 0},
        {"P2W", true, 0, 0, 14, 0, 0, 0},
        {"P15DT5H0M20S", true, 0, 0, 15, 5, 0, 20},
        {"P7W", true, 0, 0, 49, 0, 0, 0},
        {"P1D2M", true, 0, 0, 1, 0, 0, 0},
        {"PT90M", true, 0, 0, 0, 1, 30, 0},
        {"PT3725S", true, 0, 0, 0, 1, 2, 5},
        {"PT23H59M61S", true, 0, 0, 1, 0, 0, 1},
        {"PT0S", true, 0, 0, 0, 0, 0, 0},
        {"P65535D", true, 0, 0, 65535, 0, 0, 0},
        {"P", false},
        {"P1DT", false},
        {"P1W2D", false},
        {"PT1D", false},
        {"P1", false},
        {"1D", false},
        {"P-1D", false},
        {"P1Y1Y", false},
        {"P1H", false},
        {"PT1S1H", false},
        {"P1M1Y", false},
        {"P65536D", false},
        {"P9363W", false},
        {"P65535DT24H", false},
        {"P1X", false},
        {"P1DTT1H", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        vstring s = vs(c.text);
        // The record starts full of nines, so a part that the text does not name must have been
        // set to 0 by the decoder.
        time_vector t = tv(1999, 9, 9, 9, 9, 9, 99);
        EXPECT_EQ(he_decode_iso_8601p(&t, &s), c.ok);
        EXPECT_EQ(t.valid, c.ok ? HE_VALID : HE_INVALID);
        if (!c.ok) continue;
        EXPECT_EQ(t.year, c.y);
        EXPECT_EQ(t.month, c.mo);
        EXPECT_EQ(t.day, c.d);
        EXPECT_EQ(t.hour, c.h);
        EXPECT_EQ(t.minute, c.mi);
        EXPECT_EQ(t.second, c.s);
        EXPECT_EQ(t.hundredths, 0);
        EXPECT_EQ(t.zone, 0);
        EXPECT_EQ(t.zonetext.length, 0);
    }
}

// Unlike he_encode_iso_8601, this encoder replaces what the string held. Parts that are 0 are left
// out, and if all are 0 it writes PT0S, because a lone P would not read back.
TEST(Iso8601Period, WritesAndReadsBack) {
    struct {
        time_vector t;
        const char *text;
    } cases[] = {
        {tv(0, 0, 0), "PT0S"},
        {tv(0, 0, 1), "P1D"},
        {tv(0, 0, 0, 1, 30), "PT1H30M"},
        {tv(1, 2, 3, 4, 5, 6), "P1Y2M3DT4H5M6S"},
        {tv(0, 0, 14), "P14D"},
        {tv(0, 0, 0, 0, 0, 45), "PT45S"},
        {tv(0, 3, 0, 0, 7), "P3MT7M"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        vstring out = vs("old text");
        he_encode_iso_8601p(&out, &c.t);
        EXPECT_EQ(str(out), c.text);
        time_vector back{};
        ASSERT_TRUE(he_decode_iso_8601p(&back, &out));
        EXPECT_EQ(fields(back), fields(c.t));
    }
}

// Months are added first, and a day past the end of the new month runs on into the next instead of
// being cut back: 31 January plus P1M is 31 February, which is 3 March in 2005 (31 - 28) and 2
// March in 2004 (31 - 29).
TEST(Iso8601Arithmetic, AddsPeriods) {
    struct {
        time_vector t;
        const char *period;
        const char *result;
    } cases[] = {
        {tv(2005, 1, 31, 10, 0, 0), "P1M", "2005-03-03 10:00:00"},
        {tv(2004, 1, 31, 10, 0, 0), "P1M", "2004-03-02 10:00:00"},
        {tv(2004, 12, 31, 23, 59, 30), "PT45S", "2005-01-01 00:00:15"},
        {tv(2004, 11, 15), "P1Y2M", "2006-01-15 00:00:00"},
        {tv(2004, 2, 28, 12), "PT36H", "2004-03-01 00:00:00"},
        {tv(2004, 1, 1, 0, 0, HE_NO_SECONDS), "PT1S", "2004-01-01 00:01:00"},
        {tv(2004, 1, 1), "P2W", "2004-01-15 00:00:00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.period);
        vstring p = vs(c.period);
        time_vector o{};
        ASSERT_TRUE(he_decode_iso_8601p(&o, &p));
        // The sum is stored in t itself, so the table row is copied first.
        time_vector t = c.t;
        he_offset_datetime(&t, &o);
        EXPECT_EQ(fields(t), c.result);
        EXPECT_EQ(t.valid, HE_VALID);
    }
}

TEST(Iso8601Arithmetic, LeavesInvalidInputsAndRefusesYearsPast9999) {
    vstring p = vs("P1D");
    time_vector o{};
    ASSERT_TRUE(he_decode_iso_8601p(&o, &p));
    time_vector t = tv(2004, 1, 1);
    t.valid = HE_INVALID;
    he_offset_datetime(&t, &o);
    EXPECT_EQ(fields(t), "2004-01-01 00:00:00");

    // 2004 + 9000 is 11004, beyond four digits. The time is marked invalid while its year keeps
    // the old value, so a caller has to look at valid to learn of the failure.
    p = vs("P9000Y");
    ASSERT_TRUE(he_decode_iso_8601p(&o, &p));
    t = tv(2004, 1, 1);
    he_offset_datetime(&t, &o);
    EXPECT_EQ(t.valid, HE_INVALID);
    EXPECT_EQ(t.year, 2004) << "an unrepresentable year is not stored";
}

// The zone takes no part: 10:00 at +60 and 10:00 at -300 minutes are six hours apart as moments,
// yet compare as equal. A time without seconds counts as second 0.
TEST(Iso8601Arithmetic, ComparesClockFieldsOnly) {
    struct {
        time_vector a, b;
        int want;
    } cases[] = {
        {tv(2004, 1, 1), tv(2004, 1, 1), 0},
        {tv(2003, 12, 31), tv(2004, 1, 1), -1},
        {tv(2004, 2, 1), tv(2004, 1, 31), 1},
        {tv(2004, 1, 1, 10, 0, HE_NO_SECONDS), tv(2004, 1, 1, 10, 0, 0), 0},
        {tv(2004, 1, 1, 10, 0, 0, 60), tv(2004, 1, 1, 10, 0, 0, -300), 0},
        {tv(2004, 1, 1, 10, 0, 1), tv(2004, 1, 1, 10, 0, 0), 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(he_compare_datetime(&c.a, &c.b), c.want) << fields(c.a) << " " << fields(c.b);
        EXPECT_EQ(he_compare_datetime(&c.b, &c.a), -c.want);
    }
}

// ---- Recurrence rules ----------------------------------------------------------------------

he_recurrence decode(const char *text, bool *ok) {
    // The record is returned even when the text was refused, so that a test can look at its type.
    he_recurrence r{};
    vstring s = vs(text);
    *ok = he_decode_recurrence(&r, &s, 0);
    return r;
}

TEST(Recurrence, ReadsAndWritesBackUnchanged) {
    const char *rules[] = {"W1 MO WE #10", "D2 #0", "YM1 1 7 20051231T000000Z", "MI15 #3",
                           "H6 #0", "MD1 #2", "MP3 #0", "YD2 1 60 365 #0", "W2 SU #0",
                           "W1 #4"};
    for (const char *text : rules) {
        SCOPED_TRACE(text);
        bool ok = false;
        he_recurrence r = decode(text, &ok);
        ASSERT_TRUE(ok);
        vstring out = vs("");
        ASSERT_TRUE(he_encode_recurrence(&out, &r));
        EXPECT_EQ(str(out), text);
    }
}

TEST(Recurrence, ReadsFieldsOfAWeeklyRule) {
    bool ok = false;
    // Weekdays are numbered from Monday as 0, so MO and WE set members 0 and 2. HE_RECUR_WEEK_MARK
    // is a further member of the set that says days were listed at all.
    he_recurrence r = decode("w1 mo We #10", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(r.rtype, he_recur_weekly);
    EXPECT_EQ(r.rinterval, 1);
    EXPECT_TRUE(he_recur_has(r.rset, 0));
    EXPECT_TRUE(he_recur_has(r.rset, 2));
    EXPECT_TRUE(he_recur_has(r.rset, HE_RECUR_WEEK_MARK));
    EXPECT_FALSE(he_recur_has(r.rset, 1));
    EXPECT_EQ(r.rtermination.ttype, he_recur_term_count);
    EXPECT_EQ(r.rtermination.tcount, 10);

    r = decode("YM1 1 7 20051231T000000Z", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(r.rtype, he_recur_yearly);
    EXPECT_EQ(r.rday, 0);
    EXPECT_TRUE(he_recur_has(r.rset, HE_RECUR_YEAR_MARK));
    EXPECT_EQ(r.rtermination.ttype, he_recur_term_until);
    EXPECT_EQ(fields(r.rtermination.tuntil), "2005-12-31 00:00:00");

    r = decode("D2", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(r.rtermination.ttype, he_recur_term_none);
}

// The interval has to be a plain number of at least 1. Listed months end at 12 and days of the
// year at 365, and a day may not repeat. A rule takes one end, either a count or a date.
TEST(Recurrence, RefusesMalformedRules) {
    const char *rules[] = {"YD1 0", "YM1 13", "YD1 366", "YD1 5 5", "W1 MO FOO", "X1", "W", "W0",
                           "D", "D-1", "D+1", "D1x", "M1", "D2 #", "D2 #x", "D2 #-1",
                           "D2 #10 #3", "D2 20051231T000000Z #3", "MD1 5", ""};
    for (const char *text : rules) {
        SCOPED_TRACE(text);
        bool ok = true;
        he_recurrence r = decode(text, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(r.rtype, he_recur_never);
    }
    he_recurrence never{};
    vstring out = vs("kept");
    EXPECT_FALSE(he_encode_recurrence(&out, &never));
    EXPECT_EQ(str(out), "kept");
}

struct next_case {
    const char *rule;
    time_vector base, after;
    bool result;
    const char *answer;
};

// The answer has to be later than after, not equal to it, unless the base itself is later and is
// the answer. D2 from 1 January runs 1, 3, 5, 7; the 5th at 10:00 is before 12:00, so the 7th is
// found, occurrence number four. #4 allows it, while #3 gives false with the date still filled in,
// and #0 sets no limit.
TEST(Recurrence, NextOccurrence) {
    // Day 61 is 1 March in 2004 (31 + 29 + 1) but 2 March in 2005, because the rule keeps the
    // number and not the date. H5 counts on across midnight: 10:00, 15:00, 20:00, 01:00, 06:00.
    const next_case cases[] = {
        // Daily, interval 2: the fourth occurrence is 7 January.
        {"D2 #0", tv(2004, 1, 1, 10), tv(2004, 1, 5, 12), true, "2004-01-07 10:00:00"},
        {"D2 #4", tv(2004, 1, 1, 10), tv(2004, 1, 5, 12), true, "2004-01-07 10:00:00"},
        {"D2 #3", tv(2004, 1, 1, 10), tv(2004, 1, 5, 12), false, "2004-01-07 10:00:00"},
        {"D2 20040106T000000Z", tv(2004, 1, 1, 10), tv(2004, 1, 5, 12), false,
         "2004-01-07 10:00:00"},
        {"D1 #0", tv(2004, 1, 5, 10), tv(2004, 1, 1, 12), true, "2004-01-05 10:00:00"},
        // Weekly on Monday and Friday from Monday 5 January 2004.
        {"W1 MO FR #0", tv(2004, 1, 5, 9), tv(2004, 1, 9, 8), true, "2004-01-09 09:00:00"},
        {"W1 MO FR #0", tv(2004, 1, 5, 9), tv(2004, 1, 9, 9), true, "2004-01-12 09:00:00"},
        {"W2 MO #0", tv(2004, 1, 5, 9), tv(2004, 1, 6, 9), true, "2004-01-19 09:00:00"},
        {"W1 #0", tv(2004, 1, 7, 9), tv(2004, 1, 20, 9), true, "2004-01-21 09:00:00"},
        // Yearly by day without a list: the base's day of the year (61).
        {"YD1 #0", tv(2004, 3, 1, 8), tv(2004, 7, 1, 8), true, "2005-03-02 08:00:00"},
        {"YD1 1 #0", tv(2004, 3, 1, 8), tv(2004, 7, 1, 8), true, "2005-01-01 08:00:00"},
        // Minutely and hourly work in whole units.
        {"MI15 #0", tv(2004, 1, 1, 10), tv(2004, 1, 1, 10, 31), true, "2004-01-01 10:45:00"},
        {"MI15 #0", tv(2004, 1, 1, 10), tv(2004, 1, 1, 23, 50), true, "2004-01-02 00:00:00"},
        {"H5 #0", tv(2004, 1, 1, 10), tv(2004, 1, 2, 1, 30), true, "2004-01-02 06:00:00"},
        // Monthly rules give the base.
        {"MD1 #0", tv(2004, 1, 1, 10), tv(2004, 5, 1), true, "2004-01-01 10:00:00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " after " + fields(c.after));
        bool ok = false;
        he_recurrence r = decode(c.rule, &ok);
        ASSERT_TRUE(ok);
        time_vector o{};
        EXPECT_EQ(he_next_occurrence(&r, &c.base, &c.after, &o), c.result);
        EXPECT_EQ(fields(o), c.answer);
    }
}

// The call writes to the rule itself: the day taken from the base stays in rset, so a rule used
// again with another base is no longer the one that was decoded.
TEST(Recurrence, NextOccurrenceAddsTheBasesDayToARuleWithoutOne) {
    bool ok = false;
    he_recurrence r = decode("YD1 #0", &ok);
    ASSERT_TRUE(ok);
    time_vector base = tv(2004, 3, 1), after = tv(2004, 7, 1), o{};
    ASSERT_TRUE(he_next_occurrence(&r, &base, &after, &o));
    EXPECT_TRUE(he_recur_has(r.rset, 61));

    r = decode("W1 #0", &ok);
    base = tv(2004, 1, 7); // a Wednesday
    ASSERT_TRUE(he_next_occurrence(&r, &base, &after, &o));
    EXPECT_TRUE(he_recur_has(r.rset, 2));
}

TEST(Recurrence, HandBuiltRulesThatCannotRecurGiveFalse) {
    time_vector base = tv(2004, 1, 1, 10), after = tv(2004, 6, 1), o{};
    for (auto type : {he_recur_minutely, he_recur_hourly, he_recur_daily, he_recur_weekly,
                      he_recur_yearly}) {
        // An interval of 0 would not move past after and a negative one would walk away from it,
        // so the function must answer false instead of stepping on.
        for (int32_t interval : {0, -3}) {
            he_recurrence r{};
            r.rtype = type;
            r.rday = 1;
            r.rinterval = interval;
            EXPECT_FALSE(he_next_occurrence(&r, &base, &after, &o)) << type << " " << interval;
        }
    }
    // Days were marked present, but none is in the set.
    he_recurrence weekly{};
    // With the mark set the base's weekday is not added, so no date can match and the search has
    // to give up by itself.
    weekly.rtype = he_recur_weekly;
    weekly.rinterval = 1;
    he_recur_add(weekly.rset, HE_RECUR_WEEK_MARK);
    EXPECT_FALSE(he_next_occurrence(&weekly, &base, &after, &o));
    he_recurrence yearly{};
    yearly.rtype = he_recur_yearly;
    yearly.rday = 1;
    yearly.rinterval = 1;
    he_recur_add(yearly.rset, HE_RECUR_YEAR_MARK);
    he_recur_add(yearly.rset, 400);
    EXPECT_FALSE(he_next_occurrence(&yearly, &base, &after, &o));
    // A huge interval runs past year 9999 instead of wrapping the year.
    he_recurrence daily{};
    daily.rtype = he_recur_daily;
    // That many days are more than five million years, so a single step from 2004 already leaves
    // the calendar range.
    daily.rinterval = 2147483647;
    EXPECT_FALSE(he_next_occurrence(&daily, &base, &after, &o));
}

} // namespace
