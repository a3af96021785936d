// Fuzzes the ISO 8601 period reader on arbitrary bytes. Checks: an accepted period keeps its
// hours, minutes and seconds in range and writes a text that reads back to the same amounts.
#include "core/vstring.h"
#include "syntax/iso8601.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vstring text;
    orve::cs_set(&text, reinterpret_cast<const char *>(data),
                 static_cast<int32_t>(size < 256 ? size : 256));
    time_vector t{};
    if (!he_decode_iso_8601p(&t, &text)) {
        if (t.valid != HE_INVALID) std::abort();
        return 0;
    }
    if (t.valid != HE_VALID || t.hour > 23 || t.minute > 59 || t.second > 59) std::abort();
    vstring out;
    he_encode_iso_8601p(&out, &t);
    time_vector back{};
    if (!he_decode_iso_8601p(&back, &out)) std::abort();
    if (back.year != t.year || back.month != t.month || back.day != t.day ||
        back.hour != t.hour || back.minute != t.minute || back.second != t.second)
        std::abort();
    return 0;
}
