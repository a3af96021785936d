/* startup.h - the routines of higher areas that the configuration's start-up and end call.
 *
 * mm_init and mm_end (config/init.h) start and end services that belong to other areas (most
 * of them above the configuration layer): the address and header pools, the expression limits, the mapping and
 * conversion readers, the six lookup caches, the system filter, character sets, the message
 * log, the MIME caches, the spam-filter plug-ins, the directory pool and the domain map, the
 * default submission context. They reach them through one record of typed slots,
 * mm_startup_routines, reached with mm_startup_hooks(). Every slot starts with a default (a
 * routine that does nothing and reports success, or a stand-in noted beside the slot), so
 * that start-up runs whatever areas are linked; each owning area overwrites its slots from a
 * load-time registration in its own folder (the programs link the whole archive).
 *
 * Functions: mm_startup_hooks (the live record), mm_startup_defaults (the defaults; tests put
 * them back with `mm_startup_hooks() = mm_startup_defaults()` and then install their doubles).
 * Every slot, with the area that fills it, is a row of the library's seam table (api/seams.h),
 * which a test walks after start-up.
 *
 * Traps: slots are read on every start and end, never cached; a registration must run before
 * the first mm_init (a static initialiser in the owning area does). Nil is never a valid slot
 * value except where a slot says so.
 */
#ifndef ORVE_CONFIG_STARTUP_H
#define ORVE_CONFIG_STARTUP_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstddef>
#include <cstdint>

#include "config/master.h"

struct mm_context;
struct mm_conversion_type;
struct he_header_options;
struct sy_expression;

// The ten figures of one cache, in the order of the statistics calls.
using mm_cache_statistics_routine = void (*)(int32_t *entrycount, double *percentfull,
                                             double *percentchain, double *avelength,
                                             int32_t *maxlength, int32_t *hits, int32_t *misses,
                                             int32_t *adds, int32_t *deletes, int32_t *timeouts);
// The same for a cache of the domain map, whose handle comes first.
using mm_dmap_statistics_routine = void (*)(void *dmap, int32_t *entrycount, double *percentfull,
                                            double *percentchain, double *avelength,
                                            int32_t *maxlength, int32_t *hits, int32_t *misses,
                                            int32_t *adds, int32_t *deletes, int32_t *timeouts);

// The debug output routine handed to the domain map.
using mm_dmap_debug_routine = void *(*)(void *context, const char *fmt, ...);

// What start-up hands to the domain map: the parameter record that the map's own
// initialise-parameters call returns, filled as the configuration says. A nil text keeps the
// map's own default for that parameter.
struct mm_dmap_settings {
    mm_dmap_debug_routine debug_output;
    void *ld_pool;
    int32_t port;
    int32_t timeout;
    int32_t domain_timeout;
    const char *host;
    int32_t schemalevel;
    const char *username;
    const char *password;
    const char *domain_root;
    const char *domain_filter_schema1;
    const char *domain_filter_schema2;
    const char *attr_domain1_schema2;
    const char *attr_domain2_schema2;
    const char *global_config_templates;
    const char *attr_domain_search_filter;
    const char *attr_basedn;
    const char *attr_canonical;
    const char *attr_alias;
};

// Number of spam-filter plug-in slots that the end of the library shuts down.
constexpr int32_t MM_STARTUP_SPAMFILTER_SLOTS = 4;

struct mm_startup_routines {
    // Lookaside pools and address syntax (syntax/, auth/, x400/, mime/).
    void (*ap_init_lookaside_caches)();
    void (*ap_init)();
    void (*md_init_lookaside_caches)();
    void (*x400_init_lookaside_caches)();
    void (*da_init_lookaside_caches)();
    void (*he_init_lookaside_caches)();
    void (*da_flush_lookaside_caches)();
    void (*he_flush_lookaside_caches)();
    void (*he_dispose_options)(he_header_options **options);
    // The MIME chunk and description cache limits.
    void (*da_set_cache_limits)(int32_t chunk_limit, int32_t describe_limit);

    // Expression language (expr/).
    void (*sy_set_limits)(int32_t limit, int32_t value);
    void (*sy_dispose_expression)(sy_expression **exp);
    // Turns the stored system filter of a mapped image into private code: `code` holds
    // `code_bytes` bytes of stored chunks, `literal_bytes` bytes of its literal slots follow
    // `literals` in the image. False when the stored chain or a literal lies outside them.
    // Default: refuses (no filter can be loaded without the expression area).
    bool (*load_stored_filter)(const void *code, size_t code_bytes, size_t literal_bytes,
                               sy_expression **exp);
    // Frees the literal chain that a text filter compile left (nil is ignored).
    void (*dispose_filter_text)(vstringl **text);

