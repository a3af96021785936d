/* line_internal.h - what the modules of the line conversion engine share: the non-local exit
 * of a service failure, header helpers, the sink's inner entries, the services and planning.
 *
 * A service failure throws line_exit{201} from inside the state machine; da_line_convert
 * catches it, sets the state to da_line_eof and returns the status. Nothing else throws it
 * and it never leaves the engine.
 */
#ifndef ORVE_MIME_LINE_INTERNAL_H
#define ORVE_MIME_LINE_INTERNAL_H

#include "mime/line_convert.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace orve::line {

struct line_exit {
    int32_t status;
};

inline bool failed(int32_t v) {
    return (v & 0xFF) >= 128;
}

void trace(const da_line_context *lc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A service other than the base record is active.
inline bool service_active(const da_line_context *lc) {
    return lc->service_first != lc->service_last;
}

inline bool innermost_service_on_level(const da_line_context *lc, const da_level *level) {
    return service_active(lc) && lc->service_first->level == level;
}
inline bool is_message_kind_part(da_part p) {
    return p == da_part_message || p == da_part_digest;
}

// Queue a text line (LF added by the sink).
void put_text(da_line_context *lc, std::string_view text);
// Write a header store into the innermost sink; the writer's status.
int32_t write_header(da_line_context *lc, he_line_buffer **h);
// Header field helpers.
void set_field(he_line_buffer **h, he_line_types t, std::string_view text);
void add_field(he_line_buffer **h, he_line_types t, std::string_view text);
void set_content_type(da_line_context *lc, he_line_buffer **h, vstring *ctype, vstring *csubtype,
                      const option *params);
void set_disposition(da_line_context *lc, he_line_buffer **h, vstring *disp, const option *params);
void set_encoding(he_line_buffer **h, content_encodings e);
// On a road that takes only 7-bit data (eightbit seven_only), the fields of the header that
// still hold 8-bit bytes are rewritten: parameters in RFC 2231 form, display names, comments
// and text fields in RFC 2047 words (line_seven_bit.cpp). Elsewhere nothing changes.
void seven_bit_header(da_line_context *lc, he_line_buffer **h);
// Moves the content fields of `from` (Content-Type, -Transfer-Encoding, -Description,
// -Language, -Annotation, -Comments, and -Disposition when `with_disposition`) into `to`,
// after removing `to`'s own.
void move_content_fields(he_line_buffer **from, he_line_buffer **to, bool with_disposition);
// A new boundary: an MD4 boundary over `init` and the header's lines. The digest starts from
// a fixed text per kind of boundary and takes the level's own header lines, so the same part
// always gets the same boundary (the output is reproducible) while the levels of one message
// and the two kinds get different ones: CONTAINER_BOUNDARY_SEED for a multipart the engine
// writes anew, RELABEL_BOUNDARY_SEED for a part relabelled into a multipart (appledouble or
// header-set).
inline constexpr const char *CONTAINER_BOUNDARY_SEED = "DA_LINE_CONVERT1";
inline constexpr const char *RELABEL_BOUNDARY_SEED = "DA_LINE_CONVERT2";
void make_boundary(he_line_buffer **h, const char *init, vstring *out);
// A fresh, empty header store (malloc'ed: the walk frees it).
he_line_buffer **new_store();
void free_store(he_line_buffer **h);

// Sink of the innermost service: the pending list (type 0, the base) or its open file.
void sink_append(da_line_context *lc, const bigvstring *line);
// The writers (line_sink.cpp).
void da_line_to_encode(void *icontext, bigvstring *line, bool eol);
void da_line_to_entran(void *icontext, bigvstring *line, bool eol);
void da_decode_to_pending_proc(void *icontext, bigvstring *line, bool eol);
void da_detran_to_pending_proc(void *icontext, bigvstring *line, bool eol);
void da_line_to_enmode(void *icontext, bigvstring *line, bool eol);
void da_demode_to_pending_proc(void *icontext, bigvstring *line, bool eol);
int32_t da_write_mode(void *icontext, bigvstring *out, int32_t out_stream, bool out_last,
                      vstring *reason);
int32_t da_write_mode_pending(void *icontext, bigvstring *out, int32_t out_stream, bool out_last,
                              vstring *reason);
// The Macintosh label of the current mode conversion ("type/subtype; params").
std::string mac_label(da_line_context *lc);

// Services (line_sink.cpp).
void new_service(da_line_context *lc, he_line_buffer ***header_final, bool write_outer);
void flush_service(da_line_context *lc);
bool dispose_service(da_line_context *lc);
void release_services(da_line_context *lc);

// Planning of a leaf part (line_plan.cpp): returns true with *rv when the state machine must
// return (96 or a header write failure), false to go on.
bool plan_part(da_line_context *lc, bool part_start, int32_t *rv);
// The RFC 1154 summary of formats 1 and 2 (line_convert.cpp).
void rfc1154_summary(da_line_context *lc, he_line_buffer **h, bool wrapper);
// The name an unnamed attachment j (1-based) takes in the Microsoft Mail form.
std::string unnamed_attachment(int32_t j);

} // namespace orve::line

#endif
