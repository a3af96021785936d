/* qova.h - the public programming interface of liborve: its records and calls, for C and C++.
 *
 * Strings cross the interface in two conventions.
 *   Camel-case calls (QOVAgetHostName): input is a pointer and a signed 32-bit length (a length
 *   below 1 is the empty string and the pointer is not read); output is a buffer and a pointer
 *   to a signed 32-bit in/out length: the capacity on entry, the characters stored on return.
 *   A NUL always follows the stored characters, so the buffer needs capacity + 1 bytes; a cut
 *   output gives the warning ORVE__STRTRU.
 *   Underscore calls (QOVA_get_host_name): strings are api_descriptor records. Of the length
 *   only the low 16 bits count. A null pointer makes a descriptor invalid (ORVE__INVSTRDES),
 *   even with length 0. Outputs are cut to the descriptor's length without a warning, get no
 *   NUL, and their stored length goes to a separate unsigned 16-bit word.
 * An input that must not be cut gives ORVE__STRTRUERR.
 *
 * Condition values and the status-text calls are in <orve/qova_err.h>.
 */
#ifndef ORVE_QOVA_H
#define ORVE_QOVA_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/qova_assoc.h>
#include <orve/qova_err.h>
#include <orve/qova_hdr_types.h>

#include <stdint.h>
#include <time.h>

ORVE_BEGIN_C

/* A string descriptor of the underscore calls. */
typedef struct api_descriptor {
    char *dsc_a_pointer;  /* the text or the output buffer; null is invalid */
    int32_t dsc_w_length; /* length or capacity; only the low 16 bits are used */
} api_descriptor;

/* Opaque handles. Each is a record of one pointer-sized word; the caller only keeps it and
 * passes its address: begin calls store a new handle there, end calls release what it
 * designates and store null. A null handle gives ORVE__BADCONTEXT in every call taking one. */
typedef struct QOVA_nq { void *really_is_void; } QOVA_nq; /* a submission */
typedef struct QOVA_dq { void *really_is_void; } QOVA_dq; /* a dequeue */

/* Mutex routines of the caller; each receives the address of the mutex storage. */
typedef void (*QOVA_mutex_routine)(void *mutex);
typedef void (*QOVA_sleep_routine)(int hundredths);

/* Library state: mutex hooks, start and end, debugging, the abort and the last failure. */
ORVE_API int32_t QOVAsetMutex(QOVA_mutex_routine create_mutex, QOVA_mutex_routine lock_mutex,
                              QOVA_mutex_routine unlock_mutex, QOVA_mutex_routine delete_mutex,
                              QOVA_sleep_routine centi_sleep);
ORVE_API int32_t QOVA_set_mutex(QOVA_mutex_routine create_mutex, QOVA_mutex_routine lock_mutex,
                                QOVA_mutex_routine unlock_mutex, QOVA_mutex_routine delete_mutex,
                                QOVA_sleep_routine centi_sleep);
ORVE_API int32_t p_thread_set_mutex(void);
ORVE_API int p_thread_mutex_init_1(void *mutex);
ORVE_API int32_t QOVAinitialize(int32_t ischannel);
ORVE_API int32_t QOVA_initialize(int32_t ischannel);
ORVE_API int32_t QOVAdone(void);
ORVE_API int32_t QOVA_done(void);
ORVE_API int32_t QOVAdebug(int32_t enqueue_debug, int32_t dequeue_debug);
ORVE_API int32_t QOVA_debug(int32_t enqueue_debug, int32_t dequeue_debug);
ORVE_API void QOVAabortProgram(const char *message, int32_t message_len, int32_t error_code)
    __attribute__((noreturn));
ORVE_API void QOVA_abort_program(const api_descriptor *message, int32_t error_code)
    __attribute__((noreturn));
ORVE_API int32_t QOVAsetCallBack(void *call_back, const char *facility, int32_t facility_len,
                                 void *lock_ptr, void *call_back_param);
ORVE_API int32_t QOVA_set_call_back(void *call_back, const api_descriptor *facility,
                                    void *lock_ptr, void *call_back_param);
ORVE_API int32_t QOVAcancelCallBack(void *lock_ptr);
ORVE_API int32_t QOVA_cancel_call_back(void *lock_ptr);
ORVE_API int32_t QOVAgetErrorText(const QOVA_nq *nq_context, char *line, int32_t *line_len);
ORVE_API int32_t QOVA_get_error_text(const QOVA_nq *nq_context, const api_descriptor *line,
                                     uint16_t *line_len);

/* Enqueue: envelope, recipients, header and body of one message on a QOVA_nq. */
ORVE_API int32_t QOVAenqueueInitialize(void);
ORVE_API int32_t QOVA_enqueue_initialize(void);
ORVE_API int32_t QOVAstartMessageEnvelope(QOVA_nq *nq_context, const char *channel,
                                          int32_t channel_len, const char *from, int32_t from_len);
ORVE_API int32_t QOVA_start_message_envelope(QOVA_nq *nq_context, const api_descriptor *channel,
                                             const api_descriptor *from);
ORVE_API int32_t QOVAsetEnvelopeId(QOVA_nq *nq_context, const char *envelope_id,
                                   int32_t envelope_id_len);
ORVE_API int32_t QOVA_set_envelope_id(QOVA_nq *nq_context, const api_descriptor *envelope_id);
ORVE_API int32_t QOVAreceiptControl(QOVA_nq *nq_context, int32_t read_receipts,
                                    int32_t delivery_receipts, int32_t read_comment_control,
                                    int32_t delivery_comment_control, int32_t suppress_receipts);
ORVE_API int32_t QOVA_receipt_control(QOVA_nq *nq_context, int32_t read_receipts,
                                      int32_t delivery_receipts, int32_t read_comment_control,
                                      int32_t delivery_comment_control, int32_t suppress_receipts);
ORVE_API int32_t QOVAsetNotary(QOVA_nq *nq_context, int32_t delivery_receipts);
ORVE_API int32_t QOVA_set_notary(QOVA_nq *nq_context, int32_t delivery_receipts);
ORVE_API int32_t QOVAsetReceiptAddresses(QOVA_nq *nq_context, const char *read_address,
                                         int32_t read_address_len, const char *delivery_address,
                                         int32_t delivery_address_len);
