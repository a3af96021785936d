/* sysinfo.cpp - small calls that hand a program facts of the running system: the date-time in
 * RFC 822 form, the local host name, the postmaster address, a unique string, the user name,
 * the local time zone and the decoding of a zone text, the library's version and build time,
 * and a new MIME boundary.
 *
 * Holds: QOVAgetDateTime, QOVAgetAnyDateTime, QOVAgetHostName, QOVAgetPostmasterAddress,
 * QOVAgetUniqueString, QOVAgetUserName, QOVAgetTimeZoneInfo, QOVAdecodeTimeZone,
 * QOVAgetImageInfo, QOVAcreateBoundary, with underscore forms where they exist.
 *
 * Status codes: ORVE__OK; ORVE__STRTRU for a cut output (camel form; the underscore form cuts
 * silently); ORVE__INVSTRDES for an invalid output descriptor; ORVE__NO for a zone text that
 * is not recognised, and for the host name and postmaster address before QOVAinitialize;
 * ORVE__STRTRUERR for a zone text over 256 characters.
 */
#include "api/apistrings.h"
#include "api/state.h"
#include "auth/boundary.h"
#include "auth/digest.h"
#include "config/master.h"
#include "core/fatal.h"
#include "core/vstring.h"
#include "os/ostime.h"
#include "os/unique.h"
#include "os/users.h"
#include "submit/recipient.h"
#include "syntax/datetime.h"

#include <orve/orve_version.h>
#include <orve/qova.h>

namespace {

// The line fed into every boundary digest after the seed.
constexpr char BOUNDARY_LINE[] = "QOVA API";
// The local-zone switch of the date-time formatters.
constexpr int LOCAL_ZONE = 1;

bool configured() { return has_state(qova_state_mm) && mm_master_table != nullptr; }

struct out_camel {
    char *p;
    int32_t *n;
};
struct out_desc {
    const api_descriptor *d;
    uint16_t *n;
};
int32_t put(const vstring *v, out_camel o) { return vstring_tostring(v, o.p, o.n); }
int32_t put(const vstring *v, out_desc o) { return vstring_todesc(v, o.d, o.n); }

// The underscore forms of the date-time and unique-string calls check the descriptor first.
int32_t checked(out_camel) { return ORVE__OK; }
int32_t checked(out_desc o) {
    char *p;
    return check_descriptor(o.d, &p, o.n);
}

template <class O> int32_t date_time(O out) {
    const int32_t status = checked(out);
    if (status != ORVE__OK) return status;
    vstring v;
    v.length = 0;
    os_catdatetime(&v);
    return put(&v, out);
}

template <class O> int32_t unique_string(O out) {
    const int32_t status = checked(out);
    if (status != ORVE__OK) return status;
    vstring v;
    v.length = 0;
    catuniquestring(&v);
    return put(&v, out);
}

template <class O> int32_t host_name(O out) {
    if (!configured()) return ORVE__NO;
    vstring v;
    v.length = 0;
    mm_local_hostname(&v);
    return put(&v, out);
}

template <class O> int32_t postmaster(O out) {
    if (!configured()) return ORVE__NO;
    return put(&mm_master_table->return_address, out);
}

template <class O> int32_t user_name(O out) {
    vstring v;
    v.length = 0;
    os_my_username(&v);
    return put(&v, out);
}

int32_t any_date_time(char *datetime, int32_t *datetime_len, int32_t max_len, time_t t) {
    vstring v;
    v.length = 0;
    if (t != 0) {
        os_system_time st = 0;
        os_time_t_to_time(t, &st);
        os_catdatetime_time(&v, &st, LOCAL_ZONE);
    } else {
        os_catdatetime(&v);
    }
    *datetime_len = max_len;
    return vstring_tostring(&v, datetime, datetime_len);
}

int32_t time_zone_info(char *zonestr, int32_t *zonestr_len, int32_t *offset) {
    vstring zone;
    zone.length = 0;
    os_system_time now = 0;
    if (os_cattimezone(&zone, &now, LOCAL_ZONE, true) == 0) return ORVE__NO;
    int32_t minutes = 0;
    const bool known = he_decode_timezone(&zone, &minutes);
    if (offset != nullptr) *offset = minutes;
    if (!known) return ORVE__NO;
    return vstring_tostring(&zone, zonestr, zonestr_len);
}

int32_t decode_time_zone(const char *zonestr, int32_t zonestr_len, int32_t *offset) {
    vstring zone;
    const int32_t status = promote_strtru(string_tovstring(zonestr, zonestr_len, &zone));
    if (status != ORVE__OK) return status;
    int32_t minutes = 0;
    const bool known = he_decode_timezone(&zone, &minutes);
    if (offset != nullptr) *offset = minutes;
    return known ? ORVE__OK : ORVE__NO;
}

int32_t image(char *ident, int32_t *ident_len, char *linktime, int32_t *linktime_len) {
    shortvstring id, date;
    id.length = date.length = 0;
    image_info(&id, &date);
    const int32_t first = shortvstring_tostring(&id, ident, ident_len);
    const int32_t second = shortvstring_tostring(&date, linktime, linktime_len);
    return first != ORVE__OK ? first : second;
}

int32_t create_boundary(char *boundary, int32_t boundary_len) {
    if (boundary == nullptr) return ORVE__BADCONTEXT;
    vstring seed;
    string_tovstring(boundary, boundary_len, &seed);
    md_type md;
    md_boundary_startup(&md, &seed);
    vstring line;
    initstrings(&line, BOUNDARY_LINE);
    md_vstring(&md, &line, true);
    vstring marker;
    marker.length = 0;
    md_boundary_encode(&md, &marker);
    int32_t cap = boundary_len;
    return vstring_tostring(&marker, boundary, &cap);
}

template <class F> int32_t guard(F &&body) { return orve::guarded<int32_t>(ORVE__FATERRLIB, body); }

} // namespace

