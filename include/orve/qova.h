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

/* Opaque handles. Each is a record of one pointer-sized word; the caller only keeps it and
 * passes its address: begin calls store a new handle there, end calls release what it
 * designates and store null. A null handle gives ORVE__BADCONTEXT in every call taking one. */
typedef struct QOVA_nq { void *really_is_void; } QOVA_nq; /* a submission */
typedef struct QOVA_dq { void *really_is_void; } QOVA_dq; /* a dequeue */

/* Mutex routines of the caller; each receives the address of the mutex storage. */
typedef void (*QOVA_mutex_routine)(void *mutex);
typedef void (*QOVA_sleep_routine)(int hundredths);

/* Library state: mutex hooks, start and end, debugging, the abort and the last failure. */
ORVE_API int32_t QOVAsetMutex(QOVA_mutex_routine create_mutex, QOVA_mutex_routine lock_mutex,
                              QOVA_mutex_routine unlock_mutex, QOVA_mutex_routine delete_mutex,
                              QOVA_sleep_routine centi_sleep);
ORVE_API int32_t QOVA_set_mutex(QOVA_mutex_routine create_mutex, QOVA_mutex_routine lock_mutex,
                                QOVA_mutex_routine unlock_mutex, QOVA_mutex_routine delete_mutex,
                                QOVA_sleep_routine centi_sleep);
ORVE_API int32_t p_thread_set_mutex(void);
ORVE_API int p_thread_mutex_init_1(void *mutex);
ORVE_API int32_t QOVAinitialize(int32_t ischannel);
ORVE_API int32_t QOVA_initialize(int32_t ischannel);
ORVE_API int32_t QOVAdone(void);
ORVE_API int32_t QOVA_done(void);
ORVE_API int32_t QOVAdebug(int32_t enqueue_debug, int32_t dequeue_debug);
ORVE_API int32_t QOVA_debug(int32_t enqueue_debug, int32_t dequeue_debug);
ORVE_API void QOVAabortProgram(const char *message, int32_t message_len, int32_t error_code)
    __attribute__((noreturn));
ORVE_API void QOVA_abort_program(const api_descriptor *message, int32_t error_code)
    __attribute__((noreturn));
ORVE_API int32_t QOVAsetCallBack(void *call_back, const char *facility, int32_t facility_len,
                                 void *lock_ptr, void *call_back_param);
ORVE_API int32_t QOVA_set_call_back(void *call_back, const api_descriptor *facility,
                                    void *lock_ptr, void *call_back_param);
ORVE_API int32_t QOVAcancelCallBack(void *lock_ptr);
ORVE_API int32_t QOVA_cancel_call_back(void *lock_ptr);
ORVE_API int32_t QOVAgetErrorText(const QOVA_nq *nq_context, char *line, int32_t *line_len);
ORVE_API int32_t QOVA_get_error_text(const QOVA_nq *nq_context, const api_descriptor *line,
                                     uint16_t *line_len);

ORVE_END_C

#endif
