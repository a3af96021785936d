/* seams.cpp - the table of the library's seams (see seams.h): one row per routine slot, with
 * who fills it and, for the slots filled at load, how to tell that the real routine is there.
 */
#include "api/seams.h"

#include "alias/alias.h"
#include "auth/digest_names.h"
#include "complete/complete.h"
#include "complete/filters.h"
#include "config/channel_keywords.h"
#include "config/configfile.h"
#include "config/startup.h"
#include "expr/runtime.h"
#include "log/logentry.h"
#include "mime/walk.h"
#include "net/wqx_mx.h"
#include "os/filelock.h"
#include "os/jbcseam.h"
#include "os/osmsg.h"
#include "rewrite/caches.h"
#include "rewrite/lookups.h"
#include "rewrite/urlseams.h"
#include "sieve/evalframe.h"
#include "sieve/match.h"
#include "submit/envelope.h"
#include "submit/recipient.h"
#include "syntax/encoded_words.h"
#include "x400/trace.h"

#include <cstring>

namespace {

// A start-up slot is filled when it no longer holds its default.
template <auto Field> bool slot_filled() { return mm_startup_hooks().*Field != mm_startup_defaults().*Field; }

// The codec slot is a set of pointers, so slot_filled, which compares a single startup field,
// cannot judge it. The answer is true only when read, next, write and dispose all differ from
// their defaults. A registration that set three of them and left dispose alone would still answer
// false, because a codec that mixes real and default routines cannot do its whole job.
bool oid_codec_registered() {
    const x400_oid_routines &live = x400_oid_hooks(), &none = x400_oid_defaults();
    return live.read != none.read && live.next != none.next && live.write != none.write &&
           live.dispose != none.dispose;
}

// Brings the sieve's own check into the shape a row needs, a bool routine without arguments. A
// null from mm_sieve_case_missing means that no case is missing; one filter function without its
// case gives a non-null pointer and turns the whole row false.
bool every_sieve_case() { return mm_sieve_case_missing() == nullptr; }

// One argument yields both the printed name and the check: ORVE_SLOT(ap_init, "syntax") becomes
// the name "startup slot ap_init" with slot_filled<&mm_startup_routines::ap_init>. The member
// pointer is a template argument, so each field gets a function of its own that fits the plain
// function pointer in mm_seam. A name that is not a member of mm_startup_routines stops the build.
#define ORVE_SLOT(field, by) {"startup slot " #field, mm_seam_registered, by, slot_filled<&mm_startup_routines::field>}
// The field is used as text only here, so the compiler does not notice when the member is renamed
// or removed, and such a row has to be corrected by hand. The check is null because comparing with
// the default would answer false for a slot that works exactly as intended.
#define ORVE_SLOT_REAL(field, by) {"startup slot " #field, mm_seam_default_real, by, nullptr}

// Every initializer is a string literal, an enumerator, a null or the address of a function, so
// the table is complete before any load-time registration runs and does not depend on their order.
// Rows hold the checks, not their answers: a walk calls them and sees the slots as they are at
// that moment. A caller must look at the verdict, or test for null, before calling registered. A
// few rows name two set calls and share one check, which then has to answer for both. Add a row
// together with each new slot.
const mm_seam table[] = {
    // The start-up and end slots of the configuration (config/startup.h).
    ORVE_SLOT(ap_init_lookaside_caches, "syntax"),
    ORVE_SLOT(ap_init, "syntax"),
    ORVE_SLOT(md_init_lookaside_caches, "auth"),
    ORVE_SLOT(x400_init_lookaside_caches, "x400"),
    ORVE_SLOT(da_init_lookaside_caches, "mime"),
    ORVE_SLOT(he_init_lookaside_caches, "syntax"),
    ORVE_SLOT(da_flush_lookaside_caches, "mime"),
    ORVE_SLOT(he_flush_lookaside_caches, "syntax"),
    ORVE_SLOT(he_dispose_options, "syntax"),
    ORVE_SLOT(da_set_cache_limits, "mime"),
    ORVE_SLOT(sy_set_limits, "expr"),
    ORVE_SLOT(sy_dispose_expression, "expr"),
    ORVE_SLOT(load_stored_filter, "expr"),
    ORVE_SLOT(dispose_filter_text, "expr"),
    ORVE_SLOT(mm_read_mapping_file, "rewrite"),
    ORVE_SLOT(mm_read_conversion_file, "rewrite"),
    ORVE_SLOT(create_open_caches, "rewrite"),
    ORVE_SLOT(clear_open_caches, "rewrite"),
    ORVE_SLOT(dispose_open_caches, "rewrite"),
    ORVE_SLOT(close_urls, "rewrite"),
    ORVE_SLOT(url_contexts_prepare, "rewrite"),
    ORVE_SLOT(url_contexts_cut, "rewrite"),
    ORVE_SLOT(conversion_entry_bytes, "rewrite"),
    ORVE_SLOT(spamfilter_mutex, "submit"),
    ORVE_SLOT(averages_mutex, "rewrite"),
    ORVE_SLOT(find_mapping_mutex, "rewrite"),
    ORVE_SLOT(domain_statistics, "rewrite"),
    ORVE_SLOT(reverse_statistics, "rewrite"),
    ORVE_SLOT(alias_statistics, "rewrite"),
    ORVE_SLOT(url_result_statistics, "rewrite"),
    ORVE_SLOT_REAL(dmap_domain_statistics, "the platform domain map's figures"),
    ORVE_SLOT_REAL(dmap_basedn_statistics, "the platform domain map's figures"),
    ORVE_SLOT(expression_statistics, "rewrite"),
    ORVE_SLOT(mmc_read_sieve_file, "sieve"),
    ORVE_SLOT(ch_set_force_config_read, "charset"),
    ORVE_SLOT(ch_init, "charset"),
    ORVE_SLOT(ch_rrply, "charset"),
    ORVE_SLOT(log_init, "log"),
    ORVE_SLOT(log_format_control, "log"),
    ORVE_SLOT(log_local_control, "log"),
    ORVE_SLOT(mo_read_config_file, "log"),
    ORVE_SLOT(monitor_path_bytes, "log"),
    ORVE_SLOT(mmc_sbend, "submit"),
    ORVE_SLOT(mm_close_log, "submit"),
    ORVE_SLOT(spamfilter_system, "submit"),
    ORVE_SLOT(spamfilter_free_system, "submit"),
    ORVE_SLOT_REAL(ldpool_new, "the platform directory pool"),
    ORVE_SLOT_REAL(ldpool_end, "the platform directory pool"),
    ORVE_SLOT_REAL(dmap_new, "the platform domain map"),
    ORVE_SLOT_REAL(dmap_list_known_attribute, "the platform domain map"),
    ORVE_SLOT_REAL(dmap_end, "the platform domain map"),

    // Set calls of lower areas that a higher one fills at load.
    {"he_set_charset_routines", mm_seam_registered, "charset", he_charset_routines_registered},
    {"mm_set_charset_finder", mm_seam_registered, "charset", mm_charset_finder_registered},
    {"mm_set_channel_section_reader", mm_seam_registered, "config (channel blocks)",
     mm_channel_section_reader_registered},
    {"log_set_routines", mm_seam_registered, "log", log_routines_registered},
    {"md_set_command_line_routine", mm_seam_registered, "cmdline", md_command_line_routine_registered},
    {"sy_set_encode_routine", mm_seam_registered, "encoding", sy_encode_routine_registered},
    {"da_set_down_legacy", mm_seam_registered, "mime (legacy containers)", da_down_legacy_registered},
    {"mm_set_describe_routines", mm_seam_registered, "mime", mm_describe_routines_registered},
    {"os_set_jbc_routines", mm_seam_registered, "queue (job-controller client)", os_jbc_routines_registered},
    {"os_set_channel_lookup_routine", mm_seam_registered, "rewrite", os_channel_lookup_registered},
    {"os_set_database_fd_routine", mm_seam_registered, "os (keyed databases)", os_database_fd_routine_registered},
    {"os_set_status_text_routine", mm_seam_registered, "api (status texts)", os_status_text_routine_registered},
    {"url_set_routines", mm_seam_registered, "alias (expansion, server rules, directory results)",
     url_routines_registered},
    {"mm_set_catsubaddress_routine", mm_seam_registered, "alias", mm_catsubaddress_routine_registered},
    {"mm_set_alias_source_routines", mm_seam_registered, "alias and sieve", mm_alias_source_routines_registered},
    {"mm_set_alias_result_free_routine, mm_set_expression_free_routine", mm_seam_registered, "alias and sieve",
     mm_cache_free_routines_registered},
    {"mm_set_filter_functions", mm_seam_registered, "sieve", mm_filter_functions_registered},
    {"mm_set_envelope_routines", mm_seam_registered, "sieve", mm_envelope_routines_registered},
    {"mm_set_verdict_routines", mm_seam_registered, "sieve", mm_verdict_routines_registered},
    {"mm_set_filter_release_routine", mm_seam_registered, "sieve", mm_filter_release_routine_registered},
    {"mm_set_alias_filter_routine", mm_seam_registered, "sieve", mm_alias_filter_routine_registered},
    {"mm_set_alias_sieve_routines", mm_seam_registered, "sieve", mm_alias_sieve_routines_registered},
    {"mm_sieve_set_part_headers, mm_sieve_set_added_headers", mm_seam_registered,
     "sieve (the message description's parts, the header additions)", mm_sieve_header_sources_registered},
    {"mm_set_sieve_case", mm_seam_registered, "sieve (one case per filter function)", every_sieve_case},
    {"wqx_set_local_host_routine", mm_seam_registered, "submit (mm_is_local_host)", wqx_local_host_routine_registered},
    {"x400_oid_hooks", mm_seam_registered, "x400 (object-identifier codec)", oid_codec_registered},

    // Set calls whose default is the real routine: tests put another in its place.
    {"mm_set_reverse_address_routine", mm_seam_default_real, "mmc_reverse_address", nullptr},
    {"mm_set_put_outbound_routine", mm_seam_default_real, "os_mm_put_outbound", nullptr},
    {"mm_set_wtend_followup_routine", mm_seam_default_real, "mm_wtend_followup", nullptr},
    {"mm_set_queue_io", mm_seam_default_real, "the system calls", nullptr},
    {"mm_set_cache_free_routines", mm_seam_default_real, "both releases at once (tests)", nullptr},
    {"mm_set_period_decoder, mm_set_period_encoder", mm_seam_default_real, "he_decode_iso_8601p, he_encode_iso_8601p",
     nullptr},
    {"api_set_adr_action_routine", mm_seam_default_real, "quc_change_adr_action", nullptr},
    {"api_set_piece_writers", mm_seam_default_real, "the submission's text writers", nullptr},
    {"api_set_header_allocator", mm_seam_default_real, "malloc", nullptr},
    {"he_set_year_routine", mm_seam_default_real, "the clock", nullptr},
    {"log_set_clock", mm_seam_default_real, "the system clock", nullptr},
    {"log_set_dump_allocator", mm_seam_default_real, "malloc and free", nullptr},
    {"smtp_set_clock", mm_seam_default_real, "time()", nullptr},
    {"dmap_set_clock", mm_seam_default_real, "time()", nullptr},
    {"os_set_syslog_routine", mm_seam_default_real, "the system log", nullptr},
    {"zqlog_set_writer", mm_seam_default_real, "the system log", nullptr},
    {"os_set_locale_mutex_routines", mm_seam_default_real, "an OS_MUTEX through the OS hooks", nullptr},
    {"dispatcher_set_thread_creator", mm_seam_default_real, "pthread_create", nullptr},
    {"set_host_lookup_routine (job-controller wake-up)", mm_seam_default_real, "wqx_gethostbyname", nullptr},
    {"mm_rewrite_random_hook", mm_seam_default_real, "simplerandom", nullptr},

    // Routines the calling program supplies.
    {"orve_set_fatal_handler", mm_seam_caller, "the program's fatal-error handler (default: exit)", nullptr},
    {"os_set_user_privileges", mm_seam_caller, "the program's privilege calls (default: the library's own)", nullptr},
};

#undef ORVE_SLOT
#undef ORVE_SLOT_REAL

} // namespace

// The pointer leads to static storage: the caller neither frees nor changes it, and it stays valid
// as long as the library is loaded. No closing row marks the end, so a caller that passes a null
// count gets the table without a way to tell where it stops.
const mm_seam *mm_seams(int32_t *count) {
    // The size comes from the array itself, so adding or removing a row needs no change here. This
    // holds only while table is a true array in this scope; sizeof on a pointer would give a wrong
    // number.
    if (count != nullptr) *count = static_cast<int32_t>(sizeof table / sizeof table[0]);
    return table;
}
