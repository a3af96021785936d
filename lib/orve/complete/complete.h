/* complete.h - completion of a submission: the driver, its working frame, the queue copies,
 * the failure reasons and the small line sinks of the copy writer.
 *
 * mmc_wtend(context) ends a submission: final checks and limits, spam-filter verdicts, the
 * boundary marker, the automatic hold, then per channel (last of the table first) the split
 * of its recipients into queue copies, each written, synced and renamed before it enters the
 * queue cache and the message log, and the channel's job-controller wake-up. Results:
 *   9    done; the reply record tells: 32 "submitted" (2.5.0), or "no addressees"
 *        (138 with 5.5.0, or 9 with 2.0.0 when mm_wadr_picky has bit 32), or a whole-message
 *        refusal (the check's reply value and status);
 *   169  a queue copy could not be created or written (reply text names the recipients and
 *        files); nothing of the failed copy is left; the deferred copy and notices are skipped;
 *   201  the message temporary file failed;
 *   224  a temporary failure (disk space, a temporary fixup failure, a spam filter).
 * The context's message is always abandoned on return (mmc_wkill); the caller still ends it.
 * mm_wtend does the same on mm_context_default.
 *
 * Follow-up: after the copies, mmc_wtend calls the follow-up routine when there is anything for
 * it (deferred addresses, notices): by default mm_wtend_followup, which writes the deferred
 * (reprocess) copy, the delivery status notifications and the disposition notifications, each
 * as a queue file of its own with a null envelope sender for the notices. The seam stays so
 * that tests can put a recorder in its place (mm_set_wtend_followup_routine; nil restores the
 * default). A notice file that cannot be created gives 169 like a copy.
 *
 * Reasons: mmc_wreason records a (time, reason) pair; every copy ends with one record per pair
 * whose time is not empty: the time line, each line of the reason, and the reason boundary
 * (0x01 0x01 and the boundary marker), which the queue reader looks for.
 *
 * Limits: reply texts are counted strings (256); reason times 256, reasons 1024 characters.
 */
#ifndef ORVE_COMPLETE_COMPLETE_H
#define ORVE_COMPLETE_COMPLETE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/context.h"
#include "os/queuecache.h"
#include "encoding/mimefields.h"
#include "syntax/header_labels.h"
#include "syntax/header_read.h"
#include "syntax/header_store.h"

struct da_merge;

struct mm_channel;

// Reply values of the completion.
constexpr rp_replyval MM_WTEND_OK = 9;
constexpr rp_replyval MM_WTEND_SUBMITTED = 32;
constexpr rp_replyval MM_WTEND_NO_ADDRESSEES = 138;
constexpr rp_replyval MM_WTEND_QUEUE_FAILURE = 169;
constexpr rp_replyval MM_WTEND_BAD_HEADER = 200;
constexpr rp_replyval MM_WTEND_TMPFILE = 201;
constexpr rp_replyval MM_WTEND_BROADCAST = 210;
constexpr rp_replyval MM_WTEND_POLICY = 217;
constexpr rp_replyval MM_WTEND_NO_USER = 218;
constexpr rp_replyval MM_WTEND_TEMPORARY = 224;

// The second byte of the body separator and of the reason boundary.
constexpr char MM_SEPARATOR_BYTE = 0x01;
constexpr char MM_ENVELOPE_END_BYTE = 0x02;
constexpr char MM_REASON_END_BYTE = 0x01;

// Working frame of one completion; the steps and the header builder read it.
struct LOC_mmc_wtend {
    rp_replyval Result;
    mm_context *context;
    bool previous_full_bcc, current_receivedfor, current_receivedfrom, received_built;
    bool filter_lists[3]; // channels 1 and 2: their lists were built by the filter actions
    vstring current_to, current_orig_to, language, current_inter;
    vstringl *previous_envelope_from, *previous_reply_to, *previous_errors_to,
        *previous_warnings_to, *previous_comments, *previous_bcc, *previous_priority,
        *previous_sensitivity, *previous_importance, *previous_precedence, *previous_expiry,
        *previous_conversion_tag, *previous_header_from, *previous_header_to,
        *previous_optin[MM_SPAMFILTER_SLOTS], *previous_addflag, *previous_deferred,
        *previous_presence, *previous_autosecretary, *previous_username;
    bigvstringl *previous_prefix_text, *previous_suffix_text;
    mm_header_addition_record *previous_header_addition;
    mm_header_trim_record *previous_header_trim;
    int32_t rough_size, partial_maxblocks, partial_maxlines, previous_delivery_receipt,
        previous_read_receipt, sensitivity, previous_sequence_number, previous_delivery_flags;
    bool return_path;
    char expiry_date[MM_DATE_TEXT];

