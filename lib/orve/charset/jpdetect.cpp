/* jpdetect.cpp - tells US-ASCII, EUC-JP, Shift_JIS and ISO-2022-JP apart, byte by byte.
 *
 * Functions: ch_initialize_detect_charset, ch_detect_charset, ch_return_detect_charset.
 *
 * The caller's ch_detect_info carries what was found and the state between calls, so text may
 * be fed in any number of pieces. ch_detect_charset answers true as soon as one byte fits only
 * one encoding (found is then final: EUC-JP, Shift_JIS, ISO-2022-JP or the NEC kanji escape),
 * and at once on every later call; false when the bytes ran out undecided. No state outside
 * the record.
 */
#include "charset/jpdetect.h"

#include "core/vstring.h"

#include <cstdint>
#include <cstring>

namespace {

bool final_found(ch_detect_found_type f) { return f >= found_euc; }

// The index of the first byte from i on that the normal state must look at (8-bit or ESC), or
// len: plain ASCII text is skipped eight bytes at a time.
int32_t skip_plain(const unsigned char *s, int32_t i, int32_t len) {
    constexpr uint64_t high = 0x8080808080808080ULL, ones = 0x0101010101010101ULL, esc = 0x1B1B1B1B1B1B1B1BULL;
    while (i + 8 <= len) {
        uint64_t w;
        std::memcpy(&w, s + i, sizeof w);
        const uint64_t x = w ^ esc;
        if (((w | ((x - ones) & ~x)) & high) != 0)
            break;
        i += 8;
    }
    while (i < len && s[i] < 0x80 && s[i] != 0x1B)
        i++;
    return i;
}

} // namespace

void ch_initialize_detect_charset(ch_detect_info *info) {
    info->found = found_ascii;
    info->state = state_normal;
}

bool ch_detect_charset(const char *cp, int32_t len, ch_detect_info *info) {
    if (final_found(info->found)) return true;
    const auto *s = reinterpret_cast<const unsigned char *>(cp);
    auto decide = [&](ch_detect_found_type f) {
        info->found = f;
        return true;
    };
    for (int32_t i = 0; i < len; i++) {
        if (info->state == state_normal && (i = skip_plain(s, i, len)) >= len)
            break;
        const unsigned c = s[i];
        bool again = true;
        while (again) {
            again = false;
            switch (info->state) {
            case state_normal:
                if (c == 0x1B) info->state = state_escape;
                else if ((c >= 0x81 && c <= 0x8D) || (c >= 0x8F && c <= 0x9F)) return decide(found_sjis);
                else if (c == 0x8E) info->state = state_ss2;
                else if (c >= 0xA1 && c <= 0xDF) info->state = state_eucorsjis1;
                else if (c >= 0xE0 && c <= 0xEF) info->state = state_sjisoreuc;
                else if (c >= 0xF0 && c <= 0xFE) return decide(found_euc);
                break;
            case state_escape:
                if (c == '$') info->state = state_dollar;
                else if (c == 'K') return decide(found_nec);
                else info->state = state_normal, again = true;
                break;
            case state_dollar:
                if (c == 'B' || c == '@') return decide(found_2022_jp);
                info->state = state_normal;
                again = true;
                break;
            case state_ss2:
                if ((c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xA0) || (c >= 0xE0 && c <= 0xFC))
                    return decide(found_sjis);
                if (c >= 0xA1 && c <= 0xDF) info->found = found_eucorsjis;
                info->state = state_normal;
                break;
            case state_eucorsjis1:
                if (c >= 0xF0 && c <= 0xFE) return decide(found_euc);
                if (c <= 0x9F) return decide(found_sjis);
                if (c >= 0xA1 && c <= 0xDF) {
                    info->found = found_eucorsjis;
                    info->state = state_normal;
                } else if (c >= 0xE0 && c <= 0xEF) {
                    info->found = found_eucorsjis;
                    info->state = state_eucorsjis2;
                } else {
                    info->state = state_normal;
                }
                break;
            case state_eucorsjis2:
                if (c < 0x40) info->state = state_normal;
                else if ((c >= 0x81 && c <= 0x8D) || (c >= 0x8F && c <= 0x9F)) return decide(found_sjis);
                else if (c == 0xFD || c == 0xFE) return decide(found_euc);
                break;
            case state_sjisoreuc:
                if ((c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xA0)) return decide(found_sjis);
                if (c == 0xFD || c == 0xFE) return decide(found_euc);
                if (c >= 0xA1 && c <= 0xFC) info->found = found_eucorsjis;
                info->state = state_normal;
                break;
            }
        }
    }
    return false;
}

void ch_return_detect_charset(vstring *cs, const ch_detect_info *info) {
    const char *name = "";
    switch (info->found) {
    case found_ascii: name = "US-ASCII"; break;
    case found_euc: name = "EUC-JP"; break;
    case found_sjis: name = "SHIFT-JIS"; break;
    case found_2022_jp: name = "ISO-2022-JP"; break;
    default: break;
    }
    orve::cs_sets(cs, name);
}
