/* iso8601.cpp - ISO 8601 date-times and periods, date arithmetic, recurrence rules.
 *
 * Holds no state. Functions: see iso8601.h and recurrence.h.
 * Readers stop at the first error: date-times and periods with valid -1, rules with rtype
 * he_recur_never; fields set before the error keep their values. Writers restore the
 * output's length on failure.
 *
 * Period amounts are gathered in 64-bit integers and checked against the 16-bit fields before
 * they are stored. Recurrence arithmetic runs on Julian day numbers in 64 bits; an answer past
 * year 9999 is refused rather than wrapped into the 16-bit year.
 *
 * Traps: he_next_occurrence adds the base's weekday (weekly rules) or day of the year (yearly
 * rules by day) to the caller's rule when the rule names none, so one rule record must not be
 * evaluated on two threads at once. A rule that a caller builds by hand with an interval below
 * 1, or with a day list that names no day, gives false instead of dividing by zero or looking
 * for a day forever.
 */
#include "syntax/iso8601.h"

#include "core/blanks.h"
#include "core/julian.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "os/ostime.h"

#include <cstring>

namespace {

using orve::byte_set;
using orve::byte_set_of;

constexpr int32_t MAX_YEAR = 9999;
constexpr int64_t FIELD_MAX = 65535;
// Periods: the largest week count whose days still fit 32 bits.
constexpr int64_t MAX_WEEKS = 306783378;
// Julian day of 1 January 1970. The minutely branch of he_next_occurrence counts its minutes from
// here.
constexpr int64_t UNIX_EPOCH_JULIAN_DAY = 2440588;
// Lengths of the basic forms without the zone letter.
constexpr int32_t FORM_WITH_T = 15;
constexpr int32_t FORM_WITHOUT_T = 14;
constexpr int32_t ZONE_COMMENT_MAX = 40;
constexpr int32_t ZONE_WORD_MAX = 39;
// Highest day number the yearly reader, writer and search handle. The tables of a rule by month
// stop at YEAR_MONTHS instead.
constexpr int32_t YEAR_DAYS = 365;
constexpr int32_t YEAR_MONTHS = 12;

constexpr byte_set period_letters = byte_set_of("DdMmYyWwHhSs");
// An empty terminator set: with it the count after '#' has no closing character and must run to
// the end of its element.
constexpr byte_set no_terms{};

// The index is the Julian day number modulo 7, so Monday must stay first: day 2440588, a Thursday,
// leaves remainder 3, which is "TH". The same index is the member number in a weekly rule's set.
const char *const day_names[7] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

// Fills buf from the right, so short values get leading zeros (7 in width 2 gives "07") and digits
// beyond the width are dropped. Callers check the range first, and width must not exceed the 8
// bytes of buf.
void put_digits(vstring *s, int32_t v, int32_t width) {
    char buf[8];
    for (int32_t i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    orve::cs_append(s, buf, width);
}

// Division rounding towards minus infinity, where the built-in one rounds towards zero:
// floor_div(-1, 60) is -1, not 0. The remainder a - q * b then stays in 0..b-1 for a positive b,
// which the splits into minutes, hours and months rely on.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int64_t julian(const time_vector *t) {
    return util_julday(t->year, t->month, t->day);
}

// The Julian day of 31 December 9999, the last date the fields can hold here.
int64_t last_julian_day() {
    return util_julday(MAX_YEAR, 12, 31);
}

// Sets o's date to Julian day j; false when j lies past year 9999 or before year 1.
bool set_date(time_vector *o, int64_t j) {
    if (j > last_julian_day() || j < util_julday(1, 1, 1)) return false;
    // The range test above has to come first: it keeps the cast to 32 bits from losing anything
    // and leaves o untouched on refusal.
    util_juldate(static_cast<int32_t>(j), o);
    return true;
}

// Time of day of a, compared with b: hour, minute, seconds (61 and above as 0), hundredths.
int32_t compare_time_of_day(const time_vector *a, const time_vector *b) {
    // Only 61 and above counts as no seconds; a leap second of 60 keeps its value and sorts after
    // 59.
    const int32_t av[] = {a->hour, a->minute, a->second >= HE_NO_SECONDS ? 0 : a->second,
                          a->hundredths % 100};
    const int32_t bv[] = {b->hour, b->minute, b->second >= HE_NO_SECONDS ? 0 : b->second,
                          b->hundredths % 100};
    for (int i = 0; i < 4; ++i)
        if (av[i] != bv[i]) return av[i] < bv[i] ? -1 : 1;
    return 0;
}

// A day j is the answer when it lies after s's day, or is s's day and b's time of day is
// later than s's.
bool accepts(int64_t j, int64_t js, const time_vector *b, const time_vector *s) {
    // Weekly and yearly occurrences all take the base's time of day, so on s's own day comparing
    // b's clock time with s's settles the matter.
    return j > js || (j == js && compare_time_of_day(b, s) > 0);
}

// Reads an unsigned decimal number that fills text[from..n) (no sign, no radix form), at
// least 1 digit, at most 2147483647.
bool read_unsigned(const char *text, int32_t from, int32_t n, int64_t *out) {
    if (from >= n) return false;
    int64_t v = 0;
    for (int32_t i = from; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
        // Testing after each digit keeps v far below the 64-bit limit however long the digit run
        // is, and lets callers cast the result to int32_t.
        if (v > 2147483647) return false;
    }
    *out = v;
    return true;
}

bool letter_is(char c, char upper) {
    return upper_case(static_cast<unsigned char>(c)) == static_cast<unsigned char>(upper);
}

// The blank-separated elements of a compressed text, as offsets and lengths.
constexpr int32_t MAX_ELEMENTS = 260;
// at[i] is a zero-based offset into the text that was split, so that text must outlive the use of
// the elements.
struct elements {
    int32_t count = 0;
    int32_t at[MAX_ELEMENTS];
    int32_t len[MAX_ELEMENTS];
};

void split(const vstring *text, elements *e) {
    int32_t i = 0;
    while (i < text->length && e->count < MAX_ELEMENTS) {
        while (i < text->length && text->body[i] == ' ') ++i;
        if (i >= text->length) break;
        int32_t start = i;
        while (i < text->length && text->body[i] != ' ') ++i;
        e->at[e->count] = start;
        e->len[e->count] = i - start;
        ++e->count;
    }
}

// Both bounds are included. A mark lying outside lo..hi is not counted.
int32_t count_members(const he_recurrence_set &s, int32_t lo, int32_t hi) {
    int32_t n = 0;
    for (int32_t i = lo; i <= hi; ++i) n += he_recur_has(s, i) ? 1 : 0;
    return n;
}

} // namespace

