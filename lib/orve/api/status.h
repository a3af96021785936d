/* status.h - the table of condition values of the public interface: texts and reply values.
 *
 * error_messages: 221 constant, NUL-terminated texts indexed by message number; entry n is
 * "NAME, text" of code n, entries 0 and 172 (no code) are "Unknown error message".
 * error_to_text(err): the message number of err when err is exactly a code of the table
 * (number and severity), else 0. Lookup is constant time: the number is decoded from the value,
 * its row indexed and the whole value compared once.
 * The exported calls QOVAerrorToText and QOVA_error_to_rp_replyval are in <orve/qova_err.h>.
 *
 * Loading this module registers QOVAerrorToText with os_set_status_text_routine, so that
 * os_exit writes the code's text in every program that links the interface.
 */
#ifndef ORVE_API_STATUS_H
#define ORVE_API_STATUS_H

#include <orve/qova_err.h>

#include <array>
#include <cstdint>

// Entries of error_messages: message numbers 0..220.
constexpr int32_t ERROR_MESSAGE_ENTRIES = ORVE_MAX_MSGNO + 1;

extern const std::array<const char *, ERROR_MESSAGE_ENTRIES> error_messages;

int32_t error_to_text(int32_t err);

#endif
