/* orve/vstring.h - setting counted strings (C++); the records are in <orve/orve_types.h>.
 *
 *   initstrings(st, text)        st holds the NUL-terminated text, cut to the capacity; a NUL
 *                                follows when the text is shorter than the capacity.
 *   initstring(st, text, len)    st holds the first len characters of text (NULs included),
 *                                cut to the capacity; len below 1 empties st.
 * The short, big and huge forms do the same for their capacities (40, 1024, 4096). No call
 * allocates or fails.
 */
#ifndef ORVE_VSTRING_H
#define ORVE_VSTRING_H

#ifndef __cplusplus
#error "<orve/vstring.h> declares C++ entry points; C programs use <orve/qova.h>"
#endif

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

ORVE_API void shortinitstrings(shortvstring *st, const char *val);
ORVE_API void initstrings(vstring *st, const char *val);
ORVE_API void biginitstrings(bigvstring *st, const char *val);
ORVE_API void hugeinitstrings(hugevstring *st, const char *val);
ORVE_API void initstring(vstring *st, const char *val, int32_t len);
ORVE_API void biginitstring(bigvstring *st, const char *val, int32_t len);
ORVE_API void hugeinitstring(hugevstring *st, const char *val, int32_t len);

#endif
