/* context.h - the submission context record, the recipient node and the records they carry.
 *
 * mm_context holds one submission of one message: envelope texts, the recipient trees (one
 * head per channel, every empty child pointing at the context's sentinel node), the two text
 * sets (header store, memory chunks, temporary file), the output buffers of the queue-file
 * writer, counters and limits, filter and spam-filter state, pending log entries and the reply
 * record of the last failure. It belongs to one thread at a time and is never locked.
 *
 * mm_context_default is the process-wide context of the mm_ forms (nil until mm_sbinit);
 * mm_local_channel / mm_extra_local_channel are the channels that rewriting treats as local.
 *
 * Records owned by other areas (filters, spam-filter plug-ins, MIME descriptions, notification
 * entries, character-set maps) are reached through pointers to their declared names only.
 *
 * Limits: text sets MM_TEXT_SETS, spam-filter slots MM_SPAMFILTER_SLOTS, output buffers
 * MM_BLOCK_BUFFERS (entry MM_QUEUE_OUTPUT is the queue file), identifier table MM_ID_HASH_SIZE.
 */
#ifndef ORVE_CONFIG_CONTEXT_H
#define ORVE_CONFIG_CONTEXT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "auth/digest.h"
#include "core/reply.h"
#include "core/symtab.h"
#include "syntax/header_store.h"
#include <orve/os_time.h>

struct mm_channel;
struct he_state;
struct he_header_options;
struct he_decode_map;
struct da_describe;
struct mm_notary;
struct mm_disposition;
struct mm_header_addition_record;
struct mm_header_trim_record;
struct mm_milter_record;
struct log_entry_type;
struct mm_chunk;
struct mm_context;

// The actions of a filter result and the capabilities of a filter, one numbering: `handling`
// of a result record holds 1 << action for each action taken, `required` of a compiled filter
// and of an evaluation handle holds 1 << capability for each one that `require` named. In
// `handling` bit 18 cancels the implicit keep; in `required` it records require "copy".
enum mm_handling_options : int32_t {
    mm_handle_discard = 0,
    mm_handle_reject = 1,
    mm_handle_vacation = 2,
    mm_handle_keep = 3,
    mm_handle_fileinto = 4,
    mm_handle_redirect = 5,
    mm_handle_error = 6,
    mm_handle_capture = 7,
    mm_handle_hold = 8,
    mm_handle_envelope = 9,
    mm_handle_imap4flags = 10,
    mm_handle_jettison = 11,
    mm_handle_relational = 12,
    mm_handle_addheader = 13,
    mm_handle_subaddress = 14,
    mm_handle_variables = 15,
    mm_handle_spamtest = 16,
    mm_handle_virustest = 17,
    mm_handle_cancelkeep = 18,
    mm_handle_refuse = 19,
    mm_handle_regex = 20,
    mm_handle_mime = 21,
    mm_handle_notify = 22
};
using mm_handle_types = mm_handling_options;

struct sy_expression;
struct sy_eval_context;

// One compiled filter, shared by the process cache and every result record that uses it;
// `refcount` counts those holders. It is an atomic counter, so a holder that changes it under
// mm_expression_mutex and one that does not never race (the filter layer's own hot path takes
// no mutex for it); the holder that brings it to zero frees the filter.
struct mm_expression_cache {
    bigvstring name;   // the cache key
    vstring addr;      // the address the filter belongs to ("" for none)
    vstring owner;     // the address told about errors
    vstring personal;  // empty
    sy_expression *exp; // the compiled code
    vstringl *str;      // the kept source text, or nil
    intptr_t store;     // the evaluation store handed to the engine (0)
    uint32_t required;  // capabilities: bit 1 << mm_handling_options
    std::atomic<int32_t> refcount;
};
static_assert(std::atomic<int32_t>::is_always_lock_free, "a filter's count is a plain 32-bit word");

