/* qu_context.h - the dequeue context: one channel's queue walk, the open message file, the
 * read position, the envelope and per-recipient values, the pending log entries and the reply.
 *
 * Modules behind this header:
 *   dequeue.cpp    module start and end (qu_init, qu_end), context creation and end
 *                  (quc_deinit, quc_deinit_one, quc_deinit_two, quc_deend), the reply record
 *                  (quc_wrply) and the line readers of every line source (quc_next_line,
 *                  quc_read_line, quc_bigread_line, quc_hugeread_line, quc_bigread_linep,
 *                  qu_nextchar).
 *   msgopen.cpp    the next message of the walk and the open of one message file with its
 *                  envelope lines (quc_rfile, quc_rinit).
 *   recipients.cpp the recipient reader and the list reader (quc_radr, quc_rlist).
 *   flowthru.cpp   mmc_flowthru_prepare: a completed submission read without a queue file.
 * Every quc_ operation has a qu_ form on the process-wide qu_context_default.
 *
 * Reply values: 9 success, 96/97 a recipient (97 with override lines), 138 nothing selected,
 * 139 end of data, 170 the message file cannot be opened, 201 failure (also an empty or
 * damaged message file, which is then deleted). Failures are recorded in qu_local_reply.
 *
 * Line sources (qu_file_type): 1 mapped, LF ends a line and a CR before it is dropped; 2 mapped,
 * LF, bytes as they are; 3 mapped, CR ends a line; 4 and 5 mapped, a 2-byte length (high byte
 * first / low byte first), the bytes, a pad byte after an odd length; 6 a stream; 7 the stored
 * text of a flow-through submission. 0, -1 and -2 appear only while a file is opened.
 * "Mapped" is the whole file in memory: a small file is read into a copy held with the map
 * handle (os_load_file), a larger one mapped; the readers see no difference.
 * A mapped last line without its line end is never delivered.
 *
 * Limits and traps: a context is zero-filled when created (accessors may read any field before
 * the first open); strings of length -1 are "not given", distinct from empty. Paths handed to
 * quc_rinit must lie in a channel's queue directory under ORVE_QUEUE and hold no "." or ".."
 * component, since an invalid file there is deleted with the MTA's rights: any other path is
 * refused as a file that cannot be opened (170) and nothing is touched. A context belongs to
 * one thread at a time; nothing here locks.
 */
#ifndef ORVE_QUEUE_QU_CONTEXT_H
#define ORVE_QUEUE_QU_CONTEXT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/os_time.h>

#include <cstdint>
#include <cstdio>

#include "config/channel.h"
#include "config/context.h"
#include "core/reply.h"
#include "log/logentry.h"
#include "os/filemap.h"
#include "os/osfile.h"
#include "os/queuecache.h"

// Reply values of the queue reader.
constexpr rp_replyval QU_RECIPIENT = 96;          // a recipient was read
constexpr rp_replyval QU_RECIPIENT_OVERRIDE = 97; // ... with override lines among its tags
constexpr rp_replyval QU_NONE_SELECTED = 138;
constexpr rp_replyval QU_END_OF_DATA = 139;
constexpr rp_replyval QU_CANNOT_OPEN = 170;
constexpr rp_replyval QU_FAILURE = 201;

// Line sources.
enum qu_file_types : int32_t {
    qu_type_not_mapped = -2,
    qu_type_open_failed = -1,
    qu_type_not_found = 0,
    qu_type_mapped_lf = 1,
    qu_type_mapped_lf_raw = 2,
    qu_type_mapped_cr = 3,
    qu_type_counted_high = 4,
    qu_type_counted_low = 5,
    qu_type_stream = 6,
    qu_type_flowthru = 7,
};

