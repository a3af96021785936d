/* msgtext.cpp - reading the text of an open queue message: header and body lines, the whole
 * rest as one span of the mapping, the header into a header store, the stored attempt
 * reasons after the text, and the rewind to the first header line.
 *
 * Functions: quc_rtxt/qu_rtxt/quci_rtxt, quc_rtxtp/quci_rtxtp, quc_hugertxt/qu_hugertxt,
 * quc_rptr, quc_rreason/qu_rreason, quc_rheader/qu_rheader, quc_rbtxt/qu_rbtxt/quci_rbtxt,
 * build_skip, boyer_moore; orve::qu_skip_recipients.
 *
 * Status: the line readers 9 with a line, 139 at the end of the text (reply record 139 "end of
 * message found"); a file that ends before its closing separator gives the damage line and 9
 * once (reply 139 "end of message forced"), then 139. quc_rptr 9, 201 (not a mapped LF file,
 * or the short separator: length 0, nothing moved), 202 (no closing separator: the whole rest).
 * quc_rreason 9, 139 no further reason, 201 before the end of the text or on flow-through.
 * quc_rbtxt 9, 201 a stream file without a separator line ("inconsistent message file").
 *
 * Text lines: with the five-byte short separator a line that begins with 0x02 has that byte
 * removed and never ends the text. quc_rtxt appends LF (a 1024-character line has its last
 * character replaced); quc_hugertxt does the same at 4096; the pointer form appends nothing.
 * Every line taken (the closing separator too, the damage line not) is counted in qu_log_size
 * as its length + 2, carried into blocks once the bytes exceed a block size of 2 or more.
 *
 * Traps: the pointer form returns pointers into the mapping or into qu_line_buffer, valid
 * until the next read. The span search pattern is CR LF and the whole separator (up to 258
 * bytes), kept in a buffer of its own so that a long separator is never cut.
 */
#include "queue/qu_reader.h"

#include "config/master.h"
#include "core/vstring.h"
#include "submit/msgtext.h"
#include "syntax/header_read.h"
#include "syntax/headerstruct.h"

#include <array>
#include <cstring>

using orve::qu_trace;

namespace {

constexpr char DAMAGE_LINE[] = "****** MESSAGE DAMAGED IN TRANSIT ******\n";
constexpr char TEXT_FORCED[] = "end of message forced";
constexpr char TEXT_FOUND[] = "end of message found";
constexpr char TEXT_INCONSISTENT[] = "inconsistent message file";
constexpr char TEXT_INCONSISTENT_DEFAULT[] = "Inconsistent message file";
// A text line that begins with this byte under the short separator is escaped.
constexpr unsigned char TEXT_ESCAPE = 0x02;
// Bytes of a separator line: 0x01, then a second byte below 0x03.
constexpr unsigned char BOUNDARY_LEAD = 0x01;
constexpr unsigned char BOUNDARY_SECOND_LIMIT = 0x03;
constexpr unsigned char SHORT_BOUNDARY_BYTE = 0x01;
// Each line counts its line end too.
constexpr int32_t LINE_END_BYTES = 2;
constexpr int32_t MESSAGE_ID_MAX = 256;
// CR LF and the longest separator.
constexpr size_t SPAN_PATTERN_MAX = 2 + vstring::capacity;

void reply(qu_context *c, rp_replyval v, const char *text) {
    quc_wrply(c, v, text, static_cast<int32_t>(std::strlen(text)), 0, 0);
}

void count_line(qu_context *c, int32_t length) {
    mm_size_record &s = c->qu_log_size;
    s.bytes += length + LINE_END_BYTES;
    const int32_t block = mm_master_table != nullptr ? mm_master_table->block_size : 0;
    if (block >= 2 && s.bytes > block) {
        s.blocks += s.bytes / block;
        s.bytes %= block;
    }
    s.lines++;
}

bool short_boundary(const qu_context *c) {
    return c->qu_message_boundary_string.length == QU_SHORT_BOUNDARY_LEN;
}

bool is_boundary(const qu_context *c, const char *p, int32_t n) {
    const vstring &b = c->qu_message_boundary_string;
    return n == b.length && std::memcmp(p, b.body, static_cast<size_t>(n)) == 0;
}

bool next_line(qu_context *c, bigvstring *line) { return quc_bigread_line(c, line); }
bool next_line(qu_context *c, hugevstring *line) { return quc_hugeread_line(c, line); }

void set_short_boundary(qu_context *c) {
    vstring &b = c->qu_message_boundary_string;
    std::memset(b.body, SHORT_BOUNDARY_BYTE, QU_SHORT_BOUNDARY_LEN);
    b.length = QU_SHORT_BOUNDARY_LEN;
    c->qu_reason_boundary_string = b;
}

// The copying text reader at capacity C (1024 or 4096).
template <int C> rp_replyval read_text(qu_context *c, orve_counted_string<C> *line) {
    if (c->qu_flowthru_context != nullptr) {
        // Stored lines come as they are: no LF, no separator.
        const rp_replyval r = mmc_read_line(c->qu_flowthru_context, &c->qu_line_buffer);
        if (r == RP_OK) {
            orve::cs_set(line, c->qu_line_buffer.body, c->qu_line_buffer.length);
            count_line(c, line->length);
        }
        return r;
    }
    orve::qu_skip_recipients(c);
    if (c->qu_eof_flag) return QU_END_OF_DATA;
    if (!next_line(c, line)) {
        qu_trace("  Hit premature real EOF, treat as EOM.\n");
        orve::cs_sets(line, DAMAGE_LINE);
        c->qu_eof_flag = true;
        reply(c, QU_END_OF_DATA, TEXT_FORCED);
        return RP_OK;
    }
    bool escaped = false;
    if (short_boundary(c) && line->length >= 2 &&
        static_cast<unsigned char>(line->body[0]) == TEXT_ESCAPE) {
        std::memmove(line->body, line->body + 1, static_cast<size_t>(line->length - 1));
        line->length--;
        escaped = true;
    }
    count_line(c, line->length);
    if (!escaped && is_boundary(c, line->body, line->length)) {
        qu_trace("  End of message found.\n");
        c->qu_eof_flag = true;
        reply(c, QU_END_OF_DATA, TEXT_FOUND);
        return QU_END_OF_DATA;
    }
    line->length = line->length + 1 < C ? line->length + 1 : C;
    line->body[line->length - 1] = '\n';
    return RP_OK;
}

} // namespace