// One vacation or notify action of a result record.
struct mm_vacation {
    mm_vacation *link;
    bigvstringl *atext; // the reply or notification text
    bigvstring stext;   // vacation: the subject; notify: the second ":options" text
    vstring hash;       // Base64 MD4 digest identifying the reply
    vstring recip;      // notify: the recipient; vacation: empty
    int32_t hours;
    bool mime;
    bool notify;
    int32_t echo; // 0 a reply, 1 ":headers", 2 ":echo" (vacation), 5 ":echo" (notify)
};

struct mm_address;
struct mm_address_pool;

// The counted texts of a result record. They are kept apart from the record and made when the
// first one is set: a record is made for every filter of every recipient, on every cache hit,
// most never set a text, and without them the record is small enough for the allocator's
// per-thread cache of small blocks.
struct mm_result_texts {
    vstring vacation_file;
    vstring spamtext;
    vstring virustext;
    vstring reject;
    vstring reason; // the evaluation error
    vstring refuse;
};

// The result of one filter for one message. A record owns its lists, its vacation records and
// its texts, and holds one reference to its compiled filter (a copy made with `dup` set shares
// the original's reference, and has texts of its own: see mm_copy_result_texts).
struct mm_expression_eval {
    mm_expression_cache *cache;
    mm_result_texts *texts; // nil until a text is set (read through mm_result_texts_of)
    bool dup;
    double spamlevel; // -1e20: none
    int32_t viruslevel; // -1: none
    bigvstringl *wildarray; // match values; a node's generation is its match number
    mm_expression_eval *link; // next record of the same submission-cache bucket
    uint32_t handling;        // actions: bit 1 << mm_handling_options
    vstringl *redirectlist;
    int32_t redirectcount;
    mm_vacation *vacation;
    int32_t vacationcount, notifycount, fileintocount;
    vstringl *fileintolist;
    bool fileintook;
    vstringl *capturelist;
    int32_t capturecount;
    vstringl *addflagkeep;
    vstringl *addconvtagkeep;
    mm_address *relatedaddress;
    mm_header_addition_record *addheaderlist;
    mm_header_addition_record *addheaderkeep, *addheaderdiscard;
    int32_t addheadercount;
    bool addheaderrecreate;
    bool system;
    time_vector current_time_vector;
    int64_t current_time_value;
    bool vacation_done;
    bool error_reported; // the owner was told of an evaluation error (once per record)
};
// Every attach makes one and every submission frees it: glibc's per-thread cache serves blocks
// of up to 1,032 bytes without a lock, larger ones go to the shared bins.
static_assert(sizeof(mm_expression_eval) <= 1024, "a result record fits the allocator's per-thread cache");

// A list node of filters to apply to an address.
struct mm_sieve {
    mm_expression_eval *exp;
    mm_sieve *link; // the submission's list of every node, for freeing
    mm_sieve *next; // the next filter of the same address
};

// The evaluation handle of a filter: the submission filtered (nil for a text on its own), the
// engine's variables, the result record, the capabilities collected by a compile.
struct mm_eval_context {
    mm_context *mcontext;
    sy_eval_context *scontext;
    mm_expression_eval *econtext;
    uint32_t required;
};

// Entries of the table of identifiers whose answer is already known.
constexpr int32_t MM_ID_HASH_SIZE = 9;
constexpr int32_t MM_TEXT_SETS = 2;
constexpr int32_t MM_SPAMFILTER_SLOTS = 4;
constexpr int32_t MM_BLOCK_BUFFERS = 3;
constexpr int32_t MM_QUEUE_OUTPUT = 2; // output index of the queue file
constexpr int32_t MM_LAST_EXPRESSIONS = 34;
constexpr int32_t MM_DATE_TEXT = 23; // length of a date text
constexpr uint32_t MM_NO_DELIVER_BY = 4294967295u;

