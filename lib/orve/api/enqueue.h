/* enqueue.h - internals of the enqueue calls that tests and the dequeue side reach.
 *
 * api_piece_writers: how QOVAwriteText hands its pieces to the submission: pieces shorter than
 * 256 characters as one counted string (small), longer ones of at most API_TEXT_PIECE as a big
 * counted string (big). api_set_piece_writers installs others (null: the submission's own) and
 * returns the previous set; tests use it to see the pieces.
 * api_recipient_flags: the stored notification flags for QOVAsetRecipientFlags' argument.
 */
#ifndef ORVE_API_ENQUEUE_H
#define ORVE_API_ENQUEUE_H

#include <orve/orve_types.h>

#include <cstdint>

#include "config/context.h"

// Most characters of one big piece of body text, and of the From: line with its line feed.
constexpr int32_t API_TEXT_PIECE = 1024;
constexpr int32_t API_FROM_LINE_MAX = 256;

struct api_piece_writers {
    rp_replyval (*small)(mm_context *context, const char *text, int32_t length);
    rp_replyval (*big)(mm_context *context, const char *text, int32_t length);
};
const api_piece_writers *api_set_piece_writers(const api_piece_writers *writers);
int32_t api_recipient_flags(int32_t flags);

#endif