// ---- Date-times ----------------------------------------------------------------------------

bool he_encode_iso_8601(vstring *st, const time_vector *it) {
    // The text is appended to what st already holds; nothing before this length is touched.
    const int32_t entry = st->length;
    // The fields are checked as given and again after the move, which can carry the date
    // out of range (1 January of year 1 east of UTC).
    auto in_range = [](const time_vector &t) {
        return t.year >= 1 && t.year <= MAX_YEAR && t.month >= 1 && t.month <= 12 &&
               t.day >= 1 && t.day <= 31 && t.hour <= 23 && t.minute <= 59 &&
               t.second <= HE_NO_SECONDS;
    };
    // The move to UTC is made on a copy, so the caller's record keeps its local time and zone.
    time_vector t = *it;
    if (!in_range(t)) return false;
    he_shift_datetime(&t);
    if (!in_range(t)) {
        st->length = entry;
        return false;
    }
    put_digits(st, t.year, 4);
    put_digits(st, t.month, 2);
    put_digits(st, t.day, 2);
    catchar(st, 'T');
    put_digits(st, t.hour, 2);
    put_digits(st, t.minute, 2);
    // A time without seconds is written with "00", since the form has no way to leave them out; 60
    // is written as it is.
    put_digits(st, t.second >= HE_NO_SECONDS ? 0 : t.second, 2);
    catchar(st, 'Z');
    return true;
}

