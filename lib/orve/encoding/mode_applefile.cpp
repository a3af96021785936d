/* mode_applefile.cpp - the format converter's conversions from AppleSingle or AppleDouble to
 * MacBinary, block data or BinHex. The entries may lie in any order in the file and the
 * output header needs the fork lengths first, so the forks are collected in chains (0 data,
 * 1 resource, 2 comment) and the whole output is written once every entry has been read and,
 * for AppleDouble, the data fork has ended on input stream 1 (in either order).
 *
 * States of stream 0: 0 header, 1 directory entry, 2 choosing the next entry, 3 skipping a
 * gap or an entry not taken, 4 entry data into a chain, 5 entry data into the output header,
 * 6 Finder info into the MacBinary header, 7 waiting (input dropped), 8 writing the output.
 * The kept directory (at most one entry per id the output can carry, sorted by offset) stays
 * at the front of in_buffer[0]; entry data never overlap: offsets and lengths are unsigned
 * 32-bit and their ends are compared as 64-bit numbers, so no wrapped offset passes.
 * The output header is built in out_buffer: the MacBinary header at 0..127, or for BinHex
 * the name length byte at 0, the name at 1..255 and the 21 bytes from version on at 256.
 * Status: 9; 201 with the state's text; a write_data failure unchanged.
 */
#include "encoding/modes.h"

#include "core/numbers.h"
#include "core/vstring.h"

#include <algorithm>
#include <cstring>

