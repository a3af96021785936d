/* chunks.h - the chunk store: lines in lists of fixed 32 KB chunks, binary data in blobs.
 *
 * A chunk's data area holds a start mark (-1), records and an end mark (-1) at `length`.
 * A record of n bytes is: n, the bytes, pad to a multiple of 4, n again (n + pad + 8 bytes).
 * A record fits when DA_CHUNK_DATA - length >= n + pad + 12. Lists are chains through
 * prev/next with the owner's first and last pointers; empty chunks may stand anywhere.
 * A cursor is (chunk, position of the current record's leading length).
 *
 * Caches: free chunks and free describe records, shared by all threads under
 * da_cache_mutex; a return caches while the count is at most the limit (so limit + 1 at
 * most). With bit 2 of os_environment.malloc_check set they are bypassed entirely.
 *   da_init_lookaside_caches()        creates da_service_mutex and da_cache_mutex (start-up).
 *   da_set_cache_limits(c, d)         the two limits (initially 1024 and 128).
 *   da_flush_lookaside_caches()       frees every cached record and chunk (library end).
 *   da_new/dispose_chunk_cache, da_new/dispose_describe_cache.
 * Describe records are sizeof(da_describe) bytes of raw storage (describe.h); the cache does
 * not initialise them.
 *
 * Writers: da_write_line, da_hugewrite_line, da_write_segment (append), da_write_prefix
 * (insert in front), da_header_chunk_write_line (header chunks, one LF dropped; 9),
 * da_put_start/da_put_finish (in-place line), da_read_all (line source; 9 at end of data
 * (139), else the failing value). Readers: da_read_line (copy, cut at 1024), da_get_line
 * (pointer), da_next_line (stays on the record), da_previous_line (step back).
 * Blobs: da_rbin_all_new_blob, da_rbin_all_resize_blob (capacity x 1.5), da_dispose_blob_list.
 *
 * Limits: a record with n + pad > DA_MAX_RECORD, or n < 0, fits no chunk: every writer refuses
 * it and writes nothing (da_write_segment, da_hugewrite_line and da_write_prefix then return 0,
 * the header writer 201; an in-place slot holding more than 1024 bytes is dropped). Memory
 * exhaustion takes the library's fatal path. Lists and cursors are not locked: one owner at a time.
 */
#ifndef ORVE_MIME_CHUNKS_H
#define ORVE_MIME_CHUNKS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstddef>
#include <cstdint>

constexpr int32_t DA_CHUNK_DATA = 32768;
constexpr int32_t DA_CHUNK_START = 4;        // offset of the first record
constexpr int32_t DA_MARK = -1;              // start and end marks
constexpr int32_t DA_RECORD_OVERHEAD = 8;    // the two length words
constexpr int32_t DA_MAX_RECORD = 32752;     // n + pad of the largest record of an empty chunk
constexpr int32_t DA_SLOT_ROOM = 1036;       // free bytes an in-place bigvstring slot needs
constexpr int32_t DA_CHUNK_CACHE_LIMIT = 1024;
constexpr int32_t DA_DESCRIBE_CACHE_LIMIT = 128;
constexpr int32_t DA_BLOB_FIRST_BYTES = 32768;    // a new blob, its header words included
constexpr int32_t DA_BLOB_MAX = 10000000;         // largest capacity of one blob
constexpr int32_t DA_BLOB_APPEND_AT = 262145;     // growth beyond this starts a new blob
constexpr int32_t DA_REPLY_OK = 9;
constexpr int32_t DA_REPLY_EOF = 139;
constexpr int32_t DA_MALLOC_BYPASS = 2;           // os_environment.malloc_check bit

struct da_chunk {
    da_chunk *prev;
    da_chunk *next;
    int32_t length;
    alignas(int32_t) unsigned char data[DA_CHUNK_DATA];
    int32_t hdrs;
};

struct da_blob {
    da_blob *prev;
    da_blob *next;
    int32_t size;
    int32_t length;
    unsigned char data[1]; // `size` bytes in all
};

// A cursor over a list, with the list.
struct da_chunk_pair {
    da_chunk *first, *last, *middle;
    int32_t position;
};

struct da_describe; // the describe layer's record

// A line source for da_read_all: writes a bigvstring at `slot`, returns a reply value.
using da_read_line_routine = int32_t (*)(void *rcontext1, bigvstring *slot);

ORVE_API extern OS_MUTEX da_cache_mutex;
ORVE_API extern OS_MUTEX da_service_mutex;

ORVE_API void da_init_lookaside_caches();
ORVE_API void da_set_cache_limits(int32_t chunk_cache_limit, int32_t describe_cache_limit);
ORVE_API void da_flush_lookaside_caches();
ORVE_API void da_new_chunk_cache(da_chunk **chunk_ptr);
ORVE_API void da_dispose_chunk_cache(da_chunk **chunk_ptr);
ORVE_API void da_new_describe_cache(da_describe **describe_ptr);
ORVE_API void da_dispose_describe_cache(da_describe **describe_ptr);
// Counts held by the caches now (statistics and tests).
ORVE_API void da_cache_counts(int32_t *chunks, int32_t *describes);

ORVE_API da_chunk *da_new_chunk_previous(da_chunk *previous, da_chunk **current);
ORVE_API da_chunk *da_new_chunk_subsequent(da_chunk **current, da_chunk *subsequent);
ORVE_API da_chunk *da_header_new_chunk(da_chunk *previous, da_chunk **current);
ORVE_API void da_dispose_chunk_list(da_chunk **chunk_ptr);

ORVE_API void da_write_line(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr,
                            const bigvstring *line);
ORVE_API int32_t da_hugewrite_line(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr,
                                   const hugevstring *line);
ORVE_API int32_t da_write_segment(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr,
                                  const void *line, int32_t len);
ORVE_API int32_t da_write_prefix(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr,
                                 const bigvstring *line);
ORVE_API int32_t da_header_chunk_write_line(void *hcontext, bigvstring *line);
ORVE_API void da_put_start(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr,
                           bigvstring **put_ptr);
ORVE_API void da_put_finish(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr,
                            bigvstring *put_ptr);
ORVE_API int32_t da_read_all(da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr,
                             void *rcontext1, da_read_line_routine read_line);

ORVE_API bool da_read_line(da_chunk **chunk_ptr, int32_t *position, bigvstring *line);
ORVE_API bool da_get_line(da_chunk **chunk_ptr, int32_t *position, int32_t **get_ptr);
ORVE_API bool da_next_line(da_chunk **chunk_ptr, int32_t *position, bool skip,
                           int32_t **length_ptr);
ORVE_API bool da_previous_line(da_chunk **chunk_ptr, int32_t *position);

ORVE_API da_blob *da_rbin_all_new_blob(da_blob *previous, da_blob **current);
ORVE_API void da_rbin_all_resize_blob(da_blob **first_blob_ptr, da_blob **blob_ptr);
ORVE_API void da_dispose_blob_list(da_blob **blob_ptr);

#endif