namespace orve {

void qu_skip_recipients(qu_context *c) {
    if (c->qu_message_boundary_string.length > 0) return;
    qu_trace("  Boundary not seen yet; need to locate.\n");
    vstring orig{}, addr{};
    while (quc_radr(c, &orig, &addr) < QU_NONE_SELECTED) {
    }
}

// Without the mark, the header reader would take each piece for a line of its own, and a piece
// that is no field would end the header there.
rp_replyval qu_rheader_line(void *context, bigvstring *line) {
    auto *c = static_cast<qu_context *>(context);
    c->qu_line_goes_on = false; // only the stream reader sets it
    const rp_replyval r = read_text(c, line);
    if (r != RP_OK || !c->qu_line_goes_on || c->qu_eof_flag) return r;
    if (line->length > 0 && line->body[line->length - 1] == '\n') line->length--;
    return HE_RP_LINE_CONTINUES;
}

} // namespace orve

rp_replyval quc_rtxt(qu_context *context, bigvstring *line) { return read_text(context, line); }
rp_replyval qu_rtxt(bigvstring *line) {
    if (qu_context_default == nullptr) return QU_FAILURE;
    return read_text(qu_context_default, line);
}
rp_replyval quci_rtxt(void *context, bigvstring *line) {
    return read_text(static_cast<qu_context *>(context), line);
}

rp_replyval quc_hugertxt(qu_context *context, hugevstring *line) { return read_text(context, line); }
rp_replyval qu_hugertxt(hugevstring *line) {
    if (qu_context_default == nullptr) return QU_FAILURE;
    return read_text(qu_context_default, line);
}

