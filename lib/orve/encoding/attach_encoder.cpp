/* attach_encoder.cpp - the attachment forms of the streaming encoder: uuencode and its
 * PATHWORKS variant (codes 11, 14), BinHex 4.0 (15), btoa (16), base85 (17) and C array text
 * (20). Reached from encode_bigvstring through orve::attach_encode.
 *
 * Call structure (as for the other encoders): the header lines on the first call (`first` 2
 * after encdec_init, 0 afterwards), the carried group of the previous call from `overflow`,
 * then `src`, then with `eol` the terminator bytes; `last` completes the group, writes the
 * closing text and ends the stream.
 *   uuencode: lines of 45 bytes (61 characters) whatever `maxlen` says; up to 44 bytes carried.
 *   BinHex: the run-length stage (run byte in `ck_sum`, run length negated in `first`) feeds
 *     the 6-bit character stage (up to 2 bytes carried); lines of `maxlen` characters.
 *   btoa, base85: groups of four bytes (up to 3 carried), "z" for a whole zero group; btoa
 *     keeps its counts and checksums in `ck_count`, `ck_sum`, `ck_xor`, `ck_rotate` over the
 *     bytes of `src` and the terminator bytes, never over carried bytes.
 *   C data: one item per byte, "static char name[] = {" first and "  };" last.
 * Status: 9, or the first writer result of 128 or more (the stream must then be abandoned).
 */
#include "encoding/encdec.h"

#include "core/numbers.h"
#include "core/vstring.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t UU_LINE_BYTES = 45;
constexpr unsigned char BINHEX_MARK = 0x90;
constexpr int32_t BINHEX_LONGEST_RUN = 255;
constexpr int32_t BINHEX_SHORTEST_RUN = 3;
constexpr char BINHEX_INTRO[] = "(This file must be converted with BinHex 4.0)";
constexpr char PATHWORKS_BYTE = 2;
constexpr char PATHWORKS_LINE[] = "+++Binary Attachment: ";
constexpr int32_t CDATA_ITEM = 5; // ",", a blank and three columns

struct writer_stop {
    int32_t value;
};

struct attach_encoder {
    encdec_type *r;
    encdec_encode_writer writeline;
    void *context1;
    int32_t lim;
    unsigned char group[UU_LINE_BYTES] = {};
    int32_t count = 0;

    void hand_over() {
        const int32_t v = writeline(context1, &r->buffer);
        if (v >= ENCDEC_FAILURE_FLOOR) throw writer_stop{v};
        r->buffer.length = 0;
    }
    void hand_over_if_any() {
        if (r->buffer.length > 0) hand_over();
    }
    void out(char c) {
        if (r->buffer.length >= lim) hand_over();
        r->buffer.body[r->buffer.length++] = c;
    }
    // A whole line of its own (header and closing lines).
    void line(const char *text, int32_t n) {
        hand_over_if_any();
        orve::cs_set(&r->buffer, text, n);
        hand_over();
    }
    void line(const char *text) {
        line(text, static_cast<int32_t>(std::strlen(text)));
    }

    // ---- uuencode
    static char uu_char(uint32_t v) {
        static constexpr char UU[] =
            "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
        return UU[v & 63];
    }
    void uu_header() {
        if (r->encoding == ce_pathworks) {
            for (int k = 0; k < 3; ++k) line("", 0);
            bigvstring &b = r->buffer;
            b.length = 0;
            for (int k = 0; k < 3; ++k) orve::cs_catchar(&b, PATHWORKS_BYTE);
            orve::cs_append(&b, PATHWORKS_LINE, static_cast<int32_t>(sizeof PATHWORKS_LINE - 1));
            if (orve::cs_len(&r->filename) > 0)
                orve::cs_append(&b, r->filename.body, orve::cs_len(&r->filename));
            else
                orve::cs_append(&b, "file.name", 9);
            hand_over();
        }
        bigvstring &b = r->buffer;
        orve::cs_set(&b, "begin 600 ", 10);
        if (orve::cs_len(&r->filename) > 0)
            orve::cs_append(&b, r->filename.body, orve::cs_len(&r->filename));
        else
            orve::cs_append(&b, "file", 4);
        hand_over();
    }
    void uu_line() {
        bigvstring &b = r->buffer;
        b.length = 0;
        b.body[b.length++] = uu_char(static_cast<uint32_t>(count));
        for (int32_t i = 0; i < count; i += 3) {
            const uint32_t v = (uint32_t(group[i]) << 16) |
                               (i + 1 < count ? uint32_t(group[i + 1]) << 8 : 0) |
                               (i + 2 < count ? uint32_t(group[i + 2]) : 0);
            b.body[b.length++] = uu_char(v >> 18);
            b.body[b.length++] = uu_char(v >> 12);
            b.body[b.length++] = uu_char(v >> 6);
            b.body[b.length++] = uu_char(v);
        }
        count = 0;
        hand_over();
    }
    void uu_bytes(const unsigned char *p, size_t n) {
        while (n > 0) {
            const size_t k = std::min(n, static_cast<size_t>(UU_LINE_BYTES - count));
            std::memcpy(group + count, p, k);
            count += static_cast<int32_t>(k);
            p += k;
            n -= k;
            if (count == UU_LINE_BYTES) uu_line();
        }
    }
    void uu_last() {
        if (count > 0) uu_line();
        line("`", 1);
        line("end", 3);
    }

