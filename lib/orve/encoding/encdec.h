/* encdec.h - the streaming transfer encoder and decoder, their line writers and the one-shot
 * calls over them.
 *
 * A stream: encdec_init(record, encode?, code, terminator, line length, file name), then any
 * number of encode_bigvstring (or decode_bigvstring) calls, the last with `last` set. Each
 * finished output line goes to the caller's writer as the record's `buffer`:
 *   encoder: writeline(context1, line) -> reply value; 128 or more stops the call, which
 *            returns that value (the stream must then be abandoned);
 *   decoder: writeline(context1, line, eol); eol false for a piece cut at the line length or
 *            the last unterminated piece.
 * Status: 9 (the decoder always; invalid input is skipped, never reported).
 *
 * Line length (encdec_init): negative = exact length and header mode (quoted-printable works as
 * the RFC 2047 Q form), at least 10, rounded down to whole output groups; 0 or positive = the
 * encoding's own length (the text and binary codes take the caller's, 1023 for 0); decoding
 * takes the caller's, 1024 for 0. Every line length is at most 1024, what `buffer` holds.
 *
 * The attachment forms (uuencode 11, PATHWORKS 14, BinHex 15, btoa 16, base85 17, C data 20,
 * encoder only) frame their data with header and closing lines of their own.
 * Codes without a codec here consume their input and write nothing (compressed and deflate
 * forms, binary-8bit, 18, 19, codes outside 0..23, and C data when decoding).
 *
 * encdec_one / hugeencdec_one run a whole counted string through one stream in place (169 when
 * the output does not fit). vstring_to_ps writes a labelled text line as PostScript.
 *
 * orve::base64_force_scalar(true) makes the base64 kernels skip their SIMD forms (tests and
 * benchmarks compare both).
 */
#ifndef ORVE_ENCODING_ENCDEC_H
#define ORVE_ENCODING_ENCDEC_H

#include <orve/encdec.h>
#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <array>
#include <cstddef>
#include <cstdint>

// Reply values of the codecs.
constexpr int32_t ENCDEC_OK = 9;
constexpr int32_t ENCDEC_FAILURE_FLOOR = 128;
constexpr int32_t ENCDEC_NO_ROOM = 169; // "File create error": output did not fit

// Default line lengths.
constexpr int32_t ENCDEC_MAX_LINE = 1024;     // what `buffer` holds
constexpr int32_t ENCDEC_TEXT_DEFAULT = 1023; // text and binary encoders
constexpr int32_t ENCDEC_DECODE_DEFAULT = 1024;
constexpr int32_t ENCDEC_QP_LINE = 69;
constexpr int32_t ENCDEC_BINARY8_LINE = 998;
constexpr int32_t ENCDEC_GROUP_LINE = 64; // base32, old base64, base64, hex, BinHex
constexpr int32_t ENCDEC_UU_LINE = 60;
constexpr int32_t ENCDEC_BTOA_LINE = 78;
constexpr int32_t ENCDEC_BASE85_LINE = 70;
constexpr int32_t ENCDEC_CDATA_LINE = 80;
constexpr int32_t ENCDEC_MIN_EXACT = 10;  // shortest exact (negative) line length
constexpr int32_t ENCDEC_FIRST_START = 2; // `first` after encdec_init

typedef int32_t (*encdec_encode_writer)(void *context1, bigvstring *line);
typedef void (*encdec_decode_writer)(void *context1, bigvstring *line, bool eol);
typedef int32_t (*encdec_ps_writer)(void *icontext1, vstring *line);

ORVE_API void encdec_init(encdec_type *encdec_data, bool set_encode, content_encodings set_encoding,
                          encdec_terminators set_terminator, int32_t set_maxlen,
                          const vstring *set_filename);
ORVE_API int32_t encode_bigvstring(const bigvstring *src, bool eol, bool last, void *context1,
                                   encdec_encode_writer writeline, encdec_type *encdec_data);
// Quoted-printable trims the line end and trailing blanks of `src` in place.
ORVE_API int32_t decode_bigvstring(bigvstring *src, bool last, void *context1,
                                   encdec_decode_writer writeline, encdec_type *encdec_data);

