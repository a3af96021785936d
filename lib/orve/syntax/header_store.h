/* header_store.h - the header store: line buffers, the per-type lists and the woven list.
 *
 * A he_header is 544 line pointers: entry t (0..541, a he_line_types value) heads the lines of
 * type t (through lnext, lprev pointing back, nil on the first line); entries he_weave_first
 * and he_weave_last are the two ends of the woven list of every line (lwnex / lwpre), normally
 * in the order of arrival. A header owns its lines and their overflow chains.
 *
 * Line text: ltext holds the first 1024 characters, lover the rest as bigvstringl nodes. For a
 * known label the text is the value alone; for he_xother, he_contentother and he_other it is
 * the whole line, label and colon included. Texts copied in by the add operations have every
 * control byte other than TAB and ESC, and DEL, turned into a blank; l8bit marks a byte of 128
 * or above, lesc an ESC. lkept, when set, holds the lines the field came with (header_kept.h);
 * the line owns it, and every disposal of a line releases it.
 *
 * Line buffers come from a pool of HE_LINE_POOL_SIZE entries shared by all threads under
 * he_cache_mutex (last in, first out), then from the heap; with bit value 2 of
 * os_environment.malloc_check every buffer comes from the heap. he_flush_lookaside_caches frees
 * the pool only when every pooled buffer is back.
 *
 * Nothing here fails except allocation, which takes the fatal-error path.
 */
#ifndef ORVE_SYNTAX_HEADER_STORE_H
#define ORVE_SYNTAX_HEADER_STORE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>
#include <orve/os_time.h>

#include <cstdint>

#include "syntax/header_labels.h"

struct he_kept;

struct he_line_buffer {
    he_line_buffer *lnext;
    he_line_buffer *lprev;
    he_line_buffer *lwnex;
    he_line_buffer *lwpre;
    int32_t lpref;
    int32_t lvalu;
    time_vector ltime;
    bigvstringl *lover;
    bigvstring ltext;
    int32_t loffs;
    int32_t lsize;
    he_line_types ltype;
    bool l8bit;
    bool ldone;
    bool lesc;
    he_kept *lkept;
};

constexpr int32_t HE_HEADER_ENTRIES = he_weave_last + 1;
static_assert(HE_HEADER_ENTRIES == 544, "header entries");
typedef he_line_buffer *he_header[HE_HEADER_ENTRIES];

// Flags of he_add_vstring_header.
enum : int32_t {
    HE_ADD_SPLIT = 1,   // a line per piece between CR and LF bytes
    HE_ADD_LAST = 2,    // after the type's lines and at the end of the woven list
    HE_ADD_REPLACE = 4, // the type's lines are removed first
};

constexpr int32_t HE_LINE_POOL_SIZE = 200;
// Longest comment that he_append_vstring_header adds, parentheses included.
constexpr int32_t HE_COMMENT_MAX = 256;

ORVE_API extern OS_MUTEX he_cache_mutex;

ORVE_API void he_init_lookaside_caches();
ORVE_API void he_new_line_cache(he_line_buffer **he_line_pointer);
ORVE_API void he_dispose_line_cache(he_line_buffer **he_line_pointer);
ORVE_API void he_flush_lookaside_caches();

ORVE_API void he_init_header(he_header header);
ORVE_API void he_weave_line(he_line_buffer *he_line_pointer, he_header header, bool first);
ORVE_API void he_weave_lines(he_line_buffer *he_line_pointer, he_header header, bool first);
ORVE_API void he_unweave_line(he_line_buffer *he_line_pointer, he_header header);
ORVE_API void he_unweave_lines(he_line_buffer *he_line_pointer, he_header header);

ORVE_API void he_add_vstring_header(const vstring *data, he_line_types regular_item,
                                    he_line_types resent_item, int32_t flags, he_header header);
ORVE_API void he_add_bigvstring_header(const bigvstring *data, he_line_types regular_item,
                                       he_line_types resent_item, bool multiple_,
                                       bigvstringl *extra, he_header header);
ORVE_API void he_add_integer_header(int32_t data, he_line_types he_item, he_header header);
ORVE_API void he_add_time_header(const time_vector *idata, he_line_types he_item,
                                 he_header header);
ORVE_API void he_append_vstring_header(const vstring *data, const vstring *comment, bool comma,
                                       he_line_types he_item, he_header header);

ORVE_API void he_dispose_line(he_line_buffer **he_line_pointer);
ORVE_API void he_dispose_lines(he_line_buffer **he_line_pointer);
ORVE_API void he_unweave_header(he_line_types he_line, he_header header);
ORVE_API void he_dispose_header(he_header header);

namespace orve {
// A fresh line of type t: texts empty, lvalu and lpref -1, flags false, nothing linked.
he_line_buffer *he_make_line(he_line_types t);
// Appends a line at the end of its type list (after `after`, or after the header's last line
// of the type when `after` is nil) and at the end of the woven list.
void he_append_line(he_line_buffer *line, he_header header, he_line_buffer *after);
// The pool's counters, for tests: entries handed out, and whether the pool exists.
int32_t he_line_pool_used();
bool he_line_pool_exists();
} // namespace orve

#endif
