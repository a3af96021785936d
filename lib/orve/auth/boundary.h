/* boundary.h - MIME boundaries and strong random bytes, which share one process counter.
 *
 * Boundaries: md_boundary_startup starts an MD4 digest over the initializer, three bytes of the
 * counter and (unless os_environment.deterministic_boundaries) the date-time; the caller may
 * feed more (the header of the part); md_boundary_encode gives "Boundary_(ID_" + 22 base64
 * characters + ")", 36 characters.
 *
 * Random bytes: strongrandom hands out the bytes of 20-byte SHA-1 blocks over the counter in
 * octal, the date-time and a seed, last byte of a block first; at most 256 bytes per call
 * (bytes asked for beyond that are drawn and dropped). The seed is renewed for the first block
 * of a process and then every 2049 blocks by randomseed: SHA-1 over the old seed material,
 * bytes of the system's random source and the output of the command named by the tailor name
 * QOVA_RANDOMIZATION_PROCEDURE (default a build setting), of which the first byte only shows
 * that there is output and at most RANDOM_COMMAND_MAX bytes are read. A process whose id changed
 * (a forked child) drops the pool and renews the seed before its first block.
 *
 * Locks: md_boundary_mutex guards the counter, md_random_mutex the pool, the seed and the
 * block count; strongrandom takes the counter's mutex while it holds the pool's, never the
 * reverse, and holds the pool's while the command runs. md_init_lookaside_caches creates both
 * at start-up. No call reports an error.
 */
#ifndef ORVE_AUTH_BOUNDARY_H
#define ORVE_AUTH_BOUNDARY_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "auth/digest.h"

constexpr int32_t MD_BOUNDARY_MODULUS = 10000000;   // the counter runs 0 .. 9,999,999
constexpr int32_t MD_BOUNDARY_LENGTH = 36;
constexpr int32_t MD_BOUNDARY_BASE64 = 22;          // base64 characters kept
constexpr int32_t MD_RANDOM_BLOCK = 20;             // one SHA-1 block of random bytes
constexpr int32_t MD_RANDOM_SEED_BLOCKS = 2048;     // blocks after the renewing one
constexpr int32_t MD_SEED_LENGTH = 20;
constexpr size_t RANDOM_COMMAND_PIECE = 1024;       // read size of the command's output
constexpr size_t RANDOM_COMMAND_MAX = 64 * 1024;    // most command output taken
constexpr size_t RANDOM_SYSTEM_BYTES = 32;          // bytes of the system source per renewal

// Process-wide state (see above for the mutex of each).
extern int32_t md_boundary_count;
extern OS_MUTEX md_boundary_mutex;
extern OS_MUTEX md_random_mutex;
extern vstring md_random_current;
extern vstring md_random_seed;
extern int32_t md_random_left;

ORVE_API void md_boundary_startup(md_type *md, const vstring *initializer);
ORVE_API void md_boundary_encode(md_type *md, vstring *marker);
ORVE_API void strongrandom(vstring *randval, int32_t randlen);
ORVE_API void randomseed(vstring *buff);
ORVE_API void md_init_lookaside_caches();

#endif
