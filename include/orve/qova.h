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
#include <orve/qova_err.h>

#include <stdint.h>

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
 * Header types are the interface's own fixed numbers 0..QOVA_HDR_TYPES-1 (63 From, 114 Received,
 * 153 To; fields outside the library's table of labels: 223 X-..., 343 Content-..., 183 any
 * other); any other number gives ORVE__HEANOTKNW.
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
#define QOVA_HDR_TYPES 542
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

ORVE_END_C

#endif