rp_replyval quc_rtxtp(qu_context *c, const char **strp, int32_t *lenp) {
    if (c->qu_flowthru_context != nullptr) {
        const rp_replyval r = mmc_read_line(c->qu_flowthru_context, &c->qu_line_buffer);
        if (r == RP_OK) {
            *strp = c->qu_line_buffer.body;
            *lenp = c->qu_line_buffer.length;
            count_line(c, *lenp);
        }
        return r;
    }
    orve::qu_skip_recipients(c);
    if (c->qu_eof_flag) return QU_END_OF_DATA;
    const char *p = nullptr;
    int32_t n = 0;
    if (!quc_bigread_linep(c, &p, &n)) {
        qu_trace("  Hit premature real EOF, treat as EOM.\n");
        orve::cs_sets(&c->qu_line_buffer, DAMAGE_LINE);
        *strp = c->qu_line_buffer.body;
        *lenp = c->qu_line_buffer.length;
        c->qu_eof_flag = true;
        reply(c, QU_END_OF_DATA, TEXT_FORCED);
        return RP_OK;
    }
    bool escaped = false;
    if (short_boundary(c) && n >= 2 && static_cast<unsigned char>(p[0]) == TEXT_ESCAPE) {
        p++;
        n--;
        escaped = true;
    }
    count_line(c, n);
    if (!escaped && is_boundary(c, p, n)) {
        qu_trace("  End of message found.\n");
        c->qu_eof_flag = true;
        reply(c, QU_END_OF_DATA, TEXT_FOUND);
        return QU_END_OF_DATA;
    }
    *strp = p;
    *lenp = n;
    return RP_OK;
}

rp_replyval quci_rtxtp(void *context, const char **strp, int32_t *lenp) {
    return quc_rtxtp(static_cast<qu_context *>(context), strp, lenp);
}

void build_skip(int32_t *skip, const char *substr, int32_t M) {
    for (int32_t i = 0; i < QU_SKIP_ENTRIES; i++) skip[i] = M;
    for (int32_t j = 0; j < M; j++) skip[static_cast<unsigned char>(substr[j])] = M - 1 - j;
}

// Right-to-left comparison with the bad-character rule. Positions are offsets into the text,
// so that a match at its very start never forms a pointer before it.
const char *boyer_moore(const char *str, int32_t strlen, const char *substr, int32_t substrlen,
                        const int32_t *skip) {
    const int32_t M = substrlen;
    if (M <= 0) return str;
    if (strlen < M) return nullptr;
    int64_t p = M - 1;
    int32_t j = M - 1;
    while (j >= 0 && p < strlen) {
        const auto byte = static_cast<unsigned char>(str[p]);
        if (byte == static_cast<unsigned char>(substr[j])) {
            p--;
            j--;
        } else {
            const int32_t s = skip[byte];
            p += M - j > s ? M - j + 1 : s;
            j = M - 1;
        }
    }
    if (p >= strlen) return nullptr;
    return str + (p + 1);
}

rp_replyval quc_rptr(qu_context *c, const char **message_ptr, int32_t *message_length) {
    if (c->qu_file_start == nullptr && c->qu_msgfile == nullptr &&
        c->qu_flowthru_context == nullptr) {
        // No message open (it was ended, handed back or deferred): nothing to point into.
        if (message_ptr != nullptr) *message_ptr = nullptr;
        if (message_length != nullptr) *message_length = 0;
        return QU_NO_BOUNDARY;
    }
    orve::qu_skip_recipients(c);
    if (message_ptr != nullptr) *message_ptr = c->qu_char_ptr;
    if (c->qu_eof_flag) {
        if (message_length != nullptr) *message_length = 0;
        return RP_OK;
    }
    if (c->qu_file_type != qu_type_mapped_lf || short_boundary(c)) {
        qu_trace("  Nonstandard file format requires file I/O.\n");
        if (message_length != nullptr) *message_length = 0;
        return QU_FAILURE;
    }
    std::array<char, SPAN_PATTERN_MAX> pattern{};
    const vstring &b = c->qu_message_boundary_string;
    pattern[0] = '\r';
    pattern[1] = '\n';
    std::memcpy(pattern.data() + 2, b.body, static_cast<size_t>(b.length));
    const int32_t M = b.length + 2;
    std::array<int32_t, QU_SKIP_ENTRIES> skip{};
    build_skip(skip.data(), pattern.data(), M);
    const char *from = c->qu_char_ptr;
    const int32_t rest = c->qu_file_length - c->qu_position;
    const char *m = rest > 0 ? boyer_moore(from, rest, pattern.data(), M, skip.data()) : nullptr;
    c->qu_eof_flag = true;
    if (m == nullptr) {
        if (message_length != nullptr) *message_length = rest > 0 ? rest : 0;
        c->qu_char_ptr = c->qu_file_start + c->qu_file_length;
        c->qu_position = c->qu_file_length;
        return QU_NO_BOUNDARY;
    }
    if (message_length != nullptr) *message_length = static_cast<int32_t>(m + 2 - from);
    // Past the separator line and its CR LF; a file that ends on the separator itself stops
    // at its end.
    int64_t at = (m - c->qu_file_start) + M + 2;
    if (at > c->qu_file_length) at = c->qu_file_length;
    c->qu_position = static_cast<int32_t>(at);
    c->qu_char_ptr = c->qu_file_start + at;
    return RP_OK;
}