enum mm_in_places : int32_t { mm_in_start = 0, mm_in_header = 1, mm_in_internal = 2, mm_in_external = 3 };
enum mm_tmpfile_states : int32_t { mm_tmp_closed = 0, mm_tmp_opened = 1, mm_tmp_inuse = 2 };
enum mm_submit_types : int32_t { mm_submit_mail = 0, mm_submit_send = 1, mm_submit_saml = 2, mm_submit_soml = 3 };
enum mm_operation_types : int32_t {
    mm_operation_default = 0,
    mm_operation_submit = 1,
    mm_operation_relay = 2,
    mm_operation_passthrough = 3,
    mm_operation_condpass = 4,
    mm_operation_condrelay = 5
};

// Sizes in queue-file terms; whole blocks of block_size carry from bytes into blocks.
struct mm_size_record {
    int32_t bytes;
    int32_t blocks;
    int32_t lines;
};

struct mm_deliver_by_record {
    uint32_t by_time; // MM_NO_DELIVER_BY: no request
    char by_mode;
    char by_trace;
};

// An output buffer of the line writer; its room is the configuration's buffer_size.
struct mm_buffer {
    int32_t length;
    int32_t position;
    int32_t room;
    char *body;
};

// Per-message log data (seconds since 1970 in 32 bits; message_start_time 0 = unset).
struct log_misc {
    int32_t operation_start_time;
    int32_t message_start_time;
    int32_t jobmessages;
    int32_t priority;
    bool saslused;
    bool tlsused;
    vstring applicationinfo;
    vstring transportinfo;
    vstring envelopeid;
};
using mm_log_misc_record = log_misc;

// Per-address results of alias and directory lookups. A plain value: copied by value from an
// alias to its members; every pointer refers to memory that the submission context owns.
// Tri-state fields (must_mod_pending, auth_fail_pending, must_hold_pending, use_mailhost):
// 0 nothing, 1 pending / route through mailhost, -1 satisfied / the mail host is local.
struct mm_alias_arguments {
    vstring envelope_from, reply_to, errors_to, warnings_to, comments, username;
    vstring priority, sensitivity, importance, precedence, deferred, expiry;
    vstring header_from, header_to;
    bigvstring prefix_text, suffix_text; // pieces, each followed by the byte 1
    int32_t sequence_number;             // sign * (k * 10,000,000 + n)
    int32_t delivery_receipt;
    mm_header_addition_record *header_addition;
    vstring alias;
    int32_t new_envelope_from; // envelope_from replaces the return address
    int32_t must_mod_pending;
    vstring error_text;
    vstring mailhost;
    int32_t use_mailhost;
    int32_t holdit_overlay;
    vstring list_name;
    vstring digest_delta; // the next digest time and the remaining count of its recurrence
    vstring optin[MM_SPAMFILTER_SLOTS]; // length -1: not set
    int32_t optin_save[MM_SPAMFILTER_SLOTS]; // lengths of optin to cut back to
    void *capture_stack;    // captured addresses (a vstringl chain), most recent first
    vstring conversion_tag; // source conversion tags, comma-separated
    // Directory results for the current address and its members.
    vstring presence, recipient_id, autosecretary, personal_name, addflag;
    mm_header_trim_record *header_trim;
    shortvstring disk_quota, message_quota, domain_disk_quota, domain_message_quota;
    // What the directory lookups found for the address; read by the URL templates.
    vstring host_domain;   // the hosted domain ("$I", set by "$V")
    vstring program_name;  // "$P"
    vstring delivery_file; // "$F"
    vstring spare1, spare2, spare3, spare4, spare5;
    vstring routing_address;     // the routing address of a user entry
    vstring mbox, xadr;          // what the directory lookup was made for
    int32_t orclauses;           // 0 after [and], 1 after [or]
    int32_t auth_fail_pending, must_hold_pending;
    mm_sieve *sieve_save, *sieve_last; // positions in the recipient's filter chain
};
using mm_arguments_record = mm_alias_arguments;

