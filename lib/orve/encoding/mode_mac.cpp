/* mode_mac.cpp - the format converter's conversions from MacBinary and BinHex: to AppleSingle,
 * AppleDouble or block data, BinHex to MacBinary and MacBinary to BinHex.
 *
 * Each conversion reads its header (state 0, and for BinHex the name length, name and the
 * 21-byte rest in states 0 to 2), writes the output's header at once and then walks the
 * rest of the input as a fixed sequence of segments (forks, padding, CRC words) whose
 * remaining lengths are kept in counts[state - 1]; a segment of length 0 is skipped, and the
 * last state never ends: whatever follows a complete file is read and dropped.
 * Lengths from the headers are unsigned 32-bit; a MacBinary name is at most 63 bytes.
 * Status: 9; 201 with the state's text when the input ends inside a unit or a check fails;
 * a write_data failure unchanged. BinHex CRC words are checked while do_checksums is set.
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
constexpr int32_t MB_HEAD = 128;
// The name field runs from offset 2 to 64 and the type starts at 65, so a longer name would run
// into the type.
constexpr int32_t MB_NAME_MAX = 63;
constexpr int32_t BH_REST = 21; // version to header CRC
constexpr unsigned char MB_BIN_II = 129;

// MacBinary header offsets.
constexpr int MB_NAME_LEN = 1, MB_NAME = 2, MB_TYPE = 65, MB_CREATOR = 69, MB_FLAGS_HI = 73,
              MB_ZERO0 = 74, MB_POSITION = 75, MB_FOLDER = 79, MB_ZERO1 = 82, MB_DATA_LEN = 83,
              MB_RSRC_LEN = 87, MB_CREATED = 91, MB_MODIFIED = 95, MB_INFO_LEN = 99,
              MB_FLAGS_LO = 101, MB_WRITER = 122, MB_READER = 123;

using orve::mode_get_ulong;
using orve::mode_get_uword;
using orve::mode_put_ulong;
using orve::mode_put_uword;
// Bytes needed to fill n up to a multiple of 128: 130 gives 126, while 0 and 256 give 0.
uint32_t pad128(uint32_t n) {
    return n % 128 ? 128 - n % 128 : 0;
}
// The same for multiples of 4, the rounding make_entry uses for its offsets: 5 gives 3, 8 gives 0.
uint32_t pad4(uint32_t n) {
    return (4 - n % 4) % 4;
}

// The counts are signed, but a length is stored as its 32-bit pattern; reading it back as unsigned
// keeps fork lengths of 2^31 and more intact. States here are numbered from 1, so state 3 reads
// counts[2].
uint32_t seg(const mode_type *m, int32_t state) {
    return static_cast<uint32_t>(m->counts[state - 1]);
}
void set_seg(mode_type *m, int32_t state, uint32_t v) {
    m->counts[state - 1] = static_cast<int32_t>(v);
}

// Pads to an AppleFile boundary. The length is capped at the 4 bytes z holds, and 0 returns early
// because mode_write would otherwise send an empty piece.
int32_t zeros(mode_call &c, uint32_t n, int32_t stream) {
    static const char z[4] = {};
    return n == 0 ? OK : orve::mode_write(c, z, std::min<uint32_t>(n, 4), stream, false);
}

void found_name(mode_type *m, const char *p, int32_t n) {
    orve::cs_set(&m->filename_found, p, n);
}

// ---- the segment walk
struct seg_ops {
    int32_t terminal;
    // Called when a segment with bytes is selected, before its first unit and while its count is
    // still the full length.
    int32_t (*enter)(mode_call &, int32_t state);
    // Called in place of `enter` and `unit` for a segment of length 0.
    int32_t (*skip)(mode_call &, int32_t state);
    // Gets each complete unit; `segment_done` is true on the segment's last one, when its count
    // has already reached 0.
    int32_t (*unit)(mode_call &, int32_t state, const char *p, int32_t n, bool segment_done);
    const char *(*truncated)(int32_t state); // null: input may end here
    // Called on arrival at the terminal state, to end the output. Later units are dropped by
    // seg_unit without coming back here.
    int32_t (*finish)(mode_call &);
};

// Moves to the first segment from `state` on that has bytes and asks for its first unit. Every
// path that returns OK sets required[0] again, because mode_code has counted it down to 0 and
// would otherwise take the next unit as complete without reading input.
int32_t seg_goto(mode_call &c, const seg_ops &ops, int32_t state) {
    mode_type *m = c.m;
    for (;;) {
        if (state >= ops.terminal) {
            m->state = ops.terminal;
            m->required[0] = PIECE;
            return ops.finish(c);
        }
        if (seg(m, state) == 0) {
            if (ops.skip) {
                const int32_t v = ops.skip(c, state);
                if (v != OK) return v;
            }
            ++state;
            continue;
        }
        m->state = state;
        m->required[0] = static_cast<int32_t>(std::min<uint32_t>(seg(m, state), PIECE));
        return ops.enter ? ops.enter(c, state) : OK;
    }
}

// Handles one unit of the current segment. A segment of 2500 bytes arrives as units of 1024, 1024
// and 452, leaving 1476, 452 and 0; at 0 the walk moves on.
int32_t seg_unit(mode_call &c, const seg_ops &ops) {
    mode_type *m = c.m;
    bigvstring &u = m->in_buffer[0];
    const int32_t state = m->state;
    if (state >= ops.terminal) {
        u.length = 0;
        m->required[0] = PIECE;
        return OK;
    }
    // The input ended inside this segment, possibly before its first byte: when it stops exactly
    // at a segment border, mode_code runs the step once more with an empty unit.
    if (!c.complete) {
        const char *text = ops.truncated(state);
        if (text) return orve::mode_fail(c, text);
        u.length = 0;
        return seg_goto(c, ops, ops.terminal);
    }
    const int32_t n = u.length;
    // This cannot wrap: required[0] was at most the remaining length, so a complete unit holds no
    // more than that.
    const uint32_t left = seg(m, state) - static_cast<uint32_t>(n);
    set_seg(m, state, left);
    const int32_t v = ops.unit(c, state, u.body, n, left == 0);
    // Cleared only after `unit` has run: mode_write compares its arguments with the unit's body
    // and length to pass it on without a copy.
    u.length = 0;
    if (v != OK) return v;
    if (left == 0) return seg_goto(c, ops, state + 1);
    m->required[0] = static_cast<int32_t>(std::min<uint32_t>(left, PIECE));
    return OK;
}

// The output kind of a conversion to AppleFile or block.
enum out_kind { to_single, to_double, to_block };
out_kind kind_of(mode_conversion conv) {
    switch (conv) {
    case macbinary_to_single:
    case binhex_to_single:
        return to_single;
    case macbinary_to_double:
    case binhex_to_double:
        return to_double;
    // The conversions to block data come here, as the tables for AppleFile output serve them too.
    default:
        return to_block;
    }
}

// An empty data fork of AppleDouble or block output: its stream ends at once.
int32_t end_empty_data(mode_call &c) {
    // The walk skips a segment of length 0, so the unit call that would mark the last piece of the
    // data fork does not happen and the mark is sent from here.
    const out_kind k = kind_of(c.m->conversion);
    return orve::mode_write(c, "", 0, k == to_double ? 1 : 0, true);
}

// The end of a conversion to AppleFile or block: stream 0 ends, the held-back data fork follows.
int32_t af_end(mode_call &c) {
    const out_kind k = kind_of(c.m->conversion);
    // For block output stream 0 has already ended with the data fork, either in its last unit or
    // in end_empty_data, so a second end must not be sent.
    if (k != to_block) {
        const int32_t v = orve::mode_write(c, "", 0, 0, true);
        if (v != OK) return v;
    }
    // mode_release_held clears ordered_output itself once the held pieces are out.
    if (k == to_double && c.m->ordered_output) return orve::mode_release_held(c);
    c.m->ordered_output = 0;
    return OK;
}

// The CRC word in a unit of two bytes, against the running CRC.
int32_t check_crc(mode_call &c, char *word, uint32_t running, const char *text) {
    if (!c.m->do_checksums) return OK;
    const uint32_t stored = mode_get_uword(word);
    // The CRC is defined over the data followed by two zero bytes in place of the word. The stored
    // value must be read first, since this overwrites the caller's bytes.
    word[0] = word[1] = 0;
    const uint32_t computed = orve::mode_crc(c.m, running, word, 2);
    if (stored == computed) return OK;
    // The text gives the value from the file first, then the computed one, both in base 16.
    orve::cs_sets(c.reason, text);
    vstring num;
    num.length = 0;
    catinteger(&num, static_cast<int32_t>(stored), 16, 0);
    orve::cs_append(c.reason, num.body, num.length);
    orve::cs_append(c.reason, " expected ", 10);
    num.length = 0;
    catinteger(&num, static_cast<int32_t>(computed), 16, 0);
    orve::cs_append(c.reason, num.body, num.length);
    return 201;
}

// Continues the running CRC kept in counts[at]. The slot must lie outside the segment lengths of
// the walk in use: 10 for BinHex input, whose walks end at states 9 and 7, and 5 for BinHex
// output, whose walk ends at state 5.
uint32_t crc_add(mode_type *m, int32_t at, const char *p, int32_t n) {
    const uint32_t v =
        orve::mode_crc(m, static_cast<uint32_t>(m->counts[at]), p, static_cast<size_t>(n));
    m->counts[at] = static_cast<int32_t>(v);
    return v;
}

// The MacBinary header checks.
int32_t macbinary_header_ok(mode_call &c) {
    const bigvstring &h = c.m->in_buffer[0];
    // This check comes first because the following ones, and the callers, read fixed offsets
    // within the 128 bytes.
    if (!c.complete || h.length < MB_HEAD) return orve::mode_fail(c, "MacBinary header truncated");
    if (h.body[0] != 0) return orve::mode_fail(c, "Nonzero version byte -- not MacBinary");
    if (h.body[MB_ZERO0] != 0) return orve::mode_fail(c, "Nonzero fill byte 74 -- not MacBinary");
    if (h.body[MB_ZERO1] != 0) return orve::mode_fail(c, "Nonzero fill byte 82 -- not MacBinary");
    return OK;
}
// The byte is read as unsigned and then limited, so a length byte of 200 gives 63 and not a
// negative count.
int32_t macbinary_name_length(const char *h) {
    return std::min<int32_t>(static_cast<unsigned char>(h[MB_NAME_LEN]), MB_NAME_MAX);
}

// ---- MacBinary to AppleSingle, AppleDouble or block
int32_t mb_af_enter(mode_call &c, int32_t state) {
    c.m->counts[11] = static_cast<int32_t>(seg(c.m, state) % 4);
    return OK;
}
// States 3 and 4 are the data fork and its padding inside AppleSingle; 5 and 6 are the same input
// for AppleDouble and block, where the fork has a stream of its own. States 7 to 10 are the
// resource fork and the comment, each with its padding, which block output reads and drops.
int32_t mb_af_unit(mode_call &c, int32_t state, const char *p, int32_t n, bool done) {
    mode_type *m = c.m;
    const bool block = kind_of(m->conversion) == to_block;
    switch (state) {
    case 3:
        return orve::mode_write(c, p, static_cast<size_t>(n), 0, false);
    case 5:
        return orve::mode_write(c, p, static_cast<size_t>(n),
                                kind_of(m->conversion) == to_double ? 1 : 0, done);
    case 7:
    case 9:
        return block ? OK : orve::mode_write(c, p, static_cast<size_t>(n), 0, false);
    // Padding is at most 127 bytes and so arrives as one unit. The input's bytes are dropped and
    // the shorter AppleFile padding is written instead.
    case 4:
    case 8:
    case 10: {
        const uint32_t k = static_cast<uint32_t>(m->counts[11]);
        m->counts[11] = 0;
        return (block && state != 4) ? OK : zeros(c, k, 0);
    }
    // State 6 ends here: the data fork is the last thing on its stream, so no padding follows it.
    default:
        return OK;
    }
}
const char *mb_af_truncated(int32_t state) {
    switch (state) {
    case 3:
    case 5:
        return "MacBinary data fork truncated";
    case 4:
    case 6:
        return "MacBinary data fork padding truncated";
    case 7:
        return "MacBinary resource fork truncated";
    case 8:
        return "MacBinary resource fork pad truncated";
    case 9:
        return "MacBinary get info comment truncated";
    default:
        return nullptr; // the comment's padding may be cut off
    }
}
constexpr seg_ops MB_AF{11, mb_af_enter, nullptr, mb_af_unit, mb_af_truncated, af_end};

// ---- BinHex to AppleSingle, AppleDouble or block
int32_t bh_af_enter(mode_call &c, int32_t state) {
    if (state == 3 || state == 7) c.m->counts[11] = static_cast<int32_t>(pad4(seg(c.m, state)));
    return OK;
}
// States 3, 5 and 7 carry fork bytes, and 4, 6 and 8 the CRC word after each. For block output the
// resource fork is not written, but it still enters the CRC, so its word can be checked.
int32_t bh_af_unit(mode_call &c, int32_t state, const char *p, int32_t n, bool done) {
    mode_type *m = c.m;
    const out_kind k = kind_of(m->conversion);
    int32_t v = OK;
    switch (state) {
    case 3:
    case 5:
    case 7:
        // The CRC is taken before the write, since mode_write may hand the input buffer itself to
        // the writer.
        if (m->do_checksums) crc_add(m, 10, p, n);
        if (state == 3)
            v = orve::mode_write(c, p, static_cast<size_t>(n), 0, false);
        else if (state == 5)
            v = orve::mode_write(c, p, static_cast<size_t>(n), k == to_double ? 1 : 0, done);
        else if (k != to_block)
            v = orve::mode_write(c, p, static_cast<size_t>(n), 0, false);
        return v;
    default: {
        const char *text = state == 8 ? "Bad CRC value for BinHex resource fork "
                                      : "Bad CRC value for BinHex data fork ";
        v = check_crc(c, m->in_buffer[0].body, static_cast<uint32_t>(m->counts[10]), text);
        if (v != OK) return v;
        // Each fork's CRC starts from 0.
        m->counts[10] = 0;
        const uint32_t pad = static_cast<uint32_t>(m->counts[11]);
        // Cleared so that an empty resource fork, whose state 7 is skipped and does not set it,
        // gets no padding left over from the data fork.
        m->counts[11] = 0;
        if (state == 4 || (state == 8 && k != to_block)) return zeros(c, pad, 0);
        return OK;
    }
    }
}
const char *bh_truncated(int32_t state) {
    switch (state) {
    case 3:
    case 5:
        return "Binhex data fork data truncated";
    case 4:
    case 6:
        return "BinHex data fork CRC truncated";
    case 7:
        return "BinHex resource fork data truncated";
    default:
        return "BinHex resource fork CRC truncated";
    }
}
constexpr seg_ops BH_AF{9, bh_af_enter, nullptr, bh_af_unit, bh_truncated, af_end};

// ---- BinHex to MacBinary
// Zero padding of any length, written in pieces.
int32_t zeros_long(mode_call &c, uint32_t n, int32_t stream) {
    static const char z[128] = {};
    while (n > 0) {
        const uint32_t k = std::min<uint32_t>(n, sizeof z);
        const int32_t v = orve::mode_write(c, z, k, stream, false);
        if (v != OK) return v;
        n -= k;
    }
    return OK;
}
// States 3 and 5 are the forks, 4 and 6 their CRC words. The words are always 2 bytes long, so
// they are visited for empty forks too.
int32_t bh_mb_unit(mode_call &c, int32_t state, const char *p, int32_t n, bool) {
    mode_type *m = c.m;
    if (state == 3 || state == 5) {
        if (m->do_checksums) crc_add(m, 10, p, n);
        return orve::mode_write(c, p, static_cast<size_t>(n), 0, false);
    }
    // A CRC word: checked, then the fork's MacBinary padding.
    const char *text = state == 6 ? "Bad CRC value for BinHex resource fork "
                                  : "Bad CRC value for BinHex data fork ";
    const int32_t v =
        check_crc(c, m->in_buffer[0].body, static_cast<uint32_t>(m->counts[10]), text);
    if (v != OK) return v;
    m->counts[10] = 0;
    // counts[7] and counts[8] lie past this walk's terminal state 7 and hold the padding of the
    // data and resource forks, not segment lengths.
    return zeros_long(c, static_cast<uint32_t>(m->counts[state == 4 ? 7 : 8]), 0);
}
const char *bh_mb_truncated(int32_t state) {
    switch (state) {
    case 3:
        return "Binhex data fork data truncated";
    case 4:
        return "BinHex data fork CRC truncated";
    case 5:
        return "BinHex resource fork data truncated";
    default:
        return "BinHex resource fork CRC truncated";
    }
}
// An empty piece that carries the last mark; mode_write sends one piece even for length 0.
int32_t stream_end(mode_call &c) {
    return orve::mode_write(c, "", 0, 0, true);
}
constexpr seg_ops BH_MB{7, nullptr, nullptr, bh_mb_unit, bh_mb_truncated, stream_end};

// ---- MacBinary to BinHex
int32_t crc_word(mode_call &c) {
    mode_type *m = c.m;
    static const char z[2] = {};
    const uint32_t v = crc_add(m, 5, z, 2);
    m->counts[5] = 0;
    char w[2];
    mode_put_uword(w, v);
    return orve::mode_write(c, w, 2, 0, false);
}
// BinHex has a CRC word after an empty fork as well. With nothing added, the CRC of two zero bytes
// from 0 is 0, so the word is zero.
int32_t mb_bh_skip(mode_call &c, int32_t state) {
    return (state == 1 || state == 3) ? crc_word(c) : OK;
}
int32_t mb_bh_unit(mode_call &c, int32_t state, const char *p, int32_t n, bool done) {
    // MacBinary padding has no counterpart in BinHex and is dropped.
    if (state == 2 || state == 4) return OK;
    crc_add(c.m, 5, p, n);
    const int32_t v = orve::mode_write(c, p, static_cast<size_t>(n), 0, false);
    if (v != OK) return v;
    return done ? crc_word(c) : OK;
}
const char *mb_bh_truncated(int32_t state) {
    switch (state) {
    case 1:
        return "MacBinary data fork truncated";
    case 2:
        return "MacBinary data fork padding truncated";
    case 3:
        return "MacBinary resource fork truncated";
    default:
        return "MacBinary resource fork pad truncated";
    }
}
constexpr seg_ops MB_BH{5, nullptr, mb_bh_skip, mb_bh_unit, mb_bh_truncated, stream_end};

// ---- the BinHex header, shared by the conversions from BinHex (states 0 to 2); `to_mb`
// builds a MacBinary header instead of an AppleFile one.
int32_t binhex_head(mode_call &c, bool to_mb) {
    mode_type *m = c.m;
    bigvstring &u = m->in_buffer[0];
    switch (m->state) {
    case 0: {
        if (!c.complete || u.length < 1)
            return orve::mode_fail(c, "BinHex data ends before filename length");
        const int32_t n = static_cast<unsigned char>(u.body[0]);
        if (to_mb) {
            std::memset(m->out_buffer.body, 0, MB_HEAD);
            m->out_buffer.body[MB_NAME_LEN] = static_cast<char>(std::min(n, MB_NAME_MAX));
        } else {
            orve::af_start(m);
        }
        // The unit is not cleared here, so the name is collected behind its length byte: for a
        // name of 5 bytes state 1 sees 6 bytes, and the CRC can take both in one call.
        if (n >= 1) {
            m->required[0] = n;
            m->state = 1;
            return OK;
        }
        // Without a name the header CRC starts with the length byte alone.
        m->counts[10] = static_cast<int32_t>(orve::mode_crc(m, 0, u.body, 1));
        u.length = 0;
        m->required[0] = BH_REST;
        m->state = 2;
        return OK;
    }
    case 1: {
        if (!c.complete) return orve::mode_fail(c, "BinHex data ends before filename ends");
        const int32_t n = u.length - 1;
        if (to_mb) {
            // A BinHex name can have 255 bytes; the MacBinary header and the found name take the
            // first 63, matching the length byte set in state 0.
            const int32_t k = std::min(n, MB_NAME_MAX);
            std::memcpy(m->out_buffer.body + MB_NAME, u.body + 1, static_cast<size_t>(k));
            found_name(m, u.body + 1, k);
        } else {
            char *d = nullptr;
            orve::make_entry(m, 3, static_cast<uint32_t>(n), &d, true);
            std::memcpy(d, u.body + 1, static_cast<size_t>(n));
            found_name(m, u.body + 1, n);
        }
        m->counts[10] =
            static_cast<int32_t>(orve::mode_crc(m, 0, u.body, static_cast<size_t>(u.length)));
        u.length = 0;
        m->required[0] = BH_REST;
        m->state = 2;
        return OK;
    }
    default:
        break;
    }
    // State 2: version, type, creator, flags, the fork lengths and the header CRC.
    if (!c.complete) return orve::mode_fail(c, "BinHex data ends before fork lengths");
    char *h = u.body;
    if (h[0] != 0) return orve::mode_fail(c, "Nonzero version byte -- not BinHex");
    {
        // The CRC runs on from the name over the unit, its CRC word taken as two zero bytes.
        char word[2] = {h[19], h[20]};
        // Covers the 19 bytes before the CRC word, seeded with the CRC of the name part left in
        // counts[10]; check_crc then adds the two zero bytes.
        const uint32_t running = orve::mode_crc(m, static_cast<uint32_t>(m->counts[10]), h, 19);
        const int32_t v = check_crc(c, word, running, "Bad CRC value for BinHex preamble info ");
        if (v != OK) return v;
    }
    m->counts[10] = 0;
    const auto *type = reinterpret_cast<const unsigned char *>(h + 1);
    const auto *creator = reinterpret_cast<const unsigned char *>(h + 5);
    orve::mode_found_type(m, type, creator);
    const uint32_t d = mode_get_ulong(h + 11), r = mode_get_ulong(h + 15);
    // Only the length is reset. The bytes stay in place, and h is still read below.
    u.length = 0;
    if (to_mb) {
        char *o = m->out_buffer.body;
        std::memcpy(o + MB_TYPE, h + 1, 4);
        std::memcpy(o + MB_CREATOR, h + 5, 4);
        o[MB_FLAGS_HI] = h[9];
        o[MB_FLAGS_LO] = h[10];
        mode_put_ulong(o + MB_DATA_LEN, d);
        mode_put_ulong(o + MB_RSRC_LEN, r);
        o[MB_WRITER] = o[MB_READER] = static_cast<char>(MB_BIN_II);
        // States 3 to 6: data fork, its CRC word, resource fork, its CRC word. A data fork of 130
        // bytes gives counts[2] = 130 and counts[7] = 126.
        m->counts[2] = static_cast<int32_t>(d);
        m->counts[7] = static_cast<int32_t>(pad128(d));
        m->counts[4] = static_cast<int32_t>(r);
        m->counts[8] = static_cast<int32_t>(pad128(r));
        m->counts[3] = m->counts[5] = 2;
        m->counts[6] = PIECE;
        const int32_t v = orve::mode_write(c, o, MB_HEAD, 0, false);
        if (v != OK) return v;
        return seg_goto(c, BH_MB, 3);
    }
    char *fi = nullptr;
    // Type, creator and the two flag bytes fill the first 10 of the 32 bytes; the rest stay zero
    // from af_start.
    orve::make_entry(m, 9, 32, &fi, true);
    std::memcpy(fi, h + 1, 8);
    fi[8] = h[9];
    fi[9] = h[10];
    const out_kind k = kind_of(m->conversion);
    uint32_t magic;
    // AppleSingle takes the data fork in states 3 and 4, the other outputs in 5 and 6; the unused
    // pair gets length 0 and is skipped.
    if (k == to_single) {
        magic = magic_applesingle;
        m->counts[2] = static_cast<int32_t>(d);
        // make_entry assigns offsets in call order, so the data fork's entry must come before the
        // resource fork's, as the bytes do. An empty fork gets no entry.
        if (d > 0) orve::make_entry(m, 1, d, nullptr, false);
        m->counts[3] = 2;
        m->counts[4] = m->counts[5] = 0;
    } else {
        magic = magic_appledouble;
        m->counts[2] = m->counts[3] = 0;
        m->counts[4] = static_cast<int32_t>(d);
        if (d == 0) {
            const int32_t v = end_empty_data(c);
            if (v != OK) return v;
        }
        m->counts[5] = 2;
    }
    m->counts[6] = static_cast<int32_t>(r);
    if (r > 0) orve::make_entry(m, 2, r, nullptr, false);
    m->counts[7] = 2;
    m->counts[8] = PIECE;
    // Empty forks do not reach bh_af_enter, so the padding their CRC states read must start at 0.
    m->counts[11] = 0;
    // Fills in the entry count and the header's length, so it has to follow the last make_entry.
    orve::af_finish(m, magic);
    if (k != to_block) {
        const int32_t v = orve::mode_write(c, m->out_buffer.body,
                                           static_cast<size_t>(m->out_buffer.length), 0, false);
        if (v != OK) return v;
    }
    return seg_goto(c, BH_AF, 3);
}

} // namespace

namespace orve {

// State 0 turns the 128-byte header into an AppleFile header and sets up the segments; later calls
// go to seg_unit. At most six entries are made (name, dates, Finder info, data fork, resource
// fork, comment), which is what the slots before offset 98 hold.
int32_t mode_from_macbinary(mode_call &c) {
    mode_type *m = c.m;
    if (m->state != 0) return seg_unit(c, MB_AF);
    int32_t v = macbinary_header_ok(c);
    if (v != OK) return v;
    char h[MB_HEAD];
    std::memcpy(h, m->in_buffer[0].body, MB_HEAD);
    m->in_buffer[0].length = 0;
    orve::af_start(m);
    const int32_t n = macbinary_name_length(h);
    if (n > 0) {
        char *d = nullptr;
        // Direct entries are laid out from offset 98: a 5-byte name takes 8 bytes, the dates start
        // at 106 and the Finder info at 122, and the header ends at 154, where the first fork
        // begins.
        orve::make_entry(m, 3, static_cast<uint32_t>(n), &d, true);
        std::memcpy(d, h + MB_NAME, static_cast<size_t>(n));
        found_name(m, h + MB_NAME, n);
    }
    char *dates = nullptr;
    orve::make_entry(m, 8, 16, &dates, true);
    std::memcpy(dates, h + MB_CREATED, 4);
    std::memcpy(dates + 4, h + MB_MODIFIED, 4);
    // The header supplies only the creation and modification dates; the other two fields of the
    // entry are marked unknown.
    mode_put_ulong(dates + 8, mac_unknown_date);
    mode_put_ulong(dates + 12, mac_unknown_date);
    char *fi = nullptr;
    orve::make_entry(m, 9, 32, &fi, true);
    // Type and creator are adjacent in both layouts, so one copy of 8 bytes moves both.
    std::memcpy(fi, h + MB_TYPE, 8);
    fi[8] = h[MB_FLAGS_HI];
    fi[9] = h[MB_FLAGS_LO];
    std::memcpy(fi + 10, h + MB_POSITION, 4);
    std::memcpy(fi + 14, h + MB_FOLDER, 2);
    mode_found_type(m, reinterpret_cast<const unsigned char *>(h + MB_TYPE),
                    reinterpret_cast<const unsigned char *>(h + MB_CREATOR));
    // States 1 and 2 are unused in this walk; with length 0 the start at state 1 falls through to
    // the forks.
    m->counts[0] = m->counts[1] = 0;
    const uint32_t d = mode_get_ulong(h + MB_DATA_LEN);
    const out_kind k = kind_of(m->conversion);
    uint32_t magic;
    if (k == to_single) {
        magic = magic_applesingle;
        m->counts[2] = static_cast<int32_t>(d);
        if (d >= 1) orve::make_entry(m, 1, d, nullptr, false);
        m->counts[3] = static_cast<int32_t>(pad128(d));
        m->counts[4] = m->counts[5] = 0;
    } else {
        magic = magic_appledouble;
        m->counts[2] = m->counts[3] = 0;
        m->counts[4] = static_cast<int32_t>(d);
        if (d < 1) {
            v = end_empty_data(c);
            if (v != OK) return v;
        }
        m->counts[5] = static_cast<int32_t>(pad128(d));
    }
    const uint32_t r = mode_get_ulong(h + MB_RSRC_LEN);
    // Resource fork, comment and their padding become states 7 to 10, in the order MacBinary
    // stores them; their entries are made in that order too, so the offsets match the bytes
    // written.
    m->counts[6] = static_cast<int32_t>(r);
    if (r > 0) orve::make_entry(m, 2, r, nullptr, false);
    m->counts[7] = static_cast<int32_t>(pad128(r));
    const uint32_t info = mode_get_uword(h + MB_INFO_LEN);
    m->counts[8] = static_cast<int32_t>(info);
    if (info > 0) orve::make_entry(m, 4, info, nullptr, false);
    m->counts[9] = static_cast<int32_t>(pad128(info));
    m->counts[10] = PIECE;
    orve::af_finish(m, magic);
    if (k != to_block) {
        v = mode_write(c, m->out_buffer.body, static_cast<size_t>(m->out_buffer.length), 0, false);
        if (v != OK) return v;
    }
    return seg_goto(c, MB_AF, 1);
}

int32_t mode_from_binhex(mode_call &c) {
    // States 0 to 2 belong to binhex_head; from 3 on the state is a segment number.
    if (c.m->state > 2) return seg_unit(c, BH_AF);
    return binhex_head(c, false);
}

int32_t mode_binhex_to_macbinary(mode_call &c) {
    if (c.m->state > 2) return seg_unit(c, BH_MB);
    return binhex_head(c, true);
}

// Builds the BinHex header in out_buffer, which is not cleared first, so each of its n + 22 bytes
// is set here. For a name of 5 bytes it is 27 bytes long, with the CRC word at 25 and 26.
int32_t mode_macbinary_to_binhex(mode_call &c) {
    mode_type *m = c.m;
    if (m->state != 0) return seg_unit(c, MB_BH);
    const int32_t v = macbinary_header_ok(c);
    if (v != OK) return v;
    const char *h = m->in_buffer[0].body;
    const int32_t n = macbinary_name_length(h);
    char *o = m->out_buffer.body;
    o[0] = static_cast<char>(n);
    std::memcpy(o + 1, h + MB_NAME, static_cast<size_t>(n));
    found_name(m, h + MB_NAME, n);
    char *r = o + 1 + n;
    r[0] = 0;
    std::memcpy(r + 1, h + MB_TYPE, 8);
    r[9] = h[MB_FLAGS_HI];
    r[10] = h[MB_FLAGS_LO];
    // The two fork lengths are adjacent and in the same byte order in both formats, so they are
    // copied as they are.
    std::memcpy(r + 11, h + MB_DATA_LEN, 8);
    // The CRC covers its own field as zeros, so the field must be cleared before the computation.
    r[19] = r[20] = 0;
    const int32_t len = n + 22;
    mode_put_uword(r + 19, orve::mode_crc(m, 0, o, static_cast<size_t>(len)));
    m->out_buffer.length = len;
    mode_found_type(m, reinterpret_cast<const unsigned char *>(h + MB_TYPE),
                    reinterpret_cast<const unsigned char *>(h + MB_CREATOR));
    const uint32_t d = mode_get_ulong(h + MB_DATA_LEN), rl = mode_get_ulong(h + MB_RSRC_LEN);
    m->in_buffer[0].length = 0;
    const int32_t w = mode_write(c, o, static_cast<size_t>(len), 0, false);
    if (w != OK) return w;
    // States 1 to 4: data fork, its padding, resource fork, its padding. A comment after them
    // falls into the terminal state and is dropped. counts[5] holds the running CRC and must start
    // at 0.
    m->counts[0] = static_cast<int32_t>(d);
    m->counts[1] = static_cast<int32_t>(pad128(d));
    m->counts[2] = static_cast<int32_t>(rl);
    m->counts[3] = static_cast<int32_t>(pad128(rl));
    m->counts[4] = PIECE;
    m->counts[5] = 0;
    return seg_goto(c, MB_BH, 1);
}

} // namespace orve