    // ---- BinHex 4.0: character stage, then the run-length stage before it
    void hqx_emit(unsigned char b) {
        group[count++] = b;
        if (count == 3) hqx_group();
    }
    void hqx_group() {
        const uint32_t v = (uint32_t(group[0]) << 16) | (uint32_t(group[1]) << 8) | group[2];
        out(static_cast<char>(orve::binhex_encoding[v >> 18]));
        out(static_cast<char>(orve::binhex_encoding[(v >> 12) & 63]));
        out(static_cast<char>(orve::binhex_encoding[(v >> 6) & 63]));
        out(static_cast<char>(orve::binhex_encoding[v & 63]));
        count = 0;
    }
    void hqx_flush_run() {
        const int32_t run = -r->first;
        if (r->ck_sum < 0 || run <= 0) return;
        const unsigned char b = static_cast<unsigned char>(r->ck_sum);
        if (run >= BINHEX_SHORTEST_RUN) {
            hqx_emit(b);
            hqx_emit(BINHEX_MARK);
            hqx_emit(static_cast<unsigned char>(run));
        } else {
            for (int32_t k = 0; k < run; ++k) hqx_emit(b);
        }
        r->first = 0;
        r->ck_sum = -1;
    }
    void hqx_bytes(const unsigned char *p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const unsigned char b = p[i];
            if (r->ck_sum == b && -r->first < BINHEX_LONGEST_RUN) {
                --r->first;
                continue;
            }
            hqx_flush_run();
            if (b == BINHEX_MARK) {
                hqx_emit(BINHEX_MARK);
                hqx_emit(0);
            } else {
                r->ck_sum = b;
                r->first = -1;
            }
        }
    }
    void hqx_last() {
        hqx_flush_run();
        if (count > 0) {
            // One or two bytes left: two or three characters, as the decoder reads them; a
            // group filled out to four would hand the reader zero bytes that were never sent.
            const int32_t chars = count + 1;
            while (count < 3) group[count++] = 0;
            const uint32_t v = (uint32_t(group[0]) << 16) | (uint32_t(group[1]) << 8);
            for (int32_t k = 0; k < chars; ++k)
                out(static_cast<char>(orve::binhex_encoding[(v >> (18 - 6 * k)) & 63]));
            count = 0;
        }
        out(':');
        hand_over_if_any();
    }

    // ---- btoa and base85
    void a85_group(int32_t digits) {
        const uint32_t v = (uint32_t(group[0]) << 24) | (uint32_t(group[1]) << 16) |
                           (uint32_t(group[2]) << 8) | group[3];
        if (digits == 5 && v == 0) {
            out('z');
        } else {
            char d[5];
            uint32_t x = v;
            for (int k = 4; k >= 0; --k) {
                d[k] = static_cast<char>('!' + x % 85);
                x /= 85;
            }
            for (int k = 0; k < digits; ++k) out(d[k]);
        }
        count = 0;
    }
    void a85_bytes(const unsigned char *p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            group[count++] = p[i];
            if (count == 4) a85_group(5);
        }
    }
    // The btoa checksums over bytes that are new to the stream.
    void btoa_sums(const unsigned char *p, size_t n) {
        uint32_t sum = static_cast<uint32_t>(r->ck_sum);
        uint32_t x = r->ck_xor;
        uint32_t rot = r->ck_rotate;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t b = p[i];
            sum += b;
            x ^= b;
            rot = (rot << 1) | (rot >> 31);
            if (rot > UINT32_MAX - b) {
                rot &= 0x7FFFFFFFu;
                rot += b;
                rot &= 0x7FFFFFFFu;
            } else {
                rot += b;
            }
        }
        r->ck_sum = static_cast<int32_t>(sum);
        r->ck_xor = x;
        r->ck_rotate = rot;
    }
    void a85_last() {
        if (count > 0) {
            const int32_t n = count;
            while (count < 4) group[count++] = 0;
            a85_group(n + 1);
        }
        if (r->encoding == ce_btoa) out('x');
        hand_over_if_any();
        if (r->encoding != ce_btoa) return;
        bigvstring &b = r->buffer;
        orve::cs_sets(&b, "xbtoa End N ");
        bigcatinteger(&b, r->ck_count, 10, 0);
        orve::cs_catchar(&b, ' ');
        bigcatinteger(&b, r->ck_count, 16, 0);
        orve::cs_append(&b, " E ", 3);
        bigcatinteger(&b, static_cast<int32_t>(r->ck_xor), 16, 0);
        orve::cs_append(&b, " S ", 3);
        bigcatinteger(&b,
                      static_cast<int32_t>(static_cast<uint32_t>(r->ck_sum) +
                                           static_cast<uint32_t>(r->ck_count)),
                      16, 0);
        orve::cs_append(&b, " R ", 3);
        bigcatinteger(&b, static_cast<int32_t>(r->ck_rotate), 16, 0);
        hand_over();
    }

    // ---- C array text
    void cdata_header() {
        int32_t n = orve::cs_len(&r->filename);
        const void *dot = std::memchr(r->filename.body, '.', static_cast<size_t>(n));
        if (dot != nullptr) n = static_cast<int32_t>(static_cast<const char *>(dot) - r->filename.body);
        bigvstring &b = r->buffer;
        orve::cs_sets(&b, "static char ");
        if (n > 0)
            orve::cs_append(&b, r->filename.body, n);
        else
            orve::cs_append(&b, "data", 4);
        orve::cs_append(&b, "[] = {", 6);
        hand_over();
    }
    void cdata_bytes(const unsigned char *p, size_t n) {
        bigvstring &b = r->buffer;
        for (size_t i = 0; i < n; ++i) {
            if (b.length > 0) b.body[b.length++] = ',';
            if (b.length + CDATA_ITEM > lim) hand_over();
            if (b.length == 0) {
                std::memset(b.body, ' ', 4);
                b.length = 4;
            }
            const unsigned v = p[i];
            char *d = b.body + b.length;
            d[0] = ' ';
            d[1] = v >= 100 ? static_cast<char>('0' + v / 100) : ' ';
            d[2] = v >= 10 ? static_cast<char>('0' + v / 10 % 10) : ' ';
            d[3] = static_cast<char>('0' + v % 10);
            b.length += 4;
        }
    }
    void cdata_last() {
        hand_over_if_any();
        line("  };", 4);
    }

    void header() {
        if (r->first == 0) return;
        switch (r->encoding) {
        case ce_uuencode:
        case ce_pathworks:
            uu_header();
            r->first = 0;
            break;
        case ce_binhex:
            if (r->first <= 0) return; // the run counter
            line(BINHEX_INTRO);
            line("", 0);
            r->buffer.body[0] = ':';
            r->buffer.length = 1;
            r->first = 0;
            r->ck_sum = -1;
            break;
        case ce_btoa:
            line("xbtoa Begin");
            r->first = 0;
            break;
        case ce_c_data:
            cdata_header();
            r->first = 0;
            break;
        default:
            r->first = 0;
            break;
        }
    }

    void feed(const unsigned char *p, size_t n) {
        switch (r->encoding) {
        case ce_uuencode:
        case ce_pathworks:
            uu_bytes(p, n);
            break;
        case ce_binhex:
            hqx_bytes(p, n);
            break;
        case ce_btoa:
        case ce_base85:
            a85_bytes(p, n);
            break;
        case ce_c_data:
            cdata_bytes(p, n);
            break;
        default:
            break;
        }
    }
    void fresh(const unsigned char *p, size_t n) {
        if (r->encoding == ce_btoa) btoa_sums(p, n);
        feed(p, n);
    }
    void finish() {
        switch (r->encoding) {
        case ce_uuencode:
        case ce_pathworks:
            uu_last();
            break;
        case ce_binhex:
            hqx_last();
            break;
        case ce_btoa:
        case ce_base85:
            a85_last();
            break;
        case ce_c_data:
            cdata_last();
            break;
        default:
            break;
        }
    }
};

} // namespace

