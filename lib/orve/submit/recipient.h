/* recipient.h - recipient entry: the recipient error kinds, the call state of one recipient
 * call, the notification entries, the expansion working state, the settings calls.
 *
 * Modules: errors.cpp (convert_error, presence_check), notary.cpp (mmc_wnadr, mmc_wdadr,
 * mm_notify_rank, mmc_good_to_bad, mmc_set_miscellaneous), variants.cpp (the set-up, routing,
 * postmaster rule and alias variants of one mailbox), aliases.cpp (the alias sources, their
 * loops and failures, empty expansions), forward.cpp (header address lists, forwarding),
 * checks.cpp (channel checks, access mappings, filters, spam-filter registration, SEND/SAML,
 * existence of local users), filters.cpp (mmc_add_sieve_file, mmc_append_header_addition),
 * access.cpp (pieces shared with the envelope access mapping), record.cpp (rewrite failures,
 * the disposal rules, direct insertion, recording in the channel tree), recipient.cpp
 * (mmc_wadr, mm_wadr1, mm_wadr2, mmc_waend), settings.cpp (the small setters and calls).
 *
 * Status codes: reply values of core/reply.h; mmc_wadr always returns 9 and leaves its outcome
 * in the context's reply (96 added or answered, 9 nothing added, else the error's value).
 * The mm_ forms before mm_sbinit (a nil context) add nothing: mmc_wadr leaves 138 "no
 * addressees" in the process-wide reply, mmc_wnadr answers 139, mmc_wdadr and mmc_good_to_bad
 * 138, and the blocks handed to them are released.
 *
 * Seams: mm_catsubaddress is registered by the alias layer at load
 * (mm_set_catsubaddress_routine); nil (tests) puts back the plain form that fills "+*" with "+"
 * and the subaddress. The alias lookups, the member
 * reader and the filter attachment come from mm_set_alias_source_routines (the alias and filter
 * layers install theirs at load; stand-ins otherwise).
 */
#ifndef ORVE_SUBMIT_RECIPIENT_H
#define ORVE_SUBMIT_RECIPIENT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/channel.h"
#include "config/context.h"
#include "config/hostline.h"
#include "rewrite/rules.h"
#include "syntax/address.h"
#include "syntax/header_store.h"

// ---- error kinds ----

enum mm_error_types : int32_t {
    no_errors_yet = 0, syntax_error, unknown_host, unknown_user, unknown_alias, access_failure,
    alias_locked, alias_auth, alias_fileerror, alias_fileexist, alias_temp, send_remote_error,
    send_unknown_error, block_over, line_over, list_block_over, list_line_over, user_block_over,
    user_line_over, recipient_over, sieve_access, sieve_syntax, disabled_user, disabled_alias,
    over_quota, temporary_failure, permanent_failure, syntax_8bit, local_illegal, receipt_it,
    multiple_addrs, forced_reprocess, inactive_user, inactive_group, disabled_group, deleted_user,
    deleted_group, duplicate_addrs, spamfilter_error, still_held, empty_alias, no_soliciting,
    spare1_error, spare2_error
};
constexpr int32_t MM_ERROR_TYPES = 44;
static_assert(spare2_error + 1 == MM_ERROR_TYPES, "44 error kinds");

// Flags of the configuration's use_permanent_error.
constexpr int32_t MM_PERM_INACTIVE_USER = 1;
constexpr int32_t MM_PERM_INACTIVE_GROUP = 2;
constexpr int32_t MM_PERM_OVER_QUOTA = 4;
constexpr int32_t MM_PERM_ALIAS_FILE = 8;
constexpr int32_t MM_PERM_RECIPIENT_OVER = 16;

// Flags of mm_wadr_picky.
constexpr int32_t MM_PICKY_ANY_ERROR = 1;
constexpr int32_t MM_PICKY_NEW_FROM = 2;
constexpr int32_t MM_PICKY_DEFER = 4;
constexpr int32_t MM_PICKY_ONE_ADDRESS = 8;
// Flags of mm_delivery_flags read here.
constexpr int32_t MM_DFLAG_REDIRECT = 256;
constexpr int32_t MM_DFLAG_VIA_ALIAS = 2048;

constexpr int32_t MM_OPEN_ALIASES = 10;
constexpr int32_t MM_ADR_TYPE = 40;
constexpr int32_t MM_INDENT_MAX = 256;

