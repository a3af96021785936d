/* names.h - the keywords of the transfer encodings and content modes, read and written.
 *
 * get_content_encoding reads a Content-Transfer-Encoding value (or an encoding named in a
 * configuration file): comments removed, blanks squeezed, '_' read as '-', double quotes around
 * the whole value taken off (repeatedly); an empty value is 0 (none), an unknown word -1.
 * put_content_encoding writes the keyword of a code (empty for 18, 19 and codes outside 0..23).
 * get_content_mode reads "KEYWORD[/separator]" (edited in place: callers pass a copy) and sets
 * the record separator: fixed by the keyword, or read from the text after '/' with the escapes
 * \n \r \f \t and up to three octal digits; put_content_mode writes the same notation back,
 * every byte but letters and digits as an escape.
 *
 * The length word of a line read carries the length in its low 9 bits; bits from 512 up ask
 * for abbreviations (keyword.h). Tables are constant; everything here is pure and thread-safe.
 */
#ifndef ORVE_ENCODING_NAMES_H
#define ORVE_ENCODING_NAMES_H

#include <orve/encdec.h>
#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

typedef int8_t content_modes;

enum : int8_t {
    cm_unknown = -1,
    cm_text = 0,
    cm_postscript = 1,
    cm_enriched = 2,
    cm_html = 3,
    cm_record = 4,
    cm_record_attribute = 5,
    cm_block = 6,
    cm_applesingle = 7,
    cm_appledouble = 8,
    cm_binhex = 9,
    cm_macbinary = 10,
    cm_pathworks = 11,
    cm_flowed = 12,
    cm_virusscan = 13,
};

ORVE_API content_encodings get_content_encoding(const bigvstring *line);
ORVE_API void put_content_encoding(bigvstring *line, content_encodings encoding);
ORVE_API content_modes get_content_mode(vstring *line, vstring *separator);
ORVE_API void put_content_mode(vstring *line, content_modes mode, const vstring *separator);

namespace orve {

constexpr int ENCODING_KEYWORDS = 46;
constexpr int MODE_KEYWORDS = 19;
constexpr int ENCODING_CODES = 24; // 0 .. 23
constexpr int MODE_CODES = 14;     // 0 .. 13

// The search tables (rows 1..N) and the value tables (entry 0: not found, -1).
extern const shortvstring search_content_encoding[ENCODING_KEYWORDS];
extern const int32_t value_content_encoding[ENCODING_KEYWORDS + 1];
extern const shortvstring search_content_mode[MODE_KEYWORDS];
extern const int32_t value_content_mode[MODE_KEYWORDS + 1];

// Separator rules in bits 9 and up of a mode value word.
constexpr int32_t MODE_SEPARATOR_TEXT = 0;
constexpr int32_t MODE_SEPARATOR_CR = 1;
constexpr int32_t MODE_SEPARATOR_CRLF = 2;
constexpr int32_t MODE_SEPARATOR_LF = 3;

} // namespace orve

#endif
