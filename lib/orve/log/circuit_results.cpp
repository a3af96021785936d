/* circuit_results.cpp - the circuit-check results: the results file reader and writer and the
 * line-by-line display (see circuit.h for the contract).
 *
 * File form: one line per path, thirteen fields each followed by ";": name, sent, outstanding,
 * completed, expired, completed_seconds, failed, obsolete, the eight bins joined by ",",
 * min_seconds, max_seconds, abandoned, and the next send time (ISO 8601 basic, zone 0, or
 * empty). Malformed lines and fields never fail a read: a line of an unknown path is
 * skipped, a field that is not a number reads as 0 (min_seconds: none yet).
 *
 * Display cursor: 0 the heading; c >= 1 item (c - 1) mod 9 of path (c - 1) div 9 + 1; items
 * whose condition fails are passed over within one call.
 */
#include "log/circuit.h"

#include "config/master.h"
#include "core/elements.h"
#include "core/numbers.h"
#include "core/symtab.h"
#include "core/vstring.h"
#include "syntax/datetime.h"
#include "syntax/iso8601.h"

#include <orve/os_environment.h>

#include <cstring>
#include <ctime>

namespace {

constexpr rp_replyval MO_OK = 9;
constexpr rp_replyval MO_CREATE_FAILED = 169;
constexpr rp_replyval MO_OPEN_FAILED = 170;
constexpr int32_t DISPLAY_ITEMS = 9;
constexpr int32_t DISPLAY_WIDTH = 80;
constexpr int32_t BIN_COLUMN = 32;
constexpr int32_t COLUMN_WIDTH = -6;
constexpr int32_t SECONDS_PER_MINUTE = 60;
// catreal: significant digits, exponent step, and the exponent below which it writes plainly.
constexpr int32_t REAL_DIGITS = 6;
constexpr int32_t REAL_EXPONENT_STEP = 8;
constexpr int32_t REAL_PLAIN_BELOW = 3;
// Field numbers of a results line.
enum field {
    f_name = 0,
    f_sent,
    f_outstanding,
    f_completed,
    f_expired,
    f_completed_seconds,
    f_failed,
    f_bogus,
    f_bins,
    f_min,
    f_max,
    f_abandoned,
    f_next
};

void set_reply(rp_replyval value, const char *text, int e1, int e2) {
    mo_global_reply.rp_val = value;
    mo_global_reply.rp_line.length = 0;
    catvstrings(&mo_global_reply.rp_line, text);
    mo_global_reply.os_val1 = e1;
    mo_global_reply.os_val2 = e2;
}

time_vector utc_now() {
    const time_t now = std::time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    time_vector t{};
    t.year = static_cast<uint16_t>(tm.tm_year + 1900);
    t.month = static_cast<uint16_t>(tm.tm_mon + 1);
    t.day = static_cast<uint16_t>(tm.tm_mday);
    t.hour = static_cast<uint16_t>(tm.tm_hour);
    t.minute = static_cast<uint16_t>(tm.tm_min);
    t.second = static_cast<uint16_t>(tm.tm_sec);
    t.valid = HE_VALID;
    return t;
}

void start_result(mo_monitor_result &r, mo_monitor_path *path, const time_vector &now) {
    r = mo_monitor_result{};
    r.min_seconds = MO_NO_MINIMUM;
    r.next.valid = HE_INVALID;
    if (path == nullptr) return;
    time_vector next{};
    if (he_next_occurrence(&path->recurrence, &path->base, &now, &next)) {
        r.next = next;
        r.next.valid = he_encode_iso_8601(&r.next_string, &next) ? HE_VALID : HE_INVALID;
        if (r.next.valid != HE_VALID) r.next_string.length = 0;
    }
}

// The number in one field: false when the field is absent; a field that is not a number
// gives `bad`.
bool field_number(const bigvstring &line, int32_t n, int32_t bad, int32_t *value) {
    vstring f{};
    if (!catbigelement(&f, n, ';', &line, nullptr)) return false;
    int32_t pos = 1, x = 0;
    *value = (f.length > 0 && getnum(&f, &pos, &x, orve::byte_set{})) ? x : bad;
    return true;
}

void read_bins(const bigvstring &line, mo_monitor_result &r) {
    vstring f{};
    if (!catbigelement(&f, f_bins, ';', &line, nullptr)) return;
    for (int32_t i = 0; i < MO_COMPLETED_BINS; i++) {
        vstring part{};
        if (!catelement(&part, i, ',', &f)) break;
        int32_t pos = 1, x = 0;
        r.completed_bins[i] = (part.length > 0 && getnum(&part, &pos, &x, orve::byte_set{})) ? x : 0;
    }
}

// The 1-based path number of a name, or 0.
int32_t find_path(const mm_master_record &m, const vstring &name) {
    if (name.length == 0 || m.monitor_names == nullptr) return 0;
    sy_tableindex at = 1;
    const sy_error e = sy_find(&name, m.monitor_names, m.monitor_paths_size, sy_oldsym, &at,
                               static_cast<sy_tableindex>(m.monitor_paths_use));
    return e == sy_success ? static_cast<int32_t>(at) : 0;
}

void read_line(const bigvstring &line, mo_monitor_result *results, bool monitor) {
    const mm_master_record &m = *mm_master_table;
    vstring name{};
    if (!catbigelement(&name, f_name, ';', &line, nullptr)) return;
    const int32_t p = find_path(m, name);
    if (p < 1) return;
    mo_monitor_result &r = results[p - 1];
    field_number(line, f_sent, 0, &r.sent);
    field_number(line, f_abandoned, 0, &r.abandoned);
    field_number(line, f_outstanding, 0, &r.outstanding);
    if (monitor) {
        // Both come from the file: add them as 32-bit words, without overflow.
        r.abandoned = static_cast<int32_t>(static_cast<uint32_t>(r.abandoned) +
                                           static_cast<uint32_t>(r.outstanding));
        r.outstanding = 0;
    }
    field_number(line, f_completed, 0, &r.completed);
    field_number(line, f_expired, 0, &r.expired);
    field_number(line, f_completed_seconds, 0, &r.completed_seconds);
    field_number(line, f_failed, 0, &r.failed_);
    field_number(line, f_bogus, 0, &r.bogus);
    read_bins(line, r);
    field_number(line, f_min, MO_NO_MINIMUM, &r.min_seconds);
    field_number(line, f_max, 0, &r.max_seconds);
}

void put_number(bigvstring *line, int32_t x) {
    bigcatinteger(line, x, 10, 0);
    bigcatvstrings(line, ";");
}

// "*" for an absent time, else the minutes as a real number.
void cat_minutes(vstring *s, int32_t seconds, bool absent) {
    if (absent) {
        catvstrings(s, "*");
        return;
    }
    const double minutes = static_cast<double>(seconds) / SECONDS_PER_MINUTE;
    catreal(s, &minutes, REAL_DIGITS, REAL_EXPONENT_STEP, REAL_PLAIN_BELOW);
}

void heading(vstring *s) {
    vstring cols{};
    const mm_master_record &m = *mm_master_table;
    for (int32_t i = 0; i < MO_COMPLETED_BINS; i++)
        catinteger(&cols, m.monitor_completed[i] / SECONDS_PER_MINUTE, 10, COLUMN_WIDTH);
    for (int32_t i = cols.length; i < DISPLAY_WIDTH; i++) catvstrings(s, " ");
    catvstring(s, &cols);
}

void labelled(vstring *s, const char *label, int32_t count) {
    catvstrings(s, label);
    catinteger(s, count, 10, 0);
}

// One item of a path; false when its condition does not hold.
bool display_item(vstring *s, int32_t p, int32_t item, const mo_monitor_result &r,
                  int32_t flags) {
    const mm_master_record &m = *mm_master_table;
    switch (item) {
    case 0: {
        const sy_vstring &name = m.monitor_names[p - 1].u.name;
        catnchar(s, name.body, name.length);
        if ((flags & 1) != 0) {
            vstring dest{};
            mo_get_pool_string(&dest, m.monitor_paths[p - 1].destination_address);
            catvstrings(s, " (");
            catvstring(s, &dest);
            catvstrings(s, ")");
        }
        return true;
    }
    case 1: labelled(s, " Sent         ", r.sent); return true;
    case 2:
        if (r.outstanding <= 0) return false;
        labelled(s, " Outstanding  ", r.outstanding);
        return true;
    case 3:
        labelled(s, " Completed    ", r.completed);
        while (s->length < BIN_COLUMN) catvstrings(s, " ");
        for (int32_t i = 0; i < MO_COMPLETED_BINS; i++) {
            if (r.completed_bins[i] == 0)
                catvstrings(s, "      ");
            else
                catinteger(s, r.completed_bins[i], 10, COLUMN_WIDTH);
        }
        while (s->length > 0 && s->body[s->length - 1] == ' ') s->length--;
        return true;
    case 4:
        if (r.completed <= 0) return false;
        catvstrings(s, " Min/Ave/Max  ");
        cat_minutes(s, r.min_seconds, r.min_seconds == MO_NO_MINIMUM);
        catvstrings(s, "/");
        {
            const double ave = static_cast<double>(r.completed_seconds) / r.completed /
                               SECONDS_PER_MINUTE;
            catreal(s, &ave, REAL_DIGITS, REAL_EXPONENT_STEP, REAL_PLAIN_BELOW);
        }
        catvstrings(s, "/");
        cat_minutes(s, r.max_seconds, r.max_seconds <= 0);
        return true;
    case 5:
        if (r.bogus <= 0) return false;
        labelled(s, " Obsolete     ", r.bogus);
        return true;
    case 6:
        if (r.abandoned <= 0) return false;
        labelled(s, " Abandoned    ", r.abandoned);
        return true;
    case 7:
        if (r.failed_ <= 0) return false;
        labelled(s, " Failed       ", r.failed_);
        return true;
    case 8:
        if (r.expired <= 0) return false;
        labelled(s, " Expired      ", r.expired);
        return true;
    default: return false;
    }
}

} // namespace

