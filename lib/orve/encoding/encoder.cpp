/* encoder.cpp - stream set-up (encdec_init) and the streaming encoder (encode_bigvstring) for
 * text and binary lines, quoted-printable (and its RFC 2047 Q form in header mode), base64,
 * old base64, base32 and hexadecimal.
 *
 * Call structure: the unfinished group of the previous call (in `overflow`) is fed again, then
 * `src`, then with `eol` the stream's terminator bytes (quoted-printable makes a hard line break
 * instead); `last` completes the group, writes the closing text and the last line and ends the
 * stream. Lines go out through one rule: a line holding `maxlen` characters is handed over when
 * another character comes (quoted-printable first appends its soft break "=").
 * Status: 9, or the first writer result of 128 or more, which ends the call at once (the record
 * is then mid-stream and must be abandoned).
 * Limits: every line length is kept within 1..1024 (1023 for quoted-printable bodies, which
 * add "=" after a full line), so `buffer` never overruns whatever the record holds.
 * Base64 runs whole groups through the block kernels, straight into the line buffer.
 */
#include "encoding/encdec.h"

#include "core/vstring.h"

#include <algorithm>
#include <climits>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cstring>

namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';
constexpr char SOFT_BREAK = '=';
constexpr int32_t QP_SOFT_ROOM = 5; // room kept for an escape before a soft break
constexpr int32_t QP_HARD_BREAK_COUNT = 2;
constexpr char HEX[] = "0123456789ABCDEF";
constexpr char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr char BASE32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456";
constexpr char PAD64 = '=';
constexpr char PAD32 = '6';

// Thrown out of the nested steps when a writer asks to stop; caught in encode_bigvstring.
struct writer_stop {
    int32_t value;
};

// Quoted-printable pending white space.
enum pending_ws : int32_t { none = 0, blank = 1, cr = -1, blank_cr = -2 };

// Classes of bytes in quoted-printable body mode.
enum qp_class : unsigned char { qp_plain, qp_blank, qp_under, qp_dot, qp_cr, qp_lf, qp_escape };

struct qp_tables {
    unsigned char body[256];
    unsigned char literal[256]; // 1: copied as it is inside a line
    unsigned char blank[256];   // 1: the blank
    unsigned char plain[256];   // 1: printable bytes other than ". = _"
    bool header_escape[256];
    constexpr qp_tables() : body(), literal(), blank(), plain(), header_escape() {
        for (int b = 0; b < 256; ++b) {
            body[b] =
                (b >= 33 && b <= 126 && b != '.' && b != '=' && b != '_') ? qp_plain : qp_escape;
            header_escape[b] = b < 33 || b > 126;
        }
        body[static_cast<unsigned char>(' ')] = qp_blank;
        body[static_cast<unsigned char>('_')] = qp_under;
        body[static_cast<unsigned char>('.')] = qp_dot;
        body[static_cast<unsigned char>('\r')] = qp_cr;
        body[static_cast<unsigned char>('\n')] = qp_lf;
        for (int b = 0; b < 256; ++b) {
            literal[b] = body[b] == qp_plain || body[b] == qp_under || body[b] == qp_dot;
            plain[b] = body[b] == qp_plain;
        }
        blank[static_cast<unsigned char>(' ')] = 1;
        for (char c : "'=?_][.\"\\:;,@><)(") header_escape[static_cast<unsigned char>(c)] = true;
        header_escape[0] = true;
        header_escape[static_cast<unsigned char>(' ')] = false; // a blank becomes "_"
    }
};
constexpr qp_tables QP{};

int32_t term_bytes(int32_t terminator, char *out) {
    switch (terminator) {
    case encdec_term_CR:
        out[0] = CR;
        return 1;
    case encdec_term_LF:
        out[0] = LF;
        return 1;
    case encdec_term_CRLF:
    case encdec_term_UNIX:
        out[0] = CR;
        out[1] = LF;
        return 2;
    default:
        return 0;
    }
}

#ifdef __SSE2__
// Bytes 33..126 other than "=": copied as they are inside a quoted-printable line.
inline __m128i qp_literal16(__m128i v) {
    const __m128i printable =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(32)), _mm_cmplt_epi8(v, _mm_set1_epi8(127)));
    return _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('=')), printable);
}
#endif