ORVE_API int32_t encdec_one(bool set_encode, content_encodings encoding, bigvstring *line,
                            int32_t start, bool boundary);
ORVE_API int32_t hugeencdec_one(bool set_encode, content_encodings encoding, hugevstring *line,
                                int32_t start, bool boundary);
ORVE_API int32_t vstring_to_ps(const vstring *vs, const char *lab, int32_t lablen, const char *tag,
                               int32_t taglen, const double *size, const double *spacing,
                               const double *x, double *y, void *icontext1,
                               encdec_ps_writer write_line);

namespace orve {

// Base64 block kernels (RFC 2045 alphabet, no padding, no line breaks).
// Encodes `groups` groups of three bytes into 4 * groups characters.
void base64_encode_groups(const unsigned char *in, size_t groups, char *out);
// Encodes `lines` lines of `line_groups` groups each (3 * line_groups bytes per line) into
// `line`, one after another: each line but the last goes to `writeline` before the next one is
// encoded, and the last stays in `line`, its length 4 * line_groups. A writer reply of 128 or
// more stops at once and is returned (the line just handed over is left as it was); else 0.
int32_t base64_encode_lines(const unsigned char *in, size_t lines, size_t line_groups,
                            bigvstring *line, encdec_encode_writer writeline, void *context1);
// Decodes whole groups of four alphabet characters from the front of `in` (n characters),
// stopping before the first group holding anything else ("=", blanks, line ends); returns the
// bytes written (3 per group) and stores the characters consumed in *consumed.
size_t base64_decode_groups(const char *in, size_t n, unsigned char *out, size_t *consumed);
// The same over encoded text: CR and LF between groups are passed over, and no more than `cap`
// bytes are written (whole groups only). Stops at a group split by a line end, at any other
// character outside the alphabet, or when the next group would pass `cap`.
size_t base64_decode_runs(const char *in, size_t n, unsigned char *out, size_t cap,
                          size_t *consumed);
// Copies the characters a base64 decoder looks at (the alphabet, "=" and "*") from `in` to
// `out` and returns their count; `out` needs n + 16 bytes.
size_t base64_compact(const char *in, size_t n, char *out);
// Forces the scalar kernels (true) or lets the CPU's best be chosen (false).
void base64_force_scalar(bool scalar);
// The kernel in use: "scalar", "ssse3" or "avx2".
const char *base64_kernel_name();

// The bytes an encoder adds for a line end under `terminator` (0 to 2, into out[0..1]).
int32_t encdec_term_bytes(int32_t terminator, char *out);

// The attachment forms (attach_encoder.cpp, attach_decoder.cpp): uuencode, PATHWORKS, BinHex
// 4.0, btoa, base85 and (encoder only) C array text, called by the two streaming calls.
bool is_attachment_encoder(int32_t code);
bool is_attachment_decoder(int32_t code);
int32_t attach_encode(const bigvstring *src, bool eol, bool last, void *context1,
                      encdec_encode_writer writeline, encdec_type *encdec_data);
void attach_decode(bigvstring *src, bool last, void *context1, encdec_decode_writer writeline,
                   encdec_type *encdec_data);
// The decoders' byte output (terminator, line-length and mailbox rules) and the hand-over of
// what `buffer` holds with eol false, for decoders outside decoder.cpp.
void decode_put_bytes(encdec_type *r, void *context1, encdec_decode_writer writeline,
                      const unsigned char *p, size_t n);
void decode_give_rest(encdec_type *r, void *context1, encdec_decode_writer writeline);

// BinHex 4.0: the 64 characters for the values 0..63; per byte its value, 0xFE for ":" (the
// end mark) and 0xFF for a byte outside the alphabet.
extern const std::array<unsigned char, 64> binhex_encoding;
extern const std::array<unsigned char, 256> binhex_decoding;
// The five base85 digits of the largest group, 2^32 - 1.
extern const char maxbase85[6];

} // namespace orve

#endif
