/* mode_code.cpp - the streaming driver of the format converter (mode_code), its output with
 * stream 1 held back until stream 0 ends, the pre-load scan stage and the BinHex CRC.
 *
 * mode_code cuts the input of each stream into the units the conversion asks for
 * (`required`, at most 1024 bytes, collected in in_buffer[stream]) and runs the conversion's
 * step on each complete unit; at the end of the input (in_last) the step also sees the
 * incomplete unit once, so that it can report truncation or finish.
 * Status: 9; 201 with a reason ("Illegal input stream value N", the scan file errors, the
 * steps' format and truncation texts); a write_data result of 128 or more, unchanged.
 * Also the AppleFile header builder (af_start, make_entry, af_finish) and, while mode_debug is
 * set, the trace of the steps' CRC computations and of AppleFile headers.
 * Traps: nothing is rolled back; after a failure the record must not be fed again.
 */
#include "encoding/modes.h"

#include "core/lists.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "os/bsfile.h"
#include "os/trace.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr int32_t OK = 9;
constexpr int32_t FAIL = 201;
constexpr int32_t PIECE = 1024;

constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 8;
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
        t[i] = static_cast<uint16_t>(c);
    }
    return t;
}

} // namespace

// The standard table of the CCITT polynomial 0x1021.
constexpr std::array<uint16_t, 256> mb_crc_table = make_crc_table();