rp_replyval mo_read_results_file(FILE **results_file, os_rab *results_file_rab,
                                 int32_t mo_read_only, mo_monitor_result **results) {
    mm_master_record &m = *mm_master_table;
    const int32_t size = m.monitor_paths_size > 0 ? m.monitor_paths_size : 1;
    auto *array = static_cast<mo_monitor_result *>(
        os_malloc(static_cast<unsigned>(size) * sizeof(mo_monitor_result)));
    *results = array;
    if (array == nullptr) {
        set_reply(MO_OPEN_FAILED, "cannot open circuitcheck results file (check file protection)",
                  0, 0);
        return MO_OPEN_FAILED;
    }
    const time_vector now = utc_now();
    for (int32_t i = 0; i < size; i++)
        start_result(array[i], i < m.monitor_paths_use ? &m.monitor_paths[i] : nullptr, now);

    vstring name{};
    orve::cs_sets(&name, MO_RESULTS_FILE);
    int e1 = 0, e2 = 0;
    bool nothing_to_read = false;
    if (mo_read_only == MO_READ_MONITOR || mo_read_only == MO_READ_DISPLAY) {
        const int opened =
            os_open_file_crab(results_file, results_file_rab, &name, read_stream, 0, &e1, &e2);
        if (opened == 0 && mo_read_only == MO_READ_MONITOR) {
            vstring again{};
            orve::cs_sets(&again, MO_RESULTS_FILE);
            if (os_open_file_crab(results_file, results_file_rab, &again, create_stream, 0, &e1,
                                  &e2) != 1) {
                set_reply(MO_CREATE_FAILED, "cannot create circuitcheck results file", e1, e2);
                return MO_CREATE_FAILED;
            }
            nothing_to_read = true;
        } else if (opened != 1) {
            set_reply(MO_OPEN_FAILED,
                      "cannot open circuitcheck results file (check file protection)", e1, e2);
            return MO_OPEN_FAILED;
        }
    } else if (mo_read_only != MO_READ_OPEN_STREAM || *results_file == nullptr) {
        set_reply(MO_OPEN_FAILED, "cannot open circuitcheck results file (check file protection)",
                  0, 0);
        return MO_OPEN_FAILED;
    }
    if (!nothing_to_read) {
        bigvstring line{};
        while (readbigvstring(*results_file, &line, 0)) {
            read_line(line, array, mo_read_only == MO_READ_MONITOR);
            line.length = 0;
        }
        clearerr(*results_file);
    }
    return MO_OK;
}

