/* utf.h - the Unicode transformation formats: big-endian UTF-16 and the two forms of UTF-7
 * (RFC 2152, and the modified form of IMAP mailbox names of RFC 3501) in both directions.
 * UTF-8 output is util_catutf8 (utf8out.h); UTF-8 input is util_getutf8 (core/xtext.h).
 *
 * Writers append one character to `outstradr` (length *outstrlength, capacity outstrmax): the
 * whole encoding or nothing; nothing is reported. Surrogate values, values of 0x110000 and
 * above and negative values (but -1 to the UTF-7 writers, which closes an open base64 run)
 * write nothing.
 *
 * Readers take the character at 1-based *pos of `instradr` (instrlength bytes) and advance
 * *pos past what they consume: a code point, -1 at the end of the input, -3 (or -2 for "*" in
 * IMAP base64) for malformed input.
 *
 * UTF-7 state, kept by the caller for one text, starting at 0:
 *   decoder: state 0 direct, 1 just after the shift character, 2 in base64, 3 in base64 after
 *            a high surrogate; bits and bitcount the accumulator;
 *   encoder: state 0 direct, 3 in base64 with nothing pending, 1 and 2 in base64 with one or
 *            two bytes pending in buffer.
 * The encoder keeps room for closing a run: a character is written only when the bytes that
 * would close the run after it still fit, so the final -1 call always closes the run (a
 * character that does not fit is dropped and the run stays open until then).
 *
 * RFC 2152 reading: a base64 run ends at any byte outside the alphabet, and that byte is read
 * directly ("+AOk." is U+00E9 and "."); TAB, CR and LF are direct characters. The IMAP form
 * stays strict: only "-" ends a run and only 0x20..0x7E are direct.
 */
#ifndef ORVE_CHARSET_UTF_H
#define ORVE_CHARSET_UTF_H

#include <orve/orve_api.h>

#include <cstdint>

inline constexpr char CH_BASE64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char CH_BASE64_IMAP[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Decoding tables: 0..63 a letter, -1 "-", -2 "*", -3 any other byte.
ORVE_API extern const int8_t base64_decoding[256];
ORVE_API extern const int8_t base64_decoding_imap[256];

ORVE_API void catutf16_be(char *outstradr, int32_t *outstrlength, int32_t outstrmax,
                          int32_t unicode_char);
ORVE_API int32_t getutf16_be(const unsigned char *instradr, int32_t instrlength, int32_t *pos);

ORVE_API void catutf7(char *outstradr, int32_t *outstrlength, int32_t outstrmax,
                      int32_t unicode_char, int32_t *state, int32_t *buffer);
ORVE_API void catutf7_imap(char *outstradr, int32_t *outstrlength, int32_t outstrmax,
                           int32_t unicode_char, int32_t *state, int32_t *buffer);
ORVE_API int32_t getutf7(const unsigned char *instradr, int32_t instrlength, int32_t *pos,
                         int32_t *state, int32_t *bits, int32_t *bitcount);
ORVE_API int32_t getutf7_imap(const unsigned char *instradr, int32_t instrlength, int32_t *pos,
                              int32_t *state, int32_t *bits, int32_t *bitcount);

#endif
