/* mode_single.cpp - the format converter's streaming conversions from AppleSingle: to block
 * data (the data fork alone) and to AppleDouble (the header file on output stream 0 with the
 * data fork entry taken out and the other offsets moved down, the data fork on stream 1).
 *
 * States: 0 header, 1 directory entry, 2 bytes before the data fork, 3 data fork, 4 the rest
 * of the file, 5 file-name data, 6 Finder info data. The directory is kept at the front of
 * in_buffer[0] while it is read; a directory that would not fit there (more than 84 entries
 * besides the data fork) is refused instead of overrunning it.
 * Offsets and lengths are unsigned 32-bit; positions are compared as 64-bit numbers.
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
// Marks an offset the directory didn't give. It lies beyond ordinary positions, so in choose it
// neither equals the current position nor shortens a piece.
constexpr uint32_t ABSENT = 2147483647u;
// A longer name entry is cut to this length. Its remaining bytes still pass through as ordinary
// bytes before the data fork.
constexpr uint32_t NAME_MAX_KEPT = 256;
constexpr uint32_t FINDER_KEPT = 8;

// Reads a count as unsigned, so offsets of 2 GB and more survive the signed storage. Slots: 0
// input position, 1 directory entries kept, 2 entries still to read, 3 whether a data fork was
// found, 4 and 5 its offset and remaining length, 6 and 7 the same for the name, 8 and 9 for the
// Finder info, 10 bit 0 set once stream 0 has ended.
uint32_t cu(const mode_type *m, int i) {
    return static_cast<uint32_t>(m->counts[i]);
}
void setc(mode_type *m, int i, uint32_t v) {
    m->counts[i] = static_cast<int32_t>(v);
}

int32_t fail_hex(mode_call &c, const char *text, uint32_t v) {
    orve::cs_sets(c.reason, text);
    vstring num;
    num.length = 0;
    catinteger(&num, static_cast<int32_t>(v), 16, 0);
    orve::cs_append(c.reason, num.body, num.length);
    return 201;
}

// When this is false the output is block data: only the data fork is written, on stream 0, and
// header, directory and other entries are dropped.
bool to_double(const mode_type *m) {
    return m->conversion == single_to_double;
}

// The data stream ends at once (no data fork).
int32_t end_data_stream(mode_call &c) {
    // A zero-length write with the last flag set closes the stream that would have carried the
    // data fork.
    return orve::mode_write(c, "", 0, to_double(c.m) ? 1 : 0, true);
}

// Picks the next state and request size from the input position. With three entries the directory
// ends at 62; given a 9-byte name at 62 and data at 100, it asks for 9 bytes in state 5, then 29
// bytes in state 2 from position 71, then enters state 3 at 100.
int32_t choose(mode_call &c) {
    mode_type *m = c.m;
    const uint64_t p = cu(m, 0);
    const uint64_t data_at = cu(m, 4), name_at = cu(m, 6), info_at = cu(m, 8);
    // The input can't go back, so a data offset already passed starts the data fork at the current
    // position. choose isn't called again after the data fork, so a name or Finder info behind it
    // is not picked up.
    if (data_at <= p) {
        m->state = 3;
        m->required[0] = static_cast<int32_t>(std::min<uint32_t>(cu(m, 5), PIECE));
        if (cu(m, 5) == 0) {
            m->state = 4;
            m->required[0] = PIECE;
        }
        return OK;
    }
    if (name_at == p && cu(m, 7) > 0) {
        m->state = 5;
        m->required[0] = static_cast<int32_t>(cu(m, 7));
        return OK;
    }
    if (info_at == p && cu(m, 9) > 0) {
        m->state = 6;
        m->required[0] = static_cast<int32_t>(cu(m, 9));
        return OK;
    }
    // The piece stops where the name or Finder info starts, so that these begin at the first byte
    // of the buffer. All three distances are above zero here, so the request is never empty.
    uint64_t k = std::min<uint64_t>(data_at - p, PIECE);
    if (name_at > p) k = std::min(k, name_at - p);
    if (info_at > p) k = std::min(k, info_at - p);
    m->state = 2;
    m->required[0] = static_cast<int32_t>(k);
    return OK;
}

// Accepts either magic number and stores the AppleDouble one. The header waits in out_buffer
// instead of being written at once, because its entry count changes if the directory turns out to
// hold a data fork.
int32_t header(mode_call &c) {
    mode_type *m = c.m;
    bigvstring &u = m->in_buffer[0];
    if (!c.complete)
        return orve::mode_fail(
            c, "Primary Applefile header truncated; magic number and header expected");
    std::memcpy(m->out_buffer.body, u.body, AF_HEAD);
    m->out_buffer.length = AF_HEAD;
    // Empties the buffer so that the directory entries collect from its front.
    u.length = 0;
    const uint32_t magic = orve::mode_get_ulong(m->out_buffer.body),
                   version = orve::mode_get_ulong(m->out_buffer.body + 4);
    if (magic != magic_applesingle && magic != magic_appledouble)
        return fail_hex(c, "Magic number incorrect for AppleSingle: ", magic);
    if (version != apple_versions[0] && version != apple_versions[1])
        return fail_hex(c, "Unknown AppleFile version number: 16#", version);
    orve::mode_put_ulong(m->out_buffer.body, magic_appledouble);
    const uint32_t n = orve::mode_get_uword(m->out_buffer.body + 24);
    if (n != 0) {
        // Positions count from the start of the file, and the 26 header bytes have been read.
        setc(m, 0, AF_HEAD);
        m->counts[1] = 0;
        setc(m, 2, n);
        m->counts[3] = 0;
        setc(m, 4, ABSENT);
        setc(m, 6, ABSENT);
        setc(m, 8, ABSENT);
        m->counts[5] = m->counts[7] = m->counts[9] = 0;
        m->state = 1;
        m->required[0] = AF_ENTRY;
        return OK;
    }
    // With no entries there is nothing to adjust: the header goes out, the data stream is closed
    // and what follows is copied as the rest.
    if (to_double(m)) {
        const int32_t v = orve::mode_write(c, m->out_buffer.body, AF_HEAD, 0, false);
        if (v != OK) return v;
    }
    m->state = 4;
    m->required[0] = PIECE;
    return end_data_stream(c);
}

// Handles one 12-byte entry per call. Entries to keep pile up in in_buffer[0]; after the last one
// the directory is corrected and written in one go.
int32_t directory_entry(mode_call &c) {
    mode_type *m = c.m;
    bigvstring &u = m->in_buffer[0];
    if (!c.complete) return orve::mode_fail(c, "Applefile directory entry truncated");
    // The newest entry is the last 12 bytes of the buffer, behind those already kept.
    char *e = u.body + u.length - AF_ENTRY;
    const uint32_t id = orve::mode_get_ulong(e), off = orve::mode_get_ulong(e + 4),
                   len = orve::mode_get_ulong(e + 8);
    setc(m, 2, cu(m, 2) - 1);
    // A data fork entry of length 0 is not taken out; it stays in the directory like an entry of
    // another kind.
    if (id == 1 && len >= 1) {
        if (m->counts[3]) return orve::mode_fail(c, "Duplicate Applefile data directory entry");
        setc(m, 4, off);
        setc(m, 5, len);
        m->counts[3] = 1;
        // Shortening the buffer drops the data fork entry, and the next entry takes its place.
        u.length -= AF_ENTRY;
    } else {
        if (id == 3 && len > 0) {
            if (cu(m, 6) != ABSENT || m->counts[7] != 0)
                return orve::mode_fail(c, "Duplicate Applefile realname directory entry");
            setc(m, 6, off);
            setc(m, 7, std::min(len, NAME_MAX_KEPT));
        } else if (id == 9 && len >= FINDER_KEPT) {
            if (cu(m, 8) != ABSENT || m->counts[9] != 0)
                return orve::mode_fail(c, "Duplicate Applefile finder info directory entry");
            setc(m, 8, off);
            setc(m, 9, FINDER_KEPT);
        }
        ++m->counts[1];
    }
    setc(m, 0, cu(m, 0) + AF_ENTRY);
    if (cu(m, 2) > 0) {
        // With 84 entries kept (1008 bytes) another still fits, ending at 1020. With 85 kept and
        // one more to come, 1032 exceeds 1024.
        if (u.length + AF_ENTRY > PIECE)
            return orve::mode_fail(c, "Applefile directory has too many entries");
        m->required[0] = AF_ENTRY;
        return OK;
    }
    // The directory is complete.
    if (to_double(m)) {
        const uint32_t n = orve::mode_get_uword(m->out_buffer.body + 24);
        orve::mode_put_uword(m->out_buffer.body + 24, n - static_cast<uint32_t>(m->counts[3]));
        for (int32_t i = 0; i + AF_ENTRY <= u.length; i += AF_ENTRY) {
            uint32_t o = orve::mode_get_ulong(u.body + i + 4);
            // Entries behind the data fork move down by its length, and all entries by the 12
            // bytes of the removed entry. With three entries, Finder info at 62 (32 bytes), data
            // at 94 (1000 bytes) and a third item at 1094, the new offsets are 50 and 82.
            if (m->counts[3] && o > cu(m, 4)) o -= cu(m, 5);
            o -= AF_ENTRY * static_cast<uint32_t>(m->counts[3]);
            orve::mode_put_ulong(u.body + i + 4, o);
        }
        if (m->mode_debug)
            orve::dump_applefile_header(m->out_buffer.body, u.body, u.length / AF_ENTRY);
        int32_t v = orve::mode_write(c, m->out_buffer.body, AF_HEAD, 0, false);
        if (v == OK && u.length > 0)
            v = orve::mode_write(c, u.body, static_cast<size_t>(u.length), 0, false);
        if (v != OK) return v;
    }
    u.length = 0;
    // Without a data fork the name and Finder info are not looked for; the remaining bytes go
    // straight to state 4.
    if (!m->counts[3]) {
        m->state = 4;
        m->required[0] = PIECE;
        return end_data_stream(c);
    }
    return choose(c);
}

// Shared by states 2, 5 and 6, which differ in what they note down and in the error text. The
// bytes are copied to stream 0 in each of them for AppleDouble.
int32_t before_data(mode_call &c, const char *text) {
    mode_type *m = c.m;
    bigvstring &u = m->in_buffer[0];
    if (!c.complete) return orve::mode_fail(c, text);
    if (m->state == 5) orve::cs_set(&m->filename_found, u.body, u.length);
    if (m->state == 6 && u.length >= 8)
        orve::mode_found_type(m, reinterpret_cast<const unsigned char *>(u.body),
                              reinterpret_cast<const unsigned char *>(u.body + 4));
    // The position must advance before choose runs, or the same name or Finder info would be
    // selected again.
    setc(m, 0, cu(m, 0) + static_cast<uint32_t>(u.length));
    int32_t v = OK;
    if (to_double(m)) v = orve::mode_write(c, u.body, static_cast<size_t>(u.length), 0, false);
    u.length = 0;
    return v != OK ? v : choose(c);
}

// Passes the data fork on in pieces: 2500 bytes go as 1024, 1024 and 452, the last with the end
// flag. The subtraction is unsigned, so the caller must not deliver more than required[0] bytes.
int32_t data_fork(mode_call &c) {
    mode_type *m = c.m;
    bigvstring &u = m->in_buffer[0];
    if (!c.complete) return orve::mode_fail(c, "Applefile data-fork data truncated");
    const uint32_t left = cu(m, 5) - static_cast<uint32_t>(u.length);
    setc(m, 5, left);
    setc(m, 0, cu(m, 0) + static_cast<uint32_t>(u.length));
    const int32_t v =
        orve::mode_write(c, u.body, static_cast<size_t>(u.length), to_double(m) ? 1 : 0, left == 0);
    u.length = 0;
    if (v != OK) return v;
    if (left > 0) {
        m->required[0] = static_cast<int32_t>(std::min<uint32_t>(left, PIECE));
    } else {
        m->state = 4;
        m->required[0] = PIECE;
    }
    return OK;
}

int32_t the_rest(mode_call &c) {
    mode_type *m = c.m;
    bigvstring &u = m->in_buffer[0];
    m->required[0] = PIECE;
    // The last piece of stream 0 is the one of the call that sees the end of the input.
    const bool end = c.in_last && !c.complete;
    int32_t v = OK;
    // An empty piece is written only at the end, to carry the end flag. Bit 0 of counts[10] keeps
    // a later call from writing after it.
    if (to_double(m) && (u.length > 0 || end) && !(m->counts[10] & 1))
        v = orve::mode_write(c, u.body, static_cast<size_t>(u.length), 0, end);
    u.length = 0;
    if (v != OK || !end || (m->counts[10] & 1)) return v;
    m->counts[10] |= 1; // stream 0 has ended
    if (to_double(m) && m->ordered_output) return orve::mode_release_held(c);
    m->ordered_output = 0;
    return OK;
}

} // namespace

namespace orve {

// Each call does one step of the current state, and the step sets the state and required[0] for
// the next. State 0 relies on the cleared record and the 26-byte first request from mode_init.
int32_t mode_from_single(mode_call &c) {
    switch (c.m->state) {
    case 0:
        return header(c);
    case 1:
        return directory_entry(c);
    case 2:
        return before_data(c, "Applefile pre-data-fork data truncated");
    case 5:
        return before_data(c, "Applefile filename data truncated");
    case 6:
        return before_data(c, "Applefile finder info data truncated");
    case 3:
        return data_fork(c);
    default:
        return the_rest(c);
    }
}

} // namespace orve
