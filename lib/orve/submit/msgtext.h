/* msgtext.h - message text buffering of a submission: lines cut from pieces, the header into
 * the header store, the body into memory chunks that spill to a temporary file, read-back.
 *
 * Functions: mmc_wtxt, mmc_bigwtxt, mmc_charwtxt, mmci_bigwtxt, mmc_wall, mmc_output_line,
 * mmc_output_line_continued, mm_header_past_limits, mm_open_tmpfile, mmc_reset_line,
 * mmc_read_line, mmci_reset_line, mmci_read_line, mmc_get_line, mmc_fixup_header (the end of
 * the header), mm_dispose_text (release of a context's chunks), and the mm_ forms on
 * mm_context_default.
 *
 * Status codes: 9 success; 169 a body line could not be stored (reply record filled); 139 the
 * end of the stored body on read-back.
 *
 * Limits: a stored line holds at most MM_LINE_MAX bytes. No byte is dropped: a longer body line
 * is stored as several lines of at most MM_LINE_MAX bytes; a longer header line reaches the
 * header reader whole, in pieces. NUL and CR vanish. Chunks hold MM_CHUNK_BYTES each. A header
 * past MAX_HEADER_LINES, MAX_HEADER_BLOCKS or the header limit is never ended early: storing
 * stops there and the completion refuses the message.
 *
 * Marks: mm_8bit and mm_esc are noted for each line as it is stored, once it is known to be a
 * header line or a body line, so the first body line's bytes mark the body, not the header.
 */
#ifndef ORVE_SUBMIT_MSGTEXT_H
#define ORVE_SUBMIT_MSGTEXT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/context.h"

constexpr int32_t MM_CHUNK_BYTES = 32768;
// Value-4 bit of mm_delivery_flags, cleared by a line that begins with '.'.
constexpr int32_t MM_DELIVERY_FLAG_DOT = 4;
constexpr rp_replyval MM_STORE_FAILED = 169;
constexpr rp_replyval MM_END_OF_TEXT = 139;

// One memory chunk of stored body lines: each line is its 32-bit length, then its bytes.
struct mm_chunk {
    mm_chunk *next;
    int32_t used;
    char data[MM_CHUNK_BYTES];
};

using mm_read_line_routine = rp_replyval (*)(void *mcontext1, bigvstring *line);

ORVE_API rp_replyval mmc_wtxt(mm_context *context, const vstring *vs);
ORVE_API rp_replyval mmc_bigwtxt(mm_context *context, const bigvstring *vs);
ORVE_API rp_replyval mmc_charwtxt(mm_context *context, const char *Ptr_in, int32_t Ptr_in_len);
ORVE_API rp_replyval mmci_bigwtxt(void *icontext, bigvstring *bvs);
ORVE_API rp_replyval mm_wtxt(const vstring *vs);
ORVE_API rp_replyval mm_bigwtxt(const bigvstring *vs);
ORVE_API rp_replyval mmc_wall(mm_context *context, void *mcontext1, mm_read_line_routine read_line);
ORVE_API rp_replyval mm_wall(void *mcontext1, mm_read_line_routine read_line);
ORVE_API rp_replyval mmc_output_line(mm_context *context, char *line, int32_t len);
// As mmc_output_line for a line that goes on in the next call (a data line that the SMTP reader
// wrapped): in the header the next text joins the same field line; in the body it becomes the
// next stored line.
ORVE_API rp_replyval mmc_output_line_continued(mm_context *context, char *line, int32_t len);
// mmc_output_line or, with `continued`, mmc_output_line_continued for a line whose reader has
// looked for bytes of 128 or above and for ESC already: `eight` 1 when it holds such a byte,
// 0 when it holds none (the text writer takes that for the line's 8-bit mark instead of
// scanning the line again), -1 when the reader could not tell; `esc` the same for ESC.
ORVE_API rp_replyval mmc_output_read_line(mm_context *context, char *line, int32_t len, bool continued,
                                          int32_t eight, int32_t esc);
// True once the header has passed MAX_HEADER_LINES, MAX_HEADER_BLOCKS or the submission's
// header limit: its lines are no longer stored, and the completion refuses the message.
bool mm_header_past_limits(const mm_context *context);
ORVE_API rp_replyval mm_output_line(char *line, int32_t length);
ORVE_API rp_replyval mm_open_tmpfile(mm_context *context);

// Direct storage of body lines (the SMTP server reads each line straight into the chunk):
// mmc_body_slot gives the place of the next record when the header is complete, the body is
// kept in memory and the message is within its limits, else nil (use mmc_output_line). The
// place holds MM_BODY_SLOT_BYTES: a counted line of up to 1024 characters and its two spare
// bytes fits, its length word first. mmc_body_commit then takes the record written there as
// the next body line, with the effects mmc_output_line has for it (filter feed, hash, sizes,
// spill, limits); a record of length below 0 or above MM_LINE_MAX is ignored.
constexpr int32_t MM_BODY_SLOT_BYTES = 1032;
ORVE_API char *mmc_body_slot(mm_context *context);
ORVE_API rp_replyval mmc_body_commit(mm_context *context);
ORVE_API rp_replyval mmc_reset_line(mm_context *context);
ORVE_API rp_replyval mmci_reset_line(void *icontext);
ORVE_API rp_replyval mmc_read_line(mm_context *context, bigvstring *line);
ORVE_API rp_replyval mmci_read_line(void *icontext, bigvstring *line);
ORVE_API rp_replyval mmc_get_line(mm_context *context, const bigvstring **line_ptr);
ORVE_API void mmc_fixup_header(mm_context *context, he_line_buffer **header);

// Returns a text set's chunks to the heap and clears its cursor.
void mm_dispose_chunks(mm_context *context, int32_t set);

#endif