    // Mapping engine (rewrite/): readers, the six caches, the URL contexts' release.
    bool (*mm_read_mapping_file)();
    bool (*mm_read_conversion_file)(bool personal, mm_conversion_type **conversion,
                                    int32_t *conversion_size, int32_t *conversion_use);
    void (*create_open_caches)(const mm_master_record *m);
    void (*clear_open_caches)();
    void (*dispose_open_caches)();
    void (*close_urls)(int32_t max_urls);
    // The URL contexts: all 2048 put on the free list in index order, then the list cut so
    // that only contexts 1 to max_urls are handed out.
    void (*url_contexts_prepare)();
    void (*url_contexts_cut)(int32_t max_urls);
    // Bytes of one conversion entry (its owner knows the record).
    size_t conversion_entry_bytes;
    // Mutexes owned by higher areas but created with the configuration's, in start-up order;
    // nil when the owner is not linked.
    OS_MUTEX *spamfilter_mutex;
    OS_MUTEX *averages_mutex;
    OS_MUTEX *find_mapping_mutex;

    // Statistics of the five configuration caches (domain, reverse, alias, URL result,
    // expression) and of the domain map's two. Default: all figures 0 (the
    // domain map's: the platform's own figures).
    mm_cache_statistics_routine domain_statistics;
    mm_cache_statistics_routine reverse_statistics;
    mm_cache_statistics_routine alias_statistics;
    mm_cache_statistics_routine url_result_statistics;
    mm_dmap_statistics_routine dmap_domain_statistics;
    mm_dmap_statistics_routine dmap_basedn_statistics;
    mm_cache_statistics_routine expression_statistics;

    // System filter (sieve/): reads ORVE_SYSTEM_FILTER_FILE; 1 compiled, 0 none, negative
    // on an error with the reply record set. Default: no filter (0).
    int32_t (*mmc_read_sieve_file)(mm_context *context, const shortvstring *sieve_filename,
                                   sy_expression **sieve_exp, vstringl **sieve_str,
                                   rp_bufstruct *valstr, vstring *reason, int32_t system,
                                   int32_t debug, int32_t *sieve_required);

    // Character sets (charset/): force_config_read is handed over before ch_init; ch_init
    // returns 9 or a failure value (low byte 128 or more) whose reply ch_rrply copies;
    // ch_reply_file gives the tailor reference of the table that reply is about (empty when
    // none), for a failure that carries an error pair.
    void (*ch_set_force_config_read)(int32_t force);
    rp_replyval (*ch_init)();
    rp_replyval (*ch_rrply)(rp_bufstruct *reply);
    void (*ch_reply_file)(vstring *name);

    // Message log and circuit check (log/).
    int32_t (*log_init)(bool create, int32_t maxc, int32_t *errorcode);
    void (*log_format_control)(int32_t format, int32_t deq, int32_t alq, bool sndopr, bool node,
                               bool process, bool filename, int32_t intermediate, bool notary,
                               bool message_id, bool envelope_id, bool username,
                               int32_t connection, bool sensitivity, bool priority, bool filter,
                               const int32_t *sizes, const int32_t *delays,
                               bool separate_connection_log, int32_t messages_syslog,
                               int32_t connections_syslog, int32_t sndopr_priority,
                               int32_t frustration_limit);
    void (*log_local_control)(const vstring *local_host);
    int32_t (*mo_read_config_file)(rp_bufstruct *reply);
    // Bytes of one circuit-check path (0: the table is not allocated).
    size_t monitor_path_bytes;

    // Submission (submit/): the default context's end, the log close, the plug-ins.
    rp_replyval (*mmc_sbend)(mm_context **context);
    void (*mm_close_log)();
    // The system handle of spam-filter slot 0..3 (nil or -1: no plug-in loaded there); nil
    // when the slot's owner is not linked.
    void **(*spamfilter_system)(int32_t slot);
    // The plug-in's bmiFreeSystem for the slot, or nil.
    void (*(*spamfilter_free_system)(int32_t slot))(void *system);

    // Directory connection pool and domain map (platform/, called directly: the defaults are
    // the platform's own). ldpool_new returns 0 and the handle in *pool, else an LDAP result
    // code; dmap_new a map handle or nil.
    int32_t (*ldpool_new)(const char *username, const char *password, const char *host,
                          const char *basedn, const char *certpath, int32_t port,
                          int32_t initial_connections, int32_t max_connections,
                          int32_t size_limit, int32_t timeout, int32_t referral_hop_limit,
                          int32_t a, int32_t b, int32_t c, void **pool);
    void (*ldpool_end)(void *pool);
    void *(*dmap_new)(const mm_dmap_settings *settings);
    void (*dmap_list_known_attribute)(void *dmap, const char *attribute, int32_t flags);
    void (*dmap_end)(void *dmap);
};

// The live slots.
ORVE_API mm_startup_routines &mm_startup_hooks();
// The defaults of every slot.
ORVE_API const mm_startup_routines &mm_startup_defaults();

#endif
