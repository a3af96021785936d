/* qova.h - the public programming interface of liborve: its records and calls, for C and C++.
 *
 * Strings cross the interface in two conventions.
 *   Camel-case calls (QOVAgetHostName): input is a pointer and a signed 32-bit length (a length
 *   below 1 is the empty string and the pointer is not read); output is a buffer and a pointer
 *   to a signed 32-bit in/out length: the capacity on entry, the characters stored on return.
 *   A NUL always follows the stored characters, so the buffer needs capacity + 1 bytes; a cut
 *   output gives the warning ORVE__STRTRU.
 *   Underscore calls (QOVA_get_host_name): strings are api_descriptor records. Of the length
 *   only the low 16 bits count. A null pointer makes a descriptor invalid (ORVE__INVSTRDES),
 *   even with length 0. Outputs are cut to the descriptor's length without a warning, get no
 *   NUL, and their stored length goes to a separate unsigned 16-bit word.
 * An input that must not be cut gives ORVE__STRTRUERR.
 *
 * Condition values and the status-text calls are in <orve/qova_err.h>.
 */
#ifndef ORVE_QOVA_H
#define ORVE_QOVA_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/qova_err.h>

#include <stdint.h>

ORVE_BEGIN_C

/* A string descriptor of the underscore calls. */
typedef struct api_descriptor {
    char *dsc_a_pointer;  /* the text or the output buffer; null is invalid */
    int32_t dsc_w_length; /* length or capacity; only the low 16 bits are used */
} api_descriptor;

ORVE_END_C

#endif
