/* front.h - between a thread's front of the process filter cache (files.cpp) and the
 * compiled-filter references (context.cpp).
 *
 * mm_front_take_back: a reference of f given back on this thread goes into the stock of the
 * front's entry for f; false when the front does not keep f (the caller lowers the count).
 * mm_front_stock: the references of f this thread's front holds (statistics and tests).
 * mm_release_expression_units: drops n references of f at once, freeing f when that brings its
 * count to zero.
 */
#ifndef ORVE_SIEVE_FRONT_H
#define ORVE_SIEVE_FRONT_H

#include "config/context.h"

#include <cstdint>

bool mm_front_take_back(mm_expression_cache *f);
int32_t mm_front_stock(const mm_expression_cache *f);
void mm_release_expression_units(mm_expression_cache *f, int32_t n);

#endif
