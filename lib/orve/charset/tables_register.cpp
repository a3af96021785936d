/* tables_register.cpp - plugs the later table readers and the CJK converters into the
 * character-set load and the map applier when the library is loaded: the PostScript names,
 * the CJK table readers and the OID name reader into ch_readers(), the GB 18030 index table
 * into its after-load step, and each CJK converter into ch_cjk_hooks().
 */
#include "charset/cjk.h"
#include "charset/convmap.h"
#include "charset/oid.h"
#include "charset/psnames.h"

namespace {

using converter = void (*)(const char *, int32_t, char *, int32_t *, int32_t);

template <converter C>
void apply(const unsigned char *src, int32_t n, char *dst, int32_t *len, int32_t max, const ch_map *) {
    C(reinterpret_cast<const char *>(src), n, dst, len, max);
}

[[maybe_unused]] const bool registered = [] {
    ch_table_readers &r = ch_readers();
    r.cjk_tables = ch_read_cjk_files;
    r.oid_names = ch_read_oid_table_file;
    r.ps_names = ch_read_charsets_ps_file;
    r.loaded = ch_gb18030_build_index;
    ch_cjk_apply *a = ch_cjk_hooks().apply;
    a[ch_use_jis_to_kanji_dec] = apply<ch_jis_to_kanji_dec>;
    a[ch_use_kanji_dec_to_jis] = apply<ch_kanji_dec_to_jis>;
    a[ch_use_2022_kr_to_euc_kr] = apply<ch_2022_kr_to_euc_kr>;
    a[ch_use_euc_kr_to_2022_kr] = apply<ch_euc_kr_to_2022_kr>;
    a[ch_use_euc_to_kanji_dec] = apply<ch_euc_jp_to_kanji_dec>;
    a[ch_use_shift_jis_to_jis] = apply<ch_shift_jis_to_jis>;
    a[ch_use_jis_to_shift_jis] = apply<ch_jis_to_shift_jis>;
    a[ch_use_2022_cn_to_utf8] = apply<ch_2022_cn_to_utf8>;
    a[ch_use_jis_to_utf8] = apply<ch_jis_to_utf8>;
    a[ch_use_utf8_to_jis] = apply<ch_utf8_to_jis>;
    a[ch_use_2022_kr_to_utf8] = apply<ch_2022_kr_to_utf8>;
    a[ch_use_utf8_to_2022_kr] = apply<ch_utf8_to_2022_kr>;
    a[ch_use_euc_cn_to_utf8] = apply<ch_euc_cn_to_utf8>;
    a[ch_use_utf8_to_euc_cn] = apply<ch_utf8_to_euc_cn>;
    a[ch_use_euc_jp_to_utf8] = apply<ch_euc_jp_to_utf8>;
    a[ch_use_utf8_to_euc_jp] = apply<ch_utf8_to_euc_jp>;
    a[ch_use_euc_kr_to_utf8] = apply<ch_euc_kr_to_utf8>;
    a[ch_use_utf8_to_euc_kr] = apply<ch_utf8_to_euc_kr>;
    a[ch_use_big5_to_utf8] = apply<ch_big5_to_utf8>;
    a[ch_use_utf8_to_big5] = apply<ch_utf8_to_big5>;
    a[ch_use_euc_tw_to_utf8] = apply<ch_euc_tw_to_utf8>;
    a[ch_use_utf8_to_euc_tw] = apply<ch_utf8_to_euc_tw>;
    a[ch_use_shift_jis_to_utf8] = apply<ch_shift_jis_to_utf8>;
    a[ch_use_utf8_to_shift_jis] = apply<ch_utf8_to_shift_jis>;
    a[ch_use_utf8_to_gb18030] = apply<ch_utf8_to_gb18030>;
    a[ch_use_gb18030_to_utf8] = apply<ch_gb18030_to_utf8>;
    return true;
}();

} // namespace
