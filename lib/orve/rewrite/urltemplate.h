/* urltemplate.h - URL templates: "$" sequences expanded for one address into a URL.
 *
 *   mmc_determine_url(context, channel, level, xadr, mbox, subaddress, url_result, maxlen,
 *                     domain_arguments, alias_arguments, uid)
 *       1 the URL (or, in address mode, the address) is in url_result; 0 no URL for this
 *       address; -1 / -2 the expansion failed (url_result is then not to be used). Levels:
 *       -2 the caller's template in url_result, address mode; -1 the channel's fileinto
 *       template, address mode; 0, 1, 2 the channel's sieve, destinationsieve and sourcesieve
 *       templates; 3 the caller's template in url_result. A nil channel needs level 3.
 *   mm_catstring_url(dst, body, length, infiltervalue, format)
 *       appends text escaped for a URL (and, in the filter part, as an LDAP filter value):
 *       blank $ & + , : ; = ? and "%" itself as %XX, control bytes as %XX (as %5CXX, a filter
 *       escape, in a filter value, so that a NUL never reaches the directory), a backslash as
 *       %5C (%5C%5C in a filter value), ( ) * as themselves (%5C%28 %5C%29 %5C%2A in a filter
 *       value); other bytes, 8-bit ones included, unchanged. Output stops at 1024.
 *   mm_fixup_url(url, maxlen, channel)  the site hook for a finished URL: true, no change.
 *   mm_url_set_domain_cache(cache)      the domain match cache that "$V" consults and adds
 *                                       its negative entries to (null: none).
 *
 * "$V" looks the domain up in the domain map (mm_environment.dmap) and fills the domain
 * arguments; it takes only its own -1 payload in the domain match cache as a known
 * negative, so the domain checks' 0 ("not local") does not stop a directory lookup.
 * Traces: written with debug_write_line when a context with mm_context_debug above 2 is given.
 */
#ifndef ORVE_REWRITE_URLTEMPLATE_H
#define ORVE_REWRITE_URLTEMPLATE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/context.h"
#include "core/openhash.h"

#include <cstdint>

struct mm_channel;

constexpr int32_t MM_URL_LEVEL_CALLER_ADDRESS = -2;
constexpr int32_t MM_URL_LEVEL_FILEINTO = -1;
constexpr int32_t MM_URL_LEVEL_SIEVE = 0;
constexpr int32_t MM_URL_LEVEL_DESTINATION = 1;
constexpr int32_t MM_URL_LEVEL_SOURCE = 2;
constexpr int32_t MM_URL_LEVEL_CALLER = 3;
constexpr int32_t MM_URL_MAX = 1024;
constexpr int32_t MM_UNLIMITED = 2147483647;

// Bits of domain_uplevel.
constexpr int32_t MM_UPLEVEL_RETRY_PARENT = 1;
constexpr int32_t MM_UPLEVEL_ALTERNATE_FILTER = 2;
constexpr int32_t MM_UPLEVEL_MATCHED_HOST = 4;
constexpr int32_t MM_UPLEVEL_ALTERNATE_ADDRESS = 8 | 32;

struct mm_domain_arguments {
    vstring smarthost, postmaster, istatus1, istatus2, mstatus, conversion_tag, catchall,
        presence, autosecretary, routing_host, nosolicit, alternateaddress,
        source_conversion_tag;
    vstring optin[MM_SPAMFILTER_SLOTS];
    unsigned char separator;
    int32_t blocklimit, autoreply_timeout, sourceblocklimit, recipientlimit, recipientcutoff;
    shortvstring domain_disk_quota, domain_message_quota;
    // Domain map values owned by the record: every expansion frees the list it finds here
    // before it fills the record again, so the record must hold a live list or null (start
    // with a zeroed record); the caller frees the last one with dmap_free_values.
    char **filter;
};

ORVE_API int32_t mmc_determine_url(mm_context *context, mm_channel *channel,
                                   int32_t channel_level, const vstring *xadr, vstring *mbox,
                                   vstring *subaddress, bigvstring *url_result, int32_t maxlen,
                                   mm_domain_arguments *domain_arguments,
                                   mm_alias_arguments *alias_arguments, const vstring *uid);
ORVE_API void mm_catstring_url(bigvstring *dst, const char *body, int32_t length,
                               bool infiltervalue, int32_t format);
ORVE_API bool mm_fixup_url(bigvstring *url, int32_t maxlen, mm_channel *channel);
ORVE_API void mm_url_set_domain_cache(sy_openhash *cache);

#endif