// One recipient in a channel's tree. Text fields point at shared list nodes: equal pointers
// mean equal values.
struct mm_address {
    // The tree links and every field the tree order reads (rank_address) come first and
    // together: an insertion compares against one node per level, and this keeps each
    // comparison to the first few cache lines of the node.
    mm_address *left, *right;
    int32_t red;
    int32_t delivery_receipt;
    int32_t sequence_number;
    vstringl *envelope_from, *username;
    vstringl *reply_to, *errors_to, *warnings_to;
    vstringl *comments;
    bigvstringl *prefix_text, *suffix_text;
    vstringl *priority, *sensitivity, *importance, *precedence, *expiry, *deferred, *header_from, *header_to,
        *conversion_tag;
    vstringl *optin[MM_SPAMFILTER_SLOTS];
    mm_header_addition_record *header_addition;
    mm_header_trim_record *header_trim;
    segstring val, host;
    mm_sieve *sieve;

    mm_address *link;
    mm_address *spamfilter[MM_SPAMFILTER_SLOTS];
    segstring inter, initial, recipient_id;
    vstringl *bcc;
    vstringl *original_address;
    vstringl *coa, *presence, *autosecretary;
    bigvstringl *media_features;
    char original_address_type[40];
    int32_t read_receipt;
    shortvstring disk_quota, message_quota, domain_disk_quota, domain_message_quota;
    int32_t full_bcc;
    uint8_t processed;
    uint8_t logreceived;
    vstringl *addflag, *filter;
    int32_t delivery_flags;
};

struct mm_context {
    // Line buffers
    bigvstring mm_body_line;
    bigvstring mm_line_buffer;
    bigvstring mm_envelope_to_text;

    // Times, identifiers and envelope texts
    char mm_deliver_start_time[MM_DATE_TEXT];
    char mm_header_deferred_delivery[MM_DATE_TEXT];
    char mm_actual_deferred_delivery[MM_DATE_TEXT];
    char mm_orig_adr_type[40];
    vstring mm_deliver_unique_id;
    vstring mm_session_unique_id;
    vstring mm_filename;
    vstring mm_host;
    vstring mm_source_rules_channel, mm_destination_rules_channel;
    vstring mm_destination_list_name;
    vstring mm_local_alias;
    vstring mm_forced_sender;
    vstring mm_original_envelope_id, mm_new_envelope_id;
    vstring mm_return_address, mm_mapped_return_address, mm_canonical_return_address;
    vstring mm_message_id;
    vstring mm_bcc;
    vstring mm_source_system, mm_source_protocol, mm_source_auth;
    vstring mm_read_receipt_address, mm_delivery_receipt_address;
    vstring mm_access_tag;
    vstring mm_intermediate_address;
    vstring mm_diagnostic;
    vstring mm_username;
    vstring mm_auth_password;
    vstring mm_override_postmaster;
    vstring mm_preferred_language, mm_language;
    vstring mm_solicit;
    mm_deliver_by_record mm_deliver_by;
    mm_alias_arguments mm_arguments;

    // Character sets
    vstring mm_header_charset7, mm_header_charset8;
    vstring mm_dest_charset7, mm_dest_charset8;
    he_decode_map *mm_charset_map;
    bool mm_convert_charset;

    // Channels, recipients and per-channel trees
    mm_channel *mm_source_channel, *mm_destination_channel, *mm_original_channel, *mm_real_channel;
    sy_tableindex mm_real_channel_index;
    int32_t mm_expand_channel_index;
    mm_address **mm_channel_addresses;
    int32_t mm_channel_addresses_count; // entries of mm_channel_addresses
    mm_address *mm_wadr_deferred;
    mm_address *mm_zero_address;
    void *mm_wadr2_spare; // a released expansion state of one mailbox, kept for the next (submit)
    mm_address_pool *mm_node_pool; // the recipient nodes of the message in progress (submit)
    mm_address mm_zero_address_value;
    bigvstringl *mm_to_line_first, *mm_to_line_last, *mm_cc_line_first, *mm_cc_line_last;
    bigvstringl *mm_bcc_line_first, *mm_bcc_line_last, *mm_local_line_first, *mm_local_line_last;
    bigvstringl *mm_specials_first, *mm_specials_last;
    bigvstringl *mm_envelope_to_over;
    mm_notary *mm_notary_recipients;
    int32_t mm_notary_count;
    he_line_buffer **mm_notary_header;
    int32_t mm_notary_actions;
    mm_disposition *mm_disposition_recipients;

