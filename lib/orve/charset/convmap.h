/* convmap.h - conversion maps: a conversion between two charset indexes, prepared once by
 * ch_build_map and applied to any number of texts by ch_apply_map.
 *
 * A map names one of 46 converters, chosen from the pair of charset kinds (the `special` of
 * each definition), or holds a compiled state machine of at most CH_TRANS_STEPS steps that the
 * applier interprets byte by byte (converter 2) or code point by code point (converter 3).
 *
 * Functions:
 *   ch_build_map    fills a caller-owned map: 9, or 201 with the text in `reason` (the map then
 *                   has converter 0 and owns nothing);
 *   ch_dispose_map  frees the ISO 2022 sub-maps (converter 9) and resets the converter to 0;
 *                   harmless to call twice;
 *   ch_apply_map    converts srclength bytes; writes at most |dstmax| bytes and drops what does
 *                   not fit (a UTF-8 or UTF-16 unit whole, other output byte by byte); never
 *                   fails. A negative dstmax also returns an ISO 2022 map to its first state.
 *   ch_bigapply_map the same between two bigvstrings (capacity 1024).
 *
 * Limits and traps: a map is about 48 KB, so keep it on the heap, not on a thread's stack.
 * Only converter 9 changes the map while applying it: such a map serves one thread at a time.
 * Converters of the CJK sets (5-8, 10, 12-14, 16-31, 44, 45) are added by the CJK converters
 * through ch_cjk_hooks(): until then their pairs fail to build, with
 * "unable to build map between these two charsets" (or the missing table's text).
 */
#ifndef ORVE_CHARSET_CONVMAP_H
#define ORVE_CHARSET_CONVMAP_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "core/reply.h"

#include <cstdint>

constexpr int32_t CH_TRANS_STEPS = 4001; // indexes 0..4000
constexpr int32_t CH_TRANS_LEVEL = 257;  // steps per level: 256 values and the end of input
constexpr int32_t CH_TRANS_LAST = CH_TRANS_STEPS - 1;

// csflags bits.
constexpr uint32_t CH_FLAG_SHORT_MNEMONIC = 1; // a letter and a mark spelt out as the letter
constexpr uint32_t CH_FLAG_ISO2022_RESET = 2;  // ISO 2022: first state at every application

// Charset kinds (the `special` field).
enum ch_kinds : int32_t {
    ch_kind_table = 0,
    ch_kind_dec_kanji = 1,
    ch_kind_iso2022_jp = 2,
    ch_kind_euc_kr = 3,
    ch_kind_iso2022_kr = 4,
    ch_kind_utf8 = 5,
    ch_kind_shift_jis = 6,
    ch_kind_euc_jp = 7,
    ch_kind_utf7 = 8,
    ch_kind_iso2022_7bit = 9,
    ch_kind_iso2022_8bit = 10,
    ch_kind_utf16 = 11,
    ch_kind_iso2022_cn = 12,
    ch_kind_big5 = 13,
    ch_kind_euc_cn = 14,
    ch_kind_utf7_imap = 17,
    ch_kind_euc_tw = 18,
    ch_kind_gb18030 = 19,
};

enum ch_op : int32_t {
    ch_op_out1 = 0,
    ch_op_out1_pop = 1,
    ch_op_out1_base = 2,
    ch_op_out1_base_pop = 3,
    ch_op_base = 4,
    ch_op_base_pop = 5,
    ch_op_base_push = 6,
    ch_op_out1_cont = 7,
    ch_op_cont = 8,
    ch_op_cont_pop = 9,
    ch_op_cont_push = 10,
    ch_op_out2 = 11,
    ch_op_out2_pop = 12,
    ch_op_out2_base = 13,
    ch_op_out2_base_pop = 14,
    ch_op_out2_cont = 15,
    ch_op_out3 = 16,
    ch_op_out3_pop = 17,
    ch_op_out3_base = 18,
    ch_op_out3_base_pop = 19,
    ch_op_out3_cont = 20,
    ch_op_outu1 = 21,
    ch_op_outu1_pop = 22,
    ch_op_outu1_base = 23,
    ch_op_outu1_base_pop = 24,
    ch_op_check_value = 25,
    ch_op_pop = 26,
    ch_op_out_name = 27,
    ch_op_nop = 28,
};