ORVE_API int32_t QOVA_set_receipt_addresses(QOVA_nq *nq_context, const api_descriptor *read_address,
                                            const api_descriptor *delivery_address);
ORVE_API int32_t QOVAsetLimits(QOVA_nq *nq_context, int32_t max_blocks, int32_t max_lines,
                               int32_t max_to);
ORVE_API int32_t QOVA_set_limits(QOVA_nq *nq_context, int32_t max_blocks, int32_t max_lines,
                                 int32_t max_to);
ORVE_API int32_t QOVAsetRecipientType(QOVA_nq *nq_context, int32_t to_add, int32_t cc_add,
                                      int32_t bcc_add, int32_t env_add);
ORVE_API int32_t QOVA_set_recipient_type(QOVA_nq *nq_context, int32_t to_add, int32_t cc_add,
                                         int32_t bcc_add, int32_t env_add);
ORVE_API int32_t QOVAsetSpecials(QOVA_nq *nq_context, int32_t aliases_allowed, int32_t keep_order);
ORVE_API int32_t QOVA_set_specials(QOVA_nq *nq_context, int32_t aliases_allowed,
                                   int32_t keep_order);
ORVE_API int32_t QOVAaliasNoExpansion(QOVA_nq *nq_context);
ORVE_API int32_t QOVA_alias_no_expansion(QOVA_nq *nq_context);
/* orig_address may be null: an empty original address. */
ORVE_API int32_t QOVAaddRecipient(QOVA_nq *nq_context, const char *address, int32_t address_len,
                                  const char *orig_address, int32_t orig_address_len);
ORVE_API int32_t QOVA_add_recipient(QOVA_nq *nq_context, const api_descriptor *address,
                                    const api_descriptor *orig_address);
ORVE_API int32_t QOVAstartMessageHeader(QOVA_nq *nq_context);
ORVE_API int32_t QOVA_start_message_header(QOVA_nq *nq_context);
ORVE_API int32_t QOVAwriteDate(QOVA_nq *nq_context);
ORVE_API int32_t QOVA_write_date(QOVA_nq *nq_context);
ORVE_API int32_t QOVAwriteFrom(QOVA_nq *nq_context, const char *from, int32_t from_len);
ORVE_API int32_t QOVA_write_from(QOVA_nq *nq_context, const api_descriptor *from);
ORVE_API int32_t QOVAwriteSubject(QOVA_nq *nq_context, const char *subject, int32_t subject_len);
ORVE_API int32_t QOVA_write_subject(QOVA_nq *nq_context, const api_descriptor *subject);
ORVE_API int32_t QOVAstartMessageBody(QOVA_nq *nq_context);
ORVE_API int32_t QOVA_start_message_body(QOVA_nq *nq_context);
ORVE_API int32_t QOVAwriteText(QOVA_nq *nq_context, const char *txt, int32_t txt_len);
ORVE_API int32_t QOVA_write_text(QOVA_nq *nq_context, const api_descriptor *txt);
ORVE_API int32_t QOVAwriteLine(QOVA_nq *nq_context, const char *line, int32_t line_len);
ORVE_API int32_t QOVA_write_line(QOVA_nq *nq_context, const api_descriptor *line);
/* Ends the handle on success or ORVE__NOOP; after a failure the context stays for
 * QOVAgetErrorText and QOVAabortMessage. */
ORVE_API int32_t QOVAenqueueMessage(QOVA_nq *nq_context);
ORVE_API int32_t QOVA_enqueue_message(QOVA_nq *nq_context);
ORVE_API int32_t QOVAabortMessage(QOVA_nq *nq_context);
ORVE_API int32_t QOVA_abort_message(QOVA_nq *nq_context);
/* Notification flags for the recipients added next: 1 or 2, then 64 or any of 4, 8, 16, 32. */
ORVE_API int32_t QOVAsetRecipientFlags(QOVA_nq *nq_context, int32_t flags);
ORVE_API int32_t QOVA_set_recipient_flags(QOVA_nq *nq_context, int32_t flags);
/* The program's own channel, used instead of QOVA_CHANNEL. */
ORVE_API int32_t QOVAsetChannelName(const char *channel, int32_t channel_len);
/* Whether re-enqueued recipients may be alias-expanded; returns the previous switch (0 or 1). */
ORVE_API int32_t QOVAexpandAliases(int32_t val);

/* Records of the dequeue information calls. */
typedef struct QOVA_auth_info {
    char username[257]; /* at most 256 characters and a NUL */
    int32_t username_len;
} QOVA_auth_info;
typedef struct QOVA_deliver_by_t {
    uint32_t by_time_rel;
    int32_t by_time_abs;
    char by_mode;
    char by_trace;
} QOVA_deliver_by_t;

/* Dequeue: a channel program takes its channel's messages one by one. */
ORVE_API int32_t QOVAdequeueInitialize(QOVA_dq *dq_context);
ORVE_API int32_t QOVA_dequeue_initialize(QOVA_dq *dq_context);
ORVE_API int32_t QOVAgetMessage(QOVA_dq *dq_context, char *filename, int32_t *filename_len,
                                char *from, int32_t *from_len);
ORVE_API int32_t QOVA_get_message(QOVA_dq *dq_context, const api_descriptor *filename,
                                  uint16_t *filename_len, const api_descriptor *from,
                                  uint16_t *from_len);
/* Job-controller host mode: waits up to `wait` seconds for the first host with work on the
 * channel (empty: the program's own); ORVE__EOF with a null handle when it has no message. */
ORVE_API int32_t QOVAqueueWait(QOVA_dq *dq_context, int32_t *flags, int32_t *msg_count,
                               const char *channel, int32_t channel_len, int32_t wait,
                               int32_t thread_depth);
