/* addrinfo.h - the address information file of a gateway, the PostScript rendering of an O/R
 * address, and the subsystem's small entry points (address-list parsing, the channel name,
 * the node pool's mutex).
 *
 * File form (lines end in a line feed): "m;" and the envelope sender, then an empty line
 * (both only when there is a sender); per record its MTA identifier on a line of its own,
 * then per entry two blanks, the entry's number and, when its text is not empty, a blank and
 * the text. Reading skips empty lines and lines starting with "!", ignores entry lines before
 * the first identifier and "x;" lines other than "m;"/"M;", and skips lines longer than
 * X400_ADDR_INFO_LINE_MAX, entry texts longer than 255 characters and identifiers or senders
 * longer than 256 (a cut text would name another address).
 *
 * Functions:
 *   x400_write_addr_info(f, list, from)   writes the file form; write errors not reported.
 *   x400_read_addr_info(f, &list, &from)  reads to the end of the stream or a read error.
 *   x400_dispose_addr_info(&list), x400_dispose_addr_bytes(&blocks)  free; pointer ends nil.
 *   x400_avpl_to_ps(...)   PostScript lines through write_line: two font lines, per keyed
 *        node a value string and a SHOW_name test that either calls the caller's procedure
 *        or shows the label and the value at (x, y), y moving down by size * spacing, then
 *        "pop pop". Returns the last reply value, or the first failing one (low byte 128 or
 *        more) after which nothing more is written; a list too long for a conversion gives
 *        X400_PS_REFUSED without a line. Value lines too long for one line continue after a "\" line
 *        end inside the string; bytes below 32 and 127 are written as octal escapes.
 *   x400_ap_parse(text)    the RFC 822 address list with repair, or nil.
 *   x400_set_channel_name(chancode)   sets current_channel_name from a 32-character field.
 *   x400_init_lookaside_caches()      creates avpl_cache_mutex (once).
 *
 * Threads: current_channel_name is process-wide and unlocked; callers serialise.
 */
#ifndef ORVE_X400_ADDRINFO_H
#define ORVE_X400_ADDRINFO_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>
#include <cstdio>

#include "core/reply.h"
#include "syntax/header_labels.h"
#include "x400/avpl.h"

struct ap_address_list;

// Entries in one block of an address information record.
constexpr int32_t X400_ADDR_BLOCK = 10;
// Longest line the reader takes; longer lines are skipped whole.
constexpr int32_t X400_ADDR_INFO_LINE_MAX = 1024;
// Longest entry text (its length is stored in one byte).
constexpr int32_t X400_ADDR_ENTRY_MAX = 255;
// A reply value for a list that a conversion refuses.
constexpr rp_replyval X400_PS_REFUSED = 202;

struct x400_addr_bytes {
    x400_addr_bytes *link;
    int32_t listsize;
    int32_t bytelist[X400_ADDR_BLOCK];
    hugevstring addrlist;
};

struct x400_addr_info {
    x400_addr_info *link;
    vstring mtaid;
    x400_addr_bytes *bytes;
};

using x400_ps_line_writer = rp_replyval (*)(void *icontext1, const vstring *line);

extern vstring current_channel_name;

ORVE_API void x400_write_addr_info(FILE *info_file, const x400_addr_info *addr_info,
                                   const vstring *envelope_from);
ORVE_API void x400_read_addr_info(FILE *info_file, x400_addr_info **addr_info_first,
                                  vstring *envelope_from);
ORVE_API void x400_dispose_addr_info(x400_addr_info **addr_info);
ORVE_API void x400_dispose_addr_bytes(x400_addr_bytes **byte_info);

ORVE_API rp_replyval x400_avpl_to_ps(ORattrvalue *avpl, int32_t keyfirst1, int32_t keylast1,
                                     const ORkeyname *keytable1, int32_t keyfirst2,
                                     int32_t keylast2, const ORkeyname *keytable2,
                                     int32_t unknown_stem, int32_t l1, int32_t u1,
                                     const headervstring *keystrings, const double *size,
                                     const double *spacing, const double *x, double *y,
                                     void *icontext1, x400_ps_line_writer write_line);

ORVE_API ap_address_list *x400_ap_parse(const bigvstring *addressx);
ORVE_API void x400_set_channel_name(const char *channel_name);
ORVE_API void x400_init_lookaside_caches();

#endif
