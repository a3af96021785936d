/* decoder.cpp - the streaming decoder (decode_bigvstring) for text and binary lines,
 * quoted-printable (and the Q form in header mode), base64, old base64, base32 and hexadecimal.
 *
 * Byte output: every decoded byte is tested for a line end under the stream's terminator; a
 * line end hands `buffer` over with eol true, a line reaching `maxlen` is handed over with eol
 * false when the next byte comes. The group encodings accept any cut of their input and carry
 * an unfinished group in `overflow`; "*" toggles a skip mode that lasts across calls; a group
 * of pads (and "==" in hexadecimal) ends the data, after which the stream produces nothing.
 * Quoted-printable and the text codes take one encoded line per call.
 * Status: always 9; characters outside an encoding are skipped.
 * Limits: the line length is kept within 1..1024; an unfinished group is at most 8 characters.
 * Traps: quoted-printable trims `src` in place (line end, then trailing blanks and TABs).
 * With `mailbox` set, the decoders other than text and binary keep their bytes in `buffer`
 * (restarting at 512) and never call the writer.
 */
#include "encoding/encdec.h"

#include "core/vstring.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr unsigned char CR = '\r';
constexpr unsigned char LF = '\n';
constexpr int32_t MAILBOX_WRAP = 512;
constexpr unsigned char SKIP = 0xFF;  // not part of the encoding
constexpr unsigned char PAD = 0xFE;   // "=" (base64) or "6" (base32)
constexpr unsigned char STAR = 0xFD;  // toggles the skip mode
constexpr int32_t CHUNK_BYTES = 1024; // decoded bytes of one kernel step at most

// Byte classes of the group decoders: the value of an alphabet character, PAD, STAR or SKIP.
struct decoding_table {
    unsigned char t[256];
    constexpr decoding_table(bool base32) : t() {
        for (int c = 0; c < 256; ++c) t[c] = SKIP;
        if (base32) {
            for (int i = 0; i < 26; ++i) {
                t[static_cast<unsigned char>('A' + i)] = static_cast<unsigned char>(i);
                t[static_cast<unsigned char>('a' + i)] = static_cast<unsigned char>(i);
            }
            for (int i = 0; i < 6; ++i)
                t[static_cast<unsigned char>('0' + i)] = static_cast<unsigned char>(26 + i);
            t[static_cast<unsigned char>('6')] = PAD;
        } else {
            const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            for (int i = 0; i < 64; ++i)
                t[static_cast<unsigned char>(a[i])] = static_cast<unsigned char>(i);
            t[static_cast<unsigned char>('=')] = PAD;
        }
        t[static_cast<unsigned char>('*')] = STAR;
    }
};
// RFC 2045 base64 (also the old base64 form) and base32 with letters in either case.
constexpr decoding_table base64_decoding{false};
constexpr decoding_table base32_decoding{true};

struct decoder {
    encdec_type *r;
    encdec_decode_writer writeline;
    void *context1;
    int32_t lim;
    bool mailbox; // the mailbox rule applies to this encoding

    // Group state: characters so far (values and pads), values, their bits.
    int32_t icount = 0;
    int32_t ocount = 0;
    uint64_t acc = 0;
    char new_overflow[8] = {};

    void give(bool eol) {
        if (mailbox) return;
        writeline(context1, &r->buffer, eol);
        r->buffer.length = 0;
    }
    void give_if_any(bool eol) {
        if (r->buffer.length > 0) give(eol);
    }

    void put_byte(unsigned char b) {
        bigvstring &buf = r->buffer;
        if (mailbox) {
            if (buf.length >= MAILBOX_WRAP) buf.length = 0;
            buf.body[buf.length++] = static_cast<char>(b);
            return;
        }
        const bool ends_cr =
            buf.length > 0 && static_cast<unsigned char>(buf.body[buf.length - 1]) == CR;
        switch (r->terminator) {
        case encdec_term_CR:
            if (b == CR) return give(true);
            break;
        case encdec_term_LF:
            if (b == LF) return give(true);
            break;
        case encdec_term_CRLF:
        case encdec_term_TEXT:
            if (b == LF && ends_cr) {
                --buf.length;
                return give(true);
            }
            break;
        case encdec_term_UNIX:
            if (ends_cr) {
                --buf.length;
                give(true);
                if (b == LF) return;
            } else if (b == LF) {
                return give(true);
            }
            break;
        default:
            break;
        }
        if (buf.length >= lim) give(false);
        buf.body[buf.length++] = static_cast<char>(b);
    }

