/* aliasfile.h - the alias file: alias names, their member addresses, and the value scanner.
 *
 * mm_read_alias_file loads ORVE_ALIAS_FILE (includes 5 deep in readconfig mode, comment lines
 * of comment_chars, tailor references) into alias_hash (name -> number 1, 2, ... in file
 * order), alias_map and alias_member (pool 2 handles). Storage is 0-based: alias n's first
 * member index is alias_map[n - 1]; its members are alias_member[alias_map[n-1] - 1] ..
 * alias_member[alias_map[n] - 2]; the entry after the last alias holds alias_member_use + 1.
 * alias_map entries are 16-bit and read as unsigned (alias_member holds at most 40,000).
 * True when the whole file loaded; false with mm_global_reply (170 open failures with the
 * error pair, 201 syntax and capacity errors with " -- line #N in file NAME" appended).
 * mm_write_alias_file: writing is not supported; always false.
 *
 * mm_bigget_string scans one value from `line` at the 1-based `lineptr` up to the terminator
 * `c`: quotes, parentheses and angle brackets after "@" protect the terminator; with `cont` a
 * trailing "\" continues on the next line of the stack and a blank followed by "!" starts a
 * comment. True when the value (at most 256 characters, trailing blanks removed) is not empty.
 * mm_add_position appends the position of the innermost open file to mm_global_reply's text.
 */
#ifndef ORVE_CONFIG_ALIASFILE_H
#define ORVE_CONFIG_ALIASFILE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "os/linereader.h"

constexpr int32_t MM_ALIAS_MEMBER_MAX = 40000;
constexpr int32_t MM_ALIAS_TABLE_MAX = 1000000;
constexpr int32_t MM_ALIAS_NAME_MAX = 128;
constexpr int32_t MM_ALIAS_DUPLICATES_LISTED = 5;

ORVE_API bool mm_read_alias_file();
ORVE_API bool mm_write_alias_file();
ORVE_API bool mm_bigget_string(indirect_file_stack *file_stack, bool cont, vstring *s, char c,
                               bigvstring *line, int32_t *lineptr, bool blank_ignore);
ORVE_API void mm_add_position(const indirect_file_stack *file_stack);

// The comment characters of the configuration as a byte set for the line reader.
orve::byte_set mm_comment_set();
// Records a configuration file by name as a file member.
void mm_record_member(const char *name, int32_t time);

#endif