bool he_decode_iso_8601(time_vector *t, vstring *st, int32_t local_index) {
    // Works in place: the caller's string is changed even when the text is refused afterwards.
    compress_blanks(st, st);
    t->valid = HE_VALID;
    t->wdayexp = false;
    t->zone = 0;
    auto fail = [t]() {
        t->valid = HE_INVALID;
        return false;
    };
    const int32_t n = st->length;
    const char *p = st->body;
    // Position 8 follows the eight date digits. Only a capital 'T' selects the longer form; any
    // other character there is read as the first hour digit and must pass the digit test.
    const bool with_t = n >= 9 && p[8] == 'T';
    const int32_t form = with_t ? FORM_WITH_T : FORM_WITHOUT_T;
    // Accepts exactly 14 or 15 characters, or one more when that one is 'Z'. "20240305T070900Z"
    // has n 16 and form 15, so p[15] must be 'Z'; a text of 15 characters without 'T' must end in
    // 'Z' as well.
    if (n > form + 1 || n < form || (n == form + 1 && p[form] != 'Z')) return fail();
    const bool utc = n == form + 1;
    if (utc) {
        t->zoneexp = true;
        orve::cs_sets(&t->zonetext, "GMT");
    }

    // Field starts in the form with 'T'; without it the time fields begin one earlier.
    const int32_t shift = with_t ? 0 : 1;
    // Tests every character itself, so signs and blanks inside a field are refused. The length
    // test above guarantees that at + width stays inside the text.
    auto field = [&](int32_t at, int32_t width, int32_t *v) {
        int32_t x = 0;
        for (int32_t i = at; i < at + width; ++i) {
            if (p[i] < '0' || p[i] > '9') return false;
            x = x * 10 + (p[i] - '0');
        }
        *v = x;
        return true;
    };
    // Left without values: they are read only after all six calls of field have succeeded, because
    // the || chain stops at the first failure.
    int32_t year, month, day, hour, minute, second;
    if (!field(0, 4, &year) || !field(4, 2, &month) || !field(6, 2, &day) ||
        !field(9 - shift, 2, &hour) || !field(11 - shift, 2, &minute) ||
        !field(13 - shift, 2, &second))
        return fail();
    // The order matters: month is known to be 1..12 before he_days_in_month is asked. Unlike the
    // writer, the reader refuses second 60 and days the month does not have, such as 20230229.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > he_days_in_month(year, month) ||
        hour > 23 || minute > 59 || second > 59)
        return fail();
    // The date and time fields are stored only now, so a refused text leaves the old ones in place
    // beside valid HE_INVALID. The local zone lookup below needs them filled.
    t->year = static_cast<uint16_t>(year);
    t->month = static_cast<uint16_t>(month);
    t->day = static_cast<uint16_t>(day);
    t->hour = static_cast<uint16_t>(hour);
    t->minute = static_cast<uint16_t>(minute);
    t->second = static_cast<uint16_t>(second);
    if (utc) return true;

    // Local time: the zone in force at that clock time in the local zone.
    os_system_time when = 0;
    // A result of 0 means that the clock time could not be turned into a system time; the zone in
    // force now is used instead.
    if (os_time_vector_to_time(t, &when) == 0) os_current_time(&when);
    vstring zt, rest, comment;
    zt.length = 0;
    int32_t offset = 0;
    t->zoneexp = false;
    t->zonetext.length = 0;
    // The zone text is appended to zt, which is why its length was cleared. rest and comment are
    // filled only in this branch, and they are read below only when zoneexp became true here.
    if (os_cattimezone(&zt, &when, local_index, false) != 0) {
        extract_comments(&zt, &rest, &comment);
        t->zoneexp = he_decode_timezone(&rest, &offset);
    }
    if (t->zoneexp) {
        t->zone = static_cast<int16_t>(offset);
        unsigned char first = rest.length > 0 ? static_cast<unsigned char>(rest.body[0]) : 0;
        bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
        // The comment is preferred as the zone's name, then the zone word itself if it starts with
        // a letter. A purely numeric zone without a comment, such as +0100, leaves zonetext empty.
        if (comment.length >= 1 && comment.length <= ZONE_COMMENT_MAX)
            orve::cs_set(&t->zonetext, comment.body, comment.length);
        else if (rest.length >= 1 && rest.length <= ZONE_WORD_MAX && letter)
            orve::cs_set(&t->zonetext, rest.body, rest.length);
    } else {
        t->zone = 0;
    }
    return true;
}

// ---- Periods -------------------------------------------------------------------------------