    // Appends bytes that are neither CR nor LF (or any bytes without a terminator), giving
    // the line away whenever it is full.
    void put_run(const unsigned char *p, size_t n) {
        bigvstring &buf = r->buffer;
        while (n > 0) {
            if (buf.length >= lim) give(false);
            const size_t k = std::min(n, static_cast<size_t>(lim - buf.length));
            std::memcpy(buf.body + buf.length, p, k);
            buf.length += static_cast<int32_t>(k);
            p += k;
            n -= k;
        }
    }

    void put_bytes(const unsigned char *p, size_t n) {
        if (mailbox) {
            for (size_t i = 0; i < n; ++i) put_byte(p[i]);
            return;
        }
        if (r->terminator == encdec_term_NONE) return put_run(p, n);
        // With a terminator only CR and LF (and a byte after a held CR) need put_byte: the
        // bytes between them go in as runs.
        bigvstring &buf = r->buffer;
        size_t i = 0;
        while (i < n) {
            if (buf.length > 0 && static_cast<unsigned char>(buf.body[buf.length - 1]) == CR) {
                put_byte(p[i++]);
                continue;
            }
            size_t j = i;
            while (j < n && p[j] != CR && p[j] != LF) ++j;
            put_run(p + i, j - i);
            i = j;
            if (i < n) put_byte(p[i++]);
        }
    }

    void end_data() {
        r->finished = 1;
        give_if_any(false);
    }

    // A finished group of base64 or base32: v values of `bits` bits each, top first.
    void emit_top_first(int bits, int bytes) {
        const int total = bits * ocount;
        unsigned char out[5];
        for (int k = 0; k < bytes; ++k)
            out[k] = static_cast<unsigned char>(acc >> (total - 8 * (k + 1)));
        put_bytes(out, static_cast<size_t>(bytes));
    }
    void emit_old_base64() {
        unsigned char out[3];
        const int bytes = 3 * ocount / 4;
        for (int k = 0; k < bytes; ++k) out[k] = static_cast<unsigned char>(acc >> (8 * k));
        put_bytes(out, static_cast<size_t>(bytes));
    }

    // One character of a group encoding; false once the data has ended.
    bool group_char(unsigned char cls, char c, int size, int bits, bool low_first) {
        new_overflow[icount++] = c;
        if (cls != PAD) {
            acc = low_first ? acc | (uint64_t(cls) << (bits * ocount)) : (acc << bits) | cls;
            ++ocount;
        }
        if (icount < size) return true;
        if (ocount == 0) {
            end_data();
            return false;
        }
        if (low_first)
            emit_old_base64();
        else
            emit_top_first(bits, bits * ocount / 8);
        icount = ocount = 0;
        acc = 0;
        return true;
    }

    // True when the `kept` characters carried from the last call and the first 4 - kept of
    // `p` are one group of four base64 alphabet characters; its bytes are then put in.
    bool base64_group_across(const char *carried, int32_t kept, const char *p) {
        // Read one by one, not gathered in a small array first: a store and load of such an
        // array costs more than the rest of the step (the load waits for the stores).
        auto at = [&](int32_t k) -> uint32_t {
            return base64_decoding
                .t[static_cast<unsigned char>(k < kept ? carried[k] : p[k - kept])];
        };
        const uint32_t v0 = at(0), v1 = at(1), v2 = at(2), v3 = at(3);
        if ((v0 | v1 | v2 | v3) >= 64) return false;
        const uint32_t v = (v0 << 18) | (v1 << 12) | (v2 << 6) | v3;
        bigvstring &buf = r->buffer;
        if (!mailbox && r->terminator == encdec_term_NONE && lim - buf.length >= 3) {
            buf.body[buf.length] = static_cast<char>(v >> 16);
            buf.body[buf.length + 1] = static_cast<char>(v >> 8);
            buf.body[buf.length + 2] = static_cast<char>(v);
            buf.length += 3;
        } else {
            const unsigned char three[3] = {static_cast<unsigned char>(v >> 16),
                                            static_cast<unsigned char>(v >> 8),
                                            static_cast<unsigned char>(v)};
            put_bytes(three, 3);
        }
        return true;
    }
    static bool alphabet_only(const char *p, int32_t n) {
        for (int32_t k = 0; k < n; ++k)
            if (base64_decoding.t[static_cast<unsigned char>(p[k])] >= 64) return false;
        return true;
    }

