/* header_output.h - writing a header store as text lines: canonical order, trimming by a header
 * options record, label alignment and folding of long values.
 *
 * One engine writes every form; the wrappers choose where finished lines go:
 *   he_write_aligned_header   each line to the caller's line writer.
 *   he_write_trimmed_header   each line as a bigvstringl node appended to the caller's chain
 *                             (which the caller then owns).
 *   he_write_decoded_header   for people: RFC 2047 words decoded, emphasis strings around the
 *                             labels and values of types whose emphasis bits are set; with
 *                             html_escape the text's &, < and > are written as entities first.
 *   he_header_trimmed_to_ps   PostScript drawing commands, at most `page_length` lines.
 *   he_header_to_md           feeds every line's first 1024 characters to a digest, type by
 *                             type: 9 for an empty header, 32 otherwise.
 * Each output line ends in a line feed and never holds more than 998 characters before it.
 * Lines handed to a writer are the engine's; a writer copies what it keeps.
 *
 * Status: 9, or the first reply value of a line writer whose low byte is 128 or more; output
 * stops there and lines already handed over stay written. The engine writes only `loffs` and
 * `lsize` of the lines it writes and never changes the header's lists.
 */
#ifndef ORVE_SYNTAX_HEADER_OUTPUT_H
#define ORVE_SYNTAX_HEADER_OUTPUT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

#include "auth/digest.h"
#include "core/reply.h"
#include "syntax/header_options.h"
#include "syntax/header_read.h"
#include "syntax/header_store.h"

// The caller's line writer: one finished line (line feed included).
typedef rp_replyval (*he_line_writer)(void *hcontext1, const bigvstring *line);

// Longest output line before its line feed (RFC 5322).
constexpr int32_t HE_OUTPUT_LINE_MAX = 998;
// Replies of he_header_to_md.
constexpr rp_replyval HE_MD_EMPTY = 9;
constexpr rp_replyval HE_MD_FED = 32;

ORVE_API rp_replyval he_write_aligned_header(he_header first, int32_t line_length,
                                             int32_t line_increment, int32_t label_alignment,
                                             const he_header_options *he_options,
                                             const he_header_read_options *read_options,
                                             void *hcontext1, he_line_writer he_write_line);
ORVE_API rp_replyval he_write_trimmed_header(he_header first, int32_t line_length,
                                             int32_t line_increment, int32_t label_alignment,
                                             const he_header_options *he_options,
                                             bigvstringl **current_first,
                                             bigvstringl **current_last);
namespace orve {
// he_write_aligned_header and he_write_trimmed_header, except that a field whose text is still
// what a header reader stored goes with the lines it came with (header_kept.h) where the
// options write it plainly: the queue file of a relayed message and the SMTP client's copy of
// a queued header. Other fields are folded as those write them.
ORVE_API rp_replyval he_write_kept_header(he_header first, int32_t line_length, int32_t line_increment,
                                          int32_t label_alignment, const he_header_options *he_options,
                                          const he_header_read_options *read_options, void *hcontext1,
                                          he_line_writer he_write_line);
ORVE_API rp_replyval he_write_kept_trimmed_header(he_header first, int32_t line_length,
                                                  int32_t line_increment, int32_t label_alignment,
                                                  const he_header_options *he_options,
                                                  bigvstringl **current_first,
                                                  bigvstringl **current_last);
} // namespace orve
ORVE_API rp_replyval he_write_decoded_header(
    he_header first, int32_t line_length, const he_header_options *he_options,
    const vstring *bold_on, const vstring *bold_off, const vstring *underline_on,
    const vstring *underline_off, const vstring *reverse_on, const vstring *reverse_off,
    const vstring *charset_name_1, const vstring *charset_name_2, void *hcontext1,
    he_line_writer he_write_line, bool html_escape = false);
ORVE_API rp_replyval he_header_trimmed_to_ps(he_header first, const he_header_options *he_options,
                                             const double *size, const double *spacing,
                                             const double *x, double *y, int32_t line_length,
                                             int32_t page_length, void *hcontext1,
                                             he_line_writer ps_write_line);
ORVE_API rp_replyval he_header_to_md(he_header header, md_type *md);

#endif