namespace orve {

uint32_t crc_hqx_update(uint32_t crc, const unsigned char *p, size_t n) {
    crc &= 0xFFFF;
    for (size_t i = 0; i < n; ++i) crc = (((crc << 8) | p[i]) ^ mb_crc_table[crc >> 8]) & 0xFFFF;
    return crc;
}

namespace {

int32_t mode_code_debug_output(void *, bigvstring *line) {
    debug_write_line("%.*s\n", static_cast<int>(line->length), line->body);
    return 9;
}

} // namespace

uint32_t mode_crc(const mode_type *m, uint32_t seed, const void *p, size_t n) {
    const auto *u = static_cast<const unsigned char *>(p);
    if (!m->mode_debug) return crc_hqx_update(seed, u, n);
    debug_write_line("BinHex CRC calculator called.\n");
    debug_write_line("Initial BinHex CRC value = 16#%x\n", seed);
    debug_write_line("Dump of BinHex CRC data:\n");
    segdump_string(static_cast<const char *>(p), static_cast<int32_t>(n), 0, 0, nullptr,
                   mode_code_debug_output);
    const uint32_t crc = crc_hqx_update(seed, u, n);
    debug_write_line("Final BinHex CRC value = 16#%x\n", crc);
    return crc;
}

namespace {

// Upper-case hexadecimal digits of a big-endian field of `bytes` bytes.
void hex_af_field(char *out, const char *p, int bytes) {
    for (int k = 0; k < bytes; ++k) {
        const auto b = static_cast<unsigned char>(p[k]);
        out[2 * k] = static_cast<char>(convertic(b >> 4));
        out[2 * k + 1] = static_cast<char>(convertic(b & 15));
    }
}

const char *entry_name(uint32_t id) {
    switch (id) {
    case 1:
        return "Data fork";
    case 2:
        return "Resource fork";
    case 3:
        return "Real Name";
    case 4:
        return "Comment";
    case 5:
        return "B&W Icon";
    case 6:
        return "Icon Color";
    case 8:
        return "File dates";
    case 9:
        return "Finder info";
    case 10:
        return "Mac info";
    case 11:
        return "PRO-DOS info";
    case 12:
        return "MS-DOS info";
    case 13:
        return "afpname      ";
    case 14:
        return "afpinfo";
    case 15:
        return "afpdirid";
    default:
        return nullptr;
    }
}

} // namespace

void dump_applefile_header(const char *header, const char *entries, int32_t count) {
    char h[8];
    debug_write_line("Dump of AppleFile header:\n");
    hex_af_field(h, header, 4);
    debug_write_line("  Magic number: %.8s\n", h);
    hex_af_field(h, header + 4, 4);
    debug_write_line("  Version: %.8s\n", h);
    hex_af_field(h, header + 24, 2);
    debug_write_line("  Number of entries: %.4s\n", h);
    for (int32_t i = 0; i < count; ++i) {
        const char *e = entries + 12 * i;
        debug_write_line("  Entry #%d: \n", i + 1);
        hex_af_field(h, e, 4);
        const char *name = entry_name(mode_get_ulong(e));
        if (name)
            debug_write_line("    ID: %.8s (%s)\n", h, name);
        else
            debug_write_line("    ID: %.8s\n", h);
        hex_af_field(h, e + 4, 4);
        debug_write_line("    Offset: %.8s\n", h);
        hex_af_field(h, e + 8, 4);
        debug_write_line("    Length: %.8s\n", h);
    }
}

constexpr int32_t AF_HEAD = 26;
constexpr int32_t AF_FIRST_DATA = 98; // six entry slots after the header

void af_start(mode_type *m) {
    std::memset(m->out_buffer.body, 0, sizeof m->out_buffer.body);
    m->out_buffer.length = AF_HEAD;
    m->counts[12] = 0;
    m->counts[13] = m->counts[14] = AF_FIRST_DATA;
}

void make_entry(mode_type *m, int32_t entry_id, uint32_t entry_length, char **entry_data,
                bool data_direct) {
    ++m->counts[12];
    char *e = m->out_buffer.body + m->out_buffer.length;
    mode_put_ulong(e, static_cast<uint32_t>(entry_id));
    mode_put_ulong(e + 4, static_cast<uint32_t>(m->counts[14]));
    mode_put_ulong(e + 8, entry_length);
    m->out_buffer.length += 12;
    const uint32_t rounded = entry_length + (4 - entry_length % 4) % 4;
    if (entry_data) *entry_data = nullptr;
    if (data_direct) {
        if (entry_data) *entry_data = m->out_buffer.body + m->counts[14];
        m->counts[13] = static_cast<int32_t>(static_cast<uint32_t>(m->counts[13]) + rounded);
    }
    m->counts[14] = static_cast<int32_t>(static_cast<uint32_t>(m->counts[14]) + rounded);
}

void af_finish(mode_type *m, uint32_t magic) {
    mode_put_ulong(m->out_buffer.body, magic);
    mode_put_ulong(m->out_buffer.body + 4, apple_versions[0]);
    mode_put_uword(m->out_buffer.body + 24, static_cast<uint32_t>(m->counts[12]));
    m->out_buffer.length = m->counts[13];
}

int32_t mode_fail(mode_call &c, const char *text) {
    orve::cs_sets(c.reason, text);
    return FAIL;
}

void mode_found_type(mode_type *m, const unsigned char *type, const unsigned char *creator) {
    auto put = [](shortvstring *s, const unsigned char *b) {
        s->length = 0;
        for (int k = 0; k < 4; ++k) {
            orve::cs_catchar(s, convertic(b[k] >> 4));
            orve::cs_catchar(s, convertic(b[k] & 15));
        }
    };
    put(&m->ftype_found, type);
    put(&m->fcreator_found, creator);
}

int32_t mode_write(mode_call &c, const char *p, size_t n, int32_t stream, bool last) {
    mode_type *m = c.m;
    // A whole unit of in_buffer[0] goes to the writer as it is, without a copy (the steps
    // have taken what they need of it before).
    bigvstring &u = m->in_buffer[0];
    if (p == u.body && n == static_cast<size_t>(u.length) && n <= PIECE &&
        !(stream == 1 && m->ordered_output)) {
        const int32_t v = c.write_data(c.context1, &u, stream, last, c.reason);
        return v >= 128 ? v : OK;
    }
    do {
        const size_t k = std::min(n, static_cast<size_t>(PIECE));
        const bool end = last && k == n;
        if (stream == 1 && m->ordered_output) {
            bigvstringl *node = nullptr;
            new_bigvstringl_cache(&node);
            orve::cs_set(&node->val, p, static_cast<int32_t>(k));
            node->link = nullptr;
            node->index = reinterpret_cast<void *>(static_cast<intptr_t>(end ? 1 : 0));
            if (m->buffer_last)
                m->buffer_last->link = node;
            else
                m->buffer_first = node;
            m->buffer_last = node;
        } else {
            bigvstring piece;
            orve::cs_set(&piece, p, static_cast<int32_t>(k));
            const int32_t v = c.write_data(c.context1, &piece, stream, end, c.reason);
            if (v >= 128) return v;
        }
        p += k;
        n -= k;
    } while (n > 0);
    return OK;
}

int32_t mode_release_held(mode_call &c) {
    mode_type *m = c.m;
    while (m->buffer_first != nullptr) {
        bigvstringl *node = m->buffer_first;
        m->buffer_first = node->link;
        if (m->buffer_first == nullptr) m->buffer_last = nullptr;
        const bool last = node->index != nullptr;
        const int32_t v = c.write_data(c.context1, &node->val, 1, last, c.reason);
        node->link = nullptr;
        dispose_bigvstringl_cache(&node);
        if (v >= 128) return v;
    }
    m->ordered_output = 0;
    return OK;
}

constexpr int32_t CHAIN_NODE = 1024;
// Appends bytes to chain i, taking a fresh tail node when the tail is full.
void mode_chain_append(mode_type *m, int32_t i, const char *p, int32_t n) {
    while (n > 0) {
        bigvstringl *t = m->chains_last[i];
        if (t == nullptr || t->val.length >= CHAIN_NODE) {
            bigvstringl *node = nullptr;
            new_bigvstringl_cache(&node);
            node->val.length = 0;
            node->link = nullptr;
            if (t)
                t->link = node;
            else
                m->chains_first[i] = node;
            m->chains_last[i] = t = node;
        }
        const int32_t k = std::min(n, CHAIN_NODE - t->val.length);
        std::memcpy(t->val.body + t->val.length, p, static_cast<size_t>(k));
        t->val.length += k;
        p += k;
        n -= k;
    }
}

// Writes the nodes of chain i on stream 0 (empty nodes give nothing), continuing *crc when
// given, and returns the chain to the lookaside list.
int32_t mode_write_chain(mode_call &c, int32_t i, uint32_t *crc) {
    mode_type *m = c.m;
    while (m->chains_first[i] != nullptr) {
        bigvstringl *node = m->chains_first[i];
        m->chains_first[i] = node->link;
        int32_t v = OK;
        if (node->val.length > 0) {
            if (crc)
                *crc = mode_crc(m, *crc, node->val.body, static_cast<size_t>(node->val.length));
            v = mode_write(c, node->val.body, static_cast<size_t>(node->val.length), 0, false);
        }
        node->link = nullptr;
        dispose_bigvstringl_cache(&node);
        if (v != OK) return v;
    }
    m->chains_last[i] = nullptr;
    return OK;
}

} // namespace orve

