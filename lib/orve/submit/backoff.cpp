/* backoff.cpp - mm_determine_backoff: the channel's configured retry periods, else the fixed
 * schedule. See backoff.h for the rules; nothing here fails or allocates.
 */
#include "submit/backoff.h"

namespace {

constexpr int32_t PRIORITY_LOW = 2;
constexpr int32_t PRIORITY_HIGH = 4;
constexpr uint32_t PRIORITY_FACTOR[3] = {4, 2, 1};
constexpr uint32_t RETRY_FACTOR[MM_BACKOFF_ENTRIES] = {1, 2, 2, 4, 4, 4, 8, 8};
constexpr int32_t CONFIGURED = 0; // delay.valid of a configured entry

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

} // namespace

uint32_t mm_determine_backoff(int32_t retries, int32_t priority, const mm_channel *chanptr) {
    const int32_t p = clamp(priority, PRIORITY_LOW, PRIORITY_HIGH) - PRIORITY_LOW;
    const int32_t r = clamp(retries, 1, MM_BACKOFF_ENTRIES) - 1;
    if (chanptr != nullptr) {
        int32_t k = r;
        while (k > 0 && chanptr->backoff[p][k].delay.valid != CONFIGURED)
            k--;
        const time_vector &d = chanptr->backoff[p][k].delay;
        if (d.valid == CONFIGURED)
            return d.second + 60u * (d.minute + 60u * (d.hour + 24u * static_cast<uint32_t>(d.day)));
    }
    return PRIORITY_FACTOR[p] * MM_BACKOFF_UNIT * RETRY_FACTOR[r];
}
