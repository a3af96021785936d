/* header_line.h - the line routine through which the header of a dequeued message is read. */
#ifndef ORVE_QUEUE_HEADER_LINE_H
#define ORVE_QUEUE_HEADER_LINE_H

#include <orve/orve_types.h>

#include "core/reply.h"

// The text lines of quci_rtxt for he_read_legal_header, except that a piece of a stored header
// line too long for one read comes back without the LF the text reader gives it, marked as going
// on (HE_RP_LINE_CONTINUES), so that the header reader joins the pieces into one line.
rp_replyval quci_rheader_line(void *context, bigvstring *line);

#endif
