/* channel_display.h - a channel definition as readable text, one line per call.
 *
 * mm_display_channel(state, chan, format, buffer) is an iterator: the caller sets *state to
 * 0, calls, and while *state is not 0 uses the line in `buffer` and calls again. Each call
 * writes the next line whose condition holds (the line replaces the buffer's contents, cut at
 * 256 characters) and leaves in *state the number of the line after it; the call that finds no
 * more lines writes nothing and sets *state to 0. A nil channel ends the walk at once. Only the
 * two low bits of `format` count: 0 "channel", 1 "forward channel", 2 "backward channel" as the
 * first line, 3 no first line. The iterator keeps no state of its own: walks over several
 * channels may run at once with separate state numbers.
 */
#ifndef ORVE_CONFIG_CHANNEL_DISPLAY_H
#define ORVE_CONFIG_CHANNEL_DISPLAY_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

#include "config/channel.h"

// Number of the last line of a walk.
constexpr int32_t MM_DISPLAY_LAST_LINE = 49;

ORVE_API void mm_display_channel(int32_t *state, const mm_channel *chan, int32_t format,
                                 vstring *buffer);

#endif