constexpr int32_t QU_CHANNEL_LEN = 32;
// Default notification flags of a recipient (bit values 256, 16 and 4).
constexpr int32_t QU_DEFAULT_RECEIPTS = 276;
// Notification-flag bits the reader tests: success notice wanted; first-time deferral notice.
constexpr int32_t QU_RECEIPT_SUCCESS = 8;
constexpr int32_t QU_RECEIPT_FIRST_DEFERRAL = 128;
// Priority of a message whose envelope states none or an unreadable one.
constexpr int32_t QU_DEFAULT_PRIORITY = 3;
// Most files a walk hands out for a channel without a definition.
constexpr int32_t QU_UNLIMITED_FILES = 2147483647;
// Size unit of the block estimate.
constexpr int32_t QU_SIZE_UNIT = 512;
// The name a flow-through message takes instead of a path.
constexpr char QU_FLOWTHRU_NAME[] = "*MM*";
// Capacity of the quota texts kept from a `(` or `)` recipient line.
constexpr int32_t QU_QUOTA_LEN = 40;
// Texts of prefix and suffix lines.
constexpr int32_t QU_AFFIX_LEN = 1022;
// Length of the 5-byte boundary that stands for a bare 2-byte separator line.
constexpr int32_t QU_SHORT_BOUNDARY_LEN = 5;

struct qu_message_queue_entry {
    vstring filename; // full path of the open file; empty when none is open
    vstring username;
    vstring recipient_system;
    vstring qu_dummybs;
    os_deliver_start_time_type creation, expiry, deferred, last_try, next_try, qu_dummyxz;
    char qu_dummydd[6];
    int32_t recipient_count;
    int32_t priority;
    message_information message_info;
};

struct qu_context {
    // File and read position
    vstring qu_filename;
    vstring qu_envelope_id;
    vstring qu_message_boundary_string;
    vstring qu_reason_boundary_string;
    FILE *qu_msgfile;
    os_mmap_handle_t *qu_map_handle;
    bool qu_eof_flag;
    // The last stream line read filled the reader and its line goes on in the next read.
    bool qu_line_goes_on;
    const char *qu_char_ptr;
    const char *qu_file_start;
    const char *qu_text_start;
    int32_t qu_file_type;
    int32_t qu_position;
    int32_t qu_file_length;
    int32_t qu_text_position;

    // Channels (blank-padded)
    ch_chancode qu_source_channel;
    ch_chancode qu_destination_channel;
    ch_chancode qu_log_channel;
    ch_chancode qu_cache_channel;

    // Envelope codes
    int32_t qu_encoding;
    int32_t qu_content_return;
    int32_t qu_submit_type;
    int32_t qu_dummyw;

    // Envelope and recipient strings
    vstring qu_source_system, qu_destination_system, qu_username, qu_envelope_from, qu_reply_to,
        qu_errors_to, qu_warnings_to, qu_comments, qu_rusername, qu_priority, qu_rsensitivity,
        qu_importance, qu_precedence, qu_deferred, qu_source_auth, qu_expiry, qu_list_tag, qu_bcc,
        qu_return_address, qu_message_id, qu_remote_mta, qu_intermediate_address,
        qu_conversion_tag, qu_header_from, qu_header_to, qu_dummyoi, qu_presence,
        qu_autosecretary, qu_actual_deferred, qu_auth_password, qu_addflag, qu_solicit,
        qu_dummypr, qu_dummyas;
    vstring qu_optin[4];
    bigvstring qu_prefix_text, qu_suffix_text;

    // Counts and flags
    int32_t qu_sequence_number, qu_read_receipts, qu_delivery_receipts, qu_sensitivity,
        qu_block_estimate, qu_process_first, qu_retries, qu_delivery_flags, qu_backoff_override,
        qu_dummyi, qu_dummyj, qu_dummym, qu_dummyq;
    shortvstring qu_disk_quota, qu_message_quota;

