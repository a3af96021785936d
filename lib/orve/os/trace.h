/* trace.h - trace lines on the diagnostic stream, and byte dumps in rows.
 *
 * debug_write_line(fmt, ...): "HH:MM:SS.cc: " (local time of day) and the text formatted with
 * vstrprintf, cut at 1023 characters, to os_output_file(). No lock, no line end added: the
 * stamp and the text are two writes, so lines of concurrent threads may interleave.
 * debug_vwrite_text(fmt, ap): the same for a text that carries its own line feed: formatted in
 * full first, and when it is cut at 1023 characters its last one becomes the line feed, so a
 * long trace line never runs into the next.
 * debug_write_bigvstring: the stamp when `dodate`, the text, a line feed.
 *
 * Dumps (bigdump_string, hugedump_string, segdump_string): a header line and an empty line
 * when count >= 0 (indent = count >> 16, block number = count & 0xffff), no header when
 * count < 0 (indent = -1 - count); then one row per 16 bytes:
 *   indent, columns by flags % 4 (0 bytes in hex, right to left; 1 octal words; 2 decimal
 *   words; 3 none), a blank, 16 characters ('.' for bytes outside 32..126), two blanks, the
 *   row offset in at least 4 hex digits.
 * Rows are built in a bigvstring (cut at 1024) and handed to output_line; a result of 128 or
 * more stops the dump and is returned, else the result is 9 (RP_OK).
 * bigdump_string clears st's body past its length (up to 1024) before dumping.
 */
#ifndef ORVE_CORE_TRACE_H
#define ORVE_CORE_TRACE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdarg>

// Longest trace text written by one debug_write_line.
constexpr int DEBUG_LINE_MAX = 1023;

using dump_line_routine = int32_t (*)(void *context1, bigvstring *line);

ORVE_API void debug_write_line(const char *fmt, ...);
ORVE_API void debug_vwrite_line(const char *fmt, va_list ap);
ORVE_API void debug_vwrite_text(const char *fmt, va_list ap);
ORVE_API void debug_write_bigvstring(const bigvstring *bst, int32_t dodate);
ORVE_API void debug_output_image_info();

ORVE_API int32_t bigdump_string(bigvstring *st, int32_t count, int32_t flags, void *context1,
                                dump_line_routine output_line);
ORVE_API int32_t hugedump_string(const hugevstring *st, int32_t count, int32_t flags,
                                 void *context1, dump_line_routine output_line);
ORVE_API int32_t segdump_string(const char *st_ptr, int32_t st_length, int32_t count, int32_t flags,
                                void *context1, dump_line_routine output_line);

#endif