rp_replyval quc_rreason(qu_context *c, vstring *when, bigvstring *why) {
    if (c->qu_flowthru_context != nullptr || !c->qu_eof_flag) return QU_FAILURE;
    if (!quc_read_line(c, when)) return QU_END_OF_DATA;
    why->length = 0;
    const vstring &rb = c->qu_reason_boundary_string;
    bigvstring line{};
    while (quc_bigread_line(c, &line)) {
        if (line.length == rb.length &&
            std::memcmp(line.body, rb.body, static_cast<size_t>(rb.length)) == 0)
            break;
        if (line.length < 1) continue;
        orve::cs_append(why, line.body, line.length);
        orve::cs_catchar(why, '\n');
    }
    return when->length > 0 ? RP_OK : QU_FAILURE;
}

rp_replyval qu_rreason(vstring *when, bigvstring *why) {
    if (qu_context_default == nullptr) return QU_FAILURE;
    return quc_rreason(qu_context_default, when, why);
}

rp_replyval quc_rheader(qu_context *c, he_header header) {
    static const he_header_read_options no_options{};
    const he_header_read_options *options =
        c->qu_log_chanptr != nullptr ? &c->qu_log_chanptr->header_read_options : &no_options;
    const rp_replyval r = he_read_legal_header(header, c, orve::qu_rheader_line, options);
    if (r != RP_OK) return r;
    if (c->qu_message_id.length <= 0) {
        const he_line_buffer *l = header[he_message_id];
        if (l == nullptr) l = header[he_resent_message_id];
        if (l != nullptr && l->ltext.length > 0)
            orve::cs_set(&c->qu_message_id, l->ltext.body,
                         l->ltext.length < MESSAGE_ID_MAX ? l->ltext.length : MESSAGE_ID_MAX);
    }
    c->qu_sensitivity = he_get_sensitivity(header);
    return r;
}

rp_replyval qu_rheader(he_header header) {
    if (qu_context_default == nullptr) return QU_FAILURE;
    return quc_rheader(qu_context_default, header);
}

namespace {

rp_replyval rewind_text(qu_context *c, const char *inconsistent) {
    c->qu_log_size = mm_size_record{};
    if (c->qu_flowthru_context != nullptr) return mmc_reset_line(c->qu_flowthru_context);
    if (c->qu_file_start == nullptr && c->qu_msgfile == nullptr) {
        c->qu_eof_flag = true; // no message open: there is no text to go back to
        return QU_END_OF_DATA;
    }
    orve::qu_skip_recipients(c);
    if (c->qu_message_boundary_string.length <= 0) set_short_boundary(c);
    if (c->qu_entry_info.filename.length <= 0) {
        // The recipient list ran into the end of the file, which is deleted with its mapping:
        // there is no text to go back to.
        qu_trace("  File inconsistent - no boundary.\n");
        c->qu_eof_flag = true;
        reply(c, QU_FAILURE, inconsistent);
        return QU_FAILURE;
    }
    if (c->qu_file_type != qu_type_stream) {
        c->qu_char_ptr = c->qu_text_start;
        c->qu_position = c->qu_text_position;
        c->qu_eof_flag = false;
        return RP_OK;
    }
    os_reset_file(c->qu_msgfile);
    bigvstring line{};
    while (quc_bigread_line(c, &line)) {
        if (line.length >= 2 && static_cast<unsigned char>(line.body[0]) == BOUNDARY_LEAD &&
            static_cast<unsigned char>(line.body[1]) < BOUNDARY_SECOND_LIMIT) {
            c->qu_eof_flag = false;
            return RP_OK;
        }
    }
    qu_trace("  File inconsistent - no boundary.\n");
    c->qu_eof_flag = true;
    reply(c, QU_FAILURE, inconsistent);
    return QU_FAILURE;
}

} // namespace

rp_replyval quc_rbtxt(qu_context *context) { return rewind_text(context, TEXT_INCONSISTENT); }
rp_replyval qu_rbtxt() {
    if (qu_context_default == nullptr) return QU_FAILURE;
    return rewind_text(qu_context_default, TEXT_INCONSISTENT_DEFAULT);
}
rp_replyval quci_rbtxt(void *context) {
    return rewind_text(static_cast<qu_context *>(context), TEXT_INCONSISTENT);
}
