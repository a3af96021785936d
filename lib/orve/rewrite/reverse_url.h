/* reverse_url.h - the REVERSE_URL directory lookup of one address, with the reverse cache.
 *
 * directory_lookup: the cached answer for `adr`, else the expanded REVERSE_URL opened in DN
 * mode with default attributes and its attribute lines read (roles of the attribute table);
 * the answer is cached (an open that finds nothing as "maps to itself"; an unreachable
 * directory is not remembered). `adr` becomes the equivalent address (force 1) or the
 * canonical one (force 2 and above) when the answer reverses it. The postmaster, preferred
 * language, conversion tags, captured addresses and limits go to the context as asked.
 * header_lookup is the form of the header lines: equivalent address and personal name only.
 */
#ifndef ORVE_REWRITE_REVERSE_URL_H
#define ORVE_REWRITE_REVERSE_URL_H

#include <orve/orve_types.h>

#include "config/context.h"

namespace orve::reverse {

void directory_lookup(mm_context *context, vstring *adr, int32_t force_reverse_url,
                      vstring *override_postmaster, bool capture);
// True when an answer was found (cached or read); `adr` and `name` replaced as it says.
bool header_lookup(mm_context *context, vstring *adr, vstring *name, int32_t debug);

} // namespace orve::reverse

#endif