void he_encode_iso_8601p(vstring *st, const time_vector *t) {
    // Unlike the date-time writer, this one replaces the text instead of appending to it.
    st->length = 0;
    catchar(st, 'P');
    auto amount = [st](int32_t v, char unit) {
        catunsigned(st, static_cast<uint32_t>(v), 10, 0);
        catchar(st, unit);
    };
    if (t->year != 0) amount(t->year, 'Y');
    if (t->month != 0) amount(t->month, 'M');
    if (t->day != 0) amount(t->day, 'D');
    // 'T' is needed before any time amount, and also when nothing has been written after 'P', so
    // that a period of zero does not end up as a bare "P".
    if (t->hour != 0 || t->minute != 0 || t->second != 0 || st->length == 1) catchar(st, 'T');
    if (t->hour != 0) amount(t->hour, 'H');
    if (t->minute != 0) amount(t->minute, 'M');
    // The second test holds only for the zero period, which has "PT" at this point and becomes
    // "PT0S". A period of one day is "P1D" here and gets no seconds.
    if (t->second != 0 || (st->length == 2 && st->body[1] == 'T')) amount(t->second, 'S');
}

namespace {
// The order of the values carries meaning: the reader compares states with < and >. Everything
// before aftertime still allows a 'T', and everything after aftermonth forbids a 'D', weeks
// included.
enum period_state {
    afternothing,
    afteryear,
    aftermonth,
    afterday,
    afterweek,
    aftertime,
    afterhour,
    afterminute,
    aftersecond
};
} // namespace

bool he_decode_iso_8601p(time_vector *t, vstring *st) {
    compress_blanks(st, st);
    // Cleared before parsing, while the amounts are gathered in locals and stored at the very end;
    // a refused period therefore reads as all zeros with valid HE_INVALID.
    t->year = t->month = t->day = t->hour = t->minute = t->second = t->hundredths = 0;
    t->zone = 0;
    t->zonetext.length = 0;
    t->zoneexp = false;
    t->wdayexp = false;
    auto fail = [t]() {
        t->valid = HE_INVALID;
        return false;
    };
    if (st->length < 1 || (st->body[0] != 'P' && st->body[0] != 'p')) return fail();

    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    period_state state = afternothing;
    // Positions count from 1, as getnum expects, so 2 is the character after 'P' and body[pos - 1]
    // is the current one.
    int32_t pos = 2;
    while (pos <= st->length) {
        char c = st->body[pos - 1];
        // One 'T' at most: a second one finds state at aftertime or later, falls through to getnum
        // and is not a number.
        if ((c == 'T' || c == 't') && state < aftertime) {
            state = aftertime;
            ++pos;
            continue;
        }
        int32_t v = 0;
        if (!getnum(st, &pos, &v, period_letters) || v < 0) return fail();
        // After the call pos stands behind the terminator, so the unit letter is at body[pos - 2].
        // For an amount without a unit, as in "P12", a digit or nothing is found there and the
        // check below refuses the period.
        char letter = pos >= 2 && pos - 1 <= st->length ? st->body[pos - 2] : 0;
        if (!period_letters.has(static_cast<unsigned char>(letter))) return fail();
        const int64_t n = v;
        switch (upper_case(static_cast<unsigned char>(letter))) {
        case 'Y':
            if (state != afternothing || n > FIELD_MAX) return fail();
            state = afteryear;
            year = n;
            break;
        case 'M':
            // 'M' means months before the 'T' and minutes after it; the state alone decides which.
            if (state == afternothing || state == afteryear) {
                if (n > FIELD_MAX) return fail();
                state = aftermonth;
                month = n;
            } else if (state == aftertime || state == afterhour) {
                state = afterminute;
                // Large amounts are carried upwards so that minute and hour stay in clock range:
                // "PT90M" gives 1 hour 30 minutes, and "PT23H120M" makes 25 hours, stored as 1 day
                // 1 hour.
                minute = n % 60;
                hour += n / 60;
                day += hour / 24;
                hour %= 24;
            }
            break;
        case 'D':
            if (state > aftermonth || n > FIELD_MAX) return fail();
            state = afterday;
            day = n;
            break;
        case 'W':
            // Weeks may only come first, and they are kept as days. The 16-bit test is the tighter
            // one: 9362 weeks are 65534 days and pass, 9363 weeks are 65541 and fail.
            if (state != afternothing || n > MAX_WEEKS || 7 * n > FIELD_MAX) return fail();
            state = afterweek;
            day = 7 * n;
            break;
        case 'H':
            if (state != aftertime) return fail();
            state = afterhour;
            // "PT36H" becomes 12 hours and one more day, added to any days already read.
            hour = n % 24;
            day += n / 24;
            break;
        case 'S':
            if (state != aftertime && state != afterhour && state != afterminute) return fail();
            state = aftersecond;
            second = n % 60;
            // The carry runs through minutes and hours into days, in that order: "PT3661S" gives
            // second 1, then 61 minutes, which split into 1 hour 1 minute.
            minute += n / 60;
            hour += minute / 60;
            minute %= 60;
            day += hour / 24;
            hour %= 24;
            break;
        default:
            return fail();
        }
        // The carries can push day over the field even when each amount was in range:
        // "P65535DT24H" arrives at 65536 and is refused here, before the cast could wrap it to 0.
        if (day > FIELD_MAX) return fail();
    }
    // Refuses a lone "P" and a 'T' with no amount after it, as in "P1DT".
    if (state == afternothing || state == aftertime) return fail();
    t->year = static_cast<uint16_t>(year);
    t->month = static_cast<uint16_t>(month);
    t->day = static_cast<uint16_t>(day);
    t->hour = static_cast<uint16_t>(hour);
    t->minute = static_cast<uint16_t>(minute);
    t->second = static_cast<uint16_t>(second);
    t->valid = HE_VALID;
    return true;
}

