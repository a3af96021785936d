/* apistrings.cpp - descriptor primitives and the string converters of the public interface.
 *
 * Three shapes do all the work: text_in (caller text into a counted string, with its status),
 * text_out (text into a caller buffer with a NUL) and text_todesc (text into a descriptor).
 * Padded fields (channel names, short texts) are filled with blanks first. Contracts and
 * results are in apistrings.h.
 */
#include "api/apistrings.h"

#include "core/lists.h"
#include "core/vstring.h"

#include <cstring>

namespace {

using orve::block_move;

// Copies n > 0 characters.
inline void put(char *d, const char *s, int32_t n) {
    block_move(d, s, static_cast<size_t>(n));
}

// Caller text into a counted string: the first C characters; ORVE__STRTRU when cut.
template <int C> int32_t text_in(const char *src, int32_t srclen, orve_counted_string<C> *dest) {
    if (srclen < 1) {
        dest->length = 0;
        return ORVE__OK;
    }
    const int32_t n = srclen < C ? srclen : C;
    put(dest->body, src, n);
    dest->length = n;
    return n == srclen ? ORVE__OK : ORVE__STRTRU;
}

// Caller text into a blank-padded field of `width` characters; returns the characters kept.
int32_t padded_in(const char *src, int32_t srclen, char *dest, int32_t width) {
    std::memset(dest, ' ', static_cast<size_t>(width));
    if (srclen < 1) return 0;
    const int32_t n = srclen < width ? srclen : width;
    put(dest, src, n);
    return n;
}

int32_t chancode_in(const char *src, int32_t srclen, ch_chancode dest) {
    const int32_t n = padded_in(src, srclen, dest, API_CHANCODE_LENGTH);
    return srclen < 1 || n == srclen ? ORVE__OK : ORVE__STRTRU;
}

int32_t shortalfa_in(const char *src, int32_t srclen, shortalfa dest, int32_t *destlen) {
    *destlen = padded_in(src, srclen, dest, API_SHORTALFA_LENGTH);
    return ORVE__OK;
}

// Runs an input conversion on the text of a valid descriptor; ORVE__INVSTRDES otherwise,
// before anything is touched.
template <class F> int32_t from_desc(const api_descriptor *src, F &&convert) {
    uint16_t n = 0;
    char *data = nullptr;
    if (LIB_ANALYZE_SDESC(src, &n, &data) != ORVE__OK) return ORVE__INVSTRDES;
    return convert(static_cast<const char *>(data), static_cast<int32_t>(n));
}

// Up to the last non-blank character of a channel name.
int32_t chancode_length(const ch_chancode name) {
    int32_t n = API_CHANCODE_LENGTH;
    while (n > 0 && name[n - 1] == ' ') --n;
    return n;
}

// Text into a caller buffer of capacity *destlen (plus one byte for the NUL).
int32_t text_out(const char *text, int32_t length, char *dest, int32_t *destlen) {
    const int32_t k = *destlen;
    if (k < 0) {
        dest[0] = '\0';
        *destlen = 0;
        return ORVE__STRTRU;
    }
    const int32_t n = length <= k ? length : k;
    if (n > 0) put(dest, text, n);
    dest[n] = '\0';
    *destlen = n;
    return n == length ? ORVE__OK : ORVE__STRTRU;
}

// Text into a descriptor, cut to its capacity without a warning.
int32_t text_todesc(const char *text, int32_t length, const api_descriptor *dest,
                    uint16_t *destlen) {
    uint16_t capacity = 0;
    char *buffer = nullptr;
    if (LIB_ANALYZE_SDESC(dest, &capacity, &buffer) != ORVE__OK) return ORVE__INVSTRDES;
    *destlen = static_cast<uint16_t>(length < capacity ? length : capacity);
    return LIB_SCOPY_R_DX(destlen, text, dest);
}

} // namespace

int32_t LIB_ANALYZE_SDESC(const api_descriptor *src, uint16_t *datalen, char **data) {
    if (src == nullptr || src->dsc_a_pointer == nullptr) return ORVE__INVSTRDES;
    *datalen = static_cast<uint16_t>(static_cast<uint32_t>(src->dsc_w_length) &
                                     API_DESCRIPTOR_LENGTH_MASK);
    *data = src->dsc_a_pointer;
    return ORVE__OK;
}

int32_t LIB_SCOPY_R_DX(const uint16_t *datalen, const char *data, const api_descriptor *dest) {
    uint16_t capacity = 0;
    char *buffer = nullptr;
    if (LIB_ANALYZE_SDESC(dest, &capacity, &buffer) != ORVE__OK) return ORVE__INVSTRDES;
    const uint16_t want = *datalen;
    const uint16_t n = want < capacity ? want : capacity;
    if (n > 0) put(buffer, data, n);
    return n == want ? ORVE__OK : ORVE__STRTRU;
}

