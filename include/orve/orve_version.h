/* orve_version.h - the library's version texts, image information and service banners.
 *
 * version(): "6.2-6.01 (built Mmm dd yyyy)" in a static buffer rewritten with the same content
 * on each call. generate_banner(): expands a template into a caller buffer of at least 513
 * bytes; the output never exceeds 512 characters and an insert that would not fit is left out
 * whole. Directives: %% %P (product) %V (version text) %v (version number) %h (host) %p
 * (protocol); any other %x is dropped; a trailing % ends the walk.
 */
#ifndef ORVE_VERSION_H
#define ORVE_VERSION_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#define ORVE_VERSION_NUMBER "6.2"
#define ORVE_PATCH_LEVEL    "6.01"
#define ORVE_PRODUCT_NAME   "Orve Mail Transfer Agent"
#define ORVE_DEFAULT_BANNER "%h %p service (%P %V)"
#define ORVE_BANNER_MAX     512

ORVE_BEGIN_C
ORVE_API const char *version(void);
ORVE_API void get_version(vstring *vstr, int32_t maxlen);
ORVE_API void image_info(shortvstring *image_ident, shortvstring *image_date);
ORVE_API char *generate_banner(char *buf, const char *template_text, const char *hostname,
                               const char *protocol);
ORVE_END_C

#endif
