/* configfile.h - reading the main configuration file: logical lines, includes, the rules.
 *
 * The file named by the tailor name ORVE_CONFIG_FILE holds the rewrite rules up to the first
 * blank line, then the channel blocks. mm_read_config_file opens it (170 "cannot open
 * configuration file" with the error pair, no position), records it as a file member, reads
 * the rule section into domain_hash / domain_template and then hands over to the channel
 * section when one is registered (mm_set_channel_section_reader); it returns false with
 * mm_global_reply set on the first error.
 *
 * Logical lines (config_readvstring): one physical line, trailing blanks and tabs removed;
 * a final "\" joins the next physical line (its leading blanks kept; an empty one keeps the
 * line going); "<name" or "@name" (two characters or more) opens an include, nested at most
 * five files deep, whose first line takes the include line's place; other lines have their
 * tailor references replaced. A logical line holds at most 1023 characters: a longer one is
 * the error "configuration line too long" instead of being split into two lines.
 * config_eof closes exhausted includes and tells whether every file is at its end.
 *
 * Rule lines: pattern, blank, template, with blanks and tabs compressed; a comment line (first
 * character in comment_chars) is skipped, a blank line ends the section. A rule's key is its
 * pattern (case-blind, at most 127 characters) followed by one byte, the pattern's occurrence
 * number; the template goes to string pool 0 (at most 256 characters: a longer one is the
 * error "rewrite rule template too long -- " instead of a cut template).
 *
 * Every error of content has reply value 201 and the suffix " -- line #N in file NAME" of the
 * innermost open file; an include that cannot be opened has 170 and the including line.
 */
#ifndef ORVE_CONFIG_CONFIGFILE_H
#define ORVE_CONFIG_CONFIGFILE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/master.h"
#include "os/linereader.h"

struct mm_config_state {
    bool error;
    int errno1;
    int errno2;
    indirect_file_stack config_file_stack;
};

constexpr int32_t MM_RULE_PATTERN_MAX = 127;
constexpr int32_t MM_RULE_OCCURRENCES = 128;
constexpr int32_t MM_RULE_TABLE_MAX = 1000000;
// Longest logical line: what one physical read of a long value keeps.
constexpr int32_t MM_CONFIG_LINE_MAX = 1023;

// The channel section of the main configuration file, supplied by the channel reader.
using mm_channel_section_reader = bool (*)(mm_config_state *state);
ORVE_API mm_channel_section_reader mm_set_channel_section_reader(mm_channel_section_reader r);
ORVE_API bool mm_channel_section_reader_registered();

ORVE_API bool mm_read_config_file();
ORVE_API void config_readvstring(bigvstring *line, mm_config_state *state);
ORVE_API bool config_eof(mm_config_state *state);
// Counts, in the rest of the current file from the read position on, the blocks (a line after
// a blank line or at the start, comment lines aside) and the lines within blocks after their
// first; the read position is kept. Include lines count as lines, included files not at all:
// an estimate for sizing tables. False when the file cannot be read ahead (the counts 0).
ORVE_API bool config_count_block_lines(mm_config_state *state, int32_t *blocks, int32_t *lines);
// Reads the rule section from the current position of `state`.
ORVE_API void mm_read_rule_section(mm_config_state *state);

// Sets mm_global_reply to 201 with the text and the position of the innermost open file, and
// marks the read failed.
void mm_config_error(mm_config_state *state, const char *text, const char *tail = nullptr,
                     int32_t n = 0);
// True when the line's first character after leading blanks is a comment character.
bool mm_config_comment_line(const bigvstring *line);

#endif
