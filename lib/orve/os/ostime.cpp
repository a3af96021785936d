/* ostime.cpp - the clock, the date-time texts, broken-down times and the queue-date parser.
 *
 * Holds: os_months and the weekday names; no other state.
 * Functions: see ostime.h for the text forms and status codes.
 *
 * Every text is built from the local broken-down time in the layout of the platform's time
 * text ("Www Mmm DD HH:MM:SS YYYY", day blank-padded) and cut out of it, so the forms agree
 * with one another character for character. Texts are built in a local buffer and appended
 * in one step; appends are cut at the string's capacity. Only os_date (numeric form) writes
 * a NUL.
 *
 * The zone text reads the platform's global zone names, which each local conversion rewrites,
 * so the conversion and the read happen together under os_timezone_mutex. Everything else
 * uses localtime_r/gmtime_r and takes no mutex.
 *
 * os_mktime_r searches for the seconds bit by bit, comparing local conversions of candidates
 * with the wanted fields, instead of calling mktime. The wanted fields are first normalised as
 * mktime does (minute -330, hour 24, 31 June carry into the next field), since the comparison
 * could never match fields outside their ranges; seconds are left out of the search and added
 * back after it. The search starts from the wanted fields read as UTC, which is within a day
 * and a few hours of the answer in every zone, and moves by 2^17 seconds down to 1 (reach
 * about 72 hours either way): every candidate stays near the answer, where localtime_r always
 * succeeds and is cheap. A search from 0 over the full width of a 64-bit time_t would start at
 * 2^62, where the local conversion fails. A local time that does not exist (a daylight-saving
 * gap) gives -1.
 *
 * Most calls skip the search. The offsets at both ends of the search's reach (2^18 seconds
 * either way of the start) are read. When they are equal the offset is taken as constant over
 * the reach, the search could only have ended at "fields read as UTC minus that offset", and
 * one local conversion of that instant checks it: three conversions instead of about twenty.
 * When they differ there is one change of offset within reach, and the instant is the fields
 * read as UTC minus the offset before or minus the one after; when exactly one of the two
 * checks out it is the only instant showing the fields, which the search finds too. Checks also
 * demand that the fields be the instant plus its offset, which fails in zones that count leap
 * seconds. Those zones, repeated and skipped local times, and seconds outside 0-60 take the
 * search (os_mktime_search). Reading the reach from its two ends holds as long as a zone
 * never changes its offset twice within 2^19 seconds (about six days); of the zone data on
 * Debian 12 only Africa/Freetown in 1939 does, where a repeated local time may then be given
 * as the other of its two instants.
 *
 * Limits: the parser reads at most 23 characters; digit runs are read whole but their value
 * saturates, so long runs only fail the range checks. os_timestr_to_time and
 * os_time_vector_to_time fail for results that do not fit os_system_time (after 2106, or the
 * all-ones failure marker) rather than store a truncated time.
 */
#include "os/ostime.h"

#include "core/vstring.h"
#include "os/os_mutexes.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <sys/time.h>

extern "C" {
const char os_months[13][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                               "Aug", "Sep", "Oct", "Nov", "Dec", "???"};
}