/* Removes a queued file as if it had been delivered. */
ORVE_API int32_t QOVAmessageDelete(const char *filename, int32_t filename_len);
/* Actions: 1 retry later, 2 delivered, 3 failed, 4 handled, 5 relayed, 6 returned by the
 * postmaster, 7 given up. flags: the recipient's notification flags (4, 8, 64). */
ORVE_API int32_t QOVArecipientDisposition2(QOVA_dq *dq_context, int32_t flags, int32_t action,
                                           const char *adrstr, int32_t adrstr_len,
                                           const char *orig_adrstr, int32_t orig_adrstr_len,
                                           const char *inter_adrstr, int32_t inter_adrstr_len,
                                           const char *whystr, int32_t whystr_len, int32_t s1,
                                           int32_t s2, int32_t s3);
ORVE_API int32_t QOVArecipientDisposition(QOVA_dq *dq_context, int32_t flags, int32_t action,
                                          const char *adrstr, int32_t adrstr_len,
                                          const char *orig_adrstr, int32_t orig_adrstr_len,
                                          const char *whystr, int32_t whystr_len);
ORVE_API int32_t QOVA_recipient_disposition2(QOVA_dq *dq_context, int32_t flags, int32_t action,
                                             const api_descriptor *adrstr,
                                             const api_descriptor *orig_adrstr,
                                             const api_descriptor *inter_adrstr,
                                             const api_descriptor *whystr, int32_t s1, int32_t s2,
                                             int32_t s3);
ORVE_API int32_t QOVA_recipient_disposition(QOVA_dq *dq_context, int32_t flags, int32_t action,
                                            const api_descriptor *adrstr,
                                            const api_descriptor *orig_adrstr,
                                            const api_descriptor *whystr);
ORVE_API int32_t QOVAreturn(QOVA_dq *dq_context);
ORVE_API int32_t QOVA_return(QOVA_dq *dq_context);
ORVE_API int32_t QOVAdequeueMessage(QOVA_dq *dq_context);
ORVE_API int32_t QOVA_dequeue_message(QOVA_dq *dq_context);
ORVE_API int32_t QOVAdeferMessage(QOVA_dq *dq_context, int32_t increment, const char *reason,
                                  int32_t reason_len);
ORVE_API int32_t QOVA_defer_message(QOVA_dq *dq_context, int32_t increment,
                                    const api_descriptor *reason);
ORVE_API int32_t QOVAdequeueMessageEnd(QOVA_dq *dq_context, int32_t defer, const char *reason,
                                       int32_t reason_len);
ORVE_API int32_t QOVA_dequeue_message_end(QOVA_dq *dq_context, int32_t defer,
                                          const api_descriptor *reason);
ORVE_API int32_t QOVAdequeueEnd(QOVA_dq *dq_context);
ORVE_API int32_t QOVA_dequeue_end(QOVA_dq *dq_context);

/* The open message of a dequeue handle. */
ORVE_API int32_t QOVAgetRecipient(QOVA_dq *dq_context, char *address, int32_t *address_len,
                                  char *orig_address, int32_t *orig_address_len);
ORVE_API int32_t QOVA_get_recipient(QOVA_dq *dq_context, const api_descriptor *address,
                                    uint16_t *address_len, const api_descriptor *orig_address,
                                    uint16_t *orig_address_len);
ORVE_API int32_t QOVAgetRecipientIntermediate(QOVA_dq *dq_context, char *inter_address,
                                              int32_t *inter_len);
ORVE_API int32_t QOVAgetIntermediateTo(QOVA_dq *dq_context, char *env_to, int32_t *env_to_len);
ORVE_API int32_t QOVAgetEnvelopeId(QOVA_dq *dq_context, char *env_id, int32_t *env_id_len);
ORVE_API int32_t QOVA_get_envelope_id(QOVA_dq *dq_context, const api_descriptor *env_id,
                                      uint16_t *env_id_len);
ORVE_API int32_t QOVAgetMessageId(QOVA_dq *dq_context, char *msg_id, int32_t *msg_id_len);
ORVE_API int32_t QOVA_get_message_id(QOVA_dq *dq_context, const api_descriptor *msg_id,
                                     uint16_t *msg_id_len);
ORVE_API int32_t QOVAgetDeliveryFlags(QOVA_dq *dq_context, int32_t *delivery_flags);
ORVE_API int32_t QOVAgetRecipientFlags(QOVA_dq *dq_context, int32_t *flags);
ORVE_API int32_t QOVA_get_recipient_flags(QOVA_dq *dq_context, int32_t *flags);
ORVE_API int32_t QOVAgetNotary(QOVA_dq *dq_context, int32_t *delivery_receipts);
ORVE_API int32_t QOVA_get_notary(QOVA_dq *dq_context, int32_t *delivery_receipts);
ORVE_API int32_t QOVAgetAuthInfo(QOVA_dq *dq_context, QOVA_auth_info *ainfo, int32_t ainfo_size);
ORVE_API int32_t QOVAgetDeliverBy(QOVA_dq *dq_context, QOVA_deliver_by_t *dbinfo);
ORVE_API int32_t QOVAgetMessageHandle(QOVA_dq *dq_context, const char **handle, int32_t *len);
ORVE_API int32_t QOVAreadLine(QOVA_dq *dq_context, char *line, int32_t *line_len);
ORVE_API int32_t QOVA_read_line(QOVA_dq *dq_context, const api_descriptor *line,
                                uint16_t *line_len);
ORVE_API int32_t QOVAreadText(QOVA_dq *dq_context, char *line, int32_t *line_len);
ORVE_API int32_t QOVA_read_text(QOVA_dq *dq_context, const api_descriptor *line,
                                uint16_t *line_len);
ORVE_API int32_t QOVAreadFailureLog(QOVA_dq *dq_context, char *date, int32_t *date_len,
                                    char *line, int32_t *line_len);
ORVE_API int32_t QOVA_read_failure_log(QOVA_dq *dq_context, const api_descriptor *date,
                                       uint16_t *date_len, const api_descriptor *line,
                                       uint16_t *line_len);