    // Decodes the whole groups at the start of `p` with the base64 kernel, passing over the
    // line ends between them; returns the characters used. Without a terminator or the
    // mailbox rule, when all that `p` can give fits in what is left of `buffer`, the kernel
    // writes straight into `buffer` (the lines are the ones put_bytes would cut, without a
    // second copy). Otherwise it writes into a block of its own, which put_bytes cuts into
    // lines: one long kernel run is faster than runs cut short at each end of `buffer`, and
    // put_bytes keeps the line, terminator and mailbox rules in one place.
    int32_t kernel_run(const char *p, int32_t n) {
        size_t used = 0;
        bigvstring &buf = r->buffer;
        if (!mailbox && r->terminator == encdec_term_NONE && lim - buf.length >= n / 4 * 3) {
            const size_t k = orve::base64_decode_runs(
                p, static_cast<size_t>(n), reinterpret_cast<unsigned char *>(buf.body + buf.length),
                static_cast<size_t>(lim - buf.length), &used);
            buf.length += static_cast<int32_t>(k);
            return static_cast<int32_t>(used);
        }
        unsigned char bytes[CHUNK_BYTES];
        const size_t k = orve::base64_decode_runs(p, static_cast<size_t>(n), bytes,
                                                  static_cast<size_t>(CHUNK_BYTES), &used);
        if (k > 0) put_bytes(bytes, k);
        return static_cast<int32_t>(used);
    }

    void groups(bigvstring *src, bool last, const unsigned char *table, int size, int bits,
                bool low_first, bool kernel) {
        if (!r->finished) {
            const int32_t n = orve::cs_len(src);
            const char *p = src->body;
            int32_t i = 0;
            const int32_t kept = orve::cs_len(&r->overflow);
            if (kernel && kept > 0 && kept < 4 && !r->quoted && n >= 4 - kept &&
                base64_group_across(r->overflow.body, kept, p)) {
                i = 4 - kept;
            } else {
                for (int32_t k = 0; k < kept; ++k) {
                    const char c = r->overflow.body[k];
                    group_char(table[static_cast<unsigned char>(c)], c, size, bits, low_first);
                }
            }
            while (i < n) {
                // Whole groups go through the kernel straight from the input; it stops at the
                // first group that is not four alphabet characters (a line end, a blank, a pad,
                // a "*"), which the character steps below take.
                if (kernel && icount == 0 && !r->quoted && n - i >= 4 &&
                    table[static_cast<unsigned char>(p[i])] < 64) {
                    const int32_t used = kernel_run(p + i, n - i);
                    if (used > 0) {
                        i += used;
                        // The start of a group that the next call finishes: kept as it is.
                        if (n - i < 4 && alphabet_only(p + i, n - i)) {
                            std::memcpy(new_overflow, p + i, static_cast<size_t>(n - i));
                            icount = n - i;
                            break;
                        }
                        continue;
                    }
                }
                const char c = p[i++];
                const unsigned char cls = table[static_cast<unsigned char>(c)];
                if (cls == STAR) {
                    r->quoted = !r->quoted;
                    continue;
                }
                if (r->quoted || cls == SKIP) continue;
                if (!group_char(cls, c, size, bits, low_first)) break;
            }
        }
        if (last || r->finished)
            give_if_any(false);
        else
            orve::cs_set(&r->overflow, new_overflow, icount);
    }

    void hexadecimal(bigvstring *src, bool last) {
        if (!r->finished) {
            int32_t pending = -1; // value of a first digit waiting for its pair
            bool marker = false;
            auto one = [&](unsigned char c) -> bool {
                const int32_t v = convertci(c);
                if (v == -2) {
                    r->quoted = !r->quoted;
                    return true;
                }
                if (r->quoted || v == -3) return true;
                if (v == -1) {
                    if (marker) {
                        end_data();
                        return false;
                    }
                    pending = -1;
                    marker = true;
                    return true;
                }
                if (marker) {
                    marker = false;
                } else if (pending >= 0) {
                    const unsigned char b = static_cast<unsigned char>(pending * 16 + v);
                    pending = -1;
                    put_bytes(&b, 1);
                } else {
                    pending = v;
                }
                return true;
            };
            // The state the previous call left: a first digit waiting for its pair, or a "="
            // waiting for a second one. It is taken back as state, not fed again as input, so a
            // skip region that spans the cut cannot swallow it.
            if (orve::cs_len(&r->overflow) == 1) {
                const unsigned char kept = static_cast<unsigned char>(r->overflow.body[0]);
                if (kept == '=')
                    marker = true;
                else if (convertci(kept) >= 0)
                    pending = convertci(kept);
            }
            bool going = true;
            const int32_t n = orve::cs_len(src);
            for (int32_t i = 0; going && i < n; ++i)
                going = one(static_cast<unsigned char>(src->body[i]));
            if (!last && !r->finished) {
                r->overflow.length = 0;
                if (marker)
                    orve::cs_catchar(&r->overflow, '=');
                else if (pending >= 0)
                    orve::cs_catchar(&r->overflow, convertic(pending));
            }
        }
        if (last || r->finished) give_if_any(false);
    }

