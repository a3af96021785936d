/* dates.cpp - dates of the Sieve filter: the date parts that the date test compares
 * (mm_date_part) and the setdate function, which fixes the current time of the run in a zone
 * and makes the date variables (year, month, day, hour, minute, second, julian, timezone)
 * reachable by ${...}.
 *
 * Date parts are taken in the local zone of the process: year in four digits; month, day,
 * hour, minute, second in two; date "yyyy-mm-dd"; time "hh:mm:ss"; weekday "0" (Sunday) to
 * "6"; iso8601 "yyyy-mm-ddThh:mm:ss+hh:mm"; rfc822 as a Date field is written. A value holding
 * a ";" (a Received field) has its date after the last one. A value that holds no date gives
 * no part.
 *
 * setdate: the first call of a run reads the clock into the result record (local time, its
 * zone in minutes, the flag `valid` set: the record's flag, not the OS layer's 0/-1); every
 * call moves the vector to the zone asked for (the local one without an argument), keeping the
 * instant, and removes script variables that would hide the date names.
 */
#include "sieve/args.h"
#include "sieve/match.h"

#include "core/symtab.h"
#include "expr/rtvalues.h"
#include "os/ostime.h"
#include "syntax/datetime.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace {

using namespace orve::sieve;

// The local broken-down time of the instant a decoded date names.
bool local_time(const time_vector &t, struct tm *out) {
    struct tm utc {};
    utc.tm_year = t.year - 1900;
    utc.tm_mon = t.month - 1;
    utc.tm_mday = t.day;
    utc.tm_hour = t.hour;
    utc.tm_min = t.minute;
    utc.tm_sec = t.second == HE_NO_SECONDS ? 0 : t.second;
    time_t at = timegm(&utc);
    if (at == static_cast<time_t>(-1) && t.year != 1969) return false;
    at -= static_cast<time_t>(t.zone) * 60;
    return localtime_r(&at, out) != nullptr;
}

} // namespace

bool mm_date_part(const bigvstring *hp, const bigvstringl *hs, int32_t part, bigvstring *out) {
    std::string text(hp->body, static_cast<size_t>(orve::cs_len(hp)));
    for (const bigvstringl *n = hs; n != nullptr; n = n->link) text.append(n->val.body, static_cast<size_t>(orve::cs_len(&n->val)));
    const size_t semi = text.rfind(';');
    if (semi != std::string::npos) text.erase(0, semi + 1);
    bigvstring value{};
    orve::cs_set(&value, text.data(), static_cast<int32_t>(text.size()));
    time_vector t{};
    if (!he_decode_datetime(&value, &t) || t.valid != HE_VALID) return false;
    struct tm lt {};
    if (!local_time(t, &lt)) return false;
    const long off = lt.tm_gmtoff / 60;
    const long aoff = off < 0 ? -off : off;
    char buf[64];
    int n = 0;
    const int y = lt.tm_year + 1900, mo = lt.tm_mon + 1;
    switch (part) {
    case date_year: n = std::snprintf(buf, sizeof buf, "%04d", y); break;
    case date_month: n = std::snprintf(buf, sizeof buf, "%02d", mo); break;
    case date_day: n = std::snprintf(buf, sizeof buf, "%02d", lt.tm_mday); break;
    case date_weekday: n = std::snprintf(buf, sizeof buf, "%d", lt.tm_wday); break;
    case date_hour: n = std::snprintf(buf, sizeof buf, "%02d", lt.tm_hour); break;
    case date_minute: n = std::snprintf(buf, sizeof buf, "%02d", lt.tm_min); break;
    case date_second: n = std::snprintf(buf, sizeof buf, "%02d", lt.tm_sec); break;
    case date_date: n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, lt.tm_mday); break;
    case date_time: n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", lt.tm_hour, lt.tm_min, lt.tm_sec); break;
    case date_rfc822: {
        time_vector local{};
        local.year = static_cast<uint16_t>(y);
        local.month = static_cast<uint16_t>(mo);
        local.day = static_cast<uint16_t>(lt.tm_mday);
        local.hour = static_cast<uint16_t>(lt.tm_hour);
        local.minute = static_cast<uint16_t>(lt.tm_min);
        local.second = static_cast<uint16_t>(lt.tm_sec);
        local.hundredths = HE_NO_HUNDREDTHS;
        local.zone = static_cast<int16_t>(off);
        local.zoneexp = true;
        local.valid = HE_VALID;
        out->length = 0;
        return he_encode_datetime(&local, out, true, true, nullptr);
    }
    default:
        n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", y, mo, lt.tm_mday, lt.tm_hour,
                          lt.tm_min, lt.tm_sec, off < 0 ? '-' : '+', aoff / 60, aoff % 60);
        break;
    }
    orve::cs_set(out, buf, n);
    return true;
}