/* Buffers of 41, 41 and 257 bytes; each may be null. */
ORVE_API int32_t QOVAdequeueGetDirectoryInfo(QOVA_dq *dq_context, char *disk_quota,
                                             char *message_quota, char *addflag, void *spare2,
                                             void *spare3);
ORVE_API int32_t QOVArewindMessage(QOVA_dq *dq_context);
ORVE_API int32_t QOVA_rewind_message(QOVA_dq *dq_context);
ORVE_API int32_t QOVAdequeueBackoffOverride(QOVA_dq *dq_context, int32_t backoff);
ORVE_API void *QOVAdequeueGetContext(QOVA_dq dq_context);
ORVE_API int32_t QOVAgetQueueFilename(const char *channel, int32_t channel_len, char *filename,
                                      int32_t *filename_len, int32_t spool);
ORVE_API int32_t QOVA_get_queue_filename(const api_descriptor *channel,
                                         const api_descriptor *filename, uint16_t *filename_len,
                                         int32_t spool);

/* Header arrays and header objects.
 * Header types are the interface's own fixed numbers 0..QOVA_HDR_TYPES-1, named in
 * <orve/qova_hdr_types.h> (QOVA_HDR_FROM, QOVA_HDR_RECEIVED, QOVA_HDR_TO; fields outside the
 * library's table of labels: QOVA_HDR_XOTHER, QOVA_HDR_CONTENTOTHER, QOVA_HDR_OTHER); any
 * other number gives ORVE__HEANOTKNW.
 * A header array (QOVA_hdr) is one chain of lines per type. The library allocates the array and
 * every line; the caller gives them back with QOVAdisposeHeader. A line read from a message is
 * the field's label, one blank and its value; a line the caller adds is the label of its type
 * followed directly by the caller's value (types 183, 223, 343: the value alone, label
 * included).
 * A header object (QOVA_header_object) is the library's own header store behind an opaque
 * pointer: values without labels, fetched by type with QOVAheaderGetLine and given back with
 * QOVAheaderDispose. Lines fetched by QOVAheaderGetLine are freed by the next call given the
 * same variable, or by QOVAheaderGetLineDispose.
 * The calls that read a dequeued message answer ORVE__BADCONTEXT when its handle has no message
 * open (before QOVAgetMessage, after the message ended). */
typedef struct QOVA_hdr_line {
    char *line;                       /* the text, NUL-terminated */
    int32_t line_length;              /* characters before the NUL */
    struct QOVA_hdr_line *next_line;  /* next line of the same type, or null */
} QOVA_hdr_line;
typedef QOVA_hdr_line *QOVA_hdr[QOVA_HDR_TYPES];
typedef struct QOVA_header_store *QOVA_header_object;
/* The line routine of QOVAoutputHeader: one header line without its line end; an odd answer is
 * success. */
typedef int32_t (*QOVA_header_line_routine)(const char *line, int32_t line_len);

/* One item of an item list: QOVAreturnMessage reads item_address and item_length of each item
 * until one has a null address or a length of 0 or less. */
typedef struct QOVA_item_list {
    int32_t item_code;
    void *item_address;
    int32_t item_reserved;
    int32_t item_length;
} QOVA_item_list;

ORVE_API int32_t QOVAaddHeaderLine(QOVA_hdr **header, int32_t header_line_type,
                                   const char *header_line, int32_t header_line_len);
ORVE_API int32_t QOVA_add_header_line(QOVA_hdr **header, int32_t header_line_type,
                                      const api_descriptor *header_line);
ORVE_API int32_t QOVAdeleteHeaderLine(QOVA_hdr *header, int32_t header_line_type,
                                      int32_t reserved);
ORVE_API int32_t QOVA_delete_header_line(QOVA_hdr *header, int32_t header_line_type,
                                         int32_t reserved);
ORVE_API int32_t QOVAdisposeHeader(QOVA_hdr **header);
ORVE_API int32_t QOVA_dispose_header(QOVA_hdr **header);
/* The header of the open message from the current reading position (its first line when
 * nothing of the text was read yet). A failed read leaves *header null. */
ORVE_API int32_t QOVAreadHeader(QOVA_dq *dq_context, QOVA_hdr **header);
ORVE_API int32_t QOVA_read_header(QOVA_dq *dq_context, QOVA_hdr **header);
/* The array's lines re-read as a header and written folded at 80 columns in canonical order. */
ORVE_API int32_t QOVAoutputHeader(QOVA_hdr *header, QOVA_header_line_routine output_line_adr);
ORVE_API int32_t QOVA_output_header(QOVA_hdr *header, QOVA_header_line_routine output_line_adr);
/* The array's lines as header lines of the message being enqueued (null: nothing written). */
ORVE_API int32_t QOVAwriteHeader(QOVA_nq *nq_context, QOVA_hdr *header);
ORVE_API int32_t QOVA_write_header(QOVA_nq *nq_context, QOVA_hdr *header);
/* The rest of the open message of the dequeue handle copied into the message being enqueued. */
ORVE_API int32_t QOVAcopyMessage(QOVA_dq *dq_context, QOVA_nq *nq_context);
ORVE_API int32_t QOVA_copy_message(QOVA_dq *dq_context, QOVA_nq *nq_context);

ORVE_API int32_t QOVAheaderRead(QOVA_dq *dq_context, QOVA_header_object *header);
ORVE_API int32_t QOVAheaderWrite(QOVA_nq *nq_context, QOVA_header_object header);
/* first is not looked at: the new line goes in front of the type's lines. */
ORVE_API int32_t QOVAheaderAddLine(QOVA_header_object *header, int32_t header_line_type,
                                   const char *hdr_line, int32_t hdr_line_len, int32_t first);
/* The type's values one by one, then ORVE__EOF once, then the first again. */
ORVE_API int32_t QOVAheaderGetLine(QOVA_header_object header, int32_t header_line_type,
                                   char **line, int32_t *line_len);
ORVE_API int32_t QOVAheaderGetLineDispose(char *line);
ORVE_API int32_t QOVAheaderDeleteLine(QOVA_header_object header, int32_t header_line_type);
ORVE_API int32_t QOVAheaderDispose(QOVA_header_object header);

