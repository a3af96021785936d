/* datetime.cpp - RFC 822 date-times and time zones.
 *
 * Holds: the zone table (143 names), the month table, the weekday and month abbreviations,
 * the month lengths, and the cached current year with its clock seam (guarded by the header
 * store's he_cache_mutex).
 * Functions: see datetime.h. Readers give false on the first error and keep the fields they
 * set before it; writers build their text apart and append it only when it is complete.
 *
 * Zone offsets are this table's own (single letters A-M west, N-Y east as RFC 822 printed
 * them; EEST +0100, WET-DST +0200): stored dates were read with them, so they stay.
 *
 * Zone moves: he_adjust_datetime and he_shift_local take the local offset at the moment the
 * date-time denotes (its clock fields less its own zone), so that a date-time near a
 * daylight-saving change lands on the same local clock time as the platform's conversion.
 * When that moment does not fit the OS layer's 32-bit system time, the current time is used.
 *
 * Limits: all arithmetic on the unsigned 16-bit fields is done in 32-bit integers and
 * range-checked before it is stored back.
 */
#include "syntax/datetime.h"
#include "syntax/encoded_words.h"

#include "core/blanks.h"
#include "core/julian.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "os/eightbit.h"
#include "os/os_mutexes.h"
#include "os/ostime.h"
#include "syntax/header_store.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr he_short_text st(const char *name, int16_t offset) {
    he_short_text e{offset, 0, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}};
    uint8_t n = 0;
    while (name[n] != '\0' && n < 8) {
        e.body[n] = name[n];
        ++n;
    }
    e.length = n;
    return e;
}

} // namespace

const he_short_text he_tzone_text_labels[HE_TZONE_COUNT] = {
    st("A", -100),      st("ACDT", 1030),   st("ACSST", 1030),  st("ACST", 930),
    st("ADT", -300),    st("AEDT", 1100),   st("AESST", 1100),  st("AEST", 1000),
    st("AHST", -1000),  st("AKDT", -800),   st("AKST", -900),   st("AST", -400),
    st("AT", -200),     st("AWST", 800),    st("B", -200),      st("BDT", -1000),
    st("BST", 100),     st("BT", -1100),    st("C", -300),      st("CADT", 1030),
    st("CAST", 930),    st("CAT", -1000),   st("CCT", 800),     st("CDT", -500),
    st("CED", 100),     st("CET", 100),     st("CST", -600),    st("D", -400),
    st("E", -500),      st("EADT", 1100),   st("EAST", 1000),   st("EDT", -400),
    st("EEST", 100),    st("EET", 200),     st("EETDST", 200),  st("EST", -500),
    st("F", -600),      st("FST", 200),     st("FWT", 100),     st("G", -700),
    st("GDT", 100),     st("GMT", 0),       st("GST", -300),    st("H", -800),
    st("HDT", -900),    st("HFE", 200),     st("HFH", 100),     st("HST", -1000),
    st("I", -900),      st("IDLE", 1200),   st("IDLW", -1200),  st("IST", 530),
    st("IT", 330),      st("JST", 900),     st("JT", 730),      st("K", -1000),
    st("L", -1100),     st("M", -1200),     st("MDT", -600),    st("MEST", 200),
    st("MESZ", 200),    st("MET", 100),     st("MET-DST", 200), st("MEWT", 100),
    st("MEWZ", 100),    st("MEZ", 100),     st("MEZ-DST", 200), st("MST", -700),
    st("MT", 830),      st("N", 100),       st("NFT", -330),    st("NST", -330),
    st("NT", -1100),    st("NZDT", 1300),   st("NZST", 1200),   st("NZT", 1200),
    st("O", 200),       st("P", 300),       st("PDT", -700),    st("PDT8", -700),
    st("PST", -800),    st("PST8", -800),   st("Q", 400),       st("R", 500),
    st("S", 600),       st("SADT", 1030),   st("SAST", 930),    st("SST", 700),
    st("SWT", 100),     st("T", 700),       st("U", 800),       st("UCT", 0),
    st("UT", 0),        st("UTC", 0),       st("V", 900),       st("W", 1000),
    st("WADT", 900),    st("WAST", 800),    st("WAT", -100),    st("WDT", 200),
    st("WET", 0),       st("WET-DST", 200), st("WST", 800),     st("X", 1100),
    st("Y", 1200),      st("YDT", -800),    st("YST", -900),    st("Z", 0),
    st("Z-3003", 330),  st("Z-3004", 430),  st("Z-3005", 530),  st("Z-3006", 630),
    st("Z-3009", 930),  st("Z-3010", 1030), st("Z-3011", 1130), st("Z-4505", 545),
    st("Z-4512", 1245), st("Z3003", -330),  st("Z3009", -930),  st("ZE10", 1000),
    st("ZE11", 1100),   st("ZE12", 1200),   st("ZE2", 200),     st("ZE3", 300),
    st("ZE4", 400),     st("ZE5", 500),     st("ZE6", 600),     st("ZE7", 700),
    st("ZE8", 800),     st("ZE9", 900),     st("ZP1", 100),     st("ZP2", 200),
    st("ZP3", 300),     st("ZP4", 400),     st("ZP5", 500),     st("ZP6", 600),
    st("ZP7", 700),     st("ZP8", 800),     st("ZP9", 900),     st("ZW1", -100),
    st("ZW12", -1200),  st("ZW2", -200),    st("ZW3", -300),
};