// ---- notifications ----

enum mm_action_types : int32_t {
    mm_action_prefix = 0, mm_action_failed, mm_action_bounced, mm_action_timedout,
    mm_action_delayed, mm_action_errorreport, mm_action_deferred, mm_action_delivered,
    mm_action_read, mm_action_forwarded, mm_action_capture, mm_action_security, mm_action_suffix
};
using mm_action_set = int32_t; // bit 1 << action
using mm_return_types = int32_t;
enum mm_disposition_types : int32_t {
    mm_disp_type_displayed = 0, mm_disp_type_dispatched, mm_disp_type_processed,
    mm_disp_type_deleted, mm_disp_type_denied, mm_disp_type_failed
};
enum mm_disposition_actions : int32_t { mm_disp_action_manual = 0, mm_disp_action_automatic = 1 };
enum mm_disposition_sendings : int32_t { mm_disp_sending_manual = 0, mm_disp_sending_automatic = 1 };

// delivery_receipt bit: failure notices wanted.
constexpr int32_t MM_RECEIPT_FAILURES = 4;
// delivery_receipt bit: a list took over the recipient's success notice (the alias lookup
// moves the success bit here); its expansion makes the one notice, which says "expanded".
constexpr int32_t MM_RECEIPT_LIST_NOTICE = 32;
// delivery_receipt that the mm_ form of mmc_wnadr passes.
constexpr int32_t MM_DEFAULT_RECEIPT = 20;
// State code of a message digest in progress (no new digest starts then).
constexpr int32_t MM_HASH_RUNNING = 8;

struct mm_notary {
    mm_notary *link;
    vstring val, orig_val;
    char val_type[MM_ADR_TYPE], orig_val_type[MM_ADR_TYPE];
    vstringl *envelope_from;
    vstringl *status_comment, *remote_mta, *diagnostic_code, *subject, *filter;
    mm_action_types action;
    mm_return_types return_type;
    mm_status_value status_value;
    bigvstringl *detail;
    he_line_buffer **extra_headers; // a header store of HE_HEADER_ENTRIES lines, or nil
    int32_t count;
    int32_t delivery_receipt;
};

struct mm_disposition {
    mm_disposition *link;
    vstring new_from, val, orig_val;
    char val_type[MM_ADR_TYPE], orig_val_type[MM_ADR_TYPE];
    vstringl *envelope_from;
    vstringl *dfilter;
    vstring reporting_ua, dwarning, derror, dfailure;
    bigvstring dsubject;
    mm_disposition_types dtype;
    mm_disposition_actions daction;
    mm_disposition_sendings dsending;
    int32_t dmodifier;
    bool dmime;
    he_line_buffer **extra_headers;
    bigvstringl *detail;
    mm_return_types return_type;
};

// A header store handed over with its ownership: nil or a heap array of HE_HEADER_ENTRIES.
using mm_header_store = he_line_buffer **;
ORVE_API mm_header_store mm_new_header_store();
ORVE_API void mm_free_header_store(mm_header_store *store);

// ---- header additions of a list ----

struct mm_header_addition_record {
    mm_header_addition_record *link; // chain of every record of the context, for release
    void *comb1, *comb2;
    vstring addtag;
    he_header header;
};

// A header trimming option set of a list; every record of the context is on its
// mm_last_header_trim chain and freed with it.
struct mm_header_trim_record {
    mm_header_trim_record *link;
    he_header_options *trim;
};

// ---- recipient call state ----

struct LOC_mmc_wadr {
    mm_context *context;
    const vstring *adr;
    bool special_found;
    bool logging_needed;
    int32_t alias_level;
    int32_t do_bcc;
    int32_t good_found;
    int32_t loops_ignored; // members left out because they loop back (no alias above is empty)
    int32_t aliases_allowed;
    rp_replyval error_value;
    vstring orig_address;
    vstring error_string;
    vstring error_blank;
    vstring error_status_comment;
    mm_error_types error_type;
    mm_channel *orig_channel;
    vstring open_aliases[MM_OPEN_ALIASES];
    int32_t returned_status_value[3];
    int32_t error_status_value[3];
    // The tree of `adr` when the entry's first parse (for the original address) read that very
    // text without the repair scan: the entry level expands it instead of parsing it again.
    ap_address_list *parsed;
    // The one mailbox of that tree and its rendering, made for the original address.
    const ap_mailbox *rendered;
    vstring rendering;
};

