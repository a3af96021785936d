/* startup.cpp - the slots of higher-area routines that start-up and end call, with their
 * defaults (see startup.h for the contract).
 *
 * Functions: mm_startup_hooks, mm_startup_defaults.
 * The record is constant-initialised from the defaults, so that registrations made by static
 * initialisers of other files (which may run in any order) always land on a filled record.
 */
#include "config/startup.h"

#include <cstring>

#include "platform/dmap.h"
#include "platform/ldpool.h"

namespace {

void no_op() {}
void no_header_options(he_header_options **) {}
void no_cache_limits(int32_t, int32_t) {}
void no_limits(int32_t, int32_t) {}
void no_expression(sy_expression **) {}
bool refuse_stored_filter(const void *, size_t, size_t, sy_expression **exp) {
    *exp = nullptr;
    return false;
}
void no_filter_text(vstringl **) {}
bool read_ok() { return true; }
bool no_conversions(bool, mm_conversion_type **, int32_t *, int32_t *) { return true; }
void no_caches(const mm_master_record *) {}
void no_urls(int32_t) {}

void zero_statistics(int32_t *entrycount, double *percentfull, double *percentchain,
                     double *avelength, int32_t *maxlength, int32_t *hits, int32_t *misses,
                     int32_t *adds, int32_t *deletes, int32_t *timeouts) {
    *entrycount = *maxlength = *hits = *misses = *adds = *deletes = *timeouts = 0;
    *percentfull = *percentchain = *avelength = 0.0;
}

int32_t no_system_filter(mm_context *, const shortvstring *, sy_expression **exp, vstringl **str,
                         rp_bufstruct *, vstring *, int32_t, int32_t, int32_t *) {
    *exp = nullptr;
    *str = nullptr;
    return 0;
}

void no_force(int32_t) {}
rp_replyval charsets_ready() { return RP_OK; }
rp_replyval no_charset_reply(rp_bufstruct *reply) {
    reply->rp_val = RP_OK;
    reply->rp_line.length = 0;
    reply->os_val1 = reply->os_val2 = 0;
    return RP_OK;
}
void no_charset_file(vstring *name) { name->length = 0; }

int32_t log_sections_ready(bool, int32_t, int32_t *errorcode) {
    *errorcode = 0;
    return 1;
}
void no_log_format(int32_t, int32_t, int32_t, bool, bool, bool, bool, int32_t, bool, bool, bool,
                   bool, int32_t, bool, bool, bool, const int32_t *, const int32_t *, bool,
                   int32_t, int32_t, int32_t, int32_t) {}
void no_log_local(const vstring *) {}
int32_t no_circuit_check(rp_bufstruct *) { return 1; }

rp_replyval no_context_end(mm_context **context) {
    if (context) *context = nullptr;
    return RP_OK;
}
void **no_spamfilter_system(int32_t) { return nullptr; }
void (*no_spamfilter_free(int32_t))(void *) { return nullptr; }

// The directory pool and domain map of the platform.
void end_pool(void *pool) {
    if (pool != nullptr) LdPoolCtx_Free(pool);
}

void *start_dmap(const mm_dmap_settings *s) {
    dmap_parameters *p = dmap_initialize_parameters();
    if (p == nullptr) return nullptr;
    p->debug_output = s->debug_output;
    p->ld_pool = s->ld_pool;
    p->port = s->port;
    p->timeout = s->timeout;
    p->domain_timeout = s->domain_timeout;
    p->host = s->host;
    p->schema_level = s->schemalevel;
    p->bind_dn = s->username;
    p->bind_password = s->password;
    p->domain_root = s->domain_root;
    // Where the configuration sets nothing the map keeps its own default.
    auto keep = [](const char *&to, const char *from) {
        if (from != nullptr) to = from;
    };
    keep(p->filter_schema1, s->domain_filter_schema1);
    keep(p->filter_schema2, s->domain_filter_schema2);
    keep(p->attr_domain1_schema2, s->attr_domain1_schema2);
    keep(p->attr_domain2_schema2, s->attr_domain2_schema2);
    keep(p->global_config_templates, s->global_config_templates);
    keep(p->domain_search_filter, s->attr_domain_search_filter);
    keep(p->attr_basedn, s->attr_basedn);
    keep(p->attr_canonical, s->attr_canonical);
    keep(p->attr_alias, s->attr_alias);
    return dmap_initialize_domain_map(p, 0); // frees the parameter record
}

void known_attribute(void *dmap, const char *attribute, int32_t flags) {
    dmap_list_known_attribute(static_cast<dmap_map *>(dmap), attribute, flags);
}

void end_dmap(void *dmap) {
    if (dmap != nullptr) dmap_free_domain_map(static_cast<dmap_map *>(dmap));
}

void dmap_domain_figures(void *dmap, int32_t *entrycount, double *percentfull,
                         double *percentchain, double *avelength, int32_t *maxlength,
                         int32_t *hits, int32_t *misses, int32_t *adds, int32_t *deletes,
                         int32_t *timeouts) {
    zero_statistics(entrycount, percentfull, percentchain, avelength, maxlength, hits, misses,
                    adds, deletes, timeouts);
    if (dmap != nullptr)
        dmap_domain_statistics(static_cast<dmap_map *>(dmap), entrycount, percentfull,
                               percentchain, avelength, maxlength, hits, misses, adds, deletes,
                               timeouts);
}

void dmap_basedn_figures(void *dmap, int32_t *entrycount, double *percentfull,
                         double *percentchain, double *avelength, int32_t *maxlength,
                         int32_t *hits, int32_t *misses, int32_t *adds, int32_t *deletes,
                         int32_t *timeouts) {
    zero_statistics(entrycount, percentfull, percentchain, avelength, maxlength, hits, misses,
                    adds, deletes, timeouts);
    if (dmap != nullptr)
        dmap_basedn_statistics(static_cast<dmap_map *>(dmap), entrycount, percentfull,
                               percentchain, avelength, maxlength, hits, misses, adds, deletes,
                               timeouts);
}

constexpr mm_startup_routines DEFAULTS = {
    .ap_init_lookaside_caches = no_op,
    .ap_init = no_op,
    .md_init_lookaside_caches = no_op,
    .x400_init_lookaside_caches = no_op,
    .da_init_lookaside_caches = no_op,
    .he_init_lookaside_caches = no_op,
    .da_flush_lookaside_caches = no_op,
    .he_flush_lookaside_caches = no_op,
    .he_dispose_options = no_header_options,
    .da_set_cache_limits = no_cache_limits,
    .sy_set_limits = no_limits,
    .sy_dispose_expression = no_expression,
    .load_stored_filter = refuse_stored_filter,
    .dispose_filter_text = no_filter_text,
    .mm_read_mapping_file = read_ok,
    .mm_read_conversion_file = no_conversions,
    .create_open_caches = no_caches,
    .clear_open_caches = no_op,
    .dispose_open_caches = no_op,
    .close_urls = no_urls,
    .url_contexts_prepare = no_op,
    .url_contexts_cut = no_urls,
    .conversion_entry_bytes = 0,
    .spamfilter_mutex = nullptr,
    .averages_mutex = nullptr,
    .find_mapping_mutex = nullptr,
    .domain_statistics = zero_statistics,
    .reverse_statistics = zero_statistics,
    .alias_statistics = zero_statistics,
    .url_result_statistics = zero_statistics,
    .dmap_domain_statistics = dmap_domain_figures,
    .dmap_basedn_statistics = dmap_basedn_figures,
    .expression_statistics = zero_statistics,
    .mmc_read_sieve_file = no_system_filter,
    .ch_set_force_config_read = no_force,
    .ch_init = charsets_ready,
    .ch_rrply = no_charset_reply,
    .ch_reply_file = no_charset_file,
    .log_init = log_sections_ready,
    .log_format_control = no_log_format,
    .log_local_control = no_log_local,
    .mo_read_config_file = no_circuit_check,
    .monitor_path_bytes = 0,
    .mmc_sbend = no_context_end,
    .mm_close_log = no_op,
    .spamfilter_system = no_spamfilter_system,
    .spamfilter_free_system = no_spamfilter_free,
    .ldpool_new = LdPoolCtx_New,
    .ldpool_end = end_pool,
    .dmap_new = start_dmap,
    .dmap_list_known_attribute = known_attribute,
    .dmap_end = end_dmap,
};

constinit mm_startup_routines live = DEFAULTS;

} // namespace

mm_startup_routines &mm_startup_hooks() { return live; }

const mm_startup_routines &mm_startup_defaults() { return DEFAULTS; }
