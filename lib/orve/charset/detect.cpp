/* detect.cpp - Japanese charset detection (see detect.h): one state per byte, a byte examined
 * again in the new state where the table says so (an escape that leads nowhere, a dollar not
 * followed by "B" or "@").
 */
#include "charset/detect.h"

#include "core/vstring.h"

namespace {

// Each byte drives a small state machine that looks for a sequence only one Japanese encoding
// allows. The record holds the state and the best finding so far, so a character split between two
// calls is still recognised. ch_initialize_detect_charset must run before the first piece, then
// ch_detect_charset on each piece, and ch_return_detect_charset names the result. Findings from
// found_euc upward are final, so the order of that enumeration matters.
bool final_found(ch_detect_found_type f) {
    return f >= found_euc;
}

// Both bounds belong to the range.
bool in(unsigned b, unsigned lo, unsigned hi) {
    return b >= lo && b <= hi;
}

} // namespace

void ch_initialize_detect_charset(ch_detect_info *info) {
    info->found = found_ascii;
    info->state = state_normal;
}

bool ch_detect_charset(const char *cp, int32_t len, ch_detect_info *info) {
    if (final_found(info->found)) return true;
    auto decide = [&](ch_detect_found_type f) {
        info->found = f;
        return true;
    };
    for (int32_t i = 0; i < len; ++i) {
        // Made unsigned so that bytes from 0x80 up compare as 128 to 255.
        const unsigned b = static_cast<unsigned char>(cp[i]);
        bool again = true;
        // A second pass happens only after a return to the normal state, which never asks for
        // another, so a byte is examined at most twice.
        while (again) {
            again = false;
            switch (info->state) {
            case state_normal:
                // 0x81 to 0x9F except 0x8E can only lead a Shift_JIS character. 0x8E is also the
                // EUC-JP single shift, and 0xA1 to 0xEF occur in both, so those wait for the next
                // byte.
                if (b == 0x1B)
                    info->state = state_escape;
                else if (in(b, 0x81, 0x8D) || in(b, 0x8F, 0x9F))
                    return decide(found_sjis);
                else if (b == 0x8E)
                    info->state = state_ss2;
                else if (in(b, 0xA1, 0xDF))
                    info->state = state_eucorsjis1;
                else if (in(b, 0xE0, 0xEF))
                    info->state = state_sjisoreuc;
                else if (in(b, 0xF0, 0xFE))
                    return decide(found_euc);
                break; // below 0x81 (but ESC), 0xA0 and 0xFF: stay
            case state_escape:
                if (b == '$')
                    info->state = state_dollar;
                else if (b == 'K')
                    return decide(found_nec);
                else {
                    // In ESC ( B the "(" is examined again as plain text, so this escape decides
                    // nothing.
                    info->state = state_normal;
                    again = true;
                }
                break;
            case state_dollar:
                if (b == 'B' || b == '@') return decide(found_2022_jp);
                info->state = state_normal;
                again = true;
                break;
            case state_ss2:
                if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xA0) || in(b, 0xE0, 0xFC))
                    return decide(found_sjis);
                // 8E B1 is valid in both encodings, so the finding is only provisional.
                if (in(b, 0xA1, 0xDF)) info->found = found_eucorsjis;
                info->state = state_normal;
                break;
            case state_eucorsjis1:
                if (in(b, 0xF0, 0xFE)) return decide(found_euc);
                // Two such bytes are either one EUC-JP character or two half-width katakana in
                // Shift_JIS.
                if (in(b, 0xA1, 0xDF)) {
                    info->found = found_eucorsjis;
                    info->state = state_normal;
                } else if (in(b, 0xE0, 0xEF)) {
                    info->found = found_eucorsjis;
                    // 0xE0 to 0xEF may end an EUC-JP character or lead a Shift_JIS one, so the
                    // following byte must be seen as well.
                    info->state = state_eucorsjis2;
                } else if (b <= 0x9F) {
                    // EUC-JP needs a second byte of 0xA1 or more, so B1 41 is Shift_JIS.
                    return decide(found_sjis);
                } else {
                    info->state = state_normal; // 0xA0, 0xFF
                }
                break;
            case state_eucorsjis2:
                if (b < 0x40)
                    info->state = state_normal;
                else if (in(b, 0x81, 0x8D) || in(b, 0x8F, 0x9F))
                    return decide(found_sjis);
                else if (in(b, 0xFD, 0xFE))
                    return decide(found_euc);
                break; // 0x40 to 0x80, 0x8E, 0xA0 to 0xFC, 0xFF: stay
            case state_sjisoreuc:
                if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xA0)) return decide(found_sjis);
                // Shift_JIS second bytes stop at 0xFC, so 0xFD and 0xFE leave EUC-JP.
                if (in(b, 0xFD, 0xFE)) return decide(found_euc);
                if (in(b, 0xA1, 0xFC)) info->found = found_eucorsjis;
                info->state = state_normal;
                break;
            }
        }
    }
    // Undecided: state and finding stay in the record for the next piece.
    return false;
}

void ch_return_detect_charset(vstring *cs, const ch_detect_info *info) {
    switch (info->found) {
    case found_ascii:
        orve::cs_sets(cs, "US-ASCII");
        break;
    case found_euc:
        orve::cs_sets(cs, "EUC-JP");
        break;
    case found_sjis:
        orve::cs_sets(cs, "SHIFT-JIS");
        break;
    case found_2022_jp:
        orve::cs_sets(cs, "ISO-2022-JP");
        break;
    // Covers the NEC escape and text that fits both EUC-JP and Shift_JIS: neither gets a name.
    default:
        cs->length = 0;
        break;
    }
}