    // Quoted-printable body text without a terminator or the mailbox rule, when the whole
    // decoded line (never longer than its encoding) and its CR LF fit in `buffer`: the same
    // steps as the general loop below, written straight into `buffer`, with the literal runs
    // found and copied sixteen bytes at a time. `s` is the body of a counted string of the
    // size of `buffer`. False (nothing done) when it does not apply.
    bool quoted_printable_direct(const char *s, int32_t n) {
        bigvstring &buf = r->buffer;
        if (mailbox || r->terminator != encdec_term_NONE || n == 0 || lim - buf.length < n + 2)
            return false;
        char *o = buf.body + buf.length;
        int32_t i = 0;
        bool soft = false; // the line ended in "=": no line end
        while (i < n) {
#ifdef __SSE2__
            // A block of sixteen while that many characters are left. Output never runs ahead
            // of the input, so its store stays inside the room checked above. The rest of the
            // line (under sixteen) is one more block when both the load and the store stay
            // inside their bodies: the bytes past the line's end are neither used nor kept (the
            // end counts as a "=", and what is stored past it lies beyond what `buffer` holds).
            constexpr int32_t BODY = static_cast<int32_t>(sizeof(buf.body));
            const int32_t left = n - i;
            if (left >= 16 || (i + 16 <= BODY && (o - buf.body) + 16 <= BODY)) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
                unsigned eq =
                    static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('='))));
                if (left < 16) eq |= 1u << left; // bits past it do not matter: ctz stops here
                if (eq == 0) {
                    i += 16;
                    o += 16;
                    continue;
                }
                const int32_t k = __builtin_ctz(eq);
                i += k;
                o += k;
                if (i == n) break;
            } else
#endif
            {
                while (i < n && s[i] != '=') *o++ = s[i++];
                if (i == n) break;
            }
            // s[i] is "=".
            if (++i == n) {
                soft = true;
                break;
            }
            const unsigned char d = static_cast<unsigned char>(s[i++]);
            const int32_t hi = convertci_table[d];
            if (hi < 0) {
                *o++ = static_cast<char>(d);
                continue;
            }
            if (i == n) {
                *o++ = static_cast<char>(d);
                break;
            }
            const unsigned char e = static_cast<unsigned char>(s[i++]);
            const int32_t lo = convertci_table[e];
            if (lo >= 0) {
                *o++ = static_cast<char>(hi * 16 + lo);
            } else {
                *o++ = static_cast<char>(d);
                *o++ = static_cast<char>(e);
            }
        }
        if (!soft) {
            *o++ = static_cast<char>(CR);
            *o++ = static_cast<char>(LF);
        }
        buf.length = static_cast<int32_t>(o - buf.body);
        return true;
    }

    void quoted_printable(bigvstring *src, bool last) {
        const int32_t given = orve::cs_len(src);
        int32_t n = given;
        if (n > 0 && src->body[n - 1] == '\n') --n;
        if (n > 0 && src->body[n - 1] == '\r') --n;
        while (n > 0 && orve::is_white(src->body[n - 1])) --n;
        src->length = n;
        const bool header = r->header_ops != 0;
        if (!header && quoted_printable_direct(src->body, n)) {
            if (last) give_if_any(false);
            return;
        }
        int state = 0; // 0 normal, 1 after "=", 2 after "=" and a digit
        unsigned char digit = 0;
        for (int32_t i = 0; i < n; ++i) {
            if (state == 0) {
                // A run of literal characters goes out in one piece.
                int32_t j = i;
                if (header) {
                    while (j < n && src->body[j] != '=' && src->body[j] != '_') ++j;
                } else {
                    const void *eq = std::memchr(src->body + i, '=', static_cast<size_t>(n - i));
                    j = eq ? static_cast<int32_t>(static_cast<const char *>(eq) - src->body) : n;
                }
                if (j > i) {
                    put_bytes(reinterpret_cast<const unsigned char *>(src->body) + i,
                              static_cast<size_t>(j - i));
                    i = j - 1;
                    continue;
                }
            }
            const unsigned char c = static_cast<unsigned char>(src->body[i]);
            if (state == 0) {
                if (c == '=') {
                    state = 1;
                    continue;
                }
                const unsigned char b = (header && c == '_') ? ' ' : c;
                put_byte(b);
            } else if (state == 1) {
                if (convertci(c) >= 0) {
                    digit = c;
                    state = 2;
                } else {
                    put_byte(c);
                    state = 0;
                }
            } else {
                const int32_t hi = convertci(digit), lo = convertci(c);
                if (lo >= 0) {
                    put_byte(static_cast<unsigned char>(hi * 16 + lo));
                } else {
                    put_byte(digit);
                    put_byte(c);
                }
                state = 0;
            }
        }
        if (state == 2) {
            put_byte(digit);
            state = 0;
        }
        if (state == 0 && !(last && given == 0)) {
            if (r->terminator != encdec_term_NONE || header) {
                give(true);
            } else {
                put_byte(CR);
                put_byte(LF);
            }
        }
        if (last) give_if_any(false);
    }

    void text(bigvstring *src, bool last) {
        const int32_t n = orve::cs_len(src);
        for (int32_t i = 0; i < n; ++i) put_byte(static_cast<unsigned char>(src->body[i]));
        if (last) {
            give_if_any(true);
        } else if (r->quoted) {
            r->quoted = 0;
        } else {
            give(true);
        }
    }

    void binary(bigvstring *src, bool last) {
        const int32_t n = orve::cs_len(src);
        for (int32_t i = 0; i < n; ++i) put_byte(static_cast<unsigned char>(src->body[i]));
        if (last) give_if_any(true);
    }
};

} // namespace

