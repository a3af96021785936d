/* dispatcher_debug.h - the dispatcher code's own debug lines: selected by a bit mask,
 * stamped with the time of day and the thread number, folded into lines of at most 79
 * columns, with the calling thread's tag right-aligned at the end of each line.
 *
 *   dispatcher_DEBUG(flagmask, format, ...)  writes when flagmask is 0 or shares a bit with
 *                                            the debug level.
 *   vDEBUG(flagmask, format, args)           the same with an argument list.
 *   DISPATCHER_printf(format, ...)           always written (mask 0).
 *   dispatcher_DEBUG_set_level / DEBUG_get_level   the process-wide mask (0 at start).
 *   dispatcher_DEBUG_set_tag(format, ...)    the calling thread's tag (at most 79 characters);
 *                                            a null format clears it.
 *   dispatcher_fold_lines(text, tag)         the folding rule alone: the lines that would be
 *                                            written for an already stamped message.
 *
 * Each line is one QOVAlog call without a date stamp. Messages are cut at 4095 characters
 * (stamp included), formats at 2047. Only the first 56 characters of a tag take part in the
 * fold, so that every line still makes progress after its 20-blank indent.
 */
#ifndef ORVE_NET_DISPATCHER_DEBUG_H
#define ORVE_NET_DISPATCHER_DEBUG_H

#include <orve/orve_api.h>

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

// Mask bits of the dispatcher code.
constexpr uint32_t DDEBUG_CONFIG = 4;
constexpr uint32_t DDEBUG_STATE = 8;
constexpr uint32_t DDEBUG_LINK = 256;
constexpr uint32_t DDEBUG_LINK_ERRORS = 512;
constexpr uint32_t DDEBUG_PACKETS = 1024;
constexpr uint32_t DDEBUG_CONNECTED = 0x10000;
constexpr uint32_t DDEBUG_WORKER = 0x20000;

ORVE_API void dispatcher_DEBUG(uint32_t flagmask, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
ORVE_API void vDEBUG(uint32_t flagmask, const char *format, va_list args);
ORVE_API void dispatcher_DEBUG_set_level(uint32_t level);
ORVE_API uint32_t DEBUG_get_level();
ORVE_API void dispatcher_DEBUG_set_tag(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
ORVE_API std::vector<std::string> dispatcher_fold_lines(const std::string &text,
                                                        const std::string &tag);

ORVE_BEGIN_C
ORVE_API void DISPATCHER_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
ORVE_END_C

#endif