// ---- Arithmetic and comparison -------------------------------------------------------------

void he_offset_datetime(time_vector *t, const time_vector *o) {
    // An invalid operand on either side leaves t exactly as it was.
    if (t->valid != HE_VALID || o->valid != HE_VALID) return;
    int64_t s = (t->second < 59 ? t->second : 59) + int64_t{o->second};
    int64_t carry = floor_div(s, 60);
    const int64_t second = s - carry * 60;
    int64_t m = int64_t{t->minute} + o->minute + carry;
    carry = floor_div(m, 60);
    const int64_t minute = m - carry * 60;
    int64_t h = int64_t{t->hour} + o->hour + carry;
    carry = floor_div(h, 24);
    const int64_t hour = h - carry * 24;
    // Months are counted from 0 for the division: November plus 3 months is 11 + 3 - 1 = 13, which
    // carries one year and leaves 13 - 12 + 1 = 2, February.
    int64_t months = int64_t{t->month} + o->month - 1;
    int64_t year = int64_t{t->year} + o->year + floor_div(months, 12);
    int64_t month = months - floor_div(months, 12) * 12 + 1;
    // Must precede util_julday, whose arguments are cast to 32 bits.
    if (year < 1 || year > MAX_YEAR) {
        t->valid = HE_INVALID;
        return;
    }
    // Years and months are applied first, then the days and the carry from the hours as a plain
    // day count. t->day goes in without being cut to the new month's length, so a day that month
    // lacks is resolved by util_julday.
    int64_t j = util_julday(static_cast<int32_t>(year), static_cast<int32_t>(month), t->day) +
                carry + o->day;
    // The date is worked out in a copy, so that a refusal changes nothing in t but valid.
    time_vector d = *t;
    if (!set_date(&d, j)) {
        t->valid = HE_INVALID;
        return;
    }
    t->year = d.year;
    t->month = d.month;
    t->day = d.day;
    t->hour = static_cast<uint16_t>(hour);
    t->minute = static_cast<uint16_t>(minute);
    t->second = static_cast<uint16_t>(second);
}

// Compares the fields as they stand, year first, and ignores the zones; both times must be in the
// same zone for the answer to mean earlier or later. Gives -1, 0 or 1.
int32_t he_compare_datetime(const time_vector *a, const time_vector *b) {
    const int32_t av[] = {a->year, a->month, a->day, a->hour, a->minute % 60,
                          a->second >= HE_NO_SECONDS ? 0 : a->second, a->hundredths % 100};
    const int32_t bv[] = {b->year, b->month, b->day, b->hour, b->minute % 60,
                          b->second >= HE_NO_SECONDS ? 0 : b->second, b->hundredths % 100};
    for (int i = 0; i < 7; ++i)
        if (av[i] != bv[i]) return av[i] < bv[i] ? -1 : 1;
    return 0;
}

// ---- Recurrence rules ----------------------------------------------------------------------