namespace {

constexpr char weekdays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

constexpr os_system_time clock_failed = 0xFFFFFFFFu;
constexpr int seconds_per_day = 86400;

// The time search moves by 2^(search_bits-1) down to 1 second around its start.
constexpr int search_bits = 18;
// Normalised years beyond these are refused before searching.
constexpr int64_t search_min_year = -30000;
constexpr int64_t search_max_year = 30000;

// Positions in the platform's time text "Www Mmm DD HH:MM:SS YYYY".
constexpr int text_len = 24;
constexpr int at_wday = 0, at_month = 4, at_day = 8, at_time = 11, at_year = 20;

inline void put2(char *p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
}

// The platform's time text of a local broken-down time; false when the year has not four
// digits (not reachable from 32-bit times, which span 1969 to 2106).
bool platform_text(const struct tm &lt, char out[text_len]) {
    int year = lt.tm_year + 1900;
    if (year < 1000 || year > 9999 || lt.tm_wday < 0 || lt.tm_wday > 6 || lt.tm_mon < 0 ||
        lt.tm_mon > 11)
        return false;
    std::memcpy(out + at_wday, weekdays[lt.tm_wday], 3);
    out[3] = ' ';
    std::memcpy(out + at_month, os_months[lt.tm_mon], 3);
    out[7] = ' ';
    put2(out + at_day, lt.tm_mday);
    if (out[at_day] == '0') out[at_day] = ' ';
    out[10] = ' ';
    put2(out + at_time, lt.tm_hour);
    out[13] = ':';
    put2(out + 14, lt.tm_min);
    out[16] = ':';
    put2(out + 17, lt.tm_sec);
    out[19] = ' ';
    put2(out + at_year, year / 100);
    put2(out + at_year + 2, year % 100);
    return true;
}

bool local_text(time_t t, char out[text_len]) {
    struct tm lt;
    return localtime_r(&t, &lt) != nullptr && platform_text(lt, out);
}

// The current time from CLOCK_REALTIME (see os_get_time_since_epoch), -1 when unreadable.
time_t realtime_now() {
    struct timespec ts;
    return clock_gettime(CLOCK_REALTIME, &ts) == 0 ? ts.tv_sec : static_cast<time_t>(-1);
}

// The platform's time text of the current time.
bool current_text(char out[text_len]) {
    time_t now = realtime_now();
    return now != static_cast<time_t>(-1) && local_text(now, out);
}

// Local time of t and the platform's name of the zone in force then (the daylight name while
// daylight saving is in force), taken together because the conversion rewrites the names.
constexpr size_t zone_name_cap = 32;
bool local_with_zone_name(time_t t, struct tm *lt, char name[zone_name_cap]) {
    orve::mutex_guard guard(&os_timezone_mutex);
    if (localtime_r(&t, lt) == nullptr) return false;
    const char *z = tzname[lt->tm_isdst > 0 ? 1 : 0];
    size_t n = z != nullptr ? strnlen(z, zone_name_cap - 1) : 0;
    if (n > 0) std::memcpy(name, z, n);
    name[n] = '\0';
    return true;
}

// " ±HHMM (ZONE)" for time t whose local form is lt; the offset comes from comparing the
// local and UTC clock fields, correcting by a day when the dates differ.
constexpr size_t zone_text_cap = 8 + zone_name_cap + 1;
bool zone_text(time_t t, const struct tm &lt, const char *name, char *out, int *len) {
    struct tm ut;
    if (gmtime_r(&t, &ut) == nullptr) return false;
    int offset = (lt.tm_hour - ut.tm_hour) * 60 + (lt.tm_min - ut.tm_min);
    if (lt.tm_year > ut.tm_year || (lt.tm_year == ut.tm_year && lt.tm_yday > ut.tm_yday))
        offset += 1440;
    else if (lt.tm_year < ut.tm_year || (lt.tm_year == ut.tm_year && lt.tm_yday < ut.tm_yday))
        offset -= 1440;
    int a = offset < 0 ? -offset : offset;
    char *p = out;
    *p++ = ' ';
    *p++ = offset >= 0 ? '+' : '-';
    put2(p, a / 60);
    put2(p + 2, a % 60);
    p += 4;
    *p++ = ' ';
    *p++ = '(';
    const char *z = offset == 0 ? "GMT" : name;
    size_t n = strnlen(z, zone_name_cap - 1);
    std::memcpy(p, z, n);
    p += n;
    *p++ = ')';
    *len = static_cast<int>(p - out);
    return true;
}

// The 23-character queue form "DD-Mmm-YYYY HH:MM:SS.00" of t.
bool queue_form(time_t t, char *out) {
    char text[text_len];
    if (!local_text(t, text)) return false;
    std::memcpy(out, text + at_day, 2);
    out[2] = '-';
    std::memcpy(out + 3, text + at_month, 3);
    out[6] = '-';
    std::memcpy(out + 7, text + at_year, 4);
    out[11] = ' ';
    std::memcpy(out + 12, text + at_time, 8);
    std::memcpy(out + 20, ".00", 3);
    return true;
}

// HHMMSS of the current time at out[0..5].
void log_time(char *out) {
    char text[text_len];
    if (out == nullptr || !current_text(text)) return;
    std::memcpy(out, text + at_time, 2);
    std::memcpy(out + 2, text + at_time + 3, 2);
    std::memcpy(out + 4, text + at_time + 6, 2);
}

// Floor division and its remainder, for normalising negative fields.
constexpr int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (month 1-12).
constexpr int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr void civil_from_days(int64_t z, int64_t *y, int64_t *m, int64_t *d) {
    z += 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = yoe + era * 400 + (*m <= 2);
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);

// Brings year, month, day, hour and minute of a wanted local time into their ranges, carrying
// as mktime does; seconds are left out (set to 0). *as_utc receives the fields read as UTC
// seconds. False when the year is out of reach.
bool normalise_fields(const struct tm &in, struct tm *out, int64_t *as_utc) {
    int64_t minutes = int64_t{in.tm_hour} * 60 + in.tm_min;
    int64_t carry_days = floor_div(minutes, 1440);
    int64_t minute_of_day = minutes - carry_days * 1440;
    int64_t months = int64_t{in.tm_year} * 12 + in.tm_mon;
    int64_t year = floor_div(months, 12) + 1900;
    int64_t month = months - floor_div(months, 12) * 12 + 1;
    int64_t days = days_from_civil(year, month, 1) + int64_t{in.tm_mday} - 1 + carry_days;
    int64_t d = 0;
    civil_from_days(days, &year, &month, &d);
    if (year < search_min_year || year > search_max_year) return false;
    *as_utc = days_from_civil(year, month, d) * seconds_per_day + minute_of_day * 60;
    if (*as_utc < std::numeric_limits<time_t>::min() / 2 ||
        *as_utc > std::numeric_limits<time_t>::max() / 2)
        return false;
    *out = in;
    out->tm_year = static_cast<int>(year - 1900);
    out->tm_mon = static_cast<int>(month - 1);
    out->tm_mday = static_cast<int>(d);
    out->tm_hour = static_cast<int>(minute_of_day / 60);
    out->tm_min = static_cast<int>(minute_of_day % 60);
    out->tm_sec = 0;
    return true;
}

// Order of two broken-down times by year, month, day, hour, minute, second.
int compare_fields(const struct tm &a, const struct tm &b) {
    const int av[] = {a.tm_year, a.tm_mon, a.tm_mday, a.tm_hour, a.tm_min, a.tm_sec};
    const int bv[] = {b.tm_year, b.tm_mon, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec};
    for (int i = 0; i < 6; ++i)
        if (av[i] != bv[i]) return av[i] < bv[i] ? -1 : 1;
    return 0;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a run of decimal digits; the value saturates so that a long run cannot overflow.
long read_number(const char *&p) {
    long v = 0;
    while (is_digit(*p)) {
        if (v < 100000000) v = v * 10 + (*p - '0');
        ++p;
    }
    return v;
}

void skip_blanks(const char *&p) {
    while (*p == ' ') ++p;
}

// Parses "DD-Mmm-YYYY[ HH[:MM[:SS...]]]" as local time into seconds; 0 or -1.
int parse_timestr(const char *text, time_t *result) {
    constexpr size_t max_read = 23;
    char buf[max_read + 1];
    size_t n = strnlen(text, max_read);
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    const char *p = buf;

    skip_blanks(p);
    long day = read_number(p);
    if (day < 1 || day > 31) return -1;
    if (*p++ != '-') return -1;
    int month = os_get_month(p);
    if (month < 0) return -1;
    p += 3;
    if (*p++ != '-') return -1;
    long year = read_number(p);
    if (year < 1900) return -1;
    if (year <= 1970) {
        *result = 0;
        return 0;
    }

    long hour = 0, minute = 0, second = 0;
    skip_blanks(p);
    if (*p != '\0') {
        bool done = false;
        if (*p == ':') {
            ++p;
        } else {
            hour = read_number(p);
            if (hour > 24) return -1;
            if (*p == '\0')
                done = true;
            else if (*p++ != ':')
                return -1;
        }
        if (!done) {
            if (*p == ':') {
                ++p;
            } else {
                minute = read_number(p);
                if (minute > 59) return -1;
                if (*p == '\0')
                    done = true;
                else if (*p++ != ':')
                    return -1;
            }
        }
        if (!done) {
            if (*p == ':') return -1;
            second = read_number(p);
            if (second > 60) return -1;
        }
    }

    struct tm tm {};
    tm.tm_sec = static_cast<int>(second);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_mday = static_cast<int>(day);
    tm.tm_mon = month - 1;
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_isdst = -1;
    time_t t = os_mktime_r(&tm);
    if (t == static_cast<time_t>(-1)) return -1;
    *result = t;
    return 0;
}

bool fits_system_time(time_t t) {
    return t >= 0 && t < static_cast<time_t>(clock_failed);
}

// Bit-by-bit search for the instant whose local fields are `want` (seconds 0), starting from
// the fields read as UTC: move up when the candidate's local time is earlier than the wanted
// one, down when later; after the lowest bit one more step of 1. On success the caller's
// seconds are added and *tm receives the local fields of the result.
time_t search_local_time(const struct tm &want, int64_t as_utc, struct tm *tm) {
    time_t candidate = static_cast<time_t>(as_utc);
    int next_bit = search_bits - 1;
    bool last_step_taken = false;
    for (;;) {
        struct tm cur;
        if (localtime_r(&candidate, &cur) == nullptr) return -1;
        int dir = compare_fields(cur, want);
        if (dir == 0) break;
        time_t step;
        if (next_bit >= 0) {
            step = time_t{1} << next_bit;
            --next_bit;
        } else if (!last_step_taken) {
            step = 1;
            last_step_taken = true;
        } else {
            return -1;
        }
        candidate = dir < 0 ? candidate + step : candidate - step;
    }

    time_t result = candidate + tm->tm_sec;
    if (localtime_r(&result, tm) == nullptr) return -1;
    return result;
}

// Farthest any candidate of the search gets from its start: 2^17 + ... + 1, then 1 more.
constexpr time_t search_reach = time_t{1} << search_bits;
// Caller's seconds the short cut takes; others are carried by the search.
constexpr int fast_max_second = 60;

// Whether the local fields of cur are exactly `local` (seconds read as UTC): no leap-second
// correction stands between an instant, its offset and its fields.
bool fields_read_as_utc(const struct tm &cur, int64_t local) {
    const int64_t days = floor_div(local, seconds_per_day);
    const int64_t second_of_day = local - days * seconds_per_day;
    int64_t y = 0, m = 0, d = 0;
    civil_from_days(days, &y, &m, &d);
    struct tm expect {};
    expect.tm_year = static_cast<int>(y - 1900);
    expect.tm_mon = static_cast<int>(m - 1);
    expect.tm_mday = static_cast<int>(d);
    expect.tm_hour = static_cast<int>(second_of_day / 3600);
    expect.tm_min = static_cast<int>(second_of_day / 60 % 60);
    expect.tm_sec = static_cast<int>(second_of_day % 60);
    return compare_fields(cur, expect) == 0;
}

// The short cut of os_mktime_r (see the file's header): true with *result and *tm set when it
// finds the instant the search would end at; false (nothing written) to leave the answer to
// the search.
bool offset_short_cut(int64_t as_utc, int sec, struct tm *tm, time_t *result) {
    if (sec < 0 || sec > fast_max_second) return false;
    const time_t start = static_cast<time_t>(as_utc);
    const time_t low = start - search_reach, high = start + search_reach;
    struct tm at_low, at_high;
    if (localtime_r(&low, &at_low) == nullptr || localtime_r(&high, &at_high) == nullptr)
        return false;
    const long g_low = at_low.tm_gmtoff, g_high = at_high.tm_gmtoff;
    struct tm cur;
    if (g_low == g_high) {
        // One offset over the whole reach: one instant can show the fields.
        const int64_t local = as_utc + sec;
        const time_t instant = static_cast<time_t>(local - g_low);
        if (localtime_r(&instant, &cur) == nullptr || cur.tm_gmtoff != g_low ||
            !fields_read_as_utc(cur, local))
            return false;
        *tm = cur;
        *result = instant;
        return true;
    }
    // One change of offset within reach: the instant shows the fields under the offset before
    // the change or under the one after it. When exactly one of the two readings holds it is
    // the only answer; both (a repeated hour) or neither (a skipped one) go to the search.
    int holds = 0;
    time_t found = 0;
    for (const long g : {g_low, g_high}) {
        const time_t instant = static_cast<time_t>(as_utc - g);
        if (localtime_r(&instant, &cur) != nullptr && cur.tm_gmtoff == g &&
            fields_read_as_utc(cur, as_utc)) {
            ++holds;
            found = instant;
        }
    }
    if (holds != 1) return false;
    const time_t instant = found + sec;
    if (localtime_r(&instant, &cur) == nullptr) return false;
    *tm = cur;
    *result = instant;
    return true;
}

} // namespace

// ---- Clock -------------------------------------------------------------------------------

// Every clock read of the library goes to CLOCK_REALTIME, the clock gettimeofday reads too:
// time() may answer from the coarse clock, which lags it by up to a tick, so mixing the two
// could make time run backwards between two calls.
os_system_time os_get_time_since_epoch() {
    time_t now = realtime_now();
    return now == static_cast<time_t>(-1) ? clock_failed : static_cast<os_system_time>(now);
}

int os_current_time(os_system_time *current_time) {
    time_t now = realtime_now();
    if (now == static_cast<time_t>(-1)) {
        if (current_time != nullptr) *current_time = 0;
        return 0;
    }
    if (current_time != nullptr) *current_time = static_cast<os_system_time>(now);
    return 1;
}

int os_future_time(os_system_time *future_time) {
    os_system_time now = 0;
    if (os_current_time(&now) == 0) {
        if (future_time != nullptr) *future_time = 0;
        return 0;
    }
    if (future_time != nullptr) *future_time = now + seconds_per_day;
    return 1;
}

time_t os_time_to_time_t(os_system_time *ost) {
    return ost != nullptr ? static_cast<time_t>(*ost) : 0;
}

void os_time_t_to_time(time_t t, os_system_time *ost) {
    if (ost != nullptr) *ost = static_cast<os_system_time>(t);
}

int os_time_t_to_tm(time_t *bintim, struct tm *tmbuf, bool gmt) {
    if (bintim == nullptr || tmbuf == nullptr) return -1;
    struct tm *r = gmt ? gmtime_r(bintim, tmbuf) : localtime_r(bintim, tmbuf);
    return r != nullptr ? 0 : -1;
}

// ---- RFC 822 date-times and zone texts -----------------------------------------------------

int os_cattimezone_enc(vstring *datestr, os_system_time *system_time_value, int, bool get_time,
                       bool) {
    if (datestr == nullptr || system_time_value == nullptr) return 0;
    if (get_time) *system_time_value = os_get_time_since_epoch();
    if (*system_time_value == clock_failed) return 0;
    time_t t = static_cast<time_t>(*system_time_value);
    struct tm lt;
    char name[zone_name_cap];
    if (!local_with_zone_name(t, &lt, name)) return 0;
    char out[zone_text_cap];
    int len = 0;
    if (!zone_text(t, lt, name, out, &len)) return 0;
    orve::cs_append(datestr, out, len);
    return 1;
}

int os_cattimezone(vstring *datestr, os_system_time *system_time_value, int local_index,
                   bool get_time) {
    return os_cattimezone_enc(datestr, system_time_value, local_index, get_time, false);
}

void os_catdatetime_time_enc(vstring *datestr, os_system_time *system_time_value, int, bool) {
    if (datestr == nullptr || system_time_value == nullptr) return;
    time_t t = static_cast<time_t>(*system_time_value);
    struct tm lt;
    char name[zone_name_cap];
    char text[text_len];
    if (!local_with_zone_name(t, &lt, name) || !platform_text(lt, text)) return;

    // "Www, DD Mmm YYYY HH:MM:SS" then the zone text.
    char out[26 + zone_text_cap];
    std::memcpy(out, text + at_wday, 3);
    out[3] = ',';
    out[4] = ' ';
    out[5] = text[at_day] == ' ' ? '0' : text[at_day];
    out[6] = text[at_day + 1];
    out[7] = ' ';
    std::memcpy(out + 8, text + at_month, 3);
    out[11] = ' ';
    std::memcpy(out + 12, text + at_year, 4);
    out[16] = ' ';
    std::memcpy(out + 17, text + at_time, 8);
    int len = 25;
    int zlen = 0;
    if (*system_time_value != clock_failed && zone_text(t, lt, name, out + len, &zlen)) {
        len += zlen;
    } else {
        std::memcpy(out + len, " ???", 4);
        len += 4;
    }
    orve::cs_append(datestr, out, len);
}

void os_catdatetime_time(vstring *datestr, os_system_time *system_time_value, int local_index) {
    os_catdatetime_time_enc(datestr, system_time_value, local_index, false);
}

void os_catvardatetime(vstring *datestr, os_system_time mytime) {
    os_catdatetime_time_enc(datestr, &mytime, 0, false);
}

void os_catdatetime_enc(vstring *datestr, bool encode) {
    os_system_time now = os_get_time_since_epoch();
    os_catdatetime_time_enc(datestr, &now, 0, encode);
}

void os_catdatetime(vstring *datestr) {
    os_catdatetime_enc(datestr, false);
}

void os_unix_ctime(vstring *return_time) {
    if (return_time == nullptr) return;
    return_time->length = 0;
    char text[text_len];
    if (current_text(text)) orve::cs_set(return_time, text, text_len);
}

// ---- Fixed-width texts ---------------------------------------------------------------------

int os_date(char *timestamp, bool str_mode) {
    if (timestamp == nullptr) return 0;
    time_t now = realtime_now();
    struct tm lt;
    char text[text_len];
    if (now == static_cast<time_t>(-1) || localtime_r(&now, &lt) == nullptr ||
        !platform_text(lt, text))
        return 0;
    if (str_mode) {
        std::memcpy(timestamp, text + at_day, 2);
        timestamp[2] = '-';
        std::memcpy(timestamp + 3, text + at_month, 3);
        timestamp[6] = '-';
        std::memcpy(timestamp + 7, text + at_year, 4);
    } else {
        put2(timestamp, lt.tm_mday);
        timestamp[2] = '-';
        put2(timestamp + 3, lt.tm_mon + 1);
        timestamp[5] = '-';
        std::memcpy(timestamp + 6, text + at_year, 4);
        timestamp[10] = '\0';
    }
    return 1;
}

int os_time(char *timestamp) {
    char text[text_len];
    if (timestamp == nullptr || !current_text(text)) return 0;
    std::memcpy(timestamp, text + at_time, 8);
    return 1;
}

void os_deliver_start_timestr(os_deliver_start_time_type *start_time,
                              os_system_time *current_time) {
    if (start_time == nullptr || current_time == nullptr || *current_time == clock_failed) return;
    char out[sizeof(os_deliver_start_time_type)];
    if (queue_form(static_cast<time_t>(*current_time), out))
        std::memcpy(*start_time, out, sizeof out);
}

void os_get_deliver_start_timestr(os_deliver_start_time_type *start_time,
                                  os_system_time *current_time) {
    if (current_time == nullptr) return;
    *current_time = os_get_time_since_epoch();
    os_deliver_start_timestr(start_time, current_time);
}

void os_start_log_time(char *log_bounds) {
    log_time(log_bounds);
}

void os_end_log_time(char *log_bounds) {
    if (log_bounds != nullptr) log_time(log_bounds + 6);
}

void os_write_datetime(FILE *f, bool timeonly) {
    if (f == nullptr) return;
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return;
    time_t t = tv.tv_sec;
    struct tm lt;
    if (localtime_r(&t, &lt) == nullptr) return;
    if (!timeonly) fprintf(f, "%2d-%s-%d ", lt.tm_mday, os_months[lt.tm_mon], lt.tm_year + 1900);
    fprintf(f, "%02d:%02d:%02d.%02d: ", lt.tm_hour, lt.tm_min, lt.tm_sec,
            static_cast<int>(tv.tv_usec / 10000));
}

// ---- Broken-down times and parsing ---------------------------------------------------------

int os_time_to_time_vector(os_system_time *ost, time_vector *time_vector_value, bool get_time) {
    if (ost == nullptr || time_vector_value == nullptr) return 0;
    time_vector *tv = time_vector_value;
    if (get_time) {
        struct timeval now;
        if (gettimeofday(&now, nullptr) != 0) {
            *ost = clock_failed;
            tv->valid = -1;
            return 0;
        }
        *ost = static_cast<os_system_time>(now.tv_sec);
        tv->hundredths = static_cast<uint16_t>(now.tv_usec / 10000);
    } else {
        tv->hundredths = 100;
    }
    time_t t = static_cast<time_t>(*ost);
    struct tm lt;
    if (localtime_r(&t, &lt) == nullptr) {
        tv->valid = -1;
        return 0;
    }
    tv->valid = 0;
    tv->second = static_cast<uint16_t>(lt.tm_sec);
    tv->minute = static_cast<uint16_t>(lt.tm_min);
    tv->hour = static_cast<uint16_t>(lt.tm_hour);
    tv->day = static_cast<uint16_t>(lt.tm_mday);
    tv->month = static_cast<uint16_t>(lt.tm_mon + 1);
    tv->year = static_cast<uint16_t>(lt.tm_year + 1900);
    return 1;
}

int os_time_vector_to_time(time_vector *time_vector_value, os_system_time *ost) {
    if (time_vector_value == nullptr || ost == nullptr) return 0;
    const time_vector *tv = time_vector_value;
    struct tm tm {};
    tm.tm_sec = tv->second >= 61 ? 0 : tv->second;
    tm.tm_min = tv->minute - tv->zone;
    tm.tm_hour = tv->hour;
    tm.tm_mday = tv->day;
    tm.tm_mon = tv->month - 1;
    tm.tm_year = tv->year - 1900;
    tm.tm_isdst = -1;
    time_t t = os_mktime_r(&tm);
    if (t == static_cast<time_t>(-1) || !fits_system_time(t)) {
        *ost = clock_failed;
        return 0;
    }
    *ost = static_cast<os_system_time>(t);
    return 1;
}

int os_time_vector_to_timestr(time_vector *time_vector_value,
                              os_deliver_start_time_type *start_time) {
    if (start_time == nullptr) return 0;
    os_system_time t = 0;
    if (os_time_vector_to_time(time_vector_value, &t) == 0) return 0;
    char out[sizeof(os_deliver_start_time_type)];
    if (!queue_form(static_cast<time_t>(t), out)) return 0;
    std::memcpy(*start_time, out, sizeof out);
    return 1;
}

int os_timestr_to_time(const char *time_str_, os_system_time *ost) {
    if (time_str_ == nullptr || ost == nullptr) return -1;
    *ost = 0;
    time_t t = 0;
    if (parse_timestr(time_str_, &t) != 0 || !fits_system_time(t)) return -1;
    *ost = static_cast<os_system_time>(t);
    return 0;
}

int os_timestr_to_time_t(const char *time_str_, time_t *t) {
    if (time_str_ == nullptr || t == nullptr) return -1;
    *t = 0;
    return parse_timestr(time_str_, t);
}

int os_get_month(const char *str) {
    if (str == nullptr) return -1;
    for (int m = 0; m < 12; ++m) {
        int i = 0;
        // Stops at the first mismatch, so a text shorter than three letters (its NUL never
        // matches) is not read past its end.
        while (i < 3 && lower_case(static_cast<unsigned char>(str[i])) ==
                            lower_case(static_cast<unsigned char>(os_months[m][i])))
            ++i;
        if (i == 3) return m + 1;
    }
    return -1;
}

// The bit-by-bit search over the wanted fields, from their reading as UTC.
time_t os_mktime_search(struct tm *tm) {
    if (tm == nullptr) return -1;
    struct tm want;
    int64_t as_utc = 0;
    if (!normalise_fields(*tm, &want, &as_utc)) return -1;
    return search_local_time(want, as_utc, tm);
}

time_t os_mktime_r(struct tm *tm) {
    if (tm == nullptr) return -1;
    struct tm want;
    int64_t as_utc = 0;
    if (!normalise_fields(*tm, &want, &as_utc)) return -1;
    time_t result = 0;
    if (offset_short_cut(as_utc, tm->tm_sec, tm, &result)) return result;
    return search_local_time(want, as_utc, tm);
}
