/* random.cpp - the minimal standard generator behind simplerandom.
 *
 * Schrage's method: with q = m / a = 127773 and r = m % a = 2836, a * (s mod q) stays below
 * 2^31 and r * (s / q) below 2^26, so the step is exact in 32-bit arithmetic.
 */
#include "core/random.h"

#include "core/lists.h"

#include <orve/os_environment.h>

#include <ctime>

int32_t saved_seed = 0;

namespace {

constexpr int32_t schrage_q = random_modulus / random_multiplier; // 127773
constexpr int32_t schrage_r = random_modulus % random_multiplier; // 2836
static_assert(schrage_q == 127773 && schrage_r == 2836);

int32_t next_seed(int32_t seed) {
    int32_t hi = seed / schrage_q;
    int32_t lo = seed - hi * schrage_q;
    int32_t s = random_multiplier * lo - schrage_r * hi;
    if (s <= 0) s += random_modulus;
    return s;
}

int32_t seconds_now() {
    long long t = static_cast<long long>(std::time(nullptr)) % random_modulus;
    return t > 0 ? static_cast<int32_t>(t) : 1;
}

} // namespace

double simplerandom(int32_t *seed) {
    const bool shared = *seed < 0;
    if (shared) {
        os_lock_mutex(&random_mutex);
        *seed = saved_seed;
    }
    if (*seed == 0) *seed = seconds_now();
    *seed = next_seed(*seed);
    double result = *seed / static_cast<double>(random_modulus);
    if (shared) {
        saved_seed = *seed;
        os_unlock_mutex(&random_mutex);
    }
    return result;
}
