/* backoff.h - the wait before the next delivery attempt of a deferred message.
 *
 * mm_determine_backoff(retries, priority, chanptr): seconds to wait. Priority is clamped to
 * 2..4 (non-urgent, normal, urgent) and retries to 1..8. With a channel, the configured entry
 * of that retry, or else of the nearest lower configured retry (retry 1 is never skipped to),
 * gives the wait; an entry is configured when its delay.valid is 0. Otherwise the fixed
 * schedule: priority factor (4, 2, 1) * MM_BACKOFF_UNIT * retry factor (1, 2, 2, 4, 4, 4, 8, 8).
 */
#ifndef ORVE_SUBMIT_BACKOFF_H
#define ORVE_SUBMIT_BACKOFF_H

#include <orve/orve_api.h>

#include "config/channel.h"

#include <cstdint>

constexpr uint32_t MM_BACKOFF_UNIT = 1800;

ORVE_API uint32_t mm_determine_backoff(int32_t retries, int32_t priority, const mm_channel *chanptr);

#endif
