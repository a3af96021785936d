/* urlresult.h - URL lookups through the shared result cache, the hosted-domain attribute of
 * mapping templates, and the domain check of rewrite templates.
 *
 * orve::urlresult::lookup(context, url, single, result, debug, texts): the cached result of
 * the URL text, else opens it (flags 64: a file: URL opens as a configuration file), reads
 * its first value (none: an empty result) and, in the single-value form, fails when a second
 * value follows. The outcome is remembered in mm_url_result_hash (a result node, or nil for a
 * failure) until the cache's time-out, so a failing URL is searched once per time-out. A
 * result that cannot be cached is used all the same. Traces are written when `debug` > 0,
 * with the wording of the caller (mapping or rewrite texts).
 *
 * The URL layer is reached through rewrite/urlcalls.h. The mapping attribute lookup locates
 * the domain in the domain map and releases it again before it returns.
 */
#ifndef ORVE_REWRITE_URLRESULT_H
#define ORVE_REWRITE_URLRESULT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/context.h"
#include "rewrite/maptemplate.h"

namespace orve::urlresult {

enum outcome { success, failure };
enum text_style { mapping_texts, rewrite_texts };

constexpr int32_t URL_OPEN_CONFIG_FILE = 64; // a file: URL opens as a configuration file
constexpr int32_t URL_CLOSE_ALL = 7;         // close type of a finished lookup

outcome lookup(mm_context *context, const vstring *url, bool single, bigvstring *result,
               int32_t debug, text_style texts);

// "$}domain,attribute{" of a mapping template: the attribute's text in domain_result.
bool domain_attribute(LOC_mmc_apply_mapping *L);

} // namespace orve::urlresult

#endif