int32_t calc_hqx_crc(const bigvstring *buffer, int32_t seed) {
    const int32_t n = buffer ? orve::cs_len(buffer) : 0;
    return static_cast<int32_t>(orve::crc_hqx_update(
        static_cast<uint32_t>(seed), reinterpret_cast<const unsigned char *>(buffer->body),
        static_cast<size_t>(n)));
}

namespace {

int32_t run_step(orve::mode_call &c) {
    switch (c.m->conversion) {
    case macbinary_to_single:
    case macbinary_to_double:
    case macbinary_to_block:
        return orve::mode_from_macbinary(c);
    case binhex_to_single:
    case binhex_to_double:
    case binhex_to_block:
        return orve::mode_from_binhex(c);
    case binhex_to_macbinary:
        return orve::mode_binhex_to_macbinary(c);
    case macbinary_to_binhex:
        return orve::mode_macbinary_to_binhex(c);
    case single_to_macbinary:
    case double_to_macbinary:
    case double_to_block:
    case single_to_binhex:
    case double_to_binhex:
        return orve::mode_from_applefile(c);
    case single_to_block:
    case single_to_double:
        return orve::mode_from_single(c);
    case record_to_text:
    case enriched_to_text:
    case html_to_text:
        return orve::mode_text_step(c);
    case block_to_macbinary:
    case block_to_binhex:
        return orve::mode_from_block(c);
    default:
        // Conversions without a step here take their input and write nothing.
        c.m->in_buffer[c.stream].length = 0;
        c.m->required[c.stream] = PIECE;
        return OK;
    }
}

// Writes the block buffer to the scan file.
bool scan_flush(mode_type *m) {
    if (m->block_buffer.length == 0) return true;
    int err = 0;
    const int ok = os_write_file(m->fd, 0, m->block_buffer.length, &err, m->block_buffer.body);
    m->block_buffer.length = 0;
    return ok == 1;
}

} // namespace

