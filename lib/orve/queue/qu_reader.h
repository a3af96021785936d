/* qu_reader.h - what the dequeue context offers once a message is open: the text, header and
 * reason readers, the successful end, the deferral, and the accessors of the envelope and
 * recipient values and of the pending log entries.
 *
 * Modules behind this header:
 *   msgtext.cpp    text lines (quc_rtxt, quc_rtxtp, quc_hugertxt), the whole rest of the text
 *                  as one span (quc_rptr, over build_skip/boyer_moore), the stored attempt
 *                  reasons (quc_rreason), the header into a header store (quc_rheader), the
 *                  rewind (quc_rbtxt).
 *   msgend.cpp     the end of a delivered message (quc_rend): success notices, the optional
 *                  save copy, deletion, cache entry and log records.
 *   defer.cpp      the deferral (quc_rkill, quc_wreason): attempt record, renamed file,
 *                  rescheduled cache entry, first-attempt notices, log records.
 *   accessors.cpp  copying accessors, quotas, sizes, message type, log-entry changes.
 * Every quc_ operation has a qu_ form on qu_context_default; quci_ forms take the context as
 * an untyped pointer so that it can serve as a line-reader or rewind callback.
 *
 * Reply values: 9 success, 96 entry changed, 138 none, 139 end of data, 201 failure, 202 the
 * span read found no closing separator (the whole rest is returned).
 */
#ifndef ORVE_QUEUE_QU_READER_H
#define ORVE_QUEUE_QU_READER_H

#include "queue/qu_context.h"
#include "config/hostline.h"
#include "submit/recipient.h"
#include "syntax/header_store.h"

// Reply of the span read when the closing separator is missing.
constexpr rp_replyval QU_NO_BOUNDARY = 202;
// Reply of the address action when the entry was found and changed.
constexpr rp_replyval QU_ENTRY_CHANGED = 96;
// Notification flags of the notices the endings send.
constexpr int32_t QU_NOTICE_RECEIPTS = 20;
// Size of the skip table of the span search (one entry per byte value).
constexpr int32_t QU_SKIP_ENTRIES = 256;

// Text, header and reasons.
ORVE_API rp_replyval quc_rtxt(qu_context *context, bigvstring *line);
ORVE_API rp_replyval qu_rtxt(bigvstring *line);
ORVE_API rp_replyval quci_rtxt(void *context, bigvstring *line);
ORVE_API rp_replyval quc_rtxtp(qu_context *context, const char **strp, int32_t *lenp);
ORVE_API rp_replyval quci_rtxtp(void *context, const char **strp, int32_t *lenp);
ORVE_API rp_replyval quc_hugertxt(qu_context *context, hugevstring *line);
ORVE_API rp_replyval qu_hugertxt(hugevstring *line);
ORVE_API rp_replyval quc_rptr(qu_context *context, const char **message_ptr,
                              int32_t *message_length);
ORVE_API rp_replyval quc_rreason(qu_context *context, vstring *when, bigvstring *why);
ORVE_API rp_replyval qu_rreason(vstring *when, bigvstring *why);
ORVE_API rp_replyval quc_rheader(qu_context *context, he_header header);
ORVE_API rp_replyval qu_rheader(he_header header);
ORVE_API rp_replyval quc_rbtxt(qu_context *context);
ORVE_API rp_replyval qu_rbtxt();
ORVE_API rp_replyval quci_rbtxt(void *context);
ORVE_API void build_skip(int32_t *skip, const char *substr, int32_t M);
ORVE_API const char *boyer_moore(const char *str, int32_t strlen, const char *substr,
                                 int32_t substrlen, const int32_t *skip);

// Ends of a message.
ORVE_API rp_replyval quc_rend(qu_context *context);
ORVE_API rp_replyval qu_rend();
ORVE_API rp_replyval quc_rkill(qu_context *context, int32_t increment);
ORVE_API rp_replyval qu_rkill(int32_t increment);
ORVE_API rp_replyval quc_wreason(qu_context *context, const bigvstring *why);
ORVE_API rp_replyval qu_wreason(const bigvstring *why);

// Flag bits of quc_rkill.
constexpr int32_t QU_KILL_LOG = 1;        // log the pending entries, first-attempt notices
constexpr int32_t QU_KILL_DEFER = 2;      // attempt record, counted name, rescheduled entry
constexpr int32_t QU_KILL_HOLD = 4;       // with DEFER: ".HELD" name, cache entry removed
constexpr int32_t QU_KILL_NO_RELEASE = 8; // without DEFER: not released to the job controller

// Accessors.
enum qu_message_types : int32_t {
    qu_fax_message = 0,
    qu_rfc822_message = 1,
    qu_x40084_message = 2,
    qu_x40088_message = 3,
};