/* MIME decoding of a whole message through call-backs. The message is read through the
 * dequeue handle (from its current reading position) or, without one, from input_line_adr.
 * Every part's header goes to output_header_adr with a mode (0: sub-parts follow, 1: the
 * content follows as decoded blocks to output_block_adr, 2: as text lines, without line ends,
 * to output_line_adr), its level (1: the message) and its index among its siblings (from 1).
 * QOVAdecodeMessage hands a header array (QOVA_hdr *) the caller disposes; the header-object
 * form hands the walk's own header object (QOVA_header_object), valid during the call only.
 * Bit 0 of flags treats the message as an attachment-labelled structure (vostrel).
 * Every routine answers a condition value (odd: success); a failing answer ends the decode
 * with that value. input_line_adr fills the buffer (its length is the capacity, 1023, on entry,
 * the characters delivered on return) and fails at the end of the input. */
typedef int32_t (*api_input_line)(void *passed_context, char *line, int32_t *line_len);
typedef int32_t (*api_output_header)(void *passed_context, void *header, int32_t mode, int32_t level,
                                     int32_t index);
typedef int32_t (*api_output_line)(void *passed_context, const char *line, int32_t line_len);
typedef int32_t (*api_output_block)(void *passed_context, const char *block, int32_t block_len);
ORVE_API int32_t QOVAdecodeMessage(QOVA_dq *dq_context, void *passed_context, uint32_t flags,
                                   api_input_line input_line_adr, api_output_header output_header_adr,
                                   api_output_line output_line_adr, api_output_block output_block_adr);
ORVE_API int32_t QOVA_decode_message(QOVA_dq *dq_context, void *passed_context, uint32_t flags,
                                     api_input_line input_line_adr,
                                     api_output_header output_header_adr,
                                     api_output_line output_line_adr,
                                     api_output_block output_block_adr);
ORVE_API int32_t QOVAheaderDecodeMessage(QOVA_dq *dq_context, void *passed_context, uint32_t flags,
                                         api_input_line input_line_adr,
                                         api_output_header output_header_adr,
                                         api_output_line output_line_adr,
                                         api_output_block output_block_adr);
ORVE_API int32_t QOVA_header_decode_message(QOVA_dq *dq_context, void *passed_context, uint32_t flags,
                                            api_input_line input_line_adr,
                                            api_output_header output_header_adr,
                                            api_output_line output_line_adr,
                                            api_output_block output_block_adr);

/* Returns the open message to `from` with the addresses of item_list (may be null) as rejected,
 * through `channel` (empty: the program's own channel, else the local channel); copies go to
 * the postmaster as the channel asks. ORVE__OK also when nothing was due; a notice that was due
 * and could not be submitted gives the failure, and the message stays open. */
ORVE_API int32_t QOVAreturnMessage(QOVA_dq *dq_context, const char *channel, int32_t channel_len,
                                   const char *from, int32_t from_len,
                                   const QOVA_item_list *item_list);
ORVE_API int32_t QOVA_return_message(QOVA_dq *dq_context, const api_descriptor *channel,
                                     const api_descriptor *from,
                                     const QOVA_item_list *item_list);

/* ---- Addresses, options, mappings, databases, channels, queues, counters, system facts ---- */

/* Handles of these families: one pointer each. QOVA_addr (a parsed address list) is taken by
 * address only by the list parse; the calls that read or release it take the handle itself.
 * QOVA_opt holds the first record of an option list; QOVA_channel a channel definition of the
 * loaded configuration (nothing to release); QOVA_qc an open queue-cache walk (null: none). */
typedef struct QOVA_addr { void *really_is_void; } QOVA_addr;
typedef struct QOVA_opt { void *really_is_void; } QOVA_opt;
typedef struct QOVA_cl { void *really_is_void; } QOVA_cl;
typedef struct QOVA_channel { void *really_is_void; } QOVA_channel;
typedef struct QOVA_qc { void *really_is_void; } QOVA_qc;

/* One item of a request list of the keyword query and the queue-cache walk; a list ends with
 * an item whose code is 0, code 1 continues with the list at item_address. */
typedef struct QOVA_keyword_item_list {
    int32_t item_code;
    int32_t item_blength; /* capacity of the buffer in bytes */
    void *item_address;   /* the caller's buffer */
    int32_t item_length;  /* set by the call: bytes stored */
    int32_t item_status;  /* set by the call: condition value of this item */
} QOVA_keyword_item_list;

/* One node of the queue-name list; queue_name holds no NUL. */
typedef struct QOVA_queue_info_s {
    struct {
        int32_t length;
        char body[256];
    } queue_name;
    struct QOVA_queue_info_s *next;
} QOVA_queue_info;

/* One record of a channel counters list, chained through next. */
typedef struct QOVA_channel_counters {
    char channel_name[33];
    int32_t received_messages, submitted_messages, stored_messages, delivered_messages;
    int32_t received_volume, submitted_volume, stored_volume, delivered_volume;
    int32_t received_recipients, submitted_recipients, stored_recipients, delivered_recipients;
    struct QOVA_channel_counters *next;
    int32_t rejected_messages, failed_messages, attempted_messages;
    int32_t rejected_volume, failed_volume, attempted_volume;
    int32_t rejected_recipients, failed_recipients, attempted_recipients;
    int32_t delivered_first_messages;
    int32_t delivered_first_queue_count, delivered_first_queue_time;
    int32_t delivered_queue_count, delivered_queue_time;
} QOVA_channel_counters;

/* Addresses. Properties: 1 address, 2 domain, 3 personal name (QOVAgetAddressProperty only),
 * 4 local part, 5 phrase, 6 whole mailbox, 7 route. QOVAaddressGet numbers list elements,
 * QOVAaddressGetProperty and the count number mailboxes. */
ORVE_API int32_t QOVAaddressParseList(QOVA_addr *addr_context, int32_t *count,
                                      const char *address_line, int32_t address_line_len);
ORVE_API int32_t QOVAaddressParseList2(QOVA_addr *addr_context, int32_t *count,
                                       const char *address_line, int32_t address_line_len,
                                       const char *default_host, int32_t default_host_len);