// Copies a run of at most a line: 16 bytes at a time, the rest as one small move.
inline void copy_run(char *d, const unsigned char *s, size_t k) {
#ifdef __SSE2__
    for (; k >= 16; k -= 16, d += 16, s += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(s)));
#endif
    orve::block_move(d, reinterpret_cast<const char *>(s), k);
}

struct encoder {
    encdec_type *r;
    encdec_encode_writer writeline;
    void *context1;
    int32_t lim;
    bool header;
    int32_t count = 0;
    unsigned char group[8] = {}; // the unfinished group (at most five bytes)
    int32_t pend = none;

    // Hands the line over and empties it.
    __attribute__((always_inline)) void hand_over() {
        const int32_t v = writeline(context1, &r->buffer);
        if (v >= ENCDEC_FAILURE_FLOOR) throw writer_stop{v};
        r->buffer.length = 0;
    }
    __attribute__((always_inline)) void out(char c) {
        if (r->buffer.length >= lim) {
            if (r->encoding == ce_quoted_printable && !header)
                r->buffer.body[r->buffer.length++] = SOFT_BREAK;
            hand_over();
        }
        r->buffer.body[r->buffer.length++] = c;
    }
    void hand_over_if_any() {
        if (r->buffer.length > 0) hand_over();
    }

    // Text codes: line ends by the terminator, lines also cut at the line length.
    void text_byte(unsigned char b) {
        bigvstring &buf = r->buffer;
        const bool ends_cr = buf.length > 0 && buf.body[buf.length - 1] == CR;
        switch (r->terminator) {
        case encdec_term_CR:
            if (b == CR) return hand_over();
            break;
        case encdec_term_LF:
            if (b == LF) return hand_over();
            break;
        case encdec_term_CRLF:
        case encdec_term_TEXT:
            if (b == LF && ends_cr) {
                --buf.length;
                return hand_over();
            }
            break;
        case encdec_term_UNIX:
            if (b == LF) {
                if (ends_cr) --buf.length;
                return hand_over();
            }
            break;
        default:
            break;
        }
        out(static_cast<char>(b));
    }

    // Base64: whole groups go through the kernel straight into the line. From the start of a
    // line, whole lines are encoded in place one after another, each handed over as the next
    // one begins.
    void base64_bytes(const unsigned char *p, size_t n) {
        bigvstring &buf = r->buffer;
        const size_t line_groups = static_cast<size_t>(lim) / 4;
        const size_t line_in = lim % 4 == 0 ? 3 * line_groups : SIZE_MAX;
        size_t i = 0;
        while (i < n) {
            if (count == 0 && n - i >= 3) {
                if (buf.length >= lim) hand_over();
                if (buf.length == 0 && n - i >= line_in) {
                    const size_t lines = (n - i) / line_in;
                    const int32_t v = orve::base64_encode_lines(p + i, lines, line_groups, &buf,
                                                                writeline, context1);
                    if (v >= ENCDEC_FAILURE_FLOOR) throw writer_stop{v};
                    i += lines * line_in;
                    continue;
                }
                const size_t room = static_cast<size_t>(lim - buf.length) / 4;
                const size_t groups = std::min(room, (n - i) / 3);
                if (groups > 0) {
                    orve::base64_encode_groups(p + i, groups, buf.body + buf.length);
                    buf.length += static_cast<int32_t>(groups * 4);
                    i += groups * 3;
                    continue;
                }
            }
            group[count++] = p[i++];
            if (count == 3) {
                const uint32_t v =
                    (uint32_t(group[0]) << 16) | (uint32_t(group[1]) << 8) | group[2];
                out(BASE64[v >> 18]);
                out(BASE64[(v >> 12) & 63]);
                out(BASE64[(v >> 6) & 63]);
                out(BASE64[v & 63]);
                count = 0;
            }
        }
    }
    void base64_last() {
        if (count == 0) return;
        const uint32_t v = (uint32_t(group[0]) << 16) | (count > 1 ? uint32_t(group[1]) << 8 : 0);
        out(BASE64[v >> 18]);
        out(BASE64[(v >> 12) & 63]);
        out(count > 1 ? BASE64[(v >> 6) & 63] : PAD64);
        out(PAD64);
        count = 0;
    }

