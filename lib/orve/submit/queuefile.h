/* queuefile.h - the queue-file writer: buffered line output, creation of uniquely named queue
 * files, and the envelope lines of one queue copy.
 *
 * Line writer (outputs 0..2 of a context; 2 is the queue file; one descriptor per context):
 *   mmc_open_line     creates "<resolved mm_filename>.TMP" (O_CREAT|O_EXCL|O_NOFOLLOW, 0600);
 *                     the queue file only takes its final name when it is closed, so a crash
 *                     leaves a ".TMP" name that the queue scan never reports.
 *   mmc_write_line    appends one line (content cut at MM_LINE_MAX, CR LF added) to the
 *                     buffer; one write() per full buffer.
 *   mmc_flush_line    writes what the buffer holds.
 *   mmc_close_line    flush, data sync (when os_environment.mm_fsync), checked close, rename
 *                     to the final name without replacing (a fresh unique string on EEXIST),
 *                     directory sync (when mm_fsync). Any failure removes the ".TMP" file and
 *                     sets mm_output_error (errno in mm_local_reply.os_val1).
 *   mmc_delete_line   closes and removes the ".TMP" file.
 * mmc_create_message: up to MM_CREATE_TRIES names from os_create_filename, then the operator
 *   message "MSGFILEFAIL, ..." and false.
 * Envelope writers: mmc_message_envelope_begin (message level and the return-address line),
 *   mmc_message_envelope_recipient (one recipient, with its enqueue log entry; its details
 *   through mm_log_entry_details, which the bitbucket entries share). CR, LF and NUL inside a value are written
 *   as blanks, so that a value can never start a tag line or an address line of its own.
 *
 * OS seam: mm_set_queue_io replaces the system calls (tests inject failures and record order).
 * The reverse mapping of the return address is mmc_reverse_address (no REVERSE_URL lookup, no
 * capture); mm_set_reverse_address_routine is a test seam that puts another in its place.
 */
#ifndef ORVE_SUBMIT_QUEUEFILE_H
#define ORVE_SUBMIT_QUEUEFILE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>
#include <sys/types.h>

#include "config/context.h"

// Content bytes of one queue-file line before its CR LF.
constexpr int32_t MM_LINE_MAX = 1022;
// Tries of mmc_create_message before it gives up.
constexpr int32_t MM_CREATE_TRIES = 26;
// Smallest output buffer: the longest line with its CR LF.
constexpr int32_t MM_MIN_BUFFER_SIZE = MM_LINE_MAX + 2;
// Buffer room when no configuration is loaded.
constexpr int32_t MM_DEFAULT_BUFFER_SIZE = 32768;
// Suffix of a queue file while it is written.
constexpr char MM_TMP_SUFFIX[] = ".TMP";
// Kind code added for a held copy.
constexpr int32_t MM_HELD_KIND = 256;
// Delivery-receipt value a copy's first recipient is compared with.
constexpr int32_t MM_DEFAULT_DELIVERY_RECEIPT = 276;
// Bit of a channel's localbehavior: strip a leading source route.
constexpr int32_t MM_LOCALBEHAVIOR_STRIP_ROUTE = 64;
// Bit of a channel's localbehavior: an address without a domain is a local user of the
// channel's official host.
constexpr int32_t MM_LOCALBEHAVIOR_LOCAL_HOST = 1;
// Original address line ("f;" + text) is cut at this many characters.
constexpr int32_t MM_ORIGINAL_LINE_MAX = 256;

// System calls of the writer. Each returns what the system call returns (-1 and errno on
// failure); sync_dir syncs the directory holding `path`.
struct mm_queue_io {
    int (*open)(const char *path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void *buf, size_t len);
    int (*datasync)(int fd);
    int (*close)(int fd);
    int (*rename_noreplace)(const char *from, const char *to);
    int (*unlink)(const char *path);
    int (*sync_dir)(const char *path);
};

// Installs `io` (nil: the system calls); returns the previous set.
ORVE_API const mm_queue_io *mm_set_queue_io(const mm_queue_io *io);
ORVE_API const mm_queue_io *mm_default_queue_io();

// Reverse mapping of a return address, in place. Test seam: installs `r` (nil: the default,
// mmc_reverse_address) and returns the routine in use before.
using mm_reverse_address_routine = void (*)(mm_context *context, vstring *address);
ORVE_API mm_reverse_address_routine mm_set_reverse_address_routine(mm_reverse_address_routine r);

ORVE_API bool mmc_open_line(mm_context *context, int32_t j, int32_t block_estimate,
                            int32_t *errno1, int32_t *errno2);
ORVE_API void mmc_write_line(mm_context *context, int32_t j, char *line_body, int32_t line_length);
ORVE_API rp_replyval mmci_write_line(void *icontext, bigvstring *line);
ORVE_API void mmc_flush_line(mm_context *context, int32_t j);
ORVE_API void mmc_close_line(mm_context *context, int32_t j);
ORVE_API void mmc_delete_line(mm_context *context, int32_t j);
ORVE_API bool mmc_create_message(mm_context *context, mm_channel *chan, int32_t held,
                                 int32_t block_estimate, int32_t *subdir, int32_t *errno1,
                                 int32_t *errno2);
// The return address of a copy whose first recipient is `ptr` (its envelope_from override
// without a mode marker, or any override when the message has no return address; else the
// message's) into mm_mapped_return_address, not yet reverse-mapped; returns the envelope
// identifier that goes with it, nil when none.
ORVE_API const vstring *mmc_first_return_address(mm_context *context, mm_address *ptr);
// Applies the reverse mapping to `address` in place.
ORVE_API void mmc_reverse_return_address(mm_context *context, vstring *address);
ORVE_API void mmc_message_envelope_begin(mm_context *context, mm_address *ptr);
ORVE_API void mmc_message_envelope_recipient(mm_context *context, mm_address *ptr,
                                             int32_t *previous_delivery_receipt,
                                             int32_t *previous_delivery_flags,
                                             vstringl *previous_addflag, vstring *current_address,
                                             vstring *current_to, vstring *current_orig_to,
                                             vstring *current_inter);
// Fills a recipient's pending log entry from its address record: filter, diagnostic (the
// context's, when set), intermediate and initial forms, delivery receipts. Nil entry: nothing.
ORVE_API void mm_log_entry_details(mm_context *context, log_entry_type *entry,
                                   const mm_address *ptr);
ORVE_API int32_t mm_receipt_compare(int32_t one, int32_t two, int32_t msg, bool notaryseparate);

// One tag line (tag, then the value with CR, LF and NUL as blanks, cut at 1024) to file 2.
void mmc_write_tag_line(mm_context *context, const char *tag, const char *value, int32_t length);

// Frees the output buffers of a context (for the context's end).
void mm_free_block_buffers(mm_context *context);

#endif
