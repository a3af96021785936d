/* linereader.h - the configuration line reader: include stack, comments, tailor references.
 *
 * indirect_file_stack is owned by the caller and filled before the first read (usually:
 * index 1, line_count[0] 0, names[0] empty or the file's name, first_ptr at the caller's
 * stream). Depths are 1..5; arrays are indexed depth - 1.
 *
 * read_file_stack / bigread_file_stack results:
 *   1  a line is in `line` (at most 255 / 1023 characters; longer physical lines arrive in
 *      pieces, untrimmed but for the last, and a piece of exactly that size is followed by
 *      an empty line). The stack's
 *      `partial` tells after each read whether the line just returned goes on in the next
 *      read (it is only written here, never read, so a stack need not clear it).
 *   0  end of the first file
 *  -1  include failure handed back (only with `report`): `line` holds the include name, or
 *      the current file's name when nesting would go deeper than |maxind|
 *   2  an include file was just opened (only with `report_names`; `line` is empty)
 * Per line: a trailing CR is dropped, '&/name/' and '&/name:default/' are replaced by tailor
 * values, the line is counted, trailing blanks/tabs trimmed (trim bit 0), empty lines
 * skipped (trim bit 1), lines whose first character is in the comment set skipped, and
 * '<file' / '@file' lines followed (a name holding '@' is data). Include files open with
 * os_open_file in read_only mode, or readconfig when maxind < 0. A read error counts as the
 * end of that file. close_file_stack closes depths index..2 (and 1 when first_ptr is null).
 * pop_file_stack closes the include file on top (depth 2 or more) and goes back one depth.
 *
 * The files the stack owns (the includes, and depth 1 when first_ptr is null) are read through
 * a read-ahead buffer of the stack's (`buffers`, made at the first read of a depth and freed
 * when that file ends, is popped or the stack is closed); a caller's stream (first_ptr) is read
 * line by line, so that its position stays where the last line ended. The owned files must be
 * read only through these calls while the stack holds them, and left by pop_file_stack or
 * close_file_stack; a stack starts with every buffer null (value-initialised).
 *
 * pumpvstring / pumpbigvstring: the tailor substitution alone (input and output may be the
 * same string; output cut at 256 / 1024).
 * An include name longer than 256 characters (possible only through bigread_file_stack) is
 * refused as an include that cannot be opened.
 */
#ifndef ORVE_CORE_LINEREADER_H
#define ORVE_CORE_LINEREADER_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "core/numbers.h"

#include <cstdio>

constexpr int32_t FILE_STACK_DEPTH = 5;

struct file_stack_buffer; // read-ahead of one file the stack owns (linereader.cpp)

struct indirect_file_stack {
    FILE *files[FILE_STACK_DEPTH];
    FILE **first_ptr;
    int32_t index;
    vstring names[FILE_STACK_DEPTH];
    int32_t line_count[FILE_STACK_DEPTH];
    bool report;
    bool report_names;
    int32_t trim;
    int32_t maxind;
    bool partial; // out: the line just returned goes on in the next read
    file_stack_buffer *buffers[FILE_STACK_DEPTH]; // the reader's own, per depth; start them null
};

ORVE_API int32_t read_file_stack(indirect_file_stack *stack, const orve::byte_set *comments,
                                 vstring *line, int *errno1, int *errno2);
ORVE_API int32_t bigread_file_stack(indirect_file_stack *stack, const orve::byte_set *comments,
                                    bigvstring *line, int *errno1, int *errno2);
ORVE_API void close_file_stack(indirect_file_stack *stack);
ORVE_API void pop_file_stack(indirect_file_stack *stack);
ORVE_API void pumpvstring(const vstring *instr, vstring *outstr);
ORVE_API void pumpbigvstring(const bigvstring *instr, bigvstring *outstr);

#endif
