/* random.h - simplerandom: the library's small pseudo-random generator.
 *
 * Holds the minimal standard generator (multiplier 16807, modulus 2^31 - 1, stepped by
 * Schrage's method without overflow) for choices that need no cryptographic strength: the order
 * of MX hosts of equal preference, random picks in rewrite and mapping patterns.
 *
 * simplerandom(seed) steps *seed and returns the new seed / 2147483647.0, a double in (0, 1).
 * The caller's seed: 0 means not seeded yet (the current time in seconds is used); a negative
 * value asks for the process seed `saved_seed`, which is read, stepped and stored back under
 * random_mutex (created by init_lookaside_caches, lib/orve/core/lists.h), so concurrent users of
 * the process seed each get their own step of one sequence. The caller's variable keeps the new,
 * positive seed: to draw from the process seed again, set it negative again. Private seeds take
 * no lock. No status codes, no allocation.
 *
 * Traps: a seed of 2147483647 (the modulus itself) is the generator's fixed point: it gives 1.0
 * and stays 2147483647. Past 2038 the time in seconds no longer fits; the time is then taken
 * modulo 2147483647 so that a fresh seed stays positive.
 */
#ifndef ORVE_CORE_RANDOM_H
#define ORVE_CORE_RANDOM_H

#include <orve/orve_api.h>

#include <cstdint>

constexpr int32_t random_modulus = 2147483647;
constexpr int32_t random_multiplier = 16807;

ORVE_API double simplerandom(int32_t *seed);

// The process-wide seed, 0 until first drawn; guarded by random_mutex.
extern int32_t saved_seed;

#endif