ORVE_API rp_replyval quc_sender_char(qu_context *context, char *source_channel,
                                     vstring *source_system, vstring *username);
ORVE_API rp_replyval qu_sender_char(char *source_channel, vstring *source_system,
                                    vstring *username);
ORVE_API rp_replyval quc_destination_char(qu_context *context, char *destination_channel);
ORVE_API rp_replyval qu_destination_char(char *destination_channel);
ORVE_API rp_replyval quc_radr_char(qu_context *context, vstring *envelope_from, vstring *reply_to,
                                   vstring *errors_to, vstring *warnings_to, vstring *comments,
                                   vstring *bcc, vstring *username, vstring *priority,
                                   vstring *sensitivity, vstring *importance,
                                   vstring *precedence, vstring *deferred, vstring *expiry,
                                   vstring *list_tag, vstring *header_from, vstring *header_to,
                                   bigvstring *prefix_text, bigvstring *suffix_text,
                                   int32_t *sequence_number, int32_t *read_receipts,
                                   int32_t *delivery_receipts, int32_t *delivery_flags);
ORVE_API rp_replyval qu_radr_char(vstring *envelope_from, vstring *reply_to, vstring *errors_to,
                                  vstring *warnings_to, vstring *comments, vstring *bcc,
                                  vstring *username, vstring *priority, vstring *sensitivity,
                                  vstring *importance, vstring *precedence, vstring *deferred,
                                  vstring *expiry, vstring *list_tag, vstring *header_from,
                                  vstring *header_to, bigvstring *prefix_text,
                                  bigvstring *suffix_text, int32_t *sequence_number,
                                  int32_t *read_receipts, int32_t *delivery_receipts,
                                  int32_t *delivery_flags);
ORVE_API int32_t quc_get_encoding(qu_context *context);
ORVE_API int32_t qu_get_encoding();
ORVE_API int32_t quc_get_submit_type(qu_context *context);
ORVE_API int32_t qu_get_submit_type();
ORVE_API void quc_get_sizes(qu_context *context, int32_t *expectedblocks, int32_t *expectedlines);
ORVE_API void qu_get_sizes(int32_t *expectedblocks, int32_t *expectedlines);
ORVE_API void quc_get_quotas(qu_context *context, int32_t *disk_quota, int32_t *message_quota);
ORVE_API void qu_get_quotas(int32_t *disk_quota, int32_t *message_quota);
ORVE_API void quc_set_debug(qu_context *context, bool flag);
ORVE_API void qu_set_debug(bool flag);
ORVE_API qu_message_types qu_message_type(const vstring *msgfile);
ORVE_API void quc_change_last_action(qu_context *context, char log_action, const vstring *diag);
ORVE_API void qu_change_last_action(char log_action, const vstring *diag);
ORVE_API rp_replyval quc_change_adr_action(qu_context *context, const vstring *adr,
                                           char log_action, const vstring *log_diag);
ORVE_API rp_replyval qu_change_adr_action(const vstring *adr, int32_t log_action,
                                          const vstring *log_diag);

namespace orve {
// Reads and discards the recipients not yet read, so that the boundary strings are known.
void qu_skip_recipients(qu_context *c);
// Frees the pending log entries and their texts without writing them.
void qu_discard_entries(qu_context *c);
// The logged size in blocks: text blocks rounded up, at least the cache's count, else the
// block estimate.
int32_t qu_logged_blocks(const qu_context *c);
// The notice submission of an ending: started on the message's channel, return address and
// envelope id (null when it cannot start); one notice per entry (true when accepted); closed
// with the message text when something was accepted, else abandoned, and ended.
mm_context *qu_notice_start(qu_context *c);
bool qu_notice_add(qu_context *c, mm_context *m, const log_entry_type *e, const segstring &to,
                   mm_action_types action, mm_status_value status, const char *comment,
                   const segstring &diag);
void qu_notice_finish(qu_context *c, mm_context **m, bool accepted);
// The notification flags the queue file gave the recipient adr (its pending log entry, the
// address compared as quc_change_adr_action does); -1 when no entry has that address.
int32_t qu_adr_receipts(const qu_context *c, const vstring *adr);
// Gives a message begun (mmc_winit) on the open message's return address and envelope id the
// rest of that message's envelope: its kind of submission, content return, source
// authentication and solicitation text. For the new copies of deferred recipients.
void qu_copy_envelope(qu_context *c, mm_context *m);
// The text lines of quci_rtxt for he_read_legal_header, except that a piece of a stored header
// line too long for one read comes back without the LF the text reader gives it, marked as going
// on (HE_RP_LINE_CONTINUES), so that the header reader joins the pieces into one line.
rp_replyval qu_rheader_line(void *context, bigvstring *line);
} // namespace orve

#endif