bool he_decode_recurrence(he_recurrence *r, const vstring *ist, int32_t local_index) {
    vstring text;
    compress_blanks(ist, &text);
    elements e;
    split(&text, &e);
    auto fail = [r]() {
        r->rtype = he_recur_never;
        return false;
    };
    // The first element needs a type letter and at least one more character; this also covers the
    // read of p[1] below.
    if (e.count < 1 || e.len[0] < 2) return fail();

    // Type and interval.
    const char *p = text.body + e.at[0];
    const int32_t n0 = e.len[0];
    he_recurrence_types type;
    bool by_day = false;
    int32_t digits_at = 1;
    char a = static_cast<char>(upper_case(static_cast<unsigned char>(p[0])));
    char b = static_cast<char>(upper_case(static_cast<unsigned char>(p[1])));
    // The two-letter types are told apart by the second letter, and digits_at marks where the
    // interval starts. For H, D and W the digits start at 1, so a stray second letter is refused
    // by read_unsigned.
    if (a == 'M' && b == 'I') {
        type = he_recur_minutely;
        digits_at = 2;
    } else if (a == 'M' && (b == 'D' || b == 'P')) {
        type = he_recur_monthly;
        by_day = b == 'D';
        digits_at = 2;
    } else if (a == 'Y' && (b == 'D' || b == 'M')) {
        type = he_recur_yearly;
        by_day = b == 'D';
        digits_at = 2;
    } else if (a == 'H') {
        type = he_recur_hourly;
    } else if (a == 'D') {
        type = he_recur_daily;
    } else if (a == 'W') {
        type = he_recur_weekly;
    } else {
        return fail();
    }
    int64_t interval = 0;
    // Zero has to be refused here, because he_next_occurrence divides by the interval.
    if (!read_unsigned(p, digits_at, n0, &interval) || interval < 1) return fail();
    r->rinterval = static_cast<int32_t>(interval);
    r->rtype = type;
    r->rday = by_day ? 1 : 0;

    int32_t next = 1;
    if (type == he_recur_weekly) {
        // The caller's record may hold the days of an earlier rule; they and the mark go first.
        for (int32_t d = 0; d <= HE_RECUR_WEEK_MARK; ++d) he_recur_remove(r->rset, d);
        for (; next < e.count && e.len[next] == 2; ++next) {
            const char *w = text.body + e.at[next];
            int32_t day = -1;
            for (int32_t d = 0; d < 7; ++d)
                if (letter_is(w[0], day_names[d][0]) && letter_is(w[1], day_names[d][1])) day = d;
            // An element of two characters need not be a weekday. In "W1 MO WE #5" the "#5" stops
            // the loop here and is then read as the end of the rule.
            if (day < 0) break;
            he_recur_add(r->rset, day);
            // The mark records that the text named its days. Without it he_next_occurrence adds
            // the base's weekday.
            he_recur_add(r->rset, HE_RECUR_WEEK_MARK);
        }
    } else if (type == he_recur_yearly) {
        const int32_t top = by_day ? YEAR_DAYS : YEAR_MONTHS;
        for (int32_t d = 0; d <= top; ++d) he_recur_remove(r->rset, d);
        for (; next < e.count; ++next) {
            int64_t v = 0;
            // A closing date stops the list even when written without 'T': its 14 digits exceed
            // the limit of read_unsigned, which gives false, and the element is left for the end
            // of the rule.
            if (!read_unsigned(text.body + e.at[next], 0, e.len[next], &v)) break;
            // A number outside the table or named twice makes the whole rule invalid, while a
            // repeated weekday in a weekly rule is simply added again.
            if (v < 1 || v > top || he_recur_has(r->rset, static_cast<int32_t>(v))) return fail();
            he_recur_add(r->rset, static_cast<int32_t>(v));
            he_recur_add(r->rset, HE_RECUR_YEAR_MARK);
        }
    }

    // The end.
    r->rtermination.ttype = he_recur_term_none;
    if (next < e.count) {
        const char *w = text.body + e.at[next];
        const int32_t n = e.len[next];
        if (w[0] == '#') {
            vstring num;
            orve::cs_set(&num, w + 1, n - 1);
            int32_t pos = 1, v = 0;
            // pos must have moved past the last digit; anything left over, as in "#5x", refuses
            // the rule.
            if (num.length < 1 || !getnum(&num, &pos, &v, no_terms) || pos <= num.length || v < 0)
                return fail();
            // "#0" keeps the type none set above, so it means the same as leaving the end out.
            // he_encode_recurrence relies on this.
            if (v > 0) {
                r->rtermination.ttype = he_recur_term_count;
                r->rtermination.tcount = v;
            }
        } else {
            vstring until;
            orve::cs_set(&until, w, n);
            time_vector tv{};
            if (!he_decode_iso_8601(&tv, &until, local_index)) return fail();
            r->rtermination.ttype = he_recur_term_until;
            r->rtermination.tuntil = tv;
        }
        ++next;
    }
    // The end must be the last element; in "D1 #5 MO" the "MO" remains and the rule is refused.
    if (next < e.count) return fail();
    return true;
}