int32_t check_descriptor(const api_descriptor *str, char **data, uint16_t *datalen) {
    *data = nullptr;
    *datalen = 0;
    return LIB_ANALYZE_SDESC(str, datalen, data);
}

int32_t promote_strtru(int32_t err) {
    return err == ORVE__STRTRU ? ORVE__STRTRUERR : err;
}

int32_t desc_tochancode(const api_descriptor *src, ch_chancode dest) {
    return from_desc(src, [&](const char *p, int32_t n) { return chancode_in(p, n, dest); });
}

int32_t string_tochancode(const char *src, int32_t srclen, ch_chancode dest) {
    return chancode_in(src, srclen, dest);
}

int32_t desc_toshortalfa(const api_descriptor *src, shortalfa dest, int32_t *destlen) {
    return from_desc(src,
                     [&](const char *p, int32_t n) { return shortalfa_in(p, n, dest, destlen); });
}

int32_t string_toshortalfa(const char *src, int32_t srclen, shortalfa dest, int32_t *destlen) {
    return shortalfa_in(src, srclen, dest, destlen);
}

int32_t desc_tovstring(const api_descriptor *src, vstring *dest) {
    return from_desc(src, [&](const char *p, int32_t n) { return text_in(p, n, dest); });
}

int32_t desc_tovstring2(const api_descriptor *src, const uint16_t *src_len, vstring *dest) {
    return from_desc(src, [&](const char *p, int32_t length) {
        if (length < 1) {
            dest->length = 0;
            return ORVE__OK;
        }
        const int32_t want = *src_len;
        int32_t n = want < length ? want : length;
        if (n > vstring::capacity) n = vstring::capacity;
        if (n > 0) put(dest->body, p, n);
        dest->length = n;
        return n == want ? ORVE__OK : ORVE__STRTRU;
    });
}

int32_t string_tovstring(const char *src, int32_t srclen, vstring *dest) {
    return text_in(src, srclen, dest);
}

int32_t desc_tobigvstring(const api_descriptor *src, bigvstring *dest) {
    return from_desc(src, [&](const char *p, int32_t n) { return text_in(p, n, dest); });
}

int32_t string_tobigvstring(const char *src, int32_t srclen, bigvstring *dest) {
    return text_in(src, srclen, dest);
}

int32_t desc_tohugevstring(const api_descriptor *src, hugevstring *dest) {
    return from_desc(src, [&](const char *p, int32_t n) { return text_in(p, n, dest); });
}

int32_t string_tobigvstringl(const char *src, int32_t srclen, bigvstring *dest,
                             bigvstringl **destl) {
    *destl = nullptr;
    if (text_in(src, srclen, dest) == ORVE__OK) return ORVE__OK;
    // The rest in nodes of at most 1024 characters, appended at the tail in order.
    bigvstringl **tail = destl;
    for (int32_t done = bigvstring::capacity; done < srclen;) {
        bigvstringl *node = orve::new_clear_bigvstringl();
        const int32_t left = srclen - done;
        const int32_t n = left < bigvstring::capacity ? left : bigvstring::capacity;
        put(node->val.body, src + done, n);
        node->val.length = n;
        *tail = node;
        tail = &node->link;
        done += n;
    }
    return ORVE__OK;
}

int32_t desc_tobigvstringl(const api_descriptor *src, bigvstring *dest, bigvstringl **destl) {
    return from_desc(
        src, [&](const char *p, int32_t n) { return string_tobigvstringl(p, n, dest, destl); });
}

int32_t shortvstring_todesc(const shortvstring *src, const api_descriptor *dest,
                            uint16_t *destlen) {
    return text_todesc(src->body, orve::cs_len(src), dest, destlen);
}

int32_t vstring_todesc(const vstring *src, const api_descriptor *dest, uint16_t *destlen) {
    return text_todesc(src->body, orve::cs_len(src), dest, destlen);
}

int32_t bigvstring_todesc(const bigvstring *src, const api_descriptor *dest, uint16_t *destlen) {
    return text_todesc(src->body, orve::cs_len(src), dest, destlen);
}

int32_t chancode_todesc(const ch_chancode src, const api_descriptor *dest, uint16_t *destlen) {
    return text_todesc(src, chancode_length(src), dest, destlen);
}

int32_t shortvstring_tostring(const shortvstring *src, char *dest, int32_t *destlen) {
    return text_out(src->body, orve::cs_len(src), dest, destlen);
}

int32_t vstring_tostring(const vstring *src, char *dest, int32_t *destlen) {
    return text_out(src->body, orve::cs_len(src), dest, destlen);
}

int32_t bigvstring_tostring(const bigvstring *src, char *dest, int32_t *destlen) {
    return text_out(src->body, orve::cs_len(src), dest, destlen);
}

int32_t chancode_tostring(const ch_chancode src, char *dest, int32_t *destlen) {
    return text_out(src, chancode_length(src), dest, destlen);
}