extern "C" {

int32_t QOVAgetDateTime(char *datetime, int32_t *datetime_len) {
    return guard([&] { return date_time(out_camel{datetime, datetime_len}); });
}
int32_t QOVA_get_date_time(const api_descriptor *datetime, uint16_t *datetime_len) {
    return guard([&] { return date_time(out_desc{datetime, datetime_len}); });
}

int32_t QOVAgetAnyDateTime(char *datetime, int32_t *datetime_len, int32_t max_len, time_t t) {
    return guard([&] {
        if (datetime_len == nullptr) return ORVE__BADCONTEXT;
        return any_date_time(datetime, datetime_len, max_len, t);
    });
}

int32_t QOVAgetHostName(char *host, int32_t *host_len) {
    return guard([&] { return host_name(out_camel{host, host_len}); });
}
int32_t QOVA_get_host_name(const api_descriptor *host, uint16_t *host_len) {
    return guard([&] { return host_name(out_desc{host, host_len}); });
}

int32_t QOVAgetPostmasterAddress(char *address, int32_t *address_len) {
    return guard([&] { return postmaster(out_camel{address, address_len}); });
}
int32_t QOVA_get_postmaster_address(const api_descriptor *address, uint16_t *address_len) {
    return guard([&] { return postmaster(out_desc{address, address_len}); });
}

int32_t QOVAgetUniqueString(char *outstr, int32_t *outstr_len) {
    return guard([&] { return unique_string(out_camel{outstr, outstr_len}); });
}
int32_t QOVA_get_unique_string(const api_descriptor *outstr, uint16_t *outstr_len) {
    return guard([&] { return unique_string(out_desc{outstr, outstr_len}); });
}

int32_t QOVAgetUserName(char *user_name_, int32_t *user_name_len) {
    return guard([&] { return user_name(out_camel{user_name_, user_name_len}); });
}
int32_t QOVA_get_user_name(const api_descriptor *user_name_, uint16_t *user_name_len) {
    return guard([&] { return user_name(out_desc{user_name_, user_name_len}); });
}

int32_t QOVAgetTimeZoneInfo(char *zonestr, int32_t *zonestr_len, int32_t *offset) {
    return guard([&] { return time_zone_info(zonestr, zonestr_len, offset); });
}

int32_t QOVAdecodeTimeZone(const char *zonestr, int32_t zonestr_len, int32_t *offset) {
    return guard([&] { return decode_time_zone(zonestr, zonestr_len, offset); });
}

int32_t QOVAgetImageInfo(char *ident, int32_t *ident_len, char *linktime, int32_t *linktime_len) {
    return guard([&] { return image(ident, ident_len, linktime, linktime_len); });
}

int32_t QOVAcreateBoundary(char *boundary, int32_t boundary_len) {
    return guard([&] { return create_boundary(boundary, boundary_len); });
}

} // extern "C"