    // Old base64: least significant bits first.
    void old_base64_byte(unsigned char b) {
        group[count++] = b;
        if (count < 3) return;
        const uint32_t v = group[0] | (uint32_t(group[1]) << 8) | (uint32_t(group[2]) << 16);
        for (int k = 0; k < 4; ++k) out(BASE64[(v >> (6 * k)) & 63]);
        count = 0;
    }
    void old_base64_last() {
        if (count == 0) return;
        const uint32_t v = group[0] | (count > 1 ? uint32_t(group[1]) << 8 : 0);
        const int chars = count + 1;
        for (int k = 0; k < chars; ++k) out(BASE64[(v >> (6 * k)) & 63]);
        for (int k = chars; k < 4; ++k) out(PAD64);
        count = 0;
    }

    // Base32: groups of five bytes, a 40-bit number, eight characters.
    void base32_emit(int chars) {
        uint64_t v = 0;
        for (int k = 0; k < 5; ++k) v = (v << 8) | (k < count ? group[k] : 0);
        for (int k = 0; k < chars; ++k) out(BASE32[(v >> (35 - 5 * k)) & 31]);
        for (int k = chars; k < 8; ++k) out(PAD32);
        count = 0;
    }
    void base32_byte(unsigned char b) {
        group[count++] = b;
        if (count == 5) base32_emit(8);
    }
    void base32_last() {
        if (count > 0) base32_emit((8 * count + 4) / 5);
    }

    void hex_byte(unsigned char b) {
        out(HEX[b >> 4]);
        out(HEX[b & 15]);
    }

