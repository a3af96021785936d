/* blanks.h - white space and RFC 822 comments in counted strings and long values.
 *
 * White space is exactly blank (32) and TAB (9).
 *
 * Functions:
 *   compress_blanks, bigcompress_blanks  white space removed at both ends, each inner run
 *                                        replaced by one blank; input and output may be the
 *                                        same string. The output's bytes between its new
 *                                        length and the input's length may be overwritten.
 *   bigcompress_blanks_over              the same over a long value (output: 1024 characters
 *                                        in the string, the rest in a new chain).
 *   trim_blanks, bigtrim_blanks, hugetrim_blanks   trailing white space removed in place.
 *   skipwhitespace, bigskipwhitespace    advance a 1-based position over white space; true
 *                                        while the position still lies within the text.
 *   compress_comments                    comments (parenthesised text, nested) removed.
 *   bigcompress_comments                 the same over a long value; flags in the input's
 *                                        length word (length / 2048; the true length is
 *                                        length % 2048, the input is not changed): 1 keeps
 *                                        short comments (40 characters or fewer with the
 *                                        opening "(", no blank, TAB or "@"), 2 keeps long
 *                                        ones, 0 removes all. A comment that fills the
 *                                        256-character collection buffer is always dropped.
 *   extract_comments, bigextract_comments  the text outside comments and the comments'
 *                                        contents (separated by one blank), apart.
 *
 * Comment scanning: depth counts open parentheses; a double quote opens or closes a quoted
 * string only at depth 0, and inside one parentheses are ordinary; a backslash takes the next
 * character literally everywhere (and is itself kept). Blanks are not collapsed, so removing
 * "(b)" from "a (b) c" leaves two blanks. An unclosed comment removes everything after its "(".
 *
 * Limits: results are cut at the output's capacity (256 for vstring, 1024 for bigvstring),
 * except the long-value forms, which continue in the output chain. The long-value forms build
 * the output apart and dispose the old output chain only after the whole input is read, so
 * input and output may be the same long value; they take nodes from the lookaside list.
 * Nothing here writes a NUL terminator or reports a status.
 */
#ifndef ORVE_CORE_BLANKS_H
#define ORVE_CORE_BLANKS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

// Unit of the flags carried in bigcompress_comments' input length word, and the flag bits.
constexpr int32_t COMMENT_FLAGS_UNIT = 2048;
constexpr int32_t KEEP_SHORT_COMMENTS = 1;
constexpr int32_t KEEP_LONG_COMMENTS = 2;
// A kept comment is short when its collected text ("(" and contents) is at most this long.
constexpr int32_t SHORT_COMMENT_MAX = 40;

ORVE_API void compress_blanks(const vstring *vs1, vstring *vs2);
ORVE_API void bigcompress_blanks(const bigvstring *vs1, bigvstring *vs2);
ORVE_API void bigcompress_blanks_over(const bigvstring *vs1, const bigvstringl *vo1,
                                      bigvstring *vs2, bigvstringl **vo2);

ORVE_API void trim_blanks(vstring *vs1);
ORVE_API void bigtrim_blanks(bigvstring *vs1);
ORVE_API void hugetrim_blanks(hugevstring *vs1);

ORVE_API bool skipwhitespace(const vstring *line, int32_t *pos);
ORVE_API bool bigskipwhitespace(const bigvstring *line, int32_t *pos);

ORVE_API void compress_comments(const vstring *vs1, vstring *vs2);
ORVE_API void bigcompress_comments(const bigvstring *vs1, const bigvstringl *vo1, bigvstring *vs2,
                                   bigvstringl **vo2);
ORVE_API void extract_comments(const vstring *vs1, vstring *vs2, vstring *vs5);
ORVE_API void bigextract_comments(const bigvstring *vs1, bigvstring *vs2, bigvstring *vs5);

#endif