int32_t decode_bigvstring(bigvstring *src, bool last, void *context1,
                          encdec_decode_writer writeline, encdec_type *r) {
    bigvstring empty;
    empty.length = 0;
    if (src == nullptr) src = &empty;
    const int32_t code = r->encoding;
    const bool text_like =
        code == ce_none || code == ce_8bit || code == ce_7bit || code == ce_binary;
    decoder d{r, writeline, context1, std::clamp(r->maxlen, 1, ENCDEC_MAX_LINE),
              r->mailbox != 0 && !text_like};
    r->buffer.length = std::clamp(r->buffer.length, 0, d.mailbox ? MAILBOX_WRAP : d.lim);
    // After the end of the data a group decoder treats every call as the last.
    if (r->finished &&
        (code == ce_base64 || code == ce_old_base64 || code == ce_base32 || code == ce_hexadecimal))
        last = true;
    switch (code) {
    case ce_none:
    case ce_8bit:
    case ce_7bit:
        d.text(src, last);
        break;
    case ce_binary:
        d.binary(src, last);
        break;
    case ce_quoted_printable:
        d.quoted_printable(src, last);
        break;
    case ce_base64:
        d.groups(src, last, base64_decoding.t, 4, 6, false, true);
        break;
    case ce_old_base64:
        d.groups(src, last, base64_decoding.t, 4, 6, true, false);
        break;
    case ce_base32:
        d.groups(src, last, base32_decoding.t, 8, 5, false, false);
        break;
    case ce_hexadecimal:
        d.hexadecimal(src, last);
        break;
    case ce_uuencode:
    case ce_pathworks:
    case ce_binhex:
    case ce_btoa:
    case ce_base85:
        orve::attach_decode(src, last, context1, writeline, r);
        break;
    default:
        break;
    }
    if (last) {
        r->overflow.length = 0;
        r->buffer.length = 0;
        r->quoted = 0;
    }
    return ENCDEC_OK;
}

namespace orve {

void decode_put_bytes(encdec_type *r, void *context1, encdec_decode_writer writeline,
                      const unsigned char *p, size_t n) {
    decoder d{r, writeline, context1, std::clamp(r->maxlen, 1, ENCDEC_MAX_LINE), r->mailbox != 0};
    d.put_bytes(p, n);
}

void decode_give_rest(encdec_type *r, void *context1, encdec_decode_writer writeline) {
    decoder d{r, writeline, context1, std::clamp(r->maxlen, 1, ENCDEC_MAX_LINE), r->mailbox != 0};
    d.give_if_any(false);
}

} // namespace orve