    // Quoted-printable.
    void soft_break_check() {
        if (r->buffer.length > lim - QP_SOFT_ROOM) {
            if (!header) r->buffer.body[r->buffer.length++] = SOFT_BREAK;
            hand_over();
        }
    }
    __attribute__((always_inline)) void escape(unsigned char b) {
        bigvstring &buf = r->buffer;
        if (buf.length + 3 <= lim) {
            // The three characters fit: no line can end inside the escape.
            buf.body[buf.length] = '=';
            buf.body[buf.length + 1] = HEX[b >> 4];
            buf.body[buf.length + 2] = HEX[b & 15];
            buf.length += 3;
            return;
        }
        out('=');
        out(HEX[b >> 4]);
        out(HEX[b & 15]);
    }
    void escaped_cr() {
        soft_break_check();
        escape(static_cast<unsigned char>(CR));
    }
    void flush_pending() {
        switch (pend) {
        case blank:
            out(' ');
            break;
        case cr:
            escaped_cr();
            break;
        case blank_cr:
            out(' ');
            escaped_cr();
            break;
        default:
            break;
        }
        pend = none;
    }
    void from_check() {
        bigvstring &buf = r->buffer;
        if (buf.length != 4) return;
        if (lower_case(static_cast<unsigned char>(buf.body[0])) != 'f' ||
            lower_case(static_cast<unsigned char>(buf.body[1])) != 'r' ||
            lower_case(static_cast<unsigned char>(buf.body[2])) != 'o' ||
            lower_case(static_cast<unsigned char>(buf.body[3])) != 'm')
            return;
        const unsigned char f = static_cast<unsigned char>(buf.body[0]);
        const char rest[3] = {buf.body[1], buf.body[2], buf.body[3]};
        buf.body[0] = '=';
        buf.body[1] = HEX[f >> 4];
        buf.body[2] = HEX[f & 15];
        buf.body[3] = rest[0];
        buf.body[4] = rest[1];
        buf.body[5] = rest[2];
        buf.length = 6;
    }
    void qp_byte(unsigned char b) {
        if (header) {
            if (QP.header_escape[b]) {
                soft_break_check();
                escape(b);
            } else {
                out(b == ' ' ? '_' : static_cast<char>(b));
            }
            return;
        }
        switch (QP.body[b]) {
        case qp_plain:
            if (pend != none) flush_pending();
            out(static_cast<char>(b));
            from_check();
            return;
        case qp_blank:
            if (pend == blank || pend == blank_cr) out(' ');
            if (pend == cr || pend == blank_cr) escaped_cr();
            pend = blank;
            return;
        case qp_under:
            flush_pending();
            out('_');
            return;
        case qp_dot:
            if (r->buffer.length > 0 || pend != none) {
                flush_pending();
                out('.');
                return;
            }
            break;
        case qp_cr:
            if (r->terminator != encdec_term_TEXT) break;
            if (pend == blank_cr) out(' ');
            if (pend == cr || pend == blank_cr) escaped_cr();
            pend = pend == blank ? blank_cr : cr;
            return;
        case qp_lf:
            if (pend != cr && pend != blank_cr) break;
            if (pend == blank_cr) {
                soft_break_check();
                escape(' ');
            }
            pend = none;
            hand_over();
            return;
        default:
            break;
        }
        flush_pending();
        soft_break_check();
        escape(b);
    }
    // Body mode: a run of plain bytes with nothing pending is copied in bulk once the line
    // holds four characters (the "From" rewrite looks only at the first four).
    void qp_bytes(const unsigned char *p, size_t n) {
        size_t i = 0;
        while (i < n) {
            if (!header && pend == none && r->buffer.length < 4 && lim >= 4 &&
                n - i >= static_cast<size_t>(4 - r->buffer.length)) {
                // The start of a line: plain bytes up to the fourth character are appended as
                // the byte path appends them, and the "From" check then runs once, at four.
                bigvstring &buf = r->buffer;
                const size_t k = static_cast<size_t>(4 - buf.length);
                size_t plain = 0;
                while (plain < k && QP.body[p[i + plain]] == qp_plain) ++plain;
                if (plain == k) {
                    std::memcpy(buf.body + buf.length, p + i, k);
                    buf.length = 4;
                    i += k;
                    from_check();
                    continue;
                }
            }
            if (!header && pend == none && QP.body[p[i]] == qp_escape) {
                // What qp_byte does with such a byte when nothing is pending.
                soft_break_check();
                escape(p[i++]);
                continue;
            }
            if (header || pend != none || r->buffer.length < 4 || QP.body[p[i]] != qp_plain) {
                qp_byte(p[i++]);
                continue;
            }
            // The run: plain bytes, "." and "_" (literal once the line is not empty), and blanks
            // that a plain byte follows in this call.
            // The test is branch-free so that blanks among letters cost no mispredictions.
            size_t j = i + 1;
            // Bytes i .. stored-1 of the run are already in the line (the scan below stores each
            // block it looks at while the line has room for it).
            size_t stored = i;
#ifdef __SSE2__
            // Sixteen bytes at a time while seventeen remain (the blank rule looks one ahead).
            char *const line = r->buffer.body + r->buffer.length;
            const size_t room = static_cast<size_t>(lim - r->buffer.length);
            if (room >= 17) {
                line[0] = static_cast<char>(p[i]);
                stored = i + 1;
            }
            while (j + 17 <= n) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + j));
                // Stored before it is judged: bytes past the run are written over or left
                // beyond the line's length.
                const bool store = stored == j && j - i + 16 <= room;
                if (store) _mm_storeu_si128(reinterpret_cast<__m128i *>(line + (j - i)), v);
                const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + j + 1));
                const __m128i lit_v = qp_literal16(v);
                const __m128i plain_w =
                    _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('.')),
                                                  _mm_cmpeq_epi8(w, _mm_set1_epi8('_'))),
                                     qp_literal16(w));
                const __m128i ok = _mm_or_si128(
                    lit_v, _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), plain_w));
                const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(ok));
                if (mask != 0xFFFF) {
                    j += static_cast<size_t>(__builtin_ctz(~mask));
                    if (store) stored = j;
                    goto scanned;
                }
                j += 16;
                if (store) stored = j;
            }
#endif
            while (j + 1 < n && (QP.literal[p[j]] | (QP.blank[p[j]] & QP.plain[p[j + 1]]))) ++j;
            if (j + 1 == n && QP.literal[p[j]]) ++j;
#ifdef __SSE2__
        scanned:
