/* solicit.h - solicitation lists, their refusal patterns, the envelope access flags and the
 * header-file line reader.
 *
 *   mm_check_solicit_syntax(solicit)      true for a valid list: comma-separated items, each
 *                                         a letter followed by letters, digits, "-", ".", ":"
 *                                         or "_"; at most MM_SOLICIT_MAX characters.
 *   mm_check_nosolicit_vstring(s, p, why) 1 allowed, 0 when an item of s matches a pattern of
 *                                         p (wildcards, case ignored, "$" quotes); why (may be
 *                                         nil) gets "Solicitation check failure on  SOLICIT=" +
 *                                         the item. Either list empty: 1.
 *   mm_check_nosolicit_pool(s, handle, why)  the same with the patterns in a configuration
 *                                         string (handle 0 or less: no patterns).
 *   mm_he_read_line(hcontext, line)       next line of the context's mm_option_file: 9, or 139
 *                                         at the end (the stream stays open).
 *   mm_access_check_flags(...)            the decision of an access mapping's result flags:
 *                                         -1 refused, 0 allowed, 1 allowed with a referral in
 *                                         argument, 2 the same with flag S, 3 allowed with K.
 */
#ifndef ORVE_SUBMIT_SOLICIT_H
#define ORVE_SUBMIT_SOLICIT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/context.h"
#include "config/master.h"

constexpr int32_t MM_SOLICIT_MAX = 200;
// global_flags of mm_access_check_flags.
constexpr uint32_t MM_ACCESS_STRINGS = 1;
constexpr uint32_t MM_ACCESS_IGNORE_SUBADDRESS = 2;

ORVE_API bool mm_check_solicit_syntax(const vstring *solicit);
ORVE_API int32_t mm_check_nosolicit_vstring(const vstring *solicit, const vstring *prohibit,
                                            vstring *reason);
ORVE_API int32_t mm_check_nosolicit_pool(const vstring *solicit, int32_t poolprohibit,
                                         vstring *reason);
ORVE_API rp_replyval mm_he_read_line(void *hcontext, bigvstring *line);
ORVE_API int32_t mm_access_check_flags(uint32_t global_flags, const mm_char_set *flags_,
                                       vstring *argument, const vstring *check_string,
                                       vstring *extra, bool default_, bool cookie, bool debug);

#endif
