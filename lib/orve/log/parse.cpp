/* parse.cpp - the log line reader (see parse.h).
 *
 * The parse state lives in the call: the record, its length, the count of characters
 * consumed, the reason text. Every error leaves through one exception-free path: the check
 * functions return false and the caller returns LOG_PARSE_ERROR at once.
 */
#include "log/parse.h"

#include "core/vstring.h"
#include "log/logfile.h"

#include <cstring>

namespace {

// Upper bound for the scan of an error text in error(); it limits the text's length, not that of
// the record.
constexpr int32_t REASON_MAX = 256;
constexpr int32_t MONTHS = 12;

struct parse_state {
    const char *text;
    int32_t length;
    // Characters taken so far, which is also the 0-based index of the next one to read.
    // parse_timestamp sets it only on success; getfield moves it on from there.
    int32_t consumed;
    vstring *reason;
};

// Returns false in every case, so a check can fail and give its reason in one return statement. A
// null reason skips the text but not the failure.
bool error(parse_state *s, const char *why) {
    if (s->reason != nullptr) {
        const int32_t n = static_cast<int32_t>(strnlen(why, REASON_MAX));
        orve::cs_set(s->reason, why, n);
    }
    return false;
}

// The character at a 0-based position; a position beyond the record matches nothing.
int at(const parse_state *s, int32_t i) {
    // The cast keeps bytes above 127 positive, so none of them can be mistaken for the -1 that
    // means "beyond the record".
    return i >= 0 && i < s->length ? static_cast<unsigned char>(s->text[i]) : -1;
}

bool digit(const parse_state *s, int32_t i, int *value) {
    const int c = at(s, i);
    if (c < '0' || c > '9') return false;
    *value = c - '0';
    return true;
}

// Stores a value from 0 to 99 and leaves *out untouched unless both characters are digits.
bool two_digits(const parse_state *s, int32_t i, uint16_t *out) {
    int a = 0, b = 0;
    if (!digit(s, i, &a) || !digit(s, i + 1, &b)) return false;
    *out = static_cast<uint16_t>(10 * a + b);
    return true;
}

// Takes the field that starts at consumed and ends at an unquoted, unescaped blank or tab, or at
// the end of the record. The delimiter is consumed but not counted, so the next call starts right
// after it: with "ab cd" from 0, the first call gives offset 0, length 2 and consumed 3, the
// second offset 3, length 2 and consumed 5, and a third fails as missing. Two delimiters in a row
// give an empty field. Quotes and backslashes stay in the slice and count towards its length.
bool getfield(parse_state *s, log_parse_desc *field) {
    field->offset = s->consumed;
    field->length = 0;
    s->consumed++;
    if (s->consumed > s->length) return error(s, "Field missing from record");
    bool quoted = false;
    bool escaped = false;
    for (;;) {
        const char c = s->text[s->consumed - 1];
        bool part = true;
        // Must be tested first: an escaped quote, blank or backslash is plain text and changes no
        // state, inside quotes or outside.
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            part = false;
        }
        if (!part) return true;
        // A field of exactly LOG_PARSE_FIELD_MAX characters still passes.
        if (++field->length > LOG_PARSE_FIELD_MAX) return error(s, "Field is too long");
        if (s->consumed >= s->length) return true;
        s->consumed++;
    }
}

bool parse_timestamp(parse_state *s, time_vector *tv) {
    if (s->length < LOG_PARSE_MIN_LENGTH) return error(s, "Record too short to contain timestamp");
    int d = 0;
    uint16_t day = 0;
    // A day below 10 may have a blank in place of its first digit: " 5" gives 0 + 5.
    if (digit(s, 0, &d))
        day = static_cast<uint16_t>(10 * d);
    else if (at(s, 0) != ' ')
        return error(s, "Invalid day digit");
    if (!digit(s, 1, &d)) return error(s, "Invalid day digit");
    tv->day = static_cast<uint16_t>(day + d);
    if (at(s, 2) != '-') return error(s, "Bad day-month separator");
    int month = 0;
    for (int m = 0; m < MONTHS && month == 0; m++)
        if (s->length >= 6 && std::memcmp(s->text + 3, log_months[m], 3) == 0) month = m + 1;
    if (month == 0) return error(s, "Invalid month");
    tv->month = static_cast<uint16_t>(month);
    if (at(s, 6) != '-') return error(s, "Invalid month-year separator");
    static const char *const year_errors[4] = {"Invalid millenium digit", "Invalid century digit",
                                               "Invalid decade digit", "Invalid year digit"};
    int year = 0;
    for (int i = 0; i < 4; i++) {
        if (!digit(s, 7 + i, &d)) return error(s, year_errors[i]);
        year = 10 * year + d;
    }
    tv->year = static_cast<uint16_t>(year);
    if (at(s, 11) != ' ') return error(s, "Invalid date-time separator");
    if (!two_digits(s, 12, &tv->hour)) return error(s, "Invalid hour digit");
    if (at(s, 14) != ':') return error(s, "Invalid hour-minute separator");
    if (!two_digits(s, 15, &tv->minute)) return error(s, "Invalid minute digit");
    // Index of the blank that must follow the timestamp: 17 after hh:mm, 20 with seconds, 23 with
    // hundredths as well.
    int32_t end = 17;
    if (at(s, 17) != ':') {
        tv->second = LOG_PARSE_NO_SECOND;
        tv->hundredths = LOG_PARSE_NO_HUNDREDTHS;
    } else {
        if (!two_digits(s, 18, &tv->second)) return error(s, "Invalid second digit");
        end = 20;
        if (at(s, 20) != '.') {
            tv->hundredths = LOG_PARSE_NO_HUNDREDTHS;
        } else {
            if (!two_digits(s, 21, &tv->hundredths)) return error(s, "Invalid hundredths digit");
            end = 23;
        }
    }
    // A record that stops right after its timestamp fails here too, since at() gives -1 there.
    if (at(s, end) != ' ') return error(s, "Invalid timestamp delimiter");
    s->consumed = end + 1;
    return true;
}

} // namespace

// The descriptors are positions in the caller's record, not copies of its text. After an error
// parse_data may be partly filled.
int32_t log_parse_entry(const char *entry_ptr, int32_t entry_length_, log_parse_data *parse_data,
                        vstring *reason_) {
    parse_state s{entry_ptr, entry_ptr != nullptr && entry_length_ > 0 ? entry_length_ : 0, 0,
                  reason_};
    if (!parse_timestamp(&s, &parse_data->timestamp)) return LOG_PARSE_ERROR;
    // The record doesn't say which fields it has; the current log settings decide. Node must be
    // read before pid, as each getfield continues where the last one stopped.
    if (log_node) {
        if (!getfield(&s, &parse_data->node)) return LOG_PARSE_ERROR;
    } else {
        // getfield never stores a negative number, so the -1 tells a field that is switched off
        // from an empty one.
        parse_data->node = {-1, 0};
    }
    if (log_process) {
        if (!getfield(&s, &parse_data->pid)) return LOG_PARSE_ERROR;
    } else {
        parse_data->pid = {-1, 0};
    }
    return LOG_PARSE_OK;
}
