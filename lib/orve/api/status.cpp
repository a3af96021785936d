/* status.cpp - texts and reply values of the condition values, from the one code list.
 *
 * Holds: error_messages, error_to_text, QOVAerrorToText, QOVA_error_to_rp_replyval, and the
 * load-time registration of the texts with the OS layer's exit path.
 *
 * The rows of <orve/qova_err_codes.h> are expanded once into code_rows; a table indexed by
 * message number (value, reply value, text) is computed from them at compile time. A lookup
 * decodes the number from bits 14..3, indexes the table and compares the whole value once, so
 * a known number with another severity, a value of another facility and 0 all miss.
 *
 * Compile-time checks: every row carries the facility, bit 15, its own number and one of the
 * five severities; numbers are unique and in 1..220; a code with a reply value is a success
 * (odd) exactly when that value is below 128; and every reply value that rpvaluetoerror maps
 * to a code comes back unchanged, except those that share ORVE__OK (11, 32, 96, 97) or map to
 * a code without a reply value (112, 113).
 */
#include "api/status.h"

#include "core/fatal.h"
#include "core/reply.h"
#include "os/osmsg.h"

#include <array>

namespace {

struct code_row {
    int32_t number;
    int32_t value;
    int32_t reply; // 0: none
    const char *entry;
};

constexpr code_row code_rows[] = {
#define ORVE_CODE(n, name, sev, reply, text) {n, name, reply, #name ", " text},
#include <orve/qova_err_codes.h>
#undef ORVE_CODE
};

constexpr int32_t code_count = static_cast<int32_t>(sizeof code_rows / sizeof code_rows[0]);
// 220 numbers, of which 172 has no code.
constexpr int32_t unassigned_number = 172;
static_assert(code_count == ORVE_MAX_MSGNO - 1, "one row per assigned message number");

constexpr const char unknown_message[] = "Unknown error message";

constexpr int32_t number_of(int32_t value) {
    return static_cast<int32_t>((static_cast<uint32_t>(value) >> ORVE_MSGNO_SHIFT) &
                                ORVE_MSGNO_MASK);
}

constexpr bool rows_are_well_formed() {
    bool seen[ERROR_MESSAGE_ENTRIES] = {};
    for (const code_row &r : code_rows) {
        const auto v = static_cast<uint32_t>(r.value);
        if (r.number < 1 || r.number > ORVE_MAX_MSGNO || r.number == unassigned_number)
            return false;
        if (seen[r.number]) return false;
        seen[r.number] = true;
        if ((v >> 16) != ORVE_FACILITY || (v & ORVE_CONDITION_BIT) == 0) return false;
        if (number_of(r.value) != r.number) return false;
        if ((v & ORVE_SEVERITY_MASK) > ORVE_SEV_F) return false;
        if (r.reply != 0 && ((v & 1) != 0) != (r.reply < 128)) return false;
    }
    return true;
}
static_assert(rows_are_well_formed(), "condition values well formed, numbers unique");

struct slot {
    int32_t value; // 0 for a number without a code
    int32_t reply;
};

constexpr std::array<slot, ERROR_MESSAGE_ENTRIES> slots = [] {
    std::array<slot, ERROR_MESSAGE_ENTRIES> t{};
    for (const code_row &r : code_rows) t[static_cast<size_t>(r.number)] = {r.value, r.reply};
    return t;
}();

// The row of err, or null: one index and one compare. A number without a code holds value 0,
// which no value that decodes to a number other than 0 can equal.
constexpr const slot *find_slot(int32_t err) {
    const int32_t n = number_of(err);
    if (n == 0 || n > ORVE_MAX_MSGNO) return nullptr;
    const slot &s = slots[static_cast<size_t>(n)];
    return s.value == err ? &s : nullptr;
}

constexpr int32_t reply_of(int32_t err) {
    const slot *s = find_slot(err);
    return s ? s->reply : 0;
}

constexpr bool replies_round_trip() {
    for (const orve::reply_row &r : orve::reply_rows) {
        switch (r.value) {
        case 11:
        case 32:
        case 96:
        case 97: // all four give ORVE__OK, which goes back to 9
        case 112:
        case 113: // ORVE__DEFAULT and ORVE__CONCAT have no reply value
            continue;
        default:
            if (reply_of(r.condition) != r.value) return false;
        }
    }
    return true;
}
static_assert(replies_round_trip(), "reply values and condition values convert both ways");

const char *status_text_for_exit(int code) {
    return QOVAerrorToText(code);
}

// Registered while the library loads, before any caller can reach os_exit.
[[maybe_unused]] const bool status_texts_registered =
    (os_set_status_text_routine(status_text_for_exit), true);

} // namespace

constexpr std::array<const char *, ERROR_MESSAGE_ENTRIES> error_messages = [] {
    std::array<const char *, ERROR_MESSAGE_ENTRIES> t{};
    for (const char *&e : t) e = unknown_message;
    for (const code_row &r : code_rows) t[static_cast<size_t>(r.number)] = r.entry;
    return t;
}();

int32_t error_to_text(int32_t err) {
    const slot *s = find_slot(err);
    return s ? number_of(err) : 0;
}

extern "C" {

const char *QOVAerrorToText(int32_t err) {
    return orve::guarded<const char *>(
        unknown_message, [&] { return error_messages[static_cast<size_t>(error_to_text(err))]; });
}

int32_t QOVA_error_to_rp_replyval(int32_t err, int32_t *defined) {
    return orve::guarded<int32_t>(0, [&] {
        const int32_t reply = reply_of(err);
        if (defined != nullptr) *defined = reply != 0 ? 1 : 0;
        return reply;
    });
}

} // extern "C"
