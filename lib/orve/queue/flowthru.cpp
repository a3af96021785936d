/* flowthru.cpp - handing a completed submission straight to a dequeue context, without a queue
 * file: the reader then takes the envelope, the recipients of the destination channel and the
 * stored text from the submission context (line source 7).
 *
 * Function: mmc_flowthru_prepare(mcontext, qcontext). The destination channel's address tree
 * must already be flattened (its head's link is the first recipient); a channel without a tree
 * gives a message without recipients. The return address follows the rule of the queue-file
 * writer for a copy's first recipient and is reverse-mapped the same way. The submission
 * context must outlive the reading of the message.
 */
#include "queue/qu_context.h"

#include "config/channel.h"
#include "core/vstring.h"
#include "submit/msgtext.h"
#include "submit/queuefile.h"

namespace {

// Content-transfer-encoding codes the reader reports for flow-through text.
constexpr int32_t ENCODING_8BIT = 1;
constexpr int32_t ENCODING_7BIT = 2;

mm_address *first_destination_address(const mm_context *m) {
    if (m->mm_destination_channel == nullptr || m->mm_channel_addresses == nullptr) return nullptr;
    const int32_t index = channel_ptr_to_index(m->mm_destination_channel);
    if (index < 1 || index > m->mm_channel_addresses_count) return nullptr;
    const mm_address *head = m->mm_channel_addresses[index];
    return head != nullptr ? head->link : nullptr;
}

} // namespace

void mmc_flowthru_prepare(mm_context *mcontext, qu_context *qcontext) {
    qcontext->qu_flowthru_context = mcontext;
    mm_address *first = first_destination_address(mcontext);
    qcontext->qu_flowthru_address = first;
    qcontext->qu_log_misc.message_start_time = mcontext->mm_log_misc.message_start_time;

    const vstring *id = mmc_first_return_address(mcontext, first);
    if (id != nullptr) copyvstring(&qcontext->qu_envelope_id, id);
    mmc_reverse_return_address(mcontext, &mcontext->mm_mapped_return_address);
    copyvstring(&qcontext->qu_return_address, &mcontext->mm_mapped_return_address);

    // As in the queue file: 8-bit bytes in the header make the message 8-bit too.
    qcontext->qu_encoding = mcontext->mm_8bit || mcontext->mm_header_8bit ? ENCODING_8BIT : ENCODING_7BIT;
    qcontext->qu_deliver_by = mcontext->mm_deliver_by;
    // The stored text is read from its start.
    mmc_reset_line(mcontext);
}