    // Text pools of the recipients
    vstringl *mm_last_main;
    bigvstringl *mm_last_bigmain;
    vstringl *mm_last_val;
    vstringl *mm_last_envelope_from, *mm_last_reply_to, *mm_last_errors_to, *mm_last_warnings_to,
        *mm_last_comments, *mm_last_bcc, *mm_last_original_address, *mm_last_status_comment,
        *mm_last_remote_mta, *mm_last_diagnostic_code, *mm_last_subject, *mm_last_username,
        *mm_last_priority, *mm_last_sensitivity, *mm_last_precedence, *mm_last_importance,
        *mm_last_deferred, *mm_last_expiry, *mm_last_conversion_tag, *mm_last_header_from,
        *mm_last_header_to, *mm_last_presence, *mm_last_autosecretary, *mm_last_addflag;
    vstringl *mm_last_optin[MM_SPAMFILTER_SLOTS];
    bigvstringl *mm_last_prefix_text, *mm_last_suffix_text;
    mm_header_addition_record *mm_last_header_addition;
    mm_header_trim_record *mm_last_header_trim;
    mm_sieve *mm_last_sieve;
    mm_expression_eval *mm_last_expression[MM_LAST_EXPRESSIONS];

    // Header stores and message text
    he_header mm_message_header[MM_TEXT_SETS];
    int32_t mm_in_place[MM_TEXT_SETS];
    int32_t mm_readwhich, mm_writewhich;
    he_state *mm_push_state;
    mm_chunk *mm_tmpchunk_first[MM_TEXT_SETS], *mm_tmpchunk_last[MM_TEXT_SETS];
    mm_chunk *mm_tmpchunk_middle[MM_TEXT_SETS];
    int32_t mm_tmpchunk_position[MM_TEXT_SETS];
    FILE *mm_tmpfile[MM_TEXT_SETS];
    vstring mm_tmpfile_names[MM_TEXT_SETS];
    int32_t mm_tmpfile_open[MM_TEXT_SETS];
    mm_buffer *mm_block_buffer[MM_BLOCK_BUFFERS];
    int32_t mm_fd;
    vstring mm_final_filename; // name the queue file takes when it is closed
    bool mm_output_error;
    FILE *mm_option_file;
    mm_size_record mm_message_size, mm_header_size, mm_part_size;
    int32_t mm_maximum_line_length;
    bool mm_8bit, mm_header_8bit, mm_esc;
    md_type mm_message_hash;
    vstring mm_message_hash_string;
    da_describe *mm_describe_first, *mm_describe_last;
    int32_t mm_use_da_message_handling, mm_prev_da_message_handling;
    int32_t mm_use_da_multipart_handling, mm_prev_da_multipart_handling;
    bool mm_use_da_vostrel, mm_prev_da_vostrel, mm_use_da_save_headers, mm_prev_da_save_headers;
    int32_t mm_send_line_count;
    int32_t mm_line_continues; // the text line in mm_line_buffer continues an earlier piece
    bool mm_line_is_header;    // the continued line is a header line

    // Counters, limits and estimates
    int32_t mm_original_flags, mm_wadr_in_count, mm_wadr_out_count, mm_maxblocks, mm_maxlines;
    int32_t mm_blocklimit, mm_linelimit, mm_headerlimit, mm_holdlimit, mm_disklimit;
    int32_t mm_expectedblocks, mm_expectedlines, mm_expandlimit, mm_recipientlimit,
        mm_recipientcutoff, mm_copy_estimate, mm_transactionlimit, mm_transactioncount;
    int32_t mm_sensitivitylimit, mm_sensitivityused, mm_daysqueued, mm_lastnotice, mm_nextnotice;
    int32_t mm_protocol_delay, mm_rewrite_user_error, mm_report_type, mm_handling;
    int32_t mm_read_receipts, mm_delivery_flags, mm_via_alias, mm_add_bcc, mm_aliases_allowed;
    int32_t mm_wadr_picky, mm_submit_type, mm_operation_type, mm_content_return;
    int32_t mm_miscellaneous_level, mm_context_debug, mm_channel_debug, mm_replace_to;
    int32_t mm_flowthru, mm_holdit;

