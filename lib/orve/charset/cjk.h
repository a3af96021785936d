/* cjk.h - the CJK code tables' readers and the algorithmic CJK converters.
 *
 * Readers (cjk_tables.cpp): ch_read_hangul_file, ch_read_jis_files, ch_read_cn_files, each
 * true on success, false with the module reply set; ch_read_cjk_files runs the three in the
 * order of the load. GB 18030's four-byte codes below 0x90 that no file line names are found
 * through an index table: ch_gb18030_build_index fills it from the loaded tables (after every
 * load), ch_gb18030_index_value reads it (0: no code point). The same step lays the two-byte
 * codes of the hash out in a direct table (ch_gb18030_two_value), so decoding them is one load.
 *
 * Converters (cjk_japanese.cpp, cjk_chinese.cpp) all share one signature: the input bytes and
 * length, the output buffer, a pointer to the output length (set to 0 first) and the capacity.
 * Each starts in its initial state and writes at most the capacity: a two-byte character is
 * written whole or not at all, UTF-8 whole or not at all, and the ISO 2022 writers keep room
 * for the sequence that returns to ASCII (ESC ( B, or SI), so that their output never ends
 * shifted. They read only the CJK tables of ch_master_table.
 *
 * Two-byte decoders take a control byte (below 0x20) never as the second byte of a pair: a
 * lead byte followed by a control is handled as a lead byte at the end of the input, and the
 * control is read again, so a character cut by a line end keeps its CR LF.
 */
#ifndef ORVE_CHARSET_CJK_H
#define ORVE_CHARSET_CJK_H

#include <orve/orve_api.h>

#include "charset/charset.h"

#include <cstdint>

constexpr int32_t CH_GB18030_ENTRIES = 32767; // hash entries 1..32767
constexpr int32_t CH_GB18030_INDEXES = 15 * 12600; // four-byte codes 0x81308130..0x8F39FE39

ORVE_API bool ch_read_hangul_file();
ORVE_API bool ch_read_jis_files();
ORVE_API bool ch_read_cn_files();
bool ch_read_cjk_files();

// The index of a four-byte GB 18030 code below 0x90 (first byte high), -1 for any other value.
ORVE_API int32_t ch_gb18030_index(uint32_t g);
ORVE_API uint32_t ch_gb18030_of_index(int32_t index);
ORVE_API int32_t ch_gb18030_index_value(int32_t index);
// The code point of a two-byte GB 18030 code (first byte high), 0 when none, -1 while the
// table is not built.
ORVE_API int32_t ch_gb18030_two_value(uint32_t g);
// The same table: entry (b1 - 0x81) * 192 + (b2 - 0x40); nil while it is not built.
const uint16_t *ch_gb18030_two_table();
// The code point the hash of the file's lines gives for code g, 0 when none.
ORVE_API uint32_t ch_gb18030_hash_find(const ch_cn_tables *t, uint32_t g);
void ch_gb18030_build_index();

#define CH_CONVERTER(name)                                                                         \
    ORVE_API void name(const char *instradr, int32_t instrlength, char *outstradr,                 \
                       int32_t *outstrlength, int32_t outstrmax)

// Japanese (cjk_japanese.cpp)
CH_CONVERTER(ch_jis_to_kanji_dec);     // 5
CH_CONVERTER(ch_kanji_dec_to_jis);     // 6
CH_CONVERTER(ch_euc_jp_to_kanji_dec);  // 10
CH_CONVERTER(ch_shift_jis_to_jis);     // 12
CH_CONVERTER(ch_jis_to_shift_jis);     // 13
CH_CONVERTER(ch_jis_to_utf8);          // 16
CH_CONVERTER(ch_euc_jp_to_utf8);       // 22
CH_CONVERTER(ch_shift_jis_to_utf8);    // 30
CH_CONVERTER(ch_utf8_to_jis);          // 17
CH_CONVERTER(ch_utf8_to_euc_jp);       // 23
CH_CONVERTER(ch_utf8_to_shift_jis);    // 31

// Chinese and Korean (cjk_chinese.cpp)
CH_CONVERTER(ch_2022_kr_to_euc_kr);    // 7
CH_CONVERTER(ch_euc_kr_to_2022_kr);    // 8
CH_CONVERTER(ch_2022_cn_to_utf8);      // 14
CH_CONVERTER(ch_2022_kr_to_utf8);      // 18
CH_CONVERTER(ch_utf8_to_2022_kr);      // 19
CH_CONVERTER(ch_euc_cn_to_utf8);       // 20
CH_CONVERTER(ch_utf8_to_euc_cn);       // 21
CH_CONVERTER(ch_euc_kr_to_utf8);       // 24
CH_CONVERTER(ch_utf8_to_euc_kr);       // 25
CH_CONVERTER(ch_big5_to_utf8);         // 26
CH_CONVERTER(ch_utf8_to_big5);         // 27
CH_CONVERTER(ch_euc_tw_to_utf8);       // 28
CH_CONVERTER(ch_utf8_to_euc_tw);       // 29
CH_CONVERTER(ch_utf8_to_gb18030);      // 44
CH_CONVERTER(ch_gb18030_to_utf8);      // 45

#undef CH_CONVERTER

// Shift_JIS and JIS row/cell pairs, in place.
ORVE_API void sjis2jis(unsigned char *p1, unsigned char *p2);
ORVE_API void jis2sjis(unsigned char *p1, unsigned char *p2);

#endif