    // Shared working values of the completion.
    bool message_sent, ok_to_log;
    int32_t error_type; // 0 none, 1 queue file, 2 broadcast refused, 3 no user, 4 locating
    vstring error_adr;
    vstring boundary_marker_raw;
    vstring default_charset7_name, default_charset8_name, default_charsetesc_name,
        default_charset_name;
    he_line_buffer **instance_header; // a heap header store, or nil
    int32_t channel_index, save_channel_index;
    bool partial_defragment;
    int32_t block_estimate;
    segstring previous_host;
    bool previous_holdit;
};

// Error types of the frame.
enum mm_wtend_error_types : int32_t {
    mm_wtend_no_error = 0,
    mm_wtend_queue_error = 1,
    mm_wtend_broadcast_error = 2,
    mm_wtend_user_error = 3,
    mm_wtend_locate_error = 4
};

ORVE_API rp_replyval mmc_wtend(mm_context *context);
ORVE_API rp_replyval mm_wtend();

// Fails every pending recipient with 5.i.j and the reply text as comment.
ORVE_API void mmc_wtend_good_to_bad(int32_t i, int32_t j, LOC_mmc_wtend *frame);

// The deferred copy and the notices: returns 9, or a failure value with the reply record set.
using mm_wtend_followup_routine = rp_replyval (*)(LOC_mmc_wtend *frame, bool deferred,
                                                  bool notices);
ORVE_API mm_wtend_followup_routine mm_set_wtend_followup_routine(mm_wtend_followup_routine r);

// Reasons and small line writers.
ORVE_API rp_replyval mmc_wreason(mm_context *context, const vstring *when, const bigvstring *why);
ORVE_API rp_replyval mm_wreason(const vstring *when, const bigvstring *why);
ORVE_API void mm_write_reasons(mm_context *context, const vstring *marker);
ORVE_API rp_replyval mm_write_indented_line(void *icontext, const bigvstring *line);
ORVE_API rp_replyval mm_send_line(void *icontext, bigvstring *line);
ORVE_API bool mm_sieve_output(void *scontext, const bigvstring *line); // a trace line; true
ORVE_API void bbw(vstring *st);

// Sizes of a header as the copy writes it, and the priority class of a channel.
ORVE_API rp_replyval mm_count_line(void *icontext, const bigvstring *line);
ORVE_API void mm_compute_header_size(he_header header, bool init, bool trim,
                                     mm_size_record *header_size, LOC_mmc_wtend *frame);
ORVE_API void mm_fix_priority(mm_channel *channel, LOC_mmc_wtend *frame);
// A size record in blocks of the configured block size (bytes when it is 1 or less).
ORVE_API int32_t mm_size_in_blocks(const mm_size_record *size);

// ---- per-copy header (instance.cpp, received.cpp, hrewrite.cpp, encwords.cpp) ----

// The header instance of the current copy into `header` (empty on entry): the message header
// trimmed, extended and overridden for the copy, with Return-path:, Received: and
// X-Envelope-to: as asked, rewritten for the destination channel. The message header itself
// is never changed, and every shared override value comes back as it was.
ORVE_API void mm_build_header_instance(he_header header, bool do_x_env_to, bool add_received, bool add_return_path,
                                       LOC_mmc_wtend *frame);
// Line sink that parses written header lines back into a header store: `pcontext` is an
// mm_push_target. Returns 9.
struct mm_push_target {
    mm_context *context;
    he_line_buffer **header;
    he_state *state;
};
ORVE_API rp_replyval mm_push_line(void *pcontext, const bigvstring *line);

// This hop's Received: text into `via` (nil: a private one); with a frame also into `header`.
ORVE_API void mmc_build_received(he_header header, mm_context *context, bool add_orig_recip, LOC_mmc_wtend *frame,
                                 bigvstring *via);
// Takes out the header's first Received: line when it carries this hop's mark (lvalu 0).
ORVE_API void mm_remove_own_received(he_header header);

