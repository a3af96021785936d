/* x400_keys.h - the public interface's 25-row X.400 key table, carried by the tests and the
 * benchmark until the item-list submission area supplies it.
 */
#ifndef ORVE_TESTS_X400_KEYS_H
#define ORVE_TESTS_X400_KEYS_H

#include "x400/avpl.h"

namespace x400_test {

constexpr ORkeyname key(const char *name, EBNFencodings enc, int32_t mult) {
    ORkeyname k{};
    int32_t n = 0;
    while (name[n]) {
        k.body[n] = name[n];
        ++n;
    }
    k.length = n;
    k.encoding = enc;
    k.keycodemult = mult;
    return k;
}

// Indices 1..25, unknown stem 4 (DD.).
constexpr int32_t KEY_FIRST = 1, KEY_LAST = 25, UNKNOWN_STEM = 4;
constexpr int32_t KEY_C = 3, KEY_DD = 4, KEY_G = 6, KEY_I = 8, KEY_O = 10, KEY_OU2 = 13,
                  KEY_S = 20, KEY_X121_DOTTED = 24;
inline constexpr ORkeyname KEYS[25] = {
    key("A", enc_ps, 2),      key("ADMD", enc_ps, 2), key("C", enc_ps, 1),
    key("DD.", enc_ps, 6),    key("FFN", enc_tp, 13), key("G", enc_ps, 10),
    key("GQ", enc_ps, 12),    key("I", enc_ps, 11),   key("N-ID", enc_ns, 7),
    key("O", enc_ps, 4),      key("OU", enc_ps, 5),   key("OU1", enc_ps, 5),
    key("OU2", enc_ps, 5),    key("OU3", enc_ps, 5),  key("OU4", enc_ps, 5),
    key("P", enc_ps, 3),      key("PN", enc_ps, 8),   key("PRMD", enc_ps, 3),
    key("Q", enc_ps, 12),     key("S", enc_ps, 9),    key("T-ID", enc_ps, 7),
    key("TN", enc_ps, 14),    key("UA-ID", enc_ns, 7), key("X.121", enc_ns, 3),
    key("X121", enc_ns, 3),
};

} // namespace x400_test

#endif
