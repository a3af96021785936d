/* filters.h - the filter phase of the completion: the description of the message, running one
 * filter, the filter run with its vacation replies and the read-header options (filters.cpp,
 * vacation.cpp), and the per-address filter actions of a channel (actions.cpp).
 *
 * mmc_describe_it(context, open_security): keeps in mm_describe_first/last a MIME description
 *   made with the current body-handling switches (mm_use_da_*), signed and encrypted
 *   multiparts opened into their parts or kept whole as asked; describes again only when
 *   message or multipart handling or vostrel changed, header saving is newly asked for, or the
 *   description treats such a multipart otherwise than asked. A description
 *   over the part or nesting limit holds the message (mm_held, operator line HELDMSG when
 *   held_sndopr is set). The describer is a registered routine (the MIME layer installs its
 *   own at load); without one no description is made.
 * mm_evaluate_sieve(result, frame): runs the result's compiled filter with the submission's
 *   evaluation handle (made once, wiped before each filter). A filter that fails keeps the
 *   message (handling 8) and its owner gets one report "Error in sieve filter: ..." when the
 *   message has a return address (never twice for one result, also across the restart). A
 *   system filter that refuses, with bit 2 of mm_wadr_picky clear, sets the reply 217 with its
 *   text and 5.7.1: the result is 9, to be returned at once; 0 means go on.
 * mm_wtend_filters(frame): the filter run of every collected filter (skipped with
 *   mm_keep_order or no recipients), this hop's Received: composed into the header before the
 *   first filter and taken away afterwards, the vacation replies (each result at most once),
 *   and on the first pass (mm_readwhich 0) the source channel's read-header options. 0, or an
 *   early result of the completion. Safe to call again on the restart's second pass.
 * mm_wtend_filter_actions(frame, head): carries out the filter results of every pending
 *   address of the channel whose flattened list starts at `head` (channels 3 and up).
 * mm_vacation_record_path(url, path): the file that a vacation URL names; false when there is
 *   none or it must not be opened (a ".." component or a NUL byte: the text comes from the
 *   recipient's address, so it could otherwise leave the vacation directory).
 *
 * Locks: the read-header option sets are created under mm_header_option_mutex (tested again
 * inside); the vacation record file is locked by the text record layer while open.
 */
#ifndef ORVE_COMPLETE_FILTERS_H
#define ORVE_COMPLETE_FILTERS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "complete/complete.h"

#include <string>

struct he_header_read_options;

// What the describer is asked for: the walk's switches, the reader of the message text
// (rewound) and the header the description starts from.
struct mm_describe_request {
    mm_context *context;
    int32_t save_flags;        // 256, plus 32 for the headers
    int32_t digest_operation;  // 32 with digests, else 0
    int32_t line_length;       // 80
    int32_t message_handling;  // mm_use_da_message_handling + 256 * headerstrictness
    int32_t multipart_handling;
    int32_t max_mime_levels, max_mime_parts;
    int32_t vostrel;
    int32_t do_security;       // 1: signed and encrypted multiparts are opened, 0: kept whole
    bool interpret_encoding;
    const he_header_read_options *header_read_options;
    int32_t (*read_line)(void *reader, bigvstring *line);
    void *reader;
    he_line_buffer **initial_header;
};
// The describer's reply value: 9 described, 32 a part or nesting limit exceeded, else failed.
constexpr int32_t MM_DESCRIBE_LIMIT = 32;
struct mm_describe_routines {
    int32_t (*describe)(const mm_describe_request *request, da_describe **first, da_describe **last);
    void (*dispose)(da_describe **first);
};
// Installs the describer (nil, or a nil field: none, no description is made).
ORVE_API void mm_set_describe_routines(const mm_describe_routines *routines);
ORVE_API bool mm_describe_routines_registered();
// Frees the context's description, when one is left.
ORVE_API void mm_dispose_description(mm_context *context);

ORVE_API void mmc_describe_it(mm_context *context, bool open_security = false);
ORVE_API rp_replyval mm_evaluate_sieve(mm_expression_eval *eval_ptr, LOC_mmc_wtend *frame);
ORVE_API rp_replyval mm_wtend_filters(LOC_mmc_wtend *frame);
ORVE_API void mm_wtend_filter_actions(LOC_mmc_wtend *frame, mm_address *head);

// Vacation replies of every result with the vacation bit (vacation.cpp).
void mm_wtend_vacations(LOC_mmc_wtend *frame);
ORVE_API bool mm_vacation_record_path(const vstring *url, std::string *path);

#endif