    // Switches
    bool mm_partial_message, mm_pastlimit, mm_logging_needed, mm_fixup_result, mm_held;
    bool mm_replace_cc, mm_replace_bcc, mm_delete_to, mm_delete_cc, mm_delete_bcc;
    bool mm_add_envelope, mm_add_to, mm_add_cc, mm_add_local, mm_8bitok;
    bool mm_read_comment_control, mm_delivery_comment_control, mm_suppress_receipts;
    int32_t mm_access_failure; // an identifier check rejected a channel
    int32_t mm_reprocessing;   // the message is being reprocessed
    bool mm_keep_order, mm_force_bitbucket, mm_master_operation, mm_no_vacation, mm_nosolicit;
    bool mm_id_set[MM_ID_HASH_SIZE]; // per entry of mm_id_hash: the identifier is held
    sy_tableentry mm_id_hash[MM_ID_HASH_SIZE];

    // Filters, spam filters, milter
    mm_expression_eval *mm_master_expression;
    mm_sieve *mm_master_sieve;
    mm_expression_eval *mm_source_expression;
    mm_sieve *mm_source_sieve;
    mm_eval_context *mm_int_eval_context;
    he_header_options *mm_send_header_options, *mm_return_header_options;
    vstring mm_spamfilter_ok[MM_SPAMFILTER_SLOTS];
    void *mm_spamfilter_message[MM_SPAMFILTER_SLOTS];
    void *mm_spamfilter_optin[MM_SPAMFILTER_SLOTS];
    mm_address **mm_spamfilter_addresses[MM_SPAMFILTER_SLOTS];
    int32_t mm_spamfilter_adrcount[MM_SPAMFILTER_SLOTS];
    bool mm_spamfilter_error_pending[MM_SPAMFILTER_SLOTS];
    double mm_spamlevel;
    vstring mm_spamtext;
    int32_t mm_viruslevel;
    vstring mm_virustext;
    void *mm_outbound;
    mm_milter_record *mm_milter;

    // Logging and reply
    log_misc mm_log_misc;
    log_entry_type *mm_log_entries;
    vstringl *mm_log_vstrings;
    vstringl *mm_reason_when_first, *mm_reason_when_last;
    bigvstringl *mm_reason_why_first, *mm_reason_why_last;
    rp_bufstruct mm_local_reply;
    vstring mm_right_default[2];
    // The public interface's status of a refused envelope start (0: none); nothing is queued
    // on a refused envelope.
    int32_t mm_envelope_refusal;
};

// A result record's texts to read: empty ones for a record that has none yet, or for no record.
ORVE_API const mm_result_texts &mm_result_texts_of(const mm_expression_eval *e);
// A result record's texts to change, made (every text empty) on the first call.
ORVE_API mm_result_texts &mm_result_texts_to_set(mm_expression_eval *e);
// Copies `from` into one text of the record, making the texts only for a text that is not empty.
ORVE_API void mm_set_result_text(mm_expression_eval *e, vstring mm_result_texts::*text, const vstring *from);
// A copy of from's texts for `to` (none when from has none), for a record copied byte for byte;
// whatever `to` pointed at is not freed.
ORVE_API void mm_copy_result_texts(mm_expression_eval *to, const mm_expression_eval *from);
// Frees the record's texts; the record has none again.
ORVE_API void mm_drop_result_texts(mm_expression_eval *e);

ORVE_API extern mm_context *mm_context_default;
ORVE_API extern mm_channel *mm_local_channel;
ORVE_API extern mm_channel *mm_extra_local_channel;

#endif
