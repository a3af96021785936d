/* encoded_words.h - RFC 2047 encoded words: encoding header text into words and decoding words
 * back into text, with an optional conversion of every decoded word into one charset.
 *
 * Functions:
 *   he_encode_vstring     text of up to 256 characters into encoded words; with `asciibase`
 *                         only the words that need it (and short words between them), else the
 *                         whole text as one run; a non-empty language goes after "*".
 *   he_encode_bigvstring  the same for a long value (bigvstring + overflow chain), without a
 *                         language; `commentonly` (with `asciibase`) encodes inside RFC 822
 *                         comments only and writes "*" for 8-bit bytes outside them.
 *   he_decode_vstring     decodes the words in one of two charsets; others stay as they are.
 *   he_decode_bigvstring / he_decode_bigvstring2
 *                         long-value decoding; flag value 2 converts words in other charsets
 *                         into the first charset through the caller's map cache, and the second
 *                         form lists the source charset of every map built.
 *   he_dispose_decode_map releases a map cache that the decoder allocated.
 *   he_set_charset_routines registers the character-set routines (below).
 *
 * Character sets: the charset layer sits above this one and registers its routines at load
 * (find by name with the charset's kind, break test, name equality, map build/apply/dispose).
 * With no routines registered the encoders copy their input unchanged and the decoders leave
 * every word as it stands.
 *
 * Limits: the short forms cut their result at 256 characters; the long forms write 1024
 * characters into `dst` and continue in a chain of 1024-character nodes. Q words split once
 * their counted length reaches 64, or before a character would take them past 75 characters
 * (RFC 2047's limit); B words split before the prefix, the base64 text and "?=" would pass 75.
 * A word ends at a blank of the text where it holds one; splits happen only where the charset
 * allows. Q text escapes every byte but letters, digits and "!*+-/" (blanks become '_'), the
 * set RFC 2047 allows in a word that stands for a word of a phrase.
 *
 * Decoded text never holds CR, LF or NUL: those bytes become blanks, since a header value that
 * held them would turn into several header lines when written out again.
 *
 * Nothing fails: malformed or undecodable words stay as they were in the input.
 * Thread safety: no shared state beyond the registered routines; a map cache belongs to one
 * caller (thread) at a time.
 */
#ifndef ORVE_SYNTAX_ENCODED_WORDS_H
#define ORVE_SYNTAX_ENCODED_WORDS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

struct ch_map; // the charset layer's conversion map, opaque here

// The decoder's map cache: the pair it converts and the charset layer's map, allocated and
// freed through the registered routines. An empty cache has srccs = dstcs = -1.
struct he_decode_map {
    int32_t srccs;
    int32_t dstcs;
    ch_map *map;
};

// The charset kind that is always encoded with B (ISO 2022 escape sequences).
constexpr int32_t CH_KIND_ISO2022 = 2;

struct he_charset_routines {
    // The 1-based charset index of a name or alias, -1 when unknown; *kind gets its kind.
    int32_t (*find_charset)(const vstring *name, int32_t *kind);
    // True when text in the charset may be split after `length` bytes before `nextch`.
    bool (*break_ok)(const char *body, int32_t length, unsigned char nextch, int32_t index);
    // True when the two names denote the same charset.
    bool (*vstringequal_charset)(const vstring *adr, const vstring *name);
    // Builds the map from one charset index to another: 9, or a failure (low byte >= 128).
    int32_t (*build_map)(int32_t src, int32_t dst, ch_map *map, int32_t flags);
    // Converts srclength bytes, advancing *dstlength up to |dstmax| (negative: reset state).
    void (*apply_map)(const char *src, int32_t srclength, char *dst, int32_t *dstlength,
                      int32_t dstmax, ch_map *map);
    // Releases what the map holds (not the record itself).
    void (*dispose_map)(ch_map *map);
    // Allocates a map record (nil when out of memory) and frees one.
    ch_map *(*new_map)();
    void (*free_map)(ch_map *map);
};

// Bit value of the decoder's flags: convert words in other charsets.
constexpr int32_t HE_DECODE_CONVERT = 2;

// Registers the charset routines (copied); nil unregisters them.
ORVE_API void he_set_charset_routines(const he_charset_routines *routines);
// True when the character-set routines are registered.
ORVE_API bool he_charset_routines_registered();

ORVE_API void he_encode_vstring(const vstring *src, vstring *dst, const vstring *charsetname_,
                                const vstring *languagename_, bool asciibase);
ORVE_API void he_encode_bigvstring(const bigvstring *src, const bigvstringl *srcl,
                                   bigvstring *dst, bigvstringl **dstl,
                                   const vstring *charsetname_, bool asciibase, bool commentonly);

ORVE_API void he_decode_vstring(const vstring *src, vstring *dst, const vstring *charset_name_1,
                                const vstring *charset_name_2);
ORVE_API void he_decode_bigvstring(const bigvstring *src_, const bigvstringl *srcl_,
                                   bigvstring *dst, bigvstringl **dstl,
                                   const vstring *charset_name_1_, const vstring *charset_name_2_,
                                   bool *copied_, int32_t flags_, he_decode_map **map_);
ORVE_API void he_decode_bigvstring2(const bigvstring *src_, const bigvstringl *srcl_,
                                    bigvstring *dst, bigvstringl **dstl,
                                    const vstring *charset_name_1_,
                                    const vstring *charset_name_2_, bool *copied_, int32_t flags_,
                                    he_decode_map **map_, int32_t *charsets, int32_t *num_charsets,
                                    int32_t charsets_max);
ORVE_API void he_dispose_decode_map(he_decode_map **map_);

#endif
