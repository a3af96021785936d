/* mimefields.h - reading and writing Content-Type and Content-Disposition values.
 *
 * Readers: get_content_type / get_content_disposition take a long value (a bigvstring and its
 * overflow chain) and give the type, subtype (or disposition type) as vstrings (cut at 256)
 * and append the parameters to an option list: names cut at 80, values packed into a shared
 * chain of value nodes as the option lists keep them (see core/options.h). Comments, quoted
 * strings and backslash escapes are honoured; malformed text yields what was gathered.
 * Writers: put_content_type / put_content_disposition build a long value, quoting where a
 * value holds a special character, cutting the type to 64, the subtype to 128 (both in place)
 * and parameter values to the limits of a content_control (the last `limit` characters stay).
 * CR, LF and NUL are never written; a value holding another control character is quoted.
 * The new overflow chain belongs to the caller (dispose_bigvstringl_list).
 * Nothing reports a status; nodes and records come from the lookaside list and the checked
 * allocator (exhaustion takes the fatal-error path).
 */
#ifndef ORVE_ENCODING_MIMEFIELDS_H
#define ORVE_ENCODING_MIMEFIELDS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "encoding/content_control.h"
#include "os/options.h"

#include <cstdint>

constexpr int32_t CONTENT_DEFAULT_NAME_LIMIT = 4096;
constexpr int32_t CONTENT_DEFAULT_PARAMETER_LIMIT = 4096;
constexpr int32_t CONTENT_VALUE_SCAN = 4096; // characters of a value looked at when writing
constexpr int32_t CONTENT_TYPE_WRITTEN = 64;
constexpr int32_t CONTENT_SUBTYPE_WRITTEN = 128;

// Where the writers' character appender puts the next character.
enum content_location : int32_t { inprimary = 0, insecondary = 1 };

struct LOC_put_content_type {
    bigvstring *line;
    bigvstringl **overfirst;
    content_location location;
    bigvstringl *overlast;
};

ORVE_API void get_content_type(const bigvstring *line, const bigvstringl *over, vstring *ctype_,
                               vstring *csubtype_, option **cparameters_);
ORVE_API void get_content_disposition(const bigvstring *line, const bigvstringl *over,
                                      vstring *cdisposition_, option **cdparameters_);
ORVE_API void put_content_type(vstring *ctype, vstring *csubtype, const option *cparameters,
                               bigvstring *line_, bigvstringl **overfirst_,
                               const content_control *control);
ORVE_API void put_content_disposition(vstring *cdisposition, const option *cdparameters,
                                      bigvstring *line_, bigvstringl **overfirst_,
                                      const content_control *control);
// The same writers for a road that carries only 7-bit text: a parameter value with 8-bit bytes
// is written in RFC 2231's extended form, name*=utf-8''%XX... (unknown-8bit where the bytes
// are not UTF-8), in sections name*0*=, name*1*=, ... of at most 60 characters when longer;
// under a name that is no token (which that form cannot carry) the 8-bit bytes of the quoted
// value become %XX escapes. A type or subtype is written as it is.
ORVE_API void put_content_type_seven_bit(vstring *ctype, vstring *csubtype,
                                         const option *cparameters, bigvstring *line_,
                                         bigvstringl **overfirst_, const content_control *control);
ORVE_API void put_content_disposition_seven_bit(vstring *cdisposition, const option *cdparameters,
                                                bigvstring *line_, bigvstringl **overfirst_,
                                                const content_control *control);
ORVE_API void put_content_type_cchar(char ch, LOC_put_content_type *LINK);

#endif
