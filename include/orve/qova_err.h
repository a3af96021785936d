/* qova_err.h - condition values: the status codes of the public programming interface, and the
 * two calls that give a code's text and its internal reply value.
 *
 * A condition value is a 32-bit word: bits 31..16 the facility number 0x0A9C, bit 15 set,
 * bits 14..3 the message number, bits 2..0 the severity (0 warning, 1 success, 2 error,
 * 3 informational, 4 severe). An odd value is a success; warnings are even, like errors.
 * Each message number has exactly one severity: a value is a known code only with it.
 *
 * The codes are expanded from the one list in <orve/qova_err_codes.h>: plain integer constants
 * in C (enumerators, int) and in C++ (constexpr int32_t). Every value is below 2^31.
 *
 * QOVAerrorToText(err)  the library's constant text "NAME, text" of the code, or
 *                       "Unknown error message" for any other value; never null, never fails.
 * QOVA_error_to_rp_replyval(err, defined)
 *                       the internal reply value of the code, or 0 when it has none; when
 *                       `defined` is not null, 1 or 0 is stored there to say which.
 * Both look a value up in constant time and may be called before the library is initialised.
 */
#ifndef ORVE_QOVA_ERR_H
#define ORVE_QOVA_ERR_H

#include <orve/orve_api.h>

#include <stdint.h>

/* Layout of a condition value. */
#define ORVE_FACILITY        0x0A9C
#define ORVE_CONDITION_BIT   0x8000
#define ORVE_MSGNO_SHIFT     3
#define ORVE_MSGNO_MASK      0xFFF
#define ORVE_SEVERITY_MASK   0x7
#define ORVE_MAX_MSGNO       220

/* Severity codes, by the letters of the code list. */
#define ORVE_SEV_W 0 /* warning */
#define ORVE_SEV_S 1 /* success */
#define ORVE_SEV_E 2 /* error */
#define ORVE_SEV_I 3 /* informational */
#define ORVE_SEV_F 4 /* severe */

/* The value of message number n with severity letter s. */
#define ORVE_CONDITION(n, s)                                                                       \
    ((ORVE_FACILITY << 16) | ORVE_CONDITION_BIT | ((n) << ORVE_MSGNO_SHIFT) | ORVE_SEV_##s)

#ifdef __cplusplus
#define ORVE_CODE(n, name, sev, reply, text) constexpr int32_t name = ORVE_CONDITION(n, sev);
#include <orve/qova_err_codes.h>
#undef ORVE_CODE
#else
enum orve_condition_values {
#define ORVE_CODE(n, name, sev, reply, text) name = ORVE_CONDITION(n, sev),
#include <orve/qova_err_codes.h>
#undef ORVE_CODE
};
#endif

ORVE_BEGIN_C
ORVE_API const char *QOVAerrorToText(int32_t err);
ORVE_API int32_t QOVA_error_to_rp_replyval(int32_t err, int32_t *defined);
ORVE_END_C

#endif