// Removal of bracketed sequence numbers from a subject: the run's state and its three steps.
// Whether appends still go to the primary text or to the overflow chain (the MIME writers' enum).
using mm_vplace_type = content_location;
enum bigcomp_seq_num_space_type : int32_t { starting = 0, not_seen = 1, seen = 2 };
struct LOC_bigcompress_sequence_numbers {
    LOC_mmc_wtend *LINK;
    vstring sequence;
    bigvstring vs3;
    bigvstringl *vl3, *vo3;
    mm_vplace_type location;
    bigcomp_seq_num_space_type space;
};
ORVE_API void bigcompress_sequence_numbers(const bigvstring *vs1, const bigvstringl *vo1, bigvstring *vs2,
                                           bigvstringl **vo2, LOC_mmc_wtend *frame);
ORVE_API void bigcompress_sequence_numbers_pchar(char ch, LOC_bigcompress_sequence_numbers *LINK);
ORVE_API void bigcompress_sequence_numbers_schar(char ch, LOC_bigcompress_sequence_numbers *LINK);
ORVE_API void bigcompress_sequence_numbers_cchar(char ch, LOC_bigcompress_sequence_numbers *LINK);

// Header rewriting for the destination channel (hrewrite.cpp) and its encoded-word machine
// (encwords.cpp): the replacement state of one line and the frame of one call.
struct mm_rewrite_context_type {
    he_line_buffer **first_ptr;
    he_line_buffer *last_line;
    he_line_buffer *current_line;
    he_line_types current_item;
    mm_vplace_type replace_location;
    bool replace_started; // a word was replaced: the line's text is being copied
    bigvstring replace_ltext;
    bigvstring bigtmpv2;
    bigvstringl *replace_lover_first, *replace_lover_last;
    int8_t old_encoding;
    int8_t new_encoding;
    vstring new_charset_name;
    vstring new_language_name;
};
struct LOC_mmc_rewrite_header {
    mm_context *context;
    mm_rewrite_context_type hcontext;
    he_rewrite_codes current_rewrite;
    int32_t state;
    char previous_char; // the character fed before this one, 0 at the start of a line
    int32_t current_position;
    int32_t saved_position;
    int32_t old_charset_index, new_charset_index;
    int32_t relabel_only;
    bool detect_charset;
    bigvstring bigtmpv1;
    bigvstringl *current_lover;
    bigvstringl *saved_lover;
    vstring probe_base;
    vstring old_charset_name;
    // The last probe of this call and the mapping's answer: words of one charset ask once.
    bool probe_cached;
    bool cached_matched;
    vstring cached_name;
    vstring cached_result;
};
ORVE_API void mmc_rewrite_header(mm_context *context_, he_header first, bool convert_charset, bool is_message);
ORVE_API void mm_header_overflow(void *icontext, bigvstring *vs, bigvstringl *vsl);
ORVE_API void mm_da_rewrite_header(void *mcontext, he_header header, bool is_message);
// A channel's header option set in `slot`, created on first use under mm_header_option_mutex
// from "ORVE_TABLE:" + channel name + suffix (the defaults when the file does not open).
ORVE_API he_header_options *mm_channel_header_option_set(he_header_options **slot, const mm_channel *channel,
                                                         const char *suffix);
// Writes the header out through the option set and reads it back in its place (left as it was
// when the writing fails).
ORVE_API void mm_rewrite_header_with_options(mm_context *context, he_header header, const he_header_options *set,
                                             const he_header_read_options *read_options, int32_t line_length,
                                             int32_t increment);
ORVE_API void mm_rewrite_process_char(char ch, LOC_mmc_rewrite_header *LINK);
ORVE_API void mm_rewrite_restart_char(LOC_mmc_rewrite_header *LINK);
ORVE_API void mm_replace_char(mm_rewrite_context_type *hcontext, char ch);
ORVE_API void mm_replace_vstring(mm_rewrite_context_type *hcontext, const vstring *suffix);
ORVE_API void mm_replace_bigvstring(mm_rewrite_context_type *hcontext, const bigvstring *suffix);
ORVE_API int32_t mm_rewrite_writeenc(void *icontext, bigvstring *output_line);
ORVE_API void mm_rewrite_writedec(void *icontext, bigvstring *output_line, bool eol);

