/* header_kept.h - the lines a header field came with, kept beside its text.
 *
 * The header readers store a field's value unfolded, with its blanks reduced where the type
 * allows; a relay must give a field that nothing changed back as it came (RFC 5321 4.4 for
 * trace fields), with its own line breaks and every blank. So a reader that ends a field keeps
 * (he_keep_lines) the field's bytes after its label's colon (a catch-all field: the whole
 * field, label included), physical lines joined by '\n', beside a copy of the text it stored;
 * the kept writers (he_write_kept_header, header_output.h) write those lines in place of a fold
 * of their own while the line's text is still that copy. Nothing is kept for a field that came
 * as the one short line "Label: value", which any writer gives back as it is.
 *
 * Lines are not kept when they could not go out as they came: a line over 998 characters, a
 * continuation line of blanks alone (a reader takes it for the end of the header), a CR or a
 * NUL, or a field read with folds marked as TABs (the headerfoldpreserve reading).
 *
 * he_kept_reader is the push reader's record of the field being read: its bytes are collected
 * only from the first place where they differ from the stored text (a fold, or other blanks
 * than one after the colon), so a header of plain lines costs no copy.
 */
#ifndef ORVE_SYNTAX_HEADER_KEPT_H
#define ORVE_SYNTAX_HEADER_KEPT_H

#include <orve/orve_api.h>

#include <string>

#include "syntax/header_store.h"

struct he_kept {
    std::string lines; // after the label's colon (catch-all: the whole field), lines joined by '\n'
    std::string text;  // the line's text as the reader stored it
};

// The push reader's record of the field being read.
struct he_kept_reader {
    he_line_buffer *line = nullptr; // the field, nil when its lines are not kept
    std::string bytes;              // its bytes after the colon, from the label on once `copying`
    std::string lead;               // the blanks between the colon and the value
    bool copying = false;           // bytes holds everything so far (the field is no plain line)
    bool begun = false;             // the value's first character came
    bool eol = true;                // the last thing read was a line end
    bool cr = false;                // ... and it was a CR
};

// Longest field line ("Label: value") that is not kept when it came as one plain line.
constexpr size_t HE_KEPT_PLAIN_MAX = 78;

namespace orve {

// The reader's end of a field: keeps `bytes` (see above) on `line` unless the field is a short
// plain line or its lines could not go out as they came; any lines kept before are released.
ORVE_API void he_keep_lines(he_line_buffer *line, std::string bytes);
// The kept lines of `line` when `text` (its text as a writer has it) is still what the reader
// stored, else nil.
ORVE_API const std::string *he_kept_lines(const he_line_buffer *line, const std::string &text);
ORVE_API void he_drop_kept(he_line_buffer *line);
ORVE_API void he_copy_kept(he_line_buffer *dst, const he_line_buffer *src);
// Releases the kept lines of every line of the header (its fields are written anew).
ORVE_API void he_forget_kept(he_header header);

// The push reader's steps (header_read.cpp): a field's label has been read (its lines are
// kept from here); a blank between the colon and the value; the value's first character; any
// later byte of the field; a fold (its first blank, after the blanks trimmed from the end of
// the line before); the end of the field; a CR or LF, true when it makes an empty line (the
// end of the header); any other byte.
void he_kept_begin(he_kept_reader &k, he_line_buffer *line);
inline void he_kept_lead(he_kept_reader &k, char c) {
    if (k.line != nullptr) k.lead += c;
}
void he_kept_value(he_kept_reader &k, char c);
inline void he_kept_byte(he_kept_reader &k, char c) {
    if (k.line != nullptr && k.copying) k.bytes += c;
}
void he_kept_fold(he_kept_reader &k, char c, const std::string &trimmed);
void he_kept_field_end(he_kept_reader &k, bool trim_trailing);
bool he_kept_line_end(he_kept_reader &k, char c);
inline void he_kept_content(he_kept_reader &k) { k.eol = k.cr = false; }

} // namespace orve

#endif