ORVE_API int32_t QOVA_address_parse_list(QOVA_addr *addr_context, int32_t *count,
                                         const api_descriptor *address_line);
ORVE_API int32_t QOVAaddressGet(QOVA_addr addr_context, int32_t index, char *address,
                                int32_t *address_len);
ORVE_API int32_t QOVA_address_get(QOVA_addr addr_context, int32_t index,
                                  const api_descriptor *address, uint16_t *address_len);
ORVE_API int32_t QOVAaddressGetProperty(QOVA_addr addr_context, int32_t index, int32_t aproperty,
                                        char *result, int32_t *result_len);
ORVE_API int32_t QOVA_address_get_property(QOVA_addr addr_context, int32_t index,
                                           int32_t aproperty, const api_descriptor *result,
                                           uint16_t *result_len);
ORVE_API int32_t QOVAaddressDispose(QOVA_addr addr_context);
ORVE_API int32_t QOVA_address_dispose(QOVA_addr addr_context);
ORVE_API int32_t QOVAgetAddressProperty(const char *address, int32_t address_len,
                                        int32_t aproperty, char *result, int32_t *result_len);
ORVE_API int32_t QOVA_get_address_property(const api_descriptor *address, int32_t aproperty,
                                           const api_descriptor *result, uint16_t *result_len);
ORVE_API int32_t QOVAparseAddress(const char *address, int32_t address_len, char *route,
                                  int32_t *route_len, char *local, int32_t *local_len,
                                  char *domain, int32_t *domain_len);
ORVE_API int32_t QOVA_parse_address(const api_descriptor *address, const api_descriptor *route,
                                    uint16_t *route_len, const api_descriptor *local,
                                    uint16_t *local_len, const api_descriptor *domain,
                                    uint16_t *domain_len);
/* adr holds max_adr_len + 1 bytes; the bare addresses come back joined by ",". */
ORVE_API int32_t QOVAaddressCheck(char *adr, int32_t *adr_len, int32_t max_adr_len,
                                  const char *host, int32_t host_len);
/* The quoted form is written over the input, within the input's length. */
ORVE_API int32_t QOVAquoteaddress(char *address, int32_t *address_len);
ORVE_API int32_t QOVA_quote_address(const api_descriptor *address, uint16_t *address_len);
ORVE_API int32_t QOVAchannelToHost(const char *channel, int32_t channel_len, char *host,
                                   int32_t *host_len);
ORVE_API int32_t QOVAhostToChannel(const char *host, int32_t host_len, QOVA_channel *chan_ptr,
                                   char *channel, int32_t *channel_len);
ORVE_API int32_t QOVAaddressToChannel(const char *address, int32_t address_len, int32_t envelope,
                                      int32_t backward, char *channel, int32_t *channel_len);

/* Log file, queue cache and diagnostic lines. */
ORVE_API int32_t QOVAcloseLogFile(void);
ORVE_API int32_t QOVA_close_log_file(void);
ORVE_API int32_t QOVAcloseQueueCache(void);
ORVE_API int32_t QOVA_close_queue_cache(void);
ORVE_API int32_t QOVAlog(const char *txt, int32_t txt_len, int32_t stamp);
ORVE_API int32_t QOVA_log(const api_descriptor *txt, int32_t stamp);

/* Mappings. flags is a 32-byte bitmap: bit 2^b of byte k is set for the flag character 8k+b. */
ORVE_API int32_t QOVAmappingLoad(const char *table, int32_t table_len, int32_t *mapping);
ORVE_API int32_t QOVA_mapping_load(const api_descriptor *table, int32_t *mapping);
ORVE_API int32_t QOVAmappingApply(int32_t mapping, const char *instr, int32_t instr_len,
                                  char *outstr, int32_t *outstr_len, unsigned char *flags,
                                  int32_t *match);
ORVE_API int32_t QOVA_mapping_apply(int32_t mapping, const api_descriptor *instr,
                                    const api_descriptor *outstr, uint16_t *outstr_len,
                                    const api_descriptor *flags, int32_t *match);
ORVE_API int32_t QOVAaccessMappingApply(int32_t mapping, const char *instr, int32_t instr_len,
                                        char *outstr, int32_t *outstr_len, unsigned char *flags,
                                        int32_t *match, int32_t options);

/* Keyed databases 1..21; search types 1..6 (5 and 6 ignore the key). */
ORVE_API int32_t QOVAdatabaseAddEntry(int32_t database, const char *entry_, int32_t entry_len,
                                      const char *val, int32_t value_len, int32_t create_db,
                                      int32_t replace, int32_t setbits, int32_t bits);
ORVE_API int32_t QOVA_database_add_entry(int32_t database, const api_descriptor *entry_,
                                         const api_descriptor *val, int32_t create_db,
                                         int32_t replace, int32_t setbits, int32_t bits);
ORVE_API int32_t QOVAdatabaseClose(int32_t database);
ORVE_API int32_t QOVA_database_close(int32_t database);
ORVE_API int32_t QOVAdatabaseDeleteEntry(int32_t database, const char *entry_, int32_t entry_len);
ORVE_API int32_t QOVA_database_delete_entry(int32_t database, const api_descriptor *entry_);
/* The key buffer is written back with the key found: it needs 129 bytes for databases 1 and
 * 12, 81 for the others. */
ORVE_API int32_t QOVAdatabaseGetEntry(int32_t database, int32_t search, char *entry_,
                                      int32_t *entry_len, char *val, int32_t *value_len,
                                      int32_t *bits);
ORVE_API int32_t QOVA_database_get_entry(int32_t database, int32_t search,
                                         const api_descriptor *entry_, uint16_t *entry_len,
                                         const api_descriptor *val, uint16_t *value_len,
                                         int32_t *bits);

/* Option files. A missing file is ORVE__DONE with a null list; an absent option leaves the
 * caller's value unchanged. The continuation calls take the address of a cursor that starts at
 * the list's first record and becomes null after the last match. */