    // Logging and queue state
    mm_channel *qu_log_chanptr;
    log_entry_type *qu_log_entries;
    vstringl *qu_log_vstrings;
    qu_message_queue_entry qu_entry_info;
    log_misc qu_log_misc;
    mm_size_record qu_log_size;
    bool qu_logging;
    bool qu_dummyz, qu_dummyy;
    int32_t qu_handle_notary;
    os_queue_cache_context *qu_cache_context;
    bigvstring qu_line_buffer;
    os_system_time qu_start_time;
    rp_bufstruct qu_local_reply;
    mm_context *qu_flowthru_context;
    mm_address *qu_flowthru_address;
    os_rab *qu_rab;
    mm_deliver_by_record qu_deliver_by;
    int32_t qu_dummyqz;
};

// Module state.
ORVE_API extern qu_context *qu_context_default;
ORVE_API extern bool qu_debug;
ORVE_API extern int32_t qu_message_save_mapping;
ORVE_API extern vstring qu_fax_file_pattern, qu_x40084_file_pattern, qu_x40088_file_pattern;

// Module, contexts, reply record.
ORVE_API rp_replyval qu_init();
ORVE_API rp_replyval qu_end();
ORVE_API rp_replyval quc_deinit(qu_context **context, const char *channel);
ORVE_API rp_replyval qu_deinit(const char *channel);
ORVE_API rp_replyval quc_deend(qu_context **context);
ORVE_API rp_replyval qu_deend();
ORVE_API void quc_deinit_one(qu_context **context);
ORVE_API rp_replyval quc_deinit_two(qu_context *context);
ORVE_API void quc_wrply(qu_context *context, rp_replyval rp_val, const char *text, int32_t len,
                        int32_t errno1, int32_t errno2);

// Line readers.
ORVE_API rp_replyval quc_next_line(qu_context *context, const char **line, int32_t *length);
ORVE_API bool quc_read_line(qu_context *context, vstring *line);
ORVE_API bool quc_bigread_line(qu_context *context, bigvstring *line);
ORVE_API bool quc_hugeread_line(qu_context *context, hugevstring *line);
ORVE_API bool quc_bigread_linep(qu_context *context, const char **line, int32_t *length);
ORVE_API bool qu_nextchar(qu_context *context);

// Message open and envelope.
ORVE_API rp_replyval quc_rinit(qu_context *context, vstring *filename, vstring *return_address,
                               vstring *envelope_id);
ORVE_API rp_replyval qu_rinit(vstring *filename, vstring *return_address, vstring *envelope_id);
ORVE_API rp_replyval quc_rfile(qu_context *context, vstring *filename, vstring *return_address,
                               vstring *envelope_id);
ORVE_API rp_replyval qu_rfile(vstring *filename, vstring *return_address, vstring *envelope_id);

// Recipients.
ORVE_API rp_replyval quc_radr(qu_context *context, vstring *orig_addr, vstring *current_addr);
ORVE_API rp_replyval qu_radr(vstring *orig_addr, vstring *addr);
ORVE_API rp_replyval quc_rlist(qu_context *context, vstringl **orig_addr, vstringl **inter_addr,
                               vstringl **addr, char action, int32_t receipts_mask,
                               const vstring *diag);
ORVE_API rp_replyval qu_rlist(vstringl **orig_addr, vstringl **inter_addr, vstringl **addr,
                              char action, int32_t receipts_mask, const vstring *diag);

// Flow-through: prepares `qcontext` to read the completed submission `mcontext` for its
// destination channel, whose address tree must have been flattened.
ORVE_API void mmc_flowthru_prepare(mm_context *mcontext, qu_context *qcontext);

namespace orve {
// Shared by the readers: a trace line when qu_debug is on.
void qu_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Deletes the open message file, removes its cache entry, sends the operator `notice` followed
// by the path, empties the name and sets the end flag (an empty or damaged file).
void qu_delete_bad_file(qu_context *c, const char *notice);
// Forgets the message file once it was closed or unmapped (ended, handed back, deferred or
// deleted): no pointer into the released mapping is kept, and every reader answers with the end
// of the data until the next message is opened.
void qu_forget_file(qu_context *c);
} // namespace orve

#endif