namespace {

// The local zone's offset in minutes at an instant; the message of the failing step otherwise.
const char *local_zone(os_system_time *at, int32_t *minutes, const char *decode_failure) {
    vstring zone{};
    if (os_cattimezone(&zone, at, 0, false) == 0) return "Cannot get local time zone in setdate";
    if (!he_decode_timezone(&zone, minutes)) return decode_failure;
    return nullptr;
}

void setdate_case(LOC_mm_eval_function *st) {
    if (st->context == nullptr) mm_eval_function_error(st, "No evaluation context for setdate");
    mm_expression_eval *e = st->context->econtext;
    if (e == nullptr) mm_eval_function_error(st, "No storage context for setdate");
    time_vector &tv = e->current_time_vector;
    os_system_time now = static_cast<os_system_time>(e->current_time_value);
    if (!tv.valid) {
        time_vector fresh{};
        if (os_time_to_time_vector(&now, &fresh, true) == 0) mm_eval_function_error(st, "Error getting current time in setdate");
        int32_t zone = 0;
        if (const char *why = local_zone(&now, &zone, "Error decoding time zone in setdate"))
            mm_eval_function_error(st, "%s", why);
        fresh.zone = static_cast<int16_t>(zone);
        fresh.zonetext.length = 0;
        fresh.zoneexp = true;
        fresh.valid = 1;
        tv = fresh;
        e->current_time_value = static_cast<int64_t>(now);
    }
    int32_t target = 0;
    if (st->argc == 0) {
        if (const char *why = local_zone(&now, &target, "Error decoding system time zone in setdate"))
            mm_eval_function_error(st, "%s", why);
    } else {
        value_guard arg;
        if (!eval(st, 1, &arg.v)) return;
        if (arg.v.tvalue != sy_stringop) mm_eval_function_error(st, "Time zone argument to setdate must be a string");
        vstring zone{};
        join_text(arg.v, &zone, 256);
        if (!he_decode_timezone(&zone, &target)) mm_eval_function_error(st, "Error decoding time zone argument to setdate");
    }
    if (tv.zone != target) {
        tv.zone = static_cast<int16_t>(tv.zone - target);
        he_shift_datetime(&tv);
        tv.zone = static_cast<int16_t>(target);
    }
    // Script variables of the date names would hide the date values.
    sy_eval_context *vars = st->scontext != nullptr ? st->scontext : st->context->scontext;
    if (vars != nullptr && vars->vars != nullptr && vars->vars_size > 0) {
        for (const char *name : {"year", "month", "day", "hour", "minute", "second", "julian", "timezone"}) {
            vstring n{};
            orve::cs_sets(&n, name);
            sy_tableindex at = 0;
            const auto size = static_cast<sy_tableindex>(vars->vars_size + 1);
            if (sy_find(&n, vars->vars, vars->vars_size + 1, sy_oldsym, &at, size) == sy_success && at < size) {
                if (vars->vars_values != nullptr) {
                    sy_dispose_value(&vars->vars_values[at]);
                    vars->vars_values[at] = sy_value{};
                }
                sy_find(&n, vars->vars, vars->vars_size + 1, sy_deletesym, &at, size);
            }
        }
    }
}

const bool installed = [] {
    mm_set_sieve_case(case_code("setdate"), setdate_case);
    return true;
}();

} // namespace