// Copy stage (copies.cpp): every channel's copies, bitbucket receipts and wake-ups.
void mm_wtend_copies(LOC_mmc_wtend *frame);
// The frame's previous_* values (and previous_holdit) become those of recipient `p`.
void mm_take_previous_values(LOC_mmc_wtend *frame, const mm_address *p);
// The split tests that compare recipient values (envelope from ... force single): the trace
// text of the first that holds between the frame's previous values and `p`, or nil.
const char *mm_recipient_values_split(LOC_mmc_wtend *frame, const mm_address *p);
// Terminal delivery of a SEND, SAML or SOML submission to the recipients of the local
// channel's list `head` (broadcast.cpp); marks the recipients that need no queue copy
// processed (2) and records refusals of a SEND in error_type / error_adr. The text is converted
// with the merge list the channel's copies use (`merge`, may be nil).
void mm_wtend_broadcast(LOC_mmc_wtend *frame, mm_address *head, da_merge *merge);
// A written file of mm_real_channel: its queue-cache entry (unless held) and log records, with
// mm_filename and the given size (the queue-cache registration routine below).
void mm_register_file(LOC_mmc_wtend *frame, int32_t subdir, const vstring *user, int32_t count, bool held,
                      const mm_size_record *size, const vstring *log_message_id);
// A queue file that could not be created for the addresses from `first`: "error creating queue
// entry for" the address and file name in f->error_adr (the error text once per new error
// value), and error_type queue error.
void mm_wtend_record_create_failure(LOC_mmc_wtend *f, const mm_address *first, int32_t e1, int32_t e2);
// The job-controller wake-up of mm_real_channel after `file_count` files of `address_count`
// recipients (none for slave-only channels, low priorities, job-controller cache mode); with
// trace_call the call's arguments are traced (debug above 4).
void mm_wake_real_channel(LOC_mmc_wtend *frame, int32_t address_count, int32_t file_count, bool trace_call);
// The deferred (reprocess) copy (deferred.cpp); the delivery status and disposition
// notifications (notices.cpp, texts in notetexts.cpp).
void mm_wtend_deferred_copy(LOC_mmc_wtend *frame);
void mm_wtend_notifications(LOC_mmc_wtend *frame);
void mm_wtend_dispositions(LOC_mmc_wtend *frame);
// The default follow-up: the three steps above, each skipped once error_type is 1; returns 9.
rp_replyval mm_wtend_followup(LOC_mmc_wtend *frame, bool deferred, bool notices);

// The context's cached charset map (mm_charset_map) made to convert charset `from` into
// `to`, built when it converts another pair; false when it cannot be built (encwords.cpp).
bool mm_ensure_charset_map(mm_context *context, int32_t from, int32_t to);

// Final checks (checks.cpp): nonzero is an early result of mmc_wtend.
rp_replyval mm_wtend_final_checks(LOC_mmc_wtend *frame);
rp_replyval mm_wtend_message_settings(LOC_mmc_wtend *frame);

// Spam-filter verdicts of one slot (verdicts.cpp): 0, or 224 with the reply record set.
rp_replyval mm_spamfilter_verdicts(LOC_mmc_wtend *frame, int32_t slot);
// Expansion of a verdict's action template (result length, 0 on failure; default: the
// rewriting layer's mmc_determine_url at the caller's level) and compilation of the resulting
// filter onto an address, at filter level `level` (default: none, until the filter language
// registers its compiler).
struct mm_verdict_routines {
    int32_t (*determine_url)(mm_context *context, const vstring *url_template, const vstring *address,
                             const vstring *mailbox, const vstring *uid, vstring *result, int32_t max);
    void (*process_sieve_file)(mm_context *context, const vstring *url, mm_address *address,
                               int32_t level);
};
// Installs the routines (nil: the defaults; a nil field keeps its default).
ORVE_API void mm_set_verdict_routines(const mm_verdict_routines *routines);
// True when the verdict filters' compile routine is registered.
ORVE_API bool mm_verdict_routines_registered();

// The queue-cache registration of a written copy (default os_mm_put_outbound); tests record.
using mm_put_outbound_routine = void (*)(const char *channel, vstring *filename, int subdir, vstring *username,
                                         vstring *recipient_system, int recipient_count, int priority,
                                         const os_deliver_start_time_type *expiry,
                                         const os_deliver_start_time_type *deferred, void *file_id,
                                         const message_information *message_info, vstring *aftertime,
                                         void *spare);
ORVE_API mm_put_outbound_routine mm_set_put_outbound_routine(mm_put_outbound_routine r);

#endif
