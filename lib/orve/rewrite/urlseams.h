/* urlseams.h - the alias and filter routines that URL lookups reach in higher areas.
 *
 * The mailto: scheme expands an address through the aliases and the ssr:/ssrd: schemes
 * read a user's server-side filter script; both live in areas above this one, which
 * register them with url_set_routines at start-up. The url_* wrappers below call the
 * registered routine, or fail cleanly without one:
 *
 *   url_expand_alias(context, mbox, pcontext1, process_expansion)
 *       number of addresses handed to process_expansion(pcontext1, address); a length word
 *       of 512 or more in mbox asks for a full expansion. Default: -1 (nothing expanded).
 *   url_filter_get_ssr(id, id_len, filter, filter_len, cache_time, ld_err, debug)
 *   url_filter_get_ssr_direct(dn, filter, filter_len, cache_time, ld_err)
 *       a status (low byte below 128: *filter holds a NUL-terminated script of *filter_len
 *       bytes; URL_SSR_NO_FILTER: none; else an error with a directory code in *ld_err).
 *       Out-parameters may be null and are cleared first. Default: URL_SSR_TRY_AGAIN with
 *       *ld_err LDAP's "unavailable" (52).
 *   url_filter_dispose(filter)
 *       frees a script the routines returned (null allowed). Default: free().
 *
 *   url_release_alias_result(entry)
 *       gives back the use an LDAP context held of an alias cache entry that owns its
 *       search result (the alias layer lowers the count under the cache's mutex).
 *       Default: nothing (no alias layer, no shared results).
 *
 * url_set_routines(r) copies the non-null members of *r over the current ones; a null r
 * restores every default. It returns nothing; call it before threads start.
 */
#ifndef ORVE_REWRITE_URLSEAMS_H
#define ORVE_REWRITE_URLSEAMS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>
#include <ctime>

struct mm_context;

// Length words of this size or more ask the alias expansion for a full expansion.
constexpr int32_t URL_FULL_EXPANSION = 512;
// Filter statuses: the user has no filter; the directory could not be read.
constexpr int32_t URL_SSR_NO_FILTER = 138;
constexpr int32_t URL_SSR_TRY_AGAIN = 136;
// Directory code the defaults report: the server is unavailable.
constexpr int32_t URL_SSR_UNAVAILABLE = 52;

using mm_expansion_callback = int32_t (*)(void *pcontext1, vstring *address);
using url_expand_alias_routine = int32_t (*)(mm_context *context, vstring *mbox,
                                             void *pcontext1,
                                             mm_expansion_callback process_expansion);
using url_get_ssr_routine = int32_t (*)(const char *id, int32_t id_len, char **filter,
                                        int32_t *filter_len, time_t *cache_time,
                                        int32_t *ld_err, int32_t debug);
using url_get_ssr_direct_routine = int32_t (*)(const char *dn, char **filter,
                                               int32_t *filter_len, time_t *cache_time,
                                               int32_t *ld_err);
using url_filter_dispose_routine = void (*)(char *filter);
using url_release_alias_result_routine = void (*)(void *alias_entry);

struct url_routines {
    url_expand_alias_routine expand_alias;
    url_get_ssr_routine get_ssr;
    url_get_ssr_direct_routine get_ssr_direct;
    url_filter_dispose_routine filter_dispose;
    url_release_alias_result_routine release_alias_result;
};

ORVE_API void url_set_routines(const url_routines *routines);
// True when no member is the default that does nothing.
ORVE_API bool url_routines_registered();

ORVE_API int32_t url_expand_alias(mm_context *context, vstring *mbox, void *pcontext1,
                                  mm_expansion_callback process_expansion);
ORVE_API int32_t url_filter_get_ssr(const char *id, int32_t id_len, char **filter,
                                    int32_t *filter_len, time_t *cache_time, int32_t *ld_err,
                                    int32_t debug);
ORVE_API int32_t url_filter_get_ssr_direct(const char *dn, char **filter, int32_t *filter_len,
                                           time_t *cache_time, int32_t *ld_err);
ORVE_API void url_filter_dispose(char *filter);
ORVE_API void url_release_alias_result(void *alias_entry);

#endif
