/* urlseams.cpp - the registered alias and filter routines of the URL lookups.
 *
 * Functions: url_set_routines, url_expand_alias, url_filter_get_ssr,
 * url_filter_get_ssr_direct, url_filter_dispose. The defaults fail without touching
 * anything but the out-parameters (see urlseams.h).
 */
#include "rewrite/urlseams.h"

#include <cstdlib>

namespace {

int32_t default_expand_alias(mm_context *, vstring *, void *, mm_expansion_callback) {
    return -1;
}

void clear_outputs(char **filter, int32_t *filter_len, int32_t *ld_err) {
    if (filter != nullptr) *filter = nullptr;
    if (filter_len != nullptr) *filter_len = 0;
    if (ld_err != nullptr) *ld_err = 0;
}

int32_t default_get_ssr(const char *, int32_t, char **filter, int32_t *filter_len, time_t *,
                        int32_t *ld_err, int32_t) {
    clear_outputs(filter, filter_len, ld_err);
    if (ld_err != nullptr) *ld_err = URL_SSR_UNAVAILABLE;
    return URL_SSR_TRY_AGAIN;
}

int32_t default_get_ssr_direct(const char *, char **filter, int32_t *filter_len, time_t *,
                               int32_t *ld_err) {
    clear_outputs(filter, filter_len, ld_err);
    if (ld_err != nullptr) *ld_err = URL_SSR_UNAVAILABLE;
    return URL_SSR_TRY_AGAIN;
}

void default_dispose(char *filter) {
    free(filter);
}

void default_release_alias_result(void *) {}

const url_routines DEFAULTS = {default_expand_alias, default_get_ssr, default_get_ssr_direct,
                               default_dispose, default_release_alias_result};
url_routines current = DEFAULTS;

} // namespace

void url_set_routines(const url_routines *r) {
    if (r == nullptr) {
        current = DEFAULTS;
        return;
    }
    if (r->expand_alias != nullptr) current.expand_alias = r->expand_alias;
    if (r->get_ssr != nullptr) current.get_ssr = r->get_ssr;
    if (r->get_ssr_direct != nullptr) current.get_ssr_direct = r->get_ssr_direct;
    if (r->filter_dispose != nullptr) current.filter_dispose = r->filter_dispose;
    if (r->release_alias_result != nullptr) current.release_alias_result = r->release_alias_result;
}

bool url_routines_registered() {
    return current.expand_alias != DEFAULTS.expand_alias && current.get_ssr != DEFAULTS.get_ssr &&
           current.get_ssr_direct != DEFAULTS.get_ssr_direct && current.filter_dispose != DEFAULTS.filter_dispose &&
           current.release_alias_result != DEFAULTS.release_alias_result;
}

int32_t url_expand_alias(mm_context *context, vstring *mbox, void *pcontext1,
                         mm_expansion_callback process_expansion) {
    return current.expand_alias(context, mbox, pcontext1, process_expansion);
}

int32_t url_filter_get_ssr(const char *id, int32_t id_len, char **filter, int32_t *filter_len,
                           time_t *cache_time, int32_t *ld_err, int32_t debug) {
    return current.get_ssr(id, id_len, filter, filter_len, cache_time, ld_err, debug);
}

int32_t url_filter_get_ssr_direct(const char *dn, char **filter, int32_t *filter_len,
                                  time_t *cache_time, int32_t *ld_err) {
    return current.get_ssr_direct(dn, filter, filter_len, cache_time, ld_err);
}

void url_filter_dispose(char *filter) {
    current.filter_dispose(filter);
}

void url_release_alias_result(void *alias_entry) {
    current.release_alias_result(alias_entry);
}
