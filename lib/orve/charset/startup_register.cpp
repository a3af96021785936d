/* startup_register.cpp - hands the character-set start-up routines to the configuration's
 * slots (config/startup.h) when the library is loaded: the force switch, ch_init and the reply
 * fetch; makes ch_find_charset the charset finder of the channel keywords; and gives the
 * RFC 2047 coder of the header layer its charset routines (lookups, the break test and the
 * conversion maps).
 *
 * The header layer knows one charset kind of its own: every escape-sequence form (ISO-2022-JP,
 * -KR, -CN and the designated 7- and 8-bit forms) is reported as CH_KIND_ISO2022, so that all
 * of them are B-encoded.
 */
#include "charset/charset.h"
#include "charset/convmap.h"
#include "config/channel_keywords.h"
#include "config/startup.h"
#include "syntax/encoded_words.h"

#include <new>

namespace {

int32_t find_for_headers(const vstring *name, int32_t *kind) {
    const int32_t index = ch_find_charset(name);
    const ch_charset_def *d = ch_charset(index);
    int32_t k = d ? d->special : 0;
    switch (k) {
    case ch_kind_iso2022_jp:
    case ch_kind_iso2022_kr:
    case ch_kind_iso2022_7bit:
    case ch_kind_iso2022_8bit:
    case ch_kind_iso2022_cn:
        k = CH_KIND_ISO2022;
        break;
    default:
        break;
    }
    if (kind) *kind = k;
    return index;
}

bool break_for_headers(const char *body, int32_t length, unsigned char nextch, int32_t index) {
    return ch_break_ok(body, length, static_cast<char>(nextch), index);
}

int32_t build_for_headers(int32_t src, int32_t dst, ch_map *map, int32_t flags) {
    return ch_build_map(src, dst, map, static_cast<uint32_t>(flags));
}

ch_map *new_map() {
    ch_map *m = new (std::nothrow) ch_map;
    if (m) m->converter = ch_use_identity;
    return m;
}

void free_map(ch_map *map) {
    ch_dispose_map(map);
    delete map;
}

[[maybe_unused]] const bool registered = [] {
    mm_startup_routines &r = mm_startup_hooks();
    r.ch_set_force_config_read = ch_set_force_config_read;
    r.ch_init = ch_init;
    r.ch_rrply = ch_rrply;
    r.ch_reply_file = ch_reply_file;
    mm_set_charset_finder(ch_find_charset);
    const he_charset_routines headers{find_for_headers, break_for_headers, ch_vstringequal_charset,
                                      build_for_headers, ch_apply_map,      ch_dispose_map,
                                      new_map,          free_map};
    he_set_charset_routines(&headers);
    return true;
}();

} // namespace
