/* smtp_io.h - SMTP line output in packets, line input cut from packets, and the transport
 * routines (the caller's callbacks and the library's defaults over the socket layer).
 *
 * Writes (smtp_write: lines of up to 254 characters; big_smtp_write: up to 1022):
 *   buffered mode (smtp_max_local_packet_size >= 1): CR LF is appended to the caller's line,
 *   the line joins the packet in write_buffer; a full packet leaves with flush false, and a
 *   flush type other than no_flush sends the rest with flush true. command_no_flush sends the
 *   rest too when part of the line had to leave already. Unbuffered mode: one call per line
 *   without line end (command lines split at smtp_cont_position, pieces but the last ending
 *   in smtp_cont_out_char). write_done is set whenever the write routine was called. After a
 *   failed send later sends are skipped, the bookkeeping completes; the result is the failing
 *   status, the submission context's reply is 201 "Error writing SMTP packet", which also
 *   becomes smtp_disconnect_reason when that is empty. smtp_write sleeps before each send by
 *   a negative mm_protocol_delay (hundredths).
 *
 * Reads (smtp_read into a vstring, big_smtp_read into a bigvstring): the caller's read buffer
 * (a hugevstring, 1-based index; index > length = used up) is refilled with at most
 * smtp_packet_size_limit bytes per read routine call (a limit of 0 or less, or above 4096,
 * reads 4096). Line ends follow smtp_lf_enough / smtp_cr_enough (smtp_set_line_ends): with
 * neither, only CR LF ends a line and bare CR and LF are dropped; a CR whose LF arrives with
 * the next packet is one line end (smtp_waste_lf carries it). NUL bytes are dropped. In
 * status_data mode CR CR LF is one line end. smtp_read keeps 256 characters of a line and
 * answers 32 for a command line when another complete line is already buffered
 * (smtp_line_waiting tells the same after a big_smtp_read).
 * big_smtp_read keeps 998: further characters are dropped with smtp_buffer_overflow = 1,
 * except for data lines on a channel whose smtp_wrap is at least 1, which are cut before a
 * blank run (or after a closing or before an opening bracket or punctuation mark) with the
 * rest kept in smtp_wrap_data for the next read, smtp_buffer_overflow = -1.
 * dotstuffed_data mode (big_smtp_read): the read routine is asked for regular_data; a first
 * '.' of a line is removed; a byte of 128 or above sets the submission context's mm_8bit; a
 * line beginning with '.' clears the value-4 bit of mm_delivery_flags. The end of the text,
 * result length -1, is only a line that is exactly the stuffing dot, that began after a CR LF
 * (or is the first line after a command line) and that ended with CR LF, also when the LF
 * comes with the next packet; any other lone dot comes back as the line "." and the text goes
 * on, so that a bare-LF or bare-CR "end" can never smuggle commands after it. Line ends of
 * other lines keep the channel's mode. The result of big_smtp_read is the status of the last
 * read routine call made for the line, 9 when the line came wholly from the buffer.
 *   A command or status line fails with 137 once the read has lasted longer than its
 *   time-out in all (checked after each refill), so a peer that trickles bytes cannot hold a
 *   session. A read failure stores the index; 137 writes "421 4.4.2 Timeout while waiting for
 *   command." first (not for status_data) and leaves "Timeout after <n> minutes trying to
 *   read SMTP packet"; other failures "Error reading SMTP packet"; the text goes to the reply
 *   (status = the read's, error pair 0) and smtp_disconnect_reason.
 *   Unbuffered mode (smtp_max_local_packet_size < 1): each read routine call is one line.
 *
 * Default transport routines: the transport context is the socket descriptor (an intptr_t in
 * the pointer). smtp_wqx_read: 9 with data, 201 on an error or a socket time-out, 136 after
 * ten reads that gave no data (the peer has closed). smtp_wqx_write: 9 when all was written,
 * else 201. smtp_wqx_close: 9. smtp_wqx_getmx: 9 with the MX hosts in order (an empty list
 * when there are none), 216 no such host, 136 try again, 201 other failures; the list is
 * built fresh into *mxlist (vstringl nodes from the lookaside cache, owned by the caller).
 * Traces with os_environment.debug_tcp; byte dumps at trace_level above 1.
 * Dummies for TURN: smtp_getmx_dummy (empty list, 138), smtp_open_dummy (texts emptied, 9),
 * smtp_close_dummy (9).
 */
#ifndef ORVE_SMTP_SMTP_IO_H
#define ORVE_SMTP_SMTP_IO_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

#include "smtp/smtp_context.h"

// read_type, the transport routine types and the default routines (smtp_wqx_read, _write,
// _close, _getmx) are installed with the engines: <orve/smtp.h>.

enum smtp_flush_type : int32_t {
    no_flush = 0,
    regular_flush = 1,
    status_flush = 2,
    command_flush = 3,
    command_no_flush = 4,
};

// Longest line that one big_smtp_write sends (with CR LF: 1024 bytes).
constexpr int32_t SMTP_BIG_WRITE_MAX = 1022;

ORVE_API int32_t smtp_write(smtp_context *context, vstring *result, smtp_flush_type flush,
                            int32_t debug_write, hugevstring *write_buffer, int32_t timeout,
                            smtp_write_routine write_routine, int32_t *write_done);
ORVE_API int32_t big_smtp_write(smtp_context *context, char *result_body, int32_t *result_length,
                                smtp_flush_type flush, int32_t debug_write,
                                hugevstring *write_buffer, int32_t timeout,
                                smtp_write_routine write_routine, int32_t *write_done);
ORVE_API int32_t smtp_read(smtp_context *context, vstring *result, hugevstring *read_buffer,
                           int32_t *buffer_index, int32_t timeout, read_type what,
                           hugevstring *write_buffer, smtp_read_routine read_routine,
                           smtp_write_routine write_routine);
ORVE_API int32_t big_smtp_read(smtp_context *context, bigvstring *result, hugevstring *read_buffer,
                               int32_t *buffer_index, int32_t timeout, read_type what,
                               hugevstring *write_buffer, smtp_read_routine read_routine,
                               smtp_write_routine write_routine);

ORVE_API bool smtp_line_waiting(const smtp_context *context, const hugevstring *read_buffer,
                                int32_t buffer_index);

// Socket dumps of the calling thread show "********" instead of the bytes while on (an AUTH
// exchange runs); AUTH command lines are always dumped without their response.
ORVE_API void smtp_mask_dumps(bool on);
ORVE_API int32_t smtp_getmx_dummy(const vstring *system, vstringl **mxlist, int32_t domain_mx);
ORVE_API int32_t smtp_open_dummy(void **scontext1, int32_t *ssd, const vstring *system,
                                 const vstring *mailbox, const vstring *from_address,
                                 const vstring *interface_address, int32_t timeout, bigvstring *why,
                                 vstring *transportinfo, vstring *applicationinfo, int32_t idummy,
                                 int32_t port, int32_t max_a);
ORVE_API int32_t smtp_close_dummy(void *scontext);

#endif