namespace {

using orve::mode_call;

constexpr int32_t OK = 9;
constexpr int32_t PIECE = 1024;
constexpr int32_t AF_HEAD = 26;
constexpr int32_t AF_ENTRY = 12;
constexpr int32_t MB_HEAD = 128;
constexpr int32_t BH_REST = 256; // where version, type, ... start in out_buffer
constexpr int HPOS = 10;         // counts[10]: where state 5 or 6 copies into the header
constexpr char UNKNOWN[] = "Unknown";

uint32_t cu(const mode_type *m, int i) {
    return static_cast<uint32_t>(m->counts[i]);
}
void setc(mode_type *m, int i, uint32_t v) {
    m->counts[i] = static_cast<int32_t>(v);
}

bool binhex_out(const mode_type *m) {
    return m->conversion == single_to_binhex || m->conversion == double_to_binhex;
}
bool double_in(const mode_type *m) {
    return m->conversion == double_to_macbinary || m->conversion == double_to_block ||
           m->conversion == double_to_binhex;
}

int32_t fail_number(mode_call &c, const char *text, int32_t v, int32_t base) {
    orve::cs_sets(c.reason, text);
    vstring num;
    num.length = 0;
    catinteger(&num, v, base, 0);
    orve::cs_append(c.reason, num.body, num.length);
    return 201;
}

// The data fork length into the output header.
void set_data_length(mode_type *m, uint32_t d) {
    orve::mode_put_ulong(m->out_buffer.body + (binhex_out(m) ? BH_REST + 11 : 83), d);
}

uint64_t chain_length(const mode_type *m, int32_t i) {
    uint64_t n = 0;
    for (const bigvstringl *p = m->chains_first[i]; p; p = p->link)
        n += static_cast<uint32_t>(p->val.length);
    return n;
}

int32_t write_macbinary(mode_call &c) {
    mode_type *m = c.m;
    char *h = m->out_buffer.body;
    const int32_t n = static_cast<unsigned char>(h[1]);
    orve::cs_set(&m->filename_found, h + 2, n);
    h[122] = h[123] = static_cast<char>(129);
    if (n == 0) {
        h[1] = static_cast<char>(sizeof UNKNOWN - 1);
        std::memcpy(h + 2, UNKNOWN, sizeof UNKNOWN - 1);
    }
    const bool block = m->conversion == double_to_block;
    if (!block) {
        const int32_t v = orve::mode_write(c, h, MB_HEAD, 0, false);
        if (v != OK) return v;
    }
    static const char z[MB_HEAD] = {};
    for (int32_t i = 0; i < (block ? 1 : 3); ++i) {
        if (m->chains_first[i] == nullptr) continue;
        const uint64_t len = chain_length(m, i);
        int32_t v = orve::mode_write_chain(c, i, nullptr);
        if (v == OK && !block && len % MB_HEAD)
            v = orve::mode_write(c, z, MB_HEAD - len % MB_HEAD, 0, false);
        if (v != OK) return v;
    }
    return OK;
}

int32_t write_binhex(mode_call &c) {
    mode_type *m = c.m;
    char *o = m->out_buffer.body;
    const int32_t n = static_cast<unsigned char>(o[0]);
    orve::cs_set(&m->filename_found, o + 1, n);
    int32_t v = orve::mode_write(c, o, static_cast<size_t>(n) + 1, 0, false);
    if (v != OK) return v;
    uint32_t crc = orve::mode_crc(m, 0, o, static_cast<size_t>(n) + 1);
    char *r = o + BH_REST;
    r[0] = 0;
    r[19] = r[20] = 0;
    crc = orve::mode_crc(m, crc, r, 21);
    r[19] = static_cast<char>(crc >> 8);
    r[20] = static_cast<char>(crc);
    v = orve::mode_write(c, r, 21, 0, false);
    for (int32_t i = 0; i < 2 && v == OK; ++i) {
        uint32_t f = 0;
        v = orve::mode_write_chain(c, i, &f);
        static const char zz[2] = {};
        f = orve::mode_crc(c.m, f, zz, 2);
        const char w[2] = {static_cast<char>(f >> 8), static_cast<char>(f)};
        if (v == OK) v = orve::mode_write(c, w, 2, 0, false);
    }
    return v;
}

int32_t write_output(mode_call &c) {
    mode_type *m = c.m;
    if (double_in(m)) set_data_length(m, cu(m, 7));
    m->state = 7;
    m->in_buffer[0].length = m->counts[6];
    m->required[0] = m->counts[5];
    return binhex_out(m) ? write_binhex(c) : write_macbinary(c);
}

// Whether the output can carry an entry of this id.
bool carried(const mode_type *m, uint32_t id) {
    if (binhex_out(m)) return id == 1 || id == 2 || id == 3 || id == 9;
    return id == 1 || id == 2 || id == 3 || id == 4 || id == 8 || id == 9;
}

int32_t header(mode_call &c) {
    mode_type *m = c.m;
    bigvstring &u = m->in_buffer[0];
    if (!c.complete)
        return orve::mode_fail(
            c, binhex_out(m)
                   ? "Primary Applefile header truncated; Magic number and header expected"
                   : "Primary Applefile header truncated; magic number and header expected");
    const uint32_t magic = orve::mode_get_ulong(u.body), version = orve::mode_get_ulong(u.body + 4);
    const uint32_t n = orve::mode_get_uword(u.body + 24);
    u.length = 0;
    if (double_in(m) ? magic != magic_appledouble
                     : magic != magic_applesingle && magic != magic_appledouble)
        return fail_number(c,
                           double_in(m) ? "Magic number incorrect for AppleDouble: "
                                        : "Magic number incorrect for AppleSingle: ",
                           static_cast<int32_t>(magic), 16);
    if (version != apple_versions[0] && version != apple_versions[1])
        return fail_number(c, "Unknown AppleFile version number: 16#",
                           static_cast<int32_t>(version), 16);
    std::memset(m->out_buffer.body, 0, sizeof m->out_buffer.body);
    setc(m, 0, AF_HEAD);
    m->counts[1] = 0;
    setc(m, 2, n);
    m->counts[6] = 0;
    m->counts[5] = PIECE;
    if (n > 0) {
        m->state = 1;
        m->required[0] = AF_ENTRY;
        return OK;
    }
    m->counts[2] = 0;
    m->state = 2;
    return OK;
}

int32_t directory_entry(mode_call &c) {
    mode_type *m = c.m;
    bigvstring &u = m->in_buffer[0];
    if (!c.complete) return orve::mode_fail(c, "Applefile directory entry truncated");
    const int32_t dir = m->counts[6];
    char e[AF_ENTRY];
    std::memcpy(e, u.body + dir, AF_ENTRY);
    u.length = dir;
    const uint32_t id = orve::mode_get_ulong(e), off = orve::mode_get_ulong(e + 4),
                   len = orve::mode_get_ulong(e + 8);
    if (len >= 1 && carried(m, id)) {
        const int32_t kept = m->counts[1];
        int32_t at = kept;
        for (int32_t i = 0; i < kept; ++i) {
            const char *k = u.body + AF_ENTRY * i;
            if (orve::mode_get_ulong(k) == id)
                return fail_number(c, "Duplicate Applefile directory entry ",
                                   static_cast<int32_t>(id), 10);
            if (at == kept && orve::mode_get_ulong(k + 4) > off) at = i;
        }
        const uint64_t end = uint64_t(off) + len;
        if (at > 0) {
            const char *p = u.body + AF_ENTRY * (at - 1);
            if (uint64_t(orve::mode_get_ulong(p + 4)) + orve::mode_get_ulong(p + 8) > off)
                return orve::mode_fail(c, "Overlapping Applefile entry data");
        }
        if (at < kept && end > orve::mode_get_ulong(u.body + AF_ENTRY * at + 4))
            return orve::mode_fail(c, "Overlapping Applefile entry data");
        std::memmove(u.body + AF_ENTRY * (at + 1), u.body + AF_ENTRY * at,
                     static_cast<size_t>(AF_ENTRY * (kept - at)));
        std::memcpy(u.body + AF_ENTRY * at, e, AF_ENTRY);
        m->counts[1] = kept + 1;
        m->counts[6] = AF_ENTRY * (kept + 1);
        u.length = m->counts[6];
        m->counts[5] = PIECE - m->counts[6];
    }
    setc(m, 0, cu(m, 0) + AF_ENTRY);
    setc(m, 2, cu(m, 2) - 1);
    if (cu(m, 2) > 0) {
        m->required[0] = AF_ENTRY;
        return OK;
    }
    m->state = 2;
    return OK;
}

// Enters a region of `len` bytes in `state`.
int32_t region(mode_type *m, int32_t state, uint32_t len) {
    m->state = state;
    setc(m, 3, len);
    m->required[0] = static_cast<int32_t>(std::min<uint32_t>(len, cu(m, 5)));
    return OK;
}

int32_t choose(mode_call &c) {
    mode_type *m = c.m;
    m->in_buffer[0].length = m->counts[6];
    const int32_t idx = m->counts[2];
    if (idx >= m->counts[1]) {
        m->counts[9] = 1;
        if (m->counts[8]) return write_output(c);
        m->state = 7;
        m->required[0] = m->counts[5];
        return OK;
    }
    const char *e = m->in_buffer[0].body + AF_ENTRY * idx;
    const uint32_t id = orve::mode_get_ulong(e), off = orve::mode_get_ulong(e + 4),
                   len = orve::mode_get_ulong(e + 8);
    if (off > cu(m, 0)) return region(m, 3, off - cu(m, 0));
    m->counts[2] = idx + 1;
    char *h = m->out_buffer.body;
    const bool bh = binhex_out(m);
    switch (id) {
    case 1:
        if (double_in(m)) return orve::mode_fail(c, "Appledouble directory contains AS_DATA");
        set_data_length(m, len);
        m->counts[4] = 1;
        return region(m, 4, len);
    case 2:
        orve::mode_put_ulong(h + (bh ? BH_REST + 15 : 87), len);
        m->counts[4] = 2;
        return region(m, 4, len);
    case 3:
        if (len < (bh ? 256u : 64u)) {
            h[bh ? 0 : 1] = static_cast<char>(len);
            m->counts[HPOS] = bh ? 1 : 2;
            return region(m, 5, len);
        }
        return region(m, 3, len);
    case 4:
        if (len < 32768) {
            h[99] = static_cast<char>(len >> 8);
            h[100] = static_cast<char>(len);
            m->counts[4] = 3;
            return region(m, 4, len);
        }
        return region(m, 3, len);
    case 8:
        if (len >= 8) {
            m->counts[HPOS] = 91;
            return region(m, 5, 8);
        }
        return region(m, 3, len);
    default: // 9, the Finder info
        if (len < 8) return region(m, 3, len);
        if (bh) {
            m->counts[HPOS] = BH_REST + 1;
            return region(m, 5, std::min<uint32_t>(len, 10));
        }
        m->counts[HPOS] = 65;
        return region(m, 6, std::min<uint32_t>(len, 16));
    }
}

int32_t entry_data(mode_call &c) {
    mode_type *m = c.m;
    bigvstring &u = m->in_buffer[0];
    if (!c.complete)
        return orve::mode_fail(c, m->state == 3 ? "Applefile skipped data truncated"
                                                : "Applefile entry data truncated");
    const int32_t dir = m->counts[6];
    const char *p = u.body + dir;
    const int32_t n = u.length - dir;
    if (m->state == 4) {
        orve::mode_chain_append(m, m->counts[4] - 1, p, n);
    } else if (m->state == 5 || m->state == 6) {
        std::memcpy(m->out_buffer.body + m->counts[HPOS], p, static_cast<size_t>(n));
        m->counts[HPOS] += n;
    }
    u.length = dir;
    setc(m, 0, cu(m, 0) + static_cast<uint32_t>(n));
    const uint32_t left = cu(m, 3) - static_cast<uint32_t>(n);
    setc(m, 3, left);
    if (left > 0) {
        m->required[0] = static_cast<int32_t>(std::min<uint32_t>(left, cu(m, 5)));
        return OK;
    }
    if (m->state == 6) {
        // The Finder flags' low byte lands on the MacBinary zero byte at 74.
        m->out_buffer.body[101] = m->out_buffer.body[74];
        m->out_buffer.body[74] = 0;
    }
    m->state = 2;
    return OK;
}

} // namespace

namespace orve {

int32_t mode_from_applefile(mode_call &c) {
    mode_type *m = c.m;
    if (c.stream == 1) {
        bigvstring &u = m->in_buffer[1];
        if (u.length > 0) mode_chain_append(m, 0, u.body, u.length);
        setc(m, 7, cu(m, 7) + static_cast<uint32_t>(u.length));
        u.length = 0;
        m->required[1] = PIECE;
        if (c.complete || m->counts[8]) return OK;
        m->counts[8] = 1;
        if (m->counts[9] && m->state == 7) return write_output(c);
        return OK;
    }
    for (;;) {
        int32_t v;
        switch (m->state) {
        case 0:
            v = header(c);
            break;
        case 1:
            v = directory_entry(c);
            break;
        case 2:
            v = choose(c);
            break;
        case 3:
        case 4:
        case 5:
        case 6:
            v = entry_data(c);
            break;
        default: // waiting, or the output is written: input is dropped
            m->in_buffer[0].length = m->counts[6];
            m->required[0] = m->counts[5];
            return OK;
        }
        if (v != OK) return v;
        // State 2 chooses at once, without waiting for input.
        if (m->state != 2) return OK;
        c.complete = true;
    }
}

} // namespace orve
