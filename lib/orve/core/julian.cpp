/* julian.cpp - Julian day numbers to and from calendar dates.
 *
 * The classic formula is written with the factors 365.25, 30.6001, 0.01 and 0.25 and
 * truncation toward zero. Here it runs in 64-bit integers: trunc(365.25 y) = 1461 y / 4 and
 * trunc(0.25 a) = a / 4 exactly; trunc(30.6001 m) = 306001 m / 10000 for every month number
 * below 10000, and the integer form cannot overflow or hit a float-to-int conversion out of
 * range whatever the arguments.
 */
#include "core/julian.h"

#include <cstdint>

namespace {
// The last day of the Julian calendar is 4 October 1582, day + 31 * (month + 12 * year).
constexpr int64_t gregorian_start = 15 + 31 * (10 + 12 * 1582);
} // namespace

int32_t util_julday(int32_t year, int32_t month, int32_t day) {
    int64_t y, m;
    if (month < 3) {
        y = static_cast<int64_t>(year) - 1;
        m = static_cast<int64_t>(month) + 13;
    } else {
        y = year;
        m = static_cast<int64_t>(month) + 1;
    }
    int64_t jd = 1461 * y / 4 + 306001 * m / 10000 + day + 1720995;
    if (day + 31 * (month + 12 * static_cast<int64_t>(year)) < gregorian_start)
        return static_cast<int32_t>(jd);
    int64_t a = y / 100;
    return static_cast<int32_t>(jd + 2 - a + a / 4);
}

void util_juldate(int32_t j, time_vector *dt) {
    int64_t n = static_cast<int64_t>(j) - 1721119;
    int64_t c = (4 * n - 1) / 146097;
    n = 4 * n - 1 - 146097 * c;
    int64_t d = n / 4;
    int64_t y = (4 * d + 3) / 1461;
    d = 4 * d + 3 - 1461 * y;
    d = (d + 4) / 4;
    int64_t m = (5 * d - 3) / 153;
    d = 5 * d - 3 - 153 * m;
    d = (d + 5) / 5;
    int64_t year = 100 * c + y;
    int64_t month;
    if (m < 10) {
        month = m + 3;
    } else {
        month = m - 9;
        ++year;
    }
    dt->year = static_cast<uint16_t>(year);
    dt->month = static_cast<uint16_t>(month);
    dt->day = static_cast<uint16_t>(d);
}
