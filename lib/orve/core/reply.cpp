/* reply.cpp - the good/bad test, texts and condition values of reply values.
 *
 * Holds: rp_isgood, rp_isbad, catqovamessage, rpvaluetoerror over the table reply_rows of
 * reply.h. A 256-entry index from value to row is built at compile time; values outside
 * 0..255 and values without a row take the unknown paths. Texts are appended with the silent
 * cut of counted strings; the number of an unknown value is written by catinteger.
 */
#include "core/reply.h"

#include "core/numbers.h"
#include "core/vstring.h"

#include <array>

namespace {

using orve::reply_row;
using orve::reply_rows;

constexpr int row_count = static_cast<int>(sizeof reply_rows / sizeof reply_rows[0]);

constexpr bool rows_are_sound() {
    for (int k = 0; k < row_count; ++k) {
        const reply_row &r = reply_rows[k];
        if (r.value < 8 || r.value > 224) return false;
        if (k > 0 && reply_rows[k - 1].value >= r.value) return false;
        // Whole value and low byte agree on good and bad.
        if ((r.value < 128) != ((r.value & 0xFF) < 128)) return false;
        // Condition values carry the facility and bit 15.
        if ((static_cast<uint32_t>(r.condition) >> 16) != 0x0A9C) return false;
        if ((r.condition & 0x8000) == 0) return false;
    }
    return true;
}
static_assert(row_count == 48, "one row per defined reply value");
static_assert(rows_are_sound(), "reply rows ascending, in 8..224, with well-formed conditions");

// Row number + 1 for each value 0..255, 0 for none.
constexpr std::array<uint8_t, 256> row_index = [] {
    std::array<uint8_t, 256> idx{};
    for (int k = 0; k < row_count; ++k)
        idx[static_cast<size_t>(reply_rows[k].value)] = static_cast<uint8_t>(k + 1);
    return idx;
}();

const reply_row *find_row(rp_replyval v) {
    if (v < 0 || v > 255) return nullptr;
    int k = row_index[static_cast<size_t>(v)];
    return k == 0 ? nullptr : &reply_rows[k - 1];
}

} // namespace

bool rp_isgood(rp_replyval replyval) {
    return replyval < 128;
}

bool rp_isbad(rp_replyval replyval) {
    return replyval >= 128;
}

void catqovamessage(vstring *str, rp_replyval rp) {
    if (const reply_row *row = find_row(rp)) {
        catvstrings(str, row->text);
        return;
    }
    catvstrings(str, "Unknown ORVE error code ");
    catinteger(str, rp, 10, 0);
}

int32_t rpvaluetoerror(rp_replyval replyval) {
    if (const reply_row *row = find_row(replyval)) return row->condition;
    return replyval < 128 ? orve::rp_unknown_success : ORVE__RPUNKNOWN;
}