rp_replyval mo_write_results_file(FILE *results_file, os_rab *results_file_rab,
                                  const mo_monitor_result *results) {
    if (results_file == nullptr || results == nullptr) return MO_OK;
    os_rewrite_file(results_file);
    const mm_master_record &m = *mm_master_table;
    for (int32_t i = 0; i < m.monitor_paths_use; i++) {
        const mo_monitor_result &r = results[i];
        const sy_vstring &name = m.monitor_names[i].u.name;
        bigvstring line{};
        orve::cs_set(&line, name.body, name.length);
        bigcatvstrings(&line, ";");
        for (int32_t x : {r.sent, r.outstanding, r.completed, r.expired, r.completed_seconds,
                          r.failed_, r.bogus})
            put_number(&line, x);
        for (int32_t b = 0; b < MO_COMPLETED_BINS; b++) {
            if (b > 0) bigcatvstrings(&line, ",");
            bigcatinteger(&line, r.completed_bins[b], 10, 0);
        }
        bigcatvstrings(&line, ";");
        for (int32_t x : {r.min_seconds, r.max_seconds, r.abandoned}) put_number(&line, x);
        if (r.next.valid == HE_VALID)
            orve::cs_append(&line, r.next_string.body, orve::cs_len(&r.next_string));
        bigcatvstrings(&line, ";\n");
        writebigvstring(results_file, &line);
    }
    os_flush_file_crab(results_file, results_file_rab);
    return MO_OK;
}

void mo_display_results(mo_monitor_result **results, int32_t flags, int32_t *state,
                        bigvstring *line) {
    line->length = 0;
    vstring s{};
    if (*state <= 0) {
        heading(&s);
        orve::cs_set(line, s.body, s.length);
        *state = 1;
        return;
    }
    const mm_master_record &m = *mm_master_table;
    for (;;) {
        const int32_t c = *state;
        const int32_t p = (c - 1) / DISPLAY_ITEMS + 1;
        const int32_t item = (c - 1) % DISPLAY_ITEMS;
        if (p > m.monitor_paths_use || results == nullptr || *results == nullptr) {
            *state = 0;
            return;
        }
        *state = c + 1;
        if (display_item(&s, p, item, (*results)[p - 1], flags)) break;
    }
    orve::cs_set(line, s.body, s.length);
}

void mo_dispose_results(mo_monitor_result **results) {
    if (results == nullptr) return;
    os_free(*results);
    *results = nullptr;
}