enum ch_converters : int32_t {
    ch_use_identity = 0,
    ch_use_restricted_identity = 1,
    ch_use_trans_map = 2,
    ch_use_utf8_trans_map = 3,
    ch_use_unicode_table = 4,
    ch_use_jis_to_kanji_dec = 5,
    ch_use_kanji_dec_to_jis = 6,
    ch_use_2022_kr_to_euc_kr = 7,
    ch_use_euc_kr_to_2022_kr = 8,
    ch_use_iso_2022_map = 9,
    ch_use_euc_to_kanji_dec = 10,
    ch_use_jis_to_euc = 11,
    ch_use_shift_jis_to_jis = 12,
    ch_use_jis_to_shift_jis = 13,
    ch_use_2022_cn_to_utf8 = 14,
    ch_use_utf8_to_2022_cn = 15,
    ch_use_jis_to_utf8 = 16,
    ch_use_utf8_to_jis = 17,
    ch_use_2022_kr_to_utf8 = 18,
    ch_use_utf8_to_2022_kr = 19,
    ch_use_euc_cn_to_utf8 = 20,
    ch_use_utf8_to_euc_cn = 21,
    ch_use_euc_jp_to_utf8 = 22,
    ch_use_utf8_to_euc_jp = 23,
    ch_use_euc_kr_to_utf8 = 24,
    ch_use_utf8_to_euc_kr = 25,
    ch_use_big5_to_utf8 = 26,
    ch_use_utf8_to_big5 = 27,
    ch_use_euc_tw_to_utf8 = 28,
    ch_use_utf8_to_euc_tw = 29,
    ch_use_shift_jis_to_utf8 = 30,
    ch_use_utf8_to_shift_jis = 31,
    ch_use_utf7_to_utf7_imap = 32,
    ch_use_utf7_to_utf8 = 33,
    ch_use_utf7_to_utf16 = 34,
    ch_use_utf7_imap_to_utf7 = 35,
    ch_use_utf7_imap_to_utf8 = 36,
    ch_use_utf7_imap_to_utf16 = 37,
    ch_use_utf8_to_utf7 = 38,
    ch_use_utf8_to_utf7_imap = 39,
    ch_use_utf8_to_utf16 = 40,
    ch_use_utf16_to_utf7 = 41,
    ch_use_utf16_to_utf7_imap = 42,
    ch_use_utf16_to_utf8 = 43,
    ch_use_utf8_to_gb18030 = 44,
    ch_use_gb18030_to_utf8 = 45,
};
constexpr int32_t CH_CONVERTERS = 46;

enum ch_regions : int32_t { ch_g0 = 0, ch_g1 = 1, ch_g2 = 2, ch_g3 = 3, ch_c0 = 4, ch_c1 = 5 };

// One step of a compiled machine: the operation and an 8-byte variant.
struct ch_trans {
    ch_op op;
    union {
        struct {
            char outb1;
            int16_t base1;
        } U0;
        struct {
            char outc1;
            int16_t cont1;
        } U7;
        struct {
            char outb2[2];
            int8_t base2;
        } U11;
        struct {
            char outc2[2];
            int8_t cont2;
        } U15;
        char outc3[3];
        struct {
            uint16_t outub1;
            int16_t baseu1;
        } U21;
        struct {
            int32_t valc;
            int16_t contt1;
            int16_t contf1;
        } U25;
    } u;
};
static_assert(sizeof(ch_trans) == 12, "ch_trans layout");

struct ch_map;

// The ISO 2022 decoder's state (converter 9); all of it persists between applications.
struct ch_iso2022_state {
    int32_t regions[4];   // charset designated into G0..G3, -1 when none
    ch_map *maps[4];      // the sub-map of each region, owned here, nil until built
    bool highset[4];      // that charset has more than 128 positions
    ch_regions leftset;   // invoked into 0x20..0x7F
    ch_regions rightset;  // invoked into 0xA0..0xFF
    uint64_t irfound[16]; // bit n: ISO-IR registration n (1..999) designated so far
};

struct ch_map {
    int32_t srccs;
    int32_t dstcs;
    uint32_t csflags;
    bool out8bit;
    vstring reason;
    ch_converters converter;
    union {
        ch_trans trans[CH_TRANS_STEPS];
        ch_iso2022_state iso;
        // converter 4: the UTF-8 form of each byte, bytes 0-2 and the length in byte 3,
        // prepared by the build
        uint8_t utf8[256][4];
    } u;
};

ORVE_API rp_replyval ch_build_map(int32_t src_index_, int32_t dst_index_, ch_map *map_,
                                  uint32_t flags_);
ORVE_API void ch_dispose_map(ch_map *map);
ORVE_API void ch_apply_map(const char *srcadr, int32_t srclength, char *dstadr,
                           int32_t *dstlength_, int32_t dstmax_, ch_map *map);
ORVE_API void ch_bigapply_map(const bigvstring *src, bigvstring *dst, ch_map *map);

// Whether `irnum` (1..999) was designated in an ISO 2022 map.
ORVE_API bool ch_irfound(const ch_map *map, int32_t irnum);

// The seam of the CJK converters: the applier of the converters it supplies (5-8, 10, 12-14,
// 16-31, 44, 45), called with a positive capacity and *dstlength already 0. A converter whose
// pair builds but that has no applier fails the build with "unable to build map between these
// two charsets".
using ch_cjk_apply = void (*)(const unsigned char *src, int32_t srclength, char *dst,
                              int32_t *dstlength, int32_t dstmax, const ch_map *map);
struct ch_cjk_converters {
    ch_cjk_apply apply[CH_CONVERTERS];
};
ORVE_API ch_cjk_converters &ch_cjk_hooks();

#endif
