/* headers.h - what the header calls of the public interface share: the API header-type map,
 * the allocator of the memory handed to callers, the reading of a dequeued message's header
 * into a header store and the writer that hands header lines to a submission.
 *
 * API header types: a fixed numbering 0..QOVA_HDR_TYPES-1 of the store's he_line_types
 * (header_types.def). he_line_type_to_api is indexed by store type; api_to_he_line_type, its
 * inverse, is filled once per process by make_api_to_he_line_type (std::call_once, so a reader
 * never sees it half filled). api_header_type gives the store type of an API number and false
 * for a number outside 0..541.
 *
 * Memory handed to callers (array lines and their texts, arrays, header objects, fetched lines)
 * comes from api_header_alloc and is freed with std::free; api_set_header_allocator replaces
 * the allocator (null: malloc) and returns the previous one, so tests can make it fail.
 *
 * api_open_message: the queue reading context of a dequeue handle that has a message open, or
 * null (a null handle, no reading context, before the first message or after its end): the
 * calls answer ORVE__BADCONTEXT then, and never make the reader touch a released mapping.
 * api_new_store / api_free_store: an empty header store from api_header_alloc (null when there
 * is no memory), and its release with every line.
 * api_read_store: reads the header of the open message from its current position into a new
 * store; ORVE__OK with *store set, ORVE__INSVIRMEM, or the reader's converted failure (nothing
 * kept, *store null).
 * api_write_to_submission: a header line writer (he_write_aligned_header) whose context is a
 * submission context; each line goes in through mmci_bigwtxt.
 */
#ifndef ORVE_API_HEADERS_H
#define ORVE_API_HEADERS_H

#include <orve/orve_types.h>
#include <orve/qova.h>

#include <cstddef>
#include <cstdint>

#include "core/reply.h"
#include "queue/qu_context.h"
#include "syntax/header_labels.h"
#include "syntax/header_store.h"

static_assert(QOVA_HDR_TYPES == HE_TYPE_COUNT, "one API number per store type");

// Folding of every header the interface writes: line length and continuation increment.
constexpr int32_t API_HEADER_LINE_LENGTH = 80;
constexpr int32_t API_HEADER_LINE_INCREMENT = 20;

// What a QOVA_header_object designates.
struct QOVA_header_store {
    he_header store;
};

extern const uint16_t he_line_type_to_api[HE_TYPE_COUNT];
extern int32_t api_to_he_line_type[QOVA_HDR_TYPES];
void make_api_to_he_line_type();
bool api_header_type(int32_t api_type, he_line_types *store_type);

using api_header_allocator = void *(*)(size_t size);
api_header_allocator api_set_header_allocator(api_header_allocator allocator);
void *api_header_alloc(size_t size);

qu_context *api_open_message(const QOVA_dq *dq);
QOVA_header_store *api_new_store();
void api_free_store(QOVA_header_store *store);
int32_t api_read_store(qu_context *context, QOVA_header_store **store);
rp_replyval api_write_to_submission(void *context, const bigvstring *line);
// Every line of a header store in a new header array, by API type, each chain in the store's
// order: ORVE__OK with *out set, or ORVE__INSVIRMEM (nothing kept).
int32_t api_store_to_array(he_line_buffer *const *store, QOVA_hdr **out);
// Feeds the lines of a header array to the header reader of `store`, in array order, and
// completes the last field; with blank_at_cuts lines are cut as QOVAoutputHeader cuts them.
void api_array_to_store(const QOVA_hdr *header, he_header store, bool blank_at_cuts);

#endif