// Appends the rule in the form he_decode_recurrence reads, for example "W2 MO WE #5". Days come
// out in table order, whatever order they were given in.
bool he_encode_recurrence(vstring *st, const he_recurrence *r) {
    const int32_t entry = st->length;
    auto fail = [st, entry]() {
        st->length = entry;
        return false;
    };
    switch (r->rtype) {
    case he_recur_minutely: catvstrings(st, "MI"); break;
    case he_recur_hourly: catvstrings(st, "H"); break;
    case he_recur_daily: catvstrings(st, "D"); break;
    case he_recur_weekly: catvstrings(st, "W"); break;
    case he_recur_monthly: catvstrings(st, r->rday ? "MD" : "MP"); break;
    case he_recur_yearly: catvstrings(st, r->rday ? "YD" : "YM"); break;
    default: return fail();
    }
    catinteger(st, r->rinterval, 10, 0);
    if (r->rtype == he_recur_weekly) {
        for (int32_t d = 0; d < 7; ++d)
            if (he_recur_has(r->rset, d)) {
                catchar(st, ' ');
                catvstrings(st, day_names[d]);
            }
    } else if (r->rtype == he_recur_yearly) {
        const int32_t top = r->rday ? YEAR_DAYS : YEAR_MONTHS;
        for (int32_t d = 1; d <= top; ++d)
            if (he_recur_has(r->rset, d)) {
                catchar(st, ' ');
                catinteger(st, d, 10, 0);
            }
    }
    catchar(st, ' ');
    switch (r->rtermination.ttype) {
    // The end is written even when there is none, as "#0".
    case he_recur_term_none: catvstrings(st, "#0"); break;
    case he_recur_term_count:
        catchar(st, '#');
        catinteger(st, r->rtermination.tcount, 10, 0);
        break;
    case he_recur_term_until:
        // The failed writer restores only the length it started from, so fail is still needed to
        // take back the type, interval and days written above.
        if (!he_encode_iso_8601(st, &r->rtermination.tuntil)) return fail();
        break;
    default: return fail();
    }
    return true;
}