struct LOC_mm_wadr1 {
    LOC_mmc_wadr *LINK;
    char initial_orig_adr_type[MM_ADR_TYPE];
    const vstring *initial_original_address;
    const vstring *initial_address;
    vstring initial_envelope_from;
    mm_channel *auth_channel;
    int32_t auth_level;
};

constexpr int32_t MM_VARIANTS = 10;

// Working state of the expansion of one mailbox.
struct LOC_mm_wadr2 {
    LOC_mm_wadr1 *LINK;
    mm_alias_arguments *copy_arguments;
    mm_alias_arguments current_arguments;
    char current_orig_adr_type[MM_ADR_TYPE];
    vstring current_original_address, current_intermediate_address, current_bcc;
    vstring given_intermediate; // the intermediate address handed in (copy_intermediate_address)
    bool current_check_personal, current_add_to, current_check_local;
    int32_t current_read_receipt;
    bool do_digest;
    bool current_receivedfor, current_receivedfrom;
    int32_t current_holdit;
    mm_sieve *current_sieve;
    vstring xadr, name, mbox, mbox_dequoted, mbox_subaddress, route1, route2;
    mm_mailbox_flags mailbox_flags;
    mm_channel *channel;
    int16_t channel_index;
    int32_t use_localbehavior;
    bool add_address, expand_address;
    int32_t process_address;
    int32_t direct_address;
    int32_t save_out_count;
    bool local_processing;
    vstring mbox_variants[MM_VARIANTS + 1]; // entries 1..variant_total
    int32_t variant_count, variant_total, variant_url, variant_wild1, variant_wild2;
    // The alias sources (aliases.cpp): the last lookup's result and what it handed over.
    int32_t i;
    int32_t status_bits;
    int32_t alias_index, alias_using, alias_lineptr;
    uint32_t alias_entry, alias_last;
    bigvstring alias_line;
    vstring private_name;
    int32_t save_good_found, save_notary_count, save_loops_ignored;
    bool special_match;
};

// ---- errors.cpp ----

ORVE_API void convert_error(LOC_mmc_wadr *LINK, mm_error_types error_type, vstring *output_string,
                            rp_replyval *output_value);
// class x 1000000 + subject x 1000 + detail, each part modulo 1000.
ORVE_API int32_t mm_status_number(const int32_t status[3]);
ORVE_API bool presence_check(LOC_mmc_wadr *LINK, const bigvstringl *over_, const vstring *addressp);
// Name of the option that configures the text of a kind (nil when none does).
ORVE_API const char *mm_error_text_option(int32_t kind);

// ---- notary.cpp ----

ORVE_API rp_replyval mmc_wnadr(mm_context *context, vstring *envelope_from, const char *orig_adr_type,
                               const vstring *orig_adr, const char *adr_type, const vstring *adr,
                               mm_action_types action, mm_return_types return_type,
                               mm_status_value status_value, const vstring *status_comment,
                               const vstring *remote_mta, const vstring *diagnostic_code,
                               bigvstringl *detail, mm_header_store extra_headers,
                               mm_header_store extra_mains, const vstring *filter,
                               int32_t delivery_receipt);
ORVE_API rp_replyval mm_wnadr(vstring *envelope_from, const char *orig_adr_type, const vstring *orig_adr,
                              const char *adr_type, const vstring *adr, mm_action_types action,
                              mm_return_types return_type, mm_status_value status_value,
                              const vstring *status_comment, const vstring *remote_mta,
                              const vstring *diagnostic_code, bigvstringl *detail,
                              mm_header_store extra_headers, mm_header_store extra_mains);
ORVE_API rp_replyval mmc_wdadr(mm_context *context, vstring *envelope_from, const vstring *new_from,
                               const char *orig_adr_type, const vstring *orig_adr, const char *adr_type,
                               const vstring *adr, const vstring *reporting_ua,
                               mm_disposition_types dtype, mm_disposition_actions daction,
                               mm_disposition_sendings dsending, int32_t dmodifier,
                               const bigvstring *dsubject, mm_header_store extra_headers,
                               bigvstringl *detail, mm_return_types return_type,
                               const vstring *dwarning, const vstring *derror, const vstring *dfailure,
                               bool dmime, const vstring *dfilter);
