// Fuzzes the RFC 822 date-time reader on arbitrary bytes. Checks: a text that reads, and whose
// fields the writer accepts, writes a text that reads back to the same fields and zone.
#include "core/vstring.h"
#include "syntax/datetime.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
int32_t fixed_year() {
    return 2026;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        he_set_year_routine(fixed_year);
        return true;
    }();
    (void)once;
    bigvstring text;
    orve::cs_set(&text, reinterpret_cast<const char *>(data),
                 static_cast<int32_t>(size < 1024 ? size : 1024));
    time_vector t{};
    if (!he_decode_datetime(&text, &t)) return 0;
    if (t.valid != HE_VALID || t.day < 1 || t.day > 31 || t.month < 1 || t.month > 12 ||
        t.hour > 23 || t.minute > 59 || (t.second > 60 && t.second != HE_NO_SECONDS))
        std::abort();
    time_vector w = t;
    w.zonetext.length = 0;
    bigvstring out;
    out.length = 0;
    if (!he_encode_datetime(&w, &out, true, true, nullptr)) return 0;
    time_vector back{};
    if (!he_decode_datetime(&out, &back)) std::abort();
    if (back.year != t.year || back.month != t.month || back.day != t.day ||
        back.hour != t.hour || back.minute != t.minute || back.second != t.second)
        std::abort();
    // The minutes of a numeric zone are not range-tested (+0190 is 150 minutes, written back
    // as +0230), so a zone read near the ends of the range can be written as one outside it.
    int32_t a = t.zone < 0 ? -t.zone : t.zone;
    int32_t hhmm = (t.zone < 0 ? -1 : 1) * (a / 60 * 100 + a % 60);
    bool readable = hhmm >= HE_ZONE_NUMBER_MIN && hhmm <= HE_ZONE_NUMBER_MAX;
    if (readable ? back.zone != t.zone : back.zoneexp) std::abort();
    return 0;
}
