/* maplookups.h - the lookups embedded in mapping templates other than the nested mapping call:
 * general database "${key}", expression "$`...'", user routine "$[image,symbol,arg]",
 * sequence number "$#name|radix|width|modulus#", random test "$?percent?", URL "$]url[" and
 * "$]$]url[", hosted-domain attribute "$}domain,attribute{", averages "$%name,...%" and
 * character values "$&hex,hex&".
 *
 * orve::maplookup::run performs the lookup named by the state of the application record and
 * leaves its result in the lookup's result field; false fails the template. Traces go out
 * above trace level 2.
 *
 * A user routine's result length is clamped to 0..256 before the result is read; its
 * argument is handed over NUL-terminated in a private buffer.
 *
 * URL lookups share mm_url_result_hash with the rewrite rules: a result node, or nil for a
 * remembered failure, per URL text until the cache's time-out.
 */
#ifndef ORVE_REWRITE_MAPLOOKUPS_H
#define ORVE_REWRITE_MAPLOOKUPS_H

#include "rewrite/maptemplate.h"

namespace orve::maplookup {

bool run(LOC_mmc_apply_mapping *L);

} // namespace orve::maplookup

#endif
