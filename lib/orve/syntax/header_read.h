/* header_read.h - reading raw header text into a header store.
 *
 * he_read_legal_header pulls whole physical lines through the caller's routine up to the empty
 * line that ends the header (at most HE_MAX_HEADER_LINES calls), after dropping a leading
 * mailbox separator line ("From " in any case); he_push_header is fed the header in chunks of
 * any size, split anywhere, and keeps its state between calls in a he_state that the caller
 * frees with he_dispose_state. Both unfold continuation lines, classify each line by its label,
 * keep the value of a known label and the whole line of any other, and track quoted strings,
 * comments and backslash escapes so that blanks inside them survive unfolding. In structured
 * fields the blanks of a fold shrink to one; text and trace fields (Received) and quoted
 * strings keep them, the blanks that ended the folded line included (trim_trailing trims a
 * field's end, never the white space of a fold: RFC 5322 2.2.3 unfolding removes only the
 * line break).
 *
 * he_read_legal_header returns 9, or the failing reply value of the read-line routine (the
 * lines so far stay in the header); the routine's 139 is the end of the data.
 * he_push_header's first call on a header that does not begin with a blank makes an empty
 * he_other line ahead of the pushed lines (the lines classified later move out from behind it);
 * callers that write the header out skip empty lines.
 * he_check_header_for_8bit marks every line that holds a byte of 128 or above.
 * Both readers keep the lines a field came with where they differ from its stored text
 * (header_kept.h): at the next field, at the end of the header (he_read_legal_header's end; an
 * empty line pushed, or he_push_end), never for a field read with folds marked as TABs.
 */
#ifndef ORVE_SYNTAX_HEADER_READ_H
#define ORVE_SYNTAX_HEADER_READ_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>
#include <string>

#include "core/reply.h"
#include "syntax/header_kept.h"
#include "syntax/header_store.h"

// Read options: 32-bit switches, since channel records store them.
struct he_header_read_options {
    int32_t trim_trailing;
    int32_t folds_to_tabs;
};

struct he_state {
    he_line_buffer *line_state;
    he_line_buffer *line_other;
    bigvstringl *line_last;
    int32_t line_done;
    int32_t comment;
    bool quoted;
    bool literal;
    bool trim_trailing;
    bool folds_to_tabs;
    he_header line_cache;
    // The blanks trim_trailing took from the end of the last line: put back when a fold
    // that keeps its blanks follows.
    std::string trimmed;
    // The lines of the field being read, kept for the writers (header_kept.h).
    he_kept_reader kept;
};

// Calls of the read-line routine after which the header ends.
constexpr int32_t HE_MAX_HEADER_LINES = 1501;
// A label this long (colon included) is never looked up by the push reader.
constexpr int32_t HE_PUSH_LABEL_LIMIT = 50;

using he_read_line_routine = rp_replyval (*)(void *context, bigvstring *line);
// What a read-line routine returns for a piece of a physical line too long for one bigvstring:
// the piece has no line end, and the next call goes on with the same line. The header reader
// joins the pieces into one line (a routine that returns 9 for such pieces gets one line each).
constexpr rp_replyval HE_RP_LINE_CONTINUES = 113;

ORVE_API rp_replyval he_read_legal_header(he_header first_, void *hcontext1_,
                                          he_read_line_routine he_read_line_,
                                          const he_header_read_options *options);
ORVE_API void he_push_header(he_state **push_state, he_header header, const char *line,
                             int32_t length, const he_header_read_options *options);
ORVE_API void he_dispose_state(he_state **push_state);
namespace orve {
// The end of the pushed header where no empty line is pushed: the last field's lines are kept.
ORVE_API void he_push_end(he_state *push_state);
} // namespace orve
ORVE_API bool he_check_header_for_8bit(he_header header);

#endif
