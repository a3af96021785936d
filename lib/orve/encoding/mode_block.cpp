/* mode_block.cpp - the format converter's conversions from block data (the data fork alone)
 * to MacBinary and to BinHex: the data is collected in chain 0 and the whole file is written
 * during the call that ends the input (no piece carries `last`).
 *
 * The name, type and creator come from mode_filename (mode_stuff in in_buffer[2]); a
 * MacBinary name of 64 characters or more, or none, becomes "Unknown". A BinHex name longer
 * than its length byte can say is left out (length 0) rather than written with a wrapped
 * length. Neither conversion sets the found name, type or creator.
 * Status: 9 or a write_data failure.
 */
#include "encoding/modes.h"

#include "core/lists.h"
#include "core/vstring.h"

#include <algorithm>
#include <cstring>

namespace {

using orve::mode_call;

constexpr int32_t OK = 9;
constexpr int32_t PIECE = 1024;
constexpr int32_t MB_HEAD = 128;
constexpr int32_t MB_NAME_LIMIT = 64;
constexpr int32_t BH_NAME_LIMIT = 256;
constexpr int32_t DONE = 7; // the whole output is written; further input is dropped
constexpr char UNKNOWN[] = "Unknown";

int32_t mb_padding(mode_call &c, uint32_t length) {
    static const char z[MB_HEAD] = {};
    const uint32_t pad = length % MB_HEAD ? MB_HEAD - length % MB_HEAD : 0;
    return orve::mode_write(c, z, pad, 0, false); // an empty piece when no padding is needed
}

int32_t crc_word(mode_call &c, uint32_t crc) {
    static const char z[2] = {};
    crc = orve::mode_crc(c.m, crc, z, 2);
    const char w[2] = {static_cast<char>(crc >> 8), static_cast<char>(crc)};
    return orve::mode_write(c, w, 2, 0, false);
}

int32_t write_macbinary(mode_call &c, const mode_stuff &s) {
    mode_type *m = c.m;
    const uint32_t d = static_cast<uint32_t>(m->counts[0]);
    char h[MB_HEAD] = {};
    const int32_t n = orve::cs_len(&s.filename);
    if (n > 0 && n < MB_NAME_LIMIT) {
        h[1] = static_cast<char>(n);
        std::memcpy(h + 2, s.filename.body, static_cast<size_t>(n));
    } else {
        h[1] = static_cast<char>(sizeof UNKNOWN - 1);
        std::memcpy(h + 2, UNKNOWN, sizeof UNKNOWN - 1);
    }
    std::memcpy(h + 65, s.ftype, 4);
    std::memcpy(h + 69, s.fcreator, 4);
    orve::mode_put_ulong(h + 83, d);
    h[122] = h[123] = static_cast<char>(129);
    int32_t v = orve::mode_write(c, h, MB_HEAD, 0, false);
    if (v == OK) v = orve::mode_write_chain(c, 0, nullptr);
    if (v == OK) v = mb_padding(c, d);
    if (v == OK) v = mb_padding(c, 0); // the empty resource fork
    return v;
}

int32_t write_binhex(mode_call &c, const mode_stuff &s) {
    mode_type *m = c.m;
    char h[1 + BH_NAME_LIMIT + 21] = {};
    int32_t n = orve::cs_len(&s.filename);
    if (n >= BH_NAME_LIMIT) n = 0;
    h[0] = static_cast<char>(n);
    std::memcpy(h + 1, s.filename.body, static_cast<size_t>(n));
    char *r = h + 1 + n;
    std::memcpy(r + 1, s.ftype, 4);
    std::memcpy(r + 5, s.fcreator, 4);
    orve::mode_put_ulong(r + 11, static_cast<uint32_t>(m->counts[0]));
    const size_t len = static_cast<size_t>(n) + 22;
    const uint32_t hcrc = orve::mode_crc(m, 0, h, len);
    r[19] = static_cast<char>(hcrc >> 8);
    r[20] = static_cast<char>(hcrc);
    int32_t v = orve::mode_write(c, h, len, 0, false);
    uint32_t crc = 0;
    if (v == OK) v = orve::mode_write_chain(c, 0, &crc);
    if (v == OK) v = crc_word(c, crc);
    if (v == OK) v = crc_word(c, 0); // the empty resource fork
    return v;
}

} // namespace

namespace orve {

int32_t mode_from_block(mode_call &c) {
    mode_type *m = c.m;
    bigvstring &u = m->in_buffer[0];
    m->required[0] = PIECE;
    if (m->state == DONE) {
        u.length = 0;
        return OK;
    }
    orve::mode_chain_append(m, 0, u.body, u.length);
    m->counts[0] =
        static_cast<int32_t>(static_cast<uint32_t>(m->counts[0]) + static_cast<uint32_t>(u.length));
    u.length = 0;
    if (c.complete) return OK;
    // The end of the input: the whole file.
    mode_stuff s;
    std::memcpy(&s, m->in_buffer[2].body, sizeof s);
    m->state = DONE;
    return m->conversion == block_to_macbinary ? write_macbinary(c, s) : write_binhex(c, s);
}

} // namespace orve
