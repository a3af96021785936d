/* psnames.h - PostScript glyph names of the character mnemonics (charsets_ps.txt) and the
 * encoding vectors built from them.
 *
 * ch_read_charsets_ps_file reads the required file "ORVE_TABLE:charsets_ps.txt": lines of a
 * mnemonic and a glyph name ("!" starts a comment), stored in the pool as consecutive strings
 * from ps_offset, ps_count pairs.
 * ch_build_encoding_vector writes, through write_line, the 256 lines "NAME POS /glyph put" of a
 * charset's encoding vector: positions outside its table are /.notdef (a set without a table
 * gives 256 of them), a mnemonic without a glyph name is /questiondown. It answers 9, or the
 * first failing reply (low byte 128 or more) of write_line, after which it writes no more.
 */
#ifndef ORVE_CHARSET_PSNAMES_H
#define ORVE_CHARSET_PSNAMES_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "core/reply.h"

#include <cstdint>

using ch_ps_write_line = rp_replyval (*)(void *context1, const bigvstring *line);

ORVE_API bool ch_read_charsets_ps_file();
ORVE_API rp_replyval ch_build_encoding_vector(int32_t src_index, const bigvstring *encoding_name,
                                              void *context1, ch_ps_write_line write_line);

#endif
