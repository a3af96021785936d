/* header_rewrite.h - rewriting the addresses of one header line.
 *
 * mmc_sender_rewrite(context, vs, vsl, ids, reverse, backward, result_type, commentinc,
 * personalinc, grey, restricted_encoding, max_addresses, max_chars, hcontext1, header_overflow)
 * parses the line (vs and its overflow chain vsl, without the field name), runs every mailbox
 * through the reverse stages, the rewrite rules, the REVERSE_URL directory and the reverse
 * mapping after rewriting, handles personal names and comments, and writes the addresses
 * back. A line that cannot take the next address (count_chars + 256 reaching max_chars, or
 * max_addresses addresses) is handed to header_overflow(hcontext1, line, overflow), which
 * takes over the overflow chain; on return vs and vsl hold the last line. An unparsable line
 * is kept with its 8-bit bytes starred, or deleted (empty) for a bogus message-id line of at
 * most one id. Mailboxes whose reverse or mapping result is empty are dropped.
 *
 * Marks handed to the reverse and personal-names mappings: "B" always; "0" reverse before
 * rewriting applies, "1" its database matched, "2" its mapping was applied, "3" that mapping
 * matched, "4" the database was asked with its result, "5" that matched; "6" reverse after
 * rewriting applies, "7" its database matched, "8" its mapping was applied; "I" for
 * message-id lines; "R" backward or "F" forward.
 *
 * An automatic reverse entry ("A") asked for when no reverse database key was looked up on
 * the way (message-id lines, lines the lookup after rewriting does not apply to) is not
 * written: there is no key for it. The forward entry ("F") is written all the same.
 *
 * Limits: output lines of 1024 characters in the line, the rest in 1024-character overflow
 * nodes; addresses and names of 256 characters.
 */
#ifndef ORVE_REWRITE_HEADER_REWRITE_H
#define ORVE_REWRITE_HEADER_REWRITE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/channel.h"
#include "config/context.h"

constexpr int32_t MM_HEADER_ADDRESS_ROOM = 256; // room kept for the next address of a line
constexpr int32_t MM_HEADER_LINE_MAX = 1024;    // characters of the line and of each node
// USE_PERSONAL_NAMES and USE_COMMENT_STRINGS: the bit of value 2 puts the channel names in
// front of the mapping's probe.
constexpr int32_t MM_NAME_MAPPING_CHANNELS = 2;

// Emits one finished header line; takes over the overflow chain.
typedef void (*mm_header_overflow_routine)(void *hcontext1, bigvstring *line, bigvstringl *overflow);

ORVE_API void mmc_sender_rewrite(mm_context *context, bigvstring *vs, bigvstringl **vsl, bool ids,
                                 bool reverse, bool backward, mm_address_types result_type,
                                 mm_commentplaces commentinc, mm_personalplaces personalinc,
                                 int32_t grey, int32_t restricted_encoding, int32_t max_addresses,
                                 int32_t max_chars, void *hcontext1,
                                 mm_header_overflow_routine header_overflow);
ORVE_API void mm_sender_rewrite(bigvstring *vs, bigvstringl **vsl, bool reverse, bool backward,
                                mm_address_types result_type, mm_commentplaces commentinc,
                                mm_personalplaces personalinc, int32_t grey,
                                int32_t restricted_encoding, int32_t max_addresses, int32_t max_chars,
                                void *hcontext1, mm_header_overflow_routine header_overflow);
ORVE_API mm_personalplaces max_personalinc(mm_personalplaces a, mm_personalplaces b);
ORVE_API mm_commentplaces max_commentinc(mm_commentplaces a, mm_commentplaces b);

#endif