int32_t mode_code(bigvstring *in_data, int32_t in_stream, bool in_last, void *context1_,
                  mode_write_data write_data_, mode_type *m, vstring *reason_) {
    orve::mode_call c{m, context1_, write_data_, reason_, in_stream, false, in_last};
    // A stream number outside 0..allowed would index outside the record's buffers.
    if (in_stream < 0 || in_stream > m->allowed) {
        orve::cs_sets(reason_, "Illegal input stream value ");
        vstring num;
        num.length = 0;
        catinteger(&num, in_stream, 10, 0);
        orve::cs_append(reason_, num.body, num.length);
        return FAIL;
    }
    const char *p = in_data ? in_data->body : nullptr;
    int32_t n = in_data ? orve::cs_len(in_data) : 0;

    bool from_scan = false;
    int32_t scan_at = 0;
    if (m->vscan_state == vscan_preload && in_stream == m->vscan_stream) {
        for (int32_t i = 0; i < n; ++i) {
            if (m->block_buffer.length >= MODE_BLOCK_BUFFER && !scan_flush(m))
                return orve::mode_fail(c, "Error writing to scan temporary file");
            m->block_buffer.body[m->block_buffer.length++] = p[i];
        }
        if (!in_last) return OK;
        if (!scan_flush(m)) return orve::mode_fail(c, "Error writing to scan temporary file");
        m->vscan_state = vscan_predump;
        from_scan = true;
        n = 0;
    }

    int32_t at = 0;
    // The next input byte; false at the end of this call's input.
    auto next = [&](char &b) -> bool {
        if (!from_scan) {
            if (at >= n) return false;
            b = p[at++];
            return true;
        }
        if (m->vscan_state != vscan_predump) return false;
        if (scan_at >= m->block_buffer.length) {
            int got = 0, err = 0;
            m->block_buffer.length = 0;
            scan_at = 0;
            const int ok =
                os_read_file(m->fd, 0, MODE_BLOCK_BUFFER, &got, &err, m->block_buffer.body);
            if (ok != 1 || got <= 0) {
                m->vscan_state = vscan_predone;
                return false;
            }
            m->block_buffer.length = got;
        }
        b = m->block_buffer.body[scan_at++];
        return true;
    };
    auto more = [&]() { return from_scan ? m->vscan_state == vscan_predump : at < n; };

    bigvstring &unit = m->in_buffer[in_stream];
    for (;;) {
        if (!from_scan) {
            // The unit's bytes in one move: as many as it asks for and the call holds.
            const int32_t k = std::min(
                {m->required[in_stream], n - at, bigvstring::capacity - std::max(unit.length, 0)});
            if (k > 0) {
                std::memcpy(unit.body + std::max(unit.length, 0), p + at, static_cast<size_t>(k));
                unit.length = std::max(unit.length, 0) + k;
                at += k;
                m->required[in_stream] -= k;
            }
        }
        char b;
        while (m->required[in_stream] > 0 && next(b)) {
            orve::cs_catchar(&unit, b);
            --m->required[in_stream];
        }
        c.complete = m->required[in_stream] <= 0;
        if (!c.complete && !in_last) return OK;
        const int32_t v = run_step(c);
        if (v != OK) return v;
        if (more()) continue;
        // At the end of the input the step sees its unfinished unit once.
        if (in_last && c.complete) continue;
        return OK;
    }
}