ORVE_API int32_t mm_notify_rank(const mm_notary *a, const mm_notary *b);
ORVE_API rp_replyval mmc_good_to_bad(mm_context *context, mm_action_types action,
                                     mm_return_types return_type, mm_status_value status_value,
                                     const vstring *status_comment, const vstring *remote_mta,
                                     const vstring *diagnostic_code, bigvstringl *detail,
                                     mm_header_store extra_headers);
ORVE_API rp_replyval mm_good_to_bad(mm_action_types action, mm_return_types return_type,
                                    mm_status_value status_value, const vstring *status_comment,
                                    const vstring *remote_mta, const vstring *diagnostic_code,
                                    bigvstringl *detail, mm_header_store extra_headers);
ORVE_API rp_replyval mmc_set_miscellaneous(mm_context *context, int32_t level);
ORVE_API rp_replyval mm_set_miscellaneous(int32_t level);
// Frees the notification entries with arrival numbers of at least `from`; returns how many.
ORVE_API int32_t mm_cancel_notifications(mm_context *context, int32_t from);
// Frees both entry lists (the context's end).
ORVE_API void mm_dispose_notifications(mm_context *context);
// Frees one disposition entry that is no longer on the context's list.
void mm_free_disposition(mm_disposition *d);

// ---- variants.cpp ----

ORVE_API void mm_catsubaddress(vstring *addrresult, const char *ptr, int32_t length,
                               const vstring *mbox_subaddress);
using mm_catsubaddress_routine = void (*)(vstring *, const char *, int32_t, const vstring *);
ORVE_API void mm_set_catsubaddress_routine(mm_catsubaddress_routine routine);
// True when the alias layer's template is registered (not the built-in "+*" form).
ORVE_API bool mm_catsubaddress_routine_registered();
// The envelope sender of a recipient from the template and the rendered address.
ORVE_API void mm_recipient_envelope_from(vstring *result, const vstring *template_, const vstring *xadr);
// The postmaster rule on a local part; true when it applied.
ORVE_API bool mm_postmaster_rule(vstring *mbox, char subaddress_char);
// Removes surrounding quotes and escapes of a local part.
ORVE_API void mm_dequote_mbox(vstring *dst, const vstring *mbox);
// Builds the alias variants of a mailbox into the state (mbox_dequoted, channel and host set).
ORVE_API void mm_build_variants(LOC_mm_wadr2 *st, const vstring *host);
// The digest form of a member address.
ORVE_API void mm_digest_address(vstring *xadr, const vstring *digest_delta, const vstring *list_name,
                                const vstring *digest_host);

// ---- aliases.cpp ----