#endif
            if (stored > i) {
                // The stored part never passes the line's room.
                r->buffer.length += static_cast<int32_t>(stored - i);
                i = stored;
            }
            while (i < j) {
                bigvstring &buf = r->buffer;
                if (buf.length >= lim) {
                    buf.body[buf.length++] = SOFT_BREAK;
                    hand_over();
                    // A "." or "_" of the run was judged on a line that is not empty and stays
                    // literal, as when the bytes come one by one; any other byte starts the new
                    // line from the top of the loop (the line start and byte paths), so the
                    // rewrite check applies again.
                    if (p[i] == '.' || p[i] == '_')
                        buf.body[buf.length++] = static_cast<char>(p[i++]);
                    break;
                }
                const size_t k = std::min(j - i, static_cast<size_t>(lim - buf.length));
                copy_run(buf.body + buf.length, p + i, k);
                buf.length += static_cast<int32_t>(k);
                i += k;
            }
        }
    }
    void qp_resolve() {
        switch (pend) {
        case blank:
            soft_break_check();
            escape(' ');
            break;
        case cr:
            escaped_cr();
            break;
        case blank_cr:
            out(' ');
            escaped_cr();
            break;
        default:
            break;
        }
        pend = none;
    }
    void qp_save(vstring *overflow) {
        overflow->length = 0;
        if (pend == blank || pend == blank_cr) orve::cs_catchar(overflow, ' ');
        if (pend == cr || pend == blank_cr) orve::cs_catchar(overflow, CR);
    }

    void feed(const unsigned char *p, size_t n) {
        switch (r->encoding) {
        case ce_none:
        case ce_8bit:
        case ce_7bit:
            for (size_t i = 0; i < n; ++i) text_byte(p[i]);
            break;
        case ce_binary:
            for (size_t i = 0; i < n; ++i) out(static_cast<char>(p[i]));
            break;
        case ce_quoted_printable:
            qp_bytes(p, n);
            break;
        case ce_base64:
            base64_bytes(p, n);
            break;
        case ce_old_base64:
            for (size_t i = 0; i < n; ++i) old_base64_byte(p[i]);
            break;
        case ce_base32:
            for (size_t i = 0; i < n; ++i) base32_byte(p[i]);
            break;
        case ce_hexadecimal:
            for (size_t i = 0; i < n; ++i) hex_byte(p[i]);
            break;
        default:
            break;
        }
    }

    void finish_group() {
        switch (r->encoding) {
        case ce_base64:
            base64_last();
            break;
        case ce_old_base64:
            old_base64_last();
            break;
        case ce_base32:
            base32_last();
            break;
        default:
            break;
        }
    }
};

bool has_encoder(int32_t code) {
    switch (code) {
    case ce_none:
    case ce_8bit:
    case ce_7bit:
    case ce_quoted_printable:
    case ce_base32:
    case ce_old_base64:
    case ce_base64:
    case ce_hexadecimal:
    case ce_binary:
        return true;
    default:
        return false;
    }
}

// The line length actually used: what the record says, kept within what `buffer` holds.
int32_t usable_length(const encdec_type *r) {
    const int32_t most = (r->encoding == ce_quoted_printable && !r->header_ops)
                             ? ENCDEC_MAX_LINE - 1
                             : ENCDEC_MAX_LINE;
    return std::clamp(r->maxlen, 1, most);
}

int32_t encode_maxlen(int32_t code, int32_t set_maxlen) {
    switch (code) {
    case ce_none:
    case ce_8bit:
    case ce_7bit:
    case ce_compressed_binary:
    case ce_deflate_binary:
    case ce_binary:
        return set_maxlen == 0 ? ENCDEC_TEXT_DEFAULT : set_maxlen;
    case ce_quoted_printable:
        return ENCDEC_QP_LINE;
    case ce_binary_8bit:
        return ENCDEC_BINARY8_LINE;
    case ce_base32:
    case ce_old_base64:
    case ce_base64:
    case ce_compressed_base64:
    case ce_deflate_base64:
    case ce_hexadecimal:
    case ce_binhex:
        return ENCDEC_GROUP_LINE;
    case ce_uuencode:
    case ce_compressed_uuencode:
    case ce_deflate_uuencode:
    case ce_pathworks:
        return ENCDEC_UU_LINE;
    case ce_btoa:
        return ENCDEC_BTOA_LINE;
    case ce_base85:
        return ENCDEC_BASE85_LINE;
    case ce_c_data:
        return ENCDEC_CDATA_LINE;
    default:
        return set_maxlen;
    }
}