ORVE_API int32_t QOVAoptionRead(QOVA_opt *option_ptr, const char *filespec, int32_t filespec_len);
ORVE_API int32_t QOVA_option_read(QOVA_opt *option_ptr, const api_descriptor *filespec);
ORVE_API int32_t QOVAoptionDispose(QOVA_opt option_ptr);
ORVE_API int32_t QOVA_option_dispose(QOVA_opt option_ptr);
ORVE_API int32_t QOVAoptionGetInteger(QOVA_opt option_ptr, const char *option_name,
                                      int32_t option_name_len, int32_t *option_value);
ORVE_API int32_t qova_option_get_integer(QOVA_opt option_ptr, const api_descriptor *option_name,
                                         int32_t *option_value);
ORVE_API int32_t QOVAoptionGetReal(QOVA_opt option_ptr, const char *option_name,
                                   int32_t option_name_len, double *option_value);
ORVE_API int32_t qova_option_get_real(QOVA_opt option_ptr, const api_descriptor *option_name,
                                      double *option_value);
ORVE_API int32_t QOVAoptionGetString(QOVA_opt option_ptr, const char *option_name,
                                     int32_t option_name_len, char *option_value,
                                     int32_t *option_value_len, int32_t max_len);
ORVE_API int32_t qova_option_get_string(QOVA_opt option_ptr, const api_descriptor *option_name,
                                        const api_descriptor *option_value,
                                        uint16_t *option_value_len);
ORVE_API int32_t QOVAoptionGetStringCont(QOVA_opt *option_ptr, const char *option_name,
                                         int32_t option_name_len, char *option_value,
                                         int32_t *option_value_len, int32_t max_len);
ORVE_API int32_t qova_option_get_string_cont(QOVA_opt *option_ptr,
                                             const api_descriptor *option_name,
                                             const api_descriptor *option_value,
                                             uint16_t *option_value_len);
/* Returns the previous trace switch, not a condition value. */
ORVE_API int32_t QOVAoptionLog(int32_t log);

/* Channels. keywords1 may be null; the keyword query takes a handle from QOVAchannelGet. */
ORVE_API int32_t QOVAgetBlockSize(void);
ORVE_API int32_t QOVA_get_block_size(void);
ORVE_API int32_t QOVAgetChannelName(char *channel, int32_t *channel_len, int32_t *keywords1,
                                    void *reserved);
ORVE_API int32_t QOVA_get_channel_name(const api_descriptor *channel, uint16_t *channel_len,
                                       int32_t *keywords1, void *reserved);
ORVE_API int32_t QOVAchannelGet(QOVA_channel *chanptr, const char *channel, int32_t channel_len);
ORVE_API int32_t QOVA_channel_get(QOVA_channel *chanptr, const api_descriptor *channel);
ORVE_API int32_t QOVAchannelGetKeyword(QOVA_channel chanptr, QOVA_keyword_item_list *item_list);
ORVE_API int32_t QOVA_channel_get_keyword(QOVA_channel chanptr,
                                          QOVA_keyword_item_list *item_list);
ORVE_API int32_t QOVAchannelDispose(QOVA_channel *chanptr);
ORVE_API int32_t QOVA_channel_dispose(QOVA_channel *chanptr);
ORVE_API int32_t QOVAchannelToMailProtocol(const char *channel, int32_t channel_len, char *oid,
                                           int32_t *oid_len);

/* Queues. A walk opens at the first QOVAqueueCacheGetEntry and ends with ORVE__EOF and a null
 * handle; the channel and reserved arguments select nothing. */
ORVE_API int32_t QOVAgetQueueInfo(QOVA_queue_info **list);
ORVE_API int32_t QOVAdisposeQueueInfo(QOVA_queue_info *list);
ORVE_API int32_t QOVAqueueCacheGetEntry(QOVA_qc *cache_context, QOVA_keyword_item_list *item_list,
                                        const char *channel, int32_t channel_len,
                                        const char *reserved, int32_t reserved_len);
ORVE_API int32_t QOVA_queue_cache_get_entry(QOVA_qc *cache_context,
                                            QOVA_keyword_item_list *item_list,
                                            const api_descriptor *channel,
                                            const api_descriptor *reserved);
ORVE_API int32_t QOVAqueueCacheEnd(QOVA_qc *cache_context);
ORVE_API int32_t QOVA_queue_cache_end(QOVA_qc *cache_context);
ORVE_API int32_t QOVAchannelStartJobs(const char *channel, int32_t channel_len);
ORVE_API int32_t QOVA_channel_start_jobs(const api_descriptor *channel);

/* Counters and associations (records of <orve/qova_assoc.h>). */
ORVE_API int32_t QOVAsyncCounters(int32_t timeout);
ORVE_API int32_t QOVAgetChannelCounters(const char *channel, int32_t channel_len, int32_t timeout,
                                        QOVA_channel_counters **counters, int32_t *count);
ORVE_API int32_t QOVA_get_channel_counters(const api_descriptor *channel, int32_t timeout,
                                           QOVA_channel_counters **counters, int32_t *count);
ORVE_API int32_t QOVAdisposeChannelCounters(QOVA_channel_counters **counters);
ORVE_API int32_t QOVA_dispose_channel_counters(QOVA_channel_counters **counters);
ORVE_API int32_t QOVAgetChannelAssociations(const char *channel, int32_t channel_len,
                                            struct QOVA_channel_associations **assocs,
                                            int32_t *count);
ORVE_API int32_t QOVAdisposeChannelAssociations(struct QOVA_channel_associations **assocs);

/* System facts. QOVAcreateBoundary takes a seed in `boundary` and returns a NUL-terminated
 * boundary of at most boundary_len characters there. */
ORVE_API int32_t QOVAgetDateTime(char *datetime, int32_t *datetime_len);
ORVE_API int32_t QOVA_get_date_time(const api_descriptor *datetime, uint16_t *datetime_len);
ORVE_API int32_t QOVAgetAnyDateTime(char *datetime, int32_t *datetime_len, int32_t max_len,
                                    time_t t);
