/* eightbit.h - tests texts for 8-bit bytes (128..255) and removes or replaces them in place.
 *
 * check_for_8bit(val, mode) on a vstring (capacity 256); bigcheck_for_8bit(valu, vover, mode)
 * on a long value: the bigvstring, then each node of its overflow chain (may be nil), every
 * string on its own with capacity 1024. Both return true when an 8-bit byte was found (in any
 * of them); an empty text gives false in every mode.
 *
 * Modes (what happens to each 8-bit byte):
 *    0          nothing: the text is only tested (stops at the first one found)
 *   -1          its high bit is cleared (0xE9 becomes 'i')
 *   -2          it is removed and the text closes up
 *   -32..-126   it is replaced by the character whose code is -mode ('*' for -42)
 *    32..126    it becomes three characters: the mode character, the upper-case hex digit of
 *               its LOW four bits, then that of its HIGH four bits (mode 61: 0xE9 -> "=9E");
 *               the text grows by two per byte and is cut at the capacity (its end is lost)
 *   any other   nothing changes; the result still tells whether one was found.
 *
 * The scan reads eight bytes at a time; results equal those of the byte-wise rule. Length
 * words outside 0..capacity count as 0 and as the capacity. Nothing is NUL-terminated.
 */
#ifndef ORVE_OS_EIGHTBIT_H
#define ORVE_OS_EIGHTBIT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

constexpr int32_t EIGHTBIT_TEST = 0;
constexpr int32_t EIGHTBIT_STRIP_HIGH_BIT = -1;
constexpr int32_t EIGHTBIT_REMOVE = -2;

ORVE_API bool check_for_8bit(vstring *val, int32_t mode);
ORVE_API bool bigcheck_for_8bit(bigvstring *valu, bigvstringl *vover, int32_t mode);

#endif