bool he_next_occurrence(he_recurrence *r, const time_vector *ib, const time_vector *iss,
                        time_vector *o) {
    // Copies, so that o may be the same record as ib or iss. o is overwritten with the base at
    // once and does not keep its old value when the answer is false.
    const time_vector b = *ib, s = *iss;
    *o = b;
    // The number of the occurrence found, with the base as 1; it is compared with tcount at the
    // end.
    int64_t c = 1;
    const int64_t interval = r->rinterval;
    if (r->rtype != he_recur_never && r->rtype != he_recur_monthly && interval < 1) return false;

    switch (r->rtype) {
    case he_recur_minutely:
    case he_recur_hourly:
    case he_recur_daily: {
        // A base later than s is itself the answer, with count 1. Past this line js is not below
        // jb, so the divisions below have no negative operand.
        if (he_compare_datetime(&b, &s) > 0) break;
        const int64_t jb = julian(&b), js = julian(&s);
        if (r->rtype == he_recur_daily) {
            // k is the number of steps from the base. With s 5 days after the base and interval 2,
            // k is 5 / 2 + 1 = 3, the answer is base day + 6, and c is 4 (days 0, 2, 4, 6).
            int64_t k = (js - jb) / interval + 1;
            if (!set_date(o, jb + k * interval)) return false;
            c = k + 1;
        } else if (r->rtype == he_recur_hourly) {
            // Hours counted from Julian day 0. They are positive for all dates from year 1 on, so
            // plain % and / split N again; minutes and seconds stay those of the base.
            int64_t B = jb * 24 + b.hour, S = js * 24 + s.hour;
            int64_t k = (S - B) / interval + 1;
            int64_t N = B + k * interval;
            o->hour = static_cast<uint16_t>(N % 24);
            if (!set_date(o, N / 24)) return false;
            c = k + 1;
        } else {
            int64_t B = ((jb - UNIX_EPOCH_JULIAN_DAY) * 24 + b.hour) * 60 + b.minute;
            int64_t S = ((js - UNIX_EPOCH_JULIAN_DAY) * 24 + s.hour) * 60 + s.minute;
            int64_t k = (S - B) / interval + 1;
            int64_t N = B + k * interval;
            // Minutes before 1970 are negative, hence floor_div. N = -1 gives hours -1, hour 23,
            // minute 59 and day -1, which is 23:59 on 31 December 1969.
            const int64_t hours = floor_div(N, 60);
            o->hour = static_cast<uint16_t>(hours - floor_div(hours, 24) * 24);
            o->minute = static_cast<uint16_t>(N - hours * 60);
            if (!set_date(o, floor_div(N, 1440) + UNIX_EPOCH_JULIAN_DAY)) return false;
            c = k + 1;
        }
        break;
    }
    case he_recur_weekly: {
        const int64_t jb = julian(&b), js = julian(&s);
        if (!he_recur_has(r->rset, HE_RECUR_WEEK_MARK)) he_recur_add(r->rset, jb % 7);
        const int32_t days = count_members(r->rset, 0, 6);
        if (days == 0) return false;
        // Multiples of 7 are Mondays, so this is the Monday of the base's week, and w + d below is
        // weekday d of that week.
        int64_t w = (jb / 7) * 7;
        // Whole intervals between the base's week and s. If s lies 30 days after that Monday and
        // interval is 2, this is 30 / 7 / 2 = 2, and the search starts 4 weeks on.
        int64_t k = ((js - w) / 7) / interval;
        // A moment before the base's week counts from the first occurrence.
        if (k < 0) k = 0;
        c = k;
        if (k > 0) {
            w += k * interval * 7;
            if (days > 1) c = k * days;
        }
        for (;;) {
            // Ends the search for a rule that has no further day before the end of year 9999.
            if (w > last_julian_day()) return false;
            int64_t found = -1;
            for (int32_t d = 0; d < 7 && found < 0; ++d) {
                const int64_t j = w + d;
                // Listed days of the first week that precede the base are not occurrences; they
                // are neither counted nor accepted.
                if (!he_recur_has(r->rset, d) || j < jb) continue;
                ++c;
                if (accepts(j, js, &b, &s)) found = j;
            }
            if (found >= 0) {
                if (!set_date(o, found)) return false;
                break;
            }
            w += interval * 7;
        }
        break;
    }
    case he_recur_yearly: {
        if (!r->rday) break;
        const int64_t jb = julian(&b), js = julian(&s);
        if (!he_recur_has(r->rset, HE_RECUR_YEAR_MARK))
            he_recur_add(r->rset, he_doy(b.year, b.month, b.day));
        const int32_t days = count_members(r->rset, 1, YEAR_DAYS);
        if (days == 0) return false;
        // Works like the weekly jump, in years: base 2020, s in 2027 and interval 3 give k = 2, so
        // the search starts in 2026. Only years on the rule's interval are visited.
        int64_t k = (int64_t{s.year} - b.year) / interval;
        if (k < 0) k = 0;
        c = k;
        int64_t year = b.year;
        if (k > 0) {
            year += k * interval;
            if (days > 1) c = k * days;
        }
        for (;;) {
            // Has to be tested before the year is passed to util_julday.
            if (year > MAX_YEAR) return false;
            const int64_t first = util_julday(static_cast<int32_t>(year), 1, 1);
            int64_t found = -1;
            for (int32_t d = 1; d <= YEAR_DAYS && found < 0; ++d) {
                // Members are day numbers, not dates: day 60 is 1 March in a common year and 29
                // February in a leap year.
                const int64_t j = first + d - 1;
                if (!he_recur_has(r->rset, d) || j < jb) continue;
                ++c;
                if (accepts(j, js, &b, &s)) found = j;
            }
            if (found >= 0) {
                if (!set_date(o, found)) return false;
                break;
            }
            year += interval;
        }
        break;
    }
    default: break;
    }

    switch (r->rtermination.ttype) {
    case he_recur_term_none: return true;
    case he_recur_term_count:
        // A count of 0 sets no limit, which matters for rules built by hand, as the reader stores
        // 0 as no end at all.
        return r->rtermination.tcount == 0 || c <= r->rtermination.tcount;
    // The closing time itself still belongs to the rule. The comparison ignores zones, so tuntil
    // must be in the base's zone, which o took over.
    case he_recur_term_until: return he_compare_datetime(o, &r->rtermination.tuntil) <= 0;
    default: return false;
    }
}
