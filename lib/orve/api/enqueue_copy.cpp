/* enqueue_copy.cpp - the enqueue calls that take their text from elsewhere: a header array
 * written as header lines, and the rest of a dequeued message copied whole.
 *
 * Holds: QOVAwriteHeader, QOVAcopyMessage (each with its underscore form).
 *
 * QOVAwriteHeader re-reads the array's lines as a header (the labels, not the chains, decide the
 * types) and writes it folded at API_HEADER_LINE_LENGTH in canonical order into the submission;
 * it belongs between the start of the header and the start of the body. QOVAcopyMessage copies
 * the dequeued message from the reader's current position to its end (header and body when
 * nothing was read yet) in place of the header and body calls.
 *
 * Status codes: ORVE__OK (also for a null array); ORVE__BADCONTEXT for a null enqueue handle,
 * and for a null dequeue handle or one without a reading context; ORVE__INSVIRMEM; the converted
 * failure of the header writer or of the copy.
 */
#include "api/headers.h"
#include "core/fatal.h"
#include "core/reply.h"
#include "queue/qu_reader.h"
#include "submit/msgtext.h"
#include "syntax/header_output.h"

#include <orve/qova.h>

namespace {

mm_context *context_of(const QOVA_nq *nq) {
    return nq != nullptr ? static_cast<mm_context *>(nq->really_is_void) : nullptr;
}

int32_t write_header(QOVA_nq *nq, QOVA_hdr *header) {
    mm_context *c = context_of(nq);
    if (c == nullptr) return ORVE__BADCONTEXT;
    if (header == nullptr) return ORVE__OK;
    QOVA_header_store *store = api_new_store();
    if (store == nullptr) return ORVE__INSVIRMEM;
    api_array_to_store(header, store->store, false);
    const rp_replyval reply =
        he_write_aligned_header(store->store, API_HEADER_LINE_LENGTH, API_HEADER_LINE_INCREMENT, 0,
                                nullptr, nullptr, c, api_write_to_submission);
    api_free_store(store);
    return rpvaluetoerror(reply);
}

int32_t copy_message(QOVA_dq *dq, QOVA_nq *nq) {
    qu_context *q = api_open_message(dq);
    mm_context *c = context_of(nq);
    if (q == nullptr || c == nullptr) return ORVE__BADCONTEXT;
    return rpvaluetoerror(mmc_wall(c, q, quci_rtxt));
}

template <class F> int32_t guard(F &&body) { return orve::guarded<int32_t>(ORVE__FATERRLIB, body); }

} // namespace

extern "C" {

int32_t QOVAwriteHeader(QOVA_nq *nq_context, QOVA_hdr *header) {
    return guard([&] { return write_header(nq_context, header); });
}
int32_t QOVA_write_header(QOVA_nq *nq_context, QOVA_hdr *header) {
    return QOVAwriteHeader(nq_context, header);
}

int32_t QOVAcopyMessage(QOVA_dq *dq_context, QOVA_nq *nq_context) {
    return guard([&] { return copy_message(dq_context, nq_context); });
}
int32_t QOVA_copy_message(QOVA_dq *dq_context, QOVA_nq *nq_context) {
    return QOVAcopyMessage(dq_context, nq_context);
}

} // extern "C"