// Output group size of an encoding, for exact line lengths.
int32_t group_chars(int32_t code) {
    switch (code) {
    case ce_base32:
        return 8;
    case ce_old_base64:
    case ce_base64:
    case ce_compressed_base64:
    case ce_deflate_base64:
        return 4;
    case ce_hexadecimal:
        return 2;
    case ce_btoa:
    case ce_base85:
        return 5;
    default:
        return 1;
    }
}

} // namespace

void encdec_init(encdec_type *r, bool set_encode, content_encodings set_encoding,
                 encdec_terminators set_terminator, int32_t set_maxlen,
                 const vstring *set_filename) {
    r->encoding = set_encoding;
    r->terminator = set_terminator;
    r->buffer.length = 0;
    r->overflow.length = 0;
    r->quoted = 0;
    r->finished = 0;
    int32_t m;
    if (set_maxlen < 0) {
        r->header_ops = 1;
        m = set_maxlen == INT32_MIN ? ENCDEC_MAX_LINE : -set_maxlen;
        m = std::clamp(m, ENCDEC_MIN_EXACT, ENCDEC_MAX_LINE);
        if (set_encode) m -= m % group_chars(set_encoding);
    } else {
        r->header_ops = 0;
        m = set_encode ? encode_maxlen(set_encoding, set_maxlen)
                       : (set_maxlen == 0 ? ENCDEC_DECODE_DEFAULT : set_maxlen);
        m = std::min(m, ENCDEC_MAX_LINE);
    }
    r->maxlen = m;
    if (set_encode && set_filename != nullptr)
        copyvstring(&r->filename, set_filename);
    else
        r->filename.length = 0;
    r->first = ENCDEC_FIRST_START;
    r->mailbox = 0;
    r->ck_count = 0;
    r->ck_sum = 0;
    r->ck_rotate = 0;
    r->ck_xor = 0;
}

int32_t encode_bigvstring(const bigvstring *src, bool eol, bool last, void *context1,
                          encdec_encode_writer writeline, encdec_type *r) {
    if (r->finished) return ENCDEC_OK;
    if (orve::is_attachment_encoder(r->encoding))
        return orve::attach_encode(src, eol, last, context1, writeline, r);
    if (has_encoder(r->encoding)) {
        encoder e{r, writeline, context1, usable_length(r), r->header_ops != 0};
        r->buffer.length = std::clamp(r->buffer.length, 0, e.lim);
        try {
            // The unfinished group (or pending white space) of the previous call first.
            unsigned char carried[vstring::capacity];
            const int32_t nc = orve::cs_len(&r->overflow);
            std::memcpy(carried, r->overflow.body, static_cast<size_t>(nc));
            r->overflow.length = 0;
            e.feed(carried, static_cast<size_t>(nc));
            const int32_t n = src ? orve::cs_len(src) : 0;
            if (n > 0)
                e.feed(reinterpret_cast<const unsigned char *>(src->body), static_cast<size_t>(n));
            r->ck_count += n;
            if (r->encoding == ce_quoted_printable) {
                if (eol || last)
                    e.qp_resolve();
                else
                    e.qp_save(&r->overflow);
                if (eol) {
                    e.hand_over();
                    r->ck_count += QP_HARD_BREAK_COUNT;
                }
                if (last && r->buffer.length > 0) {
                    if (!e.header) r->buffer.body[r->buffer.length++] = SOFT_BREAK;
                    e.hand_over();
                }
            } else {
                if (eol) {
                    char t[2];
                    const int32_t k = term_bytes(r->terminator, t);
                    e.feed(reinterpret_cast<const unsigned char *>(t), static_cast<size_t>(k));
                    r->ck_count += k;
                }
                if (last) {
                    e.finish_group();
                    e.hand_over_if_any();
                } else {
                    orve::cs_set(&r->overflow, reinterpret_cast<const char *>(e.group), e.count);
                }
            }
        } catch (const writer_stop &s) {
            return s.value;
        }
    }
    if (last) {
        r->overflow.length = 0;
        r->buffer.length = 0;
        r->finished = 1;
    }
    return ENCDEC_OK;
}

int32_t orve::encdec_term_bytes(int32_t terminator, char *out) {
    return term_bytes(terminator, out);
}
