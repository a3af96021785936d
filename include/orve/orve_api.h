/* orve_api.h - export and linkage markers of liborve.
 *
 * The library is built with hidden visibility; every function, variable and record meant for
 * callers is marked ORVE_API. The public programming interface and the exported records are C
 * (ORVE_EXTERN_C); the engine entry points of the MTA's own programs keep C++ linkage.
 */
#ifndef ORVE_API_H
#define ORVE_API_H

#define ORVE_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define ORVE_EXTERN_C extern "C"
#define ORVE_BEGIN_C  extern "C" {
#define ORVE_END_C    }
#else
#define ORVE_EXTERN_C
#define ORVE_BEGIN_C
#define ORVE_END_C
#endif

#endif
