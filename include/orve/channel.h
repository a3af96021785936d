/* orve/channel.h - finding a channel of the loaded configuration (C++).
 *
 *   mm_lookup_channel(name)       the channel record of a 32-character blank-padded channel
 *                                 name (ch_chancode), or null when there is no such channel.
 *   mm_lookup_channel_text(name)  the same for a counted name.
 *
 * The record stays opaque here: the engines (<orve/smtp.h>) take it as it is. Lookups take no
 * lock, since the tables are read-only once the library is initialised (QOVAinitialize).
 */
#ifndef ORVE_CHANNEL_H
#define ORVE_CHANNEL_H

#ifndef __cplusplus
#error "<orve/channel.h> declares C++ entry points; C programs use <orve/qova.h>"
#endif

#include <orve/orve_api.h>
#include <orve/orve_types.h>

struct mm_channel;

ORVE_API mm_channel *mm_lookup_channel(const char *channel);
ORVE_API mm_channel *mm_lookup_channel_text(const vstring *channel);

#endif