// The lookups of the alias and filter layers, reached through one table so that the recipient
// layer does not include them; the alias and filter layers install theirs when the library is
// loaded. A nil entry (or a nil table) puts back the stand-in: the databases answer -10, the
// alias file and the directory templates 0, mmc_next_user no member, filters 1 with nothing
// attached. `alias_using` is the alias layer's source code (0 file, 1 table, 2 line, 3 directory).
struct mm_alias_source_routines {
    int32_t (*lookup_database)(mm_context *context, const vstring *adr, const vstring *xadr,
                               vstring *subaddress, int32_t the_database, int32_t *status_bits,
                               int32_t *alias_index, int32_t *alias_using, bigvstring *alias_line,
                               int32_t *alias_lineptr, int32_t *set_read_receipt, int32_t expanding,
                               bool private_list, vstring *private_name, bool *receivedfor,
                               bool *receivedfrom, int32_t *set_holdit, mm_sieve **sieve,
                               mm_alias_arguments *set_arguments);
    int32_t (*lookup_hash)(mm_context *context, const vstring *adr, const vstring *xadr,
                           vstring *subaddress, int32_t *status_bits, uint32_t *alias_entry,
                           uint32_t *alias_last, int32_t *alias_index, int32_t *alias_using,
                           bigvstring *alias_line, int32_t *alias_lineptr, int32_t *set_read_receipt,
                           int32_t expanding, bool private_list, vstring *private_name,
                           bool *receivedfor, bool *receivedfrom, int32_t *set_holdit,
                           mm_sieve **sieve, mm_alias_arguments *set_arguments);
    int32_t (*lookup_url)(mm_context *context, mm_channel *channel, const vstring *xadr,
                          const vstring *mbox, vstring *subaddress, const bigvstring *url,
                          int32_t *status_bits, int32_t *alias_index, int32_t *alias_using,
                          bigvstring *alias_line, int32_t *alias_lineptr, int32_t *set_read_receipt,
                          int32_t expanding, bool private_list, vstring *private_name,
                          bool *receivedfor, bool *receivedfrom, int32_t *set_holdit,
                          mm_sieve **sieve, mm_alias_arguments *set_arguments);
    bool (*next_user)(vstring *addr, vstring *pat_addr, uint32_t *alias_entry, uint32_t *alias_last,
                      mm_context *context, int32_t *alias_index, int32_t *alias_using,
                      bigvstring *alias_line, int32_t *alias_lineptr, const vstring *mbox_subaddress,
                      mm_alias_arguments *alias_arguments, mm_sieve **sieve, int32_t check_mail_off);
    int32_t (*process_sieve_file)(mm_context *context, const bigvstring *url, const vstring *address,
                                  const vstring *owner, mm_sieve **sieve_next, int32_t channel_level,
                                  mm_channel *channel, vstring *reason,
                                  mm_alias_arguments *alias_arguments);
};
ORVE_API void mm_set_alias_source_routines(const mm_alias_source_routines *routines);
// True when no entry is a stand-in.
ORVE_API bool mm_alias_source_routines_registered();
ORVE_API mm_alias_source_routines mm_get_alias_source_routines();
// Whether `address` is one of the addresses being expanded (the first 10 levels), case ignored
// and a source route skipped.
ORVE_API bool mm_is_open_alias(const LOC_mmc_wadr *LINK, const vstring *address);
// Tries the alias sources of the channel's aliasmagic in order; the last lookup's result
// (positive matched, 0 none, negative failed and disposed of). Then settles the outcome: no
// match makes an ordinary recipient, a match that added nobody is an empty expansion.
ORVE_API int32_t mm_alias_sources(LOC_mm_wadr2 *st);

// ---- forward.cpp ----

// Lists the address in the header address lists, then applies forwarding.
ORVE_API void mm_header_lists(LOC_mm_wadr2 *st);
ORVE_API void mm_forwarding(LOC_mm_wadr2 *st);
// Appends a header form to a list of long-text nodes (", " between entries, a new node past
// 1024 characters).
ORVE_API void mm_append_header_list(bigvstringl **first, bigvstringl **last, const vstring *form);

// ---- checks.cpp ----

// Channel checks, no-solicitation, the four access mappings, the access and channel filters.
ORVE_API void mm_recipient_checks(LOC_mm_wadr2 *st);
// Spam-filter registration, SEND/SAML rules, the existence check and case folding.
ORVE_API void mm_acceptance_checks(LOC_mm_wadr2 *st);

// ---- filters.cpp ----

ORVE_API int32_t mmc_add_sieve_file(mm_context *context, mm_channel *channel, const vstring *xadr,
                                    vstring *mbox, mm_sieve **sieve, mm_alias_arguments *alias_arguments);
ORVE_API int32_t mmc_append_header_addition(mm_context *context, mm_header_addition_record **dst,
                                            mm_header_addition_record *src2);
// The error kind of a filter result (-11, -10, -9, -8, else alias_auth).
ORVE_API mm_error_types mm_filter_error_kind(int32_t result, bool *clear_text);

// ---- record.cpp ----

// Rewrite failure of a mailbox without a channel (error kind set, disposal applied).
ORVE_API void mm_rewrite_failure(LOC_mm_wadr2 *st);
// Notifies or defers a recipient error (rule A: defer false).
// `always_answer`: the error is deferred or told to the new envelope sender even without
// one (filter access failures and forced reprocessing); `detail` goes with a notice to the sender.
ORVE_API void mm_dispose_error(LOC_mm_wadr2 *st, bool rule_b, mm_return_types return_type,
                               const char *trace_text, bool always_answer = false,
                               bigvstringl *detail = nullptr, const vstring *about = nullptr);
ORVE_API int32_t mm_direct_insertion(LOC_mm_wadr2 *st);
ORVE_API void mm_record_recipient(LOC_mm_wadr2 *st);
// Lowers the submission's block, line and sensitivity limits to those of `chan` (nil: none).
ORVE_API void mm_lower_channel_limits(mm_context *c, const mm_channel *chan);
ORVE_API int32_t mm_sensitivity_level(const vstring *value);

