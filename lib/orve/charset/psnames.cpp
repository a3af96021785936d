/* psnames.cpp - the PostScript name pairs and encoding vectors (see psnames.h).
 *
 * Errors of the reader: 170 with the error pair and "cannot open charset ps file"; a full
 * string pool gives the pool's text and " -- line #N of PostScript character sets file".
 */
#include "charset/psnames.h"
#include "charset/readers.h"

#include "core/vstring.h"

#include <cstring>

using namespace orve::charset;

namespace {

constexpr char PS_KIND[] = "PostScript character sets";

bool same(const ch_text &a, const ch_text &b) {
    return a.length == b.length && std::memcmp(a.body, b.body, static_cast<size_t>(a.length)) == 0;
}

// The glyph name paired with `mnemonic`, or an empty text.
ch_text glyph_of(const ch_text &mnemonic) {
    const ch_master_record *m = ch_master_table;
    int32_t handle = m->ps_offset;
    // The pairs are searched in file order, so the first line wins when a mnemonic occurs twice; a
    // ps_count of 0 ends in the empty text at once.
    for (int32_t i = 0; i < m->ps_count && handle >= 1 && handle <= m->chars_use; i++) {
        const ch_text name = ch_pool_text(handle);
        // A pool string takes its length plus one position: a mnemonic of length 1 at handle 101
        // has its glyph name at 103.
        handle += name.length + 1;
        const ch_text glyph = ch_pool_text(handle);
        handle += glyph.length + 1;
        if (same(name, mnemonic)) return glyph;
    }
    return {"", 0};
}

} // namespace

bool ch_read_charsets_ps_file() {
    ch_line_file f;
    if (!f.open_required("ORVE_TABLE:charsets_ps.txt", "cannot open charset ps file")) return false;
    ch_master_record *m = ch_master_table;
    // Taken before the first ch_new_text call, because only this start is kept: glyph_of reaches
    // later strings by stepping over earlier ones, so nothing else may enter the pool during the
    // loop.
    m->ps_offset = m->chars_use + 1;
    m->ps_count = 0;
    vstring line;
    while (f.next_content(&line)) {
        const ch_fields fields(line);
        // A line with one field is skipped whole, since a lone string would shift the pairing of
        // those after it; fields beyond the second are ignored.
        if (fields.n < 2) continue;
        const std::string_view a = fields.get(0), b = fields.get(1);
        if (ch_new_text(a.data(), static_cast<int32_t>(a.size())) < 0 ||
            ch_new_text(b.data(), static_cast<int32_t>(b.size())) < 0) {
            add_line_count(PS_KIND, f.count);
            return false;
        }
        m->ps_count++;
    }
    return f.ended();
}

rp_replyval ch_build_encoding_vector(int32_t src_index, const bigvstring *encoding_name, void *context1,
                                     ch_ps_write_line write_line) {
    const ch_charset_def *d = ch_charset(src_index);
    // Without a table, 256 lies past the last position and the count is 0, so no position matches
    // below.
    const int32_t first = d && d->code >= 0 ? d->code : 256;
    const int32_t count = d && d->code >= 0 ? d->count : 0;
    int32_t handle = d ? d->offset : 0;
    for (int32_t pos = 0; pos < 256; pos++) {
        bigvstring line = *encoding_name;
        orve::cs_catchar(&line, ' ');
        bigcatinteger(&line, pos, 10, 0);
        if (pos >= first && pos < first + count) {
            const ch_text mnemonic = handle >= 1 ? ch_pool_text(handle) : ch_text{"", 0};
            // The mnemonics lie in position order, so the handle advances once for each position
            // in the table, glyph or not. With code 160 and count 96 that covers positions 160 to
            // 255.
            handle += mnemonic.length + 1;
            const ch_text glyph = glyph_of(mnemonic);
            if (glyph.length > 0) {
                bigcatvstrings(&line, " /");
                orve::cs_append(&line, glyph.body, glyph.length);
                bigcatvstrings(&line, " put");
            } else {
                bigcatvstrings(&line, " /questiondown put");
            }
        } else {
            bigcatvstrings(&line, " /.notdef put");
        }
        orve::cs_catchar(&line, '\n');
        const rp_replyval r = write_line(context1, &line);
        if ((r & 0xFF) >= 128) return r;
    }
    return RP_OK;
}