namespace orve {

bool is_attachment_encoder(int32_t code) {
    return code == ce_uuencode || code == ce_pathworks || code == ce_binhex || code == ce_btoa ||
           code == ce_base85 || code == ce_c_data;
}

int32_t attach_encode(const bigvstring *src, bool eol, bool last, void *context1,
                      encdec_encode_writer writeline, encdec_type *r) {
    attach_encoder e{r, writeline, context1, std::clamp(r->maxlen, 1, ENCDEC_MAX_LINE)};
    r->buffer.length = std::clamp(r->buffer.length, 0, e.lim);
    try {
        e.header();
        unsigned char carried[vstring::capacity];
        const int32_t nc = std::min(orve::cs_len(&r->overflow), UU_LINE_BYTES - 1);
        std::memcpy(carried, r->overflow.body, static_cast<size_t>(nc));
        r->overflow.length = 0;
        std::memcpy(e.group, carried, static_cast<size_t>(nc)); // past every earlier stage
        e.count = nc;
        const int32_t n = src ? orve::cs_len(src) : 0;
        if (n > 0) e.fresh(reinterpret_cast<const unsigned char *>(src->body), static_cast<size_t>(n));
        r->ck_count += n;
        if (eol) {
            char t[2];
            const int32_t k = encdec_term_bytes(r->terminator, t);
            e.fresh(reinterpret_cast<const unsigned char *>(t), static_cast<size_t>(k));
            r->ck_count += k;
        }
        if (last)
            e.finish();
        else
            orve::cs_set(&r->overflow, reinterpret_cast<const char *>(e.group), e.count);
    } catch (const writer_stop &s) {
        return s.value;
    }
    if (last) {
        r->overflow.length = 0;
        r->buffer.length = 0;
        r->finished = 1;
    }
    return ENCDEC_OK;
}

} // namespace orve
