/* describe.cpp - the MIME description of the message being completed: mmc_describe_it.
 *
 * The description (mm_describe_first .. mm_describe_last, da_describe records in walk order)
 * is made from the read set's header and body and kept in the context until the body-handling
 * switches change; the completion frees it at its end. A message whose structure goes past
 * max_mime_parts or max_mime_levels is held instead of failed; the operator hears of it once,
 * not again when the converted text of a held message is described.
 */
#include "complete/conversions.h"

#include "config/channel.h"
#include "config/master.h"
#include "core/lists.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "os/osmsg.h"
#include "rewrite/conversion.h"
#include "submit/msgtext.h"
#include "syntax/headerstruct.h"

#include <cstdlib>

namespace {

constexpr int32_t SAVE_STRUCTURE_ONLY = 256;
constexpr int32_t DIGEST_TASKS = 32;
constexpr int32_t MISC_DIGESTS = 1;
constexpr int32_t DESCRIBE_LINE_LENGTH = 80;
constexpr int32_t HEADER_STRICTNESS_SHIFT = 256;

int32_t read_line(void *icontext, bigvstring *line) { return mmci_read_line(icontext, line); }

} // namespace

void mmc_describe_it(mm_context *c) {
    if (c->mm_describe_first != nullptr && c->mm_use_da_message_handling == c->mm_prev_da_message_handling &&
        c->mm_use_da_multipart_handling == c->mm_prev_da_multipart_handling &&
        c->mm_use_da_vostrel == c->mm_prev_da_vostrel && (!c->mm_use_da_save_headers || c->mm_prev_da_save_headers))
        return;
    da_dispose_describe_list(&c->mm_describe_first);
    c->mm_describe_last = nullptr;
    he_line_buffer **copy = static_cast<he_line_buffer **>(std::calloc(HE_HEADER_ENTRIES, sizeof(he_line_buffer *)));
    if (copy == nullptr)
        std::abort();
    he_init_header(copy);
    he_copy_header(copy, c->mm_message_header[c->mm_readwhich], copy_over, nullptr);
    mmc_reset_line(c);
    const mm_channel *src = c->mm_source_channel;
    const mm_master_record *m = mm_master_table;
    vstring empty;
    empty.length = 0;
    vstringl *digests = nullptr;
    const int32_t r = da_gmessage(
        &c->mm_describe_first, &c->mm_describe_last, &digests, false,
        SAVE_STRUCTURE_ONLY + (c->mm_use_da_save_headers ? DA_SAVE_HEADERS : 0), true,
        (c->mm_miscellaneous_level & MISC_DIGESTS) != 0 ? DIGEST_TASKS : 0, DESCRIBE_LINE_LENGTH, nullptr, &empty,
        &empty, &empty, &empty, &empty, &empty, &empty, &empty,
        c->mm_use_da_message_handling + HEADER_STRICTNESS_SHIFT * (src != nullptr ? src->headerstrictness : 0),
        c->mm_use_da_multipart_handling, m != nullptr ? m->max_mime_levels : 0, m != nullptr ? m->max_mime_parts : 0,
        0, c->mm_use_da_vostrel ? 1 : 0, 0, 0, src != nullptr && src->interpret_encoding != 0,
        src != nullptr ? &src->header_read_options : nullptr, c, read_line, copy,
        reinterpret_cast<da_find_display_service_routine>(mm_find_display_service),
        reinterpret_cast<da_pump_routine>(mm_pumpvstring));
    dispose_vstringl_list(&digests);
    // The walk owns the header copy from here: it hands it to a record or frees it.
    c->mm_prev_da_message_handling = c->mm_use_da_message_handling;
    c->mm_prev_da_multipart_handling = c->mm_use_da_multipart_handling;
    c->mm_prev_da_vostrel = c->mm_use_da_vostrel;
    c->mm_prev_da_save_headers = c->mm_use_da_save_headers;
    if (r == DA_REPLY_LIMIT) {
        if (c->mm_context_debug > 0)
            os_write_message("  Max MIME part/level limit exceeded; message held.\n");
        // Describing the converted text (set 1) of a message the first pass held finds the
        // same limit again: the operator was told then.
        const bool told = c->mm_readwhich != 0 && c->mm_held;
        if (m != nullptr && m->held_sndopr != 0 && !told) {
            vstring msg;
            initstrings(&msg, "HELDMSG, Max MIME part/level limit exceeded; message has been marked .HELD "
                              "automatically.");
            os_sndopr(&msg, m->sndopr_priority);
        }
        c->mm_held = true;
    }
}
