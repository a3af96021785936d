/* stored.h - the stored form of compiled code and of its literal store, as kept in the
 * compiled configuration image (filters compiled with the relative literal form, flag 64).
 *
 * sy_stored_chunk: {length, reserved, 256 elements, next, reserved link}, 32-bit fields only,
 * no pointers. `next` is the 1-based number of the following chunk in the stored array, 0 at
 * the end. An element is {token, eight 32-bit words}; what the words hold depends on the token
 * (a literal segment is link, base, length; a real is its eight bytes in two words; a set its
 * 32 bytes).
 *
 * Functions: sy_stored_chunks / sy_stored_size (what a chain needs), sy_store_expression
 * (memory to stored; refuses pointer-form literals and code ranges), sy_load_expression
 * (stored to memory; refuses a malformed chain: bad next links or cycles, lengths outside
 * 0..256, unknown tokens, literal segments outside their 256-byte node or off the 512 grid).
 * sy_literals_within checks a loaded chain's literals against the size of its literal area.
 * sy_literal_count and sy_layout_literals lay a literal store out at 512-byte slots (node n
 * in creation order at offset 512 n), the base that readers of relative code take as `store`.
 */
#ifndef ORVE_EXPR_STORED_H
#define ORVE_EXPR_STORED_H

#include "expr/expr.h"

#include <cstddef>
#include <cstdint>

constexpr int32_t SY_STORED_WORDS = 8;

struct sy_stored_element {
    int32_t token;
    uint32_t w[SY_STORED_WORDS];
};

struct sy_stored_chunk {
    int32_t length;
    int32_t reserved;
    sy_stored_element body[SY_CHUNK_ELEMENTS];
    int32_t next;
    int32_t reserved_link;
};

static_assert(sizeof(sy_stored_element) == 36, "stored element layout");
static_assert(sizeof(sy_stored_chunk) == 8 + 256 * 36 + 8, "stored chunk layout");
static_assert(offsetof(sy_stored_chunk, body) == 8 && offsetof(sy_stored_chunk, next) == 9224,
              "stored chunk field offsets");
static_assert(sizeof(vstringl) <= SY_RELATIVE_STEP, "a literal node fits its slot");

ORVE_API int32_t sy_stored_chunks(const sy_expression *exp);
ORVE_API size_t sy_stored_size(const sy_expression *exp);
ORVE_API bool sy_store_expression(const sy_expression *exp, sy_stored_chunk *out, int32_t count);
ORVE_API bool sy_load_expression(const sy_stored_chunk *in, int32_t count, sy_expression **exp);

// True when every literal segment of relative-form code lies inside a literal area of
// `bytes` bytes (its node's whole slot record included).
ORVE_API bool sy_literals_within(const sy_expression *exp, size_t bytes);

ORVE_API int32_t sy_literal_count(const vstringl *list);
// Copies every node into its slot of `area` (size bytes); false when the area is too small.
ORVE_API bool sy_layout_literals(const vstringl *list, void *area, size_t size);

#endif
