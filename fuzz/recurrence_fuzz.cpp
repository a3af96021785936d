// Fuzzes the recurrence rule reader on arbitrary bytes. Checks: an accepted rule writes a text
// that reads back to a rule which writes the same text, and its next occurrence after a fixed
// moment is found without hanging.
#include "core/vstring.h"
#include "syntax/iso8601.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vstring text;
    orve::cs_set(&text, reinterpret_cast<const char *>(data),
                 static_cast<int32_t>(size < 256 ? size : 256));
    he_recurrence r{};
    if (!he_decode_recurrence(&r, &text, 0)) {
        if (r.rtype != he_recur_never) std::abort();
        return 0;
    }
    vstring out;
    out.length = 0;
    if (!he_encode_recurrence(&out, &r)) std::abort();
    he_recurrence again{};
    if (!he_decode_recurrence(&again, &out, 0)) std::abort();
    vstring out2;
    out2.length = 0;
    if (!he_encode_recurrence(&out2, &again)) std::abort();
    if (out.length != out2.length || std::memcmp(out.body, out2.body, out.length) != 0)
        std::abort();

    time_vector base{}, after{}, o{};
    base.year = 2004, base.month = 1, base.day = 5, base.hour = 9;
    after.year = 2010, after.month = 6, after.day = 15, after.hour = 12;
    he_next_occurrence(&r, &base, &after, &o);
    return 0;
}
