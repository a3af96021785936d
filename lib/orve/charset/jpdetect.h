/* jpdetect.h - detection of the charset of Japanese text (US-ASCII, EUC-JP, Shift_JIS,
 * ISO-2022-JP), fed in pieces through a caller-owned record. See jpdetect.cpp.
 */
#ifndef ORVE_CHARSET_JPDETECT_H
#define ORVE_CHARSET_JPDETECT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

enum ch_detect_found_type : int32_t {
    found_ascii = 0,
    found_eucorsjis = 1,
    found_euc = 2,
    found_sjis = 3,
    found_2022_jp = 4,
    found_nec = 5,
};

enum ch_detect_state_type : int32_t {
    state_normal = 0,
    state_escape = 1,
    state_dollar = 2,
    state_ss2 = 3,
    state_eucorsjis1 = 4,
    state_eucorsjis2 = 5,
    state_sjisoreuc = 6,
};

struct ch_detect_info {
    ch_detect_found_type found;
    ch_detect_state_type state;
};

ORVE_API void ch_initialize_detect_charset(ch_detect_info *info);
ORVE_API bool ch_detect_charset(const char *cp, int32_t len, ch_detect_info *info);
ORVE_API void ch_return_detect_charset(vstring *cs, const ch_detect_info *info);

#endif
