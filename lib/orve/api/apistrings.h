/* apistrings.h - strings across the public interface: descriptors, and the converters between
 * caller data and the internal counted strings.
 *
 * Descriptor primitives (api_descriptor of <orve/qova.h>; only the low 16 bits of the length
 * count, a null descriptor or a null pointer in it is invalid even with length 0):
 *   LIB_ANALYZE_SDESC   pointer and 16-bit length of a descriptor; ORVE__INVSTRDES leaves the
 *                       outputs untouched.
 *   LIB_SCOPY_R_DX      copies min(*datalen, capacity) characters into a descriptor's buffer;
 *                       ORVE__STRTRU when fewer than *datalen fit.
 *   check_descriptor    clears the outputs, then LIB_ANALYZE_SDESC: validates an output
 *                       descriptor before a call does any work.
 *   promote_strtru      ORVE__STRTRU becomes ORVE__STRTRUERR, for inputs that must not be cut.
 *
 * Input converters (string_to*: pointer and 32-bit length, below 1 the empty string and the
 * pointer unread; desc_to*: a descriptor, ORVE__INVSTRDES with the destination untouched):
 *   *_tochancode    32-character blank-padded channel name; cut: ORVE__STRTRU
 *   *_toshortalfa   40-character blank-padded text and its length; cut silently (ORVE__OK)
 *   *_tovstring     256; desc_tovstring2 also bounds the copy by a separate 16-bit length and
 *                   gives ORVE__STRTRU unless exactly that many characters were copied
 *   *_tobigvstring  1024; desc_tohugevstring 4096; cut: ORVE__STRTRU
 *   *_tobigvstringl a bigvstring and an overflow chain of bigvstringl nodes of at most 1024
 *                   characters each, in order (forward links only); never cut. The chain is
 *                   owned by the caller (dispose_bigvstringl_list); *destl is overwritten.
 *
 * Output converters (text length L; channel names count up to their last non-blank):
 *   *_tostring  buffer and 32-bit in/out length K: stores min(L, K) characters and a NUL after
 *               them (the buffer holds K + 1 bytes), sets the length, ORVE__STRTRU when cut.
 *               A negative K stores only the NUL, sets 0 and gives ORVE__STRTRU, even for an
 *               empty text: no capacity is no room for an answer.
 *   *_todesc    descriptor and 16-bit stored length: min(capacity, L) characters, no NUL,
 *               ORVE__OK even when cut; ORVE__INVSTRDES leaves the length unchanged.
 *
 * Every converter copies at most the capacity of its destination with one block move and never
 * reads a source past the given length or looks for a NUL. Only the chain converters allocate
 * (nodes from the bigvstringl lookaside list; an exhausted allocator takes the fatal path).
 */
#ifndef ORVE_API_APISTRINGS_H
#define ORVE_API_APISTRINGS_H

#include <orve/orve_types.h>
#include <orve/qova.h>

#include <cstdint>

// Length of a channel name field, and of a short blank-padded text.
constexpr int32_t API_CHANCODE_LENGTH = static_cast<int32_t>(sizeof(ch_chancode));
constexpr int32_t API_SHORTALFA_LENGTH = static_cast<int32_t>(sizeof(shortalfa));
// The part of a descriptor's length word that counts.
constexpr uint32_t API_DESCRIPTOR_LENGTH_MASK = 0xFFFF;

int32_t LIB_ANALYZE_SDESC(const api_descriptor *src, uint16_t *datalen, char **data);
int32_t LIB_SCOPY_R_DX(const uint16_t *datalen, const char *data, const api_descriptor *dest);
int32_t check_descriptor(const api_descriptor *str, char **data, uint16_t *datalen);
int32_t promote_strtru(int32_t err);

int32_t desc_tochancode(const api_descriptor *src, ch_chancode dest);
int32_t string_tochancode(const char *src, int32_t srclen, ch_chancode dest);
int32_t desc_toshortalfa(const api_descriptor *src, shortalfa dest, int32_t *destlen);
int32_t string_toshortalfa(const char *src, int32_t srclen, shortalfa dest, int32_t *destlen);
int32_t desc_tovstring(const api_descriptor *src, vstring *dest);
int32_t desc_tovstring2(const api_descriptor *src, const uint16_t *src_len, vstring *dest);
int32_t string_tovstring(const char *src, int32_t srclen, vstring *dest);
int32_t desc_tobigvstring(const api_descriptor *src, bigvstring *dest);
int32_t string_tobigvstring(const char *src, int32_t srclen, bigvstring *dest);
int32_t desc_tohugevstring(const api_descriptor *src, hugevstring *dest);
int32_t string_tobigvstringl(const char *src, int32_t srclen, bigvstring *dest,
                             bigvstringl **destl);
int32_t desc_tobigvstringl(const api_descriptor *src, bigvstring *dest, bigvstringl **destl);

int32_t shortvstring_todesc(const shortvstring *src, const api_descriptor *dest, uint16_t *destlen);
int32_t vstring_todesc(const vstring *src, const api_descriptor *dest, uint16_t *destlen);
int32_t bigvstring_todesc(const bigvstring *src, const api_descriptor *dest, uint16_t *destlen);
int32_t chancode_todesc(const ch_chancode src, const api_descriptor *dest, uint16_t *destlen);
int32_t shortvstring_tostring(const shortvstring *src, char *dest, int32_t *destlen);
int32_t vstring_tostring(const vstring *src, char *dest, int32_t *destlen);
int32_t bigvstring_tostring(const bigvstring *src, char *dest, int32_t *destlen);
int32_t chancode_tostring(const ch_chancode src, char *dest, int32_t *destlen);

#endif