// ---- recipient.cpp ----

ORVE_API rp_replyval mmc_wadr(mm_context *context, const vstring *orig_adr, const vstring *adr);
ORVE_API rp_replyval mm_wadr(const vstring *orig_adr, const vstring *adr);
ORVE_API rp_replyval mmc_waend(mm_context *context);
ORVE_API rp_replyval mm_waend();
// The recipient over the alias layers: parses `initial_address` and expands each mailbox.
ORVE_API void mm_wadr1(LOC_mmc_wadr *LINK, const char *initial_orig_adr_type,
                       const vstring *initial_original_address,
                       const vstring *initial_intermediate_address, const vstring *initial_address,
                       const vstring *initial_bcc, bool initial_check_personal, bool initial_add_to,
                       bool initial_check_local, int32_t initial_read_receipt, bool local_fixup,
                       bool initial_receivedfor, bool initial_receivedfrom, int32_t initial_holdit,
                       mm_channel *auth_channel, int32_t auth_level, mm_sieve *initial_sieve,
                       mm_alias_arguments *initial_arguments);
// Whether the arguments ask that errors go to a new envelope sender.
inline bool mm_new_envelope_from(const mm_alias_arguments *a) { return a->new_envelope_from != 0; }
ORVE_API void mm_set_new_envelope_from(mm_alias_arguments *a, bool on);

// ---- settings.cpp ----

ORVE_API void mmc_set_add(mm_context *context, int32_t to_add, int32_t cc_add, int32_t bcc_add,
                          int32_t local_add, int32_t envelope_add);
ORVE_API void mmc_get_local(mm_context *context, bigvstringl **local_list);
ORVE_API void mmc_set_specials(mm_context *context, bigvstringl **specials_list, int32_t aliases_allowed,
                               bool keep_order);
ORVE_API void mmc_set_receipt_addresses(mm_context *context, const vstring *read_receipt_address,
                                        const vstring *delivery_receipt_address);
ORVE_API void mmc_set_receipts(mm_context *context, int32_t read_receipts, int32_t delivery_receipts,
                               bool read_comment_control, bool delivery_comment_control,
                               bool suppress_receipts);
ORVE_API void mmc_set_list_char(mm_context *context, const vstring *envelope_from, const vstring *reply_to,
                                const vstring *errors_to, const vstring *warnings_to,
                                const vstring *comments, const vstring *bcc, const vstring *username,
                                const vstring *priority, const vstring *sensitivity,
                                const vstring *importance, const vstring *precedence,
                                const vstring *deferred, const vstring *expiry, const vstring *list_tag,
                                const vstring *header_from, const vstring *header_to,
                                const bigvstring *prefix_text, const bigvstring *suffix_text,
                                int32_t sequence_number, int32_t delivery_flags);
ORVE_API void mmc_set_maximums(mm_context *context, int32_t maxblocks, int32_t maxlines, int32_t expandlimit);
ORVE_API void mmc_set_sizes(mm_context *context, int32_t expectedblocks, int32_t expectedlines);
ORVE_API void mmc_set_submit_type(mm_context *context, int32_t submit_type);
ORVE_API void mmc_set_source_system(mm_context *context, const vstring *name);
using mm_mailbox_action_routine = void (*)(void *acontext1, const vstring *text);
ORVE_API void mmc_mailbox_action(mm_context *context, const bigvstring *vs, const bigvstringl *vsl,
                                 void *acontext1, mm_mailbox_action_routine action, bool percenthack,
                                 bool includename);
ORVE_API bool mm_log_connection();
ORVE_API void mm_local_hostname(vstring *name);
ORVE_API bool mm_is_local_host(const vstring *name);
ORVE_API mm_channel *mm_my_channel(char *channel_name);
ORVE_API void mm_set_debug(int32_t flag);
// Frees the header-addition records, the copied filter entries and duplicated filter results.
ORVE_API void mm_dispose_recipient_pools(mm_context *context);
// The filter layer's release of a submission's filter results (at the end of each message,
// `end` false) and of its compile handle (at the end of the context, `end` true); nil: none.
using mm_filter_release_routine = void (*)(mm_context *context, bool end);
ORVE_API void mm_set_filter_release_routine(mm_filter_release_routine routine);
ORVE_API bool mm_filter_release_routine_registered();
ORVE_API void mm_release_filters(mm_context *context, bool end);

#endif
