/* body_search.h - several words searched at once in the text of a message body.
 *
 * Every byte of words and text goes through a 256-entry fold table (one of eleven: the octet
 * table, then DEC MCS and ISO 8859-1 to -9 case folding), where 0 means the byte is dropped;
 * bytes named at creation are dropped as well. The text is packed, folded, into a flat buffer
 * slice by slice, the tail of the previous slice (the longest word less one byte) in front, so
 * that a word split across slices is found; each word is then searched with its own
 * Boyer-Moore skip table.
 *
 * Calling order: mm_search_init, mm_search_add_word (any number), then per pass
 * mm_search_start_chunk_search and one or more mm_search_chunk_list calls (or, inside the
 * library, mm_search_feed ... mm_search_finish), the occurrence walk, mm_search_dispose.
 *
 * Search types: 0 counts every occurrence (result 0); 1 stops at the first word found, slice
 * by slice and in adding order within a slice (its 1-based position, 0 when none); 2 is 1 once
 * every word that is not a duplicate has an occurrence (else 0).
 *
 * Status: mm_search_init and mm_search_add_word 0, or -1 (allocation failed, a null context, a
 * word whose folded form is longer than MM_SEARCH_WORD_MAX: nothing is added).
 * mm_search_chunk_list -2 for a null context. Duplicates (same folded bytes) are never
 * searched and report their earlier twin's count.
 *
 * Limits: a slice holds MM_SEARCH_SLICE bytes of folded text (a whole da_chunk's data) plus the
 * carried tail; nothing is written past the buffer. Records of a da_chunk that run past its
 * used length are not read.
 */
#ifndef ORVE_SIEVE_BODY_SEARCH_H
#define ORVE_SIEVE_BODY_SEARCH_H

#include <orve/orve_api.h>

#include <cstdint>

struct da_chunk;
struct mm_context;

constexpr int32_t MM_SEARCH_WORD_MAX = 1024;
constexpr int32_t MM_SEARCH_SLICE = 32768;
constexpr int32_t MM_SEARCH_INLINE = 32;
constexpr int32_t MM_SEARCH_TABLES = 11;

struct word_record {
    int32_t length;      // folded length; 0 for an empty word and for a duplicate
    int32_t occurrences; // in the current pass
    int32_t vm;          // 1: `word` is a separate allocation
    unsigned char buffer[MM_SEARCH_INLINE];
    unsigned char *word;
    unsigned char skips[256];
    word_record *next;
    word_record *alias; // a duplicate's earlier twin
    int64_t next_from;  // counting: where the next occurrence may start, in bytes of the pass
};

struct search_context {
    unsigned char table[256];
    unsigned char chunk_buffer[MM_SEARCH_SLICE + MM_SEARCH_WORD_MAX];
    int32_t chunk_buflen;
    int32_t chunk_align;
    int32_t max_word_len;
    word_record *word_list;
    word_record *word_list_last;
    word_record *word_get;
    int32_t slice_start; // bytes of the current slice that were carried from the last one
    int64_t base;        // bytes of the pass before chunk_buffer[0]
    bool plain;          // the table keeps every byte but NUL as it is
};

ORVE_API extern const unsigned char *const lower_case_tables[MM_SEARCH_TABLES];

ORVE_API int32_t mm_search_init(search_context **ctx, int32_t charset, const unsigned char *omit, int32_t omitlen);
ORVE_API int32_t mm_search_add_word(search_context *ctx, const unsigned char *word, int32_t word_len);
ORVE_API void mm_search_start_chunk_search(search_context *ctx, int32_t align);
ORVE_API int32_t mm_search_chunk_list(search_context *ctx, const da_chunk *chunk, int32_t search_type);
ORVE_API void mm_search_get_occurrences_start(search_context *ctx);
ORVE_API void mm_search_get_occurrences(search_context *ctx, int32_t *val);
ORVE_API void mm_search_dispose(search_context *ctx);

// Inside the library: raw text fed in pieces of any size (searched per full slice), then the
// rest. Both return a decided result (> 0) or 0 while undecided; finish's 0 is final.
int32_t mm_search_feed(search_context *ctx, const char *text, int32_t length, int32_t search_type);
int32_t mm_search_finish(search_context *ctx, int32_t search_type);

// The stored body of a submission (memory chunks, then the temporary file), searched whole in
// slices. -1 when the temporary file cannot be read.
int32_t mm_search_message_body(search_context *ctx, mm_context *context, int32_t search_type);

#endif
