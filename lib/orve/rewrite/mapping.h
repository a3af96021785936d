/* mapping.h - mapping tables: the mapping file reader, handles and application.
 *
 * mm_read_mapping_file reads ORVE_MAPPING_FILE into map_names (mapping index 1, 2, ... in file
 * order), map_string_pool / map_wild_pool / map_count (0-based arrays indexed by mapping index),
 * string pool 1 (per entry: a wildcard-count byte, the pattern and the template as pool
 * strings) and wild_pool (the compiled patterns, '$' quoting, case folded), then builds the
 * known-mapping cache and the seventeen well-known handles. True when the file was read or
 * does not exist; false with mm_global_reply (170 open failures with the error pair, 201 syntax
 * and capacity failures, each but the first followed by " -- line #N in file NAME").
 *
 * mm_find_mapping: the handle of a name (index in known_mapping), -1 for none. Every name asked
 * for with cache_negative is remembered, mapped to -1 when it has no mapping.
 * mmc_apply_mapping: applies the mapping behind a handle (0 or less: none) to `instring`; the
 * result goes to `outstring` (cut at 256) and the flag letters and match numbers 0..32 to
 * `flags` (input flags on entry). A length word of instring of MM_NESTED_MARK or more marks a
 * call made from a template: the mark is removed in the caller's string, and the call neither
 * reloads nor takes the read hold on mm_mapping_control, which a top-level call holds
 * throughout. At most MM_LOOP_LIMIT counted restarts, repeats and loops per application.
 * mm_find_and_apply_mapping: by name, without context; true when Y, y, T or t came back;
 * false with outstring untouched when there is no such mapping.
 *
 * Limits: names up to 128 characters, 1,000,000 mappings, patterns of at most 255 compiled
 * elements (a wider one is refused as a wild pool overflow), entries' fields cut at 256.
 */
#ifndef ORVE_REWRITE_MAPPING_H
#define ORVE_REWRITE_MAPPING_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

#include "config/master.h"
#include "rewrite/mapshared.h"

constexpr int32_t MM_NESTED_MARK = 2048;        // added to a nested call's length word
constexpr int32_t MM_NESTED_LENGTH_MASK = 2047; // the real length below the mark
constexpr int32_t MM_LOOP_LIMIT = 10;           // counted restarts, repeats and loops
constexpr int32_t MM_MAP_NAMES_MAX = 1000000;   // mappings in one configuration
constexpr int32_t MM_KNOWN_MAPPING_MIN = 128;   // least size of the known-mapping cache
constexpr int32_t MM_WILD_POOL_MAX = 200000;    // elements of the wild pool
constexpr int32_t MM_MAP_ENTRY_WILD_MAX = 255;  // elements of one entry (a byte counts them)
constexpr int32_t MM_MAPPING_POOL = 1;          // string pool of the mapping entries

ORVE_API extern OS_MUTEX mm_find_mapping_mutex;

ORVE_API bool mm_read_mapping_file();
ORVE_API int32_t mm_find_mapping(const vstring *mapping_name, bool cache_negative);
ORVE_API void mmc_apply_mapping(mm_context *context_, bigvstring *instring, int32_t mapping,
                                vstring *outstring, mm_char_set *flags_);
ORVE_API void mm_apply_mapping(bigvstring *instring, int32_t mapping, vstring *outstring,
                               mm_char_set *flags);
ORVE_API bool mm_find_and_apply_mapping(const vstring *mapping_name, const bigvstring *instring,
                                        vstring *outstring, const mm_char_set *orig_flags);
// Returns a URL result node to the big list-node pool; nil is ignored.
ORVE_API void mm_dispose_url_result(void *uentry);

// The process-wide default submission context of the mm_ forms (nil until submission sets it).
ORVE_API extern mm_context *mm_context_default;

// True when the flag set holds Y, y, T or t: the mapping said yes.
bool mm_mapping_said_yes(const mm_char_set &flags);

#endif