const he_short_text he_month_text_labels[HE_MONTH_COUNT] = {
    st("APR", 4), st("AUG", 8), st("DEC", 12), st("FEB", 2), st("JAN", 1),  st("JUL", 7),
    st("JUN", 6), st("MAR", 3), st("MAY", 5),  st("NOV", 11), st("OCT", 10), st("SEP", 9),
};

const char he_daystrs[22] = "MonTueWedThuFriSatSun";
const char he_monstrs[37] = "JanFebMarAprMayJunJulAugSepOctNovDec";
const int32_t he_month_size[14] = {31, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 31};


namespace {

using orve::byte_set;
using orve::byte_set_of;

// Field ends of the date-time reader: before the year, and from the hour on.
constexpr byte_set date_terms = byte_set_of(" \t");
constexpr byte_set time_terms = byte_set_of(" \t:");
constexpr byte_set minute_terms = byte_set_of(" \t:.");
constexpr byte_set number_end = byte_set_of(" ");

// The longest comment, and the longest zone word, kept as the zone text.
constexpr int32_t ZONE_COMMENT_MAX = 40;
constexpr int32_t ZONE_WORD_MAX = 39;
// Only this much of a date-time's comment-free text is read.
constexpr int32_t DATETIME_READ_MAX = 256;
constexpr int32_t MAX_YEAR = 9999;
// Days from Julian day 0 to 1970-01-01.
constexpr int64_t UNIX_EPOCH_JULIAN_DAY = 2440588;

// Cached current year: 0 not read yet, -1 the clock could not be read.
int32_t he_year_cache = 0;

int32_t clock_year() {
    os_system_time now = 0;
    time_vector tv{};
    if (os_time_to_time_vector(&now, &tv, true) == 0) return -1;
    return tv.year;
}

he_year_routine year_routine = clock_year;

// Signed hhmm number to minutes: +0530 is 330, -0330 is -210, +0190 is 150.
int32_t hhmm_to_minutes(int32_t v) {
    int32_t a = std::abs(v);
    int32_t m = (a / 100) * 60 + a % 100;
    return v < 0 ? -m : m;
}

// The byte that ended the number getnum just read, or 0 when it ran to the end of the text.
char ended_by(const vstring *line, int32_t pos, const byte_set &terms) {
    if (pos < 2 || pos - 1 > line->length) return 0;
    char c = line->body[pos - 2];
    return terms.has(static_cast<unsigned char>(c)) ? c : 0;
}

bool read_ranged(const vstring *line, int32_t *pos, int32_t lo, int32_t hi, const byte_set &terms,
                 int32_t *out) {
    int32_t v = 0;
    if (!getnum(line, pos, &v, terms) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

void put2(vstring *s, int32_t v) {
    catchar(s, static_cast<char>('0' + v / 10 % 10));
    catchar(s, static_cast<char>('0' + v % 10));
}

// Seconds since 1970 of a UTC clock time given in fields, when it fits the OS layer's 32-bit
// system time (whose all-ones value marks a failed clock read).
bool utc_fields_to_time(int64_t julian_day, int64_t minute_of_day, int32_t second,
                        os_system_time *out) {
    int64_t t = (julian_day - UNIX_EPOCH_JULIAN_DAY) * 86400 + minute_of_day * 60 + second;
    if (t < 0 || t >= 0xFFFFFFFFll) return false;
    *out = static_cast<os_system_time>(t);
    return true;
}

// The system time of the moment t denotes, with its own zone z taken off.
bool moment_of(const time_vector *t, int32_t z, os_system_time *out) {
    if (t->month < 1 || t->month > 12) return false;
    int64_t jd = util_julday(t->year, t->month, t->day);
    int64_t minutes = int64_t{t->hour} * 60 + t->minute - z;
    int32_t sec = t->second >= HE_NO_SECONDS ? 0 : t->second;
    return utc_fields_to_time(jd, minutes, sec, out);
}

// The local zone text " +hhmm (NAME)" of the moment t denotes (zone z), or of now.
bool local_zone_text(const time_vector *t, int32_t z, int32_t local_index, vstring *zt) {
    zt->length = 0;
    os_system_time when = 0;
    if (!moment_of(t, z, &when) && os_current_time(&when) == 0) return false;
    return os_cattimezone(zt, &when, local_index, false) != 0;
}

} // namespace

// ---- Name tables ---------------------------------------------------------------------------

int32_t he_short_strrank(const vstring *adr, const he_short_text *name) {
    int32_t n = adr->length < name->length ? adr->length : name->length;
    for (int32_t i = 0; i < n; ++i) {
        unsigned char a = lower_case(static_cast<unsigned char>(adr->body[i]));
        unsigned char b = lower_case(static_cast<unsigned char>(name->body[i]));
        if (a != b) return a < b ? -1 : 1;
    }
    if (adr->length == name->length) return 0;
    return adr->length < name->length ? -1 : 1;
}

int32_t he_short_find(const vstring *header_line, int32_t l1, int32_t u1,
                      const he_short_text *he_keywords_) {
    int32_t lo = l1, hi = u1;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int32_t r = he_short_strrank(header_line, &he_keywords_[mid - 1]);
        if (r == 0) return he_keywords_[mid - 1].offset;
        if (r < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return HE_SHORT_NOT_FOUND;
}

// ---- Zones ---------------------------------------------------------------------------------

bool he_decode_timezone(vstring *zone_string, int32_t *minute_offset) {
    compress_comments(zone_string, zone_string);
    compress_blanks(zone_string, zone_string);
    const vstring *z = zone_string;

    int32_t start = 1;
    if (z->length >= 4 && (z->body[3] == '+' || z->body[3] == '-') &&
        lower_case(static_cast<unsigned char>(z->body[0])) == 'u' &&
        lower_case(static_cast<unsigned char>(z->body[1])) == 't' &&
        lower_case(static_cast<unsigned char>(z->body[2])) == 'c')
        start = 4;

    int32_t pos = start, value = 0;
    int32_t hhmm = HE_SHORT_NOT_FOUND;
    if (getnum(z, &pos, &value, number_end) && pos > z->length && value >= HE_ZONE_NUMBER_MIN &&
        value <= HE_ZONE_NUMBER_MAX)
        hhmm = value;
    else
        hhmm = he_short_find(z, 1, HE_TZONE_COUNT, he_tzone_text_labels);

    if (hhmm == HE_SHORT_NOT_FOUND) {
        *minute_offset = 0;
        return false;
    }
    *minute_offset = hhmm_to_minutes(hhmm);
    return true;
}

// ---- Two-digit years -----------------------------------------------------------------------

void he_set_year_routine(he_year_routine routine) {
    orve::mutex_guard hold(&he_cache_mutex);
    year_routine = routine != nullptr ? routine : clock_year;
    he_year_cache = 0;
}

int32_t he_fix_year(int32_t year) {
    if (year >= 1000) return year;
    if (year >= 100) return year + 1900;
    int32_t c;
    {
        orve::mutex_guard hold(&he_cache_mutex);
        if (he_year_cache == 0) {
            int32_t y = year_routine();
            he_year_cache = y > 0 ? y : -1;
        }
        c = he_year_cache;
    }
    if (c > 0) {
        int32_t y = year + (c / 100) * 100;
        if (std::abs(y - c) > std::abs(y - 100 - c)) return y - 100;
        if (std::abs(y - c) > std::abs(y + 100 - c)) return y + 100;
        return y;
    }
    return year < 70 ? year + 2000 : year + 1900;
}

// ---- Reading and writing -------------------------------------------------------------------

namespace {

// he_decode_datetime; *unknown_offset tells whether the zone was written "-0000".
bool decode_datetime(const bigvstring *time_string, time_vector *t, bool *unknown_offset) {
    *unknown_offset = false;
    bigvstring text, comments;
    bigextract_comments(time_string, &text, &comments);
    if (comments.length < ZONE_COMMENT_MAX + 1)
        orve::cs_set(&t->zonetext, comments.body, comments.length);
    else
        t->zonetext.length = 0;

    vstring line;
    orve::cs_set(&line, text.body, text.length < DATETIME_READ_MAX ? text.length
                                                                   : DATETIME_READ_MAX);
    int32_t comma = 0;
    for (int32_t i = 0; i < line.length; ++i)
        if (line.body[i] == ',') {
            comma = i + 1;
            break;
        }
    t->wdayexp = comma > 0 && comma < line.length;
    int32_t pos = comma > 0 ? comma + 1 : 1;

    auto fail = [t]() {
        t->valid = HE_INVALID;
        return false;
    };
    int32_t v = 0;
    if (!read_ranged(&line, &pos, 1, 31, date_terms, &v)) return fail();
    t->day = static_cast<uint16_t>(v);

    vstring word;
    getstr(&line, &pos, &word, date_terms);
    int32_t month = he_short_find(&word, 1, HE_MONTH_COUNT, he_month_text_labels);
    if (month == HE_SHORT_NOT_FOUND) return fail();
    t->month = static_cast<uint16_t>(month);

    if (!read_ranged(&line, &pos, 0, MAX_YEAR, date_terms, &v)) return fail();
    t->year = static_cast<uint16_t>(he_fix_year(v));

    if (!read_ranged(&line, &pos, 0, 23, time_terms, &v)) return fail();
    t->hour = static_cast<uint16_t>(v);
    if (!read_ranged(&line, &pos, 0, 59, minute_terms, &v)) return fail();
    t->minute = static_cast<uint16_t>(v);
    char end = ended_by(&line, pos, minute_terms);

    t->second = HE_NO_SECONDS;
    if (end == ':' && pos <= line.length) {
        if (!read_ranged(&line, &pos, 0, 60, minute_terms, &v)) return fail();
        t->second = static_cast<uint16_t>(v);
        end = ended_by(&line, pos, minute_terms);
    }
    t->hundredths = HE_NO_HUNDREDTHS;
    if (end == '.' && pos <= line.length) {
        if (!read_ranged(&line, &pos, 0, 99, time_terms, &v)) return fail();
        t->hundredths = static_cast<uint16_t>(v);
    }

    getstr(&line, &pos, &word, time_terms);
    *unknown_offset = word.length == 5 && std::memcmp(word.body, "-0000", 5) == 0;
    int32_t offset = 0;
    t->zoneexp = he_decode_timezone(&word, &offset);
    t->zone = static_cast<int16_t>(t->zoneexp ? offset : 0);
    if (t->zonetext.length == 0 && word.length >= 1 && word.length <= ZONE_WORD_MAX) {
        char last = word.body[word.length - 1];
        if (last != '-' && last != '+' && !(last >= '0' && last <= '9'))
            orve::cs_set(&t->zonetext, word.body, word.length);
    }
    t->valid = HE_VALID;
    return true;
}

bool encode_datetime(const time_vector *t, bigvstring *time_string, bool four_digit_date, bool day_of_week,
                     const vstring *charset8, bool unknown_offset) {
    if (t->day < 1 || t->day > 31 || t->month < 1 || t->month > 12 || t->year < 1 ||
        t->year > MAX_YEAR || t->hour >= 24 || t->minute >= 60 || t->second > HE_NO_SECONDS)
        return false;
    int32_t az = std::abs(static_cast<int32_t>(t->zone));
    if (az / 60 >= 24) return false;

    vstring out;
    out.length = 0;
    if (day_of_week) {
        int32_t wd = util_julday(t->year, t->month, t->day) % 7;
        orve::cs_append(&out, he_daystrs + 3 * wd, 3);
        orve::cs_append(&out, ", ", 2);
    }
    put2(&out, t->day);
    catchar(&out, ' ');
    orve::cs_append(&out, he_monstrs + 3 * (t->month - 1), 3);
    catchar(&out, ' ');
    if (four_digit_date) {
        put2(&out, t->year / 100);
        put2(&out, t->year % 100);
    } else {
        put2(&out, t->year % 100);
    }
    catchar(&out, ' ');
    put2(&out, t->hour);
    catchar(&out, ':');
    put2(&out, t->minute);
    if (t->second < HE_NO_SECONDS) {
        catchar(&out, ':');
        put2(&out, t->second);
    }
    catchar(&out, ' ');
    catchar(&out, t->zone < 0 || (unknown_offset && t->zone == 0) ? '-' : '+');
    put2(&out, az / 60);
    put2(&out, az % 60);

    // A zone text with 8-bit bytes goes out as encoded words in the given charset; without a
    // charset, or when it cannot be encoded (no charset layer, an unknown name), it is left out.
    if (t->zonetext.length > 0) {
        vstring zt;
        orve::cs_set(&zt, t->zonetext.body, t->zonetext.length);
        if (check_for_8bit(&zt, EIGHTBIT_TEST) && charset8 != nullptr &&
            orve::cs_len(charset8) > 0) {
            vstring encoded, no_language;
            encoded.length = no_language.length = 0;
            he_encode_vstring(&zt, &encoded, charset8, &no_language, true);
            zt = encoded;
        }
        if (!check_for_8bit(&zt, EIGHTBIT_TEST)) {
            orve::cs_append(&out, " (", 2);
            catvstring(&out, &zt);
            catchar(&out, ')');
        }
    }
    catbigvstring(time_string, &out);
    return true;
}

} // namespace

bool he_decode_datetime(const bigvstring *time_string, time_vector *t) {
    bool unknown_offset = false;
    return decode_datetime(time_string, t, &unknown_offset);
}

bool he_encode_datetime(const time_vector *t, bigvstring *time_string, bool four_digit_date, bool day_of_week,
                        const vstring *charset8) {
    return encode_datetime(t, time_string, four_digit_date, day_of_week, charset8, false);
}

namespace orve {

bool he_decode_datetime_zone(const bigvstring *time_string, time_vector *t, bool *unknown_offset) {
    return decode_datetime(time_string, t, unknown_offset);
}

bool he_encode_datetime_zone(const time_vector *t, bigvstring *time_string, bool four_digit_date, bool day_of_week,
                             const vstring *charset8, bool unknown_offset) {
    return encode_datetime(t, time_string, four_digit_date, day_of_week, charset8, unknown_offset);
}

} // namespace orve

// ---- Zone moves ----------------------------------------------------------------------------

int32_t he_days_in_month(int32_t y, int32_t m) {
    if (m < 1 || m > 12) return 31;
    return he_month_size[m] + (m == 2 && he_isleap(y) ? 1 : 0);
}

void he_shift_datetime(time_vector *t) {
    int32_t zone = t->zone;
    int32_t hour = int32_t{t->hour} - zone / 60;
    int32_t minute = int32_t{t->minute} - (zone - (zone / 60) * 60);
    int32_t day = t->day, month = t->month, year = t->year;
    if (minute < 0) {
        minute += 60;
        --hour;
    } else if (minute > 59) {
        minute -= 60;
        ++hour;
    }
    if (hour < 0) {
        hour += 24;
        if (day > 1) {
            --day;
        } else if (month > 1) {
            --month;
            day = he_days_in_month(year, month);
        } else {
            month = 12;
            if (year > 0) --year;
            day = 31;
        }
    } else if (hour > 23) {
        hour -= 24;
        if (day < he_days_in_month(year, month)) {
            ++day;
        } else if (month < 12) {
            ++month;
            day = 1;
        } else {
            month = 1;
            day = 1;
            ++year;
        }
    }
    t->year = static_cast<uint16_t>(year);
    t->month = static_cast<uint16_t>(month);
    t->day = static_cast<uint16_t>(day);
    t->hour = static_cast<uint16_t>(hour);
    t->minute = static_cast<uint16_t>(minute);
    t->zone = 0;
    t->zonetext.length = 0;
}

bool he_adjust_datetime(time_vector *t, int32_t local_index) {
    int32_t z = t->zone;
    t->zone = 0;
    t->zoneexp = false;
    t->zonetext.length = 0;
    vstring zt;
    int32_t local = 0;
    if (!local_zone_text(t, z, local_index, &zt) || !he_decode_timezone(&zt, &local))
        return false;
    t->zone = static_cast<int16_t>(z - local);
    return true;
}

bool he_shift_local(time_vector *t, int32_t local_index) {
    int32_t z = t->zone;
    t->zone = 0;
    t->zoneexp = false;
    t->zonetext.length = 0;
    vstring zt, rest, name;
    if (!local_zone_text(t, z, local_index, &zt)) return false;
    extract_comments(&zt, &rest, &name);
    vstring number = rest;
    int32_t local = 0;
    if (!he_decode_timezone(&number, &local)) return false;
    t->zone = static_cast<int16_t>(z - local);
    he_shift_datetime(t);
    t->zone = static_cast<int16_t>(local);
    t->zoneexp = true;
    if (name.length >= 1 && name.length <= ZONE_COMMENT_MAX)
        orve::cs_set(&t->zonetext, name.body, name.length);
    else if (number.length >= 1 && number.length <= ZONE_WORD_MAX)
        orve::cs_set(&t->zonetext, number.body, number.length);
    return true;
}

bool he_get_timezone(int32_t local_index, int32_t *local_offset) {
    vstring zt;
    zt.length = 0;
    os_system_time now = 0;
    if (os_cattimezone(&zt, &now, local_index, true) == 0 || !he_decode_timezone(&zt, local_offset)) {
        *local_offset = 0;
        return false;
    }
    return true;
}

// ---- Calendar ------------------------------------------------------------------------------

bool he_isleap(int32_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int32_t he_doy(int32_t y, int32_t m, int32_t d) {
    if (m < 1) m = 1;
    if (m > 12) m = 12;
    int32_t n = d;
    for (int32_t i = 1; i < m; ++i) n += he_days_in_month(y, i);
    return n;
}