ORVE_API int32_t QOVAgetHostName(char *host, int32_t *host_len);
ORVE_API int32_t QOVA_get_host_name(const api_descriptor *host, uint16_t *host_len);
ORVE_API int32_t QOVAgetPostmasterAddress(char *address, int32_t *address_len);
ORVE_API int32_t QOVA_get_postmaster_address(const api_descriptor *address,
                                             uint16_t *address_len);
ORVE_API int32_t QOVAgetUniqueString(char *outstr, int32_t *outstr_len);
ORVE_API int32_t QOVA_get_unique_string(const api_descriptor *outstr, uint16_t *outstr_len);
ORVE_API int32_t QOVAgetUserName(char *user_name, int32_t *user_name_len);
ORVE_API int32_t QOVA_get_user_name(const api_descriptor *user_name, uint16_t *user_name_len);
ORVE_API int32_t QOVAgetTimeZoneInfo(char *zonestr, int32_t *zonestr_len, int32_t *offset);
ORVE_API int32_t QOVAdecodeTimeZone(const char *zonestr, int32_t zonestr_len, int32_t *offset);
ORVE_API int32_t QOVAgetImageInfo(char *ident, int32_t *ident_len, char *linktime,
                                  int32_t *linktime_len);
ORVE_API int32_t QOVAcreateBoundary(char *boundary, int32_t boundary_len);

/* Naming the next file of the walk without opening it, then opening a named file. */
ORVE_API int32_t QOVAgetMessageFile(QOVA_dq *dq_context, char *filename, int32_t *filename_len,
                                    int32_t *size);
ORVE_API int32_t QOVAgetMessageAccess(QOVA_dq *dq_context, const char *filename,
                                      int32_t filename_len, char *from, int32_t *from_len);
/* ---- end of the address ... system facts block ---- */

/* ---- Command lines ----
 * The utilities' command-definition parser: QOVA_cl is passed but neither read nor written (the
 * parser keeps one process-wide state; its calls belong to one thread). Statuses are the
 * parser's reply values as condition values: ORVE__DEFAULT, ORVE__CONCAT for defaulted and
 * joined values, ORVE__ABSENT, ORVE__NEGATED, ORVE__PARM for a value that is not a number. */
ORVE_API int32_t QOVA_command_setup(QOVA_cl cl_context_, int32_t mode);
ORVE_API int32_t QOVAcommandSetup(QOVA_cl cl_context_, int32_t mode);
ORVE_API int32_t QOVAcommandInitialize(QOVA_cl cl_context_, const char *cld, int32_t cld_len,
                                       char *result, int32_t *result_len);
ORVE_API int32_t QOVA_command_parse(QOVA_cl cl_context_, const api_descriptor *line, int32_t style,
                                    const api_descriptor *result, uint16_t *result_len);
ORVE_API int32_t QOVAcommandParse(QOVA_cl cl_context_, const char *line, int32_t line_len,
                                  int32_t style, char *result, int32_t *result_len);
ORVE_API int32_t QOVA_command_present(QOVA_cl cl_context_, const api_descriptor *thing);
ORVE_API int32_t QOVAcommandPresent(QOVA_cl cl_context_, const char *thing, int32_t thing_len);
ORVE_API int32_t QOVAcommandGetInteger(QOVA_cl cl_context_, const char *thing, int32_t thing_len,
                                       int32_t *tvalue);
ORVE_API int32_t QOVA_command_get_value(QOVA_cl cl_context_, const api_descriptor *thing,
                                        const api_descriptor *tvalue, uint16_t *tvalue_len);
ORVE_API int32_t QOVAcommandGetValue(QOVA_cl cl_context_, const char *thing, int32_t thing_len,
                                     char *tvalue, int32_t *tvalue_len);
/* ---- end of the command-line block ---- */

/* X.400 directory entries: a recipient kept as its mode, the domain ("@" and the domain) and
 * source route of its address, and the O/R attribute list its local part encodes. Each mode
 * names attributes from its own key table (fax 13, mail router 33, printer 16, X.400 25 rows).
 * X400_to_entry: 1 done; 2 the local part is no O/R attribute text; 4 not exactly one address;
 * 6 no address at all. X400_from_entry renders route, quoted attribute text and domain.
 * X400_clear_entry empties domain, route and the list at avpl (not avpl_root). */
struct ORattrvalue;
typedef struct ORattrvalue *AVPL;
typedef enum modes { db_mode = 0, fax_mode = 1, mr_mode = 2, prt_mode = 3, x400_mode = 4 } modes;
typedef struct X400_entry_record {
    modes entry_mode;
    vstring domain;
    vstring route;
    AVPL avpl_root; /* first node while a caller builds a list; the calls leave it alone */
    AVPL avpl;      /* the entry's attribute list */
} X400_entry_record;
ORVE_API void X400_clear_entry(X400_entry_record *entry, modes mode);
ORVE_API int32_t X400_to_entry(const vstring *address, X400_entry_record *entry, modes mode);
ORVE_API void X400_from_entry(X400_entry_record *entry, bigvstring *address);

/* One-call submission from an item list (QOVA_item_list, codes 1..141, 0 ends the list).
 * The item codes named in status texts: */
#define QOVA_ENV_FROM 1
#define QOVA_USER 2
#define QOVA_FAX_START 7
#define QOVA_PRT_START 21
/* Body reader of the first kind: fills buffer, *length the capacity on entry and the bytes
 * given on return; odd: data; ORVE__EOF or 0: the part ends; other even values: failure. */
typedef int32_t (*QOVA_send_reader)(char *buffer, int32_t *length);
/* Body reader of the second kind: points *data at up to 1024 bytes and returns their number;
 * negative or a null pointer ends the part, more than 1024 is a failure. */
typedef int32_t (*QOVA_send_reader2)(char **data);
/* Prompt routine: a NUL-terminated prompt; writes a NUL-terminated answer of at most 256
 * characters into answer (257 bytes); non-zero when it answered. */
typedef int32_t (*QOVA_send_prompt)(const char *prompt, char *answer);
ORVE_API int32_t QOVA_send(QOVA_item_list *item_list);

ORVE_END_C

#endif
